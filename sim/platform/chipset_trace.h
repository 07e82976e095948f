// What a boot shows of the chipset: the identity the module reports for the board's
// chipset, and the platform's reset listener that records what every reset told the
// listeners. Both feed the boot log and the JSON trace (`chipset`, and the `source`,
// `value`, `type`, `global_enable` and `listeners` fields of `resets`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/hw/reset_control.h"
#include "sim/pei/foundation.h"
#include "sim/platform/json.h"
#include "sim/platform/platform.h"

namespace sim {

struct ChipsetIdentity {
  uint16_t deviceId = 0xFFFF;
  uint8_t revision = 0xFF;
  uint8_t series = 0, generation = 0, steppingCode = 0, supported = 0, maxRootPorts = 0, maxSataPorts = 0;
};

// Asks the module's identity functions about the machine's chipset.
ChipsetIdentity ReadChipsetIdentity(Machine &machine);
std::string FormatChipsetIdentity(const ChipsetIdentity &identity);
void WriteChipsetJson(JsonWriter &json, const ChipsetIdentity &identity);

// Fills platform.resetListenerPpi with the recording listener.
void PrepareResetListener(Platform &platform);

// The boot's resets in time order: the Foundation's service calls and the hardware's
// own, each with the listener calls that came before it (since the previous reset).
std::vector<ResetRecord> MergeResets(std::vector<ResetRecord> service, const std::vector<HardwareReset> &hardware,
                                     const std::vector<std::pair<uint32_t, uint64_t>> &listenerCalls);
// The fields of one `resets` record after `boot`: source, type, status, value,
// global_enable, listeners.
void WriteResetFieldsJson(JsonWriter &json, const ResetRecord &reset);
const char *ResetTypeName(EFI_RESET_TYPE type);

}  // namespace sim
