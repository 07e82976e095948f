// SPD image builder for tests.
#include "support/spd_builder.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint32_t kMtbPs = 125;  // medium timebase of every preset (DDR3: 1/8 ns)

// Where one timing is stored in the image. Offsets count from the start of the image, and Put can
// shift them all by a profile's stride.
struct Place {
  int medium;     // byte of the medium units (low byte for 12/16-bit counts), -1 = none
  int high;       // byte holding the upper bits, -1 = none
  int highShift;  // 0: bits 3:0 of `high`, 4: bits 7:4 of `high`, 8: `high` is a full MSB byte
  int fine;       // byte of the signed fine offset, -1 = none
};

// The negative medium byte makes Put throw, so asking for a timing the layout lacks stops the test
// instead of writing somewhere else.
constexpr Place kNone{-1, -1, 0, -1};

Place Ddr3Place(SpdTiming t) {
  switch (t) {
    case SpdTiming::TckMin:
      return {12, -1, 0, 34};
    case SpdTiming::Taa:
      return {16, -1, 0, 35};
    case SpdTiming::Trcd:
      return {18, -1, 0, 36};
    case SpdTiming::Trp:
      return {20, -1, 0, 37};
    case SpdTiming::Tras:
      // tRAS and tRC share byte 21 for their upper bits. The preset's 35000 ps is 280 units
      // (0x118) and 48750 ps is 390 (0x186), so byte 22 holds 0x18, byte 23 holds 0x86 and byte 21
      // holds 0x11.
      return {22, 21, 0, -1};
    case SpdTiming::Trc:
      return {23, 21, 4, 38};
    case SpdTiming::Trfc:
      return {24, 25, 8, -1};
    case SpdTiming::Tfaw:
      return {29, 28, 0, -1};
    case SpdTiming::Trrd:
      return {19, -1, 0, -1};
    case SpdTiming::Twr:
      return {17, -1, 0, -1};
    case SpdTiming::Twtr:
      return {26, -1, 0, -1};
    case SpdTiming::Trtp:
      return {27, -1, 0, -1};
    default:
      return kNone;
  }
}

// LPDDR3 puts tRP and tRFC in bytes that DDR4 uses for tRAS and tRC (28, 29 and fine byte 120).
// The tRAS and tRC cases ignore the flag, so on that kind the later write to a shared byte wins.
Place Ddr4Place(SpdTiming t, bool lpddr3) {
  switch (t) {
    case SpdTiming::TckMin:
      return {18, -1, 0, 125};
    case SpdTiming::Taa:
      return {24, -1, 0, 123};
    case SpdTiming::Trcd:
      return lpddr3 ? Place{26, -1, 0, 122} : Place{25, -1, 0, 122};
    case SpdTiming::Trp:
      return lpddr3 ? Place{28, -1, 0, 120} : Place{26, -1, 0, 121};
    case SpdTiming::Tras:
      return {28, 27, 0, -1};
    case SpdTiming::Trc:
      return {29, 27, 4, 120};
    case SpdTiming::Trfc:
      return lpddr3 ? Place{29, 30, 8, -1} : Place{30, 31, 8, -1};
    case SpdTiming::Trfc2:
      return {32, 33, 8, -1};
    case SpdTiming::Trfc4:
      return {34, 35, 8, -1};
    case SpdTiming::Tfaw:
      return {37, 36, 0, -1};
    case SpdTiming::TrrdS:
      return {38, -1, 0, 119};
    case SpdTiming::TrrdL:
      return {39, -1, 0, 118};
    default:
      return kNone;
  }
}

// Profile block places (first profile; add the block stride for the second).
Place Ddr3ProfilePlace(SpdTiming t) {
  switch (t) {
    case SpdTiming::TckMin:
      return {186, -1, 0, 211};
    case SpdTiming::Taa:
      return {187, -1, 0, 212};
    case SpdTiming::Trp:
      return {191, -1, 0, 213};
    case SpdTiming::Trcd:
      return {192, -1, 0, 214};
    case SpdTiming::Tras:
      return {195, 194, 0, -1};
    case SpdTiming::Trc:
      return {196, 194, 4, 215};
    case SpdTiming::Trfc:
      return {199, 200, 8, -1};
    case SpdTiming::Tfaw:
      return {204, 203, 0, -1};
    default:
      return kNone;
  }
}

