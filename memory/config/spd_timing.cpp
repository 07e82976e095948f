// Timing derivation over the decoded DIMMs. Every handler walks the enabled profiles; for
// each it reads one value per populated DIMM (from the SPD's standard bytes, the user
// timings or an overclocking-profile block), keeps the largest and writes it into the
// profile's TimingSet of all DimmStates and ChannelStates. Values of an overclocking
// profile that differ between DIMMs disable both overclocking profiles of the system
// from the next handler on.
#include "memory/config/spd_timing.h"

#include "base/base.h"
#include "memory/config/frequency.h"
#include "memory/config/spd_fields.h"
#include "memory/context.h"
#include "memory/core/memory_clock.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

namespace {

constexpr UINT32 NoField = 0xFFFFFFFF;

// What a DIMM contributes to a handler's profile value.
constexpr UINT32 NoValue = 0;      // nothing
constexpr UINT32 Compared = 1;     // a value; an overclocking profile's values must agree between DIMMs
constexpr UINT32 NotCompared = 2;  // a value that takes part in no comparison

// Average refresh intervals in ps (the rule divides by the period in whole ps).
constexpr UINT32 RefreshIntervalPs = 7800000;        // 7.8 us
constexpr UINT32 RefreshIntervalLpddr3Ps = 3900000;  // 3.9 us

constexpr UINT32 Ns(UINT32 Tenths) { return Tenths * 100000; }  // tenths of a ns in fs

// One DIMM seen by a handler for one profile.
struct DimmView {
  MemInitContext *Context;
  UINT32 Channel;
  UINT32 Slot;
  DimmState *Dimm;
  const UINT8 *Spd;
  const TimingSet *User;
  UINT32 Profile;
  UINT32 Q;         // 0 or 1 for the overclocking profiles 2 and 3
  UINT32 MediumFs;  // timebases of the DIMM for this profile
  UINT32 FineFs;
  UINT32 TckFs;     // the profile's period on this DIMM
};

using DimmTimingFn = UINT32 (*)(const DimmView *View, UINT32 *Clocks);
using DimmAdjustFn = UINT32 (*)(const DimmView *View, UINT32 Clocks);

struct TimingRule {
  UINT32 Field;          // byte offset in TimingSet, NoField for a handler that only compares
  DimmTimingFn Value;
  DimmAdjustFn Adjust;   // applied to every DIMM's value whatever its source, or null
  UINT16 InitialLow;     // start value of profiles 0 and 1
  UINT16 InitialHigh;    // start value of profiles 2 and 3
  UINT8 UserOverride;    // a non-zero user field replaces the value of profile 1
};

BOOLEAN IsOverclock(UINT32 Profile) { return Profile >= TimingProfileOverclock1 ? 1 : 0; }

UINT8 SelectedProfile(const MemInitContext *Context) {
  return ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
}

UINT32 EnabledWithMask(UINT32 Profile, UINT8 Mask) {
  if (Profile <= TimingProfileUser) return 1;
  if (Profile >= TimingProfileCount) return 0;
  return (Mask & (1u << (Profile - TimingProfileOverclock1))) != 0 ? 1 : 0;
}

UINT32 U16At(const UINT8 *Spd, UINT32 At) { return Spd[At] | (static_cast<UINT32>(Spd[At + 1]) << 8); }

// 12-bit count: bits 3:0 of the first byte above the second byte.
UINT32 LowNibble12(const UINT8 *Spd, UINT32 High, UINT32 Low) { return ((Spd[High] & 0x0Fu) << 8) | Spd[Low]; }
// 12-bit count: bits 7:4 of the first byte above the second byte.
UINT32 HighNibble12(const UINT8 *Spd, UINT32 High, UINT32 Low) { return ((Spd[High] >> 4) << 8) | Spd[Low]; }

BOOLEAN IsDdr3(const DimmView *V) { return V->Dimm->DramType == DramTypeDdr3 ? 1 : 0; }
BOOLEAN IsDdr4(const DimmView *V) { return V->Dimm->DramType == DramTypeDdr4 ? 1 : 0; }
BOOLEAN IsLpddr3(const DimmView *V) { return V->Dimm->DramType == DramTypeLpddr3 ? 1 : 0; }
// DDR3, or LPDDR3 described in the DDR3 byte positions: the sources of the DDR3 column.
BOOLEAN IsDdr3Source(const DimmView *V) { return SpdUsesDdr3Layout(V->Spd, V->Dimm) != 0 ? 1 : 0; }

// Byte of the DIMM's overclocking-profile block: the first profile's DDR3 or DDR4 byte
// number, moved to the second block for profile 3.
UINT32 OcByte(const DimmView *V, UINT32 Ddr3Byte, UINT32 Ddr4Byte) {
  return IsDdr3(V) ? Ddr3Byte + Ddr3ProfileStride * V->Q : Ddr4Byte + Ddr4ProfileStride * V->Q;
}

UINT32 ClocksOfSpdTime(const DimmView *V, UINT32 MediumUnits, UINT32 FineByte) {
  return TimeToClocks(SpdTimeFs(MediumUnits, static_cast<UINT8>(FineByte), V->MediumFs, V->FineFs), V->TckFs);
}

UINT32 ClocksOfMedium(const DimmView *V, UINT32 MediumUnits) { return ClocksOfSpdTime(V, MediumUnits, 0); }

UINT16 GetField(const TimingSet *Set, UINT32 Field) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(Set) + Field;
  return static_cast<UINT16>(bytes[0] | (bytes[1] << 8));
}

