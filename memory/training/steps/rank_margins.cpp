#include "memory/training/steps/rank_margins.h"

UINT32 MeasureRankMargins(MemInitContext *Context) {
  (void)Context;
  // PENDING: the per-rank edge searches, the command sweeps and the margin summary in
  // ChannelState are still to be written; until then nothing is measured.
  return 0;
}
