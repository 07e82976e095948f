// DRAM address translation between a system physical address and its channel, DIMM,
// rank, bank group, bank, row and column. Reached by other modules through the
// exported memory operations of the host services config block.
#pragma once

#include "pi/types.h"

struct DimmAddress;

EFI_STATUS EFIAPI TranslateSystemAddress(UINT64 SystemAddress, DimmAddress *Out);
EFI_STATUS EFIAPI TranslateDimmAddress(const DimmAddress *In, UINT64 *SystemAddress);
