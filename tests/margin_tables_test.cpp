// The margin table's arithmetic: the interpolated edge, the reductions over ranks and
// lanes, the diagonal scale-up, the DDR4 per-device correction and the margin targets.
#include <gtest/gtest.h>

#include <memory>

#include "memory/config/dram_commands.h"
#include "memory/config/param_write.h"
#include "memory/context.h"
#include "memory/training/engines/margin_reduce.h"
#include "memory/training/engines/margin_search.h"
#include "memory/training/engines/margin_table.h"
#include "memory/training/engines/margin_targets.h"

namespace {

// A context with both channels populated (ranks 0 and 1 on channel 0, rank 0 on channel 1)
// and the pass's copy of the margin targets.
struct TableRig {
  TableRig() : context(std::make_unique<MemInitContext>()) {
    *context = MemInitContext{};
    targets = MarginTargetDefaults;
    shadow.TargetTable = &targets;
    context->Shadow = &shadow;
    context->Results.LaneCount = 8;
    context->Results.ChannelStates[0].Status = SlotPresent;
    context->Results.ChannelStates[0].RankMask = 3;
    context->Results.ChannelStates[1].Status = SlotPresent;
    context->Results.ChannelStates[1].RankMask = 1;
  }
  MemInitContext *ctx() { return context.get(); }
  MarginTable *table() { return &context->Results.MarginTable; }
  UINT32 Cell(UINT8 g, UINT8 r, UINT8 c, UINT8 l, UINT8 e) { return GetMarginCell(table(), g, r, c, l, e); }
  void Set(UINT8 g, UINT8 r, UINT8 c, UINT8 l, UINT8 e, UINT32 v) { SetMarginCell(table(), g, r, c, l, e, v); }

