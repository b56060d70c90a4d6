// The application database of the IEC virtual machine: one allocation, a directory of 40 segment
// descriptors and the segments behind it. Every record that names storage holds a 32-bit offset
// from the start of the database (or a handle of the host-object table), never a raw pointer,
// so the layout is the same on the 32-bit board and on a 64-bit host and a saved image needs no
// pointer fix-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Segment numbers, in directory order.
enum T5DbSegment : uint16_t {
    T5SEG_STATUS = 0,
    T5SEG_LOG = 1,
    T5SEG_EXECBUF = 2,
    T5SEG_GLOBALS = 3,
    T5SEG_PROGRAMS = 4,
    T5SEG_LOCKFLAGS = 5,
    T5SEG_DATA8 = 6,
    T5SEG_DATA16 = 7,
    T5SEG_DATA32 = 8,
    T5SEG_DATA64 = 9,
    T5SEG_TIME = 10,
    T5SEG_TIMERS = 11,
    T5SEG_FBCLASSES = 12,
    T5SEG_FBINSTANCES = 13,
    T5SEG_CLASSDATA = 14,
    T5SEG_INSTDATA = 15,
    T5SEG_CUSTOMFUNCS = 16,
    T5SEG_STRINGPTRS = 17,
    T5SEG_STRINGBUF = 18,
    T5SEG_RESOURCES = 19,
    T5SEG_SFCSTEPS = 20,
    T5SEG_SFCTRANS = 21,
    T5SEG_UNRESOLVED = 22,
    T5SEG_IOSYSTEM = 23,
    T5SEG_MAPITEMS = 24,
    T5SEG_MAPBUCKETS = 25,
    T5SEG_XVPTRS = 26,
    T5SEG_BSAMPLING = 27,
    T5SEG_TASKS = 28,
    T5SEG_CALLSTACK = 29,
    T5SEG_MODBUS = 30,
    T5SEG_ASI = 31,
    T5SEG_CHANGEEVENTS = 32,
    T5SEG_EAXLINKS = 33,
    T5SEG_EAXVARS = 34,
    T5SEG_CTSEG = 35,
    T5SEG_CANPORTS = 36,
    T5SEG_CANMSGS = 37,
    T5SEG_CANVARS = 38,
    T5SEG_DRIVERS = 39,
    T5SEG_COUNT = 40,
};

// Segment descriptor. `data` is the segment's offset from the start of the database.
struct T5DbTable {
    uint32_t data;
    uint32_t rawSize;   // 0: elemSize x capacity
    uint16_t elemSize;
    uint16_t firstNew;  // first index added by the last on-line change
    uint16_t used;
    uint16_t capacity;
};
static_assert(sizeof(T5DbTable) == 16);
static_assert(offsetof(T5DbTable, rawSize) == 4 && offsetof(T5DbTable, elemSize) == 8 &&
              offsetof(T5DbTable, firstNew) == 10 && offsetof(T5DbTable, used) == 12 &&
              offsetof(T5DbTable, capacity) == 14);

// The directory at the start of the database; the segments follow it.
struct T5VmDb {
    T5DbTable table[T5SEG_COUNT];
};
static_assert(sizeof(T5VmDb) == 640);

// IEC type codes.
enum : uint16_t {
    T5C_BOOL = 1,
    T5C_DINT = 2,
    T5C_REAL = 3,
    T5C_TIME = 4,
    T5C_STRING = 5,
    T5C_SINT = 10,
    T5C_INT = 11,
    T5C_LINT = 12,
    T5C_LREAL = 13,
    T5C_USINT = 14,
    T5C_UINT = 15,
    T5C_UDINT = 16,
    T5C_ULINT = 17,
    T5C_COMPLEX = 127,
    T5C_EXTERN = 0x80,
};

