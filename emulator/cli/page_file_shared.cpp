#include "emulator/cli/page_file_shared.h"

#include <cstring>

#include "emulator/cli/options.h"

namespace qx17_emu::page_file {

std::string Problem(const std::string& given, const std::string& reason) {
  return "cannot write " + Quoted(given) + ": " + reason;
}

std::string Problem(const std::string& given, int error) {
  return Problem(given, std::strerror(error));
}

std::string HardLinks(unsigned long links) {
  unsigned long others = links - 1;
  return "it has " + std::to_string(others) + (others == 1 ? " other name" : " other names") +
         " (hard links), which would keep the old page: give the page a file of its own";
}

std::string TemporaryName(const std::string& name) {
  constexpr std::size_t kLongestName = 255;
  constexpr std::size_t kAround = 8;  // the dot in front, ".XXXXXX" behind
  std::string temporary = ".";
  temporary.append(name, 0, kLongestName - kAround);
  return temporary.append(".XXXXXX");
}

}  // namespace qx17_emu::page_file
