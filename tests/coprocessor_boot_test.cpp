// Boots of the default board with its simulated co-processor: the messaging PPI before
// the south-bridge flow, the memory-init-done report after the walk with its actions and
// failures, the TPM start, the boot status that forces a full initialisation or a warm
// reset, and the global reset after DRAM init was reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "guids.h"
#include "services/reset.h"
#include "sim/platform/boot.h"

namespace {

using Fault = sim::CoprocessorAnswer::Fault;

// Gives the position of the first occurrence, or -1 when the code was never posted. Since -1 sorts
// before every real position, an ordering check fails if its later code is missing, but a missing
// earlier code needs its own presence check.
long Index(const std::vector<uint16_t> &posts, uint16_t code) {
  auto it = std::find(posts.begin(), posts.end(), code);
  return it == posts.end() ? -1 : long(it - posts.begin());
}

// A missing PPI yields the list's size rather than -1, so it sorts after every installed one, the
// opposite of Index.
size_t PpiIndex(const sim::BootResult &r, const EFI_GUID &guid) {
  for (size_t i = 0; i < r.ppisInstalled.size(); ++i)
    if (sim::GuidEqual(r.ppisInstalled[i].guid, guid)) return i;
  return r.ppisInstalled.size();
}

// The pointers refer into r.coprocessorMessages, so the boot result must outlive the returned list
// and keep that vector unchanged.
std::vector<const sim::CoprocessorMessage *> Messages(const sim::BootResult &r, uint32_t command) {
  std::vector<const sim::CoprocessorMessage *> out;
  for (const auto &m : r.coprocessorMessages)
    if (m.command == command) out.push_back(&m);
  return out;
}

// Starts from the default options and changes only the co-processor part; callers can still set
// shape or other chipset fields on the result.
sim::BootOptions WithCoprocessor(const std::function<void(sim::CoprocessorOptions &)> &change) {
  sim::BootOptions options;
  change(options.chipset.coprocessor);
  return options;
}

TEST(CoprocessorBoot, MessagingPpiBeforeTheSouthBridgeAndTheReportAfterTheWalk) {
  const sim::BootResult r = sim::Boot({});
  ASSERT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
  const long installed = Index(r.postCodes, 0x0E23);
  // Without this check, a missing 0x0E03 would give -1 + 1 = 0 below and match a 0x0E23 posted
  // first of all.
  ASSERT_GE(Index(r.postCodes, 0x0E03), 0);
  EXPECT_EQ(Index(r.postCodes, 0x0E03) + 1, installed);
  EXPECT_LT(installed, Index(r.postCodes, 0x0B48));
  EXPECT_LT(PpiIndex(r, CoprocessorMessagingPpiGuid), PpiIndex(r, CoprocessorDramInitDonePpiGuid));
  // Together with the comparison above, this proves both PPIs present: the second has a real
  // position and the first lies before it.
  ASSERT_LT(PpiIndex(r, CoprocessorDramInitDonePpiGuid), r.ppisInstalled.size());

  // One report: status 0, and no co-processor region in 0:0.0 0x74:0x70 (it keeps no memory).
  const auto reports = Messages(r, 0x1F0);
  ASSERT_EQ(reports.size(), 1u);
  // The total is checked as well as the 0x1F0 count, so a message with any other command during a
  // default boot fails the test.
  ASSERT_EQ(r.coprocessorMessages.size(), 1u);
  const uint64_t top = r.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, 0x70), 4) |
                       r.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, 0x74), 4) << 32;
  // The low 16 bits carry the address in megabytes. For example, 0x7F000000 >> 20 is 0x7F0, giving
  // the word 0x100007F0, sent as F0 07 00 10.
  const uint32_t word = uint32_t((top >> 20) & 0xFFFF) | 0x10000000u;
  // The request is eight bytes, low byte first: command 0x1F0 as F0 01, two zero bytes, then the
  // word.
  const std::vector<uint8_t> expected = {0xF0, 0x01, 0, 0, uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
                                         uint8_t(word >> 24)};
  EXPECT_EQ(reports[0]->request, expected);
  EXPECT_GT(Index(r.postCodes, 0x0E21), Index(r.postCodes, 0x0E01));
  // The streamed front() is evaluated only when the expectation fails, that is, when the list has
  // an element.
  EXPECT_TRUE(r.chipsetViolations.empty()) << r.chipsetViolations.front();
}

