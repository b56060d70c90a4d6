// The start, stop, change and cycle sequences: the database operations wrapped with the
// application's outside links (the VM's Modbus client and server, external-variable links, the
// event server's application events and change events). Each returns 0 or the first error.
#pragma once

#include <cstdint>

#include "iec/comm/t5cs.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

int T5Def_ColdStart(const T5Code* code, T5VmDb* db, const char* retainPath, void* events, int warm, int pause,
                    const char* name);
// A database image of `size` bytes read back for a hot start: 0 when it can be adopted, else 1.
// Runs before the image's segments are linked, so it trusts nothing in it.
int T5Def_CheckHotImage(const T5Code* code, const T5VmDb* image, uint32_t size);
int T5Def_HotStart(const T5Code* code, T5VmDb* db, const char* retainPath, void* events, int pause,
                   const char* name, uint32_t tick);
int T5Def_Change(const T5Code* code, T5VmDb* db, void* events, const char* name, uint32_t tick);
void T5Def_Stop(T5VmDb* db, void* events, const char* retainPath, const char* name);
int T5Def_Cycle(T5VmDb* db, uint32_t tick, void* events);
void T5Def_ServeVMRequest(T5CommServer* server, T5VmDb* db, uint16_t place);
void T5Def_ServeModbusRequest(T5CommServer* server, T5VmDb* db, uint16_t question, uint16_t place);
