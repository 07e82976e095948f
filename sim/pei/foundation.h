// The simulated PEI Foundation: the PEI services table, the PPI and notify database
// with PI callback/dispatch semantics, the HOB list in temporary RAM, pool and page
// allocation, permanent-memory installation, status codes and resets.
//
// Setting up a boot:
//
//   sim::Machine machine(seed);
//   sim::MachineScope machineScope(machine);
//   sim::FoundationConfig config;
//   config.bootMode = BOOT_ON_S3_RESUME;
//   sim::Foundation foundation(machine, config);   // becomes Foundation::Current() and
//                                                  // puts the services pointer below the IDT
//   sim::RunOutcome out = sim::RunGuarded([&] {
//     foundation.RunPeim(ModuleEntry);                         // the module under test
//     foundation.RunPeim([&] { /* platform PEIM: install the policy PPI ... */
//                              return EFI_SUCCESS; }, "platform");
//   });
//   if (out.Reset()) ...; foundation.MemoryInstalls(), foundation.StatusCodes(), ...
//
// RunPeim calls a PEIM entry the way the dispatcher does and, when it returns, performs
// a pending switch to permanent memory and processes dispatch notifies. Host code acting
// as a PEIM uses the services through PeiServices() exactly like module code does.
//
// Memory: temporary RAM is a host buffer (config.tempRamSize bytes, 4 KB aligned: the
// caller's config.tempRam, else one at a fixed host address when that is free, so that
// addresses the module stores in HOBs repeat from run to run, else one of the
// Foundation's own) that holds the HOB list (growing up from the PHIT) and early AllocatePages (taken down from
// its top); HOB, pool and early-page addresses are host addresses the module may
// dereference. After InstallPeiMemory, AllocatePages returns simulated physical
// addresses from the top of the installed range (reach them through the machine). The
// HOB list and pool stay in the host buffer after the memory switch.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pi/hob.h"
#include "pi/pei.h"
#include "sim/hw/machine.h"
#include "sim/pei/guard.h"

namespace sim {

std::string GuidToString(const EFI_GUID &guid);  // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"
// Name of a GUID from include/guids.h (empty when unknown).
std::string GuidName(const EFI_GUID &guid);
std::string DescribeGuid(const EFI_GUID &guid);  // the name, or the string form
bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b);
// The optional GUID after the null-terminated UTF-16 string of ResetSystem2 data.
std::optional<EFI_GUID> ResetDataGuid(const std::vector<uint8_t> &resetData);

struct FoundationConfig {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  uint32_t tempRamSize = 256 * 1024;  // HOB list, pool and early pages
  // Where that temporary RAM is: tempRamSize bytes rounded up to whole pages (at least
  // two), 4 KB aligned, owned by the caller and outliving the Foundation (the boot
  // runner places it in the board's temporary RAM, sim/pei/temp_ram.h). Null: a buffer
  // of the Foundation's own.
  uint8_t *tempRam = nullptr;
  uint32_t stackSize = 128 * 1024;    // the permanent-memory stack built at the memory switch
  // Temporary RAM content at start; not zero, like real cache-as-RAM, so that code
  // relying on unzeroed pool shows up.
  uint8_t tempRamFill = 0xCC;
  // When set, the ResetSystem/ResetSystem2 services call an installed Reset/Reset2 PPI
  // (as the PI Foundation does) and only end the boot themselves if it returns.
  // When clear, they record the reset and end the boot at once.
  bool resetThroughPpi = false;
  // When clear, ReportStatusCode returns EFI_NOT_AVAILABLE_YET (no provider) but still
  // records the code.
  bool statusCodeProvider = true;
  // Longest descriptor list InstallPpi/NotifyPpi walks before it gives up on a list
  // without TERMINATE_LIST.
  uint32_t maxListLength = 512;
};

enum class NotifyKind { Callback, Dispatch };

struct PpiRecord {
  EFI_GUID guid;
  const EFI_PEI_PPI_DESCRIPTOR *descriptor;
  void *ppi;
  uint64_t time_ps;
  bool reinstall;  // installed by ReInstallPpi in place of an older descriptor
};

struct NotifyRecord {  // one notify function call
  EFI_GUID guid;
  NotifyKind kind;
  const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor;
  void *ppi;
  uint64_t time_ps;
  bool returned = false;  // false while the call runs, or when a reset ended it
  EFI_STATUS status = 0;  // what the notify function returned (PEI itself ignores it)
};

