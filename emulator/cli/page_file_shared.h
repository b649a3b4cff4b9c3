// What both platforms' page files share: the messages and the temporary file's name.
#pragma once

#include <cstring>
#include <random>
#include <string>

#include "emulator/cli/options.h"

namespace qx17_emu::page_file {

// "cannot write 'GIVEN': REASON", the line every --memory-out problem gives.
inline std::string Problem(const std::string& given, const std::string& reason) {
  return "cannot write " + Quoted(given) + ": " + reason;
}

inline std::string Problem(const std::string& given, int error) {
  return Problem(given, std::strerror(error));
}

inline constexpr char kConsoleGoesThere[] = "it is where the console text goes";
inline constexpr char kConsoleInput[] = "it is where the console input comes from";

// Why a target whose access a new file cannot have is refused.
inline std::string AccessNotKept(const std::string& reason) {
  return "a new file could not keep its owner, group and access: " + reason;
}

// Why a file with other names (hard links) is refused.
inline std::string HardLinks(unsigned long links) {
  unsigned long others = links - 1;
  return "it has " + std::to_string(others) + (others == 1 ? " other name" : " other names") +
         " (hard links), which would keep the old page: give the page a file of its own";
}

// ".NAME.XXXXXX" for the temporary file beside the target NAME, X a random letter or digit and
// the name cut so that the whole stays within the longest name a folder takes: a target whose
// name is that long can still be replaced.
template <typename Text>
Text TemporaryName(const Text& name) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  Text temporary(1, '.');
  temporary.append(name, 0, 255 - 8).push_back('.');
  for (int i = 0; i < 6; ++i) {
    temporary.push_back(
        static_cast<typename Text::value_type>(kLetters[random() % (sizeof kLetters - 1)]));
  }
  return temporary;
}

}  // namespace qx17_emu::page_file
