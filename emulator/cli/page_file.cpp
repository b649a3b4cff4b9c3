#include "emulator/cli/page_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "emulator/cli/options.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qx17_emu {

namespace {

// The temporary file's name for the signal or console handler, which may use no heap.
char PendingTemporary[4096];

std::string Problem(const std::string& given, const std::string& reason) {
  return "cannot write " + Quoted(given) + ": " + reason;
}

std::string Problem(const std::string& given, int error) {
  return Problem(given, std::strerror(error));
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

// ".NAME.XXXXXX" beside the target, the name cut so that the whole stays within the longest name
// a folder takes: a target whose name is that long can still be replaced.
std::string TemporaryPattern(const std::string& target) {
  constexpr std::size_t kLongestName = 255;
  constexpr std::size_t kAround = 8;  // the dot in front, ".XXXXXX" behind
  std::string name = NameOf(target).substr(0, kLongestName - kAround);
  return FolderOf(target) + "/." + name + ".XXXXXX";
}

std::string HardLinks(unsigned long links) {
  unsigned long others = links - 1;
  return "it has " + std::to_string(others) + (others == 1 ? " other name" : " other names") +
         " (hard links), which would keep the old page: give the page a file of its own";
}

bool RememberTemporary(const std::string& path) {
  if (path.size() >= sizeof PendingTemporary) return false;
  std::memcpy(PendingTemporary, path.c_str(), path.size() + 1);
  return true;
}

#ifdef _WIN32

int WriteSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  return _write(fd, bytes, static_cast<unsigned>(size));
}

// The C library's errno for the calls it makes, the system's error text for the rest.
std::string SystemProblem(const std::string& given, DWORD error) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return Problem(given, "error " + std::to_string(error));
  return Problem(given, std::string(text, length));
}

// CON, PRN, AUX, NUL, COM1..9, LPT1..9, whatever follows a dot, and the console's own names: the
// devices every folder has.
bool IsDeviceName(const std::string& path) {
  if (path.rfind("\\\\.\\", 0) == 0) return true;
  std::string name = NameOf(path);
  std::string base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

// Opens for no access at all, following links: enough to tell which file a name is.
bool Identify(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info);
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Where a name leads once every link is followed, when it exists.
bool FinalPath(const std::string& path, std::string& final, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (!Identify(file, info)) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return false;
  }
  char buffer[MAX_PATH * 4];
  DWORD length = GetFinalPathNameByHandleA(file, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
  CloseHandle(file);
  if (length == 0 || length >= sizeof buffer) return false;
  final.assign(buffer, length);
  if (final.rfind("\\\\?\\UNC\\", 0) == 0) {
    final = "\\\\" + final.substr(8);
  } else if (final.rfind("\\\\?\\", 0) == 0) {
    final = final.substr(4);
  }
  return true;
}

bool SameAsStandardStream(const BY_HANDLE_FILE_INFORMATION& target) {
  for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    BY_HANDLE_FILE_INFORMATION info;
    if (Identify(GetStdHandle(stream), info) && SameFile(info, target)) return true;
  }
  return false;
}

BOOL WINAPI RemoveTemporaryOnConsoleEvent(DWORD /*event*/) {
  if (PendingTemporary[0] != '\0') DeleteFileA(PendingTemporary);
  return FALSE;  // and on to the default handling, which ends the process
}

