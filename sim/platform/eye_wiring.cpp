/*
 * Tells the eye model which modules are fitted, joins it to the DRAM devices and reports its
 * results. The population comes from the SPD bytes of the slots that the policy leaves on. The
 * hooks then carry VrefDQ codes and lost ranks between the model and the devices, and completed
 * initialisation back. The fit is written as one summary line or as JSON.
 */
#include "sim/platform/eye_wiring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "guids.h"
#include "memory/memory_config.h"
#include "sim/hw/dram_devices.h"
#include "sim/hw/eye_model.h"
#include "sim/platform/json.h"
#include "sim/platform/trace.h"
#include "sim/platform/platform.h"

namespace sim {

namespace {

constexpr uint8_t kSpdDdr3 = 0x0B, kSpdDdr4 = 0x0C, kSpdLpddr3 = 0x0F, kSpdLpddr3Ddr3Layout = 0xF1;

struct Module {
  uint32_t dramType;
  unsigned ranks;
  bool checkBits;
};

std::optional<Module> Decode(const SpdImage &spd) {
  switch (spd[2]) {
    case kSpdDdr4:
    case kSpdLpddr3:  // DDR4 layout: ranks in byte 12, bus-width extension in byte 13
      // Bits 5:3 hold the rank count less one, and an extension field of 1 means check bits: byte
      // 12 of 0x08 gives two ranks, byte 13 of 0x0B gives check bits.
      return Module{spd[2] == kSpdDdr4 ? EyeModel::kDdr4 : EyeModel::kLpddr3, ((spd[12] >> 3) & 7) + 1u,
                    ((spd[13] >> 3) & 3) == 1};
    case kSpdDdr3:
    case kSpdLpddr3Ddr3Layout:  // DDR3 layout: ranks in byte 7, extension in byte 8
      return Module{spd[2] == kSpdDdr3 ? EyeModel::kDdr3 : EyeModel::kLpddr3, ((spd[7] >> 3) & 7) + 1u,
                    ((spd[8] >> 3) & 3) == 1};
    default:
      // The caller treats an unknown memory type like an empty slot.
      return std::nullopt;
  }
}

}  // namespace

void ConfigureEyeFromModules(Platform &p, EyeModel &eye) {
  uint8_t ranks[EyeModel::kChannels] = {0, 0};
  std::optional<uint32_t> type;
  bool checkBits = false;
  for (unsigned c = 0; c < EyeModel::kChannels; c++) {
    const uint8_t code = p.policy().GetU8(MemoryConfigGuid, MC_OFFSET_SLOT_CODES + c);  // 1, 2: a DIMM off; 3 both
    for (unsigned d = 0; d < 2; d++) {
      // A code other than 1, 2 or 3 leaves both DIMMs on.
      if (code == 3 || (code == 1 && d == 0) || (code == 2 && d == 1)) continue;
      const unsigned slot = 2 * c + d;
      const uint8_t address = p.policy().GetU8(HostBridgePreMemConfigGuid, HB_OFFSET_SPD_ADDRESSES + slot);
      std::optional<Module> m;
      if (address == 0) {
        m = Decode(p.spdImageTable[slot]);
      } else if (auto it = p.eeproms.find(address); it != p.eeproms.end()) {
        m = Decode(it->second.bytes);
      }
      if (!m) continue;
      // The first module found sets the type for the whole system, while check bits count as
      // fitted once one module has them.
      if (!type) type = m->dramType;
      checkBits = checkBits || m->checkBits;
      // Each DIMM owns two bits of its channel's mask: a dual-rank DIMM 1 sets bits 2 and 3,
      // giving 0x0C. Ranks beyond the second are not recorded.
      for (unsigned r = 0; r < m->ranks && r < 2; r++) ranks[c] = static_cast<uint8_t>(ranks[c] | (1u << (2 * d + r)));
    }
  }
  // With no module found, the type defaults to DDR4 and both masks stay 0.
  eye.SetPopulation(type.value_or(EyeModel::kDdr4), ranks, checkBits);
}

void ConnectEyeToDram(EyeModel &eye, DramDevices &dram) {
  // The hooks capture both objects by reference and own neither, so each must stay alive for as
  // long as the other may call it. An empty answer here means the rank is missing or is not DDR4.
  eye.vrefDqCode = [&dram](unsigned channel, unsigned rank, unsigned lane) -> std::optional<uint8_t> {
    const DramGeometry *g = dram.Geometry(channel, rank);
    if (!g || g->kind != DramKind::Ddr4) return std::nullopt;
    return dram.VrefDq(channel, rank, lane);
  };
  eye.loseRank = [&dram](unsigned channel, unsigned rank) {
    // A rank that is not initialised has nothing to lose, so it is not marked.
    if (dram.Initialised(channel, rank)) dram.MarkLost(channel, rank, "command point outside the command eye");
  };
  dram.onInitialised = [&eye](unsigned channel, unsigned rank) { eye.OnDramInitialised(channel, rank); };
}

std::string FormatEyeSummary(uint64_t seed, unsigned scalePercent, size_t takeOvers, const std::vector<EyeFit> &fit) {
  std::string out = "Eye: seed " + std::to_string(seed) + ", scale " + std::to_string(scalePercent) + " %, " +
                    std::to_string(takeOvers) + " lane take-overs; farthest from centre:";
  // Holds one entry per quantity in order of first appearance, with its largest distance either
  // way: offsets of -2.0 and 3.0 from the centre print as 3.0.
  std::vector<std::pair<std::string, double>> worst;
  for (const EyeFit &f : fit) {
    const double d = std::fabs(f.position - f.centre);
    auto it = std::find_if(worst.begin(), worst.end(), [&](const auto &w) { return w.first == f.quantity; });
    if (it == worst.end())
      worst.push_back({f.quantity, d});
    else
      it->second = std::max(it->second, d);
  }
  char buf[64];
  for (const auto &[quantity, d] : worst) {
    std::snprintf(buf, sizeof buf, " %s %.1f", quantity.c_str(), d);
    out += buf;
  }
  return out;
}

void WriteEyeJson(JsonWriter &j, uint64_t seed, unsigned scalePercent, const std::vector<EyeFit> &fit) {
  j.BeginObject();
  j.Key("seed");
  j.Number(seed);
  j.Key("scale");
  j.Number(scalePercent);
  j.Key("fit");
  j.BeginArray();
  for (const EyeFit &f : fit) {
    j.BeginObject();
    j.Key("quantity");
    j.String(f.quantity);
    auto index = [&](const char *key, int v) {
      // A negative index means that it does not apply to this quantity, so its key is omitted; the
      // unsigned cast below would turn it into a huge number.
      if (v < 0) return;
      j.Key(key);
      j.Number(static_cast<uint64_t>(v));
    };
    index("channel", f.channel);
    index("rank", f.rank);
    index("lane", f.lane);
    index("bit", f.bit);
    index("device", f.device);
    j.Key("position");
    j.Real(f.position);
    j.Key("centre");
    j.Real(f.centre);
    // An edge that is not known has no key at all, rather than a null.
    if (f.edgeLow) {
      j.Key("edge_low");
      j.Real(*f.edgeLow);
    }
    if (f.edgeHigh) {
      j.Key("edge_high");
      j.Real(*f.edgeHigh);
    }
    j.Key("unit");
    j.String(f.unit);
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

namespace {

void WriteEye(JsonWriter &json, const TraceView &view) {
  json.Key("eye");
  WriteEyeJson(json, view.boot.eye.seed, view.boot.eye.scalePercent, view.boot.eye.fit);
}
const TraceSection kEye{2100, "eye", WriteEye};

}  // namespace

}  // namespace sim
