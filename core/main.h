// Start-up and the main loop.
#pragma once

#include <csignal>
#include <cstdint>
#include <pthread.h>

#include "board/rtos/tx_api.h"
#include "core/root_shell.h"
#include "core/threads.h"
#include "core/web_state.h"

extern int BIS;
extern uint8_t BootMode;
extern int WatchDogDisable;
extern int WDmainPid;
extern uint8_t Sys_AutoLoad;
extern uint8_t Sys_AppLoad;
extern uint8_t Sys_ALstmcInited;
extern volatile sig_atomic_t PowerdownSignal;
extern uint8_t MainPassCounter;
extern TX_QUEUE qcb_cfi;
extern TX_QUEUE qcb_cfo;
// The media manager's request and answer queues not made yet, nothing pending: as at power-up.
void Main_QueuesPowerUp();
// No program load under way or asked for, no power-down signalled, the pass counter at zero.
void Main_PowerUp();
extern const char* pProduct;
extern uint8_t PmgrBusy;

// One step of The_Loop. The pass runs the table in order; tests stand in for single steps.
struct LoopStep {
    const char* name;
    void (*run)();
};
constexpr int LOOP_STEPS = 22;
extern LoopStep The_Loop_Steps[LOOP_STEPS];

// Step of one downloaded protocol driver (PMGR_TheLoop); a variable so the walk can be tested
// without loaded drivers.
extern void (*PMGR_DriverStep)(int);

int plc_main(int argc, char** argv);
void PlcStartup(int argc, char** argv);
void MainLoopPass();
void The_Loop();
void ExecuteSubLoop_Wait(int arg = 0);
void ExecutePMGR_Loop();
void* WatchdogScan(void*);
void DebugMsg(const char* text);
uint32_t KernelBuildNumber();
