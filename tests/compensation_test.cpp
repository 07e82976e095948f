// Compensation on the simulated board: the DDR I/O set-up runs on decoded modules, then
// the compensation operations run against the simulated compensation unit, whose codes
// follow the targets and the board's resistors through its own (hidden) process values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "mc_board.h"
#include "memory/config/compensation.h"
#include "memory/config/ddr_io.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/step_result.h"
#include "memory/training/optimisers/training_settings.h"
#include "memory/training_setting.h"
#include "sim/hw/compensation_unit.h"
#include "support/spd_builder.h"

namespace {

using mctest::McLastWrite;
using mctest::McWriteValues;
using sim::SpdBuilder;
using sim::SpdKind;

// The low four bits are the stepping, which the signature leaves out: 0x506E3 becomes 0x506E0.
constexpr uint32_t kClassB = 0x000506E3;  // signature 0x506E0: not class A

// Reads a two's complement field. When the field's top bit is set, 2^width is subtracted: a
// five-bit 0x1B is 27 - 32 = -5. The width must stay between 1 and 31, because the shifts are
// undefined outside that range.
int SignedField(uint32_t word, unsigned shift, unsigned width) {
  const uint32_t v = (word >> shift) & ((1u << width) - 1);
  return (v & (1u << (width - 1))) ? static_cast<int>(v) - (1 << width) : static_cast<int>(v);
}
uint32_t FieldOf(uint32_t word, unsigned shift, unsigned width) { return (word >> shift) & ((1u << width) - 1); }

// Two DDR4 channels, decoded, early configuration and the DDR I/O set-up run; the body
// sees the live context with an empty access log.
class CompRig : public mctest::SeatedRig {
 public:
  // The seed selects the board's process values. The channel count decides how many channels get a
  // module in slot 0, so passing 1 leaves channel 1 absent.
  explicit CompRig(uint64_t seed = 5, int channels = 2) : SeatedRig({}, seed) {
    for (int ch = 0; ch < channels; ch++) board_.Put(ch, 0, SpdBuilder(SpdKind::Ddr4).Build());
    board_.platform().WireHostServicesConfig();
  }
  // Call this before Run: the DDR I/O set-up runs inside Run ahead of the body, so a processor
  // changed in the body would come too late for the targets chosen there.
  void SetProcessor(uint32_t leaf1Eax) { board_.machine().SetCpuid(1, leaf1Eax, 0x00100800, 0x7FFAFBBF, 0xBFEBFBFF); }
  // The second lambda does the set-up in its required order: options, then controller
  // capabilities, then DDR I/O. The checks are EXPECTs, which don't stop the test, so a failed
  // step is reported and the rest of the set-up still runs.
  void Run(const std::function<void(MemInitContext *)> &body) {
    SeatedRig::Run(body, [&](MemInitContext *c) {
      EXPECT_EQ(LoadRuntimeOptions(c), StepOk);
      EXPECT_EQ(ApplyControllerCapabilities(c), StepOk);
      EXPECT_EQ(InitializeDdrIo(c), StepOk);
    });
  }
  sim::CompensationUnit &unit() { return mc().comp; }
  // Reads one word of compensation codes, k from 0 to 4. The next address, 0x3A00 + 4 * 5 =
  // 0x3A14, is already the target register, so a larger k would not return codes.
  uint32_t Codes(unsigned k) { return static_cast<uint32_t>(mc().Get(0x3A00 + 4 * k, 4)); }
};

// ---- targets from resistances ----------------------------------------------------------------

TEST(Compensation, TargetsFromOhms) {
  // The expected offsets follow scale x (R - target) / (2 x (R + target)), with scale 96 for type
  // 0 and 64 for the others, rounded to nearest and limited to the signed field. R comes from one
  // resistor: the first row halves 121 to 61, so 96 x (61 - 50) / (2 x 111) = 4.76 gives 5. In the
  // row with target 400 the same R gives -35.3, past the five-bit minimum of -16.
  struct Case {
    UINT8 type;
    uint16_t ohms[3];
    uint32_t target;
    bool classA;
    uint32_t signature;
    int field;  // the offset written into the type's field
  } cases[] = {
      {0, {121, 75, 100}, 50, false, 0x506E0, 5},    // R 61: 96 x 11 / 222 = 4.76
      {0, {121, 75, 100}, 50, true, 0x806E0, 15},    // R 121: 19.9, limited to 15
      {0, {121, 75, 100}, 400, false, 0x506E0, -16}, // R 61: -35.3, limited to -16
      {1, {121, 75, 100}, 26, true, 0x806E0, 6},     // R 38: 64 x 12 / 128 = 6
      {1, {121, 75, 100}, 26, false, 0x906E0, -1},   // R 25 on 0x906E0: -0.63 rounds away from 0
      {2, {121, 75, 100}, 20, true, 0x806E0, 0},     // the target is R: no offset
      {3, {121, 75, 100}, 200, true, 0x806E0, -8},   // -26.2, limited to -8
      {4, {121, 75, 100}, 26, true, 0x806E0, -1},    // R 25: -0.63
      {4, {0, 0, 0}, 0, true, 0x806E0, 0},           // no board record: no offset, no fault
      {2, {0, 0, 0}, 30, true, 0x806E0, -8},         // no reference: the strongest offset
  };
  // Bit position of the field, indexed by type. The five fields adjoin without gaps: type 1 at
  // bits 11 to 14, type 0 at 15 to 19, then types 2, 3 and 4 in four bits each up to bit 31.
  constexpr unsigned kShift[5] = {15, 11, 20, 24, 28};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(k.type) << " target " << k.target);
    CompRig rig;
    rig.Run([&](MemInitContext *c) {
      // The rig's set-up has already chosen targets from the simulated board's own settings, so
      // the case's values must replace them here, just before the call under test.
      for (int i = 0; i < 3; i++) c->Settings.BoardOhms[i] = k.ohms[i];
      c->Settings.CpuClassA = k.classA ? 1 : 0;
      c->Settings.CpuSignature = k.signature;
      EXPECT_EQ(SetCompTargetFromOhms(c, k.type, k.target), 0u);
      const uint32_t written = static_cast<uint32_t>(McLastWrite(rig.Log(), CompTargetRegister).value_or(0));
      const unsigned width = k.type == 0 ? 5 : 4;
      EXPECT_EQ(SignedField(written, kShift[k.type], width), k.field);
      // The shadow has to agree with the register, because later calls build the whole 0x3A14 word
      // from the shadow and would otherwise bring back the old offset.
      EXPECT_EQ(SignedField(c->Shadow->CompTargets[0], kShift[k.type], width), k.field);
    });
  }
}

