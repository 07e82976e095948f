/*
 * Gathers what is needed to translate a system address into a DRAM location and picks the table
 * rows that say which address bits form each coordinate. TakeTranslationSnapshot reads the
 * registers and ReduceMemoryMap trims the address limits to their valid bits. DeriveChannelFacts
 * unpacks a geometry word, SelectAddressMapCode turns such facts into a map code, and
 * AdjustMapCode refines that code for one DIMM. The loaders then copy the matching rows of the two
 * tables, which share the code as their index. Much of the work goes through
 * TranslationPrimitives, so that table has to be filled first.
 */
#include "memory/translate/address_map.h"

#include "base/base.h"

namespace {

void *PrimCopyMem(void *Destination, const void *Source, UINTN Length) {
  if (Length == 0 || Destination == Source) return Destination;
  return CopyMem(Destination, Source, Length);
}

// The length comes before the value, the reverse of the standard memset, so swapped arguments
// would still compile.
void PrimSetMem(void *Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) return;
  SetMem(Buffer, Length, Value);
}

// The 64-bit map values are 1 MB granular and 39 bits wide.
UINT64 ReduceMapAddress(UINT64 Value) {
  // Keeps bits 20 to 38 and drops whatever else the register holds: 0x47FFFFFFF becomes
  // 0x47FF00000.
  const UINT32 low = static_cast<UINT32>(Value) & 0xFFF00000u;
  const UINT32 high = static_cast<UINT32>(Value >> 32) & 0x7Fu;
  return (static_cast<UINT64>(high) << 32) | low;
}

// Only the low two bits count, so callers can shift a geometry word down without masking off the
// fields above the width.
UINT32 WidthOfCode(UINT32 Code) {
  constexpr UINT32 widths[4] = {8, 16, 32, 40};
  return widths[Code & 3];
}

// Derives the number of column bits from the capacity of one rank, counted in lines, and for type
// 2 also from the device width. DDR4 is settled at once, since its answer does not depend on size.
UINT32 ColumnBitsOf(const TranslationPrimitives *Primitives, UINT32 Type, UINT32 SizeGb, UINT32 DualRank,
                    UINT32 Width) {
  if (Type == 0) return 10;  // DDR4
  UINT64 perRank = Primitives->LeftShift64(SizeGb, LinesPerGbShift);
  // The size field covers the whole DIMM, so a dual-rank DIMM of 2^25 lines has 2^24 lines in each
  // rank, and it is this half that the comparisons below expect.
  if (DualRank != 0) perRank = Primitives->RightShift64(perRank, 1);
  // For type 2 a single capacity per width has the smaller column count: a 16-bit rank of 2^24
  // lines gets 10 bits and any other size 11.
  if (Type == 2 && Width == 16) return perRank == (1ull << 24) ? 10 : 11;
  if (Type == 2 && Width == 32) return perRank == (1ull << 23) ? 9 : 10;
  // Here the exception is the larger count: a rank of 2^27 lines gets 11 bits and all others 10.
  // Type 2 also ends here when its width is neither 16 nor 32.
  return perRank == (1ull << 27) ? 11 : 10;
}

// Two-DIMM rules shared by the DDR3 and DDR4 tables: rank counts 2, 3 and 4.
UINT32 TwoDimmCode(UINT32 RankCount, UINT32 I, UINT32 LDualRank, UINT32 Base2, UINT32 Interleaved2,
                   UINT32 Interleaved3, UINT32 LDual3, UINT32 Interleaved4, UINT32 Base4) {
  switch (RankCount) {
    case 2: return I != 0 ? Interleaved2 : Base2;
    // Three ranks do not tell which DIMM has two, so outside the interleaved region the rank bit
    // depends on LDualRank. For plain DDR3 that means code 2 for a dual-rank L and code 0 for a
    // single-rank one.
    case 3: return I != 0 ? Interleaved3 : (LDualRank != 0 ? LDual3 : Base2);
    case 4: return I != 0 ? Interleaved4 : Base4;
    default: return 0;
  }
}

}  // namespace

