// DRAM commands on contexts decoded from real SPD images on the simulated board: the
// real front end reads the modules, the real decode step fills the DIMM records, then the
// command functions run on the live context and the controller accesses they make are
// read back from the machine's access log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "mc_board.h"
#include "memory/config/dram_commands.h"
#include "memory/config/lpddr3_write_latency.h"
#include "memory/config/spd_decode_step.h"
#include "memory/core/memory_clock.h"
#include "memory/context.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "support/spd_builder.h"

namespace {

constexpr const char *kDdr3Single = "ddr3l-sodimm-2g-1rx16-1600.bin";         // 1 rank
constexpr const char *kDdr4Single = "ddr4-memdown-8g-1rx16-3200.bin";         // 1 rank x16
constexpr const char *kDdr4Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";  // 2 ranks x8, mirrored
constexpr const char *kLpddr3 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";  // 2 ranks x32

constexpr uint32_t kCh = 0x400;

using mctest::Seat;

// Dual-rank modules with address mirroring that no real image of the board's kind has:
// a DDR4 x16 one, and a DDR3 one (the real dual-rank DDR3 modules are 1.5 V only).
sim::SpdBytes MirroredDdr4X16() {
  return sim::SpdBuilder(sim::SpdKind::Ddr4).Organization(16, 2).Byte(131, 0x01).Build();
}
sim::SpdBytes MirroredDdr3() { return sim::SpdBuilder(sim::SpdKind::Ddr3).Organization(8, 2).Byte(63, 0x01).Build(); }

class DramCommands : public ::testing::Test {
 protected:
  DramCommands() { board_.EmptyBoard(); }

  void Put(const std::vector<Seat> &seats) { board_.Put(seats); }
  void SetOptions2(uint32_t bits) {
    const uint32_t word = board_.policy().GetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS2);
    board_.SetConfigU32(MC_OFFSET_OPTIONS2, word | bits);
  }

  // Decodes the seated modules, then runs `body` on the live context with a clear log.
  void Run(const std::function<void(MemInitContext *)> &body) { board_.RunDecoded(body); }

  std::vector<uint64_t> Written(uint32_t offset) {
    return mctest::McWriteValues(board_.machine().LogEntries(), offset);
  }
  size_t Reads(uint32_t offset) { return board_.McReads(offset); }

  // Controller offsets written since the log was cleared, oldest first.
  std::vector<uint32_t> WriteOrder() {
    return mctest::McOffsets(board_.machine().LogEntries(), sim::Dir::Write);
  }

  mctest::McBoard board_;
};