TEST(Compensation, TargetFromOhmsRefusesSlewTypes) {
  CompRig rig;
  rig.Run([&](MemInitContext *c) {
    // Type 5 is the first one past the drive types. The call must report 1 before touching any
    // register.
    EXPECT_EQ(SetCompTargetFromOhms(c, 5, 40), 1u);
    EXPECT_TRUE(rig.Log().empty());
  });
}

// The step's targets ask the unit for the board's impedances: for each drive type the
// written field is the one whose impedance lies nearest the board value.
TEST(Compensation, SetUpTargetsMeetTheBoardValues) {
  for (const uint32_t processor : {0x000806EAu, kClassB}) {
    SCOPED_TRACE(processor);
    CompRig rig;
    rig.SetProcessor(processor);
    rig.Run([&](MemInitContext *c) {
      const uint32_t targets = c->Shadow->CompTargets[0];
      constexpr unsigned kShift[5] = {15, 11, 20, 24, 28};
      for (unsigned t = 0; t < 5; t++) {
        const unsigned width = t == 0 ? 5 : 4;
        const int field = SignedField(targets, kShift[t], width);
        const double want = c->Settings.BoardValues[t];
        const double got = rig.unit().AchievedOhms(t, field);
        // The signed range is -16..15 for five bits and -8..7 for four. A field at either end has
        // one neighbour to compare with, so a target limited by the field still counts as the
        // nearest reachable one.
        const int low = -(1 << (width - 1)), high = (1 << (width - 1)) - 1;
        if (field > low) {
          // The half-ohm slack lets a near tie between two adjacent fields fall either way.
          EXPECT_LE(std::abs(got - want), std::abs(rig.unit().AchievedOhms(t, field - 1) - want) + 0.5) << t;
        }
        if (field < high) {
          EXPECT_LE(std::abs(got - want), std::abs(rig.unit().AchievedOhms(t, field + 1) - want) + 0.5) << t;
        }
      }
    });
  }
}

// ---- setting a target and running a cycle ------------------------------------------------------

