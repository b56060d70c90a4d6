// PFB: the controller's own blocks and functions, registered by name after the standard blocks.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmfbl.h"

constexpr unsigned T5PFB_ROWS = 196;
extern const T5BlockRow PFB[T5PFB_ROWS + 1];

int T5Blocks_GetFirstID(uint32_t* id);
int T5Blocks_GetNextID(uint32_t* id);
const char* T5Blocks_GetName(uint32_t id);
T5BlockHandler T5Blocks_GetProc(uint32_t id);
