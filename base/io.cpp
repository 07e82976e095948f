// Ports, physical memory, PCI configuration space and processor primitives, all on top
// of the hardware backend in base/arch.h.
#include "base/arch.h"
#include "base/base.h"

// Gives module code its hardware access by forwarding to the backend primitives, adding PCI
// addressing and a few combined operations on top. PCI configuration space is reachable in two
// ways: through the memory window, where one access does the whole job, and through the index/data
// ports, where an address write must come before the data access. The port route shares one
// address register among its callers, so an interrupted pair can hit the wrong register. The
// interrupt save and restore helpers exist to bracket such sequences.
UINT8 IoRead8(UINT16 Port) { return ArchIoRead8(Port); }
UINT16 IoRead16(UINT16 Port) { return ArchIoRead16(Port); }
UINT32 IoRead32(UINT16 Port) { return ArchIoRead32(Port); }
void IoWrite8(UINT16 Port, UINT8 Value) { ArchIoWrite8(Port, Value); }
void IoWrite16(UINT16 Port, UINT16 Value) { ArchIoWrite16(Port, Value); }
void IoWrite32(UINT16 Port, UINT32 Value) { ArchIoWrite32(Port, Value); }

UINT8 MmioRead8(UINTN Address) { return ArchMmioRead8(Address); }
UINT16 MmioRead16(UINTN Address) { return ArchMmioRead16(Address); }
UINT32 MmioRead32(UINTN Address) { return ArchMmioRead32(Address); }
UINT64 MmioRead64(UINTN Address) { return ArchMmioRead64(Address); }
void MmioWrite8(UINTN Address, UINT8 Value) { ArchMmioWrite8(Address, Value); }
void MmioWrite16(UINTN Address, UINT16 Value) { ArchMmioWrite16(Address, Value); }
void MmioWrite32(UINTN Address, UINT32 Value) { ArchMmioWrite32(Address, Value); }
void MmioWrite64(UINTN Address, UINT64 Value) { ArchMmioWrite64(Address, Value); }

// Read, modify and write are separate steps, so another writer in between would be overwritten.
// AndMask names the bits to keep: 0x12345678 with AndMask 0xFFFFFF00 and OrMask 0x01 becomes
// 0x12345601. The result is the value written, not a read-back, so it may differ from what the
// register then holds.
UINT32 MmioAndThenOr32(UINTN Address, UINT32 AndMask, UINT32 OrMask) {
  const UINT32 value = (ArchMmioRead32(Address) & AndMask) | OrMask;
  ArchMmioWrite32(Address, value);
  return value;
}

BOOLEAN MmioPoll(UINTN Address, UINT32 Width, UINT32 Mask, UINT32 Expected, UINT32 MaxReads) {
  return ArchMmioPoll(Address, Width, Mask, Expected, MaxReads);
}

// The high byte goes out first: a post-code display latches on the port 0x80 write, so
// writing the low byte last shows the whole 16-bit code at once.
void WritePostCode(UINT16 Code) {
  ArchIoWrite8(0x81, static_cast<UINT8>(Code >> 8));
  ArchIoWrite8(0x80, static_cast<UINT8>(Code));
}

// ---- PCI Express window ----------------------------------------------------------------
UINT8 PciRead8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  // Each function has its own 4 KB of the window: bus 0, device 0x1F, function 3, register 0x40 is
  // at 0xF0000000 + 0xF8000 + 0x3000 + 0x40 = 0xF00FB040.
  return MmioRead8(PciExpressAddress(Bus, Device, Function, Register));
}
UINT16 PciRead16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return MmioRead16(PciExpressAddress(Bus, Device, Function, Register));
}
UINT32 PciRead32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  return MmioRead32(PciExpressAddress(Bus, Device, Function, Register));
}
void PciWrite8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT8 Value) {
  MmioWrite8(PciExpressAddress(Bus, Device, Function, Register), Value);
}
void PciWrite16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT16 Value) {
  MmioWrite16(PciExpressAddress(Bus, Device, Function, Register), Value);
}
void PciWrite32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT32 Value) {
  MmioWrite32(PciExpressAddress(Bus, Device, Function, Register), Value);
}

