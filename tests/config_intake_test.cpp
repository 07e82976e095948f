// The memory configuration intake: the settings the front end's context carries after
// LoadMemoryConfigIntoContext, the per-channel and per-DIMM inputs and the SPD images by
// boot path, and the manual timings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mc_board.h"
#include "memory/core/memory_config_intake.h"
#include "memory/dimm.h"
#include "sim/platform/spd.h"

namespace {

using mctest::McBoard;

// This list has twelve entries and the two below have thirteen each. The full-boot test expects
// byte counts of 96, 104 and 104 for them, which is 8 bytes an entry, so adding or dropping a
// range means changing those counts too.
const std::vector<SpdByteRange> kList1 = {{0, 1, 1},    {2, 2, 9},    {3, 41, 1},   {60, 63, 1},
                                          {117, 127, 9}, {128, 145, 1}, {39, 59, 1},  {64, 125, 1},
                                          {176, 179, 1}, {180, 184, 1}, {185, 215, 1}, {220, 250, 1}};
const std::vector<SpdByteRange> kList2 = {{0, 1, 1},     {2, 2, 9},     {3, 40, 1},    {117, 131, 1}, {320, 328, 9},
                                          {329, 348, 1}, {32, 119, 1},  {126, 255, 1}, {349, 383, 1}, {384, 387, 1},
                                          {388, 389, 1}, {393, 431, 1}, {440, 478, 1}};
const std::vector<SpdByteRange> kList3 = {{0, 1, 1},     {2, 2, 9},     {3, 32, 1},    {120, 130, 1}, {320, 328, 9},
                                          {329, 348, 1}, {31, 121, 1},  {126, 255, 1}, {349, 383, 1}, {384, 387, 1},
                                          {388, 389, 1}, {393, 431, 1}, {440, 478, 1}};

// The sizes are compared first so that memcmp cannot run past the shorter list. Order counts: the
// same ranges in another sequence do not match.
bool SameLists(const std::vector<SpdByteRange> &a, const std::vector<SpdByteRange> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(SpdByteRange)) == 0;
}

// Returns a reference into the board's own settings, so it is valid while that board lives and
// shows what the latest Load left there.
const DimmSpdSlot &Slot(McBoard &b, int c, int d) { return b.settings().ChannelInputs[c].Dimms[d]; }

