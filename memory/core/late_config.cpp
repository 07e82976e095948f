/*
 * Brings a trained memory controller into its final running state, working from the configuration,
 * training results and register shadow that the MemInitContext carries. FinishControllerSetup
 * drives the helpers in a fixed order, because its end-field calculation reads lane shadow words
 * that earlier calls change. It leaves the chosen address ranges in the results, and
 * FinishMemoryInit later programs them, requests normal mode, locks the memory map and writes the
 * done marker last. Waits on hardware poll a register against a deadline, so a silent controller
 * ends a step instead of hanging it. In a two-pass run several steps hold back their effects until
 * the second pass.
 */
#include "memory/core/late_config.h"

#include "memory/config/channel_timing.h"
#include "memory/config/dram_commands.h"
#include "memory/config/memory_map.h"
#include "memory/config/power_management.h"
#include "memory/context.h"
#include "memory/core/bounded_wait.h"
#include "memory/core/mc_access.h"
#include "memory/core/step_skip.h"
#include "memory/host_services.h"
#include "memory/memory_config.h"
#include "memory/step.h"

// FillLpddr3ManufacturerIds scans this in order and takes the first VendorCode that matches. No
// entry has code 0, so an answer of 0 finds nothing and leaves the SPD image as it was.
constinit const LpddrVendorEntry LpddrVendorTable[LpddrVendorCount] = {
    {0x01, 0, 0xCE00, "Samsung"},
    {0x03, 0, 0xFE02, "Elpida"},
    {0x06, 0, 0xAD00, "Hynix"},
    {0xFF, 0, 0x2C00, "Micron"},
};

namespace {

// Byte-lane registers (offsets by DataLaneOffset).
constexpr UINT32 LaneRegister60 = 0x60;
constexpr UINT32 LaneRegister70 = 0x70;
// Bit 30 of this word decides in FinishControllerSetup which of two rules computes the end field
// of register 0x70.
constexpr UINT32 LaneRegister80 = 0x80;
// The broadcast index sits one past the last real lane, so a loop bounded by Lanes cannot write to
// it by accident.
static_assert(DataLaneBroadcast == MaxByteLanes);

// Not valid for all per-channel registers: the channel seed and ECC control registers are 4 bytes
// apart per channel, and the I/O group words use GroupStride.
constexpr UINT32 ChannelStride = 0x400;
constexpr UINT32 GroupStride = 0x100;

// SPD manufacturer fields of the two layouts (UINT16, low byte first).
constexpr UINTN SpdDdr3ModuleMaker = 117;
constexpr UINTN SpdDdr3DramMaker = 148;
constexpr UINTN SpdDdr4ModuleMaker = 320;
constexpr UINTN SpdDdr4DramMaker = 350;
// Compared with SPD byte 2, the memory type. This value selects the DDR3 byte offsets; other
// values select the DDR4 ones.
constexpr UINT8 SpdTypeLpddr3Ddr3Layout = 0xF1;
constexpr UINT16 SpdMakerElpida = 0xFE02;
constexpr UINT16 SpdMakerSamsung = 0xCE00;

// Starting value of the mode-register control word. LPDDR3 turns it into 0x1F0000 and DDR3 into
// 0x10000F.
constexpr UINT32 ModeControlStart = 0x100000;
constexpr UINT8 Lpddr3VendorModeRegister = 5;
constexpr UINT32 SkipQueryCheck70 = 70;
constexpr UINT32 SkipQueryTurnaround71 = 71;

UINT32 Options(const MemInitContext *Context) { return ConfigU32(Context->Settings.Config, MC_OFFSET_OPTIONS); }
UINT8 Mode(const MemInitContext *Context) { return ConfigU8(Context->Settings.Config, MC_OFFSET_PASS_MODE); }
HostServices *Services(MemInitContext *Context) { return Context->Settings.Services; }

// PassMode 3 while the shadow's pass index is 0.
bool InPassZero(const MemInitContext *Context) { return Mode(Context) == PassModeBoth && Context->Shadow->Pass == 0; }

bool Populated(MemInitContext *Context, UINT32 Channel) {
  return IsChannelPopulated(&Context->Results, static_cast<UINT8>(Channel)) != 0;
}

// The clamp keeps lane indexes inside the shadow arrays even when the results hold a larger count.
UINT32 Lanes(const MemInitContext *Context) {
  const UINT32 lanes = Context->Results.LaneCount;
  return lanes > MaxByteLanes ? MaxByteLanes : lanes;
}

// ceil (Numerator / Denominator); 0 while no clock period is known.
UINT32 CeilDiv(UINT32 Numerator, UINT32 Denominator) {
  // Adding Denominator - 1 before the division rounds up: 2500 / 625 stays 4, while 2500 / 600
  // becomes 5.
  return Denominator == 0 ? 0 : (Numerator + Denominator - 1) / Denominator;
}

// The value starts at 0, so the result is defined even if the service writes nothing. Its return
// value is not looked at.
UINT32 Random32(MemInitContext *Context) {
  UINT32 value = 0;
  Services(Context)->GetRandom32(&value);
  return value;
}

// Bus 0, device 0, function 0 is the host bridge; the result is the memory-mapped address of one
// of its configuration registers.
UINT32 PciAddress(MemInitContext *Context, UINT32 Register) {
  return Context->Settings.PciExpressBase + Services(Context)->GetPciExpressOffset(0, 0, 0, Register);
}

// Reads the register back first, for registers whose current value is not held in the shadow. It
// can set bits but not clear them.
void SetMcBits(MemInitContext *Context, UINT32 Offset, UINT32 Bits) {
  WriteMcRegister32(Context, Offset, ReadMcRegister32(Context, Offset) | Bits);
}

// Ranks are numbered across the channel, two to a DIMM: rank 3 is Dimms[1].Ranks[1]. Presence is
// not checked, so callers test RankMask where it matters.
const RankState &Rank(const MemInitContext *Context, UINT32 Channel, UINT32 RankIndex) {
  return Context->Results.ChannelStates[Channel].Dimms[RankIndex / 2].Ranks[RankIndex % 2];
}

// Mode-register word k of a rank (the record is byte-packed: no pointers into it).
UINT16 Mr(const RankState &Rank, UINT32 K) { return Rank.ModeRegister[K]; }

UINT32 Pair(UINT16 Low, UINT16 High) { return static_cast<UINT32>(Low) | (static_cast<UINT32>(High) << 16); }
// Keeps 14 bits of each word, so bits 14 and 15 do not reach the register: 0x4123 and 0x8456 give
// 0x04560123.
UINT32 Pair14(UINT16 Low, UINT16 High) {
  return (static_cast<UINT32>(High & 0x3FFF) << 16) | static_cast<UINT32>(Low & 0x3FFF);
}

// Writes byte by byte because SPD offsets such as 117 are odd, and so that the low byte comes
// first.
void PutU16(UINT8 *Image, UINTN Offset, UINT16 Value) {
  Image[Offset] = static_cast<UINT8>(Value);
  Image[Offset + 1] = static_cast<UINT8>(Value >> 8);
}

UINT64 Address64(const AddressPair &Pair) { return (static_cast<UINT64>(Pair.High) << 32) | Pair.Low; }

// Polls until (register AND Mask) is zero (WantSet false) or non-zero (WantSet true);
// TRUE on success, FALSE once the deadline passed after an unsuccessful poll. The last
// value read is left in *Last.
BOOLEAN WaitMcBits(MemInitContext *Context, UINT32 Offset, UINT32 Mask, bool WantSet, UINT64 Deadline,
                   UINT32 *Last) {
  // The register is read before the clock is checked, so a deadline that has already run out, as
  // one shared by two waits can, still gets one poll.
  for (;;) {
    const UINT32 value = ReadMcRegister32(Context, Offset);
    if (Last) *Last = value;
    if (((value & Mask) != 0) == WantSet) return 1;
    if (DeadlinePassed(Context, Deadline)) return 0;
  }
}

// A best-effort send: without a mailbox service nothing happens, and the returned status is
// dropped, so callers cannot learn from it whether the command went through.
void MailboxWrite(MemInitContext *Context, UINT32 Command, UINT32 Data) {
  CpuMailboxWriteFn write = Services(Context)->CpuMailboxWrite;
  if (write == nullptr) return;
  UINT32 status = 0;
  write(1, Command, Data, &status);
}

}  // namespace

