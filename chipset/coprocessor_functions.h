// The co-processor's PCI functions at the start of the policy flow: temporary BAR0s for
// functions 0, 1 and 4, and which functions stay visible. A function is hidden in the
// chipset fabric (functions 0-4, chipset/fabric.h) or by bit 31 of the power-management
// MMIO register +0x620 (function 5); functions 0, 1 and 4 enter low-power idle before
// they are hidden and leave it when shown.
#pragma once

#include "pi/types.h"

// command := 0, BAR0 := Base | 1, upper half := 0, command := memory decode; nothing for
// an absent function.
void SetCoprocessorTemporaryBar(UINT32 Function, UINT32 Base);
void SetCoprocessorFunctionEnabled(UINT32 Function, BOOLEAN Enable);
// Bounded by 5000 polls of 1 ms each wait; nothing without a usable BAR.
void ExitCoprocessorLowPowerIdle(UINT32 Function);
// Only when the function's interrupt-mode word (0xA0) reads 0.
void EnterCoprocessorLowPowerIdle(UINT32 Function);
