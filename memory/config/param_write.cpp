/*
 * Moves DRAM data, reference-voltage, command, control and clock settings by writing
 * memory-controller registers or DRAM mode registers, and reports ranges of the stored delays.
 * SetMarginParameter checks its arguments, then branches to per-bit words, receive-enable delays,
 * the voltage reference through ApplyVrefOffset, or the packed margin word of a lane.
 * SetCmdCtlClkTiming covers the command side, and its clock group takes the data delays along
 * through ShiftRankDataTimings. Relative moves start from the copies in the context, not from the
 * registers: with the store flag clear the hardware delays move but their copies stay, so the next
 * call starts from the same base.
 */
#include "memory/config/param_write.h"

#include "memory/config/dram_commands.h"
#include "memory/config/mode_registers.h"
#include "memory/config/termination.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"

namespace {

constexpr UINT32 ChannelStride = 0x100;  // command and control registers per channel
constexpr UINT32 MaxLaneDelay = 511;
constexpr UINT32 Field7 = 0x7F;

INT32 Clamp(INT32 Value, INT32 Lo, INT32 Hi) { return Value < Lo ? Lo : (Value > Hi ? Hi : Value); }

// Value is cut to Width bits, so a negative number cast to UINT32 lands as two's complement: -3 in
// a 6-bit field at shift 6 becomes 0x3D << 6 = 0xF40. Width must stay below 32.
UINT32 Place(UINT32 Word, UINT32 Shift, UINT32 Width, UINT32 Value) {
  const UINT32 mask = ((1u << Width) - 1) << Shift;
  return (Word & ~mask) | ((Value << Shift) & mask);
}

// Capped at MaxByteLanes because the result bounds loops over arrays of that size.
UINT32 LaneCount(const MemInitContext *Context) {
  const UINT32 n = Context->Results.LaneCount;
  return n < MaxByteLanes ? n : MaxByteLanes;
}

// The range test comes first, so an out-of-range channel is simply unpopulated and is never
// narrowed to UINT8.
bool Populated(const MemInitContext *Context, UINT32 Channel) {
  return Channel < MaxChannels && IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0;
}

ChannelState &State(MemInitContext *Context, UINT32 Channel) { return Context->Results.ChannelStates[Channel]; }

// Two ranks per DIMM: rank 3 is Dimms[1].Ranks[1]. Neither index is checked here, so callers must
// pass a valid channel and rank.
RankState &Rank(MemInitContext *Context, UINT32 Channel, UINT32 Rank) {
  return State(Context, Channel).Dimms[Rank / 2].Ranks[Rank % 2];
}

bool IsDdr4(const MemInitContext *Context) { return Context->Results.DramType == DramTypeDdr4; }
bool IsLpddr3(const MemInitContext *Context) { return Context->Results.DramType == DramTypeLpddr3; }

// Mask 0b1100 gives 2. An empty mask gives 0, the same answer as a mask with rank 0 present.
UINT8 LowestRank(UINT8 RankMask) {
  for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
    if ((RankMask >> r) & 1) return r;
  return 0;
}

// Field of the lane margin word a lane-word param replaces: shift and width.
struct LaneField {
  UINT8 Shift;
  UINT8 Width;
};
// Indexed directly by the parameter number, so the order must match the kinds up to ReadVoltage.
// The fields adjoin without overlap and fill bits 0 to 30.
constexpr LaneField LaneWordFields[5] = {{0, 6}, {6, 6}, {12, 6}, {18, 6}, {24, 7}};

// The per-bit kinds: block offset and the copy array.
BitMarginRecord (*PerBitCopies(ChannelState &State, UINT8 Param))[MaxByteLanes][BitsPerLane] {
  if (Param == WriteBitDeskew) return State.WriteBitRecords;
  if (Param == ReadBitDeskew) return State.ReadBitRecords;
  return State.ReceiverBitRecords;
}
// Start of a block with one 32-bit register per rank; callers add 4 * rank.
UINT32 PerBitBlockOffset(UINT8 Param) {
  return Param == WriteBitDeskew ? 0x30 : (Param == ReadBitDeskew ? 0x10 : 0x50);
}

// Splits the register word into one 4-bit code per data bit, lowest nibble first: a word ending in
// 0x21 gives bit 0 code 1 and bit 1 code 2.
void StoreNibbles(ChannelState &State, UINT8 Param, UINT32 Rank, UINT32 Lane, UINT32 Word) {
  BitMarginRecord(*copies)[MaxByteLanes][BitsPerLane] = PerBitCopies(State, Param);
  for (UINT32 b = 0; b < BitsPerLane; b++) copies[Rank][Lane][b].Code = static_cast<UINT8>((Word >> (4 * b)) & 0xF);
}

// Writes a whole word of per-bit codes, either to one lane's register or through the all-lanes
// address, then forces a timing update in the direction the kind belongs to. Word is taken as it
// comes, without clamping.
UINT32 SetPerBit(MemInitContext *Context, UINT8 Param, UINT32 Word, bool Broadcast, UINT32 Channel, UINT32 RankArg,
                 UINT32 Rank, UINT32 Lane, bool Store) {
  const UINT8 receive = Param == WriteBitDeskew ? 0 : 1;
  const UINT8 transmit = receive ^ 1;
  const UINT32 block = PerBitBlockOffset(Param);
  if (!Broadcast) {
    // Only this path uses Channel and Lane as indexes; a broadcast ignores both, so they are not
    // checked there.
    if (Channel >= MaxChannels || Lane >= MaxByteLanes) return StepBadParameter;
    WriteMcRegister32(Context, DataLaneOffset(Channel, Lane, block + 4 * Rank), Word);
    ForceTimingUpdate(Context, static_cast<UINT8>(Channel), 0, static_cast<UINT8>(Rank), 0, static_cast<UINT8>(Lane),
                      receive, transmit);
    if (Store) StoreNibbles(State(Context, Channel), Param, Rank, Lane, Word);
    return StepOk;
  }
  // Only ReceiverBitOffset honours AllRanks. For the other two kinds the caller has already turned
  // an out-of-range rank into 0, so they reach rank 0 alone.
  const bool allRanks = Param == ReceiverBitOffset && RankArg == AllRanks;
  if (Param == ReceiverBitOffset)
    WritePerRankBroadcast3650(Context, allRanks ? AllRanks : static_cast<UINT8>(Rank), Word);
  else
    WriteMcRegister32(Context, AllLanesRegister | (block + 4 * Rank), Word);
  for (UINT32 ch = 0; ch < MaxChannels; ch++)
    ForceTimingUpdate(Context, static_cast<UINT8>(ch), 1, static_cast<UINT8>(Rank), 0, 0, receive, transmit);
  // The all-lanes write is not limited to one channel, so the copies of every channel and lane are
  // refreshed, for the written rank or for all ranks.
  if (Store)
    for (UINT32 ch = 0; ch < MaxChannels; ch++)
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++)
        if (r == Rank || allRanks)
          for (UINT32 l = 0; l < MaxByteLanes; l++) StoreNibbles(State(Context, ch), Param, r, l, Word);
  return StepOk;
}

