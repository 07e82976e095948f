// Power model of the DDR interface.
#include "memory/config/power_model.h"

#include "base/base.h"
#include "memory/config/compensation.h"
#include "memory/config/termination.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/dimm.h"
#include "memory/memory_config.h"

namespace {

// ---- Polynomial tables ----------------------------------------------------------------------
// The characterised coefficients are known for the first record of each table only. Every
// further record carries its key with zero coefficients until its data is available, so
// lookups by key behave as they will and an estimate from such a record is 0 rather than a
// borrowed figure.
constexpr PowerPolynomial HostBase = {
    0x00000535, 115462438, {{55, 26245, 205, {0, -1308, 3, -18, -2, 1}}, {}, {}, {}, {}, {}}};
// Key 0x00880535 unpacks to 1333 MT/s (0x535), type 0 (DDR4) and 34 ohms (0x88 >> 2).
constexpr PowerPolynomial DramBase = {
    0x00880535, 105395535, {{300, -5847, 12, {0, 18, 1, 4, 0, 0}}, {}, {}, {}, {}, {}}};

// Copies the coefficients only when the key is the base's own, so a table can list the base key
// like any other and still get the full record.
constexpr PowerPolynomial Record(const PowerPolynomial &Base, INT32 Key) {
  if (Key == Base.Key) return Base;
  PowerPolynomial r = {};
  r.Key = Key;
  return r;
}

constexpr INT32 Ddr4 = DramTypeDdr4;
constexpr INT32 Ddr3 = DramTypeDdr3;
constexpr INT32 Lp3 = DramTypeLpddr3;

// Bits of a polynomial key.
constexpr UINT32 KeyRate(INT32 Key) { return static_cast<UINT32>(Key) & 0xFFFFu; }
constexpr UINT32 KeyType(INT32 Key) { return (static_cast<UINT32>(Key) >> 16) & 3u; }
// Eight bits of ohms fit into a key, so KeyExtra yields 0 to 255, matching the mask in
// PowerModelKey.
constexpr UINT32 KeyExtra(INT32 Key) { return (static_cast<UINT32>(Key) >> 18) & 0xFFu; }

// Rows of the I/O term by DDR I/O voltage and type, and their divisor index.
constexpr UINT16 LowIoVoltageLimitMv = 900;

constexpr UINT8 SettingHostDriver = 0;
constexpr UINT8 SettingSlew = 1;
constexpr UINT8 SettingHostTermination = 3;
constexpr UINT8 SettingHostReceive = 4;
constexpr UINT8 SettingRateCode = 6;
constexpr UINT8 SettingDramWrite = 9;
constexpr UINT8 SettingDramDriver = 16;

constexpr INT32 PolynomialDivisor = 100000;

BOOLEAN IsClassASignature(UINT32 Signature) { return (Signature == 0x406E0 || Signature == 0x806E0) ? 1 : 0; }

// Flipping the sign bit and then subtracting it extends the field without branches. With 5 bits,
// 0x1F becomes 15 - 16 = -1 and 0x0F becomes 31 - 16 = 15. Bits above the field are masked off
// first, so callers need only shift.
INT32 SignExtend(UINT32 Value, UINT32 Bits) {
  const UINT32 sign = 1u << (Bits - 1);
  const UINT32 field = Value & ((1u << Bits) - 1);
  return static_cast<INT32>(field ^ sign) - static_cast<INT32>(sign);
}

INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }

// The lane's compensation offset from the cached 0x3A14 targets.
INT32 CachedCompOffset(const MemInitContext *Context, UINT8 Kind) {
  const UINT32 targets = Context->Shadow->CompTargets[0];
  // Driver and termination share one signed 4-bit field (-8 to 7); receive has its own signed
  // 5-bit field (-16 to 15).
  if (Kind == IoImpedanceDriver || Kind == IoImpedanceTermination) return SignExtend(targets >> 11, 4);
  if (Kind == IoImpedanceReceive) return SignExtend(targets >> 15, 5);
  return 0;
}

