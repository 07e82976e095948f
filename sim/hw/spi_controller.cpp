/*
 * Emulates a register block whose flash work happens at once while its completion is only reported
 * later. A register write with the go bit reaches StartCycle, which checks the request, touches
 * the flash and sets a deadline in machine time. No timer event ends a cycle: Read and Write first
 * call Update, which compares the clock with that deadline and then posts the status bits.
 * Configuration writes come in by a callback that filters BIOS control and maps, moves or unmaps
 * the block. Permission checks use the copies in regs_ loaded by the constructor, so the flash
 * needs its descriptor before the controller is built.
 */
#include "sim/hw/spi_controller.h"

#include "sim/hw/sim_settings.h"

namespace sim {

namespace {

using Spi = SpiOptions;
const SimSetting<Spi> kComponents{"spi-components", 1, 1, 2, "flash components of 8 MB each",
                                  [](Spi &o, uint64_t v) { o.components = unsigned(v); }};
const SimSetting<Spi> kReadPermissions{"spi-read-permissions", 0x0B, 0, 0xFF,
                                       "permission byte 0: the regions (bit r) this processor may read",
                                       [](Spi &o, uint64_t v) { o.readPermissions = uint8_t(v); }};
const SimSetting<Spi> kWritePermissions{"spi-write-permissions", 0x02, 0, 0xFF,
                                        "permission byte 1: the regions (bit r) this processor may write and erase",
                                        [](Spi &o, uint64_t v) { o.writePermissions = uint8_t(v); }};
// The suffix keeps this name apart from the bit mask kErase64k in the same namespace; the BIOS
// lock and lock-down settings need it too.
const SimSetting<Spi> kErase64kSetting{"spi-erase-64k", 3, 0, 3, "components (bit 0, bit 1) that take the 64 KB erase",
                                [](Spi &o, uint64_t v) { o.erase64k = uint8_t(v); }};
const SimSetting<Spi> kBusyTicks{"spi-busy-ticks", 2, 0, 1000000, "PM-timer ticks a flash cycle is in progress",
                                 [](Spi &o, uint64_t v) { o.busyTicks = uint32_t(v); }};
const SimSetting<Spi> kHung{"spi-hung", 0, 0, 1, "a flash cycle stays in progress for ever",
                            [](Spi &o, uint64_t v) { o.hung = v != 0; }};
const SimSetting<Spi> kBiosLockSetting{"spi-bios-lock", 0, 0, 1, "BIOS control (0:31.5 0xDC) comes up locked (bit 5)",
                                [](Spi &o, uint64_t v) { o.biosLock = v != 0; }};
const SimSetting<Spi> kLockDownSetting{"spi-lock-down", 0, 0, 1, "the SPI configuration comes up locked down (BAR+4 bit 11)",
                                [](Spi &o, uint64_t v) { o.lockDown = v != 0; }};
const SimSetting<Spi> kFailCycles{"spi-fail-cycles", 0, 0, 1000, "the next N flash cycles end in an error",
                                  [](Spi &o, uint64_t v) { o.failCycles = uint32_t(v); }};

constexpr uint32_t kBarReg = 0x10, kCommandReg = 0x04;
constexpr uint8_t kWriteEnable = 1u << 0, kBiosLock = 1u << 5;
constexpr uint8_t kBiosControlWritable = 0x2D;  // bits 0, 2, 3, 5
constexpr uint8_t kBiosControlPowerOn = 0x08;   // bits 3:2 = 10

constexpr uint32_t kStatusControl = 0x04, kAddress = 0x08, kData = 0x10, kDataSize = 64;
constexpr uint32_t kPermissions = 0x50, kRegions = 0x54, kRegionCount = 6;
constexpr uint32_t kDescriptorIndex = 0xB4, kDescriptorData = 0xB8, kEraseWord0 = 0xC4, kEraseWord1 = 0xC8;
constexpr uint32_t kStrapLock = 0xF0, kStrapValid = 0xF4, kStrapValue = 0xF8;
constexpr uint32_t kDone = 1u << 0, kError = 1u << 1, kInProgress = 1u << 5, kLockDown = 1u << 11, kGo = 1u << 16;
constexpr uint32_t kControlFields = 0x3FFE0000u;  // type 20:17, count 29:24
constexpr uint32_t kAddressMask = 0x07FFFFFFu;
constexpr uint32_t kErase64k = 1u << 29;
constexpr uint32_t kEraseWordOwn = 0x00002020u;  // the rest of the erase word: values of our own

// Multiplying before dividing keeps the precision. The product fits 64 bits up to about 18 million
// ticks, well above the setting's limit of 1000000.
uint64_t TicksToPs(uint64_t ticks) { return ticks * 1000000000000ull / Machine::kPmTimerHz; }

}  // namespace

// Construction takes two steps because Decode calls shared_from_this, which works only once a
// shared_ptr owns the object. A controller made by the constructor alone has neither the callback
// nor a mapping.
std::shared_ptr<SpiController> SpiController::Create(Machine &machine, std::shared_ptr<PciConfigDevice> function,
                                                     std::shared_ptr<SpiFlash> flash, const SpiOptions &options) {
  auto controller = std::make_shared<SpiController>(machine, function, std::move(flash), options);
  // The controller owns the function and the function holds the callback, so capturing a strong
  // pointer would make a cycle and neither would be freed.
  std::weak_ptr<SpiController> weak = controller;
  function->onWrite = [weak](uint32_t reg, unsigned width, uint64_t) {
    if (auto c = weak.lock()) c->OnConfigWrite(reg, width);
  };
  // The BAR and the command bit may be set already, and no write would then come to trigger the
  // mapping.
  controller->Decode();
  return controller;
}

SpiController::SpiController(Machine &machine, std::shared_ptr<PciConfigDevice> function,
                             std::shared_ptr<SpiFlash> flash, const SpiOptions &options)
    : busyTicks(options.busyTicks),
      hung(options.hung),
      failCycles(options.failCycles),
      machine_(machine),
      function_(std::move(function)),
      flash_(std::move(flash)) {
  function_->SetWriteMask(kBarReg, 4, 0xFFFFF000u);
  function_->SetWriteMask(kBiosControl, 1, kBiosControlWritable);
  // With the lock option this is 0x28, otherwise 0x08. Write enable starts clear either way, so
  // writes and erases fail until software sets it.
  biosControl_ = static_cast<uint8_t>(kBiosControlPowerOn | (options.biosLock ? kBiosLock : 0));
  function_->Set(kBiosControl, 1, biosControl_);

  regs_.Set(kStatusControl, 4, options.lockDown ? kLockDown : 0);
  regs_.Set(kPermissions, 1, options.readPermissions);
  regs_.Set(kPermissions + 1, 1, options.writePermissions);
  // This is a copy: programming the descriptor later changes what the descriptor window shows, but
  // not the regions that Permitted checks.
  for (uint32_t r = 0; r < kRegionCount; ++r) regs_.Set(kRegions + 4 * r, 4, flash_->Get32(SpiFlash::kRegionSection + 4 * r));
  regs_.Set(kEraseWord0, 4, kEraseWordOwn | ((options.erase64k & 1) ? kErase64k : 0));
  regs_.Set(kEraseWord1, 4, kEraseWordOwn | ((options.erase64k & 2) ? kErase64k : 0));
}

// The callback is cleared as well as the mapping, since a later configuration write could
// otherwise map the block again.
void SpiController::Detach() {
  if (mapped_) machine_.Unmap(map_);
  mapped_ = false;
  function_->onWrite = nullptr;
}

uint8_t SpiController::biosControl() const { return static_cast<uint8_t>(function_->Get(kBiosControl, 1)); }

// Runs after the configuration space has taken the write, so Get returns the new value while
// biosControl_ still holds the last accepted one.
void SpiController::OnConfigWrite(uint32_t reg, unsigned width) {
  // Overlap of two half-open ranges, so partial and wider writes count: a 4-byte write at 0xD8
  // ends at 0xDC and misses BIOS control, a 2-byte write at 0xDC hits it.
  auto covers = [&](uint32_t r, unsigned w) { return reg < r + w && reg + width > r; };
  if (covers(kBiosControl, 1)) {
    uint8_t value = static_cast<uint8_t>(function_->Get(kBiosControl, 1));
    // The old value decides. From 0x08, writing 0x29 sets lock and enable together and both stay;
    // once enable is then cleared, it cannot come back.
    if (biosControl_ & kBiosLock) {
      value |= kBiosLock;
      if (!(biosControl_ & kWriteEnable) && (value & kWriteEnable)) {
        value &= static_cast<uint8_t>(~kWriteEnable);
        violations.push_back("write enable set while BIOS control is locked");
      }
    }
    biosControl_ = value;
    // The raw value is already stored, so the filtered one must be put back for software and
    // biosControl() to see it.
    function_->Set(kBiosControl, 1, value);
  }
  if (covers(kBarReg, 4) || covers(kCommandReg, 2)) Decode();
}

// Compares the wanted state with mapped_ and bar_ and does the one step needed. A BAR of zero
// counts as unassigned, even with the command bit on. bar_ must be updated last, because the move
// is detected by comparing with it.
void SpiController::Decode() {
  const uint32_t bar = static_cast<uint32_t>(function_->Get(kBarReg, 4)) & ~0xFFFu;
  const bool on = (function_->Get(kCommandReg, 2) & 2) != 0 && bar != 0;
  if (on && !mapped_) {
    map_ = machine_.MapMmio(bar, kSize, shared_from_this());
    mapped_ = true;
  } else if (on && bar != bar_) {
    machine_.MoveMmio(map_, bar);
  } else if (!on && mapped_) {
    machine_.Unmap(map_);
    mapped_ = false;
  }
  bar_ = bar;
}

// ---- Registers ----------------------------------------------------------------------------

void SpiController::Update() {
  // The failure flag waits in cycleFailed_ until here, so error never shows before done.
  if (!inProgress_ || machine_.NowPs() < donePs_) return;
  inProgress_ = false;
  SetRegister(kStatusControl, Register(kStatusControl) | kDone | (cycleFailed_ ? kError : 0));
}

uint32_t SpiController::Register(uint32_t offset) const { return static_cast<uint32_t>(regs_.Get(offset, 4)); }
void SpiController::SetRegister(uint32_t offset, uint32_t value) { regs_.Set(offset, 4, value); }

// Index 0x2004 selects section 2 and dword 1, which is the word of region 1. The flash is read
// afresh at each access.
uint32_t SpiController::DescriptorWord() const {
  const uint32_t index = Register(kDescriptorIndex);
  const uint32_t section = (index >> 12) & 7;
  const uint32_t dword = (index >> 2) & 0x3FF;
  static constexpr uint32_t kSections[] = {SpiFlash::kMapSection, SpiFlash::kComponentSection,
                                           SpiFlash::kRegionSection};
  if (section >= 3) return 0xFFFFFFFFu;
  return flash_->Get32(kSections[section] + 4 * dword);
}

// Builds the value byte by byte from the containing dwords, so any alignment works: two bytes at
// 0x06 give bits 31:16 of status and control.
uint64_t SpiController::Read(uint32_t offset, unsigned width) {
  Update();
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = offset + i;
    const uint32_t dword = at & ~3u;
    uint32_t word = Register(dword);
    // The in-progress bit is never stored; it is taken from inProgress_ on each read.
    if (dword == kStatusControl) word = (word & ~kInProgress) | (inProgress_ ? kInProgress : 0);
    if (dword == kDescriptorData) word = DescriptorWord();
    value |= uint64_t((word >> (8 * (at & 3))) & 0xFF) << (8 * i);
  }
  return value;
}

