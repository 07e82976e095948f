// The DDR I/O's byte-lane register blocks inside the memory controller's register file.
//
// Design note. Every byte lane l (0..8, lane 8 the check-bit lane) of channel c has a
// 256-byte block of 32-bit registers at ((c + 2 l) << 8), so the lanes of both channels
// fill 0x0000..0x11FF. Two kinds of broadcast address reach many lanes at once:
//   0x3000 + 0x100 c + off  register off of the nine lanes of channel c
//   0x3600 + off            register off of every lane of both channels
// A broadcast write lands in every lane it names (and is kept at the broadcast address
// as well); a broadcast read returns lane 0 of the channel (channel 0 for 0x36xx), as a
// broadcast address has no register of its own.
//
// Every write that reaches a lane register, directly or through a broadcast, is handed
// to the lane observers after it is stored, one call per lane: this is the point where a
// model of the data path (receive and transmit words, the take-over pulses of register
// 0x80) sees what the module programs.
//
// Power-on values (neutral ones of the simulation's own; the module must read back, not
// assume): lane register 0x44 = 0x00000A15 in every lane, 0x68 and 0x80 = 0; controller
// registers 0x2008 = 0x00000409 and 0x3A20 = 0x00000C35; 0x3918 is a read-only
// identification word, 0x00010003.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/hw/machine.h"

namespace sim {

class DdrIo {
 public:
  static constexpr unsigned kChannels = 2;
  static constexpr unsigned kLanes = 9;
  static constexpr uint32_t kLaneSpan = 0x1200;         // the lane blocks of both channels
  static constexpr uint32_t kChannelBroadcast = 0x3000;  // + 0x100 x channel
  static constexpr uint32_t kAllLanes = 0x3600;
  static constexpr uint32_t kIoControl = 0x2008;
  static constexpr uint32_t kIdentification = 0x3918;
  static constexpr uint32_t kIoConfig = 0x3A20;
  static constexpr uint32_t kPowerOn44 = 0x00000A15;
  static constexpr uint32_t kPowerOnIoControl = 0x00000409;
  static constexpr uint32_t kPowerOnIoConfig = 0x00000C35;
  static constexpr uint32_t kIdentificationValue = 0x00010003;

  static constexpr uint32_t LaneBase(unsigned channel, unsigned lane) { return (channel + 2 * lane) << 8; }

  explicit DdrIo(RegisterFile &regs);

  // Puts the power-on values into the register file.
  void PowerOn();

  // The controller runs every write through AfterWrite once it is stored, and asks Read
  // first on every read (true: `value` is what the access returns).
  void AfterWrite(uint32_t offset, unsigned width);
  bool Read(uint32_t offset, unsigned width, uint64_t &value) const;

  // A lane register as the lane holds it.
  uint32_t Lane(unsigned channel, unsigned lane, uint32_t reg) const;

  using LaneObserver = std::function<void(unsigned channel, unsigned lane, uint32_t reg, uint32_t value)>;
  void AddLaneObserver(LaneObserver observer) { observers_.push_back(std::move(observer)); }

 private:
  // Copies the 32-bit register at `from` into register `reg` of the lanes the broadcast
  // names, and tells the observers.
  void FanOut(uint32_t from, unsigned firstChannel, unsigned lastChannel, uint32_t reg);
  void Notify(unsigned channel, unsigned lane, uint32_t reg);

  RegisterFile &regs_;
  std::vector<LaneObserver> observers_;
};

}  // namespace sim
