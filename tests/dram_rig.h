// The default board with empty slots and the DRAM devices of the modules a case seats:
// Run decodes them with the real front end and decode step, runs the steps the DRAM
// initialisation relies on (run-time options, the controller's capabilities, the memory
// clock, the system rank mask of the DDR I/O set-up) and hands the live context to the
// case.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mc_board.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/core/memory_clock.h"
#include "sim/hw/dram_devices.h"

namespace dramtest {

inline void PrepareForDramInit(MemInitContext *c) {
  ASSERT_EQ(LoadRuntimeOptions(c), 0u);
  ASSERT_EQ(ApplyControllerCapabilities(c), 0u);
  ASSERT_EQ(ProgramMemoryClock(c), 0u);
  for (const ChannelState &s : c->Results.ChannelStates) c->Results.RankMaskAll |= s.RankMask;
}

struct Rig {
  // The devices alone judge the reads here: no eye.
  Rig() {
    board.EmptyBoard();
    board.mc().eye = nullptr;
  }

  void Run(const std::vector<mctest::Seat> &seats, const std::function<void(MemInitContext *)> &body) {
    board.Put(seats);
    board.platform().WireHostServicesConfig();
    dram = &board.SeatDram();
    board.RunDecoded(body, PrepareForDramInit);
  }

  mctest::McBoard board;
  sim::DramDevices *dram = nullptr;
};

inline std::string Describe(const std::vector<sim::JedecViolation> &violations) {
  std::string out;
  for (const auto &v : violations)
    out += "ch" + std::to_string(v.channel) + " rank" + std::to_string(v.rank) + ": " + v.what + "\n";
  return out;
}

}  // namespace dramtest
