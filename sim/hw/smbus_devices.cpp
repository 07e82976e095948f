/*
 * Models what answers on the bus: EEPROM images, devices that take an address by ARP, and a
 * register device that records protocol errors. The last two build on PecDevice, which folds each
 * address, written byte and observed byte into a running CRC, so that OnWrite can compare a
 * received PEC with crc(). Both carry state from the write half of a command to its read half, and
 * Stop resets it. The register device stores a write only at that stop, while the ARP device acts
 * as soon as the PEC byte proves right.
 */
#include "sim/hw/smbus_devices.h"

#include <algorithm>
#include <string>

#include "sim/hw/sim_settings.h"

namespace sim {

namespace {

const SimSetting<SmbusBusOptions> kArpDevices{"smbus-arp-devices", 2, 0, 8,
                                              "ARP-capable devices without an address on the SMBus",
                                              [](SmbusBusOptions &o, uint64_t v) { o.arpDevices = unsigned(v); }};
const SimSetting<SmbusBusOptions> kFaultyArp{
    "smbus-arp-faulty", 0, 0, 7,
    "faulty ARP devices besides: bit 0 one that refuses its address, bit 1 one whose UDID reply is short, bit 2 one "
    "that sends a wrong PEC",
    [](SmbusBusOptions &o, uint64_t v) { o.faultyArpDevices = unsigned(v); }};

constexpr uint8_t kDynamicVolatile = 0x80;  // address type 10
constexpr uint16_t kArpVendor = 0x5A51;     // vendor ids of our own

constexpr uint8_t kPrepareToArp = 0x01, kGetUdid = 0x03, kAssignAddress = 0x04;
constexpr uint8_t kUdidReplyLength = 17;
// Not zero, so a PEC combined with it always differs from the right one.
constexpr uint8_t kBadPecMask = 0x5A;
constexpr size_t kBlockMax = 32;

}  // namespace

// ---- PEC -------------------------------------------------------------------------------------

bool PecDevice::Start(uint8_t address, bool read) {
  crc_ = SmbusPec(crc_, static_cast<uint8_t>(address << 1 | (read ? 1 : 0)));
  return OnStart(address, read);
}

bool PecDevice::Write(uint8_t address, uint8_t byte) {
  const bool ack = OnWrite(address, byte);  // sees the PEC of what came before the byte
  crc_ = SmbusPec(crc_, byte);
  return ack;
}

// Reads are folded in here rather than in Read because the byte on the bus may be another
// device's.
void PecDevice::Observe(uint8_t, uint8_t busByte) { crc_ = SmbusPec(crc_, busByte); }

// ---- SPD EEPROMs ------------------------------------------------------------------------------

bool SpdEepromSet::AnyTwoPageEeprom() const {
  for (uint8_t a = 0x50; a <= 0x57; ++a) {
    uint32_t size = 0;
    if (source_(a, &size) != nullptr && size > 256) return true;
  }
  return false;
}

bool SpdEepromSet::Responds(uint8_t address) const {
  if (address == kPage0 || address == kPage1) return AnyTwoPageEeprom();
  uint32_t size = 0;
  return address >= 0x50 && address <= 0x57 && source_(address, &size) != nullptr;
}

bool SpdEepromSet::Start(uint8_t address, bool read) {
  // The page is one state for the whole set. A write start at either page address selects it; a
  // read start acknowledges only at kPage0 while page 0 is selected.
  if (address == kPage0 || address == kPage1) {
    if (read) return address == kPage0 && page_ == 0;
    page_ = address - kPage0;
    return true;
  }
  // A read start leaves pointer_ alone, so reading goes on from where the last access left it.
  expectWordAddress_ = !read;
  return true;
}

bool SpdEepromSet::Write(uint8_t address, uint8_t byte) {
  if (address == kPage0 || address == kPage1) return true;  // the page commands' byte is not looked at
  if (!expectWordAddress_) return false;                   // write-protected
  pointer_[address] = byte;
  expectWordAddress_ = false;
  return true;
}

int SpdEepromSet::Read(uint8_t address) {
  uint32_t size = 0;
  const uint8_t *image = source_(address, &size);
  if (image == nullptr) return -1;
  uint8_t &pointer = pointer_[address];
  // The page counts only for images above 256 bytes: page 1 with pointer 0x10 gives 272. The
  // pointer is one byte, so after 255 it returns to 0 in the same page.
  const uint32_t index = (size > 256 ? uint32_t(page_) * 256 : 0) + pointer;
  pointer = static_cast<uint8_t>(pointer + 1);
  return index < size ? image[index] : 0xFF;
}

// ---- ARP devices ------------------------------------------------------------------------------

bool ArpDevice::Responds(uint8_t address) const {
  return address == kDefaultAddress || (address_ != kNoAddress && address == address_);
}

bool ArpDevice::OnStart(uint8_t address, bool read) {
  if (address != kDefaultAddress) {
    phase_ = Phase::Done;
    return true;
  }
  if (!read) {
    phase_ = Phase::Command;
    return true;
  }
  // A device that has taken an address stays silent here, so repeated Get UDID commands bring out
  // the remaining ones.
  if (phase_ != Phase::AwaitReply || resolved_) return false;
  const bool shortReply = fault_ == Fault::ShortUdid;
  // A full reply is 18 bytes: count 17, the UDID and the address byte. The short one has count 16
  // and no address byte, and since 16 is below 17 it wins the arbitration over full replies.
  reply_.assign(1, shortReply ? kUdidReplyLength - 1 : kUdidReplyLength);
  reply_.insert(reply_.end(), udid_.bytes.begin(), udid_.bytes.end());
  if (!shortReply) reply_.push_back(address_ == kNoAddress ? 0xFF : static_cast<uint8_t>(address_ << 1 | 1));
  index_ = 0;
  lost_ = false;
  phase_ = Phase::Reply;
  return true;
}

bool ArpDevice::OnWrite(uint8_t address, uint8_t byte) {
  if (address != kDefaultAddress) return true;
  const bool refuses = fault_ == Fault::RefusesAddress;
  // An address assignment walks Command, Count, Udid, NewAddress and Pec. Prepare to ARP goes
  // straight to Pec, and Get UDID waits for the read start.
  switch (phase_) {
    case Phase::Command:
      command_ = byte;
      if (byte == kPrepareToArp) {
        phase_ = Phase::Pec;
      } else if (byte == kGetUdid) {
        phase_ = Phase::AwaitReply;
      } else if (byte == kAssignAddress) {
        phase_ = Phase::Count;
      } else {
        phase_ = Phase::Done;
        return false;
      }
      return true;
    case Phase::Count:
      if (byte != kUdidReplyLength) {
        phase_ = Phase::Done;
        return false;
      }
      phase_ = Phase::Udid;
      index_ = 0;
      matches_ = true;
      return true;
    case Phase::Udid:
      // A mismatch sticks, but bytes are still counted so that the device stays in step while
      // others acknowledge. Leaving the phase at the 16th byte keeps index_ inside the UDID.
      matches_ = matches_ && byte == udid_.bytes[index_];
      if (++index_ == udid_.bytes.size()) phase_ = Phase::NewAddress;
      if (matches_ && refuses && index_ == udid_.bytes.size()) ++assignRefusals;
      return matches_ && !refuses;
    case Phase::NewAddress:
      newAddress_ = static_cast<uint8_t>(byte >> 1);
      phase_ = Phase::Pec;
      return matches_ && !refuses;
    case Phase::Pec: {
      // Done is set first so that each way out ends the command. A new address takes effect only
      // after a right PEC; Prepare to ARP clears resolved_ but keeps the address.
      phase_ = Phase::Done;
      if (byte != crc()) return false;
      if (command_ == kPrepareToArp) {
        resolved_ = false;
        return true;
      }
      if (!matches_ || refuses) return false;
      address_ = newAddress_;
      resolved_ = true;
      return true;
    }
    default:
      return false;
  }
}

int ArpDevice::Read(uint8_t address) {
  driven_ = -1;
  if (address != kDefaultAddress || phase_ != Phase::Reply || lost_) return -1;
  if (index_ < reply_.size()) {
    driven_ = reply_[index_++];
  } else if (index_ == reply_.size()) {
    // Goes one past the reply size to mark the PEC as sent, which Stop relies on; a further read
    // drives nothing.
    ++index_;
    driven_ = fault_ == Fault::BadPec ? crc() ^ kBadPecMask : crc();
  }
  return driven_;
}

void ArpDevice::Observe(uint8_t address, uint8_t busByte) {
  PecDevice::Observe(address, busByte);
  if (driven_ >= 0 && driven_ != busByte) lost_ = true;  // another device's lower byte won
  driven_ = -1;
}

void ArpDevice::Stop() {
  // Must precede the resets below. Counts only replies that kept the bus through the PEC byte.
  if (phase_ == Phase::Reply && !lost_ && index_ > reply_.size()) ++udidReplies;
  PecDevice::Stop();
  phase_ = Phase::Done;
  lost_ = false;
}

// Fields go highest byte first, so vendor 0x5A51 becomes 0x5A, 0x51, and among replies of equal
// length arbitration favours the numerically lowest UDID.
ArpUdid MakeArpUdid(uint8_t capabilities, uint16_t vendor, uint16_t device, uint32_t vendorSpecific) {
  return ArpUdid{{capabilities, 0x08, uint8_t(vendor >> 8), uint8_t(vendor), uint8_t(device >> 8), uint8_t(device), 0x00,
                  0x04, 0x00, 0x00, 0x00, 0x00, uint8_t(vendorSpecific >> 24), uint8_t(vendorSpecific >> 16),
                  uint8_t(vendorSpecific >> 8), uint8_t(vendorSpecific)}};
}

std::vector<std::shared_ptr<ArpDevice>> MakeArpDevices(const SmbusBusOptions &options) {
  std::vector<std::shared_ptr<ArpDevice>> devices;
  // The device id and the last bytes differ by k so that arbitration can tell the devices apart; k
  // = 0 has the lowest UDID.
  for (unsigned k = 0; k < options.arpDevices; ++k)
    devices.push_back(std::make_shared<ArpDevice>(
        MakeArpUdid(kDynamicVolatile, kArpVendor, uint16_t(0x0100 + k), 0x1000 + k)));
  const ArpDevice::Fault faults[] = {ArpDevice::Fault::RefusesAddress, ArpDevice::Fault::ShortUdid,
                                     ArpDevice::Fault::BadPec};
  for (unsigned f = 0; f < 3; ++f)
    if (options.faultyArpDevices & (1u << f))
      devices.push_back(std::make_shared<ArpDevice>(
          MakeArpUdid(kDynamicVolatile, uint16_t(kArpVendor + 1 + f), 0x0200, 0x2000 + f), ArpDevice::kNoAddress,
          faults[f]));
  return devices;
}

// ---- Register device --------------------------------------------------------------------------

size_t SmbusRegisterDevice::Expected(uint8_t command) const {
  // Counts the bytes due after the command, PEC not included. For a block it is 1 until the count
  // has arrived, then 1 plus the count: 5 for a block of 4.
  if (command >= kSendByteCommands) return 0;
  if (command < 0x40) return 1;
  if (command < 0x80 || command == kProcessCall) return 2;
  if (command < 0xC0 || command == kBlockProcessCall) return written_.size() >= 2 ? 1 + written_[1] : 1;
  return 0;
}

bool SmbusRegisterDevice::OnStart(uint8_t, bool read) {
  if (!read) {
    written_.clear();
    pecSeen_ = false;
    pecOk_ = true;
    readPhase_ = false;
    return true;
  }
  readPhase_ = true;
  reply_.clear();
  replyIndex_ = 0;
  replyPecSent_ = false;
  sequentialRead_ = false;
  if (written_.empty()) {
    reply_.push_back(bytes_[pointer & 0x3F]);  // receive byte
    return true;
  }
  const uint8_t command = written_[0];
  const size_t data = written_.size() - 1;
  if (command < 0x40 && data == 0) {
    sequential_ = command;
    // Without PEC the read may run on through the following registers; with PEC the reply must end
    // after one byte so that the PEC can follow.
    sequentialRead_ = !pec;
    reply_.push_back(bytes_[command]);
  } else if (command < 0x80 && data == 0) {
    reply_ = {static_cast<uint8_t>(words_[command & 0x3F]), static_cast<uint8_t>(words_[command & 0x3F] >> 8)};
  } else if (command >= 0x80 && command < 0xC0 && data == 0) {
    const std::vector<uint8_t> &b = blocks_[command];
    reply_.push_back(static_cast<uint8_t>(b.size()));
    reply_.insert(reply_.end(), b.begin(), b.end());
  } else if (command == kProcessCall && data == 2) {
    // The reply is the complement of the word sent: 0x1234 comes back as 0xEDCB, low byte first.
    const uint16_t word = static_cast<uint16_t>(~(written_[1] | written_[2] << 8));
    reply_ = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8)};
  } else if (command == kBlockProcessCall && data >= 1) {
    std::vector<uint8_t> b = blockReply;
    // Stopping two short of rend() leaves out the command and the count.
    if (b.empty()) b.assign(written_.rbegin(), written_.rend() - 2);  // the bytes sent, last first
    reply_.push_back(static_cast<uint8_t>(b.size()));
    reply_.insert(reply_.end(), b.begin(), b.end());
  } else {
    errors.push_back("read start after command " + std::to_string(command));
    return false;
  }
  if (pec && !pecOk_) return false;
  return true;
}

