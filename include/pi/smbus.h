// PI SMBus types and the SMBus2 PPI (IA-32 layout).
#pragma once

#include "pi/pei.h"

// Falling field sizes keep the record free of padding: one 4-byte field, five 2-byte fields and
// two single bytes make 16. The fields are native little-endian integers, not the byte order seen
// on the bus.
struct EFI_SMBUS_UDID {
  UINT32 VendorSpecificId;
  UINT16 SubsystemDeviceId;
  UINT16 SubsystemVendorId;
  UINT16 Interface;
  UINT16 DeviceId;
  UINT16 VendorId;
  UINT8 VendorRevision;
  UINT8 DeviceCapabilities;
};
static_assert(sizeof(EFI_SMBUS_UDID) == 16);
static_assert(offsetof(EFI_SMBUS_UDID, SubsystemDeviceId) == 4);
static_assert(offsetof(EFI_SMBUS_UDID, SubsystemVendorId) == 6);
static_assert(offsetof(EFI_SMBUS_UDID, Interface) == 8);
static_assert(offsetof(EFI_SMBUS_UDID, DeviceId) == 10);
static_assert(offsetof(EFI_SMBUS_UDID, VendorId) == 12);
static_assert(offsetof(EFI_SMBUS_UDID, VendorRevision) == 14);
static_assert(offsetof(EFI_SMBUS_UDID, DeviceCapabilities) == 15);

// Bits 0-6 hold the unshifted 7-bit slave address; passed by value.
struct EFI_SMBUS_DEVICE_ADDRESS {
  // An address written with its read/write bit has to be shifted right first: 0xA0 becomes 0x50.
  // Assigned unshifted, it would be cut to seven bits and give 0x20.
  UINTN SmbusDeviceAddress : 7;
  // Fills the word to 32 bits so the structure travels as one 4-byte stack argument; zero it when
  // building an address.
  UINTN Reserved : 25;
};
static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == 4);

struct EFI_SMBUS_DEVICE_MAP {
  EFI_SMBUS_DEVICE_ADDRESS SmbusDeviceAddress;
  EFI_SMBUS_UDID SmbusDeviceUdid;
};
static_assert(sizeof(EFI_SMBUS_DEVICE_MAP) == 20);
static_assert(offsetof(EFI_SMBUS_DEVICE_MAP, SmbusDeviceUdid) == 4);

using EFI_SMBUS_DEVICE_COMMAND = UINTN;

// The numbers cross the PPI boundary and must stay fixed. From 0 to 9, even values receive and odd
// values send; the two process calls do both in one transaction.
enum EFI_SMBUS_OPERATION : UINT32 {
  EfiSmbusQuickRead = 0,
  EfiSmbusQuickWrite = 1,
  EfiSmbusReceiveByte = 2,
  EfiSmbusSendByte = 3,
  EfiSmbusReadByte = 4,
  EfiSmbusWriteByte = 5,
  EfiSmbusReadWord = 6,
  EfiSmbusWriteWord = 7,
  EfiSmbusReadBlock = 8,
  EfiSmbusWriteBlock = 9,
  EfiSmbusProcessCall = 10,
  EfiSmbusBWBRProcessCall = 11,
};

// Needed because the callback type names the PPI while the PPI's Notify member takes that
// callback.
struct EFI_PEI_SMBUS2_PPI;

using EFI_PEI_SMBUS_NOTIFY2_FUNCTION = EFI_STATUS(EFIAPI *)(const EFI_PEI_SMBUS2_PPI *SmbusPpi,
                                                            EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                                            UINTN Data);

struct EFI_PEI_SMBUS2_PPI {
  // Receives the interface itself as first argument instead of the PEI services table. Length is
  // passed by address, so the call can report a size through it.
  EFI_STATUS(EFIAPI *Execute)(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                              EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                              BOOLEAN PecCheck, UINTN *Length, void *Buffer);
  EFI_STATUS(EFIAPI *ArpDevice)(const EFI_PEI_SMBUS2_PPI *This, BOOLEAN ArpAll,
                                EFI_SMBUS_UDID *SmbusUdid, EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress);
  // The double pointer hands back the address of a map, so the caller supplies a pointer variable
  // and not the array.
  EFI_STATUS(EFIAPI *GetArpMap)(const EFI_PEI_SMBUS2_PPI *This, UINTN *Length,
                                EFI_SMBUS_DEVICE_MAP **SmbusDeviceMap);
  EFI_STATUS(EFIAPI *Notify)(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                             UINTN Data, EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction);
  // Held by value, so it fills the 16 bytes after the four function pointers and brings the size
  // to 32.
  EFI_GUID Identifier;
};
static_assert(sizeof(EFI_PEI_SMBUS2_PPI) == 32);
static_assert(offsetof(EFI_PEI_SMBUS2_PPI, ArpDevice) == 4);
static_assert(offsetof(EFI_PEI_SMBUS2_PPI, GetArpMap) == 8);
static_assert(offsetof(EFI_PEI_SMBUS2_PPI, Notify) == 12);
static_assert(offsetof(EFI_PEI_SMBUS2_PPI, Identifier) == 16);
