// The JSON trace of a run (premem-sim --json): an object with the keys of the last boot,
// and, for a run of several requested boots, `boots` with one such object per boot.
// Scripts read the key names as a contract: a key may be added, never renamed.
//
// The object is built from a table of sections. A section is one function that gets a
// boot (with its place in the run) and writes its key or keys; it writes nothing where
// its data does not apply ("absent" is never a guess). A section is declared once, in the
// file that owns its data:
//
//   void WriteDram(JsonWriter &json, const TraceView &view) {
//     json.Key("dram");
//     ...
//   }
//   const TraceSection kDram{500, "dram", WriteDram};
//
// Sections are written in the order of their rank (then name); the ranks of the keys
// that stood first are 100-1300, later ones take 2000 and up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/platform/boot.h"
#include "sim/platform/json.h"

namespace sim {

// A whole run: every boot in order (requested boots and those that followed a reset).
struct TraceRun {
  const std::vector<BootResult> &boots;
  uint64_t seed = 1;
  bool multiBoot = false;  // several boots were requested: write `boots`
};

struct TraceView {
  const BootResult &boot;  // the boot this object describes
  size_t index;            // its place in the run
  const TraceRun &run;
  bool topLevel;           // the run's own object (the last boot and the run-wide keys)
};

using TraceSectionWriter = void (*)(JsonWriter &json, const TraceView &view);

class TraceSection {
 public:
  TraceSection(int rank, const char *name, TraceSectionWriter write);
  TraceSection(const TraceSection &) = delete;
  TraceSection &operator=(const TraceSection &) = delete;
  int rank() const { return rank_; }
  const char *name() const { return name_; }
  void Write(JsonWriter &json, const TraceView &view) const { write_(json, view); }

 private:
  int rank_;
  const char *name_;
  TraceSectionWriter write_;
};

// The trace text of a run.
std::string FormatTrace(const TraceRun &run);

// Names the boot log and the trace share (ResetTypeName: chipset_trace.h).
const char *HobTypeName(uint16_t type);
const char *ResourceTypeName(uint32_t type);
bool HobHasGuid(uint16_t type);  // GUID extension, memory allocation, resource descriptor
// Bytes as upper-case hex digits, two a byte (the trace's form of byte strings).
std::string HexBytes(const uint8_t *data, size_t size);

}  // namespace sim
