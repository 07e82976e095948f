/*
 * Sets compensation targets, runs a compensation cycle and reads back the codes it produces.
 * SetCompParamAndRunComp is the common path: the ohm, slew, per-channel and recentring routines
 * turn their input into a target field value and hand it over. The two CompTargets words in the
 * register shadow are the shared state: they are the base of each new target write, so they must
 * match the programmed registers beforehand. Recentring also relies on the cached lane registers,
 * because it moves a common code and then rewrites the lane offsets so that code plus offset stays
 * the same.
 */
#include "memory/config/compensation.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/training/optimisers/training_settings.h"
#include "memory/training_setting.h"

namespace {

constexpr UINT32 SignatureAlt0 = 0x506E0;  // processors whose data-drive reference has three segments
constexpr UINT32 SignatureAlt1 = 0x906E0;

// A field of a compensation register.
struct CompField {
  UINT16 Register;
  UINT8 Shift;
  UINT8 Width;
};

// The target each type 0..8 writes, and the code each type 0..9 returns after its cycle.
constexpr CompField TargetFields[9] = {
    {CompTargetRegister, 15, 5},     {CompTargetRegister, 11, 4},     {CompTargetRegister, 20, 4},
    {CompTargetRegister, 24, 4},     {CompTargetRegister, 28, 4},     {CompSlewTargetRegister, 0, 5},
    {CompSlewTargetRegister, 5, 5},  {CompSlewTargetRegister, 10, 5}, {CompSlewTargetRegister, 15, 5},
};
// Entries 0 and 9 name the same code, since the range type acts on the receive termination.
// SetCompParamAndRunComp looks up types 1 to 8 here, and type 0 for its range check.
constexpr CompField CodeFields[CompensationTypeCount] = {
    {CompCodes1Register, 0, 6},  {CompCodes0Register, 0, 6},  {CompCodes2Register, 12, 6}, {CompCodes3Register, 12, 6},
    {CompCodes4Register, 11, 6}, {CompCodes0Register, 20, 5}, {CompCodes2Register, 0, 6},  {CompCodes3Register, 0, 6},
    {CompCodes4Register, 0, 5},  {CompCodes1Register, 0, 6},
};

// The code pair of a training setting; a second width of 0 marks a single code.
struct SettingCodes {
  UINT8 Setting;
  UINT16 Register;
  UINT8 FirstShift;
  UINT8 FirstWidth;
  UINT8 SecondShift;
  UINT8 SecondWidth;
};
// ReadCompCode takes the first row that matches, so a setting needs one row only. Two settings may
// share a code, as the first two rows do.
constexpr SettingCodes SettingCodeTable[] = {
    {DriveCompOffset, CompCodes0Register, 0, 6, 9, 6},   {TxRankCode, CompCodes0Register, 0, 6, 9, 6},
    {Comp1Offset, CompCodes0Register, 20, 5, 0, 0},      {Comp2Offset, CompCodes0Register, 26, 6, 0, 0},
    {RxTermCompOffset, CompCodes1Register, 0, 6, 26, 6}, {DriveCompOffsetACoarse, CompCodes0Register, 2, 4, 0, 0},
    {DriveCompOffsetBCoarse, CompCodes0Register, 11, 4, 0, 0}, {CompCodePair23, CompCodes3Register, 12, 6, 18, 6},
    {CompCodePair24, CompCodes4Register, 11, 6, 17, 6},  {CmdSlewCells, CompCodes2Register, 0, 6, 0, 0},
    {CmdDriveComp, CompCodes2Register, 12, 6, 18, 6},
};

// Targets from resistances, types 0..4: divisor of the reference, scale, which reference.
constexpr UINT8 ReferenceDivisors[5] = {2, 2, 5, 5, 3};
// With equal ohms the offset is 0; as the target grows without limit it approaches minus half the
// scale, so SetCompTargetFromOhms has to clamp it.
constexpr UINT8 TargetScales[5] = {96, 64, 64, 64, 64};
// Index into BoardOhms: types 1 and 4 share one resistor entry, types 2 and 3 another.
constexpr UINT8 ReferenceIndex[5] = {0, 1, 2, 2, 1};

// Slew ids 5..8 and their smallest full-rate targets (ps).
constexpr UINT8 SlewMinimumPs[4] = {46, 70, 70, 46};
// Bit 4 of a slew target. When set, the low bits hold the cell count minus 1; when clear, they
// hold half the count minus 1.
constexpr UINT32 SlewFullRate = 1u << 4;

// RecenterCompCode: where the setting's codes and lane offsets live and what it moves.
struct RecenterPlan {
  UINT8 Setting;
  UINT16 CodeRegister;
  UINT8 FirstCodeShift;
  UINT8 SecondCodeShift;
  UINT8 CodeWidth;
  BOOLEAN HasSecond;
  UINT8 LaneFirstShift;
  UINT8 LaneSecondShift;
  UINT8 LaneWidth;
  UINT8 Type;
  INT8 Low;
  INT8 High;
  UINT8 SecondSetting;  // re-applied for the second lane field
};
// Low and High follow the signed target fields of 4 and 5 bits in the first two rows, and the four
// cell bits in the third. The third row has no second code, so its second shifts and SecondSetting
// are not used.
constexpr RecenterPlan RecenterPlans[3] = {
    {DriveCompOffset, CompCodes0Register, 0, 9, 6, 1, 0, 6, 6, CompDataDrive, -8, 7, DriveCompOffsetB},
    {RxTermCompOffset, CompCodes1Register, 0, 26, 6, 1, 12, 17, 5, CompReceiveTermination, -16, 15,
     RxTermCompOffsetB},
    {Comp1Offset, CompCodes0Register, 20, 0, 5, 0, 27, 0, 5, CompSlew5, 4, 15, 0},
};
// Codes outside this band end a recentring search.
constexpr UINT32 RecenterCodeLow = 3;
// Codes are up to 6 bits wide, so the band leaves out the last three values at either end. The
// slew code has 5 bits and can only meet the lower limit.
constexpr UINT32 RecenterCodeHigh = 60;

// Width must stay below 32, or the mask shift is undefined.
UINT32 Field(UINT32 Word, UINT32 Shift, UINT32 Width) { return (Word >> Shift) & ((1u << Width) - 1); }

// Excess bits of Value are masked off, so a negative target cast to unsigned lands as two's
// complement: -3 in a 4-bit field becomes 0xD.
UINT32 Place(UINT32 Word, UINT32 Shift, UINT32 Width, UINT32 Value) {
  const UINT32 mask = ((1u << Width) - 1) << Shift;
  return (Word & ~mask) | ((Value << Shift) & mask);
}

// Flipping the sign bit and subtracting its weight extends the sign: 0x1D in 5 bits gives 0x0D -
// 16 = -3.
INT32 SignExtend(UINT32 Value, UINT32 Width) {
  const UINT32 sign = 1u << (Width - 1);
  return static_cast<INT32>((Value & ((1u << Width) - 1)) ^ sign) - static_cast<INT32>(sign);
}

INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : (Value > High ? High : Value); }
INT32 Magnitude(INT32 Value) { return Value < 0 ? -Value : Value; }

