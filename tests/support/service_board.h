// A board for the tests of the services the module installs (SMBus2, SPI flash): the
// machine with the board's devices and a Foundation; Run calls module code inside a PEIM,
// as the modules that use the services call them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"

namespace servicetest {

class ServiceBoard : public ::testing::Test {
 public:
  explicit ServiceBoard(uint64_t seed) : machine_(seed), scope_(machine_) {}

  // The board's devices in their power-on state (with the simulation settings the
  // machine has), a new Foundation, the log on.
  void PowerOnBoard() {
    foundation_.reset();
    sim::InstallBoardHardware(machine_, hw_);
    machine_.SetLog(sim::Machine::LogMode::All);
    foundation_ = std::make_unique<sim::Foundation>(machine_);
  }

  void Run(const std::function<void()> &body) {
    sim::RunGuarded([&] {
      foundation_->RunPeim(
          [&]() -> EFI_STATUS {
            body();
            return EFI_SUCCESS;
          },
          "test");
    });
  }

 protected:
  sim::Machine machine_;
  sim::MachineScope scope_;
  sim::BoardHardware hw_;
  std::unique_ptr<sim::Foundation> foundation_;
};

}  // namespace servicetest
