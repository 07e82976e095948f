/*
 * Turns the timing set of the selected profile into register words for the populated channels and
 * writes them to the memory controller. ProgramChannelTimings drives the first pass: base timings,
 * turnaround times, power-down times, then corrections for channels with two DIMMs. Most words are
 * kept in Context->Shadow, and later field edits start from that copy instead of reading the
 * register, so the base pass must come before any edit. SetChannelTimingField is the common way to
 * change one field, with or without keeping the change in the shadow. The last two functions
 * derive lane register 0x6C from trained delays and so need those delays to be final.
 */
#include "memory/config/channel_timing.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "memory/training/steps/roundtrip_latency.h"

namespace {

// Two time units meet in this code: results.Tck is in femtoseconds, while UiPs and the period made
// from it are in picoseconds. Both arguments of CeilDiv must use the same one.
constexpr UINT32 FsPerNs = 1000000;
constexpr UINT32 CpuSignature506E0 = 0x506E0;
constexpr UINT32 CpuSignature906E0 = 0x906E0;
constexpr UINT32 DefaultCommandSpacing = 6;

constexpr INT32 ClampI(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }
constexpr UINT32 ClampU(UINT32 Value, UINT32 Low, UINT32 High) {
  return Value < Low ? Low : Value > High ? High : Value;
}
constexpr UINT32 MinU(UINT32 A, UINT32 B) { return A < B ? A : B; }

// x / t rounded up, both in the same unit; 0 without a period.
constexpr UINT32 CeilDiv(UINT32 X, UINT32 T) { return T != 0 ? (X + T - 1) / T : 0; }

// Floor of a signed quotient by a positive divisor.
constexpr INT32 FloorDiv(INT32 X, INT32 D) { return X >= 0 ? X / D : -((-X + D - 1) / D); }

// An out-of-range configuration byte falls back to the SPD profile, which keeps the index into
// Timings within the array.
UINT8 SelectedProfile(const MemInitContext *Context) {
  const UINT8 profile = ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
  return profile < TimingProfileCount ? profile : static_cast<UINT8>(TimingProfileSpd);
}

const TimingSet &SelectedTimings(const MemInitContext *Context, UINT32 Channel) {
  return Context->Results.ChannelStates[Channel].Timings[SelectedProfile(Context)];
}

UINT32 ChannelRegister(UINT32 Offset, UINT32 Channel) { return Offset + McChannelTimingStride * Channel; }

ChannelRegisterShadow &ShadowOf(MemInitContext *Context, UINT32 Channel) {
  return Context->Shadow->ChannelRegs[Channel];
}

BOOLEAN IsDdr4(const MemInitContext *Context) { return Context->Results.DramType == DramTypeDdr4 ? 1 : 0; }
BOOLEAN IsLpddr3(const MemInitContext *Context) { return Context->Results.DramType == DramTypeLpddr3 ? 1 : 0; }

// Clock period in ps: twice the unit interval.
UINT32 TckPs(const MemInitContext *Context) { return 2u * Context->Results.UiPs; }

BOOLEAN IsPopulated(const MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0 ? 1 : 0;
}

// Turnaround field geometry: word, bit position, width mask.
struct FieldRef {
  UINT8 Word;
  UINT8 Shift;
  UINT8 Mask;
};

// A turnaround word holds four fields, one per byte. They are six bits wide except field 0 of word
// 2, which has seven: Field(2, 0) has mask 0x7F at bit 0, Field(1, 3) has mask 0x3F at bit 24.
constexpr FieldRef Field(UINT8 Word, UINT8 Index) {
  return FieldRef{Word, static_cast<UINT8>(8 * Index), static_cast<UINT8>((Word == 2 && Index == 0) ? 0x7F : 0x3F)};
}

UINT32 GetField(UINT32 Word, FieldRef F) { return (Word >> F.Shift) & F.Mask; }
// Replaces one field and keeps the other bits. A value that is too wide is cut, not limited: 70 in
// a six-bit field becomes 6, which is why computed values and overrides are clamped before they
// get here.
UINT32 PutField(UINT32 Word, FieldRef F, UINT32 Value) {
  return (Word & ~(static_cast<UINT32>(F.Mask) << F.Shift)) | ((Value & F.Mask) << F.Shift);
}

// Up to two turnaround fields that one SetChannelTimingField type moves (Count 0 for the
// non-turnaround types). Types 14 and 16 move field 1 too on DDR3 and LPDDR3.
struct TypeFields {
  UINT8 Count;
  FieldRef Fields[2];
};

TypeFields FieldsOfType(const MemInitContext *Context, UINT32 Type) {
  const BOOLEAN ddr4 = IsDdr4(Context);
  switch (Type) {
    case TimingFieldW0F2: return {1, {Field(0, 2), {}}};
    case TimingFieldW0F3: return {1, {Field(0, 3), {}}};
    case TimingFieldW3F2: return {1, {Field(3, 2), {}}};
    case TimingFieldW3F3: return {1, {Field(3, 3), {}}};
    case TimingFieldW1F2: return {1, {Field(1, 2), {}}};
    case TimingFieldW1F3: return {1, {Field(1, 3), {}}};
    case TimingFieldW2F2: return {1, {Field(2, 2), {}}};
    case TimingFieldW2F3: return {1, {Field(2, 3), {}}};
    // Moves both fields on all DRAM types, unlike the two DDR4-dependent cases below, where DDR4
    // can set fields 0 and 1 apart and other types keep them equal.
    case TimingFieldW0F0F1: return {2, {Field(0, 0), Field(0, 1)}};
    case TimingFieldW2F0: return ddr4 ? TypeFields{1, {Field(2, 0), {}}} : TypeFields{2, {Field(2, 0), Field(2, 1)}};
    case TimingFieldW2F1: return {1, {Field(2, 1), {}}};
    case TimingFieldW1F0: return ddr4 ? TypeFields{1, {Field(1, 0), {}}} : TypeFields{2, {Field(1, 0), Field(1, 1)}};
    case TimingFieldW1F1: return {1, {Field(1, 1), {}}};
    // With a count of 0 WriteTurnaroundField changes nothing and writes word 0 again from the
    // shadow.
    default: return {0, {{}, {}}};
  }
}

// Turnaround words (type 0-7, 13-17).
void WriteTurnaroundField(MemInitContext *Context, UINT32 Channel, const TypeFields &Fields, INT32 Value,
                          UINT32 Store) {
  ChannelRegisterShadow &shadow = ShadowOf(Context, Channel);
  // The fields of one type lie in the same word, so a single register write updates them together.
  const UINT8 word = Fields.Fields[0].Word;
  UINT32 value = shadow.Turnaround[word];
  for (UINT8 i = 0; i < Fields.Count; i++) value = PutField(value, Fields.Fields[i], static_cast<UINT32>(Value));
  WriteMcRegister32(Context, ChannelRegister(McTurnaroundRegister0 + 4 * word, Channel), value);
  // Without Store the hardware holds a trial value while the shadow keeps the old one. The next
  // edit of this word starts from the shadow and so drops the trial value.
  if (Store != 0) shadow.Turnaround[word] = value;
}

// 0x4070 three-bit fields (types 8 and 9): (value + 2) mod 8.
void Write4070Field(MemInitContext *Context, UINT32 Channel, UINT32 Shift, INT32 Value, UINT32 Store) {
  ChannelRegisterShadow &shadow = ShadowOf(Context, Channel);
  // The code wraps within three bits: 6 becomes 0, 7 becomes 1 and 8 becomes 2.
  const UINT32 code = static_cast<UINT32>(Value + 2) & 7u;
  const UINT32 value = (shadow.Reg4070 & ~(7u << Shift)) | (code << Shift);
  WriteMcRegister32(Context, ChannelRegister(McLatencyRegister4070, Channel), value);
  if (Store != 0) shadow.Reg4070 = value;
}

// Lane register 0x6C window fields: start (4-bit signed) in bits 14-17 and 21-24, width
// (3 bits) in bits 18-20 and 25-27.
constexpr UINT32 WindowStartMask = (0xFu << 14) | (0xFu << 21);
constexpr UINT32 WindowWidthMask = (0x7u << 18) | (0x7u << 25);

// Both copies of the start get the same code. Negative starts are kept in two's complement, so -4
// is stored as 0xC.
UINT32 PutWindowStart(UINT32 Word, INT32 Start) {
  const UINT32 code = static_cast<UINT32>(Start) & 0xFu;
  return (Word & ~WindowStartMask) | (code << 14) | (code << 21);
}
UINT32 PutWindowWidth(UINT32 Word, UINT32 Width) {
  const UINT32 code = Width & 0x7u;
  return (Word & ~WindowWidthMask) | (code << 18) | (code << 25);
}
// Reads the lower copy, which PutWindowStart keeps equal to the upper one, and restores the sign:
// 0xC is 12, and 12 - 16 = -4.
INT32 WindowStartOf(UINT32 Word) {
  const INT32 code = static_cast<INT32>((Word >> 14) & 0xFu);
  return code >= 8 ? code - 16 : code;
}

void WriteLane6C(MemInitContext *Context, UINT32 Channel, UINT32 Lane, UINT32 Value, UINT32 Store) {
  WriteMcRegister32(Context, DataLaneOffset(Channel, Lane, 0x6C), Value);
  if (Store != 0) ShadowOf(Context, Channel).Lane6C[Lane] = Value;
}

// Type 12: rank roundtrip latency to Value, IO latency moved by the same amount.
void MoveRoundtripLatency(MemInitContext *Context, UINT32 Channel, INT32 Value, UINT32 RankMask) {
  ChannelState &state = Context->Results.ChannelStates[Channel];
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    if ((RankMask & (1u << r)) == 0) continue;
    // Keeps the distance between the two latencies. With roundtrip 40 and IO latency 6, a new
    // roundtrip of 38 gives 6 - 40 + 38 = 4. The old roundtrip is needed here, so it must not be
    // overwritten before this line. At the limits 0 and 15 the distance is no longer kept.
    const INT32 io = static_cast<INT32>(state.IoLatency[r]) - static_cast<INT32>(state.RoundtripLatency[r]) + Value;
    state.IoLatency[r] = static_cast<UINT8>(ClampI(io, 0, 15));
    state.RoundtripLatency[r] = static_cast<UINT8>(Value);
  }
  // Both calls follow the loop so that the ranks in the mask are already updated in the channel
  // state when programming starts.
  ProgramIoLatency(Context, static_cast<UINT8>(Channel));
  ProgramRoundtripLatency(Context, static_cast<UINT8>(Channel));
}

}  // namespace

