// The DRAM channel's eye on the board: the memory type, ranks and check-bit lane of the
// modules seated on it (their SPD, as the EEPROMs or the platform's image table hold it),
// and the eye's part of the JSON trace (the eye-* settings are the model's own:
// sim/hw/eye_model_settings.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class DramDevices;
class EyeModel;
class JsonWriter;
class Platform;
struct EyeFit;

// Tells the eye what the board's enabled slots carry.
void ConfigureEyeFromModules(Platform &platform, EyeModel &eye);
// The eye and the DRAM devices together: the eye reads each DDR4 device's VrefDQ from them,
// hands them a rank its command point lost, and hears when a rank is initialised.
void ConnectEyeToDram(EyeModel &eye, DramDevices &dram);
// One line for the boot summary: seed, scale, take-overs, and per quantity the largest
// distance of a position from its centre.
std::string FormatEyeSummary(uint64_t seed, unsigned scalePercent, size_t takeOvers, const std::vector<EyeFit> &fit);
// {"seed", "scale", "fit": [records]} (keys that do not apply to a record are left out).
void WriteEyeJson(JsonWriter &json, uint64_t seed, unsigned scalePercent, const std::vector<EyeFit> &fit);

}  // namespace sim
