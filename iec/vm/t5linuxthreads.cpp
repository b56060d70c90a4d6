// The IEC runtime in the controller's main thread: start-up, one VM cycle per scan, the tool
// server's requests (download, start, stop, hot start, on-line change), the hand-over of the
// programming link and shutdown.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include "board/board.h"
#include "core/pgm_port.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/iodriver.h"
#include "drivers/sci.h"
#include "iec/comm/t5evs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmdef.h"
#include "iec/vm/t5vmlog.h"

// Keeps one running application as global state and changes it only through start, hot start, stop
// and on-line change: the memory manager's code and database blocks, the views pCode and pDB
// linked from them, the tool server and the event server. Each of these changes frees both blocks
// on failure. Valtrix_init resets everything and starts the stored program. After that the
// controller calls _VMThread for one cycle and Valtrix_Comm_service for up to SERVE_STEPS tool
// questions. One error-checking mutex, always taken by try-lock, keeps the cycle, VM and Modbus
// requests and the change test apart.
T5VmDb* pDB = nullptr;
// Points at g_code while code is linked, and is null otherwise; the VM reads the application
// through this view.
const T5Code* pCode = nullptr;
T5MemoryManager mmData;
T5CommServer csData;
char T5FILE_PATH[255] = "";
void* pEvData = nullptr;
// Set to 1 by Started and to 2 by _Stop; the next _VMThread call turns 2 into 0 and clears
// T5_init.
uint16_t iVmAlive = 0;
uint8_t ValtrixS9 = 0;
uint8_t ValtrixFirstRun = 0;
uint8_t T5_init = 0;
uint8_t OLPMode = 0;
uint8_t bNewRegParams = 0;
uint8_t eth_conn = 0;
// Free-running counter value at the last reception on the tool link; _Serve measures link idleness
// from it.
uint32_t timer_T5 = 0;

namespace {

constexpr const char* RETAIN_FILE = "/mnt/cfg/t5.ret";
constexpr const char* BUILD_DATE = "May 10 2021";
constexpr const char* RUNTIME_VERSION = "9.1.161102";
constexpr uint16_t TOOL_PORT = 1100;
constexpr int TOOL_BACKLOG = 8;
constexpr uint32_t LINK_IDLE_TICKS = 650000;  // 65 s of the 100-microsecond time base
// The most questions one service pass answers, so a busy link cannot hold the main loop for long.
constexpr int SERVE_STEPS = 8;
// Marks that Change sets in register 193: the first once the change file has loaded, the second
// once it has been applied.
constexpr uint16_t SR193_LOADED = 0x01;
constexpr uint16_t SR193_APPLIED = 0x02;

// Only one code view exists at a time, so relinking overwrites what pCode already points at.
T5Code g_code;    // the code block as pCode names it
T5Code g_change;  // the change block while it is tested
pthread_mutex_t hMutex;
bool g_mutex = false;
bool g_inCycle = false;
void* dwDynaLink = nullptr;
char g_startName[] = "t5";
const T5CSStartInfo kStartRequest{1, 0, g_startName};

void _DisplayHello()
{
    // Failures are not checked here; the info file is written only when T5_GetFullPath builds a
    // path that fits.
    char first[80], second[80], path[256];
    std::snprintf(first, sizeof first, "T5 runtime - Linux Multithreaded - %s", BUILD_DATE);
    std::snprintf(second, sizeof second, "Runtime version %s", RUNTIME_VERSION);
    std::printf("%s\n%s\n\nReady - Press CTRL+C to exit.\n\n", first, second);
    if (T5_GetFullPath("t5info.txt", path)) {
        T5FileHandle f = T5File_Open(path, 1);
        T5File_WriteLine(f, first);
        T5File_WriteLine(f, second);
        T5File_Close(f);
    }
}

void _CreateMutex()
{
    // Destroys a mutex left from an earlier init. If creation then fails, g_mutex stays false,
    // every try-lock fails, VM and Modbus requests are answered 1 and no cycle runs.
    if (g_mutex) {
        pthread_mutex_destroy(&hMutex);
        g_mutex = false;
    }
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        std::printf("pthread_mutexattr_init returns \n");
        return;
    }
    if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) != 0)
        std::printf("pthread_mutexattr_settype returns \n");
    if (pthread_mutex_init(&hMutex, &attr) != 0)
        std::printf("pthread_mutex_init returns \n");
    else
        g_mutex = true;
    if (pthread_mutexattr_destroy(&attr) != 0)
        std::printf("pthread_mutexattr_destroy returns\n");
}

