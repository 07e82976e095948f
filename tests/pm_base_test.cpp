// ACPI and power-management bases, the generic I/O decode ranges and the HPET, on the
// default board's chipset functions (low-power series) and its private-register mirror.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/base.h"
#include "chipset/pm_base.h"
#include "guids.h"
#include "pi/hob.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/policy.h"

namespace {

using sim::Space;

// Each port owns a 64 KiB window above 0xFD000000. Port 0xEF with offset 0x2234 gives 0xFDEF2234.
constexpr uint32_t PrivateRegisterAddress(uint8_t port, uint16_t offset) { return 0xFD000000u + port * 0x10000u + offset; }
constexpr uint32_t PmFunctionRegister(uint32_t reg) { return sim::PciConfigAddress(0, 31, 2, reg); }
constexpr uint32_t Lpc(uint32_t reg) { return sim::PciConfigAddress(0, 31, 0, reg); }
constexpr uint32_t Sb(uint32_t reg) { return sim::PciConfigAddress(0, 31, 1, reg); }

// Puts the simulated board under the chipset functions. Tests seed registers through the device
// models, call the function, and then inspect both the models and the access log. The setters have
// to keep two copies of a setting equal, one in PCI config space and one in the private-register
// mirror, so most tests look at both.
class PmBoard : public ::testing::Test {
 protected:
  PmBoard() : machine_(13), scope_(machine_) {
    sim::InstallBoardHardware(machine_, hw_);
    // All accesses have to be logged, because the tests count reads as well as writes and compare
    // their times.
    machine_.SetLog(sim::Machine::LogMode::All);
  }

  // Sets bit 31 directly in the model, where the code under test finds the mirror locked. The
  // write does not go over the bus, so it leaves no entry in the log.
  void Lock() { hw_.privateRegs->Set(0xEF * 0x10000u + 0x2234, 4, 0x80000000u); }
  uint32_t Mirror(uint16_t offset) { return static_cast<uint32_t>(hw_.privateRegs->Get(0xEF * 0x10000u + offset, 4)); }
  // Seeds a decode register and its mirror with the same value, as they are after a regular
  // update. Slot 2 is config register 0x8C and mirror offset 0x2738.
  void SetRange(uint32_t slot, uint32_t value) {
    hw_.lpc->Set(0x84 + 4 * slot, 4, value);
    hw_.privateRegs->Set(0xEF * 0x10000u + 0x2730 + 4 * slot, 4, value);
  }
  // Dropping the low 12 address bits makes a write to any register of the function count, not just
  // to the ones a test knows about.
  size_t PmFunctionWrites() const {
    return machine_.Find([](const sim::Access &a) {
      return a.space == Space::Pci && a.dir == sim::Dir::Write && (a.address & ~0xFFFu) == PmFunctionRegister(0);
    }).size();
  }
  // Covers the four decode registers and their four mirror words; the upper bounds are exclusive.
  // One complete update of a range therefore counts as 2.
  size_t DecodeWrites() const {
    return machine_.Find([](const sim::Access &a) {
      const bool lpc = a.space == Space::Pci && a.address >= Lpc(0x84) && a.address < Lpc(0x94);
      const bool mirror = a.space == Space::Mmio && a.address >= PrivateRegisterAddress(0xEF, 0x2730) && a.address < PrivateRegisterAddress(0xEF, 0x2740);
      return a.dir == sim::Dir::Write && (lpc || mirror);
    }).size();
  }
  const SiliconPolicy *Policy() { return static_cast<const SiliconPolicy *>(policy_.Interface()); }

