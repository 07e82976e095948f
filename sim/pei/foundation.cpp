/*
 * Plays the PEI Foundation for module code: services table, HOB list in temporary RAM, PPI
 * database, page and pool allocation, and resets. A service call enters through a Svc function,
 * which runs the matching method of the current Foundation inside HostBoundary; entry points,
 * notify functions and reset PPIs are called the other way, through CallModule. RunPeim runs a
 * module and then the work that was put off, namely the switch to installed memory and the
 * dispatch notifies, while callback notifies run inside the service call that triggers them.
 * Actions are recorded with the machine's time for the harness to inspect.
 */
#include "sim/pei/foundation.h"

#include <sys/mman.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "guids.h"
#include "sim/pei/module_call.h"

namespace sim {
namespace {

// The service functions ignore the services pointer they are given and find their object through
// this variable, so one Foundation serves the process at a time.
Foundation *g_current = nullptr;

constexpr uint64_t kPage = 4096;
// Where temporary RAM goes when that part of the host's address space is free: far from
// the executable, the heap, the libraries and the sanitizers' shadow memory.
constexpr uintptr_t kTemporaryRamAddress = 0x7E000000;

Foundation &F() {
  if (g_current == nullptr) {
    fprintf(stderr, "sim: PEI service called with no Foundation\n");
    abort();
  }
  return *g_current;
}

std::string Hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)v);
  return buf;
}

// ---- The services table functions: module code enters host code here ------------------

EFI_STATUS EFIAPI SvcInstallPpi(PS, const EFI_PEI_PPI_DESCRIPTOR *list) {
  return HostBoundary([&] { return F().InstallPpi(list); });
}
EFI_STATUS EFIAPI SvcReInstallPpi(PS, const EFI_PEI_PPI_DESCRIPTOR *oldPpi, const EFI_PEI_PPI_DESCRIPTOR *newPpi) {
  return HostBoundary([&] { return F().ReInstallPpi(oldPpi, newPpi); });
}
EFI_STATUS EFIAPI SvcLocatePpi(PS, const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                               void **ppi) {
  return HostBoundary([&] { return F().LocatePpi(guid, instance, descriptor, ppi); });
}
EFI_STATUS EFIAPI SvcNotifyPpi(PS, const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  return HostBoundary([&] { return F().NotifyPpi(list); });
}
EFI_STATUS EFIAPI SvcGetBootMode(PS, EFI_BOOT_MODE *mode) {
  return HostBoundary([&] { return F().GetBootMode(mode); });
}
// Goes to SetBootModeService, which records the change and emits an event; plain SetBootMode does
// neither.
EFI_STATUS EFIAPI SvcSetBootMode(PS, EFI_BOOT_MODE mode) {
  return HostBoundary([&] { return F().SetBootModeService(mode); });
}
EFI_STATUS EFIAPI SvcGetHobList(PS, void **hobList) {
  return HostBoundary([&] { return F().GetHobList(hobList); });
}
EFI_STATUS EFIAPI SvcCreateHob(PS, UINT16 type, UINT16 length, void **hob) {
  return HostBoundary([&] { return F().CreateHob(type, length, hob); });
}
EFI_STATUS EFIAPI SvcInstallPeiMemory(PS, EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  return HostBoundary([&] { return F().InstallPeiMemory(begin, length); });
}
EFI_STATUS EFIAPI SvcAllocatePages(PS, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  return HostBoundary([&] { return F().AllocatePages(type, pages, memory); });
}
EFI_STATUS EFIAPI SvcAllocatePool(PS, UINTN size, void **buffer) {
  return HostBoundary([&] { return F().AllocatePool(size, buffer); });
}
// Copying and filling use no Foundation state, so these two work without a current Foundation. The
// length test keeps a null pointer with length 0 away from the C library, and memmove allows the
// ranges to overlap.
void EFIAPI SvcCopyMem(void *destination, const void *source, UINTN length) {
  if (length != 0) memmove(destination, source, length);
}
void EFIAPI SvcSetMem(void *buffer, UINTN size, UINT8 value) {
  if (size != 0) memset(buffer, value, size);
}
EFI_STATUS EFIAPI SvcReportStatusCode(PS, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                      const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  return HostBoundary([&] { return F().ReportStatusCode(type, value, instance, callerId, data); });
}
EFI_STATUS EFIAPI SvcResetSystem(PS) {
  return HostBoundary([&] { return F().ResetSystem(); });
}
void EFIAPI SvcResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, void *data) {
  HostBoundary([&] { F().ResetSystem2(type, status, size, data); });
}
// Pages are not given back: a range handed out by AllocatePages stays taken for the life of the
// Foundation.
EFI_STATUS EFIAPI SvcFreePages(PS, EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }
// Firmware-volume and shadow services: this Foundation has no firmware volumes. The
// stub takes no arguments, which is safe for any of them under cdecl.
EFI_STATUS EFIAPI SvcUnsupported() { return EFI_UNSUPPORTED; }

