/*
 * Times a wait by starting the HPET main counter, then comparing later readings with the start and
 * end values that the caller keeps between calls.
 */
#include "chipset/hpet_timeout.h"

#include "base/base.h"
#include "chipset/pm_base.h"

namespace {

// The module keeps no writable state, so the base is taken from 0:31.1 on every read.
UINT32 HpetBase() {
  UINT32 base = HPET_BASE_DEFAULT;
  (void)GetHpetBase(&base);
  return base;
}

UINT32 ReadHpetCounter() { return MmioRead32(HpetBase() + HPET_MAIN_COUNTER); }

}  // namespace

void StartHpetTimeout(UINT32 *Start, UINT32 *End, UINT32 MicroSeconds) {
  const UINT32 base = HpetBase();
  MmioWrite32(base + HPET_GENERAL_CONFIG, 1);
  const UINT32 now = MmioRead32(base + HPET_MAIN_COUNTER);
  if (Start != nullptr) *Start = now;
  if (End != nullptr) *End = now + HPET_COUNTS_PER_MICROSECOND * MicroSeconds;
}

EFI_STATUS HasHpetTimeoutExpired(UINT32 Start, UINT32 End) {
  if (Start == End) return EFI_TIMEOUT;
  const UINT32 now = ReadHpetCounter();
  // A span from 0xFFFFFFF0 to 0x10 wraps, so a reading of 0x05 is still running and 0x20 has
  // expired.
  const bool expired = Start < End ? (now >= End || now < Start) : (now < Start && now > End);
  return expired ? EFI_TIMEOUT : EFI_SUCCESS;
}
