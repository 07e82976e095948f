/*
 * Works out the physical memory map in MB and programs it into the host bridge.
 * StepComputeMemoryMap sums the channels, stacks graphics memory, its translation table, the SMM
 * region and the protected range downward from the top of low usable memory, then aligns them,
 * sets the remap window and places the extra regions. The results gather in Results.MemoryMap,
 * which ProgramMemoryMapRegisters writes out and IsAddressOutsideDram consults. The graphics
 * memory and table sizes are inputs read from that same map, so they must be set before the step
 * runs.
 */
#include "memory/config/memory_map.h"

#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"

namespace {

constexpr UINT32 FourGbMb = 4096;

// DMA-protected range register: enable bit and the size field (MB, bits 4-11).
constexpr UINT32 ProtectedRangeEnable = 1u << 2;
constexpr UINT32 ProtectedRangeSizeShift = 4;
constexpr UINT32 ProtectedRangeSizeMask = 0xFFu << ProtectedRangeSizeShift;

// Co-processor region: mask field (MB, 19 bits) and its enable bit.
constexpr UINT32 CoprocessorMaskBits = 0x7FFFF;
// Lies below bit 20, so it can be ORed into the low dword of a shifted MB value without disturbing
// it.
constexpr UINT32 CoprocessorMaskEnable = 0x800;

constexpr UINT32 AuxRegionEnable = 4;  // AuxRegionAControl bit 2

// Graphics control register low byte.
constexpr UINT8 GraphicsMapOptionBit = 1u << 2;
constexpr UINT8 GraphicsTableSizeShift = 6;

UINT32 HostBridgeAddress(MemInitContext *Context, UINT32 PciExpressBase, UINT32 Register) {
  return PciExpressBase + Context->Settings.Services->GetPciExpressOffset(0, 0, 0, Register);
}

void WriteHostBridge32(MemInitContext *Context, UINT32 PciExpressBase, UINT32 Register, UINT32 Value) {
  Context->Settings.Services->HostMmioWrite32(HostBridgeAddress(Context, PciExpressBase, Register), Value);
}

UINT32 ReadHostBridge32(MemInitContext *Context, UINT32 PciExpressBase, UINT32 Register) {
  return Context->Settings.Services->HostMmioRead32(HostBridgeAddress(Context, PciExpressBase, Register));
}

// A 64-bit register holding Mb << 20: low dword at the register, then the high dword.
void WriteHostBridgeMb64(MemInitContext *Context, UINT32 PciExpressBase, UINT32 Register, UINT32 Mb,
                         UINT32 LowOr = 0) {
  // 4608 MB (0x1200) becomes 0x120000000: the low dword is 0x20000000 and the high dword 1.
  const UINT64 value = Context->Settings.Services->HostLShiftU64(Mb, 0, 20);
  WriteHostBridge32(Context, PciExpressBase, Register, static_cast<UINT32>(value) | LowOr);
  WriteHostBridge32(Context, PciExpressBase, Register + 4, static_cast<UINT32>(value >> 32));
}

void WriteAux32(MemInitContext *Context, UINT32 AuxMmioBase, UINT32 Offset, UINT32 Value) {
  Context->Settings.Services->HostMmioWrite32(AuxMmioBase + Offset, Value);
}

// End and base of a region in 8 MB units, the end in bits 16-31.
UINT32 AuxRangeWord(UINT32 BaseMb, UINT32 SizeMb) {
  // Shifting MB left by 13 equals dividing by 8 and moving to bit 16; the mask drops any
  // remainder. Base 1024 with size 16 ends at 1040, which gives 0x00820080.
  return (((BaseMb + SizeMb) << 13) & 0xFFFF0000u) | (BaseMb >> 3);
}

// In an MB base, bit 18 is the one that the << 14 of the region address registers pushes out of 32
// bits, so it has to be written separately.
UINT32 Bit18(UINT32 Value) { return (Value >> 18) & 1; }

// By value: the map's fields are byte-packed and must not be bound to references.
UINT32 MinU32(UINT32 A, UINT32 B) { return A < B ? A : B; }
UINT32 MaxU32(UINT32 A, UINT32 B) { return A > B ? A : B; }

// Size code of the graphics control register for G MB of graphics memory.
UINT32 GraphicsSizeCode(UINT32 GraphicsMb) {
  // Two scales share one byte: multiples of 32 MB count up from 0 (64 MB is 2), while smaller
  // sizes in 4 MB steps start at 240 (4 MB is 240, 60 MB is 254).
  UINT32 code = (GraphicsMb == 0 || GraphicsMb == 32 || GraphicsMb >= 64) ? GraphicsMb / 32 : GraphicsMb / 4 + 239;
  return code > 255 ? 255 : code;
}

UINT32 ComputeGraphicsControlWord(UINT32 Read, UINT8 MapOption, UINT32 GraphicsMb, UINT32 TableMb) {
  // Only the low byte of the value read is kept; the result has the size code in bits 8-15 and
  // zeros above.
  UINT8 low = static_cast<UINT8>(Read);
  low = static_cast<UINT8>(low & ~GraphicsMapOptionBit);
  if (MapOption == 1) {
    low |= GraphicsMapOptionBit;
  }
  UINT32 tableCode = 0;
  if (TableMb != 0) {
    // The code is the base-2 logarithm of the size, capped at 3: 2 MB gives 1, 8 MB gives 3. A 1
    // MB table gets code 0, the same as no table.
    tableCode = static_cast<UINT32>(BitLength(TableMb)) - 1;
    if (tableCode > 3) {
      tableCode = 3;
    }
  }
  low = static_cast<UINT8>((low & 0x3F) | (tableCode << GraphicsTableSizeShift));
  return (GraphicsSizeCode(GraphicsMb) << 8) | low;
}

}  // namespace

