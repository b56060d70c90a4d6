// Links of the application's external variables to other runtimes' event servers (segments
// EAXLINKS, EAXVARS).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

uint32_t T5EAX_GetNbCnx(const T5Code* code);
uint32_t T5EAX_GetNbVar(const T5Code* code);
int T5EAX_Build(const T5Code* code, T5VmDb* db);
int T5EAX_Link(T5VmDb* db);
int T5EAX_CanBuildHOT(const T5Code* code, T5VmDb* db);
int T5EAX_BuildHOT(const T5Code* code, T5VmDb* db);
int T5EAX_Activate(T5VmDb* db, uint32_t tick);
int T5EAX_Open(T5VmDb* db);
void T5EAX_Close(T5VmDb* db);

// Change events of the application's variables to the event server's clients; 0 or 1 when a
// static event failed to register.
int T5EA_Open(const T5Code* code, T5VmDb* db, void* events);
void T5EA_Close(T5VmDb* db, void* events);
void T5EA_ManageChangeEvents(T5VmDb* db, void* events);
