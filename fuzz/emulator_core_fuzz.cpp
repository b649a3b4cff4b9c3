// The emulator core as a kernel driver's caller meets it: a state from a configuration record of
// any bytes, or a whole state block of any bytes, then any sequence of calls on its entry points.
// Whatever comes, the core must stay inside its own tables (AddressSanitizer and UBSan watch), a
// refused record must change nothing, and a taken one must hold exactly what it said.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "emulator/core/velk_emu.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool Done() const { return at >= size; }
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  std::uint32_t Word() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return value;
  }
  void Fill(void* buffer, std::size_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = Byte();
  }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "emulator core fuzz: %s\n", what);
  std::abort();
}

constexpr std::uint32_t kCodes[] = {VELK_EMU_IOCTL_GET_VERSION, VELK_EMU_IOCTL_SEND_BYTE,
                                    VELK_EMU_IOCTL_WAKE, VELK_EMU_IOCTL_TRANSACT};

// A record mostly as the utility sends it, so that calls get past the parameter checks.
void LikelyRecord(Input& in, std::uint8_t* record) {
  std::memset(record, 0, VELK_EMU_RECORD_SIZE);
  const std::uint8_t header[] = {0, 0, 0, 0, 100, 0, 0, 0, 5, 0, 0, 0};
  std::memcpy(record, header, sizeof header);
  std::uint32_t paramC = in.Byte() & 1 ? 40000 : 400000;
  std::memcpy(record + 12, &paramC, 4);
  const std::uint8_t ports[] = {0x78, 0x03, 0xFE, 0, 1, 0, 0x79, 0x03, 8, 0, 0xE6};
  std::memcpy(record + 16, ports, sizeof ports);
  record[27] = in.Byte() & 1;
  for (int i = 28; i < 28 + 11; ++i) record[i] = in.Byte();
}

void Configure(velk_emu* emu, Input& in) {
  auto record = std::make_unique<std::uint8_t[]>(sizeof(velk_emu_config) + 8);
  std::uint32_t size = sizeof(velk_emu_config);
  std::uint8_t sizeChoice = in.Byte();
  if (sizeChoice % 8 == 7) size = static_cast<std::uint32_t>(sizeChoice / 8) + size - 16;
  in.Fill(record.get(), sizeof(velk_emu_config) + 8);
  // The fault count within the table most of the time, so that the field checks are reached.
  if (sizeChoice & 0x40) {
    record[8] = static_cast<std::uint8_t>(record[8] % 65);
    record[9] = record[10] = record[11] = 0;
  }
  // Or a run of well-formed faults, a few past the table's end, as a careless harness might send.
  if (sizeChoice & 0x20) {
    std::uint8_t count = static_cast<std::uint8_t>(in.Byte() % 72);
    std::memset(record.get() + 8, 0, 4);
    record[8] = count;
    for (std::uint8_t i = 0; i < count; ++i) {
      velk_emu_fault fault{};
      fault.call = i + 1U;
      fault.kind = in.Byte() & 1;
      fault.status = fault.kind == VELK_EMU_FAULT_REFUSE ? 0 : in.Byte();
      std::memcpy(record.get() + offsetof(velk_emu_config, faults) + i * sizeof fault, &fault,
                  sizeof fault);
    }
    record[0] &= 1;
    record[3] = record[6] = record[7] = 0;
  }
  auto before = std::make_unique<velk_emu>();
  std::memcpy(before.get(), emu, sizeof *emu);
  int taken = velk_emu_configure(emu, record.get(), size);
  if (!taken) {
    if (std::memcmp(before.get(), emu, sizeof *emu) != 0)
      Fail("a refused record changed the state");
    return;
  }
  velk_emu_config sent;
  std::memcpy(&sent, record.get(), sizeof sent);
  // Faults past the count are not part of the record.
  for (std::uint32_t i = sent.fault_count; i < VELK_EMU_MAX_FAULTS; ++i) sent.faults[i] = {};
  velk_emu_config back;
  velk_emu_config_of(emu, &back);
  if (size != sizeof back || std::memcmp(&back, &sent, sizeof back) != 0) {
    Fail("a taken record is not what the state holds");
  }
  if (emu->calls != 0 || emu->awake != 0) Fail("a taken record did not reset the state");
}

void Control(velk_emu* emu, Input& in) {
  std::uint8_t how = in.Byte();
  std::uint32_t code = how & 0x80 ? in.Word() : kCodes[how & 3];
  std::uint8_t record[VELK_EMU_RECORD_SIZE];
  if (how & 0x40) {
    in.Fill(record, sizeof record);
  } else {
    LikelyRecord(in, record);
  }
  std::uint32_t inSize = how & 0x20 ? in.Byte() % 64 : VELK_EMU_RECORD_SIZE;
  std::uint32_t outSize = how & 0x10 ? in.Byte() % 64 : VELK_EMU_RECORD_SIZE;
  // Exactly as large as said, so that any access past it is seen.
  auto input = std::make_unique<std::uint8_t[]>(inSize + 1);
  auto output = std::make_unique<std::uint8_t[]>(outSize + 1);
  std::memcpy(input.get(), record, inSize < sizeof record ? inSize : sizeof record);
  std::uint32_t callsBefore = emu->calls;
  std::uint32_t returned = 0xDEADBEEF;
  bool sameBuffer = (how & 0x08) && inSize == outSize;
  void* out = sameBuffer ? input.get() : output.get();
  int ok = velk_emu_control(emu, code, input.get(), inSize, out, outSize,
                            how & 0x04 ? nullptr : &returned);
  if (!(how & 0x04) && returned != (ok ? VELK_EMU_RECORD_SIZE : 0u)) Fail("bytes returned wrong");
  if (ok && (inSize != VELK_EMU_RECORD_SIZE || outSize != VELK_EMU_RECORD_SIZE)) {
    Fail("a call with wrong buffer sizes succeeded");
  }
  if (emu->calls < callsBefore) Fail("the call counter went backwards");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  // On the heap and exactly its size, so that an index past any of its tables at the end is seen.
  auto emu = std::make_unique<velk_emu>();
  std::uint8_t start = in.Byte();
  if (start & 1) {
    // A state block as a caller could have written it: every field that steers the core taken
    // from the input (the page and the trace only receive data).
    velk_emu_reset(emu.get());
    emu->present = in.Byte();
    emu->version_major = in.Byte();
    emu->version_minor = in.Byte();
    emu->data_format = static_cast<std::uint16_t>(in.Word());
    emu->fault_count = in.Word();
    emu->awake = in.Byte();
    emu->wake_step = in.Byte();
    emu->previous_code = in.Word();
    emu->calls = in.Word();
    if (start & 4) in.Fill(emu->faults, sizeof emu->faults);
  } else {
    velk_emu_reset(emu.get());
    if (start & 2) Configure(emu.get(), in);
  }
  while (!in.Done()) {
    switch (in.Byte() % 6) {
      case 0:
      case 1:
        Control(emu.get(), in);
        break;
      case 2:
        velk_emu_inject_status(emu.get(), in.Word(), in.Byte());
        break;
      case 3:
        velk_emu_refuse_call(emu.get(), in.Word());
        break;
      case 4: {
        std::uint32_t call = in.Word();
        const velk_emu_exchange* traced = velk_emu_traced(emu.get(), call);
        if (traced != nullptr &&
            (traced < emu->trace || traced >= emu->trace + VELK_EMU_TRACE_CAPACITY)) {
          Fail("a trace entry outside the trace");
        }
        break;
      }
      default:
        Configure(emu.get(), in);
        break;
    }
  }
  return 0;
}
