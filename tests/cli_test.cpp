// The premem-sim command: JSON trace, argument errors and SPD files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "premem_cli_" + std::to_string(getpid()) + "_" + name;
}

RunResult RunSim(const std::string &args) {
  std::string errPath = TempPath("stderr.txt");
  std::string cmd = std::string(PREMEM_SIM_BINARY) + " " + args + " 2>" + errPath;
  RunResult r{};
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "", "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int raw = pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = Slurp(errPath);
  std::remove(errPath.c_str());
  return r;
}

size_t CountLines(const std::string &s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// A strict little JSON checker: the whole text is one value; records the top-level keys
// and the kind of each top-level value.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string &text) : s_(text) {}
  bool Check() {
    Ws();
    if (!Value(0)) return false;
    Ws();
    return p_ == s_.size();
  }
  std::map<std::string, char> topLevel;  // key -> '{', '[', '"', 'n' (number), 'l' (null), 'b'

 private:
  bool Value(int depth) {
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return String(nullptr);
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) return Number();
    return Literal("null") || Literal("true") || Literal("false");
  }
  char Kind() const {
    char c = s_[p_];
    if (c == '{' || c == '[' || c == '"') return c;
    if (c == 'n') return 'l';
    if (c == 't' || c == 'f') return 'b';
    return 'n';
  }
  bool Object(int depth) {
    ++p_;
    Ws();
    if (Peek('}')) return ++p_, true;
    for (;;) {
      std::string key;
      Ws();
      if (!String(&key)) return false;
      Ws();
      if (!Peek(':')) return false;
      ++p_;
      Ws();
      if (p_ >= s_.size()) return false;
      if (depth == 0) {
        if (topLevel.count(key)) return false;  // duplicate key
        topLevel[key] = Kind();
      }
      if (!Value(depth + 1)) return false;
      Ws();
      if (Peek('}')) return ++p_, true;
      if (!Peek(',')) return false;
      ++p_;
    }
  }
  bool Array(int depth) {
    ++p_;
    Ws();
    if (Peek(']')) return ++p_, true;
    for (;;) {
      Ws();
      if (!Value(depth + 1)) return false;
      Ws();
      if (Peek(']')) return ++p_, true;
      if (!Peek(',')) return false;
      ++p_;
    }
  }
  bool String(std::string *out) {
    if (!Peek('"')) return false;
    ++p_;
    while (p_ < s_.size() && s_[p_] != '"') {
      if (static_cast<unsigned char>(s_[p_]) < 0x20) return false;
      if (s_[p_] == '\\') ++p_;
      if (out && p_ < s_.size()) *out += s_[p_];
      ++p_;
    }
    if (p_ >= s_.size()) return false;
    ++p_;
    return true;
  }
  bool Number() {
    size_t start = p_;
    if (Peek('-')) ++p_;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '.' || s_[p_] == 'e' ||
                              s_[p_] == 'E' || s_[p_] == '+' || s_[p_] == '-'))
      ++p_;
    return p_ > start;
  }
  bool Literal(const char *word) {
    std::string w = word;
    if (s_.compare(p_, w.size(), w) != 0) return false;
    p_ += w.size();
    return true;
  }
  bool Peek(char c) const { return p_ < s_.size() && s_[p_] == c; }
  void Ws() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  const std::string &s_;
  size_t p_ = 0;
};

TEST(PrememSimCli, JsonTraceIsValidAndHasTheKeys) {
  std::string json = TempPath("trace.json");
  RunResult r = RunSim("--quiet --seed 3 --json " + json);
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  EXPECT_EQ(CountLines(r.out), 1u) << "--quiet prints only the status line:\n" << r.out;
  EXPECT_EQ(r.out.rfind("RESULT: ", 0), 0u) << r.out;
  std::string text = Slurp(json);
  JsonChecker checker(text);
  ASSERT_TRUE(checker.Check()) << text;
  const std::map<std::string, char> expected = {
      {"post_codes", '['}, {"status_codes", '['}, {"ppis_installed", '['}, {"hobs", '['}, {"resets", '['},
      {"dimms", '['}};
  for (const auto &[key, kind] : expected) {
    ASSERT_TRUE(checker.topLevel.count(key)) << key;
    EXPECT_EQ(checker.topLevel[key], kind) << key;
  }
  ASSERT_TRUE(checker.topLevel.count("install_pei_memory"));
  ASSERT_TRUE(checker.topLevel.count("memory_init_status"));
  char ipm = checker.topLevel["install_pei_memory"];
  EXPECT_TRUE(ipm == '{' || ipm == 'l');
  EXPECT_EQ(ipm == '{', r.status == 0);  // exit 0 exactly when memory was installed
  char mis = checker.topLevel["memory_init_status"];
  EXPECT_TRUE(mis == 'n' || mis == 'l');
  EXPECT_NE(text.find("\"C133FE57-17C7-4B09-8B3C-97C189D0AB8D\""), std::string::npos);  // policy PPI

  // Same seed, same trace.
  std::string again = TempPath("trace2.json");
  RunSim("--quiet --seed 3 --json " + again);
  EXPECT_EQ(Slurp(again), text);
  std::remove(json.c_str());
  std::remove(again.c_str());
}

