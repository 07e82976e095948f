/*
 * Simulates a machine's address spaces on a virtual picosecond clock. The read and write calls
 * first decide whether an access is really PCI configuration, then enter DoAccess, which runs due
 * triggers and events, charges the time cost, lets an interceptor or a fault stand in for the
 * device, routes the access and logs it. Peek and Poke use the same routing without the access
 * cost, faults or log. Event and trigger actions receive the machine and may call back into it, so
 * each is taken off its list before it runs.
 */
#include "sim/hw/machine.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace sim {
namespace {

// Width 8 is handled apart because a shift by 64 is undefined; width 2 gives 0xFFFF.
constexpr uint64_t Ones(unsigned width) { return width >= 8 ? ~0ull : ((1ull << (width * 8)) - 1); }

constexpr uint16_t kCf8 = 0xCF8;
constexpr uint16_t kCfc = 0xCFC;
constexpr uint32_t kHpetSize = 0x400;
// HPET capabilities: 41666667 fs per tick (24 MHz), legacy-replacement capable,
// 64-bit counter, three timers, revision 1.
constexpr uint64_t kHpetCapabilities = (41666667ull << 32) | 0xA201u;


}  // namespace

const char *SpaceName(Space space) {
  switch (space) {
    case Space::Io: return "io";
    case Space::Mmio: return "mmio";
    case Space::Pci: return "pci";
    case Space::Msr: return "msr";
    case Space::Cpuid: return "cpuid";
  }
  return "?";
}

std::string FormatAccess(const Access &a) {
  char buf[160];
  const char *dir = a.dir == Dir::Read ? "R" : "W";
  // A configuration address packs bus, device, function and register, so 0xF8040 prints as
  // 00:1F.0+040.
  if (a.space == Space::Pci) {
    snprintf(buf, sizeof buf, "%12llu ps %-5s %s%u %02X:%02X.%X+%03X = 0x%llX", (unsigned long long)a.time_ps,
             SpaceName(a.space), dir, a.width, a.address >> 20, (a.address >> 15) & 0x1F, (a.address >> 12) & 7,
             a.address & 0xFFF, (unsigned long long)a.value);
  } else if (a.space == Space::Cpuid) {
    snprintf(buf, sizeof buf, "%12llu ps %-5s leaf 0x%X.%X = 0x%llX", (unsigned long long)a.time_ps, SpaceName(a.space),
             a.address, a.extra, (unsigned long long)a.value);
  } else {
    snprintf(buf, sizeof buf, "%12llu ps %-5s %s%u 0x%X = 0x%llX", (unsigned long long)a.time_ps, SpaceName(a.space),
             dir, a.width, a.address, (unsigned long long)a.value);
  }
  return buf;
}

// ---- FunctionDevice ---------------------------------------------------------------------

uint64_t FunctionDevice::Read(uint32_t offset, unsigned width) {
  // With no read handler the range reads like an unclaimed address.
  return read_ ? read_(offset, width) : Ones(width);
}

void FunctionDevice::Write(uint32_t offset, unsigned width, uint64_t value) {
  if (write_) write_(offset, width, value);
}

// ---- SparseMemory -----------------------------------------------------------------------

const uint8_t *SparseMemory::PageFor(uint64_t offset) const {
  uint64_t index = offset >> 12;
  // The remembered page is shared by the read and write paths, so whatever frees a page must also
  // reset cachedPage_, as Fill and Clear do.
  if (cachedPage_ != nullptr && cachedIndex_ == index) return cachedPage_;
  auto it = pages_.find(index);
  // An absent page is not remembered, since a later write may create it; readers supply the fill
  // byte meanwhile.
  if (it == pages_.end()) return nullptr;
  cachedIndex_ = index;
  cachedPage_ = it->second->data();
  return cachedPage_;
}

uint8_t *SparseMemory::PageForWrite(uint64_t offset) {
  uint64_t index = offset >> 12;
  if (cachedPage_ != nullptr && cachedIndex_ == index) return cachedPage_;
  auto &page = pages_[index];
  // A new page starts out holding fill_, so the bytes around the first write still read as they
  // did before the page existed.
  if (!page) {
    page = std::make_unique<Page>();
    page->fill(fill_);
  }
  cachedIndex_ = index;
  cachedPage_ = page->data();
  return cachedPage_;
}

uint64_t SparseMemory::Get(uint64_t offset, unsigned width) const {
  uint64_t value = 0;
  // Copies raw bytes into the low end of value, which relies on a little-endian host and on a
  // width of at most 8.
  ReadBytes(offset, &value, width);
  return value;
}

void SparseMemory::Set(uint64_t offset, unsigned width, uint64_t value) { WriteBytes(offset, &value, width); }

void SparseMemory::ReadBytes(uint64_t offset, void *out, size_t length) const {
  auto *dst = static_cast<uint8_t *>(out);
  while (length != 0) {
    // Splits at 4 KiB boundaries: 4 bytes at 0xFFE become 2 from this page and 2 from the next.
    size_t inPage = std::min<uint64_t>(length, 4096 - (offset & 0xFFF));
    const uint8_t *page = PageFor(offset);
    if (page)
      memcpy(dst, page + (offset & 0xFFF), inPage);
    else
      memset(dst, fill_, inPage);
    dst += inPage;
    offset += inPage;
    length -= inPage;
  }
}

