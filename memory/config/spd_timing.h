// Timing derivation: the 24 timing handlers of the SPD decoder table, run over the
// decoded DIMM records. For each enabled TimingProfile a handler takes the worst case
// over the populated DIMMs, in clocks of the profile's clock period, and writes it into
// that profile's TimingSet of every DimmState and ChannelState.
#pragma once

#include "memory/dimm.h"
#include "pi/types.h"

struct MemInitContext;

// Times in clocks: (t + tCK - tCK/100 - 1) / tCK, so that a time less than 1 % of a clock
// above a whole number of clocks costs no extra clock; 0 when tCK is 0.
UINT32 TimeToClocks(UINT32 TimeFs, UINT32 TckFs);

// 1 for profiles 0 and 1; profiles 2 and 3 when bit 0 / bit 1 of the system's
// overclocking-profile mask is set.
UINT32 IsProfileEnabled(const MemInitContext *Context, UINT32 Profile);
// The same test on one DIMM's own mask.
UINT32 IsDimmProfileSupported(const DimmState *Dimm, UINT32 Profile);

// When the selected timing profile is an overclocking profile the system does not have
// (the DIMMs do not all carry it, or their values of it differ), selects the SPD timings
// (profile 0) in the context's copy of the configuration, so that every later reader of
// the selection uses timings that exist. 1 when it did, else 0. The platform's own block
// keeps its selection.
UINT32 FallBackFromDisabledProfile(MemInitContext *Context);

// DDR4 read-to-precharge: clocks(7.5 ns), 5 to 12, 11 becomes 12.
UINT32 ClocksForTrtpDdr4(UINT32 PeriodFs);
// DDR4 write recovery: clocks(15 ns) made even, 10 to 24, 22 becomes 24. From the same
// period, always twice ClocksForTrtpDdr4.
UINT32 ClocksForTwrDdr4(UINT32 PeriodFs);

// CAS latencies above which a type has no encoding.
constexpr UINT32 HighestClDdr3 = 18;
constexpr UINT32 HighestClDdr4 = 24;
constexpr UINT32 HighestClLpddr3 = 40;
// CL x tCK may not exceed 20 ns.
constexpr UINT32 MaxCasLatencyTimeFs = 20000000;

// The timing handlers, in table order (entries 13 to 36). Each returns 1, except that
// ComputeCasLatencyPerProfile returns 0 when the selected profile finds no CAS latency.
UINT32 ComputeTimebasesPerProfile(MemInitContext *Context);
UINT32 ComputeTckPerProfile(MemInitContext *Context);
UINT32 ComputeCasLatencyPerProfile(MemInitContext *Context);
UINT32 ComputeCwlPerProfile(MemInitContext *Context);
UINT32 ComputeTrasPerProfile(MemInitContext *Context);
UINT32 ComputeTrcdPerProfile(MemInitContext *Context);
UINT32 ComputeTrcPerProfile(MemInitContext *Context);
UINT32 ComputeTrefiPerProfile(MemInitContext *Context);
UINT32 ComputeTrfcPerProfile(MemInitContext *Context);
UINT32 ComputeTrpPerProfile(MemInitContext *Context);
UINT32 ComputeTrpabPerProfile(MemInitContext *Context);
UINT32 ComputeTfawPerProfile(MemInitContext *Context);
UINT32 ComputeTrrdPerProfile(MemInitContext *Context);
UINT32 ComputeTrtpPerProfile(MemInitContext *Context);
UINT32 ComputeTwrPerProfile(MemInitContext *Context);
UINT32 ComputeTwtrPerProfile(MemInitContext *Context);
UINT32 ComputeTrfc2PerProfile(MemInitContext *Context);
UINT32 ComputeTrfc4PerProfile(MemInitContext *Context);
UINT32 ComputeTrrdLPerProfile(MemInitContext *Context);
UINT32 ComputeTrrdSPerProfile(MemInitContext *Context);
UINT32 ComputeTwtrLPerProfile(MemInitContext *Context);
UINT32 ComputeTwtrSPerProfile(MemInitContext *Context);
UINT32 ComputeCommandRatePerProfile(MemInitContext *Context);
UINT32 ComputeVddPerProfile(MemInitContext *Context);
