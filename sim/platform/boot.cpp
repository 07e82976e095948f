/*
 * Runs the memory-init module through one simulated boot, or through a chain of boots that follow
 * its resets, and gathers what happened into a BootResult. BootSequence::Run does the work: it
 * powers the board on or keeps it, builds the platform and policy, hooks up live events, runs the
 * module linked in or as an image in the emulator, then collects the records. The sequence carries
 * the machine, the hardware, the last saved training data and the mailbox data from boot to boot,
 * and the power kind decides how much of the hardware state survives. The free function Boot
 * starts from a new sequence each time.
 */
#include "sim/platform/boot.h"

#include <cstring>

#include "entry/module_entry.h"
#include "guids.h"
#include "memory/core/mem_init.h"
#include "memory/saved_data.h"
#include "sim/image/image_runner.h"
#include "sim/pei/module_call.h"
#include "sim/pei/temp_ram.h"
#include "sim/platform/config_blocks.h"
#include "sim/platform/dram_board.h"
#include "sim/platform/margin_trace.h"

namespace sim {

namespace {

// Gives the GUID that follows the 8-byte generic header in these three HOB types. It needs 8 + 16
// = 24 bytes; a shorter HOB or another type gives the all-zero GUID.
EFI_GUID HobGuid(const EFI_HOB_GENERIC_HEADER *h) {
  EFI_GUID g{};
  switch (h->HobType) {
    case EFI_HOB_TYPE_GUID_EXTENSION:
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
      if (h->HobLength >= 24) std::memcpy(&g, reinterpret_cast<const uint8_t *>(h) + 8, sizeof g);
      break;
    default:
      break;
  }
  return g;
}

// Puts the requested SPD images on the board.
void ApplySpdOverrides(Platform &p, const std::map<std::pair<int, int>, SpdImage> &spd) {
  PolicyBuilder &pol = p.policy();
  for (const auto &[slot, image] : spd) {
    auto [channel, dimm] = slot;
    if (channel < 0 || channel > 1 || dimm < 0 || dimm > 1) continue;
    // Slots are numbered 0 to 3 across both channels: channel 1, DIMM 0 is k = 2, with its address
    // in policy byte 0x1E and 0x52 as the address given if that byte is 0.
    int k = 2 * channel + dimm;
    uint8_t address = pol.GetU8(HostBridgePreMemConfigGuid, 0x1C + k);
    if (address == 0) {
      address = static_cast<uint8_t>(0x50 + k);
      pol.SetU8(HostBridgePreMemConfigGuid, 0x1C + k, address);
      // Enable the slot: code 1 turns DIMM 0 off, 2 DIMM 1, 3 the channel.
      uint8_t code = pol.GetU8(MemoryConfigGuid, 0x56 + channel);
      // The requested DIMM comes on and the other keeps its state: code 3 with DIMM 1 requested
      // gives dimm0 false and dimm1 true, so code 1 is written. A slot that already had an address
      // does not get here and keeps its code.
      bool dimm0 = code == 0 || code == 2 || (dimm == 0);
      bool dimm1 = code == 0 || code == 1 || (dimm == 1);
      pol.SetU8(MemoryConfigGuid, 0x56 + channel, dimm0 && dimm1 ? 0 : dimm0 ? 2 : 1);
    }
    // Byte 2 of the image chooses the size served: 256 bytes for 0x0B and 0xF1, 512 for the rest.
    bool ddr3Layout = image[2] == 0x0B || image[2] == 0xF1;
    p.eeproms[address] = {image, ddr3Layout ? 256u : 512u};
  }
}

void ApplyPciPresets(Machine &m, const std::vector<PciPreset> &presets) {
  for (const PciPreset &preset : presets)
    if (Device *d = m.PciFunction(preset.bus, preset.dev, preset.fun))
      if (PciConfigDevice *f = d->ConfigSpace()) f->Set(preset.reg, preset.width, preset.value);
}

void ApplyConfigWrites(PolicyBuilder &policy, const std::vector<ConfigFieldWrite> &writes) {
  for (const ConfigFieldWrite &w : writes) {
    // Bytes go out lowest first, so 0x1234 at width 2 becomes 0x34, 0x12. The width must not
    // exceed the 8 bytes of this buffer.
    uint8_t bytes[8];
    for (unsigned i = 0; i < w.width; ++i) bytes[i] = static_cast<uint8_t>(w.value >> (8 * i));
    policy.SetBytes(*w.block, w.offset, bytes, w.width);
  }
}

}  // namespace

const char *BootKindName(BootKind kind) {
  switch (kind) {
    case BootKind::Full: return "full";
    case BootKind::Warm: return "warm";
    case BootKind::S3: return "s3";
    case BootKind::Fast: return "fast";
    case BootKind::Default: return "default";
  }
  return "?";
}

bool ParseBootKind(const std::string &text, BootKind &kind) {
  // Compares against BootKindName, so both directions share one spelling; a new kind must join
  // this list to be parsed. On no match, kind is left as it was.
  for (BootKind k : {BootKind::Full, BootKind::Warm, BootKind::S3, BootKind::Fast, BootKind::Default})
    if (text == BootKindName(k)) {
      kind = k;
      return true;
    }
  return false;
}

EFI_BOOT_MODE BootModeOf(BootKind kind) {
  switch (kind) {
    case BootKind::Full:
    // A warm boot has the same boot mode as a full one; Run marks the difference in register 0xA0
    // of the power-management function.
    case BootKind::Warm: return BOOT_WITH_FULL_CONFIGURATION;
    case BootKind::S3: return BOOT_ON_S3_RESUME;
    case BootKind::Fast: return BOOT_ASSUMING_NO_CONFIGURATION_CHANGES;
    case BootKind::Default: return BOOT_WITH_DEFAULT_SETTINGS;
  }
  return BOOT_WITH_FULL_CONFIGURATION;
}

const HobInfo *BootResult::FindGuidHob(const EFI_GUID &guid) const {
  for (const HobInfo &h : hobs)
    if (h.type == EFI_HOB_TYPE_GUID_EXTENSION && GuidEqual(h.guid, guid)) return &h;
  return nullptr;
}

bool BootResult::IsPpiInstalled(const EFI_GUID &guid) const {
  for (const PpiInfo &p : ppisInstalled)
    if (GuidEqual(p.guid, guid)) return true;
  return false;
}

// Gives an empty record if the HOB is absent, which Run takes as nothing new to save. With 1008
// bytes of data, a size word of 1001 trims the copy to 1001, while 5000 leaves all 1008.
std::vector<uint8_t> BootResult::SavedTrainingDataRecord() const {
  const HobInfo *h = FindGuidHob(SavedTrainingDataHobGuid);
  if (!h) return {};
  // The HOB's data is the record padded to 8 bytes; the record's size word says where it
  // ends (a size word beyond the data is not believed).
  size_t size = h->dataSize();
  if (size >= 4) {
    uint32_t recordSize;
    std::memcpy(&recordSize, h->data(), 4);
    if (recordSize >= 4 && recordSize <= size) size = recordSize;
  }
  return std::vector<uint8_t>(h->data(), h->data() + size);
}

std::string BootResult::EndDescription() const {
  if (outcome.Returned()) return ReachedInstallPeiMemory() ? "permanent memory installed" : "returned without permanent memory";
  return DescribeOutcome(outcome);
}

BootResult Boot(const BootOptions &options) {
  BootSequence sequence;
  return sequence.Boot(options);
}

BootResult BootSequence::Boot(const BootOptions &options) {
  // Full, Fast and Default boots start from a cold power-on; the reset kinds of Power come from
  // BootFollowingResets.
  Power power = options.boot == BootKind::Warm ? Power::WarmBoot : options.boot == BootKind::S3 ? Power::S3 : Power::Cold;
  return Run(options, power);
}

std::vector<BootResult> BootSequence::BootFollowingResets(const BootOptions &options, int maxBoots) {
  std::vector<BootResult> results;
  results.push_back(Boot(options));
  while (static_cast<int>(results.size()) < maxBoots && results.back().outcome.Reset()) {
    EFI_RESET_TYPE type = results.back().outcome.resetType;
    if (type == EfiResetShutdown) break;
    BootOptions next = options;
    // After a reset the boot starts as a full one, and dropping the caller's record makes Run use
    // the one the sequence saved last.
    next.boot = BootKind::Full;
    next.savedTrainingData.reset();
    results.push_back(Run(next, type == EfiResetWarm ? Power::WarmReset : Power::ColdReset));
    results.back().afterReset = true;
  }
  return results;
}

BootResult BootSequence::Run(const BootOptions &options, Power power) {
  // ---- Power the board on, keeping what the hardware keeps --------------------------
  uint32_t powerManagementA0 = 0;
  uint64_t mcCompletion = 0;
  uint32_t mcClock[2] = {0, 0};  // 0x5E00 request and 0x5E04 running ratio: the clock runs on
  // The machine is reused for a warm reset, warm boot or S3 resume. In a new sequence there is
  // none yet, so even a warm boot gets a fresh one.
  bool keep = machine_ && power != Power::Cold && power != Power::ColdReset;
  // The chipset's always-powered part lives through every reset, not a power-on.
  const ChipsetKept chipsetKept = power != Power::Cold ? KeepOverReset(hw_) : ChipsetKept{};
  std::shared_ptr<DramDevices> keptDram = keep ? hw_.dram : nullptr;  // DRAM keeps its state
  if (keep) {
    if (hw_.powerManagement) powerManagementA0 = static_cast<uint32_t>(hw_.powerManagement->Get(0xA0, 4));
    mcCompletion = hw_.mc->Get(kMcCompletionRegister, 8);
    mcClock[0] = static_cast<uint32_t>(hw_.mc->Get(0x5E00, 4));
    mcClock[1] = static_cast<uint32_t>(hw_.mc->Get(0x5E04, 4));
  } else {
    DetachChipsetModels(hw_);  // the old machine may live on in an earlier boot's result
    machine_ = std::make_shared<Machine>(options.seed);
    hw_ = BoardHardware{};
  }
  Machine &m = *machine_;
  // The options and settings go in after hw_ may have been cleared and before
  // InstallBoardHardware, because the models read them as they are installed; the saved registers
  // go back only after it.
  hw_.chipsetOptions = options.chipset;
  m.SetSimSettings(options.simSettings);
  InstallBoardHardware(m, hw_);
  RestoreAfterReset(hw_, chipsetKept);
  if (keep) {
    if (hw_.powerManagement) hw_.powerManagement->Set(0xA0, 4, powerManagementA0 & kPowerManagementWarmBits);
    if (power != Power::S3) {
      hw_.mc->Set(kMcCompletionRegister, 8, mcCompletion);
      // Bit 31 of the request is dropped and the rest put back: 0x80000008 returns as 0x00000008.
      // An S3 resume restores none of these three controller registers.
      hw_.mc->Set(0x5E00, 4, mcClock[0] & 0x7FFFFFFFu);
      hw_.mc->Set(0x5E04, 4, mcClock[1]);
    }
  }
  // A warm boot sets the warm bits itself, whatever the register held; a warm reset has just those
  // that were there before.
  if (power == Power::WarmBoot && hw_.powerManagement) hw_.powerManagement->Set(0xA0, 4, hw_.powerManagement->Get(0xA0, 4) | kPowerManagementWarmBits);
  ApplyPciPresets(m, options.pciPresets);
  if (options.cpuSignature) SetCpuSignature(m, *options.cpuSignature);
  m.ClearLog();
  ++boots_;

  BootResult result;
  result.kind = options.boot;
  result.startTime_ps = m.NowPs();
  result.bootMode = BootModeOf(options.boot);
  result.machine = machine_;
  MachineScope machineScope(m);

  // ---- The platform: board, policy, records ------------------------------------------
  // What the platform hands the module lives in the board's temporary RAM, where an
  // image running in the emulator sees it at the same addresses.
  auto platform = std::allocate_shared<Platform>(TempRamAllocator<Platform>{}, m, options.seed);
  result.platform = platform;
  Platform &p = *platform;
  ConfigureDefaultBoard(p);
  ApplySpdOverrides(p, options.spd);
  // An explicit record beats the sequence's own, even an empty one, which leaves the policy
  // pointer null.
  const std::vector<uint8_t> &previous = options.savedTrainingData ? *options.savedTrainingData : saved_;
  p.savedTrainingData.assign(previous.begin(), previous.end());
  // The module reads a whole record behind the pointer, so the platform's storage is
  // never shorter than one (a short record reads as zero-padded, and fails its CRC).
  if (!p.savedTrainingData.empty() && p.savedTrainingData.size() < SavedTrainingDataSize)
    p.savedTrainingData.resize(SavedTrainingDataSize, 0);
  // Set after the resize, which can move the storage; growing the vector later could leave the
  // policy with a stale pointer.
  p.policy().SetPtr(HostBridgePreMemConfigGuid, 0x20, p.savedTrainingData.empty() ? nullptr : p.savedTrainingData.data());
  p.mailboxReadData = mailbox_;
  // Later steps override earlier ones: settings, then config writes, then the caller's shape hook.
  ApplySimSettings(m.simSettings(), p);
  ApplyConfigWrites(p.policy(), options.configWrites);
  if (options.shape) options.shape(p);
  PrepareResetListener(p);
  result.chipset = ReadChipsetIdentity(m);
  ConfigureEyeFromModules(p, *hw_.eye);
  PlatformScope platformScope(p);
  if (keptDram)
    AttachDramDevices(hw_, p, keptDram);
  else
    SeatDramDevices(m, hw_, p);

  // ---- Live records ---------------------------------------------------------------------
  // A step's checkpoint is held back until the step starts, so that its line can name the
  // entry it announces; any other line lets it out first.
  std::optional<BootEvent> pendingCheckpoint;
  auto deliver = [&](const BootEvent &e) {
    if (options.onEvent) options.onEvent(e);
  };
  auto flush = [&] {
    if (pendingCheckpoint) deliver(*pendingCheckpoint);
    pendingCheckpoint.reset();
  };
  auto emit = [&](BootEvent e) {
    flush();
    deliver(e);
  };
  StepTrace stepTrace;
  MarginTrace marginTrace;
  marginTrace.onStep = [&](const MarginStepRecord &step) {
    BootEvent e{BootEvent::Kind::Margins, m.NowPs()};
    e.code = step.postCode;
    e.text = FormatMarginTable(step.table);
    e.margins = &step;
    emit(e);
  };
  stepTrace.onStepStart = [&](const StepRecord &r) {
    // The codes must match: a checkpoint with another code goes out without a step.
    if (pendingCheckpoint && pendingCheckpoint->code == r.postCode) pendingCheckpoint->step = r;
    flush();
    marginTrace.OnStepStart(r, stepTrace.context);
  };
  stepTrace.onStepEnd = [&](const StepRecord &r) {
    BootEvent e{BootEvent::Kind::StepEnd, r.end_ps};
    e.code = r.postCode;
    e.step = r;
    emit(e);
    marginTrace.OnStepEnd(r, stepTrace.context);
  };
  StepTraceScope stepScope(stepTrace, m);
  RegisterTrace registerTrace;
  {
    // Indexed by the Power value, so the order must follow that enum.
    static const char *const kPower[] = {"power-on", "after a cold reset", "after a warm reset", "warm boot",
                                         "S3 resume"};
    emit({BootEvent::Kind::Start, m.NowPs(), 0,
          "boot " + std::to_string(boots_) + ": " + BootKindName(options.boot) + ", " +
              kPower[static_cast<int>(power)]});
    emit({BootEvent::Kind::Chipset, m.NowPs(), 0, FormatChipsetIdentity(result.chipset)});
  }
  // Starts at the present count so that only POST codes from here on are reported; codes found
  // together are all stamped with the time of the access that revealed them.
  size_t postSeen = m.PostCodes().size();
  m.SetObserver([&](const Access &a) {
    registerTrace.Observe(a);
    if (m.PostCodes().size() == postSeen) return;
    while (postSeen < m.PostCodes().size()) {
      uint16_t code = m.PostCodes()[postSeen++];
      result.postCodeEvents.push_back({code, a.time_ps});
      emit({BootEvent::Kind::PostCode, a.time_ps, code, {}});
    }
  });
  p.onCheckpoint = [&](uint16_t code) {
    flush();
    BootEvent e{BootEvent::Kind::Checkpoint, m.NowPs()};
    e.code = code;
    pendingCheckpoint = e;
  };
  hw_.dram->onEvent = [&](uint64_t ps, const std::string &text) {
    BootEvent e{BootEvent::Kind::Dram, ps};
    e.text = text;
    emit(e);
  };

  FoundationConfig config;
  config.bootMode = result.bootMode;
  config.resetThroughPpi = true;
  // The Foundation's HOB list and pool, and the Foundation itself (its services table and
  // IDT), in temporary RAM too, at the same places in every boot.
  TempRamBlock tempRam =
      AllocateTempRamBlock(TempRamSlot::Hobs, std::max<size_t>(2 * 4096, (config.tempRamSize + 4095) & ~4095u));
  // The block is at least two pages and otherwise the configured size rounded up: 0x2001 bytes
  // take 0x3000. Being declared before foundation, it is destroyed after it.
  config.tempRam = tempRam.get();
  TempRamPtr<Foundation> foundation = MakeInTempRam<Foundation>(TempRamSlot::Foundation, m, config);
  Foundation &f = *foundation;
  f.SetEventCallback([&](const FoundationEvent &e) {
    emit({BootEvent::Kind::Foundation, e.time_ps, 0, e.text, e.kind});
  });

  p.policyPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SiliconPolicyPpiGuid,
                 p.policy().Interface()};
  p.masterBootModePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                         &gEfiPeiMasterBootModePpiGuid, nullptr};
  p.skipPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &SkipSiliconPreMemInitPpiGuid,
               nullptr};

  // ---- The module: linked in, or the image in the emulator --------------------------------
  EFI_PEIM_ENTRY_POINT entry = ModuleEntry;
  const void *memoryInitNotify = reinterpret_cast<const void *>(OnMemoryInitReady);
  std::unique_ptr<ImageRunner> runner;
  std::optional<ImageStepWalkScope> imageWalk;
  if (options.image) {
    const ModuleImage &image = *options.image;
    runner = std::make_unique<ImageRunner>(m, options.image);
    entry = reinterpret_cast<EFI_PEIM_ENTRY_POINT>(static_cast<uintptr_t>(image.entry));
    const std::optional<uint32_t> notify = image.FunctionAddress("OnMemoryInitReady");
    // With no such function in the image the address is null, and its notify calls go unrecognised
    // when memoryInitCalls is collected.
    memoryInitNotify = notify ? reinterpret_cast<const void *>(static_cast<uintptr_t>(*notify)) : nullptr;
    // The image's walk goes through the step trace as the linked module's does.
    const std::optional<uint32_t> walk = image.FunctionAddress("RunStepTable"),
                                  walkWith = image.FunctionAddress("RunStepTableWith"),
                                  table = image.ObjectAddress("StepTable");
    // All three addresses and the redirect are needed; otherwise the image's own walk runs
    // unchanged.
    if (walk && walkWith && table && runner->Redirect(*walk, reinterpret_cast<const void *>(&ImageStepWalk)))
      imageWalk.emplace(*table, *walkWith);
  }
  ModuleExecutorScope executorScope(runner.get());

  // ---- The boot --------------------------------------------------------------------------
  result.outcome = RunGuarded([&] {
    // Raised inside the guard so that an image that cannot run ends as an outcome of the boot.
    if (runner && !runner->Ready()) SignalFault("cannot run " + options.image->name + ": " + runner->Error());
    // The module's entry runs before any PPI below is installed; the platform step then publishes
    // them, the policy before the master boot mode, with afterPolicy in between.
    f.RunPeim(entry, nullptr, "premem_init");
    f.RunPeim(
        [&]() -> EFI_STATUS {
          f.SetBootModeService(result.bootMode);
          if (options.installSkipPpi) f.InstallPpi(&p.skipPpi);
          f.InstallPpi(&p.resetListenerPpi);
          f.InstallPpi(&p.policyPpi);
          if (options.afterPolicy) options.afterPolicy(p);
          f.InstallPpi(&p.masterBootModePpi);
          return EFI_SUCCESS;
        },
        "platform");
  });
  // Runs only if the boot returned; a reset or fault skips it. The hook sees result.calls, but not
  // the HOBs, PPIs or resets, which are collected further down.
  if ((options.afterBoot || !options.calls.empty()) && result.outcome.Returned()) {
    const RunOutcome after = RunGuarded([&] {
      f.RunPeim(
          [&]() -> EFI_STATUS {
            result.calls = RunPpiCalls(options.calls);
            if (options.afterBoot) options.afterBoot(result);
            return EFI_SUCCESS;
          },
          "after the boot");
    });
    // A reset or fault in these calls replaces the boot's outcome; a normal return leaves it.
    if (!after.Returned()) result.outcome = after;
  }
  // The callbacks capture locals of this function, while the machine, platform and DRAM live on in
  // the result, so they are cleared before it returns. The flush lets out a last checkpoint that
  // no step followed.
  m.SetObserver(nullptr);
  p.onCheckpoint = nullptr;
  flush();
  hw_.dram->onEvent = nullptr;
  marginTrace.onStep = nullptr;
  result.marginsByStep = marginTrace.Steps();
  result.targetsByWalk = marginTrace.WalkTargets();
  result.eye = {hw_.eye->seed, hw_.eye->scalePercent, hw_.eye->Fit(), hw_.eye->TakeOvers().size()};
  result.endTime_ps = m.NowPs();
  result.dram = hw_.dram->Report();

  // ---- Collect -------------------------------------------------------------------------
  for (const PostCodeEvent &e : result.postCodeEvents) result.postCodes.push_back(e.code);
  result.checkpoints = p.checkpoints;
  result.statusCodes = f.StatusCodes();
  for (const PpiRecord &r : f.InstalledPpis()) result.ppisInstalled.push_back({r.guid, GuidName(r.guid), r.time_ps});
  for (const EFI_HOB_GENERIC_HEADER *h : f.Hobs()) {
    const auto *b = reinterpret_cast<const uint8_t *>(h);
    result.hobs.push_back({h->HobType, h->HobLength, HobGuid(h), std::vector<uint8_t>(b, b + h->HobLength)});
  }
  for (const MemoryInstallRecord &r : f.MemoryInstalls())
    if (!r.ignored && !EFI_ERROR(r.status)) {
      result.installPeiMemory = MemoryRange{r.begin, r.length};
      break;
    }
  result.resets = MergeResets(f.Resets(), hw_.resetLog->resets, p.resetListenerCalls);
  // The outcome alone can report a reset; an entry is then made from it so that resets is not
  // empty.
  if (result.outcome.Reset() && result.resets.empty())
    result.resets.push_back({result.outcome.resetType, result.outcome.resetStatus, result.outcome.resetData, false,
                             result.endTime_ps, result.outcome.detail});
  // The memory-init notify's calls, as the Foundation recorded them.
  for (const NotifyRecord &r : f.FiredNotifies())
    if (r.returned && reinterpret_cast<const void *>(r.descriptor->Notify) == memoryInitNotify)
      result.memoryInitCalls.push_back(r.status);
  // The first status other than not-ready counts: EFI_NOT_READY followed by EFI_SUCCESS gives
  // EFI_SUCCESS.
  for (EFI_STATUS s : result.memoryInitCalls)
    if (s != EFI_NOT_READY) {
      result.memoryInitStatus = s;
      break;
    }
  result.events = f.Events();
  result.steps = std::move(stepTrace.records);
  result.registers = registerTrace.Registers(m, hw_);
  result.registerWrites = registerTrace.WriteCounts();
  result.hardware = hw_;
  if (hw_.coprocessorModel) result.coprocessorMessages = hw_.coprocessorModel->messages;
  for (const std::vector<std::string> *list :
       {hw_.coprocessorModel ? &hw_.coprocessorModel->violations : nullptr, hw_.fabric ? &hw_.fabric->violations : nullptr,
        hw_.sidebandModel ? &hw_.sidebandModel->violations : nullptr, hw_.privateRegs ? &hw_.privateRegs->violations : nullptr,
        hw_.gpio ? &hw_.gpio->violations : nullptr})
    if (list) result.chipsetViolations.insert(result.chipsetViolations.end(), list->begin(), list->end());
  if (options.onEvent) {
    if (result.outcome.Reset()) emit({BootEvent::Kind::Reset, result.endTime_ps, 0, DescribeOutcome(result.outcome)});
    emit({BootEvent::Kind::End, result.endTime_ps, 0, result.EndDescription()});
  }

  // A boot without a record keeps the earlier one, so a failed boot does not lose the training
  // data the next may use.
  std::vector<uint8_t> record = result.SavedTrainingDataRecord();
  if (!record.empty()) saved_ = std::move(record);
  // Feeds mailboxReadData of the next boot.
  mailbox_ = p.mailboxReadData;
  return result;
}

}  // namespace sim