bool AllZero(const UINT8 *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The default board: slot 0 of each channel on an EEPROM, slot 1 without an address.
TEST(ConfigIntake, FullBootThroughTheFrontEndLoadsEveryImage) {
  McBoard b;
  // The table index is channel * 2 + slot, so entry 1 belongs to slot 1 of channel 0. Byte 2 of
  // this image is checked near the end of the test.
  b.platform().spdImageTable[1] = sim::BuildDdr4Udimm8GbImage(0x11);
  std::vector<UINT8> seen;
  std::vector<UINT32> seenPaths;
  b.RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, [&](MemInitContext *c) {
    // The bytes are copied while the step runs, so the checks below see the settings as they stood
    // at that step, whatever happens to the context afterwards.
    seen.assign(reinterpret_cast<const UINT8 *>(&c->Settings),
                reinterpret_cast<const UINT8 *>(&c->Settings) + sizeof(MemInitSettings));
    seenPaths.push_back(c->Settings.BootPath);
    return StepOk;
  });
  // This is an ASSERT because the memcpy below would read from an empty vector if the step had not
  // run. The next check also shows that it ran once: a second call would have added a second path.
  ASSERT_EQ(seen.size(), sizeof(MemInitSettings));
  EXPECT_EQ(seenPaths, (std::vector<UINT32>{BootPathFull}));
  MemInitSettings s;
  std::memcpy(&s, seen.data(), sizeof s);

  // The unary plus makes a temporary value, so EXPECT_EQ, which takes its arguments by reference,
  // does not bind to the field itself. It also promotes a UINT8 to int, so a failure prints a
  // number and not a character.
  EXPECT_EQ(+s.McRegisterBase, sim::kMcRegisterBase);
  EXPECT_EQ(+s.AuxMmioBase, sim::kAuxMmioBase);
  EXPECT_EQ(+s.HpetBase, HpetBaseAddress);
  EXPECT_EQ(+s.PciExpressBase, PciExpressBaseAddress);
  // The address goes through uintptr_t because a pointer wider than 32 bits cannot be cast
  // straight to UINT32. The low 32 bits are what is compared.
  EXPECT_EQ(+s.ConfigPointer, static_cast<UINT32>(reinterpret_cast<uintptr_t>(b.Block(MemoryConfigGuid))));
  EXPECT_EQ(+s.ConfigSize, 248u);
  EXPECT_EQ(+s.SmmSizeMb, 8u);
  EXPECT_EQ(+s.MaxDataRateConfig, 2400u);
  EXPECT_EQ(+s.CpuClassA, 1);
  EXPECT_EQ(+s.IoVoltageMv, 950);
  EXPECT_EQ(+s.EnabledChannels, 2);

  // The platform answered two SPD reads, each with the three lists.
  const auto &reads = b.platform().spdReads;
  ASSERT_EQ(reads.size(), 2u);
  for (size_t i = 0; i < reads.size(); i++) {
    EXPECT_EQ(reads[i].bootPath, BootPathFull);
    // Channel 0 is read before channel 1. Slot 1 has no address on this board and causes no read,
    // which is why two reads serve four slots.
    EXPECT_EQ(reads[i].address, i == 0 ? sim::kSpdAddressChannel0 : sim::kSpdAddressChannel1);
    EXPECT_EQ(reads[i].listBytes, (std::array<uint32_t, 3>{96, 104, 104}));
    EXPECT_TRUE(SameLists(reads[i].lists[0], kList1));
    EXPECT_TRUE(SameLists(reads[i].lists[1], kList2));
    EXPECT_TRUE(SameLists(reads[i].lists[2], kList3));
  }
  for (int c = 0; c < 2; c++) {
    const ChannelInput &ch = s.ChannelInputs[c];
    EXPECT_EQ(+ch.Status, ChannelInputEnabled);
    EXPECT_EQ(+ch.SlotCount, 1);
    const DimmSpdSlot &d0 = ch.Dimms[0];
    EXPECT_EQ(std::memcmp(d0.Tag, "SPD", 3), 0);
    // Bit 7 marks a slot with an SPD address, the bits from 4 up hold the channel and bit 0 the
    // slot. That gives 0x80 and 0x90 here, against 0x01 and 0x11 for the slots without an address
    // below.
    EXPECT_EQ(d0.Location, 0x80 | (c << 4));
    const auto &eeprom = b.platform().eeproms.at(c == 0 ? sim::kSpdAddressChannel0 : sim::kSpdAddressChannel1).bytes;
    EXPECT_EQ(d0.SpdImage[2], 0x0C);
    EXPECT_EQ(std::memcmp(d0.SpdImage + 320, eeprom.data() + 320, 9), 0);  // the module identity
    EXPECT_EQ(std::memcmp(d0.SpdImage, eeprom.data(), 256), 0);
    const DimmSpdSlot &d1 = ch.Dimms[1];
    EXPECT_EQ(+d1.Status, DimmSlotDisabled);
    EXPECT_EQ(d1.Location, (c << 4) | 1);
    // Entries 1 and 3 of the platform's table. The slot is disabled and still holds its whole
    // image, so a disabled status does not mean an empty image.
    EXPECT_EQ(std::memcmp(d1.SpdImage, b.platform().spdImageTable[2 * c + 1].data(), SpdImageSize), 0);
    // Both tables are flat, with one record per channel: channel 1 starts at byte 12 of the first
    // and at byte 8 of the second.
    EXPECT_EQ(std::memcmp(ch.BoardBytes, b.platform().channelRecords.data() + 12 * c, 12), 0);
    EXPECT_EQ(std::memcmp(ch.ByteLaneMap, b.platform().byteLaneMaps.data() + 8 * c, 8), 0);
  }
  EXPECT_EQ(s.ChannelInputs[0].Dimms[1].SpdImage[2], 0x0C);  // the table image of slot 1
  EXPECT_EQ(+s.BoardOhms[0], 121);
  EXPECT_EQ(+s.BoardValues[4], 26);
}

