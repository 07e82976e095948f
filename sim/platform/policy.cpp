/*
 * Lays out one contiguous byte table, a header followed by config blocks back to back, with no
 * index on the side. Lookups walk from the end of the header, stepping by each block's own size
 * word, and field access goes from name to GUID to block to a bounds check. Changes to the set of
 * blocks copy them out, edit the list and lay the table out anew.
 */
#include "sim/platform/policy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/pei/foundation.h"
#include "sim/platform/config_blocks.h"

namespace sim {

namespace {

// The second argument is whatever number explains the failure: a field offset, but also a table
// total or a block size.
[[noreturn]] void Fail(const char *what, uint32_t offset) {
  std::fprintf(stderr, "PolicyBuilder: %s (offset 0x%X)\n", what, offset);
  std::abort();
}

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void Write16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

PolicyBuilder::PolicyBuilder() {
  std::vector<Entry> entries;
  // The inventory size includes the block header, whose size and GUID Rebuild fills in.
  for (const auto &info : ConfigBlockInventory()) entries.push_back({*info.guid, std::vector<uint8_t>(info.size, 0)});
  Rebuild(entries);
}

// Starts from zeroes, so header bytes other than the length and count words do not survive a
// rebuild.
void PolicyBuilder::Rebuild(const std::vector<Entry> &entries) {
  uint32_t total = kPolicyHeaderSize;
  for (const auto &e : entries) total += static_cast<uint32_t>(e.bytes.size());
  // The length word has 16 bits: 0xFFFF still fits, while 0x10000 would be stored as 0.
  if (total > 0xFFFF) Fail("policy table longer than 64 KB", total);
  // Temporary RAM hands out 8-byte aligned blocks, so the table is 8-byte aligned.
  storage_.assign(total, 0);
  uint32_t offset = kPolicyHeaderSize;
  for (const auto &e : entries) {
    uint8_t *b = storage_.data() + offset;
    std::memcpy(b, e.bytes.data(), e.bytes.size());
    // Written after the copy, so size and GUID come from the entry whatever its bytes held there.
    Write16(b + 0x02, static_cast<uint16_t>(e.bytes.size()));
    std::memcpy(b + 0x08, &e.guid, sizeof(EFI_GUID));
    offset += static_cast<uint32_t>(e.bytes.size());
  }
  length_ = total;
  count_ = static_cast<uint16_t>(entries.size());
  Write16(storage_.data() + 0x02, static_cast<uint16_t>(length_));
  Write16(storage_.data() + 0x1E, count_);
}

// The entries own copies of the bytes, because Rebuild overwrites the storage they came from.
std::vector<PolicyBuilder::Entry> PolicyBuilder::Snapshot() const {
  std::vector<Entry> entries;
  uint32_t offset = kPolicyHeaderSize;
  for (uint16_t i = 0; i < count_; ++i) {
    const uint8_t *b = storage_.data() + offset;
    uint16_t size = Read16(b + 0x02);
    Entry e;
    std::memcpy(&e.guid, b + 0x08, sizeof(EFI_GUID));
    e.bytes.assign(b, b + size);
    entries.push_back(std::move(e));
    offset += size;
  }
  return entries;
}

// With duplicate GUIDs the first block wins; a later one is reached only through the pointer
// AddBlock returned.
uint8_t *PolicyBuilder::Block(const EFI_GUID &guid) {
  uint32_t offset = kPolicyHeaderSize;
  for (uint16_t i = 0; i < count_; ++i) {
    uint8_t *b = storage_.data() + offset;
    if (GuidEqual(*reinterpret_cast<const EFI_GUID *>(b + 0x08), guid)) return b;
    offset += Read16(b + 0x02);
  }
  return nullptr;
}

uint8_t *PolicyBuilder::Block(std::string_view name) {
  const ConfigBlockInfo *info = FindConfigBlockInfo(name);
  return info ? Block(*info->guid) : nullptr;
}

uint16_t PolicyBuilder::BlockSize(const EFI_GUID &guid) {
  uint8_t *b = Block(guid);
  return b ? Read16(b + 0x02) : 0;
}

const EFI_GUID &PolicyBuilder::GuidOf(std::string_view name) {
  const ConfigBlockInfo *info = FindConfigBlockInfo(name);
  if (!info) {
    std::fprintf(stderr, "PolicyBuilder: unknown config block %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return *info->guid;
}

// The whole field must fit: in a 0x30-byte block a 4-byte field may start at 0x2C, but at 0x2D it
// would end at 0x31 and abort.
uint8_t *PolicyBuilder::Field(const EFI_GUID &block, uint32_t offset, uint32_t width) {
  uint8_t *b = Block(block);
  if (!b) Fail("config block not in the policy", offset);
  if (offset + width > Read16(b + 0x02)) Fail("field beyond the end of its config block", offset);
  return b + offset;
}

void PolicyBuilder::SetU8(const EFI_GUID &block, uint32_t offset, uint8_t value) { *Field(block, offset, 1) = value; }
void PolicyBuilder::SetU16(const EFI_GUID &block, uint32_t offset, uint16_t value) {
  // Copied bytewise because the offset need not be aligned for the type.
  std::memcpy(Field(block, offset, 2), &value, 2);
}
void PolicyBuilder::SetU32(const EFI_GUID &block, uint32_t offset, uint32_t value) {
  std::memcpy(Field(block, offset, 4), &value, 4);
}
void PolicyBuilder::SetPtr(const EFI_GUID &block, uint32_t offset, const void *value) {
  // The slot is 32 bits wide, so only an address below 4 GB is stored whole.
  SetU32(block, offset, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value)));
}
void PolicyBuilder::SetBytes(const EFI_GUID &block, uint32_t offset, const void *data, uint32_t length) {
  // A zero length returns before Field, so neither block nor offset is checked.
  if (length) std::memcpy(Field(block, offset, length), data, length);
}
void PolicyBuilder::SetU8(std::string_view block, uint32_t offset, uint8_t value) { SetU8(GuidOf(block), offset, value); }
void PolicyBuilder::SetU16(std::string_view block, uint32_t offset, uint16_t value) {
  SetU16(GuidOf(block), offset, value);
}
void PolicyBuilder::SetU32(std::string_view block, uint32_t offset, uint32_t value) {
  SetU32(GuidOf(block), offset, value);
}
void PolicyBuilder::SetPtr(std::string_view block, uint32_t offset, const void *value) {
  SetPtr(GuidOf(block), offset, value);
}
uint8_t PolicyBuilder::GetU8(const EFI_GUID &block, uint32_t offset) { return *Field(block, offset, 1); }
uint16_t PolicyBuilder::GetU16(const EFI_GUID &block, uint32_t offset) {
  uint16_t v;
  std::memcpy(&v, Field(block, offset, 2), 2);
  return v;
}
uint32_t PolicyBuilder::GetU32(const EFI_GUID &block, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, Field(block, offset, 4), 4);
  return v;
}

// Drops the first match only; without a match the table is still rebuilt.
void PolicyBuilder::RemoveBlock(const EFI_GUID &guid) {
  auto entries = Snapshot();
  for (auto it = entries.begin(); it != entries.end(); ++it)
    if (GuidEqual(it->guid, guid)) {
      entries.erase(it);
      break;
    }
  Rebuild(entries);
}

uint8_t *PolicyBuilder::AddBlock(const EFI_GUID &guid, uint16_t size) {
  // Rebuild writes the GUID up to offset 0x18, which this minimum keeps inside the block.
  if (size < kConfigBlockHeaderSize) Fail("config block smaller than its header", size);
  auto entries = Snapshot();
  entries.push_back({guid, std::vector<uint8_t>(size, 0)});
  Rebuild(entries);
  // The new block is the last one.
  return storage_.data() + length_ - size;
}

// Leaves length_ and the block walks as they were; the next rebuild writes the real length again.
void PolicyBuilder::SetTableLength(uint16_t length) { Write16(storage_.data() + 0x02, length); }

}  // namespace sim
