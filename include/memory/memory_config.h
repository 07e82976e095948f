// Offsets into the config blocks the memory core reads: the memory configuration (kept
// as a 248-byte copy in the settings), the host-bridge pre-memory block, the graphics
// block and the reserved-region block. Offsets are from the block start, the 28-byte
// config block header included. The readers below assemble values byte by byte, so any
// offset works whatever its alignment.
#pragma once

#include "pi/types.h"

// ---- MemoryConfig ----------------------------------------------------------------------
constexpr UINTN MC_CONFIG_SIZE = 248;

constexpr UINTN MC_OFFSET_SUMMARY_SIZE_CODE = 0x1C;   // UINT8: 2 = 1024 bytes, 3 = 64448, else 1
constexpr UINTN MC_OFFSET_TIMING_PROFILE = 0x1D;      // UINT8 TimingProfile
constexpr UINTN MC_OFFSET_USER_TIMINGS_FIRST = 0x1E;  // user timings 0x1E..0x33, UINT16 each, in clocks
constexpr UINTN MC_OFFSET_USER_TIMINGS_LAST = 0x33;
constexpr UINTN MC_OFFSET_USER_TCL = 0x1E;
constexpr UINTN MC_OFFSET_USER_TRCD_TRP = 0x20;
constexpr UINTN MC_OFFSET_USER_TRAS = 0x22;
constexpr UINTN MC_OFFSET_USER_TWR = 0x24;
constexpr UINTN MC_OFFSET_USER_TRFC = 0x26;
constexpr UINTN MC_OFFSET_USER_TRRD = 0x28;
constexpr UINTN MC_OFFSET_USER_TWTR = 0x2A;
constexpr UINTN MC_OFFSET_USER_TRTP = 0x2C;
constexpr UINTN MC_OFFSET_USER_TFAW = 0x2E;
constexpr UINTN MC_OFFSET_USER_TCWL = 0x30;
constexpr UINTN MC_OFFSET_USER_TREFI = 0x32;
constexpr UINTN MC_OFFSET_USER_VDD_MV = 0x34;         // UINT16, 0 = none
constexpr UINTN MC_OFFSET_USER_COMMAND_RATE = 0x36;   // UINT8
constexpr UINTN MC_OFFSET_LOCK_OPTION = 0x37;         // UINT8: lock the memory-map registers
constexpr UINTN MC_OFFSET_STEP_ENABLE = 0x3C;         // UINT32 step-enable word W
constexpr UINTN MC_OFFSET_OPTIONS = 0x40;             // UINT32 option word
constexpr UINTN MC_OFFSET_OPTIONS2 = 0x44;            // UINT32 second option word
constexpr UINTN MC_OFFSET_BASE_CLOCK_HZ = 0x48;       // UINT32
constexpr UINTN MC_OFFSET_MAX_DATA_RATE = 0x4C;       // UINT16 MT/s, 0 = none
constexpr UINTN MC_OFFSET_REF_CLOCK = 0x4E;           // UINT8: 1 = 100 MHz, 0 = 133 MHz
constexpr UINTN MC_OFFSET_USER_RATIO = 0x4F;          // UINT8: requested ratio of the user profile, 0 = none
constexpr UINTN MC_OFFSET_EXTRA_REGIONS = 0x50;       // UINT8
constexpr UINTN MC_OFFSET_REGION_SIZE_A = 0x51;       // UINT8 fallback size
constexpr UINTN MC_OFFSET_REGION_SIZE_B = 0x52;       // UINT8 fallback size
constexpr UINTN MC_OFFSET_HASH_SHIFT = 0x53;          // UINT8 address-hash byte (83)
constexpr UINTN MC_OFFSET_HASH_MASK = 0x54;           // UINT16 address-hash word (84)
constexpr UINTN MC_OFFSET_SLOT_CODES = 0x56;          // UINT8[2]: 0 both, 1 DIMM 0 off, 2 DIMM 1 off, 3 channel off
constexpr UINTN MC_OFFSET_POWER_FIRST = 0x58;         // power-management values 0x58..0x8B
constexpr UINTN MC_OFFSET_POWER_LAST = 0x8B;
constexpr UINTN MC_OFFSET_POWER_DOWN_MODE = 0x8C;     // UINT8 (140), mode byte of the 0x4C40 programming
constexpr UINTN MC_OFFSET_POWER_DOWN_IDLE = 0x8D;     // UINT8 (141)
constexpr UINTN MC_OFFSET_LPDDR3_CS_MAP = 0x8E;       // UINT8 (142): one nibble per channel
constexpr UINTN MC_OFFSET_ADDRESS_COUNT = 0x8F;       // UINT8
constexpr UINTN MC_OFFSET_ADDRESSES = 0x90;           // {UINT32 low, UINT32 high}[4]
constexpr UINTN MC_OFFSET_PCI_INDEX_PORT = 0xB0;      // UINT16
constexpr UINTN MC_OFFSET_PCI_DATA_PORT = 0xB2;       // UINT16
constexpr UINTN MC_OFFSET_LPDDR3_IO_BYTE = 0xB4;      // UINT8 (180)
constexpr UINTN MC_OFFSET_COMMAND_VREF_MODE = 0xB5;   // UINT8 CommandVrefMode
constexpr UINTN MC_OFFSET_PASS0_DATA_RATE = 0xB6;     // UINT16, 0 = 1333 (DDR4) / 1067
constexpr UINTN MC_OFFSET_POWER_FACTOR_A = 0xBE;      // UINT16
constexpr UINTN MC_OFFSET_POWER_FACTOR_B = 0xC0;      // UINT16
constexpr UINTN MC_OFFSET_REPORT_DIMM_POWER = 0xC2;   // UINT8
constexpr UINTN MC_OFFSET_ACT_LIMIT_FORCE = 0xC3;     // UINT8
constexpr UINTN MC_OFFSET_ACT_LIMIT_FIELD = 0xC4;     // UINT8 bits 0-3
constexpr UINTN MC_OFFSET_PASS_MODE = 0xC5;           // UINT8 PassMode
constexpr UINTN MC_OFFSET_FAST_TEST_RESET = 0xD2;     // UINT8: reset on a failed first-memory test of a fast boot
constexpr UINTN MC_OFFSET_MAILBOX_FIELDS = 0xD4;      // UINT8 x 4, 0xD4..0xD7
constexpr UINTN MC_OFFSET_VOLTAGE_SETTLE = 0xD8;      // UINT32
constexpr UINTN MC_OFFSET_CMD_RATE1_TIMING = 0xDC;    // UINT8
constexpr UINTN MC_OFFSET_LEGACY_REGION = 0xDE;       // UINT8 LegacyRegionOption
constexpr UINTN MC_OFFSET_STEP_ENABLE_EXT = 0xE0;     // UINT8: step ids 40, 42, 46, 22
constexpr UINTN MC_OFFSET_TURNAROUND_OVERRIDES = 0xE4;  // UINT8 x 16, 0 = keep
constexpr UINTN MC_TURNAROUND_OVERRIDE_COUNT = 16;

