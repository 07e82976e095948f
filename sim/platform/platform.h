// The simulated platform module: what real firmware's platform PEIM supplies to the
// pre-memory module. It owns the silicon policy, the board records the host services
// config block points to, the SPD EEPROMs on the SMBus, and the 44 platform service
// functions of the host services table together with the record of their calls.
//
// The service slots are plain function pointers, so their state lives in the
// process-wide current platform (PlatformScope).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "memory/host_services.h"
#include "pi/pei.h"
#include "services/reset.h"
#include "sim/hw/machine.h"
#include "sim/pei/temp_ram.h"
#include "sim/platform/policy.h"
#include "sim/platform/dimm_trace.h"
#include "sim/platform/spd.h"

namespace sim {

class DramDevices;

// One EEPROM on the SMBus: 256 bytes (DDR3 layout) or 512 bytes (DDR4 layout).
struct SpdEeprom {
  SpdImage bytes{};
  uint32_t size = 512;
};

struct SpdReadRecord {
  uint32_t bootPath;
  uint8_t address;
  std::array<std::vector<SpdByteRange>, 3> lists;
  std::array<uint32_t, 3> listBytes;  // sizes as passed, in bytes
  int listUsed;                       // index of the list the platform honoured, -1 none
  bool overSmbus;                     // read through the SMBus2 PPI (else from the images directly)
};

struct MailboxRecord {
  bool write;
  uint32_t interfaceId;  // the leading argument, 1
  uint32_t command;
  uint32_t data;  // written, or returned
};

struct DimmVoltageRecord {
  bool set;
  uint32_t defaultMv;
  uint32_t requestedMv;  // set: the request; get: the value returned
};

class Platform {
 public:
  explicit Platform(Machine &machine, uint64_t seed = 1);
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  Machine &machine() { return machine_; }
  PolicyBuilder &policy() { return policy_; }

  // ---- Board ------------------------------------------------------------------------
  // SPD EEPROMs by 7-bit SMBus address; an absent address does not answer.
  std::map<uint8_t, SpdEeprom> eeproms;
  // Images the module copies for slots without an SMBus address (slot = 2 x channel + DIMM).
  std::array<SpdImage, 4> spdImageTable{};
  std::array<uint8_t, 24> channelRecords{};  // 12 bytes per channel
  std::array<uint8_t, 16> byteLaneMaps{};    // 8 bytes per channel
  std::array<uint16_t, 8> boardValues{};     // 3 resistances (ohms), then 5 values
  // The previous boot's trained-data record the host-bridge config points to (0x20), in
  // the board's temporary RAM.
  std::vector<uint8_t, TempRamAllocator<uint8_t>> savedTrainingData;
  // The PPIs the platform PEIM installs (they must live for the rest of PEI).
  EFI_PEI_PPI_DESCRIPTOR policyPpi{};
  EFI_PEI_PPI_DESCRIPTOR masterBootModePpi{};
  EFI_PEI_PPI_DESCRIPTOR skipPpi{};
  // The platform's own reset listener (sim/platform/chipset_trace.h), installed before
  // the policy, and the reset types it was told with their virtual time. The interface
  // lives here, in the platform (in temporary RAM), where an emulated image reaches it.
  EFI_PEI_PPI_DESCRIPTOR resetListenerPpi{};
  ResetListenerPpi resetListener{};
  std::vector<std::pair<uint32_t, uint64_t>> resetListenerCalls;
  // Writes the platform slots 0..43 and the board record pointers into the host
  // services config block (call again after the policy table was rebuilt).
  void WireHostServicesConfig();

  // ---- Service state and records -----------------------------------------------------
  uint32_t dimmVoltageMv = 1200;                       // what GetDimmVoltage reports
  std::function<uint32_t(uint32_t stepId)> stepFilter;  // StepFilterHook; null returns 0
  std::function<void(uint16_t code)> onCheckpoint;      // live observer of CheckpointHook
  std::array<uint8_t, 6> platformBytes{};              // what GetPlatformBytes hands out
  // Mailbox replies: command -> data returned by CpuMailboxRead (0 when absent), and the
  // status both mailbox slots report. A successful memory-settings write (command 0x2A)
  // becomes the reply of the memory-settings read (0x29); a boot sequence hands the
  // replies on to the next boot (the processor keeps them over resets).
  std::map<uint32_t, uint32_t> mailboxReadData;
  uint32_t mailboxStatus = 0;

  std::vector<SpdReadRecord> spdReads;
  std::vector<uint16_t> checkpoints;
  // DIMM records of the last walk: taken right after the SPD decode step and again at
  // every later checkpoint of that walk.
  std::vector<DimmTraceRecord> dimms;
  int dimmCaptureStamps = -1;  // time stamps seen since the decode step's checkpoint; -1 not armed
  std::vector<MailboxRecord> mailbox;
  std::vector<DimmVoltageRecord> dimmVoltage;
  std::vector<uint32_t> dramResetLevels;
  std::vector<uint64_t> dramResetTimesPs;  // virtual time of each reset-line call
  // The DRAM devices the reset line (slot 43) and the DIMM supply (slot 35) reach; null:
  // none.
  std::shared_ptr<DramDevices> dram;
  // MemoryTestFailed of the results as the last checkpoint of the walk saw it.
  std::optional<uint32_t> memoryTestFailed;
  std::vector<uint32_t> stepFilterCalls;  // step ids asked about
  std::vector<uint64_t> timeStamps;       // every GetTimeStamp result
  uint32_t platformBytesCalls = 0;

  std::mt19937 &rng() { return rng_; }

 private:
  Machine &machine_;
  PolicyBuilder policy_;
  std::mt19937 rng_;
};

// The platform the service slots act on (null outside a PlatformScope).
Platform *CurrentPlatform();
class PlatformScope {
 public:
  explicit PlatformScope(Platform &platform);
  ~PlatformScope();
  PlatformScope(const PlatformScope &) = delete;
  PlatformScope &operator=(const PlatformScope &) = delete;

 private:
  Platform *previous_;
};

// The platform's 44 service functions in slot order (slots 14-17, 38, 39, 42 are null).
HostServices PlatformHostServices();

// The processor mailbox's memory-settings commands.
constexpr uint32_t kMailboxReadMemorySettings = 0x29;
constexpr uint32_t kMailboxWriteMemorySettings = 0x2A;

// GetTimeStamp's unit: one tick per microsecond of virtual time.
constexpr uint64_t kTimeStampTicksPerSecond = 1000000;

}  // namespace sim
