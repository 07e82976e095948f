// The few C runtime symbols the compiler may emit calls to in freestanding code
// (structure copies and clears). The image links against nothing else.
#include "pi/types.h"

extern "C" {
void *memcpy(void *dst, const void *src, size_t n) {
  auto *d = static_cast<UINT8 *>(dst);
  const auto *s = static_cast<const UINT8 *>(src);
  while (n--) *d++ = *s++;
  return dst;
}
void *memmove(void *dst, const void *src, size_t n) {
  auto *d = static_cast<UINT8 *>(dst);
  const auto *s = static_cast<const UINT8 *>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}
void *memset(void *dst, int c, size_t n) {
  auto *d = static_cast<UINT8 *>(dst);
  while (n--) *d++ = static_cast<UINT8>(c);
  return dst;
}
int memcmp(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const UINT8 *>(a);
  const auto *y = static_cast<const UINT8 *>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}
}
