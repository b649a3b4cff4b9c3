// Runs a program with one of its standard streams on a pipe in PIPE_NOWAIT mode, as a POSIX-layer
// shell leaves it, held back until a given file exists: an output pipe already full, or an input
// pipe that has no bytes yet.
//   nowait_pipe stdout|stderr RELEASE PROGRAM [ARGS...]   the stream goes through a full pipe,
//                                  read only once RELEASE exists; what came through after the
//                                  filling goes to this tool's same stream
//   nowait_pipe stdin RELEASE PROGRAM [ARGS...]            this tool's standard input reaches the
//                                  program only once RELEASE exists
// The other streams are this tool's own. Exits with the program's exit code, or 120 when the pipe
// itself went wrong (the filling came back changed), with a line on standard error.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/windows/start_program.h"

namespace {

constexpr DWORD kLookMilliseconds = 50;
// Smaller than qx17_emu's report, which then has to go in pieces.
constexpr DWORD kPipeSize = 64;
constexpr int kToolFailed = 120;

int Fail(const std::string& problem) {
  std::fprintf(stderr, "nowait_pipe: %s (error %lu)\n", problem.c_str(), GetLastError());
  return kToolFailed;
}

bool WriteAllTo(HANDLE handle, const char* bytes, DWORD size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes, size, &written, nullptr)) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Everything a handle gives until its end.
bool ReadAll(HANDLE handle, std::string& bytes) {
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE;
    }
    if (got == 0) return true;
    bytes.append(buffer, got);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: nowait_pipe stdout|stderr|stdin RELEASE PROGRAM [ARGS...]");
  std::string mode = argv[1];
  DWORD which = windows_tests::StreamNamed(mode);
  if (which == 0) return Fail("no stream '" + mode + "'");
  bool output = which != STD_INPUT_HANDLE;

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, kPipeSize)) return Fail("cannot make a pipe");
  HANDLE childEnd = output ? writeEnd : readEnd;
  HANDLE ownEnd = output ? readEnd : writeEnd;
  SetHandleInformation(ownEnd, HANDLE_FLAG_INHERIT, 0);
  DWORD noWait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(childEnd, &noWait, nullptr, nullptr)) {
    return Fail("cannot make the pipe non-blocking");
  }

  // Filled until it takes no more: in PIPE_NOWAIT mode a write to a full pipe takes 0 bytes.
  std::string filling;
  if (output) {
    for (unsigned n = 0;; ++n) {
      char byte = static_cast<char>('A' + n % 26);
      DWORD written = 0;
      if (!WriteFile(writeEnd, &byte, 1, &written, nullptr)) return Fail("cannot fill the pipe");
      if (written == 0) break;
      filling += byte;
    }
  }

  std::string command;
  PROCESS_INFORMATION child{};
  if (!windows_tests::StartWithStream(which, childEnd, argc, argv, 3, command, child)) {
    return Fail("cannot start " + command);
  }
  CloseHandle(child.hThread);
  CloseHandle(childEnd);

  // What this tool's own input holds, ready before the hold so that only the hold delays it.
  std::string input;
  if (!output && !ReadAll(GetStdHandle(STD_INPUT_HANDLE), input)) {
    return Fail("cannot read standard input");
  }
  while (GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) Sleep(kLookMilliseconds);

  std::string passed;
  if (output) {
    if (!ReadAll(ownEnd, passed)) return Fail("cannot read the pipe");
  } else {
    // A program that has gone already makes this fail; its exit code tells.
    WriteAllTo(ownEnd, input.data(), static_cast<DWORD>(input.size()));
  }
  CloseHandle(ownEnd);
  WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  CloseHandle(child.hProcess);

  if (output) {
    if (passed.compare(0, filling.size(), filling) != 0) {
      return Fail("the pipe's filling came back changed");
    }
    passed.erase(0, filling.size());
    WriteAllTo(GetStdHandle(which), passed.data(), static_cast<DWORD>(passed.size()));
  }
  return static_cast<int>(code);
}