// ---- Entry 52 ------------------------------------------------------------------------------

StepResult ProgramModeRegisterShadows(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT32 type = results->DramType;
  const bool ddr4 = type == DramTypeDdr4;
  UINT32 control = ModeControlStart;  // kept across the channels
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    const UINT32 base = ChannelStride * ch;
    const UINT8 rankMask = results->ChannelStates[ch].RankMask;
    // Lane register 0x60 receives the words of the ranks in turn, but the controller's own copies
    // have room for one set per channel. This flag lets the first suitable rank supply it.
    bool first = true;
    if (type == DramTypeLpddr3) {
      for (UINT32 r = 0; r < 2; r++) {
        const RankState &rank = Rank(Context, ch, r);
        const UINT16 mr11 = rank.ModeRegisterExtra;
        // The second argument serves as a slot number here, not as a data lane: slots 0 and 1 take
        // MR1 and MR2 of ranks 0 and 1, slots 2 and 3 take MR3 and MR11.
        WriteMcRegister32(Context, DataLaneOffset(ch, r, LaneRegister60), Pair(Mr(rank, 1), Mr(rank, 2)));
        WriteMcRegister32(Context, DataLaneOffset(ch, r + 2, LaneRegister60), Pair(Mr(rank, 3), mr11));
        if (first) {
          // One byte per mode register, MR1 lowest: MR1 0x43, MR2 0x1A, MR3 0x01 and MR11 0x00
          // pack into 0x00011A43.
          const UINT32 bytes = (Mr(rank, 1) & 0xFFu) | ((Mr(rank, 2) & 0xFFu) << 8) | ((Mr(rank, 3) & 0xFFu) << 16) |
                               ((mr11 & 0xFFu) << 24);
          WriteMcRegister32(Context, McLpddrModeBytes + base, bytes);
          control |= 0xF0000;
          first = false;
        }
      }
    } else if (type == DramTypeDdr3 || ddr4) {
      for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
        const RankState &rank = Rank(Context, ch, r);
        const bool present = (rankMask & (1u << r)) != 0;
        WriteMcRegister32(Context, DataLaneOffset(ch, r, LaneRegister60), Pair(Mr(rank, 0), Mr(rank, 1)));
        // MR2, and MR5 on DDR4, are stored for two ranks per slot, so the write waits for the odd
        // rank. Ranks 0 and 1 share slot 4 (4 + 1 / 2), ranks 2 and 3 slot 5; the MR5 pairs go to
        // slots 6 and 7.
        if (r & 1) {
          const RankState &prev = Rank(Context, ch, r - 1);
          WriteMcRegister32(Context, DataLaneOffset(ch, 4 + r / 2, LaneRegister60), Pair(Mr(prev, 2), Mr(rank, 2)));
          if (ddr4) {
            WriteMcRegister32(Context, DataLaneOffset(ch, 6 + r / 2, LaneRegister60), Pair(Mr(prev, 5), Mr(rank, 5)));
          }
        }
        if (ddr4 && present) {
          const UINT8 *codes = rank.DeviceMr6;
          UINT64 word = 0;
          // Code k lands in byte k with its top bit dropped: 0x15 for device 0 and 0x16 for device
          // 1 start the word as 0x1615.
          for (UINT32 k = 0; k < 8; k++) word |= Services(Context)->HostLShiftU64(codes[k] & 0x7Fu, 0, 8 * k);
          WriteMcRegister64(Context, McDeviceMr6Register + base + 8 * r, static_cast<UINT32>(word),
                            static_cast<UINT32>(word >> 32));
        }
        // Absent ranks are passed over here, unlike in the lane writes above, so the controller
        // copies come from the lowest rank that is really fitted.
        if (first && present) {
          WriteMcRegister32(Context, McModeRegisterPair0 + base, Pair14(Mr(rank, 0), Mr(rank, 1)));
          WriteMcRegister32(Context, McModeRegisterPair0 + 4 + base, Pair14(Mr(rank, 2), Mr(rank, 3)));
          control = (control & ~0xF0u) | 0xF;
          if (ddr4) {
            WriteMcRegister32(Context, McModeRegisterPair0 + 8 + base, Pair14(Mr(rank, 4), Mr(rank, 5)));
            WriteMcRegister32(Context, McModeRegisterPair0 + 12 + base, Mr(rank, 6) & 0x3FFFu);
            // The 8-bit clock field holds 255 at most: from 3400 MT/s (tCK below 588 ps)
            // ceil(150000 / tCK) would wrap into a short count.
            UINT32 clocks = CeilDiv(150000, 2u * results->UiPs);
            if (clocks > 0xFF) clocks = 0xFF;
            // The mask drops the clock count a previous channel left in bits 24-31; without it the
            // two counts would be ORed together. With UiPs 417 the count is 150000 / 834 rounded
            // up, 180 or 0xB4, and the word becomes 0xB450047F.
            control = (control & 0xBFFB00) | (clocks << 24) | 0x40047F;
          }
          first = false;
        }
      }
    }
    // Written for unpopulated channels as well. A DDR3 or DDR4 channel without a fitted rank gets
    // the value left by the channel before it, or the start value on channel 0.
    if (Mode(Context) == PassModeBoth) WriteMcRegister32(Context, McModeRegisterControl + base, control);
  }
  return StepOk;
}

