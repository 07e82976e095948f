// The simulated PEI Foundation, used through the services table pointer that sits below
// the IDT base, as module code uses it.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/arch.h"
#include "base/base.h"
#include "guids.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"

namespace {

// PpiDesc and NotifyDesc store the address of the GUID they are given, so these constants need
// static storage. kGuidA also has no known name, which lets the formatting test see DescribeGuid
// fall back to the digits.
constexpr EFI_GUID kGuidA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kGuidB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kGuidC = {0x33333333, 0x3333, 0x3333, {3, 3, 3, 3, 3, 3, 3, 3}};

// What the notify functions saw, in order.
std::vector<std::string> g_trace;
// The addresses of these ints serve as the PPI interfaces. Name() tells them apart by address, and
// the numbers in them are not read.
int g_ifaceA1 = 1, g_ifaceA2 = 2, g_ifaceB = 3, g_ifaceC = 4;

// Turns an interface pointer back into a short label for the trace. Null or a foreign pointer
// gives "?", so a wrong interface shows up as a readable mismatch rather than a crash.
std::string Name(const void *ppi) {
  if (ppi == &g_ifaceA1) return "A1";
  if (ppi == &g_ifaceA2) return "A2";
  if (ppi == &g_ifaceB) return "B";
  if (ppi == &g_ifaceC) return "C";
  return "?";
}

// The "cb:" prefix, against "dispatch:" below, lets one trace show both which interface was
// reported and which kind of notify reported it.
EFI_STATUS EFIAPI RecordCallback(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, void *ppi) {
  g_trace.push_back("cb:" + Name(ppi));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RecordDispatch(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, void *ppi) {
  g_trace.push_back("dispatch:" + Name(ppi));
  return EFI_SUCCESS;
}

// Records just the event: the interface pointer that comes with this PPI is ignored.
EFI_STATUS EFIAPI RecordMemoryDiscovered(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) {
  g_trace.push_back("memory discovered");
  return EFI_SUCCESS;
}

// Builds one entry of a PPI list. Pass last = false for entries followed by another one, since the
// terminate bit is what ends the walk. The descriptor keeps &guid, so the GUID must outlive it.
EFI_PEI_PPI_DESCRIPTOR PpiDesc(const EFI_GUID &guid, void *iface, bool last = true) {
  return {EFI_PEI_PPI_DESCRIPTOR_PPI | (last ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0), &guid, iface};
}
// The notify counterpart of PpiDesc. kind supplies the callback or dispatch bit and is not checked
// here, so passing 0 builds the malformed entry that the rollback test needs.
EFI_PEI_NOTIFY_DESCRIPTOR NotifyDesc(UINTN kind, const EFI_GUID &guid, EFI_PEIM_NOTIFY_ENTRY_POINT fn,
                                     bool last = true) {
  return {kind | (last ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0), &guid, fn};
}

// Gives each test a fresh machine and Foundation. Tests call services through S() and Ps(), wrap
// code in RunPeim when they need the end-of-PEIM dispatch pass, and then compare g_trace with the
// expected order. The scope and the Foundation are both built from machine_, so it has to stay the
// first member; members are destroyed in reverse order.
class FoundationTest : public ::testing::Test {
 protected:
  // The trace is a global and outlives a test, so entries left by the previous test would
  // otherwise break the exact comparisons.
  FoundationTest() : scope_(machine_) { g_trace.clear(); }
  // The way module code finds the services: the pointer in the 4 bytes below the IDT.
  const EFI_PEI_SERVICES **Ps() const {
    // The slot below the IDT is 4 bytes wide and memcpy reads sizeof ps bytes, so this relies on
    // 32-bit pointers. The IDT base is read again on each call instead of being cached.
    const EFI_PEI_SERVICES **ps;
    memcpy(&ps, reinterpret_cast<const void *>(ArchReadIdtBase() - 4), sizeof ps);
    return ps;
  }
  const EFI_PEI_SERVICES &S() const { return **Ps(); }

  sim::Machine machine_;
  sim::MachineScope scope_;
  sim::Foundation foundation_{machine_};
};

TEST_F(FoundationTest, ServicesTableSitsBelowTheIdtWithItsPiHeader) {
  EXPECT_EQ(Ps(), foundation_.PeiServices());
  EXPECT_EQ(GetPeiServicesTablePointer(), foundation_.PeiServices());
  EXPECT_EQ(S().Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(S().Hdr.Revision, PEI_SERVICES_REVISION);
  EXPECT_EQ(S().Hdr.HeaderSize, 136u);
  // The signature is a 64-bit integer; on a little-endian machine its bytes lie in memory in
  // reading order, which this comparison confirms.
  EXPECT_EQ(memcmp(&S().Hdr.Signature, "PEI SERV", 8), 0);
  // A service the simulation does not offer still has a callable entry that reports
  // EFI_UNSUPPORTED. The cast to a parameterless type spares the test from making up arguments.
  EXPECT_EQ(reinterpret_cast<EFI_STATUS(EFIAPI *)()>(S().FfsFindNextVolume)(), EFI_UNSUPPORTED);
}

TEST_F(FoundationTest, CallbackRunsInsideInstallPpi) {
  auto n = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidA, RecordCallback);
  ASSERT_EQ(S().NotifyPpi(Ps(), &n), EFI_SUCCESS);
  // No PPI with this GUID exists yet, so registering the callback must not run it.
  EXPECT_TRUE(g_trace.empty());
  auto a = PpiDesc(kGuidA, &g_ifaceA1);
  ASSERT_EQ(S().InstallPpi(Ps(), &a), EFI_SUCCESS);
  // This marker goes in after InstallPpi has returned. Finding "cb:A1" ahead of it proves the
  // callback ran inside the call and was not deferred.
  g_trace.push_back("returned");
  EXPECT_EQ(g_trace, (std::vector<std::string>{"cb:A1", "returned"}));
}

TEST_F(FoundationTest, CallbackForInstalledPpiRunsInsideNotifyPpiOncePerInstance) {
  // Two instances of A with B between them: the callback must report both A entries in list order
  // and skip B. The first two entries pass false so that the list runs on to the third.
  EFI_PEI_PPI_DESCRIPTOR two[] = {PpiDesc(kGuidA, &g_ifaceA1, false), PpiDesc(kGuidB, &g_ifaceB, false),
                                  PpiDesc(kGuidA, &g_ifaceA2)};
  ASSERT_EQ(S().InstallPpi(Ps(), two), EFI_SUCCESS);
  auto n = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidA, RecordCallback);
  ASSERT_EQ(S().NotifyPpi(Ps(), &n), EFI_SUCCESS);
  g_trace.push_back("returned");
  EXPECT_EQ(g_trace, (std::vector<std::string>{"cb:A1", "cb:A2", "returned"}));
  EXPECT_EQ(foundation_.CountFired(kGuidA, sim::NotifyKind::Callback), 2u);
}

TEST_F(FoundationTest, DispatchNotifiesWaitForThePeimToReturn) {
  auto b = PpiDesc(kGuidB, &g_ifaceB);
  // Statics are assigned in the body instead of being initialised, because a static initialiser
  // would run once per process and not once per run of the test.
  static EFI_PEI_NOTIFY_DESCRIPTOR notifies[2];
  notifies[0] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidA, RecordDispatch, false);
  notifies[1] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidB, RecordDispatch);
  static EFI_PEI_PPI_DESCRIPTOR a;
  a = PpiDesc(kGuidA, &g_ifaceA1);
  // RunPeim runs the lambda as the body of a PEIM and then does the pending dispatch work. That is
  // why the trace is checked both inside the lambda and after the call.
  foundation_.RunPeim([&] {
    EXPECT_EQ(S().InstallPpi(Ps(), &b), EFI_SUCCESS);  // installed before the notify
    EXPECT_EQ(S().NotifyPpi(Ps(), notifies), EFI_SUCCESS);
    EXPECT_EQ(S().InstallPpi(Ps(), &a), EFI_SUCCESS);
    // By now both PPIs are installed and both notifies registered, yet nothing may have fired:
    // dispatch notifies wait for the end of the PEIM whichever side came first.
    EXPECT_TRUE(g_trace.empty());
    g_trace.push_back("peim end");
    return EFI_SUCCESS;
  });
  ASSERT_EQ(g_trace.size(), 3u);
  EXPECT_EQ(g_trace[0], "peim end");
  // Both fire exactly once, including the one whose PPI was already installed.
  std::vector<std::string> fired(g_trace.begin() + 1, g_trace.end());
  // The test leaves open which of the two notifies fires first, so the names are sorted before the
  // comparison.
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"dispatch:A1", "dispatch:B"}));

  // A PPI installed by a later PEIM fires the registered dispatch notify at its end.
  g_trace.clear();
  static EFI_PEI_PPI_DESCRIPTOR a2;
  // The notify on A registered by the first PEIM is still in force. Only the new instance may be
  // reported: a second "dispatch:A1" would mean that old matches are replayed.
  a2 = PpiDesc(kGuidA, &g_ifaceA2);
  foundation_.RunPeim([&] {
    S().InstallPpi(Ps(), &a2);
    EXPECT_TRUE(g_trace.empty());
    return EFI_SUCCESS;
  });
  EXPECT_EQ(g_trace, (std::vector<std::string>{"dispatch:A2"}));
  foundation_.ProcessPendingWork();  // nothing new: nothing fires again
  EXPECT_EQ(g_trace.size(), 1u);
}

