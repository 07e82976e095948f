// Publishing memory on the simulated default board: SMRAM descriptors that all lie below
// 1 MB, the memory-type reserve against the PEI memory, and the summary fields of the
// reserved-config region.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "base/base.h"
#include "guids.h"
#include "mc_board.h"
#include "memory/config/memory_map.h"
#include "memory/core/memory_hobs.h"
#include "pi/hob.h"
#include "sim/pei/foundation.h"

namespace {

using mctest::McBoard;

constexpr UINT64 kMb = 1ull << 20;

class MemoryPublishTest : public ::testing::Test {
 protected:
  // 8192 MB, window 1024, graphics 64 + 8, remap on.
  void ComputeMap(UINT32 smmMb, UINT32 protectedMb = 0, UINT32 reservedConfigMb = 0) {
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
    ConfigSetU32(s.Config, MC_OFFSET_OPTIONS, MC_OPTION_REMAP);
    ASSERT_EQ(StepComputeMemoryMap(board.ctx()), StepOk);
  }

  void Start(EFI_BOOT_MODE mode) {
    sim::FoundationConfig config;
    config.bootMode = mode;
    foundation = std::make_unique<sim::Foundation>(board.machine(), config);
    policyPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
                 board.policy().Interface()};
    sim::RunGuarded([&] { foundation->RunPeim([&] { return foundation->InstallPpi(&policyPpi); }, "platform"); });
  }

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

  McBoard board;
  std::unique_ptr<sim::Foundation> foundation;
  EFI_PEI_PPI_DESCRIPTOR policyPpi{};
};

// Without an SMM region the only SMRAM is the legacy segment behind its high alias: the
// split leaves two descriptors below 1 MB next to each other, and both must go.
TEST_F(MemoryPublishTest, AdjacentSmramDescriptorsBelowOneMbAreAllDropped) {
  ComputeMap(0);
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
TEST_F(MemoryPublishTest, MemoryTypeReserveNeverWrapsThePeiLength) {
  struct Case {
    UINT32 pages;
    UINT64 length;
  };
  for (const Case &c : {Case{0x100, 64 * kMb - (0x100 + 16) * 4096ull}, Case{0x4000 - 16, 64 * kMb},
                        Case{0x8000, 64 * kMb}}) {
    ComputeMap(8);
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
TEST_F(MemoryPublishTest, SummaryCarriesTheReservedConfigRegion) {
  ComputeMap(8, 4, 128);  // reserved-config base 2816, SMM base 2952, table 2960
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
