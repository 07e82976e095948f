// Memory HOBs and permanent memory on the simulated default board: the region list, the
// PEI memory choice, resource, SMRAM and ACPI-variable HOBs, memory above 4 GB, the
// pattern test, S3 and flash-update (capsule) paths, the memory information HOB, and
// the real front end and step table publishing it all and installing permanent memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "base/base.h"
#include "guids.h"
#include "mc_board.h"
#include "memory/config/memory_map.h"
#include "memory/core/memory_hobs.h"
#include "pi/hob.h"
#include "sim/pei/foundation.h"
#include "sim/platform/boot.h"

namespace {

using mctest::McBoard;

constexpr UINT64 kMb = 1ull << 20;
constexpr UINT64 kGb = 1ull << 30;
constexpr UINT32 kTested = 0x3C07;
constexpr UINT32 kUntested = 0x3C03;

struct Res {
  UINT32 type, attributes;
  UINT64 start, length;
  bool operator==(const Res &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Res &r) {
  return os << "{" << r.type << ", 0x" << std::hex << r.attributes << ", 0x" << r.start << ", 0x" << r.length
            << std::dec << "}";
}

struct Region {
  UINT64 physical, cpu, size;
  UINT32 type;
  bool operator==(const Region &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Region &r) {
  return os << "{0x" << std::hex << r.physical << ", 0x" << r.cpu << ", 0x" << r.size << std::dec << ", " << r.type
            << "}";
}

// The default board with a memory map computed by the real step, and a Foundation in
// which the tests run the module's functions as a PEIM would.
class MemoryHobsTest : public ::testing::Test {
 protected:
  // 8192 MB, window 1024, graphics 64 + 8, SMM 8, remap on: low memory ends at 2992 MB.
  void ComputeMap(UINT32 protectedMb = 0, UINT32 reservedConfigMb = 0, UINT32 options = MC_OPTION_REMAP,
                  UINT32 smmMb = 8) {
    MemInitSettings &s = board.settings();
    MemInitResults &r = board.results();
    for (int c = 0; c < 2; ++c) {
      r.ChannelStates[c].Status = SlotPresent;
      r.ChannelStates[c].Dimms[0].Status = SlotPresent;
      r.ChannelStates[c].Dimms[0].SizeMb = 4096;
    }
    r.ChannelSizeLimitMb = 32768;
    r.MemoryMap.GraphicsMemorySizeMb = 64;
    r.MemoryMap.GraphicsTableSizeMb = 8;
    s.HostBridgeWord54 = 1024;
    s.SmmSizeMb = smmMb;
    s.ReservedRegionsMb = protectedMb;
    s.ReservedConfigMb = reservedConfigMb;
    s.AuxMmioBase = sim::kAuxMmioBase;
    ConfigSetU32(s.Config, MC_OFFSET_OPTIONS, options);
    ASSERT_EQ(StepComputeMemoryMap(board.ctx()), StepOk);
  }

  void Start(EFI_BOOT_MODE mode) {
    sim::FoundationConfig config;
    config.bootMode = mode;
    foundation.reset();
    foundation = std::make_unique<sim::Foundation>(board.machine(), config);
    policyPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
                 board.policy().Interface()};
    sim::RunGuarded([&] { foundation->RunPeim([&] { return foundation->InstallPpi(&policyPpi); }, "platform"); });
  }

  // Runs body as a PEIM of the started Foundation.
  void InPeim(const std::function<void()> &body) {
    sim::RunGuarded([&] {
      foundation->RunPeim(
          [&] {
            body();
            return EFI_SUCCESS;
          },
          "memory init");
    });
  }

  EFI_STATUS Publish(EFI_BOOT_MODE mode) {
    EFI_STATUS status = 0xDEADBEEF;
    InPeim([&] {
      status = PublishMemoryAndInstallPeiMemory(board.ctx(), foundation->PeiServices(), mode,
                                                board.Block(HostBridgePreMemConfigGuid));
    });
    return status;
  }

