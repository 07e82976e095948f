// Memory HOBs and permanent memory: the region list, resource and SMRAM HOBs, the PEI
// memory install, the memory information HOB and the memory-init summary.
#pragma once

#include <stddef.h>

#include "memory/dimm.h"
#include "pi/pei.h"
#include "pi/types.h"

struct MemInitContext;

// Kinds of memory region in the region list.
constexpr UINT32 MemoryRegionUsable = 0;
constexpr UINT32 MemoryRegionSmm = 1;
constexpr UINT32 MemoryRegionLegacySmram = 2;
constexpr UINT32 MemoryRegionReserved = 5;
constexpr UINT32 MemoryRegionReservedCacheable = 6;

constexpr UINT32 MemoryRegionListSize = 16;  // BuildMemoryMap writes at most this many

// Version bytes of the module's own GUID HOBs.
constexpr UINT8 MemoryInfoHobVersion = 1;
constexpr UINT8 MemoryInitSummaryVersion = 2;
constexpr UINT32 MemoryInitSummarySize = 40;  // bytes FillMemoryInitSummary writes

// Resource attributes of DRAM: present, initialised, uncacheable, write-combining,
// write-through and write-back capable; the tested bit is added where memory was tested.
constexpr UINT32 DramResourceAttributes = 0x3C03;

#pragma pack(push, 1)

struct MemoryRegion {
  UINT8 Reserved;             // 0
  UINT64 PhysicalStart;
  UINT64 CpuStart;            // address as the processor sees it
  UINT64 RegionSize;
  UINT32 RegionType;          // MemoryRegion* kinds
};

// One DIMM of the memory information HOB; the fields from ManufacturerId on are filled
// only for a populated DIMM with a non-zero size.
struct MemoryInfoDimm {
  UINT8 Status;               // SlotStatus
  UINT8 Index;
  UINT32 SizeMb;
  UINT16 ManufacturerId;      // first two identity bytes, little-endian
  UINT8 PartNumber[20];
  UINT8 RankCount;
  UINT8 SpdByte2;             // memory type
  UINT8 SpdByte3;             // module type
  UINT8 BusWidthByte;         // SPD byte 8 (DDR3 layout) or 13
  UINT8 Identity[29];
};

struct MemoryInfoChannel {
  UINT8 Status;               // SlotStatus
  UINT8 Index;
  UINT8 DimmCount;
  TimingSet Timings[TimingProfileCount];
  MemoryInfoDimm Dimms[MaxDimmsPerChannel];
};

// Data of the MemoryInfoHobGuid HOB.
struct MemoryInfoHob {
  UINT8 Version;              // 1
  UINT16 BusWidthBits;
  UINT8 DramType;
  UINT16 MaxDataRate;         // MT/s
  UINT16 DataRate;            // MT/s
  UINT8 EccCode;              // 5 with ECC, 3 without
  UINT8 GenerationRecord[4];
  UINT8 EccInUse;
  UINT8 TimingProfile;        // as selected in the configuration
  UINT32 TotalMemoryMb;
  UINT32 ProfileTck[2];       // fs, the two overclocking profiles
  UINT8 ProfileMask;
  UINT8 Ratio;
  UINT8 RefClock;
  UINT32 ProfileVdd[TimingProfileCount];  // mV
  UINT8 ControllerStatus;
  UINT16 Reserved2F;
  UINT8 Reserved31;
  UINT8 PopulatedChannels;
  MemoryInfoChannel Channels[MaxChannels];
  UINT8 TurnaroundMaxima[16];
};

#pragma pack(pop)

static_assert(sizeof(MemoryRegion) == 29);
static_assert(offsetof(MemoryRegion, PhysicalStart) == 1);
static_assert(offsetof(MemoryRegion, CpuStart) == 9);
static_assert(offsetof(MemoryRegion, RegionSize) == 17);
static_assert(offsetof(MemoryRegion, RegionType) == 25);

static_assert(sizeof(MemoryInfoDimm) == 61);
static_assert(offsetof(MemoryInfoDimm, SizeMb) == 2);
static_assert(offsetof(MemoryInfoDimm, ManufacturerId) == 6);
static_assert(offsetof(MemoryInfoDimm, PartNumber) == 8);
static_assert(offsetof(MemoryInfoDimm, RankCount) == 28);
static_assert(offsetof(MemoryInfoDimm, SpdByte2) == 29);
static_assert(offsetof(MemoryInfoDimm, SpdByte3) == 30);
static_assert(offsetof(MemoryInfoDimm, BusWidthByte) == 31);
static_assert(offsetof(MemoryInfoDimm, Identity) == 32);

