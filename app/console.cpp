#include "app/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/console_stream.h"

namespace console {

namespace {

constexpr char kLineEnd[] = "\r\n";

// Output collects here until a flush and goes to an unbuffered stream, so every byte the stream
// took is counted: a console that is full for a moment loses none and gets none twice. Static
// buffers keep the C library from allocating its own.
char Pending[BUFSIZ];
std::size_t PendingLength = 0;
char InputBuffer[BUFSIZ];

int FailureErrno = 0;

// Keeps the reason of the operation that just failed for the report.
bool Failed() {
  FailureErrno = console_stream::FailureReason();
  return false;
}

// Held for the next flush; a text longer than the room left goes out at once, after what waits.
bool Put(std::string_view text) {
  if (text.size() > sizeof Pending - PendingLength) {
    if (!Flush()) return false;
    return console_stream::WriteAll(stdout, text.data(), text.size()) || Failed();
  }
  std::memcpy(Pending + PendingLength, text.data(), text.size());
  PendingLength += text.size();
  return true;
}

}  // namespace

bool Flush() {
  if (!console_stream::WriteAll(stdout, Pending, PendingLength)) return Failed();
  PendingLength = 0;
  return true;
}

void IgnoreWriteSignals() {
  console_stream::IgnoreWriteSignals();
}

void Prepare() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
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
    if (!console_stream::AwaitInput(stdin)) return Failed();
  }
}

bool WriteReport(std::string_view text) {
  return console_stream::WriteAll(stderr, text.data(), text.size());
}

const char* FailureReason() {
  return FailureErrno != 0 ? std::strerror(FailureErrno) : "unknown error";
}

int ReportFailure(std::string_view program, std::string_view operation) {
  const char* reason = FailureReason();
  char line[256];
  int length = std::snprintf(line, sizeof line, "%.*s: console %.*s failed: %s\n",
                             static_cast<int>(program.size()), program.data(),
                             static_cast<int>(operation.size()), operation.data(), reason);
  if (length > 0) {
    WriteReport({line, std::min(static_cast<std::size_t>(length), sizeof line - 1)});
  }
  return kFailureExitCode;
}

}  // namespace console
