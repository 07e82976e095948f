/*
 * Computes the mode-register words of DDR3, DDR4 and LPDDR3 devices and sends them to the ranks.
 * Builders such as ProgramDdr4Mr0 hand a Compute function to BuildAndIssue, which works out one
 * word per DIMM, stores it for both ranks and issues it; the LPDDR3 path writes each rank itself.
 * ModeRegisterWordsValid steers both paths: while it is clear, words are computed and stored, and
 * once it is set, the stored words are sent again. Termination values come from tables chosen by
 * board type, slot and DIMM population, and the Encode functions turn them into register codes. A
 * tCL or tWR without a code ends the builder with an error status.
 */
#include "memory/config/mode_registers.h"

#include "memory/config/controller_regs.h"
#include "memory/config/dram_commands.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"

namespace {

// ---- Termination tables ---------------------------------------------------------------------

// DDR4 {RTT_WR, RTT_NOM, RTT_PARK} by configuration.
constexpr UINT8 Ddr4Single120[2][Ddr4OdtEntrySize] = {{120, 0, 0}, {120, 0, 0}};
constexpr UINT8 Ddr4Single80[2][Ddr4OdtEntrySize] = {{80, 0, 240}, {80, 0, 240}};
// Indexed by slot, then by the number from GetOdtConfiguration, so the row order must match that
// numbering: one single-rank DIMM, one dual-rank, then 1 + 1, 1 + 2, 2 + 1 and 2 + 2 ranks.
constexpr UINT8 Ddr4TwoSlot[2][OdtConfigCount][Ddr4OdtEntrySize] = {
    {{80, 0, 240}, {80, 0, 240}, {240, 48, 0}, {240, 40, 240}, {240, 48, 120}, {240, 60, 120}},
    {{80, 0, 240}, {80, 0, 240}, {240, 48, 0}, {240, 48, 240}, {240, 40, 120}, {240, 60, 120}},
};
// Two single-rank DIMMs above 2666 MT/s, both slots.
constexpr UINT8 Ddr4TwoSlotFast[Ddr4OdtEntrySize] = {80, 40, 40};
constexpr UINT32 Ddr4TwoSlotFastAbove = 2666;

// DDR3 and LPDDR3 {RTT_WR, RTT_NOM} by configuration (the same for both slots).
constexpr UINT8 Ddr3Single120[2][Ddr3OdtEntrySize] = {{120, 0}, {120, 0}};
constexpr UINT8 Ddr3Board1[OdtConfigCount][Ddr3OdtEntrySize] = {
    {60, 0}, {60, 0}, {60, 30}, {60, 30}, {60, 30}, {60, 30}};
constexpr UINT8 Ddr3Board3[OdtConfigCount][Ddr3OdtEntrySize] = {
    {60, 60}, {60, 60}, {60, 40}, {60, 40}, {60, 40}, {60, 40}};

constexpr UINT8 OdtConfigOneDimmSingle = 0;
constexpr UINT8 OdtConfigOneDimmDual = 1;
constexpr UINT8 OdtConfigTwoDimms = 2;  // 1 + 1; + 2 when DIMM 0 is dual rank, + 1 when DIMM 1 is

// ---- Mode-register codes ----------------------------------------------------------------------

// DDR4 MR0 CAS-latency table by code (A2 = bit 0, A6:A4 = bits 3:1); 0 marks the unused code.
constexpr UINT8 Ddr4CasLatencyTable[16] = {9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 22, 24, 0, 17, 19, 21};

constexpr UINT8 NoCode = 0xFF;

constexpr UINT32 CpuSignatureClassA1 = 0x406E0;
constexpr UINT32 CpuSignatureClassA2 = 0x806E0;

constexpr UINT8 Ddr3PowerDownModeDllOffAlt = 2;  // 2 and 255 keep the DLL on except on class A processors
constexpr UINT8 Ddr3PowerDownModeDefault = 255;

static_assert(sizeof(Ddr4Single120[0]) == Ddr4OdtEntrySize && sizeof(Ddr4TwoSlot[0][0]) == Ddr4OdtEntrySize);
static_assert(sizeof(Ddr4TwoSlotFast) == Ddr4OdtEntrySize);
static_assert(sizeof(Ddr3Single120[0]) == Ddr3OdtEntrySize && sizeof(Ddr3Board1[0]) == Ddr3OdtEntrySize);
static_assert(sizeof(Ddr3Board3) == OdtConfigCount * Ddr3OdtEntrySize);
static_assert(sizeof(Ddr4CasLatencyTable) == 16);

// DDR3 CAS latencies the 3-bit MR0 field holds: CL - 4 up to 11, CL - 12 with A2 from 12.
constexpr UINT32 Ddr3MinCasLatency = 4;
constexpr UINT32 Ddr3MaxCasLatency = 19;

// DDR3 MR0 write-recovery code of tWR (5 to 8, 10, 12, 14, 16), or NoCode.
UINT8 Ddr3WriteRecoveryCode(UINT32 Twr) {
  switch (Twr) {
    case 5: return 1;
    case 6: return 2;
    case 7: return 3;
    case 8: return 4;
    case 10: return 5;
    case 12: return 6;
    case 14: return 7;
    case 16: return 0;
    default: return NoCode;
  }
}

// Position of CL in the DDR4 MR0 CAS-latency table, or NoCode.
UINT8 Ddr4CasLatencyIndex(UINT32 Cl) {
  // A latency of 0 would otherwise match the entry that marks the unused code, and index 12 would
  // be returned as if it were valid.
  if (Cl == 0) return NoCode;
  for (UINT8 i = 0; i < sizeof(Ddr4CasLatencyTable); i++) {
    if (Ddr4CasLatencyTable[i] == Cl) return i;
  }
  return NoCode;
}

// LPDDR3 MR2 (read and write latency) by data rate; 0 above 2133 MT/s.
UINT8 Lpddr3Mr2ForDataRate(UINT32 DataRate) {
  if (DataRate <= 1333) return 0x18;
  if (DataRate <= 1600) return 0x1A;
  if (DataRate <= 1867) return 0x1C;
  if (DataRate <= 2133) return 0x1E;
  // WriteLpddr3ModeRegs takes 0 as "no setting for this rate" and stops with StepRatioRejected.
  return 0;
}

// Arguments of a builder's per-DIMM value computation.
struct BuildArgs {
  UINT8 Arg;  // output-disable flag, write-command-latency code or tCCD_L code
};

using ComputeFn = StepResult (*)(MemInitContext *Context, UINT8 Channel, UINT8 Dimm, const BuildArgs *Args,
                                 UINT16 *Value);

BOOLEAN IsClassASignature(const MemInitContext *Context) {
  const UINT32 sig = Context->Settings.CpuSignature;
  return (sig == CpuSignatureClassA1 || sig == CpuSignatureClassA2) ? 1 : 0;
}

UINT8 SelectedProfile(const MemInitContext *Context) {
  const UINT8 profile = ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
  // An out-of-range profile number falls back to the SPD profile, which keeps the index into
  // Timings within the array.
  return profile < TimingProfileCount ? profile : static_cast<UINT8>(TimingProfileSpd);
}

const TimingSet *ChannelTimings(const MemInitContext *Context, UINT8 Channel) {
  return &Context->Results.ChannelStates[Channel].Timings[SelectedProfile(Context)];
}

// When this is true, the builders send the stored words and skip the computation, so changed
// timings or arguments have no effect until the flag is cleared.
BOOLEAN WordsValid(const MemInitContext *Context) { return Context->Results.ModeRegisterWordsValid != 0 ? 1 : 0; }

// Mask is given unshifted, and Code is cut to it: shift 9, mask 7 and code 5 on a zero word give
// 0x0A00, while code 8 would turn into 0.
UINT16 ReplaceField(UINT16 Value, UINT32 Shift, UINT32 Mask, UINT32 Code) {
  return static_cast<UINT16>((Value & ~(Mask << Shift)) | ((Code & Mask) << Shift));
}

// The codes follow no numeric order, hence the switch. Zero and unlisted resistances both give
// code 0, which is termination off.
UINT32 Ddr4OdtCode(UINT16 Ohms) {
  switch (Ohms) {
    case 60: return 1;
    case 120: return 2;
    case 40: return 3;
    case 240: return 4;
    case 48: return 5;
    case 80: return 6;
    case 34: return 7;
    default: return 0;
  }
}

// The common walk of the DDR3 and DDR4 builders: for each populated channel, the value
// of each DIMM whose rank 0 the channel has (computed and stored while the words are not
// valid, else the stored word of rank 0), then one mode-register set to all its ranks.
StepResult BuildAndIssue(MemInitContext *Context, UINT8 ModeRegister, ComputeFn Compute, const BuildArgs *Args,
                         BOOLEAN WriteControlWord) {
  MemInitResults *results = &Context->Results;
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if (!IsChannelPopulated(results, channel)) continue;
    ChannelState *state = &results->ChannelStates[channel];
    UINT16 values[MaxDimmsPerChannel] = {0, 0};
    for (UINT8 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      // Bits 0 and 2 of RankMask are rank 0 of DIMM 0 and of DIMM 1. A DIMM without its rank 0 is
      // skipped and its value stays 0.
      if ((state->RankMask & (1u << (2 * dimm))) == 0) continue;
      RankState *ranks = state->Dimms[dimm].Ranks;
      if (WordsValid(Context)) {
        values[dimm] = ranks[0].ModeRegister[ModeRegister];
        continue;
      }
      UINT16 value = 0;
      const StepResult result = Compute(Context, channel, dimm, Args, &value);
      if (result != StepOk) return result;
      ranks[0].ModeRegister[ModeRegister] = value;
      // Both ranks of a DIMM get the same word, even when only one is present, which is why the
      // resend path can read rank 0 alone.
      ranks[1].ModeRegister[ModeRegister] = value;
      // Done only for a freshly computed word; resending stored words leaves the control word as
      // it is.
      if (WriteControlWord) WriteDimmControlWord(Context, channel, dimm, value);
      values[dimm] = value;
    }
    // One call covers the whole channel, with values holding one word per DIMM. An error stops the
    // walk, and channels handled earlier have already been programmed.
    const StepResult result = IssueMrsToRanks(Context, channel, 0xF, ModeRegister, values);
    if (result != StepOk) return result;
  }
  return StepOk;
}