struct NamedGuid {
  const EFI_GUID *guid;
  const char *name;
};
// The text is the variable's own identifier, so renaming a GUID variable changes the event texts
// and what GuidName returns.
#define NAMED(g) {&g, #g}
// Searched from the front by GuidName. A GUID that is not listed still works everywhere; it is
// just shown in hexadecimal.
const NamedGuid kKnownGuids[] = {
    NAMED(SiliconPolicyPpiGuid), NAMED(SkipSiliconPreMemInitPpiGuid), NAMED(gEfiPeiMasterBootModePpiGuid),
    NAMED(TrustedExecutionCheckStartedPpiGuid), NAMED(TrustedExecutionCheckDonePpiGuid),
    NAMED(gPeiTpmInitializationDonePpiGuid), NAMED(gPeiTpmInitializedPpiGuid), NAMED(gEfiEndOfPeiSignalPpiGuid),
    NAMED(gEfiSecPlatformInformationPpiGuid), NAMED(gEfiPeiCapsulePpiGuid), NAMED(gEfiPeiSmbus2PpiGuid),
    NAMED(gEfiPeiReset2PpiGuid), NAMED(ChipsetResetPpiGuid), NAMED(ResetListenerPpiGuid), NAMED(WatchdogPpiGuid),
    NAMED(SpiFlashServicePpiGuid), NAMED(CoprocessorMessagingPpiGuid), NAMED(CoprocessorDramInitDonePpiGuid),
    NAMED(SavedTrainingDataHobGuid), NAMED(MemoryInfoHobGuid), NAMED(MemoryInitSummaryHobGuid),
    NAMED(gEfiSmmPeiSmramMemoryReserveGuid), NAMED(gEfiAcpiVariableGuid), NAMED(gEfiMemoryTypeInformationGuid),
    NAMED(HostBridgeDataHobGuid), NAMED(DisplayDetectHobGuid), NAMED(GraphicsPortPresetsHobGuid),
    NAMED(ChipsetRevisionHobGuid), NAMED(FirmwareTpmStartHobGuid), NAMED(gEfiHtBistHobGuid),
    NAMED(SmbusDeviceMapHobGuid), NAMED(TrustedExecutionHobGuid), NAMED(MemoryConfigGuid),
    NAMED(HostBridgePreMemConfigGuid), NAMED(HostServicesConfigGuid), NAMED(GraphicsConfigGuid),
    NAMED(ReservedRegionConfigGuid), NAMED(TrustedExecutionConfigGuid), NAMED(PcieLinkConfigGuid),
    NAMED(ProcessorConfigGuid), NAMED(ProcessorTuningConfigGuid), NAMED(CoprocessorConfigGuid),
    NAMED(SmbusConfigGuid), NAMED(SouthBridgeGeneralConfigGuid), NAMED(SouthBridgePowerConfigGuid),
    NAMED(SouthBridgeUnitConfigGuid), NAMED(WatchdogConfigGuid), NAMED(RootPortEnableConfigGuid),
    NAMED(HpetConfigGuid), NAMED(LpcDecodeConfigGuid), NAMED(SteppingCheckConfigGuid), NAMED(LanePhyConfigGuid),
    NAMED(PortPhyConfigGuid), NAMED(GlobalResetDataGuid), NAMED(ProcessorStatusCallerGuid),
    NAMED(gEfiPeiMemoryDiscoveredPpiGuid), NAMED(gEfiHobMemoryAllocStackGuid), NAMED(gEfiPeiResetPpiGuid),
    NAMED(CpuCrystalFrequencyHobGuid),
};
#undef NAMED