// A dispatch notify that installs a PPI another dispatch notify waits for: one pass of
// the dispatcher handles the chain.
EFI_STATUS EFIAPI InstallCFromDispatch(EFI_PEI_SERVICES **ps, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) {
  // The database holds on to the caller's descriptor (LocatePpi hands back the same pointer), so
  // this one has to be static to survive the return from the notify.
  static EFI_PEI_PPI_DESCRIPTOR c = PpiDesc(kGuidC, &g_ifaceC);
  g_trace.push_back("installing C");
  (*ps)->InstallPpi(const_cast<PS>(ps), &c);
  return EFI_SUCCESS;
}

TEST_F(FoundationTest, DispatchChainsRunUntilNothingNew) {
  static EFI_PEI_NOTIFY_DESCRIPTOR n[2];
  n[0] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidA, InstallCFromDispatch, false);
  n[1] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidC, RecordDispatch);
  static EFI_PEI_PPI_DESCRIPTOR a;
  a = PpiDesc(kGuidA, &g_ifaceA1);
  // Installing A makes n[0] fire once the PEIM ends. That notify installs C, which in turn makes
  // n[1] fire, all before this single RunPeim call returns.
  foundation_.RunPeim([&] {
    S().NotifyPpi(Ps(), n);
    S().InstallPpi(Ps(), &a);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(g_trace, (std::vector<std::string>{"installing C", "dispatch:C"}));
}

// A dispatch notify that registers another dispatch notify while a PPI it waits for is
// among the new PPIs of the same pass: the late notify fires once, not twice.
EFI_STATUS EFIAPI RegisterOnBFromDispatch(EFI_PEI_SERVICES **ps, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) {
  // Static because the registered descriptor is still needed after this function returns, when the
  // notify on B is due to fire.
  static EFI_PEI_NOTIFY_DESCRIPTOR onB = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidB, RecordDispatch);
  g_trace.push_back("registering on B");
  (*ps)->NotifyPpi(const_cast<PS>(ps), &onB);
  return EFI_SUCCESS;
}

