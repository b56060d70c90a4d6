/*
 * Maps a socket-record API onto Linux sockets for a simulated board. TCP and UDP records each own
 * a non-blocking descriptor, packets come from a fixed pool carved out of one byte array, and TCP
 * records that need later work sit in the ConnSock slots. A record is created and bound before it
 * connects, listens, sends or receives, and none of these calls blocks. EnetThread is where
 * watched records move on: each call polls them all once with zero wait, completes connects,
 * flushes data a send left behind, resets refused connections and runs the receive, disconnect and
 * listen callbacks. Server records of one port may share one listening descriptor.
 */
#include "net/nx_api.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Control block of the one shared pool; MakeIp makes it the default pool of every interface, and
// PoolOf falls back to it.
NX_PACKET_POOL EnetPacketPoolCtrl;
// Backing store that _nx_packet_pool_create carves into header-plus-payload entries; aligned so
// that each NX_PACKET header placed in it is addressable.
alignas(4) uint8_t EnetPacketPool[ENET_PACKET_POOL_BYTES];
// Records the poll visits; a null slot is free. A record enters when it listens, starts a connect
// or keeps unsent data, and leaves when it is deleted or its descriptor turns out closed.
NX_TCP_SOCKET* ConnSock[CONN_SOCK_SLOTS];

namespace {

// Builds one interface record: -1 marks that it has no ping descriptor, and every interface takes
// its packets from the shared pool.
NX_IP MakeIp(uint32_t index, const char* name)
{
    NX_IP ip {};
    ip.nx_ip_index = index;
    ip.nx_ip_name = name;
    ip.nx_ip_ping_fd = -1;
    ip.nx_ip_default_packet_pool = &EnetPacketPoolCtrl;
    return ip;
}

}  // namespace

// The interfaces by index. Their names are what BindToDevice passes to SO_BINDTODEVICE, so each
// must match a system interface name.
NX_IP Enet_IpInstance[NX_IP_COUNT] = {MakeIp(0, "eth0"), MakeIp(1, "eth1"), MakeIp(2, "mlan0"), MakeIp(3, "uap0")};

namespace {

// Each pool entry begins with this header; payload offsets inside a packet count from the entry's
// start, so the first payload byte is at kHeader.
constexpr uint32_t kHeader = sizeof(NX_PACKET);
// Used both as the listen() backlog and as the most pending connections ResetPending drains in one
// pass.
constexpr int kListenBacklog = 16;
// MSS a new record reports until Mss reads the real value from an established connection.
constexpr uint32_t kInitialMss = 1536;

// F_GETFD fails on a descriptor number that is not open, so this tells a closed record apart
// before a send or receive.
bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// No record may hold descriptor 0. The socket the system numbered 0 is kept open for an unconnected
// one, so the number is not handed out again at once; an accepted connection is closed, or its
// peer would never see the hang-up.
int AvoidZero(int fd, bool keep_zero)
{
    if (fd != 0)
        return fd;
    const int dup = fcntl(0, F_DUPFD_CLOEXEC, 1);
    if (!keep_zero || dup < 0)
        close(0);
    return dup;
}

// Takes address and port in host order and converts both to network order for the system calls.
sockaddr_in Inet(uint32_t address, unsigned port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool SetInt(int fd, int level, int name, int value) { return setsockopt(fd, level, name, &value, sizeof value) == 0; }

bool BindToDevice(int fd, const NX_IP* ip)
{
    // A record without an interface, or an interface without a name, is bound with an empty name
    // rather than failing.
    const char* name = ip && ip->nx_ip_name ? ip->nx_ip_name : "";
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(strlen(name))) == 0;
}

// Every descriptor is non-blocking and close-on-exec from its birth: the simulated board restarts
// the program in place with exec, which must not inherit connections.
int NewSocket(int type)
{
    const int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? -1 : AvoidZero(fd, true);
}

// Reads the segment size the system chose for the connection; when the call fails or reports 0 the
// caller's earlier value stands.
uint32_t Mss(int fd, uint32_t fallback)
{
    int mss = 0;
    socklen_t len = sizeof mss;
    if (getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) == 0 && mss > 0)
        return static_cast<uint32_t>(mss);
    return fallback;
}

