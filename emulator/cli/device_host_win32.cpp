#include <windows.h>

#include <string>
#include <vector>

#include "emulator/cli/device_host.h"
#include "emulator/cli/options.h"
#include "emulator/kernel/velk_502_control.h"

namespace qx17_emu {

namespace {

std::string Failed(const std::string& what) {
  return what + " (error " + std::to_string(GetLastError()) + ")";
}

// Text of the system's, for messages: UTF-8, whatever the ANSI code page cannot hold.
std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string converted(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(),
                      size, nullptr, nullptr);
  return converted;
}

// velk_502.sys beside this program, wherever it was started from: any folder name, any length
// of path that Windows allows.
std::wstring DriverFile() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      std::wstring file(path.data(), length);
      file.erase(file.find_last_of(L"\\/") + 1);
      return file + L"velk_502.sys";
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

// The same file as the system's own path names it, past MAX_PATH too: "\\?\C:\...".
std::wstring LongPath(const std::wstring& file) {
  if (file.rfind(L"\\\\?\\", 0) == 0) return file;
  if (file.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + file.substr(2);
  return L"\\\\?\\" + file;
}

// The driver file as the service manager's image path names it: "\??\C:\...".
std::wstring ImagePath(const std::wstring& file) {
  return L"\\??\\" + LongPath(file).substr(4);
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Stops the service if it runs, and waits until it has.
std::string Stop(SC_HANDLE service) {
  SERVICE_STATUS status;
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    if (GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return {};
    return Failed("cannot stop the driver service " VELK_502_SERVICE_NAME);
  }
  for (int tries = 0; tries < 100 && status.dwCurrentState != SERVICE_STOPPED; ++tries) {
    Sleep(100);
    if (!QueryServiceStatus(service, &status)) break;
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    return "the driver service " VELK_502_SERVICE_NAME " does not stop";
  }
  return {};
}

std::string StopDriver(SC_HANDLE manager) {
  ServiceHandle service(OpenServiceW(manager, L"" VELK_502_SERVICE_NAME, SERVICE_STOP));
  if (service.get() == nullptr) return {};  // never installed: nothing runs
  return Stop(service.get());
}

// The driver file the service starts, as the service manager holds it.
bool RegisteredImage(SC_HANDLE service, std::wstring& image) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return false;
  image = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"";
  return true;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Starts the driver beside this program: installs the service when it is missing, and points it
// here when an earlier run, or another copy of this program, left it on another file (stopping the
// driver that runs from there). A start that fails is reported at once: a broken driver never
// comes up later.
std::string StartDriver(SC_HANDLE manager) {
  std::wstring file = DriverFile();
  if (file.empty()) return Failed("cannot tell where this program lies");
  std::string shown = Utf8(file);
  if (GetFileAttributesW(LongPath(file).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return "no driver file " + Quoted(shown) + " beside this program";
  }
  std::wstring image = ImagePath(file);
  ServiceHandle service(OpenServiceW(manager, L"" VELK_502_SERVICE_NAME,
                                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START |
                                         SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      return Failed("cannot open the driver service " VELK_502_SERVICE_NAME);
    }
    ServiceHandle created(
        CreateServiceW(manager, L"" VELK_502_SERVICE_NAME, L"" VELK_502_SERVICE_NAME, SERVICE_START,
                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (created.get() == nullptr) {
      return Failed("cannot install the driver service from " + Quoted(shown));
    }
    if (!StartServiceW(created.get(), 0, nullptr)) {
      return Failed("cannot start the driver service " VELK_502_SERVICE_NAME " from " +
                    Quoted(shown));
    }
    return {};
  }
  std::wstring registered;
  if (!RegisteredImage(service.get(), registered)) {
    return Failed("cannot read the driver service " VELK_502_SERVICE_NAME);
  }
  if (!SamePath(registered, image)) {
    std::string problem = Stop(service.get());
    if (!problem.empty()) return problem;
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              SERVICE_NO_CHANGE, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr)) {
      return Failed("cannot point the driver service " VELK_502_SERVICE_NAME " at " +
                    Quoted(shown));
    }
  }
  if (!StartServiceW(service.get(), 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return Failed("cannot start the driver service " VELK_502_SERVICE_NAME " from " +
                  Quoted(shown));
  }
  return {};
}

// The one driver has one instrument: one run at a time holds it, from setting it up to reading it
// back, and keeps it until the process ends. A run that finds it held is refused before anything
// happens; a run that ended without letting go has let go all the same.
std::string HoldDriver() {
  static HANDLE held = nullptr;
  if (held != nullptr) return {};
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\qx17_emu " VELK_502_SERVICE_NAME);
  if (mutex == nullptr) return Failed("cannot take the emulated driver for this run");
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    held = mutex;
    return {};
  }
  CloseHandle(mutex);
  return "another qx17_emu run holds the emulated driver; run again once it has ended";
}

// The private control codes need a handle with write access.
std::string Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
  HANDLE device = CreateFileA("\\\\.\\" VELK_502_SERVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return Failed("cannot open the driver");
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, code, in, inSize, out, outSize, &returned, nullptr);
  std::string problem = ok ? "" : Failed("the driver refused its private control code");
  CloseHandle(device);
  return problem;
}

}  // namespace

std::string PrepareDriver(const velk_emu& state) {
  std::string held = HoldDriver();
  if (!held.empty()) return held;
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return Failed("cannot reach the service manager");
  if (!state.present) return StopDriver(manager.get());
  std::string problem = StartDriver(manager.get());
  if (!problem.empty()) return problem;
  velk_emu_config config;
  velk_emu_config_of(&state, &config);
  return Control(VELK_502_IOCTL_SET_CONFIG, &config, sizeof config, nullptr, 0);
}

std::string CollectDriver(velk_emu& state) {
  if (!state.present) return {};  // stopped for the run: the state stays as configured
  return Control(VELK_502_IOCTL_GET_STATE, nullptr, 0, &state, sizeof state);
}

}  // namespace qx17_emu
