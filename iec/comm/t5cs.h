// The IEC programming tool's server: up to eight client places, each holding one question and
// its answer ("T5" frames, big-endian), filled by TCP clients and by the serial programming link
// in place 1, and found by UDP discovery. The server serves file transfer and the capability
// question itself; the runtime core serves the questions it owns (downloads, start, stop, hot
// start, on-line change, VM and Modbus requests) through the accessors here.
#pragma once

#include <cstdint>
#include <cstdio>

#include "iec/comm/t5socket.h"

constexpr unsigned T5CS_PLACES = 8;
constexpr unsigned T5CS_BUFFER = 1036;
constexpr unsigned T5CS_FRAME_MAX = 1024;  // bytes after the 4-byte head
constexpr uint16_t T5CS_DISCOVERY_PORT = 11173;
constexpr uint32_t T5CS_OPT_M5 = 0x800;     // discovery answers ",M5"
// A Modbus server of its own (the TCP slave blocks): every frame is Modbus/TCP, whatever its
// first bytes; no tool questions, no file transfer, no discovery, no hand-back.
constexpr uint32_t T5CS_OPT_MODBUS = 0x1000;

// Entries of the server's readiness set: places 1-8 (0-7), the listening and the discovery socket.
constexpr uint32_t T5CS_POLL_LISTEN = T5CS_PLACES;
constexpr uint32_t T5CS_POLL_DISCOVERY = T5CS_PLACES + 1;
constexpr uint32_t T5CS_POLLED = T5CS_PLACES + 2;
constexpr uint32_t T5CS_POLL_ALL = (1u << T5CS_POLLED) - 1;
// The handle a server block holds while the SP5 stack serves its place 1.
constexpr uint32_t T5CS_SP5_HANDLE = 1;
// A TCP client that has sent nothing for this long gives its place back.
constexpr uint32_t T5CS_SILENT_MS = 10000;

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

// What the VM request server remembers of a place: the password of its last good connect.
struct T5VMAccess {
    uint8_t connected;
    uint32_t password;
};

// A place's file transfer (question 19). Zero is "no file". A file being written grows beside the
// one it replaces and takes its name only when the tool closes it whole.
constexpr unsigned T5FT_NAME_MAX = 256;
struct T5FTFile {
    uint8_t mode;       // T5FT_NONE, T5FT_READING, T5FT_WRITING
    uint8_t writeReg;   // "t5.reg" written under its own name: its close signals new parameters
    uint8_t named;      // writing: the new content has a name of its own (below) until its close
    uint8_t failed;     // writing: bytes were lost; the file never takes the old one's place
    int fd;
    int dir;            // writing: the directory it goes into
    uint32_t crc;
    uint32_t serial;    // writing: the number in its temporary name
    char leaf[T5FT_NAME_MAX];  // writing: its name in that directory
};
enum : uint8_t { T5FT_NONE = 0, T5FT_READING = 1, T5FT_WRITING = 2 };

struct T5CommSlot {
    uint16_t number;    // 1-8 while taken
    uint16_t flags;
    uint16_t received;  // question bytes so far
    uint16_t expected;  // question length, 0 until the head was read
    uint16_t skip;      // bytes of a refused Modbus/TCP frame still to come (mb::MbapCut)
    uint16_t toSend;
    uint16_t answerLength;
    uint8_t question[T5CS_BUFFER];
    uint8_t answer[T5CS_BUFFER];
    // TCP: millisecond of the day the silence check first saw the place since its accept, its
    // last whole question or its last answer bytes sent (0 until that check comes). Serial: the
    // server's stamp at the last bytes received.
    uint32_t activity;
    int socket;         // -1 without
    T5SerialPort serial;  // place 1's serial link
    T5VMAccess access;    // cleared with the place
    T5FTFile transfer;    // dropped with the place
};

struct T5CommServer;
void T5CS_DefaultCallback(T5CommServer* server, uint16_t place);

