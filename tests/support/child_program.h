// Starting a built program the way a shell or a script does, with its standard streams on files
// or descriptors the test chooses (POSIX only).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// A standard descriptor the program starts without.
inline constexpr int kClosed = -1;
// No file-size limit beyond the test's own.
inline constexpr long long kNoFileSizeLimit = -1;

// How a program starts besides its streams.
struct ChildSetup {
  long long fileSizeLimit = kNoFileSizeLimit;  // at most this many bytes per file it writes
  int ignoredSignal = 0;                       // a signal it starts ignoring, as under nohup
  int user = -1;                               // the user ID it runs as (the test must be root)
  bool traced = false;                         // stops at its start for a ptrace tracer
  int folder = -1;  // the folder it starts in, as a descriptor; else the test's own
  // Runs in the new process just before it takes on `user` and starts the program; false ends
  // the process with exit code kNotStarted instead.
  std::function<bool()> beforeStart;
};

inline constexpr int kNotStarted = 123;

// A mount namespace of the calling process's own, where what it mounts goes with it: needs the
// right to mount (root).
bool OwnMountNamespace();

// Starts `path` with `args` on the given descriptors as standard input, output and error (kClosed:
// none), with at most `fileSizeLimit` bytes per file it writes.
pid_t StartProgram(const std::string& path, const std::vector<std::string>& args, int in, int out,
                   int err, long long fileSizeLimit = kNoFileSizeLimit);
pid_t StartProgram(const std::string& path, const std::vector<std::string>& args, int in, int out,
                   int err, const ChildSetup& setup);
// The raw wait status of a started program.
int WaitProgram(pid_t pid);

struct ProgramRun {
  int waitStatus = 0;
  std::string out;
  std::string err;
};

// Runs `path` to its end with `input` on standard input and both outputs captured.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::string& input);

// The exit code of a program that ended normally; a test failure and -1 if a signal ended it.
int ExitCodeOf(int waitStatus);

// Asks `condition` every 2 ms until it holds, or until a safety bound of 60 s has passed, so that
// a program that never gets there fails the test instead of hanging the suite; returns whether it
// held.
bool Eventually(const std::function<bool()>& condition);

// Waits, with a generous safety bound, until `path` holds `bytes`; returns what it holds then.
std::string AwaitFile(const std::string& path, const std::string& bytes);

// Everything that can still be read from `fd`, up to its end.
std::string ReadAll(int fd);

// The wait status once the program ends; a program still running after a safety bound is killed
// and fails the test, so that one that never ends cannot hang the suite.
int WaitBounded(pid_t pid);

// Whether the process has ended; it stays there to be waited for.
bool Ended(pid_t pid);

// True once the process sits in poll() waiting on one descriptor for `events`.
bool WaitingInPoll(pid_t pid, int fd, short events);

// True once the process sleeps in poll() on `fd` until it can write there, and stays asleep in
// that one call over a short look: a process that spins gives up the processor again and again.
bool AsleepUntilWritable(pid_t pid, int fd);

// The names in a folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder);