// Taken by try-lock only: a nested main-loop pass (a serial wait inside a block) finds it held.
bool _TakeMutex() { return g_mutex && pthread_mutex_trylock(&hMutex) == 0; }
// Only the owner may unlock an error-checking mutex, so only the thread that took it calls this.
void _ReleaseMutex()
{
    if (g_mutex)
        pthread_mutex_unlock(&hMutex);
}

// A save cut by a power loss leaves the new content of a stored file under a temporary name in
// the runtime's directory, and a file transfer cut by one may leave its own; nothing would ever
// remove them. Cleared at every start of the runtime, before it writes there (nothing of its is
// being written then).
void _CleanTemporaries()
{
    DIR* dir = opendir(T5File_HostPath(T5FILE_PATH).c_str());
    if (!dir)
        return;
    // Only temporaries of the stored database file are matched here; T5FT_CleanTemporaries removes
    // those of file transfers.
    const char* stored = T5MM_FileName(T5MM_DATABASE);
    while (const dirent* e = readdir(dir))
        if (IsTempNameOf(e->d_name, stored))
            unlinkat(dirfd(dir), e->d_name, 0);
    closedir(dir);
    T5FT_CleanTemporaries();
}

void _FreeDB()
{
    // The exchange tables name places inside this database.
    ValtrixClearExchange();
    // The link is counted, so unlinking repeats until the block reports it is no longer linked,
    // and only then is it freed.
    while (mmData.db.flags & T5MEM_LINKED)
        T5MM_UnlinkVMDB(&mmData);
    T5MM_FreeVMDB(&mmData);
    pDB = nullptr;
    // Called after pDB is null so that whatever it rebuilds sees no application.
    ValtrixApplicationChanged();
}

void _FreeCode()
{
    while (mmData.code.flags & T5MEM_LINKED)
        T5MM_UnlinkCode(&mmData);
    T5MM_FreeCode(&mmData);
    pCode = nullptr;
}

const T5Code* LinkCode()
{
    void* data = T5MM_LinkCode(&mmData);
    if (!data)
        return nullptr;
    // Wraps the linked data with the size the memory manager recorded for it.
    g_code = {static_cast<const uint8_t*>(data), mmData.code.size};
    return &g_code;
}

// 1 when the code file was loaded and linked.
int _LoadCode()
{
    _FreeCode();
    // A nonzero answer from the loader means the file could not be loaded, and this returns 0.
    if (T5MM_LoadCode(&mmData))
        return 0;
    pCode = LinkCode();
    return pCode ? 1 : 0;
}

const char* AppName() { return pCode ? T5VMCode_GetAppName(pCode) : ""; }

// The exchange follows every database a start builds.
void Started()
{
    iVmAlive = 1;
    ValtrixApplicationChanged();
    ValtrixBuildExchange();
}

int _Start(const T5CSStartInfo& info)
{
    // Answers 1 when an application is already running, since a second start would replace its
    // database.
    if (pDB)
        return 1;
    if (!_LoadCode())
        return 1;
    T5DbTable directory[T5SEG_COUNT];
    std::memset(directory, 0, sizeof directory);
    // Asks the code how large each database segment must be, allocates their total as one block,
    // and copies the directory into the linked database before the main links are built from it.
    int rc = T5VM_GetDBSize(pCode, directory);
    if (rc == 0) {
        if (T5MM_AllocRawVMDB(&mmData, T5VM_GetTotalDBSize(directory)) == 0)
            pDB = static_cast<T5VmDb*>(T5MM_LinkVMDB(&mmData));
        rc = pDB ? 0 : 1;
    }
    if (rc == 0) {
        std::memcpy(pDB->table, directory, sizeof directory);
        T5VM_BuildDBMainLinks(pDB);
        rc = T5Def_ColdStart(pCode, pDB, RETAIN_FILE, pEvData, info.warm, info.pause, info.name);
    }
    if (rc) {
        _FreeDB();
        _FreeCode();
        return rc;
    }
    // Makes the next _VMThread call do its first-run steps and the init run ValtrixFirstRun_func.
    ValtrixFirstRun = 1;
    Started();
    return 0;
}

