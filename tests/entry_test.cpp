// The module entry and the policy notify against the simulated default board: what the
// entry registers, the skip PPI, and the order of the pre-memory flow pieces as the
// post-code ports show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "entry/module_entry.h"
#include "guids.h"
#include "pi/pei.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "memory/memory_config.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"
#include "sim/platform/platform.h"

namespace {

class EntryTest : public ::testing::Test {
 protected:
  // The foundation is made last, in the body, so that it meets a machine with its hardware
  // installed and a platform already configured and wired.
  EntryTest() : machine(3), machineScope(machine), platform(machine), platformScope(platform) {
    sim::InstallBoardHardware(machine, hw);
    sim::ConfigureDefaultBoard(platform);
    platform.WireHostServicesConfig();
    foundation = std::make_unique<sim::Foundation>(machine);
  }

  // Takes the next of the fixture's eight descriptors, so one test can install at most eight PPIs;
  // Boot uses two, or three with the skip PPI. A null interface is enough for a PPI whose presence
  // is the whole message.
  EFI_STATUS Install(const EFI_GUID *guid, void *ppi = nullptr) {
    auto &d = descriptors[used++];
    // The terminate flag makes this descriptor a list of one, which is why a single address can be
    // handed to InstallPpi.
    d = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, guid, ppi};
    return foundation->InstallPpi(&d);
  }

  // Entry, then the platform's policy (optionally after the skip PPI), then the boot mode.
  sim::RunOutcome Boot(bool skip) {
    // A run that ends some other way than by returning shows in the outcome, so callers assert
    // Returned() before they look at any effect.
    return sim::RunGuarded([&] {
      // The entry goes first: its notify on the policy has to be registered before the policy is
      // installed.
      entryStatus = foundation->RunPeim(ModuleEntry, nullptr, "premem_init");
      foundation->RunPeim(
          [&] {
            // Installed ahead of the policy, because the policy sets the flow going and the skip
            // PPI must be there to be found by then.
            if (skip) Install(&SkipSiliconPreMemInitPpiGuid);
            return Install(&SiliconPolicyPpiGuid, platform.policy().Interface());
          },
          "platform");
      // Memory init hangs on a notify for this PPI. Without this last install the flow would stop
      // at registering that notify.
      foundation->RunPeim([&] { return Install(&gEfiPeiMasterBootModePpiGuid); }, "boot mode");
    });
  }

  // Index of the first post code with this value, or -1.
  long PostIndex(UINT16 code) const {
    const auto &p = machine.PostCodes();
    auto it = std::find(p.begin(), p.end(), code);
    // The result is used for comparing positions, and -1 sorts before any real index. A missing
    // code could therefore pass as an early one, so the order tests also check for presence.
    return it == p.end() ? -1 : static_cast<long>(it - p.begin());
  }

  // Members are built in this order and destroyed in reverse. Each scope object follows the object
  // it refers to, and the foundation, built on the machine, goes before both scopes end.
  sim::Machine machine;
  sim::MachineScope machineScope;
  sim::BoardHardware hw;
  sim::Platform platform;
  sim::PlatformScope platformScope;
  std::unique_ptr<sim::Foundation> foundation;
  // Kept in the fixture rather than on the stack of Install, since the foundation is given their
  // addresses and the tests look at its state after Install has returned.
  EFI_PEI_PPI_DESCRIPTOR descriptors[8]{};
  size_t used = 0;
  // A start value that is not EFI_SUCCESS, so an entry that does not come back cannot look like
  // one that succeeded.
  EFI_STATUS entryStatus = 0xDEADBEEF;
};

TEST_F(EntryTest, EntryRegistersOneDispatchNotifyOnThePolicy) {
  sim::RunOutcome out = sim::RunGuarded([&] { entryStatus = foundation->RunPeim(ModuleEntry, nullptr, "premem_init"); });
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
  EXPECT_EQ(entryStatus, EFI_SUCCESS);
  const auto &dispatch = foundation->DispatchNotifies();
  ASSERT_EQ(dispatch.size(), 1u);
  // The terminate bit 0x80000000 plus the dispatch-notify bit 0x40: a list of one notify, of the
  // kind the dispatcher runs rather than the PPI install itself.
  EXPECT_EQ(dispatch[0]->Flags, 0x80000040u);
  EXPECT_TRUE(sim::GuidEqual(*dispatch[0]->Guid, SiliconPolicyPpiGuid));
  EXPECT_EQ(dispatch[0]->Notify, &OnPolicyPpiInstalled);
  EXPECT_TRUE(foundation->CallbackNotifies().empty());
  EXPECT_TRUE(platform.checkpoints.empty());  // nothing waits on memory yet
}

