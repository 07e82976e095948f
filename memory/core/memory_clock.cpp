#include "memory/core/memory_clock.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"

namespace {
constexpr UINT32 ClockRequestRegister = 0x5E00;
constexpr UINT32 ClockStatusRegister = 0x5E04;
}  // namespace

UINT32 ReadMemoryClock(MemInitContext *Context, UINT32 *TckFs, UINT8 *Ratio, UINT8 *RefClock, UINT8 *HalfStep) {
  const UINT32 request = ReadMcRegister32(Context, ClockRequestRegister);
  const UINT32 status = ReadMcRegister32(Context, ClockStatusRegister);
  UINT8 ratio = static_cast<UINT8>(status & 0xF);
  if (Context->Results.ExtendedRatio != 0 && (status & (1u << 5)) != 0) {
    ratio = static_cast<UINT8>(ratio | 16);
  }
  if (Ratio != nullptr) *Ratio = ratio;
  if (RefClock != nullptr) *RefClock = static_cast<UINT8>((request >> 4) & 1);
  if (HalfStep != nullptr) *HalfStep = static_cast<UINT8>((status >> 8) & 1);
  // PENDING: tCK and data rate through RatioToClockPeriodFs / RatioToDataRate with the
  // configured base clock; until then both read 0.
  if (TckFs != nullptr) *TckFs = 0;
  return 0;
}