void SparseMemory::WriteBytes(uint64_t offset, const void *data, size_t length) {
  const auto *src = static_cast<const uint8_t *>(data);
  while (length != 0) {
    size_t inPage = std::min<uint64_t>(length, 4096 - (offset & 0xFFF));
    memcpy(PageForWrite(offset) + (offset & 0xFFF), src, inPage);
    src += inPage;
    offset += inPage;
    length -= inPage;
  }
}

void SparseMemory::Fill(uint64_t offset, size_t length, uint8_t value) {
  while (length != 0) {
    size_t inPage = std::min<uint64_t>(length, 4096 - (offset & 0xFFF));
    // inPage reaches 4096 only for an aligned offset with a full page left to fill, so partial
    // pages take the other branch. The remembered page may be the one erased, hence the reset.
    if (value == fill_ && inPage == 4096) {
      pages_.erase(offset >> 12);  // a whole page of the fill byte needs no storage
      cachedPage_ = nullptr;
    } else {
      memset(PageForWrite(offset) + (offset & 0xFFF), value, inPage);
    }
    offset += inPage;
    length -= inPage;
  }
}

void SparseMemory::Clear() {
  pages_.clear();
  cachedPage_ = nullptr;
}

uint64_t SparseMemory::Read(uint32_t offset, unsigned width) {
  // The sum is formed in 64 bits so that an offset near 4 GiB cannot wrap past the test. An access
  // straddling the end is refused whole. Get, Set and the byte copies make no such check.
  if (uint64_t(offset) + width > size_) return Ones(width);
  return Get(offset, width);
}

void SparseMemory::Write(uint32_t offset, unsigned width, uint64_t value) {
  if (uint64_t(offset) + width > size_) return;
  Set(offset, width, value);
}

// ---- PciConfigDevice --------------------------------------------------------------------

PciConfigDevice::PciConfigDevice(uint16_t vendorId, uint16_t deviceId, uint32_t classRevision, uint8_t headerType) {
  // Registers start out fully writable, so one filled in later with Set accepts writes until it is
  // given a mask.
  writable_.fill(0xFF);
  Set(0x00, 2, vendorId);
  Set(0x02, 2, deviceId);
  Set(0x08, 4, classRevision);
  Set(0x0E, 1, headerType);
  SetWriteMask(0x00, 4, 0);
  SetWriteMask(0x08, 4, 0);
  SetWriteMask(0x0E, 1, 0);
  // Status: read-only, with the error bits write-one-to-clear.
  SetWriteMask(0x06, 2, 0);
  // Covers bits 8 and 11 to 15, which is 0xF9 in byte 0x07.
  SetW1cMask(0x06, 2, 0xF900);
}

uint64_t PciConfigDevice::Get(uint32_t reg, unsigned width) const {
  uint64_t value = 0;
  // Bytes beyond 4095 are left out and read as 0. Masks and handlers play no part here; they apply
  // to Read and Write.
  for (unsigned i = 0; i < width && reg + i < 4096; ++i) value |= uint64_t(regs_[reg + i]) << (8 * i);
  return value;
}

void PciConfigDevice::Set(uint32_t reg, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && reg + i < 4096; ++i) regs_[reg + i] = uint8_t(value >> (8 * i));
}

void PciConfigDevice::SetWriteMask(uint32_t reg, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width && reg + i < 4096; ++i) writable_[reg + i] = uint8_t(mask >> (8 * i));
}

void PciConfigDevice::SetW1cMask(uint32_t reg, unsigned width, uint64_t mask) {
  for (unsigned i = 0; i < width && reg + i < 4096; ++i) {
    w1c_[reg + i] = uint8_t(mask >> (8 * i));
    // Takes the bits out of the plain write mask, since a bit in both would end at 0 whatever is
    // written. Call SetWriteMask first: it ignores this mask and would put them back.
    writable_[reg + i] &= uint8_t(~w1c_[reg + i]);
  }
}

uint64_t PciConfigDevice::Read(uint32_t reg, unsigned width) {
  uint64_t value = Get(reg, width);
  if (onRead) {
    uint64_t replaced = value;
    // The handler is given the stored value and replaces it only by returning true. The
    // replacement goes to the reader and is not stored.
    if (onRead(reg, width, replaced)) value = replaced & Ones(width);
  }
  return value;
}

void PciConfigDevice::Write(uint32_t reg, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width && reg + i < 4096; ++i) {
    uint8_t in = uint8_t(value >> (8 * i));
    uint8_t &r = regs_[reg + i];
    // Plain bits take the new value first, then write-one-to-clear bits drop where a 1 was
    // written: status byte 0x30 written with 0x10 becomes 0x20.
    r = uint8_t((r & ~writable_[reg + i]) | (in & writable_[reg + i]));
    r = uint8_t(r & ~(in & w1c_[reg + i]));
  }
  // Runs after the registers have changed and receives the value as written, including bits the
  // masks refused.
  if (onWrite) onWrite(reg, width, value & Ones(width));
}

// ---- Machine: set-up --------------------------------------------------------------------

Machine::Machine(uint64_t seed) : seed_(seed), rng_(seed), hpetRegs_(std::make_unique<RegisterFile>(kHpetSize)) {
  hpetRegs_->Set(0x000, 8, kHpetCapabilities);
}

Machine::~Machine() = default;

