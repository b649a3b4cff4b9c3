// A command line for CreateProcess from the arguments a test tool was given.
#pragma once

#include <string>

namespace windows_tests {

// One argument as the C library's command-line parser takes it back.
inline std::string Quoted(const std::string& arg) {
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

// The arguments from `first` on, each quoted.
inline std::string CommandLine(int argc, char** argv, int first) {
  std::string command;
  for (int i = first; i < argc; ++i) command += (i > first ? " " : "") + Quoted(argv[i]);
  return command;
}

}  // namespace windows_tests
