#include "memory/config/dram_init.h"

StepResult InitializeDram(MemInitContext *) {
  // PENDING: DDR I/O reset, DDR ready wait, DRAM reset with its timed waits, clock
  // enable, the mode registers in JEDEC order, ZQ calibration and DDR4 VrefDQ.
  return StepOk;
}
