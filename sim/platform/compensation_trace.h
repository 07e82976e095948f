// The DDR I/O compensation codes as the boot log and the JSON trace show them: read from
// the compensation unit's code registers (0x3A00..0x3A10) of the memory controller, and
// named by the training settings whose codes they are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class JsonWriter;
class Machine;

struct CompensationCodes {
  uint8_t setting;              // TrainingSetting id
  std::vector<uint32_t> codes;  // the first code, and the second of a pair
};

// The codes of every setting that has one, from the five code registers.
std::vector<CompensationCodes> DecodeCompensationCodes(const uint32_t (&registers)[5]);
// The same, read from the machine's memory controller at `mcBase` (without time or log).
std::vector<CompensationCodes> ReadCompensationCodes(Machine &machine, uint32_t mcBase);

// `compensation`: [{"setting": id, "codes": [first, second]}, ...].
void WriteCompensationJson(JsonWriter &json, const std::vector<CompensationCodes> &codes);
// "Compensation codes (setting: codes): 0: 29/30  1: 21 ..." on one line per six settings.
std::string FormatCompensationCodes(const std::vector<CompensationCodes> &codes);

}  // namespace sim
