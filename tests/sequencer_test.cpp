// The step sequencer against a recording platform: which entries run on every boot path
// and pass mode, the retry walk, the hooks around each step, and the skip rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory/context.h"
#include "memory/core/sequencer.h"
#include "memory/core/step_skip.h"
#include "memory/core/step_table.h"
#include "memory/host_services.h"
#include "memory/margin.h"
#include "memory/step_result.h"

namespace {

// ---- the recording platform ---------------------------------------------------------

struct Recorder {
  std::vector<int> ran;                 // entry indices in the order they ran
  std::vector<UINT16> checkpoints;
  std::vector<UINT32> asked;            // ids put to the filter hook
  std::vector<std::string> events;      // "cp", "ts", "step" in call order
  std::function<UINT32(int entry, MemInitContext *)> step;  // scripted step behaviour
  std::function<UINT32(UINT32 id)> filter;
  UINT64 clock = 0;
};
Recorder *g = nullptr;

void EFIAPI TestCopyMem(void *Destination, const void *Source, UINTN Count) { std::memmove(Destination, Source, Count); }
void EFIAPI TestSetMem(void *Destination, UINTN Count, UINT8 Value) { std::memset(Destination, Value, Count); }
UINT64 EFIAPI TestTimeStamp(MemInitContext *) {
  g->events.push_back("ts");
  return ++g->clock;
}
void EFIAPI TestCheckpoint(MemInitContext *, UINT16 Code) {
  g->events.push_back("cp");
  g->checkpoints.push_back(Code);
}
UINT32 EFIAPI TestFilter(MemInitContext *, UINT32 StepId, UINT32) {
  g->asked.push_back(StepId);
  return g->filter ? g->filter(StepId) : 0;
}

template <int N>
UINT32 RecordingStep(MemInitContext *Context) {
  g->ran.push_back(N);
  g->events.push_back("step");
  return g->step ? g->step(N, Context) : 0;
}

template <size_t... I>
constexpr std::array<StepFunction, sizeof...(I)> MakeSteps(std::index_sequence<I...>) {
  return {&RecordingStep<static_cast<int>(I)>...};
}
constexpr auto kSteps = MakeSteps(std::make_index_sequence<StepTableCount>());

// The real table with a recording function in every entry.
std::array<InitStep, StepTableCount> RecordingTable() {
  std::array<InitStep, StepTableCount> table;
  for (UINTN i = 0; i < StepTableCount; i++) {
    table[i] = StepTable[i];
    table[i].Function = kSteps[i];
  }
  return table;
}

// Packed fields cannot bind to the references the assertion macros take.
template <typename T>
T Val(T Value) {
  return Value;
}

void PutConfig32(MemInitContext *Context, UINTN Offset, UINT32 Value) {
  std::memcpy(Context->Settings.Config + Offset, &Value, 4);
}

class SequencerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g = &rec;
    context = std::make_unique<MemInitContext>();
    shadow = std::make_unique<RegisterShadow>();
    services = std::make_unique<HostServices>();
    std::memset(context.get(), 0, sizeof(MemInitContext));
    std::memset(shadow.get(), 0, sizeof(RegisterShadow));
    std::memset(services.get(), 0, sizeof(HostServices));
    services->HostCopyMem = TestCopyMem;
    services->HostSetMem = TestSetMem;
    services->GetTimeStamp = TestTimeStamp;
    services->CheckpointHook = TestCheckpoint;
    services->StepFilterHook = TestFilter;
    context->Signature = 0x4442495A;
    context->ContextSize = sizeof(MemInitContext);
    context->Results.ResultsSize = 14860;
    shadow->ShadowSize = 269;
    context->Shadow = shadow.get();
    context->Settings.Services = services.get();
    // A DDR4 system on a CPU outside class A with every optional step enabled.
    context->Results.DramType = 0;
    context->Settings.CpuSignature = 0x506E0;
    context->Settings.NotCpuClassA = 1;
    PutConfig32(context.get(), 0x3C, 0xFFFFFFFF);
    context->Settings.Config[0xE0] = 0xFF;
    context->Settings.Config[0x44] = 0xFF;
  }
  void TearDown() override { g = nullptr; }

  void SetPath(UINT32 BootPath, UINT8 Mode) {
    context->Settings.BootPath = BootPath;
    context->Settings.Config[0xC5] = Mode;
  }
  UINT32 Walk() {
    table = RecordingTable();
    return RunStepTableWith(context.get(), table.data(), table.size());
  }
  UINT32 WalkTable() { return RunStepTableWith(context.get(), table.data(), table.size()); }

  Recorder rec;
  std::unique_ptr<MemInitContext> context;
  std::unique_ptr<RegisterShadow> shadow;
  std::unique_ptr<HostServices> services;
  std::array<InitStep, StepTableCount> table{};
};

