// The parameter write layer on contexts decoded from real SPD images on the simulated
// board: the real front end and decode step run first, then the write operations run on
// the live context and the controller writes they make are read from the access log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "mc_board.h"
#include "memory/config/dram_commands.h"
#include "memory/config/param_write.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"

namespace {

using mctest::Seat;

// The image picks the code path under test: the DDR4 module exercises reference voltage through
// per-device MR6 copies, the DDR3L module through the controller's reference register, and the
// LPDDR3 image the clock and control fields that follow board lane masks and the chip-select map.
constexpr const char *kDdr4 = "ddr4-sodimm-8g-1rx8-2400.bin";
constexpr const char *kDdr3 = "ddr3l-sodimm-2g-1rx16-1600.bin";
constexpr const char *kLpddr3 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

// Seats the same image on both channels, so a test can check that a write meant for one channel
// leaves the other alone, or that a broadcast reaches both.
class Rig : public mctest::SeatedRig {
 public:
  explicit Rig(const char *file) : SeatedRig({Seat(0, 0, file), Seat(1, 0, file)}) {}

  // Front end and decode step, the lane count the early configuration would set, then
  // `body`; the accesses of `body` are kept.
  void Run(const std::function<void(MemInitContext *)> &body) {
    SeatedRig::Run(body, [](MemInitContext *c) { c->Results.LaneCount = static_cast<UINT8>(c->Results.Ecc ? 9 : 8); });
  }

