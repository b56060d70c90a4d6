#include "core/main.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/command.h"
#include "core/fx_api.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "drivers/candrv.h"
#include "drivers/network.h"
#include "drivers/sci.h"
#include "iec/vm/t5vm.h"
#include "net/enet.h"
#include "net/mqtt.h"
#include "board/rtos/nx_api.h"
#include "serial/modem.h"
#include "serial/promgr.h"
#include "web/tarvi_comm_dispatcher.h"

int BIS = 0;
uint8_t BootMode = 0;
int WatchDogDisable = 0;
int WDmainPid = 0;
uint8_t Sys_AutoLoad = 0;
uint8_t Sys_AppLoad = 0;
uint8_t Sys_ALstmcInited = 0;
volatile sig_atomic_t PowerdownSignal = 0;
uint8_t MainPassCounter = 0;
int MasterFilePresent = 1;
int MasterScriptPipefd[2] = {0, 0};
TX_QUEUE qcb_cfi;
TX_QUEUE qcb_cfo;

void Main_QueuesPowerUp()
{
    qcb_cfi = {};
    qcb_cfo = {};
}

void Main_PowerUp()
{
    Sys_AutoLoad = 0;
    Sys_AppLoad = 0;
    Sys_ALstmcInited = 0;
    PowerdownSignal = 0;
    MainPassCounter = 0;
}
const char* pProduct = nullptr;
pthread_mutex_t demoMutex;
uint8_t demoMutexHeld = 0;
pthread_mutex_t TarviQueryFilterMutex;
uint8_t PmgrBusy = 0;
volatile uint8_t TarviServerState = TARVI_STOPPED;
uint16_t SYS_lastLocalUser = 0;
volatile uint8_t TarviFtping = 0;
volatile uint8_t TarviThreadCreated = 0;
volatile uint8_t TarviUpdateNewIp = 0;

void (*PMGR_DriverStep)(int) = PMGR_TheLoop;