int _Stop()
{
    if (!pDB)
        return 1;
    // The application is freed right below, but the marker makes the next cycle call clear
    // T5_init.
    iVmAlive = 2;
    // The database image is saved before T5Def_Stop runs, so a later HotStart can load it; the
    // change block is saved after it.
    T5MM_SaveVMDB(&mmData);
    T5Def_Stop(pDB, pEvData, RETAIN_FILE, AppName());
    T5MM_SaveChange(&mmData);
    _FreeDB();
    _FreeCode();
    std::printf("Application stopped\n\n");
    ValtrixFirstRun = 0;
    return 0;
}

int _Load(uint16_t question, const T5CSLoadInfo& info)
{
    int rc;
    switch (info.kind) {
    case T5MM_CODE: rc = T5MM_WriteCodeRequest(&mmData, question, &info); break;
    case T5MM_CHANGE: rc = T5MM_WriteChangeRequest(&mmData, question, &info); break;
    default: return 1;
    }
    // Only the end of a code download starts the application, using the download's name. A change
    // file only waits for a CHANGE request.
    if (rc == 0 && question == T5CSRQ_ENDLOAD && info.kind == T5MM_CODE)
        rc = _Start({1, 0, info.name});
    return rc;
}

int HotStart(const T5CSStartInfo& info)
{
    if (pDB || !_LoadCode())
        return 1;
    if (T5MM_LoadVMDB(&mmData)) {
        _FreeDB();
        _FreeCode();
        return 1;
    }
    // The stored image is checked against the code before it is linked, so a damaged image or one
    // from another application never becomes pDB.
    if (T5Def_CheckHotImage(pCode, static_cast<const T5VmDb*>(mmData.db.data), mmData.db.size)) {
        T5EVSTRACE("Hot start refused: %s is damaged or not of this application", T5MM_FileName(T5MM_DATABASE));
        _FreeDB();
        _FreeCode();
        return 1;
    }
    pDB = static_cast<T5VmDb*>(T5MM_LinkVMDB(&mmData));
    if (!pDB) {
        _FreeDB();
        _FreeCode();
        return 1;
    }
    T5VM_BuildDBMainLinks(pDB);
    // The image comes from an earlier run, so host objects it recorded are dropped before the hot
    // start.
    T5VM_ForgetHostObjects(pDB);
    const int rc = T5Def_HotStart(pCode, pDB, RETAIN_FILE, pEvData, info.pause, info.name, _GetTickCount());
    if (rc) {
        T5EVSTRACE("Hot start refused: %s does not fit the application (%d)", T5MM_FileName(T5MM_DATABASE), rc);
        _FreeDB();
        _FreeCode();
        return rc;
    }
    Started();
    return 0;
}

int Change(const T5CSStartInfo& info)
{
    if (!pDB)
        return 1;
    int rc = T5MM_LoadChange(&mmData);
    if (rc)
        return rc;
    SR_Put(193, SR(193) | SR193_LOADED);
    void* change = T5MM_LinkChange(&mmData);
    if (!change) {
        std::printf("\n pNewCode == NULL\n");
        T5MM_FreeChange(&mmData);
        return 1;
    }
    g_change = {static_cast<const uint8_t*>(change), mmData.change.size};
    // The change is tested under the mutex so that no cycle runs on pDB during the test. A change
    // requested from a pass nested in the cycle finds the mutex held and is refused with 1.
    if (!_TakeMutex()) {
        std::printf("\n!_TakeMutex \n");
        T5MM_UnlinkChange(&mmData);
        T5MM_FreeChange(&mmData);
        return 1;
    }
    rc = T5VM_CanHOTStart(&g_change, pDB);
    // The change block is unlinked before the code is swapped, and g_change is not used after this
    // point.
    T5MM_UnlinkChange(&mmData);
    if (rc) {
        T5MM_FreeChange(&mmData);
        _ReleaseMutex();
        return rc;
    }
    std::printf("\n T5VM_CanHOTStart = true \n");
    // The old code is unlinked before the change is registered, and pCode is null until LinkCode
    // relinks. If T5Def_Change then fails, the whole application is freed.
    T5MM_UnlinkCode(&mmData);
    pCode = nullptr;
    T5MM_RegisterChange(&mmData);
    pCode = LinkCode();
    rc = T5Def_Change(pCode, pDB, pEvData, info.name, _GetTickCount());
    if (rc) {
        std::printf("BuilHot answered %u\n", static_cast<unsigned>(rc));
        _FreeDB();
        _FreeCode();
    } else {
        SR_Put(193, SR(193) | SR193_APPLIED);
        OLPMode = 1;
        ValtrixApplicationChanged();
    }
    _ReleaseMutex();
    return rc;
}

