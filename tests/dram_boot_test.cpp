// Whole boots with the DRAM devices seated: every memory type initialises in its order with
// no violation and the devices hold the words the boot saved for the next one; a fast boot
// re-initialises them with the same words, a warm boot keeps them; forced zeroing writes
// every rank; the trace carries the devices' records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "dram_rig.h"
#include "guids.h"
#include "memory/host_services.h"
#include "memory/saved_data.h"
#include "sim/platform/boot.h"
#include "sim/platform/dram_trace.h"
#include "sim/platform/json.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdKind;

// Full and fast boots below must record this checkpoint exactly once, a warm boot not at all.
constexpr uint16_t kDramInitCheckpoint = 0xDD26;
constexpr uint16_t kRestoredChannelsCheckpoint = 0xDD70;

// Takes the saved record out of a finished boot. A record shorter than the structure fails the
// check, but the copy stops at its end and the rest stays zero. EXPECT is used because ASSERT
// cannot return from a function that has a result.
SavedTrainingData SavedRecord(const sim::BootResult &boot) {
  SavedTrainingData saved{};
  const std::vector<uint8_t> record = boot.SavedTrainingDataRecord();
  EXPECT_GE(record.size(), sizeof(saved));  // the HOB pads the record
  std::memcpy(&saved, record.data(), std::min(record.size(), sizeof(saved)));
  return saved;
}

// Every rank is initialised and holds, as received, the words the boot saved.
void ExpectDevicesHoldTheSavedWords(const sim::BootResult &boot) {
  const SavedTrainingData saved = SavedRecord(boot);
  // With no ranks the loop would check nothing and pass.
  ASSERT_FALSE(boot.dram.ranks.empty());
  for (const sim::DramReport::Rank &r : boot.dram.ranks) {
    SCOPED_TRACE("ch" + std::to_string(r.channel) + " rank" + std::to_string(r.rank));
    EXPECT_TRUE(r.initialised);
    // Ranks are numbered across the channel, two to a DIMM: rank 3 is DIMM 1, second rank.
    const RankState &words = saved.Channels[r.channel].Dimms[r.rank / 2].Ranks[r.rank & 1];
    // Mode registers compared per memory type; the last list serves DDR3, whose MR3 is not
    // compared.
    const std::vector<unsigned> numbers = r.kind == sim::DramKind::Lpddr3 ? std::vector<unsigned>{1, 2, 3}
                                          : r.kind == sim::DramKind::Ddr4 ? std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}
                                                                         : std::vector<unsigned>{0, 1, 2};
    for (unsigned mr : numbers) {
      // Presence comes first because at() throws on a missing register.
      ASSERT_EQ(r.modeRegisters.count(mr), 1u) << "MR" << mr;
      EXPECT_EQ(r.modeRegisters.at(mr), +words.ModeRegister[mr]) << "MR" << mr;
    }
    // In DDR4 MR6, bits 0-5 are the VrefDQ value and bit 6 its range. Bit 7 switches training
    // mode, so it is masked off on both sides.
    for (size_t lane = 0; lane < r.deviceMr6.size(); lane++)
      EXPECT_EQ(r.deviceMr6[lane] & 0x7F, words.DeviceMr6[lane] & 0x7F) << "device " << lane;
  }
}

sim::BootOptions OnBothChannels(const sim::SpdBytes &module) {
  sim::BootOptions options;
  options.spd[{0, 0}] = module;
  options.spd[{1, 0}] = module;
  return options;
}

TEST(DramBoot, FullBootsOfEachTypeInitialiseInOrderAndHoldTheSavedWords) {
  struct Case {
    const char *name;
    sim::BootOptions options;
  };
  // Byte 63 bit 0 marks the DDR3 module as address-mirrored, so its odd ranks match the saved
  // words only if the swapped lines are allowed for.
  const Case cases[] = {
      {"default DDR4 board", {}},
      {"DDR3 dual rank", OnBothChannels(SpdBuilder(SpdKind::Ddr3).Organization(8, 2).Byte(63, 1).Build())},
      {"LPDDR3", OnBothChannels(SpdBuilder(SpdKind::Lpddr3Type0F).Build())},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    sim::BootOptions options = k.options;
    // One walk: on the untrained board the rank-margin check (step-enable bit 30) walks again.
    options.shape = [](sim::Platform &p) {
      // Only bit 30 is cleared; a second walk would break the count of exactly one initialisation
      // below.
      p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE,
                        p.policy().GetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE) & ~(1u << 30));
    };
    const sim::BootResult boot = sim::Boot(options);
    ASSERT_TRUE(boot.ReachedInstallPeiMemory()) << boot.EndDescription();
    EXPECT_EQ(std::count(boot.checkpoints.begin(), boot.checkpoints.end(), kDramInitCheckpoint), 1);
    EXPECT_TRUE(boot.dram.violations.empty()) << dramtest::Describe(boot.dram.violations);
    ExpectDevicesHoldTheSavedWords(boot);
  }
}

