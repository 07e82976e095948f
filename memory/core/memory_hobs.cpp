#include "memory/core/memory_hobs.h"

#include "base/base.h"
#include "guids.h"
#include "memory/config/memory_map.h"
#include "memory/context.h"
#include "memory/core/config_block.h"
#include "memory/core/first_memory_tests.h"
#include "memory/core/warm_reset.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

namespace {

constexpr UINT64 OneMb = 0x100000ull;
constexpr UINT64 FourGb = 0x100000000ull;
constexpr UINT64 LegacySegmentBase = 0xA0000;
constexpr UINT64 LegacySmramHighAlias = 0xFEDA0000ull;  // CPU address of the legacy segment when bit 0 is clear
constexpr UINT64 LegacySmramSize = 0x20000;
constexpr UINT64 LegacyReservedSize = 0x60000;  // 0xA0000-0xFFFFF
constexpr UINT8 LegacyRegionSmram = 0x3;         // LegacyRegionOption bits 0-1
constexpr UINT8 LegacyRegionLowAlias = 0x1;

// Host-bridge register with the SMM-region decode bit (bit 3 of the byte).
constexpr UINTN HbSmmControl = 0x88;
constexpr UINT8 HbSmmControlEnable = 1u << 3;

// Host-bridge data HOB: two 8-byte reserved-region entries {kind, size MB, UINT32 base}.
constexpr UINTN HostBridgeEntrySize = 8;
constexpr UINTN HostBridgeEntryBase = 2;
constexpr UINT8 HostBridgeEntryBelowTop = 1;  // placed at the top of the protected range
constexpr UINT8 HostBridgeEntryAtBase = 2;    // placed at its base

constexpr UINT32 MemoryTypeInformationEnd = 15;
constexpr UINT64 SmramAcpiPieceSize = 0x1000;
constexpr UINT32 SmramHobHeaderBytes = 8;

constexpr EFI_STATUS_CODE_VALUE MemoryTestCode = EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_PC_TEST;
static_assert(MemoryTestCode == 0x00051006u);

UINT64 MbToBytes(UINT32 Mb) { return static_cast<UINT64>(Mb) << 20; }

void AddRegion(MemoryRegion *Regions, UINT32 *Used, UINT64 PhysicalStart, UINT64 CpuStart, UINT64 Size,
               UINT32 Type) {
  MemoryRegion *region = &Regions[*Used];
  region->Reserved = 0;
  region->PhysicalStart = PhysicalStart;
  region->CpuStart = CpuStart;
  region->RegionSize = Size;
  region->RegionType = Type;
  (*Used)++;
}

void AddRegionMb(MemoryRegion *Regions, UINT32 *Used, UINT32 BaseMb, UINT32 SizeMb, UINT32 Type) {
  AddRegion(Regions, Used, MbToBytes(BaseMb), MbToBytes(BaseMb), MbToBytes(SizeMb), Type);
}

// An SMM or legacy-SMRAM region that gets an SMRAM descriptor: not the legacy segment seen
// at its own address, and not an SMM region above 1 MB that holds no SMRAM.
BOOLEAN IsSmramDescriptorRegion(const MemoryRegion *Region, BOOLEAN SmmHasSmram) {
  if (Region->CpuStart == LegacySegmentBase) return 0;
  return (Region->PhysicalStart < OneMb || SmmHasSmram) ? 1 : 0;
}

UINT32 SmramDataBytes(UINT32 Count) { return SmramHobHeaderBytes + 32u * (Count == 0 ? 1 : Count); }

// Descriptors the HOB data really holds: the count, bounded by the HOB's size.
UINT32 SmramDescriptorCount(const void *GuidHob) {
  const auto *block = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(GetGuidHobData(GuidHob));
  const UINT32 size = GetGuidHobDataSize(GuidHob);
  const UINT32 room = size > SmramHobHeaderBytes ? (size - SmramHobHeaderBytes) / 32 : 0;
  return block->NumberOfSmmReservedRegions < room ? block->NumberOfSmmReservedRegions : room;
}

// Address and size fields of a 64-bit host-bridge register (bits 20-38).
UINT64 ReadHostBridgeTop(UINT32 Register) {
  const UINT32 low = PciRead32(0, 0, 0, Register);
  const UINT32 high = PciRead32(0, 0, 0, Register + 4);
  return (static_cast<UINT64>(high & 0x7F) << 32) | (low & 0xFFF00000u);
}

const UINT8 *FindHostServicesConfig() {
  void *policy = nullptr;
  if (EFI_ERROR(PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &policy)) || policy == nullptr) {
    return nullptr;
  }
  void *block = nullptr;
  if (EFI_ERROR(FindConfigBlock(policy, &HostServicesConfigGuid, &block))) {
    return nullptr;
  }
  return static_cast<const UINT8 *>(block);
}

}  // namespace

