// premem-sim: boots the pre-memory module on the simulated default board and prints the
// boot as a serial console would show it.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "guids.h"
#include "memory/memory_config.h"
#include "sim/platform/boot.h"
#include "sim/platform/compensation_trace.h"
#include "sim/platform/dimm_trace.h"
#include "sim/platform/json.h"

namespace {

const char kUsage[] =
    "usage: premem-sim [options]\n"
    "Boots the pre-memory module on the simulated default board and prints the boot log.\n"
    "\n"
    "  --boot full|warm|s3|fast|default   boot mode (default: full)\n"
    "  --seed N                           seed of the simulation (default: 1)\n"
    "  --spd CH:DIMM=FILE                 SPD image for channel CH (0-1), DIMM DIMM (0-1): a 512- or\n"
    "                                     256-byte binary, or a hex dump (\"OFFSET: bytes\" or i2cdump)\n"
    "  --json FILE                        write a JSON trace of the final boot to FILE\n"
    "  --max-boots N                      boots to run when the module resets (default: 4)\n"
    "  --quiet                            print only the final status line\n"
    "  --help                             this text\n"
    "\n"
    "Exit status: 0 when the boot installed permanent memory, 1 otherwise, 2 on bad arguments.\n";

[[noreturn]] void BadArguments(const std::string &reason) {
  std::fprintf(stderr, "premem-sim: %s (try --help)\n", reason.c_str());
  std::exit(2);
}

bool ParseUnsigned(const std::string &text, uint64_t &value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

std::string Hex(uint64_t v, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*" PRIX64, digits, v);
  return buf;
}

std::string TimeStamp(uint64_t ps) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "[%14.3f us]", static_cast<double>(ps) / 1e6);
  return buf;
}

using sim::ResetTypeName;

const char *ResourceTypeName(uint32_t type) {
  switch (type) {
    case EFI_RESOURCE_SYSTEM_MEMORY: return "system memory";
    case EFI_RESOURCE_MEMORY_MAPPED_IO: return "MMIO";
    case EFI_RESOURCE_IO: return "I/O";
    case EFI_RESOURCE_FIRMWARE_DEVICE: return "firmware device";
    case EFI_RESOURCE_MEMORY_MAPPED_IO_PORT: return "MMIO port";
    case EFI_RESOURCE_MEMORY_RESERVED: return "reserved memory";
    case EFI_RESOURCE_IO_RESERVED: return "reserved I/O";
  }
  return "resource";
}

const char *HobTypeName(uint16_t type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF: return "handoff";
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: return "memory allocation";
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return "resource descriptor";
    case EFI_HOB_TYPE_GUID_EXTENSION: return "GUID extension";
    case EFI_HOB_TYPE_FV: return "firmware volume";
    case EFI_HOB_TYPE_CPU: return "CPU";
    case EFI_HOB_TYPE_MEMORY_POOL: return "memory pool";
    case EFI_HOB_TYPE_UNUSED: return "unused";
  }
  return "other";
}

bool HasGuid(uint16_t type) {
  return type == EFI_HOB_TYPE_GUID_EXTENSION || type == EFI_HOB_TYPE_MEMORY_ALLOCATION ||
         type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
}

