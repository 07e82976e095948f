// The platform module's simulation settings: what its service functions answer.
// Applied when a boot creates the platform, after the board's defaults.
#include "sim/hw/sim_settings.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

const SimSetting<Platform> kMailboxStatus{
    "platform-mailbox-status", 0, 0, 0xFFFFFFFF,
    "status both processor-mailbox services report (0: success; otherwise a write is not kept)",
    [](Platform &p, uint64_t v) { p.mailboxStatus = static_cast<uint32_t>(v); }};
const SimSetting<Platform> kDimmVoltage{"platform-dimm-voltage-mv", 1200, 0, 5000,
                                        "DRAM voltage GetDimmVoltage reports until the module sets one (mV)",
                                        [](Platform &p, uint64_t v) { p.dimmVoltageMv = static_cast<uint32_t>(v); }};

}  // namespace

}  // namespace sim