// The first matching id wins when a setting is listed twice. On a miss *Value is left as it was,
// so the return value must be checked before the value is used. Either list being null means no
// overrides.
BOOLEAN FindOverride(const PowerEstimateRequest *Request, UINT8 Setting, INT32 *Value) {
  if (Request->SettingIds == nullptr || Request->SettingValues == nullptr) return 0;
  for (UINT32 i = 0; i < Request->SettingCount; i++) {
    if (Request->SettingIds[i] == Setting) {
      *Value = Request->SettingValues[i];
      return 1;
    }
  }
  return 0;
}

// The impedance of a kind, with the candidate value when the setting is overridden and the
// request's compensation code for the kind whose setting it overrides.
UINT16 RequestImpedance(const PowerEstimateRequest *Request, MemInitContext *Context, UINT8 Kind, UINT8 Setting) {
  INT32 value = 0;
  const BOOLEAN overridden = FindOverride(Request, Setting, &value);
  // The request's code applies only when this kind's own setting is overridden. Otherwise the flag
  // is 0 and ComputeCpuIoImpedance replaces both the code and the offset passed here with the
  // unit's current ones.
  const BOOLEAN code = (overridden && Request->CompCode != 0) ? 1 : 0;
  return ComputeCpuIoImpedance(Context, Request->Channel, Request->Rank, Request->Lane, Kind, overridden, value, code,
                               code ? CachedCompOffset(Context, Kind) : 0, Request->CompCode);
}

// Zero and negative contributions are dropped, so an accumulator never goes down, and the sum
// stops at 65535 instead of wrapping: 60000 + 10000 gives 65535.
UINT16 AddSaturated(UINT16 Sum, INT32 Value) {
  if (Value <= 0) return Sum;
  const UINT32 total = static_cast<UINT32>(Sum) + static_cast<UINT32>(Value);
  return static_cast<UINT16>(total > 0xFFFFu ? 0xFFFFu : total);
}

// The weights add up to 100, so the result never exceeds the larger input and fits 16 bits. Host
// 100 and Dram 200 give (4000 + 12000) / 100 = 160.
UINT16 CombinedOf(UINT16 Host, UINT16 Dram) {
  return static_cast<UINT16>((static_cast<UINT32>(Host) * 40 + static_cast<UINT32>(Dram) * 60) / 100);
}

// Relative savings of b against a in 1/256: 0 when b is not smaller; a byte at most.
UINT32 SavingsByte(UINT16 First, UINT16 Second) {
  // This also covers First == 0, since no unsigned Second is below it, and so keeps the division
  // below from dividing by zero.
  if (Second >= First) return 0;
  // 400 falling to 300 gives 100 * 256 / 400 = 64, a quarter. A fall to 0 gives 256, which the
  // next line caps at 255 to fit a byte.
  const UINT32 r = (static_cast<UINT32>(First) - Second) * 256 / First;
  return r > 0xFF ? 0xFF : r;
}

}  // namespace

