// A decoded memory context on the simulated board with the DRAM eye attached, for the
// margin engines and the training steps: the real front end, decode step, early
// configuration, DDR I/O set-up and DRAM initialisation run (the DRAM devices seated), then
// the body runs on the live context. The eye's own view is there to judge what the body did.
#pragma once

#include <functional>
#include <vector>

#include "mc_board.h"
#include "memory/config/ddr_io.h"
#include "memory/config/dram_init.h"
#include "memory/config/param_write.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/core/mc_access.h"
#include "sim/hw/eye_model.h"

namespace eyetest {

// The byte lanes and the DRAM as the step table leaves them before training: the early
// configuration steps, the DDR I/O set-up (entry 6) and, on a board with DRAM devices, the
// DRAM initialisation (entry 8) run, then every rank's receive and transmit values are
// taken over, as the training defaults do.
inline void PrepareLanes(MemInitContext *c) {
  ASSERT_EQ(LoadRuntimeOptions(c), StepOk);
  ASSERT_EQ(ApplyControllerCapabilities(c), StepOk);
  ASSERT_EQ(InitializeDdrIo(c), StepOk);
  if (sim::CurrentPlatform() && sim::CurrentPlatform()->dram) {
    ASSERT_EQ(InitializeDram(c), StepOk);  // the DRAM devices, when the board has them
  }
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (IsChannelPopulated(&c->Results, ch) == 0) continue;
    for (UINT8 r = 0; r < MaxRanksPerChannel; r++)
      if ((c->Results.ChannelStates[ch].RankMask >> r) & 1) ForceTimingUpdate(c, ch, 1, r, 0, 0, 1, 1);
  }
}

class EyeRig : public mctest::SeatedRig {
 public:
  EyeRig(const std::vector<mctest::Seat> &seats, uint64_t eyeSeed, unsigned scalePercent = 100) : SeatedRig(seats) {
    board_.SeatDram();
    eye().seed = eyeSeed;
    eye().scalePercent = scalePercent;
  }
  sim::EyeModel &eye() { return *board_.hw().eye; }

  void Run(const std::function<void(MemInitContext *)> &body,
           const std::function<void(MemInitContext *)> &prepare = nullptr) {
    SeatedRig::Run(body, [&](MemInitContext *c) {
      PrepareLanes(c);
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
