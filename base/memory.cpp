// Memory and GUID helpers.
#include "base/base.h"

void *CopyMem(void *Destination, const void *Source, UINTN Length) {
  auto *d = static_cast<UINT8 *>(Destination);
  const auto *s = static_cast<const UINT8 *>(Source);
  if (Length == 0 || d == s) return Destination;
  // Copy downwards when the destination starts inside the source so an overlapping
  // move never reads a byte it has already overwritten.
  if (d > s && d < s + Length) {
    while (Length != 0) {
      --Length;
      d[Length] = s[Length];
    }
  } else {
    for (UINTN i = 0; i < Length; ++i) d[i] = s[i];
  }
  return Destination;
}

void *SetMem(void *Buffer, UINTN Length, UINT8 Value) {
  auto *d = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) d[i] = Value;
  return Buffer;
}

// The wide fills store byte by byte in little-endian order, so the buffer needs no
// particular alignment; a trailing partial element gets the value's low bytes.
void *SetMem16(void *Buffer, UINTN Length, UINT16 Value) {
  auto *d = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) d[i] = static_cast<UINT8>(Value >> ((i & 1) * 8));
  return Buffer;
}

void *SetMem32(void *Buffer, UINTN Length, UINT32 Value) {
  auto *d = static_cast<UINT8 *>(Buffer);
  for (UINTN i = 0; i < Length; ++i) d[i] = static_cast<UINT8>(Value >> ((i & 3) * 8));
  return Buffer;
}

void *ZeroMem(void *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const void *A, const void *B, UINTN Length) {
  const auto *a = static_cast<const UINT8 *>(A);
  const auto *b = static_cast<const UINT8 *>(B);
  for (UINTN i = 0; i < Length; ++i) {
    if (a[i] != b[i]) return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
  }
  return 0;
}

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}

BOOLEAN CompareGuid(const EFI_GUID *A, const EFI_GUID *B) {
  return CompareMem(A, B, sizeof(EFI_GUID)) == 0 ? 1 : 0;
}
