// The page file on Windows. The system opens the name, follows its links and tells a device from
// a file; a device is written directly, a file replaced by MoveFileExW.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "emulator/cli/page_file.h"
#include "emulator/cli/page_file_shared.h"

namespace qx17_emu {

using page_file::Problem;

namespace {

constexpr char kReadOnly[] = "it is read-only";

// The temporary file for the console handler, which runs on a thread of its own.
std::atomic<const wchar_t*> PendingTemporary{nullptr};

std::string SystemText(DWORD error) {
  char text[256];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                error, 0, text, sizeof text, nullptr);
  while (length > 0 && std::strchr("\r\n .", text[length - 1]) != nullptr) --length;
  return length > 0 ? std::string(text, length) : "error " + std::to_string(error);
}

std::string SystemProblem(const std::string& given, DWORD error) {
  return Problem(given, SystemText(error));
}

// A file as the system tells one from another: its volume's serial number and its index there,
// 0 where the system does not say. Wine says neither name nor volume of a file it took over from
// a Unix shell's redirection (GetFileInformationByHandle fails there), only its index.
struct FileIdentity {
  DWORD volume = 0;
  ULONGLONG index = 0;
};

FileIdentity Identify(HANDLE handle) {
  FileIdentity identity;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_ID_INFO id;
  if (GetFileInformationByHandle(handle, &info)) {
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  } else if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    identity.volume = static_cast<DWORD>(id.VolumeSerialNumber);
    std::memcpy(&identity.index, id.FileId.Identifier, sizeof identity.index);
  }
  return identity;
}

// The same file, pipe or FIFO, however each was named or came to this process. Where a volume is
// not known the index alone decides: a file of another volume with the same index is refused
// with it, and no file the console uses ever passes.
bool SameFile(HANDLE handle, HANDLE target, const FileIdentity& known) {
  if (GetFileType(handle) != GetFileType(target)) return false;
  FileIdentity identity = Identify(handle);
  return identity.index != 0 && identity.index == known.index &&
         (identity.volume == known.volume || identity.volume == 0 || known.volume == 0);
}

// Why the page may not go to the file, pipe or FIFO `target` is open on, or null: it is the very
// one that the console text goes to or comes from. A device (NUL, CON) is written directly even
// when a standard stream is that device too (Wine gives the null device an index).
const char* ConsoleUses(HANDLE target) {
  if (GetFileType(target) == FILE_TYPE_CHAR) return nullptr;
  FileIdentity known = Identify(target);
  if (known.index == 0) return nullptr;
  for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (SameFile(GetStdHandle(stream), target, known)) return page_file::kConsoleGoesThere;
  }
  return SameFile(GetStdHandle(STD_INPUT_HANDLE), target, known) ? page_file::kConsoleInput
                                                                 : nullptr;
}

// The owner, group and access control list of the file checked, in the system's own form.
constexpr SECURITY_INFORMATION kAccess =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
alignas(8) unsigned char Access[65536];

// The whole path of the file `file` is open on, every link followed, or else of `name`.
std::wstring WholePath(HANDLE file, const std::wstring& name) {
  std::wstring path(32768, L'\0');  // the longest path there is
  auto size = static_cast<DWORD>(path.size());
  path.resize(file != INVALID_HANDLE_VALUE
                  ? GetFinalPathNameByHandleW(file, path.data(), size, FILE_NAME_NORMALIZED)
                  : GetFullPathNameW(name.c_str(), size, path.data(), nullptr));
  return path;
}

BOOL WINAPI RemoveTemporary(DWORD /*event*/) {
  if (const wchar_t* temporary = PendingTemporary.load()) DeleteFileW(temporary);
  return FALSE;  // and on to the default handling, which ends the process
}

}  // namespace

std::string TakeClosedStandardDescriptors() {
  return {};
}

PageTarget::~PageTarget() {
  if (file_ != -1) CloseHandle(reinterpret_cast<HANDLE>(file_));
  if (!temporary_.empty()) DeleteFileW(temporary_.c_str());
  PendingTemporary = nullptr;
}

