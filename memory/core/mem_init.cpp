#include "memory/core/mem_init.h"

#include "base/base.h"
#include "chipset/coprocessor.h"
#include "guids.h"
#include "memory/context.h"
#include "memory/core/config_block.h"
#include "memory/core/cpu_generation.h"
#include "memory/core/first_memory_tests.h"
#include "memory/core/host_services.h"
#include "memory/core/mc_access.h"
#include "memory/core/memory_clock.h"
#include "memory/core/memory_config_intake.h"
#include "memory/core/memory_hobs.h"
#include "memory/core/saved_data.h"
#include "memory/core/sequencer.h"
#include "memory/core/warm_reset.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/saved_data.h"
#include "memory/step_result.h"
#include "services/trusted_execution.h"

namespace {

static_assert((MemInitNotifySignature & 0xFF) == 'Z' && ((MemInitNotifySignature >> 8) & 0xFF) == 'I' &&
              ((MemInitNotifySignature >> 16) & 0xFF) == 'B' && (MemInitNotifySignature >> 24) == 'I');

constexpr UINT32 MemInitNotifyFlags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
static_assert(MemInitNotifyFlags == 0x80000020u);

constexpr EFI_STATUS_CODE_VALUE MemoryNotDetectedCode = EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_NONE_DETECTED;
static_assert(MemoryNotDetectedCode == 0x00051009u);

// Checkpoints the front end sends itself.
constexpr UINT16 CheckpointStart = 0xDD00;
constexpr UINT16 CheckpointFatal = 0xDDFE;
constexpr UINT16 CheckpointMemoryTestFailed = 0xD5;
constexpr UINT16 CheckpointDone = 0x55;

// Controller register that the last step of a completed initialisation sets to 1.
constexpr UINT32 McInitCompleteRegister = 0x5D10;

// Summary HOB: 40 bytes of summary, then the scratch area of S bytes.
constexpr UINT32 SummaryBytes = 40;

// The firmware co-processor 0:22.0.
constexpr UINT8 CoprocessorDevice = 22;
constexpr UINT32 CoprocessorStatusRegister = 0x40;
constexpr UINT32 CoprocessorMemoryRegister = 0x44;
constexpr UINT32 CoprocessorBarRegister = 0x10;
constexpr UINT32 CoprocessorMemoryValid = 1u << 16;
constexpr UINT32 CoprocessorMemoryWaits = 5000;  // of 1 ms each
constexpr UINT32 CoprocessorMaxReportMb = 64;

constexpr UINTN TpmAccessAddress = 0xFED40000u;
constexpr UINT32 TpmAccessPolls = 750;

HostServices *Services(MemInitContext *Context) { return Context->Settings.Services; }


UINT32 ReadPciExpress32(MemInitContext *Context, UINT8 Device, UINT8 Function, UINT32 Register) {
  HostServices *services = Services(Context);
  return services->HostMmioRead32(Context->Settings.PciExpressBase +
                                  services->GetPciExpressOffset(0, Device, Function, Register));
}

// Size in MB of the memory the firmware co-processor keeps for itself.
UINT32 ReadCoprocessorMemoryMb(MemInitContext *Context) {
  if (((ReadPciExpress32(Context, CoprocessorDevice, 0, CoprocessorStatusRegister) >> 16) & 0xF) == 2) {
    return 0;
  }
  UINT32 value = ReadPciExpress32(Context, CoprocessorDevice, 0, CoprocessorMemoryRegister);
  UINT32 waits = 0;
  while ((value & CoprocessorMemoryValid) == 0 && waits < CoprocessorMemoryWaits) {
    MicroSecondDelay(1000);
    value = ReadPciExpress32(Context, CoprocessorDevice, 0, CoprocessorMemoryRegister);
    waits++;
  }
  if (waits >= CoprocessorMemoryWaits) {
    return 0;  // never valid, or valid only at the last read: too late either way
  }
  return value & 0x7F;
}

void MarkPostCodeError(MemInitContext *Context) {
  HostServices *services = Services(Context);
  services->HostIoWrite8(0x80, static_cast<UINT8>(services->HostIoRead8(0x80) | 0x80));
}

// The saved record from the previous boot is usable when its CRC-32 checks out and the
// boot mode does not ask for default settings.
BOOLEAN IsSavedRecordValid(const UINT8 *Record, EFI_BOOT_MODE BootMode) {
  if (Record == nullptr || BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    return 0;
  }
  const UINT32 stored = ConfigU32(Record, 4);
  return ComputeCrc32(Record + SavedDataCrcStart, SavedDataCrcLength) == stored ? 1 : 0;
}

// Working path from the initial path and what the machine says about the saved record.
UINT32 DecidePath(UINT32 Initial, BOOLEAN RecordValid, UINT64 McComplete, BOOLEAN FastAllowed, BOOLEAN Changed,
                  BOOLEAN WarmFast, EFI_BOOT_MODE BootMode) {
  if (Initial == BootPathFull) {
    return (RecordValid && FastAllowed && McComplete == 0 && !Changed) ? BootPathFast : BootPathFull;
  }
  if (!RecordValid || Changed) {
    return BootPathFull;
  }
  if (WarmFast && Initial == BootPathWarm) {
    return BootPathFast;
  }
  if (BootMode != BOOT_ON_FLASH_UPDATE && Initial == BootPathWarm && McComplete == 0) {
    return FastAllowed ? BootPathFast : BootPathFull;
  }
  return Initial;
}

// Size of the scratch area behind the 40-byte summary.
UINT32 SummaryScratchSize(UINT8 Code) {
  switch (Code) {
    case 2: return 1024;
    case 3: return 64448;
    default: return 1;
  }
}

// The fast-boot restart falls back to SPD timings: the user profile and its values are
// cleared in the platform's own block, so the next boot reads them cleared as well.
void ClearUserTimingProfile(UINT8 *MemoryConfig) {
  ConfigSetU8(MemoryConfig, MC_OFFSET_TIMING_PROFILE, 0);
  for (UINTN offset = MC_OFFSET_USER_TIMINGS_FIRST; offset <= MC_OFFSET_USER_TIMINGS_LAST; offset++) {
    ConfigSetU8(MemoryConfig, offset, 0);
  }
  ConfigSetU16(MemoryConfig, MC_OFFSET_USER_VDD_MV, 0);
  ConfigSetU8(MemoryConfig, MC_OFFSET_USER_COMMAND_RATE, 0);
  ConfigSetU16(MemoryConfig, MC_OFFSET_REF_CLOCK, 0);  // the word: reference clock and requested ratio
  ConfigSetU32(MemoryConfig, MC_OFFSET_OPTIONS, ConfigU32(MemoryConfig, MC_OFFSET_OPTIONS) & ~MC_OPTION_HALF_STEP);
}


}  // namespace