// The order matters to FindPowerModelRecord: without an exact key it settles on the last record
// that fits. Within a type the records therefore rise by data rate and then by ohms, and a new
// record must keep that order.
const PowerPolynomial HostPowerPolynomials[23] = {
    Record(HostBase, PowerModelKey(1333, Ddr4, 0)),   Record(HostBase, PowerModelKey(1333, Ddr4, 120)),
    Record(HostBase, PowerModelKey(1333, Ddr4, 240)), Record(HostBase, PowerModelKey(1600, Ddr4, 0)),
    Record(HostBase, PowerModelKey(1600, Ddr4, 120)), Record(HostBase, PowerModelKey(1600, Ddr4, 240)),
    Record(HostBase, PowerModelKey(1867, Ddr4, 0)),   Record(HostBase, PowerModelKey(1867, Ddr4, 120)),
    Record(HostBase, PowerModelKey(1867, Ddr4, 240)), Record(HostBase, PowerModelKey(1067, Ddr3, 0)),
    Record(HostBase, PowerModelKey(1333, Ddr3, 0)),   Record(HostBase, PowerModelKey(1600, Ddr3, 0)),
    Record(HostBase, PowerModelKey(1600, Ddr3, 120)), Record(HostBase, PowerModelKey(1600, Ddr3, 240)),
    Record(HostBase, PowerModelKey(1867, Ddr3, 0)),   Record(HostBase, PowerModelKey(1867, Ddr3, 120)),
    Record(HostBase, PowerModelKey(1867, Ddr3, 240)), Record(HostBase, PowerModelKey(1067, Lp3, 0)),
    Record(HostBase, PowerModelKey(1333, Lp3, 0)),    Record(HostBase, PowerModelKey(1600, Lp3, 0)),
    Record(HostBase, PowerModelKey(1867, Lp3, 0)),    Record(HostBase, PowerModelKey(1867, Lp3, 120)),
    Record(HostBase, PowerModelKey(1867, Lp3, 240)),
};

const PowerPolynomial DramPowerPolynomials[6] = {
    DramBase,
    Record(DramBase, PowerModelKey(1333, Ddr4, 48)),
    Record(DramBase, PowerModelKey(1600, Ddr4, 34)),
    Record(DramBase, PowerModelKey(1600, Ddr4, 48)),
    Record(DramBase, PowerModelKey(1867, Ddr4, 34)),
    Record(DramBase, PowerModelKey(1867, Ddr4, 48)),
};

// Row 0 serves I/O voltages below 900 mV, row 2 DDR3 at or above that, row 1 the other types.
// Column 0 multiplies the profile's supply voltage, column 1 the I/O voltage.
const UINT16 PowerIoWeights[3][2] = {{1288, 900}, {1525, 1105}, {1800, 1180}};

// Entry i is 125 * (i + 1). EstimateBytePower divides by entry 7 (1000) or entry 8 (1125), so that
// rate code is the neutral one.
const UINT16 PowerSlewScale[16] = {125, 250, 375, 500, 625, 750, 875, 1000,
                                   1125, 1250, 1375, 1500, 1625, 1750, 1875, 2000};

static_assert(HostBase.Key == 0x00000535);
static_assert(PowerModelKey(1867, Ddr4, 240) == 0x03C0074B);
static_assert(PowerModelKey(1867, Ddr4, 48) == 0x00C0074B);
static_assert(DramBase.Key == PowerModelKey(1333, Ddr4, 34));

