// The emulated driver is the peer every other test leans on, so its own rules are pinned here,
// with records built by hand rather than by the product's channel.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "emulator/core/velk_emu.h"

namespace {

using Record = std::array<std::uint8_t, VELK_EMU_RECORD_SIZE>;

// Offset 27 holds the mode byte of a transact frame, and offset 28 starts its command and data.
// Version replies are also written from offset 28. Byte 0 of every record carries the status the
// emulator answers with.
constexpr std::size_t kMode = 27;
constexpr std::size_t kPayload = 28;

// Writes least significant byte first. For example, paramC 400000 (0x00061A80) lands as 80 1A 06
// 00 in bytes 12 to 15.
void Put32(Record& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Same little-endian order on two bytes: 0x379 becomes 79 03 at bytes 22 and 23.
void Put16(Record& r, std::size_t at, std::uint16_t v) {
  r[at] = static_cast<std::uint8_t>(v);
  r[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A record as the driver expects it for the first parallel port.
Record Defaults(std::uint32_t paramC = 400000) {
  // Zero-initialized, so every byte not set below stays zero, including the status byte 0 and byte
  // 21. The malformed cases WriteWithStaleStatusByte and WriteWithReservedByteSet show that the
  // driver refuses a record where either of these is nonzero.
  Record r{};
  Put32(r, 4, 100);
  Put32(r, 8, 5);
  Put32(r, 12, paramC);
  Put16(r, 16, 0x378);
  r[18] = 0xFE;
  r[20] = 1;
  Put16(r, 22, 0x379);
  r[24] = 8;
  r[26] = 0xE6;
  return r;
}

// Starts from Defaults, so only the mode and the listed payload bytes differ from a default
// record. Payload bytes after the list stay zero.
Record Frame(std::uint8_t mode, std::initializer_list<std::uint8_t> payload) {
  Record r = Defaults();
  r[kMode] = mode;
  std::size_t i = kPayload;
  for (std::uint8_t b : payload) r[i++] = b;
  return r;
}

// SetUp resets emu_ before each test, so the call counter, fault table and awake flag start fresh.
// emu_.calls + 1 is then always the number the next call will get.
class EmulatorTest : public testing::Test {
 protected:
  void SetUp() override { velk_emu_reset(&emu_); }

  // One call with the record as in and out buffer, as the Windows channel makes it.
  bool Call(std::uint32_t code, Record& r) {
    // The record's own storage is passed as both in and out buffer with 60 bytes each way. A
    // nonzero return only means the call was answered; the status the driver gave is in r[0].
    std::uint32_t returned = 0;
    return velk_emu_control(&emu_, code, r.data(), 60, r.data(), 60, &returned) != 0;
  }

  // A send at the timing the protocol gives it: 0x00, and 0xFF right after a wake, go fast.
  std::uint8_t Send(std::uint8_t byte) {
    // The decision reads emu_.previous_code, so a 0xFF goes fast only when the call just before it
    // was a wake. In WakeUp, 0x00 goes at 40000 for its value, the wake goes at 40000, and 0xFF
    // goes at 40000 because the wake preceded it. A lone 0xFF would go at 400000.
    bool fast = byte == 0x00 || emu_.previous_code == VELK_EMU_IOCTL_WAKE;
    return SendTimed(byte, fast ? 40000 : 400000);
  }

  // EXPECT_TRUE only checks that the call was answered. Whether the byte was accepted is the
  // returned status, which tests like the 'z' and 'f' steps compare against
  // VELK_EMU_STATUS_PORT_ERROR.
  std::uint8_t SendTimed(std::uint8_t byte, std::uint32_t paramC) {
    Record r = Defaults(paramC);
    r[kPayload] = byte;
    EXPECT_TRUE(Call(VELK_EMU_IOCTL_SEND_BYTE, r));
    return r[0];
  }

  // Always sent at paramC 40000. The case WakeWithNormalParamC shows that a wake at 400000 gets a
  // nonzero status.
  std::uint8_t Wake() {
    Record r = Defaults(40000);
    EXPECT_TRUE(Call(VELK_EMU_IOCTL_WAKE, r));
    return r[0];
  }

  // Only this exact order with nothing in between wakes the instrument. The WakeSequenceTest cases
  // show that inserting a version query or an identify breaks it.
  void WakeUp() {
    Send(0x00);
    Wake();
    Send(0xFF);
  }

  // Status of an identify transaction: 0 only when the instrument is awake.
  std::uint8_t Identify() {
    // Mode 1 with command 0x00 is the identify request; the same command in mode 0 is refused
    // (IdentifyInModeZero).
    Record r = Frame(1, {0x00});
    EXPECT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, r));
    return r[0];
  }

  // Value-initialized here and reset again in SetUp before each test body.
  velk_emu emu_{};
};

TEST_F(EmulatorTest, AnswersVersionQueryWithConfiguredVersionAndText) {
  Record r = Defaults();
  // Filling the payload with 0xAA means a text without its own terminator would run into those
  // bytes. So the length check below also proves that the emulator writes a zero byte within the
  // record.
  std::fill(r.begin() + kPayload, r.end(), 0xAA);
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_GET_VERSION, r));
  EXPECT_EQ(r[0], 0);
  // The minor version comes first, then the major. The defaults read as minor 2, major 5, and
  // after setting 6.0 the bytes become 0 then 6.
  EXPECT_EQ(r[kPayload], 2);
  EXPECT_EQ(r[kPayload + 1], 5);
  std::string text(reinterpret_cast<const char*>(&r[kPayload + 2]));
  EXPECT_FALSE(text.empty());
  EXPECT_LT(text.size(), 30U);

