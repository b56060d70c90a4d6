// What blocks and functions use of the runtime: the addresses of their argument variables
// (plain or in the complex-type segment), the CRC-16 of their frames, the application's
// resources (arrays, memory, files, sockets released when the application stops) and a reader
// of INI-style parameter files.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

void* T5Tools_GetAnyParam(T5VmDb* db, uint16_t type, uint32_t index, uint8_t* lockedOut, uint32_t* sizeOut);
// These check the start index only: enough for one element. An array whose element count comes
// from the call goes through T5Tools_GetArrayRoom or T5Tools_GetArraySpan below.
void* T5Tools_GetAnyArray(T5VmDb* db, uint16_t type, uint32_t index);
void* T5Tools_GetD8Array(T5VmDb* db, uint32_t index);
void* T5Tools_GetD16Array(T5VmDb* db, uint32_t index);
void* T5Tools_GetD32Array(T5VmDb* db, uint32_t index);
void* T5Tools_GetTimeArray(T5VmDb* db, uint32_t index);
void* T5Tools_GetD64Array(T5VmDb* db, uint32_t index);
// In complex-type mode the first string's record in the complex-type segment (inCtOut 1);
// otherwise the string-pointer entry of the index (database offsets of the records, inCtOut 0).
void* T5Tools_GetStringArray(T5VmDb* db, uint32_t index, uint8_t* inCtOut);
void* T5Tools_GetCTParam(T5VmDb* db, uint32_t index);
// The checked way to an array argument whose element count comes from the call: the address of
// element `index` of an array of `type` values (its segment, or the complex-type segment in
// complex-type mode) and in *room the number of whole elements from there to the end of that
// segment. Null and room 0 when the index lies outside or the type has no fixed width.
void* T5Tools_GetArrayRoom(T5VmDb* db, uint16_t type, uint32_t index, uint32_t* room);
// The same when all `count` elements must fit: null unless they do.
void* T5Tools_GetArraySpan(T5VmDb* db, uint16_t type, uint32_t index, uint32_t count);
uint16_t T5Tools_Crc16(const void* data, uint32_t length);

// Width class of a type code: the segment, lock bit and bytes of one value (0 for STRING);
// false for a code without a segment.
bool T5Tools_TypeClass(uint16_t type, unsigned* segment, uint8_t* lockBit, uint32_t* width);

T5ResourceItem* T5VMRsc_GetFreeItem(T5VmDb* db);
// The address a memory, array or file record names, and the setter that makes the handle.
void* T5VMRsc_GetData(const T5ResourceItem* item);
int T5VMRsc_SetData(T5ResourceItem* item, void* data);
T5ResourceItem* T5VMRsc_FindData(T5VmDb* db, const void* data);
T5ResourceItem* T5VMRsc_FindSocket(T5VmDb* db, int socket);
T5ResourceItem* T5VMRsc_FindArray(T5VmDb* db, uint32_t id);
int T5VMRsc_Exist(T5VmDb* db);
// The largest dynamic array: the board's memory is shared with everything else it runs.
constexpr uint64_t T5MAX_ARRAY_BYTES = 64u << 20;
int T5VMRsc_CreateArray(T5VmDb* db, uint32_t id, int32_t count, uint32_t elementSize);
int T5VMRsc_WriteArray(T5VmDb* db, uint32_t id, int32_t index, uint32_t elementSize, const void* source);
int T5VMRsc_ReadArray(T5VmDb* db, uint32_t id, int32_t index, uint32_t elementSize, void* destination);
void T5VMRsc_FreeAll(T5VmDb* db);

int T5Param_Get(void* unused, const char* path, const char* section, const char* key, char* destination,
                uint32_t capacity);
