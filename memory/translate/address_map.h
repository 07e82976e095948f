// The address decode model shared by both translation directions: the DIMM address
// record, the primitives table the workers compute through, the register snapshot of
// the host bridge and the memory controller, the per-channel facts derived from it, the
// choice of the address-map code and the two map tables.
//
// The workers compute on line addresses (system address >> 6). Map-table entries are
// system-address bit numbers; subtracting 6 gives the line bit, and an entry of 0 (which
// gives -6) means the bit is not present.
#pragma once

#include <stddef.h>

#include "pi/types.h"

#pragma pack(push, 1)
// One DRAM cell as other modules name it.
struct DimmAddress {
  UINT8 Controller;  // always 0
  UINT8 Channel;     // physical channel
  UINT8 Dimm;        // physical slot in the channel
  UINT8 Rank;
  UINT8 BankGroup;   // DDR4 bank group; DDR3 and LPDDR3: the third bank-address bit
  UINT8 Bank;        // bank address bits 1:0
  UINT16 Column;     // bit 0 is the column bit carried by system-address bit 3
  UINT32 Row;
};
#pragma pack(pop)
static_assert(sizeof(DimmAddress) == 12);
static_assert(offsetof(DimmAddress, Channel) == 1);
static_assert(offsetof(DimmAddress, Dimm) == 2);
static_assert(offsetof(DimmAddress, Rank) == 3);
static_assert(offsetof(DimmAddress, BankGroup) == 4);
static_assert(offsetof(DimmAddress, Bank) == 5);
static_assert(offsetof(DimmAddress, Column) == 6);
static_assert(offsetof(DimmAddress, Row) == 8);

// What the workers may call. The exported operations fill every entry; the workers use
// only CopyMem .. DivU64x64Remainder, so they run wherever such a table can be built.
struct TranslationPrimitives {
  UINT32 (*IoRead32)(UINT16 Port);
  void (*IoWrite32)(UINT16 Port, UINT32 Value);
  UINT32 (*MmioRead32)(UINTN Address);
  UINT64 (*MmioRead64)(UINTN Address);
  void *(*CopyMem)(void *Destination, const void *Source, UINTN Length);
  void (*SetMem)(void *Buffer, UINTN Length, UINT8 Value);
  UINT64 (*LeftShift64)(UINT64 Value, UINTN Count);   // Count 0..63
  UINT64 (*RightShift64)(UINT64 Value, UINTN Count);  // logical, Count 0..63
  UINT64 (*MultU64x32)(UINT64 Value, UINT32 Multiplier);
  UINT64 (*DivU64x64Remainder)(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);  // Remainder may be null
};
static_assert(sizeof(TranslationPrimitives) == 10 * 4);

// The primitives table of the module: the base library's port, MMIO, memory and 64-bit
// arithmetic routines.
void BuildTranslationPrimitives(TranslationPrimitives *Primitives);

// ---- Register snapshot ---------------------------------------------------------------------

constexpr UINT32 XlatMcBarCf8 = 0x80000048;       // 0:0.0 controller register block base
constexpr UINT32 XlatPciExBarCf8 = 0x80000060;    // 0:0.0 PCI Express configuration base
constexpr UINT32 XlatHbRemapBase = 0x90;          // 64-bit
constexpr UINT32 XlatHbRemapLimit = 0x98;         // 64-bit
constexpr UINT32 XlatHbTopOfMemory = 0xA0;        // 64-bit
constexpr UINT32 XlatHbTopOfLowUsable = 0xBC;
constexpr UINT32 XlatMcChannelMap = 0x5000;
constexpr UINT32 XlatMcDimmControl = 0x5004;      // + 4 x channel
constexpr UINT32 XlatMcDimmGeometry = 0x500C;     // + 4 x channel
constexpr UINT32 XlatMcChannelHash = 0x5024;

// The worker inputs, as read from the hardware (not yet reduced).
struct TranslationSnapshot {
  UINT32 TopOfLowUsable;
  UINT64 RemapBase;
  UINT64 RemapLimit;
  UINT64 TopOfMemory;
  UINT32 ChannelHash;
  UINT32 ChannelMap;
  UINT32 DimmControl[2];
  UINT32 DimmGeometry[2];
};

