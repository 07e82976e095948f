// The memory clock: conversions between data rate, ratio and clock period, the reading
// and programming of the running clock, and the DRAM supply voltage.
//
// The clock is a ratio of a reference (selector 1: 100 MHz, selector 0: 133 MHz, both
// scaled by the platform's base clock) with an optional half step: with the half step
// the clock runs at (ratio + 1/2) x reference.
#pragma once

#include "pi/types.h"

struct MemInitContext;

constexpr UINT32 ClockRequestRegister = 0x5E00;  // bits 0-3 ratio, 4 reference, 5 ratio bit 4, 8 half, 31 run
constexpr UINT32 ClockStatusRegister = 0x5E04;   // bits 0-3 ratio, 5 ratio bit 4, 8 half step in use
constexpr UINT32 ClockRequestRun = 1u << 31;
constexpr UINT32 DefaultBaseClockHz = 100000000;

// Ratio for a data rate in MT/s. With the results' HalfStep set and a rate that lies on
// a half step of the reference, the ratio is the integer part (1467 MT/s on 133 MHz is
// ratio 5 with the half step); otherwise the nearest ratio. A base clock of 0 is 100 MHz.
UINT32 DataRateToRatio(MemInitContext *Context, UINT32 DataRate, UINT32 RefSelect, UINT32 BaseClockHz);
// Data rate in MT/s of a ratio (with the results' HalfStep).
UINT32 RatioToDataRate(MemInitContext *Context, UINT32 Ratio, UINT32 RefSelect, UINT32 BaseClockHz);
// Clock period in femtoseconds of a ratio (with the results' HalfStep); 0 for ratio 0.
UINT32 RatioToClockPeriodFs(MemInitContext *Context, UINT32 Ratio, UINT32 RefSelect, UINT32 BaseClockHz);

// Returns the running data rate in MT/s; every out pointer may be null. A stopped clock
// reads ratio 0 and rate 0. Rate and period use the running half step.
UINT32 ReadMemoryClock(MemInitContext *Context, UINT32 *TckFs, UINT8 *Ratio, UINT8 *RefClock, UINT8 *HalfStep);

// Takes over a running clock, or programs Results.Ratio (computed on the full path) and
// waits for the handshakes: 0, 22 (ratio out of range, no lock, or a different ratio
// locked), 18 (DDR interface not ready) or 1 (pass-1 command time-out).
UINT32 ProgramMemoryClock(MemInitContext *Context);

// Applies RequestedMv through the platform when it differs from the voltage now applied
// (result 1, else 0); adds the configured settle time to *DelayAccumulator (when given)
// and sets VoltageChanged in every case.
UINT32 SetDramVoltage(MemInitContext *Context, UINT32 RequestedMv, UINT32 *DelayAccumulator);