// ---- Index/data pair 0xCF8/0xCFC -------------------------------------------------------
// The address register selects the dword; the data port is offset by the register's low
// bits within it (byte: bits 0-1, word: bit 1, dword: none).
UINT8 PciCf8Read8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  // The selection must be one 32-bit write and must come before the data access. Bus 0, device
  // 0x1F, function 0, register 0x43 gives 0x8000F840, with the low two register bits removed; the
  // byte is then read from 0xCFC + 3 = 0xCFF.
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  return IoRead8(static_cast<UINT16>(PCI_CONFIG_DATA_PORT + (Register & 3)));
}
UINT16 PciCf8Read16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  // Only bit 1 counts, so the access stays aligned within the dword: registers 0x42 and 0x43 both
  // read port 0xCFE.
  return IoRead16(static_cast<UINT16>(PCI_CONFIG_DATA_PORT + (Register & 2)));
}
UINT32 PciCf8Read32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  // An unaligned register is rounded down, so 0x42 reads the dword at 0x40; the memory-window
  // version keeps those low bits in its address.
  return IoRead32(PCI_CONFIG_DATA_PORT);
}
void PciCf8Write8(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT8 Value) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  // Only the addressed byte is written, so its neighbours in the dword need no read and merge
  // beforehand.
  IoWrite8(static_cast<UINT16>(PCI_CONFIG_DATA_PORT + (Register & 3)), Value);
}
void PciCf8Write16(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT16 Value) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  IoWrite16(static_cast<UINT16>(PCI_CONFIG_DATA_PORT + (Register & 2)), Value);
}
void PciCf8Write32(UINTN Bus, UINTN Device, UINTN Function, UINTN Register, UINT32 Value) {
  IoWrite32(PCI_CONFIG_ADDRESS_PORT, PciCf8Address(Bus, Device, Function, Register));
  IoWrite32(PCI_CONFIG_DATA_PORT, Value);
}

// ---- Processor -------------------------------------------------------------------------
UINT64 AsmReadMsr64(UINT32 Index) { return ArchReadMsr(Index); }
void AsmWriteMsr64(UINT32 Index, UINT64 Value) { ArchWriteMsr(Index, Value); }

// The backend fills all four registers, so results go through a local array and only the ones the
// caller asked for are copied out.
void AsmCpuidEx(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 regs[4] = {0, 0, 0, 0};
  ArchCpuid(Leaf, SubLeaf, regs);
  if (Eax != nullptr) *Eax = regs[0];
  if (Ebx != nullptr) *Ebx = regs[1];
  if (Ecx != nullptr) *Ecx = regs[2];
  if (Edx != nullptr) *Edx = regs[3];
}
void AsmCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  // Sub-leaf 0 is passed explicitly; leaves with several sub-leaves need AsmCpuidEx.
  AsmCpuidEx(Leaf, 0, Eax, Ebx, Ecx, Edx);
}

UINT64 AsmReadTsc() { return ArchReadTsc(); }
void CpuPause() { ArchCpuPause(); }
// The state must be read before the disable, or it would always come back as off. Pairs can nest:
// an inner call finds interrupts already off and returns 0, so its restore leaves them off until
// the outer caller passes back its own saved value.
BOOLEAN SaveAndDisableInterrupts() {
  const BOOLEAN on = ArchGetInterruptState();
  ArchDisableInterrupts();
  return on;
}
// Takes the value returned by SaveAndDisableInterrupts; passing a constant 1 instead would turn
// interrupts on inside an outer protected sequence.
void SetInterruptState(BOOLEAN InterruptsOn) {
  if (InterruptsOn) {
    ArchEnableInterrupts();
  } else {
    ArchDisableInterrupts();
  }
}
void CpuDeadLoop() { ArchDeadLoop(); }
