// Chipset identity, the private-register window and the sideband message interface, on
// the default board's chipset functions.
#include <gtest/gtest.h>

#include <vector>

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "chipset/private_regs.h"
#include "sim/hw/machine.h"
#include "sim/platform/board.h"

namespace {

using sim::Space;

// Shared fixture: a simulated machine, the scope object built on it and the board hardware models.
// Members are constructed in declaration order, so machine_ must stay ahead of scope_, which takes
// it in its constructor. Tests set up state through hw_, call the chipset functions, and then
// check both the model state and the access log, which the constructor switches to recording
// everything.
class ChipsetBoard : public ::testing::Test {
 protected:
  ChipsetBoard() : machine_(11), scope_(machine_) {
    sim::InstallBoardHardware(machine_, hw_);
    machine_.SetLog(sim::Machine::LogMode::All);
  }

  // Offsets 0x00, 0x02 and 0x08 are the standard PCI configuration header fields for vendor ID,
  // device ID and revision ID, with widths of 2, 2 and 1 bytes.
  void SetLpc(uint16_t vendor, uint16_t device, uint8_t revision) {
    hw_.lpc->Set(0x00, 2, vendor);
    hw_.lpc->Set(0x02, 2, device);
    hw_.lpc->Set(0x08, 1, revision);
  }
  // Configuration address of a register in bus 0, device 31, function 1, the function through
  // which the sideband messages are sent.
  static uint32_t Sb(uint32_t reg) { return sim::PciConfigAddress(0, 31, 1, reg); }
  // Each port owns 64 KiB of the window, so port 0xB8 with offset 0x1230 gives 0xFDB81230.
  static uint32_t PrivateRegisterAddress(uint8_t port, uint16_t offset) { return 0xFD000000u + port * 0x10000u + offset; }
  // Reads the register model directly, bypassing the functions under test. The model is indexed
  // from the start of the window, so the base 0xFD000000 is left out here.
  uint64_t PcrValue(uint8_t port, uint16_t offset, unsigned width) {
    return hw_.privateRegs->Get(port * 0x10000u + offset, width);
  }
  std::vector<sim::Access> MmioAccesses() const {
    return machine_.Find([](const sim::Access &a) { return a.space == Space::Mmio; });
  }
  // Masking off the low 12 bits drops the register offset within the 4 KiB configuration space, so
  // an access to any register of function 31.1 matches, including the hide byte at 0xE1.
  std::vector<sim::Access> SbAccesses() const {
    return machine_.Find([](const sim::Access &a) {
      return a.space == Space::Pci && (a.address & ~0xFFFu) == sim::PciConfigAddress(0, 31, 1, 0);
    });
  }

