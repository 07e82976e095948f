// The host implementation of the base library's hardware primitives: every call goes to
// the current simulated machine. These are the places where module code enters host
// code, so each is a boundary for the reset / dead-loop unwinding (sim/pei/guard.h).
#include <stdio.h>
#include <stdlib.h>

#include "base/arch.h"
#include "sim/hw/machine.h"
#include "sim/pei/guard.h"

// The current machine lives here (not in machine.cpp) so that every program that sets a
// machine also links these primitives, which the module library needs.
namespace sim {
namespace {
Machine *g_currentMachine = nullptr;
}
Machine *CurrentMachine() { return g_currentMachine; }
MachineScope::MachineScope(Machine &machine) : previous_(g_currentMachine) { g_currentMachine = &machine; }
MachineScope::~MachineScope() { g_currentMachine = previous_; }
}  // namespace sim

namespace {

sim::Machine &M() {
  sim::Machine *machine = sim::CurrentMachine();
  if (machine == nullptr) {
    fprintf(stderr, "sim: hardware access with no current machine (create a sim::MachineScope)\n");
    abort();
  }
  return *machine;
}

template <typename T>
T IoRd(UINT16 port) {
  return sim::HostBoundary([&] { return T(M().IoRead(port, sizeof(T))); });
}
template <typename T>
void IoWr(UINT16 port, T value) {
  sim::HostBoundary([&] { M().IoWrite(port, sizeof(T), value); });
}
template <typename T>
T MmioRd(UINTN address) {
  return sim::HostBoundary([&] { return T(M().MmioRead(address, sizeof(T))); });
}
template <typename T>
void MmioWr(UINTN address, T value) {
  sim::HostBoundary([&] { M().MmioWrite(address, sizeof(T), value); });
}

}  // namespace

UINT8 ArchIoRead8(UINT16 Port) { return IoRd<UINT8>(Port); }
UINT16 ArchIoRead16(UINT16 Port) { return IoRd<UINT16>(Port); }
UINT32 ArchIoRead32(UINT16 Port) { return IoRd<UINT32>(Port); }
void ArchIoWrite8(UINT16 Port, UINT8 Value) { IoWr(Port, Value); }
void ArchIoWrite16(UINT16 Port, UINT16 Value) { IoWr(Port, Value); }
void ArchIoWrite32(UINT16 Port, UINT32 Value) { IoWr(Port, Value); }

UINT8 ArchMmioRead8(UINTN Address) { return MmioRd<UINT8>(Address); }
UINT16 ArchMmioRead16(UINTN Address) { return MmioRd<UINT16>(Address); }
UINT32 ArchMmioRead32(UINTN Address) { return MmioRd<UINT32>(Address); }
UINT64 ArchMmioRead64(UINTN Address) { return MmioRd<UINT64>(Address); }
void ArchMmioWrite8(UINTN Address, UINT8 Value) { MmioWr(Address, Value); }
void ArchMmioWrite16(UINTN Address, UINT16 Value) { MmioWr(Address, Value); }
void ArchMmioWrite32(UINTN Address, UINT32 Value) { MmioWr(Address, Value); }
void ArchMmioWrite64(UINTN Address, UINT64 Value) { MmioWr(Address, Value); }

UINT64 ArchReadMsr(UINT32 Index) {
  return sim::HostBoundary([&] { return M().ReadMsr(Index); });
}
void ArchWriteMsr(UINT32 Index, UINT64 Value) {
  sim::HostBoundary([&] { M().WriteMsr(Index, Value); });
}
void ArchCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  sim::HostBoundary([&] { M().Cpuid(Leaf, SubLeaf, Regs); });
}
UINT64 ArchReadTsc() {
  return sim::HostBoundary([&] { return M().ReadTsc(); });
}
UINTN ArchReadIdtBase() { return UINTN(M().IdtBase()); }
void ArchCpuPause() {
  sim::HostBoundary([&] { M().CpuPause(); });
}
BOOLEAN ArchMmioPoll(UINTN Address, UINT32 Width, UINT32 Mask, UINT32 Expected, UINT32 MaxReads) {
  return sim::HostBoundary([&] { return BOOLEAN(M().PollMmio(Address, Width, Mask, Expected, MaxReads)); });
}
BOOLEAN ArchGetInterruptState() { return M().InterruptsEnabled() ? 1 : 0; }
void ArchDisableInterrupts() { M().SetInterruptsEnabled(false); }
void ArchEnableInterrupts() { M().SetInterruptsEnabled(true); }
// The halted processor waits in virtual time for what would wake a real one: a timed
// event of a device model (a running watchdog expires and resets the platform). With
// nothing pending the boot ends as a dead loop.
void ArchDeadLoop() {
  sim::HostBoundary([&] {
    while (M().Halt()) {
    }
    sim::SignalDeadLoop("the processor stopped in a dead loop");
  });
  abort();  // not reached: the boundary jumps to the harness
}
