/*
 * Turns a step id into a skip decision by combining enable bits from the configuration with the
 * DRAM type, CPU signature, data rate and pass. The values are read afresh on each call, one
 * switch case works out whether the id may run, and the platform hook's answer is then ORed into
 * the result. Ids without a case run unless the hook objects. Asking is not free of side effects:
 * id 71 also applies the turnaround overrides.
 */
#include "memory/core/step_skip.h"

#include "memory/config/channel_timing.h"
#include "memory/context.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step.h"

namespace {

constexpr UINT32 CpuSignatureClassA0 = 0x406E0;
constexpr UINT32 CpuSignatureClassA1 = 0x806E0;

}  // namespace

UINT32 ShouldSkipStep(MemInitContext *Context, UINT32 StepId) {
  const MemInitSettings *settings = &Context->Settings;
  const MemInitResults *results = &Context->Results;
  const UINT32 w = ConfigU32(settings->Config, MC_OFFSET_STEP_ENABLE);
  const UINT8 o44 = ConfigU8(settings->Config, MC_OFFSET_OPTIONS2);
  const UINT8 e = ConfigU8(settings->Config, MC_OFFSET_STEP_ENABLE_EXT);
  const UINT8 mode = ConfigU8(settings->Config, MC_OFFSET_PASS_MODE);
  const bool ddr4 = results->DramType == DramTypeDdr4;
  const bool ddr3 = results->DramType == DramTypeDdr3;
  const bool lpddr3 = results->DramType == DramTypeLpddr3;
  const bool classA = settings->CpuSignature == CpuSignatureClassA0 || settings->CpuSignature == CpuSignatureClassA1;
  // Opens ids 21 and 22 to LPDDR3, at 2133 or faster and on one of the two signatures.
  const bool f = lpddr3 && results->DataRate >= 2133 && classA;
  const bool p = settings->NotCpuClassA != 0;
  // Tests one bit of the 32-bit enable word; eb does the same for the extension byte. With w =
  // 0x5, wb(0) and wb(2) hold and wb(1) does not.
  auto wb = [w](UINT32 bit) { return ((w >> bit) & 1) != 0; };
  auto eb = [e](UINT32 bit) { return ((e >> bit) & 1) != 0; };

  bool run = true;
  // Step ids are not bit numbers: id 15 uses bit 3 and id 24 uses bit 2. Bit 22 serves both id 39,
  // which also needs LPDDR3, and id 41.
  switch (StepId) {
    // LPDDR3 runs this whatever bit 0 says, DDR3 needs the bit, and DDR4 skips it.
    case 12: run = lpddr3 || (wb(0) && !ddr4); break;
    case 13: run = lpddr3; break;
    case 14: run = wb(1); break;
    case 15: run = wb(3); break;
    case 16: run = wb(4); break;
    case 17: run = wb(5); break;
    case 18: run = lpddr3 && ((o44 >> 6) & 1) != 0; break;
    case 19: run = wb(8); break;
    case 20: run = wb(9) && ddr4; break;
    case 21: run = wb(6) && (ddr4 || f); break;
    case 22: run = eb(3) && f; break;
    case 23: run = wb(7) && ddr4; break;
    case 24: run = wb(2) && ddr4; break;
    case 25: run = wb(10); break;
    case 26: run = settings->StepEnableId26 != 0 && ddr4; break;
    case 27: run = wb(12) && !ddr3; break;
    case 28: run = wb(11); break;
    case 29: run = wb(13); break;
    case 30: run = wb(31) && ddr4; break;
    case 31: run = wb(14); break;
    case 32: run = wb(15); break;
    case 33: run = wb(16); break;
    case 34: run = wb(17); break;
    case 37: run = wb(18); break;
    case 38: run = wb(19); break;
    case 39: run = wb(22) && lpddr3; break;
    case 40: run = eb(0) && ddr4 && p; break;
    case 41: run = wb(22); break;
    case 42: run = eb(1) && ddr4 && p; break;
    case 43: run = wb(20); break;
    case 44: run = wb(21); break;
    case 45: run = wb(23); break;
    case 46: run = eb(2); break;
    case 47: run = wb(24); break;
    case 48: run = wb(25) && !lpddr3; break;
    case 49: run = wb(29) && lpddr3; break;
    case 51: run = wb(26); break;
    case 52: run = wb(27); break;
    case 58: run = wb(28); break;
    // When both passes are configured, pass 0 leaves this out and a later pass does it.
    case 59: run = !(mode == PassModeBoth && Context->Shadow->Pass == 0); break;
    case 60: run = !lpddr3; break;
    case 61: run = ddr4; break;
    case 64: run = mode == PassModeBoth; break;
    case 71:
      // The configuration's turnaround overrides go in before the platform is asked.
      ApplyTurnaroundOverrides(Context);
      run = true;
      break;
    case 73: run = wb(30) && !p; break;
    default: run = true; break;
  }

  // The hook is called even when the rule already says skip. It can add a skip but cannot force a
  // run, since 1 | 0 stays 1; callers must test for non-zero, not for 1.
  const UINT32 filter = settings->Services->StepFilterHook(Context, StepId, 0);
  return (run ? 0u : 1u) | filter;
}
