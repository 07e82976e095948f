// Calls of the module's PPIs after a boot (premem-sim --call 'NAME ARG ...'): a table of
// named calls, each locating its PPI through the PEI services and calling one slot, and
// the record of what each returned. Later PPIs add their calls to the table in
// ppi_calls.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pi/types.h"

namespace sim {

// One call as the command line gives it: a name from the table and its numbers.
struct PpiCall {
  std::string text;  // as given, for the record
  std::string name;
  std::vector<uint64_t> args;
};

// What a call gave back: named values (a single number, or a list such as reply bytes).
struct PpiCallOutput {
  std::string name;
  std::vector<uint64_t> values;
  bool list = false;
};

struct PpiCallRecord {
  std::string call;
  EFI_STATUS status = EFI_NOT_STARTED;  // the slot's status, or the locate error
  std::vector<PpiCallOutput> out;
};

// Parses "NAME ARG ..." (numbers decimal or 0x hex). False with the reason for an
// unknown name or arguments the call does not take.
bool ParsePpiCall(const std::string &text, PpiCall &call, std::string &error);
// The table as help text.
std::string FormatPpiCallHelp();
// Makes the calls in order; runs inside a PEIM of the boot (the module's PPIs installed).
std::vector<PpiCallRecord> RunPpiCalls(const std::vector<PpiCall> &calls);

}  // namespace sim
