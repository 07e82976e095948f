// The simulated machine: one hardware bus for I/O ports, physical memory (DRAM and
// memory-mapped registers), PCI configuration space (through the 0xCF8/0xCFC port pair
// and through the PCI Express window), MSRs, CPUID and the time-stamp counter, driven
// by a deterministic virtual clock.
//
// Setting up a machine for a boot:
//
//   sim::Machine machine(/*seed=*/42);
//   machine.MapDram(512ull << 20);                       // sparse DRAM at physical 0
//   auto lpc = machine.AddPciFunction(0, 31, 0, 0xABCD, 0x0101);
//   machine.MapMmio(0xFED10000, 0x8000, std::make_shared<sim::RegisterFile>(0x8000));
//   machine.SetCpuid(1, 0x000306A9, 0, 0, 0);
//   sim::MachineScope scope(machine);                     // the base library now reaches it
//   ... construct a sim::Foundation (sim/pei/foundation.h) and run the module ...
//
// Built in and always present: the post-code ports 0x80/0x81, the CF8/CFC pair, the
// ACPI power-management timer at the PM base + 8 (default port 0x1808), the HPET block
// at 0xFED00000 (main counter at 0xFED000F0), and the PCI Express window at 0xF0000000.
// Explicit MMIO mappings take precedence over the built-in blocks and over the PCI
// window; among overlapping explicit mappings the most recent one wins.
//
// Unmapped ports and MMIO read all-ones and drop writes; unpopulated PCI functions read
// all-ones. Unknown MSRs read 0 and keep what is written; unknown CPUID leaves read 0.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/hw/sim_settings.h"

namespace sim {

enum class Space : uint8_t { Io, Mmio, Pci, Msr, Cpuid };
enum class Dir : uint8_t { Read, Write };
const char *SpaceName(Space space);

// Address of a PCI configuration register in the flat configuration space; the same
// value is the offset into the PCI Express window. Pci-space log entries, faults and
// Peek/Poke use it, whichever path (CF8/CFC or window) the access took.
constexpr uint32_t PciConfigAddress(uint32_t bus, uint32_t dev, uint32_t fn, uint32_t reg) {
  return ((bus & 0xFF) << 20) | ((dev & 0x1F) << 15) | ((fn & 7) << 12) | (reg & 0xFFF);
}

// One entry of the access log.
struct Access {
  uint64_t time_ps;  // virtual time when the access happened
  uint64_t value;    // value read or written; CPUID: EAX | EBX << 32
  uint32_t address;  // port, physical address, PciConfigAddress, MSR index or CPUID leaf
  uint32_t extra;    // CPUID sub-leaf; 0 otherwise
  Space space;
  Dir dir;
  uint8_t width;  // bytes: 1, 2, 4, 8 (CPUID: 16)
};
std::string FormatAccess(const Access &access);

class PciConfigDevice;

// A device answers accesses relative to the start of the range it is mapped at.
// Width is 1, 2, 4 or 8; values are little-endian in the low bytes.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint64_t Read(uint32_t offset, unsigned width) = 0;
  virtual void Write(uint32_t offset, unsigned width, uint64_t value) = 0;
  // The configuration space behind a PCI function's device (itself, or the one a
  // wrapper such as a function the chipset can hide holds); null for other devices.
  virtual PciConfigDevice *ConfigSpace() { return nullptr; }
};

// A device made of two functions (either may be empty: reads all-ones / writes dropped).
class FunctionDevice : public Device {
 public:
  using ReadFn = std::function<uint64_t(uint32_t offset, unsigned width)>;
  using WriteFn = std::function<void(uint32_t offset, unsigned width, uint64_t value)>;
  FunctionDevice(ReadFn read, WriteFn write) : read_(std::move(read)), write_(std::move(write)) {}
  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

 private:
  ReadFn read_;
  WriteFn write_;
};

// Sparse byte store in 4 KB pages, allocated on first write; bytes never written read
// as the fill byte. Used for DRAM and as the default register-file device (stores what
// is written and returns it). Accesses beyond Size() read all-ones and are dropped.
class SparseMemory : public Device {
 public:
  explicit SparseMemory(uint64_t size, uint8_t fill = 0) : size_(size), fill_(fill) {}
  uint64_t Read(uint32_t offset, unsigned width) override;
  void Write(uint32_t offset, unsigned width, uint64_t value) override;

