#include "memory/core/saved_data.h"

UINT32 ComputeCrc32(const void *Data, UINTN Length) {
  UINT32 table[256];
  for (UINT32 n = 0; n < 256; n++) {
    UINT32 c = n;
    for (int k = 0; k < 8; k++) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  const UINT8 *bytes = static_cast<const UINT8 *>(Data);
  UINT32 crc = 0xFFFFFFFFu;
  for (UINTN i = 0; i < Length; i++) {
    crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

UINT32 SavedDataChanged(MemInitContext *, const UINT8 *, UINT32) {
  // PENDING: compare the record's generation record, CPU signature and stepping code with
  // the settings and, off the S3 path, its ConfigCrc with the platform's MemoryConfig.
  return 0;
}