// Zero-time poll of one descriptor; returns 0 both when nothing is ready and when poll fails.
short Revents(int fd, short events)
{
    pollfd p {fd, events, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

// Records with no interface, or an interface without a pool, receive into the shared pool.
NX_PACKET_POOL* PoolOf(const NX_IP* ip)
{
    return ip && ip->nx_ip_default_packet_pool ? ip->nx_ip_default_packet_pool : &EnetPacketPoolCtrl;
}

// ---- ConnSock ----

int ConnSockFind(const NX_TCP_SOCKET* s)
{
    // Passing nullptr finds the first free slot.
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i)
        if (ConnSock[i] == s)
            return i;
    return -1;
}

// A record already present keeps its one slot, so the poll never visits it twice in a pass.
bool ConnSockHasRoom(const NX_TCP_SOCKET* s) { return ConnSockFind(s) >= 0 || ConnSockFind(nullptr) >= 0; }

// Idempotent: a record already present is not entered a second time, and false means every slot is
// taken.
bool ConnSockEnter(NX_TCP_SOCKET* s)
{
    if (ConnSockFind(s) >= 0)
        return true;
    const int i = ConnSockFind(nullptr);
    if (i < 0)
        return false;
    ConnSock[i] = s;
    return true;
}

// Clears every slot holding the record, so a stale duplicate cannot outlive a delete.
void ConnSockRemove(const NX_TCP_SOCKET* s)
{
    for (NX_TCP_SOCKET*& slot : ConnSock)
        if (slot == s)
            slot = nullptr;
}

// Another server record of the same interface and port that listens on the same descriptor.
NX_TCP_SOCKET* SharingRecord(const NX_TCP_SOCKET* s, const NX_IP* ip, unsigned port, int fd)
{
    // fd < 0 matches any open descriptor, which relisten uses to find a record to share with;
    // delete passes its own descriptor to learn whether someone else still needs it.
    for (NX_TCP_SOCKET* o : ConnSock)
        if (o && o != s && o->nx_tcp_socket_client_type == 0 && o->nx_tcp_socket_ip_ptr == ip &&
            o->nx_tcp_socket_port == port && o->nx_tcp_socket_fd != -1 && (fd < 0 || o->nx_tcp_socket_fd == fd))
            return o;
    return nullptr;
}

// The kept rest of a partial send goes back to the pool; the record is then writable again from
// the send side.
void DropUnsent(NX_TCP_SOCKET* s)
{
    if (s->nx_tcp_socket_unsent)
        _nx_packet_release(s->nx_tcp_socket_unsent);
    s->nx_tcp_socket_unsent = nullptr;
}

// A client record talks on its own descriptor; a server record talks on the connection it
// accepted, which is -1 while it only listens.
int DataFd(const NX_TCP_SOCKET* s)
{
    return s->nx_tcp_socket_client_type ? s->nx_tcp_socket_fd : s->nx_tcp_socket_accepted_fd;
}

// Hands over as much of the kept rest as the system takes now; false when the connection failed.
bool FlushUnsent(NX_TCP_SOCKET* s)
{
    NX_PACKET* p = s->nx_tcp_socket_unsent;
    if (!p)
        return true;
    // Example: 100 bytes kept and the system takes 60; the read position moves 60 bytes on and 40
    // remain for the next pass.
    const ssize_t n = send(DataFd(s), NxPacketRead(p), p->nx_packet_length, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Only a real error ends the connection's kept data; a full system buffer leaves it for a
    // later pass.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        DropUnsent(s);
        return false;
    }
    if (n > 0) {
        p->nx_packet_prepend_offset += static_cast<uint32_t>(n);
        p->nx_packet_length -= static_cast<uint32_t>(n);
    }
    if (p->nx_packet_length == 0)
        DropUnsent(s);
    return true;
}

// Scans the ring from the first packet for a free one, so a release anywhere is found again.
NX_PACKET* TakeFreePacket(NX_PACKET_POOL* pool)
{
    if (!pool || !pool->nx_packet_pool_first)
        return nullptr;
    NX_PACKET* p = pool->nx_packet_pool_first;
    uint32_t i = 0;
    for (; i < pool->nx_packet_pool_total; ++i, p = NxPacketNext(p))
        if (p->nx_packet_state == NX_PACKET_FREE)
            break;
    // available is set to total minus the position of the first free packet found, and 0 when the
    // scan reaches the end.
    pool->nx_packet_pool_available = pool->nx_packet_pool_total - i;
    if (i == pool->nx_packet_pool_total)
        return nullptr;
    p->nx_packet_state = NX_PACKET_ALLOCATED;
    p->nx_packet_length = 0;
    // A fresh packet is empty: its write position returns to its read position, which release left
    // at the payload start.
    p->nx_packet_append_offset = p->nx_packet_prepend_offset;
    return p;
}

// Checks come before any change: a record that is open, bound or without a ConnSock slot is
// refused untouched.
unsigned ListenAlone(unsigned port, NX_TCP_SOCKET* s, NxTcpListenCallback listen_cb, uint32_t queue)
{
    if (s->nx_tcp_socket_state != NX_TCP_CLOSED)
        return NX_NOT_CLOSED;
    if (s->nx_tcp_socket_bound)
        return NX_ALREADY_BOUND;
    if (!ConnSockHasRoom(s))
        return NX_NOT_SUCCESSFUL;
    // Binding through the client path also re-creates the descriptor if the record has none.
    if (_nx_tcp_client_socket_bind(s, port, 0) != NX_SUCCESS)
        return NX_NOT_BOUND;
    if (listen(s->nx_tcp_socket_fd, kListenBacklog) != 0)
        return NX_NOT_SUCCESSFUL;
    s->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
    s->nx_tcp_socket_listen_queue_size = queue;
    // client_type 0 marks a server record, which DataFd, SharingRecord and delete treat
    // differently.
    s->nx_tcp_socket_client_type = 0;
    // A null callback keeps the one the record already has, which relisten relies on.
    if (listen_cb)
        s->nx_tcp_listen_callback = listen_cb;
    ConnSockEnter(s);
    return NX_SUCCESS;
}

// What one zero-time poll of a watched connection asks for: input, room to write, hang-up.
constexpr short kEstablishedEvents = POLLIN | POLLOUT | POLLRDHUP | POLLPRI;

// r: the connection's events from this pass's poll. True when a callback ran.
bool PollEstablished(NX_TCP_SOCKET* s, short r)
{
    // A server record with no accepted connection has nothing to poll here.
    const int fd = DataFd(s);
    if (fd < 0)
        return false;
    // Flushing comes first so that a receive callback sees the kept rest already handed over where
    // the system took it.
    const bool flushed = FlushUnsent(s);
    // Input with a receive callback wins the pass: the callback runs and the writable and hang-up
    // checks wait for the next pass.
    if (s->nx_tcp_receive_callback && (r & POLLIN)) {
        int waiting = 0;
        // POLLIN is also raised at end of stream; only bytes actually waiting fire the callback,
        // so a hang-up falls through to the disconnect branch.
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            s->nx_tcp_socket_data_pending = 1;
            s->nx_tcp_receive_callback(s);
            return true;
        }
    }
    // Writable only when nothing is kept back and the system reports room; send_status 2 is what
    // the record reports while it is not.
    const bool writable = flushed && !s->nx_tcp_socket_unsent && (r & POLLOUT);
    s->nx_tcp_socket_tx_ready = writable ? 1 : 0;
    s->nx_tcp_socket_send_status = writable ? 0 : 2;
    if (r & (POLLRDHUP | POLLHUP)) {
        // The state change happens even without a disconnect callback, so the owner can see the
        // hang-up by polling the state.
        s->nx_tcp_socket_state = NX_TCP_CLOSE_WAIT;
        if (s->nx_tcp_disconnect_callback) {
            s->nx_tcp_disconnect_callback(s);
            return true;
        }
    }
    return false;
}