// ---- Entry 53 ------------------------------------------------------------------------------

StepResult ProgramActivateLimitControl(MemInitContext *Context) {
  const UINT8 *config = Context->Settings.Config;
  if ((ConfigU32(config, MC_OFFSET_OPTIONS2) & MC_OPTION2_ACTIVATE_LIMIT) == 0) return StepOk;
  MemInitResults *results = &Context->Results;
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    // A DDR4 DIMM takes the channel out of this step altogether. On other types, one DIMM with a
    // MaxActivateCount of 0 is enough to clear allTested, which forces the enable bit below.
    bool skip = false;
    bool allTested = true;
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      if (CheckDimmPresence(Context, ch, d) != StepOk) continue;
      if (results->DramType == DramTypeDdr4) {
        skip = true;
      } else if (results->ChannelStates[ch].Dimms[d].MaxActivateCount == 0) {
        allTested = false;
      }
    }
    if (skip) continue;
    const UINT32 base = ChannelStride * ch;
    // Two separate draws form the 64-bit seed. They are stored in named variables so that the low
    // half is drawn first; as call arguments their order would be unspecified.
    const UINT32 low = Random32(Context);
    const UINT32 high = Random32(Context);
    WriteMcRegister64(Context, McActivateSeedRegister + base, low, high);
    // A 4-bit setting in bits 6-9. With setting 5 and a DIMM in slot 1 whose maker code is 0xFE02,
    // the word becomes 0x140 | 0x1008000 | 0x8 = 0x01008148.
    UINT32 value = (ConfigU8(config, MC_OFFSET_ACT_LIMIT_FIELD) & 0xFu) << 6;
    for (UINT32 d = 0; d < MaxDimmsPerChannel; d++) {
      if (CheckDimmPresence(Context, ch, d) != StepOk) continue;
      const UINT8 *image = Context->Settings.ChannelInputs[ch].Dimms[d].SpdImage;
      const UINT16 maker = static_cast<UINT16>(image[SpdDdr3ModuleMaker] | (image[SpdDdr3ModuleMaker + 1] << 8));
      if (maker == SpdMakerElpida) value |= (1u << (14 + d)) | (1u << (23 + d));
      if (maker == SpdMakerSamsung) value |= 1u << (14 + d);
      value |= 1u << (2 * d + 1);
    }
    WriteMcRegister32(Context, McReadConfigCopy, ReadMcRegister32(Context, McReadConfig4028) | (1u << 31));
    WriteMcRegister32(Context, McActivateConfigRegister + base, value);
    // Comes after the seed and configuration writes, so the enable bit goes up with both in place.
    // A configuration byte of 1 forces it even if the DIMMs all have an activate count.
    if (!allTested || ConfigU8(config, MC_OFFSET_ACT_LIMIT_FORCE) == 1) {
      SetMcBits(Context, McActivateEnableRegister + base, 1u << 8);
    }
  }
  return StepOk;
}