BOOLEAN HasUsableLowMemory(const MemInitContext *Context) {
  const MemoryMap *map = &Context->Results.MemoryMap;
  return (map->TotalMemoryMb != 0 && map->LowMemoryTopBytes > OneMb) ? 1 : 0;
}

EFI_STATUS BuildMemoryMap(MemInitContext *Context, MemoryRegion *Regions, UINT32 *Count) {
  if (*Count < MemoryRegionListSize) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const MemInitSettings *settings = &Context->Settings;
  const MemInitResults *results = &Context->Results;
  const MemoryMap *map = &results->MemoryMap;
  UINT32 used = 0;

  // 1, 2. Conventional memory and the legacy segment at 0xA0000.
  AddRegion(Regions, &used, 0, 0, LegacySegmentBase, MemoryRegionUsable);
  const UINT8 legacy = ConfigU8(settings->Config, MC_OFFSET_LEGACY_REGION);
  if ((legacy & LegacyRegionSmram) != 0) {
    const UINT64 cpu = (legacy & LegacyRegionLowAlias) != 0 ? LegacySegmentBase : LegacySmramHighAlias;
    AddRegion(Regions, &used, LegacySegmentBase, cpu, LegacySmramSize, MemoryRegionLegacySmram);
  } else {
    AddRegion(Regions, &used, LegacySegmentBase, LegacySegmentBase, LegacyReservedSize, MemoryRegionReserved);
  }

  // 3. Memory from 1 MB to the top of the OS-usable low memory (none without a memory
  // map: the size must not wrap).
  if (HasUsableLowMemory(Context)) {
    AddRegion(Regions, &used, OneMb, OneMb, static_cast<UINT64>(map->LowMemoryTopBytes) - OneMb, MemoryRegionUsable);
  }

  // 4. The extra regions that lie below 4 GB.
  if (results->ExtraRegions != 0) {
    if (map->ExtraRegionA.BaseMb < 4096) {
      AddRegionMb(Regions, &used, map->ExtraRegionA.BaseMb, map->ExtraRegionA.SizeMb, MemoryRegionReserved);
    }
    if (map->ExtraRegionB.BaseMb < 4096) {
      AddRegionMb(Regions, &used, map->ExtraRegionB.BaseMb, map->ExtraRegionB.SizeMb, MemoryRegionReserved);
    }
  }

  // 5. The reserved-config region.
  UINT64 reservedConfigEnd = 0;
  if (settings->ReservedConfigMb > 0) {
    AddRegionMb(Regions, &used, map->ReservedConfigBaseMb, settings->ReservedConfigMb, MemoryRegionReservedCacheable);
    reservedConfigEnd = MbToBytes(map->ReservedConfigBaseMb) + MbToBytes(settings->ReservedConfigMb);
  }

  // 6. The DMA-protected range below the SMM region, and the usable gap that the SMM
  // alignment may leave between it and the reserved-config region.
  if (settings->ReservedRegionsMb > 0) {
    const UINT32 baseMb = map->SmmBaseMb - settings->ReservedRegionsMb;
    AddRegionMb(Regions, &used, baseMb, settings->ReservedRegionsMb, MemoryRegionReserved);
    RelocateGraphicsHobEntries(settings->ReservedRegionsMb, MbToBytes(baseMb));
    const UINT64 start = MbToBytes(baseMb);
    if (reservedConfigEnd != 0 && reservedConfigEnd != start) {
      AddRegion(Regions, &used, reservedConfigEnd, reservedConfigEnd, start - reservedConfigEnd, MemoryRegionUsable);
    }
  }

  // 7-9. SMM region, translation table, graphics memory.
  if (settings->SmmSizeMb > 0) {
    AddRegionMb(Regions, &used, map->SmmBaseMb, settings->SmmSizeMb, MemoryRegionSmm);
    PciWrite8(0, 0, 0, HbSmmControl, static_cast<UINT8>(PciRead8(0, 0, 0, HbSmmControl) | HbSmmControlEnable));
  }
  if (map->GraphicsTableSizeMb > 0) {
    AddRegionMb(Regions, &used, map->GraphicsTableBaseMb, map->GraphicsTableSizeMb, MemoryRegionReserved);
  }
  if (map->GraphicsMemorySizeMb > 0) {
    AddRegionMb(Regions, &used, map->GraphicsMemoryBaseMb, map->GraphicsMemorySizeMb, MemoryRegionReserved);
  }
  *Count = used;
  return EFI_SUCCESS;
}

