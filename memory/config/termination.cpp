/*
 * Turns termination codes, taken from the mode-register copies or the board's termination table,
 * into ohms and derives from them the reference voltages for both ends of the data bus. The
 * decoded values of a rank and of the opposite DIMM are combined into one effective termination,
 * and that figure feeds two paths: a host receive code per channel, averaged over its ranks, and a
 * DDR4 VrefDQ offset per rank, sent through MR6. The register-based paths read the copies as they
 * stand, so the termination codes must be final in them before any derivation runs. The ODT matrix
 * and the non-target DIMM choice use only the recorded DIMM and rank population, not the ohms.
 */
#include "memory/config/termination.h"

#include "base/base.h"
#include "memory/config/dram_commands.h"
#include "memory/config/lane_timing.h"
#include "memory/config/mode_registers.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"

namespace {

// Open is a large finite number, not a flag, so it can go through the parallel formula like a
// resistance: 75 ohms beside it still gives 75.
constexpr UINT16 Open = TerminationOpen;

// Code 0 decodes to 0 and not to open, because ComputeRankEffectiveTermination tests for 0 to
// detect a switched-off write termination. Code 3 lies past the end and decodes as 120.
constexpr UINT16 Ddr3WriteOhms[] = {0, 60, 120};
constexpr UINT16 Ddr4WriteOhms[] = {0, 120, 240, Open, 80};
// Off is stored as open here, so decoding this table never yields 0.
constexpr UINT16 Lpddr3WriteOhms[] = {Open, 60, 120, 240};
constexpr UINT16 Ddr3NominalOhms[] = {Open, 60, 120, 40, 20, 30};
constexpr UINT16 Ddr4NominalOhms[] = {Open, 60, 120, 40, 240, 48, 80, 34};
// Codes 2 and 3 of the DDR3 and DDR4 drivers are reserved: they decode as the last entry.
constexpr UINT16 Ddr3DriverOhms[] = {40, 34};
constexpr UINT16 Ddr4DriverOhms[] = {34, 48};
constexpr UINT16 Lpddr3DriverOhms[] = {34, 40, 48};  // MR3 values 1, 2, 3

// The clamp matters because a register field can hold more codes than its table has entries, and
// an explicit code can be any byte.
template <UINT32 N>
UINT16 Pick(const UINT16 (&Table)[N], UINT32 Code) {
  return Table[Code < N ? Code : N - 1];
}

UINT32 Bit(UINT32 Value, UINT32 Shift) { return (Value >> Shift) & 1u; }

ChannelState &State(MemInitContext *Context, UINT32 Channel) { return Context->Results.ChannelStates[Channel]; }

// A DRAM termination through the series resistance (open stays open).
UINT32 Series(UINT32 Ohms) { return Ohms == Open ? Open : Ohms + TerminationSeriesOhms; }

// A board table value in ohms: 0 (off) and 255 (high impedance) are open.
UINT32 TableOhms(UINT8 Value) { return (Value == OdtOhmsOff || Value == OdtOhmsHighZ) ? Open : Value; }

// A profile number outside the table falls back to the SPD profile, which keeps the index into
// ProfileVdd in range.
UINT32 ProfileVdd(const MemInitContext *Context) {
  UINT8 profile = Context->Settings.Config[MC_OFFSET_TIMING_PROFILE];
  if (profile >= TimingProfileCount) profile = TimingProfileSpd;
  return Context->Results.ProfileVdd[profile];
}

// Numerator / Denominator rounded to the nearest integer, halves away from zero.
INT32 RoundedQuotient(INT32 Numerator, INT32 Denominator) {
  // Integer division truncates towards zero, so the negative case is mirrored to round the same
  // way: 7 / 2 gives 4 and -7 / 2 gives -4.
  if (Numerator >= 0) return (Numerator + Denominator / 2) / Denominator;
  return -((-Numerator + Denominator / 2) / Denominator);
}

bool Populated(MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0;
}

}  // namespace

