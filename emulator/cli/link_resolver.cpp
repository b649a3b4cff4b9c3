#include "emulator/cli/link_resolver.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace qx17_emu::page_file {

namespace {

constexpr int kMostLinks = 40;  // as the kernel allows, before ELOOP

// One folder descriptor, replaced as the walk moves on.
class Folder {
 public:
  Folder() = default;
  ~Folder() { Reset(-1); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Enters `name` from the current folder (or from the root or the current folder of the process,
  // `at` being AT_FDCWD); a folder that may only be passed through is entered too.
  bool Enter(int at, const char* name, int flags = 0) {
    int fd;
    do {
      fd = openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    Reset(fd);
    return true;
  }
  int fd() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int fd_ = -1;
};

// Whether the kernel's protected-symlinks rule lets a link be followed: not in a world-writable
// sticky folder when the link belongs to neither the follower nor the folder's owner.
bool MayFollow(int folder, const struct stat& link) {
  struct stat status;
  if (fstat(folder, &status) != 0) return false;
  bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == status.st_uid;
}

// A link in /proc whose text, read as a path, does not lead where the kernel does.
bool IsKernelLink(int folder, const std::string& name, const std::string& text) {
  struct statfs where;
  if (fstatfs(folder, &where) != 0 || where.f_type != PROC_SUPER_MAGIC) return false;
  struct stat followed;
  struct stat named;
  if (fstatat(folder, name.c_str(), &followed, 0) != 0) return false;
  return fstatat(folder, text.c_str(), &named, 0) != 0 || !SameFile(followed, named);
}

// The parts of a path, pushed so that the first comes off the back first.
void Push(std::vector<std::string>& pending, const std::string& text) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t slash = text.find('/', at);
    if (slash == std::string::npos) slash = text.size();
    if (slash > at) parts.push_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int Resolve(const std::string& path, Resolved& resolved) {
  if (path.empty()) return ENOENT;
  Folder folder;
  if (!folder.Enter(AT_FDCWD, path[0] == '/' ? "/" : ".")) return errno;
  std::vector<std::string> pending;
  Push(pending, path);
  bool folderWanted = path.back() == '/';
  int links = 0;
  while (!pending.empty()) {
    std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!folder.Enter(folder.fd(), "..")) return errno;
      continue;
    }
    struct stat status;
    if (fstatat(folder.fd(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && pending.empty() && !folderWanted) {
        resolved = {folder.Release(), part, false, false};
        return 0;
      }
      return errno;
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > kMostLinks) return ELOOP;
      if (!MayFollow(folder.fd(), status)) return EACCES;
      std::vector<char> text(PATH_MAX);
      ssize_t length = readlinkat(folder.fd(), part.c_str(), text.data(), text.size());
      if (length < 0) return errno;
      if (static_cast<std::size_t>(length) >= text.size()) return ENAMETOOLONG;
      std::string target(text.data(), static_cast<std::size_t>(length));
      if (target.empty()) return ENOENT;
      if (IsKernelLink(folder.fd(), part, target)) {
        if (pending.empty()) {
          resolved = {folder.Release(), part, true, true};
          return 0;
        }
        // A folder behind such a link is entered the way the kernel reaches it.
        if (!folder.Enter(folder.fd(), part.c_str())) return errno;
        continue;
      }
      if (target[0] == '/' && !folder.Enter(AT_FDCWD, "/")) return errno;
      Push(pending, target);
      continue;
    }
    if (pending.empty()) {
      if (folderWanted && !S_ISDIR(status.st_mode)) return ENOTDIR;
      resolved = {folder.Release(), part, true, false};
      return 0;
    }
    if (!S_ISDIR(status.st_mode)) return ENOTDIR;
    // Not a link a moment ago; if one took its place meanwhile, it is not followed unchecked.
    if (!folder.Enter(folder.fd(), part.c_str(), O_NOFOLLOW)) return errno;
  }
  resolved = {folder.Release(), ".", true, false};
  return 0;
}

}  // namespace qx17_emu::page_file