TEST_F(FoundationTest, DispatchNotifyRegisteredByANotifyFiresOncePerPpi) {
  static EFI_PEI_PPI_DESCRIPTOR a, b;
  a = PpiDesc(kGuidA, &g_ifaceA1);
  b = PpiDesc(kGuidB, &g_ifaceB);
  static EFI_PEI_NOTIFY_DESCRIPTOR onA;
  onA = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidA, RegisterOnBFromDispatch);
  // A PEIM of its own for A, so that A has already been through a dispatch pass before the notify
  // on it is registered.
  foundation_.RunPeim([&] { return S().InstallPpi(Ps(), &a); });  // A is an older PPI
  foundation_.RunPeim([&] {
    S().NotifyPpi(Ps(), &onA);  // matched with A in the first step of the pass
    return S().InstallPpi(Ps(), &b);  // B is new in the same pass
  });
  // B could reach the late notify by two routes: as a PPI that is new in this pass, and as one
  // already present when the notify is registered. Counting both would add a second "dispatch:B".
  EXPECT_EQ(g_trace, (std::vector<std::string>{"registering on B", "dispatch:B"}));
  EXPECT_EQ(foundation_.CountFired(kGuidB, sim::NotifyKind::Dispatch), 1u);
}

// Memory installed by a dispatch notify is switched to in the same pass of the
// dispatcher, and the memory-discovered notifies run then too.
EFI_STATUS EFIAPI InstallMemoryFromDispatch(EFI_PEI_SERVICES **ps, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) {
  g_trace.push_back("installing memory");
  // The range starts at 0x10000000 and is 0x01000000 bytes long, which is 16 MiB. The service's
  // status becomes the notify's own result.
  return (*ps)->InstallPeiMemory(const_cast<PS>(ps), 0x10000000, 0x01000000);
}

TEST_F(FoundationTest, MemoryInstalledByADispatchNotifyIsSwitchedAtOnce) {
  static EFI_PEI_NOTIFY_DESCRIPTOR n[2];
  n[0] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidA, InstallMemoryFromDispatch, false);
  n[1] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, gEfiPeiMemoryDiscoveredPpiGuid, RecordMemoryDiscovered);
  static EFI_PEI_PPI_DESCRIPTOR a;
  a = PpiDesc(kGuidA, &g_ifaceA1);
  // The PEIM itself installs no memory. The range appears during the dispatch pass that follows,
  // and the switch with its notify must still be finished when RunPeim returns.
  foundation_.RunPeim([&] {
    S().NotifyPpi(Ps(), n);
    return S().InstallPpi(Ps(), &a);
  });
  EXPECT_TRUE(foundation_.MemorySwitched());
  EXPECT_EQ(g_trace, (std::vector<std::string>{"installing memory", "memory discovered"}));
  EXPECT_EQ(foundation_.Hobs(EFI_HOB_TYPE_MEMORY_ALLOCATION).size(), 1u);  // the stack
}

