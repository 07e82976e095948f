/*
 * Puts the DDR I/O hardware into a starting state by running one fixed sequence of register
 * writes, driven from top to bottom by InitializeDdrIo; the helpers above it carry out single
 * numbered steps. Many values go out twice, to a register and to a software copy in ChannelStates
 * or Context->Shadow, and the two must agree because later code starts from the copy. Order
 * matters: ProgramRankMasks collects the rank mask that WriteDefaultTimings loops over, and the
 * slew word must be in CompTargets[2] before ProgramCompSlewCodes changes two of its fields.
 * Supply voltage, data rate and DRAM type select most of the values. A failing ProgramMemoryClock
 * ends the sequence early with its own result; otherwise the step returns StepOk.
 */
#include "memory/config/ddr_io.h"

#include "memory/config/channel_timing.h"
#include "memory/config/compensation.h"
#include "memory/config/controller_regs.h"
#include "memory/config/ddr_handshake.h"
#include "memory/config/param_write.h"
#include "memory/config/termination.h"
#include "memory/config/power_model.h"
#include "memory/context.h"
#include "memory/core/max_frequency.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_clock.h"
#include "memory/core/step_skip.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"

namespace {

constexpr UINT32 SignatureA0 = 0x406E0;
constexpr UINT32 SignatureAlt0 = 0x506E0;
constexpr UINT32 SignatureAlt1 = 0x906E0;

// Feature ids the step asks the step filter about.
constexpr UINT32 SkipIdMemoryClock = 67;
constexpr UINT32 SkipIdAfterClock = 68;

// Host bridge 0:0.0.
constexpr UINT32 HostBridgeIdRegister = 0x00;
constexpr UINT32 HostBridgeRevisionRegister = 0x08;

// Controller registers of the set-up.
constexpr UINT32 IoControlRegister = 0x2008;
constexpr UINT32 IoControl2000 = 0x2000;
constexpr UINT32 IoControl2004 = 0x2004;
constexpr UINT32 IoStatusRegister = 0x3918;  // read, not used
constexpr UINT32 IoConfig3A20 = 0x3A20;
constexpr UINT32 CompVoltageRegister = 0x3A1C;
constexpr UINT32 CompVrefRegister = 0x3A24;
constexpr UINT32 Register5034 = 0x5034;
constexpr UINT32 Register58A4 = 0x58A4;
constexpr UINT32 CompControlRegister = 0x5F08;
constexpr UINT32 CompControlValue = 0x15;
constexpr UINT32 ChannelRankMaskByte = 0x4254;  // + 0x400 x channel
constexpr UINT32 ClockRankRegister = 0x1800;    // + 0x100 x channel, also 0x1C20 and 0x1220
constexpr UINT32 CommandRankRegister = 0x1C20;
constexpr UINT32 ControlRankRegister = 0x1220;
constexpr UINT32 ChannelStride = 0x100;
constexpr UINT32 Register74 = 0x74;

// Default trained values of every rank and lane (all lanes of both channels).
constexpr UINT32 DefaultReceiveWord = 0x02004040;   // receive enable 64, strobes 32 and 32, code 0
// Packed as 96 at bit 0, 64 at bit 9 (0x8000) and 63 at bit 20 (0x3F00000), which add up to
// 0x03F08060.
constexpr UINT32 DefaultTransmitWord = 0x03F08060;  // data 96, strobe 64, code 63
constexpr UINT32 DefaultDeskewWord = 0x88888888;    // every per-bit code 8
// These single values repeat the fields packed in the words above. WriteDefaultTimings sends the
// words to the hardware and stores these in the channel records, so a change to one set needs the
// same change in the other.
constexpr UINT16 DefaultReceiveEnable = 64;
constexpr UINT8 DefaultReceiveStrobe = 32;
constexpr UINT16 DefaultTransmitData = 96;
constexpr UINT16 DefaultTransmitStrobe = 64;
constexpr UINT8 DefaultTransmitCode = 63;
constexpr UINT8 DefaultDeskewCode = 8;

// The low five bits are zero here; WriteLaneWords fills them with the stagger of the lane.
constexpr UINT32 LaneWordBase = 0x0C03F000;  // lane register 0x70 before the per-lane fields
constexpr UINT32 Lane6CBase = 0x0FDF8010;
// Four 7-bit fields at bits 0, 7, 14 and 21: 0x40, 0x2000, 0x100000 and 0x8000000.
constexpr UINT32 ClockWord = 0x08102040;     // 64 in each of the four rank fields
constexpr UINT8 ClockDefault = 64;

// Signed, so that a supply below 950 mV gives a negative difference instead of wrapping to a huge
// unsigned one.
constexpr INT32 VoltageOffsetMv = 950;

UINT32 Bit(UINT32 Value, UINT32 Shift) { return (Value >> Shift) & 1u; }

// Replaces Width bits at Shift and leaves the rest of Word alone. Bits of Value that do not fit
// are cut off, not carried into the next field: Place(0, 8, 4, 0x1F) gives 0xF00. Width must stay
// below 32, since the mask is built with a 32-bit shift.
UINT32 Place(UINT32 Word, UINT32 Shift, UINT32 Width, UINT32 Value) {
  const UINT32 mask = ((1u << Width) - 1) << Shift;
  return (Word & ~mask) | ((Value << Shift) & mask);
}

INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : (Value > High ? High : Value); }