// ---- the real table --------------------------------------------------------------------

TEST_F(SequencerTest, RealTableLayout) {
  // Spot checks of rows whose values matter to the walk.
  struct Row {
    int entry;
    UINT16 code, id;
    UINT8 flags, retry;
  };
  const Row rows[] = {
      {0, 0xDD1B, 0, 0x32, 0xFF},  {10, 0xDD29, 14, 0x31, 0xFF}, {19, 0xDD11, 22, 0x71, 0xFF},
      {49, 0xDD58, 73, 0x31, 1},   {52, 0xDD48, 76, 0x31, 0xFF}, {60, 0xDD5B, 58, 0x21, 0xFF},
      {64, 0xDD60, 57, 0x27, 0xFF}, {65, 0xDD5D, 66, 0x3F, 0xFF},
  };
  for (const Row &r : rows) {
    const InitStep &s = StepTable[r.entry];
    EXPECT_EQ(s.PostCode, r.code) << r.entry;
    EXPECT_EQ(s.StepId, r.id) << r.entry;
    EXPECT_EQ(s.Flags, r.flags) << r.entry;
    EXPECT_EQ(s.RetryLimit, r.retry) << r.entry;
  }
  for (UINTN i = 0; i < StepTableCount; i++) {
    EXPECT_EQ(StepTable[i].Keep, 1) << i;
    EXPECT_EQ(StepTable[i].Reserved0, 0) << i;
  }
}

TEST_F(SequencerTest, WalkThatRunsNothingReturnsOne) {
  // Empty entries are skipped: nothing runs, nothing is announced.
  SetPath(0, 0);
  table = RecordingTable();
  for (InitStep &s : table) s.Function = nullptr;
  EXPECT_EQ(WalkTable(), 1u);
  EXPECT_TRUE(rec.checkpoints.empty());
  EXPECT_TRUE(rec.events.empty());
  // A platform filter that skips every id leaves the S3 path with nothing to run.
  rec.filter = [](UINT32) { return 1u; };
  SetPath(2, 0);
  EXPECT_EQ(Walk(), 1u);
  EXPECT_TRUE(rec.ran.empty());
}

// ---- which entries run -----------------------------------------------------------------