// The memory types AllocatePages accepts; for others it returns EFI_INVALID_PARAMETER.
bool PageTypeAllowed(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiACPIReclaimMemory:
    case EfiReservedMemoryType:
    case EfiACPIMemoryNVS:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- GUID helpers -----------------------------------------------------------------------

bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// The text is 36 characters, so it fits the buffer with its terminator.
std::string GuidToString(const EFI_GUID &g) {
  char buf[40];
  snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(g.Data1), unsigned(g.Data2),
           unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
  return buf;
}

// An unknown GUID gives an empty string, which DescribeGuid takes as the sign to print the digits
// instead.
std::string GuidName(const EFI_GUID &guid) {
  for (const auto &known : kKnownGuids)
    if (GuidEqual(*known.guid, guid)) return known.name;
  return "";
}

std::string DescribeGuid(const EFI_GUID &guid) {
  std::string name = GuidName(guid);
  return name.empty() ? GuidToString(guid) : name;
}

// Reset data is a null-terminated string of 16-bit characters with a GUID behind it. For the bytes
// 41 00 00 00 and 16 more, the loop stops at offset 2, the GUID starts at 4, and 20 - 4 = 16 bytes
// are just enough. Without a terminator the offset ends past the data and the result is empty.
std::optional<EFI_GUID> ResetDataGuid(const std::vector<uint8_t> &data) {
  size_t i = 0;
  while (i + 1 < data.size() && (data[i] != 0 || data[i + 1] != 0)) i += 2;
  i += 2;  // past the terminator
  if (i > data.size() || data.size() - i < sizeof(EFI_GUID)) return std::nullopt;
  EFI_GUID guid;
  memcpy(&guid, data.data() + i, sizeof guid);
  return guid;
}

// ---- Construction -----------------------------------------------------------------------

Foundation *Foundation::Current() { return g_current; }

Foundation::Foundation(Machine &machine, FoundationConfig config)
    : machine_(machine), config_(config), previous_(g_current) {
  // Foundations may nest: the one current before is kept in previous_ and comes back in the
  // destructor, so they have to be destroyed in reverse order of construction.
  g_current = this;

  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.Revision = PEI_SERVICES_REVISION;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = SvcInstallPpi;
  table_.ReInstallPpi = SvcReInstallPpi;
  table_.LocatePpi = SvcLocatePpi;
  table_.NotifyPpi = SvcNotifyPpi;
  table_.GetBootMode = SvcGetBootMode;
  table_.SetBootMode = SvcSetBootMode;
  table_.GetHobList = SvcGetHobList;
  table_.CreateHob = SvcCreateHob;
  void *unsupported = reinterpret_cast<void *>(SvcUnsupported);
  table_.FfsFindNextVolume = unsupported;
  table_.FfsFindNextFile = unsupported;
  table_.FfsFindSectionData = unsupported;
  table_.InstallPeiMemory = SvcInstallPeiMemory;
  table_.AllocatePages = SvcAllocatePages;
  table_.AllocatePool = SvcAllocatePool;
  table_.CopyMem = SvcCopyMem;
  table_.SetMem = SvcSetMem;
  table_.ReportStatusCode = SvcReportStatusCode;
  table_.ResetSystem = SvcResetSystem;
  // These two are null, so a module cannot use the table for port or PCI configuration access.
  table_.CpuIo = nullptr;
  table_.PciCfg = nullptr;
  table_.FfsFindFileByName = unsupported;
  table_.FfsGetFileInfo = unsupported;
  table_.FfsGetVolumeInfo = unsupported;
  table_.RegisterForShadow = unsupported;
  table_.FindSectionData3 = unsupported;
  table_.FfsGetFileInfo2 = unsupported;
  table_.ResetSystem2 = SvcResetSystem2;
  table_.FreePages = SvcFreePages;

  // The IA-32 convention: the 4 bytes below the IDT base hold the services pointer.
  uintptr_t base = reinterpret_cast<uintptr_t>(idt_) + 8;
  const EFI_PEI_SERVICES **services = PeiServices();
  // The base lies 8 bytes into idt_, which leaves room for the pointer below it: a 4-byte pointer
  // takes bytes 4 to 7, an 8-byte one bytes 0 to 7.
  memcpy(reinterpret_cast<void *>(base - sizeof(services)), &services, sizeof(services));
  previousIdtBase_ = machine_.IdtBase();
  idtBase_ = base;
  machine_.SetIdtBase(base);

  // Temporary RAM: the PHIT, then the end-of-list HOB; free memory up to the top.
  uint32_t size = (config_.tempRamSize + uint32_t(kPage - 1)) & ~uint32_t(kPage - 1);
  // In a single page the handoff table would leave less than a page free, and no page allocation
  // could succeed. The rounding above turns a request for 5000 bytes into 8192.
  if (size < 2 * kPage) size = 2 * kPage;
  // Memory supplied by the caller must hold the rounded size, because that much is filled below,
  // and must start on a page boundary for page allocations to be aligned. It stays the caller's to
  // free.
  if (config_.tempRam != nullptr) {
    tempRam_ = config_.tempRam;
  } else if (void *fixed = mmap(reinterpret_cast<void *>(kTemporaryRamAddress), size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
             fixed == reinterpret_cast<void *>(kTemporaryRamAddress)) {
    tempRamMap_ = fixed;
    tempRamMapSize_ = size;
    tempRam_ = static_cast<uint8_t *>(fixed);
  } else {
    if (fixed != MAP_FAILED) munmap(fixed, size);  // a kernel that took the address as a hint only
    // The extra page is room for rounding the start up: a block at 0x5010 is used from 0x6000.
    tempRamAlloc_ = std::make_unique<uint8_t[]>(size + kPage);
    tempRam_ = reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(tempRamAlloc_.get()) + kPage - 1) &
                                           ~uintptr_t(kPage - 1));
  }
  // CreateHob writes just a header, so HOB and pool contents start out as this fill byte and not
  // as zeros.
  memset(tempRam_, config_.tempRamFill, size);
  phit_ = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(tempRam_);
  memset(phit_, 0, sizeof *phit_);
  phit_->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit_->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  phit_->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit_->BootMode = config_.bootMode;
  // One free area serves both kinds of allocation: HOBs and pool grow up from the bottom, pages
  // are taken down from the top, and memory runs out when the two would meet.
  phit_->EfiMemoryBottom = reinterpret_cast<uintptr_t>(tempRam_);
  phit_->EfiMemoryTop = reinterpret_cast<uintptr_t>(tempRam_) + size;
  phit_->EfiFreeMemoryTop = phit_->EfiMemoryTop;
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(tempRam_ + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  // The end pointer addresses the terminator itself, which the next CreateHob overwrites, while
  // free memory begins just after it.
  phit_->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  phit_->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(end + 1);

  // The PPI list keeps a pointer to this descriptor, so it is a member and not a local. Its
  // interface is null because the PPI is just a signal.
  memoryDiscoveredPpi_.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  memoryDiscoveredPpi_.Guid = &gEfiPeiMemoryDiscoveredPpiGuid;
  memoryDiscoveredPpi_.Ppi = nullptr;
}

// The current pointer and the IDT base are put back just when they are still this object's, so a
// value set by someone else in the meantime is left alone.
Foundation::~Foundation() {
  if (tempRamMap_) munmap(tempRamMap_, tempRamMapSize_);
  if (g_current == this) g_current = previous_;
  if (machine_.IdtBase() == idtBase_) machine_.SetIdtBase(previousIdtBase_);
}

// The event is stored before the callback runs, so the callback already finds it in the list.
void Foundation::Emit(FoundationEvent::Kind kind, const std::string &text) {
  events_.push_back(FoundationEvent{kind, machine_.NowPs(), text});
  if (eventCallback_) eventCallback_(events_.back());
}

// ---- Dispatcher -------------------------------------------------------------------------

EFI_STATUS Foundation::RunPeim(EFI_PEIM_ENTRY_POINT entry, EFI_PEI_FILE_HANDLE fileHandle, const std::string &name) {
  Emit(FoundationEvent::Kind::PeimStart, name);
  EFI_STATUS status = CallModule([&] { return CallModuleFunction(entry, fileHandle, PeiServices()); });
  Emit(FoundationEvent::Kind::PeimEnd, name + " returned " + Hex(status));
  // Dispatch notifies and the memory switch wait until the module has returned, so they do not run
  // in the middle of its entry point.
  ProcessPendingWork();
  return status;
}

// The same sequence for a body that is called directly, without CallModuleFunction.
EFI_STATUS Foundation::RunPeim(const std::function<EFI_STATUS()> &body, const std::string &name) {
  Emit(FoundationEvent::Kind::PeimStart, name);
  EFI_STATUS status = CallModule([&] { return body(); });
  Emit(FoundationEvent::Kind::PeimEnd, name + " returned " + Hex(status));
  ProcessPendingWork();
  return status;
}

// Takes at most two passes, because SwitchToPermanentMemory sets memorySwitched_ and nothing here
// clears it.
void Foundation::ProcessPendingWork() {
  // A dispatch notify may itself install permanent memory; its switch then follows in
  // the same pass, with the dispatch notifies it brings.
  do {
    if (memoryInstalled_ && !memorySwitched_) SwitchToPermanentMemory();
    ProcessDispatchNotifies();
  } while (memoryInstalled_ && !memorySwitched_);
}

// The switch is bookkeeping: it describes the stack in a HOB and announces the memory, while the
// HOB list and pool stay in temporary RAM. The flag is set first, so the switch happens once even
// though installing the PPI runs callback notifies.
void Foundation::SwitchToPermanentMemory() {
  memorySwitched_ = true;
  // InstallPeiMemory put the stack at the bottom of the range, so its size is the distance from
  // there to the free area.
  uint64_t stack = permanentFreeBottom_ - memoryBegin_;
  BuildMemoryAllocationHob(&gEfiHobMemoryAllocStackGuid, memoryBegin_, stack, EfiBootServicesData);
  Emit(FoundationEvent::Kind::MemorySwitched,
       "switched to permanent memory at " + Hex(memoryBegin_) + ", stack " + Hex(stack) + " bytes");
  InstallPpi(&memoryDiscoveredPpi_);
}

// The two marks say that the first lastDispatchedPpi_ PPIs have been matched with the first
// lastDispatchedNotify_ notifies. From 0 and 0 with two PPIs and one notify, the first step has no
// PPIs to match and the second tries both PPIs on the notify. If that notify registers another,
// the next round tries the new one on both PPIs. The loop ends when a round finds neither list
// longer than its mark.
void Foundation::ProcessDispatchNotifies() {
  for (;;) {
    bool progress = false;
    if (dispatches_.size() > lastDispatchedNotify_) {
      // Newly registered dispatch notifies against every PPI dispatched so far.
      size_t from = lastDispatchedNotify_, to = dispatches_.size();
      lastDispatchedNotify_ = to;
      RunNotifies(NotifyKind::Dispatch, 0, lastDispatchedPpi_, from, to);
      progress = true;
    }
    if (ppis_.size() > lastDispatchedPpi_) {
      // Newly installed PPIs against the dispatch notifies already matched with the
      // older PPIs. One registered meanwhile (by a notify function) is left to the next
      // round, which matches it with every PPI, these included: it fires once per PPI.
      size_t from = lastDispatchedPpi_, to = ppis_.size();
      lastDispatchedPpi_ = to;
      RunNotifies(NotifyKind::Dispatch, from, to, 0, lastDispatchedNotify_);
      progress = true;
    }
    if (!progress) break;
  }
}

// Nothing here owns memory across the notify call: a reset inside the notify unwinds
// through these frames (see guard.h), and indices stay valid while lists grow.
void Foundation::RunNotifies(NotifyKind kind, size_t ppiStart, size_t ppiEnd, size_t notifyStart, size_t notifyEnd) {
  for (size_t n = notifyStart; n < notifyEnd; ++n) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *notify = kind == NotifyKind::Callback ? callbacks_[n] : dispatches_[n];
    for (size_t p = ppiStart; p < ppiEnd && p < ppis_.size(); ++p) {
      // Read again in each step, because a notify function may have replaced the descriptor
      // through ReInstallPpi.
      const EFI_PEI_PPI_DESCRIPTOR *ppi = ppis_[p].descriptor;
      if (GuidEqual(*notify->Guid, *ppi->Guid)) CallNotify(kind, notify, ppi);
    }
  }
}

