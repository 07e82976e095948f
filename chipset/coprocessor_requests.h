// The requests this module sends the co-processor itself, each through slot 0 of the
// messaging PPI (function 0, host address 0, client address 7). Each returns
// EFI_NOT_FOUND without the PPI, the transfer's error, or EFI_DEVICE_ERROR for a reply
// that is shorter than its fields or carries a nonzero result code.
#pragma once

#include "pi/types.h"

// Memory-init done (0x1F0) with the report word; *Action := the action the co-processor
// asks for (0 none, 1 warm reset, 2 cold reset with the watchdog, 6 global reset).
EFI_STATUS SendMemoryInitDoneRequest(UINT32 ReportWord, UINT8 *Action);
// Reset query (0x1F1): *Flag := 1 when the co-processor needs a reset, else 0.
EFI_STATUS QueryCoprocessorFlag1F1(UINT32 *Flag);
// Revision word (0x1F2) the lane table must match.
EFI_STATUS QueryCoprocessorWord1F2(UINT16 *Word);
// Asks the co-processor to join a global reset (0xB00), with post codes 0x0E06 and its
// outcome (0x0E26 done, 0x0EA6 no PPI, 0x0E86 not in normal mode, 0x0EC6 send failure,
// 0x0EE6 refused). The caller resets whatever the answer.
EFI_STATUS RequestCoprocessorGlobalReset();
