// Step 3 of the step table: decodes every DIMM, checks that they agree, derives the
// timings of every profile and fixes the system's memory type, rank masks, populated
// channels, activate limit and DRAM-vendor workaround flags.
#pragma once

#include "memory/step_result.h"
#include "pi/types.h"

struct MemInitContext;

// Module and DRAM manufacturer codes (JEDEC bank byte with parity, then the code) and
// the conditions of the two DRAM-vendor workarounds.
constexpr UINT8 VendorFixAManufacturer[2] = {0x80, 0xAD};
constexpr UINT16 VendorFixADateLimit = 0x1512;  // year and week in BCD; earlier modules need the fix
constexpr UINT8 VendorFixBManufacturer[2] = {0x80, 0x2C};
constexpr UINT8 VendorFixBRevision = 0x41;      // SPD byte 344

// StepOk; StepUnsupportedDimm (registered module), StepMixedTypes, StepFatal (no DIMM
// usable, or no CAS latency fits the selected profile), StepBadParameter (LPDDR3 board
// maps, or the command-training option on a type other than DDR4).
StepResult StepDecodeSpdAndTimings(MemInitContext *Context);

// LPDDR3 only (else 0): every populated channel's board bytes and byte-lane map must be
// consistent; 2 when one is not.
UINT32 CheckLpddr3ChannelMaps(MemInitContext *Context);