void SetField(TimingSet *Set, UINT32 Field, UINT32 Value) {
  if (Value > 0xFFFF) Value = 0xFFFF;
  UINT8 *bytes = reinterpret_cast<UINT8 *>(Set) + Field;
  bytes[0] = static_cast<UINT8>(Value);
  bytes[1] = static_cast<UINT8>(Value >> 8);
}

DimmState *DimmAt(MemInitContext *Context, UINT32 Channel, UINT32 Slot) {
  return &Context->Results.ChannelStates[Channel].Dimms[Slot];
}

BOOLEAN IsPopulated(const DimmState *Dimm) { return Dimm->Status == SlotPresent ? 1 : 0; }

// The view of a populated DIMM for a profile; 0 when the DIMM takes no part (an
// overclocking profile it does not carry).
UINT32 MakeView(MemInitContext *Context, UINT32 Channel, UINT32 Slot, UINT32 Profile, DimmView *View) {
  DimmState *dimm = DimmAt(Context, Channel, Slot);
  if (!IsPopulated(dimm)) return 0;
  if (IsOverclock(Profile) && IsDimmProfileSupported(dimm, Profile) == 0) return 0;
  const DimmSpdSlot *slot = &Context->Settings.ChannelInputs[Channel].Dimms[Slot];
  const ChannelState *channel = &Context->Results.ChannelStates[Channel];
  View->Context = Context;
  View->Channel = Channel;
  View->Slot = Slot;
  View->Dimm = dimm;
  View->Spd = slot->SpdImage;
  View->User = &slot->UserTimings;
  View->Profile = Profile;
  View->Q = IsOverclock(Profile) ? Profile - TimingProfileOverclock1 : 0;
  View->MediumFs = channel->Timebases[Slot][Profile][0];
  View->FineFs = channel->Timebases[Slot][Profile][1];
  View->TckFs = dimm->Timings[Profile].TckFs;
  return 1;
}

// Notes one DIMM's value of an overclocking profile: the first is kept, a different one
// disables both overclocking profiles of the system.
void CompareProfileValue(MemInitContext *Context, UINT32 Value, UINT32 *First, BOOLEAN *HaveFirst) {
  if (*HaveFirst == 0) {
    *First = Value;
    *HaveFirst = 1;
  } else if (*First != Value) {
    Context->Results.ProfileMask = 0;
  }
}

// Writes a field of one profile's TimingSet of every DimmState and ChannelState.
void StoreEverywhere(MemInitContext *Context, UINT32 Profile, UINT32 Field, UINT32 Value) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &Context->Results.ChannelStates[c];
    SetField(&channel->Timings[Profile], Field, Value);
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) SetField(&channel->Dimms[d].Timings[Profile], Field, Value);
  }
}

void StoreTckEverywhere(MemInitContext *Context, UINT32 Profile, UINT32 TckFs) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &Context->Results.ChannelStates[c];
    channel->Timings[Profile].TckFs = TckFs;
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) channel->Dimms[d].Timings[Profile].TckFs = TckFs;
  }
}

UINT32 RunTimingRule(MemInitContext *Context, const TimingRule *Rule) {
  const UINT8 mask = Context->Results.ProfileMask;  // a mismatch takes effect from the next handler
  for (UINT32 p = 0; p < TimingProfileCount; p++) {
    if (EnabledWithMask(p, mask) == 0) continue;
    UINT32 value = IsOverclock(p) ? Rule->InitialHigh : Rule->InitialLow;
    UINT32 first = 0;
    BOOLEAN haveFirst = 0;
    for (UINT32 c = 0; c < MaxChannels; c++) {
      for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
        DimmView view;
        if (MakeView(Context, c, d, p, &view) == 0) continue;
        UINT32 clocks = 0;
        UINT32 kind;
        const UINT32 user =
            (p == TimingProfileUser && Rule->UserOverride != 0 && Rule->Field != NoField) ? GetField(view.User, Rule->Field)
                                                                                           : 0;
        if (user != 0) {
          clocks = user;
          kind = NotCompared;
        } else {
          kind = Rule->Value(&view, &clocks);
        }
        if (kind == NoValue) continue;
        if (Rule->Adjust != nullptr) clocks = Rule->Adjust(&view, clocks);
        if (kind == Compared && IsOverclock(p)) CompareProfileValue(Context, clocks, &first, &haveFirst);
        if (clocks > value) value = clocks;
      }
    }
    if (Rule->Field != NoField) StoreEverywhere(Context, p, Rule->Field, value);
  }
  return 1;
}

// ---- per-DIMM sources -------------------------------------------------------------------

// A 12-bit count of medium units (bits 3:0 of the byte given, then the next byte) at the
// DDR3, DDR4 or overclocking byte; LPDDR3 (either layout) has a fixed time instead.
UINT32 Medium12Clocks(const DimmView *V, UINT32 Ddr3Byte, UINT32 Ddr4Byte, UINT32 Oc3Byte, UINT32 Oc4Byte,
                      UINT32 Lpddr3Fs) {
  UINT32 high;
  if (IsOverclock(V->Profile)) {
    high = OcByte(V, Oc3Byte, Oc4Byte);
  } else if (IsDdr3(V)) {
    high = Ddr3Byte;
  } else if (IsDdr4(V)) {
    high = Ddr4Byte;
  } else {
    return TimeToClocks(Lpddr3Fs, V->TckFs);
  }
  return ClocksOfMedium(V, LowNibble12(V->Spd, high, high + 1));
}

UINT32 TrasValue(const DimmView *V, UINT32 *Clocks) {
  *Clocks = Medium12Clocks(V, 21, 27, 194, 404, Ns(420));
  return Compared;
}