std::vector<int> Concat(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Entries 2 to 55 of the full path, less those the skip rules drop for this DDR4 system:
// 12 (id 12), 13 (id 13, LPDDR3), 16 (id 18, LPDDR3), 19 (id 22, needs F), 24 (id 39,
// LPDDR3) and 49 (id 73, needs a class-A CPU).
std::vector<int> FullTraining() {
  std::vector<int> out;
  for (int i = 2; i <= 55; i++)
    if (i != 12 && i != 13 && i != 16 && i != 19 && i != 24 && i != 49) out.push_back(i);
  return out;
}

struct PathCase {
  const char *name;
  UINT32 bootPath;
  UINT8 passMode;
  std::vector<int> expected;
};

TEST_F(SequencerTest, EntriesRunPerPathAndPassMode) {
  const std::vector<int> fastHead = {0, 1, 2, 4, 5, 6, 7, 9, 56, 57, 59};
  const std::vector<int> warmHead = {1, 2, 4, 5, 6, 7, 56, 58, 59};
  const PathCase cases[] = {
      // Full path: 60 and 64 are pass-1 entries; 63 (id 64) runs only with pass mode 3,
      // 61 (id 59) not in its pass 0.
      {"full/0", 0, 0, Concat({FullTraining(), {60, 61, 62, 64, 65}})},
      {"full/1", 0, 1, Concat({FullTraining(), {61, 62, 65}})},
      {"full/2", 0, 2, Concat({FullTraining(), {60, 61, 62, 64, 65}})},
      {"full/3", 0, 3, Concat({FullTraining(), {62, 63, 65}, FullTraining(), {60, 61, 62, 63, 64, 65}})},
      {"fast/0", 3, 0, Concat({fastHead, {61, 62, 64, 65}})},
      {"fast/1", 3, 1, Concat({fastHead, {61, 62, 65}})},
      {"fast/2", 3, 2, Concat({fastHead, {61, 62, 64, 65}})},
      {"fast/3", 3, 3, Concat({fastHead, {62, 63, 65}, fastHead, {61, 62, 63, 64, 65}})},
      {"warm/0", 1, 0, Concat({warmHead, {62, 64, 65}})},
      {"warm/1", 1, 1, Concat({warmHead, {62, 65}})},
      {"warm/2", 1, 2, Concat({warmHead, {62, 64, 65}})},
      {"warm/3", 1, 3, Concat({warmHead, {62, 63, 65}, warmHead, {62, 63, 64, 65}})},
      // S3 never runs entry 64 (flags 0x27).
      {"s3/0", 2, 0, Concat({warmHead, {62, 65}})},
      {"s3/1", 2, 1, Concat({warmHead, {62, 65}})},
      {"s3/2", 2, 2, Concat({warmHead, {62, 65}})},
      {"s3/3", 2, 3, Concat({warmHead, {62, 63, 65}, warmHead, {62, 63, 65}})},
  };
  for (const PathCase &c : cases) {
    SCOPED_TRACE(c.name);
    rec = Recorder{};
    SetPath(c.bootPath, c.passMode);
    EXPECT_EQ(Walk(), 0u);
    EXPECT_EQ(::testing::PrintToString(rec.ran), ::testing::PrintToString(c.expected));
    // Every step is announced with its own post code.
    std::vector<UINT16> codes;
    for (int e : rec.ran) codes.push_back(StepTable[e].PostCode);
    EXPECT_EQ(rec.checkpoints, codes);
  }
}

TEST_F(SequencerTest, UnknownBootPathRunsNothing) {
  SetPath(7, 0);
  EXPECT_EQ(Walk(), 1u);
  EXPECT_TRUE(rec.ran.empty());
}

TEST_F(SequencerTest, FilterHookSkipsEverythingBelowId76) {
  rec.filter = [](UINT32) { return 1u; };
  SetPath(0, 0);
  EXPECT_EQ(Walk(), 0u);
  EXPECT_EQ(rec.ran, std::vector<int>{52});  // id 76
  for (UINT32 id : rec.asked) EXPECT_LT(id, 76u);

  // A filter for id 0 alone drops the fast path's validation step.
  rec = Recorder{};
  rec.filter = [](UINT32 id) { return id == 0 ? 1u : 0u; };
  SetPath(3, 0);
  EXPECT_EQ(Walk(), 0u);
  ASSERT_FALSE(rec.ran.empty());
  EXPECT_EQ(rec.ran.front(), 1);
}

// ---- hooks around a step ---------------------------------------------------------------

TEST_F(SequencerTest, CheckpointThenTimeStampsAroundEveryStep) {
  SetPath(1, 0);
  EXPECT_EQ(Walk(), 0u);
  ASSERT_FALSE(rec.ran.empty());
  std::vector<std::string> expected;
  for (size_t i = 0; i < rec.ran.size(); i++) expected.insert(expected.end(), {"cp", "ts", "step", "ts"});
  EXPECT_EQ(rec.events, expected);
}

TEST_F(SequencerTest, PostCodeFFFFSendsIndexCode) {
  SetPath(0, 0);
  table = RecordingTable();
  table[10].PostCode = 0xFFFF;
  EXPECT_EQ(WalkTable(), 0u);
  auto at = std::find(rec.ran.begin(), rec.ran.end(), 10);
  ASSERT_NE(at, rec.ran.end());
  EXPECT_EQ(rec.checkpoints[at - rec.ran.begin()], 0xDD0A);
}

TEST_F(SequencerTest, KeepZeroHidesStepScratchForTheStep) {
  SetPath(1, 0);
  table = RecordingTable();
  table[2].Keep = 0;
  context->Results.StepScratch = 0x1234;
  UINT32 seen[2] = {0xFFFF, 0xFFFF};
  rec.step = [&](int entry, MemInitContext *c) {
    if (entry == 2) {
      seen[0] = c->Results.StepScratch;
      c->Results.StepScratch = 0x55;
    }
    if (entry == 4) seen[1] = c->Results.StepScratch;
    return 0u;
  };
  EXPECT_EQ(WalkTable(), 0u);
  EXPECT_EQ(seen[0], 0u);
  EXPECT_EQ(seen[1], 0x1234u);
}

// ---- results and retries -------------------------------------------------------------

TEST_F(SequencerTest, FirstFailureStopsTheWalk) {
  SetPath(0, 0);
  rec.step = [](int entry, MemInitContext *) { return entry == 5 ? 7u : 0u; };
  EXPECT_EQ(Walk(), 7u);
  EXPECT_EQ(rec.ran, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(SequencerTest, RetryWalkClearsResultsAndSkipsEntry49) {
  // A class-A CPU so that the rank-margin check (entry 49, id 73) runs.
  context->Settings.NotCpuClassA = 0;
  context->Settings.CpuSignature = 0x406E0;
  SetPath(0, 0);
  struct Seen {
    UINT32 resultsSize, dataRate, shadowSize, reg2008, targetRow0;
    INT32 pass;
    UINT8 retry;
    const void *targets;
    UINT8 generation[4];
  };
  std::vector<Seen> firstStep;
  rec.step = [&](int entry, MemInitContext *c) -> UINT32 {
    if (entry == 2) {
      const auto *t = reinterpret_cast<const UINT8 *>(c->Shadow->TargetTable);
      Seen s{c->Results.ResultsSize, c->Results.DataRate, c->Shadow->ShadowSize, c->Shadow->Reg2008,
             static_cast<UINT32>(t[1] | (t[2] << 8)), c->Shadow->Pass, c->Settings.RetryCount,
             c->Shadow->TargetTable, {}};
      std::memcpy(s.generation, c->Results.GenerationRecord, 4);
      firstStep.push_back(s);
    }
    if (entry == 3) {
      c->Results.DataRate = 2133;
      c->Shadow->Reg2008 = 0xABCD;
      // Raise column 0 of row 0 of the pass's targets; the re-walk must see it.
      auto *t = reinterpret_cast<UINT8 *>(c->Shadow->TargetTable);
      t[1] = 0x34;
      t[2] = 0x12;
    }
    if (entry == 49) return 28;
    return 0;
  };
  EXPECT_EQ(Walk(), 0u);

  // First walk: everything up to 49; second walk from entry 2 without 49.
  std::vector<int> firstWalk, secondWalk;
  auto split = std::find(rec.ran.begin(), rec.ran.end(), 49);
  ASSERT_NE(split, rec.ran.end());
  firstWalk.assign(rec.ran.begin(), split + 1);
  secondWalk.assign(split + 1, rec.ran.end());
  EXPECT_EQ(firstWalk.front(), 2);
  ASSERT_FALSE(secondWalk.empty());
  EXPECT_EQ(secondWalk.front(), 2);
  EXPECT_EQ(std::count(secondWalk.begin(), secondWalk.end(), 49), 0);
  EXPECT_EQ(secondWalk.back(), 65);

  ASSERT_EQ(firstStep.size(), 2u);
  const Seen &again = firstStep[1];
  EXPECT_EQ(again.resultsSize, 14860u);
  EXPECT_EQ(again.shadowSize, 269u);
  EXPECT_EQ(again.dataRate, 0u);  // results and shadow cleared
  EXPECT_EQ(again.reg2008, 0u);
  EXPECT_EQ(again.pass, 1);
  EXPECT_EQ(again.retry, 1);
  EXPECT_EQ(again.targets, firstStep[0].targets);  // the same copy, not taken again
  EXPECT_EQ(again.targetRow0, 0x1234u);
  EXPECT_EQ(std::memcmp(again.generation, firstStep[0].generation, 4), 0);  // reloaded
  EXPECT_EQ(firstStep[0].retry, 0);
  const UINT32 defaultRow0 = MarginTargetDefaults.Rows[0].Column[0];
  EXPECT_EQ(firstStep[0].targetRow0, defaultRow0);
}

TEST_F(SequencerTest, SecondRetryRequestEndsThePassWith28) {
  rec.step = [](int entry, MemInitContext *) { return entry == 2 ? 28u : 0u; };
  SetPath(0, 0);
  EXPECT_EQ(Walk(), 28u);
  EXPECT_EQ(rec.ran, (std::vector<int>{2, 2}));
  EXPECT_EQ(Val(context->Results.ResultsSize), 14860u);

  // With two passes the walk goes on into pass 1 (continue is still set), which retries
  // once more and again ends with 28.
  rec = Recorder{};
  rec.step = [](int entry, MemInitContext *) { return entry == 2 ? 28u : 0u; };
  SetPath(0, 3);
  EXPECT_EQ(Walk(), 28u);
  EXPECT_EQ(rec.ran, (std::vector<int>{2, 2, 2, 2}));
}

TEST_F(SequencerTest, PassMode3ClearsResultsBetweenPasses) {
  SetPath(1, 3);
  std::vector<std::pair<INT32, UINT32>> atEntry1;  // (pass, DataRate) seen by entry 1
  rec.step = [&](int entry, MemInitContext *c) -> UINT32 {
    if (entry == 1) {
      atEntry1.push_back({Val(c->Shadow->Pass), Val(c->Results.DataRate)});
      c->Results.DataRate = 1600;
    }
    return 0;
  };
  EXPECT_EQ(Walk(), 0u);
  ASSERT_EQ(atEntry1.size(), 2u);
  EXPECT_EQ(atEntry1[0], (std::pair<INT32, UINT32>{0, 0}));
  EXPECT_EQ(atEntry1[1], (std::pair<INT32, UINT32>{1, 0}));
  EXPECT_EQ(Val(context->Results.ResultsSize), 14860u);
  EXPECT_EQ(Val(shadow->ShadowSize), 269u);
}

TEST_F(SequencerTest, PassMode3FailureInPass0RunsNothingInPass1) {
  SetPath(0, 3);
  rec.step = [](int entry, MemInitContext *c) -> UINT32 {
    c->Results.DataRate = 800;
    return entry == 4 ? 13u : 0u;
  };
  EXPECT_EQ(Walk(), 13u);
  EXPECT_EQ(rec.ran, (std::vector<int>{2, 3, 4}));
  // The results were cleared after pass 0 all the same.
  EXPECT_EQ(Val(context->Results.DataRate), 0u);
  EXPECT_EQ(Val(context->Results.ResultsSize), 14860u);
  EXPECT_EQ(Val(shadow->Pass), 1);
}

// ---- skip rules ----------------------------------------------------------------------

struct SkipCase {
  UINT32 id;
  UINT32 dram;       // 0 DDR4, 1 DDR3, 2 LPDDR3
  UINT32 w;          // step-enable word
  UINT8 e;           // byte 0xE0
  UINT8 o44;         // byte 0x44
  UINT32 dataRate;
  UINT32 cpu;        // CPU signature (P follows from it)
  UINT8 passMode;
  INT32 pass;
  bool skip;
};

TEST_F(SequencerTest, SkipRules) {
  constexpr UINT32 kAll = 0xFFFFFFFF;
  constexpr UINT32 A = 0x406E0, A2 = 0x806E0, B = 0x506E0;
  const SkipCase cases[] = {
      // 12: LPDDR3, or W bit 0 without DDR4
      {12, 2, 0, 0, 0, 0, B, 0, 1, false},
      {12, 1, 1, 0, 0, 0, B, 0, 1, false},
      {12, 0, kAll, 0, 0, 0, B, 0, 1, true},
      // 14..17 on W bits 1, 3, 4, 5
      {14, 0, 1u << 1, 0, 0, 0, B, 0, 1, false},
      {15, 0, 1u << 1, 0, 0, 0, B, 0, 1, true},
      {17, 0, 1u << 5, 0, 0, 0, B, 0, 1, false},
      // 18: LPDDR3 and bit 6 of byte 0x44
      {18, 2, 0, 0, 0x40, 0, B, 0, 1, false},
      {18, 2, kAll, 0, 0xBF, 0, B, 0, 1, true},
      // 21: W bit 6 and (DDR4 or F)
      {21, 0, 1u << 6, 0, 0, 0, B, 0, 1, false},
      {21, 2, 1u << 6, 0, 0, 2133, A, 0, 1, false},
      {21, 2, 1u << 6, 0, 0, 2133, B, 0, 1, true},   // F needs class A
      {21, 2, 1u << 6, 0, 0, 1867, A2, 0, 1, true},  // F needs 2133 or more
      {21, 1, 1u << 6, 0, 0, 2133, A, 0, 1, true},
      // 22: E bit 3 and F
      {22, 2, 0, 0x08, 0, 2400, A2, 0, 1, false},
      {22, 2, 0, 0xF7, 0, 2400, A2, 0, 1, true},
      {22, 0, 0, 0x08, 0, 2400, A, 0, 1, true},
      // 27: W bit 12 and not DDR3
      {27, 2, 1u << 12, 0, 0, 0, B, 0, 1, false},
      {27, 1, 1u << 12, 0, 0, 0, B, 0, 1, true},
      // 29 on W bit 13, 30 on W bit 31 with DDR4
      {29, 0, 1u << 13, 0, 0, 0, B, 0, 1, false},
      {30, 0, 1u << 31, 0, 0, 0, B, 0, 1, false},
      {30, 1, 1u << 31, 0, 0, 0, B, 0, 1, true},
      // 39 on W bit 22 with LPDDR3, 41 on W bit 22 alone
      {39, 0, 1u << 22, 0, 0, 0, B, 0, 1, true},
      {41, 0, 1u << 22, 0, 0, 0, B, 0, 1, false},
      // 40 and 42: E bits 0 and 1, DDR4, and a CPU outside class A (P)
      {40, 0, 0, 0x01, 0, 0, B, 0, 1, false},
      {40, 0, 0, 0x01, 0, 0, A, 0, 1, true},
      {40, 1, 0, 0x01, 0, 0, B, 0, 1, true},
      {42, 0, 0, 0x02, 0, 0, B, 0, 1, false},
      {42, 0, 0, 0x01, 0, 0, B, 0, 1, true},
      {42, 0, 0, 0x02, 0, 0, A2, 0, 1, true},
      // 46 on E bit 2; 48 on W bit 25 without LPDDR3; 49 on W bit 29 with LPDDR3
      {46, 1, 0, 0x04, 0, 0, B, 0, 1, false},
      {48, 2, 1u << 25, 0, 0, 0, B, 0, 1, true},
      {49, 2, 1u << 29, 0, 0, 0, B, 0, 1, false},
      {49, 0, 1u << 29, 0, 0, 0, B, 0, 1, true},
      // 58 on W bit 28
      {58, 0, ~(1u << 28), 0, 0, 0, B, 0, 1, true},
      // 59: all but pass 0 of pass mode 3
      {59, 0, 0, 0, 0, 0, A, 3, 0, true},
      {59, 0, 0, 0, 0, 0, A, 3, 1, false},
      {59, 0, 0, 0, 0, 0, A, 1, 0, false},
      // 60 without LPDDR3; 61 with DDR4
      {60, 2, 0, 0, 0, 0, B, 0, 1, true},
      {60, 1, 0, 0, 0, 0, B, 0, 1, false},
      {61, 1, 0, 0, 0, 0, B, 0, 1, true},
      // 64 only with pass mode 3, in either pass
      {64, 0, kAll, 0, 0, 0, A, 3, 0, false},
      {64, 0, kAll, 0, 0, 0, A, 0, 1, true},
      {64, 0, kAll, 0, 0, 0, A, 2, 1, true},
      // 73: W bit 30 on a class-A CPU
      {73, 0, 1u << 30, 0, 0, 0, A, 0, 1, false},
      {73, 0, 1u << 30, 0, 0, 0, B, 0, 1, true},
      {73, 0, ~(1u << 30), 0, 0, 0, A, 0, 1, true},
      // ids without a rule, and the feature ids asked by steps, always run
      {0, 3, 0, 0, 0, 0, B, 0, 1, false},
      {26, 0, kAll, 0xFF, 0xFF, 0, B, 0, 1, true},  // StepEnableId26 is 0
      {67, 0, 0, 0, 0, 0, B, 0, 1, false},
      {71, 0, 0, 0, 0, 0, B, 0, 1, false},
      {76, 0, 0, 0, 0, 0, B, 0, 1, false},
  };
  for (const SkipCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << c.id << " dram " << c.dram << " w 0x" << std::hex << c.w);
    context->Results.DramType = c.dram;
    PutConfig32(context.get(), 0x3C, c.w);
    context->Settings.Config[0xE0] = c.e;
    context->Settings.Config[0x44] = c.o44;
    context->Results.DataRate = c.dataRate;
    context->Settings.CpuSignature = c.cpu;
    context->Settings.NotCpuClassA = (c.cpu == A || c.cpu == A2) ? 0 : 1;
    context->Settings.Config[0xC5] = c.passMode;
    shadow->Pass = c.pass;
    rec.asked.clear();
    EXPECT_EQ(ShouldSkipStep(context.get(), c.id) != 0, c.skip);
    EXPECT_EQ(rec.asked, std::vector<UINT32>{c.id});  // the platform is asked every time
  }
}

TEST_F(SequencerTest, SkipRuleOrsThePlatformFilter) {
  context->Settings.StepEnableId26 = 1;
  EXPECT_EQ(ShouldSkipStep(context.get(), 26), 0u);
  rec.filter = [](UINT32 id) { return id == 26 ? 5u : 0u; };
  EXPECT_NE(ShouldSkipStep(context.get(), 26), 0u);
  EXPECT_EQ(ShouldSkipStep(context.get(), 25), 0u);
}

}  // namespace