// A port listened on without a queue takes no connection while none of its records listens: a
// request that finds every record busy is reset, as a stack without a listen queue answers it.
bool RefusesPending(const NX_TCP_SOCKET* s)
{
    // The record must hold both a listening descriptor and an open accepted connection, that is,
    // it is busy serving one peer.
    return s->nx_tcp_socket_client_type == 0 && s->nx_tcp_socket_listen_queue_size == 0 &&
           s->nx_tcp_socket_fd != -1 && s->nx_tcp_socket_accepted_fd != -1;
}

bool SomeoneListens(const NX_TCP_SOCKET* s)
{
    for (const NX_TCP_SOCKET* o : ConnSock)
        if (o && o != s && o->nx_tcp_socket_fd == s->nx_tcp_socket_fd && o->nx_tcp_socket_state == NX_TCP_LISTEN_STATE)
            return true;
    return false;
}

void ResetPending(int listen_fd)
{
    // Drains at most one backlog's worth per pass; a failed accept4, including "none pending",
    // stops early.
    for (int k = 0; k < kListenBacklog; ++k) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // Linger on with zero time makes close send a reset instead of an orderly close, so the
        // peer is refused at once.
        const linger reset {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
}

// One system poll per pass covers every watched record: the record's own descriptor (a closed
// one reports POLLNVAL) and, for an established server record, its accepted connection.
struct PollSnapshot {
    // Slot owner when the snapshot was taken; compared later to notice that a callback replaced
    // the slot.
    NX_TCP_SOCKET* sock;
    // Own descriptor as it was at snapshot time; -1 when the slot was empty or the record had
    // none.
    int own_fd;
    // DataFd at snapshot time, kept only for an established or close-wait record.
    int data_fd;
    int own_at;   // index into the pollfd array, -1 none
    // Index of the data descriptor's entry, -1 when it was not polled.
    int data_at;
};

}  // namespace

unsigned SetNonBlocking(int fd)
{
    // O_ASYNC is left out on purpose: with an owner ever set it would raise SIGIO, which ends the
    // program, and the poll never relies on the signal.
    const int flags = fcntl(fd, F_GETFL);
    // F_GETFL failure leaves the flags untouched; otherwise existing flags are kept and only
    // O_NONBLOCK is added.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return NX_NOT_SUCCESSFUL;
    return NX_SUCCESS;
}

// ---- Multicast ----