// The receive termination's range bit keeps its code inside 16..48.
TEST(Compensation, ReceiveTerminationAutoRange) {
  // The first two rows force a range change, one in each direction. The last two keep the range
  // they start with, including a strongly negative field whose range bit is already set.
  struct Case {
    int field;
    bool rangeBefore;
    bool rangeAfter;
  } cases[] = {{-16, false, true}, {10, true, false}, {0, false, false}, {-12, true, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "field " << k.field << " range " << k.rangeBefore);
    CompRig rig;
    rig.SetProcessor(kClassB);
    rig.Run([&](MemInitContext *c) {
      RegisterShadow &shadow = *c->Shadow;
      // Forces the starting range in the shadow, whatever the set-up chose, and leaves the other
      // target fields alone.
      shadow.CompTargets[0] = (shadow.CompTargets[0] & ~CompRangeBit) | (k.rangeBefore ? CompRangeBit : 0);
      // Cycles are counted from here, so those run by the set-up don't matter. A range change
      // costs one extra cycle, because the code measured in the old range no longer applies.
      const unsigned cycles = rig.unit().cycles;
      const UINT8 code = SetCompParamAndRunComp(c, CompReceiveTermination, k.field, 1, 1);
      const bool moved = k.rangeBefore != k.rangeAfter;
      EXPECT_EQ(rig.unit().cycles, cycles + (moved ? 2u : 1u));
      EXPECT_EQ((shadow.CompTargets[0] & CompRangeBit) != 0, k.rangeAfter);
      EXPECT_GE(code, 16);
      EXPECT_LE(code, 48);
      // Word 1 holds both codes of the pair, at bits 0 and 26. Their difference, second minus
      // first, is kept in six bits: codes 20 and 17 give -3, stored as 0x3D.
      const uint32_t rx = rig.Codes(1);
      EXPECT_EQ(code, rx & 0x3F);
      // The code difference of the pair and its valid bit; the lanes' range bit follows.
      EXPECT_EQ(FieldOf(shadow.CompTargets[0], 4, 6), (FieldOf(rx, 26, 6) - FieldOf(rx, 0, 6)) & 0x3F);
      EXPECT_NE(shadow.CompTargets[0] & CompDifferenceValid, 0u);
      // The lanes are checked after a move and not otherwise: the test preset the bit in the
      // shadow alone, so without a move the lanes may still hold the set-up's range.
      if (moved) {
        for (unsigned l = 0; l < 9; l++) EXPECT_EQ(rig.mc().ddrIo.Lane(1, l, 0x80) >> 26 & 1, k.rangeAfter ? 1u : 0u);
      }
    });
  }
}

// Each type writes its own field, keeps the others and returns its own code; without the
// store flag the shadow keeps the old words; a type above 9 only runs a cycle.
TEST(Compensation, EveryTypeWritesItsFieldAndReturnsItsCode) {
  // A row pairs the target field with the place its resulting code is read from. Types 1 to 4 have
  // four-bit fields in 0x3A14; types 5 to 8 have five-bit fields in 0x3A18 at 5 x (type - 5).
  struct Case {
    UINT8 type;
    INT32 value;
    uint32_t reg;    // target register
    unsigned shift, width;
    unsigned codeReg, codeShift, codeWidth;
  } cases[] = {
      {1, 3, 0x3A14, 11, 4, 0, 0, 6},  {2, -2, 0x3A14, 20, 4, 2, 12, 6}, {3, 5, 0x3A14, 24, 4, 3, 12, 6},
      {4, -7, 0x3A14, 28, 4, 4, 11, 6}, {5, 0x16, 0x3A18, 0, 5, 0, 20, 5}, {6, 0x03, 0x3A18, 5, 5, 2, 0, 6},
      {7, 0x12, 0x3A18, 10, 5, 3, 0, 6}, {8, 0x17, 0x3A18, 15, 5, 4, 0, 5},
  };
  for (const Case &k : cases) {
    for (const bool store : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << int(k.type) << " store " << store);
      CompRig rig;
      rig.Run([&](MemInitContext *c) {
        // Both words are copied before the call, since a storing call changes the shadow and the
        // old bits could no longer be compared.
        const uint32_t before14 = c->Shadow->CompTargets[0], before18 = c->Shadow->CompTargets[1];
        const UINT8 code = SetCompParamAndRunComp(c, k.type, k.value, 0, store);
        const uint32_t written = static_cast<uint32_t>(McLastWrite(rig.Log(), k.reg).value_or(0));
        const uint32_t before = k.reg == 0x3A14 ? before14 : before18;
        const uint32_t mask = ((1u << k.width) - 1) << k.shift;
        EXPECT_EQ(written & ~mask, before & ~mask);
        // Negative values need the mask to drop their sign bits: -2 for type 2 must arrive as 0xE
        // in bits 20 to 23 without spilling into the fields above.
        EXPECT_EQ(written & mask, (static_cast<uint32_t>(k.value) << k.shift) & mask);
        EXPECT_EQ(code, FieldOf(rig.Codes(k.codeReg), k.codeShift, k.codeWidth));
        // The unary plus hands the macro a plain value instead of a reference to the shadow's
        // member.
        EXPECT_EQ(+c->Shadow->CompTargets[k.reg == 0x3A14 ? 0 : 1], store ? written : before);
      });
    }
  }
  CompRig rig;
  rig.Run([&](MemInitContext *c) {
    const unsigned cycles = rig.unit().cycles;
    // The value 7 has no field to go to. The 0x3A14 word written must still match the shadow, and
    // the returned code is 0 because there is none to read.
    EXPECT_EQ(SetCompParamAndRunComp(c, 10, 7, 1, 1), 0);
    EXPECT_EQ(rig.unit().cycles, cycles + 1);
    EXPECT_EQ(McLastWrite(rig.Log(), 0x3A14).value_or(0), +c->Shadow->CompTargets[0]);
  });
}

