// The SMBus host controller and the SMBus2 PPI on the default board: the PPI installed
// as the south-bridge flow installs it (InitSmbusController with the board's policy),
// every operation against a device that speaks each SMBus command, the SPD EEPROMs, the
// ARP devices and the controller's faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "guids.h"
#include "services/smbus.h"
#include "sim/hw/machine.h"
#include "sim/hw/smbus_devices.h"
#include "sim/pei/foundation.h"
#include "sim/pei/guard.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"
#include "sim/platform/dimm_trace.h"
#include "sim/platform/platform.h"
#include "support/service_board.h"

namespace {

using sim::Space;

constexpr uint8_t kTarget = 0x2A;  // the register device's address
constexpr uint16_t kBase = sim::kSmbusIoBase;

class SmbusBoard : public servicetest::ServiceBoard {
 protected:
  SmbusBoard() : ServiceBoard(31), platform_(machine_), platformScope_(platform_) {
    PowerOnBoard();
    sim::ConfigureDefaultBoard(platform_);
  }

  // The board powered on again, with a new Foundation (and no PPI yet).
  void PowerOn() {
    ppi_ = nullptr;
    target_.reset();
    PowerOnBoard();
  }
  const SiliconPolicy *Policy() { return static_cast<const SiliconPolicy *>(platform_.policy().Interface()); }
  uint8_t *SmbusBlock() { return platform_.policy().Block(SmbusConfigGuid); }

  // The PPI as the south-bridge flow installs it.
  EFI_STATUS Install() {
    EFI_STATUS status = EFI_NOT_STARTED;
    Run([&] { status = InitSmbusController(Policy()); });
    void *ppi = nullptr;
    if (foundation_->LocatePpi(&gEfiPeiSmbus2PpiGuid, 0, nullptr, &ppi) == EFI_SUCCESS)
      ppi_ = static_cast<const EFI_PEI_SMBUS2_PPI *>(ppi);
    machine_.ClearLog();
    return status;
  }
  SmbusPrivate &Record() { return *SmbusPrivateFromPpi(ppi_); }

  EFI_STATUS Execute(uint8_t address, UINTN command, EFI_SMBUS_OPERATION op, bool pec, UINTN *length, void *buffer) {
    EFI_STATUS status = EFI_NOT_STARTED;
    EFI_SMBUS_DEVICE_ADDRESS a{};
    a.SmbusDeviceAddress = address;
    Run([&] { status = ppi_->Execute(ppi_, a, command, op, pec ? 1 : 0, length, buffer); });
    return status;
  }
  EFI_STATUS ArpAll() {
    EFI_STATUS status = EFI_NOT_STARTED;
    Run([&] { status = ppi_->ArpDevice(ppi_, 1, nullptr, nullptr); });
    return status;
  }
  std::vector<EFI_SMBUS_DEVICE_MAP> Map() {
    UINTN length = 0;
    EFI_SMBUS_DEVICE_MAP *map = nullptr;
    EFI_STATUS status = EFI_NOT_STARTED;
    Run([&] { status = ppi_->GetArpMap(ppi_, &length, &map); });
    EXPECT_EQ(status, EFI_SUCCESS);
    return std::vector<EFI_SMBUS_DEVICE_MAP>(map, map + length / sizeof(EFI_SMBUS_DEVICE_MAP));
  }

  sim::SmbusRegisterDevice &Target() {
    if (!target_) {
      target_ = std::make_shared<sim::SmbusRegisterDevice>(kTarget);
      smbus().Attach(target_);
    }
    return *target_;
  }
  sim::SmbusController &smbus() { return *hw_.smbusModel; }
  // After every transaction: status cleared (the in-use semaphore released), PEC off.
  void ExpectControllerLeftClean() {
    EXPECT_EQ(smbus().hostStatus(), 0);
    EXPECT_FALSE(smbus().inUse());
    EXPECT_EQ(smbus().auxControl(), 0);
    EXPECT_FALSE(smbus().busy());
  }

