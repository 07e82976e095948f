// TSC calibration against the ACPI power-management timer and TSC-based delays.
#include "base/base.h"
#include "guids.h"

namespace {

constexpr UINT16 kPmTimerPort = ACPI_PM_BASE_DEFAULT + 8;  // 0x1808
constexpr UINT32 kPmTimerMask = 0x00FFFFFF;                // 24-bit counter
// Upper bound on timer polls while calibrating. One port read takes about a
// microsecond or less, so a working timer covers one millisecond in at most a few
// thousand polls; a million polls (around a second) without that means it does not count.
constexpr UINT32 kMaxPmTimerPolls = 0x00100000;
// Used when the PM timer does not count: no TSC of these processors runs faster, so a
// delay computed from it is never shorter than asked for. Not cached, so a later call
// measures again.
constexpr UINT64 kFallbackTscFrequency = 4000000000ull;

inline UINT32 ReadPmTimer() { return IoRead32(kPmTimerPort) & kPmTimerMask; }

// TSC ticks over ACPI_PM_TIMER_TICKS_PER_MS timer ticks, or 0 when the timer is stuck.
UINT64 MeasureTscPerMillisecond() {
  // Start on a timer edge so the measured interval is a whole number of ticks.
  UINT32 polls = 0;
  const UINT32 first = ReadPmTimer();
  UINT32 start = first;
  while (start == first) {
    if (++polls > kMaxPmTimerPolls) return 0;
    start = ReadPmTimer();
  }
  const UINT64 tscStart = AsmReadTsc();
  // Wrap-aware: the 24-bit difference is correct across one counter wrap.
  while (((ReadPmTimer() - start) & kPmTimerMask) < ACPI_PM_TIMER_TICKS_PER_MS) {
    if (++polls > kMaxPmTimerPolls) return 0;
  }
  return AsmReadTsc() - tscStart;
}

// Ticks = Frequency * Count / Unit, split so the product cannot overflow 64 bits.
UINT64 TicksFor(UINT64 Frequency, UINT32 Count, UINT32 Unit) {
  UINT32 rest = 0;
  const UINT64 whole = DivU64x32Remainder(Count, Unit, &rest);  // whole units in Count
  return MultU64x64(Frequency, whole) + DivU64x32(MultU64x32(Frequency, rest), Unit);
}

void SpinTsc(UINT64 Ticks) {
  const UINT64 start = AsmReadTsc();
  while (AsmReadTsc() - start < Ticks) CpuPause();
}

}  // namespace

UINT64 GetTscFrequency() {
  void *hob = GetFirstGuidHob(&CpuCrystalFrequencyHobGuid);
  if (hob != nullptr && GetGuidHobDataSize(hob) < sizeof(UINT64)) hob = nullptr;
  if (hob != nullptr) {
    UINT64 cached = 0;
    CopyMem(&cached, GetGuidHobData(hob), sizeof(cached));
    if (cached != 0) return cached;
  }
  const UINT64 perMs = MeasureTscPerMillisecond();
  if (perMs == 0) return kFallbackTscFrequency;
  const UINT64 frequency = MultU64x32(perMs, 1000);
  // An existing HOB that holds no value yet is filled in rather than shadowed by a
  // second one that the lookup would never reach.
  if (hob != nullptr) {
    CopyMem(GetGuidHobData(hob), &frequency, sizeof(frequency));
  } else {
    BuildGuidDataHob(&CpuCrystalFrequencyHobGuid, &frequency, sizeof(frequency));
  }
  return frequency;
}

void MicroSecondDelay(UINTN MicroSeconds) {
  if (MicroSeconds == 0) return;
  SpinTsc(TicksFor(GetTscFrequency(), MicroSeconds, 1000000));
}

void NanoSecondDelay(UINTN NanoSeconds) {
  if (NanoSeconds == 0) return;
  SpinTsc(TicksFor(GetTscFrequency(), NanoSeconds, 1000000000));
}
