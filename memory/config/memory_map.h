// The memory map: where installed memory and the carved-out regions sit in the physical
// address space, and the host-bridge and AuxMmioBase registers that decode it. All sizes
// and bases are in MB unless a name ends in Bytes.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;
struct MemoryMap;

// Host-bridge (PCI 0:0.0) address-map registers.
constexpr UINT32 HbGraphicsControl = 0x50;
constexpr UINT32 HbProtectedRange = 0x5C;
constexpr UINT32 HbCoprocessorBase = 0x70;   // 64-bit
constexpr UINT32 HbCoprocessorMask = 0x78;   // 64-bit
constexpr UINT32 HbRemapBase = 0x90;         // 64-bit
constexpr UINT32 HbRemapLimit = 0x98;        // 64-bit
constexpr UINT32 HbTopOfMemory = 0xA0;       // 64-bit
constexpr UINT32 HbTopOfUpperUsable = 0xA8;  // 64-bit
constexpr UINT32 HbGraphicsMemoryBase = 0xB0;
constexpr UINT32 HbGraphicsTableBase = 0xB4;
constexpr UINT32 HbSmmBase = 0xB8;
constexpr UINT32 HbTopOfLowUsable = 0xBC;

// AuxMmioBase region registers of the two extra regions.
constexpr UINT32 AuxRegionBAddressLow = 0x10;
constexpr UINT32 AuxRegionBAddressHigh = 0x14;
constexpr UINT32 AuxRegionBRange = 0x18;
constexpr UINT32 AuxRegionAAddressLow = 0x20;
constexpr UINT32 AuxRegionAControl = 0x24;
constexpr UINT32 AuxRegionARange = 0x28;

// Step entry 7: sums the channels, lays out low memory from the top down, decides the
// remap window and the extra regions, and programs the registers. StepOk, or StepFailed
// (no register written) for a reserved-config region of 2 to 31 MB or when no channel
// holds any memory.
StepResult StepComputeMemoryMap(MemInitContext *Context);

// Sets each channel's SizeMb and the map's TotalMemoryMb.
void SumChannelMemorySize(MemInitContext *Context);

// Writes the host-bridge address map and the AuxMmioBase region registers from Map.
void ProgramMemoryMapRegisters(MemInitContext *Context, UINT32 AuxMmioBase, UINT32 PciExpressBase,
                               const MemoryMap *Map);

// 1 when Address lies in no decoded memory (the hole below 4 GB, above the top of upper
// usable memory, or beyond what the map can describe), else 0. The carved-out regions
// below the top of low usable memory count as memory.
UINT32 IsAddressOutsideDram(MemInitContext *Context, UINT64 Address);

// Exported memory operation slot 0xD8: a hook of the memory map that always answers 0.
UINT32 EFIAPI ReturnZeroHook();
