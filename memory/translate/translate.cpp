#include "memory/translate/translate.h"

EFI_STATUS EFIAPI TranslateSystemAddress(UINT64, DimmAddress *) {
  // PENDING: system address to DIMM address from the host-bridge map and the
  // controller's address-decode registers.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TranslateDimmAddress(const DimmAddress *, UINT64 *) {
  // PENDING: DIMM address to system address.
  return EFI_UNSUPPORTED;
}
