/*
 * Carries out sideband messages started through the configuration registers of 0:31.1. A write
 * that sets the start bit runs the whole message at once: the registers are decoded, a response is
 * chosen, the stores are accessed, and data and status are written back. Only the busy bit is
 * spread over time, by busyReads, which ordinary status reads and the poll model both count down.
 * Detach must be called before this object goes, since the poll model holds a pointer to it and
 * the destructor clears only the function's hooks.
 */
#include "sim/hw/sideband.h"

#include <cstdio>

namespace sim {

namespace {

bool Covers(uint32_t reg, unsigned width, uint32_t target) { return target >= reg && target < reg + width; }

bool OpcodeTaken(uint8_t opcode) {
  switch (opcode) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x13: return true;
    default: return false;
  }
}

}  // namespace

SidebandInterface::SidebandInterface(Machine &machine, std::shared_ptr<PciConfigDevice> function,
                                     std::shared_ptr<PrivateRegisterWindow> window)
    : machine_(machine), function_(std::move(function)), window_(std::move(window)),
      statusAddress_(PciConfigAddress(0, 31, 1, kStatus)) {
  // The hooks hold a plain pointer: the board keeps this model as long as the function.
  function_->onRead = [this](uint32_t reg, unsigned width, uint64_t &value) { return OnRead(reg, width, value); };
  function_->onWrite = [this](uint32_t reg, unsigned width, uint64_t value) {
    // Covers is tested first because kStatus - reg would wrap for a register above the status
    // word. A byte write to 0xD9 changes the opcode without starting a message.
    if (Covers(reg, width, kStatus) && ((value >> (8 * (kStatus - reg))) & 1)) CarryOut();
  };
  machine_.SetPollModel(Space::Pci, statusAddress_,
                        [this](unsigned width, uint64_t mask, uint64_t expected, uint64_t maxReads) {
                          return PollStatus(width, mask, expected, maxReads);
                        });
}

SidebandInterface::~SidebandInterface() {
  function_->onRead = nullptr;
  function_->onWrite = nullptr;
}

void SidebandInterface::Detach() { machine_.SetPollModel(Space::Pci, statusAddress_, nullptr); }

bool SidebandInterface::Hidden() const { return (function_->Get(kHideControl, 1) & 1) != 0; }

void SidebandInterface::SetBusy(uint64_t reads) {
  busyReads = reads;
  function_->Set(kStatus, 2, function_->Get(kStatus, 2) | 1);
}

bool SidebandInterface::OnRead(uint32_t reg, unsigned width, uint64_t &value) {
  // Reads while hidden return before the countdown, so they use up none of the busy count.
  if (Hidden()) {
    value = ~0ull;
    return true;
  }
  if (!Covers(reg, width, kStatus)) return false;
  const unsigned shift = 8 * (kStatus - reg);
  // With busyReads at 2, two reads see busy and the third clears the stored bit and reads it as 0.
  if (busyReads > 0) {
    --busyReads;
    value |= uint64_t(1) << shift;
  } else {
    function_->Set(kStatus, 2, function_->Get(kStatus, 2) & ~1ull);
    value &= ~(uint64_t(1) << shift);
  }
  return true;
}

// Status reads while busy read the same value and only count down.
uint64_t SidebandInterface::PollStatus(unsigned width, uint64_t mask, uint64_t expected, uint64_t maxReads) {
  // The result is how many reads were accounted for in one go; 0 skips none. Only a poll of
  // exactly the 16-bit status word is modelled.
  if (width != 2) return 0;
  const uint64_t status = function_->Get(kStatus, 2);
  // A hidden function reads all-ones throughout, so the poll either matches at once or uses up
  // maxReads.
  if (Hidden()) return (0xFFFF & mask) == expected ? 0 : maxReads;
  if (busyReads == 0 || ((status | 1) & mask) == expected) return 0;
  // With 1000 busy reads left and a limit of 400, 400 are taken and 600 remain.
  const uint64_t taken = std::min(busyReads, maxReads);
  busyReads -= taken;
  return taken;
}

void SidebandInterface::CarryOut() {
  PciConfigDevice &f = *function_;
  SidebandMessage msg{};
  const uint32_t address = static_cast<uint32_t>(f.Get(kAddress, 4));
  msg.port = static_cast<uint8_t>(address >> 24);
  // Extended 0x1 with address 0xEF002234 gives port 0xEF and offset 0x12234, which lies beyond the
  // port's 64 KB.
  msg.offset = (f.Get(kExtended, 4) << 16) | (address & 0xFFFF);
  const uint16_t status = static_cast<uint16_t>(f.Get(kStatus, 2));
  msg.opcode = static_cast<uint8_t>(status >> 8);
  msg.functionId = static_cast<uint8_t>(f.Get(kRouting, 2));
  msg.data = static_cast<uint32_t>(f.Get(kData, 4));

  char what[96];
  // Both violations are only recorded; the message still goes ahead and replaces the earlier busy
  // count.
  if (busyReads > 0) {
    std::snprintf(what, sizeof what, "message to port 0x%02X started while the interface was busy", msg.port);
    violations.push_back(what);
  }
  if (!OpcodeTaken(msg.opcode)) {
    std::snprintf(what, sizeof what, "message to port 0x%02X with opcode 0x%02X", msg.port, msg.opcode);
    violations.push_back(what);
  }

  uint64_t busy = 0;
  auto endpoint = endpoints.find(Key{msg.port, msg.offset, msg.functionId, msg.opcode});
  auto failing = portResponses.find(msg.port);
  // An exact endpoint wins over the port's response even when its own response is 0, so one
  // register can succeed on a failing port.
  if (endpoint != endpoints.end()) {
    msg.response = endpoint->second.response & 3;
    busy = endpoint->second.busyReads;
  } else if (failing != portResponses.end()) {
    msg.response = failing->second & 3;
  }
  // A nonzero response leaves the stores and the data register untouched.
  if (msg.response == 0) {
    const uint64_t windowOffset = PrivateRegisterWindow::Offset(msg.port, 0) + msg.offset;
    const bool inWindow = msg.offset < PrivateRegisterWindow::kPortSize;
    const auto configKey = std::make_tuple(msg.port, msg.functionId, static_cast<uint32_t>(msg.offset));
    switch (msg.opcode) {
      case 0x00:
      case 0x06:
        msg.data = inWindow ? static_cast<uint32_t>(window_->Get(windowOffset, 4)) : 0xFFFFFFFF;
        break;
      case 0x01:
      case 0x07:
        if (inWindow) window_->Set(windowOffset, 4, msg.data);
        break;
      case 0x04: {
        auto it = configSpace.find(configKey);
        msg.data = it != configSpace.end() ? it->second : 0xFFFFFFFF;
        break;
      }
      case 0x05:
        configSpace[configKey] = msg.data;
        break;
      default:
        break;
    }
    // Applied after the opcode's access, so the endpoint's data replaces whatever the store
    // returned.
    if (endpoint != endpoints.end() && endpoint->second.readData) msg.data = *endpoint->second.readData;
    f.Set(kData, 4, msg.data);
  }
  // Keeps the opcode and the other upper bits and replaces the low three: response 2 gives binary
  // 101. Busy is set even for a count of 0, and the next visible status read clears it.
  f.Set(kStatus, 2, (status & ~0x0007u) | (static_cast<uint32_t>(msg.response) << 1) | 1u);
  busyReads = busy;
  messages.push_back(msg);
}

}  // namespace sim
