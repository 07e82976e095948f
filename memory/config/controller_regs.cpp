// Controller register programming: refresh, self-refresh and ZQ timings, the DIMM
// control word, the global configuration, the channel map and the DIMM decode words.
#include "memory/config/controller_regs.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"
#include "memory/step.h"

namespace {

constexpr UINT32 FsPerNs = 1000000;
constexpr UINT32 FirstRankOfDimmBits = 2;  // two rank-mask bits per DIMM

constexpr UINT32 Min(UINT32 A, UINT32 B) { return A < B ? A : B; }

UINT8 SelectedProfile(const MemInitContext *Context) {
  // An index outside the known profiles falls back to the SPD set, so the lookup in Timings stays
  // inside the array whatever the configuration holds.
  const UINT8 profile = ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
  return profile < TimingProfileCount ? profile : static_cast<UINT8>(TimingProfileSpd);
}

const TimingSet *ChannelTimings(const MemInitContext *Context, UINT32 Channel) {
  return &Context->Results.ChannelStates[Channel].Timings[SelectedProfile(Context)];
}

// Clock period of the channel's selected timing set; the run's period when the set has
// none.
UINT32 ChannelTckFs(const MemInitContext *Context, UINT32 Channel) {
  // A set that was never filled has a period of 0. Falling back to the run's period keeps the
  // nanosecond conversions below from collapsing to 0 clocks.
  const UINT32 tck = ChannelTimings(Context, Channel)->TckFs;
  return tck != 0 ? tck : Context->Results.Tck;
}

// Clocks of Tck that cover TimeFs, rounded up; 0 without a clock period.
UINT32 ClocksCovering(UINT32 TimeFs, UINT32 TckFs) { return TckFs != 0 ? (TckFs + TimeFs - 1) / TckFs : 0; }

UINT32 DramTypeOf(const MemInitContext *Context) { return Context->Results.DramType; }

UINT32 McChannelRegister(UINT32 Offset, UINT32 Channel) { return Offset + McChannelStride * Channel; }

// R: tREFI of the selected profile, or 97.2 % of it (rounded) in a two-pass run.
UINT32 RefreshInterval(const MemInitContext *Context, UINT32 Channel) {
  const UINT32 trefi = ChannelTimings(Context, Channel)->Trefi;
  if (ConfigU8(Context->Settings.Config, MC_OFFSET_PASS_MODE) == PassModeBoth) {
    // Adding 500 before the division rounds to the nearest clock: a tREFI of 7800 gives 7581600 +
    // 500, which divides to 7582.
    return (trefi * TwoPassRefreshPerMille + 500) / 1000;
  }
  return trefi;
}

BOOLEAN IsDimmPopulated(const DimmState *Dimm) { return Dimm->Status == SlotPresent ? 1 : 0; }

UINT32 DimmSizeMb(const DimmState *Dimm) { return IsDimmPopulated(Dimm) ? Dimm->SizeMb : 0; }

// The DIMM's decode word: size in GB (at most 63), bit 8 x16, bit 9 x32 or x64, bit 10
// more than one rank, bit 11 DDR3 with density code 5; 0 for an absent DIMM.
UINT32 DimmDecodeWord(const DimmState *Dimm) {
  if (IsDimmPopulated(Dimm) == 0 || Dimm->RankCount == 0) return 0;
  // Sizes are cut to whole gigabytes, and the cap of 63 keeps them in bits 0-5, clear of the flags
  // from bit 8 up. A 16384 MB DIMM with two x8 ranks gives 16 | 0x400 = 0x410.
  UINT32 word = Min(Dimm->SizeMb >> 10, 63);
  if (Dimm->RankCount > 1) word |= 1u << 10;
  if (Dimm->DeviceWidth == 16) word |= 1u << 8;
  if (Dimm->DeviceWidth == 32 || Dimm->DeviceWidth == 64) word |= 1u << 9;
  if (Dimm->DramType == DramTypeDdr3 && Dimm->DensityCode == 5) word |= 1u << 11;
  return word;
}

}  // namespace

// ---- Refresh, self-refresh and ZQ ---------------------------------------------------------