// Dwords are handled in rising order, and go acts as soon as its dword is reached. An 8-byte write
// at 0x04 would therefore start the cycle with the old address, so address and data must be
// written first.
void SpiController::Write(uint32_t offset, unsigned width, uint64_t value) {
  Update();
  // Dword by dword, with the mask of the bytes written.
  for (uint32_t dword = offset & ~3u; dword < offset + width; dword += 4) {
    // `bytes` masks the byte lanes written and `in` holds their data, zero elsewhere. Writing 0x01
    // to 0x06 alone gives 0x00FF0000 and 0x00010000: go with type 0, keeping the count stored
    // earlier.
    uint32_t bytes = 0, in = 0;
    for (unsigned b = 0; b < 4; ++b) {
      const uint32_t at = dword + b;
      if (at < offset || at >= offset + width) continue;
      bytes |= 0xFFu << (8 * b);
      in |= uint32_t((value >> (8 * (at - offset))) & 0xFF) << (8 * b);
    }
    const uint32_t old = Register(dword);
    const uint32_t merged = (old & ~bytes) | in;
    if (dword == kStatusControl) {
      uint32_t next = old & ~(in & (kDone | kError));                      // write 1 to clear
      next |= in & kLockDown;                                              // set once
      next = (next & ~(kControlFields & bytes)) | (in & kControlFields);  // type and count
      // Stored before the cycle starts, so one write that sets lock-down and starts a status write
      // is refused. Go itself is not kept and reads back as 0.
      SetRegister(dword, next);
      if (in & kGo) StartCycle(next);
    } else if (dword == kAddress) {
      SetRegister(dword, merged & kAddressMask);
    } else if (dword == kPermissions || (dword >= kRegions && dword < kRegions + 4 * kRegionCount) ||
               dword == kDescriptorData || dword == kEraseWord0 || dword == kEraseWord1) {
      // read-only
    } else if (dword == kStrapLock) {
      SetRegister(dword, old | (in & 1));
    } else if (dword == kStrapValid || dword == kStrapValue) {
      // An 8-byte write at 0xF0 that sets the lock already refuses its own upper half.
      if (Register(kStrapLock) & 1)
        violations.push_back("strap override written after its lock");
      else
        SetRegister(dword, merged);
    } else {
      SetRegister(dword, merged);
    }
  }
}