// A division whose divisor may be 0: such a divisor counts as 1.
INT32 DivideOrOne(INT32 Numerator, INT32 Denominator) { return Numerator / (Denominator != 0 ? Denominator : 1); }

bool Populated(const MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0;
}

// An out-of-range profile byte falls back to the SPD profile, which keeps the result usable as an
// index into Timings and ProfileVdd.
UINT8 Profile(const MemInitContext *Context) {
  const UINT8 profile = Context->Settings.Config[MC_OFFSET_TIMING_PROFILE];
  return profile < TimingProfileCount ? profile : static_cast<UINT8>(TimingProfileSpd);
}

INT32 ProfileVddMv(const MemInitContext *Context) {
  return static_cast<INT32>(Context->Results.ProfileVdd[Profile(Context)]);
}

// Capped so that loops over the per-lane arrays stay inside MaxByteLanes. A count of 0 passes
// through; WriteLaneWords then never enters its lane loop, where it divides by this number.
UINT32 LaneCount(const MemInitContext *Context) {
  const UINT32 n = Context->Results.LaneCount;
  return n < MaxByteLanes ? n : MaxByteLanes;
}

bool IsAltSignature(const MemInitContext *Context) {
  return Context->Settings.CpuSignature == SignatureAlt0 || Context->Settings.CpuSignature == SignatureAlt1;
}

// Step 2: a two-DIMM channel writes at most four clocks after it reads.
void LimitWriteLatencyGap(MemInitContext *Context) {
  const UINT8 profile = Profile(Context);
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState &s = Context->Results.ChannelStates[c];
    if (!Populated(Context, c) || s.DimmCount != 2) continue;
    TimingSet &t = s.Timings[profile];
    // Raises Tcwl in the active profile and leaves Tcl as it is. Tcl 16 with Tcwl 11 gives Tcwl
    // 12, while Tcl 15 with Tcwl 11 is exactly four apart and stays. The subtraction cannot go
    // below zero, because the condition already requires Tcl to be above 4.
    if (t.Tcl > t.Tcwl + 4) t.Tcwl = static_cast<UINT16>(t.Tcl - 4);
  }
}

