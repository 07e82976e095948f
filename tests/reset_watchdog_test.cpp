// The reset services, the reset listeners and the watchdog PPI on the default board:
// the PPIs installed as the early south-bridge set-up installs them, the resets ending
// in the board's reset control port, power-off and watchdog models.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "base/base.h"
#include "chipset/pm_base.h"
#include "guids.h"
#include "services/reset.h"
#include "services/watchdog.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"

namespace {

using sim::Space;

constexpr uint16_t kWatchdogPort = 0x1800 + 0x54;
constexpr uint32_t kResetControl = sim::PciConfigAddress(0, 31, 2, 0xAC);

// Two listeners of the test, installed after the module's own: what each was told.
std::vector<std::pair<int, UINT32>> g_told;
template <int N>
EFI_STATUS EFIAPI Recorder(UINT32 type) {
  g_told.push_back({N, type});
  return EFI_SUCCESS;
}
const ResetListenerPpi kRecorderA = {Recorder<1>};
const ResetListenerPpi kRecorderB = {Recorder<2>};
const EFI_PEI_PPI_DESCRIPTOR kRecorders[] = {
    {EFI_PEI_PPI_DESCRIPTOR_PPI, &ResetListenerPpiGuid, const_cast<ResetListenerPpi *>(&kRecorderA)},
    {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ResetListenerPpiGuid,
     const_cast<ResetListenerPpi *>(&kRecorderB)},
};

std::vector<std::pair<int, UINT32>> Told(std::initializer_list<UINT32> types) {
  std::vector<std::pair<int, UINT32>> out;
  for (UINT32 t : types) {
    out.push_back({1, t});
    out.push_back({2, t});
  }
  return out;
}

GlobalResetData MakeGlobalResetData(const EFI_GUID &guid) {
  GlobalResetData d{};
  std::memcpy(d.String, GlobalResetDataString, sizeof d.String);
  d.Guid = guid;
  return d;
}

class ResetBoard : public ::testing::Test {
 protected:
  ResetBoard() : machine_(23), scope_(machine_) { Fresh(); }

  // A board just powered on, with the services installed as the early south-bridge
  // set-up installs them (the module's listener, the watchdog, the reset PPIs), then the
  // two recording listeners.
  void Fresh(bool services = true) {
    foundation_.reset();
    sim::InstallBoardHardware(machine_, hw_);
    machine_.SetLog(sim::Machine::LogMode::All);
    sim::FoundationConfig config;
    config.resetThroughPpi = true;
    foundation_ = std::make_unique<sim::Foundation>(machine_, config);
    g_told.clear();
    if (!services) return;
    EFI_STATUS installed = EFI_NOT_STARTED;
    Run([&] {
      PeiServicesInstallPpi(GetResetListenerPpiDescriptor());
      PeiServicesInstallPpi(GetWatchdogPpiDescriptor());
      installed = InstallResetPpis();
      PeiServicesInstallPpi(kRecorders);
    });
    EXPECT_EQ(installed, EFI_SUCCESS);
    machine_.ClearLog();
  }
  sim::RunOutcome Run(const std::function<void()> &body) {
    return sim::RunGuarded([&] {
      foundation_->RunPeim(
          [&]() -> EFI_STATUS {
            body();
            return EFI_SUCCESS;
          },
          "test");
    });
  }
  std::vector<uint64_t> IoWrites(uint16_t port) const {
    std::vector<uint64_t> out;
    for (const sim::Access &a : machine_.Writes(Space::Io, port)) out.push_back(a.value);
    return out;
  }
  size_t IoAccesses(uint16_t port) const {
    return machine_.Find([port](const sim::Access &a) { return a.space == Space::Io && a.address == port; }).size();
  }
  bool KnownResetHob() const { return !foundation_->GuidHobs(KnownResetHobGuid).empty(); }