  // Host-side helpers (no log, no time). Offsets are relative to the device.
  uint64_t Get(uint64_t offset, unsigned width) const;
  void Set(uint64_t offset, unsigned width, uint64_t value);
  void ReadBytes(uint64_t offset, void *out, size_t length) const;
  void WriteBytes(uint64_t offset, const void *data, size_t length);
  void Fill(uint64_t offset, size_t length, uint8_t value);
  void Clear();  // drops every page: everything reads the fill byte again
  uint64_t Size() const { return size_; }
  size_t PagesAllocated() const { return pages_.size(); }

 private:
  using Page = std::array<uint8_t, 4096>;
  const uint8_t *PageFor(uint64_t offset) const;
  uint8_t *PageForWrite(uint64_t offset);
  uint64_t size_;
  uint8_t fill_;
  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;
  mutable uint64_t cachedIndex_ = 0;
  mutable uint8_t *cachedPage_ = nullptr;
};
using RegisterFile = SparseMemory;

// One PCI function's 4 KB configuration space. By default every byte is writable
// except the vendor/device ids (0x00-0x03), the revision/class (0x08-0x0B), the header
// type (0x0E) and the status register (0x06, read-only but for its write-one-to-clear
// error bits 0xF900). Device models adjust the masks or hook reads and writes.
class PciConfigDevice : public Device {
 public:
  PciConfigDevice(uint16_t vendorId, uint16_t deviceId, uint32_t classRevision = 0, uint8_t headerType = 0);
  uint64_t Read(uint32_t reg, unsigned width) override;
  void Write(uint32_t reg, unsigned width, uint64_t value) override;
  PciConfigDevice *ConfigSpace() override { return this; }

  // Direct access to the storage, bypassing masks and hooks.
  uint64_t Get(uint32_t reg, unsigned width) const;
  void Set(uint32_t reg, unsigned width, uint64_t value);
  // Bits software may change; bits in the W1C mask are cleared by writing 1.
  void SetWriteMask(uint32_t reg, unsigned width, uint64_t mask);
  void SetW1cMask(uint32_t reg, unsigned width, uint64_t mask);

  // Optional hooks. onRead may replace the value read (return true to use `value`).
  // onWrite runs after the masked store with the value software wrote.
  std::function<bool(uint32_t reg, unsigned width, uint64_t &value)> onRead;
  std::function<void(uint32_t reg, unsigned width, uint64_t value)> onWrite;

 private:
  std::array<uint8_t, 4096> regs_{};
  std::array<uint8_t, 4096> writable_{};
  std::array<uint8_t, 4096> w1c_{};
};

class Machine {
 public:
  using MapId = uint32_t;

  explicit Machine(uint64_t seed = 1);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // ---- Devices ------------------------------------------------------------------------
  MapId MapIo(uint16_t base, uint32_t size, std::shared_ptr<Device> device);
  MapId MapIo(uint16_t base, uint32_t size, FunctionDevice::ReadFn read, FunctionDevice::WriteFn write);
  MapId MapMmio(uint32_t base, uint64_t size, std::shared_ptr<Device> device);
  MapId MapMmio(uint32_t base, uint64_t size, FunctionDevice::ReadFn read, FunctionDevice::WriteFn write);
  void Unmap(MapId id);                        // an I/O or MMIO mapping
  void MoveMmio(MapId id, uint32_t newBase);   // e.g. when software reprograms a BAR
  void MoveIo(MapId id, uint16_t newBase);     // e.g. when software moves an I/O block
  void MapPci(uint32_t bus, uint32_t dev, uint32_t fn, std::shared_ptr<Device> device);
  std::shared_ptr<PciConfigDevice> AddPciFunction(uint32_t bus, uint32_t dev, uint32_t fn, uint16_t vendorId,
                                                  uint16_t deviceId, uint32_t classRevision = 0,
                                                  uint8_t headerType = 0);
  void UnmapPci(uint32_t bus, uint32_t dev, uint32_t fn);
  Device *PciFunction(uint32_t bus, uint32_t dev, uint32_t fn) const;  // null when unpopulated
  // Sparse DRAM of `size` bytes at physical `base` (mapped like any MMIO range).
  std::shared_ptr<SparseMemory> MapDram(uint64_t size, uint32_t base = 0);
  SparseMemory *Dram() const { return dram_.get(); }
  // The PCI Express window (default 0xF0000000, 256 MB); size 0 switches it off.
  void SetPciExpressWindow(uint32_t base, uint32_t size);
  uint32_t PciExpressBase() const { return pcieBase_; }
  uint32_t PciExpressSize() const { return pcieSize_; }

