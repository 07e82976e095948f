// Saved trained data: capture of the record and its register image, the restore into the
// working records and the controller, the fast-boot validation, the checks that drop a
// record that no longer fits, and the record travelling from one simulated boot to the
// next through the host-bridge config block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "mc_board.h"
#include "memory/config/frequency.h"
#include "memory/config/spd_decode.h"
#include "memory/config/spd_decode_step.h"
#include "memory/core/mc_access.h"
#include "memory/core/mem_init.h"
#include "memory/core/saved_data.h"
#include "memory/saved_data.h"
#include "memory/step.h"
#include "sim/platform/boot.h"

namespace {

using sim::Space;

// A distinct value for every controller register (bit 24 of 0x5030 would start a DDR I/O
// reset when written back, so it stays clear).
uint32_t Pattern(uint32_t offset, uint32_t salt) {
  uint32_t v = (offset * 0x9E3779B1u) ^ salt;
  if (offset == 0x5030) v &= ~(1u << 24);
  return v;
}

void SeedRegisters(mctest::McBoard &board, uint32_t salt) {
  for (uint32_t off = 0; off < 0x6000; off += 4) board.mc().Set(off, 4, Pattern(off, salt));
}

// Controller registers the module accessed in one direction since the log was cleared.
std::vector<uint32_t> McAccesses(mctest::McBoard &board, sim::Dir dir) {
  return mctest::McOffsets(board.machine().LogEntries(), dir);
}

void SetHostBridge(mctest::McBoard &board, uint32_t reg, uint32_t value) {
  board.machine().Poke(Space::Pci, sim::PciConfigAddress(0, 0, 0, reg), 4, value);
}

void FlipHostBridgeBits(sim::Machine &machine, uint32_t reg, uint32_t bits) {
  const uint32_t address = sim::PciConfigAddress(0, 0, 0, reg);
  machine.Poke(Space::Pci, address, 4, machine.Peek(Space::Pci, address, 4) ^ bits);
}

// A context as a full walk leaves it just before the record is taken: the board's
// configuration and SPD images taken in, the DIMMs decoded, and the rest of the results
// given recognisable values.
void PrepareTrainedContext(mctest::McBoard &board) {
  ASSERT_EQ(board.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull), BootPathFull);
  ASSERT_EQ(StepDecodeSpdAndTimings(board.ctx()), StepOk);
  board.settings().CpuGeneration = 1;  // the board's processor, with its generation record
  MemInitResults &r = board.results();
  r.GenerationRecord[0] = 3;
  r.GenerationRecord[1] = 3;
  r.GenerationRecord[2] = 1;
  r.Ratio = 9;
  r.RefClock = 1;
  r.Ecc = 1;
  r.VendorFixA = 1;
  r.VendorFixB = 2;
  r.HalfStep = 1;
  r.CaTrainingFlag = 5;
  r.Lpddr3DensityFlag = 1;
  r.AddressRangeCount = 2;
  r.AddressRanges[0] = {0x1000, 0};
  r.AddressRanges[1] = {0x2000, 1};
  r.ProfileVdd[0] = 1200;
  r.ProfileVdd[2] = 1350;
  r.ProfileTck[1] = 625000;
  r.ChannelStates[1].Timings[3].Tcl = 21;
}

const SavedTrainingData &Saved(mctest::McBoard &board) { return board.ctx()->SavedData; }

// ---- capture and restore of the register image -----------------------------------------------

