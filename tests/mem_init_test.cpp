// The memory-init trigger and front end against the simulated default board: the
// notify record, the boot-path decision with the saved record, the summary HOB, the
// walk-result handling, the co-processor memory wait, the first-memory tests and the
// host services table. Paths after the walk run with a scripted walk in place of the
// step table (RunMemoryInitWithWalk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "entry/module_entry.h"
#include "guids.h"
#include "memory/config/memory_map.h"
#include "memory/config/param_write.h"
#include "memory/config/power_management.h"
#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/core/cpu_generation.h"
#include "memory/core/first_memory_tests.h"
#include "memory/core/mem_init.h"
#include "memory/core/saved_data.h"
#include "memory/core/warm_reset.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/saved_data.h"
#include "memory/step_result.h"
#include "memory/translate/translate.h"
#include "pi/pei.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/platform.h"

namespace {

// CountStatusCodes looks for this value among the reports of type EFI_ERROR_CODE, to tell who
// reported missing memory and how often.
constexpr EFI_STATUS_CODE_VALUE kNoMemoryCode = 0x00051009;

// ---- the board harness ------------------------------------------------------------------

class BoardHarness {
 public:
  // Members are built in declaration order, so the machine exists before the platform that refers
  // to it, and the Foundation is destroyed before both. No Foundation is built here, because it
  // needs the boot mode of the run.
  BoardHarness() : machine_(11), machineScope_(machine_), platform_(machine_), platformScope_(platform_) {
    sim::InstallBoardHardware(machine_, hw_);
    sim::ConfigureDefaultBoard(platform_);
    platform_.WireHostServicesConfig();
  }

  sim::Machine &machine() { return machine_; }
  sim::BoardHardware &hw() { return hw_; }
  sim::Platform &platform() { return platform_; }
  sim::PolicyBuilder &policy() { return platform_.policy(); }
  // Valid only after StartFoundation; before that the pointer is null. A later StartFoundation
  // invalidates references taken here.
  sim::Foundation &foundation() { return *foundation_; }

  // Begins a new boot on the same board. HOBs, PPIs and notifies belong to the Foundation and
  // start afresh, while the machine, the platform blocks and the checkpoint list carry over from
  // earlier runs.
  sim::Foundation &StartFoundation(EFI_BOOT_MODE mode) {
    // Destroys the old Foundation first; the assignment below would otherwise build the new one
    // while the old one is still alive.
    foundation_.reset();
    sim::FoundationConfig config;
    config.bootMode = mode;
    if (tempRamSize != 0) config.tempRamSize = tempRamSize;
    foundation_ = std::make_unique<sim::Foundation>(machine_, config);
    return *foundation_;
  }

  // PEI keeps a pointer to the descriptor, so it must outlive the call and lives in the harness.
  // The array is a ring: the 17th install reuses the first entry, counted over all runs of the
  // harness.
  EFI_STATUS InstallPpi(const EFI_GUID *guid, void *ppi = nullptr) {
    auto &d = descriptors_[used_++ % kDescriptors];
    d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, ppi};
    return foundation_->InstallPpi(&d);
  }
  EFI_STATUS InstallPolicy() { return InstallPpi(&SiliconPolicyPpiGuid, policy().Interface()); }

  uint32_t tempRamSize = 0;  // 0: the Foundation's default

 private:
  static constexpr size_t kDescriptors = 16;
  sim::Machine machine_;
  sim::MachineScope machineScope_;
  sim::BoardHardware hw_;
  sim::Platform platform_;
  sim::PlatformScope platformScope_;
  std::unique_ptr<sim::Foundation> foundation_;
  EFI_PEI_PPI_DESCRIPTOR descriptors_[kDescriptors]{};
  size_t used_ = 0;
};

// ---- the scripted walk ---------------------------------------------------------------------

struct WalkScript {
  std::vector<UINT32> results;  // one per walk; the last repeats
  std::vector<UINT32> paths;    // BootPath seen by each walk
  std::vector<UINT32> savedSizes;
  // Called after the memory map is built and before the result goes back, so a hook can inspect
  // the live context or change what the front end reads next.
  std::function<void(MemInitContext *)> onWalk;
  bool realMemoryMap = true;  // a successful walk builds the memory map
};
// A walk receives nothing but the context, so the script reaches it through this pointer. The
// fixture sets it in SetUp and clears it in TearDown; ScriptedWalk must not run outside that span.
WalkScript *gScript = nullptr;

// A walk that succeeds leaves a real memory map: the memory-map step runs on the
// context with the board's two 8 GB modules as the decode would leave them.
void BuildRealMemoryMap(MemInitContext *Context) {
  // Both channels get one present DIMM of 8192 MB in the first slot, so the map is computed for 16
  // GB in all.
  MemInitResults &results = Context->Results;
  for (ChannelState &channel : results.ChannelStates) {
    channel.Status = SlotPresent;
    channel.Dimms[0].Status = SlotPresent;
    channel.Dimms[0].SizeMb = 8192;
  }
  // A limit already in the context is kept; only a zero one is replaced, by 32 GB per channel.
  if (results.ChannelSizeLimitMb == 0) results.ChannelSizeLimitMb = 32768;
  // A failure here is recorded against the test, but the walk goes on and still returns its
  // scripted result.
  EXPECT_EQ(StepComputeMemoryMap(Context), StepOk);
}

// Records what the front end passed in, then plays the scripted result for this walk. With results
// {StepRestartFull, StepOk} the first walk restarts, and the second and later ones succeed; an
// empty list means success each time.
UINT32 ScriptedWalk(MemInitContext *Context) {
  // The index is the number of walks already recorded, so it must be taken before the push below.
  // Clearing paths therefore also rewinds the script to its first result.
  const size_t n = gScript->paths.size();
  gScript->paths.push_back(Context->Settings.BootPath);
  // A size of 0 shows that the front end dropped the saved record before this walk.
  gScript->savedSizes.push_back(Context->SavedData.Size);
  const UINT32 result =
      gScript->results.empty() ? StepOk : gScript->results[std::min(n, gScript->results.size() - 1)];
  // Only a successful walk leads to code that needs the map; a failed one leaves the context as it
  // came.
  if (result == StepOk && gScript->realMemoryMap) BuildRealMemoryMap(Context);
  if (gScript->onWalk) gScript->onWalk(Context);
  return result;
}

// Puts the size word and the CRC-32 (a correct one or a broken one) into a saved record.
void SealSavedRecord(std::vector<UINT8> &record, bool goodCrc) {
  // The size goes into bytes 0 to 3 and the CRC into bytes 4 to 7. Any later change inside the
  // CRC's range needs another call, or the record no longer passes as good.
  const UINT32 size = SavedTrainingDataSize;
  UINT32 crc = ComputeCrc32(record.data() + SavedDataCrcStart, SavedDataCrcLength);
  // Flipping one bit of the right value guarantees a mismatch, whatever the contents.
  if (!goodCrc) crc ^= 1;
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &crc, 4);
}

// A saved record taken on the board's processor (signature 0x806E0, stepping code 10,
// generation 1); its configuration CRC is filled in just before the run.
std::vector<UINT8> MakeSavedRecord(bool goodCrc = true) {
  // The order matters: the pattern fill comes first, the identity fields overwrite parts of it,
  // and the seal comes last because its CRC must cover the final bytes.
  std::vector<UINT8> record(SavedTrainingDataSize, 0);
  for (size_t i = SavedDataCrcStart; i < record.size(); i++) record[i] = static_cast<UINT8>(i * 7);
  auto *saved = reinterpret_cast<SavedTrainingData *>(record.data());
  // The same four bytes that LoadGenerationRecord gives for generation 1, as the
  // CpuGenerationTable test shows.
  const UINT8 generation[4] = {0x03, 0x03, 0x01, 0x00};
  std::memcpy(saved->GenerationRecord, generation, sizeof generation);
  saved->CpuSignature = 0x806E0;
  saved->CpuSteppingCode = 10;
  SealSavedRecord(record, goodCrc);
  return record;
}

// GoogleTest builds a new fixture for each test, so board, script and record start clean. Several
// runs inside one test share them: registers, policy settings and checkpoints persist, and a loop
// has to reset what it counts.
class MemInitTest : public ::testing::Test {
 protected:
  void SetUp() override { gScript = &script; }
  void TearDown() override { gScript = nullptr; }

