#include <poll.h>

#include <cerrno>
#include <csignal>

#include "app/console_stream.h"

namespace console_stream {

namespace {

// When the operation on `stream` that just failed only found it not ready, sleeps in poll() until
// it is. A reader that goes away, or a hang-up, wakes this too; the next operation then fails for
// it.
bool AwaitReady(std::FILE* stream, short events) {
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  std::clearerr(stream);
  pollfd entry{};
  entry.fd = fileno(stream);
  entry.events = events;
  while (poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void IgnoreWriteSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

int FailureReason() {
  return errno;
}

// The stream is unbuffered: what fwrite says it took is what the descriptor took.
bool WriteAll(std::FILE* stream, const char* bytes, std::size_t size) {
  for (;;) {
    std::size_t taken = std::fwrite(bytes, 1, size, stream);
    if (taken == size) return true;
    bytes += taken;
    size -= taken;
    if (!AwaitReady(stream, POLLOUT)) return false;
  }
}

bool AwaitInput(std::FILE* stream) {
  return AwaitReady(stream, POLLIN);
}

}  // namespace console_stream
