/*
 * Maps a fixed address range once per process and hands out blocks from it: two fixed slots and a
 * first-fit heap. Requests the range cannot serve go to aligned operator new, and TempRamFree
 * tells the three sources apart by address alone. One mutex guards the shared bookkeeping, which
 * lives outside the range in ordinary maps, so a stray write into a block cannot damage the free
 * list.
 */
#include "sim/pei/temp_ram.h"

#include <sanitizer/asan_interface.h>  // no-ops unless built with AddressSanitizer
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>

namespace sim {

namespace {

struct Heap {
  std::mutex lock;
  bool tried = false;
  bool mapped = false;
  // No two entries touch: TempRamFree merges neighbours, and an allocation splits an entry around
  // a used block.
  std::map<uintptr_t, size_t> free;       // start -> bytes, coalesced
  std::map<uintptr_t, size_t> allocated;  // start -> bytes
  std::map<uintptr_t, size_t> elsewhere;  // ordinary-heap allocations -> their alignment
  bool slotTaken[2] = {false, false};
};

struct SlotPlace {
  uintptr_t base;
  size_t size;
};
// Indexed by TempRamSlot, so the order must match its enumerators.
constexpr SlotPlace kSlots[] = {{kTempRamBase, 0x00100000u}, {kTempRamBase + 0x00100000u, 0x00010000u}};

// Never destroyed: static objects may give blocks back while the program ends.
Heap &TheHeap() {
  static Heap *heap = new Heap;
  return *heap;
}

// Needs a power of two: AlignUp(20, 8) is 27 with the low three bits cleared, 24.
constexpr uintptr_t AlignUp(uintptr_t v, size_t a) { return (v + a - 1) & ~uintptr_t(a - 1); }

// Under AddressSanitizer the heap's free space and the bytes after every block stay
// poisoned, so host code that runs past a block is caught as in the ordinary heap.
constexpr size_t kRedzone = 16;
void Poison(uintptr_t at, size_t length) { ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(at), length); }
void Unpoison(uintptr_t at, size_t length) { ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(at), length); }

// Called with the lock held.
bool Map(Heap &h) {
  // The first result is final; a failed mapping is not retried, so later allocations keep using
  // the ordinary heap.
  if (h.tried) return h.mapped;
  h.tried = true;
  void *want = reinterpret_cast<void *>(kTempRamBase);
  void *got = mmap(want, kTempRamSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (got == MAP_FAILED) return false;
  if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE treats the address as a hint
    munmap(got, kTempRamSize);
    return false;
  }
  // Only these two parts become accessible; the rest of the range keeps PROT_NONE and serves as
  // guard.
  if (mprotect(reinterpret_cast<void *>(kTempRamBase), kTempRamDataSize, PROT_READ | PROT_WRITE) != 0 ||
      mprotect(reinterpret_cast<void *>(kTempRamStackBase), kTempRamStackSize, PROT_READ | PROT_WRITE) != 0) {
    munmap(got, kTempRamSize);
    return false;
  }
  h.free[kTempRamHeapBase] = kTempRamHeapSize;
  Poison(kTempRamBase, kTempRamDataSize);
#if defined(__SANITIZE_ADDRESS__)
  // What lives here (a platform, a Foundation) holds ordinary heap blocks: the leak check
  // must look here for pointers to them.
  __lsan_register_root_region(reinterpret_cast<void *>(kTempRamBase), kTempRamDataSize);
#endif
  h.mapped = true;
  return true;
}


}  // namespace

bool TempRamAvailable() {
  Heap &h = TheHeap();
  std::lock_guard<std::mutex> guard(h.lock);
  return Map(h);
}

bool InTempRam(uintptr_t address, size_t size) {
  auto inside = [&](uintptr_t base, size_t length) {
    // Comparing by subtraction avoids the wrap that address + size could have near the top of a
    // 32-bit address space.
    return address >= base && size <= length && address - base <= length - size;
  };
  return inside(kTempRamBase, kTempRamDataSize) || inside(kTempRamStackBase, kTempRamStackSize);
}

void *TempRamAllocateIn(TempRamSlot slot, size_t size, size_t alignment) {
  const auto i = static_cast<size_t>(slot);
  Heap &h = TheHeap();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (Map(h) && !h.slotTaken[i] && size <= kSlots[i].size && kSlots[i].base % alignment == 0) {
      h.slotTaken[i] = true;
      Poison(kSlots[i].base, kSlots[i].size);
      Unpoison(kSlots[i].base, size);
      return reinterpret_cast<void *>(kSlots[i].base);
    }
  }
  // The lock is released by now; TempRamAllocate takes it again and std::mutex is not recursive.
  return TempRamAllocate(size, alignment);
}

void *TempRamAllocate(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  if (alignment < 8) alignment = 8;
  const size_t used = size;
  // A 20-byte request takes 24 + 16 = 40 bytes, of which only the first 20 are unpoisoned.
  size = AlignUp(size, 8) + kRedzone;
  Heap &h = TheHeap();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (Map(h) && alignment <= 4096) {
      for (auto it = h.free.begin(); it != h.free.end(); ++it) {
        const uintptr_t start = it->first, end = it->first + it->second;
        const uintptr_t at = AlignUp(start, alignment);
        // The second test rejects a sum that wrapped past the top of the address space.
        if (at + size > end || at + size < at) continue;
        h.free.erase(it);
        // What alignment skips stays free: from 0xFA200008 with alignment 4096 the block starts at
        // 0xFA201000, leaving 0xFF8 bytes in front.
        if (at > start) h.free[start] = at - start;
        if (end > at + size) h.free[at + size] = end - (at + size);
        h.allocated[at] = size;
        Unpoison(at, used);
        return reinterpret_cast<void *>(at);
      }
    }
    void *p = ::operator new(used, std::align_val_t(alignment));
    // The aligned operator delete must get the same alignment, so it is remembered.
    h.elsewhere[reinterpret_cast<uintptr_t>(p)] = alignment;
    return p;
  }
}

void TempRamFree(void *pointer) {
  if (pointer == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(pointer);
  Heap &h = TheHeap();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    // The slots lie below the heap, so a slot's base never equals a heap block's address.
    for (size_t i = 0; i < std::size(kSlots); ++i)
      if (at == kSlots[i].base && h.slotTaken[i]) {
        h.slotTaken[i] = false;
        return;
      }
    auto a = h.allocated.find(at);
    if (a != h.allocated.end()) {
      uintptr_t start = at;
      size_t length = a->second;
      h.allocated.erase(a);
      Poison(start, length);
      // The freed start is not a key here, so this finds the nearest free range above it, or
      // end().
      auto next = h.free.lower_bound(start);
      if (next != h.free.end() && next->first == start + length) {
        length += next->second;
        next = h.free.erase(next);
      }
      // Whether or not the upper neighbour was merged, the entry before next is the nearest free
      // range below.
      if (next != h.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
          prev->second += length;
          return;
        }
      }
      h.free[start] = length;
      return;
    }
    auto e = h.elsewhere.find(at);
    if (e == h.elsewhere.end()) std::abort();  // not one of ours
    const size_t alignment = e->second;
    h.elsewhere.erase(e);
    ::operator delete(pointer, std::align_val_t(alignment));
  }
}

TempRamBlock AllocateTempRamBlock(TempRamSlot slot, size_t size) {
  // Page alignment suits both slot bases and is the largest the heap accepts.
  return TempRamBlock(static_cast<uint8_t *>(TempRamAllocateIn(slot, size, 4096)));
}

}  // namespace sim