// ---- DDR3 values --------------------------------------------------------------------------------

StepResult ComputeDdr3Mr0(MemInitContext *Context, UINT8 Channel, UINT8, const BuildArgs *, UINT16 *Value) {
  const TimingSet *t = ChannelTimings(Context, Channel);
  const UINT8 wr = Ddr3WriteRecoveryCode(t->Twr);
  // A tWR such as 9 or 11 has no code and is refused here, not rounded to a neighbour.
  if (wr == NoCode) return StepWriteRecoveryNotEncodable;
  // A latency the field cannot hold would program another one.
  if (t->Tcl < Ddr3MinCasLatency || t->Tcl > Ddr3MaxCasLatency) return StepCasLatencyNotEncodable;
  UINT16 v = MrDllReset;
  // The 3-bit field is reused for latencies from 12 up, with A2 telling the two ranges apart: CL 9
  // stores 5 (0x50), and CL 13 stores 1 plus A2 (0x14).
  if (t->Tcl <= 11) {
    v = ReplaceField(v, 4, 7, t->Tcl - 4u);
  } else {
    v = ReplaceField(v, 4, 7, t->Tcl - 12u);
    v |= 1u << 2;
  }
  v = ReplaceField(v, 9, 7, wr);
  const UINT8 mode = ConfigU8(Context->Settings.Config, MC_OFFSET_POWER_DOWN_MODE);
  // Modes 0 and 1 keep the DLL on for any processor, modes 2 and 255 depend on the CPU signature,
  // and other values leave the bit clear.
  BOOLEAN dllOn = 0;
  if (mode == 0 || mode == 1) {
    dllOn = 1;
  } else if (mode == Ddr3PowerDownModeDllOffAlt || mode == Ddr3PowerDownModeDefault) {
    dllOn = IsClassASignature(Context) ? 0 : 1;
  }
  if (dllOn) v |= Ddr3MrPrechargePdDllOn;
  *Value = v;
  return StepOk;
}