// Load returns the boot path it settled on. Path 7 comes back as 0, the full path, and the EEPROMs
// are then read as on a full boot. The full and fast paths read both EEPROMs; warm and S3 read
// none.
TEST(ConfigIntake, SpdSourceByBootPath) {
  struct Case {
    UINT32 path, returned;
    bool readsSpd;
  };
  for (const Case &k : {Case{BootPathFull, 0, true}, Case{BootPathWarm, 1, false}, Case{BootPathS3, 2, false},
                        Case{BootPathFast, 3, true}, Case{7, 0, true}}) {
    McBoard b;
    b.platform().spdImageTable[3] = sim::BuildDdr4Udimm8GbImage(0x33);
    EXPECT_EQ(b.Load(BOOT_WITH_FULL_CONFIGURATION, k.path), k.returned) << k.path;
    const auto &reads = b.platform().spdReads;
    EXPECT_EQ(reads.size(), k.readsSpd ? 2u : 0u) << k.path;
    // The platform is given the path Load settled on, not the one asked for: with path 7 both
    // reads carry 0.
    for (const auto &r : reads) EXPECT_EQ(r.bootPath, k.returned) << k.path;
    // On the warm and S3 paths the slot with an address keeps a zero image: the intake does not
    // fill it from the platform's table instead.
    EXPECT_EQ(AllZero(Slot(b, 0, 0).SpdImage, SpdImageSize), !k.readsSpd) << k.path;
    // A slot without an address takes the platform image on every path.
    EXPECT_EQ(std::memcmp(Slot(b, 1, 1).SpdImage, b.platform().spdImageTable[3].data(), SpdImageSize), 0) << k.path;
  }
}

// A channel's status is 2 when on and 1 when off; a DIMM's is 1 when off. Code 1 turns DIMM 0 off,
// code 2 DIMM 1, and code 3 or a tried value above it the whole channel, which marks both DIMMs
// off and leaves a slot count of 0.
TEST(ConfigIntake, SlotCodesAndLocations) {
  struct Case {
    UINT8 code;
    INT32 channel, dimm0, dimm1, slots;
  };
  const Case cases[] = {{0, 2, 0, 0, 2}, {1, 2, 1, 0, 1}, {2, 2, 0, 1, 1},
                        {3, 1, 1, 1, 0}, {4, 1, 1, 1, 0}, {255, 1, 1, 1, 0}};
  for (const Case &k : cases) {
    McBoard b;
    // Channel 0 keeps code 0 and stays on, so the enabled count below is 2 or 1 depending on
    // channel 1 alone.
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES + 0, 0);
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES + 1, k.code);
    b.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + 3, 0x53);  // channel 1 DIMM 1
    b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
    const ChannelInput &ch = b.settings().ChannelInputs[1];
    EXPECT_EQ(+ch.Status, k.channel) << int(k.code);
    EXPECT_EQ(+ch.Dimms[0].Status, k.dimm0) << int(k.code);
    EXPECT_EQ(+ch.Dimms[1].Status, k.dimm1) << int(k.code);
    EXPECT_EQ(+ch.SlotCount, k.slots) << int(k.code);
    EXPECT_EQ(+b.settings().EnabledChannels, k.channel == 2 ? 2 : 1) << int(k.code);
    // Locations and addresses do not depend on the code; a disabled channel's slots are
    // still read.
    EXPECT_EQ(Slot(b, 0, 0).Location, 0x80);
    // This slot has no address, so bit 7 stays clear. The address 0x53 set above is what makes the
    // location of channel 1's DIMM 1 0x91 and not 0x11.
    EXPECT_EQ(Slot(b, 0, 1).Location, 0x01);
    EXPECT_EQ(Slot(b, 1, 0).Location, 0x90);
    EXPECT_EQ(Slot(b, 1, 1).Location, 0x91);
    EXPECT_EQ(Slot(b, 1, 1).SmbusAddress, 0x53);
    // Three slots have an address: DIMM 0 of both channels and DIMM 1 of channel 1.
    EXPECT_EQ(b.platform().spdReads.size(), 3u) << int(k.code);
  }
}

