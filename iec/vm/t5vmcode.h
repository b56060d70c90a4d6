// The compiled code of an IEC application ("t5.cod"), read in place. The code comes from a
// download: every offset, count and size in it is bounded against the code's own length before
// use, and T5VMCode_CheckCode refuses a code whose structure does not hold.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmdb.h"

// The code bytes and their length as the file gave them.
struct T5Code {
    const uint8_t* data;
    uint32_t size;
};

// Header words.
enum : unsigned {
    T5CODE_FORMAT = 0,
    T5CODE_SIGNATURE = 1,
    T5CODE_APPINFO = 2,
    T5CODE_CUSTFUNCS = 3,
    T5CODE_CLASSES = 4,
    T5CODE_TASKS = 5,
    T5CODE_XVLIST = 6,
    T5CODE_INSTANCES = 7,
    T5CODE_SIZING = 8,
    T5CODE_INITVALUES = 9,
    T5CODE_EXTENSION = 10,
    T5CODE_IODEF = 11,
    T5CODE_PRGHEADER = 12,
    T5CODE_PRGTABLE = 14,
    T5CODE_STAMP = 15,
    T5CODE_VARMAP = 16,
    T5CODE_HEADER_WORDS = 17,
};

// Code handles: the database names its code by a handle (T5VmGlobals::code).
uint32_t T5VMCode_Attach(const T5Code* code);
void T5VMCode_Detach(uint32_t handle);
const T5Code* T5VMCode_FromHandle(uint32_t handle);
const T5Code* T5VMCode_OfDb(T5VmDb* db);

// A 16-bit or 32-bit field of the code; 0 beyond its end.
uint16_t T5VMCode_U16(const T5Code* code, uint64_t offset);
uint32_t T5VMCode_U32(const T5Code* code, uint64_t offset);
// Address of offset inside the code when `length` bytes from there lie inside it, else null.
const uint8_t* T5VMCode_At(const T5Code* code, uint64_t offset, uint64_t length = 1);

int T5VMCode_CheckCode(const T5Code* code);
const char* T5VMCode_GetAppName(const T5Code* code);
uint32_t T5VMCode_GetFullBuildStamp(const T5Code* code);
uint32_t T5VMCode_GetSfcCrc(const T5Code* code);
uint32_t T5VMCode_GetPassword(const T5Code* code);
uint32_t T5VMCode_GetNbProg(const T5Code* code);
uint32_t T5VMCode_GetNbProgAlloc(const T5Code* code);
uint32_t T5VMCode_GetCallStackSize(const T5Code* code);
uint32_t T5VMCode_GetCallStackAllocSize(const T5Code* code);
uint32_t T5VMCode_GetNbLockFlags(const T5Code* code);
uint32_t T5VMCode_GetNbData8(const T5Code* code);
uint32_t T5VMCode_GetNbData16(const T5Code* code);
uint32_t T5VMCode_GetNbData32(const T5Code* code);
uint32_t T5VMCode_GetNbData64(const T5Code* code);
uint32_t T5VMCode_GetNbTime(const T5Code* code);
uint32_t T5VMCode_GetNbString(const T5Code* code, uint32_t* bufferSize);
uint32_t T5VMCode_GetNbActiveTime(const T5Code* code);
uint32_t T5VMCode_GetNbStep(const T5Code* code);
uint32_t T5VMCode_GetNbTrans(const T5Code* code);
uint32_t T5VMCode_GetNbXV(const T5Code* code);
// The code's string-capacity list (maximum length of STRING index 1, 2, ...) and its length.
const uint8_t* T5VMCode_GetStringCapacities(const T5Code* code, uint32_t* count);
// Programs in the program table, and the kind of program n (1-based; -1 beyond the table).
uint32_t T5VMCode_CountPrograms(const T5Code* code);
int32_t T5VMCode_GetProgramKind(const T5Code* code, uint32_t n);
// Instance section: first index added by the change, and the key of instance k (1-based; 0 when
// the list holds no such instance).
uint32_t T5VMCode_GetFBInstanceFirstNew(const T5Code* code);
uint32_t T5VMCode_GetInstanceKey(const T5Code* code, uint32_t k);
uint32_t T5VMCode_CountInstances(const T5Code* code);

