/*
 * Simulates the functions of PCI device 22 and the packet interface behind function 0's memory
 * window. Words written by the host collect in hostBuffer_ until a CSR write with the generate bit
 * runs Doorbell, which joins packets into a message and hands it to Answer. Answer builds the
 * reply from options_, and PushReplies moves its packets from pending_ to firmwareBuffer_, which
 * BarRead drains. A host reset empties all of this and advances generation_, so that delayed
 * replies to older messages are dropped. Protocol errors are recorded in violations, and Detach
 * must run while the machine still exists.
 */
#include "sim/hw/coprocessor.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

constexpr uint16_t kVendorId = 0x8086;
constexpr uint16_t kDeviceIdBase = 0x0E16;  // device ids of the simulation's own: 0x0E16 + function
constexpr uint32_t kClassCode = 0x07800000;
constexpr uint32_t kBar64 = 0x4;  // memory, 64-bit, not prefetchable

constexpr uint32_t kStatus1 = 0x40, kMemoryReport = 0x44, kStatus2 = 0x48, kStatus4 = 0x64;
constexpr uint32_t kFunction5Control = 0x620;  // in the power-management MMIO block
constexpr uint32_t kFunction5Enable = 1u << 31;

constexpr uint32_t kHostWindow = 0x00, kHostCsr = 0x04, kFirmwareWindow = 0x08, kFirmwareCsr = 0x0C;
constexpr uint32_t kLowPowerIdle = 0x800;
constexpr uint32_t kCsrReset = 1u << 4, kCsrReady = 1u << 3, kCsrGenerate = 1u << 2, kCsrStatus = 1u << 1;
constexpr uint32_t kPacketComplete = 1u << 31;
constexpr uint32_t kMaxPayload = 508;

// True when the access touches any byte of first..last, both included: 2 bytes at 0x03 cover 0x04.
bool Covers(uint32_t reg, unsigned width, uint32_t first, uint32_t last) { return reg <= last && reg + width > first; }
uint32_t PacketLength(uint32_t header) { return (header >> 16) & 0x1FF; }
uint32_t Dwords(uint32_t bytes) { return (bytes + 3) / 4; }

void PutU32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

Coprocessor::Coprocessor(Machine &machine, std::weak_ptr<ChipsetFabric> fabric, std::shared_ptr<RegisterFile> pmMmio,
                         const CoprocessorOptions &options)
    : machine_(machine), fabric_(std::move(fabric)), pmMmio_(std::move(pmMmio)), options_(options) {
  // Function 5 starts visible; software hides it by clearing this bit, which Hidden reads back on
  // each query.
  if (pmMmio_) pmMmio_->Set(kFunction5Control, 4, pmMmio_->Get(kFunction5Control, 4) | kFunction5Enable);
  for (unsigned f = 0; f < kFunctions; ++f) {
    Function &fn = functions_[f];
    fn.config = std::make_shared<PciConfigDevice>(kVendorId, uint16_t(kDeviceIdBase + f), kClassCode, f == 0 ? 0x80 : 0);
    fn.config->Set(0x10, 4, kBar64);
    // The address bits below kBarSize stay fixed, so the type bits survive and a write of all ones
    // lets software find the size.
    fn.config->SetWriteMask(0x10, 4, ~uint64_t(kBarSize - 1) & 0xFFFFFFFF);
    fn.lpiRequest = (f == 0 || f == 1 || f == 4) && options_.startInLowPowerIdle;
    fn.config->onWrite = [this, f](uint32_t reg, unsigned width, uint64_t) {
      if (Covers(reg, width, 0x04, 0x05) || Covers(reg, width, 0x10, 0x17)) UpdateBar(f);
    };
    // An absent function still gets its config object, because the code below and the destructor
    // use it for each function; only the PCI mapping is left out.
    if (!options_.present[f]) continue;
    machine_.MapPci(0, 22, f, std::make_shared<HideableFunction>(fn.config, [this, f] { return Hidden(f); }));
  }
  PciConfigDevice &f0 = *functions_[0].config;
  f0.Set(kStatus1, 4, options_.status1);
  f0.Set(kMemoryReport, 4, options_.memoryReport);
  f0.Set(kStatus2, 4, options_.status2);
  f0.Set(kStatus4, 4, options_.status4);
  for (uint32_t reg : {kStatus1, kMemoryReport, kStatus2, kStatus4}) f0.SetWriteMask(reg, 4, 0);
  f0.onRead = [this](uint32_t reg, unsigned width, uint64_t &value) { return StatusRead(reg, width, value); };
}