static_assert(MC_OFFSET_TURNAROUND_OVERRIDES + MC_TURNAROUND_OVERRIDE_COUNT <= MC_CONFIG_SIZE);
static_assert(MC_OFFSET_USER_TREFI + 2 == MC_OFFSET_USER_TIMINGS_LAST + 1);

// Option word (0x40) bits.
constexpr UINT32 MC_OPTION_ECC = 1u << 1;
constexpr UINT32 MC_OPTION_CHANNEL_RANDOM_SEED = 1u << 3;
constexpr UINT32 MC_OPTION_HALF_STEP = 1u << 4;
constexpr UINT32 MC_OPTION_SCRATCH_SOURCE = 1u << 5;
constexpr UINT32 MC_OPTION_FAST_BOOT = 1u << 6;
constexpr UINT32 MC_OPTION_REMAP = 1u << 2;              // memory map: remap window enable
constexpr UINT32 MC_OPTION_UPPER_HALF_RESERVED = 1u << 12;
constexpr UINT32 MC_OPTION_ADDRESS_HASH = 1u << 13;
constexpr UINT32 MC_OPTION_BIT19 = 1u << 19;             // set from host-bridge byte 0x50
constexpr UINT32 MC_OPTION_AUTO_SELF_REFRESH = 1u << 27;
constexpr UINT32 MC_OPTION_SELF_REFRESH_TEMP = 1u << 28;
constexpr UINT32 MC_OPTION_SINGLE_RANK = 1u << 31;

