// Hardware backend of the freestanding image: the base library's primitives as
// processor instructions.
#include "base/arch.h"

// Carries out each hardware primitive with the matching IA-32 instruction or a volatile memory
// access. Inline assembly ties operands to the registers the instructions demand, and the volatile
// marking keeps the compiler from dropping or merging accesses that may have side effects. Values
// of 64 bits travel as two 32-bit halves, and the polling loop is built on the plain register
// reads.
UINT8 ArchIoRead8(UINT16 Port) {
  UINT8 v;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT16 ArchIoRead16(UINT16 Port) {
  UINT16 v;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(Port));
  return v;
}
UINT32 ArchIoRead32(UINT16 Port) {
  UINT32 v;
  __asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(Port));
  return v;
}
void ArchIoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
void ArchIoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
void ArchIoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT8 ArchMmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
UINT16 ArchMmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16 *>(Address); }
UINT32 ArchMmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
UINT64 ArchMmioRead64(UINTN Address) {
  // Two 32-bit reads, low half first (no 64-bit loads without SSE on IA-32).
  UINT64 lo = ArchMmioRead32(Address);
  // Little-endian layout puts the high half 4 bytes up.
  UINT64 hi = ArchMmioRead32(Address + 4);
  return lo | (hi << 32);
}
void ArchMmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8 *>(Address) = Value; }
void ArchMmioWrite16(UINTN Address, UINT16 Value) { *reinterpret_cast<volatile UINT16 *>(Address) = Value; }
void ArchMmioWrite32(UINTN Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }
// The device sees two separate 32-bit writes, low half first, not a single 64-bit one.
void ArchMmioWrite64(UINTN Address, UINT64 Value) {
  ArchMmioWrite32(Address, static_cast<UINT32>(Value));
  ArchMmioWrite32(Address + 4, static_cast<UINT32>(Value >> 32));
}

UINT64 ArchReadMsr(UINT32 Index) {
  UINT32 lo, hi;
  __asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(Index));
  // hi is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<UINT64>(hi) << 32) | lo;
}
void ArchWriteMsr(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32)));
}
// ECX is loaded even for leaves without sub-leaves, so the result never depends on a leftover
// register value.
void ArchCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  __asm__ __volatile__("cpuid" : "=a"(Regs[0]), "=b"(Regs[1]), "=c"(Regs[2]), "=d"(Regs[3]) : "a"(Leaf), "c"(SubLeaf));
}
UINT64 ArchReadTsc() {
  UINT32 lo, hi;
  __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<UINT64>(hi) << 32) | lo;
}
UINTN ArchReadIdtBase() {
  // SIDT stores 6 bytes, a 16-bit limit followed directly by the base; without packing, Base would
  // sit at offset 4 instead of 2.
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT32 Base;
  } idtr;
  __asm__ __volatile__("sidt %0" : "=m"(idtr));
  return idtr.Base;
}
void ArchCpuPause() { __asm__ __volatile__("pause"); }
// MaxReads bounds the number of reads, not the time, as there is no delay between them; zero
// returns 0 without touching the register. Expected must lie within Mask or nothing can match:
// with both 0x80, a value of 0x81 matches.
BOOLEAN ArchMmioPoll(UINTN Address, UINT32 Width, UINT32 Mask, UINT32 Expected, UINT32 MaxReads) {
  for (UINT32 reads = 0; reads < MaxReads; ++reads) {
    const UINT32 value = Width == 1 ? ArchMmioRead8(Address) : Width == 2 ? ArchMmioRead16(Address) : ArchMmioRead32(Address);
    if ((value & Mask) == Expected) return 1;
  }
  return 0;
}
BOOLEAN ArchGetInterruptState() {
  UINT32 flags;
  __asm__ __volatile__("pushfl; popl %0" : "=r"(flags));
  return (flags & 0x200) != 0 ? 1 : 0;  // EFLAGS.IF
}
// The memory clobber stops the compiler from moving memory accesses across the point where
// interrupts go off.
void ArchDisableInterrupts() { __asm__ __volatile__("cli" : : : "memory"); }
void ArchEnableInterrupts() { __asm__ __volatile__("sti" : : : "memory"); }
// With interrupts off, HLT waits for a reset (or an NMI/SMI, after which it halts again).
void ArchDeadLoop() {
  // The loop repeats CLI as well as HLT, so a wake-up leads straight back to a halt with
  // interrupts masked.
  for (;;) __asm__ __volatile__("cli; hlt");
}
