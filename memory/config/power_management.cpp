// Power management of the memory controller.
#include "memory/config/power_management.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/memory_config.h"

namespace {

// ---- Tables ---------------------------------------------------------------------------------
// DDR3, exact key.
constexpr DimmPowerEntry Ddr3ExactTable[] = {
    {0x00669262, 4, {86, 163, 105, 7, 13}, 7},
};
// DDR3 by supply, ECC and module type.
constexpr DimmPowerEntry Ddr3MaskedTable[] = {
    {0x00000062, 3, {135, 171, 68, 5, 8}, 34},
    {0x00000042, 3, {159, 193, 68, 5, 8}, 32},
    {0x00000052, 3, {218, 242, 77, 5, 9}, 30},
};
// Taken when both DDR3 searches miss. Its key of 0 is a placeholder and is not compared with
// anything.
constexpr DimmPowerEntry Ddr3DefaultEntry = {0, 2, {152, 163, 115, 5, 9}, 52};

// An LPDDR3 entry carries two channel bytes: the first is used when exactly one channel is
// populated, the second otherwise.
constexpr Lpddr3PowerEntry Lpddr3MaskedTable[] = {
    {0x008A2601, 5, {169, 132, 238, 2, 4}, {6, 3}},
};
constexpr Lpddr3PowerEntry Lpddr3DefaultEntry = {0, 4, {107, 86, 224, 2, 3}, {10, 6}};

// DDR4 has no search tables, so every DDR4 DIMM gets this entry whatever its key. All DDR4 DIMMs
// therefore share weight 5 and need no scaling.
constexpr DimmPowerEntry Ddr4DefaultEntry = {0, 5, {200, 150, 143, 7, 11}, 0};

// The order must match the Values array of the table entries, because value i goes to register i.
constexpr UINT32 McDimmPowerRegisters[5] = {McDimmPowerA, McDimmPowerB, McDimmPowerC, McDimmPowerD,
                                            McDimmPowerE};

// The levels run from most to least specific. The lookup compares them with <=, so their numeric
// order matters.
constexpr UINT8 LevelExact = 0;
constexpr UINT8 LevelMasked = 1;
constexpr UINT8 LevelDefault = 2;

// The whole signature is compared, so a value with a nonzero stepping in its low four bits does
// not match.
BOOLEAN IsClassASignature(UINT32 Signature) { return (Signature == 0x406E0 || Signature == 0x806E0) ? 1 : 0; }

// An out-of-range profile falls back to the SPD one, which keeps the result usable as an index
// into VddMv.
UINT8 SelectedProfile(const MemInitContext *Context) {
  const UINT8 profile = Context->Settings.Config[MC_OFFSET_TIMING_PROFILE];
  return profile < TimingProfileCount ? profile : static_cast<UINT8>(TimingProfileSpd);
}

// What one DIMM takes from its table entry.
struct DimmPower {
  // Stays 0 for an empty slot or a memory type without tables. Later steps test this flag before
  // they use Weight.
  BOOLEAN Found;
  UINT8 Weight;
  UINT8 Values[5];
  UINT8 ChannelByte;
};

// Copies the values because ProgramDimmPowerTable scales them in place, while the tables are
// constant and shared by DIMMs.
void TakeEntry(DimmPower *Out, UINT8 Weight, const UINT8 *Values, UINT8 ChannelByte) {
  Out->Found = 1;
  Out->Weight = Weight;
  for (UINT32 i = 0; i < 5; i++) Out->Values[i] = Values[i];
  Out->ChannelByte = ChannelByte;
}

// Gives the first entry whose key is equal, or null. The caller must already have masked the key
// for a masked table.
const DimmPowerEntry *FindEntry(const DimmPowerEntry *Table, UINT32 Count, UINT32 Key) {
  for (UINT32 i = 0; i < Count; i++) {
    if (Table[i].Key == Key) return &Table[i];
  }
  return nullptr;
}

const Lpddr3PowerEntry *FindEntry(const Lpddr3PowerEntry *Table, UINT32 Count, UINT32 Key) {
  for (UINT32 i = 0; i < Count; i++) {
    if (Table[i].Key == Key) return &Table[i];
  }
  return nullptr;
}

// Searches from the starting level upward; the default level always matches.
void LookUpDimmPower(const MemInitContext *Context, UINT32 DramType, UINT32 Key, UINT8 Level, DimmPower *Out) {
  // A memory type that matches none of the three branches leaves Out untouched, so Found keeps the
  // 0 the caller initialised it with.
  if (DramType == DramTypeDdr3) {
    const DimmPowerEntry *entry = nullptr;
    if (Level <= LevelExact) entry = FindEntry(Ddr3ExactTable, sizeof(Ddr3ExactTable) / sizeof(Ddr3ExactTable[0]), Key);
    // Reached either after a miss in the exact table or directly when the starting level skipped
    // that table.
    if (entry == nullptr && Level <= LevelMasked) {
      entry = FindEntry(Ddr3MaskedTable, sizeof(Ddr3MaskedTable) / sizeof(Ddr3MaskedTable[0]),
                        Key & PowerKeyDdr3Level1Mask);
    }
    if (entry == nullptr) entry = &Ddr3DefaultEntry;
    TakeEntry(Out, entry->Weight, entry->Values, entry->ChannelByte);
  } else if (DramType == DramTypeLpddr3) {
    const Lpddr3PowerEntry *entry = nullptr;
    if (Level <= LevelMasked) {
      entry = FindEntry(Lpddr3MaskedTable, sizeof(Lpddr3MaskedTable) / sizeof(Lpddr3MaskedTable[0]),
                        Key & PowerKeyLpddr3Level1Mask);
    }
    if (entry == nullptr) entry = &Lpddr3DefaultEntry;
    const UINT8 x = Context->Results.PopulatedChannels == 1 ? entry->ChannelByte[0] : entry->ChannelByte[1];
    TakeEntry(Out, entry->Weight, entry->Values, x);
  } else if (DramType == DramTypeDdr4) {
    TakeEntry(Out, Ddr4DefaultEntry.Weight, Ddr4DefaultEntry.Values, Ddr4DefaultEntry.ChannelByte);
  }
}

// Picks the first table worth searching. An unlisted supply voltage goes straight to the default.
// An unlisted data rate rules out only the exact DDR3 table, since the masked one does not depend
// on the rate. DDR3 at 1350 mV and 1067 starts at 0, at 1350 mV and 2400 at 1, and at 1600 mV at
// 2.
UINT8 StartingLevel(UINT32 DramType, UINT32 Millivolts, UINT32 DataRate) {
  UINT8 level = DramType == DramTypeDdr3 ? LevelExact : DramType == DramTypeLpddr3 ? LevelMasked : LevelDefault;
  if (PowerSupplyCode(Millivolts) == 4) level = LevelDefault;
  if (PowerDataRateCode(DataRate) == 0) {
    const UINT8 raised = DramType == DramTypeDdr3 ? LevelMasked : LevelDefault;
    // The level is only raised here, so a default forced by the voltage is not undone by the data
    // rate.
    if (raised > level) level = raised;
  }
  return level;
}

// Reduces a flag to 0 or 1 so that callers can shift it to a register position unrelated to its
// position in the option word.
UINT8 Bit(UINT32 Word, UINT32 Mask) { return (Word & Mask) != 0 ? 1 : 0; }

}  // namespace