// Lock-flag bits, one byte per variable index shared by all types.
enum : uint8_t {
    T5LOCK_DATA8 = 0x01,
    T5LOCK_DATA16 = 0x02,
    T5LOCK_DATA32 = 0x04,
    T5LOCK_DATA64 = 0x08,
    T5LOCK_TIME = 0x10,
    T5LOCK_STRING = 0x20,
    T5LOCK_XV = 0x80,
};

// Status flags (T5VmStatus::flags).
enum : uint16_t {
    T5FLAG_RUN = 0x0001,
    T5FLAG_ERR = 0x0002,
    T5FLAG_BREAK = 0x0008,
    T5FLAG_LOG = 0x0010,
    T5FLAG_DEGREES = 0x0020,  // trigonometric functions in degrees (USEDEGREES)
    T5FLAG_LOCKED = 0x0040,
    T5FLAG_STEP = 0x0100,
    T5FLAG_CTSEG = 0x1000,
    T5FLAG_BKP = 0x2000,
    T5FLAG_UNRES = 0x4000,
    T5FLAG_INITIAL = 0x8400,
};

// Status options (T5VmStatus::options).
enum : uint32_t {
    T5OPT_RESTARTTASK = 0x002,
    T5OPT_NOTPURE = 0x004,
    T5OPT_NOIOBREAK = 0x008,
    T5OPT_CHANGE = 0x010,
    T5OPT_DEBUG1 = 0x020,
    T5OPT_RETAINLOADED = 0x040,
    T5OPT_RTRIGTRUE = 0x080,
    T5OPT_DEBUG2 = 0x100,
    T5OPT_OPTION3 = 0x200,
};

struct T5Breakpoint {
    uint16_t program;  // 0xFFFF: any program, position then holds a breakpoint-site id
    uint16_t position;
    uint16_t kind;     // 0 free, 1 break, 2 one-shot, 3 trace point
    uint16_t unused;
};
static_assert(sizeof(T5Breakpoint) == 8);

constexpr unsigned T5MAX_BKP = 16;

// Segment 0. The tool reads it raw: the layout is binding.
struct T5VmStatus {
    char appName[16];
    uint32_t period;          // microseconds, 0 = none
    uint32_t lastCycle;       // microseconds
    uint32_t maxCycle;        // microseconds
    uint32_t stamp;           // milliseconds of the day of the current cycle, 0 before the first
    uint32_t overruns;
    uint32_t cycleCount;
    uint32_t appInfo34;
    uint32_t appInfo16;
    uint32_t codePosWord;
    uint32_t appInfo20;
    uint32_t codeStamp;
    uint16_t flags;
    uint16_t stopProg;
    uint16_t stopOffset;
    uint16_t breakWord;
    uint16_t logCount;
    uint16_t unresolvedCount;
    uint16_t execLen;
    uint16_t activeTimers;
    T5Breakpoint bkp[T5MAX_BKP];
    uint32_t options;
    uint8_t reserved[8];
    uint32_t lockCount;
    uint16_t callStackSize;
    uint8_t csvSeparator;
    uint8_t decimalChar;
    uint32_t txbCount;
    uint32_t txbLastError;
    uint32_t xmlCount;
    uint32_t xmlLastError;
    uint32_t seconds;
    uint32_t msRemainder;
};
static_assert(sizeof(T5VmStatus) == 248);
static_assert(offsetof(T5VmStatus, period) == 16 && offsetof(T5VmStatus, stamp) == 28 &&
              offsetof(T5VmStatus, cycleCount) == 36 && offsetof(T5VmStatus, codeStamp) == 56 &&
              offsetof(T5VmStatus, flags) == 60 && offsetof(T5VmStatus, stopProg) == 62 &&
              offsetof(T5VmStatus, logCount) == 68 && offsetof(T5VmStatus, execLen) == 72 &&
              offsetof(T5VmStatus, activeTimers) == 74 && offsetof(T5VmStatus, bkp) == 76 &&
              offsetof(T5VmStatus, options) == 204 && offsetof(T5VmStatus, lockCount) == 216 &&
              offsetof(T5VmStatus, callStackSize) == 220 && offsetof(T5VmStatus, csvSeparator) == 222 &&
              offsetof(T5VmStatus, txbCount) == 224 && offsetof(T5VmStatus, xmlCount) == 232 &&
              offsetof(T5VmStatus, seconds) == 240 && offsetof(T5VmStatus, msRemainder) == 244);

