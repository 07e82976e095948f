// The SPI controller of PCI 0:31.5 with the flash behind it (sim/hw/spi_flash.h).
//
// Design:
//  - Configuration: BAR 0x10 (bits 31:12) and command bit 1 place the 4 KB register
//    block; it decodes only with both. Byte 0xDC is BIOS control: bit 0 write enable,
//    bits 3:2 plain, bit 5 the lock: once set it stays set, and while it is set bit 0
//    cannot be set (that is only for system management mode).
//  - BAR+0x04 status and control: bit 0 cycle done and bit 1 cycle error (write 1 to
//    clear), bit 5 cycle in progress (read-only), bit 11 configuration lock-down (once
//    set it stays set), bit 16 go, bits 20:17 cycle type, bits 29:24 byte count - 1.
//    Go starts a cycle at the address in BAR+0x08 (bits 26:0) with the 64-byte data
//    buffer at BAR+0x10; the cycle is in progress for `busyTicks` PM-timer ticks (for
//    ever when hung), then done, with the error bit when it failed. Go while a cycle is
//    in progress is a violation and is ignored.
//  - Cycle types: 0 read, 2 write (within one 256-byte page), 3 and 4 erase of the 4 KB
//    or 64 KB block the address is in (64 KB only when the component's erase word has
//    bit 29), 5 discovery table, 6 JEDEC identifier, 7 write status (refused once the
//    configuration is locked down), 8 read status; identifier and status bytes repeat
//    over the byte count. Another type fails.
//  - Access rights: BAR+0x50 holds the read (byte 0) and write (byte 1) permission
//    bytes, bit r for region r, read-only. A read, write or erase cycle that touches a
//    region whose bit is clear fails and leaves the flash alone; writes and erases also
//    need BIOS control bit 0. Addresses in no region are open; discovery tables,
//    identifiers and status are not region data.
//  - Region registers BAR+0x54 + 4r (r 0-5) and the permission bytes are loaded at
//    power-on, the regions from the descriptor's region section. BAR+0xB4/0xB8 is the
//    descriptor window: index bits 14:12 the section (0 map, 1 component, 2 region),
//    bits 11:2 the dword; data reads that dword of the flash (all-ones for another
//    section). BAR+0xC4/0xC8 are the erase words of components 0 and 1.
//  - BAR+0xF0 bit 0 locks the strap override, BAR+0xF4 (bit 0 valid) and BAR+0xF8 (16
//    bits): writable until then.
//  - Every cycle is recorded with what it did.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/hw/spi_flash.h"

namespace sim {

// What the board gives the controller and its flash at power-on (simulation settings).
struct SpiOptions {
  unsigned components = 1;
  uint8_t readPermissions = 0x0B;   // regions 0, 1 and 3
  uint8_t writePermissions = 0x02;  // region 1 only
  uint8_t erase64k = 3;             // components whose erase word allows the 64 KB erase
  uint32_t busyTicks = 2;
  bool hung = false;
  bool biosLock = false;
  bool lockDown = false;
  uint32_t failCycles = 0;  // the next cycles that fail
};

struct SpiCycle {
  uint8_t type;
  uint32_t address;
  uint32_t count;
  bool error;
  std::string reason;  // why it failed
};

class SpiController : public Device, public std::enable_shared_from_this<SpiController> {
 public:
  static constexpr uint32_t kSize = 0x1000;
  static constexpr uint32_t kBiosControl = 0xDC;

  static std::shared_ptr<SpiController> Create(Machine &machine, std::shared_ptr<PciConfigDevice> function,
                                               std::shared_ptr<SpiFlash> flash, const SpiOptions &options);
  SpiController(Machine &machine, std::shared_ptr<PciConfigDevice> function, std::shared_ptr<SpiFlash> flash,
                const SpiOptions &options);
  // Leaves the machine (before the board's devices are removed): its mapping goes.
  void Detach();

  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  SpiFlash &flash() { return *flash_; }
  uint32_t bar() const { return bar_; }
  bool decoding() const { return mapped_; }
  uint8_t biosControl() const;
  bool inProgress() const { return inProgress_; }
  // Host access for set-up: a region register as another descriptor would have loaded it.
  void SetRegionRegister(unsigned region, uint32_t value) { regs_.Set(0x54 + 4 * region, 4, value); }

  std::vector<SpiCycle> cycles;
  std::vector<std::string> violations;
  uint32_t busyTicks;
  bool hung;
  uint32_t failCycles;

 private:
  void Decode();
  void OnConfigWrite(uint32_t reg, unsigned width);
  void Update();
  uint32_t Register(uint32_t offset) const;
  void SetRegister(uint32_t offset, uint32_t value);
  void WriteStatusControl(uint32_t value);
  void StartCycle(uint32_t control);
  bool Permitted(uint32_t address, uint32_t length, bool write, std::string &reason) const;
  uint32_t DescriptorWord() const;

  Machine &machine_;
  std::shared_ptr<PciConfigDevice> function_;
  std::shared_ptr<SpiFlash> flash_;
  Machine::MapId map_ = 0;
  bool mapped_ = false;
  uint32_t bar_ = 0;
  uint8_t biosControl_ = 0;
  RegisterFile regs_{kSize};
  bool inProgress_ = false;
  bool cycleFailed_ = false;
  uint64_t donePs_ = 0;
};

}  // namespace sim
