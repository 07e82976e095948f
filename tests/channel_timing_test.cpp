// Channel timing programming on contexts decoded from real SPD images on the simulated
// board: the real front end reads the modules, the real decode step fills the timing
// sets, then the channel timing functions run on the live context and the controller
// writes they make are read back from the machine's access log.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

#include "mc_board.h"
#include "memory/config/channel_timing.h"
#include "memory/config/spd_decode_step.h"
#include "memory/context.h"
#include "memory/core/sequencer.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "support/spd_builder.h"

namespace {

using mctest::McBoard;

constexpr const char *kDdr4At2400 = "ddr4-sodimm-8g-1rx8-2400.bin";
constexpr const char *kDdr4Dual = "ddr4-sodimm-16g-2rx8-3200-datasheet.bin";
constexpr const char *kDdr3At1600 = "ddr3l-sodimm-2g-1rx16-1600.bin";
constexpr const char *kLpddr3 = "lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

constexpr UINT32 kCh1 = 0x400;

struct Seat {
  int channel;
  int dimm;
  const char *file;
};

// The default board with the given modules seated; Run decodes them with the real decode
// step and hands the live context to the test with the access log cleared.
class Rig {
 public:
  explicit Rig(const std::vector<Seat> &seats) {
    b_.platform().eeproms.clear();
    for (int k = 0; k < 4; k++) b_.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + k, 0);
    b_.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES, 0);
    b_.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES + 1, 0);
    for (const Seat &s : seats) {
      const int k = 2 * s.channel + s.dimm;
      const uint8_t address = static_cast<uint8_t>(0x50 + k);
      const sim::SpdBytes image = sim::ToSpdBytes(sim::LoadSpdFile(s.file));
      b_.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + k, address);
      b_.platform().eeproms[address] = {image, (image[2] == 0x0B || image[2] == 0xF1) ? 256u : 512u};
    }
    b_.platform().WireHostServicesConfig();
  }

  void SetConfigU8(UINTN offset, UINT8 value) { b_.policy().SetU8(MemoryConfigGuid, offset, value); }

  // Front end, decode step, the unit interval the DDR I/O set-up would have stored, then
  // `program`; the controller writes of `program` are kept.
  void Run(const std::function<void(MemInitContext *)> &program) {
    bool reached = false;
    b_.RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, [&](MemInitContext *context) {
      const StepResult decode = StepDecodeSpdAndTimings(context);
      EXPECT_EQ(decode, StepOk);
      if (decode != StepOk) return decode;
      context->Results.UiPs = static_cast<UINT16>(context->Results.Tck / 2000);
      b_.machine().ClearLog();
      program(context);
      log_ = b_.machine().LogEntries();
      reached = true;
      return StepFailed;  // the front end stops here
    });
    ASSERT_TRUE(reached) << "the front end never reached the decode step";
  }

  std::optional<UINT32> Written(UINT32 offset) const {
    std::optional<UINT32> last;
    for (const sim::Access &a : log_)
      if (a.dir == sim::Dir::Write && a.address == McBoard::McAddr(offset)) last = static_cast<UINT32>(a.value);
    return last;
  }
  size_t Writes(UINT32 offset) const {
    size_t n = 0;
    for (const sim::Access &a : log_)
      if (a.dir == sim::Dir::Write && a.address == McBoard::McAddr(offset)) n++;
    return n;
  }
  size_t McReads() const {
    size_t n = 0;
    for (const sim::Access &a : log_)
      if (a.dir == sim::Dir::Read && a.space == sim::Space::Mmio && a.address >= McBoard::McAddr(0) &&
          a.address < McBoard::McAddr(0x8000))
        n++;
    return n;
  }

 private:
  McBoard b_;
  std::vector<sim::Access> log_;
};

TimingSet &Selected(MemInitContext *c, int channel) {
  return c->Results.ChannelStates[channel].Timings[ConfigU8(c->Settings.Config, MC_OFFSET_TIMING_PROFILE)];
}

UINT32 Bits(UINT32 value, int low, int high) { return (value >> low) & ((1u << (high - low + 1)) - 1); }
UINT32 FieldOf(UINT32 word, int field) { return (word >> (8 * field)) & 0xFF; }

TEST(ChannelTimingProbe, Print) {
  Rig rig({{0, 0, kDdr4At2400}});
  rig.Run([&](MemInitContext *c) {
    const TimingSet &t = Selected(c, 0);
    printf("rate %u tck %u CL %u CWL %u wtrL %u wtrS %u trtp %u tras %u twr %u trcd %u tfaw %u rrdl %u rrds %u type %u\n",
           c->Results.DataRate, c->Results.Tck, t.Tcl, t.Tcwl, t.TwtrL, t.TwtrS, t.Trtp, t.Tras, t.Twr, t.TrcdTrp,
           t.Tfaw, t.TrrdL, t.TrrdS, c->Results.DramType);
    ProgramChannelTimings(c);
  });
  for (UINT32 r : {0x4000u, 0x4004u, 0x4008u, 0x400Cu, 0x4010u, 0x4014u, 0x4018u, 0x4070u, 0x4278u})
    printf("%04X = %08X\n", r, rig.Written(r).value_or(0xDEAD));
}

}  // namespace
