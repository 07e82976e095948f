// premem-sim's JSON trace and the options that shape a boot, through the real command:
// the keys scripts rely on, the step walk, the registers the module wrote, HOB contents,
// several boots with the saved record handed on, and --set/--pci/--cpu/--sim reaching
// the module.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "memory/saved_data.h"
#include "support/cli_runner.h"
#include "support/json_reader.h"

namespace {

using clitest::RunResult;
using clitest::RunSim;
using clitest::Slurp;
using clitest::TempPath;
using testjson::Value;

// Runs the command with --json and returns the trace (a test failure when there is none).
struct Traced {
  RunResult run;
  Value trace;
};
Traced RunTraced(const std::string &args, const std::string &name = "trace.json") {
  const std::string path = TempPath(name);
  Traced t{RunSim("--quiet " + args + " --json " + path), {}};
  std::string error;
  const std::string text = Slurp(path);
  std::remove(path.c_str());
  auto parsed = testjson::Parse(text, &error);
  EXPECT_TRUE(parsed.has_value()) << args << ": " << error << "\n" << t.run.err;
  if (parsed) t.trace = std::move(*parsed);
  return t;
}

// The step entries of one walk, by entry index.
std::vector<const Value *> Walk(const Value &boot, uint64_t walk) {
  std::vector<const Value *> entries;
  for (const Value &s : boot["steps"].items)
    if (s["walk"].Uint() == walk) entries.push_back(&s);
  return entries;
}

std::vector<uint64_t> RanEntries(const Value &boot) {
  std::vector<uint64_t> ran;
  for (const Value &s : boot["steps"].items)
    if (s["ran"].boolean) ran.push_back(s["index"].Uint());
  return ran;
}

bool Ran(const Value &boot, uint64_t index) {
  for (uint64_t i : RanEntries(boot))
    if (i == index) return true;
  return false;
}

const Value *Register(const Value &boot, const std::string &block, uint64_t offset, uint64_t width) {
  for (const Value &r : boot["registers"].items)
    if (r["block"].text == block && r["offset"].Uint() == offset && r["width"].Uint() == width) return &r;
  return nullptr;
}

constexpr uint64_t kDecodeEntry = 3;     // StepDecodeSpdAndTimings: full path only
constexpr uint64_t kFastCheckEntry = 0;  // ValidateFastBoot: fast path only

TEST(PrememSimTrace, HasTheContractKeysAndRepeatsForTheSameSeed) {
  const std::string path = TempPath("a.json"), again = TempPath("b.json");
  const RunResult r = RunSim("--quiet --seed 3 --json " + path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::CountLines(r.out), 1u) << "--quiet prints only the status line:\n" << r.out;
  const std::string text = Slurp(path);
  std::string error;
  const auto trace = testjson::Parse(text, &error);
  ASSERT_TRUE(trace) << error;
  using K = Value::Kind;
  const std::pair<const char *, K> keys[] = {
      {"boot", K::String},         {"boot_mode", K::Number},      {"seed", K::Number},
      {"boot_count", K::Number},   {"post_codes", K::Array},      {"checkpoints", K::Array},
      {"status_codes", K::Array},  {"ppis_installed", K::Array},  {"ppi_names", K::Array},
      {"hobs", K::Array},          {"install_pei_memory", K::Object}, {"resets", K::Array},
      {"memory_init_status", K::Number}, {"dimms", K::Array},     {"end", K::String},
      {"elapsed_ps", K::Number},   {"steps", K::Array},           {"registers", K::Array},
      {"register_writes", K::Object}, {"test_engine", K::Object}, {"virtual_time_us", K::Number},
  };
  for (const auto &[key, kind] : keys) {
    ASSERT_TRUE(trace->Has(key)) << key;
    EXPECT_EQ((*trace)[key].kind, kind) << key;
  }
  EXPECT_FALSE(trace->Has("boots")) << "one requested boot";
  EXPECT_EQ((*trace)["seed"].Uint(), 3u);
  const Value &engine = (*trace)["test_engine"];
  EXPECT_TRUE(engine["runs"].kind == K::Number && engine["failing_runs"].kind == K::Number);
  EXPECT_EQ(engine["per_channel"].size(), 2u);
  EXPECT_NE(text.find("\"C133FE57-17C7-4B09-8B3C-97C189D0AB8D\""), std::string::npos);  // policy PPI

  RunSim("--quiet --seed 3 --json " + again);
  EXPECT_EQ(Slurp(again), text) << "same seed, same trace";
  std::remove(path.c_str());
  std::remove(again.c_str());
}

// The rank-margin check (entry 49, step-enable bit 30) off: on the untrained board it
// asks for a second walk.
constexpr const char *kOneWalk = "--set MemoryConfig:0x3C=0x3FFFFFFF";

TEST(PrememSimTrace, StepsListEveryEntryOfTheWalkWithWhatRanAndItsTime) {
  const Traced t = RunTraced(kOneWalk);
  ASSERT_EQ(t.run.status, 0) << t.run.err;
  const Value &steps = t.trace["steps"];
  ASSERT_EQ(steps.size(), 66u) << "one walk of the 66 entries";
  uint64_t stepsUs = 0;
  for (uint64_t i = 0; i < 66; ++i) {
    const Value &s = steps[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.Keys().front(), "walk");
    EXPECT_EQ(s["walk"].Uint(), 0u);
    EXPECT_EQ(s["index"].Uint(), i);
    EXPECT_EQ(s["post_code"].Uint() >> 8, 0xDDu);
    EXPECT_FALSE(s["name"].text.empty());
    // What did not run has no result and no time: absent is never a guess.
    EXPECT_EQ(s.Has("result"), s["ran"].boolean);
    EXPECT_EQ(s.Has("virtual_us"), s["ran"].boolean);
    if (s["empty"].boolean) {
      EXPECT_FALSE(s["ran"].boolean);
    }
    if (s["ran"].boolean) stepsUs += static_cast<uint64_t>(s["virtual_us"].Double() * 1000);
  }
  const Value &decode = steps[kDecodeEntry];
  EXPECT_EQ(decode["name"].text, "StepDecodeSpdAndTimings");
  EXPECT_EQ(decode["post_code"].Uint(), 0xDD20u);
  EXPECT_EQ(decode["id"].Uint(), 3u);
  EXPECT_TRUE(decode["ran"].boolean);
  EXPECT_EQ(decode["result"].Uint(), 0u);
  EXPECT_GT(decode["virtual_us"].Double(), 0.0);
  EXPECT_EQ(steps[6]["name"].text, "InitializeDdrIo");
  EXPECT_FALSE(steps[kFastCheckEntry]["ran"].boolean) << "a full boot does not validate a fast boot";
  EXPECT_TRUE(steps[65]["ran"].boolean);
  EXPECT_EQ(steps[65]["name"].text, "FinishMemoryInit");
  EXPECT_GT(stepsUs, 0u);
  EXPECT_LT(stepsUs, static_cast<uint64_t>(t.trace["virtual_time_us"].Double() * 1000));
}

// A walk's failing step is the one that shows the result; the walk ends there.
TEST(PrememSimTrace, AFailingStepShowsItsResultAndEndsTheWalk) {
  const Traced t = RunTraced(std::string("--sim mc-normal-mode-stuck=1 ") + kOneWalk);
  EXPECT_EQ(t.run.status, 1);
  const std::vector<uint64_t> ran = RanEntries(t.trace);
  ASSERT_FALSE(ran.empty());
  EXPECT_EQ(ran.back(), 65u);
  const Value &finish = t.trace["steps"][65];
  EXPECT_EQ(finish["name"].text, "FinishMemoryInit");
  EXPECT_EQ(finish["result"].Uint(), 1u) << "normal mode never reached: a time-out";
  for (uint64_t i : ran)
    if (i != 65) {
      EXPECT_EQ(t.trace["steps"][i]["result"].Uint(), 0u) << i;
    }
}

TEST(PrememSimTrace, RegistersHoldTheFinalValuesOfWhatTheModuleWrote) {
  // The channel timing words of a default boot; then the same boot with turnaround
  // overrides for word 0 field 0 (bits 0-5) and word 3 field 3 (bits 24-29): only those
  // fields change, on both channels.
  const Traced plain = RunTraced("", "plain.json");
  const Traced t = RunTraced("--set MemoryConfig:0xE4=5 --set MemoryConfig:0xF3=9");
  ASSERT_EQ(t.run.status, 0) << t.run.err;
  for (uint64_t channel : {0u, 1u}) {
    SCOPED_TRACE(channel);
    const uint64_t base = 0x400 * channel;
    for (uint64_t timing : {0x4000u, 0x4004u}) {
      const Value *word = Register(plain.trace, "mc", timing + base, 4);
      ASSERT_TRUE(word) << std::hex << timing;
      EXPECT_NE((*word)["value"].Uint(), 0u);
    }
    const Value *plain0 = Register(plain.trace, "mc", 0x400C + base, 4);
    const Value *plain3 = Register(plain.trace, "mc", 0x4018 + base, 4);
    const Value *word0 = Register(t.trace, "mc", 0x400C + base, 4);
    const Value *word3 = Register(t.trace, "mc", 0x4018 + base, 4);
    ASSERT_TRUE(plain0 && plain3 && word0 && word3);
    EXPECT_NE((*plain0)["value"].Uint() & 0x3F, 5u) << "the override must change something";
    EXPECT_EQ((*word0)["value"].Uint(), ((*plain0)["value"].Uint() & ~0x3Full) | 5u);
    EXPECT_EQ((*word3)["value"].Uint(), ((*plain3)["value"].Uint() & ~(0x3Full << 24)) | 9u << 24);
  }
  // The front end's byte at 0:31.2 register 0xA2, written through the index/data ports.
  bool found = false;
  for (const Value &r : t.trace["registers"].items)
    if (r["block"].text == "pci" && r["bus"].Uint() == 0 && r["dev"].Uint() == 31 && r["fun"].Uint() == 2 &&
        r["offset"].Uint() == 0xA2 && r["width"].Uint() == 1)
      found = true;
  EXPECT_TRUE(found);
  std::set<std::string> blocks;
  for (const Value &r : t.trace["registers"].items) blocks.insert(r["block"].text);
  for (const std::string &block : blocks) {
    EXPECT_GT(t.trace["register_writes"][block].Uint(), 0u) << block;
  }
  EXPECT_GE(t.trace["register_writes"]["mc"].Uint(), 4u);
}

TEST(PrememSimTrace, HobsCarryTheirRangesAndData) {
  const Traced t = RunTraced("");
  ASSERT_EQ(t.run.status, 0) << t.run.err;
  bool installedRangeIsSystemMemory = false, sawAllocation = false, sawSavedRecord = false;
  const uint64_t pemBase = t.trace["install_pei_memory"]["base"].Uint();
  for (const Value &h : t.trace["hobs"].items) {
    switch (h["type"].Uint()) {
      case 3:  // resource descriptor
        ASSERT_TRUE(h.Has("resource_type") && h.Has("base") && h.Has("size") && h.Has("attributes"));
        if (h["resource_type"].Uint() == 0 && h["base"].Uint() <= pemBase &&
            pemBase < h["base"].Uint() + h["size"].Uint())
          installedRangeIsSystemMemory = true;
        break;
      case 2:  // memory allocation
        ASSERT_TRUE(h.Has("base") && h.Has("size") && h.Has("memory_type"));
        sawAllocation = true;
        break;
      case 4:  // GUID extension: its data in hex, two digits a byte, within the HOB
        ASSERT_TRUE(h.Has("data"));
        EXPECT_LE(h["data"].text.size() / 2, h["length"].Uint() - 24);
        if (h["name"].text == "SavedTrainingDataHobGuid") {
          sawSavedRecord = true;
          // The record starts with its size word, 6245 = 0x1865, little-endian.
          EXPECT_EQ(h["data"].text.substr(0, 8), "65180000");
        }
        break;
    }
  }
  EXPECT_TRUE(installedRangeIsSystemMemory) << "the installed memory lies in a system-memory resource";
  EXPECT_TRUE(sawAllocation);
  EXPECT_TRUE(sawSavedRecord);
}

TEST(PrememSimBoots, FullThenFastTakesTheFastPathFromTheSavedRecord) {
  const Traced t = RunTraced("--boots full,fast");
  ASSERT_EQ(t.run.status, 0) << t.run.err;
  const Value &boots = t.trace["boots"];
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0]["boot"].text, "full");
  EXPECT_TRUE(Ran(boots[0], kDecodeEntry));
  EXPECT_FALSE(Ran(boots[0], kFastCheckEntry));
  EXPECT_EQ(boots[1]["boot"].text, "fast");
  EXPECT_TRUE(Ran(boots[1], kFastCheckEntry));
  EXPECT_EQ(boots[1]["steps"][kFastCheckEntry]["result"].Uint(), 0u);
  EXPECT_FALSE(Ran(boots[1], kDecodeEntry)) << "the fast path decodes no SPD";
  // The top level is the last boot (and the run's count and resets).
  EXPECT_EQ(t.trace["boot_count"].Uint(), 2u);
  for (const std::string &key : boots[1].Keys())
    if (key != "boot_count" && key != "resets") {
      EXPECT_TRUE(t.trace[key] == boots[1][key]) << key;
    }
}