UINT32 TrcdValue(const DimmView *V, UINT32 *Clocks) {
  if (IsOverclock(V->Profile)) {
    *Clocks = ClocksOfSpdTime(V, V->Spd[OcByte(V, 192, 402)], V->Spd[OcByte(V, 214, 429)]);
  } else if (IsDdr3Source(V)) {
    *Clocks = ClocksOfSpdTime(V, V->Spd[18], V->Spd[36]);
  } else if (IsDdr4(V)) {
    *Clocks = ClocksOfSpdTime(V, V->Spd[25], V->Spd[122]);
  } else {
    *Clocks = ClocksOfSpdTime(V, V->Spd[26], V->Spd[122]);
  }
  return Compared;
}

UINT32 TrcValue(const DimmView *V, UINT32 *Clocks) {
  if (!IsOverclock(V->Profile)) return NoValue;
  if (IsDdr3(V)) {
    const UINT32 high = OcByte(V, 194, 0);
    const UINT32 fine = V->Dimm->ProfileRevision == 0x13 ? V->Spd[OcByte(V, 215, 0)] : 0;
    *Clocks = ClocksOfSpdTime(V, HighNibble12(V->Spd, high, OcByte(V, 196, 0)), fine);
  } else {
    const UINT32 high = OcByte(V, 0, 404);
    *Clocks = ClocksOfSpdTime(V, HighNibble12(V->Spd, high, OcByte(V, 0, 406)), V->Spd[OcByte(V, 0, 427)]);
  }
  return Compared;
}

// The standard refresh interval: the interval in ps over the period in whole ps, rounded up.
UINT32 StandardRefreshClocks(UINT32 IntervalPs, UINT32 TckFs) {
  const UINT32 periodPs = TckFs / 1000;
  return periodPs == 0 ? 0 : (IntervalPs + periodPs - 1) / periodPs;
}

UINT32 TrefiValue(const DimmView *V, UINT32 *Clocks) {
  if (IsOverclock(V->Profile) && IsDdr3(V)) {
    // 16-bit count of 1000 medium units, converted with the 1 % rule in 64 bits.
    const HostServices *services = V->Context->Settings.Services;
    const UINT64 units = services->HostMultU64x32(U16At(V->Spd, OcByte(V, 197, 0)), 0, 1000);
    const UINT64 timeFs = services->HostMultU64x32(static_cast<UINT32>(units), static_cast<UINT32>(units >> 32),
                                                   V->MediumFs);
    if (V->TckFs == 0) {
      *Clocks = 0;
    } else {
      const UINT64 dividend = timeFs + V->TckFs - V->TckFs / 100 - 1;
      const UINT64 clocks = services->HostDivU64x64Remainder(static_cast<UINT32>(dividend),
                                                             static_cast<UINT32>(dividend >> 32), V->TckFs, 0, nullptr);
      *Clocks = clocks > 0xFFFF ? 0xFFFF : static_cast<UINT32>(clocks);
    }
    return Compared;
  }
  *Clocks = StandardRefreshClocks(IsLpddr3(V) ? RefreshIntervalLpddr3Ps : RefreshIntervalPs, V->TckFs);
  return Compared;
}

UINT32 TrfcValue(const DimmView *V, UINT32 *Clocks) {
  UINT32 at;
  if (IsOverclock(V->Profile)) {
    at = OcByte(V, 199, 407);
  } else if (IsDdr3Source(V)) {
    at = 24;
  } else if (IsDdr4(V)) {
    at = 30;
  } else {
    at = 29;
  }
  *Clocks = ClocksOfMedium(V, U16At(V->Spd, at));
  return Compared;
}

UINT32 TrpValue(const DimmView *V, UINT32 *Clocks) {
  if (IsOverclock(V->Profile)) {
    if (IsDdr3(V)) {
      const UINT32 fine = V->Dimm->ProfileRevision == 0x13 ? V->Spd[OcByte(V, 213, 0)] : 0;
      *Clocks = ClocksOfSpdTime(V, V->Spd[OcByte(V, 191, 0)], fine);
    } else {
      *Clocks = ClocksOfSpdTime(V, V->Spd[OcByte(V, 0, 403)], V->Spd[OcByte(V, 0, 428)]);
    }
  } else if (IsDdr3Source(V)) {
    *Clocks = ClocksOfSpdTime(V, V->Spd[20], V->Spd[37]);
  } else if (IsDdr4(V)) {
    *Clocks = ClocksOfSpdTime(V, V->Spd[26], V->Spd[121]);
  } else {
    *Clocks = ClocksOfSpdTime(V, V->Spd[28], V->Spd[120]);
  }
  return Compared;
}

// tRCD and tRP share one field: tRP is raised to what tRCD left there.
UINT32 TrpAdjust(const DimmView *V, UINT32 Clocks) {
  const UINT32 trcd = V->Dimm->Timings[V->Profile].TrcdTrp;
  return Clocks < trcd ? trcd : Clocks;
}

UINT32 TrpAbValue(const DimmView *V, UINT32 *Clocks) {
  if (!IsLpddr3(V)) return NoValue;
  const UINT32 clocks = V->Spd[2] == SpdTypeLpddr3Ddr3 ? ClocksOfSpdTime(V, V->Spd[39], V->Spd[40])
                                                       : ClocksOfSpdTime(V, V->Spd[27], V->Spd[121]);
  const UINT32 trp = V->Dimm->Timings[V->Profile].TrcdTrp;
  if (clocks < 4 || clocks < trp || clocks > trp + 3) return NoValue;
  *Clocks = clocks;
  return Compared;
}

UINT32 TfawValue(const DimmView *V, UINT32 *Clocks) {
  *Clocks = Medium12Clocks(V, 28, 36, 203, 413, Ns(500));
  return Compared;
}