Machine::MapId Machine::AddMapping(std::vector<Mapping> &maps, uint64_t base, uint64_t size,
                                   std::shared_ptr<Device> device) {
  // I/O and memory mappings share one id counter, which lets Unmap take an id without being told
  // which list holds it.
  MapId id = nextId_++;
  // Appending gives the new mapping priority, because FindMapping searches from the end.
  maps.push_back(Mapping{id, base, size, std::move(device), false});
  UpdateShadows(maps);
  return id;
}

Machine::MapId Machine::MapIo(uint16_t base, uint32_t size, std::shared_ptr<Device> device) {
  return AddMapping(io_, base, size, std::move(device));
}

Machine::MapId Machine::MapIo(uint16_t base, uint32_t size, FunctionDevice::ReadFn read, FunctionDevice::WriteFn write) {
  return MapIo(base, size, std::make_shared<FunctionDevice>(std::move(read), std::move(write)));
}

Machine::MapId Machine::MapMmio(uint32_t base, uint64_t size, std::shared_ptr<Device> device) {
  return AddMapping(mmio_, base, size, std::move(device));
}

Machine::MapId Machine::MapMmio(uint32_t base, uint64_t size, FunctionDevice::ReadFn read,
                                FunctionDevice::WriteFn write) {
  return MapMmio(base, size, std::make_shared<FunctionDevice>(std::move(read), std::move(write)));
}

void Machine::Unmap(MapId id) {
  auto drop = [id](std::vector<Mapping> &maps) {
    maps.erase(std::remove_if(maps.begin(), maps.end(), [id](const Mapping &m) { return m.id == id; }), maps.end());
  };
  drop(io_);
  drop(mmio_);
  // Removing a mapping may uncover older ones beneath it, so the flags are rebuilt.
  UpdateShadows(io_);
  UpdateShadows(mmio_);
}

// Marks each mapping that a later one overlaps, even in part. FindMapping trusts its remembered
// hit only while this flag is clear, so a change to either list or to a base must end with this
// call.
void Machine::UpdateShadows(std::vector<Mapping> &maps) {
  for (size_t i = 0; i < maps.size(); ++i) {
    maps[i].shadowed = false;
    for (size_t j = i + 1; j < maps.size(); ++j) {
      // The ranges are half-open: 0x100 bytes at 0x1000 do not overlap a mapping that starts at
      // 0x1100.
      if (maps[j].base < maps[i].base + maps[i].size && maps[i].base < maps[j].base + maps[j].size)
        maps[i].shadowed = true;
    }
  }
}

// The mapping keeps its place in the list, so a move does not change which of two overlapping
// mappings wins.
void Machine::MoveMmio(MapId id, uint32_t newBase) {
  for (auto &m : mmio_)
    if (m.id == id) m.base = newBase;
  UpdateShadows(mmio_);
}

void Machine::MoveIo(MapId id, uint16_t newBase) {
  for (auto &m : io_)
    if (m.id == id) m.base = newBase;
  UpdateShadows(io_);
}

void Machine::MapPci(uint32_t bus, uint32_t dev, uint32_t fn, std::shared_ptr<Device> device) {
  // Shifting out the register bits leaves bus, device and function as the key. A function already
  // there is replaced.
  pci_[PciConfigAddress(bus, dev, fn, 0) >> 12] = std::move(device);
}

std::shared_ptr<PciConfigDevice> Machine::AddPciFunction(uint32_t bus, uint32_t dev, uint32_t fn, uint16_t vendorId,
                                                         uint16_t deviceId, uint32_t classRevision,
                                                         uint8_t headerType) {
  auto device = std::make_shared<PciConfigDevice>(vendorId, deviceId, classRevision, headerType);
  MapPci(bus, dev, fn, device);
  return device;
}

void Machine::UnmapPci(uint32_t bus, uint32_t dev, uint32_t fn) { pci_.erase(PciConfigAddress(bus, dev, fn, 0) >> 12); }

Device *Machine::PciFunction(uint32_t bus, uint32_t dev, uint32_t fn) const {
  auto it = pci_.find(PciConfigAddress(bus, dev, fn, 0) >> 12);
  return it == pci_.end() ? nullptr : it->second.get();
}

std::shared_ptr<SparseMemory> Machine::MapDram(uint64_t size, uint32_t base) {
  dram_ = std::make_shared<SparseMemory>(size);
  // DRAM is an ordinary entry in the memory list, so mappings added later overlay it.
  MapMmio(base, size, dram_);
  return dram_;
}

void Machine::SetPciExpressWindow(uint32_t base, uint32_t size) {
  pcieBase_ = base;
  pcieSize_ = size;
}

uint64_t Machine::GetMsr(uint32_t index) const {
  // An index that was never stored reads as 0. Handlers from MapMsr are not consulted here.
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

void Machine::MapMsr(uint32_t index, std::function<uint64_t()> read, std::function<void(uint64_t)> write) {
  msrHandlers_[index] = MsrHandler{std::move(read), std::move(write)};
}

void Machine::SetCpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  SetCpuid(leaf, 0xFFFFFFFFu, eax, ebx, ecx, edx);
}

void Machine::SetCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  cpuid_[uint64_t(leaf) << 32 | subLeaf] = {eax, ebx, ecx, edx};
}

void Machine::PeekCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]) const {
  auto it = cpuid_.find(uint64_t(leaf) << 32 | subLeaf);
  // An exact sub-leaf wins over the leaf-wide entry stored under 0xFFFFFFFF; with neither, the
  // four registers are 0.
  if (it == cpuid_.end()) it = cpuid_.find(uint64_t(leaf) << 32 | 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) regs[i] = it == cpuid_.end() ? 0 : it->second[i];
}

