// Start-up and the main loop.
#pragma once

#include <csignal>
#include <cstdint>
#include <pthread.h>

#include "core/tx_api.h"

extern int BIS;
extern uint8_t BootMode;
extern int WatchDogDisable;
extern int WDmainPid;
extern uint8_t Sys_AutoLoad;
extern uint8_t Sys_AppLoad;
extern uint8_t Sys_ALstmcInited;
extern volatile sig_atomic_t PowerdownSignal;
extern uint8_t MainPassCounter;
extern int MasterFilePresent;
extern int MasterScriptPipefd[2];
extern TX_QUEUE qcb_cfi;
extern TX_QUEUE qcb_cfo;
// The media manager's request and answer queues not made yet, nothing pending: as at power-up.
void Main_QueuesPowerUp();
// No program load under way or asked for, no power-down signalled, the pass counter at zero.
void Main_PowerUp();
extern const char* pProduct;
extern pthread_mutex_t demoMutex;
// 1 while the main thread holds demoMutex; a step that waits for the web thread releases it only then.
extern uint8_t demoMutexHeld;
extern pthread_mutex_t TarviQueryFilterMutex;
extern uint8_t PmgrBusy;
extern volatile uint8_t TarviServerState;
extern volatile uint8_t TarviFtping;
extern volatile uint8_t TarviThreadCreated;
extern volatile uint8_t TarviUpdateNewIp;
// The last 16-bit value the web HMI wrote to SR1 (the local user's word); nothing reads it.
extern uint16_t SYS_lastLocalUser;

enum TarviThreadState : uint8_t {
    TARVI_STOP_REQUESTED = 0, TARVI_STOPPED = 1, TARVI_START_REQUESTED = 2, TARVI_CREATED = 3, TARVI_RUNNING = 4
};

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
// Starts a detached thread with the main thread's timer and broken-pipe signals blocked; 0 or the
// pthread_create error.
int CreateThreadNoAlarm(pthread_t* id, void* (*fn)(void*), void* arg = nullptr);
void Enable_Interrupt(int n);
void DebugMsg(const char* text);
uint32_t KernelBuildNumber();