  sim::Machine machine_;
  sim::MachineScope scope_;
  sim::BoardHardware hw_;
  sim::PolicyBuilder policy_;
};

// ---- ACPI I/O base ------------------------------------------------------------------------

TEST_F(PmBoard, SetAcpiBaseChecksTheArgument) {
  struct Case {
    uint16_t base;
    EFI_STATUS status;
  };
  // 0x1810 shows that 16-byte alignment is not enough, and 0 is refused although it is aligned.
  for (const Case &c : {Case{0x1800, EFI_SUCCESS}, Case{0x0400, EFI_SUCCESS}, Case{0x1810, EFI_INVALID_PARAMETER},
                        Case{0x1801, EFI_INVALID_PARAMETER}, Case{0, EFI_INVALID_PARAMETER}}) {
    SCOPED_TRACE(c.base);
    // The log is cleared for each case, or the writes of an earlier successful case would count
    // against a refused one.
    machine_.ClearLog();
    EXPECT_EQ(SetAcpiBase(c.base), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(PmFunctionWrites(), 0u);
    }
  }
}

TEST_F(PmBoard, SetAcpiBaseProgramsTheFunctionAndItsMirror) {
  hw_.powerManagement->Set(0x40, 2, 0x1003);  // bits 1:0 are kept
  ASSERT_EQ(SetAcpiBase(0x1800), EFI_SUCCESS);
  EXPECT_EQ(hw_.powerManagement->Get(0x40, 2), 0x1803u);
  // Decode off around the base change, then on again.
  const auto control = machine_.Writes(Space::Pci, PmFunctionRegister(0x44));
  // Exactly two writes to the control register are allowed, one to switch decoding off and one to
  // switch it on. The time stamps below check that the base write lies between them.
  ASSERT_EQ(control.size(), 2u);
  // The ACPI decode bit, 0x80, is in the low byte. A one-byte write cannot disturb bit 8 in the
  // next byte, the decode of the PM MMIO range.
  EXPECT_EQ(control[0].width, 1u);
  EXPECT_EQ(control[0].value & 0x80, 0u);
  EXPECT_EQ(control[1].value & 0x80, 0x80u);
  EXPECT_LT(control[0].time_ps, machine_.Writes(Space::Pci, PmFunctionRegister(0x40))[0].time_ps);
  EXPECT_GT(control[1].time_ps, machine_.Writes(Space::Pci, PmFunctionRegister(0x40))[0].time_ps);
  EXPECT_EQ(hw_.powerManagement->Get(0x44, 2), 0x0180u);  // PM MMIO decode untouched
  // The mirror word is the base plus a constant: 0x1800 + 0x00FC0001 = 0x00FC1801.
  EXPECT_EQ(Mirror(0x27B4), 0x1800u + 0x00FC0001u);
  EXPECT_EQ(Mirror(0x27B8), 0x23A0u);  // low-power series

  // The series is taken from the device ID at offset 0x02 of the LPC function, so changing it
  // there is enough to get the other destination value.
  hw_.lpc->Set(0x02, 2, 0xA141);  // desktop series
  ASSERT_EQ(SetAcpiBase(0x0400), EFI_SUCCESS);
  EXPECT_EQ(Mirror(0x27B4), 0x00FC0401u);
  EXPECT_EQ(Mirror(0x27B8), 0x23A8u);
}

TEST_F(PmBoard, SettersRefuseALockedMirrorOrAnAbsentFunction) {
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked);
    // Installing the hardware again undoes the previous pass, so the case with the absent function
    // does not also run with a locked mirror.
    sim::InstallBoardHardware(machine_, hw_);
    if (locked) Lock(); else machine_.UnmapPci(0, 31, 2);
    machine_.ClearLog();
    EXPECT_EQ(SetAcpiBase(0x1800), EFI_UNSUPPORTED);
    EXPECT_EQ(SetPmBase(), EFI_UNSUPPORTED);
    EXPECT_EQ(PmFunctionWrites(), 0u);
    // The model records attempts to write while locked. An empty list means the lock was checked
    // before the write, not that the write was tried and dropped.
    EXPECT_TRUE(hw_.privateRegs->violations.empty());
    EXPECT_EQ(Mirror(0x27B4), 0u);
    EXPECT_EQ(Mirror(0x27AC), 0u);
  }
}