UINT32 ParallelOhms(UINT32 A, UINT32 B) {
  const UINT32 sum = A + B;
  if (sum == 0) return 0;
  // The product needs 64 bits, since two open values exceed 32 bits. Adding half the sum before
  // dividing rounds to nearest: 135 and 75 give (10125 + 105) / 210 = 48.
  const UINT64 product = MultU64x32(A, B);
  return static_cast<UINT32>(DivU64x32(product + sum / 2, sum));
}

UINT16 DecodeDramTerminationOhms(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Id, BOOLEAN Explicit,
                                 UINT8 Code) {
  const UINT32 type = Context->Results.DramType;
  // Copies of the packed record's words (they need not be aligned).
  UINT16 mr[7] = {0, 0, 0, 0, 0, 0, 0};
  UINT16 mr11 = 0;
  // Channel and Rank matter only when the register copies are read; an explicit code is decoded
  // without touching the channel state.
  if (!Explicit) {
    if (Channel >= MaxChannels) return Open;
    const RankState &rank = State(Context, Channel).Dimms[(Rank >> 1) & 1].Ranks[Rank & 1];
    for (UINT32 i = 0; i < 7; i++) mr[i] = rank.ModeRegister[i];
    mr11 = rank.ModeRegisterExtra;
  }
  switch (Id) {
    case DramTermWrite:
      if (type == DramTypeDdr3) return Pick(Ddr3WriteOhms, Explicit ? Code : (mr[2] >> 9) & 3u);
      if (type == DramTypeDdr4) return Pick(Ddr4WriteOhms, Explicit ? Code : (mr[2] >> 9) & 7u);
      if (type == DramTypeLpddr3) return Pick(Lpddr3WriteOhms, Explicit ? Code : mr11 & 3u);
      return Open;
    case DramTermNominal:
    case DramTermNominalAlt:
      if (type == DramTypeDdr3) {
        // The DDR3 field is scattered over bits 9, 6 and 2 and is gathered with bit 9 on top. With
        // only bit 6 set the code is 2, which is 120 ohms; codes 6 and 7 use the last entry, 30
        // ohms.
        const UINT32 c = Explicit ? Code : (Bit(mr[1], 9) << 2 | Bit(mr[1], 6) << 1 | Bit(mr[1], 2));
        return Pick(Ddr3NominalOhms, c);
      }
      if (type == DramTypeDdr4 || type == DramTypeLpddr3)
        return Pick(Ddr4NominalOhms, Explicit ? Code : (mr[1] >> 8) & 7u);
      return Open;
    case DramTermPark:
    case DramTermParkAlt:
      if (type == DramTypeDdr4) return Pick(Ddr4NominalOhms, Explicit ? Code : (mr[5] >> 6) & 7u);
      return Open;
    case DramTermDriver:
      if (type == DramTypeDdr3) return Pick(Ddr3DriverOhms, Explicit ? Code : (Bit(mr[1], 1) + 2 * Bit(mr[1], 5)));
      if (type == DramTypeDdr4) return Pick(Ddr4DriverOhms, Explicit ? Code : (mr[1] >> 1) & 3u);
      if (type == DramTypeLpddr3) {
        // LPDDR3 codes count from 1, so the table index is one less. Code 0 is kept from wrapping
        // below zero and reads as the first entry, the same as code 1.
        const UINT32 value = Explicit ? Code : mr[3];
        return Pick(Lpddr3DriverOhms, value == 0 ? 0 : value - 1);
      }
      return Open;
    default:
      return Open;
  }
}

