/*
 * Parses the kernel's list of this process's mappings and decides from it whether the image can be
 * mapped at its link address. MakeRoomForImage asks ImageRangeFree first; if the range is taken,
 * it counts a try in the environment, makes sure randomisation is on and executes the program
 * anew, so that a new layout is drawn. The count travels in the environment because nothing in
 * memory outlives the exec.
 */
#include "sim/image/address_space.h"

#include <sys/personality.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {
constexpr const char *kTriesVariable = "PREMEM_IMAGE_ROOM_TRIES";
constexpr int kMaxTries = 24;  // each try fails with a probability of at most 1/4

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

std::vector<MappedRange> ProcessMappings() {
  std::vector<MappedRange> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream f(line);
    std::string range, perms, offset, device, inode, name;
    if (!(f >> range >> perms >> offset >> device >> inode)) continue;
    std::getline(f >> std::ws, name);
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    MappedRange r;
    r.start = std::stoull(range.substr(0, dash), nullptr, 16);
    r.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    r.executable = perms.size() > 2 && perms[2] == 'x';
    r.name = name;
    out.push_back(r);
  }
  return out;
}

bool ImageRangeFree(const ModuleImage &image, std::string *why) {
  const uint64_t low = image.Low(), high = image.High();
  for (const MappedRange &r : ProcessMappings()) {
    // Both ranges are half-open: a mapping that ends exactly at low, or starts exactly at high,
    // does not overlap.
    const bool overlaps = r.start < high && low < r.end;
    const bool stackAbove = r.name == "[stack]" && r.end > low;
    if (overlaps || stackAbove) {
      if (why)
        *why = "the image's range " + Hex(low) + "-" + Hex(high) + " is taken by " +
               (r.name.empty() ? std::string("a mapping") : r.name) + " at " + Hex(r.start) + "-" + Hex(r.end);
      return false;
    }
  }
  return true;
}

bool MakeRoomForImage(const ModuleImage &image, char **argv, std::string &why) {
  if (ImageRangeFree(image, &why)) return true;
  std::ifstream randomize("/proc/sys/kernel/randomize_va_space");
  // The 2 only matters when the file cannot be read: the test below then fails and the restarts
  // are still tried.
  int systemWide = 2;
  if (randomize >> systemWide && systemWide == 0) {
    why += " (address-space randomisation is off on this system, so the stack stays there)";
    return false;
  }
  const char *tries = std::getenv(kTriesVariable);
  const int done = tries ? std::atoi(tries) : 0;
  if (done >= kMaxTries) {
    why += " after " + std::to_string(done) + " restarts";
    return false;
  }
  setenv(kTriesVariable, std::to_string(done + 1).c_str(), 1);
  // A debugger or setarch -R turns randomisation off for this program only: back on.
  const int persona = personality(0xFFFFFFFF);
  // The persona is kept across execv, so it has to be changed before that call.
  if (persona != -1 && (persona & ADDR_NO_RANDOMIZE)) personality(persona & ~ADDR_NO_RANDOMIZE);
  // execv discards whatever stdio still holds in its buffers.
  std::fflush(nullptr);
  execv("/proc/self/exe", argv);
  // Reached only when execv fails; on success it does not return.
  why = "cannot run this program again: " + why;
  return false;
}

}  // namespace sim