void SumChannelMemorySize(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  // The total restarts from zero, so a repeated call does not count memory twice.
  results->MemoryMap.TotalMemoryMb = 0;
  for (UINT8 channel = 0; channel < MaxChannels; channel++) {
    ChannelState *state = &results->ChannelStates[channel];
    UINT32 size = 0;
    if (IsChannelPopulated(results, channel)) {
      for (UINTN dimm = 0; dimm < MaxDimmsPerChannel; dimm++) {
        if (state->Dimms[dimm].Status == SlotPresent) {
          size += state->Dimms[dimm].SizeMb;
        }
      }
    }
    if (results->Lpddr3DensityFlag != 0) {
      // Keeps three quarters of the size: 4096 MB becomes 3072. This comes before the limit check,
      // so the limit applies to the reduced size.
      size = (size * 3) >> 2;
    }
    if (size > results->ChannelSizeLimitMb) {
      size = results->ChannelSizeLimitMb;
    }
    // An unpopulated channel is stored as 0, and the total adds the limited sizes, not the raw
    // DIMM sizes.
    state->SizeMb = size;
    results->MemoryMap.TotalMemoryMb += size;
  }
}

StepResult StepComputeMemoryMap(MemInitContext *Context) {
  const MemInitSettings *settings = &Context->Settings;
  MemInitResults *results = &Context->Results;
  MemoryMap *map = &results->MemoryMap;
  const UINT32 options = ConfigU32(settings->Config, MC_OFFSET_OPTIONS);
  const BOOLEAN upperHalfReserved = (options & MC_OPTION_UPPER_HALF_RESERVED) != 0;
  const UINT32 smmSize = settings->SmmSizeMb;
  const UINT32 protectedMb = settings->ReservedRegionsMb;

  // 1-4. Total, top of memory, and the part decoded below 4 GB.
  SumChannelMemorySize(Context);
  const UINT32 total = map->TotalMemoryMb;
  if (total == 0) {
    return StepFailed;  // nothing to map: every base below would wrap around
  }
  map->TopOfMemoryMb = total - settings->CoprocessorMemoryMb;
  UINT32 window = settings->HostBridgeWord54;
  // Widens the window so that low usable memory ends no higher than half the total: with 4096 MB
  // installed the window is at least 2048, and with 2048 MB it is at least 3072, leaving 1024 MB
  // low.
  if (upperHalfReserved && total <= FourGbMb && window < FourGbMb - total / 2) {
    window = FourGbMb - total / 2;
  }
  map->TopOfLowUsableMb = MinU32(map->TopOfMemoryMb, FourGbMb - window);

  // 5-7. Graphics memory, its translation table and the SMM region from the top down.
  map->GraphicsMemoryBaseMb = map->TopOfLowUsableMb - map->GraphicsMemorySizeMb;
  map->GraphicsTableBaseMb = map->GraphicsMemoryBaseMb - map->GraphicsTableSizeMb;
  map->GraphicsControlWord =
      ComputeGraphicsControlWord(ReadHostBridge32(Context, settings->PciExpressBase, HbGraphicsControl),
                                 settings->MapOption, map->GraphicsMemorySizeMb, map->GraphicsTableSizeMb);
  map->SmmBaseMb = map->GraphicsTableBaseMb - smmSize;
  map->ProtectedRangeMb = protectedMb;
  UINT32 low = map->SmmBaseMb - protectedMb;

  // The SMM size is a power of two; 0 means no alignment at all.
  const UINT32 smmAlignMask = smmSize != 0 ? ~(smmSize - 1) : 0xFFFFFFFFu;

  // 8. The reserved-config region below the protected range; A moves the SMM region
  // and everything above it down.
  const UINT32 reservedConfig = settings->ReservedConfigMb;
  UINT32 shiftDown = 0;
  if (reservedConfig >= 2 && reservedConfig <= 31) {
    return StepFailed;
  }
  if (reservedConfig == 1) {
    // The value 1 asks for 1 MB directly below the protected range. The aligned SMM base is used
    // here because the SMM region itself is only rounded down further on.
    low = (map->SmmBaseMb & smmAlignMask) - protectedMb - 1;
    map->ReservedConfigBaseMb = low;
  } else if (reservedConfig >= 32) {
    const UINT32 y = map->SmmBaseMb - protectedMb - reservedConfig;
    // The region's base is rounded down to 128 MB, and everything above must follow by the same
    // amount. SMM base 1968, 4 MB protected and 64 MB reserved give y = 1900, low = 1792 and
    // shiftDown = 108.
    low = y & ~127u;
    shiftDown = y - low;
    map->ReservedConfigBaseMb = low;
  }

  // 9, 10. Align the SMM base (up when a large reserved-config region sits below) and
  // keep the regions above it contiguous.
  map->SmmBaseMb -= shiftDown;
  UINT32 alignDelta = 0;  // D, as a wrapping difference
  const UINT32 aligned = map->SmmBaseMb & smmAlignMask;
  if (aligned != map->SmmBaseMb) {
    UINT32 s = aligned;
    // Rounding down would push the SMM region into the protected range that now sits directly
    // below it, so the next boundary up is taken: base 1860 with 8 MB of SMM goes to 1864, not
    // 1856.
    if (reservedConfig > 1) {
      s += smmSize;
    }
    alignDelta = s - map->SmmBaseMb;
    map->SmmBaseMb = s;
  }
  // May be negative in effect; unsigned wrap-around still gives the right sums. In the example 4 -
  // 108 moves the regions above SMM down by 104 MB, exactly as far as the SMM base itself moved.
  const UINT32 move = alignDelta - shiftDown;
  map->GraphicsTableBaseMb += move;
  map->GraphicsMemoryBaseMb += move;
  map->TopOfLowUsableMb += move;

  // 11.
  if (reservedConfig == 0) {
    // Aligning may have lowered the SMM base, so the earlier value of low is stale. With a
    // reserved-config region, low already allows for the alignment.
    low = map->SmmBaseMb - protectedMb;
  }

  // 12. The remap window moves the memory hidden behind the MMIO window above 4 GB.
  if ((options & MC_OPTION_REMAP) != 0 && map->TopOfMemoryMb > map->TopOfLowUsableMb) {
    // With 8192 MB of memory and low usable memory ending at 2048, the hidden 2048 MB reappear at
    // 8192, so upper usable memory ends at 10240 and the inclusive limit is 10239. With 4096 MB
    // the window starts at 4096 and ends at 6144.
    map->RemapBaseMb = MaxU32(map->TopOfMemoryMb, FourGbMb);
    map->TopOfUpperUsableMb = (MinU32(map->TopOfMemoryMb, FourGbMb) - map->TopOfLowUsableMb) + map->RemapBaseMb;
    map->RemapLimitMb = map->TopOfUpperUsableMb - 1;
    map->RemapEnabled = 1;
  } else {
    map->RemapEnabled = 0;
    map->TopOfUpperUsableMb = map->TopOfMemoryMb;
  }

  // 13. The two extra regions: below the low carve-outs, or at the top of memory when
  // the upper half is reserved.
  if (results->ExtraRegions != 0) {
    UINT32 anchor = low;
    if (upperHalfReserved) {
      anchor = total <= FourGbMb ? UINT32{map->TopOfUpperUsableMb} : UINT32{map->TopOfMemoryMb};
    }
    map->ExtraRegionB.SizeMb = 8u * results->RegionSizeB;
    // Region B is aligned down to 64 MB, and region A sits under it with a 64 MB gap. From an
    // anchor of 1964, sizes of 32 and 16 MB give B at 1920 and A at 1840.
    map->ExtraRegionB.BaseMb = (anchor - map->ExtraRegionB.SizeMb) & ~63u;
    map->ExtraRegionA.SizeMb = 8u * results->RegionSizeA;
    map->ExtraRegionA.BaseMb = map->ExtraRegionB.BaseMb - map->ExtraRegionA.SizeMb - 64;
    if (!upperHalfReserved) {
      // Regions cut from low memory lower its usable top; regions placed at the upper anchor leave
      // it alone.
      low = map->ExtraRegionA.BaseMb;
    }
  }

  // 14, 15.
  map->LowMemoryTopBytes = low << 20;
  map->CoprocessorBaseMb = map->TopOfMemoryMb;
  map->CoprocessorSizeMb = settings->CoprocessorMemoryMb;
  ProgramMemoryMapRegisters(Context, settings->AuxMmioBase, settings->PciExpressBase, map);
  return StepOk;
}

