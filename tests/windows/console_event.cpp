// Delivers a console event to every running process of a given program name the way Windows does:
// a thread started in the process at kernel32's CtrlRoutine, which calls the process's console
// handlers and, when none takes the event, ends the process. Wine delivers no Ctrl+Break and no
// closing of the console window otherwise.
//   console_event ctrl-c|ctrl-break|close PROGRAM.exe
// Exits 0 when it reached at least one process and every one of them has ended within a minute.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int Fail(const char* problem) {
  std::fprintf(stderr, "console_event: %s (error %lu)\n", problem, GetLastError());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: console_event ctrl-c|ctrl-break|close PROGRAM.exe");
  DWORD event = std::strcmp(argv[1], "ctrl-c") == 0       ? CTRL_C_EVENT
                : std::strcmp(argv[1], "ctrl-break") == 0 ? CTRL_BREAK_EVENT
                : std::strcmp(argv[1], "close") == 0      ? CTRL_CLOSE_EVENT
                                                          : MAXDWORD;
  if (event == MAXDWORD) return Fail("no such event");
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      GetProcAddress(GetModuleHandleA("kernel32.dll"), "CtrlRoutine"));
  if (routine == nullptr) return Fail("kernel32 has no CtrlRoutine");

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail("cannot list the processes");
  std::vector<HANDLE> reached;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (lstrcmpiA(entry.szExeFile, argv[2]) != 0) continue;
    HANDLE process =
        OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                        PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                    FALSE, entry.th32ProcessID);
    if (process == nullptr) return Fail("cannot open the process");
    HANDLE thread =
        CreateRemoteThread(process, nullptr, 0, routine,
                           reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr) return Fail("cannot start CtrlRoutine in the process");
    CloseHandle(thread);
    reached.push_back(process);
  }
  CloseHandle(snapshot);
  if (reached.empty()) return Fail("no such process runs");
  for (HANDLE process : reached) {
    if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) return Fail("a process did not end");
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    std::printf("ended with exit code 0x%lx\n", code);
    CloseHandle(process);
  }
  return 0;
}
