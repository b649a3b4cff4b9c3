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

// velk_502.sys beside this program, wherever it was started from.
std::string DriverFile() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string file(path, length);
  file.erase(file.find_last_of("\\/") + 1);
  return file + "velk_502.sys";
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
  ServiceHandle service(OpenServiceA(manager, VELK_502_SERVICE_NAME, SERVICE_STOP));
  if (service.get() == nullptr) return {};  // never installed: nothing runs
  return Stop(service.get());
}

// The driver file the service starts, as the service manager holds it.
bool RegisteredImage(SC_HANDLE service, std::string& image) {
  DWORD needed = 0;
  QueryServiceConfigA(service, nullptr, 0, &needed);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<unsigned char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  if (!QueryServiceConfigA(service, config, needed, &needed)) return false;
  image = config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : "";
  return true;
}

bool SamePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                        b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

// Starts the driver beside this program: installs the service when it is missing, and points it
// here when an earlier run, or another copy of this program, left it on another file (stopping the
// driver that runs from there). A start that fails is reported at once: a broken driver never
// comes up later.
std::string StartDriver(SC_HANDLE manager) {
  std::string file = DriverFile();
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return "no driver file " + Quoted(file) + " beside this program";
  }
  std::string image = "\\??\\" + file;
  ServiceHandle service(OpenServiceA(manager, VELK_502_SERVICE_NAME,
                                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START |
                                         SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (service.get() == nullptr) {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
      return Failed("cannot open the driver service " VELK_502_SERVICE_NAME);
    }
    ServiceHandle created(CreateServiceA(manager, VELK_502_SERVICE_NAME, VELK_502_SERVICE_NAME,
                                         SERVICE_START, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                                         SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr));
    if (created.get() == nullptr) {
      return Failed("cannot install the driver service from " + Quoted(file));
    }
    if (!StartServiceA(created.get(), 0, nullptr)) {
      return Failed("cannot start the driver service " VELK_502_SERVICE_NAME " from " +
                    Quoted(file));
    }
    return {};
  }
  std::string registered;
  if (!RegisteredImage(service.get(), registered)) {
    return Failed("cannot read the driver service " VELK_502_SERVICE_NAME);
  }
  if (!SamePath(registered, image)) {
    std::string problem = Stop(service.get());
    if (!problem.empty()) return problem;
    if (!ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              SERVICE_NO_CHANGE, image.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr)) {
      return Failed("cannot point the driver service " VELK_502_SERVICE_NAME " at " + Quoted(file));
    }
  }
  if (!StartServiceA(service.get(), 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return Failed("cannot start the driver service " VELK_502_SERVICE_NAME " from " + Quoted(file));
  }
  return {};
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