// The fine offsets run downwards from byte 431 while the medium bytes run upwards; both move by
// the same stride for the second profile.
Place Ddr4ProfilePlace(SpdTiming t) {
  switch (t) {
    case SpdTiming::TckMin:
      return {396, -1, 0, 431};
    case SpdTiming::Taa:
      return {401, -1, 0, 430};
    case SpdTiming::Trcd:
      return {402, -1, 0, 429};
    case SpdTiming::Trp:
      return {403, -1, 0, 428};
    case SpdTiming::Tras:
      return {405, 404, 0, -1};
    case SpdTiming::Trc:
      return {406, 404, 4, 427};
    case SpdTiming::Trfc:
      return {407, 408, 8, -1};
    case SpdTiming::Tfaw:
      return {414, 413, 0, -1};
    default:
      return kNone;
  }
}

void Put(SpdBytes &b, const Place &p, uint32_t ps, int offset = 0) {
  if (p.medium < 0) throw std::invalid_argument("timing has no place in this layout");
  uint32_t medium;
  int fine = 0;
  if (p.fine >= 0) {
    // With 833 ps this gives 7 units (875 ps) and a fine offset of -42. The offset lies between
    // -124 and 0, so it fits a signed byte.
    medium = (ps + kMtbPs - 1) / kMtbPs;  // round up, then a non-positive fine offset
    fine = static_cast<int>(ps) - static_cast<int>(medium * kMtbPs);
  } else {
    // With no fine byte the remainder could not be stored, so an inexact time is refused rather
    // than silently rounded.
    if (ps % kMtbPs != 0) throw std::invalid_argument("time not a whole number of medium units");
    medium = ps / kMtbPs;
  }
  b[p.medium + offset] = static_cast<uint8_t>(medium);
  if (p.high >= 0) {
    uint8_t &h = b[p.high + offset];
    if (p.highShift == 8) {
      h = static_cast<uint8_t>(medium >> 8);
    } else {
      const uint8_t mask = static_cast<uint8_t>(0x0F << p.highShift);
      // Replaces only this timing's four bits; the other half of the byte belongs to another
      // timing and must survive.
      h = static_cast<uint8_t>((h & ~mask) | (((medium >> 8) & 0x0F) << p.highShift));
    }
  } else if (medium > 0xFF) {
    // A single byte holds at most 255 units, which is 31875 ps.
    throw std::invalid_argument("time too long for one byte");
  }
  if (p.fine >= 0) b[p.fine + offset] = static_cast<uint8_t>(static_cast<int8_t>(fine));
}

}  // namespace

