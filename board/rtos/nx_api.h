// NetX-style network API over Linux sockets: interface records, one packet pool, TCP and UDP
// sockets, and the poll that runs their callbacks. Nothing here ever waits.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned NX_SUCCESS = 0x00;
constexpr unsigned NX_NO_PACKET = 0x01;
constexpr unsigned NX_NO_RESPONSE = 0x08;
constexpr unsigned NX_INVALID_PACKET = 0x12;
constexpr unsigned NX_ALREADY_BOUND = 0x22;
constexpr unsigned NX_NOT_BOUND = 0x24;
constexpr unsigned NX_NOT_CLOSED = 0x35;
constexpr unsigned NX_NOT_LISTEN_STATE = 0x36;
constexpr unsigned NX_IN_PROGRESS = 0x37;
constexpr unsigned NX_NOT_CONNECTED = 0x38;
constexpr unsigned NX_WINDOW_OVERFLOW = 0x39;
constexpr unsigned NX_NOT_SUCCESSFUL = 0x43;

constexpr uint32_t NX_TCP_CLOSED = 1;
constexpr uint32_t NX_TCP_LISTEN_STATE = 2;
constexpr uint32_t NX_TCP_SYN_SENT = 3;
constexpr uint32_t NX_TCP_ESTABLISHED = 5;
constexpr uint32_t NX_TCP_CLOSE_WAIT = 6;

constexpr uint32_t NX_PACKET_FREE = 0xFFFFFFFF;
constexpr uint32_t NX_PACKET_ALLOCATED = 0xAAAAAAAA;

constexpr int NX_IP_COUNT = 4;
constexpr int NX_MULTICAST_MAX = 7;
constexpr int CONN_SOCK_SLOTS = 660;
constexpr uint32_t ENET_PACKET_PAYLOAD = 1520;
constexpr size_t ENET_PACKET_POOL_BYTES = 312800;
// Largest read into one packet: an Ethernet frame's IP payload, not the packet's full 1,520.
constexpr size_t NX_RECEIVE_MAX = 1500;

struct NX_PACKET_POOL;

struct NX_IP {
    uint32_t nx_ip_index;  // 0 eth0, 1 eth1, 2 mlan0, 3 uap0
    const char* nx_ip_name;
    uint32_t nx_ip_address;  // host byte order
    uint32_t nx_ip_network_mask;
    uint32_t nx_ip_network;
    uint32_t nx_ip_gateway_address;
    uint32_t nx_ip_dns_server;
    uint8_t nx_ip_zero_keeps_up;
    uint8_t nx_ip_dhcp_started;
    uint8_t nx_ip_zero_disables;
    uint8_t nx_ip_dhcp_active;
    uint32_t nx_ip_total_packets_sent;
    uint32_t nx_ip_ping_target;
    int32_t nx_ip_ping_fd;
    uint32_t nx_ip_ping_outstanding;
    uint32_t nx_ip_ping_time;
    uint32_t nx_ip_ping_elapsed;
    uint32_t nx_ip_multicast_count;
    uint32_t nx_ip_multicast_groups[NX_MULTICAST_MAX];
    NX_PACKET_POOL* nx_ip_default_packet_pool;
    uint32_t nx_ip_link_up;
    uint32_t nx_ip_speed;  // low byte 0/1/2 = 10/100/1000 Mbit/s, 0x100 full duplex
    uint32_t nx_ip_total_packets_received;
    uint32_t nx_ip_client_port;
    uint32_t nx_ip_io_setting;  // mirrored with register word 54541 by the Ethernet I/O scanner
};

// The header lies in the pool area directly before its payload. The pool's size is defined by
// 44-byte headers, so the links are 32-bit offsets from the header itself rather than pointers.
struct NX_PACKET {
    uint32_t nx_packet_reserved0;
    uint32_t nx_packet_queue_next;  // cleared on release
    uint32_t nx_packet_state;       // NX_PACKET_FREE / NX_PACKET_ALLOCATED
    uint32_t nx_packet_next_offset;
    uint32_t nx_packet_tcp_queue_next;  // cleared on release
    uint32_t nx_packet_reserved5;
    uint32_t nx_packet_length;
    uint32_t nx_packet_data_start_offset;
    uint32_t nx_packet_data_end_offset;
    uint32_t nx_packet_prepend_offset;  // read position: start of the valid data
    uint32_t nx_packet_append_offset;   // write position: end of the valid data
};
static_assert(sizeof(NX_PACKET) == 44);
static_assert(offsetof(NX_PACKET, nx_packet_state) == 8);
static_assert(offsetof(NX_PACKET, nx_packet_length) == 24);
static_assert(offsetof(NX_PACKET, nx_packet_append_offset) == 40);

