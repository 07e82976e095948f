// The simulated platform module: policy layout, host service slots, SPD EEPROMs and
// images, and boots of the default board through the runner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/core/config_block.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"
#include "sim/platform/config_blocks.h"
#include "sim/platform/json.h"
#include "sim/platform/policy.h"
#include "sim/platform/spd.h"

namespace {

using sim::Machine;
using sim::Space;

// The stream buffer iterators copy the bytes raw, so bytes that look like white space survive. A
// file that cannot be opened gives an empty vector and no error, so a size assertion is what tells
// a missing data file from a good one.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// PREMEM_SOURCE_DIR has to be a string literal supplied by the build. The trailing slash is part
// of the constant because the tests append bare file names to it.
const std::string kSpdData = std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/";

// ---- Policy ------------------------------------------------------------------------------

TEST(PlatformPolicy, ModuleLookupFindsEveryInventoryBlockWithItsHeader) {
  // The test compares three views of one table: the inventory, the builder's accessors and the
  // module's own lookup, FindConfigBlock. All of them have to agree on the count, addresses, sizes
  // and GUIDs.
  sim::PolicyBuilder policy;
  auto inventory = sim::ConfigBlockInventory();
  ASSERT_EQ(policy.BlockCount(), inventory.size());
  const auto *table = static_cast<const SiliconPolicy *>(policy.Interface());
  EXPECT_EQ(table->TableLength, policy.TableLength());
  EXPECT_EQ(table->BlockCount, inventory.size());

  // The running total starts with the table header and gains each block's size. It can only equal
  // TableLength at the end if the blocks are laid out without padding that the length counts.
  uint32_t total = sizeof(SiliconPolicy);
  std::set<std::string> guids;
  for (const sim::ConfigBlockInfo &info : inventory) {
    SCOPED_TRACE(info.name);
    // insert().second is false for a GUID already in the set. A repeated GUID would hide the later
    // block, because the lookup stops at the first match.
    EXPECT_TRUE(guids.insert(sim::GuidToString(*info.guid)).second) << "GUID listed twice";
    void *block = nullptr;
    // An assertion rather than an expectation, because the block pointer is dereferenced a few
    // lines further down and stays null when the lookup fails.
    ASSERT_EQ(FindConfigBlock(policy.Interface(), info.guid, &block), EFI_SUCCESS);
    EXPECT_EQ(block, policy.Block(*info.guid));
    const auto *header = static_cast<const ConfigBlockHeader *>(block);
    EXPECT_EQ(header->Size, info.size);
    EXPECT_TRUE(sim::GuidEqual(header->Guid, *info.guid));
    // With sizes that are multiples of 4, adding them up keeps each following block header on a
    // 4-byte boundary relative to the first one.
    EXPECT_EQ(info.size % 4, 0u);
    // A block has to hold at least one 32-bit word of data behind its header.
    EXPECT_GE(info.size, sizeof(ConfigBlockHeader) + 4);
    // Data starts zero-filled.
    for (uint32_t i = sizeof(ConfigBlockHeader); i < info.size; ++i) ASSERT_EQ(static_cast<uint8_t *>(block)[i], 0);
    total += info.size;
  }
  EXPECT_EQ(policy.TableLength(), total);
}

TEST(PlatformPolicy, BlockSizesCoverTheFieldsTheModuleReads) {
  // The module's own offset constants must lie inside the blocks the board supplies.
  EXPECT_EQ(sim::FindConfigBlockInfo("MemoryConfig")->size, MC_CONFIG_SIZE);
  // The constant is the offset of a byte, so the size must be strictly greater: a block whose size
  // equals the offset would end just before that byte.
  EXPECT_GT(sim::FindConfigBlockInfo("HostServicesConfig")->size, HSC_OFFSET_PLATFORM_BYTE);
  // Here and below the bound is written as field offset plus field width. A 4-byte field at 112
  // ends at 116, so 116 is the smallest size that still covers it.
  EXPECT_GE(sim::FindConfigBlockInfo("HostBridgePreMemConfig")->size, 112u + 4);
  EXPECT_GE(sim::FindConfigBlockInfo("PcieLinkConfig")->size, 0x8Cu + 1);
  EXPECT_GE(sim::FindConfigBlockInfo("PortPhyConfig")->size, 220u + 1);
  // This one is an array: 128 bytes from offset 36 on, so the block has to reach 164.
  EXPECT_GE(sim::FindConfigBlockInfo("SmbusConfig")->size, 36u + 128);
  EXPECT_GE(sim::FindConfigBlockInfo("TrustedExecutionConfig")->size, 84u + 4);
}

TEST(PlatformPolicy, FieldWritersAndTableShaping) {
  sim::PolicyBuilder policy;
  // Only the address of this variable matters. It serves as a recognisable pointer value, first
  // for SetPtr and later for the failed lookup.
  int marker = 0;
  // The writers accept a block either by name or by GUID. This byte is written by name and later
  // read back through the GUID, so both forms must reach the same block.
  policy.SetU8("MemoryConfig", 0x1D, 0xA5);
  policy.SetU16(MemoryConfigGuid, 0xB0, 0xCF8);
  policy.SetU32(HostBridgePreMemConfigGuid, 0x24, 0xFED10000);
  policy.SetPtr(HostBridgePreMemConfigGuid, 0x20, &marker);
  void *block = nullptr;
  ASSERT_EQ(FindConfigBlock(policy.Interface(), &MemoryConfigGuid, &block), EFI_SUCCESS);
  auto *mc = static_cast<uint8_t *>(block);
  EXPECT_EQ(mc[0x1D], 0xA5);
  // The 16-bit field is little-endian: 0xF8 at 0xB0 and 0x0C at 0xB1 give 0xF8 | 0x0C00 = 0xCF8.
  // The shift binds tighter than the OR, so no parentheses are needed.
  EXPECT_EQ(mc[0xB0] | mc[0xB1] << 8, 0xCF8);
  EXPECT_EQ(policy.GetU32(HostBridgePreMemConfigGuid, 0x24), 0xFED10000u);
  // Pointer fields in the policy are 32 bits wide; the next field starts at 0x24, four bytes on.
  // The comparison therefore needs addresses that fit in 32 bits.
  EXPECT_EQ(policy.GetU32(HostBridgePreMemConfigGuid, 0x20), reinterpret_cast<uintptr_t>(&marker));

  // Removing keeps the other blocks' contents; the lookup then misses and leaves the out
  // parameter alone.
  policy.RemoveBlock(HostBridgePreMemConfigGuid);
  // The out parameter starts with a known non-null value, so a lookup that cleared or overwrote it
  // on failure would show.
  void *untouched = &marker;
  EXPECT_EQ(FindConfigBlock(policy.Interface(), &HostBridgePreMemConfigGuid, &untouched), EFI_NOT_FOUND);
  EXPECT_EQ(untouched, &marker);
  EXPECT_EQ(policy.GetU8(MemoryConfigGuid, 0x1D), 0xA5);

  // A second block with the same GUID: the first one is found.
  uint8_t *second = policy.AddBlock(MemoryConfigGuid, 64);
  ASSERT_EQ(FindConfigBlock(policy.Interface(), &MemoryConfigGuid, &block), EFI_SUCCESS);
  EXPECT_NE(block, second);
  // The 0xA5 was written before the second block was added, so finding it here identifies the
  // block as the original one.
  EXPECT_EQ(static_cast<uint8_t *>(block)[0x1D], 0xA5);

  // A table that claims to be shorter than its header finds nothing.
  policy.SetTableLength(0x20);
  EXPECT_EQ(FindConfigBlock(policy.Interface(), &MemoryConfigGuid, &block), EFI_NOT_FOUND);
}

// ---- SPD images --------------------------------------------------------------------------

TEST(PlatformSpd, CrcMatchesTheReferenceImages) {
  auto ref = ReadFile(kSpdData + "ddr4-sodimm-8g-1rx8-2400.bin");
  ASSERT_EQ(ref.size(), 512u);
  // Each half of this range carries its own checksum: bytes 126 and 127 of a 128-byte block hold
  // the CRC of the 126 bytes before them. The expected values are constants, so an error in the
  // CRC routine cannot cancel itself out.
  EXPECT_EQ(sim::ComputeSpdCrc16(ref.data(), 126), 0xFE3E);
  EXPECT_EQ(sim::ComputeSpdCrc16(ref.data() + 128, 126), 0x55EF);
}

TEST(PlatformSpd, BuiltInUdimmMatchesASimilarModuleAndCarriesValidCrcs) {
  sim::SpdImage s = sim::BuildDdr4Udimm8GbImage(0x1234);
  auto ref = ReadFile(kSpdData + "ddr4-sodimm-8g-1rx8-2400.bin");
  ASSERT_EQ(ref.size(), 512u);
  // Same DRAM and timings as the 8 GB 1Rx8 DDR4-2400 SO-DIMM; only the module type differs.
  EXPECT_EQ(s[3], 0x02);  // UDIMM
  EXPECT_EQ(ref[3], 0x03);
  // The comparison stops before byte 126 because the CRC stored there covers byte 3, the module
  // type, which differs between the two images.
  for (int i = 0; i < 126; ++i)
    if (i != 3) {
      EXPECT_EQ(s[i], ref[i]) << "byte " << i;
    }
  // CRCs are stored low byte first. They are recomputed from the built image, so a builder that
  // changed a field after sealing the block would fail here.
  EXPECT_EQ(s[126] | s[127] << 8, sim::ComputeSpdCrc16(s.data(), 126));
  EXPECT_EQ(s[254] | s[255] << 8, sim::ComputeSpdCrc16(s.data() + 128, 126));
  // The serial number passed to the builder is stored most significant byte first, the reverse of
  // the CRC order: 0x1234 becomes 00 00 12 34 in bytes 325 to 328.
  EXPECT_EQ(s[325] << 24 | s[326] << 16 | s[327] << 8 | s[328], 0x1234);
  // tCKmin = 7 x 125 ps - 42 ps = 833 ps.
  EXPECT_EQ(s[18] * 125 + static_cast<int8_t>(s[125]), 833);
}

// A hex dump of `image`: "OFFSET:" (`digits` hex digits) and 16 bytes per line, each line
// passed through `edit` (line index, text) before it is added.
std::string HexDump(const std::vector<uint8_t> &image, int digits = 4,
                    const std::function<std::string(size_t, std::string)> &edit = nullptr) {
  // Image sizes must be multiples of 16, because the inner loop reads 16 bytes for each line
  // without checking the end.
  std::string out;
  for (size_t off = 0; off < image.size(); off += 16) {
    char line[120];
    int n = std::snprintf(line, sizeof line, "%0*zx:", digits, off);
    // snprintf returns the length without the terminating zero, so each byte is written over the
    // previous terminator. With eight offset digits a line needs 8 + 1 + 16 x 3 = 57 characters,
    // well inside the buffer.
    for (size_t i = 0; i < 16; ++i) n += std::snprintf(line + n, sizeof line - n, " %02x", image[off + i]);
    out += (edit ? edit(off / 16, line) : std::string(line)) + "\n";
  }
  return out;
}

// Text and binary input take the same path. A binary image may travel in a std::string because
// strings built from iterator ranges keep embedded zero bytes.
bool Parse(const std::string &text, sim::SpdImage &image, std::string &error) {
  return sim::ParseSpdData(std::vector<uint8_t>(text.begin(), text.end()), image, error);
}

TEST(PlatformSpd, ParsesBinaryImagesAndCompleteHexDumps) {
  const auto ddr4 = ReadFile(kSpdData + "ddr4-sodimm-8g-1rx8-2400.bin");
  const auto ddr3 = ReadFile(kSpdData + "ddr3-udimm-2g-1rx8-1333.bin");
  ASSERT_EQ(ddr4.size(), 512u);
  ASSERT_EQ(ddr3.size(), 256u);
  // i2cdump: a header line, two-digit offsets, an ASCII column that may look like bytes.
  const std::string i2cdump = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n" +
                              HexDump(ddr3, 2, [](size_t, std::string l) { return l + "    ab 12 .#..!..`..."; });
  std::string crlf = HexDump(ddr4);
  // Inserting the carriage return pushes the newline to at + 1, so the search goes on from at + 2.
  // Starting at at + 1 would find the same newline again and never end.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // The image member is a reference, so the vectors read at the top of the test have to outlive
  // this table.
  const struct {
    const char *what;
    std::string text;
    const std::vector<uint8_t> &image;
  } cases[] = {
      {"decode-dimms input", HexDump(ddr4), ddr4},
      {"eight-digit offsets", HexDump(ddr4, 8), ddr4},
      {"CRLF line ends", crlf, ddr4},
      {"i2cdump of a DDR3 image", i2cdump, ddr3},
      {"DDR3 binary", std::string(ddr3.begin(), ddr3.end()), ddr3},
      {"DDR4 binary", std::string(ddr4.begin(), ddr4.end()), ddr4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::SpdImage image;
    // Filling the image first shows that the parser writes all 512 bytes. After a 256-byte DDR3
    // input the upper half must read 0, not 0xEE.
    image.fill(0xEE);
    std::string error;
    ASSERT_TRUE(Parse(c.text, image, error)) << error;
    for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], i < c.image.size() ? c.image[i] : 0) << "byte " << i;
  }
}

