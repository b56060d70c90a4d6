// The IEC programming tool's server: up to eight client places, each holding one question and
// its answer ("T5" frames, big-endian), plus the runtime's side of the hand-over of the
// programming link. The runtime core serves the questions it owns (downloads, start, stop, hot
// start, on-line change, VM and Modbus requests) through the accessors here. The links that fill
// the places (TCP port 1100, the serial programming link, UDP discovery, file transfer) are not
// here yet: a server opens no socket and no question arrives.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr unsigned T5CS_PLACES = 8;
constexpr unsigned T5CS_BUFFER = 1036;
constexpr unsigned T5CS_FRAME_MAX = 1024;  // bytes after the 4-byte head

// Place flags.
enum : uint16_t {
    T5CSF_USED = 0x001,
    T5CSF_COMPLETE = 0x002,
    T5CSF_PENDING = 0x004,
    T5CSF_CRC = 0x008,
    T5CSF_RECEIVING = 0x010,
    T5CSF_PARTSENT = 0x020,
    T5CSF_TCP = 0x100,
    T5CSF_SERIAL = 0x200,
    T5CSF_SP5 = 0x400,
};

// Question codes.
enum : uint16_t {
    T5CSRQ_VMREQ = 1,
    T5CSRQ_LOADSTART = 2,
    T5CSRQ_LOAD = 3,
    T5CSRQ_ENDLOAD = 4,
    T5CSRQ_STOP = 5,
    T5CSRQ_START = 6,
    T5CSRQ_HOTSTART = 7,
    T5CSRQ_CHANGE = 8,
    T5CSRQ_MODBUSSER = 16,
    T5CSRQ_MODBUSTCP = 17,
    T5CSRQ_FILE = 19,
    T5CSRQ_CAPS = 21,
};

struct T5CommSlot {
    uint16_t number;    // 1-8 while taken
    uint16_t flags;
    uint16_t received;  // question bytes so far
    uint16_t expected;  // question length, 0 until the head was read
    uint16_t toSend;
    uint16_t answerLength;
    uint8_t question[T5CS_BUFFER];
    uint8_t answer[T5CS_BUFFER];
    uint32_t activity;
    int socket;         // -1 without
};

struct T5CommServer {
    std::FILE* file;    // file transfer
    uint32_t fileCrc;
    int dir;
    uint32_t options;
    uint32_t stamp;
    T5CommSlot place[T5CS_PLACES];
    int listenSocket;
    int discoverySocket;
    uint16_t tcpPort;
};

struct T5CommSettings {
    uint16_t tcpPort;  // 0: no listening socket
    uint16_t sp5;      // SP5 slave address, 0: plain serial framing
    const char* serial;  // non-null: open the serial link in place 1
};

// A chunk of a download (questions 2-4): block kind 1 code, 3 on-line change.
struct T5CSLoadInfo {
    uint8_t kind;
    uint32_t length;
    const char* name;
    const uint8_t* data;
};

// A start, stop, hot start or change (questions 5-8).
struct T5CSStartInfo {
    uint8_t warm;
    uint8_t pause;
    const char* name;
};

int T5CS_Open(T5CommServer* server, const T5CommSettings* settings, uint32_t unused);
void T5CS_Close(T5CommServer* server);
void T5CS_Activate(T5CommServer* server);
uint16_t T5CS_GetQuestion(T5CommServer* server, uint16_t* place);
void T5CS_ReleaseQuestion(T5CommServer* server, uint16_t place);
int T5CS_SendRC(T5CommServer* server, uint16_t place, uint16_t rc);
int T5CS_GetLoadInfo(T5CommServer* server, uint16_t place, T5CSLoadInfo* info);
int T5CS_GetStartInfo(T5CommServer* server, uint16_t place, T5CSStartInfo* info);
const uint8_t* T5CS_GetVMRequest(T5CommServer* server, uint16_t place);
uint8_t* T5CS_GetVMAnswerBuffer(T5CommServer* server, uint16_t place);
void T5CS_SendVMAnswer(T5CommServer* server, uint16_t place, uint16_t length);
const uint8_t* T5CS_GetRequestFrame(T5CommServer* server, uint16_t place);
uint8_t* T5CS_GetAnswerFrameBuffer(T5CommServer* server, uint16_t place);
void T5CS_SendAnswerFrame(T5CommServer* server, uint16_t place, uint16_t length);

// Links of the server.
int T5CSSer_Open(T5CommServer* server, const char* name);
void T5CSSock_CloseAllSockets(T5CommServer* server);
void T5Socket_Initialize(uint32_t unused);
void T5Socket_Terminate();
// 0 and the socket when listening, 1 on failure.
int T5Socket_CreateListeningSocket(uint16_t port, int backlog, int* socket, uint32_t unused);

// The hand-over state the links keep: 1 while the programming link speaks the controller's own
// protocol; set when a frame starting "T5" (on TCP also "JQ") arrived.
extern uint8_t IsCommMode_Tvcan;
extern uint8_t t5_rcv;

// The VM request server: answers the request of a code-1 question into `answer`; the answer's
// length.
struct T5VmDb;
int T5VM_Serve(T5VmDb* db, const uint8_t* request, uint8_t* answer);