// Shifts the receive-enable delay of each populated rank on the chosen lane, or on all active
// lanes of all populated channels. There is no store option: the stored delay is never changed, so
// offsets do not add up and offset 0 puts the stored delay back.
UINT32 MoveReceiveEnable(MemInitContext *Context, INT32 Offset, bool Broadcast, UINT32 Channel, UINT32 Lane) {
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch) || (!Broadcast && ch != Channel)) continue;
    ChannelState &s = State(Context, ch);
    for (UINT32 l = 0; l < LaneCount(Context); l++) {
      if (!Broadcast && l != Lane) continue;
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
        if (((s.RankMask >> r) & 1) == 0) continue;
        // One offset step is four delay units. A stored 200 with offset -10 gives 160; a stored
        // 100 with offset -64 would be -156 and becomes 0.
        const INT32 delay = Clamp(s.ReceiveEnableDelay[r][l] + 4 * Offset, 0, MaxLaneDelay);
        WriteReceiveTimingRegister(Context, static_cast<UINT8>(ch), static_cast<UINT8>(r), static_cast<UINT8>(l), 0,
                                   static_cast<UINT32>(delay));
        ForceTimingUpdate(Context, static_cast<UINT8>(ch), 0, static_cast<UINT8>(r), 1, static_cast<UINT8>(l), 1, 0);
      }
    }
  }
  return StepOk;
}

bool IsLaneWordParam(UINT8 Param) {
  return Param <= ReadVoltage || Param == WriteTimingBoth || Param == ReadDiagonal || Param == WriteDiagonal ||
         Param == ReadDiagonalB || Param == WriteDiagonalB;
}

// Picks the direction of the forced timing update: receive for these kinds, transmit for the rest
// of the lane-word kinds.
bool IsReceiveParam(UINT8 Param) {
  return Param == ReceiveEnableOffset || Param == ReadTiming || Param == ReadVoltage || Param == ReadDiagonal ||
         Param == ReadDiagonalB;
}

// A Lane at or above MaxByteLanes, such as LaneWordMarker, means all active lanes.
void StoreLaneWord(MemInitContext *Context, UINT32 Channel, UINT32 Lane, UINT32 Word) {
  ChannelState &s = State(Context, Channel);
  if (Lane < MaxByteLanes) {
    s.LaneMarginWord[Lane] = Word;
    return;
  }
  for (UINT32 l = 0; l < LaneCount(Context); l++) s.LaneMarginWord[l] = Word;
}

