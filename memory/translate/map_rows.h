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
