// The boot runner: builds the default board on a simulated machine, runs the module's
// entry and the platform PEIM under the simulated PEI Foundation, and collects what a
// test or a boot log needs. BootSequence runs several boots in a row on one board
// (warm resets keep what the hardware keeps; the trained data of one boot is handed
// to the next).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pi/pei.h"
#include "sim/hw/dram_devices.h"
#include "sim/hw/machine.h"
#include "sim/image/module_image.h"
#include "sim/pei/foundation.h"
#include "sim/platform/board.h"
#include "sim/platform/chipset_trace.h"
#include "sim/platform/eye_wiring.h"
#include "sim/platform/margin_trace.h"
#include "sim/platform/platform.h"
#include "sim/platform/ppi_calls.h"
#include "sim/platform/register_trace.h"
#include "sim/platform/spd.h"
#include "sim/platform/step_trace.h"

namespace sim {

enum class BootKind {
  Full,     // BOOT_WITH_FULL_CONFIGURATION on a cold machine
  Warm,     // a warm reset: the warm bits (0:31.2 0xA0 bits 21, 23) set
  S3,       // BOOT_ON_S3_RESUME: DRAM content kept
  Fast,     // BOOT_ASSUMING_NO_CONFIGURATION_CHANGES
  Default,  // BOOT_WITH_DEFAULT_SETTINGS
};
const char *BootKindName(BootKind kind);
bool ParseBootKind(const std::string &text, BootKind &kind);  // full|warm|s3|fast|default
EFI_BOOT_MODE BootModeOf(BootKind kind);

// A line of the live boot log.
struct BootEvent {
  enum class Kind { Start, Chipset, PostCode, Checkpoint, StepEnd, Foundation, Reset, End, Dram, Margins };
  Kind kind;
  uint64_t time_ps;
  uint16_t code = 0;      // PostCode / Checkpoint / StepEnd
  std::string text = {};  // Start, Chipset, Foundation, Reset, End, Dram; Margins: the table after the step
  FoundationEvent::Kind foundationKind = FoundationEvent::Kind::Error;  // Foundation
  // Checkpoint: the step-table entry it announces (none for the front end's own codes);
  // StepEnd: that entry with its result and end time.
  std::optional<StepRecord> step = std::nullopt;
  const MarginStepRecord *margins = nullptr;  // Margins: the step and what it changed
};

// One field of a silicon-policy config block, set after the board's defaults (the bytes
// are little-endian, as the module reads them).
struct ConfigFieldWrite {
  const EFI_GUID *block;
  uint32_t offset;
  uint8_t width;  // 1, 2, 4 or 8
  uint64_t value;
};

// A PCI configuration register of the board, preset at every power-on of a boot after
// the board's devices are in place (read-only registers such as the ids included).
struct PciPreset {
  uint8_t bus, dev, fun;
  uint16_t reg;
  uint8_t width;  // 1, 2 or 4
  uint32_t value;
};

struct BootResult;

struct BootOptions {
  BootKind boot = BootKind::Full;
  uint64_t seed = 1;
  // SPD images by (channel, DIMM). A slot with an EEPROM gets the image on it; an empty
  // slot gets an EEPROM (at 0x50 + 2 x channel + DIMM) and is enabled in the slot codes.
  std::map<std::pair<int, int>, SpdImage> spd;
  // Shapes the board and the policy after the defaults are in place, before the boot.
  std::function<void(Platform &)> shape;
  // The chipset the board carries (identity, 0:31.2 present, GPIO owners).
  ChipsetOptions chipset;
  // Also install the platform's skip PPI (no pre-memory flow runs).
  bool installSkipPpi = false;
  // The previous boot's trained-data record, handed over through the host-bridge
  // config's pointer at 0x20. Unset: none for a single boot, the previous boot's record
  // in a BootSequence. An empty vector: explicitly none.
  std::optional<std::vector<uint8_t>> savedTrainingData;
  // Live log (post codes, checkpoints, Foundation events, the end).
  std::function<void(const BootEvent &)> onEvent;
  // Config-block fields set after the board's defaults and the SPD images, in order
  // (before `shape`).
  std::vector<ConfigFieldWrite> configWrites;
  // PCI registers preset on the board (before `shape`).
  std::vector<PciPreset> pciPresets;
  // CPUID leaf 1 EAX of the simulated processor (the family/model/stepping signature);
  // unset: the board's own.
  std::optional<uint32_t> cpuSignature;
  // Named simulation settings (sim/hw/sim_settings.h), handed to the models as they are
  // created.
  SimSettingValues simSettings;
  // The freestanding image to boot in the processor emulator (sim/image) instead of the
  // module linked into this program; null: the linked module. Its range must be free in
  // this process (sim/image/address_space.h), else the boot ends as a fault at once.
  std::shared_ptr<const ModuleImage> image;
  // Runs in the platform PEIM once the policy PPI is installed (its notify, the
  // pre-memory flow, has run) and before the master-boot-mode PPI starts memory
  // initialisation: a test installs there what a flow not built yet will install.
  std::function<void(Platform &)> afterPolicy;
  // Runs as a PEIM once the boot has returned (not after a reset or a dead loop), while
  // its PPIs are still installed: module PPIs may be called. A reset it causes becomes
  // the boot's outcome.
  std::function<void(BootResult &)> afterBoot;
  // Module PPI calls made after the boot has returned, before afterBoot
  // (sim/platform/ppi_calls.h).
  std::vector<PpiCall> calls;
};

struct HobInfo {
  uint16_t type;
  uint16_t length;
  EFI_GUID guid;  // GUID-extension name, allocation name or resource owner; zero otherwise
  std::vector<uint8_t> bytes;  // the whole HOB
  // The data after the header (24 bytes for a GUID HOB, else 8); empty for a HOB too
  // short to have any.
  size_t headerSize() const { return type == EFI_HOB_TYPE_GUID_EXTENSION ? 24 : 8; }
  const uint8_t *data() const { return bytes.data() + (bytes.size() > headerSize() ? headerSize() : bytes.size()); }
  size_t dataSize() const { return bytes.size() > headerSize() ? bytes.size() - headerSize() : 0; }
};

struct PpiInfo {
  EFI_GUID guid;
  std::string name;
  uint64_t time_ps;
};

struct PostCodeEvent {
  uint16_t code;
  uint64_t time_ps;
};

struct MemoryRange {
  uint64_t base;
  uint64_t length;
};

struct BootResult {
  BootKind kind = BootKind::Full;
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<uint16_t> postCodes;  // 16-bit codes as written to 0x81/0x80, in order
  std::vector<PostCodeEvent> postCodeEvents;
  std::vector<uint16_t> checkpoints;  // CheckpointHook codes, in order
  std::vector<StatusCodeRecord> statusCodes;
  std::vector<PpiInfo> ppisInstalled;  // every InstallPpi/ReInstallPpi, in order
  std::vector<HobInfo> hobs;
  std::optional<MemoryRange> installPeiMemory;  // the accepted InstallPeiMemory call
  // Reset service calls and hardware resets in time order, each with what the listeners
  // were told before it.
  std::vector<ResetRecord> resets;
  ChipsetIdentity chipset;  // what the module reports for the board's chipset
  std::vector<CoprocessorMessage> coprocessorMessages;  // what the co-processor received, in order
  // What the chipset's device models (co-processor, fabric, sideband, private window,
  // GPIO) refused or found wrong.
  std::vector<std::string> chipsetViolations;
  std::vector<PpiCallRecord> calls;  // BootOptions::calls and what they returned
  std::optional<EFI_STATUS> memoryInitStatus;  // what the memory-init notify returned
  std::vector<EFI_STATUS> memoryInitCalls;     // every call of that notify
  RunOutcome outcome;  // how the boot ended: returned, reset or dead loop
  std::shared_ptr<Machine> machine;    // for the access log (shared within a sequence)
  std::shared_ptr<Platform> platform;  // policy and the platform's call records
  std::vector<FoundationEvent> events;
  uint64_t startTime_ps = 0;  // the machine's clock when the boot began (it runs on over warm resets)
  uint64_t endTime_ps = 0;
  bool afterReset = false;    // booted because the previous boot of its sequence reset
  BoardHardware hardware;     // the boot's devices, as they were when it ended
  std::vector<StepRecord> steps;        // every entry of every walk of the step table
  std::vector<RegisterValue> registers;  // the registers the module wrote, final values
  std::map<std::string, uint64_t> registerWrites;  // writes per register block
  // The DRAM devices at the end of the boot (they live on over warm resets and S3).
  DramReport dram;

