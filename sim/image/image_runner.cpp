/*
 * Runs a 32-bit x86 module image in the Unicorn emulator while sharing the image and the temporary
 * RAM with this process at equal addresses, so that pointers mean the same on both sides. Set-up
 * maps the memory, turns the other addresses into bus regions and hooks the instructions that need
 * the simulated machine. Call() builds a stack frame and RunUntilReturn() runs the emulator to the
 * return address, leaving it for each host function the image calls and entering it again
 * afterwards. Callbacks must not throw, so they leave faults and exceptions in members that
 * RunUntilReturn() raises once the emulator has stopped.
 */
#include "sim/image/image_runner.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "base/arch.h"
#include "sim/image/address_space.h"
#include "sim/pei/guard.h"
#include "sim/pei/temp_ram.h"

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;
// 2^32 does not fit in 32 bits, so address ranges are computed in uint64_t; a range may then end
// exactly at the top of the address space.
constexpr uint64_t kTop = uint64_t(1) << 32;
constexpr size_t kHostCallWords = 16;
// The outermost call starts this far below the top of the stack, so that reading a host
// call's 16 argument words never leaves the stack.
constexpr uint32_t kStackSlack = 4 * (kHostCallWords + 4);

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}

// For hooks registered with the runner itself as user pointer. Hooks that need more get a
// SiteHook, RedirectHook or BusRegion, which carries the runner along.
ImageRunner &Runner(void *user) { return *static_cast<ImageRunner *>(user); }

// ---- The emulator's callbacks ---------------------------------------------------------

void HookSpecial(uc_engine *, uint64_t, uint32_t, void *user) {
  auto *hook = static_cast<ImageRunner::SiteHook *>(user);
  hook->runner->OnSpecial(hook->site);
}
void HookRedirect(uc_engine *, uint64_t, uint32_t, void *user) {
  auto *hook = static_cast<ImageRunner::RedirectHook *>(user);
  hook->runner->OnRedirect(hook->to);
}
uint32_t HookIn(uc_engine *, uint32_t port, int size, void *user) { return Runner(user).OnIn(port, size); }
void HookOut(uc_engine *, uint32_t port, int size, uint32_t value, void *user) { Runner(user).OnOut(port, size, value); }
int HookCpuid(uc_engine *, void *user) {
  Runner(user).OnCpuid();
  return 1;  // the emulator's own CPUID is skipped
}
// The offset counts from the region's start: offset 0x10 in a region based at 0xE0000000 goes on
// as address 0xE0000010.
uint64_t HookBusRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
  auto *region = static_cast<ImageRunner::BusRegion *>(user);
  return region->runner->OnBusRead(region->base + offset, size);
}
void HookBusWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
  auto *region = static_cast<ImageRunner::BusRegion *>(user);
  region->runner->OnBusWrite(region->base + offset, size, value);
}
void HookBusAccessCheck(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  Runner(user).OnBusAccessCheck(type == UC_MEM_WRITE, address, size);
}
void HookInterrupt(uc_engine *, uint32_t number, void *user) { Runner(user).OnInterrupt(number); }
// Returning false tells the emulator that the access was not repaired, so uc_emu_start ends with
// an error and RunUntilReturn() reports what OnBadAccess() noted.
bool HookBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *user) {
  Runner(user).OnBadAccess(type, address, size);
  return false;
}

// Legacy prefixes an instruction may carry in front of its opcode.
bool IsPrefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

// An opcode to look for in the image's code. Only the first `length` bytes are compared; the rest
// of the array is zero filling.
struct Pattern {
  uint8_t bytes[3];
  uint8_t length;
  ImageRunner::Special kind;
};
constexpr Pattern kPatterns[] = {
    {{0x0F, 0x32}, 2, ImageRunner::Special::ReadMsr},
    {{0x0F, 0x30}, 2, ImageRunner::Special::WriteMsr},
    {{0x0F, 0x31}, 2, ImageRunner::Special::ReadTsc},
    {{0xF3, 0x90}, 2, ImageRunner::Special::Pause},
    {{0xF4}, 1, ImageRunner::Special::Halt},
    {{0x0F, 0x01, 0xF9}, 3, ImageRunner::Special::Unsupported},  // RDTSCP
    {{0x0F, 0x33}, 2, ImageRunner::Special::Unsupported},        // the performance-counter read
};