// Picks a clock count from data rate bands. With Flag 0, rates 1600, 1867, 2133 and 2400 give 5,
// 6, 7 and 8. With Flag set, Extra is added in the lowest band alone, and in the next band it
// merely chooses between 6 and 7; above that it has no effect.
UINT32 GetClocksByDataRate(UINT32 Flag, UINT32 DataRate, UINT32 Extra) {
  if (Flag == 0) {
    if (DataRate < 1601) return 5;
    if (DataRate < 1868) return 6;
    return DataRate <= 2133 ? 7 : 8;
  }
  if (DataRate < 1601) return Extra + 4;
  if (DataRate < 1868) return Extra > 2 ? 7 : 6;
  return DataRate <= 2133 ? 7 : 8;
}

// Builds the three words from zero and overwrites their shadows, so field edits made earlier to
// 0x4070 are lost. Each value is clamped before it is shifted, because an overflow would spill
// into the neighbouring field.
void ProgramChannelTimingRegs(MemInitContext *Context, UINT32 Channel) {
  const TimingSet &t = SelectedTimings(Context, Channel);
  const MemInitResults &results = Context->Results;
  const BOOLEAN ddr4 = IsDdr4(Context);
  const BOOLEAN lpddr3 = IsLpddr3(Context);
  ChannelRegisterShadow &shadow = ShadowOf(Context, Channel);

  UINT32 reg4000 = ClampU(t.TrcdTrp, 8, 63);
  if (lpddr3) {
    const UINT32 difference = static_cast<UINT32>(t.TrpAb) - static_cast<UINT32>(t.TrcdTrp);  // wraps when below
    // Extra time of an all-bank precharge over the per-bank one, in two bits: 17 against 14 clocks
    // stores 3.
    reg4000 |= MinU(difference, 3) << 6;
  }
  reg4000 |= ClampU(t.Tras, 28, 64) << 8;
  reg4000 |= ClampU(t.Trtp, 6, 15) << 16;
  // Time from a write command to precharge: write latency, four clocks of data burst, then write
  // recovery. With tCWL 12 and tWR 18 this is 34.
  reg4000 |= ClampU(static_cast<UINT32>(t.Twr) + t.Tcwl + 4, 23, 96) << 24;
  WriteMcRegister32(Context, ChannelRegister(McTimingRegister4000, Channel), reg4000);
  shadow.Reg4000 = reg4000;

  UINT32 reg4004 = ClampU(t.Tfaw, 16, 63);
  // DDR4 separates activates within a bank group (tRRD_L) from those across groups (tRRD_S). Other
  // types have one value, which goes into both fields.
  reg4004 |= ClampU(ddr4 ? t.TrrdL : t.Trrd, 4, 15) << 8;
  reg4004 |= ClampU(ddr4 ? t.TrrdS : t.Trrd, 4, 15) << 12;
  reg4004 |= 1u << 17;
  WriteMcRegister32(Context, ChannelRegister(McTimingRegister4004, Channel), reg4004);
  shadow.Reg4004 = reg4004;

  const UINT32 tckPs = TckPs(Context);
  const INT32 tcl = t.Tcl;
  const INT32 tcwl = t.Tcwl;
  // Bits 0-2 are left at zero here, which Write4070Field reads as a command spacing of 6, the
  // default.
  UINT32 reg4070 = static_cast<UINT32>(ClampI(tcl - tcwl, 0, 7)) << 4;
  if (lpddr3) {
    if (results.HighRateMode != 0) reg4070 |= MinU(CeilDiv(1750, tckPs) + 1, 7) << 8;
    const UINT32 lead = static_cast<UINT32>(tcwl) - CeilDiv(3500, tckPs) - 1;  // unsigned: below 0 gives 7
    // With a write latency of 8 and a period of 1072 ps, 3500 ps rounds up to 4 clocks and the
    // field gets 8 - 4 - 1 = 3.
    reg4070 |= MinU(lead, 7) << 12;
  } else if (ddr4 && Context->Settings.CpuSignature == CpuSignature906E0) {
    // Lies in the same three bits that TimingField4070Bits8 edits, so a later edit of that type
    // replaces it.
    reg4070 |= 1u << 8;
  }
  reg4070 |= ClampU(t.Tcl, 5, 31) << 16;
  // Five bits holding the write latency less one clock, or less two on LPDDR3.
  // ProgramChannelTimings takes this field back out of the shadow to choose the command spacing
  // word.
  reg4070 |= static_cast<UINT32>(ClampI(tcwl - (lpddr3 ? 2 : 1), 4, 20)) << 21;
  // 8.5 ns in clocks, rounded up: a period of 833333 fs gives 11. The cap of 31 keeps bit 31 free
  // for the LPDDR3 flag below.
  reg4070 |= MinU(CeilDiv(8500000, results.Tck), 31) << 26;
  if (lpddr3 && results.HighRateMode != 0) reg4070 |= 1u << 31;
  WriteMcRegister32(Context, ChannelRegister(McLatencyRegister4070, Channel), reg4070);
  shadow.Reg4070 = reg4070;
}