TEST(CoprocessorBoot, TheReportWordCarriesTheCoprocessorsRegionAndThePolicysStatus) {
  sim::BootOptions options = WithCoprocessor([](sim::CoprocessorOptions &c) { c.memoryReport = 0x10000 | 32; });
  options.shape = [](sim::Platform &p) {
    // ORing in 3 << 1 = 6 sets bits 1 and 2 whatever they held and leaves the other policy bits as
    // they were.
    p.policy().SetU32(CoprocessorConfigGuid, 28, p.policy().GetU32(CoprocessorConfigGuid, 28) | 3u << 1);
  };
  const sim::BootResult r = sim::Boot(options);
  ASSERT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
  // The memory map put the co-processor's 32 MB at the top of memory, base in 0x74:0x70.
  const uint64_t base = r.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, 0x70), 4) |
                        r.machine->Peek(sim::Space::Pci, sim::PciConfigAddress(0, 0, 0, 0x74), 4) << 32;
  // With a zero base the expected word would shrink to 0x12000000, and a report lacking the
  // region's address would still match.
  ASSERT_NE(base >> 20, 0u);
  const uint32_t word = 0x12000000u | uint32_t((base >> 20) & 0xFFFF);  // status 3 - 1 = 2 in bits 31:24
  const auto reports = Messages(r, 0x1F0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->request, (std::vector<uint8_t>{0xF0, 0x01, 0, 0, uint8_t(word), uint8_t(word >> 8),
                                                       uint8_t(word >> 16), uint8_t(word >> 24)}));
}

// An absent function 0 changes the outcome of the messaging step from 0x0E23 to 0x0E83, yet 0x0B48
// still follows and memory is installed. No messaging PPI appears and no message is sent.
TEST(CoprocessorBoot, WithoutFunction0TheFlowGoesOn) {
  sim::BootOptions options = WithCoprocessor([](sim::CoprocessorOptions &c) { c.present[0] = false; });
  const sim::BootResult r = sim::Boot(options);
  EXPECT_GE(Index(r.postCodes, 0x0E83), 0);
  EXPECT_EQ(Index(r.postCodes, 0x0E23), -1);
  EXPECT_FALSE(r.IsPpiInstalled(CoprocessorMessagingPpiGuid));
  EXPECT_GT(Index(r.postCodes, 0x0B48), Index(r.postCodes, 0x0E83));
  EXPECT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
  EXPECT_TRUE(r.coprocessorMessages.empty());
}