// Numerator / Denominator rounded to the nearest integer, halves away from zero.
INT32 RoundedQuotient(INT32 Numerator, INT32 Denominator) {
  if (Denominator < 0) {
    Numerator = -Numerator;
    Denominator = -Denominator;
  }
  // Works on magnitudes because integer division truncates towards zero: 7 / 2 gives 4 and -7 / 2
  // gives -4. A zero denominator must be excluded by the caller.
  if (Numerator >= 0) return (Numerator + Denominator / 2) / Denominator;
  return -((-Numerator + Denominator / 2) / Denominator);
}

bool Populated(const MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0;
}

// The cap keeps lane loops inside arrays sized by MaxByteLanes.
UINT32 LaneCount(const MemInitContext *Context) {
  const UINT32 n = Context->Results.LaneCount;
  return n < MaxByteLanes ? n : MaxByteLanes;
}

UINT32 ReadCodeField(MemInitContext *Context, const CompField &Code) {
  return Field(ReadMcRegister32(Context, Code.Register), Code.Shift, Code.Width);
}

// Bit 26 (the lanes' range bit) of each populated channel's cached lane register 0x80,
// written to the channel broadcast copy.
void WriteLaneRangeBits(MemInitContext *Context, UINT32 Bit, bool Store) {
  RegisterShadow *shadow = Context->Shadow;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!Populated(Context, c)) continue;
    const UINT32 word = Place(shadow->ChannelRegs[c].Lane80, 26, 1, Bit);
    WriteMcRegister32(Context, DataLaneOffset(c, DataLaneBroadcast, 0x80), word);
    if (Store) shadow->ChannelRegs[c].Lane80 = word;
  }
}

