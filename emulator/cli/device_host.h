// Where the emulator console's driver lives: in this process off Windows, and on Windows in the
// kernel-mode driver velk_502.sys, run for the length of one run under a service of the
// emulator's own and reached through its private control codes.
#pragma once

#include <string>

#include "emulator/core/velk_emu.h"

namespace qx17_emu {

// Makes the driver the run will meet present in the given state, or absent when `state.present`
// is 0. Returns what went wrong, or an empty text; on failure nothing it started is left.
std::string PrepareDriver(const velk_emu& state);

// The driver's state after the run: its page and the trace of every call.
std::string CollectDriver(velk_emu& state);

// Ends what PrepareDriver started, so that nothing of the emulator stays behind. Returns what
// went wrong, or an empty text.
std::string ReleaseDriver();

}  // namespace qx17_emu
