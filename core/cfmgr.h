// Removable-media manager, register backup and automatic load, data logger and debug log.
#pragma once

#include <cstddef>
#include <cstdint>

// Request control block of the manager. The argument words hold 32-bit handles of the
// requester's records, so the block keeps its size on a 64-bit host.
struct CFCB {
    int32_t state;  // 0 idle, 1 queued, 2 sent, 4 done, 5 failed, 6 cancelled
    int32_t drive;  // 0 A:, 1 B:, 2 Z:
    int32_t opcode;
    uint32_t arg1;
    uint32_t arg2;
    int32_t result;
};
static_assert(sizeof(CFCB) == 24);

constexpr int CFCB_COUNT = 14;
extern CFCB tCFCB[CFCB_COUNT];
// Fixed roles. The debug-log channel has none of its own and takes block 5, which has no role.
constexpr int CFCB_MEDIA = 0, CFCB_DPRAM = 1, CFCB_LOGGER = 2, CFCB_DIR = 3, CFCB_DBGLOG = 5,
              CFCB_EMAIL = 8, CFCB_FIRMWARE = 13;

// File-request mailbox: a channel is free while its request and acknowledge toggles are equal.
struct DpramChannel {  // data logger, e-mail, debug log
    uint8_t request;
    uint8_t ack;
    uint8_t operation;
    uint8_t drive;
    int32_t result;
    uint32_t args[4];
};
struct DpramFileChannel {  // ladder and IEC file instructions
    uint8_t request;
    uint8_t ack;
    uint8_t operation;
    uint8_t drive;
    int32_t result;
    uint8_t area[256];  // the requester's record, pointers made offsets into the mailbox
};
struct DpramMailbox {
    uint8_t header[268];
    uint8_t data[8192];  // data and new names of the file-instruction channel
    uint8_t port_request, port_ack, port_node, port_result;  // programming-port hand-over
    DpramFileChannel file;
    DpramChannel logger;
    DpramChannel email;
    DpramChannel dbglog;
};
static_assert(offsetof(DpramMailbox, data) == 268);
static_assert(offsetof(DpramMailbox, port_request) == 8460);
static_assert(offsetof(DpramMailbox, file) == 8464 && sizeof(DpramFileChannel) == 264);
static_assert(offsetof(DpramMailbox, logger) == 8728 && sizeof(DpramChannel) == 24);
static_assert(offsetof(DpramMailbox, dbglog) == 8776 && sizeof(DpramMailbox) == 8800);
extern DpramMailbox dpram;

// Loaders of the mailbox channels: 1 when the request went into the channel's control block.
int CFM_LoadDpramReq();
int CFM_LoadLoggerReq();
int CFM_LoadEmailReq();
int CFM_LoadDBGLoggerReq();
// 2 while the request is under way; 4 when it is done, with its result stored.
int CFM_PollReq(CFCB* block, int32_t* result);

void CFM_Open();
void CFM_Update();
void CFM_TheLoop(int arg);
void FailSafeFlagCheck();
void ManualRestoreExecute();
void LOG_Start();
void LOG_Stop();
void LOG_Update();
void DLOG_Update();

// Register backup (the backup record's side of the stored files).
void RestoreSRReg();
void EraseBackupData();
// Store and load of the IEC retained variables through the register backup.
void t5_reg_store_backup();
void t5_reg_load_backup();