void Machine::SetAccessCost(Space space, uint64_t ps) { costPs_[static_cast<int>(space)] = ps; }

// ---- Time -------------------------------------------------------------------------------

uint64_t Machine::TicksAt(uint64_t timePs, uint64_t hz) {
  constexpr uint64_t kPsPerSecond = 1000000000000ull;
  constexpr uint64_t kMillion = 1000000ull;
  uint64_t seconds = timePs / kPsPerSecond;
  uint64_t rest = timePs % kPsPerSecond;  // split so that no product exceeds 64 bits
  // Handles whole microseconds and leftover picoseconds apart, and carries the remainder of a into
  // the last division so that nothing is rounded twice. At 24,000,000 Hz, 1,500,000 ps gives a =
  // 24,000,000 and b = 12,000,000,000,000, hence 24 + 12 = 36 ticks.
  uint64_t a = (rest / kMillion) * hz;
  uint64_t b = (rest % kMillion) * hz;
  return seconds * hz + a / kMillion + ((a % kMillion) * kMillion + b) / kPsPerSecond;
}

// The counter is 24 bits wide, so it wraps to 0 after 0xFFFFFF.
uint32_t Machine::PmTimer() const { return uint32_t(TicksAt(nowPs_, kPmTimerHz) & 0xFFFFFF); }

uint64_t Machine::HpetCounter() const { return TicksAt(nowPs_, kHpetHz) + uint64_t(hpetOffset_); }

uint64_t Machine::ReadTsc() {
  nowPs_ += tscReadCostPs_;  // reading the counter takes time, so polling loops end
  // Events run before the value is computed, so one that moves the clock shows in the result. This
  // path bypasses DoAccess: the read is neither counted nor logged.
  if (nowPs_ >= nextEventPs_) RunDueEvents();
  return TicksAt(nowPs_, tscHz_) + uint64_t(tscOffset_);
}

void Machine::CpuPause() {
  nowPs_ += pauseCostPs_;
  if (nowPs_ >= nextEventPs_) RunDueEvents();
}

// ---- Timed events ---------------------------------------------------------------------

Machine::EventId Machine::ScheduleAt(uint64_t timePs, std::function<void(Machine &)> action) {
  EventId id = nextEventId_++;
  events_.push_back(TimedEvent{id, timePs, std::move(action)});
  // nextEventPs_ holds the earliest due time, or all-ones when nothing is pending, so the access
  // path needs one comparison instead of a walk through the list.
  nextEventPs_ = std::min(nextEventPs_, timePs);
  return id;
}

void Machine::CancelEvent(EventId id) {
  events_.erase(std::remove_if(events_.begin(), events_.end(), [id](const TimedEvent &e) { return e.id == id; }),
                events_.end());
  // Rebuilt from scratch because the removed event may have been the earliest. An unknown id
  // removes nothing.
  nextEventPs_ = ~0ull;
  for (const TimedEvent &e : events_) nextEventPs_ = std::min(nextEventPs_, e.at);
}

void Machine::RunDueEvents() {
  while (!events_.empty()) {
    // The first of equal times is returned, so events due together run in the order they were
    // scheduled.
    auto due = std::min_element(events_.begin(), events_.end(),
                                [](const TimedEvent &a, const TimedEvent &b) { return a.at < b.at; });
    if (due->at > nowPs_) break;
    // The action is moved out and the event removed before the call. An action may schedule,
    // cancel or make accesses that re-enter this function, and its event must not run twice.
    auto action = std::move(due->action);
    CancelEvent(due->id);
    action(*this);  // may end the boot
  }
}

bool Machine::Halt() {
  // With no event pending there is nothing to advance to, and the caller learns so from the false
  // result.
  if (events_.empty()) return false;
  // Jumps straight to the next event; max keeps the clock from going back when that event is
  // already overdue.
  nowPs_ = std::max(nowPs_, nextEventPs_);
  RunDueEvents();
  return true;
}

// ---- Polls ----------------------------------------------------------------------------

void Machine::SetPollModel(Space space, uint32_t address, PollModel model) {
  // The space sits above the 32-bit address; SkippableReads has to build the same key. An empty
  // model removes the entry.
  const uint64_t key = uint64_t(space) << 32 | address;
  if (model)
    pollModels_[key] = std::move(model);
  else
    pollModels_.erase(key);
}

// Reads that may be taken at once: none while faults, an interceptor or a trigger could
// see them, and never past a timed event.
uint64_t Machine::SkippableReads(Space space, uint32_t address, unsigned width, uint64_t mask, uint64_t expected,
                                 uint64_t maxReads) {
  if (maxReads == 0 || anyFaults_ || interceptor_ || !triggers_.empty()) return 0;
  auto it = pollModels_.find(uint64_t(space) << 32 | address);
  if (it == pollModels_.end()) return 0;
  const uint64_t cost = costPs_[static_cast<int>(space)];
  if (nextEventPs_ != ~0ull) {
    // An event already due has to run first, and a cost of 0 would divide by zero below.
    if (nextEventPs_ <= nowPs_ || cost == 0) return 0;
    // Keeps the clock short of the event: with 1000 ps to go and a cost of 300, 999 / 300 allows 3
    // reads, ending at 900.
    maxReads = std::min(maxReads, (nextEventPs_ - nowPs_ - 1) / cost);
    if (maxReads == 0) return 0;
  }
  // The model is asked how many reads may be passed over, and its answer is capped at the limit.
  // Those reads still advance the access count and the clock, but leave no log entry.
  const uint64_t taken = std::min(it->second(width, mask, expected, maxReads), maxReads);
  accessCount_ += taken;
  skippedReads_ += taken;
  nowPs_ += taken * cost;
  return taken;
}

