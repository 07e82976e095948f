// The sideband message interface of PCI 0:31.1 and the hiding of that function.
//
// Design:
//  - While byte 0xE1 bit 0 is set every configuration read of 0:31.1 returns all-ones
//    (writes still land, so software can show the function again).
//  - Registers 0xD0 (port 31:24, offset 15:0), 0xD4 data, 0xD8 status/control (bit 0
//    busy/start, bits 2:1 response, 15:8 opcode), 0xDA routing (0xF000 | function id)
//    and 0xDC (offset 47:16). Writing bit 0 of 0xD8 starts the message: it is carried
//    out at once (its data and response are in place), but bit 0 reads as busy for the
//    endpoint's busy count of further status reads before it clears. `busyReads` is the
//    count still to go, so a test can also leave the interface busy with an earlier
//    message.
//  - Endpoints are looked up by (port, offset, function id, opcode); an exact entry
//    gives the response, the data a read returns and the busy count. Without one,
//    `portResponses` can fail a whole port; memory and private-register messages
//    (opcodes 0/1, 6/7) then reach the private-register window and configuration
//    messages (4/5) a per-(port, function id, offset) configuration store.
//  - A message started while the interface is busy, or with an opcode the interface
//    does not take, is recorded as a violation.
//  - The status register has a poll model, so a wait on a long busy count costs no host
//    time (Machine::PollMmio).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/hw/private_window.h"

namespace sim {

struct SidebandMessage {
  uint8_t port;
  uint8_t opcode;
  uint8_t functionId;
  uint64_t offset;  // bits 47:0
  uint32_t data;    // written by the module, or returned to it
  uint8_t response;
};

struct SidebandEndpoint {
  uint8_t response = 0;              // bits 2:1 of 0xD8 after the message
  std::optional<uint32_t> readData;  // what a read returns (else the store's value)
  uint64_t busyReads = 0;            // status reads that still see busy after the start
};

class SidebandInterface {
 public:
  static constexpr uint32_t kAddress = 0xD0, kData = 0xD4, kStatus = 0xD8, kRouting = 0xDA, kExtended = 0xDC;
  static constexpr uint32_t kHideControl = 0xE1;

  // Takes over the function's hooks.
  SidebandInterface(Machine &machine, std::shared_ptr<PciConfigDevice> function,
                    std::shared_ptr<PrivateRegisterWindow> window);
  ~SidebandInterface();
  // Leaves the machine (before the board's devices are removed from it).
  void Detach();

  bool Hidden() const;
  // Starts the interface busy with an earlier message for `reads` status reads.
  void SetBusy(uint64_t reads);

  using Key = std::tuple<uint8_t, uint64_t, uint8_t, uint8_t>;  // port, offset, function id, opcode
  std::map<Key, SidebandEndpoint> endpoints;
  std::map<uint8_t, uint8_t> portResponses;  // port -> response for every message to it
  // Configuration space behind the fabric, by (port, function id, offset).
  std::map<std::tuple<uint8_t, uint8_t, uint32_t>, uint32_t> configSpace;
  std::vector<SidebandMessage> messages;  // every message carried out, in order
  std::vector<std::string> violations;
  uint64_t busyReads = 0;

 private:
  void CarryOut();
  bool OnRead(uint32_t reg, unsigned width, uint64_t &value);
  uint64_t PollStatus(unsigned width, uint64_t mask, uint64_t expected, uint64_t maxReads);
  Machine &machine_;
  std::shared_ptr<PciConfigDevice> function_;
  std::shared_ptr<PrivateRegisterWindow> window_;
  uint32_t statusAddress_;
};

}  // namespace sim
