// Freestanding: built without the C++ library, so that a kernel-mode driver can link it as is.
#include "emulator/core/velk_emu.h"

#include <stddef.h>
#include <string.h>

namespace {

// Where the fields sit in the 60-byte record, little-endian.
constexpr uint32_t kStatusAt = 0;
constexpr uint32_t kReserved1At = 1;
constexpr uint32_t kParamAAt = 4;
constexpr uint32_t kParamBAt = 8;
constexpr uint32_t kParamCAt = 12;
// The data and status ports are 16-bit fields at 16 and 22, read by Get16 and compared in
// OnInstrumentPort.
constexpr uint32_t kDataPortAt = 16;
constexpr uint32_t kByteAAt = 18;
constexpr uint32_t kByteBAt = 19;
constexpr uint32_t kByteCAt = 20;
constexpr uint32_t kReserved2At = 21;
constexpr uint32_t kStatusPortAt = 22;
constexpr uint32_t kByteDAt = 24;
constexpr uint32_t kByteEAt = 25;
constexpr uint32_t kByteFAt = 26;
constexpr uint32_t kModeAt = 27;
// The payload runs from byte 28 to the record's end; the static_assert keeps 28 + 32 equal to the
// record size.
constexpr uint32_t kPayloadAt = 28;
constexpr uint32_t kPayloadSize = 32;
static_assert(kPayloadAt + kPayloadSize == VELK_EMU_RECORD_SIZE);

// The instrument hangs on the first parallel port.
constexpr uint16_t kDataPort = 0x378;
constexpr uint16_t kStatusPort = 0x379;
// ParamCFor chooses between these two values per call, and DefaultsLoaded requires the record's
// ParamC to equal the chosen one.
constexpr uint32_t kFastParamC = 40000;
constexpr uint32_t kNormalParamC = 400000;

constexpr uint8_t kCmdIdentify = 0x00;
constexpr uint8_t kCmdFinish = 0x10;
constexpr uint8_t kCmdRead = 0x22;
constexpr uint8_t kCmdWriteBase = 0x32;
// A transfer moves 1..8 bytes. A write's command carries its own length: 0x33 writes 1 byte and
// 0x3A writes 8.
constexpr uint8_t kMaxChunk = 8;

constexpr uint8_t kIdentByte3 = 0x17;
constexpr uint8_t kIdentByte4 = 0x01;
constexpr uint16_t kIdentWord5 = 701;

// Once calls reaches this value it no longer advances. Such calls get number 0, which matches no
// trace slot and no fault.
constexpr uint32_t kUncountedCalls = 0xFFFFFFFFu;

constexpr char kIdentText[] = "VELK-502 emulated port driver";
// sizeof counts the terminating NUL, so AnswerVersion can copy the text with its terminator after
// the two version bytes.
static_assert(sizeof kIdentText <= kPayloadSize - 2);

using Record = uint8_t[VELK_EMU_RECORD_SIZE];

// Little-endian: the bytes 0x78, 0x03 give 0x0378.
uint16_t Get16(const Record& r, uint32_t at) {
  return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}

uint32_t Get32(const Record& r, uint32_t at) {
  return static_cast<uint32_t>(r[at]) | (static_cast<uint32_t>(r[at + 1]) << 8) |
         (static_cast<uint32_t>(r[at + 2]) << 16) | (static_cast<uint32_t>(r[at + 3]) << 24);
}

// Any code outside these four makes velk_emu_control fail the call as invalid before any fault or
// handling.
bool KnownCode(uint32_t code) {
  return code == VELK_EMU_IOCTL_GET_VERSION || code == VELK_EMU_IOCTL_SEND_BYTE ||
         code == VELK_EMU_IOCTL_WAKE || code == VELK_EMU_IOCTL_TRANSACT;
}

// The ParamC a call needs: the fast timing for the wake-up sequence (send 0x00, wake, and the send
// of 0xFF that follows the wake), the normal timing for everything else, a finish's 0xFF included.
uint32_t ParamCFor(const velk_emu* emu, uint32_t code, const Record& r) {
  // A send of 0xFF right after a wake needs 40000, but the same send after a transaction needs
  // 400000. A send of 0x00 always needs 40000.
  bool fast = code == VELK_EMU_IOCTL_WAKE ||
              (code == VELK_EMU_IOCTL_SEND_BYTE &&
               (r[kPayloadAt] == 0x00 || emu->previous_code == VELK_EMU_IOCTL_WAKE));
  return fast ? kFastParamC : kNormalParamC;
}

// The timing and framing parameters the driver is always given, whatever the port.
bool DefaultsLoaded(const velk_emu* emu, const Record& r, uint32_t code) {
  // Because ParamC depends on the code and the previous call, the same record can pass for one
  // call and fail for another.
  return r[kStatusAt] == 0 && r[kReserved1At] == 0 && r[kReserved1At + 1] == 0 &&
         r[kReserved1At + 2] == 0 && Get32(r, kParamAAt) == 100 && Get32(r, kParamBAt) == 5 &&
         Get32(r, kParamCAt) == ParamCFor(emu, code, r) && r[kByteAAt] == 0xFE &&
         r[kByteBAt] == 0 && r[kByteCAt] == 1 && r[kReserved2At] == 0 && r[kByteDAt] == 8 &&
         r[kByteEAt] == 0 && r[kByteFAt] == 0xE6;
}

bool OnInstrumentPort(const Record& r) {
  return Get16(r, kDataPortAt) == kDataPort && Get16(r, kStatusPortAt) == kStatusPort;
}

// A read or write frame whose length is 1..8 and stays inside the page.
bool TransferFrameFits(const uint8_t* payload) {
  // payload[1] is the page address and payload[2] the length. For example, address 248 with length
  // 8 ends at 256 and fits, while address 250 with length 8 reaches 258 and is refused.
  uint32_t length = payload[2];
  return length >= 1 && length <= kMaxChunk && payload[1] + length <= VELK_EMU_PAGE_SIZE;
}

bool FrameWellFormed(const Record& r) {
  const uint8_t* payload = r + kPayloadAt;
  uint8_t mode = r[kModeAt];
  uint8_t command = payload[0];
  if (command == kCmdIdentify) return mode == 1;
  if (command == kCmdFinish) return mode == 0;
  if (command == kCmdRead) return mode == 1 && TransferFrameFits(payload);
  // Only 0x33..0x3A count as writes. Command 0x35 must carry length 3, or the frame is refused.
  if (command > kCmdWriteBase && command <= kCmdWriteBase + kMaxChunk) {
    return mode == 1 && TransferFrameFits(payload) && command == kCmdWriteBase + payload[2];
  }
  return false;
}

void AnswerVersion(const velk_emu* emu, Record& r) {
  uint8_t* payload = r + kPayloadAt;
  // Zeroing first leaves every payload byte after the text at 0.
  memset(payload, 0, kPayloadSize);
  payload[0] = emu->version_minor;
  payload[1] = emu->version_major;
  memcpy(payload + 2, kIdentText, sizeof kIdentText);
}

// Runs a well-formed transaction on an awake instrument.
void Transact(velk_emu* emu, Record& r) {
  uint8_t* payload = r + kPayloadAt;
  uint8_t command = payload[0];
  if (command == kCmdIdentify) {
    // data_format goes out low byte first, so the default 0x0609 gives 0x09 and then 0x06.
    payload[1] = static_cast<uint8_t>(emu->data_format & 0xFF);
    payload[2] = static_cast<uint8_t>(emu->data_format >> 8);
    payload[3] = kIdentByte3;
    payload[4] = kIdentByte4;
    payload[5] = static_cast<uint8_t>(kIdentWord5 & 0xFF);
    payload[6] = static_cast<uint8_t>(kIdentWord5 >> 8);
  } else if (command == kCmdFinish) {
    emu->awake = 0;
  } else if (command == kCmdRead) {
    // The data overwrites the address and length bytes from payload[1] on. FrameWellFormed has
    // already kept address + length within the page.
    memcpy(payload + 1, emu->page + payload[1], payload[2]);
  } else {
    // Write data starts at payload[3], after the command, address and length bytes.
    memcpy(emu->page + payload[1], payload + 3, payload[2]);
  }
}

// Handles a call that reached the driver with the right buffers; returns the reply status.
uint8_t Handle(velk_emu* emu, uint32_t code, Record& r) {
  // The defaults are checked before the version query, while the ports are checked only after it.
  // So a version query is answered whatever ports the record names.
  if (!DefaultsLoaded(emu, r, code)) return VELK_EMU_STATUS_PORT_ERROR;
  if (code == VELK_EMU_IOCTL_GET_VERSION) {
    AnswerVersion(emu, r);
    return VELK_EMU_STATUS_OK;
  }
  if (!OnInstrumentPort(r)) return VELK_EMU_STATUS_NO_SIGNAL;
  if (code == VELK_EMU_IOCTL_SEND_BYTE) {
    uint8_t byte = r[kPayloadAt];
    // A send changes no state here; TrackWakeUp reads the byte only once the call has taken
    // effect.
    return byte == 0x00 || byte == 0xFF ? VELK_EMU_STATUS_OK : VELK_EMU_STATUS_BAD_FRAME;
  }
  if (code == VELK_EMU_IOCTL_WAKE) {
    return r[kPayloadAt] == 0 ? VELK_EMU_STATUS_OK : VELK_EMU_STATUS_BAD_FRAME;
  }
  // The frame is checked before the wake state, so a malformed frame reports a bad frame even
  // while the instrument sleeps.
  if (!FrameWellFormed(r)) return VELK_EMU_STATUS_BAD_FRAME;
  if (!emu->awake) return VELK_EMU_STATUS_NO_SIGNAL;
  Transact(emu, r);
  return VELK_EMU_STATUS_OK;
}

// The instrument wakes on send 0x00, wake, send 0xFF: three consecutive calls that each take
// effect. Any other call in between, or one without effect, starts the count over.
void TrackWakeUp(velk_emu* emu, uint32_t code, const Record& r) {
  // Any call that is not a step of the sequence leaves step at 0 and starts the count over.
  uint8_t step = 0;
  if (code == VELK_EMU_IOCTL_SEND_BYTE && r[kPayloadAt] == 0x00) step = 1;
  // Wake counts only straight after a send of 0x00 that took effect.
  if (code == VELK_EMU_IOCTL_WAKE && emu->wake_step == 1) step = 2;
  if (code == VELK_EMU_IOCTL_SEND_BYTE && r[kPayloadAt] == 0xFF && emu->wake_step == 2) {
    emu->awake = 1;
  }
  emu->wake_step = step;
}

// A refusal for the call wins at once. Otherwise the last status fault listed for that call is
// used.
const velk_emu_fault* FaultFor(const velk_emu* emu, uint32_t call) {
  // The count is bounded here, not trusted: a state set from outside may hold any value.
  uint32_t count = emu->fault_count < VELK_EMU_MAX_FAULTS ? emu->fault_count : VELK_EMU_MAX_FAULTS;
  const velk_emu_fault* found = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    const velk_emu_fault* fault = &emu->faults[i];
    if (fault->call != call) continue;
    if (fault->kind == VELK_EMU_FAULT_REFUSE) return fault;
    found = fault;
  }
  return found;
}