  sim::Platform platform_;
  sim::PlatformScope platformScope_;
  const EFI_PEI_SMBUS2_PPI *ppi_ = nullptr;
  std::shared_ptr<sim::SmbusRegisterDevice> target_;
};

// ---- Set-up -----------------------------------------------------------------------------------

TEST_F(SmbusBoard, InitProgramsTheControllerAndInstallsTheRecord) {
  // A base left in the register by an earlier owner: only the base field changes.
  hw_.smbus->Set(SMBUS_REG_IO_BASE, 4, 0x1001);
  hw_.smbus->Set(SMBUS_REG_HOST_CONFIG, 1, 0x06);
  platform_.policy().SetU32(SmbusConfigGuid, offsetof(SmbusConfig, Flags), SMBUS_CONFIG_SERVICES_ENABLE | SMBUS_CONFIG_HOST_BIT4);
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_EQ(hw_.smbus->Get(SMBUS_REG_IO_BASE, 4), 0xEFA1u);
  EXPECT_EQ(hw_.smbus->Get(SMBUS_REG_TIMING, 4), 0x0A0A0000u);
  EXPECT_EQ(hw_.smbus->Get(SMBUS_REG_COMMAND, 1) & 1, 1u);
  EXPECT_EQ(hw_.smbus->Get(SMBUS_REG_HOST_CONFIG, 1), 0x19u);  // bit 4 asked for, bit 3, bits 2:0 = 1
  EXPECT_TRUE(smbus().decoding());
  EXPECT_EQ(smbus().ioBase(), kBase);

  ASSERT_NE(ppi_, nullptr);
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  void *ppi = nullptr;
  ASSERT_EQ(foundation_->LocatePpi(&gEfiPeiSmbus2PpiGuid, 0, &descriptor, &ppi), EFI_SUCCESS);
  const SmbusPrivate &r = Record();
  EXPECT_EQ(std::memcmp(&r.Signature, "wsmb", 4), 0);
  EXPECT_EQ(r.IoBase, kBase);
  EXPECT_EQ(descriptor, &r.Descriptor);
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(ppi) - reinterpret_cast<const uint8_t *>(&r), 20);
  EXPECT_EQ(r.Ppi.Execute, &SmbusPpiExecute);
  EXPECT_EQ(r.Ppi.Notify, &SmbusPpiNotify);
  EXPECT_EQ(r.DeviceCount, 0);
  EXPECT_EQ(r.NotifyCount, 0);
  EXPECT_EQ(r.Enabled, 1);
  EXPECT_EQ(r.FixedAddressCount, 8);  // the board's SPD EEPROMs
  EXPECT_EQ(r.FixedAddresses[0], 0xA0);
}