TEST(DramBoot, AFastBootReinitialisesWithTheSameWordsAndAWarmBootKeepsThem) {
  // The order of the three boots matters: the fast and warm boots build on what the sequence
  // carries over from the full one.
  sim::BootSequence sequence;
  const sim::BootResult full = sequence.Boot({});
  ASSERT_TRUE(full.ReachedInstallPeiMemory()) << full.EndDescription();

  sim::BootOptions fast;
  fast.boot = sim::BootKind::Fast;
  const sim::BootResult again = sequence.Boot(fast);
  ASSERT_TRUE(again.ReachedInstallPeiMemory()) << again.EndDescription();
  EXPECT_EQ(std::count(again.checkpoints.begin(), again.checkpoints.end(), kDramInitCheckpoint), 1);
  EXPECT_TRUE(again.dram.violations.empty()) << dramtest::Describe(again.dram.violations);
  // Equal sizes let one index serve both reports in the loop.
  ASSERT_EQ(again.dram.ranks.size(), full.dram.ranks.size());
  for (size_t i = 0; i < full.dram.ranks.size(); i++) {
    EXPECT_TRUE(again.dram.ranks[i].initialised);
    EXPECT_EQ(again.dram.ranks[i].modeRegisters, full.dram.ranks[i].modeRegisters);
    // Compares whole bytes, bit 7 included, with the full boot's devices and not with the saved
    // record.
    EXPECT_EQ(again.dram.ranks[i].deviceMr6, full.dram.ranks[i].deviceMr6);
  }

  sim::BootOptions warm;
  warm.boot = sim::BootKind::Warm;
  const sim::BootResult kept = sequence.Boot(warm);
  ASSERT_TRUE(kept.ReachedInstallPeiMemory()) << kept.EndDescription();
  EXPECT_EQ(std::count(kept.checkpoints.begin(), kept.checkpoints.end(), kDramInitCheckpoint), 0);
  EXPECT_EQ(std::count(kept.checkpoints.begin(), kept.checkpoints.end(), kRestoredChannelsCheckpoint), 1);
  // A reset would lose the mode registers compared below, so no reset level may be recorded.
  EXPECT_TRUE(kept.platform->dramResetLevels.empty()) << "the DRAM keeps its contents";
  for (size_t i = 0; i < full.dram.ranks.size(); i++) {
    EXPECT_TRUE(kept.dram.ranks[i].initialised);
    EXPECT_EQ(kept.dram.ranks[i].modeRegisters, full.dram.ranks[i].modeRegisters);
  }
}

TEST(DramBoot, ForcedZeroingWritesEveryRankAndTheTraceSaysSo) {
  // Two ranks of x8 devices on both channels give the four ranks expected below, with devices 0 to
  // 7 in each.
  sim::BootOptions options = OnBothChannels(SpdBuilder(SpdKind::Ddr4).Organization(8, 2).Byte(131, 1).Build());
  options.shape = [](sim::Platform &p) {
    const uint32_t bits = p.policy().GetU32(HostServicesConfigGuid, HSC_OFFSET_OPTIONS);
    // The OR keeps the option bits already set.
    p.policy().SetU32(HostServicesConfigGuid, HSC_OFFSET_OPTIONS, bits | HSC_OPTION_WARM_FAST_PATH);
  };
  const sim::BootResult boot = sim::Boot(options);
  ASSERT_TRUE(boot.ReachedInstallPeiMemory()) << boot.EndDescription();
  ASSERT_EQ(boot.dram.ranks.size(), 4u);
  // A fraction: 1.0 means the whole rank was written.
  for (const sim::DramReport::Rank &r : boot.dram.ranks) EXPECT_DOUBLE_EQ(r.written, 1.0);

  sim::JsonWriter json;
  // The trace writer adds members to an object that the caller opens and closes.
  json.BeginObject();
  sim::WriteDramTraceJson(json, boot.dram);
  json.EndObject();
  std::string text;
  // Whitespace is dropped so that the searches below don't depend on the writer's indentation,
  // only on key order.
  for (char c : json.Text())
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  EXPECT_NE(text.find("\"jedec_violations\":[]"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("{\"channel\":1,\"rank\":1,\"fraction\":1}"), std::string::npos);
  // Device 7 is the last x8 device of a 64-bit rank; its MR6 value is left open.
  EXPECT_NE(text.find("\"rank\":1,\"device\":7,\"mr\":{\"6\":"), std::string::npos) << "DDR4 VrefDQ per device";
  // The trailing comma makes the number match whole: without it, 21 would also be found in 210.
  EXPECT_NE(text.find("\"mr\":{\"0\":" + std::to_string(boot.dram.ranks[0].modeRegisters.at(0)) + ","),
            std::string::npos);
}

}  // namespace
