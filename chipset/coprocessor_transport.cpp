/*
 * Moves messages through a pair of circular buffers in the co-processor's BAR0 block, using the
 * two control/status words for handshakes. Sending passes the permission filter, makes the
 * interface ready, then cuts the message into packets that fit the buffer; receiving joins packets
 * until one carries the complete bit. Both sides wait for the firmware's ready bit first, and a
 * firmware reset seen during that wait is answered with the reset handshake. State lives in the
 * hardware registers, so every step reads them afresh.
 */
#include "chipset/coprocessor_transport.h"

#include "base/base.h"
#include "chipset/coprocessor_access.h"

namespace {

constexpr UINT32 kInterfaceWaitUs = 15000000;  // ready and reset handshakes
constexpr UINT32 kPacketWaitUs = 5000000;      // buffer space, packets and messages
constexpr UINT32 kPollUs = 1000;

UINT32 ReadCsr(UINT32 Base, UINT32 Register) { return MmioRead32(Base + Register); }

// The host control word with its write-one-to-clear interrupt status left as it is.
void WriteHostCsrKeepingStatus(UINT32 Base, UINT32 Csr) {
  // The bit is cleared by writing 1, so writing back a word just read would drop a pending status.
  // The reset handshake waits for this very bit.
  MmioWrite32(Base + COPROCESSOR_HOST_CSR, Csr & ~CSR_INTERRUPT_STATUS);
}

// Tells the firmware that the host wrote or took a packet.
void RingFirmware(UINT32 Base) {
  // The new pointers are already in the register when this runs, so callers ring after the last
  // window access of a packet.
  WriteHostCsrKeepingStatus(Base, ReadCsr(Base, COPROCESSOR_HOST_CSR) | CSR_INTERRUPT_GENERATE);
}

BOOLEAN FirmwareReady(UINT32 Base) { return (ReadCsr(Base, COPROCESSOR_FIRMWARE_CSR) & CSR_READY) != 0 ? 1 : 0; }

// Slots the buffer of this control word has free (none when its pointers are beyond it).
UINT32 FreeSlots(UINT32 Csr) {
  // Pointers are 8 bits wide and wrap: write pointer 0x02 with read pointer 0xFE gives 4 filled
  // slots. Without the check against the depth, inconsistent pointers would make the unsigned
  // subtraction a huge free count.
  const UINT32 filled = CsrFilledSlots(Csr);
  return filled > CsrDepth(Csr) ? 0 : CsrDepth(Csr) - filled;
}

// Reads 32-bit register Register of Base until (value & Mask) == Expected.
EFI_STATUS WaitCsr(UINT32 Base, UINT32 Register, UINT32 Mask, UINT32 Expected) {
  return WaitCoprocessorBits(Base + Register, Mask, Expected, kInterfaceWaitUs, kPollUs);
}

UINT32 CommandWord(const UINT8 *Message, UINT32 Length) {
  UINT32 word = 0;
  // Assembled byte by byte, so Message needs no alignment and a message shorter than 4 bytes is
  // extended with zeros: F0 01 gives 0x01F0.
  for (UINT32 i = 0; i < 4 && i < Length; ++i) word |= static_cast<UINT32>(Message[i]) << (8 * i);
  return word;
}

constexpr UINT32 AlignToDword(UINT32 Bytes) { return (Bytes + 3) & ~3u; }

}  // namespace

BOOLEAN IsCoprocessorNotReady(UINT32 Function) {
  const UINT32 base = GetCoprocessorMmioBase(Function);
  // A function without a BAR also counts as not ready, so callers test the base themselves to tell
  // the two apart.
  return base == 0 || (ReadCsr(base, COPROCESSOR_HOST_CSR) & CSR_READY) == 0 ? 1 : 0;
}