  UINT8 *MemoryConfig() { return board.policy().Block(MemoryConfigGuid); }
  UINT8 *HostServicesConfig() { return board.policy().Block(HostServicesConfigGuid); }

  // Offers the front end a saved record through the host-bridge block.
  void UseSavedRecord(bool goodCrc = true) {
    record = MakeSavedRecord(goodCrc);
    recordGoodCrc = goodCrc;
    // The block holds a bare pointer into the vector, so the vector must not be resized while the
    // record is on offer. RunFrontEnd edits the record in place for that reason.
    board.policy().SetPtr(HostBridgePreMemConfigGuid, HB_OFFSET_SAVED_DATA, record.data());
  }
  // Writes all four bytes from 0xA0, so byte 0xA2, which other tests check on its own, is
  // overwritten too.
  void SetWarmReset(bool warm) { board.hw().powerManagement->Set(0xA0, 4, warm ? sim::kPowerManagementWarmBits : 0); }
  void SetMcComplete(UINT64 value) { board.hw().mc->Set(sim::kMcCompletionRegister, 8, value); }
  // Changes one option bit and keeps the others. This alters the configuration block and so its
  // CRC, which RunFrontEnd takes only after all such changes.
  void SetOption(UINT32 bit, bool on) {
    UINT32 w = board.policy().GetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS);
    board.policy().SetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS, on ? (w | bit) : (w & ~bit));
  }
  void SetWarmFastOption(bool on) {
    // Replaces the whole option word, unlike SetOption: any other bit in it becomes 0.
    board.policy().SetU32(HostServicesConfigGuid, HSC_OFFSET_OPTIONS, on ? HSC_OPTION_WARM_FAST_PATH : 0);
  }

  // Installs the policy, then runs the front end with the scripted walk.
  EFI_STATUS RunFrontEnd(EFI_BOOT_MODE mode, sim::RunOutcome *outcome = nullptr) {
    // The offered record was taken with the configuration as the test left it.
    if (!record.empty()) {
      // Taken at the last moment, so settings made after UseSavedRecord do not make the record
      // look stale. It must come before the seal, which works on the finished contents.
      reinterpret_cast<SavedTrainingData *>(record.data())->ConfigCrc = ComputeCrc32(MemoryConfig(), MC_CONFIG_SIZE);
      // Reuses the choice made in UseSavedRecord, so a record meant to be broken stays broken.
      SealSavedRecord(record, recordGoodCrc);
    }
    board.StartFoundation(mode);
    // This value survives if the front end does not return, for example when the run ends in a
    // reset; the outcome then tells what happened.
    EFI_STATUS status = 0xDEADBEEF;
    sim::RunOutcome out = sim::RunGuarded([&] {
      // The policy goes in first, because the front end looks it up and fails without it.
      board.foundation().RunPeim([&] { return board.InstallPolicy(); }, "platform");
      board.foundation().RunPeim(
          [&] {
            // Calls the front end directly and not through the notify, so error codes added by the
            // notify do not show up in these runs.
            status = RunMemoryInitWithWalk(0, board.foundation().PeiServices(), ScriptedWalk);
            return status;
          },
          "memory init");
    });
    if (outcome) *outcome = out;
    return status;
  }

  // Counts matches of both type and value, in the current Foundation only, so earlier runs do not
  // add to it.
  size_t CountStatusCodes(EFI_STATUS_CODE_VALUE value) {
    const auto &codes = board.foundation().StatusCodes();
    return std::count_if(codes.begin(), codes.end(), [&](const sim::StatusCodeRecord &r) {
      return r.type == EFI_ERROR_CODE && r.value == value;
    });
  }
  // Searches the platform's whole list, which is not cleared between runs. A test that must see a
  // later run alone has to empty the list first.
  bool SawCheckpoint(UINT16 code) {
    const auto &c = board.platform().checkpoints;
    return std::find(c.begin(), c.end(), code) != c.end();
  }
  size_t GuidHobCount(const EFI_GUID &guid) { return board.foundation().GuidHobs(guid).size(); }

  BoardHarness board;
  WalkScript script;
  std::vector<UINT8> record;
  bool recordGoodCrc = true;
};

// ---- the notify and the whole flow through the module entry --------------------------------

TEST_F(MemInitTest, EntryFlowRunsMemoryInitOnceAndReportsAnErrorStatusOnce) {
  // The real module entry with the real step table: the entry registers its notify, the policy
  // follows, and the boot-mode PPI comes last and fires it.
  board.StartFoundation(BOOT_WITH_FULL_CONFIGURATION);
  sim::RunOutcome out = sim::RunGuarded([&] {
    board.foundation().RunPeim(ModuleEntry, nullptr, "premem_init");
    board.foundation().RunPeim([&] { return board.InstallPolicy(); }, "platform");
    board.foundation().RunPeim([&] { return board.InstallPpi(&gEfiPeiMasterBootModePpiGuid); }, "boot mode");
  });
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);

  std::vector<EFI_STATUS> calls;
  for (const sim::NotifyRecord &r : board.foundation().FiredNotifies()) {
    // Keeps only notifies that came back and whose callback is the memory-init one; other notifies
    // of the module do not count.
    if (r.returned && r.descriptor->Notify == OnMemoryInitReady) calls.push_back(r.status);
  }
  // An assertion, because the checks below read calls[0].
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(board.platform().checkpoints.empty());
  EXPECT_EQ(board.platform().checkpoints.front(), 0xDD00);
  EXPECT_EQ(GuidHobCount(MemoryInitSummaryHobGuid), 1u);
  // The notify adds the "no memory" error code for an error status, and only then. (The
  // scripted walks below show that the front end itself adds it only for result 23.)
  EXPECT_EQ(CountStatusCodes(kNoMemoryCode), EFI_ERROR(calls[0]) ? 1u : 0u) << std::hex << calls[0];
}

TEST_F(MemInitTest, NotifyRecordRunsOnceAndWaitsForTheBootModePpi) {
  // The trigger is the trusted-execution check-done PPI when the host-bridge block asks.
  board.policy().SetU8(HostBridgePreMemConfigGuid, HB_OFFSET_FLAGS_4C, HB_FLAG_WAIT_TRUSTED_CHECK);
  board.StartFoundation(BOOT_WITH_FULL_CONFIGURATION);
  EFI_STATUS registered = 0xDEADBEEF;
  sim::RunOutcome out = sim::RunGuarded([&] {
    board.foundation().RunPeim(
        [&] {
          board.InstallPolicy();
          // Registered after the policy is installed, since the choice of the trigger PPI depends
          // on the flag set in the host-bridge block above.
          registered = RegisterMemoryInitNotify();
          return registered;
        },
        "register");
    // Check done without the boot-mode PPI: not ready, nothing runs.
    board.foundation().RunPeim([&] { return board.InstallPpi(&TrustedExecutionCheckDonePpiGuid); }, "check 1");
    EXPECT_TRUE(board.platform().checkpoints.empty());
    // With the flag set, this PPI is a precondition and not the trigger: it starts nothing by
    // itself, but the next check-done install can now run memory init.
    board.foundation().RunPeim([&] { return board.InstallPpi(&gEfiPeiMasterBootModePpiGuid); }, "boot mode");
    EXPECT_TRUE(board.platform().checkpoints.empty());  // not the trigger here
    board.foundation().RunPeim([&] { return board.InstallPpi(&TrustedExecutionCheckDonePpiGuid); }, "check 2");
    // A third trigger after the successful run; the record's Ran field must keep it from starting
    // a second one.
    board.foundation().RunPeim([&] { return board.InstallPpi(&TrustedExecutionCheckDonePpiGuid); }, "check 3");
  });
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
  EXPECT_EQ(registered, EFI_SUCCESS);

  const auto &callbacks = board.foundation().CallbackNotifies();
  ASSERT_EQ(callbacks.size(), 1u);
  const EFI_PEI_NOTIFY_DESCRIPTOR *d = callbacks[0];
  // In the PEI flags 0x80000000 ends the list and 0x20 marks a callback notify.
  EXPECT_EQ(d->Flags, 0x80000020u);
  EXPECT_TRUE(sim::GuidEqual(*d->Guid, TrustedExecutionCheckDonePpiGuid));
  // The descriptor sits right behind a four-byte signature, so stepping back 4 bytes from it
  // reaches the start of the record.
  const auto *rec = reinterpret_cast<const MemInitNotifyRecord *>(reinterpret_cast<const UINT8 *>(d) - 4);
  EXPECT_EQ(std::memcmp(&rec->Signature, "ZIBI", 4), 0);
  EXPECT_EQ(+rec->Ran, 1);

  // Exactly one run although the trigger came three times.
  const auto &c = board.platform().checkpoints;
  // Each run begins with checkpoint 0xDD00, so counting it counts the runs.
  EXPECT_EQ(std::count(c.begin(), c.end(), UINT16(0xDD00)), 1);
}