TEST_F(SmbusBoard, InitRefusalsTouchNoHardware) {
  struct Case {
    const char *name;
    std::function<void(sim::PolicyBuilder &)> shape;
    EFI_STATUS status;
  } cases[] = {
      {"I/O base 0", [](sim::PolicyBuilder &p) { p.SetU16(SmbusConfigGuid, 32, 0x001F); },
       EFI_INVALID_PARAMETER},
      {"no SMBus config block", [](sim::PolicyBuilder &p) { p.RemoveBlock(SmbusConfigGuid); }, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.shape(platform_.policy());
    EXPECT_EQ(Install(), c.status);
    EXPECT_EQ(ppi_, nullptr);
    EXPECT_EQ(machine_.CountWrites(Space::Pci, sim::PciConfigAddress(0, 31, 4, SMBUS_REG_IO_BASE)), 0u);
  }
}

TEST_F(SmbusBoard, InitWithoutPoolIsOutOfResources) {
  EFI_STATUS status = EFI_NOT_STARTED;
  Run([&] {
    for (int i = 0; i < 100000 && AllocateZeroPool(sizeof(void *)) != nullptr; ++i) {
    }
    status = InitSmbusController(Policy());
  });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(foundation_->IsPpiInstalled(gEfiPeiSmbus2PpiGuid));
}

// The count comes from the platform; the list holds 128 bytes, and so does the record.
TEST_F(SmbusBoard, FixedAddressCountIsBoundedByTheList) {
  platform_.policy().SetU8(SmbusConfigGuid, offsetof(SmbusConfig, FixedAddressCount), 200);
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_EQ(Record().FixedAddressCount, 128);
}

// ---- Operations ---------------------------------------------------------------------------------

struct OpCase {
  const char *name;
  EFI_SMBUS_OPERATION op;
  UINTN command;
  std::vector<uint8_t> in;  // buffer contents going in (the length is their count, or `length`)
  UINTN length;
  std::vector<uint8_t> out;  // buffer expected after (length after = its size)
  std::function<void(sim::SmbusRegisterDevice &)> prepare;
  std::function<void(sim::SmbusRegisterDevice &)> check;
};

std::vector<OpCase> OperationCases() {
  using D = sim::SmbusRegisterDevice;
  return {
      {"receive byte", EfiSmbusReceiveByte, 0, {0}, 1, {0xA5}, [](D &d) { d.pointer = 5, d.Byte(5) = 0xA5; }, nullptr},
      {"send byte", EfiSmbusSendByte, 0, {0xE7}, 1, {0xE7}, nullptr, [](D &d) { EXPECT_EQ(d.pointer, 7); }},
      {"read byte", EfiSmbusReadByte, 0x10, {0}, 1, {0x3C}, [](D &d) { d.Byte(0x10) = 0x3C; }, nullptr},
      {"write byte", EfiSmbusWriteByte, 0x11, {0x99}, 1, {0x99}, nullptr, [](D &d) { EXPECT_EQ(d.Byte(0x11), 0x99); }},
      {"read word", EfiSmbusReadWord, 0x40, {0, 0}, 2, {0xEF, 0xBE}, [](D &d) { d.Word(0x40) = 0xBEEF; }, nullptr},
      {"write word", EfiSmbusWriteWord, 0x41, {0x34, 0x12}, 2, {0x34, 0x12}, nullptr,
       [](D &d) { EXPECT_EQ(d.Word(0x41), 0x1234); }},
      {"read block", EfiSmbusReadBlock, 0x80, std::vector<uint8_t>(32, 0), 32, {1, 2, 3, 4, 5},
       [](D &d) { d.Block(0x80) = {1, 2, 3, 4, 5}; }, nullptr},
      {"write block", EfiSmbusWriteBlock, 0x81, {9, 8, 7}, 3, {9, 8, 7}, nullptr,
       [](D &d) { EXPECT_EQ(d.Block(0x81), (std::vector<uint8_t>{9, 8, 7})); }},
      {"process call", EfiSmbusProcessCall, 0xC0, {0x34, 0x12}, 2, {0xCB, 0xED}, nullptr, nullptr},
      {"block process call", EfiSmbusBWBRProcessCall, 0xC1, {1, 2, 3}, 3, {3, 2, 1}, nullptr, nullptr},
  };
}

class SmbusOperations : public SmbusBoard, public ::testing::WithParamInterface<bool> {};

// Every operation, each one transaction on the wire, the controller clean after it; with
// PEC the device checks the one it is sent and the controller the one it gets.
TEST_P(SmbusOperations, EachOperationReachesTheDevice) {
  const bool pec = GetParam();
  ASSERT_EQ(Install(), EFI_SUCCESS);
  for (const OpCase &c : OperationCases()) {
    SCOPED_TRACE(c.name);
    if (target_) smbus().Remove(target_.get());
    target_.reset();
    sim::SmbusRegisterDevice &d = Target();
    d.pec = pec;
    if (c.prepare) c.prepare(d);
    smbus().transactions.clear();
    std::vector<uint8_t> buffer = c.in;
    buffer.resize(32, 0xEE);
    UINTN length = c.length;
    EXPECT_EQ(Execute(kTarget, c.command, c.op, pec, &length, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(length, c.out.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.out.size()), c.out);
    if (c.check) c.check(d);
    EXPECT_TRUE(d.errors.empty()) << d.errors.front();
    EXPECT_EQ(smbus().transactions.size(), 1u);
    EXPECT_EQ(smbus().transactions.back().pec, pec);
    ExpectControllerLeftClean();
  }
  EXPECT_TRUE(smbus().violations.empty()) << smbus().violations.front();
}
INSTANTIATE_TEST_SUITE_P(Pec, SmbusOperations, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithPec" : "WithoutPec"; });

TEST_F(SmbusBoard, QuickCommandsCarryOnlyTheAddress) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target();
  EXPECT_EQ(Execute(kTarget, 0, EfiSmbusQuickRead, false, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Execute(kTarget, 0, EfiSmbusQuickWrite, false, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(smbus().transactions.size(), 2u);
  EXPECT_EQ(smbus().transactions[0].wire, (std::vector<uint8_t>{kTarget << 1 | 1}));
  EXPECT_EQ(smbus().transactions[1].wire, (std::vector<uint8_t>{kTarget << 1}));
  ExpectControllerLeftClean();
}

// Read byte of 2 to 256 bytes is an I2C read: the last-byte bit is set before the
// second-last byte is taken and cleared before the last, and the controller stops after
// exactly the bytes asked for.
TEST_F(SmbusBoard, ThreeByteI2cReadSetsLastByteBeforeTheSecondAndClearsItBeforeTheThird) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target().Byte(0x20) = 0x11;
  Target().Byte(0x21) = 0x22;
  Target().Byte(0x22) = 0x33;
  uint8_t buffer[3] = {};
  UINTN length = 3;
  ASSERT_EQ(Execute(kTarget, 0x20, EfiSmbusReadByte, false, &length, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x11);
  EXPECT_EQ(buffer[1], 0x22);
  EXPECT_EQ(buffer[2], 0x33);
  EXPECT_EQ(smbus().transactions.back().wire, (std::vector<uint8_t>{0x54, 0x20, 0x55, 0x11, 0x22, 0x33}));

  // After the start: D a block-data read, C0/C1 a host-control write with bit 5 clear/set.
  std::string events;
  bool started = false;
  for (const sim::Access &a : machine_.LogEntries()) {
    if (a.space != Space::Io) continue;
    if (a.address == kBase + SMBUS_IO_HOST_CONTROL && a.dir == sim::Dir::Write) {
      if (a.value & SMBUS_CONTROL_START) {
        EXPECT_EQ(a.value & 0x1C, SMBUS_CODE_I2C_READ);
        started = true;
      } else if (started) {
        events += (a.value & SMBUS_CONTROL_LAST_BYTE) ? "C1" : "C0";
      }
    }
    if (started && a.address == kBase + SMBUS_IO_BLOCK_DATA && a.dir == sim::Dir::Read) events += "D";
  }
  EXPECT_EQ(events, "DC1DC0D");
  EXPECT_EQ(machine_.LastWrite(Space::Io, kBase + SMBUS_IO_DATA1), 0x20u);  // the offset goes in data 1
  ExpectControllerLeftClean();
}

TEST_F(SmbusBoard, PageOfAnSpdEepromInOneI2cRead) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  std::vector<uint8_t> buffer(256);
  UINTN length = 256;
  ASSERT_EQ(Execute(sim::kSpdAddressChannel0, 0, EfiSmbusReadByte, false, &length, buffer.data()), EFI_SUCCESS);
  const auto &image = platform_.eeproms.at(sim::kSpdAddressChannel0).bytes;
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), image.begin()));
}

// PEC where the command has none, and lengths outside what the operation takes: refused
// before a start, the controller left clean.
TEST_F(SmbusBoard, RefusalsComeBeforeAStart) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target();
  struct Case {
    const char *name;
    EFI_SMBUS_OPERATION op;
    UINTN length;
    bool pec;
    EFI_STATUS status;
  } cases[] = {
      {"quick read with PEC", EfiSmbusQuickRead, 0, true, EFI_UNSUPPORTED},
      {"quick write with PEC", EfiSmbusQuickWrite, 0, true, EFI_UNSUPPORTED},
      {"I2C read with PEC", EfiSmbusReadByte, 3, true, EFI_UNSUPPORTED},
      {"read byte of 0", EfiSmbusReadByte, 0, false, EFI_BUFFER_TOO_SMALL},
      {"read byte of 257", EfiSmbusReadByte, 257, false, EFI_INVALID_PARAMETER},
      {"read block of 33", EfiSmbusReadBlock, 33, false, EFI_INVALID_PARAMETER},
      {"read block of 0", EfiSmbusReadBlock, 0, false, EFI_INVALID_PARAMETER},
      {"write block of 33", EfiSmbusWriteBlock, 33, false, EFI_INVALID_PARAMETER},
      {"block process call of 33", EfiSmbusBWBRProcessCall, 33, false, EFI_INVALID_PARAMETER},
      {"receive byte into 0", EfiSmbusReceiveByte, 0, false, EFI_BUFFER_TOO_SMALL},
      {"read word into 1", EfiSmbusReadWord, 1, false, EFI_BUFFER_TOO_SMALL},
      {"write word of 1", EfiSmbusWriteWord, 1, false, EFI_BUFFER_TOO_SMALL},
      {"operation 12", static_cast<EFI_SMBUS_OPERATION>(12), 1, false, EFI_INVALID_PARAMETER},
  };
  std::vector<uint8_t> buffer(300);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UINTN length = c.length;
    EXPECT_EQ(Execute(kTarget, 0x80, c.op, c.pec, &length, buffer.data()), c.status);
    ExpectControllerLeftClean();
  }
  UINTN length = 1;
  EXPECT_EQ(Execute(kTarget, 0, EfiSmbusReadByte, false, nullptr, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Execute(kTarget, 0, EfiSmbusReadByte, false, &length, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(smbus().transactions.empty());
}

TEST_F(SmbusBoard, BlockLongerThanTheBufferGivesItsLength) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  std::vector<uint8_t> block(20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(0x40 + i);
  Target().Block(0x82) = block;
  std::vector<uint8_t> buffer(32, 0xEE);
  UINTN length = 16;
  EXPECT_EQ(Execute(kTarget, 0x82, EfiSmbusReadBlock, false, &length, buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0xEE));  // nothing copied
  ExpectControllerLeftClean();
}

// The reply of a block process call may be longer than what was sent, up to 32 bytes in
// all; a longer one is a device error.
TEST_F(SmbusBoard, BlockProcessCallReplyBoundedByThe32ByteBuffer) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target().blockReply = std::vector<uint8_t>(29, 0x77);
  std::vector<uint8_t> buffer(32, 0);
  UINTN length = 3;
  EXPECT_EQ(Execute(kTarget, sim::SmbusRegisterDevice::kBlockProcessCall, EfiSmbusBWBRProcessCall, false, &length,
                    buffer.data()),
            EFI_SUCCESS);
  EXPECT_EQ(length, 29u);
  Target().blockReply = std::vector<uint8_t>(30, 0x77);
  length = 3;
  EXPECT_EQ(Execute(kTarget, sim::SmbusRegisterDevice::kBlockProcessCall, EfiSmbusBWBRProcessCall, false, &length,
                    buffer.data()),
            EFI_DEVICE_ERROR);
}

TEST_F(SmbusBoard, NackIsADeviceErrorAndAWrongPecACrcError) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  uint8_t buffer[2] = {};
  UINTN length = 1;
  EXPECT_EQ(Execute(0x33, 0, EfiSmbusReadByte, false, &length, buffer), EFI_DEVICE_ERROR);  // nobody there
  ExpectControllerLeftClean();
  Target().pec = true;
  Target().badPec = true;
  length = 1;
  EXPECT_EQ(Execute(kTarget, 0x10, EfiSmbusReadByte, true, &length, buffer), EFI_CRC_ERROR);
  ExpectControllerLeftClean();
  EXPECT_EQ(machine_.Peek(Space::Io, kBase + SMBUS_IO_AUX_STATUS, 1), 0u);
  // The device refuses a write whose PEC is missing.
  Target().badPec = false;
  buffer[0] = 0x42;
  length = 1;
  EXPECT_EQ(Execute(kTarget, 0x12, EfiSmbusWriteByte, true, &length, buffer), EFI_SUCCESS);
  EXPECT_EQ(Target().Byte(0x12), 0x42);
  length = 1;
  buffer[0] = 0x43;
  EXPECT_EQ(Execute(kTarget, 0x12, EfiSmbusWriteByte, false, &length, buffer), EFI_SUCCESS);
  EXPECT_EQ(Target().Byte(0x12), 0x42);  // not taken
}