// Type 9 sets the range bit of 0x3A14 and of every populated channel's lanes.
TEST(Compensation, RangeTypeSetsTheLanesRangeBit) {
  CompRig rig(5, 1);
  rig.Run([&](MemInitContext *c) {
    SetCompParamAndRunComp(c, CompRange, 1, 0, 1);
    EXPECT_NE(+c->Shadow->CompTargets[0] & CompRangeBit, 0u);
    EXPECT_NE(+c->Shadow->ChannelRegs[0].Lane80 & LaneRangeBit, 0u);
    for (unsigned l = 0; l < 9; l++) {
      EXPECT_NE(rig.mc().ddrIo.Lane(0, l, 0x80) & LaneRangeBit, 0u);
    }
    EXPECT_TRUE(McWriteValues(rig.Log(), 0x3180).empty());  // channel 1 is absent
  });
}

// ---- slew targets ---------------------------------------------------------------------------

TEST(Compensation, SlewTargetsAndDelayCells) {
  // Bit 4 of the field marks full rate and the low bits hold the cell count less one. 416 / 59
  // rounds to 7 cells, so 0x10 + 6 = 0x16. At half rate 8 cells become 4, field 3, and an odd
  // count rounds down: 7 cells become 3, field 2.
  struct Slew {
    UINT8 id;
    uint16_t ui;
    uint32_t ps;
    uint32_t field;
  } slews[] = {
      {5, 416, 59, 0x16},  // 7 cells, full rate
      {6, 416, 53, 0x03},  // below the 70 ps minimum: 8 cells halved, half rate
      {6, 416, 89, 0x14},  // 5 cells
      {6, 416, 63, 0x02},  // 7 cells halved
      {8, 416, 53, 0x17},  // 8 cells
      {7, 416, 20, 0x09},  // 21 cells: halved
      {5, 800, 50, 0x1E},  // 16 cells at full rate: one too many for the field, 14
      {8, 416, 0, 0x0E},   // no target: the slowest code
  };
  for (const Slew &k : slews) {
    SCOPED_TRACE(testing::Message() << "id " << int(k.id) << " " << k.ps << " ps");
    CompRig rig;
    rig.Run([&](MemInitContext *c) {
      // The cell count is derived from this unit interval, so it must be replaced after the set-up
      // and before the call.
      c->Results.UiPs = k.ui;
      EXPECT_EQ(SetSlewRateComp(c, k.id, k.ps), 0u);
      EXPECT_EQ(FieldOf(c->Shadow->CompTargets[1], 5 * (k.id - 5), 5), k.field);
    });
  }
  CompRig rig;
  rig.Run([&](MemInitContext *c) {
    // Ids 4 and 9 lie just outside the accepted 5 to 8 and must be refused without any register
    // access.
    EXPECT_EQ(SetSlewRateComp(c, 4, 59), 1u);
    EXPECT_EQ(SetSlewRateComp(c, 9, 59), 1u);
    EXPECT_TRUE(rig.Log().empty());
    // Here a halved count rounds up, unlike in SetSlewRateComp: 7 cells become 4, code 3. At 416
    // ps six cells of about 69 ps still run at full rate, while seven of about 59 ps are halved.
    // At 2000 ps the four-bit count is the limit: 16 cells give 0x1F, and 17 become 9, code 8.
    // Zero and negative counts return 0xFF.
    struct Cells {
      uint16_t ui;
      INT32 n;
      UINT8 code;
    } cells[] = {{625, 8, 0x17}, {625, 9, 0x18}, {625, 10, 4}, {625, 12, 5}, {625, 0, 0xFF}, {625, -3, 0xFF},
                 {2000, 16, 0x1F}, {2000, 17, 8}, {416, 1, 0x10}, {416, 6, 0x15}, {416, 7, 3}};
    for (const Cells &k : cells) {
      c->Results.UiPs = k.ui;
      EXPECT_EQ(GetSlewDelayCells(c, k.n), k.code) << k.ui << " ps, " << k.n << " cells";
    }
  });
}

