// How a test tool starts a program with one of its standard streams replaced: the stream named as
// on the tool's command line, and the program's command line from the tool's arguments.
#pragma once

#include <windows.h>

#include <string>

namespace windows_tests {

// STD_INPUT_HANDLE, STD_OUTPUT_HANDLE or STD_ERROR_HANDLE for "stdin", "stdout" or "stderr"; 0
// for anything else.
inline DWORD StreamNamed(const std::string& name) {
  return name == "stdout"   ? STD_OUTPUT_HANDLE
         : name == "stderr" ? STD_ERROR_HANDLE
         : name == "stdin"  ? STD_INPUT_HANDLE
                            : 0;
}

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

// Starts the program that the arguments from `first` on name, with `handle` (inheritable) as its
// stream `which` and this tool's own as the others. `command` is what was started, for messages.
inline bool StartWithStream(DWORD which, HANDLE handle, int argc, char** argv, int first,
                            std::string& command, PROCESS_INFORMATION& child) {
  command.clear();
  for (int i = first; i < argc; ++i) command += (i > first ? " " : "") + Quoted(argv[i]);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = which == STD_INPUT_HANDLE ? handle : GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = which == STD_OUTPUT_HANDLE ? handle : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = which == STD_ERROR_HANDLE ? handle : GetStdHandle(STD_ERROR_HANDLE);
  return CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child) != FALSE;
}

}  // namespace windows_tests
