// The IEC application's CAN ports (segments CANPORTS, CANMSGS, CANVARS).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

// Sizes segments 36-38 of `directory` from the code's CAN definition.
int T5VMCan_GetDBSize(const T5Code* code, T5DbTable* directory);
int T5VMCan_Build(const T5Code* code, T5VmDb* db);
int T5VMCan_CanBuildHot(const T5Code* code, T5VmDb* db);
int T5VMCan_BuildHot(const T5Code* code, T5VmDb* db);
int T5VMCan_Exchange(T5VmDb* db, uint32_t tick);
void T5VMCan_Close(T5VmDb* db);
