// SMBus address resolution: every ARP command goes to the default address 0x61 with PEC.
// A UDID travels most significant byte first, the reverse of its byte order in memory.
#include "base/base.h"
#include "services/smbus.h"

namespace {

// A byte view of the UDID inside a map entry, so that the two copy loops below can index it
// backwards whatever fields the structure has.
UINT8 *UdidBytes(EFI_SMBUS_DEVICE_MAP *Entry) { return reinterpret_cast<UINT8 *>(&Entry->SmbusDeviceUdid); }
const UINT8 *UdidBytes(const EFI_SMBUS_DEVICE_MAP *Entry) {
  return reinterpret_cast<const UINT8 *>(&Entry->SmbusDeviceUdid);
}
constexpr UINT32 kUdidSize = sizeof(EFI_SMBUS_UDID);

}  // namespace

// Entry is written only after a whole reply has arrived, so a failed transaction leaves it as it
// was. Reply byte 0 lands in UDID byte 15 and reply byte 15 in UDID byte 0.
EFI_STATUS SmbusArpGetUdid(EFI_SMBUS_DEVICE_MAP *Entry) {
  UINT8 reply[SMBUS_ARP_UDID_REPLY];
  UINTN length = sizeof(reply);
  const EFI_STATUS status = ExecuteSmbusTransaction(SMBUS_ARP_GET_UDID, EfiSmbusReadBlock, SMBUS_DEFAULT_ADDRESS,
                                                    1, &length, reply);
  if (EFI_ERROR(status)) return status;
  // The block read sets length to the count the device sent. With fewer than 17 bytes the tail of
  // reply would be uninitialised stack.
  if (length != SMBUS_ARP_UDID_REPLY) return EFI_DEVICE_ERROR;
  UINT8 *udid = UdidBytes(Entry);
  for (UINT32 i = 0; i < kUdidSize; ++i) udid[kUdidSize - 1 - i] = reply[i];
  // The address travels in 8-bit form: 0xFE becomes 0x7F, which is SMBUS_NO_ADDRESS.
  Entry->SmbusDeviceAddress.SmbusDeviceAddress = reply[kUdidSize] >> 1;
  return EFI_SUCCESS;
}

// The inverse of SmbusArpGetUdid: the same 17-byte layout, built from an entry whose UDID and
// address must both be filled in already.
EFI_STATUS SmbusArpAssignAddress(const EFI_SMBUS_DEVICE_MAP *Entry) {
  UINT8 data[SMBUS_ARP_UDID_REPLY];
  const UINT8 *udid = UdidBytes(Entry);
  for (UINT32 i = 0; i < kUdidSize; ++i) data[i] = udid[kUdidSize - 1 - i];
  data[kUdidSize] = static_cast<UINT8>(Entry->SmbusDeviceAddress.SmbusDeviceAddress << 1);
  UINTN length = sizeof(data);
  return ExecuteSmbusTransaction(SMBUS_ARP_ASSIGN_ADDRESS, EfiSmbusWriteBlock, SMBUS_DEFAULT_ADDRESS, 1, &length,
                                 data);
}