namespace {

uint32_t cfi_storage[4];  // one message of 4 words
uint32_t cfo_storage[2];  // one message of 2 words
int g_nested_passes = 0;  // passes run by ExecuteSubLoop_Wait now in progress

void StepCanIsr() { Can_Isr(0); }
void StepRctIsr() { RctISR(0); }

void StepSystemBits()
{
    uint16_t sr4 = SR(4);
    S_Put(6, !(sr4 & 0x40));
    S_Put(2, !(sr4 & 0xB0));
    S_Put(11, S_Get(12) && (GetLe16(io_force) != 0 || GetLe16(io_force + 2) != 0));
}

void StepPlcScan()
{
    if (!Sys_AutoLoad)
        PlcScan();
}

void StepRestore()
{
    FailSafeFlagCheck();
    ManualRestoreExecute();
}

void StepBattery()
{
    uint16_t sr4 = SR(4);
    SR_Put(4, SYS_BattTest() ? (sr4 & ~SR4_BATTERY) : (sr4 | SR4_BATTERY));
}

void StepStatusCopy()
{
    uint16_t sr4 = SR(4);
    SR_Put(55, SR(31) == 0 ? (sr4 & ~0xB0) : sr4);
}

void StepFxp() { FxpMain(1); }

void StepMedia()
{
    CFM_Update();
    CFM_TheLoop(0);
}

void StepIecTool()
{
    if (ValtrixRuntime)
        Valtrix_Comm_service(true);
}

// The services look at their sockets, timers and registers once per tick while nothing happens,
// and so does the socket poll (its readiness call is a system call, dearer than the rest of an
// idle pass): an idle pass costs nothing outside the program. A pass whose poll reported
// something or in which packets moved is followed by a whole one, so a request taken in one pass
// is answered in the next as before; for a while after a TCP client was heard its sockets are
// asked in every pass, so its next request is taken at once. A poll of its own that hears a TCP
// peer is followed by the whole supervisor pass the next main-loop pass would have run: the
// services take the request now rather than a pass later, which a client waiting for each answer
// before its next request would otherwise pay for every request.
void StepEnet()
{
    static uint32_t tick = 0;
    static PollPacer pacer;
    bool heard = false;
    if (Timer_NewTick(tick) || !EnetQuiet()) {
        EnetMain(0);
        heard = NxTcpReports != 0;
    } else if (PollPacer_Due(pacer)) {
        EnetThread(0);
        heard = NxTcpReports != 0;
        if (heard)
            EnetMain(0);
    } else {
        NxPassWithoutPoll();
        return;
    }
    PollPacer_Asked(pacer, heard);
}

// Steps that only compare the time with their deadlines: once per tick is as soon as they can
// find one passed.
void StepDatagrams()
{
    static uint32_t tick = 0;
    if (Timer_NewTick(tick))
        Datagram_Check();
}

void StepTimers()
{
    static uint32_t tick = 0;
    if (Timer_NewTick(tick))
        tx_timer_check();
}

// A cable is pulled by hand: a look once per 10-ms tick follows it in time, where opening the
// gadget's attribute (three system calls on the board) in every pass cost more than the rest of
// an idle pass.
void StepUsbPortMon()
{
    static bool looked = false;
    static uint16_t looked_at = 0;
    if (looked && sysTic == looked_at)
        return;
    looked = true;
    looked_at = sysTic;
    USBPortMon();
}

void StepWatchdog() { TickleWatchdogReal(); }

void StepPowerDown()
{
    if (PowerdownSignal)
        PowerDown();
}

constexpr uint32_t kUploadWatchTicks = 1000;  // 100 ms

// The main thread holds demoMutex through its pass, so the web thread's turns never overlap the
// main loop's work on the register image; here it gives the web thread its turn.
void WebServiceStep()
{
    // The upload watch looks at the card, a system call each look: a few looks a second follow
    // an upload, or a card put in, soon enough for a person.
    static uint32_t ftp_looked = 0;
    static bool ftp_ever = false;
    if (!ftp_ever || fpga_port - ftp_looked >= kUploadWatchTicks) {
        ftp_ever = true;
        ftp_looked = fpga_port;
        tarvi_check_ftp_state();
    }
    if (ValtrixRuntime && valtrix_variables_enumerateded && Cmd_Downloading) {
        TarviServerState = TARVI_STOP_REQUESTED;
        return;
    }
    switch (TarviServerState) {
    case TARVI_START_REQUESTED:
        if (!TarviFtping && !TarviThreadCreated) {
            tarvi_thread_create();
            TarviThreadCreated = 1;
            TarviServerState = TARVI_CREATED;
        }
        break;
    case TARVI_RUNNING:
        if (TarviUpdateNewIp == 1)
            TarviServerState = TARVI_STOP_REQUESTED;
        break;
    case TARVI_STOP_REQUESTED:
        // Only a running thread answers a stop: one asked of a server that has no thread (the card
        // was missing, or the server was never started) is done as soon as it is asked, else the
        // state would stay here and nothing could start the server again.
        if (!TarviThreadCreated)
            TarviServerState = TARVI_STOPPED;
        break;
    case TARVI_STOPPED:
        if (TarviUpdateNewIp == 1) {
            TarviServerState = TARVI_START_REQUESTED;
            TarviUpdateNewIp = 0;
        }
        break;
    default:
        break;
    }
}

void WebServicePoint()
{
    const bool held = demoMutexHeld != 0;
    if (held) {
        demoMutexHeld = 0;
        pthread_mutex_unlock(&demoMutex);
    }
    WebServiceStep();
    if (held) {
        tarvi_hand_over_turn();
        pthread_mutex_lock(&demoMutex);
        demoMutexHeld = 1;
    }
}

void StartBackgroundProcess()
{
    if (Board_Fork() == 0)
        BackTsk();
}

void StartRootShell()
{
    std::string script = Board_Path("/opt/zelmar/MasterScript.sh");
    MasterFilePresent = access(script.c_str(), F_OK);
    if (MasterFilePresent != 0)
        return;
    Board_Shell("killall MasterScript.sh");
    if (pipe2(MasterScriptPipefd, O_CLOEXEC) != 0) {
        std::perror("pipe");
        MasterScriptPipefd[0] = MasterScriptPipefd[1] = 0;
        return;
    }
    pid_t pid = Board_Fork({MasterScriptPipefd[0]});
    if (pid < 0) {
        std::fprintf(stderr, "FORK failed\n");
        close(MasterScriptPipefd[0]);
        close(MasterScriptPipefd[1]);
        MasterScriptPipefd[0] = MasterScriptPipefd[1] = 0;
        return;
    }
    if (pid == 0) {
        close(MasterScriptPipefd[1]);
        if (dup2(MasterScriptPipefd[0], 0) < 0)
            std::perror("dup2[0]");
        execlp("/bin/sh", "sh", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);  // only one controller process may run
    }
    close(MasterScriptPipefd[0]);
}

}  // namespace

