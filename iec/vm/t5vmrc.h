// Application resource files ("t5.rsc", "t5.rst", "t5.rbm", "t5.rfn") read into the handle heap,
// and the property tokens their items are made of. Nothing in this controller calls them; they
// complete the runtime's interfaces.
//
// A resource file: a 16-byte header {u8 0, u8 0, u8 kind, u8 0, u32 item count, u32 data length,
// u32 check value}, then the data: a directory of 12-byte items {u32 id, u32 offset from the
// data's start, u32 length} and the items' bytes. The check value is the runtime's 32-bit CRC of
// the data, which is the whole file after the header.
#pragma once

#include <cstdint>

#include "iec/vm/t5heap.h"
#include "iec/vm/t5vmdb.h"

constexpr uint32_t T5RC_HEADER = 16;
constexpr uint32_t T5RC_ITEM = 12;

// The file name of a kind (1-4), "?" for any other.
const char* T5Rc_GetRCFileName(uint32_t kind);
// 1 when the file's data length and CRC hold, else 0.
int T5Rc_CheckRCFile(uint32_t kind);
// The item directory (count x 12 bytes) in a heap block: its handle, 0 on failure.
uint32_t T5Rc_LoadRCDirectory(T5Heap* heap, uint32_t kind, uint32_t* count);
// Item n (0-based) in a heap block {u32 length, u32 offset of the bytes in the block (8), bytes}.
uint32_t T5Rc_LoadRCByIndex(T5Heap* heap, uint32_t kind, uint32_t n);
void* T5Rc_LockRC(T5Heap* heap, uint32_t handle);
void T5Rc_UnlockRC(T5Heap* heap, uint32_t handle);
void T5Rc_FreeRC(T5Heap* heap, uint32_t handle);
void T5Rc_FreeAllRC(T5Heap* heap);
void T5Rc_Compact(T5Heap* heap);
void T5Rc_Release(T5Heap* heap);
T5Heap* T5Rc_Init_Malloc();
T5Heap* T5Rc_Init_Buffer(void* buffer, uint32_t length);

// Property tokens: {u8 property number, u8 kind, value}.
enum : uint8_t {
    T5RCS_NONE = 0, T5RCS_S8 = 1, T5RCS_S16 = 2, T5RCS_S32 = 3, T5RCS_LINT = 4, T5RCS_U8 = 5, T5RCS_U16 = 6,
    T5RCS_U32 = 7, T5RCS_LINT2 = 8, T5RCS_REAL = 9, T5RCS_LREAL = 10, T5RCS_PAIR = 11, T5RCS_TEXT = 12,
    T5RCS_U16B = 13, T5RCS_VAR = 14, T5RCS_CTVAR = 15, T5RCS_ARRAY = 16, T5RCS_CTARRAY = 17,
};
// The token after this one (this one when its kind is 18 or above); never past `end`.
const uint8_t* T5Rcs_NextToken(const uint8_t* token, const uint8_t* end);
// The first token of the list [tokens, end) with that property number, null when none.
const uint8_t* T5Rcs_GetProp(const uint8_t* tokens, const uint8_t* end, uint8_t prop);
int32_t T5RCS_GetSignedProp(const uint8_t* token);
uint32_t T5RCS_GetUnsignedProp(const uint8_t* token);
float T5RCS_GetRealProp(const uint8_t* token);
double T5RCS_GetLrealProp(const uint8_t* token);
int64_t T5RCS_GetLintProp(const uint8_t* token);
int T5RCS_GetPairProp(const uint8_t* token, int16_t* a, int16_t* b);
const char* T5RCS_GetStringProp(const uint8_t* token);
// The variable a token of kind 14 or 15 names (with its type code), null otherwise.
void* T5RCS_GetVarProp(T5VmDb* db, const uint8_t* token, uint8_t* type);
// The first element of the array a token of kind 16 or 17 names, with its type and count.
void* T5RCS_GetArrayProp(T5VmDb* db, const uint8_t* token, uint8_t* type, uint16_t* count);
uint8_t T5Rcs_GetObjType(const uint8_t* token);
