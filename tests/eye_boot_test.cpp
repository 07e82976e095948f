// Whole boots against the eye: without the sense-amplifier step the receiver offsets stay
// visibly off their balance points (the eye is not one that any setting passes), with it
// they sit on them; and premem-sim shows the margin table and traces the eye.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "guids.h"
#include "memory/memory_config.h"
#include "sim/platform/boot.h"

namespace {

// The number of receiver offsets seen is kept beside the number that are off, so that "none off"
// cannot come from an empty list.
struct OffCentre {
  size_t records = 0, off = 0;
};

OffCentre ReceiverOffsets(const sim::BootResult &boot) {
  OffCentre r;
  for (const sim::EyeFit &f : boot.eye.fit) {
    if (f.quantity != "receiver_offset") continue;
    r.records++;
    // A distance of exactly 1.0 still counts as on the centre; the offset has to be further away,
    // on either side, to be counted.
    if (std::fabs(f.position - f.centre) > 1.0) r.off++;
  }
  return r;
}

TEST(EyeBoot, ReceiverOffsetsNeedTheirStep) {
  for (uint64_t seed : {1u, 2u}) {
    sim::BootOptions off;
    off.simSettings["eye-seed"] = seed;
    // Step-enable word without bit 1 (entry 10) and bit 30 (entry 49).
    off.shape = [](sim::Platform &p) {
      // The word comes out as 0x3FFFFFFD. Both bits have to go, as either entry left enabled could
      // still move the offsets.
      p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE, 0x7FFFFFFFu & ~(1u << 1) & ~(1u << 30));
    };
    const sim::BootResult untrained = sim::Boot(off);
    ASSERT_TRUE(untrained.ReachedInstallPeiMemory()) << "processor accesses do not go through the eye";
    const OffCentre u = ReceiverOffsets(untrained);
    // 144 records, so the next line asks for more than 72 of them to be off their centres.
    ASSERT_EQ(u.records, 2u * 8 * 9);
    EXPECT_GT(u.off, u.records / 2) << "seed " << seed;

    sim::BootOptions on;
    on.simSettings["eye-seed"] = seed;
    const sim::BootResult trained = sim::Boot(on);
    ASSERT_TRUE(trained.ReachedInstallPeiMemory());
    EXPECT_EQ(ReceiverOffsets(trained).off, 0u) << "seed " << seed;
  }
}

// A file that cannot be opened gives an empty string, which then fails the searches for its keys.
std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Returns what the program printed and puts its exit code in status. If the pipe cannot be opened,
// status keeps the caller's value, hence the -1 it starts with below.
std::string RunSim(const std::string &args, int &status) {
  const std::string cmd = std::string(PREMEM_SIM_BINARY) + " " + args + " 2>/dev/null";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end before this, so the program is not held up by a full pipe while
  // pclose waits for it. The result is a wait status, not yet an exit code.
  const int raw = pclose(p);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST(EyeBoot, PrememSimShowsMarginsAndTracesTheEye) {
  // The process id keeps test processes that run side by side from writing to the same file.
  const std::string json = ::testing::TempDir() + "premem_eye_" + std::to_string(getpid()) + ".json";
  int status = -1;
  const std::string log = RunSim("--sim eye-seed=9 --sim eye-scale=90 --json " + json, status);
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("MARGINS after entry 49 (0xDD58, id 73)"), std::string::npos) << log;
  EXPECT_NE(log.find("read timing       channel 0 rank 0:"), std::string::npos);
  const std::string text = Slurp(json);
  // The text is already in memory, so the file can go before the checks and is not left behind
  // when one fails.
  std::remove(json.c_str());
  EXPECT_NE(text.find("\"margins_by_step\": ["), std::string::npos);
  EXPECT_NE(text.find("\"index\": 49"), std::string::npos);
  EXPECT_NE(text.find("\"tenths\": "), std::string::npos);
  EXPECT_NE(text.find("\"eye\": {"), std::string::npos);
  EXPECT_NE(text.find("\"seed\": 9"), std::string::npos);
  EXPECT_NE(text.find("\"scale\": 90"), std::string::npos);
  for (const char *key : {"\"quantity\": \"receiver_offset\"", "\"quantity\": \"read_timing\"",
                          "\"quantity\": \"write_voltage\"", "\"quantity\": \"command_voltage\"", "\"edge_low\": ",
                          "\"edge_high\": ", "\"centre\": ", "\"position\": ", "\"device\": "})
    EXPECT_NE(text.find(key), std::string::npos) << key;

  // Bad settings have to end in exit code 2, which tells them from a normal run (0) and from an
  // end by signal (-1).
  RunSim("--sim eye-size=3", status);
  EXPECT_EQ(status, 2) << "an unknown setting";
  RunSim("--sim eye-scale=0", status);
  EXPECT_EQ(status, 2) << "a scale out of range";
}

}  // namespace