struct StatusCodeRecord {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  uint32_t instance;
  std::optional<EFI_GUID> callerId;
  std::vector<uint8_t> data;  // the whole EFI_STATUS_CODE_DATA block (header + data), if any
  uint64_t time_ps;
};

struct ResetRecord {  // a ResetSystem / ResetSystem2 service call, or (boot runner) a hardware reset
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  std::vector<uint8_t> data;
  bool legacy;  // ResetSystem (no type: recorded as cold)
  uint64_t time_ps;
  std::string source = "";     // "ResetSystem", "ResetSystem2", or what the hardware names
  uint32_t value = 0;          // the reset type asked for, or the value the hardware took
  bool globalEnable = false;   // the chipset's global-reset enable was set
  std::vector<uint32_t> listeners = {};  // reset types the listeners were told before it, in order
};

struct MemoryInstallRecord {
  EFI_PHYSICAL_ADDRESS begin;
  uint64_t length;
  EFI_STATUS status;
  bool ignored;  // a second call: ignored, success
  uint64_t time_ps;
};

struct PageAllocationRecord {
  EFI_MEMORY_TYPE type;
  uint32_t pages;
  EFI_PHYSICAL_ADDRESS address;
  bool permanent;  // from the installed memory (a simulated physical address)
};

// A line of the live boot log.
struct FoundationEvent {
  enum class Kind {
    PeimStart, PeimEnd, PpiInstalled, PpiReinstalled, NotifyRegistered, NotifyFired, BootModeSet,
    HobCreated, PoolAllocated, PagesAllocated, MemoryInstalled, MemorySwitched, StatusCode, Reset, Error
  };
  Kind kind;
  uint64_t time_ps;
  std::string text;
};

class Foundation {
 public:
  explicit Foundation(Machine &machine, FoundationConfig config = {});
  ~Foundation();
  Foundation(const Foundation &) = delete;
  Foundation &operator=(const Foundation &) = delete;

  // The Foundation the services table functions act on (the most recently built one).
  static Foundation *Current();

  // What a PEIM receives; the same pointer sits in the 4 bytes below the IDT base.
  const EFI_PEI_SERVICES **PeiServices() { return &tablePointer_; }
  const EFI_PEI_SERVICES &Table() const { return table_; }
  Machine &machine() { return machine_; }
  const FoundationConfig &config() const { return config_; }

  // ---- Dispatcher ---------------------------------------------------------------------
  // Calls the entry, then the end-of-PEIM processing (memory switch, dispatch notifies).
  EFI_STATUS RunPeim(EFI_PEIM_ENTRY_POINT entry, EFI_PEI_FILE_HANDLE fileHandle = nullptr,
                     const std::string &name = "PEIM");
  EFI_STATUS RunPeim(const std::function<EFI_STATUS()> &body, const std::string &name = "host PEIM");
  // The end-of-PEIM processing on its own: a pending memory switch, then dispatch
  // notifies until nothing new appears.
  void ProcessPendingWork();

