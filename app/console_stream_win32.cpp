#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "app/console_stream.h"

namespace console_stream {

namespace {

// Windows has no call that sleeps until a pipe in PIPE_NOWAIT mode can take or give bytes, and
// switching the pipe back to waiting would change it for the program that shares it. The wait
// sleeps this long between tries.
constexpr DWORD kRetryMilliseconds = 10;

// The system's error as the same failure reads elsewhere; the C library would say only "Invalid
// argument" for a pipe whose reader is gone or an input that is closed.
int ErrnoOf(DWORD error, int otherwise) {
  switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_FUNCTION:  // a handle that does not read or write, as a closed one
      return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return otherwise;
  }
}

// Pieces no larger than this, so that a size always fits a DWORD.
constexpr DWORD kLargestWrite = 1u << 16;

// Through WriteFile itself: the C library's write does not tell how much of it a non-blocking pipe
// took (Wine's reports a failure). A pipe may take a write whole or not at all (a message-mode
// one does, and Wine's byte-mode ones), so a write that took nothing is tried again with half as
// much, until a piece fits.
bool WriteExactly(HANDLE handle, const char* bytes, std::size_t size) {
  DWORD piece = kLargestWrite;
  while (size > 0) {
    DWORD ask = size < piece ? static_cast<DWORD>(size) : piece;
    DWORD taken = 0;
    if (!WriteFile(handle, bytes, ask, &taken, nullptr)) {
      errno = ErrnoOf(GetLastError(), EIO);
      return false;
    }
    bytes += taken;
    size -= taken;
    if (taken == 0) {
      piece = ask > 1 ? ask / 2 : 1;
      Sleep(kRetryMilliseconds);
    } else if (piece < kLargestWrite) {
      piece *= 2;
    }
  }
  return true;
}

}  // namespace

void IgnoreWriteSignals() {}

int FailureReason() {
  int reason = errno;
  if (reason != EINVAL && reason != 0) return reason;
  return ErrnoOf(GetLastError(), reason);
}

// Standard output takes the console bytes as they are. Standard error stays text, as the C
// library keeps it on Windows: every LF goes out as CR LF.
bool WriteAll(std::FILE* stream, const char* bytes, std::size_t size) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return false;
  }
  if (stream == stdout) return WriteExactly(handle, bytes, size);
  const char* end = bytes + size;
  for (const char* line = bytes; line != end;) {
    const char* lineEnd = std::find(line, end, '\n');
    if (!WriteExactly(handle, line, static_cast<std::size_t>(lineEnd - line))) return false;
    if (lineEnd == end) break;
    if (!WriteExactly(handle, "\r\n", 2)) return false;
    line = lineEnd + 1;
  }
  return true;
}

// An empty pipe in PIPE_NOWAIT mode fails the read with ERROR_NO_DATA; one whose writer is gone
// gives the end of input instead.
bool AwaitInput(std::FILE* stream) {
  if (GetLastError() != ERROR_NO_DATA) return false;
  std::clearerr(stream);
  Sleep(kRetryMilliseconds);
  return true;
}

}  // namespace console_stream
