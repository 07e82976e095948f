// How a simulated boot ends when the module never returns: a reset or a dead loop.
//
// Module code is built without exceptions and without unwind tables, so no C++
// exception may cross a module frame. The two are bridged:
//  - Host code that wants to end the boot (a reset-control device, ResetSystem2,
//    ArchDeadLoop) calls SignalReset / SignalDeadLoop. They record the outcome and throw
//    an internal signal that unwinds ordinary host frames (destructors run).
//  - Every place where the module calls into host code (the base/arch.h backend, the PEI
//    services, host-implemented PPIs: wrap them in HostBoundary) catches that signal. If
//    every frame up to the next catching place has unwind information (host code called
//    the service), it rethrows; otherwise it longjmps over the module frames to the
//    innermost guard.
//  - Every place where host code calls into the module (RunGuarded, CallModule, and the
//    Foundation's calls of PEIM entries and notify functions) is a guard: it sets a jump
//    target and, when a jump arrives, rethrows the signal into its host caller.
// So only module frames (plain records, nothing to destroy) are skipped, provided host
// code enters module code through a guard.
//
// The boot harness runs a boot as
//   sim::RunOutcome out = sim::RunGuarded([&] { foundation.RunPeim(ModuleEntry); ... });
// Host code that calls a module function directly (a test calling a PPI member, say)
// should call it as sim::CallModule([&] { return f(); }); without that, a jump also
// skips the host frames between the module code and the nearest guard (their
// destructors do not run).
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "pi/types.h"

namespace sim {

struct RunOutcome {
  // Fault: the processor emulator stopped the image (sim/image): a fault, an access it
  // cannot route, a call to nowhere.
  enum class Kind { Returned, Reset, DeadLoop, Fault };
  Kind kind = Kind::Returned;
  EFI_RESET_TYPE resetType = EfiResetCold;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::vector<uint8_t> resetData;  // ResetSystem2 data (string, then optional GUID)
  std::string detail;              // who ended the boot, for logs
  bool Returned() const { return kind == Kind::Returned; }
  bool Reset() const { return kind == Kind::Reset; }
  bool DeadLoop() const { return kind == Kind::DeadLoop; }
  bool Fault() const { return kind == Kind::Fault; }
};
std::string DescribeOutcome(const RunOutcome &outcome);

// Runs `body` and reports how it ended. Nests.
RunOutcome RunGuarded(const std::function<void()> &body);

// End the boot from host code. Outside RunGuarded they abort the process with a message.
[[noreturn]] void SignalReset(EFI_RESET_TYPE type, EFI_STATUS status, const void *data = nullptr, size_t size = 0,
                              const std::string &detail = "");
[[noreturn]] void SignalDeadLoop(const std::string &detail = "");
[[noreturn]] void SignalFault(const std::string &detail);

namespace detail {
struct UnwindSignal {};
// A place that catches the unwind signal (HostBoundary, RunGuarded); `frame` is a stack
// address inside the catching function's frame.
struct Handler {
  Handler *previous;
  uintptr_t frame;
};
// A jump target in front of module frames (CallModule, RunGuarded).
struct GuardFrame {
  jmp_buf buffer;
  GuardFrame *previous;
  Handler *handlers;  // the handler list when the guard was set
};
void PushGuard(GuardFrame *frame);
void PopGuard(GuardFrame *frame);  // no-op when a jump already removed it
void PushHandler(Handler *handler, uintptr_t frame);
void PopHandler(Handler *handler);
// Longjmps to the innermost guard (popping it); aborts when there is none.
[[noreturn]] void JumpToGuard();
[[noreturn]] void Rethrow();
// After a HostBoundary caught the signal: rethrow when every frame up to the next
// handler is host code, else jump over the module frames to the innermost guard.
[[noreturn]] void ContinueUnwind(Handler *handler);
RunOutcome TakePending();

struct GuardScope {
  GuardFrame *frame;
  explicit GuardScope(GuardFrame *f) : frame(f) { PushGuard(f); }
  ~GuardScope() { PopGuard(frame); }
};
struct HandlerScope {
  Handler handler;
  bool active = true;
  explicit HandlerScope(uintptr_t frame) { PushHandler(&handler, frame); }
  ~HandlerScope() {
    if (active) PopHandler(&handler);
  }
};
}  // namespace detail

// Calls module code from host code: a guard around the module's frames.
template <typename F>
auto CallModule(F &&f) -> decltype(f()) {
  detail::GuardFrame frame;
  detail::GuardScope scope(&frame);
  if (setjmp(frame.buffer) != 0) detail::Rethrow();  // the jump removed the guard
  return f();
}

// Wraps host code that the module calls (arch backend, PEI services, host PPIs): a
// reset or dead loop signalled inside continues to the harness whoever the caller is.
template <typename F>
auto HostBoundary(F &&f) -> decltype(f()) {
  detail::HandlerScope scope(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  try {
    return f();
  } catch (const detail::UnwindSignal &) {
  }
  scope.active = false;
  detail::ContinueUnwind(&scope.handler);
}

}  // namespace sim