UINT32 TrrdValue(const DimmView *V, UINT32 *Clocks) {
  if (IsOverclock(V->Profile)) {
    *Clocks = ClocksOfMedium(V, V->Spd[OcByte(V, 202, 202)]);
  } else if (IsDdr3Source(V)) {
    *Clocks = ClocksOfMedium(V, V->Spd[19]);
  } else if (IsDdr4(V)) {
    *Clocks = 0;
  } else {
    *Clocks = TimeToClocks(Ns(100), V->TckFs);
  }
  return NotCompared;
}

UINT32 AtLeast4(const DimmView *, UINT32 Clocks) { return Clocks < 4 ? 4 : Clocks; }

UINT32 TrtpValue(const DimmView *V, UINT32 *Clocks) {
  if (IsDdr4(V)) {
    *Clocks = ClocksForTrtpDdr4(V->TckFs);
  } else if (IsOverclock(V->Profile)) {
    *Clocks = ClocksOfMedium(V, V->Spd[OcByte(V, 201, 0)]);
  } else if (IsDdr3Source(V)) {
    *Clocks = ClocksOfMedium(V, V->Spd[27]);
  } else {
    *Clocks = TimeToClocks(Ns(75), V->TckFs);
  }
  return Compared;
}

UINT32 TrtpAdjust(const DimmView *V, UINT32 Clocks) { return (IsLpddr3(V) && Clocks < 4) ? 4 : Clocks; }

UINT32 TwrValue(const DimmView *V, UINT32 *Clocks) {
  if (IsDdr4(V)) {
    *Clocks = ClocksForTwrDdr4(V->TckFs);
  } else if (IsOverclock(V->Profile)) {
    *Clocks = ClocksOfMedium(V, V->Spd[OcByte(V, 193, 0)]);
  } else if (IsDdr3Source(V)) {
    *Clocks = ClocksOfMedium(V, V->Spd[17]);
  } else {
    UINT32 clocks = TimeToClocks(Ns(150), V->TckFs);
    if (clocks > 12 && (clocks & 1) != 0) clocks++;
    *Clocks = clocks > 16 ? 16 : clocks;
  }
  return Compared;
}

// DDR3 mode registers have no odd write recovery above 8.
UINT32 TwrAdjust(const DimmView *V, UINT32 Clocks) {
  if (IsDdr3(V) && (Clocks == 9 || Clocks == 11 || Clocks == 13 || Clocks == 15)) return Clocks + 1;
  return Clocks;
}

UINT32 TwtrValue(const DimmView *V, UINT32 *Clocks) {
  if (IsDdr4(V)) {
    *Clocks = 0;
  } else if (IsOverclock(V->Profile)) {
    *Clocks = ClocksOfMedium(V, V->Spd[OcByte(V, 205, 0)]);
  } else if (IsDdr3Source(V)) {
    *Clocks = ClocksOfMedium(V, V->Spd[26]);
  } else {
    *Clocks = TimeToClocks(Ns(75), V->TckFs);
  }
  return Compared;
}

// DDR4-only fields: other DIMMs contribute 0 and take part in no comparison.
UINT32 Trfc2Value(const DimmView *V, UINT32 *Clocks) {
  if (!IsDdr4(V)) return NotCompared;
  *Clocks = ClocksOfMedium(V, U16At(V->Spd, IsOverclock(V->Profile) ? OcByte(V, 0, 409) : 32));
  return Compared;
}

UINT32 Trfc4Value(const DimmView *V, UINT32 *Clocks) {
  if (!IsDdr4(V)) return NotCompared;
  *Clocks = ClocksOfMedium(V, U16At(V->Spd, IsOverclock(V->Profile) ? OcByte(V, 0, 411) : 34));
  return Compared;
}

UINT32 TrrdLValue(const DimmView *V, UINT32 *Clocks) {
  if (IsOverclock(V->Profile)) {
    // Read from the DDR4 block for every DIMM that carries the profile.
    const UINT32 q = Ddr4ProfileStride * V->Q;
    *Clocks = ClocksOfSpdTime(V, V->Spd[416 + q], V->Spd[425 + q]);
    return Compared;
  }
  if (!IsDdr4(V)) return NotCompared;
  *Clocks = ClocksOfSpdTime(V, V->Spd[39], V->Spd[118]);
  return Compared;
}

UINT32 TrrdSValue(const DimmView *V, UINT32 *Clocks) {
  if (!IsDdr4(V)) return NotCompared;
  *Clocks = IsOverclock(V->Profile) ? ClocksOfSpdTime(V, V->Spd[OcByte(V, 0, 415)], V->Spd[OcByte(V, 0, 426)])
                                    : ClocksOfSpdTime(V, V->Spd[38], V->Spd[119]);
  return Compared;
}

UINT32 TwtrLValue(const DimmView *V, UINT32 *Clocks) {
  if (!IsDdr4(V)) return NotCompared;
  *Clocks = TimeToClocks(Ns(75), V->TckFs);
  return Compared;
}

UINT32 TwtrSValue(const DimmView *V, UINT32 *Clocks) {
  if (!IsDdr4(V)) return NotCompared;
  *Clocks = TimeToClocks(Ns(25), V->TckFs);
  return Compared;
}

UINT32 CommandRateValue(const DimmView *V, UINT32 *Clocks) {
  if (IsOverclock(V->Profile) && IsDdr3(V)) {
    const UINT32 clocks = ClocksOfMedium(V, V->Spd[OcByte(V, 208, 0)]);
    *Clocks = clocks == 0 ? 2 : clocks;
  } else {
    *Clocks = 1;
  }
  return NotCompared;
}

