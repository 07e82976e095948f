// Compensation of the DDR I/O: targets, cycles and the codes the unit reports.
#pragma once

#include "pi/types.h"

struct MemInitContext;

// Mode of ReadCompCode: the first code of a pair, the second, or the larger of the two
// when the first is above 32 and the smaller otherwise.
constexpr UINT8 CompCodeFirst = 0;
constexpr UINT8 CompCodeSecond = 1;
constexpr UINT8 CompCodeCentred = 2;

// The compensation code that belongs to a training setting.
UINT8 ReadCompCode(MemInitContext *Context, UINT8 Setting, UINT8 Mode);