// Reference-offset field of a target in register 0x84: shift, request bit, done bit.
struct VrefField {
  UINT8 Shift;
  UINT8 Request;
  UINT8 Done;
};
// Three 7-bit fields at bits 0, 7 and 14. Targets 1 and 3 share one field with its request and
// done bits, so moving one moves the other.
constexpr VrefField VrefFields[4] = {{14, 23, 30}, {7, 22, 31}, {0, 21, 29}, {7, 22, 31}};

// Expects a value already masked to 7 bits: 0x3F is 63, 0x40 is -64, 0x7F is -1.
INT32 SignExtend7(UINT32 Field) { return (Field & 0x40) != 0 ? static_cast<INT32>(Field | ~Field7) : static_cast<INT32>(Field); }

// Moves the DRAM's own DQ reference through MR6. Without PerDevice each selected rank gets one
// value, its stored MR6 code plus Offset. With PerDevice each lane in LaneMask starts from its own
// DeviceMr6 code, and the rank's park termination is replaced while those writes run.
void ApplyVrefDdr4(MemInitContext *Context, UINT32 Channel, bool Store, INT32 Offset, UINT32 RankMask, UINT32 LaneMask,
                   bool PerDevice) {
  ChannelState &s = State(Context, Channel);
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    // Ranks the channel does not have are dropped from the mask, so no command is sent to them.
    if (((RankMask & s.RankMask) >> r & 1) == 0) continue;
    RankState &rank = Rank(Context, Channel, r);
    if (!PerDevice) {
      WriteDramVrefDqMr6(Context, static_cast<UINT8>(Channel), static_cast<UINT8>(r),
                         DecodeVrefDqCode(static_cast<UINT8>(rank.ModeRegister[6] & Field7)) + Offset, Store ? 1 : 0);
      continue;
    }
    UINT16 ohms = DecodeDramTerminationOhms(Context, static_cast<UINT8>(Channel), static_cast<UINT8>(r), DramTermWrite,
                                            0, 0);
    // An open termination is passed on as 0 ohms, which the MR5 encoder codes as off.
    if (ohms == TerminationOpen) ohms = 0;
    const UINT8 mask = static_cast<UINT8>(1u << r);
    // Only the DRAM receives this MR5 word. The stored ModeRegister[5] stays as it was, because
    // the restore after the lane loop reads it.
    IssueMrsSameValue(Context, static_cast<UINT8>(Channel), mask, 5, EncodeDdr4RttPark(ohms, rank.ModeRegister[5]));
    for (UINT32 l = 0; l < LaneCount(Context); l++) {
      if (((LaneMask >> l) & 1) == 0) continue;
      const UINT8 code = EncodeVrefDqOffset(Offset + DecodeVrefDqCode(rank.DeviceMr6[l]));
      // Low seven bits are the new code, bit 7 is the VrefDQ training enable, and the higher bits
      // come from the stored MR6 so its other fields survive. The word goes out twice with
      // training on, then once with bit 7 clear to leave training. With 0x0400 stored and code
      // 0x15 the writes are 0x0495, 0x0495, 0x0415.
      UINT16 word = static_cast<UINT16>(code | 0x80 | (rank.ModeRegister[6] & 0xFF80));
      for (UINT32 k = 0; k < 3; k++) {
        if (k == 2) word = static_cast<UINT16>(word & ~0x80u);
        IssueDramCommand(Context, static_cast<UINT8>(Channel), static_cast<UINT8>(r), word,
                         static_cast<UINT16>(1u << l));
        DelayTicks(Context, 3);
      }
      // word has bit 7 clear by now, so the copy holds the bare code that the next call decodes as
      // its base.
      if (Store) rank.DeviceMr6[l] = static_cast<UINT8>(word);
    }
    IssueMrsSameValue(Context, static_cast<UINT8>(Channel), mask, 5, rank.ModeRegister[5]);
    // Brings the rank-wide MR6 copy in line with the lane codes. The helper walks every populated
    // channel, so the same rank number on another channel is averaged again too.
    AverageByteVrefPerRank(Context, mask);
  }
}

}  // namespace

// Gives the largest positive offset of a kind. SetMarginParameter allows one step more on the
// negative side, so 31 means -32 to 31 and fills a 6-bit field, and 63 means -64 to 63 and fills a
// 7-bit one. Kinds not listed give 0.
INT32 MarginParamLimit(const MemInitContext *Context, UINT8 Param) {
  switch (Param) {
    case ReceiveEnableOffset:
    case ReadTiming:
    case WriteTiming:
    case WriteTimingB:
    case WriteTimingBoth:
      return 31;
    case ReadVoltage:
    case ReceiveEnableDelay:
    case ReadDiagonal:
    case ReadDiagonalB:
      return 63;
    case WriteVoltage:
    case WriteDiagonal:
    case WriteDiagonalB:
      return IsDdr4(Context) ? 36 : 63;
    default:
      return 0;
  }
}

