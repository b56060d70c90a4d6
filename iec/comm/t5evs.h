// The IEC runtime's event server (TCP port 9000): pushes system events, variable change events
// and text events to up to eight clients. Each client has four byte queues (system, kind 2,
// change and text events); a frame's events leave their queues once the client acknowledged
// the frame. The whole server lives in one block the host allocates with the size
// T5Evs_GetMemorySize gives; nothing is allocated afterwards and nothing waits.
#pragma once

#include <cstdint>

#include "iec/comm/t5log.h"
#include "iec/comm/t5socket.h"

constexpr uint16_t T5EVS_PORT = 9000;
constexpr unsigned T5EVS_PLACES = 8;
constexpr unsigned T5EVS_QUEUES = 4;
constexpr uint32_t T5EVS_FRAME = 1024;
constexpr uint32_t T5EVS_EVENT_HEAD = 12;
constexpr uint8_t T5EVS_CODE = 18;

struct T5EvsSettings {
    uint32_t queue[4];  // queue sizes in bytes
    uint32_t tag[4];
    uint16_t port;
};

// Event kinds.
enum : uint8_t {
    T5EVS_SYSTEM = 1,
    T5EVS_KIND2 = 2,
    T5EVS_CHANGE = 4,
    T5EVS_TEXT = 8,
    T5EVS_LONGSTRING = 132,
};

// Subscription mask bits a client sends in its acknowledgement.
enum : uint16_t {
    T5EVSM_SYSTEM = 0x01,
    T5EVSM_KIND2 = 0x02,
    T5EVSM_CHANGE = 0x04,
    T5EVSM_TEXT = 0x08,
    T5EVSM_NOACK = 0x20,
    T5EVSM_VSI = 0x40,
    T5EVSM_NOBROADCAST = 0x80,
};

// Head flags.
enum : uint16_t {
    T5EVSF_NEWCNX = 0x01,     // connected clients or their subscriptions changed
    T5EVSF_BROADCAST = 0x02,  // broadcast change events are enabled
};

using T5EvsCallback = int (*)(void* server, uint16_t place, uint8_t kind, uint8_t id, uint8_t length,
                              const uint8_t* data);

// Queue buffers are named by their offset from the start of the server block.
struct T5EvsQueue {
    uint32_t capacity;
    uint32_t tag;
    uint32_t buffer;
    uint32_t read;      // bytes copied into the frame being sent
    uint32_t used;
    uint16_t empty;
    uint16_t lost;
    uint16_t reported;  // lost count reported in the frame being sent
    uint16_t unused;
};
static_assert(sizeof(T5EvsQueue) == 28);

struct alignas(8) T5EvsClient {
    T5EvsQueue queue[T5EVS_QUEUES];
    T5SocketHandle listenSocket;  // always -1 here
    T5SocketHandle socket;        // -1: place free
    uint8_t frame[T5EVS_FRAME];   // the outgoing event frame, then the incoming acknowledgement
    uint16_t progress;
    uint16_t length;
    uint32_t lastFrame;           // ms tick of the last frame start
    T5EvsCallback callback[8];
    uint16_t mask;
    uint16_t state;               // 0 free or just accepted, 1 building, 2 sending, 3 waiting for the ack
    uint16_t number;              // 1-8
    uint32_t maxFrame;            // largest frame the client takes, 0 = default
    uint32_t moved;               // ms tick the frame being sent last moved (or started)
};

struct alignas(8) T5EvsServer {
    uint32_t clientSize;  // one client area: the record and its queue buffers
    uint16_t port;
    uint16_t flags;
    T5SocketHandle listenSocket;
    T5EvsCallback callback[8];
};

uint32_t T5Evs_GetMemorySize(const T5EvsSettings* settings);
int T5Evs_Open(void* block, const T5EvsSettings* settings);
void T5Evs_Close(void* block);
void T5Evs_Activate(void* block, uint32_t tick);
int T5Evs_Event(void* block, uint8_t kind, uint8_t id, uint8_t length, const void* data);
int T5Evs_TextEvent(void* block, uint8_t kind, uint8_t id, const char* text);
int T5Evs_EventTo(void* block, uint8_t kind, uint8_t id, uint8_t length, const void* data, uint16_t place,
                  int* notConnected, uint32_t date, uint32_t time);
void T5Evs_OnAppStart(void* block, const char* name);
void T5Evs_OnAppStop(void* block, const char* name);
void T5Evs_OnAppChange(void* block, const char* name);
void T5Evs_Trace(void* block, const char* text);
int T5Evs_EAOpen(void* block);
void T5Evs_FlushEAEvents(void* block);
uint16_t T5Evs_HasNewConections(void* block);
void T5Evs_GetCnxVsiPrefs(void* block, uint8_t out[8]);
uint16_t T5Evs_GetNbClient(void* block);
uint16_t T5Evs_GetCnxPrefs(void* block, uint16_t place);
int T5Evs_SetCallback(void* block, T5EvsCallback callback);
int T5Evs_RemoveCallback(void* block, T5EvsCallback callback);
// Broadcast change events on or off (head flag 0x02).
void T5Evs_SetBroadcast(void* block, int on);

// One place (0-7) of the block, null beyond.
T5EvsClient* T5Evs_Place(void* block, uint16_t place);
int T5Evs1_SetCallback(T5EvsClient* client, T5EvsCallback callback);
int T5Evs1_RemoveCallback(T5EvsClient* client, T5EvsCallback callback);
int T5Evs1_EventDT(void* block, T5EvsClient* client, uint8_t kind, uint8_t id, uint8_t length, const void* data,
                   uint32_t date, uint32_t time);
void T5Evs1_OnAppStart(void* block, T5EvsClient* client, const char* name);
void T5Evs1_OnAppStop(void* block, T5EvsClient* client, const char* name);
void T5Evs1_OnAppChange(void* block, T5EvsClient* client, const char* name);
void T5Evs1_Trace(void* block, T5EvsClient* client, const char* text);