static_assert(sizeof(MemoryInfoChannel) == 293);
static_assert(offsetof(MemoryInfoChannel, Timings) == 3);
static_assert(offsetof(MemoryInfoChannel, Dimms) == 171);

static_assert(sizeof(MemoryInfoHob) == 653);
static_assert(offsetof(MemoryInfoHob, BusWidthBits) == 0x001);
static_assert(offsetof(MemoryInfoHob, DramType) == 0x003);
static_assert(offsetof(MemoryInfoHob, MaxDataRate) == 0x004);
static_assert(offsetof(MemoryInfoHob, DataRate) == 0x006);
static_assert(offsetof(MemoryInfoHob, EccCode) == 0x008);
static_assert(offsetof(MemoryInfoHob, GenerationRecord) == 0x009);
static_assert(offsetof(MemoryInfoHob, EccInUse) == 0x00D);
static_assert(offsetof(MemoryInfoHob, TimingProfile) == 0x00E);
static_assert(offsetof(MemoryInfoHob, TotalMemoryMb) == 0x00F);
static_assert(offsetof(MemoryInfoHob, ProfileTck) == 0x013);
static_assert(offsetof(MemoryInfoHob, ProfileMask) == 0x01B);
static_assert(offsetof(MemoryInfoHob, Ratio) == 0x01C);
static_assert(offsetof(MemoryInfoHob, RefClock) == 0x01D);
static_assert(offsetof(MemoryInfoHob, ProfileVdd) == 0x01E);
static_assert(offsetof(MemoryInfoHob, ControllerStatus) == 0x02E);
static_assert(offsetof(MemoryInfoHob, Reserved2F) == 0x02F);
static_assert(offsetof(MemoryInfoHob, Reserved31) == 0x031);
static_assert(offsetof(MemoryInfoHob, PopulatedChannels) == 0x032);
static_assert(offsetof(MemoryInfoHob, Channels) == 0x033);
static_assert(offsetof(MemoryInfoHob, TurnaroundMaxima) == 0x27D);

// 1 when the memory map left usable memory between 1 MB and the top of low memory: a
// walk that built no memory map leaves none, and nothing may be tested or installed.
BOOLEAN HasUsableLowMemory(const MemInitContext *Context);

// Builds the region list, the resource and SMRAM HOBs, chooses and installs the PEI
// memory. 0; EFI_OUT_OF_RESOURCES when the SMRAM reserve HOB cannot be built, or, off
// the S3 path, when no usable region below 4 GB holds the PEI memory (nothing is built
// or installed then); the Foundation's error when it refuses the PEI memory.
EFI_STATUS PublishMemoryAndInstallPeiMemory(MemInitContext *Context, const EFI_PEI_SERVICES **PeiServices,
                                            EFI_BOOT_MODE BootMode, const UINT8 *HostBridgePreMemConfig);

// The region list from the memory map. *Count is the room offered in and the entries
// written out; EFI_BUFFER_TOO_SMALL (nothing written) for fewer than 16.
EFI_STATUS BuildMemoryMap(MemInitContext *Context, MemoryRegion *Regions, UINT32 *Count);

// Bytes to keep free in the PEI memory for the memory-type information HOB.
void GetReservedMemorySize(UINT64 *Size);

// Places the two reserved-region entries of the host-bridge data HOB below and at the
// top of the protected range [Base, Base + SizeMb MB).
void RelocateGraphicsHobEntries(UINT32 SizeMb, UINT64 Base);

// Splits a 4 KB piece off the last SMRAM descriptor and drops the ones below 1 MB,
// rebuilding the SMRAM reserve HOB. 0; EFI_NOT_FOUND without an SMRAM reserve HOB;
// EFI_OUT_OF_RESOURCES when the new HOB cannot be built.
EFI_STATUS AdjustSmramReserveHob();

void BuildMemoryInfoHob(MemInitContext *Context);
// Summary is the data of the summary GUID HOB (its first 40 bytes are filled).
void FillMemoryInitSummary(MemInitContext *Context, void *Summary);
