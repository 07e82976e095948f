// System address to DIMM address: undoes the remap window, the channel interleave or
// stacking with the optional hash, the DIMM interleave and the bit maps.
#include "memory/translate/map_rows.h"
#include "memory/translate/translate.h"

namespace {

// Line bit of the rank of a two-rank DIMM without rank interleave: the DIMM's top bit.
// Negative for a size other than 2, 4, 8, 16 or 32 GB.
INT32 TopRankBit(UINT64 SizeLines) {
  // Line numbers count 64-byte units, so 2 GB is 2^25 lines and the loop covers 2 to 32 GB. An 8
  // GB DIMM has 2^27 lines, matches at bit 27 and yields 26: line bit 26 splits it into two 4 GB
  // ranks.
  for (INT32 bit = 25; bit <= 29; bit++) {
    if (SizeLines == static_cast<UINT64>(1u << bit)) return bit - 1;
  }
  return -1;
}

}  // namespace

// Each stage settles one field and leaves in line the offset within the part it chose, which the
// next stage takes as its input, so the stages cannot change places. A refusal returns before any
// output is written.
BOOLEAN DecodeSystemAddress(const TranslationPrimitives *Primitives, TranslationSnapshot Snapshot,
                            UINT64 SystemAddress, UINT16 *Channel, UINT16 *Dimm, UINT16 *Rank, UINT16 *BankGroup,
                            UINT16 *Bank, UINT32 *Row, UINT16 *Column) {
  const TranslationPrimitives *p = Primitives;
  ReducedMemoryMap map;
  ReduceMemoryMap(&Snapshot, &map);
  const UINT32 channelMap = Snapshot.ChannelMap;
  const UINT32 type = channelMap & ChannelMapTypeMask;
  const UINT32 smallGb = (channelMap >> ChannelMapSmallSizeShift) & ChannelMapSmallSizeMask;
  const UINT64 small = p->LeftShift64(smallGb, LinesPerGbShift);
  const UINT64 tomLines = p->RightShift64(map.TopOfMemory, 6);
  const UINT32 large = (channelMap >> ChannelMapLargeChannelBit) & 1;

  // Three-quarter density LPDDR3: memory is three quarters of what the devices span.
  BOOLEAN threeQuarter = 0;
  if (type == 2) {
    const UINT32 g = Snapshot.DimmGeometry[large];
    const UINT32 totalGb =
        (g & DimmGeometrySizeMask) + ((g >> DimmGeometryDimmSShift) & DimmGeometrySizeMask) + smallGb;
    const UINT64 bytes = p->MultU64x32(p->LeftShift64(totalGb, 30), 3);
    // With 8 GB nominal, 8 * 3 / 4 puts the top of memory at 6 GB; only an exact match sets the
    // flag, which the row check at the end uses.
    if (p->DivU64x64Remainder(bytes, 4, nullptr) == map.TopOfMemory) threeQuarter = 1;
  }

  // The remap window above 4 GB shows the memory hidden behind the MMIO hole.
  UINT64 a = SystemAddress;
  // A base at or above the limit means no window, and the address passes unchanged. The limit
  // itself still belongs to the window.
  if (map.RemapBase < map.RemapLimit) {
    if (a >= map.RemapBase && a <= map.RemapLimit) {
      a = a - map.RemapBase + map.TopOfLowUsable;
    } else if (a >= map.TopOfLowUsable && a <= map.TopOfLowUsable + (map.RemapLimit - map.RemapBase)) {
      // This range is the hole itself. Decoding it as well would give two system addresses to one
      // cell.
      return 0;
    }
  }
  UINT64 line = p->RightShift64(a, 6);

  // Channel.
  UINT32 ch;
  if (((channelMap >> ChannelMapStackedBit) & 1) == 0) {
    // Lines alternate between the channels only while both have memory, that is up to twice the
    // smaller channel's size.
    if (line < small + small) {
      const UINT32 hash = Snapshot.ChannelHash;
      if (((hash >> ChannelHashEnableBit) & 1) != 0) {
        const UINT32 n = (hash >> ChannelHashLowBitShift) & 3;
        const UINT32 mask = ((hash >> ChannelHashMaskShift) & ChannelHashMaskBits) | (1u << n);
        ch = Parity14(static_cast<UINT32>(line) & mask);
        line = WithLineBit(p, line, static_cast<INT32>(n), LineBit(p, line, 0));
      } else {
        ch = static_cast<UINT32>(line) & 1;
      }
      line = p->RightShift64(line, 1);
    } else {
      if (line >= tomLines) return 0;
      ch = 0;
      // The larger channel already gave as many lines to the interleave as the smaller one holds.
      // With 4 GB in the smaller, system offset 10 GB becomes 6 GB in the larger.
      line -= small;
    }
  } else {
    if (line >= tomLines) return 0;
    const UINT64 boundary = p->LeftShift64(1ull << LinesPerGbShift, (channelMap >> ChannelMapStackShift) & 7);
    if (line >= boundary) {
      ch = 1;
      line -= boundary;
    } else {
      ch = 0;
    }
    ch ^= (channelMap >> ChannelMapStackInvertBit) & 1;
  }
  // Up to here ch is relative: 0 stands for the channel that the large-channel bit names, 1 for
  // the other.
  const UINT32 channel = ch ^ large;

  // DIMM.
  const UINT32 control = Snapshot.DimmControl[channel];
  ChannelFacts facts;
  DeriveChannelFacts(p, Snapshot.DimmGeometry[channel], &facts);
  const UINT32 ri = (control >> DimmControlRankInterleaveBit) & 1;
  const UINT32 x = (control >> DimmControlEnhancedInterleaveBit) & 1;
  const UINT32 hr = (control >> DimmControlHighRankBit) & 1;

  // This first map row serves to find the DIMM select bit. The row for the chosen DIMM is loaded
  // again further down, because its ranks, page and width may differ.
  const UINT32 code0 = SelectChannelMapCode(type, &facts, ri, 1);
  MapRows rows;
  LoadMapRows(p, code0, x, &rows);

  UINT32 d = 0;
  UINT32 code;
  if (ri == 0 && hr == 0) {
    if (line < facts.L.SizeLines) {
      code = SelectChannelMapCode(type, &facts, 0, 1);
    } else {
      if (line >= facts.L.SizeLines + facts.S.SizeLines) return 0;
      d = 1;
      line -= facts.L.SizeLines;
      code = SelectChannelMapCode(type, &facts, 0, 0);
    }
  } else if (line >= facts.S.SizeLines + facts.S.SizeLines) {
    if (line >= facts.L.SizeLines + facts.S.SizeLines) return 0;
    code = SelectChannelMapCode(type, &facts, ri, 0);
    // Above twice the smaller DIMM only the larger one has memory left. With 8 GB and 4 GB,
    // channel offset 10 GB becomes 6 GB in the larger.
    line -= facts.S.SizeLines;
  } else {
    // The DIMMs interleave; the map rows already skip the select bit.
    if (ri != 0) d = MappedBit(p, line, &rows, BitMapDimm, XorMapDimm);
    code = code0;
  }
  const DimmFacts *dimm = d == 0 ? &facts.L : &facts.S;
  if (hr != 0 && !HighRankModeSupported(type, &facts, dimm)) return 0;
  code = AdjustMapCode(code, dimm->DualRank, dimm->WidePage, dimm->Width);
  LoadMapRows(p, code, x, &rows);

  UINT32 rank = 0;
  UINT32 bankGroup = 0;
  UINT32 bank = 0;
  UINT32 row = 0;
  if (hr != 0 && dimm->DualRank != 0) {
    const UINT32 n = (control >> DimmControlHighRankShift) & 7;
    rank = LineBit(p, line, static_cast<INT32>(14 + n));
    const UINT64 upper = p->RightShift64(line, 10);
    const UINT64 below = upper & static_cast<UINT64>((1u << (n + 4)) - 1);
    // The rank bit is cut out and the bits above it close the gap. With n = 0, line bits 13:10
    // become row bits 3:0, bit 14 is the rank and bit 15 becomes row bit 4.
    const UINT64 above = p->LeftShift64(p->RightShift64(upper, n + 5), n + 4);
    row = static_cast<UINT32>(above | below) & (static_cast<UINT32>(p->RightShift64(dimm->SizeLines, 10)) - 1);
    UINT32 bank3 = static_cast<UINT32>(line) >> 7;
    if (x != 0) bank3 ^= static_cast<UINT32>(line) >> 10;
    bank = bank3 & 7;
  } else {
    if (ri != 0) {
      rank = MappedBit(p, line, &rows, BitMapRank, XorMapRank);
    } else if (dimm->DualRank != 0) {
      const INT32 top = TopRankBit(dimm->SizeLines);
      if (top < 0) return 0;
      rank = LineBit(p, line, top);
    }
    bankGroup = MappedBit(p, line, &rows, BitMapBankGroup0, XorMapBankGroup0) |
                (MappedBit(p, line, &rows, BitMapBankGroup1, XorMapBankGroup1) << 1);
    bank = MappedBit(p, line, &rows, BitMapBank0, XorMapBank0) | (MappedBit(p, line, &rows, BitMapBank1, XorMapBank1) << 1);
    for (UINT32 j = 0; j <= 16; j++) row |= LineBit(p, line, EntryLineBit(rows.Bits[BitMapRowBit(j)])) << j;
    const UINT32 rowLimit =
        static_cast<UINT32>(p->RightShift64(dimm->SizeLines, RowShiftOf(type, dimm) + dimm->DualRank));
    // DualRank adds one to the shift, halving the row count to that of one rank. The mask relies
    // on that count being a power of two.
    row &= rowLimit - 1;
  }

  // Column: bits 2:0 travel inside the line as system-address bits 5:3.
  UINT32 column = 0;
  for (UINT32 j = 0; j <= 10; j++) {
    const UINT8 entry = rows.Bits[BitMapColumnBit(j)];
    if (entry == 0) continue;
    // Entries below 6 name a bit inside the 64-byte line, which line no longer holds, so they are
    // read from a. Address bits 5 and 3 set, offset 0x28, give column 5.
    const UINT32 bit = entry < 6 ? (static_cast<UINT32>(a) >> entry) & 1 : LineBit(p, line, EntryLineBit(entry));
    column |= bit << j;
  }
  column ^= LineBit(p, line, EntryLineBit(rows.Xor[XorMapColumn10])) << 10;

  // Rows with bits 14 and 13 set do not exist on three-quarter density devices.
  if (threeQuarter != 0 && (row & 0x6000) == 0x6000) return 0;

  *Channel = static_cast<UINT16>(channel);
  *Dimm = static_cast<UINT16>(d ^ ((control >> DimmControlLargeSlotBit) & 1));
  *Rank = static_cast<UINT16>(rank);
  *BankGroup = static_cast<UINT16>(bankGroup);
  *Bank = static_cast<UINT16>(bank);
  *Row = row;
  *Column = static_cast<UINT16>(column);
  return 1;
}
