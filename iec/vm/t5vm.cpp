/*
 * Maps host objects to small integer handles, then builds, restarts and runs one IEC application
 * database. T5VM_GetDBSize sizes every segment into a directory; T5VM_GetTotalDBSize gives the
 * byte total; T5VM_BuildDBMainLinks places the segments of db->table end to end; T5VM_Build or
 * T5VM_BuildEx fills them and opens I/O, drivers and buses. T5VM_CanHOTStart tests a new code
 * against a running database, and T5VM_BuildHOT switches to it in place. The code and a malloc
 * heap are held outside the database, reached through handles stored in its globals, and
 * ReleaseHost gives both back on failure or shutdown.
 */
#include "iec/vm/t5vm.h"

#include <cstring>
#include <iterator>

#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5vmstf.h"
#include "iec/comm/t5asi.h"
#include "iec/comm/t5can.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5ddk.h"
#include "iec/comm/t5ea.h"
#include "iec/comm/t5mb.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmfbl.h"
#include "iec/vm/t5vmlog.h"
#include "iec/vm/t5vmmap.h"
#include "iec/vm/t5vmprg.h"
#include "iec/vm/t5vmtic.h"
#include "iec/vm/t5vmwarm.h"

// --- host-object handles ---

namespace {

// Slot 0 is never filled, so handle 0 can mean "none": usable handles run from 1 to 1023.
constexpr uint32_t MAX_HANDLES = 1024;
void* g_objects[MAX_HANDLES];  // handle = index, 0 unused
uint32_t g_nextHandle = 1;

}  // namespace

// Searches round-robin from g_nextHandle for a free slot and returns 0 for a null object or a full
// table. It does not look for the object among those already stored, so putting one object twice
// takes two slots.
uint32_t T5Hnd_Put(void* object)
{
    if (!object)
        return 0;
    for (uint32_t n = 0; n < MAX_HANDLES - 1; ++n) {
        // Wraps from 1023 back to 1 without touching slot 0: with g_nextHandle 1023, n 0 gives 1 +
        // 1022 % 1023 = 1023, and n 1 gives 1 + 1023 % 1023 = 1.
        const uint32_t h = 1 + (g_nextHandle - 1 + n) % (MAX_HANDLES - 1);
        if (!g_objects[h]) {
            g_objects[h] = object;
            // The next search starts past the slot just given, so a handle freed a moment ago is
            // not handed out again at once.
            g_nextHandle = h + 1;
            return h;
        }
    }
    return 0;
}

// Handle 0 or one past the table gives null rather than reading outside g_objects.
void* T5Hnd_Get(uint32_t handle) { return handle && handle < MAX_HANDLES ? g_objects[handle] : nullptr; }

// Only clears the slot; the object itself stays with its owner.
void T5Hnd_Drop(uint32_t handle)
{
    if (handle && handle < MAX_HANDLES)
        g_objects[handle] = nullptr;
}

// --- the database ---

T5VMString* T5_String(T5VmDb* db, uint32_t index)
{
    // Returns null for an index past the pointer table or for a record that does not lie wholly
    // inside the string buffer.
    const T5DbTable& ptrs = db->table[T5SEG_STRINGPTRS];
    if (index >= ptrs.capacity)
        return nullptr;
    const uint32_t off = T5_Rd32(T5_DbBytes(db) + ptrs.data + 4u * index);
    const T5DbTable& buf = db->table[T5SEG_STRINGBUF];
    const uint64_t end = static_cast<uint64_t>(buf.data) + T5_SegBytes(buf);
    // The 3-byte head is checked before s->max is read, and 64-bit sums keep off + 3 from
    // wrapping.
    if (off < buf.data || off + 3ull > end)
        return nullptr;
    auto* s = reinterpret_cast<T5VMString*>(T5_DbBytes(db) + off);
    // With the buffer at 1000 and 100 bytes long (end 1100), a record at 1090 with max 20 passes
    // the head check (1093) but fails here (1113 > 1100), giving null.
    return off + 3ull + s->max <= end ? s : nullptr;
}

