/*
 * Checks memory by writing and reading it directly at physical addresses. The first page is either
 * filled and verified, or probed byte by byte with its contents put back. The range test writes
 * its pattern over all tested addresses before reading any back, and does not restore them.
 */
#include "memory/core/first_memory_tests.h"

#include "base/base.h"

namespace {

constexpr UINT32 FirstPageBytes = 4096;
constexpr UINT32 FirstPageVerifyRounds = 20;
constexpr UINT32 FirstPageReadBacks = 10;
constexpr UINT32 TestPattern = 0x5A5A5A5Au;

}  // namespace

BOOLEAN WriteAndVerifyFirstPage() {
  for (UINT32 address = 0; address < FirstPageBytes; address++) {
    MmioWrite8(address, static_cast<UINT8>(address));
  }
  for (UINT32 round = 0; round < FirstPageVerifyRounds; round++) {
    for (UINT32 address = 0; address < FirstPageBytes; address++) {
      if (MmioRead8(address) != static_cast<UINT8>(address)) {
        return 0;
      }
    }
  }
  return 1;
}

UINT32 TestFirstPage() {
  for (UINT32 address = 0; address < FirstPageBytes; address++) {
    const UINT8 kept = MmioRead8(address);
    const UINT8 probe = static_cast<UINT8>(address);
    MmioWrite8(address, probe);
    BOOLEAN ok = 1;
    for (UINT32 i = 0; i < FirstPageReadBacks; i++) {
      if (MmioRead8(address) != probe) ok = 0;
    }
    // The old byte goes back before ok is examined, so a failed probe does not skip the restore,
    // which is itself verified.
    MmioWrite8(address, kept);
    for (UINT32 i = 0; i < FirstPageReadBacks; i++) {
      if (MmioRead8(address) != kept) ok = 0;
    }
    if (!ok) {
      return 1;
    }
  }
  return 0;
}

EFI_STATUS TestRangeWithPattern(UINT64 *FailAddress, UINT32 Mode, UINT64 Start, UINT64 Length) {
  UINT32 stride = 0;
  switch (Mode) {
    case 1:
    case 2: stride = 0x40000; break;
    case 3: stride = 4; break;
    default: return EFI_INVALID_PARAMETER;
  }
  // Only the 32-bit physical space is reachable from here.
  constexpr UINT64 Reach = 0x100000000ull;
  UINT64 end = Start + Length;
  // A sum that wraps past 64 bits comes out below Start and is cut to 4 GB too.
  if (end < Start || end > Reach) {
    end = Reach;
  }
  // Modes 1 and 2 sample one dword per 256 KB: 1 MB from address 0 tests 0, 0x40000, 0x80000 and
  // 0xC0000.
  for (UINT64 address = Start; address + 4 <= end; address += stride) {
    MmioWrite32(static_cast<UINTN>(address), TestPattern);
  }
  for (UINT64 address = Start; address + 4 <= end; address += stride) {
    if (MmioRead32(static_cast<UINTN>(address)) != TestPattern) {
      if (FailAddress != nullptr) {
        *FailAddress = address;
      }
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}
