#include "memory/training/steps/roundtrip_latency.h"

void ProgramIoLatency(MemInitContext *, UINT8) {
  // PENDING: write 0x4024 (IO latencies capped at 15, receive-path latency capped at 127, bits 25-27).
}

void ProgramRoundtripLatency(MemInitContext *, UINT8) {
  // PENDING: write 0x4020 (roundtrip latencies capped at 127, one byte per rank).
}
