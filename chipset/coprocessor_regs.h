// The firmware co-processor (PCI device 22, functions 0-5): its configuration registers,
// the registers of its BAR0 block (the two circular buffers and low-power idle), the
// message packet header, and the CoprocessorConfig block.
#pragma once

#include "memory/core/config_block.h"
#include "pi/types.h"

constexpr UINTN COPROCESSOR_BUS = 0;
constexpr UINTN COPROCESSOR_DEVICE = 22;
constexpr UINT32 COPROCESSOR_FUNCTIONS = 6;

// ---- configuration registers (of function 0 unless a function is named) -------------------
constexpr UINTN COPROCESSOR_REG_COMMAND = 0x04;  // bit 1 memory decode, bit 2 bus master
constexpr UINT8 COPROCESSOR_COMMAND_MEMORY = 1u << 1;
constexpr UINT8 COPROCESSOR_COMMAND_BUS_MASTER = 1u << 2;
constexpr UINTN COPROCESSOR_REG_BAR0 = 0x10;  // 64-bit when bits 2:1 are 10b
constexpr UINTN COPROCESSOR_REG_BAR0_HIGH = 0x14;
constexpr UINT32 COPROCESSOR_BAR_TYPE_MASK = 0x6;
constexpr UINT32 COPROCESSOR_BAR_TYPE_64 = 0x4;
constexpr UINTN COPROCESSOR_REG_STATUS_1 = 0x40;
constexpr UINTN COPROCESSOR_REG_STATUS_2 = 0x48;
constexpr UINTN COPROCESSOR_REG_STATUS_4 = 0x64;
constexpr UINTN COPROCESSOR_REG_FUNCTION_DISABLE = 0x54;  // functions 2 and 3: 3 before the fabric hides them
constexpr UINTN COPROCESSOR_REG_INTERRUPT_MODE = 0xA0;    // bits 1:0

// Status 1 fields.
constexpr UINT32 CoprocessorState(UINT32 Status1) { return Status1 & 0xF; }
constexpr UINT32 CoprocessorErrorCode(UINT32 Status1) { return (Status1 >> 12) & 0xF; }
constexpr UINT32 CoprocessorMode(UINT32 Status1) { return (Status1 >> 16) & 0xF; }
constexpr UINT32 COPROCESSOR_STATUS1_BIT5 = 1u << 5;
constexpr UINT32 COPROCESSOR_STATUS1_BIT9 = 1u << 9;
constexpr UINT32 COPROCESSOR_STATUS1_BIT11 = 1u << 11;
constexpr UINT32 COPROCESSOR_STATUS1_BIT24 = 1u << 24;
constexpr UINT32 COPROCESSOR_STATE_NORMAL = 5;
constexpr UINT32 COPROCESSOR_MODE_NORMAL = 0;
constexpr UINT32 COPROCESSOR_MODE_2 = 2;
constexpr UINT32 COPROCESSOR_MODE_4 = 4;  // refuses every message
constexpr UINT32 COPROCESSOR_MODE_F = 0xF;
// Status 2 (the boot status).
constexpr UINT32 COPROCESSOR_STATUS2_FULL_INIT = 1u << 4;   // saved trained data must not be used
constexpr UINT32 COPROCESSOR_STATUS2_WARM_RESET = 1u << 7;  // asks for a warm reset
constexpr UINT32 COPROCESSOR_STATUS2_VALID = 1u << 8;
// Status 4.
constexpr UINT32 COPROCESSOR_STATUS4_BIT9 = 1u << 9;
constexpr UINT32 COPROCESSOR_STATUS4_TPM_READY = 1u << 19;

// ---- BAR0 registers (32-bit) ---------------------------------------------------------------
constexpr UINT32 COPROCESSOR_HOST_WINDOW = 0x00;   // host circular buffer (writes)
constexpr UINT32 COPROCESSOR_HOST_CSR = 0x04;      // host control/status
constexpr UINT32 COPROCESSOR_FIRMWARE_WINDOW = 0x08;  // firmware circular buffer (reads)
constexpr UINT32 COPROCESSOR_FIRMWARE_CSR = 0x0C;  // firmware control/status
constexpr UINT32 COPROCESSOR_LOW_POWER_IDLE = 0x800;
constexpr UINT32 COPROCESSOR_LPI_REQUEST = 1u << 2;
constexpr UINT32 COPROCESSOR_LPI_BUSY = 1u << 0;
// Both control/status words.
constexpr UINT32 CSR_RESET = 1u << 4;
constexpr UINT32 CSR_READY = 1u << 3;
constexpr UINT32 CSR_INTERRUPT_GENERATE = 1u << 2;
constexpr UINT32 CSR_INTERRUPT_STATUS = 1u << 1;  // write 1 to clear
constexpr UINT32 CsrDepth(UINT32 Csr) { return Csr >> 24; }
constexpr UINT32 CsrWritePointer(UINT32 Csr) { return (Csr >> 16) & 0xFF; }
constexpr UINT32 CsrReadPointer(UINT32 Csr) { return (Csr >> 8) & 0xFF; }
constexpr UINT32 CsrFilledSlots(UINT32 Csr) { return (CsrWritePointer(Csr) - CsrReadPointer(Csr)) & 0xFF; }

