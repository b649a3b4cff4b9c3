// The emulator console as technicians and scripts run it.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include "emulator/core/velk_emu.h"
#include "tests/support/child_program.h"
#include "tests/support/expected_bytes.h"
#include "tests/support/syscall_signal.h"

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
        BadInputCase{"MemoryInMissing",
                     {"--memory-in", "{dir}missing"},
                     "",
                     "qx17_emu: --memory-in: cannot read '{dir}missing': No such file or "
                     "directory\n"},
        BadInputCase{"MemoryInIsAFolder",
                     {"--memory-in", "{dir}"},
                     "",
                     "qx17_emu: --memory-in: cannot read '{dir}': Is a directory\n"},
        BadInputCase{"MemoryInTooShort", {"--memory-in", "{dir}in"}, std::string(255, 'a')},
        BadInputCase{"MemoryInTooLong", {"--memory-in", "{dir}in"}, std::string(257, 'a')},
        BadInputCase{"MemoryOutInMissingFolder", {"--memory-out", "{dir}no/such"}, ""},
        BadInputCase{"MemoryOutIsAFolder", {"--memory-out", "{dir}"}, ""},
        BadInputCase{"MemoryOutNamesNoFile",
                     {"--memory-out", "{dir}new/"},
                     "",
                     "qx17_emu: --memory-out: cannot write '{dir}new/': No such file or "
                     "directory\n"},
        BadInputCase{"NewlineInAnOption", {"--fo\no"}, "", "qx17_emu: unknown option '--fo\\no'\n"},
        BadInputCase{"EscapeSequenceInAValue",
                     {"--status", "1=\x1b[2J"},
                     "",
                     "qx17_emu: --status wants N=S with call N from 1 and status S 0..255, not "
                     "'1=\\x1b[2J'\n"},
        BadInputCase{"ControlBytesInAFileName",
                     {"--memory-in", "{dir}a\r\tb"},
                     "",
                     "qx17_emu: --memory-in: cannot read '{dir}a\\r\\tb': No such file or "
                     "directory\n"}),
    [](const testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

}  // namespace

