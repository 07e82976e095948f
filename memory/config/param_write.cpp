#include "memory/config/param_write.h"

#include "memory/core/mc_access.h"
#include "memory/step_result.h"

UINT32 EFIAPI SetMarginParameter(MemInitContext *, UINT32, INT32, UINT32, UINT32, UINT32, UINT32, UINT32, UINT32,
                                 UINT32, UINT32, UINT32) {
  // PENDING: margin-parameter writes per MarginParam id (register field, limit, store copies).
  return StepBadParameter;
}

UINT32 EFIAPI SetCmdCtlClkTiming(MemInitContext *, UINT32, UINT32, UINT32, UINT32, INT32, UINT32) {
  // PENDING: clock, command and control group timing writes.
  return StepBadParameter;
}

UINT32 EFIAPI ApplyVrefOffset(MemInitContext *, UINT32, UINT32, INT32, UINT32, UINT32, UINT32, UINT32) {
  // PENDING: reference-voltage offsets (register 0x84 fields and per-device codes).
  return StepBadParameter;
}

UINT32 DataLaneOffset6C(UINT32 Channel, UINT32 Lane) { return DataLaneOffset(Channel, Lane, 0x6C); }