inline uint8_t* NxPacketAt(NX_PACKET* p, uint32_t offset) { return reinterpret_cast<uint8_t*>(p) + offset; }
inline uint8_t* NxPacketRead(NX_PACKET* p) { return NxPacketAt(p, p->nx_packet_prepend_offset); }
inline uint8_t* NxPacketWrite(NX_PACKET* p) { return NxPacketAt(p, p->nx_packet_append_offset); }
inline NX_PACKET* NxPacketNext(NX_PACKET* p)
{
    return reinterpret_cast<NX_PACKET*>(NxPacketAt(p, p->nx_packet_next_offset));
}

struct NX_PACKET_POOL {
    const char* nx_packet_pool_name;
    uint32_t nx_packet_pool_available;
    uint32_t nx_packet_pool_total;
    uint32_t nx_packet_pool_empty_requests;
    uint32_t nx_packet_pool_empty_suspensions;
    uint32_t nx_packet_pool_invalid_releases;
    uint8_t* nx_packet_pool_start;
    NX_PACKET* nx_packet_pool_first;
    uint32_t nx_packet_pool_size;
    uint32_t nx_packet_pool_payload_size;
};

struct NX_TCP_SOCKET;
using NxTcpCallback = void (*)(NX_TCP_SOCKET*);
using NxTcpListenCallback = void (*)(NX_TCP_SOCKET*, unsigned port);
// Asked by the poll when a connection waits on a port none of whose records listens: true when
// the owner has a record free or gave one up for it (it is taken once that record listens).
using NxTcpRoomCallback = bool (*)(NX_TCP_SOCKET*);

struct NX_TCP_SOCKET {
    int32_t nx_tcp_socket_fd;  // client: connection; server: listening descriptor
    const char* nx_tcp_socket_name;
    uint32_t nx_tcp_socket_client_type;
    uint32_t nx_tcp_socket_port;
    uint32_t nx_tcp_socket_tx_ready;
    uint32_t nx_tcp_socket_connect_ip;  // host order
    uint32_t nx_tcp_socket_connect_port;
    uint32_t nx_tcp_socket_connect_mss;
    uint32_t nx_tcp_socket_state;
    uint32_t nx_tcp_socket_rx_window_default;
    uint32_t nx_tcp_socket_rx_window_current;
    uint32_t nx_tcp_socket_rx_window_last_sent;
    NX_IP* nx_tcp_socket_ip_ptr;
    uint32_t nx_tcp_socket_type_of_service;
    uint32_t nx_tcp_socket_time_to_live;
    uint32_t nx_tcp_socket_fragment_enable;
    uint32_t nx_tcp_socket_data_pending;
    uint32_t nx_tcp_socket_send_status;  // 0 writable at the last poll, 2 not
    uint32_t nx_tcp_socket_bound;
    uint32_t nx_tcp_socket_listen_queue_size;
    NxTcpCallback nx_tcp_urgent_data_callback;
    NxTcpCallback nx_tcp_disconnect_callback;
    NxTcpCallback nx_tcp_receive_callback;
    NxTcpListenCallback nx_tcp_listen_callback;
    int32_t nx_tcp_socket_accepted_fd;
    // The part of a send the system did not take; the poll hands it over before anything else
    // may be sent, so a stream never loses bytes in its middle.
    NX_PACKET* nx_tcp_socket_unsent;
    // A server record whose pool gives way to newcomers (set after the record is created).
    NxTcpRoomCallback nx_tcp_room_callback;
};

struct NX_UDP_SOCKET {
    int32_t nx_udp_socket_fd;
    const char* nx_udp_socket_name;
    uint32_t nx_udp_socket_port;
    NX_IP* nx_udp_socket_ip_ptr;
    uint32_t nx_udp_socket_type_of_service;
    uint32_t nx_udp_socket_time_to_live;
    uint32_t nx_udp_socket_fragment_enable;
    uint32_t nx_udp_socket_queue_maximum;
    uint32_t nx_udp_socket_bound;
};