void ComputeTurnaroundTimings(MemInitContext *Context, UINT32 Channel) {
  const TimingSet &t = SelectedTimings(Context, Channel);
  const MemInitResults &results = Context->Results;
  const BOOLEAN ddr4 = IsDdr4(Context);
  const BOOLEAN lpddr3 = IsLpddr3(Context);
  const UINT32 rate = results.DataRate;
  const INT32 tcl = t.Tcl;
  const INT32 tcwl = t.Tcwl;

  INT32 rr = 4;
  // Back-to-back spacing within a DDR4 bank group grows with the rate: 4 up to 1333, 5 up to 1867,
  // 6 up to 2400, then 7. Other types stay at the four clocks of a burst.
  if (ddr4 && rate > 1333) rr = rate <= 1867 ? 5 : rate <= 2400 ? 6 : 7;
  const INT32 s = lpddr3 ? 7 : 6;
  INT32 tt;
  if (lpddr3) {
    tt = tcl + 6 + static_cast<INT32>(CeilDiv(5500, TckPs(Context))) - tcwl;
  } else {
    // Read-to-write gap: a read returns data tCL after its command and a write drives it tCWL
    // after its own, so the difference counts. At rate 2400 with tCL 17 and tCWL 12 it is 5 + 7 +
    // 1 + 1 = 14.
    tt = tcl - tcwl + 7 + (rate > 1067 ? 1 : 0) + (rate > 1600 ? 1 : 0);
  }
  // The reverse gap shrinks as tCL exceeds tCWL: 12 - 17 + 7 = 2, which the lower limit raises to
  // 4.
  const INT32 v = ClampI(tcwl - tcl + (lpddr3 ? 8 : 7), 4, 54);
  const INT32 u = (lpddr3 && results.HighRateMode != 0) ? 9 : 7;
  // Write-to-read in the same rank has to wait for the write data and then tWTR. With tCWL 12 and
  // tWTR_L 9 the result is 27. Outside DDR4 this and the short variant are equal.
  const INT32 wtrL = tcwl + 6 + (ddr4 ? t.TwtrL : t.Twtr);
  const INT32 wtrS = tcwl + 6 + (ddr4 ? t.TwtrS : t.Twtr);

  // Rows are the turnaround words and columns their fields, in the order that Field(w, f)
  // addresses them.
  const INT32 fields[TurnaroundWordCount][4] = {
      {rr, 4, s, s + 1},
      {tt, tt, tt, tt + 1},
      {wtrL, wtrS, v, v},
      {rr, 4, u, u},
  };
  ChannelRegisterShadow &shadow = ShadowOf(Context, Channel);
  for (UINT8 w = 0; w < TurnaroundWordCount; w++) {
    UINT32 word = 0;
    for (UINT8 f = 0; f < 4; f++) {
      const INT32 cap = (w == 2 && f == 0) ? static_cast<INT32>(TurnaroundWideFieldCap)
                                           : static_cast<INT32>(TurnaroundFieldCap);
      word = PutField(word, Field(w, f), static_cast<UINT32>(ClampI(fields[w][f], 0, cap)));
    }
    // The shadow has to be complete before WriteTurnaroundRegs runs, since that takes the words
    // from nowhere else.
    shadow.Turnaround[w] = word;
  }
  WriteTurnaroundRegs(Context, Channel);
}