// Setting 1 moves the slew cells of type 5: a value of 16 or more is written as it is,
// a smaller one with the kept rate bit as bit 4.
UINT32 RecenterValue(const RecenterPlan &Plan, INT32 Value, UINT32 RateBit) {
  if (Plan.Setting != Comp1Offset) return static_cast<UINT32>(Value);
  return Value >= 16 ? static_cast<UINT32>(Value) : static_cast<UINT32>(Value) + 16 * RateBit;
}

}  // namespace

// Both target words are rebuilt from the shadow, changed in one field and written together. With
// Store zero the registers move but the shadow keeps the old field value, so the next call starts
// from the old target again; the search in RecenterCompCode depends on this.
UINT8 SetCompParamAndRunComp(MemInitContext *Context, UINT8 Type, INT32 Value, BOOLEAN AutoRange, BOOLEAN Store) {
  RegisterShadow *shadow = Context->Shadow;
  UINT32 targets = shadow->CompTargets[0];
  UINT32 slews = shadow->CompTargets[1];
  const UINT32 value = static_cast<UINT32>(Value);

  // 1.
  if (Type < CompSlew5) {
    const CompField &f = TargetFields[Type];
    targets = Place(targets, f.Shift, f.Width, value);
    // The stored code difference belongs to the previous target, so its valid flag is dropped for
    // the cycle and set again in step 4 with a fresh difference.
    if (Type == CompReceiveTermination) targets &= ~CompDifferenceValid;
  } else if (Type < CompRange) {
    const CompField &f = TargetFields[Type];
    slews = Place(slews, f.Shift, f.Width, value);
  } else if (Type == CompRange) {
    WriteLaneRangeBits(Context, value & 1, Store != 0);
    targets = Place(targets, 3, 1, value & 1);
  }

  // 2.
  WriteMcRegister32(Context, CompTargetRegister, targets);
  WriteMcRegister32(Context, CompSlewTargetRegister, slews);
  if (Store) {
    shadow->CompTargets[0] = targets;
    shadow->CompTargets[1] = slews;
  }
  RunCompensationCycle(Context);

  // 3. The receive termination code is kept inside 16..48 by its range bit.
  if (Type == CompReceiveTermination && AutoRange) {
    const UINT32 code = ReadCodeField(Context, CodeFields[CompReceiveTermination]);
    if (code < 16 || code > 48) {
      // A code below 16 selects range bit 1, a code above 48 selects 0. One further cycle follows
      // and its code is not checked again.
      const UINT32 bit = code < 16 ? 1 : 0;
      WriteLaneRangeBits(Context, bit, true);
      targets = Place(targets, 3, 1, bit);
      WriteMcRegister32(Context, CompTargetRegister, targets);
      // The range bit is stored even when Store is zero, since the lanes' cached copy has changed
      // too. Only bit 3 is merged, which keeps an unstored target out of the shadow.
      shadow->CompTargets[0] = Place(shadow->CompTargets[0], 3, 1, bit);
      RunCompensationCycle(Context);
    }
  }

  // 4.
  if (Type >= CompDataDrive && Type <= CompSlew8) return static_cast<UINT8>(ReadCodeField(Context, CodeFields[Type]));
  if (Type == CompReceiveTermination || Type == CompRange) {
    const UINT32 codes = ReadMcRegister32(Context, CompCodes1Register);
    // Second code minus first, modulo 64: codes 20 and 18 give 0x3E, which is -2 in 6 bits. It is
    // taken after the last cycle, so it matches the range finally selected.
    const UINT32 difference = (Field(codes, 26, 6) - Field(codes, 0, 6)) & 0x3F;
    targets = Place(targets, 4, 6, difference) | CompDifferenceValid;
    WriteMcRegister32(Context, CompTargetRegister, targets);
    if (Store) shadow->CompTargets[0] = targets;
    return static_cast<UINT8>(Field(codes, 0, 6));
  }
  // A type above CompRange changes no field, yet both registers have been rewritten and a cycle
  // has run.
  return 0;
}

