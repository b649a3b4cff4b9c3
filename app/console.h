// Console text for the run: 8-bit bytes out exactly as given, CR LF line ends on every platform,
// and one line in. Every operation reports whether it worked; the caller ends the run if not. A
// console that another program left non-blocking is waited on while it is full or has nothing
// to read, as a blocking one would be.
#pragma once

#include <cstddef>
#include <string_view>

namespace console {

// A reader that went away or a file-size limit must surface as a failed write, not end the process
// by a signal. Call first thing in main.
void IgnoreWriteSignals();

// Call once before any other console operation.
void Prepare();

// Text without a line end, flushed at once so it shows before the work it announces.
bool Write(std::string_view text);
bool WriteLine(std::string_view text);
// Puts out everything written so far; needed before waiting for input, since a pipe or a file
// holds line writes back.
bool Flush();
// Reads up to the end of one line. End of input counts as an empty line, so the utility can run
// from a script.
bool ReadLine();

// All of `text` on standard error, for reports beside the console run.
bool WriteReport(std::string_view text);

// Why the last console operation failed, as the C library puts it.
const char* FailureReason();

// The one line on standard error for a failed console operation, naming the program and the
// reason; returns the exit code to use. A line beyond 255 bytes (a program name of hundreds) is
// cut there, its line end with it.
int ReportFailure(std::string_view program, std::string_view operation);

inline constexpr int kFailureExitCode = 1;

}  // namespace console