// Reads the snapshot from the live registers: EFI_SUCCESS, or EFI_UNSUPPORTED (Snapshot
// untouched, nothing read beyond the failing base register) when the controller block
// or the PCI Express window of 0:0.0 is disabled.
EFI_STATUS TakeTranslationSnapshot(TranslationSnapshot *Snapshot);

// The memory-map values as the workers use them: 1 MB granular 39-bit addresses, the
// remap limit inclusive (bits 19:0 set).
struct ReducedMemoryMap {
  UINT64 TopOfLowUsable;
  UINT64 RemapBase;
  UINT64 RemapLimit;
  UINT64 TopOfMemory;
};
void ReduceMemoryMap(const TranslationSnapshot *Snapshot, ReducedMemoryMap *Map);

// ---- Register fields -------------------------------------------------------------------------

// ChannelMap (0x5000)
constexpr UINT32 ChannelMapTypeMask = 0x3;
constexpr UINT32 ChannelMapLargeChannelBit = 4;
constexpr UINT32 ChannelMapStackedBit = 8;
constexpr UINT32 ChannelMapStackInvertBit = 9;
constexpr UINT32 ChannelMapSmallSizeShift = 12;   // 7 bits, GB
constexpr UINT32 ChannelMapSmallSizeMask = 0x7F;
constexpr UINT32 ChannelMapStackShift = 24;       // 3 bits
// DimmControl (0x5004 + 4 ch)
constexpr UINT32 DimmControlLargeSlotBit = 0;
constexpr UINT32 DimmControlRankInterleaveBit = 4;
constexpr UINT32 DimmControlEnhancedInterleaveBit = 8;
constexpr UINT32 DimmControlHighRankBit = 24;
constexpr UINT32 DimmControlHighRankShift = 28;   // 3 bits
// DimmGeometry (0x500C + 4 ch): DIMM L in bits 15:0, DIMM S in bits 31:16
constexpr UINT32 DimmGeometrySizeMask = 0x3F;     // GB
constexpr UINT32 DimmGeometryWidthShift = 8;      // 2 bits: x8, x16, x32, 40
constexpr UINT32 DimmGeometryDualRankBit = 10;
constexpr UINT32 DimmGeometryWidePageBit = 11;
constexpr UINT32 DimmGeometryDimmSShift = 16;
// ChannelHash (0x5024)
constexpr UINT32 ChannelHashMaskShift = 6;        // 14 bits: system-address bits 19:6
constexpr UINT32 ChannelHashMaskBits = 0x3FFF;
constexpr UINT32 ChannelHashLowBitShift = 24;     // 2 bits
constexpr UINT32 ChannelHashEnableBit = 28;

constexpr UINT32 LinesPerGbShift = 24;

// ---- Per-channel facts -------------------------------------------------------------------------

// One DIMM of a channel as the geometry word describes it.
struct DimmFacts {
  UINT64 SizeLines;
  UINT32 DualRank;
  UINT32 WidePage;
  UINT32 Width;  // 8, 16, 32 or 40
};

struct ChannelFacts {
  DimmFacts L;  // the larger DIMM
  DimmFacts S;  // the other one (size 0 when absent)
  UINT32 DimmCount;
  UINT32 RankCount;
  UINT32 SameWidth;
  UINT32 WidePageX8Count;
};

void DeriveChannelFacts(const TranslationPrimitives *Primitives, UINT32 Geometry, ChannelFacts *Facts);

UINT32 DimmAWidthBits(UINT32 Geometry);
UINT32 DimmBWidthBits(UINT32 Geometry);
// Column address bits of DIMM L / DIMM S by the DIMM's size alone. The translation itself
// takes the column and row widths from the map row it uses, which is what decides them.
UINT32 ClassifyDimmA(const TranslationPrimitives *Primitives, UINT32 Type, UINT32 Geometry);
UINT32 ClassifyDimmB(const TranslationPrimitives *Primitives, UINT32 Type, UINT32 Geometry);