int AddFault(velk_emu* emu, uint32_t call, uint8_t kind, uint8_t status) {
  // Read once: the index must be the count that was checked.
  uint32_t count = emu->fault_count;
  // When the table is full nothing is written and the caller gets 0.
  if (count >= VELK_EMU_MAX_FAULTS) return 0;
  emu->fault_count = count + 1;
  velk_emu_fault* fault = &emu->faults[count];
  fault->call = call;
  fault->kind = kind;
  fault->status = status;
  fault->reserved[0] = 0;
  fault->reserved[1] = 0;
  return 1;
}

// A configuration record comes as raw bytes of any alignment; its parts are read by copying.
struct ConfigHeader {
  uint8_t present;
  uint8_t version_major;
  uint8_t version_minor;
  uint8_t reserved1;
  uint16_t data_format;
  uint16_t reserved2;
  uint32_t fault_count;
};
// The header mirrors the config record's prefix exactly, so the fault table starts right where the
// header ends.
static_assert(sizeof(ConfigHeader) == offsetof(velk_emu_config, faults));

velk_emu_fault FaultAt(const uint8_t* config, uint32_t index) {
  velk_emu_fault fault;
  // memcpy reads an entry at any alignment of the caller's bytes.
  memcpy(&fault, config + offsetof(velk_emu_config, faults) + index * sizeof fault, sizeof fault);
  return fault;
}

