// The DIMM records of a memory initialisation as the boot log and the JSON trace show
// them: read from the working context that the platform's hooks receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct MemInitContext;

namespace sim {

class JsonWriter;

struct DimmTraceRecord {
  int channel = 0;
  int dimm = 0;
  uint32_t status = 0;             // SlotStatus of the DimmState
  std::optional<uint32_t> result;  // what decoding the slot returned; none for a slot not decoded
  uint32_t dramType = 3;
  uint32_t moduleType = 0;
  uint32_t sizeMb = 0;
  uint32_t ranks = 0;
  uint32_t deviceWidth = 0;
  uint32_t bankGroups = 0;
  uint32_t banksPerGroup = 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
  bool ecc = false;
  uint32_t tckFs = 0;     // the period the system chose
  uint32_t dataRate = 0;  // MT/s at that period
  uint32_t profile = 0;   // the selected TimingProfile
  // The selected profile's timings, in clocks of that profile's period.
  struct {
    uint32_t tckFs, tcl, tcwl, trcdTrp, tras, trfc, trefi, twr, trtp, trrd, tfaw, twtr;
    uint32_t trrdL, trrdS, twtrL, twtrS;  // DDR4: same and other bank group
  } timings{};
};

// One record per slot (channel 0 DIMM 0, 0/1, 1/0, 1/1); empty for a null context or one
// without the context signature.
std::vector<DimmTraceRecord> CaptureDimmRecords(const MemInitContext *context);

const char *SlotStatusName(uint32_t status);  // absent, disabled, present, decoding
const char *DramTypeName(uint32_t type);      // DDR4, DDR3, LPDDR3, unknown

// The records as a console table (a header line, then one line per slot).
std::string FormatDimmTable(const std::vector<DimmTraceRecord> &records);
// The records as a JSON array of objects.
void WriteDimmRecordsJson(JsonWriter &json, const std::vector<DimmTraceRecord> &records);

}  // namespace sim
