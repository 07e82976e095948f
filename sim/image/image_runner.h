// The image runner: executes the freestanding premem_init image in a 32-bit x86
// processor emulator (Debian's libunicorn) against the same simulated machine, PEI
// Foundation and platform the host build runs against.
//
// Memory. The guest sees the image at its link address (read-only, executable), the
// board's temporary RAM (sim/pei/temp_ram.h: HOB list, pool, the Foundation's services
// table and IDT, the platform's policy and board records, and the module's stack) at
// the same addresses as this process, and everything else as the simulated machine's
// bus (DRAM, memory-mapped registers, the PCI Express window). Only the image's
// hardware-access functions (base/arch.h, the functions named Arch...) may reach the
// bus; a load or store of any other code outside the image and temporary RAM is a stray
// pointer and stops the boot naming the address and the instruction. (An image without
// a symbol table cannot be told apart this way; there every access outside goes to the
// bus.)
//
// Instructions. IN/OUT and CPUID go to the machine through the emulator's instruction
// hooks. RDMSR, WRMSR, RDTSC, PAUSE and HLT cannot be hooked so in this emulator (the MSR
// instructions would read 0, RDTSC the host's clock), so loading finds every place in the
// image's code where such an instruction could start and puts a code hook there that
// does the access on the machine (the TSC is the virtual clock) and moves EIP past it.
// RDTSCP and the performance-counter read stop the boot.
//
// Calls. Host code calls module code through CallModuleFunction (sim/pei/module_call.h),
// which lands in Call(): the arguments go on the guest stack as the IA-32 C convention
// lays them out, with a return address in the runner's own page, and the emulator runs
// until the function returns there. The module calls the Foundation's services table,
// the platform's host services and any other host function through the pointers it was
// given: the emulator refuses to fetch from a host address, the runner sees that the
// address is host code, calls it with the top 16 stack words as arguments (extra ones
// are harmless under the C convention), puts EDX:EAX back and returns to the caller.
// Calls nest (a service calls a notify function which calls a service ...).
//
// Endings. A reset or dead loop signalled while the emulator runs (a device model, the
// HLT hook) stops it and continues as the same signal in host code, so a boot of the
// image ends as the host build's does. A processor fault, an instruction the emulator
// cannot execute, an access to nothing or a call to nowhere ends the boot as a fault
// (sim::SignalFault) whose text names the address and the instruction.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sim/hw/machine.h"
#include "sim/image/module_image.h"
#include "sim/pei/module_call.h"

struct uc_struct;

namespace sim {

class ImageRunner : public ModuleExecutor {
 public:
  // Maps the image (its range must be free in this process: ImageRangeFree) and builds
  // the emulated processor. When that fails, Ready() is false and Error() says why.
  ImageRunner(Machine &machine, std::shared_ptr<const ModuleImage> image);
  ~ImageRunner() override;
  ImageRunner(const ImageRunner &) = delete;
  ImageRunner &operator=(const ImageRunner &) = delete;

  bool Ready() const { return uc_ != nullptr; }
  const std::string &Error() const { return error_; }
  const ModuleImage &image() const { return *image_; }

  bool Owns(uintptr_t address) const override;
  uint64_t Call(uintptr_t address, const uint32_t *words, size_t count) override;

  // Every call of the image's function at `function` goes to the host function `to`
  // instead (with the same arguments and return), as a linker's wrap does for the
  // module linked into the host build.
  bool Redirect(uint32_t function, const void *to);

  // Hooks (public for the emulator's C callbacks).
  enum class Special : uint8_t { ReadMsr, WriteMsr, ReadTsc, Pause, Halt, Unsupported };
  struct SpecialSite {
    uint32_t address;
    Special kind;
    uint8_t length;
  };
  struct SiteHook {
    ImageRunner *runner;
    SpecialSite site;
  };
  struct BusRegion {
    ImageRunner *runner;
    uint64_t base;
  };
  struct RedirectHook {
    ImageRunner *runner;
    uint32_t to;
  };
  void OnSpecial(const SpecialSite &site);
  void OnRedirect(uint32_t to);
  uint32_t OnIn(uint32_t port, int size);
  void OnOut(uint32_t port, int size, uint32_t value);
  void OnCpuid();
  uint64_t OnBusRead(uint64_t address, unsigned size);
  void OnBusWrite(uint64_t address, unsigned size, uint64_t value);
  void OnBusAccessCheck(bool write, uint64_t address, int size);
  void OnInterrupt(uint32_t number);
  void OnBadAccess(int type, uint64_t address, int size);

 private:
  struct Range {
    uint64_t start, end;
  };
  bool MapImageHere();
  bool BuildEmulator();
  std::vector<SpecialSite> FindSpecialSites() const;
  bool IsHostCode(uint32_t address) const;
  bool FromHardwareAccessFunction(uint32_t eip) const;
  uint32_t Eip() const;
  uint32_t Reg(int id) const;
  void SetReg(int id, uint32_t value);
  std::string DescribeInstruction(uint32_t address) const;
  // Called in hooks: stops the emulator after what `f` signalled.
  template <typename F>
  void Guarded(F &&f);
  void StopWith(const std::string &fault);
  uint64_t RunUntilReturn(uint32_t eip);
  uint64_t CallHost(uint32_t function);

  Machine &machine_;
  std::shared_ptr<const ModuleImage> image_;
  std::string error_;
  uc_struct *uc_ = nullptr;
  void *hostImage_ = nullptr;  // the image mapped at its link address in this process
  size_t hostImageSize_ = 0;
  std::vector<Range> hostCode_;         // executable mappings of this process
  std::vector<Range> accessFunctions_;  // the image's Arch... functions
  bool checkBusAccesses_ = false;
  std::vector<std::unique_ptr<SiteHook>> siteHooks_;
  std::vector<std::unique_ptr<BusRegion>> regions_;
  std::vector<std::unique_ptr<RedirectHook>> redirects_;
  int depth_ = 0;
  bool stopping_ = false;       // a hook asked the emulator to stop
  bool strayAccess_ = false;    // the access the hook just saw must not reach the bus
  std::exception_ptr pending_;  // what a hook caught, continued after the stop
  std::string fault_;           // why the emulator was stopped, for SignalFault
  std::string lastBadAccess_;       // what the emulator's unmapped/protection hook saw
};

}  // namespace sim