Coprocessor::~Coprocessor() {
  // The config devices are shared and may outlive this object, while their hooks capture this.
  for (Function &fn : functions_) {
    fn.config->onRead = nullptr;
    fn.config->onWrite = nullptr;
  }
}

void Coprocessor::Detach() {
  // Pending events and the window handlers capture this as well, so both go before the object
  // does.
  for (Machine::EventId id : events_) machine_.CancelEvent(id);
  events_.clear();
  for (Function &fn : functions_) {
    if (fn.map) machine_.Unmap(*fn.map);
    fn.map.reset();
  }
  // Functions whose hiding asks this model answer all-ones from now on.
  for (unsigned f = 0; f < kFunctions; ++f)
    if (options_.present[f]) machine_.UnmapPci(0, 22, f);
}

// Function 5 follows its enable bit and the others ask the fabric. A missing register block or an
// expired fabric leaves the function visible.
bool Coprocessor::Hidden(unsigned function) const {
  if (function == 5) return pmMmio_ && (pmMmio_->Get(kFunction5Control, 4) & kFunction5Enable) == 0;
  auto fabric = fabric_.lock();
  return fabric && fabric->CoprocessorFunctionHidden(function);
}

bool Coprocessor::Decodes(unsigned function) const {
  // Bit 1 of the PCI command register enables memory decoding.
  return !Hidden(function) && (functions_[function].config->Get(0x04, 2) & 2) != 0;
}

void Coprocessor::UpdateBar(unsigned function) {
  Function &fn = functions_[function];
  const uint64_t bar = fn.config->Get(0x10, 4) | fn.config->Get(0x14, 4) << 32;
  const uint64_t base = bar & ~uint64_t(0xF);
  // The window is mapped only at a nonzero base below 4 GB, since the map takes 32-bit addresses.
  // All ones in the upper half, as during sizing, therefore unmap it until a usable base is
  // written.
  const bool reachable = base != 0 && base < (uint64_t(1) << 32);
  if (!reachable) {
    if (fn.map) machine_.Unmap(*fn.map);
    fn.map.reset();
    return;
  }
  if (fn.map && fn.mappedBase == uint32_t(base)) return;
  if (fn.map) {
    machine_.MoveMmio(*fn.map, uint32_t(base));
  } else {
    fn.map = machine_.MapMmio(
        uint32_t(base), kBarSize,
        [this, function](uint32_t offset, unsigned width) -> uint64_t {
          // Visibility and the command bit are checked on each access, so changing either takes
          // effect without remapping.
          if (!Decodes(function)) return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
          return BarRead(function, offset, width);
        },
        [this, function](uint32_t offset, unsigned width, uint64_t value) {
          if (Decodes(function)) BarWrite(function, offset, width, value);
        });
  }
  fn.mappedBase = uint32_t(base);
}

bool Coprocessor::StatusRead(uint32_t reg, unsigned width, uint64_t &value) {
  bool changed = false;
  // Keeps one status bit at 0 for the first *after reads of its dword, or for good when no count
  // is given. With a count of 2, reads 1 and 2 show 0 and read 3 shows the configured value. The
  // bit is only ever cleared here, so it must be set in the options to appear at all.
  auto hold = [&](uint32_t at, unsigned bit, uint64_t &reads, const std::optional<uint64_t> &after) {
    if (!Covers(reg, width, at, at + 3)) return;
    // A read of any byte of the dword counts, even one that does not include the bit.
    ++reads;
    const unsigned absolute = 8 * at + bit;
    if (absolute < 8 * reg || absolute >= 8 * (reg + width)) return;
    if (!after || reads <= *after) {
      // The bit moves with the access: bit 8 of 0x48 is bit 0 of a byte read at 0x49.
      value &= ~(uint64_t(1) << (absolute - 8 * reg));
      changed = true;
    }
  };
  hold(kStatus2, 8, status2Reads_, options_.bootStatusValidAfterReads);
  hold(kStatus4, 19, status4Reads_, options_.tpmReadyAfterReads);
  return changed;
}

