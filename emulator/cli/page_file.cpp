#include "emulator/cli/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/cli/options.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qx17_emu {

namespace {

std::string Problem(const std::string& given, int error) {
  return "cannot write " + Quoted(given) + ": " + std::strerror(error);
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

#ifdef _WIN32
int WriteSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  return _write(fd, bytes, static_cast<unsigned>(size));
}
int CloseFile(int fd) {
  return _close(fd);
}
bool Writable(const std::string& path, bool /*folder*/) {
  return _access(path.c_str(), 2) == 0;
}
#else
ssize_t WriteSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
}
int CloseFile(int fd) {
  return close(fd);
}
bool Writable(const std::string& path, bool folder) {
  return access(path.c_str(), folder ? W_OK | X_OK : W_OK) == 0;
}
#endif

bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    auto written = WriteSome(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

#ifdef _WIN32

bool Resolve(const std::string& path, std::string& resolved) {
  char full[_MAX_PATH];
  if (_fullpath(full, path.c_str(), sizeof full) == nullptr) return false;
  resolved = full;
  return true;
}

bool Sync(int fd) {
  return _commit(fd) == 0;
}

bool ReplaceWith(const std::string& temporary, const std::string& target) {
  if (MoveFileExA(temporary.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  errno = EACCES;
  return false;
}

// Windows has no signal mask; Ctrl+C during the few calls of a replace is not held back.
struct SignalsHeld {
  bool Pending() const { return false; }
};

#else

bool Resolve(const std::string& path, std::string& resolved) {
  char full[PATH_MAX];
  if (realpath(path.c_str(), full) == nullptr) return false;
  resolved = full;
  return true;
}

bool Sync(int fd) {
  return fsync(fd) == 0;
}

bool ReplaceWith(const std::string& temporary, const std::string& target) {
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return false;
  // The rename itself has to reach the disk for the new page to outlast a power cut.
  int folder = open(FolderOf(target).c_str(), O_RDONLY);
  if (folder >= 0) {
    fsync(folder);
    CloseFile(folder);
  }
  return true;
}

// The signals that end a process by default, held back while the page replaces the old file: one
// that arrives meanwhile is found pending before the rename, which then does not happen, and takes
// effect once released, with the temporary file already gone.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigemptyset(&set_);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) {
      sigaddset(&set_, signal);
    }
    sigprocmask(SIG_BLOCK, &set_, &before_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  bool Pending() const {
    sigset_t pending;
    sigpending(&pending);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2}) {
      if (sigismember(&pending, signal) == 1) return true;
    }
    return false;
  }

 private:
  sigset_t set_;
  sigset_t before_;
};

#endif

#ifdef _WIN32
void TakeMode(int /*fd*/, const std::string& /*target*/) {}
#else
// The mode a new file gets from fopen, or the old file's own.
void TakeMode(int fd, const std::string& target) {
  struct stat old;
  if (stat(target.c_str(), &old) == 0) {
    // Only root may hand a file to another owner; elsewhere the page keeps the old mode alone.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) errno = 0;
    fchmod(fd, old.st_mode & 07777);
    return;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
}
#endif

}  // namespace

std::string PageTarget::Prepare(const std::string& path) {
  given_ = path;
  struct stat status;
  if (stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Problem(given_, EISDIR);
    if (!S_ISREG(status.st_mode)) {
      direct_ = true;
      return Writable(path, false) ? "" : Problem(given_, errno);
    }
    if (!Resolve(path, target_)) return Problem(given_, errno);
  } else if (errno == ENOENT) {
    if (NameOf(path).empty()) return Problem(given_, EISDIR);
    target_ = path;
  } else {
    return Problem(given_, errno);
  }
  // The new file is made in the target's folder, which must take it.
  std::string folder = FolderOf(target_);
  if (stat(folder.c_str(), &status) != 0) return Problem(given_, errno);
  if (!S_ISDIR(status.st_mode)) return Problem(given_, ENOTDIR);
  if (!Writable(folder, true)) return Problem(given_, errno);
  return {};
}

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) const {
  if (direct_) {
    std::FILE* file = std::fopen(given_.c_str(), "wb");
    if (file == nullptr) return Problem(given_, errno);
    bool written = std::fwrite(page, 1, size, file) == size && std::fflush(file) == 0;
    int error = errno;
    if (std::fclose(file) != 0 && written) {
      written = false;
      error = errno;
    }
    return written ? "" : Problem(given_, error);
  }

  SignalsHeld held;
  std::string temporary = FolderOf(target_) + "/." + NameOf(target_) + ".XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Problem(given_, errno);
  TakeMode(fd, target_);
  bool written = WriteAll(fd, page, size) && Sync(fd);
  int error = errno;
  if (CloseFile(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && held.Pending()) {
    written = false;
    error = EINTR;
  }
  if (written && !ReplaceWith(temporary, target_)) {
    written = false;
    error = errno;
  }
  if (!written) std::remove(temporary.c_str());
  return written ? "" : Problem(given_, error);
}

}  // namespace qx17_emu
