// The variable map: the application's published variables as T5MapItem records (segment 24)
// with three hash tables (segment 25), built from the code's map section. Also the check of a
// changed code against the running database's variable marks (on-line change).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

constexpr uint16_t T5MAP_VALID = 0x8000;
constexpr uint16_t T5MAP_VSI = 0x200;
constexpr uint32_t T5MAP_BUCKETS = 49;

// Sizes segments 24 and 25 in `directory`; 1 when the code has no valid map section.
int T5VMMap_GetSizing(T5DbTable* directory, const T5Code* code);
int T5VMMap_Build(T5VmDb* db, const T5Code* code);
int T5VMMap_CanHotRestart(T5VmDb* db, const T5Code* code);
int T5VMMap_HotRestart(T5VmDb* db, const T5Code* code);

// Adoption of a changed code's variable marks: check mode (apply 0) or apply mode; 0 or the
// error number of the first check that fails.
int T5VMHot_PrcVarMap(const T5Code* code, T5VmDb* db, int apply);

// Variable status information of a published variable (type code, index).
int T5Map_SetVSIDate(T5VmDb* db, uint16_t type, uint32_t index, uint32_t date);
int T5Map_SetVSITime(T5VmDb* db, uint16_t type, uint32_t index, uint32_t time);
int T5Map_ResetSetVSIBits(T5VmDb* db, uint16_t type, uint32_t index);
