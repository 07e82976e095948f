/*
 * Puts a status-returning front on the two translation workers. Each call checks its pointers,
 * builds the primitives, takes a register snapshot and passes both to the worker, whose Boolean
 * becomes the EFI status. Nothing is kept between calls, so a register change shows in the next
 * translation.
 */
#include "memory/translate/translate.h"

EFI_STATUS EFIAPI TranslateSystemAddress(UINT64 SystemAddress, DimmAddress *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  TranslationPrimitives primitives;
  BuildTranslationPrimitives(&primitives);
  TranslationSnapshot snapshot;
  if (TakeTranslationSnapshot(&snapshot) != EFI_SUCCESS) return EFI_UNSUPPORTED;

  // The zeros matter when the decode refuses an address: the worker then leaves these alone, yet
  // Out is still filled from them.
  UINT16 channel = 0, dimm = 0, rank = 0, bankGroup = 0, bank = 0, column = 0;
  UINT32 row = 0;
  const BOOLEAN ok = DecodeSystemAddress(&primitives, snapshot, SystemAddress, &channel, &dimm, &rank, &bankGroup,
                                         &bank, &row, &column);
  Out->Controller = 0;
  Out->Channel = static_cast<UINT8>(channel);
  Out->Dimm = static_cast<UINT8>(dimm);
  Out->Rank = static_cast<UINT8>(rank);
  Out->BankGroup = static_cast<UINT8>(bankGroup);
  Out->Bank = static_cast<UINT8>(bank);
  Out->Column = column;
  Out->Row = row;
  return ok != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI TranslateDimmAddress(const DimmAddress *In, UINT64 *SystemAddress) {
  if (In == nullptr || SystemAddress == nullptr) return EFI_INVALID_PARAMETER;
  TranslationPrimitives primitives;
  BuildTranslationPrimitives(&primitives);
  TranslationSnapshot snapshot;
  if (TakeTranslationSnapshot(&snapshot) != EFI_SUCCESS) return EFI_UNSUPPORTED;
  const BOOLEAN ok = EncodeDimmAddress(&primitives, snapshot, In->Channel, In->Dimm, In->Rank, In->BankGroup,
                                       In->Bank, In->Row, In->Column, SystemAddress);
  return ok != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
