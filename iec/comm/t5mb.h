// The virtual machine's Modbus client and server on the database's MODBUS segment: the block
// built from the code's Modbus section (servers, requests, status items, mappings and the
// requests' data areas), the client that polls remote servers once per cycle, the server that
// answers requests on the local servers' tables, and the exchange with application variables.
// Records name each other by their database offset (0 = none), so that their layout holds on
// the 32-bit target and on a 64-bit host alike; definitions by their offset in the section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "iec/comm/t5socket.h"
#include "iec/vm/t5vmdb.h"

constexpr uint32_t T5MB_FRAME = 264;
constexpr uint32_t T5MB_LOCAL_IDS = 32;

// Server states.
enum : uint16_t {
    T5MBS_READY = 0,
    T5MBS_CONNECTING = 1,
    T5MBS_PENDING = 2,
    T5MBS_SENDING = 3,
    T5MBS_SENT = 4,
    T5MBS_WAITING = 5,
    T5MBS_ANSWERED = 6,
    T5MBS_ERROR = 7,
    T5MBS_PAUSE = 8,
    T5MBS_REOPEN = 9,
};

// Errors shared by the client and the master blocks.
enum : uint16_t { T5MBE_TIMEOUT = 128, T5MBE_CHECKSUM = 129, T5MBE_CONNECT = 130 };

// Server definition flags.
enum : uint16_t { T5MBF_REOPEN = 0x01, T5MBF_SERIAL = 0x10, T5MBF_LOCAL = 0x100, T5MBF_UDP = 0x8000 };

// Transports of a remote server, as the frame routines take them.
enum : uint16_t { T5MBT_TCP = 0, T5MBT_SERIAL = 1, T5MBT_UDP = 2 };

// ASCII state bits.
constexpr uint32_t T5MBA_ASCII = 0x80000000u, T5MBA_NIBBLE = 0x40000000u, T5MBA_HIGHSENT = 0x20000000u;

struct T5ModbusBlock {
    uint32_t size;
    uint32_t servers;
    uint32_t defaultLocal;
    uint32_t statusItems;
    uint32_t requests;
    uint32_t data;
    uint32_t mappings;
    uint16_t nServers;
    uint16_t nStatus;
    uint16_t nRequests;
    uint16_t nMappings;
};
static_assert(sizeof(T5ModbusBlock) == 36);

struct T5ModbusServer {
    uint32_t def;           // section offset of the kind-1 record
    uint32_t firstRequest;  // the server's requests follow each other
    uint32_t firstStatus;
    uint32_t lastExchange;
    uint32_t lastOpen;
    int16_t id;
    uint16_t cursor;
    uint16_t nRequests;
    uint16_t transport;  // 1 serial, 0 TCP or UDP
    uint16_t nStatus;
    uint16_t flags;
    uint32_t ascii;
    uint16_t state;
    uint16_t error;
    uint16_t done;
    uint16_t frameLength;
    uint16_t transaction;
    uint8_t asciiAnswer;
    uint8_t spare;
    uint32_t sentAt;
    uint32_t timeout;
    uint8_t frame[T5MB_FRAME];
    T5SocketHandle socket;
    T5SerialPort serial;
};
static_assert(sizeof(T5ModbusServer) == 328 && offsetof(T5ModbusServer, frame) == 56);

struct T5ModbusRequest {
    uint32_t def;  // section offset of the kind-2 record
    uint32_t status;
    uint32_t lastSend;
    uint32_t data;
    uint32_t date;
    uint32_t time;
    uint16_t state;
    uint16_t error;
    uint16_t retries;
    uint16_t good;
    uint16_t errors;
    uint16_t server;  // number of its server in the block
    uint8_t due;
    uint8_t local;
    uint8_t handshake;
    uint8_t noData;
};
static_assert(sizeof(T5ModbusRequest) == 40);

struct T5ModbusStatusItem {
    uint16_t id;
    int16_t lastError;
    uint32_t errorDate;
    uint32_t errorTime;
    uint32_t resetDate;
    uint32_t resetTime;
    uint32_t exchanges;
    uint32_t errors;
};
static_assert(sizeof(T5ModbusStatusItem) == 28);

struct T5ModbusMapping {
    uint32_t def;  // section offset of the kind 3-6 record
    uint32_t variable;
    uint32_t request;
    uint32_t lock;  // offset of the variable's lock byte, 0 when it cannot be forced
    uint16_t offset;
    uint16_t mask;
    uint16_t kind;
    uint8_t bit;
    uint8_t lockMask;
    uint32_t vsi;
};
static_assert(sizeof(T5ModbusMapping) == 28);

// A definition of the section, read from its little-endian fields.
struct T5MBServerDef {
    uint16_t id, port, pause, flags, reopen;
    const char* text;  // NUL-terminated within the record, or null
};
struct T5MBRequestDef {
    uint16_t id, server, unit, mode, period, function, address, count, tries, timeout, dataSize, retry;
};

struct T5Code;
// The section is the code's Modbus section; its records are read within the code.
uint32_t T5MB_GetMemorySizing(const T5Code* code);
int T5MB_Build(const T5Code* code, T5VmDb* db);
int T5MB_Link(T5VmDb* db);
int T5MB_CanBuildHOT(const T5Code* code, T5VmDb* db);
int T5MB_BuildHOT(const T5Code* code, T5VmDb* db);
int T5MB_Activate(T5VmDb* db, uint32_t tick);
// ASCII framing's digits: the upper-case digit of a nibble (255 above 15), the value of a
// hexadecimal digit of either case (255 for any other character).
uint8_t _FmtNibble(uint8_t value);
uint8_t _ParseNibble(uint8_t digit);
int T5MB_Exchange(T5VmDb* db);
// The same for the mappings of remote servers only (the client's requests), or of the local
// servers only.
int T5MB_ExchangeClientOnly(T5VmDb* db);
int T5MB_ExchangeServerOnly(T5VmDb* db);
int T5MB_Open(T5VmDb* db);
void T5MB_Close(T5VmDb* db);
T5ModbusServer* T5MB_FindServer(T5VmDb* db, const char* name);
int _T5MB_IsSrvID(uint16_t id, const uint16_t* ids);