// Step 7: which ranks each block of the channel drives.
void ProgramRankMasks(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 *config = Context->Settings.Config;
  const bool lpddr3 = results->DramType == DramTypeLpddr3;
  const UINT32 options = ConfigU32(config, MC_OFFSET_OPTIONS);
  const bool pairedRanks = (ConfigU32(config, MC_OFFSET_OPTIONS2) & MC_OPTION2_SHARED_RANK_PAIR_CLOCK) != 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState &s = results->ChannelStates[c];
    const UINT32 stride = ChannelStride * c;
    // Written before the population test, so an empty channel gets its mask byte too.
    WriteMcRegister8(Context, ChannelRankMaskByte + 0x400 * c, s.RankMask);
    if (!Populated(Context, c)) {
      WriteMcRegister32(Context, ClockRankRegister + stride, 0);
      WriteMcRegister32(Context, CommandRankRegister + stride, 0);
      WriteMcRegister32(Context, ControlRankRegister + stride, 0);
      continue;
    }
    const UINT32 ranks = s.RankMask & 0xFu;
    // The masks gather bits over both channels. RankMaskAll has to be complete before
    // WriteDefaultTimings runs, because that function skips ranks missing from it.
    results->ChannelMask |= static_cast<UINT8>(1u << c);
    results->RankMaskAll |= static_cast<UINT8>(ranks);
    // With the paired option, rank 1's clock bit is dropped: ranks 0x3 give clock 0x1, and 0xF
    // gives 0xD.
    UINT32 clock = pairedRanks ? (ranks & ~2u) : ranks;
    UINT32 control = ranks;
    if (lpddr3) {
      // For LPDDR3 the clock bits follow the board's two wiring bytes and not the rank mask; a
      // nonzero byte turns on the clock of the same number.
      const ChannelInput &input = Context->Settings.ChannelInputs[c];
      clock = 0;
      for (UINT32 k = 0; k < 2; k++)
        if (input.BoardBytes[k] != 0) clock |= 1u << k;
      // Channel 0 uses the low nibble of the map and channel 1 the high one. Bit k of the nibble
      // says whether control output k follows rank 0 or rank 1. A nibble of 0xA with only rank 0
      // present enables outputs 0 and 2, so control becomes 0x5; with both ranks it becomes 0xF.
      const UINT32 map = (ConfigU8(config, MC_OFFSET_LPDDR3_CS_MAP) >> (4 * c)) & 0xFu;
      control = 0;
      for (UINT32 k = 0; k < 4; k++)
        if (Bit(ranks, Bit(map, k)) != 0) control |= 1u << k;
    }
    // Applied after the DRAM type has chosen the mask, so the option forces output 1 on for LPDDR3
    // as well.
    if ((options & MC_OPTION_SINGLE_RANK) != 0) control |= 2u;
    WriteMcRegister32(Context, ClockRankRegister + stride, clock);
    WriteMcRegister32(Context, CommandRankRegister + stride, ranks);
    WriteMcRegister32(Context, ControlRankRegister + stride, control);
    s.ControlRankByte = static_cast<UINT8>(control & 0xFu);
  }
}

// Step 8: default delays of every rank in use, in the registers and in the copies.
void WriteDefaultTimings(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    // The register writes below are broadcasts, so a rank found in either channel is written once
    // for both.
    if (Bit(results->RankMaskAll, r) == 0) continue;
    // Four register groups 0x10 apart hold one word per rank: rank 2 uses offsets 0x08, 0x18, 0x28
    // and 0x38.
    WriteMcRegister32(Context, AllLanesRegister | (0x00 + 4 * r), DefaultReceiveWord);
    WriteMcRegister32(Context, AllLanesRegister | (0x10 + 4 * r), DefaultDeskewWord);
    WriteMcRegister32(Context, AllLanesRegister | (0x20 + 4 * r), DefaultTransmitWord);
    WriteMcRegister32(Context, AllLanesRegister | (0x30 + 4 * r), DefaultDeskewWord);
    for (UINT32 c = 0; c < MaxChannels; c++) {
      ChannelState &s = results->ChannelStates[c];
      // The copies cover both channels and the full MaxByteLanes, not just the lanes in use, to
      // match the reach of the broadcast.
      for (UINT32 l = 0; l < MaxByteLanes; l++) {
        s.ReceiveEnableDelay[r][l] = DefaultReceiveEnable;
        s.RxStrobeDelayA[r][l] = DefaultReceiveStrobe;
        s.RxStrobeDelayB[r][l] = DefaultReceiveStrobe;
        s.RxCode[r][l] = 0;
        // This copy has no rank index; repeating the write for a further rank stores the same 0
        // again.
        s.RxVrefCode[l] = 0;
        s.TxDqDelay[r][l] = DefaultTransmitData;
        s.TxStrobeDelay[r][l] = DefaultTransmitStrobe;
        s.TxCode[r][l] = DefaultTransmitCode;
        for (UINT32 b = 0; b < BitsPerLane; b++) {
          s.ReadBitRecords[r][l][b].Code = DefaultDeskewCode;
          s.WriteBitRecords[r][l][b].Code = DefaultDeskewCode;
        }
      }
    }
  }
}