// Foundation events worth a console line (pool and page allocations are left out).
bool ShowFoundationEvent(sim::FoundationEvent::Kind kind) {
  using K = sim::FoundationEvent::Kind;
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

void PrintEvent(const sim::BootEvent &e) {
  switch (e.kind) {
    case sim::BootEvent::Kind::Start:
      std::printf("%s ==== %s ====\n", TimeStamp(e.time_ps).c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::Chipset:
      std::printf("%s CHIPSET %s\n", TimeStamp(e.time_ps).c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::PostCode:
      std::printf("%s POST %s\n", TimeStamp(e.time_ps).c_str(), Hex(e.code, 4).c_str());
      break;
    case sim::BootEvent::Kind::Checkpoint:
      std::printf("%s CHECKPOINT %s\n", TimeStamp(e.time_ps).c_str(), Hex(e.code, 4).c_str());
      break;
    case sim::BootEvent::Kind::Foundation:
      if (ShowFoundationEvent(e.foundationKind)) std::printf("%s PEI %s\n", TimeStamp(e.time_ps).c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::Reset:
      std::printf("%s RESET %s\n", TimeStamp(e.time_ps).c_str(), e.text.c_str());
      break;
    case sim::BootEvent::Kind::End:
      std::printf("%s END %s\n", TimeStamp(e.time_ps).c_str(), e.text.c_str());
      break;
  }
}

const char *SpdTypeName(uint8_t type) {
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
    const int channel = slot / 2, dimm = slot % 2;
    const uint8_t address = p.policy().GetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + slot);
    if (address == 0) {
      const uint8_t type = p.spdImageTable[slot][2];
      std::printf("  channel %d DIMM %d: platform image table, %s (byte 2 %s)\n", channel, dimm, SpdTypeName(type),
                  Hex(type, 2).c_str());
      continue;
    }
    const sim::SpdReadRecord *read = nullptr;
    for (const auto &rec : p.spdReads)
      if (rec.address == address) read = &rec;
    if (!read) {
      std::printf("  channel %d DIMM %d: SMBus %s, not read on this path\n", channel, dimm, Hex(address, 2).c_str());
      continue;
    }
    auto it = p.eeproms.find(address);
    if (it == p.eeproms.end()) {
      std::printf("  channel %d DIMM %d: SMBus %s, ReadSpd path %u, no device answered\n", channel, dimm,
                  Hex(address, 2).c_str(), read->bootPath);
      continue;
    }
    size_t bytes = 0;
    if (read->listUsed >= 0)
      for (const SpdByteRange &range : read->lists[read->listUsed]) bytes += range.Last - range.First + 1u;
    const uint8_t type = it->second.bytes[2];
    std::printf("  channel %d DIMM %d: SMBus %s, ReadSpd path %u, %s, list %d (%zu bytes listed)\n", channel, dimm,
                Hex(address, 2).c_str(), read->bootPath, SpdTypeName(type), read->listUsed + 1, bytes);
  }
}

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
    if (h.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && h.bytes.size() >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
      // What a reader wants of a resource: its kind and its range.
      EFI_HOB_RESOURCE_DESCRIPTOR d;
      std::memcpy(&d, h.bytes.data(), sizeof d);
      name = " " + std::string(ResourceTypeName(d.ResourceType)) + " " + Hex(d.PhysicalStart, 8) + " + " +
             Hex(d.ResourceLength, 8) + " attributes " + Hex(d.ResourceAttribute, 8);
    } else if (h.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && h.bytes.size() >= sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      EFI_HOB_MEMORY_ALLOCATION a;
      std::memcpy(&a, h.bytes.data(), sizeof a);
      std::string n = sim::GuidName(a.AllocDescriptor.Name);
      name = " " + Hex(a.AllocDescriptor.MemoryBaseAddress, 8) + " + " + Hex(a.AllocDescriptor.MemoryLength, 8) +
             " type " + std::to_string(a.AllocDescriptor.MemoryType) + (n.empty() ? "" : " " + n);
    } else if (HasGuid(h.type)) {
      std::string n = sim::GuidName(h.guid);
      name = " " + sim::GuidToString(h.guid) + (n.empty() ? "" : " " + n);
    }
    std::printf("  %-19s length %5u%s\n", HobTypeName(h.type), h.length, name.c_str());
  }
  if (r.platform && !r.platform->dimms.empty())
    std::printf("DIMMs:\n%s", sim::FormatDimmTable(r.platform->dimms).c_str());
  if (r.machine)
    std::printf("%s", sim::FormatCompensationCodes(sim::ReadCompensationCodes(*r.machine, sim::kMcRegisterBase)).c_str());
  if (r.installPeiMemory)
    std::printf("InstallPeiMemory: base %s length %s\n", Hex(r.installPeiMemory->base, 8).c_str(),
                Hex(r.installPeiMemory->length, 8).c_str());
  else
    std::printf("InstallPeiMemory: none\n");
  for (const auto &reset : r.resets) {
    std::string told;
    for (uint32_t t : reset.listeners) told += (told.empty() ? "" : ", ") + std::to_string(t);
    std::printf("Reset: %s, status %s, from %s value %s%s%s\n", ResetTypeName(reset.type), Hex(reset.status, 8).c_str(),
                reset.source.c_str(), Hex(reset.value, 2).c_str(), reset.globalEnable ? ", global" : "",
                told.empty() ? "" : (", listeners told " + told).c_str());
  }
  PrintSpdImages(r);
}