// ---- Map codes and tables --------------------------------------------------------------------

constexpr UINT32 MapCodeCount = 50;
constexpr UINT32 AddressBitMapRowSize = 35;
constexpr UINT32 AddressXorMapRowSize = 8;

// Byte positions in an AddressBitMap row.
constexpr UINT32 BitMapDimm = 1;
constexpr UINT32 BitMapRank = 2;
constexpr UINT32 BitMapBankGroup1 = 3;
constexpr UINT32 BitMapBankGroup0 = 4;
constexpr UINT32 BitMapBank1 = 5;
constexpr UINT32 BitMapBank0 = 6;
constexpr UINT32 BitMapRow16 = 7;      // row bit j at 23 - j
constexpr UINT32 BitMapColumn10 = 24;  // column bit j at 34 - j
// Byte positions in an AddressXorMap row.
constexpr UINT32 XorMapDimm = 1;
constexpr UINT32 XorMapRank = 2;
constexpr UINT32 XorMapBankGroup1 = 3;
constexpr UINT32 XorMapBankGroup0 = 4;
constexpr UINT32 XorMapBank1 = 5;
constexpr UINT32 XorMapBank0 = 6;
constexpr UINT32 XorMapColumn10 = 7;

constexpr UINT32 BitMapRowBit(UINT32 Bit) { return 23 - Bit; }
constexpr UINT32 BitMapColumnBit(UINT32 Bit) { return 34 - Bit; }

extern const UINT8 AddressBitMap[MapCodeCount][AddressBitMapRowSize];
extern const UINT8 AddressXorMap[MapCodeCount][AddressXorMapRowSize];

// The map code of a channel configuration; Interleaved is 1 for the region where the
// two DIMMs of the channel interleave. A configuration no rule covers gives 0.
UINT32 SelectAddressMapCode(UINT32 Type, UINT32 DimmCount, UINT32 RankCount, UINT32 LDualRank,
                            UINT32 WidePageX8Count, UINT32 LWidePage, UINT32 LWidth, UINT32 SameWidth,
                            UINT32 RankInterleave, UINT32 Interleaved);
// The code refined for the DIMM actually selected.
UINT32 AdjustMapCode(UINT32 Code, UINT32 DualRank, UINT32 WidePage, UINT32 Width);

// Copy the row of Code (35 / 8 bytes) with the CopyMem primitive. A code beyond the table
// copies row 0.
void LoadAddressBitMap(const TranslationPrimitives *Primitives, UINT8 *Destination, UINT32 Code);
void LoadBankXorMap(const TranslationPrimitives *Primitives, UINT8 *Destination, UINT32 Code);

// ---- Line-address bits ---------------------------------------------------------------------

// The line bit of a map-table entry: negative for an absent entry (0) and for the bits
// inside the 64-byte line (3..5).
constexpr INT32 EntryLineBit(UINT8 Entry) { return static_cast<INT32>(Entry) - 6; }

// Bit Bit of Line; 0 for a negative (absent) position.
inline UINT32 LineBit(const TranslationPrimitives *Primitives, UINT64 Line, INT32 Bit) {
  if (Bit < 0) return 0;
  return static_cast<UINT32>(Primitives->RightShift64(Line, static_cast<UINTN>(Bit))) & 1;
}

// Line with bit Bit set to Value; unchanged for a negative position.
inline UINT64 WithLineBit(const TranslationPrimitives *Primitives, UINT64 Line, INT32 Bit, UINT32 Value) {
  if (Bit < 0) return Line;
  const UINT64 mask = Primitives->LeftShift64(1, static_cast<UINTN>(Bit));
  return (Value & 1) != 0 ? (Line | mask) : (Line & ~mask);
}

// Parity of the low 14 bits of Value.
inline UINT32 Parity14(UINT32 Value) {
  Value &= 0x3FFF;
  Value ^= Value >> 8;
  Value ^= Value >> 4;
  Value ^= Value >> 2;
  Value ^= Value >> 1;
  return Value & 1;
}