// Step 15: the lane configuration words of each channel that is set up.
void WriteLaneWords(MemInitContext *Context, UINT32 Lane80, UINT32 Lane6C, UINT32 Lane70) {
  MemInitResults *results = &Context->Results;
  const UINT8 profile = Profile(Context);
  const UINT32 lanes = LaneCount(Context);
  for (UINT32 c = 0; c < MaxChannels; c++) {
    // An empty channel is skipped only when CpuClassA is 0; otherwise its lanes are written like
    // those of a populated one.
    if (!Populated(Context, c) && Context->Settings.CpuClassA == 0) continue;
    ChannelState &s = results->ChannelStates[c];
    ChannelRegisterShadow &regs = Context->Shadow->ChannelRegs[c];
    // Lane80 and Lane6C are only recorded here, since InitializeDdrIo has already broadcast them.
    // Register 0x70 needs a real write per lane because its stagger field differs from lane to
    // lane.
    regs.Lane80 = Lane80;
    const INT32 span = 2 * static_cast<INT32>(s.Timings[profile].Tcl) - 6;
    for (UINT32 l = 0; l < lanes; l++) {
      s.LaneMarginWord[l] = 0;
      s.LaneReg68[l] = 0;
      regs.Lane6C[l] = Lane6C;
      // Spreads the lanes over the span in LaneStaggerOrder, multiplying before dividing so that
      // small steps are not lost. With Tcl 14 the span is 22; on 8 lanes, lane 1 has order 4 and
      // gets 88 / 8 = 11, and lane 7 has order 7 and gets 154 / 8 = 19.
      const INT32 stagger = LaneStaggerOrder[l] * span / static_cast<INT32>(lanes);
      const UINT32 word = Place(Lane70, 0, 5, static_cast<UINT32>(stagger) & 0x1Fu);
      WriteMcRegister32(Context, DataLaneOffset70(c, l), word);
      regs.Lane70[l] = word;
    }
  }
}

// Step 19: the command, control and clock blocks of the populated channels.
void WriteCommandBlocks(MemInitContext *Context, UINT32 HighVoltage) {
  MemInitResults *results = &Context->Results;
  const MemInitSettings *settings = &Context->Settings;
  const bool lpddr3 = results->DramType == DramTypeLpddr3;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!Populated(Context, c)) continue;
    ChannelState &s = results->ChannelStates[c];
    const UINT32 stride = ChannelStride * c;
    UINT32 word = HighVoltage << 27 | 0x10;
    // Adding 7 to a word whose low bits are 0x10 gives 0x17, without a carry into higher fields.
    if (settings->CpuGeneration == 1 && results->DataRate <= 1333) word += 7;
    if (lpddr3) word |= 1u << 29;
    // The other three words derive from the first by replacing bit fields. With HighVoltage 0, no
    // added 7 and no LPDDR3, word is 0x10, command is 0x1A010, register 0x121C takes 0x13A010 and
    // 0x1C1C takes 0x120010.
    const UINT32 command = (word & 0x7FFE1FBF) | 0x1A000;
    WriteMcRegister32(Context, 0x1810 + stride, word);
    WriteMcRegister32(Context, 0x320C + stride, command);
    WriteMcRegister32(Context, 0x121C + stride, (command & 0xFFF3FFFF) | 0x120000);
    WriteMcRegister32(Context, 0x1C1C + stride, (word & 0x7FE1FFBF) | 0x120000);
    const UINT32 w = lpddr3 ? 96 : 64;
    // The same delay goes into two 7-bit fields: 64 gives 0x2040 and 96 gives 0x3060. The CmdGroup
    // copies below hold the two fields separately and must match.
    WriteMcRegister32(Context, 0x3208 + stride, w | w << 7);
    WriteMcRegister32(Context, CmdGroup3Register + stride, w | w << 7);
    s.CmdGroup1[0] = s.CmdGroup1[1] = static_cast<INT32>(w);
    s.CmdGroup2[0] = s.CmdGroup2[1] = static_cast<INT32>(w);
    s.CmdGroup3[0] = s.CmdGroup3[1] = static_cast<INT32>(w);
    WriteMcRegister32(Context, 0x3418 + stride, ClockWord);
    WriteMcRegister32(Context, ClockTimingRegister + stride, ClockWord);
    // The copies are filled for absent ranks too, since ClockWord sets the fields of four ranks in
    // one write.
    for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
      s.ClockValues[r] = ClockDefault;
      s.ControlValues[r][0] = ClockDefault;
    }
    WriteMcRegister32(Context, 0x3204 + stride, 0);
    WriteMcRegister32(Context, 0x3414 + stride, 0);
    WriteMcRegister32(Context, 0x1808 + stride, IsAltSignature(Context) ? 0x7700 : 0);
  }
}

