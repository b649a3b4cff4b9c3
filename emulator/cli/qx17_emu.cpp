// The utility's one job against an emulated driver and instrument set up from the command line:
// a dry run for technicians and a protocol trace for testers.
#include <string>
#include <string_view>
#include <vector>

#include "app/QX17_701.h"
#include "app/console.h"
#include "emulator/cli/device_host.h"
#include "emulator/cli/options.h"
#include "emulator/cli/page_file.h"
#include "emulator/cli/report.h"

namespace {

constexpr char kProgram[] = "qx17_emu";
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;
constexpr int kNoEmulatedDriver = 3;

int Refuse(int exitCode, const std::string& problem) {
  console::WriteReport(std::string(kProgram) + ": " + problem + "\n");
  return exitCode;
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
  std::string problem = qx17_emu::TakeClosedStandardDescriptors();
  if (!problem.empty()) return Refuse(kBadUsage, problem);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  qx17_emu::ParseResult parsed = qx17_emu::ParseOptions(args);
  if (!parsed.error.empty()) return Refuse(kBadUsage, parsed.error);
  const qx17_emu::Options& options = parsed.options;
  if (options.help) return ShowHelp();

  problem = qx17_emu::Configure(options, Configured);
  if (!problem.empty()) return Refuse(kBadUsage, problem);

  // Checked before the run, so that a bad path stops it before anything happens.
  qx17_emu::PageTarget memoryOut;
  if (!options.memoryOut.empty()) {
    problem = memoryOut.Prepare(options.memoryOut, VELK_EMU_PAGE_SIZE);
    if (!problem.empty()) return Refuse(kBadUsage, "--memory-out: " + problem);
  }

  problem = qx17_emu::PrepareDriver(Configured);
  if (!problem.empty()) return Refuse(kNoEmulatedDriver, problem);

  int exitCode = QX17_701::Run(kProgram);

  After = Configured;
  problem = qx17_emu::CollectDriver(After);
  std::string released = qx17_emu::ReleaseDriver();
  if (problem.empty()) problem = released;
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