// ReadVoltage and the read diagonals reach the default, so 0 is a real index as well as the answer
// for an unknown kind and cannot serve as an error sign.
UINT8 MarginKindToIndex(UINT8 Param) {
  switch (Param) {
    case ReceiveEnableOffset:
    case ReceiveEnableDelay:
      return 4;
    case ReadTiming:
      return 1;
    case WriteTiming:
      return 3;
    case WriteVoltage:
    case WriteDiagonal:
    case WriteDiagonalB:
      return 2;
    case WriteTimingBoth:
      return 5;
    case CommandTiming:
      return 6;
    case CommandVoltage:
      return 7;
    default:
      return 0;
  }
}

// Applies one margin offset to a lane, or to all lanes when broadcasting. The meaning of RankArg
// and LaneArg depends on the kind: a rank number and a lane number for lane words, but masks of
// ranks and devices for the DDR4 voltage reference. Returns StepBadParameter for a kind it does
// not handle.
UINT32 EFIAPI SetMarginParameter(MemInitContext *Context, UINT32 ParamArg, INT32 Value, UINT32 Scale,
                                 UINT32 BroadcastArg, UINT32 ChannelArg, UINT32 RankArg, UINT32 LaneArg, UINT32,
                                 UINT32 StoreArg, UINT32 NoWaitArg, UINT32 RankSourceArg) {
  // Only the low byte of most arguments counts. The lane keeps 16 bits because it can also carry a
  // lane mask or LaneWordMarker.
  const UINT8 param = static_cast<UINT8>(ParamArg);
  const bool broadcast = static_cast<UINT8>(BroadcastArg) != 0;
  const UINT32 channel = static_cast<UINT8>(ChannelArg);
  const UINT32 rankArg = static_cast<UINT8>(RankArg);
  const UINT32 lane = static_cast<UINT16>(LaneArg);
  const bool store = static_cast<UINT8>(StoreArg) != 0;
  const UINT8 noWait = static_cast<UINT8>(NoWaitArg);
  const UINT8 rankSource = static_cast<UINT8>(RankSourceArg);

  const bool perBit = param == WriteBitDeskew || param == ReadBitDeskew || param == ReceiverBitOffset;
  if (!IsLaneWordParam(param) && param != WriteVoltage && !perBit && param != ReceiveEnableDelay)
    return StepBadParameter;

  // Large values and scales only saturate: bounding them keeps the products in range.
  const INT32 value = Clamp(Value, -1024, 1024);
  const INT32 scale = static_cast<INT32>(Scale < 255 ? Scale : 255);
  const INT32 limit = MarginParamLimit(Context, param);
  const bool secondRule = param == ReadDiagonalB || param == WriteDiagonalB;
  // The diagonals move voltage and timing together: u is the main offset and w the timing part,
  // value * o / 3. For value 12 the first rule gives w = -4, 4, 12 at scales 0, 1, 2. The second
  // gives 0, -4, 4, and at scale 0 it also stretches the main offset by 5/4, to 15.
  const INT32 o = secondRule ? scale * (3 * scale - 5) / 2 : 2 * scale - 1;
  const INT32 t = secondRule && scale == 0 ? value * 5 / 4 : value;
  const INT32 u = Clamp(t, -(limit + 1), limit);
  const INT32 w = Clamp(value * o / 3, -32, 31);
  // Used where a single rank is needed, so AllRanks or any other out-of-range value becomes 0.
  // rankArg keeps the raw value for the paths that read it as a mask or as AllRanks.
  const UINT32 rank = rankArg < MaxRanksPerChannel ? rankArg : 0;

  // Gets the original Value, not the clamped one: here it is a full 32-bit word of nibbles, and
  // clamping to 1024 would destroy it.
  if (perBit)
    return SetPerBit(Context, param, static_cast<UINT32>(Value), broadcast, channel, rankArg, rank, lane, store);
  if (param == ReceiveEnableDelay) return MoveReceiveEnable(Context, u, broadcast, channel, lane);

  const bool vref = param == WriteVoltage || param == WriteDiagonal || param == WriteDiagonalB;
  // The lane word starts from a lane's copy: a lane number, or the marker for 0. For the
  // reference kinds the lane argument is a mask and only the marker or a lane number can
  // also name a lane word.
  // Every argument is checked before the first write: a diagonal without a lane word
  // is refused before its reference half moves, so a refused call changes nothing.
  const bool laneIndexed = lane < MaxByteLanes || lane == LaneWordMarker;
  // WriteVoltage is exempt because it never touches a lane word, so its lane argument may be any
  // mask.
  if (param != WriteVoltage && !laneIndexed) return StepBadParameter;

  if (vref) {
    UINT32 vrefRank = rankArg;
    UINT32 perDevice = 0;
    // On DDR4 a broadcast selects all four rank bits, and a nonzero lane argument is a device mask
    // that asks for per-device writes, while 0 moves whole ranks. For other DRAM types
    // ApplyVrefOffset ignores these three arguments.
    if (IsDdr4(Context)) {
      if (broadcast) vrefRank = 15;
      perDevice = lane != 0 ? 1 : 0;
    }
    for (UINT32 ch = 0; ch < MaxChannels; ch++)
      if (Populated(Context, ch) && (broadcast || ch == channel))
        ApplyVrefOffset(Context, ch, store, u, vrefRank, lane, perDevice, noWait);
    // The diagonals go on from here, as their timing half still has to reach the lane word.
    if (param == WriteVoltage) return StepOk;
  }

  const UINT32 copyChannel = channel < MaxChannels ? channel : 0;
  // Starting from the lane's copy keeps the fields this kind does not own; the marker starts from
  // 0 and so clears them. The check above guarantees that lane is a valid index here.
  const UINT32 base = lane == LaneWordMarker ? 0 : State(Context, copyChannel).LaneMarginWord[lane];
  UINT32 word = base;
  if (param <= ReadVoltage) {
    word = Place(base, LaneWordFields[param].Shift, LaneWordFields[param].Width, static_cast<UINT32>(u));
  } else if (param == WriteTimingBoth) {
    word = Place(Place(base, 12, 6, static_cast<UINT32>(u)), 18, 6, static_cast<UINT32>(u));
  } else if (param == ReadDiagonal || param == ReadDiagonalB) {
    // Voltage goes to bits 24-30 and timing to bits 6-11. ReadDiagonal with value -10, scale 2 and
    // base 0 has u = w = -10 and gives 0x76000D80.
    word = Place(Place(base, 24, 7, static_cast<UINT32>(u)), 6, 6, static_cast<UINT32>(w));
  } else {
    // Write diagonals: the reference has already moved, so only the timing part w goes in.
    word = Place(base, 12, 6, static_cast<UINT32>(w));
  }

  const UINT8 receive = IsReceiveParam(param) ? 1 : 0;
  const UINT8 transmit = receive ^ 1;
  if (!broadcast) {
    // An out-of-range channel selects the all-lanes address, which is why the store below then
    // covers all channels.
    const UINT32 offset = channel >= MaxChannels ? (AllLanesRegister | 0x7C) : DataLaneOffset7C(channel, lane);
    WriteMcRegister32(Context, offset, word);
    ForceTimingUpdate(Context, static_cast<UINT8>(channel), 0, static_cast<UINT8>(rank), rankSource,
                      static_cast<UINT8>(lane), receive, transmit);
    if (store) {
      // The copies follow the lanes the register reached.
      for (UINT32 ch = 0; ch < MaxChannels; ch++)
        if (ch == channel || channel >= MaxChannels) StoreLaneWord(Context, ch, lane, word);
    }
    return StepOk;
  }
  WriteMcRegister32(Context, AllLanesRegister | 0x7C, word);
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const UINT8 mask = State(Context, ch).RankMask;
    // Falls back to the lowest present rank so that the update names a rank the channel has: with
    // mask 0b0100 and rank 0 it uses rank 2.
    const UINT8 r = ((mask >> rank) & 1) != 0 ? static_cast<UINT8>(rank) : LowestRank(mask);
    ForceTimingUpdate(Context, static_cast<UINT8>(ch), 1, r, rankSource, 0, receive, transmit);
    if (store) StoreLaneWord(Context, ch, LaneWordMarker, word);
  }
  return StepOk;
}