// The slot at DeviceCount serves as scratch space: it joins the map only when the count goes up,
// so a skipped device's entry is overwritten in the next round.
EFI_STATUS SmbusArpAllDevices(SmbusPrivate *Private) {
  UINT8 prepare = SMBUS_ARP_PREPARE;
  UINTN length = 1;
  EFI_STATUS status =
      ExecuteSmbusTransaction(SMBUS_ARP_PREPARE, EfiSmbusSendByte, SMBUS_DEFAULT_ADDRESS, 1, &length, &prepare);
  if (status == EFI_DEVICE_ERROR) return EFI_SUCCESS;  // nobody answers: no ARP-capable device
  if (EFI_ERROR(status)) return status;

  // A device that refuses its address answers the next Get UDID again: the rounds are
  // bounded, skipped devices included.
  for (UINT32 round = 0; round < SMBUS_ARP_MAX_ROUNDS && Private->DeviceCount < SMBUS_MAX_DEVICES; ++round) {
    EFI_SMBUS_DEVICE_MAP *entry = &Private->DeviceMap[Private->DeviceCount];
    // A failed Get UDID, a timeout included, ends the enumeration as a success with the devices
    // found so far.
    if (EFI_ERROR(SmbusArpGetUdid(entry))) break;
    const UINT8 address = static_cast<UINT8>(entry->SmbusDeviceAddress.SmbusDeviceAddress);
    const bool fixed = (entry->SmbusDeviceUdid.DeviceCapabilities & SMBUS_UDID_CAPABILITY_TYPE_MASK) == 0;
    // A fixed-address device keeps the address it reports, even one on the reserved list; other
    // devices keep theirs only while it is free.
    if (address == SMBUS_NO_ADDRESS || (!fixed && !IsSmbusAddressFree(Private, address))) {
      if (EFI_ERROR(SmbusFindFreeAddress(Private, entry))) return EFI_OUT_OF_RESOURCES;
    }
    status = SmbusArpAssignAddress(entry);
    if (status == EFI_DEVICE_ERROR) continue;  // the device did not take it: skipped
    if (EFI_ERROR(status)) return status;
    ++Private->DeviceCount;
  }
  return EFI_SUCCESS;
}

// Needs no Prepare or Get UDID, since the caller supplies the UDID. Address is written, and the
// entry counted, only once the assignment has succeeded.
EFI_STATUS SmbusArpOneDevice(SmbusPrivate *Private, const EFI_SMBUS_UDID *Udid, EFI_SMBUS_DEVICE_ADDRESS *Address) {
  if (Private->DeviceCount >= SMBUS_MAX_DEVICES) return EFI_OUT_OF_RESOURCES;
  EFI_SMBUS_DEVICE_MAP *entry = &Private->DeviceMap[Private->DeviceCount];
  if (EFI_ERROR(SmbusFindFreeAddress(Private, entry))) return EFI_OUT_OF_RESOURCES;
  CopyMem(&entry->SmbusDeviceUdid, Udid, kUdidSize);
  const EFI_STATUS status = SmbusArpAssignAddress(entry);
  if (EFI_ERROR(status)) return status;
  ++Private->DeviceCount;
  Address->SmbusDeviceAddress = entry->SmbusDeviceAddress.SmbusDeviceAddress;
  return EFI_SUCCESS;
}

// Takes the lowest free address. Addresses 3 to 0x0F are all reserved (0x06 to 0x1E shifted), so
// with an empty map and no fixed addresses the first one given is 0x10.
EFI_STATUS SmbusFindFreeAddress(const SmbusPrivate *Private, EFI_SMBUS_DEVICE_MAP *Entry) {
  for (UINT8 address = SMBUS_FIRST_ASSIGNED_ADDRESS; address <= SMBUS_LAST_ASSIGNED_ADDRESS; ++address) {
    if (IsSmbusAddressFree(Private, address)) {
      Entry->SmbusDeviceAddress.SmbusDeviceAddress = address;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

BOOLEAN IsSmbusAddressFree(const SmbusPrivate *Private, UINT8 Address) {
  for (UINT32 i = 0; i < Private->DeviceCount; ++i) {
    if (Private->DeviceMap[i].SmbusDeviceAddress.SmbusDeviceAddress == Address) return 0;
  }
  // The device map holds 7-bit addresses, the fixed and reserved lists 8-bit ones, so only the
  // last two loops compare the shifted value.
  const UINT8 shifted = static_cast<UINT8>(Address << 1);
  for (UINT32 i = 0; i < Private->FixedAddressCount; ++i) {
    if (Private->FixedAddresses[i] == shifted) return 0;
  }
  for (UINT8 reserved : SmbusReservedAddresses) {
    if (reserved == shifted) return 0;
  }
  return 1;
}
