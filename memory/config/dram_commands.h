// Commands to the DRAM devices: mode-register sets and ZQ calibration through the
// per-channel command queue, and LPDDR3 mode-register writes through the direct command
// register.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// Types of a ZQ calibration.
constexpr UINT8 ZqCalibrationInitial = 0;
constexpr UINT8 ZqCalibrationLong = 1;
constexpr UINT8 ZqCalibrationShort = 2;
constexpr UINT8 ZqCalibrationReset = 3;

// Mode-register set of register ModeRegister to the ranks of RankMask that the channel
// has; rank r gets Values[r / 2] (one value per DIMM). 0, or 1 when no rank was selected
// or the engine reported an error.
StepResult IssueMrsToRanks(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 ModeRegister,
                           const UINT16 *Values);

// ZQ calibration of Type on every populated channel of ChannelMask: the last command's
// result, or 2 for an unknown type.
StepResult IssueZqCalibration(MemInitContext *Context, UINT8 ChannelMask, UINT8 Type);

// LPDDR3 mode-register write through the direct command register: 0, or 18 when the
// register stays busy.
StepResult WriteLpddr3ModeRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Data,
                                   UINT8 Reset, UINT8 Hold);