  std::vector<Res> Resources(UINT64 from = 0) const {
    std::vector<Res> out;
    for (const EFI_HOB_GENERIC_HEADER *h : foundation->Hobs(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
      const auto *r = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(h);
      if (r->PhysicalStart >= from) out.push_back({r->ResourceType, r->ResourceAttribute, r->PhysicalStart, r->ResourceLength});
    }
    return out;
  }

  // The descriptors of the SMRAM reserve HOB (the one still named).
  std::vector<EFI_SMRAM_DESCRIPTOR> Smram() const {
    const auto hobs = foundation->GuidHobs(gEfiSmmPeiSmramMemoryReserveGuid);
    if (hobs.size() != 1) return {};
    const auto *block = reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(
        reinterpret_cast<const UINT8 *>(hobs[0]) + sizeof(EFI_HOB_GUID_TYPE));
    return {block->Descriptor, block->Descriptor + block->NumberOfSmmReservedRegions};
  }

  // The count of the first SMRAM reserve HOB, whose name the adjustment cleared.
  UINT32 RetiredSmramCount() const {
    for (const EFI_HOB_GENERIC_HEADER *h : foundation->Hobs(EFI_HOB_TYPE_GUID_EXTENSION)) {
      const auto *g = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(h);
      const EFI_GUID zero{};
      if (std::memcmp(&g->Name, &zero, sizeof zero) == 0)
        return reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(g + 1)->NumberOfSmmReservedRegions;
    }
    return 0xFFFFFFFF;
  }

  std::vector<Region> RegionList() {
    MemoryRegion regions[MemoryRegionListSize];
    UINT32 count = MemoryRegionListSize;
    EFI_STATUS status = 0xDEADBEEF;
    InPeim([&] { status = BuildMemoryMap(board.ctx(), regions, &count); });
    EXPECT_EQ(status, EFI_SUCCESS);
    std::vector<Region> out;
    for (UINT32 i = 0; i < count; ++i)
      out.push_back({regions[i].PhysicalStart, regions[i].CpuStart, regions[i].RegionSize, regions[i].RegionType});
    return out;
  }

  McBoard board;
  std::unique_ptr<sim::Foundation> foundation;
  EFI_PEI_PPI_DESCRIPTOR policyPpi{};
};

// ---- region list ----------------------------------------------------------------------------

TEST_F(MemoryHobsTest, RegionListCarvesLowMemory) {
  ComputeMap(4, 128);  // reserved-config [2816, 2944), gap [2944, 2948), protected [2948, 2952)
  Start(BOOT_WITH_FULL_CONFIGURATION);
  // The host-bridge data HOB's two reserved regions follow the protected range.
  InPeim([&] {
    UINT8 data[107] = {};
    data[0] = 1, data[1] = 3;
    data[8] = 2, data[9] = 1;
    BuildGuidDataHob(&HostBridgeDataHobGuid, data, sizeof data);
  });
  const std::vector<Region> expected = {
      {0, 0, 0xA0000, 0},
      {0xA0000, 0xA0000, 0x60000, 5},
      {kMb, kMb, 2816 * kMb - kMb, 0},
      {2816 * kMb, 2816 * kMb, 128 * kMb, 6},
      {2948 * kMb, 2948 * kMb, 4 * kMb, 5},
      {2944 * kMb, 2944 * kMb, 4 * kMb, 0},
      {2952 * kMb, 2952 * kMb, 8 * kMb, 1},
      {2960 * kMb, 2960 * kMb, 8 * kMb, 5},
      {2968 * kMb, 2968 * kMb, 64 * kMb, 5},
  };
  EXPECT_EQ(RegionList(), expected);
  EXPECT_EQ(board.hw().hostBridge->Get(0x88, 1) & 0x08, 0x08u);  // SMM region decode on
  const auto hb = foundation->GuidHobs(HostBridgeDataHobGuid);
  ASSERT_EQ(hb.size(), 1u);
  const UINT8 *data = reinterpret_cast<const UINT8 *>(hb[0]) + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(ConfigU32(data, 2), static_cast<UINT32>(2949 * kMb));  // kind 1: at the top, less its 3 MB
  EXPECT_EQ(ConfigU32(data, 10), static_cast<UINT32>(2948 * kMb)); // kind 2: at the base
}

TEST_F(MemoryHobsTest, RegionListLegacySegmentAndExtraRegions) {
  struct Case {
    UINT8 option;
    Region legacy;
  };
  for (const Case &c : {Case{0, {0xA0000, 0xA0000, 0x60000, 5}}, Case{1, {0xA0000, 0xA0000, 0x20000, 2}},
                        Case{2, {0xA0000, 0xFEDA0000, 0x20000, 2}}, Case{3, {0xA0000, 0xA0000, 0x20000, 2}}}) {
    ComputeMap();
    ConfigSetU8(board.settings().Config, MC_OFFSET_LEGACY_REGION, c.option);
    Start(BOOT_WITH_FULL_CONFIGURATION);
    const auto list = RegionList();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[1], c.legacy) << int(c.option);
  }

  // Extra regions below 4 GB are listed (A, then B); at the top of 8 GB they are not.
  board.results().ExtraRegions = 1;
  board.results().RegionSizeA = 2;
  board.results().RegionSizeB = 4;
  ComputeMap();
  Start(BOOT_WITH_FULL_CONFIGURATION);
  auto list = RegionList();
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list[2], (Region{kMb, kMb, 2864 * kMb - kMb, 0}));
  EXPECT_EQ(list[3], (Region{2864 * kMb, 2864 * kMb, 16 * kMb, 5}));
  EXPECT_EQ(list[4], (Region{2944 * kMb, 2944 * kMb, 32 * kMb, 5}));
  ComputeMap(0, 0, MC_OPTION_REMAP | MC_OPTION_UPPER_HALF_RESERVED);
  list = RegionList();
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(list[3].type, 1u);  // straight on to the SMM region
}

TEST_F(MemoryHobsTest, RegionListNeedsSixteenEntries) {
  ComputeMap();
  Start(BOOT_WITH_FULL_CONFIGURATION);
  MemoryRegion regions[MemoryRegionListSize];
  std::memset(regions, 0xEE, sizeof regions);
  UINT32 count = MemoryRegionListSize - 1;
  EFI_STATUS status = 0;
  InPeim([&] { status = BuildMemoryMap(board.ctx(), regions, &count); });
  EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, MemoryRegionListSize - 1);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(regions)[0], 0xEE);
}

// ---- publishing and the PEI memory ----------------------------------------------------------

