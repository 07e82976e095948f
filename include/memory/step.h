// One entry of the memory-initialisation step table and the values that steer the walk.
#pragma once

#include <stddef.h>

#include "pi/types.h"

struct MemInitContext;

// Every step takes the working context and returns a StepResult (0 = go on).
using StepFunction = UINT32 (*)(MemInitContext *Context);

// Flag bits of an entry: the boot paths it runs on, the passes it runs in, and whether
// the rank-margin measurement follows it.
enum StepFlags : UINT8 {
  StepFlagFullPath = 0x01,   // BootPath 0
  StepFlagFastPath = 0x02,   // BootPath 3
  StepFlagWarmPath = 0x04,   // BootPath 1
  StepFlagS3Path = 0x08,     // BootPath 2
  StepFlagPass0 = 0x10,
  StepFlagPass1 = 0x20,
  StepFlagMarginCheck = 0x40,  // MeasureRankMargins after the step when enabled
};

// Settings byte selecting the passes of the walk.
enum PassMode : UINT8 {
  PassModeSingle = 0,      // one pass, index 1, pass bits ignored
  PassModePass0Only = 1,   // one pass, index 0
  PassModePass1Only = 2,   // one pass, index 1
  PassModeBoth = 3,        // pass 0, then pass 1
};

#pragma pack(push, 1)
struct InitStep {
  StepFunction Function;  // 0 = empty entry, skipped
  UINT16 PostCode;        // 0xFFFF: 0xDD00 + entry index is sent instead
  UINT16 StepId;
  UINT16 Reserved0;
  UINT8 Keep;             // 0: StepScratch is cleared for the step and put back after it
  UINT8 Flags;            // StepFlags
  UINT8 Reserved1[3];
  UINT8 RetryLimit;       // runs only while the walk's retry count is below this
};
#pragma pack(pop)

static_assert(sizeof(StepFunction) == 4);
static_assert(sizeof(InitStep) == 16);
static_assert(offsetof(InitStep, Function) == 0);
static_assert(offsetof(InitStep, PostCode) == 4);
static_assert(offsetof(InitStep, StepId) == 6);
static_assert(offsetof(InitStep, Reserved0) == 8);
static_assert(offsetof(InitStep, Keep) == 10);
static_assert(offsetof(InitStep, Flags) == 11);
static_assert(offsetof(InitStep, Reserved1) == 12);
static_assert(offsetof(InitStep, RetryLimit) == 15);

constexpr UINT16 StepPostCodeByIndex = 0xFFFF;
constexpr UINT16 StepPostCodeIndexBase = 0xDD00;
// Entries with an id at or above this are never put to ShouldSkipStep.
constexpr UINT16 StepIdFilterLimit = 76;