void WriteTurnaroundRegs(MemInitContext *Context, UINT32 Channel) {
  const ChannelRegisterShadow &shadow = ShadowOf(Context, Channel);
  for (UINT32 w = 0; w < TurnaroundWordCount; w++)
    WriteMcRegister32(Context, ChannelRegister(McTurnaroundRegister0 + 4 * w, Channel), shadow.Turnaround[w]);
}

// The register is computed whole on each call and has no shadow copy, so calling this again after
// a timing change is enough to refresh it.
void ProgramPowerDownTimingReg(MemInitContext *Context, UINT32 Channel) {
  const TimingSet &t = SelectedTimings(Context, Channel);
  const MemInitResults &results = Context->Results;
  const BOOLEAN lpddr3 = IsLpddr3(Context);
  const UINT32 rate = results.DataRate;
  const UINT32 tck = results.Tck;

  UINT32 low;
  UINT32 second;
  if (lpddr3) {
    low = CeilDiv(7500000, tck);
    second = low;
  } else {
    low = rate <= 1600 ? 4 : rate <= 1867 ? 5 : rate <= 2400 ? 6 : rate <= 2800 ? 7 : 8;
    // Flag 1 with Extra 3 gives non-DDR4 memory 7 clocks up to rate 2133 and 8 above, while DDR4
    // starts at 5.
    second = IsDdr4(Context) ? GetClocksByDataRate(0, rate, 0) : GetClocksByDataRate(1, rate, 3);
  }
  UINT32 value = ClampU(low, 4, 15);
  value |= ClampU(second, 5, 15) << 4;
  // 24 ns in clocks, rounded up: a period of 833333 fs gives 29.
  value |= ClampU(CeilDiv(24 * FsPerNs, tck), 4, 63) << 8;
  value |= (rate < 2133 ? 1u : 2u) << 14;
  const UINT32 readExtra = lpddr3 ? CeilDiv(5500, TckPs(Context)) : 0;
  // Power-down after a read must wait for its data: tCL 17 gives 22. LPDDR3 adds 5.5 ns, rounded
  // up to clocks, because its read strobe comes later.
  value |= ClampU(static_cast<UINT32>(t.Tcl) + 5 + readExtra, 4, 95) << 16;
  value |= ClampU(static_cast<UINT32>(t.Tcwl) + t.Twr + 4, 4, 95) << 24;
  WriteMcRegister32(Context, ChannelRegister(McPowerDownTimingRegister, Channel), value);
}