  // Fields are read straight from the state on each query, so changing them needs no reset.
  emu_.version_major = 6;
  emu_.version_minor = 0;
  Record again = Defaults();
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_GET_VERSION, again));
  EXPECT_EQ(again[kPayload], 0);
  EXPECT_EQ(again[kPayload + 1], 6);
}

TEST_F(EmulatorTest, OpensOnlyItsOwnNameAndOnlyWhenPresent) {
  // In C++ source this literal is the device path \\.\velk_502. The cases below show that the
  // match ignores letter case but requires the exact prefix and no extra digits, and that a null
  // name is refused.
  EXPECT_EQ(velk_emu_open(&emu_, "\\\\.\\velk_502"), 1);
  EXPECT_EQ(velk_emu_open(&emu_, "\\\\.\\VELK_502"), 1);
  EXPECT_EQ(velk_emu_open(&emu_, "\\\\.\\velk_501"), 0);
  EXPECT_EQ(velk_emu_open(&emu_, "\\\\.\\velk_5021"), 0);
  EXPECT_EQ(velk_emu_open(&emu_, "velk_502"), 0);
  EXPECT_EQ(velk_emu_open(&emu_, nullptr), 0);
  // Even the right name fails once present is cleared.
  emu_.present = 0;
  EXPECT_EQ(velk_emu_open(&emu_, "\\\\.\\velk_502"), 0);
}

TEST_F(EmulatorTest, InstrumentSleepsUntilWokenAndAgainAfterFinish) {
  EXPECT_EQ(Identify(), VELK_EMU_STATUS_NO_SIGNAL);
  WakeUp();
  EXPECT_EQ(Identify(), 0);
  WakeUp();  // waking an awake instrument keeps it awake
  EXPECT_EQ(Identify(), 0);
  // Mode 0 with command 0x10 is the finish request. It answers 0 and puts the instrument back to
  // sleep, so the next identify reports no signal.
  Record finish = Frame(0, {0x10});
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, finish));
  EXPECT_EQ(finish[0], 0);
  EXPECT_EQ(Identify(), VELK_EMU_STATUS_NO_SIGNAL);
}

TEST_F(EmulatorTest, IdentifyReportsDataFormatLittleEndianAndFixedIdentification) {
  // The configured format comes back low byte first: 0x34 at payload offset 1, then 0x12. The
  // bytes after it do not depend on any field set here.
  emu_.data_format = 0x1234;
  WakeUp();
  Record r = Frame(1, {0x00});
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, r));
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[kPayload + 1], 0x34);
  EXPECT_EQ(r[kPayload + 2], 0x12);
  EXPECT_EQ(r[kPayload + 3], 0x17);
  EXPECT_EQ(r[kPayload + 4], 0x01);
  // Bytes 5 and 6 are read little-endian. 701 is 0x02BD, so byte 5 is 0xBD and byte 6 is 0x02.
  EXPECT_EQ(r[kPayload + 5] | (r[kPayload + 6] << 8), 701);
}

