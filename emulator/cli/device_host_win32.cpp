#include <windows.h>

#include <string>
#include <vector>

#include "emulator/cli/device_host.h"
#include "emulator/cli/options.h"
#include "emulator/kernel/velk_502_control.h"

// The driver runs under the service qx17_emu, made for the run and deleted at its end, however it
// ends short of a kill; it answers as \\.\velk_502 only while this process holds its claim, which
// Windows lets go with the process, killed or not, and then answers this process alone. A port
// driver that is installed already (the service velk_502 or the device \\.\velk_502), or a
// service qx17_emu that no run made, is never stopped or changed: the run is refused before it
// starts.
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

// The run's hold on the driver, from HoldDriver to the end of the process.
HANDLE Held = nullptr;

// What this run started, for the end of the run or a console event, whichever comes first.
CRITICAL_SECTION Lock;
SC_HANDLE Manager = nullptr;
SC_HANDLE Service = nullptr;  // the service of this program's name, while it is registered
HANDLE Claimed = INVALID_HANDLE_VALUE;

// What a run writes into the service it makes, and what marks a service a run made: this display
// name, a kernel driver, and an image named velk_502.sys (in whatever folder the run lay).
constexpr wchar_t kDisplayName[] = L"" VELK_502_EMULATOR_NAME " emulated port driver";
constexpr wchar_t kDriverName[] = L"\\velk_502.sys";

std::string PortDriverInstalled(const std::string& found) {
  return "a port driver is installed here (" + found + "); qx17_emu.exe does not run beside it";
}

std::string OtherService() {
  return "a service " VELK_502_EMULATOR_NAME
         " that qx17_emu.exe did not make is installed here; qx17_emu.exe does not run beside it";
}

// A port driver installed here, asked of the service manager and the object namespace by name:
// neither opens it.
std::string PortDriverService() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (GetServiceDisplayNameW(Manager, L"" VELK_502_PORT_NAME, name, &size) ||
      GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    return PortDriverInstalled("service " VELK_502_PORT_NAME);
  }
  return {};
}
std::string PortDriverDevice() {
  wchar_t name[256];
  if (QueryDosDeviceW(L"" VELK_502_PORT_NAME, name, sizeof name / sizeof name[0]) != 0 ||
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    return PortDriverInstalled("device \\\\.\\" VELK_502_PORT_NAME);
  }
  return {};
}

// Whether the open service carries a run's mark.
bool MadeByARun(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<QUERY_SERVICE_CONFIGW> room(needed / sizeof(QUERY_SERVICE_CONFIGW) + 1);
  auto* config = room.data();
  if (!QueryServiceConfigW(service, config, static_cast<DWORD>(room.size() * sizeof *config),
                           &needed) ||
      config->dwServiceType != SERVICE_KERNEL_DRIVER || config->lpBinaryPathName == nullptr) {
    return false;
  }
  std::wstring image = config->lpBinaryPathName;
  std::size_t tail = sizeof kDriverName / sizeof kDriverName[0] - 1;
  return image.size() >= tail && _wcsicmp(image.c_str() + image.size() - tail, kDriverName) == 0;
}

// The service of the emulator's name, left by a run that was killed, or by a run whose deletion
// waits for another program to close it; any other service of that name is left alone. Its
// display name is asked by name; only one that shows a run's is opened, and its configuration is
// read before anything is stopped or changed.
std::string OpenLeftover() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!GetServiceDisplayNameW(Manager, L"" VELK_502_EMULATOR_NAME, name, &size)) {
    return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? std::string() : OtherService();
  }
  if (std::wstring(name) != kDisplayName) return OtherService();
  Service = OpenServiceW(Manager, L"" VELK_502_EMULATOR_NAME,
                         SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START |
                             SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (Service == nullptr) return Failed("cannot open the driver service " VELK_502_EMULATOR_NAME);
  if (MadeByARun(Service)) return {};
  CloseServiceHandle(Service);
  Service = nullptr;
  return OtherService();
}

// A run's service that another program holds open (a services console, for one) is deleted only
// when that program lets go; until then it cannot be started or changed.
std::string BeingDeleted() {
  return "the driver service " VELK_502_EMULATOR_NAME
         " is still being deleted: another program holds it open (a Services window, for one); "
         "close it and run again";
}

