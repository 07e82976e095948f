#include "sim/platform/ppi_calls.h"

#include <sstream>

#include "base/base.h"
#include "chipset/coprocessor_ppi.h"
#include "chipset/coprocessor_regs.h"
#include "guids.h"
#include "sim/hw/number.h"
#include "sim/platform/trace.h"

namespace sim {

namespace {

struct CallEntry {
  const char *name;
  const char *arguments;  // as the help shows them
  const char *help;
  size_t minArgs, maxArgs;
  uint64_t maxArg;  // largest value an argument may have
  void (*run)(const std::vector<uint64_t> &args, PpiCallRecord &record);
};

const CoprocessorMessagingPpi *LocateCoprocessorPpi(PpiCallRecord &record) {
  void *ppi = nullptr;
  record.status = PeiServicesLocatePpi(&CoprocessorMessagingPpiGuid, 0, nullptr, &ppi);
  return record.status == EFI_SUCCESS ? static_cast<const CoprocessorMessagingPpi *>(ppi) : nullptr;
}

void CoprocessorStatus(const std::vector<uint64_t> &, PpiCallRecord &record) {
  if (const CoprocessorMessagingPpi *ppi = LocateCoprocessorPpi(record)) {
    UINT32 status = 0;
    record.status = ppi->GetStatus(&status);
    if (record.status == EFI_SUCCESS) record.out.push_back({"status", {status}, false});
  }
}

void CoprocessorMode(const std::vector<uint64_t> &, PpiCallRecord &record) {
  if (const CoprocessorMessagingPpi *ppi = LocateCoprocessorPpi(record)) {
    UINT32 mode = 0;
    record.status = ppi->GetMode(&mode);
    if (record.status == EFI_SUCCESS) record.out.push_back({"mode", {mode}, false});
  }
}

// The bytes go out as one message of function 0 from host address 0 to client 7; the
// reply comes back into the same buffer, which has room for one full packet.
void CoprocessorSend(const std::vector<uint64_t> &args, PpiCallRecord &record) {
  const CoprocessorMessagingPpi *ppi = LocateCoprocessorPpi(record);
  if (!ppi) return;
  constexpr UINT32 kRoom = PACKET_MAX_PAYLOAD;
  UINT32 buffer[kRoom / 4] = {};
  auto *bytes = reinterpret_cast<UINT8 *>(buffer);
  for (size_t i = 0; i < args.size(); ++i) bytes[i] = static_cast<UINT8>(args[i]);
  UINT32 length = kRoom;
  record.status = ppi->SendAndReceive(0, buffer, static_cast<UINT32>(args.size()), &length, COPROCESSOR_HOST_ADDRESS,
                                      COPROCESSOR_CLIENT_ADDRESS);
  if (record.status != EFI_SUCCESS) return;
  record.out.push_back({"length", {length}, false});
  PpiCallOutput reply{"reply", {}, true};
  for (UINT32 i = 0; i < length && i < kRoom; ++i) reply.values.push_back(bytes[i]);
  record.out.push_back(reply);
}

constexpr CallEntry kCalls[] = {
    {"coprocessor.status", "", "the co-processor's status (messaging PPI slot 4)", 0, 0, 0, CoprocessorStatus},
    {"coprocessor.mode", "", "the co-processor's mode (messaging PPI slot 5)", 0, 0, 0, CoprocessorMode},
    {"coprocessor.send", "BYTE ...",
     "a message of up to 508 bytes and its reply (slot 0: function 0, host address 0, client 7)", 1,
     PACKET_MAX_PAYLOAD, 0xFF, CoprocessorSend},
};

const CallEntry *FindCall(const std::string &name) {
  for (const CallEntry &c : kCalls)
    if (name == c.name) return &c;
  return nullptr;
}

void WriteCalls(JsonWriter &j, const TraceView &v) {
  if (v.boot.calls.empty()) return;
  j.Key("calls");
  j.BeginArray();
  for (const PpiCallRecord &r : v.boot.calls) {
    j.BeginObject();
    j.Key("call");
    j.String(r.call);
    j.Key("status");
    j.Number(r.status);
    j.Key("out");
    j.BeginObject();
    for (const PpiCallOutput &o : r.out) {
      j.Key(o.name);
      if (o.list) {
        j.BeginArray();
        for (uint64_t value : o.values) j.Number(value);
        j.EndArray();
      } else {
        j.Number(o.values.empty() ? 0 : o.values.front());
      }
    }
    j.EndObject();
    j.EndObject();
  }
  j.EndArray();
}
const TraceSection kCallsSection{2200, "calls", WriteCalls};

}  // namespace

bool ParsePpiCall(const std::string &text, PpiCall &call, std::string &error) {
  std::istringstream in(text);
  call = PpiCall{text, {}, {}};
  if (!(in >> call.name)) {
    error = "--call wants 'NAME ARG ...', got '" + text + "'";
    return false;
  }
  const CallEntry *entry = FindCall(call.name);
  if (!entry) {
    error = "--call: no call named '" + call.name + "' (--call help lists them)";
    return false;
  }
  for (std::string word; in >> word;) {
    uint64_t value = 0;
    if (!ParseNumber(word, value) || value > entry->maxArg) {
      error = "--call " + call.name + ": bad argument '" + word + "'";
      return false;
    }
    call.args.push_back(value);
  }
  if (call.args.size() < entry->minArgs || call.args.size() > entry->maxArgs) {
    error = "--call " + call.name + " takes " + (entry->maxArgs == 0 ? std::string("no arguments") : entry->arguments);
    return false;
  }
  return true;
}

std::string FormatPpiCallHelp() {
  std::string out = "Calls of --call 'NAME ARG ...' (made after the last boot, in order):\n";
  for (const CallEntry &c : kCalls)
    out += "  " + std::string(c.name) + (*c.arguments ? " " + std::string(c.arguments) : "") + "\n      " + c.help + "\n";
  return out;
}

std::vector<PpiCallRecord> RunPpiCalls(const std::vector<PpiCall> &calls) {
  std::vector<PpiCallRecord> records;
  for (const PpiCall &call : calls) {
    PpiCallRecord record;
    record.call = call.text;
    if (const CallEntry *entry = FindCall(call.name)) entry->run(call.args, record);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace sim
