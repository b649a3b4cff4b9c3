// The page file off Windows: the target and its temporary file by path, every signal that would
// end the process held back or made to remove the temporary file first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/cli/link_resolver.h"
#include "emulator/cli/page_file.h"
#include "emulator/cli/page_file_shared.h"

namespace qx17_emu {

using page_file::FolderOf;
using page_file::HardLinks;
using page_file::IsKernelLink;
using page_file::Problem;
using page_file::Resolve;
using page_file::SameFile;
using page_file::TemporaryPattern;
using page_file::WriteAll;

namespace {

// The temporary file's name for the signal or console handler, which may use no heap.
char PendingTemporary[4096];

bool RememberTemporary(const std::string& path) {
  if (path.size() >= sizeof PendingTemporary) return false;
  std::memcpy(PendingTemporary, path.c_str(), path.size() + 1);
  return true;
}

ssize_t WriteSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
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
  if (PendingTemporary[0] != '\0') unlink(PendingTemporary);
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

bool ReplaceWith(const std::string& temporary, const std::string& target) {
  while (std::rename(temporary.c_str(), target.c_str()) != 0) {
    if (errno != EINTR) return false;
  }
  // The rename itself has to reach the disk for the new page to outlast a power cut.
  int folder;
  do {
    folder = open(FolderOf(target).c_str(), O_RDONLY | O_CLOEXEC);
  } while (folder < 0 && errno == EINTR);
  if (folder >= 0) {
    Sync(folder);
    CloseFile(folder);
  }
  return true;
}

// The old file's owner and permissions, or those fopen gives a new file; never the set-user-ID,
// set-group-ID or sticky bit, which a page file has no use for.
void TakeMode(int fd, const std::string& target) {
  struct stat old;
  if (stat(target.c_str(), &old) == 0) {
    // Only root may hand a file to another owner; elsewhere the page keeps the old mode alone.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
    fchmod(fd, old.st_mode & 0777);
    return;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}

}  // namespace

PageTarget::~PageTarget() {
  if (fd_ >= 0) CloseFile(fd_);
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  PendingTemporary[0] = '\0';
}

std::string PageTarget::Prepare(const std::string& path) {
  given_ = path;
  bool exists = false;
  if (int error = Resolve(path, target_, exists); error != 0) return Problem(given_, error);
  if (exists) {
    struct stat status;
    if (stat(target_.c_str(), &status) != 0) return Problem(given_, errno);
    if (S_ISDIR(status.st_mode)) return Problem(given_, EISDIR);
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) {
      return Problem(given_, std::string("it is ") + Kind(status) + ", not a file");
    }
    if (SameAsStandardStream(status)) return Problem(given_, "it is where the console text goes");
    if (!S_ISREG(status.st_mode)) {
      direct_ = true;
      return access(target_.c_str(), W_OK) == 0 ? "" : Problem(given_, errno);
    }
    if (status.st_nlink > 1) return Problem(given_, HardLinks(status.st_nlink));
    // In a sticky folder only the file's owner, the folder's owner or root may replace it.
    struct stat folder;
    if (stat(FolderOf(target_).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
        geteuid() != 0 && status.st_uid != geteuid() && folder.st_uid != geteuid()) {
      return Problem(given_, EPERM);
    }
  }
  // Made now, which proves the name and that the folder takes it.
  std::string temporary = TemporaryPattern(target_);
  int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Problem(given_, errno);
  fd_ = fd;
  temporary_ = temporary;
  if (!RememberTemporary(temporary_)) return Problem(given_, ENAMETOOLONG);
  RemoveTemporaryOnSignals();
  return {};
}

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) {
  if (direct_) {
    // A link put in the target's place since the check is not followed; a link of the process's
    // own that only the kernel follows is the target itself.
    int noFollow = IsKernelLink(target_) ? 0 : O_NOFOLLOW;
    int fd;
    do {
      fd = open(target_.c_str(), O_WRONLY | noFollow | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat status;
    if (fd >= 0 &&
        (fstat(fd, &status) != 0 || (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)))) {
      CloseFile(fd);
      return Problem(given_, "it is no longer a FIFO or a device");
    }
    if (fd < 0) return Problem(given_, errno);
    bool written = WriteAll(WriteSome, fd, page, size);
    int error = errno;
    if (!CloseFile(fd) && written) {
      written = false;
      error = errno;
    }
    return written ? "" : Problem(given_, error);
  }

  SignalsHeld held;
  TakeMode(fd_, target_);
  bool written = WriteAll(WriteSome, fd_, page, size) && Sync(fd_);
  int error = errno;
  bool closed = CloseFile(fd_);
  fd_ = -1;
  if (!closed && written) {
    written = false;
    error = errno;
  }
  if (written && held.Pending()) {
    written = false;
    error = EINTR;
  }
  if (written && !ReplaceWith(temporary_, target_)) {
    written = false;
    error = errno;
  }
  // Gone before the signals are let through: one that ends the process finds nothing left.
  if (!written) std::remove(temporary_.c_str());
  PendingTemporary[0] = '\0';
  temporary_.clear();
  return written ? "" : Problem(given_, error);
}

}  // namespace qx17_emu
