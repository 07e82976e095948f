// The table of platform services the memory core calls (HostServices), the layout of the
// host services config block it is built from, and the memory operations the module
// writes back into that block for later modules (ExportedMemoryOperations).
#pragma once

#include <stddef.h>

#include "pi/types.h"

// Carries calls in two directions across one config block, all through 32-bit function pointers
// found by position. The platform's 44 pointers at 0x1C of the block fill slots 0 to 43 of the
// service table, and the module supplies slots 44 and 45 itself. In return the module stores nine
// pointers of its own at 0xCC, straight behind the platform's. The remaining offsets locate board
// data and option bits in the same block. Because nothing is looked up by name, field order and
// size are the contract, and the static asserts guard them at build time.
struct MemInitContext;
struct MemInitResults;
struct DimmAddress;

#pragma pack(push, 1)
// One entry of the SPD byte-range lists handed to ReadSpd.
struct SpdByteRange {
  // First and Last are 16 bits wide because SPD offsets run to 511 for a 512-byte image, which a
  // byte could not hold.
  UINT16 First;
  UINT16 Last;
  // Both values in use have bit 0 set; 9 adds bit 3 (8 + 1).
  UINT32 Flags;  // 9: type byte and module identity bytes; 1: all others
};
#pragma pack(pop)
// The lists are passed as plain arrays, so the stride has to stay 8: 2 + 2 + 4 with no padding.
static_assert(sizeof(SpdByteRange) == 8);

// ---- Platform slots 0..43 --------------------------------------------------------------
using HostIoRead8Fn = UINT8(EFIAPI *)(UINT16 Port);
using HostIoRead16Fn = UINT16(EFIAPI *)(UINT16 Port);
using HostIoRead32Fn = UINT32(EFIAPI *)(UINT16 Port);
using HostIoWrite8Fn = void(EFIAPI *)(UINT16 Port, UINT8 Value);
using HostIoWrite16Fn = void(EFIAPI *)(UINT16 Port, UINT16 Value);
using HostIoWrite32Fn = void(EFIAPI *)(UINT16 Port, UINT32 Value);
using HostMmioRead8Fn = UINT8(EFIAPI *)(UINTN Address);
using HostMmioRead16Fn = UINT16(EFIAPI *)(UINTN Address);
using HostMmioRead32Fn = UINT32(EFIAPI *)(UINTN Address);
using HostMmioRead64Fn = UINT64(EFIAPI *)(UINTN Address);
using HostMmioWrite8Fn = void(EFIAPI *)(UINTN Address, UINT8 Value);
using HostMmioWrite16Fn = void(EFIAPI *)(UINTN Address, UINT16 Value);
using HostMmioWrite32Fn = void(EFIAPI *)(UINTN Address, UINT32 Value);
using HostMmioWrite64Fn = void(EFIAPI *)(UINTN Address, UINT32 Low, UINT32 High);
using HostPlatformSlotFn = void(EFIAPI *)();  // slots the module never calls
using GetPciCf8AddressFn = UINT32(EFIAPI *)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register);
using GetPciExpressOffsetFn = UINT32(EFIAPI *)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register);
using GetPlatformBytesFn = void(EFIAPI *)(UINT8 *Byte0, UINT8 *Byte1, UINT8 *Byte2, UINT8 *Byte3, UINT8 *Byte4,
                                          UINT8 *Byte5);
using GetTimeStampFn = UINT64(EFIAPI *)(MemInitContext *Context);
using HostCopyMemFn = void(EFIAPI *)(void *Destination, const void *Source, UINT32 Count);
using HostSetMemFn = void(EFIAPI *)(void *Destination, UINT32 Count, UINT8 Value);
using HostSetMem16Fn = void(EFIAPI *)(void *Destination, UINT32 Count, UINT16 Value);  // Count in elements
using HostSetMem32Fn = void(EFIAPI *)(void *Destination, UINT32 Count, UINT32 Value);  // Count in elements
using HostLShiftU64Fn = UINT64(EFIAPI *)(UINT32 Low, UINT32 High, UINT32 Count);
using HostRShiftU64Fn = UINT64(EFIAPI *)(UINT32 Low, UINT32 High, UINT32 Count);
using HostMultU64x32Fn = UINT64(EFIAPI *)(UINT32 Low, UINT32 High, UINT32 Multiplier);
using HostDivU64x64RemainderFn = UINT64(EFIAPI *)(UINT32 DividendLow, UINT32 DividendHigh, UINT32 DivisorLow,
                                                  UINT32 DivisorHigh, UINT64 *Remainder);
