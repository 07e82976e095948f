// The early configuration steps, run on every boot path after the DIMMs are decoded and
// before the DDR I/O is set up: the processor's memory mailbox settings (with a platform
// reset when they change), the run-time options, and what the host bridge's capability
// registers allow. The highest data rate is worked out by GetMaxMemoryFrequency
// (memory/core/max_frequency.h), called by the SPD decode step.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Host bridge 0:0.0 register 0x54 (device enable): bit 4 integrated graphics.
constexpr UINT32 HostDeviceEnableRegister = 0x54;
constexpr UINT32 HostDeviceEnableGraphics = 1u << 4;

// Capability register A (0xE4) bits.
constexpr UINT32 CapADdr3Allowed = 1u << 0;
constexpr UINT32 CapAMailboxOption = 1u << 3;  // mailbox settings apply; also the extended-ratio option
constexpr UINT32 CapANoGraphicsMemory = 1u << 11;
constexpr UINT32 CapAOneChannel = 1u << 12;
constexpr UINT32 CapAOneDimmPerChannel = 1u << 14;
constexpr UINT32 CapACommandRate2 = 1u << 17;
constexpr UINT32 CapAChannelSizeShift = 19;  // bits 19-20: channel size limit code
constexpr UINT32 CapAEccForcedOn = 1u << 24;
constexpr UINT32 CapAEccForcedOff = 1u << 25;
// Capability register B (0xE8) bits.
constexpr UINT32 CapBLpddr3Allowed = 1u << 2;
constexpr UINT32 CapBDdr4Allowed = 1u << 3;

// Processor mailbox commands of the memory settings (four 3-bit fields in bits 0-11).
constexpr UINT32 MailboxInterface = 1;
constexpr UINT32 MailboxReadMemorySettings = 0x29;
constexpr UINT32 MailboxWriteMemorySettings = 0x2A;

// The reset control port (services/reset.h) is written the warm-reset kind first, then
// the warm reset itself.
constexpr UINT8 ResetControlPrepare = 0x02;

// Register offsets in AuxMmioBase that report the sizes of the two extra regions.
constexpr UINT32 AuxRegionSizeB = 0x18;
constexpr UINT32 AuxRegionSizeA = 0x28;

// Step entry 2 (all paths): when capability A bit 3 allows it, makes the mailbox
// settings match MemoryConfig bytes 0xD4..0xD7 and resets the platform when it had to
// change them. Returns 0 (mailbox errors skip the update) or does not return.
UINT32 UpdateMailboxConfigWithReset(MemInitContext *Context);

// Step entry 4 (all paths): Ecc, VoltageChanged, ExtraRegions, the two region sizes and
// HighRateMode. Returns 0.
UINT32 LoadRuntimeOptions(MemInitContext *Context);

// Step entry 5 (all paths): memory type, graphics regions, channel size limit, ECC,
// command rates, one channel / one DIMM per channel, provisional sizes and the auto
// self-refresh summary. Returns 0, 14 (memory type not allowed) or 30 (ECC forced on
// with a DIMM without ECC).
UINT32 ApplyControllerCapabilities(MemInitContext *Context);