// Points the table at the firmware's own access, copy and arithmetic functions. The classifiers,
// DeriveChannelFacts and the row loaders call through these pointers without a null test, so this
// has to run before them.
void BuildTranslationPrimitives(TranslationPrimitives *Primitives) {
  Primitives->IoRead32 = IoRead32;
  Primitives->IoWrite32 = IoWrite32;
  Primitives->MmioRead32 = MmioRead32;
  Primitives->MmioRead64 = MmioRead64;
  Primitives->CopyMem = PrimCopyMem;
  Primitives->SetMem = PrimSetMem;
  Primitives->LeftShift64 = LShiftU64;
  Primitives->RightShift64 = RShiftU64;
  Primitives->MultU64x32 = MultU64x32;
  Primitives->DivU64x64Remainder = DivU64x64Remainder;
}

// Reads the two window bases through PCI configuration ports, then the mapping registers through
// those windows. Both enable bits are tested before the first memory-mapped read, and on
// EFI_UNSUPPORTED the snapshot is left as it was.
EFI_STATUS TakeTranslationSnapshot(TranslationSnapshot *Snapshot) {
  // The data port returns the register last selected through the address port, so each write must
  // stay directly ahead of its read. Another configuration access between the two would change
  // what is read.
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, XlatMcBarCf8);
  const UINT32 mcBar = IoRead32(PCI_CONFIG_DATA_PORT);
  if ((mcBar & 1) == 0) return EFI_UNSUPPORTED;
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, XlatPciExBarCf8);
  const UINT32 pciExBar = IoRead32(PCI_CONFIG_DATA_PORT);
  if ((pciExBar & 1) == 0) return EFI_UNSUPPORTED;

  // Bit 0 is the enable flag and not part of the address, so it is removed before offsets are
  // added.
  const UINTN mc = mcBar & ~1u;
  // The low three bits hold the enable flag and the window length, and leaving them in would shift
  // every register address below.
  const UINTN hostBridge = pciExBar & ~7u;  // device 0:0.0 sits at the window's start
  Snapshot->TopOfLowUsable = MmioRead32(hostBridge + XlatHbTopOfLowUsable);
  Snapshot->RemapBase = MmioRead64(hostBridge + XlatHbRemapBase);
  Snapshot->RemapLimit = MmioRead64(hostBridge + XlatHbRemapLimit);
  Snapshot->TopOfMemory = MmioRead64(hostBridge + XlatHbTopOfMemory);
  Snapshot->ChannelHash = MmioRead32(mc + XlatMcChannelHash);
  Snapshot->ChannelMap = MmioRead32(mc + XlatMcChannelMap);
  // The control and geometry registers come in pairs four bytes apart, and index 0 or 1 means the
  // same one of the pair in both arrays.
  Snapshot->DimmControl[0] = MmioRead32(mc + XlatMcDimmControl);
  Snapshot->DimmControl[1] = MmioRead32(mc + XlatMcDimmControl + 4);
  Snapshot->DimmGeometry[0] = MmioRead32(mc + XlatMcDimmGeometry);
  Snapshot->DimmGeometry[1] = MmioRead32(mc + XlatMcDimmGeometry + 4);
  return EFI_SUCCESS;
}

// Turns raw register values into addresses that can be compared. The 32-bit low limit needs only
// its low 20 bits cleared, while the 64-bit values also lose the bits above 38.
void ReduceMemoryMap(const TranslationSnapshot *Snapshot, ReducedMemoryMap *Map) {
  Map->TopOfLowUsable = Snapshot->TopOfLowUsable & 0xFFF00000u;
  Map->RemapBase = ReduceMapAddress(Snapshot->RemapBase);
  // The limit is inclusive, so the 20 bits cleared by the reduction are set again to reach the
  // last byte of its megabyte: 0x47FF00000 becomes 0x47FFFFFFF. Without this the final megabyte
  // would fall outside the remap range.
  Map->RemapLimit = ReduceMapAddress(Snapshot->RemapLimit) | 0xFFFFFu;
  Map->TopOfMemory = ReduceMapAddress(Snapshot->TopOfMemory);
}

UINT32 DimmAWidthBits(UINT32 Geometry) { return WidthOfCode(Geometry >> DimmGeometryWidthShift); }
UINT32 DimmBWidthBits(UINT32 Geometry) {
  // Two shifts are added together: one brings the upper DIMM's half down to bit 0, the other
  // brings the width field down within that half.
  return WidthOfCode(Geometry >> (DimmGeometryDimmSShift + DimmGeometryWidthShift));
}

