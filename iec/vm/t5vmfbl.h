// Block registry and handler protocol: the application's function blocks and custom functions
// are named in its code and bound at build time to handler routines of the firmware (the
// standard blocks, the PFB table and an optional block library), then sized, linked,
// initialised, kept alive and shut down through one protocol of commands.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

enum T5BlockCommand : uint16_t {
    T5FBCMD_EXECUTE = 0,
    T5FBCMD_GETID = 1,
    T5FBCMD_CLASSSIZE = 2,
    T5FBCMD_INSTSIZE = 3,
    T5FBCMD_INITCLASS = 4,
    T5FBCMD_EXITCLASS = 5,
    T5FBCMD_INITINSTANCE = 6,
    T5FBCMD_EXITINSTANCE = 7,
    T5FBCMD_HOTRESTART = 8,
    T5FBCMD_CANANYTYPE = 9,
    T5FBCMD_KEEPALIVE = 10,
    T5FBCMD_NEEDKEEPALIVE = 11,
    T5FBCMD_SETNAME = 12,
};

// args: for EXECUTE the call's argument words (T5CallArgs, 16-bit little-endian, inside the
// code; the word before them holds their count); for SETNAME the address of a pointer to the
// instance name; null otherwise.
using T5BlockHandler = int32_t (*)(uint16_t command, T5VmDb* db, void* classData, void* instanceData,
                                   const uint16_t* args);

struct T5BlockRow {
    const char* name;
    T5BlockHandler handler;
};

// Handlers are named in the database by an id of this table (0 = none).
uint32_t T5VMFbl_HandlerId(T5BlockHandler handler);

// The table, here so that a block call looks its handler up in line.
namespace t5fbl {
constexpr uint32_t MAX_HANDLERS = 1024;
inline T5BlockHandler handlers[MAX_HANDLERS];  // id = index, 0 unused
inline uint32_t count = 1;
}  // namespace t5fbl

inline T5BlockHandler T5VMFbl_Handler(uint32_t id) { return id && id < t5fbl::count ? t5fbl::handlers[id] : nullptr; }

int32_t T5VMFbl_null(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);
int32_t T5VMFCust_null(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args);

// Enumeration modes.
enum : int {
    T5HLIB_COUNT = 1,
    T5HLIB_REGISTER = 2,
    T5HLIB_CLASSSIZE = 4,
    T5HLIB_INSTSIZE = 6,
    T5HLIB_FIND = 7,
};
struct T5HlibInstSize {
    uint32_t sum;
    char name[16];
    uint16_t classId;
};
struct T5HlibFind {
    char name[16];
    T5BlockHandler handler;
};
int T5VMFbl_List(int mode, void* context, int standard);

uint32_t T5VMFbl_GetNbClass();
uint32_t T5VMFbl_GetClassDataSize();
uint32_t T5VMFbl_GetInstanceDataSizeExact(const T5Code* code);
uint32_t T5VMFbl_GetInstanceDataSize(const T5Code* code);

int T5VMFbl_Link(const T5Code* code, T5VmDb* db);
int T5VMFbl_InitInstances(const T5Code* code, T5VmDb* db, int init);
void T5VMFbl_InitNewInstances(T5VmDb* db, uint32_t oldCount);
int T5VMFbl_InitCustomFunctions(const T5Code* code, T5VmDb* db);
void T5VMFbl_KeepAlive(T5VmDb* db);
void T5VMFbl_ShutDown(T5VmDb* db);
uint32_t T5VMFbl_GetInstanceCount(T5VmDb* db, const char* name);

// The optional block library, opened from a fixed place below the board root.
constexpr const char* T5BLOCKS_LIBRARY = "/opt/zelmar/libt5blocks.so";
void* T5Bdll_OpenDynaLinks();
void T5Bdll_CloseDynaLinks(void* handle);
int T5Bdll_StartEnumerate();
int T5Bdll_GetFirstID(uint32_t* id);
int T5Bdll_GetNextID(uint32_t* id);
const char* T5Bdll_GetName(uint32_t id);
T5BlockHandler T5Bdll_GetProc(uint32_t id);
void T5Bdll_StopEnumerate();
