#include "app/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#endif

namespace console {

namespace {

constexpr char kLineEnd[] = "\r\n";

// Static buffers keep the C library from allocating its own.
char OutputBuffer[BUFSIZ];
char InputBuffer[BUFSIZ];

int FailureErrno = 0;

// Keeps the reason of the operation that just failed for the report. On Windows the C library
// says only "Invalid argument" for a pipe whose reader is gone or an input that is closed; the
// system's own error tells, and is put as the same failure reads elsewhere.
bool Failed() {
  FailureErrno = errno;
#ifdef _WIN32
  if (FailureErrno != EINVAL && FailureErrno != 0) return false;
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      FailureErrno = EPIPE;
      break;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_FUNCTION:  // a handle that does not read or write, as a closed one
      FailureErrno = EBADF;
      break;
    default:
      break;
  }
#endif
  return false;
}

#ifndef _WIN32
// Standard input that another program left non-blocking: waits until it has something to read,
// as a blocking read would have.
bool AwaitInput() {
  pollfd input = {0, POLLIN, 0};
  return poll(&input, 1, -1) > 0;
}
#endif

bool Put(std::string_view text) {
  if (text.empty()) return true;
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() || Failed();
}

}  // namespace

bool Flush() {
  return std::fflush(stdout) == 0 || Failed();
}

void IgnoreWriteSignals() {
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void Prepare() {
#ifdef _WIN32
  // Text mode would turn every CR LF into CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::setvbuf(stdout, OutputBuffer, _IOFBF, sizeof OutputBuffer);
  std::setvbuf(stdin, InputBuffer, _IOFBF, sizeof InputBuffer);
}

bool Write(std::string_view text) {
  return Put(text) && Flush();
}

bool WriteLine(std::string_view text) {
  return Put(text) && Put(kLineEnd);
}

bool ReadLine() {
  for (;;) {
    int c = std::getchar();
    if (c == '\n') return true;
    if (c != EOF) continue;
    if (!std::ferror(stdin)) return true;
#ifndef _WIN32
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::clearerr(stdin);
      if (AwaitInput()) continue;
    }
#endif
    return Failed();
  }
}

int ReportFailure(std::string_view program, std::string_view operation) {
  const char* reason = FailureErrno != 0 ? std::strerror(FailureErrno) : "unknown error";
  std::fprintf(stderr, "%.*s: console %.*s failed: %s\n", static_cast<int>(program.size()),
               program.data(), static_cast<int>(operation.size()), operation.data(), reason);
  return kFailureExitCode;
}

}  // namespace console
