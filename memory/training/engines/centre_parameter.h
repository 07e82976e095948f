// The sweep-and-centre engine: resets a trained quantity to its nominal middle, sweeps the
// parameter offset over its whole range, keeps per byte lane the widest run of passing
// offsets, moves the trained value to the middle of that run and records the two
// half-widths (or, for the DDR3/LPDDR3 write voltage and the command voltage, the two
// window edges) as margins in the margin table.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// Trains ReadTiming, WriteTiming, ReadVoltage, WriteVoltage, ReceiveEnableDelay or
// CommandVoltage on the channels of ChannelMask. ResetPerBit 1 first sets every per-bit
// deskew code of the swept direction to 8. Returns 2 for another parameter, 9 when a
// window was narrower than the minimum and ReturnTrainingErrors is set, otherwise the
// status of the last parameter write.
StepResult CentreParameter(MemInitContext *Context, UINT8 ChannelMask, UINT8 Param, UINT8 ResetPerBit,
                           UINT8 LoopExponent, UINT8 Fine);

// Narrowest window a sweep accepts, in steps: 8; 4 on DDR4 from 2400 MT/s; 1 with the fine
// flag when the selected timing profile is not the SPD one.
UINT8 GetMinWindowWidth(MemInitContext *Context, UINT8 Fine);