namespace {

void Size(T5DbTable* dir, unsigned seg, uint16_t elem, uint32_t capacity)
{
    dir[seg].elemSize = elem;
    dir[seg].capacity = static_cast<uint16_t>(capacity);
}

void Raw(T5DbTable* dir, unsigned seg, uint32_t bytes)
{
    dir[seg].elemSize = 1;
    dir[seg].rawSize = bytes;
}

// The function-local static registers the dispatcher once, on the first call, so every database
// built in the process gets the same handle.
uint32_t StfHandle()
{
    static const uint32_t h = T5Hnd_Put(reinterpret_cast<void*>(&T5VMStf_Execute));
    return h;
}

// The globals that follow the code: on a build and on a hot build.
void SetCodeGlobals(const T5Code* code, T5VmDb* db, uint32_t handle)
{
    // Offsets into the code are kept relative to code->data, with 0 meaning "absent".
    // g->defStringTable must already hold its value: the cold build sets it just before this call,
    // while the hot build keeps the earlier value.
    T5VmGlobals* g = T5_Globals(db);
    g->stfDispatcher = StfHandle();
    g->code = handle;
    const uint8_t* types = T5VMCode_GetVarTypeList(code);
    g->varTypeList = types ? static_cast<uint32_t>(types - code->data) : 0;
    g->password = T5VMCode_GetPassword(code);
    const uint8_t* table = g->defStringTable ? T5VMCode_GetStringTable(code, g->defStringTable) : nullptr;
    g->stringTable = table ? static_cast<uint32_t>(table - code->data) : 0;
}

// What a database holds outside itself: its code handle and a heap of separate allocations.
void ReleaseHost(T5VmDb* db)
{
    // A malloc heap is reached through a handle, so the handle is dropped as well. A buffer heap
    // lives inside the database and is only deleted. Both forms then end as T5HEAP_NONE with heap
    // 0.
    T5VmGlobals* g = T5_Globals(db);
    if (g->heapForm == T5HEAP_INMALLOC) {
        T5Heap_DeleteHeap(static_cast<T5Heap*>(T5Hnd_Get(g->heap)));
        T5Hnd_Drop(g->heap);
    } else if (g->heapForm == T5HEAP_INBUFFER) {
        T5Heap_DeleteHeap(T5VM_GetHeap(db));
    }
    g->heap = 0;
    g->heapForm = T5HEAP_NONE;
    T5VMCode_Detach(g->code);
    g->code = 0;
}

// The first sizing that fails returns its error number, and the later sizings are not tried.
int SizeData(const T5Code* code, T5VmDb* db)
{
    if (T5VMCode_GetData8Sizing(code, &db->table[T5SEG_DATA8]))
        return 9;
    if (T5VMCode_GetData16Sizing(code, &db->table[T5SEG_DATA16]))
        return 10;
    if (T5VMCode_GetData32Sizing(code, &db->table[T5SEG_DATA32]))
        return 11;
    if (T5VMCode_GetData64Sizing(code, &db->table[T5SEG_DATA64]))
        return 19;
    if (T5VMCode_GetTimeSizing(code, &db->table[T5SEG_TIME]))
        return 13;
    if (T5VMCode_GetStringSizing(code, &db->table[T5SEG_STRINGPTRS]))
        return 20;
    return 0;
}

// `all` goes unchanged to every type. The hot build passes 0 with the first-new indices put back,
// so only part of the data is initialised.
void ApplyInitialValues(const T5Code* code, T5VmDb* db, int all)
{
    T5VMCode_ApplyData8Init(code, db, all);
    T5VMCode_ApplyData16Init(code, db, all);
    T5VMCode_ApplyData32Init(code, db, all);
    T5VMCode_ApplyData64Init(code, db, all);
    T5VMCode_ApplyTimeInit(code, db, all);
    T5VMCode_ApplyStringInit(code, db, all);
}

// Steps of the build that open the I/O boards and the bus drivers, then the rest.
int BuildLinks(const T5Code* code, T5VmDb* db)
{
    // Order matters here. The XV pointer table is sized before its pointers are set, the call
    // stack is emptied before Modbus is built, and change events are emptied only after every bus
    // is in place.
    T5VMWarm_PrepareData(code, db);
    T5VMTic_Init(db);
    T5DbTable& bs = db->table[T5SEG_BSAMPLING];
    // Both counters are set to the capacity, as the cold build does for resources.
    bs.used = bs.firstNew = bs.capacity;
    if (T5VMCode_GetXVSizing(code, &db->table[T5SEG_XVPTRS]))
        return 34;
    if (T5VMCode_SetXVPointers(code, db))
        return 1;
    if (const int rc = T5VMCode_BuildTaskList(code, db))
        return rc;
    db->table[T5SEG_CALLSTACK].used = 0;
    if (const int rc = T5MB_Build(code, db))
        return rc;
    T5MB_Link(db);
    T5VMAsi_Open(code, db);
    if (const int rc = T5VMCan_Build(code, db))
        return rc;
    if (const int rc = T5EAX_Build(code, db))
        return rc;
    T5EAX_Link(db);
    db->table[T5SEG_CHANGEEVENTS].used = 0;
    return 0;
}

// Returns 37 when either the call-stack segment or the stack size in the status is smaller than
// the new code asks for.
int CallStackCheck(const T5Code* code, T5VmDb* db)
{
    return db->table[T5SEG_CALLSTACK].capacity < T5VMCode_GetCallStackAllocSize(code) ||
                   T5_Status(db)->callStackSize < T5VMCode_GetCallStackSize(code)
               ? 37
               : 0;
}

// The checks the readiness test and the hot build both make, in their order: 0 or the error
// number (which is also the log code of each).
int SharedHotChecks(const T5Code* code, T5VmDb* db)
{
    // A zero build stamp is always refused, even if the code's stamp is also 0.
    const T5VmGlobals* g = T5_Globals(db);
    if (g->buildStamp == 0 || g->buildStamp != T5VMCode_GetFullBuildStamp(code))
        return 26;
    if (T5VMPrg_HasBreapointOrStep(db))
        return (T5_Status(db)->flags & (T5FLAG_BKP | T5FLAG_BREAK)) ? 72 : 73;
    if (g->sfcCrc != T5VMCode_GetSfcCrc(code))
        return 27;
    if (const int rc = T5VMHot_PrcVarMap(code, db, 0))
        return rc;
    if (T5VMRsc_Exist(db))
        return 23;
    if (db->table[T5SEG_TIMERS].capacity < T5VMCode_GetNbActiveTime(code))
        return 25;
    return 0;
}

// True only while the application is at a break and the option to hold I/O at a break is set; the
// I/O and Modbus data exchanges skip their work then.
bool Held(T5VmDb* db)
{
    const T5VmStatus* st = T5_Status(db);
    return (st->flags & T5FLAG_BREAK) && (st->options & T5OPT_NOIOBREAK);
}

}  // namespace