StepResult ComputeDdr3Mr1(MemInitContext *Context, UINT8 Channel, UINT8 Dimm, const BuildArgs *Args, UINT16 *Value) {
  UINT16 v = Args->Arg != 0 ? MrOutputDisable : 0;
  UINT16 nominal = 0;
  // With the feature flag clear, nominal termination is off and the table is not consulted, so a
  // board without an entry does not fail here.
  if (Context->Settings.FeatureFlag1 != 0) {
    const UINT8 *entry = GetDimmOdtEntry(Context, Channel, Dimm);
    if (entry == nullptr) return StepFailed;
    nominal = entry[OdtRttNom];
  }
  *Value = EncodeDdr3RttNom(nominal, v);
  return StepOk;
}

StepResult ComputeDdr3Mr2(MemInitContext *Context, UINT8 Channel, UINT8 Dimm, const BuildArgs *, UINT16 *Value) {
  const UINT8 *entry = GetDimmOdtEntry(Context, Channel, Dimm);
  if (entry == nullptr) return StepFailed;
  const TimingSet *t = ChannelTimings(Context, Channel);
  const DimmState *dimm = &Context->Results.ChannelStates[Channel].Dimms[Dimm];
  const UINT8 *config = Context->Settings.Config;
  // Adding 3 and keeping three bits equals subtracting 5 for latencies 5 to 12: tCWL 5 gives 8 & 7
  // = 0, and tCWL 8 gives 11 & 7 = 3.
  UINT16 v = ReplaceField(0, 3, 7, t->Tcwl + 3u);
  BOOLEAN asr = dimm->AutoSelfRefreshEnabled != 0 ? 1 : 0;
  // Automatic self-refresh is dropped only when the option bit is set, the force byte is 1 and
  // AllAutoSelfRefresh is not 1; if one of these does not hold, the DIMM's own setting stands.
  if ((ConfigU32(config, MC_OFFSET_OPTIONS2) & MC_OPTION2_ACTIVATE_LIMIT) != 0 &&
      ConfigU8(config, MC_OFFSET_ACT_LIMIT_FORCE) == 1 && Context->Results.AllAutoSelfRefresh != 1) {
    asr = 0;
  }
  // The two self-refresh bits are exclusive: the temperature bit is considered only when automatic
  // self-refresh is off.
  if (asr) {
    v |= Ddr3MrAutoSelfRefresh;
  } else if (dimm->SelfRefreshTempEnabled != 0) {
    v |= Ddr3MrSelfRefreshTemp;
  }
  *Value = EncodeDdr3RttWr(entry[OdtRttWr], v);
  return StepOk;
}