TEST_F(MemoryHobsTest, FullBootPublishesTestedMemoryAndInstallsPeiMemory) {
  ComputeMap();
  Start(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);

  // The PEI memory: the top 64 MB of the highest usable region below 4 GB.
  ASSERT_EQ(foundation->MemoryInstalls().size(), 1u);
  EXPECT_EQ(foundation->MemoryInstalls()[0].begin, 2928 * kMb);
  EXPECT_EQ(foundation->MemoryInstalls()[0].length, 64 * kMb);
  const std::vector<Res> expected = {
      {EFI_RESOURCE_SYSTEM_MEMORY, kTested, 2928 * kMb, 64 * kMb},
      {EFI_RESOURCE_SYSTEM_MEMORY, kTested, 0, 0xA0000},
      {EFI_RESOURCE_MEMORY_RESERVED, 0, 0xA0000, 0x60000},
      {EFI_RESOURCE_SYSTEM_MEMORY, kTested, kMb, 2927 * kMb},  // less the PEI memory
      {EFI_RESOURCE_MEMORY_RESERVED, 0, 2992 * kMb, 8 * kMb},
      {EFI_RESOURCE_MEMORY_RESERVED, 0, 3000 * kMb, 8 * kMb},
      {EFI_RESOURCE_MEMORY_RESERVED, 0, 3008 * kMb, 64 * kMb},
      {EFI_RESOURCE_SYSTEM_MEMORY, kUntested, 4 * kGb, 4 * kGb},  // the remapped 9216 MB top
      {EFI_RESOURCE_SYSTEM_MEMORY, kUntested, 8 * kGb, 1 * kGb},
  };
  EXPECT_EQ(Resources(), expected);
  ASSERT_EQ(foundation->StatusCodes().size(), 1u);
  EXPECT_EQ(foundation->StatusCodes()[0].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(foundation->StatusCodes()[0].value, 0x00051006u);

  // The pattern test wrote the PEI memory and the usable regions.
  EXPECT_EQ(board.machine().Dram()->Get(2928 * kMb, 4), 0x5A5A5A5Au);
  EXPECT_EQ(board.machine().Dram()->Get(kMb + 0x40000, 4), 0x5A5A5A5Au);

  // SMRAM: the SMM region split into the allocated 4 KB piece and the rest; the piece is
  // also described by the ACPI variable HOB.
  const auto smram = Smram();
  ASSERT_EQ(smram.size(), 2u);
  EXPECT_EQ(smram[0].PhysicalStart, 2992 * kMb);
  EXPECT_EQ(smram[0].CpuStart, 2992 * kMb);
  EXPECT_EQ(smram[0].PhysicalSize, 0x1000u);
  EXPECT_EQ(smram[0].RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED);
  EXPECT_EQ(smram[1].PhysicalStart, 2992 * kMb + 0x1000);
  EXPECT_EQ(smram[1].CpuStart, 2992 * kMb + 0x1000);
  EXPECT_EQ(smram[1].PhysicalSize, 8 * kMb - 0x1000);
  EXPECT_EQ(smram[1].RegionState, EFI_SMRAM_CLOSED | EFI_CACHEABLE);
  EXPECT_EQ(RetiredSmramCount(), 1u);
  const auto acpi = foundation->GuidHobs(gEfiAcpiVariableGuid);
  ASSERT_EQ(acpi.size(), 1u);
  EFI_SMRAM_DESCRIPTOR piece;
  std::memcpy(&piece, reinterpret_cast<const UINT8 *>(acpi[0]) + sizeof(EFI_HOB_GUID_TYPE), sizeof piece);
  EXPECT_EQ(piece.PhysicalStart, 2992 * kMb);
  EXPECT_EQ(piece.PhysicalSize, 0x1000u);
  EXPECT_EQ(piece.RegionState, smram[0].RegionState);
}

TEST_F(MemoryHobsTest, SmramSizeLeavesOutTheNonSmramPart) {
  struct Case {
    UINT32 smmMb, reservedMb;
    UINT64 restSize;  // 0: no SMRAM descriptor at all
  };
  // 3 MB + 4 MB of inputs give a 4 MB SMM region that is all non-SMRAM: no usable SMRAM
  // is no descriptor, nothing wraps.
  for (const Case &c : {Case{8, 2, 6 * kMb - 0x1000}, Case{4, 4, 0}, Case{4, 6, 0}}) {
    SCOPED_TRACE(testing::Message() << c.smmMb << " MB less " << c.reservedMb);
    ComputeMap(0, 0, MC_OPTION_REMAP, c.smmMb);
    board.settings().SmmReservedMb = c.reservedMb;
    Start(BOOT_WITH_FULL_CONFIGURATION);
    ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
    const auto smram = Smram();
    if (c.restSize == 0) {
      EXPECT_EQ(foundation->GuidHobs(gEfiSmmPeiSmramMemoryReserveGuid).size(), 1u) << "built, without a descriptor";
      EXPECT_TRUE(smram.empty());
      EXPECT_TRUE(foundation->GuidHobs(gEfiAcpiVariableGuid).empty());
    } else {
      ASSERT_EQ(smram.size(), 2u);
      EXPECT_EQ(smram[1].PhysicalSize, c.restSize);
    }
    // The SMM region itself stays reserved either way.
    const auto res = Resources();
    EXPECT_NE(std::find(res.begin(), res.end(),
                        Res{EFI_RESOURCE_MEMORY_RESERVED, 0, 3000 * kMb - c.smmMb * kMb, c.smmMb * kMb}),
              res.end());
  }
}

TEST_F(MemoryHobsTest, LegacySmramIsCountedOnlyThroughTheHighAliasAndDroppedAfterwards) {
  for (UINT8 option : {1, 2}) {
    ComputeMap();
    ConfigSetU8(board.settings().Config, MC_OFFSET_LEGACY_REGION, option);
    Start(BOOT_WITH_FULL_CONFIGURATION);
    ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
    EXPECT_EQ(RetiredSmramCount(), option == 2 ? 2u : 1u) << int(option);
    const auto smram = Smram();
    ASSERT_EQ(smram.size(), 2u) << int(option);  // only SMRAM above 1 MB stays
    EXPECT_EQ(smram[0].PhysicalStart, 2992 * kMb);
    EXPECT_EQ(Resources()[2], (Res{EFI_RESOURCE_MEMORY_RESERVED, 0, 0xA0000, 0x20000}));
  }
}

TEST_F(MemoryHobsTest, S3ResumeUsesThePlatformRegionAndTestsNothing) {
  ComputeMap();
  board.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_S3_MEMORY_BASE, 0x10000000);
  board.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_S3_MEMORY_BASE + 4, 0);
  board.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_S3_MEMORY_LENGTH, 0x01000000);
  Start(BOOT_ON_S3_RESUME);
  ASSERT_EQ(Publish(BOOT_ON_S3_RESUME), EFI_SUCCESS);
  ASSERT_EQ(foundation->MemoryInstalls().size(), 1u);
  EXPECT_EQ(foundation->MemoryInstalls()[0].begin, 0x10000000u);
  EXPECT_EQ(foundation->MemoryInstalls()[0].length, 0x01000000u);
  EXPECT_TRUE(foundation->StatusCodes().empty());
  const auto res = Resources();
  ASSERT_GE(res.size(), 3u);
  EXPECT_EQ(res[0], (Res{EFI_RESOURCE_SYSTEM_MEMORY, kUntested, 0, 0xA0000}));
  EXPECT_EQ(res[2], (Res{EFI_RESOURCE_SYSTEM_MEMORY, kUntested, kMb, 2991 * kMb}));  // whole: no PEI memory taken
  for (const Res &r : res) EXPECT_EQ(r.attributes & EFI_RESOURCE_ATTRIBUTE_TESTED, 0u) << r;
  EXPECT_EQ(board.machine().Dram()->Get(2928 * kMb, 4), 0u);  // no pattern test
  EXPECT_EQ(Smram().size(), 2u);
}