// ---- Keys -----------------------------------------------------------------------------------

UINT8 PowerSupplyCode(UINT32 Millivolts) {
  // Only exact values are recognised. Code 4 stands for any other voltage and makes StartingLevel
  // skip the searches.
  switch (Millivolts) {
    case 1200: return 1;
    case 1350: return 2;
    case 1500: return 3;
    default: return 4;
  }
}

UINT8 PowerDataRateCode(UINT32 DataRate) {
  // Exact match only: 1066 gives 0 just as an unlisted rate does.
  switch (DataRate) {
    case 1067: return 3;
    case 1333: return 5;
    case 1600: return 7;
    case 1867: return 9;
    case 2133: return 11;
    default: return 0;
  }
}

// Packs the DIMM's properties into the key the tables are searched with. The exact DDR3 key
// 0x00669262 unpacks to supply code 2 (1350 mV), no ECC, module type 3, width code 1, one rank,
// one DIMM in the channel, rate code 3 (1067) and density code 3.
UINT32 BuildDimmPowerKey(const MemInitContext *Context, UINT8 Channel, UINT8 Dimm) {
  const ChannelState *channel = &Context->Results.ChannelStates[Channel];
  const DimmState *dimm = &channel->Dimms[Dimm];
  UINT32 moduleType = dimm->ModuleType;
  // Types 8 and 9 share the table entries of type 3.
  if (moduleType == 8 || moduleType == 9) moduleType = 3;
  UINT32 key = PowerSupplyCode(dimm->VddMv[SelectedProfile(Context)]) & 0xFu;
  // Each field is masked to its width before the shift, so a large value cannot spill into its
  // neighbour.
  key |= (dimm->EccCapable != 0 ? 1u : 0u) << 4;
  key |= (moduleType & 0xFu) << 5;
  key |= (dimm->DeviceWidthCode & 7u) << 9;
  key |= (dimm->RankCount & 7u) << 12;
  // The count belongs to the channel, so adding a second DIMM changes the key of the first one
  // too.
  key |= (channel->DimmCount & 3u) << 15;
  key |= (PowerDataRateCode(Context->Results.DataRate) & 0xFu) << 17;
  key |= (dimm->DensityCode & 7u) << 21;
  return key;
}

