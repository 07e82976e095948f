// Reaching the firmware co-processor: its policy block, its configuration registers,
// the BAR0 block of a function, the state probe, the status read through the legacy
// index/data ports, and the bounded waits of the co-processor code.
#pragma once

#include "chipset/coprocessor_regs.h"
#include "pi/types.h"

// EFI_SUCCESS and *Block := the CoprocessorConfig block, or the error of the policy's
// locate or of the block's lookup (EFI_NOT_FOUND also for a block too short for its
// fields).
EFI_STATUS LocateCoprocessorPolicy(const CoprocessorConfig **Block);
// The CoprocessorConfig block, or null when the policy or the block is missing (or the
// block is too short to hold its fields).
const CoprocessorConfig *GetCoprocessorPolicy();
// Packet waits are bounded unless the policy clears flag bit 0 (no policy: bounded).
BOOLEAN AreCoprocessorTimeoutsEnabled();
// Up to three tries of a transfer unless the policy sets flag bit 11.
BOOLEAN AreRetriesEnabled();
// The policy's flags, 0 without a policy.
UINT32 CoprocessorPolicyFlags();

UINT32 ReadCoprocessorConfig32(UINT32 Function, UINTN Register);
UINT32 ReadCoprocessorStatus1();
// A function is absent when its id dword reads 0 or all ones.
BOOLEAN IsCoprocessorFunctionPresent(UINT32 Function);

// BAR0 & ~0xF of Function, with memory decode switched on; 0 when the function is
// absent or has no usable BAR (below 16, or a 64-bit BAR above 4 GB, which 32-bit code
// cannot reach), and for a function number above 7.
UINT32 GetCoprocessorMmioBase(UINT32 Function);

// 0 when function 0 is absent (status 1 reads all ones), 2 in mode 0xF, else 1.
constexpr UINT32 COPROCESSOR_PROBE_ABSENT = 0;
constexpr UINT32 COPROCESSOR_PROBE_PRESENT = 1;
constexpr UINT32 COPROCESSOR_PROBE_MODE_F = 2;
UINT32 ProbeCoprocessorState();

// Status 4 of function 0 through the legacy configuration ports 0xCF8/0xCFC, with
// interrupts off for the address/data pair.
UINT32 ReadCoprocessorStatus();

// A wait of the co-processor code on the HPET; an unbounded one never expires.
struct CoprocessorTimeout {
  UINT32 Start;
  UINT32 End;
  BOOLEAN Bounded;
};
void StartCoprocessorTimeout(CoprocessorTimeout *Timeout, UINT32 MicroSeconds, BOOLEAN Bounded);
BOOLEAN CoprocessorTimeoutExpired(const CoprocessorTimeout *Timeout);
// Reads the 32-bit register at Address every StepMicroSeconds until (value & Mask) ==
// Expected: EFI_SUCCESS, or EFI_TIMEOUT once MicroSeconds have passed.
EFI_STATUS WaitCoprocessorBits(UINTN Address, UINT32 Mask, UINT32 Expected, UINT32 MicroSeconds,
                               UINT32 StepMicroSeconds);