// The Foundation refuses an empty PEI memory (an S3 region of length 0): without
// permanent memory the publish fails with the Foundation's status, never 0.
TEST_F(MemoryHobsTest, RefusedPeiMemoryIsAFailure) {
  ComputeMap();
  board.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_S3_MEMORY_BASE, 0x10000000);
  board.policy().SetU32(HostBridgePreMemConfigGuid, HB_OFFSET_S3_MEMORY_LENGTH, 0);
  Start(BOOT_ON_S3_RESUME);
  EXPECT_EQ(Publish(BOOT_ON_S3_RESUME), EFI_INVALID_PARAMETER);
  ASSERT_EQ(foundation->MemoryInstalls().size(), 1u);
  EXPECT_EQ(foundation->MemoryInstalls()[0].status, EFI_INVALID_PARAMETER);
}

// Without a memory map there is no usable region: none is described, none installed.
TEST_F(MemoryHobsTest, NoMemoryMapGivesNoUsableRegionAbove1Mb) {
  MemoryRegion regions[MemoryRegionListSize];
  UINT32 count = MemoryRegionListSize;
  Start(BOOT_WITH_FULL_CONFIGURATION);
  InPeim([&] { ASSERT_EQ(BuildMemoryMap(board.ctx(), regions, &count), EFI_SUCCESS); });
  for (UINT32 i = 0; i < count; i++) {
    if (regions[i].RegionType == MemoryRegionUsable) {
      EXPECT_LT(regions[i].PhysicalStart + regions[i].RegionSize, kMb);
    }
  }
  EXPECT_EQ(HasUsableLowMemory(board.ctx()), 0);
  EXPECT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(foundation->MemoryInstalls().empty());
}