// A dump that does not give every byte the image needs, in order, boots nothing: each
// is refused with the line where it went wrong.
TEST(PlatformSpd, RefusesDumpsThatDoNotGiveEveryByteInOrder) {
  const auto ddr4 = ReadFile(kSpdData + "ddr4-sodimm-8g-1rx8-2400.bin");
  const auto ddr3 = ReadFile(kSpdData + "ddr3-udimm-2g-1rx8-1333.bin");
  // Cutting the image keeps its identity bytes, which still say DDR4. The parser therefore asks
  // for 512 bytes and has to notice that the 16 lines end at 0x100.
  const std::vector<uint8_t> ddr4FirstPage(ddr4.begin(), ddr4.begin() + 256);
  // Builds a HexDump callback that changes one line and passes the others through. The inner
  // lambda captures by copy because it is called after onLine has returned and its parameters are
  // gone.
  auto onLine = [](size_t target, std::function<std::string(std::string)> change) {
    return [=](size_t index, std::string line) { return index == target ? change(line) : line; };
  };
  // The edits rely on the column layout with four offset digits: the offset is at columns 0 to 3,
  // the first byte at 6 and 7, the second at 9 and 10. So replace(9, 2, ...) swaps the second byte
  // and replace(0, 4, ...) the offset.
  const struct {
    const char *what;
    std::string text;
    const char *reason;
  } cases[] = {
      {"three-digit token after the first byte", HexDump(ddr3, 4, onLine(2, [](std::string l) {
                                                   return l.replace(9, 2, "1f0");
                                                 })),
       "line 3: '1f0' is not a hex byte"},
      {"one-digit token", HexDump(ddr3, 4, onLine(0, [](std::string l) { return l.replace(9, 2, "7"); })),
       "line 1: '7' is not a hex byte"},
      {"a 17th byte", HexDump(ddr3, 4, onLine(4, [](std::string l) { return l + " 5a"; })), "line 5: more than 16 bytes"},
      {"a repeated offset", HexDump(ddr3, 4, onLine(3, [](std::string l) { return l.replace(0, 4, "0020"); })),
       "line 4: offset 0x20 where 0x30 was due (a repeat)"},
      {"a gap", HexDump(ddr3, 4, onLine(3, [](std::string l) { return l.replace(0, 4, "0040"); })),
       "line 4: offset 0x40 where 0x30 was due (a gap)"},
      {"a DDR4 dump that stops at 256 bytes", HexDump(ddr4FirstPage), "line 16: the dump ends at 0x100; the image needs 512"},
      {"a byte i2cdump could not read", HexDump(ddr3, 4, onLine(1, [](std::string l) { return l.replace(6, 2, "XX"); })),
       "line 2: byte 0x10 was not read"},
      {"a typo", "0000: 23 11 0O 08\n", "line 1: '0O' is not a hex byte"},
      {"four-digit groups", "0000: 2311 0c02 8521\n", "line 1: '2311' is not a hex byte"},
      {"an offset and no bytes", "0000: 23 11\n0002:\n", "line 2: no bytes after the offset"},
      {"no data at all", "no hex dump here\n", "no data lines"},
      {"a non-ASCII byte in text", "0000: 23 11\n# caf\xC3\xA9\n", "line 2: byte 0xC3 is not text"},
      {"a binary of another size", std::string(300, '\0'), "this file has 300"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim::SpdImage image;
    std::string error;
    EXPECT_FALSE(Parse(c.text, image, error));
    // A substring search, so the message may carry more text around the reason. The full message
    // is printed when the reason is not in it.
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(PlatformSpd, LoadingRefusesWhatIsNotAnSpdFile) {
  sim::SpdImage image;
  std::string error;
  const std::string dir = ::testing::TempDir();
  // The process ID in the name keeps test processes that run at the same time apart. mkfifo fails
  // if the name already exists.
  const std::string fifo = dir + "premem_spd_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, const char *> cases[] = {
      {dir, "is a directory"},
      {fifo, "is not a regular file"},  // would block for ever
      {"/dev/zero", "is not a regular file"},  // endless
      {dir + "/no-such-spd.bin", "cannot open"},
  };
  // The special files can only be refused by looking at the file type before reading: reading the
  // FIFO would wait for a writer, and /dev/zero has no end.
  for (const auto &[path, reason] : cases) {
    EXPECT_FALSE(sim::LoadSpdFile(path, image, error)) << path;
    EXPECT_NE(error.find(reason), std::string::npos) << path << ": " << error;
  }
  // The FIFO is removed before the next assertion, which would leave the test early on failure.
  // The expectations in the loop do not return, so this line is reached even when one of them
  // fails.
  unlink(fifo.c_str());
  ASSERT_TRUE(sim::LoadSpdFile(kSpdData + "ddr4-sodimm-8g-1rx8-2400.bin", image, error)) << error;
  // Byte 2 is the memory type and 0x0C stands for DDR4, so the load after four refusals really
  // filled the image.
  EXPECT_EQ(image[2], 0x0C);
}

TEST(PlatformJson, StringsAreEscapedAndAlwaysValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\n\n\t\x01", "\"q\\\"b\\\\n\\n\\t\\u0001\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                  // well-formed UTF-8 kept
      {"SPD \xFF\x80", "\"SPD \\u00ff\\u0080\""},          // raw SPD bytes escaped
      {"\xC3", "\"\\u00c3\""},                              // truncated sequence
      {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},        // surrogate, not UTF-8
      {"\xE0\x80\xAF", "\"\\u00e0\\u0080\\u00af\""},        // overlong form
  };
  // A byte that is not part of a well-formed sequence is escaped by itself, as the code point with
  // the same number. The surrogate ED A0 80 thus becomes three escapes, not one.
  for (const Case &c : cases) EXPECT_EQ(sim::JsonWriter::Escape(c.in), c.out) << c.in;
}

// ---- Host services -------------------------------------------------------------------------

struct HostServicesFixture : ::testing::Test {
  // Member order matters here. Destruction runs in reverse, so the platform and the scope, which
  // both refer to the machine, are gone before the machine is.
  Machine machine{7};
  sim::MachineScope machineScope{machine};
  sim::BoardHardware hw;
  // A pointer, because the platform is created in SetUp, after the board hardware has been
  // installed on the machine.
  std::unique_ptr<sim::Platform> platform;
  HostServices hs = sim::PlatformHostServices();
  void SetUp() override {
    sim::InstallBoardHardware(machine, hw);
    platform = std::make_unique<sim::Platform>(machine, 7);
    sim::ConfigureDefaultBoard(*platform);
  }
};

TEST_F(HostServicesFixture, ConfigBlockCarriesTheSlotsAndBoardRecords) {
  // The slots are plain functions that take no platform argument, so this scope decides which
  // platform they act on. A test that calls slots needs it alive for the whole sequence of calls.
  sim::PlatformScope scope(*platform);
  const uint8_t *block = platform->policy().Block(HostServicesConfigGuid);
  ASSERT_NE(block, nullptr);
  uint32_t slots[HostServicesPlatformSlotCount];
  std::memcpy(slots, block + HSC_OFFSET_PLATFORM_SLOTS, sizeof slots);
  uint32_t expected[HostServicesPlatformSlotCount];
  // Reads the service table as an array of 32-bit values. This holds as long as function pointers
  // are 4 bytes wide and the platform slots come first in HostServices.
  std::memcpy(expected, &hs, sizeof expected);
  // These slots may be null. They are still compared with the service table; only the check for a
  // non-zero value is left out for them.
  const std::set<int> optional = {14, 15, 16, 17, 38, 39, 42};
  // The bound is a literal, while both arrays are sized by HostServicesPlatformSlotCount, so the
  // two have to be kept in step when slots are added.
  for (int i = 0; i < 44; ++i) {
    EXPECT_EQ(slots[i], expected[i]) << "slot " << i;
    if (!optional.count(i)) {
      EXPECT_NE(slots[i], 0u) << "slot " << i;
    }
  }
  // The block stores addresses of the platform's own containers. They must not move their storage
  // once the board is configured, or the module would follow an old pointer.
  auto ptr = [&](uint32_t off) { return platform->policy().GetU32(HostServicesConfigGuid, off); };
  EXPECT_EQ(ptr(HSC_OFFSET_SPD_IMAGES), reinterpret_cast<uintptr_t>(platform->spdImageTable.data()));
  EXPECT_EQ(ptr(HSC_OFFSET_BOARD_RECORDS), reinterpret_cast<uintptr_t>(platform->channelRecords.data()));
  EXPECT_EQ(ptr(HSC_OFFSET_BYTE_LANE_MAPS), reinterpret_cast<uintptr_t>(platform->byteLaneMaps.data()));
  EXPECT_EQ(ptr(HSC_OFFSET_BOARD_VALUES), reinterpret_cast<uintptr_t>(platform->boardValues.data()));
  EXPECT_EQ(ptr(HSC_OFFSET_PEI_MEMORY_SIZE_LOW), 64u << 20);
}

TEST_F(HostServicesFixture, AccessSlotsLandOnTheBus) {
  sim::PlatformScope scope(*platform);
  // The address has bit 31 set, the device at bit 11, the function at bit 8 and the register
  // below: 0x80000000 + 0xF800 + 0x200 + 0xA0 = 0x8000FAA0. A bus number goes in at bit 16.
  hs.HostIoWrite32(0xCF8, hs.GetPciCf8Address(0, 31, 2, 0xA0));
  EXPECT_EQ(hs.GetPciCf8Address(0, 31, 2, 0xA0), 0x8000FAA0u);
  EXPECT_EQ(hs.GetPciCf8Address(3, 1, 1, 0x10), 0x80030910u);
  hw.powerManagement->Set(0xA0, 4, sim::kPowerManagementWarmBits);
  // Port 0xCF8 still holds the address from the first write. Port 0xCFC therefore returns the
  // whole register at 0xA0, and 0xCFE reaches its third byte.
  EXPECT_EQ(hs.HostIoRead32(0xCFC), sim::kPowerManagementWarmBits);
  hs.HostIoWrite8(0xCFE, 0);  // byte 0xA2 clears bits 21 and 23
  EXPECT_EQ(hw.powerManagement->Get(0xA0, 4), 0u);

  EXPECT_EQ(hs.GetPciExpressOffset(0, 0, 0, 2), 2u);
  // The offset puts the bus at bit 20, the device at bit 15 and the function at bit 12: 0x100000 +
  // 0x10000 + 0x3000 + 0x104 = 0x113104.
  EXPECT_EQ(hs.GetPciExpressOffset(1, 2, 3, 0x104), 0x113104u);
  EXPECT_EQ(hs.HostMmioRead16(0xF0000000 + hs.GetPciExpressOffset(0, 0, 0, 2)), sim::kHostBridgeDeviceId);

  // 64-bit arguments are passed as two 32-bit halves, low half first, which is why the second
  // number ends up on top in the value read back.
  hs.HostMmioWrite64(sim::kMcRegisterBase + 0x5D10, 0x11223344, 0x55667788);
  EXPECT_EQ(hs.HostMmioRead64(sim::kMcRegisterBase + 0x5D10), 0x5566778811223344ull);
  EXPECT_EQ(hw.mc->Get(0x5D10, 8), 0x5566778811223344ull);
  hs.HostMmioWrite8(sim::kMcRegisterBase + 0x10, 0x5A);
  EXPECT_EQ(hs.HostMmioRead32(sim::kMcRegisterBase + 0x10), 0x5Au);
  // A 64-bit store has to reach the bus as one access. Splitting it into two 32-bit writes would
  // change this count.
  EXPECT_EQ(machine.CountWrites(Space::Mmio, sim::kMcRegisterBase + 0x5D10), 1u);
  // Only the HostIoWrite32 call at the top counts: GetPciCf8Address computes an address and does
  // not touch the port.
  EXPECT_EQ(machine.CountWrites(Space::Io, 0xCF8), 1u);

  hs.WriteMsr64(0x2E6, 0x1, 0x2);
  EXPECT_EQ(machine.GetMsr(0x2E6), 0x200000001ull);
  EXPECT_EQ(hs.ReadMsr64(0x8B), 0x000000B400000000ull);
  EXPECT_EQ(machine.CountWrites(Space::Msr, 0x2E6), 1u);

  // No TPM on the board: the access byte reads 0xFF.
  EXPECT_EQ(hs.HostMmioRead8(sim::kTpmBase), 0xFF);
}

TEST_F(HostServicesFixture, ArithmeticMemoryAndTimeSlots) {
  sim::PlatformScope scope(*platform);
  EXPECT_EQ(hs.HostLShiftU64(0x80000001, 0, 4), 0x800000010ull);
  // In C++ a shift by the full width is undefined, so the service has to handle a count of 64
  // itself and return 0.
  EXPECT_EQ(hs.HostLShiftU64(1, 0, 64), 0u);
  // The halves 0 and 0x10 form 0x10 x 2^32 = 2^36, and shifting right by 36 leaves 1. An
  // implementation that looked at the low half alone would return 0.
  EXPECT_EQ(hs.HostRShiftU64(0, 0x10, 36), 1u);
  EXPECT_EQ(hs.HostMultU64x32(0xFFFFFFFF, 0, 0x10), 0xFFFFFFFF0ull);
  uint64_t rem = 0;
  // The dividend is given as low 100, high 1, which makes 0x100000064. Quotient and remainder are
  // checked against the compiler's own 64-bit arithmetic.
  EXPECT_EQ(hs.HostDivU64x64Remainder(100, 1, 7, 0, &rem), (0x100000064ull) / 7);
  EXPECT_EQ(rem, 0x100000064ull % 7);
  // Division by zero returns all ones and hands the dividend back as the remainder.
  EXPECT_EQ(hs.HostDivU64x64Remainder(5, 0, 0, 0, &rem), ~0ull);  // no fault on a zero divisor
  EXPECT_EQ(rem, 5u);
  // The remainder pointer is optional; 9 / 2 still returns 4 when it is null.
  EXPECT_EQ(hs.HostDivU64x64Remainder(9, 0, 2, 0, nullptr), 4u);

  uint8_t buf[16];
  hs.HostSetMem(buf, sizeof buf, 0xEE);
  // Two 16-bit elements fill bytes 0 to 3 with 34 12 34 12. Byte 4 keeps 0xEE, which shows that
  // the fill stops there.
  hs.HostSetMem16(buf, 2, 0x1234);  // counts are elements
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(buf[3], 0x12);
  EXPECT_EQ(buf[4], 0xEE);
  hs.HostSetMem32(buf + 8, 1, 0xAABBCCDD);
  EXPECT_EQ(buf[8], 0xDD);
  EXPECT_EQ(buf[12], 0xEE);
  // Source and destination share bytes 1 to 3. A plain forward byte copy would spread the first
  // 0x34 and leave it in buf[4]; the correct result there is the old buf[3], 0x12.
  hs.HostCopyMem(buf + 1, buf, 4);  // overlapping copies are safe
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(buf[4], 0x12);

  // The time stamp counts microseconds of virtual time and moves forward.
  uint64_t t0 = hs.GetTimeStamp(nullptr);
  // Advance takes nanoseconds: 10,000,000 ns are the 10,000 microseconds expected in the
  // difference of the two stamps.
  machine.Advance(10000 * 1000);  // 10 ms
  uint64_t t1 = hs.GetTimeStamp(nullptr);
  EXPECT_GE(t1 - t0, 10000u);
  // The upper bound leaves just under 10 microseconds for the virtual time that the calls
  // themselves may take.
  EXPECT_LT(t1 - t0, 10010u);
  EXPECT_EQ(platform->timeStamps.size(), 2u);

  uint32_t a = 0, b = 0;
  hs.GetRandom32(&a);
  hs.GetRandom32(&b);
  EXPECT_NE(a, b);
  // A second platform with the same seed starts the random sequence again, so its first number
  // must equal the first one drawn above. The nested scope below is what points the slots at it.
  sim::Platform again(machine, 7);
  sim::PlatformScope scope2(again);
  uint32_t c = 0;
  hs.GetRandom32(&c);
  EXPECT_EQ(c, a);  // seeded
}

TEST_F(HostServicesFixture, HooksRecordTheirCalls) {
  sim::PlatformScope scope(*platform);
  hs.CheckpointHook(nullptr, 0xDD00);
  hs.CheckpointHook(nullptr, 0x0055);
  EXPECT_EQ(platform->checkpoints, (std::vector<uint16_t>{0xDD00, 0x0055}));
  EXPECT_TRUE(machine.PostCodes().empty());  // checkpoints go nowhere else

  // Without a filter installed the hook returns 0 for a step, but it still records the call: 12 is
  // the first entry in the list checked below.
  EXPECT_EQ(hs.StepFilterHook(nullptr, 12, 0), 0u);
  platform->stepFilter = [](uint32_t id) { return id == 40 ? 1u : 0u; };
  EXPECT_EQ(hs.StepFilterHook(nullptr, 40, 0), 1u);
  EXPECT_EQ(hs.StepFilterHook(nullptr, 41, 0), 0u);
  EXPECT_EQ(platform->stepFilterCalls, (std::vector<uint32_t>{12, 40, 41}));

  uint32_t data = 1, status = 9;
  // Canned answers are keyed by the command word. The read must replace both the 1 in data and the
  // 9 in status, which were chosen so that an untouched output would be noticed.
  platform->mailboxReadData[0x8000001A] = 0x42;
  hs.CpuMailboxRead(1, 0x8000001A, &data, &status);
  EXPECT_EQ(data, 0x42u);
  EXPECT_EQ(status, 0u);
  hs.CpuMailboxWrite(1, 0x8000001B, 7, &status);
  // Reads and writes go into one log in call order, so index 0 is the read and index 1 the write.
  ASSERT_EQ(platform->mailbox.size(), 2u);
  EXPECT_TRUE(platform->mailbox[1].write);
  EXPECT_EQ(platform->mailbox[1].command, 0x8000001Bu);
  EXPECT_EQ(platform->mailbox[1].data, 7u);

  // Until a voltage has been set, the getter returns the default that the caller passes in. After
  // the set it returns 1350, although the caller still passes 1200.
  EXPECT_EQ(hs.GetDimmVoltage(nullptr, 1200), 1200u);
  hs.SetDimmVoltage(nullptr, 1200, 1350);
  EXPECT_EQ(hs.GetDimmVoltage(nullptr, 1200), 1350u);
  // The getter is logged as well: get, set, get make three entries, and the middle one carries the
  // set flag.
  ASSERT_EQ(platform->dimmVoltage.size(), 3u);
  EXPECT_TRUE(platform->dimmVoltage[1].set);

  hs.DramResetHook(0xF0000000, 1);
  hs.DramResetHook(0xF0000000, 0);
  hs.DramResetHook(0xF0000000, 1);
  EXPECT_EQ(platform->dramResetLevels, (std::vector<uint32_t>{1, 0, 1}));

  uint8_t bytes[6] = {9, 9, 9, 9, 9, 9};
  platform->platformBytes = {1, 2, 3, 4, 5, 6};
  // An output pointer may be null and is then skipped, so bytes[5] keeps its 9 while the other
  // five are filled.
  hs.GetPlatformBytes(&bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4], nullptr);
  EXPECT_EQ(bytes[4], 5);
  EXPECT_EQ(bytes[5], 9);
  EXPECT_EQ(platform->platformBytesCalls, 1u);
}