StepResult ProgramRefreshTimings(MemInitContext *Context, UINT32 Channel) {
  if (Channel >= MaxChannels) return StepBadParameter;
  const UINT32 r = RefreshInterval(Context, Channel);
  const UINT32 trfc = ChannelTimings(Context, Channel)->Trfc;

  const UINT32 control = McChannelRegister(McRefreshControlRegister, Channel);
  UINT32 value = ReadMcRegister32(Context, control);
  // The mask keeps bits 8-24 as they were and clears the two fields written here. For R = 7800 the
  // watermark is 694200 / 10240 = 67; the cap of 127 is the largest value that fits in bits 25-31.
  value = (value & 0x01FFFF00u) | McRefreshControlLow | (Min(r * 89 / 10240, 127) << 25);
  WriteMcRegister32(Context, control, value);

  // Both fields are replaced, so no read is needed. The caps saturate an oversized tRFC or
  // interval instead of letting it spill into a neighbouring field.
  WriteMcRegister32(Context, McChannelRegister(McRefreshTimingRegister, Channel),
                    (Min(trfc, 1023) << 16) | Min(r, 0xFFFF));
  return StepOk;
}

UINT32 ZqLongTime(const MemInitContext *Context, UINT32 DataRate) {
  const UINT32 type = DramTypeOf(Context);
  if (type == DramTypeDdr4) return 512;
  if (type == DramTypeLpddr3) {
    // 360 ns in clocks of two unit intervals.
    UINT32 ui = Context->Results.UiPs;
    // Without a measured unit interval it is derived from the rate: 1600 MT/s gives 625 ps, and
    // 360000 / 1250 is then 288 clocks. With neither value known the result is 1023, the most the
    // ten-bit register field can hold.
    if (ui == 0 && DataRate != 0) ui = 1000000 / DataRate;
    return ui != 0 ? 360000 / (2 * ui) : 1023;
  }
  // What remains is DDR3. The steps equal 320 ns in clocks, rounded up: 1600 MT/s is an 800 MHz
  // clock, hence 256, and 1867 MT/s gives 298.7, hence 299. Slower rates keep 256 as a floor.
  if (DataRate <= 1600) return 256;
  if (DataRate <= 1867) return 299;
  if (DataRate <= 2133) return 342;
  if (DataRate <= 2400) return 384;
  if (DataRate <= 2667) return 427;
  if (DataRate < 2934) return 470;
  return 512;
}

UINT32 ModeRegisterDelay(UINT32 DataRate) {
  // 15 ns in clocks, rounded up, with 12 as the floor: 2400 MT/s is a 1200 MHz clock, hence 18.
  // Every rate above 3000 gets 24.
  if (DataRate <= 1600) return 12;
  if (DataRate <= 1867) return 14;
  if (DataRate <= 2133) return 16;
  if (DataRate <= 2400) return 18;
  if (DataRate <= 2667) return 20;
  if (DataRate <= 2800) return 21;
  if (DataRate <= 2933) return 22;
  if (DataRate <= 3000) return 23;
  return 24;
}

StepResult ProgramSelfRefreshTimings(MemInitContext *Context, UINT32 Channel) {
  if (Channel >= MaxChannels) return StepBadParameter;
  const UINT32 type = DramTypeOf(Context);
  const UINT32 rate = Context->Results.DataRate;
  // Rounded up, so the count never falls short of 10 ns: a period of 1250000 fs gives exactly 8
  // clocks, and 937500 fs gives 11.
  const UINT32 c10 = ClocksCovering(10 * FsPerNs, ChannelTckFs(Context, Channel));

  UINT32 exitCount;
  if (type == DramTypeLpddr3) {
    // Only LPDDR3 derives the exit count from the channel's own tRFC and clock; the other types
    // use fixed counts, which on DDR4 step with the data rate.
    exitCount = c10 + ChannelTimings(Context, Channel)->Trfc;
  } else if (type == DramTypeDdr4) {
    exitCount = rate <= 1867 ? 597 : rate <= 2400 ? 768 : 1024;
  } else {
    exitCount = 512;
  }
  // The test comes before the subtraction because the count is unsigned: 7 - 8 would wrap and then
  // be capped to 15 instead of giving 0. A count of 11 is stored as 3.
  const UINT32 tenNs = c10 < 9 ? 0 : c10 - 8;
  const UINT32 mrd = type == DramTypeDdr4 ? 24 : ModeRegisterDelay(rate);

  // Each cap is the maximum of its field (bits 0-11, 12-15, 16-25 and 26-30), so no value can
  // disturb the one above it.
  const UINT32 value = Min(exitCount, 4095) | (Min(tenNs, 15) << 12) | (Min(ZqLongTime(Context, rate), 1023) << 16) |
                       (Min(mrd, 31) << 26);
  WriteMcRegister32(Context, McChannelRegister(McSelfRefreshRegister, Channel), value);
  return StepOk;
}