// ---- the standard and overclocking minimum periods and CAS latencies -------------------

// The DIMM's minimum period for a profile as the SPD gives it (before MinTck).
UINT32 SpdMinTckFs(const DimmView *V) {
  if (IsOverclock(V->Profile)) {
    return SpdTimeFs(V->Spd[OcByte(V, 186, 396)], V->Spd[OcByte(V, 211, 431)], V->MediumFs, V->FineFs);
  }
  if (SpdUsesDdr3Layout(V->Spd, V->Dimm) != 0) return SpdTimeFs(V->Spd[12], V->Spd[34], V->MediumFs, V->FineFs);
  return SpdTimeFs(V->Spd[18], V->Spd[125], V->MediumFs, V->FineFs);
}

UINT32 HighestClOfType(UINT8 SpdType) {
  switch (SpdType) {
    case SpdTypeDdr4: return HighestClDdr4;
    case SpdTypeLpddr3: return HighestClLpddr3;
    default: return HighestClDdr3;
  }
}

// One DIMM's minimum CAS latency at PeriodFs, its mask of supported latencies and the
// highest latency its type can encode. 0 when the DIMM takes no part.
UINT32 DimmCasLatency(const DimmView *V, UINT32 PeriodFs, UINT32 *Cl, UINT32 *Mask, UINT32 *Highest) {
  const UINT8 type = V->Spd[2];
  UINT32 cl;
  UINT32 mask;
  if (V->Profile == TimingProfileUser && V->User->Tcl != 0) {
    cl = V->User->Tcl;
    mask = 0xFFFFFFFF;
  } else {
    UINT32 taa;
    if (IsOverclock(V->Profile)) {
      if (!IsDdr3(V) && !IsDdr4(V)) return 0;
      taa = SpdTimeFs(V->Spd[OcByte(V, 187, 401)], V->Spd[OcByte(V, 212, 430)], V->MediumFs, V->FineFs);
    } else if (type == SpdTypeDdr3 || type == SpdTypeLpddr3Ddr3) {
      taa = SpdTimeFs(V->Spd[16], V->Spd[35], V->MediumFs, V->FineFs);
    } else {
      taa = SpdTimeFs(V->Spd[24], V->Spd[123], V->MediumFs, V->FineFs);
    }
    cl = TimeToClocks(taa, PeriodFs);
    mask = GetSpdCasMask(V->Spd, V->Dimm, V->Profile);
  }
  if (IsDdr4(V)) {
    if (cl == 23) cl = 24;  // DDR4 has no CL 23
    if (V->Profile == TimingProfileUser && SelectedProfile(V->Context) == TimingProfileUser && cl > HighestClDdr4) {
      cl = HighestClDdr4;
    }
  }
  if (IsLpddr3(V)) mask |= (1u << 4) | (1u << 6);
  *Cl = cl;
  *Mask = mask;
  *Highest = HighestClOfType(type);
  return 1;
}

// The profile's CAS latency at PeriodFs: the largest over the DIMMs, the AND of their
// masks, the lowest of their highest latencies, and the first DIMM's SPD type and
// memory type. 0 when no DIMM takes part.
struct ProfileCas {
  UINT32 Cl;
  UINT32 Mask;
  UINT32 Highest;
  UINT8 SpdType;
  UINT32 DramType;
  BOOLEAN UserTcl;
};

UINT32 ProfileCasLatency(MemInitContext *Context, UINT32 Profile, UINT32 PeriodFs, BOOLEAN Compare, ProfileCas *Out) {
  UINT32 any = 0;
  UINT32 first = 0;
  BOOLEAN haveFirst = 0;
  Out->Cl = 0;
  Out->Mask = 0xFFFFFFFF;
  Out->Highest = 0xFFFFFFFF;
  Out->SpdType = 0;
  Out->DramType = DramTypeUnknown;
  Out->UserTcl = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      DimmView view;
      if (MakeView(Context, c, d, Profile, &view) == 0) continue;
      UINT32 cl = 0;
      UINT32 mask = 0;
      UINT32 highest = 0;
      if (DimmCasLatency(&view, PeriodFs, &cl, &mask, &highest) == 0) continue;
      if (any == 0) {
        Out->SpdType = view.Spd[2];
        Out->DramType = view.Dimm->DramType;
      }
      any = 1;
      if (Profile == TimingProfileUser && view.User->Tcl != 0) Out->UserTcl = 1;
      if (Compare != 0 && IsOverclock(Profile)) CompareProfileValue(Context, cl, &first, &haveFirst);
      if (cl > Out->Cl) Out->Cl = cl;
      Out->Mask &= mask;
      if (highest < Out->Highest) Out->Highest = highest;
    }
  }
  return any;
}

// Searches upward from the profile's CAS latency for one that fits at PeriodFs.
UINT32 FindFittingCl(const ProfileCas *Cas, UINT32 PeriodFs, BOOLEAN TakeAsIs, UINT32 *Cl) {
  for (UINT32 cl = Cas->Cl;; cl++) {
    if (cl > Cas->Highest) return 0;
    if (TakeAsIs != 0) {
      *Cl = cl;
      return 1;
    }
    // LPDDR3 read latencies above 12 exist only as even values; the SPD bit of an even
    // latency does not announce the odd one beside it.
    const BOOLEAN encodable = (Cas->DramType == DramTypeLpddr3 && cl > 12 && (cl & 1) != 0) ? 0 : 1;
    if (encodable != 0 && cl * PeriodFs <= MaxCasLatencyTimeFs && (Cas->Mask & SpdCasLatencyBit(Cas->SpdType, cl)) != 0) {
      *Cl = cl;
      return 1;
    }
  }
}