int T5VMCode_GetData8Sizing(const T5Code* code, T5DbTable* table);
int T5VMCode_GetData16Sizing(const T5Code* code, T5DbTable* table);
int T5VMCode_GetData32Sizing(const T5Code* code, T5DbTable* table);
int T5VMCode_GetData64Sizing(const T5Code* code, T5DbTable* table);
int T5VMCode_GetTimeSizing(const T5Code* code, T5DbTable* table);
int T5VMCode_GetStringSizing(const T5Code* code, T5DbTable* table);
int T5VMCode_GetXVSizing(const T5Code* code, T5DbTable* table);

void T5VMCode_ApplyData8Init(const T5Code* code, T5VmDb* db, int all);
void T5VMCode_ApplyData16Init(const T5Code* code, T5VmDb* db, int all);
void T5VMCode_ApplyData32Init(const T5Code* code, T5VmDb* db, int all);
void T5VMCode_ApplyData64Init(const T5Code* code, T5VmDb* db, int all);
void T5VMCode_ApplyTimeInit(const T5Code* code, T5VmDb* db, int all);
void T5VMCode_ApplyStringInit(const T5Code* code, T5VmDb* db, int all);
void T5VMCode_ApplyCTSegInit(const T5Code* code, T5VmDb* db, uint32_t from);

int T5VMCode_SetStringPointers(const T5Code* code, T5VmDb* db);
int T5VMCode_SetProgramPointers(const T5Code* code, T5VmDb* db);
int T5VMCode_SetXVPointers(const T5Code* code, T5VmDb* db);
int T5VMCode_BuildTaskList(const T5Code* code, T5VmDb* db);
int T5VMCode_CanHOTBuildTaskList(const T5Code* code);

// Lists of the block registry: first entry and entry count.
const uint8_t* T5VMCode_GetClassList(const T5Code* code, uint32_t* count);
const uint8_t* T5VMCode_GetCustomFuncList(const T5Code* code, uint32_t* count);
uint32_t T5VMCode_GetNbCustomFunc(const T5Code* code);  // highest function index + 1
// Instance entries (8 bytes each, class number 0 ends them) and the instance section's figures.
const uint8_t* T5VMCode_GetInstanceList(const T5Code* code);
uint32_t T5VMCode_GetNbFBInstance(const T5Code* code);
uint32_t T5VMCode_GetWishedFBIRawSize(const T5Code* code);
const uint8_t* T5VMCode_GetVarTypeList(const T5Code* code);
const uint8_t* T5VMCode_GetIODef(const T5Code* code);
const uint8_t* T5VMCode_GetVarMap(const T5Code* code);
const uint8_t* T5VMCode_GetRetainSection(const T5Code* code);
uint32_t T5VMCode_GetOptions(const T5Code* code);

int32_t T5VMCode_GetHeapSize(const T5Code* code);
int T5VMCode_AllocHeap(const T5Code* code, T5VmDb* db, int relocate);

uint32_t T5VMCode_GetDefStringTable(const T5Code* code);
const uint8_t* T5VMCode_GetStringTable(const T5Code* code, uint32_t n);
const uint8_t* T5VMCode_GetSignal(const T5Code* code, uint32_t n);

// Sections of the extension table; null (or 0) when the table's version is too low.
uint32_t T5VMCode_GetExtVersion(const T5Code* code);
const uint8_t* T5VMCode_MBClientConfig(const T5Code* code);
const uint8_t* T5VMCode_AsiConfig(const T5Code* code);
const uint8_t* T5VMCode_StaticEvents(const T5Code* code);
int T5VMCode_GetEAX(const T5Code* code, const uint8_t** links, const uint8_t** vars);
const uint8_t* T5VMCode_GetBusDrv(const T5Code* code);
const uint8_t* T5VMCode_GetCTSegDefinition(const T5Code* code);
const uint8_t* T5VMCode_GetCTTypeDef(const T5Code* code);
uint32_t T5VMCode_GetCTTypeDefSize(const T5Code* code);
const uint8_t* T5VMCode_GetRecipes(const T5Code* code);
const uint8_t* T5VMCode_GetVLsts(const T5Code* code);
const uint8_t* T5VMCode_GetCanDef(const T5Code* code);
const char* T5VMCode_GetInstanceNames(const T5Code* code);
uint32_t T5VMVode_GetEATableVers(const T5Code* code, uint32_t link);
uint32_t T5VMCode_GetCTSegAllocSize(const T5Code* code);
uint32_t T5VMCode_GetCTSegUsedSize(const T5Code* code);

void T5VMCode_InitiateStatus(const T5Code* code, T5VmDb* db);
int T5VMCode_UpdateStatus(const T5Code* code, T5VmDb* db);
int T5VMCode_CanUpdateStatus(const T5Code* code, T5VmDb* db);
