// SPD decoding and the DIMM records.
#include "memory/config/spd_decode.h"

#include "base/base.h"
#include "memory/config/spd_timing.h"
#include "memory/context.h"
#include "memory/memory_config.h"

// Indexed by DensityCode, bits 3:0 of SPD byte 4: code 5 gives 1024 MB a die. ComputeDimmSize
// refuses codes from DieDensityCodes up before it reads here, so the table and that bound must
// grow together.
const UINT16 DieDensityTable[DieDensityCodes] = {
    32,   64,   128, 256, 512,  1024, 2048, 4096,  // 256 Mb .. 32 Gb
    1536, 3072, 384, 768, 2304,                    // 12, 24, 3, 6 and 18 Gb
};

// CheckDimmSpd runs the first group in this order and the order carries data. DecodeSpdDramType
// comes first because the later checks choose their byte positions by DramType, and
// ComputeDimmSize must follow the width, bus, rank and density checks whose fields it multiplies.
const SpdDecoderEntries SpdDecoderTable = {
    {
        DecodeSpdDramType,
        DecodeSpdDeviceWidth,
        DecodeSpdBusWidth,
        DecodeSpdRankCount,
        DecodeSpdDensityBanks,
        ComputeDimmSize,
        DecodeSpdRowCount,
        DecodeSpdColumnCount,
        DecodeSpdEcc,
        DecodeSpdAddressMirroring,
        DecodeSpdThermalOptions,
        DecodeSpdMaxActivateCount,
        DecodeSpdRawCard,
    },
    // Entries 13 to 36: the timing handlers of the timing derivation.
    {
        ComputeTimebasesPerProfile,
        ComputeTckPerProfile,
        ComputeCasLatencyPerProfile,
        ComputeCwlPerProfile,
        ComputeTrasPerProfile,
        ComputeTrcdPerProfile,
        ComputeTrcPerProfile,
        ComputeTrefiPerProfile,
        ComputeTrfcPerProfile,
        ComputeTrpPerProfile,
        ComputeTrpabPerProfile,
        ComputeTfawPerProfile,
        ComputeTrrdPerProfile,
        ComputeTrtpPerProfile,
        ComputeTwrPerProfile,
        ComputeTwtrPerProfile,
        ComputeTrfc2PerProfile,
        ComputeTrfc4PerProfile,
        ComputeTrrdLPerProfile,
        ComputeTrrdSPerProfile,
        ComputeTwtrLPerProfile,
        ComputeTwtrSPerProfile,
        ComputeCommandRatePerProfile,
        ComputeVddPerProfile,
    },
};

// ---- context access ------------------------------------------------------------------

static UINT32 OptionWord(const MemInitContext *Context) {
  return ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS);
}

static UINT32 CpuSignatureIsClassA(const MemInitContext *Context) {
  // The whole signature is compared with no bits masked off, so only these two exact values match.
  const UINT32 Signature = Context->Settings.CpuSignature;
  return (Signature == 0x406E0 || Signature == 0x806E0) ? 1 : 0;
}

static UINT32 ValidIndex(UINT32 Controller, UINT32 Channel, UINT32 Dimm) {
  return (Controller == 0 && Channel < MaxChannels && Dimm < MaxDimmsPerChannel) ? 1 : 0;
}

// ---- layout helpers ------------------------------------------------------------------

// Byte number in the layout of this DIMM: the DDR3 layout's or the DDR4 layout's.
static UINT32 LayoutByte(const UINT8 *Spd, const DimmState *Dimm, UINT32 Ddr3Byte, UINT32 Ddr4Byte) {
  return SpdUsesDdr3Layout(Spd, Dimm) ? Ddr3Byte : Ddr4Byte;
}

// ---- CheckDimmSpd --------------------------------------------------------------------

static UINT32 IsAcceptedByScreen(UINT8 Type, UINT8 ModuleType) {
  if (Type != SpdTypeDdr3 && Type != SpdTypeDdr4 && Type != SpdTypeLpddr3 && Type != SpdTypeLpddr3Ddr3) {
    return 0;
  }
  if (ModuleType == 2 || ModuleType == 3 || ModuleType == 8 || ModuleType == 9) {
    return 1;
  }
  return ((ModuleType == 7 || ModuleType == 14) && Type == SpdTypeLpddr3) ? 1 : 0;
}

