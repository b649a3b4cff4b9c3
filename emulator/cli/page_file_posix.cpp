// The page file off Windows. The target's folder is held open from the check before the run to
// the replace after it: the temporary file is made, renamed and removed in that very folder,
// wherever it has moved meanwhile, and no path is ever too long. Every signal that would end the
// process removes the temporary file first, and is held back during the replace.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "emulator/cli/link_resolver.h"
#include "emulator/cli/page_file.h"
#include "emulator/cli/page_file_shared.h"

namespace qx17_emu {

using page_file::CloseFile;
using page_file::HardLinks;
using page_file::Problem;
using page_file::SameFile;
using page_file::Sync;
using page_file::TemporaryName;
using page_file::WriteAndClose;

namespace page_file {

long WriteSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
}

bool Sync(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// An interrupted close has closed the file all the same.
bool CloseFile(int fd) {
  return close(fd) == 0 || errno == EINTR;
}

}  // namespace page_file

namespace {

// The temporary file for the signal handler, which may use no heap: its folder and its name.
int PendingFolder = -1;
char PendingTemporary[256];

bool RememberTemporary(int folder, const std::string& name) {
  if (name.size() >= sizeof PendingTemporary) return false;
  std::memcpy(PendingTemporary, name.c_str(), name.size() + 1);
  PendingFolder = folder;
  return true;
}

bool TerminatesByDefault(int signal) {
  switch (signal) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGKILL:
      return false;
    default:
      return true;
  }
}

extern "C" void RemoveTemporaryAndEnd(int signal) {
  int saved = errno;
  if (PendingTemporary[0] != '\0') unlinkat(PendingFolder, PendingTemporary, 0);
  // The handler was reset on entry: raised again, the signal ends the process once this returns.
  raise(signal);
  errno = saved;
}

// Every signal that would end the process as things stand removes the temporary file first. One
// the process ignores stays ignored.
void RemoveTemporaryOnSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!TerminatesByDefault(signal)) continue;
    struct sigaction now;
    if (sigaction(signal, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) continue;
    struct sigaction handler = {};
    handler.sa_handler = RemoveTemporaryAndEnd;
    handler.sa_flags = static_cast<int>(SA_RESETHAND);
    sigfillset(&handler.sa_mask);
    sigaction(signal, &handler, nullptr);
  }
}

// Whether a held-back signal will end the process once released.
bool Ends(int signal) {
  if (!TerminatesByDefault(signal)) return false;
  struct sigaction now;
  if (sigaction(signal, nullptr, &now) != 0) return false;
  return now.sa_handler == SIG_DFL || now.sa_handler == RemoveTemporaryAndEnd;
}

// Every signal that can be held back is, while the page replaces the old file: one that arrives
// meanwhile and would end the process is found pending before the rename, which then does not
// happen, and takes effect once released, with the temporary file already gone. One that the
// process ignores changes nothing.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  bool Pending() const {
    sigset_t pending;
    sigpending(&pending);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&pending, signal) == 1 && Ends(signal)) return true;
    }
    return false;
  }

 private:
  sigset_t before_;
};

// The null device takes any number of pages, whoever else writes to it.
bool IsNullDevice(const struct stat& status) {
  struct stat null;
  return S_ISCHR(status.st_mode) && stat("/dev/null", &null) == 0 && status.st_rdev == null.st_rdev;
}

bool SameAsStandardStream(const struct stat& target) {
  if (IsNullDevice(target)) return false;
  for (int fd : {1, 2}) {
    struct stat status;
    if (fstat(fd, &status) == 0 && SameFile(status, target)) return true;
  }
  return false;
}

// What other kind of file a name is, for the message that refuses it.
const char* Kind(const struct stat& status) {
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISBLK(status.st_mode)) return "a block device";
  return "no file";
}

int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(folder, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The file system's own attributes (chattr) that keep a name from being replaced.
bool Unreplaceable(int folder, const char* name) {
  int fd = OpenAt(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool locked =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
  CloseFile(fd);
  return locked;
}

// Whether a file system is mounted on the name (a file bind-mounted there, as containers do): a
// mount point is never replaced.
bool MountPoint(int folder, const char* name) {
  struct statx target;
  struct statx parent;
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &target) == 0 &&
      statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &parent) == 0 &&
      (target.stx_mask & parent.stx_mask & STATX_MNT_ID) != 0) {
    return target.stx_mnt_id != parent.stx_mnt_id;
  }
  struct stat file;
  struct stat holder;
  return fstatat(folder, name, &file, AT_SYMLINK_NOFOLLOW) == 0 && fstat(folder, &holder) == 0 &&
         file.st_dev != holder.st_dev;
}