void Foundation::CallNotify(NotifyKind kind, const EFI_PEI_NOTIFY_DESCRIPTOR *notify,
                            const EFI_PEI_PPI_DESCRIPTOR *ppi) {
  // An index and not a reference, since notifies fired during the call append to the same list and
  // may move it.
  const size_t record = fired_.size();
  // Recorded before the call, so a notify that ends in a reset leaves a record that is not marked
  // as returned.
  fired_.push_back(NotifyRecord{*notify->Guid, kind, notify, ppi->Ppi, machine_.NowPs()});
  Emit(FoundationEvent::Kind::NotifyFired, std::string(kind == NotifyKind::Callback ? "callback" : "dispatch") +
                                               " notify on " + DescribeGuid(*notify->Guid));
  auto *services = const_cast<EFI_PEI_SERVICES **>(PeiServices());
  auto *descriptor = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(notify);
  void *interface = ppi->Ppi;
  EFI_STATUS status = 0;
  CallModule([&] { status = CallModuleFunction(notify->Notify, services, descriptor, interface); });
  // The Foundation ignores the status; it is kept for the harness and the tests.
  fired_[record].returned = true;
  fired_[record].status = status;
}

// ---- PPI services -----------------------------------------------------------------------

EFI_STATUS Foundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  size_t start = ppis_.size();
  // A list is an array whose last descriptor carries the terminate flag. The length limit stops
  // the walk when that flag is absent.
  for (uint32_t i = 0;; ++i) {
    const EFI_PEI_PPI_DESCRIPTOR *d = &list[i];
    if (i >= config_.maxListLength || (d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr) {
      ppis_.resize(start);  // the whole list is rolled back
      Emit(FoundationEvent::Kind::Error, "InstallPpi: entry " + std::to_string(i) + " rejected, list rolled back");
      return EFI_INVALID_PARAMETER;
    }
    // The pointer is kept, not a copy, so the module has to leave its descriptors in place after
    // the call.
    ppis_.push_back(PpiEntry{d});
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  size_t end = ppis_.size();
  // Records and events come after the whole list has been accepted, so a rolled-back list leaves
  // just its error event.
  for (size_t p = start; p < end; ++p) {
    const EFI_PEI_PPI_DESCRIPTOR *d = ppis_[p].descriptor;
    installed_.push_back(PpiRecord{*d->Guid, d, d->Ppi, machine_.NowPs(), false});
    Emit(FoundationEvent::Kind::PpiInstalled, "installed PPI " + DescribeGuid(*d->Guid));
  }
  // Callbacks run once the whole list is in the database, so one fired by the first entry can
  // already locate the last. The callback count is taken before the first call; one registered
  // during these calls is matched with the installed PPIs by its own NotifyPpi and would otherwise
  // run twice.
  RunNotifies(NotifyKind::Callback, start, end, 0, callbacks_.size());
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *oldPpi, const EFI_PEI_PPI_DESCRIPTOR *newPpi) {
  if (oldPpi == nullptr || newPpi == nullptr || newPpi->Guid == nullptr ||
      (newPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0)
    return EFI_INVALID_PARAMETER;
  size_t index = ppis_.size();
  // The old PPI is identified by its descriptor's address, not by its GUID.
  for (size_t p = 0; p < ppis_.size(); ++p) {
    if (ppis_[p].descriptor == oldPpi) {
      index = p;
      break;
    }
  }
  if (index == ppis_.size()) return EFI_NOT_FOUND;
  // Replacing in place keeps the PPI's position, and with it the instance order LocatePpi counts
  // by.
  ppis_[index].descriptor = newPpi;
  installed_.push_back(PpiRecord{*newPpi->Guid, newPpi, newPpi->Ppi, machine_.NowPs(), true});
  Emit(FoundationEvent::Kind::PpiReinstalled, "reinstalled PPI " + DescribeGuid(*newPpi->Guid));
  // Callbacks run again for the new descriptor. A dispatch notify already matched with this
  // position does not; one still waiting will see the new descriptor.
  RunNotifies(NotifyKind::Callback, index, index + 1, 0, callbacks_.size());
  return EFI_SUCCESS;
}

// Instances are counted from 0 in list order: with PPIs A, B, A, instance 1 of A passes the first
// entry and returns the third. Both outputs are optional, and neither is written when nothing
// matches.
EFI_STATUS Foundation::LocatePpi(const EFI_GUID *guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                 void **ppi) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &entry : ppis_) {
    if (!GuidEqual(*entry.descriptor->Guid, *guid)) continue;
    if (instance != 0) {
      --instance;
      continue;
    }
    if (descriptor != nullptr) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(entry.descriptor);
    if (ppi != nullptr) *ppi = entry.descriptor->Ppi;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Foundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  if (list == nullptr) return EFI_INVALID_PARAMETER;
  // One list may mix both kinds of notify, so both sizes are needed to roll it back.
  size_t callbackStart = callbacks_.size(), dispatchStart = dispatches_.size();
  for (uint32_t i = 0;; ++i) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *d = &list[i];
    if (i >= config_.maxListLength || (d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || d->Guid == nullptr ||
        d->Notify == nullptr) {
      callbacks_.resize(callbackStart);
      dispatches_.resize(dispatchStart);
      Emit(FoundationEvent::Kind::Error, "NotifyPpi: entry " + std::to_string(i) + " rejected, list rolled back");
      return EFI_INVALID_PARAMETER;
    }
    // A descriptor with both notify flags counts as a callback.
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK)
      callbacks_.push_back(d);
    else
      dispatches_.push_back(d);
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  for (size_t n = callbackStart; n < callbacks_.size(); ++n)
    Emit(FoundationEvent::Kind::NotifyRegistered, "callback notify registered on " + DescribeGuid(*callbacks_[n]->Guid));
  // Dispatch notifies are just queued here, even for PPIs already installed;
  // ProcessDispatchNotifies runs them later.
  for (size_t n = dispatchStart; n < dispatches_.size(); ++n)
    Emit(FoundationEvent::Kind::NotifyRegistered,
         "dispatch notify registered on " + DescribeGuid(*dispatches_[n]->Guid));
  // A callback for a PPI that is already installed runs now, once per instance.
  RunNotifies(NotifyKind::Callback, 0, ppis_.size(), callbackStart, callbacks_.size());
  return EFI_SUCCESS;
}

bool Foundation::IsPpiInstalled(const EFI_GUID &guid) const { return CountPpis(guid) != 0; }

size_t Foundation::CountPpis(const EFI_GUID &guid) const {
  size_t n = 0;
  for (const auto &entry : ppis_) n += GuidEqual(*entry.descriptor->Guid, guid);
  return n;
}

// Counts calls that were started, including one that has not returned.
size_t Foundation::CountFired(const EFI_GUID &guid, NotifyKind kind) const {
  size_t n = 0;
  for (const auto &record : fired_) n += record.kind == kind && GuidEqual(record.guid, guid);
  return n;
}

// ---- Boot mode --------------------------------------------------------------------------

EFI_BOOT_MODE Foundation::BootMode() const { return phit_->BootMode; }

// Sets the mode without a record or an event, unlike the service below. The mode is kept in the
// handoff HOB, so a module that reads the HOB list sees the same value as one that asks the
// service.
void Foundation::SetBootMode(EFI_BOOT_MODE mode) { phit_->BootMode = mode; }

EFI_STATUS Foundation::GetBootMode(EFI_BOOT_MODE *mode) {
  if (mode == nullptr) return EFI_INVALID_PARAMETER;
  *mode = phit_->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::SetBootModeService(EFI_BOOT_MODE mode) {
  phit_->BootMode = mode;
  bootModeSets_.push_back(mode);
  Emit(FoundationEvent::Kind::BootModeSet, "boot mode set to " + Hex(mode));
  return EFI_SUCCESS;
}

// ---- HOBs -------------------------------------------------------------------------------

EFI_STATUS Foundation::GetHobList(void **hobList) {
  if (hobList == nullptr) return EFI_INVALID_PARAMETER;
  *hobList = phit_;
  return EFI_SUCCESS;
}

// The gap between the HOBs and the allocated pages. It fits 32 bits because the size of temporary
// RAM does.
uint32_t Foundation::HobFreeBytes() const { return uint32_t(phit_->EfiFreeMemoryTop - phit_->EfiFreeMemoryBottom); }

// The new HOB takes the place of the end-of-list HOB, and a fresh one is written behind it. The
// body is left for the caller to fill.
EFI_STATUS Foundation::CreateHob(UINT16 type, UINT16 length, void **hob) {
  if (hob == nullptr) return EFI_INVALID_PARAMETER;
  // A HOB shorter than its own header would overlap the end-of-list HOB written after it.
  if (length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  if (length > 0xFFF8) return EFI_INVALID_PARAMETER;  // rounding up would overflow 16 bits
  // Lengths are multiples of 8, so the next header stays aligned: 25 becomes 32. The caller finds
  // the rounded length in the header.
  UINT16 rounded = UINT16((length + 7u) & ~7u);
  // No extra room for the end marker is needed, since the old marker's bytes become part of the
  // new HOB and the list grows by exactly the rounded length.
  if (HobFreeBytes() < rounded) {
    Emit(FoundationEvent::Kind::Error, "CreateHob: out of HOB space for " + std::to_string(rounded) + " bytes");
    return EFI_OUT_OF_RESOURCES;
  }
  auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(uintptr_t(phit_->EfiEndOfHobList));
  header->HobType = type;
  header->HobLength = rounded;
  header->Reserved = 0;
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<uint8_t *>(header) + rounded);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  phit_->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  phit_->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(end + 1);
  *hob = header;
  Emit(FoundationEvent::Kind::HobCreated, "HOB type " + Hex(type) + ", " + std::to_string(rounded) + " bytes");
  return EFI_SUCCESS;
}

// Type 0 selects the whole list, the handoff HOB included but not the end marker. The results
// point into temporary RAM, so they are valid as long as it is.
std::vector<const EFI_HOB_GENERIC_HEADER *> Foundation::Hobs(uint16_t type) const {
  std::vector<const EFI_HOB_GENERIC_HEADER *> out;
  const auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(phit_);
  // The length test ends the walk at a damaged header; a length of 0 would otherwise repeat the
  // same HOB forever.
  while (h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && h->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER)) {
    if (type == 0 || h->HobType == type) out.push_back(h);
    h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(h) + h->HobLength);
  }
  return out;
}