// Threads start with SIGALRM and SIGPIPE blocked: the interval timer and broken pipes stay the
// main thread's, so no timer interrupts a worker and a closed peer is an error return there.
LoopStep The_Loop_Steps[LOOP_STEPS] = {
    {"Can_Isr", StepCanIsr},
    {"TimerISR", TimerISR},
    {"RctISR", StepRctIsr},
    {"ExecutePMGR_Loop", ExecutePMGR_Loop},
    {"SystemBits", StepSystemBits},
    {"PlcScan", StepPlcScan},
    {"FailSafeRestore", StepRestore},
    {"Cmd_Check", Cmd_Check},
    {"Dpram_Service", Dpram_Service},
    {"Battery", StepBattery},
    {"FxpMain", StepFxp},
    {"StatusCopy", StepStatusCopy},
    {"Datagram_Check", StepDatagrams},
    {"SYS_Update", SYS_Update},
    {"CFM", StepMedia},
    {"Valtrix_Comm_service", StepIecTool},
    {"EnetMain", StepEnet},
    {"tx_timer_check", StepTimers},
    {"USBPortMon", StepUsbPortMon},
    {"TickleWatchdogReal", StepWatchdog},
    {"ModemCycle", ModemCycle},
    {"PowerDown", StepPowerDown},
};

void The_Loop()
{
    for (const LoopStep& step : The_Loop_Steps)
        step.run();
}

void ExecuteSubLoop_Wait(int)
{
    ++g_nested_passes;
    The_Loop();
    --g_nested_passes;
}

void ExecutePMGR_Loop()
{
    // Table: u32 total size (valid from 48), u32, u32 driver count, u32 format, then 32-byte
    // entries whose u16 at offset 28 is the driver's version.
    auto count = [] {
        if (!promgr_table || promgr_table_size < 48 || GetLe32(promgr_table) < 48)
            return 0u;
        uint32_t n = GetLe32(promgr_table + 8);
        return n >= 1 && n <= 8 && 16 + 32 * n <= promgr_table_size ? n : 0u;
    };
    bool nested = g_nested_passes > 0;
    for (uint32_t i = 0; i < count(); ++i) {
        // Drivers up to version 3.14 cannot run inside another driver's wait.
        if (nested && GetLe16(promgr_table + 16 + 32 * i + 28) <= 314)
            break;
        uint8_t bit = static_cast<uint8_t>(1u << i);
        if (PmgrBusy & bit)
            continue;
        PmgrBusy |= bit;
        PMGR_DriverStep(static_cast<int>(i));
        PmgrBusy &= static_cast<uint8_t>(~bit);
    }
}

void* WatchdogScan(void*)
{
    bool saved = false;
    for (;;) {
        if (!saved) {
            int left = SYS_WatchdogTimeLeft();
            if (left >= 400 && left <= 1000) {
                AutoSaveRegisters();
                saved = true;
                continue;
            }
            watchdogStModeStatus();
        }
        usleep(500000);
    }
    return nullptr;
}

void DebugMsg(const char* text) { std::printf("%s\n", text); }

uint32_t KernelBuildNumber()
{
    uint16_t w203 = SR(203), w204 = SR(204), w205 = SR(205);
    uint8_t c5 = static_cast<uint8_t>(w203), c6 = static_cast<uint8_t>(w203 >> 8);
    uint8_t c8 = static_cast<uint8_t>(w204 >> 8), c9 = static_cast<uint8_t>(w205);
    return (c5 & 15u) * 1000 + (c6 & 15u) * 100 + (c8 & 15u) * 10 + (c9 & 15u);
}

