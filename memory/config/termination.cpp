#include "memory/config/termination.h"

UINT16 DecodeDramTerminationOhms(MemInitContext *, UINT8, UINT8, UINT8, BOOLEAN, UINT8) {
  // PENDING: decode write, nominal, park and driver values from the rank's mode-register copies.
  return 0;
}

UINT32 ComputeRankEffectiveTermination(MemInitContext *, UINT8, UINT8, BOOLEAN, BOOLEAN) {
  // PENDING: combine target, nominal and park terminations of both DIMMs in parallel.
  return 0;
}

void WriteDramVrefDqMr6(MemInitContext *, UINT8, UINT8, INT32, UINT8) {
  // PENDING: encode the offset, issue MR6 three times (training enable, then cleared) and persist.
}
