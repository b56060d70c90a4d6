#include "core/cfmgr.h"

CFCB tCFCB[CFCB_COUNT];
DpramMailbox dpram;

// No medium is served yet: every loader refuses, so requests stay posted.
int CFM_LoadDpramReq() { return 0; }
int CFM_LoadLoggerReq() { return 0; }
int CFM_LoadEmailReq() { return 0; }
int CFM_LoadDBGLoggerReq() { return 0; }

int CFM_PollReq(CFCB* block, int32_t* result)
{
    constexpr int32_t kLost = 97;
    switch (block->state) {
    case 1:
    case 2:
        return 2;
    case 4:
        *result = block->result;
        block->state = 0;
        return 4;
    default:
        *result = kLost;
        if (block->state == 5)
            block->state = 0;
        return 4;
    }
}

void CFM_Open() {}
void CFM_Update() {}
void CFM_TheLoop(int) {}
void FailSafeFlagCheck() {}
void ManualRestoreExecute() {}
void LOG_Start() {}
void LOG_Stop() {}
void LOG_Update() {}
void DLOG_Update() {}
void RestoreSRReg() {}
void EraseBackupData() {}
void t5_reg_store_backup() {}
void t5_reg_load_backup() {}