std::vector<const EFI_HOB_GUID_TYPE *> Foundation::GuidHobs(const EFI_GUID &name) const {
  std::vector<const EFI_HOB_GUID_TYPE *> out;
  for (const auto *h : Hobs(EFI_HOB_TYPE_GUID_EXTENSION)) {
    const auto *g = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(h);
    // The length is tested first because a HOB of this type could be just a header, with no name
    // behind it to compare.
    if (h->HobLength >= sizeof(EFI_HOB_GUID_TYPE) && GuidEqual(g->Name, name)) out.push_back(g);
  }
  return out;
}

EFI_STATUS Foundation::BuildMemoryAllocationHob(const EFI_GUID *name, EFI_PHYSICAL_ADDRESS base, uint64_t length,
                                                EFI_MEMORY_TYPE type) {
  void *raw = nullptr;
  EFI_STATUS status = CreateHob(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION), &raw);
  if (EFI_ERROR(status)) return status;
  auto *hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(raw);
  // Clears the fill bytes, so a null name leaves an all-zero GUID in the HOB.
  memset(&hob->AllocDescriptor, 0, sizeof hob->AllocDescriptor);
  if (name != nullptr) hob->AllocDescriptor.Name = *name;
  hob->AllocDescriptor.MemoryBaseAddress = base;
  hob->AllocDescriptor.MemoryLength = length;
  hob->AllocDescriptor.MemoryType = type;
  return EFI_SUCCESS;
}