// A clock below 90 MHz is replaced by 100 MHz, while 90 MHz itself is kept. Higher values are cut
// down to whole megahertz, not rounded: 100999999 gives 100000000. The largest 32-bit input,
// 4294967295, gives 4294000000.
TEST(ConfigIntake, BaseClockNormalisation) {
  struct Case {
    UINT32 in, out;
  };
  for (const Case &k : {Case{0, 100000000}, Case{89999999, 100000000}, Case{90000000, 90000000},
                        Case{133333333, 133000000}, Case{100999999, 100000000}, Case{0xFFFFFFFFu, 4294000000u}}) {
    McBoard b;
    b.policy().SetU32(MemoryConfigGuid, MC_OFFSET_BASE_CLOCK_HZ, k.in);
    b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
    EXPECT_EQ(ConfigU32(b.settings().Config, MC_OFFSET_BASE_CLOCK_HZ), k.out) << k.in;
    EXPECT_EQ(b.policy().GetU32(MemoryConfigGuid, MC_OFFSET_BASE_CLOCK_HZ), k.in);  // the platform's block is kept
  }
}

// Memory codes below 0xF0 count in steps of 32 MB: 0xEF is 239 * 32 = 7648. From 0xF0 on they
// count in steps of 4 MB starting at 4: 0xFE is 15 * 4 = 60. The table size is a power of two, so
// code 3 gives 8 MB; bit 5 of the code is ignored, so 0x25 counts as 5 and gives 32 MB.
TEST(ConfigIntake, GraphicsAndReservedSizes) {
  struct Case {
    UINT32 code, memoryMb;
    UINT8 tableCode;
    UINT32 tableMb;
  };
  for (const Case &k : {Case{0x00, 0, 0, 1}, Case{0x02, 64, 3, 8}, Case{0xEF, 7648, 0x25, 32}, Case{0xF0, 4, 0, 1},
                        Case{0xF1, 8, 0, 1}, Case{0xFE, 60, 0, 1}, Case{0xFF, 64, 0, 1}}) {
    McBoard b;
    // Bits outside 5-12 must not leak into the code.
    b.policy().SetU32(GraphicsConfigGuid, GFX_OFFSET_FLAGS, (k.code << 5) | 0xFFFFE01Fu);
    b.policy().SetU8(GraphicsConfigGuid, GFX_OFFSET_TABLE_SIZE_CODE, k.tableCode);
    b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
    EXPECT_EQ(+b.settings().GraphicsMemoryMb, k.memoryMb) << k.code;
    EXPECT_EQ(+b.settings().GraphicsTableMb, k.tableMb) << k.code;
  }

  McBoard b;
  b.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_SMM_SIZE_A, 8u << 20);
  b.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_SMM_SIZE_B, 4u << 20);  // 12 MB floors to 8
  // The 5 bytes above 64 MB are dropped, since the size is kept in whole megabytes.
  b.policy().SetU32(ReservedRegionConfigGuid, RRC_OFFSET_SIZE_BYTES, (64u << 20) + 5);
  b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
  EXPECT_EQ(+b.settings().SmmSizeMb, 8u);
  EXPECT_EQ(+b.settings().SmmReservedMb, 4u);
  EXPECT_EQ(+b.settings().ReservedConfigMb, 64u);

  McBoard none;
  // A missing block is not an error: the reserved size becomes 0.
  none.policy().RemoveBlock(ReservedRegionConfigGuid);
  none.platform().WireHostServicesConfig();
  none.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
  EXPECT_EQ(+none.settings().ReservedConfigMb, 0u);
}

