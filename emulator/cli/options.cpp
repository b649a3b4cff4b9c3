/*
 * Turns the emulator's command-line words into Options, then applies them to a velk_emu device.
 * ParseOptions walks the arguments once, splitting "--name=value" words and taking the next
 * argument for options that need a value. It hands each option to a Parser that keeps only the
 * first error, and the walk stops there. Single-use options are tracked by name, while --status
 * and --refuse pile up faults keyed by call and kind. Configure resets the device, loads page 0
 * from --memory-in, then applies presence, version, data format and faults.
 */
#include "emulator/cli/options.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qx17_emu {

const char kUsage[] =
    "usage: qx17_emu [options]\n"
    "Runs the qx17_701 job against an emulated port driver and instrument, then\n"
    "reports every device-control call and the block 32..63 before and after on\n"
    "standard error.\n"
    "\n"
    "  --no-driver          the port driver is absent (the open fails)\n"
    "  --driver-version MAJOR.MINOR\n"
    "                       version the driver reports (default 5.2)\n"
    "  --data-format 0xNNNN data format the instrument reports (default 0x0609)\n"
    "  --status N=S         device-control call N (from 1, the version query\n"
    "                       included) replies with status S (0..255) and has no\n"
    "                       other effect; repeatable, once per call\n"
    "  --refuse N           device-control call N fails outright and has no\n"
    "                       effect; repeatable; wins over --status for the call\n"
    "  --memory-in FILE     page 0 of the instrument before the run (256 bytes)\n"
    "  --memory-out FILE    page 0 after the run (256 bytes); an existing file is\n"
    "                       replaced only once the whole page is written\n"
    "  --quiet              no report\n"
    "  --help               this text\n";

// Escapes byte by byte. For example, ESC (0x1b) becomes \x1b from its high nibble 1 and low nibble
// 0xb, and each byte of a UTF-8 letter is escaped the same way.
std::string Quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Read as unsigned so bytes from 0x80 up count as 128..255 and land in the escape branch, not
    // as negative values.
    auto byte = static_cast<unsigned char>(c);
    if (byte == '\n') {
      quoted += "\\n";
    } else if (byte == '\r') {
      quoted += "\\r";
    } else if (byte == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 0xF];
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

// Parses the whole text into unsigned long long and range-checks it before narrowing. "256"
// against 0..255 fails rather than wrapping to 0, "5x" fails on the end check, and a number too
// large for unsigned long long fails on the error check.
template <typename T>
bool ParseDecimal(std::string_view text, T low, T high, T& value) {
  // Only a leading digit is accepted, so empty text, signs and leading spaces are refused.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  unsigned long long parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  if (parsed < low || parsed > high) return false;
  value = static_cast<T>(parsed);
  return true;
}

// Length 3..6 means "0x" plus 1 to 4 hex digits, so the value always fits 16 bits. "0x0609" gives
// 0x609, "0x" alone is too short, and "0x0x1" stops at the second x and fails the end check.
bool ParseHexWord(std::string_view text, std::uint16_t& value) {
  if (text.size() < 3 || text.size() > 6 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return false;
  }
  text.remove_prefix(2);
  unsigned parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return false;
  value = static_cast<std::uint16_t>(parsed);
  return true;
}

// Call numbers may run from 1 to the largest 32-bit value.
constexpr std::uint32_t kMaxCall = std::numeric_limits<std::uint32_t>::max();

struct Parser {
  ParseResult result;
  std::vector<std::string> seen;

  // Returns false so a caller can write "return Fail(...)". A later failure never overwrites the
  // first message.
  bool Fail(std::string text) {
    if (result.error.empty()) result.error = std::move(text);
    return false;
  }

  // Scans the names seen so far. The first occurrence is recorded and a repeat fails.
  bool Once(std::string_view name) {
    for (const std::string& s : seen) {
      if (s == name) return Fail(std::string(name) + " given more than once");
    }
    seen.emplace_back(name);
    return true;
  }

  // A duplicate is the same call with the same kind, so --status 3=1 and --refuse 3 may both be
  // given.
  bool AddFault(std::string_view name, std::uint32_t call, std::uint8_t kind, std::uint8_t status) {
    Options& o = result.options;
    for (const velk_emu_fault& fault : o.faults) {
      if (fault.call == call && fault.kind == kind) {
        return Fail(std::string(name) + ": call " + std::to_string(call) + " given twice");
      }
    }
    // The limit counts --status and --refuse together. It is checked after the duplicate test, so
    // a repeat reports itself even at the limit.
    if (o.faults.size() >= VELK_EMU_MAX_FAULTS) {
      return Fail("at most " + std::to_string(VELK_EMU_MAX_FAULTS) +
                  " --status and --refuse options in all");
    }
    velk_emu_fault fault{};
    fault.call = call;
    fault.kind = kind;
    fault.status = status;
    o.faults.push_back(fault);
    return true;
  }