UINT8 ReadCompCode(MemInitContext *Context, UINT8 Setting, UINT8 Mode) {
  for (const SettingCodes &s : SettingCodeTable) {
    if (s.Setting != Setting) continue;
    const UINT32 word = ReadMcRegister32(Context, s.Register);
    const UINT32 first = Field(word, s.FirstShift, s.FirstWidth);
    // A setting with one code (and the receive termination of a class-A processor) reads
    // that code as its second as well.
    const bool single = s.SecondWidth == 0 || (Setting == RxTermCompOffset && Context->Settings.CpuClassA != 0);
    const UINT32 second = single ? first : Field(word, s.SecondShift, s.SecondWidth);
    if (Mode == CompCodeSecond) return static_cast<UINT8>(second);
    // Picks the code of the pair that lies further out on the side of 32 where the first code
    // sits: 40 and 36 give 40, while 20 and 36 give 20.
    if (Mode == CompCodeCentred) {
      const UINT32 larger = first > second ? first : second;
      const UINT32 smaller = first > second ? second : first;
      return static_cast<UINT8>(first > 32 ? larger : smaller);
    }
    return static_cast<UINT8>(first);
  }
  return 0;
}

// Computes Scale x (reference - target) / (2 x (reference + target)), rounded. Scale 64, reference
// 50 and target 40 give 640 / 180, so 4; a target above the reference gives a negative offset.
INT32 CompTargetOffset(UINT32 Scale, UINT32 ReferenceOhms, UINT32 TargetOhms) {
  // A missing board record (all zeros) leaves nothing to divide by: no offset.
  const INT32 denominator = 2 * (static_cast<INT32>(ReferenceOhms) + static_cast<INT32>(TargetOhms));
  if (denominator == 0) return 0;
  return RoundedQuotient(static_cast<INT32>(Scale) * (static_cast<INT32>(ReferenceOhms) - static_cast<INT32>(TargetOhms)),
                         denominator);
}

UINT32 SetCompTargetFromOhms(MemInitContext *Context, UINT8 Type, UINT32 TargetOhms) {
  if (Type > CompDrive4) return 1;
  const MemInitSettings *settings = &Context->Settings;
  UINT32 divisor = ReferenceDivisors[Type];
  if (Type == CompReceiveTermination && settings->CpuClassA != 0) divisor = 1;
  if (Type == CompDataDrive && (settings->CpuSignature == SignatureAlt0 || settings->CpuSignature == SignatureAlt1))
    divisor = 3;
  // Rounded division of the board resistor: 100 ohms with divisor 2 gives a reference of 50.
  const UINT32 reference = (settings->BoardOhms[ReferenceIndex[Type]] + divisor / 2) / divisor;
  // The cap keeps the scaled product in CompTargetOffset within 32 bits.
  const UINT32 target = TargetOhms > 0xFFFF ? 0xFFFF : TargetOhms;
  // These limits match the widths in TargetFields: 5 bits hold -16..15, 4 bits hold -8..7. Without
  // the clamp, Place would cut the value and could flip its sign.
  const INT32 limit = Type == CompReceiveTermination ? 15 : 7;
  const INT32 offset = Clamp(CompTargetOffset(TargetScales[Type], reference, target), -limit - 1, limit);
  SetCompParamAndRunComp(Context, Type, offset, 1, 1);
  return 0;
}

// Converts a time per cell into a cell count within one UiPs. With UiPs 938, a target of 100 gives
// 9 cells and value 16 | 8 = 24. For id 5 a target of 40 is below the minimum of 46, so 23 cells
// are halved to 11 and the value is 10.
UINT32 SetSlewRateComp(MemInitContext *Context, UINT8 Id, UINT32 TargetPs) {
  if (Id < CompSlew5 || Id > CompSlew8) return 1;
  const UINT32 ui = Context->Results.UiPs;
  // A target of 0 ps counts as 1 ps (far below every minimum).
  const UINT32 target = TargetPs != 0 ? TargetPs : 1;
  UINT32 cells = (ui + target / 2) / target;
  UINT32 rate = SlewFullRate;
  if (cells > 16 || target < SlewMinimumPs[Id - CompSlew5]) {
    cells /= 2;
    rate = 0;
  }
  // The field holds the count minus 1; a count outside 1..15 is written as 14.
  const UINT32 value = rate | ((cells >= 1 && cells <= 15) ? cells - 1 : 14);
  SetCompParamAndRunComp(Context, Id, static_cast<INT32>(value), 0, 1);
  return 0;
}

// Encodes a cell count like a slew target, with 0xFF for a count of zero or less. With UiPs 938
// the limit is 13: 13 cells give 16 | 12 = 28, while 14 exceed it and give the halved form, 7 - 1
// = 6.
UINT8 GetSlewDelayCells(MemInitContext *Context, INT32 Cells) {
  if (Cells <= 0) return 0xFF;
  const INT32 limit = (static_cast<INT32>(Context->Results.UiPs) + 35) / 70;
  if (Cells <= 16 && Cells <= limit) return static_cast<UINT8>(SlewFullRate | static_cast<UINT32>(Cells - 1));
  return static_cast<UINT8>((Cells + 1) / 2 - 1);
}