const char *InterruptName(uint32_t n) {
  static const char *const kNames[] = {"#DE divide error", "#DB debug", "NMI", "#BP breakpoint", "#OF overflow",
                                       "#BR bound range", "#UD invalid opcode", "#NM no FPU", "#DF double fault",
                                       "coprocessor overrun", "#TS invalid TSS", "#NP segment not present",
                                       "#SS stack fault", "#GP general protection", "#PF page fault"};
  // Vectors 0 to 14 have a name in the table; 15 and above get the general word.
  return n < sizeof kNames / sizeof kNames[0] ? kNames[n] : "interrupt";
}

}  // namespace

// ---- Set-up ---------------------------------------------------------------------------

ImageRunner::ImageRunner(Machine &machine, std::shared_ptr<const ModuleImage> image)
    : machine_(machine), image_(std::move(image)) {
  // Failures in the constructor are reported through error_, which Call() quotes when it is used
  // on a runner that is not ready.
  if (!TempRamAvailable()) {
    error_ = "the board's temporary RAM at " + Hex(kTempRamBase) + " cannot be mapped in this process";
    return;
  }
  // Half-open ranges again: an image that ends exactly at kTempRamBase is accepted.
  if (image_->Low() < kTempRamBase + kTempRamSize && kTempRamBase < image_->High()) {
    error_ = "the image overlaps the board's temporary RAM";
    return;
  }
  // The order matters: BuildEmulator() hands the emulator the host mapping that MapImageHere()
  // makes. uc_ is cleared after closing so that the destructor does not close it twice.
  if (!MapImageHere() || !BuildEmulator()) {
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
  }
}

ImageRunner::~ImageRunner() {
  if (uc_) uc_close(uc_);
  if (hostImage_) munmap(hostImage_, hostImageSize_);
}

// Places a copy of the image at its link address in this process. The anonymous mapping starts as
// zeros, so whatever the segments' bytes do not cover reads as zero.
bool ImageRunner::MapImageHere() {
  std::string why;
  if (!ImageRangeFree(*image_, &why)) {
    error_ = why;
    return false;
  }
  const uint64_t low = image_->Low();
  hostImageSize_ = static_cast<size_t>(image_->High() - low);
  void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(low));
  // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping. A kernel that does not know
  // the flag treats the address as a hint and may return another one, hence the comparison with
  // `want` and the munmap.
  void *got = mmap(want, hostImageSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got != want) {
    if (got != MAP_FAILED) munmap(got, hostImageSize_);
    error_ = "cannot map the image at " + Hex(low) + " in this process";
    return false;
  }
  // Stored before the copying, so from here on the destructor releases the mapping.
  hostImage_ = got;
  for (const ImageSegment &s : image_->segments)
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(s.address)), s.bytes.data(), s.bytes.size());
  // The image runs from flash: this process reads its constants, nobody writes them.
  mprotect(hostImage_, hostImageSize_, PROT_READ);
  return true;
}

