// The page file off Windows. The kernel follows the name's links, with the machine's own
// protections, and says who may write the file; the program only reads where a last link leads,
// so that the page replaces the file and never the link. The target's folder is held open from
// the check to the replace: the temporary file is made, renamed and removed in that folder,
// wherever it has moved meanwhile.
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "emulator/cli/page_file.h"
#include "emulator/cli/page_file_shared.h"

namespace qx17_emu {

using page_file::Problem;

namespace {

// The temporary file for the signal handler, which may use no heap.
std::atomic<int> PendingFolder{-1};
std::atomic<const char*> PendingName{nullptr};

extern "C" void RemoveTemporaryAndEnd(int signal) {
  int saved = errno;
  if (const char* name = PendingName.load()) unlinkat(PendingFolder.load(), name, 0);
  // The handler was reset on entry: raised again, the signal ends the process once this returns.
  raise(signal);
  errno = saved;
}

// Every signal that would end the process as things stand removes the temporary file first. One
// the process ignores stays ignored, one blocked since the start stays blocked.
void RemoveTemporaryOnSignals() {
  static constexpr int kHarmless[] = {SIGCHLD, SIGCONT, SIGURG,  SIGWINCH, SIGSTOP,
                                      SIGTSTP, SIGTTIN, SIGTTOU, SIGKILL};
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction now;
    if (std::find(std::begin(kHarmless), std::end(kHarmless), signal) != std::end(kHarmless) ||
        sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) {
      continue;
    }
    struct sigaction handler = {};
    handler.sa_handler = RemoveTemporaryAndEnd;
    handler.sa_flags = static_cast<int>(SA_RESETHAND);
    sigfillset(&handler.sa_mask);
    sigaction(signal, &handler, nullptr);
  }
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Why the page may not go to `target`, or null: it is the very file, FIFO or device that the
// console text goes to or comes from, however it is named. The null device takes any number of
// pages, whoever else uses it.
const char* ConsoleUses(const struct stat& target) {
  struct stat status;
  if (S_ISCHR(target.st_mode) && stat("/dev/null", &status) == 0 &&
      status.st_rdev == target.st_rdev) {
    return nullptr;
  }
  for (int fd : {1, 2}) {
    if (fstat(fd, &status) == 0 && SameFile(status, target)) return page_file::kConsoleGoesThere;
  }
  if (fstat(0, &status) == 0 && SameFile(status, target)) return page_file::kConsoleInput;
  return nullptr;
}

// The access control list of the file checked, as the kernel keeps it; empty if it has none.
constexpr char kAccessList[] = "system.posix_acl_access";
char AccessList[XATTR_SIZE_MAX];
std::size_t AccessListSize = 0;

// Reads the access control list of what `path` names; returns 0 or an errno value.
int ReadAccessList(const std::string& path) {
  ssize_t size = getxattr(path.c_str(), kAccessList, AccessList, sizeof AccessList);
  AccessListSize = size > 0 ? static_cast<std::size_t>(size) : 0;
  return size >= 0 || errno == ENODATA || errno == EOPNOTSUPP ? 0 : errno;
}

// Gives the temporary file the owner, group, permission bits and access control list of the file
// checked: the ones a file made here would inherit from its folder's default list go. Only root
// may give a file to another owner, or to a group its user is not in. Returns 0 or an errno value.
int KeepAccess(int fd, const struct stat& checked) {
  if (fchown(fd, checked.st_uid, checked.st_gid) != 0) return errno;
  if (AccessListSize > 0
          ? fsetxattr(fd, kAccessList, AccessList, AccessListSize, 0) != 0
          : fremovexattr(fd, kAccessList) != 0 && errno != ENODATA && errno != EOPNOTSUPP) {
    return errno;
  }
  // Never set-user-ID or set-group-ID: a page file is no program.
  return fchmod(fd, checked.st_mode & 0777) == 0 ? 0 : errno;
}

// The folder and name that take the page: the path's own, or, where its last part is a symbolic
// link, what the link names, as the kernel reads it when it follows the link (which it has just
// done for the check, with the machine's protections). Returns 0 or an errno value.
int Locate(const std::string& path, std::intptr_t& folder, std::string& name) {
  std::string text = path;
  for (int links = 0; links <= 40; ++links) {
    std::size_t slash = text.rfind('/');
    name = text.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string holder = slash == std::string::npos ? "." : text.substr(0, slash + 1);
    int next = openat(folder < 0 ? AT_FDCWD : static_cast<int>(folder), holder.c_str(),
                      O_PATH | O_DIRECTORY | O_CLOEXEC);
    int error = errno;
    if (folder >= 0) close(static_cast<int>(folder));
    folder = next;
    if (next < 0) return error;
    char target[PATH_MAX];
    ssize_t length = readlinkat(next, name.c_str(), target, sizeof target);
    if (length < 0) return errno == EINVAL || errno == ENOENT ? 0 : errno;
    text.assign(target, static_cast<std::size_t>(length));
  }
  return ELOOP;
}

}  // namespace

std::string TakeClosedStandardDescriptors() {
  static constexpr const char* kNames[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd <= 2; ++fd) {
    // The lowest free number, so this very one. Opened the wrong way round, so that using it still
    // fails as a closed one would.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF &&
        open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) < 0) {
      return std::string(kNames[fd]) +
             " is closed, and /dev/null cannot take its place: " + std::strerror(errno);
    }
  }
  return {};
}

