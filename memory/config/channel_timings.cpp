#include "memory/config/channel_timings.h"

void ProgramChannelTimings(MemInitContext *) {
  // PENDING: registers 0x4000, 0x4004, 0x4070, the turnaround words, 0x4008 and 0x4278 of
  // every populated channel, and the two-DIMM command spacing.
}