TEST_F(EntryTest, SkipPpiSuppressesTheWholeFlow) {
  sim::RunOutcome out = Boot(/*skip=*/true);
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
  for (UINT16 code : machine.PostCodes()) {
    // The range takes in the codes by which the next test recognises the four flow pieces: 0x0A00,
    // 0x0B48, 0x0C20 and 0x0E03.
    EXPECT_FALSE(code >= 0x0A00 && code <= 0x0EFF) << std::hex << code;
  }
  EXPECT_TRUE(foundation->CallbackNotifies().empty());  // no memory-init notify
  EXPECT_TRUE(platform.checkpoints.empty());            // no memory initialisation
}

TEST_F(EntryTest, FlowPiecesRunInOrderAndMemoryInitComesLast) {
  sim::RunOutcome out = Boot(/*skip=*/false);
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
  // Counts firings rather than registrations: the policy must start the flow once, not merely have
  // a notify waiting.
  EXPECT_EQ(foundation->CountFired(SiliconPolicyPpiGuid, sim::NotifyKind::Dispatch), 1u);

  const long coprocessor = PostIndex(0x0E03);  // messaging PPI install
  const long southBridge = PostIndex(0x0B48);
  const long processor = PostIndex(0x0C20);
  const long hostBridge = PostIndex(0x0A00);
  // Presence first: with a missing piece at -1 the comparisons below could hold for a flow that
  // did not run.
  ASSERT_GE(coprocessor, 0);
  ASSERT_GE(southBridge, 0);
  ASSERT_GE(processor, 0);
  ASSERT_GE(hostBridge, 0);
  // The order is that of the calls, not of the code values: 0x0E03, the highest of the four, has
  // to come first and 0x0A00, the lowest, last.
  EXPECT_LT(coprocessor, southBridge);
  EXPECT_LT(southBridge, processor);
  EXPECT_LT(processor, hostBridge);

  // The memory-init notify exists only after the host-bridge flow, and ran once.
  ASSERT_EQ(foundation->CallbackNotifies().size(), 1u);
  // The terminate bit plus 0x20, the callback kind, unlike the dispatch notify that the entry
  // registers.
  EXPECT_EQ(foundation->CallbackNotifies()[0]->Flags, 0x80000020u);
  EXPECT_TRUE(sim::GuidEqual(*foundation->CallbackNotifies()[0]->Guid, gEfiPeiMasterBootModePpiGuid));
  const auto &c = platform.checkpoints;
  EXPECT_EQ(std::count(c.begin(), c.end(), UINT16(0xDD00)), 1);
}

TEST_F(EntryTest, CoprocessorSetUpErrorSkipsOnlyTheMessagingPpi) {
  // Without its config block the co-processor set-up reports EFI_NOT_FOUND.
  platform.policy().RemoveBlock(CoprocessorConfigGuid);
  // The constructor wired the services while the block was still there, so the wiring is repeated
  // for the policy as it now stands.
  platform.WireHostServicesConfig();
  sim::RunOutcome out = Boot(/*skip=*/false);
  ASSERT_TRUE(out.Returned()) << sim::DescribeOutcome(out);
  EXPECT_EQ(PostIndex(0x0E03), -1);
  // One presence check covers three codes: if 0x0B48 is at 0 or later and the next two lines hold,
  // 0x0C20 and 0x0A00 have real positions too.
  EXPECT_GE(PostIndex(0x0B48), 0);
  EXPECT_LT(PostIndex(0x0B48), PostIndex(0x0C20));
  EXPECT_LT(PostIndex(0x0C20), PostIndex(0x0A00));
  EXPECT_EQ(foundation->CallbackNotifies().size(), 1u);
}

// ---- the same through the boot runner ------------------------------------------------------

TEST(EntryBoot, SkipPpiMeansNoFlowAndNoMemoryInit) {
  sim::BootOptions options;
  options.installSkipPpi = true;
  const sim::BootResult r = sim::Boot(options);
  ASSERT_TRUE(r.outcome.Returned()) << r.EndDescription();
  EXPECT_TRUE(r.memoryInitCalls.empty());
  EXPECT_TRUE(r.checkpoints.empty());
  for (UINT16 code : r.postCodes) EXPECT_FALSE(code >= 0x0A00 && code <= 0x0EFF) << std::hex << code;
}