// ---- Memory -----------------------------------------------------------------------------

EFI_STATUS Foundation::InstallPeiMemory(EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  // A repeated call is recorded as ignored and still reports success; the first range stays in
  // force.
  if (memoryInstalled_) {
    memoryInstalls_.push_back(MemoryInstallRecord{begin, length, EFI_SUCCESS, true, machine_.NowPs()});
    Emit(FoundationEvent::Kind::Error, "InstallPeiMemory called again: ignored");
    return EFI_SUCCESS;
  }
  // The second test catches a range that wraps past 64 bits.
  if (length == 0 || begin + length < begin) {
    memoryInstalls_.push_back(MemoryInstallRecord{begin, length, EFI_INVALID_PARAMETER, false, machine_.NowPs()});
    Emit(FoundationEvent::Kind::Error, "InstallPeiMemory: invalid range");
    return EFI_INVALID_PARAMETER;
  }
  memoryInstalls_.push_back(MemoryInstallRecord{begin, length, EFI_SUCCESS, false, machine_.NowPs()});
  // From here on AllocatePages uses the new range, while the switch and its PPI wait for
  // ProcessPendingWork.
  memoryInstalled_ = true;
  memoryBegin_ = begin;
  memoryLength_ = length;
  // The stack is cut to the installed length and to whole pages. With begin 0x1000000, length
  // 0x100000 and a stack of 0x20000, the free area runs from 0x1020000 to 0x1100000.
  uint64_t stack = config_.stackSize < length ? config_.stackSize : length;
  stack &= ~(kPage - 1);
  permanentFreeBottom_ = begin + stack;
  permanentFreeTop_ = (begin + length) & ~(kPage - 1);
  // A small unaligned range can put the rounded top below the bottom: begin 0x1800 and length
  // 0x400 give 0x1000 against 0x1800. Making them equal leaves 0 bytes free and keeps the unsigned
  // subtraction in AllocatePages from wrapping.
  if (permanentFreeTop_ < permanentFreeBottom_) permanentFreeTop_ = permanentFreeBottom_;
  Emit(FoundationEvent::Kind::MemoryInstalled, "InstallPeiMemory " + Hex(begin) + ", " + Hex(length) + " bytes");
  return EFI_SUCCESS;
}