bool Machine::PollMmio(uint32_t address, unsigned width, uint64_t mask, uint64_t expected, uint64_t maxReads) {
  uint32_t config = 0;
  // Resolved once before the loop, because a model for a function in the PCI Express window is
  // looked up by configuration address, not by memory address.
  const bool pci = WindowTarget(address, config);
  uint64_t reads = 0;
  // With maxReads of 0 no read is made and the poll fails. With 100, at most 99 can be skipped
  // ahead of a real one.
  while (reads < maxReads) {
    // The last read of a stretch is always a real one, so the log shows where it ended.
    reads += SkippableReads(pci ? Space::Pci : Space::Mmio, pci ? config : address, width, mask, expected,
                            maxReads - reads - 1);
    ++reads;
    if ((MmioRead(address, width) & mask) == expected) return true;
  }
  return false;
}

// ---- Access path ------------------------------------------------------------------------

const Machine::Mapping *Machine::FindMapping(const std::vector<Mapping> &maps, uint64_t address) const {
  // Each list has its own remembered index. It is tested against the current size and range on
  // each use, so an index left stale by Unmap costs a search but cannot pick a wrong mapping.
  size_t &hit = &maps == &io_ ? ioHit_ : mmioHit_;
  if (hit < maps.size()) {
    const Mapping &m = maps[hit];
    // A shadowed mapping is passed over because a later one may own this address. Subtracting the
    // base avoids computing an end that could overflow.
    if (!m.shadowed && address >= m.base && address - m.base < m.size) return &m;
  }
  for (size_t i = maps.size(); i-- > 0;) {
    const Mapping &m = maps[i];
    if (address >= m.base && address - m.base < m.size) {
      hit = i;
      return &m;
    }
  }
  return nullptr;
}

uint64_t Machine::RouteIo(Dir dir, uint16_t port, unsigned width, uint64_t value) {
  // Only a 4-byte access reaches the address latch; a narrower one at this port falls through to
  // the mapped devices.
  if (port == kCf8 && width == 4) {
    if (dir == Dir::Write) cf8_ = uint32_t(value);
    return cf8_;
  }
  if (port >= kCfc && port <= kCfc + 3) {
    // Reached only with the enable bit clear (otherwise the access went to PCI).
    return dir == Dir::Read ? Ones(width) : value;
  }
  if (port == 0x80 || port == 0x81) {
    if (dir == Dir::Write) {
      // A 2-byte write of 0x1234 to port 0x80 leaves 0x34 there and 0x12 in port 0x81; bytes
      // beyond that are dropped.
      for (unsigned i = 0; i < width && port + i <= 0x81; ++i) {
        uint8_t byte = uint8_t(value >> (8 * i));
        if (port + i == 0x80)
          port80_ = byte;
        else
          port81_ = byte;
      }
      // Recorded once the loop has stored the bytes. A write to 0x81 alone changes its latch
      // without adding an entry.
      if (port == 0x80) postCodes_.push_back(LastPostCode());
      return value;
    }
    uint64_t v = port == 0x80 ? (uint64_t(port81_) << 8 | port80_) : port81_;
    return v & Ones(width);
  }
  // Tested before the mappings, so a device mapped over this port does not hide the timer.
  if (port == uint16_t(pmBase_ + 8) && width <= 4) {
    return dir == Dir::Read ? (PmTimer() & Ones(width)) : value;  // read-only
  }
  if (const Mapping *m = FindMapping(io_, port)) {
    if (dir == Dir::Read) return m->device->Read(uint32_t(port - m->base), width);
    m->device->Write(uint32_t(port - m->base), width, value);
    return value;
  }
  return dir == Dir::Read ? Ones(width) : value;
}

uint64_t Machine::BuiltinHpet(Dir dir, uint32_t offset, unsigned width, uint64_t value) {
  if (offset >= 0xF0 && offset < 0xF8) {
    unsigned shift = (offset - 0xF0) * 8;
    uint64_t counter = HpetCounter();
    if (dir == Dir::Read) {
      // The counter was sampled above, so the value returned is that of the start of the cycle,
      // and the extra time shows in the next read.
      nowPs_ += kHpetCounterReadFactor * costPs_[static_cast<int>(Space::Mmio)];  // a slow bus cycle
      return (counter >> shift) & Ones(width);
    }
    uint64_t mask = Ones(width) << shift;
    // A partial write replaces only the addressed bytes, so 4 bytes at 0xF4 change the upper half.
    // The counter is derived from the clock, so the difference is absorbed by the offset.
    uint64_t wanted = (counter & ~mask) | ((value << shift) & mask);
    hpetOffset_ += int64_t(wanted - counter);
    return value;
  }
  if (dir == Dir::Read) return hpetRegs_->Read(offset, width);
  if (offset >= 0x08) hpetRegs_->Write(offset, width, value);  // capabilities are read-only
  if (offset == 0x10) hpetConfig_ = hpetRegs_->Get(0x10, 8);
  return value;
}

