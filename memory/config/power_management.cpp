#include "memory/config/power_management.h"

void EFIAPI ProgramPowerManagementConfig(MemInitContext *) {
  // PENDING: power-down, self-refresh and thermal programming from the configuration.
}

void ProgramReg4C40(MemInitContext *) {
  // PENDING: idle time (byte 0x8D or the processor default) and the power-down mode bits of byte 0x8C into 0x4C40.
}

UINT32 ProgramDimmPowerTable(MemInitContext *) {
  // PENDING: per-DIMM weights from the built-in tables into 0x4260..0x426C, 0x5884 and 0x5888.
  return 0;
}