  uint64_t VirtualTimePs() const { return endTime_ps - startTime_ps; }
  // The margin table after each step that changed it, and the eye against the registers
  // as the boot left them.
  std::vector<MarginStepRecord> marginsByStep;
  std::vector<MarginTargetTable> targetsByWalk;
  struct Eye {
    uint64_t seed = 0;
    unsigned scalePercent = 0;
    std::vector<EyeFit> fit;
    size_t takeOvers = 0;  // take-over pulses of lane register 0x80 the eye saw
  } eye;

  bool ReachedInstallPeiMemory() const { return installPeiMemory.has_value(); }
  const HobInfo *FindGuidHob(const EFI_GUID &guid) const;
  bool IsPpiInstalled(const EFI_GUID &guid) const;
  // The saved trained-data record the boot published: its HOB's data up to the record's
  // own size (empty when no HOB was built).
  std::vector<uint8_t> SavedTrainingDataRecord() const;
  std::string EndDescription() const;
};

// One boot on a fresh machine.
BootResult Boot(const BootOptions &options);

class BootSequence {
 public:
  BootSequence() = default;
  // The next boot. Full, fast and default boots power the board on cold; warm and S3
  // boots keep DRAM content (warm also the warm bits and controller register 0x5D10).
  BootResult Boot(const BootOptions &options);
  // Boots, then follows every reset the boot ends in (a warm reset keeps the hardware
  // state as it was, a cold one powers the board on again) until a boot ends without a
  // reset or `maxBoots` boots have run.
  std::vector<BootResult> BootFollowingResets(const BootOptions &options, int maxBoots = 4);
  Machine *machine() const { return machine_.get(); }
  int boots() const { return boots_; }
  const std::vector<uint8_t> &savedTrainingData() const { return saved_; }

 private:
  enum class Power { Cold, ColdReset, WarmReset, WarmBoot, S3 };
  BootResult Run(const BootOptions &options, Power power);
  std::shared_ptr<Machine> machine_;
  BoardHardware hw_;
  std::vector<uint8_t> saved_;
  std::map<uint32_t, uint32_t> mailbox_;  // the processor mailbox's replies, kept over resets
  int boots_ = 0;
};

}  // namespace sim
