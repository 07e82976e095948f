/*
 * Bounds a polling loop by the platform's time stamp, with the deadline fixed once at the start.
 */
#include "memory/core/bounded_wait.h"

#include "memory/context.h"
#include "memory/host_services.h"

UINT64 StartDeadline(MemInitContext *Context, UINT32 Units) {
  return Context->Settings.Services->GetTimeStamp(Context) + Units;
}

BOOLEAN DeadlinePassed(MemInitContext *Context, UINT64 Deadline) {
  return Context->Settings.Services->GetTimeStamp(Context) >= Deadline ? 1 : 0;
}

BOOLEAN WaitForCondition(MemInitContext *Context, WaitPollFn Poll, void *Arg, UINT32 Units) {
  const UINT64 deadline = StartDeadline(Context, Units);
  for (;;) {
    // Polling comes before the time check, so Units of 0 still gives one poll.
    if (Poll(Context, Arg)) {
      return 1;
    }
    if (DeadlinePassed(Context, deadline)) {
      return 0;
    }
  }
}