// Zeroes the whole directory first, so any segment not named below ends up 0 bytes. Returns 1 for
// bad code, for any raw size above T5DB_MAX_SIZE or for a total above it, and passes on errors
// from the map and CAN sizing.
int T5VM_GetDBSize(const T5Code* code, T5DbTable* dir)
{
    if (T5VMCode_CheckCode(code))
        return 1;
    std::memset(dir, 0, sizeof(T5DbTable) * T5SEG_COUNT);
    uint32_t strBuf = 0;
    const int32_t heap = T5VMCode_GetHeapSize(code);
    Size(dir, T5SEG_STATUS, sizeof(T5VmStatus), 1);
    Raw(dir, T5SEG_LOG, sizeof(T5LogEntry) * T5MAX_LOG);
    Size(dir, T5SEG_EXECBUF, 1, T5EXECBUF_SIZE);
    // A negative heap size from the code adds no bytes to the globals header.
    Raw(dir, T5SEG_GLOBALS, T5GLOBALS_HEADER + (heap > 0 ? static_cast<uint32_t>(heap) : 0));
    Size(dir, T5SEG_PROGRAMS, sizeof(T5Program), T5VMCode_GetNbProgAlloc(code));
    Size(dir, T5SEG_LOCKFLAGS, 1, T5VMCode_GetNbLockFlags(code));
    Size(dir, T5SEG_DATA8, 1, T5VMCode_GetNbData8(code));
    Size(dir, T5SEG_DATA16, 2, T5VMCode_GetNbData16(code));
    Size(dir, T5SEG_DATA32, 4, T5VMCode_GetNbData32(code));
    Size(dir, T5SEG_DATA64, 8, T5VMCode_GetNbData64(code));
    Size(dir, T5SEG_TIME, 4, T5VMCode_GetNbTime(code));
    Size(dir, T5SEG_TIMERS, sizeof(T5ActiveTimer), T5VMCode_GetNbActiveTime(code));
    Size(dir, T5SEG_FBCLASSES, sizeof(T5FbClass), T5VMFbl_GetNbClass());
    Size(dir, T5SEG_FBINSTANCES, sizeof(T5FbInstance), T5VMCode_GetNbFBInstance(code));
    Raw(dir, T5SEG_CLASSDATA, T5VMFbl_GetClassDataSize());
    Raw(dir, T5SEG_INSTDATA, T5VMFbl_GetInstanceDataSize(code));
    Size(dir, T5SEG_CUSTOMFUNCS, sizeof(T5CustomFunc), T5VMCode_GetNbCustomFunc(code));
    // GetNbString also writes the buffer size into strBuf, which the next line needs.
    Size(dir, T5SEG_STRINGPTRS, 4, T5VMCode_GetNbString(code, &strBuf));
    Raw(dir, T5SEG_STRINGBUF, strBuf);
    Size(dir, T5SEG_RESOURCES, sizeof(T5ResourceItem), T5MAX_RSC);
    Size(dir, T5SEG_SFCSTEPS, sizeof(T5SfcStep), T5VMCode_GetNbStep(code));
    Size(dir, T5SEG_SFCTRANS, sizeof(T5SfcTransition), T5VMCode_GetNbTrans(code));
    Size(dir, T5SEG_UNRESOLVED, 16, T5MAX_UNRESOLVED);
    Raw(dir, T5SEG_IOSYSTEM, T5Ios_GetMemorySizing(T5VMCode_GetIODef(code)));
    if (const int rc = T5VMMap_GetSizing(dir, code))
        return rc;
    Size(dir, T5SEG_XVPTRS, 4, T5VMCode_GetNbXV(code));
    Size(dir, T5SEG_BSAMPLING, sizeof(T5BsmpState), 1);
    Size(dir, T5SEG_TASKS, sizeof(T5Task), T5MAX_TASK);
    Size(dir, T5SEG_CALLSTACK, sizeof(T5CallFrame), T5VMCode_GetCallStackAllocSize(code));
    Raw(dir, T5SEG_MODBUS, T5MB_GetMemorySizing(code));
    Raw(dir, T5SEG_ASI, T5VMAsi_GetSizing(code));
    Size(dir, T5SEG_CHANGEEVENTS, 64, 1024);
    Size(dir, T5SEG_EAXLINKS, 1080, T5EAX_GetNbCnx(code));
    Size(dir, T5SEG_EAXVARS, 32, T5EAX_GetNbVar(code));
    Raw(dir, T5SEG_CTSEG, T5VMCode_GetCTSegAllocSize(code));
    if (const int rc = T5VMCan_GetDBSize(code, dir))
        return rc;
    Raw(dir, T5SEG_DRIVERS, T5DDKC_GetSize(code));
    // Summing in 64 bits keeps many large segments from wrapping before the limit check.
    uint64_t total = sizeof(T5VmDb);
    for (unsigned s = 0; s < T5SEG_COUNT; ++s) {
        if (dir[s].rawSize > T5DB_MAX_SIZE)
            return 1;
        total += T5_SegBytes(dir[s]);
    }
    return total > T5DB_MAX_SIZE ? 1 : 0;
}

