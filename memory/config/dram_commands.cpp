#include "memory/config/dram_commands.h"

StepResult IssueMrsToRanks(MemInitContext *, UINT8, UINT8, UINT8, const UINT16 *) {
  // PENDING: load the channel's command queue with one entry per selected rank (address
  // mirroring on odd ranks of mirrored DIMMs), run it through the test engine and wait.
  return StepOk;
}

StepResult IssueZqCalibration(MemInitContext *, UINT8, UINT8) {
  // PENDING: ZQ calibration per channel and rank (LPDDR3 MR10 writes, DDR3/DDR4 queue).
  return StepOk;
}

StepResult WriteLpddr3ModeRegister(MemInitContext *, UINT8, UINT8, UINT8, UINT8, UINT8, UINT8) {
  // PENDING: direct command register 0x4214 write with the busy-bit waits and the hold
  // bit of 0x401C.
  return StepOk;
}
