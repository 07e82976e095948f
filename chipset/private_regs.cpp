/*
 * Reaches the chipset's private registers by two routes: directly through a memory window, or by a
 * message sent through the config registers of the sideband function. Window writes end with a
 * flush read, and the AndThenOr helpers build on the window pair. The message route and
 * ReadHiddenDeviceByte both call ProbeHiddenDevice to make the function visible, then hide it
 * again if it was hidden before. The message registers are a single set, so one message must
 * finish before the next starts.
 */
#include "chipset/private_regs.h"

#include "base/base.h"

namespace {

constexpr UINTN SidebandConfigBase() {
  return PciExpressAddress(SIDEBAND_BUS, SIDEBAND_DEVICE, SIDEBAND_FUNCTION, 0);
}

bool OpcodeAccepted(UINT8 Opcode) {
  switch (Opcode) {
    case SIDEBAND_OP_MEMORY_READ:
    case SIDEBAND_OP_MEMORY_WRITE:
    case SIDEBAND_OP_CONFIG_READ:
    case SIDEBAND_OP_CONFIG_WRITE:
    case SIDEBAND_OP_PRIVATE_READ:
    case SIDEBAND_OP_PRIVATE_WRITE:
    case SIDEBAND_OP_GPIO_LOCK_UNLOCK:
      return true;
    default:
      return false;
  }
}

// Has to agree with OpcodeAccepted: a sending opcode added only there would go out with data 0,
// and its *Data would be overwritten as if it were a read.
bool OpcodeSendsData(UINT8 Opcode) {
  return Opcode == SIDEBAND_OP_MEMORY_WRITE || Opcode == SIDEBAND_OP_CONFIG_WRITE ||
         Opcode == SIDEBAND_OP_PRIVATE_WRITE || Opcode == SIDEBAND_OP_GPIO_LOCK_UNLOCK;
}

// Polls the status register until the busy bit is clear; false after the poll limit.
bool WaitSidebandIdle(UINTN Base) {
  return MmioPoll(Base + SIDEBAND_REG_STATUS, 2, SIDEBAND_STATUS_BUSY, 0, SIDEBAND_BUSY_POLL_LIMIT) != 0;
}

bool SizeAccepted(UINT32 Size) { return Size == 1 || Size == 2 || Size == 4; }

}  // namespace

// A size the window does not take is refused like a misaligned offset: reading nothing
// and reporting success would hand the caller a value that was never read.
EFI_STATUS ReadPrivateRegister(UINT8 Port, UINT16 Offset, UINT32 Size, UINT32 *Value) {
  // The size test comes first because the alignment mask works only for powers of two: offset
  // 0x3336 with size 4 leaves 2 and is refused. *Value is then untouched.
  if (Value == nullptr || !SizeAccepted(Size) || (Offset & (Size - 1)) != 0) return EFI_INVALID_PARAMETER;
  const UINTN address = PrivateRegisterAddress(Port, Offset);
  switch (Size) {
    case 1:
      *Value = MmioRead8(address);
      break;
    case 2:
      *Value = MmioRead16(address);
      break;
    default:
      *Value = MmioRead32(address);
      break;
  }
  return EFI_SUCCESS;
}

// Value is cut to Size bytes. The closing read of a fixed register cannot complete before the
// earlier posted write, so the write has taken effect when this returns.
EFI_STATUS WritePrivateRegister(UINT8 Port, UINT16 Offset, UINT32 Size, UINT32 Value) {
  if (!SizeAccepted(Size) || (Offset & (Size - 1)) != 0) return EFI_INVALID_PARAMETER;
  const UINTN address = PrivateRegisterAddress(Port, Offset);
  switch (Size) {
    case 1:
      MmioWrite8(address, static_cast<UINT8>(Value));
      break;
    case 2:
      MmioWrite16(address, static_cast<UINT16>(Value));
      break;
    default:
      MmioWrite32(address, Value);
      break;
  }
  (void)MmioRead32(PrivateRegisterAddress(PRIVATE_FLUSH_PORT, PRIVATE_FLUSH_OFFSET));
  return EFI_SUCCESS;
}

// The AND comes before the OR, so a bit set in OrMask ends up set whatever AndMask says. A
// misaligned offset fails in the read, before anything is written.
EFI_STATUS AndThenOrPrivateRegister32(UINT8 Port, UINT16 Offset, UINT32 AndMask, UINT32 OrMask) {
  UINT32 value = 0;
  const EFI_STATUS status = ReadPrivateRegister(Port, Offset, 4, &value);
  if (status != EFI_SUCCESS) return status;
  return WritePrivateRegister(Port, Offset, 4, (value & AndMask) | OrMask);
}