StepResult ProgramZqShortTime(MemInitContext *Context, UINT32 Channel) {
  if (Channel >= MaxChannels) return StepBadParameter;
  const UINT32 type = DramTypeOf(Context);
  const UINT32 tck = ChannelTckFs(Context, Channel);
  UINT32 time;
  if (type == DramTypeDdr4) {
    time = 128;
  } else if (type == DramTypeLpddr3) {
    time = ClocksCovering(90 * FsPerNs, tck);
  } else {
    time = ClocksCovering(80 * FsPerNs, tck);
    // The floor takes effect when the clock is slower than 1.25 ns, where 80 ns covers fewer than
    // 64 clocks, and also when no clock period is known and the count is 0. LPDDR3 has no such
    // floor.
    if (time < 64) time = 64;
  }
  const UINT32 low = type == DramTypeLpddr3 ? 256 : 128;
  WriteMcRegister32(Context, McChannelRegister(McZqShortRegister, Channel), low | ((time & 0x3FF) << 10));
  return StepOk;
}

void ProgramChannelRefreshAndZq(MemInitContext *Context) {
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (IsChannelPopulated(&Context->Results, static_cast<UINT8>(c)) == 0) continue;
    // The step results can be ignored: these calls fail only for a channel index out of range,
    // which the loop bound excludes. The channel's timing set must be filled in before this point.
    ProgramRefreshTimings(Context, c);
    ProgramSelfRefreshTimings(Context, c);
    ProgramZqShortTime(Context, c);
    WriteMcRegister32(Context, McChannelRegister(McRefreshExtraRegister, c), McRefreshExtraValue);
  }
}

// ---- DIMM control word ----------------------------------------------------------------------

StepResult WriteDimmControlWord(MemInitContext *Context, UINT32 Channel, UINT32 Dimm, UINT32 Word) {
  if (Channel >= MaxChannels || Dimm >= MaxDimmsPerChannel) return StepBadParameter;
  const DimmState *dimm = &Context->Results.ChannelStates[Channel].Dimms[Dimm];
  const UINT32 offset = McChannelRegister(McDimmControlRegister, Channel);
  // Both DIMMs of a channel share this register. The last call decides bits 0-13, while bits 14
  // and 15 are only ever set here, so the one set for the other DIMM survives.
  UINT32 value = ReadMcRegister32(Context, offset);
  if (dimm->SelfRefreshTempEnabled != 0 && dimm->AutoSelfRefreshEnabled == 0) {
    value |= 1u << (McDimmSelfRefreshTempBit + Dimm);
  }
  value = (value & ~McDimmControlWordMask) | (Word & McDimmControlWordMask);
  WriteMcRegister32(Context, offset, value);
  return StepOk;
}

// ---- Global configuration ---------------------------------------------------------------------

