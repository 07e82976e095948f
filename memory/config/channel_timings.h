// Kept for the callers that include it by this name; the channel timing programming lives
// in channel_timing.h.
#pragma once

#include "memory/config/channel_timing.h"
