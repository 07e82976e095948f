// SPD screening and decoding into DimmState, on the shared SPD images and on built ones.
#include "memory/config/spd_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "memory/context.h"
#include "memory/memory_config.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdBytes;
using sim::SpdKind;
using sim::SpdTiming;

constexpr UINT32 kClassA = 0x406E0;

// Every test starts with its own zeroed context. Put places an image in the settings, CheckDimmSpd
// turns it into the DimmState of the same channel and DIMM, and State reads that record back.
// Decode chains the three for controller 0, channel 0, DIMM 0; tests of other slots call Put and
// CheckDimmSpd themselves.
class SpdDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<MemInitContext>();
    std::memset(ctx_.get(), 0, sizeof(MemInitContext));
    // The default signature is one that does not take 4096 columns. WidthBusRowsAndColumns changes
    // it and sets it back.
    ctx_->Settings.CpuSignature = 0x506E0;
  }

  void Put(const SpdBytes &image, UINT32 channel = 0, UINT32 dimm = 0, INT32 slotStatus = DimmSlotEnabled) {
    DimmSpdSlot &slot = ctx_->Settings.ChannelInputs[channel].Dimms[dimm];
    // The copy length comes from the destination array, so an SpdBytes image must be at least as
    // long as SpdImage.
    std::memcpy(slot.SpdImage, image.data(), sizeof(slot.SpdImage));
    slot.Status = slotStatus;
  }
  // Options live in the settings, which Decode does not reset. A test that loops over option
  // values has to set them on each pass, or one case's options would carry over into the next.
  void SetOptions(UINT32 options) { ConfigSetU32(ctx_->Settings.Config, MC_OFFSET_OPTIONS, options); }
  DimmState &State(UINT32 channel = 0, UINT32 dimm = 0) { return ctx_->Results.ChannelStates[channel].Dimms[dimm]; }

  StepResult Decode(const SpdBytes &image, INT32 slotStatus = DimmSlotEnabled) {
    Put(image, 0, 0, slotStatus);
    // After this fill an unwritten byte field reads 0xA5 and an unwritten 32-bit field 0xA5A5A5A5,
    // so an expected 0 proves that the decoder stored a 0. Just this one record is refilled; other
    // fields of Results keep what an earlier decode left.
    std::memset(&State(), 0xA5, sizeof(DimmState));  // shows fields nothing wrote
    return CheckDimmSpd(ctx_.get(), 0, 0, 0);
  }

  std::unique_ptr<MemInitContext> ctx_;
};

// ---- CRC-16 ------------------------------------------------------------------------------

TEST(SpdCrc16, CheckValueAndStoredCrcsOfRealImages) {
  // The variable is an output, and its starting value must not count as a seed. 0x31C3 is the
  // check value of CRC-16 with polynomial 0x1021 and initial value 0; seeding with 0xFFFF would
  // give 0x29B1 instead.
  UINT16 crc = 0xFFFF;
  EXPECT_EQ(ComputeCrc16(reinterpret_cast<const UINT8 *>("123456789"), 9, &crc), 1u);
  EXPECT_EQ(crc, 0x31C3);
  // With a length of zero the null pointer must not be read. The result is still written: crc goes
  // from 0x31C3 to 0, the CRC of no data.
  EXPECT_EQ(ComputeCrc16(nullptr, 0, &crc), 1u);
  EXPECT_EQ(crc, 0);

  // Every shared image with a valid CRC: the module's CRC equals the stored one.
  const char *ddr3[] = {"ddr3-udimm-2g-1rx8-1333.bin", "ddr3-udimm-8g-2rx8-1333-oc1600.bin",
                        "ddr3l-sodimm-2g-1rx16-1333.bin", "ddr3l-sodimm-2g-1rx16-1600.bin",
                        "lpddr3-memdown-typef1-8gbit-x32-2r-1866.bin"};
  for (const char *name : ddr3) {
    const auto img = sim::LoadSpdFile(name);
    // Bit 7 of byte 0 selects the coverage in the DDR3 layout. When it is set, the CRC covers
    // bytes 0 to 116 and leaves out the module identity from 117 on; otherwise it covers bytes 0
    // to 125.
    ComputeCrc16(img.data(), (img[0] & 0x80) ? 117 : 126, &crc);
    // The stored CRC is little-endian, with the low byte at 126 and the high byte at 127.
    EXPECT_EQ(crc, img[126] | (img[127] << 8)) << name;
  }
  const char *ddr4[] = {"ddr4-memdown-8g-1rx16-3200.bin",  "ddr4-rdimm-16g-2rx4-ecc-2133.bin",
                        "ddr4-rdimm-4g-1rx8-ecc-2133.bin", "ddr4-sodimm-16g-2rx8-3200-datasheet.bin",
                        "ddr4-sodimm-8g-1rx8-2400.bin",    "ddr4-udimm-2g-1rx16-2400.bin"};
  for (const char *name : ddr4) {
    const auto img = sim::LoadSpdFile(name);
    ComputeCrc16(img.data(), 126, &crc);
    EXPECT_EQ(crc, img[126] | (img[127] << 8)) << name;
    // DDR4 repeats the scheme for its second 128-byte block: bytes 128 to 253 are covered, and the
    // CRC follows at 254 and 255.
    ComputeCrc16(img.data() + 128, 126, &crc);
    EXPECT_EQ(crc, img[254] | (img[255] << 8)) << name;
  }
}

// ---- the shared images ---------------------------------------------------------------------