// ---- DDR4 values --------------------------------------------------------------------------------

StepResult ComputeDdr4Mr0(MemInitContext *Context, UINT8 Channel, UINT8, const BuildArgs *, UINT16 *Value) {
  const TimingSet *t = ChannelTimings(Context, Channel);
  UINT32 wr;
  switch (t->Twr) {
    // Codes 0 to 5 cover 10 to 20 in steps of two, and 24 takes code 6. A tWR of 22 or an odd
    // value is refused.
    case 10: case 12: case 14: case 16: case 18: case 20: wr = (t->Twr - 10u) / 2; break;
    case 24: wr = 6; break;
    default: return StepWriteRecoveryNotEncodable;
  }
  // DDR4 encodes write recovery and read-to-precharge in one field, with tWR twice tRTP. Any other
  // pair cannot be expressed: tWR 16 needs tRTP 8.
  if (t->Twr != 2u * t->Trtp) return StepWriteRecoveryMismatch;
  const UINT8 index = Ddr4CasLatencyIndex(t->Tcl);
  if (index == NoCode) return StepCasLatencyNotEncodable;
  UINT16 v = MrDllReset;
  // The table index is split over two places: CL 17 is index 13 (binary 1101), so A2 gets 1 and
  // A6:A4 get 6, together 0x64.
  v = ReplaceField(v, 2, 1, index);
  v = ReplaceField(v, 4, 7, static_cast<UINT32>(index) >> 1);
  v = ReplaceField(v, 9, 7, wr);
  *Value = v;
  return StepOk;
}