uint32_t Coprocessor::HostCsr() const {
  // The write and read counts advance with each word put in and taken out, so their difference is
  // the fill level. The generate bit is a trigger and reads 0.
  return uint32_t(options_.hostDepth) << 24 | uint32_t(hostWrite_) << 16 | uint32_t(hostRead_) << 8 |
         (hostReset_ ? kCsrReset : 0) | (hostReady_ ? kCsrReady : 0) | (hostInterrupt_ ? kCsrStatus : 0) |
         (hostInterruptEnable_ ? 1u : 0u);
}

uint32_t Coprocessor::FirmwareCsr() const {
  return uint32_t(options_.firmwareDepth) << 24 | uint32_t(firmwareWrite_) << 16 | uint32_t(firmwareRead_) << 8 |
         (firmwareReset_ ? kCsrReset : 0) | (firmwareReady_ ? kCsrReady : 0);
}

void Coprocessor::Violation(const std::string &what) {
  char at[48];
  std::snprintf(at, sizeof at, " (at %.3f us)", double(machine_.NowPs()) / 1e6);
  violations.push_back(what + at);
}

uint64_t Coprocessor::BarRead(unsigned function, uint32_t offset, unsigned) {
  Function &fn = functions_[function];
  if (offset == kLowPowerIdle && (function == 0 || function == 1 || function == 4)) {
    // Busy time is counted in reads, not in virtual time: with 2 busy reads, the first two show
    // bit 0 set and the third shows it clear.
    const bool busy = fn.lpiBusyReads > 0;
    if (busy) --fn.lpiBusyReads;
    return (fn.lpiRequest ? 4u : 0u) | (busy ? 1u : 0u);
  }
  if (function != 0 || offset >= 0x10) return 0;
  if (fn.lpiRequest) Violation("message interface read in low-power idle");
  switch (offset) {
    case kHostCsr: return HostCsr();
    case kFirmwareCsr: return FirmwareCsr();
    case kFirmwareWindow: {
      if (firmwareBuffer_.empty()) {
        Violation("read of the empty firmware buffer");
        return 0;
      }
      // Reading the window consumes the word, so a repeated read returns the next one.
      const uint32_t v = firmwareBuffer_.front();
      firmwareBuffer_.pop_front();
      ++firmwareRead_;
      return v;
    }
    default: return 0;
  }
}

void Coprocessor::BarWrite(unsigned function, uint32_t offset, unsigned, uint64_t value) {
  Function &fn = functions_[function];
  if (offset == kLowPowerIdle && (function == 0 || function == 1 || function == 4)) {
    const bool request = (value & 4) != 0;
    // Writing the current state again does not restart the busy phase.
    if (request == fn.lpiRequest) return;
    if (fn.lpiBusyReads > 0) Violation("low-power idle changed while busy");
    fn.lpiRequest = request;
    fn.lpiBusyReads = options_.lowPowerIdleBusyReads;
    return;
  }
  if (function != 0 || offset >= 0x10) return;
  if (fn.lpiRequest) Violation("message interface written in low-power idle");
  switch (offset) {
    case kHostWindow:
      if (hostReset_ || !hostReady_) Violation("host buffer written while the host side was not ready");
      // A word that finds the buffer full is dropped and not counted; one written while not ready
      // is recorded as a violation but still stored.
      if (hostBuffer_.size() >= options_.hostDepth) {
        Violation("host buffer written while full");
        return;
      }
      hostBuffer_.push_back(uint32_t(value));
      ++hostWrite_;
      return;
    case kHostCsr:
      WriteHostCsr(uint32_t(value));
      return;
    default:
      Violation("write to a register of the firmware's");
      return;
  }
}

void Coprocessor::WriteHostCsr(uint32_t value) {
  hostInterruptEnable_ = (value & 1) != 0;
  // The acknowledge has to come before the reset and the doorbell: with a delay of 0 either can
  // raise a new interrupt within this same write, and clearing later would lose it.
  if ((value & kCsrStatus) != 0) hostInterrupt_ = false;
  const bool reset = (value & kCsrReset) != 0;
  if (reset && !hostReset_) {
    hostReset_ = true;
    BeginReset();
    return;  // the ready bit is the hardware's until the reset ends
  }
  // The write that ends the reset also applies its ready and generate bits; one that keeps the
  // reset bit set stops at the next line and starts no second reset.
  if (!reset && hostReset_) hostReset_ = false;
  if (hostReset_) return;
  hostReady_ = (value & kCsrReady) != 0;
  if ((value & kCsrGenerate) != 0) Doorbell();
}