TEST(PrememSimBoots, ASavedRecordFileGivesTheSameSecondBootAndAFlippedByteTheFullPath) {
  const std::string record = TempPath("saved.rec"), flipped = TempPath("flipped.rec");
  const Traced both = RunTraced("--boots full,fast", "both.json");
  ASSERT_EQ(RunSim("--quiet --boot full --record-out " + record).status, 0);
  const std::string bytes = Slurp(record);
  ASSERT_EQ(bytes.size(), SavedTrainingDataSize);

  const Traced second = RunTraced("--boot fast --record-in " + record, "second.json");
  ASSERT_EQ(second.run.status, 0) << second.run.err;
  const Value &expected = both.trace["boots"][1];
  for (const std::string &key : expected.Keys())
    if (key != "boot_count" && key != "resets") {
      EXPECT_TRUE(second.trace[key] == expected[key]) << key;
    }
  EXPECT_FALSE(Ran(second.trace, kDecodeEntry));

  // One flipped byte fails the record's CRC: the module itself falls back to a full boot.
  std::string broken = bytes;
  broken[100] = static_cast<char>(broken[100] ^ 0x01);
  std::ofstream(flipped, std::ios::binary) << broken;
  const Traced full = RunTraced("--boot fast --record-in " + flipped, "flipped.json");
  ASSERT_EQ(full.run.status, 0) << full.run.err;
  EXPECT_TRUE(Ran(full.trace, kDecodeEntry));
  EXPECT_FALSE(Ran(full.trace, kFastCheckEntry));
  std::remove(record.c_str());
  std::remove(flipped.c_str());
}