// The profile's period of its first populated DIMM (all of them carry the same).
UINT32 ProfileTckFs(MemInitContext *Context, UINT32 Profile) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      const DimmState *dimm = DimmAt(Context, c, d);
      if (IsPopulated(dimm)) return dimm->Timings[Profile].TckFs;
    }
  }
  return 0;
}

// 1 when the half-ratio flag of the row a profile runs on goes into HalfStep: for the
// selected profile, except the user profile with a requested ratio, whose period the
// configured flag already made. The memory clock is programmed from the data rate and
// this flag, so it must describe the row the timings were derived for.
BOOLEAN SetsHalfStep(const MemInitContext *Context, UINT32 Profile) {
  if (Profile != SelectedProfile(Context)) return 0;
  return (Profile == TimingProfileUser && ConfigU8(Context->Settings.Config, MC_OFFSET_USER_RATIO) != 0) ? 0 : 1;
}

// Looks a profile's period up on the running reference; an overclocking profile may move
// to the 100 MHz reference when that gives a faster rate. Returns the reference used.
UINT32 LookUpProfilePeriod(MemInitContext *Context, UINT32 Profile, UINT32 PeriodFs, UINT32 *Row, UINT32 *RowPeriodFs,
                           UINT8 *Half) {
  MemInitResults *results = &Context->Results;
  UINT32 reference = results->RefClock;
  FindFrequencyForTck(Context, reference, PeriodFs, Row, RowPeriodFs, Half);
  if (IsOverclock(Profile) && results->RefClock == RefClock133 && results->DualRefAllowed != 0) {
    UINT32 row100 = 0;
    UINT32 period100 = 0;
    UINT8 half100 = 0;
    FindFrequencyForTck(Context, RefClock100, PeriodFs, &row100, &period100, &half100);
    if (row100 > *Row) {
      *Row = row100;
      *RowPeriodFs = period100;
      *Half = half100;
      reference = RefClock100;
      if (Profile == SelectedProfile(Context)) results->RefClock = RefClock100;
    }
  }
  return reference;
}

// The CAS write latency of one DIMM by memory type and period; sets *ForceCl10 on the
// LPDDR3 rows that need CL 10.
UINT32 StandardCwl(UINT32 DramType, UINT32 PeriodFs, UINT32 Cl, BOOLEAN *ForceCl10) {
  if (DramType == DramTypeLpddr3) {
    if (PeriodFs <= 1071429) return 9;
    if (PeriodFs <= 1500000) return 7;
    if (PeriodFs <= 1666667) return 6;
    *ForceCl10 = 1;
    return 7;
  }
  if (DramType == DramTypeDdr4) {
    if (PeriodFs <= 769231) return 18;
    if (PeriodFs <= 833333) return Cl < 16 ? 14 : 16;
    if (PeriodFs <= 938000) return 14;
    if (PeriodFs <= 1071429) return 12;
    if (PeriodFs <= 1250000) return Cl < 11 ? 9 : 11;
    // 9 is the lowest write latency DDR4 has: the slower rates, and an overclocking
    // profile slower than 1333 MT/s, use it rather than 0.
    return 9;
  }
  if (PeriodFs <= 938000) return 10;
  if (PeriodFs <= 1071429) return 9;
  if (PeriodFs <= 1250000) return 8;
  if (PeriodFs <= 1500000) return 7;
  if (PeriodFs <= 1875000) return 6;
  if (PeriodFs <= 2500000) return 5;
  return 0;
}

UINT32 OverclockVddMv(const DimmView *V) {
  UINT32 mv;
  if (IsDdr3(V)) {
    const UINT8 b = V->Spd[OcByte(V, 185, 0)];
    UINT32 part = (b & 0x1Fu) * 50;
    mv = ((b >> 5) & 3u) * 1000 + (part > 999 ? 999 : part);
  } else {
    const UINT8 b = V->Spd[OcByte(V, 0, 393)];
    UINT32 part = (b & 0x7Fu) * 10;
    mv = ((b >> 7) & 1u) * 1000 + (part > 999 ? 999 : part);
  }
  if (mv < 1000) mv = 1000;
  if (mv > 2000) mv = 2000;
  return mv;
}

UINT32 StandardVddMv(const DimmView *V) {
  if (SpdUsesDdr3Layout(V->Spd, V->Dimm) != 0) {
    const UINT8 b = V->Spd[6];
    if ((b & 0x04) != 0) return 1200;
    return (b & 0x02) != 0 ? 1350 : 1500;
  }
  if (V->Spd[2] == SpdTypeLpddr3) return (V->Spd[11] & 0x01) != 0 ? 1200 : 1500;
  return 1200;
}

}  // namespace

// ---- public helpers -----------------------------------------------------------------------

UINT32 TimeToClocks(UINT32 TimeFs, UINT32 TckFs) {
  if (TckFs == 0) return 0;
  // The sum is formed in 64 bits so that a saturated time cannot wrap to a short one.
  const UINT64 dividend = static_cast<UINT64>(TimeFs) + TckFs - TckFs / 100 - 1;
  return static_cast<UINT32>(DivU64x32(dividend, TckFs));
}

UINT32 IsProfileEnabled(const MemInitContext *Context, UINT32 Profile) {
  return EnabledWithMask(Profile, Context->Results.ProfileMask);
}

UINT32 IsDimmProfileSupported(const DimmState *Dimm, UINT32 Profile) { return EnabledWithMask(Profile, Dimm->ProfileMask); }

UINT32 FallBackFromDisabledProfile(MemInitContext *Context) {
  const UINT8 selected = SelectedProfile(Context);
  if (!IsOverclock(selected) || IsProfileEnabled(Context, selected) != 0) return 0;
  ConfigSetU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE, TimingProfileSpd);
  return 1;
}