  sim::Machine machine_;
  sim::MachineScope scope_;
  sim::BoardHardware hw_;
};

// ---- Identity -------------------------------------------------------------------------

struct IdentityCase {
  // The first three fields are put into the LPC registers; the rest are the expected results, in
  // the order in which the test queries them.
  uint16_t vendor, device;
  uint8_t revision;
  uint8_t series, generation, stepping, supported, rootPorts, sataPorts;
};

// All rows run on one machine, so a result carried over from the previous row fails wherever the
// two rows differ. A revision outside the list changes the stepping alone: 0x9D4E gives 0x24 at
// revision 0x11 and 0x41 at 0x31, with 12 root ports both times. An unlisted device gives series
// 3, generation 3 and no ports. The vendor affects just the supported flag, as the last row shows
// against the first.
TEST_F(ChipsetBoard, IdentityFromLpcDeviceAndRevision) {
  const IdentityCase cases[] = {
      {0x8086, 0xA141, 0x10, 1, 1, 0x01, 1, 20, 8},
      {0x8086, 0xA14B, 0x20, 1, 1, 0x02, 1, 20, 8},
      {0x8086, 0xA156, 0x30, 1, 1, 0x03, 1, 20, 8},
      {0x8086, 0xA2D0, 0x31, 1, 1, 0x04, 1, 20, 8},  // 0xA2D0 is first generation
      {0x8086, 0xA150, 0x31, 1, 1, 0x04, 1, 20, 8},
      {0x8086, 0xA2C5, 0x00, 1, 2, 0x40, 1, 24, 8},
      {0x8086, 0x9D48, 0x21, 2, 1, 0x26, 1, 12, 3},
      {0x8086, 0xA2C0, 0x40, 1, 1, 0x41, 1, 20, 8},  // unknown revision
      {0x8086, 0xA2C1, 0x00, 1, 2, 0x40, 1, 24, 8},
      {0x8086, 0xA2D4, 0x10, 1, 2, 0x41, 1, 24, 8},
      {0x8086, 0xA2C2, 0x00, 3, 3, 0x41, 0, 0, 0},  // gaps in the lists
      {0x8086, 0xA14C, 0x10, 3, 3, 0x41, 0, 0, 0},
      {0x8086, 0xA2CB, 0x00, 3, 3, 0x41, 0, 0, 0},
      {0x8086, 0x9D41, 0x10, 2, 1, 0x23, 1, 12, 3},
      {0x8086, 0x9D4E, 0x11, 2, 1, 0x24, 1, 12, 3},
      {0x8086, 0x9D50, 0x20, 2, 1, 0x25, 1, 12, 3},
      {0x8086, 0x9D58, 0x21, 2, 1, 0x26, 1, 12, 3},
      {0x8086, 0x9D44, 0x21, 3, 3, 0x41, 0, 0, 0},
      {0x8086, 0x9D4E, 0x31, 2, 1, 0x41, 1, 12, 3},
      {0x1234, 0xA141, 0x10, 1, 1, 0x01, 0, 20, 8},  // foreign vendor: not supported
  };
  for (const IdentityCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "device 0x" << c.device << " revision 0x" << int(c.revision));
    SetLpc(c.vendor, c.device, c.revision);
    EXPECT_EQ(GetChipsetSeries(), c.series);
    EXPECT_EQ(GetChipsetGeneration(), c.generation);
    EXPECT_EQ(GetChipsetSteppingCode(), c.stepping);
    EXPECT_EQ(IsSupportedChipset(), c.supported);
    EXPECT_EQ(GetMaxRootPorts(), c.rootPorts);
    EXPECT_EQ(GetMaxSataPorts(), c.sataPorts);
  }
}

// An unknown stepping must not be remembered. After the revision changes to 0x31 the second call
// has to return the new stepping, and the higher read count shows that it went back to the
// revision register.
TEST_F(ChipsetBoard, UnknownSteppingIsAskedAgainOnTheNextCall) {
  SetLpc(0x8086, 0xA141, 0x40);
  EXPECT_EQ(GetChipsetSteppingCode(), CHIPSET_STEPPING_UNKNOWN);
  const size_t reads = machine_.CountReads(Space::Pci, sim::PciConfigAddress(0, 31, 0, 0x08));
  hw_.lpc->Set(0x08, 1, 0x31);
  EXPECT_EQ(GetChipsetSteppingCode(), CHIPSET_STEPPING_DESKTOP_G1_D0);
  EXPECT_GT(machine_.CountReads(Space::Pci, sim::PciConfigAddress(0, 31, 0, 0x08)), reads);
}

// ---- Private-register window -------------------------------------------------------------

struct WindowCase {
  // One request to the window with its expected outcome. The read and write tests share the table,
  // so both directions must obey the same size and alignment rule.
  uint32_t size;
  uint16_t offset;
  EFI_STATUS status;
  bool accessed;
};

// Accepted sizes are 1, 2 and 4, and the offset must be a multiple of the size: 0x1232 is fine for
// 2 bytes but leaves remainder 2 for 4 bytes. The accepted rows stay within the eight bytes from
// 0x1230 to 0x1237 that the tests preset.
const WindowCase kWindowCases[] = {
    {1, 0x1233, EFI_SUCCESS, true},            // a byte at any offset
    {2, 0x1232, EFI_SUCCESS, true},
    {2, 0x1233, EFI_INVALID_PARAMETER, false},  // odd offset
    {4, 0x1234, EFI_SUCCESS, true},
    {4, 0x1232, EFI_INVALID_PARAMETER, false},
    {4, 0x1231, EFI_INVALID_PARAMETER, false},
    {3, 0x1234, EFI_INVALID_PARAMETER, false},  // sizes the window does not take
    {8, 0x1238, EFI_INVALID_PARAMETER, false},
    {0, 0x1234, EFI_INVALID_PARAMETER, false},
};