UINT32 ClassifyDimmA(const TranslationPrimitives *Primitives, UINT32 Type, UINT32 Geometry) {
  return ColumnBitsOf(Primitives, Type, Geometry & DimmGeometrySizeMask, (Geometry >> DimmGeometryDualRankBit) & 1,
                      DimmAWidthBits(Geometry));
}

// Shifts the upper half down first so that the same size mask and rank bit serve both DIMMs. The
// width is taken from the unshifted word because DimmBWidthBits does its own shift.
UINT32 ClassifyDimmB(const TranslationPrimitives *Primitives, UINT32 Type, UINT32 Geometry) {
  const UINT32 b = Geometry >> DimmGeometryDimmSShift;
  return ColumnBitsOf(Primitives, Type, b & DimmGeometrySizeMask, (b >> DimmGeometryDualRankBit) & 1,
                      DimmBWidthBits(Geometry));
}

// Unpacks both halves of a geometry word with the same field layout, L from the low half and S
// from the high one, then derives the counts that SelectAddressMapCode branches on.
void DeriveChannelFacts(const TranslationPrimitives *Primitives, UINT32 Geometry, ChannelFacts *Facts) {
  const UINT32 half[2] = {Geometry & 0xFFFF, Geometry >> DimmGeometryDimmSShift};
  DimmFacts *dimm[2] = {&Facts->L, &Facts->S};
  for (UINT32 i = 0; i < 2; i++) {
    dimm[i]->SizeLines = Primitives->LeftShift64(half[i] & DimmGeometrySizeMask, LinesPerGbShift);
    dimm[i]->DualRank = (half[i] >> DimmGeometryDualRankBit) & 1;
    dimm[i]->WidePage = (half[i] >> DimmGeometryWidePageBit) & 1;
    dimm[i]->Width = WidthOfCode(half[i] >> DimmGeometryWidthShift);
  }
  const DimmFacts &l = Facts->L;
  const DimmFacts &s = Facts->S;
  // L has to be filled first: when its size is zero the channel counts as empty, with no DIMMs and
  // no ranks, whatever the S half says.
  Facts->DimmCount = l.SizeLines == 0 ? 0 : (s.SizeLines == 0 ? 1 : 2);
  Facts->RankCount = 0;
  // A DIMM has one rank plus one more if its dual-rank bit is set. A single-rank L with a
  // dual-rank S gives 1 + 0 + 1 + 1 = 3.
  if (l.SizeLines != 0) Facts->RankCount = 1 + l.DualRank + (s.SizeLines != 0 ? 1 + s.DualRank : 0);
  // An empty S counts as the same width, so that a lone DIMM never reaches the mixed-width codes
  // for DDR4.
  Facts->SameWidth = s.SizeLines == 0 ? 1 : (l.Width == s.Width ? 1 : 0);
  // Compared with DimmCount this tells three cases apart: 0 means no wide-page x8 DIMM, an equal
  // count means all of them are, and 1 of 2 means a mixed pair, which needs codes of its own.
  Facts->WidePageX8Count = (l.WidePage != 0 && l.Width == 8 ? 1 : 0) +
                           (Facts->DimmCount == 2 && s.WidePage != 0 && s.Width == 8 ? 1 : 0);
}