// Each sequence of calls before an identify, and whether it wakes the instrument.
struct WakeCase {
  // Used as the suffix of the generated test name, so it must be a valid identifier.
  const char* name;
  // 0 = send 0x00, W = wake, F = send 0xFF, V = version query, I = identify; z and f send 0x00
  // and 0xFF at the normal timing instead of the fast one, R and S are described below.
  std::string steps;
  // The expected outcome of the identify run after all steps.
  bool awake;
};

// Inherits the fixture, so every sequence starts from a freshly reset emulator.
class WakeSequenceTest : public EmulatorTest, public testing::WithParamInterface<WakeCase> {};

TEST_P(WakeSequenceTest, WakesOnlyOnTheExactSequence) {
  // Steps run in order against the same state. A character the switch does not list makes no call.
  for (char step : GetParam().steps) {
    // Built at wake timing for the 'R' step. The 'V' step replaces it with normal timing because a
    // version query at 40000 is itself refused (VersionAtWakeParamC).
    Record r = Defaults(40000);
    switch (step) {
      case '0':
        Send(0x00);
        break;
      case 'W':
        Wake();
        break;
      case 'F':
        Send(0xFF);
        break;
      case 'z':
        // A 0x00 at normal timing is answered with PORT_ERROR, and the LowByteAtNormalTiming case
        // shows the wake that follows then does not count.
        EXPECT_EQ(SendTimed(0x00, 400000), VELK_EMU_STATUS_PORT_ERROR);
        break;
      case 'f':
        EXPECT_EQ(SendTimed(0xFF, 400000), VELK_EMU_STATUS_PORT_ERROR);
        break;
      case 'V':
        r = Defaults();
        // The result is ignored; the query only has to be a call between the low byte and the
        // wake.
        Call(VELK_EMU_IOCTL_GET_VERSION, r);
        break;
      case 'I':
        Identify();
        break;
      case 'R': {  // the third step refused
        // Arms a refusal for the next call, which then fails outright. The case "0WR" shows that a
        // refused 0xFF does not complete the wake.
        velk_emu_refuse_call(&emu_, emu_.calls + 1);
        r[kPayload] = 0xFF;
        EXPECT_FALSE(Call(VELK_EMU_IOCTL_SEND_BYTE, r));
        break;
      }
      case 'S':  // the wake step answered with an injected status
        // The wake is answered with status 2 and has no effect, so the 0xFF after it finds no wake
        // to follow.
        velk_emu_inject_status(&emu_, emu_.calls + 1, 2);
        Wake();
        break;
    }
  }
  // Identify returns 0 only when awake, so this compares the real state with the case's
  // expectation.
  EXPECT_EQ(Identify() == 0, GetParam().awake);
}

// RepeatedStart shows extra 0x00 sends before the wake are tolerated. BrokenThenExact shows a
// broken attempt does not block a later exact one.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WakeSequenceTest,
    testing::Values(WakeCase{"Exact", "0WF", true}, WakeCase{"RepeatedStart", "00WF", true},
                    WakeCase{"NoLowByte", "WF", false}, WakeCase{"NoWake", "0F", false},
                    WakeCase{"WrongOrder", "W0F", false}, WakeCase{"HighFirst", "F0W", false},
                    WakeCase{"VersionBetween", "0VWF", false},
                    WakeCase{"IdentifyBetween", "0WIF", false},
                    WakeCase{"LastStepRefused", "0WR", false},
                    WakeCase{"WakeWithInjectedStatus", "0SF", false},
                    WakeCase{"BrokenThenExact", "0W00WF", true},
                    // Fast timing only around the wake call itself, or not for the low byte.
                    WakeCase{"HighByteAtNormalTiming", "0Wf", false},
                    WakeCase{"LowByteAtNormalTiming", "zWF", false}),
    [](const testing::TestParamInfo<WakeCase>& info) { return info.param.name; });

TEST_F(EmulatorTest, ReadsAndWritesItsPage) {
  WakeUp();
  // In every write frame in this file the command byte is 0x32 plus the length. Here 0x35 = 0x32 +
  // 3 writes three bytes from address 100, and 0x3A carries eight.
  Record write = Frame(1, {0x35, 100, 3, 0x11, 0x22, 0x33});
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, write));
  EXPECT_EQ(write[0], 0);
  // Reading five bytes from 99 covers one untouched byte on each side of the write. This shows the
  // write landed at 100 to 102 and did not spill.
  Record read = Frame(1, {0x22, 99, 5});
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, read));
  EXPECT_EQ(read[0], 0);
  const std::uint8_t expected[] = {velk_emu_default_page_byte(99), 0x11, 0x22, 0x33,
                                   velk_emu_default_page_byte(103)};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(read[kPayload + 1 + i], expected[i]) << i;
  EXPECT_EQ(emu_.page[100], 0x11);
  EXPECT_EQ(emu_.page[103], velk_emu_default_page_byte(103));
}

