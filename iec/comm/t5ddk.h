// The bus-driver kit (segment DRIVERS): the application's driver trees built from the code's
// bus-driver section and driven through each driver's handler, the access operations handlers
// use on their nodes, the shared-memory driver, and the I/O-board layer (segment IOSYSTEM).
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

// Handler commands.
enum : uint16_t {
    T5DDK_NODESIZE = 1, T5DDK_BUILD = 2, T5DDK_OPEN = 3, T5DDK_CLOSE = 4, T5DDK_EXCHANGE = 5, T5DDK_IDENTITY = 6,
};
// Node kinds.
enum : uint16_t { T5DDK_CONFIG = 1, T5DDK_BUS = 2, T5DDK_DEVICE = 3, T5DDK_VARIABLE = 4 };

// handler(command, instance, db, node kind, node data, argument, definition record)
using T5DDK_Handler = int32_t (*)(uint16_t cmd, uint16_t instance, T5VmDb* db, uint16_t kind, void* node,
                                  uint32_t arg, const uint8_t* def);

// Head of every node: database offsets of its neighbours' data, the code offset of its record.
struct T5DdkNode {
    uint32_t parent;
    uint32_t child;
    uint32_t sibling;
    uint32_t def;
};
static_assert(sizeof(T5DdkNode) == 16);

struct T5DdkDriver {
    uint32_t handler;   // registry entry + 1, 0 none
    uint32_t name;      // code offset of the driver's name
    uint32_t root;      // data of its first configuration node
    uint32_t instance;
};
static_assert(sizeof(T5DdkDriver) == 16);

uint32_t T5DDKC_GetSize(const T5Code* code);
int T5DDKC_Build(const T5Code* code, T5VmDb* db);
int T5DDKC_CanBuildHot(const T5Code* code, T5VmDb* db);
int T5DDKC_BuildHot(const T5Code* code, T5VmDb* db);
int T5DDKC_Exchange(T5VmDb* db, uint32_t tick);
void T5DDKC_Close(T5VmDb* db);
// The links to drivers outside the runtime: none in this controller, so opening (IpInit) and
// closing (IpExit) them does nothing, no driver library gives a handler procedure, and the null
// handler answers 0 to every command.
int T5DDKC_OpenLinks();
void T5DDKC_CloseLinks();
void T5DDKC_IpInit();
void T5DDKC_IpExit();
T5DDK_Handler T5DDKC_GetHandlerProc(const char* name);
int32_t DDKC_NULL(uint16_t cmd, uint16_t instance, T5VmDb* db, uint16_t kind, void* node, uint32_t arg,
                  const uint8_t* def);
// The registry: the handler registered under a driver name (compared ignoring case), or null.
T5DDK_Handler T5DDKC_IpGetHandler(const char* name);

