// The variable map: the application's published variables as T5MapItem records (segment 24)
// with three hash tables (segment 25), built from the code's map section; lookups by name, data
// index, tag and address; variable status information (VSI); the path parser that turns a
// member or element path into an address; and the check of a changed code against the running
// database's variable marks (on-line change).
#pragma once

#include <cstddef>
#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

constexpr uint16_t T5MAP_VALID = 0x8000;
constexpr uint16_t T5MAP_VSI = 0x200;
constexpr uint32_t T5MAP_BUCKETS = 49;
constexpr uint32_t T5MAP_BYINDEX = 0;   // buckets 0-15: data index AND 15
constexpr uint32_t T5MAP_BYTAG = 16;    // 16-31: tag AND 15
constexpr uint32_t T5MAP_BYNAME = 32;   // 32-48: name hash mod 17
constexpr uint32_t T5MAP_NAMEMAX = 256; // a name or path component reaching this is refused

// Flags of a map entry.
enum : uint16_t {
    T5MAPF_NAME = 0x001,
    T5MAPF_TAG = 0x002,
    T5MAPF_PROPS = 0x004,
    T5MAPF_PROFILE = 0x008,
    T5MAPF_COMPLEX = 0x100,
    T5MAPF_VSI = 0x200,
};

// One published variable. Every field that names storage is a database offset (0 = none);
// `entry` is the offset of the map entry in the code. For a STRING `data` names the entry of
// the string-pointer table and for an external variable the entry of the external-variable
// pointer table, so that the item follows those tables when a hot build moves them.
struct T5MapItem {
    uint32_t entry;
    uint32_t data;
    uint32_t lock;
    uint32_t nextIndex;
    uint32_t nextName;
    uint32_t nextTag;
};
static_assert(sizeof(T5MapItem) == 24);

// The status information that follows an item of a map with VSI.
struct T5MapVsi {
    uint32_t bitsHigh;  // status bits 32-63
    uint32_t bitsLow;   // status bits 0-31
    uint32_t date;      // T5DateStamp
    uint32_t time;      // milliseconds of the day
};
static_assert(sizeof(T5MapItem) + sizeof(T5MapVsi) == 40);

// Sizes segments 24 and 25 in `directory`; 1 when the code has no valid map section.
int T5VMMap_GetSizing(T5DbTable* directory, const T5Code* code);
int T5VMMap_Build(T5VmDb* db, const T5Code* code);
int T5VMMap_CanHotRestart(T5VmDb* db, const T5Code* code);
int T5VMMap_HotRestart(T5VmDb* db, const T5Code* code);

// Adoption of a changed code's variable marks: check mode (apply 0) or apply mode; 0 or the
// error number of the first check that fails.
int T5VMHot_PrcVarMap(const T5Code* code, T5VmDb* db, int apply);

uint32_t T5Map_NameHash(const char* name);
T5MapItem* T5Map_GetBySymbol(T5VmDb* db, const char* name);
T5MapItem* T5Map_GetByIndex(T5VmDb* db, uint16_t type, uint32_t index);
T5MapItem* T5Map_GetByTag(T5VmDb* db, uint16_t tag);
T5MapItem* T5Map_GetFirst(T5VmDb* db, uint32_t* position);
T5MapItem* T5Map_GetNext(T5VmDb* db, uint32_t* position);
T5MapItem* T5Map_GetByData(T5VmDb* db, const void* address);
int T5Map_CheckPointer(T5VmDb* db, const void* item);

// Fields of an item's map entry.
uint16_t T5Map_GetTypeCode(T5VmDb* db, const T5MapItem* item);  // with 0x80 for an external variable
uint16_t T5Map_GetDataIndex(T5VmDb* db, const T5MapItem* item);
uint16_t T5Map_GetDimension(T5VmDb* db, const T5MapItem* item);
uint16_t T5Map_GetFlags(T5VmDb* db, const T5MapItem* item);
// Address of the variable's data (a STRING: its record), null when it has none.
void* T5Map_GetData(T5VmDb* db, const T5MapItem* item);
uint8_t* T5Map_GetLock(T5VmDb* db, const T5MapItem* item);
uint8_t T5Map_GetLockMask(uint16_t type);
const char* T5Map_GetSymbol(T5VmDb* db, const T5MapItem* item);
const char* T5Map_GetProfileName(T5VmDb* db, const T5MapItem* item);
const char* T5Map_GetTypeName(T5VmDb* db, const T5MapItem* item);
// The type record (in the complex-type definitions) of a complex variable, null without one.
const uint8_t* T5Map_GetTypeInfo(T5VmDb* db, const T5MapItem* item);
uint32_t T5Map_GetDescLength(T5VmDb* db, uint32_t n);
uint32_t T5Map_GetDesc(T5VmDb* db, uint32_t n, uint8_t* buffer);

// Variable status information by (type code, data index).
T5MapVsi* T5Map_GetVSI(T5VmDb* db, T5MapItem* item);
int T5Map_GetVSIBit(T5VmDb* db, uint16_t type, uint32_t index, uint32_t bit);
int T5Map_SetVSIBit(T5VmDb* db, uint16_t type, uint32_t index, uint32_t bit, int value);
int T5Map_ResetSetVSIBits(T5VmDb* db, uint16_t type, uint32_t index);
uint32_t T5Map_GetVSIDate(T5VmDb* db, uint16_t type, uint32_t index);
int T5Map_SetVSIDate(T5VmDb* db, uint16_t type, uint32_t index, uint32_t date);
uint32_t T5Map_GetVSITime(T5VmDb* db, uint16_t type, uint32_t index);
int T5Map_SetVSITime(T5VmDb* db, uint16_t type, uint32_t index, uint32_t time);
int T5Map_CopyVSI(T5VmDb* db, uint16_t type, uint32_t dst, uint32_t src, int bits, int stamps);
int T5Map_StampVSI(T5VmDb* db, uint16_t type, uint32_t index);
int T5Map_StampVSIGMT(T5VmDb* db, uint16_t type, uint32_t index);
T5MapVsi* T5Map_GetVSIByData(T5VmDb* db, const void* address);

// The published variable a dotted name starts with: the shortest dotted prefix of the text
// (up to the first '[') that is a published name. The cursor is left on the '.', '[' or end that
// followed it; null when none is (the cursor is then left where the search gave up). The web
// HMI resolves its variable names through it.
T5MapItem* Zelmar_T5VmSyb_GetMapItem(T5VmDb* db, const char** cursor);
// Address and type code of the single variable a path names; null (type 0) when it names none.
void* T5VmSyb_ParseSingle(T5VmDb* db, const char* path, uint16_t* type);
