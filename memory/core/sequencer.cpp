// The step sequencer. Each entry of the step table runs when its boot-path and pass bits
// match this walk and ShouldSkipStep lets it; the platform's checkpoint and time-stamp
// hooks bracket every step. The first non-zero result ends the walk; StepRetryWalk (28)
// clears the results and walks the table once more per pass.
#include "memory/core/sequencer.h"

#include "memory/context.h"
#include "memory/core/cpu_generation.h"
#include "memory/core/step_skip.h"
#include "memory/core/step_table.h"
#include "memory/host_services.h"
#include "memory/margin.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "memory/training/steps/rank_margins.h"

namespace {

UINT8 PathFlag(UINT32 BootPath) {
  switch (BootPath) {
    case BootPathFull: return StepFlagFullPath;
    case BootPathWarm: return StepFlagWarmPath;
    case BootPathS3: return StepFlagS3Path;
    case BootPathFast: return StepFlagFastPath;
    default: return 0;  // an unknown path runs nothing
  }
}

// Clears the results and the shadow and puts back their size words and the pass index.
void ClearResultsAndShadow(MemInitContext *Context, INT32 Pass) {
  const HostServices *services = Context->Settings.Services;
  RegisterShadow *shadow = Context->Shadow;
  services->HostSetMem(&Context->Results, sizeof(MemInitResults), 0);
  services->HostSetMem(shadow, sizeof(RegisterShadow), 0);
  Context->Results.ResultsSize = MemInitResultsSize;
  shadow->ShadowSize = RegisterShadowSize;
  shadow->Pass = Pass;
}

struct WalkState {
  UINT32 Result;
  bool Continue;
};

// The walk's fixed inputs, read once when RunStepTable starts.
struct WalkInputs {
  const InitStep *Table;
  UINTN Count;
  UINT8 Mode;       // PassMode
  UINT8 PathFlag;   // StepFlags bit of the BootPath
  const HostServices *Services;
};

void WalkOnce(MemInitContext *Context, const WalkInputs *In, UINT32 Pass, WalkState *State) {
  MemInitSettings *settings = &Context->Settings;
  const HostServices *services = In->Services;

  for (UINTN index = 0; index < In->Count && State->Continue; index++) {
    const InitStep *entry = &In->Table[index];
    if (entry->Function == nullptr) continue;
    if (settings->RetryCount >= entry->RetryLimit) continue;
    if ((entry->Flags & In->PathFlag) == 0) continue;
    const bool inPass = (Pass == 0 && (entry->Flags & StepFlagPass0) != 0) ||
                        (Pass == 1 && (entry->Flags & StepFlagPass1) != 0) || In->Mode == PassModeSingle;
    if (!inPass) continue;
    if (entry->StepId < StepIdFilterLimit && ShouldSkipStep(Context, entry->StepId) != 0) continue;

    const UINT16 code = entry->PostCode == StepPostCodeByIndex
                            ? static_cast<UINT16>(StepPostCodeIndexBase + index)
                            : entry->PostCode;
    services->CheckpointHook(Context, code);

    UINT32 savedScratch = 0;
    if (entry->Keep == 0) {
      savedScratch = Context->Results.StepScratch;
      Context->Results.StepScratch = 0;
    }
    services->GetTimeStamp(Context);
    State->Result = entry->Function(Context);
    services->GetTimeStamp(Context);
    if (entry->Keep == 0) Context->Results.StepScratch = savedScratch;

    if (State->Result != StepOk) State->Continue = false;
    if (settings->MarginCheckAfterSteps != 0 && (entry->Flags & StepFlagMarginCheck) != 0) {
      MeasureRankMargins(Context);  // its own result is not used here
    }
  }
}

}  // namespace

UINT32 RunStepTable(MemInitContext *Context) { return RunStepTableWith(Context, StepTable, StepTableCount); }

UINT32 RunStepTableWith(MemInitContext *Context, const InitStep *Table, UINTN Count) {
  MemInitSettings *settings = &Context->Settings;
  const UINT8 mode = ConfigU8(settings->Config, MC_OFFSET_PASS_MODE);
  const WalkInputs in = {Table, Count, mode, PathFlag(settings->BootPath), settings->Services};
  const HostServices *services = in.Services;

  LoadGenerationRecord(Context, Context->Results.GenerationRecord);
  WalkState state = {1, true};
  UINT32 pass = (mode == PassModeSingle || mode == PassModePass1Only) ? 1 : 0;

  for (; pass <= 1; pass++) {
    // The pass's own copy of the margin targets: the steps may raise them, and the
    // changes last until the pass ends (a retried walk sees them as they were left).
    MarginTargetTable targets;
    services->HostCopyMem(&targets, &MarginTargetDefaults, sizeof(MarginTargetTable));
    Context->Shadow->Pass = static_cast<INT32>(pass);
    settings->RetryCount = 0;
    UINT32 attempt = 0;

    for (;;) {
      LoadGenerationRecord(Context, Context->Results.GenerationRecord);
      Context->Shadow->TargetTable = &targets;
      if (state.Continue) WalkOnce(Context, &in, pass, &state);
      if (state.Result != StepRetryWalk) break;
      ClearResultsAndShadow(Context, static_cast<INT32>(pass));
      settings->RetryCount++;
      attempt++;
      state.Continue = true;
      if (attempt > 1) break;  // a second retry request ends the pass with 28
    }

    if (mode == PassModePass0Only) return state.Result;
    if (mode == PassModeBoth && pass == 0) ClearResultsAndShadow(Context, 1);
  }
  return state.Result;
}