void RelocateGraphicsHobEntries(UINT32 SizeMb, UINT64 Base) {
  void *hob = GetFirstGuidHob(&HostBridgeDataHobGuid);
  if (hob == nullptr || GetGuidHobDataSize(hob) < 2 * HostBridgeEntrySize) {
    return;
  }
  UINT8 *data = static_cast<UINT8 *>(GetGuidHobData(hob));
  const UINT64 top = Base + MbToBytes(SizeMb);
  for (UINTN i = 0; i < 2; i++) {
    UINT8 *entry = data + HostBridgeEntrySize * i;
    if (entry[0] == HostBridgeEntryBelowTop) {
      ConfigSetU32(entry, HostBridgeEntryBase, static_cast<UINT32>(top - MbToBytes(entry[1])));
    } else if (entry[0] == HostBridgeEntryAtBase) {
      ConfigSetU32(entry, HostBridgeEntryBase, static_cast<UINT32>(Base));
    }
  }
}

void GetReservedMemorySize(UINT64 *Size) {
  *Size = 0;
  const void *hob = GetFirstGuidHob(&gEfiMemoryTypeInformationGuid);
  if (hob == nullptr) {
    return;
  }
  const auto *entries = static_cast<const EFI_MEMORY_TYPE_INFORMATION *>(GetGuidHobData(hob));
  const UINT32 count = GetGuidHobDataSize(hob) / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  UINT64 pages = 0;
  for (UINT32 i = 0; i < count && entries[i].Type != MemoryTypeInformationEnd; i++) {
    pages += entries[i].NumberOfPages;
  }
  if (pages != 0) {
    *Size = (pages + 16) << 12;
  }
}

