// Named settings of the simulated platform: fault injection and model parameters a boot
// can be given (`premem-sim --sim NAME=VALUE`, BootOptions::simSettings). A device model
// declares each of its settings once, in its own file, with its default, its range, what
// it means and how it acts on the model:
//
//   const SimSetting<MemoryController> kQueueStuck{
//       "mc-command-queue-stuck", 0, 0, 1, "the command queue never reports done",
//       [](MemoryController &mc, uint64_t v) { mc.commandQueueStuck = v != 0; }};
//
// and whoever creates the model hands it the boot's values once it exists:
//
//   ApplySimSettings(machine.simSettings(), *mcModel);
//
// A setting the boot does not name leaves the model as it is, so the default written in
// the declaration is the model's own default. `premem-sim --sim help` prints the list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct SimSettingInfo {
  const char *name;        // lower case words joined by '-', the model's prefix first
  uint64_t defaultValue;
  uint64_t min, max;       // inclusive
  const char *meaning;
};

// The values a boot sets, by setting name.
using SimSettingValues = std::map<std::string, uint64_t, std::less<>>;

// Every declared setting, sorted by name; null when the name is not declared.
std::vector<const SimSettingInfo *> SimSettingList();
const SimSettingInfo *FindSimSetting(std::string_view name);
// Checks NAME=VALUE text against the declarations: false with a one-line reason when the
// name is unknown, the value is not a number or lies outside the setting's range.
bool ParseSimSetting(std::string_view text, std::string &name, uint64_t &value, std::string &error);
// One line per setting: name, default, range and meaning.
std::string FormatSimSettingHelp();

namespace detail {
void RegisterSimSetting(const SimSettingInfo *info);
}

template <class Model>
class SimSetting {
 public:
  using Apply = void (*)(Model &model, uint64_t value);
  SimSetting(const char *name, uint64_t defaultValue, uint64_t min, uint64_t max, const char *meaning, Apply apply)
      : info_{name, defaultValue, min, max, meaning}, apply_(apply) {
    detail::RegisterSimSetting(&info_);
    Declared().push_back(this);
  }
  SimSetting(const SimSetting &) = delete;
  SimSetting &operator=(const SimSetting &) = delete;

  const SimSettingInfo &info() const { return info_; }

  // Applies the values this model's settings have in `values`, in declaration order.
  static void ApplyAll(const SimSettingValues &values, Model &model) {
    for (const SimSetting *s : Declared())
      if (auto it = values.find(s->info_.name); it != values.end()) s->apply_(model, it->second);
  }

 private:
  static std::vector<const SimSetting *> &Declared() {
    static std::vector<const SimSetting *> declared;
    return declared;
  }
  SimSettingInfo info_;
  Apply apply_;
};

template <class Model>
void ApplySimSettings(const SimSettingValues &values, Model &model) {
  SimSetting<Model>::ApplyAll(values, model);
}

}  // namespace sim