// The module's list 2 shape (DDR4): a few ranges, flags 9 on the identity bytes.
const SpdByteRange kDdr4List[] = {{0, 1, 1}, {2, 2, 9}, {3, 40, 1}, {117, 131, 1}, {320, 328, 9}, {329, 348, 1}};
// Each entry gives the first byte, the last byte (inclusive) and the flags. The last range lies
// entirely past the end of a 256-byte EEPROM, which the DDR3 part of the test relies on.
const SpdByteRange kDdr3List[] = {{0, 1, 1}, {2, 2, 9}, {3, 41, 1}, {117, 127, 9}, {176, 250, 1}, {300, 310, 1}};

TEST_F(HostServicesFixture, ReadSpdHonoursTheListsAndRecordsTheCall) {
  sim::PlatformScope scope(*platform);
  uint8_t buf[512];
  std::memset(buf, 0xEE, sizeof buf);
  uint64_t before = machine.NowPs();
  // The list lengths are passed in bytes, not in entries. Lists 2 and 3 are the same array here,
  // so the record's listUsed is what tells which of them was taken.
  hs.ReadSpd(0, sim::kSpdAddressChannel0, buf, kDdr3List, sizeof kDdr3List, kDdr4List, sizeof kDdr4List, kDdr4List,
             sizeof kDdr4List);
  const sim::SpdImage &eeprom = platform->eeproms[sim::kSpdAddressChannel0].bytes;
  // DDR4 module: list 2 is read, everything else is left alone.
  for (int i = 0; i < 512; ++i) {
    // The union of the inclusive DDR4 ranges: {0, 1}, {2, 2} and {3, 40} join to 0 to 40, and
    // {320, 328} and {329, 348} join to 320 to 348.
    bool listed = i <= 40 || (i >= 117 && i <= 131) || (i >= 320 && i <= 348);
    ASSERT_EQ(buf[i], listed ? eeprom[i] : 0xEE) << "byte " << i;
  }
  EXPECT_GT(machine.NowPs(), before);  // SMBus reads take time

  ASSERT_EQ(platform->spdReads.size(), 1u);
  const sim::SpdReadRecord &r = platform->spdReads[0];
  EXPECT_EQ(r.bootPath, 0u);
  EXPECT_EQ(r.address, sim::kSpdAddressChannel0);
  // The record counts lists from 0, so 1 means list 2, the DDR4 list.
  EXPECT_EQ(r.listUsed, 1);
  EXPECT_EQ(r.listBytes[0], sizeof kDdr3List);
  ASSERT_EQ(r.lists[1].size(), 6u);
  EXPECT_EQ(r.lists[1][4].First, 320);
  EXPECT_EQ(r.lists[1][4].Flags, 9u);

  // A DDR3 module on a 256-byte EEPROM: list 1, nothing past its end.
  auto ddr3 = ReadFile(kSpdData + "ddr3-udimm-2g-1rx8-1333.bin");
  ASSERT_EQ(ddr3.size(), 256u);
  sim::SpdEeprom small;
  std::memcpy(small.bytes.data(), ddr3.data(), 256);
  // The byte array is larger than this device, so the size has to be set for reads to stop at 256.
  small.size = 256;
  platform->eeproms[0x51] = small;
  std::memset(buf, 0xEE, sizeof buf);
  hs.ReadSpd(3, 0x51, buf, kDdr3List, sizeof kDdr3List, kDdr4List, sizeof kDdr4List, kDdr4List, sizeof kDdr4List);
  EXPECT_EQ(buf[2], 0x0B);
  EXPECT_EQ(buf[41], ddr3[41]);
  // Byte 42 falls into the gap between {3, 41} and {117, 127}, so it stays as filled.
  EXPECT_EQ(buf[42], 0xEE);
  EXPECT_EQ(buf[200], ddr3[200]);
  // Byte 300 is listed, but the device ends at 256, so nothing is stored for it.
  EXPECT_EQ(buf[300], 0xEE);
  EXPECT_EQ(platform->spdReads.back().listUsed, 0);
  EXPECT_EQ(platform->spdReads.back().bootPath, 3u);

  // No device at the address: the buffer stays as it was; the call is still recorded.
  std::memset(buf, 0xEE, sizeof buf);
  hs.ReadSpd(0, 0x57, buf, kDdr3List, sizeof kDdr3List, kDdr4List, sizeof kDdr4List, kDdr4List, sizeof kDdr4List);
  EXPECT_EQ(buf[0], 0xEE);
  // -1 records that no list was chosen, which is the case when no module answers at the address.
  EXPECT_EQ(platform->spdReads.back().listUsed, -1);
  EXPECT_EQ(platform->spdReads.size(), 3u);
}