struct MalformedCase {
  const char* name;
  std::uint32_t code;
  Record record;
  // When set, the test issues one more wake first, so the malformed call is the one that directly
  // follows a wake.
  bool rightAfterWake = false;  // sent as the call that follows a wake
};

// Takes the record by value, so shared records such as kWrite8 stay unchanged for the other cases.
Record With(Record r, std::size_t at, std::uint8_t value) {
  r[at] = value;
  return r;
}

// Rewrites only paramC, the timing word at offset 12.
Record Retimed(Record r, std::uint32_t paramC) {
  Put32(r, 12, paramC);
  return r;
}

class MalformedRequestTest : public EmulatorTest,
                             public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedRequestTest, GetsNonzeroStatusAndChangesNoMemory) {
  // The instrument is woken first so a nonzero status cannot come merely from it being asleep.
  WakeUp();
  if (GetParam().rightAfterWake) {
    // Waking an already awake instrument still answers 0.
    ASSERT_EQ(Wake(), 0);
  }
  Record r = GetParam().record;
  ASSERT_TRUE(Call(GetParam().code, r));
  EXPECT_NE(r[0], 0);
  // Checking every address, not only the target 32, catches a write that landed anywhere in the
  // page.
  for (std::uint32_t a = 0; a < VELK_EMU_PAGE_SIZE; ++a) {
    ASSERT_EQ(emu_.page[a], velk_emu_default_page_byte(a)) << "address " << a;
  }
  EXPECT_EQ(emu_.awake, 1) << "a refused call put the instrument to sleep";
}

// Unlike Send, the caller picks both the byte and its timing, so the tests can pair a byte with
// the wrong timing.
Record Sent(std::uint8_t byte, std::uint32_t paramC) {
  Record r = Defaults(paramC);
  r[kPayload] = byte;
  return r;
}

// A well-formed eight-byte write at address 32. Each malformed case changes one thing in it or
// builds another frame.
const Record kWrite8 = Frame(1, {0x3A, 32, 8, 1, 2, 3, 4, 5, 6, 7, 8});

