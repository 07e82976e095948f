// Devices on the simulated SMBus (sim/hw/smbus_controller.h).
//
//  - SpdEepromSet: the SPD EEPROMs at 0x50-0x57, their contents taken live from a source
//    (the board's images). The first byte written after a start is the word address;
//    further writes are refused (the parts are write-protected); reads go on from the
//    word address, wrapping within the 256-byte page. EEPROMs of 512 bytes have two
//    pages: any write to 0x36 selects page 0 for every EEPROM on the bus, to 0x37 page
//    1, and a read start to 0x36 is acknowledged only while page 0 is selected. The two
//    page addresses answer only when a 512-byte EEPROM is on the bus.
//  - ArpDevice: a device with a UDID that takes its address by the SMBus address
//    resolution protocol at the default address 0x61, every command with PEC (a wrong or
//    missing PEC is refused). Prepare to ARP clears its address-resolved flag; a general
//    Get UDID is answered (17 bytes: the UDID most significant byte first, then its
//    address << 1 | 1, 0xFF while it has none) only while the flag is clear, and of
//    several devices the one with the lowest UDID wins the arbitration; Assign Address
//    with its UDID gives it the address and sets the flag, so it is silent for the next
//    Get UDID. At its own address it acknowledges everything. Faults: one that refuses
//    its address, one whose UDID reply is one byte short, one that sends a wrong PEC.
//  - SmbusRegisterDevice: a target for every SMBus command, with or without PEC:
//    commands 0x00-0x3F are byte registers (an I2C read walks them in order), 0x40-0x7F
//    word registers, 0x80-0xBF block registers (up to 32 bytes), 0xC0 a process call
//    (the reply is the word sent, bits inverted) and 0xC1 a block process call (the reply
//    is `blockReply`, or the block sent in reverse order when that is empty). Send byte
//    of 0xE0 + r (or of byte register r with nothing after it) sets the pointer to byte
//    register r, which receive byte reads. With `pec` it expects a PEC after what it
//    is sent (and refuses a wrong one) and sends one after what it replies; `badPec`
//    sends a wrong one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/smbus_controller.h"

namespace sim {

// Folds every byte a device sees on the wire into its own PEC.
class PecDevice : public SmbusDevice {
 public:
  bool Start(uint8_t address, bool read) override;
  bool Write(uint8_t address, uint8_t byte) override;
  void Observe(uint8_t address, uint8_t busByte) override;
  void Stop() override { crc_ = 0; }

 protected:
  // What the device makes of a start and a byte; the PEC is folded in around them.
  virtual bool OnStart(uint8_t address, bool read) = 0;
  virtual bool OnWrite(uint8_t address, uint8_t byte) = 0;
  uint8_t crc() const { return crc_; }

 private:
  uint8_t crc_ = 0;
};

// The ARP devices a board puts on its bus (simulation settings): well-behaved ones with
// distinct UDIDs and no address, then the faulty kinds asked for.
struct SmbusBusOptions {
  unsigned arpDevices = 2;
  unsigned faultyArpDevices = 0;  // bit 0 refuses its address, bit 1 short UDID reply, bit 2 wrong PEC
};

class SpdEepromSet : public SmbusDevice {
 public:
  // The image at an address (null: no EEPROM there) and its size, 256 or 512.
  using Source = std::function<const uint8_t *(uint8_t address, uint32_t *size)>;
  explicit SpdEepromSet(Source source) : source_(std::move(source)) {}

  bool Responds(uint8_t address) const override;
  bool Start(uint8_t address, bool read) override;
  bool Write(uint8_t address, uint8_t byte) override;
  int Read(uint8_t address) override;
  void Stop() override { expectWordAddress_ = false; }

  int page() const { return page_; }