struct RealImage {
  const char *file;
  StepResult result;
  UINT32 status;
  UINT32 dramType;
  // Size and geometry can be checked against each other when adding a row. For a 2 GB DDR3 module,
  // 32768 rows x 1024 columns x 8 banks x 8 bytes of bus width x 1 rank is 2048 MB. The 16 GB DDR4
  // module has 65536 x 1024 x 16 banks x 8 bytes x 2 ranks, which is 16384 MB.
  UINT32 sizeMb, rows, columns;
  UINT8 ranks, width, banksPerGroup, bankGroups, ecc;
};

TEST_F(SpdDecode, SharedImages) {
  const RealImage cases[] = {
      {"ddr3l-sodimm-2g-1rx16-1600.bin", StepOk, SlotPresent, DramTypeDdr3, 2048, 32768, 1024, 1, 16, 8, 1, 0},
      {"ddr3l-sodimm-2g-1rx16-1333.bin", StepOk, SlotPresent, DramTypeDdr3, 2048, 32768, 1024, 1, 16, 8, 1, 0},
      {"ddr4-sodimm-8g-1rx8-2400.bin", StepOk, SlotPresent, DramTypeDdr4, 8192, 65536, 1024, 1, 8, 4, 4, 0},
      {"ddr4-memdown-8g-1rx16-3200.bin", StepOk, SlotPresent, DramTypeDdr4, 8192, 131072, 1024, 1, 16, 4, 2, 0},
      {"ddr4-udimm-2g-1rx16-2400.bin", StepOk, SlotPresent, DramTypeDdr4, 2048, 32768, 1024, 1, 16, 4, 2, 0},
      {"ddr4-sodimm-16g-2rx8-3200-datasheet.bin", StepOk, SlotPresent, DramTypeDdr4, 16384, 65536, 1024, 2, 8, 4, 4, 0},
      {"lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin", StepOk, SlotPresent, DramTypeLpddr3, 4096, 32768, 1024, 2, 32, 8,
       1, 0},
      {"lpddr3-memdown-typef1-8gbit-x32-2r-1866.bin", StepOk, SlotPresent, DramTypeLpddr3, 4096, 32768, 1024, 2, 32, 8,
       1, 0},
  };
  for (const RealImage &c : cases) {
    SCOPED_TRACE(c.file);
    // A wrong result ends the test here, because the fields compared below mean nothing after a
    // decode that stopped early.
    ASSERT_EQ(Decode(sim::ToSpdBytes(sim::LoadSpdFile(c.file))), c.result);
    const DimmState &s = State();
    EXPECT_EQ(UINT32{s.Status}, c.status);
    EXPECT_EQ(UINT32{s.DramType}, c.dramType);
    EXPECT_EQ(UINT32{s.SizeMb}, c.sizeMb);
    EXPECT_EQ(UINT32{s.RowCount}, c.rows);
    EXPECT_EQ(UINT32{s.ColumnCount}, c.columns);
    EXPECT_EQ(s.RankCount, c.ranks);
    EXPECT_EQ(s.DeviceWidth, c.width);
    EXPECT_EQ(s.BusWidth, 64);
    EXPECT_EQ(s.BanksPerGroup, c.banksPerGroup);
    EXPECT_EQ(s.BankGroups, c.bankGroups);
    EXPECT_EQ(s.EccCapable, c.ecc);
  }
}

// The two groups fail at different depths. The first screen returns while Status is still
// SlotDecoding, before the memory type is stored. The type check comes later: it has already
// stored DramType and marks the slot SlotDisabled when it refuses the module.
TEST_F(SpdDecode, SharedImagesThatAreRejected) {
  // Registered DDR4 modules stop at the first screen: nothing but Status is written.
  for (const char *file : {"ddr4-rdimm-16g-2rx4-ecc-2133.bin", "ddr4-rdimm-4g-1rx8-ecc-2133.bin"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Decode(sim::ToSpdBytes(sim::LoadSpdFile(file))), StepUnsupportedDimm);
    EXPECT_EQ(UINT32{State().Status}, SlotDecoding);
    EXPECT_EQ(UINT32{State().DramType}, 0xA5A5A5A5u);
  }
  // 1.5 V-only DDR3 modules (byte 6 = 0): rejected by the type check.
  for (const char *file : {"ddr3-udimm-2g-1rx8-1333.bin", "ddr3-udimm-8g-2rx8-1333-oc1600.bin"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Decode(sim::ToSpdBytes(sim::LoadSpdFile(file))), StepFatal);
    EXPECT_EQ(UINT32{State().Status}, SlotDisabled);
    EXPECT_EQ(UINT32{State().DramType}, DramTypeDdr3);
    EXPECT_EQ(State().DeviceWidth, 0xA5) << "later checks must not run";
  }
}

// ---- screen and type check -------------------------------------------------------------------

struct ScreenCase {
  const char *what;
  SpdKind kind;
  // An int, because the -1 marker has to stay distinct from every possible type byte, 0xFF
  // included.
  int typeByte;  // -1 = keep the preset's
  UINT8 moduleType;
  StepResult result;
  // Checked apart from the result, since StepFatal alone does not tell the stages apart: Status
  // stays SlotDecoding when the screen stops the module and becomes SlotDisabled when the type
  // check does.
  UINT32 status;
};