TEST_F(ChipsetBoard, PrivateReadChecksAlignmentAndSize) {
  // Every byte differs, so a wrong offset or width shows up in the value. With the low byte first,
  // 1 byte at 0x1233 reads 0x44, 2 bytes at 0x1232 read 0x4433 and 4 bytes at 0x1234 read
  // 0x88776655.
  hw_.privateRegs->Set(0xB8 * 0x10000u + 0x1230, 8, 0x8877665544332211ull);
  for (const WindowCase &c : kWindowCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset 0x" << std::hex << c.offset);
    machine_.ClearLog();
    UINT32 value = 0xDEADBEEF;
    EXPECT_EQ(ReadPrivateRegister(0xB8, c.offset, c.size, &value), c.status);
    const auto accesses = MmioAccesses();
    // A refused request must neither touch the window nor overwrite the caller's variable.
    if (!c.accessed) {
      EXPECT_TRUE(accesses.empty());
      EXPECT_EQ(value, 0xDEADBEEFu);
      continue;
    }
    ASSERT_EQ(accesses.size(), 1u);
    EXPECT_EQ(accesses[0].address, PrivateRegisterAddress(0xB8, c.offset));
    EXPECT_EQ(accesses[0].width, c.size);
    EXPECT_EQ(accesses[0].dir, sim::Dir::Read);
    // The whole 32-bit variable is compared, so a narrow read must also clear the upper bytes: the
    // byte read gives 0x00000044, not 0xDEADBE44.
    EXPECT_EQ(value, PcrValue(0xB8, c.offset, c.size));
  }
  // Size and offset are valid here, so the null pointer is the sole reason for the refusal.
  EXPECT_EQ(ReadPrivateRegister(0xB8, 0x1230, 4, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ChipsetBoard, PrivateWriteIsFollowedByTheFlushingRead) {
  for (const WindowCase &c : kWindowCases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset 0x" << std::hex << c.offset);
    machine_.ClearLog();
    // Presetting through the model leaves no MMIO entry in the log, which is why this can follow
    // ClearLog and the refused rows can still expect an empty log.
    hw_.privateRegs->Set(0xB8 * 0x10000u + 0x1230, 8, 0);
    EXPECT_EQ(WritePrivateRegister(0xB8, c.offset, c.size, 0xA1B2C3D4), c.status);
    const auto accesses = MmioAccesses();
    if (c.status != EFI_SUCCESS) {
      EXPECT_TRUE(accesses.empty());
      continue;
    }
    // The write, then the 32-bit flush read.
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0].dir, sim::Dir::Write);
    EXPECT_EQ(accesses[0].address, PrivateRegisterAddress(0xB8, c.offset));
    EXPECT_EQ(accesses[0].width, c.size);
    // Narrow writes take the low bytes of the value: 0xD4 for size 1 and 0xC3D4 for size 2.
    const uint64_t mask = c.size == 4 ? 0xFFFFFFFFull : (1ull << (8 * c.size)) - 1;
    EXPECT_EQ(PcrValue(0xB8, c.offset, c.size), 0xA1B2C3D4ull & mask);
    EXPECT_EQ(accesses.back().dir, sim::Dir::Read);
    // The flush goes to one fixed register, port 0xC7 offset 0x3418, whichever port was written.
    EXPECT_EQ(accesses.back().address, PrivateRegisterAddress(0xC7, 0x3418));
    EXPECT_EQ(accesses.back().width, 4u);
  }
}

