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
