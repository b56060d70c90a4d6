// Downloaded protocol drivers: the protocol-driver table and its validation, writing and loading
// each driver's image, the services, control blocks and timers the drivers get, their start and
// stop at mode changes, and the message engine that schedules their reads and writes and moves
// the values between their buffers and the register image.
#pragma once

#include <cstdint>

#include "serial/promgr_drv.h"

constexpr int PMGR_DRIVERS = 8;
constexpr int PMGR_DEVICES = 128;
constexpr int PMGR_MESSAGES = 512;
constexpr int PMGR_TIMERS = 32;
constexpr uint32_t PMGR_DATA_WORDS = 16384;       // message buffers per driver
constexpr uint32_t PMGR_DATA_SEGMENT = 32 * 1024;  // per driver
constexpr uint32_t PMGR_TABLE_HEADER = 16, PMGR_ENTRY_BYTES = 32, PMGR_TABLE_MIN = 48;

// Data of the stored protocol-driver table (the program store's block), and its stored size.
extern const uint8_t* promgr_table;
extern uint32_t promgr_table_size;

// One entry of the table, checked against the table it lies in.
struct PmgrEntry {
    uint32_t image_start, image_end;
    uint32_t device_offset, device_count;
    uint32_t message_offset, message_count;
    uint32_t split;
    uint16_t version;
    // The port configuration at image_end.
    uint8_t port_byte;
    uint16_t baud;
    uint32_t stats_ref, poll_period;
    uint16_t port_mode;  // low byte: port switching; 0x100 status handshake; 0x8000 self-scheduled
    uint16_t retries;
    uint32_t retry_delay, trigger_ref, status_ref, switch_ref;
};

// The entry i of a table of `size` bytes (format version `format`): false when any size, offset
// or count of it, or of its device and message records, does not fit the table.
bool PMGR_ParseEntry(const uint8_t* table, uint32_t size, uint32_t format, int i, PmgrEntry& out);

struct DrvTimer {
    uint32_t start;      // sysDTic
    uint16_t remaining;  // 10-ms ticks
    uint16_t in_use;
};

extern DrvControlBlock dcb[PMGR_DRIVERS];
extern DrvTimer tcb[PMGR_TIMERS];
extern DrvDeviceBlock scb[PMGR_DRIVERS][PMGR_DEVICES];
extern DrvMessageBlock mcb[PMGR_DRIVERS][PMGR_MESSAGES];
extern uint16_t drvData[PMGR_DRIVERS][PMGR_DATA_WORDS];
extern uint8_t dataSeg[PMGR_DRIVERS * PMGR_DATA_SEGMENT];
extern DrvDeviceRow devTable[257];
extern const DrvExecHeader* pExecHdr_info[PMGR_DRIVERS];
extern void* LibHandle[PMGR_DRIVERS];
extern uint8_t port_switch[2];
extern uint8_t writeShift[32];
extern const uint8_t bit_mask[8];
extern const uint8_t len_mask[8];
extern const uint32_t rtu_cnt_table[13];

// Power-up state: no driver loaded or running, no table taken.
void PMGR_PowerUp();
void PMGR_Start();
void PMGR_Stop();
int PMGR_Config(int i);
void PMGR_TheLoop(int i);
void PMGR_Scan();
// The version of the running driver with this port byte; 0 when none has it.
uint16_t PMGR_PortByteVersion(uint8_t port_byte);

// What a driver says of itself: its name and "Version MM.mm.bbbb".
struct DrvInfoRecord {
    char name[25];
    char version[25];
};
static_assert(sizeof(DrvInfoRecord) == 50);

// Fills n records ("(None Loaded)" first), each loaded driver's (loaded when needed) into the
// record of its port byte; 0, or DRV_MAGIC at the first header with a wrong magic.
uint32_t PMGR_GetDrvInfo(DrvInfoRecord* records, int n);
void PMGR_ResetLinks();
int PMGR_LinkReg();
void PMGR_LoadLinks();

// Driver services.
uint16_t CreateTimer();
void WriteTimer(uint16_t index, uint32_t ms);
uint16_t ReadTimer(uint16_t index);
void CloseTimer(uint16_t index);
int32_t dummyWait(uint32_t arg);

// Transfer handlers of the message states, and the data handlers chosen at binding.
void ReadBlk(DrvControlBlock* d, DrvMessageBlock* m);
void WriteSub(DrvControlBlock* d, DrvMessageBlock* m);
void WriteBlk(DrvControlBlock* d, DrvMessageBlock* m);
void NoAction(DrvControlBlock* d, DrvMessageBlock* m);

int PutRegs(DrvMessageBlock* m);
int GetRegs(DrvMessageBlock* m);
int CovPutRegs(DrvMessageBlock* m);
int CmpRegs(DrvMessageBlock* m);
int CmpRegs_string(DrvMessageBlock* m);
int PutDRegs(DrvMessageBlock* m);
int GetDRegs(DrvMessageBlock* m);
int CovPutDRegs(DrvMessageBlock* m);
int CmpDRegs(DrvMessageBlock* m);
int PutBitPackedRegs(DrvMessageBlock* m);
int GetBitPackedRegs(DrvMessageBlock* m);
int CovPutBitPackedRegs(DrvMessageBlock* m);
int CmpBitPackedRegs(DrvMessageBlock* m);
uint8_t* ShiftBitData(const uint8_t* data, uint8_t shift, uint8_t bits);
void ValtrixPackBitData(const uint8_t* bools, uint8_t* bits, uint32_t n);
void ValtrixUnPackBitData(const uint8_t* bits, uint8_t* bools, uint32_t n);
// Words a word-handler message moves: its value count, or its long count, in 43-word strings
// for a string compare message.
uint32_t PMGR_WordCount(const DrvMessageBlock* m);
