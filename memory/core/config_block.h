// Config blocks of the silicon-policy PPI and the processor-identity helpers.
//
// The interface of the silicon-policy PPI is a table: a 0x24-byte table header
// followed by the config blocks one after the other. Every block starts with a 28-byte
// ConfigBlockHeader; the block's own data begins at offset 0x1C.
#pragma once

#include "pi/types.h"

#pragma pack(push, 1)

struct ConfigBlockHeader {
  UINT16 Reserved0;     // 0x00
  UINT16 Size;          // 0x02  size of the block in bytes, header included
  UINT8 Reserved1[4];   // 0x04
  EFI_GUID Guid;        // 0x08  the block's identity
  UINT8 Reserved2[4];   // 0x18
};

struct SiliconPolicy {
  UINT16 Reserved0;      // 0x00
  UINT16 TableLength;    // 0x02  length of the whole table in bytes, header included
  UINT8 Reserved1[0x1A]; // 0x04
  UINT16 BlockCount;     // 0x1E  number of config blocks
  UINT8 Reserved2[4];    // 0x20
  // 0x24: the config blocks
};

#pragma pack(pop)

static_assert(sizeof(ConfigBlockHeader) == 28);
static_assert(offsetof(ConfigBlockHeader, Size) == 0x02);
static_assert(offsetof(ConfigBlockHeader, Guid) == 0x08);
static_assert(offsetof(SiliconPolicy, TableLength) == 0x02);
static_assert(offsetof(SiliconPolicy, BlockCount) == 0x1E);
static_assert(sizeof(SiliconPolicy) == 0x24);

constexpr UINTN CONFIG_BLOCK_DATA_OFFSET = sizeof(ConfigBlockHeader);  // 0x1C
constexpr UINTN SILICON_POLICY_BLOCKS_OFFSET = sizeof(SiliconPolicy);  // 0x24

// Finds the first config block named Guid in the policy table. Returns EFI_SUCCESS and
// the block's address in *Block, or EFI_NOT_FOUND leaving *Block untouched. Only blocks
// whose whole header lies inside the table's length are looked at; a block size smaller
// than the header ends the walk.
EFI_STATUS FindConfigBlock(const void *Policy, const EFI_GUID *Guid, void **Block);

// CPUID leaf 1 EAX with the stepping removed (family, model and extended fields).
UINT32 GetCpuSignature();
// CPUID leaf 1 EAX bits 0-3.
UINT32 GetCpuStepping();

// Processor classes from the (signature, host-bridge device id) pair.
constexpr UINT8 PROCESSOR_SKU_CLASS_0 = 0;
constexpr UINT8 PROCESSOR_SKU_CLASS_1 = 1;
constexpr UINT8 PROCESSOR_SKU_CLASS_2 = 2;
constexpr UINT8 PROCESSOR_SKU_CLASS_3 = 3;
constexpr UINT8 PROCESSOR_SKU_CLASS_UNKNOWN = 4;
// 0 to 3 for a known pair, PROCESSOR_SKU_CLASS_UNKNOWN otherwise. The device id is
// read at PCI 0:0.0 offset 2 through the PCI Express window.
UINT8 GetProcessorSkuClass();