StepResult ComputeDdr4Mr1(MemInitContext *Context, UINT8 Channel, UINT8 Dimm, const BuildArgs *Args, UINT16 *Value) {
  const UINT8 *entry = GetDimmOdtEntry(Context, Channel, Dimm);
  if (entry == nullptr) return StepFailed;
  UINT16 v = Ddr4MrDllEnable;
  if (Args->Arg != 0) v |= MrOutputDisable;
  *Value = EncodeDdr4RttNom(entry[OdtRttNom], v);
  return StepOk;
}

StepResult ComputeDdr4Mr2(MemInitContext *Context, UINT8 Channel, UINT8 Dimm, const BuildArgs *, UINT16 *Value) {
  const UINT8 *entry = GetDimmOdtEntry(Context, Channel, Dimm);
  if (entry == nullptr) return StepFailed;
  const UINT32 cwl = ChannelTimings(Context, Channel)->Tcwl;
  // The steps are 1 clock up to 12 and 2 clocks from 14: tCWL 9 gives 0, 12 gives 3, 14 gives 4
  // and 18 gives 6.
  const UINT32 code = cwl <= 12 ? cwl - 9u : ((cwl - 14u) / 2) | 4u;
  UINT16 v = ReplaceField(0, 3, 7, code);
  v |= Ddr4MrAutoSelfRefresh;
  *Value = EncodeDdr4RttWr(entry[OdtRttWr], v);
  return StepOk;
}

StepResult ComputeDdr4Mr3(MemInitContext *, UINT8, UINT8, const BuildArgs *Args, UINT16 *Value) {
  *Value = ReplaceField(0, 9, 3, Args->Arg > 3 ? 3u : Args->Arg);
  return StepOk;
}

StepResult ComputeDdr4Mr4(MemInitContext *Context, UINT8, UINT8, const BuildArgs *, UINT16 *Value) {
  const MemInitResults *r = &Context->Results;
  *Value = (r->VendorFixA != 0 || r->VendorFixB != 0) ? 0 : Ddr4MrMr4A3;
  return StepOk;
}

StepResult ComputeDdr4Mr5(MemInitContext *Context, UINT8 Channel, UINT8 Dimm, const BuildArgs *, UINT16 *Value) {
  UINT16 v = IsClassASignature(Context) ? Ddr4MrOdtInputBufferPd : 0;
  UINT16 park = 0;
  // With CpuClassA set, park termination stays off and the table lookup is skipped. This setting
  // is separate from the signature test above, which controls only the input-buffer bit.
  if (Context->Settings.CpuClassA == 0) {
    const UINT8 *entry = GetDimmOdtEntry(Context, Channel, Dimm);
    if (entry == nullptr) return StepFailed;
    park = entry[OdtRttPark];
  }
  *Value = EncodeDdr4RttPark(park, v);
  return StepOk;
}

}  // namespace

// ---- Termination ------------------------------------------------------------------------------

UINT8 GetOdtConfiguration(const MemInitContext *Context, UINT8 Channel) {
  if (Channel >= MaxChannels) return OdtConfigNone;
  const ChannelState *state = &Context->Results.ChannelStates[Channel];
  const UINT8 ranks0 = state->Dimms[0].RankCount;
  const UINT8 ranks1 = state->Dimms[1].RankCount;
  if (state->DimmCount == 1) {
    // With one DIMM either slot may hold it, so both rank counts are tried, single rank first.
    if (ranks0 == 1 || ranks1 == 1) return OdtConfigOneDimmSingle;
    if (ranks0 == 2 || ranks1 == 2) return OdtConfigOneDimmDual;
    return OdtConfigNone;
  }
  if (state->DimmCount == 2) {
    if (ranks0 < 1 || ranks0 > 2 || ranks1 < 1 || ranks1 > 2) return OdtConfigNone;
    // A dual-rank DIMM 0 with a single-rank DIMM 1 gives 2 + 2 + 0 = 4, and two dual-rank DIMMs
    // give 5, the last table row.
    return static_cast<UINT8>(OdtConfigTwoDimms + 2 * (ranks0 - 1) + (ranks1 - 1));
  }
  return OdtConfigNone;
}

