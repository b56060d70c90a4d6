// Modbus TCP/UDP server of each IP interface: up to 16 TCP connections or one UDP socket on the
// configured port, function codes 1-7, 15 and 16 over the register image (or the IEC variables
// while an IEC application is loaded), served only while the mailbox's run flag is set.
#pragma once

#include <cstdint>
#include <span>

#include "board/rtos/nx_api.h"
#include "core/modbus_mbap.h"
#include "core/modbus_pdu.h"

constexpr int MODBUS_CONNECTIONS = 16;
constexpr uint16_t MODBUS_DEFAULT_PORT = 502;
constexpr uint32_t MODBUS_REQUEST_BYTES = 1540;
constexpr uint32_t MODBUS_REPLY_BYTES = 266;
constexpr uint32_t MODBUS_IDLE_MS = 60000;
// A received segment joined to the start of a request that the previous one cut (a request
// longer than the request buffer is never kept).
constexpr uint32_t MODBUS_HELD_BYTES = MODBUS_REQUEST_BYTES + NX_RECEIVE_MAX;

// Exception codes and the limits on one request's quantity: the protocol core's, as this server's
// profile (mb::TCP_SERVER) takes them.
constexpr uint8_t MODBUS_ILLEGAL_FUNCTION = mb::ILLEGAL_FUNCTION, MODBUS_ILLEGAL_ADDRESS = mb::ILLEGAL_ADDRESS,
                  MODBUS_ILLEGAL_VALUE = mb::ILLEGAL_VALUE;
constexpr uint32_t MODBUS_READ_BITS_LIMIT = mb::TCP_SERVER.read_bits_max,
                   MODBUS_READ_REGS_LIMIT = mb::TCP_SERVER.read_regs_max,
                   MODBUS_WRITE_BITS_LIMIT = mb::TCP_SERVER.write_bits_max,
                   MODBUS_WRITE_REGS_LIMIT = mb::TCP_SERVER.write_regs_max;

struct ModbusConnection {
    NX_TCP_SOCKET sock;
    uint32_t last_request_ms;  // tchTic of the last request (or of the accept)
    // The read taken in one pass and answered at the start of the next.
    uint32_t rd_ref;
    uint32_t rd_bits;
    uint16_t rd_tid;
    uint8_t rd_pending;
    uint8_t rd_func;
    uint8_t rd_unit;
    // What a peer sent beyond the requests taken so far: the start of a request the rest of
    // which is still to come, or further requests sent without waiting for the replies (taken
    // one per pass, as if each had come alone).
    uint16_t rx_len;
    // Bytes of a frame the server does not take that are still to come and go unread.
    uint16_t rx_skip;
    uint8_t rx[MODBUS_HELD_BYTES];
};

struct ModbusInterface {
    ModbusConnection conn[MODBUS_CONNECTIONS];  // UDP uses conn[0] for its pending read only
    NX_IP* ip;
    NX_UDP_SOCKET udp;
    uint32_t udp_peer_ip;  // host order
    uint16_t udp_peer_port;
    uint8_t serving;  // TCP listening or UDP bound
    uint16_t port;    // port in use while serving
};

extern ModbusInterface ModbusConnEth[NX_IP_COUNT];
extern NX_PACKET_POOL* ModbusPool;
extern uint8_t ModbusRequestBuf[MODBUS_REQUEST_BYTES];
extern uint8_t ModbusReplyBuf[MODBUS_REPLY_BYTES];

// Power-up state: no record made, nothing served; descriptors of an earlier start are closed.
void Modbus_PowerUp();
// Supervisor entry points.
unsigned Modbus_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Modbus_Scan(int i);
void Modbus_Stop(int i);
void Modbus_DeInit(NX_IP* ip);
unsigned Modbus_Conn_Cnt(int i);

unsigned ModbusSocketListen(int i);
void ModbusConnect(NX_TCP_SOCKET* sock, unsigned port);
void ModbusDisconnect(NX_TCP_SOCKET* sock);
// Sends the first `length` bytes of ModbusReplyBuf on record k of interface i (UDP: to the last
// sender) in pieces of the window; 0 sent, 1 not.
unsigned ModbusSendResponse(int k, uint32_t length, int i);

// One received frame of record k of interface i: writes happen at once, a read is marked pending
// on the record. Returns the length of the reply built in `reply` to send now (0: nothing now).
uint32_t ModbusHandleRequest(int i, int k, std::span<const uint8_t> frame, std::span<uint8_t> reply);
// The reply of record k's pending read, read from the registers now; 0 when none fits.
uint32_t ModbusReadResponse(int i, int k, std::span<uint8_t> reply);
// The 9-byte exception reply to `request` (at least its 8 header bytes); the only place one is made.
uint32_t ModbusException(std::span<const uint8_t> request, uint8_t code, std::span<uint8_t> reply);

// Address maps: a register reference or IEC variable token, 0 (or below 0x400) when invalid.
uint32_t ModbusMapToken(uint8_t function, uint32_t a, uint32_t n);
uint32_t T5_ModbusMap(uint8_t function, int i, uint32_t a, uint32_t n);