uint64_t Machine::RouteMmio(Dir dir, uint32_t address, unsigned width, uint64_t value) {
  // An explicit mapping comes before the built-in HPET block; an address neither claims reads
  // all-ones and loses writes.
  if (const Mapping *m = FindMapping(mmio_, address)) {
    uint32_t offset = uint32_t(address - m->base);
    if (dir == Dir::Read) return m->device->Read(offset, width);
    m->device->Write(offset, width, value);
    return value;
  }
  if (address >= kHpetBase && address - kHpetBase < kHpetSize) return BuiltinHpet(dir, address - kHpetBase, width, value);
  return dir == Dir::Read ? Ones(width) : value;
}

uint64_t Machine::RoutePci(Dir dir, uint32_t configAddress, unsigned width, uint64_t value) {
  auto it = pci_.find(configAddress >> 12);
  // An absent function reads as all-ones, which is how a PCI scan recognises an empty slot.
  if (it == pci_.end()) return dir == Dir::Read ? Ones(width) : value;
  uint32_t reg = configAddress & 0xFFF;
  if (dir == Dir::Read) return it->second->Read(reg, width);
  it->second->Write(reg, width, value);
  return value;
}

uint64_t Machine::RouteMsr(Dir dir, uint32_t index, uint64_t value) {
  auto h = msrHandlers_.find(index);
  // A handler takes precedence even over the time-stamp counter below. Either direction may be
  // left empty and then uses the stored value.
  if (h != msrHandlers_.end()) {
    if (dir == Dir::Read) return h->second.read ? h->second.read() : GetMsr(index);
    if (h->second.write)
      h->second.write(value);
    else
      msrs_[index] = value;
    return value;
  }
  if (index == 0x10) {  // IA32_TIME_STAMP_COUNTER
    uint64_t ticks = TicksAt(nowPs_, tscHz_);
    if (dir == Dir::Read) return ticks + uint64_t(tscOffset_);
    // Stores the distance from the clock so that counting goes on from the written value: writing
    // 0 at tick 500 stores -500.
    tscOffset_ = int64_t(value - ticks);
    return value;
  }
  if (dir == Dir::Read) return GetMsr(index);
  msrs_[index] = value;
  return value;
}

uint64_t Machine::Route(Space space, Dir dir, uint32_t address, unsigned width, uint64_t value) {
  switch (space) {
    case Space::Io: return RouteIo(dir, uint16_t(address), width, value);
    case Space::Mmio: return RouteMmio(dir, address, width, value);
    case Space::Pci: return RoutePci(dir, address, width, value);
    case Space::Msr: return RouteMsr(dir, address, value);
    case Space::Cpuid: break;
  }
  return Ones(width);
}

uint64_t Machine::ApplyFaults(Space space, Dir dir, uint32_t address, unsigned width, uint64_t value,
                              bool &drop) const {
  for (const auto &s : silent_) {
    // Only the first byte of the access decides whether it falls in the silent range.
    if (s.space == space && address >= s.base && address - s.base < s.size) {
      drop = true;
      return dir == Dir::Read ? Ones(width) : value;
    }
  }
  if (dir == Dir::Read) {
    for (const auto &s : sticky_) {
      if (s.space != space) continue;
      // Works byte by byte so that any width or alignment meets the forced bits. With mask 0xFF00
      // and value 0x1200 at 0x100, a 1-byte read at 0x101 has from = 8 and returns 0x12.
      for (unsigned i = 0; i < width; ++i) {
        uint64_t byteAddress = uint64_t(address) + i;
        if (byteAddress < s.address || byteAddress >= uint64_t(s.address) + 8) continue;
        unsigned from = unsigned(byteAddress - s.address) * 8;
        uint64_t mask = ((s.mask >> from) & 0xFF) << (8 * i);
        uint64_t forced = ((s.value >> from) & 0xFF) << (8 * i);
        value = (value & ~mask) | (forced & mask);
      }
    }
  }
  return value;
}

void Machine::Log(const sim::Access &entry) {
  switch (logMode_) {
    case LogMode::Off: return;
    case LogMode::All: log_.push_back(entry); return;
    case LogMode::Ring:
      // The ring grows to its capacity, then overwrites its oldest entry, which is where logHead_
      // points. A capacity of 0 stores nothing.
      if (log_.size() < logCapacity_) {
        log_.push_back(entry);
      } else if (logCapacity_ != 0) {
        log_[logHead_] = entry;
        logHead_ = (logHead_ + 1) % logCapacity_;
      }
      return;
  }
}

void Machine::RunTriggers() {
  for (size_t i = 0; i < triggers_.size();) {
    if (accessCount_ >= triggers_[i].at) {
      auto action = std::move(triggers_[i].action);
      // Removed before it runs, because the action may add or clear triggers. Indices are
      // unreliable afterwards, so the scan starts over; an action that re-arms itself with a count
      // of 0 would keep it going.
      triggers_.erase(triggers_.begin() + long(i));
      action(*this);
      i = 0;
    } else {
      ++i;
    }
  }
}