const UINT8 *GetDdr4OdtEntry(const MemInitContext *Context, UINT8 Slot, UINT8 Configuration) {
  if (Slot >= MaxDimmsPerChannel || Configuration >= OdtConfigCount) return nullptr;
  switch (Context->Settings.BoardType) {
    case 0:
    case 5:
      // These tables have rows only for a lone DIMM in slot 0. Other combinations return null,
      // which the Compute functions report as StepFailed.
      return (Slot == 0 && Configuration <= OdtConfigOneDimmDual) ? Ddr4Single120[Configuration] : nullptr;
    case 2:
      return (Slot == 0 && Configuration <= OdtConfigOneDimmDual) ? Ddr4Single80[Configuration] : nullptr;
    case 1:
    case 7:
    case 8:
      // Configuration 2 means both DIMMs are single rank. Exactly 2666 MT/s still uses the regular
      // table.
      if (Configuration == OdtConfigTwoDimms && Context->Results.DataRate > Ddr4TwoSlotFastAbove) {
        return Ddr4TwoSlotFast;
      }
      return Ddr4TwoSlot[Slot][Configuration];
    default:
      return nullptr;
  }
}

const UINT8 *GetDdr3OdtEntry(const MemInitContext *Context, UINT8 Slot, UINT8 Configuration) {
  if (Slot >= MaxDimmsPerChannel || Configuration >= OdtConfigCount) return nullptr;
  switch (Context->Settings.BoardType) {
    case 0:
    case 2:
    case 5:
    case 6:
      return (Slot == 0 && Configuration <= OdtConfigOneDimmDual) ? Ddr3Single120[Configuration] : nullptr;
    case 1:
    case 7:
    case 8:
      // The slot is range-checked above but does not affect the choice here.
      return Ddr3Board1[Configuration];
    case 3:
      return Ddr3Board3[Configuration];
    default:
      return nullptr;
  }
}

const UINT8 *GetDimmOdtEntry(const MemInitContext *Context, UINT8 Channel, UINT8 Dimm) {
  if (Channel >= MaxChannels || Dimm >= MaxDimmsPerChannel) return nullptr;
  // An undefined DIMM population ends as null before a table is touched, so callers must check the
  // pointer before reading an entry.
  const UINT8 configuration = GetOdtConfiguration(Context, Channel);
  if (configuration == OdtConfigNone) return nullptr;
  if (Context->Results.DramType == DramTypeDdr4) return GetDdr4OdtEntry(Context, Dimm, configuration);
  return GetDdr3OdtEntry(Context, Dimm, configuration);
}

UINT16 EncodeDdr4RttWr(UINT16 Ohms, UINT16 Value) {
  UINT32 code;
  switch (Ohms) {
    case 120: code = 1; break;
    case 240: code = 2; break;
    // Code 3, picked by the entry value 255, is the DDR4 high-impedance setting and not a
    // resistance.
    case 255: code = 3; break;
    case 80: code = 4; break;
    default: code = 0; break;
  }
  return ReplaceField(Value, 9, 7, code);
}

UINT16 EncodeDdr4RttNom(UINT16 Ohms, UINT16 Value) { return ReplaceField(Value, 8, 7, Ddr4OdtCode(Ohms)); }

UINT16 EncodeDdr4RttPark(UINT16 Ohms, UINT16 Value) { return ReplaceField(Value, 6, 7, Ddr4OdtCode(Ohms)); }

UINT16 EncodeDdr3RttNom(UINT16 Ohms, UINT16 Value) {
  // The DDR3 nominal field is scattered over three separate bits, so ReplaceField cannot write it.
  // For example, 40 ohms sets A6 and A2, which is 0x44.
  constexpr UINT16 a2 = 1u << 2, a6 = 1u << 6, a9 = 1u << 9;
  UINT16 bits;
  switch (Ohms) {
    case 0: bits = 0; break;
    case 60: bits = a2; break;
    case 120: bits = a6; break;
    case 40: bits = a6 | a2; break;
    case 20: bits = a9; break;
    case 30: bits = a9 | a2; break;
    // An unlisted resistance sets all three bits; it does not fall back to termination off as the
    // DDR4 encoder does.
    default: bits = a9 | a6 | a2; break;
  }
  return static_cast<UINT16>((Value & ~(a9 | a6 | a2)) | bits);
}

