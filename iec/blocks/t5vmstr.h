// The STRING runtime: the single owner of the layout of IEC STRING values (T5VMString) in the
// database. Every writer clips to the record's maximum length and keeps the NUL after the text.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

uint32_t T5VMStr_GetLength(T5VmDb* db, uint32_t index);
uint32_t T5VMStr_GetMaxLength(T5VmDb* db, uint32_t index);
const char* T5VMStr_GetText(T5VmDb* db, uint32_t index);
int T5VMStr_IsEmpty(T5VmDb* db, uint32_t index);
// Code of the character at pos (0-based), 0 outside the text.
uint32_t T5VMStr_Ascii(T5VmDb* db, uint32_t index, int32_t pos);
// 1-based position of pattern in `in`, 0 when absent or empty.
uint32_t T5VMStr_Find(T5VmDb* db, uint32_t in, uint32_t pattern);
uint16_t T5VMStr_Crc16(T5VmDb* db, uint32_t index);
uint32_t T5VMStr_AtoH(T5VmDb* db, uint32_t index);
int32_t T5VMStr_Compare(T5VmDb* db, uint32_t a, uint32_t b);
int T5VMStr_ICmp(const char* a, const char* b);
int T5VMStr_NICmp(const char* a, const char* b, uint32_t n);

// Counted text: a length byte followed by the characters.
void T5VMStr_Force(T5VmDb* db, uint32_t index, const uint8_t* counted);
void T5VMStr_Copy(T5VmDb* db, uint32_t dst, uint32_t src);
void T5VMStr_CopyPtr(T5VMString* dst, const T5VMString* src);
int T5VMStr_AscForce(T5VMString* dst, const char* chars, uint32_t n);
// Forced value: 16-bit little-endian units, the length in the low byte of the first, then one
// character in the low byte of each.
void T5VMStr_DBForce(T5VmDb* db, uint32_t index, const void* units);
void T5VMStr_DBForcePtr(T5VMString* dst, const void* units);
void T5VMStr_Empty(T5VmDb* db, uint32_t index);
void T5VMStr_AscForceC(T5VmDb* db, uint32_t index, const char* text);
void T5VMStr_Char(T5VmDb* db, uint32_t index, uint32_t code);
void T5VMStr_Cat(T5VmDb* db, uint32_t dst, uint32_t a, uint32_t b);
// Positions and counts count from 0 and are clipped to the text; negative counts take nothing.
void T5VMStr_Left(T5VmDb* db, uint32_t dst, uint32_t src, int32_t n);
void T5VMStr_Right(T5VmDb* db, uint32_t dst, uint32_t src, int32_t n);
void T5VMStr_Mid(T5VmDb* db, uint32_t dst, uint32_t src, int32_t pos, int32_t n);
void T5VMStr_Delete(T5VmDb* db, uint32_t dst, uint32_t src, int32_t pos, int32_t n);
void T5VMStr_Insert(T5VmDb* db, uint32_t dst, uint32_t a, uint32_t b, int32_t pos);
void T5VMStr_HtoA(T5VmDb* db, uint32_t index, uint32_t value);
// %H %M %S %d %m %y %Y of a date stamp (year << 16 | month << 8 | day) and a time of day in ms.
void T5VMStr_DateFmt(T5VmDb* db, uint32_t dst, uint32_t format, uint32_t date, uint32_t time);
// The variable of that type code and index as text in a field of `width` (> 0 right-justified,
// < 0 left, 0 as long as needed) with `decimals`; 0 when the field was filled with stars.
int T5VMStr_NumToStr(T5VmDb* db, uint32_t dst, uint16_t type, uint32_t value, int32_t width, int32_t decimals);
// Raw bytes between a STRING and an 8-, 16- or 32-bit array argument; each returns the number
// of elements copied.
int32_t T5VMStr_FromD8(T5VmDb* db, uint32_t array, int32_t count, uint32_t dst, int32_t n);
int32_t T5VMStr_FromD16(T5VmDb* db, uint32_t array, int32_t count, uint32_t dst, int32_t n);
int32_t T5VMStr_FromD32(T5VmDb* db, uint32_t array, int32_t count, uint32_t dst, int32_t n);
int32_t T5VMStr_ToD8(T5VmDb* db, uint32_t src, uint32_t array, int32_t count);
int32_t T5VMStr_ToD16(T5VmDb* db, uint32_t src, uint32_t array, int32_t count);
int32_t T5VMStr_ToD32(T5VmDb* db, uint32_t src, uint32_t array, int32_t count);

int32_t T5VMStr_AtoI(T5VmDb* db, uint32_t index);
uint32_t T5VMStr_AtoUL(T5VmDb* db, uint32_t index);
float T5VMStr_AtoF(T5VmDb* db, uint32_t index);
double T5VMStr_AtoD(T5VmDb* db, uint32_t index);
int64_t T5VMStr_AtoLINT(T5VmDb* db, uint32_t index);
int64_t T5VMStr_SZtoLINT(const char* text);

void T5VMStr_BootoA(T5VmDb* db, uint32_t index, uint8_t value);
void T5VMStr_ItoA(T5VmDb* db, uint32_t index, int32_t value);
void T5VMStr_TmrtoA(T5VmDb* db, uint32_t index, uint32_t value);
void T5VMStr_UtoA(T5VmDb* db, uint32_t index, uint32_t value);
void T5VMStr_FtoA(T5VmDb* db, uint32_t index, float value);
void T5VMStr_DtoA(T5VmDb* db, uint32_t index, double value);
void T5VMStr_LINTtoA(T5VmDb* db, uint32_t index, int64_t value);
// Decimal text into a buffer of at least 21 bytes.
void T5VMStr_UtoSZ(char* buffer, uint32_t value);
void T5VMStr_LINTtoSZ(char* buffer, int64_t value);