// ---- Entry 54 and its helpers --------------------------------------------------------------

void FillLpddr3ManufacturerIds(MemInitContext *Context) {
  if (Context->Settings.BootPath != BootPathFull || Context->Results.DramType != DramTypeLpddr3) return;
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    const UINT8 rankMask = Context->Results.ChannelStates[ch].RankMask;
    for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
      if ((rankMask & (1u << r)) == 0) continue;
      // Zeroed so that a read which delivers nothing leaves code 0, for which the vendor table has
      // no entry.
      UINT8 bytes[4] = {0, 0, 0, 0};
      LpddrModeRegisterRead(Context, static_cast<UINT8>(ch), static_cast<UINT8>(r), Lpddr3VendorModeRegister,
                            bytes);
      const LpddrVendorEntry *vendor = nullptr;
      for (UINTN k = 0; k < LpddrVendorCount; k++) {
        if (LpddrVendorTable[k].VendorCode == bytes[3]) {
          vendor = &LpddrVendorTable[k];
          break;
        }
      }
      // In pass 0 of a two-pass run the mode register is still read, but the image stays untouched
      // until the next pass.
      if (vendor == nullptr || InPassZero(Context)) continue;
      // Both ranks of a DIMM share one image, so if their codes differ the higher rank's value
      // remains.
      UINT8 *image = Context->Settings.ChannelInputs[ch].Dimms[r / 2].SpdImage;
      if (image[2] == SpdTypeLpddr3Ddr3Layout) {
        PutU16(image, SpdDdr3ModuleMaker, vendor->ManufacturerCode);
        PutU16(image, SpdDdr3DramMaker, vendor->ManufacturerCode);
      } else {
        PutU16(image, SpdDdr4ModuleMaker, vendor->ManufacturerCode);
        PutU16(image, SpdDdr4DramMaker, vendor->ManufacturerCode);
      }
    }
  }
}

void EnableChannelFeatureBits(MemInitContext *Context) {
  if ((Options(Context) & LateOptionFeatureBits) == 0) return;
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    ChannelRegisterShadow &regs = Context->Shadow->ChannelRegs[ch];
    for (UINT32 l = 0; l < Lanes(Context); l++) {
      // The shadow is changed along with the register, because FinishControllerSetup later takes
      // its start and width fields from the same shadow word.
      regs.Lane6C[l] |= 1u << 6;
      WriteMcRegister32(Context, DataLaneOffset(ch, l, LaneRegister6C), regs.Lane6C[l]);
    }
    const UINT32 group = GroupStride * ch;
    // The other three group words get the bit on any DRAM type; the command word gets it on LPDDR3
    // alone.
    if (Context->Results.DramType == DramTypeLpddr3) SetMcBits(Context, McGroupWordCommand + group, McGroupWordBit);
    SetMcBits(Context, McGroupWordClock + group, McGroupWordBit);
    SetMcBits(Context, McGroupWordControlB + group, McGroupWordBit);
    SetMcBits(Context, McGroupWordControlA + group, McGroupWordBit);
  }
}

void ComputeReadLatency(MemInitContext *Context) {
  if ((Options(Context) & LateOptionReadLatency) == 0) return;
  MemInitResults *results = &Context->Results;
  const UINT32 rt = ReadMcRegister32(Context, McRoundtripRegister);
  const UINT32 wl = ReadMcRegister32(Context, McWriteLatencyRegister);
  const UINT32 cf = ReadMcRegister32(Context, McChannelConfigRegister);
  const UINT32 x = ReadMcRegister32(Context, McLatencyConfig4030);
  const UINT32 c = Context->Shadow->ChannelRegs[0].Reg4070;
  // The modulo folds the field value 3 back to 0, leaving 0, 1 or 2.
  const INT32 g = static_cast<INT32>(((cf >> 2) & 3) % 3);
  const INT32 d = static_cast<INT32>(cf >> 29);
  const INT32 s = static_cast<INT32>(wl >> 31);
  const INT32 tcl = static_cast<INT32>((c >> 16) & 0x1F);
  const INT32 twl = static_cast<INT32>((c >> 21) & 0x1F);
  // 2500 ps expressed in units of UiPs, rounded up: 4 at 625 ps. Other DRAM types add nothing.
  const INT32 l = results->DramType == DramTypeLpddr3 ? static_cast<INT32>(CeilDiv(2500, results->UiPs)) : 0;
  const INT32 h = (results->DramType == DramTypeDdr3 && g + twl - s == 5) ? 1 : 0;
  // The multiplier counts only while bits 24-25 hold 2. Otherwise it is 1, which makes the term 4
  // * n - 4 below vanish.
  const INT32 n = ((x >> 24) & 3) == 2 ? static_cast<INT32>((x >> 26) & 7) : 1;
  const UINT8 rankMask = results->ChannelStates[0].RankMask;
  UINT32 word = 0;
  for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
    if ((rankMask & (1u << r)) == 0) continue;
    // Example with n 1, g 1, tcl 14, a roundtrip field of 50, a write field of 1 and the other
    // terms 0: 2 * (-1 - 14) + 4 + 50 - 1 = 23, so the rank's byte is 0x17. The arithmetic is
    // signed because the bracket is usually negative; the mask then keeps a negative result from
    // spilling into the next rank's byte.
    const INT32 value = 2 * (4 * n - 4 - h - l - g - tcl + s) + 4 + static_cast<INT32>((rt >> (8 * r)) & 0x7F) -
                        static_cast<INT32>((wl >> (2 * r)) & 3) - d;
    word |= (static_cast<UINT32>(value) & 0xFFu) << (8 * r);
  }
  const UINT32 offset = Context->Shadow->Pass == 1 ? AuxReadLatencyPass1 : AuxReadLatencyPass0;
  Services(Context)->HostMmioWrite32(Context->Settings.AuxMmioBase + offset, word);
}