// Clamps to UINT32_MAX instead of wrapping, so an oversized directory never looks small.
uint32_t T5VM_GetTotalDBSize(const T5DbTable* dir)
{
    uint64_t total = sizeof(T5VmDb);
    for (unsigned s = 0; s < T5SEG_COUNT; ++s)
        total += T5_SegBytes(dir[s]);
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}

// Offsets run on with no gap or alignment. If segment 0 takes 100 bytes, it starts right after the
// T5VmDb header and segment 1 starts 100 bytes later.
void T5VM_BuildDBMainLinks(T5VmDb* db)
{
    uint32_t at = sizeof(T5VmDb);
    for (unsigned s = 0; s < T5SEG_COUNT; ++s) {
        db->table[s].data = at;
        at += T5_SegBytes(db->table[s]);
    }
}

// Clears the handles without dropping or detaching them. The handles of a malloc heap are
// forgotten as well; a buffer heap is kept, because it lies in the database.
void T5VM_ForgetHostObjects(T5VmDb* db)
{
    T5VmGlobals* g = T5_Globals(db);
    g->code = 0;
    g->stfDispatcher = 0;
    if (g->heapForm == T5HEAP_INMALLOC) {
        g->heap = 0;
        g->heapForm = T5HEAP_NONE;
    }
}

// A cold build that opens both the I/O boards and the drivers.
int T5VM_Build(const T5Code* code, T5VmDb* db) { return T5VM_BuildEx(code, db, 1, 1); }