// Block access for the frame, server and exchange routines.
T5ModbusBlock* T5MB_Block(T5VmDb* db);
T5ModbusServer* T5MB_Server(T5VmDb* db, uint32_t n);
T5ModbusRequest* T5MB_Request(T5VmDb* db, uint32_t n);
bool T5MB_ServerDef(T5VmDb* db, const T5ModbusServer* s, T5MBServerDef* out);
bool T5MB_RequestDef(T5VmDb* db, const T5ModbusRequest* r, T5MBRequestDef* out);
const uint8_t* T5MB_Section(T5VmDb* db);
uint8_t* T5MB_Data(T5VmDb* db, const T5ModbusRequest* r);
// A request's data area size (twice that for a local coil or holding table, the second half
// being the write marks).
uint32_t T5MB_DataSize(const T5MBRequestDef& d, bool local);
// Current date and time of day stamps.
void T5MB_Stamp(uint32_t* date, uint32_t* time);

// Transports and frames.
int T5MBComm_Open(T5VmDb* db, T5ModbusServer* s);
void T5MBComm_Close(T5ModbusServer* s);
void T5MBComm_CheckPendingConnect(T5ModbusServer* s);
void T5MBComm_Send(T5VmDb* db, T5ModbusServer* s);
void T5MBComm_Receive(T5VmDb* db, T5ModbusServer* s, uint32_t now);
// Collects the TCP answer of a transaction in `frame` (`done`: the bytes it holds), reading only
// what is waiting: 1 once it is whole (`done` then its length), 0 while it is not, -1 when the
// connection failed. Answers of other transactions and heads no answer has are dropped.
int T5MB_ReceiveTcpAnswer(T5SocketHandle socket, uint8_t* frame, uint16_t* done, uint16_t transaction);
uint16_t T5MBComm_Transport(T5VmDb* db, const T5ModbusServer* s);
void T5MBFram_Build(T5ModbusServer* s, uint16_t transport, uint16_t unit, T5VmDb* db, T5ModbusRequest* r);
void T5MBFram_Extract(T5ModbusServer* s, uint16_t transport, uint16_t unit, T5VmDb* db, T5ModbusRequest* r);

// ASCII framing over the serial port (the server's ascii word holds its state).
int T5SerialAsc_Open(T5SerialPort* port, const char* settings, uint32_t* ascii, bool useAscii);
void T5SerialAsc_Close(T5SerialPort* port, uint32_t* ascii);
void T5SerialAsc_Flush(T5SerialPort* port, uint32_t* ascii);
uint32_t T5SerialAsc_Send(T5SerialPort* port, uint32_t* ascii, uint32_t count, const uint8_t* frame);
uint32_t T5SerialAsc_Receive(T5SerialPort* port, uint32_t* ascii, uint32_t max, uint8_t* buffer);

// Server. `length` is the bytes of the request from its unit id on.
uint32_t T5MBSrv_Serve(T5VmDb* db, T5ModbusServer* server, const uint8_t* request, uint32_t length, uint8_t* answer);
int T5MB_ServeExID(T5VmDb* db, const uint8_t* frame, uint32_t length, uint8_t* answer, int tcp, uint16_t unit,
                   const char* name);
int T5MB_ServeEx(T5VmDb* db, const uint8_t* frame, uint32_t length, uint8_t* answer, int tcp, uint16_t unit);
int T5MB_Serve(T5VmDb* db, const uint8_t* frame, uint32_t length, uint8_t* answer, int tcp);
int T5MBSrv_UdpOpen(uint16_t port, T5SocketHandle* socket);
void T5MBSrv_UdpClose(T5SocketHandle socket);
void T5MBSrv_UdpActivate(T5VmDb* db, T5SocketHandle socket, int mode, uint16_t unit, const char* name);
int T5MBSrv_SetDevIdent(const char* vendor, const char* product, const char* revision, const uint16_t* objects,
                        uint32_t count);

// Answer room of the server: an exception or the largest read answer with an MBAP head.
constexpr uint32_t T5MB_ANSWER_MAX = 6 + 3 + 250;

// The Modbus blocks (block handler protocol).
int32_t T5stfb_MBMASTERTCP(uint16_t cmd, T5VmDb* db, void* cls, void* inst, const uint16_t* args);
int32_t T5stfb_MBMASTERRTU(uint16_t cmd, T5VmDb* db, void* cls, void* inst, const uint16_t* args);
int32_t T5stfb_MBSLAVETCP(uint16_t cmd, T5VmDb* db, void* cls, void* inst, const uint16_t* args);
int32_t T5stfb_MBSLAVETCPEX(uint16_t cmd, T5VmDb* db, void* cls, void* inst, const uint16_t* args);
int32_t T5stfb_MBSLAVEUDP(uint16_t cmd, T5VmDb* db, void* cls, void* inst, const uint16_t* args);
int32_t T5stfb_MBSLAVEUDPEX(uint16_t cmd, T5VmDb* db, void* cls, void* inst, const uint16_t* args);
