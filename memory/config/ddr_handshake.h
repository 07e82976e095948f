// The two DDR I/O handshakes the clock programming and the DRAM initialisation share:
// the DDR I/O reset (bit 24 of 0x5030, self-clearing) and the wait for the interface to
// report ready (bit 16 of 0x5084).
#pragma once

#include "pi/types.h"

struct MemInitContext;

constexpr UINT32 DdrIoResetRegister = 0x5030;
constexpr UINT32 DdrIoResetBit = 1u << 24;
constexpr UINT32 DdrReadyRegister = 0x5084;
constexpr UINT32 DdrReadyBit = 1u << 16;

// Sets bit 24 of 0x5030 and waits for it to clear, then waits 1440 counts in every case:
// 0, or 18 when the bit was still set at the deadline.
UINT32 ResetDdrIo(MemInitContext *Context);
// Modes of ResetDdrIoWithLaneOverrides.
constexpr UINT8 LaneOverrideClearOffsets = 0;  // lane 0x44 bits 0-5 and 0x68 bits 12-16 clear, 0x2008 override
constexpr UINT8 LaneOverrideHold80 = 16;       // lane 0x80 bit 24 clear
constexpr UINT32 LaneOverride80Bit = 1u << 24;
constexpr UINT32 LaneOverride44Bits = 0x3F;
constexpr UINT32 LaneOverride68Bits = 0x1F000;
constexpr UINT32 LaneOverride2008Register = 0x2008;
constexpr UINT32 LaneOverride2008Bits = 0x800020;

// ResetDdrIo with the lane overrides of Mode (0 or 16) held around it on every populated
// channel, and every saved register put back afterwards; any other mode is a plain
// ResetDdrIo. Returns the result of ResetDdrIo.
UINT32 ResetDdrIoWithLaneOverrides(MemInitContext *Context, UINT8 Mode);
// Polls bit 16 of 0x5084: 0 once set, 18 when the deadline passes first.
UINT32 WaitForDdrReady(MemInitContext *Context);