// ---- message packets -------------------------------------------------------------------------
// Header: client address 7:0, host address 15:8, payload length 24:16, bit 31 complete.
constexpr UINT32 PACKET_COMPLETE = 1u << 31;
constexpr UINT32 PACKET_LENGTH_MASK = 0x1FF;
// The longest payload a packet carries: the length field has 9 bits, and 508 bytes is
// the largest whole number of dwords it can hold.
constexpr UINT32 PACKET_MAX_PAYLOAD = 508;
constexpr UINT32 PacketHeader(UINT8 Client, UINT8 Host, UINT32 Length, bool Complete) {
  return static_cast<UINT32>(Client) | static_cast<UINT32>(Host) << 8 | (Length & PACKET_LENGTH_MASK) << 16 |
         (Complete ? PACKET_COMPLETE : 0);
}
constexpr UINT32 PacketLength(UINT32 Header) { return (Header >> 16) & PACKET_LENGTH_MASK; }
constexpr UINT32 DwordsFor(UINT32 Bytes) { return (Bytes + 3) / 4; }

// ---- CoprocessorConfig ------------------------------------------------------------------------
#pragma pack(push, 1)
struct CoprocessorConfig {
  ConfigBlockHeader Header;  // 0x00
  UINT32 Flags;              // 0x1C  COPROCESSOR_FLAG_*
  UINT32 TemporaryBar[3];    // 0x20  BAR0 of functions 0, 1 and 4 while PEI runs
};
#pragma pack(pop)
static_assert(offsetof(CoprocessorConfig, Flags) == 28);
static_assert(offsetof(CoprocessorConfig, TemporaryBar) == 32);
static_assert(sizeof(CoprocessorConfig) == 44);

constexpr UINT32 COPROCESSOR_FLAG_TIMEOUTS = 1u << 0;  // packet waits are bounded
constexpr UINT32 CoprocessorFlagReportStatus(UINT32 Flags) { return (Flags >> 1) & 0xFF; }  // nonzero: value - 1 is reported
constexpr UINT32 COPROCESSOR_FLAG_NO_BOOT_STATUS_WAIT = 1u << 9;
constexpr UINT32 COPROCESSOR_FLAG_SEND_MEMORY_INIT_DONE = 1u << 10;
constexpr UINT32 COPROCESSOR_FLAG_SINGLE_TRY = 1u << 11;
constexpr UINT32 COPROCESSOR_FLAG_NO_MESSAGE_FILTER = 1u << 12;
constexpr UINT32 COPROCESSOR_FLAG_ENABLE_FUNCTION_1 = 1u << 14;
constexpr UINT32 COPROCESSOR_FLAG_ENABLE_FUNCTION_3 = 1u << 15;
constexpr UINT32 COPROCESSOR_FLAG_ENABLE_FUNCTION_2 = 1u << 16;

// ---- the module's own requests (host address 0, client address 7, function 0) -------------------
constexpr UINT8 COPROCESSOR_HOST_ADDRESS = 0;
constexpr UINT8 COPROCESSOR_CLIENT_ADDRESS = 7;
constexpr UINT32 COPROCESSOR_CMD_MEMORY_INIT_DONE = 0x000001F0;
constexpr UINT32 COPROCESSOR_CMD_RESET_QUERY = 0x000001F1;
constexpr UINT32 COPROCESSOR_CMD_REVISION = 0x000001F2;
constexpr UINT32 COPROCESSOR_CMD_GLOBAL_RESET = 0x00000B00;
// A reply's result word at or above this (a nonzero result code in byte 3) is an error.
constexpr UINT32 COPROCESSOR_RESULT_ERROR = 0x01000000;
