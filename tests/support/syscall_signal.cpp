/*
 * Follows a traced program from one system-call stop to the next and signals it once, on entering
 * the first call of the chosen kind, which Is matches from the call number and openat's flags;
 * every other signal it stops for goes on to it.
 */
#include "tests/support/syscall_signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>

namespace {

// `flags` is the third argument, where openat has its flags.
bool Is(SystemCall call, unsigned long long number, unsigned long long flags) {
  switch (call) {
    case SystemCall::Create:
      return number == SYS_openat && (flags & O_CREAT) != 0;
    case SystemCall::Sync:
      return number == SYS_fsync || number == SYS_fdatasync;
    case SystemCall::Rename:
      return number == SYS_rename || number == SYS_renameat || number == SYS_renameat2;
  }
  return false;
}

}  // namespace

SignalledRun RunSignallingAt(pid_t pid, SystemCall call, int signal) {
  SignalledRun run;
  int status = 0;
  // The stop the program gave itself before exec.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC),
            0);
  int deliver = 0;
  for (;;) {
    // Resumes until the next call entry or exit, handing on the signal of the previous stop.
    if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0)
      ADD_FAILURE() << "ptrace lost the program";
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "lost the program";
      return run;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    int stop = WSTOPSIG(status);
    // With TRACESYSGOOD, system-call stops carry bit 0x80, unlike a real SIGTRAP.
    if (stop == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      // Only the first matching entry gets the signal; exits are passed over.
      if (!run.sent && ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY && Is(call, info.entry.nr, info.entry.args[2])) {
        kill(pid, signal);
        run.sent = true;
      }
    } else if (stop == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXEC) {
      // The exec itself.
    } else {
      deliver = stop;
    }
  }
  // The status of the program's end, by exit or by signal.
  run.waitStatus = status;
  return run;
}
