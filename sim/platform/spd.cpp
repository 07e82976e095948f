#include "sim/platform/spd.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {

uint16_t ComputeSpdCrc16(const uint8_t *data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

void FixDdr4SpdCrc(SpdImage &image) {
  uint16_t low = ComputeSpdCrc16(image.data(), 126);
  image[126] = static_cast<uint8_t>(low);
  image[127] = static_cast<uint8_t>(low >> 8);
  uint16_t high = ComputeSpdCrc16(image.data() + 128, 126);
  image[254] = static_cast<uint8_t>(high);
  image[255] = static_cast<uint8_t>(high >> 8);
}

SpdImage BuildDdr4Udimm8GbImage(uint32_t serial) {
  SpdImage s{};
  s[0] = 0x23;  // 384 bytes used, 512 total
  s[1] = 0x11;  // SPD revision 1.1
  s[2] = 0x0C;  // DDR4 SDRAM
  s[3] = 0x02;  // UDIMM
  s[4] = 0x85;  // 8 Gb per die, 4 bank groups of 4 banks
  s[5] = 0x21;  // 16 row bits, 10 column bits
  s[6] = 0x00;  // monolithic single-die package
  s[7] = 0x08;  // unlimited activate count
  s[9] = 0x60;  // post-package repair: one row per bank group, soft PPR
  s[11] = 0x03;  // 1.2 V operable and endurant
  s[12] = 0x01;  // one package rank, x8 devices
  s[13] = 0x03;  // 64-bit primary bus, no extension
  s[14] = 0x00;  // no thermal sensor
  s[17] = 0x00;  // MTB 125 ps, FTB 1 ps
  s[18] = 0x07;  // tCKmin 7 x 125 ps, corrected by byte 125 (-42 ps) -> 0.833 ns
  s[19] = 0x0D;  // tCKmax 13 x 125 ps, corrected by byte 124 (-25 ps) -> 1.600 ns
  s[20] = 0xF8;  // CAS latencies 10-14
  s[21] = 0x0F;  // CAS latencies 15-18
  s[24] = 0x6E;  // tAAmin 13.75 ns
  s[25] = 0x6E;  // tRCDmin 13.75 ns
  s[26] = 0x6E;  // tRPmin 13.75 ns
  s[27] = 0x11;  // upper nibbles of tRASmin and tRCmin
  s[28] = 0x00;  // tRASmin 0x100 x 125 ps = 32 ns
  s[29] = 0x6E;  // tRCmin 0x16E x 125 ps = 45.75 ns
  s[30] = 0xF0;  // tRFC1min 0x0AF0 = 350 ns
  s[31] = 0x0A;
  s[32] = 0x20;  // tRFC2min 0x0820 = 260 ns
  s[33] = 0x08;
  s[34] = 0x00;  // tRFC4min 0x0500 = 160 ns
  s[35] = 0x05;
  s[36] = 0x00;  // tFAWmin 0x0A8 = 21 ns
  s[37] = 0xA8;
  s[38] = 0x1B;  // tRRD_Smin 3.375 ns, corrected by byte 119 (-75 ps) -> 3.3 ns
  s[39] = 0x28;  // tRRD_Lmin 5 ns, corrected by byte 118 (-100 ps) -> 4.9 ns
  s[40] = 0x28;  // tCCD_Lmin 5 ns
  s[41] = 0x00;  // tWRmin upper nibble
  s[42] = 0x78;  // tWRmin 15 ns
  s[43] = 0x00;  // tWTR upper nibbles
  s[44] = 0x14;  // tWTR_Smin 2.5 ns
  s[45] = 0x3C;  // tWTR_Lmin 7.5 ns
  // Connector-to-SDRAM bit mapping, bytes 60-77.
  static constexpr uint8_t kBitMap[18] = {0x0C, 0x2B, 0x2D, 0x04, 0x16, 0x35, 0x23, 0x0D, 0x00,
                                          0x00, 0x2C, 0x0B, 0x03, 0x24, 0x35, 0x0C, 0x03, 0x2D};
  std::memcpy(&s[60], kBitMap, sizeof kBitMap);
  s[117] = 0x00;  // tCCD_Lmin fine correction
  s[118] = 0x9C;  // tRRD_Lmin fine correction -100 ps
  s[119] = 0xB5;  // tRRD_Smin fine correction -75 ps
  s[124] = 0xE7;  // tCKmax fine correction -25 ps
  s[125] = 0xD6;  // tCKmin fine correction -42 ps
  // Module-specific section (unbuffered): height 31 mm, 2 mm thick, raw card A rev 1,
  // standard address mapping.
  s[128] = 0x11;
  s[129] = 0x11;
  s[130] = 0x20;
  s[131] = 0x00;
  // Manufacturing information.
  s[320] = 0x80;  // module manufacturer, bank 1
  s[321] = 0x51;
  s[322] = 0x01;  // location
  s[323] = 0x24;  // year 2024 (BCD)
  s[324] = 0x10;  // week 10 (BCD)
  s[325] = static_cast<uint8_t>(serial >> 24);
  s[326] = static_cast<uint8_t>(serial >> 16);
  s[327] = static_cast<uint8_t>(serial >> 8);
  s[328] = static_cast<uint8_t>(serial);
  static constexpr char kPart[21] = "SIM4U8G1R8-2400     ";
  std::memcpy(&s[329], kPart, 20);
  s[349] = 0x01;  // module revision
  s[350] = 0x80;  // DRAM manufacturer
  s[351] = 0x51;
  s[352] = 0x00;  // DRAM stepping
  FixDdr4SpdCrc(s);
  return s;
}

namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string HexOffset(size_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%zX", v);
  return buf;
}

// The bytes an image of this type needs: 256 for the DDR3 layout (DDR3, LPDDR3 type
// 0xF1), 512 for the DDR4 layout (DDR4, LPDDR3 type 0x0F); 0 for a type of neither.
size_t LayoutBytes(uint8_t type) {
  switch (type) {
    case 0x0B: case 0xF1: return 256;
    case 0x0C: case 0x0F: return 512;
    default: return 0;
  }
}

// A hex dump: every line that starts with a hex offset and ':' carries data, 1 to 16
// two-digit bytes separated by blanks; after the 16th byte a column that is not bytes
// may follow (i2cdump's ASCII column, two or more blanks away). Other lines (i2cdump's
// header, blank lines, comments) carry none. The data must give every byte of the image
// in order: each line starts where the one before ended, from offset 0 to the end of the
// layout byte 2 names (256 or 512 bytes; an unknown type may stop at either). Anything
// else is refused with the line it was found on.
bool ParseHexDump(const std::string &text, SpdImage &image, std::string &error) {
  std::istringstream in(text);
  std::string line;
  size_t lineNumber = 0, next = 0, lastLine = 0;
  auto fail = [&](const std::string &why) {
    error = "line " + std::to_string(lineNumber) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNumber;
    size_t p = 0;
    while (p < line.size() && IsBlank(line[p])) ++p;
    const size_t start = p;
    while (p < line.size() && IsHex(line[p])) ++p;
    if (p == start || p - start > 8 || p >= line.size() || line[p] != ':') continue;  // not a data line
    const size_t offset = std::stoul(line.substr(start, p - start), nullptr, 16);
    ++p;
    if (offset != next)
      return fail("offset " + HexOffset(offset) + " where " + HexOffset(next) + " was due (" +
                  (offset < next ? "a repeat" : "a gap") + ")");
    int n = 0;
    while (true) {
      const size_t blankStart = p;
      while (p < line.size() && IsBlank(line[p])) ++p;
      if (p >= line.size()) break;
      if (n == 16) {
        if (p - blankStart >= 2) break;  // the column after the bytes
        return fail("more than 16 bytes");
      }
      std::string tok;
      while (p < line.size() && !IsBlank(line[p])) tok += line[p++];
      if (tok == "XX" || tok == "xx") return fail("byte " + HexOffset(offset + n) + " was not read (XX)");
      if (tok.size() != 2 || !IsHex(tok[0]) || !IsHex(tok[1])) return fail("'" + tok + "' is not a hex byte");
      if (offset + n >= image.size()) return fail("bytes beyond 512");
      image[offset + n] = static_cast<uint8_t>(std::stoul(tok, nullptr, 16));
      ++n;
    }
    if (n == 0) return fail("no bytes after the offset");
    next = offset + n;
    lastLine = lineNumber;
  }
  if (lastLine == 0) {
    error = "no data lines (expected \"OFFSET: hex bytes\")";
    return false;
  }
  lineNumber = lastLine;
  const size_t needed = next >= 3 ? LayoutBytes(image[2]) : 0;
  if (needed != 0 && next < needed)
    return fail("the dump ends at " + HexOffset(next) + "; the image needs " + std::to_string(needed) + " bytes");
  if (needed == 0 && next != 256 && next != 512)
    return fail("the dump ends at " + HexOffset(next) + "; an image is 256 or 512 bytes");
  if (next != 256 && next != 512) return fail("the dump ends at " + HexOffset(next) + ", not at 256 or 512 bytes");
  return true;
}

bool IsTextByte(uint8_t b) { return b == '\n' || b == '\r' || b == '\t' || (b >= 0x20 && b < 0x7F); }

}  // namespace