TEST_F(MemoryHobsTest, PeiMemoryIsTheLastRegionThatHoldsIt) {
  // With 2 MB of PEI memory the 4 MB gap above the reserved-config region is the last
  // usable region that holds it.
  ComputeMap(4, 128);
  board.policy().SetU32(HostServicesConfigGuid, HSC_OFFSET_PEI_MEMORY_SIZE_LOW, 2 * kMb);
  Start(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
  ASSERT_EQ(foundation->MemoryInstalls().size(), 1u);
  EXPECT_EQ(foundation->MemoryInstalls()[0].begin, 2946 * kMb);
  const auto res = Resources();
  EXPECT_EQ(res[3], (Res{EFI_RESOURCE_SYSTEM_MEMORY, kTested, kMb, 2815 * kMb}));  // not reduced
  EXPECT_EQ(res[4], (Res{EFI_RESOURCE_MEMORY_RESERVED, kTested, 2816 * kMb, 128 * kMb}));  // reserved-config
  EXPECT_EQ(res[6], (Res{EFI_RESOURCE_SYSTEM_MEMORY, kTested, 2944 * kMb, 2 * kMb}));     // the gap, reduced
}

TEST_F(MemoryHobsTest, MemoryTypeInformationIsKeptFreeInThePeiMemory) {
  ComputeMap();
  Start(BOOT_WITH_FULL_CONFIGURATION);
  InPeim([] {
    const EFI_MEMORY_TYPE_INFORMATION info[] = {{4, 0x100}, {3, 0x80}, {15, 0x1000}, {6, 0x2000}};
    BuildGuidDataHob(&gEfiMemoryTypeInformationGuid, info, sizeof info);
  });
  ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
  ASSERT_EQ(foundation->MemoryInstalls().size(), 1u);
  EXPECT_EQ(foundation->MemoryInstalls()[0].length, 64 * kMb - (0x180 + 16) * 4096);
  EXPECT_EQ(Resources()[0].length, 64 * kMb);  // the resource HOB covers the whole of it
}

TEST_F(MemoryHobsTest, NoRegionHoldsThePeiMemory) {
  ComputeMap();
  board.policy().SetU32(HostServicesConfigGuid, HSC_OFFSET_PEI_MEMORY_SIZE_LOW, 0xF0000000);
  Start(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(foundation->MemoryInstalls().empty());
  EXPECT_TRUE(Resources().empty());
  EXPECT_TRUE(foundation->GuidHobs(gEfiSmmPeiSmramMemoryReserveGuid).empty());
}

TEST_F(MemoryHobsTest, PatternTestAfterAWarmResetOnlyWhenThePlatformAllows) {
  for (bool allowed : {false, true}) {
    ComputeMap();
    board.machine().Dram()->Set(2928 * kMb, 4, 0);
    board.hw().powerManagement->Set(0xA0, 4, sim::kPowerManagementWarmBits);
    board.policy().SetU32(HostServicesConfigGuid, HSC_OFFSET_OPTIONS, allowed ? HSC_OPTION_WARM_PATTERN_TEST : 0);
    Start(BOOT_WITH_FULL_CONFIGURATION);
    ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
    EXPECT_EQ(board.machine().Dram()->Get(2928 * kMb, 4), allowed ? 0x5A5A5A5Au : 0u) << allowed;
    EXPECT_EQ(Resources()[0].attributes, kTested) << allowed;
  }
}

TEST_F(MemoryHobsTest, MemoryAboveFourGb) {
  struct Case {
    const char *name;
    UINT64 upper, memory;  // top of upper usable memory, top of memory
    bool upperHalfReserved;
    std::vector<Res> expected;
  };
  const UINT32 sys = EFI_RESOURCE_SYSTEM_MEMORY, res = EFI_RESOURCE_MEMORY_RESERVED;
  const Case cases[] = {
      {"exactly 4 GB", 4 * kGb, 4 * kGb, false, {}},
      {"9 GB", 9 * kGb, 8 * kGb, false, {{sys, kUntested, 4 * kGb, 4 * kGb}, {sys, kUntested, 8 * kGb, 1 * kGb}}},
      {"upper half of 32 GB reserved",
       20 * kGb,
       32 * kGb,
       true,
       {{sys, kUntested, 4 * kGb, 4 * kGb},
        {sys, kUntested, 8 * kGb, 4 * kGb},
        {sys, kUntested, 12 * kGb, 4 * kGb},
        {res, 0, 16 * kGb, 4 * kGb}}},
      {"upper half of 16 GB reserved", 12 * kGb, 16 * kGb, true, {{sys, kUntested, 4 * kGb, 4 * kGb}, {res, 0, 8 * kGb, 4 * kGb}}},
      {"last chunk always reserved", 8 * kGb, 64 * kGb, true, {{res, 0, 4 * kGb, 4 * kGb}}},
  };
  for (const Case &c : cases) {
    ComputeMap(0, 0, c.upperHalfReserved ? MC_OPTION_UPPER_HALF_RESERVED : 0);
    // The registers as the map step left them, with the lock bit and reserved high bits set.
    board.hw().hostBridge->Set(0xA8, 4, static_cast<UINT32>(c.upper) | 1);
    board.hw().hostBridge->Set(0xAC, 4, static_cast<UINT32>(c.upper >> 32) | 0xFFFFFF80);
    board.hw().hostBridge->Set(0xA0, 4, static_cast<UINT32>(c.memory) | 1);
    board.hw().hostBridge->Set(0xA4, 4, static_cast<UINT32>(c.memory >> 32));
    Start(BOOT_WITH_FULL_CONFIGURATION);
    ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS) << c.name;
    EXPECT_EQ(Resources(4 * kGb), c.expected) << c.name;
  }
}

// ---- flash update with a capsule ----------------------------------------------------------

struct CapsuleRecord {
  int coalesceCalls = 0, createCalls = 0;
  UINT64 coalesceBase = 0, coalesceSize = 0;
  bool installedAtCoalesce = true, installedAtCreate = false;
  void *createBase = nullptr;
  UINTN createSize = 0;
  EFI_STATUS coalesceStatus = EFI_SUCCESS;
};
CapsuleRecord g_capsule;

EFI_STATUS EFIAPI FakeCoalesce(const EFI_PEI_SERVICES **, void **base, UINTN *size) {
  g_capsule.coalesceCalls++;
  g_capsule.coalesceBase = reinterpret_cast<UINTN>(*base);
  g_capsule.coalesceSize = *size;
  g_capsule.installedAtCoalesce = sim::Foundation::Current()->MemoryInstalled();
  *base = reinterpret_cast<void *>(0x20000000);  // where the capsule now lies
  *size = 0x3000;
  return g_capsule.coalesceStatus;
}
EFI_STATUS EFIAPI FakeCheckCapsuleUpdate(const EFI_PEI_SERVICES **) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI FakeCreateState(const EFI_PEI_SERVICES **, void *base, UINTN size) {
  g_capsule.createCalls++;
  g_capsule.createBase = base;
  g_capsule.createSize = size;
  g_capsule.installedAtCreate = sim::Foundation::Current()->MemoryInstalled();
  return EFI_SUCCESS;
}

TEST_F(MemoryHobsTest, FlashUpdateCoalescesTheCapsuleIntoTheLargestRegion) {
  static EFI_PEI_CAPSULE_PPI capsulePpi = {FakeCoalesce, FakeCheckCapsuleUpdate, FakeCreateState};
  static EFI_PEI_PPI_DESCRIPTOR capsuleDescriptor = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiCapsulePpiGuid, &capsulePpi};
  struct Case {
    EFI_BOOT_MODE mode;
    EFI_STATUS coalesceStatus;
    int coalesceCalls, createCalls;
  };
  for (const Case &c : {Case{BOOT_ON_FLASH_UPDATE, EFI_SUCCESS, 1, 1}, Case{BOOT_ON_FLASH_UPDATE, EFI_NOT_FOUND, 1, 0},
                        Case{BOOT_WITH_FULL_CONFIGURATION, EFI_SUCCESS, 0, 0}}) {
    g_capsule = {};
    g_capsule.coalesceStatus = c.coalesceStatus;
    ComputeMap();
    board.machine().Dram()->Set(2928 * kMb, 4, 0);
    Start(c.mode);
    InPeim([&] { PeiServicesInstallPpi(&capsuleDescriptor); });
    ASSERT_EQ(Publish(c.mode), EFI_SUCCESS);
    // Only a full-configuration boot pattern-tests the PEI memory.
    EXPECT_EQ(board.machine().Dram()->Get(2928 * kMb, 4), c.mode == BOOT_ON_FLASH_UPDATE ? 0u : 0x5A5A5A5Au);
    EXPECT_EQ(g_capsule.coalesceCalls, c.coalesceCalls);
    EXPECT_EQ(g_capsule.createCalls, c.createCalls);
    if (c.coalesceCalls == 0) continue;
    // The largest free region: usable low memory less the PEI memory above it.
    EXPECT_EQ(g_capsule.coalesceBase, kMb);
    EXPECT_EQ(g_capsule.coalesceSize, 2927 * kMb);
    EXPECT_FALSE(g_capsule.installedAtCoalesce);
    if (c.createCalls == 0) continue;
    EXPECT_TRUE(g_capsule.installedAtCreate);
    EXPECT_EQ(g_capsule.createBase, reinterpret_cast<void *>(0x20000000));
    EXPECT_EQ(g_capsule.createSize, 0x3000u);
  }
}

