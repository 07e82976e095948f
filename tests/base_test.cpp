// Base library: 64-bit arithmetic, memory and GUID helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "base/base.h"
#include "guids.h"
#include "sim/hw/machine.h"
#include "sim/pei/foundation.h"

namespace {

// ---- 64-bit arithmetic ------------------------------------------------------------------

TEST(BaseMath64, ShiftsMatchHostForEveryCountClass) {
  // 0x8000000180000001 has a bit at both ends of each 32-bit half, so a bit lost or misplaced
  // between the halves changes the result.
  const UINT64 operands[] = {0, 1, 0x8000000180000001ull, 0xFFFFFFFFFFFFFFFFull, 0x123456789ABCDEF0ull};
  // The counts surround 32, where a shift built from two 32-bit halves has to change its method:
  // 31, 32 and 33 take different routes. Counts stop at 63, the last one the host operator
  // defines.
  const UINTN counts[] = {0, 1, 4, 31, 32, 33, 48, 63};
  for (UINT64 v : operands) {
    for (UINTN n : counts) {
      EXPECT_EQ(LShiftU64(v, n), v << n) << std::hex << v << " << " << std::dec << n;
      EXPECT_EQ(RShiftU64(v, n), v >> n) << std::hex << v << " >> " << std::dec << n;
    }
    // Counts of 64 and more shift everything out (the host operator would be undefined).
    for (UINTN n : {64u, 65u, 100u, 0xFFFFFFFFu}) {
      // A helper that kept only the low six bits of the count would treat 64 as 0 and return the
      // operand unchanged, and 100 as 36.
      EXPECT_EQ(LShiftU64(v, n), 0u);
      EXPECT_EQ(RShiftU64(v, n), 0u);
    }
  }
}

// The table runs from products that fit to products that wrap. 0xFFFFFFFF squared is
// 0xFFFFFFFE00000001, the largest product of two 32-bit values, and still fits.
TEST(BaseMath64, MultiplyKeepsTheLow64Bits) {
  struct Case {
    UINT64 a, b;
  } cases[] = {
      {0, 0xFFFFFFFFFFFFFFFFull},
      {0xFFFFFFFFull, 0xFFFFFFFFull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFull},           // wraps
      {0x123456789ABCDEF0ull, 0x0FEDCBA987654321ull},   // wraps, all four partial products
      {0x100000000ull, 0x100000000ull},                 // 2^64 -> 0
      {2000000000ull, 1000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(MultU64x64(c.a, c.b), c.a * c.b) << std::hex << c.a << " * " << c.b;
    // The same table serves the 32-bit multiplier by keeping the low half of b. The 2^32 case
    // becomes a multiplication by 0, and the expected value uses the same cut factor.
    const UINT32 b32 = static_cast<UINT32>(c.b);
    EXPECT_EQ(MultU64x32(c.a, b32), c.a * b32) << std::hex << c.a << " * " << b32;
  }
}

// In the last case the high word 0x80000000 is below the divisor 0x80000001, so it stays as the
// partial remainder; shifted left by one it becomes 0x100000000, which no longer fits 32 bits. The
// 0xFFFFFFFEFFFFFFFF case gives the largest 32-bit quotient, 0xFFFFFFFF, with remainder
// 0xFFFFFFFE.
TEST(BaseMath64, DivideByThirtyTwoBitDivisor) {
  struct Case {
    UINT64 n;
    UINT32 d;
  } cases[] = {
      {0, 7},
      {6, 7},
      {0xFFFFFFFFFFFFFFFFull, 1},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFu},
      {0xFFFFFFFFFFFFFFFFull, 0x80000000u},
      {0xFFFFFFFEFFFFFFFFull, 0xFFFFFFFFu},   // high word just below the divisor
      {0x123456789ABCDEF0ull, 1000000},
      {0x100000000ull, 3},
      {0x8000000000000000ull, 0x80000001u},   // partial remainder needs a 33rd bit
  };
  for (const Case &c : cases) {
    // The remainder starts at a value that none of the cases produces, so a helper that forgets to
    // store it fails.
    UINT32 r = 0xDEADBEEF;
    EXPECT_EQ(DivU64x32Remainder(c.n, c.d, &r), c.n / c.d) << std::hex << c.n << " / " << c.d;
    EXPECT_EQ(r, c.n % c.d) << std::hex << c.n << " % " << c.d;
    EXPECT_EQ(DivU64x32(c.n, c.d), c.n / c.d);
    // The remainder pointer is optional, and passing null must not change the quotient.
    EXPECT_EQ(DivU64x32Remainder(c.n, c.d, nullptr), c.n / c.d);
  }
}

// The divisors here mostly need more than 32 bits. 0xFFFFFFFFFFFFFFFF / 0x100000001 divides
// exactly into 0xFFFFFFFF, while 5 / 0x100000000 gives quotient 0 and hands the whole dividend
// back as the remainder.
TEST(BaseMath64, DivideBySixtyFourBitDivisor) {
  struct Case {
    UINT64 n, d;
  } cases[] = {
      {0xFFFFFFFFFFFFFFFFull, 0x100000000ull},
      {0xFFFFFFFFFFFFFFFFull, 0x100000001ull},
      {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull},
      {0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull},  // dividend below divisor
      {0xFFFFFFFFFFFFFFFFull, 0x8000000000000000ull},  // shifted remainder overflows 64 bits
      {0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull},
      {0x123456789ABCDEF0ull, 0x0000000300000007ull},
      {0x123456789ABCDEF0ull, 10},                     // small divisor takes the 32-bit path
      {5, 0x100000000ull},
  };
  for (const Case &c : cases) {
    UINT64 r = 0xDEADBEEF;
    EXPECT_EQ(DivU64x64Remainder(c.n, c.d, &r), c.n / c.d) << std::hex << c.n << " / " << c.d;
    EXPECT_EQ(r, c.n % c.d) << std::hex << c.n << " % " << c.d;
    EXPECT_EQ(DivU64x64Remainder(c.n, c.d, nullptr), c.n / c.d);
  }
}

TEST(BaseMath64, RandomOperandsOfEveryWidthMatchHost) {
  // The fixed seed makes a failing iteration repeat on the next run.
  std::mt19937_64 rng(0x5EED);
  // A plain 64-bit random number nearly always has its top bits in use. The random right shift
  // also yields small operands, 0 among them.
  auto operand = [&] { return rng() >> (rng() % 64); };  // spread over all bit widths
  for (int i = 0; i < 20000; ++i) {
    const UINT64 a = operand(), b = operand();
    const UINTN n = static_cast<UINTN>(rng() % 64);
    // ASSERT rather than EXPECT ends the test at the first mismatch, instead of reporting up to
    // 20000 of them.
    ASSERT_EQ(LShiftU64(a, n), a << n);
    ASSERT_EQ(RShiftU64(a, n), a >> n);
    ASSERT_EQ(MultU64x64(a, b), a * b);
    // Shifts and multiplication have been checked by now; only the divisions are skipped, because
    // the host's own division by 0 is undefined.
    if (b == 0) continue;
    UINT64 r64 = 0;
    ASSERT_EQ(DivU64x64Remainder(a, b, &r64), a / b) << std::hex << a << " / " << b;
    ASSERT_EQ(r64, a % b);
    // Setting bit 0 keeps the divisor nonzero even when the low half of b is 0: b = 0x100000000
    // gives d = 1.
    const UINT32 d = static_cast<UINT32>(b) | 1;
    UINT32 r32 = 0;
    ASSERT_EQ(DivU64x32Remainder(a, d, &r32), a / d) << std::hex << a << " / " << d;
    ASSERT_EQ(r32, a % d);
  }
}

// A zero divisor has a defined answer: a quotient of all ones, with the dividend as the remainder.
// The 32-bit form keeps only the low half, so 0x1234567890 leaves 0x34567890.
TEST(BaseMath64, DivisionByZeroDoesNotTrap) {
  UINT32 r32 = 0;
  EXPECT_EQ(DivU64x32Remainder(0x1234567890ull, 0, &r32), ~0ull);
  EXPECT_EQ(r32, 0x34567890u);
  UINT64 r64 = 0;
  EXPECT_EQ(DivU64x64Remainder(0x1234567890ull, 0, &r64), ~0ull);
  EXPECT_EQ(r64, 0x1234567890ull);
}

// ---- Memory and GUID helpers ------------------------------------------------------------

std::vector<UINT8> Sequence(size_t n) {
  // The bytes count up from 1, so the 24 used below all differ and a byte copied to the wrong
  // place is noticed.
  std::vector<UINT8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<UINT8>(i + 1);
  return v;
}

TEST(BaseMemory, CopyMemHandlesOverlapInBothDirections) {
  struct Case {
    size_t dst, src, len;
  } cases[] = {
      {4, 0, 12},   // destination above source, overlapping: must copy downwards
      {0, 4, 12},   // destination below source, overlapping
      {0, 8, 8},    // adjacent, no overlap
      {3, 3, 10},   // same buffer
      {5, 0, 0},    // nothing to copy
  };
  for (const Case &c : cases) {
    // The expected buffer is a separate copy changed by memmove, which is defined for overlap.
    // Comparing all 24 bytes also catches writes outside the range. In the first case, a bytewise
    // upward copy would overwrite its own source and repeat 1 2 3 4.
    std::vector<UINT8> buf = Sequence(24), expect = buf;
    std::memmove(expect.data() + c.dst, expect.data() + c.src, c.len);
    // The return value is the destination pointer, as with memmove.
    EXPECT_EQ(CopyMem(buf.data() + c.dst, buf.data() + c.src, c.len), buf.data() + c.dst);
    EXPECT_EQ(buf, expect) << "dst " << c.dst << " src " << c.src << " len " << c.len;
  }
}

TEST(BaseMemory, FillsWriteOnlyTheGivenBytesInLittleEndianOrder) {
  std::vector<UINT8> buf(12, 0xEE);
  // The length counts bytes, not elements: 6 gives one whole element, 11 22 33 44, and then the
  // first two bytes of the next, 11 22.
  SetMem32(buf.data() + 1, 6, 0x44332211);  // unaligned, partial trailing element
  EXPECT_EQ(buf, (std::vector<UINT8>{0xEE, 0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  // Four bytes from index 7 become AA BB AA BB, so index 10 is the last one written and index 11
  // must keep its old 0xEE.
  SetMem16(buf.data() + 7, 4, 0xBBAA);
  EXPECT_EQ(buf[7], 0xAA);
  EXPECT_EQ(buf[10], 0xBB);
  EXPECT_EQ(buf[11], 0xEE);
  SetMem(buf.data(), 3, 0x5A);
  // The two fills meet at index 3. Index 5 must still hold the 0x11 left by the first 32-bit fill,
  // which shows that ZeroMem stopped after two bytes.
  ZeroMem(buf.data() + 3, 2);
  EXPECT_EQ(buf[2], 0x5A);
  EXPECT_EQ(buf[3], 0);
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(buf[5], 0x11);
}

TEST(BaseMemory, CompareMemOrdersByFirstDifferingByteAsUnsigned) {
  const UINT8 a[] = {1, 2, 0x80, 4};
  const UINT8 b[] = {1, 2, 0x7F, 9};
  // Index 2 decides the order, although the later pair, 4 and 9, would point the other way. Only
  // the sign of the result is checked, not its size.
  EXPECT_GT(CompareMem(a, b, 4), 0);  // 0x80 > 0x7F unsigned
  EXPECT_LT(CompareMem(b, a, 4), 0);
  // The first two bytes agree and the difference lies beyond the length, so the result is equal; a
  // length of 0 compares nothing and is equal too.
  EXPECT_EQ(CompareMem(a, b, 2), 0);
  EXPECT_EQ(CompareMem(a, b, 0), 0);
}

TEST(BaseMemory, GuidCopyAndCompare) {
  EFI_GUID g{};
  EXPECT_FALSE(CompareGuid(&g, &MemoryConfigGuid));
  // CopyGuid returns its destination.
  EXPECT_EQ(CopyGuid(&g, &MemoryConfigGuid), &g);
  EXPECT_TRUE(CompareGuid(&g, &MemoryConfigGuid));
  g.Data4[7] ^= 1;  // the last byte counts too
  EXPECT_FALSE(CompareGuid(&g, &MemoryConfigGuid));
  EXPECT_FALSE(CompareGuid(&HostServicesConfigGuid, &MemoryConfigGuid));
}

// ---- Hardware access against the simulated machine ------------------------------------

TEST(BaseHardware, PciWindowAndPortPairReachTheSameRegisters) {
  sim::Machine machine;
  // The access helpers take no machine argument, so the scope is what ties them to this one.
  // Declared after the machine, it is destroyed before it.
  sim::MachineScope scope(machine);
  auto fn = machine.AddPciFunction(0, 0x1F, 3, 0x8086, 0xA123);
  // The vendor ID is the low word and the device ID the high word of the first dword. Offset 2
  // therefore reads 0xA123, and offset 1 reads 0x80, the upper byte of 0x8086.
  EXPECT_EQ(PciRead32(0, 0x1F, 3, 0), 0xA1238086u);
  EXPECT_EQ(PciCf8Read32(0, 0x1F, 3, 0), 0xA1238086u);
  EXPECT_EQ(PciCf8Read16(0, 0x1F, 3, 2), 0xA123u);
  EXPECT_EQ(PciCf8Read8(0, 0x1F, 3, 1), 0x80u);
  // The address register gets the enable bit, the bus/device/function and the dword.
  EXPECT_EQ(machine.PciAddressRegister(), 0x8000FB00u);

  // Byte, word and dword writes through the ports land at the right byte lanes.
  PciCf8Write32(0, 0x1F, 3, 0x40, 0x11223344);
  // Offset 0x43 is the top byte of the dword at 0x40, so 0x11223344 becomes 0xAA223344. The word
  // at 0x46 is the upper half of the next dword, which leaves 0x44 in the address register.
  PciCf8Write8(0, 0x1F, 3, 0x43, 0xAA);
  PciCf8Write16(0, 0x1F, 3, 0x46, 0xBBCC);
  EXPECT_EQ(machine.PciAddressRegister(), 0x8000FB44u);
  EXPECT_EQ(PciRead32(0, 0x1F, 3, 0x40), 0xAA223344u);
  EXPECT_EQ(PciRead16(0, 0x1F, 3, 0x46), 0xBBCCu);
  // ...and the window's writes are seen through the ports.
  PciWrite8(0, 0x1F, 3, 0x41, 0x5A);
  PciWrite16(0, 0x1F, 3, 0x44, 0x7788);
  // The window write at 0x41 replaced 0x33 with 0x5A and left its neighbours alone.
  EXPECT_EQ(PciCf8Read32(0, 0x1F, 3, 0x40), 0xAA225A44u);
  EXPECT_EQ(PciCf8Read32(0, 0x1F, 3, 0x44), 0xBBCC7788u);
  // Reading the function object directly goes through neither access path, so an error shared by
  // both would still show.
  EXPECT_EQ(fn->Get(0x40, 4), 0xAA225A44u);
  // An absent function reads all-ones either way.
  EXPECT_EQ(PciRead32(0, 2, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(PciCf8Read16(0, 2, 0, 0), 0xFFFFu);
}

// Each 16-bit code goes out as two byte writes, the high byte to port 0x81 and the low byte to
// port 0x80. The port log is checked besides the assembled codes because it shows the order and
// that no other port was written.
TEST(BaseHardware, PostCodeWritesHighByteThenLowByte) {
  sim::Machine machine;
  sim::MachineScope scope(machine);
  WritePostCode(0xDD5A);
  WritePostCode(0x0A01);
  EXPECT_EQ(machine.PostCodes(), (std::vector<uint16_t>{0xDD5A, 0x0A01}));
  std::vector<UINT32> ports;
  for (const sim::Access &a : machine.LogEntries())
    if (a.space == sim::Space::Io && a.dir == sim::Dir::Write) ports.push_back(a.address);
  EXPECT_EQ(ports, (std::vector<UINT32>{0x81, 0x80, 0x81, 0x80}));
}

TEST(BaseHardware, MmioMsrAndCpuid) {
  sim::Machine machine;
  sim::MachineScope scope(machine);
  machine.MapMmio(0xFED10000, 0x1000, std::make_shared<sim::RegisterFile>(0x1000));
  MmioWrite32(0xFED10010, 0xF0F0F0F0);
  // The old value is masked first and then the new bits are set: 0xF0F0F0F0 & 0xFFFF0000 is
  // 0xF0F00000, and OR 5 gives 0xF0F00005. The result returned is the new value.
  EXPECT_EQ(MmioAndThenOr32(0xFED10010, 0xFFFF0000, 0x00000005), 0xF0F00005u);
  EXPECT_EQ(MmioRead32(0xFED10010), 0xF0F00005u);
  MmioWrite64(0xFED10020, 0x0123456789ABCDEFull);
  EXPECT_EQ(MmioRead64(0xFED10020), 0x0123456789ABCDEFull);
  // Bytes are little-endian, so address 0x27 holds the most significant byte, 0x01, and the word
  // at 0x20 is 0xCDEF.
  EXPECT_EQ(MmioRead8(0xFED10027), 0x01u);
  EXPECT_EQ(MmioRead16(0xFED10020), 0xCDEFu);

  // The value has bits in both 32-bit halves, so dropping or swapping the halves shows.
  AsmWriteMsr64(0x1A0, 0x0000000400850089ull);
  EXPECT_EQ(AsmReadMsr64(0x1A0), 0x0000000400850089ull);

  // Leaf 7 gets two subleaves with different values. Reading 0x55 to 0x88 proves that the subleaf
  // number is passed on.
  machine.SetCpuid(7, 0, 0x11, 0x22, 0x33, 0x44);
  machine.SetCpuid(7, 1, 0x55, 0x66, 0x77, 0x88);
  UINT32 eax = 0, ebx = 0, ecx = 0, edx = 0;
  AsmCpuidEx(7, 1, &eax, &ebx, &ecx, &edx);
  EXPECT_EQ((std::vector<UINT32>{eax, ebx, ecx, edx}), (std::vector<UINT32>{0x55, 0x66, 0x77, 0x88}));
  // AsmCpuid takes no subleaf and must read subleaf 0, hence 0x22 and not 0x66.
  AsmCpuid(7, nullptr, &ebx, nullptr, nullptr);  // any out pointer may be null
  EXPECT_EQ(ebx, 0x22u);
}

// ---- PEI services and HOBs against the simulated Foundation ---------------------------

struct Pei {
  // Members are built in declaration order and destroyed in reverse. The machine must come first,
  // since the scope and the Foundation are both constructed from it.
  sim::Machine machine;
  sim::MachineScope scope{machine};
  sim::Foundation foundation;
  explicit Pei(sim::FoundationConfig config = {}) : foundation(machine, config) {}
};

bool Aligned8(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

TEST(BasePeiServices, WrappersCallTheTableFoundBelowTheIdt) {
  Pei pei;
  // The wrappers take no services argument and have to find the table themselves, so the pointer
  // they find must be the Foundation's own.
  EXPECT_EQ(GetPeiServicesTablePointer(), pei.foundation.PeiServices());

  static UINT32 interface = 0x1234;
  // The descriptor and interface are static because the PPI database keeps pointers to them; the
  // lookup below returns this very descriptor. The terminate flag marks it as the last in its
  // list, so installation does not read on past it.
  static const EFI_PEI_PPI_DESCRIPTOR desc = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &WatchdogPpiGuid, &interface};
  ASSERT_EQ(PeiServicesInstallPpi(&desc), EFI_SUCCESS);
  void *ppi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *found = nullptr;
  ASSERT_EQ(PeiServicesLocatePpi(&WatchdogPpiGuid, 0, &found, &ppi), EFI_SUCCESS);
  EXPECT_EQ(ppi, &interface);
  EXPECT_EQ(found, &desc);
  // Instances count from 0 and only one PPI with this GUID was installed, so instance 1 does not
  // exist.
  EXPECT_EQ(PeiServicesLocatePpi(&WatchdogPpiGuid, 1, nullptr, &ppi), EFI_NOT_FOUND);

  ASSERT_EQ(PeiServicesSetBootMode(BOOT_ON_S3_RESUME), EFI_SUCCESS);
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ(PeiServicesGetBootMode(&mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_ON_S3_RESUME);

  EXPECT_EQ(PeiServicesReportStatusCode(EFI_PROGRESS_CODE, EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_PC_TEST, 0,
                                        &ProcessorStatusCallerGuid, nullptr),
            EFI_SUCCESS);
  // The count is asserted first because the next line indexes element 0.
  ASSERT_EQ(pei.foundation.StatusCodes().size(), 1u);
  EXPECT_EQ(pei.foundation.StatusCodes()[0].value, EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_PC_TEST);
  EXPECT_EQ(GetHobList(), pei.foundation.HobList());
}

TEST(BasePeiServices, AllocateZeroPoolClearsAndFailsWithNull) {
  Pei pei;
  auto *p = static_cast<UINT8 *>(AllocateZeroPool(100));
  // A null result must end the test here, before the bytes are read.
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(p, p + 100, [](UINT8 b) { return b == 0; }));
  EXPECT_EQ(AllocateZeroPool(0x10000), nullptr);  // beyond what a pool HOB can hold
}

TEST(BaseHob, GuidHobsAreBuiltRoundedAlignedAndFoundInOrder) {
  Pei pei;
  const UINT8 payload[5] = {1, 2, 3, 4, 5};
  auto *first = static_cast<UINT8 *>(BuildGuidDataHob(&MemoryInfoHobGuid, payload, sizeof(payload)));
  // A HOB with a different GUID stands between the two matching ones, so the search has to step
  // over it.
  auto *other = static_cast<UINT8 *>(BuildGuidHob(&HostBridgeDataHobGuid, 16));
  // A payload of 0 bytes is valid and makes a HOB of just the 24-byte header.
  auto *second = static_cast<UINT8 *>(BuildGuidHob(&MemoryInfoHobGuid, 0));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::memcmp(first, payload, sizeof(payload)), 0);

  void *hob = GetFirstGuidHob(&MemoryInfoHobGuid);
  ASSERT_NE(hob, nullptr);
  EXPECT_TRUE(Aligned8(hob));
  // The builders return the payload address, not the HOB's, so it equals what GetGuidHobData
  // derives from the header.
  EXPECT_EQ(GetGuidHobData(hob), first);
  const auto *header = static_cast<const EFI_HOB_GUID_TYPE *>(hob);
  EXPECT_EQ(header->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(header->Header.HobLength, 32u);  // 24 + 5 rounded up to 8
  // The size is worked out from the rounded length, 32 - 24 = 8, not the 5 bytes asked for. A
  // reader cannot recover the exact payload size from the HOB.
  EXPECT_EQ(GetGuidHobDataSize(hob), 8u);
  EXPECT_TRUE(CompareGuid(&header->Name, &MemoryInfoHobGuid));

  // The search includes the HOB it is given, so the caller first moves on with GetNextHobHeader;
  // otherwise the same HOB would be found again.
  void *next = GetNextGuidHob(&MemoryInfoHobGuid, GetNextHobHeader(hob));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(GetGuidHobData(next), second);
  EXPECT_EQ(GetGuidHobDataSize(next), 0u);
  EXPECT_EQ(GetNextGuidHob(&MemoryInfoHobGuid, GetNextHobHeader(next)), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&SmbusDeviceMapHobGuid), nullptr);
  // GetNextHob starts at the given HOB itself.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, hob), hob);
  // The handoff HOB opens the list, so its address is the address of the list itself.
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), pei.foundation.HobList());
}

TEST(BaseHob, ResourceAndMemoryAllocationHobsCarryTheirFields) {
  Pei pei;
  // The start address lies at 4 GB: cut to 32 bits it would read 0, so this also checks that the
  // 64-bit fields arrive whole.
  EFI_HOB_RESOURCE_DESCRIPTOR *plain = BuildResourceDescriptorHob(
      EFI_RESOURCE_SYSTEM_MEMORY, EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_TESTED, 0x100000000ull,
      0x80000000ull);
  EFI_HOB_RESOURCE_DESCRIPTOR *owned = BuildResourceDescriptorWithOwnerHob(
      EFI_RESOURCE_MEMORY_RESERVED, 0, 0x7F000000, 0x1000000, &gEfiSmmPeiSmramMemoryReserveGuid);
  EFI_HOB_MEMORY_ALLOCATION *alloc = BuildMemoryAllocationHob(0x7E000000, 0x2000, EfiACPIMemoryNVS);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(owned, nullptr);
  ASSERT_NE(alloc, nullptr);

  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR), plain);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobHeader(plain)), owned);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_MEMORY_ALLOCATION), alloc);
  for (const void *h : {static_cast<const void *>(plain), static_cast<const void *>(owned),
                        static_cast<const void *>(alloc)}) {
    EXPECT_TRUE(Aligned8(h));
    // Both structures come to 48 bytes: a resource descriptor is 8 + 16 + 4 + 4 + 8 + 8, an
    // allocation 8 + 16 + 8 + 8 + 4 + 4. They are already multiples of 8 and need no rounding.
    EXPECT_EQ(static_cast<const EFI_HOB_GENERIC_HEADER *>(h)->HobLength, 48u);
  }

  const EFI_GUID zero{};
  // The builder without an owner argument must clear the field rather than leave whatever the
  // memory held.
  EXPECT_TRUE(CompareGuid(&plain->Owner, &zero));
  EXPECT_EQ(plain->ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
  EXPECT_EQ(plain->ResourceAttribute, EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_TESTED);
  EXPECT_EQ(plain->PhysicalStart, 0x100000000ull);
  EXPECT_EQ(plain->ResourceLength, 0x80000000ull);
  EXPECT_TRUE(CompareGuid(&owned->Owner, &gEfiSmmPeiSmramMemoryReserveGuid));
  EXPECT_EQ(owned->ResourceType, EFI_RESOURCE_MEMORY_RESERVED);

  EXPECT_TRUE(CompareGuid(&alloc->AllocDescriptor.Name, &zero));
  EXPECT_EQ(alloc->AllocDescriptor.MemoryBaseAddress, 0x7E000000u);
  EXPECT_EQ(alloc->AllocDescriptor.MemoryLength, 0x2000u);
  EXPECT_EQ(alloc->AllocDescriptor.MemoryType, EfiACPIMemoryNVS);
  // ORing the first and last reserved bytes gives 0 only if both are 0.
  EXPECT_EQ(alloc->AllocDescriptor.Reserved[0] | alloc->AllocDescriptor.Reserved[3], 0);
}

