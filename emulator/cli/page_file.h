// Where --memory-out puts the page after the run. A regular file, or a name not taken yet, is
// replaced in one step by a complete file written beside it, so that no failure and no signal
// leaves it short, empty or gone; a FIFO or a character device is written directly. Everything
// that can be found wrong before the run is found by Prepare, which also makes the temporary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx17_emu {

// A standard descriptor closed at start would be the first one a later open hands out, and the
// page file would receive the console text or the report. Each gets the null device instead,
// opened the wrong way round so that using it still fails as a closed one would (Windows hands
// out no such numbers). Call first thing in main.
void TakeClosedStandardDescriptors();

class PageTarget {
 public:
  PageTarget() = default;
  // Removes the temporary file when the page never took the target's place.
  ~PageTarget();
  PageTarget(const PageTarget&) = delete;
  PageTarget& operator=(const PageTarget&) = delete;

  // Checks before the run that the page can go to `path`, and makes the temporary file beside
  // it; returns what is wrong, or empty. Until the page replaces the target, a signal that ends
  // the process removes the temporary file first.
  std::string Prepare(const std::string& path);
  // Puts the page there; returns what went wrong, or empty. The old file is untouched on failure.
  std::string Write(const std::uint8_t* page, std::size_t size);

 private:
  std::string given_;   // as the user wrote it, for messages
  std::string target_;  // the file that is replaced or written, every symbolic link followed: its
                        // name in folder_ where there is one, else its whole path
  std::string temporary_;  // beside target_ until it takes target_'s place (named likewise)
  int folder_ = -1;        // target_'s folder, held from Prepare to the replace (POSIX)
  int fd_ = -1;            // the temporary file, open where the system allows it
  bool direct_ = false;
  bool kernelLink_ = false;  // target_ is a link of the process's own that only the kernel follows
};

}  // namespace qx17_emu
