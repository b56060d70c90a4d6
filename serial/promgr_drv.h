// The contract between the controller and a downloaded protocol driver: the header the driver
// returns from its exported DRV_Header(), its ten entry points, the block of 34 services the
// controller hands to its Init, the run-time fields that follow that block, and the device and
// message blocks a driver may read. A driver is compiled against this header alone.
//
// The records hold addresses in pointer-sized slots: four bytes on the controller (offsets as
// asserted below), eight on a 64-bit host, where driver and controller are built alike.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t DRV_MAGIC = 0xA5A55A5A;
constexpr uint16_t DRV_NO_TIMER = 0xFFFF;  // CreateTimer: all 32 timers are in use

struct DrvServices;
struct DrvMessageBlock;

// Entry points; every result is a 32-bit integer. Read and Write: 0 done, 1..50 a protocol error
// shown in the device status register, any other value a communication failure.
using DrvInitFn = int32_t (*)(DrvServices* services);
using DrvExitFn = int32_t (*)();
using DrvReadFn = int32_t (*)(const uint8_t* body, uint8_t* buffer);
using DrvWriteFn = int32_t (*)(const uint8_t* body, const uint8_t* data);
using DrvRegTypeFn = int32_t (*)(uint8_t area, uint16_t address);
using DrvGetStatsFn = int32_t (*)(uint8_t* third_word);
using DrvClearStatsFn = int32_t (*)();
using DrvUnusedFn = int32_t (*)();
using DrvControlFn = uint32_t (*)(uint32_t command, uintptr_t argument);
using DrvScanFn = int32_t (*)();

struct DrvEntryTable {
    DrvInitFn Init;
    DrvExitFn Exit;
    DrvReadFn Read;
    DrvWriteFn Write;
    DrvRegTypeFn RegType;
    DrvGetStatsFn GetStats;
    DrvClearStatsFn ClearStats;
    DrvUnusedFn Unused;
    DrvControlFn Control;
};

struct DrvExecHeader {
    uint32_t magic;
    const char* name;          // up to 20 characters are shown
    uint32_t reserved8;
    const uint16_t* build;
    uint32_t reserved16;
    DrvEntryTable entries;
    DrvScanFn Scan;            // read only for self-scheduled drivers
};

// Control commands.
constexpr uint32_t DRV_CONTROL_START = 2;        // once at start; 1..3 asks for the host's PutTx
constexpr uint32_t DRV_CONTROL_STATION = 10;     // argument: address of the latched status value

struct DrvYield {
    uint16_t yield;  // a driver sets it to make the host stop its transfer walk for this pass
    uint16_t one;
};

struct DrvServices {
    const DrvExecHeader* header;                         // 0
    uint8_t* data_segment;                               // 1: 32 KB of the driver's own
    const uint8_t* port_config;                          // 2: its DrvPortConfig
    const uint8_t* device;                               // 3: the DrvDeviceDef being transferred
    const uint8_t* message;                              // 4: the DrvMessageDef being transferred
    void (*Beep)(...);                                   // 5
    int32_t (*Wait)(uint32_t arg);                       // 6: one nested main-loop pass, 0
    uint16_t (*CreateTimer)();                           // 7
    void (*WriteTimer)(uint16_t index, uint32_t ms);     // 8
    uint16_t (*ReadTimer)(uint16_t index);               // 9: 10-ms ticks left
    void (*CloseTimer)(uint16_t index);                  // 10
    int (*Open)(int port, const uint8_t* mode);          // 11
    void (*FlushTx)(int port);                           // 12
    int (*PutTx)(int port, int byte);                    // 13
    int (*DoTx)(int port);                               // 14
    void (*FlushRx)(int port);                           // 15
    int (*CheckRx)(int port);                            // 16
    int (*GetRx)(int port);                              // 17: the byte, or -1
    void (*InitWait)(int port, uint32_t us, int flag);   // 18
    int (*WaitRx)(int port, uint8_t* byte);              // 19
    int (*IoCtl)(int port, int code, int32_t* arg);      // 20
    uintptr_t first_r, first_aq, first_ai, sr_base;      // 21..24: 0x8000, 0x6000, 0x4000, 0xC00
    uintptr_t ai_count, aq_count, r_count;               // 25..27: 512, 512, 50240
    void (*PutnTx)(int port, const uint8_t* data, uint16_t n);  // 28 (serial ports)
    uint8_t* (*RegPtr)(uint32_t ref, uint32_t bits);     // 29
    int (*RegGet)(void* dst, uint32_t ref, uint32_t bits);        // 30
    int (*RegSet)(uint32_t ref, const void* src, uint32_t bits);  // 31
    alignas(void*) DrvYield yield;                       // 32
    int (*Close)(int port);                              // 33 (Ethernet ports)
};
static_assert(offsetof(DrvServices, yield) == 32 * sizeof(void*));
static_assert(sizeof(DrvServices) == 34 * sizeof(void*));

