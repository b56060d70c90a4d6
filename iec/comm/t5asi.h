// The AS-i masters of the application (segment ASI): the code's AS-i configuration built into
// master blocks and items, exchanged once per cycle with the master hardware, and the hardware
// layer the AS-i functions and the tool's object read use. This controller has no AS-i master:
// the hardware operations are stubs unless a test installs others.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

constexpr unsigned T5ASI_SLAVES = 64;

// Records of the segment; links are database offsets (code offsets for definitions).
struct T5AsiMaster {
    uint32_t def;            // code offset of the master definition
    uint32_t hardware;       // kept across rebuilds for the hardware layer
    uint8_t profiles[2][128];
    uint8_t inputs[32];      // 4 bits per slave: byte address / 2, odd addresses in the high nibble
    uint8_t outputs[32];
    uint8_t lists[5][8];     // one bit per slave: bit address % 8 of byte address / 8
    uint8_t flags[2];
    uint16_t inFirst, inCount, outFirst, outCount;
    uint8_t unused[2];
};
static_assert(sizeof(T5AsiMaster) == 380);

struct T5AsiItem {
    uint32_t def;
    uint32_t var;            // 0: no variable
    uint32_t lock;           // lock byte, 0 none
    uint32_t data;           // the byte of the master block the item reads or writes
    uint8_t type, mask, lockMask, kind;
};
static_assert(sizeof(T5AsiItem) == 20);

constexpr uint32_t T5ASI_HEAD = 20;

uint32_t T5VMAsi_GetSizing(const T5Code* code);
int T5VMAsi_Open(const T5Code* code, T5VmDb* db);
int T5VMAsi_CanHotStart(const T5Code* code, T5VmDb* db);
int T5VMAsi_HotStart(const T5Code* code, T5VmDb* db);
int T5VMAsi_Exchange(T5VmDb* db);
void T5VMAsi_Close(T5VmDb* db);
// The two profile tables of master `master` (from 1) into 256 bytes; 0xFF bytes for no master.
void T5VMAsi_GetMasterProfiles(T5VmDb* db, uint32_t master, uint8_t* out);
// Master k (from 0) of the built block, or null; the number of masters.
T5AsiMaster* T5VMAsi_Master(T5VmDb* db, uint32_t k);
uint16_t T5VMAsi_MasterCount(T5VmDb* db);

// The hardware layer: the operations a master driver provides.
struct T5AsiHardware {
    int (*isHWOpen)();
    int (*init)(T5VmDb* db);
    void (*exit)(T5VmDb* db);
    void (*exchange)(T5VmDb* db);
    void (*readConfig)(T5VmDb* db);
    void (*applyConfig)(T5VmDb* db);
    uint32_t (*readPP)(T5VmDb* db, uint16_t master, uint8_t slave);
    uint32_t (*writePP)(T5VmDb* db, uint16_t master, uint8_t slave, uint8_t value);
    uint32_t (*sendParameter)(T5VmDb* db, uint16_t master, uint8_t slave, uint8_t value);
    uint32_t (*readPI)(T5VmDb* db, uint16_t master, uint8_t slave);
    uint32_t (*storePI)(T5VmDb* db, uint16_t master);
};
// Installs a driver's operations (null: the stubs of this controller).
void T5Asi_SetHardware(const T5AsiHardware* hw);

int T5Asi_IsHWOpen();
int T5Asi_Init(T5VmDb* db);
void T5Asi_Exit(T5VmDb* db);
void T5Asi_Exchange(T5VmDb* db);
void T5Asi_ReadConfig(T5VmDb* db);
void T5Asi_ApplyConfig(T5VmDb* db);
uint32_t T5Asi_ReadPP(T5VmDb* db, uint16_t master, uint8_t slave);
uint32_t T5Asi_WritePP(T5VmDb* db, uint16_t master, uint8_t slave, uint8_t value);
uint32_t T5Asi_SendParameter(T5VmDb* db, uint16_t master, uint8_t slave, uint8_t value);
uint32_t T5Asi_ReadPI(T5VmDb* db, uint16_t master, uint8_t slave);
uint32_t T5Asi_StorePI(T5VmDb* db, uint16_t master);
