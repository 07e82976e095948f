/*
 * Sends commands to the DRAM over two paths. DDR3 and DDR4 mode-register and ZQ commands go
 * through a per-channel queue: IssueMrsCommands resets it, adds an entry per rank and has the test
 * engine run it, and the other Mrs functions and IssueZqCalibration build on that. LPDDR3
 * mode-register access and IssueDramCommand use the direct command register, whose busy bit must
 * read clear before a command is written and again before it counts as finished. A poll that runs
 * out of time is reported as StepHandshakeTimeout. The two VrefDQ functions at the end are plain
 * arithmetic and touch no register.
 */
#include "memory/config/dram_commands.h"

#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

namespace {

// ---- Command-queue entry layout --------------------------------------------------------------------
constexpr UINT32 EntryAddressMask = 0x1FFFF;       // A0..A16, low word bits 0-16
constexpr UINT32 EntryBankShift = 24;              // BA0, BA1, BG0, BG1, low word bits 24-27
constexpr UINT32 EntryBankMask = 0xF;
constexpr UINT32 EntryChipSelectsAll = 0xF;        // high word bits 0-3, active low
constexpr UINT32 EntryCommandShift = 8;            // high word bits 8-11
constexpr UINT32 EntryTopBits = 0xFu << 24;        // high word bits 24-27, always set

constexpr UINT32 QueueCountShift = 16;
constexpr UINT32 QueueCountMask = 7;
constexpr UINT32 QueueSequenceMask = 7;
constexpr UINT8 QueueSequenceDefault = 3;          // sequence type 0 runs as 3

// Test-engine sequence control bits toggled around a queue run.
constexpr UINT32 SequenceBit11 = 1u << 11;
constexpr UINT32 SequenceBit12 = 1u << 12;
constexpr UINT32 SequenceBit13 = 1u << 13;
constexpr UINT32 QueueDoneShift = 16;

// ---- Direct command register formats --------------------------------------------------------------
constexpr UINT32 DirectRankShift = 16;
constexpr UINT32 DirectTypeShift = 18;
constexpr UINT32 DirectTypeWrite = 1;
constexpr UINT32 DirectTypeResetWrite = 3;
constexpr UINT32 DirectDataShift = 8;
constexpr UINT32 DirectKeptWriteMask = 0xFFF00000;  // bits 20-31 carried over by LPDDR3 writes
constexpr UINT32 DirectReadBase = 0x80000100;       // busy, read (bit 8)
constexpr UINT32 DirectKeptReadMask = 0xFFF00100;   // bits 20-31 and bit 8 carried over by reads
constexpr UINT32 DirectDramMr6Base = 0x80080006;    // busy, type 2, MR6
constexpr UINT32 DirectLaneSkipShift = 20;
constexpr UINT32 DirectLaneMask = 0x1FF;
constexpr UINT32 DirectHighValueShift = 3;

// ---- ZQ calibration ---------------------------------------------------------------------------------
constexpr UINT8 ZqTypeCount = 4;
constexpr UINT8 ZqLpddr3Data[ZqTypeCount] = {0xFF, 0xAB, 0x56, 0xC3};
constexpr UINT16 ZqAddressA10 = 1u << 10;
// Types 0 and 1 carry A10 and types 2 and 3 do not. The address swaps for mirrored ranks leave bit
// 10 alone, so these values reach odd ranks unchanged.
constexpr UINT16 ZqDdrValue[ZqTypeCount] = {ZqAddressA10, ZqAddressA10, 0, 0};
constexpr UINT8 ZqSequenceType = 1;
constexpr UINT8 ZqSequenceLastShort = 7;
constexpr UINT32 MC_OPTION2_PER_RANK_ZQ = 1u << 10;  // DDR4: one ZQ command per rank
// Waits after each command, by type (0 initial, 2 short; the others wait nothing).
constexpr UINT32 ZqLpddr3DelayInitial = 6;
constexpr UINT32 ZqLpddr3DelayShort = 2;
constexpr UINT32 ZqPerRankDelayInitial = 37;
constexpr UINT32 ZqPerRankDelayShort = 5;
constexpr UINT32 ZqAllRankDelayInitial = 19;
constexpr UINT32 ZqAllRankDelayShort = 2;

static_assert(sizeof(ZqLpddr3Data) == ZqTypeCount && sizeof(ZqDdrValue) == ZqTypeCount * 2);

// ---- VrefDQ codes ------------------------------------------------------------------------------------
constexpr INT32 VrefDqOffsetMin = -35;
constexpr INT32 VrefDqOffsetMax = 36;
constexpr INT32 VrefDqRange1Zero = 13;   // range-1 code of offset 0
constexpr INT32 VrefDqRange2Zero = 36;   // range-2 code of offset 0
constexpr UINT8 VrefDqRange2 = 0x40;
constexpr UINT8 VrefDqRange1MaxCode = 50;

// Channels are 0 and 1; anything else is refused before a record or register is touched.
BOOLEAN BadChannel(UINT8 Channel) { return Channel >= MaxChannels ? 1 : 0; }

UINT32 ChannelOffset(UINT32 Register, UINT8 Channel) { return Register + DramCommandChannelStride * Channel; }

UINT32 BitOf(UINT32 Value, UINT32 Bit) { return (Value >> Bit) & 1u; }

// Both bits are read before either is cleared, so neither value is lost in the exchange.
UINT32 SwapBits(UINT32 Value, UINT32 A, UINT32 B) {
  const UINT32 a = BitOf(Value, A);
  const UINT32 b = BitOf(Value, B);
  Value &= ~((1u << A) | (1u << B));
  return Value | (a << B) | (b << A);
}

UINT32 ConfigOptions2(const MemInitContext *Context) {
  return ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS2);
}

