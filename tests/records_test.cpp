// Run-time checks of the shared memory-core records that the compile-time layout checks
// cannot make: the config-block readers and writers at any alignment.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/context.h"

namespace {

TEST(RecordsConfigAccess, ReadsLittleEndianAtAnyAlignment) {
  UINT8 cfg[MC_CONFIG_SIZE] = {};
  for (UINTN i = 0; i < sizeof cfg; ++i) cfg[i] = static_cast<UINT8>(i * 7 + 1);

  for (UINTN off : {UINTN{0x1D}, UINTN{0x1E}, UINTN{0x4C}, UINTN{0x4F}, UINTN{0xB5}, UINTN{MC_CONFIG_SIZE - 8}}) {
    SCOPED_TRACE(off);
    UINT16 w16;
    UINT32 w32;
    UINT64 w64;
    std::memcpy(&w16, cfg + off, 2);
    std::memcpy(&w32, cfg + off, 4);
    std::memcpy(&w64, cfg + off, 8);
    EXPECT_EQ(ConfigU8(cfg, off), cfg[off]);
    EXPECT_EQ(ConfigU16(cfg, off), w16);
    EXPECT_EQ(ConfigU32(cfg, off), w32);
    EXPECT_EQ(ConfigU64(cfg, off), w64);
  }
}

TEST(RecordsConfigAccess, WritersTouchOnlyTheirBytes) {
  UINT8 cfg[16];
  std::memset(cfg, 0xEE, sizeof cfg);
  ConfigSetU32(cfg, 3, 0x12345678);
  ConfigSetU16(cfg, 9, 0xABCD);
  ConfigSetU8(cfg, 12, 0x5A);
  const UINT8 expected[16] = {0xEE, 0xEE, 0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE,
                              0xEE, 0xCD, 0xAB, 0xEE, 0x5A, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(cfg, expected, sizeof cfg));
  EXPECT_EQ(ConfigU32(cfg, 3), 0x12345678u);
  EXPECT_EQ(ConfigU16(cfg, 9), 0xABCDu);
}

}  // namespace
