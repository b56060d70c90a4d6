// The BOOTP server of each IP interface: Ethernet I/O nodes listed in the interface's table take
// their address from it.
#pragma once

#include <cstdint>

#include "board/rtos/nx_api.h"

constexpr int BOOTP_ENTRIES = 16;
constexpr uint32_t BOOTP_MESSAGE = 300;
constexpr uint32_t BOOTP_SERVER_PORT = 67, BOOTP_CLIENT_PORT = 68;

struct BootPEntry {
    uint8_t mac[6];
    uint32_t address;  // host order: the most significant byte is the first octet
};

struct BootPServer {
    uint8_t count;
    BootPEntry table[BOOTP_ENTRIES];
    NX_UDP_SOCKET sock;
    NX_PACKET* rx;
    NX_PACKET* reply;
    NX_IP* ip;
    NX_PACKET_POOL* pool;
};

extern BootPServer BootPConn[NX_IP_COUNT];

unsigned BootPInit(NX_IP* ip, NX_PACKET_POOL* pool);
int BootPConfig(const uint8_t* mac, uint32_t address, int entry, int iface);
void BootPScan(int iface);
// The reply to a request of length bytes for the entry's address: exactly BOOTP_MESSAGE bytes
// into out; false when the request is too short to carry a client address.
bool BootPReply(const uint8_t* request, uint32_t length, uint32_t address, uint32_t server, uint32_t mask,
                uint8_t out[BOOTP_MESSAGE]);
