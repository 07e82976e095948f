/*
 * Turns a finished run of boots into JSON text. Section objects at namespace scope add their own
 * addresses to one shared list during static initialisation; FormatTrace then writes from a sorted
 * copy of that list, once for the run's own object and, in a multi-boot run, once more per boot.
 * The section writers append keys to one JsonWriter inside an object that the caller has already
 * opened, so a writer must close whatever arrays and objects it opens itself. The remaining
 * functions name HOB and resource types and print bytes as hex for those writers and for the boot
 * log.
 */
#include "sim/platform/trace.h"

#include <algorithm>
#include <cstring>

#include "pi/hob.h"
#include "sim/pei/foundation.h"
#include "sim/platform/board.h"
#include "sim/platform/chipset_trace.h"
#include "sim/platform/compensation_trace.h"
#include "sim/platform/dimm_trace.h"

namespace sim {

namespace {

// A function-local static is constructed on first use. Sections defined in other source files may
// be initialised before this file's own objects, and a plain global vector might not exist yet
// when they register.
std::vector<const TraceSection *> &Sections() {
  static std::vector<const TraceSection *> sections;
  return sections;
}

}  // namespace

// The high digit comes first and bytes keep their memory order: {0x0A, 0xFF} gives "0AFF", and a
// little-endian 0x1234 shows as "3412". A size of 0 gives an empty string.
std::string HexBytes(const uint8_t *data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

namespace {

// ---- The keys of every boot ----------------------------------------------------------

void WriteIdentity(JsonWriter &j, const TraceView &v) {
  // The run's own object names the boot that was asked for (a boot after a reset boots
  // as full); a boot's object names itself.
  const BootResult &named = v.topLevel && !v.run.multiBoot ? v.run.boots.front() : v.boot;
  j.Key("boot");
  j.String(BootKindName(named.kind));
  j.Key("boot_mode");
  // The mode comes from the view's boot even when the kind above comes from the first boot. In a
  // single requested boot that was followed by a reset, the two keys therefore describe different
  // boots.
  j.Number(v.boot.bootMode);
  j.Key("seed");
  j.Number(v.run.seed);
  j.Key("boot_count");
  // The run's object gives the total, boots after a reset included; a boot's object gives its
  // position counted from 1, so index 0 writes 1.
  j.Number(v.topLevel ? v.run.boots.size() : v.index + 1);
}

void WriteChipset(JsonWriter &j, const TraceView &v) {
  j.Key("chipset");
  WriteChipsetJson(j, v.boot.chipset);
}

// Both arrays are written even when they are empty, so a script finds the two keys in every
// object.
void WritePostCodes(JsonWriter &j, const TraceView &v) {
  j.Key("post_codes");
  j.BeginArray();
  for (uint16_t c : v.boot.postCodes) j.Number(c);
  j.EndArray();
  j.Key("checkpoints");
  j.BeginArray();
  for (uint16_t c : v.boot.checkpoints) j.Number(c);
  j.EndArray();
}

void WriteStatusCodesAndPpis(JsonWriter &j, const TraceView &v) {
  j.Key("status_codes");
  j.BeginArray();
  for (const auto &s : v.boot.statusCodes) {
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
  for (const auto &p : v.boot.ppisInstalled) j.String(GuidToString(p.guid));
  j.EndArray();
  // This array runs parallel to ppis_installed: entry i of both describes the same PPI. Filtering
  // or reordering one loop without the other would break the pairing.
  j.Key("ppi_names");
  j.BeginArray();
  for (const auto &p : v.boot.ppisInstalled) j.String(p.name);
  j.EndArray();
}

// What a HOB holds beyond its header: a resource's range, an allocation's range and type,
// a GUID extension's data.
void WriteHobContent(JsonWriter &j, const HobInfo &h) {
  // The size is checked before the copy because a HOB shorter than its structure would make memcpy
  // read past the vector. Such a HOB matches no later branch either and simply gets no content
  // keys.
  if (h.type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR && h.bytes.size() >= sizeof(EFI_HOB_RESOURCE_DESCRIPTOR)) {
    EFI_HOB_RESOURCE_DESCRIPTOR d;
    // Copying into a local structure avoids reading wide fields through a pointer into a byte
    // buffer, which has no alignment promise for them.
    std::memcpy(&d, h.bytes.data(), sizeof d);
    j.Key("resource_type");
    j.Number(d.ResourceType);
    j.Key("base");
    j.Number(d.PhysicalStart);
    j.Key("size");
    j.Number(d.ResourceLength);
    j.Key("attributes");
    j.Number(d.ResourceAttribute);
  } else if (h.type == EFI_HOB_TYPE_MEMORY_ALLOCATION && h.bytes.size() >= sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
    EFI_HOB_MEMORY_ALLOCATION a;
    std::memcpy(&a, h.bytes.data(), sizeof a);
    j.Key("base");
    j.Number(a.AllocDescriptor.MemoryBaseAddress);
    j.Key("size");
    j.Number(a.AllocDescriptor.MemoryLength);
    j.Key("memory_type");
    j.Number(a.AllocDescriptor.MemoryType);
  } else if (h.type == EFI_HOB_TYPE_GUID_EXTENSION) {
    j.Key("data");
    j.String(HexBytes(h.data(), h.dataSize()));
  }
}

void WriteHobs(JsonWriter &j, const TraceView &v) {
  j.Key("hobs");
  j.BeginArray();
  for (const auto &h : v.boot.hobs) {
    j.BeginObject();
    j.Key("type");
    j.Number(h.type);
    j.Key("guid");
    // The key stays and its value becomes null for types without a GUID, so type, guid, name and
    // length are present for every HOB; only the keys after them depend on the type.
    if (HobHasGuid(h.type))
      j.String(GuidToString(h.guid));
    else
      j.Null();
    j.Key("name");
    j.String(HobHasGuid(h.type) ? GuidName(h.guid) : std::string(HobTypeName(h.type)));
    j.Key("length");
    j.Number(h.length);
    WriteHobContent(j, h);
    j.EndObject();
  }
  j.EndArray();
}

void WriteInstallPeiMemory(JsonWriter &j, const TraceView &v) {
  j.Key("install_pei_memory");
  // Null says that the boot has no record of installed memory, which a base and length of 0 could
  // not express.
  if (!v.boot.installPeiMemory) {
    j.Null();
    return;
  }
  j.BeginObject();
  j.Key("base");
  j.Number(v.boot.installPeiMemory->base);
  j.Key("length");
  j.Number(v.boot.installPeiMemory->length);
  j.EndObject();
}

// The run's object lists the resets of every boot, a boot's object its own.
void WriteResets(JsonWriter &j, const TraceView &v) {
  j.Key("resets");
  j.BeginArray();
  for (size_t b = 0; b < v.run.boots.size(); ++b) {
    // With two boots, the object of boot 1 skips b = 0 and lists only its own resets, still
    // labelled with run index 1. The run's object skips nothing.
    if (!v.topLevel && b != v.index) continue;
    for (const auto &reset : v.run.boots[b].resets) {
      j.BeginObject();
      j.Key("boot");
      j.Number(b);
      WriteResetFieldsJson(j, reset);
      j.EndObject();
    }
  }
  j.EndArray();
}

// Null means there is no status at all. Writing 0 instead would read as a result that was really
// returned.
void WriteMemoryInitStatus(JsonWriter &j, const TraceView &v) {
  j.Key("memory_init_status");
  if (v.boot.memoryInitStatus)
    j.Number(*v.boot.memoryInitStatus);
  else
    j.Null();
}

void WriteDimms(JsonWriter &j, const TraceView &v) {
  j.Key("dimms");
  WriteDimmRecordsJson(j, v.boot.platform ? v.boot.platform->dimms : std::vector<DimmTraceRecord>{});
}

void WriteCompensation(JsonWriter &j, const TraceView &v) {
  // Without a machine the section leaves no trace. No key is written here, so
  // WriteCompensationJson has to supply it.
  if (v.boot.machine) WriteCompensationJson(j, ReadCompensationCodes(*v.boot.machine, kMcRegisterBase));
}

void WriteEnd(JsonWriter &j, const TraceView &v) {
  j.Key("end");
  j.String(v.boot.EndDescription());
  j.Key("elapsed_ps");
  j.Number(v.boot.endTime_ps);
}

void WriteSteps(JsonWriter &j, const TraceView &v) {
  j.Key("steps");
  j.BeginArray();
  for (const StepRecord &s : v.boot.steps) {
    j.BeginObject();
    j.Key("walk");
    j.Number(s.walk);
    j.Key("index");
    j.Number(s.index);
    j.Key("post_code");
    j.Number(s.postCode);
    j.Key("id");
    j.Number(s.id);
    j.Key("name");
    j.String(s.name);
    j.Key("empty");
    j.Bool(s.empty);
    j.Key("ran");
    j.Bool(s.ran);
    // An entry that did not run still holds result 0 and zero times from its defaults. Those keys
    // are left out so that it cannot be mistaken for one that ran and returned 0.
    if (s.ran) {
      j.Key("result");
      j.Number(s.result);
      // The difference is in picoseconds, and moving the point six places gives microseconds:
      // 1500000 ps is 1.5 us.
      j.Key("virtual_us");
      j.FixedPoint(s.end_ps - s.start_ps, 6);
    }
    j.EndObject();
  }
  j.EndArray();
}

void WriteRegisters(JsonWriter &j, const TraceView &v) {
  j.Key("registers");
  j.BeginArray();
  for (const RegisterValue &r : v.boot.registers) {
    j.BeginObject();
    j.Key("block");
    j.String(r.block);
    // A PCI address packs the bus from bit 20, the device in bits 15-19, the function in bits
    // 12-14 and the offset in the low 12 bits. 0xFB040 is bus 0, device 0x1F, function 3, offset
    // 0x40.
    if (std::strcmp(r.block, "pci") == 0) {
      j.Key("bus");
      j.Number(r.address >> 20);
      j.Key("dev");
      j.Number((r.address >> 15) & 0x1F);
      j.Key("fun");
      j.Number((r.address >> 12) & 7);
      j.Key("offset");
      j.Number(r.address & 0xFFF);
    } else if (std::strcmp(r.block, "private") == 0) {
      // Here the upper 16 bits are the port and the lower 16 the offset: 0x00AF0010 is port 0xAF,
      // offset 0x10.
      j.Key("port");
      j.Number(r.address >> 16);
      j.Key("offset");
      j.Number(r.address & 0xFFFF);
    } else {
      j.Key("offset");
      j.Number(r.address);
    }
    j.Key("width");
    j.Number(r.width);
    j.Key("value");
    j.Number(r.value);
    j.EndObject();
  }
  j.EndArray();
  j.Key("register_writes");
  j.BeginObject();
  for (const auto &[block, count] : v.boot.registerWrites) {
    j.Key(block);
    j.Number(count);
  }
  j.EndObject();
}

void WriteTestEngine(JsonWriter &j, const TraceView &v) {
  // A boot without a memory controller model gets no test_engine key, rather than counts of zero.
  if (!v.boot.hardware.mcModel) return;
  const MemoryController::TestCounts &c = v.boot.hardware.mcModel->testCounts;
  j.Key("test_engine");
  j.BeginObject();
  j.Key("runs");
  j.Number(c.runs);
  j.Key("failing_runs");
  j.Number(c.failingRuns);
  j.Key("per_channel");
  j.BeginArray();
  for (unsigned ch = 0; ch < 2; ++ch) {
    j.BeginObject();
    j.Key("channel");
    j.Number(ch);
    j.Key("runs");
    j.Number(c.channelRuns[ch]);
    j.Key("failing_runs");
    j.Number(c.channelFailingRuns[ch]);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

void WriteVirtualTime(JsonWriter &j, const TraceView &v) {
  j.Key("virtual_time_us");
  j.FixedPoint(v.boot.VirtualTimePs(), 6);
}

// The list keeps the address of each section and never drops it, so sections must have static
// lifetime. The gaps between ranks leave room to insert: chipset sits at 150 between 100 and 200.
const TraceSection kIdentity{100, "identity", WriteIdentity};
const TraceSection kChipset{150, "chipset", WriteChipset};
const TraceSection kPostCodes{200, "post_codes", WritePostCodes};
const TraceSection kStatusCodes{300, "status_codes", WriteStatusCodesAndPpis};
const TraceSection kHobs{400, "hobs", WriteHobs};
const TraceSection kInstallPeiMemory{500, "install_pei_memory", WriteInstallPeiMemory};
const TraceSection kResets{600, "resets", WriteResets};
const TraceSection kMemoryInitStatus{700, "memory_init_status", WriteMemoryInitStatus};
const TraceSection kDimms{800, "dimms", WriteDimms};
const TraceSection kCompensation{850, "compensation", WriteCompensation};
const TraceSection kEnd{900, "end", WriteEnd};
const TraceSection kSteps{1000, "steps", WriteSteps};
const TraceSection kRegisters{1100, "registers", WriteRegisters};
const TraceSection kTestEngine{1200, "test_engine", WriteTestEngine};
const TraceSection kVirtualTime{1300, "virtual_time_us", WriteVirtualTime};

void WriteObject(JsonWriter &j, const TraceView &view) {
  // Registration order across source files is not fixed by the language, so the order is settled
  // here, on a copy, by rank and then by name. The output stays the same whatever the link order.
  std::vector<const TraceSection *> sections = Sections();
  std::stable_sort(sections.begin(), sections.end(), [](const TraceSection *a, const TraceSection *b) {
    return a->rank() != b->rank() ? a->rank() < b->rank() : std::strcmp(a->name(), b->name()) < 0;
  });
  for (const TraceSection *s : sections) s->Write(j, view);
}

}  // namespace

// Only the name's pointer is stored, so the text must live as long as the section, as a string
// literal does.
TraceSection::TraceSection(int rank, const char *name, TraceSectionWriter write)
    : rank_(rank), name_(name), write_(write) {
  Sections().push_back(this);
}

std::string FormatTrace(const TraceRun &run) {
  JsonWriter j;
  // This return must come before the call of back(), which is undefined on an empty vector.
  if (run.boots.empty()) return "{}\n";
  j.BeginObject();
  WriteObject(j, {run.boots.back(), run.boots.size() - 1, run, true});
  if (run.multiBoot) {
    j.Key("boots");
    j.BeginArray();
    // The last boot appears twice, as the run's own keys and as the final element here, where
    // topLevel is false and boot_count and resets narrow to that boot.
    for (size_t b = 0; b < run.boots.size(); ++b) {
      j.BeginObject();
      WriteObject(j, {run.boots[b], b, run, false});
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
  return j.Text();
}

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
  // Unlisted values fall through to a generic word, so the result is never null. The strings are
  // literals and must not be freed.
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

// WriteHobs uses this to decide whether the guid field means anything. The GUID is a name for an
// extension or an allocation and the owner for a resource.
bool HobHasGuid(uint16_t type) {
  return type == EFI_HOB_TYPE_GUID_EXTENSION || type == EFI_HOB_TYPE_MEMORY_ALLOCATION ||
         type == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
}

}  // namespace sim
