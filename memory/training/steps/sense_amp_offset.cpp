#include "memory/training/steps/sense_amp_offset.h"

#include "memory/config/compensation.h"
#include "memory/config/ddr_handshake.h"
#include "memory/config/dram_commands.h"
#include "memory/config/param_write.h"
#include "memory/config/termination.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/training/engines/margin_table.h"

namespace {

constexpr UINT32 ComparatorBits = 9;          // lane register 0x60 bits 0-8; bit 8 the lane's extra bit
constexpr UINT32 ComparatorMask = 0x1FF;
constexpr UINT32 SamplingClear70 = (1u << 21) | (1u << 22) | (1u << 25);
constexpr UINT32 SamplingSet70 = (1u << 5) | (1u << 6);
constexpr UINT32 NinthCodeShift = 9;          // lane register 0x70 bits 9-12
constexpr UINT32 NinthCodeMask = 0xFu << NinthCodeShift;
constexpr UINT32 Lpddr3Clear6C = 7u << 28;
constexpr UINT32 SampleStrobe80 = (1u << 3) | (1u << 20);  // pulse, cleared again after the wait
constexpr UINT32 SampleHold80 = 1u << 24;
constexpr UINT32 RankField80 = 7u << 21;
constexpr UINT32 Mr5ParkField = 7u << 6;      // DDR4 MR5 RTT_PARK
constexpr UINT8 CompTargetReceive = 0;        // compensation type 0: receive termination
constexpr UINT32 Reg3A28 = 0x3A28;
constexpr INT32 SweepLimit = 31;
constexpr UINT8 RebuildFromCopies = 0xFF;
constexpr UINT8 BroadcastLane = 9;
constexpr UINT32 AllCodes15 = 0xFFFFFFFF;
constexpr UINT32 AllCodes1 = 0x11111111;

struct LaneScore {
  INT32 Score;
  INT8 Best;
  INT8 First;
  INT8 Last;
};

struct BitCodes {
  UINT8 FirstZero;  // first code at which the bit read 0 (0 = never)
  UINT8 LastOne;    // last code at which it read 1 (0 = never)
};

bool Ddr4(const MemInitContext *Context) { return Context->Results.DramType == DramTypeDdr4; }
bool Lpddr3(const MemInitContext *Context) { return Context->Results.DramType == DramTypeLpddr3; }
bool Populated(const MemInitContext *Context, UINT8 Channel) {
  return IsChannelPopulated(&Context->Results, Channel) != 0;
}
bool HasRank(const MemInitContext *Context, UINT8 Channel, UINT8 Rank) {
  return ((Context->Results.ChannelStates[Channel].RankMask >> Rank) & 1) != 0;
}
RankState &RankOf(MemInitContext *Context, UINT8 Channel, UINT8 Rank) {
  return Context->Results.ChannelStates[Channel].Dimms[Rank / 2].Ranks[Rank % 2];
}
ChannelRegisterShadow &ShadowOf(MemInitContext *Context, UINT8 Channel) {
  return Context->Shadow->ChannelRegs[Channel];
}

// Lane register 0x70 in comparator-sampling mode.
UINT32 Sampling70(UINT32 Cached) { return (Cached & ~SamplingClear70) | SamplingSet70; }

// Latches the comparator outputs of every lane of the channel into lane register 0x60: a
// pulse on the channel broadcast copy of 0x80 that takes over the receive values of the
// remembered rank.
void SampleComparators(MemInitContext *Context, UINT8 Channel, UINT8 Rank) {
  const UINT32 value = (ShadowOf(Context, Channel).Lane80 & ~RankField80) | static_cast<UINT32>(Rank & 3) << 22 |
                       SampleStrobe80 | SampleHold80;
  WriteMcRegister32(Context, DataLaneOffset80(Channel, BroadcastLane), value);
  DelayTicks(Context, 24);
  WriteMcRegister32(Context, DataLaneOffset80(Channel, BroadcastLane), value & ~SampleStrobe80);
}

UINT32 Comparators(MemInitContext *Context, UINT8 Channel, UINT8 Lane) {
  return ReadMcRegister32(Context, DataLaneOffset60(Channel, Lane)) & ComparatorMask;
}

void RewriteReceiveWords(MemInitContext *Context, UINT8 Channel, UINT8 Lane) {
  for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
    if (HasRank(Context, Channel, r)) WriteReceiveTimingAndUpdate(Context, Channel, r, Lane, RebuildFromCopies, 0);
}

// The receive-voltage field of a lane from the middle of its best-score range, rounded
// away from zero by halves (the field is in steps of two offsets).
INT8 ReceiveFieldOf(const LaneScore &S) {
  const INT32 m = S.First + (S.Last - S.First) / 2;
  return static_cast<INT8>(m >= 0 ? (m + 1) / 2 : (m - 1) / 2);
}

UINT8 BitCode(const BitCodes &B) {
  if (B.FirstZero == 0) return 15;  // never read 0
  if (B.LastOne == 0) return 0;     // never read 1
  return static_cast<UINT8>((B.FirstZero + B.LastOne) / 2);
}

}  // namespace

