/*
 * Takes a snapshot of the slots from the working memory context and prints it as a console table
 * or a JSON array. The capture checks the context's signature, then copies each slot's state, the
 * chosen profile's timings and a fresh decode result into plain records. Both writers work from
 * those records alone, so they need no access to the context and can run after it is gone.
 */
#include "sim/platform/dimm_trace.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "memory/config/spd_decode.h"
#include "memory/context.h"
#include "memory/memory_config.h"
#include "sim/platform/json.h"

namespace sim {

namespace {

// What decoding the slot returned, from a scratch copy of the context so that the live
// one is left alone (decoding reads only the context and the slot's image). None for a
// slot the step did not decode: not listed, or behind a module that ended the step.
std::optional<uint32_t> DecodeResult(const MemInitContext &context, int channel, int dimm) {
  const INT32 slotStatus = context.Settings.ChannelInputs[channel].Dimms[dimm].Status;
  // The configured input status is tested first: a slot that is neither enabled nor disabled there
  // was not up for decoding, whatever the results say. The next test drops slots whose resulting
  // state is absent.
  if (slotStatus != DimmSlotEnabled && slotStatus != DimmSlotDisabled) return std::nullopt;
  if (context.Results.ChannelStates[channel].Dimms[dimm].Status == SlotAbsent) return std::nullopt;
  auto scratch = std::make_unique<MemInitContext>();
  // The copy is bytewise, so decoding writes its slot state into the scratch object, which is
  // freed on return. A pointer held in the context would still refer to the same target as in the
  // live one.
  std::memcpy(scratch.get(), &context, sizeof(MemInitContext));
  return CheckDimmSpd(scratch.get(), 0, static_cast<UINT32>(channel), static_cast<UINT32>(dimm));
}

}  // namespace

std::vector<DimmTraceRecord> CaptureDimmRecords(const MemInitContext *context) {
  std::vector<DimmTraceRecord> out;
  // Nothing past the signature is read until it matches, since other memory cannot be interpreted
  // as a context. The caller then gets an empty list, not four blank records.
  if (context == nullptr || context->Signature != MemInitContextSignature) return out;
  const MemInitResults &results = context->Results;
  for (int c = 0; c < static_cast<int>(MaxChannels); ++c) {
    for (int d = 0; d < static_cast<int>(MaxDimmsPerChannel); ++d) {
      const DimmState &s = results.ChannelStates[c].Dimms[d];
      DimmTraceRecord r;
      r.channel = c;
      r.dimm = d;
      r.status = s.Status;
      // This decodes the slot again at capture time, while the fields below come from the live
      // context as the memory step left them.
      r.result = DecodeResult(*context, c, d);
      r.dramType = s.DramType;
      r.moduleType = s.ModuleType;
      r.sizeMb = s.SizeMb;
      r.ranks = s.RankCount;
      r.deviceWidth = s.DeviceWidth;
      r.bankGroups = s.BankGroups;
      r.banksPerGroup = s.BanksPerGroup;
      r.rows = s.RowCount;
      r.columns = s.ColumnCount;
      r.ecc = s.EccCapable != 0;
      // The period and data rate are single values for the whole system, so they are copied only
      // to slots in use. Absent and disabled slots keep 0 in both.
      if (s.Status == SlotPresent) {
        r.tckFs = results.Tck;
        r.dataRate = results.DataRate;
      }
      const UINT8 selected = ConfigU8(context->Settings.Config, MC_OFFSET_TIMING_PROFILE);
      // The configured profile indexes the timings array below, so a value at or above the profile
      // count falls back to the SPD profile. The record keeps the profile used, not the one asked
      // for.
      r.profile = selected < TimingProfileCount ? selected : static_cast<UINT8>(TimingProfileSpd);
      const TimingSet &t = s.Timings[r.profile];
      // The values are matched to the record's members by position, and those members share one
      // type. A swapped pair would therefore compile and show up under the wrong name, so keep
      // this order in step with the struct.
      r.timings = {t.TckFs, t.Tcl, t.Tcwl, t.TrcdTrp, t.Tras, t.Trfc, t.Trefi, t.Twr, t.Trtp, t.Trrd, t.Tfaw, t.Twtr,
               t.TrrdL, t.TrrdS, t.TwtrL, t.TwtrS};
      out.push_back(r);
    }
  }
  return out;
}

const char *SlotStatusName(uint32_t status) {
  switch (status) {
    case SlotAbsent: return "absent";
    case SlotDisabled: return "disabled";
    case SlotPresent: return "present";
    case SlotDecoding: return "decoding";
  }
  // Reached for a value outside the listed states, so a corrupt status still prints.
  return "unknown";
}

const char *DramTypeName(uint32_t type) {
  switch (type) {
    case DramTypeDdr4: return "DDR4";
    case DramTypeDdr3: return "DDR3";
    case DramTypeLpddr3: return "LPDDR3";
  }
  return "unknown";
}

std::string FormatDimmTable(const std::vector<DimmTraceRecord> &records) {
  std::string out =
      "CH DIMM status   res type    mod   size MB rk  xW  banks    rows  cols ECC   tCK fs   MT/s "
      " CL CWL RCD/RP RAS  RFC  REFI  WR RTP   RRD FAW   WTR\n";
  char line[256];
  for (const DimmTraceRecord &r : records) {
    // The dash stays for a slot that was not decoded, which keeps it apart from a decode that
    // returned 0.
    char result[8] = "-";
    if (r.result) std::snprintf(result, sizeof result, "%u", *r.result);
    // Only present and disabled slots get the full row; the others have no module data worth
    // showing and end after the result column. A disabled slot shows 0 for tCK and MT/s, because
    // the capture left them unset.
    if (r.status != SlotPresent && r.status != SlotDisabled) {
      std::snprintf(line, sizeof line, "%2d %4d %-8s %3s\n", r.channel, r.dimm, SlotStatusName(r.status), result);
    } else {
      // DDR4 has two tRRD and two tWTR values (same/other bank group): shown as L/S.
      char rrd[16], wtr[16];
      if (r.dramType == DramTypeDdr4) {
        std::snprintf(rrd, sizeof rrd, "%u/%u", r.timings.trrdL, r.timings.trrdS);
        std::snprintf(wtr, sizeof wtr, "%u/%u", r.timings.twtrL, r.timings.twtrS);
      } else {
        std::snprintf(rrd, sizeof rrd, "%u", r.timings.trrd);
        std::snprintf(wtr, sizeof wtr, "%u", r.timings.twtr);
      }
      char banks[16];
      // Shown as groups by banks per group: 4 groups of 4 banks print as 4x4.
      std::snprintf(banks, sizeof banks, "%ux%u", r.bankGroups, r.banksPerGroup);
      std::snprintf(line, sizeof line,
                    "%2d %4d %-8s %3s %-7s %3u %9u %2u x%-2u %6s %7u %5u %-3s %8u %6u %3u %3u %6u %3u %4u %5u %3u %3u %5s "
                    "%3u %5s\n",
                    r.channel, r.dimm, SlotStatusName(r.status), result, DramTypeName(r.dramType), r.moduleType,
                    r.sizeMb, r.ranks, r.deviceWidth, banks, r.rows, r.columns, r.ecc ? "yes" : "no", r.tckFs,
                    r.dataRate, r.timings.tcl, r.timings.tcwl, r.timings.trcdTrp, r.timings.tras, r.timings.trfc, r.timings.trefi, r.timings.twr,
                    r.timings.trtp, rrd, r.timings.tfaw, wtr);
    }
    out += line;
  }
  return out;
}

// Unlike the table, this writes the full set of keys for every record, absent slots included, so a
// reader can rely on the keys being there.
void WriteDimmRecordsJson(JsonWriter &j, const std::vector<DimmTraceRecord> &records) {
  j.BeginArray();
  for (const DimmTraceRecord &r : records) {
    j.BeginObject();
    j.Key("channel");
    j.Number(r.channel);
    j.Key("dimm");
    j.Number(r.dimm);
    j.Key("status");
    j.String(SlotStatusName(r.status));
    j.Key("result");
    if (r.result)
      j.Number(*r.result);
    else
      j.Null();
    j.Key("dram_type");
    j.String(DramTypeName(r.dramType));
    j.Key("module_type");
    j.Number(r.moduleType);
    j.Key("size_mb");
    j.Number(r.sizeMb);
    j.Key("ranks");
    j.Number(r.ranks);
    j.Key("device_width");
    j.Number(r.deviceWidth);
    j.Key("bank_groups");
    j.Number(r.bankGroups);
    j.Key("banks_per_group");
    j.Number(r.banksPerGroup);
    j.Key("rows");
    j.Number(r.rows);
    j.Key("columns");
    j.Number(r.columns);
    j.Key("ecc");
    j.Bool(r.ecc);
    j.Key("tck_fs");
    j.Number(r.tckFs);
    j.Key("data_rate");
    j.Number(r.dataRate);
    j.Key("profile");
    j.Number(r.profile);
    j.Key("timings");
    j.BeginObject();
    // The tck_fs in this nested object is the profile's own period, while the outer tck_fs is the
    // one the system chose. All tRRD and tWTR variants are written for every DRAM type, where the
    // table picks those that fit the type.
    const std::pair<const char *, uint32_t> fields[] = {
        {"tck_fs", r.timings.tckFs}, {"tcl", r.timings.tcl},   {"tcwl", r.timings.tcwl}, {"trcd_trp", r.timings.trcdTrp},
        {"tras", r.timings.tras},    {"trfc", r.timings.trfc}, {"trefi", r.timings.trefi}, {"twr", r.timings.twr},
        {"trtp", r.timings.trtp},    {"trrd", r.timings.trrd}, {"tfaw", r.timings.tfaw}, {"twtr", r.timings.twtr},
        {"trrd_l", r.timings.trrdL}, {"trrd_s", r.timings.trrdS}, {"twtr_l", r.timings.twtrL}, {"twtr_s", r.timings.twtrS},
    };
    for (const auto &[key, value] : fields) {
      j.Key(key);
      j.Number(value);
    }
    j.EndObject();
    j.EndObject();
  }
  j.EndArray();
}

}  // namespace sim