// ---- reading codes ----------------------------------------------------------------------------

TEST(Compensation, ReadCodesBySetting) {
  CompRig rig;
  rig.Run([&](MemInitContext *c) {
    const uint32_t r0 = rig.Codes(0), r1 = rig.Codes(1), r2 = rig.Codes(2), r3 = rig.Codes(3), r4 = rig.Codes(4);
    // Settings with a single code return it for both the first and the second. Settings 19 and 20
    // are the coarse forms, the top four bits of a six-bit code, so a code of 45 reads as 11.
    // Settings 5 and 31 have no code and read as 0.
    struct Case {
      UINT8 setting;
      uint32_t first, second;
    } cases[] = {
        {0, FieldOf(r0, 0, 6), FieldOf(r0, 9, 6)},    {3, FieldOf(r0, 0, 6), FieldOf(r0, 9, 6)},
        {1, FieldOf(r0, 20, 5), FieldOf(r0, 20, 5)},  {2, FieldOf(r0, 26, 6), FieldOf(r0, 26, 6)},
        {19, FieldOf(r0, 2, 4), FieldOf(r0, 2, 4)},   {20, FieldOf(r0, 11, 4), FieldOf(r0, 11, 4)},
        {23, FieldOf(r3, 12, 6), FieldOf(r3, 18, 6)}, {24, FieldOf(r4, 11, 6), FieldOf(r4, 17, 6)},
        {27, FieldOf(r2, 0, 6), FieldOf(r2, 0, 6)},   {30, FieldOf(r2, 12, 6), FieldOf(r2, 18, 6)},
        {4, FieldOf(r1, 0, 6), FieldOf(r1, 0, 6)},  // class A: the first code only
        {5, 0, 0},                                  {31, 0, 0},
    };
    for (const Case &k : cases) {
      SCOPED_TRACE(int(k.setting));
      EXPECT_EQ(ReadCompCode(c, k.setting, CompCodeFirst), k.first);
      EXPECT_EQ(ReadCompCode(c, k.setting, CompCodeSecond), k.second);
      // The first code alone decides the direction: above 32 the larger of the two is returned,
      // otherwise the smaller. Codes 35 and 38 give 38, codes 20 and 17 give 17, and a first code
      // of exactly 32 still gives the smaller.
      const uint32_t larger = std::max(k.first, k.second), smaller = std::min(k.first, k.second);
      EXPECT_EQ(ReadCompCode(c, k.setting, CompCodeCentred), k.first > 32 ? larger : smaller);
    }
    // Clearing the class A flag makes setting 4 return the pair's real second code, from bit 26,
    // instead of repeating the first.
    c->Settings.CpuClassA = 0;
    EXPECT_EQ(ReadCompCode(c, 4, CompCodeSecond), FieldOf(r1, 26, 6));
  });
}

// ---- per-channel offsets ----------------------------------------------------------------------

TEST(Compensation, PerChannelOffsetsNeedTwoChannels) {
  for (const int channels : {1, 2}) {
    CompRig rig(5, channels);
    rig.Run([&](MemInitContext *c) {
      const INT32 values[2] = {5, -3}, targets[2] = {20, 30};
      // Only channel 0 in the mask (or populated): its value back, nothing written.
      EXPECT_EQ(ProgramCompOffsetsPerChannel(c, 1, values, targets, CmdDriveComp), 5);
      EXPECT_EQ(ProgramCompOffsetsPerChannel(c, 0, values, targets, CmdDriveComp), 0);
      // With one populated channel, a mask naming both is narrowed to channel 0, so its value
      // comes back unchanged. With two channels this call would program the offsets, which is why
      // it is skipped there.
      if (channels == 1) {
        EXPECT_EQ(ProgramCompOffsetsPerChannel(c, 3, values, targets, CmdSlewCells), 5);
      }
      EXPECT_TRUE(rig.Log().empty());
    });
  }
}