  // An offset that was never written gives nullopt, so comparing with an optional tells a missing
  // write from a written zero; the group 3 command check relies on that.
  std::optional<UINT32> Last(UINT32 offset) {
    const std::optional<uint64_t> v = mctest::McLastWrite(Log(), offset);
    return v ? std::optional<UINT32>(static_cast<UINT32>(*v)) : std::nullopt;
  }
  // Counts every write to the offset, repeats included, so zero proves the register was left
  // alone, which Last alone would show only as nullopt.
  size_t Writes(UINT32 offset) { return mctest::McWritesTo(Log(), offset).size(); }
  size_t AllWrites() { return mctest::CountMc(Log(), sim::Dir::Write); }
};

// Returns the raw field without sign extension, so negative settings are expected in two's
// complement: -5 in six bits reads back as 0x3B. The width must stay below 32, because shifting 1u
// by 32 is undefined.
UINT32 Field(UINT32 word, int shift, int width) { return (word >> shift) & ((1u << width) - 1); }

// Fixes at zero the argument before store and the two after it. With store 1 the new value also
// goes into the context's copies; with store 0 it is a trial that reaches only the registers. A
// test that needs one of the fixed arguments calls SetMarginParameter directly.
UINT32 Margin(MemInitContext *c, UINT32 param, INT32 value, UINT32 scale, UINT32 broadcast, UINT32 channel,
              UINT32 rank, UINT32 lane, UINT32 store) {
  return SetMarginParameter(c, param, value, scale, broadcast, channel, rank, lane, 0, store, 0, 0);
}

// Six-bit timing fields clamp to -32..31 and the seven-bit voltage field to -64..63 before
// encoding, so -40 is expected as 0x20 and -70 as 0x40.
TEST(ParamWriteLaneWord, ClampsAndPlacesEachKind) {
  struct Case {
    UINT8 param;
    INT32 value;
    UINT32 scale;
    int shift, width;
    UINT32 expected;
    int shift2, width2;  // the diagonal partner or second field (-1: none)
    UINT32 expected2;
    bool receive;
  };
  // For ReadDiagonal the voltage field takes the value and the timing field takes value * (scale +
  // 1) / 3: 9 with scale 2 gives 9 and 9. With -20 and scale 40 the timing would be -273, so it
  // clamps, while -20 itself fits the voltage field as 0x6C.
  const Case cases[] = {
      {ReadTiming, 40, 0, 6, 6, 31, -1, 0, 0, true},
      {ReadTiming, -40, 0, 6, 6, 0x20, -1, 0, 0, true},
      {ReceiveEnableOffset, -5, 0, 0, 6, 0x3B, -1, 0, 0, true},
      {WriteTiming, 7, 0, 12, 6, 7, -1, 0, 0, false},
      {WriteTimingB, -1, 0, 18, 6, 0x3F, -1, 0, 0, false},
      {ReadVoltage, 70, 0, 24, 7, 63, -1, 0, 0, true},
      {ReadVoltage, -70, 0, 24, 7, 0x40, -1, 0, 0, true},
      {WriteTimingBoth, 5, 0, 12, 6, 5, 18, 6, 5, false},
      {ReadDiagonal, 9, 2, 24, 7, 9, 6, 6, 9, true},
      {ReadDiagonalB, 8, 0, 24, 7, 10, 6, 6, 0, true},
      {ReadDiagonalB, 6, 3, 24, 7, 6, 6, 6, 12, true},  // o = 3 * (9 - 5) / 2 = 6, w = 6 * 6 / 3
      {ReadDiagonal, -20, 40, 24, 7, 0x6C, 6, 6, 0x20, true},  // w clamps to -32
  };
  for (const Case &k : cases) {
    Rig rig(kDdr4);
    rig.Run([&](MemInitContext *c) {
      // The written word is rebuilt from this stored copy, so clearing it keeps fields left from
      // earlier steps out of the result, including the timing field that one ReadDiagonalB case
      // expects to be zero.
      c->Results.ChannelStates[0].LaneMarginWord[3] = 0;
      ASSERT_EQ(Margin(c, k.param, k.value, k.scale, 0, 0, 0, 3, 0), StepOk);
    });
    SCOPED_TRACE(testing::Message() << "param " << +k.param << " value " << k.value);
    const auto word = rig.Last(DataLaneOffset7C(0, 3));
    ASSERT_TRUE(word.has_value());
    EXPECT_EQ(Field(*word, k.shift, k.width), k.expected);
    if (k.shift2 >= 0) {
      EXPECT_EQ(Field(*word, k.shift2, k.width2), k.expected2);
    }
    const auto update = rig.Last(DataLaneOffset80(0, 3));
    ASSERT_TRUE(update.has_value());
    // The low two bits of this nibble select the side taken over, 1 for receive and 2 for
    // transmit. The rank sits in the two bits above and is 0 here.
    EXPECT_EQ(Field(*update, 20, 4), k.receive ? 1u : 2u);
  }
}

// One stored setting is followed by two trials on the same lane. Each trial must start from the
// stored word, so read timing 5 appears in all three writes, while write timing 9 appears only in
// the second.
TEST(ParamWriteLaneWord, TrialRebuildsFromStoredCopies) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    ChannelState &s = c->Results.ChannelStates[0];
    ASSERT_EQ(Margin(c, ReadTiming, 5, 0, 0, 0, 0, 2, 1), StepOk);
    EXPECT_EQ(Field(s.LaneMarginWord[2], 6, 6), 5u) << "stored";
    ASSERT_EQ(Margin(c, WriteTiming, 9, 0, 0, 0, 0, 2, 0), StepOk);
    EXPECT_EQ(Field(s.LaneMarginWord[2], 12, 6), 0u) << "a trial leaves the copy";
    ASSERT_EQ(Margin(c, ReadVoltage, 3, 0, 0, 0, 0, 2, 0), StepOk);
  });
  const auto writes = mctest::McWriteValues(rig.Log(), DataLaneOffset7C(0, 2));
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1], (5u << 6) | (9u << 12));
  EXPECT_EQ(writes[2], (5u << 6) | (3u << 24)) << "the trial write timing is not carried over";
}

TEST(ParamWriteLaneWord, MarkerBroadcastAndChannelAboveOne) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    // Fills the copies with set bits so that the exact comparison below proves the marker call
    // discards the old word. A call that merged into the copy would leave the other fields set.
    for (UINT32 ch = 0; ch < 2; ch++)
      for (UINT32 l = 0; l < 9; l++) c->Results.ChannelStates[ch].LaneMarginWord[l] = 0x7FFFFFFF;
    ASSERT_EQ(Margin(c, WriteTiming, 4, 0, 1, 0, 0, LaneWordMarker, 1), StepOk);
    for (UINT32 ch = 0; ch < 2; ch++)
      for (UINT32 l = 0; l < c->Results.LaneCount; l++)
        EXPECT_EQ(+c->Results.ChannelStates[ch].LaneMarginWord[l], 4u << 12) << "lane " << l;
    // Broadcast is 0 here, yet channel 2 selects the all-lane register. The 4 expected at bit 12
    // comes from the copies stored by the marker call before it, so the order of the two calls
    // matters.
    ASSERT_EQ(Margin(c, ReadTiming, 1, 0, 0, 2, 0, 1, 0), StepOk);
  });
  EXPECT_EQ(rig.Last(0x367C), std::optional<UINT32>(1u << 6 | 4u << 12)) << "channel above 1 writes every lane";
  EXPECT_TRUE(rig.Last(0x3680).has_value());
  EXPECT_TRUE(rig.Last(DataLaneOffset80(0, 255)).has_value()) << "channel broadcast take-over";
  EXPECT_TRUE(rig.Last(DataLaneOffset80(1, 255)).has_value());
}

