// ASCII over TCP: one client per interface exchanges raw bytes with register blocks, on a port
// of the configuration (a value or a register), only while the controller is in run mode.
#pragma once

#include <cstdint>

#include "board/rtos/nx_api.h"

constexpr uint32_t ASCII_SEGMENT = 1380;      // the socket's window: one full-size segment
constexpr uint32_t ASCII_CONTINUATION = 620;  // the most a continuation segment stores
constexpr uint32_t ASCII_TX_MAX = 2000;
constexpr uint32_t ASCII_CONTINUATION_TICKS = 500;  // 50 ms of the 100-microsecond counter
constexpr uint8_t ASCII_NO_TERMINATOR = 48;         // the character 0

// Status byte bits.
constexpr uint8_t ASCII_ST_RX_CUT = 0x01;    // the last reception was cut
constexpr uint8_t ASCII_ST_TX_CUT = 0x02;    // the transmit length was cut to 2,000
constexpr uint8_t ASCII_ST_NO_SOCKET = 0x04;

struct AsciiConn {
    NX_IP* ip;
    NX_TCP_SOCKET sock;
    uint8_t status;
    uint8_t received;   // bit 7 set by every reception
    uint16_t port;      // in use while listening
    uint32_t first_at;  // FPGA_GetFrt of a full-size segment awaiting its continuation; 0 none
    uint32_t check_at;  // FPGA_GetFrt of the last continuation check
    uint8_t listening;
    // Bytes of a receive beyond one segment, taken as the next segment in a later pass.
    NX_PACKET* rest;
};

extern AsciiConn AsciiTCPConnEth[NX_IP_COUNT];

unsigned Ascii_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void Ascii_DeInit(NX_IP* ip);
unsigned Ascii_cnn_cnt(int i);
void Ascii_Scan(int i);
void AsciiConnect(NX_TCP_SOCKET* socket, unsigned port);
void AsciiDisconnect(NX_TCP_SOCKET* socket);
