/*
 * Centres one trained quantity per byte lane by testing memory at each offset of a sweep.
 * CentreParameter sets up the test pattern, then goes through the rank indexes: PrepareNominal
 * resets the start value, TrackWindow follows the passing offsets, and ApplyCentre moves the value
 * and stores the margins. Trained values live in ChannelStates, and the timing registers are
 * rebuilt from those copies, so a copy must be updated before its register write. DDR4 write
 * voltage needs a last pass over the ranks once the sweeps are done.
 */
#include "memory/training/engines/centre_parameter.h"

#include "memory/config/ddr_handshake.h"
#include "memory/config/dram_commands.h"
#include "memory/config/dram_init.h"
#include "memory/config/param_write.h"
#include "memory/config/termination.h"
#include "memory/config/test_engine.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/memory_config.h"
#include "memory/training/engines/margin_table.h"

namespace {

constexpr INT32 NominalReadStrobe = 32;   // receive strobe delays A and B
constexpr INT32 NominalWriteLead = 32;    // transmit data delay past the strobe
constexpr INT32 MaxLaneDelay = 511;
constexpr UINT32 MiddlePerBitCodes = 0x88888888;
constexpr UINT8 RebuildFromCopies = 0xFF;  // timing-word field: the whole word from the copies

struct SweepRange {
  INT32 Low;
  INT32 High;
  INT32 Step;
};

bool Handled(UINT8 Param) {
  return Param == ReadTiming || Param == WriteTiming || Param == ReadVoltage || Param == WriteVoltage ||
         Param == ReceiveEnableDelay || Param == CommandVoltage;
}

bool Ddr4(const MemInitContext *Context) { return Context->Results.DramType == DramTypeDdr4; }

UINT8 SelectedProfile(const MemInitContext *Context) {
  return ConfigU8(Context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
}

// Both bounds are inclusive, and zero always lies inside the range.
SweepRange RangeOf(const MemInitContext *Context, UINT8 Param) {
  switch (Param) {
    case ReadTiming:
    case WriteTiming: return {-31, 31, 1};
    case ReceiveEnableDelay: return {-28, 28, 1};
    case WriteVoltage: return Ddr4(Context) ? SweepRange{-36, 36, 1} : SweepRange{-63, 63, 1};
    // The SPD profile sweeps in steps of 2, which is 64 points instead of 127; -63 + 2 * 63 still
    // lands exactly on 63.
    case CommandVoltage: return {-63, 63, SelectedProfile(Context) != TimingProfileSpd ? 1 : 2};
    default: return {-63, 63, 1};  // ReadVoltage
  }
}

INT32 Clamp(INT32 Value, INT32 Lo, INT32 Hi) { return Value < Lo ? Lo : (Value > Hi ? Hi : Value); }
INT32 Magnitude(INT32 Value) { return Value < 0 ? -Value : Value; }

bool ReturnTrainingErrors(const MemInitContext *Context) {
  return (ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS2) & MC_OPTION2_RETURN_TRAINING_ERRORS) != 0;
}

// The widest run of passing offsets of one lane.
struct Window {
  INT32 BestStart;
  INT32 BestEnd;
  INT32 CurStart;
  INT32 LastPass;
};

// Offsets must arrive in ascending order starting at Range.Low, because that first call
// initialises the window. If -5 to 4 and 10 to 12 pass, the result is -5 to 4.
void TrackWindow(Window &W, INT32 V, bool Pass, const SweepRange &Range) {
  if (V == Range.Low) {
    // With a step of 1 or 2, the next offset minus the step is Range.Low, not Range.Low - 2, so a
    // failed first point cannot be joined to a later run.
    const INT32 start = Pass ? V : Range.Low - 2;  // an offset no later one continues
    W = {start, start, start, start};
    return;
  }
  if (!Pass) return;
  // A gap since the last pass starts a new run here.
  if (W.LastPass != V - Range.Step) W.CurStart = V;
  W.LastPass = V;
  if (V - W.CurStart > W.BestEnd - W.BestStart) {  // strictly wider: of equal runs the first stays
    W.BestStart = W.CurStart;
    W.BestEnd = V;
  }
}

// Puts the trained value of the lanes of an active channel back to its nominal middle.
void PrepareNominal(MemInitContext *Context, UINT8 Param, UINT8 Channel, UINT8 Rank) {
  ChannelState &s = Context->Results.ChannelStates[Channel];
  const UINT32 lanes = MarginLanes(Context);
  switch (Param) {
    case ReadTiming:
      for (UINT8 l = 0; l < lanes; l++) {
        // 32 sits in the middle of the 0 to 63 delay range, so the sweep of -31 to 31 spans 1 to
        // 63.
        s.RxStrobeDelayA[Rank][l] = s.RxStrobeDelayB[Rank][l] = NominalReadStrobe;
        WriteReceiveTimingAndUpdate(Context, Channel, Rank, l, RebuildFromCopies, 0);
      }
      break;
    case WriteTiming:
      for (UINT8 l = 0; l < lanes; l++) {
        const INT32 lead = s.TxStrobeDelay[Rank][l] + NominalWriteLead;
        // Leaves room for the top of the sweep. A strobe delay of 460 gives a lead of 492, and 492
        // + 31 exceeds 511, so 480 is used.
        s.TxDqDelay[Rank][l] = static_cast<INT16>(lead + 31 > MaxLaneDelay ? MaxLaneDelay - 31 : lead);
        WriteTransmitTimingAndUpdate(Context, Channel, Rank, l, RebuildFromCopies, 0);
      }
      break;
    case ReadVoltage:
      for (UINT8 l = 0; l < lanes; l++) {
        s.RxVrefCode[l] = 0;
        // The code is shared by the ranks of a lane, so each rank's timing word has to be
        // rewritten.
        for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
          WriteReceiveTimingAndUpdate(Context, Channel, r, l, RebuildFromCopies, 0);
      }
      break;
    case WriteVoltage:
      if (Ddr4(Context)) {
        WriteDramVrefDqMr6(Context, Channel, Rank, 0, 1);
      } else {
        const UINT32 shift = Channel == 0 ? 14 : 7;
        // The present offset is a signed 7-bit field, and its negative is applied to cancel it: a
        // field of 0x7D reads as -3, so +3 is passed.
        const INT32 current = SignedField((Context->Shadow->VrefWord >> shift) & 0x7F, 7);
        ApplyVrefOffset(Context, Channel, 1, -current, 0, 0, 0, 0);
      }
      break;
    // Receive enable and command voltage have no reset here; their sweep runs around the present
    // value.
    default:
      break;
  }
  for (UINT32 l = 0; l < MaxByteLanes; l++) s.LaneMarginWord[l] = 0;
  WriteMcRegister32(Context, TestErrorCounterSelect + TestChannelStride * Channel, 0);
}

void SetCellPair(MarginTable *Table, UINT8 Group, UINT8 Rank, UINT8 Channel, UINT8 Lane, UINT32 Low, UINT32 High) {
  SetMarginCell(Table, Group, Rank, Channel, Lane, 0, Low);
  SetMarginCell(Table, Group, Rank, Channel, Lane, 1, High);
}

// Moves the trained value of one lane to the centre of its window and records the margins.
void ApplyCentre(MemInitContext *Context, UINT8 Param, UINT8 Channel, UINT8 Rank, UINT8 Lane, const Window &W,
                 INT32 Centre) {
  MarginTable *table = &Context->Results.MarginTable;
  ChannelState &s = Context->Results.ChannelStates[Channel];
  // Margins are distances from the centre, times 10. A window of -10 to 21 has centre 5 and stores
  // 150 and 160.
  const UINT32 low = static_cast<UINT32>(Magnitude(W.BestStart - Centre)) * 10;
  const UINT32 high = static_cast<UINT32>(Magnitude(W.BestEnd - Centre)) * 10;
  const UINT8 group = MarginKindToIndex(Param);
  switch (Param) {
    case ReadTiming:
      s.RxStrobeDelayA[Rank][Lane] = static_cast<UINT8>(Clamp(s.RxStrobeDelayA[Rank][Lane] + Centre, 0, 63));
      s.RxStrobeDelayB[Rank][Lane] = static_cast<UINT8>(Clamp(s.RxStrobeDelayB[Rank][Lane] + Centre, 0, 63));
      WriteReceiveTimingAndUpdate(Context, Channel, Rank, Lane, RebuildFromCopies, 0);
      SetCellPair(table, group, Rank, Channel, Lane, low, high);
      break;
    case WriteTiming:
      s.TxDqDelay[Rank][Lane] = static_cast<INT16>(Clamp(s.TxDqDelay[Rank][Lane] + Centre, 0, MaxLaneDelay));
      WriteTransmitTimingAndUpdate(Context, Channel, Rank, Lane, RebuildFromCopies, 0);
      SetCellPair(table, group, Rank, Channel, Lane, low, high);
      break;
    case ReceiveEnableDelay:
      // The same centre for every rank of the channel; the 9-bit delay is kept in range.
      for (UINT8 r = 0; r < MaxRanksPerChannel; r++) {
        if (((s.RankMask >> r) & 1) == 0) continue;
        // One sweep offset stands for four delay units, so a centre of -3 moves the delay by -12.
        s.ReceiveEnableDelay[r][Lane] =
            static_cast<INT16>(Clamp(s.ReceiveEnableDelay[r][Lane] + 4 * Centre, 0, MaxLaneDelay));
        WriteReceiveTimingAndUpdate(Context, Channel, r, Lane, RebuildFromCopies, 0);
        SetCellPair(table, group, r, Channel, Lane, low, high);
      }
      break;
    case ReadVoltage:
      // Two sweep offsets make one code step, so a centre of 10 adds 5; odd centres round toward
      // zero.
      s.RxVrefCode[Lane] = static_cast<INT8>(Clamp(s.RxVrefCode[Lane] + Centre / 2, -32, 31));
      for (UINT8 r = 0; r < MaxRanksPerChannel; r++) {
        SetCellPair(table, group, r, Channel, Lane, low, high);
        WriteReceiveTimingAndUpdate(Context, Channel, r, Lane, RebuildFromCopies, 0);
      }
      break;
    case WriteVoltage:
      if (Ddr4(Context)) {
        // Rank 3 maps to Dimms[1].Ranks[1]. Just the stored code changes here, with bit 7 dropped
        // before decoding; the closing loop of CentreParameter acts on it after the sweeps.
        UINT8 &code = s.Dimms[Rank / 2].Ranks[Rank % 2].DeviceMr6[Lane];
        code = EncodeVrefDqOffset(DecodeVrefDqCode(static_cast<UINT8>(code & 0x7F)) + Centre);
        SetCellPair(table, group, Rank, Channel, Lane, low, high);
      } else {
        // The host voltage is one per channel: the caller moves it; here the window's place.
        table->WindowSide[Rank][Channel][Lane][0] = W.BestStart > 0 ? 1 : 0;
        table->WindowSide[Rank][Channel][Lane][1] = W.BestEnd < 0 ? 1 : 0;
        // Magnitude loses the sign, which the side flags preserve: a window of 3 to 9 stores 30
        // and 90 with the low-side flag set.
        SetCellPair(table, group, Rank, Channel, Lane, static_cast<UINT32>(Magnitude(W.BestStart)) * 10,
                    static_cast<UINT32>(Magnitude(W.BestEnd)) * 10);
      }
      break;
    default:  // CommandVoltage: the window's edges; the caller moves the voltage
      SetCellPair(table, group, Rank, Channel, Lane, static_cast<UINT32>(Magnitude(W.BestStart)) * 10,
                  static_cast<UINT32>(Magnitude(W.BestEnd)) * 10);
      break;
  }
}

// The command voltage of every active channel at Offset (not stored), then the DRAM again.
void SetCommandVoltage(MemInitContext *Context, UINT8 Active, INT32 Offset) {
  ApplyVrefOffset(Context, 2, 0, Offset, 0, 0, 0, 0);
  if (Ddr4(Context) && (Active & 2) != 0) ApplyVrefOffset(Context, 3, 0, Offset, 0, 0, 0, 0);
  // Repeating this at each offset gives every test a newly initialised DRAM.
  InitializeDram(Context);
}

}  // namespace

