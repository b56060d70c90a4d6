// Ethernet remote I/O scanner of each IP interface: the nodes take their address from the BOOTP
// server, get their group configuration and exchange inputs and outputs as a Modbus TCP client.
#pragma once

#include <cstdint>

#include "board/rtos/nx_api.h"

constexpr int ETNIO_NODES = 16;
constexpr int ETNIO_GROUPS = 8;
constexpr uint32_t ETNIO_PORT = 502;
constexpr uint32_t ETNIO_CHECKED = 3088;  // the record's head and 16 node entries

// Node status codes.
constexpr int16_t ETNIO_IDLE_RUN = -101, ETNIO_LINK = -102, ETNIO_NO_CONNECT = -103, ETNIO_NO_GROUP = -104,
                  ETNIO_CONFIG = -105, ETNIO_RECEIVE = -106, ETNIO_FUNCTION = -201, ETNIO_NO_REPLY = -204,
                  ETNIO_UNEXPECTED = -205, ETNIO_EXCEPTION = -208;

struct EtnIoConnEntry {
    uint8_t flags;  // bit 0 configured, bit 1 connecting, bit 2 connected, bit 3 connect failed
    uint16_t port;
    uint32_t address;
    NX_PACKET* rx;
    NX_PACKET* request;
    uint16_t request_length;
    NX_TCP_SOCKET sock;
};

struct EtnIoGroup {
    uint32_t in_ref, out_ref;
    uint16_t in_offset;   // position in the function-2 reply
    uint16_t out_offset;  // position in the function-15 request
    uint16_t in_bytes, out_bytes;
    uint16_t kind;
};

struct EtnIoNode {
    uint32_t address;
    uint32_t status_ref;
    uint8_t mac[6];
    uint16_t groups;
    uint16_t in_bytes, out_bytes;
    uint16_t phase;  // 0, 1, 4, 16 or 64: what the node did last
    uint16_t spare;
    uint8_t out_copy[64];
    uint32_t word14;
    uint16_t tid_read, tid_write, tid_config;
    EtnIoGroup group[ETNIO_GROUPS];
};

struct EtnIoInterfaceState {
    NX_IP* ip;
    EtnIoConnEntry conn[ETNIO_NODES];
    const uint8_t* record;
    uint32_t record_length;
    uint16_t count;
    EtnIoNode node[ETNIO_NODES];
    uint16_t state[ETNIO_NODES];
    uint16_t next;
    uint16_t trans;
    uint16_t run;
    uint16_t crc;
    uint32_t stamp[ETNIO_NODES];
    NX_PACKET_POOL* pool;
};

extern EtnIoInterfaceState EtnIOConnState[NX_IP_COUNT];

unsigned EtnIo_Init(NX_IP* ip, NX_PACKET_POOL* pool);
void EtnIo_Scan(int iface);
unsigned EtnIo_Conn_Cnt(int iface);
void EtnIo_DeInit(NX_IP* ip);
void EtnIoDisconnect(NX_TCP_SOCKET* sock);
int EtnIoModTcpTxPacket(int node, int function, int configuration, EtnIoInterfaceState& st);
int EtnIoModTcpRxPacket(EtnIoNode& block, int node, EtnIoInterfaceState& st);
// Loads the interface's node list from a 0xCF01 record; false leaves it without node.
bool EtnIoLoad(EtnIoInterfaceState& st, int iface, const uint8_t* data, uint32_t length);