extern NX_IP Enet_IpInstance[NX_IP_COUNT];
extern NX_PACKET_POOL EnetPacketPoolCtrl;
extern uint8_t EnetPacketPool[ENET_PACKET_POOL_BYTES];
extern NX_TCP_SOCKET* ConnSock[CONN_SOCK_SLOTS];

unsigned SetNonBlocking(int fd);

unsigned _nx_igmp_multicast_join(NX_IP* ip, uint32_t group, NX_UDP_SOCKET* sock);
unsigned _nx_igmp_multicast_leave(NX_IP* ip, uint32_t group, NX_UDP_SOCKET* sock);

unsigned _nx_packet_pool_create(NX_PACKET_POOL* pool, const char* name, uint32_t payload_size, void* area,
                                uint32_t area_size);
unsigned _nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** out, uint32_t type, uint32_t wait);
unsigned _nx_packet_release(NX_PACKET* p);
unsigned _nx_packet_data_append(NX_PACKET* p, const void* data, uint32_t length, NX_PACKET_POOL* pool,
                                uint32_t wait);
unsigned _nx_packet_copy(NX_PACKET* p, NX_PACKET** out, NX_PACKET_POOL* pool, uint32_t wait);

unsigned _nx_tcp_socket_create(NX_IP* ip, NX_TCP_SOCKET* sock, const char* name, uint32_t tos, uint32_t fragment,
                               uint32_t ttl, uint32_t window, NxTcpCallback urgent, NxTcpCallback disconnect);
unsigned _nx_tcp_client_socket_bind(NX_TCP_SOCKET* sock, unsigned port, uint32_t wait);
unsigned _nx_tcp_client_socket_unbind(NX_TCP_SOCKET* sock);
unsigned _nx_tcp_client_socket_connect(NX_TCP_SOCKET* sock, uint32_t address, unsigned port, uint32_t wait);
unsigned _nx_tcp_server_socket_listen(NX_IP* ip, unsigned port, NX_TCP_SOCKET* sock, unsigned queue,
                                      NxTcpListenCallback listen);
unsigned _nx_tcp_server_socket_relisten(NX_IP* ip, unsigned port, NX_TCP_SOCKET* sock);
unsigned _nx_tcp_server_socket_accept(NX_TCP_SOCKET* sock, uint32_t wait);
unsigned _nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* sock);
unsigned _nx_tcp_server_socket_unlisten(NX_IP* ip, unsigned port);
unsigned _nx_tcp_socket_send(NX_TCP_SOCKET* sock, NX_PACKET* p, uint32_t wait);
unsigned _nx_tcp_socket_receive(NX_TCP_SOCKET* sock, NX_PACKET** out, uint32_t wait);
unsigned _nx_tcp_socket_disconnect(NX_TCP_SOCKET* sock, uint32_t wait);
// Bytes sent on the connection that its peer has not yet taken: what the system holds and the
// rest a send kept in the record. Falling, it shows the peer reading, however slowly.
uint32_t NxTcpSocketQueued(const NX_TCP_SOCKET* sock);
// True when a further connection waits on the port a connected server record listened on.
bool NxTcpConnectionWaiting(const NX_TCP_SOCKET* sock);
unsigned _nx_tcp_socket_delete(NX_TCP_SOCKET* sock);
unsigned _nx_tcp_socket_receive_notify(NX_TCP_SOCKET* sock, NxTcpCallback receive);
unsigned _nx_tcp_socket_transmit_configure(NX_TCP_SOCKET* sock, uint32_t queue, uint32_t timeout,
                                           uint32_t retries, uint32_t shift);

unsigned _nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* sock, const char* name, uint32_t tos, uint32_t fragment,
                               uint32_t ttl, uint32_t queue_max);
unsigned _nx_udp_socket_bind(NX_UDP_SOCKET* sock, unsigned port, uint32_t wait);
unsigned _nx_udp_socket_unbind(NX_UDP_SOCKET* sock);
unsigned _nx_udp_socket_send(NX_UDP_SOCKET* sock, NX_PACKET* p, uint32_t address, unsigned port);
unsigned _nx_udp_socket_receive(NX_UDP_SOCKET* sock, NX_PACKET** out, uint32_t wait);
unsigned _nx_udp_socket_receive_port_detail(NX_UDP_SOCKET* sock, NX_PACKET** out, uint32_t* address,
                                            unsigned* port);
