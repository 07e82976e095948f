// One SMBus transaction: the set-up of a PI operation on the host controller, the start,
// the wait with the collision retry, and what the operation reads back.
#include "base/base.h"
#include "services/smbus.h"

namespace {

// The controller registers at one I/O base.
struct Controller {
  UINT16 base;
  UINT8 Read(UINT16 Offset) const { return IoRead8(static_cast<UINT16>(base + Offset)); }
  void Write(UINT16 Offset, UINT8 Value) const { IoWrite8(static_cast<UINT16>(base + Offset), Value); }
};

// How an operation goes on the controller, from its set-up.
struct Setup {
  UINT8 address;   // address << 1 | read
  UINT8 code;      // host-control command code
  UINT8 command;   // the command register (data 1 for the I2C read)
  bool i2cRead;
};

constexpr UINT8 kCompletionBits =
    SMBUS_STATUS_BYTE_DONE | SMBUS_STATUS_BUS_ERROR | SMBUS_STATUS_DEVICE_ERROR | SMBUS_STATUS_DONE;

// *Length := Needed, or EFI_BUFFER_TOO_SMALL when the buffer is shorter.
EFI_STATUS SetLength(UINTN *Length, UINTN Needed) {
  if (*Length < Needed) return EFI_BUFFER_TOO_SMALL;
  *Length = Needed;
  return EFI_SUCCESS;
}

// Block lengths the 32-byte buffer takes.
bool BlockLengthValid(UINTN Length) { return Length >= 1 && Length <= SMBUS_BLOCK_BUFFER_SIZE; }

// Step 2: the registers an operation sets before the start, and how it goes.
EFI_STATUS SetUp(const Controller &c, EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation, UINT8 Address,
                 BOOLEAN PecCheck, UINTN *Length, const UINT8 *Buffer, Setup *s) {
  const UINT8 read = static_cast<UINT8>(Address << 1 | 1);
  const UINT8 write = static_cast<UINT8>(Address << 1);
  *s = {write, SMBUS_CODE_QUICK, static_cast<UINT8>(Command), false};
  switch (Operation) {
    case EfiSmbusQuickRead:
    case EfiSmbusQuickWrite:
      if (PecCheck) return EFI_UNSUPPORTED;
      s->address = Operation == EfiSmbusQuickRead ? read : write;
      return EFI_SUCCESS;
    case EfiSmbusReceiveByte:
      *s = {read, SMBUS_CODE_BYTE, s->command, false};
      return SetLength(Length, 1);
    case EfiSmbusSendByte:
      *s = {write, SMBUS_CODE_BYTE, s->command, false};
      if (EFI_ERROR(SetLength(Length, 1))) return EFI_BUFFER_TOO_SMALL;
      s->command = Buffer[0];
      return EFI_SUCCESS;
    case EfiSmbusReadByte:
      if (*Length == 0) return EFI_BUFFER_TOO_SMALL;
      if (*Length == 1) {
        *s = {read, SMBUS_CODE_BYTE_DATA, s->command, false};
        return EFI_SUCCESS;
      }
      if (*Length > SMBUS_I2C_READ_MAX) return EFI_INVALID_PARAMETER;
      if (PecCheck) return EFI_UNSUPPORTED;
      *s = {read, SMBUS_CODE_I2C_READ, s->command, true};
      return EFI_SUCCESS;
    case EfiSmbusWriteByte:
      *s = {write, SMBUS_CODE_BYTE_DATA, s->command, false};
      if (EFI_ERROR(SetLength(Length, 1))) return EFI_BUFFER_TOO_SMALL;
      c.Write(SMBUS_IO_DATA0, Buffer[0]);
      return EFI_SUCCESS;
    case EfiSmbusReadWord:
      *s = {read, SMBUS_CODE_WORD_DATA, s->command, false};
      return SetLength(Length, 2);
    case EfiSmbusWriteWord:
    case EfiSmbusProcessCall:
      *s = {Operation == EfiSmbusWriteWord ? write : read,
            Operation == EfiSmbusWriteWord ? SMBUS_CODE_WORD_DATA : SMBUS_CODE_PROCESS_CALL, s->command, false};
      if (EFI_ERROR(SetLength(Length, 2))) return EFI_BUFFER_TOO_SMALL;
      c.Write(SMBUS_IO_DATA1, Buffer[1]);
      c.Write(SMBUS_IO_DATA0, Buffer[0]);
      return EFI_SUCCESS;
    case EfiSmbusReadBlock:
      *s = {read, SMBUS_CODE_BLOCK, s->command, false};
      return BlockLengthValid(*Length) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    case EfiSmbusWriteBlock:
    case EfiSmbusBWBRProcessCall:
      *s = {Operation == EfiSmbusWriteBlock ? write : read,
            Operation == EfiSmbusWriteBlock ? SMBUS_CODE_BLOCK : SMBUS_CODE_BLOCK_PROCESS_CALL, s->command, false};
      if (!BlockLengthValid(*Length)) return EFI_INVALID_PARAMETER;
      c.Write(SMBUS_IO_DATA0, static_cast<UINT8>(*Length));
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

// Polls until one of the completion bits is set: EFI_SUCCESS and the status, or
// EFI_TIMEOUT after MaxPolls polls.
EFI_STATUS WaitForStatus(const Controller &c, UINT8 Bits, UINT32 MaxPolls, UINT8 *Status) {
  for (UINT32 poll = 0; poll < MaxPolls; ++poll) {
    *Status = c.Read(SMBUS_IO_HOST_STATUS);
    if ((*Status & Bits) != 0) return EFI_SUCCESS;
    MicroSecondDelay(SMBUS_POLL_MICROSECONDS);
  }
  return EFI_TIMEOUT;
}

// The I2C read's bytes: the controller holds each one until its byte-done bit is
// cleared; the last-byte bit, set while the second-last byte is taken, makes the one
// after it the last.
EFI_STATUS ReadI2cBytes(const Controller &c, UINTN Count, UINT8 *Buffer) {
  for (UINTN i = 0; i < Count; ++i) {
    if (i + 2 == Count) {
      c.Write(SMBUS_IO_HOST_CONTROL, static_cast<UINT8>(c.Read(SMBUS_IO_HOST_CONTROL) | SMBUS_CONTROL_LAST_BYTE));
    } else if (i + 1 == Count) {
      c.Write(SMBUS_IO_HOST_CONTROL, static_cast<UINT8>(c.Read(SMBUS_IO_HOST_CONTROL) & ~SMBUS_CONTROL_LAST_BYTE));
    }
    Buffer[i] = c.Read(SMBUS_IO_BLOCK_DATA);
    c.Write(SMBUS_IO_HOST_STATUS, SMBUS_STATUS_BYTE_DONE);
    if (i + 1 < Count) {
      UINT8 status = 0;
      if (EFI_ERROR(WaitForStatus(c, SMBUS_STATUS_BYTE_DONE, SMBUS_BYTE_POLLS, &status))) return EFI_TIMEOUT;
    }
  }
  return EFI_SUCCESS;
}

// What a finished operation reads back.
EFI_STATUS Complete(const Controller &c, EFI_SMBUS_OPERATION Operation, bool I2cRead, UINTN *Length, UINT8 *Buffer) {
  if (I2cRead) return ReadI2cBytes(c, *Length, Buffer);
  switch (Operation) {
    case EfiSmbusReceiveByte:
    case EfiSmbusReadByte:
      Buffer[0] = c.Read(SMBUS_IO_DATA0);
      return EFI_SUCCESS;
    case EfiSmbusReadWord:
    case EfiSmbusProcessCall:
      Buffer[1] = c.Read(SMBUS_IO_DATA1);
      Buffer[0] = c.Read(SMBUS_IO_DATA0);
      return EFI_SUCCESS;
    case EfiSmbusReadBlock: {
      const UINT8 count = c.Read(SMBUS_IO_DATA0);
      if (count > *Length) {
        *Length = count;
        return EFI_BUFFER_TOO_SMALL;
      }
      for (UINT8 i = 0; i < count; ++i) Buffer[i] = c.Read(SMBUS_IO_BLOCK_DATA);
      *Length = count;
      return EFI_SUCCESS;
    }
    case EfiSmbusBWBRProcessCall: {
      // The reply may be longer than what was sent, up to the 32 bytes the buffer holds.
      const UINT8 count = c.Read(SMBUS_IO_DATA0);
      if (count == 0) return EFI_BUFFER_TOO_SMALL;
      if (count + *Length > SMBUS_BLOCK_BUFFER_SIZE) return EFI_DEVICE_ERROR;
      for (UINT8 i = 0; i < count; ++i) Buffer[i] = c.Read(SMBUS_IO_BLOCK_DATA);
      *Length = count;
      return EFI_SUCCESS;
    }
    case EfiSmbusWriteBlock:
      c.Write(SMBUS_IO_HOST_STATUS, SMBUS_STATUS_BYTE_DONE);
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS RunTransaction(const Controller &c, EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                          UINT8 Address, BOOLEAN PecCheck, UINTN *Length, UINT8 *Buffer) {
  for (UINT32 attempt = 1;; ++attempt) {
    Setup s;
    EFI_STATUS status = SetUp(c, Command, Operation, Address, PecCheck, Length, Buffer, &s);
    if (EFI_ERROR(status)) return status;

    const bool block = Operation == EfiSmbusReadBlock || Operation == EfiSmbusWriteBlock ||
                       Operation == EfiSmbusBWBRProcessCall;
    c.Write(SMBUS_IO_AUX_CONTROL, static_cast<UINT8>((block ? SMBUS_AUX_CONTROL_BLOCK_BUFFER : 0) |
                                                     (PecCheck ? SMBUS_AUX_CONTROL_AUTO_PEC : 0)));
    (void)c.Read(SMBUS_IO_HOST_CONTROL);  // the read puts the block buffer's index back to 0
    if (Operation == EfiSmbusWriteBlock || Operation == EfiSmbusBWBRProcessCall) {
      for (UINTN i = 0; i < *Length; ++i) c.Write(SMBUS_IO_BLOCK_DATA, Buffer[i]);
    }
    c.Write(SMBUS_IO_ADDRESS, s.address);
    c.Write(s.i2cRead ? SMBUS_IO_DATA1 : SMBUS_IO_COMMAND, s.command);
    c.Write(SMBUS_IO_HOST_CONTROL, static_cast<UINT8>(s.code | SMBUS_CONTROL_START));

    UINT8 hostStatus = 0;
    if (EFI_ERROR(WaitForStatus(c, kCompletionBits, SMBUS_TRANSACTION_POLLS, &hostStatus))) return EFI_TIMEOUT;
    if ((hostStatus & SMBUS_STATUS_DEVICE_ERROR) != 0) {
      return (c.Read(SMBUS_IO_AUX_STATUS) & SMBUS_AUX_STATUS_CRC_ERROR) != 0 ? EFI_CRC_ERROR : EFI_DEVICE_ERROR;
    }
    if ((hostStatus & SMBUS_STATUS_BUS_ERROR) != 0) {
      // Another master took the bus: clear the collision and start again.
      c.Write(SMBUS_IO_HOST_STATUS, SMBUS_STATUS_BUS_ERROR);
      c.Write(SMBUS_IO_HOST_STATUS, SMBUS_STATUS_ALL);
      c.Write(SMBUS_IO_AUX_STATUS, SMBUS_AUX_STATUS_CRC_ERROR);
      MicroSecondDelay(SMBUS_POLL_MICROSECONDS);
      if (attempt >= SMBUS_ATTEMPTS) return EFI_DEVICE_ERROR;
      continue;
    }
    return Complete(c, Operation, s.i2cRead, Length, Buffer);
  }
}

}  // namespace

EFI_STATUS CheckAndClearSmbusStatus() {
  const Controller c{GetSmbusIoBase()};
  // Reading the status takes the in-use semaphore when nobody holds it.
  const UINT8 status = c.Read(SMBUS_IO_HOST_STATUS);
  if ((status & SMBUS_STATUS_IN_USE) != 0) return EFI_TIMEOUT;
  if ((status & SMBUS_STATUS_BUSY) != 0) {
    c.Write(SMBUS_IO_HOST_STATUS, SMBUS_STATUS_ALL);
    return EFI_TIMEOUT;
  }
  c.Write(SMBUS_IO_HOST_STATUS, status);
  return EFI_SUCCESS;
}

EFI_STATUS ExecuteSmbusTransaction(EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation, UINT8 Address,
                                   BOOLEAN PecCheck, UINTN *Length, void *Buffer) {
  if (Operation >= EfiSmbusReceiveByte && (Length == nullptr || Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const Controller c{GetSmbusIoBase()};
  EFI_STATUS status = CheckAndClearSmbusStatus();
  if (!EFI_ERROR(status)) {
    status = RunTransaction(c, Command, Operation, static_cast<UINT8>(Address & SMBUS_NO_ADDRESS), PecCheck, Length,
                            static_cast<UINT8 *>(Buffer));
  }
  // Every way out leaves the status cleared (the in-use semaphore released) and PEC off.
  c.Write(SMBUS_IO_HOST_STATUS, SMBUS_STATUS_ALL);
  c.Write(SMBUS_IO_AUX_STATUS, SMBUS_AUX_STATUS_CRC_ERROR);
  c.Write(SMBUS_IO_AUX_CONTROL, 0);
  return status;
}