// ---- Bounded polls ----------------------------------------------------------------------------------

struct RegisterPoll {
  UINT32 Offset;
  UINT32 BusyMask;  // the wait ends once these bits read clear
  UINT32 Last;      // the last value read
};

// Keeps the value of the latest read in the poll record, which lets the caller use the register's
// other bits without reading it again.
BOOLEAN RegisterBitsClear(MemInitContext *Context, void *Arg) {
  RegisterPoll *poll = static_cast<RegisterPoll *>(Arg);
  poll->Last = ReadMcRegister32(Context, poll->Offset);
  return (poll->Last & poll->BusyMask) == 0 ? 1 : 0;
}

// Waits until BusyMask of the register reads clear; the value read is left in *Value.
BOOLEAN WaitBitsClear(MemInitContext *Context, UINT32 Offset, UINT32 BusyMask, UINT32 *Value) {
  RegisterPoll poll{Offset, BusyMask, 0};
  const BOOLEAN done = WaitForCondition(Context, RegisterBitsClear, &poll);
  // Filled in after a time-out as well; it then holds the last busy value.
  if (Value != nullptr) *Value = poll.Last;
  return done;
}

// The value handed back is the idle register content, from which the mode-register functions carry
// over the upper bits into their next command.
BOOLEAN WaitDirectIdle(MemInitContext *Context, UINT8 Channel, UINT32 *Value) {
  return WaitBitsClear(Context, ChannelOffset(DirectCommandRegister, Channel), DirectCommandBusy, Value);
}

struct QueuePoll {
  UINT8 Channel;
  StepResult Result;
};

// Ends the wait on either outcome and leaves the difference in Result. The error bit, at the
// channel's number, is tested before the done bit 16 places higher, so a queue that shows both
// counts as failed.
BOOLEAN QueueFinished(MemInitContext *Context, void *Arg) {
  QueuePoll *poll = static_cast<QueuePoll *>(Arg);
  const UINT32 status = ReadMcRegister32(Context, TestGlobalStatusRegister);
  if ((status & (1u << poll->Channel)) != 0) {
    poll->Result = StepFailed;
    return 1;
  }
  if ((status & (1u << (QueueDoneShift + poll->Channel))) != 0) {
    poll->Result = StepOk;
    return 1;
  }
  return 0;
}

}  // namespace

// ---- Command queue ---------------------------------------------------------------------------------

UINT32 MirrorRankAddress(const MemInitContext *Context, const DimmState *Dimm, UINT8 Bank, UINT32 Value) {
  UINT32 address = Value & EntryAddressMask;
  address = SwapBits(address, 3, 4);
  address = SwapBits(address, 5, 6);
  address = SwapBits(address, 7, 8);
  UINT32 bank = SwapBits(Bank & EntryBankMask, 0, 1);
  if (Context->Results.DramType == DramTypeDdr4) {
    address = SwapBits(address, 11, 13);
    if (Dimm->DeviceWidth == 8) bank = SwapBits(bank, 2, 3);
  }
  return (bank << EntryBankShift) | address;
}

