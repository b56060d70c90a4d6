// Retained variables: the slices of the data segments that survive a stop in a retain file
// ("/mnt/cfg/t5.ret" for the runtime itself; the same format for backups and the application's
// own saves): the u32 retain signature, then the 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING and
// complex-type slices, each exactly its length, in native byte order.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

void T5VMWarm_PrepareData(const T5Code* code, T5VmDb* db);
int T5VMWarm_CanUpdatePointers(const T5Code* code, T5VmDb* db);
int T5VMWarm_UpdatePointers(const T5Code* code, T5VmDb* db);
void T5VMWarm_ShutDown(T5VmDb* db, const char* path);
// 0 when the signature matched and the slices were read, 1 otherwise.
int T5VMWarm_Load(T5VmDb* db, const char* path);
// 1 written, 0 when the file cannot be made.
int T5VMWarm_SaveToFile(T5VmDb* db, const char* path);
// 1 when the signature matched and the slices were read, else 0.
int T5VMWarm_LoadFromFile(T5VmDb* db, const char* path);
int T5VMWarm_CanStore(T5VmDb* db);
int T5VMWarm_CanLoad(const T5Code* code, const char* path);
void T5VMWarm_CycleExchange(T5VmDb* db);

// The same on a retain descriptor.
void T5Retain_ShutDown(T5VmDb* db, const T5RetainDesc* retain, const char* path);
int T5Retain_Load(T5VmDb* db, const T5RetainDesc* retain, const char* path);
int T5Retain_CanStore(const T5RetainDesc* retain);
int T5Retain_CanLoad(uint32_t signature, const char* path);
void T5Retain_CycleExchange(const T5RetainDesc* retain);