TEST(ParamWriteErrors, UnknownParamsAndBadLanesWriteNothing) {
  for (const char *file : {kDdr4, kDdr3}) {
    SCOPED_TRACE(file);
    Rig rig(file);
    rig.Run([&](MemInitContext *c) {
      // 0x107 is refused for the same reason as 7: only the low byte selects the parameter. Every
      // call asks for a store, so a late check could damage the copies as well as the registers.
      for (UINT32 p : {7u, 12u, 13u, 14u, 15u, 18u, 31u, 34u, 0x107u})
        EXPECT_EQ(Margin(c, p, 1, 1, 0, 0, 0, 0, 1), StepBadParameter) << "param " << p;
      // Lane words and bit records are indexed 0 to 8, so 9 is the first index past the end and
      // has to be refused before any copy is touched.
      EXPECT_EQ(Margin(c, ReadTiming, 1, 0, 0, 0, 0, 9, 1), StepBadParameter) << "lane 9 is no lane copy";
      EXPECT_EQ(Margin(c, ReadBitDeskew, 1, 0, 0, 0, 0, 9, 1), StepBadParameter);
      // A diagonal whose lane argument names no lane word is refused before its reference
      // half moves: neither the registers, the DRAM nor the stored copies change.
      const MemInitResults before = c->Results;
      // The cached reference word lives in Shadow, outside Results, so the memcmp cannot see it
      // change and it needs its own saved value.
      const UINT32 vrefWord = c->Shadow->VrefWord;
      for (UINT32 p : {UINT32{WriteDiagonal}, UINT32{WriteDiagonalB}}) {
        EXPECT_EQ(Margin(c, p, 5, 2, 0, 0, 0, 0x1F0, 1), StepBadParameter) << "param " << p;
        EXPECT_EQ(Margin(c, p, 5, 2, 1, 0, 0, 0x1F0, 1), StepBadParameter) << "param " << p << " broadcast";
      }
      EXPECT_EQ(std::memcmp(&before, &c->Results, sizeof before), 0) << "stored copies unchanged";
      EXPECT_EQ(c->Shadow->VrefWord, vrefWord);
      // Kind 7 and, below, target 5 are unknown to these lower-level calls, which report it with
      // return numbers of their own. They too must make no controller write, as the count after
      // the run checks.
      EXPECT_EQ(SetCmdCtlClkTiming(c, 0, 7, 1, 0, 1, 1), 3u);
      EXPECT_EQ(ApplyVrefOffset(c, 5, 1, 1, 1, 1, 0, 0), 2u);
    });
    EXPECT_EQ(rig.AllWrites(), 0u);
  }
}

TEST(ParamWriteLaneWord, ParamLowByteAndMarginGroups) {
  // The mapping is many to one: 3, 4, 8, 16, 32 and 40 all land on index 0, and 5, 17 and 33 on
  // index 2, so an index cannot be turned back into a parameter.
  const std::pair<UINT8, UINT8> groups[] = {{0, 4}, {1, 1}, {2, 3}, {3, 0}, {4, 0}, {5, 2}, {6, 5}, {8, 0},
                                            {11, 4}, {12, 6}, {13, 7}, {16, 0}, {17, 2}, {32, 0}, {33, 2}, {40, 0}};
  for (auto [p, g] : groups) EXPECT_EQ(MarginKindToIndex(p), g) << "param " << +p;
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) { EXPECT_EQ(Margin(c, 0x101, 2, 0, 0, 0, 0, 0, 0), StepOk); });
  EXPECT_EQ(rig.Last(DataLaneOffset7C(0, 0)), std::optional<UINT32>(2u << 6)) << "0x101 is ReadTiming";
}

