// Runs a program with one standard stream on a file this tool opens by name, as a Windows program
// hands a redirected file on (Wine knows the name and volume of such a handle, not of one it took
// over from a Unix shell):
//   named_stream stdin|stdout|stderr FILE PROGRAM [ARGS...]
// FILE must exist; it is opened for reading (stdin) or writing from its start, every sharing
// allowed. The other streams are this tool's own. Exits with the program's exit code, or 120 with
// a line on standard error when the program could not be started.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/windows/start_program.h"

namespace {

constexpr int kToolFailed = 120;

int Fail(const std::string& problem) {
  std::fprintf(stderr, "named_stream: %s (error %lu)\n", problem.c_str(), GetLastError());
  return kToolFailed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: named_stream stdin|stdout|stderr FILE PROGRAM [ARGS...]");
  std::string mode = argv[1];
  DWORD which = windows_tests::StreamNamed(mode);
  if (which == 0) return Fail("no stream '" + mode + "'");

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = CreateFileA(argv[2], which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(std::string("cannot open ") + argv[2]);

  std::string command;
  PROCESS_INFORMATION child{};
  if (!windows_tests::StartWithStream(which, file, argc, argv, 3, command, child)) {
    return Fail("cannot start " + command);
  }
  CloseHandle(child.hThread);
  CloseHandle(file);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);
  return static_cast<int>(code);
}
