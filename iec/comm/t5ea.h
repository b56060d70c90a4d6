// Links of the application's external variables to other runtimes' event servers (segments
// EAXLINKS, EAXVARS).
#pragma once

#include <cstddef>
#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

uint32_t T5EAX_GetNbCnx(const T5Code* code);
uint32_t T5EAX_GetNbVar(const T5Code* code);
int T5EAX_Build(const T5Code* code, T5VmDb* db);
int T5EAX_Link(T5VmDb* db);
int T5EAX_CanBuildHOT(const T5Code* code, T5VmDb* db);
int T5EAX_BuildHOT(const T5Code* code, T5VmDb* db);
int T5EAX_Activate(T5VmDb* db, uint32_t tick);
int T5EAX_Open(T5VmDb* db);
void T5EAX_Close(T5VmDb* db);

constexpr uint32_t T5EAX_FRAME = 1024;
constexpr uint32_t T5EAX_ACK = 14;
constexpr uint32_t T5EAX_WAIT_MS = 3000;

// Link states.
enum : uint16_t { T5EAX_CLOSED = 0, T5EAX_CONNECTING = 1, T5EAX_RECEIVING = 2, T5EAX_ACKING = 3, T5EAX_REOPEN = 4 };

// Definition flags.
enum : uint16_t { T5EAXD_NEXT = 0x10, T5EAXD_PREV = 0x20, T5EAXD_NOSTAMP = 0x40 };

// Kinds of bound variable; a status bit n (0-6) is 6 + (n + 1) x 16.
enum : uint8_t { T5EAXK_VALUE = 1, T5EAXK_STATUS = 2, T5EAXK_APPSTATUS = 3, T5EAXK_TIME = 4, T5EAXK_DATE = 5 };

// One link (segment EAXLINKS). Storage is named by offsets: `definition` in the code, the
// variable lists in the database.
struct T5EaxLink {
    uint32_t definition;
    int32_t socket;          // -1: none
    uint32_t vars;           // the link's first T5EaxVar
    uint32_t partnerVars;    // the partner's T5EaxVar at the same position, 0 without a partner
    uint8_t rx[T5EAX_FRAME];
    uint8_t ack[T5EAX_ACK];
    uint16_t state;
    uint32_t waitStart;      // ms, 0 = not started
    uint16_t expected;
    uint16_t received;
    uint16_t ackSent;
    uint16_t nbVar;
    uint16_t flags;          // 0x01 values received from a running remote application
    uint16_t defFlags;       // the definition's flags, partner bits only when the partner exists
    uint32_t version;
    uint32_t unused;
};
static_assert(sizeof(T5EaxLink) == 1080);
static_assert(offsetof(T5EaxLink, rx) == 16 && offsetof(T5EaxLink, state) == 1054 &&
              offsetof(T5EaxLink, waitStart) == 1056 && offsetof(T5EaxLink, version) == 1072);

// One bound variable (segment EAXVARS). data, lockFlag and vsi are database offsets (0: none).
struct T5EaxVar {
    uint32_t data;
    uint32_t lockFlag;
    uint32_t vsi;
    uint32_t time;
    uint32_t date;
    uint32_t ctOffset;
    uint16_t index;
    uint16_t remote;
    uint8_t lockMask;
    uint8_t kind;
    uint8_t type;
    uint8_t unused;
};
static_assert(sizeof(T5EaxVar) == 32);

// A received frame applied to link n's variables, as the link's receive step does; the link's
// status as its variables show it (pair byte).
void T5EAX_ProcessFrame(T5VmDb* db, uint32_t link, const uint8_t* frame, uint32_t length);
uint8_t T5EAX_GetStatus(T5VmDb* db, uint32_t link);

// Change events: the application's variables that event-server clients subscribed (private
// events, one subscriber list per variable) or that the code declares for all (broadcast
// events), compared once per cycle with the value last sent. The table is the database segment
// CHANGEEVENTS.
constexpr uint32_t T5EA_MAX = 1024;

// Status flag set while broadcast change events are disabled (ENABLEEVENTS FALSE).
constexpr uint16_t T5FLAG_NOEVENTS = 0x0200;

enum : uint16_t {
    T5EAF_VALUE = 0x01,      // a first value has been taken
    T5EAF_PENDING = 0x02,    // a send is pending for some subscriber
    T5EAF_BROADCAST = 0x04,  // declared by the application code
    T5EAF_HYSTER = 0x08,
};

// Storage is named by database offsets: `value` the value (a STRING: its current-length byte,
// the characters follow), `vsi` the variable's status block (0 without).
struct T5ChangeEvent {
    uint8_t length;     // value bytes (1 for a STRING)
    uint8_t type;       // IEC type code, 0x80 added for an external variable; 0 = free
    uint16_t flags;
    uint16_t index;
    uint16_t subscribers;
    int16_t eventId;
    uint16_t unused;
    uint32_t ctOffset;
    uint32_t value;
    uint32_t vsi;
    uint32_t lastBits[2];  // status bits last sent, low word first
    uint8_t last[8];       // value last sent; a STRING: u16 CRC-16 of its characters, u8 length
    uint8_t rise[8];
    uint8_t fall[8];
    uint8_t client[8];     // per place: 0 not subscribed, 1 up to date, 2 a send is due
};
static_assert(sizeof(T5ChangeEvent) == 64);
static_assert(offsetof(T5ChangeEvent, ctOffset) == 12 && offsetof(T5ChangeEvent, last) == 32 &&
              offsetof(T5ChangeEvent, client) == 56);

// 0, or 1 when a static event failed to register.
int T5EA_Open(const T5Code* code, T5VmDb* db, void* events);
void T5EA_Close(T5VmDb* db, void* events);
// Client 1-8 private, 0 broadcast; rise and fall in the variable's type, or null. The entry's
// position + 1, 0 when refused.
int T5EA_RegisterChangeEvent(T5VmDb* db, uint16_t client, uint16_t type, uint16_t index, int16_t eventId,
                             const void* rise, const void* fall, uint32_t ctOffset);
// 0 done, 1 nothing matched.
int T5EA_UnregisterChangeEvent(T5VmDb* db, uint16_t client, uint16_t type, uint16_t index, uint32_t ctOffset);
void T5EA_ManageChangeEvents(T5VmDb* db, void* events);
void T5EA_ManagePrivateEvents(T5VmDb* db, void* events);
void T5EA_ManageBroadcastEvents(T5VmDb* db, void* events);
void T5EA_ForceGeneralUpdate(T5VmDb* db);
int T5EA_RegisterStaticEvents(const T5Code* code, T5VmDb* db);
void T5EA_UnregisterAllBroadcastEvents(T5VmDb* db);
