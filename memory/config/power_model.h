// Power model of the DDR interface: the power of one byte lane of one rank estimated
// from the electrical settings in force (or from candidate settings handed in), the sum
// over the system, and the step that reports the relative savings of the optimisation in
// a controller register. Also the host I/O impedance calculation that the optimiser, the
// estimate and the slew set-up share.
#pragma once

#include <stddef.h>

#include "pi/types.h"

struct MemInitContext;

constexpr UINT32 McPowerSavingsRegister = 0x59B8;

// Kinds of ComputeCpuIoImpedance.
constexpr UINT8 IoImpedanceDriver = 0;       // host data driver
constexpr UINT8 IoImpedanceTermination = 3;  // host termination
constexpr UINT8 IoImpedanceReceive = 4;      // host receive termination

constexpr UINTN PowerPolynomialInputs = 6;
constexpr UINTN PowerAccumulatorCount = 8;   // one per channel and rank

#pragma pack(push, 1)

// One estimate: the DRAM-side and I/O-weight part, the host part, and the weighted sum.
struct PowerEstimate {
  UINT16 Dram;
  UINT16 Host;
  UINT16 Combined;  // (Host * 40 + Dram * 60) / 100
};

// One input of a polynomial: centre, linear and square weights, cross weights with the
// inputs before it.
struct PowerPolynomialInput {
  INT32 Centre;
  INT32 Linear;
  INT32 Square;
  INT32 Cross[6];
};

// Key: bits 0-15 data rate in MT/s, bits 16-17 DramType, bits 18-25 extra selector (ohms).
struct PowerPolynomial {
  INT32 Key;
  INT32 Constant;
  PowerPolynomialInput Inputs[PowerPolynomialInputs];
};

// What EstimateBytePower is asked: a lane of a rank, settings overridden with candidate
// values (TrainingSetting ids), and a compensation code to use in place of the unit's
// (0 = the unit's).
struct PowerEstimateRequest {
  UINT8 Channel;
  UINT8 Rank;
  UINT8 Lane;
  const UINT8 *SettingIds;
  const INT32 *SettingValues;
  UINT8 SettingCount;
  UINT8 CompCode;
};

#pragma pack(pop)

static_assert(sizeof(PowerEstimate) == 6);
static_assert(sizeof(PowerPolynomialInput) == 36);
static_assert(sizeof(PowerPolynomial) == 224);
static_assert(offsetof(PowerPolynomial, Inputs) == 8);

constexpr INT32 PowerModelKey(UINT32 DataRate, UINT32 DramType, UINT32 ExtraOhms) {
  return static_cast<INT32>(((ExtraOhms & 0xFFu) << 18) | ((DramType & 3u) << 16) | (DataRate & 0xFFFFu));
}

// The tables (host: 23 records keyed by DRAM write termination; DRAM: 6 records keyed by
// the DRAM driver), the I/O weights per row {supply, I/O voltage} and the slew scale.
extern const PowerPolynomial HostPowerPolynomials[23];
extern const PowerPolynomial DramPowerPolynomials[6];
extern const UINT16 PowerIoWeights[3][2];
extern const UINT16 PowerSlewScale[16];

// Host I/O impedance in ohms: 0 when undefined, 0xFFFF for kind 3 without a code.
UINT16 ComputeCpuIoImpedance(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Kind,
                             BOOLEAN ExplicitValue, INT32 Value, BOOLEAN ExplicitCode, INT32 CompOffset, UINT8 Code);

// Sum of the polynomial over Count inputs, divided by 100000.
INT32 EvaluatePowerPolynomial(const PowerPolynomial *Record, const INT32 *Inputs, UINT32 Count);
// Points *Cache at the record for Key: the cached one when its key is exact, else the
// first exact key, else the last record whose type, rate and extra are each not above
// the wanted ones (the first record when none is).
void FindPowerModelRecord(INT32 Key, const PowerPolynomial **Cache, const PowerPolynomial *Table, UINT32 Count);

// Adds the estimate of one lane to the accumulator.
void EstimateBytePower(const PowerEstimateRequest *Request, MemInitContext *Context, PowerEstimate *Accumulator);
// Estimates every rank's lanes into Accumulators[4 x channel + rank] and stores the
// averages as the first estimate, or as the second once the first was taken.
void EstimateSystemPower(MemInitContext *Context, PowerEstimate *Accumulators);

// Step run before and after the optimisation: the first run takes the first estimate,
// the second writes the relative savings into 0x59B8. Returns 0.
UINT32 StepEstimatePowerSavings(MemInitContext *Context);