UINT32 ClocksForTrtpDdr4(UINT32 PeriodFs) {
  UINT32 clocks = TimeToClocks(Ns(75), PeriodFs);
  if (clocks < 5) clocks = 5;
  if (clocks > 12) clocks = 12;
  return clocks == 11 ? 12 : clocks;
}

UINT32 ClocksForTwrDdr4(UINT32 PeriodFs) {
  UINT32 clocks = TimeToClocks(Ns(150), PeriodFs);
  if ((clocks & 1) != 0) clocks++;
  if (clocks < 10) clocks = 10;
  if (clocks > 24) clocks = 24;
  return clocks == 22 ? 24 : clocks;
}

// ---- entries 13 to 16 -----------------------------------------------------------------------

UINT32 ComputeTimebasesPerProfile(MemInitContext *Context) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &Context->Results.ChannelStates[c];
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      const DimmState *dimm = &channel->Dimms[d];
      const UINT8 *spd = Context->Settings.ChannelInputs[c].Dimms[d].SpdImage;
      for (UINT32 p = 0; p < TimingProfileCount; p++) {
        UINT32 medium = 0;
        UINT32 fine = 0;
        if (IsPopulated(dimm)) GetSpdTimebases(spd, dimm, p, &medium, &fine);
        channel->Timebases[d][p][0] = medium;
        channel->Timebases[d][p][1] = fine;
      }
    }
  }
  return 1;
}

UINT32 ComputeTckPerProfile(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 *config = Context->Settings.Config;
  const UINT8 selected = SelectedProfile(Context);
  const UINT8 ratio = ConfigU8(config, MC_OFFSET_USER_RATIO);
  const UINT8 mask = results->ProfileMask;
  UINT32 tck[TimingProfileCount] = {0, 0, 0, 0};

  for (UINT32 p = 0; p < TimingProfileCount; p++) {
    if (EnabledWithMask(p, mask) == 0) continue;
    // The slowest minimum period over the DIMMs, kept unsnapped. Snapping it to a rate of
    // the running reference after each DIMM gives the same row on that reference, but a
    // period already snapped to the 133 1/3 MHz rates can never find a faster row on the
    // 100 MHz reference, and the 100 MHz trial below would be dead. It is tried on the
    // unsnapped period instead (0.667 ns: 3000 MT/s on 100 MHz rather than 2933 on
    // 133 1/3), which is what that trial is for.
    UINT32 slowest = 0;
    UINT32 first = 0;
    BOOLEAN haveFirst = 0;
    for (UINT32 c = 0; c < MaxChannels; c++) {
      for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
        DimmView view;
        if (MakeView(Context, c, d, p, &view) == 0) continue;
        UINT32 value;
        if (p == TimingProfileUser && ratio != 0) {
          value = RatioToClockPeriodFs(Context, ratio, results->RefClock, ConfigU32(config, MC_OFFSET_BASE_CLOCK_HZ));
        } else {
          value = SpdMinTckFs(&view);
        }
        if (IsOverclock(p)) {
          if (haveFirst == 0) results->ProfileTck[view.Q] = value;
          CompareProfileValue(Context, value, &first, &haveFirst);
        }
        if (value < results->MinTck) value = results->MinTck;
        if (value > slowest) slowest = value;
      }
    }
    tck[p] = slowest;
  }

  for (UINT32 p = 0; p < TimingProfileCount; p++) {
    if (EnabledWithMask(p, mask) == 0 || tck[p] == 0) continue;
    UINT32 row = 0;
    UINT32 period = 0;
    UINT8 half = 0;
    LookUpProfilePeriod(Context, p, tck[p], &row, &period, &half);
    if (SetsHalfStep(Context, p)) results->HalfStep = half;
    StoreTckEverywhere(Context, p, period);
  }
  results->Tck = selected < TimingProfileCount ? results->ChannelStates[0].Timings[selected].TckFs : 0;
  return 1;
}

UINT32 ComputeCasLatencyPerProfile(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 selected = SelectedProfile(Context);
  const UINT8 ratio = ConfigU8(Context->Settings.Config, MC_OFFSET_USER_RATIO);
  const UINT8 mask = results->ProfileMask;
  // Option bit 4 permits stepping down onto half rows. HalfStep, which started from it,
  // says by now only whether the row found for the period is a half row, so the
  // permission is read from the option word itself.
  const UINT32 options = ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS);
  const UINT8 halfRowsAllowed = (options & MC_OPTION_HALF_STEP) != 0 ? 1 : 0;
  UINT32 found = 0;

  for (UINT32 p = 0; p < TimingProfileCount; p++) {
    if (EnabledWithMask(p, mask) == 0) continue;
    UINT32 period = ProfileTckFs(Context, p);
    ProfileCas cas;
    if (ProfileCasLatency(Context, p, period, 1, &cas) == 0) continue;
    if (IsOverclock(p) && period == 0) continue;

    UINT32 row = 0;
    UINT8 half = 0;
    const UINT32 reference = LookUpProfilePeriod(Context, p, period, &row, &period, &half);
    const BOOLEAN userSelected = (p == TimingProfileUser && selected == TimingProfileUser) ? 1 : 0;

    for (;;) {
      UINT32 cl = 0;
      if (FindFittingCl(&cas, period, userSelected, &cl) != 0) {
        if (p == selected) {
          results->Tck = period;
          found = 1;
        }
        if (SetsHalfStep(Context, p)) results->HalfStep = half;
        for (UINT32 c = 0; c < MaxChannels; c++) {
          ChannelState *channel = &results->ChannelStates[c];
          for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
            DimmState *dimm = &channel->Dimms[d];
            if (!IsPopulated(dimm)) continue;
            dimm->Timings[p].Tcl = static_cast<UINT16>(cl);
            dimm->Timings[p].TckFs = period;
            channel->Timings[p].Tcl = static_cast<UINT16>(cl);
            channel->Timings[p].TckFs = period;
          }
        }
        break;
      }
      if (userSelected != 0 && (ratio != 0 || cas.UserTcl != 0)) break;
      row = GetNextSlowerRow(reference, row, halfRowsAllowed);
      if (row == 0) break;
      FindFrequencyForTck(Context, reference, FrequencyTable[row].PeriodFs, &row, &period, &half);
      ProfileCas slower;
      if (ProfileCasLatency(Context, p, period, 0, &slower) == 0) break;
      cas.Cl = slower.Cl;
    }
  }

  results->DataRate = FindFrequencyForTck(Context, results->RefClock, results->Tck, nullptr, nullptr, nullptr);
  return found;
}