struct T5CommServer {
    int dir;
    uint32_t options;
    uint32_t stamp;
    void (*callback)(T5CommServer* server, uint16_t place);
    T5CommSlot place[T5CS_PLACES];
    int listenSocket;
    int discoverySocket;
    uint16_t tcpPort;
    // The password of the application last run (0: none). Questions that change the runtime
    // (downloads, starts and stops) and every file transfer need a place that connected with
    // it; it outlives a stop, so a stopped runtime is not open to anyone.
    uint32_t password;
    // One readiness call per pass covers the server's sockets: the set (-1 without), the socket
    // each of its entries stands for (-1 none), and the entries it announced (bits), which stay
    // announced until a read finds nothing more.
    int poller;
    int polled[T5CS_POLLED];
    uint32_t ready;
    // The SP5 stack and its file transfer's state while they serve place 1 (T5CS_SP5_HANDLE),
    // 0 without.
    uint32_t sp5;
};

// A place may change the runtime: no password is set, or it connected with the one set.
bool T5CS_MayChange(const T5CommServer* server, uint16_t place);

struct T5CommSettings {
    uint16_t tcpPort;  // 0: no listening socket
    uint16_t sp5;      // SP5 slave address, 0: plain serial framing
    const char* serial;  // non-null: open the serial link in place 1
    uint8_t modbusOnly;  // T5CS_OPT_MODBUS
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
// One service step: a readiness call over the server's sockets (T5CS_Poll, which answers what
// the call announced), then the step on what is announced (T5CS_ActivateReady). A caller that
// steps the server several times in a pass asks once and steps the rest with T5CS_ActivateReady;
// one that leaves the call out of a pass steps on what earlier calls announced.
void T5CS_Activate(T5CommServer* server);
uint32_t T5CS_Poll(T5CommServer* server);
void T5CS_ActivateReady(T5CommServer* server);
// The entry's socket leaves the readiness set (before it is closed: a number closed and given
// again would otherwise look registered).
void T5CS_Unpoll(T5CommServer* server, uint32_t entry);
void T5CS_ActivateStamp(T5CommServer* server, uint32_t stamp);
uint16_t T5CS_GetQuestion(T5CommServer* server, uint16_t* place);
void T5CS_ReleaseQuestion(T5CommServer* server, uint16_t place);
int T5CS_SendRC(T5CommServer* server, uint16_t place, uint16_t rc);
int T5CS_GetLoadInfo(T5CommServer* server, uint16_t place, T5CSLoadInfo* info);
int T5CS_GetStartInfo(T5CommServer* server, uint16_t place, T5CSStartInfo* info);
const uint8_t* T5CS_GetVMRequest(T5CommServer* server, uint16_t place);
// Bytes of the VM request the question holds (its head included), 0 without one.
uint32_t T5CS_GetVMRequestSize(T5CommServer* server, uint16_t place);
T5VMAccess* T5CS_GetVMAccess(T5CommServer* server, uint16_t place);
uint8_t* T5CS_GetVMAnswerBuffer(T5CommServer* server, uint16_t place);
void T5CS_SendVMAnswer(T5CommServer* server, uint16_t place, uint16_t length);
const uint8_t* T5CS_GetRequestFrame(T5CommServer* server, uint16_t place);
// Bytes of the place's complete question, 0 without one.
uint32_t T5CS_GetRequestFrameSize(T5CommServer* server, uint16_t place);
uint8_t* T5CS_GetAnswerFrameBuffer(T5CommServer* server, uint16_t place);
void T5CS_SendAnswerFrame(T5CommServer* server, uint16_t place, uint16_t length);

uint16_t T5CS_GetNbHostTCP(T5CommServer* server);
uint16_t T5CS_GetTaskNo();
void T5CS_CheckSilentSockets(T5CommServer* server, uint32_t now, uint32_t timeout);

// TCP links: one accept, one send and receive step per place, closing.
void T5CSSock_Accept(T5CommServer* server);
void T5CSSock_ActivateAllSockets(T5CommServer* server);
void T5CSSock_CloseAllSockets(T5CommServer* server);
void T5CSSock_CheckSilentSocketsEx(T5CommServer* server, uint32_t now, uint32_t timeout);
void T5CSSock_CheckSilentSockets(T5CommServer* server, uint32_t now);
// The serial link in place 1: non-zero when opened; 0 without settings or while a TCP client
// holds place 1 (the link is busy).
int T5CSSer_Open(T5CommServer* server, const char* settings);
void T5CSSer_Close(T5CommServer* server);
void T5CSSer_Activate(T5CommServer* server);
// 1 when the serial link could take place 1 now.
int T5CSSer_CanOpen(const T5CommServer* server);

// Place 1 taken by a serial link (`link`: T5CSF_SERIAL or T5CSF_SP5), with nothing received.
void T5CS_TakePlaceOne(T5CommServer* server, uint16_t link);
// The SP5 link in place 1 (the SP5 slave at `address`): 1 opened; 0 without settings or address,
// while another server block holds the stack, or when the port could not be bound.
int T5CSSP5_Open(T5CommServer* server, uint16_t address, const char* settings);
void T5CSSP5_Close(T5CommServer* server);
// Sends place 1's pending answer through the stack and takes the next question it delivers.
void T5CSSP5_Activate(T5CommServer* server);
// The password of the SP5 file transfer (at most 8 characters; null or "" none).
void T5CS_SetSP5Password(T5CommServer* server, const char* text);

// File transfer (question 19), served inside T5CS_GetQuestion.
void T5CSFT_Serve(T5CommServer* server, uint16_t place);
// A place that goes (its client failed or closed, the link or the server closed): a file it was
// writing is discarded, the old one left as it was.
void T5CSFT_Drop(T5CommSlot& place);
// The tool's file name in the runtime's directory; false (and an empty path) for a name that
// would leave it. `size` bytes of room.
bool T5FT_MapName(const char* name, char* path, size_t size);
// A name the transfer never writes, replaces or deletes: what the controller runs or loads (the
// root shell's script, shared libraries, the board's scripts) and its own settings
// (core/settings_files.h), which it does not read out either. The name is taken relative to the
// runtime's directory.
bool T5FT_IsProtected(const char* relative);
// The same rule for a name an application's file functions give (a board path, or one relative to
// the runtime's directory), by the name as spelt and by the file its links lead to. With write:
// a name the transfer would not write, replace or delete, and the folders that hold the runtime's
// directory; without: one of the controller's settings, which the transfer does not read out.
// Names elsewhere (the cards) are not refused.
bool T5FT_Refuses(const char* name, bool write);
// Each 1 (or the bytes read) on success. Every name resolves inside the runtime's directory: a
// link that leads out of it is refused.
int T5FT_OpenWrite(T5FTFile* file, uint32_t size, const char* name);
int T5FT_OpenRead(T5FTFile* file, const char* name, uint32_t* size);
int T5FT_Write(T5FTFile* file, uint32_t n, const void* data);
uint32_t T5FT_Read(T5FTFile* file, uint32_t n, void* buffer);
// A written file takes its name here (synced); 0 when it could not, the old file then intact.
int T5FT_Close(T5FTFile* file);
void T5FT_Discard(T5FTFile* file);
int T5FT_Delete(const char* name);
// For the SP5 file transfer, whose copies are files of the runtime's directory under names of
// its own (`from`, `to`, links there not followed): the copy takes the tool's name as a written
// file does at its close, and the tool's file is copied out as a read would give it. 1 or 0.
int T5FT_Install(const char* from, const char* name);
int T5FT_CopyOut(const char* name, const char* to);
// Such a copy opened for writing, anew or to append; null when it cannot be (a link).
std::FILE* T5FT_OpenOwn(const char* name, bool append);
// Removes the temporaries of files the transfer was writing when the program stopped, in the
// runtime's directory and the folders below it: called at start-up, before any transfer.
void T5FT_CleanTemporaries();
int T5FT_OpenDir();
int T5FT_GetDirEntry();
void T5FT_CloseDir();

// The host's server block: the programming links' hand-back applies to it alone.
extern T5CommServer csData;

// The hand-over state the links keep: 1 while the programming link speaks the controller's own
// protocol; set when a frame starting "T5" arrived.
extern uint8_t IsCommMode_Tvcan;
extern uint8_t t5_rcv;

// The VM request server (t5vmsrv.h).
#include "iec/comm/t5vmsrv.h"