TEST_F(PmBoard, GettersReadTheBasesOrLeaveTheOutputAlone) {
  UINT16 acpi = 0;
  UINT32 pm = 0;
  EXPECT_EQ(GetAcpiBase(&acpi), EFI_SUCCESS);
  EXPECT_EQ(acpi, 0x1800);  // config 0x40 holds 0x1801
  hw_.powerManagement->Set(0x48, 4, 0xFE00ABCD);
  EXPECT_EQ(GetPmMmioBase(&pm), EFI_SUCCESS);
  // Only the upper 16 bits form the base; the 0xABCD below them must be masked off.
  EXPECT_EQ(pm, 0xFE000000u);
  EXPECT_EQ(GetAcpiBase(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetPmMmioBase(nullptr), EFI_INVALID_PARAMETER);

  machine_.UnmapPci(0, 31, 2);
  // Distinct non-zero values, so that a getter which cleared its output before failing would be
  // caught.
  acpi = 0x1234;
  pm = 0x5678;
  EXPECT_EQ(GetAcpiBase(&acpi), EFI_UNSUPPORTED);
  EXPECT_EQ(GetPmMmioBase(&pm), EFI_UNSUPPORTED);
  EXPECT_EQ(acpi, 0x1234);
  EXPECT_EQ(pm, 0x5678u);
}

// ---- Power-management MMIO base --------------------------------------------------------------

TEST_F(PmBoard, SetPmBaseProgramsTheFunctionAndItsMirror) {
  hw_.powerManagement->Set(0x48, 4, 0x12345678);
  ASSERT_EQ(SetPmBase(), EFI_SUCCESS);
  // The base replaces the upper half and the lower half keeps its 0x5678.
  EXPECT_EQ(hw_.powerManagement->Get(0x48, 4), 0xFE005678u);
  const auto control = machine_.Writes(Space::Pci, PmFunctionRegister(0x44));
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].width, 2u);
  // Here only bit 8 is switched: 0x0180 becomes 0x0080 and then 0x0180 again. Bit 7, the ACPI
  // decode, stays on throughout, and the write is two bytes wide because bit 8 lies in the second
  // byte.
  EXPECT_EQ(control[0].value, 0x0080u);
  EXPECT_EQ(control[1].value, 0x0180u);
  EXPECT_EQ(Mirror(0x27AC), 0xFE00FE00u);
  // The same series-dependent value as for the ACPI base, with bit 31 set in addition.
  EXPECT_EQ(Mirror(0x27B0), 0x800023A0u);

  hw_.lpc->Set(0x02, 2, 0xA2C1);  // desktop series
  ASSERT_EQ(SetPmBase(), EFI_SUCCESS);
  EXPECT_EQ(Mirror(0x27B0), 0x800023A8u);
}

// ---- Generic I/O decode ranges ---------------------------------------------------------------