TEST(SavedDataImage, CaptureOrderCoversEachRegisterOnceAndRestoresInTheSameOrder) {
  mctest::McBoard a;
  PrepareTrainedContext(a);
  SeedRegisters(a, 0x1234);
  a.machine().ClearLog();
  ASSERT_EQ(SaveTrainedData(a.ctx()), StepOk);

  const std::vector<uint32_t> reads = McAccesses(a, sim::Dir::Read);
  ASSERT_EQ(reads.size(), 344u + 382u);
  EXPECT_EQ(std::set<uint32_t>(reads.begin(), reads.end()).size(), reads.size());  // no register twice
  EXPECT_EQ(+a.results().McReadCount, 726u);

  // Landmarks of the capture order: table A, then lane registers r + 0x100 x channel +
  // 0x200 x lane (lane fastest, then channel, then register), then the check-bit lane.
  struct Landmark {
    size_t index;
    uint32_t offset;
  };
  const SavedTrainingData &s = Saved(a);
  const Landmark part1[] = {{0, 0x1800},   {4, 0x2000},   {77, 0x58E4},  {78, 0x0008},  {79, 0x0208},
                            {86, 0x1008},  {87, 0x0108},  {96, 0x000C},  {311, 0x118C}, {312, 0x1000},
                            {313, 0x1100}, {314, 0x1004}, {343, 0x1180}};
  for (const Landmark &l : part1) {
    SCOPED_TRACE(l.index);
    EXPECT_EQ(reads[l.index], +l.offset);
    EXPECT_EQ(+s.ImagePart1[l.index], Pattern(l.offset, 0x1234));
  }
  const Landmark part2[] = {{0, 0x0084},   {125, 0x59B8}, {126, 0x0000},
                            {127, 0x0200}, {133, 0x0E00}, {134, 0x0100}, {381, 0x0F80}};
  for (const Landmark &l : part2) {
    SCOPED_TRACE(l.index);
    EXPECT_EQ(reads[344 + l.index], +l.offset);
    EXPECT_EQ(+s.ImagePart2[l.index], Pattern(l.offset, 0x1234));
  }
  for (size_t i = 0; i < 382; i++) EXPECT_EQ(+s.ImagePart2Pass1[i], 0u) << i;

  // The next boot, on a controller that lost everything.
  mctest::McBoard b;
  b.mc().vrefReportsDone = false;  // 0x84 keeps what the image writes, request bits and all
  b.ctx()->SavedData = s;
  b.machine().ClearLog();
  const unsigned compensationBefore = b.mc().compensationCycles;
  ASSERT_EQ(RestoreRegisterImage(b.ctx()), StepOk);
  std::vector<uint32_t> writes = McAccesses(b, sim::Dir::Write);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), McCompensationRegister);  // one compensation cycle after the image
  writes.pop_back();
  EXPECT_EQ(writes, reads);
  EXPECT_EQ(+b.mc().compensationCycles, compensationBefore + 1);
  for (uint32_t off : reads) ASSERT_EQ(b.mc().Get(off, 4), Pattern(off, 0x1234)) << std::hex << off;
}

TEST(SavedDataImage, CompensationTimeOutDoesNotFailTheRestore) {
  mctest::McBoard b;
  b.mc().compensation.stuck = true;
  EXPECT_EQ(RestoreRegisterImage(b.ctx()), StepOk);
}

TEST(SavedDataImage, TwoPassRunKeepsPart2OfEachPassApart) {
  mctest::McBoard board;
  PrepareTrainedContext(board);
  board.settings().Config[MC_OFFSET_PASS_MODE] = PassModeBoth;

  // Pass 0: no part 1; part 2 and the half step go to their pass-0 places.
  board.shadow().Pass = 0;
  SeedRegisters(board, 0xAAAA);
  board.results().HalfStep = 1;
  ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
  const SavedTrainingData &s = Saved(board);
  EXPECT_EQ(+s.ImagePart1[0], 0u);
  EXPECT_EQ(+s.ImagePart2[0], Pattern(0x84, 0xAAAA));
  EXPECT_EQ(+s.HalfStepPass0, 1);
  EXPECT_EQ(+s.HalfStep, 0);

  // Pass 1 completes the record of pass 0 instead of starting over.
  board.shadow().Pass = 1;
  SeedRegisters(board, 0xBBBB);
  board.results().HalfStep = 0;
  ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
  EXPECT_EQ(+s.ImagePart1[0], Pattern(0x1800, 0xBBBB));
  EXPECT_EQ(+s.ImagePart2[0], Pattern(0x84, 0xAAAA));
  EXPECT_EQ(+s.ImagePart2Pass1[0], Pattern(0x84, 0xBBBB));
  EXPECT_EQ(+s.ImagePart2Pass1[381], Pattern(0xF80, 0xBBBB));
  EXPECT_EQ(+s.HalfStepPass0, 1);
  EXPECT_EQ(+s.HalfStep, 0);
  EXPECT_EQ(+s.Crc, ComputeCrc32(reinterpret_cast<const UINT8 *>(&s) + 8, 6237));

  // Restore: pass 1 writes part 2 of pass 1, every other pass part 2 of pass 0.
  struct Case {
    UINT8 mode;
    INT32 pass;
    uint32_t salt;
  };
  for (const Case c : {Case{PassModeBoth, 1, 0xBBBB}, Case{PassModeBoth, 0, 0xAAAA}, Case{PassModeSingle, 1, 0xAAAA}}) {
    SCOPED_TRACE(c.pass);
    mctest::McBoard b;
    b.mc().vrefReportsDone = false;  // 0x84 keeps what the image writes, request bits and all
    b.ctx()->SavedData = s;
    b.settings().Config[MC_OFFSET_PASS_MODE] = c.mode;
    b.shadow().Pass = c.pass;
    ASSERT_EQ(RestoreRegisterImage(b.ctx()), StepOk);
    EXPECT_EQ(b.mc().Get(0x84, 4), Pattern(0x84, c.salt));
    EXPECT_EQ(b.mc().Get(0xF80, 4), Pattern(0xF80, c.salt));
    EXPECT_EQ(b.mc().Get(0x1800, 4), Pattern(0x1800, 0xBBBB));  // part 1 in every pass
  }
}