EFI_STATUS RegisterMemoryInitNotify() {
  void *policy = nullptr;
  PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &policy);
  void *hostBridge = nullptr;
  if (policy != nullptr) {
    FindConfigBlock(policy, &HostBridgePreMemConfigGuid, &hostBridge);
  }

  auto *record = static_cast<MemInitNotifyRecord *>(AllocateZeroPool(sizeof(MemInitNotifyRecord)));
  if (record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Without the host-bridge block the trusted-execution wait cannot have been asked for.
  const BOOLEAN waitTrusted =
      hostBridge != nullptr &&
      (ConfigU8(static_cast<const UINT8 *>(hostBridge), HB_OFFSET_FLAGS_4C) & HB_FLAG_WAIT_TRUSTED_CHECK) != 0;

  record->Signature = MemInitNotifySignature;
  record->Descriptor.Flags = MemInitNotifyFlags;
  record->Descriptor.Guid = waitTrusted ? &TrustedExecutionCheckDonePpiGuid : &gEfiPeiMasterBootModePpiGuid;
  record->Descriptor.Notify = OnMemoryInitReady;
  record->Argument = 0;
  record->Ran = 0;
  return PeiServicesNotifyPpi(&record->Descriptor);
}

EFI_STATUS EFIAPI OnMemoryInitReady(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    void *) {
  // Argument and Ran follow the descriptor directly.
  UINT8 *tail = reinterpret_cast<UINT8 *>(NotifyDescriptor + 1);
  const UINT32 argument = ConfigU32(tail, 0);
  UINT8 *ran = tail + 4;
  if (*ran == 1) {
    return EFI_SUCCESS;
  }
  void *bootModePpi = nullptr;
  if (PeiServicesLocatePpi(&gEfiPeiMasterBootModePpiGuid, 0, nullptr, &bootModePpi) != EFI_SUCCESS) {
    return EFI_NOT_READY;  // a later notification tries again
  }
  *ran = 1;
  const EFI_STATUS status = RunMemoryInit(argument, const_cast<const EFI_PEI_SERVICES **>(PeiServices));
  if (EFI_ERROR(status)) {
    PeiServicesReportStatusCode(EFI_ERROR_CODE, MemoryNotDetectedCode, 0, nullptr, nullptr);
  }
  return status;
}