// Reads never flush; every write, also the read-modify-write forms, flushes exactly once.
TEST_F(ChipsetBoard, OneFlushingReadPerWrite) {
  UINT32 value = 0;
  const uint64_t start = hw_.privateRegs->FlushReads();
  EXPECT_EQ(ReadPrivateRegister(0xB8, 0x10, 4, &value), EFI_SUCCESS);
  EXPECT_EQ(hw_.privateRegs->FlushReads(), start);
  EXPECT_EQ(WritePrivateRegister(0xB8, 0x10, 2, 7), EFI_SUCCESS);
  EXPECT_EQ(hw_.privateRegs->FlushReads(), start + 1);
  EXPECT_EQ(AndThenOrPrivateRegister32(0xB8, 0x10, 0, 1), EFI_SUCCESS);
  AndThenOrPrivateRegister8(0xB8, 0x11, 0, 1);
  // One flush from the plain write above plus one for each of the two read-modify-write calls
  // makes three.
  EXPECT_EQ(hw_.privateRegs->FlushReads(), start + 3);
  // Offset 0x11 is odd, so the 2-byte write is refused and must not flush either.
  EXPECT_EQ(WritePrivateRegister(0xB8, 0x11, 2, 7), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hw_.privateRegs->FlushReads(), start + 3);
}

// Both forms compute (old & and-mask) | or-mask. For the 32-bit one, 0x12345678 & 0xFFFF00FF is
// 0x12340078, and OR 0xAB00 makes it 0x1234AB78.
TEST_F(ChipsetBoard, AndThenOrForms) {
  hw_.privateRegs->Set(0xEF * 0x10000u + 0x2000, 4, 0x12345678);
  EXPECT_EQ(AndThenOrPrivateRegister32(0xEF, 0x2000, 0xFFFF00FF, 0x0000AB00), EFI_SUCCESS);
  EXPECT_EQ(PcrValue(0xEF, 0x2000, 4), 0x1234AB78u);

  machine_.ClearLog();
  // Offset 0x2002 is not a multiple of 4. The refusal from the read step is returned to the caller
  // and no write follows.
  EXPECT_EQ(AndThenOrPrivateRegister32(0xEF, 0x2002, 0, 1), EFI_INVALID_PARAMETER);  // read refused
  EXPECT_TRUE(MmioAccesses().empty());

  // Offset 0x2003 is the top byte of the register: 0x12 & 0x0F is 0x02, OR 0x80 gives 0x82, and
  // the other three bytes keep their value.
  AndThenOrPrivateRegister8(0xEF, 0x2003, 0x0F, 0x80);
  EXPECT_EQ(PcrValue(0xEF, 0x2000, 4), 0x8234AB78u);

  machine_.ClearLog();
  SetPrivateRegisterC4();
  ASSERT_EQ(machine_.Writes(Space::Mmio, PrivateRegisterAddress(0xC4, 0x3334)).size(), 1u);
  EXPECT_EQ(machine_.Writes(Space::Mmio, PrivateRegisterAddress(0xC4, 0x3334))[0].width, 2u);
  EXPECT_EQ(PcrValue(0xC4, 0x3334, 2), 1u);
}

// The mirrors on port 0xEF keep their value once locked, and the lock stays.
TEST_F(ChipsetBoard, LockedMirrorsRefuseWrites) {
  EXPECT_EQ(WritePrivateRegister(0xEF, 0x2730, 4, 0x000C0081), EFI_SUCCESS);
  EXPECT_EQ(WritePrivateRegister(0xEF, 0x2234, 4, 0x80000000u), EFI_SUCCESS);
  // From here on the lock is set. Refused writes still return EFI_SUCCESS, because the status
  // covers the request's size and alignment, not whether the register took the value.
  EXPECT_EQ(WritePrivateRegister(0xEF, 0x2730, 4, 0), EFI_SUCCESS);
  EXPECT_EQ(WritePrivateRegister(0xEF, 0x27B4, 4, 0x00FC1801), EFI_SUCCESS);
  EXPECT_EQ(WritePrivateRegister(0xEF, 0x2234, 4, 0), EFI_SUCCESS);
  EXPECT_EQ(WritePrivateRegister(0xEF, 0x2740, 4, 5), EFI_SUCCESS);  // not a mirror
  EXPECT_EQ(PcrValue(0xEF, 0x2730, 4), 0x000C0081u);
  EXPECT_EQ(PcrValue(0xEF, 0x27B4, 4), 0u);
  EXPECT_EQ(PcrValue(0xEF, 0x2234, 4), 0x80000000u);
  EXPECT_EQ(PcrValue(0xEF, 0x2740, 4), 5u);
  // Three writes above had no effect (0x2730, 0x27B4 and clearing 0x2234), yet the model records
  // two violations, so not every ignored write counts as one.
  EXPECT_EQ(hw_.privateRegs->violations.size(), 2u);
}