// The cases fix the order of the checks. Module type 1 gives StepUnsupportedDimm even with the
// unknown type 0x0D, so that test comes before the type is recognised. Which module types pass
// then depends on the memory type: 9 passes for DDR4 but not DDR3, 8 the other way round, and 7
// and 14 pass for LPDDR3 type 0x0F but not for 0xF1.
TEST_F(SpdDecode, ScreenAndTypeCheck) {
  const ScreenCase cases[] = {
      {"registered DDR4", SpdKind::Ddr4, -1, 1, StepUnsupportedDimm, SlotDecoding},
      {"registered DDR3", SpdKind::Ddr3, -1, 1, StepUnsupportedDimm, SlotDecoding},
      {"unknown type, registered", SpdKind::Ddr4, 0x0D, 1, StepUnsupportedDimm, SlotDecoding},
      {"unknown type, SO-DIMM", SpdKind::Ddr4, 0x0D, 3, StepFatal, SlotDecoding},
      {"DDR4 load-reduced", SpdKind::Ddr4, -1, 4, StepFatal, SlotDecoding},
      {"DDR4 UDIMM", SpdKind::Ddr4, -1, 2, StepOk, SlotPresent},
      {"DDR4 module 9", SpdKind::Ddr4, -1, 9, StepOk, SlotPresent},
      {"DDR4 module 8", SpdKind::Ddr4, -1, 8, StepFatal, SlotDisabled},
      {"DDR3 module 8", SpdKind::Ddr3, -1, 8, StepOk, SlotPresent},
      {"DDR3 module 9", SpdKind::Ddr3, -1, 9, StepFatal, SlotDisabled},
      {"LPDDR3 0xF1 module 7", SpdKind::Lpddr3TypeF1, -1, 7, StepFatal, SlotDecoding},
      {"LPDDR3 0xF1 module 14", SpdKind::Lpddr3TypeF1, -1, 14, StepFatal, SlotDecoding},
      {"LPDDR3 0x0F module 7", SpdKind::Lpddr3Type0F, -1, 7, StepOk, SlotPresent},
      {"LPDDR3 0x0F module 14", SpdKind::Lpddr3Type0F, -1, 14, StepOk, SlotPresent},
      {"LPDDR3 0x0F module 8", SpdKind::Lpddr3Type0F, -1, 8, StepFatal, SlotDisabled},
  };
  for (const ScreenCase &c : cases) {
    SCOPED_TRACE(c.what);
    SpdBuilder b(c.kind);
    // Changing the type byte leaves the rest of the preset image as it was, so the 0x0D cases
    // differ from a DDR4 image in type and module type alone.
    if (c.typeByte >= 0) b.TypeByte(static_cast<UINT8>(c.typeByte));
    b.ModuleType(c.moduleType);
    EXPECT_EQ(Decode(b.Build()), c.result);
    EXPECT_EQ(UINT32{State().Status}, c.status);
  }
}

TEST_F(SpdDecode, Ddr3NeedsLowVoltageSupport) {
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).Byte(6, 0x00).Build()), StepFatal);
  EXPECT_EQ(UINT32{State().Status}, SlotDisabled);
  // In 0x03, bit 1 says that the module runs at 1.35 V and bit 0 that it does not run at 1.5 V. In
  // 0x00 both bits are clear, which means 1.5 V only.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).Byte(6, 0x03).Build()), StepOk);
  // LPDDR3 in DDR3 positions is not held to the DDR3 voltage rule.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3TypeF1).Byte(6, 0x00).Build()), StepOk);
}

// A module whose medium timebase is undefined has no decodable timing: rejected like any
// other undecodable field. An undefined fine timebase only drops the fine corrections.
TEST_F(SpdDecode, UndefinedMediumTimebaseIsRejected) {
  struct Case {
    const char *what;
    SpdKind kind;
    unsigned byte;
    uint8_t value;
    StepResult result;
  };
  // In the DDR4 layout byte 17 holds the medium timebase code in bits 3:2 and the fine one in bits
  // 1:0, and code 0 is the defined one. DDR3 stores fractions instead: byte 10 over byte 11 for
  // medium, and the high nibble of byte 9 over its low nibble for fine, so 0x10 is a fine divisor
  // of 0. A medium dividend of 0 is refused as well, since every time built on it would be zero.
  const Case cases[] = {
      {"DDR4 byte 17 bits 3:2 = 1", SpdKind::Ddr4, 17, 0x04, StepFatal},
      {"DDR4 byte 17 bits 3:2 = 2", SpdKind::Ddr4, 17, 0x08, StepFatal},
      {"DDR4 fine timebase undefined", SpdKind::Ddr4, 17, 0x01, StepOk},
      {"DDR3 divisor byte 11 = 0", SpdKind::Ddr3, 11, 0x00, StepFatal},
      {"DDR3 dividend byte 10 = 0", SpdKind::Ddr3, 10, 0x00, StepFatal},
      {"DDR3 fine divisor 0", SpdKind::Ddr3, 9, 0x10, StepOk},
      {"LPDDR3 0xF1 byte 11 = 0", SpdKind::Lpddr3TypeF1, 11, 0x00, StepFatal},
      {"LPDDR3 0x0F byte 17 bits 3:2 = 3", SpdKind::Lpddr3Type0F, 17, 0x0C, StepFatal},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(SpdBuilder(c.kind).Byte(c.byte, c.value).Build()), c.result);
    EXPECT_EQ(UINT32{State().Status}, c.result == StepOk ? UINT32{SlotPresent} : UINT32{SlotDisabled});
  }
}