// Builds the target rank's own path and the path of the other ranks separately, then puts them in
// parallel. Example for DDR4 with two single-rank DIMMs, write termination 120 and 60 nominal on
// the other DIMM: the target is 135, the others are 75, and the result is 48.
UINT32 ComputeRankEffectiveTermination(MemInitContext *Context, UINT8 Channel, UINT8 Rank, BOOLEAN OthersOnly,
                                       BOOLEAN FromTable) {
  if (Channel >= MaxChannels) return 0;
  const UINT32 type = Context->Results.DramType;
  const bool ddr4 = type == DramTypeDdr4;
  const ChannelState &s = State(Context, Channel);
  const UINT8 own = (Rank >> 1) & 1;
  const UINT8 other = static_cast<UINT8>(1 - own);
  const bool twoDimms = s.DimmCount == 2;

  UINT32 w, n, n2, p = Open, p2 = Open;
  if (FromTable) {
    const UINT8 *mine = GetDimmOdtEntry(Context, Channel, own);
    const UINT8 *theirs = GetDimmOdtEntry(Context, Channel, other);
    // The opposite DIMM's entry is required only when two DIMMs are present; with one DIMM its
    // values stay open.
    if (mine == nullptr || (twoDimms && theirs == nullptr)) return 0;
    w = TableOhms(mine[OdtRttWr]);
    n = TableOhms(mine[OdtRttNom]);
    n2 = theirs != nullptr ? TableOhms(theirs[OdtRttNom]) : Open;
    if (ddr4) {
      p = TableOhms(mine[OdtRttPark]);
      p2 = theirs != nullptr ? TableOhms(theirs[OdtRttPark]) : Open;
    }
  } else {
    // The opposite DIMM is represented by its first rank, so its second rank's registers are not
    // consulted.
    const UINT8 partner = static_cast<UINT8>(2 * other);
    w = DecodeDramTerminationOhms(Context, Channel, Rank, DramTermWrite, 0, 0);
    n = DecodeDramTerminationOhms(Context, Channel, Rank, DramTermNominal, 0, 0);
    n2 = DecodeDramTerminationOhms(Context, Channel, partner, DramTermNominal, 0, 0);
    if (ddr4) {
      p = DecodeDramTerminationOhms(Context, Channel, Rank, DramTermPark, 0, 0);
      p2 = DecodeDramTerminationOhms(Context, Channel, partner, DramTermPark, 0, 0);
    }
  }

  if (type == DramTypeLpddr3) return Open;

  UINT32 target;
  // A write termination of 0 means off. DDR3 then falls back to the rank's nominal termination,
  // while DDR4 treats the target as open.
  if (w != 0)
    target = w + TerminationSeriesOhms;
  else
    target = ddr4 ? Open : Series(n);

  UINT32 park = Series(p);
  if (ddr4) {
    // Park termination counts only for a DIMM with two ranks, where an idle rank sits beside the
    // addressed one. If both DIMMs have two ranks, their park values act in parallel.
    if (s.Dimms[own].RankCount < 2) park = Open;
    if (twoDimms && s.Dimms[other].RankCount >= 2) park = ParallelOhms(park, Series(p2));
  }

  UINT32 others;
  if (!twoDimms) {
    others = ddr4 ? park : Open;
  } else {
    others = Series(n2);
    if (ddr4) others = ParallelOhms(others, park);
  }
  return OthersOnly ? others : ParallelOhms(target, others);
}

void SetHostRxVrefAllChannels(MemInitContext *Context, BOOLEAN FromTable) {
  const UINT32 rrx = Context->Settings.BoardValues[0];
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const ChannelState &s = State(Context, ch);
    UINT32 sum = 0;
    UINT32 count = 0;
    bool dualMet = false;
    for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
      if (((s.RankMask >> r) & 1) == 0) continue;
      const UINT32 dimm = r / 2;
      const bool dual = s.Dimms[dimm].RankCount >= 2;
      // Once a dual-rank DIMM is found, only dual-rank DIMMs count towards the mean. If DIMM 1 is
      // the first such DIMM, what DIMM 0 added is dropped; if DIMM 0 is dual and DIMM 1 is single,
      // the loop ends before DIMM 1 is added.
      if (dual) {
        if (dimm == 1 && !dualMet) {
          sum = 0;
          count = 0;
        }
        dualMet = true;
      } else if (dualMet) {
        break;
      }
      sum += ComputeRankEffectiveTermination(Context, static_cast<UINT8>(ch), static_cast<UINT8>(r), 1, FromTable);
      count++;
    }
    if (count == 0) continue;
    const UINT32 average = sum / count;
    if (rrx + average == 0) continue;
    // Puts the board value in parallel with the mean, rounding down, unlike ParallelOhms: 50 and
    // 75 give 3750 / 125 = 30.
    const UINT32 r = static_cast<UINT32>(DivU64x32(MultU64x32(rrx, average), rrx + average));
    SetHostRxVrefFromTermination(Context, static_cast<UINT8>(ch), r);
  }
}