// Builds the emulated address space and its hooks. Any step that fails puts the reason in error_
// and returns false, and the constructor then closes the emulator.
bool ImageRunner::BuildEmulator() {
  auto failed = [&](const char *what, uc_err err) {
    error_ = std::string("emulator: ") + what + ": " + uc_strerror(err);
    return false;
  };
  uc_err err = uc_open(UC_ARCH_X86, UC_MODE_32, &uc_);
  if (err != UC_ERR_OK) {
    uc_ = nullptr;
    return failed("cannot start", err);
  }

  // Temporary RAM (slots, heap and stack; the guards stay unmapped), the runner's page.
  err = uc_mem_map_ptr(uc_, kTempRamBase, kTempRamDataSize, UC_PROT_READ | UC_PROT_WRITE,
                       reinterpret_cast<void *>(kTempRamBase));
  // Mapping by pointer makes emulator and host work on the same bytes. Call() and CallHost() rely
  // on it when they write and read the emulated stack with memcpy.
  if (err == UC_ERR_OK)
    err = uc_mem_map_ptr(uc_, kTempRamStackBase, kTempRamStackSize, UC_PROT_READ | UC_PROT_WRITE,
                         reinterpret_cast<void *>(kTempRamStackBase));
  if (err == UC_ERR_OK) err = uc_mem_map(uc_, kTempRamRunnerPage, kPage, UC_PROT_READ | UC_PROT_EXEC);
  if (err != UC_ERR_OK) return failed("cannot map temporary RAM", err);
  // The page at the outermost return address is filled with HLT. It is mapped executable because
  // the image returns to it, and RunUntilReturn() gives its address to the emulator as the place
  // to stop.
  std::vector<uint8_t> halts(kPage, 0xF4);
  uc_mem_write(uc_, kTempRamRunnerPage, halts.data(), halts.size());

  // The image: readable, its code executable.
  const uint64_t low = image_->Low();
  err = uc_mem_map_ptr(uc_, low, hostImageSize_, UC_PROT_READ, hostImage_);
  if (err != UC_ERR_OK) return failed("cannot map the image", err);
  for (const ImageSegment &s : image_->segments) {
    if (!s.executable) continue;
    // Protection works on whole pages, so the start is rounded down and the end up: a segment at
    // 0xFFF01234 of 0x100 bytes gives 0xFFF01000 to 0xFFF02000. The sum is made in 64 bits, so a
    // segment that ends at 4 GB does not wrap to 0.
    const uint64_t start = s.address & ~(kPage - 1);
    const uint64_t end = (uint64_t(s.address) + s.memorySize + kPage - 1) & ~(kPage - 1);
    err = uc_mem_protect(uc_, start, end - start, UC_PROT_READ | UC_PROT_EXEC);
    if (err != UC_ERR_OK) return failed("cannot map the image's code", err);
  }

  // Everything else is the machine's bus.
  std::vector<Range> taken = {{kTempRamBase, kTempRamBase + kTempRamSize}, {low, image_->High()}};
  // The sweep below needs the ranges in ascending order, and the image may be linked below or
  // above the temporary RAM.
  std::sort(taken.begin(), taken.end(), [](const Range &a, const Range &b) { return a.start < b.start; });
  static_assert(sizeof(void *) == 4, "the simulation is a 32-bit process");
  std::vector<Range> bus;
  // `at` is the first address not yet accounted for. Taken ranges A-B and C-D leave 0-A, B-C and
  // D-4 GB; where two ranges touch, or one starts at 0, no empty gap is pushed.
  uint64_t at = 0;
  for (const Range &t : taken) {
    if (t.start > at) bus.push_back({at, t.start});
    at = std::max(at, t.end);
  }
  if (at < kTop) bus.push_back({at, kTop});
  // Without function symbols there is no telling which code may reach the bus, so the check is
  // left out altogether rather than refusing every access.
  checkBusAccesses_ = !image_->functions.empty();
  for (const ImageSymbol &f : image_->functions)
    if (f.baseName.rfind("Arch", 0) == 0) accessFunctions_.push_back({f.address, uint64_t(f.address) + f.size});
  for (const Range &r : bus) {
    // The emulator passes offsets into the region; the region's base rides along.
    regions_.push_back(std::make_unique<BusRegion>(BusRegion{this, r.start}));
    // The emulator keeps this pointer for as long as the region is mapped. The object is allocated
    // on its own, so it stays where it is when regions_ grows.
    BusRegion *region = regions_.back().get();
    // The size fits in a 32-bit size_t because the temporary RAM is cut out, which keeps every gap
    // below 4 GB.
    err = uc_mmio_map(uc_, r.start, static_cast<size_t>(r.end - r.start), HookBusRead, region, HookBusWrite, region);
    if (err != UC_ERR_OK) return failed("cannot map the bus", err);
    if (checkBusAccesses_) {
      // Hook ranges include their last address, hence r.end - 1.
      uc_hook h;
      err = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(HookBusAccessCheck),
                        this, r.start, r.end - 1);
      if (err != UC_ERR_OK) return failed("cannot watch the bus", err);
    }
  }

  uc_hook h;
  // A begin of 1 with an end of 0 is the emulator's way to say every address. UC_ERR_OK is 0, so
  // the chain stops at the first hook that fails and err keeps its code.
  if ((err = uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(HookIn), this, 1, 0, UC_X86_INS_IN)) ||
      (err = uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(HookOut), this, 1, 0, UC_X86_INS_OUT)) ||
      (err = uc_hook_add(uc_, &h, UC_HOOK_INSN, reinterpret_cast<void *>(HookCpuid), this, 1, 0, UC_X86_INS_CPUID)) ||
      (err = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(HookInterrupt), this, 1, 0)) ||
      (err = uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(HookBadAccess), this, 1, 0)))
    return failed("cannot hook the processor", err);

  // Each site gets a hook over its one address, so ordinary instructions run without a callback.
  for (const SpecialSite &site : FindSpecialSites()) {
    siteHooks_.push_back(std::make_unique<SiteHook>(SiteHook{this, site}));
    SiteHook *hook = siteHooks_.back().get();
    err = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(HookSpecial), hook, site.address, site.address);
    if (err != UC_ERR_OK) return failed("cannot hook an instruction", err);
  }

  for (const MappedRange &m : ProcessMappings())
    if (m.executable) hostCode_.push_back({m.start, m.end});
  return true;
}