void Coprocessor::BeginReset() {
  ++hostResets_;
  // Answer's delayed actions compare the generation they captured with this one, and do nothing if
  // it has moved on.
  ++generation_;
  hostReady_ = false;
  hostBuffer_.clear();
  hostWrite_ = hostRead_ = 0;
  firmwareReady_ = false;
  firmwareReset_ = false;
  firmwareBuffer_.clear();
  firmwareWrite_ = firmwareRead_ = 0;
  pending_.clear();
  partial_.clear();
  partialStarted_ = false;
  // The firmware becomes ready after the delay whether or not the host has cleared its reset bit
  // by then.
  Schedule(options_.resetDelayUs, [this] {
    firmwareReady_ = true;
    hostInterrupt_ = true;
  });
}

void Coprocessor::Doorbell() {
  if (!firmwareReady_) Violation("doorbell while the firmware was not ready");
  // The header takes one slot of the buffer, so a depth of 32 leaves 31 dwords, or 124 bytes, for
  // the payload.
  const uint32_t most = std::min<uint32_t>((options_.hostDepth - 1) * 4, kMaxPayload);
  while (!hostBuffer_.empty()) {
    const uint32_t header = hostBuffer_.front();
    const uint32_t length = PacketLength(header);
    // The header is only looked at so far, so an incomplete packet stays in the buffer for a later
    // doorbell.
    if (hostBuffer_.size() < 1 + Dwords(length)) {
      Violation("doorbell with an incomplete packet in the host buffer");
      break;
    }
    hostBuffer_.pop_front();
    ++hostRead_;
    packetHeaders.push_back(header);
    if (length > most) Violation("packet longer than the host buffer allows");
    const uint8_t client = uint8_t(header), host = uint8_t(header >> 8);
    if (partialStarted_ && (client != partialClient_ || host != partialHost_))
      Violation("packet for another address in the middle of a message");
    partialStarted_ = true;
    partialClient_ = client;
    partialHost_ = host;
    for (uint32_t i = 0; i < Dwords(length); ++i) {
      const uint32_t word = hostBuffer_.front();
      hostBuffer_.pop_front();
      ++hostRead_;
      // Padding in the last dword is dropped: a length of 5 takes one byte from the second word.
      for (uint32_t b = 0; b < 4 && 4 * i + b < length; ++b) partial_.push_back(uint8_t(word >> (8 * b)));
    }
    // Until a packet with the complete bit arrives, the bytes stay in partial_, across doorbells
    // if need be.
    if ((header & kPacketComplete) != 0) {
      std::vector<uint8_t> message = std::move(partial_);
      partial_.clear();
      partialStarted_ = false;
      Answer(host, client, message);
    }
  }
  // Reading replies frees room but moves nothing by itself; packets still waiting get their next
  // chance here, even when the host buffer was empty.
  PushReplies();
}

