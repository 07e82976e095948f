// The tables behind premem-sim's --set and --sim: the config-block field layout taken
// from the project's headers, and the simulation settings the models declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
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

// Every config-block offset a header declares has its field in the layout, so that a
// field added to a header is settable at its width (range markers excepted).
TEST(ConfigFieldLayout, CoversEveryOffsetTheHeadersDeclare) {
  std::set<std::string> layout;
  for (const sim::ConfigBlockInfo &info : sim::ConfigBlockInventory())
    for (const sim::ConfigField &f : sim::ConfigFieldsOf(info.name)) {
      const std::string name = f.name;
      layout.insert(name.substr(0, name.find('[')));
    }
  const std::regex declaration(R"(constexpr\s+\w+\s+((MC|HB|HSC|GFX|RRC)_OFFSET_\w+)\s*=)");
  size_t declared = 0;
  for (const char *root : {"include", "memory", "chipset", "services", "pcie", "entry"}) {
    const std::filesystem::path dir = std::filesystem::path(PREMEM_SOURCE_DIR) / root;
    if (!std::filesystem::exists(dir)) continue;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.path().extension() != ".h") continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1].str();
        ++declared;
        if (name.ends_with("_FIRST") || name.ends_with("_LAST")) continue;
        EXPECT_TRUE(layout.count(name)) << name << " (" << entry.path().filename().string() << ") is not in the --set layout";
      }
    }
  }
  EXPECT_GT(declared, 80u);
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