// Targets 0 and 1 on DDR4 go through the DRAM's MR6; everything else uses a 7-bit field of the
// controller's reference register. A target above 3 returns its distance from 3, so 5 gives 2, and
// nothing is written.
UINT32 EFIAPI ApplyVrefOffset(MemInitContext *Context, UINT32 Target, UINT32 Store, INT32 Offset, UINT32 RankMask,
                              UINT32 LaneMask, UINT32 PerDevice, UINT32 NoWait) {
  if (Target > 3) return Target - 3;
  if (IsDdr4(Context) && Target <= 1) {
    ApplyVrefDdr4(Context, Target, Store != 0, Offset, RankMask, LaneMask, PerDevice != 0);
    if (NoWait == 0) DelayTicks(Context, 3);
    return StepOk;
  }
  const VrefField &f = VrefFields[Target];
  UINT32 &cached = Context->Shadow->VrefWord;
  const INT32 current = SignExtend7((cached >> f.Shift) & Field7);
  // The inner clamp keeps the sum from overflowing, the outer one keeps the result in the signed
  // field: 50 + 20 becomes 63. The base is the shadow word, so an offset applied without Store is
  // not added to the next.
  const INT32 next = Clamp(current + Clamp(Offset, -1024, 1024), -63, 63);
  const UINT32 code = static_cast<UINT32>(next) & Field7;
  if (Store != 0) cached = Place(cached, f.Shift, 7, code);
  // The other targets' fields are taken from the live register rather than the shadow, so an
  // unstored offset on another target stays in force.
  const UINT32 word = Place(ReadMcRegister32(Context, VrefControlRegister), f.Shift, 7, code) | (1u << f.Request);
  WriteMcRegister32(Context, VrefControlRegister, word);
  if (NoWait == 0) {
    // Polls the done bit at most 50 times, 24 ticks apart. Running out of tries is not reported:
    // the 120 ticks follow and the result is still StepOk.
    for (UINT32 k = 0; k < 50; k++) {
      if (((ReadMcRegister32(Context, VrefControlRegister) >> f.Done) & 1) != 0) break;
      DelayTicks(Context, 24);
    }
    DelayTicks(Context, 120);
  }
  return StepOk;
}