// Value is relative for the two lane window types, where it is added to the current field, and
// absolute for the others. Lane matters for the window types alone and RankMask for the roundtrip
// type alone. A bad channel, type or lane returns StepBadParameter before anything is written.
UINT32 SetChannelTimingField(MemInitContext *Context, UINT32 Channel, UINT32 Lane, UINT32 Type, INT32 Value,
                             UINT32 Store, UINT32 RankMask) {
  if (Channel >= MaxChannels || Type >= TimingFieldTypeCount) return StepBadParameter;
  switch (Type) {
    case TimingFieldCommandSpacing: Write4070Field(Context, Channel, 0, Value, Store); return StepOk;
    case TimingField4070Bits8: Write4070Field(Context, Channel, 8, Value, Store); return StepOk;
    case TimingFieldLaneWindowStart:
    case TimingFieldLaneWindowWidth: {
      if (Lane >= MaxByteLanes) return StepBadParameter;
      const UINT32 current = ShadowOf(Context, Channel).Lane6C[Lane];
      UINT32 value;
      if (Type == TimingFieldLaneWindowStart) {
        // The sum is limited to the range -4 to 6 before packing: a start of 2 moved by 5 is
        // stored as 6, not 7.
        value = PutWindowStart(current, ClampI(WindowStartOf(current) + Value, -4, 6));
      } else {
        const INT32 width = static_cast<INT32>((current >> 18) & 0x7u) + Value;
        value = PutWindowWidth(current, static_cast<UINT32>(ClampI(width, 0, 7)));
      }
      WriteLane6C(Context, Channel, Lane, value, Store);
      return StepOk;
    }
    // Store is not passed on: this type updates the latencies in the channel state on every call,
    // so undoing it takes a second call with the old value.
    case TimingFieldRoundtrip: MoveRoundtripLatency(Context, Channel, Value, RankMask); return StepOk;
    default: WriteTurnaroundField(Context, Channel, FieldsOfType(Context, Type), Value, Store); return StepOk;
  }
}

