// The constant list of memory-initialisation steps, walked in order by RunStepTable.
#pragma once

#include "memory/step.h"

constexpr UINTN StepTableCount = 66;
extern const InitStep StepTable[StepTableCount];