TEST_F(FoundationTest, ReInstallFiresCallbacksButNotDispatch) {
  static EFI_PEI_NOTIFY_DESCRIPTOR n[2];
  n[0] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidA, RecordCallback, false);
  n[1] = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kGuidA, RecordDispatch);
  static EFI_PEI_PPI_DESCRIPTOR oldA, newA, other;
  oldA = PpiDesc(kGuidA, &g_ifaceA1);
  newA = PpiDesc(kGuidA, &g_ifaceA2);
  // Same GUID as the others, but this descriptor is not installed. ReInstallPpi must refuse it,
  // which shows that the old entry is looked up by descriptor and not by GUID.
  other = PpiDesc(kGuidA, &g_ifaceB);
  foundation_.RunPeim([&] {
    S().NotifyPpi(Ps(), n);
    S().InstallPpi(Ps(), &oldA);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(g_trace, (std::vector<std::string>{"cb:A1", "dispatch:A1"}));
  g_trace.clear();

  foundation_.RunPeim([&] {
    EXPECT_EQ(S().ReInstallPpi(Ps(), &other, &newA), EFI_NOT_FOUND);
    EXPECT_EQ(S().ReInstallPpi(Ps(), &oldA, &newA), EFI_SUCCESS);
    return EFI_SUCCESS;
  });
  // A single "cb:A2" covers both calls: the refused one ran no callback, and the successful one
  // ran the callback but queued no dispatch, even though the PEIM has ended.
  EXPECT_EQ(g_trace, (std::vector<std::string>{"cb:A2"}));
  void *iface = nullptr;
  EXPECT_EQ(S().LocatePpi(Ps(), &kGuidA, 0, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &g_ifaceA2);
  // Had the new descriptor been added beside the old one, instance 1 would exist. The replacement
  // takes over the old entry's place instead.
  EXPECT_EQ(S().LocatePpi(Ps(), &kGuidA, 1, nullptr, &iface), EFI_NOT_FOUND);
  // The old descriptor is gone from the database.
  EXPECT_EQ(S().ReInstallPpi(Ps(), &oldA, &newA), EFI_NOT_FOUND);
}

TEST_F(FoundationTest, LocatePpiCountsInstancesInInstallOrder) {
  auto a1 = PpiDesc(kGuidA, &g_ifaceA1);
  auto b = PpiDesc(kGuidB, &g_ifaceB);
  auto a2 = PpiDesc(kGuidA, &g_ifaceA2);
  S().InstallPpi(Ps(), &a1);
  S().InstallPpi(Ps(), &b);
  S().InstallPpi(Ps(), &a2);
  EFI_PEI_PPI_DESCRIPTOR *desc = nullptr;
  void *iface = nullptr;
  ASSERT_EQ(S().LocatePpi(Ps(), &kGuidA, 0, &desc, &iface), EFI_SUCCESS);
  // The lookup returns the caller's own descriptor, not a copy, so an installed descriptor must
  // stay alive and unmoved.
  EXPECT_EQ(desc, &a1);
  EXPECT_EQ(iface, &g_ifaceA1);
  ASSERT_EQ(S().LocatePpi(Ps(), &kGuidA, 1, nullptr, &iface), EFI_SUCCESS);  // descriptor optional
  EXPECT_EQ(iface, &g_ifaceA2);
  // Three PPIs are installed, but the instance number counts those with the requested GUID. A has
  // instances 0 and 1, so 2 is past the end.
  EXPECT_EQ(S().LocatePpi(Ps(), &kGuidA, 2, &desc, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(S().LocatePpi(Ps(), &kGuidC, 0, &desc, &iface), EFI_NOT_FOUND);
}

TEST_F(FoundationTest, BadEntryRollsBackTheWholeList) {
  auto cb = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidA, RecordCallback);
  S().NotifyPpi(Ps(), &cb);
  EFI_PEI_PPI_DESCRIPTOR list[] = {PpiDesc(kGuidA, &g_ifaceA1, false), PpiDesc(kGuidB, &g_ifaceB)};
  // The terminate bit stays set, so the missing PPI bit is the one thing wrong with this entry and
  // the list still ends properly.
  list[1].Flags = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;  // no PPI bit
  EXPECT_EQ(S().InstallPpi(Ps(), list), EFI_INVALID_PARAMETER);
  void *iface;
  EXPECT_EQ(S().LocatePpi(Ps(), &kGuidA, 0, nullptr, &iface), EFI_NOT_FOUND);
  // The callback waits for kGuidA, and the valid first entry had that GUID. An empty trace means
  // callbacks do not run before the whole list has been accepted.
  EXPECT_TRUE(g_trace.empty());
  EXPECT_EQ(S().InstallPpi(Ps(), nullptr), EFI_INVALID_PARAMETER);

  // A notify entry with neither notify bit.
  EFI_PEI_NOTIFY_DESCRIPTOR notifies[] = {
      NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidB, RecordCallback, false),
      NotifyDesc(0, kGuidB, RecordCallback)};
  EXPECT_EQ(S().NotifyPpi(Ps(), notifies), EFI_INVALID_PARAMETER);
  // The one left is cb from the top of the test. The valid first entry of the refused list is not
  // kept, and installing B below confirms that it does not fire.
  EXPECT_EQ(foundation_.CallbackNotifies().size(), 1u);
  auto b = PpiDesc(kGuidB, &g_ifaceB);
  S().InstallPpi(Ps(), &b);
  EXPECT_TRUE(g_trace.empty());

  // A list that never terminates is refused rather than walked forever.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> endless(600, PpiDesc(kGuidC, &g_ifaceC, false));
  // None of the 600 entries carries the terminate bit, so the walk has to give up within the
  // array. Nothing from the list may stay installed.
  EXPECT_EQ(S().InstallPpi(Ps(), endless.data()), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(foundation_.IsPpiInstalled(kGuidC));
}

TEST_F(FoundationTest, CreateHobRoundsAndMovesTheEndOfList) {
  auto *phit = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(foundation_.HobList());
  void *list = nullptr;
  ASSERT_EQ(S().GetHobList(Ps(), &list), EFI_SUCCESS);
  EXPECT_EQ(list, phit);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(phit) % 8, 0u);
  // Saved before the first CreateHob, because that call moves the end of the list and the new HOB
  // must start exactly here.
  const uint64_t firstEnd = phit->EfiEndOfHobList;

  void *hob = nullptr;
  // 24 is the 8-byte generic header plus a 16-byte GUID. With 5 bytes of data the request is 29
  // bytes, which rounds up to 32, the next multiple of 8.
  ASSERT_EQ(S().CreateHob(Ps(), EFI_HOB_TYPE_GUID_EXTENSION, 24 + 5, &hob), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(hob), firstEnd);  // placed at the old end
  auto *h = static_cast<EFI_HOB_GENERIC_HEADER *>(hob);
  EXPECT_EQ(h->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(h->HobLength, 32);
  EXPECT_EQ(h->Reserved, 0u);
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(static_cast<uint8_t *>(hob) + 32);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, 8);
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(end));
  // Free memory starts after the 8-byte end marker, so the marker does not count as free space.
  EXPECT_EQ(phit->EfiFreeMemoryBottom, reinterpret_cast<uintptr_t>(end) + 8);

  // Lengths at the 16-bit limit; a HOB too short to hold its own header.
  struct Case {
    // The length is rounded up to a multiple of 8 and must still fit in 16 bits. 0xFFF9 would
    // become 0x10000 and is refused, while 0xFFF1 becomes 0xFFF8, the largest length that fits. A
    // length of 4 is below the 8-byte header.
    UINT16 length;
    EFI_STATUS status;
  } cases[] = {{0xFFF9, EFI_INVALID_PARAMETER}, {0xFFFF, EFI_INVALID_PARAMETER}, {4, EFI_INVALID_PARAMETER},
               {0xFFF8, EFI_SUCCESS}, {0xFFF1, EFI_SUCCESS}};
  for (const auto &c : cases) {
    void *out = nullptr;
    EXPECT_EQ(S().CreateHob(Ps(), EFI_HOB_TYPE_GUID_EXTENSION, c.length, &out), c.status) << c.length;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(static_cast<EFI_HOB_GENERIC_HEADER *>(out)->HobLength, 0xFFF8);
    }
  }
  // The walk sees the PHIT, the three HOBs and then the end.
  EXPECT_EQ(foundation_.Hobs().size(), 4u);
  // The library's own search starts from the list it finds for itself and must stop at the first
  // GUID HOB created, not at one of the two large ones that follow.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, GetHobList()), hob);
}

