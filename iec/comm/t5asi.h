// The AS-i masters of the application (segment ASI).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

uint32_t T5VMAsi_GetSizing(const T5Code* code);
int T5VMAsi_Open(const T5Code* code, T5VmDb* db);
int T5VMAsi_CanHotStart(const T5Code* code, T5VmDb* db);
int T5VMAsi_HotStart(const T5Code* code, T5VmDb* db);
int T5VMAsi_Exchange(T5VmDb* db);
void T5VMAsi_Close(T5VmDb* db);