namespace {

constexpr int kSomeUser = 65534;
constexpr int kOtherUser = 65533;
const std::string kOldPage(256, '\xAA');

// Takes the null device away from a new process: an empty file system on /dev, in a mount
// namespace of its own.
bool NullDeviceGone() {
  return OwnMountNamespace() && mount("qx17_test", "/dev", "tmpfs", 0, "size=4k") == 0;
}

// A standard descriptor closed at start must never become the page file: the null device takes
// its place, opened so that a closed console still fails as a console, or, with no null device to
// open, the run is refused before anything happens.
struct ClosedStartCase {
  const char* name;
  int closed;
  std::vector<std::string> args;
  bool nullDevice;
  int exitCode;
  std::string out;   // the whole of standard output, when that is not the closed one
  std::string err;   // the whole of standard error, when that is not the closed one
  std::string page;  // the page file afterwards; empty: there is none
};

class ClosedAtStartTest : public testing::TestWithParam<ClosedStartCase> {};

TEST_P(ClosedAtStartTest, PageFileHoldsOnlyThePage) {
  const ClosedStartCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("in"), "\n");
  // A folder below the scratch one: at that depth a descriptor 2 left closed would be handed to
  // the temporary file, and the report would land in the page.
  std::filesystem::create_directory(dir.File("sub"));
  int fds[3] = {open(dir.File("in").c_str(), O_RDONLY),
                open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
  close(fds[c.closed]);
  fds[c.closed] = kClosed;
  std::vector<std::string> args = c.args;
  args.push_back("--memory-out");
  args.push_back(dir.File("sub/page"));
  ChildSetup setup;
  if (!c.nullDevice) setup.beforeStart = NullDeviceGone;
  pid_t pid = StartProgram(QX17_EMU_PATH, args, fds[0], fds[1], fds[2], setup);
  for (int fd : fds) {
    if (fd != kClosed) close(fd);
  }
  int exitCode = ExitCodeOf(WaitProgram(pid));
  if (exitCode == kNotStarted) GTEST_SKIP() << "no right to mount a file system here";
  EXPECT_EQ(exitCode, c.exitCode);
  EXPECT_EQ(ReadFile(dir.File("sub/page")), c.page);
  EXPECT_EQ(FolderEntries(dir.File("sub")),
            c.page.empty() ? std::vector<std::string>{} : std::vector<std::string>{"page"});
  if (c.closed != 1) {
    EXPECT_EQ(ReadFile(dir.File("out")), c.out);
  }
  if (c.closed != 2) {
    EXPECT_EQ(ReadFile(dir.File("err")), c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ClosedAtStartTest,
    testing::Values(ClosedStartCase{"Input",
                                    0,
                                    {"--quiet"},
                                    true,
                                    1,
                                    kCleanRunConsole,
                                    "qx17_emu: console read failed: Bad file descriptor\n",
                                    CleanRunPage()},
                    ClosedStartCase{"Output",
                                    1,
                                    {"--quiet"},
                                    true,
                                    1,
                                    "",
                                    "qx17_emu: console write failed: Bad file descriptor\n",
                                    DefaultPage()},
                    // The report has nowhere to go: the run says so by its exit code.
                    ClosedStartCase{"Error", 2, {}, true, 1, kCleanRunConsole, "", CleanRunPage()},
                    ClosedStartCase{
                        "InputWithoutNullDevice",
                        0,
                        {"--quiet"},
                        false,
                        2,
                        "",
                        "qx17_emu: standard input is closed, and /dev/null cannot take its place: "
                        "No such file or directory\n",
                        ""},
                    ClosedStartCase{"ErrorWithoutNullDevice", 2, {}, false, 2, "", "", ""}),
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

// --memory-out replaces the old file only with a whole page: a signal while the run waits leaves
// the old file as it was and nothing else in its folder.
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
                    InterruptCase{"HangUpWithTheSameFileAsInput", SIGHUP, true},
                    InterruptCase{"Abort", SIGABRT, false},
                    InterruptCase{"CpuTimeLimit", SIGXCPU, false},
                    InterruptCase{"User", SIGUSR2, false}),
    [](const testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// Runs qx17_emu --memory-out PATH with an empty input and both outputs in pipes.
struct Finished {
  int exitCode;
  std::string out;
  std::string err;
};

// Runs qx17_emu with `args` on the input `in` and both outputs in pipes.
Finished RunReading(int in, const std::vector<std::string>& args, const ChildSetup& setup = {}) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = StartProgram(QX17_EMU_PATH, args, in, out[1], err[1], setup);
  close(out[1]);
  close(err[1]);
  // Both fit in a pipe: read once the program has ended.
  int status = WaitProgram(pid);
  Finished finished{ExitCodeOf(status), ReadAll(out[0]), ReadAll(err[0])};
  close(out[0]);
  close(err[0]);
  return finished;
}

Finished RunToPage(const std::string& path, const ChildSetup& setup = {}) {
  int none = open("/dev/null", O_RDONLY);
  Finished run = RunReading(none, {"--quiet", "--memory-out", path}, setup);
  close(none);
  return run;
}

std::string Refusal(const std::string& given, const std::string& reason) {
  return "qx17_emu: --memory-out: cannot write '" + given + "': " + reason + "\n";
}

// Every name below a folder, sub-folders' names as "sub/name", sorted.
std::vector<std::string> TreeEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file system of its own that is full but for the old page; needs the right to mount one. It is
// mounted in a mount namespace of this process's own, so that it goes with the process even when a
// test runner kills it before the unmount.
class FullDisk {
 public:
  explicit FullDisk(const std::string& at) : at_(at) {
    mounted_ = OwnMountNamespace() && mount("qx17_test", at.c_str(), "tmpfs", 0, "size=64k") == 0;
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

// Too little room for the page is found before the run, when the temporary file takes its room:
// exit code 2, nothing run, the old file as it was and nothing beside it.
struct RoomCase {
  const char* name;
  bool fullDisk;
  long long fileSizeLimit;
  std::string reason;
};

class TooLittleRoomTest : public testing::TestWithParam<RoomCase> {};

TEST_P(TooLittleRoomTest, IsFoundBeforeTheRun) {
  const RoomCase& c = GetParam();
  TempDir dir;
  std::string folder = dir.File("disk");
  std::filesystem::create_directory(folder);
  std::optional<FullDisk> disk;
  if (c.fullDisk) {
    disk.emplace(folder);
    if (!disk->Mounted()) GTEST_SKIP() << "no right to mount a file system here";
  }
  std::string page = folder + "/page";
  WriteFile(page, kOldPage);
  if (c.fullDisk) {
    std::ofstream filler(folder + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::vector<std::string> before = FolderEntries(folder);
  ASSERT_EQ(ReadFile(page), kOldPage);
  ChildSetup setup;
  setup.fileSizeLimit = c.fileSizeLimit;
  Finished run = RunToPage(page, setup);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "") << "the job ran";
  EXPECT_EQ(run.err, Refusal(page, c.reason));
  EXPECT_EQ(ReadFile(page), kOldPage);
  EXPECT_EQ(FolderEntries(folder), before);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, TooLittleRoomTest,
    testing::Values(RoomCase{"FullFileSystem", true, kNoFileSizeLimit, "No space left on device"},
                    RoomCase{"FileSizeLimit", false, 100, "File too large"}),
    [](const testing::TestParamInfo<RoomCase>& info) { return info.param.name; });

// The page takes the permission bits of the file checked before the run, never a set-user-ID,
// set-group-ID or sticky bit, and, run as root, its owner; a new name gets what a new file gets.
TEST(EmuMemoryOut, PageTakesTheModeAndOwnerOfTheFileChecked) {
  mode_t mask = umask(0);
  umask(mask);
  struct Case {
    const char* name;
    int mode;   // -1: no file of that name yet
    int owner;  // -1: the test's own
    unsigned expected;
  };
  for (const Case& c : {Case{"Old", 0640, -1, 0640}, Case{"Program", 07755, -1, 0755},
                        Case{"New", -1, -1, 0666 & ~mask}, Case{"Others", 0604, kSomeUser, 0604}}) {
    if (c.owner >= 0 && geteuid() != 0) continue;  // only root may hand the page to its owner
    TempDir dir;
    std::string page = dir.File("page");
    if (c.mode >= 0) {
      WriteFile(page, kOldPage);
      ASSERT_EQ(chmod(page.c_str(), static_cast<mode_t>(c.mode)), 0);
      if (c.owner >= 0) {
        ASSERT_EQ(chown(page.c_str(), c.owner, c.owner), 0);
      }
    }
    Finished run = RunToPage(page);
    EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
    EXPECT_EQ(ReadFile(page), CleanRunPage()) << c.name;
    struct stat status;
    ASSERT_EQ(stat(page.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(status.st_uid, c.owner >= 0 ? static_cast<uid_t>(c.owner) : geteuid()) << c.name;
    EXPECT_EQ(FolderEntries(dir.File("")), std::vector<std::string>{"page"}) << c.name;
  }
}

// An access control list in the kernel's own form: entries of (tag, permissions, ID), in the
// order the kernel keeps them.
struct AccessEntry {
  std::uint16_t tag;
  std::uint16_t permissions;
  std::uint32_t id = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
};

std::string AccessList(std::initializer_list<AccessEntry> entries) {
  std::string list;
  auto add = [&list](const auto& field) {
    list.append(reinterpret_cast<const char*>(&field), sizeof field);
  };
  add(posix_acl_xattr_header{POSIX_ACL_XATTR_VERSION});
  for (const AccessEntry& e : entries) add(posix_acl_xattr_entry{e.tag, e.permissions, e.id});
  return list;
}

constexpr std::uint16_t kReadWrite = ACL_READ | ACL_WRITE;

// The group may read, one other user may read and write; and another such list.
const std::string kSomeUserMayWrite = AccessList({{ACL_USER_OBJ, kReadWrite},
                                                  {ACL_USER, kReadWrite, kSomeUser},
                                                  {ACL_GROUP_OBJ, ACL_READ},
                                                  {ACL_MASK, kReadWrite},
                                                  {ACL_OTHER, 0}});
const std::string kOtherUserMayRead = AccessList({{ACL_USER_OBJ, kReadWrite},
                                                  {ACL_USER, ACL_READ, kOtherUser},
                                                  {ACL_GROUP_OBJ, 0},
                                                  {ACL_MASK, ACL_READ},
                                                  {ACL_OTHER, 0}});

// A file's or folder's list of `kind` (system.posix_acl_access or _default); empty if none.
std::string ListOf(const std::string& path, const char* kind) {
  char list[4096];
  ssize_t size = getxattr(path.c_str(), kind, list, sizeof list);
  EXPECT_TRUE(size >= 0 || errno == ENODATA) << path << ": " << std::strerror(errno);
  return std::string(list, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
}

constexpr char kAccess[] = "system.posix_acl_access";
constexpr char kDefault[] = "system.posix_acl_default";

// The page keeps who may use the file it replaces: its access control list, or having none, in a
// folder whose default list a new file would inherit; a new name gets what a new file gets there.
struct KeptAccessCase {
  const char* name;
  std::string fileList;    // the old file's list; none if empty
  std::string folderList;  // the folder's default list; none if empty
  bool newName = false;
};

class KeptAccessTest : public testing::TestWithParam<KeptAccessCase> {};

TEST_P(KeptAccessTest, PageHasTheAccessOfWhatItReplaces) {
  const KeptAccessCase& c = GetParam();
  TempDir dir;
  std::string folder = dir.File("folder");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::string page = folder + "/page";
  if (!c.newName) {
    WriteFile(page, kOldPage);
    ASSERT_EQ(chmod(page.c_str(), 0640), 0);
  }
  for (auto [path, kind, list] :
       {std::tuple{page, kAccess, c.fileList}, std::tuple{folder, kDefault, c.folderList}}) {
    if (list.empty()) continue;
    if (setxattr(path.c_str(), kind, list.data(), list.size(), 0) != 0 && errno == EOPNOTSUPP) {
      GTEST_SKIP() << "no access control lists on this file system";
    }
    ASSERT_EQ(ListOf(path, kind), list);
  }
  // What the old file has, or what a new file made here gets.
  std::string expected = page;
  if (c.newName) {
    expected = folder + "/new";
    close(open(expected.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  }
  struct stat wanted;
  ASSERT_EQ(stat(expected.c_str(), &wanted), 0);
  std::string wantedList = ListOf(expected, kAccess);
  if (c.newName) std::filesystem::remove(expected);

  Finished run = RunToPage(page);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(page), CleanRunPage());
  struct stat status;
  ASSERT_EQ(stat(page.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, wanted.st_mode & 07777);
  EXPECT_EQ(ListOf(page, kAccess), wantedList);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"page"});
}

INSTANTIATE_TEST_SUITE_P(
    Lists, KeptAccessTest,
    testing::Values(KeptAccessCase{"ListOnTheFile", kSomeUserMayWrite, ""},
                    KeptAccessCase{"NoListInAFolderWithADefaultList", "", kSomeUserMayWrite},
                    KeptAccessCase{"ListOnTheFileInAFolderWithAnotherDefault", kOtherUserMayRead,
                                   kSomeUserMayWrite},
                    KeptAccessCase{"NewNameInAFolderWithADefaultList", "", kSomeUserMayWrite,
                                   true}),
    [](const testing::TestParamInfo<KeptAccessCase>& info) { return info.param.name; });

// A folder anyone may write to, sticky, as /tmp is; the test's own folder opened to all.
std::string StickyFolder(const TempDir& dir) {
  EXPECT_EQ(chmod(dir.File("").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::create_directory(dir.File("shared")));
  EXPECT_EQ(chmod(dir.File("shared").c_str(), 01777), 0);
  return dir.File("shared/");
}

// A symbolic link put in the target's place by another user while the run waits: the page that
// replaces it has the mode and owner of what was checked before the run, never the link's.
TEST(EmuMemoryOut, LinkPutInTheTargetsPlaceDuringTheRunLendsThePageNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link another owner";
  mode_t mask = umask(0);
  umask(mask);
  for (bool existed : {true, false}) {
    TempDir dir;
    std::string page = StickyFolder(dir) + "page";
    if (existed) {
      WriteFile(page, kOldPage);
      ASSERT_EQ(chmod(page.c_str(), 0640), 0);
    }
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = StartProgram(QX17_EMU_PATH, {"--quiet", "--memory-out", page}, in[0], out, out);
    close(in[0]);
    close(out);
    ASSERT_EQ(AwaitFile(dir.File("out"), kCleanRunConsole), kCleanRunConsole);
    std::filesystem::remove(page);
    EXPECT_EQ(symlink(dir.File("elsewhere").c_str(), page.c_str()), 0);
    EXPECT_EQ(lchown(page.c_str(), kSomeUser, kSomeUser), 0);
    EXPECT_EQ(write(in[1], "\n", 1), 1);
    close(in[1]);
    EXPECT_EQ(ExitCodeOf(WaitProgram(pid)), 0) << ReadFile(dir.File("out"));
    struct stat status;
    ASSERT_EQ(lstat(page.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << existed;
    EXPECT_EQ(status.st_mode & 07777, existed ? 0640U : 0666U & ~mask) << existed;
    EXPECT_EQ(status.st_uid, 0U) << existed;
    EXPECT_EQ(ReadFile(page), CleanRunPage()) << existed;
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere"))) << existed;
    EXPECT_EQ(FolderEntries(dir.File("shared")), std::vector<std::string>{"page"}) << existed;
  }
}

// A name as long as a folder takes: the temporary file beside it still has a name that fits.
TEST(EmuMemoryOut, ReplacesAFileWhoseNameIsAsLongAsAFolderTakes) {
  for (std::size_t length : {248U, 255U}) {
    TempDir dir;
    std::string name(length, 'p');
    WriteFile(dir.File(name), kOldPage);
    Finished run = RunToPage(dir.File(name));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.File(name)), CleanRunPage()) << length;
    EXPECT_EQ(FolderEntries(dir.File("")), std::vector<std::string>{name});
  }
}

// A backslash is an ordinary character of a name here, as the shell takes it, whether or not a
// folder is named like what comes before it.
TEST(EmuMemoryOut, BackslashIsPartOfTheName) {
  for (bool folderBeforeIt : {false, true}) {
    TempDir dir;
    if (folderBeforeIt) std::filesystem::create_directory(dir.File("a"));
    Finished run = RunToPage(dir.File("a\\b.bin"));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(dir.File("a\\b.bin")), CleanRunPage()) << folderBeforeIt;
    std::vector<std::string> expected = {"a\\b.bin"};
    if (folderBeforeIt) {
      expected.insert(expected.begin(), "a");
      EXPECT_EQ(FolderEntries(dir.File("a")), std::vector<std::string>{});
    }
    EXPECT_EQ(FolderEntries(dir.File("")), expected);
  }
}

// Removes a tree too deep for any path to reach its bottom, one folder descriptor at a time.
void RemoveTree(int folder) {
  std::vector<std::string> names;
  if (DIR* listing = fdopendir(dup(folder))) {
    while (dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  for (const std::string& name : names) {
    int inner = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (inner >= 0) {
      RemoveTree(inner);
      close(inner);
      unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    } else {
      unlinkat(folder, name.c_str(), 0);
    }
  }
}

// A relative target under a current folder whose path is longer than any path may be: the page
// and its temporary file are made beside the target, by no path longer than the one given.
TEST(EmuMemoryOut, RelativeTargetUnderACurrentFolderDeeperThanAnyPath) {
  TempDir dir;
  int top = open(dir.File("").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  int deep = dup(top);
  const std::string step(200, 'd');
  std::size_t depth = 0;
  for (; depth < PATH_MAX + 400; depth += step.size() + 1) {
    ASSERT_EQ(mkdirat(deep, step.c_str(), 0700), 0);
    int next = openat(deep, step.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(deep);
    deep = next;
  }
  ChildSetup setup;
  setup.folder = deep;
  Finished run = RunToPage("page.bin", setup);
  EXPECT_EQ(run.exitCode, 0) << depth << " characters deep";
  EXPECT_EQ(run.err, "");
  int page = openat(deep, "page.bin", O_RDONLY);
  EXPECT_GE(page, 0);
  if (page >= 0) {
    EXPECT_EQ(ReadAll(page), CleanRunPage());
    close(page);
  }
  close(deep);
  RemoveTree(top);
  close(top);
}

// A folder renamed while the run waits for Enter, a new one made under the old name: the page,
// or the end of the run by a signal, still happens in the folder that was checked, where it is
// now, and leaves no temporary file there or anywhere.
TEST(EmuMemoryOut, FolderMovedDuringTheRunKeepsThePageAndItsTemporaryFileTogether) {
  for (bool byEnter : {true, false}) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("folder"));
    WriteFile(dir.File("folder/page"), kOldPage);
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = StartProgram(QX17_EMU_PATH, {"--quiet", "--memory-out", dir.File("folder/page")},
                             in[0], out, out);
    close(in[0]);
    close(out);
    ASSERT_EQ(AwaitFile(dir.File("out"), kCleanRunConsole), kCleanRunConsole);
    ASSERT_EQ(rename(dir.File("folder").c_str(), dir.File("moved").c_str()), 0);
    std::filesystem::create_directory(dir.File("folder"));
    if (byEnter) {
      EXPECT_EQ(write(in[1], "\n", 1), 1);
    } else {
      kill(pid, SIGTERM);
    }
    close(in[1]);
    int status = WaitProgram(pid);
    if (byEnter) {
      EXPECT_EQ(ExitCodeOf(status), 0) << ReadFile(dir.File("out"));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    EXPECT_EQ(ReadFile(dir.File("moved/page")), byEnter ? CleanRunPage() : kOldPage);
    EXPECT_EQ(FolderEntries(dir.File("moved")), std::vector<std::string>{"page"}) << byEnter;
    EXPECT_EQ(FolderEntries(dir.File("folder")), std::vector<std::string>{}) << byEnter;
  }
}

// Links are followed to the file they lead to, one that names nothing yet included; the links stay
// links.
TEST(EmuMemoryOut, FollowsSymbolicLinksToTheirTarget) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it names
    std::string given;
    std::string target;
  };
  for (const Case& c :
       {Case{"ToAFile", {{"link", "page"}}, "link", "page"},
        Case{"ToNothingYet", {{"link", "page"}}, "link", "page"},
        Case{"ThroughAnother", {{"first", "second"}, {"second", "sub/page"}}, "first", "sub/page"},
        Case{"ThroughAFolderLink", {{"folder", "sub"}}, "folder/page", "sub/page"}}) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    if (std::string(c.name) != "ToNothingYet") WriteFile(dir.File(c.target), kOldPage);
    for (const auto& [link, names] : c.links) {
      ASSERT_EQ(symlink(names.c_str(), dir.File(link).c_str()), 0);
    }
    Finished run = RunToPage(dir.File(c.given));
    EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.err;
    EXPECT_EQ(ReadFile(dir.File(c.target)), CleanRunPage()) << c.name;
    for (const auto& [link, names] : c.links) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir.File(link))) << c.name << ": " << link;
    }
  }
}

// Another user's link in a world-writable sticky folder, to a file only root may read or write,
// leads as far as the machine's own protection (fs.protected_symlinks) lets it, no less far.
TEST(EmuMemoryOut, LinksAreFollowedAsTheMachineAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  bool protectedLinks = ReadFile("/proc/sys/fs/protected_symlinks") != "0\n";
  TempDir dir;
  WriteFile(dir.File("secret"), kOldPage);
  ASSERT_EQ(chmod(dir.File("secret").c_str(), 0600), 0);
  std::string target = StickyFolder(dir) + "target";
  ASSERT_EQ(symlink(dir.File("secret").c_str(), target.c_str()), 0);
  ASSERT_EQ(lchown(target.c_str(), kOtherUser, kOtherUser), 0);
  Finished run = RunToPage(target);
  if (protectedLinks) {
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, Refusal(target, "Permission denied"));
  } else {
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  EXPECT_EQ(ReadFile(dir.File("secret")), protectedLinks ? kOldPage : CleanRunPage());
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  EXPECT_EQ(FolderEntries(dir.File("shared")), std::vector<std::string>{"target"});
}

// Runs the program as `user` from a copy in the scratch folder, since that user may not reach
// the build (under /root, say); the test's own way otherwise.
std::string ProgramFor(const TempDir& dir, int user) {
  if (user < 0) return QX17_EMU_PATH;
  std::string program = dir.File("qx17_emu");
  std::filesystem::copy_file(QX17_EMU_PATH, program);
  EXPECT_EQ(chmod(program.c_str(), 0755), 0);
  return program;
}

// Runs the program to `target` with a line on its input and its outputs in files of the folder.
Finished RunWithFiles(const TempDir& dir, const std::string& target, ChildSetup setup) {
  WriteFile(dir.File("in"), "\n");
  int in = open(dir.File("in").c_str(), O_RDONLY);
  int out = open(dir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(dir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = StartProgram(ProgramFor(dir, setup.user), {"--quiet", "--memory-out", target}, in,
                           out, err, setup);
  for (int fd : {in, out, err}) close(fd);
  Finished run{ExitCodeOf(WaitProgram(pid)), ReadFile(dir.File("out")), ReadFile(dir.File("err"))};
  for (const char* name : {"in", "out", "err", "qx17_emu"}) std::filesystem::remove(dir.File(name));
  return run;
}

// Targets a page must not go to, found before the run: exit code 2, nothing run, the target as it
// was, and no temporary file left.
struct RefusedCase {
  const char* name;
  // Makes the target in the folder; returns the --memory-out argument.
  std::string (*arrange)(const TempDir& dir);
  std::string reason;  // what follows "cannot write 'ARGUMENT': "
  int user = -1;       // runs as this user (needs root), else as the test does
  bool needsRoot = false;
};

std::string MakeSocket(const TempDir& dir) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir.File("target");
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  return path;
}

std::string MakeBlockDevice(const TempDir& dir) {
  EXPECT_EQ(mknod(dir.File("target").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
  return dir.File("target");
}

std::string MakeHardLinkedFile(const TempDir& dir) {
  WriteFile(dir.File("target"), kOldPage);
  EXPECT_EQ(link(dir.File("target").c_str(), dir.File("other").c_str()), 0);
  return dir.File("target");
}

// A folder anyone may write to, not sticky; the test's own folder opened to all.
std::string OpenFolder(const TempDir& dir) {
  EXPECT_EQ(chmod(dir.File("").c_str(), 0755), 0);
  EXPECT_TRUE(std::filesystem::create_directory(dir.File("open")));
  EXPECT_EQ(chmod(dir.File("open").c_str(), 0777), 0);
  return dir.File("open/");
}

// A file in an open folder, of `owner` with `mode`.
std::string MakeFileInOpenFolder(const TempDir& dir, int owner, mode_t mode) {
  std::string target = OpenFolder(dir) + "target";
  WriteFile(target, kOldPage);
  EXPECT_EQ(chown(target.c_str(), owner, owner), 0);
  EXPECT_EQ(chmod(target.c_str(), mode), 0);
  return target;
}

constexpr char kConsoleInputReason[] = "it is where the console input comes from";
const std::string kAccessNotKept =
    "a new file could not keep its owner, group and access: Operation not permitted";

class MemoryOutRefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(MemoryOutRefusedTest, BeforeTheRunLeavingEverythingAsItWas) {
  const RefusedCase& c = GetParam();
  if ((c.user >= 0 || c.needsRoot) && geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string target = c.arrange(dir);
  std::string argument = target == "out" ? dir.File("out") : target;
  std::vector<std::string> before = TreeEntries(dir.File(""));
  ChildSetup setup;
  setup.user = c.user;
  Finished run = RunWithFiles(dir, argument, setup);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "") << "the job ran";
  EXPECT_EQ(run.err, Refusal(argument, c.reason));
  std::erase(before, "out");
  EXPECT_EQ(TreeEntries(dir.File("")), before);
  // The test's own streams (/dev/stdout) are none of its business.
  if (target.starts_with(dir.File("")) && std::filesystem::is_regular_file(target)) {
    EXPECT_EQ(ReadFile(target), kOldPage);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, MemoryOutRefusedTest,
    testing::Values(
        RefusedCase{"UnixSocket", MakeSocket, "it is a socket, not a file"},
        RefusedCase{"BlockDevice", MakeBlockDevice, "it is a block device, not a file", -1, true},
        RefusedCase{"HardLinkedFile", MakeHardLinkedFile,
                    "it has 1 other name (hard links), which would keep the old page: give the "
                    "page a file of its own"},
        RefusedCase{"StandardOutput", [](const TempDir&) { return std::string("/dev/stdout"); },
                    "it is where the console text goes"},
        RefusedCase{"StandardError", [](const TempDir&) { return std::string("/dev/stderr"); },
                    "it is where the console text goes"},
        RefusedCase{"TheConsoleFileByName", [](const TempDir&) { return std::string("out"); },
                    "it is where the console text goes"},
        RefusedCase{"RootsFile",
                    [](const TempDir& dir) { return MakeFileInOpenFolder(dir, 0, 0644); },
                    "Permission denied", kSomeUser},
        RefusedCase{"OwnReadOnlyFile",
                    [](const TempDir& dir) { return MakeFileInOpenFolder(dir, kSomeUser, 0444); },
                    "Permission denied", kSomeUser},
        // Anyone may write the file, but only root could give a new one its owner or group.
        RefusedCase{"OthersFileTheUserMayWrite",
                    [](const TempDir& dir) { return MakeFileInOpenFolder(dir, kOtherUser, 0666); },
                    kAccessNotKept, kSomeUser},
        RefusedCase{"OthersFileInStickyFolder",
                    [](const TempDir& dir) {
                      std::string target = StickyFolder(dir) + "target";
                      WriteFile(target, kOldPage);
                      EXPECT_EQ(chown(target.c_str(), kOtherUser, kOtherUser), 0);
                      EXPECT_EQ(chmod(target.c_str(), 0666), 0);
                      return target;
                    },
                    kAccessNotKept, kSomeUser},
        RefusedCase{"OwnFileOfAGroupTheUserIsNotIn",
                    [](const TempDir& dir) {
                      std::string target = MakeFileInOpenFolder(dir, kSomeUser, 0660);
                      EXPECT_EQ(chown(target.c_str(), kSomeUser, kOtherUser), 0);
                      return target;
                    },
                    kAccessNotKept, kSomeUser},
        RefusedCase{"FolderWhereNoFileCanBeMade",
                    [](const TempDir& dir) {
                      EXPECT_EQ(chmod(dir.File("").c_str(), 0755), 0);
                      return dir.File("target");
                    },
                    "Permission denied", kSomeUser}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// The console input never takes the page, by whatever name it is given: a file, a FIFO or a pipe,
// by its own name, a link, /dev/stdin or its descriptor. Found before the run: exit code 2,
// nothing run, and the input as it was. (--memory-in may name the page file: it is read whole
// before the run, and the page replaces it as the user asked.)
enum class Input { kFile, kFifo, kPipe };

struct ReadTargetCase {
  const char* name;
  Input input;
  const char* target;  // a name in the folder, or an absolute path
  const char* reason;
};

class MemoryOutIntoTheConsoleInputTest : public testing::TestWithParam<ReadTargetCase> {};

TEST_P(MemoryOutIntoTheConsoleInputTest, IsRefusedBeforeTheRun) {
  const ReadTargetCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("page"), kOldPage);
  ASSERT_EQ(symlink("input", dir.File("link").c_str()), 0);
  int in = -1;
  int writer = -1;
  if (c.input == Input::kFile) {
    WriteFile(dir.File("input"), "\n");
    in = open(dir.File("input").c_str(), O_RDONLY);
  } else if (c.input == Input::kFifo) {
    ASSERT_EQ(mkfifo(dir.File("input").c_str(), 0600), 0);
    // Read and write, so that it opens at once and keeps what is left in it.
    in = open(dir.File("input").c_str(), O_RDWR | O_NONBLOCK);
  } else {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    in = ends[0];
    writer = ends[1];
  }
  ASSERT_GE(in, 0);
  if (c.input != Input::kFile) {
    ASSERT_EQ(write(writer < 0 ? in : writer, "\n", 1), 1);
  }
  std::string target = c.target[0] == '/' ? c.target : dir.File(c.target);
  std::vector<std::string> args = {"--quiet", "--memory-out", target};
  Finished run = RunReading(in, args);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "") << "the job ran";
  EXPECT_EQ(run.err, Refusal(target, c.reason));
  EXPECT_EQ(ReadFile(dir.File("page")), kOldPage);
  if (c.input == Input::kFile) {
    EXPECT_EQ(ReadFile(dir.File("input")), "\n");
  } else {
    // The line still waits there, and nothing else.
    char left[512];
    EXPECT_EQ(read(in, left, sizeof left), 1);
  }
  std::vector<std::string> entries = {"input", "link", "page"};
  if (c.input == Input::kPipe) entries.erase(entries.begin());
  EXPECT_EQ(FolderEntries(dir.File("")), entries);
  close(in);
  if (writer >= 0) close(writer);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MemoryOutIntoTheConsoleInputTest,
    testing::Values(
        ReadTargetCase{"InputFileByName", Input::kFile, "input", kConsoleInputReason},
        ReadTargetCase{"InputFileAsDevStdin", Input::kFile, "/dev/stdin", kConsoleInputReason},
        ReadTargetCase{"InputFifoByName", Input::kFifo, "input", kConsoleInputReason},
        ReadTargetCase{"InputFifoAsDevStdin", Input::kFifo, "/dev/stdin", kConsoleInputReason},
        ReadTargetCase{"InputFifoAsItsDescriptor", Input::kFifo, "/proc/self/fd/0",
                       kConsoleInputReason},
        ReadTargetCase{"InputPipeAsDevFd0", Input::kPipe, "/dev/fd/0", kConsoleInputReason},
        ReadTargetCase{"InputFileThroughALink", Input::kFile, "link", kConsoleInputReason}),
    [](const testing::TestParamInfo<ReadTargetCase>& info) { return info.param.name; });

// What only the replace can find ends the run with exit code 1 after it: the old file whole and
// nothing left beside it.
struct LateCase {
  const char* name;
  std::string (*arrange)(const TempDir& dir);  // returns the target, or empty where it cannot be
  std::string reason;
  int user = -1;
  bool mountOnTarget = false;  // a file mounted on the target, in the program's mount namespace
};

// The file system's own append-only attribute (chattr +a), set or cleared.
bool AppendOnly(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

class ReplaceRefusedTest : public testing::TestWithParam<LateCase> {};

TEST_P(ReplaceRefusedTest, AfterTheRunLeavingTheOldFileWhole) {
  const LateCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string target = c.arrange(dir);
  if (target.empty()) GTEST_SKIP() << "the file system here cannot do that";
  std::vector<std::string> before = TreeEntries(dir.File(""));
  ChildSetup setup;
  setup.user = c.user;
  if (c.mountOnTarget) {
    WriteFile(dir.File("mounted"), "mounted");
    setup.beforeStart = [mounted = dir.File("mounted"), target] {
      return OwnMountNamespace() &&
             mount(mounted.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    before.push_back("mounted");
    std::sort(before.begin(), before.end());
  }
  Finished run = RunWithFiles(dir, target, setup);
  AppendOnly(target, false);
  if (run.exitCode == kNotStarted) GTEST_SKIP() << "no right to mount here";
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, kCleanRunConsole);
  EXPECT_EQ(run.err, Refusal(target, c.reason));
  EXPECT_EQ(ReadFile(target), kOldPage);
  EXPECT_EQ(TreeEntries(dir.File("")), before);
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplaceRefusedTest,
                         testing::Values(LateCase{"MountPoint",
                                                  [](const TempDir& dir) {
                                                    WriteFile(dir.File("target"), kOldPage);
                                                    return dir.File("target");
                                                  },
                                                  "Device or resource busy", -1, true},
                                         LateCase{"AppendOnlyFile",
                                                  [](const TempDir& dir) {
                                                    WriteFile(dir.File("target"), kOldPage);
                                                    return AppendOnly(dir.File("target"), true)
                                                               ? dir.File("target")
                                                               : "";
                                                  },
                                                  "Operation not permitted"}),
                         [](const testing::TestParamInfo<LateCase>& info) {
                           return info.param.name;
                         });

// A signal at the worst moments of the page file, sent as the temporary file is made, synced or
// renamed (the program traced for that): the target is the old page or the new one, whole, and no
// temporary file is left. A signal that would end the process ends it, after the rename only if
// it came during it; one the process ignores changes nothing.
struct ReplaceSignalCase {
  const char* name;
  SystemCall call;
  int signal;
  bool ignored;
  bool newPage;  // whether the target holds the new page afterwards
};

class ReplaceInterruptedTest : public testing::TestWithParam<ReplaceSignalCase> {};

TEST_P(ReplaceInterruptedTest, LeavesAWholePageAndNoTemporaryFile) {
  const ReplaceSignalCase& c = GetParam();
  TempDir dir;
  WriteFile(dir.File("page"), kOldPage);
  WriteFile(dir.File("in"), "\n");
  int in = open(dir.File("in").c_str(), O_RDONLY);
  int none = open("/dev/null", O_WRONLY);
  ChildSetup setup;
  setup.traced = true;
  setup.ignoredSignal = c.ignored ? c.signal : 0;
  pid_t pid = StartProgram(QX17_EMU_PATH, {"--quiet", "--memory-out", dir.File("page")}, in, none,
                           none, setup);
  close(in);
  close(none);
  SignalledRun run = RunSignallingAt(pid, c.call, c.signal);
  EXPECT_TRUE(run.sent) << "never reached the call";
  if (c.ignored) {
    EXPECT_EQ(ExitCodeOf(run.waitStatus), 0);
  } else {
    ASSERT_TRUE(WIFSIGNALED(run.waitStatus)) << "exit code " << WEXITSTATUS(run.waitStatus);
    EXPECT_EQ(WTERMSIG(run.waitStatus), c.signal);
  }
  EXPECT_EQ(ReadFile(dir.File("page")), c.newPage ? CleanRunPage() : kOldPage);
  EXPECT_EQ(FolderEntries(dir.File("")), (std::vector<std::string>{"in", "page"}));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ReplaceInterruptedTest,
    testing::Values(
        ReplaceSignalCase{"TerminateAsTheTemporaryFileIsMade", SystemCall::Create, SIGTERM, false,
                          false},
        ReplaceSignalCase{"AbortWhileSyncing", SystemCall::Sync, SIGABRT, false, false},
        ReplaceSignalCase{"CpuTimeLimitWhileSyncing", SystemCall::Sync, SIGXCPU, false, false},
        ReplaceSignalCase{"PowerFailureWhileSyncing", SystemCall::Sync, SIGPWR, false, false},
        ReplaceSignalCase{"VirtualAlarmWhileSyncing", SystemCall::Sync, SIGVTALRM, false, false},
        ReplaceSignalCase{"ProfilingWhileSyncing", SystemCall::Sync, SIGPROF, false, false},
        ReplaceSignalCase{"InputReadyWhileSyncing", SystemCall::Sync, SIGIO, false, false},
        ReplaceSignalCase{"BadSystemCallWhileSyncing", SystemCall::Sync, SIGSYS, false, false},
        ReplaceSignalCase{"RealTimeWhileSyncing", SystemCall::Sync, SIGRTMIN + 2, false, false},
        ReplaceSignalCase{"TerminateWhileSyncing", SystemCall::Sync, SIGTERM, false, false},
        ReplaceSignalCase{"IgnoredHangUpWhileSyncing", SystemCall::Sync, SIGHUP, true, true},
        ReplaceSignalCase{"IgnoredInterruptWhileSyncing", SystemCall::Sync, SIGINT, true, true},
        ReplaceSignalCase{"TerminateWhileRenaming", SystemCall::Rename, SIGTERM, false, true}),
    [](const testing::TestParamInfo<ReplaceSignalCase>& info) { return info.param.name; });

// A terminating signal the program inherits blocked and pending stays its caller's business: the
// page still replaces the old file.
TEST(EmuMemoryOut, SignalBlockedAndPendingAtStartChangesNothing) {
  TempDir dir;
  WriteFile(dir.File("page"), kOldPage);
  ChildSetup setup;
  setup.beforeStart = [] {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    return sigprocmask(SIG_BLOCK, &terminate, nullptr) == 0 && raise(SIGTERM) == 0;
  };
  Finished run = RunToPage(dir.File("page"), setup);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(ReadFile(dir.File("page")), CleanRunPage());
  EXPECT_EQ(FolderEntries(dir.File("")), std::vector<std::string>{"page"});
}

// A descriptor's name, as a shell's >(...) or 3>FILE gives it, reaches what the descriptor holds:
// a pipe is written, a file is replaced where it is.
TEST(EmuMemoryOut, DescriptorNamesReachWhatTheDescriptorHolds) {
  {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);  // only the write end goes to the program
    Finished run = RunToPage("/dev/fd/" + std::to_string(ends[1]));
    close(ends[1]);
    EXPECT_EQ(run.exitCode, 0) << "pipe: " << run.err;
    EXPECT_EQ(ReadAll(ends[0]), CleanRunPage());
    close(ends[0]);
  }
  {
    TempDir dir;
    WriteFile(dir.File("page"), kOldPage);
    int fd = open(dir.File("page").c_str(), O_WRONLY | O_APPEND);  // inherited by the program
    ASSERT_GE(fd, 0);
    Finished run = RunToPage("/dev/fd/" + std::to_string(fd));
    close(fd);
    EXPECT_EQ(run.exitCode, 0) << "file: " << run.err;
    EXPECT_EQ(ReadFile(dir.File("page")), CleanRunPage());
    EXPECT_EQ(FolderEntries(dir.File("")), std::vector<std::string>{"page"});
  }
  // /dev/stdin is the null device here, which takes a page as /dev/null does.
  Finished run = RunToPage("/dev/stdin");
  EXPECT_EQ(run.exitCode, 0) << "null device: " << run.err;
  EXPECT_EQ(run.err, "");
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