// Searches the bytes of the executable segments for the patterns without decoding instructions, so
// a match may lie in the middle of another instruction or in data. Such a site has no effect, as
// its hook fires only when an instruction begins at that address.
std::vector<ImageRunner::SpecialSite> ImageRunner::FindSpecialSites() const {
  std::map<uint32_t, SpecialSite> sites;
  for (const ImageSegment &s : image_->segments) {
    if (!s.executable) continue;
    const std::vector<uint8_t> &b = s.bytes;
    for (size_t i = 0; i < b.size(); ++i) {
      for (const Pattern &p : kPatterns) {
        if (i + p.length > b.size() || std::memcmp(&b[i], p.bytes, p.length) != 0) continue;
        // The instruction may begin with prefixes (PAUSE is F3 90 itself).
        for (size_t start = i, prefixes = 0; prefixes <= 4; --start, ++prefixes) {
          // Every possible start is recorded, since execution may enter at a prefix or at the
          // opcode. F3 0F 32 at 0x1000 gives a site at 0x1001 of length 2 and one at 0x1000 of
          // length 3, and both continue at 0x1003. emplace keeps the first entry for an address.
          sites.emplace(s.address + uint32_t(start),
                        SpecialSite{s.address + uint32_t(start), p.kind, uint8_t(i - start + p.length)});
          if (start == 0 || !IsPrefix(b[start - 1])) break;
        }
      }
    }
  }
  std::vector<SpecialSite> out;
  for (const auto &[address, site] : sites) out.push_back(site);
  return out;
}

// ---- Registers and descriptions ---------------------------------------------------------

uint32_t ImageRunner::Reg(int id) const {
  uint32_t v = 0;
  uc_reg_read(uc_, id, &v);
  return v;
}
void ImageRunner::SetReg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }
uint32_t ImageRunner::Eip() const { return Reg(UC_X86_REG_EIP); }

// "0xFFF01234 (Function(...)+0x4), bytes 8B 00 C3 ...": the emulator has no disassembler,
// so the instruction is given by its first bytes.
std::string ImageRunner::DescribeInstruction(uint32_t address) const {
  std::string out = image_->Describe(address);
  if (const uint8_t *b = image_->Bytes(address, 1)) {
    out += ", bytes";
    // At most eight bytes, ending at the first address for which the image has none.
    for (uint32_t i = 0; i < 8 && image_->Bytes(address + i, 1); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b[i]);
      out += hex;
    }
  }
  return out;
}

bool ImageRunner::Owns(uintptr_t address) const { return Ready() && image_->IsCode(static_cast<uint32_t>(address)); }