// A collision is retried until three starts in all have been made.
TEST_F(SmbusBoard, CollisionsAreRetriedToThreeStarts) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  struct Case {
    uint32_t collisions;
    EFI_STATUS status;
  } cases[] = {{2, EFI_SUCCESS}, {3, EFI_DEVICE_ERROR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.collisions);
    smbus().transactions.clear();
    smbus().collisions = c.collisions;
    Target().Byte(0x13) = 0;
    uint8_t value = 0x5C;
    UINTN length = 1;
    EXPECT_EQ(Execute(kTarget, 0x13, EfiSmbusWriteByte, false, &length, &value), c.status);
    EXPECT_EQ(smbus().transactions.size(), 3u);
    EXPECT_EQ(Target().Byte(0x13), c.status == EFI_SUCCESS ? 0x5C : 0);
    ExpectControllerLeftClean();
  }
  EXPECT_TRUE(smbus().violations.empty());
}

// Someone else holds the in-use semaphore: the transaction times out at once, and the
// controller is left released for the next one.
TEST_F(SmbusBoard, ControllerInUseTimesOut) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target().Byte(0x14) = 0x61;
  machine_.IoRead(kBase + SMBUS_IO_HOST_STATUS, 1);  // takes the semaphore
  uint8_t value = 0;
  UINTN length = 1;
  EXPECT_EQ(Execute(kTarget, 0x14, EfiSmbusReadByte, false, &length, &value), EFI_TIMEOUT);
  EXPECT_TRUE(smbus().transactions.empty());
  EXPECT_EQ(Execute(kTarget, 0x14, EfiSmbusReadByte, false, &length, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x61);
  EXPECT_TRUE(smbus().violations.empty());
}

