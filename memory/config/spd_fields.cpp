/*
 * Turns raw SPD bytes into timebases, times in femtoseconds and CAS-latency masks, without
 * changing the image or the DIMM record. The DRAM type, profile mask and profile revision must
 * already be in the record, since they decide which bytes are read. GetSpdTimebases supplies the
 * units that SpdTimeFs multiplies, and SpdCasLatencyBit uses the same bit numbering as the masks
 * from GetSpdCasMask.
 */
#include "memory/config/spd_fields.h"

#include "base/base.h"

UINT32 SpdUsesDdr3Layout(const UINT8 *Spd, const DimmState *Dimm) {
  // Type 0xF1 is recorded as LPDDR3, so DramType alone would miss it.
  return (Dimm->DramType == DramTypeDdr3 || Spd[2] == SpdTypeLpddr3Ddr3) ? 1 : 0;
}

// DDR3-layout fine timebase byte: dividend in bits 7:4, divisor in bits 3:0 (ps).
static UINT32 Ddr3FineTimebaseFs(UINT8 Byte) {
  const UINT32 Divisor = Byte & 0x0F;
  // Byte 0x52 gives 5 * 1000 / 2 = 2500 fs.
  return (Divisor == 0) ? 0 : ((Byte >> 4) * 1000u) / Divisor;
}

static UINT32 Ddr3MediumTimebaseFs(UINT8 Dividend, UINT8 Divisor) {
  // Dividend 1 and divisor 8 give 125000 fs.
  return (Divisor == 0) ? 0 : (Dividend * 1000000u) / Divisor;
}

void GetSpdTimebases(const UINT8 *Spd, const DimmState *Dimm, UINT32 Profile, UINT32 *MediumFs, UINT32 *FineFs) {
  UINT32 Medium = 0;
  UINT32 Fine = 0;
  const UINT32 Ddr3Layout = SpdUsesDdr3Layout(Spd, Dimm);
  UINT32 Standard = (Profile <= TimingProfileUser) ? 1 : 0;
  if (Profile == TimingProfileOverclock1 || Profile == TimingProfileOverclock2) {
    const UINT32 Q = Profile - TimingProfileOverclock1;
    if ((Dimm->ProfileMask & (1u << Q)) != 0) {
      if (Dimm->DramType == DramTypeDdr3) {
        // Each profile has its own pair, bytes 180 and 181 or 182 and 183, but both share fine
        // byte 184.
        Medium = Ddr3MediumTimebaseFs(Spd[180 + 2 * Q], Spd[181 + 2 * Q]);
        Fine = (Dimm->ProfileRevision == 0x12) ? 0 : Ddr3FineTimebaseFs(Spd[184]);
      } else if (Dimm->DramType == DramTypeDdr4) {
        // A DDR4 profile has no timebase of its own here and uses the standard one.
        Standard = 1;
      }
    }
  }
  if (Standard != 0) {
    if (Ddr3Layout != 0) {
      Medium = Ddr3MediumTimebaseFs(Spd[10], Spd[11]);
      Fine = Ddr3FineTimebaseFs(Spd[9]);
    } else {
      Medium = ((Spd[17] & 0x0C) == 0) ? 125000 : 0;
      Fine = ((Spd[17] & 0x03) == 0) ? 1000 : 0;
    }
  }
  if (MediumFs != nullptr) {
    *MediumFs = Medium;
  }
  if (FineFs != nullptr) {
    *FineFs = Fine;
  }
}

UINT32 SpdTimeFs(UINT32 MediumUnits, UINT8 FineByte, UINT32 MediumFs, UINT32 FineFs) {
  const UINT64 MediumPart = MultU64x32(MediumUnits, MediumFs);
  // The fine byte is signed: 110 medium units of 125000 fs with fine byte 0xFF and 1000 fs give
  // 13750000 - 1000 = 13749000 fs.
  const INT32 Offset = static_cast<INT8>(FineByte);
  const UINT64 FinePart = MultU64x32(static_cast<UINT32>(Offset < 0 ? -Offset : Offset), FineFs);
  UINT64 Time;
  if (Offset < 0) {
    Time = (MediumPart > FinePart) ? MediumPart - FinePart : 0;
  } else {
    Time = MediumPart + FinePart;
  }
  return (Time > 0xFFFFFFFFull) ? 0xFFFFFFFFu : static_cast<UINT32>(Time);
}

UINT32 SpdCasLatencyBit(UINT8 SpdType, UINT32 Cl) {
  switch (SpdType) {
    case SpdTypeDdr3:
    case SpdTypeLpddr3Ddr3:
      return (Cl >= 4 && Cl <= 18) ? (1u << (Cl - 4)) : 0;
    case SpdTypeDdr4:
      return (Cl >= 7 && Cl <= 24) ? (1u << (Cl - 7)) : 0;
    case SpdTypeLpddr3:
      if (Cl >= 12 && Cl <= 40) {
        // CL 12 maps to bit 6 and CL 40 to bit 20. An odd latency shares the bit of the even one
        // below it.
        return 1u << (Cl / 2);
      }
      if (Cl >= 8 && Cl <= 11) {
        return 1u << (Cl - 6);
      }
      if (Cl == 3) {
        return 1u << 0;
      }
      return (Cl == 6) ? (1u << 1) : 0;
    default:
      return 0;
  }
}

static UINT32 ReadU16(const UINT8 *Spd, UINT32 At) { return Spd[At] | (static_cast<UINT32>(Spd[At + 1]) << 8); }

static UINT32 ReadU32(const UINT8 *Spd, UINT32 At) { return ReadU16(Spd, At) | (ReadU16(Spd, At + 2) << 16); }

UINT32 GetSpdCasMask(const UINT8 *Spd, const DimmState *Dimm, UINT32 Profile) {
  if (Profile == TimingProfileOverclock1 || Profile == TimingProfileOverclock2) {
    const UINT32 Q = Profile - TimingProfileOverclock1;
    if ((Dimm->ProfileMask & (1u << Q)) == 0) {
      return 0;
    }
    if (Dimm->DramType == DramTypeDdr3) {
      return ReadU16(Spd, 188 + Ddr3ProfileStride * Q) & 0x7FFF;
    }
    if (Dimm->DramType == DramTypeDdr4) {
      // The mask sits 4 bytes into the profile block: byte 397 for the first profile, 444 for the
      // second.
      return ReadU32(Spd, 397 + Ddr4ProfileStride * Q) & 0x3FFFF;
    }
    return 0;
  }
  switch (Spd[2]) {
    case SpdTypeDdr3:
    case SpdTypeLpddr3Ddr3:
      return ReadU16(Spd, 14) & 0x7FFF;
    case SpdTypeDdr4:
      return ReadU32(Spd, 20) & 0x3FFFF;
    case SpdTypeLpddr3:
      return ReadU32(Spd, 20) & 0x155DFF;
    default:
      return 0;
  }
}
