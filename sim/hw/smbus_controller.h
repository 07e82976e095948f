// The SMBus host controller of PCI 0:31.4 and the bus behind it.
//
// Design:
//  - Configuration: word 0x20 bits 15:5 are the I/O base (bit 0 reads 1), command bit 0
//    turns I/O decode on; the 32 I/O registers follow both. Byte 0x40 bit 0 (host
//    enable) must be set for a start to do anything; 0x64 is a plain register.
//  - I/O registers: +0 host status, +2 host control, +3 command, +4 address
//    (address << 1 | read), +5/+6 data 0/1, +7 block data, +0x0C auxiliary status
//    (bit 0 CRC error), +0x0D auxiliary control (bit 0 automatic PEC, bit 1 the 32-byte
//    block buffer), +0x10 host-notify status (bit 0), +0x14 notifying device's address,
//    +0x16/+0x17 its data.
//  - Host status: bit 0 busy (read-only), bits 1-5 and 7 write 1 to clear. Bit 6 is the
//    in-use semaphore: a read that finds it clear returns 0 and sets it, writing 1
//    releases it; a release that never comes shows as a controller in use to the next
//    taker. (The hardware does not tie starts to it.)
//  - Block data: with the 32-byte buffer on it walks the buffer by an index that a read
//    of host control, and every start, puts back to 0; with the buffer off it is one
//    byte register (the I2C read delivers its bytes there).
//  - A start (host control bit 6) runs the whole command on the wire at once, byte by
//    byte against the devices (sim/hw/smbus_devices.h), and the controller stays busy
//    for as many byte times as the wire took; status reads after that see the outcome:
//    done, device error (a NACK, a bad block count, or a PEC mismatch, which also sets
//    the CRC-error bit) or, for an injected collision, a bus error. The read/write bit of
//    the address picks the direction of the quick, byte, byte-data, word-data and block
//    commands; the process calls and the I2C read have their own.
//  - PEC: CRC-8 (x^8 + x^2 + x + 1) over every byte on the wire, address bytes
//    included. With automatic PEC the controller appends it to what it writes and checks
//    the one the device sends after what it reads.
//  - I2C read: the device address with write, data 1 as the offset, a repeated start,
//    then one byte at a time: each sets byte done and waits there until software clears
//    it; the byte taken while host control bit 5 (last byte) was set is the last one,
//    and clearing its byte done ends the command. Block commands want the 32-byte buffer
//    and the I2C read wants it off: otherwise the command fails as a device error and a
//    violation is recorded.
//  - Host notify: RaiseHostNotify latches a device's notify (address << 1 and 16-bit
//    data) and sets host-notify status bit 0 (write 1 to clear).
//  - Faults (simulation settings): collisions for the next N starts, a controller that
//    never finishes, the byte time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

// CRC-8 with polynomial 0x07 and initial value 0, as SMBus PEC is computed.
uint8_t SmbusPec(uint8_t crc, uint8_t byte);

// A device on the bus. All calls name the address the host used, so one model can
// answer several addresses.
class SmbusDevice {
 public:
  virtual ~SmbusDevice() = default;
  virtual bool Responds(uint8_t address) const = 0;
  // A start or repeated start to `address`; true acknowledges it.
  virtual bool Start(uint8_t address, bool read) = 0;
  // A byte the host writes; true acknowledges it.
  virtual bool Write(uint8_t address, uint8_t byte) = 0;
  // The byte the device drives when the host reads, or -1 when it does not drive.
  virtual int Read(uint8_t address) = 0;
  // What was on the bus after a read: devices that drove another byte lost the
  // arbitration (the wired-AND bus settles on the lowest byte driven).
  virtual void Observe(uint8_t address, uint8_t busByte) {
    (void)address;
    (void)busByte;
  }
  virtual void Stop() {}
};