// Picks the map code for one region of a channel. For a mixed pair the result is a shared starting
// point that AdjustMapCode still has to refine for each DIMM. Rank counts that fit no case return
// 0, which is also the valid code for a single-rank plain DDR3 DIMM, so 0 cannot serve as an error
// sign.
UINT32 SelectAddressMapCode(UINT32 Type, UINT32 DimmCount, UINT32 RankCount, UINT32 LDualRank,
                            UINT32 WidePageX8Count, UINT32 LWidePage, UINT32 LWidth, UINT32 SameWidth,
                            UINT32 RankInterleave, UINT32 Interleaved) {
  const UINT32 I = Interleaved;
  // The rows of these three codes and of their refined neighbours have no DIMM or rank bit, so
  // without rank interleaving the DIMM and rank cannot be read from the row.
  if (RankInterleave == 0) {
    if (Type == 0) return 40;
    if (Type == 1) return 42;
    return 48;
  }

  if (Type == 1) {  // DDR3
    if (WidePageX8Count == 0) {
      if (DimmCount == 1) return RankCount == 2 ? 2 : 0;
      // With two single-rank DIMMs this gives 1 in the shared region and 0 above it, and with two
      // dual-rank DIMMs 3 and 2. Three ranks use 4, whose rank bit AdjustMapCode removes for the
      // single-rank DIMM.
      if (DimmCount == 2) return TwoDimmCode(RankCount, I, LDualRank, 0, 1, 4, 2, 3, 2);
      return 0;
    }
    // The wide-page set mirrors the plain one with codes six higher, and its rows use address bit
    // 13 for column bit 10, which moves the bank and row bits up by one.
    if (WidePageX8Count == DimmCount) {
      if (DimmCount == 1) return RankCount == 1 ? 6 : (RankCount == 2 ? 8 : 0);
      if (DimmCount == 2) return TwoDimmCode(RankCount, I, LDualRank, 6, 7, 10, 8, 9, 8);
      return 0;
    }
    // One of the two DIMMs is a wide-page x8 DIMM. Above the interleaved region only
    // DIMM L is left, so the code there follows DIMM L's page (the wide-page codes 6 and
    // 8 for a wide-page L, the plain 0 and 2 otherwise); with three ranks and a plain
    // single-rank L, 18 gives the dual-rank wide-page S its rank bit and, refined, L none.
    // Codes that ignore which DIMM is the wide-page one would give a single-rank DIMM a
    // rank bit, a dual-rank one none, and two addresses to one cell.
    const bool lWideX8 = LWidePage != 0 && LWidth == 8;
    switch (RankCount) {
      case 2: return I != 0 ? 12 : (lWideX8 ? 6 : 0);
      case 4: return I != 0 ? 14 : (lWideX8 ? 8 : 2);
      case 3:
        // Take a plain dual-rank L beside a wide-page single-rank S. The shared code is 16;
        // AdjustMapCode makes it 17 for L, whose row has rank bit 17, and leaves 16 for S, whose
        // row has none.
        if (LDualRank != 0) return lWideX8 ? (I != 0 ? 18 : 8) : (I != 0 ? 16 : 2);
        return lWideX8 ? (I != 0 ? 16 : 6) : (I != 0 ? 18 : 0);
      default: return 0;
    }
  }

  if (Type == 0) {  // DDR4
    // Equal widths let one code serve both DIMMs, apart from the rank bit with three ranks. Any
    // width other than 8 takes the second set, whose rows leave BG1 without an address bit.
    if (SameWidth != 0) {
      const UINT32 one = LWidth == 8 ? 20 : 26;  // single-rank DIMM
      const UINT32 two = LWidth == 8 ? 22 : 28;  // dual-rank DIMM
      if (DimmCount == 1) return RankCount == 1 ? one : (RankCount == 2 ? two : 0);
      if (DimmCount == 2) {
        return LWidth == 8 ? TwoDimmCode(RankCount, I, LDualRank, 20, 21, 24, 22, 23, 22)
                           : TwoDimmCode(RankCount, I, LDualRank, 26, 27, 30, 28, 29, 28);
      }
      return 0;
    }
    const bool l8 = LWidth == 8;
    const bool l16 = LWidth == 16;
    switch (RankCount) {
      // With different widths the shared codes 32 and 34 describe the x8 DIMM and are moved on by
      // one for the other. Above the shared region L is alone and gets the code of a single DIMM
      // of its own width.
      case 2: return I != 0 ? 32 : (l8 ? 20 : 26);
      case 4: return I != 0 ? 34 : (l8 ? 22 : 28);
      case 3:
        // Codes 36 and 38 differ in which width carries the rank bit: 36 suits a dual-rank x8 DIMM
        // with a single-rank x16 one, 38 the opposite. An x16 dual-rank L therefore takes 38, and
        // the x8 S beside it is refined to 39, which has no rank bit.
        if (LDualRank != 0) return l16 ? (I != 0 ? 38 : 28) : (I != 0 ? 36 : 22);
        return l16 ? (I != 0 ? 36 : 26) : (I != 0 ? 38 : 20);
      default: return 0;
    }
  }

  // LPDDR3 (and the unknown type 3).
  if (LWidth == 16) return RankCount == 1 ? 46 : (RankCount == 2 ? 47 : 0);
  // Only width and rank count matter here: rows 44 to 47 have no DIMM bit, so the DIMM count and
  // the Interleaved flag are not used.
  if (LWidth == 32) return RankCount == 1 ? 44 : (RankCount == 2 ? 45 : 0);
  return 0;
}

