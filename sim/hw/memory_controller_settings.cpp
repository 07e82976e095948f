// The memory controller's simulation settings: the faults its register behaviours can
// be given (see memory_controller.h for each behaviour). Applied when the board creates
// the controller.
#include "sim/hw/memory_controller.h"
#include "sim/hw/sim_settings.h"

namespace sim {

namespace {

using Mc = MemoryController;

// One million fits in an unsigned int, so the casts below lose nothing for values within this
// limit.
constexpr uint64_t kMaxReads = 1000000;

// The count is picked up when bit 8 is written, and 0 behaves like 1: the first read already shows
// the bit clear.
const SimSetting<Mc> kCompensationReads{"mc-compensation-reads", 2, 0, kMaxReads,
                                        "reads of 0x5F08 until bit 8 (compensation update) clears",
                                        [](Mc &mc, uint64_t v) { mc.compensation.reads = static_cast<unsigned>(v); }};
// The compensation unit is still started by the write, but its finishing step is never reached.
const SimSetting<Mc> kCompensationStuck{"mc-compensation-stuck", 0, 0, 1,
                                        "0x5F08 bit 8 (compensation update) never clears",
                                        [](Mc &mc, uint64_t v) { mc.compensation.stuck = v != 0; }};
// Until the count runs out, 0x5E04 keeps the previous clock, and the ready bit in 0x5084 follows
// that clock.
const SimSetting<Mc> kClockRequestReads{"mc-clock-request-reads", 2, 0, kMaxReads,
                                        "reads of 0x5E00 until bit 31 (clock request) clears",
                                        [](Mc &mc, uint64_t v) { mc.clockRequest.reads = static_cast<unsigned>(v); }};
// If the clock was stopped before the request, it stays stopped, so 0x5084 bit 16 stays clear too.
const SimSetting<Mc> kClockRequestStuck{"mc-clock-request-stuck", 0, 0, 1,
                                        "0x5E00 bit 31 (clock request) never clears, no ratio is latched",
                                        [](Mc &mc, uint64_t v) { mc.clockRequest.stuck = v != 0; }};
// The limit of 31 is the largest value the five ratio bits can hold. Reference select and half
// step are latched as requested even when the ratio is cut.
const SimSetting<Mc> kMaxLockRatio{"mc-max-lock-ratio", 0, 0, 31,
                                   "highest ratio the clock generator locks (0: any requested ratio)",
                                   [](Mc &mc, uint64_t v) { mc.maxLockRatio = static_cast<uint8_t>(v); }};
const SimSetting<Mc> kDdrIoResetReads{"mc-ddr-io-reset-reads", 2, 0, kMaxReads,
                                      "reads of 0x5030 until bit 24 (DDR I/O reset) clears",
                                      [](Mc &mc, uint64_t v) { mc.ddrIoReset.reads = static_cast<unsigned>(v); }};
const SimSetting<Mc> kDdrIoResetStuck{"mc-ddr-io-reset-stuck", 0, 0, 1, "0x5030 bit 24 (DDR I/O reset) never clears",
                                      [](Mc &mc, uint64_t v) { mc.ddrIoReset.stuck = v != 0; }};
// Bits 11 and 12 share one countdown, and a new handshake write starts it over with the newly
// written bits.
const SimSetting<Mc> kModeHandshakeReads{"mc-mode-handshake-reads", 2, 0, kMaxReads,
                                         "reads of 0x5030 until bits 11/12 (mode handshake) clear",
                                         [](Mc &mc, uint64_t v) { mc.modeHandshake.reads = static_cast<unsigned>(v); }};
// Sequence busy is raised only when a handshake completes, so this setting also keeps 0x5074 bit 8
// from being raised.
const SimSetting<Mc> kModeHandshakeStuck{"mc-mode-handshake-stuck", 0, 0, 1,
                                         "0x5030 bits 11/12 (mode handshake) never clear",
                                         [](Mc &mc, uint64_t v) { mc.modeHandshake.stuck = v != 0; }};
// Unlike its neighbours, this count ends with a bit being set, not cleared.
const SimSetting<Mc> kNormalModeReads{"mc-normal-mode-reads", 2, 0, kMaxReads,
                                      "reads of 0x5030 until bit 5 (normal mode reached) sets",
                                      [](Mc &mc, uint64_t v) { mc.normalMode.reads = static_cast<unsigned>(v); }};
const SimSetting<Mc> kNormalModeStuck{"mc-normal-mode-stuck", 0, 0, 1, "0x5030 bit 5 (normal mode reached) never sets",
                                      [](Mc &mc, uint64_t v) { mc.normalMode.stuck = v != 0; }};
// The count starts when the handshake completes and is advanced by reads of 0x5074, not by the
// reads of 0x5030 that led up to it.
const SimSetting<Mc> kSequenceBusyReads{"mc-sequence-busy-reads", 2, 0, kMaxReads,
                                        "reads of 0x5074 until bit 8 (sequence busy) clears",
                                        [](Mc &mc, uint64_t v) { mc.sequenceBusy.reads = static_cast<unsigned>(v); }};
// Has no visible effect until a bit-11 handshake written with bit 3 has completed.
const SimSetting<Mc> kSequenceBusyStuck{"mc-sequence-busy-stuck", 0, 0, 1, "0x5074 bit 8 (sequence busy) never clears",
                                        [](Mc &mc, uint64_t v) { mc.sequenceBusy.stuck = v != 0; }};
const SimSetting<Mc> kDdrReadyStuckLow{"mc-ddr-ready-stuck-low", 0, 0, 1,
                                       "0x5084 bit 16 (DDR interface ready) never sets",
                                       [](Mc &mc, uint64_t v) { mc.ddrReadyStuckLow = v != 0; }};
// A loop that polls the counter then advances virtual time only by the ordinary bus access cost.
const SimSetting<Mc> kDelayCounterStuck{"mc-delay-counter-stuck", 0, 0, 1,
                                        "the delay counter 0x4340 stands still and its reads take no extra time",
                                        [](Mc &mc, uint64_t v) { mc.delayCounterStuck = v != 0; }};
// With 1, the first read after the command already shows the busy bit clear. Each channel has its
// own countdown.
const SimSetting<Mc> kDirectCommandReads{"mc-direct-command-reads", 1, 0, kMaxReads,
                                         "reads of 0x4214 until bit 31 (direct DRAM command busy) clears",
                                         [](Mc &mc, uint64_t v) { mc.directCommand.reads = static_cast<unsigned>(v); }};
// N counts both channels together: with 2, one command on each channel uses it up. The length of a
// hang has no setting here and stays at the 15000 reads set in the class.
const SimSetting<Mc> kDirectCommandHangs{"mc-direct-command-hangs", 0, 0, 1000,
                                         "the first N direct DRAM commands hang past their wait and never reach the DRAM",
                                         [](Mc &mc, uint64_t v) { mc.directCommandHangs = static_cast<unsigned>(v); }};
// A stuck command is not passed to the DRAM devices either, though mode-register read data is
// still loaded.
const SimSetting<Mc> kDirectCommandStuck{"mc-direct-command-stuck", 0, 0, 1,
                                         "0x4214 bit 31 (direct DRAM command busy) never clears",
                                         [](Mc &mc, uint64_t v) { mc.directCommand.stuck = v != 0; }};
const SimSetting<Mc> kMrReadData0{"mc-mr-read-data-ch0", 0, 0, 0xFFFFFFFF,
                                  "what a mode-register read of channel 0 returns in 0x4218",
                                  [](Mc &mc, uint64_t v) { mc.mrReadData[0] = static_cast<uint32_t>(v); }};
// Channel 1 registers lie 0x400 above those of channel 0, hence 0x4618.
const SimSetting<Mc> kMrReadData1{"mc-mr-read-data-ch1", 0, 0, 0xFFFFFFFF,
                                  "what a mode-register read of channel 1 returns in 0x4618",
                                  [](Mc &mc, uint64_t v) { mc.mrReadData[1] = static_cast<uint32_t>(v); }};
// The value is a channel mask: 2 makes only channel 1 fail. A queue that reports an error is not
// run on the DRAM devices.
const SimSetting<Mc> kQueueError{"mc-command-queue-error", 0, 0, 3,
                                 "channels (bit 0, bit 1) whose command queue reports an error",
                                 [](Mc &mc, uint64_t v) {
                                   mc.commandQueueError[0] = (v & 1) != 0;
                                   mc.commandQueueError[1] = (v & 2) != 0;
                                 }};
// Takes precedence over the queue error setting. A start still clears the channel's old done and
// error bits, so both then read 0.
const SimSetting<Mc> kQueueStuck{"mc-command-queue-stuck", 0, 0, 1, "the command queue never reports done or error",
                                 [](Mc &mc, uint64_t v) { mc.commandQueueStuck = v != 0; }};
// Here 0 differs from 1: the test finishes within the write that starts it, so done is set before
// any read of 0x4804.
const SimSetting<Mc> kTestReads{"mc-test-engine-reads", 1, 0, kMaxReads,
                                "reads of 0x4804 until a started test is done (0: at once)",
                                [](Mc &mc, uint64_t v) { mc.testEngine.reads = static_cast<unsigned>(v); }};
// A value of 2 leaves channel 1 with neither done nor error, while channel 0 finishes as usual.
const SimSetting<Mc> kTestStuckChannels{"mc-test-stuck-channels", 0, 0, 3,
                                        "channels (bit 0, bit 1) whose started tests never finish",
                                        [](Mc &mc, uint64_t v) { mc.testEngine.stuckChannels = static_cast<uint8_t>(v); }};
// Stops the results of all channels, whatever the channel mask above says; started tests are still
// counted as runs.
const SimSetting<Mc> kTestStuck{"mc-test-engine-stuck", 0, 0, 1, "a started test never finishes",
                                [](Mc &mc, uint64_t v) { mc.testEngine.stuck = v != 0; }};
// A value of 0x104 fails lane 2 and the check bits, which raises 0x00FF0000 in 0x4340 and 0xFF in
// 0x4348. The mask is ignored while a laneErrors function is set.
const SimSetting<Mc> kTestErrors0{"mc-test-errors-ch0", 0, 0, 0x1FF,
                                  "byte lanes of channel 0 (bit 8 the check bits) that fail every test",
                                  [](Mc &mc, uint64_t v) { mc.testEngine.errorLanes[0] = static_cast<uint16_t>(v); }};
const SimSetting<Mc> kTestErrors1{"mc-test-errors-ch1", 0, 0, 0x1FF,
                                  "byte lanes of channel 1 (bit 8 the check bits) that fail every test",
                                  [](Mc &mc, uint64_t v) { mc.testEngine.errorLanes[1] = static_cast<uint16_t>(v); }};
// When off, the request bits in 0x84 read back as written and no done bit appears by itself.
const SimSetting<Mc> kVrefReportsDone{"mc-vref-reports-done", 0, 0, 1,
                                      "0x84 takes reference-voltage requests at once and reports them done",
                                      [](Mc &mc, uint64_t v) { mc.vrefReportsDone = v != 0; }};

}  // namespace

}  // namespace sim