StepResult CheckDimmSpd(MemInitContext *Context, UINT32 Controller, UINT32 Channel, UINT32 Dimm) {
  if (Controller != 0) {
    return StepNoController;
  }
  if (Channel >= MaxChannels) {
    return StepNoChannel;
  }
  if (Dimm >= MaxDimmsPerChannel) {
    return StepNoDimm;
  }
  const DimmSpdSlot *Slot = &Context->Settings.ChannelInputs[Channel].Dimms[Dimm];
  DimmState *State = &Context->Results.ChannelStates[Channel].Dimms[Dimm];
  const UINT8 *Spd = Slot->SpdImage;

  // This status remains when the screen below refuses the module, since that path returns without
  // another write.
  State->Status = SlotDecoding;

  const UINT8 ModuleType = Spd[3] & 0x0F;
  if (IsAcceptedByScreen(Spd[2], ModuleType) == 0) {
    // The two results steer the caller differently: StepDecodeSpdAndTimings stops at once on a
    // registered module, but goes on to the next slot after StepFatal. The module type alone
    // decides, even when the DRAM type is unknown too.
    return (ModuleType == SpdModuleRegistered) ? StepUnsupportedDimm : StepFatal;
  }

  // The first check that rejects ends the loop, so fields that belong to later checks keep
  // whatever they held before.
  for (UINT32 Entry = 0; Entry < SpdDimmCheckCount; Entry++) {
    if (SpdDecoderTable.DimmChecks[Entry](Context, Spd, State) == 0) {
      State->Status = SlotDisabled;
      return StepFatal;
    }
  }

  State->Status = SlotPresent;
  UINT32 Length = 0;
  // The indices and the DRAM type have been checked by now, so the pointer is not null and the
  // length is 11 or 9.
  const UINT8 *Identity = GetDimmIdentityBytes(Context, Controller, Channel, Dimm, &Length);
  UINT16 Crc = 0;
  ComputeCrc16(Identity, Length, &Crc);
  State->IdentityCrc = Crc;

  // A slot that configuration disables is decoded in full but never counts as populated;
  // the saved-data check expects identity 0 for it.
  if (Slot->Status == DimmSlotDisabled) {
    State->Status = SlotDisabled;
    State->IdentityCrc = 0;
  }
  return StepOk;
}

// Chooses the range by raw SPD byte 2 instead of the DimmState, so it also works on a slot that
// has not been decoded. The result points into the SPD image itself, not to a copy.
const UINT8 *GetDimmIdentityBytes(const MemInitContext *Context, UINT32 Controller, UINT32 Channel, UINT32 Dimm,
                                  UINT32 *Length) {
  const UINT8 *Bytes = nullptr;
  UINT32 Count = 0;
  if (ValidIndex(Controller, Channel, Dimm) != 0) {
    const UINT8 *Spd = Context->Settings.ChannelInputs[Channel].Dimms[Dimm].SpdImage;
    if (Spd[2] == SpdTypeDdr3 || Spd[2] == SpdTypeLpddr3Ddr3) {
      Bytes = &Spd[117];  // manufacturer, location, date, serial number, SPD CRC
      Count = 11;
    } else if (Spd[2] == SpdTypeDdr4 || Spd[2] == SpdTypeLpddr3) {
      Bytes = &Spd[320];  // manufacturer, location, date, serial number
      Count = 9;
    }
  }
  if (Length != nullptr) {
    *Length = Count;
  }
  return Bytes;
}

// Null Bytes or a zero Length gives CRC 0, and the return value is 1 in every case, so it says
// nothing about the input.
UINT32 ComputeCrc16(const UINT8 *Bytes, UINT32 Length, UINT16 *Crc) {
  UINT32 Value = 0;
  if (Bytes != nullptr) {
    for (UINT32 Index = 0; Index < Length; Index++) {
      Value ^= static_cast<UINT32>(Bytes[Index]) << 8;
      for (UINT32 Bit = 0; Bit < 8; Bit++) {
        // Bits shifted above bit 15 stay in Value until the mask after the loop, which is harmless
        // because the test looks at bit 15 alone. For a single byte 0x01, Value starts as 0x0100,
        // reaches 0x8000 after seven shifts, and the eighth gives 0x11021, masked to 0x1021.
        Value = ((Value & 0x8000) != 0) ? ((Value << 1) ^ 0x1021) : (Value << 1);
      }
      Value &= 0xFFFF;
    }
  }
  if (Crc != nullptr) {
    *Crc = static_cast<UINT16>(Value);
  }
  return 1;
}

