// DIMM address to system address: validates the fields against the DIMM's geometry,
// places them into a DIMM-relative line address with the bit maps, then applies the
// DIMM interleave, the channel interleave or stacking with the optional hash and the
// remap window.
#include "memory/translate/map_rows.h"
#include "memory/translate/translate.h"

namespace {

struct DimmFields {
  UINT32 Dimm;  // logical: 0 DIMM L, 1 DIMM S
  UINT32 Rank;
  UINT32 BankGroup;
  UINT32 Bank;
  UINT32 Row;
  UINT32 Column;
};

// The DIMM-relative line address of the fields. XOR sources are read from the bits
// placed so far, so the order of placement matters. FirstPass places the DIMM-select
// bit of the interleaved region.
UINT64 BuildLine(const TranslationPrimitives *p, const MapRows *Rows, const DimmFacts *Dimm, UINT64 SizeS,
                 UINT32 RankInterleave, UINT32 HighRank, UINT32 HighRankShift, UINT32 EnhancedInterleave,
                 BOOLEAN FirstPass, const DimmFields *f) {
  if (HighRank != 0 && Dimm->DualRank != 0) {
    const UINT32 m = (1u << (HighRankShift + 4)) - 1;
    const UINT64 rowBits = (p->LeftShift64(f->Row & ~m, 1)) | (f->Row & m);
    UINT64 l = p->LeftShift64(rowBits, 10) | (f->Bank << 7) | p->LeftShift64(f->Rank, HighRankShift + 14);
    if (EnhancedInterleave != 0) l ^= (l & 0x1C00) >> 3;
    return l;
  }

  UINT64 l = 0;
  for (UINT32 j = 0; j <= 9; j++) {
    l = WithLineBit(p, l, EntryLineBit(Rows->Bits[BitMapColumnBit(j)]), f->Column >> j);
  }
  for (UINT32 j = 0; j <= 16; j++) {
    l = WithLineBit(p, l, EntryLineBit(Rows->Bits[BitMapRowBit(j)]), f->Row >> j);
  }
  const INT32 dimmBit = EntryLineBit(Rows->Bits[BitMapDimm]);
  if (FirstPass != 0 && l < SizeS + SizeS && dimmBit >= 0) {
    l = WithLineBit(p, l, dimmBit, f->Dimm ^ LineBit(p, l, EntryLineBit(Rows->Xor[XorMapDimm])));
  }
  struct Placement {
    UINT32 BitIndex, XorIndex, Value;
  };
  const Placement fields[4] = {
      {BitMapBank0, XorMapBank0, f->Bank},
      {BitMapBank1, XorMapBank1, f->Bank >> 1},
      {BitMapBankGroup0, XorMapBankGroup0, f->BankGroup},
      {BitMapBankGroup1, XorMapBankGroup1, f->BankGroup >> 1},
  };
  for (const Placement &field : fields) {
    l = WithLineBit(p, l, EntryLineBit(Rows->Bits[field.BitIndex]),
                    field.Value ^ LineBit(p, l, EntryLineBit(Rows->Xor[field.XorIndex])));
  }
  if (RankInterleave == 0) {
    if (f->Rank != 0) l |= p->RightShift64(Dimm->SizeLines, 1);  // rank 1 is the upper half
  } else {
    l = WithLineBit(p, l, EntryLineBit(Rows->Bits[BitMapRank]),
                    f->Rank ^ LineBit(p, l, EntryLineBit(Rows->Xor[XorMapRank])));
  }
  l = WithLineBit(p, l, EntryLineBit(Rows->Bits[BitMapColumn10]),
                  (f->Column >> 10) ^ LineBit(p, l, EntryLineBit(Rows->Xor[XorMapColumn10])));
  return l;
}

}  // namespace

