#include "sim/platform/board_chipset.h"

#include "sim/platform/board.h"

namespace sim {

namespace {

constexpr uint32_t kSbAddress = 0xD0, kSbData = 0xD4, kSbStatus = 0xD8, kSbRouting = 0xDA, kSbExtended = 0xDC;
constexpr uint32_t kHideControl = 0xE1;
constexpr uint32_t kHpetSelect = 0x60;
constexpr uint32_t kHpetPage = 0x1000;

bool Covers(uint32_t reg, unsigned width, uint32_t target) { return target >= reg && target < reg + width; }

void CarryOut(ChipsetModel &model) {
  PciConfigDevice &f = *model.sideband;
  SidebandMessage msg{};
  const uint32_t address = static_cast<uint32_t>(f.Get(kSbAddress, 4));
  msg.port = static_cast<uint8_t>(address >> 24);
  msg.offset = (f.Get(kSbExtended, 4) << 16) | (address & 0xFFFF);
  const uint16_t status = static_cast<uint16_t>(f.Get(kSbStatus, 2));
  msg.opcode = static_cast<uint8_t>(status >> 8);
  msg.functionId = static_cast<uint8_t>(f.Get(kSbRouting, 2));
  msg.data = static_cast<uint32_t>(f.Get(kSbData, 4));

  auto failing = model.failingPorts.find(msg.port);
  msg.response = failing != model.failingPorts.end() ? static_cast<uint8_t>(failing->second & 3) : 0;
  if (msg.response == 0) {
    const uint64_t windowOffset = static_cast<uint64_t>(msg.port) * 0x10000 + msg.offset;
    const bool inWindow = msg.offset < 0x10000;
    switch (msg.opcode) {
      case 0x00:
      case 0x06:
        msg.data = inWindow ? static_cast<uint32_t>(model.privateRegs->Get(windowOffset, 4)) : 0xFFFFFFFF;
        break;
      case 0x01:
      case 0x07:
        if (inWindow) model.privateRegs->Set(windowOffset, 4, msg.data);
        break;
      case 0x04: {
        auto it = model.configSpace.find({msg.port, msg.functionId, static_cast<uint32_t>(msg.offset)});
        msg.data = it != model.configSpace.end() ? it->second : 0xFFFFFFFF;
        break;
      }
      case 0x05:
        model.configSpace[{msg.port, msg.functionId, static_cast<uint32_t>(msg.offset)}] = msg.data;
        break;
      default:
        break;
    }
    f.Set(kSbData, 4, msg.data);
  }
  f.Set(kSbStatus, 2, (status & ~0x0007u) | (static_cast<uint32_t>(msg.response) << 1));
  model.messages.push_back(msg);
}

}  // namespace

bool ChipsetModel::Hidden() const { return (sideband->Get(kHideControl, 1) & 1) != 0; }

std::shared_ptr<ChipsetModel> InstallChipsetModels(Machine &m, BoardHardware &hw) {
  auto model = std::make_shared<ChipsetModel>();
  model->sideband = hw.sideband.get();
  model->privateRegs = hw.privateRegs;
  model->machine = &m;
  // The hooks share the model, so it lives as long as the function and mapping do.
  const std::shared_ptr<ChipsetModel> &shared = model;

  hw.sideband->onRead = [shared](uint32_t, unsigned, uint64_t &value) {
    if (!shared->Hidden()) return false;
    value = ~0ull;
    return true;
  };
  hw.sideband->onWrite = [shared](uint32_t reg, unsigned width, uint64_t value) {
    if (Covers(reg, width, kSbStatus) && ((value >> (8 * (kSbStatus - reg))) & 1)) CarryOut(*shared);
  };

  // The three other HPET bases forward to the machine's HPET while selected.
  hw.maps.push_back(m.MapMmio(
      Machine::kHpetBase + kHpetPage, 3 * kHpetPage,
      [shared](uint32_t off, unsigned width) -> uint64_t {
        const uint32_t selected = static_cast<uint32_t>(shared->sideband->Get(kHpetSelect, 1) & 3);
        if (off / kHpetPage + 1 != selected) return ~0ull;
        return shared->machine->Peek(Space::Mmio, Machine::kHpetBase + off % kHpetPage, width);
      },
      [shared](uint32_t off, unsigned width, uint64_t value) {
        const uint32_t selected = static_cast<uint32_t>(shared->sideband->Get(kHpetSelect, 1) & 3);
        if (off / kHpetPage + 1 != selected) return;
        shared->machine->Poke(Space::Mmio, Machine::kHpetBase + off % kHpetPage, width, value);
      }));
  return model;
}

}  // namespace sim
