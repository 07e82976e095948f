// How a simulated boot ends when the module never returns: a reset or a dead loop.
//
// Module code is built without exceptions and without unwind tables, so no C++
// exception may cross a module frame. The two are bridged:
//  - Host code that wants to end the boot (a reset-control device, ResetSystem2,
//    ArchDeadLoop) calls SignalReset / SignalDeadLoop. They record the outcome and throw
//    an internal signal that unwinds ordinary host frames (destructors run).
//  - Every place where the module calls into host code (the base/arch.h backend, the PEI
//    services, host-implemented PPIs: wrap them in HostBoundary) catches that signal and
//    longjmps over the module frames to the innermost guard.
//  - Every place where host code calls into the module (RunGuarded, CallModule, and the
//    Foundation's calls of PEIM entries and notify functions) is a guard: it sets a jump
//    target and, when a jump arrives, rethrows the signal into its host caller.
// So only module frames (plain records, nothing to destroy) are ever skipped.
//
// The boot harness runs a boot as
//   sim::RunOutcome out = sim::RunGuarded([&] { foundation.RunPeim(ModuleEntry); ... });
// Host code that calls a module function directly (a test calling a PPI member, say)
// and has live objects of its own should call it as sim::CallModule([&] { return f(); }).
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
  enum class Kind { Returned, Reset, DeadLoop };
  Kind kind = Kind::Returned;
  EFI_RESET_TYPE resetType = EfiResetCold;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::vector<uint8_t> resetData;  // ResetSystem2 data (string, then optional GUID)
  std::string detail;              // who ended the boot, for logs
  bool Returned() const { return kind == Kind::Returned; }
  bool Reset() const { return kind == Kind::Reset; }
  bool DeadLoop() const { return kind == Kind::DeadLoop; }
};
std::string DescribeOutcome(const RunOutcome &outcome);

// Runs `body` and reports how it ended. Nests.
RunOutcome RunGuarded(const std::function<void()> &body);

// End the boot from host code. Outside RunGuarded they abort the process with a message.
[[noreturn]] void SignalReset(EFI_RESET_TYPE type, EFI_STATUS status, const void *data = nullptr, size_t size = 0,
                              const std::string &detail = "");
[[noreturn]] void SignalDeadLoop(const std::string &detail = "");

namespace detail {
struct UnwindSignal {};
struct GuardFrame {
  jmp_buf buffer;
  GuardFrame *previous;
};
void PushGuard(GuardFrame *frame);
void PopGuard(GuardFrame *frame);
// Longjmps to the innermost guard (popping it); aborts when there is none.
[[noreturn]] void JumpToGuard();
[[noreturn]] void Rethrow();
RunOutcome TakePending();
}  // namespace detail

// Calls module code from host code: a guard around the module's frames.
template <typename F>
auto CallModule(F &&f) -> decltype(f()) {
  detail::GuardFrame frame;
  detail::PushGuard(&frame);
  if (setjmp(frame.buffer) != 0) detail::Rethrow();  // the guard was popped by the jump
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    detail::PopGuard(&frame);
  } else {
    auto result = f();
    detail::PopGuard(&frame);
    return result;
  }
}

// Wraps host code that the module calls (arch backend, PEI services, host PPIs): a
// reset or dead loop signalled inside jumps over the module frames to the guard.
template <typename F>
auto HostBoundary(F &&f) -> decltype(f()) {
  bool unwinding = false;
  if constexpr (std::is_void_v<decltype(f())>) {
    try {
      f();
    } catch (const detail::UnwindSignal &) {
      unwinding = true;
    }
    if (unwinding) detail::JumpToGuard();
  } else {
    decltype(f()) result{};
    try {
      result = f();
    } catch (const detail::UnwindSignal &) {
      unwinding = true;
    }
    if (unwinding) detail::JumpToGuard();
    return result;
  }
}

}  // namespace sim
