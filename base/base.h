// The module's PI base library: PEI-services wrappers, HOB walking and builders, GUID and
// memory helpers, 64-bit arithmetic, port/MMIO/PCI/MSR/CPUID/TSC access and delays.
// Everything here is freestanding; hardware is reached only through base/arch.h.
#pragma once

#include "pi/hob.h"
#include "pi/pei.h"

// ---- Memory and GUID helpers -------------------------------------------------------
void *CopyMem(void *Destination, const void *Source, UINTN Length);  // overlap-safe
void *SetMem(void *Buffer, UINTN Length, UINT8 Value);
void *SetMem16(void *Buffer, UINTN Length, UINT16 Value);  // Length in bytes
void *SetMem32(void *Buffer, UINTN Length, UINT32 Value);  // Length in bytes
void *ZeroMem(void *Buffer, UINTN Length);
INTN CompareMem(const void *A, const void *B, UINTN Length);
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
BOOLEAN CompareGuid(const EFI_GUID *A, const EFI_GUID *B);

// ---- 64-bit arithmetic (module code never uses 64-bit / % or variable shifts) ---------
UINT64 LShiftU64(UINT64 Operand, UINTN Count);
UINT64 RShiftU64(UINT64 Operand, UINTN Count);
UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);

// ---- PEI services ------------------------------------------------------------------
// The IA-32 convention: the pointer to the services table pointer sits in the 4 bytes
// just below the IDT base.
const EFI_PEI_SERVICES **GetPeiServicesTablePointer();
EFI_STATUS PeiServicesInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS PeiServicesReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi);
EFI_STATUS PeiServicesLocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                void **Ppi);
EFI_STATUS PeiServicesNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS PeiServicesGetBootMode(EFI_BOOT_MODE *BootMode);
EFI_STATUS PeiServicesSetBootMode(EFI_BOOT_MODE BootMode);
EFI_STATUS PeiServicesGetHobList(void **HobList);
EFI_STATUS PeiServicesCreateHob(UINT16 Type, UINT16 Length, void **Hob);
EFI_STATUS PeiServicesInstallPeiMemory(EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
EFI_STATUS PeiServicesAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS PeiServicesAllocatePool(UINTN Size, void **Buffer);
void *AllocateZeroPool(UINTN Size);  // null when the pool is exhausted
EFI_STATUS PeiServicesReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data);
EFI_STATUS PeiServicesResetSystem();
void PeiServicesResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);

// ---- HOBs ----------------------------------------------------------------------------
void *GetHobList();
// First HOB of Type at or after HobStart (null at the end of the list).
void *GetNextHob(UINT16 Type, const void *HobStart);
void *GetFirstHob(UINT16 Type);
// First GUID-extension HOB named Guid at or after HobStart.
void *GetNextGuidHob(const EFI_GUID *Guid, const void *HobStart);
void *GetFirstGuidHob(const EFI_GUID *Guid);
void *GetGuidHobData(const void *GuidHob);       // data after the 24-byte header
UINT16 GetGuidHobDataSize(const void *GuidHob);  // HobLength - 24
inline const EFI_HOB_GENERIC_HEADER *GetNextHobHeader(const void *Hob) {
  const auto *h = static_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const UINT8 *>(h) + h->HobLength);
}
// Builders return the new HOB's data (or the HOB itself for the non-GUID kinds), null
// when the HOB list is full.
void *BuildGuidHob(const EFI_GUID *Guid, UINTN DataLength);
void *BuildGuidDataHob(const EFI_GUID *Guid, const void *Data, UINTN DataLength);
EFI_HOB_RESOURCE_DESCRIPTOR *BuildResourceDescriptorHob(EFI_RESOURCE_TYPE ResourceType,
                                                        EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                        EFI_PHYSICAL_ADDRESS PhysicalStart, UINT64 NumberOfBytes);
