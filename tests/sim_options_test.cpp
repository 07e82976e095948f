// The tables behind premem-sim's --set and --sim: the config-block field layout taken
// from the project's headers, and the simulation settings the models declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "sim/hw/sim_settings.h"
#include "sim/platform/config_blocks.h"
#include "sim/platform/config_fields.h"
#include "sim/platform/policy.h"

namespace {

// A header that moves a field, or an inventory size that shrinks a block, shows here
// rather than as a --set that writes into the next block.
TEST(ConfigFieldLayout, FieldsLieInsideTheirBlocksAndDoNotOverlap) {
  size_t blocksWithFields = 0;
  for (const sim::ConfigBlockInfo &info : sim::ConfigBlockInventory()) {
    SCOPED_TRACE(info.name);
    std::vector<sim::ConfigField> fields(sim::ConfigFieldsOf(info.name).begin(), sim::ConfigFieldsOf(info.name).end());
    blocksWithFields += !fields.empty();
    std::sort(fields.begin(), fields.end(), [](const auto &a, const auto &b) { return a.offset < b.offset; });
    std::set<std::string> names;
    for (size_t i = 0; i < fields.size(); ++i) {
      const sim::ConfigField &f = fields[i];
      SCOPED_TRACE(f.name);
      EXPECT_TRUE(names.insert(f.name).second) << "declared twice";
      EXPECT_TRUE(f.width == 1 || f.width == 2 || f.width == 4 || f.width == 8);
      EXPECT_GE(f.offset, sim::kConfigBlockHeaderSize);
      EXPECT_LE(f.offset + f.width, info.size);
      if (i + 1 < fields.size()) {
        EXPECT_LE(f.offset + f.width, fields[i + 1].offset) << "overlaps " << fields[i + 1].name;
      }
    }
  }
  EXPECT_EQ(blocksWithFields, 5u) << "the blocks whose layout the headers declare";
}

TEST(SimSettings, DeclarationsAreWellFormed) {
  const auto list = sim::SimSettingList();
  ASSERT_FALSE(list.empty());
  for (const sim::SimSettingInfo *s : list) {
    SCOPED_TRACE(s->name);
    EXPECT_LE(s->min, s->defaultValue);
    EXPECT_LE(s->defaultValue, s->max);
    EXPECT_GT(std::string(s->meaning).size(), 10u);
    for (const char *c = s->name; *c; ++c) EXPECT_TRUE(std::islower(*c) || std::isdigit(*c) || *c == '-') << *c;
    EXPECT_EQ(sim::FindSimSetting(s->name), s);
  }
}

}  // namespace