INT32 HostRxVrefCode(UINT32 VddMv, UINT32 R) {
  if (VddMv == 0) return 0;
  const INT32 v = static_cast<INT32>(VddMv);
  // The code is 192 x e / Vdd - 144, so it is 0 when e is three quarters of Vdd, which happens at
  // R = 49. At 1200 mV and R = 30, e is 972 and the code is 12. At R = 0 the code would be 48,
  // which is why the caller clamps.
  const INT32 e = static_cast<INT32>(VddMv * (R + 98) / (R + 49) / 2);
  const INT32 numerator = 768 * e - 576 * v;
  return RoundedQuotient(numerator, 4 * v);
}

void SetHostRxVrefFromTermination(MemInitContext *Context, UINT8 Channel, UINT32 R) {
  if (Channel >= MaxChannels) return;
  // CpuClassA bypasses the calculation and uses code 0 whatever R is.
  INT32 code = Context->Settings.CpuClassA != 0 ? 0 : HostRxVrefCode(ProfileVdd(Context), R);
  // The receive word holds a 6-bit signed code.
  if (code > 31) code = 31;
  if (code < -32) code = -32;
  ChannelState &s = State(Context, Channel);
  const UINT32 lanes = Context->Results.LaneCount <= MaxByteLanes ? Context->Results.LaneCount : MaxByteLanes;
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    if (((s.RankMask >> r) & 1) == 0) continue;
    for (UINT32 l = 0; l < lanes; l++) {
      // The code is kept per lane and not per rank, so each rank pass stores the same value again
      // before writing that rank's register.
      s.RxVrefCode[l] = static_cast<INT8>(code);
      WriteReceiveTimingRegister(Context, Channel, static_cast<UINT8>(r), static_cast<UINT8>(l), 0xFF, 0);
    }
    ForceTimingUpdate(Context, Channel, 1, static_cast<UINT8>(r), 0, 0, 1, 0);
  }
}

void InitDramVrefDqAllRanks(MemInitContext *Context) {
  if (Context->Results.DramType != DramTypeDdr4) return;
  const UINT32 rdrv = Context->Settings.BoardValues[1];
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const UINT8 mask = State(Context, ch).RankMask;
    for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
      if (((mask >> r) & 1) == 0) continue;
      UINT32 w = DecodeDramTerminationOhms(Context, static_cast<UINT8>(ch), static_cast<UINT8>(r), DramTermWrite, 0, 0);
      // DramVrefDqOffset takes 0 as a real resistance, which would pull its result up to Vdd; a
      // switched-off termination therefore has to be passed as open.
      if (w == 0) w = Open;
      const UINT32 reff = ComputeRankEffectiveTermination(Context, static_cast<UINT8>(ch), static_cast<UINT8>(r), 0, 0);
      ProgramDramVrefDqForRank(Context, static_cast<UINT8>(ch), static_cast<UINT8>(1u << r), rdrv, w, reff);
    }
  }
}

INT32 DramVrefDqOffset(UINT32 VddMv, UINT32 Rdrv, UINT32 RttWr, UINT32 Reff) {
  // m is the midpoint of the signal swing, and g moves it towards Vdd through the 15 ohm series
  // part. With 1200 mV, Rdrv 50, Reff 48 and RttWr 120, m is 906, g is 938 and the offset is
  // 118000 / 7800, rounded to 15. The test for a zero sum avoids a division by zero.
  const UINT32 m = Rdrv + Reff == 0 ? VddMv / 2 : (VddMv * (Reff + 2 * Rdrv) / (Rdrv + Reff)) / 2;
  const UINT32 g = (15 * VddMv + RttWr * m) / (RttWr + 15);
  return RoundedQuotient(static_cast<INT32>(1000 * g) - 820000, 7800);
}