void Coprocessor::Answer(uint8_t host, uint8_t client, const std::vector<uint8_t> &bytes) {
  CoprocessorMessage record;
  // The command is the first four bytes, low byte first; a shorter message leaves the upper bytes
  // 0.
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) record.command |= uint32_t(bytes[i]) << (8 * i);
  record.request = bytes;
  record.host = host;
  record.client = client;
  record.time_ps = machine_.NowPs();

  auto it = options_.answers.find(record.command);
  // A reference, so that the fault count used up below is remembered for the next message; the
  // copy keeps this answer's settings.
  CoprocessorAnswer &entry = it != options_.answers.end() ? it->second : options_.defaultAnswer;
  const CoprocessorAnswer answer = entry;
  using Fault = CoprocessorAnswer::Fault;
  Fault fault = answer.fault;
  if (fault != Fault::None) {
    // A count of 2 makes two messages fail, and the third gets the normal answer.
    if (entry.faultCount == 0) fault = Fault::None;
    if (entry.faultCount > 0) --entry.faultCount;
  }
  if (fault == Fault::Silence) {
    messages.push_back(record);
    return;
  }
  if (fault == Fault::FirmwareReset) {
    messages.push_back(record);
    const uint64_t generation = generation_;
    Schedule(answer.delayUs, [this, generation] {
      if (generation == generation_) RequestFirmwareReset();
    });
    return;
  }

  // The low 24 bits echo the command: result code 1 for command 0x1F0 gives 0x010001F0.
  const uint32_t result = uint32_t(answer.resultCode) << 24 | (record.command & 0x00FFFFFF);
  std::vector<uint8_t> reply;
  PutU32(reply, result);
  switch (record.command) {
    case 0x1F0: PutU32(reply, answer.action); break;
    case 0x1F1: PutU32(reply, answer.flags); break;
    case 0x1F2: PutU32(reply, answer.word.value_or(options_.revisionWord)); break;
    default: break;
  }
  if (fault == Fault::TooLong) reply.resize(reply.size() + 8, 0);

  std::vector<std::vector<uint32_t>> packets;
  const uint32_t addresses = uint32_t(client) | uint32_t(host) << 8;
  // Both faults send a bare header of length 0; only EmptyReply marks it complete, so with
  // ZeroLength the message never ends.
  if (fault == Fault::ZeroLength || fault == Fault::EmptyReply) {
    packets.push_back({addresses | (fault == Fault::EmptyReply ? kPacketComplete : 0)});
    reply.clear();
  } else {
    // A packet with its header must fit in an empty firmware buffer, or PushReplies would wait
    // forever. At a depth of 2 an 8-byte reply goes out as two packets of 4 bytes, with the
    // complete bit on the second.
    const uint32_t most = std::min<uint32_t>((options_.firmwareDepth - 1) * 4, kMaxPayload);
    for (size_t sent = 0; sent < reply.size();) {
      const uint32_t piece = uint32_t(std::min<size_t>(most, reply.size() - sent));
      const bool last = sent + piece == reply.size();
      std::vector<uint32_t> packet{addresses | piece << 16 | (last && fault != Fault::NoCompleteBit ? kPacketComplete : 0)};
      for (uint32_t i = 0; i < Dwords(piece); ++i) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4 && 4 * i + b < piece; ++b) word |= uint32_t(reply[sent + 4 * i + b]) << (8 * b);
        packet.push_back(word);
      }
      packets.push_back(std::move(packet));
      sent += piece;
    }
  }
  record.result = result;
  record.reply = reply;
  // Recorded when the message is handled, not when the delayed reply reaches the host.
  messages.push_back(record);

  const uint64_t generation = generation_;
  Schedule(answer.delayUs, [this, generation, packets] {
    if (generation != generation_) return;  // the interface was reset meanwhile
    pending_.insert(pending_.end(), packets.begin(), packets.end());
    PushReplies();
  });
}

void Coprocessor::RequestFirmwareReset() {
  // This state lasts until the host resets the interface: BeginReset clears the request and
  // schedules the ready bit again.
  firmwareReset_ = true;
  firmwareReady_ = false;
}

void Coprocessor::PushReplies() {
  bool pushed = false;
  // Packets go in whole and in order. The fill never exceeds the depth, because nothing is added
  // without this check, so the subtraction cannot wrap.
  while (!pending_.empty() && options_.firmwareDepth - firmwareBuffer_.size() >= pending_.front().size()) {
    for (uint32_t word : pending_.front()) {
      firmwareBuffer_.push_back(word);
      ++firmwareWrite_;
    }
    pending_.pop_front();
    pushed = true;
  }
  if (pushed) hostInterrupt_ = true;
}

void Coprocessor::Schedule(uint64_t delayUs, std::function<void()> action) {
  // Without a delay the action runs before Schedule returns, so callers must have their state
  // settled by the time they call it.
  if (delayUs == 0) {
    action();
    return;
  }
  // The event's id is known only after ScheduleAt returns, so the callback finds its own through
  // this shared cell.
  auto id = std::make_shared<Machine::EventId>(0);
  *id = machine_.ScheduleAt(machine_.NowPs() + delayUs * 1000000, [this, id, action](Machine &) {
    // A fired event leaves the list before its action runs, so Detach cancels only events still
    // pending.
    events_.erase(std::remove(events_.begin(), events_.end(), *id), events_.end());
    action();
  });
  events_.push_back(*id);
}

}  // namespace sim