// A per-bit value packs eight four-bit codes with bit 0 in the lowest nibble, so 0x76543210 gives
// bit b the code b.
TEST(ParamWritePerBit, LaneAndBroadcastWrites) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    ChannelState *s = c->Results.ChannelStates;
    // Rank 2 is not populated on this module, yet its records and register are still written: this
    // path does not filter by rank presence.
    ASSERT_EQ(Margin(c, WriteBitDeskew, 0x76543210, 0, 0, 1, 2, 4, 1), StepOk);
    for (int b = 0; b < 8; b++) EXPECT_EQ(+s[1].WriteBitRecords[2][4][b].Code, b);
    ASSERT_EQ(Margin(c, ReadBitDeskew, 0x11111111, 0, 1, 0, 1, 0, 0), StepOk);
    EXPECT_EQ(+s[0].ReadBitRecords[1][3][0].Code, 0) << "trial";
    // AllRanks with broadcast must fill the records of both channels and all four ranks. Checking
    // lane 8, bit 7 looks at the far corner, which a loop that stops early would miss.
    ASSERT_EQ(Margin(c, ReceiverBitOffset, 0x22222222, 0, 1, 0, AllRanks, 0, 1), StepOk);
    for (int ch = 0; ch < 2; ch++)
      for (int r = 0; r < 4; r++) EXPECT_EQ(+s[ch].ReceiverBitRecords[r][8][7].Code, 2);
  });
  EXPECT_EQ(rig.Last(DataLaneOffset(1, 4, 0x38)), std::optional<UINT32>(0x76543210));
  EXPECT_EQ(Field(*rig.Last(DataLaneOffset80(1, 4)), 20, 4), 2u | (2u << 2)) << "transmit take-over, rank 2";
  EXPECT_EQ(rig.Last(0x3614), std::optional<UINT32>(0x11111111));
  for (UINT32 r = 0; r < 4; r++) EXPECT_EQ(rig.Last(0x3650 + 4 * r), std::optional<UINT32>(0x22222222));
}

TEST(ParamWriteReceiveEnable, OffsetFromStoredDelayIsClampedAndRestored) {
  Rig rig(kDdr4);
  std::vector<UINT32> written;
  rig.Run([&](MemInitContext *c) {
    ChannelState &s = c->Results.ChannelStates[0];
    // The offset counts in steps of four and is added to this stored delay, so -3 means 5 - 12.
    // Even with store set the delay is not replaced, so the calls do not accumulate and an offset
    // of 0 brings back 5.
    s.ReceiveEnableDelay[0][2] = 5;
    s.RxStrobeDelayA[0][2] = 3;
    ASSERT_EQ(Margin(c, ReceiveEnableDelay, -3, 0, 0, 0, 0, 2, 1), StepOk);
    EXPECT_EQ(+s.ReceiveEnableDelay[0][2], 5) << "the stored delay stays";
    ASSERT_EQ(Margin(c, ReceiveEnableDelay, 0, 0, 0, 0, 0, 2, 1), StepOk);
    ASSERT_EQ(Margin(c, ReceiveEnableDelay, 200, 0, 0, 0, 0, 2, 1), StepOk);
  });
  const auto w = mctest::McWriteValues(rig.Log(), DataLaneOffset(0, 2, 0x00));
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], 3u << 9) << "5 - 12 clamps to 0; the other fields come from the copies";
  EXPECT_EQ(w[1], 5u | 3u << 9);
  // 5 + 4 * 63 is 257, which still fits the nine-bit delay field, so the clamp on the offset also
  // keeps the sum from spilling into the strobe delay at bit 9.
  EXPECT_EQ(w[2], (5u + 4 * 63) | 3u << 9) << "the offset clamps to 63";
  EXPECT_EQ(rig.Writes(DataLaneOffset(1, 2, 0x00)), 0u) << "only the channel argument";
}

TEST(ParamWriteVref, Ddr4PerDeviceClampsBeforeEncoding) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    RankState &r = c->Results.ChannelStates[0].Dimms[0].Ranks[0];
    for (int l = 0; l < 9; l++) r.DeviceMr6[l] = EncodeVrefDqOffset(-10);
    // The rank and lane arguments are bit masks on this path, not indexes: rank 1 means rank 0,
    // and lane 0x1 means device 0 alone.
    ASSERT_EQ(Margin(c, WriteVoltage, 50, 0, 0, 0, 1, 0x1, 1), StepOk);
    EXPECT_EQ(+r.DeviceMr6[0], EncodeVrefDqOffset(26)) << "50 clamps to 36, then the device's -10";
    EXPECT_EQ(+r.DeviceMr6[1], EncodeVrefDqOffset(-10)) << "lane outside the mask";
    EXPECT_EQ(+c->Results.ChannelStates[1].Dimms[0].Ranks[0].DeviceMr6[0], 0) << "other channel";
    // Integer division truncates toward zero, so the mean of one device at 26 and seven at -10 is
    // -44 / 8 = -5. Eight devices count, although nine copies were seeded.
    EXPECT_EQ(+r.ModeRegister[6] & 0x7F, EncodeVrefDqOffset((26 - 10 * 7) / 8)) << "MR6 holds the mean";
  });
}

