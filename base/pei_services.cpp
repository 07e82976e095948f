// PEI-services wrappers. The services table is found the IA-32 way: the 4 bytes just
// below the IDT base hold a pointer to the Foundation's pointer to the table.
#include "base/arch.h"
#include "base/base.h"

// Lets callers reach the PEI services without carrying the table pointer themselves. Each wrapper
// fetches that pointer again through the IDT, follows it to the table and makes one call, so no
// copy is kept that could go stale if the Foundation moves its table. The pointer also goes along
// as the first argument, except to ResetSystem2. Statuses come back unchanged. The lookup depends
// on the IDT base register and the word below the table being set up before any wrapper runs.
const EFI_PEI_SERVICES **GetPeiServicesTablePointer() {
  const UINTN idtBase = ArchReadIdtBase();
  return *reinterpret_cast<const EFI_PEI_SERVICES **const *>(idtBase - sizeof(UINTN));
}

EFI_STATUS PeiServicesInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->InstallPpi(ps, PpiList);
}

EFI_STATUS PeiServicesReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *OldPpi, const EFI_PEI_PPI_DESCRIPTOR *NewPpi) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->ReInstallPpi(ps, OldPpi, NewPpi);
}

// Instance counts from 0 among the PPIs with the same GUID. PpiDescriptor may be null when only
// the interface is wanted, as LocateCoprocessorPolicy does.
EFI_STATUS PeiServicesLocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                void **Ppi) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->LocatePpi(ps, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS PeiServicesNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->NotifyPpi(ps, NotifyList);
}

EFI_STATUS PeiServicesGetBootMode(EFI_BOOT_MODE *BootMode) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->GetBootMode(ps, BootMode);
}

EFI_STATUS PeiServicesSetBootMode(EFI_BOOT_MODE BootMode) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->SetBootMode(ps, BootMode);
}

EFI_STATUS PeiServicesGetHobList(void **HobList) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->GetHobList(ps, HobList);
}

EFI_STATUS PeiServicesCreateHob(UINT16 Type, UINT16 Length, void **Hob) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->CreateHob(ps, Type, Length, Hob);
}

EFI_STATUS PeiServicesInstallPeiMemory(EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->InstallPeiMemory(ps, MemoryBegin, MemoryLength);
}

// Pages counts 4 KB units, so 3 asks for 12 KB.
EFI_STATUS PeiServicesAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->AllocatePages(ps, MemoryType, Pages, Memory);
}

EFI_STATUS PeiServicesAllocatePool(UINTN Size, void **Buffer) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->AllocatePool(ps, Size, Buffer);
}

// Gives null on failure, so callers test the pointer and lose the status code.
void *AllocateZeroPool(UINTN Size) {
  void *buffer = nullptr;
  // Both tests matter: a success status with a null buffer must not reach ZeroMem.
  if (EFI_ERROR(PeiServicesAllocatePool(Size, &buffer)) || buffer == nullptr) return nullptr;
  return ZeroMem(buffer, Size);
}

EFI_STATUS PeiServicesReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                       const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data) {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->ReportStatusCode(ps, Type, Value, Instance, CallerId, Data);
}

EFI_STATUS PeiServicesResetSystem() {
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  return (*ps)->ResetSystem(ps);
}

void PeiServicesResetSystem2(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData) {
  // The pointer serves only to find the table here; unlike ResetSystem, this service does not take
  // it as an argument.
  const EFI_PEI_SERVICES **ps = GetPeiServicesTablePointer();
  (*ps)->ResetSystem2(ResetType, ResetStatus, DataSize, ResetData);
}