void PlcStartup(int argc, char** argv)
{
    (void)argv;
    SYS_HardwareCheck();
    GPIOInit();
    Timer_Init(&fpga_port, 100);

    BIS = argc;
    if (argc == 2) {
        BootMode = 1;
        InstallBoot();
    }
    if (argc == 1)
        Board_Shell("echo 0 > /proc/sys/kernel/printk");
    else
        WatchDogDisable = 1;

    BootMode = 0;
    for (int i = 0; i < 10 && !LoadProgram(); ++i) {}
    for (int i = 0; i < 10 && !AutoLoadRegisters(); ++i) {}

    WDmainPid = getpid();
    _txe_queue_create(&qcb_cfi, "CFI_REQUEST", 4, cfi_storage, sizeof cfi_storage);
    _txe_queue_create(&qcb_cfo, "CFI_RESPONSE", 2, cfo_storage, sizeof cfo_storage);
    StartBackgroundProcess();

    if (KernelBuildNumber() > 3543) {
        pthread_t id;
        CreateThreadNoAlarm(&id, WatchdogScan);
    }
    StartRootShell();

    StartWatchdog();
    Dpram_Init();
    int defaults = SYS_Init(&pProduct);
    SR_Put(4, 0);
    SR_Put(34, 0);
    Vcomm_Init();
    SCI0_Init(0);
    SCI4_Init(2);
    SCI1_Init(1);
    SYS_MenuOption(0, SR(164) & 1);
    SYS_MenuOption(1, SR(164) & 2);

    int nv = nvram_init(defaults, 0, 0);
    if (nv)
        SaveProgram();
    PlcInit(nv);
    NetConfig();
    TickleWatchdogReal();
    if (!SYS_BattTest())
        SR_Put(4, SR(4) | SR4_BATTERY);
    IoConfig(0);

    Oem_GetSignon(&pProduct, SR(37), io_init[0]);
    Oem_GetModel(plc_reg + 2 * SR_Word(131), SR(37), io_init[0]);

    Net_Test(1);
    NetStatusDecode();
    StepStatusCopy();
    TickleWatchdogReal();

    if ((SR(164) & 0x20) && ((SR(4) & 0x4004) || Program_IsEmpty()))
        Sys_AppLoad = 1;
    Cmd_Init();

    StepSystemBits();
    SR_Put(2, 0);
    SR_Put(3, 0);
    SYS_ResetRCBs(2);
    CFM_Open();
    RCT_Init();
    SYS_LoadRCBs();

    uint8_t saved_mode = static_cast<uint8_t>(SR(5));
    SR_Put(5, 0);
    SetPlcMode(saved_mode);
    if (SR(5) > 1)
        IoStart();

    if ((SR(164) & 0x20) && Sys_AppLoad && !Sys_AutoLoad) {
        Sys_AutoLoad = 1;
        Sys_ALstmcInited = 0;
    }
    if (access(Board_Path("/mnt/USB0/EndOfFTP.txt").c_str(), F_OK) == 0) {
        Board_Shell("rm /mnt/USB0/EndOfFTP.txt");
        Board_Shell("sync");
    }
    pthread_mutex_init(&demoMutex, nullptr);
    pthread_mutex_init(&TarviQueryFilterMutex, nullptr);
    pthread_mutex_lock(&demoMutex);
    demoMutexHeld = 1;
    Cf_Check(0);
    Cf_Check(2);
}

void MainLoopPass()
{
    The_Loop();
    mqttStateLoop();
    if (TarviHttp && MainPassCounter > 100)
        WebServicePoint();
    else if (!Cmd_Downloading)
        ++MainPassCounter;
}

int plc_main(int argc, char** argv)
{
    // Board messages are whole lines that operators and logs follow as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Board_SetArgs(argc, argv);
    rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::perror("Failed to get limit..");
        return -1;
    }
    lim.rlim_cur = 4096;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        std::perror("Failed to set limit..");
        return -1;
    }
    PlcStartup(argc, argv);
    for (;;)
        MainLoopPass();
}
