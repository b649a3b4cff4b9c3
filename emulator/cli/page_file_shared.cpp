/*
 * Builds the --memory-out messages and the temporary file's name, and writes a buffer to a
 * descriptor until all of it is out or a write fails, then closes the descriptor.
 */
#include "emulator/cli/page_file_shared.h"

#include <cerrno>
#include <cstring>

#include "emulator/cli/options.h"

namespace qx17_emu::page_file {

std::string Problem(const std::string& given, const std::string& reason) {
  return "cannot write " + Quoted(given) + ": " + reason;
}

std::string Problem(const std::string& given, int error) {
  return Problem(given, std::strerror(error));
}

// Counts the names other than the one given: 3 links give "it has 2 other names".
std::string HardLinks(unsigned long links) {
  unsigned long others = links - 1;
  return "it has " + std::to_string(others) + (others == 1 ? " other name" : " other names") +
         " (hard links), which would keep the old page: give the page a file of its own";
}

// The name is cut to 247 characters, so that 1 + 247 + 7 = 255 at most.
std::string TemporaryName(const std::string& name) {
  constexpr std::size_t kLongestName = 255;
  constexpr std::size_t kAround = 8;  // the dot in front, ".XXXXXX" behind
  std::string temporary = ".";
  temporary.append(name, 0, kLongestName - kAround);
  return temporary.append(".XXXXXX");
}

// Retries after EINTR and takes a write of zero bytes as ENOSPC. Closes the descriptor whatever
// happened. Returns the first error, or 0.
int WriteAndClose(int fd, const std::uint8_t* bytes, std::size_t size, bool sync) {
  int error = 0;
  while (size > 0 && error == 0) {
    long written = WriteSome(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written == 0 ? ENOSPC : errno;
      break;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  if (error == 0 && sync && !Sync(fd)) error = errno;
  if (!CloseFile(fd) && error == 0) error = errno;
  return error;
}

}  // namespace qx17_emu::page_file
