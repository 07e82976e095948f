/*
 * Shows a DRAM report as three JSON arrays for the trace and as text for the boot summary. Both
 * walk the same ranks and violations, and the trace section only passes on the report stored in
 * the boot record.
 */
#include "sim/platform/dram_trace.h"

#include <cmath>
#include <cstdio>

#include "sim/platform/json.h"
#include "sim/platform/trace.h"

namespace sim {

namespace {

void WriteModeRegisters(JsonWriter &json, const std::map<unsigned, uint16_t> &registers) {
  json.Key("mr");
  json.BeginObject();
  for (const auto &[number, value] : registers) {
    // JSON keys must be strings, so the register number is converted; the map yields them in
    // ascending order.
    json.Key(std::to_string(number));
    json.Number(value);
  }
  json.EndObject();
}

// Opens the object of one rank: {"channel": c, "rank": r, ...
void BeginRank(JsonWriter &json, unsigned channel, unsigned rank) {
  // The object is left open: the caller adds its own keys and must call EndObject.
  json.BeginObject();
  json.Key("channel");
  json.Number(channel);
  json.Key("rank");
  json.Number(rank);
}

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
  return buf;
}

}  // namespace

void WriteDramTraceJson(JsonWriter &json, const DramReport &report) {
  json.Key("dram");
  json.BeginArray();
  for (const DramReport::Rank &r : report.ranks) {
    BeginRank(json, r.channel, r.rank);
    WriteModeRegisters(json, r.modeRegisters);
    json.EndObject();
    // Each device's MR6 follows its rank as a separate entry of the same array, told apart by the
    // extra device key.
    for (size_t device = 0; device < r.deviceMr6.size(); device++) {
      BeginRank(json, r.channel, r.rank);
      json.Key("device");
      json.Number(device);
      WriteModeRegisters(json, {{6u, r.deviceMr6[device]}});
      json.EndObject();
    }
  }
  json.EndArray();

  json.Key("jedec_violations");
  json.BeginArray();
  for (const JedecViolation &v : report.violations) {
    BeginRank(json, v.channel, v.rank);
    json.Key("what");
    json.String(v.what);
    json.Key("at_us");
    // The time is in picoseconds, and six decimals turn it into microseconds: 1500000 becomes 1.5.
    json.FixedPoint(v.atPs, 6);
    json.EndObject();
  }
  json.EndArray();

  json.Key("dram_coverage");
  json.BeginArray();
  for (const DramReport::Rank &r : report.ranks) {
    BeginRank(json, r.channel, r.rank);
    json.Key("fraction");
    // The share is scaled to millionths and rounded first, so 0.25 is passed as 250000.
    json.FixedPoint(static_cast<uint64_t>(std::llround(r.written * 1e6)), 6);
    json.EndObject();
  }
  json.EndArray();
}

namespace {

void WriteDramSection(JsonWriter &json, const TraceView &view) {
  // All three keys are then left out, rather than written as empty arrays.
  if (view.boot.dram.ranks.empty()) return;  // no devices seated
  WriteDramTraceJson(json, view.boot.dram);
}

const TraceSection kDram{2000, "dram", WriteDramSection};

}  // namespace

std::string FormatDramReport(const DramReport &report) {
  std::string out;
  for (const DramReport::Rank &r : report.ranks) {
    char head[96];
    std::snprintf(head, sizeof head, "  ch%u rank%u %-6s %-15s written %5.1f%% ", r.channel, r.rank,
                  DramKindName(r.kind), r.initialised ? "initialised" : "not initialised", 100.0 * r.written);
    out += head;
    for (const auto &[number, value] : r.modeRegisters)
      out += " MR" + std::to_string(number) + "=" + Hex(value, r.kind == DramKind::Lpddr3 ? 2 : 4);
    if (!r.deviceMr6.empty()) {
      out += " VrefDQ";
      // The low seven bits of MR6 hold the DDR4 VrefDQ value and its range bit: 0x0459 prints as
      // 0x59.
      for (uint16_t word : r.deviceMr6) out += " " + Hex(word & 0x7F, 2);
    }
    out += "\n";
  }
  for (const JedecViolation &v : report.violations) {
    char line[64];
    std::snprintf(line, sizeof line, "  JEDEC violation at %.3f us, ch%u rank%u: ", static_cast<double>(v.atPs) / 1e6,
                  v.channel, v.rank);
    // The description is appended outside the fixed buffer, so its length is not limited by it.
    out += line + v.what + "\n";
  }
  return out;
}

}  // namespace sim