 private:
  static constexpr uint8_t kPage0 = 0x36, kPage1 = 0x37;
  bool AnyTwoPageEeprom() const;
  Source source_;
  int page_ = 0;
  bool expectWordAddress_ = false;
  std::map<uint8_t, uint8_t> pointer_;  // each EEPROM's word address
};

struct ArpUdid {
  std::array<uint8_t, 16> bytes;  // as sent, most significant (device capabilities) first
};

class ArpDevice : public PecDevice {
 public:
  enum class Fault { None, RefusesAddress, ShortUdid, BadPec };
  static constexpr uint8_t kDefaultAddress = 0x61;
  static constexpr uint8_t kNoAddress = 0x7F;

  ArpDevice(const ArpUdid &udid, uint8_t address = kNoAddress, Fault fault = Fault::None)
      : udid_(udid), address_(address), fault_(fault) {}

  bool Responds(uint8_t address) const override;
  int Read(uint8_t address) override;
  void Observe(uint8_t address, uint8_t busByte) override;
  void Stop() override;

  uint8_t address() const { return address_; }
  bool resolved() const { return resolved_; }
  const ArpUdid &udid() const { return udid_; }
  uint32_t udidReplies = 0;    // Get UDID replies it won the bus with
  uint32_t assignRefusals = 0;

 protected:
  bool OnStart(uint8_t address, bool read) override;
  bool OnWrite(uint8_t address, uint8_t byte) override;

 private:
  enum class Phase { Command, Pec, Count, Udid, NewAddress, AwaitReply, Reply, Done };
  ArpUdid udid_;
  uint8_t address_;
  Fault fault_;
  bool resolved_ = false;
  // The command under way.
  Phase phase_ = Phase::Done;
  uint8_t command_ = 0;
  size_t index_ = 0;
  bool matches_ = true;
  uint8_t newAddress_ = 0;
  std::vector<uint8_t> reply_;
  int driven_ = -1;  // the byte it drove last, -1 none
  bool lost_ = false;
};

// A UDID of our own: device capabilities, version 8, vendor, device, interface 4, no
// subsystem ids, the vendor-specific id.
ArpUdid MakeArpUdid(uint8_t capabilities, uint16_t vendor, uint16_t device, uint32_t vendorSpecific);
std::vector<std::shared_ptr<ArpDevice>> MakeArpDevices(const SmbusBusOptions &options);

class SmbusRegisterDevice : public PecDevice {
 public:
  static constexpr uint8_t kProcessCall = 0xC0, kBlockProcessCall = 0xC1, kSendByteCommands = 0xE0;
  explicit SmbusRegisterDevice(uint8_t address) : address_(address) {}

  bool Responds(uint8_t address) const override { return address == address_; }
  int Read(uint8_t address) override;
  void Stop() override;

  uint8_t &Byte(uint8_t command) { return bytes_[command & 0x3F]; }
  uint16_t &Word(uint8_t command) { return words_[command & 0x3F]; }
  std::vector<uint8_t> &Block(uint8_t command) { return blocks_[command]; }
  bool pec = false;
  bool badPec = false;
  std::vector<uint8_t> blockReply;
  uint8_t pointer = 0;  // what send byte set, receive byte reads
  std::vector<std::string> errors;  // protocol errors it saw (a bad PEC, a stray byte)

 protected:
  bool OnStart(uint8_t address, bool read) override;
  bool OnWrite(uint8_t address, uint8_t byte) override;

 private:
  size_t Expected(uint8_t command) const;  // bytes after the command it takes
  void Commit();
  uint8_t address_;
  std::array<uint8_t, 64> bytes_{};
  std::array<uint16_t, 64> words_{};
  std::map<uint8_t, std::vector<uint8_t>> blocks_;
  // The command under way.
  std::vector<uint8_t> written_;  // command and data, PEC not included
  bool pecSeen_ = false, pecOk_ = true, readPhase_ = false;
  std::vector<uint8_t> reply_;
  size_t replyIndex_ = 0;
  bool replyPecSent_ = false;
  uint8_t sequential_ = 0;  // the byte register an I2C read is at
  bool sequentialRead_ = false;
};

}  // namespace sim
