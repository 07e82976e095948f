#include "memory/config/ddr_handshake.h"

#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/step_result.h"

namespace {

BOOLEAN ResetDone(MemInitContext *Context, void *) {
  return (ReadMcRegister32(Context, DdrIoResetRegister) & DdrIoResetBit) == 0 ? 1 : 0;
}

BOOLEAN DdrReady(MemInitContext *Context, void *) {
  return (ReadMcRegister32(Context, DdrReadyRegister) & DdrReadyBit) != 0 ? 1 : 0;
}

}  // namespace

UINT32 ResetDdrIo(MemInitContext *Context) {
  // The deadline is taken before the reset is started.
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  const UINT32 value = ReadMcRegister32(Context, DdrIoResetRegister);
  WriteMcRegister32(Context, DdrIoResetRegister, value | DdrIoResetBit);
  BOOLEAN done = 0;
  for (;;) {
    done = ResetDone(Context, nullptr);
    if (done || DeadlinePassed(Context, deadline)) {
      break;
    }
  }
  DelayTicks(Context, 1440);
  return done ? StepOk : StepHandshakeTimeout;
}

UINT32 ResetDdrIoWithLaneOverrides(MemInitContext *Context, UINT8) {
  // PENDING: mode 16 holds bit 24 of lane register 0x80 clear around the reset, mode 0
  // clears the low fields of lane registers 0x44 and 0x68 and overrides 0x2008; both put
  // the saved values back afterwards. Until then every mode is a plain reset.
  return ResetDdrIo(Context);
}

UINT32 WaitForDdrReady(MemInitContext *Context) {
  return WaitForCondition(Context, DdrReady, nullptr) ? StepOk : StepHandshakeTimeout;
}
