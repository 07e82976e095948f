// Config-block lookup in the silicon-policy table and the processor-identity helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base.h"
#include "guids.h"
#include "memory/core/config_block.h"
#include "sim/hw/machine.h"

namespace {

// A policy table in a heap buffer of exactly the table's length, so that AddressSanitizer
// reports any read past its end.
struct BlockSpec {
  const EFI_GUID *guid;
  UINT16 size;      // written into the header
  UINT16 span = 0;  // bytes the block takes in the table; 0: the size
  size_t Span() const { return span != 0 ? span : size; }
};

class PolicyTable {
 public:
  // Length and count default to the blocks given; either may be overridden to make the
  // table lie about itself. The buffer is as long as the length word says.
  explicit PolicyTable(std::vector<BlockSpec> blocks, int lengthOverride = -1, int countOverride = -1) {
    size_t natural = SILICON_POLICY_BLOCKS_OFFSET;
    for (const BlockSpec &b : blocks) {
      offsets_.push_back(natural);
      natural += b.Span();
    }
    size_ = lengthOverride >= 0 ? static_cast<size_t>(lengthOverride) : natural;
    std::vector<UINT8> image(std::max({natural, size_, size_t{SILICON_POLICY_BLOCKS_OFFSET}}), 0xCC);
    auto put16 = [&](size_t at, UINT16 v) { std::memcpy(&image[at], &v, 2); };
    std::memset(image.data(), 0, SILICON_POLICY_BLOCKS_OFFSET);
    put16(offsetof(SiliconPolicy, TableLength), static_cast<UINT16>(size_));
    put16(offsetof(SiliconPolicy, BlockCount),
          static_cast<UINT16>(countOverride >= 0 ? countOverride : static_cast<int>(blocks.size())));
    for (size_t i = 0; i < blocks.size(); ++i) {
      put16(offsets_[i] + offsetof(ConfigBlockHeader, Size), blocks[i].size);
      std::memcpy(&image[offsets_[i] + offsetof(ConfigBlockHeader, Guid)], blocks[i].guid, sizeof(EFI_GUID));
    }
    // The length word itself is always there, even when it claims less.
    const size_t bufferSize = std::max(size_, offsetof(SiliconPolicy, TableLength) + sizeof(UINT16));
    buffer_.reset(new UINT8[bufferSize]);
    std::memcpy(buffer_.get(), image.data(), bufferSize);
  }
  const void *Policy() const { return buffer_.get(); }
  void Poke(size_t at, const void *data, size_t length) { std::memcpy(buffer_.get() + at, data, length); }
  const void *BlockAt(size_t index) const { return buffer_.get() + offsets_[index]; }