EFI_STATUS EFIAPI InitializeCoprocessorInterface(UINT32 Function) {
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return EFI_DEVICE_ERROR;
  // An interface that is already up is left alone, which makes repeated calls harmless to the
  // pointers and handshake bits.
  if ((ReadCsr(base, COPROCESSOR_HOST_CSR) & CSR_READY) != 0) return EFI_SUCCESS;
  const UINT32 status = ReadCoprocessorStatus1();
  // All ones is what a PCI read of an absent device returns.
  if (status == 0 || status == 0xFFFFFFFFu || (status & COPROCESSOR_STATUS1_BIT5) != 0) return EFI_DEVICE_ERROR;
  if (CoprocessorMode(status) == COPROCESSOR_MODE_2) return EFI_UNSUPPORTED;

  const UINT8 mode = PciRead8(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_INTERRUPT_MODE);
  PciWrite8(COPROCESSOR_BUS, COPROCESSOR_DEVICE, Function, COPROCESSOR_REG_INTERRUPT_MODE, static_cast<UINT8>(mode & ~3u));
  const EFI_STATUS ready = WaitCoprocessorReady(Function);
  if (ready == EFI_SUCCESS) {
    const UINT32 host = ReadCsr(base, COPROCESSOR_HOST_CSR);
    // The wait may have gone through the reset handshake, which sets the host's ready bit itself;
    // the word is read again so that this is not done twice.
    if ((host & CSR_READY) == 0) {
      MmioWrite32(base + COPROCESSOR_HOST_CSR, (host & ~CSR_RESET) | CSR_READY | CSR_INTERRUPT_GENERATE);
    }
  }
  return ready;
}

EFI_STATUS WaitCoprocessorReady(UINT32 Function) {
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return EFI_DEVICE_ERROR;
  CoprocessorTimeout timeout;
  // The last argument is 1 here, where the packet waits pass the policy's setting, so this limit
  // does not depend on the policy.
  StartCoprocessorTimeout(&timeout, kInterfaceWaitUs, 1);
  for (;;) {
    const UINT32 firmware = ReadCsr(base, COPROCESSOR_FIRMWARE_CSR);
    // Reset is tested before ready, because a word with both bits set must lead to the handshake
    // and not count as ready.
    if ((firmware & CSR_RESET) != 0) return ResetCoprocessorInterface(Function);
    if ((firmware & CSR_READY) != 0) return EFI_SUCCESS;
    if (CoprocessorTimeoutExpired(&timeout)) return EFI_TIMEOUT;
    MicroSecondDelay(kPollUs);
  }
}

EFI_STATUS ResetCoprocessorInterface(UINT32 Function) {
  const UINT32 status = ReadCoprocessorStatus1();
  if (status == 0 || status == 0xFFFFFFFFu) return EFI_DEVICE_ERROR;
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return EFI_DEVICE_ERROR;

  const UINT32 host = ReadCsr(base, COPROCESSOR_HOST_CSR);
  if ((host & CSR_RESET) == 0) WriteHostCsrKeepingStatus(base, host | CSR_RESET | CSR_INTERRUPT_GENERATE);
  // The order is the handshake: the host's ready bit drops, the firmware's comes up, then the
  // interrupt status is raised. Each wait has its own 15-second limit, so a failing reset can take
  // close to 45 seconds.
  if (WaitCsr(base, COPROCESSOR_HOST_CSR, CSR_READY, 0) != EFI_SUCCESS ||
      WaitCsr(base, COPROCESSOR_FIRMWARE_CSR, CSR_READY, CSR_READY) != EFI_SUCCESS ||
      WaitCsr(base, COPROCESSOR_HOST_CSR, CSR_INTERRUPT_STATUS, CSR_INTERRUPT_STATUS) != EFI_SUCCESS) {
    return EFI_TIMEOUT;
  }
  const UINT32 after = ReadCsr(base, COPROCESSOR_HOST_CSR);
  // The status bit was just seen set and is written back as 1 on purpose, which acknowledges the
  // interrupt while reset is released and ready is set.
  MmioWrite32(base + COPROCESSOR_HOST_CSR, (after & ~CSR_RESET) | CSR_READY | CSR_INTERRUPT_GENERATE);
  return EFI_SUCCESS;
}

