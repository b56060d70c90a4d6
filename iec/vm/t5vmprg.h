// Programs and tasks: which programs run in a cycle and in which order, the exec buffer, run
// flags at a build, the call stack of a program that waits inside a sub-program across cycles,
// the 16-slot breakpoint table, and the TIME variables that run by themselves.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

void T5VMPrg_Execute(T5VmDb* db);
void T5VMPrg_Task(T5VmDb* db, uint32_t task, int checkRun);
void T5VMPrg_ProcessExecBuffer(T5VmDb* db);
void T5VMPrg_ActivateAllPrograms(T5VmDb* db);
void T5VMPrg_ActivateNewPrograms(T5VmDb* db, const T5Code* code);
void T5VMPrg_SaveCallStack(T5VmDb* db, uint16_t program);
void T5VMPrg_RestoreCallStack(T5VmDb* db, uint16_t program);
int T5VMPrg_IsBreakpoint(T5VmDb* db, uint16_t program, uint16_t position, uint16_t id);
void T5VMPrg_SetBreakpoint(T5VmDb* db, uint16_t program, uint16_t position, uint16_t kind);
int T5VMPrg_HasBreapointOrStep(T5VmDb* db);
int T5VMPrg_Call(T5VmDb* db, uint16_t program);

// `time`: the address of a TIME variable inside the database.
int T5VMTmr_StartTimer(T5VmDb* db, void* time);
void T5VMTmr_StopTimer(T5VmDb* db, void* time);
void T5VMTmr_UpdateTimers(T5VmDb* db);
void T5VMTmr_HotRestartTimers(T5VmDb* db);
