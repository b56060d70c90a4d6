// The IEC application's CAN ports (segments CANPORTS, CANMSGS, CANVARS): the CAN definition of
// the code built into port, message and signal records, exchanged with the CAN interfaces once
// per cycle, and the application messages of CANSND and CANRCVMSG.
#pragma once

#include <cstdint>

#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

// Records of the three segments. Every link is a database offset (code offsets for the
// definitions), so the layout is the same on the board and on a 64-bit host.
struct T5CanPort {
    uint32_t def;       // code offset of the port definition
    uint32_t rcv;       // first receive message
    uint32_t snd;       // first send message
    uint32_t head;      // send queue
    uint32_t tail;
    uint32_t appRcv;    // first application receive place
    uint32_t appSnd;    // first application send place
    uint32_t name;      // code offset of the interface name
    uint16_t flags;     // T5CANP_ bits
    uint16_t word12;
    uint16_t places;    // application places per direction
    uint16_t nbRcv;
    uint16_t nbSnd;
    uint16_t unused;
    int32_t socket;     // -1 closed
    uint32_t errors;    // writes the interface refused
};
static_assert(sizeof(T5CanPort) == 52);

struct T5CanMsg {
    uint32_t def;       // code offset of the message definition, 0 for an application place
    uint32_t next;      // send-queue link
    uint32_t id;        // identifier as SocketCAN writes it (flags in bits 29-31)
    uint8_t data[8];
    uint32_t lastSend;  // ms
    uint32_t status;
    uint32_t spcOut;
    uint16_t flags;     // T5CANM_ bits
    uint8_t len;
    uint8_t mark;       // bit 7 set on every reception
    uint32_t port;      // the port record
};
static_assert(sizeof(T5CanMsg) == 40);

struct T5CanSignal {
    uint32_t def;       // code offset of the signal definition
    uint32_t scale;     // code offset of its {gain, offset} pair, 0 without scaling
    uint32_t msg;
    uint32_t var;       // database offset of the variable
    uint32_t lock;      // database offset of its lock byte, 0 for none
    uint8_t lockMask;
    uint8_t unused[3];
};
static_assert(sizeof(T5CanSignal) == 24);

enum : uint16_t { T5CANP_MODE1 = 0x0001, T5CANP_FIRST = 0x0002, T5CANP_RECEIVED = 0x0004 };
enum : uint16_t {
    T5CANM_RECEIVED = 0x0001,
    T5CANM_QUEUED = 0x0002,
    T5CANM_CHANGED = 0x0004,
    T5CANM_REQUEST = 0x0008,
    T5CANM_OPTION = 0x0010,
    T5CANM_APP = 0x0020,
    T5CANM_SEND = 0x8000,
};

// Checks a CAN definition against the code that holds it: every offset, count and index in
// range, receive identifiers ascending within a port. 0 sound (or no definition), else 1 with a
// trace line naming the fault.
int T5VMCan_CheckDef(const T5Code* code);

// Sizes segments 36-38 of `directory` from the code's CAN definition.
int T5VMCan_GetDBSize(const T5Code* code, T5DbTable* directory);
int T5VMCan_Build(const T5Code* code, T5VmDb* db);
int T5VMCan_CanBuildHot(const T5Code* code, T5VmDb* db);
int T5VMCan_BuildHot(const T5Code* code, T5VmDb* db);
int T5VMCan_Exchange(T5VmDb* db, uint32_t tick);
void T5VMCan_Close(T5VmDb* db);

// Application messages: 1 queued / taken, else 0.
int T5VMCan_SendAppMsg(T5VmDb* db, const char* port, uint32_t id, uint32_t len, const uint8_t* data, int option);
int T5VMCan_RcvAppMsg(T5VmDb* db, const char* port, uint32_t* id, uint32_t* len, uint8_t* data);

// Driver operations on one port.
T5CanPort* _T5VMCan_FindPort(T5VmDb* db, const char* name);
T5CanMsg* T5VMCan_PopNextSndMsg(T5VmDb* db, T5CanPort* port);
T5CanMsg* T5VMCan_PeekNextSndMsg(T5VmDb* db, T5CanPort* port);
T5CanMsg* T5VMCan_FindRcvMsg(T5VmDb* db, T5CanPort* port, uint32_t id);
void T5VMCan_MarkRcvMsg(T5VmDb* db, T5CanPort* port, T5CanMsg* msg);
T5CanMsg* T5VMCan_GetSndMsgList(T5VmDb* db, T5CanPort* port);
T5CanMsg* T5VMCan_GetRcvMsgList(T5VmDb* db, T5CanPort* port);
// command 1 peek, 2 pop, 3 find (by `id`), 4 mark `msg`.
T5CanMsg* T5VMCan_CB(T5VmDb* db, unsigned command, T5CanPort* port, T5CanMsg* msg, uint32_t id);

// SocketCAN port layer (the board's CAN sockets).
int T5Can_Open(T5CanPort* port, const char* name);
void T5Can_Close(T5CanPort* port);
void T5Can_OnPreExchange(T5VmDb* db, T5CanPort* port);
void T5Can_OnPostExchange(T5VmDb* db, T5CanPort* port);
uint32_t T5Can_GetErrors(const T5CanPort* port);
uint32_t T5Can_GetBusOffFlag(const T5CanPort* port);
void T5Can_PreOpen();
void T5Can_PostClose();
void T5CAN_OnSpcOut(T5CanPort* port, T5CanMsg* msg);

// The CANRCVMSG block and its class number.
constexpr uint32_t T5CAN_RCVMSG_CLASS = 55;
int32_t T5stfb_CANRCVMSG(uint16_t cmd, T5VmDb* db, void* classData, void* inst, const uint16_t* args);