// Each option reaches what the module reads: a config-block field, a PCI register of the
// board, the processor's signature, a simulation setting.
TEST(PrememSimOptions, EachReachesTheModule) {
  // Pass mode 3 (both passes): two walks of the table.
  const Traced passes = RunTraced(std::string("--set MemoryConfig:0xC5=3 ") + kOneWalk);
  EXPECT_EQ(passes.trace["steps"].size(), 132u);
  EXPECT_TRUE(Walk(passes.trace, 1).size() == 66u && (*Walk(passes.trace, 1)[65])["ran"].boolean);
  // A lower maximum data rate: the DIMMs run at 1600.
  const Traced slower = RunTraced("--set MemoryConfig:0x4C=1600");
  EXPECT_EQ(slower.trace["dimms"][0]["data_rate"].Uint(), 1600u);
  // Permanent memory of 32 MB instead of 64.
  const Traced smaller = RunTraced("--set HostServicesConfig:0x100=0x2000000");
  EXPECT_EQ(smaller.trace["install_pei_memory"]["length"].Uint(), 0x2000000u);

  // The host bridge's capability registers: without DDR4 allowed (0xE8) the capability
  // step refuses the DIMMs (14); with the one-channel bit (0xE4 bit 12) channel 1 is off.
  const Traced noDdr4 = RunTraced("--pci 0:0.0:0xE8=0");
  EXPECT_EQ(noDdr4.run.status, 1);
  EXPECT_EQ(noDdr4.trace["steps"][5]["name"].text, "ApplyControllerCapabilities");
  EXPECT_EQ(noDdr4.trace["steps"][5]["result"].Uint(), 14u);
  const Traced oneChannel = RunTraced("--pci 0:0.0:0xE4=0x1001");
  EXPECT_EQ(oneChannel.trace["dimms"][0]["status"].text, "present");
  EXPECT_EQ(oneChannel.trace["dimms"][2]["status"].text, "disabled");

  // A record saved under another processor does not take the fast path; under the same
  // one it does.
  const std::string record = TempPath("cpu.rec");
  ASSERT_EQ(RunSim("--quiet --cpu 0x506E3 --record-out " + record).status, 0);
  const Traced otherCpu = RunTraced("--boot fast --record-in " + record);
  EXPECT_TRUE(Ran(otherCpu.trace, kDecodeEntry));
  const Traced sameCpu = RunTraced("--boot fast --cpu 0x506E3 --record-in " + record);
  EXPECT_TRUE(Ran(sameCpu.trace, kFastCheckEntry));
  EXPECT_FALSE(Ran(sameCpu.trace, kDecodeEntry));
  std::remove(record.c_str());
  // --sim: see AFailingStepShowsItsResultAndEndsTheWalk.
}

}  // namespace