void SelectAddressRanges(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  const UINT8 *config = Context->Settings.Config;
  HostServices *services = Services(Context);
  // The count byte has three meanings: 0 clears the list, 1 to 4 is the number of configured
  // addresses, and a larger value asks for that many minus 4 random ones, at most 4. So 6 draws
  // two addresses and 9 draws four.
  const UINT32 n = ConfigU8(config, MC_OFFSET_ADDRESS_COUNT);
  if (n == 0) {
    results->AddressRangeCount = 0;
    return;
  }
  AddressPair *ranges = results->AddressRanges;
  if (n <= SavedAddressRangeCount) {
    services->HostCopyMem(ranges, config + MC_OFFSET_ADDRESSES, n * sizeof(AddressPair));
    // One bit per entry still wanted; three addresses start as binary 111. Entries are struck out
    // here first and moved together at the end.
    UINT32 keep = (1u << n) - 1;
    UINT32 removed = 0;
    for (UINT32 i = 0; i < n; i++) {
      // Rounds down to 64 bytes and limits the address to 39 bits. This must precede the
      // comparison below, so that two addresses in the same 64-byte block count as duplicates.
      ranges[i].Low &= ~0x3Fu;
      ranges[i].High &= 0x7Fu;
    }
    for (UINT32 i = 0; i + 1 < n; i++) {
      for (UINT32 j = i + 1; j < n; j++) {
        if (ranges[i].Low == ranges[j].Low && ranges[i].High == ranges[j].High) {
          // The earlier duplicate goes and the last one stays. Leaving the inner loop at once
          // counts the entry a single time even if it has several twins.
          keep &= ~(1u << i);
          removed++;
          break;
        }
      }
    }
    for (UINT32 i = 0; i < n; i++) {
      // Entries already struck out as duplicates are skipped, as counting them again would make
      // the final count too small.
      if ((keep & (1u << i)) == 0) continue;
      if (IsAddressOutsideDram(Context, Address64(ranges[i])) == 1) {
        keep &= ~(1u << i);
        removed++;
      }
    }
    const UINT32 count = n - removed;
    results->AddressRangeCount = static_cast<UINT8>(count);
    // Closes the gaps without changing the order. With keep at binary 1010, entry 1 moves to slot
    // 0 and entry 3 to slot 1, leaving 0011. Slots beyond the count hold stale addresses, so
    // readers must go by AddressRangeCount.
    if (removed != 0 && count != 0) {
      for (UINT32 s = 0; s + 1 < n; s++) {
        if (keep & (1u << s)) continue;
        for (UINT32 t = s + 1; t < n; t++) {
          if ((keep & (1u << t)) == 0) continue;
          ranges[s] = ranges[t];
          keep = (keep | (1u << s)) & ~(1u << t);
          break;
        }
      }
    }
    return;
  }
  UINT32 count = n - SavedAddressRangeCount;
  if (count > SavedAddressRangeCount) count = SavedAddressRangeCount;
  const UINT64 top = services->HostLShiftU64(results->MemoryMap.TopOfUpperUsableMb, 0, 20);
  // A draw ANDed with top - 1 cannot exceed it. With 16384 MB the top is 0x400000000, giving a low
  // mask of 0xFFFFFFC0 and a high mask of 3.
  const UINT64 mask = top - 1;
  const UINT32 lowMask = static_cast<UINT32>(mask) & ~0x3Fu;
  const UINT32 highMask = static_cast<UINT32>(services->HostRShiftU64(static_cast<UINT32>(mask),
                                                                      static_cast<UINT32>(mask >> 32), 32));
  for (UINT32 k = 0; k < count; k++) {
    bool found = false;
    // Bounded because addresses can keep being rejected by IsAddressOutsideDram; the loop has to
    // end even if no draw is accepted.
    for (UINT32 draw = 0; draw < AddressDrawLimit && !found; draw++) {
      const UINT32 high = Random32(Context) & highMask;
      const UINT32 low = Random32(Context) & lowMask;
      ranges[k].Low = low;
      ranges[k].High = high;
      found = IsAddressOutsideDram(Context, Address64(ranges[k])) != 1;
    }
    if (!found) {
      // No address inside DRAM turned up: keep the ranges found so far.
      ranges[k].Low = 0;
      ranges[k].High = 0;
      count = k;
      break;
    }
  }
  results->AddressRangeCount = static_cast<UINT8>(count);
}

