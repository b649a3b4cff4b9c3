// The console module on its own, driven through its interface by a child of the test, so that it
// starts with nothing held: a text beyond the room its buffer has left, a failure line beyond its
// own buffer, and an output that takes a write only in part.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/console.h"
#include "tests/support/child_program.h"
#include "tests/support/fresh_process.h"

namespace {

// What the console holds between flushes at the most.
constexpr std::size_t kBuffer = BUFSIZ;

// A text in which a piece out of place, repeated or missing shows: the byte values 0..250 over
// and over, a period (a prime) of which no buffer or write size here is a multiple.
std::string Text(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

// Everything a file holds, whatever has been read from it or written to it so far.
std::string Contents(std::FILE* file) {
  std::string bytes;
  char buffer[4096];
  off_t at = 0;
  for (ssize_t n; (n = pread(fileno(file), buffer, sizeof buffer, at)) > 0; at += n) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// One of this process's standard descriptors on another file until Restore(), so that the test's
// own failures still show.
class Redirect {
 public:
  Redirect(int fd, int to) : fd_(fd), saved_(dup(fd)) {
    std::fflush(nullptr);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(dup2(to, fd), fd);
  }
  void Restore() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

const std::string kHeldLine = "held";
const std::size_t kRoomLeft = kBuffer - (kHeldLine.size() + 2);

// How much of the whole output has gone out before the flush.
enum class Sent { kNothing, kAllButTheLineEnd, kAll };

struct LongLineCase {
  const char* name;
  std::size_t size;
  Sent beforeTheFlush;
};

class ConsoleLongLineTest : public testing::TestWithParam<LongLineCase> {};

// After a line already held, a line whose text needs more than the room left: what was held goes
// first, then the text, each byte once, and every call succeeds.
TEST_P(ConsoleLongLineTest, GoesOutAfterWhatIsHeldEachByteOnce) {
  InFreshProcess([] {
    const LongLineCase& c = GetParam();
    std::string text = Text(c.size);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Redirect redirect(STDOUT_FILENO, fileno(out));
    console::Prepare();
    bool held = console::WriteLine(kHeldLine);
    bool written = console::WriteLine(text);
    std::string sentBeforeTheFlush = Contents(out);
    bool flushed = console::Flush();
    redirect.Restore();

    EXPECT_TRUE(held);
    EXPECT_TRUE(written);
    EXPECT_TRUE(flushed);
    std::string all = kHeldLine + "\r\n" + text + "\r\n";
    std::size_t sent = c.beforeTheFlush == Sent::kNothing            ? 0
                       : c.beforeTheFlush == Sent::kAllButTheLineEnd ? all.size() - 2
                                                                     : all.size();
    EXPECT_EQ(sentBeforeTheFlush, all.substr(0, sent));
    EXPECT_EQ(Contents(out), all);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ConsoleLongLineTest,
    testing::Values(LongLineCase{"TextAndLineEndFillTheRoom", kRoomLeft - 2, Sent::kNothing},
                    LongLineCase{"TextFillsTheRoom", kRoomLeft, Sent::kAll},
                    LongLineCase{"TextOneByteBeyondTheRoom", kRoomLeft + 1,
                                 Sent::kAllButTheLineEnd},
                    LongLineCase{"TextThreeBuffersLong", 3 * kBuffer, Sent::kAllButTheLineEnd}),
    [](const testing::TestParamInfo<LongLineCase>& info) { return info.param.name; });

// The longest failure line that is kept whole, with its line end.
constexpr std::size_t kLongestFailureLine = 255;

struct FailureLineCase {
  const char* name;
  std::size_t beyond;  // bytes by which the line is longer than the longest kept
};

class ConsoleFailureLineTest : public testing::TestWithParam<FailureLineCase> {};

// A program name long enough for the failure line not to fit: the line is cut, never read past.
TEST_P(ConsoleFailureLineTest, KeepsTheLongestLineItCanAndNotAByteMore) {
  InFreshProcess([] {
    const std::string reason = ": console write failed: No space left on device\n";
    std::string program(kLongestFailureLine - reason.size() + GetParam().beyond, 'p');
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    Redirect redirectOut(STDOUT_FILENO, full);
    Redirect redirectErr(STDERR_FILENO, fileno(err));
    console::Prepare();
    bool written = console::Write("Reading QX17...");
    int exitCode = console::ReportFailure(program, "write");
    redirectErr.Restore();
    redirectOut.Restore();
    close(full);

    EXPECT_FALSE(written);
    EXPECT_EQ(exitCode, console::kFailureExitCode);
    EXPECT_EQ(Contents(err), (program + reason).substr(0, kLongestFailureLine));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ConsoleFailureLineTest,
    testing::Values(FailureLineCase{"LongestKeptWhole", 0}, FailureLineCase{"OneByteTooLong", 1},
                    FailureLineCase{"ThousandBytes", 1000 - kLongestFailureLine}),
    [](const testing::TestParamInfo<FailureLineCase>& info) { return info.param.name; });

struct WriteInPartCase {
  const char* name;
  int fd;
  std::size_t size;
  bool (*put)(std::string_view);
};

// Whatever `fd` can read until its other end is closed everywhere, within the usual safety bound.
std::string ReadToTheEnd(int fd) {
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    pollfd readable = {fd, POLLIN, 0};
    char buffer[4096];
    ssize_t n = -1;
    while (poll(&readable, 1, 0) == 1 && (n = read(fd, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return n == 0;
  })) << "the writer never closed its end";
  return text;
}

class ConsoleWriteInPartTest : public testing::TestWithParam<WriteInPartCase> {};

// An output that another program left non-blocking and that takes only part of a write, as a
// Unix stream socket with a small send buffer does with a text of several kilobytes (one that
// fits its buffer it takes whole or not at all): the console sleeps until it can take more, then
// the rest goes, and the reader gets each byte once.
TEST_P(ConsoleWriteInPartTest, TheRestGoesOnceTheOutputTakesMoreEachByteOnce) {
  const WriteInPartCase& c = GetParam();
  std::string text = Text(c.size);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  int smallest = 1;  // raised to the kernel's least
  ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(ends[0], c.fd);
    close(ends[0]);
    close(ends[1]);
    console::Prepare();
    _exit(c.put(text) ? 0 : 1);
  }
  close(ends[0]);
  EXPECT_TRUE(AsleepUntilWritable(pid, c.fd)) << "not asleep waiting to write the rest";
  int queued = -1;
  EXPECT_EQ(ioctl(ends[1], FIONREAD, &queued), 0);
  EXPECT_GT(queued, 0) << "the output took nothing";
  EXPECT_LT(queued, static_cast<int>(c.size)) << "the output took the whole text at once";
  std::string received = ReadToTheEnd(ends[1]);
  close(ends[1]);
  EXPECT_EQ(ExitCodeOf(WaitBounded(pid)), 0);
  EXPECT_EQ(received, text);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ConsoleWriteInPartTest,
    testing::Values(WriteInPartCase{"HeldTextFlushed", STDOUT_FILENO, 6000, console::Write},
                    WriteInPartCase{"TextBeyondTheBuffer", STDOUT_FILENO, 3 * kBuffer,
                                    console::Write},
                    WriteInPartCase{"Report", STDERR_FILENO, 6000, console::WriteReport}),
    [](const testing::TestParamInfo<WriteInPartCase>& info) { return info.param.name; });

}  // namespace