TEST(BaseHob, BuildersReturnNullWhenTheHobCannotBeMade) {
  sim::FoundationConfig small;
  // A small temporary RAM lets the loops below exhaust the HOB list after a few allocations.
  small.tempRamSize = 4096;
  Pei pei(small);
  const size_t before = pei.foundation.Hobs().size();
  // Longer than a 16-bit HobLength can hold once rounded: nothing is created.
  EXPECT_EQ(BuildGuidHob(&MemoryInfoHobGuid, 0xFFF8 - 24 + 1), nullptr);
  // 0x10000 cut to 16 bits would be 0, so a builder that narrows the length before checking it
  // would wrongly succeed. The request above fails through rounding: 24 bytes of header bring it
  // to 0xFFF9, which rounds up to 0x10000.
  EXPECT_EQ(BuildGuidHob(&MemoryInfoHobGuid, 0x10000), nullptr);
  EXPECT_EQ(pei.foundation.Hobs().size(), before);
  // Fill the list; then every builder reports the failure.
  while (BuildGuidHob(&MemoryInfoHobGuid, 200) != nullptr) {
  }
  // The first loop stops once a HOB of 224 bytes no longer fits, which can leave a gap. This one
  // uses up the gap with the smallest HOB, 24 bytes, so the larger ones below cannot fit either.
  while (BuildGuidHob(&MemoryInfoHobGuid, 0) != nullptr) {
  }
  EXPECT_EQ(BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, 0, 0, 0x1000), nullptr);
  EXPECT_EQ(BuildMemoryAllocationHob(0, 0x1000, EfiBootServicesData), nullptr);
  EXPECT_EQ(BuildGuidDataHob(&MemoryInfoHobGuid, "x", 1), nullptr);
}

