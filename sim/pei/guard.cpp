/*
 * Ends a simulated boot from deep inside nested calls and hands the reason back to RunGuarded's
 * caller. The Signal functions park the outcome in a global and throw; RunGuarded catches the
 * throw, or is re-entered by longjmp when an exception cannot cross the frames in between. Two
 * linked stacks, one of guards and one of handlers, tell the unwinding code where to go next, so
 * entries must be popped in reverse order of pushing.
 */
#include "sim/pei/guard.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unwind.h>

namespace sim {
namespace detail {
namespace {
GuardFrame *g_top = nullptr;
Handler *g_handlers = nullptr;
RunOutcome g_pending;  // how the boot that is unwinding ended

struct Walk {
  uintptr_t target;  // a stack address inside the next handler's frame
  bool reached;
};

// The stack grows downward, so a CFA above the target means the walk has got as far as the
// handler's frame, and an exception can too.
_Unwind_Reason_Code VisitFrame(struct _Unwind_Context *context, void *arg) {
  auto *walk = static_cast<Walk *>(arg);
  if (_Unwind_GetCFA(context) > walk->target) {
    walk->reached = true;
    return _URC_NORMAL_STOP;
  }
  return _URC_NO_REASON;
}
}  // namespace

void PushGuard(GuardFrame *frame) {
  frame->previous = g_top;
  // Remembers the handlers that existed before this guard, so a jump can drop those pushed since.
  frame->handlers = g_handlers;
  g_top = frame;
}

void PopGuard(GuardFrame *frame) {
  // Does nothing when JumpToGuard has already taken the frame off; PopHandler's test works the
  // same way.
  if (g_top == frame) g_top = frame->previous;
}

void PushHandler(Handler *handler, uintptr_t frame) {
  handler->previous = g_handlers;
  handler->frame = frame;
  g_handlers = handler;
}

void PopHandler(Handler *handler) {
  if (g_handlers == handler) g_handlers = handler->previous;
}

void JumpToGuard() {
  GuardFrame *frame = g_top;
  if (frame == nullptr) {
    fprintf(stderr, "sim: the boot ended (%s) outside sim::RunGuarded\n", DescribeOutcome(g_pending).c_str());
    abort();
  }
  // Both stacks are restored before longjmp, which runs no destructors in the frames it skips.
  g_top = frame->previous;
  g_handlers = frame->handlers;  // handlers in the skipped frames are gone
  longjmp(frame->buffer, 1);
}

void Rethrow() { throw UnwindSignal{}; }

void ContinueUnwind(Handler *handler) {
  PopHandler(handler);
  // Frames without unwind information (module code) stop the walk before it gets to
  // the next handler; then only a jump gets past them.
  Walk walk{g_handlers != nullptr ? g_handlers->frame : UINTPTR_MAX, false};
  if (g_handlers != nullptr) _Unwind_Backtrace(VisitFrame, &walk);
  if (walk.reached) Rethrow();
  JumpToGuard();
}

[[noreturn]] static void Signal(RunOutcome outcome) {
  if (g_top == nullptr) {
    fprintf(stderr, "sim: the boot ended (%s) outside sim::RunGuarded\n", DescribeOutcome(outcome).c_str());
    abort();
  }
  // The outcome travels in this global because the thrown signal is empty and longjmp passes only
  // an int.
  g_pending = std::move(outcome);
  throw UnwindSignal{};
}

RunOutcome TakePending() {
  RunOutcome out = std::move(g_pending);
  g_pending = RunOutcome{};
  return out;
}
}  // namespace detail

std::string DescribeOutcome(const RunOutcome &outcome) {
  char buf[96];
  switch (outcome.kind) {
    case RunOutcome::Kind::Returned: return "returned";
    case RunOutcome::Kind::DeadLoop: return "dead loop" + (outcome.detail.empty() ? "" : " (" + outcome.detail + ")");
    case RunOutcome::Kind::Fault: return "stopped: " + outcome.detail;
    case RunOutcome::Kind::Reset: {
      static const char *const kNames[] = {"cold", "warm", "shutdown", "platform-specific"};
      // The type is range-checked before it indexes the table: type 1 gives "warm", 4 gives
      // "unknown".
      const char *name = outcome.resetType <= EfiResetPlatformSpecific ? kNames[outcome.resetType] : "unknown";
      snprintf(buf, sizeof buf, "%s reset, status 0x%X", name, unsigned(outcome.resetStatus));
      return buf + (outcome.detail.empty() ? std::string() : " (" + outcome.detail + ")");
    }
  }
  return "?";
}

RunOutcome RunGuarded(const std::function<void()> &body) {
  detail::GuardFrame frame;
  detail::GuardScope guard(&frame);
  detail::HandlerScope handler(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  // The guard was pushed before the handler, so a jump back here also discards this call's own
  // handler.
  if (setjmp(frame.buffer) == 0) {
    bool signalled = false;
    try {
      body();
    } catch (const detail::UnwindSignal &) {
      signalled = true;
    }
    if (!signalled) return RunOutcome{};
  }
  // Signalled in host code, or jumped here over module frames.
  return detail::TakePending();
}

void SignalReset(EFI_RESET_TYPE type, EFI_STATUS status, const void *data, size_t size, const std::string &detail) {
  RunOutcome out;
  out.kind = RunOutcome::Kind::Reset;
  out.resetType = type;
  out.resetStatus = status;
  // The bytes are copied because the caller's buffer may sit in a frame that the unwind destroys.
  if (data != nullptr && size != 0) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    out.resetData.assign(bytes, bytes + size);
  }
  out.detail = detail;
  detail::Signal(std::move(out));
}

void SignalDeadLoop(const std::string &detail) {
  RunOutcome out;
  out.kind = RunOutcome::Kind::DeadLoop;
  out.detail = detail;
  detail::Signal(std::move(out));
}

void SignalFault(const std::string &detail) {
  RunOutcome out;
  out.kind = RunOutcome::Kind::Fault;
  out.detail = detail;
  detail::Signal(std::move(out));
}

}  // namespace sim
