// Whole boots of the simulated board with the DDR I/O set-up (entry 6) and the
// compensation recentring (entry 40) in the walk: DDR4, DDR3 and LPDDR3 on both channels,
// and a fast boot from the full boot's saved record.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sim/platform/board.h"
#include "sim/platform/boot.h"
#include "sim/platform/compensation_trace.h"
#include "sim/platform/json.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdKind;

constexpr uint16_t kSetUp = 0xDD23;
constexpr uint16_t kRecentre = 0xDD41;

bool Ran(const sim::BootResult &r, uint16_t checkpoint) {
  return std::find(r.checkpoints.begin(), r.checkpoints.end(), checkpoint) != r.checkpoints.end();
}

std::vector<sim::CompensationCodes> Codes(const sim::BootResult &r) {
  return sim::ReadCompensationCodes(*r.machine, sim::kMcRegisterBase);
}

uint32_t CodeOf(const std::vector<sim::CompensationCodes> &codes, uint8_t setting, size_t k = 0) {
  for (const auto &c : codes)
    if (c.setting == setting) return c.codes.at(k);
  ADD_FAILURE() << "no setting " << int(setting);
  return 0;
}

TEST(DdrIoBoot, FullBootsOfEveryMemoryType) {
  struct Case {
    const char *name;
    SpdKind kind;
    bool builtIn;  // the board's own modules
  } cases[] = {{"DDR4", SpdKind::Ddr4, true}, {"DDR3", SpdKind::Ddr3, false}, {"LPDDR3", SpdKind::Lpddr3Type0F, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    sim::BootOptions options;
    if (!k.builtIn)
      for (int ch = 0; ch < 2; ch++) options.spd[{ch, 0}] = SpdBuilder(k.kind).Build();
    const sim::BootResult r = sim::Boot(options);
    ASSERT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
    EXPECT_TRUE(Ran(r, kSetUp));
    EXPECT_TRUE(Ran(r, kRecentre));
    // Both channels' lanes were set up (lane 0x70 of lane 0), and the codes the unit left
    // sit inside the band every later step relies on.
    for (uint32_t base : {0x0070u, 0x0170u})
      EXPECT_FALSE(r.machine->Writes(sim::Space::Mmio, sim::kMcRegisterBase + base).empty()) << std::hex << base;
    const auto codes = Codes(r);
    EXPECT_GE(CodeOf(codes, 4), 16u);
    EXPECT_LE(CodeOf(codes, 4), 48u);
    for (uint8_t setting : {0, 23, 24, 30}) {
      EXPECT_GE(CodeOf(codes, setting), 3u) << int(setting);
      EXPECT_LE(CodeOf(codes, setting), 60u) << int(setting);
    }
  }
}

// A fast boot runs the set-up again but not the recentring, and its restored targets make
// the unit report the full boot's codes.
TEST(DdrIoBoot, FastBootEndsWithTheFullBootsCodes) {
  sim::BootSequence sequence;
  sim::BootOptions full;
  const sim::BootResult first = sequence.Boot(full);
  ASSERT_TRUE(first.ReachedInstallPeiMemory()) << first.EndDescription();
  const auto firstCodes = Codes(first);
  sim::BootOptions fast;
  fast.boot = sim::BootKind::Fast;
  const sim::BootResult second = sequence.Boot(fast);
  ASSERT_TRUE(second.ReachedInstallPeiMemory()) << second.EndDescription();
  EXPECT_TRUE(Ran(second, kSetUp));
  EXPECT_FALSE(Ran(second, kRecentre));
  const auto secondCodes = Codes(second);
  ASSERT_EQ(secondCodes.size(), firstCodes.size());
  for (size_t i = 0; i < firstCodes.size(); i++)
    EXPECT_EQ(secondCodes[i].codes, firstCodes[i].codes) << int(firstCodes[i].setting);
}

TEST(DdrIoBoot, CompensationTraceAndLog) {
  const uint32_t registers[5] = {0x2A5 | 21u << 20 | 33u << 26, 40 | 42u << 26, 12 | 30u << 12 | 31u << 18,
                                 0, 5 | 28u << 11 | 29u << 17};
  const auto codes = sim::DecodeCompensationCodes(registers);
  sim::JsonWriter j;
  j.BeginObject();
  sim::WriteCompensationJson(j, codes);
  j.EndObject();
  const std::string text = j.Text();
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\n') compact += c;
  EXPECT_NE(compact.find("{\"setting\":0,\"codes\":[37,1]}"), std::string::npos) << text;
  EXPECT_NE(compact.find("{\"setting\":1,\"codes\":[21]}"), std::string::npos) << text;
  EXPECT_NE(compact.find("{\"setting\":4,\"codes\":[40,42]}"), std::string::npos) << text;
  EXPECT_NE(compact.find("{\"setting\":24,\"codes\":[28,29]}"), std::string::npos) << text;
  EXPECT_NE(compact.find("{\"setting\":27,\"codes\":[12]}"), std::string::npos) << text;
  const std::string log = sim::FormatCompensationCodes(codes);
  EXPECT_NE(log.find(" 4: 40/42"), std::string::npos) << log;
  EXPECT_NE(log.find(" 1: 21 "), std::string::npos) << log;
}

}  // namespace