// Write and read lengths stop at 8, and a transfer may not cross the last address 255. For
// example, 250 plus 8 bytes and 255 plus 2 bytes both go past it.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedRequestTest,
    testing::Values(
        MalformedCase{"WriteInModeZero", VELK_EMU_IOCTL_TRANSACT, With(kWrite8, kMode, 0)},
        MalformedCase{"WriteLengthZero", VELK_EMU_IOCTL_TRANSACT, Frame(1, {0x32, 32, 0, 1, 2, 3})},
        MalformedCase{"WriteLengthNine", VELK_EMU_IOCTL_TRANSACT,
                      Frame(1, {0x3B, 32, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
        MalformedCase{"WriteCommandDisagreesWithLength", VELK_EMU_IOCTL_TRANSACT,
                      With(kWrite8, kPayload + 2, 7)},
        MalformedCase{"WritePastPageEnd", VELK_EMU_IOCTL_TRANSACT,
                      With(kWrite8, kPayload + 1, 250)},
        MalformedCase{"WriteToSecondPort", VELK_EMU_IOCTL_TRANSACT, With(kWrite8, 17, 0x02)},
        MalformedCase{"WriteWithOtherStatusPort", VELK_EMU_IOCTL_TRANSACT, With(kWrite8, 22, 0x7A)},
        MalformedCase{"WriteWithOtherParamA", VELK_EMU_IOCTL_TRANSACT, With(kWrite8, 4, 99)},
        MalformedCase{"WriteWithWakeParamC", VELK_EMU_IOCTL_TRANSACT, Retimed(kWrite8, 40000)},
        MalformedCase{"WriteWithStaleStatusByte", VELK_EMU_IOCTL_TRANSACT, With(kWrite8, 0, 2)},
        MalformedCase{"WriteWithReservedByteSet", VELK_EMU_IOCTL_TRANSACT, With(kWrite8, 21, 1)},
        MalformedCase{"ReadLengthNine", VELK_EMU_IOCTL_TRANSACT, Frame(1, {0x22, 0, 9})},
        MalformedCase{"ReadPastPageEnd", VELK_EMU_IOCTL_TRANSACT, Frame(1, {0x22, 255, 2})},
        MalformedCase{"ReadInModeZero", VELK_EMU_IOCTL_TRANSACT, Frame(0, {0x22, 0, 8})},
        MalformedCase{"IdentifyInModeZero", VELK_EMU_IOCTL_TRANSACT, Frame(0, {0x00})},
        MalformedCase{"FinishInModeOne", VELK_EMU_IOCTL_TRANSACT, Frame(1, {0x10})},
        MalformedCase{"UnknownCommand", VELK_EMU_IOCTL_TRANSACT, Frame(1, {0x44, 32, 1, 9})},
        MalformedCase{"WakeWithPayloadByte", VELK_EMU_IOCTL_WAKE,
                      With(Defaults(40000), kPayload, 0xFF)},
        MalformedCase{"WakeWithNormalParamC", VELK_EMU_IOCTL_WAKE, Defaults()},
        MalformedCase{"SendOfAnotherByte", VELK_EMU_IOCTL_SEND_BYTE, Sent(0x55, 400000)},
        MalformedCase{"SendOfAnotherByteAfterWake", VELK_EMU_IOCTL_SEND_BYTE, Sent(0x01, 40000),
                      true},
        MalformedCase{"SendLowAtNormalParamC", VELK_EMU_IOCTL_SEND_BYTE, Sent(0x00, 400000)},
        MalformedCase{"SendHighAfterWakeAtNormalParamC", VELK_EMU_IOCTL_SEND_BYTE,
                      Sent(0xFF, 400000), true},
        MalformedCase{"SendHighOtherwiseAtWakeParamC", VELK_EMU_IOCTL_SEND_BYTE, Sent(0xFF, 40000)},
        MalformedCase{"VersionAtWakeParamC", VELK_EMU_IOCTL_GET_VERSION, Defaults(40000)},
        MalformedCase{"IdentifyRightAfterWakeAtWakeParamC", VELK_EMU_IOCTL_TRANSACT,
                      Retimed(Frame(1, {0x00}), 40000), true}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST_F(EmulatorTest, InjectedStatusEchoesRequestAndHasNoEffect) {
  WakeUp();
  // Returns 1 when the fault fits in the table.
  ASSERT_EQ(velk_emu_inject_status(&emu_, emu_.calls + 1, 37), 1);
  Record r = kWrite8;
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, r));
  Record expected = kWrite8;
  expected[0] = 37;
  // The reply is the request unchanged except for the injected status in byte 0. The trace marks
  // the call as injected rather than answered.
  EXPECT_EQ(r, expected);
  EXPECT_EQ(emu_.page[32], velk_emu_default_page_byte(32));
  EXPECT_EQ(velk_emu_traced(&emu_, emu_.calls)->outcome, VELK_EMU_INJECTED);
}

TEST_F(EmulatorTest, InjectedStatusZeroIsStillAFaultWithoutEffect) {
  WakeUp();
  ASSERT_EQ(velk_emu_inject_status(&emu_, emu_.calls + 1, 0), 1);
  Record r = kWrite8;
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, r));
  // kWrite8 already has status 0, so the injected reply is byte-for-byte the request.
  EXPECT_EQ(r, kWrite8) << "the reply is the request with status 0";
  EXPECT_EQ(emu_.page[32], velk_emu_default_page_byte(32)) << "the write took effect";
  EXPECT_EQ(velk_emu_traced(&emu_, emu_.calls)->outcome, VELK_EMU_INJECTED);

  // In a wake-up sequence it breaks the sequence like any call without effect.
  Record finish = Frame(0, {0x10});
  // The finish puts the instrument to sleep first, otherwise the final identify would pass on the
  // earlier wake.
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_TRANSACT, finish));
  Send(0x00);
  velk_emu_inject_status(&emu_, emu_.calls + 1, 0);
  Wake();
  Send(0xFF);
  EXPECT_EQ(Identify(), VELK_EMU_STATUS_NO_SIGNAL);
}