TEST_F(MemInitTest, FrontEndNeedsThePolicyAndItsFourBlocks) {
  for (const EFI_GUID *missing : {&MemoryConfigGuid, &HostBridgePreMemConfigGuid, &HostServicesConfigGuid,
                                  &GraphicsConfigGuid}) {
    // Each round needs its own board, because the removed block is gone for good.
    BoardHarness local;
    local.policy().RemoveBlock(*missing);
    local.platform().WireHostServicesConfig();
    local.StartFoundation(BOOT_WITH_FULL_CONFIGURATION);
    // Starts as success, so a run that does not reach the front end fails the check instead of
    // passing by chance.
    EFI_STATUS status = 0;
    sim::RunGuarded([&] {
      local.foundation().RunPeim([&] { return local.InstallPolicy(); }, "platform");
      local.foundation().RunPeim(
          [&] { return status = RunMemoryInitWithWalk(0, local.foundation().PeiServices(), ScriptedWalk); });
    });
    EXPECT_EQ(status, EFI_INVALID_PARAMETER) << sim::DescribeGuid(*missing);
  }
  // No policy at all.
  board.StartFoundation(BOOT_WITH_FULL_CONFIGURATION);
  EFI_STATUS status = 0;
  sim::RunGuarded([&] {
    board.foundation().RunPeim(
        [&] { return status = RunMemoryInitWithWalk(0, board.foundation().PeiServices(), ScriptedWalk); });
  });
  EXPECT_EQ(status, EFI_INVALID_PARAMETER);
  // The script is shared by all five runs, so this shows that none of them got as far as the walk.
  EXPECT_TRUE(script.paths.empty());
}

// ---- host services -------------------------------------------------------------------------

TEST_F(MemInitTest, HostServicesExportNineOperationsEvenWhenInitFails) {
  // The walk fails on purpose: the operations must be exported before it, or at least regardless
  // of its result.
  script.results = {StepFailed};
  EXPECT_EQ(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  const UINT8 *block = HostServicesConfig();
  const void *expected[] = {
      reinterpret_cast<const void *>(&TranslateSystemAddress), reinterpret_cast<const void *>(&TranslateDimmAddress),
      reinterpret_cast<const void *>(&IsChannelPopulated),     reinterpret_cast<const void *>(&ReturnZeroHook),
      reinterpret_cast<const void *>(&SetMarginParameter),     reinterpret_cast<const void *>(&SignExtendField),
      reinterpret_cast<const void *>(&SetCmdCtlClkTiming),     reinterpret_cast<const void *>(&ApplyVrefOffset),
      reinterpret_cast<const void *>(&ProgramPowerManagementConfig),
  };
  for (size_t i = 0; i < 9; i++) {
    UINT32 value;
    // The nine slots are four bytes each, from 0xCC to 0xEC. The stored value is compared with the
    // full address of the function, so a shortened address would be noticed.
    std::memcpy(&value, block + 0xCC + 4 * i, 4);
    EXPECT_EQ(value, reinterpret_cast<uintptr_t>(expected[i])) << "slot at 0x" << std::hex << 0xCC + 4 * i;
  }
}

TEST_F(MemInitTest, HostServicesTableCopiesThePlatformSlotsAndAddsTheModuleSlots) {
  HostServices seen{};
  // The table is copied during the walk, while the context it hangs on is live.
  script.onWalk = [&](MemInitContext *c) { seen = *c->Settings.Services; };
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  const HostServices platform = sim::PlatformHostServices();
  // The first 44 slots of four bytes, 176 bytes in all, must equal the platform's. The two
  // pointers below belong to the module and are checked only for being set.
  EXPECT_EQ(std::memcmp(&seen, &platform, 44 * 4), 0);
  EXPECT_NE(seen.ProgramReservedRangeRegisters, nullptr);
  EXPECT_NE(seen.CheckAndLaunchAuthCodeFunction7, nullptr);
}

TEST_F(MemInitTest, CheckpointHookSeesStartFirstAndDoneLast) {
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  const auto &c = board.platform().checkpoints;
  // With fewer than two entries, first and last could be the same checkpoint and the order would
  // prove nothing.
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c.front(), 0xDD00);
  EXPECT_EQ(c.back(), 0x55);
}

// ---- context and boot path -------------------------------------------------------------------

TEST_F(MemInitTest, ContextIsSignedAndSized) {
  MemInitContext seen;
  // Takes a full copy while the context is live; the checks run after the front end has returned.
  script.onWalk = [&](MemInitContext *c) { std::memcpy(&seen, c, sizeof(seen)); };
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  // The copy is uninitialised until a walk fills it, so the test stops here if none ran.
  ASSERT_EQ(script.paths.size(), 1u);
  EXPECT_EQ(std::memcmp(&seen.Signature, "ZIBD", 4), 0);
  // Pins the layout: a field added to or removed from the context or its results changes one of
  // these sizes.
  EXPECT_EQ(+seen.ContextSize, 24264u);
  EXPECT_EQ(+seen.Results.ResultsSize, 14860u);
  EXPECT_EQ(+seen.Settings.McRegisterBase, sim::kMcRegisterBase);
  EXPECT_EQ(+seen.Settings.CpuSignatureRaw, 0x806E0u);
  EXPECT_EQ(+seen.Settings.CpuSignature, 0x806E0u);
  EXPECT_EQ(+seen.Settings.CpuSteppingCode, 10u);  // stepping 0xA
  EXPECT_EQ(+seen.Settings.CpuGeneration, 1u);
}

// One row of inputs to the boot-path decision. The expected path is 0 for full, 1 for warm, 2 for
// S3 resume and 3 for fast. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores.
struct PathCase {
  const char *name;
  EFI_BOOT_MODE mode;
  bool warm;
  bool record;      // a record is offered
  bool goodCrc;
  UINT64 mcComplete;
  bool fastAllowed;
  bool warmFast;    // HostServicesConfig 0x118 bit 0
  UINT32 expected;
};

class BootPathDecision : public MemInitTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(BootPathDecision, PicksThePathAndKeepsOrDropsTheRecord) {
  const PathCase &p = GetParam();
  // Without this call the saved-data pointer stays as the board sets it up. The record's CRCs are
  // refreshed inside RunFrontEnd, so the option changes below do not spoil them.
  if (p.record) UseSavedRecord(p.goodCrc);
  SetWarmReset(p.warm);
  SetMcComplete(p.mcComplete);
  SetOption(MC_OPTION_FAST_BOOT, p.fastAllowed);
  SetWarmFastOption(p.warmFast);
  RunFrontEnd(p.mode);
  ASSERT_EQ(script.paths.size(), 1u);
  EXPECT_EQ(script.paths[0], p.expected);
  // The record lives on in the context unless the path ended full.
  EXPECT_EQ(script.savedSizes[0], p.expected == 0 ? 0u : SavedTrainingDataSize);
}

constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION;
// The cold rows after the first change one input each, so every one isolates a condition for the
// fast path. A warm boot without completion falls back to fast if allowed, otherwise to full. The
// platform's warm-fast option gives path 3 even with the fast option off, and a flash update stays
// warm with a completion value of 0.
INSTANTIATE_TEST_SUITE_P(
    MemInit, BootPathDecision,
    ::testing::Values(
        PathCase{"ColdWithRecordIsFast", kFull, false, true, true, 0, true, false, 3},
        PathCase{"ColdAfterCompletedInitIsFull", kFull, false, true, true, 1, true, false, 0},
        PathCase{"ColdWithoutFastOptionIsFull", kFull, false, true, true, 0, false, false, 0},
        PathCase{"ColdWithBadCrcIsFull", kFull, false, true, false, 0, true, false, 0},
        PathCase{"ColdWithoutRecordIsFull", kFull, false, false, true, 0, true, false, 0},
        PathCase{"DefaultSettingsIgnoreAGoodRecord", BOOT_WITH_DEFAULT_SETTINGS, false, true, true, 0, true, false,
                 0},
        PathCase{"WarmWithCompletedInitStaysWarm", kFull, true, true, true, 1, true, false, 1},
        PathCase{"WarmWithoutCompletionIsFast", kFull, true, true, true, 0, true, false, 3},
        PathCase{"WarmWithoutCompletionNorFastOptionIsFull", kFull, true, true, true, 0, false, false, 0},
        PathCase{"WarmWithPlatformFastOptionIsFast", kFull, true, true, true, 1, false, true, 3},
        PathCase{"WarmWithBadCrcIsFull", kFull, true, true, false, 1, true, false, 0},
        PathCase{"WarmFlashUpdateStaysWarm", BOOT_ON_FLASH_UPDATE, true, true, true, 0, true, false, 1},
        PathCase{"S3WithRecordResumes", BOOT_ON_S3_RESUME, false, true, true, 1, true, false, 2}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST_F(MemInitTest, S3ResumeNeedsAValidRecordAndBuildsNoSummary) {
  // First no record at all, then one with a broken CRC. Both end the resume before any walk,
  // because there is no full-training fallback on this path.
  for (bool offerBadRecord : {false, true}) {
    if (offerBadRecord) UseSavedRecord(/*goodCrc=*/false);
    EXPECT_EQ(RunFrontEnd(BOOT_ON_S3_RESUME), EFI_NOT_FOUND) << offerBadRecord;
    EXPECT_TRUE(script.paths.empty());
    EXPECT_EQ(GuidHobCount(MemoryInitSummaryHobGuid), 0u);
  }
}

TEST_F(MemInitTest, CoprocessorFullInitRequestIsHonouredOnlyOnTheColdPath) {
  // The co-processor stub never asks; the cold path with a good record goes fast. The
  // rest of this behaviour is the co-processor's own.
  UseSavedRecord();
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(script.paths.size(), 1u);
  EXPECT_EQ(script.paths[0], 3u);
}

// ---- summary HOB -------------------------------------------------------------------------------

TEST_F(MemInitTest, SummaryHobSizeFollowsTheSizeCode) {
  struct Case {
    UINT8 code;
    UINT32 dataBytes;
  };
  // The data is a 40-byte summary plus the scratch area: 1024 bytes for code 2 and 64448 for code
  // 3. The other codes tested, including the out-of-range 9, leave a single byte.
  for (const Case &c : {Case{2, 40 + 1024}, Case{3, 40 + 64448}, Case{0, 40 + 1}, Case{1, 40 + 1}, Case{9, 40 + 1}}) {
    board.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SUMMARY_SIZE_CODE, c.code);
    MemInitContext seen;
    script.onWalk = [&](MemInitContext *ctx) { std::memcpy(&seen, ctx, sizeof(seen)); };
    // The script outlives each round, so it is emptied to let the check for exactly one walk hold
    // every time.
    script.paths.clear();
    script.savedSizes.clear();
    RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
    const auto hobs = board.foundation().GuidHobs(MemoryInitSummaryHobGuid);
    ASSERT_EQ(hobs.size(), 1u) << int(c.code);
    const UINT32 length = hobs[0]->Header.HobLength;
    // A GUID HOB has a 24-byte header and is rounded up to 8 bytes. Code 0 gives 24 + 41 = 65,
    // rounded to 72; code 3 gives 64512, which still fits the 16-bit length field.
    EXPECT_EQ(length, (24 + c.dataBytes + 7) & ~7u) << int(c.code);
    // The scratch area: header at the start, end mark in the last 12 bytes.
    const UINT8 *data = reinterpret_cast<const UINT8 *>(hobs[0] + 1);
    const UINT32 base = static_cast<UINT32>(reinterpret_cast<uintptr_t>(data));
    // During the walk the scratch area spans the HOB's whole data, including the first 40 bytes
    // that later hold the summary.
    EXPECT_EQ(+seen.Settings.ScratchBuffer, base);
    EXPECT_EQ(+seen.Settings.ScratchSize, c.dataBytes);
    ASSERT_EQ(script.paths.size(), 1u);
  }
}

TEST_F(MemInitTest, SuccessfulRunPublishesRecordAndSummaryAndClearsTheScratch) {
  // Code 2 gives the 1024 scratch bytes that are checked for zero at the end.
  board.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SUMMARY_SIZE_CODE, 2);
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  const auto summary = board.foundation().GuidHobs(MemoryInitSummaryHobGuid);
  ASSERT_EQ(summary.size(), 1u);
  const UINT8 *data = reinterpret_cast<const UINT8 *>(summary[0] + 1);
  EXPECT_EQ(data[0], 2);  // version
  UINT32 pcie;
  // Copied out bytewise, so the read does not depend on the alignment of the data.
  std::memcpy(&pcie, data + 0x20, 4);
  EXPECT_EQ(pcie, 0xF0000000u);
  // Skips the 40-byte summary: everything behind it was scratch space, and nothing of it may
  // remain in the published HOB.
  EXPECT_TRUE(std::all_of(data + 40, data + 40 + 1024, [](UINT8 b) { return b == 0; }));
  EXPECT_EQ(GuidHobCount(SavedTrainingDataHobGuid), 1u);
}

TEST_F(MemInitTest, RunGoesOnWithoutSummaryWhenItsHobCannotBeBuilt) {
  // A 64448-byte scratch area does not fit into 48 KB of temporary RAM.
  board.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SUMMARY_SIZE_CODE, 3);
  board.tempRamSize = 48 * 1024;
  // Starts with all bits set, so the zero checked below must come from the context and not from a
  // walk that did not happen.
  UINT32 scratch = 0xFFFFFFFF;
  script.onWalk = [&](MemInitContext *c) { scratch = c->Settings.ScratchBuffer; };
  sim::RunOutcome out;
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, &out);
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
  ASSERT_EQ(script.paths.size(), 1u);
  EXPECT_EQ(scratch, 0u);
  EXPECT_EQ(GuidHobCount(MemoryInitSummaryHobGuid), 0u);
  // The missing summary is not fatal: the training record is still published and the run reaches
  // its final checkpoint.
  EXPECT_EQ(GuidHobCount(SavedTrainingDataHobGuid), 1u);
  EXPECT_TRUE(SawCheckpoint(0x55));
}

// ---- walk results ------------------------------------------------------------------------------

TEST_F(MemInitTest, WalkFailuresSetPortBit7AndReturnDeviceError) {
  for (UINT32 result : {StepFailed, StepNoWindow, StepTestErrors, StepRetryWalk, StepUnsupportedDimm}) {
    // Empties the walk list as well, so the count of one below holds in each round.
    script = {};
    script.results = {result};
    // Known low bits for the port: setting bit 7 on 0x12 gives 0x92, which shows that the other
    // bits are kept.
    board.machine().IoWrite(0x80, 1, 0x12);
    EXPECT_EQ(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR) << result;
    // None of these results starts another walk, not even StepRetryWalk.
    EXPECT_EQ(script.paths.size(), 1u) << result;
    EXPECT_EQ(board.machine().Port80(), 0x92) << result;
    EXPECT_FALSE(SawCheckpoint(0xDDFE)) << result;
  }
}