// Sets the rank-wide MR6 copy to the mean of the lanes' decoded offsets; it sends no command. The
// division truncates toward zero, so a sum of -20 over 8 lanes gives -2. Only the low seven bits
// change, and zero lanes returns early to avoid dividing by zero.
UINT32 AverageByteVrefPerRank(MemInitContext *Context, UINT8 RankMask) {
  const UINT32 lanes = LaneCount(Context);
  if (lanes == 0) return StepOk;
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
      if ((((RankMask & State(Context, ch).RankMask) >> r) & 1) == 0) continue;
      RankState &rank = Rank(Context, ch, r);
      INT32 sum = 0;
      for (UINT32 l = 0; l < lanes; l++) sum += DecodeVrefDqCode(rank.DeviceMr6[l]);
      const UINT8 code = EncodeVrefDqOffset(sum / static_cast<INT32>(lanes));
      rank.ModeRegister[6] = static_cast<UINT16>((rank.ModeRegister[6] & ~Field7) | (code & Field7));
    }
  }
  return StepOk;
}

// Value means two things: a signed change for the clock group, an absolute setting clamped to
// 0..127 for the command and control groups. A group above CommandTimingControl returns its
// distance from it, and a bad channel StepBadParameter, both before any write.
UINT32 EFIAPI SetCmdCtlClkTiming(MemInitContext *Context, UINT32 Channel, UINT32 Group, UINT32 RankMaskArg,
                                 UINT32 FieldMask, INT32 Value, UINT32 StoreArg) {
  if (Group > CommandTimingControl) return Group - CommandTimingControl;
  if (Channel >= MaxChannels) return StepBadParameter;
  ChannelState &s = State(Context, Channel);
  const bool store = StoreArg != 0;
  const bool lpddr3 = IsLpddr3(Context);
  const UINT32 stride = ChannelStride * Channel;
  UINT32 mask = RankMaskArg & 0xF;
  const UINT32 v = static_cast<UINT32>(Clamp(Value, 0, 127));
  // Same setting in both 7-bit halves of a command register: 10 gives 10 | 10 << 7 = 0x50A.
  const UINT32 pair = v | v << 7;

  switch (Group) {
    case CommandTimingClock: {
      // The data delays shift by the low 8 bits taken as signed, so Value should lie in -128..127
      // for clock and data to move by the same amount.
      const INT32 delta = static_cast<INT8>(Value);
      UINT32 word = 0;
      if (!lpddr3) {
        // With a shared clock for the pair, moving rank 1 also moves rank 0: mask 0b0010 becomes
        // 0b0011, and rank 0's data delays follow as well.
        if ((ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS2) & MC_OPTION2_SHARED_RANK_PAIR_CLOCK) != 0 &&
            (mask & 2) != 0)
          mask |= 1;
        for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
          // One register holds the clock fields of all ranks, so unselected ranks are written back
          // from their copies.
          UINT32 field = s.ClockValues[r] & Field7;
          if ((mask >> r) & 1) {
            // The clock field wraps modulo 128 instead of saturating: 120 + 20 gives 12. The data
            // delays moved below saturate.
            field = static_cast<UINT32>(static_cast<INT32>(s.ClockValues[r]) + Value) & Field7;
            if (store) s.ClockValues[r] = static_cast<UINT8>(field);
            ShiftRankDataTimings(Context, static_cast<UINT8>(Channel), static_cast<UINT8>(r), 511, delta,
                                 store ? 1 : 0);
          }
          word |= field << (7 * r);
        }
      } else {
        // LPDDR3 has two clock fields chosen by FieldMask, and the rank mask is not used.
        // BoardBytes names the byte lanes that follow each clock, and those lanes shift on every
        // populated rank.
        for (UINT32 k = 0; k < 2; k++) {
          UINT32 field = s.ClockValues[k] & Field7;
          if ((FieldMask >> k) & 1) {
            field = static_cast<UINT32>(static_cast<INT32>(s.ClockValues[k]) + Value) & Field7;
            if (store) s.ClockValues[k] = static_cast<UINT8>(field);
            const UINT16 lanes = Context->Settings.ChannelInputs[Channel].BoardBytes[k];
            for (UINT32 r = 0; r < MaxRanksPerChannel; r++)
              if ((s.RankMask >> r) & 1)
                ShiftRankDataTimings(Context, static_cast<UINT8>(Channel), static_cast<UINT8>(r), lanes, delta,
                                     store ? 1 : 0);
          }
          word |= field << (7 * k);
        }
      }
      WriteMcRegister32(Context, ClockTimingRegister + stride, word);
      break;
    }
    case CommandTimingGroup1:
      WriteMcRegister32(Context, CmdGroup1Register + stride, pair);
      if (store) s.CmdGroup1[0] = s.CmdGroup1[1] = static_cast<INT32>(v);
      break;
    case CommandTimingGroup2:
      if (!lpddr3) {
        // Outside LPDDR3 groups 2 and 3 are driven together with one setting. LPDDR3 sets the two
        // halves of group 2 separately, and a half not in FieldMask keeps its stored value.
        WriteMcRegister32(Context, CmdGroup3Register + stride, pair);
        WriteMcRegister32(Context, CmdGroup2Register + stride, pair);
        if (store) s.CmdGroup3[0] = s.CmdGroup3[1] = s.CmdGroup2[0] = s.CmdGroup2[1] = static_cast<INT32>(v);
      } else {
        const UINT32 lo = (FieldMask & 1) ? v : static_cast<UINT32>(s.CmdGroup2[0]) & Field7;
        const UINT32 hi = (FieldMask & 2) ? v : static_cast<UINT32>(s.CmdGroup2[1]) & Field7;
        WriteMcRegister32(Context, CmdGroup2Register + stride, lo | hi << 7);
        if (store) {
          s.CmdGroup2[0] = static_cast<INT32>(lo);
          s.CmdGroup2[1] = static_cast<INT32>(hi);
        }
      }
      break;
    case CommandTimingGroup3:
      WriteMcRegister32(Context, CmdGroup3Register + stride, pair);
      if (store) s.CmdGroup3[0] = s.CmdGroup3[1] = static_cast<INT32>(v);
      break;
    default: {
      UINT32 word = 0;
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
        const bool selected = ((mask >> r) & 1) != 0;
        word |= (selected ? v : s.ControlValues[r][0] & Field7) << (7 * r);
        if (selected && store) s.ControlValues[r][0] = s.ControlValues[r][1] = static_cast<UINT8>(v);
      }
      UINT32 first = word;
      // In high-rate mode bits 14-20 repeat rank 0's control value from its copy.
      if (lpddr3 && Context->Results.HighRateMode != 0) first = Place(first, 14, 7, s.ControlValues[0][0]);
      WriteMcRegister32(Context, ControlTimingRegister + stride, first);
      UINT32 second = word;
      if (lpddr3) {
        // Four bits per channel, each choosing whether rank 0 or rank 1 supplies one field of the
        // second register. A map byte of 0xA0 gives channel 1 the nibble 0xA, so fields 0 to 3
        // take ranks 0, 1, 0, 1.
        const UINT32 map = (ConfigU8(Context->Settings.Config, MC_OFFSET_LPDDR3_CS_MAP) >> (4 * Channel)) & 0xF;
        second = 0;
        UINT32 fields[4];
        for (UINT32 k = 0; k < 4; k++) {
          const UINT32 r = (map >> k) & 1;
          // The copies were updated just above when storing; without storing, v goes into all four
          // fields.
          fields[k] = store ? s.ControlValues[r][1] & Field7 : v;
          second |= fields[k] << (7 * k);
        }
        // Fields 2 and 3 are merged into their truncated mean, 40 and 45 giving 42, since the
        // write below clears field 3.
        second = Place(second, 14, 7, (fields[2] + fields[3]) / 2);
      }
      WriteMcRegister32(Context, ControlTimingRegisterB + stride, second & ~(Field7 << 21));
      break;
    }
  }
  return StepOk;
}

