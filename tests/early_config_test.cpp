// The early configuration steps (mailbox settings, run-time options, controller
// capabilities) and the maximum memory frequency, on the simulated board: the real front
// end takes the configuration and the SPD images in, then a substitute walk runs the
// decode step (which works out the maximum frequency) and the early steps on the live
// context. The mailbox reset runs as whole boots that follow the reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/config/frequency.h"
#include "memory/config/spd_decode_step.h"
#include "memory/context.h"
#include "memory/core/early_config.h"
#include "memory/memory_config.h"
#include "memory/step_result.h"
#include "mc_board.h"
#include "sim/platform/boot.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdBytes;
using sim::SpdKind;
using sim::SpdTiming;

// SetCpu writes these three words unchanged for leaf 1, so two cases that differ in processor
// differ in the EAX signature alone.
constexpr UINT32 kCpuidEbx = 0x00100800, kCpuidEcx = 0x7FFAFBBF, kCpuidEdx = 0xBFEBFBFF;

// The density code sets the module size the tests reckon with: code 4 gives a 4096 MB DIMM and
// code 5, the default, an 8192 MB one. The ecc flag adds the ninth byte lane, seen later as a lane
// count of 9 rather than 8.
SpdBytes Ddr4(unsigned densityCode = 5, bool ecc = false) {
  return SpdBuilder(SpdKind::Ddr4).Density(densityCode).BusWidth(3, ecc).Build();
}
SpdBytes Ddr3(bool ecc = false) { return SpdBuilder(SpdKind::Ddr3).BusWidth(3, ecc).Build(); }

// The fields start at 0xFFFF, which no test expects, so a step that did not run cannot pass for
// one that returned StepOk. After a failed decode, options and capabilities keep that value.
struct StepResults {
  UINT32 decode = 0xFFFF;
  UINT32 options = 0xFFFF;
  UINT32 capabilities = 0xFFFF;
};

// A test seats modules, sets capability registers, configuration and processor, and then calls
// Run, which leaves two snapshots to check. Board settings outlive Run: a loop that runs several
// cases must overwrite or clear what the previous case set, and some tests build on what an
// earlier Run was given.
class EarlyConfig : public ::testing::Test {
 protected:
  EarlyConfig() {
    board.EmptyBoard();  // no modules: each test seats its own
    board.platform().WireHostServicesConfig();
  }

  void Put(int channel, int dimm, const SpdBytes &image) { board.Put(channel, dimm, image); }
  void SetConfigU8(UINTN offset, uint8_t value) { board.SetConfigU8(offset, value); }
  void SetConfigU16(UINTN offset, uint16_t value) { board.SetConfigU16(offset, value); }
  void SetConfigU32(UINTN offset, uint32_t value) { board.SetConfigU32(offset, value); }
  void SetHostBridge(uint32_t reg, uint32_t value) { board.hw().hostBridge->Set(reg, 4, value); }
  // All three capability registers are written on each call, so leaving out c clears bits an
  // earlier call set in 0xEC. In a, bit 0 allows DDR3; in b, bit 3 allows DDR4.
  void SetCaps(uint32_t a, uint32_t b, uint32_t c = 0) {
    SetHostBridge(0xE4, a);
    SetHostBridge(0xE8, b);
    SetHostBridge(0xEC, c);
  }
  void SetCpu(uint32_t leaf1Eax) { board.machine().SetCpuid(1, leaf1Eax, kCpuidEbx, kCpuidEcx, kCpuidEdx); }

  // Runs the front end; the walk decodes the DIMMs and then runs the two early steps that
  // follow the decode step. `between` may change the live context before the steps.
  StepResults Run(std::function<void(MemInitContext *)> between = nullptr) {
    StepResults r;
    // A new context for each run keeps the results of an earlier case from showing through if the
    // walk does not reach the callback.
    ctx_ = std::make_unique<MemInitContext>();
    board.RunDecodeStep([&](MemInitContext *context, StepResult decode) {
      r.decode = decode;
      // Taken before `between` and the early steps can alter the results, so decoded() shows the
      // decode step's own output even where a later step overwrites a field.
      std::memcpy(&afterDecode_, &context->Results, sizeof(MemInitResults));
      if (between) between(context);
      // The early steps work on what decode left in the context, so they are skipped when it
      // fails. The options step runs before the capabilities step.
      if (r.decode == StepOk) {
        r.options = LoadRuntimeOptions(context);
        r.capabilities = ApplyControllerCapabilities(context);
      }
      // The tests look at the context after the walk has returned, so its bytes are copied out
      // while it is still live. Pointers inside are copied as they are and should not be followed
      // afterwards.
      std::memcpy(ctx_.get(), context, sizeof(MemInitContext));
    });
    return r;
  }

  // The state after all steps that ran. Use decoded() for values that must be judged before
  // LoadRuntimeOptions and ApplyControllerCapabilities.
  const MemInitResults &results() { return ctx_->Results; }
  const MemInitResults &decoded() { return afterDecode_; }
  const ChannelState &Channel(int c) { return ctx_->Results.ChannelStates[c]; }
  const DimmState &Dimm(int c, int d) { return ctx_->Results.ChannelStates[c].Dimms[d]; }

  mctest::McBoard board;
  std::unique_ptr<MemInitContext> ctx_;
  MemInitResults afterDecode_{};
};

// ---- ApplyControllerCapabilities ------------------------------------------------------------