// One queue entry as the command queue register received it.
struct Entry {
  int rank;       // the one chip select held low
  int bank;       // bits 24-27
  uint32_t addr;  // bits 0-16
  int command;    // bits 40-43
  bool operator==(const Entry &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << "{rank " << e.rank << ", bank " << e.bank << ", 0x" << std::hex << e.addr << ", cmd 0x" << e.command
            << std::dec << "}";
}

std::vector<Entry> Entries(const std::vector<uint64_t> &words) {
  std::vector<Entry> out;
  for (uint64_t w : words) {
    const uint32_t high = static_cast<uint32_t>(w >> 32);
    EXPECT_EQ(high & 0xFF0000F0u, 0x0F000000u) << "bits 56-59 set, nothing else beyond the fields";
    const uint32_t selects = high & 0xF;
    int rank = -1;
    for (int r = 0; r < 4; r++)
      if (selects == (0xFu & ~(1u << r))) rank = r;
    out.push_back({rank, static_cast<int>((w >> 24) & 0xF), static_cast<uint32_t>(w & 0x1FFFF),
                   static_cast<int>((high >> 8) & 0xF)});
  }
  return out;
}

// ---- Address mirroring ---------------------------------------------------------------------------

struct MirrorCase {
  const char *name;
  std::vector<Seat> seats;
  bool clearMirroring;  // the DIMM record says not mirrored
  uint8_t mr;
  uint16_t value;
  std::vector<Entry> expected;
};

class DramCommandsMirror : public DramCommands, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(DramCommandsMirror, OddRankOfMirroredDimmGetsSwappedAddressAndBank) {
  const MirrorCase &p = GetParam();
  Put(p.seats);
  Run([&](MemInitContext *c) {
    ASSERT_EQ(c->Results.ChannelStates[0].RankMask, 3);
    if (p.clearMirroring) c->Results.ChannelStates[0].Dimms[0].RankMirroring = 0;
    const UINT16 values[2] = {p.value, 0};
    ASSERT_EQ(IssueMrsToRanks(c, 0, 0xF, p.mr, values), StepOk);
    EXPECT_EQ(Entries(Written(CmdQueueEntryRegister)), p.expected);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DramCommandsMirror,
    ::testing::Values(
        // A4 moves to A3 (A9 stays), BA1 becomes BA0.
        MirrorCase{"Ddr3Mr2", {{0, 0, MirroredDdr3()}}, false, 2, 0x0210, {{0, 2, 0x0210, 0x0}, {1, 1, 0x0208, 0x0}}},
        // Every swapped pair: A3-A8 and BA0/BA1; A11 and A13 are not swapped on DDR3.
        MirrorCase{"Ddr3AllPairs", {{0, 0, MirroredDdr3()}}, false, 1, 0x0958, {{0, 1, 0x0958, 0x0}, {1, 2, 0x08B8, 0x0}}},
        MirrorCase{"Ddr3NotMirrored", {{0, 0, MirroredDdr3()}}, true, 2, 0x0210, {{0, 2, 0x0210, 0x0}, {1, 2, 0x0210, 0x0}}},
        // x8: BG0/BG1 swap too (bank 6 = BA1|BG0 -> BA0|BG1 = 9); A11 goes to A13, A3 to A4.
        MirrorCase{"Ddr4X8", {{0, 0, kDdr4Dual}}, false, 6, 0x0808, {{0, 6, 0x0808, 0x8}, {1, 9, 0x2010, 0x8}}},
        // x16 keeps the bank-group bits: 6 -> 5.
        MirrorCase{"Ddr4X16", {{0, 0, MirroredDdr4X16()}}, false, 6, 0x0808,
                   {{0, 6, 0x0808, 0x8}, {1, 5, 0x2010, 0x8}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Queue runs ------------------------------------------------------------------------------------

struct QueueCase {
  const char *name;
  uint8_t rankMask;
  uint8_t sequenceType;
  bool engineError;
  bool engineStuck;
  StepResult result;
  std::vector<int> ranks;  // ranks queued
  uint32_t control;        // 0x419C, 0 = not written
};

class DramCommandsQueue : public DramCommands, public ::testing::WithParamInterface<QueueCase> {};

// Channel 0 holds a single-rank DIMM 0 and a dual-rank DIMM 1 (ranks 0, 2 and 3).
TEST_P(DramCommandsQueue, EntriesControlAndEngineHandshake) {
  const QueueCase &p = GetParam();
  Put({{0, 0, kDdr4Single}, {0, 1, kDdr4Dual}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(c->Results.ChannelStates[0].RankMask, 0xD);
    board_.mc().commandQueueError[0] = p.engineError;
    board_.mc().commandQueueStuck = p.engineStuck;
    board_.mc().Set(TestSequenceControlRegister, 4, 0x0000A855);  // bits 11 and 13 set, 12 clear
    board_.machine().ClearLog();
    const UINT16 values[2] = {0x0123, 0x0456};
    EXPECT_EQ(IssueMrsCommands(c, 0, p.rankMask, CmdCodeDdr4ModeRegisterSet, 3, values, p.sequenceType), p.result);

    std::vector<int> ranks;
    for (const Entry &e : Entries(Written(CmdQueueEntryRegister))) {
      ranks.push_back(e.rank);
      // DIMM 1's value; rank 3 is the odd rank of a mirrored x8 DIMM.
      EXPECT_EQ(e.addr, e.rank < 2 ? 0x0123u : e.rank == 2 ? 0x0456u : 0x042Eu) << "rank " << e.rank;
      EXPECT_EQ(e.bank, 3) << "BA0|BA1 stays the same under mirroring";
    }
    EXPECT_EQ(ranks, p.ranks);
    if (p.control == 0) {
      EXPECT_TRUE(Written(CmdQueueControlRegister).empty());
      EXPECT_TRUE(Written(CmdQueueStartRegister).empty());
      EXPECT_TRUE(Written(TestSequenceControlRegister).empty());
      return;
    }
    EXPECT_EQ(Written(CmdQueueControlRegister), std::vector<uint64_t>{p.control});
    // Sequence control toggled around the run and put back; the mode byte ends idle.
    EXPECT_EQ(Written(TestSequenceControlRegister),
              (std::vector<uint64_t>{0x00009055, 0x0000A055, 0x0000A855}));
    EXPECT_EQ(Written(TestModeRegister), (std::vector<uint64_t>{4, 5, 4}));
    EXPECT_EQ(Written(CmdQueueStartRegister), std::vector<uint64_t>{1});
    const std::vector<uint32_t> order = WriteOrder();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), CmdQueueResetRegister) << "the queue is reset before it is loaded";
    EXPECT_EQ(Written(CmdQueueResetRegister), std::vector<uint64_t>{16});
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DramCommandsQueue,
    ::testing::Values(
        // Three ranks: entries - 1 = 2 in bits 16-18; sequence type 0 runs as 3.
        QueueCase{"ThreeRanks", 0xF, 0, false, false, StepOk, {0, 2, 3}, 0x30020083},
        QueueCase{"OneRankType7", 0x4, 7, false, false, StepOk, {2}, 0x30000087},
        // Rank 1 is not populated: nothing at all reaches the controller's queue control.
        QueueCase{"OnlyUnpopulatedRank", 0x2, 0, false, false, StepFailed, {}, 0},
        QueueCase{"EngineError", 0x1, 1, true, false, StepFailed, {0}, 0x30000081},
        QueueCase{"EngineNeverAnswers", 0x1, 1, false, true, StepHandshakeTimeout, {0}, 0x30000081}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DramCommands, MirroredOddRankOfSecondDimm) {
  Put({{0, 0, kDdr4Single}, {0, 1, kDdr4Dual}});
  Run([&](MemInitContext *c) {
    const UINT16 values[2] = {0x0008, 0x0008};
    ASSERT_EQ(IssueMrsToRanks(c, 0, 0xF, 1, values), StepOk);
    EXPECT_EQ(Entries(Written(CmdQueueEntryRegister)),
              (std::vector<Entry>{{0, 1, 0x8, 0x8}, {2, 1, 0x8, 0x8}, {3, 2, 0x10, 0x8}}));
  });
}

TEST_F(DramCommands, SameValueGoesToTheSelectedDimmOnly) {
  Put({{0, 0, kDdr4Single}, {0, 1, kDdr4Dual}});
  Run([&](MemInitContext *c) {
    // Rank 1 does not exist: the mask is cut to ranks 0 and 2.
    ASSERT_EQ(IssueMrsSameValue(c, 0, 0x7, 6, 0x0440), StepOk);
    EXPECT_EQ(Entries(Written(CmdQueueEntryRegister)), (std::vector<Entry>{{0, 6, 0x440, 0x8}, {2, 6, 0x440, 0x8}}));
    EXPECT_EQ(Written(CmdQueueControlRegister), std::vector<uint64_t>{0x30010083});
    board_.machine().ClearLog();
    // Only DIMM 1 selected (its odd rank, mirrored: A6 to A5, bank 6 to 9).
    ASSERT_EQ(IssueMrsSameValue(c, 0, 0x8, 6, 0x0441), StepOk);
    EXPECT_EQ(Entries(Written(CmdQueueEntryRegister)), (std::vector<Entry>{{3, 9, 0x421, 0x8}}));
    EXPECT_EQ(IssueMrsSameValue(c, 0, 0x2, 6, 0x0441), StepFailed) << "no populated rank selected";
  });
}

// ---- ZQ calibration ----------------------------------------------------------------------------------

struct ZqCase {
  const char *name;
  std::vector<Seat> seats;
  bool perRankOption;  // second option word bit 10
  uint8_t channelMask;
  uint8_t type;
  StepResult result;
  // Per channel: queue entries, the 0x419C words, the direct commands.
  std::vector<Entry> entries[2];
  std::vector<uint64_t> controls[2];
  std::vector<uint64_t> direct[2];
  size_t delayReads;  // reads of 0x4340 (DelayTicks below 120 counts)
};

class DramCommandsZq : public DramCommands, public ::testing::WithParamInterface<ZqCase> {};

TEST_P(DramCommandsZq, CommandsPerDramType) {
  const ZqCase &p = GetParam();
  Put(p.seats);
  if (p.perRankOption) SetOptions2(1u << 10);
  Run([&](MemInitContext *c) {
    EXPECT_EQ(IssueZqCalibration(c, p.channelMask, p.type), p.result);
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_EQ(Entries(Written(CmdQueueEntryRegister + kCh * ch)), p.entries[ch]) << "channel " << ch;
      EXPECT_EQ(Written(CmdQueueControlRegister + kCh * ch), p.controls[ch]) << "channel " << ch;
      EXPECT_EQ(Written(DirectCommandRegister + kCh * ch), p.direct[ch]) << "channel " << ch;
    }
    EXPECT_EQ(Reads(0x4340), p.delayReads);
  });
}

const std::vector<Seat> kDdr3Both = {{0, 0, kDdr3Single}, {1, 0, kDdr3Single}};
const std::vector<Seat> kDdr4DualBoth = {{0, 0, kDdr4Dual}, {1, 0, kDdr4Dual}};
const std::vector<Seat> kLpddr3Ch0 = {{0, 0, kLpddr3}};

INSTANTIATE_TEST_SUITE_P(
    Cases, DramCommandsZq,
    ::testing::Values(
        // One all-rank command per channel, A10 for the initial calibration, then 19 counts.
        ZqCase{"Ddr3Initial", kDdr3Both, false, 3, ZqCalibrationInitial, StepOk,
               {{{0, 0, 0x400, 0x6}}, {{0, 0, 0x400, 0x6}}}, {{0x30000081}, {0x30000081}}, {{}, {}}, 10},
        // Short: sequence 7 from the channel whose successor is not in the mask; A10 clear.
        ZqCase{"Ddr3ShortBoth", kDdr3Both, false, 3, ZqCalibrationShort, StepOk,
               {{{0, 0, 0x0, 0x6}}, {{0, 0, 0x0, 0x6}}}, {{0x30000081}, {0x30000087}}, {{}, {}}, 1},
        ZqCase{"Ddr3ShortChannel0", kDdr3Both, false, 1, ZqCalibrationShort, StepOk,
               {{{0, 0, 0x0, 0x6}}, {}}, {{0x30000087}, {}}, {{}, {}}, 1},
        // Long: A10, no wait after it.
        ZqCase{"Ddr4LongAllRanks", kDdr4DualBoth, false, 2, ZqCalibrationLong, StepOk,
               {{}, {{0, 0, 0x400, 0xE}, {1, 0, 0x400, 0xE}}}, {{}, {0x30010081}}, {{}, {}}, 0},
        // Per-rank option: one command per rank (A10 is not moved by mirroring), 37 counts each.
        ZqCase{"Ddr4PerRankInitial", kDdr4DualBoth, true, 1, ZqCalibrationInitial, StepOk,
               {{{0, 0, 0x400, 0xE}, {1, 0, 0x400, 0xE}}, {}}, {{0x30000081, 0x30000081}, {}}, {{}, {}}, 38},
        ZqCase{"Ddr4PerRankShort", kDdr4DualBoth, true, 1, ZqCalibrationShort, StepOk,
               {{{0, 0, 0x0, 0xE}, {1, 0, 0x0, 0xE}}, {}}, {{0x30000087, 0x30000087}, {}}, {{}, {}}, 6},
        // LPDDR3: MR10 writes per rank with the type's data; an empty channel 1 is skipped.
        ZqCase{"Lpddr3Initial", kLpddr3Ch0, false, 3, ZqCalibrationInitial, StepOk,
               {{}, {}}, {{}, {}}, {{0x8004FF0A, 0x8005FF0A}, {}}, 6},
        ZqCase{"Lpddr3Reset", kLpddr3Ch0, false, 1, ZqCalibrationReset, StepOk,
               {{}, {}}, {{}, {}}, {{0x8004C30A, 0x8005C30A}, {}}, 0},
        ZqCase{"UnknownType", kDdr3Both, false, 3, 4, StepBadParameter, {{}, {}}, {{}, {}}, {{}, {}}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DramCommands, ZqStopsAtTheFirstFailingCommand) {
  Put(kDdr3Both);
  Run([&](MemInitContext *c) {
    board_.mc().commandQueueError[0] = true;
    EXPECT_EQ(IssueZqCalibration(c, 3, ZqCalibrationLong), StepFailed)
        << "a later channel's success does not hide the failure";
    EXPECT_TRUE(Written(CmdQueueEntryRegister + kCh).empty());
  });
}

// ---- Direct command register ---------------------------------------------------------------------------

TEST_F(DramCommands, Lpddr3WriteFormatKeepsUpperBitsAndHolds) {
  Put({{0, 0, kLpddr3}, {1, 0, kLpddr3}});
  Run([&](MemInitContext *c) {
    board_.mc().Set(DirectCommandRegister + kCh, 4, 0x5A3C1234);  // idle, bits 20-30 = 0x5A3
    board_.mc().Set(ModeRegisterHoldRegister + kCh, 4, 0x00000011);
    board_.machine().ClearLog();
    ASSERT_EQ(WriteLpddr3ModeRegister(c, 1, 1, 63, 0xFC, 1, 1), StepOk);
    EXPECT_EQ(Written(DirectCommandRegister + kCh), std::vector<uint64_t>{0x80000000u | 0x5A300000u | (3u << 18) |
                                                                           (1u << 16) | (0xFCu << 8) | 63u});
    EXPECT_EQ(Written(ModeRegisterHoldRegister + kCh), (std::vector<uint64_t>{0x8011, 0x0011}));
    EXPECT_TRUE(Written(DirectCommandRegister).empty());

    board_.machine().ClearLog();
    ASSERT_EQ(WriteLpddr3ModeRegister(c, 0, 6, 2, 0x1A, 0, 0), StepOk);
    EXPECT_EQ(Written(DirectCommandRegister), std::vector<uint64_t>{0x80061A02})
        << "rank taken modulo 4, type 1";
    EXPECT_TRUE(Written(ModeRegisterHoldRegister).empty());
  });
}

struct DirectTimeoutCase {
  const char *name;
  bool busyBefore;  // the register is busy before the command and stays so
  size_t writes;    // commands written (a command that never completes blocks the next)
};

class DramCommandsDirectTimeout : public DramCommands, public ::testing::WithParamInterface<DirectTimeoutCase> {};

TEST_P(DramCommandsDirectTimeout, EveryDirectCommandGivesUpWith18) {
  const DirectTimeoutCase &p = GetParam();
  Put({{0, 0, kLpddr3}});
  Run([&](MemInitContext *c) {
    board_.mc().directCommand.stuck = true;
    if (p.busyBefore) board_.mc().Set(DirectCommandRegister, 4, DirectCommandBusy);
    board_.machine().ClearLog();
    EXPECT_EQ(WriteLpddr3ModeRegister(c, 0, 0, 2, 0x1A, 0, 1), StepHandshakeTimeout);
    if (p.busyBefore) {
      EXPECT_TRUE(Written(ModeRegisterHoldRegister).empty());
    } else {
      ASSERT_EQ(Written(ModeRegisterHoldRegister).size(), 2u);
      EXPECT_EQ(Written(ModeRegisterHoldRegister).back() & ModeRegisterHoldBit, 0u) << "hold released";
    }
    EXPECT_EQ(IssueDramCommand(c, 0, 0, 0x0816, 0x1FF), StepHandshakeTimeout);
    UINT8 bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(LpddrModeRegisterRead(c, 0, 0, 0, bytes), StepHandshakeTimeout);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(Written(DirectCommandRegister).size(), p.writes);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, DramCommandsDirectTimeout,
                         ::testing::Values(DirectTimeoutCase{"BusyBefore", true, 0},
                                           DirectTimeoutCase{"NeverCompletes", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DramCommands, Ddr4PerDramMr6Format) {
  Put({{0, 0, kDdr4Dual}, {1, 0, kDdr4Dual}});
  Run([&](MemInitContext *c) {
    // Lane 0 skipped; value bits 0-7 in 8-15, bits 8-12 in 3-7.
    ASSERT_EQ(IssueDramCommand(c, 1, 2, 0x1A5F, 0x1FE), StepOk);
    EXPECT_EQ(Written(DirectCommandRegister + kCh),
              std::vector<uint64_t>{0x80080006u | (0x001u << 20) | (2u << 16) | (0x5Fu << 8) | (0x1Au << 3)});
    board_.machine().ClearLog();
    ASSERT_EQ(IssueDramCommand(c, 0, 1, 0x0896, 0x001), StepOk);
    EXPECT_EQ(Written(DirectCommandRegister),
              std::vector<uint64_t>{0x80080006u | (0x1FEu << 20) | (1u << 16) | (0x96u << 8) | (0x08u << 3)});
  });
}

// The board lanes carry the DRAM bytes out of order and each lane's bits reversed.
void SetScrambledMaps(MemInitContext *c, int channel) {
  ChannelInput &in = c->Settings.ChannelInputs[channel];
  const UINT8 lanes[8] = {2, 0, 6, 4, 1, 3, 5, 7};
  for (int l = 0; l < 8; l++) {
    in.ByteLaneMap[l] = lanes[l];
    for (int b = 0; b < 8; b++) in.BitMap[l][b] = static_cast<UINT8>(8 * lanes[l] + 7 - b);
  }
  c->Results.LaneCount = 8;
}

struct MrReadCase {
  const char *name;
  uint8_t deviceWidth;  // 0: as decoded (32)
  uint32_t data;        // 0x4218
  std::vector<int> bytes;
};

class DramCommandsMrRead : public DramCommands, public ::testing::WithParamInterface<MrReadCase> {};

TEST_P(DramCommandsMrRead, BytesInDramBitOrder) {
  const MrReadCase &p = GetParam();
  Put({{0, 0, kLpddr3}, {1, 0, kLpddr3}});
  Run([&](MemInitContext *c) {
    ASSERT_EQ(+c->Results.ChannelStates[1].Dimms[0].DeviceWidth, 32);
    if (p.deviceWidth != 0) c->Results.ChannelStates[1].Dimms[0].DeviceWidth = p.deviceWidth;
    SetScrambledMaps(c, 1);
    board_.mc().mrReadData[1] = p.data;
    board_.mc().Set(DirectCommandRegister + kCh, 4, 0x00700055);  // idle; bits 20-22 kept, low bits not
    board_.machine().ClearLog();
    UINT8 bytes[4];
    ASSERT_EQ(LpddrModeRegisterRead(c, 1, 1, 5, bytes), StepOk);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 4), p.bytes);
    EXPECT_EQ(Written(DirectCommandRegister + kCh), std::vector<uint64_t>{0x80710105});
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DramCommandsMrRead,
    ::testing::Values(
        // x32: the odd bytes repeat the even ones; register bit b of a byte is DRAM bit 7 - b.
        MrReadCase{"X32", 0, 0x01234080, {0x01, 0x01, 0xC4, 0xC4}},
        MrReadCase{"X16", 16, 0x01234080, {0x01, 0x02, 0xC4, 0x80}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Drain and kick ----------------------------------------------------------------------------------------

struct DrainCase {
  const char *name;
  uint32_t stuckRegister;  // 0: none
  uint32_t stuckMask;
  StepResult result;
  std::vector<uint64_t> ddrCommands;  // 0x5060
  size_t kicks;                       // 0x4FD0
};

class DramCommandsDrain : public DramCommands, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(DramCommandsDrain, WaitsKicksAndReleases) {
  const DrainCase &p = GetParam();
  Put({{0, 0, kDdr4Dual}, {1, 0, kDdr4Dual}});
  Run([&](MemInitContext *c) {
    if (p.stuckRegister != 0)
      board_.machine().StickBits(sim::Space::Mmio, mctest::McBoard::McAddr(p.stuckRegister), p.stuckMask,
                                 p.stuckMask);
    EXPECT_EQ(DrainCommandQueuesAndKick(c), p.result);
    EXPECT_EQ(Written(0x5060), p.ddrCommands);
    EXPECT_EQ(Written(CommandMachineKickRegister).size(), p.kicks);
    if (p.kicks != 0) {
      EXPECT_EQ(Written(CommandMachineKickRegister).front(), 1u);
      EXPECT_GE(Reads(CommandMachineRegister + kCh), 2u) << "channel 1 polled before and after the kick";
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DramCommandsDrain,
    ::testing::Values(DrainCase{"Idle", 0, 0, StepOk, {0x200, 0x10200}, 1},
                      DrainCase{"DdrCommandTimesOut", 0x5074, 1u << 8, StepFailed, {0x200}, 0},
                      DrainCase{"MachineBusy", CommandMachineRegister + kCh, 1, StepHandshakeTimeout, {0x200}, 0},
                      DrainCase{"DirectBusy", DirectCommandRegister, DirectCommandBusy, StepHandshakeTimeout,
                                {0x200}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DramCommands, ChannelAboveOneIsRefused) {
  Put({{0, 0, kLpddr3}, {1, 0, kLpddr3}});
  Run([&](MemInitContext *c) {
    const UINT16 values[2] = {1, 1};
    UINT8 bytes[4] = {9, 9, 9, 9};
    EXPECT_EQ(IssueMrsCommands(c, 2, 0xF, CmdCodeDdr4ModeRegisterSet, 0, values, 0), StepBadParameter);
    EXPECT_EQ(IssueMrsSameValue(c, 2, 0xF, 6, 1), StepBadParameter);
    EXPECT_EQ(WriteLpddr3ModeRegister(c, 2, 0, 2, 0x1A, 0, 1), StepBadParameter);
    EXPECT_EQ(LpddrModeRegisterRead(c, 2, 0, 0, bytes), StepBadParameter);
    EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(IssueDramCommand(c, 255, 0, 0x0816, 0x1FF), StepBadParameter);
    EXPECT_EQ(board_.machine().LogSize(), 0u) << "nothing reached the controller";
  });
}

// ---- VrefDQ codes ------------------------------------------------------------------------------------------

TEST(VrefDqCodes, EncodeAndDecode) {
  struct {
    INT32 offset;
    UINT8 code;
  } const encode[] = {{40, 49}, {36, 49}, {-40, 0x41}, {-35, 0x41}, {0, 13}, {-13, 0}, {-14, 0x40 | 22}};
  for (const auto &e : encode) EXPECT_EQ(+EncodeVrefDqOffset(e.offset), +e.code) << "offset " << e.offset;
  struct {
    UINT8 code;
    INT32 offset;
  } const decode[] = {{0x3F, 37}, {50, 37}, {0x40, -36}, {13, 0}, {0x56, -14}, {0, -13}, {0xC0 | 13, -23}};
  for (const auto &d : decode) EXPECT_EQ(DecodeVrefDqCode(d.code), d.offset) << "code 0x" << std::hex << +d.code;
  for (INT32 offset = -35; offset <= 36; offset++)
    EXPECT_EQ(DecodeVrefDqCode(EncodeVrefDqOffset(offset)), offset) << "round trip of " << offset;
}

// ---- LPDDR3 write-latency set B ----------------------------------------------------------------------------

struct SetBCase {
  const char *name;
  uint32_t dataRate;
  bool option;          // second option word bit 6
  uint32_t mr0[2];      // 0x4218 per channel (register byte order)
  uint8_t setB;
  uint16_t tcwl;        // 0: unchanged
  uint16_t presetTcwl;  // 0: as decoded
};

class DramCommandsSetB : public DramCommands, public ::testing::WithParamInterface<SetBCase> {};

TEST_P(DramCommandsSetB, ReadsMr0OnceAndMovesTcwl) {
  const SetBCase &p = GetParam();
  Put({{0, 0, kLpddr3}, {1, 0, kLpddr3}});
  if (p.option) SetOptions2(1u << 6);
  Run([&](MemInitContext *c) {
    const UINT8 profile = c->Settings.Config[MC_OFFSET_TIMING_PROFILE];
    for (int ch = 0; ch < 2; ch++) {
      SetScrambledMaps(c, ch);
      board_.mc().mrReadData[ch] = p.mr0[ch];
    }
    c->Results.DataRate = p.dataRate;
    ASSERT_EQ(ProgramMemoryClock(c), StepOk);  // the clock runs, as the DDR I/O set-up leaves it
    c->Results.ModeRegisterWordsValid = 1;
    if (p.presetTcwl != 0)
      for (int ch = 0; ch < 2; ch++) c->Results.ChannelStates[ch].Timings[profile].Tcwl = p.presetTcwl;
    board_.machine().ClearLog();
    const UINT16 before = c->Results.ChannelStates[0].Timings[profile].Tcwl;
    const UINT16 dimmBefore = c->Results.ChannelStates[0].Dimms[0].Timings[profile].Tcwl;

    ASSERT_EQ(+c->Results.ChannelStates[1].Timings[profile].Tcwl, +before);
    ASSERT_EQ(StepSelectLpddr3WriteLatencySet(c), StepOk);
    EXPECT_EQ(+c->Results.WriteLatencySetB, p.setB);
    EXPECT_EQ(c->Results.WriteLatencySetChecked, 1);
    EXPECT_EQ(c->Results.ModeRegisterWordsValid, 1) << "restored";
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_EQ(+c->Results.ChannelStates[ch].Timings[profile].Tcwl, p.tcwl != 0 ? +p.tcwl : +before) << "channel " << ch;
      EXPECT_EQ(+c->Results.ChannelStates[ch].Dimms[0].Timings[profile].Tcwl, +dimmBefore) << "DIMM sets untouched";
      // MR0 of both ranks was read (the re-initialisation writes the others).
      std::vector<uint64_t> reads;
      for (uint64_t command : Written(DirectCommandRegister + kCh * ch))
        if (((command >> 18) & 3) == 0) reads.push_back(command);
      EXPECT_EQ(reads, (std::vector<uint64_t>{0x80000100, 0x80010100})) << "channel " << ch;
      // Reprogrammed once when the new tCWL differs from the one in use.
      const bool changed = p.tcwl != 0 && p.tcwl != before;
      EXPECT_EQ(Written(0x4000 + kCh * ch).size(), changed ? 1u : 0u) << "channel " << ch;
    }

    // Once per boot: a second call sends nothing and changes nothing.
    board_.machine().ClearLog();
    c->Results.ChannelStates[0].Timings[profile].Tcwl = 3;
    ASSERT_EQ(StepSelectLpddr3WriteLatencySet(c), StepOk);
    EXPECT_TRUE(Written(DirectCommandRegister).empty());
    EXPECT_EQ(+c->Results.ChannelStates[0].Timings[profile].Tcwl, 3);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DramCommandsSetB,
    ::testing::Values(
        // MR0 OP6 is register bit 1 of each byte with the reversed lane bits.
        SetBCase{"At1600", 1600, true, {0x02020202, 0x02020202}, 1, 10, 0},
        // Set B already in the timings: nothing to reprogram.
        SetBCase{"At1600AlreadyTen", 1600, true, {0x02020202, 0x02020202}, 1, 10, 10},
        SetBCase{"At1333", 1333, true, {0x02020202, 0x02020202}, 1, 9, 0},
        SetBCase{"At1867", 1867, true, {0x02020202, 0x02020202}, 1, 12, 0},
        SetBCase{"At2133", 2133, true, {0xFF02FF02, 0x02020202}, 1, 14, 0},
        // One device of channel 1 lacks the bit.
        SetBCase{"OneDeviceWithout", 1600, true, {0x02020202, 0x02000202}, 0, 0, 0},
        // Bit 6 of the DRAM byte (not of the register byte) counts.
        SetBCase{"ControllerOrderIsNotDramOrder", 1600, true, {0x40404040, 0x40404040}, 0, 0, 0},
        SetBCase{"OptionOff", 1600, false, {0x02020202, 0x02020202}, 0, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
