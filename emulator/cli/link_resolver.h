// Following a path's symbolic links the way the kernel does, also to a name that does not exist
// yet, with the kernel's protected-symlinks rule applied whatever the machine's own setting
// (POSIX only). It walks from folder descriptor to folder descriptor, so that no path is ever
// too long for it however deep the current folder lies, and what it finds stays the same folder
// however the folder is renamed afterwards.
#pragma once

#include <sys/stat.h>

#include <string>

namespace qx17_emu::page_file {

bool SameFile(const struct stat& a, const struct stat& b);

struct Resolved {
  int folder = -1;          // holds the name; the caller closes it
  std::string name;         // in that folder, free of links; "." for the folder itself
  bool exists = false;      // whether the name is there yet
  bool kernelLink = false;  // a link of the process's own (/dev/fd/N, /dev/stdout lead there)
                            // that names what has no path, a pipe or a deleted file: only the
                            // kernel follows it, and `name` is that link
};

// Follows every symbolic link of `path`, the last one too, even when what it names does not
// exist yet (as editors do). Returns 0 with where it leads, or an errno value.
int Resolve(const std::string& path, Resolved& resolved);

}  // namespace qx17_emu::page_file