TEST(ParamWriteVref, RegisterPathClampsAndRequests) {
  struct Case {
    UINT32 target;
    UINT32 cachedField;
    INT32 offset;
    int shift, request;
    UINT32 expected;
  };
  // The offset is added to the signed cached field and limited to -63..63: 60 + 10 gives 63, and 0
  // - 70 gives -63, encoded as 0x41. Targets 1 and 3 share the field at bit 7 and the request bit
  // 22.
  const Case cases[] = {
      {0, 60, 10, 14, 23, 63},
      {2, 0, -70, 0, 21, 0x41},
      {1, 0x7E, 1, 7, 22, 0x7F},  // -2 + 1
      {3, 5, -5, 7, 22, 0},
  };
  for (const Case &k : cases) {
    Rig rig(kDdr3);
    // Makes the simulated controller report completion, so the first poll ends the wait and the
    // read count below stays exact.
    rig.mc().vrefReportsDone = true;
    UINT32 cached = 0;
    rig.Run([&](MemInitContext *c) {
      c->Shadow->VrefWord = k.cachedField << k.shift;
      ASSERT_EQ(ApplyVrefOffset(c, k.target, 1, k.offset, 1, 0, 0, 0), StepOk);
      cached = c->Shadow->VrefWord;
    });
    SCOPED_TRACE(testing::Message() << "target " << k.target);
    const auto w = rig.Last(VrefControlRegister);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(Field(*w, k.shift, 7), k.expected);
    EXPECT_EQ(Field(*w, k.request, 1), 1u);
    EXPECT_EQ(Field(cached, k.shift, 7), k.expected) << "stored";
    size_t reads = 0;
    for (UINT32 off : mctest::McOffsets(rig.Log(), sim::Dir::Read)) reads += off == VrefControlRegister;
    EXPECT_EQ(reads, 2u) << "one read to modify, one poll that sees the done bit";
  }
}

TEST(ParamWriteVref, PollGivesUpAfterFiftyReadsAndNoWaitSkipsIt) {
  for (UINT32 noWait : {0u, 1u}) {
    Rig rig(kDdr3);
    rig.mc().vrefReportsDone = false;  // the update never reports done
    UINT32 status = 1;
    rig.Run([&](MemInitContext *c) {
      status = ApplyVrefOffset(c, 2, 0, 1, 1, 0, 0, noWait);
      EXPECT_EQ(Field(c->Shadow->VrefWord, 0, 7), 0u) << "a trial keeps the cached field";
    });
    EXPECT_EQ(status, StepOk) << "the write is assumed taken";
    size_t reads = 0;
    for (UINT32 off : mctest::McOffsets(rig.Log(), sim::Dir::Read)) reads += off == VrefControlRegister;
    // One read fetches the register for modification and up to fifty more poll for completion.
    // Without waiting only the first remains.
    EXPECT_EQ(reads, noWait ? 1u : 51u);
  }
}

TEST(ParamWriteVref, WriteDiagonalMovesReferenceAndTiming) {
  Rig rig(kDdr3);
  rig.Run([&](MemInitContext *c) {
    // Calls SetMarginParameter directly because the second-to-last argument is 1 here and Margin
    // fixes it at 0. Broadcast has to move both channels' reference fields by 6 along with the
    // write timing of all lanes.
    ASSERT_EQ(SetMarginParameter(c, WriteDiagonal, 6, 2, 1, 0, 0, 0, 0, 1, 1, 0), StepOk);
    EXPECT_EQ(Field(c->Shadow->VrefWord, 14, 7), 6u) << "channel 0's target";
    EXPECT_EQ(Field(c->Shadow->VrefWord, 7, 7), 6u) << "channel 1's target";
  });
  EXPECT_EQ(rig.Last(0x367C), std::optional<UINT32>(6u << 12)) << "w = 6 * 3 / 3";
}

