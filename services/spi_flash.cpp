// The SPI flash service: set-up from the controller and the flash descriptor, the access
// check, the cycle engine and the ten slots.
#include "services/spi_flash.h"

#include "base/base.h"
#include "chipset/pm_base.h"
#include "guids.h"

namespace {

// A working PM timer counts 36 ticks in far fewer port reads than this; a stuck one
// does not keep the wait going for ever.
constexpr UINT32 kMaxTimerReadsPerWait = 1024;
// The timer is read as a 24-bit counter; the upper bits of the port are ignored.
constexpr UINT32 kPmTimerMask = 0x00FFFFFF;

// Reads the base from configuration space on each call instead of caching it, so ConfigAddress
// must be set before the first use.
UINTN SpiBar(const SpiFlashService *Service) { return MmioRead32(Service->ConfigAddress + SPI_REG_BAR) & SPI_BAR_MASK; }

// The ACPI base now: the pre-memory flow may have moved it since the service was set up.
UINT16 AcpiBaseNow(const SpiFlashService *Service) {
  // A base of 0 counts as no answer, just like an error, and the value recorded at set-up is used.
  UINT16 base = 0;
  if (!EFI_ERROR(GetAcpiBase(&base)) && base != 0) return base;
  return Service->AcpiBase;
}

// Masking the difference makes the wait survive a counter wrap: from 0xFFFFF0 to 0x000014 gives
// 0x24, 36 ticks. If the read limit is reached first the function returns without a sign of it, so
// callers must check their own condition again.
void WaitPmTimerTicks(UINT16 TimerPort, UINT32 Ticks) {
  const UINT32 start = IoRead32(TimerPort) & kPmTimerMask;
  for (UINT32 reads = 0; reads < kMaxTimerReadsPerWait; ++reads) {
    if (((IoRead32(TimerPort) - start) & kPmTimerMask) >= Ticks) return;  // wrap-aware
    CpuPause();
  }
}

// The index write selects which descriptor dword the data register shows, so the two accesses
// belong together and in this order.
UINT32 ReadDescriptorWord(UINTN Bar, UINT32 Section, UINT32 Dword) {
  MmioWrite32(Bar + SPI_DESCRIPTOR_INDEX, Section << SPI_DESCRIPTOR_SECTION_SHIFT | Dword << SPI_DESCRIPTOR_DWORD_SHIFT);
  return MmioRead32(Bar + SPI_DESCRIPTOR_DATA);
}

// 512 KB << density; a density beyond the linear address range describes no usable part.
UINT32 ComponentSize(UINT32 Density) { return Density > SPI_MAX_DENSITY ? 0 : SPI_COMPONENT_SIZE_UNIT << Density; }

// Only these three operations are subject to the region permissions; CheckAccess lets the
// identifier, status and discovery-table operations through once the region number is valid.
bool IsRegionData(SpiOperation Operation) {
  return Operation == SPI_OP_READ || Operation == SPI_OP_WRITE || Operation == SPI_OP_ERASE;
}

// The permission bytes' verdict on an operation, from the record alone for regions 0-5;
// the whole flash needs the bit of every region its range overlaps, which takes the
// (read-only) region registers.
EFI_STATUS CheckAccess(const SpiFlashServicePpi *This, UINT32 Region, SpiOperation Operation, UINT32 Offset,
                       UINT32 Length) {
  if (Region > SPI_REGION_ALL) return EFI_INVALID_PARAMETER;
  if (!IsRegionData(Operation)) return EFI_SUCCESS;
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  // An erase needs the write permission. Bit n of either byte stands for region n.
  const UINT8 allowed = Operation == SPI_OP_READ ? service->ReadPermissions : service->WritePermissions;
  if (Region < SPI_REGION_COUNT) return (allowed >> Region & 1) != 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  // An empty range overlaps no region, so it needs no permission.
  if (Length == 0) return EFI_SUCCESS;
  // The sum is taken in 64 bits because Offset and Length are unchecked here: 0xFFFFF000 + 0x2000
  // would wrap to 0x1000 in 32 bits and miss the overlaps.
  const UINT64 end = static_cast<UINT64>(Offset) + Length;
  for (UINT32 r = 0; r < SPI_REGION_COUNT; ++r) {
    if ((allowed >> r & 1) != 0) continue;
    UINT32 base = 0;
    UINT32 size = 0;
    if (EFI_ERROR(GetSpiRegionInfo(This, r, &base, &size))) continue;  // unused: overlaps nothing
    // Both ranges are half-open. For a region at 0x1000 of size 0x1000, an access starting at
    // 0x2000 does not overlap, while one at 0x1FFF does and is refused.
    if (Offset < static_cast<UINT64>(base) + size && base < end) return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// For an erase the result is only a starting value: RunCycles picks the 4 KB or 64 KB cycle anew
// for every block.
SpiCycleType CycleOf(SpiOperation Operation) {
  switch (Operation) {
    case SPI_OP_READ: return SPI_CYCLE_READ;
    case SPI_OP_WRITE: return SPI_CYCLE_WRITE;
    case SPI_OP_READ_SFDP: return SPI_CYCLE_READ_SFDP;
    case SPI_OP_READ_JEDEC_ID: return SPI_CYCLE_READ_JEDEC_ID;
    case SPI_OP_WRITE_STATUS: return SPI_CYCLE_WRITE_STATUS;
    case SPI_OP_READ_STATUS: return SPI_CYCLE_READ_STATUS;
    case SPI_OP_ERASE: break;
  }
  return SPI_CYCLE_ERASE_4K;
}

// The bytes of the next cycle of a read, write or discovery-table read: up to the next
// 256-byte boundary, at most the 64-byte buffer, and below 8 as they are, else whole
// multiples of 8.
UINT32 DataChunk(UINT32 Address, UINT32 Remaining) {
  // For example, 100 bytes from 0x1F5 go as 8, 3, 64, 24 and 1: 11 bytes remain before 0x200, so 8
  // and then 3 are sent, and the other 89 start on the boundary. The result is 0 only when
  // Remaining is 0.
  UINT32 chunk = SPI_CHUNK_BOUNDARY - (Address & (SPI_CHUNK_BOUNDARY - 1));
  if (chunk > Remaining) chunk = Remaining;
  if (chunk > SPI_DATA_BUFFER_SIZE) chunk = SPI_DATA_BUFFER_SIZE;
  return chunk < 8 ? chunk : chunk & ~7u;
}

// Dword-wise when the chunk is a multiple of 8 bytes, else byte-wise.
void CopyToBuffer(UINTN Bar, const UINT8 *Source, UINT32 Count) {
  // CopyMem through a local word lets Source have any alignment. The byte-wise branch also serves
  // the single-cycle operations, whose length may be any number up to 64.
  if (Count % 8 == 0) {
    for (UINT32 i = 0; i < Count; i += 4) {
      UINT32 word = 0;
      CopyMem(&word, Source + i, sizeof(word));
      MmioWrite32(Bar + SPI_DATA + i, word);
    }
  } else {
    for (UINT32 i = 0; i < Count; ++i) MmioWrite8(Bar + SPI_DATA + i, Source[i]);
  }
}

// The counterpart of CopyToBuffer; it must run before the next cycle reuses the data registers.
void CopyFromBuffer(UINTN Bar, UINT8 *Destination, UINT32 Count) {
  if (Count % 8 == 0) {
    for (UINT32 i = 0; i < Count; i += 4) {
      const UINT32 word = MmioRead32(Bar + SPI_DATA + i);
      CopyMem(Destination + i, &word, sizeof(word));
    }
  } else {
    for (UINT32 i = 0; i < Count; ++i) Destination[i] = MmioRead8(Bar + SPI_DATA + i);
  }
}

// Steps 3 to 5: the wait for an idle controller, the region bounds and the cycles.
EFI_STATUS RunCycles(const SpiFlashServicePpi *This, UINTN Bar, UINT32 Region, SpiOperation Operation, UINT32 Offset,
                     UINT32 Length, UINT8 *Buffer) {
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  // Error checking is off here because a failure left by an earlier cycle is not this request's.
  // The call also clears the old done and error flags, so that the wait after each start sees its
  // own result.
  if (!WaitSpiCycleDone(This, Bar, 0)) return EFI_DEVICE_ERROR;
  UINT32 base = 0;
  UINT32 size = 0;
  const EFI_STATUS status = GetSpiRegionInfo(This, Region, &base, &size);
  if (EFI_ERROR(status)) return status;
  // Comparing with size - Offset avoids an overflowing sum, and the first test keeps that
  // subtraction from going below 0. With size 0x1000 and Offset 0xFFF, a Length of 2 exceeds the 1
  // byte left and is refused.
  if (Offset > size || Length > size - Offset) return EFI_INVALID_PARAMETER;
  UINT32 address = base + Offset;
  // The OR checks both values at once: address 0x2000 with Length 0x1800 leaves 0x800 in the low
  // 12 bits and is refused. The loop relies on this, since it subtracts whole 4 KB blocks until
  // remaining is exactly 0.
  if (Operation == SPI_OP_ERASE && ((Length | address) & (SPI_4K - 1)) != 0) return EFI_INVALID_PARAMETER;

  // These operations are not split: RunSpiFlashCycle has already limited them to the data buffer's
  // size, so the loop runs once for them.
  const bool wholeLength = Operation == SPI_OP_READ_JEDEC_ID || Operation == SPI_OP_READ_STATUS ||
                           Operation == SPI_OP_WRITE_STATUS;
  const bool toFlash = Operation == SPI_OP_WRITE || Operation == SPI_OP_WRITE_STATUS;
  const bool fromFlash = Operation == SPI_OP_READ || Operation == SPI_OP_READ_SFDP ||
                         Operation == SPI_OP_READ_JEDEC_ID || Operation == SPI_OP_READ_STATUS;
  UINT32 remaining = Length;
  while (remaining != 0) {
    UINT32 chunk = 0;
    SpiCycleType cycle = CycleOf(Operation);
    if (Operation == SPI_OP_ERASE) {
      // Each flash component has its own erase word, so the choice is made from the block's
      // absolute address, not from the region offset.
      const UINT32 component = address < service->Component0Size ? 0 : 1;
      // A 64 KB erase needs an aligned address and a remainder that is a whole multiple of 64 KB.
      // From 0x1F000 with length 0x11000, one 4 KB erase reaches 0x20000 and a 64 KB one finishes.
      // From 0x10000 with length 0x18000 the two never line up, so all 24 blocks are erased by 4
      // KB cycles.
      const bool large = remaining >= SPI_64K && (remaining % SPI_64K) == 0 && (address % SPI_64K) == 0 &&
                         (service->EraseWord[component] & SPI_ERASE_64K_SUPPORTED) != 0;
      chunk = large ? SPI_64K : SPI_4K;
      cycle = large ? SPI_CYCLE_ERASE_64K : SPI_CYCLE_ERASE_4K;
    } else {
      chunk = wholeLength ? remaining : DataChunk(address, remaining);
    }
    // The data registers must be filled before the start bit is written below, because the cycle
    // sends what they hold.
    if (toFlash) CopyToBuffer(Bar, Buffer, chunk);
    MmioWrite32(Bar + SPI_ADDRESS, address & SPI_ADDRESS_MASK);
    // Only the bits in the keep mask are carried over, so the previous cycle's type and count do
    // not mix with the new ones. The count field holds bytes minus one: 63 for a full 64-byte
    // chunk, 0 for a single byte. The 0x3F mask keeps an erase's larger chunk from spilling into
    // neighbouring fields.
    const UINT32 control = MmioRead32(Bar + SPI_STATUS_CONTROL) & SPI_CONTROL_KEEP_MASK;
    MmioWrite32(Bar + SPI_STATUS_CONTROL, control | ((chunk - 1) & 0x3F) << SPI_CYCLE_COUNT_SHIFT |
                                              static_cast<UINT32>(cycle) << SPI_CYCLE_TYPE_SHIFT | SPI_CYCLE_GO);
    // A failure here stops the request midway: chunks already written or erased stay so, and the
    // caller is not told how many there were.
    if (!WaitSpiCycleDone(This, Bar, 1)) return EFI_DEVICE_ERROR;
    if (fromFlash) CopyFromBuffer(Bar, Buffer, chunk);
    address += chunk;
    // Buffer is null for an erase, which moves no data; for the other operations a null buffer
    // gets here only with Length 0, and then the loop does not run.
    if (Buffer != nullptr) Buffer += chunk;
    remaining -= chunk;
  }
  return EFI_SUCCESS;
}

// A Length of 0 is a size query: it stores the area's length as a UINT16, so Buffer must have room
// for two bytes. Otherwise Offset counts from the start of the strap area, and the read goes
// through the descriptor region with its usual permission check.
EFI_STATUS ReadSoftStraps(const SpiFlashServicePpi *This, UINT32 AreaOffset, UINT32 AreaLength, UINT32 Offset,
                          UINT32 Length, void *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Length == 0) {
    const UINT16 length = static_cast<UINT16>(AreaLength);
    CopyMem(Buffer, &length, sizeof(length));
    return EFI_SUCCESS;
  }
  if (Offset > AreaLength || Length > AreaLength - Offset) return EFI_INVALID_PARAMETER;
  return ReadSpiFlash(This, SPI_REGION_DESCRIPTOR, AreaOffset + Offset, Length, static_cast<UINT8 *>(Buffer));
}

}  // namespace

// The order matters: ConfigAddress comes before SpiBar, which reads through it, and the register
// base before the descriptor reads. The results are a snapshot, so later permission checks and
// size calculations use the values found here.
void InitSpiFlashService(SpiFlashService *Service) {
  Service->Signature = SPI_FLASH_SERVICE_SIGNATURE;
  Service->Reserved0 = 0;
  SpiFlashServicePpi &i = Service->Interface;
  i.Revision = SPI_FLASH_SERVICE_REVISION;
  i.ReadSpiFlash = ReadSpiFlash;
  i.WriteSpiFlash = WriteSpiFlash;
  i.EraseSpiFlash = EraseSpiFlash;
  i.ReadSpiSfdp = ReadSpiSfdp;
  i.ReadSpiJedecId = ReadSpiJedecId;
  i.WriteSpiStatus = WriteSpiStatus;
  i.ReadSpiStatus = ReadSpiStatus;
  i.GetSpiRegionInfo = GetSpiRegionInfo;
  i.ReadChipsetSoftStraps = ReadChipsetSoftStraps;
  i.ReadProcessorSoftStraps = ReadProcessorSoftStraps;
  Service->ConfigAddress = static_cast<UINT32>(PciExpressAddress(SPI_BUS, SPI_DEVICE, SPI_FUNCTION, 0));
  // Without 0:31.2 the ACPI I/O block stays where it comes out of reset.
  UINT16 acpi = 0;
  Service->AcpiBase = !EFI_ERROR(GetAcpiBase(&acpi)) && acpi != 0 ? acpi : ACPI_PM_BASE_DEFAULT;

  const UINTN bar = SpiBar(Service);
  // Two adjacent bytes, read permissions first and write permissions next, with one bit per region
  // as CheckAccess tests them.
  Service->ReadPermissions = MmioRead8(bar + SPI_PERMISSIONS);
  Service->WritePermissions = MmioRead8(bar + SPI_PERMISSIONS + 1);
  Service->EraseWord[0] = MmioRead32(bar + SPI_ERASE_WORD0);
  Service->EraseWord[1] = MmioRead32(bar + SPI_ERASE_WORD1);

  const UINT32 map1 = ReadDescriptorWord(bar, SPI_DESCRIPTOR_MAP, 1);
  const UINT32 components = ReadDescriptorWord(bar, SPI_DESCRIPTOR_COMPONENT, 0);
  const UINT32 map2 = ReadDescriptorWord(bar, SPI_DESCRIPTOR_MAP, 2);
  const UINT32 map3 = ReadDescriptorWord(bar, SPI_DESCRIPTOR_MAP, 3);
  // Bits 9:8 hold the number of components less one: 0 means a single part, 1 means two.
  Service->ComponentCountMinus1 = (map1 >> 8) & 3;
  // The first component's size is known with one component too: its erase word and the
  // whole-flash size depend on it.
  Service->Component0Size = ComponentSize(components & 0xF);
  Service->TotalSize = Service->Component0Size;
  // The second density sits in bits 7:4 and counts only when there is a second component. A
  // density of 4 stands for 512 KB << 4, or 8 MB.
  if (Service->ComponentCountMinus1 != 0) Service->TotalSize += ComponentSize((components >> 4) & 0xF);
  // The descriptor gives offsets in 16-byte units and lengths in dwords: an offset field of 0x10
  // is byte 0x100, and a length field of 0x40 is 256 bytes. The largest results, 4080 and 1020,
  // fit in 16 bits.
  Service->ChipsetStrapOffset = static_cast<UINT16>(((map2 >> 16) & 0xFF) * 16);
  Service->ChipsetStrapLength = static_cast<UINT16>(((map2 >> 24) & 0xFF) * 4);
  Service->ProcessorStrapOffset = static_cast<UINT16>((map3 & 0xFF) * 16);
  Service->ProcessorStrapLength = static_cast<UINT16>(((map3 >> 8) & 0xFF) * 4);
}

// Descriptor and service share one pool block because the PPI database keeps a pointer to the
// descriptor, which in turn points to the interface; both must outlive this call. The terminate
// flag marks a list of one.
EFI_STATUS InstallSpiFlashService() {
  auto *block = static_cast<SpiFlashServiceBlock *>(AllocateZeroPool(sizeof(SpiFlashServiceBlock)));
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  InitSpiFlashService(&block->Service);
  block->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  block->Descriptor.Guid = &SpiFlashServicePpiGuid;
  block->Descriptor.Ppi = &block->Service.Interface;
  return PeiServicesInstallPpi(&block->Descriptor);
}

// Returns 1 when the controller is idle, and 0 after SPI_MAX_WAITS waits or, if CheckError is set,
// when the cycle ended in error. On a timeout the flags are left untouched.
BOOLEAN WaitSpiCycleDone(const SpiFlashServicePpi *This, UINTN Bar, BOOLEAN CheckError) {
  const auto timer = static_cast<UINT16>(AcpiBaseNow(SpiFlashServiceFromPpi(This)) + SPI_ACPI_PM_TIMER);
  UINT32 status = MmioRead32(Bar + SPI_STATUS_CONTROL);
  for (UINT32 waits = 0; (status & SPI_CYCLE_IN_PROGRESS) != 0; ++waits) {
    if (waits == SPI_MAX_WAITS) return 0;
    WaitPmTimerTicks(timer, SPI_WAIT_TICKS);
    status = MmioRead32(Bar + SPI_STATUS_CONTROL);
  }
  // Writing ones clears the done and error flags. The status was sampled before this, so the test
  // below still sees the error, and the 16-bit write leaves the upper half of the register alone.
  MmioWrite16(Bar + SPI_STATUS_CONTROL, static_cast<UINT16>(SPI_CYCLE_DONE | SPI_CYCLE_ERROR));
  return CheckError && (status & SPI_CYCLE_ERROR) != 0 ? 0 : 1;
}

// The common path of the slots that start a cycle: check the request, hold off SMIs, open the
// flash for a write or erase, run the cycles, then undo the last two in reverse order. From the
// SMI disable onwards every return must first restore the SMI enable register.
EFI_STATUS RunSpiFlashCycle(const SpiFlashServicePpi *This, UINT32 Region, SpiOperation Operation, UINT32 Offset,
                            UINT32 Length, UINT8 *Buffer) {
  // Refusals come before any register is touched.
  EFI_STATUS status = CheckAccess(This, Region, Operation, Offset, Length);
  if (EFI_ERROR(status)) return status;
  if (Operation != SPI_OP_ERASE && Length != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Identifiers and status registers go in one cycle of at most the 64-byte buffer.
  const bool oneCycle = Operation == SPI_OP_READ_JEDEC_ID || Operation == SPI_OP_READ_STATUS ||
                        Operation == SPI_OP_WRITE_STATUS;
  if (oneCycle && Length > SPI_DATA_BUFFER_SIZE) return EFI_INVALID_PARAMETER;

  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  // The port is worked out once and used for both the save and the restore, so the saved value
  // goes back to the register it came from.
  const UINT16 smiEnable = static_cast<UINT16>(AcpiBaseNow(service) + SPI_ACPI_SMI_ENABLE);
  const UINTN bar = SpiBar(service);
  const UINTN biosControl = service->ConfigAddress + SPI_REG_BIOS_CONTROL;
  const UINT32 smi = IoRead32(smiEnable);
  // With the global enable off, no SMI handler can interrupt the sequence and use the same
  // controller registers between a set-up and its start.
  IoWrite32(smiEnable, smi & ~SPI_ACPI_GLOBAL_SMI_ENABLE);

  const bool changes = Operation == SPI_OP_WRITE || Operation == SPI_OP_ERASE;
  UINT8 keptBits = 0;
  if (changes) {
    const UINT8 control = MmioRead8(biosControl);
    // With the lock bit set the request is refused before BIOS control is changed, so only the SMI
    // enable has to be put back.
    if ((control & SPI_BIOS_CONTROL_LOCK) != 0) {
      IoWrite32(smiEnable, smi);
      return EFI_ACCESS_DENIED;
    }
    // The bits under the kept mask are saved because the next write replaces them with the values
    // needed during the change.
    keptBits = control & SPI_BIOS_CONTROL_KEPT_MASK;
    MmioWrite8(biosControl, static_cast<UINT8>((control & ~SPI_BIOS_CONTROL_KEPT_MASK) |
                                               SPI_BIOS_CONTROL_KEPT_DURING_WRITE | SPI_BIOS_CONTROL_WRITE_ENABLE));
  }
  // The result is held in status rather than returned at once, so a failed cycle still goes
  // through the restore steps below.
  status = RunCycles(This, bar, Region, Operation, Offset, Length, Buffer);
  if (changes) {
    const UINT8 control = MmioRead8(biosControl);
    // The register is read again and only the borrowed bits change: the saved ones return and
    // write enable is dropped, which closes the flash to writes before SMIs come back on.
    MmioWrite8(biosControl, static_cast<UINT8>((control & ~(SPI_BIOS_CONTROL_KEPT_MASK | SPI_BIOS_CONTROL_WRITE_ENABLE)) |
                                               keptBits));
  }
  IoWrite32(smiEnable, smi);
  return status;
}

// ---- The slots ------------------------------------------------------------------------------

EFI_STATUS EFIAPI ReadSpiFlash(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset, UINT32 Length,
                               UINT8 *Buffer) {
  return RunSpiFlashCycle(This, Region, SPI_OP_READ, Offset, Length, Buffer);
}

EFI_STATUS EFIAPI WriteSpiFlash(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset, UINT32 Length,
                                const UINT8 *Buffer) {
  // Casting const away is harmless because a write cycle only copies out of Buffer.
  return RunSpiFlashCycle(This, Region, SPI_OP_WRITE, Offset, Length, const_cast<UINT8 *>(Buffer));
}

EFI_STATUS EFIAPI EraseSpiFlash(const SpiFlashServicePpi *This, UINT32 Region, UINT32 Offset, UINT32 Length) {
  // Offset and Length must come to whole 4 KB blocks, which RunCycles checks; the null buffer is
  // accepted for this operation alone when Length is not 0.
  return RunSpiFlashCycle(This, Region, SPI_OP_ERASE, Offset, Length, nullptr);
}

EFI_STATUS EFIAPI ReadSpiSfdp(const SpiFlashServicePpi *This, UINT8 Component, UINT32 Offset, UINT32 Length,
                              UINT8 *Buffer) {
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  if (Component > service->ComponentCountMinus1) return EFI_INVALID_PARAMETER;
  const UINT32 start = Component == 1 ? service->Component0Size : 0;
  // ~start is the largest offset that can be added without passing 32 bits: for a start of
  // 0x800000 it is 0xFF7FFFFF. The sum is then checked against the whole flash size in RunCycles.
  if (Offset > ~start) return EFI_INVALID_PARAMETER;
  return RunSpiFlashCycle(This, SPI_REGION_ALL, SPI_OP_READ_SFDP, start + Offset, Length, Buffer);
}

EFI_STATUS EFIAPI ReadSpiJedecId(const SpiFlashServicePpi *This, UINT8 Component, UINT32 Length, UINT8 *Buffer) {
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  if (Component > service->ComponentCountMinus1) return EFI_INVALID_PARAMETER;
  // The address only selects the component: 0 falls in the first one, Component0Size is the first
  // byte of the second.
  return RunSpiFlashCycle(This, SPI_REGION_ALL, SPI_OP_READ_JEDEC_ID, Component == 1 ? service->Component0Size : 0,
                          Length, Buffer);
}

EFI_STATUS EFIAPI WriteSpiStatus(const SpiFlashServicePpi *This, UINT32 Length, const UINT8 *Buffer) {
  const UINTN bar = SpiBar(SpiFlashServiceFromPpi(This));
  // Once the configuration is locked down, status writes are refused here, before SMIs are touched
  // or a cycle is started.
  if ((MmioRead32(bar + SPI_STATUS_CONTROL) & SPI_CONFIG_LOCK_DOWN) != 0) return EFI_ACCESS_DENIED;
  return RunSpiFlashCycle(This, SPI_REGION_ALL, SPI_OP_WRITE_STATUS, 0, Length, const_cast<UINT8 *>(Buffer));
}

EFI_STATUS EFIAPI ReadSpiStatus(const SpiFlashServicePpi *This, UINT32 Length, UINT8 *Buffer) {
  // Address 0 lies in the first component, so that is the one asked.
  return RunSpiFlashCycle(This, SPI_REGION_ALL, SPI_OP_READ_STATUS, 0, Length, Buffer);
}

// The whole flash is answered from the record, the other regions from their registers. Base and
// Size are written only on success; an unused region gives EFI_DEVICE_ERROR, which CheckAccess
// takes as no overlap and RunCycles passes on as a failure.
EFI_STATUS EFIAPI GetSpiRegionInfo(const SpiFlashServicePpi *This, UINT32 Region, UINT32 *Base, UINT32 *Size) {
  if (Region > SPI_REGION_ALL || Base == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  if (Region == SPI_REGION_ALL) {
    *Base = 0;
    *Size = service->TotalSize;
    return EFI_SUCCESS;
  }
  const UINT32 value = MmioRead32(SpiBar(service) + SPI_REGION + 4 * Region);
  // Both fields count 4 KB blocks and the limit names the last block included. A value of
  // 0x07FF0200 gives base 0x200000 and last block 0x7FF000, so the size is 0x7FF000 - 0x200000 +
  // 0x1000 = 0x600000.
  const UINT32 base = value & SPI_REGION_FIELD_MASK;
  const UINT32 limit = (value >> SPI_REGION_LIMIT_SHIFT) & SPI_REGION_FIELD_MASK;
  // Unused regions read base 0x7FFF, limit 0; any limit below the base describes none.
  if (limit < base) return EFI_DEVICE_ERROR;
  *Base = base << 12;
  *Size = ((value >> 4) & 0x07FFF000u) - *Base + SPI_4K;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadChipsetSoftStraps(const SpiFlashServicePpi *This, UINT32 Offset, UINT32 Length, void *Buffer) {
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  // The strap area's place and length come from the descriptor map read at set-up, so
  // InitSpiFlashService must have run.
  return ReadSoftStraps(This, service->ChipsetStrapOffset, service->ChipsetStrapLength, Offset, Length, Buffer);
}

EFI_STATUS EFIAPI ReadProcessorSoftStraps(const SpiFlashServicePpi *This, UINT32 Offset, UINT32 Length,
                                          void *Buffer) {
  const SpiFlashService *service = SpiFlashServiceFromPpi(This);
  return ReadSoftStraps(This, service->ProcessorStrapOffset, service->ProcessorStrapLength, Offset, Length, Buffer);
}