UINT8 GetMinWindowWidth(MemInitContext *Context, UINT8 Fine) {
  // Checked first, so it wins over the DDR4 limit. With the SPD profile, Fine changes nothing.
  if (Fine != 0 && SelectedProfile(Context) != TimingProfileSpd) return 1;
  if (Ddr4(Context) && Context->Results.DataRate >= 2400) return 4;
  return 8;
}

StepResult CentreParameter(MemInitContext *Context, UINT8 ChannelMask, UINT8 Param, UINT8 ResetPerBit,
                           UINT8 LoopExponent, UINT8 Fine) {
  if (!Handled(Param)) return StepBadParameter;
  const SweepRange range = RangeOf(Context, Param);
  const INT32 minWidth = GetMinWindowWidth(Context, Fine);
  const UINT8 channels = MarginSearchChannels(Context, ChannelMask);
  const UINT32 lanes = MarginLanes(Context);
  const bool ddr4Voltage = Param == WriteVoltage && Ddr4(Context);
  const bool allRanksAtOnce = Param == ReadVoltage || Param == ReceiveEnableDelay;

  if (Param == CommandVoltage) {
    SetUpCommandPatternTest(Context, channels, LoopExponent, 0);
  } else if (Param == ReceiveEnableDelay) {
    // Shortens the exponent by 3 without letting the unsigned value wrap: 10 becomes 7, and 2
    // becomes 0.
    SetUpDataPatternTest(Context, channels, static_cast<UINT8>(LoopExponent > 3 ? LoopExponent - 3 : 0), 0);
    Context->Results.TestRunMode = TestRunTurnaroundEight;
  } else {
    SetUpDataPatternTest(Context, channels, LoopExponent, 0);
  }

  StepResult result = StepOk;
  bool narrowRaised = false;  // once StepWindowTooNarrow, it stays the result
  // Each status replaces the previous one until a narrow window is raised; from then on later
  // writes cannot hide it.
  auto keep = [&](StepResult Status) {
    if (!narrowRaised) result = Status;
  };
  if (ResetPerBit == 1) {
    // The per-bit codes of every rank and lane to the middle.
    const UINT8 perBit = Param == ReadTiming ? ReadBitDeskew : WriteBitDeskew;
    for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
      keep(SetMarginParameter(Context, perBit, static_cast<INT32>(MiddlePerBitCodes), 0, 1, 0, r, 0, 0, 1, 0, 0));
  }

  // One narrow lane marks the whole rank of that channel.
  bool narrow[MarginChannelCount][MarginRankCount] = {};
  UINT8 centred = 0;  // channels that took part (receive enable and read voltage test all ranks at once)
  for (UINT8 r = 0; r < MarginRankCount; r++) {
    UINT8 active = 0;
    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      if (((channels >> ch) & 1) == 0) continue;
      const UINT8 has = static_cast<UINT8>((Context->Results.ChannelStates[ch].RankMask >> r) & 1);
      UINT8 testRanks = static_cast<UINT8>(1u << r);
      if (Param == ReadVoltage) testRanks = 0xF;
      // A channel joins at its first populated rank and then tests all its ranks together. With
      // RankMask 0b1100, indexes 0 and 1 give 0, index 2 gives 0xF, and index 3 gives 0 again.
      if (Param == ReceiveEnableDelay) testRanks = (has != 0 && ((centred >> ch) & 1) == 0) ? 0xF : 0;
      active |= MapRanksForTest(Context, ch, testRanks);
    }
    if (active == 0) continue;
    for (UINT8 ch = 0; ch < MarginChannelCount; ch++)
      if (((active >> ch) & 1) != 0) PrepareNominal(Context, Param, ch, r);

    // DDR4 write voltage passes a rank mask and the others an index: rank 2 becomes 4 or stays 2.
    const UINT32 rankArg = ddr4Voltage ? (1u << r) : r;
    Window window[MarginChannelCount][MarginLaneCount] = {};
    for (INT32 v = range.Low; v <= range.High; v += range.Step) {
      if (Param == CommandVoltage)
        SetCommandVoltage(Context, active, v);
      else
        keep(SetMarginParameter(Context, Param, v, 0, 1, 0, rankArg, 0, 0, 0, 0, 1));
      // A single run per offset covers all active channels, and each channel's error word then
      // gives the verdict for all its lanes, a set bit meaning failure.
      RunTestAndCollect(Context, active, Context->Results.TestRunMode, 1, 0);
      for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
        if (((active >> ch) & 1) == 0) continue;
        const UINT32 failing = ReadMcRegister32(Context, TestLaneErrors + TestChannelStride * ch);
        for (UINT8 l = 0; l < lanes; l++) TrackWindow(window[ch][l], v, ((failing >> l) & 1) == 0, range);
      }
    }
    // The offset returns to zero before centring; otherwise the last swept offset would still be
    // in force on top of the new trained value.
    if (Param == CommandVoltage)
      SetCommandVoltage(Context, active, 0);
    else
      keep(SetMarginParameter(Context, Param, 0, 0, 1, 0, rankArg, 0, 0, 0, 0, 2));

    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      if (((active >> ch) & 1) == 0) continue;
      for (UINT8 l = 0; l < lanes; l++) {
        Window &w = window[ch][l];
        // Without this, a lane that never passed would keep the start marker, for example -33 in a
        // timing sweep, and be moved there. Zero leaves it at its start value, and its width of 0
        // is below any minimum.
        if (w.BestStart == w.BestEnd) w.BestStart = w.BestEnd = 0;  // a single point or none
        const INT32 width = w.BestEnd - w.BestStart;
        // For -12 to 7 the width is 19 and the centre is -12 + 9 = -3.
        const INT32 centre = w.BestStart + width / 2;
        // A narrow lane is marked and still centred; the option decides just whether the caller
        // gets an error.
        if (width < minWidth) {
          narrow[ch][r] = true;
          if (ReturnTrainingErrors(Context)) {
            result = StepWindowTooNarrow;
            narrowRaised = true;
          }
        }
        ApplyCentre(Context, Param, ch, r, l, w, centre);
      }
    }
    centred |= active;
    // Receive enable goes on until every channel took part once, even when a channel
    // lacks the first rank index; read voltage tests every rank in one pass.
    if (allRanksAtOnce && (centred & channels) == channels) break;
  }

  // Runs after all sweeps, when the stored codes of every populated rank are final.
  if (ddr4Voltage) {
    for (UINT8 ch = 0; ch < MarginChannelCount; ch++) {
      if (((channels >> ch) & 1) == 0) continue;
      for (UINT8 r = 0; r < MarginRankCount; r++) {
        if (((Context->Results.ChannelStates[ch].RankMask >> r) & 1) == 0) continue;
        const UINT8 mask = static_cast<UINT8>(1u << r);
        AverageByteVrefPerRank(Context, mask);
        ApplyVrefOffset(Context, ch, 0, 0, mask, 0, 0, 1);
        // A rank with a narrow lane gets the call above but not this one.
        if (!narrow[ch][r]) ApplyVrefOffset(Context, ch, 1, 0, mask, LaneWordMarker, 1, 1);
      }
    }
    Context->Results.PerDeviceVrefFlag = 1;
  }
  if (Param == ReceiveEnableDelay) ResetDdrIo(Context);
  return result;
}
