/*
 * Turns the raw CPU signature and stepping into a stepping code and a generation index kept in the
 * settings. LoadGenerationRecord reads that stored index, so SetCpuGenerationInfo has to run
 * first.
 */
#include "memory/core/cpu_generation.h"

#include "memory/context.h"
#include "memory/host_services.h"

UINT32 SetCpuGenerationInfo(MemInitContext *Context, UINT32 Signature, UINT32 Stepping) {
  MemInitSettings *settings = &Context->Settings;
  UINT32 code = 0;
  UINT32 generation = 2;
  UINT32 result = 0;
  switch (Signature) {
    case 0x406E0:
      if (Stepping <= 3) {
        // Steppings 0 and 3 both give code 3.
        code = Stepping == 1 ? 1 : Stepping == 2 ? 2 : 3;
        generation = 0;
      } else {
        code = Stepping == 8 ? 8 : 10;
        generation = 1;
      }
      break;
    case 0x506E0:
      if (Stepping <= 3) {
        code = Stepping;
        generation = 0;
      } else {
        code = Stepping == 8 ? 8 : 12;
        generation = 1;
      }
      break;
    case 0x806E0:
      code = Stepping == 9 ? 9 : 10;
      generation = 1;
      break;
    case 0x906E0:
      // Steppings 9 to 11 keep their number; 8 or 13 becomes 12.
      code = (Stepping >= 9 && Stepping <= 11) ? Stepping : 12;
      generation = 1;
      break;
    default:
      result = 1;
      break;
  }
  if (result == 0) {
    settings->CpuSignature = Signature;
    settings->CpuSteppingCode = code;
  }
  // Stored for an unknown signature too, where the earlier signature and stepping code stay as
  // they were.
  settings->CpuGeneration = generation;
  settings->Services->ReadMsr64(0x8B);  // the microcode revision; read for its side effect only
  return result;
}

void LoadGenerationRecord(MemInitContext *Context, UINT8 *Destination) {
  static constexpr UINT8 Records[2][4] = {{0x02, 0x00, 0x00, 0x06}, {0x03, 0x03, 0x01, 0x00}};
  if (Destination == nullptr) {
    return;
  }
  const UINT32 generation = Context->Settings.CpuGeneration;
  for (UINTN i = 0; i < 4; i++) {
    // Generation 2 lies outside the two-row table, hence the bound.
    Destination[i] = generation < 2 ? Records[generation][i] : 0;
  }
}
