// Cross-check of the SPD decoder against i2c-tools' decode-dimms, field by field: every
// DDR3 and DDR4 image of tests/data/spd against the decode-dimms output recorded beside it,
// and a few built images against what decode-dimms prints for them now.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "memory/config/spd_decode.h"
#include "memory/context.h"
#include "memory/memory_config.h"
#include "support/spd_builder.h"

namespace {

using sim::SpdBuilder;
using sim::SpdKind;
using sim::SpdTiming;

// FieldsAgree checks this absolute path with access before RunDecodeDimms builds a command from
// it, so the program checked and the program run are the same one.
constexpr const char *kDecodeDimms = "/usr/bin/decode-dimms";

// ---- running decode-dimms ----------------------------------------------------------------

std::string RunDecodeDimms(const std::vector<uint8_t> &image, bool ignoreChecksum) {
  // mkstemp overwrites the six X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/spd-crosscheck-XXXXXX";
  const int fd = mkstemp(path);
  // An empty result parses to no fields, so the caller's check for "Size" fails rather than
  // passing with nothing compared.
  if (fd < 0) return {};
  close(fd);
  {
    // The inner scope closes the stream, and so flushes it, before decode-dimms opens the file by
    // name.
    std::ofstream out(path);
    // A full row takes 8 offset digits, a colon and 16 times 3 characters, 57 in all plus the
    // terminator, so 80 is enough.
    char line[80];
    for (size_t at = 0; at < image.size(); at += 16) {
      // n is the length written so far. Each byte is printed at line + n over the previous
      // terminator, and the last row simply stops early when the image is not a multiple of 16.
      int n = std::snprintf(line, sizeof(line), "%08zx:", at);
      for (size_t i = at; i < at + 16 && i < image.size(); i++)
        n += std::snprintf(line + n, sizeof(line) - n, " %02x", image[i]);
      out << line << "\n";
    }
  }
  // Error text is merged into the output, so a failed assertion that prints the output also shows
  // why the program stopped.
  const std::string command = std::string(kDecodeDimms) + (ignoreChecksum ? " -c" : "") + " -x " + path + " 2>&1";
  std::string output;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
    // The exit status is dropped on purpose of the parsing: success is judged from the text alone,
    // and pclose also waits for the program to end before the file is removed.
    pclose(pipe);
  }
  unlink(path);
  return output;
}

// "Key<two or more spaces>Value" lines; the first occurrence of a key wins.
std::map<std::string, std::string> ParseFields(const std::string &text) {
  std::map<std::string, std::string> fields;
  // The key is matched lazily and ends at the first run of two or more blanks, so single spaces
  // inside a key survive: "Module Type", a wide gap and "SO-DIMM" give exactly those two strings.
  // Headings without such a gap do not match and are skipped.
  static const std::regex line(R"(^(\S.*?\S)\s{2,}(\S.*?)\s*$)");
  std::istringstream in(text);
  std::string s;
  std::smatch m;
  while (std::getline(in, s)) {
    if (std::regex_match(s, m, line)) fields.emplace(m[1].str(), m[2].str());
  }
  return fields;
}

// One number is enough for both verdicts: a good block prints a single CRC, which is also the
// calculated one, and for a bad block the calculated value is kept instead of the found one.
struct CrcVerdict {
  bool ok;
  unsigned calculated;
};

// The map is keyed by the byte range as printed, such as "0-125", and FieldsAgree must build its
// range strings in the same form to find them.
std::map<std::string, CrcVerdict> ParseCrcs(const std::string &text) {
  std::map<std::string, CrcVerdict> out;
  // Group 2 takes part only in the OK form and group 3 only in the Bad form. The search runs over
  // the whole text, so the blanks between the words may include a line break.
  static const std::regex crc(
      R"(EEPROM CRC of bytes (\d+-\d+)\s+(?:OK \(0x([0-9A-Fa-f]{4})\)|Bad\s*\(found 0x[0-9A-Fa-f]{4}, calculated 0x([0-9A-Fa-f]{4})\)))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), crc); it != std::sregex_iterator(); ++it) {
    const auto &m = *it;
    const bool ok = m[2].matched;
    out.emplace(m[1].str(),
                CrcVerdict{ok, static_cast<unsigned>(std::stoul(ok ? m[2].str() : m[3].str(), nullptr, 16))});
  }
  return out;
}

