/*
 * Looks up the margin goal of one parameter in one column, then raises and scales it for the
 * memory and processor in use. The row comes from the table held in Shadow, so a target raised
 * there shows up on the next call.
 */
#include "memory/training/engines/margin_targets.h"

#include "memory/config/param_write.h"
#include "memory/context.h"
#include "memory/core/mc_access.h"
#include "memory/margin.h"

namespace {

constexpr UINT8 RawCardWithHigherWriteTarget = 5;  // DDR3 raw card that needs more write-voltage margin

bool AnyDimmOfRawCard(const MemInitContext *Context, UINT8 RawCard) {
  for (UINT8 ch = 0; ch < MaxChannels; ch++) {
    if (IsChannelPopulated(&Context->Results, ch) == 0) continue;
    for (const DimmState &d : Context->Results.ChannelStates[ch].Dimms)
      if (d.Status == SlotPresent && d.RawCard == RawCard) return true;
  }
  return false;
}

}  // namespace

UINT16 GetMarginTarget(MemInitContext *Context, UINT8 Param, UINT8 Column) {
  if (Column >= MarginTargetColumnCount) return 0;
  const MarginTargetTable *table = Context->Shadow->TargetTable;
  UINT32 value = 0;
  if (table != nullptr)
    for (const MarginTargetRow &row : table->Rows)
      if (row.Param == Param) {
        value = row.Column[Column];
        break;
      }
  const UINT32 type = Context->Results.DramType;
  if (Column < 2) {
    if (type == DramTypeDdr3 && Param == WriteVoltage && AnyDimmOfRawCard(Context, RawCardWithHigherWriteTarget))
      value += 100;
    if (Param == WriteVoltage && Context->Results.DataRate > 1867) value += 160;
    if (Column == 1 && Context->Settings.NotCpuClassA == 1) value += 120;
  }
  // Scaling comes after the additions, so they shrink with the rest: a sum of 1000 becomes 400,
  // and the 160 for a high data rate counts as 64. Column 2 gets no addition but is scaled too.
  if (type == DramTypeDdr4 && Param == WriteVoltage) value = value * 10 / 25;
  return static_cast<UINT16>(value > 0xFFFF ? 0xFFFF : value);
}
