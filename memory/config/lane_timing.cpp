/*
 * Rebuilds a byte lane's receive or transmit timing word from the values held in ChannelState,
 * swaps in one trial field and writes the whole word to the controller. The stored values are only
 * read, so the next write for the same rank and lane drops the trial value unless the caller
 * passes it again or updates the copy. The AndUpdate forms follow a successful write with
 * ForceTimingUpdate for the same rank and lane, and skip that pulse when the indices are rejected.
 */
#include "memory/config/lane_timing.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/step_result.h"

namespace {

// Bits of Value above Width are cut off, so they cannot spill into the neighbouring field. Width
// must stay below 32 for the shift to be defined.
UINT32 Place(UINT32 Word, UINT32 Shift, UINT32 Width, UINT32 Value) {
  const UINT32 mask = ((1u << Width) - 1) << Shift;
  return (Word & ~mask) | ((Value << Shift) & mask);
}

const ChannelState &State(const MemInitContext *Context, UINT32 Channel) {
  return Context->Results.ChannelStates[Channel];
}

}  // namespace

void ForceTimingUpdate(MemInitContext *Context, UINT8 Channel, UINT8 Broadcast, UINT8 RankArg, UINT8 RankSource,
                       UINT8 Lane, UINT8 Receive, UINT8 Transmit) {
  UINT32 rank = RankArg;
  // The rank lookup needs a real channel, since its registers are per channel; for the all-lanes
  // case RankArg is used as passed.
  if ((RankSource == 1 || RankSource == 2) && Channel < MaxChannels) {
    const UINT32 base = RankSource == 1 ? 0x48D8 : 0x48F8;
    const UINT64 address = ReadMcRegister64(Context, base + 8 * Channel);
    // The logical rank is in bits 56-58, and each logical rank has a 4-bit slot in the map:
    // logical 2 with map 0x3120 gives (0x3120 >> 8) & 3 = rank 1.
    const UINT32 logical = static_cast<UINT32>(address >> 32) >> 24 & 7;
    const UINT32 map = ReadMcRegister32(Context, 0x4930 + 4 * Channel);
    rank = (map >> (4 * logical)) & 3;
  }
  UINT32 offset;
  if (Channel >= MaxChannels)
    offset = AllLanesRegister | 0x80;
  else
    offset = DataLaneOffset(Channel, Broadcast != 0 ? DataLaneBroadcast : Lane, 0x80);
  // Receive alone on rank 2 gives (1 | 2 << 2) << 20 = 0x00900000; the register's other bits are
  // written back as read.
  const UINT32 bits = ((Receive ? 1u : 0u) | (Transmit ? 2u : 0u) | ((rank & 3) << 2)) << 20;
  WriteMcRegister32(Context, offset, (ReadMcRegister32(Context, offset) & ~0x00F00000u) | bits);
}

UINT32 WriteReceiveTimingRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                  UINT32 Value) {
  if (Channel >= MaxChannels || Rank >= MaxRanksPerChannel || Lane >= MaxByteLanes) return StepBadParameter;
  const ChannelState &s = State(Context, Channel);
  // RxVrefCode is held per lane and not per rank, so bits 26-31 start out the same for each rank
  // of a lane.
  UINT32 word = (static_cast<UINT32>(s.ReceiveEnableDelay[Rank][Lane]) & 0x1FF) |
                (static_cast<UINT32>(s.RxStrobeDelayA[Rank][Lane]) & 0x3F) << 9 |
                (static_cast<UINT32>(s.RxCode[Rank][Lane]) & 0x1F) << 15 |
                (static_cast<UINT32>(s.RxStrobeDelayB[Rank][Lane]) & 0x3F) << 20 |
                (static_cast<UINT32>(static_cast<UINT8>(s.RxVrefCode[Lane])) & 0x3F) << 26;
  switch (Field) {
    case 0: word = Place(word, 0, 9, Value); break;
    case 1: word = Place(word, 9, 6, Value); break;
    case 2: word = Place(word, 15, 5, Value); break;
    case 3: word = Place(word, 20, 6, Value); break;
    case 4: word = Place(word, 26, 6, Value); break;
    // Moves both strobe delays to the same setting: Value 0x20 becomes 0x4000 in bits 9-14 and
    // 0x02000000 in bits 20-25.
    case 5: word = Place(Place(word, 9, 6, Value), 20, 6, Value); break;
    default: break;
  }
  WriteMcRegister32(Context, DataLaneOffset(Channel, Lane, 4u * Rank), word);
  return StepOk;
}

UINT32 WriteReceiveTimingAndUpdate(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                   UINT32 Value) {
  const UINT32 status = WriteReceiveTimingRegister(Context, Channel, Rank, Lane, Field, Value);
  if (status == StepOk) ForceTimingUpdate(Context, Channel, 0, Rank, 0, Lane, 1, 0);
  return status;
}

UINT32 WriteTransmitTimingRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                   UINT32 Value) {
  if (Channel >= MaxChannels || Rank >= MaxRanksPerChannel || Lane >= MaxByteLanes) return StepBadParameter;
  const ChannelState &s = State(Context, Channel);
  UINT32 word = (static_cast<UINT32>(s.TxDqDelay[Rank][Lane]) & 0x1FF) |
                (static_cast<UINT32>(s.TxStrobeDelay[Rank][Lane]) & 0x1FF) << 9 |
                (static_cast<UINT32>(s.TxCode[Rank][Lane]) & 0x3F) << 20;
  switch (Field) {
    case 0: word = Place(word, 0, 9, Value); break;
    case 1: word = Place(word, 9, 9, Value); break;
    case 2: word = Place(word, 20, 6, Value); break;
    // Value replaces the rebuilt word unmasked, so the caller must supply each field; this is also
    // the only way to set bits 18, 19 and 26-31.
    case 3: word = Value; break;
    default: break;
  }
  WriteMcRegister32(Context, DataLaneOffset(Channel, Lane, 0x20u + 4u * Rank), word);
  return StepOk;
}

UINT32 WriteTransmitTimingAndUpdate(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Field,
                                    UINT32 Value) {
  const UINT32 status = WriteTransmitTimingRegister(Context, Channel, Rank, Lane, Field, Value);
  if (status == StepOk) ForceTimingUpdate(Context, Channel, 0, Rank, 0, Lane, 0, 1);
  return status;
}
