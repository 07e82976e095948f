// SPD decoding: the first screen of a module, the thirteen DIMM checks that turn an SPD
// image into a DimmState and the identity hash.
#pragma once

#include "memory/config/spd_fields.h"  // the SPD field readers the decoding builds on
#include "memory/dimm.h"
#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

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