using ReadSpdFn = void(EFIAPI *)(UINT32 BootPath, UINT8 SmbusAddress, UINT8 *Buffer, const SpdByteRange *List1,
                                 UINT32 List1Size, const SpdByteRange *List2, UINT32 List2Size,
                                 const SpdByteRange *List3, UINT32 List3Size);
using GetRandom32Fn = void(EFIAPI *)(UINT32 *Value);
using CpuMailboxReadFn = void(EFIAPI *)(UINT32 One, UINT32 Command, UINT32 *Data, UINT32 *Status);
using CpuMailboxWriteFn = void(EFIAPI *)(UINT32 One, UINT32 Command, UINT32 Data, UINT32 *Status);
using GetDimmVoltageFn = UINT32(EFIAPI *)(MemInitContext *Context, UINT32 DefaultMv);
using SetDimmVoltageFn = void(EFIAPI *)(MemInitContext *Context, UINT32 DefaultMv, UINT32 RequestedMv);
using StepFilterHookFn = UINT32(EFIAPI *)(MemInitContext *Context, UINT32 StepId, UINT32 Zero);
using CheckpointHookFn = void(EFIAPI *)(MemInitContext *Context, UINT16 Code);
using ReadMsr64Fn = UINT64(EFIAPI *)(UINT32 Msr);
using WriteMsr64Fn = void(EFIAPI *)(UINT32 Msr, UINT32 Low, UINT32 High);
using DramResetHookFn = void(EFIAPI *)(UINT32 PciExpressBase, UINT32 Level);  // 1 released, 0 asserted

// ---- Module slots 44 and 45 -------------------------------------------------------------
using ProgramReservedRangeRegistersFn = void(EFIAPI *)(UINT32 BaseBytes, UINT32 SizeBytes);
using CheckAndLaunchAuthCodeFunction7Fn = EFI_STATUS(EFIAPI *)();

// 44 platform slots plus the module's two; at 4 bytes each the table takes 184 bytes.
constexpr UINTN HostServicesSlotCount = 46;
// Also gives the length of the pointer array inside the config block, so changing it moves the end
// of that array and trips the layout asserts at the end of the header.
constexpr UINTN HostServicesPlatformSlotCount = 44;

// A member's place is its slot number, and slot n lies at byte 4 * n. Adding, removing or
// reordering a platform member would make every later call go through the wrong pointer, so the
// order may change only together with the platform's array.
struct HostServices {
  HostIoRead8Fn HostIoRead8;                        // 0
  HostIoRead16Fn HostIoRead16;                      // 1
  HostIoRead32Fn HostIoRead32;                      // 2
  HostIoWrite8Fn HostIoWrite8;                      // 3
  HostIoWrite16Fn HostIoWrite16;                    // 4
  HostIoWrite32Fn HostIoWrite32;                    // 5
  HostMmioRead8Fn HostMmioRead8;                    // 6
  HostMmioRead16Fn HostMmioRead16;                  // 7
  HostMmioRead32Fn HostMmioRead32;                  // 8
  HostMmioRead64Fn HostMmioRead64;                  // 9
  HostMmioWrite8Fn HostMmioWrite8;                  // 10
  HostMmioWrite16Fn HostMmioWrite16;                // 11
  HostMmioWrite32Fn HostMmioWrite32;                // 12
  // Takes the value as two halves, low word first, whereas slot 9 returns its 64 bits whole.
  HostMmioWrite64Fn HostMmioWrite64;                // 13
  // These members only keep their places. Without the four of them GetPciCf8Address would slide
  // from slot 18 to slot 14.
  HostPlatformSlotFn PlatformSlot14;                // 14..17: no caller
  HostPlatformSlotFn PlatformSlot15;
  HostPlatformSlotFn PlatformSlot16;
  HostPlatformSlotFn PlatformSlot17;
  GetPciCf8AddressFn GetPciCf8Address;              // 18
  GetPciExpressOffsetFn GetPciExpressOffset;        // 19
  GetPlatformBytesFn GetPlatformBytes;              // 20
  GetTimeStampFn GetTimeStamp;                      // 21
  HostCopyMemFn HostCopyMem;                        // 22
  // Count comes before Value, the reverse of the C library's memset. Both are integers, so swapped
  // arguments still compile: passing (p, 0, 64) asks for zero bytes of value 64.
  HostSetMemFn HostSetMem;                          // 23
  // Counting elements rather than bytes means that a 64-byte buffer needs a Count of 32 here and
  // of 16 in the 32-bit variant below.
  HostSetMem16Fn HostSetMem16;                      // 24
  HostSetMem32Fn HostSetMem32;                      // 25
  // The four 64-bit helpers take their operands split into low and high words and return the
  // result whole. For example 0x100000002 is passed as Low 2, High 1, and multiplied by 3 it comes
  // back as 0x300000006.
  HostLShiftU64Fn HostLShiftU64;                    // 26
  HostRShiftU64Fn HostRShiftU64;                    // 27
  HostMultU64x32Fn HostMultU64x32;                  // 28
  HostDivU64x64RemainderFn HostDivU64x64Remainder;  // 29
  // Returns nothing, so a caller cannot learn from the call itself whether the read worked; what
  // it gets is whatever is in Buffer.
  ReadSpdFn ReadSpd;                                // 30
  GetRandom32Fn GetRandom32;                        // 31
  // The outcome comes back through Status, not as a return value, so the caller has to look there
  // before it relies on Data.
  CpuMailboxReadFn CpuMailboxRead;                  // 32
  CpuMailboxWriteFn CpuMailboxWrite;                // 33
  GetDimmVoltageFn GetDimmVoltage;                  // 34
  SetDimmVoltageFn SetDimmVoltage;                  // 35
  StepFilterHookFn StepFilterHook;                  // 36
  CheckpointHookFn CheckpointHook;                  // 37
  HostPlatformSlotFn PlatformSlot38;                // 38, 39: no caller
  HostPlatformSlotFn PlatformSlot39;
  ReadMsr64Fn ReadMsr64;                            // 40
  // Takes the 64-bit value as low and high words, so a read-modify-write has to split what slot 40
  // returned.
  WriteMsr64Fn WriteMsr64;                          // 41
  HostPlatformSlotFn PlatformSlot42;                // 42: no caller
  DramResetHookFn DramResetHook;                    // 43
  // From here on the pointers do not come from the config block. Its array ends after slot 43, and
  // the next two words there are exported operations; copying 46 words would put
  // TranslateSystemAddress and TranslateDimmAddress into these two slots.
  ProgramReservedRangeRegistersFn ProgramReservedRangeRegisters;  // 44 (module)
  CheckAndLaunchAuthCodeFunction7Fn CheckAndLaunchAuthCodeFunction7;  // 45 (module)
};