void WriteJson(const std::string &path, const std::vector<sim::BootResult> &boots, uint64_t seed) {
  const sim::BootResult &r = boots.back();
  sim::JsonWriter j;
  j.BeginObject();
  j.Key("boot");
  j.String(sim::BootKindName(boots.front().kind));
  j.Key("boot_mode");
  j.Number(r.bootMode);
  j.Key("seed");
  j.Number(seed);
  j.Key("boot_count");
  j.Number(boots.size());
  j.Key("chipset");
  sim::WriteChipsetJson(j, r.chipset);
  j.Key("post_codes");
  j.BeginArray();
  for (uint16_t c : r.postCodes) j.Number(c);
  j.EndArray();
  j.Key("checkpoints");
  j.BeginArray();
  for (uint16_t c : r.checkpoints) j.Number(c);
  j.EndArray();
  j.Key("status_codes");
  j.BeginArray();
  for (const auto &s : r.statusCodes) {
    j.BeginObject();
    j.Key("type");
    j.Number(s.type);
    j.Key("value");
    j.Number(s.value);
    j.Key("instance");
    j.Number(s.instance);
    j.EndObject();
  }
  j.EndArray();
  j.Key("ppis_installed");
  j.BeginArray();
  for (const auto &p : r.ppisInstalled) j.String(sim::GuidToString(p.guid));
  j.EndArray();
  j.Key("ppi_names");
  j.BeginArray();
  for (const auto &p : r.ppisInstalled) j.String(p.name);
  j.EndArray();
  j.Key("hobs");
  j.BeginArray();
  for (const auto &h : r.hobs) {
    j.BeginObject();
    j.Key("type");
    j.Number(h.type);
    j.Key("guid");
    if (HasGuid(h.type))
      j.String(sim::GuidToString(h.guid));
    else
      j.Null();
    j.Key("name");
    j.String(HasGuid(h.type) ? sim::GuidName(h.guid) : std::string(HobTypeName(h.type)));
    j.Key("length");
    j.Number(h.length);
    j.EndObject();
  }
  j.EndArray();
  j.Key("install_pei_memory");
  if (r.installPeiMemory) {
    j.BeginObject();
    j.Key("base");
    j.Number(r.installPeiMemory->base);
    j.Key("length");
    j.Number(r.installPeiMemory->length);
    j.EndObject();
  } else {
    j.Null();
  }
  j.Key("resets");
  j.BeginArray();
  for (size_t b = 0; b < boots.size(); ++b)
    for (const auto &reset : boots[b].resets) {
      j.BeginObject();
      j.Key("boot");
      j.Number(b);
      sim::WriteResetFieldsJson(j, reset);
      j.EndObject();
    }
  j.EndArray();
  j.Key("memory_init_status");
  if (r.memoryInitStatus)
    j.Number(*r.memoryInitStatus);
  else
    j.Null();
  j.Key("dimms");
  sim::WriteDimmRecordsJson(j, r.platform ? r.platform->dimms : std::vector<sim::DimmTraceRecord>{});
  if (r.machine) sim::WriteCompensationJson(j, sim::ReadCompensationCodes(*r.machine, sim::kMcRegisterBase));
  j.Key("end");
  j.String(r.EndDescription());
  j.Key("elapsed_ps");
  j.Number(r.endTime_ps);
  j.EndObject();

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << j.Text();
  if (!out) {
    std::fprintf(stderr, "premem-sim: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char **argv) {
  sim::BootOptions options;
  std::string jsonPath;
  bool quiet = false;
  uint64_t maxBoots = 4;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char *name) -> std::string {
      if (i + 1 >= argc) BadArguments(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--boot") {
      std::string v = value("--boot");
      if (!sim::ParseBootKind(v, options.boot)) BadArguments("unknown boot mode '" + v + "'");
    } else if (arg == "--seed") {
      std::string v = value("--seed");
      if (!ParseUnsigned(v, options.seed)) BadArguments("bad seed '" + v + "'");
    } else if (arg == "--max-boots") {
      std::string v = value("--max-boots");
      if (!ParseUnsigned(v, maxBoots) || maxBoots < 1 || maxBoots > 100) BadArguments("bad boot count '" + v + "'");
    } else if (arg == "--spd") {
      std::string v = value("--spd");
      size_t colon = v.find(':'), eq = v.find('=');
      if (colon != 1 || eq != 3 || v.size() <= 4 || (v[0] != '0' && v[0] != '1') || (v[2] != '0' && v[2] != '1'))
        BadArguments("--spd wants CH:DIMM=FILE with CH and DIMM 0 or 1, got '" + v + "'");
      sim::SpdImage image;
      std::string error;
      if (!sim::LoadSpdFile(v.substr(4), image, error)) BadArguments(error);
      options.spd[{v[0] - '0', v[2] - '0'}] = image;
    } else if (arg == "--json") {
      jsonPath = value("--json");
      // Refused before the boot rather than lost after it.
      std::ofstream probe(jsonPath, std::ios::binary | std::ios::app);
      if (!probe) BadArguments("cannot write " + jsonPath);
    } else if (arg == "--quiet" || arg == "-q") {
      quiet = true;
    } else {
      BadArguments("unknown argument '" + arg + "'");
    }
  }

  if (!quiet) {
    std::printf("premem-sim: default board, %s boot (boot mode %s), seed %" PRIu64 "\n", sim::BootKindName(options.boot),
                Hex(sim::BootModeOf(options.boot), 2).c_str(), options.seed);
    options.onEvent = [](const sim::BootEvent &e) { PrintEvent(e); };
  }
  sim::BootSequence sequence;
  std::vector<sim::BootResult> boots;
  {
    // Each boot after a reset gets its own banner.
    sim::BootOptions first = options;
    boots = sequence.BootFollowingResets(first, static_cast<int>(maxBoots));
  }
  if (!quiet)
    for (size_t b = 0; b < boots.size(); ++b) {
      if (boots.size() > 1) std::printf("==== boot %zu of %zu ====\n", b + 1, boots.size());
      PrintSummary(boots[b]);
    }
  if (!jsonPath.empty()) WriteJson(jsonPath, boots, options.seed);

  const sim::BootResult &last = boots.back();
  std::string status = last.memoryInitStatus ? Hex(*last.memoryInitStatus, 8) : std::string("none");
  if (last.ReachedInstallPeiMemory()) {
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
