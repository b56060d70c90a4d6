// The bytecode interpreter: runs one program's TIC code (or the tool's exec buffer, program 0)
// until its end, a wait, a breakpoint or an execution fault. Everything it touches lives in the
// database, but for a decoded form of each database's code, made again when the database is
// built or changed on line and dropped when it shuts down.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

// 1: the program ended (or waits, or paused at a transition break); 0: it stopped at a
// breakpoint or with an execution fault. `code` is the exec buffer for program 0; a program's
// code start comes from its T5Program. `start` is not used.
int T5VMTic_Run(T5VmDb* db, T5VmStatus* status, const uint8_t* code, uint32_t start, uint16_t program);

void T5VMTic_LockVar(T5VmDb* db, uint32_t index, uint8_t bit);
void T5VMTic_UnlockVar(T5VmDb* db, uint32_t index, uint8_t bit, uint32_t unused = 0);
void T5VMTic_UnlockAllVars(T5VmDb* db);
void T5VMTic_SetSfcBreakS(T5VmDb* db, uint32_t step, uint16_t value);
void T5VMTic_SetSfcBreakT(T5VmDb* db, uint32_t transition, uint16_t value);
// Complex-type moves; 0 done, 1 when a variable or the data lies outside its segment.
int T5VMTic_CTMemcpy(T5VmDb* db, uint32_t dstVar, uint32_t srcVar, uint32_t sizeVar);
int T5VMTic_SetCTSegItem(T5VmDb* db, uint16_t width, uint32_t var, uint32_t offsetVar);
int T5VMTic_GetCTSegItem(T5VmDb* db, uint16_t width, uint32_t var, uint32_t offsetVar);
void T5VMTic_Init(T5VmDb* db);
void T5VMTic_Exit(T5VmDb* db);
void T5VMTic_ExeCtrl(T5VmDb* db);

// Instructions a run may execute before it ends with an error stop; 0 = no limit. Only test
// harnesses that feed arbitrary code set it.
extern uint32_t T5VMTic_StepLimit;

// The paths an instruction may take, for tests that run the same code through each: the
// decoded form of a program's code, the frequent instructions' loop and the general step (All),
// all but the decoded form, or the general step alone.
enum class T5VMTicPath : uint8_t { All, NoDecoded, GeneralOnly };
extern T5VMTicPath T5VMTic_Path;

// Opcodes.
constexpr uint16_t T5OP_MAX = 569;
// Operand words of an opcode (the fixed part of a variable-length instruction); 0xFF for the
// values that name no instruction.
uint8_t T5VMTic_OperandCount(uint16_t opcode);