// A command that never finishes times out after the one-second bound; the controller is
// then still busy and the next transaction times out at once.
TEST_F(SmbusBoard, BusyControllerTimesOutAfterOneSecond) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target();
  smbus().neverFinishes = true;
  machine_.SetLog(sim::Machine::LogMode::Ring, 4096);
  uint8_t value = 0;
  UINTN length = 1;
  const uint64_t before = machine_.NowPs();
  EXPECT_EQ(Execute(kTarget, 0x10, EfiSmbusReadByte, false, &length, &value), EFI_TIMEOUT);
  const double seconds = double(machine_.NowPs() - before) / 1e12;
  EXPECT_GT(seconds, 1.0);
  EXPECT_LT(seconds, 1.5);
  EXPECT_EQ(Execute(kTarget, 0x10, EfiSmbusReadByte, false, &length, &value), EFI_TIMEOUT);
  EXPECT_EQ(smbus().transactions.size(), 1u);
}

// ---- Host notify ----------------------------------------------------------------------------------

std::vector<std::pair<UINTN, UINTN>> g_notified;
EFI_STATUS EFIAPI RecordNotify(const EFI_PEI_SMBUS2_PPI *, EFI_SMBUS_DEVICE_ADDRESS address, UINTN data) {
  g_notified.push_back({UINTN(address.SmbusDeviceAddress), data});
  return EFI_SUCCESS;
}