// Queues one command per rank that is both requested and present, then runs the queue and waits
// for its end. Values is indexed by DIMM, not by rank, so the caller must supply
// MaxDimmsPerChannel entries and the two ranks of a DIMM share one.
StepResult IssueMrsCommands(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 CommandCode, UINT8 Bank,
                            const UINT16 *Values, UINT8 SequenceType) {
  // Comes first because the channel number indexes the records on the next line.
  if (BadChannel(Channel)) return StepBadParameter;
  ChannelState *state = &Context->Results.ChannelStates[Channel];
  const BOOLEAN mirrored[MaxDimmsPerChannel] = {state->Dimms[0].RankMirroring != 0 ? (BOOLEAN)1 : (BOOLEAN)0,
                                                state->Dimms[1].RankMirroring != 0 ? (BOOLEAN)1 : (BOOLEAN)0};
  // Empties the queue before new entries go in; otherwise the count programmed below would not
  // describe its content.
  WriteMcRegister32(Context, ChannelOffset(CmdQueueResetRegister, Channel), CmdQueueResetValue);

  UINT32 count = 0;
  for (UINT8 rank = 0; rank < MaxRanksPerChannel; rank++) {
    if ((state->RankMask & RankMask & (1u << rank)) == 0) continue;
    const UINT8 dimm = static_cast<UINT8>(rank / 2);
    const UINT32 value = Values[dimm];
    UINT32 low;
    // Mirroring affects only the odd rank of a DIMM; the even rank takes bank and value as given.
    if ((rank & 1) != 0 && mirrored[dimm]) {
      low = MirrorRankAddress(Context, &state->Dimms[dimm], Bank, value);
    } else {
      low = ((Bank & EntryBankMask) << EntryBankShift) | (value & EntryAddressMask);
    }
    // Chip selects are active low, so the rank's own bit is the one cleared: rank 1 with command
    // code 1 gives 0x0F00010D.
    const UINT32 high = EntryTopBits | (static_cast<UINT32>(CommandCode & 0xF) << EntryCommandShift) |
                        (EntryChipSelectsAll & ~(1u << rank));
    WriteMcRegister64(Context, ChannelOffset(CmdQueueEntryRegister, Channel), low, high);
    count++;
  }
  // No requested rank is present. The function stops before the test engine is set up, so there is
  // nothing to restore.
  if (count == 0) return StepFailed;

  const UINT32 sequence = (SequenceType & QueueSequenceMask) != 0 ? (SequenceType & QueueSequenceMask)
                                                                  : QueueSequenceDefault;
  // The count field holds the number of entries minus one, so four ranks are written as 3. The
  // check above guarantees that the subtraction does not wrap.
  WriteMcRegister32(Context, ChannelOffset(CmdQueueControlRegister, Channel),
                    (((count - 1) & QueueCountMask) << QueueCountShift) | sequence | CmdQueueControlConstant);

  const UINT32 sequenceControl = TestSequenceControlRegister + TestSequenceControlStride * Channel;
  const UINT32 mode = TestModeRegister + TestModeStride * Channel;
  // Saved so that the sequence control can be put back after the run, whatever its outcome.
  const UINT32 kept = ReadMcRegister32(Context, sequenceControl);
  // Bit 12 is set while the engine is switched to idle, then exchanged for bit 13 before the queue
  // is started. Both writes begin from the saved value and clear the bits they do not want, so
  // neither inherits the other's setting.
  WriteMcRegister32(Context, sequenceControl, (kept & ~(SequenceBit11 | SequenceBit13)) | SequenceBit12);
  WriteMcRegister8(Context, mode, TestModeIdle);
  WriteMcRegister32(Context, sequenceControl, (kept & ~(SequenceBit11 | SequenceBit12)) | SequenceBit13);
  WriteMcRegister32(Context, ChannelOffset(CmdQueueStartRegister, Channel), 1);
  WriteMcRegister8(Context, mode, TestModeRunCommandQueue);

  // The engine answers with the channel's error or done bit; a queue that never ends is
  // given up after the test engine's allowance.
  QueuePoll poll{Channel, StepHandshakeTimeout};
  // A wait that ends without an answer overrides the result, so a time-out cannot be mistaken for
  // success.
  if (!WaitForCondition(Context, QueueFinished, &poll, TestEngineWaitUnits)) poll.Result = StepHandshakeTimeout;

  // Reached after success, error and time-out alike; the engine is left idle with its earlier
  // sequence control.
  WriteMcRegister32(Context, sequenceControl, kept);
  WriteMcRegister8(Context, mode, TestModeIdle);
  return poll.Result;
}