// Equal bytes pass through unchanged, even if they are not a multiple of 8. Different ones give
// the mean, rounded up, then raised to a multiple of 8: 7 and 34 give 21, then 24.
UINT8 CombineChannelPowerBytes(UINT8 First, UINT8 Second) {
  if (First == Second) return First;
  const UINT32 mean = (static_cast<UINT32>(First) + Second + 1) / 2;
  // The cap prevents a wrap: a mean of 249 would round up to 256, which becomes 0 in a byte.
  if (mean >= 248) return 248;
  return static_cast<UINT8>((mean + 7) & ~7u);
}

// ---- Operations -----------------------------------------------------------------------------

void ProgramReg4C40(MemInitContext *Context) {
  const UINT8 *cfg = Context->Settings.Config;
  const BOOLEAN classA = IsClassASignature(Context->Settings.CpuSignature);
  UINT32 idle = cfg[MC_OFFSET_POWER_DOWN_IDLE];
  // A configured 0 means default, not an idle count of zero.
  if (idle == 0) idle = classA ? 64 : 128;
  UINT32 mode = 0;
  // Values other than 1, 6 and 255 leave the mode bits at 0; 255 selects by processor and memory
  // type.
  switch (cfg[MC_OFFSET_POWER_DOWN_MODE]) {
    case 1: mode = PowerDownModeBits1; break;
    case 6: mode = PowerDownModeBits6; break;
    case 255:
      mode = (classA && Context->Results.DramType != DramTypeLpddr3) ? PowerDownModeBits6 : PowerDownModeBits2;
      break;
    default: break;
  }
  // The register is replaced as a whole, without reading it first. The idle count comes from a
  // byte or a default of at most 128, so it stays within bits 0-7.
  WriteMcRegister32(Context, McPowerDownIdleRegister, idle | mode);
}

