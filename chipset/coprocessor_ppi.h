// CoprocessorMessagingPpi: the co-processor's message interface for every module.
// The three slots that transfer try up to three times (once when the policy asks for a
// single try), resetting the interface between tries.
#pragma once

#include "pi/pei.h"

struct CoprocessorMessagingPpi {
  // Sends RequestLength bytes of Buffer, then receives the reply into Buffer
  // (*ReplyLength bytes of room; the reply's length on return).
  EFI_STATUS(EFIAPI *SendAndReceive)(UINT32 Function, UINT32 *Buffer, UINT32 RequestLength, UINT32 *ReplyLength,
                                     UINT8 HostAddress, UINT8 ClientAddress);
  EFI_STATUS(EFIAPI *ReceiveWithRetry)(UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length);
  EFI_STATUS(EFIAPI *SendWithRetry)(UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                                    UINT8 ClientAddress);
  EFI_STATUS(EFIAPI *InitializeInterface)(UINT32 Function);
  EFI_STATUS(EFIAPI *GetStatus)(UINT32 *Status);
  EFI_STATUS(EFIAPI *GetMode)(UINT32 *Mode);
};
static_assert(sizeof(CoprocessorMessagingPpi) == 24);

EFI_STATUS EFIAPI SendAndReceiveCoprocessorMessage(UINT32 Function, UINT32 *Buffer, UINT32 RequestLength,
                                                   UINT32 *ReplyLength, UINT8 HostAddress, UINT8 ClientAddress);
EFI_STATUS EFIAPI ReceiveCoprocessorMessageWithRetry(UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length);
EFI_STATUS EFIAPI SendCoprocessorMessageWithRetry(UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                                                  UINT8 ClientAddress);
// Slot 3 is InitializeCoprocessorInterface (chipset/coprocessor_transport.h).
// *Status: 0 normal; the state (1, 2, 6, 7) or 15; ORed with 0x200 (status 1 bit 11),
// 0x80 (bit 9) and 0x100 (bit 24). EFI_INVALID_PARAMETER (null), EFI_DEVICE_ERROR (no BAR).
EFI_STATUS EFIAPI GetCoprocessorStatus(UINT32 *Status);
// *Mode: 0, 2, 3, 4 (modes 4 and 5), 5 (mode 0xF) or 6 (any other). Errors as above.
EFI_STATUS EFIAPI GetCoprocessorMode(UINT32 *Mode);

// The static descriptor (flags 0x80000010) of the PPI.
const EFI_PEI_PPI_DESCRIPTOR *GetCoprocessorMessagingPpiDescriptor();
// The static descriptor of the interface-less DRAM-init-done PPI.
const EFI_PEI_PPI_DESCRIPTOR *GetCoprocessorDramInitDonePpiDescriptor();
