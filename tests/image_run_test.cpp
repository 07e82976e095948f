// The freestanding images run in the processor emulator against the simulated platform:
// each boot of an image is the host build's boot of the same board and seed, a wrong
// instruction in the image's hardware backend shows in that comparison, and a fault, a
// stray access or a call to nowhere ends the boot with the address and the instruction.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/memory_config.h"
#include "sim/image/address_space.h"
#include "sim/image/module_image.h"
#include "sim/platform/boot.h"

extern char **environ;

namespace {

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

std::string HexBytes(const uint8_t *p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", p[i]);
    out += b;
  }
  return out;
}

// The module's functions and data by address, as one build has them. Records the module
// keeps in pool (a notify descriptor, a PPI) hold pointers into the module, which the
// host build and the image have at different addresses: the comparison names them.
using ModuleSymbols = std::map<uint32_t, std::string>;

ModuleSymbols ImageSymbols(const sim::ModuleImage &image) {
  ModuleSymbols out;
  for (const auto *list : {&image.functions, &image.objects})
    for (const sim::ImageSymbol &s : *list) out.emplace(s.address, s.name);
  return out;
}

int FirstObject(dl_phdr_info *info, size_t, void *bias) {
  *static_cast<uint32_t *>(bias) = static_cast<uint32_t>(info->dlpi_addr);
  return 1;  // the first is the program itself
}

// The same names in this (position-independent) test program, where the module is linked in.
ModuleSymbols HostSymbols(const sim::ModuleImage &image) {
  std::set<std::string> names;
  for (const auto *list : {&image.functions, &image.objects})
    for (const sim::ImageSymbol &s : *list) names.insert(s.linkName);
  uint32_t bias = 0;
  dl_iterate_phdr(FirstObject, &bias);
  std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
  std::vector<uint8_t> file(static_cast<size_t>(in.tellg()));
  in.seekg(0).read(reinterpret_cast<char *>(file.data()), static_cast<std::streamsize>(file.size()));
  std::vector<sim::ImageSymbol> functions, objects;
  sim::ReadElfSymbols(file, bias, functions, objects, &names);
  ModuleSymbols out;
  for (const auto *list : {&functions, &objects})
    for (const sim::ImageSymbol &s : *list) out.emplace(s.address, s.name);
  return out;
}

// Bytes in hex, 4-byte words that are the address of a module function or object by
// name ("<OnMemoryInitReady(...)>").
std::string Render(const std::vector<uint8_t> &bytes, const ModuleSymbols &symbols) {
  std::string out;
  size_t i = 0;
  for (; i + 4 <= bytes.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, &bytes[i], 4);
    auto it = symbols.find(word);
    out += it != symbols.end() ? "<" + it->second + ">" : HexBytes(&bytes[i], 4);
  }
  return out + HexBytes(bytes.data() + i, bytes.size() - i);
}

std::shared_ptr<sim::ModuleImage> LoadImage(const std::string &path) {
  std::string error;
  auto image = sim::ModuleImage::Load(path, error);
  EXPECT_NE(image, nullptr) << error;
  return image;
}

// The runner maps the image at its link address in this process too. When this process's
// stack covers that range (the kernel put it there), the test runs again in a child
// process, whose stack lands elsewhere; true when it did.
bool RanInAChild(const sim::ModuleImage &image) {
  if (sim::ImageRangeFree(image)) return false;
  const char *depthText = std::getenv("PREMEM_IMAGE_TEST_DEPTH");
  const int depth = depthText ? std::atoi(depthText) : 0;
  if (depth >= 16) {
    ADD_FAILURE() << "the image's range stays taken in this process and its children";
    return true;
  }
  const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  setenv("PREMEM_IMAGE_TEST_DEPTH", std::to_string(depth + 1).c_str(), 1);
  char *argv[] = {const_cast<char *>("premem_tests"), const_cast<char *>(filter.c_str()), nullptr};
  std::fflush(nullptr);
  pid_t pid;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv("PREMEM_IMAGE_TEST_DEPTH");
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start the child process";
    return true;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in the child process it was run again in (its output is above)";
  return true;
}