TEST_F(SmbusBoard, HostNotifyReachesTheMatchingRegistrations) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  Target();
  g_notified.clear();
  EFI_SMBUS_DEVICE_ADDRESS from{};
  from.SmbusDeviceAddress = 0x2C;
  EFI_STATUS status = EFI_NOT_STARTED;
  smbus().RaiseHostNotify(0x2C, 0x1234);
  Run([&] { status = ppi_->Notify(ppi_, from, 0x1234, RecordNotify); });  // dispatches once
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(g_notified, (std::vector<std::pair<UINTN, UINTN>>{{0x2C, 0x1234}}));
  EXPECT_EQ(machine_.Peek(Space::Io, kBase + SMBUS_IO_NOTIFY_STATUS, 1), 0u);

  // Another device's data: nobody called, the notify still cleared. Execute dispatches too.
  uint8_t value = 0;
  UINTN length = 1;
  smbus().RaiseHostNotify(0x2C, 0x9999);
  EXPECT_EQ(Execute(kTarget, 0x10, EfiSmbusReadByte, false, &length, &value), EFI_SUCCESS);
  EXPECT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(machine_.Peek(Space::Io, kBase + SMBUS_IO_NOTIFY_STATUS, 1), 0u);
  smbus().RaiseHostNotify(0x2C, 0x1234);
  EXPECT_EQ(Execute(kTarget, 0x10, EfiSmbusReadByte, false, &length, &value), EFI_SUCCESS);
  EXPECT_EQ(g_notified.size(), 2u);
}

TEST_F(SmbusBoard, NinthNotifyRegistrationIsRefused) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EFI_SMBUS_DEVICE_ADDRESS from{};
  std::vector<EFI_STATUS> statuses;
  Run([&] {
    statuses.push_back(ppi_->Notify(ppi_, from, 0, nullptr));
    for (int i = 0; i < 9; ++i) {
      from.SmbusDeviceAddress = 0x10 + i;
      statuses.push_back(ppi_->Notify(ppi_, from, i, RecordNotify));
    }
  });
  EXPECT_EQ(statuses.front(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), EFI_SUCCESS), 8);
  EXPECT_EQ(statuses.back(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Record().NotifyCount, 8);
}

