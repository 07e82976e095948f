// The host side of the co-processor's message interface: two circular buffers in a
// function's BAR0 block, the host's (written by the host through +0x00) and the
// firmware's (read through +0x08), each with a control/status word giving its depth in
// dwords, its pointers and the ready/reset/interrupt bits. A message travels as packets
// of a header dword and up to (depth - 1) dwords of payload; the host rings the
// firmware with the interrupt-generate bit after each packet it writes or reads.
#pragma once

#include "pi/types.h"

// EFI_SUCCESS when the interface is up (host ready set by this call or before); errors
// EFI_DEVICE_ERROR (no BAR, function 0 absent or in error), EFI_UNSUPPORTED (mode 2) and
// the statuses of WaitCoprocessorReady.
EFI_STATUS EFIAPI InitializeCoprocessorInterface(UINT32 Function);
// True when the host side is not ready (or the function has no BAR).
BOOLEAN IsCoprocessorNotReady(UINT32 Function);
// Polls the firmware control word every 1 ms for up to 15 s: ready gives EFI_SUCCESS,
// a firmware reset request the status of ResetCoprocessorInterface, the end
// EFI_TIMEOUT.
EFI_STATUS WaitCoprocessorReady(UINT32 Function);
// The reset handshake of both buffers. EFI_SUCCESS, EFI_DEVICE_ERROR (function 0 absent
// or no BAR) or EFI_TIMEOUT (a step of the handshake took over 15 s).
EFI_STATUS ResetCoprocessorInterface(UINT32 Function);

// Writes one packet (the header, then DwordsFor(length) payload dwords; a last partial
// dword is zero-filled). EFI_TIMEOUT when the interface or the buffer space did not come,
// EFI_DEVICE_ERROR when the firmware is not ready afterwards.
EFI_STATUS WriteCoprocessorPacket(UINT32 Function, UINT32 Header, const UINT8 *Payload);
// Cuts a message into packets. EFI_DEVICE_ERROR (no BAR, interface down, a buffer too
// shallow for any payload), EFI_UNSUPPORTED (not permitted, or mode 4: nothing written),
// EFI_TIMEOUT, or the failure of a packet write. A message of 0 bytes sends nothing.
EFI_STATUS SendCoprocessorMessage(UINT32 Function, const UINT8 *Message, UINT32 Length, UINT8 HostAddress,
                                  UINT8 ClientAddress);
// Reads one packet into Buffer (*Length bytes of room; the packet's length on return).
// EFI_NO_RESPONSE (empty, not blocking), EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR,
// EFI_TIMEOUT; *Length is 0 after every failure.
EFI_STATUS ReadCoprocessorPacket(UINT32 Function, BOOLEAN Blocking, UINT32 *Header, UINT8 *Buffer, UINT32 *Length);
// Collects one message into Buffer (*Length bytes of room; the bytes received on
// return, 0 after a failure).
EFI_STATUS ReceiveCoprocessorMessage(UINT32 Function, BOOLEAN Blocking, UINT8 *Buffer, UINT32 *Length);

// The message classes the co-processor takes in its present state, from status 1 and
// status 4.
UINT32 ComputeMessagePermissions();
// Whether a message (its first dword is the command word) to Client from Host may go.
BOOLEAN IsMessagePermitted(UINT32 Function, UINT8 HostAddress, UINT8 ClientAddress, const UINT8 *Message,
                           UINT32 Length);