// Stops the service, left running by a run that was killed, and waits until it has.
std::string StopLeftover() {
  SERVICE_STATUS status;
  if (!ControlService(Service, SERVICE_CONTROL_STOP, &status)) {
    if (GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return {};
    return Failed("cannot stop the driver service " VELK_502_EMULATOR_NAME " a killed run left");
  }
  for (int tries = 0; tries < 100 && status.dwCurrentState != SERVICE_STOPPED; ++tries) {
    Sleep(100);
    if (!QueryServiceStatus(Service, &status)) break;
  }
  if (status.dwCurrentState != SERVICE_STOPPED) {
    return "the driver service " VELK_502_EMULATOR_NAME " a killed run left does not stop";
  }
  return {};
}

// Registers the driver beside this program under this program's service, taking over the one a
// killed run left, and starts it. A start that fails is reported at once: a broken driver never
// comes up later.
std::string Install() {
  std::wstring file = DriverFile();
  if (file.empty()) return Failed("cannot tell where this program lies");
  std::string shown = Utf8(file);
  if (GetFileAttributesW(LongPath(file).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return "no driver file " + Quoted(shown) + " beside this program";
  }
  std::wstring image = ImagePath(file);
  if (Service != nullptr) {
    // A change of nothing, which fails only for a service being deleted: asked before the stop.
    if (!ChangeServiceConfigW(Service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
        GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE) {
      return BeingDeleted();
    }
    std::string problem = StopLeftover();
    if (!problem.empty()) return problem;
    if (!ChangeServiceConfigW(Service, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                              SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr)) {
      return Failed("cannot point the driver service " VELK_502_EMULATOR_NAME " at " +
                    Quoted(shown));
    }
  } else {
    Service = CreateServiceW(Manager, L"" VELK_502_EMULATOR_NAME, kDisplayName,
                             SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE,
                             SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (Service == nullptr) {
      return GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE
                 ? BeingDeleted()
                 : Failed("cannot install the driver service from " + Quoted(shown));
    }
  }
  if (!StartServiceW(Service, 0, nullptr)) {
    return Failed("cannot start the driver service " VELK_502_EMULATOR_NAME " from " +
                  Quoted(shown));
  }
  return {};
}

// Claims \\.\velk_502 for the driver for as long as this process holds the handle.
std::string Claim() {
  Claimed = CreateFileA("\\\\.\\" VELK_502_EMULATOR_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Claimed == INVALID_HANDLE_VALUE) return Failed("cannot open the driver");
  DWORD returned = 0;
  if (DeviceIoControl(Claimed, VELK_502_IOCTL_CLAIM, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    return {};
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    return PortDriverInstalled("device \\\\.\\" VELK_502_PORT_NAME);
  }
  return Failed("the driver refused its claim on \\\\.\\" VELK_502_PORT_NAME);
}

// The private control codes, on the claiming handle.
std::string Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) {
  DWORD returned = 0;
  if (DeviceIoControl(Claimed, code, in, inSize, out, outSize, &returned, nullptr)) return {};
  return Failed("the driver refused its private control code");
}

std::string Start(const velk_emu& state) {
  Manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (Manager == nullptr) return Failed("cannot reach the service manager");
  // The services first: a port driver, or another program's qx17_emu, may hold the device name.
  std::string problem = PortDriverService();
  if (problem.empty()) problem = OpenLeftover();
  if (problem.empty()) problem = PortDriverDevice();
  if (!problem.empty()) return problem;
  if (!state.present) return {};  // a leftover service goes at the end all the same
  problem = Install();
  if (problem.empty()) problem = Claim();
  if (!problem.empty()) return problem;
  velk_emu_config config;
  velk_emu_config_of(&state, &config);
  return Control(VELK_502_IOCTL_SET_CONFIG, &config, sizeof config, nullptr, 0);
}

// Lets go of the claim, then stops and deletes the service. The stop may wait for the utility's
// own handle, which this process holds until it ends; the service is gone then.
std::string Release() {
  std::string problem;
  if (Claimed != INVALID_HANDLE_VALUE) {
    CloseHandle(Claimed);
    Claimed = INVALID_HANDLE_VALUE;
  }
  if (Service != nullptr) {
    SERVICE_STATUS status;
    if (!ControlService(Service, SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
      problem = Failed("cannot stop the driver service " VELK_502_EMULATOR_NAME);
    }
    if (!DeleteService(Service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      problem = Failed("cannot delete the driver service " VELK_502_EMULATOR_NAME);
    }
    CloseServiceHandle(Service);
    Service = nullptr;
  }
  if (Manager != nullptr) {
    CloseServiceHandle(Manager);
    Manager = nullptr;
  }
  return problem;
}

// Ctrl+C, Ctrl+Break or the console closing: the service goes before the process ends. The lock
// is never let go, so the run cannot start anything anew meanwhile.
BOOL WINAPI ReleaseOnConsoleEvent(DWORD /*event*/) {
  EnterCriticalSection(&Lock);
  Release();
  return FALSE;  // and on to the other handlers and the default one, which ends the process
}

// The one driver has one instrument: one run at a time holds it, from setting it up to reading it
// back, and keeps it until the process ends. A run that finds it held is refused before anything
// happens; a run that ended without letting go has let go all the same.
std::string HoldDriver() {
  if (Held != nullptr) return {};
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\qx17_emu " VELK_502_PORT_NAME);
  if (mutex == nullptr) return Failed("cannot take the emulated driver for this run");
  DWORD waited = WaitForSingleObject(mutex, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    Held = mutex;
    InitializeCriticalSection(&Lock);
    SetConsoleCtrlHandler(ReleaseOnConsoleEvent, TRUE);
    return {};
  }
  CloseHandle(mutex);
  return "another qx17_emu run holds the emulated driver; run again once it has ended";
}

}  // namespace

std::string PrepareDriver(const velk_emu& state) {
  std::string problem = HoldDriver();
  if (!problem.empty()) return problem;
  EnterCriticalSection(&Lock);
  problem = Start(state);
  if (!problem.empty()) Release();
  LeaveCriticalSection(&Lock);
  return problem;
}

std::string CollectDriver(velk_emu& state) {
  if (!state.present) return {};  // nothing answered the run: the state stays as configured
  EnterCriticalSection(&Lock);
  std::string problem = Control(VELK_502_IOCTL_GET_STATE, nullptr, 0, &state, sizeof state);
  LeaveCriticalSection(&Lock);
  return problem;
}

std::string ReleaseDriver() {
  if (Held == nullptr) return {};  // nothing was started
  EnterCriticalSection(&Lock);
  std::string problem = Release();
  LeaveCriticalSection(&Lock);
  return problem;
}

}  // namespace qx17_emu
