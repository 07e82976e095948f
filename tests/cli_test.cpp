// The premem-sim command: its options, what it refuses, SPD files and the boot log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "memory/saved_data.h"
#include "support/cli_runner.h"
#include "support/json_reader.h"

namespace {

using clitest::CountLines;
using clitest::RunResult;
using clitest::RunSim;
using clitest::Slurp;
using clitest::TempPath;

// Runs the command with good and bad option strings and checks the exit status together with what
// lands on standard output and standard error. The statuses carry the meaning throughout: 0 for a
// boot that passed, 1 for one that ran and failed, 2 for arguments refused or an output that could
// not be written. Tests about loading or reporting therefore accept 0 or 1, while refusals demand
// 2 and a reason. Input files are built in temporary paths and removed at the end of the test that
// made them.
const std::string kSpd = std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/";

TEST(PrememSimCli, HelpListsEveryOptionAndTheSettingLists) {
  const RunResult help = RunSim("--help");
  EXPECT_EQ(help.status, 0);
  // The trailing space in "--boot " keeps the entry for --boots from satisfying it, and the two
  // leading spaces added below tie the match to the indented option list.
  for (const char *option : {"--boot ", "--boots MODE,MODE", "--seed N", "--spd CH:DIMM=FILE", "--set BLOCK:OFFSET=VALUE",
                             "--pci BUS:DEV.FUN:OFFSET=VALUE", "--cpu SIGNATURE", "--sim NAME=VALUE",
                             "--record-in FILE", "--record-out FILE", "--json FILE", "--max-boots N", "--quiet",
                             "--help"})
    EXPECT_NE(help.out.find(std::string("  ") + option), std::string::npos) << option;

  const RunResult sim = RunSim("--sim help");
  EXPECT_EQ(sim.status, 0);
  // The spacing is part of the match: name, default and allowed range stand in fixed columns.
  EXPECT_NE(sim.out.find("mc-normal-mode-stuck           0          0..1"), std::string::npos) << sim.out;
  EXPECT_NE(sim.out.find("mc-test-errors-ch1             0          0..0x1FF"), std::string::npos) << sim.out;
  EXPECT_NE(sim.out.find("platform-dimm-voltage-mv       1200"), std::string::npos) << sim.out;

  const RunResult set = RunSim("--set help");
  EXPECT_EQ(set.status, 0);
  // Offset, width in bytes and field name. The rejection cases in the next test rely on this same
  // field, which covers 0x3C to 0x3F.
  EXPECT_NE(set.out.find("    0x3C   4  MC_OFFSET_STEP_ENABLE"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("HB_OFFSET_SAVED_DATA (not settable)"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("PcieLinkConfig, 0x90 bytes: no declared fields"), std::string::npos) << set.out;
}

// Every malformed or out-of-range value is refused before anything boots: exit 2 and one
// line that says why.
TEST(PrememSimCli, BadArgumentsExitTwoWithTheReason) {
  const std::string dir = ::testing::TempDir();
  const std::string shortRecord = TempPath("short.rec"), longRecord = TempPath("long.rec"),
                    fifo = TempPath("fifo"), bad = TempPath("bad.bin");
  // One byte under and one byte over the record size, 6244 and 6246 against 6245, so both sides of
  // the exact-size rule are hit. Each temporary stream closes at the end of its statement, which
  // puts the bytes on disk before the command reads them.
  std::ofstream(shortRecord, std::ios::binary) << std::string(SavedTrainingDataSize - 1, '\0');
  std::ofstream(longRecord, std::ios::binary) << std::string(SavedTrainingDataSize + 1, '\0');
  std::ofstream(bad, std::ios::binary) << std::string(100, '\0');
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The command must recognise the file type without waiting, or this test would hang. mkfifo also
  // fails if the path already exists, so the removal at the end matters to a later run.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Each row pairs the arguments with a fragment of the expected reason. Many values sit just past
  // a limit: 0xF8 is the first offset outside a 0xF8-byte block, 0xF4 plus 8 bytes ends at 0xFC,
  // and 0x200 is one above 0x1FF. Seeds "-1" and " 5" are listed because the C library's strtoull
  // would accept both. In the signatures, 0x100806E9 sets bit 28 and 0x8C6E9 sets bits 14 and 15,
  // which CPUID reserves.
  const std::pair<std::string, std::string> cases[] = {
      {"--boot cold", "unknown boot mode 'cold'"},
      {"--boot", "--boot needs a value"},
      {"--seed x", "bad seed 'x'"},
      {"--seed -1", "bad seed '-1'"},
      {"--seed ' 5'", "bad seed ' 5'"},
      {"--max-boots 0", "bad boot count '0'"},
      {"--frobnicate", "unknown argument '--frobnicate'"},
      {"--boots full,,fast", "--boots: unknown boot mode ''"},
      {"--boots full --boot fast", "--boot and --boots cannot be combined"},
      // --set: the block, the offset, the width and the value against the declared layout.
      {"--set Nonsense:0x20=1", "unknown config block 'Nonsense'"},
      {"--set MemoryConfig:0xF8=1", "offset past the end of MemoryConfig (0xF8 bytes)"},
      {"--set MemoryConfig:0xF4/8=1", "8 bytes at 0xF4 run past the end"},
      {"--set MemoryConfig:0x1D=0x100", "0x100 does not fit 1 byte"},
      {"--set MemoryConfig:0x3C=0x100000000", "does not fit 4 bytes"},
      {"--set MemoryConfig:0x10=1", "the config block header"},
      {"--set MemoryConfig:0x38=1", "no field of MemoryConfig is declared at 0x38"},
      {"--set MemoryConfig:0x3D/1=1", "overlaps MC_OFFSET_STEP_ENABLE (0x3C, 4 bytes)"},
      {"--set MemoryConfig:0x3C/2=1", "overlaps MC_OFFSET_STEP_ENABLE"},
      {"--set MemoryConfig:0x38/3=1", "width must be 1, 2, 4 or 8"},
      {"--set HostBridgePreMemConfig:0x20=0", "HB_OFFSET_SAVED_DATA is a pointer"},
      {"--set HostServicesConfig:0x40/4=0", "HSC_OFFSET_PLATFORM_SLOTS[9] is a pointer"},
      {"--set MemoryConfig=1", "--set wants BLOCK:OFFSET=VALUE"},
      // --pci: a function of the board, an aligned register, a value that fits.
      {"--pci 0:5.0:0x10=1", "the board has no function 0:5.0"},
      {"--pci 0:32.0:0x10=1", "bus 0-255, device 0-31, function 0-7"},
      {"--pci 0:0.0:0x1000=1", "offset past the 4 KB configuration space"},
      {"--pci 0:0.0:0x02=0x10000", "value does not fit 2 bytes"},
      {"--pci 0:31.0:0x08=0x100", "value does not fit 1 byte"},
      {"--pci 0:0.0:0xE6=1", "4 bytes at 0x0E6 are not aligned"},
      {"--pci 0:0.0:0xE4/3=1", "width must be 1, 2 or 4"},
      {"--pci 0:0:0xE4=1", "--pci wants BUS:DEV.FUN:OFFSET=VALUE"},
      // --cpu: a signature with a family and no reserved bits.
      {"--cpu x", "--cpu wants a CPUID signature"},
      {"--cpu 0", "family 0"},
      {"--cpu 0x100806E9", "reserved bits"},
      {"--cpu 0x8C6E9", "reserved bits"},
      // --sim: a declared setting within its range.
      {"--sim no-such-setting=1", "unknown simulation setting 'no-such-setting'"},
      {"--sim mc-test-errors-ch0=0x200", "0x200 is outside 0..0x1FF"},
      {"--sim mc-normal-mode-stuck=2", "2 is outside 0..1"},
      {"--sim mc-normal-mode-stuck=yes", "'yes' is not a number"},
      {"--sim mc-normal-mode-stuck", "--sim wants NAME=VALUE"},
      // Record files: exactly one record, from a regular file.
      {"--record-in " + shortRecord, "truncated, 6244 bytes (a saved record is 6245 bytes)"},
      {"--record-in " + longRecord, "oversized (a saved record is 6245 bytes)"},
      {"--record-in " + fifo, "not a regular file"},
      {"--record-in " + dir, "not a regular file"},
      {"--record-in /nonexistent/saved.rec", "No such file or directory"},
      // SPD files.
      {"--spd 2:0=/dev/null", "--spd wants CH:DIMM=FILE"},
      {"--spd 0:0", "--spd wants CH:DIMM=FILE"},
      {"--spd 0:0=/nonexistent/spd.bin", "cannot open"},
      {"--spd 0:0=" + bad, "this file has 100"},
      {"--spd 0:1=" + dir, "is a directory"},
      {"--spd 0:0=" + fifo, "is not a regular file"},
      {"--spd 0:0=/dev/zero", "is not a regular file"},
      // Outputs that cannot be written.
      {"--json /nonexistent/dir/trace.json", "cannot write /nonexistent/dir/trace.json"},
      {"--record-out /nonexistent/dir/saved.rec", "cannot write /nonexistent/dir/saved.rec"},
  };
  for (const auto &[args, reason] : cases) {
    SCOPED_TRACE(args);
    const RunResult r = RunSim(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(r.err.rfind("premem-sim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    // Empty standard output shows that no boot log was started before the refusal.
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // The loop uses only EXPECT checks, so a failing row does not skip this cleanup.
  for (const std::string &path : {shortRecord, longRecord, fifo, bad}) std::remove(path.c_str());
}

// A trace or a record that cannot be written after the boot is exit 2 with the reason,
// never a PASS.
TEST(PrememSimCli, AnOutputLostAfterTheBootIsExitTwo) {
  // On Linux /dev/full opens normally and fails every write with "No space left on device", so an
  // early check that the file can be opened does not catch it. In the third row the path is
  // writable, but an S3 boot builds no record to put there.
  const std::pair<std::string, std::string> cases[] = {
      {"--quiet --json /dev/full", "cannot write /dev/full: No space left on device"},
      {"--quiet --record-out /dev/full", "cannot write /dev/full: No space left on device"},
      {"--quiet --boot s3 --record-out " + TempPath("none.rec"), "the last boot built no saved trained-data record"},
  };
  for (const auto &[args, reason] : cases) {
    SCOPED_TRACE(args);
    const RunResult r = RunSim(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    // Unlike a refused argument, these runs may already have printed something; only a PASS is
    // ruled out.
    EXPECT_EQ(r.out.find("PASS"), std::string::npos) << r.out;
  }
  std::remove(TempPath("none.rec").c_str());
}

TEST(PrememSimCli, ConsoleLogNamesEachCheckpointsStepAndItsTime) {
  const RunResult r = RunSim("--boot full");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("us] POST 0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SiliconPolicyPpiGuid"), std::string::npos);
  // The newline directly after the code is what proves that no step name follows.
  EXPECT_NE(r.out.find("us] CHECKPOINT 0xDD00\n"), std::string::npos) << "the front end's own code names no step";
  EXPECT_NE(r.out.find("us] CHECKPOINT 0xDD20 StepDecodeSpdAndTimings (entry 3)\n"), std::string::npos) << r.out;
  const size_t step = r.out.find("us] STEP 0xDD20 StepDecodeSpdAndTimings: result 0, ");
  // Must stop the test here: with `step` at npos, the search for the line end below would also
  // give npos, and compare would throw out_of_range.
  ASSERT_NE(step, std::string::npos) << r.out;
  // Takes the three characters before the step line's newline, so the line has to end in its time
  // unit whatever the number is.
  EXPECT_EQ(r.out.compare(r.out.find('\n', step) - 3, 3, " us"), 0) << r.out.substr(step, 80);
  EXPECT_NE(r.out.find("RESULT: PASS"), std::string::npos);
}

// The default board carries a low-power chipset: the log and the trace show the series
// and the rest of the identity the module reports for it. --pci gives the board another
// chipset: the identity follows the device id and revision it presets.
TEST(PrememSimCli, LogAndTraceShowTheChipsetIdentity) {
  // The second row presets the PCI device id at offset 0x02 and the revision at 0x08. Its expected
  // log text stops after the generation, so its stepping code, 0x40, is checked only in the trace.
  const struct {
    std::string args, line;
    uint64_t deviceId, revision, series, generation, steppingCode;
  } cases[] = {
      {"", "CHIPSET device 0x9D4E revision 0x21: series 2, generation 1, stepping code 0x26, supported, "
           "12 root ports, 3 SATA ports",
       0x9D4E, 0x21, 2, 1, 0x26},
      {"--pci 0:31.0:0x02=0xA2C1 --pci 0:31.0:0x08=0", "CHIPSET device 0xA2C1 revision 0x00: series 1, generation 2",
       0xA2C1, 0x00, 1, 2, 0x40},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const std::string json = TempPath("chipset.json");
    // Runs without --quiet because the CHIPSET line is looked for in the log as well.
    const RunResult r = RunSim(c.args + " --json " + json);
    // The identity is under test, not the boot's outcome, so a failed boot is accepted; status 2
    // would mean the options were refused.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out.substr(0, 400);
    const auto trace = testjson::Parse(Slurp(json));
    std::remove(json.c_str());
    ASSERT_TRUE(trace);
    const testjson::Value &chipset = (*trace)["chipset"];
    EXPECT_EQ(chipset["device_id"].Uint(), c.deviceId);
    EXPECT_EQ(chipset["revision"].Uint(), c.revision);
    EXPECT_EQ(chipset["series"].Uint(), c.series);
    EXPECT_EQ(chipset["generation"].Uint(), c.generation);
    EXPECT_EQ(chipset["stepping_code"].Uint(), c.steppingCode);
  }
}

TEST(PrememSimCli, SpdFilesLoadAsBinaryAndAsCompleteHexDumps) {
  const std::string ddr4 = kSpd + "ddr4-sodimm-8g-1rx8-2400.bin", ddr3 = kSpd + "ddr3-udimm-2g-1rx8-1333.bin";
  const RunResult bin = RunSim("--quiet --spd 0:0=" + ddr4 + " --spd 1:0=" + ddr3);
  // Pairing a DDR4 module with a DDR3 one may fail the boot. Any status but 2 shows that both
  // files were accepted.
  EXPECT_TRUE(bin.status == 0 || bin.status == 1) << bin.err;

  // The DDR3 image as i2cdump prints it (header, ASCII column) and the DDR4 image as the
  // "OFFSET: bytes" dump decode-dimms reads; the DDR4 image's first page alone is refused.
  auto dump = [](const std::string &image, size_t bytes, bool i2cdump) {
    std::ostringstream out;
    if (i2cdump) out << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    // Emits whole rows of 16, so `bytes` must be a multiple of 16 and no larger than the image, or
    // the indexing below would run past its end.
    for (size_t off = 0; off < bytes; off += 16) {
      char line[16];
      // Two digits are enough for the 256-byte i2cdump form, whose last row is "f0:"; the 512-byte
      // form ends at "01f0:".
      std::snprintf(line, sizeof line, i2cdump ? "%02zx:" : "%04zx:", off);
      out << line;
      std::string ascii;
      for (size_t i = 0; i < 16; ++i) {
        // Where plain char is signed, a byte such as 0x80 would be sign-extended and print as
        // ffffff80 instead of 80.
        const unsigned char b = static_cast<unsigned char>(image[off + i]);
        std::snprintf(line, sizeof line, " %02x", b);
        out << line;
        // Printable ASCII is kept and everything else becomes a dot, so the column can itself
        // contain hex-looking text that the loader must not take for data.
        ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
      }
      out << (i2cdump ? "    " + ascii : "") << "\n";
    }
    return out.str();
  };
  const std::string ddr3Image = Slurp(ddr3), ddr4Image = Slurp(ddr4);
  // These sizes are preconditions of the dump calls below, which read exactly 256 and 512 bytes.
  ASSERT_EQ(ddr3Image.size(), 256u);
  ASSERT_EQ(ddr4Image.size(), 512u);
  const std::string i2cdump = TempPath("i2cdump.txt"), plain = TempPath("plain.hex"), half = TempPath("half.hex");
  std::ofstream(i2cdump) << dump(ddr3Image, 256, true);
  std::ofstream(plain) << dump(ddr4Image, 512, false);
  std::ofstream(half) << dump(ddr4Image, 256, false);
  const RunResult dumps = RunSim("--quiet --spd 1:1=" + i2cdump + " --spd 0:1=" + plain);
  EXPECT_TRUE(dumps.status == 0 || dumps.status == 1) << dumps.err;
  const RunResult halfDump = RunSim("--quiet --spd 0:1=" + half);
  EXPECT_EQ(halfDump.status, 2);
  EXPECT_NE(halfDump.err.find("line 16: the dump ends at 0x100; the image needs 512 bytes"), std::string::npos)
      << halfDump.err;
  for (const std::string &path : {i2cdump, plain, half}) std::remove(path.c_str());
}

}  // namespace