StepResult ProgramDimmPowerTable(MemInitContext *Context) {
  // With the user profile no register is written here, so the values already in the controller
  // stay.
  if (Context->Settings.Config[MC_OFFSET_TIMING_PROFILE] == TimingProfileUser) return StepOk;
  const MemInitResults *results = &Context->Results;
  const UINT8 profile = SelectedProfile(Context);

  // 1, 2. Every populated DIMM's entry, and the smallest weight class.
  DimmPower power[MaxChannels][MaxDimmsPerChannel] = {};
  // 255 marks that no entry has been found yet; the table weights are all far below it.
  UINT8 minWeight = 255;
  for (UINT8 c = 0; c < MaxChannels; c++) {
    if (results->ChannelStates[c].Status != SlotPresent) continue;
    for (UINT8 d = 0; d < MaxDimmsPerChannel; d++) {
      const DimmState *dimm = &results->ChannelStates[c].Dimms[d];
      if (dimm->Status != SlotPresent) continue;
      const UINT8 level = StartingLevel(results->DramType, dimm->VddMv[profile], results->DataRate);
      LookUpDimmPower(Context, results->DramType, BuildDimmPowerKey(Context, c, d), level, &power[c][d]);
      if (power[c][d].Found && power[c][d].Weight < minWeight) minWeight = power[c][d].Weight;
    }
  }
  // No DIMM had an entry: the controller keeps its own values.
  if (minWeight == 255) return StepOk;

  // 3, 4. Values of the heavier DIMMs scaled down to the lightest class; the channel byte.
  UINT8 channelBytes[MaxChannels] = {0, 0};
  // Needs a second pass because the smallest weight is known only after the DIMMs of both channels
  // have been looked up.
  for (UINT8 c = 0; c < MaxChannels; c++) {
    if (results->ChannelStates[c].Status != SlotPresent) continue;
    UINT32 dimms = 0;
    for (UINT8 d = 0; d < MaxDimmsPerChannel; d++) {
      DimmPower *p = &power[c][d];
      if (!p->Found) continue;
      dimms++;
      // The controller gets a single weight class, so values from a heavier class must be
      // converted to it. Each step of weight halves them.
      if (p->Weight > minWeight) {
        const UINT32 shift = static_cast<UINT32>(p->Weight - minWeight);
        for (UINT32 i = 0; i < 5; i++) {
          // The addition is done in 32 bits, so 255 does not wrap to 0. With weight 4 against a
          // minimum of 3, 86 becomes 87 >> 1 = 43 and 7 becomes 4.
          p->Values[i] = static_cast<UINT8>((static_cast<UINT32>(p->Values[i]) + 1) >> shift);
        }
      }
    }
    const UINT8 x0 = power[c][0].Found ? power[c][0].ChannelByte : 0;
    const UINT8 x1 = power[c][1].Found ? power[c][1].ChannelByte : 0;
    // Only two DIMMs are averaged. With one, the missing DIMM counts as 0 and the larger byte is
    // simply that of the DIMM present.
    if (dimms == 2) {
      channelBytes[c] = CombineChannelPowerBytes(x0, x1);
    } else {
      channelBytes[c] = x0 > x1 ? x0 : x1;
    }
    for (UINT32 i = 0; i < 5; i++) {
      // DIMM 0 takes the low byte and DIMM 1 the high byte. An empty slot contributes 0 because
      // the array starts zeroed.
      const UINT32 value = static_cast<UINT32>(power[c][0].Values[i]) | (static_cast<UINT32>(power[c][1].Values[i]) << 8);
      WriteMcRegister32(Context, McDimmPowerRegisters[i] + McChannelStride * c, value);
    }
  }

  // 5.
  WriteMcRegister32(Context, McPowerChannelWeights, (static_cast<UINT32>(channelBytes[1]) << 8) | channelBytes[0]);
  // Must be the same minimum the values were scaled to, or the per-DIMM registers would be read in
  // the wrong unit.
  WriteMcRegister32(Context, McPowerWeightClass, minWeight);
  return StepOk;
}