// Where the retained variables lie. Slice fields are database offsets.
struct T5RetainDesc {
    uint32_t slice8;
    uint32_t slice16;
    uint32_t slice32;
    uint32_t slice64;
    uint32_t sliceTime;
    uint32_t sliceString;
    uint16_t len8;
    uint16_t len16;
    uint16_t len32;
    uint16_t len64;
    uint16_t lenTime;
    uint16_t lenString;
    uint32_t signature;
    uint32_t section;       // offset of the retain section in the code
    uint32_t sliceCt;
    uint32_t lenCt;
};
static_assert(sizeof(T5RetainDesc) == 52);

constexpr uint32_t T5GLOBALS_MAGIC = 0x8000026;

// Heap forms recorded in T5VmGlobals::heapForm.
enum : uint32_t { T5HEAP_NONE = 0, T5HEAP_INBUFFER = 1, T5HEAP_INMALLOC = 2 };

// Start of segment 3; the heap buffer fills the rest of the segment.
struct T5VmGlobals {
    uint32_t magic;
    uint32_t code;            // T5Code handle (t5vmcode.h)
    uint32_t buildStamp;
    uint32_t sfcCrc;
    uint32_t varTypeList;     // offset in the code
    uint32_t password;
    uint32_t ctUsedSize;
    T5RetainDesc retain;
    uint32_t stfDispatcher;   // host handle of T5VMStf_Execute
    uint32_t defStringTable;
    uint32_t stringTable;     // offset in the code of the current table
    uint32_t heap;            // database offset of the heap head, or a host handle (heapForm)
    uint32_t mapStamp;
    uint32_t heapForm;
    uint8_t reserved[8];
};
static_assert(sizeof(T5VmGlobals) == 112);
static_assert(offsetof(T5VmGlobals, password) == 20 && offsetof(T5VmGlobals, retain) == 28);

constexpr uint32_t T5GLOBALS_HEADER = sizeof(T5VmGlobals);

// Segment 4, index = program number from 1.
struct T5Program {
    uint32_t code;         // offset of the program's code in the code
    uint32_t start;        // start offset (not used by scheduling)
    uint32_t resume;       // word offset of the next run's start, 0 = start
    uint16_t runFlags;
    uint16_t kind;
    uint16_t savedDepth;
    uint16_t saveOffset;   // call-stack entry of the program's save area, 0 = none
    uint16_t divider;
    uint16_t unused;
};
static_assert(sizeof(T5Program) == 24);

enum : uint16_t {
    T5PRG_ACTIVE = 0x01,
    T5PRG_SUSPENDED = 0x02,
    T5PRG_CALLED = 0x08,
    T5PRG_SFCSTART = 0x10,
    T5PRG_SFCSTOP = 0x20,
};

struct T5LogEntry {
    uint16_t code;
    uint16_t argument;
    uint32_t data;
};
static_assert(sizeof(T5LogEntry) == 8);

constexpr unsigned T5MAX_LOG = 16;
constexpr unsigned T5MAX_UNRESOLVED = 16;

struct T5CallFrame {
    uint16_t program;
    uint16_t returnOffset;  // byte offset in that program's code
};
static_assert(sizeof(T5CallFrame) == 4);

struct T5SfcStep {
    uint32_t elapsed;
    uint32_t stamp;
    uint16_t state;  // 0 inactive, 1 active, 2 activating, 3 deactivating
    uint16_t breakFlag;
};
static_assert(sizeof(T5SfcStep) == 12);