UINT16 EncodeDdr3RttWr(UINT16 Ohms, UINT16 Value) {
  // 60 gives code 1 and 120 gives code 2; 0 and anything that is not a multiple of 60 up to 120
  // give 0, dynamic termination off.
  const UINT32 code = (Ohms <= 120 && Ohms % 60 == 0) ? Ohms / 60u : 0;
  return ReplaceField(Value, 9, 3, code);
}

// ---- DDR3 builders -------------------------------------------------------------------------------

StepResult ProgramDdr3Mr2(MemInitContext *Context) {
  const BuildArgs args{0};
  // The final 1 also hands each newly computed word to WriteDimmControlWord; ProgramDdr4Mr2 does
  // the same.
  return BuildAndIssue(Context, 2, ComputeDdr3Mr2, &args, 1);
}

StepResult ProgramMr3Zero(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT16 values[MaxDimmsPerChannel] = {0, 0};
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if (!IsChannelPopulated(results, channel)) continue;
    // The zero word is sent whatever ModeRegisterWordsValid says, and it is not stored in the rank
    // state.
    const StepResult result = IssueMrsToRanks(Context, channel, 0xF, 3, values);
    if (result != StepOk) return result;
  }
  return StepOk;
}

// OutputDisable counts only while the words are being built; once they are valid, MR1 goes out
// with the setting it was stored with.
StepResult ProgramDdr3Mr1(MemInitContext *Context, UINT8 OutputDisable) {
  const BuildArgs args{OutputDisable};
  return BuildAndIssue(Context, 1, ComputeDdr3Mr1, &args, 0);
}

StepResult ProgramDdr3Mr0(MemInitContext *Context) {
  const BuildArgs args{0};
  return BuildAndIssue(Context, 0, ComputeDdr3Mr0, &args, 0);
}

// ---- DDR4 builders -------------------------------------------------------------------------------

StepResult ProgramDdr4Mr6(MemInitContext *Context, UINT8 TccdLCode, UINT8 KeepTraining) {
  MemInitResults *results = &Context->Results;
  // The code goes into bits 10-12 and is limited to 3: code 2 gives 0x0800.
  const UINT16 computed = ReplaceField(0, 10, 7, TccdLCode > 3 ? 3u : TccdLCode);
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if (!IsChannelPopulated(results, channel)) continue;
    ChannelState *state = &results->ChannelStates[channel];
    for (UINT8 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      if ((state->RankMask & (1u << (2 * dimm))) == 0) continue;
      RankState *ranks = state->Dimms[dimm].Ranks;
      UINT16 values[MaxDimmsPerChannel] = {0, 0};
      if (WordsValid(Context)) {
        // The stored word as training left it; the VrefDQ training mode stays on only
        // when the caller asks to keep it.
        values[dimm] = ranks[0].ModeRegister[6];
        // The training bit is cleared only in the copy being sent; the stored word keeps it, so a
        // later call with KeepTraining set can still send it.
        if (KeepTraining == 0) values[dimm] = static_cast<UINT16>(values[dimm] & ~Ddr4MrVrefDqTraining);
      } else {
        ranks[0].ModeRegister[6] = computed;
        ranks[1].ModeRegister[6] = computed;
        values[dimm] = computed;
      }
      // Each DIMM is issued on its own, with rank mask 3 for DIMM 0 and 0xC for DIMM 1, so the
      // zero left in the other slot's value is not sent to that DIMM.
      const StepResult result =
          IssueMrsToRanks(Context, channel, static_cast<UINT8>(3u << (2 * dimm)), 6, values);
      if (result != StepOk) return result;
    }
  }
  return StepOk;
}

StepResult ProgramDdr4Mr5(MemInitContext *Context) {
  const BuildArgs args{0};
  return BuildAndIssue(Context, 5, ComputeDdr4Mr5, &args, 0);
}

StepResult ProgramDdr4Mr4(MemInitContext *Context) {
  const BuildArgs args{0};
  return BuildAndIssue(Context, 4, ComputeDdr4Mr4, &args, 0);
}

// As with MR1, WriteCommandLatency is ignored when stored words are being resent.
StepResult ProgramDdr4Mr3(MemInitContext *Context, UINT8 WriteCommandLatency) {
  const BuildArgs args{WriteCommandLatency};
  return BuildAndIssue(Context, 3, ComputeDdr4Mr3, &args, 0);
}

