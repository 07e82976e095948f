// 64-bit arithmetic on 32-bit halves. The module links no compiler runtime, so nothing
// here may use a 64-bit division, remainder or variable-count 64-bit shift; every
// operation is built from 32-bit operations and constant 64-bit shifts.
#include "base/base.h"

namespace {

constexpr UINT32 Lo(UINT64 v) { return static_cast<UINT32>(v); }
constexpr UINT32 Hi(UINT64 v) { return static_cast<UINT32>(v >> 32); }
constexpr UINT64 Make(UINT32 hi, UINT32 lo) { return (static_cast<UINT64>(hi) << 32) | lo; }

// 32 x 32 -> 64 (a single MUL on IA-32).
inline UINT64 Mul32x32(UINT32 a, UINT32 b) { return static_cast<UINT64>(a) * b; }

}  // namespace

UINT64 LShiftU64(UINT64 Operand, UINTN Count) {
  if (Count == 0) return Operand;
  if (Count >= 64) return 0;
  UINT32 lo = Lo(Operand), hi = Hi(Operand);
  if (Count >= 32) return Make(lo << (Count - 32), 0);
  return Make((hi << Count) | (lo >> (32 - Count)), lo << Count);
}

UINT64 RShiftU64(UINT64 Operand, UINTN Count) {
  if (Count == 0) return Operand;
  if (Count >= 64) return 0;
  UINT32 lo = Lo(Operand), hi = Hi(Operand);
  if (Count >= 32) return Make(0, hi >> (Count - 32));
  return Make(hi >> Count, (lo >> Count) | (hi << (32 - Count)));
}

UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) {
  UINT64 low = Mul32x32(Lo(Multiplicand), Multiplier);
  UINT32 cross = Hi(Multiplicand) * Multiplier;  // only its low 32 bits reach the result
  return Make(Hi(low) + cross, Lo(low));
}

UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) {
  UINT64 low = Mul32x32(Lo(Multiplicand), Lo(Multiplier));
  UINT32 cross = Lo(Multiplicand) * Hi(Multiplier) + Hi(Multiplicand) * Lo(Multiplier);
  return Make(Hi(low) + cross, Lo(low));
}

// Division by zero has no trap to raise here; it gives the result of the restoring
// algorithm with a zero divisor: an all-ones quotient and the dividend as remainder.
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if (Divisor == 0) {
    if (Remainder != nullptr) *Remainder = Lo(Dividend);
    return ~static_cast<UINT64>(0);
  }
  UINT32 hi = Hi(Dividend), lo = Lo(Dividend);
  UINT32 qhi = hi / Divisor;
  UINT32 r = hi % Divisor;  // r < Divisor from here on
  UINT32 qlo = 0;
  if (r == 0) {
    qlo = lo / Divisor;
    r = lo % Divisor;
  } else {
    // Long division of (r:lo) by Divisor, one bit at a time. r may grow to 33 bits
    // before the subtraction; the carry out of bit 31 stands for that 33rd bit.
    for (int i = 0; i < 32; ++i) {
      UINT32 carry = r >> 31;
      r = (r << 1) | (lo >> 31);
      lo <<= 1;
      qlo <<= 1;
      if (carry != 0 || r >= Divisor) {
        r -= Divisor;
        qlo |= 1;
      }
    }
  }
  if (Remainder != nullptr) *Remainder = r;
  return Make(qhi, qlo);
}

UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) { return DivU64x32Remainder(Dividend, Divisor, nullptr); }

UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Hi(Divisor) == 0) {
    UINT32 r32 = 0;
    UINT64 q = DivU64x32Remainder(Dividend, Lo(Divisor), &r32);
    if (Remainder != nullptr) *Remainder = (Divisor == 0) ? Dividend : r32;
    return q;
  }
  // Divisor >= 2^32: the quotient fits in 32 bits.
  UINT64 r = 0, n = Dividend;
  UINT32 q = 0;
  if (Dividend >= Divisor) {
    for (int i = 0; i < 64; ++i) {
      UINT32 carry = Hi(r) >> 31;
      r = (r << 1) | (Hi(n) >> 31);
      n <<= 1;
      q <<= 1;
      if (carry != 0 || r >= Divisor) {
        r -= Divisor;
        q |= 1;
      }
    }
  } else {
    r = Dividend;
  }
  if (Remainder != nullptr) *Remainder = r;
  return q;
}