// ---- the record's fields ------------------------------------------------------------------------

TEST(SavedDataRecord, CrcSizeAndIdentityOfTheCapture) {
  mctest::McBoard board;
  PrepareTrainedContext(board);
  SetHostBridge(board, 0xE4, 0x11223344);
  SetHostBridge(board, 0xE8, 0x55667788);
  ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
  const SavedTrainingData &s = Saved(board);
  const auto *bytes = reinterpret_cast<const UINT8 *>(&s);

  EXPECT_EQ(+s.Size, 6245u);
  EXPECT_EQ(+s.Crc, ComputeCrc32(bytes + 8, 6237));
  EXPECT_EQ(+s.CapabilityA, 0x11223344u);
  EXPECT_EQ(+s.CapabilityB, 0x55667788u);
  EXPECT_EQ(+s.ConfigCrc, ComputeCrc32(board.Block(MemoryConfigGuid), 248));
  EXPECT_EQ(+s.CpuSignature, 0x806E0u);
  EXPECT_EQ(+s.CpuSteppingCode, 10u);
  EXPECT_EQ(+s.GenerationRecord[2], 1);
  EXPECT_EQ(+s.DramType, static_cast<UINT32>(DramTypeDdr4));
  EXPECT_EQ(+s.HalfStep, 1);
  EXPECT_EQ(+s.HalfStepPass0, 0);
  EXPECT_EQ(+s.AddressRanges[1].High, 1u);

  // The decoded channel and DIMM records byte for byte, and the DIMM identity (DDR4 layout).
  const MemInitResults &r = board.results();
  EXPECT_EQ(+s.PopulatedChannels, +r.PopulatedChannels);
  EXPECT_EQ(+s.ControllerStatus, 2u);
  for (int c = 0; c < 2; c++) {
    EXPECT_EQ(+s.Channels[c].Status, +r.ChannelStates[c].Status);
    EXPECT_EQ(+s.Channels[c].RankMask, +r.ChannelStates[c].RankMask);
    EXPECT_EQ(std::memcmp(s.Channels[c].Timings, r.ChannelStates[c].Timings, sizeof s.Channels[c].Timings), 0);
    EXPECT_EQ(std::memcmp(s.Channels[c].Dimms, r.ChannelStates[c].Dimms, sizeof s.Channels[c].Dimms), 0);
  }
  EXPECT_NE(+s.Channels[0].Dimms[0].IdentityCrc, 0);
  const UINT8 *spd = board.settings().ChannelInputs[1].Dimms[0].SpdImage;
  const SavedDimmIdentity &id = s.Channels[1].Identity[0];
  EXPECT_EQ(+id.SpdByte2, 0x0C);
  EXPECT_EQ(+id.SpdByte3, spd[3]);
  EXPECT_EQ(+id.BusWidthByte, spd[13]);
  EXPECT_EQ(std::memcmp(id.IdentityBytes, spd + 320, 29), 0);

  // Every byte from 8 to the last is covered by the CRC; the size and CRC words are not.
  std::vector<UINT8> copy(bytes, bytes + sizeof s);
  for (size_t at : {size_t(8), size_t(0x1174), size_t(6244)}) {
    SCOPED_TRACE(at);
    std::vector<UINT8> changed = copy;
    changed[at] ^= 0x01;
    EXPECT_NE(ComputeCrc32(changed.data() + 8, 6237), +s.Crc);
  }
  EXPECT_EQ(ComputeCrc32("abc", 3), 0x352441C2u);
}

TEST(SavedDataRecord, IdentityLayoutFollowsTheMemoryType) {
  struct Case {
    const char *name;
    UINT32 dramType;
    UINT8 spdType;
    size_t busByte;
    size_t identityAt;
  };
  const Case cases[] = {{"Ddr3", DramTypeDdr3, 0x0B, 8, 117},
                        {"Lpddr3InDdr3Positions", DramTypeLpddr3, 0xF1, 8, 117},
                        {"Lpddr3", DramTypeLpddr3, 0x0F, 13, 320},
                        {"Ddr4", DramTypeDdr4, 0x0C, 13, 320}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mctest::McBoard board;
    UINT8 *spd = board.settings().ChannelInputs[0].Dimms[1].SpdImage;
    for (int i = 0; i < 512; i++) spd[i] = static_cast<UINT8>(i * 3 + 1);
    spd[2] = c.spdType;
    board.results().DramType = c.dramType;
    ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
    const SavedDimmIdentity &id = Saved(board).Channels[0].Identity[1];
    EXPECT_EQ(+id.SpdByte2, +c.spdType);
    EXPECT_EQ(+id.BusWidthByte, spd[c.busByte]);
    EXPECT_EQ(std::memcmp(id.IdentityBytes, spd + c.identityAt, 29), 0);

    // The restore puts the identity bytes back where they came from.
    mctest::McBoard next;
    next.ctx()->SavedData = Saved(board);
    next.ctx()->SavedData.Channels[0].Dimms[1].Status = SlotPresent;
    UINT8 *nextSpd = next.settings().ChannelInputs[0].Dimms[1].SpdImage;
    nextSpd[2] = c.spdType;
    ASSERT_EQ(RestoreSavedChannelData(next.ctx()), StepOk);
    EXPECT_EQ(std::memcmp(nextSpd + c.identityAt, spd + c.identityAt, 29), 0);
  }
}