// One command as the controller carried it out.
struct SmbusTransaction {
  uint8_t code;      // host-control bits 4:2
  uint8_t address;   // the address register
  uint8_t command;   // command register (data 1 for the I2C read)
  bool pec;
  uint8_t outcome;   // the status bits it ended with (done, device error, bus error)
  std::vector<uint8_t> wire;  // every byte on the wire, address bytes included
};

class SmbusController : public Device, public std::enable_shared_from_this<SmbusController> {
 public:
  static constexpr uint32_t kSize = 0x20;
  static constexpr uint64_t kDefaultByteNs = 90000;  // nine bits at 100 kHz

  // The controller behind `function` (its configuration registers get their power-on
  // values and the hooks that make the I/O registers follow them).
  static std::shared_ptr<SmbusController> Create(Machine &machine, std::shared_ptr<PciConfigDevice> function);
  SmbusController(Machine &machine, std::shared_ptr<PciConfigDevice> function);
  // Leaves the machine (before the board's devices are removed): its I/O mapping goes.
  void Detach();

  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  void Attach(std::shared_ptr<SmbusDevice> device) { devices_.push_back(std::move(device)); }
  void Remove(const SmbusDevice *device);
  void RaiseHostNotify(uint8_t address, uint16_t data);

  // State for checks (no side effects).
  uint16_t ioBase() const { return ioBase_; }
  bool decoding() const { return mapped_; }
  uint8_t hostStatus() const { return status_; }
  bool inUse() const { return inUse_; }
  uint8_t auxControl() const { return auxControl_; }
  bool busy() const { return phase_ != Phase::Idle; }

  std::vector<SmbusTransaction> transactions;
  std::vector<std::string> violations;

  // Faults and timing (simulation settings).
  uint32_t collisions = 0;   // the next starts that end in a collision
  bool neverFinishes = false;
  uint64_t byteNs = kDefaultByteNs;

 private:
  uint8_t ReadByte(uint32_t offset);
  void WriteByte(uint32_t offset, uint8_t value);
  void Decode();
  void Update();
  void StartCommand(uint8_t control);
  uint8_t RunCommand(uint8_t code);  // the outcome bits, or 0 for an I2C read under way
  void ClearByteDone();
  void Violation(const std::string &what) { violations.push_back(what); }

  // The wire of one command.
  bool WireStart(uint8_t address, bool read);
  bool WireWrite(uint8_t byte);
  uint8_t WireRead();
  void WireStop();
  bool WireReadPec();
  uint64_t WireTimePs(size_t bytes) const { return bytes * byteNs * 1000; }

  Machine &machine_;
  std::shared_ptr<PciConfigDevice> function_;
  std::vector<std::shared_ptr<SmbusDevice>> devices_;
  Machine::MapId map_ = 0;
  bool mapped_ = false;
  uint16_t ioBase_ = 0;

  uint8_t status_ = 0;  // bits 1-5 and 7
  bool inUse_ = false;
  uint64_t finishPs_ = 0;
  uint8_t outcome_ = 0;       // status bits set when busy ends
  uint8_t hostControl_ = 0, command_ = 0, address_ = 0, data0_ = 0, data1_ = 0, blockByte_ = 0;
  std::array<uint8_t, 32> block_{};
  uint8_t blockIndex_ = 0;
  uint8_t auxStatus_ = 0, auxControl_ = 0;
  uint8_t notifyStatus_ = 0, notifyAddress_ = 0, notifyLow_ = 0, notifyHigh_ = 0;

  // The command on the wire.
  std::vector<SmbusDevice *> participants_;  // acknowledged the current start
  std::vector<SmbusDevice *> driving_;       // still driving in the current read phase
  uint8_t wireAddress_ = 0;
  uint8_t crc_ = 0;
  SmbusTransaction &Current() { return transactions.back(); }
  bool i2cLast_ = false;  // the I2C read's current byte was taken as the last one
  enum class Phase { Idle, Running, I2cByte, I2cHolding };
  Phase phase_ = Phase::Idle;  // Running / I2cByte end at finishPs_
};

}  // namespace sim
