/*
 * Builds short command messages in a two-word buffer, sends them through the messaging PPI and
 * takes the answer from the same buffer. The PPI is located anew for each request, so it must be
 * installed before the first one. Three requests share one path that reduces transfer and reply to
 * a status; the global reset walks the same steps itself so that each outcome gets its own post
 * code.
 */
#include "chipset/coprocessor_requests.h"

#include "base/base.h"
#include "chipset/coprocessor_ppi.h"
#include "chipset/coprocessor_regs.h"
#include "guids.h"

namespace {

const CoprocessorMessagingPpi *LocateMessagingPpi() {
  void *ppi = nullptr;
  if (PeiServicesLocatePpi(&CoprocessorMessagingPpiGuid, 0, nullptr, &ppi) != EFI_SUCCESS) return nullptr;
  return static_cast<const CoprocessorMessagingPpi *>(ppi);
}

// Sends the request in Buffer (RequestBytes) and receives a reply of up to ReplyBytes
// into it; *Length := the reply's length.
EFI_STATUS Transfer(const CoprocessorMessagingPpi *Ppi, UINT32 *Buffer, UINT32 RequestBytes, UINT32 ReplyBytes,
                    UINT32 *Length) {
  *Length = ReplyBytes;
  return Ppi->SendAndReceive(0, Buffer, RequestBytes, Length, COPROCESSOR_HOST_ADDRESS, COPROCESSOR_CLIENT_ADDRESS);
}

// A reply too short for its fields would leave the request's own bytes to be read as
// the answer, so it is refused like a nonzero result code.
bool ReplyAccepted(const UINT32 *Buffer, UINT32 Length, UINT32 ReplyBytes) {
  // The compare is unsigned, so 0x010001F0 and 0x800001F0 are both refused, while 0x000001F0
  // passes if the length suffices.
  return Length >= ReplyBytes && Buffer[0] < COPROCESSOR_RESULT_ERROR;
}

// Buffer must have room for the larger of RequestBytes and ReplyBytes, since the reply overwrites
// the request.
EFI_STATUS Request(UINT32 *Buffer, UINT32 RequestBytes, UINT32 ReplyBytes) {
  const CoprocessorMessagingPpi *ppi = LocateMessagingPpi();
  if (ppi == nullptr) return EFI_NOT_FOUND;
  UINT32 length = 0;
  const EFI_STATUS status = Transfer(ppi, Buffer, RequestBytes, ReplyBytes, &length);
  if (status != EFI_SUCCESS) return status;
  return ReplyAccepted(Buffer, length, ReplyBytes) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

constexpr UINT32 kReplyBytes = 8;
constexpr UINT32 kGlobalResetReplyBytes = 4;
// The command word plus the two low bytes of the data word, which go out as 02 01 in little-endian
// order.
constexpr UINT32 kGlobalResetRequestBytes = 6;
constexpr UINT32 kGlobalResetData = 0x0102;

}  // namespace

EFI_STATUS SendMemoryInitDoneRequest(UINT32 ReportWord, UINT8 *Action) {
  if (Action == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 buffer[2] = {COPROCESSOR_CMD_MEMORY_INIT_DONE, ReportWord};
  const EFI_STATUS status = Request(buffer, 8, kReplyBytes);
  // The caller's variable is written only on success, so it keeps its earlier value after a
  // failure.
  if (status == EFI_SUCCESS) *Action = static_cast<UINT8>(buffer[1]);
  return status;
}

EFI_STATUS QueryCoprocessorFlag1F1(UINT32 *Flag) {
  if (Flag == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 buffer[2] = {COPROCESSOR_CMD_RESET_QUERY, 0};  // bit 0 clear
  const EFI_STATUS status = Request(buffer, 8, kReplyBytes);
  if (status == EFI_SUCCESS) *Flag = buffer[1] & 1;
  return status;
}

EFI_STATUS QueryCoprocessorWord1F2(UINT16 *Word) {
  if (Word == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 buffer[2] = {COPROCESSOR_CMD_REVISION, 0};
  // Only the command word is sent; the second word exists to give the 8-byte reply its room.
  const EFI_STATUS status = Request(buffer, 4, kReplyBytes);
  if (status == EFI_SUCCESS) *Word = static_cast<UINT16>(buffer[1]);
  return status;
}

EFI_STATUS RequestCoprocessorGlobalReset() {
  WritePostCode(0x0E06);
  const CoprocessorMessagingPpi *ppi = LocateMessagingPpi();
  if (ppi == nullptr) {
    WritePostCode(0x0EA6);
    return EFI_NOT_FOUND;
  }
  UINT32 mode = 0;
  // GetMode returns 0 only for mode field 0, so the other modes end here before anything is sent.
  if (ppi->GetMode(&mode) != EFI_SUCCESS || mode != 0) {
    WritePostCode(0x0E86);
    return EFI_UNSUPPORTED;
  }
  UINT32 buffer[2] = {COPROCESSOR_CMD_GLOBAL_RESET, kGlobalResetData};
  UINT32 length = 0;
  const EFI_STATUS status = Transfer(ppi, buffer, kGlobalResetRequestBytes, kGlobalResetReplyBytes, &length);
  if (status != EFI_SUCCESS) {
    WritePostCode(0x0EC6);
    return status;
  }
  if (!ReplyAccepted(buffer, length, kGlobalResetReplyBytes)) {
    WritePostCode(0x0EE6);
    return EFI_DEVICE_ERROR;
  }
  WritePostCode(0x0E26);
  return EFI_SUCCESS;
}
