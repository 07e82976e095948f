/*
 * Wraps the transport's send and receive in retry loops and publishes them, with two status
 * readers, as one PPI table. Each loop calls the transport, sorts the result into final or worth
 * another try, and resets the interface before going round again. EFI_DEVICE_ERROR and
 * EFI_UNSUPPORTED are final, while EFI_TIMEOUT can lead to another try. A length argument carries
 * room in and received bytes out, so the receiving loops restore it before each try. Nothing is
 * remembered between calls.
 */
#include "chipset/coprocessor_ppi.h"

#include "base/base.h"
#include "chipset/coprocessor_access.h"
#include "chipset/coprocessor_transport.h"
#include "guids.h"

namespace {

constexpr UINT32 kTries = 3;

UINT32 Tries() { return AreRetriesEnabled() ? kTries : 1; }

// A failed try is repeated after an interface reset; a failed reset ends the tries.
bool MayRetry(UINT32 Function, UINT32 Try, UINT32 TriesAllowed) {
  // The count is tested first, so the last try is not followed by a reset: three tries mean at
  // most two resets.
  return Try + 1 < TriesAllowed && ResetCoprocessorInterface(Function) == EFI_SUCCESS;
}

// The request is kept while the reply is received into the same buffer, so a retry
// sends the request again rather than what part of a reply left there. One packet's
// worth is kept; a longer request whose reply failed is not tried again.
constexpr UINT32 kKeptRequestBytes = 512;

// The initialisers are positional and must follow the slot order of the struct. GetStatus and
// GetMode have the same type, so swapping them would still compile.
constexpr CoprocessorMessagingPpi kMessagingPpi = {
    SendAndReceiveCoprocessorMessage, ReceiveCoprocessorMessageWithRetry, SendCoprocessorMessageWithRetry,
    InitializeCoprocessorInterface, GetCoprocessorStatus, GetCoprocessorMode,
};
// The descriptor stores the table's address, so both have static storage; the cast is needed
// because the descriptor's field points to non-const data.
const EFI_PEI_PPI_DESCRIPTOR kMessagingPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &CoprocessorMessagingPpiGuid,
    const_cast<CoprocessorMessagingPpi *>(&kMessagingPpi)};
const EFI_PEI_PPI_DESCRIPTOR kDramInitDonePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &CoprocessorDramInitDonePpiGuid, nullptr};
static_assert((EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) == 0x80000010u);

}  // namespace

EFI_STATUS EFIAPI SendAndReceiveCoprocessorMessage(UINT32 Function, UINT32 *Buffer, UINT32 RequestLength,
                                                   UINT32 *ReplyLength, UINT8 HostAddress, UINT8 ClientAddress) {
  if (Buffer == nullptr || ReplyLength == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *bytes = reinterpret_cast<UINT8 *>(Buffer);
  const UINT32 room = *ReplyLength;
  UINT8 kept[kKeptRequestBytes];
  const bool keptRequest = RequestLength <= kKeptRequestBytes;
  if (keptRequest) CopyMem(kept, bytes, RequestLength);

  const UINT32 tries = Tries();
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINT32 t = 0; t < tries; ++t) {
    *ReplyLength = room;  // a failed receive left 0 there
    status = SendCoprocessorMessage(Function, bytes, RequestLength, HostAddress, ClientAddress);
    bool bufferIntact = true;
    if (status == EFI_SUCCESS) {
      status = ReceiveCoprocessorMessage(Function, 1, bytes, ReplyLength);
      bufferIntact = false;
    }
    if (status == EFI_SUCCESS || status == EFI_DEVICE_ERROR || status == EFI_UNSUPPORTED) break;
    // A failed send leaves the request in the buffer, so even a 600-byte request can be tried
    // again. Once a receive was attempted, only a kept request can.
    if (!bufferIntact && !keptRequest) break;
    if (!MayRetry(Function, t, tries)) break;
    if (!bufferIntact) CopyMem(bytes, kept, RequestLength);
  }
  return status;
}

EFI_STATUS EFIAPI ReceiveCoprocessorMessageWithRetry(UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length) {
  if (Length == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 room = *Length;
  const UINT32 tries = Tries();
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINT32 t = 0; t < tries; ++t) {
    *Length = room;
    status = ReceiveCoprocessorMessage(Function, Blocking != 0 ? 1 : 0, reinterpret_cast<UINT8 *>(Buffer), Length);
    // A non-blocking call gets one attempt whatever its result, and a buffer that is too small
    // would be no larger on the next try.
    if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED || status == EFI_BUFFER_TOO_SMALL ||
        status == EFI_DEVICE_ERROR || Blocking == 0) {
      break;
    }
    if (!MayRetry(Function, t, tries)) break;
  }
  return status;
}

EFI_STATUS EFIAPI SendCoprocessorMessageWithRetry(UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                                                  UINT8 ClientAddress) {
  const UINT32 tries = Tries();
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (UINT32 t = 0; t < tries; ++t) {
    // The message is only read, so each try sends it again from its first byte with no copy to
    // restore.
    status = SendCoprocessorMessage(Function, reinterpret_cast<const UINT8 *>(Message), Length, HostAddress, ClientAddress);
    if (status == EFI_SUCCESS || status == EFI_UNSUPPORTED || status == EFI_DEVICE_ERROR) break;
    if (!MayRetry(Function, t, tries)) break;
  }
  return status;
}

EFI_STATUS EFIAPI GetCoprocessorStatus(UINT32 *Status) {
  if (Status == nullptr) return EFI_INVALID_PARAMETER;
  if (GetCoprocessorMmioBase(0) == 0) return EFI_DEVICE_ERROR;
  const UINT32 s = ReadCoprocessorStatus1();
  const UINT32 state = CoprocessorState(s);
  // 15 stands unless a case below replaces it, so state 5 with a nonzero error code also reports
  // 15. A status word of 0x3805 has state 5, error code 3 and bit 11, and gives 15 | 0x200 =
  // 0x20F.
  UINT32 value = 15;
  if (state == COPROCESSOR_STATE_NORMAL && CoprocessorErrorCode(s) == 0) {
    value = 0;
  } else if (state == 1 || state == 2 || state == 6 || state == 7) {
    value = state;
  }
  if ((s & COPROCESSOR_STATUS1_BIT11) != 0) value |= 0x200;
  if ((s & COPROCESSOR_STATUS1_BIT9) != 0) value |= 0x80;
  if ((s & COPROCESSOR_STATUS1_BIT24) != 0) value |= 0x100;
  *Status = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetCoprocessorMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  if (GetCoprocessorMmioBase(0) == 0) return EFI_DEVICE_ERROR;
  // The result is a code of this interface, not the register field: 0x00050005 holds mode 5 and
  // gives 4, and 5 is returned for field 0xF.
  switch (CoprocessorMode(ReadCoprocessorStatus1())) {
    case 0: *Mode = 0; break;
    case 2: *Mode = 2; break;
    case 3: *Mode = 3; break;
    case 4:
    case 5: *Mode = 4; break;
    case 0xF: *Mode = 5; break;
    default: *Mode = 6; break;
  }
  return EFI_SUCCESS;
}

const EFI_PEI_PPI_DESCRIPTOR *GetCoprocessorMessagingPpiDescriptor() { return &kMessagingPpiDescriptor; }
const EFI_PEI_PPI_DESCRIPTOR *GetCoprocessorDramInitDonePpiDescriptor() { return &kDramInitDonePpiDescriptor; }
