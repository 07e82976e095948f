// The DRAM devices in the trace and the boot summary: the mode registers each rank (and
// each DDR4 device) holds as received, the breaches of the initialisation order, and the
// share of each rank the test engine wrote.
#pragma once

#include <string>

#include "sim/hw/dram_devices.h"

namespace sim {

class JsonWriter;

// The keys `dram`, `jedec_violations` and `dram_coverage` of the current object (the trace
// writes them through its section of this file).
void WriteDramTraceJson(JsonWriter &json, const DramReport &report);
// One line per rank (type, state, mode registers, share written), then the violations.
std::string FormatDramReport(const DramReport &report);

}  // namespace sim
