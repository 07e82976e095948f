// The memory-map results: where installed memory and the carved-out regions sit.
// All sizes and bases are in MB unless the name ends in Bytes.
#pragma once

#include <stddef.h>

#include "pi/types.h"

#pragma pack(push, 1)

struct MemoryRegionMb {
  UINT32 BaseMb;
  UINT32 SizeMb;
};

struct MemoryMap {
  UINT32 TopOfMemoryMb;         // total memory less the co-processor's share
  UINT32 TopOfLowUsableMb;      // end of the memory decoded below 4 GB
  UINT32 GraphicsMemoryBaseMb;
  UINT32 GraphicsTableBaseMb;
  UINT32 GraphicsControlWord;
  UINT32 SmmBaseMb;
  UINT8 RemapEnabled;
  UINT32 RemapBaseMb;
  UINT32 RemapLimitMb;          // last MB inside the remap window
  UINT32 TopOfUpperUsableMb;    // end of the memory decoded from 4 GB upward
  UINT32 TotalMemoryMb;         // sum of the channel sizes
  UINT32 CoprocessorBaseMb;
  UINT32 CoprocessorSizeMb;
  MemoryRegionMb ExtraRegionB;
  MemoryRegionMb ExtraRegionA;
  UINT32 ProtectedRangeMb;
  UINT32 FirmwareTpmValue;      // handed to the co-processor report; never set here
  UINT32 ReservedConfigBaseMb;
  UINT32 LowMemoryTopBytes;     // end of the OS-usable memory below 4 GB, in bytes
  UINT32 GraphicsMemorySizeMb;
  UINT32 GraphicsTableSizeMb;
};

#pragma pack(pop)

static_assert(sizeof(MemoryRegionMb) == 8);
static_assert(offsetof(MemoryMap, RemapEnabled) == 24);
static_assert(offsetof(MemoryMap, RemapBaseMb) == 25);
static_assert(offsetof(MemoryMap, ExtraRegionB) == 49);
static_assert(offsetof(MemoryMap, FirmwareTpmValue) == 69);
static_assert(sizeof(MemoryMap) == 89);
