// What a boot shows of the firmware co-processor: the messages it received with their
// answers, as lines of the boot summary and as the trace's `coprocessor_messages`
// ({command, request, result, reply}: request and reply as hex byte strings, result the
// reply's result word or null when the co-processor did not answer).
#pragma once

#include <string>
#include <vector>

#include "sim/hw/coprocessor.h"

namespace sim {

std::string FormatCoprocessorMessages(const std::vector<CoprocessorMessage> &messages);

}  // namespace sim
