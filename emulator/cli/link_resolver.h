// Following a path's symbolic links the way the kernel does, also to a name that does not exist
// yet, with the kernel's protected-symlinks rule applied whatever the machine's own setting
// (POSIX only).
#pragma once

#include <sys/stat.h>

#include <string>

namespace qx17_emu::page_file {

// The process's own links (/dev/fd/N and /dev/stdout lead there), which may name what has no
// path, a pipe or a deleted file: only the kernel follows those.
bool IsKernelLink(const std::string& path);

bool SameFile(const struct stat& a, const struct stat& b);

// Follows every symbolic link of `path`, the last one too, even when what it names does not
// exist yet (as editors do). Returns 0 with the path free of links and whether it exists, or an
// errno value.
int Resolve(const std::string& path, std::string& resolved, bool& exists);

}  // namespace qx17_emu::page_file
