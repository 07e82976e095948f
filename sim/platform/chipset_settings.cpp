// Simulation settings of the chipset's co-processor (premem-sim --sim NAME=VALUE): its
// state, mode and boot status, its buffers, how it answers every message, and whether
// the board has its TPM. They shape ChipsetOptions before the chipset's models are
// created (InstallChipsetModels).
#include "sim/hw/sim_settings.h"
#include "sim/platform/board_chipset.h"

namespace sim {

namespace {

using Options = ChipsetOptions;

// Replaces one 4-bit field of status 1 and keeps the other bits: with status 1 at 0x5, shift 12
// and value 3 give 0x3005. The value is not masked, so one above 15 would spill into the
// neighbouring field; the settings that use this therefore declare 0 to 15 as their range.
void SetStatus1Field(Options &o, unsigned shift, uint64_t v) {
  o.coprocessor.status1 = (o.coprocessor.status1 & ~(0xFu << shift)) | uint32_t(v) << shift;
}

// This setting and the two after it change separate bits of the same word (shifts 0, 12 and 16),
// so they combine in any order.
const SimSetting<Options> kState{"coprocessor-state", 5, 0, 15, "status 1 bits 3:0, the co-processor's state",
                                 [](Options &o, uint64_t v) { SetStatus1Field(o, 0, v); }};
const SimSetting<Options> kErrorCode{"coprocessor-error-code", 0, 0, 15, "status 1 bits 15:12, its error code",
                                     [](Options &o, uint64_t v) { SetStatus1Field(o, 12, v); }};
const SimSetting<Options> kMode{"coprocessor-mode", 0, 0, 15, "status 1 bits 19:16, its mode",
                                [](Options &o, uint64_t v) { SetStatus1Field(o, 16, v); }};
// Unlike the status 1 settings, this one replaces the whole word, so a value must carry every bit
// it wants, bit 8 included: 0x80 alone shows a warm reset that is not marked valid.
const SimSetting<Options> kBootStatus{"coprocessor-boot-status", 0x100, 0, 0xFFFFFFFF,
                                      "status 2 (bit 8 valid, bit 7 warm reset, bit 4 full initialisation)",
                                      [](Options &o, uint64_t v) { o.coprocessor.status2 = uint32_t(v); }};
const SimSetting<Options> kBootStatusReads{
    "coprocessor-boot-status-reads", 0, 0, 0xFFFFFFFF, "reads of status 2 before bit 8 shows (0xFFFFFFFF: never)",
    [](Options &o, uint64_t v) {
      // The largest 32-bit value stands for "never" and becomes an empty optional, so the highest
      // real count is 0xFFFFFFFE.
      if (v == 0xFFFFFFFF) {
        o.coprocessor.bootStatusValidAfterReads.reset();
      } else {
        o.coprocessor.bootStatusValidAfterReads = v;
      }
    }};
const SimSetting<Options> kFunctions{"coprocessor-functions", 0x3F, 0, 0x3F, "bit f set: PCI function 0:22.f is there",
                                     [](Options &o, uint64_t v) {
                                       // Each of the six functions is written, not only those
                                       // whose bit is set: 0x09 leaves functions 0 and 3 present
                                       // and removes 1, 2, 4 and 5.
                                       for (unsigned f = 0; f < 6; ++f) o.coprocessor.present[f] = ((v >> f) & 1) != 0;
                                     }};
// The upper limit of 255 matches the 8-bit field that holds the depth; a larger value would be cut
// by the cast.
const SimSetting<Options> kHostDepth{"coprocessor-host-depth", 32, 2, 255, "dwords of the host circular buffer",
                                     [](Options &o, uint64_t v) { o.coprocessor.hostDepth = uint8_t(v); }};
const SimSetting<Options> kFirmwareDepth{"coprocessor-firmware-depth", 32, 2, 255,
                                         "dwords of the firmware circular buffer (small: replies of several packets)",
                                         [](Options &o, uint64_t v) { o.coprocessor.firmwareDepth = uint8_t(v); }};
const SimSetting<Options> kRevision{"coprocessor-revision-word", 0x2526, 0, 0xFFFF,
                                    "the lane-table revision word its 0x1F2 answer reports",
                                    [](Options &o, uint64_t v) { o.coprocessor.revisionWord = uint16_t(v); }};
// The action, result code, fault and delay settings each fill their own member of the same default
// answer, so a run may combine them.
const SimSetting<Options> kAction{"coprocessor-action", 0, 0, 255,
                                  "the action its memory-init-done answer asks for (1 warm, 2 cold, 6 global reset)",
                                  [](Options &o, uint64_t v) { o.coprocessor.defaultAnswer.action = uint8_t(v); }};
const SimSetting<Options> kResultCode{"coprocessor-result-code", 0, 0, 255, "the result code of every answer",
                                      [](Options &o, uint64_t v) { o.coprocessor.defaultAnswer.resultCode = uint8_t(v); }};
// The number is cast straight to the enum, so the range and the numbering in the help text have to
// stay in step with the values of CoprocessorAnswer::Fault.
const SimSetting<Options> kFault{
    "coprocessor-fault", 0, 0, 6,
    "every answer: 1 too long, 2 a zero-length packet, 3 an empty message, 4 no complete bit, 5 silence, 6 a "
    "firmware reset",
    [](Options &o, uint64_t v) { o.coprocessor.defaultAnswer.fault = static_cast<CoprocessorAnswer::Fault>(v); }};
const SimSetting<Options> kDelay{"coprocessor-reply-delay-us", 0, 0, 60000000, "virtual time before every answer",
                                 [](Options &o, uint64_t v) { o.coprocessor.defaultAnswer.delayUs = v; }};
const SimSetting<Options> kTpm{"coprocessor-firmware-tpm", 0, 0, 1,
                               "1: the board has the co-processor's TPM, and status 4 reports it ready",
                               [](Options &o, uint64_t v) {
                                 if (v != 0) {
                                   // TPM options that are already there are kept; default ones are
                                   // created only when the board has none.
                                   if (!o.firmwareTpm) o.firmwareTpm = FirmwareTpmOptions{};
                                   o.coprocessor.status4 |= 1u << 19;
                                 } else {
                                   o.firmwareTpm.reset();
                                 }
                               }};

}  // namespace

}  // namespace sim
