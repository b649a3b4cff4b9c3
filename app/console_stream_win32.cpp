#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>

#include "app/console_stream.h"

namespace console_stream {

void IgnoreWriteSignals() {}

void UseBinaryOutput() {
  // Text mode would turn every CR LF into CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
}

// The C library says only "Invalid argument" for a pipe whose reader is gone or an input that is
// closed; the system's own error tells, and is put as the same failure reads elsewhere.
int FailureReason() {
  int reason = errno;
  if (reason != EINVAL && reason != 0) return reason;
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_FUNCTION:  // a handle that does not read or write, as a closed one
      return EBADF;
    default:
      return reason;
  }
}

// Console handles and pipes the C library writes here always block.
bool AwaitReady(std::FILE*, bool) {
  return false;
}

}  // namespace console_stream