// Gives the channels one common target, the mean of their values, and makes up the remaining
// difference with an offset per channel. The result is the mean itself when fewer than two
// channels take part, in which case no register is touched, and otherwise the first code after the
// final cycle.
INT32 ProgramCompOffsetsPerChannel(MemInitContext *Context, UINT8 ChannelMask, const INT32 *Values,
                                   const INT32 *TargetCodes, UINT8 Setting) {
  if (Values == nullptr || TargetCodes == nullptr) return 0;
  // 1. The mean over the populated channels of the mask; none gives 0.
  INT32 sum = 0;
  INT32 count = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (((ChannelMask >> c) & 1) == 0 || !Populated(Context, c)) continue;
    sum += Values[c];
    count++;
  }
  const INT32 mean = count != 0 ? RoundedQuotient(sum, count) : 0;
  if (count < 2) return mean;

  // 2.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    const UINT32 offsetA = CommandCompOffsetRegisterA + 0x100 * c;
    const UINT32 offsetB = CommandCompOffsetRegisterB + 0x100 * c;
    UINT32 a = ReadMcRegister32(Context, offsetA);
    UINT32 b = ReadMcRegister32(Context, offsetB);
    if (Setting == CmdSlewCells) {
      const UINT8 cells = GetSlewDelayCells(Context, mean & 0xF);
      const INT32 code = SetCompParamAndRunComp(Context, CompCommandSlew, cells, 0, 1);
      // The offset is what the common code lacks for this channel: a wanted code of 33 against a
      // measured 30 gives 3. The clamp matches the 5-bit signed field.
      const UINT32 offset = static_cast<UINT32>(Clamp(TargetCodes[c] - code, -16, 15));
      a = Place(a, 0, 5, offset);
      b = Place(b, 0, 5, offset);
    } else if (Setting == CmdDriveComp) {
      const INT32 code = SetCompParamAndRunComp(Context, CompCommandDrive, mean & 0xF, 0, 1);
      // One offset goes into two adjacent 4-bit fields, hence the narrower clamp.
      const UINT32 offset = static_cast<UINT32>(Clamp(TargetCodes[c] - code, -8, 7));
      a = Place(Place(a, 9, 4, offset), 13, 4, offset);
      b = Place(Place(b, 9, 4, offset), 13, 4, offset);
    } else {
      continue;
    }
    WriteMcRegister32(Context, offsetA, a);
    WriteMcRegister32(Context, offsetB, b);
  }

  // 3.
  RunCompensationCycle(Context);
  return ReadCompCode(Context, Setting, CompCodeFirst);
}