// Scales a reference resistance by the compensation offset, then by the ratio of the calibrated
// strength (factor) to the strength with the lane's setting applied (a). With setting 0 and offset
// 0 in the driver case the two strengths cancel: reference 100 and multiplier 3 give 33.
UINT16 ComputeCpuIoImpedance(MemInitContext *Context, UINT8 Channel, UINT8 Rank, UINT8 Lane, UINT8 Kind,
                             BOOLEAN ExplicitValue, INT32 Value, BOOLEAN ExplicitCode, INT32 CompOffset, UINT8 Code) {
  if (Kind != IoImpedanceDriver && Kind != IoImpedanceTermination && Kind != IoImpedanceReceive) return 0;
  if (Channel >= MaxChannels || Rank >= MaxRanksPerChannel || Lane >= MaxByteLanes) return 0;
  const MemInitSettings *settings = &Context->Settings;
  const ChannelState *channel = &Context->Results.ChannelStates[Channel];

  // 1.
  INT32 code = Code;
  INT32 offset = CompOffset;
  if (!ExplicitCode) {
    // Code and offset are replaced as a pair; the caller's CompOffset and Code count only with
    // ExplicitCode.
    code = ReadCompCode(Context, Kind, CompCodeFirst);
    offset = CachedCompOffset(Context, Kind);
  }

  // 2, 3.
  const BOOLEAN rangeBit = (Context->Shadow->CompTargets[0] & (1u << 3)) != 0 ? 1 : 0;
  INT32 segments;
  INT32 multiplier;
  INT32 half;
  UINT32 reference;
  INT32 t = Value;
  if (Kind == IoImpedanceReceive) {
    segments = 5;
    multiplier = settings->CpuClassA != 0 ? 1 : 2;
    half = 48;
    reference = settings->BoardOhms[0];
    if (!ExplicitValue) t = SignExtend(channel->LaneReg68[Lane] >> 12, 5);
  } else {
    const UINT32 v = channel->TxCode[Rank][Lane];
    const BOOLEAN classA = IsClassASignature(settings->CpuSignature);
    multiplier = classA ? 2 : 3;
    // Bits 4-5 of the transmit code select 2 to 5 groups. A field of 1 with multiplier 3 gives 9
    // segments, hence s = 9 * 46 = 414 below.
    segments = multiplier * static_cast<INT32>(((v >> 4) & 3u) + 2);
    half = 32;
    reference = settings->BoardOhms[1];
    if (!ExplicitValue) {
      if (Kind == IoImpedanceDriver) {
        t = SignExtend(channel->LaneReg68[Lane], 6);
      } else {
        t = static_cast<INT32>(v & 0xFu);
        // Two thirds of the code, rounded up: 3 becomes 2 and 6 becomes 4. Zero stays 0, so the
        // check for an absent termination code still works.
        if (classA) t = (t * 2 + 2) / 3;
      }
    }
  }

  // 4. An offset that leaves no range is undefined.
  const INT32 d = offset + half;
  // Both sides of the ratio must be positive, because they are converted to unsigned below and d
  // is a divisor.
  if (d <= 0 || half - offset <= 0) return 0;

  // 5.
  const INT32 s = (Kind == IoImpedanceReceive && rangeBit) ? 0 : segments * 46;
  INT32 a;
  if (Kind == IoImpedanceTermination) {
    // Without a termination code the divisor would be 0. The 0xFFFF stands for no termination, and
    // EstimateBytePower clamps it to its upper limit of 700.
    if (t == 0) return 0xFFFF;
    a = 46 * t;
    if (a < 0) return 0;
  } else {
    const INT32 strength = 10 * (t + code) + s;
    // The floor of 1 keeps the divisor positive when a strongly negative setting outweighs the
    // code and the segments.
    a = multiplier * (strength > 1 ? strength : 1);
  }

  // 6.
  const INT32 factor = s + 10 * code;
  if (factor <= 0) return 0;
  const UINT32 scaled = reference * static_cast<UINT32>(half - offset) / static_cast<UINT32>(d);
  const UINT64 n = MultU64x32(scaled, static_cast<UINT32>(factor));
  // Adding half the divisor rounds to the nearest ohm rather than down.
  const UINT64 ohms = DivU64x32(n + static_cast<UINT32>(a / 2), static_cast<UINT32>(a));
  return static_cast<UINT16>(ohms > 0xFFFFu ? 0xFFFFu : ohms);
}

// Adds a linear term on the raw input, a square term on its distance from the centre, and a cross
// term on the distances of two inputs. For the HostBase record at slew 55 the distance is 0, so
// the sum is 115462438 + 55 * 26245 = 116905913, which gives 1169.
INT32 EvaluatePowerPolynomial(const PowerPolynomial *Record, const INT32 *Inputs, UINT32 Count) {
  if (Count > PowerPolynomialInputs) Count = PowerPolynomialInputs;
  INT64 sum = Record->Constant;
  for (UINT32 b = 0; b < Count; b++) {
    const PowerPolynomialInput *in = &Record->Inputs[b];
    const INT64 db = static_cast<INT64>(Inputs[b]) - in->Centre;
    sum += static_cast<INT64>(Inputs[b]) * in->Linear;
    sum += db * db * in->Square;
    // Keeping d below b counts each pair of inputs once, with the weight taken from the later
    // input.
    for (UINT32 d = 0; d < b; d++) {
      const INT64 dd = static_cast<INT64>(Inputs[d]) - Record->Inputs[d].Centre;
      sum += dd * in->Cross[d] * db;
    }
  }
  // Signed division, truncated toward zero.
  const BOOLEAN negative = sum < 0 ? 1 : 0;
  // The library division is unsigned, so the magnitude is divided and the sign put back: -250000
  // gives -2.
  const UINT64 magnitude = DivU64x32(static_cast<UINT64>(negative ? -sum : sum), PolynomialDivisor);
  return negative ? -static_cast<INT32>(magnitude) : static_cast<INT32>(magnitude);
}

