/*
 * Tests qx17_link's driver commands (QueryDriver, WakeInstrument, IdentifyInstrument, FinishLink)
 * by reading the raw request records the recording seam captured: control code, port bytes 16 and
 * 17, Mode at 27, payload from 28 and ParamC. Fake().respond replaces the emulator's reply so a
 * test can force a status or payload. QueryDriver opens the channel; the closed-channel tests show
 * the other commands send nothing without it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "link/qx17_link.h"
#include "tests/support/expected_bytes.h"
#include "tests/support/fresh_process.h"
#include "tests/support/recording_seam.h"

namespace {

using recording_seam::CallKind;
using recording_seam::Fake;
using recording_seam::Record;

// Offset of the first payload byte, the command, in a request or reply record.
constexpr std::size_t kPayload = 28;

// Device-control calls only, leaving out CreateFile and other seam calls.
std::vector<recording_seam::SeamCall> Controls() {
  return Fake().CallsOf(CallKind::kDeviceIoControl);
}

// With kInvalidHandle the open fails. QueryDriver returns false and leaves the preset LastStatus 9
// and DriverMajor 4 untouched.
TEST(QueryDriver, AbsentDriverIssuesNoDeviceControlAndChangesNothing) {
  InFreshProcess([] {
    Fake().createResult = port_seam::kInvalidHandle;
    qx17_link::LastStatus = 9;
    qx17_link::DriverMajor = 4;
    EXPECT_FALSE(qx17_link::QueryDriver());
    EXPECT_TRUE(Controls().empty());
    EXPECT_EQ(qx17_link::LastStatus, 9);
    EXPECT_EQ(qx17_link::DriverMajor, 4);
  });
}

// PortIndex 1 gives port 0x278, stored low byte first at bytes 16 and 17, with ParamC 400000. The
// emulator answers version 5.2 with status 0.
TEST(QueryDriver, SendsVersionQueryWithPortDefaults) {
  InFreshProcess([] {
    qx17_link::PortIndex = 1;
    ASSERT_TRUE(qx17_link::QueryDriver());
    auto controls = Controls();
    ASSERT_EQ(controls.size(), 1U);
    EXPECT_EQ(controls[0].controlCode, 0x222000U);
    EXPECT_EQ(controls[0].request[16] | (controls[0].request[17] << 8), 0x278);
    EXPECT_EQ(ParamCOf(controls[0].request.data()), 400000U);
    EXPECT_EQ(qx17_link::DriverMinor, 2);
    EXPECT_EQ(qx17_link::DriverMajor, 5);
    EXPECT_EQ(qx17_link::LastStatus, 0);
  });
}

// The reply carries status 2 at byte 0 and the version at payload bytes 0 and 1. QueryDriver still
// returns true and stores all three.
TEST(QueryDriver, TakesVersionBytesWhateverTheStatus) {
  InFreshProcess([] {
    Fake().respond = [](std::uint32_t, Record& record) {
      record[0] = 2;
      record[kPayload] = 3;
      record[kPayload + 1] = 7;
      return true;
    };
    ASSERT_TRUE(qx17_link::QueryDriver());
    EXPECT_EQ(qx17_link::LastStatus, 2);
    EXPECT_EQ(qx17_link::DriverMinor, 3);
    EXPECT_EQ(qx17_link::DriverMajor, 7);
  });
}

// The three calls are 0x222008 with 0x00, 0x22200C with 0x00, then 0x222008 with 0xFF, each sent
// with ParamC 40000. Afterwards ParamC is back at 400000, and the preset LastStatus 6 shows wake
// stores no status.
TEST(WakeInstrument, SendsLowWakeHighAtWakeTimingThenRestoresIt) {
  InFreshProcess([] {
    ASSERT_TRUE(qx17_link::QueryDriver());
    Fake().calls.clear();
    qx17_link::LastStatus = 6;
    qx17_link::WakeInstrument();
    auto controls = Controls();
    ASSERT_EQ(controls.size(), 3U);
    EXPECT_EQ(controls[0].controlCode, 0x222008U);
    EXPECT_EQ(controls[0].request[kPayload], 0x00);
    EXPECT_EQ(controls[1].controlCode, 0x22200CU);
    EXPECT_EQ(controls[1].request[kPayload], 0x00);
    EXPECT_EQ(controls[2].controlCode, 0x222008U);
    EXPECT_EQ(controls[2].request[kPayload], 0xFF);
    for (const auto& call : controls) EXPECT_EQ(ParamCOf(call.request.data()), 40000U);
    EXPECT_EQ(qx17_link::DriverRequest.ParamC, 400000U);
    EXPECT_EQ(qx17_link::LastStatus, 6);
    EXPECT_EQ(Fake().emulator.awake, 1);
  });
}

// Nothing is sent, and ParamC stays 0: neither the wake value nor the 400000 default is left
// behind.
TEST(WakeInstrument, OnClosedChannelLeavesParamCAtItsStartValue) {
  InFreshProcess([] {
    qx17_link::WakeInstrument();
    EXPECT_EQ(qx17_link::DriverRequest.ParamC, 0U);
    EXPECT_TRUE(Fake().calls.empty());
  });
}

struct IdentifyCase {
  const char* name;
  std::uint8_t status;
  // Reply payload bytes 1 to 6; byte 0 is left as the emulator wrote it.
  std::array<std::uint8_t, 6> bytes;  // reply payload bytes 1..6
  std::uint16_t dataFormat;
  std::uint8_t identByte3;
  std::uint8_t identByte4;
  std::int32_t identWord5;
};

class IdentifyTest : public testing::TestWithParam<IdentifyCase> {};

// Identify is 0x222048 with Mode 1 and command 0x00. Its fields are taken even when the status is
// nonzero.
TEST_P(IdentifyTest, TakesIdentificationFieldsWhateverTheStatus) {
  InFreshProcess([] {
    ASSERT_TRUE(qx17_link::QueryDriver());
    Fake().respond = [](std::uint32_t, Record& record) {
      record[0] = GetParam().status;
      std::copy(GetParam().bytes.begin(), GetParam().bytes.end(), record.begin() + kPayload + 1);
      return true;
    };
    qx17_link::IdentifyInstrument();
    auto controls = Controls();
    const auto& call = controls.back();
    EXPECT_EQ(call.controlCode, 0x222048U);
    EXPECT_EQ(call.request[27], 1) << "Mode";
    EXPECT_EQ(call.request[kPayload], 0x00) << "identify";
    EXPECT_EQ(qx17_link::LastStatus, GetParam().status);
    EXPECT_EQ(qx17_link::DataFormat, GetParam().dataFormat);
    EXPECT_EQ(qx17_link::IdentByte3, GetParam().identByte3);
    EXPECT_EQ(qx17_link::IdentByte4, GetParam().identByte4);
    EXPECT_EQ(qx17_link::IdentWord5, GetParam().identWord5);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Replies, IdentifyTest,
    testing::Values(
        IdentifyCase{"Accepted", 0, {0x09, 0x06, 0x17, 0x01, 0xBD, 0x02}, 0x0609, 0x17, 1, 701},
        IdentifyCase{"OtherByteOrder", 0, {0x06, 0x09, 0, 0, 0, 0}, 0x0906, 0, 0, 0},
        IdentifyCase{"FailedStillTaken",
                     2,
                     {0x34, 0x12, 0xAB, 0xCD, 0xFF, 0xFF},
                     0x1234,
                     0xAB,
                     0xCD,
                     65535}),
    [](const testing::TestParamInfo<IdentifyCase>& info) { return info.param.name; });

TEST(IdentifyInstrument, SendsTheCommandByteAndLeavesTheRestOfTheRecordAsItWas) {
  InFreshProcess([] {
    ASSERT_TRUE(qx17_link::QueryDriver());
    // Distinct payload bytes make any stray change to the record show in the comparison.
    for (std::uint8_t i = 0; i < 32; ++i) {
      qx17_link::DriverRequest.Payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    qx17_link::DriverRequest.Mode = 0;
    Record before;
    std::memcpy(before.data(), &qx17_link::DriverRequest, before.size());
    qx17_link::IdentifyInstrument();
    auto controls = Controls();
    const Record& sent = controls.back().request;
    Record expected = before;
    // Only Mode and the command byte may differ from the snapshot.
    expected[27] = 1;  // Mode
    expected[kPayload] = 0x00;
    EXPECT_EQ(sent, expected);
  });
}

TEST(IdentifyInstrument, OnClosedChannelReadsTheNeverLoadedRecord) {
  InFreshProcess([] {
    qx17_link::LastStatus = 5;
    qx17_link::IdentifyInstrument();
    // No call is made, yet LastStatus and DataFormat become 0, read from the record the driver
    // never filled.
    EXPECT_EQ(qx17_link::LastStatus, 0);
    EXPECT_EQ(qx17_link::DataFormat, 0);
    EXPECT_TRUE(Fake().calls.empty());
  });
}

// Finish is 0x222048 with Mode 0 and command 0x10, then 0x222008 with 0xFF. Mode stays 0
// afterwards, the preset LastStatus 4 is kept and the instrument is no longer awake.
TEST(FinishLink, SendsFinishInModeZeroThenHighByteAndKeepsLastStatus) {
  InFreshProcess([] {
    ASSERT_TRUE(qx17_link::QueryDriver());
    qx17_link::WakeInstrument();
    qx17_link::IdentifyInstrument();
    Fake().calls.clear();
    qx17_link::LastStatus = 4;
    qx17_link::FinishLink();
    auto controls = Controls();
    ASSERT_EQ(controls.size(), 2U);
    EXPECT_EQ(controls[0].controlCode, 0x222048U);
    EXPECT_EQ(controls[0].request[27], 0) << "Mode";
    EXPECT_EQ(controls[0].request[kPayload], 0x10) << "finish";
    EXPECT_EQ(controls[0].reply[0], 0);
    EXPECT_EQ(controls[1].controlCode, 0x222008U);
    EXPECT_EQ(controls[1].request[kPayload], 0xFF);
    EXPECT_EQ(qx17_link::DriverRequest.Mode, 0);
    EXPECT_EQ(qx17_link::LastStatus, 4);
    EXPECT_EQ(Fake().emulator.awake, 0);
  });
}

}  // namespace