// ---- Cycles -------------------------------------------------------------------------------

bool SpiController::Permitted(uint32_t address, uint32_t length, bool write, std::string &reason) const {
  // Every region the range overlaps must allow the access. With the default map and write byte
  // 0x02, a 64 KB erase at 0 fails on region 0.
  const uint8_t bits = static_cast<uint8_t>(regs_.Get(kPermissions + (write ? 1 : 0), 1));
  const uint64_t end = uint64_t(address) + length;
  for (uint32_t r = 0; r < kRegionCount; ++r) {
    const uint32_t word = Register(kRegions + 4 * r);
    const uint32_t base = word & 0x7FFF, limit = (word >> 16) & 0x7FFF;
    // A limit below the base marks an unused region, such as 0x00007FFF.
    if (limit < base) continue;
    const uint64_t from = uint64_t(base) << 12, to = uint64_t(limit + 1) << 12;
    if (address < to && from < end && !((bits >> r) & 1)) {
      reason = "region " + std::to_string(r) + (write ? " not writable" : " not readable");
      return false;
    }
  }
  if (write && !(biosControl() & kWriteEnable)) {
    reason = "BIOS control write enable off";
    return false;
  }
  return true;
}

// Flash and data buffer change here, at go; only the status bits wait for the deadline. A failed
// cycle also takes its busy time, and an ignored go leaves no entry in `cycles`.
void SpiController::StartCycle(uint32_t control) {
  if (inProgress_) {
    violations.push_back("go while a cycle is in progress");
    return;
  }
  const uint8_t type = static_cast<uint8_t>((control >> 17) & 0xF);
  // The field holds count - 1, so the range is 1 to 64 and cannot pass the buffer: 0x3F040000
  // means type 2 with 64 bytes.
  const uint32_t count = ((control >> 24) & 0x3F) + 1;
  const uint32_t address = Register(kAddress) & kAddressMask;
  SpiCycle cycle{type, address, count, false, {}};
  auto fail = [&](const std::string &why) {
    cycle.error = true;
    cycle.reason = why;
  };
  uint8_t data[kDataSize];
  // The whole buffer is copied, so bytes past the count go back unchanged after a short read.
  regs_.ReadBytes(kData, data, kDataSize);
  uint32_t offset = 0;
  SpiComponent &part = flash_->component(flash_->ComponentAt(address, &offset));
  std::string reason;

  // Injected failures come before every check and leave the flash alone; a go that was ignored
  // does not use one up.
  if (failCycles != 0) {
    --failCycles;
    fail("injected failure");
  } else {
    switch (type) {
      case 0:  // read
        if (uint64_t(address) + count > flash_->size())
          fail("beyond the flash");
        else if (!Permitted(address, count, false, reason))
          fail(reason);
        else
          flash_->Read(address, data, count);
        break;
      case 2:  // write
        // At page offset 0xF0, 16 bytes just fit and 17 fail.
        if ((address & 0xFF) + count > 256) {
          fail("write across a 256-byte page");
          violations.push_back("write of " + std::to_string(count) + " bytes across a page at " + std::to_string(address));
        } else if (uint64_t(address) + count > flash_->size()) {
          fail("beyond the flash");
        } else if (!Permitted(address, count, true, reason)) {
          fail(reason);
        } else {
          flash_->Program(address, data, count);
        }
        break;
      case 3:    // erase 4 KB
      case 4: {  // erase 64 KB
        const uint32_t block = type == 3 ? 0x1000 : 0x10000;
        const uint32_t eraseWord = Register(flash_->ComponentAt(address) == 0 ? kEraseWord0 : kEraseWord1);
        // Rounds down to the block: 0x12345 becomes 0x12000 for 4 KB and 0x10000 for 64 KB. The
        // permission check then covers the whole block, not just the address given.
        const uint32_t from = address & ~(block - 1);
        if (type == 4 && !(eraseWord & kErase64k))
          fail("64 KB erase not supported by the component");
        else if (from >= flash_->size())
          fail("beyond the flash");
        else if (!Permitted(from, block, true, reason))
          fail(reason);
        else
          flash_->Erase(from, block);
        break;
      }
      case 5:  // discovery table
        // The offset counts from the start of the component: with two 8 MB parts, address 0x800030
        // reads byte 0x30 of the second part's table.
        for (uint32_t i = 0; i < count; ++i) data[i] = offset + i < part.sfdp.size() ? part.sfdp[offset + i] : 0xFF;
        break;
      case 6:  // JEDEC identifier
        for (uint32_t i = 0; i < count; ++i) data[i] = part.jedecId[i % part.jedecId.size()];
        break;
      case 7:  // write status
        if (Register(kStatusControl) & kLockDown)
          fail("status write with the configuration locked down");
        else
          for (uint32_t i = 0; i < count && i < part.status.size(); ++i) part.status[i] = data[i];
        break;
      case 8:  // read status
        for (uint32_t i = 0; i < count; ++i) data[i] = part.status[i % part.status.size()];
        break;
      default:
        fail("cycle type " + std::to_string(type));
        break;
    }
  }
  // Writes and erases leave the buffer as software filled it, and so does a failed cycle.
  if (!cycle.error && (type == 0 || type >= 5)) regs_.WriteBytes(kData, data, kDataSize);
  cycles.push_back(cycle);
  inProgress_ = true;
  cycleFailed_ = cycle.error;
  // `busyTicks` and `hung` are sampled here, so changing them affects the next cycle only. With
  // zero ticks the cycle ends at the next register access.
  donePs_ = hung ? ~0ull : machine_.NowPs() + TicksToPs(busyTicks);
}

}  // namespace sim
