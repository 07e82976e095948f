// The late configuration steps: after training they turn the trained controller into one
// that runs on its own. They store the DRAM mode-register words in the controller's
// copies, seed the channel and activate-limit random generators, finish two per-lane
// fields from the trained delays, hand a read-latency word and the DIMM power figures to
// other agents, select and program up to four address ranges, run the controller's mode
// handshakes, lock the host bridge's memory-map registers and leave the marker in 0x5D10
// that tells the next boot that memory was initialised.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// Controller registers (32-bit unless marked; per channel + 0x400 x channel).
constexpr UINT32 McChannelSeedRegister = 0x2000;        // + 4 x channel
constexpr UINT32 McGlobalControl2008 = 0x2008;
constexpr UINT32 McChannelConfigRegister = 0x401C;
constexpr UINT32 McChannelConfigKeepBit = 1u << 23;
constexpr UINT32 McRoundtripRegister = 0x4020;
constexpr UINT32 McSequenceControlRegister = 0x402C;
constexpr UINT32 McSequenceControlOverride = 0x4C2C;
constexpr UINT32 McReadConfig4028 = 0x4028;
constexpr UINT32 McReadConfigCopy = 0x4C28;
constexpr UINT32 McLatencyConfig4030 = 0x4030;
constexpr UINT32 McQueueControlRegister = 0x4210;
constexpr UINT32 McWriteLatencyRegister = 0x4278;
constexpr UINT32 McActivateSeedRegister = 0x42B8;       // 64-bit
constexpr UINT32 McActivateConfigRegister = 0x42C0;
constexpr UINT32 McModeRegisterPair0 = 0x43A0;          // 0x43A0, 0x43A4, 0x43A8, 0x43AC
constexpr UINT32 McDeviceMr6Register = 0x43B8;          // 64-bit, + 8 x rank
constexpr UINT32 McLpddrModeBytes = 0x43C8;
constexpr UINT32 McModeRegisterControl = 0x43CC;
constexpr UINT32 McActivateEnableRegister = 0x43FC;     // bit 8
constexpr UINT32 McTestSequenceConfig0 = 0x48A8;
constexpr UINT32 McTestSequenceConfig1 = 0x48B0;
constexpr UINT32 McEccControlRegister = 0x5004;         // + 4 x channel, bits 12-13
constexpr UINT32 McModeHandshakeRegister = 0x5030;
constexpr UINT32 McHandshakeBit11 = 1u << 11;
constexpr UINT32 McHandshakeBit12 = 1u << 12;
constexpr UINT32 McNormalModeBits = 0x89;               // bits 0, 3 and 7
constexpr UINT32 McNormalModeDone = 1u << 5;
constexpr UINT32 McSequenceBusyBit = 1u << 8;           // of 0x5074
constexpr UINT32 McAddressRangeRegister = 0x50B0;       // 64-bit, + 8 x range
constexpr UINT32 McAddressRangeValid = 1u << 31;        // of the high word
constexpr UINT32 McAddressRangeRemapped = 1u << 30;     // of the high word
constexpr UINT32 McMapLockRegister = 0x50FC;
constexpr UINT32 McMapLockValue = 0x8F;
constexpr UINT32 McInitDoneMarker = 0x5D10;             // 64-bit
constexpr UINT32 McLockOptionRegister = 0x5880;         // bit 5 := option bit 19
constexpr UINT32 McFinalCompensationValue = 20;         // written to 0x5F08 at the end
constexpr UINT32 McGroupWordCommand = 0x1810;           // + 0x100 x channel, bit 28
constexpr UINT32 McGroupWordControlA = 0x121C;
constexpr UINT32 McGroupWordControlB = 0x1C1C;
constexpr UINT32 McGroupWordClock = 0x320C;
constexpr UINT32 McGroupWordBit = 1u << 28;

// AuxMmioBase offsets of the read-latency word (the second with the shadow's Pass 1).
constexpr UINT32 AuxReadLatencyPass0 = 0xC04;
constexpr UINT32 AuxReadLatencyPass1 = 0xC94;

