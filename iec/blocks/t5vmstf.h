// The standard-function dispatcher: a compiled application calls the runtime's standard
// functions by number through the fixed slot table _STFS.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

// A slot: the database, the argument list (result index first) and the slot's own number.
using T5StfFunction = int (*)(T5VmDb* db, const uint8_t* args, uint32_t number);

constexpr uint32_t T5STF_SLOTS = 222;
constexpr uint32_t T5STF_FATALSTOP = 135;
extern const T5StfFunction _STFS[T5STF_SLOTS];

// `words`: the code words after the instruction (number, argument count, argument list), as
// 16-bit little-endian values. The slot's non-zero result, or 0 (log entry 17 with the number,
// except for a zero result of FATALSTOP).
int T5VMStf_Execute(T5VmDb* db, const uint8_t* words);
