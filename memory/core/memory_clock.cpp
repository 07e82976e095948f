/*
 * Converts between data rate, ratio and clock period in integer arithmetic, and brings the memory
 * clock and DRAM voltage to the wanted values. Two static helpers hold the formulas with the half
 * step as an argument, so planning code passes the half step held in Results while the hardware
 * read-back passes the one the status register reports. Programming runs in a fixed order: look
 * for a running clock, choose and check a ratio, request it, read it back, then wait for the DDR
 * interface. The outcome goes into Results, and the return value is a step code. The second pass
 * of a two-pass run also wraps the change in a hold bit and restarts the DDR I/O afterwards.
 */
#include "memory/core/memory_clock.h"

#include "memory/config/ddr_handshake.h"
#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step.h"
#include "memory/step_result.h"

namespace {

constexpr UINT32 PassControlRegister = 0x501C;  // bit 30 held while pass 1 changes the clock
constexpr UINT32 PassControlHold = 1u << 30;

// 64-bit arithmetic goes through the platform's slots.
UINT64 Mul(MemInitContext *Context, UINT64 A, UINT32 B) {
  // The slots take a 64-bit operand as two 32-bit halves, low half first; the multiplier itself
  // must fit in 32 bits.
  return Context->Settings.Services->HostMultU64x32(static_cast<UINT32>(A), static_cast<UINT32>(A >> 32), B);
}

UINT64 Div(MemInitContext *Context, UINT64 A, UINT64 B) {
  // The null last argument means that no remainder is wanted; callers get the truncated quotient
  // and do their own rounding.
  return Context->Settings.Services->HostDivU64x64Remainder(static_cast<UINT32>(A), static_cast<UINT32>(A >> 32),
                                                            static_cast<UINT32>(B), static_cast<UINT32>(B >> 32),
                                                            nullptr);
}

UINT32 BaseClockOrDefault(UINT32 BaseClockHz) { return BaseClockHz == 0 ? DefaultBaseClockHz : BaseClockHz; }

// Reference clock in units of 1000 x base/100 kHz: rate = units x ratio / 10^9.
UINT64 RateDivisor(MemInitContext *Context, UINT32 RefSelect, UINT32 BaseClockHz) {
  // Units are whole steps of 100 kHz, so a finer part of the base clock is dropped: 100 MHz gives
  // 1000, and with selector 0 the divisor is 1000 x 266667 = 266667000.
  const UINT32 units = BaseClockOrDefault(BaseClockHz) / 100000;
  return Mul(Context, units, RefSelect == 1 ? 200000 : 266667);
}

UINT32 RateOf(MemInitContext *Context, UINT32 Ratio, UINT32 RefSelect, UINT32 BaseClockHz, UINT8 Half) {
  UINT32 reference = RefSelect == 1 ? 200000000u : 266666667u;
  UINT32 r = Ratio;
  // Ratio 0 means a stopped clock and must stay 0; without the test a set half step would turn it
  // into 1 and report a rate. Otherwise ratio + 1/2 becomes an odd count of half references, so 5
  // turns into 11 x 133333333.
  if (Half != 0 && r != 0) {
    r = 2 * r + 1;
    reference /= 2;
  }
  const UINT64 product = Mul(Context, Mul(Context, reference, r), BaseClockOrDefault(BaseClockHz));
  // The divisor scales out the 100 MHz nominal base clock and converts Hz to MT/s; adding half of
  // it first rounds to nearest. Ratio 8 on selector 0 gives 2133.33 + 0.5, so 2133; ratio 5 with
  // the half step gives 1466.67 + 0.5, so 1467.
  return static_cast<UINT32>(Div(Context, product + 50000000000000ull, 100000000000000ull));
}

UINT32 PeriodOf(MemInitContext *Context, UINT32 Ratio, UINT32 RefSelect, UINT32 BaseClockHz, UINT8 Half) {
  const UINT32 units = BaseClockOrDefault(BaseClockHz) / 100000;
  // These references are half the data rate ones in scale, because DDR moves two transfers per
  // clock and the period is that of the clock.
  UINT32 reference = RefSelect == 1 ? 1000000000u : 1333333333u;
  UINT32 r = Ratio;
  if (Half != 0 && r != 0) {
    r = 2 * r + 1;
    reference /= 2;
  }
  const UINT64 product = Mul(Context, Mul(Context, units, reference), r);
  // Ratio 0 makes the product 0, and this return keeps it from reaching the division.
  if (product == 0) {
    return 0;
  }
  // The dividend 10^19 still fits in an unsigned 64-bit value. For ratio 8 on selector 0 the
  // product is 1000 x 1333333333 x 8, which gives 937500 fs.
  return static_cast<UINT32>(Div(Context, 10000000000000000000ull, product));
}

BOOLEAN ClockRequestDone(MemInitContext *Context, void *) {
  // The run bit is set with the request and reads back clear once the request has been taken, so
  // clear means done.
  return (ReadMcRegister32(Context, ClockRequestRegister) & ClockRequestRun) == 0 ? 1 : 0;
}

BOOLEAN IsSecondPassOfTwo(const MemInitContext *Context) {
  // Shadow is tested before its Pass is read, so a context without a shadow counts as not being in
  // the second pass.
  return ConfigU8(Context->Settings.Config, MC_OFFSET_PASS_MODE) == PassModeBoth && Context->Shadow != nullptr &&
                 Context->Shadow->Pass == 1
             ? 1
             : 0;
}

}  // namespace