// ---- the DIMM checks -------------------------------------------------------------------

static void ReadProfileHeader(const UINT8 *Spd, DimmState *Dimm) {
  // Relies on DecodeSpdDramType having zeroed the mask and revision: without the two magic bytes
  // nothing is written, and LPDDR3 has no branch, so both then stay 0.
  if (Dimm->DramType == DramTypeDdr3) {
    if (Spd[Ddr3ProfileHeader] == ProfileHeaderMagic0 && Spd[Ddr3ProfileHeader + 1] == ProfileHeaderMagic1) {
      const UINT8 Revision = Spd[Ddr3ProfileHeader + 3];
      // Clearing bit 0 lets revisions 0x12 and 0x13 through. Any other revision is stored as 0,
      // yet the profile mask below is still taken.
      if ((Revision & 0xFE) == 0x12) {
        Dimm->ProfileRevision = Revision;
      }
      Dimm->ProfileMask = Spd[Ddr3ProfileHeader + 2] & 0x03;
    }
  } else if (Dimm->DramType == DramTypeDdr4) {
    if (Spd[Ddr4ProfileHeader] == ProfileHeaderMagic0 && Spd[Ddr4ProfileHeader + 1] == ProfileHeaderMagic1) {
      if (Spd[Ddr4ProfileHeader + 3] == 0x20) {
        Dimm->ProfileRevision = 0x20;
      }
      Dimm->ProfileMask = Spd[Ddr4ProfileHeader + 2] & 0x03;
    }
  }
}

UINT32 DecodeSpdDramType(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  // Cleared before anything can return, so a rejected module or one without a profile header does
  // not keep values from an earlier decode.
  Dimm->ProfileMask = 0;
  Dimm->ProfileRevision = 0;
  switch (Spd[2]) {
    case SpdTypeDdr3:
      Dimm->DramType = DramTypeDdr3;
      break;
    case SpdTypeDdr4:
      Dimm->DramType = DramTypeDdr4;
      break;
    case SpdTypeLpddr3:
    // Both SPD types become one DramType, so code that needs the byte layout must still look at
    // SPD byte 2, as SpdUsesDdr3Layout does.
    case SpdTypeLpddr3Ddr3:
      Dimm->DramType = DramTypeLpddr3;
      break;
    default:
      Dimm->DramType = DramTypeUnknown;
      Dimm->ModuleType = 0;
      return 0;
  }
  const UINT32 ModuleType = Spd[3] & 0x0F;
  Dimm->ModuleType = ModuleType;

  UINT32 Allowed;
  switch (ModuleType) {
    case 2:
    case 3:
      Allowed = 1;
      break;
    case 8:
      Allowed = (Dimm->DramType == DramTypeDdr3) ? 1 : 0;
      break;
    case 9:
      Allowed = (Dimm->DramType == DramTypeDdr4) ? 1 : 0;
      break;
    case 7:
    case 14:
      Allowed = (Dimm->DramType == DramTypeLpddr3) ? 1 : 0;
      break;
    default:
      Allowed = 0;
      break;
  }
  if (Allowed == 0) {
    return 0;
  }
  // The controller drives DDR3 at 1.35 V only.
  if (Dimm->DramType == DramTypeDdr3 && (Spd[6] & 0x02) == 0) {
    return 0;
  }
  // Every standard timing counts medium timebase units: without a defined medium
  // timebase (DDR3 layout bytes 10 or 11 zero, DDR4 layout byte 17 bits 3:2 not 0) no
  // timing of the module can be decoded, and every one would come out as 0 clocks.
  UINT32 MediumFs = 0;
  // Needs DramType set above, because the layout is chosen from it. The fine timebase may be 0, so
  // it is not asked for.
  GetSpdTimebases(Spd, Dimm, TimingProfileSpd, &MediumFs, nullptr);
  if (MediumFs == 0) {
    return 0;
  }
  ReadProfileHeader(Spd, Dimm);
  return 1;
}

UINT32 DecodeSpdDeviceWidth(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  // Codes 0 to 3 give widths of 4, 8, 16 and 32 bits. A rejected code stores width 0, the value
  // ComputeDimmSize guards against before dividing.
  const UINT8 Code = Spd[LayoutByte(Spd, Dimm, 7, 12)] & 0x07;
  Dimm->DeviceWidthCode = Code;
  if (Code > 3) {
    Dimm->DeviceWidth = 0;
    return 0;
  }
  Dimm->DeviceWidth = static_cast<UINT8>(4u << Code);
  return 1;
}

