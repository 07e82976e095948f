// Memory zeroing, memory test and the trusted-execution hook: three late entries of the
// step table. The zeroing writes zeros to every present rank with the test engine (ECC
// memory gets valid check bits before anything reads it); the memory test checks each
// DIMM's geometry against its density code and runs a write and read-back pass over the
// first rank of each DIMM; the hook hands over to the trusted-execution entry.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// ---- Controller registers (+ 0x400 x channel for the per-channel ones) ----------------------
constexpr UINT32 ZeroPatternControlRegister = 0x4200;  // 0x40: pattern-buffer entry 0
constexpr UINT32 ZeroPatternControlValue = 0x40;
constexpr UINT32 ZeroRefreshRegister = 0x403C;         // bits 0-7 set during the zeroing
constexpr UINT32 ZeroRefreshBits = 0xFF;
constexpr UINT32 EccControlRegister = 0x5004;          // + 4 x channel; bits 12-13 off during the test
constexpr UINT32 EccControlStride = 4;
constexpr UINT32 EccCheckBits = 3u << 12;
constexpr UINT32 ZeroControlBit = 1u << 3;             // of 0x5030, set by the zeroing and left set
constexpr UINT32 SequenceIdleValue = 0x3000;           // 0x48A8 + 8 x channel after both steps
constexpr UINT32 ZeroSequenceLow = 0x1800;             // one sub-sequence, rank map on
constexpr UINT32 ZeroSequenceHigh = 2;
constexpr UINT32 ZeroSubSequenceWrite = 0x400000;      // type 1, bit 27 clear
constexpr UINT32 TestStartAndClear = 5;                // 0x4800

constexpr UINT16 ZeroRequestKeepSequence = 0xDD7F;     // ZeroRequestCode: zero and keep the set-up
constexpr UINT16 ZeroFailedCheckpoint = 0xDDDC;
constexpr UINT32 PlatformOptionForceZeroing = 1u << 0;

// Die density in Mbit by the SPD density code; 0 for codes 13 to 15.
constexpr UINT32 DensityCodeCount = 16;
extern const UINT32 DieDensityMbit[DensityCodeCount];

// Step id 59 (entry 61). Zeroes every present rank when the memory has ECC, the platform
// forces it or the zeroing was requested: 0 (also when nothing was to be done), 18 when a
// rank's run timed out, 20 when it reported errors.
StepResult ZeroMemoryStep(MemInitContext *Context);

// Step id 58 (entry 60). Geometry check of every DIMM against its density code, then a
// write and read-back pass over rank 0 and rank 2. Always 0; a failure sets
// MemoryTestFailed.
StepResult TestMemoryStep(MemInitContext *Context);

// Starts the set-up test on the channels of ChannelMask and waits: 0, 18 when a channel
// of the mask did not finish in time, 20 when a channel of the mask reported errors
// (errors win over a time-out).
StepResult RunTestAndWait(MemInitContext *Context, UINT8 ChannelMask);

// Step id 57 (entry 64): calls host services slot 45 and returns 0 whatever it did.
StepResult StepInvokeTrustedExecutionHook(MemInitContext *Context);