bool SmbusRegisterDevice::OnWrite(uint8_t, uint8_t byte) {
  if (readPhase_) return false;
  if (written_.empty()) {
    if (byte > kBlockProcessCall && byte < kSendByteCommands) return false;
    written_.push_back(byte);
    return true;
  }
  const uint8_t command = written_[0];
  const bool block = (command >= 0x80 && command < 0xC0) || command == kBlockProcessCall;
  // With only the command stored, this byte is the count; the check keeps a block's Expected
  // within 2 to 33 bytes.
  if (block && written_.size() == 1 && (byte == 0 || byte > kBlockMax)) {
    errors.push_back("block count " + std::to_string(byte));
    return false;
  }
  // A block of 2 takes three bytes after the command, the count and both data bytes; with PEC on,
  // the next one is checked as the PEC.
  if (written_.size() - 1 < Expected(command)) {
    written_.push_back(byte);
    return true;
  }
  if (pec && !pecSeen_) {
    pecSeen_ = true;
    pecOk_ = byte == crc();
    if (!pecOk_) errors.push_back("wrong PEC after command " + std::to_string(command));
    return pecOk_;
  }
  errors.push_back("stray byte after command " + std::to_string(command));
  return false;
}

// The PEC goes out once, after the whole reply; by then Observe has folded in every byte read
// before it. Reads beyond it give 0xFF.
int SmbusRegisterDevice::Read(uint8_t) {
  if (sequentialRead_) return bytes_[sequential_++ & 0x3F];
  if (replyIndex_ < reply_.size()) return reply_[replyIndex_++];
  if (pec && !replyPecSent_) {
    replyPecSent_ = true;
    return badPec ? crc() ^ kBadPecMask : crc();
  }
  return 0xFF;
}

