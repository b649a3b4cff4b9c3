#include "app/console.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace console {

namespace {

constexpr char kLineEnd[] = "\r\n";

// Static buffers keep the C library from allocating its own.
char OutputBuffer[BUFSIZ];
char InputBuffer[BUFSIZ];

int FailureErrno = 0;

// Keeps the reason of the operation that just failed for the report.
bool Failed() {
  FailureErrno = errno;
  return false;
}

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
    if (c == EOF) return !std::ferror(stdin) || Failed();
  }
}

int ReportFailure(std::string_view program, std::string_view operation) {
  const char* reason = FailureErrno != 0 ? std::strerror(FailureErrno) : "unknown error";
  std::fprintf(stderr, "%.*s: console %.*s failed: %s\n", static_cast<int>(program.size()),
               program.data(), static_cast<int>(operation.size()), operation.data(), reason);
  return kFailureExitCode;
}

}  // namespace console