TEST(CoprocessorBoot, ReportActionsAndFailures) {
  struct Case {
    const char *name;
    std::function<void(sim::CoprocessorAnswer &)> answer;
    std::optional<EFI_RESET_TYPE> reset;
    uint16_t post;  // without a reset
  };
  // Action 1 expects a warm reset, 2 and 6 a cold one, and 3 none, ending in the same 0x0E21 as a
  // plain success. The refused case also carries action 1, to show that an action is ignored when
  // the result code is not zero. Refusal and silence both end in 0x0EA1.
  const Case cases[] = {
      {"action 1", [](sim::CoprocessorAnswer &a) { a.action = 1; }, EfiResetWarm, 0},
      {"action 2", [](sim::CoprocessorAnswer &a) { a.action = 2; }, EfiResetCold, 0},
      {"action 6", [](sim::CoprocessorAnswer &a) { a.action = 6; }, EfiResetCold, 0},
      {"action 3", [](sim::CoprocessorAnswer &a) { a.action = 3; }, std::nullopt, 0x0E21},
      {"refused", [](sim::CoprocessorAnswer &a) { a.resultCode = 2, a.action = 1; }, std::nullopt, 0x0EA1},
      {"silent", [](sim::CoprocessorAnswer &a) { a.fault = Fault::Silence; }, std::nullopt, 0x0EA1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootOptions options = WithCoprocessor([&](sim::CoprocessorOptions &o) { c.answer(o.answers[0x1F0]); });
    options.shape = [](sim::Platform &p) { p.machine().SetPauseCost(1'000'000'000); };  // the 5 s waits pass quickly
    const sim::BootResult r = sim::Boot(options);
    if (c.reset) {
      ASSERT_TRUE(r.outcome.Reset()) << r.EndDescription();
      ASSERT_FALSE(r.resets.empty());
      EXPECT_EQ(r.resets.back().type, *c.reset);
      EXPECT_FALSE(r.ReachedInstallPeiMemory());
    } else {
      ASSERT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
      EXPECT_TRUE(r.resets.empty());
      // The PPI is expected even after a refused or unanswered report, so a failure there does not
      // hold up whatever waits for it.
      EXPECT_TRUE(r.IsPpiInstalled(CoprocessorDramInitDonePpiGuid));
      EXPECT_EQ(r.postCodes[size_t(Index(r.postCodes, 0x0E01)) + 1], c.post);
    }
  }
}

TEST(CoprocessorBoot, NoReportWhenThePolicyDoesNotAskForIt) {
  sim::BootOptions options;
  // Writing 1 clears every bit but bit 0, including bits 1 and 2, which the status test above
  // sets.
  options.shape = [](sim::Platform &p) { p.policy().SetU32(CoprocessorConfigGuid, 28, 1); };
  const sim::BootResult r = sim::Boot(options);
  ASSERT_TRUE(r.ReachedInstallPeiMemory());
  const long report = Index(r.postCodes, 0x0E01);
  // A missing code would be -1, and size_t(-1) + 1 wraps to 0, so the next check would read the
  // first post code instead.
  ASSERT_GE(report, 0);
  // The step posts the same end code as a successful report, so only the empty message list and
  // the absent PPI show that nothing was sent.
  EXPECT_EQ(r.postCodes[size_t(report) + 1], 0x0E21);
  EXPECT_TRUE(Messages(r, 0x1F0).empty());
  EXPECT_FALSE(r.IsPpiInstalled(CoprocessorDramInitDonePpiGuid));
}

TEST(CoprocessorBoot, TheCoprocessorsTpmStartsBeforeTheReport) {
  sim::BootOptions options = WithCoprocessor([](sim::CoprocessorOptions &c) { c.status4 = 1u << 19; });
  options.chipset.firmwareTpm = sim::FirmwareTpmOptions{};
  const sim::BootResult r = sim::Boot(options);
  ASSERT_TRUE(r.ReachedInstallPeiMemory()) << r.EndDescription();
  const sim::HobInfo *hob = r.FindGuidHob(FirmwareTpmStartHobGuid);
  ASSERT_NE(hob, nullptr);
  // The size must match before the copy, which reads exactly four 32-bit words.
  ASSERT_EQ(hob->dataSize(), 16u);
  uint32_t data[4];
  std::memcpy(data, hob->data(), sizeof data);
  EXPECT_EQ(data[2], 0x81u);  // the locality state as first read
  EXPECT_EQ(Messages(r, 0x1F0).size(), 1u);
}

TEST(CoprocessorBoot, BootStatusForcesAFullInitialisationOrAWarmReset) {
  // The two checkpoints tell the paths apart: a fast boot is expected to show only kRestoreImage,
  // a full initialisation only kDecode.
  constexpr uint16_t kDecode = 0xDD20, kRestoreImage = 0xDD43;
  auto saw = [](const sim::BootResult &r, uint16_t code) {
    return std::find(r.checkpoints.begin(), r.checkpoints.end(), code) != r.checkpoints.end();
  };
  struct Case {
    const char *name;
    std::function<void(sim::CoprocessorOptions &)> change;
    bool fast;
  };
  // 0x110 is bit 8 together with bit 4, so that case differs from the last one, where bit 8 never
  // appears. Either condition alone must rule out the fast path.
  const Case cases[] = {
      {"valid, nothing asked", [](sim::CoprocessorOptions &) {}, true},
      {"bit 4", [](sim::CoprocessorOptions &c) { c.status2 = 0x110; }, false},
      {"bit 8 never", [](sim::CoprocessorOptions &c) { c.bootStatusValidAfterReads.reset(); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new sequence for each case means the second boot builds only on what its own first boot
    // left behind. That first boot uses default options, so the change affects the second boot
    // alone.
    sim::BootSequence sequence;
    const sim::BootResult first = sequence.Boot({});
    ASSERT_TRUE(first.ReachedInstallPeiMemory()) << first.EndDescription();
    const sim::BootResult second = sequence.Boot(WithCoprocessor(c.change));
    ASSERT_TRUE(second.ReachedInstallPeiMemory()) << second.EndDescription();
    EXPECT_EQ(saw(second, kRestoreImage), c.fast);
    EXPECT_EQ(saw(second, kDecode), !c.fast);
  }
  // 0x180 is bit 8 together with bit 7. Here a single boot is enough, since the reset is expected
  // before memory is installed, with no earlier boot to build on.
  const sim::BootResult warm = sim::Boot(WithCoprocessor([](sim::CoprocessorOptions &c) { c.status2 = 0x180; }));
  ASSERT_TRUE(warm.outcome.Reset());
  EXPECT_EQ(warm.resets.back().type, EfiResetWarm);
  EXPECT_FALSE(warm.ReachedInstallPeiMemory());
}

TEST(CoprocessorBoot, AGlobalResetAfterTheReportAsksTheCoprocessorFirst) {
  sim::BootOptions options;
  // The reset is requested once the boot has run, when the memory-init-done report has already
  // been sent.
  options.afterBoot = [](sim::BootResult &) { GlobalReset(); };
  const sim::BootResult r = sim::Boot(options);
  ASSERT_TRUE(r.outcome.Reset()) << r.EndDescription();
  ASSERT_FALSE(r.resets.empty());
  const auto requests = Messages(r, 0xB00);
  ASSERT_EQ(requests.size(), 1u);
  // Command 0xB00 goes out low byte first as 00 0B, followed by two zero bytes and the two-byte
  // body 02 01.
  EXPECT_EQ(requests[0]->request, (std::vector<uint8_t>{0x00, 0x0B, 0, 0, 0x02, 0x01}));
  // The message must carry an earlier time than the last reset; its presence alone would not prove
  // the order.
  EXPECT_LT(requests[0]->time_ps, r.resets.back().time_ps);
  EXPECT_GT(Index(r.postCodes, 0x0E26), Index(r.postCodes, 0x0E06));
}

}  // namespace
