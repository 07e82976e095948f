// The memory core's one bounded-wait rule: the deadline is the platform's time stamp
// (host services slot 21) plus a fixed number of units, taken once before the first
// poll; the time stamp is read again after every unsuccessful poll and the wait gives
// up once it is at or beyond the deadline.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Units for a controller handshake, and the longer allowance of the test engine.
constexpr UINT32 BoundedWaitUnits = 10000;
constexpr UINT32 TestEngineWaitUnits = 20000;

// GetTimeStamp (context) + Units.
UINT64 StartDeadline(MemInitContext *Context, UINT32 Units);
// TRUE once GetTimeStamp (context) is at or beyond Deadline.
BOOLEAN DeadlinePassed(MemInitContext *Context, UINT64 Deadline);

// Polls Poll (context, Arg) until it returns TRUE (result TRUE) or the deadline of
// Units passes after an unsuccessful poll (result FALSE). Poll runs at least once.
using WaitPollFn = BOOLEAN (*)(MemInitContext *Context, void *Arg);
BOOLEAN WaitForCondition(MemInitContext *Context, WaitPollFn Poll, void *Arg, UINT32 Units = BoundedWaitUnits);
