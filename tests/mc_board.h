// A memory-core context on the simulated default board, for the register access, clock
// and configuration intake tests: the machine with the board's devices, the platform
// with its service slots, and a zeroed context wired to them as the front end wires it
// (services, controller and HPET bases, a copy of the memory configuration, a shadow).
// RunFrontEnd runs the real front end and hands the live context to a callback in place
// of the step walk. For the tests that work on decoded modules, the board's EEPROMs can be
// emptied and SPD images seated (real ones from the shared directory or built ones), and
// RunDecoded runs the front end and the real decode step before handing the live context
// to the test; the accesses of the test's body are kept (BodyLog) and can be searched with
// the helpers at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/config/spd_decode_step.h"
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
#include "sim/hw/dram_devices.h"
#include "sim/platform/board.h"
#include "sim/platform/dram_board.h"
#include "sim/platform/eye_wiring.h"
#include "sim/platform/platform.h"
#include "support/spd_builder.h"

namespace mctest {

// One module for slot (channel, DIMM): a real image from the shared SPD directory (read
// when it is seated) or a built one.
struct Seat {
  Seat(int c, int d, const char *f) : channel(c), dimm(d), file(f) {}
  Seat(int c, int d, const sim::SpdBytes &i) : channel(c), dimm(d), image(i) {}
  int channel;
  int dimm;
  const char *file = nullptr;  // null: `image`
  sim::SpdBytes image{};
};

class McBoard {
 public:
  explicit McBoard(uint64_t seed = 5) : machine_(seed), machineScope_(machine_), platform_(machine_), platformScope_(platform_) {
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
  sim::Foundation *foundation() { return foundation_.get(); }  // the last RunFrontEnd's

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

  // ---- seating modules -------------------------------------------------------------------

  // No modules: every EEPROM removed and every SPD address cleared (the slot codes stay).
  void EmptySlots() {
    platform_.eeproms.clear();
    for (int k = 0; k < 4; k++) policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + k, 0);
  }
  // Slot codes: 0 both DIMMs, 1 DIMM 0 off, 2 DIMM 1 off, 3 channel off.
  void SetSlotCodes(uint8_t channel0, uint8_t channel1) {
    policy().SetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES, channel0);
    policy().SetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES + 1, channel1);
  }
  // Empty slots, all of them enabled: each test seats its own modules.
  void EmptyBoard() {
    EmptySlots();
    SetSlotCodes(0, 0);
  }

  // Seats a module on the EEPROM of slot (channel, DIMM) at SPD address 0x50 + slot.
  void Put(int channel, int dimm, const sim::SpdBytes &image) {
    const int k = 2 * channel + dimm;
    const uint8_t address = static_cast<uint8_t>(0x50 + k);
    policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + k, address);
    const bool ddr3Layout = image[2] == 0x0B || image[2] == 0xF1;
    platform_.eeproms[address] = {image, ddr3Layout ? 256u : 512u};
  }
  void Put(int channel, int dimm, const std::string &file) {
    Put(channel, dimm, sim::ToSpdBytes(sim::LoadSpdFile(file)));
  }
  void Put(const Seat &seat) {
    if (seat.file)
      Put(seat.channel, seat.dimm, std::string(seat.file));
    else
      Put(seat.channel, seat.dimm, seat.image);
  }
  void Put(const std::vector<Seat> &seats) {
    for (const Seat &s : seats) Put(s);
  }

  // Seats the DRAM devices of the modules now on the board behind the controller (without
  // them the controller checks no DRAM command and every test-engine read passes).
  sim::DramDevices &SeatDram() {
    sim::SeatDramDevices(machine_, hw_, platform_);
    return *hw_.dram;
  }
  sim::DramDevices *dram() { return hw_.dram.get(); }

  void SetConfigU8(UINTN offset, uint8_t value) { policy().SetU8(MemoryConfigGuid, offset, value); }
  void SetConfigU16(UINTN offset, uint16_t value) { policy().SetU16(MemoryConfigGuid, offset, value); }
  void SetConfigU32(UINTN offset, uint32_t value) { policy().SetU32(MemoryConfigGuid, offset, value); }

  // ---- running the front end --------------------------------------------------------------

  // Runs the front end (policy installed first); `walk` sees the live context in place
  // of the step table and its result is the walk's.
  EFI_STATUS RunFrontEnd(EFI_BOOT_MODE mode, std::function<UINT32(MemInitContext *)> walk) {
    walk_ = std::move(walk);
    current_ = this;
    sim::ConfigureEyeFromModules(platform_, *hw_.eye);  // the eye sees the seated modules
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

  // Runs the front end on a full boot; the walk runs the real decode step on the live
  // context, hands the context and the step's result to `then` and stops the front end.
  // False when the front end never reached the walk.
  bool RunDecodeStep(const std::function<void(MemInitContext *, StepResult)> &then) {
    bool reached = false;
    RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, [&](MemInitContext *context) -> UINT32 {
      reached = true;
      then(context, StepDecodeSpdAndTimings(context));
      return StepFailed;  // the front end stops here
    });
    return reached;
  }

  // Front end and decode step (which must succeed), then `prepare` (if any), then `body` on
  // the live context with the access log cleared; the accesses of `body` are kept.
  void RunDecoded(const std::function<void(MemInitContext *)> &body,
                  const std::function<void(MemInitContext *)> &prepare = nullptr) {
    bool ran = false;
    RunDecodeStep([&](MemInitContext *context, StepResult decode) {
      EXPECT_EQ(decode, StepOk);
      if (decode != StepOk) return;
      if (prepare) prepare(context);
      machine_.ClearLog();
      inBody_ = true;
      body(context);
      inBody_ = false;
      bodyLog_ = machine_.LogEntries();
      ran = true;
    });
    ASSERT_TRUE(ran) << "the front end never reached the decode step";
  }

  // The accesses of the last RunDecoded body (while it runs, those so far).
  std::vector<sim::Access> BodyLog() const { return inBody_ ? machine_.LogEntries() : bodyLog_; }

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
  std::vector<sim::Access> bodyLog_;
  bool inBody_ = false;
};

