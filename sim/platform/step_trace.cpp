#include "sim/platform/step_trace.h"

#include <array>
#include <iterator>
#include <utility>

#include "memory/context.h"
#include "memory/core/sequencer.h"
#include "memory/core/step_table.h"
#include "sim/hw/machine.h"
#include "sim/pei/module_call.h"
#include "sim/pei/temp_ram.h"

// The front end's walk, as the linker hands it over (--wrap of RunStepTable).
extern "C" UINT32 __real__Z12RunStepTableP14MemInitContext(MemInitContext *Context);
extern "C" UINT32 __wrap__Z12RunStepTableP14MemInitContext(MemInitContext *Context);

namespace sim {

namespace {

// Generated at configure time from memory/core/step_table.cpp, one name per entry.
constexpr const char *kStepNames[] = {
#include "step_names.inc"
};
static_assert(std::size(kStepNames) == StepTableCount, "one name per step-table entry");

StepTrace *g_trace = nullptr;
Machine *g_machine = nullptr;

// Where a walk's step functions and its walker are: the linked module, or an image.
using WalkWith = UINT32 (*)(MemInitContext *Context, const InitStep *Table, UINTN Count);
struct WalkSource {
  const InitStep *table;
  WalkWith runWith;
};
const WalkSource kLinked{StepTable, RunStepTableWith};
const WalkSource *g_image = nullptr;     // an image run's
const InitStep *g_entries = StepTable;  // the walk in progress's

// One front-end walk call: it may walk the table several times (two passes, a retried
// walk); a walk begins when the pass or the retry count changes or an entry runs that
// does not come after the last one.
struct WalkCall {
  bool open = false;
  INT32 pass = 0;
  UINT8 retry = 0;
  uint32_t lastIndex = 0;
  size_t first = 0;  // index into the records of the open walk's entry 0
};
WalkCall *g_call = nullptr;

void OpenWalk(StepTrace &trace, WalkCall &call) {
  call.open = true;
  call.first = trace.records.size();
  const uint32_t walk = trace.walks++;
  for (uint32_t i = 0; i < StepTableCount; ++i) {
    const InitStep &entry = StepTable[i];
    StepRecord r;
    r.walk = walk;
    r.index = i;
    r.postCode = entry.PostCode == StepPostCodeByIndex ? static_cast<uint16_t>(StepPostCodeIndexBase + i)
                                                       : entry.PostCode;
    r.id = entry.StepId;
    r.name = kStepNames[i];
    r.empty = entry.Function == nullptr;
    trace.records.push_back(r);
  }
}

UINT32 RunEntry(uint32_t index, MemInitContext *Context) {
  StepTrace *trace = g_trace;
  WalkCall *call = g_call;
  const StepFunction function = g_entries[index].Function;
  if (!trace || !call) return CallModuleFunction(function, Context);
  const INT32 pass = Context->Shadow ? Context->Shadow->Pass : 0;
  const UINT8 retry = Context->Settings.RetryCount;
  if (!call->open || pass != call->pass || retry != call->retry || index <= call->lastIndex) OpenWalk(*trace, *call);
  call->pass = pass;
  call->retry = retry;
  call->lastIndex = index;
  const size_t at = call->first + index;
  StepRecord *record = &trace->records[at];
  record->ran = true;
  record->start_ps = g_machine ? g_machine->NowPs() : 0;
  trace->context = Context;
  if (trace->onStepStart) trace->onStepStart(*record);
  const UINT32 result = CallModuleFunction(function, Context);
  record = &trace->records[at];  // the observers may not move it, but be safe
  record->result = result;
  record->end_ps = g_machine ? g_machine->NowPs() : 0;
  if (trace->onStepEnd) trace->onStepEnd(*record);
  trace->context = nullptr;
  return result;
}

template <size_t I>
UINT32 StandIn(MemInitContext *Context) {
  return RunEntry(I, Context);
}

template <size_t... I>
constexpr std::array<StepFunction, StepTableCount> StandInFunctions(std::index_sequence<I...>) {
  return {&StandIn<I>...};
}
constexpr std::array<StepFunction, StepTableCount> kStandIns = StandInFunctions(std::make_index_sequence<StepTableCount>());

// One front-end call of the walk, over stand-ins for the source's functions. The
// stand-in table is in temporary RAM (an image reads it) and lives for the call only.
UINT32 TracedWalk(StepTrace &trace, MemInitContext *Context, const WalkSource &source) {
  std::vector<InitStep, TempRamAllocator<InitStep>> table(source.table, source.table + StepTableCount);
  for (size_t i = 0; i < StepTableCount; ++i)
    if (table[i].Function != nullptr) table[i].Function = kStandIns[i];
  WalkCall call;
  g_call = &call;
  g_entries = source.table;
  const UINT32 result = CallModuleFunction(source.runWith, Context, table.data(), UINTN(StepTableCount));
  g_call = nullptr;
  g_entries = StepTable;
  // A walk in which nothing ran is still a walk: every entry shows as not run.
  if (!call.open) OpenWalk(trace, call);
  return result;
}

}  // namespace

StepTraceScope::StepTraceScope(StepTrace &trace, Machine &machine) : previousTrace_(g_trace), previousMachine_(g_machine) {
  g_trace = &trace;
  g_machine = &machine;
}

StepTraceScope::~StepTraceScope() {
  g_trace = previousTrace_;
  g_machine = previousMachine_;
}

const char *StepName(size_t index) { return index < StepTableCount ? kStepNames[index] : "?"; }

ImageStepWalkScope::ImageStepWalkScope(uintptr_t stepTable, uintptr_t runStepTableWith) {
  static WalkSource source;
  source = {reinterpret_cast<const InitStep *>(stepTable), reinterpret_cast<WalkWith>(runStepTableWith)};
  g_image = &source;
}
ImageStepWalkScope::~ImageStepWalkScope() { g_image = nullptr; }

uint32_t ImageStepWalk(void *context) {
  auto *Context = static_cast<MemInitContext *>(context);
  const WalkSource &image = *g_image;
  if (!g_trace || g_call) return CallModuleFunction(image.runWith, Context, image.table, UINTN(StepTableCount));
  return TracedWalk(*g_trace, Context, image);
}

}  // namespace sim

extern "C" UINT32 __wrap__Z12RunStepTableP14MemInitContext(MemInitContext *Context) {
  sim::StepTrace *trace = sim::g_trace;
  if (!trace || sim::g_call) return __real__Z12RunStepTableP14MemInitContext(Context);
  return sim::TracedWalk(*trace, Context, sim::kLinked);
}