// ---- Boots of the default board ---------------------------------------------------------

TEST(PlatformBoot, DefaultBoardRunsTheModuleAndInstallsThePolicyAndBootModePpis) {
  sim::BootOptions options;
  sim::BootResult r = sim::Boot(options);
  ASSERT_NE(r.platform, nullptr);
  ASSERT_GE(r.ppisInstalled.size(), 2u);
  // The platform's two PPIs, policy first, after the module's entry ran.
  size_t policy = r.ppisInstalled.size(), bootMode = r.ppisInstalled.size();
  // Both indexes start at size(), which stands for "not found". The assertions after the loop rule
  // that value out before either one is used as a subscript.
  for (size_t i = 0; i < r.ppisInstalled.size(); ++i) {
    if (sim::GuidEqual(r.ppisInstalled[i].guid, SiliconPolicyPpiGuid)) policy = i;
    if (sim::GuidEqual(r.ppisInstalled[i].guid, gEfiPeiMasterBootModePpiGuid)) bootMode = i;
  }
  ASSERT_LT(policy, r.ppisInstalled.size());
  ASSERT_LT(bootMode, r.ppisInstalled.size());
  EXPECT_LT(policy, bootMode);
  EXPECT_FALSE(r.IsPpiInstalled(SkipSiliconPreMemInitPpiGuid));
  EXPECT_EQ(r.ppisInstalled[policy].name, "SiliconPolicyPpiGuid");

  // The boot mode was set before the master-boot-mode PPI appeared.
  bool modeSet = false;
  // Events are visited in the order they were recorded. The flag is tested when the PPI event
  // comes up, so a boot mode that is set later does not satisfy the check.
  for (const sim::FoundationEvent &e : r.events) {
    if (e.kind == sim::FoundationEvent::Kind::BootModeSet) modeSet = true;
    if (e.kind == sim::FoundationEvent::Kind::PpiInstalled &&
        e.text.find("gEfiPeiMasterBootModePpiGuid") != std::string::npos) {
      EXPECT_TRUE(modeSet);
    }
  }
  EXPECT_TRUE(modeSet);

  // The module's policy flow ran (post codes) and its memory init reached the platform.
  EXPECT_FALSE(r.postCodes.empty());
  // Each post code needs a matching event, so the two lists must have the same length.
  EXPECT_EQ(r.postCodes.size(), r.postCodeEvents.size());
  // Asserted first because front() on an empty vector is undefined.
  ASSERT_FALSE(r.checkpoints.empty());
  EXPECT_EQ(r.checkpoints.front(), 0xDD00);
  // This only says that memory init ran far enough to report a status. The test does not require a
  // particular one.
  EXPECT_TRUE(r.memoryInitStatus.has_value());
  EXPECT_EQ(r.outcome.kind, sim::RunOutcome::Kind::Returned);
}