StepResult TrainSenseAmpOffsetStep(MemInitContext *Context) {
  const bool ddr4 = Ddr4(Context);
  const bool lpddr3 = Lpddr3(Context);
  const bool classA = Context->Settings.CpuClassA != 0;
  const UINT32 lanes = MarginLanes(Context);
  // The lane configuration is written on populated channels, on every channel on class A.
  auto configured = [&](UINT8 Channel) { return classA || Populated(Context, Channel); };

  // 1. DDR4: park termination off while the comparators are calibrated, and every lane's
  //    receive-voltage field at 0.
  if (ddr4) {
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!Populated(Context, ch)) continue;
      ChannelState &s = Context->Results.ChannelStates[ch];
      for (UINT8 r = 0; r < MaxRanksPerChannel; r++) {
        if (!HasRank(Context, ch, r)) continue;
        IssueMrsSameValue(Context, ch, static_cast<UINT8>(1u << r), 5,
                          static_cast<UINT16>(RankOf(Context, ch, r).ModeRegister[5] & ~Mr5ParkField));
        for (UINT8 l = 0; l < lanes; l++) {
          s.RxVrefCode[l] = 0;
          WriteReceiveTimingRegister(Context, ch, r, l, RebuildFromCopies, 0);
        }
        ForceTimingUpdate(Context, ch, 1, r, 0, 0, 1, 0);
      }
    }
  }

  // 2. The rank each channel samples with.
  UINT8 sampleRank[MaxChannels] = {0, 0};
  for (UINT8 ch = 0; ch < MaxChannels; ch++)
    sampleRank[ch] = LowestRankOf(Context->Results.ChannelStates[ch].RankMask);

  // 3. Comparator-sampling mode.
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!configured(ch)) continue;
    for (UINT8 l = 0; l < lanes; l++)
      WriteMcRegister32(Context, DataLaneOffset70(ch, l), Sampling70(ShadowOf(Context, ch).Lane70[l]));
  }

  // 4. The receive termination target (doubled on class A) for the calibration.
  const UINT16 receiveOhms = Context->Settings.BoardValues[0];
  if (classA || ddr4) {
    WriteMcRegister32(Context, Reg3A28, Context->Shadow->CompTargets[2] & ~3u);
    SetCompTargetFromOhms(Context, CompTargetReceive, classA ? 2u * receiveOhms : receiveOhms);
  }

  // 5. Receive-voltage sweep: per lane, the range of offsets where the comparators read 1
  //    at code 1 and 0 at code 15 for the most bits.
  LaneScore score[MaxChannels][MaxByteLanes];
  for (auto &channel : score)
    for (LaneScore &s : channel) s = {0, -31, 0, 0};
  for (INT32 o = -SweepLimit; o <= SweepLimit; o++) {
    SetMarginParameter(Context, ReadVoltage, o, 0, 1, 0, 0, 0, 0, 0, 0, 0);
    WritePerRankBroadcast3650(Context, AllRanks, AllCodes15);
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!Populated(Context, ch)) continue;
      SampleComparators(Context, ch, sampleRank[ch]);
      for (UINT8 l = 0; l < lanes; l++) score[ch][l].Score = -static_cast<INT32>(CountSetBits(Comparators(Context, ch, l)));
    }
    WritePerRankBroadcast3650(Context, AllRanks, AllCodes1);
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!Populated(Context, ch)) continue;
      SampleComparators(Context, ch, sampleRank[ch]);
      for (UINT8 l = 0; l < lanes; l++) {
        LaneScore &s = score[ch][l];
        s.Score += CountSetBits(Comparators(Context, ch, l));
        if (s.Score > s.Best) {
          s.Best = static_cast<INT8>(s.Score);
          s.First = s.Last = static_cast<INT8>(o);
          Context->Results.ChannelStates[ch].RxVrefCode[l] = static_cast<INT8>(o);
        } else if (s.Score == s.Best) {
          s.Last = static_cast<INT8>(o);
        }
      }
    }
  }

  // 6. Read voltage back to 0; each lane's receive-voltage field from its best range.
  SetMarginParameter(Context, ReadVoltage, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    for (UINT8 l = 0; l < lanes; l++) {
      Context->Results.ChannelStates[ch].RxVrefCode[l] = ReceiveFieldOf(score[ch][l]);
      RewriteReceiveWords(Context, ch, l);
    }
  }

  // 7. Per-bit sweep of the offset codes 1 to 15 (the extra bit's code in 0x70 bits 9-12).
  BitCodes bits[MaxChannels][MaxByteLanes][ComparatorBits] = {};
  for (UINT32 k = 1; k <= 15; k++) {
    WritePerRankBroadcast3650(Context, AllRanks, k * AllCodes1);
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!configured(ch)) continue;
      for (UINT8 l = 0; l < lanes; l++) {
        const UINT32 cached = ShadowOf(Context, ch).Lane70[l];
        WriteMcRegister32(Context, DataLaneOffset70(ch, l), (Sampling70(cached) & ~NinthCodeMask) | k << NinthCodeShift);
        if (lpddr3) WriteMcRegister32(Context, DataLaneOffset6C(ch, l), ShadowOf(Context, ch).Lane6C[l] & ~Lpddr3Clear6C);
      }
    }
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!Populated(Context, ch)) continue;
      SampleComparators(Context, ch, sampleRank[ch]);
      for (UINT8 l = 0; l < lanes; l++) {
        const UINT32 out = Comparators(Context, ch, l);
        for (UINT32 b = 0; b < ComparatorBits; b++) {
          BitCodes &c = bits[ch][l][b];
          if (((out >> b) & 1) == 0) {
            if (c.FirstZero == 0) c.FirstZero = static_cast<UINT8>(k);
          } else {
            c.LastOne = static_cast<UINT8>(k);
          }
        }
      }
    }
  }

  // 8. Each bit's code: the middle of its last 1 and first 0, the same for every rank.
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    ChannelState &s = Context->Results.ChannelStates[ch];
    for (UINT8 l = 0; l < lanes; l++) {
      UINT32 word = 0;
      for (UINT32 b = 0; b < BitsPerLane; b++) {
        const UINT8 code = BitCode(bits[ch][l][b]);
        for (UINT32 r = 0; r < MaxRanksPerChannel; r++) s.ReceiverBitRecords[r][l][b].Code = code;
        word |= static_cast<UINT32>(code) << (4 * b);
      }
      for (UINT8 r = 0; r < MaxRanksPerChannel; r++) WriteDataLaneRankReg50(Context, ch, r, l, word);
      UINT32 ninth = BitCode(bits[ch][l][BitsPerLane]);
      if (lpddr3) ninth = ninth + 8 > 15 ? 15 : ninth + 8;
      ChannelRegisterShadow &shadow = ShadowOf(Context, ch);
      shadow.Lane70[l] = (shadow.Lane70[l] & ~NinthCodeMask) | ninth << NinthCodeShift;
    }
    for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
      if (HasRank(Context, ch, r)) ForceTimingUpdate(Context, ch, 1, r, 0, 0, 1, 0);
  }

  // 9. Normal mode again; on class A only the per-bit codes stay.
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (!configured(ch)) continue;
    WriteMcRegister32(Context, DataLaneOffset80(ch, BroadcastLane), ShadowOf(Context, ch).Lane80);
    for (UINT8 l = 0; l < lanes; l++) {
      WriteMcRegister32(Context, DataLaneOffset70(ch, l), ShadowOf(Context, ch).Lane70[l]);
      if (lpddr3) WriteMcRegister32(Context, DataLaneOffset6C(ch, l), ShadowOf(Context, ch).Lane6C[l]);
      if (classA) {
        Context->Results.ChannelStates[ch].RxVrefCode[l] = 0;
        RewriteReceiveWords(Context, ch, l);
      }
    }
  }

  // 10. The termination target and, on DDR4, park termination and the host reference back.
  if (classA || ddr4) {
    WriteMcRegister32(Context, Reg3A28, Context->Shadow->CompTargets[2]);
    SetCompTargetFromOhms(Context, CompTargetReceive, receiveOhms);
  }
  if (ddr4) {
    for (UINT8 ch = 0; ch < MaxChannels; ch++) {
      if (!Populated(Context, ch)) continue;
      for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
        if (HasRank(Context, ch, r))
          IssueMrsSameValue(Context, ch, static_cast<UINT8>(1u << r), 5, RankOf(Context, ch, r).ModeRegister[5]);
    }
    SetHostRxVrefAllChannels(Context, 0);
  }

  // 11.
  return ResetDdrIo(Context);
}