TEST(EntryBoot, FullBootRunsMemoryInitOnce) {
  const sim::BootResult r = sim::Boot(sim::BootOptions{});
  ASSERT_TRUE(r.outcome.Returned()) << r.EndDescription();
  ASSERT_EQ(r.memoryInitCalls.size(), 1u);
  ASSERT_FALSE(r.checkpoints.empty());
  EXPECT_EQ(r.checkpoints.front(), 0xDD00);
  // The test leaves open whether memory init succeeds on this board. It ties the status code to
  // the result: one such error record for a failing status, none for success.
  const auto errors = std::count_if(r.statusCodes.begin(), r.statusCodes.end(), [](const sim::StatusCodeRecord &c) {
    return c.type == EFI_ERROR_CODE && c.value == 0x00051009u;
  });
  EXPECT_EQ(errors, EFI_ERROR(r.memoryInitCalls[0]) ? 1 : 0);
}

// A platform step filter that leaves out the memory map (id 8) leaves no memory to test
// or install: memory init fails before the first-memory tests, and nothing is written
// into the low 4 GB, which then decode to devices and flash.
TEST(EntryBoot, WalkWithoutMemoryMapFailsAndTouchesNoMemory) {
  sim::BootOptions options;
  // A non-zero answer leaves the step out; the other ids get 0 and run as usual.
  options.shape = [](sim::Platform &p) { p.stepFilter = [](uint32_t id) -> uint32_t { return id == 8 ? 1 : 0; }; };
  const sim::BootResult r = sim::Boot(options);
  ASSERT_TRUE(r.outcome.Returned()) << r.EndDescription();
  ASSERT_EQ(r.memoryInitCalls.size(), 1u);
  EXPECT_EQ(r.memoryInitCalls[0], EFI_DEVICE_ERROR);
  EXPECT_FALSE(r.ReachedInstallPeiMemory());
  EXPECT_EQ(std::find(r.checkpoints.begin(), r.checkpoints.end(), 0xDD24), r.checkpoints.end())
      << "the memory map step was left out";
  ASSERT_FALSE(r.postCodes.empty());
  EXPECT_NE(r.postCodes.back() & 0x80, 0) << "error bit of the post code";
  // Looks for two traces of a memory test among the memory-mapped writes: the pattern 0x5A5A5A5A
  // at any address, or any value below 4096.
  const auto pattern = r.machine->Find([](const sim::Access &a) {
    return a.dir == sim::Dir::Write && (a.value == 0x5A5A5A5Au || a.address < 4096) && a.space == sim::Space::Mmio;
  });
  EXPECT_TRUE(pattern.empty()) << pattern.size() << " writes of the first-memory and pattern tests";
  const auto errors = std::count_if(r.statusCodes.begin(), r.statusCodes.end(), [](const sim::StatusCodeRecord &c) {
    return c.type == EFI_ERROR_CODE && c.value == 0x00051009u;
  });
  EXPECT_EQ(errors, 1);
}

TEST(EntryBoot, SummaryHobSizeByCode) {
  struct Case {
    UINT8 code;
    size_t data;  // data bytes, rounded up with the HOB to 8
  };
  // The sizes follow from the 24-byte GUID HOB header: 1064 + 24 = 1088, 64488 + 24 = 64512 and 48
  // + 24 = 72 are multiples of 8, so the data size includes the padding.
  for (const Case &c : {Case{2, 1064}, Case{3, 64488}, Case{5, 48}}) {
    sim::BootOptions options;
    options.shape = [&](sim::Platform &p) { p.policy().SetU8(MemoryConfigGuid, MC_OFFSET_SUMMARY_SIZE_CODE, c.code); };
    const sim::BootResult r = sim::Boot(options);
    const sim::HobInfo *hob = r.FindGuidHob(MemoryInitSummaryHobGuid);
    ASSERT_NE(hob, nullptr) << int(c.code);
    EXPECT_EQ(hob->dataSize(), c.data) << int(c.code);
  }
}

TEST(EntryBoot, S3ResumeWithoutSavedRecordIsNotFound) {
  sim::BootOptions options;
  options.boot = sim::BootKind::S3;
  // An empty record is set explicitly, so that the resume has no training data to restore from.
  options.savedTrainingData = std::vector<uint8_t>{};
  const sim::BootResult r = sim::Boot(options);
  // Memory init is still called on this path; it is the call itself that reports the missing
  // record, and no summary HOB is left behind.
  ASSERT_EQ(r.memoryInitCalls.size(), 1u);
  EXPECT_EQ(r.memoryInitCalls[0], EFI_NOT_FOUND);
  EXPECT_EQ(r.FindGuidHob(MemoryInitSummaryHobGuid), nullptr);
}

}  // namespace