// What keeps the name in its folder from taking the page by a rename; empty when nothing does.
std::string WhyNotReplaceable(int folder, const std::string& name, const struct stat& status) {
  if (status.st_nlink > 1) return HardLinks(status.st_nlink);
  // In a sticky folder only the file's owner, the folder's owner or root may replace it.
  struct stat holder;
  if (fstat(folder, &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 && geteuid() != 0 &&
      status.st_uid != geteuid() && holder.st_uid != geteuid()) {
    return std::strerror(EPERM);
  }
  if (MountPoint(folder, name.c_str())) {
    return "a file system is mounted on it, and a mount point cannot be replaced";
  }
  if (Unreplaceable(folder, name.c_str())) {
    return "it is immutable or append-only (chattr), so it cannot be replaced";
  }
  if (Unreplaceable(folder, ".")) {
    return "its folder is immutable or append-only (chattr), so nothing in it can be replaced";
  }
  return {};
}

// A new file of a free name after `pattern`'s six X, only for this process to write.
int MakeTemporary(int folder, std::string& pattern) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != sizeof random) return -1;
    for (std::size_t at = 0; at < sizeof random; ++at) {
      pattern[pattern.size() - sizeof random + at] = kLetters[random[at] % (sizeof kLetters - 1)];
    }
    int fd = OpenAt(folder, pattern.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The old file's owner and permissions, or those fopen gives a new file; never the set-user-ID,
// set-group-ID or sticky bit, which a page file has no use for.
void TakeMode(int fd, int folder, const std::string& target) {
  struct stat old;
  if (fstatat(folder, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only root may hand a file to another owner; elsewhere the page keeps the old mode alone.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
    fchmod(fd, old.st_mode & 0777);
    return;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

bool ReplaceWith(int folder, const std::string& temporary, const std::string& target) {
  while (renameat(folder, temporary.c_str(), folder, target.c_str()) != 0) {
    if (errno != EINTR) return false;
  }
  // The rename itself has to reach the disk for the new page to outlast a power cut; a folder
  // that may only be passed through cannot be synced, and is not.
  int readable = OpenAt(folder, ".", O_RDONLY | O_DIRECTORY);
  if (readable >= 0) {
    Sync(readable);
    CloseFile(readable);
  }
  return true;
}

}  // namespace

void TakeClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

PageTarget::~PageTarget() {
  if (fd_ >= 0) CloseFile(fd_);
  if (!temporary_.empty()) unlinkat(folder_, temporary_.c_str(), 0);
  PendingTemporary[0] = '\0';
  if (folder_ >= 0) CloseFile(folder_);
}

std::string PageTarget::Prepare(const std::string& path) {
  given_ = path;
  page_file::Resolved where;
  if (int error = page_file::Resolve(path, where); error != 0) return Problem(given_, error);
  folder_ = where.folder;
  target_ = where.name;
  kernelLink_ = where.kernelLink;
  if (where.exists) {
    struct stat status;
    if (fstatat(folder_, target_.c_str(), &status, kernelLink_ ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return Problem(given_, errno);
    }
    if (S_ISDIR(status.st_mode)) return Problem(given_, EISDIR);
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
      return Problem(given_, std::string("it is ") + Kind(status) + ", not a file");
    }
    if (SameAsStandardStream(status)) return Problem(given_, "it is where the console text goes");
    if (!S_ISREG(status.st_mode)) {
      direct_ = true;
      return faccessat(folder_, target_.c_str(), W_OK, 0) == 0 ? "" : Problem(given_, errno);
    }
    if (kernelLink_) return Problem(given_, "it is a file with no name left in any folder");
    std::string why = WhyNotReplaceable(folder_, target_, status);
    if (!why.empty()) return Problem(given_, why);
  }
  // Made now, which proves the name and that the folder takes it.
  std::string temporary = TemporaryName(target_);
  int fd = MakeTemporary(folder_, temporary);
  if (fd < 0) return Problem(given_, errno);
  fd_ = fd;
  temporary_ = temporary;
  if (!RememberTemporary(folder_, temporary_)) return Problem(given_, ENAMETOOLONG);
  RemoveTemporaryOnSignals();
  return {};
}

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) {
  if (direct_) {
    // A link put in the target's place since the check is not followed; a link of the process's
    // own that only the kernel follows is the target itself.
    int fd = OpenAt(folder_, target_.c_str(), O_WRONLY | (kernelLink_ ? 0 : O_NOFOLLOW));
    struct stat status;
    if (fd >= 0 &&
        (fstat(fd, &status) != 0 || (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)))) {
      CloseFile(fd);
      return Problem(given_, "it is no longer a FIFO or a device");
    }
    if (fd < 0) return Problem(given_, errno);
    int error = WriteAndClose(fd, page, size, false);
    return error == 0 ? "" : Problem(given_, error);
  }

  SignalsHeld held;
  TakeMode(fd_, folder_, target_);
  int error = WriteAndClose(fd_, page, size, true);
  fd_ = -1;
  bool written = error == 0;
  if (written && held.Pending()) {
    written = false;
    error = EINTR;
  }
  if (written && !ReplaceWith(folder_, temporary_, target_)) {
    written = false;
    error = errno;
  }
  // Gone before the signals are let through: one that ends the process finds nothing left.
  if (!written) unlinkat(folder_, temporary_.c_str(), 0);
  PendingTemporary[0] = '\0';
  temporary_.clear();
  return written ? "" : Problem(given_, error);
}

}  // namespace qx17_emu
