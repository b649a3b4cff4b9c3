// The utility's one job against an emulated driver and instrument set up from the command line:
// a dry run for technicians and a protocol trace for testers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/QX17_701.h"
#include "app/console.h"
#include "emulator/cli/device_host.h"
#include "emulator/cli/options.h"
#include "emulator/cli/page_file.h"
#include "emulator/cli/report.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr char kProgram[] = "qx17_emu";
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kNoEmulatedDriver = 3;

int Refuse(int exitCode, const std::string& problem) {
  console::WriteReport(std::string(kProgram) + ": " + problem + "\n");
  return exitCode;
}

// A standard descriptor closed at start would be the first one a later open hands out, and the
// page file would receive the console text or the report. Each gets /dev/null instead, opened
// the wrong way round so that using it still fails as a closed one would.
void TakeClosedStandardDescriptors() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
#endif
}

int ShowHelp() {
  console::Prepare();
  if (console::Write(qx17_emu::kUsage)) return 0;
  console::WriteReport(std::string(kProgram) +
                       ": cannot write the help text: " + console::FailureReason() + "\n");
  return kFailed;
}

// Large enough to keep off the stack.
velk_emu Configured;
velk_emu After;

}  // namespace

int main(int argc, char** argv) {
  console::IgnoreWriteSignals();
  TakeClosedStandardDescriptors();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  qx17_emu::ParseResult parsed = qx17_emu::ParseOptions(args);
  if (!parsed.error.empty()) return Refuse(kBadUsage, parsed.error);
  const qx17_emu::Options& options = parsed.options;
  if (options.help) return ShowHelp();

  std::string problem = qx17_emu::Configure(options, Configured);
  if (!problem.empty()) return Refuse(kBadUsage, problem);

  // Checked before the run, so that a bad path stops it before anything happens.
  qx17_emu::PageTarget memoryOut;
  if (!options.memoryOut.empty()) {
    problem = memoryOut.Prepare(options.memoryOut);
    if (!problem.empty()) return Refuse(kBadUsage, "--memory-out: " + problem);
  }

  problem = qx17_emu::PrepareDriver(Configured);
  if (!problem.empty()) return Refuse(kNoEmulatedDriver, problem);

  int exitCode = QX17_701::Run(kProgram);

  After = Configured;
  problem = qx17_emu::CollectDriver(After);
  if (!problem.empty()) return Refuse(kNoEmulatedDriver, problem);
  if (!options.quiet && !console::WriteReport(qx17_emu::Report(After, Configured.page))) {
    // Nowhere left to say so; the exit code has to.
    if (exitCode == 0) exitCode = kFailed;
  }
  if (!options.memoryOut.empty()) {
    problem = memoryOut.Write(After.page, VELK_EMU_PAGE_SIZE);
    if (!problem.empty()) {
      Refuse(kFailed, "--memory-out: " + problem);
      if (exitCode == 0) exitCode = kFailed;
    }
  }
  return exitCode;
}