  // ---- State --------------------------------------------------------------------------
  EFI_BOOT_MODE BootMode() const;
  void SetBootMode(EFI_BOOT_MODE mode);  // as the harness: not logged as a service call
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return phit_; }
  void *HobList() const { return phit_; }
  uint32_t HobFreeBytes() const;  // between the end of the HOB list and the free top
  // All HOBs in order (type 0 = every type), the end-of-list HOB excluded.
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs(uint16_t type = 0) const;
  // GUID-extension HOBs with this name, in order.
  std::vector<const EFI_HOB_GUID_TYPE *> GuidHobs(const EFI_GUID &name) const;
  bool MemoryInstalled() const { return memoryInstalled_; }  // InstallPeiMemory accepted
  bool MemorySwitched() const { return memorySwitched_; }    // the switch has happened
  EFI_PHYSICAL_ADDRESS MemoryBegin() const { return memoryBegin_; }
  uint64_t MemoryLength() const { return memoryLength_; }

  // ---- Records ------------------------------------------------------------------------
  const std::vector<PpiRecord> &InstalledPpis() const { return installed_; }  // install order
  bool IsPpiInstalled(const EFI_GUID &guid) const;
  size_t CountPpis(const EFI_GUID &guid) const;  // instances currently in the database
  const std::vector<NotifyRecord> &FiredNotifies() const { return fired_; }
  size_t CountFired(const EFI_GUID &guid, NotifyKind kind) const;
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> &CallbackNotifies() const { return callbacks_; }
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> &DispatchNotifies() const { return dispatches_; }
  const std::vector<StatusCodeRecord> &StatusCodes() const { return statusCodes_; }
  const std::vector<ResetRecord> &Resets() const { return resets_; }
  const std::vector<MemoryInstallRecord> &MemoryInstalls() const { return memoryInstalls_; }
  const std::vector<PageAllocationRecord> &PageAllocations() const { return pageAllocations_; }
  const std::vector<EFI_BOOT_MODE> &BootModeSets() const { return bootModeSets_; }  // SetBootMode calls
  const std::vector<FoundationEvent> &Events() const { return events_; }
  void SetEventCallback(std::function<void(const FoundationEvent &)> callback) { eventCallback_ = std::move(callback); }

  // ---- Service implementations (the table's functions call these) --------------------
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *list);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *oldPpi, const EFI_PEI_PPI_DESCRIPTOR *newPpi);
  EFI_STATUS LocatePpi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor, void **ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *list);
  EFI_STATUS GetBootMode(EFI_BOOT_MODE *mode);
  EFI_STATUS SetBootModeService(EFI_BOOT_MODE mode);
  EFI_STATUS GetHobList(void **hobList);
  EFI_STATUS CreateHob(UINT16 type, UINT16 length, void **hob);
  EFI_STATUS InstallPeiMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length);
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS AllocatePool(UINTN size, void **buffer);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                              const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data);
  EFI_STATUS ResetSystem();
  void ResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, void *data);

 private:
  struct PpiEntry {
    const EFI_PEI_PPI_DESCRIPTOR *descriptor;
  };
  void Emit(FoundationEvent::Kind kind, const std::string &text);
  void RunNotifies(NotifyKind kind, size_t ppiStart, size_t ppiEnd, size_t notifyStart, size_t notifyEnd);
  void CallNotify(NotifyKind kind, const EFI_PEI_NOTIFY_DESCRIPTOR *notify, const EFI_PEI_PPI_DESCRIPTOR *ppi);
  void ProcessDispatchNotifies();
  void SwitchToPermanentMemory();
  EFI_STATUS BuildMemoryAllocationHob(const EFI_GUID *name, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                      EFI_MEMORY_TYPE type);

  Machine &machine_;
  FoundationConfig config_;
  Foundation *previous_;
  EFI_PEI_SERVICES table_{};
  const EFI_PEI_SERVICES *tablePointer_ = &table_;
  // The IDT lives in the Foundation object, so a Foundation placed in temporary RAM has
  // its services table, its table pointer and the IDT there too.
  static constexpr size_t kIdtBytes = 256 * 8;
  alignas(8) uint8_t idt_[kIdtBytes + 8] = {};
  uintptr_t previousIdtBase_ = 0;
  uintptr_t idtBase_ = 0;
  std::unique_ptr<uint8_t[]> tempRamAlloc_;  // when the fixed address was taken
  void *tempRamMap_ = nullptr;               // at the fixed address
  size_t tempRamMapSize_ = 0;
  uint8_t *tempRam_ = nullptr;
  EFI_HOB_HANDOFF_INFO_TABLE *phit_ = nullptr;

  std::vector<PpiEntry> ppis_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> callbacks_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> dispatches_;
  size_t lastDispatchedPpi_ = 0;
  size_t lastDispatchedNotify_ = 0;

  bool memoryInstalled_ = false;
  bool memorySwitched_ = false;
  EFI_PHYSICAL_ADDRESS memoryBegin_ = 0;
  uint64_t memoryLength_ = 0;
  EFI_PHYSICAL_ADDRESS permanentFreeTop_ = 0;
  EFI_PHYSICAL_ADDRESS permanentFreeBottom_ = 0;
  EFI_PEI_PPI_DESCRIPTOR memoryDiscoveredPpi_{};

  std::vector<PpiRecord> installed_;
  std::vector<NotifyRecord> fired_;
  std::vector<StatusCodeRecord> statusCodes_;
  std::vector<ResetRecord> resets_;
  std::vector<MemoryInstallRecord> memoryInstalls_;
  std::vector<PageAllocationRecord> pageAllocations_;
  std::vector<EFI_BOOT_MODE> bootModeSets_;
  std::vector<FoundationEvent> events_;
  std::function<void(const FoundationEvent &)> eventCallback_;
};

}  // namespace sim
