// Reading an SPD image: the device types the memory core knows, where the overclocking
// profiles sit, the byte layout a DIMM uses, its timebases, times built from medium and
// fine units, and the CAS-latency masks. The DIMM checks and the timing derivation both
// build on these.
#pragma once

#include "memory/dimm.h"
#include "pi/types.h"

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