// ---- A boot, as the comparison sees it ------------------------------------------------

// Every part of a boot the two builds must agree on, as lines of text.
using Trace = std::map<std::string, std::vector<std::string>>;

// The bus writes of one boot, in order. A 64-bit memory-mapped write is two 32-bit ones,
// low half first, as the processor makes it.
struct WriteLog {
  std::vector<std::vector<std::string>> boots;
};

void RecordWrites(sim::Platform &p, const std::shared_ptr<WriteLog> &log) {
  log->boots.emplace_back();
  p.machine().SetInterceptor([log](const sim::Access &a, uint64_t &) {
    if (a.dir != sim::Dir::Write) return false;
    auto add = [&](uint32_t address, unsigned width, uint64_t value) {
      log->boots.back().push_back(std::string(sim::SpaceName(a.space)) + " " + Hex(address) + " w" +
                                  std::to_string(width) + " " + Hex(value));
    };
    if (a.space == sim::Space::Mmio && a.width == 8) {
      add(a.address, 4, a.value & 0xFFFFFFFFu);
      add(a.address + 4, 4, a.value >> 32);
    } else {
      add(a.address, a.width, a.value);
    }
    return false;
  });
}

Trace Capture(const sim::BootResult &r, std::vector<std::string> writes, const ModuleSymbols &symbols) {
  Trace t;
  for (uint16_t c : r.postCodes) t["post codes"].push_back(Hex(c));
  for (uint16_t c : r.checkpoints) t["checkpoints"].push_back(Hex(c));
  for (const sim::StatusCodeRecord &s : r.statusCodes)
    t["status codes"].push_back(Hex(s.type) + " " + Hex(s.value) + " " + Hex(s.instance) + " " +
                                (s.callerId ? sim::GuidToString(*s.callerId) : "-") + " " + Render(s.data, symbols));
  for (const sim::PpiInfo &p : r.ppisInstalled) t["PPIs"].push_back(sim::GuidToString(p.guid));
  for (const sim::HobInfo &h : r.hobs)
    t["HOBs"].push_back(Hex(h.type) + " " + Hex(h.length) + " " + Render(h.bytes, symbols));
  if (r.installPeiMemory)
    t["InstallPeiMemory"].push_back(Hex(r.installPeiMemory->base) + " " + Hex(r.installPeiMemory->length));
  for (const sim::ResetRecord &reset : r.resets)
    t["resets"].push_back(std::to_string(reset.type) + " " + Hex(reset.status) + " " + Render(reset.data, symbols));
  for (EFI_STATUS s : r.memoryInitCalls) t["memory init"].push_back(Hex(s));
  t["end"].push_back(r.EndDescription());
  t["bus writes"] = std::move(writes);
  return t;
}

// What differs, part by part (the first line that differs in each).
std::vector<std::string> Differences(const std::vector<Trace> &host, const std::vector<Trace> &image) {
  std::vector<std::string> out;
  if (host.size() != image.size())
    out.push_back(std::to_string(host.size()) + " boots against " + std::to_string(image.size()));
  for (size_t b = 0; b < host.size() && b < image.size(); ++b) {
    for (const auto &[part, lines] : host[b]) {
      auto it = image[b].find(part);
      const std::vector<std::string> none;
      const std::vector<std::string> &other = it == image[b].end() ? none : it->second;
      for (size_t i = 0; i < std::max(lines.size(), other.size()); ++i) {
        const std::string a = i < lines.size() ? lines[i] : "(none)";
        const std::string c = i < other.size() ? other[i] : "(none)";
        if (a != c) {
          out.push_back("boot " + std::to_string(b + 1) + ", " + part + " #" + std::to_string(i) + ": host " +
                        a.substr(0, 160) + ", image " + c.substr(0, 160));
          break;
        }
      }
    }
  }
  return out;
}

struct Scenario {
  std::function<void(sim::Platform &)> shape;  // on every boot, before the boot
  std::function<std::vector<sim::BootResult>(sim::BootSequence &, const sim::BootOptions &)> run;
};