// Holds only with 4-byte pointers, so a 64-bit build stops here instead of misreading the
// platform's array.
static_assert(sizeof(HostServices) == HostServicesSlotCount * 4);
// The offset asserts check selected slots. All members are the same size, so exchanging two
// unchecked neighbours passes them; compare the slot numbers beside the members when editing.
static_assert(offsetof(HostServices, HostMmioWrite64) == 13 * 4);
static_assert(offsetof(HostServices, GetPciCf8Address) == 18 * 4);
static_assert(offsetof(HostServices, GetTimeStamp) == 21 * 4);
static_assert(offsetof(HostServices, HostCopyMem) == 22 * 4);
static_assert(offsetof(HostServices, ReadSpd) == 30 * 4);
static_assert(offsetof(HostServices, StepFilterHook) == 36 * 4);
static_assert(offsetof(HostServices, CheckpointHook) == 37 * 4);
static_assert(offsetof(HostServices, ReadMsr64) == 40 * 4);
static_assert(offsetof(HostServices, DramResetHook) == 43 * 4);
static_assert(offsetof(HostServices, ProgramReservedRangeRegisters) == 44 * 4);
static_assert(offsetof(HostServices, CheckAndLaunchAuthCodeFunction7) == 45 * 4);

// ---- Exported memory operations ---------------------------------------------------------
using TranslateSystemAddressFn = EFI_STATUS(EFIAPI *)(UINT64 SystemAddress, DimmAddress *Out);
using TranslateDimmAddressFn = EFI_STATUS(EFIAPI *)(const DimmAddress *In, UINT64 *SystemAddress);
using IsChannelPopulatedFn = UINT8(EFIAPI *)(const MemInitResults *Results, UINT8 Channel);
using ReturnZeroHookFn = UINT32(EFIAPI *)();
// Every argument is 32-bit on the stack; Reserved is ignored.
using SetMarginParameterFn = UINT32(EFIAPI *)(MemInitContext *Context, UINT32 Param, INT32 Value, UINT32 Scale,
                                              UINT32 Broadcast, UINT32 Channel, UINT32 Rank, UINT32 Lane,
                                              UINT32 Reserved, UINT32 Store, UINT32 NoWait, UINT32 RankSource);
using SignExtendFieldFn = UINT8(EFIAPI *)(UINT8 Value, UINT8 FieldWidth, UINT8 TargetWidth);
using SetCmdCtlClkTimingFn = UINT32(EFIAPI *)(MemInitContext *Context, UINT32 Channel, UINT32 Group,
                                              UINT32 RankMask, UINT32 FieldMask, INT32 Value, UINT32 Store);
using ApplyVrefOffsetFn = UINT32(EFIAPI *)(MemInitContext *Context, UINT32 Target, UINT32 Store, INT32 Offset,
                                           UINT32 RankMask, UINT32 LaneMask, UINT32 PerDevice, UINT32 NoWait);