// Fails before touching the database for bad code, and before setting any globals when the code
// cannot be attached. Early failures only release the host objects. Failures after the blocks are
// linked also close the drivers and I/O, but only those opened by this call, and shut the blocks
// down.
int T5VM_BuildEx(const T5Code* code, T5VmDb* db, int openIo, int openDrivers)
{
    if (T5VMCode_CheckCode(code))
        return 1;
    T5DbTable& rsc = db->table[T5SEG_RESOURCES];
    // Marks the resource table as the other counters are marked at a fresh build.
    rsc.used = rsc.firstNew = rsc.capacity;
    T5VMCode_InitiateStatus(code, db);
    T5VmStatus* st = T5_Status(db);
    st->csvSeparator = ';';
    st->decimalChar = '.';
    st->seconds = 0;
    // The status stack size matches the code here, so CallStackCheck's second test passes after a
    // cold build.
    st->callStackSize = static_cast<uint16_t>(T5VMCode_GetCallStackSize(code));

    T5VmGlobals* g = T5_Globals(db);
    const uint32_t handle = T5VMCode_Attach(code);
    if (!handle)
        return 1;
    g->magic = T5GLOBALS_MAGIC;
    g->buildStamp = T5VMCode_GetFullBuildStamp(code);
    g->sfcCrc = T5VMCode_GetSfcCrc(code);
    g->ctUsedSize = T5VMCode_GetCTSegUsedSize(code);
    g->defStringTable = T5VMCode_GetDefStringTable(code);
    SetCodeGlobals(code, db, handle);

    int rc = T5VMCode_SetProgramPointers(code, db);
    if (!rc)
        rc = T5VMCode_AllocHeap(code, db, 0);
    if (!rc)
        rc = SizeData(code, db);
    if (!rc)
        rc = T5VMCode_SetStringPointers(code, db);
    if (rc) {
        ReleaseHost(db);
        return rc;
    }
    T5VMPrg_ActivateAllPrograms(db);
    ApplyInitialValues(code, db, 1);
    T5VMCode_ApplyCTSegInit(code, db, 0);
    T5VMMap_Build(db, code);
    T5VMFbl_Link(code, db);
    pid_Instance = 0;  // a cold or warm start numbers its PID loops from 0 again
    T5VMFbl_InitInstances(code, db, 1);
    T5VMFbl_InitCustomFunctions(code, db);

    bool ioOpen = false, drvOpen = false;
    // rc is 0 on arrival here; a failed I/O open skips the drivers, because the next test sees its
    // error.
    if (openIo) {
        rc = T5Ios_Open(db, T5VMCode_GetIODef(code));
        ioOpen = rc == 0;
    }
    if (!rc && openDrivers) {
        rc = T5DDKC_Build(code, db);
        drvOpen = rc == 0;
    }
    if (!rc)
        rc = BuildLinks(code, db);
    if (rc) {
        if (drvOpen)
            T5DDKC_Close(db);
        if (ioOpen)
            T5Ios_Close(db);
        T5VMFbl_ShutDown(db);
        ReleaseHost(db);
    }
    return rc;
}

int T5VM_CanHOTStart(const T5Code* code, T5VmDb* db)
{
    // Logs then returns. The log code equals the result in every case except a status that cannot
    // be updated (returns 44, logs 1).
    auto refuse = [&](int rc, uint16_t log) {
        T5VMLog_Push(db, log, 0, 0);
        return rc;
    };
    if (T5VMCode_CheckCode(code))
        return refuse(43, 43);
    const T5VmGlobals* g = T5_Globals(db);
    const T5VmStatus* st = T5_Status(db);
    if (g->magic != T5GLOBALS_MAGIC)
        return refuse(29, 29);
    // The code's stamp word sits at byte offset 4 × T5CODE_STAMP.
    if (T5VMCode_U32(code, 4ull * T5CODE_STAMP) != st->codeStamp)
        return refuse(76, 76);
    if (!T5VMCode_CanUpdateStatus(code, db))
        return refuse(44, 1);
    // The shared checks log under their own error number.
    if (const int rc = SharedHotChecks(code, db))
        return refuse(rc, static_cast<uint16_t>(rc));
    if (T5Ios_CanHotRestart(db, T5VMCode_GetIODef(code)))
        return refuse(45, 45);
    if (db->table[T5SEG_CTSEG].rawSize < T5VMCode_GetCTSegUsedSize(code))
        return refuse(46, 46);
    if (T5DDKC_CanBuildHot(code, db))
        return refuse(47, 47);
    if (T5VMWarm_CanUpdatePointers(code, db))
        return refuse(28, 28);
    if (T5VMMap_CanHotRestart(db, code))
        return refuse(48, 48);
    if (T5VMCode_CanHOTBuildTaskList(code))
        return refuse(49, 49);
    if (CallStackCheck(code, db))
        return refuse(37, 37);
    if (T5MB_CanBuildHOT(code, db))
        return refuse(50, 50);
    if (T5VMAsi_CanHotStart(code, db))
        return refuse(39, 39);
    if (T5VMCan_CanBuildHot(code, db))
        return refuse(51, 51);
    if (T5EAX_CanBuildHOT(code, db))
        return refuse(52, 52);
    return 0;
}

