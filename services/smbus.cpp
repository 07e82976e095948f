// SMBus controller set-up and the SMBus2 PPI's slots. The transactions are in
// smbus_transaction.cpp, address resolution in smbus_arp.cpp.
#include "services/smbus.h"

#include "base/base.h"
#include "guids.h"

// Reads the register on each call, so the result follows the base the controller has now, not the
// one noted in the private record.
UINT16 GetSmbusIoBase() {
  return static_cast<UINT16>(PciRead32(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_IO_BASE) &
                             SMBUS_IO_BASE_MASK);
}

// Fills memory only and touches no hardware, so it can run before the controller is set up.
void FillSmbusPrivate(SmbusPrivate *Private, const SmbusConfig *Config) {
  Private->Signature = SMBUS_PRIVATE_SIGNATURE;
  Private->IoBase = Config->IoBase;
  Private->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Private->Descriptor.Guid = &gEfiPeiSmbus2PpiGuid;
  // The descriptor points into the record that holds it, so the record must stay at its address
  // once installed. Having the interface inside the record is also what lets the slots get from
  // This back to it.
  Private->Descriptor.Ppi = &Private->Ppi;
  Private->Ppi.Execute = SmbusPpiExecute;
  Private->Ppi.ArpDevice = SmbusPpiArpDevice;
  Private->Ppi.GetArpMap = SmbusPpiGetArpMap;
  Private->Ppi.Notify = SmbusPpiNotify;
  // The pool memory is not zeroed. The device map and the notify table stay unset, and their
  // counts alone say how many entries are valid.
  Private->DeviceCount = 0;
  // The count comes from the platform; the list never holds more than its 128 bytes.
  const UINT8 count = Config->FixedAddressCount;
  Private->FixedAddressCount = count > SMBUS_FIXED_ADDRESS_LIST ? SMBUS_FIXED_ADDRESS_LIST : count;
  CopyMem(Private->FixedAddresses, Config->FixedAddresses, SMBUS_FIXED_ADDRESS_LIST);
  // This gates address resolution, the device map and host notify. Plain transactions through
  // Execute work without it.
  Private->Enabled = (Config->Flags & SMBUS_CONFIG_SERVICES_ENABLE) != 0 ? 1 : 0;
  Private->NotifyCount = 0;
}
static_assert((EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0x80000010u);

// The configuration checks and the allocation come before the first register write, so those
// failures leave the controller as it was. The PPI is installed last, when the controller is ready
// for callers.
EFI_STATUS InitSmbusController(const SiliconPolicy *Policy) {
  void *block = nullptr;
  if (EFI_ERROR(FindConfigBlock(Policy, &SmbusConfigGuid, &block))) return EFI_NOT_FOUND;
  const auto *config = static_cast<const SmbusConfig *>(block);
  // Base 0 would put the controller on the DMA controller's ports.
  const UINT32 base = config->IoBase & SMBUS_IO_BASE_MASK;
  if (base == 0) return EFI_INVALID_PARAMETER;

  void *pool = nullptr;
  if (EFI_ERROR(PeiServicesAllocatePool(sizeof(SmbusPrivate), &pool)) || pool == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *record = static_cast<SmbusPrivate *>(pool);
  FillSmbusPrivate(record, config);

  PciWrite32(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_TIMING, SMBUS_TIMING_VALUE);
  // Only the base field changes; the register's other bits stay as they are.
  const UINT32 old = PciRead32(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_IO_BASE);
  PciWrite32(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_IO_BASE, (old & ~SMBUS_IO_BASE_MASK) | base);
  // Bit 0 of the PCI command register turns on I/O decoding. It is set after the base is written,
  // so the controller starts to answer at the right ports.
  PciWrite8(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_COMMAND,
            static_cast<UINT8>(PciRead8(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_COMMAND) | 1));

  UINT8 host = PciRead8(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_HOST_CONFIG);
  // A clear flag does not clear bit 4; the bit then stays as the register had it.
  if ((config->Flags & SMBUS_CONFIG_HOST_BIT4) != 0) host |= SMBUS_HOST_CONFIG_BIT4;
  host |= SMBUS_HOST_CONFIG_BIT3;
  host = static_cast<UINT8>((host & ~SMBUS_HOST_CONFIG_ENABLE_MASK) | SMBUS_HOST_CONFIG_ENABLE);
  PciWrite8(SMBUS_BUS, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_REG_HOST_CONFIG, host);

  // Status bits are cleared by writing ones to them. This needs the I/O decoding and the host
  // enable from the steps above.
  IoWrite8(static_cast<UINT16>(base + SMBUS_IO_HOST_STATUS), SMBUS_STATUS_ALL);
  return PeiServicesInstallPpi(&record->Descriptor);
}

// ---- The PPI's slots ----------------------------------------------------------------------

EFI_STATUS EFIAPI SmbusPpiExecute(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                  EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                                  BOOLEAN PecCheck, UINTN *Length, void *Buffer) {
  const EFI_STATUS status = ExecuteSmbusTransaction(Command, Operation, static_cast<UINT8>(SlaveAddress.SmbusDeviceAddress),
                                                    PecCheck, Length, Buffer);
  // Host notifies are polled, not taken by interrupt: they are looked for after each transaction
  // and each new registration. The status returned is that of the transaction, whatever the
  // dispatch finds.
  DispatchSmbusHostNotify(SmbusPrivateFromPpi(This));
  return status;
}

void DispatchSmbusHostNotify(SmbusPrivate *Private) {
  // With nobody registered the ports are not read, and a pending notify stays pending until the
  // first registration.
  if (Private->Enabled == 0 || Private->NotifyCount == 0) return;
  const UINT16 base = GetSmbusIoBase();
  if ((IoRead8(static_cast<UINT16>(base + SMBUS_IO_NOTIFY_STATUS)) & SMBUS_NOTIFY_STATUS_PENDING) == 0) return;
  // The address sits in bits 7:1 of the register, so 0x86 stands for device 0x43.
  const UINT32 address = IoRead8(static_cast<UINT16>(base + SMBUS_IO_NOTIFY_ADDRESS)) >> 1;
  // The two data bytes form one 16-bit value: high 0x12 and low 0x34 give 0x1234.
  const UINT32 data = static_cast<UINT32>(IoRead8(static_cast<UINT16>(base + SMBUS_IO_NOTIFY_DATA_HIGH))) << 8 |
                      IoRead8(static_cast<UINT16>(base + SMBUS_IO_NOTIFY_DATA_LOW));
  EFI_SMBUS_DEVICE_ADDRESS from = {};
  from.SmbusDeviceAddress = address;
  for (UINT32 i = 0; i < Private->NotifyCount; ++i) {
    const SmbusNotifyRegistration &r = Private->Notify[i];
    // A notify carries 16 data bits, so just the low 16 of the registered value are compared. The
    // loop does not stop at a match; each matching registration is called.
    if ((r.Address & SMBUS_NO_ADDRESS) == address && (r.Data & 0xFFFF) == data) r.Function(&Private->Ppi, from, data);
  }
  // Writing the pending bit back clears it, even when no registration matched; otherwise the next
  // poll would deliver the same notify again. It comes after the address and data reads, since a
  // further notify may replace them.
  IoWrite8(static_cast<UINT16>(base + SMBUS_IO_NOTIFY_STATUS), SMBUS_NOTIFY_STATUS_PENDING);
}

EFI_STATUS EFIAPI SmbusPpiNotify(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, UINTN Data,
                                 EFI_PEI_SMBUS_NOTIFY2_FUNCTION NotifyFunction) {
  SmbusPrivate *record = SmbusPrivateFromPpi(This);
  if (record->Enabled == 0) return EFI_UNSUPPORTED;
  if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
  if (record->NotifyCount >= SMBUS_MAX_NOTIFY) return EFI_OUT_OF_RESOURCES;
  // Entries are only appended and duplicates are not looked for, so a function registered twice
  // for the same address and data is called twice.
  SmbusNotifyRegistration &r = record->Notify[record->NotifyCount++];
  r.Address = SlaveAddress.SmbusDeviceAddress;
  r.Data = Data;
  r.Function = NotifyFunction;
  // A notify that was already waiting can reach the new function before this call returns.
  DispatchSmbusHostNotify(record);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmbusPpiGetArpMap(const EFI_PEI_SMBUS2_PPI *This, UINTN *Length,
                                    EFI_SMBUS_DEVICE_MAP **SmbusDeviceMap) {
  SmbusPrivate *record = SmbusPrivateFromPpi(This);
  if (record->Enabled == 0) return EFI_UNSUPPORTED;
  if (Length == nullptr || SmbusDeviceMap == nullptr) return EFI_INVALID_PARAMETER;
  *Length = record->DeviceCount * sizeof(EFI_SMBUS_DEVICE_MAP);
  *SmbusDeviceMap = record->DeviceMap;
  // The caller gets a pointer to the record's own map, not a copy, and must not free it. The
  // length is in bytes, and 0 while no device has been resolved.
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmbusPpiArpDevice(const EFI_PEI_SMBUS2_PPI *This, BOOLEAN ArpAll, EFI_SMBUS_UDID *SmbusUdid,
                                    EFI_SMBUS_DEVICE_ADDRESS *SlaveAddress) {
  SmbusPrivate *record = SmbusPrivateFromPpi(This);
  if (record->Enabled == 0) return EFI_UNSUPPORTED;
  // The count from before the call is what later shows whether this call resolved the first
  // devices.
  const UINT8 before = record->DeviceCount;
  EFI_STATUS status;
  // Resolving all devices uses neither pointer, so null is accepted for both in that case only.
  if (ArpAll) {
    status = SmbusArpAllDevices(record);
  } else if (SmbusUdid == nullptr || SlaveAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  } else {
    status = SmbusArpOneDevice(record, SmbusUdid, SlaveAddress);
  }
  if (EFI_ERROR(status)) return status;
  // The map is published once, when the first devices have their addresses; it is the
  // map of the controller this call was made on.
  if (before == 0 && record->DeviceCount != 0) {
    // The HOB takes a copy of the map as it is now, so devices resolved by later calls do not
    // appear in it.
    BuildGuidDataHob(&SmbusDeviceMapHobGuid, record->DeviceMap, record->DeviceCount * sizeof(EFI_SMBUS_DEVICE_MAP));
  }
  return EFI_SUCCESS;
}