// Largest stored command or control setting, for the ranks both requested and present; clock
// values take no part. The command groups count even when no rank matches. A null Out or a bad
// channel returns without writing.
void GetCmdCtlTimingMax(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT16 *Out) {
  if (Out == nullptr || Channel >= MaxChannels) return;
  const ChannelState &s = State(Context, Channel);
  INT32 best = s.CmdGroup3[0];
  if (s.CmdGroup2[0] > best) best = s.CmdGroup2[0];
  const INT32 group1 = IsLpddr3(Context) ? s.CmdGroup1[1] : s.CmdGroup1[0];
  if (group1 > best) best = group1;
  if (IsLpddr3(Context) && s.CmdGroup2[1] > best) best = s.CmdGroup2[1];
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    if ((((RankMask & s.RankMask) >> r) & 1) == 0) continue;
    for (UINT32 k = 0; k < 2; k++)
      if (s.ControlValues[r][k] > best) best = s.ControlValues[r][k];
  }
  *Out = static_cast<UINT16>(best);
}

// Lowest and highest of the transmit data, transmit strobe and receive-enable delays. If no rank
// matches, the range comes out inverted, 511 and 0, so callers can tell it is empty. Either output
// may be null, and a bad channel leaves both untouched.
void GetDataTimingRange(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT16 *OutMin, UINT16 *OutMax) {
  if (Channel >= MaxChannels) return;
  const ChannelState &s = State(Context, Channel);
  INT32 lo = MaxLaneDelay;
  INT32 hi = 0;
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    if ((((RankMask & s.RankMask) >> r) & 1) == 0) continue;
    for (UINT32 l = 0; l < LaneCount(Context); l++) {
      const INT32 values[3] = {s.TxDqDelay[r][l], s.TxStrobeDelay[r][l], s.ReceiveEnableDelay[r][l]};
      for (INT32 x : values) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
      }
    }
  }
  if (OutMin != nullptr) *OutMin = static_cast<UINT16>(lo);
  if (OutMax != nullptr) *OutMax = static_cast<UINT16>(hi);
}

