// Puts a value of a training setting (TrainingSetting ids, include/memory/training_setting.h)
// into the hardware: for a trial (persist 0, hardware only) or as the trained value
// (persist set: the hardware and every stored copy), so that a trial that is not kept is
// undone by applying the kept value again.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Channel 0 or 1, the ranks of RankMask that the channel has, lane 0..8. An id it does
// not handle, a channel above 1 or a lane above 8 changes nothing.
void ApplyTrainingSetting(MemInitContext *Context, UINT8 Channel, UINT8 RankMask, UINT8 Lane, UINT8 Setting,
                          INT16 Value, UINT8 Persist);
