// DHCP client of eth0 and eth1: whole IPv4/UDP/DHCP frames on a link-layer socket of the
// interface, so it works before the interface has an address. Stepped once per supervisor pass;
// never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "board/rtos/nx_api.h"

// Status byte handed to the supervisor.
constexpr uint8_t DHCP_BOUND = 0, DHCP_REQUESTING = 1, DHCP_RELEASED = 2;

// States and messages of the client.
constexpr uint8_t DHCP_ST_IDLE = 0, DHCP_ST_START = 1, DHCP_ST_SEND = 2, DHCP_ST_WAIT = 3, DHCP_ST_RELEASE = 5;
constexpr uint8_t DHCP_DISCOVER = 1, DHCP_REQUEST = 3, DHCP_RELEASE = 7, DHCP_INFORM = 8, DHCP_RENEW = 9,
                  DHCP_REBIND = 10;
// Message types of option 53.
constexpr uint8_t DHCP_TYPE_OFFER = 2, DHCP_TYPE_ACK = 5, DHCP_TYPE_NAK = 6;

constexpr size_t DHCP_MESSAGE_BYTES = 548;
constexpr size_t DHCP_FRAME_BYTES = 576;  // IPv4 header, UDP header, DHCP message
constexpr size_t DHCP_OPTIONS_AT = 240;   // after the fixed fields and the magic cookie
constexpr uint16_t DHCP_CLIENT_PORT = 68, DHCP_SERVER_PORT = 67;
constexpr uint32_t DHCP_DEFAULT_T1 = 300;        // seconds, when the server gives none
constexpr uint32_t DHCP_REPLY_TICKS = 60000;     // 6 s of 100-microsecond ticks
constexpr uint32_t DHCP_INFINITE = 0xFFFFFFFF;

struct DhcpProcCtrl {
    uint8_t state;
    uint8_t message;      // next message to send
    uint8_t lease_valid;
    uint8_t status;       // DHCP_BOUND, DHCP_REQUESTING, DHCP_RELEASED
    uint8_t enable;       // argument of the last step
    uint8_t addr_known;   // the requested address (option 50) is known
    uint8_t renew_running;
    uint8_t expired;      // a lease ran out: the interface takes its fallback address
    uint32_t requested;   // host order
    uint32_t xid;         // transaction identifier of the exchange under way
    uint32_t reply_stamp; // 100-microsecond ticks
    uint32_t bound_at;    // seconds of the monotonic clock at the last ACK
    uint32_t next_try;    // seconds after bound_at of the next renewal or rebinding
    uint32_t server;      // server of the lease (option 54)
    int32_t fd;           // link-layer socket, -1 none
    int32_t ifindex;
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

// What a received DHCP message says, as far as the client reads it.
struct DhcpReply {
    uint8_t op;
    uint8_t type;          // option 53, 0 when absent
    uint32_t xid;
    uint8_t chaddr[6];
    uint32_t yiaddr;
    uint32_t present;      // bit per DhcpOffered field given: 1 server ... 0x80 t2
    DhcpOffered values;
};
constexpr uint32_t DHCP_HAS_SERVER = 0x01, DHCP_HAS_MASK = 0x02, DHCP_HAS_ROUTER = 0x04, DHCP_HAS_DNS = 0x08,
                   DHCP_HAS_LEASE = 0x10, DHCP_HAS_T1 = 0x20, DHCP_HAS_T2 = 0x40;

extern DhcpProcCtrl dhcpProcCtrl[4];
extern DhcpOffered dhcpOffered[4];

// 0, or 67 when the client's socket cannot be set up.
unsigned dhcpInit(NX_IP* ip, NX_PACKET_POOL* pool, uint8_t enable, int iface);
void dhcpScan(uint8_t enable, int iface);
// Item 0 address, 1 netmask, 2 router, 3 first DNS server: 1 with the value while the lease is
// valid, else 0 (value untouched); after a lease ran out the address reads 0. The status byte is
// always given.
int getFromDhcp(uint32_t* value, uint8_t* status, int item, int iface);
// ticks 0 stamps; otherwise 1 once that many 100-microsecond ticks have passed since the stamp.
int dhcpTimer(uint32_t* stamp, uint32_t ticks);

// Checks one received IPv4 frame as a UDP datagram to the client port with right checksums; the
// DHCP message is the rest of the frame after 28 bytes. False for anything else. The UDP checksum
// is checked only when udp_sum_ready (the link may hand over a frame whose sum is still unset).
bool DhcpCheckFrame(std::span<const uint8_t> frame, std::span<const uint8_t>* message, bool udp_sum_ready = true);
// Reads a DHCP message's fields and options; an option that runs past the message ends the walk.
// False when the message is shorter than its fixed part or lacks the magic cookie.
bool DhcpParseMessage(std::span<const uint8_t> message, DhcpReply& out);
// Builds the whole frame of `message` for interface iface into frame (DHCP_FRAME_BYTES).
void DhcpBuildFrame(int iface, uint8_t message, uint8_t* frame);
// Internet checksum of the data, ones'-complement sum folded, seeded with `sum`.
uint16_t DhcpChecksum(std::span<const uint8_t> data, uint32_t sum = 0);
