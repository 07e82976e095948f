/*
 * Turns a line of text into a call of a PPI slot and a record of its result. ParsePpiCall checks
 * the text against a table row, and RunPpiCalls later finds the row again by name and runs its
 * function. That function locates the PPI, passes buffers from temporary RAM to the slot and adds
 * outputs to the record on success. The trace section at the end writes the records kept with the
 * boot as JSON.
 */
#include "sim/platform/ppi_calls.h"

#include <memory>
#include <new>
#include <sstream>

#include "base/base.h"
#include "chipset/coprocessor_ppi.h"
#include "chipset/coprocessor_regs.h"
#include "guids.h"
#include "sim/hw/number.h"
#include "sim/pei/guard.h"
#include "sim/pei/module_call.h"
#include "sim/pei/temp_ram.h"
#include "sim/platform/trace.h"

namespace sim {

namespace {

// The limits are enforced while parsing, so the run functions use their arguments unchecked. A new
// call needs limits that match what its function can hold.
struct CallEntry {
  const char *name;
  const char *arguments;  // as the help shows them
  const char *help;
  size_t minArgs, maxArgs;
  uint64_t maxArg;  // largest value an argument may have
  void (*run)(const std::vector<uint64_t> &args, PpiCallRecord &record);
};

// What a call hands the module lives in temporary RAM, where the freestanding image in
// the emulator reaches it as well as the linked module does.
struct Scratch {
  UINT32 value;
  UINT32 length;
  UINT32 buffer[PACKET_MAX_PAYLOAD / 4];
};
using ScratchPtr = std::unique_ptr<Scratch, TempRamDelete<Scratch>>;
// Scratch{} zeroes the block, so a slot that succeeds without writing its output yields 0 and not
// leftover memory.
ScratchPtr NewScratch() { return ScratchPtr(new (TempRamAllocate(sizeof(Scratch), alignof(Scratch))) Scratch{}); }

// On null the record already carries the locate error, so callers just return. On success the
// status is a placeholder until the slot's own result replaces it.
const CoprocessorMessagingPpi *LocateCoprocessorPpi(PpiCallRecord &record) {
  void *ppi = nullptr;
  record.status = PeiServicesLocatePpi(&CoprocessorMessagingPpiGuid, 0, nullptr, &ppi);
  return record.status == EFI_SUCCESS ? static_cast<const CoprocessorMessagingPpi *>(ppi) : nullptr;
}

// A slot that returns one number in *Value.
void CallValueSlot(PpiCallRecord &record, EFI_STATUS(EFIAPI *const CoprocessorMessagingPpi::*slot)(UINT32 *),
                   const char *name) {
  const CoprocessorMessagingPpi *ppi = LocateCoprocessorPpi(record);
  if (!ppi) return;
  ScratchPtr scratch = NewScratch();
  // The slot comes as a pointer to member, which lets status and mode share this path.
  record.status = CallModule([&] { return CallModuleFunction(ppi->*slot, &scratch->value); });
  if (record.status == EFI_SUCCESS) record.out.push_back({name, {scratch->value}, false});
}

void CoprocessorStatus(const std::vector<uint64_t> &, PpiCallRecord &record) {
  CallValueSlot(record, &CoprocessorMessagingPpi::GetStatus, "status");
}

void CoprocessorMode(const std::vector<uint64_t> &, PpiCallRecord &record) {
  CallValueSlot(record, &CoprocessorMessagingPpi::GetMode, "mode");
}

// The bytes go out as one message of function 0 from host address 0 to client 7; the
// reply comes back into the same buffer, which has room for one full packet.
void CoprocessorSend(const std::vector<uint64_t> &args, PpiCallRecord &record) {
  const CoprocessorMessagingPpi *ppi = LocateCoprocessorPpi(record);
  if (!ppi) return;
  ScratchPtr scratch = NewScratch();
  auto *bytes = reinterpret_cast<UINT8 *>(scratch->buffer);
  // The cast loses nothing and the index stays in the buffer, because the table row limits values
  // to 0xFF and the count to PACKET_MAX_PAYLOAD.
  for (size_t i = 0; i < args.size(); ++i) bytes[i] = static_cast<UINT8>(args[i]);
  // Goes in as the room in the buffer and is read back as the length of the reply.
  scratch->length = sizeof scratch->buffer;
  record.status = CallModule([&] {
    return CallModuleFunction(ppi->SendAndReceive, UINT32(0), scratch->buffer, static_cast<UINT32>(args.size()),
                              &scratch->length, COPROCESSOR_HOST_ADDRESS, COPROCESSOR_CLIENT_ADDRESS);
  });
  if (record.status != EFI_SUCCESS) return;
  record.out.push_back({"length", {scratch->length}, false});
  PpiCallOutput reply{"reply", {}, true};
  // Bounded by the buffer as well: a larger reported length still shows in "length", but the
  // listed bytes stop at the buffer's end.
  for (UINT32 i = 0; i < scratch->length && i < sizeof scratch->buffer; ++i) reply.values.push_back(bytes[i]);
  record.out.push_back(reply);
}

constexpr CallEntry kCalls[] = {
    {"coprocessor.status", "", "the co-processor's status (messaging PPI slot 4)", 0, 0, 0, CoprocessorStatus},
    {"coprocessor.mode", "", "the co-processor's mode (messaging PPI slot 5)", 0, 0, 0, CoprocessorMode},
    {"coprocessor.send", "BYTE ...",
     "a message of up to 508 bytes and its reply (slot 0: function 0, host address 0, client 7)", 1,
     PACKET_MAX_PAYLOAD, 0xFF, CoprocessorSend},
};

// Names match exactly, including case, and the first row wins, so they must be unique.
const CallEntry *FindCall(const std::string &name) {
  for (const CallEntry &c : kCalls)
    if (name == c.name) return &c;
  return nullptr;
}

void WriteCalls(JsonWriter &j, const TraceView &v) {
  // Without calls the key is left out altogether.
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
      // A list stays an array even when empty or of one element: a one-byte reply 0x05 gives
      // "length": 1 and "reply": [5].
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
  // Resets the caller's object first; after a failure it may hold the name and the arguments read
  // so far.
  call = PpiCall{text, {}, {}};
  // Fails for empty or blank text.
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
    // Values are checked before the count. "coprocessor.status 5" is a bad argument because the
    // row's maxArg is 0, while "coprocessor.status 0" passes here and is refused below as taking
    // no arguments.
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

// Gives one record per call in the same order; a failed call does not stop the later ones.
std::vector<PpiCallRecord> RunPpiCalls(const std::vector<PpiCall> &calls) {
  std::vector<PpiCallRecord> records;
  for (const PpiCall &call : calls) {
    PpiCallRecord record;
    record.call = call.text;
    // A name not in the table leaves the status at EFI_NOT_STARTED with no outputs.
    if (const CallEntry *entry = FindCall(call.name)) entry->run(call.args, record);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace sim