// Clears breakpoints and the stop position before any check. Only the magic and stamp failures are
// logged here; every other failure returns its number without a log entry.
int T5VM_BuildHOT(const T5Code* code, T5VmDb* db, uint32_t tick)
{
    if (T5VMCode_CheckCode(code))
        return 1;
    T5VmStatus* st = T5_Status(db);
    T5VmGlobals* g = T5_Globals(db);
    st->stopProg = st->stopOffset = st->breakWord = 0;
    std::memset(st->bkp, 0, sizeof st->bkp);
    st->stamp = tick;
    st->flags &= ~T5FLAG_BKP;
    auto logged = [&](int rc) {
        T5VMLog_Push(db, static_cast<uint16_t>(rc), 0, 0);
        return rc;
    };
    if (g->magic != T5GLOBALS_MAGIC)
        return logged(29);
    if (T5VMCode_U32(code, 4ull * T5CODE_STAMP) != st->codeStamp)
        return logged(76);

    static constexpr unsigned DATA[] = {T5SEG_DATA8, T5SEG_DATA16, T5SEG_DATA32, T5SEG_DATA64, T5SEG_TIME,
                                        T5SEG_STRINGPTRS};
    // The first-new index of each data type is recorded before the status update, then put back
    // around ApplyInitialValues further down.
    uint16_t formerFirst[std::size(DATA)];
    for (size_t i = 0; i < std::size(DATA); ++i)
        formerFirst[i] = db->table[DATA[i]].firstNew;

    if (T5VMCode_UpdateStatus(code, db))
        return 1;
    if (const int rc = SharedHotChecks(code, db))
        return rc;

    // The new code is attached before the old one is detached, so a failed attach leaves the old
    // handle in place.
    const uint32_t handle = T5VMCode_Attach(code);
    if (!handle)
        return 1;
    T5VMCode_Detach(g->code);
    SetCodeGlobals(code, db, handle);

    if (const int rc = T5VMCode_SetProgramPointers(code, db))
        return rc;
    T5VMPrg_ActivateNewPrograms(db, code);
    // The heap is allocated again only when T5OPT_CHANGE is clear; a failure there gives 71.
    if (!(st->options & T5OPT_CHANGE) && T5VMCode_AllocHeap(code, db, 1))
        return 71;
    if (const int rc = CallStackCheck(code, db))
        return rc;

    if (const int rc = T5VMCode_SetStringPointers(code, db))
        return rc;
    T5VMMap_HotRestart(db, code);
    // The instance count from before relinking goes to InitNewInstances.
    const uint32_t oldInstances = db->table[T5SEG_FBINSTANCES].used;
    T5VMFbl_Link(code, db);
    T5VMFbl_InitInstances(code, db, 0);
    T5VMFbl_InitNewInstances(db, oldInstances);
    T5VMFbl_InitCustomFunctions(code, db);
    T5VMTmr_HotRestartTimers(db);
    T5VMTic_Init(db);
    if (const int rc = T5VMHot_PrcVarMap(code, db, 1))
        return rc;

    uint16_t newFirst[std::size(DATA)];
    // ApplyInitialValues runs with the first-new indices as they stood before this hot build, and
    // the values taken after the rebuild are then restored.
    for (size_t i = 0; i < std::size(DATA); ++i) {
        newFirst[i] = db->table[DATA[i]].firstNew;
        db->table[DATA[i]].firstNew = formerFirst[i];
    }
    ApplyInitialValues(code, db, 0);
    for (size_t i = 0; i < std::size(DATA); ++i)
        db->table[DATA[i]].firstNew = newFirst[i];

    T5Ios_HotRestart(db, T5VMCode_GetIODef(code));
    // Gets the complex-type size used by the old code, and only afterwards is it updated to the
    // new code's size.
    T5VMCode_ApplyCTSegInit(code, db, g->ctUsedSize);
    g->ctUsedSize = T5VMCode_GetCTSegUsedSize(code);
    if (T5VMWarm_UpdatePointers(code, db))
        return 28;
    if (T5VMCode_SetXVPointers(code, db))
        return 1;
    // Any task-list error is reported as 36, whereas the cold build passes on the error as it is.
    if (T5VMCode_BuildTaskList(code, db))
        return 36;
    if (const int rc = T5MB_BuildHOT(code, db))
        return rc;
    T5MB_Link(db);
    T5VMAsi_HotStart(code, db);
    if (const int rc = T5VMCan_BuildHot(code, db))
        return rc;
    T5DbTable& ev = db->table[T5SEG_CHANGEEVENTS];
    ev.used = 0;
    // Change events are emptied and their bytes zeroed, so no event from the old code survives.
    std::memset(T5_Seg(db, T5SEG_CHANGEEVENTS), 0, T5_SegBytes(ev));
    if (const int rc = T5EAX_BuildHOT(code, db))
        return rc;
    T5EAX_Link(db);
    // The drivers are rebuilt last, and their result is the result of the whole hot build.
    return T5DDKC_BuildHot(code, db);
}

