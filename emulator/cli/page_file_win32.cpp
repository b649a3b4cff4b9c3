// The page file on Windows: device names written directly, the rest replaced in one move, Ctrl+C
// held back meanwhile.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator/cli/page_file.h"
#include "emulator/cli/page_file_shared.h"

namespace qx17_emu {

using page_file::CloseFile;
using page_file::HardLinks;
using page_file::Problem;
using page_file::Sync;
using page_file::TemporaryName;
using page_file::WriteAndClose;

namespace page_file {

long WriteSome(int fd, const std::uint8_t* bytes, std::size_t size) {
  return _write(fd, bytes, static_cast<unsigned>(size));
}

bool Sync(int fd) {
  return _commit(fd) == 0;
}

bool CloseFile(int fd) {
  return _close(fd) == 0;
}

}  // namespace page_file

namespace {

// A Windows path's folder and name, split at either slash.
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

// The temporary file's name for the signal or console handler, which may use no heap.
char PendingTemporary[4096];

bool RememberTemporary(const std::string& path) {
  if (path.size() >= sizeof PendingTemporary) return false;
  std::memcpy(PendingTemporary, path.c_str(), path.size() + 1);
  return true;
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

bool ReplaceWith(const std::string& temporary, const std::string& target) {
  if (MoveFileExA(temporary.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  errno = EACCES;
  return false;
}

}  // namespace

void TakeClosedStandardDescriptors() {}

PageTarget::~PageTarget() {
  if (fd_ >= 0) CloseFile(fd_);
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  PendingTemporary[0] = '\0';
}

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
  std::string temporary = FolderOf(target_);
  temporary += '/';
  temporary += TemporaryName(NameOf(target_));
  int fd = mkstemp(temporary.data());
  if (fd < 0) return Problem(given_, errno);
  _close(fd);
  temporary_ = temporary;
  if (!RememberTemporary(temporary_)) return Problem(given_, ENAMETOOLONG);
  SetConsoleCtrlHandler(RemoveTemporaryOnConsoleEvent, TRUE);
  return {};
}

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) {
  if (direct_) {
    int fd = _open(target_.c_str(), _O_WRONLY | _O_BINARY);
    if (fd < 0) return Problem(given_, errno);
    int error = WriteAndClose(fd, page, size, false);
    return error == 0 ? "" : Problem(given_, error);
  }

  SignalsHeld held;
  fd_ = _open(temporary_.c_str(), _O_WRONLY | _O_BINARY | _O_TRUNC);
  if (fd_ < 0) return Problem(given_, errno);
  int error = WriteAndClose(fd_, page, size, true);
  fd_ = -1;
  bool written = error == 0;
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