struct T5SfcTransition {
    uint16_t value;
    uint16_t breakFlag;
};
static_assert(sizeof(T5SfcTransition) == 4);

struct T5ActiveTimer {
    uint32_t time;   // database offset of the TIME variable
    uint32_t stamp;
};
static_assert(sizeof(T5ActiveTimer) == 8);

// Segment 28: offsets in the code of the task's name and of its program list.
struct T5Task {
    uint32_t name;
    uint32_t programs;
};
static_assert(sizeof(T5Task) == 8);

constexpr unsigned T5MAX_TASK = 8;
constexpr unsigned T5EXECBUF_SIZE = 1024;

// Block records. Handlers are ids of the block registry's handler table (t5vmfbl.h); data
// fields are database offsets.
struct T5FbClass {
    char name[16];
    uint32_t classDataSize;
    uint32_t instDataSize;
    uint32_t handler;
    uint32_t classData;
    uint16_t found;
    uint16_t classNo;
};
static_assert(sizeof(T5FbClass) == 36);

enum : uint16_t { T5FBI_RESOLVED = 1, T5FBI_KEEPALIVE = 0x8000 };

struct T5FbInstance {
    uint16_t classIndex;
    uint16_t flags;
    uint32_t handler;
    uint32_t classData;
    uint32_t instData;
    uint32_t key;
};
static_assert(sizeof(T5FbInstance) == 20);

struct T5CustomFunc {
    char name[16];
    uint32_t handler;
    uint16_t resolved;
    uint16_t unused;
};
static_assert(sizeof(T5CustomFunc) == 24);

// Segment 19. `data` is a host handle (memory block, array, file) or the socket descriptor.
struct T5ResourceItem {
    uint32_t data;
    uint32_t size;
    uint16_t mark;
    uint16_t kind;
};
static_assert(sizeof(T5ResourceItem) == 12);

enum : uint16_t { T5RSC_MEMORY = 1, T5RSC_FILE = 2, T5RSC_ARRAY = 3, T5RSC_SOCKET = 4 };
constexpr unsigned T5MAX_RSC = 128;

// One IEC STRING: maximum length, current length, the characters, a NUL.
struct T5VMString {
    uint8_t max;
    uint8_t len;
    char text[1];
};

// Segment access. A segment's data field is its offset from the database start.
inline uint8_t* T5_DbBytes(T5VmDb* db) { return reinterpret_cast<uint8_t*>(db); }
inline const uint8_t* T5_DbBytes(const T5VmDb* db) { return reinterpret_cast<const uint8_t*>(db); }
template <class T = uint8_t>
inline T* T5_Seg(T5VmDb* db, unsigned seg)
{
    return reinterpret_cast<T*>(T5_DbBytes(db) + db->table[seg].data);
}
inline T5VmStatus* T5_Status(T5VmDb* db) { return T5_Seg<T5VmStatus>(db, T5SEG_STATUS); }
inline T5VmGlobals* T5_Globals(T5VmDb* db) { return T5_Seg<T5VmGlobals>(db, T5SEG_GLOBALS); }

// Address of a database offset; offset 0 (the directory) stands for "none".
inline void* T5_DbPtr(T5VmDb* db, uint32_t offset) { return offset ? T5_DbBytes(db) + offset : nullptr; }
inline uint32_t T5_DbOffset(const T5VmDb* db, const void* p)
{
    return p ? static_cast<uint32_t>(static_cast<const uint8_t*>(p) - T5_DbBytes(db)) : 0;
}

// Bytes of a segment: its raw size, or element size x capacity, rounded up to 8.
inline uint32_t T5_SegBytes(const T5DbTable& t)
{
    const uint64_t n = t.rawSize ? t.rawSize : static_cast<uint64_t>(t.elemSize) * t.capacity;
    return static_cast<uint32_t>((n + 7) & ~uint64_t{7});
}