TEST_F(SpdDecode, IndexOutOfRange) {
  // One index is out of range in each call, and each has its own result code. The values used are
  // the first ones past the end: one controller, two channels, two DIMMs per channel.
  EXPECT_EQ(CheckDimmSpd(ctx_.get(), 1, 0, 0), StepNoController);
  EXPECT_EQ(CheckDimmSpd(ctx_.get(), 0, 2, 0), StepNoChannel);
  EXPECT_EQ(CheckDimmSpd(ctx_.get(), 0, 0, 2), StepNoDimm);
  // The non-zero start shows that the length is cleared along with the null return, so a caller
  // may rely on the length alone.
  UINT32 length = 99;
  EXPECT_EQ(GetDimmIdentityBytes(ctx_.get(), 0, 0, 5, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

// ---- geometry --------------------------------------------------------------------------------

struct GeometryCase {
  const char *what;
  SpdKind kind;
  // Density is the SPD code, not a size: 2 is 1 Gb, 3 is 2 Gb, 5 is 8 Gb, 6 is 16 Gb and 8 is 12
  // Gb.
  unsigned width, ranks, density;
  UINT32 options;
  StepResult result;
  // The expected size also tells where decoding stopped. 0xA5A5A5A5 means that the size step was
  // not reached, as with four ranks; 0 means that it ran and refused the module.
  UINT32 sizeMb;
  UINT8 rankCount;
};

// Size in MB is device density in MB x (64 / width) x ranks. Two ranks of x8 8 Gb devices give
// 1024 x 8 x 2 = 16384, and the single-rank override halves that by storing one rank. The limits
// are met from both sides: 1024 MB passes and 512 MB fails, 32768 MB passes and 65536 MB fails.
TEST_F(SpdDecode, GeometryAndSize) {
  const GeometryCase cases[] = {
      {"DDR4 2R x8 8 Gb", SpdKind::Ddr4, 8, 2, 5, 0, StepOk, 16384, 2},
      {"same, single-rank override", SpdKind::Ddr4, 8, 2, 5, MC_OPTION_SINGLE_RANK, StepOk, 8192, 1},
      {"DDR4 4 ranks", SpdKind::Ddr4, 8, 4, 5, 0, StepFatal, 0xA5A5A5A5u, 0},
      {"DDR3 2 Gb x16 1R, smallest", SpdKind::Ddr3, 16, 1, 3, 0, StepOk, 1024, 1},
      {"DDR3 1 Gb x16 1R, too small", SpdKind::Ddr3, 16, 1, 2, 0, StepFatal, 0, 1},
      {"DDR4 2R x4 16 Gb, too large", SpdKind::Ddr4, 4, 2, 6, 0, StepFatal, 0, 2},
      {"DDR4 2R x4 8 Gb, largest", SpdKind::Ddr4, 4, 2, 5, 0, StepOk, 32768, 2},
      {"DDR4 12 Gb x8 1R", SpdKind::Ddr4, 8, 1, 8, 0, StepOk, 12288, 1},
      {"DDR4 density code 13", SpdKind::Ddr4, 8, 1, 13, 0, StepFatal, 0, 1},
  };
  for (const GeometryCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Set for every case, zero included, so that the single-rank override does not leak into the
    // rows after it.
    SetOptions(c.options);
    EXPECT_EQ(Decode(SpdBuilder(c.kind).Organization(c.width, c.ranks).Density(c.density).Build()), c.result);
    EXPECT_EQ(UINT32{State().SizeMb}, c.sizeMb);
    EXPECT_EQ(State().RankCount, c.rankCount);
  }
}

// Checks run in a fixed order and stop at the first failure. A refused width, bus width, row count
// or column count is stored as 0, while the fields of later checks keep the 0xA5 fill.
TEST_F(SpdDecode, WidthBusRowsAndColumns) {
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Bits(12, 0, 3, 4).Build()), StepFatal);
  EXPECT_EQ(State().DeviceWidth, 0);
  // The raw code is kept even though it maps to no width, which shows that it is stored apart from
  // the decoded value.
  EXPECT_EQ(State().DeviceWidthCode, 4);
  EXPECT_EQ(State().BusWidth, 0xA5) << "bus width check must not run";

  // Bus width code 2 stands for 32 bits. It is a defined code, yet the decoder takes 64-bit
  // modules, code 3, and stores 0 for this one.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).BusWidth(2, false).Build()), StepFatal);
  EXPECT_EQ(State().BusWidth, 0);
  EXPECT_EQ(State().RankCount, 0xA5);

  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).RowBits(18).Build()), StepFatal);
  EXPECT_EQ(UINT32{State().RowCount}, 0u);
  // Seventeen row bits are the largest accepted count: 1 << 17 = 131072 rows.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).RowBits(17).Build()), StepOk);
  EXPECT_EQ(UINT32{State().RowCount}, 131072u);

  // 4096 columns only on the two processor signatures that take them.
  struct {
    UINT32 signature;
    StepResult result;
    UINT16 columns;
  } const columnCases[] = {
      {0x406E0, StepOk, 4096}, {0x806E0, StepOk, 4096}, {0x506E0, StepFatal, 0}, {0x906E0, StepFatal, 0}};
  for (const auto &c : columnCases) {
    // CheckDimmSpd reads the signature from the settings on each call, so changing it between
    // decodes is enough to switch the column limit.
    ctx_->Settings.CpuSignature = c.signature;
    EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).ColumnBits(12).Build()), c.result) << std::hex << c.signature;
    EXPECT_EQ(UINT32{State().ColumnCount}, c.columns);
  }
  // Back on a signature that refuses 4096 columns, 2048 (11 bits) must still pass and 512 (9 bits)
  // must fail.
  ctx_->Settings.CpuSignature = 0x506E0;
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).ColumnBits(9).Build()), StepFatal);
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).ColumnBits(11).Build()), StepOk);
  EXPECT_EQ(UINT32{State().ColumnCount}, 2048u);
}