EFI_STATUS RunMemoryInit(UINT32 Argument, const EFI_PEI_SERVICES **PeiServices) {
  return RunMemoryInitWithWalk(Argument, PeiServices, RunStepTable);
}

EFI_STATUS RunMemoryInitWithWalk(UINT32, const EFI_PEI_SERVICES **PeiServices, StepWalkFn Walk) {
  MemInitContext context;
  RegisterShadow shadow;
  HostServices services;

  // 1. The working records, zeroed and signed.
  ZeroMem(&context, sizeof(context));
  ZeroMem(&shadow, sizeof(shadow));
  ZeroMem(&services, sizeof(services));
  context.Signature = MemInitContextSignature;
  context.ContextSize = MemInitContextSize;
  context.SavedData.Size = SavedTrainingDataSize;
  context.Results.ResultsSize = MemInitResultsSize;
  shadow.ShadowSize = RegisterShadowSize;
  shadow.PeiServices = PeiServices;
  context.Shadow = &shadow;
  context.Settings.Services = &services;
  context.Settings.PeiServices = PeiServices;
  context.Settings.PciExpressBase = PciExpressBaseAddress;
  MemInitSettings *settings = &context.Settings;

  // 2. The policy and the four config blocks.
  void *policy = nullptr;
  void *memoryBlock = nullptr;
  void *hostBridgeBlock = nullptr;
  void *servicesBlock = nullptr;
  void *graphicsBlock = nullptr;
  if (PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &policy) != EFI_SUCCESS || policy == nullptr ||
      FindConfigBlock(policy, &MemoryConfigGuid, &memoryBlock) != EFI_SUCCESS ||
      FindConfigBlock(policy, &HostBridgePreMemConfigGuid, &hostBridgeBlock) != EFI_SUCCESS ||
      FindConfigBlock(policy, &HostServicesConfigGuid, &servicesBlock) != EFI_SUCCESS ||
      FindConfigBlock(policy, &GraphicsConfigGuid, &graphicsBlock) != EFI_SUCCESS ||
      PeiServicesLocatePpi(&SiliconPolicyPpiGuid, 0, nullptr, &policy) != EFI_SUCCESS || policy == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *memoryConfig = static_cast<UINT8 *>(memoryBlock);
  const UINT8 *hostBridge = static_cast<const UINT8 *>(hostBridgeBlock);
  UINT8 *hostServicesConfig = static_cast<UINT8 *>(servicesBlock);
  const UINT8 *graphicsConfig = static_cast<const UINT8 *>(graphicsBlock);
  const SiliconPolicy *siliconPolicy = static_cast<const SiliconPolicy *>(policy);

  // 3, 4.
  BuildHostServices(&context, memoryConfig, hostServicesConfig);
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&bootMode);

  // 5. The summary HOB with its scratch area (none on S3 resume).
  UINT8 *summary = nullptr;
  UINT32 scratchSize = 0;
  if (bootMode != BOOT_ON_S3_RESUME) {
    scratchSize = SummaryScratchSize(ConfigU8(memoryConfig, MC_OFFSET_SUMMARY_SIZE_CODE));
    summary = static_cast<UINT8 *>(BuildGuidHob(&MemoryInitSummaryHobGuid, SummaryBytes + scratchSize));
    if (summary != nullptr) {
      ZeroMem(summary, SummaryBytes + scratchSize);
      InitScratchBuffer(&context, summary, SummaryBytes + scratchSize);
    }
  }

  // 6-9.
  services.CheckpointHook(&context, CheckpointStart);
  CheckMemoryClearRequirement(&context);
  const UINT32 initialPath = bootMode == BOOT_ON_S3_RESUME ? BootPathS3 : DetectWarmReset(&context);
  SetCpuGenerationInfo(&context, settings->CpuSignatureRaw, settings->CpuSteppingRaw);

  // 10, 11. The previous boot's record.
  const UINT8 *record =
      reinterpret_cast<const UINT8 *>(static_cast<UINTN>(ConfigU32(hostBridge, HB_OFFSET_SAVED_DATA)));
  BOOLEAN recordValid = IsSavedRecordValid(record, bootMode);
  if (recordValid) {
    (*PeiServices)->CopyMem(&context.SavedData, record, SavedTrainingDataSize);
  }
  if (bootMode == BOOT_ON_S3_RESUME && !recordValid) {
    return EFI_NOT_FOUND;
  }

  // 12. The co-processor may ask for a full initialisation.
  if (initialPath == BootPathFull) {
    UINT8 forceFull = 0;
    WaitCoprocessorBootStatus(&forceFull);
    if (forceFull != 0) {
      recordValid = 0;
    }
  }

  // 13, 14. The working path.
  settings->McRegisterBase = ConfigU32(hostBridge, HB_OFFSET_MC_REGISTER_BASE);
  const UINT64 mcComplete = ReadMcRegister64(&context, McInitCompleteRegister);
  const BOOLEAN fastAllowed = (ConfigU32(memoryConfig, MC_OFFSET_OPTIONS) & MC_OPTION_FAST_BOOT) != 0;
  const BOOLEAN changed = SavedDataChanged(&context, memoryConfig, initialPath) == 1;
  const BOOLEAN warmFast = (ConfigU32(hostServicesConfig, HSC_OFFSET_OPTIONS) & HSC_OPTION_WARM_FAST_PATH) != 0;
  UINT32 path = DecidePath(initialPath, recordValid, mcComplete, fastAllowed, changed, warmFast, bootMode);
  if (path == BootPathFull) {
    ZeroMem(&context.SavedData, sizeof(context.SavedData));
  }

  // 15. Reserved regions announced by the host-bridge data HOB.
  const void *hostBridgeHob = GetFirstGuidHob(&HostBridgeDataHobGuid);
  if (hostBridgeHob != nullptr && GetGuidHobDataSize(hostBridgeHob) >= 10) {
    const UINT8 *data = static_cast<const UINT8 *>(GetGuidHobData(hostBridgeHob));
    const UINT8 sum = static_cast<UINT8>(data[1] + data[9]);
    if (sum != 0) {
      settings->ReservedRegionsMb = sum;
    }
  }

  // 16, 17.
  settings->BootPath = LoadMemoryConfigIntoContext(&context, hostBridge, graphicsConfig, memoryConfig,
                                                   hostServicesConfig, siliconPolicy, bootMode, path);
  settings->CoprocessorMemoryMb = ReadCoprocessorMemoryMb(&context);

  // 18. The walk, restarted as a full boot when a step asks for it (a bounded number of
  // times: a platform that keeps asking would otherwise never finish booting).
  UINT32 restarts = 0;
  for (;;) {
    if (settings->BootPath == BootPathFull) {
      WritePmFunctionByteA2(&context, 0);
    }
    UINT32 result = Walk(&context);
    if (result == StepOk) {
      break;
    }
    if (result == StepRatioRejected) {
      UINT8 running = 0;
      ReadMemoryClock(&context, nullptr, &running, nullptr, nullptr);
      result = running >= context.Results.Ratio ? StepNoWindow : StepRestartFull;
    }
    if (result == StepFatal) {
      ReportMemoryInitDone(1, context.Results.MemoryMap.FirmwareTpmValue);
      services.CheckpointHook(&context, CheckpointFatal);
      PeiServicesReportStatusCode(EFI_ERROR_CODE, MemoryNotDetectedCode, 0, nullptr, nullptr);
    }
    if (result == StepRestartFull && restarts < MaxWalkRestarts) {
      restarts++;
      if (settings->BootPath == BootPathFast) {
        if (ConfigU8(settings->Config, MC_OFFSET_TIMING_PROFILE) != 0) {
          ClearUserTimingProfile(memoryConfig);
        }
        settings->BootPath = LoadMemoryConfigIntoContext(&context, hostBridge, graphicsConfig, memoryConfig,
                                                         hostServicesConfig, siliconPolicy, bootMode, BootPathFull);
        path = BootPathFull;
      } else {
        settings->BootPath = BootPathFull;
      }
      continue;
    }
    MarkPostCodeError(&context);
    return EFI_DEVICE_ERROR;
  }

  // A walk that left no usable memory (a platform step filter may skip the memory map)
  // has nothing to test or install: the first-memory tests would write over whatever the
  // low 4 GB decode to. It fails like a failed walk.
  if (!HasUsableLowMemory(&context)) {
    MarkPostCodeError(&context);
    return EFI_DEVICE_ERROR;
  }

  // 19.
  services.HostIoRead8(0x84);

  // 20. The first memory.
  if (path == BootPathFull || path == BootPathFast) {
    if (!WriteAndVerifyFirstPage()) {
      if (path == BootPathFast && ConfigU8(settings->Config, MC_OFFSET_FAST_TEST_RESET) != 0) {
        IoWrite16(0x80, 0);
        PeiServicesResetSystem2(EfiResetCold, EFI_SUCCESS, 0, nullptr);
        CpuDeadLoop();
      }
      services.CheckpointHook(&context, CheckpointMemoryTestFailed);
      return EFI_DEVICE_ERROR;
    }
  } else if (path == BootPathWarm) {
    if (TestFirstPage() == 1) {
      services.CheckpointHook(&context, CheckpointMemoryTestFailed);
      return EFI_DEVICE_ERROR;
    }
  }

  // 21. Memory is up: tell the co-processor.
  const UINT8 coprocessorStatus =
      (initialPath == BootPathWarm && (path == BootPathFull || warmFast)) ? 3 : 0;
  if (settings->CoprocessorMemoryMb <= CoprocessorMaxReportMb &&
      ReadPciExpress32(&context, CoprocessorDevice, 0, CoprocessorBarRegister) != 0xFFFFFFFFu) {
    ReportMemoryInitDone(coprocessorStatus, context.Results.MemoryMap.FirmwareTpmValue);
  }

  // 22. A flash update that trained or restored memory continues as a normal boot.
  if ((path == BootPathFull || path == BootPathFast) && bootMode == BOOT_ON_FLASH_UPDATE) {
    PeiServicesSetBootMode(BOOT_WITH_FULL_CONFIGURATION);
    bootMode = BOOT_WITH_FULL_CONFIGURATION;
  }

  // 23. HOBs for later phases.
  if (bootMode == BOOT_ON_S3_RESUME) {
    WritePmFunctionByteA2(&context, 0x80);
  } else {
    UINT32 savedSize = context.SavedData.Size;
    if (savedSize > sizeof(context.SavedData)) {
      savedSize = sizeof(context.SavedData);  // never publish beyond the record
    }
    BuildGuidDataHob(&SavedTrainingDataHobGuid, &context.SavedData, savedSize);
    BuildMemoryInfoHob(&context);
    if (summary != nullptr) {
      FillMemoryInitSummary(&context, summary);
      ZeroMem(summary + SummaryBytes, scratchSize);
    }
  }

  // 24, 25.
  const EFI_STATUS status = PublishMemoryAndInstallPeiMemory(&context, PeiServices, bootMode, hostBridge);
  services.CheckpointHook(&context, CheckpointDone);
  return status;
}