// The STRING record of variable index (null for an index without one).
T5VMString* T5_String(T5VmDb* db, uint32_t index);

// Elapsed milliseconds on the millisecond-of-the-day clock.
constexpr uint32_t T5_MS_PER_DAY = 86400000;
inline uint32_t T5_Elapsed(uint32_t now, uint32_t then)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(now) + T5_MS_PER_DAY - then) % T5_MS_PER_DAY);
}

// Host-object table: addresses that records of the database name by a 32-bit handle (the code,
// a heap of separate allocations, resource memory and files). 0 is never a handle.
uint32_t T5Hnd_Put(void* object);
void* T5Hnd_Get(uint32_t handle);
void T5Hnd_Drop(uint32_t handle);

// Reads and writes of unaligned values in the controller's own byte order (the database's; the
// code is read with the explicit little-endian helpers of core/util.h).
inline uint16_t T5_Rd16(const void* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t T5_Rd32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void T5_Wr16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void T5_Wr32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

// --- the database's life: sizing, build, hot build, cycle, tasks, exchanges and shutdown ---

struct T5Code;
struct T5Heap;

// Databases larger than this are refused at sizing (a code asks for them, not the board).
constexpr uint32_t T5DB_MAX_SIZE = 64u << 20;

int T5VM_GetDBSize(const T5Code* code, T5DbTable* directory);
uint32_t T5VM_GetTotalDBSize(const T5DbTable* directory);
inline uint32_t T5VM_GetTotalDBSize(const T5VmDb* db) { return T5VM_GetTotalDBSize(db->table); }
void T5VM_BuildDBMainLinks(T5VmDb* db);
// A database image read back from a file names host objects (code, a heap of separate blocks) of
// the runtime that wrote it: forget them before the image is adopted.
void T5VM_ForgetHostObjects(T5VmDb* db);
int T5VM_Build(const T5Code* code, T5VmDb* db);
int T5VM_BuildEx(const T5Code* code, T5VmDb* db, int openIo, int openDrivers);
int T5VM_CanHOTStart(const T5Code* code, T5VmDb* db);
int T5VM_BuildHOT(const T5Code* code, T5VmDb* db, uint32_t tick);
int T5VM_Cycle(T5VmDb* db, uint32_t tick);
int T5VM_PerformTask(T5VmDb* db, uint32_t task, uint32_t tick, int updateTimers);
int T5VM_FindTask(T5VmDb* db, const char* name, uint32_t* task);
void T5VM_ShutDown(T5VmDb* db, const char* retainPath);
uint32_t T5VM_RegisterCycleTime(T5VmDb* db, uint32_t microseconds);
int T5VM_FullIOExchange(T5VmDb* db);
int T5VM_FullIOExchangeEx(T5VmDb* db, uint32_t tick);
void T5VM_SetPauseMode(T5VmDb* db, int on);
// `length`: the bytes of the request frame as they arrived.
int T5VM_ServeModbus(T5VmDb* db, uint16_t question, const uint8_t* request, uint32_t length, uint8_t* answer);
int T5VM_ActivateModbus(T5VmDb* db, uint32_t tick);
int T5VM_ExchangeModbusData(T5VmDb* db);
int T5VM_OpenModbus(T5VmDb* db);
void T5VM_CloseModbus(T5VmDb* db);
int T5VM_UpdateExtData(T5VmDb* db, uint32_t tick);
int T5VM_OpenExtData(T5VmDb* db);
void T5VM_CloseExtData(T5VmDb* db);
void* T5VM_OpenDynaLinks();
void T5VM_CloseDynaLinks(void* handle);
int T5VM_LoadRetains(T5VmDb* db, const char* path);
int T5VM_PrepareRetains(T5VmDb* db, const char* path);
// The application's handle heap, null without one.
T5Heap* T5VM_GetHeap(T5VmDb* db);