UINT32 ProgramAddressRanges(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  UINT32 count = results->AddressRangeCount;
  if (count == 0) return 0;
  // The array and the registers hold four ranges, so a larger stored count must not run past them.
  if (count > SavedAddressRangeCount) count = SavedAddressRangeCount;
  const MemoryMap &map = results->MemoryMap;
  HostServices *services = Services(Context);
  UINT64 remapBase = 0;
  UINT64 remapEnd = 0;
  // With remapping off both limits stay 0 and no range can be marked as remapped.
  if (map.RemapEnabled) {
    remapBase = services->HostLShiftU64(map.RemapBaseMb, 0, 20);
    remapEnd = services->HostLShiftU64(map.TopOfMemoryMb, 0, 20);
  }
  for (UINT32 i = 0; i < count; i++) {
    const AddressPair &range = results->AddressRanges[i];
    const UINT64 address = Address64(range);
    // The flag is cleared first so that it depends on the memory map alone. The window includes
    // its base and excludes the top of memory. The valid bit travels in the same 64-bit call as
    // the address.
    UINT32 high = range.High & ~McAddressRangeRemapped;
    if (map.RemapEnabled && remapBase <= address && address < remapEnd) high |= McAddressRangeRemapped;
    WriteMcRegister64(Context, McAddressRangeRegister + 8 * i, range.Low, high | McAddressRangeValid);
  }
  return count;
}

StepResult RestoreSequenceControlAndWait(MemInitContext *Context) {
  const UINT32 path = Context->Settings.BootPath;
  // Only a warm or S3 boot in a two-pass run replaces the sequence and queue settings for the
  // wait; other runs just write the two test registers and poll.
  const bool twoPass = Mode(Context) == PassModeBoth && (path == BootPathWarm || path == BootPathS3);
  UINT32 sequence = 0;
  UINT32 queue[MaxChannels] = {0, 0};
  if (twoPass) {
    sequence = ReadMcRegister32(Context, McSequenceControlRegister);
    WriteMcRegister32(Context, McSequenceControlOverride, sequence | 0x81);
    for (UINT32 ch = 0; ch < MaxChannels; ch++) {
      queue[ch] = ReadMcRegister32(Context, McQueueControlRegister + ChannelStride * ch);
      // Keeps bits 0-7 and 25-31 and clears the field between them for the duration of the wait.
      // The full value is saved in queue for the restore.
      WriteMcRegister32(Context, McQueueControlRegister + ChannelStride * ch, queue[ch] & 0xFE0000FF);
    }
  }
  WriteMcRegister32(Context, McTestSequenceConfig0, 0x3000);
  WriteMcRegister32(Context, McTestSequenceConfig1, 0x3000);
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  if (!WaitMcBits(Context, McDdrCommandStatusRegister, McSequenceBusyBit, false, deadline, nullptr)) {
    return StepFailed;
  }
  if (twoPass) {
    // The queues are drained while the temporary settings still apply; the saved ones go back
    // afterwards.
    DrainCommandQueuesAndKick(Context);
    WriteMcRegister32(Context, McSequenceControlOverride, sequence);
    for (UINT32 ch = 0; ch < MaxChannels; ch++) {
      WriteMcRegister32(Context, McQueueControlRegister + ChannelStride * ch, queue[ch]);
    }
  }
  ProgramReg4C40(Context);
  return StepOk;
}

