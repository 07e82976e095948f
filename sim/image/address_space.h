// This process's address space as the image runner needs it. The runner maps the image
// at its link address in this process too (read-only), because the Foundation and the
// platform read what the module hands them by pointer (PPI and notify descriptors,
// GUIDs, status-code data), and much of that is the image's constant data. The kernel
// puts the main stack of a 32-bit process at a random place in the top 8 MB of the
// address space, where the images are linked; when it lands over the image's range the
// program runs itself again, and the stack lands elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/image/module_image.h"

namespace sim {

struct MappedRange {
  uint64_t start, end;
  bool executable;
  std::string name;  // "[stack]", a file, or empty
};
std::vector<MappedRange> ProcessMappings();

// True when nothing in this process occupies the image's range and the main stack lies
// below it (a mapping just under the stack would stop the stack from growing).
bool ImageRangeFree(const ModuleImage &image, std::string *why = nullptr);

// Returns true when the range is free; otherwise runs this program again with the same
// arguments (at most a few times, counted in an environment variable) and, when that
// does not help either (address-space randomisation off?), returns false with `why`.
bool MakeRoomForImage(const ModuleImage &image, char **argv, std::string &why);

}  // namespace sim
