// SPD images for the simulated board: the built-in DDR4 UDIMM image, the JEDEC CRC and
// loading images from files (binary as the kernel's EEPROM driver exports them, or the
// hex dumps that i2c-tools write).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using SpdImage = std::array<uint8_t, 512>;

// JEDEC SPD CRC-16: polynomial 0x1021, initial value 0, most significant bit first.
uint16_t ComputeSpdCrc16(const uint8_t *data, size_t length);

// DDR4-2400 8 GB unbuffered DIMM: 8 Gb x8 dies, one rank, 64-bit, no ECC, tCKmin
// 0.833 ns, CL 10-18, 17-17-17-39, both CRCs valid. The serial number distinguishes
// the modules of a board.
SpdImage BuildDdr4Udimm8GbImage(uint32_t serial);

// Recomputes the CRCs of a DDR4 image (bytes 126-127 over 0-125, 254-255 over 128-253).
void FixDdr4SpdCrc(SpdImage &image);

// Parses a 512- or 256-byte binary image, or a hex dump: lines "OFFSET: hex bytes"
// (decode-dimms input) or i2cdump output (a header line, "XX:" lines with 16 bytes and
// an ASCII column). Bytes past the input stay 0. Returns false with a reason on error.
bool ParseSpdData(const std::vector<uint8_t> &data, SpdImage &image, std::string &error);
bool LoadSpdFile(const std::string &path, SpdImage &image, std::string &error);

}  // namespace sim