void SmbusRegisterDevice::Commit() {
  // Writes take effect only here, at the stop, once any PEC has been checked. A transfer that
  // turned to reading has nothing to store.
  if (readPhase_ || written_.empty()) return;
  if (pec && !pecSeen_) {
    errors.push_back("no PEC after command " + std::to_string(written_[0]));
    return;
  }
  if (!pecOk_) return;
  const uint8_t command = written_[0];
  const size_t data = written_.size() - 1;
  if (data == 0) {
    pointer = command >= kSendByteCommands ? command - kSendByteCommands : command;  // send byte
  } else if (command < 0x40 && data == 1) {
    bytes_[command] = written_[1];
  } else if (command < 0x80 && data == 2) {
    words_[command & 0x3F] = static_cast<uint16_t>(written_[1] | written_[2] << 8);
  } else if (command >= 0x80 && command < 0xC0 && data >= 1 && data == size_t(1) + written_[1]) {
    blocks_[command].assign(written_.begin() + 2, written_.end());
  } else {
    errors.push_back("incomplete write of command " + std::to_string(command));
  }
}

void SmbusRegisterDevice::Stop() {
  // Comes first because it reads written_ and readPhase_, which are reset below.
  Commit();
  PecDevice::Stop();
  written_.clear();
  readPhase_ = false;
  sequentialRead_ = false;
}

}  // namespace sim