// The last value is a shift from the stored setting, not a new setting. Clock fields wrap within
// seven bits, so 1 - 3 becomes 126, while the rank's data delays move by the same -3 but stop at
// 0, as 2 - 3 does.
TEST(ParamWriteCmdCtl, ClockMovesFieldAndDataTimings) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    ChannelState &s = c->Results.ChannelStates[0];
    s.ClockValues[0] = 1;
    s.ClockValues[1] = 9;
    s.TxDqDelay[0][0] = 2;
    s.TxStrobeDelay[0][0] = 40;
    s.TxCode[0][0] = 5;
    s.ReceiveEnableDelay[0][0] = 10;
    ASSERT_EQ(SetCmdCtlClkTiming(c, 0, CommandTimingClock, 0x1, 0, -3, 1), StepOk);
    EXPECT_EQ(+s.ClockValues[0], 126);
    EXPECT_EQ(+s.TxDqDelay[0][0], 0);
    EXPECT_EQ(+s.TxStrobeDelay[0][0], 37);
    EXPECT_EQ(+s.ReceiveEnableDelay[0][0], 7);
  });
  const auto w = rig.Last(ClockTimingRegister);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(Field(*w, 0, 7), 126u);
  EXPECT_EQ(Field(*w, 7, 7), 9u) << "unmasked ranks keep their copies";
  // The whole transmit word is rewritten, so the code at bit 20 must be supplied from its copy;
  // otherwise moving the clock would erase it.
  EXPECT_EQ(rig.Last(DataLaneOffset(0, 0, 0x20)), std::optional<UINT32>(0u | 37u << 9 | 5u << 20));
  EXPECT_EQ(Field(*rig.Last(DataLaneOffset(0, 0, 0x00)), 0, 9), 7u);
}

TEST(ParamWriteCmdCtl, CommandAndControlGroups) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    ChannelState &s = c->Results.ChannelStates[1];
    // Command groups take an absolute value limited to 0..127 and write it to both seven-bit
    // fields of the register, so 200 becomes 127 twice.
    ASSERT_EQ(SetCmdCtlClkTiming(c, 1, CommandTimingGroup1, 0, 0, 200, 1), StepOk);
    EXPECT_EQ(+s.CmdGroup1[1], 127);
    ASSERT_EQ(SetCmdCtlClkTiming(c, 1, CommandTimingGroup2, 0, 0, 20, 1), StepOk);
    ASSERT_EQ(SetCmdCtlClkTiming(c, 1, CommandTimingGroup3, 0, 0, -4, 0), StepOk);
    // Mask 0x5 moves ranks 0 and 2 only. Rank 1's copy of 33 must come through in the middle
    // field, since both control registers are rewritten as whole words.
    s.ControlValues[1][0] = 33;
    ASSERT_EQ(SetCmdCtlClkTiming(c, 1, CommandTimingControl, 0x5, 0, 50, 1), StepOk);
    UINT16 max = 0;
    // The expected maximum is the clamped group 1 value, which outranks the stored 20 and 50.
    GetCmdCtlTimingMax(c, 1, 0xF, &max);
    EXPECT_EQ(max, 127);
  });
  EXPECT_EQ(rig.Last(CmdGroup1Register + 0x100), std::optional<UINT32>(127u | 127u << 7));
  EXPECT_EQ(rig.Last(CmdGroup2Register + 0x100), std::optional<UINT32>(20u | 20u << 7));
  EXPECT_EQ(rig.Last(CmdGroup3Register + 0x100), std::optional<UINT32>(0u)) << "the trial -4 clamps to 0";
  const UINT32 control = 50u | 33u << 7 | 50u << 14;
  EXPECT_EQ(rig.Last(ControlTimingRegister + 0x100), std::optional<UINT32>(control));
  EXPECT_EQ(rig.Last(ControlTimingRegisterB + 0x100), std::optional<UINT32>(control));
}

