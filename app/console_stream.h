// What the console needs from the platform beneath the C library's streams; one file per
// platform (console_stream_posix.cpp, console_stream_win32.cpp).
#pragma once

#include <cstdio>

namespace console_stream {

// A reader that went away or a file-size limit must surface as a failed write, not end the process
// by a signal.
void IgnoreWriteSignals();

// Standard output takes the console bytes as they are, whatever the platform's text mode does.
void UseBinaryOutput();

// The reason for the console operation that just failed, as an errno value (0: none known).
int FailureReason();

// For an operation on `stream` that just failed: when it failed only because the stream was
// momentarily unable to take or give bytes (a descriptor another program left non-blocking),
// sleeps until it can and returns true; otherwise returns false.
bool AwaitReady(std::FILE* stream, bool forWriting);

}  // namespace console_stream
