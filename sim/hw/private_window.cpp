/*
 * Models the chipset's private-register window as sparse register files kept per port, with
 * optional hooks around device accesses. Device reads fetch the stored value first and then let
 * the port's hook replace it. Device writes pass the mirror lock, then the port's hook, and reach
 * the store only if both let them through. Get and Set go straight to the store, and the lock
 * state is itself read from there.
 */
#include "sim/hw/private_window.h"

#include <cstdio>

namespace sim {

// Const because ports_ is mutable. With create false a missing port gives null and the map stays
// unchanged, so reading an untouched port allocates nothing.
RegisterFile *PrivateRegisterWindow::Port(uint8_t port, bool create) const {
  auto it = ports_.find(port);
  if (it != ports_.end()) return it->second.get();
  if (!create) return nullptr;
  return (ports_[port] = std::make_unique<RegisterFile>(kPortSize)).get();
}

uint64_t PrivateRegisterWindow::Get(uint64_t windowOffset, unsigned width) const {
  uint64_t value = 0;
  // For example, four bytes at 0xFFFE come from port 0 offsets 0xFFFE and 0xFFFF, then port 1
  // offsets 0 and 1, lowest byte first.
  for (unsigned i = 0; i < width; ++i) {  // byte-wise: an access may not cross a port, but Get may
    const uint64_t at = windowOffset + i;
    const RegisterFile *regs = Port(uint8_t(at / kPortSize), false);
    value |= (regs ? regs->Get(at % kPortSize, 1) : 0) << (8 * i);
  }
  return value;
}

void PrivateRegisterWindow::Set(uint64_t windowOffset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = windowOffset + i;
    Port(uint8_t(at / kPortSize), true)->Set(at % kPortSize, 1, (value >> (8 * i)) & 0xFF);
  }
}

void PrivateRegisterWindow::HookPort(uint8_t port, ReadHook read, WriteHook write) {
  hooks_[port] = Hooks{std::move(read), std::move(write)};
}

bool PrivateRegisterWindow::IsMirrorRegister(uint16_t offset) {
  return (offset >= 0x2730 && offset < 0x2740) || (offset >= 0x27AC && offset < 0x27BC);
}

void PrivateRegisterWindow::Violation(const std::string &what) {
  char at[48];
  std::snprintf(at, sizeof at, " (at %.3f us)", machine_ ? double(machine_->NowPs()) / 1e6 : 0.0);
  violations.push_back(what + at);
}

uint64_t PrivateRegisterWindow::Read(uint32_t offset, unsigned width) {
  const uint8_t port = uint8_t(offset / kPortSize);
  const uint16_t reg = uint16_t(offset % kPortSize);
  if (port == kFlushPort && reg == kFlushOffset && width == 4) ++flushReads_;
  uint64_t value = Get(offset, width);
  auto hook = hooks_.find(port);
  if (hook != hooks_.end() && hook->second.read) {
    uint64_t replaced = value;
    if (hook->second.read(reg, width, replaced)) value = replaced;
  }
  return value;
}

void PrivateRegisterWindow::Write(uint32_t offset, unsigned width, uint64_t value) {
  const uint8_t port = uint8_t(offset / kPortSize);
  const uint16_t reg = uint16_t(offset % kPortSize);
  // Once locked, bit 31 is put back into a write that covers byte 0x2237: a dword at 0x2234 gets
  // 0x80 shifted by 24, a byte at 0x2237 gets it unshifted.
  if (port == kMirrorPort && MirrorLocked()) {
    if (IsMirrorRegister(reg)) {
      char what[96];
      std::snprintf(what, sizeof what, "write of 0x%llX to locked mirror 0xEF:0x%04X", (unsigned long long)value, reg);
      Violation(what);
      return;
    }
    // The lock bit stays set once set.
    if (reg <= kMirrorLockOffset + 3 && reg + width > kMirrorLockOffset + 3)
      value |= uint64_t(0x80) << (8 * (kMirrorLockOffset + 3 - reg));
  }
  // The hook comes after the lock, so it sees the value with the lock bit restored and is not
  // called for a refused mirror write.
  auto hook = hooks_.find(port);
  if (hook != hooks_.end() && hook->second.write && !hook->second.write(reg, width, value)) return;
  Set(offset, width, value);
}

}  // namespace sim
