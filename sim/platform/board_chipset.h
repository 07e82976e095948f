// Behaviour of the board's chipset functions beyond plain register storage:
//
//  - 0:31.1 can be hidden: while byte 0xE1 bit 0 is set every configuration read of it
//    returns all-ones (writes still land, so software can show it again).
//  - Its sideband message interface (0xD0 address, 0xD4 data, 0xD8 status/control,
//    0xDA routing, 0xDC extended offset): setting bit 0 of 0xD8 carries out the message
//    at once and clears the bit again, with the response in bits 2:1. Memory and
//    private-register messages (opcodes 0/1 and 6/7) reach the private-register window;
//    configuration messages (4/5) reach a per-(port, function id) configuration store.
//  - The HPET answers at the base selected by bits 1:0 of 0:31.1 byte 0x60 (the
//    machine's own HPET block, which also stays at 0xFED00000).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

struct BoardHardware;

struct SidebandMessage {
  uint8_t port;
  uint8_t opcode;
  uint8_t functionId;
  uint64_t offset;  // bits 47:0
  uint32_t data;    // written by the module, or returned to it
  uint8_t response;
};

struct ChipsetModel {
  // Ports whose messages are answered with this response (bits 2:1 of 0xD8) instead of 0.
  std::map<uint8_t, uint8_t> failingPorts;
  // Configuration space behind the fabric, by (port, function id, offset).
  std::map<std::tuple<uint8_t, uint8_t, uint32_t>, uint32_t> configSpace;
  // Every message carried out, in order.
  std::vector<SidebandMessage> messages;
  bool Hidden() const;

  PciConfigDevice *sideband = nullptr;  // the function whose hooks keep this model alive
  std::shared_ptr<RegisterFile> privateRegs;
  Machine *machine = nullptr;
};

// Installs the behaviours on the functions InstallBoardHardware created (hw.sideband,
// hw.privateRegs); the HPET mapping is added to hw.maps.
std::shared_ptr<ChipsetModel> InstallChipsetModels(Machine &machine, BoardHardware &hw);

}  // namespace sim
