// Config-block lookup and processor identity.
#include "memory/core/config_block.h"

#include "base/base.h"

EFI_STATUS FindConfigBlock(const void *Policy, const EFI_GUID *Guid, void **Block) {
  if (Policy == nullptr || Guid == nullptr || Block == nullptr) return EFI_NOT_FOUND;
  const auto *table = static_cast<const UINT8 *>(Policy);
  const auto *policy = static_cast<const SiliconPolicy *>(Policy);
  const UINT32 length = policy->TableLength;
  // A table too short for its own header holds no blocks (and its count is not read).
  if (length < SILICON_POLICY_BLOCKS_OFFSET) return EFI_NOT_FOUND;
  const UINT32 count = policy->BlockCount;
  UINT32 offset = SILICON_POLICY_BLOCKS_OFFSET;
  for (UINT32 index = 0; index < count; ++index) {
    // The whole header must lie inside the table, not only its first byte.
    if (offset + sizeof(ConfigBlockHeader) > length) return EFI_NOT_FOUND;
    const auto *header = reinterpret_cast<const ConfigBlockHeader *>(table + offset);
    if (CompareMem(&header->Guid, Guid, sizeof(EFI_GUID)) == 0) {
      *Block = const_cast<ConfigBlockHeader *>(header);
      return EFI_SUCCESS;
    }
    // A block smaller than its header cannot be stepped over; stop instead of looping
    // on the same block or walking into it.
    if (header->Size < sizeof(ConfigBlockHeader)) return EFI_NOT_FOUND;
    offset += header->Size;
  }
  return EFI_NOT_FOUND;
}

namespace {

UINT32 CpuidLeaf1Eax() {
  UINT32 eax = 0;
  AsmCpuid(1, &eax, nullptr, nullptr, nullptr);
  return eax;
}

struct SkuClassEntry {
  UINT32 Signature;
  UINT16 DeviceId;
  UINT8 Class;
};

constexpr SkuClassEntry SkuClassTable[] = {
    {0x406E0, 0x1904, 0}, {0x406E0, 0x5904, 0}, {0x406E0, 0x190C, 2}, {0x406E0, 0x1924, 2},
    {0x406E0, 0x590C, 2},

    {0x806E0, 0x5904, 0}, {0x806E0, 0x5914, 0}, {0x806E0, 0x590C, 2},

    {0x506E0, 0x190F, 1}, {0x506E0, 0x191F, 1}, {0x506E0, 0x3E0F, 1}, {0x506E0, 0x3E1F, 1},
    {0x506E0, 0x3E30, 1}, {0x506E0, 0x3E32, 1}, {0x506E0, 0x3EC2, 1}, {0x506E0, 0x3ECA, 1},
    {0x506E0, 0x590F, 1}, {0x506E0, 0x591F, 1}, {0x506E0, 0x1900, 3}, {0x506E0, 0x1908, 3},
    {0x506E0, 0x1910, 3}, {0x506E0, 0x1918, 3}, {0x506E0, 0x5900, 3}, {0x506E0, 0x5908, 3},
    {0x506E0, 0x5910, 3}, {0x506E0, 0x5918, 3},

    {0x906E0, 0x3E0F, 1}, {0x906E0, 0x3E1F, 1}, {0x906E0, 0x3E30, 1}, {0x906E0, 0x3E32, 1},
    {0x906E0, 0x3EC2, 1}, {0x906E0, 0x3ECA, 1}, {0x906E0, 0x590F, 1}, {0x906E0, 0x591F, 1},
    {0x906E0, 0x5900, 3}, {0x906E0, 0x5908, 3}, {0x906E0, 0x5910, 3}, {0x906E0, 0x5918, 3},
};

}  // namespace

UINT32 GetCpuSignature() { return CpuidLeaf1Eax() & 0x0FFF0FF0u; }

UINT32 GetCpuStepping() { return CpuidLeaf1Eax() & 0xFu; }

UINT8 GetProcessorSkuClass() {
  const UINT32 signature = GetCpuSignature();
  const UINT16 deviceId = PciRead16(0, 0, 0, 2);
  for (const SkuClassEntry &entry : SkuClassTable) {
    if (entry.Signature == signature && entry.DeviceId == deviceId) return entry.Class;
  }
  return PROCESSOR_SKU_CLASS_UNKNOWN;
}