// Size 1 is aligned at every offset, so neither call can be refused and the statuses carry
// nothing.
void AndThenOrPrivateRegister8(UINT8 Port, UINT16 Offset, UINT8 AndMask, UINT8 OrMask) {
  UINT32 value = 0;
  (void)ReadPrivateRegister(Port, Offset, 1, &value);
  (void)WritePrivateRegister(Port, Offset, 1, (value & AndMask) | OrMask);
}

// Replaces all 16 bits rather than merging into them.
void SetPrivateRegisterC4() { (void)WritePrivateRegister(0xC4, 0x3334, 2, 1); }

// A hidden function reads as vendor id 0xFFFF. *Present tells the state before this call, not
// after: on 0 the function has just been unhidden, and the caller must write 1 to
// SIDEBAND_REG_HIDE when done.
EFI_STATUS ProbeHiddenDevice(UINTN ConfigBase, UINT8 *Present) {
  if (Present == nullptr) return EFI_INVALID_PARAMETER;
  *Present = MmioRead16(ConfigBase) != 0xFFFF ? 1 : 0;
  if (*Present == 0) MmioWrite8(ConfigBase + SIDEBAND_REG_HIDE, 0);
  return EFI_SUCCESS;
}

EFI_STATUS ReadHiddenDeviceByte(UINT8 *Value) {
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN base = SidebandConfigBase();
  UINT8 present = 0;
  (void)ProbeHiddenDevice(base, &present);
  *Value = MmioRead8(base + 0x60);
  if (present == 0) MmioWrite8(base + SIDEBAND_REG_HIDE, 1);
  return EFI_SUCCESS;
}

EFI_STATUS SendSidebandMessage(UINT8 Port, UINT8 Opcode, UINT64 Offset, UINT8 FunctionId, UINT32 *Data,
                               UINT8 *Response) {
  if (!OpcodeAccepted(Opcode) || Data == nullptr || Response == nullptr) return EFI_INVALID_PARAMETER;

  const UINTN base = SidebandConfigBase();
  UINT8 present = 0;
  (void)ProbeHiddenDevice(base, &present);

  // From here failures are recorded in status instead of returned, so that every path reaches the
  // hide step at the end.
  EFI_STATUS status = EFI_SUCCESS;
  if (!WaitSidebandIdle(base)) {
    status = EFI_DEVICE_ERROR;
  } else {
    *Response = SIDEBAND_RESPONSE_PENDING;
    // The offset is split: port 0xEF with offset 0x123452234 puts 0xEF002234 here and 0x12345 in
    // the extended register. Offset bits above 47 are dropped.
    MmioWrite32(base + SIDEBAND_REG_ADDRESS, static_cast<UINT32>(Port) << 24 | static_cast<UINT32>(Offset & 0xFFFF));
    MmioWrite32(base + SIDEBAND_REG_EXTENDED, static_cast<UINT32>(Offset >> 16));
    MmioWrite16(base + SIDEBAND_REG_STATUS,
                static_cast<UINT16>(static_cast<UINT16>(Opcode) << 8 | (MmioRead16(base + SIDEBAND_REG_STATUS) & 0x7F)));
    MmioWrite16(base + SIDEBAND_REG_ROUTING, static_cast<UINT16>(0xF000 | FunctionId));
    MmioWrite32(base + SIDEBAND_REG_DATA, OpcodeSendsData(Opcode) ? *Data : 0);

    // Setting the busy bit starts the message, so address, opcode, routing and data must all be in
    // place by now. The register is read again to keep the opcode.
    MmioWrite16(base + SIDEBAND_REG_STATUS,
                static_cast<UINT16>(MmioRead16(base + SIDEBAND_REG_STATUS) | SIDEBAND_STATUS_BUSY));
    // On a timeout here *Response stays SIDEBAND_RESPONSE_PENDING; a timeout before sending leaves
    // it as the caller had it.
    if (!WaitSidebandIdle(base)) {
      status = EFI_DEVICE_ERROR;
    } else {
      *Response = static_cast<UINT8>((MmioRead16(base + SIDEBAND_REG_STATUS) >> 1) & 3);
      // Response bits 2:1 must be 0 for success; a low status byte of 0x02 means response 1. *Data
      // changes only after a successful read.
      if (*Response != 0) {
        status = EFI_DEVICE_ERROR;
      } else if (!OpcodeSendsData(Opcode)) {
        *Data = MmioRead32(base + SIDEBAND_REG_DATA);
      }
    }
  }

  if (present == 0) MmioWrite8(base + SIDEBAND_REG_HIDE, 1);
  return status;
}
