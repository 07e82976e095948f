// The chipset's SMBus host controller (PCI 0:31.4) and the PI SMBus2 PPI the module
// installs for it: Execute, ArpDevice, GetArpMap and Notify with the PI semantics and
// status codes. The south-bridge flow programs the controller from the SmbusConfig block
// and installs the PPI (InitSmbusController); every later transaction, address
// resolution and host-notify dispatch goes through the private record behind the PPI.
#pragma once

#include "memory/core/config_block.h"
#include "pi/pei.h"
#include "pi/smbus.h"

// ---- The controller ---------------------------------------------------------------------
constexpr UINTN SMBUS_BUS = 0;
constexpr UINTN SMBUS_DEVICE = 31;
constexpr UINTN SMBUS_FUNCTION = 4;
// Configuration registers.
constexpr UINTN SMBUS_REG_COMMAND = 0x04;      // bit 0 I/O decode
constexpr UINTN SMBUS_REG_IO_BASE = 0x20;      // bits 15:5 the I/O base
constexpr UINTN SMBUS_REG_HOST_CONFIG = 0x40;  // byte
constexpr UINTN SMBUS_REG_TIMING = 0x64;
constexpr UINT32 SMBUS_IO_BASE_MASK = 0xFFE0;
constexpr UINT32 SMBUS_TIMING_VALUE = 0x0A0A0000;
constexpr UINT8 SMBUS_HOST_CONFIG_ENABLE_MASK = 0x07;  // bits 2:0
constexpr UINT8 SMBUS_HOST_CONFIG_ENABLE = 0x01;
constexpr UINT8 SMBUS_HOST_CONFIG_BIT3 = 0x08;   // always set
constexpr UINT8 SMBUS_HOST_CONFIG_BIT4 = 0x10;   // set when SmbusConfig asks for it

// I/O registers, offsets from the I/O base.
constexpr UINT16 SMBUS_IO_HOST_STATUS = 0x00;
constexpr UINT16 SMBUS_IO_HOST_CONTROL = 0x02;
constexpr UINT16 SMBUS_IO_COMMAND = 0x03;
constexpr UINT16 SMBUS_IO_ADDRESS = 0x04;  // address << 1 | read
constexpr UINT16 SMBUS_IO_DATA0 = 0x05;
constexpr UINT16 SMBUS_IO_DATA1 = 0x06;
constexpr UINT16 SMBUS_IO_BLOCK_DATA = 0x07;
constexpr UINT16 SMBUS_IO_AUX_STATUS = 0x0C;
constexpr UINT16 SMBUS_IO_AUX_CONTROL = 0x0D;
constexpr UINT16 SMBUS_IO_NOTIFY_STATUS = 0x10;
constexpr UINT16 SMBUS_IO_NOTIFY_ADDRESS = 0x14;
constexpr UINT16 SMBUS_IO_NOTIFY_DATA_LOW = 0x16;
constexpr UINT16 SMBUS_IO_NOTIFY_DATA_HIGH = 0x17;

// Host status bits.
constexpr UINT8 SMBUS_STATUS_BUSY = 1u << 0;
constexpr UINT8 SMBUS_STATUS_DONE = 1u << 1;
constexpr UINT8 SMBUS_STATUS_DEVICE_ERROR = 1u << 2;
constexpr UINT8 SMBUS_STATUS_BUS_ERROR = 1u << 3;  // a collision
constexpr UINT8 SMBUS_STATUS_IN_USE = 1u << 6;
constexpr UINT8 SMBUS_STATUS_BYTE_DONE = 1u << 7;
constexpr UINT8 SMBUS_STATUS_ALL = 0xFF;
// Host control bits and the command codes in bits 4:2.
constexpr UINT8 SMBUS_CONTROL_LAST_BYTE = 1u << 5;
constexpr UINT8 SMBUS_CONTROL_START = 1u << 6;
constexpr UINT8 SMBUS_CODE_QUICK = 0x00;
constexpr UINT8 SMBUS_CODE_BYTE = 0x04;
constexpr UINT8 SMBUS_CODE_BYTE_DATA = 0x08;
constexpr UINT8 SMBUS_CODE_WORD_DATA = 0x0C;
constexpr UINT8 SMBUS_CODE_PROCESS_CALL = 0x10;
constexpr UINT8 SMBUS_CODE_BLOCK = 0x14;
constexpr UINT8 SMBUS_CODE_I2C_READ = 0x18;
constexpr UINT8 SMBUS_CODE_BLOCK_PROCESS_CALL = 0x1C;
// Auxiliary status and control bits; host-notify status.
constexpr UINT8 SMBUS_AUX_STATUS_CRC_ERROR = 1u << 0;
constexpr UINT8 SMBUS_AUX_CONTROL_AUTO_PEC = 1u << 0;
constexpr UINT8 SMBUS_AUX_CONTROL_BLOCK_BUFFER = 1u << 1;  // the 32-byte block buffer
constexpr UINT8 SMBUS_NOTIFY_STATUS_PENDING = 1u << 0;