UINT32 DataRateToRatio(MemInitContext *Context, UINT32 DataRate, UINT32 RefSelect, UINT32 BaseClockHz) {
  const UINT64 divisor = RateDivisor(Context, RefSelect, BaseClockHz);
  if (Context->Results.HalfStep != 0) {
    // Half steps of the reference: an odd count lies on a half step, whose ratio is the
    // integer part; an even count is a whole ratio.
    const UINT32 halfUnits = static_cast<UINT32>(Div(Context, Mul(Context, DataRate, 2000000000u), divisor));
    // The quotient is in thousandths of a half step and is rounded here. For 1467 MT/s on selector
    // 0 it is 11002, which gives 11 halves: odd, so the ratio is 5. For 2133 it is 15997, which
    // gives 16: even, so the whole-ratio formula below yields 8.
    const UINT32 halves = (halfUnits + 500) / 1000;
    if ((halves & 1) != 0) {
      return halves / 2;
    }
  }
  return (static_cast<UINT32>(Div(Context, Mul(Context, DataRate, 1000000000u), divisor)) + 500) / 1000;
}

UINT32 RatioToDataRate(MemInitContext *Context, UINT32 Ratio, UINT32 RefSelect, UINT32 BaseClockHz) {
  return RateOf(Context, Ratio, RefSelect, BaseClockHz, Context->Results.HalfStep);
}

UINT32 RatioToClockPeriodFs(MemInitContext *Context, UINT32 Ratio, UINT32 RefSelect, UINT32 BaseClockHz) {
  return PeriodOf(Context, Ratio, RefSelect, BaseClockHz, Context->Results.HalfStep);
}

UINT32 ReadMemoryClock(MemInitContext *Context, UINT32 *TckFs, UINT8 *Ratio, UINT8 *RefClock, UINT8 *HalfStep) {
  const UINT32 request = ReadMcRegister32(Context, ClockRequestRegister);
  const UINT32 status = ReadMcRegister32(Context, ClockStatusRegister);
  // Ratio and half step come from the status register, which shows what is in use, but the
  // reference selector comes from the request register. With extended ratios a status of 0x28
  // reads as 8 | 16 = 24.
  UINT8 ratio = static_cast<UINT8>(status & 0xF);
  if (Context->Results.ExtendedRatio != 0 && (status & (1u << 5)) != 0) {
    ratio = static_cast<UINT8>(ratio | 16);
  }
  const UINT8 selector = static_cast<UINT8>((request >> 4) & 1);
  const UINT8 half = static_cast<UINT8>((status >> 8) & 1);
  const UINT32 baseClock = ConfigU32(Context->Settings.Config, MC_OFFSET_BASE_CLOCK_HZ);
  if (Ratio != nullptr) *Ratio = ratio;
  if (RefClock != nullptr) *RefClock = selector;
  if (HalfStep != nullptr) *HalfStep = half;
  if (TckFs != nullptr) *TckFs = PeriodOf(Context, ratio, selector, baseClock, half);
  return RateOf(Context, ratio, selector, baseClock, half);  // ratio 0 (stopped) gives 0
}

