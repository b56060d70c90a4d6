// What the scan, the drivers and the user ports use of the IEC runtime: the VM cycle the ladder
// engine runs in place of its program, and the token form of register references that name IEC
// variables. The runtime (iec/vm/t5vm.h) defines these; the layers below it reach it only here.
#pragma once

#include <cstdint>

extern uint8_t OLPMode;      // an on-line change of the program is running
// One VM cycle per controller scan, run by the ladder engine in place of the ladder program.
void _VMThread();

extern uint8_t valtrix_variables_enumerateded;  // tokens are honoured only while 1
// Address in the database of the variable a token names, for an access of `bits` bits; null when
// no database exists or the access does not lie inside the variable's segment.
uint8_t* ValtrixCalculateVmDbAddress(uint32_t token, uint32_t bits);
// Register access of a token (width 1: one bit as a byte 0 or 1). 1 done, 0 without a database.
int ValtrixTokenGet(void* dst, uint32_t token, uint32_t bits);
int ValtrixTokenSet(uint32_t token, const void* src, uint32_t bits);
void Valtrix_Bit_To_Byte(const uint8_t* packed, uint8_t* bytes, uint32_t n);
void Valtrix_Byte_To_Bit(const uint8_t* bytes, uint8_t* packed, uint32_t n);
