// The early configuration steps: mailbox settings, run-time options and the host
// bridge's capabilities.
#include "memory/core/early_config.h"

#include "base/base.h"
#include "memory/context.h"
#include "memory/core/max_frequency.h"
#include "memory/dimm.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "services/reset.h"

namespace {

constexpr UINT32 MailboxFieldCount = 4;
constexpr UINT32 MailboxFieldMask = 7;
constexpr UINT32 MailboxFieldsMask = 0xFFF;  // bits 0-11: the four 3-bit fields

constexpr UINT32 HighRateModeMinimum = 2133;

// ChannelSizeLimitMb by capability A bits 19-20.
constexpr UINT32 ChannelSizeLimits[4] = {32768, 8192, 4096, 2048};

// Option word bit 30: one DIMM per channel. Second option word bit 0: summarise the
// DIMMs' auto self-refresh support.
constexpr UINT32 OptionOneDimmPerChannel = 1u << 30;
constexpr UINT32 Option2AutoSelfRefreshSummary = 1u << 0;

constexpr UINT16 CommandRate1 = 1;
constexpr UINT16 CommandRate2 = 2;
constexpr UINT32 LaneCountEcc = 9;
constexpr UINT32 LaneCountNoEcc = 8;

// The register replaces the configured size only when its low half is zero and its high half is
// above 1: 0x00080000 gives 8, while 0x00010000 keeps Fallback.
UINT8 ExtraRegionSize(MemInitContext *Context, UINT32 Offset, UINT8 Fallback) {
  const MemInitSettings *settings = &Context->Settings;
  const UINT32 value = settings->Services->HostMmioRead32(settings->AuxMmioBase + Offset);
  if ((value & 0xFFFF) == 0 && (value >> 16) > 1) return static_cast<UINT8>(value >> 16);
  return Fallback;
}

// Whether the channel has to run at command rate 2 with the SPD timings.
BOOLEAN SpdTimingsNeedCommandRate2(const MemInitContext *Context, const ChannelState *Channel) {
  const UINT32 rate = Context->Results.DataRate;
  switch (Context->Results.DramType) {
    case DramTypeDdr4:
      // DDR4 at 2400 needs rate 2 on either CPU class; at 2133 it does so only when CpuClassA is
      // 0.
      if (rate > 2133) return 1;
      return (rate >= 1333 && Context->Settings.CpuClassA == 0) ? 1 : 0;
    case DramTypeDdr3:
      if (rate > 1867) return 1;
      // DDR3 at 1600 needs rate 2 with two DIMMs but not with one.
      return (Channel->DimmCount >= 2 && rate >= 1333) ? 1 : 0;
    default:
      return 0;
  }
}

// Counts by current status, so a DIMM that has been disabled no longer counts.
UINT32 PopulatedDimmCount(const ChannelState *Channel) {
  UINT32 count = 0;
  for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
    if (Channel->Dimms[dimm].Status == SlotPresent) count++;
  }
  return count;
}

// Clears sizes and ranks along with the status of each present DIMM. Slots in another state are
// left as they are.
void DisableChannel(ChannelState *Channel) {
  Channel->Status = SlotDisabled;
  Channel->RankMask = 0;
  for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
    DimmState *state = &Channel->Dimms[dimm];
    if (state->Status != SlotPresent) continue;
    state->Status = SlotDisabled;
    state->SizeMb = 0;
    state->RankCount = 0;
  }
}

// Keeps only the largest populated DIMM of the channel (the first of equal ones).
void KeepLargestDimm(ChannelState *Channel) {
  // A negative value means no populated DIMM has been met yet. It is tested first below, so Dimms
  // is not indexed with -1.
  INT32 keep = -1;
  for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
    const DimmState *state = &Channel->Dimms[dimm];
    if (state->Status != SlotPresent) continue;
    if (keep < 0 || state->SizeMb > Channel->Dimms[keep].SizeMb) keep = static_cast<INT32>(dimm);
  }
  for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
    DimmState *state = &Channel->Dimms[dimm];
    // Only the status changes here; unlike in DisableChannel, the size and rank count of a dropped
    // DIMM stay stored.
    if (state->Status == SlotPresent && static_cast<INT32>(dimm) != keep) state->Status = SlotDisabled;
  }
}

}  // namespace