TEST_F(EmulatorTest, RefusedCallFailsLeavesRecordAndHasNoEffect) {
  WakeUp();
  ASSERT_EQ(velk_emu_refuse_call(&emu_, emu_.calls + 1), 1);
  Record r = kWrite8;
  // Preset to 99 and paired with a separate 0xEE-filled output buffer, so that any write by the
  // refused call would show.
  std::uint32_t returned = 99;
  Record out{};
  out.fill(0xEE);
  EXPECT_EQ(
      velk_emu_control(&emu_, VELK_EMU_IOCTL_TRANSACT, r.data(), 60, out.data(), 60, &returned), 0);
  EXPECT_EQ(returned, 0U);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(emu_.page[32], velk_emu_default_page_byte(32));
  // The instrument stays awake: the refused call never reached it.
  EXPECT_EQ(Identify(), 0);
}

TEST_F(EmulatorTest, RefusalWinsOverInjectedStatusForTheSameCall) {
  // Both faults target call 1. The refusal takes precedence, so the call fails instead of
  // answering status 2.
  velk_emu_inject_status(&emu_, 1, 2);
  velk_emu_refuse_call(&emu_, 1);
  Record r = Defaults();
  EXPECT_FALSE(Call(VELK_EMU_IOCTL_GET_VERSION, r));
}

TEST_F(EmulatorTest, UnknownCodeOrWrongBufferSizesFailTheCall) {
  Record r = Defaults();
  // An unlisted control code fails the call, as does an input length of 59 or an output length of
  // 61.
  EXPECT_FALSE(Call(0x222004, r));
  std::uint32_t returned = 0;
  EXPECT_EQ(
      velk_emu_control(&emu_, VELK_EMU_IOCTL_GET_VERSION, r.data(), 59, r.data(), 60, &returned),
      0);
  EXPECT_EQ(
      velk_emu_control(&emu_, VELK_EMU_IOCTL_GET_VERSION, r.data(), 60, r.data(), 61, &returned),
      0);
  // Failed calls are still counted and traced, here as calls 1 to 3.
  EXPECT_EQ(emu_.calls, 3U);
  EXPECT_EQ(velk_emu_traced(&emu_, 1)->outcome, VELK_EMU_INVALID);
}

TEST_F(EmulatorTest, FaultTableHasFixedRoom) {
  for (std::uint32_t i = 0; i < VELK_EMU_MAX_FAULTS; ++i) {
    // Each inject returns 1 until the table holds VELK_EMU_MAX_FAULTS entries. A further fault of
    // the other kind still gets 0.
    ASSERT_EQ(velk_emu_inject_status(&emu_, i + 1, 1), 1);
  }
  EXPECT_EQ(velk_emu_refuse_call(&emu_, 99), 0);
}

// A state may come from outside (a kernel driver's caller): whatever its counters hold, the core
// stays inside its tables. The sanitizer run checks the reads; these check what is written.
TEST_F(EmulatorTest, CallCounterAtItsLimitStopsCountingAndTracing) {
  // One below the maximum. The first call brings the counter to its limit, and the second must
  // leave it there.
  emu_.calls = 0xFFFFFFFEu;
  velk_emu before = emu_;
  Record r = Defaults();
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_GET_VERSION, r));
  EXPECT_EQ(emu_.calls, 0xFFFFFFFFu);
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_GET_VERSION, r));
  EXPECT_EQ(r[kPayload + 1], 5) << "a call past the limit is still answered";
  EXPECT_EQ(emu_.calls, 0xFFFFFFFFu) << "the counter wrapped";
  // The snapshot was taken before either call, so neither call past the trace's room wrote an
  // entry or consumed a fault.
  EXPECT_EQ(std::memcmp(emu_.trace, before.trace, sizeof emu_.trace), 0);
  EXPECT_EQ(std::memcmp(emu_.faults, before.faults, sizeof emu_.faults), 0);
  EXPECT_EQ(emu_.fault_count, 0U);
  EXPECT_EQ(velk_emu_traced(&emu_, 0xFFFFFFFFu), nullptr);
}

TEST_F(EmulatorTest, FaultCountBeyondTheTableReadsOnlyTheTable) {
  // A status for call 1, then a count beyond the table. The call still gets status 7, so the
  // lookup reads the table's real entries.
  velk_emu_inject_status(&emu_, 1, 7);
  emu_.fault_count = 0xFFFFFFFFu;
  Record r = Defaults();
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_GET_VERSION, r));
  EXPECT_EQ(r[0], 7);
  EXPECT_EQ(velk_emu_refuse_call(&emu_, 2), 0) << "a full table took another fault";
  velk_emu_config config;
  velk_emu_config_of(&emu_, &config);
  // The reported count is capped at the table's size.
  EXPECT_EQ(config.fault_count, std::uint32_t{VELK_EMU_MAX_FAULTS});
}

