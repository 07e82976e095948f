// premem-sim: boots the pre-memory module on the simulated default board and prints the
// boot as a serial console would show it; optionally writes the JSON trace and the saved
// trained-data record.
//
// The options are one table (kOptions): each entry names the option, its argument, its
// help text and the function that takes its value into the run. Every malformed or
// out-of-range value ends the command with exit status 2 and a one-line reason.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/memory_config.h"
#include "memory/saved_data.h"
#include "sim/hw/number.h"
#include "sim/hw/sim_settings.h"
#include "sim/image/address_space.h"
#include "sim/platform/board.h"
#include "sim/platform/boot.h"
#include "sim/platform/chipset_trace.h"
#include "sim/platform/compensation_trace.h"
#include "sim/platform/config_fields.h"
#include "sim/platform/coprocessor_trace.h"
#include "sim/platform/dimm_trace.h"
#include "sim/platform/dram_trace.h"
#include "sim/platform/ppi_calls.h"
#include "sim/platform/trace.h"

namespace {

// ---- What the command line asks for --------------------------------------------------------

struct Run {
  // Filled by the option handlers and then copied for each requested boot in main, so per-boot
  // changes never reach this master copy.
  sim::BootOptions options;
  std::vector<sim::BootKind> boots;  // --boots; empty: one boot of options.boot
  bool bootGiven = false;            // --boot
  // An empty path means the option was not given; main writes the JSON trace and the record only
  // when their paths are non-empty.
  std::string jsonPath, recordInPath, recordOutPath;
  bool quiet = false;
  // TakeMaxBoots keeps this within 1 to 100, so the cast to int in main loses nothing.
  uint64_t maxBoots = 4;
};

// Being noreturn, it lets a handler go on after a failed check without an else branch: code past
// the call can rely on the value having been accepted. Standard output is flushed first so that
// text already printed comes before the reason when both streams share a terminal.
[[noreturn]] void BadArguments(const std::string &reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "premem-sim: %s (try --help)\n", reason.c_str());
  std::exit(2);
}

// Also called after the boots have run, so a run whose boot succeeded still ends with status 2
// when its output cannot be stored.
[[noreturn]] void CannotWrite(const std::string &path, const std::string &reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "premem-sim: cannot write %s: %s\n", path.c_str(), reason.c_str());
  std::exit(2);
}

// digits is a minimum that does not count the 0x prefix: Hex(0x2A, 4) gives 0x002A, while a wider
// value keeps all its digits. The buffer holds the 16 digits of a full 64-bit value with room to
// spare.
std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, digits, v);
  return buf;
}

// An output file is opened before the boot, so that a path that cannot be written is
// refused before anything runs.
void ProbeWritable(const std::string &path) {
  // Append mode tests write access without emptying an existing file, which mode wb would do
  // before the boot had produced anything to replace it. A missing file is created empty and stays
  // so until WriteWholeFile fills it.
  FILE *f = std::fopen(path.c_str(), "ab");
  if (!f) CannotWrite(path, std::strerror(errno));
  std::fclose(f);
}

// Replaces the whole content of the file and returns only on success; each failure leaves through
// CannotWrite.
void WriteWholeFile(const std::string &path, const void *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) CannotWrite(path, std::strerror(errno));
  // Flushing here pushes the buffered bytes out while errno still belongs to this write, so a full
  // disk shows up now and not only at the close. After a short fwrite the flush is skipped, which
  // keeps the first error.
  const bool written = std::fwrite(data, 1, size, f) == size && std::fflush(f) == 0;
  // fclose may overwrite errno, so the reason for a failed write is saved before it.
  const int error = errno;
  // fclose stands first in the condition so that the file is closed even when the write failed.
  // The reason comes from the close only if the write itself had succeeded.
  if (std::fclose(f) != 0 || !written) CannotWrite(path, std::strerror(written ? errno : error));
}

// The saved record a platform would keep in flash: exactly one record's bytes.
std::vector<uint8_t> ReadRecordFile(const std::string &path) {
  // The file type is checked before opening because fopen can succeed on a directory and can block
  // on a pipe.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) BadArguments("--record-in " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) BadArguments("--record-in " + path + ": not a regular file");
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) BadArguments("--record-in " + path + ": " + std::strerror(errno));
  // One byte more than a record is asked for, so an oversized file is noticed without reading all
  // of it: a count equal to the record size is exact, and one more means there was extra data.
  std::vector<uint8_t> bytes(SavedTrainingDataSize + 1);
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  // The error flag must be read before fclose, after which the stream may not be used. It is
  // tested ahead of the length so that a read error is not reported as a truncated file.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) BadArguments("--record-in " + path + ": cannot read it");
  const std::string expected = " (a saved record is " + std::to_string(SavedTrainingDataSize) + " bytes)";
  if (got < SavedTrainingDataSize)
    BadArguments("--record-in " + path + ": truncated, " + std::to_string(got) + " bytes" + expected);
  if (got > SavedTrainingDataSize) BadArguments("--record-in " + path + ": oversized" + expected);
  // Drops the spare byte that was there only to detect an oversized file.
  bytes.resize(SavedTrainingDataSize);
  return bytes;
}

