// The chipset's private-register window (0xFD000000, 16 MB): 64 KB of registers for each
// private port.
//
// Design: each port is its own sparse register file, created on first use; a device
// model of a port (the GPIO communities, say) hooks that port's reads and writes. The
// window itself knows two things of the chipset:
//  - Port 0xC7 offset 0x3418 is the register the module reads after every write to make
//    the posted write complete; those reads are counted (FlushReads).
//  - Port 0xEF holds the mirrors of the chipset's bases and decode ranges on the
//    chipset side of the processor-to-chipset link. Offset 0x2234 bit 31 locks them:
//    once set it stays set, and the mirror registers (0x2730-0x273F, 0x27AC-0x27BB) keep
//    their value; a write to one is dropped and recorded as a violation.
// Get/Set take the offset into the whole window (port * 0x10000 + offset), like a
// register file; they bypass hooks and the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

class PrivateRegisterWindow : public Device {
 public:
  static constexpr uint32_t kBase = 0xFD000000u;
  static constexpr uint32_t kSize = 0x01000000u;
  static constexpr uint32_t kPortSize = 0x10000u;
  static constexpr uint8_t kFlushPort = 0xC7;
  static constexpr uint16_t kFlushOffset = 0x3418;
  static constexpr uint8_t kMirrorPort = 0xEF;
  static constexpr uint16_t kMirrorLockOffset = 0x2234;
  static constexpr uint32_t kMirrorLockBit = 1u << 31;

  explicit PrivateRegisterWindow(Machine *machine) : machine_(machine) {}

  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  // Host access, no hooks, no lock.
  uint64_t Get(uint64_t windowOffset, unsigned width) const;
  void Set(uint64_t windowOffset, unsigned width, uint64_t value);
  uint64_t Get(uint8_t port, uint16_t offset, unsigned width) const { return Get(Offset(port, offset), width); }
  void Set(uint8_t port, uint16_t offset, unsigned width, uint64_t value) { Set(Offset(port, offset), width, value); }
  static uint64_t Offset(uint8_t port, uint16_t offset) { return uint64_t(port) * kPortSize + offset; }

  // Hooks of one port. A read hook may replace the value read (return true); a write
  // hook runs before the store and returns false to drop the write.
  using ReadHook = std::function<bool(uint16_t offset, unsigned width, uint64_t &value)>;
  using WriteHook = std::function<bool(uint16_t offset, unsigned width, uint64_t value)>;
  void HookPort(uint8_t port, ReadHook read, WriteHook write);

  uint64_t FlushReads() const { return flushReads_; }
  bool MirrorLocked() const { return (Get(kMirrorPort, kMirrorLockOffset, 4) & kMirrorLockBit) != 0; }
  static bool IsMirrorRegister(uint16_t offset);
  // What the window refused (writes to locked mirrors), in order.
  std::vector<std::string> violations;
  void Violation(const std::string &what);

 private:
  RegisterFile *Port(uint8_t port, bool create) const;
  struct Hooks {
    ReadHook read;
    WriteHook write;
  };
  Machine *machine_;
  mutable std::map<uint8_t, std::unique_ptr<RegisterFile>> ports_;
  std::map<uint8_t, Hooks> hooks_;
  uint64_t flushReads_ = 0;
};

}  // namespace sim
