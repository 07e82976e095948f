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

// Parses an image: data of exactly 256 or 512 bytes is a binary image; anything else is
// a hex dump, lines "OFFSET: hex bytes" (decode-dimms input) or i2cdump output (a header
// line, "XX:" lines with 16 bytes and an ASCII column), that gives every byte of the image
// in order (256 bytes for the DDR3 layout, 512 for the DDR4 layout). Bytes past a
// 256-byte image read 0. Returns false with a reason (and the line) on error. A file
// must be a regular file.
bool ParseSpdData(const std::vector<uint8_t> &data, SpdImage &image, std::string &error);
bool LoadSpdFile(const std::string &path, SpdImage &image, std::string &error);

}  // namespace sim
