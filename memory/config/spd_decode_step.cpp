// The SPD decode step.
#include "memory/config/spd_decode_step.h"

#include "base/base.h"
#include "memory/config/spd_decode.h"
#include "memory/config/spd_timing.h"
#include "memory/context.h"
#include "memory/core/max_frequency.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/memory_config.h"

namespace {

constexpr UINT8 InitialMinActivateCount = 8;

BOOLEAN IsManufacturer(const UINT8 *Spd, UINT32 At, const UINT8 *Code) {
  return (Spd[At] == Code[0] && Spd[At + 1] == Code[1]) ? 1 : 0;
}

// Module manufacturer (bytes 320, 321) or DRAM manufacturer (350, 351).
BOOLEAN IsModuleOrDramFrom(const UINT8 *Spd, const UINT8 *Code) {
  return (IsManufacturer(Spd, 320, Code) || IsManufacturer(Spd, 350, Code)) ? 1 : 0;
}

void CheckVendorFixes(MemInitContext *Context, const UINT8 *Spd) {
  MemInitResults *results = &Context->Results;
  if (IsModuleOrDramFrom(Spd, VendorFixAManufacturer)) {
    const UINT32 date = (static_cast<UINT32>(Spd[323]) << 8) | Spd[324];
    if (date < VendorFixADateLimit) results->VendorFixA = 1;
  } else if (IsModuleOrDramFrom(Spd, VendorFixBManufacturer)) {
    if ((Spd[4] & 0x0F) == 4 && (Spd[12] & 0x07) == 1 && Spd[344] == VendorFixBRevision) results->VendorFixB = 1;
  }
}

UINT8 RankBits(UINT8 RankCount) {
  switch (RankCount) {
    case 1: return 1;
    case 2: return 3;
    default: return 0;
  }
}

// What the timing handlers derive: every timing set, timebase and voltage, and the
// half-ratio flag back at its configured first value.
void ClearTimingState(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &results->ChannelStates[c];
    ZeroMem(channel->Timings, sizeof(channel->Timings));
    ZeroMem(channel->Timebases, sizeof(channel->Timebases));
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      ZeroMem(channel->Dimms[d].Timings, sizeof(channel->Dimms[d].Timings));
      ZeroMem(channel->Dimms[d].VddMv, sizeof(channel->Dimms[d].VddMv));
    }
  }
  ZeroMem(results->ProfileVdd, sizeof(results->ProfileVdd));
  results->HalfStep = (ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS) & MC_OPTION_HALF_STEP) != 0 ? 1 : 0;
}

// What this step derives is rebuilt from nothing each time it runs.
void ClearDerivedState(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &results->ChannelStates[c];
    channel->Status = SlotAbsent;
    channel->DimmCount = 0;
    channel->RankMask = 0;
  }
  ClearTimingState(Context);
  results->PopulatedChannels = 0;
  results->ControllerStatus = 0;
  results->ProfileMask = 0;
  ZeroMem(results->ProfileTck, sizeof(results->ProfileTck));
}

// Runs the timing handlers in table order; 0 at the first that fails, else 1.
BOOLEAN RunTimingHandlers(MemInitContext *Context) {
  for (UINT32 entry = 0; entry < SpdTimingHandlerCount; entry++) {
    if (SpdDecoderTable.TimingHandlers[entry](Context) == 0) return 0;
  }
  return 1;
}

}  // namespace