unsigned _nx_udp_socket_delete(NX_UDP_SOCKET* sock);

// The socket poll: runs the listen, receive and disconnect callbacks; the argument is ignored.
void EnetThread(uint32_t arg);
// Without Ethernet the poll does not run: this asks the readiness set for the descriptors read
// outside the socket operations alone (the CAN bus, a serial port), so that their reads still
// follow it.
void NxPollDescriptors();
// A pass of the main loop that leaves the poll out (the sockets are quiet and were asked in this
// tick): the descriptors below count their passes by the poll's and by these.
void NxPassWithoutPoll();
// What the poll's last readiness call reported for the socket operations' descriptors and the
// links (0: nothing was ready); NxTcpReports what it reported for TCP connections and listening
// ports alone.
extern int NxPollReports;
extern int NxTcpReports;

// A descriptor read outside the socket operations (a serial port, the CAN bus) rides on the
// poll's readiness set: NxDescriptorQuiet is true when the set vouches that nothing is waiting
// since the last read, or no wait came since a read that found nothing, so the read can be left
// out; NxDescriptorRead tells of each read and whether it found the descriptor empty;
// NxDescriptorForget comes before the descriptor is closed, and after a new one was opened (its
// number may be an old one's). Their reports do not count in NxPollReports.
bool NxDescriptorQuiet(int fd);
void NxDescriptorRead(int fd, bool empty);
void NxDescriptorForget(int fd);

// Power-up state of the IP layer: no record in the poll's table, no readiness set, the
// interfaces without addresses, an empty packet pool. The records themselves belong to their
// services, which close their own descriptors.
void Nx_PowerUp();
void NxIp_PowerUp();
void NxHttp_PowerUp();

// ---- IP interfaces over the Linux devices (nx_ip.cpp) --------------------------------------

// Link queries of _nx_ip_driver_direct_command.
constexpr unsigned NX_LINK_GET_SPEED = 11, NX_LINK_GET_DUPLEX_TYPE = 12, NX_LINK_GET_ERROR_COUNT = 13,
                   NX_LINK_GET_RX_COUNT = 14, NX_LINK_GET_TX_COUNT = 15, NX_LINK_GET_ALLOC_ERRORS = 16;

// The 100-microsecond counter value at which a link was last seen coming up (0 = none); one
// value for all interfaces.
extern uint32_t EnetLinkUpTime;

void _nx_system_initialize();
void PortDisable(const char* name);
unsigned _nx_ip_create(NX_IP* ip, const char* name, uint32_t address, uint32_t mask, NX_PACKET_POOL* pool,
                       void (*driver)());
unsigned _nx_ip_address_set(NX_IP* ip, uint32_t address, uint32_t mask);
unsigned _nx_ip_address_get(NX_IP* ip);
unsigned _nx_ip_gateway_address_set(NX_IP* ip, uint32_t gateway);
unsigned _nx_ip_driver_direct_command(NX_IP* ip, unsigned command, uint32_t* value);
unsigned _nx_arp_dynamic_entry_set(NX_IP* ip, uint32_t address, uint32_t mac_msw, uint32_t mac_lsw);
unsigned _nx_icmp_enable(NX_IP* ip);
unsigned _nx_icmp_ping(NX_IP* ip, uint32_t target, const void* data, uint32_t size, NX_PACKET** out,
                       uint32_t wait_ms);
unsigned _nx_arp_enable(NX_IP* ip);
unsigned _nx_igmp_enable(NX_IP* ip);
unsigned _nx_udp_enable(NX_IP* ip);
unsigned _nx_tcp_enable(NX_IP* ip);
void Etn_Driver();
void Etn_IrqInit();
// Sets the hardware address of interface n (0 eth0, 1 eth1) and its text in the identity image.
void Etn_SetMacId(const uint8_t* mac, int n);
void Etn_GetMacId();

// ---- a pool of server records on one port --------------------------------------------------

// A connection shows life only by whole requests: bytes that make none are no sign of it, or a
// peer that trickles them would hold its record for ever. Idle for more than `limit` ms: its last
// whole request, or its accept when it has brought none, lies further back than that (`last` and
// `now` milliseconds of one count).
constexpr bool NxIdleFor(uint32_t now, uint32_t last, uint32_t limit) { return now - last > limit; }

