// Retained variables: the slices of the data segments that survive a stop in the retain file.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

void T5VMWarm_PrepareData(const T5Code* code, T5VmDb* db);
int T5VMWarm_CanUpdatePointers(const T5Code* code, T5VmDb* db);
int T5VMWarm_UpdatePointers(const T5Code* code, T5VmDb* db);
void T5VMWarm_ShutDown(T5VmDb* db, const char* path);
int T5VMWarm_Load(T5VmDb* db, const char* path);
int T5VMWarm_CanStore(T5VmDb* db);
