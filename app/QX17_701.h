// The console run: the utility's one fixed job, start to finish.
#pragma once

#include <string_view>

namespace QX17_701 {

// Runs the job and returns the process exit code: 0 at every normal end, whatever the instrument
// answered; nonzero only when the console itself fails, which is reported under `program`.
int Run(std::string_view program = "qx17_701");

}  // namespace QX17_701