EFI_STATUS WriteCoprocessorPacket(UINT32 Function, UINT32 Header, const UINT8 *Payload) {
  // Any failure to become ready is reported as EFI_TIMEOUT, which the PPI's retry loops may try
  // again, unlike EFI_DEVICE_ERROR.
  if (WaitCoprocessorReady(Function) != EFI_SUCCESS) return EFI_TIMEOUT;
  const UINT32 base = GetCoprocessorMmioBase(Function);
  const UINT32 length = PacketLength(Header);
  const UINT32 dwords = DwordsFor(length);

  CoprocessorTimeout timeout;
  StartCoprocessorTimeout(&timeout, kPacketWaitUs, AreCoprocessorTimeoutsEnabled());
  // One slot more than the payload is needed for the header: 10 bytes take 3 dwords and so 4 free
  // slots. The packet must fit the buffer's depth, or this condition could not be met;
  // SendCoprocessorMessage sizes its pieces for that.
  while (FreeSlots(ReadCsr(base, COPROCESSOR_HOST_CSR)) < dwords + 1) {
    if (CoprocessorTimeoutExpired(&timeout)) return EFI_TIMEOUT;
    MicroSecondDelay(kPollUs);
  }
  MmioWrite32(base + COPROCESSOR_HOST_WINDOW, Header);
  for (UINT32 i = 0; i < dwords; ++i) {
    UINT32 word = 0;
    // The last dword is padded with zeros, and Payload is not read past its length. For 10 bytes,
    // the third word carries bytes 8 and 9 in its low half.
    for (UINT32 b = 0; b < 4 && 4 * i + b < length; ++b) word |= static_cast<UINT32>(Payload[4 * i + b]) << (8 * b);
    MmioWrite32(base + COPROCESSOR_HOST_WINDOW, word);
  }
  RingFirmware(base);
  return FirmwareReady(base) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS SendCoprocessorMessage(UINT32 Function, const UINT8 *Message, UINT32 Length, UINT8 HostAddress,
                                  UINT8 ClientAddress) {
  if (Message == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  if (GetCoprocessorMmioBase(Function) == 0) return EFI_DEVICE_ERROR;
  if ((CoprocessorPolicyFlags() & COPROCESSOR_FLAG_NO_MESSAGE_FILTER) == 0 &&
      !IsMessagePermitted(Function, HostAddress, ClientAddress, Message, Length)) {
    return EFI_UNSUPPORTED;
  }
  // Mode 4 is refused here even when the policy has switched the filter off.
  if (CoprocessorMode(ReadCoprocessorStatus1()) == COPROCESSOR_MODE_4) return EFI_UNSUPPORTED;
  if (IsCoprocessorNotReady(Function) && InitializeCoprocessorInterface(Function) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  if (WaitCoprocessorReady(Function) != EFI_SUCCESS) return EFI_TIMEOUT;

  const UINT32 base = GetCoprocessorMmioBase(Function);
  const UINT32 depth = CsrDepth(ReadCsr(base, COPROCESSOR_HOST_CSR));
  if (depth < 2) return EFI_DEVICE_ERROR;  // no room for a header and any payload
  // A packet's payload fits the buffer beside its header, and its 9-bit length field.
  UINT32 most = (depth - 1) * 4;
  if (most > PACKET_MAX_PAYLOAD) most = PACKET_MAX_PAYLOAD;

  // Only the last piece carries the complete bit. With a depth of 32 a piece holds 31 * 4 = 124
  // bytes, so 300 bytes go out as 124, 124 and 52. A message of 248 bytes ends with a full piece
  // and needs no empty packet after it. A length of 0 sends nothing and succeeds.
  for (UINT32 sent = 0; sent < Length;) {
    const UINT32 remaining = Length - sent;
    const bool last = remaining <= most;
    const UINT32 piece = last ? remaining : most;
    const EFI_STATUS status =
        WriteCoprocessorPacket(Function, PacketHeader(ClientAddress, HostAddress, piece, last), Message + sent);
    if (status != EFI_SUCCESS) return status;
    sent += piece;
  }
  return EFI_SUCCESS;
}

// *Length is the room on entry and the payload's length on success; once the arguments are
// accepted, a failure leaves it 0. Non-blocking applies to the header only: when that has arrived,
// the payload is waited for in either case.
EFI_STATUS ReadCoprocessorPacket(UINT32 Function, BOOLEAN Blocking, UINT32 *Header, UINT8 *Buffer, UINT32 *Length) {
  if (Header == nullptr || Length == nullptr || (Buffer == nullptr && *Length != 0)) return EFI_INVALID_PARAMETER;
  const UINT32 room = *Length;
  *Length = 0;
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return EFI_DEVICE_ERROR;
  const UINT32 initial = ReadCsr(base, COPROCESSOR_HOST_CSR);

  UINT32 firmware = ReadCsr(base, COPROCESSOR_FIRMWARE_CSR);
  const UINT32 depth = CsrDepth(firmware);
  if (CsrFilledSlots(firmware) > depth) return EFI_DEVICE_ERROR;
  if (CsrFilledSlots(firmware) == 0 && !Blocking) return EFI_NO_RESPONSE;

  CoprocessorTimeout timeout;
  StartCoprocessorTimeout(&timeout, kPacketWaitUs, AreCoprocessorTimeoutsEnabled());
  while (CsrFilledSlots(firmware) == 0) {
    if (CoprocessorTimeoutExpired(&timeout)) return EFI_TIMEOUT;
    MicroSecondDelay(kPollUs);
    firmware = ReadCsr(base, COPROCESSOR_FIRMWARE_CSR);
  }
  // Reading the window takes the header out of the buffer, so the wait further down asks for
  // dwords filled slots and not one more.
  const UINT32 header = MmioRead32(base + COPROCESSOR_FIRMWARE_WINDOW);
  *Header = header;
  const UINT32 length = PacketLength(header);
  if (length == 0) {
    // With no payload to fetch, the packet is acknowledged at once; the status bit is written as 1
    // to clear it, unlike in RingFirmware.
    MmioWrite32(base + COPROCESSOR_HOST_CSR, initial | CSR_INTERRUPT_GENERATE | CSR_INTERRUPT_STATUS);
    return EFI_SUCCESS;
  }
  // With a depth of 32 the buffer has 128 bytes, so a length of 124 passes and 125 is refused.
  // Waiting for such a payload would be in vain.
  if (depth * 4 < length + 4) return EFI_DEVICE_ERROR;  // the packet cannot be in the buffer
  if (room < length) return EFI_BUFFER_TOO_SMALL;

  const UINT32 dwords = DwordsFor(length);
  // This wait is bounded whatever the policy says, since a header has already promised the
  // payload.
  StartCoprocessorTimeout(&timeout, kPacketWaitUs, 1);
  while (CsrFilledSlots(ReadCsr(base, COPROCESSOR_FIRMWARE_CSR)) < dwords) {
    if (CoprocessorTimeoutExpired(&timeout)) return EFI_TIMEOUT;
    MicroSecondDelay(kPollUs);
  }
  for (UINT32 i = 0; i < dwords; ++i) {
    const UINT32 word = MmioRead32(base + COPROCESSOR_FIRMWARE_WINDOW);
    // The padding of the last dword is dropped, so no byte beyond length is written to Buffer.
    for (UINT32 b = 0; b < 4 && 4 * i + b < length; ++b) Buffer[4 * i + b] = static_cast<UINT8>(word >> (8 * b));
  }
  MicroSecondDelay(kPollUs);
  // The data counts only if the firmware is still ready after it was read; otherwise *Length stays
  // 0 although Buffer was written.
  if (!FirmwareReady(base)) return EFI_DEVICE_ERROR;
  RingFirmware(base);
  *Length = length;
  return EFI_SUCCESS;
}

EFI_STATUS ReceiveCoprocessorMessage(UINT32 Function, BOOLEAN Blocking, UINT8 *Buffer, UINT32 *Length) {
  if (Length == nullptr || (Buffer == nullptr && *Length != 0)) return EFI_INVALID_PARAMETER;
  const UINT32 room = *Length;
  *Length = 0;
  const UINT32 base = GetCoprocessorMmioBase(Function);
  if (base == 0) return EFI_DEVICE_ERROR;
  if (IsCoprocessorNotReady(Function)) {
    // A non-blocking call does not bring the interface up, because that can wait for seconds.
    if (!Blocking || InitializeCoprocessorInterface(Function) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  }
  if (Blocking) {
    if (WaitCoprocessorReady(Function) != EFI_SUCCESS) return EFI_TIMEOUT;
  } else if (!FirmwareReady(base)) {
    return EFI_TIMEOUT;
  }

  CoprocessorTimeout timeout;
  // This limit spans the whole message and is checked between packets; ReadCoprocessorPacket has
  // its own for each packet.
  StartCoprocessorTimeout(&timeout, kPacketWaitUs, AreCoprocessorTimeoutsEnabled());
  UINT32 received = 0;
  for (;;) {
    // Each packet lands at the next dword boundary.
    const UINT32 at = AlignToDword(received);
    // After a 6-byte packet the next starts at offset 8, and 4 more bytes make the length 12, with
    // the two bytes between left unwritten. A room of 0 fails here before any packet is read.
    if (at >= room) return EFI_BUFFER_TOO_SMALL;  // full, and the message goes on
    UINT32 header = 0;
    UINT32 part = room - at;
    const EFI_STATUS status = ReadCoprocessorPacket(Function, Blocking, &header, Buffer + at, &part);
    if (status != EFI_SUCCESS) return status;
    if (PacketLength(header) == 0) {
      // An empty packet ends the message; it is a message only when it is all there is.
      return received == 0 && (header & PACKET_COMPLETE) != 0 ? EFI_SUCCESS : EFI_NO_RESPONSE;
    }
    received = at + part;
    if ((header & PACKET_COMPLETE) != 0) {
      *Length = received;
      return EFI_SUCCESS;
    }
    if (CoprocessorTimeoutExpired(&timeout)) return EFI_TIMEOUT;
  }
}

// Builds one word from the co-processor's status. Bits 0 to 8 each permit one kind of message, bit
// 15 permits all, and the top byte ranks the conditions, so the numerically largest candidate
// wins.
UINT32 ComputeMessagePermissions() {
  const UINT32 status = ReadCoprocessorStatus1();
  const UINT32 status4 = ReadCoprocessorConfig32(0, COPROCESSOR_REG_STATUS_4);
  const UINT32 error = CoprocessorErrorCode(status);
  const UINT32 state = CoprocessorState(status);
  const UINT32 mode = CoprocessorMode(status);

  UINT32 p = 0x8000;
  if (error == 0) {
    if (mode == COPROCESSOR_MODE_F) {
      // Both values outrank the candidates below, whose largest is 0x090F0000. The first has bit
      // 15 clear, but its top byte 0x0A makes IsMessagePermitted accept everything too.
      p = state < 3 ? 0x0A0C0061 : 0x0A0C8000;
    } else if (state == COPROCESSOR_STATE_NORMAL && (status & COPROCESSOR_STATUS1_BIT11) != 0) {
      p = 0x01008000;
    }
  }
  // Keeps the larger value, so the order of the calls does not matter. Every candidate exceeds
  // 0x8000 and 0x01008000, so one raise is enough to end the permission for all messages.
  auto raise = [&p](UINT32 atLeast) {
    if (p < atLeast) p = atLeast;
  };
  if (error == 3) {
    raise(0x040E0000);
  } else if (error != 0) {
    raise(0x020A0001);
  }
  if ((status & COPROCESSOR_STATUS1_BIT5) != 0) raise(0x020A0001);
  if (state == 2) raise(0x030A0181);
  if ((status4 & COPROCESSOR_STATUS4_BIT9) != 0) raise(0x090F0000);
  // State 2 together with mode 3 first gives 0x030A0181 and then 0x060E0019, which replaces it
  // whole: bits 7 and 8 are lost, and bits 0, 3 and 4 apply.
  switch (mode) {
    case 2: raise(0x080F0000); break;
    case 3: raise(0x060E0019); break;
    case 4: raise(0x070F0001); break;
    case 5: raise(0x050E0005); break;
    default: break;
  }
  return p;
}

BOOLEAN IsMessagePermitted(UINT32 Function, UINT8 HostAddress, UINT8 ClientAddress, const UINT8 *Message,
                           UINT32 Length) {
  if (GetCoprocessorMmioBase(0) == 0) return 0;
  // Only function 0 is filtered, yet the others also need function 0's BAR because of the test
  // above.
  if (Function != 0) return 1;
  const UINT32 p = ComputeMessagePermissions();
  if ((p & 0x8000) != 0 || (p >> 24) == 0x0A) return 1;

  // A null message is judged as command word 0, which matches none of the command rules; the two
  // address rules can still admit it.
  const UINT32 w = Message != nullptr ? CommandWord(Message, Length) : 0;
  const UINT32 low = w & 0xFF;
  const UINT32 group = (w >> 8) & 0x7F;
  // The position in the array is the bit number in the permission word, so entries must not be
  // moved, and the unused bit 1 keeps its place. In mode 5 with error code 0 the word is
  // 0x050E0005, bits 0 and 2: commands 0x01F0 and 0x04F0 pass, while 0x01F1 sent to client 7 is
  // refused.
  const bool allowed[] = {
      (w & 0x7FFF) == 0x01F0,                  // bit 0
      false,                                   // bit 1
      group == 4 && low == 0xF0,               // bit 2
      group == 3 && low == 0xF0,               // bit 3
      group == 0x0B && low == 0,               // bit 4
      low == 5,                                // bit 5
      low == 0xFF,                             // bit 6
      HostAddress == 0 && ClientAddress == 0,  // bit 7
      HostAddress == 1 && ClientAddress >= 32  // bit 8
  };
  for (UINT32 bit = 0; bit < sizeof(allowed) / sizeof(allowed[0]); ++bit) {
    if (((p >> bit) & 1) != 0 && allowed[bit]) return 1;
  }
  return 0;
}