TEST(PrememSimCli, ConsoleLogShowsTheBoot) {
  RunResult r = RunSim("--boot full");
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  EXPECT_NE(r.out.find("us] POST 0x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SiliconPolicyPpiGuid"), std::string::npos);
  EXPECT_NE(r.out.find("RESULT: "), std::string::npos);
  if (r.status == 1) {
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
  }
}

// The default board carries a low-power chipset: the log and the trace show the series
// and the rest of the identity the module reports for it.
TEST(PrememSimCli, LogAndTraceShowTheChipsetIdentity) {
  std::string json = TempPath("chipset.json");
  RunResult r = RunSim("--json " + json);
  ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  EXPECT_NE(r.out.find("CHIPSET device 0x9D4E revision 0x21: series 2, generation 1, stepping code 0x26, supported, "
                       "12 root ports, 3 SATA ports"),
            std::string::npos)
      << r.out;
  const std::string text = Slurp(json);
  const size_t at = text.find("\"chipset\": {");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string chipset = text.substr(at, text.find('}', at) - at);
  for (const char *field : {"\"device_id\": 40270", "\"revision\": 33", "\"series\": 2", "\"generation\": 1",
                            "\"stepping_code\": 38", "\"supported\": true", "\"max_root_ports\": 12",
                            "\"max_sata_ports\": 3"})
    EXPECT_NE(chipset.find(field), std::string::npos) << field << " in " << chipset;
  std::remove(json.c_str());
}

TEST(PrememSimCli, BadArgumentsExitTwoWithOneLine) {
  const char *cases[] = {
      "--boot cold",          "--boot",         "--seed x",           "--seed -1",
      "--spd 2:0=/dev/null",  "--spd 0:0",      "--spd 0:0=/nonexistent/spd.bin",
      "--frobnicate",         "--max-boots 0",
  };
  for (const char *args : cases) {
    SCOPED_TRACE(args);
    RunResult r = RunSim(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("premem-sim: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Broken files and unusable paths are refused with the reason, before any boot.
  std::string bad = TempPath("bad.bin"), typo = TempPath("typo.hex");
  std::ofstream(bad, std::ios::binary) << std::string(100, '\0');
  std::ofstream(typo) << "0000: 23 11 0c 02\n0010: 85 21 0O 08\n";
  const std::pair<std::string, std::string> files[] = {
      {"--spd 0:0=" + bad, "100"},
      {"--spd 1:1=" + typo, "line 2: '0O'"},
      {"--spd 0:1=" + ::testing::TempDir(), "directory"},
      {"--spd 0:0=/dev/zero", "larger than"},
      {"--json /nonexistent/dir/trace.json", "cannot write"},
      {"--seed ' 5'", "bad seed"},
  };
  for (const auto &[args, reason] : files) {
    SCOPED_TRACE(args);
    RunResult r = RunSim(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(CountLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  std::remove(bad.c_str());
  std::remove(typo.c_str());
}

TEST(PrememSimCli, HelpExitsZero) {
  RunResult r = RunSim("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--spd CH:DIMM=FILE"), std::string::npos);
}

TEST(PrememSimCli, SpdFilesLoadAsBinaryAndAsHexDumps) {
  std::string shared = std::string(PREMEM_SHARED_DIR) + "/spd/";
  RunResult bin = RunSim("--quiet --spd 0:0=" + shared + "ddr4-sodimm-8g-1rx8-2400.bin --spd 1:0=" + shared +
                         "ddr3-udimm-2g-1rx8-1333.bin");
  EXPECT_TRUE(bin.status == 0 || bin.status == 1) << bin.err;

  // The same image as i2c-tools prints it: i2cdump with header and ASCII column, and
  // the plain "OFFSET: bytes" dump that decode-dimms reads.
  std::string image = Slurp(shared + "ddr4-sodimm-8g-1rx8-2400.bin");
  ASSERT_EQ(image.size(), 512u);
  std::ostringstream i2cdump, plain;
  i2cdump << "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
  for (int off = 0; off < 512; off += 16) {
    char line[16];
    std::snprintf(line, sizeof line, "%04x:", off);
    plain << line;
    if (off < 256) {
      std::snprintf(line, sizeof line, "%02x:", off);
      i2cdump << line;
    }
    std::string ascii;
    for (int i = 0; i < 16; ++i) {
      unsigned char b = static_cast<unsigned char>(image[off + i]);
      std::snprintf(line, sizeof line, " %02x", b);
      plain << line;
      if (off < 256) i2cdump << line;
      ascii += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    }
    plain << "\n";
    if (off < 256) i2cdump << "    " << ascii << "\n";
  }
  std::string dumpPath = TempPath("i2cdump.txt"), plainPath = TempPath("plain.hex");
  std::ofstream(dumpPath) << i2cdump.str();
  std::ofstream(plainPath) << plain.str();
  RunResult dump = RunSim("--quiet --spd 1:1=" + dumpPath + " --spd 0:1=" + plainPath);
  EXPECT_TRUE(dump.status == 0 || dump.status == 1) << dump.err;
  std::remove(dumpPath.c_str());
  std::remove(plainPath.c_str());
}

}  // namespace