// The programming link goes back to the controller's own protocol.
void HandBack()
{
    // An Ethernet link is dropped by closing its sockets. On serial, the port is reopened for the
    // controller and the tool's half-read question is forgotten.
    if (eth_conn) {
        T5CSSock_CloseAllSockets(&csData);
        eth_conn = 0;
    } else {
        T5Serial_ReopenProgrammingPort();
        // A file the serial tool was writing is cut with its link.
        T5CSFT_Drop(csData.place[0]);
        csData.place[0].expected = 0;
        is_t5protocol = 0;
    }
    IsCommMode_Tvcan = 1;
}

void Answer(uint16_t slot, int rc) { T5CS_SendRC(&csData, slot, static_cast<uint16_t>(rc)); }

// One of the pass's service steps, on what the pass's readiness call announced.
void _Serve()
{
    T5CS_ActivateReady(&csData);
    // Copied on every step so the server checks the running application's password, including
    // after a start or change.
    if (pDB)
        csData.password = T5_Globals(pDB)->password;
    uint16_t slot = 0;
    const uint16_t question = T5CS_GetQuestion(&csData, &slot);

    // In the controller's own mode, any reception left on an open Ethernet link closes it and ends
    // the socket layer. In tool mode, a reception resets the idle timer; silence past
    // LINK_IDLE_TICKS hands the link back.
    if (IsCommMode_Tvcan == 1) {
        if (eth_conn && t5_rcv) {
            T5CSSock_CloseAllSockets(&csData);
            T5Socket_Terminate();
            eth_conn = 0;
        }
    } else if (t5_rcv) {
        t5_rcv = 0;
        timer_T5 = FPGA_GetFrt();
    } else if (FPGA_GetFrt() - timer_T5 > LINK_IDLE_TICKS) {
        HandBack();
    }

    if (question == 0)
        return;
    T5CSLoadInfo load{};
    T5CSStartInfo start{};
    switch (question) {
    case T5CSRQ_VMREQ:
        // Refused with 1 when the mutex is held, for example during a cycle that runs a nested
        // pass; the tool repeats the request.
        if (_TakeMutex()) {
            T5Def_ServeVMRequest(&csData, pDB, slot);
            _ReleaseMutex();
        } else {
            Answer(slot, 1);
        }
        break;
    case T5CSRQ_MODBUSSER:
    case T5CSRQ_MODBUSTCP:
        if (_TakeMutex()) {
            T5Def_ServeModbusRequest(&csData, pDB, question, slot);
            _ReleaseMutex();
        } else {
            Answer(slot, 1);
        }
        break;
    case T5CSRQ_LOADSTART:
    case T5CSRQ_LOAD:
    case T5CSRQ_ENDLOAD: {
        const int rc = T5CS_GetLoadInfo(&csData, slot, &load) ? _Load(question, load) : 1;
        std::printf(question == T5CSRQ_ENDLOAD ? "T5CSRQ_ENDLOAD\n" : "T5CSRQ_LOAD\n");
        Answer(slot, rc);
        break;
    }
    case T5CSRQ_STOP: {
        // The start info is read only so the question's data is consumed; a stop uses none of it.
        T5CS_GetStartInfo(&csData, slot, &start);
        // Served in a pass nested in the cycle, the stop would free what the cycle runs on: the
        // tool is refused and asks again.
        const int rc = g_inCycle ? 1 : _Stop();
        std::printf("T5CSRQ_STOP\n");
        Answer(slot, rc);
        break;
    }
    case T5CSRQ_START: {
        const int rc = T5CS_GetStartInfo(&csData, slot, &start) ? _Start(start) : 1;
        std::printf("T5CSRQ_START\n");
        Answer(slot, rc);
        break;
    }
    case T5CSRQ_HOTSTART: {
        const int rc = T5CS_GetStartInfo(&csData, slot, &start) ? HotStart(start) : 1;
        std::printf("T5CSRQ_HOTSTART\n");
        Answer(slot, rc);
        break;
    }
    case T5CSRQ_CHANGE: {
        const int rc = T5CS_GetStartInfo(&csData, slot, &start) ? Change(start) : 1;
        std::printf("T5CSRQ_CHANGE\n");
        Answer(slot, rc);
        break;
    }
    default:
        Answer(slot, 1);
        break;
    }
    // Each question that reached the switch is released, whatever its answer.
    T5CS_ReleaseQuestion(&csData, slot);
}

