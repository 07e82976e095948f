// The board's temporary RAM: the cache-as-RAM range that, before permanent memory, holds
// what the PEI Foundation, the platform and the module share: the Foundation's private
// data (services table, IDT), the HOB list and pool, the platform's policy and board
// records, and (when the freestanding image runs in the processor emulator) the module's
// stack.
//
// It sits at a fixed address, 0xFA000000 (16 MB), at the same address in this process
// and in the emulated processor, so a pointer either side hands over means the same
// bytes on the other (the simulation is a 32-bit process). The range lies in the gap the
// kernel leaves between the shared libraries and the main stack of a 32-bit process, and
// on the simulated board behind buses 0xA0 to 0xAF of the PCI Express window, which the
// board never populates.
//
//   [0xFA000000, 0xFA100000)  the boot's HOB list, pool and early pages (a fixed slot)
//   [0xFA100000, 0xFA110000)  the boot's Foundation object (a fixed slot)
//   [0xFA200000, 0xFAC00000)  heap: TempRamAllocate / TempRamAllocator
//   [0xFAC00000, 0xFAD00000)  guard (no access)
//   [0xFAD00000, 0xFAF00000)  the emulated module's stack (sim/image)
//   [0xFAF00000, 0xFB000000)  guard, and one page of the image runner's own
//
// The two slots give a boot the same HOB and services addresses however many boots came
// before it (the records of earlier boots of a sequence stay in the heap). The heap is
// first-fit with coalescing, so the same sequence of allocations gives the same
// addresses in every run (a boot of the host build and one of the image see the same
// pointers). When the range cannot be mapped (something else holds it), a slot is taken
// or too small, or the heap is full, allocations come from the ordinary heap instead:
// the host build still runs, and an image run names the first access the emulator cannot
// reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace sim {

constexpr uintptr_t kTempRamBase = 0xFA000000u;
constexpr size_t kTempRamSize = 0x01000000u;
constexpr size_t kTempRamDataSize = 0x00C00000u;  // the slots and the heap
constexpr uintptr_t kTempRamHeapBase = kTempRamBase + 0x00200000u;
constexpr size_t kTempRamHeapSize = kTempRamBase + kTempRamDataSize - kTempRamHeapBase;
constexpr uintptr_t kTempRamStackBase = kTempRamBase + 0x00D00000u;
constexpr size_t kTempRamStackSize = 0x00200000u;
constexpr uintptr_t kTempRamRunnerPage = kTempRamBase + kTempRamSize - 0x1000u;

// Maps the range on first use; false when it cannot be had in this process.
bool TempRamAvailable();
// True when [address, address + size) lies in the slots and heap, or in the stack.
bool InTempRam(uintptr_t address, size_t size = 1);

// Alignment up to 4096. Never null (falls back to operator new, see above).
void *TempRamAllocate(size_t size, size_t alignment = alignof(std::max_align_t));
enum class TempRamSlot { Hobs, Foundation };
// The slot when it is free and the size fits, else as TempRamAllocate.
void *TempRamAllocateIn(TempRamSlot slot, size_t size, size_t alignment);
void TempRamFree(void *pointer);  // of either

template <typename T>
struct TempRamAllocator {
  using value_type = T;
  TempRamAllocator() = default;
  template <typename U>
  TempRamAllocator(const TempRamAllocator<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(TempRamAllocate(n * sizeof(T), alignof(T))); }
  void deallocate(T *p, size_t) { TempRamFree(p); }
  template <typename U>
  bool operator==(const TempRamAllocator<U> &) const {
    return true;
  }
};

template <typename T>
struct TempRamDelete {
  void operator()(T *p) const {
    p->~T();
    TempRamFree(p);
  }
};
template <typename T>
using TempRamPtr = std::unique_ptr<T, TempRamDelete<T>>;

// An object built in a slot of temporary RAM.
template <typename T, typename... A>
TempRamPtr<T> MakeInTempRam(TempRamSlot slot, A &&...args) {
  void *raw = TempRamAllocateIn(slot, sizeof(T), alignof(T));
  return TempRamPtr<T>(new (raw) T(std::forward<A>(args)...));
}

// A page-aligned block of temporary RAM in a slot (the Foundation's HOB list and pool).
struct TempRamFreeBlock {
  void operator()(uint8_t *p) const { TempRamFree(p); }
};
using TempRamBlock = std::unique_ptr<uint8_t[], TempRamFreeBlock>;
TempRamBlock AllocateTempRamBlock(TempRamSlot slot, size_t size);

}  // namespace sim