// Ctrl+C and Ctrl+Break are ignored while the page replaces the target; closing the console
// window cannot be held back.
struct SignalsHeld {
  SignalsHeld() { SetConsoleCtrlHandler(nullptr, TRUE); }
  ~SignalsHeld() { SetConsoleCtrlHandler(nullptr, FALSE); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  bool Pending() const { return false; }
};

#else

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

// Whether the kernel's protected-symlinks rule lets a link be followed: not in a world-writable
// sticky folder when the link belongs to neither the follower nor the folder's owner. Kept here
// whatever the machine's own setting.
bool MayFollow(const std::string& folder, const struct stat& link) {
  struct stat status;
  if (stat(folder.empty() ? "/" : folder.c_str(), &status) != 0) return false;
  bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == status.st_uid;
}

// The process's own links (/dev/fd/N and /dev/stdout lead there), which may name what has no
// path, a pipe or a deleted file: only the kernel follows those.
bool IsKernelLink(const std::string& path) {
  return path.rfind("/proc/", 0) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && SameFile(first, second);
}

// Follows every symbolic link of `path`, the last one too, even when what it names does not
// exist yet (as editors do). Returns 0 with the path free of links and whether it exists, or an
// errno value.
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

bool Sync(int fd) {
  return _commit(fd) == 0;
}

bool CloseFile(int fd) {
  return _close(fd) == 0;
}

bool ReplaceWith(const std::string& temporary, const std::string& target) {
  if (MoveFileExA(temporary.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  errno = EACCES;
  return false;
}

void TakeMode(int /*fd*/, const std::string& /*target*/) {}

#else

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

#endif

}  // namespace

PageTarget::~PageTarget() {
  if (fd_ >= 0) CloseFile(fd_);
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  PendingTemporary[0] = '\0';
}

#ifdef _WIN32

std::string PageTarget::Prepare(const std::string& path) {
  given_ = path;
  if (IsDeviceName(path)) {
    // Written directly, as /dev/null is elsewhere; opened now to prove it is there.
    HANDLE device = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return SystemProblem(given_, GetLastError());
    CloseHandle(device);
    direct_ = true;
    target_ = path;
    return {};
  }
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return SystemProblem(given_, GetLastError());
    return Problem(given_, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : ENOTDIR);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (FinalPath(path, target_, info)) {
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Problem(given_, EISDIR);
    if (SameAsStandardStream(info)) return Problem(given_, "it is where the console text goes");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Problem(given_, "it is read-only");
    }
    if (info.nNumberOfLinks > 1) return Problem(given_, HardLinks(info.nNumberOfLinks));
  } else {
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return SystemProblem(given_, error);
    // A link whose target is missing: replacing it would lose the link, and where it should
    // lead is the link's own business.
    WIN32_FIND_DATAA entry;
    HANDLE found = FindFirstFileA(path.c_str(), &entry);
    if (found != INVALID_HANDLE_VALUE) {
      FindClose(found);
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Problem(given_, "it is a link to something that does not exist");
      }
    }
    char full[_MAX_PATH];
    if (_fullpath(full, path.c_str(), sizeof full) == nullptr) return Problem(given_, errno);
    target_ = full;
  }
  std::string folder = FolderOf(target_);
  DWORD attributes = GetFileAttributesA(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return SystemProblem(given_, GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Problem(given_, ENOTDIR);

  // Made now, which proves the name and the folder; shut until the page is written, so that a
  // console event can delete it.
  std::string temporary = TemporaryPattern(target_);
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Problem(given_, errno);
  _close(fd);
  temporary_ = temporary;
  if (!RememberTemporary(temporary_)) return Problem(given_, ENAMETOOLONG);
  SetConsoleCtrlHandler(RemoveTemporaryOnConsoleEvent, TRUE);
  return {};
}

#else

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

#endif

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) {
  if (direct_) {
#ifdef _WIN32
    int fd = _open(target_.c_str(), _O_WRONLY | _O_BINARY);
#else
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
#endif
    if (fd < 0) return Problem(given_, errno);
    bool written = WriteAll(fd, page, size);
    int error = errno;
    if (!CloseFile(fd) && written) {
      written = false;
      error = errno;
    }
    return written ? "" : Problem(given_, error);
  }

  SignalsHeld held;
#ifdef _WIN32
  fd_ = _open(temporary_.c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
  if (fd_ < 0) return Problem(given_, errno);
#endif
  TakeMode(fd_, target_);
  bool written = WriteAll(fd_, page, size) && Sync(fd_);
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
