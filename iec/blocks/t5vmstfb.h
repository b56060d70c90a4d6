// The runtime's standard function blocks, enumerated first by the block registry.
#pragma once

#include "iec/vm/t5vmfbl.h"

constexpr unsigned T5STD_BLOCKS = 54;
extern const T5BlockRow T5STDBLOCKS[T5STD_BLOCKS];