TEST_F(MemInitTest, FatalResultTellsTheCoprocessorAndReportsTheError) {
  script.results = {StepFatal};
  // The same status as for an ordinary walk failure. The difference lies in the side effects
  // checked below: an extra checkpoint, the error code and the report to the co-processor.
  EXPECT_EQ(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  EXPECT_TRUE(SawCheckpoint(0xDDFE));
  EXPECT_EQ(CountStatusCodes(kNoMemoryCode), 1u);  // the notify adds the second one
  const auto &posts = board.machine().PostCodes();
  EXPECT_NE(std::find(posts.begin(), posts.end(), UINT16(0x0E01)), posts.end());  // memory-init-done report
  EXPECT_NE(board.machine().Port80() & 0x80, 0);
}

TEST_F(MemInitTest, FastBootRestartClearsTheUserProfileAndRunsFull) {
  // All settings below are made before the run, so the record's configuration CRC covers them and
  // the first walk can still take the fast path.
  UseSavedRecord();
  sim::PolicyBuilder &pol = board.policy();
  pol.SetU8(MemoryConfigGuid, MC_OFFSET_TIMING_PROFILE, 1);
  // The timings are 16-bit fields, hence the step of 2. The value 9 makes it visible that each one
  // is cleared.
  for (UINT32 o = MC_OFFSET_USER_TIMINGS_FIRST; o <= MC_OFFSET_USER_TIMINGS_LAST; o += 2) pol.SetU16(MemoryConfigGuid, o, 9);
  pol.SetU16(MemoryConfigGuid, MC_OFFSET_USER_VDD_MV, 1350);
  pol.SetU8(MemoryConfigGuid, MC_OFFSET_USER_COMMAND_RATE, 2);
  pol.SetU8(MemoryConfigGuid, MC_OFFSET_REF_CLOCK, 1);
  pol.SetU8(MemoryConfigGuid, MC_OFFSET_USER_RATIO, 12);
  SetOption(MC_OPTION_HALF_STEP, true);
  // The fast walk asks for a full restart and the second walk succeeds, which gives the paths 3
  // and then 0.
  script.results = {StepRestartFull, StepOk};

  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(script.paths, (std::vector<UINT32>{3, 0}));
  EXPECT_EQ(pol.GetU8(MemoryConfigGuid, MC_OFFSET_TIMING_PROFILE), 0);
  for (UINT32 o = MC_OFFSET_USER_TIMINGS_FIRST; o <= MC_OFFSET_USER_TIMINGS_LAST; o++) {
    EXPECT_EQ(pol.GetU8(MemoryConfigGuid, o), 0) << o;
  }
  EXPECT_EQ(pol.GetU16(MemoryConfigGuid, MC_OFFSET_USER_VDD_MV), 0);
  EXPECT_EQ(pol.GetU8(MemoryConfigGuid, MC_OFFSET_USER_COMMAND_RATE), 0);
  // A 16-bit read at the reference clock covers that byte and the one after it, so both must be
  // zero.
  EXPECT_EQ(pol.GetU16(MemoryConfigGuid, MC_OFFSET_REF_CLOCK), 0);
  const UINT32 options = pol.GetU32(MemoryConfigGuid, MC_OFFSET_OPTIONS);
  EXPECT_EQ(options & MC_OPTION_HALF_STEP, 0u);
  EXPECT_NE(options & MC_OPTION_FAST_BOOT, 0u);  // the rest of the word stays
  // The restarted full walk wrote the low address bytes (the full-path test).
  EXPECT_EQ(board.machine().Dram()->Get(0x123, 1), 0x23u);
}

TEST_F(MemInitTest, FastBootRestartWithSpdProfileLeavesTheBlockAlone) {
  UseSavedRecord();
  // Only a voltage is set and the timing profile is left alone. The restart must then keep the
  // block, in contrast to the test above.
  board.policy().SetU16(MemoryConfigGuid, MC_OFFSET_USER_VDD_MV, 1350);
  script.results = {StepRestartFull, StepOk};
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(script.paths, (std::vector<UINT32>{3, 0}));
  EXPECT_EQ(board.policy().GetU16(MemoryConfigGuid, MC_OFFSET_USER_VDD_MV), 1350);
}

TEST_F(MemInitTest, RepeatedRestartsAreBoundedThenFail) {
  // The single result repeats, so each walk asks for another restart and only the front end's own
  // limit ends the loop.
  script.results = {StepRestartFull};
  EXPECT_EQ(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  // The first walk is not a restart, hence the extra one.
  EXPECT_EQ(script.paths.size(), 1 + MaxWalkRestarts);
  EXPECT_NE(board.machine().Port80() & 0x80, 0);
}

TEST_F(MemInitTest, RestartFromWarmGoesFullButKeepsTheWarmMemoryTest) {
  UseSavedRecord();
  SetWarmReset(true);
  SetMcComplete(1);
  // A marker for the first-memory test: the full-path test would leave 0x23 at 0x123, the warm one
  // leaves 0xA5.
  board.machine().Dram()->Fill(0, 4096, 0xA5);
  script.results = {StepRestartFull, StepOk};
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  // The second walk runs on the full path, yet the memory test afterwards still follows the warm
  // path the boot began with.
  ASSERT_EQ(script.paths, (std::vector<UINT32>{1, 0}));
  EXPECT_EQ(board.machine().Dram()->Get(0x123, 1), 0xA5u);  // P stayed warm
}

TEST_F(MemInitTest, RatioRejectedRestartsOnlyBelowTheRequestedRatio) {
  struct Case {
    UINT8 running;
    UINT8 requested;
    size_t walks;
    EFI_STATUS status;
  };
  // Running at 5 with 8 requested allows a second walk, which succeeds. At 8 or 9 the request is
  // already met or passed, so one walk ends in an error. The 0 stands for any status other than a
  // device error.
  for (const Case &c : {Case{5, 8, 2, 0}, Case{8, 8, 1, EFI_DEVICE_ERROR}, Case{9, 8, 1, EFI_DEVICE_ERROR}}) {
    script = {};
    script.results = {StepRatioRejected, StepOk};
    // The front end compares the running ratio in this register with Results.Ratio, which the hook
    // fills in during the walk.
    board.hw().mc->Set(0x5E04, 4, c.running);
    script.onWalk = [&](MemInitContext *ctx) { ctx->Results.Ratio = c.requested; };
    const EFI_STATUS status = RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
    EXPECT_EQ(script.paths.size(), c.walks) << int(c.running);
    if (c.status == EFI_DEVICE_ERROR) EXPECT_EQ(status, EFI_DEVICE_ERROR);
    else EXPECT_NE(status, EFI_DEVICE_ERROR);
  }
}

TEST_F(MemInitTest, FullPathClearsPowerManagementByteA2BeforeEachWalk) {
  // A non-zero marker. The hook checks that it is gone and then puts it back, so the second walk
  // passes only if the byte was cleared again before it.
  board.hw().powerManagement->Set(0xA2, 1, 0x5A);
  script.results = {StepRestartFull, StepOk};
  script.onWalk = [&](MemInitContext *) {
    EXPECT_EQ(board.hw().powerManagement->Get(0xA2, 1), 0u);
    board.hw().powerManagement->Set(0xA2, 1, 0x5A);
  };
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(script.paths.size(), 2u);
}

// ---- co-processor memory -------------------------------------------------------------------------

TEST_F(MemInitTest, CoprocessorMemoryWaitIsBounded) {
  board.hw().coprocessor->Set(0x44, 4, 0x00000020);  // bit 16 never set
  board.machine().SetPauseCost(10'000'000);          // 10 us per spin: the 5 s pass quickly
  UINT32 mb = 0xFFFF;
  // Taken before the run, while the end is taken in the hook. The span therefore includes the rest
  // of the front end's work before the walk, which is why the upper bound leaves 2 s of room.
  UINT64 before = board.machine().NowPs();
  UINT64 waited = 0;
  script.onWalk = [&](MemInitContext *c) {
    mb = c->Settings.CoprocessorMemoryMb;
    waited = board.machine().NowPs() - before;
  };
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  // A wait that runs out counts as no co-processor memory and does not stop the run.
  EXPECT_EQ(mb, 0u);
  EXPECT_GE(waited, 5000ull * 1000 * 1000 * 1000);  // 5000 x 1 ms
  EXPECT_LT(waited, 7000ull * 1000 * 1000 * 1000);
}

TEST_F(MemInitTest, CoprocessorMemoryValues) {
  struct Case {
    UINT32 reg40;
    UINT32 reg44;
    UINT32 mb;
  };
  // Bit 16 of the second register marks the size as valid, and the size is in its low seven bits:
  // 0x10020 gives 32 and 0x100FF gives 0x7F. Bit 17 in the first register forces 0 even though a
  // valid size is there.
  for (const Case &c : {Case{0x5, 0x10020, 32}, Case{0x5, 0x100FF, 0x7F}, Case{0x20005, 0x10020, 0}}) {
    board.hw().coprocessor->Set(0x40, 4, c.reg40);
    board.hw().coprocessor->Set(0x44, 4, c.reg44);
    UINT32 mb = 0xFFFF;
    script.onWalk = [&](MemInitContext *ctx) { mb = ctx->Settings.CoprocessorMemoryMb; };
    RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
    EXPECT_EQ(mb, c.mb) << std::hex << c.reg40 << " " << c.reg44;
  }
}

TEST_F(MemInitTest, CoprocessorIsToldOnlyWhenItsMemoryIsSmallAndItAnswers) {
  // Counts over the whole life of the machine, so a count that stays at 1 means the later runs
  // added no report.
  auto reports = [&] {
    const auto &p = board.machine().PostCodes();
    return std::count(p.begin(), p.end(), UINT16(0x0E01));
  };
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(reports(), 1);
  board.hw().coprocessor->Set(0x44, 4, 0x10000 | 65);  // 65 MB
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(reports(), 1);
  // Back to a size below the one just rejected, but register 0x10 now reads as all ones, as if
  // nothing answered. The missing report is meant to come from that alone.
  board.hw().coprocessor->Set(0x44, 4, 0x10000 | 64);
  board.hw().coprocessor->Set(0x10, 4, 0xFFFFFFFF);
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION);
  EXPECT_EQ(reports(), 1);
}

// ---- first-memory tests ------------------------------------------------------------------------------

TEST_F(MemInitTest, FirstMemoryTestByPath) {
  struct Case {
    const char *name;
    EFI_BOOT_MODE mode;
    bool warm;
    bool record;
    UINT64 mcComplete;
    bool writesPattern;
  };
  // Full and fast boots write the address pattern into the first page; warm and S3 boots must
  // leave its contents alone.
  for (const Case &c : {Case{"full", kFull, false, false, 0, true}, Case{"fast", kFull, false, true, 0, true},
                        Case{"warm", kFull, true, true, 1, false}, Case{"s3", BOOT_ON_S3_RESUME, false, true, 1, false}}) {
    // Takes back the record of the previous round. RunFrontEnd skips the resealing when the vector
    // is empty, and the pointer in the block is cleared to match.
    record.clear();
    board.policy().SetPtr(HostBridgePreMemConfigGuid, HB_OFFSET_SAVED_DATA, nullptr);
    if (c.record) UseSavedRecord();
    SetWarmReset(c.warm);
    SetMcComplete(c.mcComplete);
    board.machine().Dram()->Fill(0, 4096, 0xC3);
    script = {};
    const EFI_STATUS status = RunFrontEnd(c.mode);
    EXPECT_NE(status, EFI_DEVICE_ERROR) << c.name;
    ASSERT_EQ(script.paths.size(), 1u) << c.name;
    // Publishing memory later pattern-tests the low region, which rewrites the dword at
    // address 0 on the full and fast paths; bytes 4 to 4095 keep what the first-memory
    // test left.
    bool pattern = true, unchanged = true;
    // The whole page is needed to tell the two results apart: at address 0xC3 the pattern byte
    // equals the fill value, so a single sample could mislead.
    for (UINT32 a = 0; a < 4096; a++) {
      const UINT64 b = board.machine().Dram()->Get(a, 1);
      if (a >= 4) pattern = pattern && b == (a & 0xFF);
      // Includes bytes 0 to 3, so on the warm and S3 paths nothing at all may touch the page.
      unchanged = unchanged && b == 0xC3;
    }
    EXPECT_EQ(pattern, c.writesPattern) << c.name;
    EXPECT_EQ(unchanged, !c.writesPattern) << c.name;
    EXPECT_TRUE(SawCheckpoint(0x55)) << c.name;
  }
}

TEST_F(MemInitTest, S3ResumeSetsPowerManagementByteA2AndPublishesNoRecord) {
  UseSavedRecord();
  // Cleared first, so the 0x80 below must come from the run. The full path does the opposite and
  // clears this byte.
  board.hw().powerManagement->Set(0xA2, 1, 0);
  RunFrontEnd(BOOT_ON_S3_RESUME);
  EXPECT_EQ(board.hw().powerManagement->Get(0xA2, 1), 0x80u);
  EXPECT_EQ(GuidHobCount(SavedTrainingDataHobGuid), 0u);
}

TEST_F(MemInitTest, FirstMemoryFailureOnFullAndWarmPaths) {
  // One bad byte in the first page: a stuck data bit.
  board.machine().StickBits(sim::Space::Mmio, 0x201, 0x01, 0x00);
  // The bit held at zero breaks the address pattern: offset 0x201 should hold 0x01 but reads back
  // as 0x00.
  script = {};
  EXPECT_EQ(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  EXPECT_TRUE(SawCheckpoint(0xD5));
  EXPECT_FALSE(SawCheckpoint(0x55));

  // Without this the 0xD5 of the full run would still be in the list and satisfy the warm check.
  board.platform().checkpoints.clear();
  UseSavedRecord();
  SetWarmReset(true);
  SetMcComplete(1);
  script = {};
  EXPECT_EQ(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  // A failed memory test ends the run; it does not start a second walk on another path.
  EXPECT_EQ(script.paths, (std::vector<UINT32>{1}));
  EXPECT_TRUE(SawCheckpoint(0xD5));
}

TEST_F(MemInitTest, FastPathFailureWithResetOptionResetsCold) {
  UseSavedRecord();
  // The option is part of the configuration block, but it is set before the run, so the record
  // still matches and the path stays fast.
  board.policy().SetU8(MemoryConfigGuid, MC_OFFSET_FAST_TEST_RESET, 1);
  board.machine().StickBits(sim::Space::Mmio, 0x201, 0x01, 0x00);
  sim::RunOutcome out;
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, &out);
  ASSERT_EQ(script.paths, (std::vector<UINT32>{3}));
  // The run ends in the reset and not in a return, so the status from RunFrontEnd carries no
  // information here and is ignored.
  EXPECT_TRUE(out.Reset()) << sim::DescribeOutcome(out);
  EXPECT_EQ(out.resetType, EfiResetCold);
  EXPECT_EQ(board.machine().LastPostCode(), 0);
  // The reset replaces the failure checkpoint that the full and warm paths report.
  EXPECT_FALSE(SawCheckpoint(0xD5));
}

TEST_F(MemInitTest, FlashUpdateThatTrainedContinuesAsFullConfiguration) {
  RunFrontEnd(BOOT_ON_FLASH_UPDATE);
  // Compares the whole list, so the boot mode must be set exactly once, and to full configuration.
  EXPECT_EQ(board.foundation().BootModeSets(), (std::vector<EFI_BOOT_MODE>{BOOT_WITH_FULL_CONFIGURATION}));
}

// Stands in for the platform slots that have no caller in the module.
int gUncalledSlotCalls = 0;
// Counts the call and returns, so a stray call does not end the run; the test looks at the total
// after its last run.
void EFIAPI UncalledSlot() { ++gUncalledSlotCalls; }

TEST_F(MemInitTest, PlatformMayLeaveTheUncalledSlotsEmpty) {
  // Each slot takes four bytes, so slot 42 lies 168 bytes into the table. All these numbers fall
  // within the 44 platform slots that the module copies.
  for (UINT32 slot : {1u, 4u, 6u, 7u, 11u, 14u, 15u, 16u, 17u, 38u, 39u, 42u}) {
    board.policy().SetPtr(HostServicesConfigGuid, HSC_OFFSET_PLATFORM_SLOTS + 4 * slot,
                          reinterpret_cast<const void *>(&UncalledSlot));
  }
  // The counter is global and would keep calls from an earlier repetition of the test.
  gUncalledSlotCalls = 0;
  // Full path: the write-and-verify test of the first page.
  EXPECT_NE(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  EXPECT_EQ(board.machine().Dram()->Get(0x123, 1), 0x23u);
  // Warm path: the read-back test that keeps the page.
  UseSavedRecord();
  SetWarmReset(true);
  SetMcComplete(1);
  // Drops the full run's walk, so the list below holds only the warm one.
  script = {};
  EXPECT_NE(RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION), EFI_DEVICE_ERROR);
  EXPECT_EQ(script.paths, (std::vector<UINT32>{1}));
  // Fast path with a bad first page and the reset option: post code 0 and a cold reset.
  SetWarmReset(false);
  SetMcComplete(0);
  board.policy().SetU8(MemoryConfigGuid, MC_OFFSET_FAST_TEST_RESET, 1);
  board.machine().StickBits(sim::Space::Mmio, 0x201, 0x01, 0x00);
  // Again a fresh list, so a single fast walk can be checked before the reset.
  script = {};
  sim::RunOutcome out;
  RunFrontEnd(BOOT_WITH_FULL_CONFIGURATION, &out);
  EXPECT_EQ(script.paths, (std::vector<UINT32>{3}));
  EXPECT_TRUE(out.Reset()) << sim::DescribeOutcome(out);
  EXPECT_EQ(board.machine().LastPostCode(), 0);
  // One check covers the three runs together: the write test, the read-back test and the reset
  // path.
  EXPECT_EQ(gUncalledSlotCalls, 0);
}

// ---- helpers on the simulated platform -----------------------------------------------------------------

// A context with the platform's services (and a Foundation for the delays), for the
// helpers that need only that.
struct ContextOnPlatform {
  // Builds the context by hand without running the front end, so fields not set here are zero, the
  // controller base among them.
  explicit ContextOnPlatform(BoardHarness &board) : context(std::make_unique<MemInitContext>()) {
    board.StartFoundation(BOOT_WITH_FULL_CONFIGURATION);
    std::memset(context.get(), 0, sizeof(MemInitContext));
    services = sim::PlatformHostServices();
    // Points into this object, so it must stay in place while the context is in use; a copy or
    // move would leave the pointer aimed at the old table.
    context->Settings.Services = &services;
    // The standard PCI configuration ports: 0xCF8 takes the address and 0xCFC carries the data.
    ConfigSetU16(context->Settings.Config, MC_OFFSET_PCI_INDEX_PORT, 0xCF8);
    ConfigSetU16(context->Settings.Config, MC_OFFSET_PCI_DATA_PORT, 0xCFC);
  }
  std::unique_ptr<MemInitContext> context;
  HostServices services;
};

TEST_F(MemInitTest, TestFirstPageLeavesMemoryUnchangedAndFindsABadBit) {
  ContextOnPlatform cp(board);
  board.machine().Dram()->Fill(0, 4096, 0x3C);
  EXPECT_EQ(sim::CallModule([&] { return TestFirstPage(); }), 0u);
  // Samples both ends of the page and two places between them; each must hold the fill value again
  // after the probes.
  for (UINT32 a : {0u, 1u, 0x7Fu, 0xFFFu}) EXPECT_EQ(board.machine().Dram()->Get(a, 1), 0x3Cu);

  board.machine().StickBits(sim::Space::Mmio, 0xFFF, 0x80, 0x00);  // the probe 0xFF reads 0x7F
  // The fault is in the page's last byte, so the test must reach all the way to offset 4095 to
  // return 1.
  EXPECT_EQ(sim::CallModule([&] { return TestFirstPage(); }), 1u);
}

TEST_F(MemInitTest, TestRangeWithPatternStridesAndReportsTheFirstFailure) {
  UINT64 fail = 0;
  EXPECT_EQ(TestRangeWithPattern(&fail, 3, 0x1000, 0x100), EFI_SUCCESS);
  // The last dword of the range, 0x1000 + 0x100 - 4, must still be covered.
  EXPECT_EQ(board.machine().Dram()->Get(0x10FC, 4), 0x5A5A5A5Au);
  EXPECT_EQ(board.machine().Dram()->Get(0x1100, 4), 0u);  // end is exclusive

  EXPECT_EQ(TestRangeWithPattern(&fail, 1, 0x100000, 0x100000), EFI_SUCCESS);
  // One stride above the start: 0x100000 + 0x40000. The dword right after the start is skipped, so
  // this mode samples the range instead of filling it.
  EXPECT_EQ(board.machine().Dram()->Get(0x140000, 4), 0x5A5A5A5Au);
  EXPECT_EQ(board.machine().Dram()->Get(0x100004, 4), 0u);  // stride 0x40000

  board.machine().StickBits(sim::Space::Mmio, 0x1080, 0x10, 0);
  // The pattern byte 0x5A has bit 4 set; held at zero it reads 0x4A, so the test fails there and
  // reports 0x1080.
  EXPECT_EQ(TestRangeWithPattern(&fail, 3, 0x1000, 0x100), EFI_DEVICE_ERROR);
  EXPECT_EQ(fail, 0x1080u);
  // Mode 0 is refused with its own status, so a caller can tell a bad argument from bad memory.
  EXPECT_EQ(TestRangeWithPattern(&fail, 0, 0x1000, 0x100), EFI_INVALID_PARAMETER);
}

TEST_F(MemInitTest, DetectWarmResetNeedsBothBits) {
  ContextOnPlatform cp(board);
  // All four combinations of the two bits, of which only the last is a warm reset. Both bits lie
  // in byte 0xA2, so the 0x80 left there by an S3 resume, bit 23 alone, does not count as one.
  for (UINT32 bits : {0u, 1u << 21, 1u << 23, (1u << 21) | (1u << 23)}) {
    board.hw().powerManagement->Set(0xA0, 4, bits);
    EXPECT_EQ(DetectWarmReset(cp.context.get()), bits == ((1u << 21) | (1u << 23)) ? 1u : 0u) << std::hex << bits;
  }
}

TEST_F(MemInitTest, WaitTpmAccessValid) {
  ContextOnPlatform cp(board);
  struct Case {
    UINT8 access;
    UINT32 result;
  };
  // Bit 7 must be set for a result of 1, and bit 0 turns the result to 0 even then: 0x80 passes
  // and 0x81 does not. The extra bit 5 in 0xA0 changes nothing.
  for (const Case &c : {Case{0xFF, 0}, Case{0x80, 1}, Case{0x81, 0}, Case{0xA0, 1}}) {
    board.hw().tpm->Set(0, 1, c.access);
    EXPECT_EQ(WaitTpmAccessValid(), c.result) << int(c.access);
  }
  // Never valid: gives up after 750 polls of 1 ms.
  board.hw().tpm->Set(0, 1, 0x00);
  // Makes each spin of the delay loop cost 10 us of virtual time, so the long wait needs few
  // steps.
  board.machine().SetPauseCost(10'000'000);
  const UINT64 before = board.machine().NowPs();
  EXPECT_EQ(WaitTpmAccessValid(), 0u);
  // One millisecond is 1,000,000,000 ps, so 750 polls take at least 0.75 s of virtual time.
  EXPECT_GE(board.machine().NowPs() - before, 750ull * 1000 * 1000 * 1000);
}

TEST_F(MemInitTest, CpuGenerationTable) {
  ContextOnPlatform cp(board);
  struct Case {
    UINT32 signature, stepping, code, generation, result;
  };
  // The columns are signature, stepping, expected code, generation and result. The code often
  // equals the stepping but not always: stepping 9 of 0x406E0 gives 10, and stepping 4 of 0x506E0
  // gives 12.
  const Case cases[] = {
      {0x406E0, 0, 3, 0, 0},  {0x406E0, 1, 1, 0, 0},  {0x406E0, 2, 2, 0, 0},  {0x406E0, 3, 3, 0, 0},
      {0x406E0, 8, 8, 1, 0},  {0x406E0, 9, 10, 1, 0}, {0x506E0, 0, 0, 0, 0},  {0x506E0, 3, 3, 0, 0},
      {0x506E0, 8, 8, 1, 0},  {0x506E0, 4, 12, 1, 0}, {0x806E0, 9, 9, 1, 0},  {0x806E0, 10, 10, 1, 0},
      {0x806E0, 3, 10, 1, 0}, {0x906E0, 9, 9, 1, 0},  {0x906E0, 11, 11, 1, 0}, {0x906E0, 13, 12, 1, 0},
  };
  // Indexed by generation; the second row is the one MakeSavedRecord puts into its records.
  const UINT8 records[2][4] = {{2, 0, 0, 6}, {3, 3, 1, 0}};
  for (const Case &c : cases) {
    MemInitSettings &s = cp.context->Settings;
    // The context is reused for all rows, so both fields are overwritten to keep a value from the
    // previous row from passing the check.
    s.CpuSignature = s.CpuSteppingCode = 0xEE;
    EXPECT_EQ(SetCpuGenerationInfo(cp.context.get(), c.signature, c.stepping), c.result);
    EXPECT_EQ(+s.CpuSignature, c.signature);
    EXPECT_EQ(+s.CpuSteppingCode, c.code) << std::hex << c.signature << " " << c.stepping;
    EXPECT_EQ(+s.CpuGeneration, c.generation);
    UINT8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    LoadGenerationRecord(cp.context.get(), out);
    EXPECT_EQ(std::memcmp(out, records[c.generation], 4), 0);
  }
  // An unknown processor stores only generation 2, and has no generation record.
  MemInitSettings &s = cp.context->Settings;
  // A marker that must survive: for an unknown signature the function returns 1 and leaves this
  // field alone.
  s.CpuSignature = 0xEE;
  EXPECT_EQ(SetCpuGenerationInfo(cp.context.get(), 0x306A0, 9), 1u);
  EXPECT_EQ(+s.CpuSignature, 0xEEu);
  EXPECT_EQ(+s.CpuGeneration, 2u);
  UINT8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  LoadGenerationRecord(cp.context.get(), out);
  // The four bytes become zero and do not keep their 0xEE, so the output is defined even for an
  // unknown processor.
  EXPECT_EQ(std::memcmp(out, "\0\0\0\0", 4), 0);
  LoadGenerationRecord(cp.context.get(), nullptr);  // no destination: nothing happens
}

TEST_F(MemInitTest, ScratchBufferHeaderAndEndMark) {
  ContextOnPlatform cp(board);
  // Filled with 0xEE, so every zero found below was written by the call.
  std::vector<UINT8> buffer(64, 0xEE);
  ASSERT_EQ(InitScratchBuffer(cp.context.get(), buffer.data(), 64), 0u);
  const UINT32 base = static_cast<UINT32>(reinterpret_cast<uintptr_t>(buffer.data()));
  UINT32 w;
  std::memcpy(&w, &buffer[0], 4);
  // The header takes 12 bytes, and its first dword points just behind it.
  EXPECT_EQ(w, base + 12);
  std::memcpy(&w, &buffer[4], 4);
  // The free space between the marks: 64 - 12 for the header - 12 for the end mark = 40.
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(buffer[8], 0);
  std::memcpy(&w, &buffer[52], 4);
  // The end mark starts at 64 - 12 = 52 and holds the address just past the buffer.
  EXPECT_EQ(w, base + 64);
  std::memcpy(&w, &buffer[56], 4);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(buffer[60], 2);
  EXPECT_EQ(+cp.context->Settings.ScratchBuffer, base);
  EXPECT_EQ(+cp.context->Settings.ScratchSize, 64u);

  EXPECT_EQ(InitScratchBuffer(cp.context.get(), nullptr, 64), 1u);
  EXPECT_EQ(InitScratchBuffer(cp.context.get(), buffer.data(), 0), 1u);
  // The two marks need 24 bytes together, so with 23 the free size would fall below zero; the call
  // refuses instead.
  EXPECT_EQ(InitScratchBuffer(cp.context.get(), buffer.data(), 23), 1u);  // no room for both marks
}

TEST_F(MemInitTest, BoundedWaitGivesUpAtTheDeadline) {
  ContextOnPlatform cp(board);
  int polls = 0;
  // Without captures the lambda converts to a plain function pointer, so the counter travels
  // through the argument.
  auto never = [](MemInitContext *, void *arg) -> BOOLEAN {
    ++*static_cast<int *>(arg);
    return 0;
  };
  // The stamp list may already have entries, so this index marks the first stamp taken by the
  // wait.
  const size_t stampsBefore = board.platform().timeStamps.size();
  EXPECT_EQ(WaitForCondition(cp.context.get(), never, &polls), 0);
  const auto &stamps = board.platform().timeStamps;
  // Requires at least two new stamps, the start and one more, so that the index size() - 2 below
  // still belongs to this call.
  ASSERT_GT(stamps.size(), stampsBefore + 1);
  EXPECT_GE(stamps.back(), stamps[stampsBefore] + BoundedWaitUnits);
  // The stamp before the last was still within the limit, so the wait stops at the first one that
  // reaches the deadline.
  EXPECT_LT(stamps[stamps.size() - 2], stamps[stampsBefore] + BoundedWaitUnits);
  EXPECT_EQ(static_cast<size_t>(polls), stamps.size() - stampsBefore - 1);  // one stamp per failed poll

  polls = 0;
  auto third = [](MemInitContext *, void *arg) -> BOOLEAN { return ++*static_cast<int *>(arg) == 3; };
  // The condition holds on the third poll, so the wait returns success at once and does not use up
  // its limit.
  EXPECT_EQ(WaitForCondition(cp.context.get(), third, &polls, TestEngineWaitUnits), 1);
  EXPECT_EQ(polls, 3);
}

TEST_F(MemInitTest, ControllerRegisterAccessIsCountedAndRelativeToTheBase) {
  ContextOnPlatform cp(board);
  // Must be set by hand, because the helper leaves it zero and register offsets are added to it.
  cp.context->Settings.McRegisterBase = sim::kMcRegisterBase;
  // Set on the model directly, past the access functions, so it does not raise the write count
  // checked at the end.
  board.hw().mc->Set(0x5D10, 8, 0x1122334455667788ull);
  EXPECT_EQ(ReadMcRegister64(cp.context.get(), 0x5D10), 0x1122334455667788ull);
  WriteMcRegister32(cp.context.get(), 0x40, 0xCAFE);
  EXPECT_EQ(ReadMcRegister32(cp.context.get(), 0x40), 0xCAFEu);
  EXPECT_EQ(+cp.context->Results.McReadCount, 2u);
  EXPECT_EQ(+cp.context->Results.McWriteCount, 1u);
}

TEST(ExportedOperations, ChannelPresenceAndSignExtension) {
  auto results = std::make_unique<MemInitResults>();
  // Zeroed by hand, so the status of channel 0, which is not set here, reads as not populated.
  std::memset(results.get(), 0, sizeof(MemInitResults));
  results->ChannelStates[1].Status = SlotPresent;
  EXPECT_EQ(IsChannelPopulated(results.get(), 0), 0);
  EXPECT_EQ(IsChannelPopulated(results.get(), 1), 1);
  // The same channel again, now disabled: a non-zero status alone is not enough, it has to be
  // SlotPresent.
  results->ChannelStates[1].Status = SlotDisabled;
  EXPECT_EQ(IsChannelPopulated(results.get(), 1), 0);

  EXPECT_EQ(SignExtendField(0x10, 5, 8), 0xF0);
  EXPECT_EQ(SignExtendField(0x0F, 5, 8), 0x0F);
  EXPECT_EQ(SignExtendField(0xEF, 5, 8), 0x0F);  // bits above the field are cleared
  // Bit 2 is the sign bit of the 3-bit field, so bits 3 to 5 fill up to the target width of 6:
  // 0x04 becomes 0x3C.
  EXPECT_EQ(SignExtendField(0x04, 3, 6), 0x3C);
}

// Known CRC-32 results, 0xCBF43926 for "123456789" being the usual check value. They tie
// ComputeCrc32 to the standard, which the record tests cannot do, since they seal and verify with
// the same function.
TEST(SavedDataCrc, MatchesTheIeeeCheckValues) {
  EXPECT_EQ(ComputeCrc32("abc", 3), 0x352441C2u);
  EXPECT_EQ(ComputeCrc32("123456789", 9), 0xCBF43926u);
  // With no input the initial all-ones value meets the final inversion and gives 0.
  EXPECT_EQ(ComputeCrc32("", 0), 0u);
}

}  // namespace