StepResult ProgramDdr4Mr2(MemInitContext *Context) {
  const BuildArgs args{0};
  return BuildAndIssue(Context, 2, ComputeDdr4Mr2, &args, 1);
}

StepResult ProgramDdr4Mr1(MemInitContext *Context, UINT8 OutputDisable) {
  const BuildArgs args{OutputDisable};
  return BuildAndIssue(Context, 1, ComputeDdr4Mr1, &args, 0);
}

StepResult ProgramDdr4Mr0(MemInitContext *Context) {
  const BuildArgs args{0};
  return BuildAndIssue(Context, 0, ComputeDdr4Mr0, &args, 0);
}

// ---- LPDDR3 ----------------------------------------------------------------------------------------

StepResult WriteLpddr3ModeRegs(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  StepResult result = IssueZqCalibration(Context, 3, ZqCalibrationInitial);
  if (result != StepOk) return result;

  UINT8 mr2 = Lpddr3Mr2ForDataRate(results->DataRate);
  // Checked before the first mode-register write, so an unsupported rate leaves the stored words
  // untouched, though the ZQ calibration has already run.
  if (mr2 == 0) return StepRatioRejected;
  if (results->WriteLatencySetB != 0) mr2 |= Lpddr3Mr2WriteLatencySetB;

  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if (!IsChannelPopulated(results, channel)) continue;
    ChannelState *state = &results->ChannelStates[channel];
    for (UINT8 rank = 0; rank < MaxRanksPerChannel; rank++) {
      if ((state->RankMask & (1u << rank)) == 0) continue;
      // Rank r's words live with its DIMM, r / 2: ranks 2 and 3 of a second LPDDR3 DIMM
      // must not overwrite those of ranks 0 and 1.
      RankState *words = &state->Dimms[rank / 2].Ranks[rank & 1];
      if (!WordsValid(Context)) {
        // The high-rate MR11 value goes to rank 0 only, and only when rank 1 is present too; other
        // ranks get 0.
        const BOOLEAN highRate = (rank == 0 && results->HighRateMode != 0 && (state->RankMask & 2u) != 0) ? 1 : 0;
        words->ModeRegister[2] = mr2;
        words->ModeRegister[1] = Lpddr3Mr1Value;
        words->ModeRegister[3] = Lpddr3Mr3Value;
        words->ModeRegisterExtra = highRate ? Lpddr3Mr11HighRate : 0;
      }
      // The registers go out as MR2, MR1, MR3, MR11. Each is cut to its low byte because LPDDR3
      // mode registers are 8 bits wide, while the stored words are shared with the wider DDR3 and
      // DDR4 ones.
      const UINT8 order[4][2] = {
          {2, static_cast<UINT8>(words->ModeRegister[2])},
          {1, static_cast<UINT8>(words->ModeRegister[1])},
          {3, static_cast<UINT8>(words->ModeRegister[3])},
          {Lpddr3ModeRegister11, static_cast<UINT8>(words->ModeRegisterExtra)},
      };
      for (UINT8 i = 0; i < 4; i++) {
        result = WriteLpddr3ModeRegister(Context, channel, rank, order[i][0], order[i][1], 0, 0);
        if (result != StepOk) return result;
      }
    }
  }

  // Runs only until the first initialisation has completed; later calls leave this controller
  // register alone.
  if (results->FirstDramInitDone == 0) {
    for (UINT8 channel = 0; channel < MaxChannels; channel++) {
      if (!IsChannelPopulated(results, channel)) continue;
      const UINT32 offset = Lpddr3OnceRegister + Lpddr3OnceStride * channel;
      // Bit 5 is set in both cases, and bit 4 is the inverse of high-rate mode.
      UINT32 value = ReadMcRegister32(Context, offset) | (1u << 5);
      if (results->HighRateMode != 0) {
        value &= ~(1u << 4);
      } else {
        value |= 1u << 4;
      }
      WriteMcRegister32(Context, offset, value);
    }
  }

  // Both flags are set only after each write above has succeeded, so after an error the next call
  // computes the words afresh if they were not valid before.
  results->FirstDramInitDone = 1;
  results->ModeRegisterWordsValid = 1;
  return StepOk;
}
