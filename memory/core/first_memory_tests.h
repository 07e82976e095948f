// Tests of freshly initialised memory: the first 4 KB after the walk (written and
// verified, or probed and left unchanged) and the pattern test of a memory region. They
// touch memory directly: the platform's byte-read slot (6) and 16-bit port-write slot (4)
// have no caller and may be left empty.
#pragma once

#include "pi/types.h"

// Full and fast paths: every byte of the first 4 KB gets its own low address byte, then
// all of it is verified 20 times. 1 when every read matched, else 0.
BOOLEAN WriteAndVerifyFirstPage();
// Tests the first 4 KB of memory and leaves it unchanged; 1 on a mismatch, else 0.
UINT32 TestFirstPage();
// Pattern test over [Start, Start + Length): stride 0x40000 for modes 1 and 2, 4 bytes
// for mode 3. EFI_DEVICE_ERROR with the first failing address, EFI_INVALID_PARAMETER for
// another mode, else 0. Only addresses below 4 GB are reachable and tested.
EFI_STATUS TestRangeWithPattern(UINT64 *FailAddress, UINT32 Mode, UINT64 Start, UINT64 Length);