StepResult IssueMrsToRanks(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 ModeRegister,
                           const UINT16 *Values) {
  const UINT8 code = Context->Results.DramType == DramTypeDdr4 ? CmdCodeDdr4ModeRegisterSet
                                                               : CmdCodeDdr3ModeRegisterSet;
  // Sequence type 0 makes IssueMrsCommands use its default of 3.
  return IssueMrsCommands(Context, Channel, RankMask, code, ModeRegister, Values, 0);
}

StepResult IssueMrsSameValue(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 ModeRegister,
                             UINT16 Value) {
  // Checked here as well as in the callee, because the channel's record is read before the call.
  if (BadChannel(Channel)) return StepBadParameter;
  const UINT8 mask = static_cast<UINT8>(RankMask & Context->Results.ChannelStates[Channel].RankMask);
  // Ranks 0 and 1 (mask 0x3) belong to DIMM 0, ranks 2 and 3 (mask 0xC) to DIMM 1. A DIMM without
  // a selected rank gets 0, which is not sent. If no rank is left at all, the call below returns
  // StepFailed.
  const UINT16 values[MaxDimmsPerChannel] = {
      static_cast<UINT16>((mask & 0x3) != 0 ? Value : 0),
      static_cast<UINT16>((mask & 0xC) != 0 ? Value : 0),
  };
  return IssueMrsToRanks(Context, Channel, mask, ModeRegister, values);
}

// Calibrates the channels in ChannelMask by one of three ways: LPDDR3 through direct mode-register
// writes, DDR4 with the per-rank option through one queue run per rank, and the rest through one
// queue run for the whole channel. The first failing command ends the function, leaving later
// ranks and channels uncalibrated. An unpopulated channel is skipped without an error.
StepResult IssueZqCalibration(MemInitContext *Context, UINT8 ChannelMask, UINT8 Type) {
  if (Type >= ZqTypeCount) return StepBadParameter;
  MemInitResults *results = &Context->Results;
  const UINT16 values[MaxDimmsPerChannel] = {ZqDdrValue[Type], ZqDdrValue[Type]};
  UINT8 sequence = ZqSequenceType;
  BOOLEAN lastAllRanks = 0;
  StepResult result = StepOk;

  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if ((ChannelMask & (1u << channel)) == 0) continue;
    // A short calibration uses sequence 7 on a channel whose next neighbour is not in the mask.
    // With mask 0x3, channel 0 runs with 1 and channel 1 with 7; with mask 0x1, channel 0 already
    // runs with 7.
    if (Type == ZqCalibrationShort && (ChannelMask & (1u << (channel + 1))) == 0) sequence = ZqSequenceLastShort;
    if (!IsChannelPopulated(results, channel)) continue;
    const UINT8 rankMask = results->ChannelStates[channel].RankMask;

    if (results->DramType == DramTypeLpddr3) {
      lastAllRanks = 0;
      const UINT32 delay = Type == ZqCalibrationInitial ? ZqLpddr3DelayInitial
                           : Type == ZqCalibrationShort ? ZqLpddr3DelayShort
                                                        : 0;
      for (UINT8 rank = 0; rank < MaxRanksPerChannel; rank++) {
        if ((rankMask & (1u << rank)) == 0) continue;
        result = WriteLpddr3ModeRegister(Context, channel, rank, Lpddr3ZqModeRegister, ZqLpddr3Data[Type], 0, 0);
        if (result != StepOk) return result;
        // Ranks are handled one after another, and the wait after each lets it finish before the
        // next starts. The shared wait at the end is therefore not needed on this path.
        DelayTicks(Context, delay);
      }
    } else if (results->DramType == DramTypeDdr4 && (ConfigOptions2(Context) & MC_OPTION2_PER_RANK_ZQ) != 0) {
      lastAllRanks = 0;
      const UINT32 delay = Type == ZqCalibrationInitial ? ZqPerRankDelayInitial
                           : Type == ZqCalibrationShort ? ZqPerRankDelayShort
                                                        : 0;
      for (UINT8 rank = 0; rank < MaxRanksPerChannel; rank++) {
        if ((rankMask & (1u << rank)) == 0) continue;
        // A mask with a single bit makes a queue of one entry, so each rank is calibrated and
        // waited for on its own.
        result = IssueMrsCommands(Context, channel, static_cast<UINT8>(1u << rank), CmdCodeDdr4ZqCalibration, 0,
                                  values, sequence);
        if (result != StepOk) return result;
        DelayTicks(Context, delay);
      }
    } else {
      lastAllRanks = 1;
      const UINT8 code = results->DramType == DramTypeDdr4 ? CmdCodeDdr4ZqCalibration : CmdCodeDdr3ZqCalibration;
      // The mask 0xF is safe for a channel with fewer ranks, since IssueMrsCommands drops those
      // that are absent.
      result = IssueMrsCommands(Context, channel, 0xF, code, 0, values, sequence);
      if (result != StepOk) return result;
    }
  }

  // Channels calibrated as a whole are started without a wait in between and share this one, so
  // their calibration times overlap.
  if (lastAllRanks) {
    DelayTicks(Context, Type == ZqCalibrationInitial ? ZqAllRankDelayInitial
                        : Type == ZqCalibrationShort ? ZqAllRankDelayShort
                                                     : 0);
  }
  return result;
}