// Step 31: lane register 0x8C of the lanes the board's routing needs, by bit 7 of the
// option word; then 0x3920.
struct Lane8CWrite {
  UINT8 Channel;
  UINT8 Lane;
  UINT8 Value;  // 0xC0, 0x80, or 1 for P
};
// A marker, not a register value: WriteLane8C replaces it with P, which is 0x10000 or 0. It works
// because the tables' real values are 0x80 and 0xC0.
constexpr UINT8 Lane8CValueP = 1;
constexpr Lane8CWrite Lane8CWritesBit7Clear[] = {
    {1, 6, 0xC0}, {0, 6, 0xC0}, {1, 2, 0x80}, {0, 2, 0x80}, {1, 3, 0x80},
    {0, 3, 0x80}, {1, 1, Lane8CValueP}, {0, 4, Lane8CValueP},
};
constexpr Lane8CWrite Lane8CWritesBit7Set[] = {
    {1, 6, 0xC0}, {1, 2, 0xC0}, {1, 4, 0x80}, {1, 0, 0x80}, {1, 5, 0x80},
    {1, 1, 0x80}, {0, 5, Lane8CValueP}, {0, 2, Lane8CValueP},
};

void WriteLane8C(MemInitContext *Context) {
  const UINT8 *config = Context->Settings.Config;
  const UINT32 p = (ConfigU32(config, MC_OFFSET_OPTIONS2) & MC_OPTION2_BIT2) != 0 ? 0x10000 : 0;
  const bool bit7 = (ConfigU32(config, MC_OFFSET_OPTIONS) & (1u << 7)) != 0;
  const Lane8CWrite *writes = bit7 ? Lane8CWritesBit7Set : Lane8CWritesBit7Clear;
  // The count is fixed at 8 for either table; the assertions after the function stop the build if
  // a table changes size.
  for (UINT32 k = 0; k < 8; k++) {
    const Lane8CWrite &w = writes[k];
    WriteMcRegister32(Context, DataLaneOffset(w.Channel, w.Lane, 0x8C), w.Value == Lane8CValueP ? p : w.Value);
  }
  WriteMcRegister32(Context, 0x3920, p);
}
static_assert(sizeof(Lane8CWritesBit7Clear) / sizeof(Lane8CWrite) == 8);
static_assert(sizeof(Lane8CWritesBit7Set) / sizeof(Lane8CWrite) == 8);

// Step 25: 0x3A1C from the third reference resistance and the two supplies. Both
// quotients are signed: a divisor of 0 or less (a DRAM supply at or above the DDR I/O
// supply plus 950 mV) gives 127.
UINT32 CompVoltageWord(UINT32 ReferenceOhms, UINT32 UiPs, INT32 VddMv, INT32 VioMv, UINT32 VrefWord) {
  // The division runs first and truncates. With 100 ohms and a UiPs of 468, 50000 / 468 is 106 and
  // n is 10600. At 1200 mV DRAM and 950 mV I/O supply the divisors are 250 and 700, giving a = 42
  // and b = 15.
  const INT32 n = static_cast<INT32>(ReferenceOhms) * DivideOrOne(50000, static_cast<INT32>(UiPs));
  const INT32 lowDivisor = VddMv - VoltageOffsetMv;
  const INT32 highDivisor = VioMv - lowDivisor;
  const INT32 a = lowDivisor > 0 ? Clamp(n / lowDivisor, 0, 127) : 127;
  const INT32 b = highDivisor > 0 ? Clamp(n / highDivisor, 0, 127) : 127;
  // The two 7-bit codes land at bits 17-23 and 24-30. Only the low six bits of the reference word
  // are taken, clear of the fixed bits in 0xE7C0. The numbers above with a reference word ending
  // in 0x14 give 0x0F54E7D4.
  return static_cast<UINT32>(b << 7 | a) << 17 | (VrefWord & 0x3F) | 0xE7C0;
}

// Step 16: the reference-voltage word of 0x3678 and 0x3A24.
UINT32 CompVrefWord(INT32 VddMv) {
  // For 1200 mV the first quotient is 48000 / 1200 = 40, less 20 leaves 20; the second is 5208 /
  // 1200 = 4, shifted to 0x100000. The result is 0x518154.
  return static_cast<UINT32>(0x418140 + (DivideOrOne((VddMv - VoltageOffsetMv) * 192, VddMv) - 20) +
                             (DivideOrOne(VddMv / 2 + 4608, VddMv) << 18));
}

}  // namespace

UINT8 PickCompCodePair(INT32 Target) {
  // The position in the table is the 3-bit code, so a pair fits in six bits and the caller can add
  // a further field from bit 6.
  static constexpr INT16 Steps[8] = {0, -125, -62, -31, 250, 125, 62, 31};
  INT32 bestError = 1000;
  UINT8 best = 0;
  for (UINT32 j = 0; j < 8; j++)
    for (UINT32 i = 0; i < 8; i++) {
      INT32 error = Target - Steps[i] - Steps[j];
      if (error < 0) error = -error;
      // The strict comparison keeps the earliest of equally good pairs. A target of 187 is met
      // exactly by 125 + 62, that is j = 5 and i = 6, and returns 46; the earlier pair -62 + 250
      // misses by 1 and is replaced.
      if (error < bestError) {
        bestError = error;
        best = static_cast<UINT8>(8 * j + i);
      }
    }
  return best;
}