void AddTurnaroundOffsets(MemInitContext *Context, UINT32 Channel, UINT32 Kind, INT32 Offset) {
  // In both lists the field 1 type stands last, so that a count of 5 leaves it out. Outside DDR4
  // the preceding type already moves fields 0 and 1 together, and handling field 1 again would add
  // the offset twice.
  static constexpr UINT8 ReadToWrite[] = {TimingFieldW0F2, TimingFieldW0F3, TimingFieldW1F2,
                                          TimingFieldW1F3, TimingFieldW1F0, TimingFieldW1F1};
  static constexpr UINT8 WriteToRead[] = {TimingFieldW3F2, TimingFieldW3F3, TimingFieldW2F2,
                                          TimingFieldW2F3, TimingFieldW2F0, TimingFieldW2F1};
  const UINT8 *types;
  if (Kind == TurnaroundKindReadToWrite) {
    types = ReadToWrite;
  } else if (Kind == TurnaroundKindWriteToRead) {
    types = WriteToRead;
  } else {
    return;
  }
  if (Channel >= MaxChannels) return;
  // The last type of each group (the DDR4-only field 1) applies to DDR4 alone.
  const UINT32 count = IsDdr4(Context) ? 6 : 5;
  const UINT8 rankMask = Context->Results.ChannelStates[Channel].RankMask;
  for (UINT32 i = 0; i < count; i++) {
    const TypeFields fields = FieldsOfType(Context, types[i]);
    // Reads the first field of the type; where a second one belongs to it, that one receives the
    // same new value. Storing the change makes repeated calls add up.
    const INT32 current = static_cast<INT32>(
        GetField(ShadowOf(Context, Channel).Turnaround[fields.Fields[0].Word], fields.Fields[0]));
    SetChannelTimingField(Context, Channel, 0, types[i], current + Offset, 1, rankMask);
  }
}

