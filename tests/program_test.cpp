// The built program itself, started the way a user or a script starts it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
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
  if (name == "FileSealedAgainstWrites") {
    close(out);
    int sealed = memfd_create("out", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
    return {in, sealed};
  }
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
                        // EPERM is error number 1: its reason must not read as none known.
                        ConsoleFailureCase{"FileSealedAgainstWrites", "write",
                                           "Operation not permitted"},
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

bool WaitingForInput(pid_t pid) {
  return WaitingInPoll(pid, 0, POLLIN);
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

// An output that another program left non-blocking and that cannot take anything for now: the
// reading end, and how to let it take bytes again.
struct BusyOutput {
  int programEnd = -1;  // what the program writes to
  int readEnd = -1;
  std::function<void()> release;
};

// A pipe filled to the brim; released by reading back exactly what filled it.
BusyOutput FullPipe() {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  static const std::string kFiller(4096, 'f');
  std::size_t filled = 0;
  for (ssize_t n; (n = write(ends[1], kFiller.data(), kFiller.size())) > 0;) {
    filled += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(errno, EAGAIN);
  int reader = ends[0];
  return {ends[1], reader, [reader, filled] {
            std::string drained(filled, '\0');
            std::size_t at = 0;
            for (ssize_t n; at < filled && (n = read(reader, &drained[at], filled - at)) > 0;) {
              at += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(drained, std::string(filled, 'f'));
          }};
}

// A terminal, raw so that it passes bytes unchanged, whose output is stopped as by Ctrl+S;
// released as by Ctrl+Q.
BusyOutput StoppedTerminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(master, 0);
  EXPECT_EQ(grantpt(master), 0);
  EXPECT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(terminal, 0);
  termios mode{};
  EXPECT_EQ(tcgetattr(terminal, &mode), 0);
  cfmakeraw(&mode);
  EXPECT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
  EXPECT_EQ(fcntl(terminal, F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(tcflow(terminal, TCOOFF), 0);
  // Output is restarted on the terminal's own side; the test keeps a descriptor of it for that.
  int keeper = fcntl(terminal, F_DUPFD_CLOEXEC, 0);
  return {terminal, master, [keeper] {
            EXPECT_EQ(tcflow(keeper, TCOON), 0);
            close(keeper);
          }};
}

struct BusyOutputCase {
  const char* name;
  BusyOutput (*make)();
};

using ProgramAndArgs = std::vector<std::string>;

class BusyOutputTest : public testing::TestWithParam<std::tuple<BusyOutputCase, ProgramAndArgs>> {};

// A console that is full for a moment has not failed: the program sleeps until it takes bytes
// again, then the reader gets exactly the run's bytes and the run ends as it would have.
TEST_P(BusyOutputTest, SleepsUntilItTakesBytesThenWritesEachByteOnce) {
  const auto& [busy, command] = GetParam();
  BusyOutput output = busy.make();
  TempDir dir;
  int inPipe[2];
  ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = StartProgram(command[0], {command.begin() + 1, command.end()}, inPipe[0],
                           output.programEnd, err);
  close(inPipe[0]);
  close(output.programEnd);
  close(err);
  EXPECT_TRUE(AsleepUntilWritable(pid, 1)) << "not asleep waiting to write its output";
  output.release();
  // The whole run's output arrives before the line it waits for is given.
  std::string received;
  EXPECT_TRUE(Eventually([&] {
    pollfd readable = {output.readEnd, POLLIN, 0};
    char buffer[256];
    ssize_t n = poll(&readable, 1, 0) == 1 ? read(output.readEnd, buffer, sizeof buffer) : 0;
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    return received.size() >= kCleanRunConsole.size() || Ended(pid);
  }));
  // A program that has ended without its line would take the test down with SIGPIPE.
  if (!Ended(pid)) {
    EXPECT_EQ(write(inPipe[1], "\n", 1), 1);
  }
  close(inPipe[1]);
  EXPECT_EQ(ExitCodeOf(WaitBounded(pid)), 0);
  received += ReadAll(output.readEnd);
  close(output.readEnd);
  EXPECT_EQ(received, kCleanRunConsole);
  EXPECT_EQ(ReadFile(dir.File("err")), "");
}

const ProgramAndArgs kUtility = {QX17_701_PATH};
const ProgramAndArgs kQuietEmulator = {QX17_EMU_PATH, "--quiet"};

std::string ProgramName(const ProgramAndArgs& command) {
  return command[0] == QX17_701_PATH ? "Utility" : "Emulator";
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, BusyOutputTest,
    testing::Combine(testing::Values(BusyOutputCase{"StoppedTerminal", StoppedTerminal},
                                     BusyOutputCase{"FullPipe", FullPipe}),
                     testing::Values(kUtility, kQuietEmulator)),
    [](const auto& info) {
      return std::get<0>(info.param).name + ProgramName(std::get<1>(info.param));
    });

// Waiting is no cover for a real failure: the reader going away while the program waits to write
// is a broken pipe, as it is on a blocking console.
TEST(Program, BothFailWhenTheReaderGoesAwayWhileTheyWaitToWrite) {
  for (const ProgramAndArgs& command : {kUtility, kQuietEmulator}) {
    BusyOutput output = FullPipe();
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_t pid = StartProgram(command[0], {command.begin() + 1, command.end()}, kClosed,
                             output.programEnd, err[1]);
    close(output.programEnd);
    close(err[1]);
    EXPECT_TRUE(AsleepUntilWritable(pid, 1)) << command[0];
    close(output.readEnd);
    EXPECT_EQ(ExitCodeOf(WaitBounded(pid)), 1) << command[0];
    std::string name = command[0].substr(command[0].rfind('/') + 1);
    EXPECT_EQ(ReadAll(err[0]), name + ": console write failed: Broken pipe\n");
    close(err[0]);
  }
}

// What goes to standard error waits on a full one too, asleep: the failure line of a console
// that failed, and the emulator's report after a clean run.
TEST(Program, ReportsOnAFullStandardErrorWaitUntilItTakesThem) {
  struct Case {
    ProgramAndArgs command;
    const char* output;
    int exitCode;
    std::string report;
  };
  for (const Case& c :
       {Case{kUtility, "/dev/full", 1, "qx17_701: console write failed: No space left on device\n"},
        Case{kQuietEmulator, "/dev/full", 1,
             "qx17_emu: console write failed: No space left on device\n"},
        Case{{QX17_EMU_PATH}, "/dev/null", 0, RunProgram(QX17_EMU_PATH, {}, "").err}}) {
    BusyOutput error = FullPipe();
    int in = open("/dev/null", O_RDONLY);
    int out = open(c.output, O_WRONLY);
    pid_t pid = StartProgram(c.command[0], {c.command.begin() + 1, c.command.end()}, in, out,
                             error.programEnd);
    close(in);
    close(out);
    close(error.programEnd);
    EXPECT_TRUE(AsleepUntilWritable(pid, 2)) << c.report;
    error.release();
    int status = WaitBounded(pid);
    EXPECT_EQ(ReadAll(error.readEnd), c.report);
    close(error.readEnd);
    EXPECT_EQ(ExitCodeOf(status), c.exitCode) << c.report;
  }
}

}  // namespace