UINT32 ProgramCompSlewCodes(MemInitContext *Context) {
  const MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;

  // 1. The host receive termination of the first populated channel's rank 0, lane 0, and
  // the mean DRAM driver over the first rank of every DIMM.
  UINT8 first = 0xFF;
  UINT32 driverSum = 0;
  UINT32 driverCount = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!Populated(Context, c)) continue;
    if (first == 0xFF) first = static_cast<UINT8>(c);
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      if (results->ChannelStates[c].Dimms[d].Status != SlotPresent) continue;
      // Rank 2 * d is the first rank of DIMM d.
      driverSum += DecodeDramTerminationOhms(Context, static_cast<UINT8>(c), static_cast<UINT8>(2 * d), DramTermDriver,
                                             0, 0);
      driverCount++;
    }
  }
  const INT32 host =
      first == 0xFF ? 0 : ComputeCpuIoImpedance(Context, first, 0, 0, IoImpedanceReceive, 0, 0, 0, 0, 0);
  INT32 dram = driverCount != 0 ? static_cast<INT32>(driverSum / driverCount) : 0;
  // Keeps host + dram at 1 or more when neither side gives an estimate, as that sum divides below.
  if (host == 0 && dram == 0) dram = 1;

  // 2, 3.
  const INT32 vdd = ProfileVddMv(Context);
  const INT32 vio = static_cast<INT32>(settings->IoVoltageMv);
  const INT32 ui = static_cast<INT32>(results->UiPs);
  const INT32 e = results->DramType == DramTypeLpddr3 ? 160 : 5 * static_cast<INT32>(settings->BoardValues[2]);
  const INT32 f = DivideOrOne((vdd / 2) * 1000, 2 * e);
  // With vdd 1200, vio 950, ui 468, host 50, dram 34 and e 50, the two quotients are 397 and
  // 457142, so g is (397000 + 457142) >> 5 = 26691. With f = 6000 and h = 7000, the codes come out
  // as 2 * 4 = 8 and 2 * 3 = 6.
  const INT32 g = (DivideOrOne(vdd * 29800, ui * 192) * 1000 + DivideOrOne(vdd * 64000, 2 * (host + dram))) >> 5;
  const INT32 h = DivideOrOne((vio - vdd / 2) * 1000, e);
  // A DRAM supply above twice the I/O supply makes the second estimate negative: the
  // field then takes its lowest code.
  const INT32 slewA = Clamp(2 * DivideOrOne(g, f), 0, 15);
  const INT32 slewB = Clamp(2 * DivideOrOne(g, h), 0, 31);

  // 4.
  UINT32 &cached = Context->Shadow->CompTargets[2];
  // Changes bits 8-16 and keeps the rest of the cached word, so InitializeDdrIo must have stored
  // its base word first. Codes 8 and 6 put 0x6800 into these fields.
  cached = Place(Place(cached, 8, 4, static_cast<UINT32>(slewA)), 12, 5, static_cast<UINT32>(slewB));
  WriteMcRegister32(Context, CompSlewCodeRegister, cached);
  return RunCompensationCycle(Context);
}