void ValtrixFirstRun_func()
{
    EnumValtrixVars();
    S_Put(1, true);
    SR_Put(1, 1);
    std::printf("ValtrixFirstRun_func\n");
}

}  // namespace

uint32_t _GetTickCount()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Milliseconds since the epoch cut to 32 bits, so the value wraps about every 49.7 days (2^32
    // ms).
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000);
}

int Valtrix_init()
{
    // A runtime that is still up (a restart from the stored program without a stop) ends first,
    // so that its application, links and blocks are not lost unclosed.
    if (pDB || (mmData.code.flags & T5MEM_HELD) || g_mutex)
        __Exit();
    _DisplayHello();
    std::printf("RT capabilities disabled\n");
    // Command 38 opens the tool port whether a runtime is up or not. One opened while none was
    // would outlive the record cleared below: still bound, taking connections nobody reads, and
    // every later command 38 could not open the port again.
    if (eth_conn)
        T5CSSock_CloseAllSockets(&csData);
    // The stopped runtime's records are cleared only after __Exit has closed them.
    mmData = T5MemoryManager{};
    std::memset(&csData, 0, sizeof csData);
    bNewRegParams = 0;
    pDB = nullptr;
    pCode = nullptr;
    iVmAlive = 0;
    _CreateMutex();
    _CleanTemporaries();
    T5MM_Open(&mmData, T5FILE_PATH);
    const T5CommSettings settings{0, 0, nullptr, 0};
    T5CS_Open(&csData, &settings, 0);
    T5EvsSettings evs{{1024, 0, 8000, 16000}, {0, 0, 0, 0}, T5EVS_PORT};
    pEvData = std::malloc(T5Evs_GetMemorySize(&evs));
    // A nonzero answer from T5Evs_Open means the event server did not open; pEvData is then null,
    // and every user checks it.
    if (pEvData && T5Evs_Open(pEvData, &evs)) {
        std::free(pEvData);
        pEvData = nullptr;
    }
    dwDynaLink = T5VM_OpenDynaLinks();
    // Outputs are stopped before the stored application is started.
    IoStop();
    if (iVmAlive != 1)
        _Start(kStartRequest);
    T5_init = 1;
    ValtrixBuildExchange();
    // Runs only when the start succeeded, since a failed start leaves pDB null.
    if (ValtrixFirstRun && pDB) {
        std::printf("T5_main_loop_start\n");
        ValtrixFirstRun_func();
    }
    Valtrix_Comm_service();
    return 0;
}

void _VMThread()
{
    if (iVmAlive == 2) {
        T5_init = 0;
        iVmAlive = 0;
        return;
    }
    if (iVmAlive != 1 || !pDB)
        return;
    // The first cycle after a start prints the state of S registers 9 and 10 and may force S9.
    // Later cycles clear S1 and S10, which ValtrixFirstRun_func set.
    if (ValtrixFirstRun) {
        std::printf("_VMThread\n");
        std::printf("s_reg(res_scn) is %d\n", S_Get(10) ? 1 : 0);
        std::printf("s_reg(sus_scn) is %d\n", S_Get(9) ? 1 : 0);
        ValtrixFirstRun = 0;
        if (ValtrixS9)
            ValtrixForceS9();
        ValtrixS9 = 0;
    } else {
        S_Put(1, false);
        S_Put(10, false);
    }
    const uint32_t t0 = _GetTickCount();
    // When the mutex is held, the cycle is skipped and waits for the next call.
    if (_TakeMutex()) {
        // A stop served from a pass nested in T5Def_Cycle sees this flag and is refused.
        g_inCycle = true;
        T5Def_Cycle(pDB, _GetTickCount(), pEvData);
        g_inCycle = false;
        const uint32_t t1 = _GetTickCount();
        if (pDB)
            T5VM_RegisterCycleTime(pDB, T5_Elapsed(t1, t0) * 1000);
        _ReleaseMutex();
    }
    if (iVmAlive == 2) {
        T5_init = 0;
        iVmAlive = 0;
    }
}

