/*
 * Unpacks the five compensation code registers into one or two codes per training setting and
 * shows them as JSON or text. ReadCompensationCodes fetches the words and hands them to
 * DecodeCompensationCodes, which follows a table of bit fields; the table's order is also the
 * order of the output.
 */
#include "sim/platform/compensation_trace.h"

#include "sim/hw/machine.h"
#include "sim/platform/json.h"

namespace sim {

namespace {

// Register (index from 0x3A00), first field, second field (width 0: a single code).
struct Field {
  uint8_t shift;
  uint8_t width;
};
struct SettingFields {
  uint8_t setting;
  uint8_t reg;
  Field first;
  Field second;
};
// The entry for setting 4 reads register 1 (0x3A04), bits 5:0 and 31:26. Settings 0 and 3 name the
// same bits and so show equal codes. The register index is used unchecked and must stay below 5.
constexpr SettingFields kSettings[] = {
    {0, 0, {0, 6}, {9, 6}},  {1, 0, {20, 5}, {0, 0}}, {2, 0, {26, 6}, {0, 0}},  {3, 0, {0, 6}, {9, 6}},
    {4, 1, {0, 6}, {26, 6}}, {19, 0, {2, 4}, {0, 0}}, {20, 0, {11, 4}, {0, 0}}, {23, 3, {12, 6}, {18, 6}},
    {24, 4, {11, 6}, {17, 6}}, {27, 2, {0, 6}, {0, 0}}, {30, 2, {12, 6}, {18, 6}},
};

// The width must stay below 32 for the shift to be defined. For setting 0, the word 0x3C1D gives
// 0x3C1D & 0x3F = 29 and (0x3C1D >> 9) & 0x3F = 30.
uint32_t Extract(uint32_t word, Field f) { return (word >> f.shift) & ((1u << f.width) - 1); }

}  // namespace

std::vector<CompensationCodes> DecodeCompensationCodes(const uint32_t (&registers)[5]) {
  std::vector<CompensationCodes> out;
  for (const SettingFields &s : kSettings) {
    CompensationCodes c{s.setting, {Extract(registers[s.reg], s.first)}};
    if (s.second.width != 0) c.codes.push_back(Extract(registers[s.reg], s.second));
    out.push_back(c);
  }
  return out;
}

std::vector<CompensationCodes> ReadCompensationCodes(Machine &machine, uint32_t mcBase) {
  uint32_t registers[5];
  for (unsigned k = 0; k < 5; ++k)
    registers[k] = static_cast<uint32_t>(machine.Peek(Space::Mmio, mcBase + 0x3A00 + 4 * k, 4));
  return DecodeCompensationCodes(registers);
}

// Writes the key as well as the array, so it must be called inside an open object.
void WriteCompensationJson(JsonWriter &json, const std::vector<CompensationCodes> &codes) {
  json.Key("compensation");
  json.BeginArray();
  for (const CompensationCodes &c : codes) {
    json.BeginObject();
    json.Key("setting");
    json.Number(c.setting);
    json.Key("codes");
    json.BeginArray();
    for (uint32_t code : c.codes) json.Number(code);
    json.EndArray();
    json.EndObject();
  }
  json.EndArray();
}

std::string FormatCompensationCodes(const std::vector<CompensationCodes> &codes) {
  std::string out = "Compensation codes (setting: codes):";
  for (size_t i = 0; i < codes.size(); ++i) {
    // Items 0, 6, 12 and so on start a new line, which puts the table's eleven settings on two
    // lines.
    out += i % 6 == 0 ? "\n " : " ";
    std::string item = " " + std::to_string(codes[i].setting) + ":";
    for (size_t k = 0; k < codes[i].codes.size(); ++k) item += (k ? "/" : " ") + std::to_string(codes[i].codes[k]);
    out += item;
  }
  return out + "\n";
}

}  // namespace sim
