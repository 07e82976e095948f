/*
 * Keeps the byte lanes' registers in step with the broadcast addresses that stand for many lanes
 * at once. The caller stores a write first; AfterWrite then works from the stored contents, copies
 * a broadcast register into its lanes and tells the observers of each lane register touched. Read
 * answers only for broadcast addresses, from lane 0, and returns false for the rest, which the
 * caller reads from the register file itself.
 */
#include "sim/hw/ddr_io.h"

namespace sim {

namespace {

constexpr uint32_t kBlockSize = 0x100;

bool Overlaps(uint32_t offset, unsigned width, uint32_t start, uint32_t size) {
  return offset < start + size && start < offset + width;
}

}  // namespace

DdrIo::DdrIo(RegisterFile &regs) : regs_(regs) {}

void DdrIo::PowerOn() {
  for (unsigned c = 0; c < kChannels; ++c)
    for (unsigned l = 0; l < kLanes; ++l) {
      regs_.Set(LaneBase(c, l) + 0x44, 4, kPowerOn44);
      regs_.Set(LaneBase(c, l) + 0x68, 4, 0);
      regs_.Set(LaneBase(c, l) + 0x80, 4, 0);
    }
  regs_.Set(kIoControl, 4, kPowerOnIoControl);
  regs_.Set(kIoConfig, 4, kPowerOnIoConfig);
  regs_.Set(kIdentification, 4, kIdentificationValue);
}

uint32_t DdrIo::Lane(unsigned channel, unsigned lane, uint32_t reg) const {
  return static_cast<uint32_t>(regs_.Get(LaneBase(channel, lane) + (reg & 0xFC), 4));
}

void DdrIo::Notify(unsigned channel, unsigned lane, uint32_t reg) {
  if (observers_.empty()) return;
  const uint32_t value = Lane(channel, lane, reg);
  for (const LaneObserver &observer : observers_) observer(channel, lane, reg, value);
}

void DdrIo::FanOut(uint32_t from, unsigned firstChannel, unsigned lastChannel, uint32_t reg) {
  // Taken from the register file, not from the access: after a one-byte broadcast write the lanes
  // still receive the full 32-bit word as stored.
  const uint64_t value = regs_.Get(from, 4);
  for (unsigned c = firstChannel; c <= lastChannel; ++c)
    for (unsigned l = 0; l < kLanes; ++l) {
      regs_.Set(LaneBase(c, l) + reg, 4, value);
      Notify(c, l, reg);
    }
}

void DdrIo::AfterWrite(uint32_t offset, unsigned width) {
  // The write has already been stored, so the read-only word is put back afterwards.
  if (Overlaps(offset, width, kIdentification, 4)) regs_.Set(kIdentification, 4, kIdentificationValue);
  // Every 32-bit register the access touched.
  for (uint32_t reg = offset & ~3u; reg < offset + width; reg += 4) {
    if (reg < kLaneSpan) {
      // Inverse of LaneBase: offset 0x0544 is block 5, thus channel 1, lane 2, register 0x44.
      const unsigned block = reg >> 8;
      Notify(block & 1, block >> 1, reg & 0xFC);
    } else if (reg >= kChannelBroadcast && reg < kChannelBroadcast + kChannels * kBlockSize) {
      const unsigned channel = (reg - kChannelBroadcast) >> 8;
      FanOut(reg, channel, channel, reg & 0xFC);
    } else if (reg >= kAllLanes && reg < kAllLanes + kBlockSize) {
      FanOut(reg, 0, kChannels - 1, reg & 0xFC);
    }
  }
}

bool DdrIo::Read(uint32_t offset, unsigned width, uint64_t &value) const {
  uint32_t lane0;
  if (offset >= kChannelBroadcast && offset + width <= kChannelBroadcast + kChannels * kBlockSize)
    lane0 = LaneBase((offset - kChannelBroadcast) >> 8, 0) + (offset & 0xFF);
  else if (offset >= kAllLanes && offset + width <= kAllLanes + kBlockSize)
    lane0 = LaneBase(0, 0) + (offset & 0xFF);
  else
    return false;
  value = regs_.Get(lane0, width);
  return true;
}

}  // namespace sim