// ---- Sideband messages --------------------------------------------------------------------

TEST_F(ChipsetBoard, SidebandConfigWriteThenReadProgramsTheInterface) {
  UINT32 data = 0x00070000;
  UINT8 response = 0xEE;
  ASSERT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_WRITE, 0x0000123400A0ull, 0xCA, &data, &response),
            EFI_SUCCESS);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xD0)), 0xCB0000A0u);
  EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xDC)), 0x1234u);
  EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xDA)), 0xF0CAu);
  EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xD4)), 0x00070000u);
  const auto control = machine_.Writes(Space::Pci, Sb(0xD8));
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0].value, 0x0500u);  // opcode, busy still clear
  EXPECT_EQ(control[1].value, 0x0501u);  // start
  ASSERT_EQ(hw_.sidebandModel->messages.size(), 1u);
  EXPECT_EQ(hw_.sidebandModel->messages[0].offset, 0x123400A0ull);

  // Cleared first, so the value expected below can come from nothing but the read.
  data = 0;
  ASSERT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_READ, 0x0000123400A0ull, 0xCA, &data, &response),
            EFI_SUCCESS);
  EXPECT_EQ(data, 0x00070000u);
  EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xD4)), 0u);  // reads send no data
}

// Private messages and the MMIO window reach the same registers: port 0xB8 offset 0x40 is preset
// in the window model and read by message, then 0x44 is written by message and checked in the
// window model.
TEST_F(ChipsetBoard, SidebandPrivateMessagesReachTheWindow) {
  hw_.privateRegs->Set(0xB8 * 0x10000u + 0x40, 4, 0xCAFEF00D);
  UINT32 data = 0;
  UINT8 response = 0;
  ASSERT_EQ(SendSidebandMessage(0xB8, SIDEBAND_OP_PRIVATE_READ, 0x40, 0, &data, &response), EFI_SUCCESS);
  EXPECT_EQ(data, 0xCAFEF00Du);
  data = 0x0BADBEEF;
  ASSERT_EQ(SendSidebandMessage(0xB8, SIDEBAND_OP_MEMORY_WRITE, 0x44, 0, &data, &response), EFI_SUCCESS);
  EXPECT_EQ(PcrValue(0xB8, 0x44, 4), 0x0BADBEEFu);
}

TEST_F(ChipsetBoard, SidebandNonzeroResponseLeavesDataUnchanged) {
  // The target holds 0x3, different from the caller's 0x5A5A5A5A, so copying data out despite the
  // error response would be noticed. The response code itself is still handed back.
  hw_.sidebandModel->configSpace[{0xCB, 0xC9, 0x84}] = 0x3;
  hw_.sidebandModel->portResponses[0xCB] = 1;
  UINT32 data = 0x5A5A5A5A;
  UINT8 response = 0;
  EXPECT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_READ, 0x84, 0xC9, &data, &response), EFI_DEVICE_ERROR);
  EXPECT_EQ(data, 0x5A5A5A5Au);
  EXPECT_EQ(response, 1);
}

TEST_F(ChipsetBoard, SidebandRefusesOpcodesAndNullPointersBeforeAnyAccess) {
  UINT32 data = 0;
  UINT8 response = 0x77;
  for (UINT8 opcode : {0x02, 0x03, 0x08, 0x12, 0x14, 0xFF}) {
    SCOPED_TRACE(int(opcode));
    machine_.ClearLog();
    EXPECT_EQ(SendSidebandMessage(0xCB, opcode, 0x84, 0, &data, &response), EFI_INVALID_PARAMETER);
    // The check covers the whole function, so a refused call may not even touch the hide byte.
    EXPECT_TRUE(SbAccesses().empty());
    EXPECT_EQ(response, 0x77);
  }
  machine_.ClearLog();
  EXPECT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_READ, 0x84, 0, nullptr, &response), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_READ, 0x84, 0, &data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(SbAccesses().empty());
}