UINT32 InitializeDdrIo(MemInitContext *Context) {
  MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  RegisterShadow *shadow = Context->Shadow;
  const UINT8 *config = settings->Config;
  const UINT32 type = results->DramType;
  const bool ddr4 = type == DramTypeDdr4;
  const bool lpddr3 = type == DramTypeLpddr3;
  const UINT32 options = ConfigU32(config, MC_OFFSET_OPTIONS);

  // 1. The host bridge's identity.
  results->HostBridgeDeviceId = static_cast<UINT16>(ReadHostBridgeRegister(Context, HostBridgeIdRegister) >> 16);
  results->HostBridgeRevisionId = static_cast<UINT8>(ReadHostBridgeRegister(Context, HostBridgeRevisionRegister));

  // 2.
  LimitWriteLatencyGap(Context);

  // 3. The memory clock.
  if (ShouldSkipStep(Context, SkipIdMemoryClock) == 0) {
    const UINT32 clock = ProgramMemoryClock(Context);
    // Returns before the I/O registers below are touched, though the write latency may already
    // have been raised by step 2.
    if (clock != StepOk) return clock;
  }
  ShouldSkipStep(Context, SkipIdAfterClock);

  // 4.
  results->UiPs = static_cast<UINT16>(results->Tck / 2000);
  const UINT32 ui = results->UiPs;

  // 5.
  UINT32 io = (options & (1u << 7)) == 0 ? 1u << 10 : 0;
  io |= Bit(options, 10) << 22;
  if (lpddr3) io |= static_cast<UINT32>(ConfigU8(config, MC_OFFSET_LPDDR3_CS_MAP)) << 12 | 1u << 11;
  if (ddr4) io |= 1u << 20;
  WriteMcRegister32(Context, IoControlRegister, io);

  // 6.
  WriteMcRegister32(Context, Register5034, 0);
  ReadMcRegister32(Context, IoStatusRegister);

  // 7, 8.
  ProgramRankMasks(Context);
  WriteDefaultTimings(Context);

  // 9. The mode-register copies do not exist yet on a full boot, and the other paths
  // rewrite the receive words from the restored image: the board's table is the source.
  if (ddr4) SetHostRxVrefAllChannels(Context, 1);

  // 10.
  WriteMcRegister32(Context, AllLanesRegister | 0x48, 0);
  WritePerRankBroadcast3650(Context, AllRanks, DefaultDeskewWord);
  WriteMcRegister32(Context, AllLanesRegister | 0x7C, 0);
  WriteMcRegister32(Context, AllLanesRegister | 0x68, 0);

  // 11.
  UINT32 slew = 0x00860000 | (settings->CpuClassA & 1u) << 1;
  if (ddr4 && settings->CpuClassA == 0) slew |= 1;
  WriteMcRegister32(Context, CompSlewCodeRegister, slew);
  shadow->CompTargets[2] = slew;

  // 12.
  const INT32 vdd = ProfileVddMv(Context);
  const INT32 vio = static_cast<INT32>(settings->IoVoltageMv);
  // The comparison is strict, so a 1350 mV supply still counts as low voltage.
  const UINT32 highVoltage = vdd > 1350 ? 1 : 0;
  UINT32 lane80 = highVoltage << 19;
  if (lpddr3) lane80 |= 1u << 28 | 1u << 31;
  WriteMcRegister32(Context, AllLanesRegister | 0x80, lane80);

  // 13.
  const UINT32 rate = results->DataRate;
  // Each limit belongs to the faster group: 1333 gives 13, 1600 gives 10 and 1867 gives 8. At 1600
  // the lane word becomes 0x0FDFA810 before the LPDDR3 change.
  const UINT32 rateCode = rate < 1333 ? 15 : rate < 1600 ? 13 : rate < 1867 ? 10 : 8;
  UINT32 lane6C = Lane6CBase | rateCode << 10;
  if (lpddr3) lane6C = Place(lane6C, 28, 3, ConfigU8(config, MC_OFFSET_LPDDR3_IO_BYTE));
  WriteMcRegister32(Context, AllLanesRegister | 0x6C, lane6C);

  // 14.
  UINT32 lane70 = LaneWordBase;
  if (lpddr3) lane70 |= 0x180;
  // Repeats the two low bits of the slew word in the lane word, bit 1 in two places, so step 11
  // has to come before this.
  lane70 |= Bit(slew, 0) << 21 | Bit(slew, 1) << 22 | Bit(slew, 1) << 25;
  if (settings->IoOptionByte != 0) lane70 |= 1u << 19;
  if (ddr4) lane70 |= 1u << 20;
  if (rate < 1600) lane70 |= 1u << 29;

  // 15.
  WriteLaneWords(Context, lane80, lane6C, lane70);

  // 16.
  const UINT32 vref = CompVrefWord(vdd);
  WriteMcRegister32(Context, AllLanesRegister | 0x78, vref);
  WriteMcRegister32(Context, CompVrefRegister, vref);

  // 17.
  const INT32 pairTarget = DivideOrOne(vio * 192000, vdd * 128) - 1000;
  const UINT32 pair = PickCompCodePair(pairTarget) + (static_cast<UINT32>(DivideOrOne(2880, vdd)) << 6);
  WriteMcRegister32(Context, Register74, (pair << 12) + 0x51C);

  // 18.
  const UINT32 vrefControl = highVoltage << 26 | 0x3E00000;
  WriteMcRegister32(Context, AllLanesRegister | 0x84, vrefControl);
  shadow->VrefWord = vrefControl;

  // 19, 20.
  WriteCommandBlocks(Context, highVoltage);
  WriteMcRegister32(Context, CompControlRegister, CompControlValue);

  // 21.
  UINT32 slewTargets = (highVoltage | 0xC) << 25;
  if (IsAltSignature(Context)) slewTargets &= ~(3u << 27);
  if (vdd <= 1200) slewTargets |= 1u << 26;
  shadow->CompTargets[1] = slewTargets;

  // 22, 23.
  const UINT8 profile = Profile(Context);
  bool twoClockCommands = false;
  // One populated channel with a command rate of 2 is enough to switch the shared command slew
  // target, unless LPDDR3 has already decided it.
  for (UINT32 c = 0; c < MaxChannels; c++)
    if (Populated(Context, c) && results->ChannelStates[c].Timings[profile].CommandRate == 2) twoClockCommands = true;
  SetSlewRateComp(Context, CompSlew5, 59);
  SetSlewRateComp(Context, CompCommandSlew, lpddr3 ? 63 : twoClockCommands ? 89 : 53);
  SetSlewRateComp(Context, CompSlew7, 53);
  SetSlewRateComp(Context, CompSlew8, 53);

  // 24.
  for (UINT8 t = CompReceiveTermination; t <= CompDrive4; t++) SetCompTargetFromOhms(Context, t, settings->BoardValues[t]);

  // 25.
  WriteMcRegister32(Context, CompVoltageRegister, CompVoltageWord(settings->BoardOhms[2], ui, vdd, vio, vref));

  // 26, 27.
  const UINT32 ioControl = (ReadMcRegister32(Context, IoControlRegister) & 0xFFFFFF36) | 0x800316;
  WriteMcRegister32(Context, IoControlRegister, ioControl);
  shadow->Reg2008 = ioControl;
  WriteMcRegister32(Context, IoControl2000, 0);
  WriteMcRegister32(Context, IoControl2004, 0);

  // 28, 29.
  const UINT32 io3A20 = ReadMcRegister32(Context, IoConfig3A20);
  WriteMcRegister32(Context, IoConfig3A20, Place(io3A20, 24, 3, type == DramTypeDdr3 ? 3 : 6));
  WriteMcRegister32(Context, AllLanesRegister | 0x64, 0x80000000);
  WriteMcRegister32(Context, 0x3824, 0x2000000);
  WriteMcRegister32(Context, 0x3914, 0x2000000);
  WriteMcRegister32(Context, 0x3724, 0x2000000);

  // 30, 31.
  if (settings->CpuClassA != 0) ProgramCompSlewCodes(Context);
  WriteLane8C(Context);

  // 32.
  UINT32 io58A4 = 0;
  // Exact matches only; a supply other than 1200 or 1350 mV leaves the register at 0.
  if (vdd == 1200) io58A4 = ddr4 ? 7 : 3;
  else if (vdd == 1350) io58A4 = 1;
  WriteMcRegister32(Context, Register58A4, io58A4);

  // 33, 34. The controller registers that depend on the DIMMs.
  ProgramChannelTimings(Context);
  ProgramChannelRefreshAndZq(Context);
  ProgramControllerConfig(Context);
  ProgramChannelMap(Context);
  for (UINT32 c = 0; c < MaxChannels; c++)
    if (Populated(Context, c)) ProgramChannelDimmDecode(Context, c);
  if (ddr4) ProgramOdtRankMatrix(Context);

  // 35, 36.
  RunCompensationCycle(Context);
  const UINT32 signature = settings->CpuSignature;
  const UINT32 stepping = settings->CpuSteppingCode;
  if ((signature == SignatureA0 && stepping <= 1) || (signature == SignatureAlt0 && stepping == 0)) {
    // Pulses bit 7 and then bit 6, returning to the plain word after each pulse and resetting the
    // DDR I/O once per round. The last write restores lane80, so the register still matches the
    // copy made in step 15.
    for (UINT32 k = 0; k < 254; k++) {
      WriteMcRegister32(Context, AllLanesRegister | 0x80, lane80 | 0x80);
      WriteMcRegister32(Context, AllLanesRegister | 0x80, lane80);
      WriteMcRegister32(Context, AllLanesRegister | 0x80, lane80 | 0x40);
      WriteMcRegister32(Context, AllLanesRegister | 0x80, lane80);
      ResetDdrIo(Context);
    }
  }
  return StepOk;
}
