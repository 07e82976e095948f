/*
 * Classifies the chipset by looking up the LPC bridge's device id in three tables of id runs, then
 * its revision in the stepping table that belongs to the matching run list. Series, generation and
 * stepping are separate lookups over the same tables, and the port counts build on the first two.
 * An id or revision that is not listed gives the unknown code or 0.
 */
#include "chipset/chipset_id.h"

#include "base/base.h"

namespace {

// An inclusive run of device ids.
struct IdRun {
  UINT16 First;
  UINT16 Last;
};

// 0xA2C0 and 0xA2D0 sit right beside second-generation ids but belong here, so the runs of the two
// lists must not be merged across them. No id may appear in two lists.
constexpr IdRun kDesktopGen1[] = {
    {0xA141, 0xA14B}, {0xA14D, 0xA14E}, {0xA150, 0xA154}, {0xA156, 0xA156}, {0xA2C0, 0xA2C0}, {0xA2D0, 0xA2D0},
};
constexpr IdRun kDesktopGen2[] = {
    {0xA2C1, 0xA2C1}, {0xA2C3, 0xA2CA}, {0xA2CE, 0xA2CF}, {0xA2D1, 0xA2D4},
};
constexpr IdRun kLowPower[] = {
    {0x9D41, 0x9D43}, {0x9D46, 0x9D46}, {0x9D48, 0x9D48}, {0x9D4B, 0x9D4B},
    {0x9D4E, 0x9D4E}, {0x9D50, 0x9D53}, {0x9D56, 0x9D56}, {0x9D58, 0x9D58},
};

template <UINTN N>
bool InList(const IdRun (&List)[N], UINT16 DeviceId) {
  for (UINTN i = 0; i < N; ++i) {
    if (DeviceId >= List[i].First && DeviceId <= List[i].Last) return true;
  }
  return false;
}

struct RevisionCode {
  UINT8 Revision;
  UINT8 Code;
};

constexpr RevisionCode kDesktopGen1Steppings[] = {
    {0x10, CHIPSET_STEPPING_DESKTOP_G1_A0},
    {0x20, CHIPSET_STEPPING_DESKTOP_G1_B0},
    {0x30, CHIPSET_STEPPING_DESKTOP_G1_C0},
    {0x31, CHIPSET_STEPPING_DESKTOP_G1_D0},
};
constexpr RevisionCode kDesktopGen2Steppings[] = {
    {0x00, CHIPSET_STEPPING_DESKTOP_G2_A0},
};
constexpr RevisionCode kLowPowerSteppings[] = {
    {0x10, CHIPSET_STEPPING_LOW_POWER_B0},
    {0x11, CHIPSET_STEPPING_LOW_POWER_B1},
    {0x20, CHIPSET_STEPPING_LOW_POWER_C0},
    {0x21, CHIPSET_STEPPING_LOW_POWER_C1},
};

// Needs an exact match, with no rounding to a nearby stepping: revision 0x11 gives 0x24 from the
// low-power list but 0x41, unknown, from the first desktop list.
template <UINTN N>
UINT8 SteppingFor(const RevisionCode (&List)[N], UINT8 Revision) {
  for (UINTN i = 0; i < N; ++i) {
    if (List[i].Revision == Revision) return List[i].Code;
  }
  return CHIPSET_STEPPING_UNKNOWN;
}

UINT16 LpcDeviceId() { return PciRead16(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, 0x02); }
UINT8 LpcRevisionId() { return PciRead8(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, 0x08); }

}  // namespace

UINT8 GetChipsetSeries() {
  const UINT16 id = LpcDeviceId();
  if (InList(kDesktopGen1, id) || InList(kDesktopGen2, id)) return CHIPSET_SERIES_DESKTOP;
  if (InList(kLowPower, id)) return CHIPSET_SERIES_LOW_POWER;
  return CHIPSET_SERIES_UNKNOWN;
}

// Low-power parts share generation 1 with the first desktop list, so generation alone does not
// identify a table; pair it with the series.
UINT8 GetChipsetGeneration() {
  const UINT16 id = LpcDeviceId();
  if (InList(kDesktopGen1, id) || InList(kLowPower, id)) return CHIPSET_GENERATION_1;
  if (InList(kDesktopGen2, id)) return CHIPSET_GENERATION_2;
  return CHIPSET_GENERATION_UNKNOWN;
}

// The device id must pick the list first, because revisions repeat: 0x10 means 0x01 on desktop
// generation 1 and 0x23 on low power.
UINT8 GetChipsetSteppingCode() {
  const UINT16 id = LpcDeviceId();
  const UINT8 revision = LpcRevisionId();
  if (InList(kDesktopGen1, id)) return SteppingFor(kDesktopGen1Steppings, revision);
  if (InList(kDesktopGen2, id)) return SteppingFor(kDesktopGen2Steppings, revision);
  if (InList(kLowPower, id)) return SteppingFor(kLowPowerSteppings, revision);
  return CHIPSET_STEPPING_UNKNOWN;
}

// This is the one place that checks the vendor id; the other getters go by device id alone.
UINT8 IsSupportedChipset() {
  if (PciRead16(LPC_BUS, LPC_DEVICE, LPC_FUNCTION, 0x00) != CHIPSET_VENDOR_ID) return 0;
  const UINT16 id = LpcDeviceId();
  return (InList(kDesktopGen1, id) || InList(kDesktopGen2, id) || InList(kLowPower, id)) ? 1 : 0;
}

UINT8 GetMaxRootPorts() {
  const UINT8 series = GetChipsetSeries();
  if (series == CHIPSET_SERIES_DESKTOP) {
    const UINT8 generation = GetChipsetGeneration();
    if (generation == CHIPSET_GENERATION_1) return 20;
    if (generation == CHIPSET_GENERATION_2) return 24;
    return 0;
  }
  if (series == CHIPSET_SERIES_LOW_POWER) return 12;
  return 0;
}

UINT8 GetMaxSataPorts() {
  const UINT8 series = GetChipsetSeries();
  if (series == CHIPSET_SERIES_DESKTOP) return 8;
  if (series == CHIPSET_SERIES_LOW_POWER) return 3;
  return 0;
}