struct DrvDeviceBlock {
    uint8_t* status;          // the device status registers (error code, message index), or null
    uint16_t last_error;
    uint8_t clear;            // the status words are cleared at the next good transfer
    uint16_t retries;         // left
    uint16_t state;           // 0 healthy, 1 back in service, 2 failed, 3 failed at pass end, 4 resting
    uint32_t failure_time;    // 10-ms ticks
    DrvMessageBlock* owner;   // the message whose failure is being retried
    const uint8_t* port_config;
    const uint8_t* definition;
};

using DrvHandler = int (*)(DrvMessageBlock* block);

struct DrvMessageBlock {
    uint8_t state;
    uint8_t reg_type;
    uint8_t bit_offset;
    uint8_t count;
    uint16_t flags;           // bit 0 one value per run, 0x10 exchange words, 0x100 word-order option
    uint8_t compare_start;
    uint8_t run_length;
    uint8_t run_start;
    uint8_t trigger_mask;
    uint8_t* write_buffer;
    uint8_t* read_buffer;
    uint8_t* registers;
    uint8_t* trigger_byte;
    DrvDeviceBlock* device;
    const uint8_t* definition;
    DrvHandler after_read;
    DrvHandler check;
    DrvHandler get;
    uint16_t resume_state;    // the inter-frame wait (state 11), written by a driver
    uint32_t time_stamp;      // 100-us ticks
};

// One row of the device table that drivers on Ethernet ports read.
struct DrvDeviceRow {
    uint32_t address;
    uint32_t port;
    uint16_t flags;
    uint16_t marker;  // 0xA5
    uint32_t extended;
};
static_assert(sizeof(DrvDeviceRow) == 16);

// What follows a driver's services in its control block.
struct DrvRunFields {
    const uint8_t* message_table;
    DrvMessageBlock* message_blocks;
    uint32_t message_count;
    uint32_t split_index;
    DrvMessageBlock* split_block;
    uint32_t split_count;
    DrvDeviceBlock* device_blocks;
    uint32_t device_count;
    uint32_t control_command;
    uint32_t control_result;
    uintptr_t control_argument;
    const uint8_t* port_config;
    uint8_t* statistics;      // four words, or null
    uint32_t pass_statistic;
    uint32_t reserved192;
    uint32_t poll_start;
    uint16_t last_status;
    uint8_t trigger_mask;
    uint8_t pad203;
    uint8_t* trigger_byte;
    uint8_t* status_register;
    uint32_t reserved212;
    uint32_t resume_counter;
    // The device table rows of a driver on an Ethernet port (the port configuration's link field
    // holds their address only where addresses have four bytes).
    const DrvDeviceRow* device_rows;
};

struct DrvControlBlock {
    uint16_t port;
    uint16_t state;           // 0 stopped, 1 poll start, 2 polling, 3 pass done, 4 poll period, 5 trigger
    uint8_t* data_segment;
    DrvEntryTable entries;
    DrvScanFn Scan;
    uint32_t flags;           // bit 15 self-scheduled
    DrvServices services;
    DrvRunFields run;
};

#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(offsetof(DrvExecHeader, entries) == 20 && offsetof(DrvExecHeader, Scan) == 56);
static_assert(sizeof(DrvDeviceBlock) == 28 && sizeof(DrvMessageBlock) == 56);
static_assert(offsetof(DrvMessageBlock, write_buffer) == 12 && offsetof(DrvMessageBlock, resume_state) == 48 &&
              offsetof(DrvMessageBlock, time_stamp) == 52);
static_assert(offsetof(DrvControlBlock, run) - offsetof(DrvControlBlock, services) == 136);
static_assert(offsetof(DrvRunFields, resume_counter) == 216 - 136 && offsetof(DrvRunFields, status_register) == 208 - 136);
#endif

// The record offsets of the downloaded table that drivers read too.
namespace drvdef {
// DrvPortConfig
constexpr uint32_t PC_PORT = 1, PC_BAUD = 2, PC_STATS = 8, PC_POLL = 12, PC_DEVICE_LINK = 16, PC_MODE = 20,
                   PC_RETRIES = 22, PC_RETRY_DELAY = 28, PC_TRIGGER = 32, PC_STATUS = 36, PC_SWITCH = 42,
                   PC_BYTES = 46;
// DrvDeviceDef
constexpr uint32_t DD_STATUS = 0, DD_ADDRESS = 4, DD_FLAGS = 20, DD_PORT = 24, DD_LENGTH = 26, DD_FLAG_BYTE = 29,
                   DD_EXTENDED = 32, DD_MIN = 28;
// DrvMessageDef: flags, register, trigger, length, then the body the driver reads.
constexpr uint32_t MD_FLAGS = 0, MD_REF = 4, MD_TRIGGER = 8, MD_LENGTH = 12, MD_BODY = 14, MD_STATION = 14,
                   MD_AREA = 15, MD_DEVICE = 16, MD_COUNT = 17, MD_ADDRESS = 18, MD_LONG_COUNT = 20,
                   MD_STRING = 21, MD_MIN = 22;
}  // namespace drvdef

extern "C" const DrvExecHeader* DRV_Header();
