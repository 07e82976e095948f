// Image entry: the PEI Foundation calls the module here.
#include "entry/module_entry.h"

extern "C" __attribute__((section(".text._ModuleEntryPoint"), used)) EFI_STATUS EFIAPI
_ModuleEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  return ModuleEntry(FileHandle, PeiServices);
}