TEST(PlatformBoot, SkipPpiKeepsThePreMemoryFlowFromRunning) {
  sim::BootOptions options;
  options.installSkipPpi = true;
  sim::BootResult r = sim::Boot(options);
  EXPECT_TRUE(r.IsPpiInstalled(SkipSiliconPreMemInitPpiGuid));
  // With the skip PPI present the module still installs the policy; what stays away are the
  // checkpoints, the memory init status and the handover of PEI memory.
  EXPECT_TRUE(r.IsPpiInstalled(SiliconPolicyPpiGuid));
  EXPECT_TRUE(r.checkpoints.empty());
  EXPECT_FALSE(r.memoryInitStatus.has_value());
  EXPECT_FALSE(r.ReachedInstallPeiMemory());
}

TEST(PlatformBoot, BootKindsSetTheBootModeAndTheWarmBits) {
  struct Case {
    sim::BootKind kind;
    EFI_BOOT_MODE mode;
    bool warmBits;
  };
  // Warm shares its boot mode with Full, so only the warm bits in register 0xA0 tell the two
  // apart.
  const Case cases[] = {{sim::BootKind::Full, BOOT_WITH_FULL_CONFIGURATION, false},
                        {sim::BootKind::Warm, BOOT_WITH_FULL_CONFIGURATION, true},
                        {sim::BootKind::S3, BOOT_ON_S3_RESUME, false},
                        {sim::BootKind::Fast, BOOT_ASSUMING_NO_CONFIGURATION_CHANGES, false},
                        {sim::BootKind::Default, BOOT_WITH_DEFAULT_SETTINGS, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(sim::BootKindName(c.kind));
    sim::BootOptions options;
    options.boot = c.kind;
    uint32_t a0 = 0xDEAD;
    options.shape = [&](sim::Platform &p) {
      a0 = static_cast<uint32_t>(p.machine().Peek(Space::Pci, sim::PciConfigAddress(0, 31, 2, 0xA0), 4));
    };
    sim::BootResult r = sim::Boot(options);
    EXPECT_EQ(r.bootMode, c.mode);
    // Comparing with the whole mask demands that all warm bits are set; a single one does not
    // count as warm.
    EXPECT_EQ((a0 & sim::kPowerManagementWarmBits) == sim::kPowerManagementWarmBits, c.warmBits);
    sim::BootKind parsed;
    // Each kind's name must parse back to the same kind, so the names and the parser have to be
    // changed together.
    ASSERT_TRUE(sim::ParseBootKind(sim::BootKindName(c.kind), parsed));
    EXPECT_EQ(parsed, c.kind);
  }
  sim::BootKind k;
  EXPECT_FALSE(sim::ParseBootKind("cold", k));
}

TEST(PlatformBoot, SpdOverridesAndSavedDataReachThePolicy) {
  auto ddr3 = ReadFile(kSpdData + "ddr3-udimm-2g-1rx8-1333.bin");
  ASSERT_EQ(ddr3.size(), 256u);
  // The braces zero the whole image, so the 256 bytes behind the DDR3 data are defined.
  sim::SpdImage image{};
  std::memcpy(image.data(), ddr3.data(), 256);
  sim::BootOptions options;
  // The key is channel and slot, and the EEPROM address follows as 0x50 + 2 x channel + slot: {0,
  // 1} gives 0x51 and {1, 0} gives 0x52, as the callback checks.
  options.spd[{0, 1}] = image;  // an empty slot gets an EEPROM and is enabled
  options.spd[{1, 0}] = sim::BuildDdr4Udimm8GbImage(99);
  // A short record is handed over zero-padded to a whole one (the module reads 6245
  // bytes behind the pointer); its CRC does not match, so the module ignores it.
  options.savedTrainingData = std::vector<uint8_t>{1, 2, 3, 4};
  // The checks sit inside the callback, so the flag is needed: without it a boot that never called
  // the callback would pass.
  bool shaped = false;
  options.shape = [&](sim::Platform &p) {
    shaped = true;
    EXPECT_EQ(p.policy().GetU8(HostBridgePreMemConfigGuid, 0x1D), 0x51);
    EXPECT_EQ(p.policy().GetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES), 0);  // both slots of channel 0
    EXPECT_EQ(p.policy().GetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES + 1), 2);
    // The override is a 512-byte image for either memory type, yet the DDR3 module must appear as
    // a 256-byte device.
    EXPECT_EQ(p.eeproms.at(0x51).size, 256u);
    // The serial number 99 fits in its lowest byte, which is stored last, at 328.
    EXPECT_EQ(p.eeproms.at(0x52).bytes[328], 99);
    // The policy holds the record's address as a 32-bit value, so it is widened to uintptr_t
    // before it becomes a pointer again.
    uint32_t saved = p.policy().GetU32(HostBridgePreMemConfigGuid, 0x20);
    ASSERT_NE(saved, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(static_cast<uintptr_t>(saved)), "\1\2\3\4", 4), 0);
    EXPECT_EQ(p.savedTrainingData.size(), 6245u);
  };
  sim::Boot(options);
  EXPECT_TRUE(shaped);
}