UINT32 ComputeCwlPerProfile(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 mask = results->ProfileMask;
  for (UINT32 p = 0; p < TimingProfileCount; p++) {
    if (EnabledWithMask(p, mask) == 0) continue;
    UINT32 value = 0;
    BOOLEAN forceCl10 = 0;
    UINT32 first = 0;
    BOOLEAN haveFirst = 0;
    for (UINT32 c = 0; c < MaxChannels; c++) {
      for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
        DimmView view;
        if (MakeView(Context, c, d, p, &view) == 0) continue;
        UINT32 cwl;
        BOOLEAN compare = IsOverclock(p);
        if (p == TimingProfileUser && view.User->Tcwl != 0) {
          cwl = view.User->Tcwl;
        } else if (IsOverclock(p) && IsDdr3(&view)) {
          cwl = ClocksOfMedium(&view, view.Spd[OcByte(&view, 190, 0)]);  // 0 when the period is 0
        } else {
          cwl = StandardCwl(view.Dimm->DramType, view.TckFs, view.Dimm->Timings[p].Tcl, &forceCl10);
        }
        if (compare != 0) CompareProfileValue(Context, cwl, &first, &haveFirst);
        if (cwl > value) value = cwl;
      }
    }
    StoreEverywhere(Context, p, offsetof(TimingSet, Tcwl), value);
    if (forceCl10 != 0) StoreEverywhere(Context, p, offsetof(TimingSet, Tcl), 10);
  }
  return 1;
}

// ---- entries 17 to 36 -----------------------------------------------------------------------

#define TIMING_FIELD(name) static_cast<UINT32>(offsetof(TimingSet, name))

UINT32 ComputeTrasPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Tras), TrasValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrcdPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(TrcdTrp), TrcdValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrcPerProfile(MemInitContext *Context) {
  const TimingRule rule = {NoField, TrcValue, nullptr, 0, 0, 0};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrefiPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Trefi), TrefiValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrfcPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Trfc), TrfcValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrpPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(TrcdTrp), TrpValue, TrpAdjust, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrpabPerProfile(MemInitContext *Context) {
  BOOLEAN anyLpddr3 = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      const DimmState *dimm = DimmAt(Context, c, d);
      if (IsPopulated(dimm) && dimm->DramType == DramTypeLpddr3) anyLpddr3 = 1;
    }
  }
  if (anyLpddr3 == 0) return 1;
  const TimingRule rule = {TIMING_FIELD(TrpAb), TrpAbValue, nullptr, 0, 0, 0};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTfawPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Tfaw), TfawValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrrdPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Trrd), TrrdValue, AtLeast4, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrtpPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Trtp), TrtpValue, TrtpAdjust, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTwrPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Twr), TwrValue, TwrAdjust, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTwtrPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Twtr), TwtrValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrfc2PerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Trfc2), Trfc2Value, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrfc4PerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(Trfc4), Trfc4Value, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrrdLPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(TrrdL), TrrdLValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTrrdSPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(TrrdS), TrrdSValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTwtrLPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(TwtrL), TwtrLValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeTwtrSPerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(TwtrS), TwtrSValue, nullptr, 0, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeCommandRatePerProfile(MemInitContext *Context) {
  const TimingRule rule = {TIMING_FIELD(CommandRate), CommandRateValue, nullptr, 1, 0, 1};
  return RunTimingRule(Context, &rule);
}

UINT32 ComputeVddPerProfile(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 mask = results->ProfileMask;
  const UINT32 userMv = ConfigU16(Context->Settings.Config, MC_OFFSET_USER_VDD_MV);
  for (UINT32 p = 0; p < TimingProfileCount; p++) {
    if (EnabledWithMask(p, mask) == 0) continue;
    UINT32 value = IsOverclock(p) ? 0 : 1100;
    UINT32 first = 0;
    BOOLEAN haveFirst = 0;
    for (UINT32 c = 0; c < MaxChannels; c++) {
      for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
        DimmView view;
        if (MakeView(Context, c, d, p, &view) == 0) continue;
        UINT32 mv;
        if (p == TimingProfileUser && userMv != 0) {
          mv = userMv;
        } else if (IsOverclock(p)) {
          mv = OverclockVddMv(&view);
          CompareProfileValue(Context, mv, &first, &haveFirst);
        } else {
          mv = StandardVddMv(&view);
        }
        if (mv > value) value = mv;
      }
    }
    results->ProfileVdd[p] = value;
    for (UINT32 c = 0; c < MaxChannels; c++) {
      for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) DimmAt(Context, c, d)->VddMv[p] = value;
    }
  }
  return 1;
}