// Signatures 0x806E0 and 0x406E0 keep pass mode 3 and lose bit 13 of the step mask; 0x506E0 and
// 0x906E0 are forced to mode 0 and keep the bit. The high-rate feature needs 0x806E0 with stepping
// 10; stepping 9 does not have it. For the first two signatures the I/O voltage is 950 mV when bit
// 30 or 31 of the link register is set, as 0x3FFFFFFF against 0x40000000 shows, and 850 mV
// otherwise. The other two get 950 mV even from a zero register.
TEST(ConfigIntake, ProcessorClassDecidesPassModeStepsAndIoVoltage) {
  struct Case {
    UINT32 signature, stepping, link;
    UINT8 passMode, highRate;
    UINT32 stepEnable;
    UINT16 ioMv;
  };
  const Case cases[] = {
      {0x806E0, 10, 0x40000000, 3, 1, 0x7FFFDFFF, 950}, {0x806E0, 9, 0x00000000, 3, 0, 0x7FFFDFFF, 850},
      {0x406E0, 3, 0x3FFFFFFF, 3, 0, 0x7FFFDFFF, 850},  {0x406E0, 3, 0x80000000, 3, 0, 0x7FFFDFFF, 950},
      {0x506E0, 12, 0x00000000, 0, 0, 0x7FFFFFFF, 950}, {0x906E0, 12, 0x00000000, 0, 0, 0x7FFFFFFF, 950},
  };
  for (const Case &k : cases) {
    McBoard b;
    b.settings().CpuSignature = k.signature;
    b.settings().CpuSteppingCode = k.stepping;
    b.hw().link->Set(sim::kLinkIoVoltageRegister, 4, k.link);
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_PASS_MODE, 3);
    b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
    const MemInitSettings &s = b.settings();
    EXPECT_EQ(ConfigU8(s.Config, MC_OFFSET_PASS_MODE), k.passMode) << std::hex << k.signature;
    EXPECT_EQ(+s.HighRateFeature, k.highRate) << std::hex << k.signature;
    EXPECT_EQ(ConfigU32(s.Config, MC_OFFSET_STEP_ENABLE), k.stepEnable) << std::hex << k.signature;
    // The expected pass mode doubles as the class here: it is 0 in just those rows whose signature
    // is outside class A.
    EXPECT_EQ(+s.NotCpuClassA, k.passMode == 0 ? 1u : 0u) << std::hex << k.signature;
    EXPECT_EQ(+s.CpuClassA, k.passMode == 0 ? 0 : 1) << std::hex << k.signature;
    EXPECT_EQ(+s.IoVoltageMv, k.ioMv) << std::hex << k.signature;
  }
}