void ProgramControllerConfig(MemInitContext *Context) {
  const MemInitSettings *settings = &Context->Settings;
  const MemInitResults *results = &Context->Results;
  const UINT32 type = results->DramType;

  // 1. The read-modify-write words.
  WriteMcRegister32(Context, McGlobalConfig501CRegister,
                    ReadMcRegister32(Context, McGlobalConfig501CRegister) & ~0x30u);
  WriteMcRegister32(Context, McGlobalConfig5018Register,
                    (ReadMcRegister32(Context, McGlobalConfig5018Register) & ~0x1Fu) | 0x13);
  WriteMcRegister32(Context, McGlobalConfig5138Register,
                    ReadMcRegister32(Context, McGlobalConfig5138Register) | 0x2400);

  // 2. 0x4C28.
  UINT32 w = 1u << 12;
  // The word is built from scratch, not read back. Bit 12 starts set, and each memory type has its
  // own condition for clearing it; bit 22 is unconditional on LPDDR3 but depends on an option bit
  // on DDR4.
  if (settings->CpuSignature == 0x406E0 && settings->CpuSteppingCode < 2) w |= 1u << 4;
  if (type == DramTypeLpddr3) {
    w |= 1u << 22;
    if (results->HighRateMode != 0) w &= ~(1u << 12);
  } else if (type == DramTypeDdr3) {
    if (settings->FeatureFlag1 != 0) w &= ~(1u << 12);
  } else if (type == DramTypeDdr4) {
    if ((ConfigU32(settings->Config, MC_OFFSET_OPTIONS2) & (1u << 10)) != 0) w |= 1u << 22;
    if (settings->FeatureFlag2 != 0) w &= ~(1u << 12);
  }
  WriteMcRegister32(Context, McGlobalConfigRegister, w);

  // 3. Constant words.
  WriteMcRegister64(Context, McGlobalConfig64Register, McGlobalConfig4C68Low, McGlobalConfig4C68High);
  WriteMcRegister64(Context, McGlobalConfig5130Register, McGlobalConfig5130Low, McGlobalConfig5130High);
  WriteMcRegister32(Context, McGlobalConfig2Register, McGlobalConfig2Value);
  WriteMcRegister32(Context, McGlobalConfig3Register, McGlobalConfig3Value);

  // 4. Per populated channel: the configuration word and the DDR4 bank map.
  const UINT32 typeCode = type == DramTypeDdr4     ? 4
                          : type == DramTypeLpddr3 ? 2
                          : results->DataRate < 1867 ? 1
                                                     : 2;
  // Without a shadow the pass is unknown, and the run is treated as not being in the first pass,
  // which leaves bit 28 clear below.
  const BOOLEAN twoPassFirst = (ConfigU8(settings->Config, MC_OFFSET_PASS_MODE) == PassModeBoth &&
                                Context->Shadow != nullptr && Context->Shadow->Pass == 0)
                                   ? 1
                                   : 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (IsChannelPopulated(results, static_cast<UINT8>(c)) == 0) continue;
    const ChannelState *channel = &results->ChannelStates[c];
    UINT32 m = type == DramTypeDdr4 ? 0x38 : type == DramTypeLpddr3 ? 0x3E : 0x39;
    // Starts at the maximum and drops to the smallest bank count among the channel's DIMMs, since
    // one bank map serves both. A DIMM with 4 x 4 banks beside one with 2 x 4 gives 8.
    UINT32 banks = 16;
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      // Only the first rank bit of each DIMM is tested, bit 0 or bit 2 of the mask, so an empty
      // slot adds no flags and cannot lower the bank count.
      if ((channel->RankMask & (1u << (FirstRankOfDimmBits * d))) == 0) continue;
      const DimmState *dimm = &channel->Dimms[d];
      if (dimm->RankMirroring != 0) m |= 1u << (8 + d);
      if (dimm->DeviceWidth == 8) m |= 1u << (10 + d);
      const UINT32 b = static_cast<UINT32>(dimm->BanksPerGroup) * dimm->BankGroups;
      if (b < banks) banks = b;
    }
    // Example: DDR4 with one mirrored x8 DIMM in slot 0 gives m = 0x38 | 0x100 | 0x400 = 0x538,
    // and with type code 4 the word is 0x4804538.
    UINT32 config = m | (typeCode << 12) | 0x4800000;
    if (twoPassFirst != 0) config |= 1u << 28;
    WriteMcRegister32(Context, McChannelRegister(McChannelConfigRegister, c), config);
    if (type == DramTypeDdr4) {
      // With fewer than 16 banks the high word repeats the low one, so its nibbles run through 0
      // to 7 again instead of 8 to 15.
      WriteMcRegister64(Context, McBankMapRegister + McBankMapStride * c, McBankMapLow,
                        banks == 16 ? McBankMapHigh16Banks : McBankMapLow);
    }
  }
}

// ---- Channel map --------------------------------------------------------------------------------