// Second option word (0x44) bits.
constexpr UINT32 MC_OPTION2_ACTIVATE_LIMIT = 1u << 0;
constexpr UINT32 MC_OPTION2_BIT2 = 1u << 2;              // always set by the config intake
constexpr UINT32 MC_OPTION2_RETURN_TRAINING_ERRORS = 1u << 3;  // ReturnTrainingErrors
constexpr UINT32 MC_OPTION2_BIT6 = 1u << 6;
constexpr UINT32 MC_OPTION2_SHARED_RANK_PAIR_CLOCK = 1u << 9;  // SharedRankPairClock

// ---- HostBridgePreMemConfig -------------------------------------------------------------
constexpr UINTN HB_OFFSET_SPD_ADDRESSES = 0x1C;        // UINT8[4], slot 2 x channel + DIMM, 0 = none
constexpr UINTN HB_OFFSET_SAVED_DATA = 0x20;           // UINT32 pointer to the previous SavedTrainingData
constexpr UINTN HB_OFFSET_MC_REGISTER_BASE = 0x24;     // UINT32
constexpr UINTN HB_OFFSET_VALUE_30 = 0x30;             // UINT32, copied but unused
constexpr UINTN HB_OFFSET_AUX_MMIO_BASE = 0x34;        // UINT32
constexpr UINTN HB_OFFSET_SMM_SIZE_A = 0x38;           // UINT32 bytes
constexpr UINTN HB_OFFSET_SMM_SIZE_B = 0x40;           // UINT32 bytes, the non-SMRAM part
constexpr UINTN HB_OFFSET_BOARD_TYPE = 0x44;           // UINT8
constexpr UINTN HB_OFFSET_FLAGS_4C = 0x4C;             // UINT8: bit 2 = wait for the trusted-execution check
constexpr UINT8 HB_FLAG_WAIT_TRUSTED_CHECK = 1u << 2;
constexpr UINTN HB_OFFSET_OPTION_BYTE_50 = 0x50;       // UINT8
constexpr UINTN HB_OFFSET_MMIO_WINDOW_MB = 0x54;       // UINT16
constexpr UINTN HB_OFFSET_S3_MEMORY_BASE = 0x58;       // UINT64
constexpr UINTN HB_OFFSET_S3_MEMORY_LENGTH = 0x68;     // UINT32

// ---- Graphics config block --------------------------------------------------------------
constexpr UINTN GFX_OFFSET_FLAGS = 0x1C;               // UINT32, bits 5-12 memory size code
constexpr UINTN GFX_OFFSET_TABLE_SIZE_CODE = 0x24;     // UINT8

// ---- Reserved-region config block ---------------------------------------------------------
constexpr UINTN RRC_OFFSET_SIZE_BYTES = 0x1C;          // UINT32

// ---- Readers and writers over a config block or its copy ---------------------------------
inline UINT8 ConfigU8(const UINT8 *Config, UINTN Offset) { return Config[Offset]; }

inline UINT16 ConfigU16(const UINT8 *Config, UINTN Offset) {
  return static_cast<UINT16>(Config[Offset] | (Config[Offset + 1] << 8));
}

inline UINT32 ConfigU32(const UINT8 *Config, UINTN Offset) {
  return static_cast<UINT32>(Config[Offset]) | (static_cast<UINT32>(Config[Offset + 1]) << 8) |
         (static_cast<UINT32>(Config[Offset + 2]) << 16) | (static_cast<UINT32>(Config[Offset + 3]) << 24);
}

inline UINT64 ConfigU64(const UINT8 *Config, UINTN Offset) {
  return static_cast<UINT64>(ConfigU32(Config, Offset)) | (static_cast<UINT64>(ConfigU32(Config, Offset + 4)) << 32);
}

inline void ConfigSetU8(UINT8 *Config, UINTN Offset, UINT8 Value) { Config[Offset] = Value; }

inline void ConfigSetU16(UINT8 *Config, UINTN Offset, UINT16 Value) {
  Config[Offset] = static_cast<UINT8>(Value);
  Config[Offset + 1] = static_cast<UINT8>(Value >> 8);
}

inline void ConfigSetU32(UINT8 *Config, UINTN Offset, UINT32 Value) {
  for (UINTN i = 0; i < 4; ++i) Config[Offset + i] = static_cast<UINT8>(Value >> (8 * i));
}