UINT32 ProgramMemoryClock(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 *config = Context->Settings.Config;
  const UINT32 baseClock = ConfigU32(config, MC_OFFSET_BASE_CLOCK_HZ);
  const BOOLEAN secondPass = IsSecondPassOfTwo(Context);

  // 1. A running clock is kept (except by the second pass of a two-pass run).
  UINT32 tck = 0;
  UINT8 ratio = 0;
  UINT8 selector = 0;
  const UINT32 running = ReadMemoryClock(Context, &tck, &ratio, &selector, nullptr);
  // Keeping the clock skips the request and both waits, and the selected rate in Results is
  // replaced by the running one. The second pass goes on even with a running clock, because
  // changing it is that pass's purpose.
  if (running != 0 && !secondPass) {
    results->DataRate = running;
    results->Tck = tck;
    results->RefClock = selector;
    results->Ratio = ratio;
    return StepOk;
  }

  // 2. The ratio: the user profile's request, or the one of the selected rate. A ratio
  // beyond a byte is kept as 255 so that it is still rejected (and still compares as
  // above the running one).
  if (Context->Settings.BootPath == BootPathFull) {
    // Paths other than the full one skip this block and use the ratio already in Results. A user
    // ratio of 0 means no request.
    const UINT8 userRatio = ConfigU8(config, MC_OFFSET_USER_RATIO);
    if (ConfigU8(config, MC_OFFSET_TIMING_PROFILE) == TimingProfileUser && userRatio != 0) {
      results->Ratio = userRatio;
    } else {
      const UINT32 ratio = DataRateToRatio(Context, results->DataRate, results->RefClock, baseClock);
      results->Ratio = static_cast<UINT8>(ratio > 0xFF ? 0xFF : ratio);
    }
  }

  // 3.
  const UINT32 maxRatio = results->ExtendedRatio != 0 ? 31 : 15;
  // The upper limit follows the width of the ratio field: four bits, or five with extended ratios.
  // The check comes before any register is written.
  if (results->Ratio < 3 || results->Ratio > maxRatio) {
    return StepRatioRejected;
  }

  // 4.
  UINT32 passControl = 0;
  if (secondPass) {
    // The value read here is kept so that step 10 can write it back with the hold bit cleared.
    passControl = ReadMcRegister32(Context, PassControlRegister);
    WriteMcRegister32(Context, PassControlRegister, passControl | PassControlHold);
  }

  // 5, 6.
  UINT32 request = ClockRequestRun | (static_cast<UINT32>(results->HalfStep != 0) << 8) |
                   (static_cast<UINT32>(results->RefClock != 0) << 4) | (results->Ratio & 0xFu);
  // Bit 4 of the ratio is not next to the low four bits but sits at request bit 5. Ratio 18 (0x12)
  // on selector 0 gives 0x80000022 without the half step.
  if (results->ExtendedRatio != 0) {
    request |= static_cast<UINT32>((results->Ratio >> 4) & 1) << 5;
  }
  WriteMcRegister32(Context, ClockRequestRegister, request);
  if (!WaitForCondition(Context, ClockRequestDone, nullptr)) {
    return StepRatioRejected;
  }

  // 7.
  results->DataRate = ReadMemoryClock(Context, nullptr, &ratio, nullptr, nullptr);
  // The hardware may settle on another ratio than the one requested, so a finished request alone
  // is not success. By now DataRate already holds the rate that is really running; Tck is not
  // refreshed here.
  if (ratio != results->Ratio) {
    return StepRatioRejected;
  }

  // 8, 9.
  const UINT32 ready = WaitForDdrReady(Context);
  if (ready != StepOk) {
    return ready;
  }
  DelayTicks(Context, 240);

  // 10. The second pass brings the DDR I/O back on the new clock.
  if (secondPass) {
    WriteMcRegister32(Context, PassControlRegister, passControl & ~PassControlHold);
    // The value is read at 0x4028 but written at 0x4C28. Bit 31 is raised before the command and
    // dropped after it from the same saved value, so the other bits stay the same in both writes.
    const UINT32 control = ReadMcRegister32(Context, 0x4028) | (1u << 31);
    WriteMcRegister32(Context, 0x4C28, control);
    WriteMcRegister32(Context, DdrIoResetRegister, ReadMcRegister32(Context, DdrIoResetRegister) & ~(1u << 3));
    if (IssueDdrCommand200AndWait(Context) != StepOk) {
      return StepFailed;
    }
    WriteMcRegister32(Context, 0x4C28, control & ~(1u << 31));
    WriteMcRegister32(Context, 0x48A8, 0x1000);
    WriteMcRegister32(Context, 0x48B0, 0x1000);
    ResetDdrIo(Context);
  }
  return StepOk;
}

UINT32 SetDramVoltage(MemInitContext *Context, UINT32 RequestedMv, UINT32 *DelayAccumulator) {
  const HostServices *services = Context->Settings.Services;
  // The default depends on the DRAM type, 1350 mV for DDR3 and 1200 mV otherwise, and is handed to
  // both platform calls along with the request.
  const UINT32 defaultMv = Context->Results.DramType == DramTypeDdr3 ? 1350 : 1200;
  const UINT32 current = services->GetDimmVoltage(Context, defaultMv);
  UINT32 changed = 0;
  if (RequestedMv != current) {
    // The platform is called only on a difference. The settle time is merely added up below;
    // waiting for it is left to the caller.
    services->SetDimmVoltage(Context, defaultMv, RequestedMv);
    changed = 1;
  }
  if (DelayAccumulator != nullptr) {
    *DelayAccumulator += ConfigU32(Context->Settings.Config, MC_OFFSET_VOLTAGE_SETTLE);
  }
  Context->Results.VoltageChanged = 1;
  return changed;
}