void FindPowerModelRecord(INT32 Key, const PowerPolynomial **Cache, const PowerPolynomial *Table, UINT32 Count) {
  // An empty table leaves *Cache untouched, which may be null.
  if (Count == 0) return;
  if (*Cache == nullptr) *Cache = Table;
  if ((*Cache)->Key == Key) return;
  for (UINT32 i = 0; i < Count; i++) {
    if (Table[i].Key == Key) {
      *Cache = &Table[i];
      return;
    }
  }
  // Each fit overwrites the one before, so the last wins. For 1600 MT/s DDR4 at 60 ohms in the
  // host table, 1333 at 0 fits first and 1600 at 0 replaces it; 1600 at 120 is above the wanted
  // ohms.
  const PowerPolynomial *below = nullptr;
  for (UINT32 i = 0; i < Count; i++) {
    if (KeyType(Table[i].Key) <= KeyType(Key) && KeyRate(Table[i].Key) <= KeyRate(Key) &&
        KeyExtra(Table[i].Key) <= KeyExtra(Key)) {
      below = &Table[i];
    }
  }
  *Cache = below != nullptr ? below : Table;
}

// Turns the lane's impedances and slew into polynomial inputs, and adds an I/O term and a DRAM
// polynomial to Dram and a host polynomial to Host. Results add to what the accumulator holds, so
// the caller zeroes it before the first lane. A request out of range changes nothing.
void EstimateBytePower(const PowerEstimateRequest *Request, MemInitContext *Context, PowerEstimate *Accumulator) {
  if (Request->Channel >= MaxChannels || Request->Rank >= MaxRanksPerChannel || Request->Lane >= MaxByteLanes) return;
  const MemInitSettings *settings = &Context->Settings;
  const MemInitResults *results = &Context->Results;
  const ChannelState *channel = &results->ChannelStates[Request->Channel];
  const UINT8 ch = Request->Channel;
  const UINT8 rank = Request->Rank;
  const BOOLEAN ddr4 = results->DramType == DramTypeDdr4 ? 1 : 0;
  INT32 value = 0;

  // 1. Host driver.
  const INT32 r1 = Clamp(RequestImpedance(Request, Context, IoImpedanceDriver, SettingHostDriver), 35, 65);

  // 2. Slew time of the lane.
  const INT32 o = FindOverride(Request, SettingSlew, &value) ? value : SignExtend(channel->LaneReg68[Request->Lane] >> 27, 5);
  const UINT32 slewTargets = Context->Shadow->CompTargets[1];
  UINT32 cells = (slewTargets & 0xFu) + 1;
  if ((slewTargets & (1u << 4)) == 0) cells *= 2;
  // The unit interval divided by the cell count, rounded to nearest. With 625 ps, a low field of 7
  // and bit 4 clear, there are 16 cells and the slew is 633 / 16 = 39.
  INT32 slew = static_cast<INT32>((results->UiPs + cells / 2) / cells);
  // Steps past the clamp limit, or that no longer change the value, change nothing more.
  const INT32 steps = o < 0 ? -o : o;
  // Each step changes the slew by 5 percent, truncated: 39 with two steps up goes to 40, then 42.
  // Truncation can stall it, as 19 * 105 / 100 is 19 again. The limit is tested before a step, so
  // the clamp after the loop is still needed.
  for (INT32 i = 0; i < steps; i++) {
    if ((o > 0 && slew > 100) || (o < 0 && slew < 10)) break;
    const INT32 next = o > 0 ? slew * 105 / 100 : slew * 95 / 100;
    if (next == slew) break;
    slew = next;
  }
  slew = Clamp(slew, 10, 100);

  // 3, 4. Host termination; non-target termination.
  const INT32 r2 = Clamp(2 * static_cast<INT32>(RequestImpedance(Request, Context, IoImpedanceTermination,
                                                                 SettingHostTermination)),
                         100, 700);
  const INT32 r3 = ddr4 ? Clamp(static_cast<INT32>(ComputeRankEffectiveTermination(Context, ch, rank, 1, 0)), 100, 500)
                        : 1000;

  // 5. DRAM write termination; off takes the nominal one.
  const BOOLEAN writeListed = FindOverride(Request, SettingDramWrite, &value);
  // On a miss value may still hold an earlier setting, so the listed flag must go with it. If both
  // the write and the nominal termination are off, rw stays 0 and the host lookup asks for 0 ohms.
  UINT32 rw = DecodeDramTerminationOhms(Context, ch, rank, DramTermWrite, writeListed, static_cast<UINT8>(value));
  if (rw == TerminationOpen) rw = 0;
  if (rw == 0) {
    rw = DecodeDramTerminationOhms(Context, ch, rank, DramTermNominal, 0, 0);
    if (rw == TerminationOpen) rw = 0;
  }

  // 6, 7. Host receive termination, the other ranks' termination, the DRAM driver.
  const INT32 r4 = Clamp(RequestImpedance(Request, Context, IoImpedanceReceive, SettingHostReceive), 60, 500);
  const INT32 r5 = Clamp(static_cast<INT32>(ComputeRankEffectiveTermination(Context, ch, rank, 1, 0)), 60, 500);
  const BOOLEAN driverListed = FindOverride(Request, SettingDramDriver, &value);
  const UINT32 rd = DecodeDramTerminationOhms(Context, ch, rank, DramTermDriver, driverListed, static_cast<UINT8>(value));

  // 8. I/O term.
  const UINT32 vio = settings->IoVoltageMv;
  UINT32 row = 0;
  UINT32 index = 8;
  if (vio >= LowIoVoltageLimitMv) {
    row = 1;
    if (results->DramType == DramTypeDdr3) {
      row = 2;
      index = 7;
    }
  }
  UINT32 rate;
  if (FindOverride(Request, SettingRateCode, &value)) {
    // A candidate rate code is held to 0-15 because it indexes the 16 slew scale entries; the
    // register field below is 4 bits wide and needs no clamp.
    rate = static_cast<UINT32>(Clamp(value, 0, 15));
  } else {
    rate = (Context->Shadow->ChannelRegs[ch].Lane6C[Request->Lane] >> 10) & 0xFu;
  }
  UINT8 profile = settings->Config[MC_OFFSET_TIMING_PROFILE];
  if (profile >= TimingProfileCount) profile = TimingProfileSpd;
  const UINT32 vdd = results->ProfileVdd[profile];
  // Row 1 with 1200 mV supply, 950 mV I/O and rate code 8 gives 18300 + 10497 = 28797, a scale
  // ratio of 1, then 28797 / 1000 * 10 = 280. Dividing by 1000 before multiplying makes the term a
  // multiple of 10.
  const UINT32 io = (PowerIoWeights[row][0] * vdd / 100 + PowerIoWeights[row][1] * vio / 100) * PowerSlewScale[rate] /
                    PowerSlewScale[index] / 1000 * 10;
  // Without the cap a huge term would turn negative in the cast and AddSaturated would drop it.
  Accumulator->Dram = AddSaturated(Accumulator->Dram, static_cast<INT32>(io > 0x7FFFFFFFu ? 0x7FFFFFFFu : io));

  // 9. Host polynomial.
  const PowerPolynomial *host = nullptr;
  FindPowerModelRecord(PowerModelKey(results->DataRate, results->DramType, rw), &host, HostPowerPolynomials, 23);
  const INT32 hostInputs[PowerPolynomialInputs] = {slew, r1, r2, r3, 200, 200};
  // The two constant inputs of 200 take part only for DDR4; other types stop after r3.
  Accumulator->Host = AddSaturated(Accumulator->Host, EvaluatePowerPolynomial(host, hostInputs, ddr4 ? 6 : 4));

  // 10. DRAM polynomial.
  const PowerPolynomial *dram = nullptr;
  // Rate and type are fixed in this key, so the driver resistance alone decides between the 34 and
  // 48 ohm records at 1333 MT/s.
  FindPowerModelRecord(PowerModelKey(1333, DramTypeDdr4, rd), &dram, DramPowerPolynomials, 6);
  const INT32 dramInputs[4] = {r4, r5, 200, 200};
  Accumulator->Dram = AddSaturated(Accumulator->Dram, EvaluatePowerPolynomial(dram, dramInputs, 4));

  // 11.
  Accumulator->Combined = CombinedOf(Accumulator->Host, Accumulator->Dram);
}

