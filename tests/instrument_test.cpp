/*
 * Tests InstrumentObject's Init, Read and Write against the emulated instrument behind the
 * recording seam, each test in a fresh process so every global starts zeroed. A test first shapes
 * the emulator (version, data format, block bytes) or injects a failing status at a numbered call.
 * It then runs Init, and then Read and/or Write. It checks Status, the object's fields, ReadImage
 * and WriteImage, and how many transactions of each command byte the seam recorded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/status_codes.h"
#include "instrument/QX17obj.h"
#include "link/qx17_link.h"
#include "tests/support/fresh_process.h"
#include "tests/support/recording_seam.h"

namespace {

using qx17_status::Status;
using QX17obj::InstrumentObject;
using QX17obj::ReadImage;
using QX17obj::WriteImage;
using recording_seam::CallKind;
using recording_seam::Fake;

// Offset in a recorded request record where the payload begins; the first payload byte is the
// transaction's command.
constexpr std::size_t kPayload = 28;

// The transaction command bytes of the instrument's protocol.
constexpr std::uint8_t kRead = 0x22;
constexpr std::uint8_t kFinish = 0x10;
constexpr std::uint8_t kAnyWrite = 0x32;  // stands for 0x33..0x3A, whose byte carries the length

// Transactions sent with this command byte.
int Transactions(std::uint8_t command) {
  int count = 0;
  for (const auto& call : Fake().CallsOf(CallKind::kDeviceIoControl)) {
    if (call.controlCode != 0x222048) continue;
    std::uint8_t sent = call.request[kPayload];
    bool isWrite = sent > 0x32 && sent <= 0x3A;
    if (sent == command || (command == kAnyWrite && isWrite)) ++count;
  }
  return count;
}

// The emulator inside the seam, so a test can change what the instrument reports before Init, Read
// or Write run.
velk_emu& Instrument() {
  return Fake().emulator;
}

// With createResult 0 the driver cannot be opened: Init leaves 4 and Read then gives 8 without any
// device control. Only one CreateFile is recorded across both calls.
TEST(InstrumentObject, WithoutDriverInitSays4AndReadEndsWithFormatError) {
  InFreshProcess([] {
    Fake().createResult = 0;
    InstrumentObject.Init();
    EXPECT_EQ(Status, 4);
    InstrumentObject.Read();
    EXPECT_EQ(Status, 8);
    EXPECT_EQ(InstrumentObject.Valid, 0);
    EXPECT_TRUE(Fake().CallsOf(CallKind::kDeviceIoControl).empty());
    EXPECT_EQ(Fake().CallsOf(CallKind::kCreateFile).size(), 1U);
  });
}

// The driver version the emulator reports, and the Status Init is expected to leave for it.
struct VersionCase {
  std::uint8_t major;
  std::uint8_t minor;
  std::int32_t status;
};

class DriverVersionTest : public testing::TestWithParam<VersionCase> {};

// By the cases, only major 5 with minor 2 or more gives 0; 5.1, 6.0, 4.2 and 0.0 all give 7. Port
// stays 0 either way and Read still succeeds with Valid 1.
TEST_P(DriverVersionTest, AcceptsMajor5Minor2OrMoreAndReadsRegardless) {
  InFreshProcess([] {
    Instrument().version_major = GetParam().major;
    Instrument().version_minor = GetParam().minor;
    InstrumentObject.Init();
    EXPECT_EQ(Status, GetParam().status);
    EXPECT_EQ(InstrumentObject.Port, 0);
    InstrumentObject.Read();
    EXPECT_EQ(Status, 0);
    EXPECT_EQ(InstrumentObject.Valid, 1);
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, DriverVersionTest,
                         testing::Values(VersionCase{5, 2, 0}, VersionCase{5, 9, 0},
                                         VersionCase{5, 1, 7}, VersionCase{6, 0, 7},
                                         VersionCase{4, 2, 7}, VersionCase{0, 0, 7}));

// Status 2 is injected at call 1, the version query. Init reports 2 rather than the 7 that major 6
// would give, so the query's status is checked first.
TEST(InstrumentObject, VersionQueryStatusIsPassedOnBeforeTheVersionIsJudged) {
  InFreshProcess([] {
    Instrument().version_major = 6;
    velk_emu_inject_status(&Instrument(), 1, 2);
    InstrumentObject.Init();
    EXPECT_EQ(Status, 2);
  });
}

// 0x0906 is the accepted format 0x0609 with its two bytes swapped. Read answers 8 before sending
// any read or finish transaction.
TEST(InstrumentObject, FormatInOtherByteOrderIsRejectedWithoutReadOrFinish) {
  InFreshProcess([] {
    Instrument().data_format = 0x0906;
    InstrumentObject.Init();
    InstrumentObject.Read();
    EXPECT_EQ(Status, 8);
    EXPECT_EQ(Transactions(kRead), 0);
    EXPECT_EQ(Transactions(kFinish), 0);
    EXPECT_EQ(InstrumentObject.Valid, 0);
  });
}

// The identification the emulated instrument gives: format 0x0609, bytes 0x17 and 0x01, word 701.
void ExpectIdentificationCopied() {
  EXPECT_EQ(InstrumentObject.DataFormat, 0x0609);
  EXPECT_EQ(InstrumentObject.IdentByte3, 0x17);
  EXPECT_EQ(InstrumentObject.IdentByte4, 0x01);
  EXPECT_EQ(InstrumentObject.IdentWord5, 701);
}

TEST(InstrumentObject, ReadTakesTheBlockIntoBothImagesAndFinishes) {
  InFreshProcess([] {
    // Init is the object's constructor: whatever the object held, it starts over.
    InstrumentObject = {1, 3, 0x1234, 0x56, 0x78, 0x9ABC};
    // Init zeroes every field assigned just above, so none of them survives into Read.
    InstrumentObject.Init();
    EXPECT_EQ(InstrumentObject.Valid, 0);
    EXPECT_EQ(InstrumentObject.Port, 0);
    EXPECT_EQ(InstrumentObject.DataFormat, 0);
    EXPECT_EQ(InstrumentObject.IdentByte3, 0);
    EXPECT_EQ(InstrumentObject.IdentByte4, 0);
    EXPECT_EQ(InstrumentObject.IdentWord5, 0);
    InstrumentObject.Read();
    EXPECT_EQ(Status, 0);
    EXPECT_EQ(InstrumentObject.Valid, 1);
    ExpectIdentificationCopied();
    // Only addresses 32 to 63 receive the block. In a fresh process the rest of both images stays
    // zero, and both images hold the same bytes after Read.
    for (int a = 0; a < 256; ++a) {
      std::uint8_t expected = a >= 32 && a < 64 ? velk_emu_default_page_byte(a) : 0;
      EXPECT_EQ(ReadImage[a], expected) << a;
      EXPECT_EQ(WriteImage[a], expected) << a;
    }
    // The 32 block bytes come over four read transactions, followed by one finish.
    EXPECT_EQ(Transactions(kRead), 4);
    EXPECT_EQ(Transactions(kFinish), 1);
    // The finish leaves the instrument no longer awake.
    EXPECT_EQ(Instrument().awake, 0);
  });
}

TEST(InstrumentObject, FailedThirdChunkLeavesWriteImageAndValidAsTheyWere) {
  InFreshProcess([] {
    InstrumentObject.Init();
    // version, wake x3, identify, then the read chunks
    velk_emu_inject_status(&Instrument(), 8, 2);
    InstrumentObject.Read();
    EXPECT_EQ(Status, 2);
    EXPECT_EQ(InstrumentObject.Valid, 0);
    EXPECT_THAT(WriteImage, testing::Each(0));
    EXPECT_EQ(Transactions(kFinish), 0);
  });
}

// Write sends WriteImage, which Read filled and the test then edited, with 0x55 put at address 32.
// The block it reads again, here all 0x77, goes only into ReadImage. Two finishes in total: one
// from Read, one from Write.
TEST(InstrumentObject, WriteSendsTheReadBlockWithMarkerNotTheBlockItReadsAgain) {
  InFreshProcess([] {
    InstrumentObject.Init();
    InstrumentObject.Read();
    ASSERT_EQ(Status, 0);
    WriteImage[33] = 0x00;
    // The instrument's block changes between the phases; the write must not pick that up.
    for (int a = 32; a < 64; ++a) Instrument().page[a] = 0x77;
    InstrumentObject.Write();
    EXPECT_EQ(Status, 0);
    EXPECT_EQ(Instrument().page[32], 0x55);
    EXPECT_EQ(Instrument().page[33], 0x00);
    for (int a = 34; a < 64; ++a) EXPECT_EQ(Instrument().page[a], velk_emu_default_page_byte(a));
    EXPECT_EQ(ReadImage[40], 0x77) << "the write phase's own read still lands in ReadImage";
    EXPECT_EQ(Transactions(kAnyWrite), 4);
    EXPECT_EQ(Transactions(kFinish), 2);
  });
}

// Write takes the identification itself, not only what a read left.
TEST(InstrumentObject, WriteWithoutReadCopiesTheIdentificationAndWritesTheMarker) {
  InFreshProcess([] {
    // Without Read, WriteImage is still all zero, so addresses 33 and 34 are written as 0. Write
    // copies the identification but never sets Valid.
    InstrumentObject.Init();
    InstrumentObject.Write();
    EXPECT_EQ(Status, 0);
    ExpectIdentificationCopied();
    EXPECT_EQ(InstrumentObject.Valid, 0);
    EXPECT_EQ(Instrument().page[32], 0x55);
    EXPECT_EQ(Instrument().page[33], 0x00) << "WriteImage starts zero";
    EXPECT_EQ(Instrument().page[34], 0x00);
  });
}

struct WriteFailureCase {
  const char* name;
  // Offset added to the emulator's own call count taken after Read.
  std::uint32_t call;  // counted from the write phase's first call
  std::uint8_t status;
  int writesSent;
};

class WriteFailureTest : public testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailureTest, AlwaysFinishesAndReportsTheFailure) {
  InFreshProcess([] {
    InstrumentObject.Init();
    InstrumentObject.Read();
    ASSERT_EQ(Status, 0);
    // Clearing the recorded calls makes Transactions count only Write's traffic. The emulator's
    // counter is not cleared, so the injection is offset from it.
    Fake().calls.clear();
    velk_emu_inject_status(&Instrument(), Instrument().calls + GetParam().call, GetParam().status);
    InstrumentObject.Write();
    EXPECT_EQ(Status, GetParam().status);
    EXPECT_EQ(Transactions(kAnyWrite), GetParam().writesSent);
    EXPECT_EQ(Transactions(kFinish), 1);
    auto controls = Fake().CallsOf(CallKind::kDeviceIoControl);
    // Write's last device control is 0x222008, the same code FinishLink ends with, even when an
    // earlier step failed.
    EXPECT_EQ(controls.back().controlCode, 0x222008U);
  });
}

// By these numbers the write chunks are calls 9 to 12. A failing chunk is still counted as sent,
// so 9 gives 1 and 12 gives 4. Failures at identify (4) or the block read (6) send no write.
INSTANTIATE_TEST_SUITE_P(Failures, WriteFailureTest,
                         testing::Values(WriteFailureCase{"Identify", 4, 1, 0},
                                         WriteFailureCase{"BlockRead", 6, 2, 0},
                                         WriteFailureCase{"FirstChunk", 9, 3, 1},
                                         WriteFailureCase{"LastChunk", 12, 2, 4}),
                         [](const testing::TestParamInfo<WriteFailureCase>& info) {
                           // The case name becomes the test name suffix.
                           return info.param.name;
                         });

}  // namespace