void EFIAPI ProgramPowerManagementConfig(MemInitContext *Context) {
  // Reads the working configuration, so changes made by ApplyDramVendorDateWorkaround take effect
  // only if that ran earlier.
  const UINT8 *cfg = Context->Settings.Config;
  const UINT32 option = ConfigU32(cfg, MC_OFFSET_OPTIONS);
  const UINT32 option2 = ConfigU32(cfg, MC_OFFSET_OPTIONS2);
  const UINT32 type = Context->Results.DramType;
  // When set, the weight class, channel weights and per-DIMM registers come from the
  // configuration. These are the registers ProgramDimmPowerTable writes, so whichever function
  // runs last decides them. When clear, they are left alone here.
  const BOOLEAN manual = Bit(option, MC_OPTION_MANUAL_POWER);

  // 1.
  if (manual) {
    WriteMcRegister32(Context, McPowerWeightClass, cfg[MC_OFFSET_POWER_WEIGHT_CLASS] & 7u);
    WriteMcRegister32(Context, McPowerChannelWeights,
                      (static_cast<UINT32>(cfg[MC_OFFSET_POWER_CHANNEL1_WEIGHT]) << 8) |
                          cfg[MC_OFFSET_POWER_CHANNEL0_WEIGHT]);
  }

  // 2, 3.
  WriteMcRegister32(Context, McPowerThrottleA,
                    ((cfg[91] & 0x1Fu) << 17) | ((cfg[90] & 3u) << 22) | (ConfigU16(cfg, 94) & 0x7FFFu) |
                        (static_cast<UINT32>(Bit(option, MC_OPTION_THROTTLE_A_BIT15)) << 15));
  // Same layout as the A word, plus a flag in bit 31: a 15-bit word in bits 0-14, a flag in bit
  // 15, five bits at 17-21 and two at 22-23. Bit 16 is written as 0.
  WriteMcRegister32(Context, McPowerThrottleB,
                    ((cfg[89] & 0x1Fu) << 17) | ((cfg[88] & 3u) << 22) | (ConfigU16(cfg, 92) & 0x7FFFu) |
                        (static_cast<UINT32>(Bit(option, MC_OPTION_THROTTLE_B_BIT15)) << 15) |
                        (static_cast<UINT32>(Bit(option, MC_OPTION_THROTTLE_B_BIT31)) << 31));

  // 4.
  for (UINT32 i = 0; i < 4; i++) {
    // Eight consecutive 16-bit words starting at offset 96 spread over two groups of four 32-bit
    // registers, the second group starting at offset 104.
    WriteMcRegister32(Context, McPowerLimit0 + 4 * i, ConfigU16(cfg, 96 + 2 * i));
    WriteMcRegister32(Context, McPowerLimit4 + 4 * i, ConfigU16(cfg, 104 + 2 * i));
  }

  // 5.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsChannelPopulated(&Context->Results, static_cast<UINT8>(c))) continue;
    const UINT32 base = McChannelStride * c;
    if (manual) {
      // The configuration holds two bytes per channel, DIMM 0 first, so channel 1 reads offsets
      // 114 and 115. Registers E and D take six bits per DIMM.
      WriteMcRegister32(Context, McDimmPowerE + base, ((cfg[113 + 2 * c] & 0x3Fu) << 8) | (cfg[112 + 2 * c] & 0x3Fu));
      WriteMcRegister32(Context, McDimmPowerD + base, ((cfg[117 + 2 * c] & 0x3Fu) << 8) | (cfg[116 + 2 * c] & 0x3Fu));
      // C, A and B use the full byte of each DIMM, so the 16-bit word can be written unmasked.
      WriteMcRegister32(Context, McDimmPowerC + base, ConfigU16(cfg, 120 + 2 * c));
      WriteMcRegister32(Context, McDimmPowerA + base, ConfigU16(cfg, 124 + 2 * c));
      WriteMcRegister32(Context, McDimmPowerB + base, ConfigU16(cfg, 128 + 2 * c));
    }
    // LPDDR3 has its own configuration byte and its own enable option; other types share the
    // second pair.
    const BOOLEAN lp = type == DramTypeLpddr3 ? 1 : 0;
    const UINT32 value = lp ? cfg[MC_OFFSET_POWER_CHANNEL_BYTE_LP] : cfg[MC_OFFSET_POWER_CHANNEL_BYTE];
    const UINT32 enable = Bit(option, lp ? MC_OPTION_CHANNEL_POWER_LP : MC_OPTION_CHANNEL_POWER);
    const UINT32 old = ReadMcRegister32(Context, McChannelPowerControl + base);
    // The mask covers the byte in bits 16-23 and the enable in bit 24. The remaining bits keep
    // what was read.
    WriteMcRegister32(Context, McChannelPowerControl + base, (old & ~0x01FF0000u) | (value << 16) | (enable << 24));
  }

  // 6.
  WriteMcRegister32(Context, McPowerCommand,
                    ConfigU16(cfg, MC_OFFSET_POWER_COMMAND_WORD) |
                        (static_cast<UINT32>(Bit(option, MC_OPTION_POWER_COMMAND_BIT16)) << 16));

  // 7. Bits 0-4 always; bits 6-8 by the memory type.
  UINT32 mask = 0x1Fu;
  UINT32 bits = static_cast<UINT32>(Bit(option, MC_OPTION_POWER_CONTROL_BIT0)) |
                (static_cast<UINT32>(Bit(option, MC_OPTION_POWER_CONTROL_BIT1)) << 1) |
                ((cfg[MC_OFFSET_POWER_POLICY] & 3u) << 2) |
                (static_cast<UINT32>(Bit(option, MC_OPTION_POWER_CONTROL_BIT4)) << 4);
  // The option is inverted: setting it turns bit 7 off.
  const UINT32 bit7 = Bit(option2, MC_OPTION2_POWER_CONTROL_BIT7_OFF) ? 0 : 1;
  if (type == DramTypeDdr4) {
    const MemInitResults *r = &Context->Results;
    mask |= (1u << 8) | (1u << 7);
    // Bit 8 is set only while both fix fields are 0; either one being nonzero clears it.
    bits |= (r->VendorFixA == 0 && r->VendorFixB == 0 ? 1u : 0u) << 8;
    bits |= bit7 << 7;
  } else if (type == DramTypeLpddr3) {
    mask |= (1u << 7) | (1u << 6);
    bits |= bit7 << 7;
    bits |= static_cast<UINT32>(Bit(option, MC_OPTION_POWER_CONTROL_BIT6_LP)) << 6;
  }
  // LPDDR3 drives bit 6 from a separate option, so it is left out here.
  if (type == DramTypeDdr3 || type == DramTypeDdr4) {
    mask |= 1u << 6;
    bits |= static_cast<UINT32>(Bit(option, MC_OPTION_POWER_CONTROL_BIT6)) << 6;
  }
  const UINT32 old = ReadMcRegister32(Context, McPowerControl);
  // Only bits in the mask change. On DDR3, for example, bits 7 and 8 keep their old value.
  WriteMcRegister32(Context, McPowerControl, (old & ~mask) | bits);
}

