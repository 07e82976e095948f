// What the step sequencer did in a boot: for every walk of the step table, every entry
// of it, whether it ran, what it returned and the virtual time it took.
//
// The simulation watches the walk from inside. The host executables are linked with the
// front end's call of RunStepTable wrapped (see CMakeLists.txt): while a StepTraceScope is
// open, the walk goes to the module's own RunStepTableWith over a copy of the step table
// in which every function is a stand-in that records its entry and calls the table's own
// function; without a scope the walk is the module's as it stands. The freestanding image
// is linked without the wrap: when it runs in the processor emulator (sim/image), the
// image runner sends the image's call of RunStepTable to ImageStepWalk, which does the
// same with the image's step table and its RunStepTableWith, over stand-ins in the
// board's temporary RAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct MemInitContext;

namespace sim {

class Machine;

struct StepRecord {
  uint32_t walk = 0;      // walks of this boot, from 0, in the order they ran
  uint32_t index = 0;     // entry of the step table
  uint16_t postCode = 0;  // what the entry announces (0xDD00 + index for 0xFFFF)
  uint16_t id = 0;
  const char *name = "";  // the entry's function (as the step table names it)
  bool empty = false;     // no function yet: the sequencer skips it
  bool ran = false;
  uint32_t result = 0;    // StepResult, when it ran
  uint64_t start_ps = 0, end_ps = 0;  // when it ran
};

// The record of one boot, and the live observers of the boot log.
struct StepTrace {
  std::vector<StepRecord> records;  // one per entry per walk, in walk and entry order
  uint32_t walks = 0;
  std::function<void(const StepRecord &)> onStepStart;  // before the function runs
  std::function<void(const StepRecord &)> onStepEnd;    // with its result and end time
  const MemInitContext *context = nullptr;  // the walk's working context, while an entry runs
};

// Records the walks of the module's memory initialisation into `trace` while it lives;
// virtual time comes from `machine`.
class StepTraceScope {
 public:
  StepTraceScope(StepTrace &trace, Machine &machine);
  ~StepTraceScope();
  StepTraceScope(const StepTraceScope &) = delete;
  StepTraceScope &operator=(const StepTraceScope &) = delete;

 private:
  StepTrace *previousTrace_;
  Machine *previousMachine_;
};

// The function name the step table gives entry `index` (filled or still empty).
const char *StepName(size_t index);

// The walk of an image run, while it lives: `stepTable` and `runStepTableWith` are the
// image's StepTable and RunStepTableWith (addresses in the image).
class ImageStepWalkScope {
 public:
  ImageStepWalkScope(uintptr_t stepTable, uintptr_t runStepTableWith);
  ~ImageStepWalkScope();
  ImageStepWalkScope(const ImageStepWalkScope &) = delete;
  ImageStepWalkScope &operator=(const ImageStepWalkScope &) = delete;
};
// What the image's RunStepTable is redirected to (a MemInitContext *, the IA-32 C way).
uint32_t ImageStepWalk(void *context);

}  // namespace sim
