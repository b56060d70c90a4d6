// The bus-driver kit (segment DRIVERS) and the I/O-board layer (segment IOSYSTEM).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

uint32_t T5DDKC_GetSize(const T5Code* code);
int T5DDKC_Build(const T5Code* code, T5VmDb* db);
int T5DDKC_CanBuildHot(const T5Code* code, T5VmDb* db);
int T5DDKC_BuildHot(const T5Code* code, T5VmDb* db);
int T5DDKC_Exchange(T5VmDb* db, uint32_t tick);
void T5DDKC_Close(T5VmDb* db);
int T5DDKC_OpenLinks();
void T5DDKC_CloseLinks();

uint32_t T5Ios_GetMemorySizing(const uint8_t* ioDefinition);
int T5Ios_Open(T5VmDb* db, const uint8_t* ioDefinition);
int T5Ios_CanHotRestart(T5VmDb* db, const uint8_t* ioDefinition);
int T5Ios_HotRestart(T5VmDb* db, const uint8_t* ioDefinition);
int T5Ios_Exchange(T5VmDb* db);
void T5Ios_Close(T5VmDb* db);