uint64_t Machine::DoAccess(Space space, Dir dir, uint32_t address, unsigned width, uint64_t value) {
  // Triggers and events run before this access is counted or charged, so what they change is
  // already in force when it is routed.
  if (!triggers_.empty()) RunTriggers();
  if (nowPs_ >= nextEventPs_) RunDueEvents();
  ++accessCount_;
  // Charged before routing, so a device that asks for the time sees this access's cost included.
  nowPs_ += costPs_[static_cast<int>(space)];
  if (dir == Dir::Write) value &= Ones(width);
  sim::Access entry{nowPs_, value, address, 0, space, dir, uint8_t(width)};
  uint64_t result = value;
  bool handled = false;
  // An interceptor that returns true replaces the device. For a read, its result still passes
  // through the faults below.
  if (interceptor_) handled = interceptor_(entry, result);
  if (!handled && anyFaults_ && !silent_.empty()) {
    // Called here for the flag alone: an access to a silent range must not reach the device.
    ApplyFaults(space, dir, address, width, value, handled);
    if (handled) result = dir == Dir::Read ? Ones(width) : value;
  }
  if (!handled) {
    try {
      result = Route(space, dir, address, width, value);
    } catch (...) {
      // The access ended the boot (a reset-control write, say): it still happened.
      Log(entry);
      throw;
    }
  }
  if (dir == Dir::Read) {
    if (anyFaults_) {
      bool ignored = false;
      // Forces stuck bits onto the value just read without touching the device's own state. A
      // silent range gives all-ones here even if the interceptor supplied a value.
      result = ApplyFaults(space, dir, address, width, result, ignored);
    }
    result &= Ones(width);
    entry.value = result;
  }
  // Routing can move the clock further, as an HPET counter read does, so the stamp is renewed
  // before logging.
  entry.time_ps = nowPs_;
  Log(entry);
  if (observer_) observer_(entry);
  return result;
}

// A data-port access with the CF8 enable bit set is a PCI configuration access.
static bool Cf8Target(uint32_t cf8, uint16_t port, unsigned width, uint32_t &configAddress) {
  // An access that would run past port 0xCFF is not converted and stays an I/O access.
  if (port < kCfc || port > kCfc + 3 || (cf8 & 0x80000000u) == 0 || (port - kCfc) + width > 4) return false;
  // The low two port bits choose the byte within the latched dword: with 0x8000F840 latched, port
  // 0xCFE reaches register 0x42.
  configAddress = PciConfigAddress(cf8 >> 16, cf8 >> 11, cf8 >> 8, (cf8 & 0xFC) | (port & 3u));
  return true;
}

uint64_t Machine::IoRead(uint16_t port, unsigned width) {
  uint32_t config;
  if (Cf8Target(cf8_, port, width, config)) return DoAccess(Space::Pci, Dir::Read, config, width, 0);
  return DoAccess(Space::Io, Dir::Read, port, width, 0);
}

void Machine::IoWrite(uint16_t port, unsigned width, uint64_t value) {
  uint32_t config;
  if (Cf8Target(cf8_, port, width, config)) {
    DoAccess(Space::Pci, Dir::Write, config, width, value);
    return;
  }
  DoAccess(Space::Io, Dir::Write, port, width, value);
}

// MMIO in the PCI Express window is a PCI configuration access unless an explicit
// mapping or the HPET block claims the address.
bool Machine::WindowTarget(uint32_t address, uint32_t &configAddress) const {
  // A size of 0 means there is no window.
  if (pcieSize_ == 0 || address < pcieBase_ || address - pcieBase_ >= pcieSize_) return false;
  if (FindMapping(mmio_, address)) return false;
  if (address >= kHpetBase && address - kHpetBase < kHpetSize) return false;
  // The offset into the window already has the configuration layout: with base 0xE0000000, address
  // 0xE00F8040 gives 0xF8040, register 0x40 of 00:1F.0.
  configAddress = address - pcieBase_;
  return true;
}

uint64_t Machine::MmioRead(uint32_t address, unsigned width) {
  uint32_t config;
  if (WindowTarget(address, config)) return DoAccess(Space::Pci, Dir::Read, config, width, 0);
  return DoAccess(Space::Mmio, Dir::Read, address, width, 0);
}

void Machine::MmioWrite(uint32_t address, unsigned width, uint64_t value) {
  uint32_t config;
  if (WindowTarget(address, config)) {
    DoAccess(Space::Pci, Dir::Write, config, width, value);
    return;
  }
  DoAccess(Space::Mmio, Dir::Write, address, width, value);
}

uint64_t Machine::PciRead(uint32_t configAddress, unsigned width) {
  return DoAccess(Space::Pci, Dir::Read, configAddress, width, 0);
}

void Machine::PciWrite(uint32_t configAddress, unsigned width, uint64_t value) {
  DoAccess(Space::Pci, Dir::Write, configAddress, width, value);
}

uint64_t Machine::ReadMsr(uint32_t index) { return DoAccess(Space::Msr, Dir::Read, index, 8, 0); }

void Machine::WriteMsr(uint32_t index, uint64_t value) { DoAccess(Space::Msr, Dir::Write, index, 8, value); }

void Machine::Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]) {
  if (!triggers_.empty()) RunTriggers();
  ++accessCount_;
  nowPs_ += costPs_[static_cast<int>(Space::Cpuid)];
  PeekCpuid(leaf, subLeaf, regs);
  // The entry has room for two registers: EAX in the low half of the value and EBX in the high
  // half. ECX and EDX are not logged.
  sim::Access entry{nowPs_, uint64_t(regs[0]) | uint64_t(regs[1]) << 32, leaf, subLeaf, Space::Cpuid, Dir::Read, 16};
  uint64_t ignored = 0;
  // The interceptor is told of the access, but its answer is discarded.
  if (interceptor_) interceptor_(entry, ignored);
  Log(entry);
  if (observer_) observer_(entry);
}