  sim::Machine machine_;
  sim::MachineScope scope_;
  sim::BoardHardware hw_;
  std::unique_ptr<sim::Foundation> foundation_;
};

// ---- Watchdog PPI ---------------------------------------------------------------------------

TEST_F(ResetBoard, WatchdogPpiHasTheSixSlotsInOrder) {
  void *ppi = nullptr;
  ASSERT_EQ(foundation_->LocatePpi(&WatchdogPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  const auto *w = static_cast<const WatchdogPpi *>(ppi);
  EXPECT_EQ(w->StartWatchdog, &StartWatchdog);
  EXPECT_EQ(w->HasWatchdogExpired, &HasWatchdogExpired);
  EXPECT_EQ(w->StopWatchdog, &StopWatchdog);
  EXPECT_EQ(w->AllowKnownReset, &AllowKnownReset);
  EXPECT_EQ(w->IsWatchdogRequired, &IsWatchdogRequired);
  EXPECT_EQ(w->GetWatchdogStatus, &GetWatchdogStatus);
  EXPECT_EQ(GetWatchdogPpiDescriptor()->Flags, 0x80000010u);
}

TEST_F(ResetBoard, StartWatchdogWritesTheValueThenTheReload) {
  EFI_STATUS refused[2] = {0, 0};
  Run([&] {
    refused[0] = StartWatchdog(0);
    refused[1] = StartWatchdog(1024);
  });
  EXPECT_EQ(refused[0], EFI_INVALID_PARAMETER);
  EXPECT_EQ(refused[1], EFI_INVALID_PARAMETER);
  EXPECT_EQ(IoAccesses(kWatchdogPort), 0u);

  EFI_STATUS started = EFI_NOT_STARTED;
  Run([&] { started = StartWatchdog(60); });
  EXPECT_EQ(started, EFI_SUCCESS);
  EXPECT_EQ(IoWrites(kWatchdogPort), (std::vector<uint64_t>{0x0040E03B, 0x8040E03B}));
  EXPECT_EQ(hw_.acpi->watchdog(), 0x0040E03Bu);  // the reload bit reads 0
  EXPECT_TRUE(hw_.acpi->WatchdogCounting());
  EXPECT_EQ(hw_.acpi->WatchdogExpiryPs(), machine_.Writes(Space::Io, kWatchdogPort)[1].time_ps + 60 * sim::AcpiIoBlock::kWatchdogTickPs);

  // Once a known reset was announced, a start leaves bit 22 clear.
  Run([] { AllowKnownReset(); });
  EXPECT_EQ(hw_.acpi->watchdog(), 0x0000603Bu);  // bits 22 and 15 cleared
  EXPECT_TRUE(KnownResetHob());
  hw_.acpi->SetWatchdog(0);
  machine_.ClearLog();
  Run([] {
    StartWatchdog(60);
    AllowKnownReset();  // the flag HOB is found, not built again
    StartWatchdog(1);
  });
  const auto writes = IoWrites(kWatchdogPort);
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0], 0x0000E03Bu);
  EXPECT_EQ(writes[1], 0x8000E03Bu);
  EXPECT_EQ(writes[3], 0x0000E000u);  // a time-out of 1 is 0 in bits 9:0
  EXPECT_EQ(foundation_->GuidHobs(KnownResetHobGuid).size(), 1u);
}

TEST_F(ResetBoard, StopAndTheReadersOfTheWatchdogRegister) {
  Run([] {
    StartWatchdog(60);
    StopWatchdog();
  });
  EXPECT_EQ(hw_.acpi->watchdog(), 0x0000203Bu);  // bit 13 stays, 14, 15 and 22 cleared
  EXPECT_FALSE(hw_.acpi->WatchdogCounting());

  struct Case {
    uint32_t value;
    UINT8 expired, required, running;
  };
  for (const Case &c : {Case{0, 0, 0, 0}, Case{0x00800000, 1, 0, 0}, Case{0x00010000, 0, 1, 0},
                        Case{0x00200000, 0, 1, 0}, Case{0x00004000, 0, 0, 1}, Case{0x0040A3FF, 0, 0, 0},
                        Case{0x00FF4000, 1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.value);
    hw_.acpi->SetWatchdog(c.value);
    UINT8 got[3] = {9, 9, 9};
    Run([&] {
      got[0] = HasWatchdogExpired();
      got[1] = IsWatchdogRequired();
      got[2] = GetWatchdogStatus();
    });
    EXPECT_EQ(got[0], c.expired);
    EXPECT_EQ(got[1], c.required);
    EXPECT_EQ(got[2], c.running);
  }
}

TEST_F(ResetBoard, WatchdogFollowsTheAcpiBaseAndIsLeftAloneWithoutIt) {
  Run([] {
    SetAcpiBase(0x0400);
    StartWatchdog(5);
  });
  EXPECT_EQ(IoWrites(0x0454), (std::vector<uint64_t>{0x0040E004, 0x8040E004}));
  EXPECT_EQ(hw_.acpi->watchdog(), 0x0040E004u);

  sim::ChipsetOptions noPm;
  noPm.powerManagementPresent = false;
  hw_.chipsetOptions = noPm;
  Fresh();
  EFI_STATUS status = EFI_SUCCESS;
  UINT8 readers = 0;
  Run([&] {
    status = StartWatchdog(5);
    StopWatchdog();
    AllowKnownReset();
    readers = static_cast<UINT8>(HasWatchdogExpired() | IsWatchdogRequired() | GetWatchdogStatus());
  });
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_EQ(readers, 0);
  EXPECT_EQ(IoAccesses(kWatchdogPort), 0u);
  EXPECT_EQ(IoAccesses(0x54), 0u);
}

// The halt waits in virtual time: a running watchdog expires and resets the platform;
// with none running the boot ends as a dead loop.
TEST_F(ResetBoard, HaltEndsInTheWatchdogResetOrStaysHalted) {
  const uint64_t start = machine_.NowPs();
  sim::RunOutcome out = Run([] {
    StartWatchdog(2);
    CpuDeadLoop();
  });
  ASSERT_TRUE(out.Reset()) << sim::DescribeOutcome(out);
  EXPECT_EQ(out.resetType, EfiResetCold);
  ASSERT_EQ(hw_.resetLog->resets.size(), 1u);
  EXPECT_EQ(hw_.resetLog->resets[0].source, "watchdog");
  EXPECT_GE(machine_.NowPs() - start, 2 * sim::AcpiIoBlock::kWatchdogTickPs);  // a time-out of 2 ticks
  EXPECT_EQ(hw_.acpi->watchdog() & 0x01800000u, 0x01800000u);  // expired, status bit 24

  Fresh();
  out = Run([] {
    StartWatchdog(2);
    StopWatchdog();
    CpuDeadLoop();
  });
  EXPECT_TRUE(out.DeadLoop()) << sim::DescribeOutcome(out);
  EXPECT_TRUE(hw_.resetLog->resets.empty());
}

// What the chipset keeps over a reset: the watchdog's unexpected-reset bit, not its
// countdown.
TEST(ResetBoot, WatchdogBitsSurviveAResetAndTheRecordNamesItsSource) {
  sim::BootSequence sequence;
  sim::BootOptions options;
  int boot = 0;
  uint32_t seen = 0;
  options.shape = [&](sim::Platform &p) {
    sim::Machine &m = p.machine();
    if (boot++ == 0) {
      m.Poke(Space::Io, kWatchdogPort, 4, 0x8040E00A);  // running, 11 ticks
      m.AfterAccesses(3, [](sim::Machine &mm) { mm.IoWrite(0xCF9, 1, 0x0E); });
    } else {
      seen = static_cast<uint32_t>(m.Peek(Space::Io, kWatchdogPort, 4));
    }
  };
  auto boots = sequence.BootFollowingResets(options, 2);
  ASSERT_EQ(boots.size(), 2u);
  ASSERT_EQ(boots[0].resets.size(), 1u);
  EXPECT_EQ(boots[0].resets[0].source, "port 0xCF9");
  EXPECT_EQ(boots[0].resets[0].value, 0x0Eu);
  EXPECT_EQ(boots[0].resets[0].type, EfiResetCold);
  EXPECT_FALSE(boots[0].resets[0].globalEnable);
  EXPECT_EQ(seen, 0x00400000u);

  // A power-on keeps nothing.
  boot = 1;
  seen = 7;
  sequence.Boot(options);
  EXPECT_EQ(seen, 0u);
}

// The board's chipset choices reach the boot: the identity the module reports, and a
// board without 0:31.2 still boots.
TEST(ResetBoot, ChipsetVariants) {
  sim::BootOptions options;
  options.chipset.lpcDeviceId = 0xA2C1;
  options.chipset.lpcRevision = 0x00;
  options.chipset.powerManagementPresent = false;
  const sim::BootResult r = sim::Boot(options);
  EXPECT_EQ(r.chipset.deviceId, 0xA2C1);
  EXPECT_EQ(r.chipset.series, 1);
  EXPECT_EQ(r.chipset.generation, 2);
  EXPECT_EQ(r.chipset.steppingCode, 0x40);
  EXPECT_EQ(r.chipset.maxRootPorts, 24);
  EXPECT_EQ(r.machine->Peek(Space::Pci, sim::PciConfigAddress(0, 31, 2, 0), 2), 0xFFFFu);
  EXPECT_EQ(r.machine->AcpiPmBase(), 0x1800);
  EXPECT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
}

// ---- Reset PPIs ---------------------------------------------------------------------------

TEST_F(ResetBoard, ResetPpisAreInstalledFromPool) {
  void *chipset = nullptr, *reset2 = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  ASSERT_EQ(foundation_->LocatePpi(&ChipsetResetPpiGuid, 0, &descriptor, &chipset), EFI_SUCCESS);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(static_cast<ChipsetResetPpi *>(chipset)->Reset, &ChipsetResetHandler);
  ASSERT_EQ(foundation_->LocatePpi(&gEfiPeiReset2PpiGuid, 0, nullptr, &reset2), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_PEI_RESET2_PPI *>(reset2)->ResetSystem, &ResetSystemHandler);
  const auto order = foundation_->InstalledPpis();
  ASSERT_GE(order.size(), 4u);
  EXPECT_TRUE(sim::GuidEqual(order[0].guid, ResetListenerPpiGuid));
  EXPECT_TRUE(sim::GuidEqual(order[1].guid, WatchdogPpiGuid));
  EXPECT_TRUE(sim::GuidEqual(order[2].guid, ChipsetResetPpiGuid));
  EXPECT_TRUE(sim::GuidEqual(order[3].guid, gEfiPeiReset2PpiGuid));
}

TEST_F(ResetBoard, ResetPpisAreNotInstalledWithoutPool) {
  Fresh(false);
  EFI_STATUS status = EFI_SUCCESS;
  Run([&] {
    for (int i = 0; i < 100000 && AllocateZeroPool(sizeof(void *)) != nullptr; ++i) {
    }
    status = InstallResetPpis();
  });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  void *ppi = nullptr;
  EXPECT_NE(foundation_->LocatePpi(&ChipsetResetPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
  EXPECT_NE(foundation_->LocatePpi(&gEfiPeiReset2PpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
}

// ResetSystem2 reaches the module's Reset2 PPI: every listener is told, in instance order,
// and the module's own listener announces the reset to the watchdog.
TEST_F(ResetBoard, ResetSystem2ColdWarmAndShutdown) {
  struct Case {
    EFI_RESET_TYPE type;
    UINT32 told;
    std::vector<uint64_t> resetControl;
    const char *source;
  };
  const Case cases[] = {
      {EfiResetCold, CHIPSET_RESET_COLD, {0x0E}, "port 0xCF9"},
      {EfiResetWarm, CHIPSET_RESET_WARM, {0x06}, "port 0xCF9"},
      {EfiResetShutdown, CHIPSET_RESET_SHUTDOWN, {}, "power off"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Fresh();
    hw_.acpi->SetWatchdog(0x0040E00A);
    hw_.acpi->Set(0x00, 2, 0x0101);       // PM1 status: power button, timer
    hw_.acpi->Set(0x04, 4, 0x00000401);   // PM1 control: sleep type 1
    hw_.acpi->Set(0x9C, 4, 0x0000FFFF);   // general-purpose events enabled
    const sim::RunOutcome out = Run([&] { PeiServicesResetSystem2(c.type, EFI_SUCCESS, 0, nullptr); });
    ASSERT_TRUE(out.Reset()) << sim::DescribeOutcome(out);
    EXPECT_EQ(out.resetType, c.type);
    EXPECT_EQ(g_told, Told({c.told}));
    EXPECT_EQ(hw_.acpi->watchdog() & 0x00408000u, 0u);  // the module's listener was told
    EXPECT_EQ(IoWrites(0xCF9), c.resetControl);
    ASSERT_EQ(hw_.resetLog->resets.size(), 1u);
    EXPECT_EQ(hw_.resetLog->resets[0].source, c.source);
    if (c.type == EfiResetShutdown) {
      EXPECT_EQ(IoWrites(0x189C), (std::vector<uint64_t>{0}));
      EXPECT_EQ(IoWrites(0x1800), (std::vector<uint64_t>{0x0100}));
      EXPECT_EQ(IoWrites(0x1804), (std::vector<uint64_t>{0x1C01, 0x3C01}));
      EXPECT_EQ(hw_.acpi->Get(0x00, 2), 0x0001u);
    } else {
      EXPECT_TRUE(IoWrites(0x1804).empty());
    }
  }
}

TEST_F(ResetBoard, PlatformSpecificResetWithTheGlobalResetDataIsGlobal) {
  GlobalResetData data = MakeGlobalResetData(GlobalResetDataGuid);
  machine_.Poke(Space::Pci, kResetControl, 4, 0);
  const sim::RunOutcome out =
      Run([&] { PeiServicesResetSystem2(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof data, &data); });
  ASSERT_TRUE(out.Reset()) << sim::DescribeOutcome(out);
  EXPECT_EQ(g_told, Told({CHIPSET_RESET_GLOBAL}));
  EXPECT_EQ(machine_.Peek(Space::Pci, kResetControl, 4) & (1u << 20), 1u << 20);
  EXPECT_EQ(IoWrites(0xCF9), (std::vector<uint64_t>{0x0E}));
  ASSERT_EQ(hw_.resetLog->resets.size(), 1u);
  EXPECT_TRUE(hw_.resetLog->resets[0].globalEnable);
  EXPECT_EQ(foundation_->Resets().size(), 1u);  // the service call, then the hardware reset
}

// Another GUID, data shorter than a GUID (even with one just before it in memory) or no
// data: the handler returns and nothing resets or is told.
TEST_F(ResetBoard, PlatformSpecificResetWithOtherDataResetsNothing) {
  GlobalResetData other = MakeGlobalResetData(WatchdogPpiGuid);
  UINT8 shortData[20] = {};
  std::memcpy(shortData, &GlobalResetDataGuid, sizeof(EFI_GUID));
  struct Case {
    const char *name;
    UINTN size;
    void *data;
  };
  for (const Case &c : {Case{"another GUID", sizeof other, &other}, Case{"4 bytes", 4, shortData + 12},
                        Case{"15 bytes", 15, shortData + 1}, Case{"no data", 36, nullptr}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    const sim::RunOutcome out = Run([&] { ResetSystemHandler(EfiResetPlatformSpecific, EFI_SUCCESS, c.size, c.data); });
    EXPECT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
    EXPECT_TRUE(g_told.empty());
    EXPECT_TRUE(IoWrites(0xCF9).empty());
    EXPECT_EQ(machine_.CountWrites(Space::Pci, kResetControl), 0u);
  }
  // A type Reset2 does not know is ignored too.
  const sim::RunOutcome out = Run([] { ResetSystemHandler(static_cast<EFI_RESET_TYPE>(7), EFI_SUCCESS, 0, nullptr); });
  EXPECT_TRUE(out.Returned());
}

TEST_F(ResetBoard, ChipsetResetPpiTypes) {
  struct Case {
    UINT32 type;
    bool resets;
    UINT32 told;
    std::vector<uint64_t> resetControl;
  };
  const Case cases[] = {
      {CHIPSET_RESET_COLD, true, 0, {0x0E}}, {CHIPSET_RESET_WARM, true, 1, {0x06}}, {CHIPSET_RESET_SHUTDOWN, true, 2, {}},
      {CHIPSET_RESET_GLOBAL, true, 4, {0x0E}}, {3, false, 0, {}},
      {5, false, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Fresh();
    void *ppi = nullptr;
    ASSERT_EQ(foundation_->LocatePpi(&ChipsetResetPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
    auto *reset = static_cast<ChipsetResetPpi *>(ppi);
    EFI_STATUS status = EFI_NOT_STARTED;
    const sim::RunOutcome out = Run([&] { status = reset->Reset(reset, c.type); });
    EXPECT_EQ(out.Reset(), c.resets) << sim::DescribeOutcome(out);
    EXPECT_EQ(IoWrites(0xCF9), c.resetControl);
    if (!c.resets) {
      EXPECT_EQ(status, EFI_INVALID_PARAMETER);
      EXPECT_TRUE(g_told.empty());
      continue;
    }
    EXPECT_EQ(g_told, Told({c.told}));
    EXPECT_EQ(hw_.resetLog->resets.at(0).globalEnable, c.type == CHIPSET_RESET_GLOBAL);
  }
}

TEST_F(ResetBoard, ResetPlatformByTypeTellsTheListenersFirst) {
  struct Case {
    UINT32 type;
    bool resets;
    std::vector<std::pair<int, UINT32>> told;
    std::vector<uint64_t> resetControl;
    bool watchdogStarted;
    uint32_t resetControlAfter;  // 0:31.2 config 0xAC
  };
  const Case cases[] = {
      {PLATFORM_RESET_WARM, true, Told({CHIPSET_RESET_WARM}), {0x06}, false, 0x1},
      {PLATFORM_RESET_COLD_WITH_WATCHDOG, true, Told({CHIPSET_RESET_COLD}), {0x0E}, true, 0x1},
      {PLATFORM_RESET_GLOBAL, true, Told({CHIPSET_RESET_GLOBAL}), {0x0E}, false, 0x1 | 1u << 20},
      {5, false, {}, {0x00}, false, 0x1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Fresh();
    machine_.Poke(Space::Pci, kResetControl, 4, 1u << 18 | 1u << 20 | 0x1);
    machine_.IoWrite(0xCF9, 1, 0x0A);  // reset kind bits left set, no reset
    machine_.ClearLog();
    const sim::RunOutcome out = Run([&] { ResetPlatformByType(c.type); });
    EXPECT_EQ(out.Reset(), c.resets) << sim::DescribeOutcome(out);
    EXPECT_EQ(g_told, c.told);
    EXPECT_EQ(IoWrites(0xCF9), c.resetControl);
    EXPECT_EQ(machine_.Peek(Space::Pci, kResetControl, 4), c.resetControlAfter);
    const auto watchdog = machine_.Writes(Space::Io, kWatchdogPort);
    if (c.watchdogStarted) {
      // Started with 2 (bit 22 set: no known reset yet), then cleared by the module's
      // listener before the reset.
      ASSERT_GE(watchdog.size(), 3u);
      EXPECT_EQ(watchdog[0].value, 0x0040E001u);
      EXPECT_EQ(watchdog[1].value, 0x8040E001u);
      EXPECT_EQ(watchdog[2].value, 0x00006001u);  // bits 22 and 15 cleared
      EXPECT_LT(watchdog[1].time_ps, machine_.Writes(Space::Io, 0xCF9)[0].time_ps);
    } else if (c.resets) {
      // Only the module's listener announcing the known reset.
      ASSERT_EQ(watchdog.size(), 1u);
      EXPECT_TRUE(KnownResetHob());
    } else {
      EXPECT_TRUE(watchdog.empty());
      EXPECT_FALSE(KnownResetHob());
    }
  }
}

TEST_F(ResetBoard, ResetByTypeGoesThroughTheResetService) {
  for (UINT32 type : {0u, 2u, 4u}) {
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_TRUE(Run([&] { status = ResetByType(type); }).Returned());
    EXPECT_EQ(status, EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(foundation_->Resets().empty());
  struct Case {
    UINT32 type;
    EFI_RESET_TYPE pi;
    uint64_t resetControl;
  };
  for (const Case &c : {Case{SERVICE_RESET_WARM, EfiResetWarm, 0x06}, Case{SERVICE_RESET_COLD, EfiResetCold, 0x0E}}) {
    SCOPED_TRACE(c.type);
    Fresh();
    const sim::RunOutcome out = Run([&] { ResetByType(c.type); });
    ASSERT_TRUE(out.Reset());
    ASSERT_EQ(foundation_->Resets().size(), 1u);
    EXPECT_EQ(foundation_->Resets()[0].type, c.pi);
    EXPECT_EQ(foundation_->Resets()[0].source, "ResetSystem2");
    EXPECT_EQ(IoWrites(0xCF9), (std::vector<uint64_t>{c.resetControl}));
  }
}

TEST(ResetData, CopyResetDataString) {
  EXPECT_EQ(CopyResetDataString(nullptr), EFI_INVALID_PARAMETER);
  // Into the constant itself: refused before anything is written.
  UINT16 *inside = const_cast<UINT16 *>(&GlobalResetDataString[4]);
  EXPECT_EQ(CopyResetDataString(inside), EFI_ACCESS_DENIED);
  EXPECT_EQ(GlobalResetDataString[4], u'R');

  UINT16 buffer[11];
  for (UINT16 &c : buffer) c = 0xAAAA;
  EXPECT_EQ(CopyResetDataString(buffer), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer, u"WEN_RESET", 20), 0);
  EXPECT_EQ(buffer[10], 0xAAAA);

  struct Case {
    const UINT16 *destination;
    UINTN characters;
    UINT8 overlaps;
  };
  for (const Case &c : {Case{GlobalResetDataString + 9, 1, 1}, Case{GlobalResetDataString + 10, 10, 0},
                        Case{GlobalResetDataString, 1, 1}, Case{buffer, 11, 0}}) {
    EXPECT_EQ(ResetStringOverlaps(c.destination, c.characters), c.overlaps);
  }
}

}  // namespace