// Runs the scenario and keeps only its traces: the boots' platforms live in temporary RAM,
// so the next run starts from the same temporary RAM and sees the same addresses.
// `symbols` name the module's addresses in the build that runs: the host build's when
// `image` is null.
std::vector<Trace> RunScenario(const Scenario &s, std::shared_ptr<const sim::ModuleImage> image,
                               const ModuleSymbols &symbols) {
  auto log = std::make_shared<WriteLog>();
  sim::BootOptions options;
  options.image = std::move(image);
  options.shape = [&](sim::Platform &p) {
    if (s.shape) s.shape(p);
    RecordWrites(p, log);
  };
  std::vector<Trace> traces;
  sim::BootSequence sequence;
  std::vector<sim::BootResult> boots = s.run(sequence, options);
  for (size_t i = 0; i < boots.size(); ++i)
    traces.push_back(Capture(boots[i], i < log->boots.size() ? log->boots[i] : std::vector<std::string>{}, symbols));
  return traces;
}

// The default board's full boot and the fast boot that takes its saved record.
const Scenario kFullThenFast{nullptr,
                             [](sim::BootSequence &seq, const sim::BootOptions &options) {
                               std::vector<sim::BootResult> boots;
                               sim::BootOptions o = options;
                               boots.push_back(seq.Boot(o));
                               o.boot = sim::BootKind::Fast;
                               boots.push_back(seq.Boot(o));
                               return boots;
                             }};

// New memory settings for the processor's mailbox: the module resets the platform warm
// through the reset-control port (the reset starts in an OUT the emulator runs), and the
// boot after the reset goes on.
const Scenario kWarmReset{[](sim::Platform &p) {
                            auto *hostBridge = static_cast<sim::PciConfigDevice *>(p.machine().PciFunction(0, 0, 0));
                            hostBridge->Set(0xE4, 4, sim::kHostCapabilityA | (1u << 3));  // the mailbox option
                            for (int i = 0; i < 4; i++)
                              p.policy().SetU8(MemoryConfigGuid, MC_OFFSET_MAILBOX_FIELDS + i, uint8_t(i + 1));
                          },
                          [](sim::BootSequence &seq, const sim::BootOptions &options) {
                            return seq.BootFollowingResets(options);
                          }};

struct ImageCase {
  const char *name;
  const char *path;
  const Scenario *scenario;
};

void PrintTo(const ImageCase &c, std::ostream *os) { *os << c.name; }