// Refines a shared code with the facts of the DIMM the address falls in, not those of the channel.
// Each listed code is even and its variant is the odd code after it, which is not listed itself,
// so refining twice with the same facts changes nothing.
UINT32 AdjustMapCode(UINT32 Code, UINT32 DualRank, UINT32 WidePage, UINT32 Width) {
  const bool wideX8 = WidePage != 0 && Width == 8;
  switch (Code) {
    // These codes give the dual-rank DIMM its rank bit. A single-rank DIMM moves to the next row,
    // where that bit is 0: code 4 takes its rank from address bit 17, code 5 has no rank.
    case 4: case 10: case 24: case 30: return Code + (DualRank == 0 ? 1 : 0);
    // The even row is the wide-page x8 one with a bit for column bit 10. A plain DIMM moves on to
    // the row without it, as from 12 to 13.
    case 12: case 14: case 16: case 18: return Code + (wideX8 ? 0 : 1);
    case 42: return Code + (wideX8 ? 1 : 0);
    case 32: case 34: case 36: case 40: return Code + (Width != 8 ? 1 : 0);
    // The test is the reverse of the one for 36 because row 38 describes the x16 DIMM and row 39
    // the x8 one. Joining this case to the line above would give each DIMM the other's bank-group
    // and rank bits.
    case 38: return Code + (Width == 8 ? 1 : 0);
    case 48: return Code + (Width != 32 ? 1 : 0);
    default: return Code;
  }
}

// Copies one row, so Destination must have room for AddressBitMapRowSize bytes. The first byte is
// the code itself, and a code outside the table loads row 0, which can be recognised by that byte.
void LoadAddressBitMap(const TranslationPrimitives *Primitives, UINT8 *Destination, UINT32 Code) {
  Primitives->CopyMem(Destination, AddressBitMap[Code < MapCodeCount ? Code : 0], AddressBitMapRowSize);
}

// Uses the same code and the same fallback as LoadAddressBitMap. Both have to be given the same
// refined code, or the XOR bits would belong to a different layout than the address bits.
void LoadBankXorMap(const TranslationPrimitives *Primitives, UINT8 *Destination, UINT32 Code) {
  Primitives->CopyMem(Destination, AddressXorMap[Code < MapCodeCount ? Code : 0], AddressXorMapRowSize);
}