// Raises the stored maxima and does not reset them, so results build up over channels and over
// calls, and a field that is lowered later leaves its maximum as it was.
void CollectTurnaroundMaxima(MemInitContext *Context) {
  MemInitResults &results = Context->Results;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsPopulated(Context, c)) continue;
    const ChannelRegisterShadow &shadow = ShadowOf(Context, c);
    for (UINT8 i = 0; i < TurnaroundFieldCount; i++) {
      // The flat index counts four fields per word: index 9 is word 2, field 1.
      const FieldRef f = Field(static_cast<UINT8>(i / 4), static_cast<UINT8>(i % 4));
      const UINT32 value = GetField(shadow.Turnaround[f.Word], f);
      if (value > results.TurnaroundMaxima[i]) results.TurnaroundMaxima[i] = static_cast<UINT8>(value);
    }
  }
}

void ApplyTurnaroundOverrides(MemInitContext *Context) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsPopulated(Context, c)) continue;
    UINT8 overrides[TurnaroundFieldCount];
    for (UINT32 i = 0; i < TurnaroundFieldCount; i++)
      overrides[i] = ConfigU8(Context->Settings.Config, MC_OFFSET_TURNAROUND_OVERRIDES + i);
    // Only DDR4 has separate same-bank-group fields: elsewhere field 1 follows field 0.
    if (!IsDdr4(Context)) {
      // Copies field 0 even when it is 0, so outside DDR4 an override given for field 1 alone has
      // no effect.
      for (UINT32 w = 0; w < TurnaroundWordCount; w++) overrides[4 * w + 1] = overrides[4 * w];
    }
    ChannelRegisterShadow &shadow = ShadowOf(Context, c);
    for (UINT8 i = 0; i < TurnaroundFieldCount; i++) {
      // Zero means no override and leaves the computed value in place, so a field cannot be forced
      // to 0 this way.
      if (overrides[i] == 0) continue;
      const FieldRef f = Field(static_cast<UINT8>(i / 4), static_cast<UINT8>(i % 4));
      const UINT32 cap = f.Mask == 0x7F ? TurnaroundWideFieldCap : TurnaroundFieldCap;
      shadow.Turnaround[f.Word] = PutField(shadow.Turnaround[f.Word], f, MinU(overrides[i], cap));
    }
    WriteTurnaroundRegs(Context, c);
    CollectTurnaroundMaxima(Context);
  }
}

void ProgramChannelTimings(MemInitContext *Context) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsPopulated(Context, c)) continue;
    ProgramChannelTimingRegs(Context, c);
    ComputeTurnaroundTimings(Context, c);
    ProgramPowerDownTimingReg(Context, c);
    // Uses the clamped and shifted field, not tCWL itself: on DDR4 a tCWL of 7 gives 6 and still
    // takes the first spacing word, while 8 gives 7 and takes the second.
    const UINT32 writeLatency = (ShadowOf(Context, c).Reg4070 >> 21) & 0x1Fu;
    WriteMcRegister32(Context, ChannelRegister(McCommandSpacingRegister, c), writeLatency < 7 ? 0x55u : 0x800000AAu);
  }

  const UINT32 cpu = Context->Settings.CpuSignature;
  // Corrections for channels with two DIMMs. They edit the shadows filled by the loop above, so
  // they have to follow it.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    const ChannelState &state = Context->Results.ChannelStates[c];
    if (state.DimmCount != 2 || state.RankMask == 0) continue;
    const DimmState &d0 = state.Dimms[0];
    const DimmState &d1 = state.Dimms[1];
    UINT32 spacing = DefaultCommandSpacing;
    const BOOLEAN moduleType = (d0.ModuleType == 3 || d0.ModuleType == 8 || d1.ModuleType == 3 || d1.ModuleType == 8);
    // Two cards of type 5 keep a spacing of 6; one of type 5 beside a different one gets 7.
    if (moduleType && (d0.RawCard == 5 || d1.RawCard == 5)) spacing = d0.RawCard == d1.RawCard ? 6 : 7;
    SetChannelTimingField(Context, c, 0, TimingFieldCommandSpacing, static_cast<INT32>(spacing), 1, state.RankMask);
    if (spacing > DefaultCommandSpacing) {
      // The extra command clock is also added to the read-to-write gaps: a spacing of 7 adds 1 to
      // each of them.
      AddTurnaroundOffsets(Context, c, TurnaroundKindReadToWrite, static_cast<INT32>(spacing - DefaultCommandSpacing));
    } else if (cpu == CpuSignature506E0 || cpu == CpuSignature906E0) {
      // On these two processors the default spacing just written is replaced by 8, stored as code
      // 2, and the turnaround gaps stay as they are.
      SetChannelTimingField(Context, c, 0, TimingFieldCommandSpacing, 8, 1, state.RankMask);
    }
  }
}