// Processor mailbox commands (CpuMailboxWrite).
constexpr UINT32 MailboxDimmPowerA = 0x20;
constexpr UINT32 MailboxDimmPowerB = 0x120;
constexpr UINT32 MailboxSinglePassDone = 0x122;

// Option bits of the word at MemoryConfig 0x40 read here.
constexpr UINT32 LateOptionChannelSeeds = 1u << 3;
constexpr UINT32 LateOptionFeatureBits = 1u << 10;
constexpr UINT32 LateOptionKeepChannelBit23 = 1u << 11;
constexpr UINT32 LateOptionReadLatency = 1u << 12;
constexpr UINT32 LateOptionLockBit5 = 1u << 19;
constexpr UINT32 LateOptionNoDimmPowerTable = 1u << 20;
// Bit 25 of the step-enable word: the turnaround step programs the delay window itself.
constexpr UINT32 StepEnableTurnaroundWindow = 1u << 25;

// Draws of a random address (address count above 4) before SelectAddressRanges gives up
// on a range: the count then stops at the ranges already found.
constexpr UINT32 AddressDrawLimit = 4096;

// One entry of the LPDDR3 vendor table.
#pragma pack(push, 1)
struct LpddrVendorEntry {
  UINT8 VendorCode;        // as LPDDR3 mode register 5 returns it
  UINT8 Zero;
  UINT16 ManufacturerCode; // JEDEC code as an SPD image stores it (low byte first)
  const char *Name;        // not used
};
#pragma pack(pop)
static_assert(sizeof(LpddrVendorEntry) == 8);

constexpr UINTN LpddrVendorCount = 4;
extern const LpddrVendorEntry LpddrVendorTable[LpddrVendorCount];

// ---- Steps -------------------------------------------------------------------------------
// Entry 52: mode-register words into lane register 0x60 and the controller copies.
StepResult ProgramModeRegisterShadows(MemInitContext *Context);
// Entry 53: activate-limit seeds and configuration (second option word bit 0).
StepResult ProgramActivateLimitControl(MemInitContext *Context);
// Entry 54: the full path's finishing sequence, the DIMM power table and the configured
// power management among it; always 0.
StepResult FinishControllerSetup(MemInitContext *Context);
// Entry 59 (and step 5 of FinishControllerSetup): 0, or 1 when 0x5074 bit 8 stays set.
StepResult RestoreSequenceControlAndWait(MemInitContext *Context);
// Entry 62: DIMM power figures to the processor mailbox; always 0.
StepResult ReportDimmPowerToMailbox(MemInitContext *Context);
// Entry 63 (two-pass runs only): 0, or 18 when a handshake bit stays set.
StepResult PerformModeHandshake(MemInitContext *Context);
// Entry 65, the last: 0, or 1 when 0x5030 bit 5 never sets (the marker stays unwritten).
StepResult FinishMemoryInit(MemInitContext *Context);

// ---- Helpers -----------------------------------------------------------------------------
// Full path, LPDDR3: manufacturer codes from mode register 5 into the SPD images.
void FillLpddr3ManufacturerIds(MemInitContext *Context);
// Option bit 10: lane 0x6C bit 6 and bit 28 of the DDR I/O group words.
void EnableChannelFeatureBits(MemInitContext *Context);
// Option bit 12: the per-rank read-latency word of channel 0 to AuxMmioBase.
void ComputeReadLatency(MemInitContext *Context);
// Fills AddressRanges and AddressRangeCount from the configuration.
void SelectAddressRanges(MemInitContext *Context);
// Writes the ranges to 0x50B0 + 8 i; returns the count.
UINT32 ProgramAddressRanges(MemInitContext *Context);
// 0x50FC, the reserved range, and with MemoryConfig byte 0x37 the host-bridge lock bits.
void LockMemoryMapRegisters(MemInitContext *Context);
// PassMode 1: the bit-11 and bit-12 handshakes and mailbox command 0x122; 0 or 18.
StepResult RunSinglePassHandshakes(MemInitContext *Context);
