// The emulator console as technicians and scripts run it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "emulator/core/velk_emu.h"
#include "tests/support/child_program.h"
#include "tests/support/expected_bytes.h"

namespace {

ProgramRun Emu(const std::vector<std::string>& args) {
  return RunProgram(QX17_EMU_PATH, args, "\n");
}

int ExitCode(const ProgramRun& run) {
  return ExitCodeOf(run.waitStatus);
}

std::string DefaultPage() {
  std::string page;
  for (std::uint32_t a = 0; a < VELK_EMU_PAGE_SIZE; ++a) {
    page += static_cast<char>(velk_emu_default_page_byte(a));
  }
  return page;
}

std::string CleanRunPage() {
  std::string page = DefaultPage();
  page[32] = 0x55;
  page[33] = 0x00;
  return page;
}

TEST(EmuProgram, QuietPrintsExactlyWhatTheUtilityPrints) {
  ProgramRun emu = Emu({"--quiet"});
  ProgramRun utility = RunProgram(QX17_701_PATH, {}, "\n");
  EXPECT_EQ(ExitCode(emu), 0);
  EXPECT_EQ(emu.out, kCleanRunConsole);
  EXPECT_EQ(emu.out, utility.out);
  EXPECT_EQ(emu.err, "");
}

TEST(EmuProgram, ReportListsEveryCallAndTheBlock) {
  ProgramRun run = Emu({"--status", "20=2", "--status", "1=0"});
  EXPECT_EQ(ExitCode(run), 0);
  EXPECT_EQ(run.out, kCleanRunConsole);
  EXPECT_THAT(run.err, testing::HasSubstr("\n  1  GET_VERSION    0  version" +
                                          std::string(33, ' ') + " 0 injected*\n"));
  EXPECT_THAT(run.err,
              testing::HasSubstr(" 20  TRANSACT       1  write 32+8: 55 00 DD DC DB DA D9 D8"
                                 "      2 injected*\n"));
  EXPECT_THAT(run.err, testing::HasSubstr("36 device-control calls"));
  EXPECT_THAT(run.err, testing::HasSubstr("   32: 55* 00* DD "));
}

TEST(EmuProgram, FirstWriteChunkFailingOnceEndsLikeACleanRun) {
  TempDir dir;
  ProgramRun run = Emu({"--status", "20=2", "--memory-out", dir.File("page"), "--quiet"});
  EXPECT_EQ(ExitCode(run), 0);
  EXPECT_EQ(run.out, kCleanRunConsole);
  EXPECT_EQ(ReadFile(dir.File("page")), CleanRunPage());
}

TEST(EmuProgram, BothWritesFailingShowsThePortError) {
  ProgramRun run = Emu({"--status", "20=2", "--status", "34=3", "--quiet"});
  EXPECT_EQ(ExitCode(run), 0);
  EXPECT_EQ(run.out,
            "\r\nReading QX17...OK!\r\nWriting QX17... LPT Port error!\r\nPress any key...\r\n");
}

TEST(EmuProgram, OptionsReachTheEmulatedDriver) {
  struct Case {
    std::vector<std::string> args;
    std::string line2;
  };
  for (const Case& c :
       {Case{{"--no-driver"}, "Reading QX17... Data format not supported!"},
        Case{{"--data-format", "0x0906"}, "Reading QX17... Data format not supported!"},
        Case{{"--refuse", "5"}, "Reading QX17... LPT Port error!"},
        Case{{"--driver-version", "4.0"}, "Reading QX17...OK!"},
        // An injected 0 is a fault too: the wake-up it breaks leaves the instrument asleep.
        Case{{"--status", "3=0"}, "Reading QX17... Signal not found!"}}) {
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    ProgramRun run = Emu(args);
    EXPECT_EQ(ExitCode(run), 0);
    EXPECT_EQ(run.out.substr(0, 2 + c.line2.size()), "\r\n" + c.line2) << c.args[0];
  }
}

TEST(EmuProgram, MemoryInIsTheInstrumentsPageAndMemoryOutWhatItHoldsAfter) {
  TempDir dir;
  std::string page(256, '\0');
  for (int a = 0; a < 256; ++a) page[a] = static_cast<char>(a * 7);
  WriteFile(dir.File("in"), page);
  ProgramRun run = Emu({"--memory-in", dir.File("in"), "--memory-out", dir.File("out"), "--quiet"});
  EXPECT_EQ(ExitCode(run), 0);
  page[32] = 0x55;
  page[33] = 0x00;
  EXPECT_EQ(ReadFile(dir.File("out")), page);
}

TEST(EmuProgram, HelpGoesToStandardOutputWithinEightyColumns) {
  ProgramRun run = RunProgram(QX17_EMU_PATH, {"--help"}, "");
  EXPECT_EQ(ExitCode(run), 0);
  EXPECT_THAT(run.out, testing::HasSubstr("usage: qx17_emu"));
  EXPECT_THAT(run.out, testing::HasSubstr("--memory-out FILE"));
  EXPECT_EQ(run.err, "");
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80U) << line;
}

