// The co-processor through the real command: `--call` with its table of calls and the
// trace's `calls` and `coprocessor_messages`.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/cli_runner.h"
#include "support/json_reader.h"

namespace {

using clitest::RunSim;
using clitest::Slurp;
using clitest::TempPath;
using testjson::Value;

Value Trace(const std::string &args, clitest::RunResult *run = nullptr) {
  const std::string path = TempPath("coprocessor.json");
  const clitest::RunResult result = RunSim(args + " --json " + path);
  if (run) *run = result;
  std::string error;
  auto parsed = testjson::Parse(Slurp(path), &error);
  std::remove(path.c_str());
  EXPECT_TRUE(parsed.has_value()) << args << ": " << error << "\n" << result.err;
  return parsed ? *parsed : Value{};
}

TEST(PrememSimCoprocessor, CallsAfterTheBootAndWhatTheyReturned) {
  clitest::RunResult run;
  const Value trace = Trace("--call coprocessor.mode --call coprocessor.status --call 'coprocessor.send 0xF2 0x01 0 0'", &run);
  EXPECT_EQ(run.status, 0) << run.err;
  const Value &calls = trace["calls"];
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["call"].text, "coprocessor.mode");
  EXPECT_EQ(calls[0]["status"].Uint(), 0u);
  EXPECT_EQ(calls[0]["out"]["mode"].Uint(), 0u);
  EXPECT_EQ(calls[1]["out"]["status"].Uint(), 0u);
  // The revision query and its reply: the result word, then the word 0x2526.
  EXPECT_EQ(calls[2]["call"].text, "coprocessor.send 0xF2 0x01 0 0");
  EXPECT_EQ(calls[2]["out"]["length"].Uint(), 8u);
  const std::vector<uint64_t> reply = {0xF2, 0x01, 0, 0, 0x26, 0x25, 0, 0};
  ASSERT_EQ(calls[2]["out"]["reply"].size(), reply.size());
  for (size_t i = 0; i < reply.size(); ++i) EXPECT_EQ(calls[2]["out"]["reply"][i].Uint(), reply[i]) << i;

  // The simulated mode; in mode 3 the revision query is not a message the co-processor
  // takes: refused, and nothing comes back.
  const Value mode3 = Trace("--sim coprocessor-mode=3 --call coprocessor.mode --call 'coprocessor.send 0xF2 0x01 0 0'", &run);
  EXPECT_EQ(mode3["calls"][0]["out"]["mode"].Uint(), 3u);
  EXPECT_EQ(mode3["calls"][1]["status"].Uint(), 0x80000003u);
  EXPECT_EQ(mode3["calls"][1]["out"].size(), 0u);
  EXPECT_NE(run.out.find("Call coprocessor.mode: status 0x00000000, mode 0x3"), std::string::npos) << run.out;

  // Without --call the key is absent.
  EXPECT_FALSE(Trace("--quiet").Has("calls"));
}

TEST(PrememSimCoprocessor, MessagesInTheTrace) {
  const Value plain = Trace("--quiet");
  const Value &messages = plain["coprocessor_messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["command"].Uint(), 0x1F0u);
  EXPECT_EQ(messages[0]["request"].text.substr(0, 8), "F0010000");
  EXPECT_EQ(messages[0]["result"].Uint(), 0x1F0u);
  EXPECT_EQ(messages[0]["reply"].text, "F001000000000000");
  EXPECT_EQ(messages[0].Keys(), (std::vector<std::string>{"command", "request", "result", "reply"}));

  // A reply too long for the request's buffer: three tries, each answered.
  const Value tooLong = Trace("--quiet --sim coprocessor-fault=1");
  ASSERT_EQ(tooLong["coprocessor_messages"].size(), 3u);
  EXPECT_EQ(tooLong["coprocessor_messages"][2]["reply"].text.size(), 2u * 16);
  // A co-processor that resets instead of answering: no result.
  const Value unanswered = Trace("--quiet --sim coprocessor-fault=6");
  ASSERT_EQ(unanswered["coprocessor_messages"].size(), 1u);
  EXPECT_EQ(unanswered["coprocessor_messages"][0]["result"].kind, Value::Kind::Null);
  EXPECT_EQ(unanswered["coprocessor_messages"][0]["reply"].text, "");
}

TEST(PrememSimCoprocessor, BadCallsAreRefused) {
  for (const std::string args : {"--call nothing.here", "--call 'coprocessor.mode 1'", "--call 'coprocessor.send 256'",
                                 "--call coprocessor.send", "--call ''"}) {
    const clitest::RunResult run = RunSim(args);
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_NE(run.err.find("--call"), std::string::npos) << args << ": " << run.err;
  }
  const clitest::RunResult help = RunSim("--call help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("coprocessor.send BYTE ..."), std::string::npos);
}

}  // namespace