// Bit 19 of the options follows the host-bridge byte and not its own old value: a byte of 0 clears
// it (0x00080040 becomes 0x40), and 1 or 5 sets it. An extra-regions value of 2 falls back to 0,
// while 1 is kept.
TEST(ConfigIntake, OptionAdjustmentsAndPlatformValues) {
  struct Case {
    UINT8 extraRegions, extraOut, hostBridge50;
    UINT32 options, optionsOut;
  };
  for (const Case &k : {Case{1, 1, 0, 0x00080040, 0x00000040}, Case{2, 0, 5, 0x40, 0x00080040},
                        Case{0, 0, 1, 0, 0x00080000}}) {
    McBoard b;
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_EXTRA_REGIONS, k.extraRegions);
    b.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_OPTION_BYTE_50, k.hostBridge50);
    b.policy().SetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS, k.options);
    b.policy().SetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS2, 0x100);
    b.policy().SetU32(HostServicesConfigGuid, HSC_OFFSET_OPTIONS, 3);
    b.policy().SetU8(HostServicesConfigGuid, HSC_OFFSET_PLATFORM_BYTE, 0x5A);
    b.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_BOARD_TYPE, 4);
    b.policy().SetU16(HostBridgePreMemConfigGuid, HB_OFFSET_MMIO_WINDOW_MB, 0x0C00);
    b.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_VALUE_30, 0xABCD);
    b.platform().platformBytes = {1, 2, 3, 4, 5, 6};
    b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
    const MemInitSettings &s = b.settings();
    EXPECT_EQ(ConfigU8(s.Config, MC_OFFSET_EXTRA_REGIONS), k.extraOut);
    EXPECT_EQ(ConfigU32(s.Config, MC_OFFSET_OPTIONS), k.optionsOut);
    // Bit 2 is added to the 0x100 set above, which survives.
    EXPECT_EQ(ConfigU32(s.Config, MC_OFFSET_OPTIONS2), 0x104u);
    // The host-services options were set to 3, and bit 0 alone is carried over.
    EXPECT_EQ(+s.PlatformOptions, 1u);
    EXPECT_EQ(+s.PlatformByte, 0x5A);
    EXPECT_EQ(+s.BoardType, 4u);
    EXPECT_EQ(+s.HostBridgeWord54, 0x0C00u);
    EXPECT_EQ(+s.HostBridgeValue30, 0xABCDu);
    EXPECT_EQ(std::vector<UINT8>(s.PlatformBytes, s.PlatformBytes + 6), (std::vector<UINT8>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(+s.FeatureFlag1, 1);
    EXPECT_EQ(+s.FeatureFlag2, 1);
    EXPECT_EQ(+s.CommandTrainingFlag, 0);
    EXPECT_EQ(+s.MapOption, 0);
  }
}

// A boot with default settings zeroes the profile, the reference clock, the ratio and the voltage.
// In other modes a profile above 3 becomes 0 and the user's clock and voltage values stay as they
// were.
TEST(ConfigIntake, DefaultSettingsAndUnknownProfiles) {
  struct Case {
    EFI_BOOT_MODE mode;
    UINT8 profile, profileOut;
    UINT16 refAndRatioOut, vddOut;
  };
  for (const Case &k : {Case{BOOT_WITH_DEFAULT_SETTINGS, 1, 0, 0, 0}, Case{BOOT_WITH_FULL_CONFIGURATION, 1, 1, 0x0A01, 1350},
                        Case{BOOT_WITH_FULL_CONFIGURATION, 3, 3, 0x0A01, 1350},
                        Case{BOOT_WITH_FULL_CONFIGURATION, 4, 0, 0x0A01, 1350},
                        Case{BOOT_WITH_FULL_CONFIGURATION, 0xFF, 0, 0x0A01, 1350}}) {
    McBoard b;
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_TIMING_PROFILE, k.profile);
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_REF_CLOCK, 1);
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_USER_RATIO, 10);
    b.policy().SetU16(MemoryConfigGuid, MC_OFFSET_USER_VDD_MV, 1350);
    b.Load(k.mode, BootPathFull);
    const UINT8 *config = b.settings().Config;
    EXPECT_EQ(ConfigU8(config, MC_OFFSET_TIMING_PROFILE), k.profileOut) << int(k.profile);
    // The 16-bit read covers two neighbouring bytes: the reference clock 1 in the low one and the
    // ratio 10 in the high one, hence 0x0A01.
    EXPECT_EQ(ConfigU16(config, MC_OFFSET_REF_CLOCK), k.refAndRatioOut) << int(k.profile);
    EXPECT_EQ(ConfigU16(config, MC_OFFSET_USER_VDD_MV), k.vddOut) << int(k.profile);
  }
}

