#include "memory/config/power_management.h"

void EFIAPI ProgramPowerManagementConfig(MemInitContext *) {
  // PENDING: power-down, self-refresh and thermal programming from the configuration.
}