TEST_F(EmulatorTest, TraceKeepsCodeRequestAndReplyOfEveryCallItHasRoomFor) {
  Record version = Defaults();
  Record request = version;
  ASSERT_TRUE(Call(VELK_EMU_IOCTL_GET_VERSION, version));
  const velk_emu_exchange* first = velk_emu_traced(&emu_, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->control_code, VELK_EMU_IOCTL_GET_VERSION);
  EXPECT_EQ(first->outcome, VELK_EMU_ANSWERED);
  // The trace keeps the request as sent and the reply as written back into the same buffer.
  EXPECT_EQ(std::memcmp(first->request, request.data(), 60), 0);
  EXPECT_EQ(std::memcmp(first->reply, version.data(), 60), 0);

  // Each fast send only advances the counter. With the version call first, the total is the
  // capacity plus six.
  for (int i = 0; i < VELK_EMU_TRACE_CAPACITY + 5; ++i) Send(0x00);
  EXPECT_EQ(emu_.calls, VELK_EMU_TRACE_CAPACITY + 6U);
  EXPECT_NE(velk_emu_traced(&emu_, VELK_EMU_TRACE_CAPACITY), nullptr);
  EXPECT_EQ(velk_emu_traced(&emu_, VELK_EMU_TRACE_CAPACITY + 1), nullptr);
  // Call numbers start at 1, so 0 has no entry, and calls past the capacity are not traced.
  EXPECT_EQ(velk_emu_traced(&emu_, 0), nullptr);
}

}  // namespace