void ProgramMemoryMapRegisters(MemInitContext *Context, UINT32 AuxMmioBase, UINT32 PciExpressBase,
                               const MemoryMap *Map) {
  // The register gets the full total, including the co-processor memory that TopOfMemoryMb leaves
  // out.
  WriteHostBridgeMb64(Context, PciExpressBase, HbTopOfMemory, Map->TotalMemoryMb);
  WriteHostBridge32(Context, PciExpressBase, HbTopOfLowUsable, Map->TopOfLowUsableMb << 20);
  WriteHostBridgeMb64(Context, PciExpressBase, HbTopOfUpperUsable, Map->TopOfUpperUsableMb);
  if (Map->RemapEnabled) {
    WriteHostBridgeMb64(Context, PciExpressBase, HbRemapBase, Map->RemapBaseMb);
    WriteHostBridgeMb64(Context, PciExpressBase, HbRemapLimit, Map->RemapLimitMb);
  }
  WriteHostBridge32(Context, PciExpressBase, HbSmmBase, Map->SmmBaseMb << 20);
  if (Map->ProtectedRangeMb != 0) {
    UINT32 value = ReadHostBridge32(Context, PciExpressBase, HbProtectedRange);
    // The size field holds 8 bits. For 4 MB the field and enable bit together are 0x44; the
    // register's other bits are preserved.
    value = (value & ~ProtectedRangeSizeMask) | ((Map->ProtectedRangeMb & 0xFF) << ProtectedRangeSizeShift) |
            ProtectedRangeEnable;
    WriteHostBridge32(Context, PciExpressBase, HbProtectedRange, value);
  }
  WriteHostBridge32(Context, PciExpressBase, HbGraphicsMemoryBase, Map->GraphicsMemoryBaseMb << 20);
  WriteHostBridge32(Context, PciExpressBase, HbGraphicsTableBase, Map->GraphicsTableBaseMb << 20);
  if (Map->CoprocessorSizeMb != 0) {
    // Negating the size makes a base mask, which works only for a power of two: 64 MB gives
    // 0x7FFC0.
    WriteHostBridgeMb64(Context, PciExpressBase, HbCoprocessorMask, (0u - Map->CoprocessorSizeMb) & CoprocessorMaskBits,
                        CoprocessorMaskEnable);
    WriteHostBridgeMb64(Context, PciExpressBase, HbCoprocessorBase, Map->CoprocessorBaseMb);
  }
  WriteHostBridge32(Context, PciExpressBase, HbGraphicsControl, Map->GraphicsControlWord);

  if (Context->Results.ExtraRegions == 0) {
    // Without extra regions the control register is still written, with the enable bit set and the
    // address bit 0.
    WriteAux32(Context, AuxMmioBase, AuxRegionAControl, AuxRegionEnable);
    return;
  }
  const UINT32 b = Map->ExtraRegionB.BaseMb;
  const UINT32 a = Map->ExtraRegionA.BaseMb;
  WriteAux32(Context, AuxMmioBase, AuxRegionBRange, AuxRangeWord(b, Map->ExtraRegionB.SizeMb));
  WriteAux32(Context, AuxMmioBase, AuxRegionBAddressLow, b << 14);
  WriteAux32(Context, AuxMmioBase, AuxRegionBAddressHigh, Bit18(b));
  WriteAux32(Context, AuxMmioBase, AuxRegionARange, AuxRangeWord(a, Map->ExtraRegionA.SizeMb));
  WriteAux32(Context, AuxMmioBase, AuxRegionAAddressLow, a << 14);
  // Region A's high address bit shares this register with its enable bit, so it is written last,
  // once range and low address are in place.
  WriteAux32(Context, AuxMmioBase, AuxRegionAControl, Bit18(a) | AuxRegionEnable);
}

UINT32 IsAddressOutsideDram(MemInitContext *Context, UINT64 Address) {
  const MemoryMap *map = &Context->Results.MemoryMap;
  const UINT64 mb = Context->Settings.Services->HostRShiftU64(static_cast<UINT32>(Address),
                                                              static_cast<UINT32>(Address >> 32), 20);
  // Addresses from 2^52 up do not fit a 32-bit MB number; testing here keeps the cast below from
  // folding them onto low memory.
  if ((mb >> 32) != 0) {
    return 1;
  }
  const UINT32 m = static_cast<UINT32>(mb);
  if (m < map->TopOfLowUsableMb) {
    return 0;
  }
  if (m < FourGbMb) {
    return 1;
  }
  // The top is exclusive: with a top of 6144, MB 6143 is memory and 6144 is not.
  return m < map->TopOfUpperUsableMb ? 0 : 1;
}

UINT32 EFIAPI ReturnZeroHook() { return 0; }