// ---- Option values ---------------------------------------------------------------------------

void TakeBoot(Run &run, const std::string &v) {
  if (!sim::ParseBootKind(v, run.options.boot)) BadArguments("unknown boot mode '" + v + "'");
  // options.boot holds a valid mode even without --boot, so this flag is what lets
  // ParseCommandLine see the clash with --boots.
  run.bootGiven = true;
}

// Splits the list at commas and keeps the order and any repeats. For "full,s3" the first comma is
// at 4, so the first mode is characters 0 to 3; the search goes on at 5, finds no comma, and the
// rest, "s3", is the last mode.
void TakeBoots(Run &run, const std::string &v) {
  constexpr size_t kMaxBoots = 100;
  // A repeated --boots replaces the earlier list instead of adding to it.
  run.boots.clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = v.find(',', start);
    // Without a further comma the length is npos, which makes substr run to the end of the text.
    // Two commas in a row give an empty mode, which goes to ParseBootKind like any other.
    const std::string mode = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    sim::BootKind kind;
    if (!sim::ParseBootKind(mode, kind)) BadArguments("--boots: unknown boot mode '" + mode + "' in '" + v + "'");
    run.boots.push_back(kind);
    // The check follows the push, so 100 boots are accepted and the 101st ends the command.
    if (run.boots.size() > kMaxBoots) BadArguments("--boots: more than " + std::to_string(kMaxBoots) + " boots");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void TakeSeed(Run &run, const std::string &v) {
  if (!sim::ParseNumber(v, run.options.seed)) BadArguments("bad seed '" + v + "'");
}

void TakeMaxBoots(Run &run, const std::string &v) {
  // The parse comes first in the condition, so the range test sees a number that was really read.
  if (!sim::ParseNumber(v, run.maxBoots) || run.maxBoots < 1 || run.maxBoots > 100)
    BadArguments("bad boot count '" + v + "'");
}

void TakeSpd(Run &run, const std::string &v) {
  // The separators must sit at fixed places, which limits channel and DIMM to one digit each: in
  // "1:0=a.bin" the colon is at 1 and the equals sign at 3. Because find reports the first match,
  // the file name may itself contain either character.
  const size_t colon = v.find(':'), eq = v.find('=');
  // The position tests come first and guarantee at least four characters, so reading v[0] and v[2]
  // stays in bounds. A size of 4 would mean an empty file name.
  if (colon != 1 || eq != 3 || v.size() <= 4 || (v[0] != '0' && v[0] != '1') || (v[2] != '0' && v[2] != '1'))
    BadArguments("--spd wants CH:DIMM=FILE with CH and DIMM 0 or 1, got '" + v + "'");
  sim::SpdImage image;
  std::string error;
  if (!sim::LoadSpdFile(v.substr(4), image, error)) BadArguments(error);
  // The key is the pair of channel and DIMM, so a second image for the same slot replaces the
  // first.
  run.options.spd[{v[0] - '0', v[2] - '0'}] = image;
}

void TakeSet(Run &run, const std::string &v) {
  // Acts as soon as it is reached: options further left have already been taken, those to the
  // right are not looked at, and no boot runs.
  if (v == "help") {
    std::fputs(sim::FormatConfigFieldHelp().c_str(), stdout);
    std::exit(0);
  }
  sim::ConfigFieldWrite write;
  std::string error;
  if (!sim::ParseConfigFieldWrite(v, write, error)) BadArguments(error);
  // Writes are collected in command-line order, and repeated writes to one field are all kept.
  run.options.configWrites.push_back(write);
}

// The width of the standard (type 0) header field at a register, else 4.
unsigned PciHeaderFieldWidth(uint64_t reg) {
  // Only the first byte of a multi-byte field is listed. An offset inside one, such as 0x05, gets
  // the default of 4 and is then refused by the alignment check in TakePci, unless the user gives
  // a width.
  switch (reg) {
    case 0x00: case 0x02: case 0x04: case 0x06: case 0x2C: case 0x2E: return 2;
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
    case 0x34: case 0x3C: case 0x3D: case 0x3E: case 0x3F: return 1;
    default: return 4;
  }
}

// Builds a separate board just for this question and drops it on return, so asking changes nothing
// in the machine that will boot. A function counts as present only if it has a configuration
// space.
bool BoardHasPciFunction(unsigned bus, unsigned dev, unsigned fun) {
  sim::Machine machine;
  sim::BoardHardware hw;
  sim::InstallBoardHardware(machine, hw);
  sim::Device *device = machine.PciFunction(bus, dev, fun);
  return device != nullptr && device->ConfigSpace() != nullptr;
}

// Works in stages: find the separators, parse the numbers as 64-bit values, check ranges, choose
// the width, then check alignment, value and board. Narrowing waits until the end, so a bus of 256
// is refused and cannot wrap to 0.
void TakePci(Run &run, const std::string &v) {
  const std::string usage = "--pci wants BUS:DEV.FUN:OFFSET=VALUE or BUS:DEV.FUN:OFFSET/WIDTH=VALUE, got '" + v + "'";
  // In "0:31.3:0x40=1" the separators are found at 1, 4, 6 and 11, which yields bus 0, device 31,
  // function 3 and the register text "0x40". The second colon is searched for after the first.
  const size_t c1 = v.find(':'), dot = v.find('.'), c2 = v.find(':', c1 == std::string::npos ? 0 : c1 + 1),
               eq = v.find('=');
  if (c1 == std::string::npos || dot == std::string::npos || c2 == std::string::npos || eq == std::string::npos ||
      !(c1 < dot && dot < c2 && c2 < eq))
    BadArguments(usage);
  std::string regText = v.substr(c2 + 1, eq - c2 - 1);
  // A width of 0 means that none was given. An explicit /0 is refused below, so the two cases
  // cannot be confused.
  uint64_t bus = 0, dev = 0, fun = 0, reg = 0, value = 0, width = 0;
  if (const size_t slash = regText.find('/'); slash != std::string::npos) {
    if (!sim::ParseNumber(regText.substr(slash + 1), width) || (width != 1 && width != 2 && width != 4))
      BadArguments("--pci " + v + ": width must be 1, 2 or 4");
    // Cuts off the slash and the width, leaving the bare offset for ParseNumber.
    regText.resize(slash);
  }
  if (!sim::ParseNumber(v.substr(0, c1), bus) || !sim::ParseNumber(v.substr(c1 + 1, dot - c1 - 1), dev) ||
      !sim::ParseNumber(v.substr(dot + 1, c2 - dot - 1), fun) || !sim::ParseNumber(regText, reg) ||
      !sim::ParseNumber(v.substr(eq + 1), value))
    BadArguments(usage);
  if (bus > 255 || dev > 31 || fun > 7) BadArguments("--pci " + v + ": bus 0-255, device 0-31, function 0-7");
  if (reg > 0xFFF) BadArguments("--pci " + v + ": offset past the 4 KB configuration space");
  // The default depends on the offset, so it can be chosen only once the register number is parsed
  // and in range.
  if (width == 0) width = PciHeaderFieldWidth(reg);
  // At 0x3E the default width of 1 is accepted, whereas 0x3E/4 is refused because 62 is not a
  // multiple of 4.
  if (reg % width != 0 || reg + width > 0x1000)
    BadArguments("--pci " + v + ": " + std::to_string(width) + " bytes at " + Hex(reg, 3) + " are not aligned");
  // Any bit left after shifting out the register's width means the value is too big: at width 2,
  // 0xFFFF shifts to 0 and passes, 0x12345 shifts to 1 and is refused.
  if (width < 8 && value >> (8 * width))
    BadArguments("--pci " + v + ": value does not fit " + std::to_string(width) + " byte" + (width == 1 ? "" : "s"));
  // Comes last because it sets up a whole board, and because the range checks above make these
  // casts exact.
  if (!BoardHasPciFunction(static_cast<unsigned>(bus), static_cast<unsigned>(dev), static_cast<unsigned>(fun)))
    BadArguments("--pci " + v + ": the board has no function " + std::to_string(bus) + ":" + std::to_string(dev) +
                 "." + std::to_string(fun));
  run.options.pciPresets.push_back({static_cast<uint8_t>(bus), static_cast<uint8_t>(dev), static_cast<uint8_t>(fun),
                                    static_cast<uint16_t>(reg), static_cast<uint8_t>(width),
                                    static_cast<uint32_t>(value)});
}

// A CPUID signature: stepping 3:0, model 7:4, family 11:8, type 13:12, extended model
// 19:16, extended family 27:20; bits 15:14 and 31:28 are reserved.
void TakeCpu(Run &run, const std::string &v) {
  uint64_t signature;
  // Parsed into 64 bits so that a number above 32 bits is refused here and not silently cut by the
  // cast below.
  if (!sim::ParseNumber(v, signature) || signature > 0xFFFFFFFFu)
    BadArguments("--cpu wants a CPUID signature such as 0x806E9, got '" + v + "'");
  // The mask joins bits 31:28 (0xF0000000) and bits 15:14 (0xC000). For 0x806E9 the masked result
  // is 0; its fields are stepping 9, model 0xE, family 6 and extended model 8.
  if (signature & 0xF000C000u) BadArguments("--cpu " + v + ": reserved bits 15:14 or 31:28 set");
  if (((signature >> 8) & 0xF) == 0) BadArguments("--cpu " + v + ": family 0 is no processor");
  run.options.cpuSignature = static_cast<uint32_t>(signature);
}

void TakeSim(Run &run, const std::string &v) {
  if (v == "help") {
    std::fputs(sim::FormatSimSettingHelp().c_str(), stdout);
    std::exit(0);
  }
  std::string name, error;
  uint64_t value;
  if (!sim::ParseSimSetting(v, name, value, error)) BadArguments(error);
  // Settings are keyed by name, so the last value given for a name wins.
  run.options.simSettings[name] = value;
}

void TakeCall(Run &run, const std::string &v) {
  if (v == "help") {
    std::fputs(sim::FormatPpiCallHelp().c_str(), stdout);
    std::exit(0);
  }
  sim::PpiCall call;
  std::string error;
  if (!sim::ParsePpiCall(v, call, error)) BadArguments(error);
  // Calls pile up in command-line order; main removes them from the options of all but the last
  // requested boot.
  run.options.calls.push_back(call);
}

void TakeRecordIn(Run &run, const std::string &v) {
  run.recordInPath = v;
  // The file is read while the options are parsed, so a bad record ends the command before any
  // boot. The stored bytes are exactly SavedTrainingDataSize long.
  run.options.savedTrainingData = ReadRecordFile(v);
}

void TakeRecordOut(Run &run, const std::string &v) {
  ProbeWritable(v);
  run.recordOutPath = v;
}

void TakeJson(Run &run, const std::string &v) {
  ProbeWritable(v);
  run.jsonPath = v;
}

void TakeImage(Run &run, const std::string &v) {
  std::string error;
  // A false result marks a failed load, with the reason in error. Later, main tests this same
  // member to decide whether room must be made for an image.
  run.options.image = sim::ModuleImage::Load(v, error);
  if (!run.options.image) BadArguments(error);
}

// The value is ignored; the parameter is there because table entries share one function type.
void TakeQuiet(Run &run, const std::string &) { run.quiet = true; }

// Declared ahead because the table names PrintHelp while PrintHelp itself walks the table.
void PrintHelp(Run &, const std::string &);

// One entry serves both the parser and the help text, so a new option needs only a handler and a
// row in the table. An entry with a null argument has its handler called with an empty value.
struct Option {
  const char *name;
  const char *argument;  // null: the option takes no value
  const char *help;      // lines after the first are indented under it
  void (*take)(Run &run, const std::string &value);
};

// The order here is the order of the help text; handlers run in command-line order instead.
constexpr Option kOptions[] = {
    {"--boot", "full|warm|s3|fast|default", "boot mode of a single boot (default: full)", TakeBoot},
    {"--boots", "MODE,MODE,...",
     "boots in a row, as a machine boots again and again: each\n"
     "boot after the first gets the saved trained-data record of\n"
     "the one before and what the hardware keeps over that boot",
     TakeBoots},
    {"--seed", "N", "seed of the simulation (default: 1)", TakeSeed},
    {"--spd", "CH:DIMM=FILE",
     "SPD image for channel CH (0-1), DIMM DIMM (0-1): a binary\n"
     "of exactly 256 or 512 bytes, or a hex dump (\"OFFSET: bytes\"\n"
     "lines or i2cdump output) of every byte of the image, in order",
     TakeSpd},
    {"--set", "BLOCK:OFFSET=VALUE",
     "set a field of a silicon-policy config block before the boot,\n"
     "at the width its declaration gives; BLOCK:OFFSET/WIDTH=VALUE\n"
     "(WIDTH 1, 2, 4, 8) where no field is declared; repeatable;\n"
     "--set help lists the blocks and their fields",
     TakeSet},
    {"--pci", "BUS:DEV.FUN:OFFSET=VALUE",
     "preset a PCI configuration register of the board (the ids\n"
     "and the revision too), at the width of the standard header\n"
     "field there, else 4; BUS:DEV.FUN:OFFSET/WIDTH=VALUE (WIDTH\n"
     "1, 2, 4) for another width; repeatable",
     TakePci},
    {"--cpu", "SIGNATURE",
     "CPUID family/model/stepping signature of the processor\n"
     "(for example 0x806E9)",
     TakeCpu},
    {"--sim", "NAME=VALUE",
     "set a simulation setting (fault injection, model parameters);\n"
     "repeatable; --sim help lists them",
     TakeSim},
    {"--call", "'NAME ARG ...'",
     "call a module PPI after the last boot and record what it\n"
     "returned (the trace's `calls`); repeatable; --call help lists\n"
     "the calls",
     TakeCall},
    {"--record-in", "FILE", "the saved trained-data record the first boot is handed", TakeRecordIn},
    {"--record-out", "FILE",
     "write the last boot's saved trained-data record (the data of\n"
     "its HOB)",
     TakeRecordOut},
    {"--json", "FILE", "write the JSON trace of the run", TakeJson},
    {"--max-boots", "N",
     "boots a requested boot may take when the module resets\n"
     "(default: 4)",
     TakeMaxBoots},
    {"--image", "FILE",
     "boot the freestanding image FILE (premem_init-0xFFF00000.elf or\n"
     "its twin) in the processor emulator instead of the module\n"
     "linked into premem-sim",
     TakeImage},
    {"--quiet", nullptr, "print only the final status line", TakeQuiet},
    {"--help", nullptr, "this text", PrintHelp},
};

void PrintHelp(Run &, const std::string &) {
  std::printf(
      "usage: premem-sim [options]\n"
      "Boots the pre-memory module on the simulated default board and prints the boot log.\n\n");
  for (const Option &o : kOptions) {
    // The left column: two spaces, the option name and, if it takes one, its argument.
    std::string head = std::string("  ") + o.name + (o.argument ? std::string(" ") + o.argument : "");
    std::string help = o.help;
    size_t start = 0;
    for (bool first = true;; first = false) {
      const size_t nl = help.find('\n', start);
      const std::string line = help.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      // A head of up to 37 characters shares its line with the first help line and keeps at least
      // one space between them. A longer one gets a line to itself, and the help starts below in
      // the same column.
      if (first && head.size() < 38) {
        std::printf("%-38s%s\n", head.c_str(), line.c_str());
      } else {
        if (first) std::printf("%s\n", head.c_str());
        // Pads an empty left column to 38 characters, so that continuation lines stand under the
        // first.
        std::printf("%-38s%s\n", "", line.c_str());
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  std::printf(
      "\nNumbers are decimal or 0x hex. Exit status: 0 when the last boot installed permanent\n"
      "memory, 1 otherwise, 2 on bad arguments or an output that cannot be written.\n");
  std::exit(0);
}

// Names must match in full, so "--boot" is never taken for "--boots" and "--seed=1" is unknown.
// The returned pointer refers to the static table and stays valid; null means no such option.
const Option *FindOption(const std::string &name) {
  for (const Option &o : kOptions)
    if (name == o.name) return &o;
  // The short forms are looked up again under their long names, so they share the same handlers
  // but do not appear in the help.
  if (name == "-h") return FindOption("--help");
  if (name == "-q") return FindOption("--quiet");
  return nullptr;
}

Run ParseCommandLine(int argc, char **argv) {
  Run run;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Option *o = FindOption(arg);
    if (!o) BadArguments("unknown argument '" + arg + "'");
    std::string value;
    if (o->argument) {
      if (i + 1 >= argc) BadArguments(std::string(o->name) + " needs a value");
      // The next argument is taken as it stands, even if it looks like an option: "--json --quiet"
      // names a file called --quiet.
      value = argv[++i];
    }
    // Each handler runs at once, so the first bad option from the left is the one reported.
    o->take(run, value);
  }
  // Tested after the loop so that the clash is found whichever of the two options came first.
  if (run.bootGiven && !run.boots.empty()) BadArguments("--boot and --boots cannot be combined");
  return run;
}

// ---- The boot log ---------------------------------------------------------------------------

std::string TimeStamp(uint64_t ps) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "[%14.3f us]", static_cast<double>(ps) / 1e6);
  return buf;
}

// The same conversion without padding, for durations inside a sentence.
std::string Micros(uint64_t ps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f us", static_cast<double>(ps) / 1e6);
  return buf;
}

// Foundation events worth a console line (pool and page allocations are left out).
bool ShowFoundationEvent(sim::FoundationEvent::Kind kind) {
  using K = sim::FoundationEvent::Kind;
  // HOB creations and notify registrations are left out too; the summary lists the HOBs later. A
  // kind not named here is printed, so new kinds show up without a change.
  switch (kind) {
    case K::PoolAllocated:
    case K::PagesAllocated:
    case K::HobCreated:
    case K::NotifyRegistered:
      return false;
    default:
      return true;
  }
}

// Main installs this as the event callback unless --quiet is given, so lines appear as the
// simulation reports them. Which fields of the event are used depends on its kind.
void PrintEvent(const sim::BootEvent &e) {
  const std::string at = TimeStamp(e.time_ps);
  switch (e.kind) {
    case sim::BootEvent::Kind::Start:
      std::printf("%s ==== %s ====\n", at.c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::Chipset:
      std::printf("%s CHIPSET %s\n", at.c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::PostCode:
      std::printf("%s POST %s\n", at.c_str(), Hex(e.code, 4).c_str());
      break;
    case sim::BootEvent::Kind::Checkpoint:
      // A checkpoint may come without a step, and then only its code is printed.
      if (e.step)
        std::printf("%s CHECKPOINT %s %s (entry %u)\n", at.c_str(), Hex(e.code, 4).c_str(), e.step->name,
                    e.step->index);
      else
        std::printf("%s CHECKPOINT %s\n", at.c_str(), Hex(e.code, 4).c_str());
      break;
    case sim::BootEvent::Kind::StepEnd:
      // The step is used without a test, so a StepEnd event must carry one. Its duration is the
      // difference of its two times: 2000000 to 5500000 ps prints as 3.500 us.
      std::printf("%s STEP %s %s: result %u, %s\n", at.c_str(), Hex(e.code, 4).c_str(), e.step->name,
                  e.step->result, Micros(e.step->end_ps - e.step->start_ps).c_str());
      break;
    case sim::BootEvent::Kind::Foundation:
      if (ShowFoundationEvent(e.foundationKind)) std::printf("%s PEI %s\n", at.c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::Reset:
      std::printf("%s RESET %s\n", at.c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::End:
      std::printf("%s END %s\n", at.c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::Dram:
      std::printf("%s DRAM %s\n", at.c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::Margins:
      // Without margins the entry prints as -1 and the id as 0. The text spans several lines and
      // must bring its own final line break, since the format adds none.
      std::printf("%s MARGINS after entry %d (%s, id %u), low/high edge of lanes 0-8 in steps:\n%s", at.c_str(),
                  e.margins ? e.margins->index : -1, Hex(e.code, 4).c_str(), e.margins ? e.margins->id : 0u,
                  e.text.c_str());
      break;
  }
}

const char *SpdTypeName(uint8_t type) {
  // The argument is byte 2 of an SPD image, which holds the memory type.
  switch (type) {
    case 0x0B: return "DDR3";
    case 0x0C: return "DDR4";
    case 0x0F: return "LPDDR3";
    case 0xF1: return "LPDDR3 (DDR3 layout)";
    case 0x00: return "empty";
    default: return "unknown type";
  }
}

// The SPD image of every slot as the platform handed it over: read from the slot's
// EEPROM through ReadSpd, or copied from the platform's image table for a slot without
// an SMBus address.
void PrintSpdImages(const sim::BootResult &r) {
  if (!r.platform) return;
  sim::Platform &p = *r.platform;
  std::printf("SPD images:\n");
  for (int slot = 0; slot < 4; ++slot) {
    // Slots count DIMMs within a channel first, so slot 2 is channel 1 DIMM 0 and slot 3 is
    // channel 1 DIMM 1.
    const int channel = slot / 2, dimm = slot % 2;
    // The policy block holds one address byte per slot, in the same order as the slot numbers.
    const uint8_t address = p.policy().GetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + slot);
    if (address == 0) {
      const uint8_t type = p.spdImageTable[slot][2];
      std::printf("  channel %d DIMM %d: platform image table, %s (byte 2 %s)\n", channel, dimm, SpdTypeName(type),
                  Hex(type, 2).c_str());
      continue;
    }
    // The loop does not stop at a match, so the last recorded read of this address is the one
    // described.
    const sim::SpdReadRecord *read = nullptr;
    for (const auto &rec : p.spdReads)
      if (rec.address == address) read = &rec;
    if (!read) {
      std::printf("  channel %d DIMM %d: SMBus %s, not read on this path\n", channel, dimm, Hex(address, 2).c_str());
      continue;
    }
    // A read can be on record for an address where no EEPROM exists; that slot is reported as
    // unanswered.
    auto it = p.eeproms.find(address);
    if (it == p.eeproms.end()) {
      std::printf("  channel %d DIMM %d: SMBus %s, ReadSpd path %u, no device answered\n", channel, dimm,
                  Hex(address, 2).c_str(), read->bootPath);
      continue;
    }
    // Range ends are inclusive, hence the added one: First 0 and Last 127 count as 128 bytes. A
    // negative listUsed means no list was used and leaves the sum at 0.
    size_t bytes = 0;
    if (read->listUsed >= 0)
      for (const SpdByteRange &range : read->lists[read->listUsed]) bytes += range.Last - range.First + 1u;
    const uint8_t type = it->second.bytes[2];
    // List numbers are printed from 1, so a listUsed of -1 comes out as list 0.
    std::printf("  channel %d DIMM %d: SMBus %s, ReadSpd path %u, %s, list %d (%zu bytes listed)\n", channel, dimm,
                Hex(address, 2).c_str(), read->bootPath, SpdTypeName(type), read->listUsed + 1, bytes);
  }
}

// Prints one finished boot from its result alone. Counted sections appear even at zero, while
// several of the optional ones are left out when they have no data.
void PrintSummary(const sim::BootResult &r) {
  std::printf("---- boot summary (%s) ----\n", sim::BootKindName(r.kind));
  std::printf("PPIs installed: %zu\n", r.ppisInstalled.size());
  for (const auto &p : r.ppisInstalled)
    std::printf("  %s %s\n", sim::GuidToString(p.guid).c_str(), p.name.empty() ? "(unknown)" : p.name.c_str());
  std::printf("Status codes: %zu\n", r.statusCodes.size());
  for (const auto &s : r.statusCodes)
    std::printf("  type %s value %s instance %u\n", Hex(s.type, 8).c_str(), Hex(s.value, 8).c_str(), s.instance);
  std::printf("HOBs: %zu\n", r.hobs.size());
  for (const auto &h : r.hobs) {
    std::string name;
    // The length is checked before the bytes are read as a structure, so a short HOB is not read
    // past its end. It loses these details but still gets its line with type and length.
    if (h.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && h.bytes.size() >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
      // What a reader wants of a resource: its kind and its range.
      EFI_HOB_RESOURCE_DESCRIPTOR d;
      // Copying into a local structure avoids reading it in place from a byte vector, where its
      // alignment is not assured.
      std::memcpy(&d, h.bytes.data(), sizeof d);
      name = " " + std::string(sim::ResourceTypeName(d.ResourceType)) + " " + Hex(d.PhysicalStart, 8) + " + " +
             Hex(d.ResourceLength, 8) + " attributes " + Hex(d.ResourceAttribute, 8);
    } else if (h.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && h.bytes.size() >= sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      EFI_HOB_MEMORY_ALLOCATION a;
      std::memcpy(&a, h.bytes.data(), sizeof a);
      std::string n = sim::GuidName(a.AllocDescriptor.Name);
      name = " " + Hex(a.AllocDescriptor.MemoryBaseAddress, 8) + " + " + Hex(a.AllocDescriptor.MemoryLength, 8) +
             " type " + std::to_string(a.AllocDescriptor.MemoryType) + (n.empty() ? "" : " " + n);
    } else if (sim::HobHasGuid(h.type)) {
      // GuidName may return an empty text; then the GUID stands alone.
      std::string n = sim::GuidName(h.guid);
      name = " " + sim::GuidToString(h.guid) + (n.empty() ? "" : " " + n);
    }
    std::printf("  %-19s length %5u%s\n", sim::HobTypeName(h.type), h.length, name.c_str());
  }
  if (r.platform && !r.platform->dimms.empty())
    std::printf("DIMMs:\n%s", sim::FormatDimmTable(r.platform->dimms).c_str());
  if (r.machine)
    std::printf("%s", sim::FormatCompensationCodes(sim::ReadCompensationCodes(*r.machine, sim::kMcRegisterBase)).c_str());
  if (!r.dram.ranks.empty()) std::printf("DRAM devices:\n%s", sim::FormatDramReport(r.dram).c_str());
  // Two conditions are needed: the platform must hold a test result, and this boot must have
  // passed checkpoint 0xDD5B. The stored value is then read as zero for passed, anything else for
  // failed.
  if (r.platform && r.platform->memoryTestFailed &&
      std::find(r.checkpoints.begin(), r.checkpoints.end(), 0xDD5B) != r.checkpoints.end())
    std::printf("Memory test: %s\n", *r.platform->memoryTestFailed != 0 ? "failed" : "passed");
  if (r.installPeiMemory)
    std::printf("InstallPeiMemory: base %s length %s\n", Hex(r.installPeiMemory->base, 8).c_str(),
                Hex(r.installPeiMemory->length, 8).c_str());
  else
    std::printf("InstallPeiMemory: none\n");
  for (const auto &reset : r.resets) {
    // Collects the listener numbers separated by commas; with no listeners that part of the line
    // is omitted.
    std::string told;
    for (uint32_t t : reset.listeners) told += (told.empty() ? "" : ", ") + std::to_string(t);
    std::printf("Reset: %s, status %s, from %s value %s%s%s\n", sim::ResetTypeName(reset.type),
                Hex(reset.status, 8).c_str(), reset.source.c_str(), Hex(reset.value, 2).c_str(),
                reset.globalEnable ? ", global" : "", told.empty() ? "" : (", listeners told " + told).c_str());
  }
  PrintSpdImages(r);
  std::printf("%s\n", sim::FormatEyeSummary(r.eye.seed, r.eye.scalePercent, r.eye.takeOvers, r.eye.fit).c_str());
  if (!r.coprocessorMessages.empty())
    std::printf("Co-processor messages:\n%s", sim::FormatCoprocessorMessages(r.coprocessorMessages).c_str());
  for (const sim::PpiCallRecord &call : r.calls) {
    std::string out;
    for (const sim::PpiCallOutput &o : call.out) {
      out += ", " + o.name + " ";
      if (!o.list) {
        // A single output shows its first value, or 0 if it has none, while a list prints every
        // value with at least two digits: 1 and 0x2A become "0x01 0x2A".
        out += Hex(o.values.empty() ? 0 : o.values.front(), 1);
        continue;
      }
      for (size_t i = 0; i < o.values.size(); ++i) out += (i ? " " : "") + Hex(o.values[i], 2);
    }
    std::printf("Call %s: status %s%s\n", call.call.c_str(), Hex(call.status, 8).c_str(), out.c_str());
  }
  std::printf("Virtual time: %s\n", Micros(r.VirtualTimePs()).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  Run run = ParseCommandLine(argc, argv);
  if (run.options.image) {
    std::string why;
    // Done before any output or boot. Failure here ends with status 1, unlike a rejected argument,
    // which ends with 2.
    if (!sim::MakeRoomForImage(*run.options.image, argv, why)) {
      std::fprintf(stderr, "premem-sim: cannot run %s: %s\n", run.options.image->name.c_str(), why.c_str());
      return 1;
    }
  }
  // Must be taken before the next line, after which the list is never empty. The trace is told
  // which of the two forms was asked for.
  const bool multiBoot = !run.boots.empty();
  // A single boot becomes a list of one, so the loop below serves both forms.
  if (!multiBoot) run.boots.push_back(run.options.boot);

  if (!run.quiet) {
    std::string modes;
    for (sim::BootKind kind : run.boots) modes += std::string(modes.empty() ? "" : ", ") + sim::BootKindName(kind);
    std::printf("premem-sim: default board, %s boot%s (boot mode %s), seed %" PRIu64 "\n", modes.c_str(),
                run.boots.size() == 1 ? "" : "s", Hex(sim::BootModeOf(run.boots.front()), 2).c_str(),
                run.options.seed);
    // Must be set before the loop, which copies these options for each boot. With --quiet the
    // callback is left as it was.
    run.options.onEvent = [](const sim::BootEvent &e) { PrintEvent(e); };
  }

  // Each requested boot follows the resets it ends in; the next one gets the saved record
  // of the last boot before it.
  sim::BootSequence sequence;
  // Holds a result for each boot that ran, including those that followed a reset, so it can be
  // longer than the list of requested boots.
  std::vector<sim::BootResult> boots;
  for (size_t k = 0; k < run.boots.size(); ++k) {
    // A fresh copy, because the boot mode, saved record and calls differ from one requested boot
    // to the next.
    sim::BootOptions options = run.options;
    options.boot = run.boots[k];
    // The record from --record-in is for the first boot only; without this reset each later boot
    // would be handed it again.
    if (k > 0) options.savedTrainingData.reset();
    if (k + 1 < run.boots.size()) options.calls.clear();  // the calls follow the last boot
    std::vector<sim::BootResult> part = sequence.BootFollowingResets(options, static_cast<int>(run.maxBoots));
    // The results are moved because part is discarded at the end of this pass.
    boots.insert(boots.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  if (!run.quiet)
    for (size_t b = 0; b < boots.size(); ++b) {
      if (boots.size() > 1) std::printf("==== boot %zu of %zu ====\n", b + 1, boots.size());
      PrintSummary(boots[b]);
    }

  // Relies on at least one result: the list of boots is never empty here, and BootFollowingResets
  // has to return at least one. The vector must not change while this reference is in use.
  const sim::BootResult &last = boots.back();
  // The trace is written whether or not the boot succeeded, and with --quiet too.
  if (!run.jsonPath.empty()) {
    const std::string text = sim::FormatTrace({boots, run.options.seed, multiBoot});
    WriteWholeFile(run.jsonPath, text.data(), text.size());
  }
  if (!run.recordOutPath.empty()) {
    const std::vector<uint8_t> record = last.SavedTrainingDataRecord();
    // Ends the command with status 2 and no RESULT line; a trace requested with --json has already
    // been written by then.
    if (record.empty())
      CannotWrite(run.recordOutPath, "the last boot built no saved trained-data record");
    WriteWholeFile(run.recordOutPath, record.data(), record.size());
  }

  // The status is optional, and "none" stands for a boot that left no value.
  std::string status = last.memoryInitStatus ? Hex(*last.memoryInitStatus, 8) : std::string("none");
  // Installing memory is not enough: a boot that did so and then ended in a fault still counts as
  // failed.
  if (last.ReachedInstallPeiMemory() && !last.outcome.Fault()) {
    std::printf("RESULT: PASS permanent memory at %s, %s bytes (memory init status %s, %zu boot%s)\n",
                Hex(last.installPeiMemory->base, 8).c_str(), Hex(last.installPeiMemory->length, 8).c_str(),
                status.c_str(), boots.size(), boots.size() == 1 ? "" : "s");
    return 0;
  }
  std::printf("RESULT: FAIL %s (memory init status %s, %zu boot%s)\n", last.EndDescription().c_str(), status.c_str(),
              boots.size(), boots.size() == 1 ? "" : "s");
  std::fflush(stdout);  // the log first, when both streams go to one place
  std::fprintf(stderr, "premem-sim: boot did not install permanent memory: %s\n", last.EndDescription().c_str());
  return 1;
}