TEST_F(SpdDecode, DensityAndBanks) {
  struct {
    const char *what;
    SpdKind kind;
    // In the DDR4 layout bits 3:0 are the density code, 5:4 the bank address bits beyond two, and
    // 7:6 the bank group bits. So 0x85 gives 4 banks in 4 groups and 0x55 gives 8 banks in 2
    // groups. DDR3 keeps its bank code in bits 6:4, where 0 means 8 banks and 1 means 16.
    UINT8 byte4;
    StepResult result;
    // A 0xA5 here is the fill pattern: unlike the width fields, a refused bank or group count is
    // not stored at all. The row without DDR4 bank groups shows the order, with banks already
    // written as 8 and groups untouched.
    UINT8 banks, groups;
  } const cases[] = {
      {"DDR4 4 groups x 4", SpdKind::Ddr4, 0x85, StepOk, 4, 4},
      {"DDR4 2 groups x 8", SpdKind::Ddr4, 0x55, StepOk, 8, 2},
      {"DDR4 bank bits 2", SpdKind::Ddr4, 0xA5, StepFatal, 0xA5, 0xA5},
      {"DDR4 no bank groups", SpdKind::Ddr4, 0x15, StepFatal, 8, 0xA5},
      {"LPDDR3 0x0F no bank groups", SpdKind::Lpddr3Type0F, 0x15, StepOk, 8, 1},
      {"DDR3 8 banks", SpdKind::Ddr3, 0x04, StepOk, 8, 1},
      {"DDR3 16 banks", SpdKind::Ddr3, 0x14, StepFatal, 0xA5, 0xA5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(SpdBuilder(c.kind).Byte(4, c.byte4).Build()), c.result);
    // This holds for the refused rows too, because the density code is stored before the bank
    // fields are checked.
    EXPECT_EQ(State().DensityCode, c.byte4 & 0x0F);
    EXPECT_EQ(State().BanksPerGroup, c.banks);
    EXPECT_EQ(State().BankGroups, c.groups);
  }
}

TEST_F(SpdDecode, Lpddr3ThreeQuarterDensityFlag) {
  // Type 0xF1, byte 4 bit 7: the flag; only density code 5 is then accepted.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3TypeF1).Byte(4, 0x85).Build()), StepOk);
  // The flag sits in Results beside the per-slot records, so Decode's fill does not touch it. The
  // last decode of this test has bit 7 clear and must therefore write the 0 itself.
  EXPECT_EQ(ctx_->Results.Lpddr3DensityFlag, 1);
  // 0x86 is the flag plus density code 6. The refusal shows up as size 0; the same code without
  // the flag, 0x06, is accepted below.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3TypeF1).Byte(4, 0x86).Build()), StepFatal);
  EXPECT_EQ(UINT32{State().SizeMb}, 0u);
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3TypeF1).Byte(4, 0x06).Build()), StepOk);
  EXPECT_EQ(ctx_->Results.Lpddr3DensityFlag, 0);
}

// ---- options, activate count, raw card --------------------------------------------------------

TEST_F(SpdDecode, EccAndMirroring) {
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).BusWidth(3, true).Build()), StepOk);
  EXPECT_EQ(State().EccCapable, 1);
  // Sets bits 4:3 of byte 13, the bus width extension, to 2. The field is non-zero but is not the
  // 8-bit extension code 1, so testing it for non-zero would wrongly report ECC.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Bits(13, 3, 2, 2).Build()), StepOk);
  EXPECT_EQ(State().EccCapable, 0);
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).BusWidth(3, true).Build()), StepOk);
  EXPECT_EQ(State().EccCapable, 1);

  // Mirroring is bit 0 of byte 63 in the DDR3 layout and of byte 131 in the DDR4 one. The DDR4
  // image with byte 63 set proves that the wrong layout's byte is ignored.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).Byte(63, 0x01).Build()), StepOk);
  EXPECT_EQ(State().RankMirroring, 1);
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Byte(131, 0x01).Build()), StepOk);
  EXPECT_EQ(State().RankMirroring, 1);
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Byte(63, 0x01).Build()), StepOk);
  EXPECT_EQ(State().RankMirroring, 0);
  // The two LPDDR3 forms differ: type 0x0F follows the DDR4 layout but reports no mirroring, while
  // 0xF1 follows DDR3 and reads byte 63.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3Type0F).Byte(131, 0x01).Build()), StepOk);
  EXPECT_EQ(State().RankMirroring, 0);
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3TypeF1).Byte(63, 0x01).Build()), StepOk);
  EXPECT_EQ(State().RankMirroring, 1);
}

