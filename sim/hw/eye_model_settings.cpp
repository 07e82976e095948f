// The eye's simulation settings (see eye_model.h for what they change). Applied when the
// board creates the eye, before its hidden parameters are drawn.
#include "sim/hw/eye_model.h"
#include "sim/hw/sim_settings.h"

namespace sim {

namespace {

const SimSetting<EyeModel> kEyeSeed{"eye-seed", 1, 0, UINT64_MAX,
                                    "seed of the hidden eye centres and widths, independent of --seed",
                                    [](EyeModel &eye, uint64_t v) { eye.seed = v; }};
const SimSetting<EyeModel> kEyeScale{"eye-scale", 100, 1, 400, "every eye's half-widths, in percent",
                                     [](EyeModel &eye, uint64_t v) { eye.scalePercent = static_cast<unsigned>(v); }};
const SimSetting<EyeModel> kEyeLenient{
    "eye-latch-lenient", 0, 0, 1, "lane register writes count at once, without the take-over pulse of 0x80",
    [](EyeModel &eye, uint64_t v) { eye.lenient = v != 0; }};

}  // namespace

}  // namespace sim