bool ImageRunner::IsHostCode(uint32_t address) const {
  for (const Range &r : hostCode_)
    if (address >= r.start && address < r.end) return true;
  return false;
}

// Decides by the address of the instruction alone: callers of an access function do not count,
// only code inside one does.
bool ImageRunner::FromHardwareAccessFunction(uint32_t eip) const {
  for (const Range &r : accessFunctions_)
    if (eip >= r.start && eip < r.end) return true;
  return false;
}

// ---- Hooks ------------------------------------------------------------------------------

// The emulator's callbacks are C frames without unwind information: nothing may be thrown
// through them, and no jump may cross them. What a device model signals (a reset) is
// caught here (the handler makes a HostBoundary below rethrow rather than jump), the
// emulator is stopped, and Call() continues the signal in host code.
template <typename F>
void ImageRunner::Guarded(F &&f) {
  // Once a stop is asked for, later callbacks of the same run do nothing, so the first signal is
  // the one that gets reported.
  if (stopping_) return;
  detail::HandlerScope handler(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  try {
    f();
  } catch (...) {
    pending_ = std::current_exception();
    stopping_ = true;
    uc_emu_stop(uc_);
  }
}

// Notes a fault for RunUntilReturn() to raise. The first one wins, and like Guarded() it only asks
// the emulator to stop, as raising it here would cross the emulator's frames.
void ImageRunner::StopWith(const std::string &fault) {
  if (stopping_) return;
  fault_ = fault;
  stopping_ = true;
  uc_emu_stop(uc_);
}

// Does the work of an instruction the emulator must not execute itself. The hook runs before the
// instruction; the host's function of the same purpose supplies the effect, the registers are set
// as the processor would, and EIP is moved past it.
void ImageRunner::OnSpecial(const SpecialSite &site) {
  if (stopping_) return;
  // The length includes the prefixes, so this is the address after the whole instruction.
  const uint32_t next = site.address + site.length;
  switch (site.kind) {
    case Special::ReadMsr:
      Guarded([&] {
        const uint64_t v = ArchReadMsr(Reg(UC_X86_REG_ECX));
        // RDMSR returns its 64 bits in two halves: 0x0000000112345678 gives EAX 0x12345678 and EDX
        // 1.
        SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(v));
        SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(v >> 32));
      });
      break;
    case Special::WriteMsr:
      Guarded([&] {
        ArchWriteMsr(Reg(UC_X86_REG_ECX), (uint64_t(Reg(UC_X86_REG_EDX)) << 32) | Reg(UC_X86_REG_EAX));
      });
      break;
    case Special::ReadTsc:
      Guarded([&] {
        const uint64_t v = ArchReadTsc();
        SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(v));
        SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(v >> 32));
      });
      break;
    case Special::Pause:
      Guarded([&] { ArchCpuPause(); });
      break;
    case Special::Halt:
      Guarded([&] { ArchDeadLoop(); });
      break;
    case Special::Unsupported:
      StopWith("the instruction at " + DescribeInstruction(site.address) +
               " reads a counter the runner does not model (only RDTSC reads the time-stamp counter)");
      return;
  }
  // After a signal or a fault EIP stays on the instruction, so a description made later still
  // points at it.
  if (!stopping_) SetReg(UC_X86_REG_EIP, next);
}

// The emulator then refuses to fetch from the host function, and Call() calls it as it
// calls every host function the image calls.
void ImageRunner::OnRedirect(uint32_t to) {
  if (!stopping_) SetReg(UC_X86_REG_EIP, to);
}

bool ImageRunner::Redirect(uint32_t function, const void *to) {
  // `function` has to be the address of the function's first instruction. There ESP still points
  // at the return address, which is the layout CallHost() and RunUntilReturn() expect.
  if (!Ready() || !image_->IsCode(function)) return false;
  redirects_.push_back(std::make_unique<RedirectHook>(RedirectHook{this, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(to))}));
  uc_hook h;
  return uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(HookRedirect), redirects_.back().get(), function,
                     function) == UC_ERR_OK;
}

