// A decoded memory context on the simulated board with the DRAM eye attached, for the
// margin engines and the training steps: the real front end and decode step run, then the
// byte lanes get the values the DDR I/O set-up gives them (the same broadcast defaults in
// every lane, the copies in the channel states, a take-over of every rank), then the body
// runs on the live context. The eye's own view is there to judge what the body did.
#pragma once

#include <functional>
#include <vector>

#include "mc_board.h"
#include "memory/config/param_write.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "sim/hw/eye_model.h"

namespace eyetest {

// Lane defaults of the DDR I/O set-up: receive-enable delay 64, receive strobes 32 and 32,
// transmit data 96 and strobe 64, transmit code 63, every per-bit code 8, margin words 0;
// lane register 0x70 with the receiver's extra-bit code 8; then a take-over of each rank.
inline void ProgramLaneDefaults(MemInitContext *c) {
  c->Results.LaneCount = static_cast<UINT8>(c->Results.Ecc ? 9 : 8);
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    WriteMcRegister32(c, 0x3600 + 4 * r, 0x02004040);
    WriteMcRegister32(c, 0x3610 + 4 * r, 0x88888888);
    WriteMcRegister32(c, 0x3620 + 4 * r, 0x03F08060);
    WriteMcRegister32(c, 0x3630 + 4 * r, 0x88888888);
  }
  WritePerRankBroadcast3650(c, AllRanks, 0x88888888);
  WriteMcRegister32(c, 0x367C, 0);
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    ChannelState &s = c->Results.ChannelStates[ch];
    for (UINT32 l = 0; l < MaxByteLanes; l++) {
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
        s.ReceiveEnableDelay[r][l] = 64;
        s.RxStrobeDelayA[r][l] = s.RxStrobeDelayB[r][l] = 32;
        s.RxCode[r][l] = 0;
        s.TxDqDelay[r][l] = 96;
        s.TxStrobeDelay[r][l] = 64;
        s.TxCode[r][l] = 63;
        for (UINT32 b = 0; b < BitsPerLane; b++)
          s.ReadBitRecords[r][l][b].Code = s.WriteBitRecords[r][l][b].Code = s.ReceiverBitRecords[r][l][b].Code = 8;
      }
      s.RxVrefCode[l] = 0;
      s.LaneMarginWord[l] = 0;
      c->Shadow->ChannelRegs[ch].Lane70[l] = 0x0C03F000;
      WriteMcRegister32(c, DataLaneOffset70(ch, l), 0x0C03F000);
    }
    c->Shadow->ChannelRegs[ch].Lane80 = 0;
    if (IsChannelPopulated(&c->Results, ch) == 0) continue;
    for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
      if ((s.RankMask >> r) & 1) ForceTimingUpdate(c, ch, 1, r, 0, 0, 1, 1);
  }
}

class EyeRig : public mctest::SeatedRig {
 public:
  EyeRig(const std::vector<mctest::Seat> &seats, uint64_t eyeSeed, unsigned scalePercent = 100) : SeatedRig(seats) {
    eye().seed = eyeSeed;
    eye().scalePercent = scalePercent;
  }
  sim::EyeModel &eye() { return *board_.hw().eye; }

  void Run(const std::function<void(MemInitContext *)> &body,
           const std::function<void(MemInitContext *)> &prepare = nullptr) {
    SeatedRig::Run(body, [&](MemInitContext *c) {
      ProgramLaneDefaults(c);
      if (prepare) prepare(c);
    });
  }
};

inline std::vector<mctest::Seat> TwoDdr4() {
  return {mctest::Seat(0, 0, sim::BuildDdr4Udimm8GbImage(0x1000)), mctest::Seat(1, 0, sim::BuildDdr4Udimm8GbImage(0x1001))};
}
inline std::vector<mctest::Seat> TwoDdr3() {
  const sim::SpdBytes ddr3 = sim::SpdBuilder(sim::SpdKind::Ddr3).Build();
  return {mctest::Seat(0, 0, ddr3), mctest::Seat(1, 0, ddr3)};
}

constexpr uint64_t kEyeSeeds[] = {3, 17, 101, 4242, 90001};

}  // namespace eyetest
