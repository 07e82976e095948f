/*
 * Reads what the module reports about the board's chipset and builds the list of a boot's resets,
 * then turns both into text or JSON. The identity comes from running the module's functions
 * against a scratch machine. For resets, the listener that PrepareResetListener puts into the
 * platform stamps each call with the machine's time, and MergeResets later uses those times to
 * give every reset the calls that led up to it.
 */
#include "sim/platform/chipset_trace.h"

#include <algorithm>
#include <cstdio>

#include "base/base.h"
#include "chipset/chipset_id.h"
#include "guids.h"
#include "services/reset.h"
#include "sim/hw/reset_control.h"
#include "sim/pei/guard.h"

namespace sim {

namespace {

// The time stored with the type is what MergeResets matches against the resets. Without a current
// platform the call is dropped, and the caller still gets success.
EFI_STATUS EFIAPI RecordResetListenerCall(UINT32 type) {
  if (Platform *p = CurrentPlatform()) p->resetListenerCalls.push_back({type, p->machine().NowPs()});
  return EFI_SUCCESS;
}

const ResetListenerPpi kRecordingListener = {RecordResetListenerCall};

std::string Hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace

// The module's functions run on a copy of the LPC bridge's identity, so that asking
// leaves the boot's machine (its log, time, triggers) untouched.
ChipsetIdentity ReadChipsetIdentity(Machine &machine) {
  ChipsetIdentity id;
  const uint16_t vendor = static_cast<uint16_t>(machine.Peek(Space::Pci, PciConfigAddress(0, 31, 0, 0x00), 2));
  id.deviceId = static_cast<uint16_t>(machine.Peek(Space::Pci, PciConfigAddress(0, 31, 0, 0x02), 2));
  id.revision = static_cast<uint8_t>(machine.Peek(Space::Pci, PciConfigAddress(0, 31, 0, 0x08), 1));
  Machine copy(machine.Seed());
  // A vendor id of 0xFFFF is what PCI reads give where no function exists. The copy then gets no
  // bridge either, so the module's functions meet the same absence as on the real board.
  if (vendor != 0xFFFF) copy.AddPciFunction(0, 31, 0, vendor, id.deviceId, id.revision);
  // The scope has to outlive the CallModule below, because it is what directs the module's
  // accesses to the copy.
  MachineScope scope(copy);
  CallModule([&] {
    id.series = GetChipsetSeries();
    id.generation = GetChipsetGeneration();
    id.steppingCode = GetChipsetSteppingCode();
    id.supported = IsSupportedChipset();
    id.maxRootPorts = GetMaxRootPorts();
    id.maxSataPorts = GetMaxSataPorts();
  });
  return id;
}

std::string FormatChipsetIdentity(const ChipsetIdentity &id) {
  return "device " + Hex(id.deviceId, 4) + " revision " + Hex(id.revision, 2) + ": series " +
         std::to_string(id.series) + ", generation " + std::to_string(id.generation) + ", stepping code " +
         Hex(id.steppingCode, 2) + (id.supported ? ", supported" : ", not supported") + ", " +
         std::to_string(id.maxRootPorts) + " root ports, " + std::to_string(id.maxSataPorts) + " SATA ports";
}

// Writes a complete object, so the caller supplies the key before it; WriteResetFieldsJson instead
// adds keys to an object that is already open.
void WriteChipsetJson(JsonWriter &j, const ChipsetIdentity &id) {
  j.BeginObject();
  j.Key("device_id");
  j.Number(id.deviceId);
  j.Key("revision");
  j.Number(id.revision);
  j.Key("series");
  j.Number(id.series);
  j.Key("generation");
  j.Number(id.generation);
  j.Key("stepping_code");
  j.Number(id.steppingCode);
  j.Key("supported");
  j.Bool(id.supported != 0);
  j.Key("max_root_ports");
  j.Number(id.maxRootPorts);
  j.Key("max_sata_ports");
  j.Number(id.maxSataPorts);
  j.EndObject();
}

// The descriptor points at the listener inside the platform, so the platform must stay at its
// address while the PPI is installed. The terminate flag makes this single descriptor a whole
// list.
void PrepareResetListener(Platform &p) {
  p.resetListener = kRecordingListener;
  p.resetListenerPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ResetListenerPpiGuid,
                        &p.resetListener};
}

// Listener calls must arrive in time order, since one index walks them only forward. With resets
// at 100 and 300 and calls at 90, 100 and 250, the first reset gets two calls and the second gets
// one. Calls after the last reset go to no record.
std::vector<ResetRecord> MergeResets(std::vector<ResetRecord> resets, const std::vector<HardwareReset> &hardware,
                                     const std::vector<std::pair<uint32_t, uint64_t>> &listenerCalls) {
  for (const HardwareReset &h : hardware) {
    // A hardware reset has no service status to report, so it is recorded as a success; its
    // listeners are filled in by the loop below.
    ResetRecord r{h.type, EFI_SUCCESS, {}, false, h.time_ps, h.source, h.value, h.globalEnable};
    resets.push_back(std::move(r));
  }
  // The sort must be stable: service calls come first in the vector, so at equal times the service
  // call stays ahead of the hardware reset and takes the listener calls.
  std::stable_sort(resets.begin(), resets.end(),
                   [](const ResetRecord &a, const ResetRecord &b) { return a.time_ps < b.time_ps; });
  size_t next = 0;
  for (ResetRecord &r : resets) {
    while (next < listenerCalls.size() && listenerCalls[next].second <= r.time_ps)
      r.listeners.push_back(listenerCalls[next++].first);
  }
  return resets;
}

const char *ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold: return "cold";
    case EfiResetWarm: return "warm";
    case EfiResetShutdown: return "shutdown";
    case EfiResetPlatformSpecific: return "platform-specific";
  }
  // Reached for a number outside the four enumerators, which the switch lets through.
  return "unknown";
}

void WriteResetFieldsJson(JsonWriter &j, const ResetRecord &reset) {
  j.Key("source");
  j.String(reset.source);
  j.Key("type");
  j.String(ResetTypeName(reset.type));
  j.Key("status");
  j.Number(reset.status);
  j.Key("value");
  j.Number(reset.value);
  j.Key("global_enable");
  j.Bool(reset.globalEnable);
  j.Key("listeners");
  j.BeginArray();
  for (uint32_t t : reset.listeners) j.Number(t);
  j.EndArray();
}

}  // namespace sim