  std::unique_ptr<MemInitContext> context;
  RegisterShadow shadow{};
  MarginTargetTable targets{};
};

TEST(MarginTables, InterpolatedEdges) {
  struct Case {
    UINT8 a, b, c;
    UINT32 edge;
  };
  const Case cases[] = {
      {4, 0xFE, 0xFF, 40},  // the limit marking: exactly the limit
      {4, 7, 7, 50},        // the zero marking (errors did not grow): one step on
      {4, 2, 6, 62},        // both logs below the threshold
      {4, 5, 13, 52},       // the threshold between the two logs
      {4, 12, 20, 45},      // both above it
      {0, 3, 9, 16},
      {10, 9, 8, 110},
  };
  for (const Case &k : cases)
    EXPECT_EQ(InterpolateMarginEdge(k.a, k.b, k.c), k.edge) << +k.a << " " << +k.b << " " << +k.c;
}

TEST(MarginTables, PerByteReductionAndDiagonalScaleUp) {
  TableRig rig;
  const UINT8 g = MarginKindToIndex(ReadDiagonal);
  rig.Set(g, 0, 0, 2, 0, 100);
  rig.Set(g, 1, 0, 2, 0, 80);
  rig.Set(g, 0, 0, 2, 1, 30);
  rig.Set(g, 1, 0, 2, 1, 60);
  ASSERT_EQ(ReduceMarginsPerByte(rig.ctx(), rig.table(), ReadDiagonal, 0, 3), StepOk);
  EXPECT_EQ(rig.Cell(g, 0, 0, 2, 0), 56u);  // min(100, 80) x 7 / 10
  EXPECT_EQ(rig.Cell(g, 0, 0, 2, 1), 21u);
  ASSERT_EQ(ScaleMarginsUp(rig.ctx(), rig.table(), ReadDiagonal, 0), StepOk);
  EXPECT_EQ(rig.Cell(g, 0, 0, 2, 0), 84u);  // x 15 / 10, not back to 80
  EXPECT_EQ(rig.Cell(g, 0, 0, 2, 1), 31u);

  // Full factor; the channel without rank 1 takes its own rank only.
  rig.Set(1, 0, 1, 4, 0, 70);
  rig.Set(1, 1, 1, 4, 0, 20);
  ASSERT_EQ(ReduceMarginsPerByte(rig.ctx(), rig.table(), ReadTiming, 0, 3), StepOk);
  EXPECT_EQ(rig.Cell(1, 0, 1, 4, 0), 70u);
  // ScaleMarginsUp leaves a plain parameter alone.
  ASSERT_EQ(ScaleMarginsUp(rig.ctx(), rig.table(), ReadTiming, 0), StepOk);
  EXPECT_EQ(rig.Cell(1, 0, 1, 4, 0), 70u);
}

TEST(MarginTables, UnknownParametersChangeNothing) {
  TableRig rig;
  rig.Set(0, 0, 0, 0, 0, 55);
  rig.Set(0, 1, 0, 0, 0, 33);
  EXPECT_EQ(ReduceMarginsPerByte(rig.ctx(), rig.table(), WriteBitDeskew, 0, 3), StepBadParameter);
  EXPECT_EQ(ReduceMarginsAcrossRanks(rig.ctx(), rig.table(), ReceiveEnableDelay, 3, 0), StepBadParameter);
  EXPECT_EQ(rig.Cell(0, 0, 0, 0, 0), 55u);
}

TEST(MarginTables, AcrossRanksGivesOneChannelMargin) {
  TableRig rig;
  const UINT8 g = MarginKindToIndex(WriteTiming);
  for (UINT8 l = 0; l < 8; l++) {
    rig.Set(g, 0, 0, l, 0, 200 + l);
    rig.Set(g, 1, 0, l, 1, 300 - l);
  }
  rig.Set(g, 1, 0, 5, 0, 150);
  rig.Set(g, 0, 0, 6, 1, 120);
  rig.Set(g, 1, 0, 8, 0, 5);  // lane 8 is not counted with eight lanes
  ASSERT_EQ(ReduceMarginsAcrossRanks(rig.ctx(), rig.table(), WriteTiming, 3, 1), StepOk);
  EXPECT_EQ(rig.Cell(g, 1, 0, 0, 0), 0u) << "rank 1 had no low edges but lane 5's";
  ASSERT_EQ(ReduceMarginsAcrossRanks(rig.ctx(), rig.table(), WriteTiming, 1, 1), StepOk);
  EXPECT_EQ(rig.Cell(g, 1, 0, 0, 0), 200u);
  EXPECT_EQ(rig.Cell(g, 1, 0, 0, 1), 0u);

  TableRig diag;
  const UINT8 d = MarginKindToIndex(WriteDiagonal);
  for (UINT8 l = 0; l < 8; l++) diag.Set(d, 0, 1, l, 0, 100 + 10 * l);
  ASSERT_EQ(ReduceMarginsAcrossRanks(diag.ctx(), diag.table(), WriteDiagonal, 1, 0), StepOk);
  EXPECT_EQ(diag.Cell(d, 0, 1, 0, 0), 70u);
}

TEST(MarginTables, Ddr4DeviceCorrectionMovesBothEdgesAndStopsAtZero) {
  TableRig rig;
  rig.ctx()->Results.DramType = DramTypeDdr4;
  RankState &rank = rig.ctx()->Results.ChannelStates[0].Dimms[0].Ranks[0];
  rank.ModeRegister[6] = EncodeVrefDqOffset(2);
  rank.DeviceMr6[0] = EncodeVrefDqOffset(5);   // d = +30
  rank.DeviceMr6[1] = EncodeVrefDqOffset(-4);  // d = -60
  const UINT8 g = MarginKindToIndex(WriteVoltage);
  for (UINT8 l = 0; l < 2; l++) {
    rig.Set(g, 0, 0, l, 0, 100);
    rig.Set(g, 0, 0, l, 1, 40);
  }
  ASSERT_EQ(ApplyVrefCorrectionToMargins(rig.ctx(), rig.table(), WriteVoltage, 1), StepOk);
  EXPECT_EQ(rig.Cell(g, 0, 0, 0, 0), 130u);
  EXPECT_EQ(rig.Cell(g, 0, 0, 0, 1), 10u);
  EXPECT_EQ(rig.Cell(g, 0, 0, 1, 0), 40u);
  EXPECT_EQ(rig.Cell(g, 0, 0, 1, 1), 100u);
  // Another round takes lane 0's high edge below zero: it stays at 0. DDR3 is left alone.
  ASSERT_EQ(ApplyVrefCorrectionToMargins(rig.ctx(), rig.table(), WriteVoltage, 1), StepOk);
  EXPECT_EQ(rig.Cell(g, 0, 0, 0, 1), 0u);
  rig.ctx()->Results.DramType = DramTypeDdr3;
  ASSERT_EQ(ApplyVrefCorrectionToMargins(rig.ctx(), rig.table(), WriteVoltage, 1), StepOk);
  EXPECT_EQ(rig.Cell(g, 0, 0, 0, 0), 160u);
}

// The room the stored values leave: strobe delays up to 63, the receive reference code in
// steps of two around 32, the receive-enable delay in steps of four up to 511, the DDR4
// VrefDQ between -36 and 37, the host voltage fields within -63..63.
TEST(MarginTables, LimitsFromStoredValuesAndVoltageFields) {
  TableRig rig;
  ChannelState &s = rig.ctx()->Results.ChannelStates[0];
  s.RxStrobeDelayA[0][1] = 50;
  s.RxStrobeDelayB[0][1] = 20;
  s.RxVrefCode[1] = -20;
  s.ReceiveEnableDelay[0][1] = 500;
  s.ReceiveEnableDelay[1][1] = 30;
  struct Case {
    UINT8 param, rankSelection, side, limit, expected;
  };
  const Case cases[] = {
      {ReadTiming, 0, 1, 31, 13},         {ReadTiming, 0, 0, 31, 20},      {ReadTiming, 1, 0, 31, 0},
      {ReadVoltage, 0, 0, 63, 24},        {ReadVoltage, 0, 1, 63, 62},     {ReceiveEnableDelay, 0, 1, 63, 2},
      {ReceiveEnableDelay, 4, 0, 63, 7},  {WriteTiming, 0, 1, 31, 31},
  };
  for (const Case &k : cases)
    EXPECT_EQ(GetParamLimitFromStored(rig.ctx(), k.param, 0, k.rankSelection, 1, k.side, k.limit), k.expected)
        << +k.param << " rank " << +k.rankSelection << " side " << +k.side;

  RankState &rank = s.Dimms[0].Ranks[0];
  rig.ctx()->Results.DramType = DramTypeDdr4;
  rank.ModeRegister[6] = EncodeVrefDqOffset(30);
  EXPECT_EQ(GetVrefSweepLimit(rig.ctx(), 0, 1, WriteVoltage, 1, 36), 7);
  EXPECT_EQ(GetVrefSweepLimit(rig.ctx(), 0, 1, WriteVoltage, 0, 36), 36);
  rig.ctx()->Results.DramType = DramTypeDdr3;
  rig.shadow.VrefWord = 60u << 14 | 0x7Bu;  // write voltage of channel 0: 60; command voltage: -5
  EXPECT_EQ(GetVrefSweepLimit(rig.ctx(), 0, 1, WriteVoltage, 1, 10), 3);
  EXPECT_EQ(GetVrefSweepLimit(rig.ctx(), 0, 1, WriteVoltage, 0, 10), 10);
  EXPECT_EQ(GetVrefSweepLimit(rig.ctx(), 0, 1, CommandVoltage, 0, 63), 58);
  EXPECT_EQ(GetVrefSweepLimit(rig.ctx(), 1, 1, CommandVoltage, 1, 63), 63) << "shared on DDR3";
}

TEST(MarginTables, TargetsByTypeRateAndProcessor) {
  struct Case {
    const char *name;
    UINT32 type, rate, rawCard, notClassA;
    UINT8 param, column;
    UINT16 target;
  };
  const Case cases[] = {
      {"DDR3 2133 raw card 5, column 1", DramTypeDdr3, 2133, 5, 1, WriteVoltage, 1, 900},
      {"DDR3 2133 raw card 5, column 0", DramTypeDdr3, 2133, 5, 1, WriteVoltage, 0, 660},
      {"DDR3 2133 raw card 5, column 2", DramTypeDdr3, 2133, 5, 1, WriteVoltage, 2, 170},
      {"DDR4 1600 class A", DramTypeDdr4, 1600, 0, 0, WriteVoltage, 0, 160},
      {"DDR4 2400 class A, column 2", DramTypeDdr4, 2400, 0, 0, WriteVoltage, 2, 68},
      {"no row, column 1, not class A", DramTypeDdr3, 1600, 0, 1, WriteTimingB, 1, 120},
      {"no row, column 0", DramTypeDdr3, 1600, 0, 1, WriteTimingB, 0, 0},
      {"read timing, column 1, not class A", DramTypeLpddr3, 1867, 5, 1, ReadTiming, 1, 440},
      {"raw card 5 on DDR4", DramTypeDdr4, 1600, 5, 0, WriteVoltage, 1, 208},
  };
  for (const Case &k : cases) {
    TableRig rig;
    rig.ctx()->Results.DramType = k.type;
    rig.ctx()->Results.DataRate = k.rate;
    rig.ctx()->Settings.NotCpuClassA = k.notClassA;
    DimmState &dimm = rig.ctx()->Results.ChannelStates[1].Dimms[0];
    dimm.Status = SlotPresent;
    dimm.RawCard = static_cast<UINT8>(k.rawCard);
    EXPECT_EQ(GetMarginTarget(rig.ctx(), k.param, k.column), k.target) << k.name;
  }
  // The pass's copy is what counts: a raised row reads raised.
  TableRig rig;
  rig.targets.Rows[0].Column[2] = 111;
  EXPECT_EQ(GetMarginTarget(rig.ctx(), ReadTiming, 2), 111);
}

}  // namespace
