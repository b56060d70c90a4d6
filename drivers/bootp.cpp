/*
 * Answers BOOTP requests on each IP interface from a per-interface table of MAC-to-address
 * entries. BootPInit creates and binds the interface's UDP socket on port 67 and BootPConfig fills
 * the table. BootPScan, polled, takes at most one waiting request, finds the client's MAC in the
 * table and sends the reply built by BootPReply to port 68.
 */
#include "drivers/bootp.h"

#include <algorithm>
#include <cstring>

#include "core/util.h"

BootPServer BootPConn[NX_IP_COUNT];

namespace {

constexpr uint32_t kClientMac = 28;   // chaddr, the first six bytes
// chaddr starts at byte 28; a request must reach its end to be matched.
constexpr uint32_t kRequestMin = kClientMac + 6;

BootPServer* Server(int iface) { return iface >= 0 && iface < NX_IP_COUNT ? &BootPConn[iface] : nullptr; }

}  // namespace

unsigned BootPInit(NX_IP* ip, NX_PACKET_POOL* pool)
{
    if (!ip || ip->nx_ip_index >= NX_IP_COUNT)
        return NX_NOT_SUCCESSFUL;
    BootPServer& s = BootPConn[ip->nx_ip_index];
    s.ip = ip;
    s.pool = pool;
    unsigned r = _nx_udp_socket_create(ip, &s.sock, "BOOTP Socket", 0, 0x4000, 128, 5);
    if (r != NX_SUCCESS)
        return r;
    return _nx_udp_socket_bind(&s.sock, BOOTP_SERVER_PORT, 0);
}

int BootPConfig(const uint8_t* mac, uint32_t address, int entry, int iface)
{
    BootPServer* s = Server(iface);
    // Entries are 1-based and may only overwrite one in use or append the next; count becomes
    // entry, so writing entry 2 of 5 leaves two entries in use.
    if (!s || !mac || entry < 1 || entry > BOOTP_ENTRIES || entry > s->count + 1)
        return 0;
    BootPEntry& e = s->table[entry - 1];
    std::memcpy(e.mac, mac, 6);
    e.address = address;
    s->count = static_cast<uint8_t>(entry);
    return 1;
}

bool BootPReply(const uint8_t* request, uint32_t length, uint32_t address, uint32_t server, uint32_t mask,
                uint8_t out[BOOTP_MESSAGE])
{
    if (length < kRequestMin)
        return false;
    // Only the bytes the request had are copied; the rest of the message stays zero.
    std::memset(out, 0, BOOTP_MESSAGE);
    std::memcpy(out, request, std::min(length, BOOTP_MESSAGE));
    // Op 2 marks a reply; yiaddr at 16 and siaddr at 20 are set, while xid and chaddr stay as the
    // request had them.
    out[0] = 2;
    PutBe32(out + 16, address);
    PutBe32(out + 20, server);
    std::memcpy(out + 44, "VZM", 3);
    // Option 1 (subnet mask, length 4) opens the options and 255 ends them; the four bytes before
    // stay as the request had them.
    out[240] = 1;
    out[241] = 4;
    PutBe32(out + 242, mask);
    out[246] = 255;
    return true;
}

void BootPScan(int iface)
{
    BootPServer* s = Server(iface);
    if (!s || s->count == 0 || !s->ip)
        return;
    NX_PACKET* rx = nullptr;
    // Wait option 0 returns at once when nothing is queued.
    if (_nx_udp_socket_receive(&s->sock, &rx, 0) != NX_SUCCESS || !rx)
        return;
    const uint8_t* req = NxPacketRead(rx);
    const uint32_t length = rx->nx_packet_length;
    // Only op 1 requests long enough to hold chaddr are served; the request packet is released on
    // every path.
    if (length < kRequestMin || req[0] != 1) {
        _nx_packet_release(rx);
        return;
    }
    const uint32_t own = s->ip->nx_ip_address, mask = s->ip->nx_ip_network_mask;
    for (int i = 0; i < s->count; ++i) {
        const BootPEntry& e = s->table[i];
        if (std::memcmp(e.mac, req + kClientMac, 6) != 0)
            continue;
        // An address outside the interface's own network would never reach the node.
        if ((e.address & mask) != (own & mask) || e.address == own)
            continue;
        NX_PACKET* reply = nullptr;
        // A failed allocation moves on to the next entry; the first reply sent or failed to append
        // ends the loop, so a request gets at most one reply.
        if (_nx_packet_allocate(s->pool, &reply, 0, 0) != NX_SUCCESS || !reply)
            continue;
        // The node has no address yet: the reply reaches it through a fixed ARP entry.
        const uint32_t high = static_cast<uint32_t>(e.mac[0]) << 8 | e.mac[1];
        const uint32_t low = static_cast<uint32_t>(e.mac[2]) << 24 | static_cast<uint32_t>(e.mac[3]) << 16 |
                             static_cast<uint32_t>(e.mac[4]) << 8 | e.mac[5];
        _nx_arp_dynamic_entry_set(s->ip, e.address, high, low);
        uint8_t msg[BOOTP_MESSAGE];
        BootPReply(req, length, e.address, own, mask, msg);
        if (_nx_packet_data_append(reply, msg, sizeof msg, s->pool, 0) != NX_SUCCESS) {
            _nx_packet_release(reply);
            break;
        }
        _nx_udp_socket_send(&s->sock, reply, e.address, BOOTP_CLIENT_PORT);
        break;
    }
    _nx_packet_release(rx);
}