using ProgramPowerManagementConfigFn = void(EFIAPI *)(MemInitContext *Context);

// Member k is found at block offset 0xCC + 4 * k; SetMarginParameter, for example, has k = 4 and
// so 0xDC. Later modules call by these offsets, which makes the order and the signatures a binary
// interface.
struct ExportedMemoryOperations {
  TranslateSystemAddressFn TranslateSystemAddress;              // config block 0xCC
  TranslateDimmAddressFn TranslateDimmAddress;                  // 0xD0
  // Takes the results region, not the whole context as the margin and timing operations do.
  IsChannelPopulatedFn IsChannelPopulated;                      // 0xD4
  ReturnZeroHookFn ReturnZeroHook;                              // 0xD8
  // Twelve 32-bit arguments, 48 bytes of stack. Narrowing one in the type would not shrink its
  // stack slot, but the callee would then look at only part of it.
  SetMarginParameterFn SetMarginParameter;                      // 0xDC
  SignExtendFieldFn SignExtendField;                            // 0xE0
  SetCmdCtlClkTimingFn SetCmdCtlClkTiming;                      // 0xE4
  ApplyVrefOffsetFn ApplyVrefOffset;                            // 0xE8
  ProgramPowerManagementConfigFn ProgramPowerManagementConfig;  // 0xEC
};
// 36 bytes, or 0x24, which is exactly the room between 0xCC and 0xF0.
static_assert(sizeof(ExportedMemoryOperations) == 9 * 4);
static_assert(offsetof(ExportedMemoryOperations, ProgramPowerManagementConfig) == 8 * 4);

// ---- HostServicesConfig block (offsets from the block start, header included) -----------
constexpr UINTN HSC_OFFSET_PLATFORM_SLOTS = 0x1C;       // 44 x UINT32, slots 0..43
// Built from the platform count, not from HostServicesSlotCount, since the block has no room for
// the module's two slots.
constexpr UINTN HSC_PLATFORM_SLOTS_SIZE = HostServicesPlatformSlotCount * 4;  // 176
constexpr UINTN HSC_OFFSET_EXPORTED_OPERATIONS = 0xCC;  // 9 x UINT32, written by the module
// The word holds an address, not the images. Channel 1 DIMM 0 has index 2 and so starts 1024 bytes
// behind that address.
constexpr UINTN HSC_OFFSET_SPD_IMAGES = 0xF0;           // UINT32 pointer: 512 bytes per slot 2 x channel + DIMM
// Channel 1's record starts at byte 12; the size matches ChannelInput::BoardBytes.
constexpr UINTN HSC_OFFSET_BOARD_RECORDS = 0xF4;        // UINT32 pointer: 12 bytes per channel
constexpr UINTN HSC_OFFSET_BYTE_LANE_MAPS = 0xF8;       // UINT32 pointer: 8 bytes per channel
// The ohms take bytes 0 to 5 and the values bytes 6 to 15, the same counts as BoardOhms and
// BoardValues in the settings.
constexpr UINTN HSC_OFFSET_BOARD_VALUES = 0xFC;         // UINT32 pointer: 3 x UINT16 ohms, 5 x UINT16 values
constexpr UINTN HSC_OFFSET_PEI_MEMORY_SIZE_LOW = 0x100; // UINT32
constexpr UINTN HSC_OFFSET_PEI_MEMORY_SIZE_HIGH = 0x104;// UINT32
constexpr UINTN HSC_OFFSET_OPTIONS = 0x118;             // UINT32 option bits
// One bit with two effects: a platform that sets it for the quicker warm reset also gets the
// memory zeroing.
constexpr UINT32 HSC_OPTION_WARM_FAST_PATH = 1u << 0;   // warm reset may go fast; forces memory zeroing
constexpr UINT32 HSC_OPTION_WARM_PATTERN_TEST = 1u << 1;
// One byte wide; a 32-bit read here would mix in the three bytes behind it.
constexpr UINTN HSC_OFFSET_PLATFORM_BYTE = 0x11C;       // UINT8

// 0x1C + 176 (0xB0) = 0xCC. A 45th platform slot would overlap the first exported operation, and
// this stops the build.
static_assert(HSC_OFFSET_PLATFORM_SLOTS + HSC_PLATFORM_SLOTS_SIZE == HSC_OFFSET_EXPORTED_OPERATIONS);
// 0xCC + 36 (0x24) = 0xF0. A tenth operation would be written over the SPD image pointer.
static_assert(HSC_OFFSET_EXPORTED_OPERATIONS + sizeof(ExportedMemoryOperations) == HSC_OFFSET_SPD_IMAGES);