TEST_F(EarlyConfig, MemoryTypeMustBeAllowedByTheCapabilities) {
  struct Case {
    const char *name;
    bool ddr3;
    uint32_t capA, capB;
    UINT32 expected;
  };
  // The refused cases set the bits of the other type, to show that they do not help: DDR4 stays
  // refused with bit 0 of the first register and bit 2 of the second set, and DDR3 stays refused
  // with bits 2 and 3 of the second set.
  const Case cases[] = {
      {"Ddr4Allowed", false, 0, 1u << 3, StepOk},
      {"Ddr4NotAllowed", false, 1u << 0, 1u << 2, StepNoDimm},
      {"Ddr3Allowed", true, 1u << 0, 0, StepOk},
      {"Ddr3NotAllowed", true, 0, (1u << 2) | (1u << 3), StepNoDimm},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the module of the previous case, so that each case starts from empty slots.
    board.platform().eeproms.clear();
    Put(0, 0, c.ddr3 ? Ddr3() : Ddr4());
    SetCaps(c.capA, c.capB);
    const StepResults r = Run();
    ASSERT_EQ(r.decode, StepOk);
    EXPECT_EQ(r.capabilities, c.expected);
  }
}

TEST_F(EarlyConfig, EccFollowsTheCapabilitiesTheOptionAndTheDimms) {
  struct Case {
    const char *name;
    uint32_t capA;       // besides DDR3 allowed
    bool option;         // option word bit 1
    bool ecc0, ecc1;     // channel 0 / channel 1 DIMM has ECC
    UINT32 expected;
    UINT8 ecc, lanes;    // results
    UINT32 lanes0, lanes1;
    UINT8 capable0, capable1;
  };
  // Bit 24 forces ECC on and wins over bit 25, which forces it off; with neither, the option
  // decides. When ECC is off by option or force, each DIMM loses its capable flag and drops to 8
  // lanes. When it is off because one DIMM lacks it, the other DIMM keeps its flag and 9 lanes,
  // while the system-wide count is still 8.
  const Case cases[] = {
      {"OptionOnEccDimms", 0, true, true, true, StepOk, 1, 9, 9, 9, 1, 1},
      {"OptionOnOneDimmWithoutEcc", 0, true, true, false, StepOk, 0, 8, 9, 8, 1, 0},
      {"OptionOffClearsEccCapable", 0, false, true, true, StepOk, 0, 8, 8, 8, 0, 0},
      {"ForcedOffWinsOverTheOption", 1u << 25, true, true, true, StepOk, 0, 8, 8, 8, 0, 0},
      {"ForcedOnWithoutTheOption", 1u << 24, false, true, true, StepOk, 1, 9, 9, 9, 1, 1},
      {"ForcedOnAndForcedOffIsOn", (1u << 24) | (1u << 25), false, true, true, StepOk, 1, 9, 9, 9, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Put(0, 0, Ddr4(5, c.ecc0));
    Put(1, 0, Ddr4(5, c.ecc1));
    SetCaps(1u | c.capA, 0xC);
    // The whole option word is written, so with the ECC option off all other option bits are zero
    // too.
    SetConfigU32(MC_OFFSET_OPTIONS, c.option ? MC_OPTION_ECC : 0);
    const StepResults r = Run();
    ASSERT_EQ(r.decode, StepOk);
    EXPECT_EQ(r.capabilities, c.expected);
    // The unary plus promotes the UINT8 to int, so a failing check prints a number and not a
    // character.
    EXPECT_EQ(+results().Ecc, c.ecc);
    EXPECT_EQ(+results().LaneCount, c.lanes);
    EXPECT_EQ(+Dimm(0, 0).LaneCount, c.lanes0);
    EXPECT_EQ(+Dimm(1, 0).LaneCount, c.lanes1);
    EXPECT_EQ(+Dimm(0, 0).EccCapable, c.capable0);
    EXPECT_EQ(+Dimm(1, 0).EccCapable, c.capable1);
  }
}

TEST_F(EarlyConfig, EccForcedOnWithADimmWithoutEccStopsWith30) {
  Put(0, 0, Ddr4(5, true));
  Put(1, 0, Ddr4(5, false));
  // With bit 24 set ECC is mandatory, so the mixed pair that would merely turn ECC off under the
  // option is an error here. Just the DIMM without ECC is disabled; the one in channel 0 stays
  // present.
  SetCaps(1u | (1u << 24), 0xC);
  const StepResults r = Run();
  ASSERT_EQ(r.decode, StepOk);
  EXPECT_EQ(r.capabilities, StepUnsupportedDimm);
  EXPECT_EQ(+Dimm(1, 0).Status, SlotDisabled);
  EXPECT_EQ(+Dimm(0, 0).Status, SlotPresent);
}

TEST_F(EarlyConfig, ChannelSizeLimitCodes) {
  Put(0, 0, Ddr4());
  // Indexed by the two-bit code in bits 19 and 20 of the first capability register. The steps are
  // uneven: code 0 gives 32768 MB, code 1 a quarter of that, and codes 2 and 3 halve it each time.
  const UINT32 limits[4] = {32768, 8192, 4096, 2048};
  for (uint32_t code = 0; code < 4; code++) {
    SCOPED_TRACE(code);
    SetCaps(1u | (code << 19), 0xC);
    ASSERT_EQ(Run().capabilities, StepOk);
    EXPECT_EQ(+results().ChannelSizeLimitMb, limits[code]);
  }
}

TEST_F(EarlyConfig, GraphicsRegionsOnlyWithIntegratedGraphicsEnabledAndAllowed) {
  Put(0, 0, Ddr4());
  struct Case {
    uint32_t capA, deviceEnable;
    bool reserved;
  };
  // The regions need bit 4 of the device enable register (0x10) set and capability bit 11 clear.
  // The second case fails on the capability, the third on the enable value 0x08, which lacks bit
  // 4.
  for (const Case &c : {Case{1, 0x10, true}, Case{1 | (1u << 11), 0x10, false}, Case{1, 0x08, false}}) {
    SCOPED_TRACE(c.capA | c.deviceEnable);
    SetCaps(c.capA, 0xC);
    SetHostBridge(0x54, c.deviceEnable);
    ASSERT_EQ(Run().capabilities, StepOk);
    const UINT32 memoryMb = ctx_->Settings.GraphicsMemoryMb, tableMb = ctx_->Settings.GraphicsTableMb;
    // A configured table size of zero would make the reserved and the unreserved case look alike,
    // so the test insists on a real size first.
    ASSERT_NE(tableMb, 0u);
    EXPECT_EQ(+results().MemoryMap.GraphicsMemorySizeMb, c.reserved ? memoryMb : 0u);
    EXPECT_EQ(+results().MemoryMap.GraphicsTableSizeMb, c.reserved ? tableMb : 0u);
  }
}

TEST_F(EarlyConfig, OneChannelKeepsTheBiggerChannel) {
  // Both orders are run so that a rule that just kept channel 0, or just the last one, would fail
  // in one of them.
  for (bool biggerFirst : {true, false}) {
    SCOPED_TRACE(biggerFirst);
    board.platform().eeproms.clear();
    Put(0, 0, Ddr4(biggerFirst ? 5 : 4));  // 8192 or 4096 MB
    Put(1, 0, Ddr4(biggerFirst ? 4 : 5));
    // Bit 12 limits the controller to one channel.
    SetCaps(1u | (1u << 12), 0xC);
    ASSERT_EQ(Run().capabilities, StepOk);
    const int kept = biggerFirst ? 0 : 1, dropped = 1 - kept;
    EXPECT_EQ(+Channel(kept).Status, SlotPresent);
    EXPECT_EQ(+Channel(kept).SizeMb, 8192u);
    EXPECT_EQ(+Dimm(kept, 0).Status, SlotPresent);
    EXPECT_EQ(+Channel(dropped).Status, SlotDisabled);
    EXPECT_EQ(+Channel(dropped).RankMask, 0);
    EXPECT_EQ(+Dimm(dropped, 0).Status, SlotDisabled);
    EXPECT_EQ(+Dimm(dropped, 0).SizeMb, 0u);
    EXPECT_EQ(+Dimm(dropped, 0).RankCount, 0);
    // 8192 + 4096 MB: the total still counts the dropped channel, although that channel's DIMM
    // already shows a size and rank count of zero.
    EXPECT_EQ(+results().MemoryMap.TotalMemoryMb, 12288u);  // provisional: before the channel was dropped
  }
}

TEST_F(EarlyConfig, OneChannelTieGoesToTheChannelWithFewerDimmsWhenOneDimmPerChannel) {
  // Channel 0: 4096 + 4096 MB, channel 1: one 8192 MB DIMM.
  Put(0, 0, Ddr4(4));
  // Both channels now hold 8192 MB, so size cannot decide and the tie rule must. With one DIMM per
  // channel, channel 1 wins because its capacity sits in a single DIMM.
  Put(0, 1, Ddr4(4));
  Put(1, 0, Ddr4(5));
  SetCaps(1u | (1u << 12), 0xC);
  // The board's processor is of class A: one DIMM per channel.
  ASSERT_EQ(Run().capabilities, StepOk);
  EXPECT_EQ(+Channel(0).Status, SlotDisabled);
  EXPECT_EQ(+Channel(1).Status, SlotPresent);

  // Another processor and no one-DIMM capability: the first channel wins the tie.
  SetCpu(0x000906EA);
  ASSERT_EQ(Run().capabilities, StepOk);
  // Confirms that the new signature really left class A. Otherwise the checks below would test the
  // first rule again.
  ASSERT_EQ(ctx_->Settings.CpuClassA, 0);
  EXPECT_EQ(+Channel(0).Status, SlotPresent);
  EXPECT_EQ(+Dimm(0, 0).Status, SlotPresent);
  EXPECT_EQ(+Dimm(0, 1).Status, SlotPresent);
  EXPECT_EQ(+Channel(1).Status, SlotDisabled);
}

TEST_F(EarlyConfig, OneDimmPerChannelKeepsTheLargestDimm) {
  struct Case {
    const char *name;
    unsigned density0, density1;
    int kept;
  };
  // Codes 4 and 5 stand for 4096 and 8192 MB. The larger DIMM is kept in either slot, and on equal
  // sizes the second one does not displace the first.
  for (const Case &c : {Case{"SecondLarger", 4, 5, 1}, Case{"FirstLarger", 5, 4, 0}, Case{"EqualKeepsTheFirst", 5, 5, 0}}) {
    SCOPED_TRACE(c.name);
    board.platform().eeproms.clear();
    Put(0, 0, Ddr4(c.density0));
    Put(0, 1, Ddr4(c.density1));
    SetCpu(0x000906EA);                // not class A: the capability bit decides
    // Bit 14 limits each channel to one DIMM.
    SetCaps(1u | (1u << 14), 0xC);
    ASSERT_EQ(Run().capabilities, StepOk);
    EXPECT_EQ(+Dimm(0, c.kept).Status, SlotPresent);
    EXPECT_EQ(+Dimm(0, 1 - c.kept).Status, SlotDisabled);
    EXPECT_EQ(+Channel(0).Status, SlotPresent);
  }
  // Neither the capability, the option bit 30 nor a class-A processor: both stay.
  board.platform().eeproms.clear();
  Put(0, 0, Ddr4(4));
  Put(0, 1, Ddr4(5));
  // Bit 14 is now clear, while the processor that is not of class A stays set from the loop above;
  // both are needed for the two DIMMs to survive.
  SetCaps(1, 0xC);
  ASSERT_EQ(Run().capabilities, StepOk);
  EXPECT_EQ(+Dimm(0, 0).Status, SlotPresent);
  EXPECT_EQ(+Dimm(0, 1).Status, SlotPresent);
  // The option bit alone.
  SetConfigU32(MC_OFFSET_OPTIONS, 1u << 30);
  // The larger DIMM is in slot 1, so the option is seen to pick by size and not just to keep the
  // first slot.
  ASSERT_EQ(Run().capabilities, StepOk);
  EXPECT_EQ(+Dimm(0, 0).Status, SlotDisabled);
  EXPECT_EQ(+Dimm(0, 1).Status, SlotPresent);
}

TEST_F(EarlyConfig, CommandRateWithSpdTimings) {
  struct Case {
    const char *name;
    bool ddr3;
    bool twoDimmsInChannel0;
    bool classA;
    uint16_t maxRate;
    uint32_t capA;  // besides DDR3 allowed
    UINT32 dataRate;
    UINT16 rate;
  };
  // DDR3 needs 2N from 1333 up when a channel carries two DIMMs, and runs at 1N with one DIMM or
  // at 1067. DDR4 needs 2N at 2400; at 2133 it depends on the processor class, and 1067 runs at 1N
  // even without class A. Capability bit 17 demands 2N where 1N would do.
  const Case cases[] = {
      {"Ddr3At1600TwoDimms", true, true, true, 2400, 0, 1600, 2},
      {"Ddr3At1600OneDimm", true, false, true, 2400, 0, 1600, 1},
      {"Ddr3At1333TwoDimms", true, true, true, 1333, 0, 1333, 2},
      {"Ddr3At1067TwoDimms", true, true, true, 1067, 0, 1067, 1},
      {"Ddr4At2400", false, false, true, 2400, 0, 2400, 2},
      {"Ddr4At2133ClassA", false, false, true, 2133, 0, 2133, 1},
      {"Ddr4At2133OtherCpu", false, false, false, 2133, 0, 2133, 2},
      {"Ddr4At1067OtherCpu", false, false, false, 1067, 0, 1067, 1},
      {"Ddr4At2133Rate2Required", false, false, true, 2133, 1u << 17, 2133, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board.platform().eeproms.clear();
    Put(0, 0, c.ddr3 ? Ddr3() : Ddr4());
    if (c.twoDimmsInChannel0) Put(0, 1, c.ddr3 ? Ddr3() : Ddr4());
    // Channel 1 gets one DIMM even when channel 0 has two. By itself it could run DDR3-1600 at 1N,
    // so finding 2 there shows that the slower channel's rate was carried over.
    Put(1, 0, c.ddr3 ? Ddr3() : Ddr4());
    SetCpu(c.classA ? sim::kCpuidLeaf1Eax : 0x000906EA);
    SetCaps(1u | c.capA, 0xC);
    SetConfigU16(MC_OFFSET_MAX_DATA_RATE, c.maxRate);
    ASSERT_EQ(Run().capabilities, StepOk);
    // The expected command rate holds just for this speed. The DDR3 cases configured for 2400 end
    // at 1600, so the configured maximum is a ceiling and not the resulting rate.
    ASSERT_EQ(+results().DataRate, c.dataRate);
    // Both channels run at the rate the slower one needs, and so do their DIMMs.
    EXPECT_EQ(+Channel(0).Timings[0].CommandRate, c.rate);
    EXPECT_EQ(+Channel(1).Timings[0].CommandRate, c.rate);
    if (c.twoDimmsInChannel0) {
      EXPECT_EQ(+Dimm(0, 0).Timings[0].CommandRate, c.rate);
    }
  }
}

// A DDR3 overclocking profile may ask for 3N (byte 208, in 1/8 ns): both channels take
// the largest rate any channel needs, never a faster one.
TEST_F(EarlyConfig, CommandRateOfAnOverclockingProfileIsNeverLowered) {
  struct Case {
    uint8_t byte208;
    UINT16 rate;
  };
  // At 1600 the clock period is 1.25 ns. Byte 208 at 30 means 30/8 = 3.75 ns, exactly 3 clocks; at
  // 16 it means 2 ns, or 1.6 clocks, which must round up to 2.
  for (const Case &c : {Case{30, 3}, Case{16, 2}}) {
    SCOPED_TRACE(c.rate);
    board.platform().eeproms.clear();
    SpdBytes image = sim::ToSpdBytes(sim::LoadSpdFile("ddr3-udimm-8g-2rx8-1333-oc1600.bin"));
    image[6] = 0x02;  // 1.35 V operable
    image[208] = c.byte208;
    Put(0, 0, image);
    Put(1, 0, image);
    // Timings are kept per profile, so the checks below index the overclocking entry and not entry
    // 0.
    SetConfigU8(MC_OFFSET_TIMING_PROFILE, TimingProfileOverclock1);
    ASSERT_EQ(Run().capabilities, StepOk);
    ASSERT_EQ(+results().DataRate, 1600u);
    EXPECT_EQ(+Channel(0).Timings[TimingProfileOverclock1].CommandRate, c.rate);
    EXPECT_EQ(+Channel(1).Timings[TimingProfileOverclock1].CommandRate, c.rate);
  }
  // One channel at 3N, the other at 1N: both at 3N.
  Run([](MemInitContext *context) {
    // Set after decode has worked out its own rates and before the capabilities step combines
    // them. Earlier, decode would overwrite the values; later, the combining would be over. The
    // modules and profile are those of the last case in the loop.
    context->Results.ChannelStates[0].Timings[TimingProfileOverclock1].CommandRate = 1;
    context->Results.ChannelStates[1].Timings[TimingProfileOverclock1].CommandRate = 3;
  });
  EXPECT_EQ(+Channel(0).Timings[TimingProfileOverclock1].CommandRate, 3);
  EXPECT_EQ(+Channel(1).Timings[TimingProfileOverclock1].CommandRate, 3);
}

TEST_F(EarlyConfig, AutoSelfRefreshSummary) {
  // DDR3 modules announce auto self-refresh in byte 31 bit 2 (honoured with option bit 27).
  const SpdBytes withAsr = SpdBuilder(SpdKind::Ddr3).Bits(31, 2, 1, 1).Build();
  const SpdBytes withoutAsr = SpdBuilder(SpdKind::Ddr3).Bits(31, 2, 1, 0).Build();
  struct Case {
    const char *name;
    bool summary;
    bool secondHasAsr;
    UINT8 expected;
  };
  // The result is 1 only when bit 0 of the second option word asks for the summary and both DIMMs
  // have the feature; the other two cases each drop one of these conditions.
  for (const Case &c : {Case{"AllHaveIt", true, true, 1}, Case{"OneLacksIt", true, false, 0},
                        Case{"SummaryOff", false, true, 0}}) {
    SCOPED_TRACE(c.name);
    Put(0, 0, withAsr);
    Put(1, 0, c.secondHasAsr ? withAsr : withoutAsr);
    SetCaps(1, 0xC);
    SetConfigU32(MC_OFFSET_OPTIONS, MC_OPTION_AUTO_SELF_REFRESH);
    SetConfigU32(MC_OFFSET_OPTIONS2, c.summary ? 1u : 0u);
    ASSERT_EQ(Run().capabilities, StepOk);
    // Channel 0's DIMM has the feature enabled in each case, so a summary of 0 comes from the
    // other DIMM or from the summary bit, not from self-refresh being off altogether.
    ASSERT_EQ(+Dimm(0, 0).AutoSelfRefreshEnabled, 1);
    EXPECT_EQ(+results().AllAutoSelfRefresh, c.expected);
  }
}

// ---- LoadRuntimeOptions --------------------------------------------------------------------

TEST_F(EarlyConfig, RuntimeOptions) {
  Put(0, 0, Ddr4());
  SetCaps(1, 0xC);
  SetConfigU8(MC_OFFSET_EXTRA_REGIONS, 1);
  // The configured sizes 0x21 and 0x22 differ from each other and from the hardware sizes, so each
  // result tells which source it came from and whether A and B were swapped.
  SetConfigU8(MC_OFFSET_REGION_SIZE_A, 0x21);
  SetConfigU8(MC_OFFSET_REGION_SIZE_B, 0x22);
  struct Case {
    const char *name;
    uint32_t auxB, auxA;
    UINT8 sizeB, sizeA;
  };
  // The hardware size is the byte at bits 16 to 23: 0x01070000 gives 7, with bit 24 ignored. It
  // counts only if the low 16 bits are zero and the size is above 1. Thus 0x00050001 and
  // 0x00078000 fall back on a low bit, and 0x00010000 falls back because its size is 1.
  const Case cases[] = {
      {"HardwareSizes", 0x00050000, 0x01070000, 0x05, 0x07},
      {"LowBitsSetUseTheConfiguration", 0x00050001, 0x00078000, 0x22, 0x21},
      {"SizeOneOrLessUsesTheConfiguration", 0x00010000, 0x00000000, 0x22, 0x21},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board.hw().aux->Set(AuxRegionSizeB, 4, c.auxB);
    board.hw().aux->Set(AuxRegionSizeA, 4, c.auxA);
    // Raises the flag beforehand, so that finding it at 0 afterwards proves the steps cleared it
    // and did not merely leave it alone.
    const StepResults r = Run([](MemInitContext *context) { context->Results.VoltageChanged = 1; });
    EXPECT_EQ(r.options, StepOk);
    EXPECT_EQ(+results().ExtraRegions, 1);
    EXPECT_EQ(+results().RegionSizeB, c.sizeB);
    EXPECT_EQ(+results().RegionSizeA, c.sizeA);
    EXPECT_EQ(+results().VoltageChanged, 0);
  }
}

TEST_F(EarlyConfig, HighRateModeNeedsTheFeatureAnd2133) {
  Put(0, 0, Ddr4());
  SetCaps(1, 0xC);
  struct Case {
    uint32_t cpu;
    uint16_t maxRate;
    UINT8 expected;
  };
  // The board's processor (0x806E0, stepping code 10) has the feature; stepping 9 has not.
  for (const Case &c : {Case{sim::kCpuidLeaf1Eax, 2400, 1}, Case{sim::kCpuidLeaf1Eax, 2133, 1},
                        Case{sim::kCpuidLeaf1Eax, 1867, 0}, Case{0x000806E9, 2400, 0}}) {
    SCOPED_TRACE(c.maxRate);
    SetCpu(c.cpu);
    SetConfigU16(MC_OFFSET_MAX_DATA_RATE, c.maxRate);
    ASSERT_EQ(Run().options, StepOk);
    // The mode is judged by the rate reached, so this makes sure the module really runs at the
    // configured one. 2133 itself still counts as high enough; 1867 does not.
    ASSERT_EQ(+results().DataRate, c.maxRate);
    EXPECT_EQ(+results().HighRateMode, c.expected);
  }
}

// ---- GetMaxMemoryFrequency (through the decode step) -------------------------------------------

struct FrequencyCase {
  const char *name;
  bool ddr3 = false;
  uint32_t capA = 1, capB = 0xC, capC = 0;
  // Zero means no configured maximum, which leaves the capability limit in charge.
  uint16_t maxRate = 0;   // MemoryConfig 0x4C
  uint8_t refClock = 0;   // MemoryConfig 0x4E
  uint8_t profile = 0;    // MemoryConfig 0x1D
  uint32_t cpu = sim::kCpuidLeaf1Eax;
  bool twoDimms = false;  // channel 0 carries two DIMMs
  uint8_t passMode = 0;
  uint16_t pass0Rate = 0;
  UINT32 maxDataRate;
  UINT32 expectedRef = 0;
  UINT8 dualRef = 0;
  UINT8 extended = 0;
};

// Found by the test framework through the type's namespace; without it a failing case would be
// printed as raw bytes and not by its name.
void PrintTo(const FrequencyCase &c, std::ostream *os) { *os << c.name; }

class MaxFrequency : public EarlyConfig, public ::testing::WithParamInterface<FrequencyCase> {};

TEST_P(MaxFrequency, FromCapabilitiesAndConfiguration) {
  const FrequencyCase &c = GetParam();
  Put(0, 0, c.ddr3 ? Ddr3() : Ddr4());
  if (c.twoDimms) Put(0, 1, c.ddr3 ? Ddr3() : Ddr4());
  SetCaps(c.capA, c.capB, c.capC);
  SetCpu(c.cpu);
  SetConfigU16(MC_OFFSET_MAX_DATA_RATE, c.maxRate);
  SetConfigU8(MC_OFFSET_REF_CLOCK, c.refClock);
  SetConfigU8(MC_OFFSET_TIMING_PROFILE, c.profile);
  SetConfigU8(MC_OFFSET_PASS_MODE, c.passMode);
  SetConfigU16(MC_OFFSET_PASS0_DATA_RATE, c.pass0Rate);
  ASSERT_EQ(Run().decode, StepOk);
  // The frequency limits are an output of decode, so they are read from the snapshot taken before
  // the early steps.
  const MemInitResults &r = decoded();
  EXPECT_EQ(+r.MaxDataRate, c.maxDataRate);
  // MinTck must be the clock period that belongs to the same rate; the two fields describe one
  // limit and have to agree.
  EXPECT_EQ(+r.MinTck, GetTckForDataRate(c.maxDataRate));
  EXPECT_EQ(+r.RefClock, c.expectedRef);
  EXPECT_EQ(+r.DualRefAllowed, c.dualRef);
  EXPECT_EQ(+r.ExtendedRatio, c.extended);
}

FrequencyCase F(const char *name, std::function<void(FrequencyCase &)> shape) {
  // Value initialisation also zeroes maxDataRate, which has no default of its own. A case that
  // forgets to set it expects 0 and so fails visibly.
  FrequencyCase c{};
  c.name = name;
  shape(c);
  return c;
}

// Ratio limit L = 11 - F (10 when F is 0) at the 133 MHz reference: 10 gives 2667, 9 2400,
// 8 2133, 7 1867, 4 1067.
INSTANTIATE_TEST_SUITE_P(
    EarlyConfig, MaxFrequency,
    ::testing::Values(
        F("NoConfiguredMaximumGivesTheRatioLimit", [](FrequencyCase &c) { c.maxDataRate = 2667; }),
        F("Ddr4RatioField3", [](FrequencyCase &c) { c.capC = 3u << 17; c.maxDataRate = 2133; }),
        F("Ddr4RatioField7", [](FrequencyCase &c) { c.capC = 7u << 17; c.maxDataRate = 1067; }),
        F("Ddr4IgnoresTheOtherFields", [](FrequencyCase &c) { c.capB = 0xC | (7u << 4); c.capC = 7u << 14; c.maxDataRate = 2667; }),
        F("Ddr3RatioField4", [](FrequencyCase &c) { c.ddr3 = true; c.capB = 0xC | (4u << 4); c.capC = 7u << 17; c.maxDataRate = 1867; }),
        F("ConfiguredMaximumBelowTheLimitStays133", [](FrequencyCase &c) { c.maxRate = 1600; c.maxDataRate = 1600; }),
        F("ConfiguredMaximumBelowTheLimitStays100", [](FrequencyCase &c) {
          // The nonzero field at bit 21 makes the 100 MHz reference available, and 1600 is below
          // the limit, so the requested reference is honoured. The next case is the same without
          // the field and stays at 133 MHz.
          c.maxRate = 1600; c.refClock = 1; c.capB = 0xC | (1u << 21); c.maxDataRate = 1600; c.expectedRef = 1; }),
        F("Reference100NeedsTheRatioField", [](FrequencyCase &c) { c.maxRate = 1600; c.refClock = 1; c.maxDataRate = 1600; }),
        F("LimitBelowTheConfiguredMaximumTakes133", [](FrequencyCase &c) {
          // Field 3 gives 11 - 3 = 8, or 2133, which is below the configured 2400. The limit is
          // then used with its own 133 MHz reference, although 100 MHz was asked for.
          c.maxRate = 2400; c.refClock = 1; c.capB = 0xC | (1u << 21); c.capC = 3u << 17; c.maxDataRate = 2133; }),
        F("MailboxOptionWithSpdTimingsGives4133", [](FrequencyCase &c) { c.capA = 1 | (1u << 3); c.capC = 7u << 17; c.maxDataRate = 4133; }),
        F("UserProfileTakesTheFaster100Reference", [](FrequencyCase &c) {
          // With a user profile both references are compared: ratio field 3 caps the 133 MHz side
          // at 2133, while field 6 at bit 21 allows 2400 on the 100 MHz side, so that one wins
          // without being requested.
          c.profile = 1; c.capB = 0xC | (6u << 21); c.capC = 3u << 17; c.maxDataRate = 2400; c.expectedRef = 1; }),
        F("UserProfileTakesTheFaster133Reference", [](FrequencyCase &c) {
          // The 133 MHz side allows 2667 here, more than field 1 allows at 100 MHz, so the
          // reference stays at 133 MHz.
          c.profile = 1; c.capB = 0xC | (1u << 21); c.maxDataRate = 2667; }),
        F("UserProfileMailboxOption100", [](FrequencyCase &c) {
          // Bit 3 lifts the ratio fields' limit. 3100 is 31 times 100 and the 4133 of the next
          // case is 31 times 133.33: the same ratio on the two references, with refClock choosing
          // between them.
          c.profile = 1; c.capA = 1 | (1u << 3); c.capB = 0xC | (1u << 21); c.refClock = 1; c.maxDataRate = 3100;
          c.expectedRef = 1; c.dualRef = 1; }),
        F("UserProfileMailboxOption133", [](FrequencyCase &c) {
          c.profile = 1; c.capA = 1 | (1u << 3); c.capB = 0xC | (1u << 21); c.maxDataRate = 4133; c.dualRef = 1; }),
        F("ExtendedRatioProcessor", [](FrequencyCase &c) {
          // On this processor the lifted limit reaches 63 times 133.33, which is 8400, in place of
          // 31 times. Without bit 3 the following case is back at 2667.
          c.cpu = 0x000906EA; c.capA = 1 | (1u << 3); c.maxDataRate = 8400; c.extended = 1; }),
        F("ExtendedRatioProcessorWithoutTheOption", [](FrequencyCase &c) { c.cpu = 0x000906EA; c.maxDataRate = 2667; }),
        F("EarlySteppingTwoDimmsLowersTheLimit", [](FrequencyCase &c) {
          // Field 1 gives 11 - 1 = 10, or 2667; the second DIMM takes one step off, and 9 gives
          // 2400. The next case has one DIMM and keeps 2667.
          c.cpu = 0x000906E9; c.capC = 1u << 17; c.twoDimms = true; c.maxDataRate = 2400; }),
        F("EarlySteppingOneDimmKeepsTheLimit", [](FrequencyCase &c) { c.cpu = 0x000906E9; c.capC = 1u << 17; c.maxDataRate = 2667; }),
        F("PassMode1UsesThePass0Rate", [](FrequencyCase &c) { c.passMode = 1; c.pass0Rate = 1600; c.maxDataRate = 1600; }),
        F("PassMode1Ddr4Default", [](FrequencyCase &c) { c.passMode = 1; c.maxDataRate = 1333; }),
        F("PassMode1Ddr3Default", [](FrequencyCase &c) { c.ddr3 = true; c.passMode = 1; c.maxDataRate = 1067; }),
        F("PassMode3Pass0", [](FrequencyCase &c) { c.passMode = 3; c.maxDataRate = 1333; }),
        F("PassMode2KeepsTheLimit", [](FrequencyCase &c) { c.passMode = 2; c.maxRate = 2400; c.maxDataRate = 2400; })),
    [](const ::testing::TestParamInfo<FrequencyCase> &info) { return std::string(info.param.name); });

// ---- UpdateMailboxConfigWithReset (whole boots) ---------------------------------------------------

constexpr uint32_t kMailboxOption = 1u << 3;

// Holds what one boot sequence is shaped with. Without a reply the simulated mailbox keeps its own
// answer, and a nonzero status makes the mailbox commands report failure. Capability bit 3 is on
// by default, since without it the step sends no settings command.
struct MailboxSetup {
  uint8_t fields[4];
  std::optional<uint32_t> reply;  // what the settings read returns on the first boot
  uint32_t status = 0;
  uint32_t capA = sim::kHostCapabilityA | kMailboxOption;
};

std::vector<sim::BootResult> BootWithMailbox(const MailboxSetup &setup, int maxBoots = 4) {
  sim::BootOptions options;
  // The flag is shared through a pointer because the lambda captures by value and may be copied; a
  // plain bool could leave copies that still believe they shape the first boot.
  auto first = std::make_shared<bool>(true);  // the reply is the first boot's; later boots see what the processor kept
  options.shape = [setup, first](sim::Platform &p) {
    auto *hostBridge = static_cast<sim::PciConfigDevice *>(p.machine().PciFunction(0, 0, 0));
    hostBridge->Set(0xE4, 4, setup.capA);
    for (int i = 0; i < 4; i++) p.policy().SetU8(MemoryConfigGuid, MC_OFFSET_MAILBOX_FIELDS + i, setup.fields[i]);
    // Planting the reply on each boot would undo what the first boot wrote, and the step would
    // find a difference and reset every time.
    if (*first && setup.reply) p.mailboxReadData[sim::kMailboxReadMemorySettings] = *setup.reply;
    p.mailboxStatus = setup.status;
    // One walk per boot: on the untrained board the rank-margin check would walk again.
    p.policy().SetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE,
                      p.policy().GetU32(MemoryConfigGuid, MC_OFFSET_STEP_ENABLE) & ~(1u << 30));
    *first = false;
  };
  sim::BootSequence sequence;
  // The limit on boots stops a setup that keeps resetting, and the number of results then tells
  // how often it did.
  return sequence.BootFollowingResets(options, maxBoots);
}

// Keeps the memory settings reads and writes in the order sent, leaving out other mailbox traffic
// so that the counts in the tests concern this step alone.
std::vector<sim::MailboxRecord> SettingsCommands(const sim::BootResult &boot) {
  std::vector<sim::MailboxRecord> out;
  for (const sim::MailboxRecord &r : boot.platform->mailbox)
    if (r.command == sim::kMailboxReadMemorySettings || r.command == sim::kMailboxWriteMemorySettings) out.push_back(r);
  return out;
}

// Useful for a boot that ended without a reset: an empty list shows that the port was not even
// written.
std::vector<uint64_t> ResetPortWrites(const sim::BootResult &boot) {
  std::vector<uint64_t> out;
  for (const sim::Access &a : boot.machine->LogEntries())
    if (a.space == sim::Space::Io && a.address == sim::kResetControlPort && a.dir == sim::Dir::Write) out.push_back(a.value);
  return out;
}

TEST(MailboxSettings, ChangedFieldsResetOnceThenMatch) {
  // Fields 1, 2, 3, 4 against a reply whose low 12 bits are 0 and whose upper bits are kept.
  const std::vector<sim::BootResult> boots = BootWithMailbox({{1, 2, 3, 4}, 0xABCDE000u});
  ASSERT_EQ(boots.size(), 2u);
  const sim::BootResult &first = boots[0];
  ASSERT_TRUE(first.outcome.Reset()) << first.EndDescription();
  EXPECT_EQ(first.resets.size(), 1u);
  ASSERT_FALSE(first.checkpoints.empty());
  EXPECT_EQ(first.checkpoints.back(), 0xDD1E);  // the reset came from the mailbox step
  // 2, then 6, to the reset control port: 6 is the chipset's warm (hard) reset. A warm
  // reset keeps the machine, whose access log the next boot starts afresh, so the port
  // writes are seen through the reset they caused.
  EXPECT_EQ(first.outcome.resetType, EfiResetWarm);
  EXPECT_NE(first.outcome.detail.find("0xCF9 warm"), std::string::npos) << first.outcome.detail;
  const std::vector<sim::MailboxRecord> m = SettingsCommands(first);
  // A read to compare, a write of the new value, and a second read.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0].write);
  EXPECT_TRUE(m[1].write);
  EXPECT_EQ(m[1].command, sim::kMailboxWriteMemorySettings);
  // Each field takes three bits, the first one lowest: 0x800 + 0xC0 + 0x10 + 1 = 0x8D1. With the
  // upper 20 bits kept from the reply the word is 0xABCDE8D1.
  EXPECT_EQ(m[1].data, 0xABCDE000u | (4u << 9) | (3u << 6) | (2u << 3) | 1u);
  EXPECT_EQ(m[1].interfaceId, 1u);
  EXPECT_FALSE(m[2].write);

  // The processor kept the settings: the next boot finds them equal and goes on.
  const sim::BootResult &second = boots[1];
  EXPECT_FALSE(second.outcome.Reset()) << second.EndDescription();
  EXPECT_TRUE(second.resets.empty());
  // The single command is the read; with equal fields nothing is written back.
  EXPECT_EQ(SettingsCommands(second).size(), 1u);
  EXPECT_TRUE(ResetPortWrites(second).empty());
}

TEST(MailboxSettings, NoResetWhenNothingChangesOrTheMailboxFails) {
  struct Case {
    const char *name;
    MailboxSetup setup;
    size_t commands;
  };
  // Equal fields pack to 0x400 + 0x1C0 + 5 = 0x5C5, the same as the reply, so the read is enough.
  // Without the capability bit not even the read is sent. In the error case the reply 0 differs
  // from the fields, but the failed read ends the step before any write.
  const Case cases[] = {
      {"FieldsEqual", {{5, 0, 7, 2}, (2u << 9) | (7u << 6) | 5u}, 1},
      {"NoMailboxOption", {{1, 2, 3, 4}, 0, 0, sim::kHostCapabilityA}, 0},
      {"MailboxError", {{1, 2, 3, 4}, 0, 1}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<sim::BootResult> boots = BootWithMailbox(c.setup);
    ASSERT_EQ(boots.size(), 1u);
    EXPECT_FALSE(boots[0].outcome.Reset()) << boots[0].EndDescription();
    EXPECT_EQ(SettingsCommands(boots[0]).size(), c.commands);
    EXPECT_TRUE(ResetPortWrites(boots[0]).empty());
  }
}

TEST(MailboxSettings, ConfigurationBytesAboveSevenDoNotResetForever) {
  // Only three bits of each byte reach the mailbox; comparing whole bytes would never match.
  const std::vector<sim::BootResult> boots = BootWithMailbox({{0x0F, 0x09, 0x10, 0xFF}, 0});
  // A comparison that never matched would reset on each boot and run to the limit of four; two
  // boots mean that the second one found its settings in place.
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_TRUE(boots[0].outcome.Reset());
  const std::vector<sim::MailboxRecord> m = SettingsCommands(boots[0]);
  ASSERT_EQ(m.size(), 3u);
  // The masked fields are 0x0F to 7, 0x09 to 1, 0x10 to 0 and 0xFF to 7, which pack to 0xE0F.
  // Unmasked, the high bits of one byte would spill into the neighbouring field.
  EXPECT_EQ(m[1].data, (7u << 9) | (0u << 6) | (1u << 3) | 7u);
  EXPECT_FALSE(boots[1].outcome.Reset()) << boots[1].EndDescription();
}

}  // namespace