UINT32 WaitTpmAccessValid() {
  for (UINT32 poll = 0; poll < TpmAccessPolls; poll++) {
    const UINT8 access = MmioRead8(TpmAccessAddress);
    if (access == 0xFF) {
      return 0;  // no TPM
    }
    if ((access & 0x80) != 0) {
      return (access & 1) == 0 ? 1 : 0;
    }
    MicroSecondDelay(1000);
  }
  return 0;  // never valid: treated as no established TPM
}

UINT32 CheckMemoryClearRequirement(MemInitContext *Context) {
  UINT32 ecx = 0;
  AsmCpuid(1, nullptr, nullptr, &ecx, nullptr);
  if ((ecx & (1u << 6)) == 0) {
    return 1;
  }
  const UINT32 capabilities = ProbeGetsecCapabilities();
  if ((capabilities & 1) == 0) {
    return capabilities;
  }
  HostServices *services = Services(Context);
  if ((services->ReadMsr64(0x2E7) & 0x6) == 0) {
    return 0;
  }
  const UINT32 established = WaitTpmAccessValid();
  if (established != 0) {
    return established;
  }
  services->WriteMsr64(0x2E6, 0, 0);
  return 0;
}



UINT32 InitScratchBuffer(MemInitContext *Context, void *Buffer, UINT32 Size) {
  // The header and the end mark take 12 bytes each.
  if (Buffer == nullptr || Size < 24) {
    return 1;
  }
  UINT8 *bytes = static_cast<UINT8 *>(Buffer);
  const UINT32 base = static_cast<UINT32>(reinterpret_cast<UINTN>(Buffer));
  ConfigSetU32(bytes, 0, base + 12);
  ConfigSetU32(bytes, 4, Size - 24);
  ConfigSetU8(bytes, 8, 0);
  UINT8 *mark = bytes + Size - 12;
  ConfigSetU32(mark, 0, base + Size);
  ConfigSetU32(mark, 4, 0);
  ConfigSetU8(mark, 8, 2);  // the header's flags (0) with the end bit
  Context->Settings.ScratchBuffer = base;
  Context->Settings.ScratchSize = Size;
  return 0;
}


