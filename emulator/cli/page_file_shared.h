// What both platforms' page files share: the messages and the temporary file's name.
#pragma once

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

// Each platform's own calls on a file descriptor, in its page file: a write that may take part
// of the bytes, a sync to the disk, and a close.
long WriteSome(int fd, const std::uint8_t* bytes, std::size_t size);
bool Sync(int fd);
bool CloseFile(int fd);

// All of `size` bytes into `fd`, synced to the disk if `sync`, and the file closed, the close too
// when a write failed; returns 0, or the errno value of the first failure.
int WriteAndClose(int fd, const std::uint8_t* bytes, std::size_t size, bool sync);

}  // namespace qx17_emu::page_file
