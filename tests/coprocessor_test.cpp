// The firmware co-processor on the simulated board: its functions at the start of the
// flow, the messaging PPI over the simulated circular buffers (packets, retries,
// permissions, bad replies), the status and mode, the boot status wait, the memory-init-
// done report with its TPM start and reset actions, the global-reset request and the
// HPET time-outs.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/base.h"
#include "chipset/coprocessor.h"
#include "chipset/coprocessor_access.h"
#include "chipset/coprocessor_functions.h"
#include "chipset/coprocessor_ppi.h"
#include "chipset/coprocessor_requests.h"
#include "chipset/coprocessor_transport.h"
#include "chipset/hpet_timeout.h"
#include "guids.h"
#include "services/reset.h"
#include "support/chipset_board.h"

namespace {

using sim::ChipsetBoard;
using sim::ChipsetOptions;
using sim::CoprocessorAnswer;
using Fault = sim::CoprocessorAnswer::Fault;

// Base of function 0's register window. The tests use offset 0, where host packets are written,
// and offset 0x0C, which holds the ready bit that the time-out test keeps at 0.
constexpr uint32_t kBar0 = sim::kCoprocessorBar[0];

// Lays the dwords out low byte first, whatever the host's byte order, so they compare with a
// request as it went over the wire: {0x1F1, 0} gives F1 01 00 00 00 00 00 00.
std::vector<UINT8> Bytes(std::initializer_list<UINT32> words) {
  std::vector<UINT8> out;
  for (UINT32 w : words)
    for (int i = 0; i < 4; ++i) out.push_back(UINT8(w >> (8 * i)));
  return out;
}

// Matches codes as a subsequence of posts: other codes may lie between them, but their order
// counts. An empty list of codes gives true.
bool PostedInOrder(const std::vector<uint16_t> &posts, std::initializer_list<uint16_t> codes) {
  auto it = posts.begin();
  for (uint16_t code : codes) {
    it = std::find(it, posts.end(), code);
    if (it == posts.end()) return false;
    // Stepping past the match makes a code listed twice need two posts.
    ++it;
  }
  return true;
}

// The co-processor brought up as the policy flow brings it up, then Body with its PPI.
class CoprocessorTest : public ::testing::Test {
 protected:
  // Dropping the old board first keeps two boards from being alive together; the assignment alone
  // would build the new one before destroying the old. A board brings its own policy, registers
  // and pause cost, so whatever a test sets on them has to follow Make, and references taken from
  // the earlier board dangle.
  void Make(const ChipsetOptions &options = {}, EFI_BOOT_MODE mode = BOOT_WITH_FULL_CONFIGURATION) {
    board_.reset();
    board_ = std::make_unique<ChipsetBoard>(options, mode);
  }
  // Builds a default board on first use, so a test that needs options has to call Make before it
  // touches board() or cp().
  ChipsetBoard &board() {
    if (!board_) Make();
    return *board_;
  }
  sim::Coprocessor &cp() { return board().coprocessor(); }
  // Waits of seconds pass quickly: 1 ms of virtual time per spin.
  void FastSpins() { board().machine().SetPauseCost(1'000'000'000); }

  // An ASSERT inside the lambda leaves the lambda alone, not the test: Body is then skipped and
  // the test carries on with its checks. Callers therefore start their status at EFI_NOT_STARTED,
  // which no case expects, so a skipped Body shows up as a mismatch. A reset inside Body ends the
  // run and is reported in the outcome.
  sim::RunOutcome WithPpi(const std::function<void(const CoprocessorMessagingPpi &)> &body) {
    return board().Run([&] {
      SetUpCoprocessorFunctions();
      ASSERT_EQ(InstallCoprocessorMessagingPpi(), EFI_SUCCESS);
      void *ppi = nullptr;
      ASSERT_EQ(PeiServicesLocatePpi(&CoprocessorMessagingPpiGuid, 0, nullptr, &ppi), EFI_SUCCESS);
      body(*static_cast<const CoprocessorMessagingPpi *>(ppi));
    });
  }
  // Replaces the whole flags dword at offset 28 of the policy block, so callers OR their bits into
  // Flags(). The tests here use bits 1-2 (reported status), 9 (no boot status wait), 10 (send the
  // memory-init report), 11 (single try), 12 (no send filter) and 14-16 (functions 1-3).
  void SetFlags(UINT32 flags) { board().policy().SetU32(CoprocessorConfigGuid, 28, flags); }
  UINT32 Flags() { return board().policy().GetU32(CoprocessorConfigGuid, 28); }
  // Counts over the whole access log, bring-up included, so a caller compares a count taken before
  // a step with one taken after it.
  size_t HostBufferWrites() {
    return board().machine().Find([](const sim::Access &a) {
      return a.space == sim::Space::Mmio && a.dir == sim::Dir::Write && a.address == kBar0;
    }).size();
  }

  std::unique_ptr<ChipsetBoard> board_;
};

// ---- packets -----------------------------------------------------------------------------------------

TEST_F(CoprocessorTest, MessagesAreCutIntoPacketsThatFitTheBuffer) {
  // In the expected headers the low byte is the client (7), bits 24:16 are the byte count and bit
  // 31 marks the last packet. The header takes one dword of the buffer, so depth 4 leaves 3
  // dwords, or 12 bytes: 13 bytes go as 0x000C0007 and then 0x80010007. At depth 255 the room
  // would be 1016 bytes, but a packet stops at 508 (0x1FC), which leaves 92 (0x5C) for the second.
  struct Case {
    const char *name;
    uint8_t depth;
    UINT32 length;
    std::vector<uint32_t> headers;
  };
  const Case cases[] = {
      {"12 bytes at depth 4: one packet", 4, 12, {0x800C0007}},
      {"13 bytes at depth 4: 12 + 1", 4, 13, {0x000C0007, 0x80010007}},
      {"600 bytes at depth 255: at most 508 a packet", 255, 600, {0x01FC0007, 0x805C0007}},
      {"nothing", 4, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.coprocessor.hostDepth = c.depth;
    Make(options);
    std::vector<UINT8> message(c.length);
    // 7 and 256 share no factor, so the pattern repeats only after 256 bytes. The second packet of
    // the 600-byte case starts at 508, which is not a multiple of 256, so data taken from the
    // wrong offset would differ.
    for (UINT32 i = 0; i < c.length; ++i) message[i] = UINT8(i * 7 + 1);
    // The commas keep all four assignments under the if. They put command 0x1F0 in the first
    // dword, low byte first; an empty message has no room for it.
    if (c.length >= 4) message[0] = 0xF0, message[1] = 0x01, message[2] = 0, message[3] = 0;
    EFI_STATUS status = EFI_NOT_STARTED;
    WithPpi([&](const CoprocessorMessagingPpi &ppi) {
      status = ppi.SendWithRetry(0, reinterpret_cast<UINT32 *>(message.data()), c.length, 0, 7);
    });
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(cp().packetHeaders, c.headers);
    // A message of length 0 succeeds without a packet, so there is nothing to compare. Otherwise
    // the packets must join up into one message equal to what was sent.
    if (c.length != 0) {
      ASSERT_EQ(cp().messages.size(), 1u);
      EXPECT_EQ(cp().messages[0].request, message);
    }
    EXPECT_TRUE(cp().violations.empty()) << cp().violations.front();
  }
}

TEST_F(CoprocessorTest, RequestAndReplyThroughSlot0) {
  ChipsetOptions options;
  options.coprocessor.firmwareDepth = 2;  // a reply of 8 bytes comes in two packets
  // This value comes back in the second dword of the reply, where buffer[1] is checked.
  options.coprocessor.answers[0x1F1].flags = 0x13;
  Make(options);
  // The first two dwords are the request and are overwritten by the reply; the last two are guards
  // that show a write past its 8 bytes.
  UINT32 buffer[4] = {0x1F1, 0, 0xAAAAAAAA, 0xBBBBBBBB};
  // The length is both input and output: it goes in as the buffer's capacity, 16, and comes back
  // as the size of the reply, 8. The size of the request is passed separately.
  UINT32 length = sizeof buffer;
  EFI_STATUS status = EFI_NOT_STARTED;
  WithPpi([&](const CoprocessorMessagingPpi &ppi) { status = ppi.SendAndReceive(0, buffer, 8, &length, 0, 7); });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(buffer[0], 0x000001F1u);  // result word: code 0 over the command
  EXPECT_EQ(buffer[1], 0x13u);
  EXPECT_EQ(buffer[2], 0xAAAAAAAAu);  // nothing beyond the reply
  EXPECT_TRUE(cp().violations.empty()) << cp().violations.front();
}

// ---- retries and bad replies ---------------------------------------------------------------------

TEST_F(CoprocessorTest, RetryRuleOfSlot0) {
  // Between two tries the host resets the interface, and not after the last one, so resets is
  // tries minus 1 wherever something was sent: three silent tries make two resets.
  struct Case {
    const char *name;
    CoprocessorAnswer answer;
    uint32_t status1;
    UINT32 flags;  // added to the board's
    EFI_STATUS status;
    size_t tries;
    unsigned resets;
  };
  CoprocessorAnswer silence;
  silence.fault = Fault::Silence;
  CoprocessorAnswer empty;
  empty.fault = Fault::ZeroLength;
  CoprocessorAnswer resetOnce;
  resetOnce.fault = Fault::FirmwareReset;
  // The fault hits the first try only. The second try gets a normal answer, which gives 2 tries, 1
  // reset and success.
  resetOnce.faultCount = 1;
  resetOnce.delayUs = 500;
  CoprocessorAnswer refused;
  // A non-zero result code sits inside a reply that arrived properly. The transport hands it over
  // as EFI_SUCCESS and does not retry; judging the code is left to the functions that send the
  // command.
  refused.resultCode = 1;
  // In status1 the low digit 5 is the normal state and bits 19:16 are the mode, so 0x40005 is mode
  // 4 in the normal state. Flag bit 11 cuts the three tries to one.
  const Case cases[] = {
      {"silence: three tries", silence, 0x5, 0, EFI_TIMEOUT, 3, 2},
      {"silence, single try", silence, 0x5, 1u << 11, EFI_TIMEOUT, 1, 0},
      {"zero-length reply: three tries", empty, 0x5, 0, EFI_NO_RESPONSE, 3, 2},
      {"mode 4: no try at all", {}, 0x40005, 0, EFI_UNSUPPORTED, 0, 0},
      {"firmware reset instead of a reply, then an answer", resetOnce, 0x5, 0, EFI_SUCCESS, 2, 1},
      {"a refusal is a reply", refused, 0x5, 0, EFI_SUCCESS, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.coprocessor.answers[0x1F1] = c.answer;
    Make(options);
    FastSpins();
    SetFlags(Flags() | c.flags);
    EFI_STATUS status = EFI_NOT_STARTED;
    size_t bufferWritesBefore = 0;
    WithPpi([&](const CoprocessorMessagingPpi &ppi) {
      // The state changes after the PPI is installed, so the bring-up itself runs with the board's
      // own status and the send alone meets the case's value.
      board().hw().coprocessor->Set(0x40, 4, c.status1);
      bufferWritesBefore = HostBufferWrites();
      UINT32 buffer[2] = {0x1F1, 0};
      UINT32 length = 8;
      status = ppi.SendAndReceive(0, buffer, 8, &length, 0, 7);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cp().messages.size(), c.tries);
    EXPECT_EQ(cp().HostResets(), c.resets);
    // An unsupported send has to be turned away before the first dword reaches the buffer;
    // counting messages alone would miss a packet begun and then given up.
    if (c.tries == 0) {
      EXPECT_EQ(HostBufferWrites(), bufferWritesBefore);
    }
    // Request and reply share the caller's buffer, yet each try has to carry the original 8 bytes.
    for (const auto &m : cp().messages) EXPECT_EQ(m.request, Bytes({0x1F1, 0}));
    EXPECT_TRUE(cp().violations.empty()) << cp().violations.front();
  }
}

TEST_F(CoprocessorTest, AFirmwareResetRequestIsAnsweredBeforeTheNextSend) {
  EFI_STATUS status = EFI_NOT_STARTED;
  WithPpi([&](const CoprocessorMessagingPpi &ppi) {
    // Raised once the PPI is up, so it is the send path that finds the request. It has to reset
    // the interface once and then deliver the message in a single try.
    cp().RequestFirmwareReset();
    UINT32 buffer[2] = {0x1F2, 0};
    UINT32 length = 8;
    status = ppi.SendAndReceive(0, buffer, 4, &length, 0, 7);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(cp().HostResets(), 1u);
  EXPECT_EQ(cp().messages.size(), 1u);
  EXPECT_EQ(cp().FirmwareCsr() & 0x18, 0x08u);  // ready, no reset request
  EXPECT_TRUE(cp().violations.empty()) << cp().violations.front();
}

TEST_F(CoprocessorTest, ReplyLongerThanTheBufferGivesBufferTooSmallAndTheRetrySendsTheRequestAgain) {
  for (uint8_t depth : {32, 2}) {  // one 12-byte packet, or three 4-byte packets
    // Converted to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(int(depth));
    ChipsetOptions options;
    options.coprocessor.firmwareDepth = depth;
    // The reply is 12 bytes against a capacity of 8. At depth 2 each packet carries 4 bytes, so
    // two packets fit before the third overflows; at depth 32 the whole reply comes at once. Both
    // have to end the same way.
    options.coprocessor.answers[0xB00].fault = Fault::TooLong;  // 4 + 8 bytes
    Make(options);
    FastSpins();
    EFI_STATUS status = EFI_NOT_STARTED;
    UINT32 length = 8;
    WithPpi([&](const CoprocessorMessagingPpi &ppi) {
      // Six of these 8 bytes are sent: 00 0B 00 00 from the command, then 02 01 from the low half
      // of the second dword.
      UINT32 buffer[2] = {0xB00, 0x0102};
      status = ppi.SendAndReceive(0, buffer, 6, &length, 0, 7);
    });
    EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
    // A failed exchange gives length 0, so a caller cannot take the old capacity for the size of a
    // reply.
    EXPECT_EQ(length, 0u);
    // A reply that is too long counts as a failed try like silence does, so the request goes out
    // three times.
    ASSERT_EQ(cp().messages.size(), 3u);
    // Each try sent the request, not what part of the reply had overwritten it.
    for (const auto &m : cp().messages) EXPECT_EQ(m.request, (std::vector<UINT8>{0x00, 0x0B, 0, 0, 0x02, 0x01}));
  }
}

// No request is sent, so there is nothing to read. The second argument selects blocking: 0 gives
// EFI_NO_RESPONSE, 1 waits and ends in EFI_TIMEOUT. Three blocking tries account for both host
// resets.
TEST_F(CoprocessorTest, ReceiveSlotRetriesOnlyWhenBlocking) {
  FastSpins();
  EFI_STATUS blocking = EFI_NOT_STARTED, polling = EFI_NOT_STARTED;
  UINT32 length = 8;
  WithPpi([&](const CoprocessorMessagingPpi &ppi) {
    UINT32 buffer[2];
    polling = ppi.ReceiveWithRetry(0, 0, buffer, &length);
    // The length is output as well as input and a failed read can leave 0 in it, so the capacity
    // is set again for the second call.
    length = 8;
    blocking = ppi.ReceiveWithRetry(0, 1, buffer, &length);
  });
  EXPECT_EQ(polling, EFI_NO_RESPONSE);
  EXPECT_EQ(blocking, EFI_TIMEOUT);
  EXPECT_EQ(cp().HostResets(), 2u);  // the polling read was not retried
  EXPECT_EQ(length, 0u);
}

// ---- permissions --------------------------------------------------------------------------------------

TEST_F(CoprocessorTest, WhatTheCoprocessorTakesInEachState) {
  // The filter reads three fields of status1: the state in bits 3:0, an error code in bits 15:12
  // and the mode in bits 19:16. It also reads bit 9 of status4. For example 0x01005 is state 5
  // with error code 1, where command 0x1F0 passes and 0x1F1 does not.
  struct Case {
    const char *name;
    uint32_t status1;
    uint32_t status4;
    UINT32 command;
    UINT8 host, client;
    bool permitted;
  };
  // In state 2 the pair of addresses decides, not the command: host 0 to client 0 passes, and host
  // 1 passes to client 32 but not to 31. Mode 0xF lets a message through even in state 1.
  const Case cases[] = {
      {"normal: anything", 0x00005, 0, 0x1234, 3, 9, true},
      {"error code 3: nothing", 0x03005, 0, 0x1F0, 0, 7, false},
      {"error code 1: memory-init done", 0x01005, 0, 0x1F0, 0, 7, true},
      {"error code 1: not the reset query", 0x01005, 0, 0x1F1, 0, 7, false},
      {"mode 3: 0x3F0", 0x30005, 0, 0x3F0, 0, 7, true},
      {"mode 3: 0xB00", 0x30005, 0, 0xB00, 0, 7, true},
      {"mode 3: not 0x1F1", 0x30005, 0, 0x1F1, 0, 7, false},
      {"mode 5: 0x4F0", 0x50005, 0, 0x4F0, 0, 7, true},
      {"mode 5: not 0xB00", 0x50005, 0, 0xB00, 0, 7, false},
      {"state 2: host 0 to client 0", 0x00002, 0, 0x1234, 0, 0, true},
      {"state 2: host 1 to client 32", 0x00002, 0, 0x1234, 1, 32, true},
      {"state 2: host 1 to client 31", 0x00002, 0, 0x1234, 1, 31, false},
      {"status 4 bit 9: nothing", 0x00005, 1u << 9, 0x1F0, 0, 7, false},
      {"mode 0xF, early state: anything", 0xF0001, 0, 0x1234, 3, 9, true},
      {"normal with bit 11: anything", 0x00805, 0, 0x1234, 3, 9, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    EFI_STATUS status = EFI_NOT_STARTED;
    WithPpi([&](const CoprocessorMessagingPpi &ppi) {
      board().hw().coprocessor->Set(0x40, 4, c.status1);
      board().hw().coprocessor->Set(0x64, 4, c.status4);
      UINT32 message[2] = {c.command, 0};
      status = ppi.SendWithRetry(0, message, 8, c.host, c.client);
    });
    // A refused message gives EFI_UNSUPPORTED and must not reach the co-processor at all, so both
    // the status and the message count are checked.
    EXPECT_EQ(status, c.permitted ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(cp().messages.size(), c.permitted ? 1u : 0u);
  }
  // The policy can send without the filter.
  Make();
  // Bit 12 turns the filter off. Error code 3 below is the state in which the table had the same
  // command 0x1F0 refused.
  SetFlags(Flags() | 1u << 12);
  EFI_STATUS status = EFI_NOT_STARTED;
  WithPpi([&](const CoprocessorMessagingPpi &ppi) {
    board().hw().coprocessor->Set(0x40, 4, 0x03005);
    UINT32 message[1] = {0x1F0};
    status = ppi.SendWithRetry(0, message, 4, 0, 7);
  });
  EXPECT_EQ(status, EFI_SUCCESS);
}

// ---- status, mode, interface ------------------------------------------------------------------------------

TEST_F(CoprocessorTest, StatusAndModeFromStatus1) {
  struct Case {
    uint32_t status1;
    UINT32 status, mode;
  };
  // State 5 maps to status 0, while a non-zero error code or the state 3 gives 15. Higher bits add
  // flags: bit 11 gives 0x200, and bits 24 and 9 together give 0x180. The mode is renumbered: 2, 3
  // and 4 stay, 5 joins 4, 0xF becomes 5, and 1 and 6 become 6.
  const Case cases[] = {
      {0x00000005, 0, 0},           {0x00001005, 15, 0},         {0x00000001, 1, 0},
      {0x00000002, 2, 0},           {0x00000006, 6, 0},          {0x00000007, 7, 0},
      {0x00000003, 15, 0},          {0x00000805, 0x200, 0},      {0x01000205, 0x180, 0},
      {0x00020005, 0, 2},           {0x00030005, 0, 3},          {0x00040005, 0, 4},
      {0x00050005, 0, 4},           {0x000F0005, 0, 5},          {0x00010005, 0, 6},
      {0x00060005, 0, 6},
  };
  board().Run([&] {
    SetUpCoprocessorFunctions();
    for (const Case &c : cases) {
      board().hw().coprocessor->Set(0x40, 4, c.status1);
      // 99 is in no row, so a call that returns success without writing its output fails the
      // comparison.
      UINT32 status = 99, mode = 99;
      EXPECT_EQ(GetCoprocessorStatus(&status), EFI_SUCCESS);
      EXPECT_EQ(GetCoprocessorMode(&mode), EFI_SUCCESS);
      EXPECT_EQ(status, c.status) << std::hex << c.status1;
      EXPECT_EQ(mode, c.mode) << std::hex << c.status1;
    }
    EXPECT_EQ(GetCoprocessorStatus(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GetCoprocessorMode(nullptr), EFI_INVALID_PARAMETER);
  });
}

TEST_F(CoprocessorTest, ABarAbove4GbOrNoneIsNoBar) {
  EFI_STATUS above = EFI_NOT_STARTED, none = EFI_NOT_STARTED;
  // Starts at 1 so that a run which never reaches the count cannot pass the check for 0.
  size_t accesses = 1;
  board().Run([&] {
    SetUpCoprocessorFunctions();
    board().machine().Poke(sim::Space::Pci, sim::PciConfigAddress(0, 22, 0, 0x14), 4, 1);  // BAR0 at 0x1_FEDA0000
    // Drops the accesses of the set-up, which has used the BAR; what remains in the log comes from
    // the status call.
    board().machine().ClearLog();
    UINT32 status = 0;
    above = GetCoprocessorStatus(&status);
    accesses = board().machine().Find([](const sim::Access &a) {
      return a.space == sim::Space::Mmio && a.address >= kBar0 && a.address < kBar0 + 0x1000;
    }).size();
    // Both halves of the 64-bit BAR are cleared. With the low dword left in place it would again
    // be a valid BAR below 4 GB.
    board().machine().Poke(sim::Space::Pci, sim::PciConfigAddress(0, 22, 0, 0x14), 4, 0);
    board().machine().Poke(sim::Space::Pci, sim::PciConfigAddress(0, 22, 0, 0x10), 4, 0);
    none = GetCoprocessorStatus(&status);
  });
  EXPECT_EQ(above, EFI_DEVICE_ERROR);
  EXPECT_EQ(accesses, 0u);  // nothing went to the BAR's low dword
  EXPECT_EQ(none, EFI_DEVICE_ERROR);
}

TEST_F(CoprocessorTest, InterfaceInitialisation) {
  struct Case {
    const char *name;
    uint32_t status1;
    EFI_STATUS status;
  };
  // 0x20005 is mode 2 in the normal state and is unsupported. 0x25 is the normal state with bit 5
  // set, and that bit alone makes it a device error.
  for (const Case &c : {Case{"normal", 0x5, EFI_SUCCESS}, Case{"mode 2", 0x20005, EFI_UNSUPPORTED},
                        Case{"bit 5", 0x25, EFI_DEVICE_ERROR}, Case{"status 0", 0, EFI_DEVICE_ERROR}}) {
    SCOPED_TRACE(c.name);
    Make();
    EFI_STATUS status = EFI_NOT_STARTED, again = EFI_NOT_STARTED;
    size_t writesOfTheSecondCall = 9;
    board().Run([&] {
      SetUpCoprocessorFunctions();
      board().hw().coprocessor->Set(0x40, 4, c.status1);
      // Bits 1:0 have to be cleared and bit 4 kept, so 0x13 becomes 0x10. Starting from 0x03 would
      // not show whether the rest of the register survives.
      board().hw().coprocessor->Set(0xA0, 4, 0x13);
      status = InitializeCoprocessorInterface(0);
      // Clearing the log here leaves just the second call's writes. Once the interface is up a
      // repeated call has to leave it alone, with no new reset or handshake.
      board().machine().ClearLog();
      again = InitializeCoprocessorInterface(0);
      writesOfTheSecondCall = board().machine().Find([](const sim::Access &a) { return a.dir == sim::Dir::Write; }).size();
    });
    EXPECT_EQ(status, c.status);
    const bool up = c.status == EFI_SUCCESS;
    // Bit 3 of the host register is host-ready; a failed start must not leave it set.
    EXPECT_EQ((cp().HostCsr() & 0x8) != 0, up);
    if (up) {
      EXPECT_EQ(board().hw().coprocessor->Get(0xA0, 4), 0x10u);  // bits 1:0 cleared
      EXPECT_EQ(again, EFI_SUCCESS);
      EXPECT_EQ(writesOfTheSecondCall, 1u);  // only the BAR's memory decode
    }
  }
  // A firmware that never becomes ready: 15 s, then a time-out.
  Make();
  FastSpins();
  EFI_STATUS status = EFI_NOT_STARTED;
  uint64_t start = 0, end = 0;
  board().Run([&] {
    SetUpCoprocessorFunctions();
    // Holds bit 3, ready, of the firmware's register at 0 whatever the model does, so the wait can
    // end only by its time-out.
    board().machine().StickBits(sim::Space::Mmio, kBar0 + 0x0C, 0x8, 0);
    start = board().machine().NowPs();
    status = InitializeCoprocessorInterface(0);
    end = board().machine().NowPs();
  });
  EXPECT_EQ(status, EFI_TIMEOUT);
  // Picoseconds divided by 1e12 are seconds. At 1 ms a pause, the 0.1 s of slack is about 100
  // pauses over the 15 s limit.
  EXPECT_GE(double(end - start) / 1e12, 15.0);
  EXPECT_LT(double(end - start) / 1e12, 15.1);
}

// ---- functions, low-power idle, status read ------------------------------------------------------------

TEST_F(CoprocessorTest, FunctionSetUpFollowsThePolicy) {
  // visible is indexed by function number. Functions 0, 4 and 5 stay visible in both cases; flag
  // bits 14-16 decide about 1, 2 and 3.
  struct Case {
    const char *name;
    UINT32 flags;
    bool visible[6];
  };
  for (const Case &c : {Case{"functions 1-3 off", 0, {true, false, false, false, true, true}},
                        Case{"functions 1-3 on", 7u << 14, {true, true, true, true, true, true}}}) {
    SCOPED_TRACE(c.name);
    Make();
    SetFlags(Flags() | c.flags);
    EFI_STATUS status = EFI_NOT_STARTED;
    board().Run([&] { status = SetUpCoprocessorFunctions(); });
    EXPECT_EQ(status, EFI_SUCCESS);
    for (unsigned f = 0; f < 6; ++f) EXPECT_EQ(!cp().Hidden(f), c.visible[f]) << f;
    // Shown functions left low-power idle; a hidden one with an idle interrupt word
    // entered it first.
    EXPECT_FALSE(cp().InLowPowerIdle(0));
    EXPECT_FALSE(cp().InLowPowerIdle(4));
    EXPECT_EQ(cp().InLowPowerIdle(1), !c.visible[1]);
    // The low bits 4 mark a 64-bit memory BAR, so the expected register value is the address with
    // 4 ORed in.
    EXPECT_EQ(board().hw().coprocessor->Get(0x10, 4), kBar0 | 4);
    EXPECT_EQ(cp().Config(4)->Get(0x10, 4), sim::kCoprocessorBar[2] | 4);
    EXPECT_EQ(board().hw().coprocessor->Get(0x04, 2), 2u);  // memory decode, as the temporary BAR left it
    // Functions 2 and 3 get 3 in 0x54 before they are hidden.
    for (unsigned f : {2u, 3u}) {
      const auto writes = board().machine().Writes(sim::Space::Pci, sim::PciConfigAddress(0, 22, f, 0x54));
      EXPECT_EQ(writes.size(), c.visible[f] ? 0u : 1u) << f;
    }
    EXPECT_TRUE(cp().violations.empty()) << cp().violations.front();
  }

  // Low-power idle is entered only while the function's interrupt-mode word reads 0.
  Make();
  cp().Config(1)->Set(0xA0, 4, 1);
  board().Run([] { SetUpCoprocessorFunctions(); });
  EXPECT_TRUE(cp().Hidden(1));
  EXPECT_TRUE(cp().InLowPowerIdle(1));  // it started there and nobody asked it out

  // Without the config block nothing is touched.
  Make();
  // The board is fresh and its log is not cleared, so the check below covers all writes since it
  // was built.
  board().policy().RemoveBlock(CoprocessorConfigGuid);
  EFI_STATUS status = EFI_NOT_STARTED;
  board().Run([&] { status = SetUpCoprocessorFunctions(); });
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_TRUE(board().machine().Find([](const sim::Access &a) { return a.dir == sim::Dir::Write; }).empty());
}

TEST_F(CoprocessorTest, StatusReadThroughTheLegacyPortsWithInterruptsOff) {
  // An arbitrary pattern that must come back unchanged: the function returns the raw register
  // without decoding it.
  board().hw().coprocessor->Set(0x64, 4, 0x00080200);
  // Run with interrupts on and off at entry, because the function has to restore the state it
  // found; simply enabling them at the end would pass the first round and fail the second.
  for (bool interrupts : {true, false}) {
    board().machine().SetInterruptsEnabled(interrupts);
    std::vector<bool> during;
    // Notes the interrupt state at the moment of each access. The address write and the data
    // access form a pair that an interrupt handler using the same ports could split, so both have
    // to see interrupts off.
    board().machine().SetObserver([&](const sim::Access &a) {
      if (a.space == sim::Space::Io || a.space == sim::Space::Pci) during.push_back(board().machine().InterruptsEnabled());
    });
    board().machine().ClearLog();
    const UINT32 value = ReadCoprocessorStatus();
    // The observer holds a reference to during, which dies at the end of this round, so it is
    // removed first.
    board().machine().SetObserver(nullptr);
    EXPECT_EQ(value, 0x00080200u);
    // 0x8000B064 is the enable bit, device 22 (22 << 11 = 0xB000), function 0 and register 0x64.
    EXPECT_EQ(board().machine().LastWrite(sim::Space::Io, 0xCF8), 0x8000B064u);
    EXPECT_EQ(during, (std::vector<bool>{false, false}));
    EXPECT_EQ(board().machine().InterruptsEnabled(), interrupts);
  }
}

TEST(HpetTimeout, ExpiryAroundTheSpanAndAcrossTheWrap) {
  sim::ChipsetBoard board;
  auto setCounter = [&](UINT32 value) { board.machine().Poke(sim::Space::Mmio, 0xFED000F0, 4, value); };
  UINT32 start = 0, end = 0;
  setCounter(1000);
  StartHpetTimeout(&start, &end, 10);
  // The counter may run on between setting it and reading it, hence the tolerance of 8 ticks. The
  // end is compared with the start actually read: 10 units at 24 ticks each make 240.
  EXPECT_NEAR(double(start), 1000, 8);
  EXPECT_EQ(end, start + 240);
  // Bit 0 of the HPET's configuration register enables the main counter; without it the time-out
  // would never expire.
  EXPECT_EQ(board.machine().Peek(sim::Space::Mmio, 0xFED00010, 4), 1u);
  struct Case {
    UINT32 start, end, counter;
    bool expired;
  };
  // With start below end, the time-out is running while start <= counter < end; a counter of 50
  // against 100..200 has gone round and counts as expired. With end below start the span crosses
  // the wrap, so both 0xFFFFFFF0 and 0x50 are inside 0xFFFFFF00..0x100 while 0x200 and 0x80000000
  // are outside. Equal start and end leave no span, so any counter value is expired.
  const Case cases[] = {
      {100, 200, 150, false}, {100, 200, 200, true}, {100, 200, 50, true},
      {0xFFFFFF00, 0x100, 0xFFFFFFF0, false}, {0xFFFFFF00, 0x100, 0x50, false}, {0xFFFFFF00, 0x100, 0x200, true},
      {0xFFFFFF00, 0x100, 0x80000000, true}, {500, 500, 10, true}, {500, 500, 500, true},
  };
  for (const Case &c : cases) {
    setCounter(c.counter);
    EXPECT_EQ(HasHpetTimeoutExpired(c.start, c.end), c.expired ? EFI_TIMEOUT : EFI_SUCCESS)
        << std::hex << c.start << " " << c.end << " " << c.counter;
  }
  // A time-out that starts just below the wrap runs across it.
  setCounter(0xFFFFFFF0);
  StartHpetTimeout(&start, &end, 10);
  // 0xFFFFFFF0 + 240 is 0x1000000E0, which in 32 bits leaves 0xE0, below the start.
  EXPECT_LT(end, start);
  EXPECT_EQ(HasHpetTimeoutExpired(start, end), EFI_SUCCESS);
}

// ---- default sleep type and boot status -------------------------------------------------------------------

TEST_F(CoprocessorTest, DefaultSleepTypeUnlessWaking) {
  // Bits 12:10 of the control register are the sleep type. The default is 7, so 0x0001 becomes
  // 0x1C01 with bit 0 kept. With the wake bit 15 set in the status, or with 0:31.2 absent, the
  // register stays as it was.
  struct Case {
    const char *name;
    bool powerManagement;
    uint16_t pm1Status;
    uint32_t control;
  };
  for (const Case &c : {Case{"cold", true, 0, 0x1C01}, Case{"waking", true, 0x8000, 0x0001},
                        Case{"no 0:31.2", false, 0, 0x0001}}) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.powerManagementPresent = c.powerManagement;
    Make(options);
    board().hw().acpi->Set(sim::AcpiIoBlock::kPm1Status, 2, c.pm1Status);
    board().hw().acpi->Set(sim::AcpiIoBlock::kPm1Control, 4, 0x0001);
    board().Run([] { SetDefaultSleepType(); });
    EXPECT_EQ(board().hw().acpi->Get(sim::AcpiIoBlock::kPm1Control, 4), c.control);
  }
}

TEST_F(CoprocessorTest, BootStatusWait) {
  struct Case {
    const char *name;
    uint32_t status1, status2;
    std::optional<uint64_t> validAfter;
    UINT32 flags;
    UINT8 force;
    double minMs, maxMs;
  };
  // The wait polls about once a millisecond and gives up after about 50 ms; running out sets force
  // to 1. Flag bit 9 skips the wait yet also gives 1. Bit 4 of status2 (0x110) and mode 0xF set
  // force at once, whereas a status2 of all ones means there is nothing to wait for and leaves it
  // 0.
  const Case cases[] = {
      {"valid at once", 0x5, 0x100, 0, 0, 0, 0, 1},
      {"valid after 10 reads", 0x5, 0x100, 10, 0, 0, 9, 12},
      {"never valid", 0x5, 0x100, std::nullopt, 0, 1, 50, 53},
      {"never valid, not waited for", 0x5, 0x100, std::nullopt, 1u << 9, 1, 0, 1},
      {"full initialisation asked", 0x5, 0x110, 0, 0, 1, 0, 1},
      {"mode 0xF", 0xF0005, 0x100, 0, 0, 1, 0, 1},
      {"no status 2", 0x5, 0xFFFFFFFF, 0, 0, 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.coprocessor.status1 = c.status1;
    options.coprocessor.status2 = c.status2;
    options.coprocessor.bootStatusValidAfterReads = c.validAfter;
    Make(options);
    // 0.1 ms a pause, finer than FastSpins, because the limits below are a few milliseconds apart.
    board().machine().SetPauseCost(100'000'000);
    SetFlags(Flags() | c.flags);
    UINT8 force = 0;
    uint64_t start = 0, end = 0;
    board().Run([&] {
      start = board().machine().NowPs();
      WaitCoprocessorBootStatus(&force);
      end = board().machine().NowPs();
    });
    EXPECT_EQ(force, c.force);
    EXPECT_GE(double(end - start) / 1e9, c.minMs);
    EXPECT_LE(double(end - start) / 1e9, c.maxMs);
  }
  // Bit 7 asks for a warm reset, after byte 0xA2 of 0:31.2 is cleared.
  ChipsetOptions warm;
  warm.coprocessor.status2 = 0x180;
  Make(warm);
  // Fills byte 0xA2 with 0xFF so that its clearing can be seen.
  board().hw().powerManagement->Set(0xA0, 4, 0x00FF0000);
  UINT8 force = 0;
  const sim::RunOutcome out = board().Run([&] { WaitCoprocessorBootStatus(&force); });
  // The reset ends the run inside the wait, so the function does not return to its caller here.
  ASSERT_TRUE(out.Reset()) << sim::DescribeOutcome(out);
  ASSERT_EQ(board().hw().resetLog->resets.size(), 1u);
  EXPECT_EQ(board().hw().resetLog->resets[0].value, 0x06u);
  EXPECT_EQ(board().hw().powerManagement->Get(0xA2, 1), 0u);
}

// ---- memory-init done -------------------------------------------------------------------------------------

TEST_F(CoprocessorTest, MemoryInitDoneReportWord) {
  // The low part of the word is a size in MB: registers 0x70 and 0x74 hold 0x1_40000000, which is
  // 5 GB or 0x1400 MB. Bits 27:24 show the status, so the policy's 3 << 1 gives 2 although the
  // caller passed 0, and a caller's 0x81 loses its top bit and gives 1.
  struct Case {
    const char *name;
    UINT32 flags;
    UINT8 status;
    UINT32 word;
  };
  for (const Case &c : {Case{"status from the policy", 3u << 1, 0, 0x12001400}, Case{"the caller's status", 0, 3, 0x13001400},
                        Case{"the caller's status, 7 bits", 0, 0x81, 0x11001400}}) {
    SCOPED_TRACE(c.name);
    Make();
    SetFlags(Flags() | c.flags);
    board().hw().hostBridge->Set(0x70, 4, 0x40000000);
    board().hw().hostBridge->Set(0x74, 4, 0x1);
    EFI_STATUS status = EFI_NOT_STARTED;
    WithPpi([&](const CoprocessorMessagingPpi &) { status = ReportMemoryInitDone(c.status, 0); });
    EXPECT_EQ(status, EFI_SUCCESS);
    ASSERT_EQ(cp().messages.size(), 1u);
    EXPECT_EQ(cp().messages[0].request, Bytes({0x1F0, c.word}));
    EXPECT_TRUE(board().foundation().IsPpiInstalled(CoprocessorDramInitDonePpiGuid));
    EXPECT_TRUE(PostedInOrder(board().machine().PostCodes(), {0x0E01, 0x0E21}));
  }
}

TEST_F(CoprocessorTest, MemoryInitDoneActionsAndFailures) {
  // post is compared only in the rows without a reset; in the others it is an unused 0.
  struct Case {
    const char *name;
    UINT8 action;
    UINT8 resultCode;
    bool installPpi;
    std::optional<uint32_t> resetValue;  // what reached port 0xCF9
    uint16_t post;
  };
  const Case cases[] = {
      {"action 1: warm reset", 1, 0, true, 0x06, 0},
      {"action 2: cold reset", 2, 0, true, 0x0E, 0},
      {"action 6: global reset", 6, 0, true, 0x0E, 0},
      {"action 3: nothing", 3, 0, true, std::nullopt, 0x0E21},
      {"refused", 1, 1, true, std::nullopt, 0x0EA1},
      {"no messaging PPI", 1, 0, false, std::nullopt, 0x0EA1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.coprocessor.answers[0x1F0].action = c.action;
    options.coprocessor.answers[0x1F0].resultCode = c.resultCode;
    Make(options);
    const sim::RunOutcome out = board().Run([&] {
      SetUpCoprocessorFunctions();
      if (c.installPpi) InstallCoprocessorMessagingPpi();
      ReportMemoryInitDone(0, 0);
    });
    const auto &resets = board().hw().resetLog->resets;
    if (c.resetValue) {
      ASSERT_TRUE(out.Reset());
      ASSERT_EQ(resets.size(), 1u);
      EXPECT_EQ(resets[0].value, *c.resetValue);
      // Cold and global reset both write 0x0E to the port, so the value cannot tell them apart.
      // The global enable is set for action 6 alone, and the watchdog is left counting for action
      // 2 alone.
      EXPECT_EQ(resets[0].globalEnable, c.action == 6);
      EXPECT_EQ(c.action == 2, board().hw().acpi->WatchdogCounting());
    } else {
      EXPECT_TRUE(out.Returned());
      EXPECT_TRUE(resets.empty());
      // The DRAM-init-done PPI comes whatever the answer.
      EXPECT_TRUE(board().foundation().IsPpiInstalled(CoprocessorDramInitDonePpiGuid));
      EXPECT_EQ(board().machine().PostCodes().back(), c.post);
    }
  }
}

// Leaving the report out on purpose is a success with the normal end code 0x0E21; a lost policy
// block is an error. In all three cases the DRAM-init-done PPI stays away, unlike a report that
// was sent and refused.
TEST_F(CoprocessorTest, MemoryInitDoneNotSent) {
  struct Case {
    const char *name;
    bool sendFlag;
    uint32_t status1;
    bool policy;
    EFI_STATUS status;
    uint16_t post;
  };
  for (const Case &c : {Case{"flag bit 10 clear", false, 0x5, true, EFI_SUCCESS, 0x0E21},
                        Case{"mode 2", true, 0x20005, true, EFI_SUCCESS, 0x0E21},
                        Case{"no policy block", true, 0x5, false, EFI_NOT_FOUND, 0x0E81}}) {
    SCOPED_TRACE(c.name);
    Make();
    if (!c.sendFlag) SetFlags(Flags() & ~(1u << 10));
    EFI_STATUS status = EFI_NOT_STARTED;
    board().Run([&] {
      SetUpCoprocessorFunctions();
      InstallCoprocessorMessagingPpi();
      board().hw().coprocessor->Set(0x40, 4, c.status1);
      // Removed after the set-up, which needs the same block, so that the report is the step that
      // misses it.
      if (!c.policy) board().policy().RemoveBlock(CoprocessorConfigGuid);
      status = ReportMemoryInitDone(0, 0);
    });
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(cp().messages.empty());
    EXPECT_FALSE(board().foundation().IsPpiInstalled(CoprocessorDramInitDonePpiGuid));
    const auto &posts = board().machine().PostCodes();
    ASSERT_GE(posts.size(), 2u);
    // The start code and the outcome have to be the last two posts, with nothing from a send
    // between them.
    EXPECT_EQ(posts[posts.size() - 2], 0x0E01);
    EXPECT_EQ(posts.back(), c.post);
  }
}

// Each pair in writes is a TPM register offset and its value, and the whole list has to match in
// order. Offset 0x08 requests the locality, 0x40 asks for ready (1) or idle (2), 0x80 takes the
// argument 0xABCD and 0x4C starts. The argument has to be in place before the start is written.
TEST_F(CoprocessorTest, FirmwareTpmStart) {
  struct Case {
    const char *name;
    EFI_BOOT_MODE mode;
    UINT8 bootStatus;
    sim::FirmwareTpmOptions tpm;
    std::optional<uint64_t> readyAfter;
    bool hob;
    UINT32 hobState;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
  };
  sim::FirmwareTpmOptions assigned;
  assigned.localityState = 0x82;
  sim::FirmwareTpmOptions failing;
  failing.controlStatus = 0x3;
  sim::FirmwareTpmOptions stuck;
  stuck.accessDelayUs.reset();
  const std::vector<std::pair<uint32_t, uint32_t>> start = {{0x08, 1}, {0x40, 1}, {0x80, 0xABCD}, {0x4C, 3}};
  std::vector<std::pair<uint32_t, uint32_t>> startS3 = start;
  startS3.push_back({0x40, 2});
  // Each failure cuts the list short: a TPM in error or an ungranted locality stops after the
  // request at 0x08, and a co-processor that never gets ready leaves the TPM untouched. These
  // still give a HOB, holding locality state 0x81, or 0 when the TPM was not reached. A failed
  // memory init gives no HOB. With the locality already assigned (0x82) the request is left out.
  const Case cases[] = {
      {"cold boot", BOOT_WITH_FULL_CONFIGURATION, 0, {}, 5, true, 0x81, start},
      {"S3 resume ends idle", BOOT_ON_S3_RESUME, 0, {}, 0, true, 0x81, startS3},
      {"locality already assigned", BOOT_WITH_FULL_CONFIGURATION, 0, assigned, 0, true, 0x82, {{0x40, 1}, {0x80, 0xABCD}, {0x4C, 3}}},
      {"TPM in error", BOOT_WITH_FULL_CONFIGURATION, 0, failing, 0, true, 0x81, {{0x08, 1}}},
      {"locality never granted", BOOT_WITH_FULL_CONFIGURATION, 0, stuck, 0, true, 0x81, {{0x08, 1}}},
      {"co-processor never ready", BOOT_WITH_FULL_CONFIGURATION, 0, {}, std::nullopt, true, 0, {}},
      {"memory init failed", BOOT_WITH_FULL_CONFIGURATION, 1, {}, 0, false, 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.firmwareTpm = c.tpm;
    options.coprocessor.status4 = 1u << 19;
    options.coprocessor.tpmReadyAfterReads = c.readyAfter;
    Make(options, c.mode);
    board().machine().SetPauseCost(100'000'000);
    WithPpi([&](const CoprocessorMessagingPpi &) { ReportMemoryInitDone(c.bootStatus, 0xABCD); });
    const auto hobs = board().foundation().GuidHobs(FirmwareTpmStartHobGuid);
    ASSERT_EQ(hobs.size(), c.hob ? 1u : 0u);
    if (c.hob) {
      // The payload follows the 24-byte GUID HOB header and is four dwords: the argument, a 0, the
      // locality state and a 0.
      const UINT32 *data = reinterpret_cast<const UINT32 *>(hobs[0] + 1);
      EXPECT_EQ(hobs[0]->Header.HobLength, 24u + 16u);
      EXPECT_EQ(data[0], 0xABCDu);
      EXPECT_EQ(data[1], 0u);
      EXPECT_EQ(data[2], c.hobState);
      EXPECT_EQ(data[3], 0u);
    }
    EXPECT_EQ(board().hw().tpmModel->writes, c.writes);
    ASSERT_EQ(cp().messages.size(), 1u);  // the report goes out whatever the TPM did
  }
}

// ---- the module's requests ------------------------------------------------------------------------------

TEST_F(CoprocessorTest, GlobalResetAfterDramInitDoneAsksTheCoprocessorFirst) {
  struct Case {
    const char *name;
    uint32_t status1;
    uint8_t resultCode;
    bool reported;
    uint16_t outcome;  // 0: no request
  };
  // The request is made only after the memory-init report, and the reset follows whatever becomes
  // of it. Mode 3 would let 0xB00 through the send filter, so 0x0E86 comes from the reset's own
  // demand for normal mode.
  for (const Case &c : {Case{"normal", 0x5, 0, true, 0x0E26}, Case{"refused", 0x5, 1, true, 0x0EE6},
                        Case{"not in normal mode", 0x30005, 0, true, 0x0E86}, Case{"before the report", 0x5, 0, false, 0}}) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.coprocessor.answers[0xB00].resultCode = c.resultCode;
    Make(options);
    const sim::RunOutcome out = WithPpi([&](const CoprocessorMessagingPpi &) {
      if (c.reported) ReportMemoryInitDone(0, 0);
      // Set after the report, which has to go out in normal mode first.
      board().hw().coprocessor->Set(0x40, 4, c.status1);
      GlobalReset();
    });
    ASSERT_TRUE(out.Reset());
    const auto &resets = board().hw().resetLog->resets;
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_TRUE(resets[0].globalEnable);
    const auto &posts = board().machine().PostCodes();
    const bool asked = std::find(posts.begin(), posts.end(), UINT16(0x0E06)) != posts.end();
    EXPECT_EQ(asked, c.outcome != 0);
    if (c.outcome == 0) continue;
    EXPECT_TRUE(PostedInOrder(posts, {0x0E06, c.outcome}));
    // Nothing was sent for the reset, so the last message is still the 0x1F0 report.
    if (c.outcome == 0x0E86) {
      EXPECT_EQ(cp().messages.back().command, 0x1F0u);
      continue;
    }
    const sim::CoprocessorMessage &last = cp().messages.back();
    EXPECT_EQ(last.request, (std::vector<UINT8>{0x00, 0x0B, 0, 0, 0x02, 0x01}));
    // The co-processor has to be asked before the reset register is written; afterwards nobody is
    // left to ask.
    EXPECT_LT(last.time_ps, resets[0].time_ps);
  }
}

TEST_F(CoprocessorTest, QueriesAndTheirReplies) {
  ChipsetOptions options;
  options.coprocessor.answers[0x1F1].flags = 0x3;
  options.coprocessor.revisionWord = 0xBEEF;
  Make(options);
  UINT32 flag = 0;
  UINT16 word = 0;
  EFI_STATUS first = EFI_NOT_STARTED, second = EFI_NOT_STARTED;
  WithPpi([&](const CoprocessorMessagingPpi &) {
    first = QueryCoprocessorFlag1F1(&flag);
    second = QueryCoprocessorWord1F2(&word);
  });
  EXPECT_EQ(first, EFI_SUCCESS);
  // The reply's flags are 0x3 but the result is 1: the query returns a single bit, not the dword.
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(second, EFI_SUCCESS);
  EXPECT_EQ(word, 0xBEEF);
  EXPECT_EQ(cp().messages[0].request, Bytes({0x1F1, 0}));
  EXPECT_EQ(cp().messages[1].request, Bytes({0x1F2}));

  // An empty reply leaves the request in the buffer: not an answer.
  ChipsetOptions empty;
  empty.coprocessor.answers[0x1F1].fault = Fault::EmptyReply;
  Make(empty);
  // A value the query cannot produce, so the check below shows that a failure leaves the caller's
  // variable alone.
  flag = 7;
  WithPpi([&](const CoprocessorMessagingPpi &) { first = QueryCoprocessorFlag1F1(&flag); });
  EXPECT_EQ(first, EFI_DEVICE_ERROR);
  EXPECT_EQ(flag, 7u);

  Make();
  // Run without installing the messaging PPI, so the query has no way to send and reports
  // EFI_NOT_FOUND.
  board().Run([&] { first = QueryCoprocessorWord1F2(&word); });
  EXPECT_EQ(first, EFI_NOT_FOUND);
}

TEST_F(CoprocessorTest, MessagingPpiInstall) {
  struct Case {
    const char *name;
    bool present;
    uint32_t status1;
    uint16_t post;
    EFI_STATUS status;
  };
  // Bit 5 of status1 blocks the install in the normal mode but is ignored in mode 0xF (0xF0025).
  // Each failure posts 0x0E83 and must leave no PPI behind for others to locate.
  for (const Case &c : {Case{"present", true, 0x5, 0x0E23, EFI_SUCCESS}, Case{"function 0 absent", false, 0x5, 0x0E83, EFI_DEVICE_ERROR},
                        Case{"bit 5", true, 0x25, 0x0E83, EFI_DEVICE_ERROR}, Case{"bit 5 in mode 0xF", true, 0xF0025, 0x0E23, EFI_SUCCESS}}) {
    SCOPED_TRACE(c.name);
    ChipsetOptions options;
    options.coprocessor.present[0] = c.present;
    options.coprocessor.status1 = c.status1;
    Make(options);
    EFI_STATUS status = EFI_NOT_STARTED;
    board().Run([&] {
      SetUpCoprocessorFunctions();
      status = InstallCoprocessorMessagingPpi();
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(board().foundation().IsPpiInstalled(CoprocessorMessagingPpiGuid), c.status == EFI_SUCCESS);
    EXPECT_TRUE(PostedInOrder(board().machine().PostCodes(), {0x0E03, c.post}));
  }
  // 0x80000010 is the PPI flag with the end-of-list flag, so each descriptor is a complete list of
  // one entry.
  EXPECT_EQ(GetCoprocessorMessagingPpiDescriptor()->Flags, 0x80000010u);
  EXPECT_EQ(GetCoprocessorDramInitDonePpiDescriptor()->Flags, 0x80000010u);
  // No interface stands behind this PPI: its being installed is the whole message.
  EXPECT_EQ(GetCoprocessorDramInitDonePpiDescriptor()->Ppi, nullptr);
}

}  // namespace