// Moves the common code towards the average lane offset so that the offsets shrink, then rewrites
// them against the new code. An unknown setting returns 0; when no shift is needed, the current
// code is returned and nothing is written.
UINT8 RecenterCompCode(MemInitContext *Context, UINT8 Setting) {
  const RecenterPlan *plan = nullptr;
  for (const RecenterPlan &p : RecenterPlans)
    if (p.Setting == Setting) plan = &p;
  if (plan == nullptr) return 0;
  const RegisterShadow *shadow = Context->Shadow;

  // 1.
  const UINT32 codes = ReadMcRegister32(Context, plan->CodeRegister);
  const INT32 c1 = static_cast<INT32>(Field(codes, plan->FirstCodeShift, plan->CodeWidth));
  const INT32 c2 = plan->HasSecond ? static_cast<INT32>(Field(codes, plan->SecondCodeShift, plan->CodeWidth)) : 0;
  INT32 start;
  UINT32 rateBit = 0;
  if (Setting == DriveCompOffset) {
    start = SignExtend(Field(shadow->CompTargets[0], 11, 4), 4);
  } else if (Setting == RxTermCompOffset) {
    start = SignExtend(Field(shadow->CompTargets[0], 15, 5), 5);
  } else {
    start = static_cast<INT32>(Field(shadow->CompTargets[1], 0, 4));
    // The rate bit is held apart so that the search moves only the four cell bits.
    rateBit = Field(shadow->CompTargets[1], 4, 1);
  }

  // 2. Effective codes of every lane, and the sum of the first offsets.
  const UINT32 lanes = LaneCount(Context);
  INT32 first[MaxChannels][MaxByteLanes] = {};
  INT32 second[MaxChannels][MaxByteLanes] = {};
  INT32 sum = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!Populated(Context, c)) continue;
    const ChannelState &s = Context->Results.ChannelStates[c];
    for (UINT32 l = 0; l < lanes; l++) {
      const INT32 a = SignExtend(Field(s.LaneReg68[l], plan->LaneFirstShift, plan->LaneWidth), plan->LaneWidth);
      // Effective codes must be collected before the first trial, because both the code and the
      // offsets change afterwards.
      first[c][l] = c1 + a;
      if (plan->HasSecond)
        second[c][l] = c2 + SignExtend(Field(s.LaneReg68[l], plan->LaneSecondShift, plan->LaneWidth), plan->LaneWidth);
      sum += a;
    }
  }

  // 3.
  if (lanes == 0) return static_cast<UINT8>(c1);
  // For example, 8 lanes and a sum of 40 give (40 + 8) / 16 = 3.
  const INT32 shift = RoundedQuotient(sum, 2 * static_cast<INT32>(lanes));
  if (shift == 0) return static_cast<UINT8>(c1);

  // 4. Step the target away from the start until the code stops coming closer to C1 + D.
  INT32 direction = sum > 0 ? 1 : -1;
  // The slew search runs the other way, taking the code to fall as the cell value rises.
  if (Setting == Comp1Offset) direction = -direction;
  const INT32 wanted = c1 + shift;
  // Starting from the error of the present target means that a search without any improvement
  // leaves best at start.
  INT32 bestError = Magnitude(shift);
  INT32 best = start;
  for (INT32 v = start + direction;; v += direction) {
    // Trials are neither stored nor auto-ranged, so a change of range bit cannot shift the code in
    // the middle of a search.
    const UINT32 code = SetCompParamAndRunComp(Context, plan->Type,
                                               static_cast<INT32>(RecenterValue(*plan, v, rateBit)), 0, 0);
    const UINT32 code2 = ReadCompCode(Context, Setting, CompCodeSecond);
    const INT32 error = Magnitude(wanted - static_cast<INT32>(code));
    if (error < bestError) {
      bestError = error;
      best = v;
    }
    if (bestError == 0 || v < plan->Low || v > plan->High) break;
    if (code < RecenterCodeLow || code > RecenterCodeHigh || code2 < RecenterCodeLow || code2 > RecenterCodeHigh) break;
    // A trial no closer than the starting point ends the search: with a shift of 3, a first error
    // of 3 stops it at once.
    if (error >= Magnitude(shift)) break;
  }

  // 5.
  SetCompParamAndRunComp(Context, plan->Type, static_cast<INT32>(RecenterValue(*plan, best, rateBit)), 0, 1);
  // The codes are read again rather than taken from the search, so the lane offsets are based on
  // what this last cycle produced.
  const UINT32 after = ReadMcRegister32(Context, plan->CodeRegister);
  const INT32 c1New = static_cast<INT32>(Field(after, plan->FirstCodeShift, plan->CodeWidth));
  const INT32 c2New = plan->HasSecond ? static_cast<INT32>(Field(after, plan->SecondCodeShift, plan->CodeWidth)) : 0;

  // 6. Every lane keeps its effective codes.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!Populated(Context, c)) continue;
    const UINT8 ranks = Context->Results.ChannelStates[c].RankMask;
    for (UINT32 l = 0; l < lanes; l++) {
      // A lane at code 30 with offset 5 has an effective code of 35; if the common code is now 33,
      // its offset becomes 2.
      ApplyTrainingSetting(Context, static_cast<UINT8>(c), ranks, static_cast<UINT8>(l), Setting,
                           static_cast<INT16>(first[c][l] - c1New), 1);
      if (plan->HasSecond)
        ApplyTrainingSetting(Context, static_cast<UINT8>(c), ranks, static_cast<UINT8>(l), plan->SecondSetting,
                             static_cast<INT16>(second[c][l] - c2New), 1);
    }
  }
  return static_cast<UINT8>(c1New);
}

// The returned codes are dropped and the step reports 0 in every case. Each call stores its
// target, so the next one builds on the updated shadow words.
UINT32 StepRecenterComps(MemInitContext *Context) {
  RecenterCompCode(Context, DriveCompOffset);
  RecenterCompCode(Context, RxTermCompOffset);
  RecenterCompCode(Context, Comp1Offset);
  return 0;
}