TEST(SavedDataRecord, RestoreBringsBackTheRecordedRecords) {
  mctest::McBoard a;
  PrepareTrainedContext(a);
  a.results().ChannelStates[0].Dimms[1].Status = SlotDecoding;
  a.results().ChannelStates[0].Dimms[1].SizeMb = 4096;  // a slot that did not decode keeps only its status
  ASSERT_EQ(SaveTrainedData(a.ctx()), StepOk);

  mctest::McBoard b;
  b.ctx()->SavedData = Saved(a);
  b.settings().CpuSignature = 0;
  b.settings().CpuGeneration = 7;
  ASSERT_EQ(RestoreSavedChannelData(b.ctx()), StepOk);
  const MemInitResults &ra = a.results();
  const MemInitResults &rb = b.results();

  EXPECT_EQ(+rb.PopulatedChannels, +ra.PopulatedChannels);
  EXPECT_EQ(+rb.ControllerStatus, +ra.ControllerStatus);
  for (int c = 0; c < 2; c++) {
    SCOPED_TRACE(c);
    const ChannelState &ca = ra.ChannelStates[c];
    const ChannelState &cb = rb.ChannelStates[c];
    EXPECT_EQ(+cb.Status, +ca.Status);
    EXPECT_EQ(+cb.DimmCount, +ca.DimmCount);
    EXPECT_EQ(+cb.RankMask, +ca.RankMask);
    EXPECT_EQ(std::memcmp(cb.Timings, ca.Timings, sizeof cb.Timings), 0);
    EXPECT_EQ(std::memcmp(&cb.Dimms[0], &ca.Dimms[0], sizeof(DimmState)), 0);
    // The board's DIMM identity is back in the SPD image of the next boot.
    EXPECT_EQ(std::memcmp(b.settings().ChannelInputs[c].Dimms[0].SpdImage + 320,
                          a.settings().ChannelInputs[c].Dimms[0].SpdImage + 320, 29),
              0);
  }
  EXPECT_EQ(+rb.ChannelStates[0].Dimms[1].Status, static_cast<UINT32>(SlotDecoding));
  EXPECT_EQ(+rb.ChannelStates[0].Dimms[1].SizeMb, 0u);
  EXPECT_EQ(+rb.ChannelStates[1].Timings[3].Tcl, 21);

  EXPECT_EQ(+rb.DataRate, +ra.DataRate);
  EXPECT_EQ(+rb.Tck, +ra.Tck);
  EXPECT_EQ(+rb.Ratio, 9);
  EXPECT_EQ(+rb.RefClock, 1u);
  EXPECT_EQ(+rb.Ecc, 1);
  EXPECT_EQ(+rb.DramType, +ra.DramType);
  EXPECT_EQ(+rb.VendorFixA, 1);
  EXPECT_EQ(+rb.VendorFixB, 2);
  EXPECT_EQ(+rb.ProfileMask, +ra.ProfileMask);
  EXPECT_EQ(+rb.ProfileVdd[2], 1350u);
  EXPECT_EQ(+rb.ProfileTck[1], 625000u);
  EXPECT_EQ(+rb.HalfStep, 1);
  EXPECT_EQ(+rb.CaTrainingFlag, 5);
  EXPECT_EQ(+rb.Lpddr3DensityFlag, 1);
  EXPECT_EQ(+rb.AddressRangeCount, 2);
  EXPECT_EQ(+rb.AddressRanges[1].Low, 0x2000u);
  EXPECT_EQ(+b.settings().CpuSignature, 0x806E0u);
  EXPECT_EQ(+b.settings().CpuSteppingCode, 10u);
  EXPECT_EQ(+b.settings().CpuGeneration, +a.settings().CpuGeneration);
}