bool ParseSpdData(const std::vector<uint8_t> &data, SpdImage &image, std::string &error) {
  image.fill(0);
  if (data.size() == 256 || data.size() == 512) {
    std::memcpy(image.data(), data.data(), data.size());
    return true;
  }
  size_t lineNumber = 1;
  for (uint8_t b : data) {
    if (!IsTextByte(b)) {
      error = "line " + std::to_string(lineNumber) + ": byte " + HexOffset(b) +
              " is not text, and a binary image is exactly 256 or 512 bytes (this file has " +
              std::to_string(data.size()) + ")";
      return false;
    }
    lineNumber += b == '\n';
  }
  return ParseHexDump(std::string(data.begin(), data.end()), image, error);
}

bool LoadSpdFile(const std::string &path, SpdImage &image, std::string &error) {
  // A full dump of 512 bytes is a few kilobytes; anything much larger is not an SPD file.
  constexpr size_t kMaxFileBytes = 1 << 20;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // A FIFO or a device would block or never end: only regular files are read.
  if (S_ISDIR(st.st_mode)) {
    error = path + " is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + " is not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    error = path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes, not an SPD image";
    return false;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> data(kMaxFileBytes + 1);
  f.read(reinterpret_cast<char *>(data.data()), static_cast<std::streamsize>(data.size()));
  if (f.bad()) {
    error = "cannot read " + path;
    return false;
  }
  data.resize(static_cast<size_t>(f.gcount()));
  if (data.size() > kMaxFileBytes) {
    error = path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes, not an SPD image";
    return false;
  }
  if (!ParseSpdData(data, image, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace sim
