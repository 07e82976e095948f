// HOB list walking and HOB builders.
#include "base/base.h"

namespace {

// Walks the hand-off block list and appends new blocks to it. Lookups start from the list head
// given by PEI services and step from block to block by each header's own length until the end
// marker. The GUID lookups are built on the plain type walk and add a name comparison. Builders go
// through CreateHob, which limits the length, and then fill in the fields behind the header.
// Failure is reported as a null pointer in lookups and builders alike, so callers must test the
// result before using it.
constexpr UINTN kGuidHobHeaderSize = sizeof(EFI_HOB_GUID_TYPE);  // 24
// The Foundation rounds every HOB length up to a multiple of 8; anything above this
// would not fit the 16-bit HobLength after rounding.
constexpr UINTN kMaxHobLength = 0xFFF8;

inline const EFI_HOB_GENERIC_HEADER *AsHob(const void *p) { return static_cast<const EFI_HOB_GENERIC_HEADER *>(p); }

// The length check must come before the cast to UINT16, which would otherwise silently drop the
// high bits: 0x10010 would become a request for 0x10 bytes.
void *CreateHob(UINT16 Type, UINTN Length) {
  if (Length > kMaxHobLength) return nullptr;
  void *hob = nullptr;
  if (EFI_ERROR(PeiServicesCreateHob(Type, static_cast<UINT16>(Length), &hob))) return nullptr;
  return hob;
}

}  // namespace

void *GetHobList() {
  void *list = nullptr;
  if (EFI_ERROR(PeiServicesGetHobList(&list))) return nullptr;
  return list;
}

// HobStart itself is a candidate, so to continue after a match pass GetNextHobHeader of that
// match; passing the match again returns it again. A null start gives null, which lets GetFirstHob
// hand over a failed GetHobList unchecked. Asking for the end-of-list type also gives null,
// because the loop stops before comparing it.
void *GetNextHob(UINT16 Type, const void *HobStart) {
  const EFI_HOB_GENERIC_HEADER *hob = AsHob(HobStart);
  if (hob == nullptr) return nullptr;
  while (hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    if (hob->HobType == Type) return const_cast<EFI_HOB_GENERIC_HEADER *>(hob);
    // A HOB shorter than its own header means a broken list; stop rather than spin.
    if (hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    hob = GetNextHobHeader(hob);
  }
  return nullptr;
}

void *GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

void *GetNextGuidHob(const EFI_GUID *Guid, const void *HobStart) {
  const void *hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, HobStart);
  while (hob != nullptr) {
    const auto *guidHob = static_cast<const EFI_HOB_GUID_TYPE *>(hob);
    // The length is tested first so that Name is read only when the block is long enough to hold
    // it.
    if (guidHob->Header.HobLength >= kGuidHobHeaderSize && CompareGuid(&guidHob->Name, Guid))
      return const_cast<void *>(hob);
    // GetNextHob returns a match before it checks that block's length, so the check is repeated
    // here; a zero length would otherwise step to the same block forever.
    if (guidHob->Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, GetNextHobHeader(hob));
  }
  return nullptr;
}

void *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }

void *GetGuidHobData(const void *GuidHob) {
  return const_cast<UINT8 *>(static_cast<const UINT8 *>(GuidHob) + kGuidHobHeaderSize);
}

// Returns the room after the header, which can exceed the size first asked for: 5 data bytes make
// a length of 29, rounded up to 32, so this returns 8. Lengths of 24 or less give 0 instead of
// wrapping; 20 would otherwise come out as 65532.
UINT16 GetGuidHobDataSize(const void *GuidHob) {
  const UINT16 length = AsHob(GuidHob)->HobLength;
  return length > kGuidHobHeaderSize ? static_cast<UINT16>(length - kGuidHobHeaderSize) : 0;
}

void *BuildGuidHob(const EFI_GUID *Guid, UINTN DataLength) {
  // Comparing against the limit minus the header (65528 - 24 = 65504) avoids adding to DataLength
  // first, a sum that could wrap for huge values and pass the check.
  if (DataLength > kMaxHobLength - kGuidHobHeaderSize) return nullptr;
  auto *hob = static_cast<EFI_HOB_GUID_TYPE *>(CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, kGuidHobHeaderSize + DataLength));
  if (hob == nullptr) return nullptr;
  // Only the name is filled in; the data area is left for the caller to write.
  CopyGuid(&hob->Name, Guid);
  return GetGuidHobData(hob);
}

void *BuildGuidDataHob(const EFI_GUID *Guid, const void *Data, UINTN DataLength) {
  void *data = BuildGuidHob(Guid, DataLength);
  if (data == nullptr) return nullptr;
  // CopyMem returns its destination, so the caller gets the address of the data inside the HOB.
  // With a zero DataLength, Data is not read.
  return CopyMem(data, Data, DataLength);
}

EFI_HOB_RESOURCE_DESCRIPTOR *BuildResourceDescriptorWithOwnerHob(EFI_RESOURCE_TYPE ResourceType,
                                                                 EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                                 EFI_PHYSICAL_ADDRESS PhysicalStart,
                                                                 UINT64 NumberOfBytes, const EFI_GUID *Owner) {
  auto *hob = static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(
      CreateHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)));
  if (hob == nullptr) return nullptr;
  if (Owner != nullptr) {
    CopyGuid(&hob->Owner, Owner);
  } else {
    // No owner is recorded as an all-zero GUID, written explicitly so that the field does not
    // depend on what the memory held before.
    ZeroMem(&hob->Owner, sizeof(hob->Owner));
  }
  hob->ResourceType = ResourceType;
  hob->ResourceAttribute = ResourceAttribute;
  hob->PhysicalStart = PhysicalStart;
  hob->ResourceLength = NumberOfBytes;
  return hob;
}

EFI_HOB_RESOURCE_DESCRIPTOR *BuildResourceDescriptorHob(EFI_RESOURCE_TYPE ResourceType,
                                                        EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                        EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes) {
  return BuildResourceDescriptorWithOwnerHob(ResourceType, ResourceAttribute, PhysicalStart, NumberOfBytes, nullptr);
}

EFI_HOB_MEMORY_ALLOCATION *BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                    EFI_MEMORY_TYPE MemoryType) {
  auto *hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(
      CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
  if (hob == nullptr) return nullptr;
  EFI_HOB_MEMORY_ALLOCATION_HEADER *d = &hob->AllocDescriptor;
  // Name and Reserved have no matching parameters, so they are cleared rather than left with
  // undefined contents.
  ZeroMem(&d->Name, sizeof(d->Name));
  d->MemoryBaseAddress = BaseAddress;
  d->MemoryLength = Length;
  d->MemoryType = MemoryType;
  ZeroMem(d->Reserved, sizeof(d->Reserved));
  return hob;
}