// ---- Direct command register ----------------------------------------------------------------------

StepResult WriteLpddr3ModeRegister(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Data,
                                   UINT8 Reset, UINT8 Hold) {
  if (BadChannel(Channel)) return StepBadParameter;
  UINT32 kept = 0;
  // The idle value is kept because its bits 20-31 go back into the command below.
  if (!WaitDirectIdle(Context, Channel, &kept)) return StepHandshakeTimeout;
  const UINT32 hold = ChannelOffset(ModeRegisterHoldRegister, Channel);
  // The hold is set once the register is idle and before the command is written, so it covers the
  // whole command.
  if (Hold != 0) WriteMcRegister32(Context, hold, ReadMcRegister32(Context, hold) | ModeRegisterHoldBit);

  const UINT32 type = Reset != 0 ? DirectTypeResetWrite : DirectTypeWrite;
  // Rank 1, address 0x0A and data 0xFF as a plain write give 0x5FF0A for the command fields, to
  // which the busy bit and the kept upper bits are added.
  WriteMcRegister32(Context, ChannelOffset(DirectCommandRegister, Channel),
                    DirectCommandBusy | (type << DirectTypeShift) | (static_cast<UINT32>(Rank & 3) << DirectRankShift) |
                        (static_cast<UINT32>(Data) << DirectDataShift) | Address | (kept & DirectKeptWriteMask));

  const BOOLEAN done = WaitDirectIdle(Context, Channel, nullptr);
  // The hold is released whatever the outcome, so a time-out leaves no bit behind.
  if (Hold != 0) WriteMcRegister32(Context, hold, ReadMcRegister32(Context, hold) & ~ModeRegisterHoldBit);
  return done ? StepOk : StepHandshakeTimeout;
}

StepResult LpddrModeRegisterRead(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 *Out) {
  // Cleared before the first check, so a caller sees zeros and not stale bytes after a failure.
  // Out must have room for LpddrModeRegisterReadBytes.
  Context->Settings.Services->HostSetMem(Out, LpddrModeRegisterReadBytes, 0);
  if (BadChannel(Channel)) return StepBadParameter;
  UINT32 kept = 0;
  if (!WaitDirectIdle(Context, Channel, &kept)) return StepHandshakeTimeout;
  WriteMcRegister32(Context, ChannelOffset(DirectCommandRegister, Channel),
                    DirectReadBase | (static_cast<UINT32>(Rank & 3) << DirectRankShift) | Address |
                        (kept & DirectKeptReadMask));
  if (!WaitDirectIdle(Context, Channel, nullptr)) return StepHandshakeTimeout;

  // The data arrives in the board's wiring order; the loop below puts it back into the DRAM's bit
  // order with the byte and bit maps.
  const UINT32 data = ReadMcRegister32(Context, ChannelOffset(ModeRegisterReadDataRegister, Channel));
  const ChannelState *state = &Context->Results.ChannelStates[Channel];
  const ChannelInput *input = &Context->Settings.ChannelInputs[Channel];
  UINT8 lanes = Context->Results.LaneCount;
  if (lanes > sizeof(input->ByteLaneMap)) lanes = sizeof(input->ByteLaneMap);
  for (UINT8 i = 0; i < LpddrModeRegisterReadBytes; i++) {
    // With 32-bit devices the odd output byte repeats the even one before it, which is already
    // decoded at this point.
    if (state->Dimms[0].DeviceWidth == 32 && (i & 1) != 0) {
      Out[i] = Out[i - 1];
      continue;
    }
    UINT8 lane = 0;
    while (lane < lanes && input->ByteLaneMap[lane] != 2 * i) lane++;
    if (lane == lanes) continue;  // the board map has no lane for this byte
    const UINT32 byte = (data >> (8 * i)) & 0xFF;
    for (UINT8 b = 0; b < BitsPerLane; b++) {
      if ((byte & (1u << b)) == 0) continue;
      // Output byte i matches the lane mapped to byte 2 * i, whose bits start at 16 * i in the
      // map. For i = 1, a map entry of 19 gives position 3, so the data bit goes to bit 3 of
      // Out[1].
      const INT32 position = static_cast<INT32>(input->BitMap[lane][b]) - 16 * i;
      // A map entry outside the byte cannot be placed; it is left out.
      if (position >= 0 && position < 8) Out[i] = static_cast<UINT8>(Out[i] | (1u << position));
    }
  }
  return StepOk;
}

