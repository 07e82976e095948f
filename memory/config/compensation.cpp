#include "memory/config/compensation.h"

UINT8 ReadCompCode(MemInitContext *, UINT8, UINT8) {
  // PENDING: read the setting's code pair from 0x3A00..0x3A10 and pick one by the mode.
  return 0;
}