UINT32 DecodeSpdBusWidth(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  // Only bits 2:0 count here, so an ECC module passes as 64 bits wide: byte 0x0B has code 3 here
  // and 1 in the bits that DecodeSpdEcc reads.
  if ((Spd[LayoutByte(Spd, Dimm, 8, 13)] & 0x07) != 3) {
    Dimm->BusWidth = 0;
    return 0;
  }
  Dimm->BusWidth = 64;
  return 1;
}

UINT32 DecodeSpdRankCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  UINT32 Ranks = ((Spd[LayoutByte(Spd, Dimm, 7, 12)] >> 3) & 0x07) + 1;
  // The option is applied before the limit, so a module with more than MaxRanksPerDimm ranks is
  // accepted as single-rank. ComputeDimmSize then counts one rank only.
  if ((OptionWord(Context) & MC_OPTION_SINGLE_RANK) != 0) {
    Ranks = 1;
  }
  if (Ranks > MaxRanksPerDimm) {
    Dimm->RankCount = 0;
    return 0;
  }
  Dimm->RankCount = static_cast<UINT8>(Ranks);
  return 1;
}

UINT32 DecodeSpdDensityBanks(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  const UINT8 Byte4 = Spd[4];
  Dimm->DensityCode = Byte4 & 0x0F;
  if (SpdUsesDdr3Layout(Spd, Dimm) != 0) {
    if (Spd[2] == SpdTypeLpddr3Ddr3) {
      // Kept in the context, not in the DIMM record; ComputeDimmSize, the next check, uses it to
      // restrict the density.
      Context->Results.Lpddr3DensityFlag = (Byte4 >> 7) & 1;
    }
    // Bit 7 is left out of this test because it carries the flag read above.
    if ((Byte4 & 0x70) != 0) {
      return 0;
    }
    Dimm->BanksPerGroup = 8;
    Dimm->BankGroups = 1;
    return 1;
  }
  const UINT8 BankBits = (Byte4 >> 4) & 0x03;
  if ((BankBits & 0x02) != 0) {
    return 0;
  }
  // Bank bits 0 and 1 give 4 and 8 banks. Byte 0x85 on DDR4 decodes to density code 5, 4 banks per
  // group and, from bits 7:6 = 2, 4 bank groups.
  Dimm->BanksPerGroup = static_cast<UINT8>(4u << BankBits);
  const UINT8 GroupBits = (Byte4 >> 6) & 0x03;
  // LPDDR3 may have group bits 0, which gives one group; DDR4 must have at least two.
  if (Dimm->DramType == DramTypeDdr4 && GroupBits == 0) {
    return 0;
  }
  Dimm->BankGroups = static_cast<UINT8>(1u << GroupBits);
  return 1;
}

UINT32 ComputeDimmSize(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Spd;
  Dimm->SizeMb = 0;
  // Guards the division and the table read below. SizeMb was set to 0 first, so every rejection
  // leaves it 0.
  if (Dimm->DeviceWidth == 0 || Dimm->DensityCode >= DieDensityCodes) {
    return 0;
  }
  // Bus width over device width is the number of dies in a rank. A 64-bit, two-rank module of
  // 8-bit devices with density code 5 gives 64 * 1024 / 8 * 2 = 16384 MB. Multiplying first loses
  // nothing, as the largest product, 64 * 4096, fits easily.
  const UINT32 SizeMb =
      static_cast<UINT32>(Dimm->BusWidth) * DieDensityTable[Dimm->DensityCode] / Dimm->DeviceWidth * Dimm->RankCount;
  if (SizeMb < 1024 || SizeMb > 32768) {
    return 0;
  }
  // With the flag set, only density code 5, a 1024 MB die, is accepted.
  if (Context->Results.Lpddr3DensityFlag != 0 && Dimm->DensityCode != 5) {
    return 0;
  }
  Dimm->SizeMb = SizeMb;
  return 1;
}

UINT32 DecodeSpdRowCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  // Code 3 gives 4096 << 3 = 32768 rows; the highest accepted code, 5, gives 131072.
  const UINT32 RowCode = (Spd[5] >> 3) & 0x07;
  if (RowCode > 5) {
    Dimm->RowCount = 0;
    return 0;
  }
  Dimm->RowCount = 4096u << RowCode;
  return 1;
}