constexpr UINT32 SMBUS_BLOCK_BUFFER_SIZE = 32;  // the longest block, in and out
constexpr UINT32 SMBUS_I2C_READ_MAX = 256;
// Waits: 10 us between polls, 100000 polls (1 s) for a transaction, 100 (1 ms) per I2C
// byte; a collision is retried until three attempts in all have been made.
constexpr UINTN SMBUS_POLL_MICROSECONDS = 10;
constexpr UINT32 SMBUS_TRANSACTION_POLLS = 100000;
constexpr UINT32 SMBUS_BYTE_POLLS = 100;
constexpr UINT32 SMBUS_ATTEMPTS = 3;

// ---- Address resolution -----------------------------------------------------------------
constexpr UINT8 SMBUS_DEFAULT_ADDRESS = 0x61;  // where every ARP command goes
constexpr UINT8 SMBUS_ARP_PREPARE = 0x01;
constexpr UINT8 SMBUS_ARP_GET_UDID = 0x03;
constexpr UINT8 SMBUS_ARP_ASSIGN_ADDRESS = 0x04;
constexpr UINT32 SMBUS_ARP_UDID_REPLY = 17;  // 16 UDID bytes and the current address
constexpr UINT8 SMBUS_NO_ADDRESS = 0x7F;     // a device without an address reports this
constexpr UINT8 SMBUS_FIRST_ASSIGNED_ADDRESS = 3;
constexpr UINT8 SMBUS_LAST_ASSIGNED_ADDRESS = 0x7E;
constexpr UINT8 SMBUS_UDID_CAPABILITY_TYPE_MASK = 0xC0;  // bits 7:6: 00 a fixed address
constexpr UINT32 SMBUS_MAX_DEVICES = 8;
constexpr UINT32 SMBUS_MAX_NOTIFY = 8;
// A call of SmbusArpAllDevices asks at most this many times for a UDID, skipped
// devices included: a device that never takes its address cannot keep it going.
constexpr UINT32 SMBUS_ARP_MAX_ROUNDS = SMBUS_MAX_DEVICES;
// The addresses ARP never hands out, as 8-bit values (address << 1).
constexpr UINT32 SMBUS_RESERVED_ADDRESS_COUNT = 38;
inline constexpr UINT8 SmbusReservedAddresses[SMBUS_RESERVED_ADDRESS_COUNT] = {
    0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x18, 0x50, 0x6E, 0xC2, 0xF0, 0xF2, 0xF4, 0xF6, 0xF8, 0xFA,
    0xFC, 0xFE, 0x12, 0x14, 0x16, 0x58, 0x5A, 0x80, 0x82, 0x84, 0x86, 0x88, 0x90, 0x92, 0x94, 0x96, 0x1A, 0x1C, 0x1E};

// ---- Records ----------------------------------------------------------------------------
constexpr UINT32 SMBUS_FIXED_ADDRESS_LIST = 128;

#pragma pack(push, 1)

// The SMBus config block of the silicon policy.
struct SmbusConfig {
  ConfigBlockHeader Header;                        // 0x00
  UINT32 Flags;                                    // 0x1C  SMBUS_CONFIG_*
  UINT16 IoBase;                                   // 0x20
  UINT8 Reserved;                                  // 0x22
  UINT8 FixedAddressCount;                         // 0x23
  UINT8 FixedAddresses[SMBUS_FIXED_ADDRESS_LIST];  // 0x24  8-bit addresses (address << 1)
};

struct SmbusNotifyRegistration {
  UINT32 Address;  // bits 6:0
  UINT32 Data;
  EFI_PEI_SMBUS_NOTIFY2_FUNCTION Function;
};

// What the PPI's interface pointer sits in: from pool, filled by FillSmbusPrivate.
struct SmbusPrivate {
  UINT32 Signature;                                          // 0    SMBUS_PRIVATE_SIGNATURE
  UINT32 IoBase;                                             // 4    SmbusConfig IoBase
  EFI_PEI_PPI_DESCRIPTOR Descriptor;                         // 8
  EFI_PEI_SMBUS2_PPI Ppi;                                    // 20   its Identifier is not written
  UINT8 DeviceCount;                                         // 52
  UINT8 Reserved0[3];                                        // 53
  EFI_SMBUS_DEVICE_MAP DeviceMap[SMBUS_MAX_DEVICES];         // 56
  UINT8 FixedAddressCount;                                   // 216
  UINT8 FixedAddresses[SMBUS_FIXED_ADDRESS_LIST];            // 217
  UINT8 Enabled;                                             // 345  ARP, map and notify allowed
  UINT8 NotifyCount;                                         // 346
  UINT8 Reserved1;                                           // 347
  SmbusNotifyRegistration Notify[SMBUS_MAX_NOTIFY];          // 348
};

#pragma pack(pop)

