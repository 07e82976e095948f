/*
 * Each byte of a register access first lets Update catch up with simulated time, then reads or
 * changes state. An accepted start runs its transfer against the attached devices at once through
 * the Wire functions, which share one running CRC and append to the newest transaction; only the
 * status bits wait until the wire time has passed. The I2C read instead stops after each byte
 * until software clears byte done. Separately, writes to PCI configuration space rerun Decode,
 * which maps, moves or unmaps the I/O window.
 */
#include "sim/hw/smbus_controller.h"

#include <algorithm>

#include "sim/hw/sim_settings.h"

namespace sim {

namespace {

const SimSetting<SmbusController> kCollisions{"smbus-collisions", 0, 0, 1000,
                                              "the next N starts of an SMBus command end in a collision",
                                              [](SmbusController &c, uint64_t v) { c.collisions = uint32_t(v); }};
const SimSetting<SmbusController> kNeverFinishes{"smbus-never-finishes", 0, 0, 1,
                                                 "an SMBus command stays busy for ever",
                                                 [](SmbusController &c, uint64_t v) { c.neverFinishes = v != 0; }};
const SimSetting<SmbusController> kByteTime{"smbus-byte-us", 90, 1, 10000, "time of one byte on the SMBus (us)",
                                            [](SmbusController &c, uint64_t v) { c.byteNs = v * 1000; }};

constexpr uint8_t kBusy = 1u << 0, kDone = 1u << 1, kDeviceError = 1u << 2, kBusError = 1u << 3;
constexpr uint8_t kInUse = 1u << 6, kByteDone = 1u << 7;
// Bit 0 is left out because busy follows from phase_, and bit 6 because the semaphore lives in
// inUse_; neither is stored in status_.
constexpr uint8_t kClearable = 0xBE;  // bits 1-5 and 7
constexpr uint8_t kStart = 1u << 6, kLastByte = 1u << 5;
constexpr uint8_t kCodeMask = 0x1C;
constexpr uint8_t kQuick = 0x00, kByte = 0x04, kByteData = 0x08, kWordData = 0x0C, kProcessCall = 0x10,
                  kBlock = 0x14, kI2cRead = 0x18, kBlockProcessCall = 0x1C;
constexpr uint8_t kAutoPec = 1u << 0, kBlockBuffer = 1u << 1;
constexpr uint32_t kIoBaseReg = 0x20, kCommandReg = 0x04, kHostConfigReg = 0x40;
constexpr uint16_t kIoBaseMask = 0xFFE0;

}  // namespace

// Folds one byte into the CRC, highest bit first. From crc 0 and byte 0x01, seven plain shifts
// give 0x80, and the eighth shifts that bit out and leaves 0x07.
uint8_t SmbusPec(uint8_t crc, uint8_t byte) {
  crc ^= byte;
  for (int i = 0; i < 8; ++i) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  return crc;
}

// The hook holds a weak pointer because the controller owns the function and the function owns the
// hook; a shared pointer there would keep both alive.
std::shared_ptr<SmbusController> SmbusController::Create(Machine &machine, std::shared_ptr<PciConfigDevice> function) {
  auto controller = std::make_shared<SmbusController>(machine, function);
  std::weak_ptr<SmbusController> weak = controller;
  function->onWrite = [weak](uint32_t reg, unsigned width, uint64_t) {
    auto c = weak.lock();
    // Both tests look for overlap, so wide writes count too: two bytes at 0x03 reach the command
    // register, while a write at 0x22 misses the base.
    const bool base = reg < kIoBaseReg + 2 && reg + width > kIoBaseReg;
    const bool command = reg <= kCommandReg && reg + width > kCommandReg;
    if (c && (base || command)) c->Decode();
  };
  // Mapping calls shared_from_this, which needs a shared_ptr that already owns the controller, so
  // this cannot move into the constructor.
  controller->Decode();
  return controller;
}

SmbusController::SmbusController(Machine &machine, std::shared_ptr<PciConfigDevice> function)
    : machine_(machine), function_(std::move(function)) {
  function_->Set(kIoBaseReg, 4, 1);  // an I/O base register; no base yet
  function_->SetWriteMask(kIoBaseReg, 4, kIoBaseMask);
}

void SmbusController::Detach() {
  if (mapped_) machine_.Unmap(map_);
  mapped_ = false;
  function_->onWrite = nullptr;
}

// Compares what the registers ask for with mapped_ and ioBase_ and makes the one change needed. A
// base of 0 counts as off.
void SmbusController::Decode() {
  const uint16_t base = static_cast<uint16_t>(function_->Get(kIoBaseReg, 2) & kIoBaseMask);
  const bool on = (function_->Get(kCommandReg, 1) & 1) != 0 && base != 0;
  if (on && !mapped_) {
    map_ = machine_.MapIo(base, kSize, shared_from_this());
    mapped_ = true;
  } else if (on && base != ioBase_) {
    machine_.MoveIo(map_, base);
  } else if (!on && mapped_) {
    machine_.Unmap(map_);
    mapped_ = false;
  }
  ioBase_ = base;
}

void SmbusController::Remove(const SmbusDevice *device) {
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(), [device](const auto &d) { return d.get() == device; }),
                 devices_.end());
}