UINT32 DecodeSpdColumnCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  switch (Spd[5] & 0x07) {
    case 1:
      Dimm->ColumnCount = 1024;
      return 1;
    case 2:
      Dimm->ColumnCount = 2048;
      return 1;
    // 4096 columns are accepted only on the two listed CPU signatures; elsewhere the code ends in
    // the rejection below.
    case 3:
      if (CpuSignatureIsClassA(Context) != 0) {
        Dimm->ColumnCount = 4096;
        return 1;
      }
      break;
    default:
      break;
  }
  Dimm->ColumnCount = 0;
  return 0;
}

UINT32 DecodeSpdEcc(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  Dimm->EccCapable = (((Spd[LayoutByte(Spd, Dimm, 8, 13)] >> 3) & 0x03) == 1) ? 1 : 0;
  return 1;
}

UINT32 DecodeSpdAddressMirroring(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  if (SpdUsesDdr3Layout(Spd, Dimm) != 0) {
    Dimm->RankMirroring = Spd[63] & 0x01;
  } else if (Spd[2] == SpdTypeLpddr3) {
    // The layout test above has already taken type 0xF1, so this branch is for type 0x0F, which
    // gets no mirroring whatever byte 131 holds.
    Dimm->RankMirroring = 0;
  } else {
    Dimm->RankMirroring = Spd[131] & 0x01;
  }
  return 1;
}

UINT32 DecodeSpdThermalOptions(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  const UINT32 Options = OptionWord(Context);
  // All five are cleared first because DDR4 sets none of them and LPDDR3 type 0x0F sets only the
  // sensor flag.
  Dimm->PartialArraySelfRefresh = 0;
  Dimm->OnDieThermalSensor = 0;
  Dimm->AutoSelfRefreshEnabled = 0;
  Dimm->ExtendedTempRefresh = 0;
  Dimm->ExtendedTempRange = 0;
  if (SpdUsesDdr3Layout(Spd, Dimm) != 0) {
    const UINT8 Byte31 = Spd[31];
    Dimm->PartialArraySelfRefresh = (Byte31 >> 7) & 1;
    Dimm->OnDieThermalSensor = (Byte31 >> 3) & 1;
    Dimm->AutoSelfRefreshEnabled = (((Byte31 >> 2) & 1) != 0 && (Options & MC_OPTION_AUTO_SELF_REFRESH) != 0) ? 1 : 0;
    Dimm->ExtendedTempRefresh = (Byte31 >> 1) & 1;
    Dimm->ExtendedTempRange = Byte31 & 1;
  } else if (Spd[2] == SpdTypeLpddr3) {
    Dimm->OnDieThermalSensor = (Spd[14] >> 7) & 1;
  }
  // Applies only when auto self-refresh stays off. With byte 31 = 0x05 and both options set, auto
  // self-refresh wins and this is 0; with only the temperature option set, it is 1.
  Dimm->SelfRefreshTempEnabled = (Dimm->AutoSelfRefreshEnabled == 0 && Dimm->ExtendedTempRange == 1 &&
                                  (Options & MC_OPTION_SELF_REFRESH_TEMP) != 0)
                                     ? 1
                                     : 0;
  return 1;
}

UINT32 DecodeSpdMaxActivateCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  const UINT8 Code = Spd[LayoutByte(Spd, Dimm, 41, 7)] & 0x0F;
  // Codes 0 and 8 are stored unchanged, while 1 to 6 are turned round to 7 to 2, so that a smaller
  // number there means fewer activates. StepDecodeSpdAndTimings keeps the minimum over the present
  // DIMMs. Codes 7 and 9 to 15 are rejected.
  if (Code == 0 || Code == 8) {
    Dimm->MaxActivateCount = Code;
    return 1;
  }
  if (Code <= 6) {
    Dimm->MaxActivateCount = static_cast<UINT8>(8 - Code);  // 1 = 700k .. 6 = 200k
    return 1;
  }
  Dimm->MaxActivateCount = 0;
  return 0;
}

UINT32 DecodeSpdRawCard(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm) {
  (void)Context;
  const UINT8 Card = Spd[LayoutByte(Spd, Dimm, 62, 130)];
  // Bit 7 extends the five-bit card number by 32: byte 0xA1 gives card 33, revision 1.
  Dimm->RawCard = static_cast<UINT8>((Card & 0x1F) + (((Card & 0x80) != 0) ? 32 : 0));
  Dimm->RawCardRevision = (Card >> 5) & 0x03;
  return 1;
}
