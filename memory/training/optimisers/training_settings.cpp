/*
 * Writes one compensation offset of one byte lane to the data-lane registers, for a trial or for
 * good. The setting id picks the limits and the bit field, the clamped value is merged into the
 * lane's stored word, and the whole word goes to the hardware, followed by a write of Reg2008. The
 * stored words change only when Persist is set, so a later trial starts from the last kept state.
 */
#include "memory/training/optimisers/training_settings.h"

#include "memory/config/param_write.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/training_setting.h"

namespace {

// Register 0x2008 bits written with the lane offsets.
constexpr UINT32 LaneOffsetUpdateBits = 0x800020;
constexpr UINT32 Lane70AltBit = 1u << 31;  // Comp1Offset's -17
constexpr UINT32 Reg2008 = 0x2008;

INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : (Value > High ? High : Value); }

// Replaces one field and keeps the other bits. A negative value is stored as its low Width bits in
// two's complement: -3 in six bits becomes 61, and the mask drops the sign bits above.
UINT32 Place(UINT32 Word, UINT32 Shift, UINT32 Width, INT32 Value) {
  const UINT32 mask = ((1u << Width) - 1) << Shift;
  return (Word & ~mask) | ((static_cast<UINT32>(Value) << Shift) & mask);
}

bool InLane68Group(UINT8 Setting) {
  switch (Setting) {
    case DriveCompOffset:
    case Comp1Offset:
    case Comp2Offset:
    case RxTermCompOffset:
    case DriveCompOffsetA:
    case DriveCompOffsetB:
    case DriveCompOffsetACoarse:
    case DriveCompOffsetBCoarse:
    case RxTermCompOffsetA:
    case RxTermCompOffsetB:
    case ReapplyLaneSettings:
      return true;
    default:
      return false;
  }
}

// Returns the high limit and stores the low one. Six-bit fields hold -32 to 31 and five-bit fields
// -16 to 15; the coarse ids stop at -8 and 7 because they are multiplied by four, giving -32 to
// 28.
INT32 Lane68Limit(UINT8 Setting, INT32 *Low) {
  switch (Setting) {
    case DriveCompOffset:
    case DriveCompOffsetA:
    case DriveCompOffsetB:
      *Low = -32;
      return 31;
    case DriveCompOffsetACoarse:
    case DriveCompOffsetBCoarse:
      *Low = -8;
      return 7;
    case Comp1Offset:
      *Low = -17;
      return 15;
    default:
      *Low = -16;
      return 15;
  }
}

// The lane register 0x68 group: the per-lane compensation offsets.
void ApplyLane68(MemInitContext *Context, UINT8 Channel, UINT8 Lane, UINT8 Setting, INT32 Value, bool Persist) {
  ChannelState &state = Context->Results.ChannelStates[Channel];
  ChannelRegisterShadow &regs = Context->Shadow->ChannelRegs[Channel];
  INT32 low = 0;
  const INT32 high = Lane68Limit(Setting, &low);
  const INT32 v = Clamp(Value, low, high);
  UINT32 word = state.LaneReg68[Lane];
  UINT32 lane70 = regs.Lane70[Lane];
  switch (Setting) {
    case DriveCompOffset: word = Place(Place(word, 0, 6, v), 6, 6, v); break;
    case Comp1Offset:
      // -17 does not fit in five bits, where it would turn into 15, so bit 31 of the lane70 word
      // stands for it and the five-bit field keeps its earlier value. Every other value has to
      // clear that bit again.
      if (v == -17) {
        lane70 |= Lane70AltBit;
      } else {
        lane70 &= ~Lane70AltBit;
        word = Place(word, 27, 5, v);
      }
      break;
    case Comp2Offset: word = Place(word, 22, 5, v); break;
    case RxTermCompOffset: word = Place(Place(word, 12, 5, v), 17, 5, v); break;
    case DriveCompOffsetA: word = Place(word, 0, 6, v); break;
    case DriveCompOffsetB: word = Place(word, 6, 6, v); break;
    case DriveCompOffsetACoarse: word = Place(word, 0, 6, v * 4); break;
    case DriveCompOffsetBCoarse: word = Place(word, 6, 6, v * 4); break;
    case RxTermCompOffsetA: word = Place(word, 12, 5, v); break;
    case RxTermCompOffsetB: word = Place(word, 17, 5, v); break;
    default: break;  // ReapplyLaneSettings rewrites the copy as it is
  }
  WriteMcRegister32(Context, DataLaneOffset68(Channel, Lane), word);
  if (Persist) state.LaneReg68[Lane] = word;
  if (Setting == Comp1Offset) {
    WriteMcRegister32(Context, DataLaneOffset70(Channel, Lane), lane70);
    if (Persist) regs.Lane70[Lane] = lane70;
  }
  WriteMcRegister32(Context, Reg2008, Context->Shadow->Reg2008 | LaneOffsetUpdateBits);
}

}  // namespace

void ApplyTrainingSetting(MemInitContext *Context, UINT8 Channel, UINT8, UINT8 Lane, UINT8 Setting, INT16 Value,
                          UINT8 Persist) {
  if (Channel >= MaxChannels || Lane >= MaxByteLanes) return;
  if (InLane68Group(Setting)) ApplyLane68(Context, Channel, Lane, Setting, Value, Persist != 0);
  // PENDING: the per-rank transmit and receive codes (ids 3, 5), lane registers 0x6C and 0x70
  // (ids 6, 7), the command compensation ids 27 and 30, the 0x140C/0x1A0C field (31), the
  // DRAM drive strength (16), the termination ids 8-13, and id 32's rank words.
}