std::string PageTarget::Prepare(const std::string& path, std::size_t size) {
  given_ = path;
  std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(
                        CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0)),
                    L'\0');
  MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(),
                      static_cast<int>(wide.size()));
  bool exists = false;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE && GetFileType(file) != FILE_TYPE_DISK) {
    // A device name (NUL, CON, LPT1) or a pipe: written directly, through this very handle.
    if (const char* used = ConsoleUses(file)) {
      CloseHandle(file);
      return Problem(given_, used);
    }
    file_ = reinterpret_cast<std::intptr_t>(file);
    direct_ = true;
    return {};
  }
  if (file == INVALID_HANDLE_VALUE) {
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return Problem(given_, EISDIR);
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return Problem(given_, kReadOnly);
    }
    // Whatever else is there but cannot be opened, a link to nothing among them, is no new name.
    if (attributes != INVALID_FILE_ATTRIBUTES || error != ERROR_FILE_NOT_FOUND) {
      return SystemProblem(given_, error);
    }
    name_ = WholePath(file, wide);
  } else {
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(file, &info);
    error = GetLastError();
    name_ = WholePath(file, wide);
    const char* used = known ? ConsoleUses(file) : nullptr;
    CloseHandle(file);
    if (!known) return SystemProblem(given_, error);
    // Windows refuses to open a read-only file for writing; Wine, run as root, may not.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return Problem(given_, kReadOnly);
    if (used != nullptr) return Problem(given_, used);
    if (info.nNumberOfLinks > 1) return Problem(given_, page_file::HardLinks(info.nNumberOfLinks));
    DWORD needed = 0;
    if (!GetFileSecurityW(name_.c_str(), kAccess, Access, sizeof Access, &needed)) {
      return SystemProblem(given_, GetLastError());
    }
    exists = true;
  }
  if (name_.empty()) return SystemProblem(given_, ERROR_BAD_PATHNAME);

  SetConsoleCtrlHandler(RemoveTemporary, TRUE);
  std::size_t slash = name_.find_last_of(L"\\/") + 1;
  error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    // Named for the handler before it exists, so that no Ctrl+C can leave it.
    PendingTemporary = nullptr;
    temporary_ = name_.substr(0, slash) + page_file::TemporaryName(name_.substr(slash));
    PendingTemporary = temporary_.c_str();
    file = CreateFileW(temporary_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  }
  if (error != 0) {
    PendingTemporary = nullptr;
    temporary_.clear();
    return SystemProblem(given_, error);
  }
  file_ = reinterpret_cast<std::intptr_t>(file);
  // Who may use the page is settled now too, the old file's owner, group and list given to the
  // temporary file as they are: a target whose access a new file cannot have (another user's file,
  // without the right to restore files) stops the run before it starts.
  if (exists && !SetFileSecurityW(temporary_.c_str(), kAccess, Access)) {
    return Problem(given_, page_file::AccessNotKept(SystemText(GetLastError())));
  }
  // The page's room is taken now: a full disk stops the run before it starts.
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file) ||
      SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0) {
    return SystemProblem(given_, GetLastError());
  }
  return {};
}

std::string PageTarget::Write(const std::uint8_t* page, std::size_t size) {
  HANDLE file = reinterpret_cast<HANDLE>(file_);
  file_ = -1;
  DWORD written = 0;
  DWORD error = WriteFile(file, page, static_cast<DWORD>(size), &written, nullptr)
                    ? (written == size ? 0 : ERROR_DISK_FULL)
                    : GetLastError();
  if (!direct_ && error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (direct_) return error == 0 ? "" : SystemProblem(given_, error);
  if (error == 0 && !MoveFileExW(temporary_.c_str(), name_.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) DeleteFileW(temporary_.c_str());
  PendingTemporary = nullptr;
  temporary_.clear();
  return error == 0 ? "" : SystemProblem(given_, error);
}

}  // namespace qx17_emu