// ---- SMRAM adjustment -----------------------------------------------------------------------

TEST_F(MemoryHobsTest, SmramAdjustmentWithoutDescriptors) {
  Start(BOOT_WITH_FULL_CONFIGURATION);
  EFI_STATUS status = 0;
  InPeim([&] { status = AdjustSmramReserveHob(); });
  EXPECT_EQ(status, EFI_NOT_FOUND);

  // An empty reserve HOB has nothing to split: it stays as it is.
  InPeim([&] {
    UINT8 data[40] = {};
    BuildGuidDataHob(&gEfiSmmPeiSmramMemoryReserveGuid, data, sizeof data);
    status = AdjustSmramReserveHob();
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(foundation->GuidHobs(gEfiSmmPeiSmramMemoryReserveGuid).size(), 1u);
  EXPECT_TRUE(Smram().empty());
}

TEST_F(MemoryHobsTest, NoSmmRegionBuildsAnEmptyReserveHobAndNoAcpiVariable) {
  ComputeMap();
  board.settings().SmmSizeMb = 0;
  Start(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);
  const auto hobs = foundation->GuidHobs(gEfiSmmPeiSmramMemoryReserveGuid);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->Header.HobLength, 24u + 40u);
  EXPECT_TRUE(Smram().empty());
  EXPECT_TRUE(foundation->GuidHobs(gEfiAcpiVariableGuid).empty());
  EXPECT_EQ(foundation->MemoryInstalls().size(), 1u);
}

// ---- memory information HOB -----------------------------------------------------------------

TEST_F(MemoryHobsTest, MemoryInfoHobLayout) {
  MemInitResults &r = board.results();
  SavedTrainingData &saved = board.ctx()->SavedData;
  r.DramType = DramTypeDdr4;
  r.MaxDataRate = 2400;
  r.DataRate = 2133;
  r.Ecc = 1;
  const UINT8 generation[4] = {3, 3, 1, 0};
  std::memcpy(r.GenerationRecord, generation, 4);
  ConfigSetU8(board.settings().Config, MC_OFFSET_TIMING_PROFILE, 2);
  r.MemoryMap.TotalMemoryMb = 16384;
  r.ProfileTck[0] = 833333;
  r.ProfileTck[1] = 750000;
  const UINT32 vdd[4] = {1200, 1200, 1350, 1400};
  std::memcpy(r.ProfileVdd, vdd, sizeof vdd);
  for (int i = 0; i < 16; ++i) r.TurnaroundMaxima[i] = static_cast<UINT8>(i + 1);
  saved.ProfileMask = 3;
  saved.Ratio = 18;
  saved.RefClock = 1;
  saved.ControllerStatus = 2;
  saved.PopulatedChannels = 3;
  for (int c = 0; c < 2; ++c) {
    r.ChannelStates[c].Status = SlotPresent;
    r.ChannelStates[c].DimmCount = 1;
    saved.Channels[c].Timings[0].TckFs = 833333 + c;
    DimmState &d = r.ChannelStates[c].Dimms[0];
    d.Status = SlotPresent;
    d.SizeMb = 8192;
    d.RankCount = 2;
    SavedDimmIdentity &id = saved.Channels[c].Identity[0];
    id.SpdByte2 = c == 0 ? 0x0C : 0xF1;  // channel 1: LPDDR3 in the DDR3 layout
    id.SpdByte3 = 0x02;
    id.BusWidthByte = c == 0 ? 0x0B : 0x02;
    for (int i = 0; i < 29; ++i) id.IdentityBytes[i] = static_cast<UINT8>(0x40 + i);
  }
  r.ChannelStates[0].Dimms[1].Status = SlotPresent;  // populated but empty: status and size only
  saved.Channels[0].Identity[1].SpdByte2 = 0x0C;
  Start(BOOT_WITH_FULL_CONFIGURATION);
  InPeim([&] { BuildMemoryInfoHob(board.ctx()); });

  const auto hobs = foundation->GuidHobs(MemoryInfoHobGuid);
  ASSERT_EQ(hobs.size(), 1u);
  ASSERT_GE(hobs[0]->Header.HobLength, 24u + 653u);
  const UINT8 *h = reinterpret_cast<const UINT8 *>(hobs[0]) + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(h[0x000], 1);
  EXPECT_EQ(ConfigU16(h, 0x001), 32u);  // 8 << 2: the last populated DIMM's bus width
  EXPECT_EQ(h[0x003], 0);
  EXPECT_EQ(ConfigU16(h, 0x004), 2400u);
  EXPECT_EQ(ConfigU16(h, 0x006), 2133u);
  EXPECT_EQ(h[0x008], 5);
  EXPECT_EQ(std::memcmp(h + 0x009, generation, 4), 0);
  EXPECT_EQ(h[0x00D], 1);
  EXPECT_EQ(h[0x00E], 2);
  EXPECT_EQ(ConfigU32(h, 0x00F), 16384u);
  EXPECT_EQ(ConfigU32(h, 0x013), 833333u);
  EXPECT_EQ(ConfigU32(h, 0x017), 750000u);
  EXPECT_EQ(h[0x01B], 3);
  EXPECT_EQ(h[0x01C], 18);
  EXPECT_EQ(h[0x01D], 1);
  EXPECT_EQ(ConfigU32(h, 0x01E), 1200u);
  EXPECT_EQ(ConfigU32(h, 0x02A), 1400u);
  EXPECT_EQ(h[0x02E], 2);
  EXPECT_EQ(h[0x032], 3);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(h[0x27D + i], i + 1);

  for (int c = 0; c < 2; ++c) {
    const UINT8 *ch = h + 0x033 + 293 * c;
    EXPECT_EQ(ch[0], SlotPresent);
    EXPECT_EQ(ch[1], c);
    EXPECT_EQ(ch[2], 1);
    EXPECT_EQ(ConfigU32(ch, 3), 833333u + c);  // the saved timing sets
    const UINT8 *d = ch + 171;
    EXPECT_EQ(d[0], SlotPresent);
    EXPECT_EQ(d[1], 0);
    EXPECT_EQ(ConfigU32(d, 2), 8192u);
    EXPECT_EQ(ConfigU16(d, 6), 0x4140u);
    const int partFirst = c == 0 ? 9 : 11;  // DDR4: identity bytes 9-28; DDR3 layout: 11-28 and two zeros
    for (int i = 0; i < 20; ++i) {
      const int src = partFirst + i;
      EXPECT_EQ(d[8 + i], src <= 28 ? 0x40 + src : 0) << c << " " << i;
    }
    EXPECT_EQ(d[28], 2);
    EXPECT_EQ(d[29], c == 0 ? 0x0C : 0xF1);
    EXPECT_EQ(d[30], 0x02);
    EXPECT_EQ(d[31], c == 0 ? 0x0B : 0x02);
    for (int i = 0; i < 29; ++i) EXPECT_EQ(d[32 + i], 0x40 + i);
  }
  const UINT8 *empty = h + 0x033 + 171 + 61;  // channel 0, DIMM 1
  EXPECT_EQ(empty[0], SlotPresent);
  EXPECT_EQ(empty[1], 1);
  EXPECT_EQ(ConfigU32(empty, 2), 0u);
  for (int i = 6; i < 61; ++i) EXPECT_EQ(empty[i], 0) << i;
  EXPECT_EQ(h[0x033 + 293 + 171 + 61 + 1], 1);  // channel 1, DIMM 1: its index
}

// ---- through the real front end and the real step table -------------------------------------

TEST_F(MemoryHobsTest, FrontEndPublishesTheMapAndInstallsPermanentMemory) {
  const EFI_STATUS status = board.RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, [](MemInitContext *ctx) {
    MemInitResults &r = ctx->Results;
    for (int c = 0; c < 2; ++c) {
      r.ChannelStates[c].Status = SlotPresent;
      r.ChannelStates[c].Dimms[0].Status = SlotPresent;
      r.ChannelStates[c].Dimms[0].SizeMb = 4096;
    }
    r.ChannelSizeLimitMb = 32768;
    r.MemoryMap.GraphicsMemorySizeMb = 64;
    r.MemoryMap.GraphicsTableSizeMb = 8;
    return StepComputeMemoryMap(ctx);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  sim::Foundation *f = sim::Foundation::Current();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->MemoryInstalls().size(), 1u);
  EXPECT_EQ(f->MemoryInstalls()[0].begin, 2928 * kMb);  // the intake's SMM size (8 MB) and window (1024 MB)
  EXPECT_EQ(f->MemoryInstalls()[0].length, 64 * kMb);
  EXPECT_TRUE(f->MemorySwitched());

  const auto summary = f->GuidHobs(MemoryInitSummaryHobGuid);
  ASSERT_EQ(summary.size(), 1u);
  const UINT8 *s = reinterpret_cast<const UINT8 *>(summary[0]) + sizeof(EFI_HOB_GUID_TYPE);
  EXPECT_EQ(s[0], 2);
  EXPECT_EQ(ConfigU32(s, 0x04), 0u);     // full path
  EXPECT_EQ(ConfigU32(s, 0x08), 8u);     // SMM size
  EXPECT_EQ(ConfigU32(s, 0x0C), 2992u);  // SMM base
  EXPECT_EQ(ConfigU32(s, 0x18), 3000u);  // translation-table base
  EXPECT_EQ(ConfigU32(s, 0x1C), 1024u);
  EXPECT_EQ(ConfigU32(s, 0x20), 0xF0000000u);
  const auto info = f->GuidHobs(MemoryInfoHobGuid);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(ConfigU32(reinterpret_cast<const UINT8 *>(info[0]) + sizeof(EFI_HOB_GUID_TYPE), 0x00F), 8192u);
  EXPECT_EQ(f->GuidHobs(gEfiAcpiVariableGuid).size(), 1u);
}

TEST(MemoryHobsBoot, DefaultBoardBootReachesInstallPeiMemory) {
  sim::BootOptions options;
  const sim::BootResult boot = sim::Boot(options);
  ASSERT_TRUE(boot.memoryInitStatus.has_value());
  EXPECT_EQ(*boot.memoryInitStatus, EFI_SUCCESS);
  ASSERT_TRUE(boot.ReachedInstallPeiMemory()) << boot.EndDescription();
  // Two 8 GB DIMMs, a 1 GB window, no graphics memory: low memory ends at the 8 MB SMM
  // region below 3 GB and the PEI memory is its top 64 MB.
  EXPECT_EQ(boot.installPeiMemory->base, 3000 * kMb);
  EXPECT_EQ(boot.installPeiMemory->length, 64 * kMb);
  const sim::HobInfo *info = boot.FindGuidHob(MemoryInfoHobGuid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(ConfigU32(info->data(), 0x00F), 16384u);
  EXPECT_NE(boot.FindGuidHob(gEfiAcpiVariableGuid), nullptr);
}

// ---- SMRAM clean-up without an SMM region, the memory-type reserve, the summary ----

// Without an SMM region the only SMRAM is the legacy segment behind its high alias: the
// split leaves two descriptors below 1 MB next to each other, and both must go.
TEST_F(MemoryHobsTest, AdjacentSmramDescriptorsBelowOneMbAreAllDropped) {
  ComputeMap(0, 0, MC_OPTION_REMAP, 0);
  ConfigSetU8(board.settings().Config, MC_OFFSET_LEGACY_REGION, 2);
  Start(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS);

  const auto hobs = foundation->GuidHobs(gEfiSmmPeiSmramMemoryReserveGuid);
  ASSERT_EQ(hobs.size(), 1u);  // the old one lost its name
  const auto *block = reinterpret_cast<const EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *>(
      reinterpret_cast<const UINT8 *>(hobs[0]) + sizeof(EFI_HOB_GUID_TYPE));
  EXPECT_EQ(block->NumberOfSmmReservedRegions, 0u);
  const UINT8 *slots = reinterpret_cast<const UINT8 *>(block->Descriptor);
  for (size_t i = 0; i < 2 * sizeof(EFI_SMRAM_DESCRIPTOR); ++i) EXPECT_EQ(slots[i], 0) << i;  // freed slots zeroed
  EXPECT_TRUE(foundation->GuidHobs(gEfiAcpiVariableGuid).empty());
  ASSERT_EQ(foundation->MemoryInstalls().size(), 1u);  // permanent memory still installed
}

// A memory-type reserve as large as the PEI memory leaves its length whole instead of
// wrapping it; a smaller one is taken off the installed length only.
TEST_F(MemoryHobsTest, MemoryTypeReserveNeverWrapsThePeiLength) {
  struct Case {
    UINT32 pages;
    UINT64 length;
  };
  for (const Case &c : {Case{0x100, 64 * kMb - (0x100 + 16) * 4096ull}, Case{0x4000 - 16, 64 * kMb},
                        Case{0x8000, 64 * kMb}}) {
    ComputeMap();
    Start(BOOT_WITH_FULL_CONFIGURATION);
    InPeim([&] {
      const EFI_MEMORY_TYPE_INFORMATION info[] = {{4, c.pages}, {15, 0}};
      BuildGuidDataHob(&gEfiMemoryTypeInformationGuid, info, sizeof info);
    });
    ASSERT_EQ(Publish(BOOT_WITH_FULL_CONFIGURATION), EFI_SUCCESS) << c.pages;
    ASSERT_EQ(foundation->MemoryInstalls().size(), 1u) << c.pages;
    EXPECT_EQ(foundation->MemoryInstalls()[0].begin, 2928 * kMb) << c.pages;
    EXPECT_EQ(foundation->MemoryInstalls()[0].length, c.length) << c.pages;
  }
}

// The summary names the reserved-config region by size and base, and leaves the bytes
// between its fields as the front end zeroed them.
TEST_F(MemoryHobsTest, SummaryCarriesTheReservedConfigRegion) {
  ComputeMap(4, 128);  // reserved-config base 2816, SMM base 2952, table 2960
  board.settings().BootPath = 3;
  UINT8 summary[MemoryInitSummarySize + 8] = {};
  FillMemoryInitSummary(board.ctx(), summary);
  struct Field {
    UINTN offset;
    UINT32 value;
  };
  for (const Field &f : {Field{0x04, 3}, Field{0x08, 8}, Field{0x0C, 2952}, Field{0x10, 128}, Field{0x14, 2816},
                         Field{0x18, 2960}, Field{0x1C, 1024}, Field{0x20, 0xF0000000u}})
    EXPECT_EQ(ConfigU32(summary, f.offset), f.value) << std::hex << f.offset;
  EXPECT_EQ(summary[0], 2);
  for (UINTN i : {1u, 2u, 3u}) EXPECT_EQ(summary[i], 0) << i;
  for (UINTN i = 0x24; i < sizeof summary; ++i) EXPECT_EQ(summary[i], 0) << i;
}

}  // namespace