// Each LPDDR3 kind first gets the full preset of the layout it shares, then overrides what
// differs, so the order of writes matters. `kind_` is already set when the body runs, so Time,
// CasLatencies and Identity pick the right layout from the first call.
SpdBuilder::SpdBuilder(SpdKind kind) : kind_(kind) {
  auto &b = bytes_;
  auto partNumber = [&](int at, const char *text) {
    // Blanks the whole field first, so the second, LPDDR3 name leaves nothing of the first behind.
    for (int i = 0; i < 18; i++) b[at + i] = ' ';
    for (int i = 0; text[i] != 0 && i < 18; i++) b[at + i] = static_cast<uint8_t>(text[i]);
  };
  switch (kind) {
    case SpdKind::Ddr3:
    case SpdKind::Lpddr3TypeF1:
      b[0] = 0x92;  // 176 bytes used, 256 total, CRC over 0-116
      b[1] = 0x11;
      b[2] = 0x0B;
      b[3] = 0x03;
      b[4] = 0x04;  // 4 Gb, 8 banks
      b[5] = 0x19;  // 15 row bits, 10 column bits
      b[6] = 0x02;  // 1.5 V and 1.35 V operable
      b[7] = 0x01;  // 1 rank, x8
      b[8] = 0x03;  // 64-bit
      b[9] = 0x11;  // fine timebase 1 ps
      b[10] = 0x01;
      b[11] = 0x08;  // medium timebase 1/8 ns
      Time(SpdTiming::TckMin, 1250);
      CasLatencies({5, 6, 7, 8, 9, 10, 11});
      Time(SpdTiming::Taa, 13750);
      Time(SpdTiming::Twr, 15000);
      Time(SpdTiming::Trcd, 13750);
      Time(SpdTiming::Trrd, 6000);
      Time(SpdTiming::Trp, 13750);
      Time(SpdTiming::Tras, 35000);
      Time(SpdTiming::Trc, 48750);
      Time(SpdTiming::Trfc, 260000);
      Time(SpdTiming::Twtr, 7500);
      Time(SpdTiming::Trtp, 7500);
      Time(SpdTiming::Tfaw, 30000);
      b[30] = 0x83;
      b[31] = 0x00;
      b[41] = 0x08;  // activate count unlimited
      b[60] = 0x0F;
      b[61] = 0x11;
      b[62] = 0x01;  // raw card B revision 0
      Identity(0x802C, 0x1530, 0x01020304);
      partNumber(128, "BUILDER-DDR3");
      if (kind == SpdKind::Lpddr3TypeF1) {
        b[2] = 0xF1;
        b[4] = 0x05;  // 8 Gb
        b[6] = 0x05;
        b[7] = 0x0B;  // 2 ranks, x32
        // Stored as 9 units (1125 ps) with a fine offset of -54. Timings not set again here, such
        // as tRAS and tRC, keep the DDR3 values.
        Time(SpdTiming::TckMin, 1071);
        CasLatencies({6, 8, 9, 10, 11, 12, 14});
        Time(SpdTiming::Taa, 15000);
        Time(SpdTiming::Trcd, 18000);
        Time(SpdTiming::Trp, 18000);
        Time(SpdTiming::Trfc, 210000);
        // Written directly because SpdTiming has no all-bank precharge entry; one nanosecond is 8
        // medium units.
        b[39] = 21 * 8;  // tRPab 21 ns
        partNumber(128, "BUILDER-LPDDR3F1");
      }
      break;
    case SpdKind::Ddr4:
    case SpdKind::Lpddr3Type0F:
      b[0] = 0x23;  // 384 bytes used, 512 total
      b[1] = 0x11;
      b[2] = 0x0C;
      b[3] = 0x03;
      b[4] = 0x85;  // 8 Gb, 4 bank groups of 4 banks
      b[5] = 0x21;  // 16 row bits, 10 column bits
      b[7] = 0x08;  // activate count unlimited
      b[11] = 0x03;
      b[12] = 0x01;  // 1 rank, x8
      b[13] = 0x03;  // 64-bit
      b[17] = 0x00;  // 125 ps / 1 ps
      Time(SpdTiming::TckMin, 833);
      // 13 units are 1625 ps, and the fine offset of -25 in byte 124 brings that to 1600 ps.
      b[19] = 13;  // tCKmax 1.6 ns
      b[124] = static_cast<uint8_t>(-25);
      CasLatencies({10, 11, 12, 13, 14, 15, 16, 17, 18});
      Time(SpdTiming::Taa, 14160);
      Time(SpdTiming::Trcd, 14160);
      Time(SpdTiming::Trp, 14160);
      Time(SpdTiming::Tras, 32000);
      Time(SpdTiming::Trc, 46160);
      Time(SpdTiming::Trfc, 350000);
      Time(SpdTiming::Trfc2, 260000);
      Time(SpdTiming::Trfc4, 160000);
      Time(SpdTiming::Tfaw, 21000);
      Time(SpdTiming::TrrdS, 3300);
      Time(SpdTiming::TrrdL, 4900);
      b[40] = 40;  // tCCD_L 5 ns
      b[128] = 0x11;
      b[129] = 0x11;
      b[130] = 0x00;  // raw card A revision 0
      Identity(0x802C, 0x1530, 0x01020304);
      partNumber(329, "BUILDER-DDR4");
      if (kind == SpdKind::Lpddr3Type0F) {
        b[0] = 0x21;
        b[1] = 0x01;
        b[2] = 0x0F;
        b[3] = 0x0E;
        b[4] = 0x15;  // 8 Gb, 8 banks, no bank groups
        b[5] = 0x19;
        b[6] = 0x90;
        b[7] = 0x08;
        b[12] = 0x0B;  // 2 ranks, x32
        Time(SpdTiming::TckMin, 1071);
        b[19] = 0xFF;
        b[124] = 0;
        CasLatencies({8, 10, 12, 14, 16});
        Time(SpdTiming::Taa, 15000);
        Time(SpdTiming::Trcd, 18000);
        // Also replaces the upper bits of tRAS and tRC, which the shared preset left in this byte.
        b[27] = 21 * 8;  // tRPab 21 ns
        b[121] = 0;
        // tRP and tRFC must be set again after the shared preset, whose tRAS and tRC calls wrote
        // over bytes 28, 29 and 120.
        Time(SpdTiming::Trp, 18000);
        Time(SpdTiming::Trfc, 210000);
        // Clears what the shared preset stored for tRFC2, tRFC4, tFAW, tRRD and tCCD_L; the fine
        // offsets of tRRD follow below.
        for (int i = 32; i <= 40; i++) b[i] = 0;
        b[118] = b[119] = 0;
        partNumber(329, "BUILDER-LPDDR3");
      }
      break;
  }
}