void ProgramDramVrefDqForRank(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT32 Rdrv, UINT32 RttWr,
                              UINT32 Reff) {
  if (Channel >= MaxChannels) return;
  const INT32 offset = DramVrefDqOffset(ProfileVdd(Context), Rdrv, RttWr, Reff);
  const UINT8 present = State(Context, Channel).RankMask;
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    // Ranks asked for but not present on the channel are skipped, so no mode-register command goes
    // to an empty slot.
    if ((((RankMask & present) >> r) & 1) == 0) continue;
    WriteDramVrefDqMr6(Context, Channel, static_cast<UINT8>(r), offset, 1);
  }
}

void WriteDramVrefDqMr6(MemInitContext *Context, UINT8 Channel, UINT8 Rank, INT32 Offset, UINT8 Persist) {
  if (Channel >= MaxChannels || Rank >= MaxRanksPerChannel) return;
  RankState &rank = State(Context, Channel).Dimms[Rank >> 1].Ranks[Rank & 1];
  const UINT8 code = EncodeVrefDqOffset(Offset);
  UINT16 word = static_cast<UINT16>((code & 0x7Fu) | 0x80u | (rank.ModeRegister[6] & 0xFF80u));
  // Bit 7 of MR6 enables VrefDQ training. The value is sent twice with the bit set and a third
  // time with it clear, so the DRAM leaves training mode holding the new value.
  for (UINT32 k = 0; k < 3; k++) {
    if (k == 2) word = static_cast<UINT16>(word & ~0x80u);
    IssueMrsSameValue(Context, Channel, static_cast<UINT8>(1u << Rank), 6, word);
    DelayTicks(Context, 3);
  }
  if (Persist == 0) return;
  // By now bit 7 is clear in word, so the saved copies do not re-enter training when written
  // again. Without Persist the DRAM has the new value while the copies keep the old one.
  rank.ModeRegister[6] = word;
  const UINT32 lanes = Context->Results.LaneCount <= MaxByteLanes ? Context->Results.LaneCount : MaxByteLanes;
  for (UINT32 l = 0; l < lanes; l++) rank.DeviceMr6[l] = static_cast<UINT8>(word);
}

void ProgramOdtRankMatrix(MemInitContext *Context) {
  if (Context->Results.DramType != DramTypeDdr4) return;
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const ChannelState &s = State(Context, ch);
    UINT32 matrix;
    // With two DIMMs the matrix is the same whatever their rank counts. A lone DIMM needs an entry
    // only if it has two ranks; a lone single-rank DIMM gives 0.
    if (s.DimmCount == 2) {
      matrix = OdtMatrixTwoDimms;
    } else {
      matrix = 0;
      if (s.Dimms[0].RankCount > 1) matrix |= OdtMatrixDimm0Dual;
      if (s.Dimms[1].RankCount > 1) matrix |= OdtMatrixDimm1Dual;
    }
    WriteMcRegister32(Context, OdtRankMatrixRegister + 0x400 * ch, matrix);
    const UINT32 enable = OdtMatrixEnableRegister + 0x400 * ch;
    WriteMcRegister32(Context, enable, ReadMcRegister32(Context, enable) | OdtMatrixEnableBit);
  }
}

UINT8 SelectNonTargetDimm(MemInitContext *Context, UINT8 Channel, UINT8 Mask) {
  const UINT8 target = (Mask & 3) == 0 ? 1 : 0;
  const UINT8 other = static_cast<UINT8>(1 - target);
  if (Channel >= MaxChannels) return target;
  // Falls back to the target DIMM itself when the other one has no ranks. For Mask 4 the target is
  // DIMM 1: channel ranks 0xF give DIMM 0, and ranks 0xC give DIMM 1.
  return ((State(Context, Channel).RankMask >> (2 * other)) & 3) != 0 ? other : target;
}