// Time without a whole request after which a connection of a full pool gives way to one that
// waits: long enough for any client that means to talk to have sent its first request.
constexpr uint32_t NX_GIVE_WAY_MS = 2000;

// A full pool makes room for a connection that waits: when a record is free (closed, or
// listening) there is room already; otherwise the record idle for the longest, and for more than
// NX_GIVE_WAY_MS, is dropped through `drop`. False when every peer brought a whole request within
// that time: the newcomer waits or is refused, as the port does when full.
// `last_request`: the count (as `now`) of the record's last whole request or its accept; `grace`
// is NX_GIVE_WAY_MS in that count's units (milliseconds unless the pool keeps another count).
template <class Record, size_t N>
bool NxGiveWay(Record (&records)[N], NX_TCP_SOCKET Record::*sock, uint32_t Record::*last_request, uint32_t now,
               NxTcpCallback drop, uint32_t grace = NX_GIVE_WAY_MS)
{
    Record* oldest = nullptr;
    for (Record& r : records) {
        const NX_TCP_SOCKET& s = r.*sock;
        if (!s.nx_tcp_socket_name)
            continue;
        if (s.nx_tcp_socket_state == NX_TCP_CLOSED || s.nx_tcp_socket_state == NX_TCP_LISTEN_STATE)
            return true;
        if (NxIdleFor(now, r.*last_request, grace) &&
            (!oldest || now - r.*last_request > now - oldest->*last_request))
            oldest = &r;
    }
    if (!oldest)
        return false;
    drop(&(oldest->*sock));
    return true;
}

// Drops, through `drop`, every established connection of a pool idle for more than `limit` ms.
// `now` is read after the pass served the pool, so that no request it took lies after it.
template <class Record, size_t N>
void NxDropIdle(Record (&records)[N], NX_TCP_SOCKET Record::*sock, uint32_t Record::*last_request, uint32_t now,
                uint32_t limit, NxTcpCallback drop)
{
    for (Record& r : records) {
        NX_TCP_SOCKET& s = r.*sock;
        if (s.nx_tcp_socket_name && s.nx_tcp_socket_state == NX_TCP_ESTABLISHED &&
            NxIdleFor(now, r.*last_request, limit))
            drop(&s);
    }
}

// Keeps one record of a pool listening on `port`: when none listens, the first closed record
// does (the very first time with a listen of no queue and `accept`, later by relistening; a
// record whose relisten finds the port bound is given back). NX_SUCCESS while one listens.
template <class Record, size_t N>
unsigned NxListenOne(NX_IP* ip, unsigned port, Record (&records)[N], NX_TCP_SOCKET Record::*sock, uint8_t& listened,
                     NxTcpListenCallback accept)
{
    for (Record& r : records)
        if ((r.*sock).nx_tcp_socket_name && (r.*sock).nx_tcp_socket_state == NX_TCP_LISTEN_STATE)
            return NX_SUCCESS;
    for (Record& r : records) {
        NX_TCP_SOCKET& s = r.*sock;
        if (!s.nx_tcp_socket_name || s.nx_tcp_socket_state != NX_TCP_CLOSED)
            continue;
        if (!listened) {
            const unsigned st = _nx_tcp_server_socket_listen(ip, port, &s, 0, accept);
            if (st != NX_SUCCESS) {
                // A listen that failed half way must not leave the record bound for the next try.
                _nx_tcp_socket_delete(&s);
                return st;
            }
            listened = 1;
            return NX_SUCCESS;
        }
        const unsigned st = _nx_tcp_server_socket_relisten(ip, port, &s);
        if (st == NX_ALREADY_BOUND) {
            _nx_tcp_server_socket_unaccept(&s);
            continue;
        }
        if (st != NX_SUCCESS && !s.nx_tcp_listen_callback) {
            // The port's last holder went: this record listens alone, with the pool's callback.
            _nx_tcp_socket_delete(&s);
            const unsigned again = _nx_tcp_server_socket_listen(ip, port, &s, 0, accept);
            if (again != NX_SUCCESS)
                _nx_tcp_socket_delete(&s);
            return again;
        }
        return st;
    }
    return NX_NOT_SUCCESSFUL;
}