struct BadInputCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for a scratch folder
  std::string pageIn;             // written to {dir}/in when not empty
  std::string err = "";           // the whole error output, when given
};

std::string InDir(std::string text, const TempDir& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir.File(""));
  }
  return text;
}

class EmuBadInputTest : public testing::TestWithParam<BadInputCase> {};

TEST_P(EmuBadInputTest, OneLineOnStandardErrorExit2NothingRunNoFileWritten) {
  TempDir dir;
  if (!GetParam().pageIn.empty()) WriteFile(dir.File("in"), GetParam().pageIn);
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(InDir(arg, dir));
  if (std::find(args.begin(), args.end(), "--memory-out") == args.end()) {
    args.push_back("--memory-out");
    args.push_back(dir.File("out"));
  }
  ProgramRun run = Emu(args);
  EXPECT_EQ(ExitCode(run), 2);
  EXPECT_EQ(run.out, "") << "the job ran";
  EXPECT_THAT(run.err, testing::StartsWith("qx17_emu: "));
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.find_first_of("\r\x1b"), std::string::npos) << "raw control bytes: " << run.err;
  if (!GetParam().err.empty()) {
    EXPECT_EQ(run.err, InDir(GetParam().err, dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("out")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("no")));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EmuBadInputTest,
    testing::Values(
        BadInputCase{"UnknownOption", {"--fast"}, ""},
        BadInputCase{"MalformedStatus", {"--status", "x=1"}, ""},
        BadInputCase{"StatusOutOfRange", {"--status", "3=300"}, ""},
        BadInputCase{"VersionOutOfRange", {"--driver-version", "5.999"}, ""},
        BadInputCase{"MemoryInMissing", {"--memory-in", "{dir}missing"}, ""},
        BadInputCase{"MemoryInIsAFolder", {"--memory-in", "{dir}"}, ""},
        BadInputCase{"MemoryInTooShort", {"--memory-in", "{dir}in"}, std::string(255, 'a')},
        BadInputCase{"MemoryInTooLong", {"--memory-in", "{dir}in"}, std::string(257, 'a')},
        BadInputCase{"MemoryOutInMissingFolder", {"--memory-out", "{dir}no/such"}, ""},
        BadInputCase{"MemoryOutIsAFolder", {"--memory-out", "{dir}"}, ""},
        BadInputCase{"MemoryOutNamesNoFile",
                     {"--memory-out", "{dir}new/"},
                     "",
                     "qx17_emu: --memory-out: cannot write '{dir}new/': Is a directory\n"},
        BadInputCase{"NewlineInAnOption", {"--fo\no"}, "", "qx17_emu: unknown option '--fo\\no'\n"},
        BadInputCase{"EscapeSequenceInAValue",
                     {"--status", "1=\x1b[2J"},
                     "",
                     "qx17_emu: --status wants N=S with call N from 1 and status S 0..255, not "
                     "'1=\\x1b[2J'\n"},
        BadInputCase{"ControlBytesInAFileName",
                     {"--memory-in", "{dir}a\r\tb"},
                     "",
                     "qx17_emu: --memory-in: cannot read '{dir}a\\r\\tb'\n"}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

}  // namespace

namespace {

std::string DefaultPageBytes() {
  return DefaultPage();
}

// A standard descriptor closed at start must never become the page file: the page file holds the
// page and nothing else, and a closed console still fails as a console.
struct ClosedStartCase {
  const char* name;
  int closed;
  std::vector<std::string> args;
  int exitCode;
  std::string err;  // the whole of standard error, when it is not the closed one
  bool pageWritten;
};

class ClosedAtStartTest : public testing::TestWithParam<ClosedStartCase> {};

TEST_P(ClosedAtStartTest, PageFileHoldsOnlyThePage) {
  const ClosedStartCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("in"), "\n");
  int fds[3] = {open(dir.File("in").c_str(), O_RDONLY),
                open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
  close(fds[c.closed]);
  fds[c.closed] = kClosed;
  std::vector<std::string> args = c.args;
  args.push_back("--memory-out");
  args.push_back(dir.File("page"));
  pid_t pid = StartProgram(QX17_EMU_PATH, args, fds[0], fds[1], fds[2]);
  for (int fd : fds) {
    if (fd != kClosed) close(fd);
  }
  EXPECT_EQ(ExitCodeOf(WaitProgram(pid)), c.exitCode);
  EXPECT_EQ(ReadFile(dir.File("page")), c.pageWritten ? CleanRunPage() : DefaultPageBytes());
  if (c.closed != 2) {
    EXPECT_EQ(ReadFile(dir.File("err")), c.err);
  }
  if (c.closed != 1) {
    EXPECT_EQ(ReadFile(dir.File("out")), kCleanRunConsole);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedAtStartTest,
    testing::Values(ClosedStartCase{"Input",
                                    0,
                                    {"--quiet"},
                                    1,
                                    "qx17_emu: console read failed: Bad file descriptor\n",
                                    true},
                    ClosedStartCase{"Output",
                                    1,
                                    {"--quiet"},
                                    1,
                                    "qx17_emu: console write failed: Bad file descriptor\n",
                                    false},
                    // The report has nowhere to go: the run says so by its exit code.
                    ClosedStartCase{"Error", 2, {}, 1, "", true}),
    [](const testing::TestParamInfo<ClosedStartCase>& info) { return info.param.name; });

// Help, option errors and file errors into an output that cannot take them: the exit code each
// has, never a signal.
struct DeadOutputCase {
  const char* name;
  std::vector<std::string> args;
  int deadStream;   // 1 or 2
  bool fullDevice;  // else a pipe whose reader is gone
  int exitCode;
  std::string err;  // the whole of standard error, when that is not the dead one
};

class DeadOutputTest : public testing::TestWithParam<DeadOutputCase> {};

TEST_P(DeadOutputTest, EndsWithItsExitCode) {
  const DeadOutputCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("in"), "\n");
  int dead = -1;
  if (c.fullDevice) {
    dead = open("/dev/full", O_WRONLY);
  } else {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    dead = ends[1];
  }
  int in = open(dir.File("in").c_str(), O_RDONLY);
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = StartProgram(QX17_EMU_PATH, c.args, in, c.deadStream == 1 ? dead : out,
                           c.deadStream == 2 ? dead : err);
  for (int fd : {in, out, err, dead}) close(fd);
  EXPECT_EQ(ExitCodeOf(WaitProgram(pid)), c.exitCode);
  if (c.deadStream == 1) {
    EXPECT_EQ(ReadFile(dir.File("err")), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DeadOutputTest,
    testing::Values(DeadOutputCase{"HelpIntoPipeWithoutReader",
                                   {"--help"},
                                   1,
                                   false,
                                   1,
                                   "qx17_emu: cannot write the help text: Broken pipe\n"},
                    DeadOutputCase{
                        "HelpIntoFullDevice",
                        {"--help"},
                        1,
                        true,
                        1,
                        "qx17_emu: cannot write the help text: No space left on device\n"},
                    DeadOutputCase{"OptionErrorIntoPipeWithoutReader", {"--fast"}, 2, false, 2, ""},
                    DeadOutputCase{"FileErrorIntoPipeWithoutReader",
                                   {"--memory-in", "/nonexistent/page.bin"},
                                   2,
                                   false,
                                   2,
                                   ""}),
    [](const testing::TestParamInfo<DeadOutputCase>& info) { return info.param.name; });

// --memory-out replaces the old file only with a whole page: a signal while the run waits, or a
// write that fails, leaves the old file as it was and nothing else in its folder.
const std::string kOldPage(256, '\xAA');

struct InterruptCase {
  const char* name;
  int signal;
  bool sameFileForInput;
};

class MemoryOutInterruptTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(MemoryOutInterruptTest, LeavesTheOldFileAsItWas) {
  TempDir dir;
  WriteFile(dir.File("page"), kOldPage);
  int inPipe[2];
  ASSERT_EQ(pipe(inPipe), 0);
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"--quiet", "--memory-out", dir.File("page")};
  if (GetParam().sameFileForInput) {
    args.push_back("--memory-in");
    args.push_back(dir.File("page"));
  }
  pid_t pid = StartProgram(QX17_EMU_PATH, args, inPipe[0], out, err);
  close(inPipe[0]);
  close(out);
  close(err);
  // The whole console is out: the run waits for its line.
  EXPECT_EQ(AwaitFile(dir.File("out"), kCleanRunConsole), kCleanRunConsole);
  kill(pid, GetParam().signal);
  int status = WaitProgram(pid);
  close(inPipe[1]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  EXPECT_EQ(ReadFile(dir.File("page")), kOldPage);
  EXPECT_EQ(FolderEntries(dir.File("")), (std::vector<std::string>{"err", "out", "page"}));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, MemoryOutInterruptTest,
    testing::Values(InterruptCase{"Interrupt", SIGINT, false},
                    InterruptCase{"Terminate", SIGTERM, false},
                    InterruptCase{"HangUpWithTheSameFileAsInput", SIGHUP, true}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// Runs qx17_emu --memory-out PATH with its console on /dev/null and standard error in a pipe.
struct Finished {
  int exitCode;
  std::string err;
};

Finished RunToPage(const std::string& path, long long fileSizeLimit = kNoFileSizeLimit) {
  int none = open("/dev/null", O_RDWR);
  int err[2];
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = StartProgram(QX17_EMU_PATH, {"--quiet", "--memory-out", path}, none, none, err[1],
                           fileSizeLimit);
  close(none);
  close(err[1]);
  int status = WaitProgram(pid);
  Finished finished{ExitCodeOf(status), ReadAll(err[0])};
  close(err[0]);
  return finished;
}

TEST(EmuMemoryOut, FileSizeLimitLeavesTheOldFileAsItWas) {
  TempDir dir;
  WriteFile(dir.File("page"), kOldPage);
  Finished run = RunToPage(dir.File("page"), 100);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "qx17_emu: --memory-out: cannot write '" + dir.File("page") + "': File too large\n");
  EXPECT_EQ(ReadFile(dir.File("page")), kOldPage);
  EXPECT_EQ(FolderEntries(dir.File("")), std::vector<std::string>{"page"});
}

// A file system of its own that is full but for the old page; needs the right to mount one. It is
// mounted in a mount namespace of this process's own, so that it goes with the process even when a
// test runner kills it before the unmount.
class FullDisk {
 public:
  explicit FullDisk(const std::string& at) : at_(at) {
    mounted_ = unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("qx17_test", at.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~FullDisk() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

TEST(EmuMemoryOut, FullDiskLeavesTheOldFileAsItWas) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("disk"));
  FullDisk disk(dir.File("disk"));
  if (!disk.Mounted()) GTEST_SKIP() << "no right to mount a file system here";
  std::string page = dir.File("disk/page");
  WriteFile(page, kOldPage);
  {
    std::ofstream filler(dir.File("disk/filler"), std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  ASSERT_EQ(ReadFile(page), kOldPage);
  Finished run = RunToPage(page);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err,
            "qx17_emu: --memory-out: cannot write '" + page + "': No space left on device\n");
  EXPECT_EQ(ReadFile(page), kOldPage);
  EXPECT_EQ(FolderEntries(dir.File("disk")), (std::vector<std::string>{"filler", "page"}));
}

TEST(EmuMemoryOut, ReplacedFileKeepsItsModeAndNewFileTakesTheUmask) {
  TempDir dir;
  WriteFile(dir.File("old"), kOldPage);
  ASSERT_EQ(chmod(dir.File("old").c_str(), 0640), 0);
  ASSERT_EQ(RunToPage(dir.File("old")).exitCode, 0);
  ASSERT_EQ(RunToPage(dir.File("new")).exitCode, 0);
  EXPECT_EQ(ReadFile(dir.File("old")), CleanRunPage());
  EXPECT_EQ(ReadFile(dir.File("new")), CleanRunPage());
  struct stat old;
  struct stat made;
  ASSERT_EQ(stat(dir.File("old").c_str(), &old), 0);
  ASSERT_EQ(stat(dir.File("new").c_str(), &made), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(old.st_mode & 07777, 0640U);
  EXPECT_EQ(made.st_mode & 07777, 0666U & ~mask);
  EXPECT_EQ(FolderEntries(dir.File("")), (std::vector<std::string>{"new", "old"}));
}

TEST(EmuMemoryOut, FifoIsWrittenDirectlyAndStaysAFifo) {
  TempDir dir;
  std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    int fd = open(fifo.c_str(), O_RDONLY);
    received = ReadAll(fd);
    close(fd);
  });
  Finished run = RunToPage(fifo);
  reader.join();
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(received, CleanRunPage());
  struct stat status;
  ASSERT_EQ(stat(fifo.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

}  // namespace
