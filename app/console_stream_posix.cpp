#include <poll.h>

#include <cerrno>
#include <csignal>

#include "app/console_stream.h"

namespace console_stream {

void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

void UseBinaryOutput() {}

int FailureReason() {
  return errno;
}

bool AwaitReady(std::FILE* stream, bool forWriting) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  std::clearerr(stream);
  // A reader that goes away, or a hang-up, wakes this too; the next operation then fails for it.
  pollfd entry{};
  entry.fd = fileno(stream);
  entry.events = forWriting ? POLLOUT : POLLIN;
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace console_stream
