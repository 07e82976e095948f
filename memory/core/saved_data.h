// The saved trained data: its capture at the end of a full initialisation, its restore on
// the fast, warm and S3 paths, the register image of the trained controller, the CRC-32
// and the checks that decide whether the previous boot's record still fits this machine.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// PCI 0:0.0 registers whose values the record keeps and a fast boot compares.
constexpr UINT32 HostBridgeCapabilityRegisterA = 0xE4;
constexpr UINT32 HostBridgeCapabilityRegisterB = 0xE8;

// Default data rates of pass 0 of a two-pass run when MemoryConfig 0xB6 is 0.
constexpr UINT32 Pass0DataRateDdr4 = 1333;
constexpr UINT32 Pass0DataRateOther = 1067;

// Controller register image: part 1 and part 2 hold exactly this many registers.
constexpr UINT32 RegisterImagePart1Registers = 344;
constexpr UINT32 RegisterImagePart2Registers = 382;

// IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final
// complement). The 256-entry table is built on the stack at each call.
UINT32 ComputeCrc32(const void *Data, UINTN Length);

// CRC-32 of a 248-byte MemoryConfig block (0 bytes covered for a null block).
UINT32 ComputeMemoryConfigCrc(const UINT8 *MemoryConfig);

// 1 when the record in the context no longer fits this machine (generation record,
// CPU signature or stepping code, or, except on the S3 path 2, the CRC-32 of the
// platform's MemoryConfig block); else 0.
UINT32 SavedDataChanged(MemInitContext *Context, const UINT8 *MemoryConfig, UINT32 Path);

// Step entry 0 (fast path): the host-bridge capability words and every slot's identity
// CRC must match the record; StepRestartFull (24) otherwise. On a match the saved
// mode-register words are marked valid and the result is 0.
UINT32 ValidateFastBoot(MemInitContext *Context);

// Step entry 1 (fast, warm, S3): copies the saved channel, DIMM and clock records back
// into the results and settings. Returns 0.
UINT32 RestoreSavedChannelData(MemInitContext *Context);

// Step entry 55 (full path): builds the record (pass 1 of a two-pass run completes the
// record of pass 0). Returns 0, or 1 when an image part would not fit.
UINT32 SaveTrainedData(MemInitContext *Context);

// Step entry 56 (fast, warm, S3): writes the register image back and runs one
// compensation cycle. Returns 0, or 1 when an image part would not fit.
UINT32 RestoreRegisterImage(MemInitContext *Context);

// Writes the 382 part-2 registers from Image in capture order: 0, or 1 when more than
// 382 would be needed.
UINT32 RestoreRegisterImagePart2(MemInitContext *Context, const UINT32 *Image);