// One receive socket carries the joins of every consumer on the interface: a refused membership
// is reported to its caller and leaves the socket, and the groups it already hears, as they were.
unsigned _nx_igmp_multicast_join(NX_IP* ip, uint32_t group, NX_UDP_SOCKET* sock)
{
    // Membership needs an open receive socket; the interface list is left unchanged when there is
    // none.
    if (sock->nx_udp_socket_fd < 0)
        return NX_NOT_SUCCESSFUL;
    ip_mreq m {};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(ip->nx_ip_address);
    uint32_t* groups = ip->nx_ip_multicast_groups;
    // Only the first NX_MULTICAST_MAX entries are searched, whatever count says.
    uint32_t* end = groups + std::min<uint32_t>(ip->nx_ip_multicast_count, NX_MULTICAST_MAX);
    if (setsockopt(sock->nx_udp_socket_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        // A second consumer of the same group: the socket already hears it.
        if (errno != EADDRINUSE)
            return NX_NOT_SUCCESSFUL;
        // When the group is already recorded the list gets no second entry; EADDRINUSE for a group
        // not yet recorded still goes on to record it.
        if (std::find(groups, end, group) != end)
            return NX_SUCCESS;
    }
    // Past NX_MULTICAST_MAX the join still succeeds but the group is not recorded, so a later
    // leave finds nothing to remove from the list.
    if (ip->nx_ip_multicast_count < NX_MULTICAST_MAX)
        ip->nx_ip_multicast_groups[ip->nx_ip_multicast_count++] = group;
    return NX_SUCCESS;
}

unsigned _nx_igmp_multicast_leave(NX_IP* ip, uint32_t group, NX_UDP_SOCKET* sock)
{
    if (sock->nx_udp_socket_fd < 0)
        return NX_NOT_SUCCESSFUL;
    ip_mreq m {};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(ip->nx_ip_address);
    // A refused drop leaves the recorded list unchanged, so the list keeps following what the
    // socket hears.
    if (setsockopt(sock->nx_udp_socket_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0)
        return NX_NOT_SUCCESSFUL;
    uint32_t* groups = ip->nx_ip_multicast_groups;
    uint32_t* end = groups + std::min<uint32_t>(ip->nx_ip_multicast_count, NX_MULTICAST_MAX);
    uint32_t* hit = std::find(groups, end, group);
    if (hit != end) {
        // Removes the first match by shifting the later entries down one place, keeping their
        // order.
        std::copy(hit + 1, end, hit);
        --ip->nx_ip_multicast_count;
    }
    return NX_SUCCESS;
}

// ---- Packets ----

unsigned _nx_packet_pool_create(NX_PACKET_POOL* pool, const char* name, uint32_t payload_size, void* area,
                                uint32_t area_size)
{
    *pool = NX_PACKET_POOL {};
    pool->nx_packet_pool_name = name;
    pool->nx_packet_pool_start = static_cast<uint8_t*>(area);
    pool->nx_packet_pool_size = area_size;
    pool->nx_packet_pool_payload_size = payload_size;
    // Example: with a stride of 1000 bytes and an area of 10500, total is 10 and the last 500
    // bytes are never used.
    const uint32_t stride = payload_size + kHeader;
    const uint32_t total = area_size / stride;
    pool->nx_packet_pool_total = total;
    pool->nx_packet_pool_available = total;
    // An area too small for one packet leaves first null, which TakeFreePacket treats as an empty
    // pool.
    pool->nx_packet_pool_first = total ? static_cast<NX_PACKET*>(area) : nullptr;
    for (uint32_t i = 0; i < total; ++i) {
        auto* p = reinterpret_cast<NX_PACKET*>(pool->nx_packet_pool_start + i * stride);
        *p = NX_PACKET {};
        p->nx_packet_state = NX_PACKET_FREE;
        // The last packet leads back to the first, so the link is never null inside the pool.
        p->nx_packet_next_offset = i + 1 < total ? stride : static_cast<uint32_t>(-(i * stride));
        p->nx_packet_data_start_offset = kHeader;
        p->nx_packet_data_end_offset = kHeader + payload_size;
        p->nx_packet_prepend_offset = kHeader;
        p->nx_packet_append_offset = kHeader;
    }
    return NX_SUCCESS;
}

// Wait and size arguments are ignored: the call never blocks and every packet has the pool's one
// payload size.
unsigned _nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** out, uint32_t, uint32_t)
{
    *out = TakeFreePacket(pool);
    return *out ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

unsigned _nx_packet_release(NX_PACKET* p)
{
    // The packet is marked free and its read position returns to the payload start; the write
    // position is reset at the next TakeFreePacket.
    p->nx_packet_state = NX_PACKET_FREE;
    p->nx_packet_length = 0;
    p->nx_packet_queue_next = 0;
    p->nx_packet_tcp_queue_next = 0;
    p->nx_packet_prepend_offset = p->nx_packet_data_start_offset;
    return NX_SUCCESS;
}

// Data that would run past the payload end is refused whole: a shortened copy would hand a peer
// a message cut at an arbitrary byte.
unsigned _nx_packet_data_append(NX_PACKET* p, const void* data, uint32_t length, NX_PACKET_POOL*, uint32_t)
{
    if (p->nx_packet_state != NX_PACKET_ALLOCATED)
        return NX_NOT_SUCCESSFUL;
    // Example: 100 bytes of room left and 120 offered; nothing is copied and length and offsets
    // stay as they were.
    if (length > p->nx_packet_data_end_offset - p->nx_packet_append_offset)
        return NX_NOT_SUCCESSFUL;
    if (length)
        memcpy(NxPacketWrite(p), data, length);
    p->nx_packet_append_offset += length;
    p->nx_packet_length += length;
    return NX_SUCCESS;
}

unsigned _nx_packet_copy(NX_PACKET* p, NX_PACKET** out, NX_PACKET_POOL* pool, uint32_t wait)
{
    *out = nullptr;
    // An empty packet is not copied and *out stays null.
    if (p->nx_packet_length == 0)
        return NX_INVALID_PACKET;
    NX_PACKET* copy = TakeFreePacket(pool);
    if (!copy)
        return NX_NOT_SUCCESSFUL;
    // The length check catches a copy target whose pool has a smaller payload than the source.
    if (_nx_packet_data_append(copy, NxPacketRead(p), p->nx_packet_length, pool, wait) != NX_SUCCESS ||
        copy->nx_packet_length != p->nx_packet_length) {
        _nx_packet_release(copy);
        return NX_INVALID_PACKET;
    }
    *out = copy;
    return NX_SUCCESS;
}

// ---- TCP ----

unsigned _nx_tcp_socket_create(NX_IP* ip, NX_TCP_SOCKET* sock, const char* name, uint32_t tos, uint32_t fragment,
                               uint32_t ttl, uint32_t window, NxTcpCallback urgent, NxTcpCallback disconnect)
{
    // Only a record created before may be trusted beyond its name; a fresh one may hold anything.
    if (sock->nx_tcp_socket_name) {
        // A re-created record loses any kept unsent data along with its old descriptor.
        DropUnsent(sock);
        // Descriptor 0 is never closed here; AvoidZero keeps records from holding it.
        if (sock->nx_tcp_socket_fd > 0)
            close(sock->nx_tcp_socket_fd);
        sock->nx_tcp_socket_fd = -1;
    }
    // With no name the record is only being given a new descriptor, as bind does after a delete,
    // and it keeps its interface and settings.
    const NX_IP* dev = name ? ip : sock->nx_tcp_socket_ip_ptr;
    const int fd = NewSocket(SOCK_STREAM);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    // Ten-second send timeout on the descriptor; the calls here pass MSG_DONTWAIT to every send.
    const timeval send_timeout {10, 0};
    // Any option that cannot be set fails the whole create and closes the new descriptor, leaving
    // the record without one.
    if (!SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0 ||
        !BindToDevice(fd, dev) || !SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1) ||
        !SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1)) {
        close(fd);
        return NX_NOT_SUCCESSFUL;
    }
    if (name) {
        *sock = NX_TCP_SOCKET {};
        sock->nx_tcp_socket_name = name;
        sock->nx_tcp_socket_ip_ptr = ip;
        sock->nx_tcp_socket_type_of_service = tos;
        sock->nx_tcp_socket_fragment_enable = fragment & 0x4000;
        sock->nx_tcp_socket_time_to_live = ttl;
        sock->nx_tcp_socket_rx_window_default = window;
        sock->nx_tcp_socket_rx_window_current = window;
        sock->nx_tcp_socket_rx_window_last_sent = window;
        sock->nx_tcp_socket_connect_mss = kInitialMss;
        sock->nx_tcp_socket_tx_ready = 1;
        sock->nx_tcp_socket_send_status = 0;
        sock->nx_tcp_urgent_data_callback = urgent;
        sock->nx_tcp_disconnect_callback = disconnect;
    }
    sock->nx_tcp_socket_fd = fd;
    sock->nx_tcp_socket_state = NX_TCP_CLOSED;
    // Every record starts as a client; ListenAlone and relisten turn it into a server.
    sock->nx_tcp_socket_client_type = 1;
    sock->nx_tcp_socket_bound = 0;
    // The receive callback is cleared even on a re-create, so it must be set again with
    // receive_notify after each create.
    sock->nx_tcp_receive_callback = nullptr;
    sock->nx_tcp_socket_accepted_fd = -1;
    return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_bind(NX_TCP_SOCKET* sock, unsigned port, uint32_t)
{
    if (sock->nx_tcp_socket_bound)
        return NX_ALREADY_BOUND;
    // A deleted record has fd -1; binding then re-creates its descriptor from the stored
    // interface.
    if (sock->nx_tcp_socket_fd == -1 &&
        _nx_tcp_socket_create(sock->nx_tcp_socket_ip_ptr, sock, nullptr, 0, 0, 0, 0, nullptr, nullptr) != NX_SUCCESS)
        return NX_NOT_SUCCESSFUL;
    // Port 0 skips bind() and leaves the port field as it was; the system picks a port at connect
    // or listen.
    if (port != 0) {
        const sockaddr_in a = Inet(INADDR_ANY, port);
        if (bind(sock->nx_tcp_socket_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return NX_NOT_BOUND;
        sock->nx_tcp_socket_port = port;
    }
    sock->nx_tcp_socket_bound = 1;
    return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_unbind(NX_TCP_SOCKET* sock)
{
    // Unbinding only clears the flag and keeps the descriptor.
    if (sock->nx_tcp_socket_state != NX_TCP_CLOSED)
        return NX_NOT_CLOSED;
    if (!sock->nx_tcp_socket_bound)
        return NX_NOT_BOUND;
    sock->nx_tcp_socket_bound = 0;
    return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_connect(NX_TCP_SOCKET* sock, uint32_t address, unsigned port, uint32_t wait)
{
    if (!sock->nx_tcp_socket_bound)
        return NX_NOT_BOUND;
    // Repeat calls are answered from the state, so polling connect until it succeeds is allowed.
    if (sock->nx_tcp_socket_state == NX_TCP_ESTABLISHED)
        return NX_SUCCESS;
    if (sock->nx_tcp_socket_state == NX_TCP_SYN_SENT)
        return NX_IN_PROGRESS;
    if (sock->nx_tcp_socket_state != NX_TCP_CLOSED)
        return NX_NOT_CLOSED;
    // A connect the poll would have to finish needs a slot; without one it would never complete.
    if (!ConnSockHasRoom(sock))
        return NX_NOT_SUCCESSFUL;
    const sockaddr_in a = Inet(address, port);
    // The descriptor is non-blocking, so a connect to a remote peer normally returns EINPROGRESS
    // and EnetThread finishes it.
    const int rc = connect(sock->nx_tcp_socket_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int err = rc == 0 ? 0 : errno;
    // EISCONN means an earlier attempt on this descriptor already completed.
    if (err == 0 || err == EISCONN) {
        sock->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
        sock->nx_tcp_socket_client_type = 1;
        sock->nx_tcp_socket_connect_ip = address;
        sock->nx_tcp_socket_connect_port = port;
        return NX_SUCCESS;
    }
    if (err != EINPROGRESS && err != EALREADY)
        return NX_NOT_CONNECTED;
    sock->nx_tcp_socket_connect_ip = address;
    sock->nx_tcp_socket_connect_port = port;
    sock->nx_tcp_socket_client_type = 1;
    sock->nx_tcp_socket_state = NX_TCP_SYN_SENT;
    // Cannot fail here, as room was checked above.
    ConnSockEnter(sock);
    if (wait == 0)
        return NX_IN_PROGRESS;
    // With a nonzero wait the record is marked established at once, before the poll has confirmed
    // the handshake.
    sock->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
    return NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_listen(NX_IP*, unsigned port, NX_TCP_SOCKET* sock, unsigned queue,
                                      NxTcpListenCallback listen_cb)
{
    return ListenAlone(port, sock, listen_cb, queue);
}

unsigned _nx_tcp_server_socket_relisten(NX_IP*, unsigned port, NX_TCP_SOCKET* sock)
{
    if (sock->nx_tcp_socket_state != NX_TCP_CLOSED)
        return NX_NOT_CLOSED;
    if (!ConnSockHasRoom(sock))
        return NX_NOT_SUCCESSFUL;
    // When another server record already listens on this interface and port, this record joins its
    // descriptor instead of binding a second one.
    if (NX_TCP_SOCKET* other = SharingRecord(sock, sock->nx_tcp_socket_ip_ptr, port, -1)) {
        // Its own descriptor is closed before being replaced, unless it already is the shared one.
        if (sock->nx_tcp_socket_fd != -1 && sock->nx_tcp_socket_fd != other->nx_tcp_socket_fd)
            close(sock->nx_tcp_socket_fd);
        sock->nx_tcp_socket_port = port;
        sock->nx_tcp_socket_fd = other->nx_tcp_socket_fd;
        sock->nx_tcp_socket_bound = 1;
        sock->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
        // Copies the sharer's callback and queue size, so every record of the port acts alike.
        sock->nx_tcp_listen_callback = other->nx_tcp_listen_callback;
        sock->nx_tcp_socket_listen_queue_size = other->nx_tcp_socket_listen_queue_size;
        sock->nx_tcp_socket_client_type = 0;
        ConnSockEnter(sock);
        return NX_SUCCESS;
    }
    // Success also needs a listen callback the record already held, as ListenAlone is given none
    // here.
    if (ListenAlone(port, sock, nullptr, sock->nx_tcp_socket_listen_queue_size) != NX_SUCCESS ||
        !sock->nx_tcp_listen_callback)
        return NX_NOT_SUCCESSFUL;
    return NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_accept(NX_TCP_SOCKET* sock, uint32_t wait)
{
    if (sock->nx_tcp_socket_state != NX_TCP_LISTEN_STATE)
        return NX_NOT_LISTEN_STATE;
    sockaddr_in peer {};
    socklen_t len = sizeof peer;
    // Non-blocking: with nothing pending accept4 fails and the call returns NX_NOT_SUCCESSFUL; the
    // wait argument does not change that.
    int fd = accept4(sock->nx_tcp_socket_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        fd = AvoidZero(fd, false);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    // The MSS of the new connection replaces the value kept from the record's earlier one.
    sock->nx_tcp_socket_connect_mss = Mss(fd, sock->nx_tcp_socket_connect_mss);
    sock->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
    sock->nx_tcp_socket_accepted_fd = fd;
    sock->nx_tcp_socket_connect_ip = ntohl(peer.sin_addr.s_addr);
    sock->nx_tcp_socket_connect_port = ntohs(peer.sin_port);
    // Zero wait reports NX_IN_PROGRESS although the record is already established and the
    // connection usable.
    return wait == 0 ? NX_IN_PROGRESS : NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* sock)
{
    // Only a server record holding an accepted connection can unaccept.
    if (sock->nx_tcp_socket_accepted_fd == -1)
        return NX_NOT_SUCCESSFUL;
    DropUnsent(sock);
    close(sock->nx_tcp_socket_accepted_fd);
    sock->nx_tcp_socket_accepted_fd = -1;
    if (sock->nx_tcp_socket_state != NX_TCP_CLOSED)
        sock->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
    return NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_unlisten(NX_IP* ip, unsigned port)
{
    // Deletes every server record of the interface and port; the shared listening descriptor is
    // closed by the last of them, since each earlier one still finds a sharer.
    for (NX_TCP_SOCKET* s : ConnSock)
        if (s && s->nx_tcp_socket_client_type == 0 && s->nx_tcp_socket_ip_ptr == ip && s->nx_tcp_socket_port == port)
            _nx_tcp_socket_delete(s);
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_send(NX_TCP_SOCKET* sock, NX_PACKET* p, uint32_t)
{
    // A packet not allocated is left alone; in every other case the packet is consumed, whether
    // sent, kept or released.
    if (p->nx_packet_state != NX_PACKET_ALLOCATED)
        return NX_INVALID_PACKET;
    unsigned refusal = NX_SUCCESS;
    if (!sock->nx_tcp_socket_bound)
        refusal = NX_NOT_BOUND;
    else if (sock->nx_tcp_socket_state != NX_TCP_ESTABLISHED)
        refusal = NX_NOT_CONNECTED;
    else if (!sock->nx_tcp_socket_tx_ready || sock->nx_tcp_socket_unsent)
        refusal = NX_WINDOW_OVERFLOW;
    const int fd = DataFd(sock);
    // A closed descriptor releases the packet and still returns NX_SUCCESS when no other refusal
    // applied.
    if (refusal != NX_SUCCESS || !IsOpen(fd)) {
        _nx_packet_release(p);
        return refusal;
    }
    const ssize_t n = send(fd, NxPacketRead(p), p->nx_packet_length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        _nx_packet_release(p);
        return NX_NOT_SUCCESSFUL;
    }
    if (static_cast<uint32_t>(n) < p->nx_packet_length) {
        // The rest waits in the record for the poll; until it is gone the record reports "not
        // writable", so the owner sends nothing that could overtake it.
        if (!ConnSockEnter(sock)) {
            _nx_packet_release(p);
            return NX_NOT_SUCCESSFUL;
        }
        // Example: 1000 bytes offered, 600 taken; the packet now starts 600 bytes on with length
        // 400 and stays in the record.
        p->nx_packet_prepend_offset += static_cast<uint32_t>(n);
        p->nx_packet_length -= static_cast<uint32_t>(n);
        sock->nx_tcp_socket_unsent = p;
        sock->nx_tcp_socket_tx_ready = 0;
        sock->nx_tcp_socket_send_status = 2;
    } else {
        _nx_packet_release(p);
    }
    // Counts one sent packet per call whether it went out whole or in part.
    if (sock->nx_tcp_socket_ip_ptr)
        ++sock->nx_tcp_socket_ip_ptr->nx_ip_total_packets_sent;
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_receive(NX_TCP_SOCKET* sock, NX_PACKET** out, uint32_t)
{
    *out = nullptr;
    if (!sock->nx_tcp_socket_bound)
        return NX_NOT_BOUND;
    // A packet is taken before reading so the bytes can go straight into it.
    NX_PACKET* p = TakeFreePacket(PoolOf(sock->nx_tcp_socket_ip_ptr));
    if (!p)
        return NX_NO_PACKET;
    const int fd = DataFd(sock);
    // At most NX_RECEIVE_MAX bytes and no more than the packet's payload room, so one call may
    // return only part of what is waiting.
    const uint32_t room = std::min<uint32_t>(NX_RECEIVE_MAX, p->nx_packet_data_end_offset - p->nx_packet_prepend_offset);
    const ssize_t n = IsOpen(fd) ? recv(fd, NxPacketRead(p), room, MSG_DONTWAIT) : -1;
    // Zero, which the system returns when the peer has closed, is treated like "nothing waiting".
    if (n <= 0) {
        _nx_packet_release(p);
        return NX_NO_PACKET;
    }
    p->nx_packet_length = static_cast<uint32_t>(n);
    p->nx_packet_append_offset = p->nx_packet_prepend_offset + static_cast<uint32_t>(n);
    // Clears the flag PollEstablished sets before calling the receive callback.
    sock->nx_tcp_socket_data_pending = 0;
    if (sock->nx_tcp_socket_ip_ptr)
        ++sock->nx_tcp_socket_ip_ptr->nx_ip_total_packets_received;
    *out = p;
    return NX_SUCCESS;
}

// Disconnect and delete are the same: both close the connection at once and drop kept data.
unsigned _nx_tcp_socket_disconnect(NX_TCP_SOCKET* sock, uint32_t) { return _nx_tcp_socket_delete(sock); }

unsigned _nx_tcp_socket_delete(NX_TCP_SOCKET* sock)
{
    // A record without a descriptor is already deleted; the call is then a no-op.
    if (sock->nx_tcp_socket_fd == -1)
        return NX_SUCCESS;
    DropUnsent(sock);
    if (sock->nx_tcp_socket_client_type) {
        close(sock->nx_tcp_socket_fd);
    } else {
        // Asked before closing anything: another record still listening on the descriptor keeps it
        // open.
        const bool shared = SharingRecord(sock, sock->nx_tcp_socket_ip_ptr, sock->nx_tcp_socket_port,
                                          sock->nx_tcp_socket_fd) != nullptr;
        if (sock->nx_tcp_socket_accepted_fd != -1)
            close(sock->nx_tcp_socket_accepted_fd);
        sock->nx_tcp_socket_accepted_fd = -1;
        if (!shared)
            close(sock->nx_tcp_socket_fd);
    }
    ConnSockRemove(sock);
    sock->nx_tcp_socket_state = NX_TCP_CLOSED;
    // The record stays named, so a later create or bind can re-create it from its stored settings.
    sock->nx_tcp_socket_fd = -1;
    sock->nx_tcp_socket_bound = 0;
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_receive_notify(NX_TCP_SOCKET* sock, NxTcpCallback receive)
{
    // Read by PollEstablished, which only fires it when bytes are waiting.
    sock->nx_tcp_receive_callback = receive;
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_transmit_configure(NX_TCP_SOCKET*, uint32_t, uint32_t, uint32_t, uint32_t)
{
    // Transmit settings have no effect on these sockets; the call only reports success.
    return NX_SUCCESS;
}

// ---- UDP ----

unsigned _nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* sock, const char* name, uint32_t tos, uint32_t fragment,
                               uint32_t ttl, uint32_t queue_max)
{
    // Unlike the TCP path, only a named record with a positive descriptor is closed first.
    if (sock->nx_udp_socket_name && sock->nx_udp_socket_fd > 0) {
        close(sock->nx_udp_socket_fd);
        sock->nx_udp_socket_fd = -1;
    }
    // Same as TCP: with no name only the descriptor is renewed and the stored settings stay.
    const NX_IP* dev = name ? ip : sock->nx_udp_socket_ip_ptr;
    const int fd = NewSocket(SOCK_DGRAM);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    if (!SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !BindToDevice(fd, dev)) {
        close(fd);
        return NX_NOT_SUCCESSFUL;
    }
    if (name) {
        *sock = NX_UDP_SOCKET {};
        sock->nx_udp_socket_name = name;
        sock->nx_udp_socket_ip_ptr = ip;
        sock->nx_udp_socket_type_of_service = tos;
        sock->nx_udp_socket_time_to_live = ttl;
        sock->nx_udp_socket_fragment_enable = fragment & 0x4000;
        sock->nx_udp_socket_queue_maximum = queue_max;
    }
    sock->nx_udp_socket_fd = fd;
    sock->nx_udp_socket_bound = 0;
    return NX_SUCCESS;
}

unsigned _nx_udp_socket_bind(NX_UDP_SOCKET* sock, unsigned port, uint32_t)
{
    if (sock->nx_udp_socket_bound)
        return NX_ALREADY_BOUND;
    if (sock->nx_udp_socket_fd == -1 &&
        _nx_udp_socket_create(sock->nx_udp_socket_ip_ptr, sock, nullptr, 0, 0, 0, 0) != NX_SUCCESS)
        return NX_NOT_SUCCESSFUL;
    // Port 0 leaves the socket unbound until its first sendto, when the system picks a port.
    if (port != 0) {
        const sockaddr_in a = Inet(INADDR_ANY, port);
        if (bind(sock->nx_udp_socket_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return NX_NOT_BOUND;
        sock->nx_udp_socket_port = port;
    }
    sock->nx_udp_socket_bound = 1;
    return NX_SUCCESS;
}

unsigned _nx_udp_socket_unbind(NX_UDP_SOCKET* sock)
{
    if (!sock->nx_udp_socket_bound)
        return NX_NOT_BOUND;
    sock->nx_udp_socket_bound = 0;
    return NX_SUCCESS;
}

unsigned _nx_udp_socket_send(NX_UDP_SOCKET* sock, NX_PACKET* p, uint32_t address, unsigned port)
{
    if (p->nx_packet_state != NX_PACKET_ALLOCATED)
        return NX_INVALID_PACKET;
    // An unbound record releases the packet, so the caller must not reuse it.
    if (!sock->nx_udp_socket_bound) {
        _nx_packet_release(p);
        return NX_NOT_BOUND;
    }
    const sockaddr_in a = Inet(address, port);
    const ssize_t n = sendto(sock->nx_udp_socket_fd, NxPacketRead(p), p->nx_packet_length, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a);
    // Released whether or not sendto succeeded; datagrams are never kept back.
    _nx_packet_release(p);
    if (n < 0)
        return NX_NOT_SUCCESSFUL;
    if (sock->nx_udp_socket_ip_ptr)
        ++sock->nx_udp_socket_ip_ptr->nx_ip_total_packets_sent;
    return NX_SUCCESS;
}

unsigned _nx_udp_socket_receive_port_detail(NX_UDP_SOCKET* sock, NX_PACKET** out, uint32_t* address,
                                            unsigned* port)
{
    *out = nullptr;
    if (!sock->nx_udp_socket_bound)
        return NX_NOT_BOUND;
    NX_PACKET* p = TakeFreePacket(PoolOf(sock->nx_udp_socket_ip_ptr));
    if (!p)
        return NX_NO_PACKET;
    sockaddr_in from {};
    socklen_t len = sizeof from;
    const uint32_t room = std::min<uint32_t>(NX_RECEIVE_MAX, p->nx_packet_data_end_offset - p->nx_packet_prepend_offset);
    // A closed descriptor reads as "no packet" rather than an error.
    const ssize_t n = IsOpen(sock->nx_udp_socket_fd)
                          ? recvfrom(sock->nx_udp_socket_fd, NxPacketRead(p), room, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len)
                          : -1;
    // Unlike TCP, a zero-byte datagram is a real message and is delivered with length 0.
    if (n < 0) {
        _nx_packet_release(p);
        return NX_NO_PACKET;
    }
    // The write position stays at the read position: readers of a datagram go by its length.
    p->nx_packet_length = static_cast<uint32_t>(n);
    if (sock->nx_udp_socket_ip_ptr)
        ++sock->nx_udp_socket_ip_ptr->nx_ip_total_packets_received;
    // Peer address and port come back in host order; either output may be null.
    if (address)
        *address = ntohl(from.sin_addr.s_addr);
    if (port)
        *port = ntohs(from.sin_port);
    *out = p;
    return NX_SUCCESS;
}

unsigned _nx_udp_socket_receive(NX_UDP_SOCKET* sock, NX_PACKET** out, uint32_t)
{
    return _nx_udp_socket_receive_port_detail(sock, out, nullptr, nullptr);
}

unsigned _nx_udp_socket_delete(NX_UDP_SOCKET* sock)
{
    // Records whose descriptor is already -1 are not closed again, so a repeated delete is
    // harmless.
    if (sock->nx_udp_socket_fd != -1)
        close(sock->nx_udp_socket_fd);
    sock->nx_udp_socket_bound = 0;
    sock->nx_udp_socket_fd = -1;
    return NX_SUCCESS;
}

// ---- Poll ----

void EnetThread(uint32_t)
{
    // Two entries per slot at most: the record's own descriptor and, for an established record,
    // its data connection.
    static pollfd fds[2 * CONN_SOCK_SLOTS];
    static PollSnapshot snap[CONN_SOCK_SLOTS];
    nfds_t n = 0;
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i) {
        NX_TCP_SOCKET* s = ConnSock[i];
        PollSnapshot& p = snap[i];
        // Every snapshot is reset each pass, so a slot emptied since the last pass cannot be
        // mistaken for fresh.
        p = {s, -1, -1, -1, -1};
        if (!s || s->nx_tcp_socket_fd == -1)
            continue;
        p.own_fd = s->nx_tcp_socket_fd;
        p.own_at = static_cast<int>(n);
        const bool listening = s->nx_tcp_socket_state == NX_TCP_LISTEN_STATE;
        const bool established =
            s->nx_tcp_socket_state == NX_TCP_ESTABLISHED || s->nx_tcp_socket_state == NX_TCP_CLOSE_WAIT;
        const bool refusing = established && RefusesPending(s);
        // A connecting record is polled with no events; poll still reports POLLNVAL for it, which
        // is all the second pass reads from its entry.
        fds[n++] = {p.own_fd, static_cast<short>(listening ? POLLIN | POLLPRI | POLLOUT : refusing ? POLLIN : 0), 0};
        if (established && DataFd(s) >= 0) {
            p.data_fd = DataFd(s);
            p.data_at = static_cast<int>(n);
            fds[n++] = {p.data_fd, kEstablishedEvents, 0};
        }
    }
    // A failed poll clears every result, so the pass still runs and each record is handled with no
    // events reported.
    if (n && poll(fds, n, 0) < 0)
        for (nfds_t k = 0; k < n; ++k)
            fds[k].revents = 0;

    bool called = false;  // a callback ran earlier in this pass
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i) {
        NX_TCP_SOCKET*& slot = ConnSock[i];
        NX_TCP_SOCKET* s = slot;
        if (!s)
            continue;
        // A callback earlier in this pass may have changed this slot: then it is asked on its own.
        const PollSnapshot& p = snap[i];
        // Fresh means the slot still holds the record and descriptor polled above; otherwise its
        // events are stale and the record is asked again.
        const bool fresh = p.sock == s && p.own_fd == s->nx_tcp_socket_fd && p.own_at >= 0;
        if (s->nx_tcp_socket_fd == -1 ||
            (fresh ? (fds[p.own_at].revents & POLLNVAL) : fcntl(s->nx_tcp_socket_fd, F_GETFL) == -1)) {
            slot = nullptr;
            continue;
        }
        switch (s->nx_tcp_socket_state) {
        case NX_TCP_SYN_SENT: {
            // Starts nonzero so that a failed getsockopt never looks like a finished connect.
            int err = 1;
            socklen_t len = sizeof err;
            sockaddr_in peer {};
            socklen_t plen = sizeof peer;
            // A connect still under way leaves the record in SYN_SENT; getpeername succeeds only
            // once the peer is connected.
            if (getsockopt(s->nx_tcp_socket_fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
                getpeername(s->nx_tcp_socket_fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
                s->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
                s->nx_tcp_socket_connect_mss = Mss(s->nx_tcp_socket_fd, s->nx_tcp_socket_connect_mss);
            }
            break;
        }
        // A record whose peer hung up stays watched, so its owner hears of it every pass until it
        // deletes, disconnects or unaccepts.
        case NX_TCP_ESTABLISHED:
        case NX_TCP_CLOSE_WAIT: {
            // Only the data descriptor polled this pass may be read from the snapshot; a new
            // accepted connection is asked on its own.
            const bool same = fresh && p.data_at >= 0 && p.data_fd == DataFd(s);
            // A busy server record with a connection pending on a port without a queue resets it,
            // unless another record of the port still listens and can take it.
            if (fresh && (fds[p.own_at].revents & POLLIN) && RefusesPending(s) && !SomeoneListens(s))
                ResetPending(s->nx_tcp_socket_fd);
            called |= PollEstablished(s, same ? fds[p.data_at].revents : Revents(DataFd(s), kEstablishedEvents));
            break;
        }
        case NX_TCP_LISTEN_STATE: {
            // Records share a listening descriptor: an earlier callback may have accepted the
            // connection the pass saw pending, so a pending one is then asked for again.
            const bool same = fresh && fds[p.own_at].events != 0 && !(called && (fds[p.own_at].revents & POLLIN));
            const short r = same ? fds[p.own_at].revents : Revents(s->nx_tcp_socket_fd, POLLIN | POLLPRI | POLLOUT);
            if (r & POLLIN) {
                // Set to 1 to mark that a connection waits; the listen callback is then told the
                // record's own port.
                s->nx_tcp_socket_connect_port = 1;
                if (s->nx_tcp_listen_callback) {
                    s->nx_tcp_listen_callback(s, s->nx_tcp_socket_port);
                    // Later listening records of a shared descriptor ask again, as this callback
                    // may have taken the pending connection.
                    called = true;
                }
            }
            break;
        }
        default:
            break;
        }
    }
}