TEST(BaseHob, WalkStopsAtABrokenHob) {
  // A HOB claiming a length shorter than its header must not make the walk spin.
  alignas(8) UINT8 list[16] = {};
  // The buffer is aligned to 8 as a HOB list must be, and holds no end marker: the walk has to
  // stop because of the bad length.
  auto *h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(list);
  h->HobType = EFI_HOB_TYPE_MEMORY_POOL;
  h->HobLength = 0;
  // Looking for another type forces a step past the broken HOB; with length 0 that step would lead
  // back to the same address for ever.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, list), nullptr);
  EXPECT_EQ(GetNextGuidHob(&MemoryInfoHobGuid, list), nullptr);
  // The type is compared before the length is needed, so a broken HOB can still be found when it
  // is itself the match.
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_MEMORY_POOL, list), list);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_MEMORY_POOL, nullptr), nullptr);
}

// ---- TSC calibration and delays --------------------------------------------------------

size_t PmTimerReads(const sim::Machine &m) { return m.CountReads(sim::Space::Io, 0x1808); }

TEST(BaseTimer, TscFrequencyIsMeasuredOnceAndKeptInAHob) {
  for (UINT64 hz : {2000000000ull, 3100000000ull, 800000000ull}) {
    // A new fixture for each rate starts without a frequency HOB; one left from the previous rate
    // would be returned instead of a measurement.
    Pei pei;
    pei.machine.SetTscFrequency(hz);
    const UINT64 before = pei.machine.NowNs();
    const UINT64 measured = GetTscFrequency();
    // At 2 GHz the result is about 2000254000, well inside the 0.1 percent allowed.
    EXPECT_NEAR(static_cast<double>(measured), static_cast<double>(hz), hz * 0.001) << hz;
    // The window is 3580 timer ticks (1.000127 ms), counted as one millisecond: the
    // result is high by that ratio, give or take a poll at each end.
    EXPECT_NEAR(static_cast<double>(measured) / hz, 3580.0 * 1000 / sim::Machine::kPmTimerHz, 2e-4) << hz;
    // Virtual time shows that the measurement takes one window and no more, to within 1 us.
    EXPECT_NEAR(static_cast<double>(pei.machine.NowNs() - before), 1000127.0, 1000.0) << hz;
    ASSERT_EQ(pei.foundation.GuidHobs(CpuCrystalFrequencyHobGuid).size(), 1u);
    UINT64 stored = 0;
    std::memcpy(&stored, GetGuidHobData(GetFirstGuidHob(&CpuCrystalFrequencyHobGuid)), 8);
    EXPECT_EQ(stored, measured);

    const size_t reads = PmTimerReads(pei.machine);
    EXPECT_EQ(GetTscFrequency(), measured);
    EXPECT_EQ(PmTimerReads(pei.machine), reads);  // the second call only reads the HOB
    EXPECT_EQ(pei.foundation.GuidHobs(CpuCrystalFrequencyHobGuid).size(), 1u);
  }
}