TEST_F(PmBoard, DecodeRangesAreReturnedDecoded) {
  // In the register, bit 0 enables the range and the field at bits 23:18 holds the size less 4:
  // 0x14 + 4 = 0x18. The returned word has the enable at bit 31, the size from bit 16 and the base
  // below, so this range reads 0x80180080.
  SetRange(0, 0x00140081);  // 0x80, 0x18, enabled
  SetRange(1, 0x000C0080);  // 0x80, 0x10, disabled
  SetRange(2, 0x00FC0C01);  // 0xC00, 0x100
  UINT32 r[4] = {1, 1, 1, 1};
  ASSERT_EQ(GetGenericIoDecodeRanges(r), EFI_SUCCESS);
  EXPECT_EQ(r[0], 0x80180080u);
  EXPECT_EQ(r[1], 0x00100080u);
  EXPECT_EQ(r[2], 0x81000C00u);
  EXPECT_EQ(r[3], 0x00040000u);  // an empty register still has the 4-byte granule
  EXPECT_EQ(GetGenericIoDecodeRanges(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PmBoard, Port80DecodeRangeIsAddedOrMerged) {
  struct Case {
    const char *name;
    uint32_t before[4];
    EFI_STATUS status;
    int slot;  // -1: nothing written
    uint32_t value;
  };
  // The request is 16 bytes from 0x80, encoded as 0x000C0081. A merge yields the union: {0x88,
  // 0x10} ends at 0x97, so with the request it spans 0x80 to 0x97, 0x18 bytes, giving 0x00140081.
  // {0x70, 0x18} grows to 0x70 to 0x8F, 0x20 bytes, giving 0x001C0071.
  const Case cases[] = {
      {"all free", {0, 0, 0, 0}, EFI_SUCCESS, 0, 0x000C0081},
      {"covered by {0x80, 0x20}", {0x00FC0C01, 0x001C0081, 0, 0}, EFI_SUCCESS, -1, 0},
      {"covered by {0x60, 0x40}", {0x003C0061, 0, 0, 0}, EFI_SUCCESS, -1, 0},
      {"{0x88, 0x10} grows down", {0x00FC0C01, 0, 0x000C0089, 0}, EFI_SUCCESS, 2, 0x00140081},
      {"{0x70, 0x18} grows up", {0x00140071, 0, 0, 0}, EFI_SUCCESS, 0, 0x001C0071},
      {"{0x84, 4} is no overlap", {0x00000085, 0, 0, 0}, EFI_SUCCESS, 1, 0x000C0081},
      {"{0x78, 0x10} does not cover 0x88-0x8F", {0x000C0079, 0, 0, 0}, EFI_SUCCESS, 0, 0x00140079},
      {"disabled {0x80, 0x10} is not free", {0x000C0080, 0, 0, 0}, EFI_SUCCESS, 1, 0x000C0081},
      {"no free range", {0x00FC0C01, 0x00FC0D01, 0x00FC0E01, 0x00FC0F01}, EFI_OUT_OF_RESOURCES, -1, 0},
      // The mask field holds 256 bytes: {0x8C, 0xF4} grows to exactly that, {0x88, 0x100}
      // would not fit and keeps its ports while the request takes a free range.
      {"{0x8C, 0xF4} grows to 256 bytes", {0x00F0008D, 0, 0, 0}, EFI_SUCCESS, 0, 0x00FC0081},
      {"{0x88, 0x100} takes no merge", {0x00FC0089, 0, 0, 0}, EFI_SUCCESS, 1, 0x000C0081},
      {"{0x88, 0x100} and no free range", {0x00FC0089, 0x00FC0D01, 0x00FC0E01, 0x00FC0F01}, EFI_OUT_OF_RESOURCES, -1,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All four slots are rewritten for each case, so nothing from the previous case is left over.
    // This has to happen before the log is cleared.
    for (uint32_t i = 0; i < 4; ++i) SetRange(i, c.before[i]);
    machine_.ClearLog();
    EXPECT_EQ(SetGenericIoDecodeRange(), c.status);
    if (c.slot < 0) {
      EXPECT_EQ(DecodeWrites(), 0u);
      continue;
    }
    // One write to the config register and one to its mirror. The loop then checks that the other
    // three slots kept their values in both places.
    EXPECT_EQ(DecodeWrites(), 2u);
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t expect = static_cast<int>(i) == c.slot ? c.value : c.before[i];
      EXPECT_EQ(hw_.lpc->Get(0x84 + 4 * i, 4), expect) << "slot " << i;
      EXPECT_EQ(Mirror(static_cast<uint16_t>(0x2730 + 4 * i)), expect) << "mirror " << i;
    }
  }
}

TEST_F(PmBoard, Port80DecodeRangeIsNotAddedBehindALockedMirror) {
  Lock();
  EXPECT_EQ(SetGenericIoDecodeRange(), EFI_UNSUPPORTED);
  EXPECT_EQ(DecodeWrites(), 0u);
  EXPECT_TRUE(hw_.privateRegs->violations.empty());  // no write reached a locked mirror
  SetRange(0, 0x001C0081);  // already decoded: nothing to change, so no refusal
  EXPECT_EQ(SetGenericIoDecodeRange(), EFI_SUCCESS);
}

TEST_F(PmBoard, Port80DecodeRangeRemoval) {
  struct Case {
    const char *name;
    uint32_t before[4];
    uint32_t keepFlag;
    bool locked;
    int cleared;  // -1: nothing changes
  };
  // The first case has two matching ranges, and only the first of them is cleared.
  const Case cases[] = {
      {"size 0x10 is removed", {0x00FC0C01, 0x000C0081, 0x000C0081, 0}, 0, false, 1},
      {"size 0x20 is left", {0x001C0081, 0, 0, 0}, 0, false, -1},
      {"disabled size 0x10 is removed too", {0x000C0080, 0, 0, 0}, 0, false, 0},
      {"policy keeps it", {0x000C0081, 0, 0, 0}, 1, false, -1},
      {"locked mirror", {0x000C0081, 0, 0, 0}, 0, true, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh board for each case also takes back a lock that an earlier case may have set.
    sim::InstallBoardHardware(machine_, hw_);
    if (c.locked) Lock();
    for (uint32_t i = 0; i < 4; ++i) SetRange(i, c.before[i]);
    // The policy lives as long as the fixture, so the flag is written for each case, zero
    // included; otherwise the "policy keeps it" setting would carry over.
    policy_.SetU32(LpcDecodeConfigGuid, 28, c.keepFlag);
    machine_.ClearLog();
    RemovePort80DecodeRange(Policy());
    EXPECT_EQ(DecodeWrites(), c.cleared < 0 ? 0u : 2u);
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t expect = static_cast<int>(i) == c.cleared ? 0 : c.before[i];
      EXPECT_EQ(hw_.lpc->Get(0x84 + 4 * i, 4), expect) << "slot " << i;
      EXPECT_EQ(Mirror(static_cast<uint16_t>(0x2730 + 4 * i)), expect) << "mirror " << i;
    }
  }
}

// ---- HPET ---------------------------------------------------------------------------------------

TEST_F(PmBoard, HpetBaseFollowsTheSelector) {
  for (uint32_t sel = 0; sel < 4; ++sel) {
    for (bool hidden : {false, true}) {
      // Bits 6:2 are all set on purpose-free positions: only bits 1:0 choose the base, so selector
      // 2 must give 0xFED02000 whatever the other bits hold.
      hw_.sideband->Set(0x60, 1, 0x80 | 0x7C | sel);
      hw_.sideband->Set(0xE1, 1, hidden ? 1 : 0);
      UINT32 base = 0;
      EXPECT_EQ(GetHpetBase(&base), EFI_SUCCESS);
      EXPECT_EQ(base, 0xFED00000u + 0x1000u * sel);
      // A hidden device must still yield the base, and it has to be hidden again afterwards, just
      // as a visible one has to stay visible.
      EXPECT_EQ(hw_.sidebandModel->Hidden(), hidden);
    }
  }
  EXPECT_EQ(GetHpetBase(nullptr), EFI_INVALID_PARAMETER);
}

class HpetBoard : public PmBoard {
 protected:
  // ConfigureHpet as a PEIM of a fresh Foundation; returns the HPET resources it left.
  struct Resources {
    // The HOBs are copied by value, so a result does not depend on the Foundation that owns the
    // originals; the next Run replaces it.
    std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> descriptors;
    std::vector<EFI_HOB_MEMORY_ALLOCATION> allocations;
  };
  Resources Run() {
    foundation_ = std::make_unique<sim::Foundation>(machine_);
    // The Foundation may start with HOBs of its own. Counting them first limits the result to
    // those that ConfigureHpet added.
    const auto before = foundation_->Hobs().size();
    sim::RunGuarded([&] {
      foundation_->RunPeim(
          [&] {
            ConfigureHpet(Policy());
            return EFI_SUCCESS;
          },
          "chipset");
    });
    Resources out;
    const auto hobs = foundation_->Hobs();
    for (size_t i = before; i < hobs.size(); ++i) {
      // HobType is read through the generic header that starts every HOB; only then is the entry
      // cast to its full type.
      if (hobs[i]->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)
        out.descriptors.push_back(*reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR *>(hobs[i]));
      if (hobs[i]->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION)
        out.allocations.push_back(*reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION *>(hobs[i]));
    }
    return out;
  }
  std::unique_ptr<sim::Foundation> foundation_;
};

TEST_F(HpetBoard, ConfigureHpetSelectsEnablesAndDescribesTheBlock) {
  struct Case {
    uint32_t flags, base;
    uint8_t before;
    uint8_t selectByte;
    uint32_t hpet;
  };
  // The select byte is the old bits 6:2 plus 0x80 plus the selector from bits 13:12 of the base.
  // For 0xFED03000 over 0x7D this is 0x7C | 0x80 | 3 = 0xFF; for 0xFED01000 the old selector 3 is
  // replaced and 0x81 results.
  const Case cases[] = {
      {0x00000000, 0, 0x00, 0x80, 0xFED00000},           // base 0 means the default
      {0x00000001, 0xFED02000, 0x80, 0x82, 0xFED02000},  // selector 2, counter on
      {0x00000001, 0xFED03000, 0x7D, 0xFF, 0xFED03000},  // bits 6:2 kept
      {0x00000000, 0xFED01000, 0x03, 0x81, 0xFED01000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "base 0x" << c.base);
    sim::InstallBoardHardware(machine_, hw_);
    machine_.Poke(Space::Mmio, 0xFED00010, 4, 0);  // main counter halted
    hw_.sideband->Set(0x60, 1, c.before);
    policy_.SetU32(HpetConfigGuid, 28, c.flags);
    policy_.SetU32(HpetConfigGuid, 32, c.base);
    machine_.ClearLog();
    const Resources res = Run();
    EXPECT_EQ(hw_.sideband->Get(0x60, 1), c.selectByte);
    EXPECT_EQ(machine_.CountReads(Space::Pci, Sb(0x60)), 2u);  // old value, then read back
    // Without flag bit 1 the requester ID register must not be written at all.
    EXPECT_EQ(machine_.CountWrites(Space::Pci, Sb(0x70)), 0u);
    const bool counter = (c.flags & 1) != 0;
    EXPECT_EQ(machine_.CountWrites(Space::Mmio, c.hpet + 0x10), counter ? 1u : 0u);
    // The model keeps the HPET registers at 0xFED00000 whichever base is selected, so the enable
    // bit is looked up there, while the write itself is counted at the selected base.
    EXPECT_EQ(machine_.Peek(Space::Mmio, 0xFED00010, 4) & 1, counter ? 1u : 0u);
    if (counter) {  // the counter now runs where the HPET is decoded
      const uint64_t t0 = machine_.MmioRead(c.hpet + 0xF0, 4);
      machine_.Advance(1000);
      EXPECT_GT(machine_.MmioRead(c.hpet + 0xF0, 4), t0);
    }
    ASSERT_EQ(res.descriptors.size(), 1u);
    EXPECT_EQ(res.descriptors[0].ResourceType, EFI_RESOURCE_MEMORY_MAPPED_IO);
    // 0x403 combines the resource attributes present (1), initialized (2) and uncacheable (0x400).
    EXPECT_EQ(res.descriptors[0].ResourceAttribute, 0x403u);
    EXPECT_EQ(res.descriptors[0].PhysicalStart, c.hpet);
    EXPECT_EQ(res.descriptors[0].ResourceLength, 0x1000u);
    ASSERT_EQ(res.allocations.size(), 1u);
    EXPECT_EQ(res.allocations[0].AllocDescriptor.MemoryBaseAddress, c.hpet);
    EXPECT_EQ(res.allocations[0].AllocDescriptor.MemoryLength, 0x1000u);
    EXPECT_EQ(res.allocations[0].AllocDescriptor.MemoryType, EfiMemoryMappedIO);
  }
}

TEST_F(HpetBoard, ConfigureHpetProgramsTheRequesterId) {
  // The flags hold the bus from bit 8, the device from bit 16 and the function from bit 21. The
  // register packs them as bus, device x 8 and function: 0xF100 + 0xF8 + 5 = 0xF1FD.
  policy_.SetU32(HpetConfigGuid, 28, 0x2 | 0x00F1u << 8 | 0x1Fu << 16 | 0x5u << 21);  // bus 0xF1, 31.5
  Run();
  ASSERT_EQ(machine_.Writes(Space::Pci, Sb(0x70)).size(), 1u);
  EXPECT_EQ(machine_.Writes(Space::Pci, Sb(0x70))[0].width, 2u);
  EXPECT_EQ(hw_.sideband->Get(0x70, 2), 0xF1FDu);
}

// A policy base off the four decodable ones still selects by its bits 13:12, and the
// counter and the HOBs follow the selected block.
TEST_F(HpetBoard, ConfigureHpetUsesTheSelectedBaseForAnOddPolicyBase) {
  policy_.SetU32(HpetConfigGuid, 28, 1);
  // Bits 13:12 of 0xFED05000 are 01, which selects 0xFED01000.
  policy_.SetU32(HpetConfigGuid, 32, 0xFED05000);
  const Resources res = Run();
  EXPECT_EQ(hw_.sideband->Get(0x60, 1) & 3, 1u);
  // Nothing decodes the raw policy address, so a counter enable sent there would be lost. The
  // write has to go to the selected base instead.
  EXPECT_EQ(machine_.CountWrites(Space::Mmio, 0xFED05010), 0u);
  EXPECT_EQ(machine_.CountWrites(Space::Mmio, 0xFED01010), 1u);
  ASSERT_EQ(res.descriptors.size(), 1u);
  EXPECT_EQ(res.descriptors[0].PhysicalStart, 0xFED01000u);
}

}  // namespace
