// Builds the silicon-policy PPI interface: a table of config blocks (length UINT16 at
// 0x02, block count UINT16 at 0x1E, blocks from 0x24, each block starting with the
// 28-byte header: size UINT16 at 0x02, GUID at 0x08).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pi/types.h"
#include "sim/pei/temp_ram.h"

namespace sim {

constexpr uint32_t kPolicyHeaderSize = 0x24;
constexpr uint32_t kConfigBlockHeaderSize = 28;

class PolicyBuilder {
 public:
  // Every block of the inventory, zero-filled apart from its header.
  PolicyBuilder();
  PolicyBuilder(const PolicyBuilder &) = delete;
  PolicyBuilder &operator=(const PolicyBuilder &) = delete;

  // The PPI interface pointer (the start of the table).
  void *Interface() { return storage_.data(); }
  uint32_t TableLength() const { return length_; }
  uint16_t BlockCount() const { return count_; }

  // Address of the first block with this GUID (or inventory name); null when absent.
  uint8_t *Block(const EFI_GUID &guid);
  uint8_t *Block(std::string_view name);
  uint16_t BlockSize(const EFI_GUID &guid);

  // Field writers and readers by block and offset from the block start. An offset
  // outside the block is a programming error of the caller and aborts.
  void SetU8(const EFI_GUID &block, uint32_t offset, uint8_t value);
  void SetU16(const EFI_GUID &block, uint32_t offset, uint16_t value);
  void SetU32(const EFI_GUID &block, uint32_t offset, uint32_t value);
  void SetPtr(const EFI_GUID &block, uint32_t offset, const void *value);
  void SetBytes(const EFI_GUID &block, uint32_t offset, const void *data, uint32_t length);
  void SetU8(std::string_view block, uint32_t offset, uint8_t value);
  void SetU16(std::string_view block, uint32_t offset, uint16_t value);
  void SetU32(std::string_view block, uint32_t offset, uint32_t value);
  void SetPtr(std::string_view block, uint32_t offset, const void *value);
  uint8_t GetU8(const EFI_GUID &block, uint32_t offset);
  uint16_t GetU16(const EFI_GUID &block, uint32_t offset);
  uint32_t GetU32(const EFI_GUID &block, uint32_t offset);

  // Shaping the table itself (both rebuild it and move every block: take block
  // addresses again afterwards). Contents of the remaining blocks are kept.
  void RemoveBlock(const EFI_GUID &guid);
  // Appends a zero-filled block (a second block with a GUID already present is allowed).
  uint8_t *AddBlock(const EFI_GUID &guid, uint16_t size);
  // Overrides the table-length word (for tables that lie about their length).
  void SetTableLength(uint16_t length);

 private:
  struct Entry {
    EFI_GUID guid;
    std::vector<uint8_t> bytes;
  };
  void Rebuild(const std::vector<Entry> &entries);
  std::vector<Entry> Snapshot() const;
  uint8_t *Field(const EFI_GUID &block, uint32_t offset, uint32_t width);
  const EFI_GUID &GuidOf(std::string_view name);

  std::vector<uint8_t, TempRamAllocator<uint8_t>> storage_;  // in the board's temporary RAM
  uint32_t length_ = 0;
  uint16_t count_ = 0;
};

}  // namespace sim