TEST_F(SmbusBoard, DisabledServicesRefuseArpMapAndNotify) {
  platform_.policy().SetU32(SmbusConfigGuid, offsetof(SmbusConfig, Flags), 0);
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EFI_SMBUS_DEVICE_ADDRESS address{};
  EFI_SMBUS_UDID udid{};
  UINTN length = 0;
  EFI_SMBUS_DEVICE_MAP *map = nullptr;
  std::vector<EFI_STATUS> statuses;
  Run([&] {
    statuses.push_back(ppi_->ArpDevice(ppi_, 1, nullptr, nullptr));
    statuses.push_back(ppi_->ArpDevice(ppi_, 0, &udid, &address));
    statuses.push_back(ppi_->GetArpMap(ppi_, &length, &map));
    statuses.push_back(ppi_->Notify(ppi_, address, 0, RecordNotify));
  });
  EXPECT_EQ(statuses, std::vector<EFI_STATUS>(4, EFI_UNSUPPORTED));
  EXPECT_TRUE(smbus().transactions.empty());
  uint8_t value = 0;
  length = 1;
  EXPECT_EQ(Execute(sim::kSpdAddressChannel0, 2, EfiSmbusReadByte, false, &length, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x0C);  // plain transactions still work
}

// ---- Address resolution ---------------------------------------------------------------------------

// The two ARP devices of the board take the first free addresses, in the order of their
// UDIDs; each then answers at its address, and the map is published once.
TEST_F(SmbusBoard, ArpAssignsFreeAddressesAndPublishesTheMapOnce) {
  ASSERT_EQ(Install(), EFI_SUCCESS);
  ASSERT_EQ(ArpAll(), EFI_SUCCESS);
  std::vector<EFI_SMBUS_DEVICE_MAP> map = Map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[0].SmbusDeviceAddress.SmbusDeviceAddress, 0x10u);  // 3 to 0x0F are reserved
  EXPECT_EQ(map[1].SmbusDeviceAddress.SmbusDeviceAddress, 0x11u);
  EXPECT_EQ(map[0].SmbusDeviceUdid.VendorId, 0x5A51);
  EXPECT_EQ(map[0].SmbusDeviceUdid.DeviceId, 0x0100);
  EXPECT_EQ(map[1].SmbusDeviceUdid.DeviceId, 0x0101);
  EXPECT_EQ(map[0].SmbusDeviceUdid.DeviceCapabilities, 0x80);
  EXPECT_EQ(map[0].SmbusDeviceUdid.VendorSpecificId, 0x1000u);
  EXPECT_EQ(hw_.arpDevices[0]->address(), 0x10);
  EXPECT_EQ(hw_.arpDevices[1]->address(), 0x11);
  EXPECT_EQ(Execute(0x11, 0, EfiSmbusQuickRead, false, nullptr, nullptr), EFI_SUCCESS);
  ExpectControllerLeftClean();

  auto hobs = foundation_->GuidHobs(SmbusDeviceMapHobGuid);
  ASSERT_EQ(hobs.size(), 1u);
  EXPECT_EQ(hobs[0]->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 40);
  EXPECT_EQ(std::memcmp(hobs[0] + 1, map.data(), 40), 0);

  // A directed assignment adds a device; the map is not published again.
  auto extra = std::make_shared<sim::ArpDevice>(sim::MakeArpUdid(0x80, 0x7777, 0, 0));
  smbus().Attach(extra);
  EFI_SMBUS_UDID udid{};  // the UDID goes over the wire most significant byte first
  for (size_t i = 0; i < 16; ++i) reinterpret_cast<uint8_t *>(&udid)[15 - i] = extra->udid().bytes[i];
  EXPECT_EQ(udid.VendorId, 0x7777);
  EFI_SMBUS_DEVICE_ADDRESS given{};
  EFI_STATUS status = EFI_NOT_STARTED;
  Run([&] { status = ppi_->ArpDevice(ppi_, 0, &udid, &given); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(given.SmbusDeviceAddress, 0x12u);
  EXPECT_EQ(extra->address(), 0x12);
  EXPECT_EQ(Map().size(), 3u);
  EXPECT_EQ(foundation_->GuidHobs(SmbusDeviceMapHobGuid).size(), 1u);
  EXPECT_TRUE(smbus().violations.empty());
}

// The first free address skips mapped, fixed and reserved addresses: never 0x28 or 0x61.
TEST_F(SmbusBoard, ArpNeverHandsOutReservedAddresses) {
  struct Case {
    const char *name;
    uint8_t fixedFrom, fixedTo;  // 7-bit range listed as fixed addresses (0 to 0: none)
    UINTN expected;
  } cases[] = {{"nothing fixed", 0, 0, 0x10}, {"0x10-0x27 fixed", 0x10, 0x27, 0x29}, {"0x10-0x60 fixed", 0x10, 0x60, 0x62}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PowerOn();
    uint8_t count = 0;
    for (unsigned a = c.fixedFrom; c.fixedTo != 0 && a <= c.fixedTo; ++a)
      platform_.policy().SetU8(SmbusConfigGuid, offsetof(SmbusConfig, FixedAddresses) + count++, uint8_t(a << 1));
    platform_.policy().SetU8(SmbusConfigGuid, offsetof(SmbusConfig, FixedAddressCount), count);
    ASSERT_EQ(Install(), EFI_SUCCESS);
    ASSERT_EQ(ArpAll(), EFI_SUCCESS);
    ASSERT_FALSE(Map().empty());
    EXPECT_EQ(Map()[0].SmbusDeviceAddress.SmbusDeviceAddress, c.expected);
  }
}

// A device that keeps its fixed address, one that refuses its address (asked again and
// again until the rounds run out), one whose reply is short (it wins the arbitration of
// the byte count and ends the resolution), one with a wrong PEC (ends it once the good
// devices are resolved).
TEST_F(SmbusBoard, ArpWithFaultyDevices) {
  struct Case {
    const char *name;
    sim::ArpDevice::Fault fault;
    size_t mapped;
    uint32_t asked;  // Get UDID replies the faulty device won
  } cases[] = {
      {"refuses its address", sim::ArpDevice::Fault::RefusesAddress, 2, 6},
      {"short UDID reply", sim::ArpDevice::Fault::ShortUdid, 0, 1},
      {"wrong PEC", sim::ArpDevice::Fault::BadPec, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PowerOn();
    auto faulty = std::make_shared<sim::ArpDevice>(sim::MakeArpUdid(0x80, 0x6000, 1, 1), sim::ArpDevice::kNoAddress,
                                                   c.fault);
    smbus().Attach(faulty);
    ASSERT_EQ(Install(), EFI_SUCCESS);
    EXPECT_EQ(ArpAll(), EFI_SUCCESS);
    EXPECT_EQ(Map().size(), c.mapped);
    EXPECT_EQ(faulty->udidReplies, c.asked);
    EXPECT_EQ(faulty->address(), sim::ArpDevice::kNoAddress);
    ExpectControllerLeftClean();
  }
}

TEST_F(SmbusBoard, ArpKeepsAFixedAddressAndFindsNoDevicesOnAnEmptyBus) {
  auto fixed = std::make_shared<sim::ArpDevice>(sim::MakeArpUdid(0x00, 0x5A50, 9, 9), 0x30);
  smbus().Attach(fixed);
  ASSERT_EQ(Install(), EFI_SUCCESS);
  ASSERT_EQ(ArpAll(), EFI_SUCCESS);
  std::vector<EFI_SMBUS_DEVICE_MAP> map = Map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].SmbusDeviceAddress.SmbusDeviceAddress, 0x30u);  // fixed: the lowest UDID, its own address
  EXPECT_EQ(fixed->address(), 0x30);

  // No ARP-capable device: the prepare is not acknowledged, nothing mapped, no HOB.
  sim::SimSettingValues none{{"smbus-arp-devices", 0}};
  machine_.SetSimSettings(none);
  PowerOn();
  ASSERT_EQ(Install(), EFI_SUCCESS);
  EXPECT_EQ(ArpAll(), EFI_SUCCESS);
  EXPECT_TRUE(Map().empty());
  EXPECT_TRUE(foundation_->GuidHobs(SmbusDeviceMapHobGuid).empty());
}

}  // namespace