SpdBuilder &SpdBuilder::Byte(unsigned offset, uint8_t value) {
  // `at` checks the offset and throws when it lies outside the image.
  bytes_.at(offset) = value;
  return *this;
}

SpdBuilder &SpdBuilder::Bits(unsigned offset, unsigned lowBit, unsigned count, unsigned value) {
  // A value too wide for the field is cut by the mask and cannot spill into neighbouring bits. For
  // lowBit 3 and count 3 the mask is 0x38.
  const unsigned mask = ((1u << count) - 1) << lowBit;
  uint8_t &b = bytes_.at(offset);
  b = static_cast<uint8_t>((b & ~mask) | ((value << lowBit) & mask));
  return *this;
}

SpdBuilder &SpdBuilder::TypeByte(uint8_t type) { return Byte(2, type); }
SpdBuilder &SpdBuilder::ModuleType(uint8_t moduleType) { return Bits(3, 0, 4, moduleType); }

// Rounds down, and gives 0 for both 0 and 1.
static unsigned Log2(unsigned v) {
  unsigned n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

SpdBuilder &SpdBuilder::Organization(unsigned deviceWidth, unsigned ranks) {
  const unsigned at = Ddr3Layout() ? 7 : 12;
  // The width is coded as a power of two starting at 4: x8 gives 1 and x32 gives 3. With 2 ranks,
  // x32 makes the byte 0x0B, as in the LPDDR3 presets.
  Bits(at, 0, 3, Log2(deviceWidth) - 2);
  return Bits(at, 3, 3, ranks - 1);
}

SpdBuilder &SpdBuilder::Density(unsigned code) { return Bits(4, 0, 4, code); }
// Stored as the excess over 12 rows, and below over 9 columns: 15 rows and 10 columns give 0x19,
// the DDR3 preset's byte 5.
SpdBuilder &SpdBuilder::RowBits(unsigned bits) { return Bits(5, 3, 3, bits - 12); }
SpdBuilder &SpdBuilder::ColumnBits(unsigned bits) { return Bits(5, 0, 3, bits - 9); }

SpdBuilder &SpdBuilder::BusWidth(unsigned primaryCode, bool ecc) {
  const unsigned at = Ddr3Layout() ? 8 : 13;
  Bits(at, 0, 3, primaryCode);
  return Bits(at, 3, 2, ecc ? 1 : 0);
}

SpdBuilder &SpdBuilder::Time(SpdTiming timing, uint32_t ps) {
  const Place p = Ddr3Layout() ? Ddr3Place(timing) : Ddr4Place(timing, kind_ == SpdKind::Lpddr3Type0F);
  Put(bytes_, p, ps);
  return *this;
}

// The lowest bits go in the first byte. The DDR3 layout has room for 16 bits only, so higher ones
// are not stored there.
SpdBuilder &SpdBuilder::CasMask(uint32_t mask) {
  if (Ddr3Layout()) {
    bytes_[14] = static_cast<uint8_t>(mask);
    bytes_[15] = static_cast<uint8_t>(mask >> 8);
  } else {
    for (int i = 0; i < 4; i++) bytes_[20 + i] = static_cast<uint8_t>(mask >> (8 * i));
  }
  return *this;
}

SpdBuilder &SpdBuilder::CasLatencies(std::vector<unsigned> latencies) {
  uint32_t mask = 0;
  for (unsigned cl : latencies) {
    int bit;
    if (Ddr3Layout()) {
      // Bit 0 stands for CL 4, so the DDR3 preset's 5 to 11 give mask 0xFE.
      bit = static_cast<int>(cl) - 4;
    } else if (kind_ == SpdKind::Lpddr3Type0F) {
      // LPDDR3 latencies are not evenly spaced: 3, 6, 8, 9, 10, 11, 12, 14 and 16 take bits 0 to
      // 8. The preset's 8, 10, 12, 14 and 16 give 0x1D4.
      bit = cl >= 12 ? static_cast<int>(cl / 2)
                     : (cl >= 8 ? static_cast<int>(cl) - 6 : (cl == 6 ? 1 : (cl == 3 ? 0 : -1)));
    } else {
      // Bit 0 stands for CL 7, so the DDR4 preset's 10 to 18 give mask 0xFF8.
      bit = static_cast<int>(cl) - 7;
    }
    if (bit < 0 || bit > 29) throw std::invalid_argument("CAS latency not encodable");
    mask |= 1u << bit;
  }
  return CasMask(mask);
}

SpdBuilder &SpdBuilder::Identity(uint16_t manufacturer, uint16_t dateCode, uint32_t serial) {
  const int at = Ddr3Layout() ? 117 : 320;
  // These fields are stored high byte first, unlike the CAS masks and CRCs: 0x802C becomes 0x80,
  // 0x2C.
  bytes_[at] = static_cast<uint8_t>(manufacturer >> 8);
  bytes_[at + 1] = static_cast<uint8_t>(manufacturer);
  bytes_[at + 2] = 0x01;  // location
  bytes_[at + 3] = static_cast<uint8_t>(dateCode >> 8);
  bytes_[at + 4] = static_cast<uint8_t>(dateCode);
  for (int i = 0; i < 4; i++) bytes_[at + 5 + i] = static_cast<uint8_t>(serial >> (24 - 8 * i));
  if (!Ddr3Layout()) {
    // Gives the DRAM manufacturer the same code as the module manufacturer.
    bytes_[350] = bytes_[320];
    bytes_[351] = bytes_[321];
  }
  return *this;
}

SpdBuilder &SpdBuilder::ProfileHeader(uint8_t revision, uint8_t enableMask) {
  const int at = Ddr3Layout() ? 176 : 384;
  bytes_[at] = 0x0C;
  bytes_[at + 1] = 0x4A;
  bytes_[at + 2] = enableMask;
  bytes_[at + 3] = revision;
  if (Ddr3Layout()) {
    // Put always counts in 125 ps units, so the header has to declare that timebase for the
    // profile times to read back correctly.
    bytes_[180] = 1;  // medium timebase 1/8 ns for both profiles
    bytes_[181] = 8;
    bytes_[182] = 1;
    bytes_[183] = 8;
    bytes_[184] = 0x11;  // fine timebase 1 ps
  }
  return *this;
}

SpdBuilder &SpdBuilder::Profile(unsigned index, const SpdProfile &p) {
  if (index > 1) throw std::invalid_argument("profile index");
  const bool ddr3 = Ddr3Layout();
  // The distance between the two profile blocks: the second one's tCK is at byte 221 in the DDR3
  // layout and 443 in the DDR4 layout.
  const int stride = static_cast<int>(index) * (ddr3 ? 35 : 47);
  auto put = [&](SpdTiming t, uint32_t ps) {
    if (ps != 0) Put(bytes_, ddr3 ? Ddr3ProfilePlace(t) : Ddr4ProfilePlace(t), ps, stride);
  };
  put(SpdTiming::TckMin, p.TckPs);
  put(SpdTiming::Taa, p.TaaPs);
  put(SpdTiming::Trcd, p.TrcdPs);
  put(SpdTiming::Trp, p.TrpPs);
  put(SpdTiming::Tras, p.TrasPs);
  put(SpdTiming::Trc, p.TrcPs);
  put(SpdTiming::Trfc, p.TrfcPs);
  put(SpdTiming::Tfaw, p.TfawPs);
  if (p.CasMask != 0) {
    if (ddr3) {
      bytes_[188 + stride] = static_cast<uint8_t>(p.CasMask);
      bytes_[189 + stride] = static_cast<uint8_t>(p.CasMask >> 8);
    } else {
      for (int i = 0; i < 4; i++) bytes_[397 + stride + i] = static_cast<uint8_t>(p.CasMask >> (8 * i));
    }
  }
  if (p.VddMv != 0) {
    if (ddr3) {  // bits 6:5 volts, bits 4:0 x 50 mV
      // 1350 mV becomes 0x27: 1 in the volts field and 350 / 50 = 7 below it.
      bytes_[185 + stride] = static_cast<uint8_t>(((p.VddMv / 1000) << 5) | ((p.VddMv % 1000) / 50));
    } else {  // bit 7 volts, bits 6:0 x 10 mV
      // 1350 mV becomes 0xA3: the volts bit plus 350 / 10 = 35.
      bytes_[393 + stride] = static_cast<uint8_t>(((p.VddMv / 1000) << 7) | ((p.VddMv % 1000) / 10));
    }
  }
  return *this;
}

SpdBytes SpdBuilder::Build() const {
  // Works on a copy, so the builder keeps its bytes and can be changed and built again.
  SpdBytes b = bytes_;
  auto store = [&](int at, uint16_t crc) {
    // Flipping fixed bits makes every stored CRC differ from the computed one, whatever the
    // contents.
    if (breakCrc_) crc ^= 0x5A5A;
    b[at] = static_cast<uint8_t>(crc);
    b[at + 1] = static_cast<uint8_t>(crc >> 8);
  };
  if (Ddr3Layout()) {
    // Bit 7 of byte 0 limits the CRC to bytes 0-116, which leaves out the identity fields starting
    // at 117. The preset sets it; a test that clears it gets coverage of bytes 0-125.
    store(126, SpdCrc16(b.data(), (b[0] & 0x80) ? 117 : 126));
  } else {
    // Each of the first two 128-byte blocks carries its own CRC in its last two bytes. The
    // profiles, from byte 384 on, are covered by neither.
    store(126, SpdCrc16(b.data(), 126));
    store(254, SpdCrc16(b.data() + 128, 126));
  }
  return b;
}

std::string SpdDataPath(const std::string &name) { return std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/" + name; }

std::vector<uint8_t> LoadSpdFile(const std::string &name) {
  const std::string path = SpdDataPath(name);
  std::ifstream in(path, std::ios::binary);
  // Throws, so a missing file is not mistaken for an empty image.
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SpdBytes ToSpdBytes(const std::vector<uint8_t> &image) {
  SpdBytes b{};
  // An image longer than the fixed size is cut off at its end.
  for (size_t i = 0; i < image.size() && i < b.size(); i++) b[i] = image[i];
  return b;
}

}  // namespace sim
