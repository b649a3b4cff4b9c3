/*
 * Helpers that start a program under test with chosen standard streams, limits, folder, identity
 * and tracing, then wait for it and look into its state through /proc. StartProgram copies the
 * caller's descriptors above the standard numbers, forks, wires the copies onto 0 to 2 in the
 * child, applies the ChildSetup and execs. Eventually polls a condition every 2 ms for up to 60 s,
 * and AwaitFile, WaitBounded and AsleepUntilWritable build on it. WaitingInPoll and
 * AsleepUntilWritable tell a process asleep in poll on one descriptor from one that keeps waking.
 */
#include "tests/support/child_program.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

TempDir::TempDir() {
  char pattern[] = "/tmp/qx17_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  // On failure mkdtemp returns null, which is recorded as a test failure before falling back to
  // "/tmp".
  path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

pid_t StartProgram(const std::string& path, const std::vector<std::string>& args, int in, int out,
                   int err, long long fileSizeLimit) {
  ChildSetup setup;
  setup.fileSizeLimit = fileSizeLimit;
  return StartProgram(path, args, in, out, err, setup);
}

pid_t StartProgram(const std::string& path, const std::vector<std::string>& args, int in, int out,
                   int err, const ChildSetup& setup) {
  // argv points into the strings in words, so words must outlive the execve call.
  std::vector<std::string> words = {path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int sources[3] = {in, out, err};
  // Moved above the standard numbers first, so that one source cannot land on another.
  int moved[3];
  // Copies land at 10 or above. If out were descriptor 0, dup2 of in onto 0 would otherwise
  // destroy it before it was copied. Close-on-exec makes the copies vanish at execve.
  for (int i = 0; i < 3; ++i) {
    moved[i] = sources[i] == kClosed ? kClosed : fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
  }
  pid_t pid = fork();
  if (pid == 0) {
    // A kClosed slot leaves that standard descriptor closed in the program. dup2 clears
    // close-on-exec on the target, so the wired descriptors survive execve.
    for (int fd = 0; fd < 3; ++fd) {
      if (moved[fd] == kClosed) {
        close(fd);
      } else {
        dup2(moved[fd], fd);
      }
    }
    // A program a test ends by a signal leaves no core file about.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    if (setup.fileSizeLimit != kNoFileSizeLimit) {
      // Setting soft and hard limits alike keeps the program from raising the limit again.
      rlimit limit{static_cast<rlim_t>(setup.fileSizeLimit),
                   static_cast<rlim_t>(setup.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (setup.ignoredSignal != 0) signal(setup.ignoredSignal, SIG_IGN);
    // Each setup step that fails exits with its own code (124 folder, kNotStarted, 126 identity,
    // 125 tracing, 127 exec), so the parent can tell which step failed.
    if (setup.folder >= 0 && fchdir(setup.folder) != 0) _exit(124);
    if (setup.beforeStart && !setup.beforeStart()) _exit(kNotStarted);
    if (setup.user >= 0) {
      gid_t group = static_cast<gid_t>(setup.user);
      // Supplementary groups and the group id are dropped before the user id, because once the
      // user id is no longer privileged the group ids can no longer be changed.
      if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 ||
          setresuid(static_cast<uid_t>(setup.user), static_cast<uid_t>(setup.user),
                    static_cast<uid_t>(setup.user)) != 0) {
        _exit(126);
      }
    }
    if (setup.traced) {
      // LeakSanitizer looks for leaks under ptrace of its own, which a traced program cannot have.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      // The child stops itself right after asking to be traced, so the tracer can take hold before
      // execve.
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0) _exit(125);
    }
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  // The caller's own descriptors are left open and remain the caller's to close.
  for (int fd : moved) {
    if (fd != kClosed) close(fd);
  }
  EXPECT_GT(pid, 0) << "fork failed";
  return pid;
}

bool OwnMountNamespace() {
  // Making "/" recursively private keeps mounts made in the new namespace from reaching the rest
  // of the system.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

int WaitProgram(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::string& input) {
  TempDir dir;
  WriteFile(dir.File("in"), input);
  int in = open(dir.File("in").c_str(), O_RDONLY);
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = StartProgram(path, args, in, out, err);
  close(in);
  close(out);
  close(err);
  ProgramRun run;
  run.waitStatus = WaitProgram(pid);
  run.out = ReadFile(dir.File("out"));
  run.err = ReadFile(dir.File("err"));
  return run;
}

int ExitCodeOf(int waitStatus) {
  EXPECT_TRUE(WIFEXITED(waitStatus)) << "ended by signal " << WTERMSIG(waitStatus);
  // A process ended by a signal yields -1 as well as a failure.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

bool Eventually(const std::function<bool()>& condition) {
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    // The condition is checked before the deadline is, so one that holds at once returns true
    // without sleeping.
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string AwaitFile(const std::string& path, const std::string& bytes) {
  std::string now;
  Eventually([&] {
    now = ReadFile(path);
    return now == bytes;
  });
  // Returns the last contents read, so on timeout the caller's comparison shows what the file
  // held.
  return now;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted because directory_iterator yields entries in no set order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  // Stops at end of input or on a read error; on a pipe this waits until every writer has closed.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

bool WaitingInPoll(pid_t pid, int fd, short events) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string entries;
  std::string count;
  // The file lists the syscall number and then its arguments in hex; for poll and ppoll these are
  // the entry array's address and the entry count.
  syscall >> number >> entries >> count;
  bool polling = number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
  if (!polling || count != "0x1") return false;
  // The one entry it waits on, read from its memory.
  std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  // std::stoull with base 16 accepts the "0x" prefix the file uses.
  memory.seekg(static_cast<std::streamoff>(std::stoull(entries, nullptr, 16)));
  pollfd entry{};
  memory.read(reinterpret_cast<char*>(&entry), sizeof entry);
  return memory.good() && entry.fd == fd && (entry.events & events) == events;
}

int WaitBounded(pid_t pid) {
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs; after 60 s the child is killed and
  // reaped.
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    ADD_FAILURE() << "still running: killed";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

namespace {

// How often the process has given up the processor of its own accord.
long VoluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The key is 24 characters long, and std::stol skips the whitespace that follows it.
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  }
  return -1;
}

}  // namespace

bool Ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child waitable, so a later WaitProgram or WaitBounded still reaps it.
  // si_pid stays 0 when nothing has ended.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool AsleepUntilWritable(pid_t pid, int fd) {
  Eventually([&] { return WaitingInPoll(pid, fd, POLLOUT) || Ended(pid); });
  if (!WaitingInPoll(pid, fd, POLLOUT)) return false;
  // A process that wakes and polls again adds voluntary switches; an unchanged count across 100 ms
  // means it stayed asleep the whole time.
  long before = VoluntarySwitches(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return before >= 0 && VoluntarySwitches(pid) == before && WaitingInPoll(pid, fd, POLLOUT);
}
