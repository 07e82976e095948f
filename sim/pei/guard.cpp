#include "sim/pei/guard.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace sim {
namespace detail {
namespace {
GuardFrame *g_top = nullptr;
RunOutcome g_pending;  // how the boot that is unwinding ended
}  // namespace

void PushGuard(GuardFrame *frame) {
  frame->previous = g_top;
  g_top = frame;
}

void PopGuard(GuardFrame *frame) {
  if (g_top != frame) {
    fprintf(stderr, "sim: guard frames out of order\n");
    abort();
  }
  g_top = frame->previous;
}

void JumpToGuard() {
  GuardFrame *frame = g_top;
  if (frame == nullptr) {
    fprintf(stderr, "sim: the boot ended (%s) outside sim::RunGuarded\n", DescribeOutcome(g_pending).c_str());
    abort();
  }
  g_top = frame->previous;
  longjmp(frame->buffer, 1);
}

void Rethrow() { throw UnwindSignal{}; }

[[noreturn]] static void Signal(RunOutcome outcome) {
  if (g_top == nullptr) {
    fprintf(stderr, "sim: the boot ended (%s) outside sim::RunGuarded\n", DescribeOutcome(outcome).c_str());
    abort();
  }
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
    case RunOutcome::Kind::Reset: {
      static const char *const kNames[] = {"cold", "warm", "shutdown", "platform-specific"};
      const char *name = outcome.resetType <= EfiResetPlatformSpecific ? kNames[outcome.resetType] : "unknown";
      snprintf(buf, sizeof buf, "%s reset, status 0x%X", name, unsigned(outcome.resetStatus));
      return buf + (outcome.detail.empty() ? std::string() : " (" + outcome.detail + ")");
    }
  }
  return "?";
}

RunOutcome RunGuarded(const std::function<void()> &body) {
  detail::GuardFrame frame;
  detail::PushGuard(&frame);
  if (setjmp(frame.buffer) == 0) {
    bool signalled = false;
    try {
      body();
    } catch (const detail::UnwindSignal &) {
      signalled = true;
    }
    detail::PopGuard(&frame);
    if (!signalled) return RunOutcome{};
  }
  // Signalled in host code, or jumped here over module frames (the frame is popped).
  return detail::TakePending();
}

void SignalReset(EFI_RESET_TYPE type, EFI_STATUS status, const void *data, size_t size, const std::string &detail) {
  RunOutcome out;
  out.kind = RunOutcome::Kind::Reset;
  out.resetType = type;
  out.resetStatus = status;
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

}  // namespace sim