// A decode that fell back from the selected overclocking profile recorded the SPD
// timings: the restore falls back the same way, and keeps a profile the record has.
TEST(SavedDataRecord, RestoreFallsBackFromAProfileTheRecordLacks) {
  for (const UINT8 mask : {UINT8{0}, UINT8{1}}) {
    SCOPED_TRACE(+mask);
    mctest::McBoard a;
    PrepareTrainedContext(a);
    a.results().ProfileMask = mask;
    ASSERT_EQ(SaveTrainedData(a.ctx()), StepOk);
    mctest::McBoard b;
    ASSERT_EQ(b.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFast), BootPathFast);
    b.ctx()->SavedData = Saved(a);
    ConfigSetU8(b.settings().Config, MC_OFFSET_TIMING_PROFILE, TimingProfileOverclock1);
    ASSERT_EQ(RestoreSavedChannelData(b.ctx()), StepOk);
    EXPECT_EQ(ConfigU8(b.settings().Config, MC_OFFSET_TIMING_PROFILE),
              mask == 0 ? TimingProfileSpd : TimingProfileOverclock1);
  }
}

TEST(SavedDataRecord, PassZeroOfATwoPassRunRestoresAtItsOwnRate) {
  struct Case {
    const char *name;
    UINT16 configured;  // MemoryConfig 0xB6
    UINT32 dramType;
    UINT32 rate;
  };
  const Case cases[] = {{"Configured", 1600, DramTypeDdr4, 1600},
                        {"Ddr4Default", 0, DramTypeDdr4, 1333},
                        {"OtherDefault", 0, DramTypeDdr3, 1067}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mctest::McBoard board;
    SavedTrainingData &s = board.ctx()->SavedData;
    s.DramType = c.dramType;
    s.DataRate = 2400;
    s.Tck = 833333;
    s.Ratio = 9;
    s.RefClock = 1;
    s.HalfStepPass0 = 1;
    s.HalfStep = 0;
    s.Channels[0].Dimms[0].Status = SlotPresent;
    s.Channels[0].Identity[0].IdentityBytes[0] = 0x77;
    board.settings().Config[MC_OFFSET_PASS_MODE] = PassModeBoth;
    ConfigSetU16(board.settings().Config, MC_OFFSET_PASS0_DATA_RATE, c.configured);
    board.shadow().Pass = 0;
    ASSERT_EQ(RestoreSavedChannelData(board.ctx()), StepOk);
    const MemInitResults &r = board.results();
    EXPECT_EQ(+r.DataRate, +c.rate);
    EXPECT_EQ(+r.Tck, GetTckForDataRate(c.rate));
    // 100 MHz reference: 200 MT/s per ratio step, the nearest ratio.
    EXPECT_EQ(+r.Ratio, (c.rate + 100) / 200);
    EXPECT_EQ(+r.HalfStep, 1);
    // Pass 0 leaves the SPD image alone.
    EXPECT_EQ(+board.settings().ChannelInputs[0].Dimms[0].SpdImage[117], 0);
    EXPECT_EQ(+board.settings().ChannelInputs[0].Dimms[0].SpdImage[320], 0);
  }
}

// ---- fast-boot validation -------------------------------------------------------------------------

