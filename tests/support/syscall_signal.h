// A signal sent to a program at an exact point of its work: when it enters a given system call
// (POSIX, under ptrace; not under user-mode emulation).
#pragma once

#include <sys/types.h>

// Create: an open that may make a new file.
enum class SystemCall { Create, Sync, Rename };

struct SignalledRun {
  int waitStatus = 0;
  bool sent = false;  // whether the program reached the call, and so got the signal
};

// Follows a program started with ChildSetup::traced to its end, sending it `signal` as it enters
// the first `call`; every signal meant for the program goes on to it.
SignalledRun RunSignallingAt(pid_t pid, SystemCall call, int signal);