// Code, DIMM, rank, BG1, BG0, B1, B0, row bits 16..0, column bits 10..0.
constinit const UINT8 AddressBitMap[MapCodeCount][AddressBitMapRowSize] = {
    { 0,  0,  0,  0, 15, 14, 13,  0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 1, 16,  0,  0, 15, 14, 13,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 2,  0, 15,  0, 16, 14, 13,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 3, 17, 15,  0, 16, 14, 13,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 4, 16, 17,  0, 15, 14, 13,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 5, 16,  0,  0, 15, 14, 13,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 6,  0,  0,  0, 16, 15, 14,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 7, 17,  0,  0, 16, 15, 14,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 8,  0, 16,  0, 17, 15, 14,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    { 9, 18, 16,  0, 17, 15, 14,  0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {10, 17, 18,  0, 16, 15, 14,  0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {11, 17,  0,  0, 16, 15, 14,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {12, 16,  0,  0, 17, 15, 14,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {13, 16,  0,  0, 15, 14, 13,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {14, 17, 16,  0, 18, 15, 14,  0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {15, 17, 16,  0, 15, 14, 13,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {16, 16,  0,  0, 17, 15, 14,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {17, 16, 17,  0, 15, 14, 13,  0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {18, 16, 17,  0, 18, 15, 14,  0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {19, 16,  0,  0, 15, 14, 13,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {20,  0,  0, 14,  6, 16, 15, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {21, 17,  0, 14,  6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {22,  0, 15, 14,  6, 17, 16, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {23, 17, 15, 14,  6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {24, 17, 15, 14,  6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {25, 17,  0, 14,  6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {26,  0,  0,  0,  6, 15, 14, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {27, 16,  0,  0,  6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {28,  0, 14,  0,  6, 16, 15, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {29, 16, 14,  0,  6, 17, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {30, 16, 14,  0,  6, 17, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {31, 16,  0,  0,  6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {32, 17,  0, 14,  6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {33, 17,  0,  0,  6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 16,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {34, 17, 15, 14,  6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {35, 17, 14,  0,  6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {36, 17, 15, 14,  6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {37, 17,  0,  0,  6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 16,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {38, 17, 14,  0,  6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {39, 17,  0, 14,  6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {40,  0,  0, 14,  6, 16, 15, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {41,  0,  0,  0,  6, 15, 14, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,  0, 13, 12, 11, 10,  9,  8,  7,  5,  4,  3},
    {42,  0,  0,  0, 15, 14, 13,  0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {43,  0,  0,  0, 16, 15, 14,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {44,  0,  0,  0, 15, 14, 13,  0,  0, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {45,  0, 15,  0, 16, 14, 13,  0,  0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {46,  0,  0,  0, 16, 15, 14,  0,  0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {47,  0, 16,  0, 17, 15, 14,  0,  0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {48,  0,  0,  0, 15, 14, 13,  0,  0, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16,  0, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
    {49,  0,  0,  0, 16, 15, 14,  0,  0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10,  9,  8,  7,  6,  5,  4,  3},
};

// Code, then the bit XORed into DIMM, rank, BG1, BG0, B1, B0 and column 10.
constinit const UINT8 AddressXorMap[MapCodeCount][AddressXorMapRowSize] = {
    { 0,  0,  0,  0, 18, 17, 16,  0},
    { 1, 20,  0,  0, 19, 18, 17,  0},
    { 2,  0, 19,  0, 20, 18, 17,  0},
    { 3, 22, 20,  0, 21, 19, 18,  0},
    { 4, 21, 22,  0, 20, 19, 18,  0},
    { 5, 21,  0,  0, 20, 19, 18,  0},
    { 6,  0,  0,  0, 19, 18, 17,  0},
    { 7, 21,  0,  0, 20, 19, 18,  0},
    { 8,  0, 20,  0, 21, 19, 18,  0},
    { 9, 23, 21,  0, 22, 20, 19,  0},
    {10, 22, 23,  0, 21, 20, 19,  0},
    {11, 22,  0,  0, 21, 20, 19,  0},
    {12, 21,  0,  0, 22, 20, 19, 18},
    {13, 21,  0,  0, 20, 19, 18,  0},
    {14, 22, 21,  0, 23, 20, 19, 18},
    {15, 22, 21,  0, 20, 19, 18,  0},
    {16, 21,  0,  0, 22, 20, 19, 18},
    {17, 21, 22,  0, 20, 19, 18,  0},
    {18, 21, 22,  0, 23, 20, 19, 18},
    {19, 21,  0,  0, 20, 19, 18,  0},
    {20,  0,  0, 17, 13, 19, 18,  0},
    {21, 21,  0, 18, 13, 20, 19,  0},
    {22,  0, 19, 18, 13, 21, 20,  0},
    {23, 22, 20, 19, 13, 23, 21,  0},
    {24, 22, 20, 19, 13, 23, 21,  0},
    {25, 22,  0, 19, 13, 21, 20,  0},
    {26,  0,  0,  0, 13, 17, 16,  0},
    {27, 19,  0,  0, 13, 18, 17,  0},
    {28,  0, 17,  0, 13, 19, 18,  0},
    {29, 20, 18,  0, 13, 21, 19,  0},
    {30, 20, 18,  0, 13, 21, 19,  0},
    {31, 20,  0,  0, 13, 19, 18,  0},
    {32, 19,  0, 17, 13,  0, 18,  0},
    {33, 19,  0,  0, 13, 18, 17,  0},
    {34, 21, 19, 18, 13, 22, 20,  0},
    {35, 21, 18,  0, 13, 20, 19,  0},
    {36, 21, 20, 19, 13, 22,  0,  0},
    {37, 21,  0,  0, 13, 20, 19,  0},
    {38, 21, 18,  0, 13, 20, 19,  0},
    {39, 21,  0, 18, 13, 20, 19,  0},
    {40,  0,  0, 17, 13, 19, 18,  0},
    {41,  0,  0,  0, 13, 18, 17,  0},
    {42,  0,  0,  0, 18, 17, 16,  0},
    {43,  0,  0,  0, 19, 18, 17,  0},
    {44,  0,  0,  0, 18, 17, 16,  0},
    {45,  0, 19,  0, 20, 18, 17,  0},
    {46,  0,  0,  0, 19, 18, 17,  0},
    {47,  0, 20,  0, 21, 19, 18,  0},
    {48,  0,  0,  0, 18, 17, 16,  0},
    {49,  0,  0,  0, 19, 18, 17,  0},
};