// ---- SPD over the SMBus ------------------------------------------------------------------------

namespace {

sim::SpdImage LoadImage(const std::string &name) {
  sim::SpdImage image{};
  std::string error;
  EXPECT_TRUE(sim::LoadSpdFile(std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/" + name, image, error)) << error;
  return image;
}

}  // namespace

// Once the SMBus2 PPI is installed (here as the south-bridge flow will install it) the
// platform reads the SPD EEPROMs through it, and the boot decodes the same DIMMs as from
// the images directly.
TEST(SmbusBoot, SpdOverTheSmbusGivesTheImagesDimms) {
  struct Case {
    const char *name;
    std::map<std::pair<int, int>, sim::SpdImage> spd;
  } cases[] = {
      {"the board's DDR4 UDIMMs", {}},
      {"DDR3 on both channels", {{{0, 0}, LoadImage("ddr3-udimm-8g-2rx8-1333-oc1600.bin")},
                                 {{1, 0}, LoadImage("ddr3-udimm-8g-2rx8-1333-oc1600.bin")}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootOptions direct;
    direct.spd = c.spd;
    sim::BootOptions overSmbus = direct;
    EFI_STATUS installed = EFI_NOT_STARTED;
    overSmbus.afterPolicy = [&](sim::Platform &p) {
      installed = sim::CallModule(
          [&] { return InitSmbusController(static_cast<const SiliconPolicy *>(p.policy().Interface())); });
    };
    const sim::BootResult a = sim::Boot(direct);
    const sim::BootResult b = sim::Boot(overSmbus);
    EXPECT_EQ(installed, EFI_SUCCESS);
    ASSERT_FALSE(b.platform->spdReads.empty());
    for (const sim::SpdReadRecord &r : a.platform->spdReads) EXPECT_FALSE(r.overSmbus);
    for (const sim::SpdReadRecord &r : b.platform->spdReads) {
      EXPECT_TRUE(r.overSmbus);
      EXPECT_GE(r.listUsed, 0);
    }
    ASSERT_FALSE(b.platform->dimms.empty());
    EXPECT_EQ(sim::FormatDimmTable(b.platform->dimms), sim::FormatDimmTable(a.platform->dimms));
    EXPECT_EQ(b.ReachedInstallPeiMemory(), a.ReachedInstallPeiMemory());
    EXPECT_EQ(b.SavedTrainingDataRecord(), a.SavedTrainingDataRecord());  // the modules' identity bytes too
    EXPECT_GT(b.hardware.smbusModel->transactions.size(), 2u);
    EXPECT_TRUE(b.hardware.smbusModel->violations.empty());
  }
}
