// The controller's PID block and its counters that count the rising edges of their inputs,
// bound by name through the PFB table.
#pragma once

#include "iec/vm/t5vmfbl.h"

int32_t PID(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CTUR(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CTDR(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CTUDR(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