uint64_t Machine::Peek(Space space, uint32_t address, unsigned width) {
  uint32_t config;
  // Redirects as IoRead does but calls the route directly. The device's Read still runs, so a
  // register with read side effects changes on a peek as well.
  if (space == Space::Io && Cf8Target(cf8_, uint16_t(address), width, config)) return RoutePci(Dir::Read, config, width, 0);
  if (space == Space::Mmio && WindowTarget(address, config)) return RoutePci(Dir::Read, config, width, 0);
  return Route(space, Dir::Read, address, width, 0) & Ones(width);
}

void Machine::Poke(Space space, uint32_t address, unsigned width, uint64_t value) {
  uint32_t config;
  // Trims the value as DoAccess would. Device write handlers then run as for a real write, so one
  // that ends the boot does so here too.
  value &= Ones(width);
  if (space == Space::Io && Cf8Target(cf8_, uint16_t(address), width, config)) {
    RoutePci(Dir::Write, config, width, value);
    return;
  }
  if (space == Space::Mmio && WindowTarget(address, config)) {
    RoutePci(Dir::Write, config, width, value);
    return;
  }
  Route(space, Dir::Write, address, width, value);
}

// ---- Log queries ------------------------------------------------------------------------

void Machine::SetLog(LogMode mode, size_t capacity) {
  // Copied out in time order before the mode and capacity change, because ForEachAccess needs both
  // old values to find the oldest entry.
  std::vector<sim::Access> kept = LogEntries();
  logMode_ = mode;
  logCapacity_ = capacity;
  log_.clear();
  logHead_ = 0;
  if (mode == LogMode::Off) return;
  // A smaller ring keeps the newest entries: 10 entries into a capacity of 4 start from index 6.
  // The oldest then sits at 0, in line with logHead_.
  size_t from = (mode == LogMode::Ring && kept.size() > capacity) ? kept.size() - capacity : 0;
  log_.assign(kept.begin() + long(from), kept.end());
}

void Machine::ClearLog() {
  log_.clear();
  logHead_ = 0;
}

size_t Machine::LogSize() const { return log_.size(); }

void Machine::ForEachAccess(const std::function<void(const sim::Access &)> &fn) const {
  size_t n = log_.size();
  // Only a full ring can have wrapped. With capacity 3 and head 1 the order is 1, 2, 0.
  size_t start = (logMode_ == LogMode::Ring && n == logCapacity_) ? logHead_ : 0;
  for (size_t i = 0; i < n; ++i) fn(log_[(start + i) % n]);
}

std::vector<sim::Access> Machine::LogEntries() const {
  std::vector<sim::Access> out;
  out.reserve(log_.size());
  ForEachAccess([&](const sim::Access &a) { out.push_back(a); });
  return out;
}

std::vector<sim::Access> Machine::Find(const std::function<bool(const sim::Access &)> &match) const {
  std::vector<sim::Access> out;
  ForEachAccess([&](const sim::Access &a) {
    if (match(a)) out.push_back(a);
  });
  return out;
}

std::vector<sim::Access> Machine::Writes(Space space, uint32_t address) const {
  // Configuration accesses are logged under the Pci space whichever way they came in, so look them
  // up by configuration address, not by data port or window address.
  return Find([&](const sim::Access &a) { return a.space == space && a.dir == Dir::Write && a.address == address; });
}

std::optional<uint64_t> Machine::LastWrite(Space space, uint32_t address) const {
  std::optional<uint64_t> last;
  // The walk goes from oldest to newest, so the last match stays; no match in the kept log gives
  // an empty result.
  ForEachAccess([&](const sim::Access &a) {
    if (a.space == space && a.dir == Dir::Write && a.address == address) last = a.value;
  });
  return last;
}

size_t Machine::CountReads(Space space, uint32_t address) const {
  size_t n = 0;
  // Counts logged entries only, so reads skipped by a poll model or overwritten in the ring are
  // left out.
  ForEachAccess([&](const sim::Access &a) { n += a.space == space && a.dir == Dir::Read && a.address == address; });
  return n;
}

size_t Machine::CountWrites(Space space, uint32_t address) const {
  size_t n = 0;
  ForEachAccess([&](const sim::Access &a) { n += a.space == space && a.dir == Dir::Write && a.address == address; });
  return n;
}

// ---- Faults -----------------------------------------------------------------------------

void Machine::StickBits(Space space, uint32_t address, uint64_t mask, uint64_t value) {
  sticky_.push_back(Sticky{space, address, mask, value});
  // DoAccess applies faults only while this flag is set, and SkippableReads stops skipping so that
  // each read meets them.
  anyFaults_ = true;
}

void Machine::NoAnswer(Space space, uint32_t base, uint32_t size) {
  silent_.push_back(Silent{space, base, size});
  anyFaults_ = true;
}

void Machine::AfterAccesses(uint64_t n, std::function<void(Machine &)> action) {
  // Counted from now: at a count of 10 with n = 5 the action is due at 15, just before the
  // sixteenth access.
  triggers_.push_back(Trigger{accessCount_ + n, std::move(action)});
}

// Also drops the triggers and the interceptor, after which polls can be skipped again. Timed
// events and poll models stay.
void Machine::ClearFaults() {
  sticky_.clear();
  silent_.clear();
  triggers_.clear();
  interceptor_ = nullptr;
  anyFaults_ = false;
}

}  // namespace sim
