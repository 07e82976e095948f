// The maximum memory frequency: the ratio limits of the capability registers, the
// configured maximum and the pass-0 rate of a two-pass run.
#include "memory/core/max_frequency.h"

#include "memory/config/frequency.h"
#include "memory/context.h"
#include "memory/core/memory_clock.h"
#include "memory/dimm.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step.h"

namespace {

constexpr UINT32 CpuSignatureWithExtendedRatio = 0x906E0;
constexpr UINT32 ExtendedRatioStepping = 10;
constexpr UINT32 ReferenceBaseClockHz = 100000000;
constexpr UINT32 Pass0RateDdr4 = 1333;
constexpr UINT32 Pass0RateOther = 1067;

// Each field is three bits wide, and 0, which other memory types also get, means no limit to
// GetMaxMemoryFrequency.
UINT32 RatioLimitField(UINT32 DramType, UINT32 CapB, UINT32 CapC) {
  switch (DramType) {
    case DramTypeDdr4: return (CapC >> 17) & 7;
    case DramTypeLpddr3: return (CapC >> 14) & 7;
    case DramTypeDdr3: return (CapB >> 4) & 7;
    default: return 0;
  }
}

BOOLEAN AnyChannelWithTwoDimms(const MemInitContext *Context) {
  for (UINT32 channel = 0; channel < MaxChannels; channel++) {
    if (Context->Results.ChannelStates[channel].DimmCount >= 2) return 1;
  }
  return 0;
}

// In a run of both passes the shadow's Pass tells which one is active, so without a shadow the
// result is 0.
BOOLEAN IsPass0OfTheRun(const MemInitContext *Context) {
  const UINT8 mode = ConfigU8(Context->Settings.Config, MC_OFFSET_PASS_MODE);
  if (mode == PassModePass0Only) return 1;
  return (mode == PassModeBoth && Context->Shadow != nullptr && Context->Shadow->Pass == 0) ? 1 : 0;
}

}  // namespace

UINT32 ReadHostBridgeRegister(MemInitContext *Context, UINT32 Register) {
  const HostServices *services = Context->Settings.Services;
  return services->HostMmioRead32(Context->Settings.PciExpressBase + services->GetPciExpressOffset(0, 0, 0, Register));
}

UINT32 GetMaxMemoryFrequency(MemInitContext *Context) {
  MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  const UINT8 *config = settings->Config;

  const UINT32 capA = ReadHostBridgeRegister(Context, HostCapabilityA);
  const UINT32 capB = ReadHostBridgeRegister(Context, HostCapabilityB);
  const UINT32 capC = ReadHostBridgeRegister(Context, HostCapabilityC);
  UINT32 f = RatioLimitField(results->DramType, capB, capC);
  UINT32 g = (capB >> 21) & 7;
  const UINT32 x = (capA >> 3) & 1;

  const BOOLEAN extendedCpu = settings->CpuSignature == CpuSignatureWithExtendedRatio ? 1 : 0;
  UINT32 e = 0;
  // e can be nonzero only for this signature from stepping 10 on; otherwise ExtendedRatio is not
  // written here.
  if (extendedCpu && settings->CpuSteppingCode >= ExtendedRatioStepping) {
    results->ExtendedRatio = static_cast<UINT8>(x);
    e = x;
  }

  results->RefClock = ConfigU8(config, MC_OFFSET_REF_CLOCK);
  // A zero g rules out the 100 reference whatever the configuration chose, so the RefClock100
  // branch below needs a nonzero g.
  if (g == 0) results->RefClock = RefClock133;

  if (settings->MaxDataRateConfig != 0 && settings->MaxDataRateConfig < 0x7FFFFFFF) {
    results->MaxDataRate = settings->MaxDataRateConfig;
  } else {
    results->MaxDataRate = e != 0 ? MaxDataRateExtended : MaxDataRateDefault;
  }

  // x lifts the ratio limits: f becomes 0, which means unlimited, and a nonzero g goes to its top
  // value.
  if (x != 0) {
    f = 0;
    if (g != 0) {
      g = 7;
      results->DualRefAllowed = 1;
    }
  }

  // A larger f means a lower ratio: 1 gives 10 and 7 gives 4, while 0 gives the full 10.
  UINT32 l = f != 0 ? 11 - f : 10;
  // Applies with f at exactly 1, the only nonzero value that makes l 10; two DIMMs on one channel
  // then cost one ratio step.
  if (extendedCpu && settings->CpuSteppingCode < ExtendedRatioStepping && f != 0 && l == 10 &&
      AnyChannelWithTwoDimms(Context)) {
    l = 9;
  }

  const UINT32 rate100 = g != 0 ? RatioToDataRate(Context, g + 6, RefClock100, ReferenceBaseClockHz) : 0;
  const UINT32 rate133 = RatioToDataRate(Context, l, RefClock133, ReferenceBaseClockHz);

  UINT32 candidate;
  UINT32 selector;
  if (ConfigU8(config, MC_OFFSET_TIMING_PROFILE) == TimingProfileSpd) {
    candidate = x != 0 ? (e != 0 ? MaxDataRateExtended : MaxDataRateDefault) : rate133;
    selector = RefClock133;
  } else if (x != 0) {
    if (results->RefClock == RefClock100) {
      candidate = e != 0 ? 6300 : 3100;
    } else {
      candidate = e != 0 ? MaxDataRateExtended : MaxDataRateDefault;
    }
    selector = results->RefClock;
  } else if (rate100 > rate133) {
    candidate = rate100;
    selector = RefClock100;
  } else {
    candidate = rate133;
    selector = RefClock133;
  }
  // The comparison is strict, so a ceiling at or below the candidate keeps the RefClock set above:
  // with no configured maximum, x set and e 0, 4133 against 4133 changes nothing.
  if (candidate < results->MaxDataRate) {
    results->MaxDataRate = candidate;
    results->RefClock = selector;
  }

  // Placed after the clamp, so the pass-0 rate replaces the ceiling even when it is higher, and
  // RefClock stays as it was.
  if (IsPass0OfTheRun(Context)) {
    const UINT32 pass0 = ConfigU16(config, MC_OFFSET_PASS0_DATA_RATE);
    results->MaxDataRate = pass0 != 0 ? pass0 : (results->DramType == DramTypeDdr4 ? Pass0RateDdr4 : Pass0RateOther);
  }

  // Must come last, because MinTck has to match the rate after the clamp and the pass-0 override.
  results->MinTck = GetTckForDataRate(results->MaxDataRate);
  return 0;
}