TEST_F(SpdDecode, ThermalOptions) {
  struct {
    const char *what;
    SpdKind kind;
    // Byte 31 of the DDR3 layout: bit 0 extended range, bit 1 extended refresh, bit 2 auto self
    // refresh, bit 3 thermal sensor, bit 7 partial array self refresh. Hence 0x8F sets all five
    // and 0x05 is range plus auto self refresh. For LPDDR3 type 0x0F the sensor is bit 7 of byte
    // 14, and byte 31 is ignored.
    UINT8 byte31, byte14;
    // Auto self refresh needs both the module's bit and the option. When it is off, the
    // self-refresh temperature setting can take its place if its own option is set and the module
    // has the extended range. With both options set, auto self refresh wins.
    UINT32 options;
    UINT8 pasr, odts, asr, extRefresh, extRange, srt;
  } const cases[] = {
      {"DDR3 all, ASR allowed", SpdKind::Ddr3, 0x8F, 0, MC_OPTION_AUTO_SELF_REFRESH, 1, 1, 1, 1, 1, 0},
      {"DDR3 ASR not allowed: SRT", SpdKind::Ddr3, 0x8F, 0, MC_OPTION_SELF_REFRESH_TEMP, 1, 1, 0, 1, 1, 1},
      {"DDR3 extended range, SRT off", SpdKind::Ddr3, 0x01, 0, 0, 0, 0, 0, 0, 1, 0},
      {"DDR3 ASR wins over SRT", SpdKind::Ddr3, 0x05, 0, MC_OPTION_AUTO_SELF_REFRESH | MC_OPTION_SELF_REFRESH_TEMP, 0,
       0, 1, 0, 1, 0},
      {"DDR4 all zero", SpdKind::Ddr4, 0xFF, 0x80, MC_OPTION_AUTO_SELF_REFRESH | MC_OPTION_SELF_REFRESH_TEMP, 0, 0, 0,
       0, 0, 0},
      {"LPDDR3 0x0F sensor from byte 14", SpdKind::Lpddr3Type0F, 0xFF, 0x80, MC_OPTION_AUTO_SELF_REFRESH, 0, 1, 0, 0, 0,
       0},
      {"LPDDR3 0xF1 uses byte 31", SpdKind::Lpddr3TypeF1, 0x08, 0, 0, 0, 1, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetOptions(c.options);
    EXPECT_EQ(Decode(SpdBuilder(c.kind).Byte(31, c.byte31).Byte(14, c.byte14).Build()), StepOk);
    const DimmState &s = State();
    EXPECT_EQ(s.PartialArraySelfRefresh, c.pasr);
    EXPECT_EQ(s.OnDieThermalSensor, c.odts);
    EXPECT_EQ(s.AutoSelfRefreshEnabled, c.asr);
    EXPECT_EQ(s.ExtendedTempRefresh, c.extRefresh);
    EXPECT_EQ(s.ExtendedTempRange, c.extRange);
    EXPECT_EQ(s.SelfRefreshTempEnabled, c.srt);
  }
}

// Codes 1, 3 and 6 decode to 8 minus the code, so 1 gives 7 and 6 gives 2. Codes 0 and 8 stand for
// themselves. Code 7 does not continue the series to 1: it is refused with a stored 0, like 9 and
// 15.
TEST_F(SpdDecode, MaxActivateCount) {
  struct {
    UINT8 code;
    StepResult result;
    UINT8 value;
  } const cases[] = {{0, StepOk, 0}, {1, StepOk, 7},    {3, StepOk, 5},    {6, StepOk, 2},
                     {8, StepOk, 8}, {7, StepFatal, 0}, {9, StepFatal, 0}, {15, StepFatal, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Bits(7, 0, 4, c.code).Build()), c.result) << int{c.code};
    EXPECT_EQ(State().MaxActivateCount, c.value) << int{c.code};
    // The same table applies to the DDR3 layout, where the code is in the low nibble of byte 41
    // instead of byte 7.
    EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).Bits(41, 0, 4, c.code).Build()), c.result) << int{c.code};
    EXPECT_EQ(State().MaxActivateCount, c.value) << int{c.code};
  }
}

TEST_F(SpdDecode, RawCard) {
  struct {
    SpdKind kind;
    unsigned at;
    // Bits 4:0 are the card, bits 6:5 the revision, and bit 7 adds 32 to the card. So 0x61 is card
    // 1 revision 3, and 0x85 is card 5 + 32 = 37 revision 0.
    UINT8 byte;
    UINT8 card, revision;
  } const cases[] = {{SpdKind::Ddr4, 130, 0x00, 0, 0},         {SpdKind::Ddr4, 130, 0x61, 1, 3},
                     {SpdKind::Ddr4, 130, 0x85, 37, 0},        {SpdKind::Ddr3, 62, 0x24, 4, 1},
                     {SpdKind::Lpddr3Type0F, 130, 0x03, 3, 0}, {SpdKind::Lpddr3TypeF1, 62, 0x45, 5, 2}};
  for (const auto &c : cases) {
    EXPECT_EQ(Decode(SpdBuilder(c.kind).Byte(c.at, c.byte).Build()), StepOk);
    EXPECT_EQ(State().RawCard, c.card) << std::hex << int{c.byte};
    EXPECT_EQ(State().RawCardRevision, c.revision) << std::hex << int{c.byte};
  }
}

TEST_F(SpdDecode, OverclockingProfileHeader) {
  struct {
    const char *what;
    SpdKind kind;
    UINT8 revision, enables;
    // The two values are independent. A revision unknown for the memory type is stored as 0, yet
    // the enable bits are kept, so a non-zero mask does not imply a known revision. 0x20 counts
    // for DDR4, 0x12 and 0x13 for DDR3.
    UINT8 mask, storedRevision;
  } const cases[] = {
      {"DDR3 rev 0x13", SpdKind::Ddr3, 0x13, 0x03, 3, 0x13},
      {"DDR3 rev 0x12, profile 1", SpdKind::Ddr3, 0x12, 0x01, 1, 0x12},
      {"DDR3 unknown rev keeps enables", SpdKind::Ddr3, 0x14, 0x02, 2, 0},
      {"DDR4 rev 0x20", SpdKind::Ddr4, 0x20, 0x03, 3, 0x20},
      {"DDR4 rev 0x21", SpdKind::Ddr4, 0x21, 0x01, 1, 0},
      {"LPDDR3 reads no header", SpdKind::Lpddr3TypeF1, 0x13, 0x03, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(SpdBuilder(c.kind).ProfileHeader(c.revision, c.enables).Build()), StepOk);
    EXPECT_EQ(State().ProfileMask, c.mask);
    EXPECT_EQ(State().ProfileRevision, c.storedRevision);
  }
  // No magic: mask and revision cleared.
  EXPECT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).ProfileHeader(0x20, 3).Byte(385, 0x4B).Build()), StepOk);
  // One changed byte at 385 is enough, although revision 0x20 and both enable bits are still in
  // the image. Byte must come after ProfileHeader in the chain for the change to last.
  EXPECT_EQ(State().ProfileMask, 0);
  EXPECT_EQ(State().ProfileRevision, 0);
}

