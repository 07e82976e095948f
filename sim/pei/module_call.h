// Calls from host code into module code through a function pointer (a PEIM entry, a
// notify function, a PPI member). In the host build the module is linked into this
// process and the call is an ordinary one. When the freestanding image runs in the
// processor emulator (sim/image), the pointer is an address in the image: the current
// module executor runs the function there, with the arguments laid out as the IA-32 C
// calling convention wants them (each argument in 4-byte stack words, UINT64 in two,
// low half first; the result in EDX:EAX).
//
//   status = CallModuleFunction(notify->Notify, services, descriptor, ppi);
//
// Host code that calls module code wraps the call in sim::CallModule (guard.h) as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "pi/types.h"

namespace sim {

class ModuleExecutor {
 public:
  virtual ~ModuleExecutor() = default;
  // True when `address` is code this executor runs.
  virtual bool Owns(uintptr_t address) const = 0;
  // Calls the function at `address` with `count` stack words; returns EDX:EAX.
  virtual uint64_t Call(uintptr_t address, const uint32_t *words, size_t count) = 0;
};

// The executor module function pointers go to (null: the host build).
ModuleExecutor *CurrentModuleExecutor();
class ModuleExecutorScope {
 public:
  explicit ModuleExecutorScope(ModuleExecutor *executor);
  ~ModuleExecutorScope();
  ModuleExecutorScope(const ModuleExecutorScope &) = delete;
  ModuleExecutorScope &operator=(const ModuleExecutorScope &) = delete;

 private:
  ModuleExecutor *previous_;
};

namespace detail {
template <typename T>
void PushWords(uint32_t *words, size_t &count, T value) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) <= 4 || sizeof(T) == 8),
                "module functions take scalars and pointers");
  if constexpr (sizeof(T) == 8) {
    uint64_t v;
    std::memcpy(&v, &value, 8);
    words[count++] = static_cast<uint32_t>(v);
    words[count++] = static_cast<uint32_t>(v >> 32);
  } else if constexpr (std::is_pointer_v<T>) {
    words[count++] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else if constexpr (std::is_class_v<T>) {
    uint32_t v = 0;  // a record of up to 4 bytes passed by value (an SMBus device address)
    std::memcpy(&v, &value, sizeof(T));
    words[count++] = v;
  } else {
    words[count++] = static_cast<uint32_t>(value);  // promoted as the convention does
  }
}
template <typename R>
R FromEdxEax(uint64_t edxEax) {
  if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<R>(static_cast<uintptr_t>(static_cast<uint32_t>(edxEax)));
  } else if constexpr (sizeof(R) == 8) {
    R r;
    std::memcpy(&r, &edxEax, 8);
    return r;
  } else {
    return static_cast<R>(edxEax);  // the low bytes of EAX
  }
}
}  // namespace detail

template <typename R, typename... P, typename... A>
R CallModuleFunction(R(EFIAPI *function)(P...), A &&...args) {
  static_assert(sizeof...(P) == sizeof...(A));
  ModuleExecutor *executor = CurrentModuleExecutor();
  const auto address = reinterpret_cast<uintptr_t>(function);
  if (executor == nullptr || !executor->Owns(address)) return function(static_cast<P>(args)...);
  uint32_t words[2 * sizeof...(P) + 1];
  size_t count = 0;
  (detail::PushWords<P>(words, count, static_cast<P>(args)), ...);
  const uint64_t result = executor->Call(address, words, count);
  if constexpr (!std::is_void_v<R>) return detail::FromEdxEax<R>(result);
}

}  // namespace sim
