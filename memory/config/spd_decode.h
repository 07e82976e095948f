// SPD decoding: the first screen of a module, the thirteen DIMM checks that turn an SPD
// image into a DimmState, the identity hash, and the SPD reading helpers (timebases,
// times, CAS-latency masks) that the timing derivation builds on.
#pragma once

#include "memory/dimm.h"
#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// SPD byte 2 (DRAM device type) values the memory core accepts.
constexpr UINT8 SpdTypeDdr3 = 0x0B;
constexpr UINT8 SpdTypeDdr4 = 0x0C;
constexpr UINT8 SpdTypeLpddr3 = 0x0F;      // LPDDR3 in the DDR4 byte positions
constexpr UINT8 SpdTypeLpddr3Ddr3 = 0xF1;  // LPDDR3 described with DDR3 byte positions

// SPD byte 3 bits 3:0.
constexpr UINT8 SpdModuleRegistered = 1;

// Overclocking-profile extension.
constexpr UINT8 ProfileHeaderMagic0 = 0x0C;
constexpr UINT8 ProfileHeaderMagic1 = 0x4A;
constexpr UINT32 Ddr3ProfileHeader = 176;
constexpr UINT32 Ddr4ProfileHeader = 384;
constexpr UINT32 Ddr3ProfileBlock = 185;  // first profile; blocks are 35 bytes
constexpr UINT32 Ddr3ProfileStride = 35;
constexpr UINT32 Ddr4ProfileBlock = 393;  // first profile; blocks are 47 bytes
constexpr UINT32 Ddr4ProfileStride = 47;

// A DIMM check: (context, SPD image, DIMM record) -> 1 accept, 0 reject.
using SpdDimmCheck = UINT32 (*)(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
// A timing handler of the timing derivation: (context) -> 1 go on, 0 failed.
using SpdTimingHandler = UINT32 (*)(MemInitContext *Context);

constexpr UINT32 SpdDimmCheckCount = 13;
constexpr UINT32 SpdTimingHandlerCount = 24;

// Entries 0 to 12 are the DIMM checks in the order they must run; entries 13 to 36 the
// timing handlers, run over the decoded records.
struct SpdDecoderEntries {
  SpdDimmCheck DimmChecks[SpdDimmCheckCount];
  SpdTimingHandler TimingHandlers[SpdTimingHandlerCount];
};
static_assert(sizeof(SpdDecoderEntries) == 37 * 4);
static_assert(offsetof(SpdDecoderEntries, TimingHandlers) == 13 * 4);
extern const SpdDecoderEntries SpdDecoderTable;

// Capacity of one die in MB by SPD density code 0 to 12.
constexpr UINT32 DieDensityCodes = 13;
extern const UINT16 DieDensityTable[DieDensityCodes];

// Screens and decodes one DIMM of the DimmSpdSlot input into its DimmState.
// Returns StepOk, StepFatal (module not supported or a check rejected it) or
// StepUnsupportedDimm (registered module); StepNoController, StepNoChannel or StepNoDimm
// for an index out of range.
StepResult CheckDimmSpd(MemInitContext *Context, UINT32 Controller, UINT32 Channel, UINT32 Dimm);

// The identity bytes (manufacturer, location, date, serial; DDR3 layout also the SPD
// CRC) of a DIMM's SPD image; null and length 0 for an unknown type or index.
const UINT8 *GetDimmIdentityBytes(const MemInitContext *Context, UINT32 Controller, UINT32 Channel, UINT32 Dimm,
                                  UINT32 *Length);

// CRC-16, polynomial 0x1021, initial 0, most significant bit first, no final XOR.
UINT32 ComputeCrc16(const UINT8 *Bytes, UINT32 Length, UINT16 *Crc);

// The DIMM checks, in table order.
UINT32 DecodeSpdDramType(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdDeviceWidth(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdBusWidth(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdRankCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdDensityBanks(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 ComputeDimmSize(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdRowCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdColumnCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdEcc(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdAddressMirroring(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdThermalOptions(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdMaxActivateCount(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);
UINT32 DecodeSpdRawCard(MemInitContext *Context, const UINT8 *Spd, DimmState *Dimm);

// ---- SPD reading helpers -----------------------------------------------------------

// 1 when the DIMM's SPD uses the DDR3 byte positions (decoded DDR3, or type 0xF1).
UINT32 SpdUsesDdr3Layout(const UINT8 *Spd, const DimmState *Dimm);

// Medium and fine timebase in fs of one DIMM for one TimingProfile (0 and 1 share the
// standard timebases; 2 and 3 those of the overclocking profile, both 0 when the DIMM
// does not carry that profile). A zero divisor gives a timebase of 0.
void GetSpdTimebases(const UINT8 *Spd, const DimmState *Dimm, UINT32 Profile, UINT32 *MediumFs, UINT32 *FineFs);

// A time read from the SPD: medium units x medium timebase + signed fine byte x fine
// timebase, in fs; 0 when the sum is negative, 0xFFFFFFFF when it does not fit.
UINT32 SpdTimeFs(UINT32 MediumUnits, UINT8 FineByte, UINT32 MediumFs, UINT32 FineFs);

// Mask bit of CAS latency Cl in the CAS mask of an SPD of type SpdType: DDR3 layout bit
// Cl - 4 (CL 4 to 18), DDR4 bit Cl - 7 (CL 7 to 24), LPDDR3 (type 0x0F) CL 3, 6, 8 to 11
// and 12 to 40. 0 when the type has no bit for that latency.
UINT32 SpdCasLatencyBit(UINT8 SpdType, UINT32 Cl);

// The supported-CAS mask of one DIMM for one TimingProfile, already limited to the bits
// the type defines (DDR3 0x7FFF, DDR4 0x3FFFF, LPDDR3 0x155DFF); 0 for an overclocking
// profile the DIMM does not carry.
UINT32 GetSpdCasMask(const UINT8 *Spd, const DimmState *Dimm, UINT32 Profile);