// ---- identity --------------------------------------------------------------------------------

TEST_F(SpdDecode, IdentityCrc) {
  // The images differ in the last digit of the serial number alone. The nine identity bytes from
  // 320 on hold manufacturer, location, date and serial number.
  const SpdBytes a = SpdBuilder(SpdKind::Ddr4).Identity(0x80AD, 0x1511, 0x11223344).Build();
  const SpdBytes b = SpdBuilder(SpdKind::Ddr4).Identity(0x80AD, 0x1511, 0x11223345).Build();
  ASSERT_EQ(Decode(a), StepOk);
  const UINT16 crcA = State().IdentityCrc;
  EXPECT_EQ(crcA, sim::SpdCrc16(a.data() + 320, 9));
  UINT32 length = 0;
  // The returned pointer leads into the slot's own image and is not a copy, so its contents change
  // with the next Put to that slot.
  EXPECT_EQ(GetDimmIdentityBytes(ctx_.get(), 0, 0, 0, &length),
            ctx_->Settings.ChannelInputs[0].Dimms[0].SpdImage + 320);
  EXPECT_EQ(length, 9u);
  // This decode reuses the same slot and overwrites its record, which is why the first CRC was
  // saved in crcA.
  ASSERT_EQ(Decode(b), StepOk);
  EXPECT_NE(State().IdentityCrc, crcA) << "serial number must change the identity";

  // DDR3 layout: bytes 117 to 127, the SPD CRC included.
  const SpdBytes d3 = SpdBuilder(SpdKind::Lpddr3TypeF1).Build();
  ASSERT_EQ(Decode(d3), StepOk);
  EXPECT_EQ(State().IdentityCrc, sim::SpdCrc16(d3.data() + 117, 11));
  GetDimmIdentityBytes(ctx_.get(), 0, 0, 0, &length);
  EXPECT_EQ(length, 11u);

  // An unknown type has no identity bytes.
  Put(SpdBuilder(SpdKind::Ddr4).TypeByte(0x12).Build());
  // Nothing was decoded after this Put, so the slot's state still describes the LPDDR3 module. The
  // null result therefore shows that the type is taken from the image.
  EXPECT_EQ(GetDimmIdentityBytes(ctx_.get(), 0, 0, 0, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(SpdDecode, SlotDisabledByConfigurationIsDecodedButNotPopulated) {
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Build(), DimmSlotDisabled), StepOk);
  const DimmState &s = State();
  // A refused module ends with the same status, so the StepOk result is what tells a slot switched
  // off by configuration from a module that failed.
  EXPECT_EQ(UINT32{s.Status}, SlotDisabled);
  EXPECT_EQ(UINT32{s.SizeMb}, 8192u) << "decoded in full";
  EXPECT_EQ(s.RawCard, 0);
  EXPECT_EQ(s.IdentityCrc, 0) << "the saved-data check expects 0 for a disabled slot";
}

TEST_F(SpdDecode, EachSlotHasItsOwnRecord) {
  // DIMM 1 is decoded before DIMM 0, and the sizes are compared after both calls. A decode that
  // wrote to the wrong record would overwrite or miss one of the two different sizes.
  Put(SpdBuilder(SpdKind::Ddr4).Build(), 1, 1);
  Put(SpdBuilder(SpdKind::Ddr4).Organization(8, 2).Build(), 1, 0);
  EXPECT_EQ(CheckDimmSpd(ctx_.get(), 0, 1, 1), StepOk);
  EXPECT_EQ(CheckDimmSpd(ctx_.get(), 0, 1, 0), StepOk);
  EXPECT_EQ(UINT32{State(1, 1).SizeMb}, 8192u);
  EXPECT_EQ(UINT32{State(1, 0).SizeMb}, 16384u);
  // Slot 0/0 was neither filled nor decoded, so it must still hold the zero from SetUp.
  EXPECT_EQ(UINT32{State(0, 0).Status}, 0u);
}

// ---- SPD reading helpers --------------------------------------------------------------------

TEST_F(SpdDecode, TimebasesPerProfile) {
  UINT32 medium = 1, fine = 1;
  // DDR3 standard: 1/8 ns and 1 ps; a zero divisor gives 0.
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).ProfileHeader(0x13, 0x01).Build()), StepOk);
  // The pointer stays good for the whole test: later Decode calls copy new images into this same
  // array.
  const UINT8 *spd = ctx_->Settings.ChannelInputs[0].Dimms[0].SpdImage;
  // Profile 0 is the standard timing, and results are in femtoseconds: 1/8 ns is 125000 and 1 ps
  // is 1000. The helper takes the decoded state as well as the image, so Decode has to run first.
  GetSpdTimebases(spd, &State(), 0, &medium, &fine);
  EXPECT_EQ(medium, 125000u);
  EXPECT_EQ(fine, 1000u);
  // Index 2 is the first overclocking profile and 3 the second, so enable bit 0 in the header
  // (0x01) makes 2 readable and leaves 3 at zero.
  GetSpdTimebases(spd, &State(), 2, &medium, &fine);
  EXPECT_EQ(medium, 125000u);
  EXPECT_EQ(fine, 1000u);
  GetSpdTimebases(spd, &State(), 3, &medium, &fine);  // profile 2 not enabled
  EXPECT_EQ(medium, 0u);
  EXPECT_EQ(fine, 0u);

  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).ProfileHeader(0x12, 0x03).Byte(183, 0).Byte(9, 0x10).Build()), StepOk);
  // Index 1 uses the standard timebases too. A fine divisor of 0 gives 0 for fine and leaves
  // medium intact.
  GetSpdTimebases(spd, &State(), 1, &medium, &fine);
  EXPECT_EQ(medium, 125000u);
  EXPECT_EQ(fine, 0u) << "fine divisor 0";
  GetSpdTimebases(spd, &State(), 2, &medium, &fine);
  EXPECT_EQ(fine, 0u) << "revision 0x12 has no fine timebase";
  // Byte 183 is the second profile's medium divisor, set to 0 above while the profile itself is
  // enabled. The zero thus comes from the divisor test and not from the enable mask.
  GetSpdTimebases(spd, &State(), 3, &medium, &fine);
  EXPECT_EQ(medium, 0u) << "medium divisor 0 must not divide";

  // DDR4: fixed 125 ps / 1 ps, only for the defined codes; profiles share them.
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).ProfileHeader(0x20, 0x01).Build()), StepOk);
  GetSpdTimebases(spd, &State(), 2, &medium, &fine);
  EXPECT_EQ(medium, 125000u);
  EXPECT_EQ(fine, 1000u);
  // 0x05 makes both timebase codes undefined. The decode fails, but the helper can still be called
  // on the image and reports 0 for both.
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).Byte(17, 0x05).Build()), StepFatal);
  GetSpdTimebases(spd, &State(), 0, &medium, &fine);
  EXPECT_EQ(medium, 0u);
  EXPECT_EQ(fine, 0u);
}