PageTarget::~PageTarget() {
  if (file_ >= 0) close(static_cast<int>(file_));
  if (!temporary_.empty()) unlinkat(static_cast<int>(folder_), temporary_.c_str(), 0);
  PendingName = nullptr;
  if (folder_ >= 0) close(static_cast<int>(folder_));
}

std::string PageTarget::Prepare(const std::string& path, std::size_t size) {
  given_ = path;
  struct stat checked;
  bool exists = stat(path.c_str(), &checked) == 0;
  if (!exists && errno != ENOENT) return Problem(given_, errno);
  if (exists) {
    if (S_ISDIR(checked.st_mode)) return Problem(given_, EISDIR);
    if (S_ISSOCK(checked.st_mode)) return Problem(given_, "it is a socket, not a file");
    if (S_ISBLK(checked.st_mode)) return Problem(given_, "it is a block device, not a file");
    if (const char* used = ConsoleUses(checked)) return Problem(given_, used);
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Problem(given_, errno);
    direct_ = !S_ISREG(checked.st_mode);
    if (direct_) return {};
    if (checked.st_nlink > 1) return Problem(given_, page_file::HardLinks(checked.st_nlink));
    if (int error = ReadAccessList(path); error != 0) return Problem(given_, error);
  }
  if (int error = Locate(path, folder_, name_); error != 0) return Problem(given_, error);
  if (name_.empty()) return Problem(given_, ENOENT);
  int folder = static_cast<int>(folder_);
  struct stat found;
  bool there = fstatat(folder, name_.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0;
  if (there != exists || (there && !SameFile(found, checked))) {
    return Problem(given_, "it is not found again where its name leads");
  }

  RemoveTemporaryOnSignals();
  PendingFolder = folder;
  // Held back while the file is made and named for the handler, so that no signal can leave it.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    temporary_ = page_file::TemporaryName(name_);
    file_ = openat(folder, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                   exists ? 0600 : 0666);
    error = file_ < 0 ? errno : 0;
  }
  if (error == 0) PendingName = temporary_.c_str();
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) {
    temporary_.clear();
    return Problem(given_, error);
  }
  // Who may use the page is settled now too: a target whose access a new file cannot have stops
  // the run before it starts.
  if (exists && (error = KeepAccess(static_cast<int>(file_), checked)) != 0) {
    return Problem(given_, page_file::AccessNotKept(std::strerror(error)));
  }
  // The page's room is taken now: a full disk stops the run before it starts.
  error = posix_fallocate(static_cast<int>(file_), 0, static_cast<off_t>(size));
  return error == 0 ? "" : Problem(given_, error);
}

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) {
  int fd = static_cast<int>(file_);
  int folder = static_cast<int>(folder_);
  file_ = -1;
  struct stat status;
  if (direct_ && (fd = open(given_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)) < 0) {
    return Problem(given_, errno);
  }
  if (direct_ &&
      (fstat(fd, &status) != 0 || (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)))) {
    close(fd);
    return Problem(given_, "it is no longer a FIFO or a device");
  }
  // A signal that would end the process does, removing the temporary file; no other interrupts.
  ssize_t written = write(fd, page, size);
  int error = written == static_cast<ssize_t>(size) ? 0 : written < 0 ? errno : ENOSPC;
  if (!direct_ && error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (direct_) return error == 0 ? "" : Problem(given_, error);
  if (error == 0 && renameat(folder, temporary_.c_str(), folder, name_.c_str()) != 0) error = errno;
  if (error != 0) {
    unlinkat(folder, temporary_.c_str(), 0);
  } else if (int readable = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             readable >= 0) {
    // The rename has to reach the disk too; a folder that may only be passed through cannot be
    // synced, and is not.
    fsync(readable);
    close(readable);
  }
  PendingName = nullptr;
  temporary_.clear();
  return error == 0 ? "" : Problem(given_, error);
}

}  // namespace qx17_emu