TEST(Compensation, PerChannelOffsetsSplitTheOptimum) {
  for (const UINT8 setting : {CmdDriveComp, CmdSlewCells}) {
    SCOPED_TRACE(int(setting));
    CompRig rig;
    rig.Run([&](MemInitContext *c) {
      // Presets the bits above the offset fields, with a different pattern in each of the two
      // registers, so that a lost bit or one register's word written to the other shows up below.
      for (unsigned ch = 0; ch < 2; ch++) {
        rig.mc().Write(0x1404 + 0x100 * ch, 4, 0xFFF00000u);
        rig.mc().Write(0x1A04 + 0x100 * ch, 4, 0x00F00000u);
      }
      // The unit has one code for both channels, so it is set from the mean of their values. What
      // separates a channel's target from that code goes into its own offset. The targets 40 and 2
      // lie far apart to push the offsets towards their limits.
      const INT32 values[2] = {3, 4}, targets[2] = {40, 2};  // mean 3.5 rounds to 4
      const INT32 code = ProgramCompOffsetsPerChannel(c, 3, values, targets, setting);
      EXPECT_EQ(code, ReadCompCode(c, setting, CompCodeFirst));
      if (setting == CmdDriveComp) {
        EXPECT_EQ(FieldOf(c->Shadow->CompTargets[0], 20, 4), 4u);
      } else {
        EXPECT_EQ(FieldOf(c->Shadow->CompTargets[1], 5, 5), GetSlewDelayCells(c, 4));
      }
      for (unsigned ch = 0; ch < 2; ch++) {
        const uint32_t a = static_cast<uint32_t>(rig.mc().Get(0x1404 + 0x100 * ch, 4));
        const uint32_t b = static_cast<uint32_t>(rig.mc().Get(0x1A04 + 0x100 * ch, 4));
        EXPECT_EQ(a & 0xFFF00000u, 0xFFF00000u);
        EXPECT_EQ(b & 0xFFF00000u, 0x00F00000u);
        // With a code of 30, for example, channel 0 would need 40 - 30 = 10 and channel 1 would
        // need 2 - 30 = -28; in the four-bit drive fields these are limited to 7 and -8.
        const int want = setting == CmdDriveComp ? std::clamp(targets[ch] - code, -8, 7)
                                                 : std::clamp(targets[ch] - code, -16, 15);
        for (const uint32_t w : {a, b}) {
          // A drive offset is stored twice in each register, at bits 9 and 13. The slew offset is
          // a single five-bit field at bit 0.
          if (setting == CmdDriveComp) {
            EXPECT_EQ(SignedField(w, 9, 4), want);
            EXPECT_EQ(SignedField(w, 13, 4), want);
          } else {
            EXPECT_EQ(SignedField(w, 0, 5), want);
          }
        }
      }
    });
  }
}

// ---- recentring ----------------------------------------------------------------------------------

struct RecenterCase {
  // Says where a setting's lane offsets sit and where the unit's matching codes are read. A
  // secondShift of 0 means there is no second code, which works because no second offset field
  // starts at bit 0.
  UINT8 setting;
  unsigned firstShift, secondShift, width;  // lane 0x68 fields
  unsigned codeReg, codeShift, codeWidth, secondCodeShift;
};
constexpr RecenterCase kRecenter[] = {
    {DriveCompOffset, 0, 6, 6, 0, 0, 6, 9},
    {RxTermCompOffset, 12, 17, 5, 1, 0, 6, 26},
    {Comp1Offset, 27, 0, 5, 0, 20, 5, 0},
};

// Every lane offset 0: the code is returned and the unit is not touched.
TEST(Compensation, RecenterWithoutOffsetsLeavesTheUnit) {
  CompRig rig;
  rig.Run([&](MemInitContext *c) {
    for (const RecenterCase &k : kRecenter) {
      const unsigned cycles = rig.unit().cycles;
      EXPECT_EQ(RecenterCompCode(c, k.setting), FieldOf(rig.Codes(k.codeReg), k.codeShift, k.codeWidth));
      EXPECT_EQ(rig.unit().cycles, cycles);
    }
    EXPECT_TRUE(McWriteValues(rig.Log(), 0x3A14).empty());
    EXPECT_TRUE(McWriteValues(rig.Log(), 0x3A18).empty());
  });
}