namespace {

// A configuration as a harness sends it: a page of its own, version 6.1, two faults.
velk_emu_config GoodConfig() {
  // Two faults on call 3, one of each kind, are accepted. The same kind twice for one call is
  // refused (SameCallTwiceForOneKind).
  velk_emu_config config{};
  config.present = 1;
  config.version_major = 6;
  config.version_minor = 1;
  config.data_format = 0x1234;
  config.fault_count = 2;
  config.faults[0].call = 3;
  config.faults[0].kind = VELK_EMU_FAULT_STATUS;
  config.faults[0].status = 2;
  config.faults[1].call = 3;
  config.faults[1].kind = VELK_EMU_FAULT_REFUSE;
  // Truncated to a byte: address 255 holds 1275 mod 256 = 251.
  for (int a = 0; a < VELK_EMU_PAGE_SIZE; ++a) config.page[a] = static_cast<std::uint8_t>(a * 5);
  return config;
}

TEST(EmulatorConfig, RecordLayoutIsTheSameForEveryCaller) {
  // Page at 524 = 12 + 64 × 8, after a 12-byte header and 64 eight-byte faults. Every caller must
  // build the record with these offsets.
  EXPECT_EQ(sizeof(velk_emu_fault), 8U);
  EXPECT_EQ(sizeof(velk_emu_config), 12U + 64 * 8 + 256);
  EXPECT_EQ(offsetof(velk_emu_config, data_format), 4U);
  EXPECT_EQ(offsetof(velk_emu_config, fault_count), 8U);
  EXPECT_EQ(offsetof(velk_emu_config, faults), 12U);
  EXPECT_EQ(offsetof(velk_emu_config, page), 524U);
}

TEST(EmulatorConfig, SoundRecordResetsTheEmulatorAndSetsItUp) {
  velk_emu emu;
  velk_emu_reset(&emu);
  Record r = Defaults();
  std::uint32_t returned = 0;
  // Making one call and setting awake before configuring shows that configure clears both: calls
  // goes back to 0 and awake to 0.
  velk_emu_control(&emu, VELK_EMU_IOCTL_GET_VERSION, r.data(), 60, r.data(), 60, &returned);
  emu.awake = 1;
  velk_emu_config config = GoodConfig();
  ASSERT_EQ(velk_emu_configure(&emu, &config, sizeof config), 1);
  EXPECT_EQ(emu.present, 1);
  EXPECT_EQ(emu.version_major, 6);
  EXPECT_EQ(emu.version_minor, 1);
  EXPECT_EQ(emu.data_format, 0x1234);
  EXPECT_EQ(emu.page[255], static_cast<std::uint8_t>(255 * 5));
  EXPECT_EQ(emu.fault_count, 2U);
  EXPECT_EQ(emu.calls, 0U);
  EXPECT_EQ(emu.awake, 0);
  velk_emu_config back;
  velk_emu_config_of(&emu, &back);
  // Reading the configuration back gives the exact bytes that were sent.
  EXPECT_EQ(std::memcmp(&back, &config, sizeof config), 0);
}

struct BadConfigCase {
  const char* name;
  // Mutates a copy of GoodConfig into the bad record.
  void (*spoil)(velk_emu_config&);
  // Added to the record's size to form the length passed, e.g. -1 for OneByteShort and minus the
  // whole size for Empty.
  std::int64_t sizeChange;
};

class BadConfigTest : public testing::TestWithParam<BadConfigCase> {};

TEST_P(BadConfigTest, IsRefusedWholeAndChangesNothing) {
  velk_emu emu;
  velk_emu_reset(&emu);
  // A pending fault and the awake flag make any partial reset or partial apply visible in the
  // comparison below.
  velk_emu_inject_status(&emu, 9, 1);
  emu.awake = 1;
  velk_emu before = emu;
  // One byte of room past the record, so that a size one too large still reads valid memory.
  std::array<std::uint8_t, sizeof(velk_emu_config) + 1> buffer{};
  velk_emu_config config = GoodConfig();
  GetParam().spoil(config);
  std::memcpy(buffer.data() + 1, &config, sizeof config);
  auto size = static_cast<std::uint32_t>(std::int64_t{sizeof config} + GetParam().sizeChange);
  // At an odd address: a kernel buffer is aligned, a fuzzer's need not be.
  EXPECT_EQ(velk_emu_configure(&emu, buffer.data() + 1, size), 0);
  // The whole state must equal the snapshot byte for byte, so a refused record leaves no partial
  // change.
  EXPECT_EQ(std::memcmp(&emu, &before, sizeof emu), 0);
}

// A refusal fault must carry status 0, and fault count 65 is past the table. In the last case the
// bad kind at faults[5] lies beyond the count of 2 and is ignored, while call 0 at faults[1] is
// within it and causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Records, BadConfigTest,
    testing::Values(
        BadConfigCase{"OneByteShort", [](velk_emu_config&) {}, -1},
        BadConfigCase{"OneByteLong", [](velk_emu_config&) {}, 1},
        BadConfigCase{"Empty", [](velk_emu_config&) {}, -std::int64_t{sizeof(velk_emu_config)}},
        BadConfigCase{"PresentTwo", [](velk_emu_config& c) { c.present = 2; }, 0},
        BadConfigCase{"FirstReservedByte", [](velk_emu_config& c) { c.reserved1 = 1; }, 0},
        BadConfigCase{"SecondReservedWord", [](velk_emu_config& c) { c.reserved2 = 0x100; }, 0},
        BadConfigCase{"FaultCountPastTheTable", [](velk_emu_config& c) { c.fault_count = 65; }, 0},
        BadConfigCase{"FaultCountAtItsLimit",
                      [](velk_emu_config& c) { c.fault_count = 0xFFFFFFFFu; }, 0},
        BadConfigCase{"FaultForCallZero", [](velk_emu_config& c) { c.faults[0].call = 0; }, 0},
        BadConfigCase{"FaultOfUnknownKind", [](velk_emu_config& c) { c.faults[1].kind = 2; }, 0},
        BadConfigCase{"RefusalWithStatus", [](velk_emu_config& c) { c.faults[1].status = 3; }, 0},
        BadConfigCase{"FaultReservedByte", [](velk_emu_config& c) { c.faults[0].reserved[1] = 1; },
                      0},
        BadConfigCase{"SameCallTwiceForOneKind",
                      [](velk_emu_config& c) {
                        c.fault_count = 3;
                        c.faults[2] = c.faults[0];
                        c.faults[2].status = 5;
                      },
                      0},
        BadConfigCase{"BadFaultPastTheCountIsIgnoredButBadOneWithinIsNot",
                      [](velk_emu_config& c) {
                        c.faults[5].kind = 9;
                        c.faults[1].call = 0;
                      },
                      0}),
    [](const testing::TestParamInfo<BadConfigCase>& info) { return info.param.name; });

TEST(EmulatorConfig, NullBufferIsRefused) {
  velk_emu emu;
  velk_emu_reset(&emu);
  // A null buffer is refused even with the correct size.
  EXPECT_EQ(velk_emu_configure(&emu, nullptr, sizeof(velk_emu_config)), 0);
}

}  // namespace