// Shifts the three data delays of one rank on the lanes in LaneMask. Each is clamped to 0..511 by
// itself, so near an end the spacing changes: data 500 and strobe 470 moved by 20 become 511 and
// 490.
void ShiftRankDataTimings(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT16 LaneMask, INT32 DeltaArg,
                          UINT8 Store) {
  if (Channel >= MaxChannels || Rank >= MaxRanksPerChannel) return;
  const INT32 delta = static_cast<INT8>(DeltaArg);
  ChannelState &s = State(Context, Channel);
  for (UINT32 l = 0; l < LaneCount(Context); l++) {
    if (((LaneMask >> l) & 1) == 0) continue;
    const UINT8 lane = static_cast<UINT8>(l);
    const INT32 re = Clamp(s.ReceiveEnableDelay[Rank][l] + delta, 0, MaxLaneDelay);
    WriteReceiveTimingAndUpdate(Context, Channel, Rank, lane, 0, static_cast<UINT32>(re));
    const INT32 tx = Clamp(s.TxDqDelay[Rank][l] + delta, 0, MaxLaneDelay);
    const INT32 ts = Clamp(s.TxStrobeDelay[Rank][l] + delta, 0, MaxLaneDelay);
    // Data delay in bits 0-8, strobe delay in bits 9-17, the unchanged TxCode in bits 20-25.
    // Clamping to 511 keeps each delay inside its nine bits. Delays 100 and 132 with code 0x0A
    // give 0xA10864.
    const UINT32 word = static_cast<UINT32>(tx) | static_cast<UINT32>(ts) << 9 |
                        (static_cast<UINT32>(s.TxCode[Rank][l]) & 0x3F) << 20;
    WriteTransmitTimingAndUpdate(Context, Channel, Rank, lane, 3, word);
    if (Store != 0) {
      s.ReceiveEnableDelay[Rank][l] = static_cast<INT16>(re);
      s.TxDqDelay[Rank][l] = static_cast<INT16>(tx);
      s.TxStrobeDelay[Rank][l] = static_cast<INT16>(ts);
    }
  }
}

// AllRanks writes every rank's register; any other out-of-range rank is treated as rank 0.
void WritePerRankBroadcast3650(MemInitContext *Context, UINT8 Rank, UINT32 Value) {
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++)
    if (Rank == AllRanks || r == (Rank < MaxRanksPerChannel ? Rank : 0u))
      WriteMcRegister32(Context, AllLanesRegister | (0x50 + 4 * r), Value);
}

void WriteDataLaneRankReg50(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT32 Value) {
  // Only the low two bits of Rank count, so the offset stays within the four registers 0x50 to
  // 0x5C.
  WriteMcRegister32(Context, DataLaneOffset(Channel, Lane, 0x50u + 4u * (Rank & 3u)), Value);
}

UINT32 DataLaneOffset60(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x60); }
UINT32 DataLaneOffset68(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x68); }
UINT32 DataLaneOffset6C(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x6C); }
UINT32 DataLaneOffset70(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x70); }
// Register of the packed margin word that SetMarginParameter writes for a single lane.
UINT32 DataLaneOffset7C(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x7C); }
UINT32 DataLaneOffset80(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x80); }