void EstimateSystemPower(MemInitContext *Context, PowerEstimate *Accumulators) {
  MemInitResults *results = &Context->Results;
  const UINT8 lanes = results->LaneCount < MaxByteLanes ? results->LaneCount : static_cast<UINT8>(MaxByteLanes);
  UINT32 ranks = 0;
  UINT32 dram = 0;
  UINT32 host = 0;
  for (UINT8 c = 0; c < MaxChannels; c++) {
    if (!IsChannelPopulated(results, c)) continue;
    for (UINT8 r = 0; r < MaxRanksPerChannel; r++) {
      if ((results->ChannelStates[c].RankMask & (1u << r)) == 0) continue;
      PowerEstimate *acc = &Accumulators[MaxRanksPerChannel * c + r];
      for (UINT8 lane = 0; lane < lanes; lane++) {
        // No override lists and code 0, so the estimate reflects the settings in force.
        const PowerEstimateRequest request = {c, r, lane, nullptr, nullptr, 0, 0};
        EstimateBytePower(&request, Context, acc);
      }
      ranks++;
      dram += acc->Dram;
      host += acc->Host;
    }
  }
  // With no populated rank the sums are 0, and this makes the averages 0 instead of dividing by
  // zero.
  if (ranks == 0) ranks = 1;
  // The flag is only read here; the step sets it after this call, so the first run fills the first
  // set and every later run overwrites the second.
  UINT16 *set = results->PowerEstimateTaken == 0 ? results->FirstPowerEstimate : results->SecondPowerEstimate;
  set[0] = static_cast<UINT16>(dram / ranks);
  set[1] = static_cast<UINT16>(host / ranks);
  set[2] = 0;
}

UINT32 StepEstimatePowerSavings(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  PowerEstimate accumulators[PowerAccumulatorCount];
  // EstimateSystemPower adds to the accumulators, so they must start at zero.
  ZeroMem(accumulators, sizeof(accumulators));
  EstimateSystemPower(Context, accumulators);
  if (results->PowerEstimateTaken == 0) {
    results->PowerEstimateTaken = 1;
    return 0;
  }
  const UINT32 r0 = SavingsByte(results->FirstPowerEstimate[0], results->SecondPowerEstimate[0]);
  const UINT32 r1 = SavingsByte(results->FirstPowerEstimate[1], results->SecondPowerEstimate[1]);
  const UINT32 r2 = SavingsByte(results->FirstPowerEstimate[2], results->SecondPowerEstimate[2]);
  // Byte 0 is the DRAM saving, bytes 1 and 3 both carry the host saving, and byte 2 is 0 because
  // the third value of both sets is 0. DRAM 400 to 300 (0x40) and host 1000 to 900 (0x19) give
  // 0x19001940.
  WriteMcRegister32(Context, McPowerSavingsRegister, r0 | (r1 << 8) | (r2 << 16) | (r1 << 24));
  return 0;
}