// Returns 1 without running when the error flag is set. Unresolved references stop the application
// (RUN cleared, ERR set) on the first cycle that sees them.
int T5VM_Cycle(T5VmDb* db, uint32_t tick)
{
    T5VmStatus* st = T5_Status(db);
    if (st->flags & T5FLAG_ERR)
        return 1;
    if (st->flags & T5FLAG_UNRES) {
        st->flags = static_cast<uint16_t>((st->flags & ~T5FLAG_RUN) | T5FLAG_ERR);
        return 1;
    }
    // A zero stamp marks the first cycle: the "@@B" task, when present, runs once before the
    // normal scan.
    if (st->stamp == 0) {
        st->stamp = tick;
        T5VMTmr_UpdateTimers(db);
        uint32_t begin;
        if (T5VM_FindTask(db, "@@B", &begin) == 0)
            T5VM_PerformTask(db, begin, tick, 0);
    } else {
        st->msRemainder += T5_Elapsed(tick, st->stamp);
        // Milliseconds carry into seconds: a remainder of 800 plus 450 elapsed gives 1250, which
        // is 1 second with 250 left over.
        if (st->msRemainder >= 1000) {
            st->seconds += st->msRemainder / 1000;
            st->msRemainder %= 1000;
        }
        st->stamp = tick;
        T5VMTmr_UpdateTimers(db);
    }
    // With tasks present, task 0 runs and then the exec buffer; without tasks, the programs run
    // directly.
    if (db->table[T5SEG_TASKS].used) {
        T5VMPrg_Task(db, 0, 1);
        T5VMPrg_ProcessExecBuffer(db);
    } else {
        T5VMPrg_Execute(db);
    }
    if (T5Heap* heap = T5VM_GetHeap(db))
        T5Heap_Compact(heap, 32);
    return 0;
}

// A tick of 0 keeps the current stamp. Unresolved references set ERR here but leave RUN as it is,
// unlike T5VM_Cycle.
int T5VM_PerformTask(T5VmDb* db, uint32_t task, uint32_t tick, int updateTimers)
{
    T5VmStatus* st = T5_Status(db);
    // Task numbers run from 0 to the count - 1.
    if (task >= db->table[T5SEG_TASKS].used || (st->flags & T5FLAG_ERR))
        return 1;
    if (st->flags & T5FLAG_UNRES) {
        st->flags |= T5FLAG_ERR;
        return 1;
    }
    if (tick)
        st->stamp = tick;
    if (updateTimers)
        T5VMTmr_UpdateTimers(db);
    T5VMPrg_Task(db, task, 0);
    return 0;
}

// The search starts at task 1, so task 0 is never found by name. On failure *task stays 0 and the
// result is 1.
int T5VM_FindTask(T5VmDb* db, const char* name, uint32_t* task)
{
    if (task)
        *task = 0;
    const T5Code* code = T5VMCode_OfDb(db);
    if (!code || !name)
        return 1;
    const T5Task* t = T5_Seg<T5Task>(db, T5SEG_TASKS);
    const size_t len = std::strlen(name);
    for (uint32_t n = 1; n < db->table[T5SEG_TASKS].used; ++n) {
        // The name is compared with its terminating zero: "@@B" compares 4 bytes, so a longer name
        // that begins with it does not match.
        const uint8_t* at = T5VMCode_At(code, t[n].name, len + 1);
        if (at && std::memcmp(at, name, len + 1) == 0) {
            if (task)
                *task = n;
            return 0;
        }
    }
    return 1;
}

// The "@@E" task and one last I/O exchange, at the last stamp, run before anything is closed.
// Resources and heap blocks are freed before ReleaseHost deletes the heap itself.
void T5VM_ShutDown(T5VmDb* db, const char* retainPath)
{
    if (!db)
        return;
    uint32_t end;
    if (T5VM_FindTask(db, "@@E", &end) == 0) {
        T5VM_PerformTask(db, end, 0, 0);
        T5VM_FullIOExchangeEx(db, T5_Status(db)->stamp);
    }
    T5VMTic_Exit(db);
    T5VMWarm_ShutDown(db, retainPath);
    T5VMFbl_ShutDown(db);
    // A node-id test runs one step per call of its block: without the application it would
    // never end and CAN receive would stay off.
    T5Net_EndIdTest();
    T5VMAsi_Close(db);
    T5VMCan_Close(db);
    T5DDKC_Close(db);
    T5Ios_Close(db);
    T5VMRsc_FreeAll(db);
    if (T5Heap* heap = T5VM_GetHeap(db))
        T5Heap_FreeAll(heap);
    ReleaseHost(db);
}