void SmbusController::RaiseHostNotify(uint8_t address, uint16_t data) {
  notifyAddress_ = static_cast<uint8_t>(address << 1);
  notifyLow_ = static_cast<uint8_t>(data);
  notifyHigh_ = static_cast<uint8_t>(data >> 8);
  notifyStatus_ |= 1;
}

// ---- Registers ----------------------------------------------------------------------------

uint64_t SmbusController::Read(uint32_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(ReadByte(offset + i)) << (8 * i);
  return value;
}

// Bytes take effect in rising order, so in a word written to +2 the start bit acts before the
// command byte at +3 is stored.
void SmbusController::Write(uint32_t offset, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) WriteByte(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

// No timer ends a command; its end is noticed at the next register access. An I2C byte ends in
// holding, still busy, while other commands publish their outcome and go idle.
void SmbusController::Update() {
  if ((phase_ != Phase::Running && phase_ != Phase::I2cByte) || machine_.NowPs() < finishPs_) return;
  if (phase_ == Phase::I2cByte) {
    status_ |= kByteDone;
    phase_ = Phase::I2cHolding;
    return;
  }
  status_ |= outcome_;
  phase_ = Phase::Idle;
}

uint8_t SmbusController::ReadByte(uint32_t offset) {
  Update();
  switch (offset) {
    case 0x00: {
      const uint8_t value = static_cast<uint8_t>(status_ | (busy() ? kBusy : 0) | (inUse_ ? kInUse : 0));
      inUse_ = true;  // the semaphore: whoever read it clear now holds it
      return value;
    }
    case 0x02: blockIndex_ = 0; return hostControl_;
    case 0x03: return command_;
    case 0x04: return address_;
    case 0x05: return data0_;
    case 0x06: return data1_;
    // The index is reduced at each use, so a 33rd access comes back to byte 0.
    case 0x07: return (auxControl_ & kBlockBuffer) ? block_[blockIndex_++ % block_.size()] : blockByte_;
    case 0x0C: return auxStatus_;
    case 0x0D: return auxControl_;
    case 0x10: return notifyStatus_;
    case 0x14: return notifyAddress_;
    case 0x16: return notifyLow_;
    case 0x17: return notifyHigh_;
    default: return 0;
  }
}

void SmbusController::WriteByte(uint32_t offset, uint8_t value) {
  Update();
  switch (offset) {
    case 0x00: {
      if (value & kInUse) inUse_ = false;
      // Noted before the clear below wipes the bit. ClearByteDone has to run after that clear,
      // because it can set done, which a write of 0xFF would otherwise wipe at once.
      const bool byteDone = (value & kByteDone) && (status_ & kByteDone);
      status_ = static_cast<uint8_t>(status_ & ~(value & kClearable));
      if (byteDone) ClearByteDone();
      return;
    }
    case 0x02:
      // The start bit is not kept and reads back as 0. The rest is stored first because the I2C
      // read takes its last-byte bit from hostControl_.
      hostControl_ = static_cast<uint8_t>(value & ~kStart);
      if (value & kStart) StartCommand(value);
      return;
    case 0x03: command_ = value; return;
    case 0x04: address_ = value; return;
    case 0x05: data0_ = value; return;
    case 0x06: data1_ = value; return;
    case 0x07:
      if (auxControl_ & kBlockBuffer)
        block_[blockIndex_++ % block_.size()] = value;
      else
        blockByte_ = value;
      return;
    case 0x0C: auxStatus_ = static_cast<uint8_t>(auxStatus_ & ~(value & 1)); return;
    case 0x0D: auxControl_ = value & (kAutoPec | kBlockBuffer); return;
    case 0x10: notifyStatus_ = static_cast<uint8_t>(notifyStatus_ & ~(value & 1)); return;
    default: return;
  }
}

// ---- Commands -----------------------------------------------------------------------------

void SmbusController::StartCommand(uint8_t control) {
  if (busy()) {
    Violation("start while a command is under way");
    return;
  }
  if ((function_->Get(kHostConfigReg, 1) & 1) == 0) {
    Violation("start with the host controller disabled (0x40 bit 0)");
    return;
  }
  const uint8_t code = control & kCodeMask;
  blockIndex_ = 0;
  // The entry has to exist before any wire call, since Current() is the last transaction.
  transactions.push_back({code, address_, code == kI2cRead ? data1_ : command_, (auxControl_ & kAutoPec) != 0, 0, {}});
  crc_ = 0;
  phase_ = Phase::Running;
  if (collisions != 0) {
    --collisions;
    outcome_ = kBusError;
    Current().outcome = outcome_;
    finishPs_ = machine_.NowPs() + WireTimePs(1);
    return;
  }
  // When this returns, the devices have already acted and the data registers hold their results;
  // only the status is held back.
  outcome_ = RunCommand(code);
  Current().outcome = outcome_;
  if (outcome_ == 0) phase_ = Phase::I2cByte;
  // A byte-data write with PEC puts four bytes on the wire, so at 90 us each it stays busy for 360
  // us. A command refused before its first start has an empty wire and ends at the next register
  // access.
  finishPs_ = neverFinishes ? ~0ull : machine_.NowPs() + WireTimePs(Current().wire.size());
}

// Each chain of wire calls stops at the first NACK. Once a start is out, every exit goes through
// nack or end so that devices get their Stop, except the I2C read, which stays open.
uint8_t SmbusController::RunCommand(uint8_t code) {
  const uint8_t address = static_cast<uint8_t>(address_ >> 1);
  const bool read = (address_ & 1) != 0;
  const bool pec = (auxControl_ & kAutoPec) != 0;
  const bool blockBuffer = (auxControl_ & kBlockBuffer) != 0;
  auto nack = [this] {
    WireStop();
    return kDeviceError;
  };
  auto end = [this](bool pecOk) {
    WireStop();
    if (pecOk) return kDone;
    auxStatus_ |= 1;
    return kDeviceError;
  };
  // PEC comes last because crc_ then covers everything before it; with PEC off both helpers
  // succeed without touching the wire.
  auto writePec = [&] { return !pec || WireWrite(crc_); };
  auto readPec = [&] { return !pec || WireReadPec(); };

  switch (code) {
    case kQuick:
      if (!WireStart(address, read)) return nack();
      return end(true);
    case kByte:
      if (read) {
        if (!WireStart(address, true)) return nack();
        data0_ = WireRead();
        return end(readPec());
      }
      if (!WireStart(address, false) || !WireWrite(command_) || !writePec()) return nack();
      return end(true);
    case kByteData:
    case kWordData: {
      const bool word = code == kWordData;
      if (!WireStart(address, false) || !WireWrite(command_)) return nack();
      if (read) {
        if (!WireStart(address, true)) return nack();
        data0_ = WireRead();
        if (word) data1_ = WireRead();
        return end(readPec());
      }
      if (!WireWrite(data0_) || (word && !WireWrite(data1_)) || !writePec()) return nack();
      return end(true);
    }
    case kProcessCall:
      if (!WireStart(address, false) || !WireWrite(command_) || !WireWrite(data0_) || !WireWrite(data1_) ||
          !WireStart(address, true))
        return nack();
      data0_ = WireRead();
      data1_ = WireRead();
      return end(readPec());
    case kBlock:
    case kBlockProcessCall: {
      if (!blockBuffer) {
        Violation("block command with the 32-byte buffer off");
        return kDeviceError;
      }
      const bool sends = code == kBlockProcessCall || !read;
      if (!WireStart(address, false) || !WireWrite(command_)) return nack();
      if (sends) {
        const uint8_t count = data0_;
        // The address and command are already out at this point, so the exit has to send a stop.
        if (count == 0 || count > block_.size()) {
          Violation("block of " + std::to_string(count) + " bytes");
          return nack();
        }
        if (!WireWrite(count)) return nack();
        for (uint8_t i = 0; i < count; ++i)
          if (!WireWrite(block_[i])) return nack();
        if (code == kBlock) return writePec() ? end(true) : nack();
      }
      if (!WireStart(address, true)) return nack();
      const uint8_t count = WireRead();
      // Checked before data0_ and the buffer are touched. If no device drives the count, the bus
      // reads 0xFF, and 255 is refused here.
      if (count == 0 || count > block_.size()) return nack();  // more than the buffer holds
      data0_ = count;
      for (uint8_t i = 0; i < count; ++i) block_[i] = WireRead();
      return end(readPec());
    }
    case kI2cRead:
      if (blockBuffer) {
        Violation("I2C read with the 32-byte buffer on");
        return kDeviceError;
      }
      if (!WireStart(address, false) || !WireWrite(data1_) || !WireStart(address, true)) return nack();
      i2cLast_ = (hostControl_ & kLastByte) != 0;
      blockByte_ = WireRead();
      return 0;  // under way: byte done once the byte is in
  }
  return nack();
}

// Moves the I2C read on. The next byte overwrites blockByte_, so software reads +7 first. To end
// after three bytes it sets the last-byte bit while the second is held, then clears byte done for
// the second and the third.
void SmbusController::ClearByteDone() {
  if (phase_ != Phase::I2cHolding) return;
  if (i2cLast_) {
    WireStop();
    outcome_ = kDone;
    Current().outcome = outcome_;
    status_ |= kDone;
    phase_ = Phase::Idle;
    return;
  }
  i2cLast_ = (hostControl_ & kLastByte) != 0;
  blockByte_ = WireRead();
  phase_ = Phase::I2cByte;
  finishPs_ = neverFinishes ? ~0ull : machine_.NowPs() + WireTimePs(1);
}

// ---- The wire -------------------------------------------------------------------------------

bool SmbusController::WireStart(uint8_t address, bool read) {
  const uint8_t byte = static_cast<uint8_t>(address << 1 | (read ? 1 : 0));
  Current().wire.push_back(byte);
  crc_ = SmbusPec(crc_, byte);
  wireAddress_ = address;
  // A repeated start builds both lists afresh, so devices that lost an earlier read may drive
  // again. Several devices can acknowledge the same address.
  participants_.clear();
  for (const auto &d : devices_)
    if (d->Responds(address) && d->Start(address, read)) participants_.push_back(d.get());
  driving_ = participants_;
  return !participants_.empty();
}

bool SmbusController::WireWrite(uint8_t byte) {
  Current().wire.push_back(byte);
  crc_ = SmbusPec(crc_, byte);
  bool ack = false;
  // The call stands left of the || so that every participant sees the byte even after another has
  // acknowledged it.
  for (SmbusDevice *d : participants_) ack = d->Write(wireAddress_, byte) || ack;
  return ack;
}

uint8_t SmbusController::WireRead() {
  // All drivers are read before the bus value settles. With 0x12 and 0x11 driven the bus shows
  // 0x11, every participant observes that, and only the second device stays in driving_.
  std::vector<std::pair<SmbusDevice *, int>> driven;
  int bus = 0xFF;
  for (SmbusDevice *d : driving_) {
    const int v = d->Read(wireAddress_);
    driven.push_back({d, v});
    if (v >= 0) bus = std::min(bus, v & 0xFF);
  }
  const uint8_t byte = static_cast<uint8_t>(bus);
  for (SmbusDevice *d : participants_) d->Observe(wireAddress_, byte);
  driving_.clear();
  for (const auto &[d, v] : driven)
    if (v >= 0 && (v & 0xFF) == byte) driving_.push_back(d);
  Current().wire.push_back(byte);
  crc_ = SmbusPec(crc_, byte);
  return byte;
}

bool SmbusController::WireReadPec() {
  // Saved first, because WireRead folds the PEC byte itself into crc_.
  const uint8_t expected = crc_;
  return WireRead() == expected;
}

void SmbusController::WireStop() {
  for (const auto &d : devices_) d->Stop();
  participants_.clear();
  driving_.clear();
}

}  // namespace sim