// Access operations (a node is the start of its data).
const uint8_t* T5DDKH_GetDef(T5VmDb* db, const void* node);
const uint8_t* T5DDKH_GetProps(T5VmDb* db, const void* node);
void* T5DDKH_GetParent(T5VmDb* db, const void* node);
void* T5DDKH_GetChild(T5VmDb* db, const void* node);
void* T5DDKH_GetSibling(T5VmDb* db, const void* node);
void* T5DDKH_FindBus(T5VmDb* db, const char* name);
void* T5DDKH_GetDataPtr(T5VmDb* db, const void* node, uint8_t* locked);
// The status block of a variable node's variable (published with status), or null.
struct T5MapVsi;
T5MapVsi* T5DDKH_GetVsiPtr(T5VmDb* db, const void* node);
void T5DDKH_WriteVarAny(T5VmDb* db, const void* node, const void* value, uint16_t type);
void T5DDKH_WriteVarLong(T5VmDb* db, const void* node, int32_t v);
void T5DDKH_WriteVarDword(T5VmDb* db, const void* node, uint32_t v);
void T5DDKH_WriteVarReal(T5VmDb* db, const void* node, float v);
void T5DDKH_WriteVarLreal(T5VmDb* db, const void* node, double v);
void T5DDKH_WriteVarLint(T5VmDb* db, const void* node, int64_t v);
void T5DDKH_WriteVarBool(T5VmDb* db, const void* node, bool v);
void T5DDKH_WriteVarString(T5VmDb* db, const void* node, const char* text, uint32_t length);
// The variable converted to `type` into `out` (zero when not a variable node); false refused.
bool T5DDKH_ReadVarAny(T5VmDb* db, const void* node, void* out, uint16_t type);
int32_t T5DDKH_ReadVarLong(T5VmDb* db, const void* node);
uint32_t T5DDKH_ReadVarDword(T5VmDb* db, const void* node);
float T5DDKH_ReadVarReal(T5VmDb* db, const void* node);
double T5DDKH_ReadVarLreal(T5VmDb* db, const void* node);
int64_t T5DDKH_ReadVarLint(T5VmDb* db, const void* node);
bool T5DDKH_ReadVarBool(T5VmDb* db, const void* node);
const char* T5DDKH_ReadVarString(T5VmDb* db, const void* node);

// The shared-memory bus driver and its areas.
int32_t T5BUSSHM2(uint16_t cmd, uint16_t instance, T5VmDb* db, uint16_t kind, void* node, uint32_t arg,
                  const uint8_t* def);
struct T5ShmArea;
// Creates (owner) or links to the area `name` of `size` bytes; null on failure.
T5ShmArea* T5Shm_Create(const char* name, uint32_t size);
T5ShmArea* T5Shm_Link(const char* name, uint32_t size);
int T5Shm_Lock(T5ShmArea* area);
void T5Shm_Unlock(T5ShmArea* area);
void T5Shm_Close(T5ShmArea* area);
uint8_t* T5Shm_GetData(T5ShmArea* area);

uint32_t T5Ios_GetMemorySizing(const uint8_t* ioDefinition);
int T5Ios_Open(T5VmDb* db, const uint8_t* ioDefinition);
int T5Ios_CanHotRestart(T5VmDb* db, const uint8_t* ioDefinition);
int T5Ios_HotRestart(T5VmDb* db, const uint8_t* ioDefinition);
int T5Ios_Exchange(T5VmDb* db);
void T5Ios_Close(T5VmDb* db);

// General utilities for drivers.
void T5DDK_FormatFolder(char* folder, uint32_t capacity);
void T5DDK_SetWorkFolder(const char* folder);
const char* T5DDK_GetWorkFolder();
int T5DDK_IsFile(const char* folder, const char* name, const char* extension);
int T5DDK_GetWorkFile(const char* name, const char* extension);
uint32_t T5DDK_GetPrivateProfileString(const char* section, const char* key, const char* fallback, char* buffer,
                                       uint32_t size, const char* file);
int T5DDK_GetPrivateProfileFlag(const char* section, const char* key, int fallback, const char* file);
int32_t T5DDK_GetPrivateProfileInt(const char* section, const char* key, int32_t fallback, const char* file);
// `out` holds 18 bytes.
void T5DDK_MacToString(const uint8_t* mac, char* out);
int T5DDK_StringToMac(const char* text, uint8_t* mac);
int T5DDK_GetDeviceName(char* name, uint32_t size);
int T5DDK_CreateMutex();
void T5DDK_DeleteMutex();
int T5DDK_TakeMutex();
int T5DDK_ReleaseMutex();
void T5DDK_StrLower(char* text);
void T5DDK_StrUpper(char* text);
int T5DDK_StrcmpNoCase(const char* a, const char* b);
int T5DDK_StrStr(const char* text, const char* part, int caseSensitive);
void T5DDK_SetTraceLevel(int level);
int T5DDK_GetTraceLevel();
void T5DDK_LogTrace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void T5DDK_Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