 private:
  std::unique_ptr<UINT8[]> buffer_;
  std::vector<size_t> offsets_;
  size_t size_ = 0;
};

void *const kUntouched = reinterpret_cast<void *>(0x5A5A5A5A);

TEST(ConfigBlock, FindsEachBlockAtItsOffset) {
  PolicyTable t({{&MemoryConfigGuid, 248}, {&HostServicesConfigGuid, 0x1C + 46 * 4}, {&GraphicsConfigGuid, 40}});
  const EFI_GUID *guids[] = {&MemoryConfigGuid, &HostServicesConfigGuid, &GraphicsConfigGuid};
  for (size_t i = 0; i < 3; ++i) {
    void *block = kUntouched;
    EXPECT_EQ(FindConfigBlock(t.Policy(), guids[i], &block), EFI_SUCCESS);
    EXPECT_EQ(block, t.BlockAt(i)) << "block " << i;
  }
}

TEST(ConfigBlock, DuplicateGuidReturnsTheFirst) {
  PolicyTable t({{&GraphicsConfigGuid, 32}, {&MemoryConfigGuid, 40}, {&MemoryConfigGuid, 48}});
  void *block = nullptr;
  ASSERT_EQ(FindConfigBlock(t.Policy(), &MemoryConfigGuid, &block), EFI_SUCCESS);
  EXPECT_EQ(block, t.BlockAt(1));
}

// Every way of not finding a block: EFI_NOT_FOUND, the out parameter untouched, and no
// read outside the table (the buffer is exactly the table's length).
TEST(ConfigBlock, NotFoundCasesStayInsideTheTableAndLeaveOutParameter) {
  struct Case {
    const char *what;
    std::vector<BlockSpec> blocks;
    int length, count;
    const EFI_GUID *wanted;
  } cases[] = {
      {"absent guid", {{&MemoryConfigGuid, 40}, {&GraphicsConfigGuid, 40}}, -1, -1, &HpetConfigGuid},
      {"count 0 with a matching block", {{&MemoryConfigGuid, 40}}, -1, 0, &MemoryConfigGuid},
      {"length below the table header, non-zero count", {}, 0x20, 3, &MemoryConfigGuid},
      {"length 0, non-zero count", {}, 0, 3, &MemoryConfigGuid},
      {"count larger than the blocks present", {{&MemoryConfigGuid, 40}, {&GraphicsConfigGuid, 40}}, -1, 9,
       &HpetConfigGuid},
      {"count larger, length ends inside the next header",
       {{&MemoryConfigGuid, 40}, {&GraphicsConfigGuid, 40}}, 0x24 + 40 + 40 + 4, 3, &HpetConfigGuid},
      {"last header cut by the length (guid half outside)",
       {{&MemoryConfigGuid, 40}, {&HpetConfigGuid, 40}}, 0x24 + 40 + 16, -1, &HpetConfigGuid},
      {"zero-size block ends the walk", {{&GraphicsConfigGuid, 0, 28}, {&MemoryConfigGuid, 40}}, -1, -1,
       &MemoryConfigGuid},
  };
  for (const Case &c : cases) {
    PolicyTable t(c.blocks, c.length, c.count);
    void *block = kUntouched;
    EXPECT_EQ(FindConfigBlock(t.Policy(), c.wanted, &block), EFI_NOT_FOUND) << c.what;
    EXPECT_EQ(block, kUntouched) << c.what;
  }
}

TEST(ConfigBlock, BlockSmallerThanItsHeaderEndsTheWalk) {
  // A size of 8 would make the next "header" start inside this block's header; put the
  // wanted GUID where that phantom header's GUID would be. It must not be found.
  PolicyTable t({{&GraphicsConfigGuid, 8, 40}, {&MemoryConfigGuid, 40}}, -1, 3);
  t.Poke(0x24 + 8 + offsetof(ConfigBlockHeader, Guid), &HpetConfigGuid, sizeof(EFI_GUID));
  void *block = kUntouched;
  EXPECT_EQ(FindConfigBlock(t.Policy(), &HpetConfigGuid, &block), EFI_NOT_FOUND);
  EXPECT_EQ(FindConfigBlock(t.Policy(), &MemoryConfigGuid, &block), EFI_NOT_FOUND);
  EXPECT_EQ(block, kUntouched);
}

TEST(ConfigBlock, HeaderEndingExactlyAtTheTableEndIsFound) {
  // The table length covers the last block's header and nothing of its data.
  PolicyTable t({{&MemoryConfigGuid, 40}, {&HpetConfigGuid, 40}}, 0x24 + 40 + 28);
  void *block = nullptr;
  ASSERT_EQ(FindConfigBlock(t.Policy(), &HpetConfigGuid, &block), EFI_SUCCESS);
  EXPECT_EQ(block, t.BlockAt(1));
}

// ---- Processor identity against the simulated machine -------------------------------

struct IdentityMachine {
  sim::Machine machine;
  sim::MachineScope scope{machine};
  IdentityMachine(UINT32 cpuidEax, UINT16 hostBridgeId) {
    machine.SetCpuid(1, cpuidEax, 0, 0, 0);
    machine.AddPciFunction(0, 0, 0, 0x8086, hostBridgeId);
  }
};

TEST(ProcessorIdentity, SignatureAndSteppingFromCpuidLeaf1) {
  struct Case {
    UINT32 eax, signature, stepping;
  } cases[] = {
      {0x000906EA, 0x906E0, 0xA},
      {0x000506E3, 0x506E0, 0x3},
      {0xF00806E9, 0x806E0, 0x9},  // reserved bits 28-31 and the processor type are dropped
      {0x0FFF3FFF, 0x0FFF0FF0, 0xF},
  };
  for (const Case &c : cases) {
    IdentityMachine m(c.eax, 0x1904);
    EXPECT_EQ(GetCpuSignature(), c.signature) << std::hex << c.eax;
    EXPECT_EQ(GetCpuStepping(), c.stepping) << std::hex << c.eax;
  }
}

TEST(ProcessorIdentity, SkuClassForEveryKnownPairAndMisses) {
  struct Row {
    UINT32 signature;
    UINT8 cls;
    std::vector<UINT16> ids;
  };
  const Row rows[] = {
      {0x406E0, 0, {0x1904, 0x5904}},
      {0x406E0, 2, {0x190C, 0x1924, 0x590C}},
      {0x806E0, 0, {0x5904, 0x5914}},
      {0x806E0, 2, {0x590C}},
      {0x506E0, 1, {0x190F, 0x191F, 0x3E0F, 0x3E1F, 0x3E30, 0x3E32, 0x3EC2, 0x3ECA, 0x590F, 0x591F}},
      {0x506E0, 3, {0x1900, 0x1908, 0x1910, 0x1918, 0x5900, 0x5908, 0x5910, 0x5918}},
      {0x906E0, 1, {0x3E0F, 0x3E1F, 0x3E30, 0x3E32, 0x3EC2, 0x3ECA, 0x590F, 0x591F}},
      {0x906E0, 3, {0x5900, 0x5908, 0x5910, 0x5918}},
  };
  for (const Row &row : rows) {
    for (UINT16 id : row.ids) {
      // Any stepping: the class depends on the signature only.
      IdentityMachine m(row.signature | 0x7, id);
      EXPECT_EQ(GetProcessorSkuClass(), row.cls) << std::hex << row.signature << " / " << id;
    }
  }
  struct Miss {
    UINT32 eax;
    UINT16 id;
  } misses[] = {
      {0x406E3, 0x3E30},  // id known, but for another signature
      {0x906EA, 0x1904},
      {0x806E9, 0x1924},
      {0x506E3, 0x5904},
      {0x306A9, 0x1904},  // unknown signature
      {0x906EA, 0x0000},
  };
  for (const Miss &miss : misses) {
    IdentityMachine m(miss.eax, miss.id);
    EXPECT_EQ(GetProcessorSkuClass(), PROCESSOR_SKU_CLASS_UNKNOWN) << std::hex << miss.eax << " / " << miss.id;
  }
}

TEST(ProcessorIdentity, HostBridgeIdComesFromThePciExpressWindow) {
  IdentityMachine m(0x406E3, 0x1904);
  EXPECT_EQ(GetProcessorSkuClass(), 0);
  EXPECT_EQ(m.machine.CountWrites(sim::Space::Io, PCI_CONFIG_ADDRESS_PORT), 0u);  // not the port pair
  EXPECT_EQ(m.machine.CountReads(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, 2)) +
                m.machine.CountReads(sim::Space::Mmio, PciExpressAddress(0, 0, 0, 2)),
            1u);
  // No host bridge answering at all: all-ones id, unknown class.
  m.machine.UnmapPci(0, 0, 0);
  EXPECT_EQ(GetProcessorSkuClass(), PROCESSOR_SKU_CLASS_UNKNOWN);
}

}  // namespace