uint32_t ImageRunner::OnIn(uint32_t port, int size) {
  // All ones is what the image would read if the access is cut short by a signal.
  uint32_t value = ~0u;
  Guarded([&] {
    // An x86 port number has 16 bits. The operand size picks the access width, because a device
    // may react differently to one 32-bit read than to four 8-bit ones.
    const auto p = static_cast<uint16_t>(port);
    value = size == 1 ? ArchIoRead8(p) : size == 2 ? ArchIoRead16(p) : ArchIoRead32(p);
  });
  return value;
}

void ImageRunner::OnOut(uint32_t port, int size, uint32_t value) {
  Guarded([&] {
    const auto p = static_cast<uint16_t>(port);
    if (size == 1)
      ArchIoWrite8(p, static_cast<uint8_t>(value));
    else if (size == 2)
      ArchIoWrite16(p, static_cast<uint16_t>(value));
    else
      ArchIoWrite32(p, value);
  });
}

void ImageRunner::OnCpuid() {
  Guarded([&] {
    // Both EAX and ECX go in, as some CPUID leaves take a subleaf in ECX; the four results come
    // back in the order EAX, EBX, ECX, EDX.
    UINT32 regs[4];
    ArchCpuid(Reg(UC_X86_REG_EAX), Reg(UC_X86_REG_ECX), regs);
    SetReg(UC_X86_REG_EAX, regs[0]);
    SetReg(UC_X86_REG_EBX, regs[1]);
    SetReg(UC_X86_REG_ECX, regs[2]);
    SetReg(UC_X86_REG_EDX, regs[3]);
  });
}

// Runs before the bus callback of the same access and judges it by the instruction that makes it.
// A stray access stops the run with a fault.
void ImageRunner::OnBusAccessCheck(bool write, uint64_t address, int size) {
  if (stopping_) return;
  const uint32_t eip = Eip();
  // Set anew for each access. The stop request does not cancel the access under way, so
  // OnBusRead() and OnBusWrite() look at this flag and keep a stray one from reaching a device.
  strayAccess_ = !FromHardwareAccessFunction(eip);
  if (strayAccess_)
    StopWith(std::string(write ? "a write of " : "a read of ") + std::to_string(size) + " bytes at " + Hex(address) +
             " by the instruction at " + DescribeInstruction(eip) +
             " reaches no memory the image may use (only its hardware-access functions reach the bus)");
}

uint64_t ImageRunner::OnBusRead(uint64_t address, unsigned size) {
  uint64_t value = ~0ull;
  if (strayAccess_) return value;
  const auto a = static_cast<UINTN>(address);
  // The width is passed on unchanged, so one access by the image stays one access on the bus.
  // Widths other than 1, 2, 4 and 8 become a fault.
  Guarded([&] {
    switch (size) {
      case 1: value = ArchMmioRead8(a); break;
      case 2: value = ArchMmioRead16(a); break;
      case 4: value = ArchMmioRead32(a); break;
      case 8: value = ArchMmioRead64(a); break;
      default: StopWith("a read of " + std::to_string(size) + " bytes at " + Hex(address) + " the bus cannot route");
    }
  });
  return value;
}

void ImageRunner::OnBusWrite(uint64_t address, unsigned size, uint64_t value) {
  if (strayAccess_) return;
  const auto a = static_cast<UINTN>(address);
  Guarded([&] {
    switch (size) {
      case 1: ArchMmioWrite8(a, static_cast<uint8_t>(value)); break;
      case 2: ArchMmioWrite16(a, static_cast<uint16_t>(value)); break;
      case 4: ArchMmioWrite32(a, static_cast<uint32_t>(value)); break;
      case 8: ArchMmioWrite64(a, value); break;
      default: StopWith("a write of " + std::to_string(size) + " bytes at " + Hex(address) + " the bus cannot route");
    }
  });
}

void ImageRunner::OnInterrupt(uint32_t number) {
  // Any interrupt or exception ends the run here as a fault; the image's own handlers are not
  // entered.
  StopWith(std::string("processor exception ") + std::to_string(number) + " (" + InterruptName(number) +
           ") at the instruction at " + DescribeInstruction(Eip()));
}