StepResult DrainCommandQueuesAndKick(MemInitContext *Context) {
  // Sent before the waits; if it fails, no channel is polled and nothing is kicked.
  if (IssueDdrCommand200AndWait(Context) != 0) return StepFailed;
  MemInitResults *results = &Context->Results;
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if (!IsChannelPopulated(results, channel)) continue;
    if (!WaitDirectIdle(Context, channel, nullptr)) return StepHandshakeTimeout;
    // Both the direct register and the command machine of the populated channels must be idle
    // before the kick, because a single kick write serves both channels.
    if (!WaitBitsClear(Context, ChannelOffset(CommandMachineRegister, channel), CommandMachineBusy, nullptr)) {
      return StepHandshakeTimeout;
    }
  }
  WriteMcRegister32(Context, CommandMachineKickRegister, 1);
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    if (!IsChannelPopulated(results, channel)) continue;
    // The same bit is polled again, this time for the end of the kicked work. A time-out returns
    // before the closing command is sent.
    if (!WaitBitsClear(Context, ChannelOffset(CommandMachineRegister, channel), CommandMachineBusy, nullptr)) {
      return StepHandshakeTimeout;
    }
  }
  IssueDdrCommand10200(Context);
  return StepOk;
}

StepResult IssueDramCommand(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT16 Value, UINT16 LaneMask) {
  if (BadChannel(Channel)) return StepBadParameter;
  if (!WaitDirectIdle(Context, Channel, nullptr)) return StepHandshakeTimeout;
  // LaneMask names the lanes to address, but the register takes the lanes to skip, hence the
  // inversion. The low byte of Value goes to bits 8-15 and its bits 8-12 to bits 3-7. For rank 0,
  // LaneMask 0x001 and Value 0x0120, the word is 0x9FE8200E.
  WriteMcRegister32(Context, ChannelOffset(DirectCommandRegister, Channel),
                    DirectDramMr6Base | ((~static_cast<UINT32>(LaneMask) & DirectLaneMask) << DirectLaneSkipShift) |
                        (static_cast<UINT32>(Rank & 3) << DirectRankShift) |
                        (static_cast<UINT32>(Value & 0xFF) << DirectDataShift) |
                        (static_cast<UINT32>((Value >> 8) & 0x1F) << DirectHighValueShift));
  return WaitDirectIdle(Context, Channel, nullptr) ? StepOk : StepHandshakeTimeout;
}

// ---- VrefDQ codes ------------------------------------------------------------------------------------

UINT8 EncodeVrefDqOffset(INT32 Offset) {
  if (Offset < VrefDqOffsetMin) Offset = VrefDqOffsetMin;
  if (Offset > VrefDqOffsetMax) Offset = VrefDqOffsetMax;
  if (Offset + VrefDqRange1Zero >= 0) return static_cast<UINT8>(Offset + VrefDqRange1Zero);
  return static_cast<UINT8>((Offset + VrefDqRange2Zero) | VrefDqRange2);
}

// Reverses EncodeVrefDqOffset, so an offset from -35 to 36 survives the round trip: 0x56 gives 22
// - 36 = -14. Bit 7 is ignored.
INT32 DecodeVrefDqCode(UINT8 Code) {
  Code &= 0x7F;
  if ((Code & VrefDqRange2) != 0) return static_cast<INT32>(Code & 0x3F) - VrefDqRange2Zero;
  // Range-1 codes above 50 count as 50, so a code of 60 decodes to 37, one more than the encoder
  // accepts.
  const UINT8 code = Code < VrefDqRange1MaxCode ? Code : VrefDqRange1MaxCode;
  return static_cast<INT32>(code) - VrefDqRange1Zero;
}
