// What both platforms' page files share: the messages and the temporary file's name.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx17_emu::page_file {

// "cannot write 'GIVEN': REASON", the line every --memory-out problem gives.
std::string Problem(const std::string& given, const std::string& reason);
std::string Problem(const std::string& given, int error);

// Why a file with other names (hard links) is refused.
std::string HardLinks(unsigned long links);

// ".NAME.XXXXXX" for the temporary file beside the target NAME, the name cut so that the whole
// stays within the longest name a folder takes: a target whose name is that long can still be
// replaced.
std::string TemporaryName(const std::string& name);

// All of `size` bytes through `writeSome`, the platform's write; an interrupted call is retried.
template <typename WriteSome>
bool WriteAll(WriteSome writeSome, int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    auto written = writeSome(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace qx17_emu::page_file