StepResult StepDecodeSpdAndTimings(MemInitContext *Context) {
  MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;

  // 1.
  ClearDerivedState(Context);
  results->DramType = DramTypeUnknown;
  results->MinActivateCount = InitialMinActivateCount;
  StepResult result = StepFatal;

  // 2. Decode every slot the configuration lists.
  UINT32 decoded = 0;
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &results->ChannelStates[c];
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      const INT32 slotStatus = settings->ChannelInputs[c].Dimms[d].Status;
      if (slotStatus != DimmSlotEnabled && slotStatus != DimmSlotDisabled) continue;
      result = CheckDimmSpd(Context, 0, c, d);
      if (result == StepUnsupportedDimm) return result;
      if (result != StepOk) continue;
      const DimmState *dimm = &channel->Dimms[d];
      if (decoded == 0) {
        results->ProfileMask = dimm->ProfileMask;
        results->DramType = dimm->DramType;
      } else {
        if (dimm->ProfileMask != results->ProfileMask) results->ProfileMask = 0;
        if (dimm->DramType != results->DramType) return StepMixedTypes;
      }
      decoded++;
      channel->DimmCount++;
    }
  }

  // 3, 4.
  GetMaxMemoryFrequency(Context);
  if (decoded == 0) return result;

  // 5. The timing handlers; only the CAS-latency choice can fail, and a selected profile
  // without a CAS latency leaves nothing the memory could run with. A selected
  // overclocking profile that the DIMMs do not all carry, or that a handler switched off
  // because their values differ, has an incomplete timing set (zeros from the handler
  // after the mismatch on): the decode falls back to the SPD timings and derives them
  // again from the start, with the frequency limits of that profile.
  results->VendorFixA = 0;
  results->VendorFixB = 0;
  BOOLEAN timingsFound = RunTimingHandlers(Context);
  if (FallBackFromDisabledProfile(Context) != 0) {
    ClearTimingState(Context);
    GetMaxMemoryFrequency(Context);
    timingsFound = RunTimingHandlers(Context);
  }
  if (!timingsFound) return StepFatal;

  // 6. Vendor flags, rank masks, activate limit and channel status.
  for (UINT32 c = 0; c < MaxChannels; c++) {
    ChannelState *channel = &results->ChannelStates[c];
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      const DimmState *dimm = &channel->Dimms[d];
      const UINT8 *spd = settings->ChannelInputs[c].Dimms[d].SpdImage;
      if ((dimm->Status == SlotPresent || dimm->Status == SlotDisabled) && results->DramType == DramTypeDdr4 &&
          results->VendorFixA == 0 && results->VendorFixB == 0) {
        CheckVendorFixes(Context, spd);
      }
      if (dimm->Status == SlotPresent) {
        channel->RankMask = static_cast<UINT8>(channel->RankMask | (RankBits(dimm->RankCount) << (2 * d)));
        if (dimm->MaxActivateCount < results->MinActivateCount) results->MinActivateCount = dimm->MaxActivateCount;
      }
    }
    if (channel->DimmCount >= 1 && channel->RankMask != 0) {
      channel->Status = SlotPresent;
      results->PopulatedChannels++;
    }
  }

  // 7. Decoded DIMMs that all sit in slots the configuration disabled leave no memory to
  // run: that is as fatal as finding none.
  if (results->PopulatedChannels == 0) return StepFatal;
  results->ControllerStatus = SlotPresent;
  result = StepOk;

  // 8.
  const UINT32 maps = CheckLpddr3ChannelMaps(Context);
  if (maps != 0) return maps;
  if (results->DramType != DramTypeDdr4 && ConfigU8(settings->Config, MC_OFFSET_COMMAND_VREF_MODE) != 0) {
    return StepBadParameter;
  }
  return result;
}

UINT32 CheckLpddr3ChannelMaps(MemInitContext *Context) {
  const MemInitResults *results = &Context->Results;
  if (results->DramType != DramTypeLpddr3) return 0;
  UINT32 result = 0;
  for (UINT8 c = 0; c < MaxChannels; c++) {
    if (IsChannelPopulated(results, c) == 0) continue;
    const ChannelInput *input = &Context->Settings.ChannelInputs[c];
    const UINT8 *b = input->BoardBytes;
    if ((b[0] | b[1]) != 0xFF || (b[4] | b[5]) != 0xFF || b[4] != b[6] || b[3] != b[5]) result = StepBadParameter;
    UINT32 covered = 0;
    for (UINT32 lane = 0; lane < 8; lane++) {
      if (input->ByteLaneMap[lane] < 8) covered |= 1u << input->ByteLaneMap[lane];
    }
    if (covered != 0xFF) result = StepBadParameter;
  }
  return result;
}