EFI_HOB_RESOURCE_DESCRIPTOR *BuildResourceDescriptorWithOwnerHob(EFI_RESOURCE_TYPE ResourceType,
                                                                 EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute,
                                                                 EFI_PHYSICAL_ADDRESS PhysicalStart,
                                                                 UINT64 NumberOfBytes, const EFI_GUID *Owner);
EFI_HOB_MEMORY_ALLOCATION *BuildMemoryAllocationHob(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                    EFI_MEMORY_TYPE MemoryType);

// ---- Ports, physical memory, PCI -------------------------------------------------------
UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
void IoWrite16(UINT16 Port, UINT16 Value);
void IoWrite32(UINT16 Port, UINT32 Value);
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT64 MmioRead64(UINTN Address);
void MmioWrite8(UINTN Address, UINT8 Value);
void MmioWrite16(UINTN Address, UINT16 Value);
void MmioWrite32(UINTN Address, UINT32 Value);
void MmioWrite64(UINTN Address, UINT64 Value);
UINT32 MmioAndThenOr32(UINTN Address, UINT32 AndMask, UINT32 OrMask);
// Bounded wait on a register: reads Width bytes (1, 2 or 4) at Address until
// (value & Mask) == Expected, at most MaxReads reads; 1 when one matched.
BOOLEAN MmioPoll(UINTN Address, UINT32 Width, UINT32 Mask, UINT32 Expected, UINT32 MaxReads);

// Post code: high byte to port 0x81, low byte to port 0x80.
void WritePostCode(UINT16 Code);

// PCI Express configuration window (fixed at 0xF0000000).
constexpr UINTN PCI_EXPRESS_BASE = 0xF0000000u;
constexpr UINTN PciExpressAddress(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return PCI_EXPRESS_BASE + ((Bus & 0xFF) << 20) + ((Device & 0x1F) << 15) + ((Function & 7) << 12) + (Register & 0xFFF);
}
UINT8 PciRead8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register);
UINT16 PciRead16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register);
UINT32 PciRead32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register);
void PciWrite8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT8 Value);
void PciWrite16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT16 Value);
void PciWrite32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT32 Value);

// Index/data port pair (0xCF8/0xCFC).
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;
constexpr UINT32 PciCf8Address(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return 0x80000000u | ((Bus & 0xFF) << 16) | ((Device & 0x1F) << 11) | ((Function & 7) << 8) | (Register & 0xFC);
}
UINT8 PciCf8Read8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register);
UINT16 PciCf8Read16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register);
UINT32 PciCf8Read32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register);
void PciCf8Write8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT8 Value);
void PciCf8Write16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT16 Value);
void PciCf8Write32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT32 Value);

// ---- Processor -------------------------------------------------------------------------
UINT64 AsmReadMsr64(UINT32 Index);
void AsmWriteMsr64(UINT32 Index, UINT64 Value);
// Any of the out pointers may be null.
void AsmCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
void AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
UINT64 AsmReadTsc();
void CpuPause();
// Interrupts off for a sequence that must not be split (an index/data port cycle):
// returns whether they were on, for SetInterruptState afterwards.
BOOLEAN SaveAndDisableInterrupts();
void SetInterruptState(BOOLEAN InterruptsOn);
// The one way the module stops for good: after an unrecoverable error, or to wait for
// a reset it has started (a reset-control write, a watchdog left to expire).
[[noreturn]] void CpuDeadLoop();

// ---- Time ------------------------------------------------------------------------------
// ACPI power-management timer: 3.579545 MHz, 24 bits, at the PM base + 8.
constexpr UINT16 ACPI_PM_BASE_DEFAULT = 0x1800;
constexpr UINT32 ACPI_PM_TIMER_TICKS_PER_MS = 3580;
// TSC ticks per second, measured over 3580 PM-timer ticks (one millisecond) and kept in
// the TSC-frequency GUID HOB once measured.
UINT64 GetTscFrequency();
void MicroSecondDelay(UINTN MicroSeconds);
void NanoSecondDelay(UINTN NanoSeconds);