  // ---- Accesses (what the module's base library reaches through base/arch.h) ----------
  uint64_t IoRead(uint16_t port, unsigned width);
  void IoWrite(uint16_t port, unsigned width, uint64_t value);
  uint64_t MmioRead(uint32_t address, unsigned width);
  void MmioWrite(uint32_t address, unsigned width, uint64_t value);
  uint64_t PciRead(uint32_t configAddress, unsigned width);  // PciConfigAddress
  void PciWrite(uint32_t configAddress, unsigned width, uint64_t value);
  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]);
  uint64_t ReadTsc();
  void CpuPause();
  // A bounded wait (base/arch.h ArchMmioPoll): MMIO reads of `address` until
  // (value & mask) == expected, at most maxReads reads; true when one matched. Reads that
  // a poll model (SetPollModel) vouches for are taken in one step: they count in
  // AccessCount() and SkippedReads() and take their virtual time, but are not logged or
  // observed one by one.
  bool PollMmio(uint32_t address, unsigned width, uint64_t mask, uint64_t expected, uint64_t maxReads);
  // For a register whose reads a device model can predict: given the poll (width, mask,
  // expected) and the most reads it may take, returns how many of them would read a
  // non-matching value with no effect but their count (and accounts for them itself).
  // Address as in the access log (PciConfigAddress for the PCI window).
  using PollModel = std::function<uint64_t(unsigned width, uint64_t mask, uint64_t expected, uint64_t maxReads)>;
  void SetPollModel(Space space, uint32_t address, PollModel model);
  uint64_t SkippedReads() const { return skippedReads_; }

  // ---- Timed events (device models that act on their own: a watchdog countdown) ----
  // The action runs once virtual time has reached `timePs`, before the next access (or
  // from Halt). It may end the boot (SignalReset).
  using EventId = uint32_t;
  EventId ScheduleAt(uint64_t timePs, std::function<void(Machine &)> action);
  void CancelEvent(EventId id);
  bool EventPending() const { return !events_.empty(); }
  // The processor halts: time runs on to the earliest pending event, which runs.
  // Returns false (time unchanged) when no event is pending: nothing will wake it.
  bool Halt();

  // Debugger accesses for set-up and checks: same routing, but no log, no time, no
  // faults. Space::Cpuid is not supported here.
  uint64_t Peek(Space space, uint32_t address, unsigned width);
  void Poke(Space space, uint32_t address, unsigned width, uint64_t value);

  // ---- MSRs and CPUID -------------------------------------------------------------------
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  uint64_t GetMsr(uint32_t index) const;
  // A model-specific register with behaviour (either function may be empty: then the
  // stored value is used).
  void MapMsr(uint32_t index, std::function<uint64_t()> read, std::function<void(uint64_t)> write);
  void SetCpuid(uint32_t leaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);  // any sub-leaf
  void SetCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);
  // What CPUID answers, for device models: no time, no log, no interceptor.
  void PeekCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t regs[4]) const;

  // ---- Virtual time -------------------------------------------------------------------
  // Time only moves forward: by the per-access cost of every access, by CpuPause and by
  // Advance. The TSC (IA32_TIME_STAMP_COUNTER, MSR 0x10, writable), the PM timer and
  // the HPET counter are all derived from it.
  static constexpr uint64_t kPmTimerHz = 3579545;
  static constexpr uint64_t kHpetHz = 24000000;
  static constexpr uint64_t kDefaultTscHz = 2000000000;
  static constexpr uint32_t kHpetBase = 0xFED00000;
  // A read of the HPET main counter takes this many MMIO accesses' time on top of its own
  // (half a microsecond in all with the default cost, as on real chipsets), so that
  // polling loops stay short.
  static constexpr uint64_t kHpetCounterReadFactor = 24;
  uint64_t NowPs() const { return nowPs_; }
  uint64_t NowNs() const { return nowPs_ / 1000; }
  void Advance(uint64_t ns) { nowPs_ += ns * 1000; }
  void AdvancePs(uint64_t ps) { nowPs_ += ps; }
  // Virtual cost of one access of a kind, in picoseconds (defaults: I/O 100 ns, MMIO
  // 20 ns, PCI 50 ns, MSR 20 ns, CPUID 50 ns; pause 1 us, so spin delays stay cheap to simulate).
  void SetAccessCost(Space space, uint64_t ps);
  void SetPauseCost(uint64_t ps) { pauseCostPs_ = ps; }
  void SetTscReadCost(uint64_t ps) { tscReadCostPs_ = ps; }  // default 20 ns
  void SetTscFrequency(uint64_t hz) { tscHz_ = hz; }
  uint64_t TscFrequency() const { return tscHz_; }
  // Ticks of a free-running clock of `hz` since time 0 (exact, no overflow up to 10 GHz).
  static uint64_t TicksAt(uint64_t timePs, uint64_t hz);
  void SetAcpiPmBase(uint16_t base) { pmBase_ = base; }  // the timer is at base + 8
  uint16_t AcpiPmBase() const { return pmBase_; }
  uint32_t PmTimer() const;  // 24 bits
  uint64_t HpetCounter() const;

  // ---- Post codes -------------------------------------------------------------------
  uint8_t Port80() const { return port80_; }
  uint8_t Port81() const { return port81_; }
  uint16_t LastPostCode() const { return static_cast<uint16_t>(port81_ << 8 | port80_); }
  // One 16-bit code (port 0x81 << 8 | port 0x80) each time port 0x80 is written: the
  // low byte completes a code.
  const std::vector<uint16_t> &PostCodes() const { return postCodes_; }

  // ---- Access log -------------------------------------------------------------------
  // Ring (default, keeps the newest `capacity` entries), All (unbounded) or Off.
  enum class LogMode { Off, Ring, All };
  void SetLog(LogMode mode, size_t capacity = size_t(1) << 20);
  void ClearLog();
  size_t LogSize() const;
  uint64_t AccessCount() const { return accessCount_; }  // every logged-kind access, log or not
  std::vector<Access> LogEntries() const;                 // oldest first
  void ForEachAccess(const std::function<void(const Access &)> &fn) const;
  std::vector<Access> Find(const std::function<bool(const Access &)> &match) const;
  std::vector<Access> Writes(Space space, uint32_t address) const;
  std::optional<uint64_t> LastWrite(Space space, uint32_t address) const;
  size_t CountReads(Space space, uint32_t address) const;
  size_t CountWrites(Space space, uint32_t address) const;
  // Called for every access after it completed (e.g. a live trace).
  void SetObserver(std::function<void(const Access &)> observer) { observer_ = std::move(observer); }

  // ---- Fault injection ----------------------------------------------------------------
  // Reads of the register at `address` (any width that covers it) have the bits in
  // `mask` forced to `value`: a status bit that never sets or never clears.
  void StickBits(Space space, uint32_t address, uint64_t mask, uint64_t value);
  // The range does not answer: reads all-ones, writes dropped.
  void NoAnswer(Space space, uint32_t base, uint32_t size);
  // Runs `action` once, after `n` more accesses, just before the next one is performed
  // (n = 0: before the next access).
  void AfterAccesses(uint64_t n, std::function<void(Machine &)> action);
  // Sees every access before the device does; returning true consumes it (a read then
  // returns `value`, a write is dropped).
  void SetInterceptor(std::function<bool(const Access &access, uint64_t &value)> interceptor) {
    interceptor_ = std::move(interceptor);
  }
  void ClearFaults();

  // ---- Simulation settings ------------------------------------------------------------
  // The named settings (sim_settings.h) the current boot runs with; device models apply
  // them when they are created.
  const SimSettingValues &simSettings() const { return simSettings_; }
  void SetSimSettings(SimSettingValues values) { simSettings_ = std::move(values); }

  // ---- Other ----------------------------------------------------------------------------
  std::mt19937_64 &Rng() { return rng_; }  // seeded PRNG for device models
  uint64_t Seed() const { return seed_; }
  void SetIdtBase(uintptr_t base) { idtBase_ = base; }
  uintptr_t IdtBase() const { return idtBase_; }
  uint32_t PciAddressRegister() const { return cf8_; }  // last value written to 0xCF8
  // The processor's interrupt flag (EFLAGS.IF; off at power-on, as the module runs).
  // Nothing interrupts the simulated processor: device models and tests read the flag
  // to check that a sequence ran with interrupts off.
  bool InterruptsEnabled() const { return interruptsEnabled_; }
  void SetInterruptsEnabled(bool on) { interruptsEnabled_ = on; }

 private:
  struct Mapping {
    MapId id;
    uint64_t base;
    uint64_t size;
    std::shared_ptr<Device> device;
    bool shadowed;  // a later mapping overlaps it (so a hit on it is not cacheable)
  };
  struct Sticky {
    Space space;
    uint32_t address;
    uint64_t mask;
    uint64_t value;
  };
  struct Silent {
    Space space;
    uint32_t base;
    uint32_t size;
  };
  struct Trigger {
    uint64_t at;
    std::function<void(Machine &)> action;
  };

  uint64_t DoAccess(Space space, Dir dir, uint32_t address, unsigned width, uint64_t value);
  uint64_t Route(Space space, Dir dir, uint32_t address, unsigned width, uint64_t value);
  uint64_t RouteIo(Dir dir, uint16_t port, unsigned width, uint64_t value);
  uint64_t RouteMmio(Dir dir, uint32_t address, unsigned width, uint64_t value);
  uint64_t RoutePci(Dir dir, uint32_t configAddress, unsigned width, uint64_t value);
  uint64_t RouteMsr(Dir dir, uint32_t index, uint64_t value);
  uint64_t BuiltinHpet(Dir dir, uint32_t offset, unsigned width, uint64_t value);
  const Mapping *FindMapping(const std::vector<Mapping> &maps, uint64_t address) const;
  static void UpdateShadows(std::vector<Mapping> &maps);
  bool WindowTarget(uint32_t address, uint32_t &configAddress) const;
  uint64_t ApplyFaults(Space space, Dir dir, uint32_t address, unsigned width, uint64_t value, bool &drop) const;
  void Log(const sim::Access &entry);
  void RunTriggers();
  void RunDueEvents();
  uint64_t SkippableReads(Space space, uint32_t address, unsigned width, uint64_t mask, uint64_t expected,
                          uint64_t maxReads);
  MapId AddMapping(std::vector<Mapping> &maps, uint64_t base, uint64_t size, std::shared_ptr<Device> device);

  uint64_t seed_;
  std::mt19937_64 rng_;
  uint64_t nowPs_ = 0;
  uint64_t costPs_[5] = {100000, 20000, 50000, 20000, 50000};
  uint64_t pauseCostPs_ = 1000000;
  uint64_t tscReadCostPs_ = 20000;
  uint64_t tscHz_ = kDefaultTscHz;
  int64_t tscOffset_ = 0;
  uint16_t pmBase_ = 0x1800;
  int64_t hpetOffset_ = 0;
  uint64_t hpetConfig_ = 0;
  std::unique_ptr<RegisterFile> hpetRegs_;
  uint8_t port80_ = 0, port81_ = 0;
  std::vector<uint16_t> postCodes_;
  uint32_t cf8_ = 0;
  uint32_t pcieBase_ = 0xF0000000u;
  uint32_t pcieSize_ = 0x10000000u;
  uintptr_t idtBase_ = 0;
  bool interruptsEnabled_ = false;

  MapId nextId_ = 1;
  std::vector<Mapping> io_;
  std::vector<Mapping> mmio_;
  mutable size_t ioHit_ = 0, mmioHit_ = 0;  // last mapping found
  std::unordered_map<uint32_t, std::shared_ptr<Device>> pci_;
  std::shared_ptr<SparseMemory> dram_;
  std::unordered_map<uint32_t, uint64_t> msrs_;
  struct MsrHandler {
    std::function<uint64_t()> read;
    std::function<void(uint64_t)> write;
  };
  std::unordered_map<uint32_t, MsrHandler> msrHandlers_;
  std::unordered_map<uint64_t, std::array<uint32_t, 4>> cpuid_;  // key leaf << 32 | sub-leaf

  LogMode logMode_ = LogMode::Ring;
  size_t logCapacity_ = size_t(1) << 20;
  std::vector<sim::Access> log_;
  size_t logHead_ = 0;  // ring: index of the oldest entry once full
  uint64_t accessCount_ = 0;
  std::function<void(const sim::Access &)> observer_;

  std::vector<Sticky> sticky_;
  std::vector<Silent> silent_;
  std::vector<Trigger> triggers_;
  struct TimedEvent {
    EventId id;
    uint64_t at;
    std::function<void(Machine &)> action;
  };
  std::vector<TimedEvent> events_;
  EventId nextEventId_ = 1;
  uint64_t nextEventPs_ = ~0ull;  // earliest pending event
  std::unordered_map<uint64_t, PollModel> pollModels_;  // key: space << 32 | address
  uint64_t skippedReads_ = 0;
  std::function<bool(const sim::Access &, uint64_t &)> interceptor_;
  bool anyFaults_ = false;
  SimSettingValues simSettings_;
};

// The machine the base library's hardware primitives (base/arch.h) reach.
Machine *CurrentMachine();
class MachineScope {
 public:
  explicit MachineScope(Machine &machine);
  ~MachineScope();
  MachineScope(const MachineScope &) = delete;
  MachineScope &operator=(const MachineScope &) = delete;

 private:
  Machine *previous_;
};

}  // namespace sim