TEST(FoundationResources, OutOfHobSpaceLeavesTheListIntact) {
  sim::Machine machine;
  sim::MachineScope scope(machine);
  sim::FoundationConfig config;
  // A small temporary RAM makes the limit easy to reach. After the 56-byte PHIT and the 8-byte end
  // marker 8128 bytes remain; eight HOBs take 8000 and leave 128, too few for a ninth.
  config.tempRamSize = 8192;
  sim::Foundation foundation(machine, config);
  const EFI_PEI_SERVICES **ps = foundation.PeiServices();
  void *hob = nullptr;
  int made = 0;
  while ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 1000, &hob) == EFI_SUCCESS) ++made;
  EXPECT_EQ(made, 8);  // 8192 - 56 - 8 bytes hold eight 1000-byte HOBs
  auto *phit = foundation.Phit();
  uint64_t end = phit->EfiEndOfHobList;
  // The loop already ended on one failure. Failing again with the end pointer known beforehand
  // shows that a refused request moves nothing and leaves the end marker readable.
  EXPECT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 1000, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(phit->EfiEndOfHobList, end);
  EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(uintptr_t(end))->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The remaining space still serves a small HOB.
  EXPECT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, foundation.HobFreeBytes(), &hob), EFI_SUCCESS);
  EXPECT_EQ(foundation.HobFreeBytes(), 0u);
  void *pool = nullptr;
  // With no space left even one byte fails, since a pool buffer needs a HOB header in front of it.
  EXPECT_EQ((*ps)->AllocatePool(ps, 1, &pool), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS pages;
  EXPECT_EQ((*ps)->AllocatePages(ps, EfiBootServicesData, 1, &pages), EFI_OUT_OF_RESOURCES);
}

