// The chipset's private registers: the MMIO window in which every private port has
// 64 KB of registers, and the sideband message interface of PCI 0:31.1, which reaches
// registers the window does not (among them the configuration space of root ports
// behind the fabric). 0:31.1 may be hidden: its vendor id then reads 0xFFFF and byte
// 0xE1 (0 shows it, 1 hides it) is the only way back in.
#pragma once

#include "pi/types.h"

constexpr UINTN PRIVATE_REGISTER_WINDOW_BASE = 0xFD000000u;
constexpr UINTN PRIVATE_REGISTER_PORT_SIZE = 0x10000u;

constexpr UINTN PrivateRegisterAddress(UINT8 Port, UINT16 Offset) {
  return PRIVATE_REGISTER_WINDOW_BASE + static_cast<UINTN>(Port) * PRIVATE_REGISTER_PORT_SIZE + Offset;
}

// Every private write is followed by a 32-bit read of this register, so the posted
// write has completed when the caller goes on.
constexpr UINT8 PRIVATE_FLUSH_PORT = 0xC7;
constexpr UINT16 PRIVATE_FLUSH_OFFSET = 0x3418;

// Sideband function, PCI 0:31.1, and its registers.
constexpr UINTN SIDEBAND_BUS = 0;
constexpr UINTN SIDEBAND_DEVICE = 31;
constexpr UINTN SIDEBAND_FUNCTION = 1;
constexpr UINTN SIDEBAND_REG_ADDRESS = 0xD0;   // 32: port in 31:24, offset 15:0 in 15:0
constexpr UINTN SIDEBAND_REG_DATA = 0xD4;      // 32
constexpr UINTN SIDEBAND_REG_STATUS = 0xD8;    // 16: bit 0 busy/start, 2:1 response, 15:8 opcode
constexpr UINTN SIDEBAND_REG_ROUTING = 0xDA;   // 16: 0xF000 | function id
constexpr UINTN SIDEBAND_REG_EXTENDED = 0xDC;  // 32: offset bits 47:16
constexpr UINTN SIDEBAND_REG_HIDE = 0xE1;      // 8: 0 shows the function, 1 hides it
constexpr UINT16 SIDEBAND_STATUS_BUSY = 0x0001;
constexpr UINT32 SIDEBAND_BUSY_POLL_LIMIT = 0x0FFFFFFF;  // reads of the status register
constexpr UINT8 SIDEBAND_RESPONSE_PENDING = 4;           // *Response before the message goes out

// Sideband opcodes accepted by SendSidebandMessage.
constexpr UINT8 SIDEBAND_OP_MEMORY_READ = 0x00;
constexpr UINT8 SIDEBAND_OP_MEMORY_WRITE = 0x01;
constexpr UINT8 SIDEBAND_OP_CONFIG_READ = 0x04;
constexpr UINT8 SIDEBAND_OP_CONFIG_WRITE = 0x05;
constexpr UINT8 SIDEBAND_OP_PRIVATE_READ = 0x06;
constexpr UINT8 SIDEBAND_OP_PRIVATE_WRITE = 0x07;
constexpr UINT8 SIDEBAND_OP_GPIO_LOCK_UNLOCK = 0x13;

// Size is 1, 2 or 4 bytes. Another size, an offset that is not a multiple of the size or
// a null Value gives EFI_INVALID_PARAMETER and touches nothing (*Value untouched).
EFI_STATUS ReadPrivateRegister(UINT8 Port, UINT16 Offset, UINT32 Size, UINT32 *Value);
// Same rules; every call that writes ends with the flushing read.
EFI_STATUS WritePrivateRegister(UINT8 Port, UINT16 Offset, UINT32 Size, UINT32 Value);
// Writes (old & AndMask) | OrMask; a failed read skips the write and returns its status.
EFI_STATUS AndThenOrPrivateRegister32(UINT8 Port, UINT16 Offset, UINT32 AndMask, UINT32 OrMask);
void AndThenOrPrivateRegister8(UINT8 Port, UINT16 Offset, UINT8 AndMask, UINT8 OrMask);
// Port 0xC4 offset 0x3334 := 1 (16 bits).
void SetPrivateRegisterC4();

// One sideband message. Opcodes 1, 5, 7 and 0x13 send *Data; 0, 4 and 6 return it in
// *Data. *Response gets the target's response (0 success). Returns EFI_SUCCESS,
// EFI_INVALID_PARAMETER (opcode not accepted, null pointer) or EFI_DEVICE_ERROR (busy
// time-out or a nonzero response; *Data is then left as it was). A hidden 0:31.1 is
// shown for the message and hidden again afterwards.
EFI_STATUS SendSidebandMessage(UINT8 Port, UINT8 Opcode, UINT64 Offset, UINT8 FunctionId, UINT32 *Data,
                               UINT8 *Response);

// Byte 0x60 of 0:31.1 (the HPET selector), showing the function for the read and hiding
// it again when it was hidden. EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null Value.
EFI_STATUS ReadHiddenDeviceByte(UINT8 *Value);
// ConfigBase is the configuration base of 0:31.1 in the PCI Express window.
// *Present := its vendor id is not 0xFFFF; an absent function is shown (0xE1 := 0).
// Returns EFI_SUCCESS.
EFI_STATUS ProbeHiddenDevice(UINTN ConfigBase, UINT8 *Present);
