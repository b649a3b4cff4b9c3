// Where --memory-out puts the page after the run. A regular file, or a name not taken yet, is
// replaced in one rename by a complete, synced file made beside it before the run, with the old
// file's owner, group and access; a FIFO or a character device is written directly. What can be
// found wrong before the run is found by Prepare; the system opens the name, follows its links and
// says who may write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx17_emu {

#ifdef _WIN32
using PathText = std::wstring;
#else
using PathText = std::string;
#endif

// A standard descriptor closed at start would be the first one a later open hands out, and the
// page file would receive the console text or the report. Each gets the null device instead;
// returns what keeps it from that, or empty. Call first thing in main.
std::string TakeClosedStandardDescriptors();

class PageTarget {
 public:
  PageTarget() = default;
  // Removes the temporary file when the page never took the target's place.
  ~PageTarget();
  PageTarget(const PageTarget&) = delete;
  PageTarget& operator=(const PageTarget&) = delete;

  // Checks before the run that a page of `size` bytes can go to `path`, and makes the temporary
  // file beside the target with room for it and the access of the file it replaces; returns what
  // is wrong, or empty.
  std::string Prepare(const std::string& path, std::size_t size);
  // Puts the page there; returns what went wrong, or empty. The old file is untouched on failure.
  std::string Write(const std::uint8_t* page, std::size_t size);

 private:
  std::string given_;  // as the user wrote it, for messages and a direct write
  // What the page replaces and the temporary file beside it, once made: names in folder_ (POSIX),
  // whole paths (Windows).
  PathText name_;
  PathText temporary_;
  std::intptr_t folder_ = -1;  // the target's folder, held from the check to the replace (POSIX)
  std::intptr_t file_ = -1;    // the temporary file, or the device (Windows), open from the check
  bool direct_ = false;
};

}  // namespace qx17_emu
