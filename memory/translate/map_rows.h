// The map rows of one code as both translation directions use them, and the helpers
// that read a mapped field out of a line address.
#pragma once

#include "memory/translate/address_map.h"

struct MapRows {
  UINT8 Bits[AddressBitMapRowSize];
  UINT8 Xor[AddressXorMapRowSize];  // all 0 (no XOR) without the enhanced interleave
};

// The AddressBitMap row of Code and, with EnhancedInterleave, its AddressXorMap row.
inline void LoadMapRows(const TranslationPrimitives *Primitives, UINT32 Code, UINT32 EnhancedInterleave,
                        MapRows *Rows) {
  LoadAddressBitMap(Primitives, Rows->Bits, Code);
  if (EnhancedInterleave != 0) {
    LoadBankXorMap(Primitives, Rows->Xor, Code);
  } else {
    Primitives->SetMem(Rows->Xor, AddressXorMapRowSize, 0);
  }
}

// The field bit at the bit-map entry BitIndex, XORed with the line bit of the XOR-map
// entry XorIndex (absent entries contribute 0).
inline UINT32 MappedBit(const TranslationPrimitives *Primitives, UINT64 Line, const MapRows *Rows, UINT32 BitIndex,
                        UINT32 XorIndex) {
  return LineBit(Primitives, Line, EntryLineBit(Rows->Bits[BitIndex])) ^
         LineBit(Primitives, Line, EntryLineBit(Rows->Xor[XorIndex]));
}

// SelectAddressMapCode with the channel facts.
inline UINT32 SelectChannelMapCode(UINT32 Type, const ChannelFacts *Facts, UINT32 RankInterleave,
                                   UINT32 Interleaved) {
  return SelectAddressMapCode(Type, Facts->DimmCount, Facts->RankCount, Facts->L.DualRank, Facts->WidePageX8Count,
                              Facts->L.WidePage, Facts->L.Width, Facts->SameWidth, RankInterleave, Interleaved);
}

// Line bits between a rank's rows and its size: the column and bank bits below the rows
// (k of the decoding).
inline UINT32 RowShiftOf(UINT32 Type, const DimmFacts *Dimm) {
  if (Type == 0) return 10 + (Dimm->Width == 8 ? 1 : 0);
  if (Type == 1) return 10 + (Dimm->Width == 8 ? Dimm->WidePage : 0);
  return 10 + (Dimm->Width == 16 ? 1 : 0);
}

// Bits of a field that the row places: one more than its highest present bit (the
// entries of a field are contiguous from bit 0).
inline UINT32 PlacedWidth(const MapRows *Rows, UINT32 (*Position)(UINT32), UINT32 Bits) {
  for (UINT32 width = Bits; width > 0; width--) {
    if (Rows->Bits[Position(width - 1)] != 0) return width;
  }
  return 0;
}

// Rows of one rank of the selected DIMM as the decoding yields them: what the map row
// places, within the rank's size.
inline UINT32 RankRows(const TranslationPrimitives *Primitives, UINT32 Type, const DimmFacts *Dimm,
                       const MapRows *Rows) {
  const UINTN shift = RowShiftOf(Type, Dimm) + Dimm->DualRank;
  const UINT32 bySize = static_cast<UINT32>(Primitives->RightShift64(Dimm->SizeLines, shift));
  const UINT32 placed = 1u << PlacedWidth(Rows, BitMapRowBit, 17);
  return bySize < placed ? bySize : placed;
}

// Columns of the selected DIMM as the decoding yields them: what the map row places.
inline UINT32 RowColumns(const MapRows *Rows) { return 1u << PlacedWidth(Rows, BitMapColumnBit, 11); }

// High-order rank mode (DimmControl bit 24) with a two-rank DIMM takes the row from the
// line address above bit 10 and a three-bit bank from bits 9:7. On DDR4 that leaves line
// bit 0 unread and yields banks beyond 3; beside a second DIMM its DIMM regions overlap.
// Either way two addresses would share a cell, so both directions refuse the mode there.
inline BOOLEAN HighRankModeSupported(UINT32 Type, const ChannelFacts *Facts, const DimmFacts *Selected) {
  if (Facts->DimmCount >= 2) return 0;
  return (Type == 0 && Selected->DualRank != 0) ? 0 : 1;
}