// Only writes down what happened, in lastBadAccess_. The emulator stops by itself because
// HookBadAccess() returns false, and RunUntilReturn() raises the text.
void ImageRunner::OnBadAccess(int type, uint64_t address, int size) {
  const char *what = "an access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED: what = "a read of unmapped memory"; break;
    case UC_MEM_WRITE_UNMAPPED: what = "a write to unmapped memory"; break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT: return;  // a call into host code, or to nowhere: Call() decides
    case UC_MEM_READ_PROT: what = "a read of protected memory"; break;
    case UC_MEM_WRITE_PROT: what = "a write to read-only memory"; break;
    default: break;
  }
  // An address within 1 MB below the stack's base is taken for a stack overflow, and the message
  // says so.
  const bool underStack = address < kTempRamStackBase && address >= kTempRamStackBase - 0x00100000u;
  lastBadAccess_ = std::string(what) + " (" + std::to_string(size) + " bytes at " + Hex(address) +
                   (underStack ? ", under the module's stack: it overflowed" : "") + ") by the instruction at " +
                   DescribeInstruction(Eip());
}

// ---- Calls -----------------------------------------------------------------------------

uint64_t ImageRunner::Call(uintptr_t address, const uint32_t *words, size_t count) {
  if (!Ready()) SignalFault("the image runner is not ready: " + error_);
  // A nested call (from a host function the image called) runs below the caller's stack
  // pointer and gives the caller its registers back afterwards.
  uc_context *saved = nullptr;
  uint32_t esp;
  if (depth_ > 0) {
    uc_context_alloc(uc_, &saved);
    uc_context_save(uc_, saved);
    esp = Reg(UC_X86_REG_ESP);
  } else {
    esp = static_cast<uint32_t>(kTempRamStackBase + kTempRamStackSize - kStackSlack);
    // The limit is the table's size less one: 256 gates of 8 bytes are 2048 bytes, so 0x7FF. Only
    // the outermost call sets it; nested calls run with what is there.
    uc_x86_mmr idtr{0, machine_.IdtBase(), 0x7FF, 0};
    uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr);
  }
  esp -= static_cast<uint32_t>(4 * count);
  // Rounding down comes after room is made for the arguments, so the first argument is the aligned
  // one. From 0x1000 with three words: 0xFF4, rounded to 0xFF0, and the return address goes to
  // 0xFEC.
  esp &= ~15u;  // 16-byte aligned at the call, as the convention asks
  if (!InTempRam(esp - 4, 4 * count + 4)) SignalFault("the image's stack pointer " + Hex(esp) + " left its stack");
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(esp)), words, 4 * count);
  esp -= 4;
  const auto back = static_cast<uint32_t>(kTempRamRunnerPage);
  std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(esp)), &back, 4);
  SetReg(UC_X86_REG_ESP, esp);
  // Bit 1 of EFLAGS always reads as one; the others start clear, among them the direction flag,
  // which the C convention wants clear on entry.
  SetReg(UC_X86_REG_EFLAGS, 0x2);

  // Undoes the call in a destructor so that it also happens when RunUntilReturn() is left by an
  // exception. Its --depth_ pairs with the ++depth_ below.
  struct Restore {
    ImageRunner &r;
    uc_context *saved;
    ~Restore() {
      --r.depth_;
      if (saved) {
        uc_context_restore(r.uc_, saved);
        uc_context_free(saved);
      }
    }
  } restore{*this, saved};
  ++depth_;
  return RunUntilReturn(static_cast<uint32_t>(address));
}