// The default board with the given modules seated and every slot enabled; Run decodes
// them with the real decode step and hands the live context to the test with the access
// log cleared; Log holds the accesses of the body.
class SeatedRig {
 public:
  explicit SeatedRig(const std::vector<Seat> &seats, uint64_t seed = 5) : board_(seed) {
    board_.EmptyBoard();
    board_.Put(seats);
    board_.platform().WireHostServicesConfig();
  }

  void Run(const std::function<void(MemInitContext *)> &body,
           const std::function<void(MemInitContext *)> &prepare = nullptr) {
    board_.RunDecoded(body, prepare);
  }
  std::vector<sim::Access> Log() const { return board_.BodyLog(); }

  McBoard &board() { return board_; }
  sim::MemoryController &mc() { return board_.mc(); }

 protected:
  McBoard board_;
};

// ---- searching an access log for controller accesses ------------------------------------------

// An access to the controller's registers at offsets [lo, hi).
inline bool IsMcAccess(const sim::Access &a, uint32_t lo = 0, uint32_t hi = sim::kMcRegisterSize) {
  return a.space == sim::Space::Mmio && a.address >= McBoard::McAddr(lo) && a.address < McBoard::McAddr(hi);
}
// Offsets of the controller accesses in one direction, oldest first.
inline std::vector<uint32_t> McOffsets(const std::vector<sim::Access> &log, sim::Dir dir) {
  std::vector<uint32_t> out;
  for (const sim::Access &a : log)
    if (a.dir == dir && IsMcAccess(a)) out.push_back(a.address - McBoard::McAddr(0));
  return out;
}
// The writes to one controller register, oldest first.
inline std::vector<sim::Access> McWritesTo(const std::vector<sim::Access> &log, uint32_t offset) {
  std::vector<sim::Access> out;
  for (const sim::Access &a : log)
    if (a.dir == sim::Dir::Write && a.space == sim::Space::Mmio && a.address == McBoard::McAddr(offset))
      out.push_back(a);
  return out;
}
inline std::vector<uint64_t> McWriteValues(const std::vector<sim::Access> &log, uint32_t offset) {
  std::vector<uint64_t> out;
  for (const sim::Access &a : McWritesTo(log, offset)) out.push_back(a.value);
  return out;
}
inline std::optional<uint64_t> McLastWrite(const std::vector<sim::Access> &log, uint32_t offset) {
  const std::vector<sim::Access> w = McWritesTo(log, offset);
  return w.empty() ? std::nullopt : std::optional<uint64_t>(w.back().value);
}
// Controller accesses in one direction to offsets [lo, hi).
inline size_t CountMc(const std::vector<sim::Access> &log, sim::Dir dir, uint32_t lo = 0,
                      uint32_t hi = sim::kMcRegisterSize) {
  size_t n = 0;
  for (const sim::Access &a : log)
    if (a.dir == dir && IsMcAccess(a, lo, hi)) n++;
  return n;
}

}  // namespace mctest
