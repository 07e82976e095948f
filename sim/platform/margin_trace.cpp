/*
 * Turns snapshots of the margin table into a list of changes per training step. OnStepStart and
 * OnStepEnd go in pairs around each entry: the start keeps a copy, the end compares against it,
 * and the next start in the same walk picks up what changed in between. Both feed Record, which
 * adds or extends a record and tells the listener. The rest formats a table as text and writes the
 * records as JSON.
 */
#include "sim/platform/margin_trace.h"

#include <cstdio>
#include <cstring>

#include "memory/context.h"
#include "sim/platform/json.h"
#include "sim/platform/trace.h"

namespace sim {

namespace {

const char *const kGroupNames[MarginGroupCount] = {"read voltage",  "read timing",       "write voltage",
                                                   "write timing",  "receive enable",    "write timing both",
                                                   "command timing", "command voltage"};

bool Valid(const MemInitContext *context) { return context && context->Signature == MemInitContextSignature; }

}  // namespace

void MarginTrace::Record(const StepRecord &step, const MarginTable &before, const MarginTable &after) {
  MarginStepRecord record;
  record.walk = static_cast<int>(step.walk);
  record.index = static_cast<int>(step.index);
  record.postCode = step.postCode;
  record.id = step.id;
  for (uint8_t g = 0; g < MarginGroupCount; g++)
    for (uint8_t r = 0; r < MarginRankCount; r++)
      for (uint8_t c = 0; c < MarginChannelCount; c++)
        for (uint8_t l = 0; l < MarginLaneCount; l++)
          for (uint8_t e = 0; e < MarginEdgeCount; e++) {
            const uint32_t now = after.Cells[g][r][c][l][e];
            if (now != before.Cells[g][r][c][l][e]) record.cells.push_back({g, r, c, l, e, now});
          }
  // A step that changed no cell leaves no record, and the listener is not called.
  if (record.cells.empty()) return;
  record.table = after;
  if (!steps_.empty() && steps_.back().walk == record.walk && steps_.back().index == record.index) {
    // More of the same entry (changes made after it returned): one record for it.
    MarginStepRecord &same = steps_.back();
    // A cell that went from 50 to 60 in the step and from 60 to 62 afterwards stays one entry,
    // with 62.
    for (const MarginCellChange &c : record.cells) {
      bool found = false;
      for (MarginCellChange &d : same.cells)
        if (d.group == c.group && d.rank == c.rank && d.channel == c.channel && d.lane == c.lane && d.edge == c.edge) {
          d.tenths = c.tenths;
          found = true;
        }
      if (!found) same.cells.push_back(c);
    }
    same.table = after;
  } else {
    steps_.push_back(record);
  }
  // The listener can hear of one entry twice, the second time with the merged record.
  if (onStep) onStep(steps_.back());
}

void MarginTrace::OnStepStart(const StepRecord &step, const MemInitContext *context) {
  if (!Valid(context)) return;
  const MarginTable &now = context->Results.MarginTable;
  const bool newWalk = !last_ || last_->walk != step.walk;
  // At a walk's first entry after_ is unset or belongs to the previous walk, so nothing is
  // compared and changes made since then go to no record. Missing targets are stored as an
  // all-zero table, so the list still grows by one.
  if (newWalk) {
    const MarginTargetTable *targets = context->Shadow ? context->Shadow->TargetTable : nullptr;
    walkTargets_.push_back(targets ? *targets : MarginTargetTable{});
  } else {
    Record(*last_, after_, now);  // what changed between the entries
  }
  // Taken after the comparison above, so a change between entries is not counted again for this
  // one.
  before_ = now;
}

void MarginTrace::OnStepEnd(const StepRecord &step, const MemInitContext *context) {
  if (!Valid(context)) return;
  after_ = context->Results.MarginTable;
  Record(step, before_, after_);
  // Set together with after_: the next start compares against after_ only if last_ names the same
  // walk.
  last_ = step;
}

std::string FormatMarginTable(const MarginTable &table) {
  std::string out;
  char buf[64];
  for (unsigned g = 0; g < MarginGroupCount; g++)
    for (unsigned r = 0; r < MarginRankCount; r++)
      for (unsigned c = 0; c < MarginChannelCount; c++) {
        bool any = false;
        // Tests the whole cell, while the print below takes only its low 16 bits: 125 shows as
        // 12.5.
        for (unsigned l = 0; l < MarginLaneCount; l++)
          any = any || table.Cells[g][r][c][l][0] != 0 || table.Cells[g][r][c][l][1] != 0;
        if (!any) continue;
        std::snprintf(buf, sizeof buf, "  %-17s channel %u rank %u:", kGroupNames[g], c, r);
        out += buf;
        for (unsigned l = 0; l < MarginLaneCount; l++) {
          std::snprintf(buf, sizeof buf, " %5.1f/%-5.1f", (table.Cells[g][r][c][l][0] & 0xFFFF) / 10.0,
                        (table.Cells[g][r][c][l][1] & 0xFFFF) / 10.0);
          out += buf;
        }
        out += "\n";
      }
  return out;
}

void WriteMarginStepsJson(JsonWriter &j, const std::vector<MarginStepRecord> &steps) {
  j.BeginArray();
  for (const MarginStepRecord &s : steps) {
    j.BeginObject();
    j.Key("walk");
    j.Number(s.walk);
    j.Key("index");
    j.Number(s.index);
    j.Key("id");
    j.Number(s.id);
    j.Key("post_code");
    j.Number(s.postCode);
    j.Key("cells");
    j.BeginArray();
    for (const MarginCellChange &c : s.cells) {
      j.BeginObject();
      j.Key("group");
      j.Number(c.group);
      j.Key("channel");
      j.Number(c.channel);
      j.Key("rank");
      j.Number(c.rank);
      j.Key("lane");
      j.Number(c.lane);
      j.Key("edge");
      j.Number(c.edge);
      j.Key("tenths");
      j.Number(c.tenths);
      j.EndObject();
    }
    j.EndArray();
    j.EndObject();
  }
  j.EndArray();
}

namespace {

// Writes its own key, so an object must be open when it is called.
void WriteMarginsByStep(JsonWriter &json, const TraceView &view) {
  json.Key("margins_by_step");
  WriteMarginStepsJson(json, view.boot.marginsByStep);
}
const TraceSection kMarginsByStep{2000, "margins_by_step", WriteMarginsByStep};

}  // namespace

}  // namespace sim