bool T5_CycleRunning() { return g_inCycle; }

void Valtrix_Comm_service(bool paced)
{
    if (IsCommMode_Tvcan == 1)
        return;
    // Clients that hold a place and say nothing give it back to a tool that would speak.
    T5CSSock_CheckSilentSockets(&csData, static_cast<uint32_t>(Board_MonotonicNs() / 1000000 % T5_MS_PER_DAY));
    static PollPacer pacer;
    // When paced, the server is polled only when the pacer is due, and the pacer is told whether
    // the poll found anything. Unpaced calls always poll.
    if (!paced || PollPacer_Due(pacer))
        PollPacer_Asked(pacer, T5CS_Poll(&csData) != 0);
    for (int k = 0; k < SERVE_STEPS; ++k)
        _Serve();
    // Events are activated here only while no application runs.
    if (!pDB && pEvData)
        T5Evs_Activate(pEvData, _GetTickCount());
    if (bNewRegParams && !pDB)
        bNewRegParams = 0;
}

void __Exit()
{
    // Answers 1 when no application runs, so it is also called when nothing is started.
    _Stop();
    T5VM_CloseDynaLinks(dwDynaLink);
    dwDynaLink = nullptr;
    if (pEvData) {
        T5Evs_Close(pEvData);
        std::free(pEvData);
        pEvData = nullptr;
    }
    T5CS_Close(&csData);
    T5MM_Close(&mmData);
    pCode = nullptr;
    if (g_mutex) {
        pthread_mutex_destroy(&hMutex);
        g_mutex = false;
    }
    T5LOG_Close();
}

int DelValtrixRetentiveFile()
{
    // Returns 1 only when the retain file was removed.
    return unlink(T5File_HostPath(RETAIN_FILE).c_str()) == 0 ? 1 : 0;
}

int DeleteValtrixProgram()
{
    // Returns 1 also when the program file is already absent.
    return unlink(T5File_HostPath(T5MM_FileName(T5MM_CODE)).c_str()) == 0 || errno == ENOENT ? 1 : 0;
}

void T5_Connect_Ethernet()
{
    // An open listener is closed first, so that its port can be bound again.
    if (eth_conn) {
        T5CSSock_CloseAllSockets(&csData);
        eth_conn = 0;
    }
    T5Socket_Initialize(0);
    if (T5Socket_CreateListeningSocket(TOOL_PORT, TOOL_BACKLOG, &csData.listenSocket, 0)) {
        std::printf("ERROR: Cant open TCP port\n");
        // If the port does not open, the mode still switches to the tool and the idle timer
        // starts, so the link is handed back after the idle period.
        csData.listenSocket = -1;
    } else {
        eth_conn = 1;
    }
    csData.tcpPort = TOOL_PORT;
    IsCommMode_Tvcan = 0;
    timer_T5 = FPGA_GetFrt();
}

int T5_CanConnectSerial() { return T5CSSer_CanOpen(&csData); }

int T5_Connect_Serial()
{
    if (!T5CSSer_Open(&csData, "DUMM"))
        return 0;
    IsCommMode_Tvcan = 0;
    timer_T5 = FPGA_GetFrt();
    return 1;
}

char* T5_GetFullPath(const char* name, char* buf)
{
    if (!buf || !name || !*name)
        return nullptr;
    const size_t base = strnlen(T5FILE_PATH, sizeof T5FILE_PATH), len = std::strlen(name);
    // buf must hold 255 bytes. A 250-character directory with a 5-character name gives 255, which
    // is over 254, so null is returned; memcpy copies the name's terminator too.
    if (base + len > 254)
        return nullptr;
    std::memcpy(buf, T5FILE_PATH, base);
    std::memcpy(buf + base, name, len + 1);
    return buf;
}

uint16_t T5EVSPORT() { return T5EVS_PORT; }
void T5_SignalRegChange() { bNewRegParams = 1; }
uint32_t T5_Sleep(uint32_t n) { return n; }

void T5EVSTRACE(const char* format, ...)
{
    char line[T5TRACE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    // Lines longer than T5TRACE_MAX are cut. Each line goes to the event server when one is open,
    // to standard output and to the log.
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (pEvData)
        T5Evs_Trace(pEvData, line);
    std::printf("%s\n", line);
    T5LOG_Trace(line);
}