UINT32 ApplyDramVendorDateWorkaround(MemInitContext *Context) {
  // Both outcomes return StepOk, so the caller cannot tell from the result whether the workaround
  // was applied.
  MemInitSettings *settings = &Context->Settings;
  const MemInitResults *results = &Context->Results;

  // 1. Only channels with two DIMMs count.
  BOOLEAN match = 0;
  // One matching DIMM is enough, and the search ends with its channel. The changes below are then
  // not limited to that channel.
  for (UINT32 c = 0; c < MaxChannels && !match; c++) {
    if ((results->ChannelMask & (1u << c)) == 0 || results->ChannelStates[c].DimmCount != 2) continue;
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      const UINT8 *spd = settings->ChannelInputs[c].Dimms[d].SpdImage;
      // Either of two ID pairs may match. Both bytes of a pair must agree.
      const BOOLEAN maker = (spd[350] == VendorWorkaroundMaker[0] && spd[351] == VendorWorkaroundMaker[1]) ||
                            (spd[320] == VendorWorkaroundMaker[0] && spd[321] == VendorWorkaroundMaker[1]);
      // Byte 323 goes in the high half, so it outweighs byte 324 and a plain comparison puts the
      // combined values in order.
      const UINT32 date = (static_cast<UINT32>(spd[323]) << 8) | spd[324];
      if (maker && date < VendorWorkaroundDateLimit) match = 1;
    }
  }
  if (!match) return StepOk;

  // 2, 3. The working copy of the configuration.
  UINT8 *cfg = settings->Config;
  const UINT8 mode = cfg[MC_OFFSET_VENDOR_WORKAROUND_MODE];
  // Only mode 0 changes the policy and the option word. Other modes keep the configured choices.
  if (mode == 0) {
    cfg[MC_OFFSET_POWER_POLICY] = 2;
    UINT32 option = ConfigU32(cfg, MC_OFFSET_OPTIONS);
    // Clearing the manual option also makes ProgramPowerManagementConfig leave the weight and
    // per-DIMM registers alone.
    option &= ~(MC_OPTION_POWER_CONTROL_BIT1 | MC_OPTION_MANUAL_POWER);
    option |= MC_OPTION_POWER_CONTROL_BIT0;
    ConfigSetU32(cfg, MC_OFFSET_OPTIONS, option);
  }
  // Done in every mode. On DDR4 and LPDDR3 it makes ProgramPowerManagementConfig set bit 7 of the
  // power control register.
  ConfigSetU32(cfg, MC_OFFSET_OPTIONS2, ConfigU32(cfg, MC_OFFSET_OPTIONS2) & ~MC_OPTION2_POWER_CONTROL_BIT7_OFF);

  // 4, 5.
  WriteMcRegister32(Context, 0x4C2C, ReadMcRegister32(Context, 0x402C) | 1u);
  // Covers each populated channel, including those whose DIMMs did not match.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    if (!IsChannelPopulated(results, static_cast<UINT8>(c))) continue;
    const UINT32 base = McChannelStride * c;
    // Clears bits 8-24 and keeps bits 0-7 and 25-31.
    WriteMcRegister32(Context, 0x4210 + base, ReadMcRegister32(Context, 0x4210 + base) & 0xFE0000FFu);
    if (mode == 1) WriteMcRegister32(Context, 0x43FC + base, ReadMcRegister32(Context, 0x43FC + base) | 0x100u);
  }
  return StepOk;
}
