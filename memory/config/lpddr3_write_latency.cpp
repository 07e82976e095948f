/*
 * Decides once whether LPDDR3 runs with write-latency set B. It combines the MR0 answers of the
 * present ranks with a configuration bit and stores the choice in WriteLatencySetB, which
 * WriteLpddr3ModeRegs turns into an MR2 bit. When tCWL changes on a populated channel, the timings
 * are programmed first and the DRAM is initialised after them.
 */
#include "memory/config/lpddr3_write_latency.h"

#include "memory/config/channel_timing.h"
#include "memory/config/dram_commands.h"
#include "memory/config/dram_init.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"

namespace {

constexpr UINT32 MC_OPTION2_WRITE_LATENCY_SET_B = 1u << 6;

}  // namespace

UINT32 StepSelectLpddr3WriteLatencySet(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  if (results->WriteLatencySetChecked != 0) return StepOk;
  // While this flag is clear, WriteLpddr3ModeRegs rebuilds the mode-register words, set-B bit
  // included, instead of resending the stored ones. The saved value is put back at the end.
  const UINT8 wordsValid = results->ModeRegisterWordsValid;
  results->ModeRegisterWordsValid = 0;

  // Set B only when every device of every rank reports it in MR0 (a read that fails
  // leaves its bytes 0 and so rules set B out).
  BOOLEAN possible = 1;
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    const UINT8 rankMask = results->ChannelStates[channel].RankMask;
    for (UINT8 rank = 0; rank < MaxRanksPerChannel; rank++) {
      if ((rankMask & (1u << rank)) == 0) continue;
      UINT8 bytes[LpddrModeRegisterReadBytes];
      LpddrModeRegisterRead(Context, channel, rank, Lpddr3ModeRegister0, bytes);
      for (UINT8 i = 0; i < LpddrModeRegisterReadBytes; i++) {
        if ((bytes[i] & Lpddr3Mr0WriteLatencySetB) == 0) possible = 0;
      }
    }
  }
  const UINT32 options2 = ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS2);
  const BOOLEAN option = (options2 & MC_OPTION2_WRITE_LATENCY_SET_B) != 0 ? 1 : 0;
  results->WriteLatencySetB = (possible && option) ? 1 : 0;

  if (results->WriteLatencySetB != 0) {
    const UINT32 rate = results->DataRate;
    // A rate of 1600 MT/s gives 10 clocks and 1867 gives 12; faster rates give 14.
    const UINT16 tcwl = rate <= 1333 ? 9 : rate <= 1600 ? 10 : rate <= 1867 ? 12 : 14;
    UINT8 profile = ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
    if (profile >= TimingProfileCount) profile = TimingProfileSpd;
    BOOLEAN changed = 0;
    for (UINT8 channel = 0; channel < MaxChannels; channel++) {
      if (!IsChannelPopulated(results, channel)) continue;
      TimingSet *timings = &results->ChannelStates[channel].Timings[profile];
      // A channel already at the set-B value does not count as changed, which avoids a needless
      // second initialisation.
      if (timings->Tcwl != tcwl) changed = 1;
      timings->Tcwl = tcwl;
    }
    if (changed) {
      ProgramChannelTimings(Context);
      const StepResult result = InitializeDram(Context);
      if (result != StepOk) return result;
    }
  }

  results->WriteLatencySetChecked = 1;
  results->ModeRegisterWordsValid = wordsValid;
  return StepOk;
}
