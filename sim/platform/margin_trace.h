// The margin table as training fills it, step by step: which cells each step of the walk
// changed, read from the working context as the step trace (step_trace.h) sees each entry
// start and end, for the boot log and the JSON trace. Changes made between two entries of
// a walk (the rank-margin measurement after a step) count to the entry before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "memory/margin.h"
#include "sim/platform/step_trace.h"

struct MemInitContext;

namespace sim {

class JsonWriter;

struct MarginCellChange {
  uint8_t group, rank, channel, lane, edge;
  uint32_t tenths;  // the new value
};

struct MarginStepRecord {
  int walk = 0;     // walks of this boot, from 0 (a retried walk counts anew)
  int index = -1;   // step-table entry
  uint16_t postCode = 0;
  uint16_t id = 0;  // step id
  std::vector<MarginCellChange> cells;
  MarginTable table{};  // the whole table after the step
};

class MarginTrace {
 public:
  void OnStepStart(const StepRecord &step, const MemInitContext *context);
  void OnStepEnd(const StepRecord &step, const MemInitContext *context);
  const std::vector<MarginStepRecord> &Steps() const { return steps_; }
  // The pass's margin targets as each walk starts (a retried walk sees what the last one
  // raised).
  const std::vector<MarginTargetTable> &WalkTargets() const { return walkTargets_; }
  std::function<void(const MarginStepRecord &)> onStep;  // live, as each record is made

 private:
  // A record of the cells that differ between two tables, for a step.
  void Record(const StepRecord &step, const MarginTable &before, const MarginTable &after);
  std::vector<MarginStepRecord> steps_;
  std::vector<MarginTargetTable> walkTargets_;
  MarginTable before_{};  // as the running entry started
  MarginTable after_{};   // as the last entry ended
  std::optional<StepRecord> last_;
};

// The table as the boot log shows it: per group, rank and channel that holds a margin, each
// lane's low and high edge in steps with one decimal.
std::string FormatMarginTable(const MarginTable &table);
void WriteMarginStepsJson(JsonWriter &json, const std::vector<MarginStepRecord> &steps);

}  // namespace sim