void ProgramByteRankDelayWindow(MemInitContext *Context) {
  MemInitResults &results = Context->Results;
  // Width in delay steps: a unit interval of 416 ps gives 192. The minimum of 128 also covers an
  // interval of 0.
  UINT32 window = results.UiPs != 0 ? 80000u / results.UiPs : 0;
  if (window < 128) window = 128;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsPopulated(Context, c)) continue;
    const ChannelState &state = results.ChannelStates[c];
    for (UINT32 lane = 0; lane < results.LaneCount && lane < MaxByteLanes; lane++) {
      // The start values lie at opposite ends, so the first rank in the mask sets both of them for
      // delays between 1 and 511.
      INT32 largest = 0;
      INT32 smallest = 512;
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
        if ((state.RankMask & (1u << r)) == 0) continue;
        const INT32 delay = state.ReceiveEnableDelay[r][lane];
        if (delay > largest) largest = delay;
        if (delay < smallest) smallest = delay;
      }
      const INT32 high = largest / 64 + 1;
      // The window opens ahead of the earliest rank. With delays 300 and 340 and a window of 192,
      // high is 340 / 64 + 1 = 6 and start is floor(108 / 64) - 1 = 0, so the width is 6. Rounding
      // down matters below zero: -92 gives -2 and a start of -3, where truncation would open it
      // one step later.
      const INT32 start = ClampI(FloorDiv(smallest - static_cast<INT32>(window), 64) - 1, -4, 6);
      // Measured from the clamped start, so the end stays at high unless the width reaches its own
      // limit.
      const INT32 width = ClampI(high - start, 0, 7);
      UINT32 value = PutWindowStart(ShadowOf(Context, c).Lane6C[lane], start);
      value = PutWindowWidth(value, static_cast<UINT32>(width));
      WriteLane6C(Context, c, lane, value, 1);
    }
  }
}

void ProgramByteRankMuxField(MemInitContext *Context) {
  MemInitResults &results = Context->Results;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsPopulated(Context, c)) continue;
    const ChannelState &state = results.ChannelStates[c];
    for (UINT32 lane = 0; lane < results.LaneCount && lane < MaxByteLanes; lane++) {
      UINT32 largest = 0;
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
        if ((state.RankMask & (1u << r)) == 0) continue;
        // One field serves all ranks of the lane, so the largest of both strobe delays over the
        // ranks decides.
        if (state.RxStrobeDelayA[r][lane] > largest) largest = state.RxStrobeDelayA[r][lane];
        if (state.RxStrobeDelayB[r][lane] > largest) largest = state.RxStrobeDelayB[r][lane];
      }
      // Larger delays give smaller codes, in steps of 16: a delay of 40 falls in step 2 and gives
      // 1, while 0 to 15 gives 3.
      const UINT32 mux = 3u - ((largest / 16) % 4);
      // Clears bit 7 and the two mux bits and keeps the rest, including the window fields in bits
      // 14-27 that ProgramByteRankDelayWindow sets in the same register.
      const UINT32 value = (ShadowOf(Context, c).Lane6C[lane] & ~((1u << 7) | (3u << 8))) | (mux << 8);
      WriteLane6C(Context, c, lane, value, 1);
    }
  }
}