TEST_F(FoundationTest, AllocatePoolCarvesMemoryPoolHobs) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(S().AllocatePool(Ps(), 10, &a), EFI_SUCCESS);
  ASSERT_EQ(S().AllocatePool(Ps(), 100, &b), EFI_SUCCESS);
  // The buffer starts right behind the 8-byte HOB header, so stepping back 8 bytes reaches the
  // header.
  auto *hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(static_cast<uint8_t *>(a) - 8);
  EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(hob->HobLength, 24);  // 8 + 10, rounded
  // The first HOB takes 24 bytes from a - 8, so the second starts at a + 16 and its buffer, after
  // its own header, at a + 24.
  EXPECT_EQ(static_cast<uint8_t *>(b), static_cast<uint8_t *>(a) + 24);
  memset(b, 0xAB, 100);  // the whole buffer is usable (ASan checks the bounds)
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);

  void *big = nullptr;
  // 0xFFF1 plus the 8-byte header is 0xFFF9, which rounds to 0x10000 and overflows the 16-bit HOB
  // length. 0xFFF0 plus 8 is 0xFFF8 and just fits. The error here is out of resources, where
  // CreateHob reports an invalid parameter.
  EXPECT_EQ(S().AllocatePool(Ps(), 0xFFF0 + 1, &big), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(S().AllocatePool(Ps(), 0xFFF0, &big), EFI_SUCCESS);
  EXPECT_EQ(S().AllocatePool(Ps(), 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FoundationTest, PagesAndTheSwitchToPermanentMemory) {
  EFI_PHYSICAL_ADDRESS early = 0;
  // These two memory types are refused outright: conventional memory denotes free pages, and
  // memory-mapped I/O is not RAM to hand out.
  EXPECT_EQ(S().AllocatePages(Ps(), EfiConventionalMemory, 1, &early), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S().AllocatePages(Ps(), EfiMemoryMappedIO, 1, &early), EFI_INVALID_PARAMETER);
  ASSERT_EQ(S().AllocatePages(Ps(), EfiBootServicesData, 2, &early), EFI_SUCCESS);
  auto *phit = foundation_.Phit();
  EXPECT_EQ(early % 4096, 0u);
  EXPECT_EQ(early + 2 * 4096, phit->EfiMemoryTop);  // from the top of temporary RAM
  // Pages are taken downwards from the top while HOBs grow upwards from the bottom, so an
  // allocation lowers the free top to its own base.
  EXPECT_EQ(phit->EfiFreeMemoryTop, early);
  memset(reinterpret_cast<void *>(uintptr_t(early)), 0, 2 * 4096);  // host memory, usable

  static EFI_PEI_NOTIFY_DESCRIPTOR onMemory;
  onMemory = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, gEfiPeiMemoryDiscoveredPpiGuid, RecordMemoryDiscovered);
  S().NotifyPpi(Ps(), &onMemory);

  EFI_PHYSICAL_ADDRESS late = 0;
  foundation_.RunPeim([&] {
    EXPECT_EQ(S().InstallPeiMemory(Ps(), 0x10000000, 0x08000000), EFI_SUCCESS);
    // A second range is answered with success but has no effect. It is still logged with its
    // ignored flag, and MemoryBegin() keeps the first base.
    EXPECT_EQ(S().InstallPeiMemory(Ps(), 0x20000000, 0x1000), EFI_SUCCESS);  // ignored
    // Pages come from the new range as soon as it is installed, although the switch itself waits
    // for the PEIM to end, as the next check shows.
    EXPECT_EQ(S().AllocatePages(Ps(), EfiACPIMemoryNVS, 3, &late), EFI_SUCCESS);
    EXPECT_FALSE(foundation_.MemorySwitched());
    EXPECT_TRUE(g_trace.empty());
    return EFI_SUCCESS;
  });
  // The range ends at 0x10000000 + 0x08000000 = 0x18000000. Three pages are 0x3000 bytes, so the
  // allocation starts at 0x17FFD000.
  EXPECT_EQ(late, 0x18000000u - 3 * 4096);  // from the top of the installed range
  ASSERT_EQ(foundation_.MemoryInstalls().size(), 2u);
  EXPECT_TRUE(foundation_.MemoryInstalls()[1].ignored);
  EXPECT_EQ(foundation_.MemoryBegin(), 0x10000000u);
  EXPECT_TRUE(foundation_.MemorySwitched());
  EXPECT_TRUE(foundation_.IsPpiInstalled(gEfiPeiMemoryDiscoveredPpiGuid));
  EXPECT_EQ(g_trace, (std::vector<std::string>{"memory discovered"}));

  // Allocation HOBs: the two page allocations and the stack at the bottom of memory.
  auto allocs = foundation_.Hobs(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  // The HOBs come in order of creation. The stack is last because its HOB is added at the switch,
  // after both page allocations, and the one made in temporary RAM is still listed.
  ASSERT_EQ(allocs.size(), 3u);
  auto *first = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(allocs[0]);
  EXPECT_EQ(first->AllocDescriptor.MemoryBaseAddress, early);
  EXPECT_EQ(first->AllocDescriptor.MemoryLength, 2u * 4096);
  EXPECT_EQ(first->AllocDescriptor.MemoryType, EfiBootServicesData);
  auto *nvs = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(allocs[1]);
  EXPECT_EQ(nvs->AllocDescriptor.MemoryType, EfiACPIMemoryNVS);
  auto *stack = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(allocs[2]);
  EXPECT_TRUE(sim::GuidEqual(stack->AllocDescriptor.Name, gEfiHobMemoryAllocStackGuid));
  EXPECT_EQ(stack->AllocDescriptor.MemoryBaseAddress, 0x10000000u);
  EXPECT_EQ(stack->AllocDescriptor.MemoryLength, 128u * 1024);
}

TEST_F(FoundationTest, BootModeAndStatusCodes) {
  // Starts from a value other than the expected mode, so the check fails if GetBootMode reports
  // success without writing.
  EFI_BOOT_MODE mode = 0xFF;
  ASSERT_EQ(S().GetBootMode(Ps(), &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_WITH_FULL_CONFIGURATION);
  ASSERT_EQ(S().SetBootMode(Ps(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EXPECT_EQ(foundation_.Phit()->BootMode, BOOT_ON_S3_RESUME);
  EXPECT_EQ(foundation_.BootModeSets(), std::vector<EFI_BOOT_MODE>{BOOT_ON_S3_RESUME});
  EXPECT_EQ(S().GetBootMode(Ps(), nullptr), EFI_INVALID_PARAMETER);

  // The payload directly follows the header, as a status code's extended data must. The header
  // gives its own size and the size of the data behind it, here 20 and 4 bytes.
  struct {
    EFI_STATUS_CODE_DATA header;
    UINT32 payload;
  } data = {{sizeof(EFI_STATUS_CODE_DATA), 4, kGuidB}, 0xDEADBEEF};
  EXPECT_EQ(S().ReportStatusCode(Ps(), EFI_ERROR_CODE | EFI_ERROR_MAJOR,
                                 EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_NONE_DETECTED, 1,
                                 &ProcessorStatusCallerGuid, &data.header),
            EFI_SUCCESS);
  ASSERT_EQ(foundation_.StatusCodes().size(), 1u);
  const auto &code = foundation_.StatusCodes()[0];
  EXPECT_EQ(code.type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(code.value, 0x00051009u);
  EXPECT_EQ(code.instance, 1u);
  ASSERT_TRUE(code.callerId.has_value());
  EXPECT_EQ(sim::GuidName(*code.callerId), "ProcessorStatusCallerGuid");
  // 20 bytes of header plus 4 of payload: the recorded data includes both.
  EXPECT_EQ(code.data.size(), 24u);

  // CopyMem is overlap-safe; SetMem takes Buffer, Size, Value.
  char buf[8] = "abcdefg";
  // Source and target overlap by three bytes. A plain forward byte copy would read its own output
  // and give "aaaaafg"; the right result keeps "abcd" intact from index 1.
  S().CopyMem(buf + 1, buf, 4);
  EXPECT_STREQ(buf, "aabcdfg");
  S().SetMem(buf, 3, 'z');
  EXPECT_STREQ(buf, "zzzcdfg");
}

// A module-side notify that resets the platform: nothing after the call may run.
bool g_afterReset = false;
EFI_STATUS EFIAPI ResetFromNotify(EFI_PEI_SERVICES **ps, EFI_PEI_NOTIFY_DESCRIPTOR *, void *) {
  // The first four bytes are a string of 16-bit characters, 'G' and its terminator. The 16 bytes
  // after it are the GUID that the test later extracts and compares with GlobalResetDataGuid.
  static const uint8_t data[] = {'G', 0, 0, 0, 0x4C, 0x1B, 0xB3, 0x9D, 0xEF, 0xF5, 0xBB, 0x48,
                                 0x94, 0x2B, 0x18, 0x1F, 0x7E, 0x3A, 0x3E, 0x40};
  (*ps)->ResetSystem2(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof data, const_cast<uint8_t *>(data));
  // Reached only if the reset service returns to its caller, which the tests rule out by checking
  // that the flag is still false.
  g_afterReset = true;
  return EFI_SUCCESS;
}

// Adds one to *count when destroyed, which makes the unwinding of a frame observable. The counter
// must outlive the object.
struct Counted {
  int *count;
  ~Counted() { ++*count; }
};

TEST_F(FoundationTest, ResetInsideANotifyUnwindsToTheHarness) {
  static EFI_PEI_NOTIFY_DESCRIPTOR n;
  n = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidA, ResetFromNotify);
  static EFI_PEI_PPI_DESCRIPTOR a;
  a = PpiDesc(kGuidA, &g_ifaceA1);
  g_afterReset = false;
  int destroyed = 0;
  bool peimContinued = false;
  // The reset starts deep inside: RunGuarded, RunPeim, the lambda, InstallPpi and then the notify.
  // RunGuarded ends that whole chain and reports how it ended in a RunOutcome.
  sim::RunOutcome out = sim::RunGuarded([&] {
    foundation_.RunPeim([&] {
      Counted live{&destroyed};  // host state in a frame between the harness and the reset
      S().NotifyPpi(Ps(), &n);
      S().InstallPpi(Ps(), &a);
      peimContinued = true;
      return EFI_SUCCESS;
    });
  });
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(out.resetType, EfiResetPlatformSpecific);
  EXPECT_FALSE(g_afterReset);
  EXPECT_FALSE(peimContinued);
  EXPECT_EQ(destroyed, 1);  // host frames were unwound, not skipped
  ASSERT_EQ(foundation_.Resets().size(), 1u);
  auto guid = sim::ResetDataGuid(foundation_.Resets()[0].data);
  ASSERT_TRUE(guid.has_value());
  EXPECT_TRUE(sim::GuidEqual(*guid, GlobalResetDataGuid));

  // The Foundation keeps working after the unwind, and a dead loop ends a boot too.
  auto again = sim::RunGuarded([&] { foundation_.RunPeim([]() -> EFI_STATUS { CpuDeadLoop(); }); });
  EXPECT_TRUE(again.DeadLoop());
  auto legacy = sim::RunGuarded([&] { S().ResetSystem(Ps()); });
  EXPECT_TRUE(legacy.Reset());
  EXPECT_EQ(legacy.resetType, EfiResetCold);
  // A body that simply returns must be reported as such, so no earlier reset or dead loop may
  // carry over into a later run.
  EXPECT_TRUE(sim::RunGuarded([] {}).Returned());
}

// With resetThroughPpi the service calls the installed Reset2 PPI first.
int g_reset2Calls = 0;
// Counts the call and returns without resetting, so the test can tell whether the service ends the
// boot by itself afterwards.
void EFIAPI CountingReset2(EFI_RESET_TYPE, EFI_STATUS, UINTN, void *) { ++g_reset2Calls; }
int g_resetCalls = 0;
// Returns an error on purpose: the legacy service must end the boot even when the PPI reports
// failure.
EFI_STATUS EFIAPI CountingReset(PS) {
  ++g_resetCalls;
  return EFI_DEVICE_ERROR;
}

TEST(FoundationReset, ResetThroughTheInstalledReset2Ppi) {
  sim::Machine machine;
  sim::MachineScope scope(machine);
  sim::FoundationConfig config;
  config.resetThroughPpi = true;
  sim::Foundation foundation(machine, config);
  static EFI_PEI_RESET2_PPI ppi = {CountingReset2};
  static EFI_PEI_PPI_DESCRIPTOR d = PpiDesc(gEfiPeiReset2PpiGuid, &ppi);
  const EFI_PEI_SERVICES **ps = foundation.PeiServices();
  (*ps)->InstallPpi(ps, &d);
  g_reset2Calls = 0;
  // The count of 1 shows the PPI was tried, and the warm reset outcome shows that the service then
  // finished the job with the type the caller asked for.
  auto out = sim::RunGuarded([&] { (*ps)->ResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr); });
  EXPECT_EQ(g_reset2Calls, 1);
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(out.resetType, EfiResetWarm);

  // The legacy service goes through the Reset PPI; a PPI that returns still ends the boot.
  static EFI_PEI_RESET_PPI legacy = {CountingReset};
  static EFI_PEI_PPI_DESCRIPTOR l = PpiDesc(gEfiPeiResetPpiGuid, &legacy);
  (*ps)->InstallPpi(ps, &l);
  g_resetCalls = 0;
  out = sim::RunGuarded([&] { (*ps)->ResetSystem(ps); });
  EXPECT_EQ(g_resetCalls, 1);
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(out.resetType, EfiResetCold);
}

TEST(FoundationGuids, FormattingAndNames) {
  EXPECT_EQ(sim::GuidToString(gEfiPeiMemoryDiscoveredPpiGuid), "F894643D-C449-42D1-8EA8-85BDD8C65BDE");
  EXPECT_EQ(sim::DescribeGuid(gEfiPeiReset2PpiGuid), "gEfiPeiReset2PpiGuid");
  // An unnamed GUID is printed in the usual 8-4-4-4-12 form. The last eight bytes are all 1, so
  // each prints as "01" and they split into "0101" and six pairs.
  EXPECT_EQ(sim::DescribeGuid(kGuidA), "11111111-1111-1111-0101-010101010101");
  // The data holds a terminated string and nothing after it, so there is no GUID to extract and
  // the result is empty.
  EXPECT_FALSE(sim::ResetDataGuid({'x', 0, 0, 0}).has_value());
}

}  // namespace

namespace {

// The same endings when module frames (built without unwind tables: the base library's
// service wrappers) sit between the harness and the reset.
TEST_F(FoundationTest, ResetThroughModuleFramesJumpsToTheHarness) {
  // Each flag assignment sits right after a wrapper call that must not return. The wrappers take
  // no services pointer, so the calls also depend on the table pointer below the IDT.
  bool after = false;
  auto out = sim::RunGuarded([&] {
    foundation_.RunPeim([&] {
      PeiServicesResetSystem2(EfiResetWarm, EFI_DEVICE_ERROR, 0, nullptr);
      after = true;
      return EFI_SUCCESS;
    });
  });
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(out.resetType, EfiResetWarm);
  EXPECT_EQ(out.resetStatus, EFI_DEVICE_ERROR);
  EXPECT_FALSE(after);

  // Installing through the module's wrapper; the callback resets from inside it.
  static EFI_PEI_NOTIFY_DESCRIPTOR n;
  // Reuses ResetFromNotify, but now the reset starts beneath the wrapper's frame inside
  // InstallPpi, so two layers of module code lie between it and the harness.
  n = NotifyDesc(EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kGuidB, ResetFromNotify);
  static EFI_PEI_PPI_DESCRIPTOR b;
  b = PpiDesc(kGuidB, &g_ifaceB);
  g_afterReset = false;
  after = false;
  out = sim::RunGuarded([&] {
    foundation_.RunPeim([&] {
      PeiServicesNotifyPpi(&n);
      PeiServicesInstallPpi(&b);
      after = true;
      return EFI_SUCCESS;
    });
  });
  EXPECT_TRUE(out.Reset());
  EXPECT_EQ(out.resetType, EfiResetPlatformSpecific);
  EXPECT_FALSE(g_afterReset);
  EXPECT_FALSE(after);
  // After two endings that jumped over module frames, the harness must still run an ordinary body
  // to its normal return.
  EXPECT_TRUE(sim::RunGuarded([] {}).Returned());
}

}  // namespace