// Alternates between the emulator and host functions until the image returns to the runner's page.
// The order of the checks after each stop matters: signals and faults noted by callbacks come
// first, since they explain the stop better than the emulator's error code.
uint64_t ImageRunner::RunUntilReturn(uint32_t eip) {
  for (;;) {
    // Left over from the previous run, stopping_ would silence every callback of this one.
    stopping_ = false;
    strayAccess_ = false;
    lastBadAccess_.clear();
    const uc_err err = uc_emu_start(uc_, eip, kTempRamRunnerPage, 0, 0);
    if (pending_) {
      // Cleared before rethrowing, otherwise the next call into the image would raise the same
      // exception again.
      std::exception_ptr e = pending_;
      pending_ = nullptr;
      std::rethrow_exception(e);
    }
    if (!fault_.empty()) {
      std::string f = fault_;
      // Same rule as for pending_: the loop's start does not reset fault_, so it has to be empty
      // before this function is left.
      fault_.clear();
      SignalFault(f);
    }
    eip = Eip();
    if (err == UC_ERR_OK && eip == kTempRamRunnerPage)
      return (uint64_t(Reg(UC_X86_REG_EDX)) << 32) | Reg(UC_X86_REG_EAX);
    // The image's call has already pushed its return address when the fetch is refused, so the
    // host function is run here in its place, with the emulator at rest.
    if ((err == UC_ERR_FETCH_PROT || err == UC_ERR_FETCH_UNMAPPED) && IsHostCode(eip)) {
      const uint64_t result = CallHost(eip);
      // Read after the host function is done: it may have called back into the image, and Call()
      // has by then put this caller's registers back.
      const uint32_t esp = Reg(UC_X86_REG_ESP);
      uint32_t back;
      std::memcpy(&back, reinterpret_cast<const void *>(static_cast<uintptr_t>(esp)), 4);
      // All 64 bits are handed over; a caller that expects a 32-bit result looks at EAX only, and
      // EDX is free for a callee to change.
      SetReg(UC_X86_REG_EAX, static_cast<uint32_t>(result));
      SetReg(UC_X86_REG_EDX, static_cast<uint32_t>(result >> 32));
      // Plays the part of the host function's RET: the return address is popped, the arguments
      // stay for the caller to remove.
      SetReg(UC_X86_REG_ESP, esp + 4);
      eip = back;
      continue;
    }
    if (err == UC_ERR_FETCH_PROT || err == UC_ERR_FETCH_UNMAPPED) {
      const uint32_t esp = Reg(UC_X86_REG_ESP);
      uint32_t back = 0;
      // A wild jump may come with a broken stack pointer, so the word is read only if it lies in
      // temporary RAM; otherwise the message shows return address 0.
      if (InTempRam(esp, 4)) std::memcpy(&back, reinterpret_cast<const void *>(static_cast<uintptr_t>(esp)), 4);
      SignalFault("the image jumped to " + Hex(eip) + ", where there is no code (return address " +
                  image_->Describe(back) + ")");
    }
    if (!lastBadAccess_.empty()) SignalFault(lastBadAccess_);
    if (err == UC_ERR_INSN_INVALID) SignalFault("the emulator cannot execute the instruction at " + DescribeInstruction(eip));
    // No error, yet not at the runner's page: the run was ended at a place where the call is not
    // complete.
    if (err == UC_ERR_OK) SignalFault("the emulator stopped at the instruction at " + DescribeInstruction(eip));
    SignalFault(std::string("the emulator stopped (") + uc_strerror(err) + ") at the instruction at " +
                DescribeInstruction(eip));
  }
}

uint64_t ImageRunner::CallHost(uint32_t function) {
  const uint32_t esp = Reg(UC_X86_REG_ESP);
  uint32_t w[kHostCallWords] = {};
  for (size_t i = 0; i < kHostCallWords; ++i) {
    // ESP points at the return address, so with ESP 0x1000 word 0 is at 0x1004 and word 15 at
    // 0x1040. Words outside temporary RAM stay 0.
    const uint32_t at = esp + 4 + 4 * static_cast<uint32_t>(i);
    if (InTempRam(at, 4)) std::memcpy(&w[i], reinterpret_cast<const void *>(static_cast<uintptr_t>(at)), 4);
  }
  // Under the C convention the caller removes the arguments, so a function that takes
  // fewer than 16 words simply ignores the rest.
  using HostFunction = uint64_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
  auto f = reinterpret_cast<HostFunction>(static_cast<uintptr_t>(function));
  // The platform's services run the linked module's base library (frames without unwind
  // information): a reset signalled below them jumps to this guard, not past the runner.
  return CallModule(
      [&] { return f(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]); });
}

}  // namespace sim