class ImageBoot : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageBoot, IsTheHostBuildsBoot) {
  const std::shared_ptr<sim::ModuleImage> image = LoadImage(GetParam().path);
  ASSERT_NE(image, nullptr);
  if (RanInAChild(*image)) return;
  const Scenario &scenario = *GetParam().scenario;
  const std::vector<Trace> host = RunScenario(scenario, nullptr, HostSymbols(*image));
  const std::vector<Trace> emulated = RunScenario(scenario, image, ImageSymbols(*image));
  ASSERT_GE(host.size(), 2u);
  EXPECT_FALSE(host[0].at("bus writes").empty());
  EXPECT_EQ(Differences(host, emulated), std::vector<std::string>{});
  for (const Trace &t : emulated) EXPECT_EQ(t.at("end").front().find("stopped"), std::string::npos);
  if (&scenario == &kWarmReset) {
    EXPECT_EQ(host.size(), 2u);
    EXPECT_NE(emulated[0].at("end").front().find("warm reset"), std::string::npos) << emulated[0].at("end").front();
  } else {
    EXPECT_EQ(emulated[1].count("InstallPeiMemory"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ImageBoot,
                         ::testing::Values(ImageCase{"Low", PREMEM_IMAGE_LOW, &kFullThenFast},
                                           ImageCase{"High", PREMEM_IMAGE_HIGH, &kFullThenFast},
                                           ImageCase{"LowWarmReset", PREMEM_IMAGE_LOW, &kWarmReset},
                                           ImageCase{"HighWarmReset", PREMEM_IMAGE_HIGH, &kWarmReset}),
                         [](const ::testing::TestParamInfo<ImageCase> &info) { return std::string(info.param.name); });

// ---- A wrong image ----------------------------------------------------------------------

uint32_t FindInFunction(const sim::ModuleImage &image, const char *function, uint8_t byte) {
  for (const sim::ImageSymbol &f : image.functions) {
    if (f.baseName != function) continue;
    for (uint32_t a = f.address; a < f.address + f.size; ++a)
      if (const uint8_t *b = image.Bytes(a, 1); b && *b == byte) return a;
  }
  return 0;
}

TEST(ImageBackend, AnOutOfTheWrongWidthShowsInTheComparison) {
  const std::shared_ptr<sim::ModuleImage> image = LoadImage(PREMEM_IMAGE_HIGH);
  ASSERT_NE(image, nullptr);
  if (RanInAChild(*image)) return;
  // ArchIoWrite8's OUT DX, AL becomes OUT DX, EAX: every byte written to a port is now
  // written as four.
  const uint32_t out = FindInFunction(*image, "ArchIoWrite8", 0xEE);
  ASSERT_NE(out, 0u);
  *image->Bytes(out, 1) = 0xEF;
  const Scenario oneBoot{nullptr, [](sim::BootSequence &seq, const sim::BootOptions &o) {
                           return std::vector<sim::BootResult>{seq.Boot(o)};
                         }};
  const std::vector<std::string> differences =
      Differences(RunScenario(oneBoot, nullptr, HostSymbols(*image)), RunScenario(oneBoot, image, ImageSymbols(*image)));
  bool postCodes = false, writes = false;
  for (const std::string &d : differences) {
    postCodes |= d.find("post codes") != std::string::npos;
    writes |= d.find("bus writes") != std::string::npos && d.find("w4") != std::string::npos;
  }
  EXPECT_TRUE(postCodes && writes) << ::testing::PrintToString(differences);
}

// ---- Faults -------------------------------------------------------------------------------

TEST(ImageFaults, EndTheBootNamingTheAddressAndTheInstruction) {
  const std::shared_ptr<sim::ModuleImage> original = LoadImage(PREMEM_IMAGE_HIGH);
  ASSERT_NE(original, nullptr);
  if (RanInAChild(*original)) return;
  const uint32_t entry = original->entry;
  const uint32_t e = entry + 0x100;  // a byte of the image's own code
  struct Case {
    const char *name;
    std::vector<uint8_t> code;  // put at the entry point
    std::vector<std::string> message;
  };
  const Case cases[] = {
      {"StrayRead", {0xA1, 0x00, 0x10, 0x00, 0x00}, {"read of 4 bytes at 0x00001000", "_ModuleEntryPoint+0x0"}},
      {"WriteToTheImage", {0xA3, uint8_t(e), uint8_t(e >> 8), uint8_t(e >> 16), uint8_t(e >> 24)},
       {"write to read-only memory", "_ModuleEntryPoint+0x0"}},
      {"InvalidInstruction", {0x0F, 0x0B}, {"cannot execute", "_ModuleEntryPoint+0x0), bytes 0F 0B"}},
      {"DivideByZero", {0x31, 0xC9, 0xF7, 0xF1}, {"#DE divide error", "_ModuleEntryPoint+0x2"}},
      {"CallToNowhere", {0xB8, 0x00, 0x10, 0x00, 0x00, 0xFF, 0xD0}, {"jumped to 0x00001000", "return address 0xFFF00007"}},
      {"StackOverflow", {0x50, 0xEB, 0xFD}, {"it overflowed", "_ModuleEntryPoint+0x0"}},
      {"Rdtscp", {0x0F, 0x01, 0xF9}, {"does not model", "_ModuleEntryPoint+0x0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto image = std::make_shared<sim::ModuleImage>(*original);
    std::memcpy(image->Bytes(entry, c.code.size()), c.code.data(), c.code.size());
    sim::BootOptions options;
    options.image = image;
    const sim::BootResult r = sim::Boot(options);
    ASSERT_TRUE(r.outcome.Fault()) << r.EndDescription();
    for (const std::string &m : c.message) EXPECT_NE(r.outcome.detail.find(m), std::string::npos) << r.outcome.detail;
    EXPECT_FALSE(r.ReachedInstallPeiMemory());
  }
}

// ---- premem-sim --image -----------------------------------------------------------------

struct SimRun {
  int status;
  std::string out, err;
};

std::string Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string &name) {
  return ::testing::TempDir() + "premem_image_" + std::to_string(getpid()) + "_" + name;
}

SimRun RunSim(const std::string &args) {
  const std::string outPath = TempPath("out.txt"), errPath = TempPath("err.txt");
  const int raw = std::system((std::string(PREMEM_SIM_BINARY) + " " + args + " >" + outPath + " 2>" + errPath).c_str());
  SimRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(outPath), Slurp(errPath)};
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

// The boot log (virtual times included) and the JSON trace of an image's run are the
// host build's, byte for byte.
struct LogCase {
  const char *name;
  const char *image;
  std::string args;
};

void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class PrememSimImageLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(PrememSimImageLog, IsTheHostBuilds) {
  const std::string hostJson = TempPath("host.json"), imageJson = TempPath("image.json");
  const SimRun host = RunSim(GetParam().args + " --json " + hostJson);
  const SimRun image = RunSim(GetParam().args + " --image " + GetParam().image + " --json " + imageJson);
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(image.status, 0) << image.err;
  EXPECT_EQ(image.out, host.out);
  EXPECT_EQ(Slurp(imageJson), Slurp(hostJson));
  std::remove(hostJson.c_str());
  std::remove(imageJson.c_str());
}

const std::string kLpddr3 = std::string(PREMEM_SOURCE_DIR) + "/tests/data/spd/lpddr3-memdown-type0f-8gbit-x32-2r-2133.bin";

INSTANTIATE_TEST_SUITE_P(Boards, PrememSimImageLog,
                         ::testing::Values(LogCase{"LowFullThenFast", PREMEM_IMAGE_LOW, "--boots full,fast"},
                                           LogCase{"HighFullThenFast", PREMEM_IMAGE_HIGH, "--boots full,fast"},
                                           LogCase{"HighLpddr3", PREMEM_IMAGE_HIGH,
                                                   "--spd 0:0=" + kLpddr3 + " --spd 1:0=" + kLpddr3},
                                           // The co-processor's TPM start reads a status through the
                                           // legacy ports with interrupts off; calls after the boot.
                                           LogCase{"LowCoprocessorTpmAndCalls", PREMEM_IMAGE_LOW,
                                                   "--sim coprocessor-firmware-tpm=1 --call coprocessor.mode "
                                                   "--call 'coprocessor.send 0xF2 1 0 0'"}),
                         [](const ::testing::TestParamInfo<LogCase> &info) { return std::string(info.param.name); });

TEST(PrememSimImage, AStrayAccessEndsWithTheMessageAndExitOne) {
  std::ifstream in(PREMEM_IMAGE_HIGH, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const std::shared_ptr<sim::ModuleImage> image = sim::ModuleImage::Parse(file, "image", error);
  ASSERT_NE(image, nullptr) << error;
  // The entry's first instruction becomes a load from 0x00001000: module code other than
  // the hardware-access functions reading memory that is neither the image nor
  // temporary RAM.
  Elf32_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  size_t at = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && image->entry >= ph.p_vaddr && image->entry < ph.p_vaddr + ph.p_filesz)
      at = ph.p_offset + (image->entry - ph.p_vaddr);
  }
  ASSERT_NE(at, 0u);
  const uint8_t load[] = {0xA1, 0x00, 0x10, 0x00, 0x00};
  std::memcpy(&file[at], load, sizeof load);
  const std::string path = TempPath("stray.elf");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
  const SimRun r = RunSim("--quiet --image " + path);
  std::remove(path.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a read of 4 bytes at 0x00001000 by the instruction at 0xFFF00000 (_ModuleEntryPoint+0x0"),
            std::string::npos)
      << r.err;
}

TEST(PrememSimImage, RefusesAFileThatIsNoImage) {
  const SimRun r = RunSim(std::string("--image ") + PREMEM_SOURCE_DIR + "/CMakeLists.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not an ELF file"), std::string::npos) << r.err;
}

}  // namespace
