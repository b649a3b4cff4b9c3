// Where --memory-out puts the page after the run. A regular file, or a name not taken yet, is
// replaced in one step by a complete file written beside it, so that no failure and no signal
// leaves it short, empty or gone; a device or a FIFO is written directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx17_emu {

class PageTarget {
 public:
  // Checks before the run that the page can go to `path`; returns what is wrong, or empty.
  std::string Prepare(const std::string& path);
  // Puts the page there; returns what went wrong, or empty. The old file is untouched on failure.
  std::string Write(const std::uint8_t* page, std::size_t size) const;

 private:
  std::string given_;   // as the user wrote it, for messages
  std::string target_;  // the file that is replaced, a symbolic link followed
  bool direct_ = false;
};

}  // namespace qx17_emu
