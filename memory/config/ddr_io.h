// DDR I/O set-up: the step that puts the per-byte-lane data blocks, the command, control
// and clock blocks and the compensation unit of both channels into their starting state
// for the DRAM type, data rate and supply voltage of the run, and programs the controller
// registers that depend on the DIMMs. The DDR I/O reset it shares with the rest of the
// memory core is in memory/config/ddr_handshake.h.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Order in which the lanes' transmit stagger grows (lane 0 first).
constexpr UINT8 LaneStaggerOrder[9] = {0, 4, 1, 5, 2, 6, 3, 7, 8};

// Step (entry 6, every boot path): 0, or the failure of ProgramMemoryClock.
UINT32 InitializeDdrIo(MemInitContext *Context);

// 8 j + i for the first pair (j, i) of {0, -125, -62, -31, 250, 125, 62, 31} whose sum
// t[j] + t[i] is nearest Target; 0 when no sum is within 1000 of it.
UINT8 PickCompCodePair(INT32 Target);

// The two slew fields of 0x3A28 (bits 8-11 and 12-16) from the electrical estimates of
// the host receive termination and the DRAM drivers, then a compensation cycle: its result.
UINT32 ProgramCompSlewCodes(MemInitContext *Context);