// "13.125 ns" -> femtoseconds (decode-dimms prints whole picoseconds).
long long NsToFs(const std::string &value) {
  // Exactly three decimals are required because they are read as picoseconds: "13.125 ns" gives 13
  // * 1000 + 125 = 13125 ps, then 13125000 fs. Other text returns -1, which no time widened from
  // UINT32 can equal.
  static const std::regex ns(R"((\d+)\.(\d{3}) ns)");
  std::smatch m;
  if (!std::regex_match(value, m, ns)) return -1;
  return (std::stoll(m[1].str()) * 1000 + std::stoll(m[2].str())) * 1000;
}

// A set drops the order of printing, so "11T, 10T, 9T" compares equal to latencies gathered
// upwards from 9.
std::set<unsigned> ParseCasList(const std::string &value) {
  std::set<unsigned> out;
  static const std::regex cl(R"((\d+)T)");
  for (auto it = std::sregex_iterator(value.begin(), value.end(), cl); it != std::sregex_iterator(); ++it)
    out.insert(static_cast<unsigned>(std::stoul((*it)[1].str())));
  return out;
}

// Rounds down, and is exact for powers of two: 32768 rows give 15. Both 0 and 1 give 0, so a count
// that was not decoded ends the loop at once.
unsigned Log2(unsigned v) {
  unsigned n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

// ---- the module's side -----------------------------------------------------------------------

// A time straight from the SPD bytes, through the module's timebase and time helpers.
struct TimeField {
  // A null key means the table has no comparison for that memory type. The key and its units
  // function must be null together, because the loop tests only the key before it calls the
  // function.
  const char *ddr3Key;
  const char *ddr4Key;
  // Returns the raw count in medium timebase units, joined from two bytes where the field needs
  // them.
  unsigned (*ddr3Units)(const uint8_t *);
  // Index of the byte with the correction in fine timebase units, or -1 for a time that has none
  // and gets 0.
  int ddr3Fine;
  unsigned (*ddr4Units)(const uint8_t *);
  int ddr4Fine;
};

// The lambdas capture nothing, so they convert to plain function pointers. The 12-bit times keep
// their top four bits in the low half of a shared byte: for DDR3 tRAS, b[21] = 0x11 and b[22] =
// 0x18 give 0x118 = 280 units, which is 35 ns at 125 ps each.
const TimeField kTimes[] = {
    {"Minimum Cycle Time (tCK)", "Minimum Cycle Time (tCKmin)", [](const uint8_t *b) -> unsigned { return b[12]; }, 34,
     [](const uint8_t *b) -> unsigned { return b[18]; }, 125},
    {"Minimum CAS Latency Time (tAA)", "Minimum CAS Latency Time (tAA)",
     [](const uint8_t *b) -> unsigned { return b[16]; }, 35, [](const uint8_t *b) -> unsigned { return b[24]; }, 123},
    {"Minimum RAS# to CAS# Delay (tRCD)", "Minimum RAS to CAS Delay (tRCD)",
     [](const uint8_t *b) -> unsigned { return b[18]; }, 36, [](const uint8_t *b) -> unsigned { return b[25]; }, 122},
    {"Minimum Row Precharge Delay (tRP)", "Minimum Row Precharge Delay (tRP)",
     [](const uint8_t *b) -> unsigned { return b[20]; }, 37, [](const uint8_t *b) -> unsigned { return b[26]; }, 121},
    {"Minimum Active to Precharge Delay (tRAS)", "Minimum Active to Precharge Delay (tRAS)",
     [](const uint8_t *b) -> unsigned { return ((b[21] & 0x0Fu) << 8) | b[22]; }, -1,
     [](const uint8_t *b) -> unsigned { return ((b[27] & 0x0Fu) << 8) | b[28]; }, -1},
    {"Minimum Recovery Delay (tRFC)", "Minimum Recovery Delay (tRFC1)",
     [](const uint8_t *b) -> unsigned { return b[24] | (b[25] << 8); }, -1,
     [](const uint8_t *b) -> unsigned { return b[30] | (b[31] << 8); }, -1},
    {"Minimum Four Activate Window Delay (tFAW)", "Minimum Four Activate Window Delay (tFAW)",
     [](const uint8_t *b) -> unsigned { return ((b[28] & 0x0Fu) << 8) | b[29]; }, -1,
     [](const uint8_t *b) -> unsigned { return ((b[36] & 0x0Fu) << 8) | b[37]; }, -1},
    {"Minimum Row Active to Row Active Delay (tRRD)", "Minimum Row Active to Row Active Delay (tRRD_S)",
     [](const uint8_t *b) -> unsigned { return b[19]; }, -1, [](const uint8_t *b) -> unsigned { return b[38]; }, 119},
    {nullptr, "Minimum Row Active to Row Active Delay (tRRD_L)", nullptr, -1,
     [](const uint8_t *b) -> unsigned { return b[39]; }, 118},
    {"Minimum Write Recovery time (tWR)", nullptr, [](const uint8_t *b) -> unsigned { return b[17]; }, -1, nullptr, -1},
    {"Minimum Write to Read CMD Delay (tWTR)", nullptr, [](const uint8_t *b) -> unsigned { return b[26]; }, -1, nullptr,
     -1},
    {"Minimum Read to Pre-charge CMD Delay (tRTP)", nullptr, [](const uint8_t *b) -> unsigned { return b[27]; }, -1,
     nullptr, -1},
};

// One switch serves both memory types although they number the 72-bit SO-UDIMM differently. A code
// not listed gives "?", so the comparison with the printed name fails.
const char *ModuleTypeName(UINT32 moduleType) {
  switch (moduleType) {
    case 1:
      return "RDIMM";
    case 2:
      return "UDIMM";
    case 3:
      return "SO-DIMM";
    case 8:  // DDR3 code
    case 9:  // DDR4 code
      return "72b-SO-UDIMM";
    default:
      return "?";
  }
}

// The "?" for other codes has a second use: FieldsAgree puts the same string in place of a MAC
// line that decode-dimms did not print, so a missing line agrees only with a count not listed
// here.
const char *MacName(UINT8 count) {
  switch (count) {
    case 0:
      return "Untested";
    case 8:
      return "Unlimited";
    case 2:
      return "200 K";
    case 3:
      return "300 K";
    case 4:
      return "400 K";
    case 5:
      return "500 K";
    case 6:
      return "600 K";
    case 7:
      return "700 K";
    default:
      return "?";
  }
}

struct Subject {
  std::string name;
  // Empty when the file could not be loaded; the size assertion at the start of the test then
  // fails and names the subject.
  std::vector<uint8_t> image;
  std::string recorded;  // decode-dimms output kept beside the image; empty: run decode-dimms
};

// The two runs of a recorded output: "===== decode-dimms -x ... =====" and
// "===== decode-dimms -c -x ... =====", each up to the next such line.
std::string RecordedRun(const std::string &recorded, bool ignoreChecksum) {
  // The two headers differ right after the program name, so looking for the plain one cannot stop
  // at the "-c" one.
  const std::string head = ignoreChecksum ? "===== decode-dimms -c -x " : "===== decode-dimms -x ";
  const size_t at = recorded.find(head);
  if (at == std::string::npos) return {};
  const size_t body = recorded.find('\n', at);
  // The search starts at the newline that ends the header, so a run with no output, followed
  // directly by the next header, gives an empty string and not the other run's text.
  const size_t next = recorded.find("\n===== decode-dimms ", body);
  return recorded.substr(body, next == std::string::npos ? std::string::npos : next - body);
}
// GoogleTest finds this function through the namespace of Subject and prints just the name where
// it would otherwise print the whole parameter.
void PrintTo(const Subject &subject, std::ostream *os) { *os << subject.name; }

class DecodeDimmsCrossCheck : public ::testing::TestWithParam<Subject> {};

// Parses the decode-dimms text, decodes the same bytes with the module and compares the two.
// Assertions guard what later lines depend on, while the field comparisons only expect, so one run
// lists every field that differs.
TEST_P(DecodeDimmsCrossCheck, FieldsAgree) {
  const Subject &subject = GetParam();
  const std::vector<uint8_t> &image = subject.image;
  ASSERT_GE(image.size(), 256u) << "cannot read the SPD image " << subject.name;
  const bool ddr3 = image[2] == SpdTypeDdr3;
  ASSERT_TRUE(ddr3 || image[2] == SpdTypeDdr4);
  // Only subjects without a recorded output need the program, so the recorded ones run on a
  // machine that lacks it.
  if (subject.recorded.empty()) {
    ASSERT_EQ(access(kDecodeDimms, X_OK), 0)
        << "decode-dimms (i2c-tools) is not installed; run `make check`, whose set-up installs it";
  }

  // decode-dimms -x decodes only an image whose first CRC block is right; -c -x decodes
  // every image and prints each block's verdict with the CRC it calculated.
  const std::string plain = subject.recorded.empty() ? RunDecodeDimms(image, false) : RecordedRun(subject.recorded, false);
  const bool plainDecoded = plain.find("Decoding EEPROM") != std::string::npos;
  const std::string full = subject.recorded.empty() ? RunDecodeDimms(image, true) : RecordedRun(subject.recorded, true);
  const auto crcs = ParseCrcs(full);
  // Kept non-const for operator[]: a line that decode-dimms did not print reads as an empty string
  // and shows up as a mismatch. Lines that may rightly be missing are tested with count first.
  auto f = ParseFields(full);
  ASSERT_TRUE(f.count("Size")) << full;

  // The module: every DIMM check run on its own (so rejected modules still show what
  // each check decoded), then the whole CheckDimmSpd.
  auto ctx = std::make_unique<MemInitContext>();
  std::memset(ctx.get(), 0, sizeof(MemInitContext));
  ctx->Settings.CpuSignature = 0x406E0;
  ConfigSetU32(ctx->Settings.Config, MC_OFFSET_OPTIONS, MC_OPTION_AUTO_SELF_REFRESH);
  DimmSpdSlot &slot = ctx->Settings.ChannelInputs[0].Dimms[0];
  const sim::SpdBytes bytes = sim::ToSpdBytes(image);
  std::memcpy(slot.SpdImage, bytes.data(), sizeof(slot.SpdImage));
  DimmState d{};
  // One check that returns 0 clears this for good, but the loop goes on so that d is filled by the
  // remaining checks. It is tested only where the module is expected to be accepted.
  UINT32 accepted = 1;
  for (UINT32 i = 0; i < SpdDimmCheckCount; i++)
    accepted &= SpdDecoderTable.DimmChecks[i](ctx.get(), slot.SpdImage, &d);
  // This call finds the image through the context and does not receive d, so the field comparisons
  // below judge the separate check calls and this result judges acceptance.
  const StepResult result = CheckDimmSpd(ctx.get(), 0, 0, 0);

  // Module type, acceptance.
  EXPECT_EQ(f["Module Type"], ModuleTypeName(d.ModuleType));
  // The order matters: a registered module is expected to be unsupported whatever its voltages.
  // The DDR3 voltage condition is taken from decode-dimms and not from d, which keeps the
  // expectation independent of the decoder under test.
  if (d.ModuleType == SpdModuleRegistered) {
    EXPECT_EQ(result, StepUnsupportedDimm);
  } else if (ddr3 && f["Operable voltages"].find("1.35V") == std::string::npos) {
    EXPECT_EQ(result, StepFatal) << "DDR3 without 1.35 V";
  } else {
    EXPECT_EQ(result, StepOk);
    EXPECT_EQ(accepted, 1u);
  }

  // Geometry.
  EXPECT_EQ(f["SDRAM Device Width"], std::to_string(d.DeviceWidth) + " bits");
  EXPECT_EQ(f["Primary Bus Width"], std::to_string(d.BusWidth) + " bits");
  // decode-dimms leaves this line out for a module without the extra byte lane, so "none" stands
  // for it on both sides.
  EXPECT_EQ(f.count("Bus Width Extension") ? f["Bus Width Extension"] : "none", d.EccCapable ? "8 bits" : "none");
  EXPECT_EQ(f["Ranks"], std::to_string(d.RankCount));
  EXPECT_EQ(f["Size"], std::to_string(d.SizeMb) + " MB");
  // Banks are the product over the groups, so 4 banks in each of 4 groups print as 16; 32768 rows
  // and 1024 columns then give "16 x 15 x 10 x 64" on a 64-bit bus.
  EXPECT_EQ(f["Banks x Rows x Columns x Bits"],
            std::to_string(d.BanksPerGroup * d.BankGroups) + " x " + std::to_string(Log2(d.RowCount)) + " x " +
                std::to_string(Log2(d.ColumnCount)) + " x " + std::to_string(d.BusWidth));

  // Other decoded options.
  EXPECT_EQ(f.count("Maximum Activate Count (MAC)") ? f["Maximum Activate Count (MAC)"] : "?",
            MacName(d.MaxActivateCount));
  const unsigned cardByte = image[ddr3 ? 62 : 130];
  const unsigned extension = image[ddr3 ? 60 : 128] >> 5;
  // The raw card is compared only in its plain form: bit 7 clear, no extension bits, and a number
  // below 20 to match the 20 letters. A card byte of 0x25 passes the first and last test with
  // number 5, which is letter F.
  if ((cardByte & 0x80) == 0 && (cardByte & 0x1F) < 20 && extension == 0 && f.count("Module Reference Card")) {
    // I, O, Q, S, X and Z are not used as card letters, so index 8 is J.
    const std::string letters = "ABCDEFGHJKLMNPRTUVWY";
    EXPECT_EQ(f["Module Reference Card"],
              std::string(1, letters[d.RawCard]) + " revision " + std::to_string(d.RawCardRevision));
  }
  if (ddr3) {
    if (f.count("Rank 1 Mapping")) {
      EXPECT_EQ(f["Rank 1 Mapping"], d.RankMirroring ? "Mirrored" : "Standard");
    }
    EXPECT_EQ(f["Operating temperature range"], d.ExtendedTempRange ? "0-95 degrees C" : "0-85 degrees C");
    // The refresh rate has a meaning only with the extended range, so it is not compared for a
    // module limited to 85 degrees.
    if (d.ExtendedTempRange) {
      EXPECT_EQ(f["Refresh Rate in extended temp range"], d.ExtendedTempRefresh ? "1X" : "2X");
    }
    EXPECT_EQ(f["Auto Self-Refresh?"], d.AutoSelfRefreshEnabled ? "Yes" : "No");
    EXPECT_EQ(f["On-Die Thermal Sensor readout?"], d.OnDieThermalSensor ? "Yes" : "No");
    EXPECT_EQ(f["Partial Array Self-Refresh?"], d.PartialArraySelfRefresh ? "Yes" : "No");
  }

  // Timings in fs.
  UINT32 medium = 0, fine = 0;
  GetSpdTimebases(slot.SpdImage, &d, TimingProfileSpd, &medium, &fine);
  for (const TimeField &t : kTimes) {
    const char *key = ddr3 ? t.ddr3Key : t.ddr4Key;
    if (key == nullptr) continue;
    const unsigned units = (ddr3 ? t.ddr3Units : t.ddr4Units)(slot.SpdImage);
    const int fineAt = ddr3 ? t.ddr3Fine : t.ddr4Fine;
    // The fine byte is handed over as stored, and its sign is for SpdTimeFs to apply. A DDR4 cycle
    // time of 833 ps, for example, is 7 medium units of 125 ps, 875 ps, with a correction of -42
    // ps.
    const UINT32 ours = SpdTimeFs(units, fineAt >= 0 ? slot.SpdImage[fineAt] : 0, medium, fine);
    ASSERT_TRUE(f.count(key)) << key;
    EXPECT_EQ(static_cast<long long>(ours), NsToFs(f[key])) << key << ": decode-dimms says " << f[key];
  }

  // CAS latencies within the range the controller takes.
  const UINT32 mask = GetSpdCasMask(slot.SpdImage, &d, TimingProfileSpd);
  std::set<unsigned> ours, theirs;
  // Both sets are cut to these limits, so a latency that decode-dimms lists outside them, such as
  // 28 on DDR4, does not count as a difference.
  const unsigned low = ddr3 ? 4 : 7, high = ddr3 ? 18 : 24;
  for (unsigned cl = low; cl <= high; cl++)
    if (mask & SpdCasLatencyBit(image[2], cl)) ours.insert(cl);
  const std::string casKey = ddr3 ? "Supported CAS Latencies (tCL)" : "Supported CAS Latencies";
  for (unsigned cl : ParseCasList(f[casKey]))
    if (cl >= low && cl <= high) theirs.insert(cl);
  EXPECT_EQ(ours, theirs) << f[casKey];

  // CRC verdicts, computed with the module's CRC-16.
  std::vector<std::pair<std::string, std::pair<unsigned, unsigned>>> blocks;  // range, {first, stored at}
  if (ddr3) {
    // Bit 7 of byte 0 shortens the range a DDR3 CRC covers to bytes 0-116; the CRC itself stays at
    // bytes 126 and 127.
    const unsigned last = (image[0] & 0x80) ? 116 : 125;
    blocks.push_back({"0-" + std::to_string(last), {0, 126}});
  } else {
    blocks.push_back({"0-125", {0, 126}});
    blocks.push_back({"128-253", {128, 254}});
  }
  for (const auto &[range, where] : blocks) {
    ASSERT_TRUE(crcs.count(range)) << range << "\n" << full;
    const unsigned first = where.first;
    // The end is read back from the range text, so the key looked up and the bytes summed cannot
    // drift apart: "128-253" gives 253 - 128 + 1 = 126 bytes.
    const unsigned last = static_cast<unsigned>(std::stoul(range.substr(range.find('-') + 1)));
    UINT16 crc = 0;
    ComputeCrc16(slot.SpdImage + first, last - first + 1, &crc);
    // The CRC is stored low byte first.
    const unsigned stored = slot.SpdImage[where.second] | (slot.SpdImage[where.second + 1] << 8);
    // Calculated is compared with calculated, so an image with a wrong stored CRC still tests the
    // module's CRC routine; the next line compares the verdicts.
    EXPECT_EQ(crc, crcs.at(range).calculated) << range;
    EXPECT_EQ(crc == stored, crcs.at(range).ok) << range;
    if (first == 0) {
      EXPECT_EQ(crc == stored, plainDecoded) << "decode-dimms -x takes the image only with a good CRC";
    }
  }
}

// Runs while the suite is being instantiated, outside any test body, so problems with a file are
// carried in the Subject for FieldsAgree to report.
std::vector<Subject> Subjects() {
  std::vector<Subject> out;
  for (const char *file :
       {"ddr3-udimm-2g-1rx8-1333.bin", "ddr3-udimm-8g-2rx8-1333-oc1600.bin", "ddr3l-sodimm-2g-1rx16-1333.bin",
        "ddr3l-sodimm-2g-1rx16-1600.bin", "ddr4-memdown-8g-1rx16-3200.bin", "ddr4-rdimm-16g-2rx4-ecc-2133.bin",
        "ddr4-rdimm-4g-1rx8-ecc-2133.bin", "ddr4-sodimm-16g-2rx8-3200-datasheet.bin", "ddr4-sodimm-8g-1rx8-2400.bin",
        "ddr4-udimm-2g-1rx16-2400.bin"}) {
    std::vector<uint8_t> image;
    // An exception let out here would disturb the set-up of all subjects; caught, it leaves the
    // image empty and fails only this one.
    try {
      image = sim::LoadSpdFile(file);
    } catch (const std::exception &) {
      // reported by the test itself
    }
    const std::string base = std::string(file).substr(0, std::string(file).size() - 4);
    std::ifstream in(sim::SpdDataPath(base + ".decode-dimms.txt"));
    std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty string would mean "run decode-dimms", so a missing record gets a text without run
    // headers. RecordedRun then returns nothing and the check for "Size" fails.
    if (recorded.empty()) recorded = "(no recorded decode-dimms output for " + base + ")";
    out.push_back({file, image, recorded});
  }
  // Leaves the recorded output empty, which makes the test run decode-dimms, and cuts the built
  // bytes to the 256 or 512 of the layout.
  auto built = [&](const char *name, const SpdBuilder &b) {
    const sim::SpdBytes bytes = b.Build();
    out.push_back({name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (b.Ddr3Layout() ? 256 : 512)), {}});
  };
  built("built-ddr3-sodimm", SpdBuilder(SpdKind::Ddr3));
  // The 1071 ps cycle and 13910 ps tAA are not multiples of 125 ps, so the fine corrections take
  // part; the latency list has a gap at 12, and 350 ns of tRFC is 2800 units, which needs both
  // bytes.
  built("built-ddr3-ecc-2r-8gbit-1866", SpdBuilder(SpdKind::Ddr3)
                                            .ModuleType(8)
                                            .Organization(8, 2)
                                            .Density(5)
                                            .RowBits(16)
                                            .BusWidth(3, true)
                                            .Byte(31, 0x8F)
                                            .Byte(41, 0x03)
                                            .Byte(62, 0x25)
                                            .Byte(63, 0x01)
                                            .Time(SpdTiming::TckMin, 1071)
                                            .CasLatencies({6, 7, 8, 9, 10, 11, 13, 14})
                                            .Time(SpdTiming::Taa, 13910)
                                            .Time(SpdTiming::Trfc, 350000));
  built("built-ddr4-sodimm-2400", SpdBuilder(SpdKind::Ddr4));
  // Here the two tRRD times, 5300 and 6400 ps, are the ones that need a fine correction, while
  // 625, 13750 and 30000 ps are whole multiples of 125 ps.
  built("built-ddr4-ecc-2r-x16-3200", SpdBuilder(SpdKind::Ddr4)
                                          .ModuleType(9)
                                          .Organization(16, 2)
                                          .Byte(4, 0x44)
                                          .RowBits(15)
                                          .BusWidth(3, true)
                                          .Byte(7, 0x01)
                                          .Byte(130, 0x02)
                                          .Time(SpdTiming::TckMin, 625)
                                          .CasLatencies({10, 12, 14, 16, 18, 20, 22, 24})
                                          .Time(SpdTiming::Taa, 13750)
                                          .Time(SpdTiming::TrrdS, 5300)
                                          .Time(SpdTiming::TrrdL, 6400)
                                          .Time(SpdTiming::Tfaw, 30000));
  built("built-ddr4-x4-2r-largest", SpdBuilder(SpdKind::Ddr4).Organization(4, 2).RowBits(17).Byte(7, 0x00));
  // Covers the bad verdict: the plain run must refuse the image, yet the calculated CRC must
  // agree, and CheckDimmSpd is still expected to accept the module.
  built("built-ddr4-bad-crc", SpdBuilder(SpdKind::Ddr4).BreakCrc());
  return out;
}

// GoogleTest takes only letters, digits and underscores in a parameter name, so
// "ddr4-sodimm-8g-1rx8-2400.bin" becomes "ddr4_sodimm_8g_1rx8_2400_bin". Names must stay distinct
// after this replacement.
std::string SubjectName(const ::testing::TestParamInfo<Subject> &info) {
  std::string name = info.param.name;
  for (char &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(DecodeDimms, DecodeDimmsCrossCheck, ::testing::ValuesIn(Subjects()), SubjectName);

}  // namespace