static_assert(offsetof(SmbusConfig, Flags) == 28);
static_assert(offsetof(SmbusConfig, IoBase) == 32);
static_assert(offsetof(SmbusConfig, FixedAddressCount) == 35);
static_assert(offsetof(SmbusConfig, FixedAddresses) == 36);
static_assert(sizeof(SmbusConfig) == 164);
static_assert(sizeof(SmbusNotifyRegistration) == 12);
static_assert(offsetof(SmbusPrivate, IoBase) == 4);
static_assert(offsetof(SmbusPrivate, Descriptor) == 8);
static_assert(offsetof(SmbusPrivate, Ppi) == 20);
static_assert(offsetof(SmbusPrivate, Ppi) + offsetof(EFI_PEI_SMBUS2_PPI, Identifier) == 36);
static_assert(offsetof(SmbusPrivate, DeviceCount) == 52);
static_assert(offsetof(SmbusPrivate, DeviceMap) == 56);
static_assert(offsetof(SmbusPrivate, FixedAddressCount) == 216);
static_assert(offsetof(SmbusPrivate, FixedAddresses) == 217);
static_assert(offsetof(SmbusPrivate, Enabled) == 345);
static_assert(offsetof(SmbusPrivate, NotifyCount) == 346);
static_assert(offsetof(SmbusPrivate, Notify) == 348);
static_assert(sizeof(SmbusPrivate) == 444);

constexpr UINT32 SMBUS_PRIVATE_SIGNATURE = 0x626D7377;  // "wsmb"
constexpr UINT32 SMBUS_CONFIG_SERVICES_ENABLE = 1u << 1;   // ARP, map and notify
constexpr UINT32 SMBUS_CONFIG_HOST_BIT4 = 1u << 3;         // host configuration bit 4

inline SmbusPrivate *SmbusPrivateFromPpi(const EFI_PEI_SMBUS2_PPI *This) {
  return reinterpret_cast<SmbusPrivate *>(reinterpret_cast<UINTN>(This) - offsetof(SmbusPrivate, Ppi));
}

// ---- Set-up -----------------------------------------------------------------------------
// Programs the controller from the SmbusConfig block and installs the SMBus2 PPI.
// EFI_SUCCESS, or the install's error; EFI_NOT_FOUND without the block and
// EFI_INVALID_PARAMETER for an I/O base of 0 (nothing touched either way);
// EFI_OUT_OF_RESOURCES when the record cannot be allocated.
EFI_STATUS InitSmbusController(const SiliconPolicy *Policy);
// Signature, base, descriptor, the four slots, empty map and registrations, the fixed
// addresses (at most the 128 the list holds) and the enable flag.
void FillSmbusPrivate(SmbusPrivate *Private, const SmbusConfig *Config);

// ---- The PPI's slots ----------------------------------------------------------------------
EFI_STATUS EFIAPI SmbusPpiExecute(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                  EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                                  BOOLEAN PecCheck, UINTN *Length, void *Buffer);
EFI_STATUS EFIAPI SmbusPpiArpDevice(const EFI_PEI_SMBUS2_PPI *This, BOOLEAN ArpAll, EFI_SMBUS_UDID *SmbusUdid,
                                    EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress);
EFI_STATUS EFIAPI SmbusPpiGetArpMap(const EFI_PEI_SMBUS2_PPI *This, UINTN *Length,
                                    EFI_SMBUS_DEVICE_MAP **SmbusDeviceMap);
EFI_STATUS EFIAPI SmbusPpiNotify(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, UINTN Data,
                                 EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);

// ---- Transactions -------------------------------------------------------------------------
// One transaction of a PI operation with the controller at config 0x20's base. Buffer
// holds what *Length says, except for the block process call, whose reply may be up to
// 32 bytes less the bytes sent: its buffer must hold 32 bytes. The controller is left
// with its status cleared and PEC off on every way out.
EFI_STATUS ExecuteSmbusTransaction(EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation, UINT8 Address,
                                   BOOLEAN PecCheck, UINTN *Length, void *Buffer);
// EFI_SUCCESS with the controller taken, or EFI_TIMEOUT when it is in use or busy.
EFI_STATUS CheckAndClearSmbusStatus();
// Calls the registrations that match a pending host notify, then clears it.
void DispatchSmbusHostNotify(SmbusPrivate *Private);
// The controller's I/O base, read from configuration space.
UINT16 GetSmbusIoBase();

// ---- Address resolution -----------------------------------------------------------------
EFI_STATUS SmbusArpGetUdid(EFI_SMBUS_DEVICE_MAP *Entry);
EFI_STATUS SmbusArpAssignAddress(const EFI_SMBUS_DEVICE_MAP *Entry);
EFI_STATUS SmbusArpAllDevices(SmbusPrivate *Private);
EFI_STATUS SmbusArpOneDevice(SmbusPrivate *Private, const EFI_SMBUS_UDID *Udid, EFI_SMBUS_DEVICE_ADDRESS *Address);
EFI_STATUS SmbusFindFreeAddress(const SmbusPrivate *Private, EFI_SMBUS_DEVICE_MAP *Entry);
BOOLEAN IsSmbusAddressFree(const SmbusPrivate *Private, UINT8 Address);
