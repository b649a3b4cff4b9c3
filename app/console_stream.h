// What the console needs from the platform beneath the C library's streams; one file per
// platform (console_stream_posix.cpp, console_stream_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

namespace console_stream {

// A reader that went away or a file-size limit must surface as a failed write, not end the process
// by a signal.
void IgnoreWriteSignals();

// The reason for the console operation that just failed, as an errno value (0: none known).
int FailureReason();

// All of `size` bytes into `stream` (standard output, as they are, or standard error), waiting
// asleep while it is momentarily unable to take them (a pipe another program left non-blocking):
// only what the stream took is gone, the rest goes when it can take more. False when it fails.
bool WriteAll(std::FILE* stream, const char* bytes, std::size_t size);

// For a read of `stream` that just failed: when it failed only because the input momentarily had
// nothing to give (a pipe another program left non-blocking), sleeps until it may have and
// returns true; otherwise returns false.
bool AwaitInput(std::FILE* stream);

}  // namespace console_stream