void ProgramChannelMap(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  UINT8 *config = Context->Settings.Config;

  // An unpopulated channel keeps size 0 and so takes part in the comparison below as the smaller
  // one.
  UINT32 size[MaxChannels] = {0, 0};
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (IsChannelPopulated(results, static_cast<UINT8>(c)) == 0) continue;
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) size[c] += DimmSizeMb(&results->ChannelStates[c].Dimms[d]);
  }

  UINT32 map = results->DramType & 3;
  UINT32 s;
  // The smaller channel gets MapFlag 1 and supplies s; bit 4 records that it is channel 0. On a
  // tie channel 1 takes that role.
  if (size[0] < size[1]) {
    results->ChannelStates[0].MapFlag = 1;
    results->ChannelStates[1].MapFlag = 0;
    s = size[0];
    map |= 1u << 4;
  } else {
    results->ChannelStates[0].MapFlag = 0;
    results->ChannelStates[1].MapFlag = 1;
    s = size[1];
  }
  // The smaller size goes in as whole gigabytes from bit 12, and the mask limits it to bits 12-18:
  // 8192 MB adds 0x8000.
  map |= ((s >> 10) << 12) & 0x7FFFF;

  const UINT32 options = ConfigU32(config, MC_OFFSET_OPTIONS);
  UINT32 hash = 0;
  if ((options & MC_OPTION_ADDRESS_HASH) != 0) {
    // The capped shift lands in bits 24-26 and the added 16 sets bit 28, while the mask occupies
    // bits 6-19. A shift of 3 with mask 0x30 gives 0x13000C00.
    hash = ((Min(ConfigU8(config, MC_OFFSET_HASH_SHIFT), 7) + 16) << 24) |
           (Min(ConfigU16(config, MC_OFFSET_HASH_MASK), 0x3FFF) << 6);
  }

  if ((options & MC_OPTION_UPPER_HALF_RESERVED) != 0) {
    // The reservation is applied only to channels of equal size. Otherwise the option is cleared
    // in the configuration copy, so later readers of that copy do not take it as in force.
    if (size[0] == size[1]) {
      hash |= 1u << 28;
      map |= ((static_cast<UINT32>(BitLength(s)) - 3) & 7) << 24 | 0x100;
    } else {
      ConfigSetU32(config, MC_OFFSET_OPTIONS, options & ~MC_OPTION_UPPER_HALF_RESERVED);
    }
  }

  WriteMcRegister32(Context, McAddressHashRegister, hash);
  WriteMcRegister32(Context, McChannelMapRegister, map);
}

// ---- DIMM decode ----------------------------------------------------------------------------------

StepResult ProgramChannelDimmDecode(MemInitContext *Context, UINT32 Channel) {
  if (Channel >= MaxChannels) return StepBadParameter;
  const MemInitResults *results = &Context->Results;
  const ChannelState *channel = &results->ChannelStates[Channel];
  const UINT32 options = ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS);

  // The comparison is strict, so equal DIMMs leave slot 0 as the larger one.
  const UINT32 large = DimmSizeMb(&channel->Dimms[1]) > DimmSizeMb(&channel->Dimms[0]) ? 1 : 0;
  const UINT32 word[MaxDimmsPerChannel] = {DimmDecodeWord(&channel->Dimms[0]), DimmDecodeWord(&channel->Dimms[1])};

  // The larger DIMM goes in the low half and the smaller in the high half. With word 8 in slot 0
  // and 0x410 in slot 1 the register gets 0x00080410.
  WriteMcRegister32(Context, McDimmDecodeRegister + McDecodeStride * Channel, word[large] | (word[1 - large] << 16));

  // Bits 8 and 9 of the option word move to bits 4 and 8; bit 0 tells which slot the low half of
  // the decode word describes.
  UINT32 order = large | (((options >> 8) & 1) << 4) | (((options >> 9) & 1) << 8);
  if (results->Ecc != 0) {
    order |= 1u << 12;
    DelayTicks(Context, 96);
  }
  WriteMcRegister32(Context, McDimmOrderRegister + McDecodeStride * Channel, order);

  const UINT32 type = results->DramType;
  if (type == DramTypeDdr4 || type == DramTypeLpddr3) {
    // Bits 8-9 of a decode word are a width code: 0, 1 for x16, 2 for x32 or x64. Multiplying by 5
    // copies it into bits 0-1 and 2-3, and by 80 into bits 4-5 and 6-7, so two x16 DIMMs give
    // 0x55. This word goes by slot, not by size.
    const UINT32 g = 5 * ((word[0] >> 8) & 3) + 80 * ((word[1] >> 8) & 3);
    const UINT32 base = type == DramTypeDdr4 ? 0x1200D00 : 0x200D00;
    WriteMcRegister32(Context, McChannelRegister(McDeviceWidthRegister, Channel), base | g);
  }
  return StepOk;
}