// The code moves onto the lanes' mean offset and every lane keeps its effective codes, on
// several boards (process values) and for both signs.
TEST(Compensation, RecenterKeepsEveryLanesEffectiveCode) {
  for (const RecenterCase &k : kRecenter) {
    // With the spread of one either way the lane offsets run from 3 to 5 or from -4 to -2, well
    // inside the five-bit fields, so nothing is clamped before the recentring.
    for (const int offset : {4, -3}) {
      for (uint64_t seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(testing::Message() << "setting " << int(k.setting) << " offset " << offset << " seed " << seed);
        CompRig rig(seed);
        rig.SetProcessor(kClassB);
        rig.Run([&](MemInitContext *c) {
          const unsigned lanes = c->Results.LaneCount;
          // Lane offsets spread around `offset`, applied as the trained values.
          for (unsigned ch = 0; ch < 2; ch++)
            for (unsigned l = 0; l < lanes; l++) {
              const INT16 v = static_cast<INT16>(offset + (static_cast<int>(l % 3) - 1));
              ApplyTrainingSetting(c, static_cast<UINT8>(ch), 1, static_cast<UINT8>(l), k.setting, v, 1);
            }
          // The codes must be read before the recentring, because the effective value to be kept
          // is the old code plus the lane's signed offset.
          const uint32_t before = rig.Codes(k.codeReg);
          const int c1 = static_cast<int>(FieldOf(before, k.codeShift, k.codeWidth));
          const int c2 = k.secondShift ? static_cast<int>(FieldOf(before, k.secondCodeShift, k.codeWidth)) : 0;
          std::vector<int> first, second;
          for (unsigned ch = 0; ch < 2; ch++)
            for (unsigned l = 0; l < lanes; l++) {
              const uint32_t w = c->Results.ChannelStates[ch].LaneReg68[l];
              first.push_back(c1 + SignedField(w, k.firstShift, k.width));
              if (k.secondShift) second.push_back(c2 + SignedField(w, k.secondShift, k.width));
            }

          const UINT8 code = RecenterCompCode(c, k.setting);
          const uint32_t after = rig.Codes(k.codeReg);
          EXPECT_EQ(code, FieldOf(after, k.codeShift, k.codeWidth));
          // Closer to (or as close as) the lanes' mean.
          EXPECT_LE(std::abs(c1 + offset - code), std::abs(offset));
          // Guards against a pass without any work: if the code stayed put, the lanes would
          // trivially keep their effective values.
          EXPECT_NE(code, c1) << "the unit moves by more than a code per step";
          const int c1New = code;
          const int c2New = k.secondShift ? static_cast<int>(FieldOf(after, k.secondCodeShift, k.codeWidth)) : 0;
          // The index walks channels and then lanes, the same order in which the vectors were
          // filled.
          size_t i = 0;
          for (unsigned ch = 0; ch < 2; ch++)
            for (unsigned l = 0; l < lanes; l++, i++) {
              const uint32_t w = c->Results.ChannelStates[ch].LaneReg68[l];
              EXPECT_EQ(rig.mc().ddrIo.Lane(ch, l, 0x68), w);
              // Whatever the shared code gains, the lane must lose: a lane at +4 on code 20 works
              // at 24, so if the code moves to 23 its offset must become +1.
              EXPECT_EQ(c1New + SignedField(w, k.firstShift, k.width), first[i]) << ch << " " << l;
              if (k.secondShift) {
                EXPECT_EQ(c2New + SignedField(w, k.secondShift, k.width), second[i]);
              }
            }
        });
      }
    }
  }
}

TEST(Compensation, RecenterStepRunsEverySetting) {
  CompRig rig;
  rig.Run([&](MemInitContext *c) {
    // Offsets go to channel 0 alone and with opposite signs for the two settings. The unit's codes
    // are shared by the channels and must still move.
    for (unsigned l = 0; l < c->Results.LaneCount; l++) {
      ApplyTrainingSetting(c, 0, 1, static_cast<UINT8>(l), DriveCompOffset, 5, 1);
      ApplyTrainingSetting(c, 0, 1, static_cast<UINT8>(l), Comp1Offset, -8, 1);
    }
    const uint32_t drive = FieldOf(rig.Codes(0), 0, 6), slew = FieldOf(rig.Codes(0), 20, 5);
    EXPECT_EQ(StepRecenterComps(c), 0u);
    EXPECT_NE(FieldOf(rig.Codes(0), 0, 6), drive);
    EXPECT_NE(FieldOf(rig.Codes(0), 20, 5), slew);
  });
}

// ---- the lane offsets ------------------------------------------------------------------------