StepResult FinishControllerSetup(MemInitContext *Context) {
  MemInitResults *results = &Context->Results;
  RegisterShadow *shadow = Context->Shadow;
  const UINT32 options = Options(Context);
  const bool lpddr3 = results->DramType == DramTypeLpddr3;

  ShouldSkipStep(Context, SkipQueryCheck70);
  FillLpddr3ManufacturerIds(Context);
  EnableChannelFeatureBits(Context);

  // Cleared in the shadow first, so a later write of the shadow word does not bring the bit back.
  shadow->Reg2008 &= ~(1u << 23);
  WriteMcRegister32(Context, McGlobalControl2008, shadow->Reg2008);

  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    if (options & LateOptionChannelSeeds) {
      // Sixteen random bits go to bits 1-16 between fixed ones: a draw of 0x1234 gives 0x3E2469.
      // Bit 0 is set whatever the draw, so the seed is never 0.
      const UINT32 seed = ((Random32(Context) & 0xFFFFu) << 1) | 0x3E0001;
      WriteMcRegister32(Context, McChannelSeedRegister + 4 * ch, seed);
    }
    const UINT32 configOffset = McChannelConfigRegister + ChannelStride * ch;
    UINT32 config = ReadMcRegister32(Context, configOffset);
    if ((options & LateOptionKeepChannelBit23) == 0) config &= ~McChannelConfigKeepBit;
    WriteMcRegister32(Context, configOffset, config);
    if (results->Ecc == 1) SetMcBits(Context, McEccControlRegister + 4 * ch, 0x3000);
  }

  RestoreSequenceControlAndWait(Context);

  const UINT32 stepEnable = ConfigU32(Context->Settings.Config, MC_OFFSET_STEP_ENABLE);
  // Skipped when the turnaround step takes care of the window, except on LPDDR3, which goes
  // through here regardless.
  if ((stepEnable & StepEnableTurnaroundWindow) == 0 || lpddr3) {
    ProgramByteRankDelayWindow(Context);
    if (lpddr3) {
      for (UINT32 ch = 0; ch < MaxChannels; ch++) {
        if (!Populated(Context, ch)) continue;
        // One broadcast write covers the lanes. The shadow has to keep the bit too, since the
        // end-field loop below tests it there.
        shadow->ChannelRegs[ch].Lane80 |= 1u << 30;
        WriteMcRegister32(Context, DataLaneOffset(ch, DataLaneBroadcast, LaneRegister80), shadow->ChannelRegs[ch].Lane80);
      }
    }
  }
  ProgramByteRankMuxField(Context);

  // End field (bits 13-17) of lane register 0x70.
  for (UINT32 ch = 0; ch < MaxChannels; ch++) {
    if (!Populated(Context, ch)) continue;
    const ChannelState &state = results->ChannelStates[ch];
    ChannelRegisterShadow &regs = shadow->ChannelRegs[ch];
    UINT32 q = 0;
    for (UINT32 r = 0; r < MaxRanksPerChannel; r++) {
      if ((state.RankMask & (1u << r)) == 0) continue;
      for (UINT32 l = 0; l < Lanes(Context); l++) {
        // Whole steps of 64 in the trained delay, so 650 counts as 10. The largest value over the
        // fitted ranks and lanes is used, because one end field serves them together.
        const UINT32 delay = static_cast<UINT16>(state.ReceiveEnableDelay[r][l]) >> 6;
        if (delay > q) q = delay;
      }
    }
    const UINT32 k = lpddr3 ? CeilDiv(64, results->UiPs) : 1;
    // With k 1, q 10 and bit 31 of lane 0 set, this gives 2 + 10 + 15 + 1 = 28. Results above 31
    // are capped because the field has five bits.
    UINT32 t = (2 * k + q + 15 + (regs.Lane6C[0] >> 31)) & 0xFF;
    if (t > 31) t = 31;
    const bool wide = (regs.Lane80 & (1u << 30)) != 0;
    for (UINT32 l = 0; l < Lanes(Context); l++) {
      // The start is a signed 4-bit number, so 0xE means -2. With a width of 3 the sum is 15,
      // which the floor of 17 replaces; a start of 2 with a width of 4 gives 20.
      const INT32 start = static_cast<INT8>(SignExtendField(static_cast<UINT8>((regs.Lane6C[l] >> 14) & 0xF), 4, 8));
      const INT32 width = static_cast<INT32>((regs.Lane6C[l] >> 18) & 7);
      INT32 m = start + width + 14;
      if (m > 31) m = 31;
      UINT32 end;
      // With bit 30 set the end can only grow from its current value. Without it the field is
      // computed afresh from start and width.
      if (wide) {
        const UINT32 current = (regs.Lane70[l] >> 13) & 0x1F;
        end = current > t ? current : t;
      } else {
        end = m > 17 ? static_cast<UINT32>(m) : 17;
      }
      regs.Lane70[l] = (regs.Lane70[l] & ~(0x1Fu << 13)) | (end << 13);
      WriteMcRegister32(Context, DataLaneOffset(ch, l, LaneRegister70), regs.Lane70[l]);
    }
  }

  ComputeReadLatency(Context);
  IssueDdrCommand10200(Context);
  ShouldSkipStep(Context, SkipQueryTurnaround71);
  CollectTurnaroundMaxima(Context);
  if ((options & LateOptionNoDimmPowerTable) == 0) ProgramDimmPowerTable(Context);
  // The configured power management comes right after the table, so configured values
  // override the table's; it runs also when option bit 20 leaves the table out.
  ProgramPowerManagementConfig(Context);
  // Stores the ranges in the results without touching the controller; FinishMemoryInit programs
  // them.
  SelectAddressRanges(Context);
  return StepOk;
}

// ---- Entries 62, 63 and 65 -----------------------------------------------------------------

StepResult ReportDimmPowerToMailbox(MemInitContext *Context) {
  const UINT8 *config = Context->Settings.Config;
  if (InPassZero(Context) || ConfigU8(config, MC_OFFSET_REPORT_DIMM_POWER) != 1) return StepOk;
  const MemInitResults *results = &Context->Results;
  const UINT8 profile = ConfigU8(config, MC_OFFSET_TIMING_PROFILE);
  // A profile number beyond the table gives a voltage of 0, so both power figures are sent as 0
  // instead of reading past the array.
  const UINT32 vdd = profile < TimingProfileCount ? results->ProfileVdd[profile] : 0;
  const UINT32 dimms = results->ChannelStates[0].DimmCount + results->ChannelStates[1].DimmCount;
  for (UINT32 i = 0; i < 2; i++) {
    const UINT32 factor = ConfigU16(config, i == 0 ? MC_OFFSET_POWER_FACTOR_A : MC_OFFSET_POWER_FACTOR_B);
    // Dividing by 1000 twice brings the product to units of 1/256. Two DIMMs, a voltage figure of
    // 1200 and a factor of 500 give 1200, then 1200 * 256 / 1000 = 307.
    const UINT16 power = static_cast<UINT16>((dimms * vdd * factor) / 1000);
    const UINT16 value = static_cast<UINT16>((static_cast<UINT32>(power) * 256) / 1000);
    MailboxWrite(Context, i == 0 ? MailboxDimmPowerA : MailboxDimmPowerB, value);
  }
  return StepOk;
}