UINT32 UpdateMailboxConfigWithReset(MemInitContext *Context) {
  const MemInitSettings *settings = &Context->Settings;
  const HostServices *services = settings->Services;
  const UINT8 *fields = settings->Config + MC_OFFSET_MAILBOX_FIELDS;

  // Without the capability bit the mailbox is not touched at all.
  if ((ReadHostBridgeRegister(Context, HostCapabilityA) & CapAMailboxOption) == 0) return StepOk;

  UINT32 data = 0;
  UINT32 status = 0;
  services->CpuMailboxRead(MailboxInterface, MailboxReadMemorySettings, &data, &status);
  if (status != 0) return StepOk;

  // Only the low three bits of each configuration byte can be stored, so only they are
  // compared: a byte above 7 would otherwise never match and reset on every boot.
  UINT32 wanted = 0;
  for (UINT32 field = 0; field < MailboxFieldCount; field++) {
    // Field n lands at bit 3 * n: bytes 1, 2, 3, 4 give 1 + 16 + 192 + 2048 = 0x8D1.
    wanted |= static_cast<UINT32>(fields[field] & MailboxFieldMask) << (3 * field);
  }
  // This comparison ends the reset cycle: once the mailbox reads back the wanted fields, the next
  // boot returns here.
  if ((data & MailboxFieldsMask) == wanted) return StepOk;

  // Bits 12 and up are written back as they were read, so only the four fields change.
  services->CpuMailboxWrite(MailboxInterface, MailboxWriteMemorySettings, (data & ~MailboxFieldsMask) | wanted,
                            &status);
  if (status != 0) return StepOk;
  // The reset is reached only when the write and this following read both report no error; the
  // value read is not compared.
  services->CpuMailboxRead(MailboxInterface, MailboxReadMemorySettings, &data, &status);
  if (status != 0) return StepOk;

  // The new settings take effect with a platform reset.
  services->HostIoWrite8(RESET_CONTROL_PORT, ResetControlPrepare);
  services->HostIoWrite8(RESET_CONTROL_PORT, RESET_CONTROL_WARM);
  // Keeps the processor from running on with the old settings until the reset takes hold.
  CpuDeadLoop();
}

// Needs DataRate to be set already. Ecc is only the requested state here;
// ApplyControllerCapabilities may still change it.
UINT32 LoadRuntimeOptions(MemInitContext *Context) {
  const MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  const UINT8 *config = settings->Config;

  results->Ecc = (ConfigU32(config, MC_OFFSET_OPTIONS) & MC_OPTION_ECC) != 0 ? 1 : 0;
  results->VoltageChanged = 0;
  results->ExtraRegions = ConfigU8(config, MC_OFFSET_EXTRA_REGIONS);
  results->RegionSizeB = ExtraRegionSize(Context, AuxRegionSizeB, ConfigU8(config, MC_OFFSET_REGION_SIZE_B));
  results->RegionSizeA = ExtraRegionSize(Context, AuxRegionSizeA, ConfigU8(config, MC_OFFSET_REGION_SIZE_A));
  results->HighRateMode = (settings->HighRateFeature != 0 && results->DataRate >= HighRateModeMinimum) ? 1 : 0;
  return StepOk;
}