BOOLEAN EncodeDimmAddress(const TranslationPrimitives *Primitives, TranslationSnapshot Snapshot, UINT16 Channel,
                          UINT16 Dimm, UINT16 Rank, UINT16 BankGroup, UINT16 Bank, UINT32 Row, UINT16 Column,
                          UINT64 *Out) {
  const TranslationPrimitives *p = Primitives;
  ReducedMemoryMap map;
  ReduceMemoryMap(&Snapshot, &map);
  const UINT32 channelMap = Snapshot.ChannelMap;
  const UINT32 type = channelMap & ChannelMapTypeMask;

  // Validation.
  if (Channel > 1 || Dimm > 1) return 0;
  const UINT32 geometry = Snapshot.DimmGeometry[Channel];
  const UINT32 control = Snapshot.DimmControl[Channel];
  ChannelFacts facts;
  DeriveChannelFacts(p, geometry, &facts);
  DimmFields f = {static_cast<UINT32>(Dimm ^ ((control >> DimmControlLargeSlotBit) & 1)), Rank, BankGroup, Bank, Row,
                  Column};
  const DimmFacts *dimm = f.Dimm == 0 ? &facts.L : &facts.S;
  if (dimm->SizeLines == 0) return 0;
  if (Rank > 1 || (Rank == 1 && dimm->DualRank == 0)) return 0;
  const UINT32 bankGroupLimit = type == 0 && dimm->Width != 16 ? 3 : 1;
  if (BankGroup > bankGroupLimit) return 0;
  if (Bank > 7) return 0;

  const UINT32 ri = (control >> DimmControlRankInterleaveBit) & 1;
  const UINT32 x = (control >> DimmControlEnhancedInterleaveBit) & 1;
  const UINT32 hr = (control >> DimmControlHighRankBit) & 1;
  const UINT32 n = (control >> DimmControlHighRankShift) & 7;
  if (hr != 0 && !HighRankModeSupported(type, &facts, dimm)) return 0;
  const BOOLEAN highRank = hr != 0 && dimm->DualRank != 0;

  // First pass: the code of the interleaved region.
  MapRows rows;
  UINT32 code = SelectChannelMapCode(type, &facts, ri, 1);
  LoadMapRows(p, AdjustMapCode(code, dimm->DualRank, dimm->WidePage, dimm->Width), x, &rows);
  UINT64 l = BuildLine(p, &rows, dimm, facts.S.SizeLines, ri, hr, n, x, 1, &f);

  // DIMM region.
  if (ri != 0 || hr != 0) {
    if (!(l < facts.S.SizeLines + facts.S.SizeLines)) {
      // DIMM L above the interleaved region: rebuild with that region's code.
      code = SelectChannelMapCode(type, &facts, ri, 0);
      LoadMapRows(p, AdjustMapCode(code, dimm->DualRank, dimm->WidePage, dimm->Width), x, &rows);
      l = BuildLine(p, &rows, dimm, facts.S.SizeLines, ri, hr, n, x, 0, &f) + facts.S.SizeLines;
    }
  } else if (f.Dimm == 1) {
    l += facts.L.SizeLines;
  }

  // Row and column within what the decoding yields from the row that placed them, so
  // that a cell is accepted exactly when some address decodes to it.
  if (highRank) {
    if (Row >= static_cast<UINT32>(p->RightShift64(dimm->SizeLines, 11))) return 0;
  } else if (Row >= RankRows(p, type, dimm, &rows)) {
    return 0;
  }
  if (Column >= RowColumns(&rows)) return 0;

  // Channel.
  const UINT32 small = (channelMap >> ChannelMapSmallSizeShift) & ChannelMapSmallSizeMask;
  const UINT64 smallLines = p->LeftShift64(small, LinesPerGbShift);
  UINT32 ch = Channel ^ ((channelMap >> ChannelMapLargeChannelBit) & 1);
  if (((channelMap >> ChannelMapStackedBit) & 1) != 0) {
    // The upper channel starts at the boundary: its base is added, since an upper channel
    // larger than the boundary has lines that already reach the boundary bit.
    ch ^= (channelMap >> ChannelMapStackInvertBit) & 1;
    l += p->LeftShift64(ch, LinesPerGbShift + ((channelMap >> ChannelMapStackShift) & 7));
  } else if (l >= smallLines) {
    l += smallLines;  // the region only channel L covers
  } else {
    l = p->LeftShift64(l, 1);
    const UINT32 hash = Snapshot.ChannelHash;
    if (((hash >> ChannelHashEnableBit) & 1) != 0) {
      const INT32 low = static_cast<INT32>((hash >> ChannelHashLowBitShift) & 3);
      l = WithLineBit(p, l, 0, LineBit(p, l, low));
      l = WithLineBit(p, l, low, 0);
      const UINT32 parity = Parity14(static_cast<UINT32>(l) & ((hash >> ChannelHashMaskShift) & ChannelHashMaskBits));
      l = WithLineBit(p, l, low, parity ^ ch);
    } else {
      l |= ch;
    }
  }

  // Remap window.
  const UINT64 address = p->LeftShift64(l, 6);
  const BOOLEAN inWindow = map.RemapBase <= address && address <= map.RemapLimit;
  UINT64 out = address;
  if (inWindow == 0 && map.RemapBase < map.RemapLimit && map.TopOfLowUsable <= address &&
      address <= map.TopOfLowUsable + (map.RemapLimit - map.RemapBase)) {
    out = address - map.TopOfLowUsable + map.RemapBase;
  }
  out |= (static_cast<UINT32>(Column) << 3) & 0x3F;
  *Out = out;
  return address <= map.TopOfMemory ? 1 : 0;
}