EFI_STATUS AdjustSmramReserveHob() {
  void *oldHob = GetFirstGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid);
  if (oldHob == nullptr) {
    return EFI_NOT_FOUND;
  }
  const UINT32 count = SmramDescriptorCount(oldHob);
  if (count == 0) {
    return EFI_SUCCESS;  // no descriptor to take the 4 KB piece from
  }
  auto *fresh = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(
      BuildGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid, SmramDataBytes(count + 1)));
  if (fresh == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const auto *old = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(GetGuidHobData(oldHob));
  ZeroMem(fresh, SmramDataBytes(count + 1));
  CopyMem(fresh->Descriptor, old->Descriptor, count * sizeof(EFI_SMRAM_DESCRIPTOR));
  UINT32 n = count + 1;

  // The old last descriptor keeps its start and becomes the allocated 4 KB piece; the
  // new last one takes the rest.
  EFI_SMRAM_DESCRIPTOR *piece = &fresh->Descriptor[count - 1];
  EFI_SMRAM_DESCRIPTOR *rest = &fresh->Descriptor[count];
  *rest = *piece;
  rest->PhysicalStart += SmramAcpiPieceSize;
  rest->CpuStart += SmramAcpiPieceSize;
  rest->PhysicalSize -= SmramAcpiPieceSize;
  piece->PhysicalSize = SmramAcpiPieceSize;
  piece->RegionState |= EFI_ALLOCATED;

  // Only SMRAM above 1 MB stays described.
  for (UINT32 i = 0; i < n;) {
    if (fresh->Descriptor[i].PhysicalSize != 0 && fresh->Descriptor[i].PhysicalStart < OneMb) {
      CopyMem(&fresh->Descriptor[i], &fresh->Descriptor[i + 1], (n - i - 1) * sizeof(EFI_SMRAM_DESCRIPTOR));
      n--;
      ZeroMem(&fresh->Descriptor[n], sizeof(EFI_SMRAM_DESCRIPTOR));
    } else {
      i++;
    }
  }
  fresh->NumberOfSmmReservedRegions = n;

  ZeroMem(&static_cast<EFI_HOB_GUID_TYPE *>(oldHob)->Name, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}

EFI_STATUS PublishMemoryAndInstallPeiMemory(MemInitContext *Context, const EFI_PEI_SERVICES **PeiServices,
                                            EFI_BOOT_MODE BootMode, const UINT8 *HostBridgePreMemConfig) {
  const MemInitSettings *settings = &Context->Settings;
  const BOOLEAN s3 = BootMode == BOOT_ON_S3_RESUME;

  // 1-3. Region list, PEI memory size, and the PEI memory at the top of the highest
  // usable region below 4 GB that holds it.
  MemoryRegion regions[MemoryRegionListSize];
  UINT32 count = MemoryRegionListSize;
  BuildMemoryMap(Context, regions, &count);
  const UINT8 *hostServicesConfig = FindHostServicesConfig();
  const UINT64 peiSize = hostServicesConfig != nullptr ? ConfigU64(hostServicesConfig, HSC_OFFSET_PEI_MEMORY_SIZE_LOW) : 0;
  UINT64 peiBase = 0;
  UINT32 chosen = MemoryRegionListSize;  // none
  for (UINT32 i = 0; i < count; i++) {
    const MemoryRegion *r = &regions[i];
    if (r->RegionType != MemoryRegionUsable) {
      continue;
    }
    const UINT64 end = r->PhysicalStart + r->RegionSize;
    if (end < 0xFFFFFFFFull && r->PhysicalStart >= peiBase && r->RegionSize >= peiSize) {
      peiBase = end - peiSize;
      chosen = i;
    }
  }
  if (!s3 && chosen == MemoryRegionListSize) {
    return EFI_OUT_OF_RESOURCES;  // no region can hold the PEI memory
  }

  // 4. Memory about to be tested (S3 keeps its content and is not).
  UINT32 tested = 0;
  if (!s3) {
    PeiServicesReportStatusCode(EFI_PROGRESS_CODE, MemoryTestCode, 0, nullptr, nullptr);
    tested = EFI_RESOURCE_ATTRIBUTE_TESTED;
  }

  // 5. Pattern test of the PEI memory (a result the boot does not depend on).
  UINT32 testMode = 0;
  if (BootMode == BOOT_WITH_FULL_CONFIGURATION) {
    testMode = 1;
  } else if (BootMode == BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS) {
    testMode = 3;
  }
  if (testMode != 0 && DetectWarmReset(Context) == 1) {
    const UINT32 options = hostServicesConfig != nullptr ? ConfigU32(hostServicesConfig, HSC_OFFSET_OPTIONS) : 0;
    if ((options & HSC_OPTION_WARM_PATTERN_TEST) == 0) {
      testMode = 0;
    }
  }
  UINT64 failAddress = 0;
  if (testMode != 0) {
    TestRangeWithPattern(&failAddress, testMode, peiBase, peiSize);
  }

  // 6. A flash update may carry a capsule in memory.
  EFI_PEI_CAPSULE_PPI *capsule = nullptr;
  if (BootMode == BOOT_ON_FLASH_UPDATE) {
    void *ppi = nullptr;
    if (!EFI_ERROR(PeiServicesLocatePpi(&gEfiPeiCapsulePpiGuid, 0, nullptr, &ppi))) {
      capsule = static_cast<EFI_PEI_CAPSULE_PPI *>(ppi);
    }
  }

  // 7. The PEI memory itself.
  UINT64 peiLength = 0;
  if (s3) {
    peiBase = ConfigU64(HostBridgePreMemConfig, HB_OFFSET_S3_MEMORY_BASE);
    peiLength = ConfigU32(HostBridgePreMemConfig, HB_OFFSET_S3_MEMORY_LENGTH);
  } else {
    UINT64 reserved = 0;
    GetReservedMemorySize(&reserved);
    // A memory-type reserve that would swallow the whole PEI memory is not taken from it:
    // the length must never wrap.
    peiLength = reserved < peiSize ? peiSize - reserved : peiSize;
    BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, DramResourceAttributes | tested, peiBase, peiSize);
  }

  // 8. A resource HOB per region; count the SMRAM descriptors.
  UINT64 largestBase = 0;
  UINT64 largestSize = 0;
  BOOLEAN haveLargest = 0;
  UINT32 smramCount = 0;
  // SMRAM of the SMM region is what the non-SMRAM part leaves; when that part takes the
  // whole region there is no usable SMRAM and the region gets no descriptor.
  const BOOLEAN smmHasSmram = settings->SmmSizeMb > settings->SmmReservedMb ? 1 : 0;
  const UINT64 smramSize = smmHasSmram ? MbToBytes(settings->SmmSizeMb - settings->SmmReservedMb) : 0;
  for (UINT32 i = 0; i < count; i++) {
    const MemoryRegion *r = &regions[i];
    switch (r->RegionType) {
      case MemoryRegionUsable: {
        const BOOLEAN isChosen = !s3 && i == chosen;
        const UINT64 size = isChosen ? r->RegionSize - peiSize : r->RegionSize;
        if (r->PhysicalStart + size <= FourGb && (isChosen ? size >= largestSize : size > largestSize)) {
          largestBase = r->PhysicalStart;
          largestSize = size;
          haveLargest = 1;
        }
        BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, DramResourceAttributes | tested, r->PhysicalStart,
                                   size);
        if (testMode != 0) {
          TestRangeWithPattern(&failAddress, testMode, r->PhysicalStart, size);
        }
        break;
      }
      case MemoryRegionSmm:
      case MemoryRegionLegacySmram:
        if (IsSmramDescriptorRegion(r, smmHasSmram)) {
          smramCount++;
        }
        BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_RESERVED, 0, r->PhysicalStart, r->RegionSize);
        break;
      case MemoryRegionReservedCacheable:
        BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_RESERVED, DramResourceAttributes | tested, r->PhysicalStart,
                                   r->RegionSize);
        break;
      default:
        BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_RESERVED, 0, r->PhysicalStart, r->RegionSize);
        break;
    }
  }

  // 9. The SMRAM reserve HOB.
  auto *smram = static_cast<EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(
      BuildGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid, SmramDataBytes(smramCount)));
  if (smram == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(smram, SmramDataBytes(smramCount));
  smram->NumberOfSmmReservedRegions = smramCount;
  UINT32 d = 0;
  for (UINT32 i = 0; i < count && d < smramCount; i++) {
    const MemoryRegion *r = &regions[i];
    if ((r->RegionType != MemoryRegionSmm && r->RegionType != MemoryRegionLegacySmram) ||
        !IsSmramDescriptorRegion(r, smmHasSmram)) {
      continue;
    }
    EFI_SMRAM_DESCRIPTOR *desc = &smram->Descriptor[d++];
    desc->PhysicalStart = r->PhysicalStart;
    desc->CpuStart = r->CpuStart;
    desc->PhysicalSize = r->PhysicalStart >= OneMb ? smramSize : UINT64{r->RegionSize};
    desc->RegionState = r->RegionType == MemoryRegionSmm ? (EFI_SMRAM_CLOSED | EFI_CACHEABLE) : EFI_SMRAM_CLOSED;
  }

  // 10. Memory above 4 GB, in chunks of at most 4 GB.
  const UINT64 upperTop = ReadHostBridgeTop(HbTopOfUpperUsable);
  const UINT64 memoryTop = ReadHostBridgeTop(HbTopOfMemory);
  const BOOLEAN upperHalfReserved = (ConfigU32(settings->Config, MC_OFFSET_OPTIONS) & MC_OPTION_UPPER_HALF_RESERVED) != 0;
  for (UINT64 start = FourGb; start < upperTop;) {
    const UINT64 length = upperTop - start > FourGb ? FourGb : upperTop - start;
    const BOOLEAN last = start + length == upperTop;
    if (!upperHalfReserved || (!last && start + length <= (memoryTop >> 1))) {
      BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, DramResourceAttributes, start, length);
    } else {
      BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_RESERVED, 0, start, length);
    }
    start += length;
  }

  // 11-13. A capsule is gathered into the largest free region before the PEI memory is
  // installed, and its state recorded after.
  void *capsuleBase = reinterpret_cast<void *>(static_cast<UINTN>(largestBase));
  UINTN capsuleSize = static_cast<UINTN>(largestSize);
  if (!s3 && capsule != nullptr && haveLargest) {
    if (EFI_ERROR(capsule->Coalesce(PeiServices, &capsuleBase, &capsuleSize))) {
      capsule = nullptr;
    }
  }
  // A refused install leaves the boot without permanent memory: that is a failure.
  const EFI_STATUS installed = PeiServicesInstallPeiMemory(peiBase, peiLength);
  if (EFI_ERROR(installed)) {
    return installed;
  }
  if (!s3 && capsule != nullptr && haveLargest) {
    capsule->CreateState(PeiServices, capsuleBase, capsuleSize);
  }

  // 14. The 4 KB SMRAM piece that the S3 path uses, described for later phases.
  if (EFI_ERROR(AdjustSmramReserveHob())) {
    return EFI_SUCCESS;
  }
  const void *adjusted = GetFirstGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid);
  if (adjusted != nullptr) {
    const UINT32 n = SmramDescriptorCount(adjusted);
    if (n >= 2) {
      const auto *block = static_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(GetGuidHobData(adjusted));
      BuildGuidDataHob(&gEfiAcpiVariableGuid, &block->Descriptor[n - 2], sizeof(EFI_SMRAM_DESCRIPTOR));
    }
  }
  return EFI_SUCCESS;
}