// The order matters. The memory type is checked before any result is changed, then ECC and command
// rates are settled and sizes summed. Only then are surplus channels and DIMMs disabled, and the
// self-refresh summary comes last so that it covers just what is still enabled.
UINT32 ApplyControllerCapabilities(MemInitContext *Context) {
  const MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  const UINT8 *config = settings->Config;

  const UINT32 capA = ReadHostBridgeRegister(Context, HostCapabilityA);
  const UINT32 capB = ReadHostBridgeRegister(Context, HostCapabilityB);
  const UINT32 deviceEnable = ReadHostBridgeRegister(Context, HostDeviceEnableRegister);

  // Memory type.
  BOOLEAN allowed = 0;
  // The DDR3 permission sits in capability A, those of DDR4 and LPDDR3 in capability B. An
  // unlisted type keeps allowed at 0 and fails the step.
  switch (results->DramType) {
    case DramTypeDdr3: allowed = (capA & CapADdr3Allowed) != 0 ? 1 : 0; break;
    case DramTypeDdr4: allowed = (capB & CapBDdr4Allowed) != 0 ? 1 : 0; break;
    case DramTypeLpddr3: allowed = (capB & CapBLpddr3Allowed) != 0 ? 1 : 0; break;
    default: break;
  }
  if (!allowed) return StepNoDimm;

  // Integrated graphics memory.
  if ((capA & CapANoGraphicsMemory) == 0 && (deviceEnable & HostDeviceEnableGraphics) != 0) {
    results->MemoryMap.GraphicsMemorySizeMb = settings->GraphicsMemoryMb;
    results->MemoryMap.GraphicsTableSizeMb = settings->GraphicsTableMb;
  } else {
    results->MemoryMap.GraphicsMemorySizeMb = 0;
    results->MemoryMap.GraphicsTableSizeMb = 0;
  }

  // The mask keeps the index within the four entries; code 2, for example, limits a channel to
  // 4096 MB.
  results->ChannelSizeLimitMb = ChannelSizeLimits[(capA >> CapAChannelSizeShift) & 3];

  const BOOLEAN oneChannel = (capA & CapAOneChannel) != 0 ? 1 : 0;
  // Any one of the three sources is enough: the capability bit, the option bit or a nonzero
  // CpuClassA.
  const BOOLEAN oneDimm = ((capA & CapAOneDimmPerChannel) != 0 ||
                           (ConfigU32(config, MC_OFFSET_OPTIONS) & OptionOneDimmPerChannel) != 0 ||
                           settings->CpuClassA != 0)
                              ? 1
                              : 0;
  const BOOLEAN rate2 = (capA & CapACommandRate2) != 0 ? 1 : 0;
  const BOOLEAN eccForced = (capA & CapAEccForcedOn) != 0 ? 1 : 0;
  if (eccForced) results->Ecc = 1;
  // Forced on wins over forced off, and the requested Ecc counts only when neither bit is set.
  const BOOLEAN eccOn = eccForced ? 1 : (capA & CapAEccForcedOff) != 0 ? 0 : (results->Ecc != 0 ? 1 : 0);
  if (!eccOn) results->Ecc = 0;

  UINT32 profile = ConfigU8(config, MC_OFFSET_TIMING_PROFILE);
  // The profile indexes the Timings arrays below, so an out-of-range configuration byte falls back
  // to the SPD profile.
  if (profile >= TimingProfileCount) profile = TimingProfileSpd;

  // Command rate and ECC, channel by channel.
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    ChannelState *state = &results->ChannelStates[channel];
    if (state->Status != SlotPresent) continue;
    TimingSet *timings = &state->Timings[profile];
    // The rule by memory type and data rate applies to the SPD profile only; for other profiles
    // just the capability bit can ask for rate 2.
    const BOOLEAN needRate2 = rate2 || (profile == TimingProfileSpd && SpdTimingsNeedCommandRate2(Context, state));
    // Only raises the rate: 1 becomes 2, but 3 stays 3.
    if (needRate2 && timings->CommandRate < CommandRate2) timings->CommandRate = CommandRate2;
    for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      DimmState *dimmState = &state->Dimms[dimm];
      if (dimmState->Status != SlotPresent) continue;
      dimmState->Timings[profile].CommandRate = timings->CommandRate;
      if (!eccOn) {
        dimmState->EccCapable = 0;
        dimmState->LaneCount = LaneCountNoEcc;
      } else if (dimmState->EccCapable != 0) {
        dimmState->LaneCount = LaneCountEcc;
      } else if (eccForced) {
        // Forced ECC cannot be dropped, so a DIMM without it ends the whole step with an error
        // instead of turning ECC off.
        dimmState->Status = SlotDisabled;
        return StepUnsupportedDimm;
      } else {
        dimmState->LaneCount = LaneCountNoEcc;
        // When ECC is merely requested, one DIMM without it turns it off for the whole controller.
        results->Ecc = 0;
      }
    }
  }

  // Both channels run at the largest command rate either needs (1, 2 or 3 clocks): a
  // channel that needs 3N must not be brought down to 2N by its neighbour.
  UINT16 commandRate = CommandRate1;
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    const UINT16 rate = results->ChannelStates[channel].Timings[profile].CommandRate;
    if (rate > commandRate) commandRate = rate;
  }
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    // Channels at 1 and 2 both end at 2. As the search starts from 1, a stored rate of 0 becomes
    // at least 1.
    results->ChannelStates[channel].Timings[profile].CommandRate = commandRate;
  }

  // Taken after the channel loop because a DIMM without ECC may have cleared Ecc there.
  results->LaneCount = static_cast<UINT8>(results->Ecc == 1 ? LaneCountEcc : LaneCountNoEcc);

  // Provisional sizes (the memory map sums them again) and the biggest channel.
  results->MemoryMap.TotalMemoryMb = 0;
  // Stays negative until the first present channel is found, which then becomes the one to beat.
  INT32 biggest = -1;
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    ChannelState *state = &results->ChannelStates[channel];
    if (state->Status != SlotPresent) continue;
    state->SizeMb = 0;
    for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
      if (state->Dimms[dimm].Status == SlotPresent) state->SizeMb += state->Dimms[dimm].SizeMb;
    }
    results->MemoryMap.TotalMemoryMb += state->SizeMb;
    if (biggest < 0) {
      biggest = static_cast<INT32>(channel);
      continue;
    }
    const ChannelState *best = &results->ChannelStates[biggest];
    // On equal sizes the earlier channel stays, unless only one DIMM per channel may remain. Then
    // the one with fewer DIMMs wins, as it loses less: a single 16384 MB DIMM is kept whole, while
    // two of 8192 MB would be cut to one.
    if (state->SizeMb > best->SizeMb ||
        (state->SizeMb == best->SizeMb && oneDimm && PopulatedDimmCount(state) < PopulatedDimmCount(best))) {
      biggest = static_cast<INT32>(channel);
    }
  }

  // The sizes were summed above, so the provisional total still includes what is disabled from
  // here on.
  if (oneChannel) {
    for (UINT32 channel = 0; channel < MaxChannels; channel++) {
      ChannelState *state = &results->ChannelStates[channel];
      if (state->Status == SlotPresent && static_cast<INT32>(channel) != biggest) DisableChannel(state);
    }
  }

  // Runs after the channel choice, which compared the channels with all their DIMMs.
  if (oneDimm) {
    for (UINT32 channel = 0; channel < MaxChannels; channel++) {
      ChannelState *state = &results->ChannelStates[channel];
      if (state->Status == SlotPresent) KeepLargestDimm(state);
    }
  }

  // Without the option bit AllAutoSelfRefresh is not written. With it, the value starts at 1 and
  // one enabled DIMM lacking the feature clears it, so it stays 1 when the controller is not
  // present.
  if ((ConfigU32(config, MC_OFFSET_OPTIONS2) & Option2AutoSelfRefreshSummary) != 0) {
    results->AllAutoSelfRefresh = 1;
    if (results->ControllerStatus == SlotPresent) {
      for (UINT32 channel = 0; channel < MaxChannels; channel++) {
        const ChannelState *state = &results->ChannelStates[channel];
        if (state->Status != SlotPresent) continue;
        for (UINT32 dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
          const DimmState *dimmState = &state->Dimms[dimm];
          if (dimmState->Status == SlotPresent && dimmState->AutoSelfRefreshEnabled == 0) {
            results->AllAutoSelfRefresh = 0;
          }
        }
      }
    }
  }
  return StepOk;
}