EFI_STATUS Foundation::AllocatePages(EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || pages == 0 || !PageTypeAllowed(type)) return EFI_INVALID_PARAMETER;
  // Multiplied in 64 bits, because 0x100000 pages are 4 GiB, which would become 0 in 32 bits and
  // pass the space checks.
  uint64_t size = uint64_t(pages) * kPage;
  // The record of an allocation is a HOB in temporary RAM even when the pages come from installed
  // memory; before that, the pages need room there too. Checking both first means that building
  // the HOB below finds its space.
  if (HobFreeBytes() < sizeof(EFI_HOB_MEMORY_ALLOCATION) + (memoryInstalled_ ? 0 : size)) {
    Emit(FoundationEvent::Kind::Error, "AllocatePages: out of resources for " + std::to_string(pages) + " pages");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_PHYSICAL_ADDRESS address;
  if (memoryInstalled_) {
    if (permanentFreeTop_ - permanentFreeBottom_ < size) {
      Emit(FoundationEvent::Kind::Error, "AllocatePages: installed memory exhausted");
      return EFI_OUT_OF_RESOURCES;
    }
    // Pages are taken from the top down: with the top at 0x1100000, two pages return 0x10FE000,
    // which is also the new top.
    permanentFreeTop_ -= size;
    address = permanentFreeTop_;
  } else {
    phit_->EfiFreeMemoryTop -= size;  // the top stays page aligned
    address = phit_->EfiFreeMemoryTop;
  }
  BuildMemoryAllocationHob(nullptr, address, size, type);
  pageAllocations_.push_back(PageAllocationRecord{type, pages, address, memoryInstalled_});
  Emit(FoundationEvent::Kind::PagesAllocated, std::to_string(pages) + " pages at " + Hex(address));
  *memory = address;
  return EFI_SUCCESS;
}