void BuildMemoryInfoHob(MemInitContext *Context) {
  auto *hob = static_cast<MemoryInfoHob *>(BuildGuidHob(&MemoryInfoHobGuid, sizeof(MemoryInfoHob)));
  if (hob == nullptr) {
    return;
  }
  ZeroMem(hob, sizeof(MemoryInfoHob));
  const MemInitSettings *settings = &Context->Settings;
  const MemInitResults *results = &Context->Results;
  const SavedTrainingData *saved = &Context->SavedData;

  hob->Version = MemoryInfoHobVersion;
  hob->DramType = static_cast<UINT8>(results->DramType);
  hob->MaxDataRate = static_cast<UINT16>(results->MaxDataRate);
  hob->DataRate = static_cast<UINT16>(results->DataRate);
  hob->EccCode = results->Ecc != 0 ? 5 : 3;
  CopyMem(hob->GenerationRecord, results->GenerationRecord, sizeof(hob->GenerationRecord));
  hob->EccInUse = results->Ecc;
  hob->TimingProfile = ConfigU8(settings->Config, MC_OFFSET_TIMING_PROFILE);
  hob->TotalMemoryMb = results->MemoryMap.TotalMemoryMb;
  hob->ProfileTck[0] = results->ProfileTck[0];
  hob->ProfileTck[1] = results->ProfileTck[1];
  hob->ProfileMask = saved->ProfileMask;
  hob->Ratio = saved->Ratio;
  hob->RefClock = static_cast<UINT8>(saved->RefClock);
  CopyMem(hob->ProfileVdd, results->ProfileVdd, sizeof(hob->ProfileVdd));
  hob->ControllerStatus = static_cast<UINT8>(saved->ControllerStatus);
  hob->PopulatedChannels = saved->PopulatedChannels;

  UINT8 busWidthByte = 0;
  for (UINT8 c = 0; c < MaxChannels; c++) {
    const ChannelState *channel = &results->ChannelStates[c];
    const SavedChannel *savedChannel = &saved->Channels[c];
    MemoryInfoChannel *out = &hob->Channels[c];
    out->Status = static_cast<UINT8>(channel->Status);
    out->Index = c;
    out->DimmCount = static_cast<UINT8>(channel->DimmCount);
    CopyMem(out->Timings, savedChannel->Timings, sizeof(out->Timings));
    for (UINT8 d = 0; d < MaxDimmsPerChannel; d++) {
      const DimmState *dimm = &channel->Dimms[d];
      const SavedDimmIdentity *identity = &savedChannel->Identity[d];
      MemoryInfoDimm *entry = &out->Dimms[d];
      entry->Status = static_cast<UINT8>(dimm->Status);
      entry->Index = d;
      entry->SizeMb = dimm->SizeMb;
      if (dimm->Status != SlotPresent || dimm->SizeMb == 0) {
        continue;
      }
      const BOOLEAN ddr3Layout = results->DramType == DramTypeDdr3 || identity->SpdByte2 == 0xF1;
      entry->ManufacturerId = static_cast<UINT16>(identity->IdentityBytes[0] | (identity->IdentityBytes[1] << 8));
      if (ddr3Layout) {
        CopyMem(entry->PartNumber, &identity->IdentityBytes[11], 18);  // SPD 128-145, two zero bytes follow
      } else {
        CopyMem(entry->PartNumber, &identity->IdentityBytes[9], 20);   // SPD 329-348
      }
      entry->RankCount = dimm->RankCount;
      entry->SpdByte2 = identity->SpdByte2;
      entry->SpdByte3 = identity->SpdByte3;
      entry->BusWidthByte = identity->BusWidthByte;
      CopyMem(entry->Identity, identity->IdentityBytes, sizeof(entry->Identity));
      busWidthByte = identity->BusWidthByte;
    }
  }
  hob->BusWidthBits = static_cast<UINT16>(8u << (busWidthByte & 7));
  CopyMem(hob->TurnaroundMaxima, results->TurnaroundMaxima, sizeof(hob->TurnaroundMaxima));
}

void FillMemoryInitSummary(MemInitContext *Context, void *Summary) {
  const MemInitSettings *settings = &Context->Settings;
  const MemoryMap *map = &Context->Results.MemoryMap;
  UINT8 *data = static_cast<UINT8 *>(Summary);
  ConfigSetU8(data, 0x00, MemoryInitSummaryVersion);
  ConfigSetU32(data, 0x04, settings->BootPath);
  ConfigSetU32(data, 0x08, settings->SmmSizeMb);
  ConfigSetU32(data, 0x0C, map->SmmBaseMb);
  ConfigSetU32(data, 0x10, settings->ReservedConfigMb);
  ConfigSetU32(data, 0x14, map->ReservedConfigBaseMb);
  ConfigSetU32(data, 0x18, map->GraphicsTableBaseMb);
  ConfigSetU32(data, 0x1C, settings->HostBridgeWord54);
  ConfigSetU32(data, 0x20, settings->PciExpressBase);
}