// A hidden function is shown for the message and hidden again on every way out (success,
// a response error, a time-out while the message is under way); a visible one is never
// hidden. The message goes out with the same register image each time.
TEST_F(ChipsetBoard, SidebandRestoresTheHideState) {
  struct Case {
    bool hidden;
    uint8_t response;    // what the target answers
    uint64_t busyReads;  // status reads the message stays busy
    EFI_STATUS status;
    UINT8 responseOut;
  };
  const Case cases[] = {
      {true, 0, 3, EFI_SUCCESS, 0},
      {true, 2, 0, EFI_DEVICE_ERROR, 2},
      {true, 0, SIDEBAND_BUSY_POLL_LIMIT, EFI_DEVICE_ERROR, SIDEBAND_RESPONSE_PENDING},
      {false, 0, 0, EFI_SUCCESS, 0},
      {false, 3, 0, EFI_DEVICE_ERROR, 3},
      {false, 0, SIDEBAND_BUSY_POLL_LIMIT, EFI_DEVICE_ERROR, SIDEBAND_RESPONSE_PENDING},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "hidden " << c.hidden << " response " << int(c.response) << " busy "
                                    << c.busyReads);
    // Reinstalling the hardware for each case starts it with a fresh message list, so the count of
    // one below holds every time. It has to come before the hide byte and endpoint are set.
    sim::InstallBoardHardware(machine_, hw_);
    hw_.sideband->Set(0xE1, 1, c.hidden ? 1 : 0);
    // The key is port, full address, the fourth call argument and the opcode; the value holds the
    // response and how long the message stays busy. A busy count equal to the poll limit is what
    // produces the time-out rows.
    hw_.sidebandModel->endpoints[{0xCB, 0x1234500084ull, 0xC9, SIDEBAND_OP_CONFIG_WRITE}] = {c.response, {}, c.busyReads};
    machine_.ClearLog();
    UINT32 data = 0x00070003;
    UINT8 response = 0xEE;
    EXPECT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_WRITE, 0x1234500084ull, 0xC9, &data, &response), c.status);
    EXPECT_EQ(response, c.responseOut);
    EXPECT_EQ(data, 0x00070003u);
    ASSERT_EQ(hw_.sidebandModel->messages.size(), 1u);  // the message went out
    EXPECT_EQ(hw_.sidebandModel->Hidden(), c.hidden);
    const auto hides = machine_.Writes(Space::Pci, Sb(0xE1));
    // First 0 to show the function, then 1 to hide it again. The second write must come after the
    // last control write, since the message registers belong to the function being hidden.
    if (c.hidden) {
      ASSERT_EQ(hides.size(), 2u);
      EXPECT_EQ(hides[0].value, 0u);
      EXPECT_EQ(hides[1].value, 1u);
      EXPECT_GT(hides[1].time_ps, machine_.Writes(Space::Pci, Sb(0xD8)).back().time_ps);
    } else {
      EXPECT_TRUE(hides.empty());
    }
    // Address 0x1234500084 splits into 0x0084 here and 0x00123450 in 0xDC, so address bits above
    // 31 are carried too.
    EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xD0)), 0xCB000084u);
    EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xDC)), 0x00123450u);
    EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xDA)), 0xF0C9u);
    EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xD4)), 0x00070003u);
    EXPECT_EQ(machine_.LastWrite(Space::Pci, Sb(0xD8)), 0x0501u);
    EXPECT_TRUE(hw_.sidebandModel->violations.empty());
  }
}

// The interface is busy with an earlier message for a while: the new one waits for it.
TEST_F(ChipsetBoard, SidebandWaitsForABusyInterface) {
  hw_.sidebandModel->SetBusy(50);
  UINT32 data = 0x1234;
  UINT8 response = 0xFF;
  EXPECT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_WRITE, 0x84, 0xC9, &data, &response), EFI_SUCCESS);
  // The simulator can skip repeated polling reads instead of logging them, so skipped and logged
  // reads are added up. Fifty busy reads need at least one more to see the interface idle.
  EXPECT_GT(machine_.SkippedReads() + machine_.CountReads(Space::Pci, Sb(0xD8)), 50u);
  ASSERT_EQ(hw_.sidebandModel->messages.size(), 1u);
  EXPECT_EQ(response, 0);
  EXPECT_TRUE(hw_.sidebandModel->violations.empty());
}

