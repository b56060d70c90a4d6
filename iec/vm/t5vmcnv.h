// Conversions between the elementary IEC types: between variables (the conversion
// instruction), between values at any two addresses (the exchange code of the communications),
// and between text and values (the text-buffer and XML blocks).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

// Operands: four 16-bit little-endian words: destination index, source index, destination
// type, source type.
void T5VMCnv_Convert(T5VmDb* db, const uint8_t* operands);
// The same with the operands given; false when an index lies outside its segment (nothing is
// stored then).
bool T5VMCnv_ConvertVars(T5VmDb* db, uint16_t dst, uint16_t src, uint16_t dstType, uint16_t srcType);
void T5VMCnv_ConvBin(void* dst, const void* src, uint16_t dstType, uint16_t srcType);
void T5VMCnv_SZToNumPtr(void* dst, uint16_t type, const char* text);
void T5VMCnv_SZToNum(T5VmDb* db, uint16_t type, uint32_t index, const char* text);
// `buffer` holds at least 22 bytes.
void T5VMCnv_NumToSZPtr(const void* src, uint16_t type, char* buffer);
void T5VMCnv_NumToSZ(T5VmDb* db, uint16_t type, uint32_t index, char* buffer);