  // Each branch parses its value into Options and, where a default exists, sets the matching
  // have-flag so Configure can tell a given value from none.
  bool Take(std::string_view name, std::string_view value) {
    Options& o = result.options;
    if (name == "--driver-version") {
      // Splits at the first dot. "5.2" gives 5 and 2, while "5.2.1" leaves "2.1" for the minor
      // part, which fails.
      std::size_t dot = value.find('.');
      if (!Once(name)) return false;
      if (dot == std::string_view::npos ||
          !ParseDecimal<std::uint8_t>(value.substr(0, dot), 0, 255, o.versionMajor) ||
          !ParseDecimal<std::uint8_t>(value.substr(dot + 1), 0, 255, o.versionMinor)) {
        return Fail("--driver-version wants MAJOR.MINOR, each 0..255, not " + Quoted(value));
      }
      o.haveVersion = true;
      return true;
    }
    if (name == "--data-format") {
      if (!Once(name)) return false;
      if (!ParseHexWord(value, o.dataFormat)) {
        return Fail("--data-format wants 0x and 1 to 4 hex digits, not " + Quoted(value));
      }
      o.haveDataFormat = true;
      return true;
    }
    if (name == "--status") {
      // "3=255" gives call 3 with status 255, and "0=1" fails because calls start at 1.
      std::size_t eq = value.find('=');
      std::uint32_t call = 0;
      std::uint8_t status = 0;
      if (eq == std::string_view::npos ||
          !ParseDecimal<std::uint32_t>(value.substr(0, eq), 1, kMaxCall, call) ||
          !ParseDecimal<std::uint8_t>(value.substr(eq + 1), 0, 255, status)) {
        return Fail("--status wants N=S with call N from 1 and status S 0..255, not " +
                    Quoted(value));
      }
      return AddFault(name, call, VELK_EMU_FAULT_STATUS, status);
    }
    if (name == "--refuse") {
      std::uint32_t call = 0;
      if (!ParseDecimal<std::uint32_t>(value, 1, kMaxCall, call)) {
        return Fail("--refuse wants a call number from 1, not " + Quoted(value));
      }
      return AddFault(name, call, VELK_EMU_FAULT_REFUSE, 0);
    }
    if (name == "--memory-in" || name == "--memory-out") {
      if (!Once(name)) return false;
      if (value.empty()) return Fail(std::string(name) + " wants a file name");
      (name == "--memory-in" ? o.memoryIn : o.memoryOut) = std::string(value);
      return true;
    }
    // Reached only for a name TakesValue accepts but no branch here handles.
    return Fail("unknown option " + Quoted(name));
  }

  // A null pointer means the name is no flag.
  bool* FlagFor(std::string_view name) {
    Options& o = result.options;
    if (name == "--help") return &o.help;
    if (name == "--quiet") return &o.quiet;
    if (name == "--no-driver") return &o.noDriver;
    return nullptr;
  }
};

// Must name the same options Take handles, or a listed name falls through to "unknown option".
bool TakesValue(std::string_view name) {
  return name == "--driver-version" || name == "--data-format" || name == "--status" ||
         name == "--refuse" || name == "--memory-in" || name == "--memory-out";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string_view>& args) {
  Parser parser;
  // The error check in the condition ends the walk at the first failure.
  for (std::size_t i = 0; i < args.size() && parser.result.error.empty(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::string_view value;
    bool inlineValue = false;
    // Only "--" words are split, at the first '='. "--status=3=1" gives name "--status" and value
    // "3=1", and "a=b" stays whole.
    if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    if (TakesValue(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) {
          parser.Fail(std::string(name) + " wants a value");
          break;
        }
        // The next argument is taken as it stands, so "--memory-in --quiet" names a file called
        // --quiet.
        value = args[++i];
      }
      parser.Take(name, value);
    } else if (bool* flag = parser.FlagFor(name); flag != nullptr) {
      if (inlineValue) {
        parser.Fail(std::string(name) + " takes no value");
      } else if (parser.Once(name)) {
        *flag = true;
      }
    } else {
      // "-x" is reported as an unknown option and "foo" as an unexpected argument.
      parser.Fail(arg.starts_with("-") ? "unknown option " + Quoted(name)
                                       : "unexpected argument " + Quoted(arg));
    }
  }
  return parser.result;
}

std::string Configure(const Options& options, velk_emu& device) {
  // Reset first, so every option left unset keeps the device's reset value.
  velk_emu_reset(&device);
  if (!options.memoryIn.empty()) {
    auto cannotRead = [&options](int error) {
      return "--memory-in: cannot read " + Quoted(options.memoryIn) + ": " + std::strerror(error);
    };
    std::FILE* file = std::fopen(options.memoryIn.c_str(), "rb");
    if (file == nullptr) return cannotRead(errno);
    // One byte beyond a page, so a longer file reads more than a page and fails the size check
    // instead of being cut short.
    std::uint8_t page[VELK_EMU_PAGE_SIZE + 1];
    // Cleared so that a read error which sets no errno reports EIO, not an older value.
    errno = 0;
    std::size_t size = std::fread(page, 1, sizeof page, file);
    int error = std::ferror(file) == 0 ? 0 : errno != 0 ? errno : EIO;
    std::fclose(file);
    if (error != 0) return cannotRead(error);
    if (size != VELK_EMU_PAGE_SIZE) {
      return "--memory-in: " + Quoted(options.memoryIn) + " is not 256 bytes long";
    }
    // Copied only after every check passes, so a rejected file leaves the page as reset.
    for (std::size_t a = 0; a < VELK_EMU_PAGE_SIZE; ++a) device.page[a] = page[a];
  }
  device.present = options.noDriver ? 0 : 1;
  if (options.haveVersion) {
    device.version_major = options.versionMajor;
    device.version_minor = options.versionMinor;
  }
  if (options.haveDataFormat) device.data_format = options.dataFormat;
  // Faults reach the device in the order given on the command line.
  for (const velk_emu_fault& fault : options.faults) {
    if (fault.kind == VELK_EMU_FAULT_REFUSE) {
      velk_emu_refuse_call(&device, fault.call);
    } else {
      velk_emu_inject_status(&device, fault.call, fault.status);
    }
  }
  return {};
}

}  // namespace qx17_emu
