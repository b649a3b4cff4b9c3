// The built program itself, started the way a user or a script starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_program.h"
#include "tests/support/expected_bytes.h"

namespace {

void ExpectCleanExit(int waitStatus) {
  EXPECT_EQ(ExitCodeOf(waitStatus), 0);
}

struct InputCase {
  const char* name;
  std::string input;  // empty: no input at all
  std::vector<std::string> args;
};

class ProgramInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(ProgramInputTest, PrintsCleanRunAndExitsZero) {
  ProgramRun run = RunProgram(QX17_701_PATH, GetParam().args, GetParam().input);
  ExpectCleanExit(run.waitStatus);
  EXPECT_EQ(run.out, kCleanRunConsole);
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ProgramInputTest,
    testing::Values(InputCase{"OneLine", "\n", {}}, InputCase{"NoInputAtAll", "", {}},
                    InputCase{"LineWithoutEnd", "y", {}},
                    InputCase{"ArgumentsIgnored", "\n", {"--help", "--no-driver"}}),
    [](const testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// Where a console operation fails, and how the C library names the reason.
struct ConsoleFailureCase {
  const char* name;
  const char* operation;
  const char* reason;
};

struct FailingConsole {
  int in;
  int out;
  long long fileSizeLimit = kNoFileSizeLimit;
};

// Sets up the standard input and output for a case; descriptors the test keeps are closed by it.
FailingConsole Arrange(const std::string& name, const TempDir& dir) {
  WriteFile(dir.File("in"), "\n");
  int in = open(dir.File("in").c_str(), O_RDONLY);
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (name == "FullDevice") {
    close(out);
    return {in, open("/dev/full", O_WRONLY)};
  }
  if (name == "PipeWithoutReader") {
    close(out);
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    close(ends[0]);
    return {in, ends[1]};
  }
  if (name == "FileSizeLimit") return {in, out, 0};
  if (name == "OutputClosed") {
    close(out);
    return {in, kClosed};
  }
  if (name == "InputIsAFolder") {
    close(in);
    // Reading a directory fails with an error rather than an end of input.
    return {open("/", O_RDONLY), out};
  }
  close(in);
  return {kClosed, out};  // InputClosed
}

class ConsoleFailureTest
    : public testing::TestWithParam<std::tuple<ConsoleFailureCase, std::vector<std::string>>> {};

// One line on standard error naming the program, the operation and the reason, exit code 1,
// never a signal; a failed read comes after all output.
TEST_P(ConsoleFailureTest, IsOneLineNamingProgramOperationAndReasonThenExitOne) {
  const auto& [failure, command] = GetParam();
  TempDir dir;
  FailingConsole console = Arrange(failure.name, dir);
  // A pipe, not a file, so that a file-size limit cannot cut the report short.
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  std::vector<std::string> args(command.begin() + 1, command.end());
  pid_t pid =
      StartProgram(command[0], args, console.in, console.out, err[1], console.fileSizeLimit);
  for (int fd : {console.in, console.out, err[1]}) {
    if (fd != kClosed) close(fd);
  }
  EXPECT_EQ(ExitCodeOf(WaitProgram(pid)), 1);
  std::string reported = ReadAll(err[0]);
  close(err[0]);
  std::string program = command[0].substr(command[0].rfind('/') + 1);
  EXPECT_EQ(reported,
            program + ": console " + failure.operation + " failed: " + failure.reason + "\n");
  if (std::string(failure.operation) == "read") {
    EXPECT_EQ(ReadFile(dir.File("out")), kCleanRunConsole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Consoles, ConsoleFailureTest,
    testing::Combine(
        testing::Values(ConsoleFailureCase{"FullDevice", "write", "No space left on device"},
                        ConsoleFailureCase{"PipeWithoutReader", "write", "Broken pipe"},
                        ConsoleFailureCase{"FileSizeLimit", "write", "File too large"},
                        ConsoleFailureCase{"OutputClosed", "write", "Bad file descriptor"},
                        ConsoleFailureCase{"InputIsAFolder", "read", "Is a directory"},
                        ConsoleFailureCase{"InputClosed", "read", "Bad file descriptor"}),
        testing::Values(std::vector<std::string>{QX17_701_PATH},
                        std::vector<std::string>{QX17_EMU_PATH, "--quiet"})),
    [](const auto& info) {
      std::string program = std::get<1>(info.param).size() == 1 ? "Utility" : "Emulator";
      return std::get<0>(info.param).name + program;
    });

// True once the process sits in a read of its standard input.
bool BlockedReadingInput(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string fd;
  syscall >> number >> fd;
  return number == std::to_string(SYS_read) && fd == "0x0";
}

TEST(Program, EverythingIsWrittenBeforeItWaitsForTheLine) {
  TempDir dir;
  int inPipe[2];
  ASSERT_EQ(pipe(inPipe), 0);
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = StartProgram(QX17_701_PATH, {}, inPipe[0], out, err);
  close(inPipe[0]);
  close(out);
  close(err);
  EXPECT_TRUE(Eventually([pid] { return BlockedReadingInput(pid); })) << "never waited for input";
  EXPECT_EQ(ReadFile(dir.File("out")), kCleanRunConsole);
  ASSERT_EQ(write(inPipe[1], "\n", 1), 1);
  close(inPipe[1]);
  ExpectCleanExit(WaitProgram(pid));
}

// True once the process sits in poll() waiting for its standard input to be readable.
bool WaitingForInput(pid_t pid) {
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string entries;
  std::string count;
  syscall >> number >> entries >> count;
  bool polling = number == std::to_string(SYS_poll) || number == std::to_string(SYS_ppoll);
  if (!polling || count != "0x1") return false;
  // The one entry it waits on, read from its memory.
  std::ifstream memory("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  memory.seekg(static_cast<std::streamoff>(std::stoull(entries, nullptr, 16)));
  pollfd entry{};
  memory.read(reinterpret_cast<char*>(&entry), sizeof entry);
  return memory.good() && entry.fd == 0 && (entry.events & POLLIN) != 0;
}

// The wait status once the program ends; a program still running after a safety bound is killed
// and fails the test, so that one that never ends cannot hang the suite.
int WaitBounded(pid_t pid) {
  int status = 0;
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    ADD_FAILURE() << "still running: killed";
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return status;
}

// Standard input that another program left non-blocking (a terminal or a pipe it shared): both
// programs still wait, asleep until the line comes, or the end of the input, which counts as an
// empty line as on a blocking input.
TEST(Program, BothWaitForTheLineOnANonBlockingInput) {
  for (const auto& [program, args] :
       {std::pair<std::string, std::vector<std::string>>{QX17_701_PATH, {}},
        std::pair<std::string, std::vector<std::string>>{QX17_EMU_PATH, {"--quiet"}}}) {
    for (bool line : {true, false}) {
      std::string what = program + (line ? ", a line" : ", the end of the input");
      TempDir dir;
      int inPipe[2];
      // Close on exec: the writing end stays with the test alone, so closing it ends the input.
      ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
      ASSERT_EQ(fcntl(inPipe[0], F_SETFL, O_NONBLOCK), 0);
      int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = StartProgram(program, args, inPipe[0], out, err);
      close(inPipe[0]);
      close(out);
      close(err);
      EXPECT_EQ(AwaitFile(dir.File("out"), kCleanRunConsole), kCleanRunConsole) << what;
      bool waiting = false;
      int status = 0;
      Eventually([&] {
        waiting = WaitingForInput(pid);
        return waiting || waitpid(pid, &status, WNOHANG) != 0;
      });
      EXPECT_TRUE(waiting) << what << ": never waited for its input";
      pid_t ended = waitpid(pid, &status, WNOHANG);
      EXPECT_EQ(ended, 0) << what << ": ended too soon: " << ReadFile(dir.File("err"));
      if (ended == 0) {
        if (line) {
          EXPECT_EQ(write(inPipe[1], "\n", 1), 1);
        }
        close(inPipe[1]);
        ExpectCleanExit(WaitBounded(pid));
        EXPECT_EQ(ReadFile(dir.File("err")), "") << what;
      } else {
        close(inPipe[1]);
      }
    }
  }
}

}  // namespace