StepResult PerformModeHandshake(MemInitContext *Context) {
  const UINT32 a = ReadMcRegister32(Context, McModeHandshakeRegister);
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  if (Context->Shadow->Pass == 1) {
    // The request bit is written as 1 and the controller answers by clearing it, so success means
    // reading it as 0.
    WriteMcRegister32(Context, McModeHandshakeRegister, a | McHandshakeBit12);
    return WaitMcBits(Context, McModeHandshakeRegister, McHandshakeBit12, false, deadline, nullptr)
               ? StepOk
               : StepHandshakeTimeout;
  }
  UINT8 *config = Context->Settings.Config;
  const UINT8 mode = config[MC_OFFSET_POWER_DOWN_MODE];
  // The configured mode is set to 0 just for the ProgramReg4C40 call and put back straight after,
  // so later readers find the configured value. An early return must not be added in between.
  config[MC_OFFSET_POWER_DOWN_MODE] = 0;
  ProgramReg4C40(Context);
  config[MC_OFFSET_POWER_DOWN_MODE] = mode;
  WriteMcRegister32(Context, McModeHandshakeRegister, a | 0x808);
  if (!WaitMcBits(Context, McModeHandshakeRegister, McHandshakeBit11, false, deadline, nullptr)) {
    return StepHandshakeTimeout;
  }
  // The controller raises 0x5074 bit 8 once it has taken the new mode; bounded here too.
  const UINT64 busyDeadline = StartDeadline(Context, BoundedWaitUnits);
  if (!WaitMcBits(Context, McDdrCommandStatusRegister, McSequenceBusyBit, true, busyDeadline, nullptr)) {
    return StepHandshakeTimeout;
  }
  return StepOk;
}

StepResult RunSinglePassHandshakes(MemInitContext *Context) {
  const UINT32 a = ReadMcRegister32(Context, McModeHandshakeRegister);
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  WriteMcRegister32(Context, McModeHandshakeRegister, a | McHandshakeBit11);
  UINT32 last = 0;
  if (!WaitMcBits(Context, McModeHandshakeRegister, McHandshakeBit11, false, deadline, &last)) {
    return StepHandshakeTimeout;
  }
  // Builds on the value from the poll that saw bit 11 clear, so the finished request is not raised
  // again. Both waits share one deadline, and time spent on the first is lost to the second.
  WriteMcRegister32(Context, McModeHandshakeRegister, last | McHandshakeBit12);
  if (!WaitMcBits(Context, McModeHandshakeRegister, McHandshakeBit12, false, deadline, nullptr)) {
    return StepHandshakeTimeout;
  }
  MailboxWrite(Context, MailboxSinglePassDone, 0);
  return StepOk;
}

void LockMemoryMapRegisters(MemInitContext *Context) {
  HostServices *services = Services(Context);
  // This write and the reserved range are done whatever the lock option says; the host bridge
  // locks below depend on it.
  WriteMcRegister32(Context, McMapLockRegister, McMapLockValue);
  services->ProgramReservedRangeRegisters(Context->Results.MemoryMap.ReservedConfigBaseMb << 20,
                                          Context->Settings.ReservedConfigMb << 20);
  if (ConfigU8(Context->Settings.Config, MC_OFFSET_LOCK_OPTION) == 0) return;
  constexpr UINT32 LockBit0[] = {HbTopOfMemory, HbTopOfLowUsable,     HbTopOfUpperUsable, HbRemapBase,
                                 HbRemapLimit,  HbProtectedRange,     HbGraphicsMemoryBase, HbGraphicsTableBase};
  // Ties the register names to their offsets, so a changed constant stops the build before a lock
  // bit can go to the wrong register.
  static_assert(HbTopOfMemory == 0xA0 && HbTopOfLowUsable == 0xBC && HbTopOfUpperUsable == 0xA8 &&
                HbRemapBase == 0x90 && HbRemapLimit == 0x98 && HbProtectedRange == 0x5C &&
                HbGraphicsMemoryBase == 0xB0 && HbGraphicsTableBase == 0xB4 && HbCoprocessorMask == 0x78 &&
                HbGraphicsControl == 0x50);
  // Bit 0 is the lock bit of these registers. Once it is set they no longer accept changes until
  // reset, so the memory map has to be final by now.
  for (UINT32 reg : LockBit0) {
    const UINT32 address = PciAddress(Context, reg);
    services->HostMmioWrite32(address, services->HostMmioRead32(address) | 1u);
  }
  const UINT32 mask = PciAddress(Context, HbCoprocessorMask);
  // This register carries its lock in bit 10 instead of bit 0.
  services->HostMmioWrite32(mask, services->HostMmioRead32(mask) | (1u << 10));
  const UINT32 graphics = PciAddress(Context, HbGraphicsControl);
  services->HostMmioWrite32(graphics, (services->HostMmioRead32(graphics) | 1u) & 0xFFFFu);
  // Cleared first, so the bit follows the option in both directions and not just when it is set.
  UINT32 lock = ReadMcRegister32(Context, McLockOptionRegister) & ~(1u << 5);
  if (Options(Context) & LateOptionLockBit5) lock |= 1u << 5;
  WriteMcRegister32(Context, McLockOptionRegister, lock);
}

StepResult FinishMemoryInit(MemInitContext *Context) {
  // Pass 0 of a two-pass run must not lock the map or leave the marker, because another pass is
  // still to come.
  if (InPassZero(Context)) return StepOk;
  if (Mode(Context) == PassModePass0Only) RunSinglePassHandshakes(Context);
  // The ranges are written before the normal-mode request and before the lock.
  ProgramAddressRanges(Context);
  SetMcBits(Context, McModeHandshakeRegister, McNormalModeBits);
  LockMemoryMapRegisters(Context);
  const UINT64 deadline = StartDeadline(Context, BoundedWaitUnits);
  if (!WaitMcBits(Context, McModeHandshakeRegister, McNormalModeDone, true, deadline, nullptr)) return StepFailed;
  WriteMcRegister32(Context, McCompensationRegister, McFinalCompensationValue);
  // Last on purpose: the early return above skips it, so the marker is absent unless normal mode
  // was confirmed.
  WriteMcRegister64(Context, McInitDoneMarker, 1, 0);
  return StepOk;
}