TEST(ConfigIntake, ManualTimingsComeFromThePlatformBlockWithTheUserProfile) {
  for (UINT8 profile : {UINT8(0), UINT8(1), UINT8(2)}) {
    McBoard b;
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_TIMING_PROFILE, profile);
    b.policy().SetU8(MemoryConfigGuid, MC_OFFSET_USER_COMMAND_RATE, 2);
    // Eleven 16-bit fields get the distinct values 11 to 21, so two swapped fields would show up
    // in the checks below.
    for (UINT32 off = MC_OFFSET_USER_TIMINGS_FIRST, v = 11; off <= MC_OFFSET_USER_TIMINGS_LAST; off += 2, v++)
      b.policy().SetU16(MemoryConfigGuid, off, static_cast<uint16_t>(v));  // tCL 11, tRCD/tRP 12, ... tREFI 21
    b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull);
    for (int c = 0; c < 2; c++) {
      for (int d = 0; d < 2; d++) {
        const TimingSet &t = Slot(b, c, d).UserTimings;
        // The manual timings are copied for profile 1. With 0 or 2 the whole set stays zero,
        // although the block holds the same values.
        if (profile != 1) {
          EXPECT_TRUE(AllZero(reinterpret_cast<const UINT8 *>(&t), sizeof t)) << int(profile);
          continue;
        }
        // The block's manual timings give no clock period and no second refresh time, so these two
        // fields stay 0 even with the user profile.
        EXPECT_EQ(+t.TckFs, 0u);
        EXPECT_EQ(+t.CommandRate, 2);
        EXPECT_EQ(+t.Tcl, 11);
        EXPECT_EQ(+t.TrcdTrp, 12);
        EXPECT_EQ(+t.Tras, 13);
        EXPECT_EQ(+t.Twr, 14);
        EXPECT_EQ(+t.Trfc, 15);
        EXPECT_EQ(+t.Trrd, 16);
        EXPECT_EQ(+t.Twtr, 17);
        EXPECT_EQ(+t.Trtp, 18);
        EXPECT_EQ(+t.Tfaw, 19);
        EXPECT_EQ(+t.Tcwl, 20);
        EXPECT_EQ(+t.Trefi, 21);
        EXPECT_EQ(+t.Trfc2, 0);
      }
    }
  }
}

// A zero table pointer means that the table is absent. Load must then clear the matching records,
// not skip them, and still report the full path.
TEST(ConfigIntake, MissingPlatformTablesLeaveTheRecordsZero) {
  McBoard b;
  for (UINTN off : {HSC_OFFSET_SPD_IMAGES, HSC_OFFSET_BOARD_RECORDS, HSC_OFFSET_BYTE_LANE_MAPS, HSC_OFFSET_BOARD_VALUES})
    b.policy().SetU32(HostServicesConfigGuid, static_cast<uint32_t>(off), 0);
  // Stale values from an earlier load must not survive either.
  std::memset(b.settings().ChannelInputs[0].BoardBytes, 0xEE, 12);
  std::memset(b.settings().BoardOhms, 0xEE, sizeof b.settings().BoardOhms);
  EXPECT_EQ(b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull), BootPathFull);
  const MemInitSettings &s = b.settings();
  for (int c = 0; c < 2; c++) {
    EXPECT_TRUE(AllZero(s.ChannelInputs[c].BoardBytes, 12));
    EXPECT_TRUE(AllZero(s.ChannelInputs[c].ByteLaneMap, 8));
    EXPECT_TRUE(AllZero(s.ChannelInputs[c].Dimms[1].SpdImage, SpdImageSize));  // no address, no table
  }
  EXPECT_TRUE(AllZero(reinterpret_cast<const UINT8 *>(s.BoardOhms), sizeof s.BoardOhms));
  EXPECT_TRUE(AllZero(reinterpret_cast<const UINT8 *>(s.BoardValues), sizeof s.BoardValues));
  EXPECT_EQ(s.ChannelInputs[0].Dimms[0].SpdImage[2], 0x0C);  // the EEPROMs still answer
}

}  // namespace
