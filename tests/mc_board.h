// A memory-core context on the simulated default board, for the register access, clock
// and configuration intake tests: the machine with the board's devices, the platform
// with its service slots, and a zeroed context wired to them as the front end wires it
// (services, controller and HPET bases, a copy of the memory configuration, a shadow).
// RunFrontEnd runs the real front end and hands the live context to a callback in place
// of the step walk.
#pragma once

#include <cstring>
#include <functional>
#include <memory>

#include "guids.h"
#include "memory/context.h"
#include "memory/core/config_block.h"
#include "memory/core/mem_init.h"
#include "memory/core/memory_config_intake.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "sim/hw/machine.h"
#include "sim/hw/memory_controller.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/platform.h"

namespace mctest {

class McBoard {
 public:
  McBoard() : machine_(5), machineScope_(machine_), platform_(machine_), platformScope_(platform_) {
    sim::InstallBoardHardware(machine_, hw_);
    sim::ConfigureDefaultBoard(platform_);
    platform_.WireHostServicesConfig();
    services_ = sim::PlatformHostServices();
    context_ = std::make_unique<MemInitContext>();
    std::memset(context_.get(), 0, sizeof(MemInitContext));
    std::memset(&shadow_, 0, sizeof(shadow_));
    shadow_.ShadowSize = RegisterShadowSize;
    shadow_.Pass = 1;
    MemInitSettings &s = context_->Settings;
    s.Services = &services_;
    s.McRegisterBase = sim::kMcRegisterBase;
    s.HpetBase = HpetBaseAddress;
    s.PciExpressBase = PciExpressBaseAddress;
    s.CpuSignature = 0x806E0;  // the board's processor, as the front end records it
    s.CpuSteppingCode = 10;
    std::memcpy(s.Config, Block(MemoryConfigGuid), MC_CONFIG_SIZE);
    context_->Results.ResultsSize = MemInitResultsSize;
    context_->Shadow = &shadow_;
  }

  MemInitContext *ctx() { return context_.get(); }
  MemInitSettings &settings() { return context_->Settings; }
  MemInitResults &results() { return context_->Results; }
  RegisterShadow &shadow() { return shadow_; }
  sim::Machine &machine() { return machine_; }
  sim::Platform &platform() { return platform_; }
  sim::PolicyBuilder &policy() { return platform_.policy(); }
  sim::BoardHardware &hw() { return hw_; }
  sim::MemoryController &mc() { return *hw_.mcModel; }
  uint8_t *Block(const EFI_GUID &guid) { return platform_.policy().Block(guid); }

  // Address of a controller register on the bus.
  static uint32_t McAddr(uint32_t offset) { return sim::kMcRegisterBase + offset; }
  size_t McWrites(uint32_t offset) const { return machine_.CountWrites(sim::Space::Mmio, McAddr(offset)); }
  size_t McReads(uint32_t offset) const { return machine_.CountReads(sim::Space::Mmio, McAddr(offset)); }

  // The intake as the front end calls it, on the platform's blocks.
  UINT32 Load(EFI_BOOT_MODE mode, UINT32 path) {
    return LoadMemoryConfigIntoContext(ctx(), Block(HostBridgePreMemConfigGuid), Block(GraphicsConfigGuid),
                                       Block(MemoryConfigGuid), Block(HostServicesConfigGuid),
                                       static_cast<const SiliconPolicy *>(policy().Interface()), mode, path);
  }

  // Runs the front end (policy installed first); `walk` sees the live context in place
  // of the step table and its result is the walk's.
  EFI_STATUS RunFrontEnd(EFI_BOOT_MODE mode, std::function<UINT32(MemInitContext *)> walk) {
    walk_ = std::move(walk);
    current_ = this;
    sim::FoundationConfig config;
    config.bootMode = mode;
    foundation_ = std::make_unique<sim::Foundation>(machine_, config);
    EFI_STATUS status = 0xDEADBEEF;
    descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
                   policy().Interface()};
    sim::RunGuarded([&] {
      foundation_->RunPeim([&] { return foundation_->InstallPpi(&descriptor_); }, "platform");
      foundation_->RunPeim(
          [&] {
            status = RunMemoryInitWithWalk(0, foundation_->PeiServices(), &McBoard::Walk);
            return status;
          },
          "memory init");
    });
    current_ = nullptr;
    return status;
  }

 private:
  static UINT32 Walk(MemInitContext *context) { return current_->walk_ ? current_->walk_(context) : StepOk; }
  static inline McBoard *current_ = nullptr;

  sim::Machine machine_;
  sim::MachineScope machineScope_;
  sim::BoardHardware hw_;
  sim::Platform platform_;
  sim::PlatformScope platformScope_;
  HostServices services_{};
  std::unique_ptr<MemInitContext> context_;
  RegisterShadow shadow_{};
  std::unique_ptr<sim::Foundation> foundation_;
  EFI_PEI_PPI_DESCRIPTOR descriptor_{};
  std::function<UINT32(MemInitContext *)> walk_;
};

}  // namespace mctest