// A pool block is a HOB with the data behind its header, so it comes from temporary RAM even after
// memory is installed. Size 0 succeeds.
EFI_STATUS Foundation::AllocatePool(UINTN size, void **buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Keeps the header plus data within CreateHob's limit and the 16-bit cast below from losing
  // bits: with an 8-byte header, up to 0xFFF0 bytes pass.
  if (size > 0xFFF8u - sizeof(EFI_HOB_MEMORY_POOL)) {
    Emit(FoundationEvent::Kind::Error, "AllocatePool: " + std::to_string(size) + " bytes is over the pool limit");
    return EFI_OUT_OF_RESOURCES;
  }
  void *hob = nullptr;
  EFI_STATUS status = CreateHob(EFI_HOB_TYPE_MEMORY_POOL, UINT16(sizeof(EFI_HOB_MEMORY_POOL) + size), &hob);
  if (EFI_ERROR(status)) return status;
  *buffer = static_cast<uint8_t *>(hob) + sizeof(EFI_HOB_MEMORY_POOL);
  Emit(FoundationEvent::Kind::PoolAllocated, std::to_string(size) + " bytes of pool");
  return EFI_SUCCESS;
}

// ---- Status codes and resets ------------------------------------------------------------

EFI_STATUS Foundation::ReportStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                        const EFI_GUID *callerId, const EFI_STATUS_CODE_DATA *data) {
  StatusCodeRecord record{type, value, instance, std::nullopt, {}, machine_.NowPs()};
  if (callerId != nullptr) record.callerId = *callerId;
  if (data != nullptr) {
    // Header and payload are copied together, so the record does not depend on the caller's
    // buffer. The size comes from the caller's own header, which therefore has to be filled in.
    size_t total = size_t(data->HeaderSize) + data->Size;
    const auto *bytes = reinterpret_cast<const uint8_t *>(data);
    record.data.assign(bytes, bytes + total);
  }
  statusCodes_.push_back(std::move(record));
  Emit(FoundationEvent::Kind::StatusCode, "status code type " + Hex(type) + " value " + Hex(value) + " instance " +
                                              std::to_string(instance));
  // The report is recorded either way; without a configured provider the module is told that the
  // service is not available yet.
  return config_.statusCodeProvider ? EFI_SUCCESS : EFI_NOT_AVAILABLE_YET;
}

EFI_STATUS Foundation::ResetSystem() {
  // Recorded before anything else, because control does not come back once the reset is signalled.
  resets_.push_back(ResetRecord{EfiResetCold, EFI_SUCCESS, {}, true, machine_.NowPs(), "ResetSystem", EfiResetCold});
  Emit(FoundationEvent::Kind::Reset, "ResetSystem");
  // When configured, an installed reset PPI gets the first turn. If there is none, or its function
  // returns, the reset is signalled below.
  if (config_.resetThroughPpi) {
    void *ppi = nullptr;
    if (!EFI_ERROR(LocatePpi(&gEfiPeiResetPpiGuid, 0, nullptr, &ppi)) && ppi != nullptr) {
      auto *reset = static_cast<EFI_PEI_RESET_PPI *>(ppi);
      const EFI_PEI_SERVICES **services = PeiServices();
      CallModule([&] { return CallModuleFunction(reset->ResetSystem, services); });
    }
  }
  // Nothing is returned after this, so the function relies on SignalReset not coming back.
  SignalReset(EfiResetCold, EFI_SUCCESS, nullptr, 0, "ResetSystem service");
}

void Foundation::ResetSystem2(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, void *data) {
  ResetRecord record{type, status, {}, false, machine_.NowPs(), "ResetSystem2", static_cast<uint32_t>(type)};
  if (data != nullptr && dataSize != 0) {
    // The record gets its own copy of the data, since the caller's frames are gone after the
    // reset.
    const auto *bytes = static_cast<const uint8_t *>(data);
    record.data.assign(bytes, bytes + dataSize);
  }
  resets_.push_back(std::move(record));
  Emit(FoundationEvent::Kind::Reset, "ResetSystem2 type " + std::to_string(type) + " status " + Hex(status));
  if (config_.resetThroughPpi) {
    void *ppi = nullptr;
    if (!EFI_ERROR(LocatePpi(&gEfiPeiReset2PpiGuid, 0, nullptr, &ppi)) && ppi != nullptr) {
      auto *reset = static_cast<EFI_PEI_RESET2_PPI *>(ppi);
      CallModule([&] { CallModuleFunction(reset->ResetSystem, type, status, dataSize, data); });
    }
  }
  // A null pointer is passed on with size 0, whatever size the caller gave.
  SignalReset(type, status, data, data != nullptr ? dataSize : 0, "ResetSystem2 service");
}

}  // namespace sim
