// The virtual machine's Modbus client and server on the database's MODBUS segment.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

uint32_t T5MB_GetMemorySizing(const uint8_t* config);
int T5MB_Build(const uint8_t* config, T5VmDb* db);
int T5MB_Link(T5VmDb* db);
int T5MB_CanBuildHOT(const uint8_t* config, T5VmDb* db);
int T5MB_BuildHOT(const uint8_t* config, T5VmDb* db);
int T5MB_Activate(T5VmDb* db, uint32_t tick);
int T5MB_Exchange(T5VmDb* db);
int T5MB_Open(T5VmDb* db);
void T5MB_Close(T5VmDb* db);
int T5MB_Serve(T5VmDb* db, const uint8_t* request, uint8_t* answer, uint16_t question);