TEST(PlatformBoot, ResetIsRecordedAndAWarmRebootKeepsWhatHardwareKeeps) {
  sim::BootSequence sequence;
  sim::BootOptions options;
  options.boot = sim::BootKind::Warm;
  // Counts the callback runs across the reboots. Only the first run plants marks and schedules a
  // reset, so the second boot can run on without another one.
  int boot = 0;
  std::vector<uint32_t> a0AtStart;
  std::vector<uint64_t> completionAtStart, dramAtStart;
  options.shape = [&](sim::Platform &p) {
    Machine &m = p.machine();
    // The state is sampled before anything is poked, so entry 0 shows a fresh board and entry 1
    // what the first boot left behind.
    a0AtStart.push_back(static_cast<uint32_t>(m.Peek(Space::Pci, sim::PciConfigAddress(0, 31, 2, 0xA0), 4)));
    completionAtStart.push_back(m.Peek(Space::Mmio, sim::kMcRegisterBase + sim::kMcCompletionRegister, 8));
    dramAtStart.push_back(m.Peek(Space::Mmio, 0x100000, 4));
    if (boot++ == 0) {
      // The first boot leaves marks in hardware and then resets warm early on.
      m.Poke(Space::Mmio, sim::kMcRegisterBase + sim::kMcCompletionRegister, 8, 1);
      m.Poke(Space::Mmio, 0x100000, 4, 0xC0FFEE);
      // The reset fires after three more accesses, long before memory init could report a status.
      // Writing 0x04 to the reset port asks for a warm reset; the cold test below writes 0x0E.
      m.AfterAccesses(3, [](Machine &mm) { mm.IoWrite(sim::kResetControlPort, 1, 0x04); });
    }
  };
  // The second argument limits the number of boots. Two results with a limit of 3 show that the
  // sequence stopped because the second boot did not reset.
  std::vector<sim::BootResult> boots = sequence.BootFollowingResets(options, 3);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_TRUE(boots[0].outcome.Reset());
  EXPECT_EQ(boots[0].outcome.resetType, EfiResetWarm);
  ASSERT_EQ(boots[0].resets.size(), 1u);
  EXPECT_EQ(boots[0].resets[0].type, EfiResetWarm);
  EXPECT_FALSE(boots[0].memoryInitStatus.has_value());
  EXPECT_FALSE(boots[1].outcome.Reset());
  EXPECT_EQ(boots[1].machine, boots[0].machine);  // the same board, not powered off

  ASSERT_EQ(a0AtStart.size(), 2u);
  EXPECT_EQ(a0AtStart[0] & sim::kPowerManagementWarmBits, sim::kPowerManagementWarmBits);
  EXPECT_EQ(a0AtStart[1] & sim::kPowerManagementWarmBits, sim::kPowerManagementWarmBits);
  EXPECT_EQ(completionAtStart[1], 1u);
  EXPECT_EQ(dramAtStart[1], 0xC0FFEEu);

  // A cold boot powers the board on again: nothing survives.
  sim::BootOptions cold;
  // The values start at 7, so a zero afterwards can only come from the callback having read zero.
  uint64_t completion = 7, dram = 7;
  uint32_t a0 = 7;
  cold.shape = [&](sim::Platform &p) {
    Machine &m = p.machine();
    a0 = static_cast<uint32_t>(m.Peek(Space::Pci, sim::PciConfigAddress(0, 31, 2, 0xA0), 4));
    completion = m.Peek(Space::Mmio, sim::kMcRegisterBase + sim::kMcCompletionRegister, 8);
    dram = m.Peek(Space::Mmio, 0x100000, 4);
  };
  sim::BootResult r = sequence.Boot(cold);
  // A different machine object is how a power cycle shows: the sequence builds a new board instead
  // of reusing the old one.
  EXPECT_NE(r.machine, boots[1].machine);
  EXPECT_EQ(a0, 0u);
  EXPECT_EQ(completion, 0u);
  EXPECT_EQ(dram, 0u);
  // The two boots that followed the reset count here as well, plus the cold one.
  EXPECT_EQ(sequence.boots(), 3);
}

TEST(PlatformBoot, ColdResetPowersTheBoardOnAgain) {
  sim::BootSequence sequence;
  sim::BootOptions options;
  int boot = 0;
  options.shape = [&](sim::Platform &p) {
    // As in the warm test, only the first boot schedules a reset. The result must be a new
    // machine, although the second boot was started by a reset and not by a separate call.
    if (boot++ == 0) p.machine().AfterAccesses(3, [](Machine &m) { m.IoWrite(sim::kResetControlPort, 1, 0x0E); });
  };
  auto boots = sequence.BootFollowingResets(options, 4);
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0].outcome.resetType, EfiResetCold);
  EXPECT_NE(boots[0].machine, boots[1].machine);
}

}  // namespace