// Records the cycle time and returns what is left of the period. With period 10000 and 7000 µs it
// returns 3000; with 12000 µs it counts an overrun, logs 30 and returns 0. A period of 0 disables
// the overrun count.
uint32_t T5VM_RegisterCycleTime(T5VmDb* db, uint32_t us)
{
    T5VmStatus* st = T5_Status(db);
    if (us > st->maxCycle)
        st->maxCycle = us;
    st->lastCycle = us;
    if (st->period && us > st->period) {
        ++st->overruns;
        T5VMLog_Push(db, 30, 0, 0);
    }
    return st->period > us ? st->period - us : 0;
}

// Runs the ASi exchange, then the board I/O, then the blocks' keep-alive, and returns only the
// board I/O result.
int T5VM_FullIOExchange(T5VmDb* db)
{
    const T5VmStatus* st = T5_Status(db);
    if (st->flags & (T5FLAG_ERR | T5FLAG_UNRES))
        return 1;
    T5VMAsi_Exchange(db);
    const int rc = T5Ios_Exchange(db);
    T5VMFbl_KeepAlive(db);
    return rc;
}

// CAN and the drivers exchange first. Unresolved references are checked only inside
// T5VM_FullIOExchange, so those two still run then.
int T5VM_FullIOExchangeEx(T5VmDb* db, uint32_t tick)
{
    if ((T5_Status(db)->flags & T5FLAG_ERR) || Held(db))
        return 1;
    T5VMCan_Exchange(db, tick);
    T5DDKC_Exchange(db, tick);
    return T5VM_FullIOExchange(db);
}

// Pause only clears or sets RUN; error flags are left as they are.
void T5VM_SetPauseMode(T5VmDb* db, int on)
{
    T5VmStatus* st = T5_Status(db);
    if (on)
        st->flags &= ~T5FLAG_RUN;
    else
        st->flags |= T5FLAG_RUN;
}

int T5VM_ServeModbus(T5VmDb* db, uint16_t question, const uint8_t* request, uint32_t length, uint8_t* answer)
{
    // A stopped application has no Modbus server: nothing to answer (its caller sends as many
    // bytes as this returns, and a count without an answer would send what the buffer held).
    if (T5_Status(db)->flags & T5FLAG_ERR)
        return 0;
    // The last argument selects the Modbus TCP form when the request came in as T5CSRQ_MODBUSTCP.
    return T5MB_Serve(db, request, length, answer, question == T5CSRQ_MODBUSTCP);
}

// A stopped application activates nothing and returns 0.
int T5VM_ActivateModbus(T5VmDb* db, uint32_t tick)
{
    return (T5_Status(db)->flags & T5FLAG_ERR) ? 0 : T5MB_Activate(db, tick);
}

int T5VM_ExchangeModbusData(T5VmDb* db)
{
    if ((T5_Status(db)->flags & (T5FLAG_ERR | T5FLAG_UNRES)) || Held(db))
        return 0;
    return T5MB_Exchange(db);
}

int T5VM_OpenModbus(T5VmDb* db) { return T5MB_Open(db); }
void T5VM_CloseModbus(T5VmDb* db) { T5MB_Close(db); }

int T5VM_UpdateExtData(T5VmDb* db, uint32_t tick)
{
    return (T5_Status(db)->flags & (T5FLAG_ERR | T5FLAG_UNRES)) ? 0 : T5EAX_Activate(db, tick);
}

int T5VM_OpenExtData(T5VmDb* db) { return T5EAX_Open(db); }
void T5VM_CloseExtData(T5VmDb* db) { T5EAX_Close(db); }

// The drivers' links open before the dynamic links and close after them.
void* T5VM_OpenDynaLinks()
{
    T5DDKC_OpenLinks();
    return T5Bdll_OpenDynaLinks();
}

void T5VM_CloseDynaLinks(void* handle)
{
    T5Bdll_CloseDynaLinks(handle);
    T5DDKC_CloseLinks();
}

int T5VM_LoadRetains(T5VmDb* db, const char* path) { return T5VMWarm_Load(db, path); }

// The path is not used and the result is always 0; a database whose retains cannot be stored only
// gets log entry 31.
int T5VM_PrepareRetains(T5VmDb* db, const char*)
{
    if (!T5VMWarm_CanStore(db))
        T5VMLog_Push(db, 31, 0, 0);
    return 0;
}

// In buffer form g->heap is an offset into the database, in malloc form a handle; any other form
// gives null.
T5Heap* T5VM_GetHeap(T5VmDb* db)
{
    const T5VmGlobals* g = T5_Globals(db);
    switch (g->heapForm) {
    case T5HEAP_INBUFFER: return static_cast<T5Heap*>(T5_DbPtr(db, g->heap));
    case T5HEAP_INMALLOC: return static_cast<T5Heap*>(T5Hnd_Get(g->heap));
    default: return nullptr;
    }
}
