#include "emulator/cli/link_resolver.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qx17_emu::page_file {

namespace {

// Whether the kernel's protected-symlinks rule lets a link be followed: not in a world-writable
// sticky folder when the link belongs to neither the follower nor the folder's owner. Kept here
// whatever the machine's own setting.
bool MayFollow(const std::string& folder, const struct stat& link) {
  struct stat status;
  if (stat(folder.empty() ? "/" : folder.c_str(), &status) != 0) return false;
  bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == status.st_uid;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         page_file::SameFile(first, second);
}

}  // namespace

bool IsKernelLink(const std::string& path) {
  return path.rfind("/proc/", 0) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int Resolve(const std::string& path, std::string& resolved, bool& exists) {
  if (path.empty()) return ENOENT;
  std::string current;  // resolved so far: absolute, free of links, "" for the root
  if (path[0] != '/') {
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr) return errno;
    current = folder;
    if (current == "/") current.clear();
  }
  std::vector<std::string> pending;  // what is left, the next one last
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t slash = text.find('/', at);
      if (slash == std::string::npos) slash = text.size();
      if (slash > at) parts.push_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  bool folderWanted = path.back() == '/';
  int links = 0;
  while (!pending.empty()) {
    std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      current = current.substr(0, current.empty() ? 0 : current.find_last_of('/'));
      continue;
    }
    std::string next = current + "/" + part;
    struct stat status;
    if (lstat(next.c_str(), &status) != 0) {
      if (errno == ENOENT && pending.empty() && !folderWanted) {
        resolved = next;
        exists = false;
        return 0;
      }
      return errno;
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > 40) return ELOOP;
      if (!MayFollow(current, status)) return EACCES;
      std::vector<char> text(PATH_MAX);
      ssize_t length = readlink(next.c_str(), text.data(), text.size());
      if (length < 0) return errno;
      if (static_cast<std::size_t>(length) >= text.size()) return ENAMETOOLONG;
      std::string target(text.data(), static_cast<std::size_t>(length));
      if (target.empty()) return ENOENT;
      // One of the process's own links is followed here only where it names a file by its path.
      if (IsKernelLink(next) &&
          !SameFile(next, target[0] == '/' ? target : current + "/" + target)) {
        for (auto rest = pending.rbegin(); rest != pending.rend(); ++rest) next += "/" + *rest;
        struct stat opened;
        if (stat(next.c_str(), &opened) != 0) return errno;
        resolved = next;
        exists = true;
        return 0;
      }
      if (target[0] == '/') current.clear();
      push(target);
      continue;
    }
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return ENOTDIR;
    current = next;
  }
  resolved = current.empty() ? "/" : current;
  exists = true;
  return 0;
}

}  // namespace qx17_emu::page_file
