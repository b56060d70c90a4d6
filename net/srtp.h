// SRTP server of each IP interface (TCP 18245): status and identification, reads and writes of
// the memory segments %R, %AI, %AQ, %I, %Q, %T and %M, logon and privilege levels; up to 16
// connections per interface. Nothing waits: reads are answered in the pass after the request.
#pragma once

#include <cstdint>
#include <span>

#include "net/dpr.h"
#include "board/rtos/nx_api.h"

constexpr unsigned SRTP_PORT = 18245;
constexpr int SRTP_CONNECTIONS = 16;
constexpr int SRTP_TEXT_BUFFERS = 4;
constexpr uint32_t SRTP_HEADER = 56;
constexpr uint32_t SRTP_WINDOW = 1444;
constexpr uint32_t SRTP_MAX_DATA = SRTP_WINDOW - SRTP_HEADER;  // 1388
constexpr uint32_t SRTP_TEXT_BYTES = 4096;
constexpr uint32_t SRTP_RX_BYTES = 1540;
constexpr uint32_t SRTP_IDLE_MS = 60000;

// Message types.
constexpr uint8_t SRTP_CONNECT = 0, SRTP_SERVICE = 2, SRTP_LOGON_REQUEST = 8;
constexpr uint8_t SRTP_CONNECT_REPLY = 1, SRTP_REPLY = 3, SRTP_ERROR = 5;
// Byte 31 of replies.
constexpr uint8_t SRTP_ACK = 0xD4, SRTP_ACK_DATA = 0x94, SRTP_REFUSED = 0xD1;
// Privilege levels: a connection starts at 2, where clients read and write data without asking
// for another level.
constexpr uint8_t SRTP_PRIV_DEFAULT = 2, SRTP_PRIV_READ = 2, SRTP_PRIV_WRITE = 2, SRTP_PRIV_MAX = 4;

struct SrtpConn {
    NX_TCP_SOCKET sock;
    uint16_t rd_mask;      // mailbox request mask of the pending read
    uint8_t rd_pending;
    uint8_t logon;         // 0 no connection request yet, 1 connected, 2 logged on with mode 1
    DprRegBlock block;     // of the pending read or long write
    uint32_t mbox[2];      // the request's mailbox ids, returned swapped
    uint16_t seq;
    uint8_t byte30;
    uint8_t not_sent;      // the pending reply could not go out yet
    uint32_t lw_expected;  // bytes of a long write still to come
    uint32_t lw_received;
    int32_t lw_buffer;     // text buffer of the long write, -1 none
    uint32_t activity;     // _tx_time_get of the last whole message received, or of the accept
    uint8_t priv;          // this connection's privilege level
    // Bytes received that do not yet make a whole message: TCP keeps no message boundaries.
    uint8_t rx[SRTP_RX_BYTES];
    uint32_t rx_len;
    uint32_t rx_skip;  // data bytes still to come of a refused long write
};

struct SrtpText {
    uint16_t in_use;
    uint8_t data[SRTP_TEXT_BYTES];
};

struct SrtpInterface {
    SrtpConn conn[SRTP_CONNECTIONS];
    SrtpText text[SRTP_TEXT_BUFFERS];
    NX_IP* ip;
    uint8_t listened;  // a record was put into listening once
};

extern SrtpInterface SrtpConnEth[NX_IP_COUNT];
// The level a new connection starts at.
extern uint8_t SrtpPlcPriv;

unsigned Srtp_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Srtp_Scan(int index);
unsigned Srtp_Conn_Cnt(int index);
void Srtp_DeInit(NX_IP* ip);
void SrtpConnect(NX_TCP_SOCKET* socket, unsigned port);
void SrtpDisconnect(NX_TCP_SOCKET* socket);

// Bytes received on record k of interface i, handled as the server does: whole messages at once,
// the start of one kept until the rest arrives; replies go out on the record's socket. Only a
// whole message (a long write with all its data) counts as the record's activity.
void SrtpSegment(int i, int k, std::span<const uint8_t> segment);
// The reply of record k's pending read, read from the registers now, into out (at least
// SRTP_HEADER + SRTP_TEXT_BYTES bytes); its length, 0 when there is none.
uint32_t SrtpReadReply(int i, int k, std::span<uint8_t> out);