TEST(LaneOffsetSettings, FieldsClampsAndTrials) {
  // Plain drive and termination settings write both fields of the pair, while the A and B forms
  // write one. Coarse forms are limited first and then multiplied by four: 9 becomes 7, stored as
  // 28, and -1 is stored as -4, or 0x3C. For Comp1Offset, values below -16 leave the field 0 and
  // set bit 31 of lane register 0x70 instead.
  struct Case {
    UINT8 setting;
    INT16 value;
    uint32_t lane68;  // from 0
    bool alt70;       // lane 0x70 bit 31
  } cases[] = {
      {DriveCompOffset, -1, 0xFFF, false},          {DriveCompOffset, 40, 31u | 31u << 6, false},
      {DriveCompOffsetA, -32, 0x20, false},         {DriveCompOffsetB, 7, 7u << 6, false},
      {DriveCompOffsetACoarse, -1, 0x3C, false},    {DriveCompOffsetBCoarse, 9, 28u << 6, false},
      {RxTermCompOffset, -16, 0x10u << 12 | 0x10u << 17, false},
      {RxTermCompOffsetA, 3, 3u << 12, false},      {RxTermCompOffsetB, -20, 0x10u << 17, false},
      {Comp2Offset, 15, 15u << 22, false},          {Comp1Offset, -16, 0x10u << 27, false},
      {Comp1Offset, -17, 0, true},                  {Comp1Offset, -30, 0, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "setting " << int(k.setting) << " value " << k.value);
    CompRig rig;
    rig.Run([&](MemInitContext *c) {
      // Kept from before the trial, so the later checks can tell bit 31 apart from what the set-up
      // put in the word.
      const uint32_t lane70 = c->Shadow->ChannelRegs[1].Lane70[3];
      // A trial changes the hardware only.
      ApplyTrainingSetting(c, 1, 1, 3, k.setting, k.value, 0);
      EXPECT_EQ(rig.mc().ddrIo.Lane(1, 3, 0x68), k.lane68);
      EXPECT_EQ(+c->Results.ChannelStates[1].LaneReg68[3], 0u);
      EXPECT_EQ(McLastWrite(rig.Log(), 0x2008).value_or(0), +c->Shadow->Reg2008 | 0x800020u);
      if (k.setting == Comp1Offset) {
        EXPECT_EQ(rig.mc().ddrIo.Lane(1, 3, 0x70) >> 31, k.alt70 ? 1u : 0u);
      }
      // The kept value.
      ApplyTrainingSetting(c, 1, 1, 3, k.setting, k.value, 1);
      EXPECT_EQ(+c->Results.ChannelStates[1].LaneReg68[3], k.lane68);
      if (k.setting == Comp1Offset) {
        EXPECT_EQ(+c->Shadow->ChannelRegs[1].Lane70[3], k.alt70 ? lane70 | 1u << 31 : lane70);
        // Going back to 0 must clear bit 31 again and restore the saved word; otherwise the lane
        // would stay in the alternate mode.
        ApplyTrainingSetting(c, 1, 1, 3, Comp1Offset, 0, 1);
        EXPECT_EQ(+c->Shadow->ChannelRegs[1].Lane70[3], lane70);
      }
      // No such channel or lane: nothing happens.
      const size_t accesses = rig.board().machine().LogSize();
      ApplyTrainingSetting(c, 2, 1, 3, k.setting, k.value, 1);
      ApplyTrainingSetting(c, 1, 1, 9, k.setting, k.value, 1);
      EXPECT_EQ(rig.board().machine().LogSize(), accesses);
    });
  }
}

// ---- a stuck cycle ------------------------------------------------------------------------------

// A cycle that never completes bounds every wait: the set-up still succeeds, the codes
// keep their power-on values, and a recentring ends at its first try.
TEST(Compensation, StuckCycle) {
  CompRig rig(5, 1);
  // Must be set before Run, since the set-up already starts compensation cycles.
  rig.mc().compensation.stuck = true;
  rig.Run([&](MemInitContext *c) {
    EXPECT_EQ(rig.unit().cycles, 0u);
    for (unsigned k = 0; k < 5; k++) {
      EXPECT_EQ(rig.Codes(k), 0u);
    }
    for (unsigned l = 0; l < c->Results.LaneCount; l++)
      ApplyTrainingSetting(c, 0, 1, static_cast<UINT8>(l), DriveCompOffset, 6, 1);
    // The code reads 0 because no cycle has ever delivered one. At most two target writes are
    // allowed, so the search can't go on stepping a unit that doesn't respond.
    EXPECT_EQ(RecenterCompCode(c, DriveCompOffset), 0);
    EXPECT_LE(McWriteValues(rig.Log(), 0x3A14).size(), 2u);
    // The code didn't move, so the lanes must keep their +6. Subtracting a shift that never
    // happened would change their effective codes.
    for (unsigned l = 0; l < c->Results.LaneCount; l++)
      EXPECT_EQ(SignedField(c->Results.ChannelStates[0].LaneReg68[l], 0, 6), 6);
  });
}

}  // namespace