// The wait for an idle interface takes at most 0x0FFFFFFF status reads: busy for one
// read less, the message still goes out; busy for all of them, it does not.
TEST_F(ChipsetBoard, SidebandBusyBoundIsTheReadLimit) {
  // With limit - 1 busy reads, the last permitted read finds the interface idle and the message
  // goes out. With the full limit, the reads run out first.
  for (uint64_t busy : {uint64_t(SIDEBAND_BUSY_POLL_LIMIT) - 1, uint64_t(SIDEBAND_BUSY_POLL_LIMIT)}) {
    SCOPED_TRACE(busy);
    sim::InstallBoardHardware(machine_, hw_);
    hw_.sideband->Set(0xE1, 1, 1);
    hw_.sidebandModel->SetBusy(busy);
    hw_.sidebandModel->configSpace[{0xCB, 0, 0x84}] = 0xABCD;
    const uint64_t accesses = machine_.AccessCount();
    UINT32 data = 0x1111;
    UINT8 response = 0x55;
    const bool inTime = busy < SIDEBAND_BUSY_POLL_LIMIT;
    EXPECT_EQ(SendSidebandMessage(0xCB, SIDEBAND_OP_CONFIG_READ, 0x84, 0, &data, &response),
              inTime ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    EXPECT_EQ(data, inTime ? 0xABCDu : 0x1111u);
    EXPECT_GT(machine_.AccessCount() - accesses, uint64_t(SIDEBAND_BUSY_POLL_LIMIT));
    EXPECT_EQ(hw_.sidebandModel->messages.size(), inTime ? 1u : 0u);
    // If the message never started, the caller's response stays untouched at 0x55. A time-out
    // after the start reports SIDEBAND_RESPONSE_PENDING instead, as in the hide-state test.
    EXPECT_EQ(response, inTime ? 0 : 0x55);
    EXPECT_EQ(hw_.sidebandModel->busyReads, 0u);
    // The function was hidden before the call and must be hidden again even when giving up before
    // sending.
    EXPECT_TRUE(hw_.sidebandModel->Hidden());
  }
}

// ---- Hidden-device helpers --------------------------------------------------------------

TEST_F(ChipsetBoard, HiddenDeviceByteIsReadWithTheFunctionShown) {
  hw_.sideband->Set(0x60, 1, 0x82);
  for (bool hidden : {true, false}) {
    SCOPED_TRACE(hidden);
    hw_.sideband->Set(0xE1, 1, hidden ? 1 : 0);
    machine_.ClearLog();
    UINT8 value = 0;
    EXPECT_EQ(ReadHiddenDeviceByte(&value), EFI_SUCCESS);
    EXPECT_EQ(value, 0x82);
    EXPECT_EQ(hw_.sidebandModel->Hidden(), hidden);
    // A hidden function costs two writes, show and hide again; a visible one must not be written
    // at all.
    EXPECT_EQ(machine_.CountWrites(Space::Pci, Sb(0xE1)), hidden ? 2u : 0u);
  }
  EXPECT_EQ(ReadHiddenDeviceByte(nullptr), EFI_INVALID_PARAMETER);
}

// Unlike the byte read above, the probe leaves the function shown. The first call reports 0, the
// state it found, and unhides it; the second finds it present and writes nothing more, hence one
// write in total. Absence is reported through the output byte, not as an error status.
TEST_F(ChipsetBoard, ProbeShowsAnAbsentFunction) {
  hw_.sideband->Set(0xE1, 1, 1);
  UINT8 present = 0xAA;
  EXPECT_EQ(ProbeHiddenDevice(PciExpressAddress(0, 31, 1, 0), &present), EFI_SUCCESS);
  EXPECT_EQ(present, 0);
  EXPECT_FALSE(hw_.sidebandModel->Hidden());
  EXPECT_EQ(ProbeHiddenDevice(PciExpressAddress(0, 31, 1, 0), &present), EFI_SUCCESS);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(machine_.CountWrites(Space::Pci, Sb(0xE1)), 1u);
}

}  // namespace
