// The controller's whole-array operations on arrays of any elementary type, bound by name
// through the PFB table. Each receives the elements' type code first, then the array and its
// element count.
#pragma once

#include "iec/vm/t5vmfbl.h"

int32_t ARCOUNT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ARFIND(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ARFILL(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ARMIN(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ARMAX(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ARSORT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
