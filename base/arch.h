// The one hardware backend of the base library. Every access to ports, memory-mapped
// registers, physical memory, MSRs, CPUID, the time-stamp counter and the descriptor
// table register goes through these primitives. The freestanding image implements them
// with processor instructions (base/image/arch_x86.cpp); on the host the simulated
// machine implements them (sim/hw/arch_backend.cpp). Module code calls the wrappers in
// base/base.h, never these directly.
#pragma once

#include "pi/types.h"

UINT8 ArchIoRead8(UINT16 Port);
UINT16 ArchIoRead16(UINT16 Port);
UINT32 ArchIoRead32(UINT16 Port);
void ArchIoWrite8(UINT16 Port, UINT8 Value);
void ArchIoWrite16(UINT16 Port, UINT16 Value);
void ArchIoWrite32(UINT16 Port, UINT32 Value);

// Physical addresses: memory-mapped registers, the PCI Express window and DRAM.
UINT8 ArchMmioRead8(UINTN Address);
UINT16 ArchMmioRead16(UINTN Address);
UINT32 ArchMmioRead32(UINTN Address);
UINT64 ArchMmioRead64(UINTN Address);
void ArchMmioWrite8(UINTN Address, UINT8 Value);
void ArchMmioWrite16(UINTN Address, UINT16 Value);
void ArchMmioWrite32(UINTN Address, UINT32 Value);
void ArchMmioWrite64(UINTN Address, UINT64 Value);

UINT64 ArchReadMsr(UINT32 Index);
void ArchWriteMsr(UINT32 Index, UINT64 Value);
// Regs receives EAX, EBX, ECX, EDX.
void ArchCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]);
UINT64 ArchReadTsc();
// Base address of the interrupt descriptor table (SIDT).
UINTN ArchReadIdtBase();
void ArchCpuPause();
// Reads the register of Width bytes (1, 2 or 4) at Address until (value & Mask) ==
// Expected, at most MaxReads times; 1 when a read matched.
BOOLEAN ArchMmioPoll(UINTN Address, UINT32 Width, UINT32 Mask, UINT32 Expected, UINT32 MaxReads);
// The interrupt flag (EFLAGS.IF): read, clear (CLI) and set (STI).
BOOLEAN ArchGetInterruptState();
void ArchDisableInterrupts();
void ArchEnableInterrupts();
// Stops the processor for good (the dead loop after an unrecoverable error, or the wait
// for a reset already under way): only a reset, such as a watchdog expiry, ends it.
[[noreturn]] void ArchDeadLoop();