TEST(SpdHelpers, TimeAndCasBits) {
  // The second argument is a signed correction passed as a byte: 8 x 125000 - 62 x 1000 = 938000
  // fs.
  EXPECT_EQ(SpdTimeFs(8, static_cast<UINT8>(-62), 125000, 1000), 938000u);
  EXPECT_EQ(SpdTimeFs(110, 0, 125000, 1000), 13750000u);
  // -5 x 1000 is below zero and is clamped to 0, where unsigned arithmetic would wrap to a huge
  // time.
  EXPECT_EQ(SpdTimeFs(0, static_cast<UINT8>(-5), 125000, 1000), 0u) << "negative time";
  // 65535 x 125000 is 8191875000, which does not fit in 32 bits, so the product has to be formed
  // in a wider type before it is limited.
  EXPECT_EQ(SpdTimeFs(65535, 0, 125000, 1000), 0xFFFFFFFFu) << "saturates";

  struct {
    UINT8 type;
    // Types 0x0B and 0xF1 map CL to bit CL - 4, up to CL 18, and 0x0C to bit CL - 7, up to CL 24.
    // Type 0x0F has an irregular list: CL 3, 6 and 8 are bits 0, 1 and 2, and CL 40 is bit 20. A
    // latency outside the range, one missing from the list, or an unknown type gives 0.
    UINT32 cl, bit;
  } const cases[] = {
      {0x0B, 3, 0},         {0x0B, 4, 1u << 0}, {0x0B, 18, 1u << 14}, {0x0B, 19, 0},        {0xF1, 11, 1u << 7},
      {0x0C, 0, 0},         {0x0C, 6, 0},       {0x0C, 7, 1u << 0},   {0x0C, 24, 1u << 17}, {0x0C, 25, 0},
      {0x0F, 3, 1u << 0},   {0x0F, 6, 1u << 1}, {0x0F, 8, 1u << 2},   {0x0F, 11, 1u << 5},  {0x0F, 12, 1u << 6},
      {0x0F, 40, 1u << 20}, {0x0F, 4, 0},       {0x0F, 41, 0},        {0x12, 10, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(SpdCasLatencyBit(c.type, c.cl), c.bit) << std::hex << int{c.type} << std::dec << " CL " << c.cl;
  }
}

TEST_F(SpdDecode, CasMaskPerProfile) {
  sim::SpdProfile p;
  // With every bit set in the input, what is left in the result is exactly the set of bits that
  // the reader accepts for the type.
  p.CasMask = 0xFFFFFFFF;
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr4).CasMask(0xFFFFFFFF).ProfileHeader(0x20, 0x01).Profile(0, p).Build()),
            StepOk);
  const UINT8 *spd = ctx_->Settings.ChannelInputs[0].Dimms[0].SpdImage;
  // 0x3FFFF is bits 0 to 17, the DDR4 latencies CL 7 to 24 of SpdCasLatencyBit.
  EXPECT_EQ(GetSpdCasMask(spd, &State(), 0), 0x3FFFFu);
  // The builder counts overclocking profiles from 0 and the reader from 2, so Profile(0, p) is
  // read back as index 2. Index 3 is not enabled and gives an empty mask.
  EXPECT_EQ(GetSpdCasMask(spd, &State(), 2), 0x3FFFFu);
  EXPECT_EQ(GetSpdCasMask(spd, &State(), 3), 0u);
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Lpddr3Type0F).CasMask(0xFFFFFFFF).Build()), StepOk);
  // The gaps in this mask are positions that stand for no latency of type 0x0F. Its top bit, 20,
  // is CL 40.
  EXPECT_EQ(GetSpdCasMask(spd, &State(), 0), 0x155DFFu);
  ASSERT_EQ(Decode(SpdBuilder(SpdKind::Ddr3).CasMask(0xFFFF).Build()), StepOk);
  // 0x7FFF is bits 0 to 14, CL 4 to 18, so bit 15 of the input is dropped. Index 1 reads the
  // standard mask, as it does for the timebases.
  EXPECT_EQ(GetSpdCasMask(spd, &State(), 1), 0x7FFFu);
}

}  // namespace