TEST(BaseTimer, AnExistingFrequencyHobIsUsedWithoutMeasuring) {
  Pei pei;
  // The stored rate is deliberately an odd one: a real measurement would hardly return exactly
  // this number.
  const UINT64 hz = 1234567000;
  ASSERT_NE(BuildGuidDataHob(&CpuCrystalFrequencyHobGuid, &hz, sizeof(hz)), nullptr);
  EXPECT_EQ(GetTscFrequency(), hz);
  // Not a single timer read means that the HOB is looked up before any measurement begins.
  EXPECT_EQ(PmTimerReads(pei.machine), 0u);
}

TEST(BaseTimer, MeasurementSurvivesAPmTimerWrap) {
  Pei pei;
  // Start 1000 ticks before the 24-bit counter wraps.
  const UINT64 ticksToWrap = (1ull << 24) - 1000;
  // Ticks become picoseconds by multiplying before dividing, which keeps the precision. 16776216 *
  // 10^12 is about 1.68e19 and just fits in 64 bits, whose limit is about 1.84e19.
  pei.machine.AdvancePs(ticksToWrap * 1000000000000ull / sim::Machine::kPmTimerHz);
  // This confirms that the counter is near its end. The window of 3580 ticks then crosses the wrap
  // after about 1000, where a plain subtraction of the readings would go wrong.
  ASSERT_GT(pei.machine.PmTimer(), 0xFFF000u);
  EXPECT_NEAR(static_cast<double>(GetTscFrequency()), 2.0e9, 2.0e6);
}