TEST(ParamWriteCmdCtl, Lpddr3ClockFieldsFollowBoardLaneMasks) {
  Rig rig(kLpddr3);
  rig.Run([&](MemInitContext *c) {
    ChannelState &s = c->Results.ChannelStates[0];
    // The two masks assign lanes 0-3 to clock field 0 and lanes 4-7 to field 1. Selecting field 1
    // with 0x2 must therefore shift the data delays of lanes 4-7 only: lane 5 goes from 50 to 54.
    c->Settings.ChannelInputs[0].BoardBytes[0] = 0x0F;
    c->Settings.ChannelInputs[0].BoardBytes[1] = 0xF0;
    s.ClockValues[0] = 10;
    s.ClockValues[1] = 20;
    for (int l = 0; l < 8; l++) s.TxDqDelay[0][l] = 50;
    ASSERT_EQ(SetCmdCtlClkTiming(c, 0, CommandTimingClock, 0, 0x2, 4, 0), StepOk);
    EXPECT_EQ(+s.ClockValues[1], 20) << "trial";
  });
  // The trial still writes the registers: field 1 becomes 20 + 4 and field 0 is refilled from its
  // copy.
  EXPECT_EQ(rig.Last(ClockTimingRegister), std::optional<UINT32>(10u | 24u << 7));
  EXPECT_EQ(rig.Writes(DataLaneOffset(0, 1, 0x20)), 0u) << "lane 1 is served by field 0";
  EXPECT_EQ(Field(*rig.Last(DataLaneOffset(0, 5, 0x20)), 0, 9), 54u);
}

TEST(ParamWriteCmdCtl, Lpddr3ControlFieldsFollowChipSelectMap) {
  struct Case {
    // In the first register, fields 2 and 3 normally keep their copies 7 and 8, and high rate mode
    // moves field 2 to 40 as well. In the second, a stored change gives field 2 the value (40 +
    // 20) / 2 = 30, while a trial puts 40 in all three fields.
    UINT32 store;
    UINT8 highRate;
    UINT32 first, second;  // 0x1C18, 0x1218
  };
  // Rank 0 moves to 40; rank 1's copies are 20; the map gives fields 1 and 3 to rank 1.
  const Case cases[] = {
      {1, 0, 40u | 20u << 7 | 7u << 14 | 8u << 21, 40u | 20u << 7 | 30u << 14},
      {0, 0, 40u | 20u << 7 | 7u << 14 | 8u << 21, 40u | 40u << 7 | 40u << 14},
      {1, 1, 40u | 20u << 7 | 40u << 14 | 8u << 21, 40u | 20u << 7 | 30u << 14},
  };
  for (const Case &k : cases) {
    Rig rig(kLpddr3);
    rig.board().SetConfigU8(MC_OFFSET_LPDDR3_CS_MAP, 0x3A);
    rig.Run([&](MemInitContext *c) {
      ChannelState &s = c->Results.ChannelStates[0];
      // The copies differ between ranks, so each expected field shows which rank supplied it. Rank
      // 0 starts at 1 and 2, so a stale value cannot pass for the new 40.
      const UINT8 copies[4][2] = {{1, 2}, {20, 20}, {7, 7}, {8, 8}};
      for (int r = 0; r < 4; r++)
        for (int i = 0; i < 2; i++) s.ControlValues[r][i] = copies[r][i];
      c->Results.HighRateMode = k.highRate;
      ASSERT_EQ(SetCmdCtlClkTiming(c, 0, CommandTimingControl, 0x1, 0, 40, k.store), StepOk);
    });
    SCOPED_TRACE(testing::Message() << "store " << k.store << " high rate " << +k.highRate);
    EXPECT_EQ(rig.Last(ControlTimingRegister), std::optional<UINT32>(k.first));
    EXPECT_EQ(rig.Last(ControlTimingRegisterB), std::optional<UINT32>(k.second));
  }
}

TEST(ParamWriteDataRange, MinAndMaxOverPresentRanks) {
  Rig rig(kDdr4);
  rig.Run([&](MemInitContext *c) {
    ChannelState &s = c->Results.ChannelStates[0];
    // Sets all three kinds of delay to 100 on every lane, so the extremes can come only from the
    // values planted below: 30 in a strobe delay and 300 in a receive enable delay.
    for (int l = 0; l < 9; l++) s.TxDqDelay[0][l] = s.TxStrobeDelay[0][l] = s.ReceiveEnableDelay[0][l] = 100;
    s.TxStrobeDelay[0][3] = 30;
    s.ReceiveEnableDelay[0][6] = 300;
    s.TxDqDelay[2][0] = 1;  // rank 2 is absent
    UINT16 lo = 0, hi = 0;
    // The mask asks for all four ranks, but absent ones must be skipped; otherwise the 1 planted
    // in rank 2 would become the minimum.
    GetDataTimingRange(c, 0, 0xF, &lo, &hi);
    EXPECT_EQ(lo, 30);
    EXPECT_EQ(hi, 300);
  });
}

}  // namespace
