// premem-sim's DIMM records: the JSON trace's "dimms" list and the boot log's DIMM table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/cli_runner.h"

namespace {

using clitest::Slurp;

// Runs premem-sim; returns the exit status and fills `out` with its standard output.
int RunSim(const std::string &args, std::string &out) {
  const clitest::RunResult r = clitest::RunSim(args);
  out = r.out;
  return r.status;
}

// The objects of the top-level "dimms" array, as text (each with its nested timings).
std::vector<std::string> DimmObjects(const std::string &json) {
  std::vector<std::string> out;
  size_t at = json.find("\"dimms\": [");
  if (at == std::string::npos) return out;
  at += 10;
  int depth = 0;
  size_t start = 0;
  for (size_t i = at; i < json.size(); ++i) {
    if (json[i] == '{' && depth++ == 0) start = i;
    if (json[i] == '}' && --depth == 0) out.push_back(json.substr(start, i - start + 1));
    if (json[i] == ']' && depth == 0) break;
  }
  return out;
}

long Field(const std::string &object, const std::string &key) {
  std::smatch m;
  if (!std::regex_search(object, m, std::regex("\"" + key + "\": (-?[0-9]+)"))) return -1;
  return std::stol(m[1]);
}

const std::string kImage = std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/ddr4-udimm-2g-1rx16-2400.bin";

TEST(CliDimms, JsonListsTheDecodedDimmWithSizeAndPeriod) {
  const std::string path = ::testing::TempDir() + "premem_cli_dimms_" + std::to_string(getpid()) + ".json";
  std::string out;
  RunSim("--quiet --spd 0:0=" + kImage + " --json " + path, out);
  const std::string json = Slurp(path);
  std::remove(path.c_str());
  const std::vector<std::string> dimms = DimmObjects(json);
  ASSERT_EQ(dimms.size(), 4u) << json;

  const std::string &d = dimms[0];
  EXPECT_EQ(Field(d, "channel"), 0);
  EXPECT_EQ(Field(d, "dimm"), 0);
  EXPECT_NE(d.find("\"status\": \"present\""), std::string::npos) << d;
  EXPECT_NE(d.find("\"dram_type\": \"DDR4\""), std::string::npos) << d;
  EXPECT_EQ(Field(d, "result"), 0);
  EXPECT_EQ(Field(d, "size_mb"), 2048);
  EXPECT_EQ(Field(d, "ranks"), 1);
  EXPECT_EQ(Field(d, "device_width"), 16);
  EXPECT_EQ(Field(d, "tck_fs"), 833333);
  EXPECT_EQ(Field(d, "data_rate"), 2400);
  EXPECT_EQ(Field(d, "tcl"), 17);
  EXPECT_EQ(Field(d, "trefi"), 9364);

  // The board's own module on channel 1 DIMM 0; the empty DIMM 1 slots fail their screen.
  EXPECT_EQ(Field(dimms[2], "size_mb"), 8192);
  EXPECT_NE(dimms[1].find("\"status\": \"decoding\""), std::string::npos) << dimms[1];
  EXPECT_EQ(Field(dimms[1], "result"), 23);
}

TEST(CliDimms, BootLogPrintsTheDimmTable) {
  std::string out;
  RunSim("--spd 0:0=" + kImage, out);
  const size_t table = out.find("DIMMs:\n");
  ASSERT_NE(table, std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out.substr(table),
                                std::regex(R"(\n +0 +0 present +0 DDR4 +2 +2048 +1 x16 +2x4 +32768 +1024 no +833333 +2400 +17 +16)")))
      << out.substr(table, 600);
}

}  // namespace
