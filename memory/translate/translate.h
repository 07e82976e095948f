// DRAM address translation between a system physical address and its channel, DIMM,
// rank, bank group, bank, row and column. Reached by other modules through the
// exported memory operations of the host services config block; every call reads the
// live host-bridge and controller registers, so it is valid only once memory
// initialisation has programmed them.
//
// High-order rank mode (DimmControl bit 24 with a two-rank DIMM) places, in both
// directions, the row above line bit 10 with line bit 14 + n (DimmControl bits 30:28)
// the rank, and a three-bit bank value at line bits 9:7 (XOR line bits 12:10 with the
// enhanced interleave); the decoded BankGroup is then 0 and the column comes from the
// map row, which the encoding does not place. That is one to one only for a DDR3 or
// LPDDR3 DIMM alone in its channel; on DDR4, or beside a second DIMM, both directions
// refuse the mode.
//
// The encoding accepts exactly the rows and columns the decoding yields: those the map
// row of the region the cell lies in places, and no more rows than the rank holds.
#pragma once

#include "memory/translate/address_map.h"
#include "pi/types.h"

// System address to DIMM address: EFI_SUCCESS, or EFI_UNSUPPORTED when the registers
// are disabled (Out untouched) or the address does not decode (Out written, only
// Controller meaningful).
EFI_STATUS EFIAPI TranslateSystemAddress(UINT64 SystemAddress, DimmAddress *Out);
// DIMM address to system address: EFI_SUCCESS, or EFI_UNSUPPORTED when the registers are
// disabled or a field is out of range (SystemAddress untouched in both cases), or when
// the result lies above the top of memory (SystemAddress written). Controller is not read.
EFI_STATUS EFIAPI TranslateDimmAddress(const DimmAddress *In, UINT64 *SystemAddress);

// The workers: pure functions of their inputs that reach arithmetic and memory only
// through Primitives. Nonzero on success.
BOOLEAN DecodeSystemAddress(const TranslationPrimitives *Primitives, TranslationSnapshot Snapshot,
                            UINT64 SystemAddress, UINT16 *Channel, UINT16 *Dimm, UINT16 *Rank, UINT16 *BankGroup,
                            UINT16 *Bank, UINT32 *Row, UINT16 *Column);
// Out is written once the fields are valid, also when the result then fails the
// top-of-memory check.
BOOLEAN EncodeDimmAddress(const TranslationPrimitives *Primitives, TranslationSnapshot Snapshot, UINT16 Channel,
                          UINT16 Dimm, UINT16 Rank, UINT16 BankGroup, UINT16 Bank, UINT32 Row, UINT16 Column,
                          UINT64 *Out);