TEST(SavedDataValidate, FastBootNeedsTheSameHostBridgeAndDimms) {
  struct Case {
    const char *name;
    std::function<void(mctest::McBoard &)> before;  // before the record is taken
    std::function<void(mctest::McBoard &)> after;   // between capture and validation
    UINT32 expected;
  };
  auto disable = [](int c, int d) {
    return [=](mctest::McBoard &b) { b.settings().ChannelInputs[c].Dimms[d].Status = DimmSlotDisabled; };
  };
  const Case cases[] = {
      {"Unchanged", nullptr, nullptr, StepOk},
      {"CapabilityAChanged", nullptr, [](mctest::McBoard &b) { FlipHostBridgeBits(b.machine(), 0xE4, 1); },
       StepRestartFull},
      {"CapabilityBChanged", nullptr, [](mctest::McBoard &b) { FlipHostBridgeBits(b.machine(), 0xE8, 0x100); },
       StepRestartFull},
      // The same part with another serial number.
      {"SerialNumberChanged", nullptr,
       [](mctest::McBoard &b) { b.settings().ChannelInputs[1].Dimms[0].SpdImage[325] ^= 0x01; }, StepRestartFull},
      // The board's empty DIMM 1 slots are disabled by configuration: identity 0 on both sides.
      {"DisabledEmptySlot", nullptr, nullptr, StepOk},
      // A populated slot disabled now was recorded with its identity CRC: no match.
      {"PopulatedSlotDisabledAfterCapture", nullptr, disable(0, 0), StepRestartFull},
      // Disabled at capture too: recorded with identity 0, so it validates.
      {"PopulatedSlotDisabledAtBothBoots", disable(0, 0), disable(0, 0), StepOk},
      // Enabled again: the DIMM's identity no longer matches the recorded 0.
      {"SlotEnabledAfterCapture", disable(0, 0),
       [](mctest::McBoard &b) { b.settings().ChannelInputs[0].Dimms[0].Status = DimmSlotEnabled; },
       StepRestartFull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mctest::McBoard board;
    ASSERT_EQ(board.Load(BOOT_WITH_FULL_CONFIGURATION, BootPathFull), BootPathFull);
    ASSERT_EQ(+board.settings().ChannelInputs[0].Dimms[1].Status, DimmSlotDisabled);
    if (c.before) c.before(board);
    ASSERT_EQ(StepDecodeSpdAndTimings(board.ctx()), StepOk);
    ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
    board.results().ModeRegisterWordsValid = 0;
    if (c.after) c.after(board);
    EXPECT_EQ(ValidateFastBoot(board.ctx()), +c.expected);
    EXPECT_EQ(+board.results().ModeRegisterWordsValid, c.expected == StepOk ? 1 : 0);
  }
}

TEST(SavedDataValidate, ChangedMachineOrConfigurationDropsTheRecord) {
  struct Case {
    const char *name;
    std::function<void(mctest::McBoard &)> change;
    UINT32 expected[4];  // by path 0 full, 1 warm, 2 S3, 3 fast
  };
  const Case cases[] = {
      {"Unchanged", nullptr, {0, 0, 0, 0}},
      {"GenerationChanged", [](mctest::McBoard &b) { b.settings().CpuGeneration = 0; }, {1, 1, 1, 1}},
      {"SignatureChanged", [](mctest::McBoard &b) { b.settings().CpuSignature = 0x406E0; }, {1, 1, 1, 1}},
      {"SteppingChanged", [](mctest::McBoard &b) { b.settings().CpuSteppingCode = 9; }, {1, 1, 1, 1}},
      // S3 resume does not compare the configuration.
      {"OneConfigByteChanged", [](mctest::McBoard &b) { b.Block(MemoryConfigGuid)[0xF7] ^= 0x80; }, {1, 1, 0, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mctest::McBoard board;
    PrepareTrainedContext(board);
    ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
    if (c.change) c.change(board);
    for (UINT32 path = 0; path < 4; path++) {
      EXPECT_EQ(SavedDataChanged(board.ctx(), board.Block(MemoryConfigGuid), path), +c.expected[path]) << path;
    }
  }
  mctest::McBoard board;
  PrepareTrainedContext(board);
  ASSERT_EQ(SaveTrainedData(board.ctx()), StepOk);
  EXPECT_EQ(SavedDataChanged(board.ctx(), nullptr, BootPathFull), 1u);
  EXPECT_EQ(SavedDataChanged(board.ctx(), nullptr, BootPathS3), 0u);
}

// ---- the record from one boot to the next ---------------------------------------------------------

constexpr uint16_t kValidateCheckpoint = 0xDD1B;
constexpr uint16_t kRestoreChannelsCheckpoint = 0xDD1C;
constexpr uint16_t kDecodeCheckpoint = 0xDD20;
constexpr uint16_t kSaveCheckpoint = 0xDD42;
constexpr uint16_t kRestoreImageCheckpoint = 0xDD43;

// Lets only the SPD decode (id 3), the steps of the saved data (ids 0, 1, 50, 53) and those
// that build the memory map a boot needs (ids 5, 6, 8) run, so that the record's path
// through the boots is seen on its own.
uint32_t SavedDataStepsOnly(uint32_t id) {
  switch (id) {
    case 0: case 1: case 3: case 5: case 6: case 8: case 50: case 53: return 0;
    default: return 1;
  }
}

void OnlySavedDataSteps(sim::Platform &p) {
  p.stepFilter = [](uint32_t id) -> uint32_t { return SavedDataStepsOnly(id); };
}

bool Saw(const sim::BootResult &r, uint16_t code) {
  return std::find(r.checkpoints.begin(), r.checkpoints.end(), code) != r.checkpoints.end();
}

size_t Position(const sim::BootResult &r, uint16_t code) {
  return std::find(r.checkpoints.begin(), r.checkpoints.end(), code) - r.checkpoints.begin();
}

// The published record (the HOB's data is padded to a multiple of 8 bytes).
std::vector<uint8_t> Record(const sim::BootResult &r) {
  std::vector<uint8_t> record = r.SavedTrainingDataRecord();
  if (record.size() > SavedTrainingDataSize) record.resize(SavedTrainingDataSize);
  return record;
}

bool RecordCrcIsGood(const std::vector<uint8_t> &record) {
  if (record.size() != SavedTrainingDataSize) return false;
  uint32_t crc;
  std::memcpy(&crc, record.data() + 4, 4);
  return ComputeCrc32(record.data() + 8, 6237) == crc;
}

constexpr uint32_t kTrainedRegister = 0x4000;  // channel 0 timing register, part 2 of the image
constexpr uint32_t kTrainedLaneRegister = 0x0208;  // lane 1 of channel 0, part 1

// A full boot whose controller holds recognisable trained values.
sim::BootOptions FirstBoot() {
  sim::BootOptions options;
  options.shape = [](sim::Platform &p) {
    OnlySavedDataSteps(p);
    p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + kTrainedRegister, 4, 0x0BADF00D);
    p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + kTrainedLaneRegister, 4, 0x00C0FFEE);
  };
  return options;
}

sim::BootOptions NextBoot(sim::BootKind kind, std::function<void(sim::Platform &)> change = nullptr) {
  sim::BootOptions options;
  options.boot = kind;
  options.shape = [change](sim::Platform &p) {
    OnlySavedDataSteps(p);
    if (change) change(p);
  };
  return options;
}

uint32_t McRegister(const sim::BootResult &r, uint32_t offset) {
  return static_cast<uint32_t>(r.machine->Peek(Space::Mmio, sim::kMcRegisterBase + offset, 4));
}

TEST(SavedDataBoot, RecordOfAFullBootMakesTheNextBootFast) {
  sim::BootSequence sequence;
  const sim::BootResult first = sequence.Boot(FirstBoot());
  ASSERT_TRUE(Saw(first, kSaveCheckpoint));
  EXPECT_FALSE(Saw(first, kValidateCheckpoint));
  const std::vector<uint8_t> record = Record(first);
  ASSERT_TRUE(RecordCrcIsGood(record));

  // Powered on again, the board gets the record back and restores instead of training.
  const sim::BootResult second = sequence.Boot(NextBoot(sim::BootKind::Full));
  EXPECT_TRUE(Saw(second, kValidateCheckpoint));
  EXPECT_TRUE(Saw(second, kRestoreChannelsCheckpoint));
  EXPECT_TRUE(Saw(second, kRestoreImageCheckpoint));
  EXPECT_FALSE(Saw(second, kDecodeCheckpoint));
  EXPECT_FALSE(Saw(second, kSaveCheckpoint));
  EXPECT_EQ(McRegister(second, kTrainedRegister), 0x0BADF00Du);
  EXPECT_EQ(McRegister(second, kTrainedLaneRegister), 0x00C0FFEEu);
  // The record that was loaded is published again unchanged.
  EXPECT_EQ(Record(second), record);
}

TEST(SavedDataBoot, ChangedConfigurationOrProcessorMakesTheNextBootFull) {
  struct Case {
    const char *name;
    std::function<void(sim::Platform &)> change;
  };
  const Case cases[] = {
      {"OneConfigByte", [](sim::Platform &p) { p.policy().SetU8(MemoryConfigGuid, 0xF7, 0x5A); }},
      {"ProcessorStepping",
       [](sim::Platform &p) { p.machine().SetCpuid(1, 0x000806E9, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootSequence sequence;
    const sim::BootResult first = sequence.Boot(FirstBoot());
    const std::vector<uint8_t> oldRecord = Record(first);
    ASSERT_TRUE(RecordCrcIsGood(oldRecord));
    const sim::BootResult second = sequence.Boot(NextBoot(sim::BootKind::Full, c.change));
    EXPECT_FALSE(Saw(second, kValidateCheckpoint));  // decided before any step runs
    EXPECT_TRUE(Saw(second, kDecodeCheckpoint));
    EXPECT_TRUE(Saw(second, kSaveCheckpoint));
    const std::vector<uint8_t> newRecord = Record(second);
    ASSERT_TRUE(RecordCrcIsGood(newRecord));
    EXPECT_NE(newRecord, oldRecord);
  }
}

TEST(SavedDataBoot, ReplacedDimmOrHostBridgeRestartsTheFastBootAsFull) {
  struct Case {
    const char *name;
    std::function<void(sim::Platform &)> change;
  };
  const Case cases[] = {
      // The same part with another serial number.
      {"DimmSerialNumber", [](sim::Platform &p) { p.eeproms.at(sim::kSpdAddressChannel1).bytes[326] ^= 0x10; }},
      {"HostBridgeCapability",
       [](sim::Platform &p) { FlipHostBridgeBits(p.machine(), 0xE8, 0x4000); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootSequence sequence;
    const std::vector<uint8_t> oldRecord = Record(sequence.Boot(FirstBoot()));
    ASSERT_TRUE(RecordCrcIsGood(oldRecord));
    const sim::BootResult second = sequence.Boot(NextBoot(sim::BootKind::Full, c.change));
    // Validation refuses the record; the walk starts over as a full boot and records anew.
    ASSERT_TRUE(Saw(second, kValidateCheckpoint));
    EXPECT_FALSE(Saw(second, kRestoreChannelsCheckpoint));
    EXPECT_GT(Position(second, kDecodeCheckpoint), Position(second, kValidateCheckpoint));
    EXPECT_LT(Position(second, kSaveCheckpoint), second.checkpoints.size());
    const std::vector<uint8_t> newRecord = Record(second);
    ASSERT_TRUE(RecordCrcIsGood(newRecord));
    EXPECT_NE(newRecord, oldRecord);

    // The new record fits the changed machine: the boot after it is fast again.
    const sim::BootResult third = sequence.Boot(NextBoot(sim::BootKind::Full, c.change));
    EXPECT_TRUE(Saw(third, kRestoreImageCheckpoint));
    EXPECT_FALSE(Saw(third, kDecodeCheckpoint));
  }
}

TEST(SavedDataBoot, WarmResetAndS3ResumeRestoreTheRegisterImage) {
  struct Case {
    const char *name;
    sim::BootKind kind;
    std::function<void(sim::Platform &)> change;
  };
  const Case cases[] = {
      // A completed initialisation keeps a warm reset on the warm path.
      {"Warm", sim::BootKind::Warm,
       [](sim::Platform &p) {
         p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + sim::kMcCompletionRegister, 8, 1);
       }},
      {"S3", sim::BootKind::S3, nullptr},
      // S3 resume does not compare the configuration.
      {"S3WithChangedConfiguration", sim::BootKind::S3,
       [](sim::Platform &p) { p.policy().SetU8(MemoryConfigGuid, 0xF7, 0x5A); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootSequence sequence;
    ASSERT_TRUE(RecordCrcIsGood(Record(sequence.Boot(FirstBoot()))));
    auto change = [&c](sim::Platform &p) {
      // The controller lost its trained values.
      p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + kTrainedRegister, 4, 0);
      p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + kTrainedLaneRegister, 4, 0);
      if (c.change) c.change(p);
    };
    const sim::BootResult next = sequence.Boot(NextBoot(c.kind, change));
    EXPECT_FALSE(Saw(next, kValidateCheckpoint));
    EXPECT_TRUE(Saw(next, kRestoreChannelsCheckpoint));
    EXPECT_TRUE(Saw(next, kRestoreImageCheckpoint));
    EXPECT_FALSE(Saw(next, kSaveCheckpoint));
    EXPECT_EQ(McRegister(next, kTrainedRegister), 0x0BADF00Du);
    EXPECT_EQ(McRegister(next, kTrainedLaneRegister), 0x00C0FFEEu);
  }
}

// A two-pass run records part 2 of each pass; the next boot restores each pass's own.
TEST(SavedDataBoot, TwoPassRunRecordsAndRestoresPart2OfEachPass) {
  constexpr uint32_t kVrefRegister = 0x84;  // first register of part 2
  auto twoPass = [](sim::Platform &p, bool markPasses) {
    p.policy().SetU8(MemoryConfigGuid, MC_OFFSET_PASS_MODE, PassModeBoth);
    auto calls = std::make_shared<int>(0);
    p.stepFilter = [&p, calls, markPasses](uint32_t id) -> uint32_t {
      // The platform is asked about the save step once per pass: leave a value of
      // that pass in the controller for the capture to find.
      if (markPasses && id == 50) {
        const bool pass0 = (*calls)++ == 0;
        p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + kVrefRegister, 4, pass0 ? 0x1111 : 0x2222);
        p.machine().Poke(Space::Mmio, sim::kMcRegisterBase + 0x1800, 4, pass0 ? 0xA0 : 0xA1);
      }
      return SavedDataStepsOnly(id);
    };
  };
  sim::BootSequence sequence;
  sim::BootOptions first;
  first.shape = [&](sim::Platform &p) { twoPass(p, true); };
  const std::vector<uint8_t> record = Record(sequence.Boot(first));
  ASSERT_TRUE(RecordCrcIsGood(record));
  SavedTrainingData saved;
  std::memcpy(&saved, record.data(), sizeof saved);
  EXPECT_EQ(+saved.ImagePart2[0], 0x1111u);
  EXPECT_EQ(+saved.ImagePart2Pass1[0], 0x2222u);
  EXPECT_EQ(+saved.ImagePart1[0], 0xA1u);  // part 1 is taken in pass 1

  sim::BootOptions next;
  next.shape = [&](sim::Platform &p) { twoPass(p, false); };
  const sim::BootResult second = sequence.Boot(next);
  ASSERT_TRUE(Saw(second, kRestoreImageCheckpoint));
  std::vector<uint64_t> written;
  for (const sim::Access &a : second.machine->Writes(Space::Mmio, sim::kMcRegisterBase + kVrefRegister))
    written.push_back(a.value);
  EXPECT_EQ(written, (std::vector<uint64_t>{0x1111, 0x2222}));
}

}  // namespace
