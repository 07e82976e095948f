// Controller register programming that follows the channel timings: per-channel refresh,
// self-refresh and ZQ timings, the DIMM control word, the global configuration words,
// the channel size and address-map word and each channel's DIMM decode words. The DDR
// I/O set-up calls these near its end; the mode-register builders write the DIMM
// control word.
//
// Per-channel registers lie at offset + 0x400 x channel unless a name says otherwise.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// ---- Per-channel refresh, self-refresh and ZQ registers ----------------------------------
constexpr UINT32 McRefreshControlRegister = 0x4238;     // bits 0-7 0x40, 25-31 refresh watermark
constexpr UINT32 McRefreshTimingRegister = 0x423C;      // bits 0-15 tREFI, 16-25 tRFC
constexpr UINT32 McSelfRefreshRegister = 0x4240;        // exit count, 10 ns count, ZQ long, MRD
constexpr UINT32 McRefreshExtraRegister = 0x4244;       // 0x4000
constexpr UINT32 McZqShortRegister = 0x4248;            // 128 / 256 in bits 0-9, ZQ short in 10-19
constexpr UINT32 McDimmControlRegister = 0x424C;        // bits 0-13 the DIMM control word
constexpr UINT32 McChannelConfigRegister = 0x401C;
constexpr UINT32 McDeviceWidthRegister = 0x4210;        // DDR4 and LPDDR3 only
constexpr UINT32 McChannelStride = 0x400;

constexpr UINT32 McRefreshExtraValue = 0x4000;
constexpr UINT32 McRefreshControlLow = 0x40;
constexpr UINT32 McDimmControlWordMask = 0x3FFF;
constexpr UINT32 McDimmSelfRefreshTempBit = 14;          // + DIMM

// ---- Global registers ----------------------------------------------------------------------
constexpr UINT32 McBankMapRegister = 0x4980;            // 64-bit, + 8 x channel, DDR4 only
constexpr UINT32 McBankMapStride = 8;
constexpr UINT32 McGlobalConfigRegister = 0x4C28;
constexpr UINT32 McGlobalConfig2Register = 0x4C2C;
constexpr UINT32 McGlobalConfig3Register = 0x4C3C;
constexpr UINT32 McGlobalConfig64Register = 0x4C68;     // 64-bit
constexpr UINT32 McGlobalConfig5018Register = 0x5018;
constexpr UINT32 McGlobalConfig501CRegister = 0x501C;
constexpr UINT32 McGlobalConfig5130Register = 0x5130;   // 64-bit
constexpr UINT32 McGlobalConfig5138Register = 0x5138;
constexpr UINT32 McChannelMapRegister = 0x5000;
constexpr UINT32 McAddressHashRegister = 0x5024;
constexpr UINT32 McDimmOrderRegister = 0x5004;          // + 4 x channel
constexpr UINT32 McDimmDecodeRegister = 0x500C;         // + 4 x channel
constexpr UINT32 McDecodeStride = 4;

constexpr UINT32 McGlobalConfig4C68Low = 0x383F2838;
constexpr UINT32 McGlobalConfig4C68High = 0x00401010;
constexpr UINT32 McGlobalConfig5130Low = 0xA0B401C2;
constexpr UINT32 McGlobalConfig5130High = 0x000F0B05;
constexpr UINT32 McGlobalConfig2Value = 4;
constexpr UINT32 McGlobalConfig3Value = 0x600040;
constexpr UINT32 McBankMapLow = 0x76543210;
constexpr UINT32 McBankMapHigh16Banks = 0xFEDCBA98;

// Refresh interval of a two-pass run: 97.2 % of tREFI, rounded.
constexpr UINT32 TwoPassRefreshPerMille = 972;

// ---- Operations ----------------------------------------------------------------------------

// For each populated channel: refresh timings, self-refresh timings, ZQ short time, then
// 0x4244 = 0x4000.
void ProgramChannelRefreshAndZq(MemInitContext *Context);

// 0x4238 (read-modify-write: bits 0-7 = 0x40, bits 25-31 = min(R * 89 / 10240, 127)) and
// 0x423C = min(tRFC, 1023) << 16 | min(R, 0xFFFF), R the refresh interval (97.2 % of
// tREFI in a two-pass run). StepBadParameter for a channel above 1.
StepResult ProgramRefreshTimings(MemInitContext *Context, UINT32 Channel);
// 0x4240: self-refresh exit count, the 10 ns clock count less 8, ZQ long time and the
// mode-register delay. StepBadParameter for a channel above 1.
StepResult ProgramSelfRefreshTimings(MemInitContext *Context, UINT32 Channel);
// 0x4248: 128 (256 on LPDDR3) | ZQ short time << 10. StepBadParameter for a channel above 1.
StepResult ProgramZqShortTime(MemInitContext *Context, UINT32 Channel);

// ZQ long calibration time in clocks for the memory type of the run at DataRate.
UINT32 ZqLongTime(const MemInitContext *Context, UINT32 DataRate);
// The larger of 12 clocks and 15 ns, in clocks, at DataRate.
UINT32 ModeRegisterDelay(UINT32 DataRate);

// 0x424C of the channel (read-modify-write): bits 0-13 := Word, and bit 14 + Dimm set
// when the DIMM uses the self-refresh temperature option without auto self-refresh.
// StepBadParameter for a channel or DIMM above 1.
StepResult WriteDimmControlWord(MemInitContext *Context, UINT32 Channel, UINT32 Dimm, UINT32 Word);

// The global configuration words, each populated channel's configuration word 0x401C
// and, on DDR4, its bank map.
void ProgramControllerConfig(MemInitContext *Context);
// Channel size and address-map word 0x5000 and the address-hash word 0x5024; sets the
// channels' MapFlag and may clear bit 12 of the option word in the configuration copy.
void ProgramChannelMap(MemInitContext *Context);
// The channel's DIMM decode word (0x500C + 4 c), DIMM order word (0x5004 + 4 c) and, on
// DDR4 and LPDDR3, its device-width word (0x4210 + 0x400 c). StepBadParameter for a
// channel above 1.
StepResult ProgramChannelDimmDecode(MemInitContext *Context, UINT32 Channel);
