// DHCP client of eth0 and eth1, stepped once per supervisor pass.
#pragma once

#include <cstdint>

#include "net/nx_api.h"

// Status byte handed to the supervisor.
constexpr uint8_t DHCP_BOUND = 0, DHCP_REQUESTING = 1, DHCP_RELEASED = 2;

struct DhcpProcCtrl {
    uint8_t state;        // 0 idle, 1 start, 2 send, 3 wait for a reply, 5 release
    uint8_t message;      // next message: 1 DISCOVER, 3 REQUEST, 7 RELEASE, 8 INFORM, 9 renewal
    uint8_t lease_valid;
    uint8_t status;       // DHCP_BOUND, DHCP_REQUESTING, DHCP_RELEASED
    uint8_t enable;       // argument of the last step
};

// Values of the last offer or acknowledgement, host byte order.
struct DhcpOffered {
    uint32_t server;
    uint32_t address;
    uint32_t netmask;
    uint32_t router;
    uint32_t dns[2];
    uint32_t lease;
    uint32_t t1;
    uint32_t t2;
};

extern DhcpProcCtrl dhcpProcCtrl[4];
extern DhcpOffered dhcpOffered[4];

// 0, or 67 when the client's socket cannot be set up.
unsigned dhcpInit(NX_IP* ip, NX_PACKET_POOL* pool, uint8_t enable, int iface);
void dhcpScan(uint8_t enable, int iface);
// Item 0 address, 1 netmask, 2 router, 3 first DNS server: 1 with the value while the lease is
// valid, else 0 (value untouched). The status byte is always given.
int getFromDhcp(uint32_t* value, uint8_t* status, int item, int iface);
