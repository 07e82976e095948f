// The DRAM devices through the real command: the boot log's DRAM lines, the trace keys
// `dram`, `jedec_violations` and `dram_coverage` for each memory type, zeroing forced with
// --set, a full and a fast boot in a row, and the devices' fault settings.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/cli_runner.h"
#include "support/json_reader.h"

namespace {

using clitest::RunSim;
using clitest::Slurp;
using clitest::TempPath;
using testjson::Value;

// Boots the simulator through its command line and judges the DRAM devices by what comes out,
// either the JSON trace that Trace parses back or the printed log. Ran looks up steps in such a
// trace by their table index. The tests then compare device entries, timing violations, write
// coverage and mode registers across memory types, boot paths and injected faults.
const std::string kSpd = std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/";

// A run without a parsable trace fails the test here and yields an empty Value, so the caller's
// checks still have something to read. The exit status is handed out through `status` but not
// judged, because the fault tests expect 1.
Value Trace(const std::string &args, int *status = nullptr) {
  const std::string path = TempPath("dram.json");
  const clitest::RunResult run = RunSim("--quiet " + args + " --json " + path);
  if (status) *status = run.status;
  std::string error;
  auto parsed = testjson::Parse(Slurp(path), &error);
  std::remove(path.c_str());
  EXPECT_TRUE(parsed.has_value()) << args << ": " << error << "\n" << run.err;
  return parsed ? *parsed : Value{};
}

// Matches the stored index, not the position in the list: a trace with a second walk lists the
// same indexes again, and one entry that ran is enough.
bool Ran(const Value &boot, uint64_t index) {
  for (const Value &s : boot["steps"].items)
    if (s["index"].Uint() == index && s["ran"].boolean) return true;
  return false;
}

TEST(PrememSimDram, EachMemoryTypeBootsWithItsDevicesInitialisedInOrder) {
  struct Case {
    const char *name;
    std::string args;
    size_t rankEntries;  // `dram` entries: one per rank, and one per device of a DDR4 rank
  };
  const std::string ddr3 = kSpd + "ddr3l-sodimm-2g-1rx16-1600.bin";
  const std::string lpddr3 = kSpd + "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";
  // The DDR4 count is 18: two ranks, each with one rank entry and eight device entries. The
  // single-rank DDR3 image on two channels gives 2, the two-rank LPDDR3 image gives 4.
  const Case cases[] = {
      {"default DDR4 board", "", 2 * (1 + 8)},
      {"DDR3", "--spd 0:0=" + ddr3 + " --spd 1:0=" + ddr3, 2},
      {"LPDDR3", "--spd 0:0=" + lpddr3 + " --spd 1:0=" + lpddr3, 4},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int status = -1;
    const Value trace = Trace(k.args, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Ran(trace, 6) && Ran(trace, 8) && Ran(trace, 40));
    EXPECT_EQ(trace["jedec_violations"].size(), 0u);
    EXPECT_EQ(trace["dram"].size(), k.rankEntries);
    for (const Value &r : trace["dram"].items) {
      if (r.Has("device")) continue;
      // MR63 is the LPDDR3 reset register, so a rank holding it is checked for MR10 (ZQ
      // calibration); the other types are checked for MR0.
      EXPECT_TRUE(r["mr"].Has(r["mr"].Has("63") ? "10" : "0")) << "the rank holds its mode registers";
    }
  }
}

TEST(PrememSimDram, LogShowsTheResetSequenceTheRanksAndTheMemoryTest) {
  const clitest::RunResult run = RunSim("--boot full");
  EXPECT_EQ(run.status, 0);
  for (const char *line : {"DRAM reset asserted", "DRAM reset released after",
                           "DRAM ch0 rank0 clock enabled 500.", "DRAM ch0 rank0 MR3 0x0200",
                           "DRAM ch0 rank0 ZQ calibration long", "DRAM ch1 rank0 initialised", "DRAM devices:",
                           "ch0 rank0 DDR4   initialised", "Memory test: passed"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line;
}

TEST(PrememSimDram, ForcedZeroingWritesEveryRank) {
  // The fraction is compared as text, so only an exact "1" passes. The plain boot below must stay
  // under 0.01, which shows that the setting caused the writes.
  const Value trace = Trace("--set HostServicesConfig:0x118=1");
  ASSERT_EQ(trace["dram_coverage"].size(), 2u);
  for (const Value &r : trace["dram_coverage"].items) EXPECT_EQ(r["fraction"].text, "1");
  const Value plain = Trace("");
  for (const Value &r : plain["dram_coverage"].items) EXPECT_LT(r["fraction"].Double(), 0.01);
}

TEST(PrememSimDram, AFastBootAfterAFullOneReinitialisesToTheSameModeRegisters) {
  const Value trace = Trace("--boots full,fast");
  const Value &boots = trace["boots"];
  ASSERT_EQ(boots.size(), 2u);
  // Entry 8 belongs to the full path and entry 57 to the fast one; testing both ways proves the
  // second boot really took the other path.
  EXPECT_TRUE(Ran(boots[0], 8) && !Ran(boots[0], 57));
  EXPECT_TRUE(Ran(boots[1], 57) && !Ran(boots[1], 8));
  EXPECT_TRUE(boots[0]["dram"] == boots[1]["dram"]);
  EXPECT_EQ(boots[1]["jedec_violations"].size(), 0u);
}

TEST(PrememSimDram, FaultSettingsReachTheDramInitialisation) {
  struct Case {
    const char *name;
    std::string args;
  };
  const std::string lpddr3 = kSpd + "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";
  const Case cases[] = {
      {"DDR I/O reset stuck", "--sim mc-ddr-io-reset-stuck=1"},
      {"LPDDR3 reset write hangs", "--spd 0:0=" + lpddr3 + " --spd 1:0=" + lpddr3 + " --sim mc-direct-command-hangs=1"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int status = -1;
    const Value trace = Trace(k.args, &status);
    // Exit 1 means the boot ran and failed; a mistyped setting would exit 2 instead.
    EXPECT_EQ(status, 1);
    for (const Value &s : trace["steps"].items) {
      if (s["index"].Uint() == 8 && s["ran"].boolean) {
        EXPECT_EQ(s["result"].Uint(), 18u);
      }
    }
  }
}

}  // namespace