TEST(BaseTimer, StuckPmTimerGivesTheFallbackWithoutHangingOrCaching) {
  Pei pei;
  // A timer that never moves is polled over and over, and the log would otherwise record those
  // reads.
  pei.machine.SetLog(sim::Machine::LogMode::Off);
  // The mask covers all 32 bits, so every read returns the same count and the window never ends by
  // itself.
  pei.machine.StickBits(sim::Space::Io, 0x1808, 0xFFFFFFFF, 0x00123456);
  // The fallback is a high rate on purpose of the result: delays counted in ticks at 4 GHz run
  // long on a slower clock, not short.
  EXPECT_EQ(GetTscFrequency(), 4000000000ull);
  // The fallback must not be stored, or later calls would take it for a measured rate.
  EXPECT_TRUE(pei.foundation.GuidHobs(CpuCrystalFrequencyHobGuid).empty());
}

TEST(BaseTimer, DelaysSpinForAtLeastTheAskedTime) {
  Pei pei;
  // Calibration takes about 1 ms of virtual time. Charged to the first delay of 100 us, it would
  // break the upper limit of 112000 ns.
  GetTscFrequency();  // calibrate first so the delays below only spin
  struct Case {
    bool micro;
    UINT32 count;
    UINT64 ns;
  } cases[] = {{true, 100, 100000}, {true, 1, 1000}, {false, 500, 500}, {false, 20000, 20000}, {true, 0, 0}};
  for (const Case &c : cases) {
    const UINT64 start = pei.machine.NowNs();
    if (c.micro) {
      MicroSecondDelay(c.count);
    } else {
      NanoSecondDelay(c.count);
    }
    const UINT64 took = pei.machine.NowNs() - start;
    // The calibration is good to a few parts in 10^4 (one timer poll at each end).
    EXPECT_GE(took + c.ns / 2000 + 1, c.ns) << c.count;
    // A request of 100 us passes from 99949 to 112000 ns. The fixed 2000 ns leaves room for the
    // overhead of very short delays, the request for 0 included.
    EXPECT_LE(took, c.ns + c.ns / 10 + 2000) << c.count;
  }
}

}  // namespace
