/*
 * Renders the co-processor's message log twice: as a JSON array for the trace, read from the boot
 * record in the view, and as indented text lines for a list the caller passes. In both, an empty
 * result marks a message that got no answer.
 */
#include "sim/platform/coprocessor_trace.h"

#include <cstdio>

#include "sim/platform/trace.h"

namespace sim {

namespace {

void WriteCoprocessorMessages(JsonWriter &j, const TraceView &v) {
  j.Key("coprocessor_messages");
  j.BeginArray();
  for (const CoprocessorMessage &m : v.boot.coprocessorMessages) {
    j.BeginObject();
    j.Key("command");
    j.Number(m.command);
    j.Key("request");
    j.String(HexBytes(m.request.data(), m.request.size()));
    j.Key("result");
    // An answered message whose result word is zero is written as 0, so null stays reserved for
    // one without a reply.
    if (m.result) {
      j.Number(*m.result);
    } else {
      j.Null();
    }
    j.Key("reply");
    j.String(HexBytes(m.reply.data(), m.reply.size()));
    j.EndObject();
  }
  j.EndArray();
}
const TraceSection kCoprocessorMessages{2100, "coprocessor_messages", WriteCoprocessorMessages};

}  // namespace

std::string FormatCoprocessorMessages(const std::vector<CoprocessorMessage> &messages) {
  std::string out;
  for (const CoprocessorMessage &m : messages) {
    char line[160];
    if (m.result) {
      std::snprintf(line, sizeof line, "  command 0x%08X, %zu bytes, result 0x%08X, reply %s\n", m.command,
                    m.request.size(), *m.result, HexBytes(m.reply.data(), m.reply.size()).c_str());
    } else {
      std::snprintf(line, sizeof line, "  command 0x%08X, %zu bytes, no reply\n", m.command, m.request.size());
    }
    out += line;
  }
  return out;
}

}  // namespace sim
