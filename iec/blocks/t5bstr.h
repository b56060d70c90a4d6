// The controller's string and angle blocks: functions without class or instance data, bound by
// name through the controller's block table. Positions count from 0; outputs are written
// without the lock test.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmfbl.h"

int32_t ASCIITODINT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ASCIITOINT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ASCIITOREAL(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CMPSTRINGCONST(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CMPSTRINGVAR(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t DINTTOASCII(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t INTTOASCII(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t REALTOASCII(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t SETSTRING(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGLEN(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGLENA(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t DEGTORAD(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t RADTODEG(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGCONCAT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CHARASCIICODE(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t DELETECHARS(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t INSERTCHARS(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t ASCIITOHEX(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t HEXTOASCII(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t CRC16(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGFIND(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGREPLACE(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGLEFT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGMID(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t STRINGRIGHT(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);

// A test block (one byte of instance data: IN kept, NOT IN written to its BOOL output) and a
// test function (INT OUT := 2 x IN, printing the published variables when OUT changes). No
// block table lists them, so no application can call them.
int32_t ADDER_ANY(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t NEW_FUNC(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