bool FaultSound(const uint8_t* config, uint32_t index) {
  velk_emu_fault fault = FaultAt(config, index);
  // Call 0 is refused because counted calls start at 1 and 0 would never match.
  if (fault.call == 0 || fault.reserved[0] != 0 || fault.reserved[1] != 0) return false;
  if (fault.kind == VELK_EMU_FAULT_REFUSE) {
    if (fault.status != 0) return false;
  } else if (fault.kind != VELK_EMU_FAULT_STATUS) {
    return false;
  }
  // Only the same call with the same kind counts as a duplicate. A status fault and a refusal for
  // one call may coexist, and FaultFor then lets the refusal win.
  for (uint32_t i = 0; i < index; ++i) {
    velk_emu_fault other = FaultAt(config, i);
    if (other.call == fault.call && other.kind == fault.kind) return false;
  }
  return true;
}

bool ConfigSound(const ConfigHeader& header, const uint8_t* config) {
  if (header.present > 1 || header.reserved1 != 0 || header.reserved2 != 0) return false;
  if (header.fault_count > VELK_EMU_MAX_FAULTS) return false;
  for (uint32_t i = 0; i < header.fault_count; ++i) {
    if (!FaultSound(config, i)) return false;
  }
  return true;
}

}  // namespace

extern "C" {

uint8_t velk_emu_default_page_byte(uint32_t address) {
  // The value depends only on the low byte of the address: address 10 gives 245, and 0x10A gives
  // 245 too.
  return static_cast<uint8_t>(255 - (address & 0xFF));
}

void velk_emu_reset(velk_emu* emu) {
  memset(emu, 0, sizeof *emu);
  emu->present = 1;
  emu->version_major = 5;
  emu->version_minor = 2;
  emu->data_format = 0x0609;
  for (uint32_t a = 0; a < VELK_EMU_PAGE_SIZE; ++a) emu->page[a] = velk_emu_default_page_byte(a);
}

int velk_emu_configure(velk_emu* emu, const void* config, uint32_t size) {
  // The size must match the record exactly; anything shorter or longer is refused before any byte
  // is read.
  if (emu == nullptr || config == nullptr || size != sizeof(velk_emu_config)) return 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(config);
  ConfigHeader header;
  memcpy(&header, bytes, sizeof header);
  // The whole record is checked before reset, so a refused record leaves the state untouched.
  if (!ConfigSound(header, bytes)) return 0;
  // The reset also clears the trace, the call count, the wake state and every fault beyond those
  // copied below.
  velk_emu_reset(emu);
  emu->present = header.present;
  emu->version_major = header.version_major;
  emu->version_minor = header.version_minor;
  emu->data_format = header.data_format;
  // Only fault_count entries are copied; the rest of the table stays zeroed from the reset.
  memcpy(emu->faults, bytes + offsetof(velk_emu_config, faults),
         header.fault_count * sizeof emu->faults[0]);
  emu->fault_count = header.fault_count;
  memcpy(emu->page, bytes + offsetof(velk_emu_config, page), sizeof emu->page);
  return 1;
}

void velk_emu_config_of(const velk_emu* emu, velk_emu_config* config) {
  memset(config, 0, sizeof *config);
  config->present = emu->present;
  config->version_major = emu->version_major;
  config->version_minor = emu->version_minor;
  config->data_format = emu->data_format;
  // The count is bounded so that an out-of-range count set from outside cannot overrun either
  // table.
  uint32_t count = emu->fault_count < VELK_EMU_MAX_FAULTS ? emu->fault_count : VELK_EMU_MAX_FAULTS;
  memcpy(config->faults, emu->faults, count * sizeof emu->faults[0]);
  config->fault_count = count;
  memcpy(config->page, emu->page, sizeof config->page);
}

int velk_emu_open(const velk_emu* emu, const char* device_name) {
  if (!emu->present || device_name == nullptr) return 0;
  const char* expected = VELK_EMU_DEVICE_NAME;
  for (;; ++device_name, ++expected) {
    char a = *device_name;
    char b = *expected;
    // Only the caller's letters are folded to lower case; the expected name is compared as it
    // stands.
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return 0;
    // Reaching the terminator on both sides at once is the only match. A mismatch returns before
    // either string is read past its end.
    if (a == '\0') return 1;
  }
}

int velk_emu_control(velk_emu* emu, uint32_t control_code, const void* in, uint32_t in_size,
                     void* out, uint32_t out_size, uint32_t* bytes_returned) {
  // At its limit the counter stops: such a call is neither traced nor matched with a fault.
  uint32_t call = 0;
  // Calls are numbered from 1, so the first counted call is 1.
  if (emu->calls != kUncountedCalls) call = ++emu->calls;
  // Only the first VELK_EMU_TRACE_CAPACITY counted calls get a trace slot.
  velk_emu_exchange* traced = call >= 1 && call <= VELK_EMU_TRACE_CAPACITY
                                  ? &emu->trace[call - 1]
                                  : static_cast<velk_emu_exchange*>(nullptr);
  if (bytes_returned != nullptr) *bytes_returned = 0;

  bool buffersFit = in != nullptr && out != nullptr && in_size == VELK_EMU_RECORD_SIZE &&
                    out_size == VELK_EMU_RECORD_SIZE;
  Record r;
  // With wrong buffers nothing is read from in, so the trace records an all-zero request.
  if (buffersFit)
    memcpy(r, in, sizeof r);
  else
    memset(r, 0, sizeof r);
  if (traced != nullptr) {
    traced->control_code = control_code;
    memcpy(traced->request, r, sizeof r);
  }

  const velk_emu_fault* fault = call == 0 ? nullptr : FaultFor(emu, call);
  uint8_t outcome = VELK_EMU_ANSWERED;
  bool tookEffect = false;
  // Invalid calls fail before any fault applies. Refused and injected calls never reach Handle, so
  // they leave the page and the wake state as they were.
  if (!buffersFit || !KnownCode(control_code)) {
    outcome = VELK_EMU_INVALID;
  } else if (fault != nullptr && fault->kind == VELK_EMU_FAULT_REFUSE) {
    outcome = VELK_EMU_REFUSED;
  } else if (fault != nullptr) {
    outcome = VELK_EMU_INJECTED;
    // An injected reply is the request with only the status byte replaced.
    r[kStatusAt] = fault->status;
  } else {
    // Handle rewrites the payload only for the version query and transactions, whose wake-up
    // step does not look at it, so the byte a send carried is still in place afterwards.
    r[kStatusAt] = Handle(emu, control_code, r);
    tookEffect = r[kStatusAt] == VELK_EMU_STATUS_OK;
    if (tookEffect) TrackWakeUp(emu, control_code, r);
  }
  // Any call that did not take effect, injected or refused ones included, breaks the wake-up
  // sequence.
  if (!tookEffect) emu->wake_step = 0;
  // This is updated for every call, invalid ones included, because ParamCFor reads it on the next
  // call.
  emu->previous_code = control_code;

  if (traced != nullptr) {
    traced->outcome = outcome;
    memcpy(traced->reply, r, sizeof r);
  }
  // Returning before the copy leaves out untouched on failure. The work was done in the local
  // record, so an in that is also out stays intact too.
  if (outcome == VELK_EMU_INVALID || outcome == VELK_EMU_REFUSED) return 0;
  memcpy(out, r, sizeof r);
  if (bytes_returned != nullptr) *bytes_returned = VELK_EMU_RECORD_SIZE;
  return 1;
}

int velk_emu_inject_status(velk_emu* emu, uint32_t call, uint8_t status) {
  // A status fault may carry any status, 0 included.
  return AddFault(emu, call, VELK_EMU_FAULT_STATUS, status);
}

int velk_emu_refuse_call(velk_emu* emu, uint32_t call) {
  // A refusal always carries status 0, which is the only value FaultSound accepts for one.
  return AddFault(emu, call, VELK_EMU_FAULT_REFUSE, 0);
}

const velk_emu_exchange* velk_emu_traced(const velk_emu* emu, uint32_t call) {
  // The check against calls rejects a slot that has not been filled yet since the last reset.
  if (call == 0 || call > emu->calls || call > VELK_EMU_TRACE_CAPACITY) return nullptr;
  return &emu->trace[call - 1];
}

}  // extern "C"
