#include "board/rtos/nx_api.h"

#include "board/board_net.h"
#include "board/board_time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

NX_PACKET_POOL EnetPacketPoolCtrl;
alignas(4) uint8_t EnetPacketPool[ENET_PACKET_POOL_BYTES];
NX_TCP_SOCKET* ConnSock[CONN_SOCK_SLOTS];
int NxPollReports;
int NxTcpReports;

namespace {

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

namespace {
constexpr const char* kIpNames[NX_IP_COUNT] = {"eth0", "eth1", "mlan0", "uap0"};
}  // namespace

NX_IP Enet_IpInstance[NX_IP_COUNT] = {MakeIp(0, kIpNames[0]), MakeIp(1, kIpNames[1]), MakeIp(2, kIpNames[2]),
                                      MakeIp(3, kIpNames[3])};

namespace {

constexpr uint32_t kHeader = sizeof(NX_PACKET);
constexpr int kListenBacklog = 16;
constexpr uint32_t kInitialMss = 1536;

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

uint32_t Mss(int fd, uint32_t fallback)
{
    int mss = 0;
    socklen_t len = sizeof mss;
    if (getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) == 0 && mss > 0)
        return static_cast<uint32_t>(mss);
    return fallback;
}

short Revents(int fd, short events)
{
    pollfd p {fd, events, 0};
    return poll(&p, 1, 0) == 1 ? p.revents : 0;
}

NX_PACKET_POOL* PoolOf(const NX_IP* ip)
{
    return ip && ip->nx_ip_default_packet_pool ? ip->nx_ip_default_packet_pool : &EnetPacketPoolCtrl;
}

// ---- ConnSock and the readiness set ----
//
// One epoll set covers every watched descriptor, and the poll asks it once per pass with a
// time-out of 0, so a pass costs what its sockets have to do rather than how many are open. The
// operations keep the set in step with ConnSock: a listening descriptor (shared by the records
// that relisten on it) is asked for pending connections while one of its records listens; a
// connection for input and hang-up, and for room to write only while something waits for it (a
// connect in progress, a kept rest of a send): an idle connection is always writable and would
// be reported in every pass. Input and hang-up are level-triggered, so a record whose owner
// leaves data waiting, or has not given up a hung-up connection, is reported again next pass.

// A descriptor of the socket operations (a datagram socket) or one read outside them (the CAN
// bus, a serial port): reports of the latter concern no Ethernet service.
enum WatchKind : uint8_t {
    WATCH_CONNECTION = 1, WATCH_LISTENER = 2, WATCH_LINKS = 3, WATCH_DESCRIPTOR = 4, WATCH_OUTSIDE = 5
};

// What a slot's record has in the set; kept beside ConnSock, whose entries it mirrors.
struct SlotWatch {
    int32_t own_fd = -1;           // the record's descriptor when last looked at
    int32_t data_fd = -1;          // its connection in the set, -1 none
    uint32_t data_events = 0;      // what that connection is asked for
    bool server = false;           // own_fd is a listening descriptor
    bool listening = false;        // the record is one of the listeners of own_fd
    bool refusing = false;         // the record hears of what waits on own_fd while no record listens
};

NX_TCP_SOCKET* g_seen[CONN_SOCK_SLOTS];  // ConnSock as the operations left it
SlotWatch g_watch[CONN_SOCK_SLOTS];
int g_epoll = -1;
bool g_swept = false;
uint32_t g_last_sweep_ms = 0;

constexpr uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t kRoomEvent = EPOLLOUT;
// A descriptor closed behind the operations' back leaves the set without a word, and a table
// entry written around them is not seen by it: the poll looks at every record in its first pass
// and once a second after, so such records still leave ConnSock.
constexpr uint32_t kSweepMs = 1000;

constexpr uint64_t WatchKey(WatchKind kind, uint32_t slot, int fd)
{
    return static_cast<uint64_t>(kind) << 56 | static_cast<uint64_t>(slot) << 32 | static_cast<uint32_t>(fd);
}
constexpr WatchKind KeyKind(uint64_t key) { return static_cast<WatchKind>(key >> 56); }
constexpr int KeySlot(uint64_t key) { return static_cast<int>(key >> 32 & 0xFFFF); }
constexpr int KeyFd(uint64_t key) { return static_cast<int>(static_cast<uint32_t>(key)); }

bool Register(int op, int fd, uint32_t events, uint64_t key)
{
    epoll_event e {};
    e.events = events;
    e.data.u64 = key;
    return epoll_ctl(g_epoll, op, fd, &e) == 0;
}

// The set is made on first use, with the kernel's link notifications in it, so that the link
// queries of the IP interfaces are answered from memory.
bool WatchReady()
{
    if (g_epoll >= 0)
        return true;
    const int fd = epoll_create1(EPOLL_CLOEXEC);
    g_epoll = fd >= 0 ? AvoidZero(fd, false) : -1;
    if (g_epoll < 0)
        return false;
    const int links = Board_NetLinkEvents();
    if (links >= 0 && Register(EPOLL_CTL_ADD, links, EPOLLIN, WatchKey(WATCH_LINKS, 0, links)))
        Board_NetLinkWatched();
    return true;
}

// Adds or changes a registration, whichever the set needs.
bool Put(int fd, uint32_t events, uint64_t key)
{
    if (Register(EPOLL_CTL_MOD, fd, events, key))
        return true;
    return errno == ENOENT && Register(EPOLL_CTL_ADD, fd, events, key);
}

void Drop(int fd)
{
    if (g_epoll >= 0 && fd >= 0)
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

// Descriptors read outside the TCP records (datagram sockets, and a serial port or the CAN bus
// through the functions below) join the set at their first read once the set exists. The set is
// level-triggered, and the main loop asks it only now and then while the sockets are quiet: a
// descriptor is taken as empty when the last wait since its last read did not report it (whether
// that read found something or not), or, with no wait since, when that read found nothing. Its
// read is then left out, so an idle service costs no system call in a pass and a busy one no
// empty read after each datagram; what comes meanwhile is read after the next wait reports it.
// Such an answer stands in for one read a pass: a caller that goes on reading within a pass
// still gets what comes, one call later.
struct DescriptorWatch {
    uint32_t read_at = 0;      // the wait count at the last read; 0 = not read since it joined
    uint32_t reported_at = 0;  // the wait count that last reported it
    uint32_t vouched_in = 0;   // the pass whose first read was left out
    bool read_empty = false;   // the last read found nothing
    bool watched = false;
};

constexpr int kWatchedFds = 4096;  // the program's descriptor limit; those above it are asked
DescriptorWatch g_descriptors[kWatchedFds];
uint32_t g_waits = 1;  // readiness calls made; never 0 while a mark holds it
uint32_t g_full_wait = 0;  // a wait that filled its event table may have left some unreported
uint32_t g_passes = 1;     // passes of the poll, asking the set or not; never 0

DescriptorWatch* WatchOf(int fd) { return fd >= 0 && fd < kWatchedFds ? &g_descriptors[fd] : nullptr; }

// The descriptor's number is about to be closed (registered) or was just handed out.
void ForgetDescriptor(int fd, bool registered)
{
    DescriptorWatch* d = WatchOf(fd);
    if (!d)
        return;
    if (registered && d->watched)
        Drop(fd);
    *d = DescriptorWatch {};
}

// A listening descriptor is in the set while a slot's record holds it, asked for connections
// while one of them listens or refuses them.
void RefreshListener(int fd)
{
    if (fd < 0 || g_epoll < 0)
        return;
    bool held = false, listening = false;
    for (const SlotWatch& w : g_watch)
        if (w.server && w.own_fd == fd) {
            held = true;
            listening |= w.listening || w.refusing;
        }
    if (!held)
        Drop(fd);
    else
        Put(fd, listening ? static_cast<uint32_t>(EPOLLIN) : 0u, WatchKey(WATCH_LISTENER, 0, fd));
}

struct Wanted {
    int32_t own_fd = -1;
    int32_t data_fd = -1;
    uint32_t data_events = 0;
    bool server = false;
    bool listening = false;
    bool refusing = false;
};

int DataFd(const NX_TCP_SOCKET* s);
bool AsksPending(const NX_TCP_SOCKET* s);

Wanted WantedFor(const NX_TCP_SOCKET* s)
{
    Wanted w;
    if (!s || s->nx_tcp_socket_fd == -1)
        return w;
    const uint32_t state = s->nx_tcp_socket_state;
    const bool connected = state == NX_TCP_ESTABLISHED || state == NX_TCP_CLOSE_WAIT;
    w.own_fd = s->nx_tcp_socket_fd;
    w.server = s->nx_tcp_socket_client_type == 0;
    if (w.server) {
        w.listening = state == NX_TCP_LISTEN_STATE;
        w.refusing = connected && AsksPending(s);
    }
    if ((connected || (!w.server && state == NX_TCP_SYN_SENT)) && DataFd(s) >= 0) {
        w.data_fd = DataFd(s);
        const bool wants_room = state == NX_TCP_SYN_SENT || s->nx_tcp_socket_unsent;
        w.data_events = kConnectionEvents | (wants_room ? kRoomEvent : 0);
    }
    return w;
}

// Brings the set in step with what slot i's record is now.
void RewatchSlot(int i)
{
    NX_TCP_SOCKET* s = ConnSock[i];
    g_seen[i] = s;
    SlotWatch& w = g_watch[i];
    const Wanted want = WantedFor(s);
    if (!WatchReady()) {
        w = {want.own_fd, want.data_fd, want.data_events, want.server, want.listening, want.refusing};
        return;
    }
    if (w.data_fd != want.data_fd && w.data_fd >= 0)
        Drop(w.data_fd);
    if (want.data_fd >= 0 && (w.data_fd != want.data_fd || w.data_events != want.data_events)) {
        Put(want.data_fd, want.data_events, WatchKey(WATCH_CONNECTION, static_cast<uint32_t>(i), want.data_fd));
        // A new connection is writable until a send finds otherwise.
        if (w.data_fd != want.data_fd && !s->nx_tcp_socket_unsent) {
            s->nx_tcp_socket_tx_ready = 1;
            s->nx_tcp_socket_send_status = 0;
        }
    }
    const int old_listener = w.server ? w.own_fd : -1;
    const bool old_asked = w.listening || w.refusing;
    w = {want.own_fd, want.data_fd, want.data_events, want.server, want.listening, want.refusing};
    const int new_listener = want.server ? want.own_fd : -1;
    if (old_listener != new_listener || old_asked != (want.listening || want.refusing)) {
        RefreshListener(old_listener);
        if (new_listener != old_listener)
            RefreshListener(new_listener);
    }
}

int ConnSockFind(const NX_TCP_SOCKET* s)
{
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i)
        if (ConnSock[i] == s)
            return i;
    return -1;
}

// After an operation changed a record: its slot's registrations follow.
void Rewatch(const NX_TCP_SOCKET* s)
{
    const int i = s ? ConnSockFind(s) : -1;
    if (i >= 0)
        RewatchSlot(i);
}

// Before the record closes a descriptor: the set lets go of it first, so that no copy of the
// descriptor elsewhere (a forked child's) keeps a registration alive.
void Unwatch(const NX_TCP_SOCKET* s, int fd)
{
    if (fd < 0 || g_epoll < 0)
        return;
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i) {
        SlotWatch& w = g_watch[i];
        if (w.data_fd == fd) {
            Drop(fd);
            w.data_fd = -1;
            w.data_events = 0;
        }
    }
    const int i = ConnSockFind(s);
    if (i >= 0 && g_watch[i].own_fd == fd) {
        const bool server = g_watch[i].server;
        g_watch[i].own_fd = -1;
        g_watch[i].server = g_watch[i].listening = g_watch[i].refusing = false;
        if (server)
            RefreshListener(fd);
    }
}

// A record already present keeps its one slot, so the poll never visits it twice in a pass.
bool ConnSockHasRoom(const NX_TCP_SOCKET* s) { return ConnSockFind(s) >= 0 || ConnSockFind(nullptr) >= 0; }

bool ConnSockEnter(NX_TCP_SOCKET* s)
{
    int i = ConnSockFind(s);
    if (i < 0) {
        i = ConnSockFind(nullptr);
        if (i < 0)
            return false;
        ConnSock[i] = s;
    }
    RewatchSlot(i);
    return true;
}

void ConnSockRemove(const NX_TCP_SOCKET* s)
{
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i)
        if (ConnSock[i] == s) {
            ConnSock[i] = nullptr;
            RewatchSlot(i);
        }
}

// Another server record of the same interface and port that listens on the same descriptor.
NX_TCP_SOCKET* SharingRecord(const NX_TCP_SOCKET* s, const NX_IP* ip, unsigned port, int fd)
{
    for (NX_TCP_SOCKET* o : ConnSock)
        if (o && o != s && o->nx_tcp_socket_client_type == 0 && o->nx_tcp_socket_ip_ptr == ip &&
            o->nx_tcp_socket_port == port && o->nx_tcp_socket_fd != -1 && (fd < 0 || o->nx_tcp_socket_fd == fd))
            return o;
    return nullptr;
}

void DropUnsent(NX_TCP_SOCKET* s)
{
    if (s->nx_tcp_socket_unsent)
        _nx_packet_release(s->nx_tcp_socket_unsent);
    s->nx_tcp_socket_unsent = nullptr;
}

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
    const ssize_t n = send(DataFd(s), NxPacketRead(p), p->nx_packet_length, MSG_DONTWAIT | MSG_NOSIGNAL);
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

NX_PACKET* TakeFreePacket(NX_PACKET_POOL* pool)
{
    if (!pool || !pool->nx_packet_pool_first)
        return nullptr;
    NX_PACKET* p = pool->nx_packet_pool_first;
    uint32_t i = 0;
    for (; i < pool->nx_packet_pool_total; ++i, p = NxPacketNext(p))
        if (p->nx_packet_state == NX_PACKET_FREE)
            break;
    pool->nx_packet_pool_available = pool->nx_packet_pool_total - i;
    if (i == pool->nx_packet_pool_total)
        return nullptr;
    p->nx_packet_state = NX_PACKET_ALLOCATED;
    p->nx_packet_length = 0;
    p->nx_packet_append_offset = p->nx_packet_prepend_offset;
    return p;
}

unsigned ListenAlone(unsigned port, NX_TCP_SOCKET* s, NxTcpListenCallback listen_cb, uint32_t queue)
{
    if (s->nx_tcp_socket_state != NX_TCP_CLOSED)
        return NX_NOT_CLOSED;
    if (s->nx_tcp_socket_bound)
        return NX_ALREADY_BOUND;
    if (!ConnSockHasRoom(s))
        return NX_NOT_SUCCESSFUL;
    if (_nx_tcp_client_socket_bind(s, port, 0) != NX_SUCCESS)
        return NX_NOT_BOUND;
    if (listen(s->nx_tcp_socket_fd, kListenBacklog) != 0)
        return NX_NOT_SUCCESSFUL;
    s->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
    s->nx_tcp_socket_listen_queue_size = queue;
    s->nx_tcp_socket_client_type = 0;
    if (listen_cb)
        s->nx_tcp_listen_callback = listen_cb;
    ConnSockEnter(s);
    return NX_SUCCESS;
}

// What a record asked on its own is asked for: input, room to write, hang-up.
constexpr short kEstablishedEvents = POLLIN | POLLOUT | POLLRDHUP | POLLPRI;

// r: the connection's events found in this pass. True when a callback ran.
bool PollEstablished(NX_TCP_SOCKET* s, short r)
{
    const int fd = DataFd(s);
    if (fd < 0)
        return false;
    const bool flushed = FlushUnsent(s);
    // An owner without a callback asks for input only while the poll saw some: a receive that
    // would find nothing costs a system call.
    if (r & POLLIN)
        s->nx_tcp_socket_data_pending = 1;
    if (s->nx_tcp_receive_callback && (r & POLLIN)) {
        // Input without a hang-up or an error is data; with one it may be the end of the stream.
        int waiting = 1;
        if ((r & (POLLRDHUP | POLLHUP | POLLERR)) && ioctl(fd, FIONREAD, &waiting) != 0)
            waiting = 0;
        if (waiting > 0) {
            s->nx_tcp_socket_data_pending = 1;
            s->nx_tcp_receive_callback(s);
            return true;
        }
    }
    const bool writable = flushed && !s->nx_tcp_socket_unsent && (r & POLLOUT);
    s->nx_tcp_socket_tx_ready = writable ? 1 : 0;
    s->nx_tcp_socket_send_status = writable ? 0 : 2;
    if (r & (POLLRDHUP | POLLHUP)) {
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
    return s->nx_tcp_socket_client_type == 0 && s->nx_tcp_socket_listen_queue_size == 0 &&
           s->nx_tcp_socket_fd != -1 && s->nx_tcp_socket_accepted_fd != -1;
}

// A connected server record that hears of connections waiting while none of its records
// listens: to refuse them, or to let its owner make room for them.
bool AsksPending(const NX_TCP_SOCKET* s)
{
    return RefusesPending(s) ||
           (s->nx_tcp_room_callback && s->nx_tcp_socket_client_type == 0 && s->nx_tcp_socket_fd != -1 &&
            s->nx_tcp_socket_accepted_fd != -1);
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
    for (int k = 0; k < kListenBacklog; ++k) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const linger reset {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    }
}

// epoll and poll number their events alike.
static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLRDHUP == POLLRDHUP && EPOLLHUP == POLLHUP &&
              EPOLLERR == POLLERR && EPOLLPRI == POLLPRI);

// A slot the readiness call reported, and what it reported for its connection and for its
// listening descriptor. A slot asked on its own (no readiness set) has neither.
struct Ready {
    uint16_t slot;
    bool reported;
    short data_events;
    short listen_events;
};

void RemoveSlot(int i)
{
    ConnSock[i] = nullptr;
    RewatchSlot(i);
}

// Every record looked at: the set follows a table changed outside the operations, and records
// whose descriptor is gone leave it.
void Sweep()
{
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i) {
        NX_TCP_SOCKET* s = ConnSock[i];
        if (s && (s->nx_tcp_socket_fd == -1 || !IsOpen(s->nx_tcp_socket_fd)))
            RemoveSlot(i);
        else if (s || g_seen[i])
            RewatchSlot(i);
    }
}

// The slots the set reported ready, in slot order as the table is walked; a listening
// descriptor stands for every record that listens on it.
int CollectReady(Ready* ready)
{
    static epoll_event events[CONN_SOCK_SLOTS];
    static uint32_t marked[CONN_SOCK_SLOTS];
    static uint16_t at[CONN_SOCK_SLOTS];
    static uint32_t generation = 0;
    if (++generation == 0) {
        std::fill(marked, marked + CONN_SOCK_SLOTS, 0u);
        generation = 1;
    }
    const int n = epoll_wait(g_epoll, events, CONN_SOCK_SLOTS, 0);
    if (++g_waits == 0)
        g_waits = 1;
    if (n >= CONN_SOCK_SLOTS)
        g_full_wait = g_waits;
    NxPollReports = 0;
    NxTcpReports = 0;
    int count = 0;
    auto entry = [&](int slot) -> Ready& {
        if (marked[slot] != generation) {
            marked[slot] = generation;
            at[slot] = static_cast<uint16_t>(count);
            ready[count++] = {static_cast<uint16_t>(slot), true, 0, 0};
        }
        return ready[at[slot]];
    };
    for (int k = 0; k < n; ++k) {
        const uint64_t key = events[k].data.u64;
        const int fd = KeyFd(key);
        const short ev = static_cast<short>(events[k].events);
        NxPollReports += KeyKind(key) != WATCH_OUTSIDE;
        switch (KeyKind(key)) {
        case WATCH_CONNECTION:
            ++NxTcpReports;
            if (g_watch[KeySlot(key)].data_fd == fd)
                entry(KeySlot(key)).data_events = ev;
            break;
        case WATCH_LISTENER:
            if (!(events[k].events & EPOLLIN))
                break;
            ++NxTcpReports;
            for (int i = 0; i < CONN_SOCK_SLOTS; ++i)
                if ((g_watch[i].listening || g_watch[i].refusing) && g_watch[i].own_fd == fd)
                    entry(i).listen_events = ev;
            break;
        case WATCH_LINKS:
            Board_NetLinkNotified();
            break;
        case WATCH_DESCRIPTOR:
        case WATCH_OUTSIDE:
            if (DescriptorWatch* d = WatchOf(fd))
                d->reported_at = g_waits;
            break;
        }
    }
    std::sort(ready, ready + count, [](const Ready& a, const Ready& b) { return a.slot < b.slot; });
    return count;
}

// Without a readiness set every record is asked on its own.
int EveryRecord(Ready* ready)
{
    int count = 0;
    for (int i = 0; i < CONN_SOCK_SLOTS; ++i)
        if (ConnSock[i])
            ready[count++] = {static_cast<uint16_t>(i), false, 0, 0};
    return count;
}

}  // namespace

unsigned SetNonBlocking(int fd)
{
    // O_ASYNC is left out on purpose: with an owner ever set it would raise SIGIO, which ends the
    // program, and the poll never relies on the signal.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return NX_NOT_SUCCESSFUL;
    return NX_SUCCESS;
}

namespace {

void NextPass()
{
    if (++g_passes == 0)
        g_passes = 1;
}

bool DescriptorQuiet(int fd, WatchKind kind)
{
    DescriptorWatch* d = WatchOf(fd);
    if (!d || g_epoll < 0)
        return false;
    if (!d->watched) {
        d->watched = Put(fd, EPOLLIN, WatchKey(kind, 0, fd));
        d->read_at = 0;
        return false;
    }
    if (d->read_at == 0 || d->vouched_in == g_passes)
        return false;
    const bool quiet = d->read_at == g_waits ? d->read_empty
                                             : d->reported_at != g_waits && g_full_wait != g_waits;
    if (!quiet)
        return false;
    d->vouched_in = g_passes;
    return true;
}

}  // namespace

bool NxDescriptorQuiet(int fd) { return DescriptorQuiet(fd, WATCH_OUTSIDE); }

void NxDescriptorRead(int fd, bool empty)
{
    if (DescriptorWatch* d = WatchOf(fd); d && d->watched) {
        d->read_at = g_waits;
        d->read_empty = empty;
    }
}

void NxDescriptorForget(int fd) { ForgetDescriptor(fd, true); }

// ---- Multicast ----

// One receive socket carries the joins of every consumer on the interface: a refused membership
// is reported to its caller and leaves the socket, and the groups it already hears, as they were.
unsigned _nx_igmp_multicast_join(NX_IP* ip, uint32_t group, NX_UDP_SOCKET* sock)
{
    if (sock->nx_udp_socket_fd < 0)
        return NX_NOT_SUCCESSFUL;
    ip_mreq m {};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(ip->nx_ip_address);
    uint32_t* groups = ip->nx_ip_multicast_groups;
    uint32_t* end = groups + std::min<uint32_t>(ip->nx_ip_multicast_count, NX_MULTICAST_MAX);
    if (setsockopt(sock->nx_udp_socket_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        // A second consumer of the same group: the socket already hears it.
        if (errno != EADDRINUSE)
            return NX_NOT_SUCCESSFUL;
        if (std::find(groups, end, group) != end)
            return NX_SUCCESS;
    }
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
    if (setsockopt(sock->nx_udp_socket_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) != 0)
        return NX_NOT_SUCCESSFUL;
    uint32_t* groups = ip->nx_ip_multicast_groups;
    uint32_t* end = groups + std::min<uint32_t>(ip->nx_ip_multicast_count, NX_MULTICAST_MAX);
    uint32_t* hit = std::find(groups, end, group);
    if (hit != end) {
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
    const uint32_t stride = payload_size + kHeader;
    const uint32_t total = area_size / stride;
    pool->nx_packet_pool_total = total;
    pool->nx_packet_pool_available = total;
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

unsigned _nx_packet_allocate(NX_PACKET_POOL* pool, NX_PACKET** out, uint32_t, uint32_t)
{
    *out = TakeFreePacket(pool);
    return *out ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
}

unsigned _nx_packet_release(NX_PACKET* p)
{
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
    if (p->nx_packet_length == 0)
        return NX_INVALID_PACKET;
    NX_PACKET* copy = TakeFreePacket(pool);
    if (!copy)
        return NX_NOT_SUCCESSFUL;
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
        DropUnsent(sock);
        Unwatch(sock, sock->nx_tcp_socket_accepted_fd);
        if (sock->nx_tcp_socket_fd > 0) {
            Unwatch(sock, sock->nx_tcp_socket_fd);
            close(sock->nx_tcp_socket_fd);
        }
        sock->nx_tcp_socket_fd = -1;
    }
    const NX_IP* dev = name ? ip : sock->nx_tcp_socket_ip_ptr;
    const int fd = NewSocket(SOCK_STREAM);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    const timeval send_timeout {10, 0};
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
    sock->nx_tcp_socket_client_type = 1;
    sock->nx_tcp_socket_bound = 0;
    sock->nx_tcp_receive_callback = nullptr;
    sock->nx_tcp_socket_accepted_fd = -1;
    Rewatch(sock);
    return NX_SUCCESS;
}

unsigned _nx_tcp_client_socket_bind(NX_TCP_SOCKET* sock, unsigned port, uint32_t)
{
    if (sock->nx_tcp_socket_bound)
        return NX_ALREADY_BOUND;
    if (sock->nx_tcp_socket_fd == -1 &&
        _nx_tcp_socket_create(sock->nx_tcp_socket_ip_ptr, sock, nullptr, 0, 0, 0, 0, nullptr, nullptr) != NX_SUCCESS)
        return NX_NOT_SUCCESSFUL;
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
    const int rc = connect(sock->nx_tcp_socket_fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    const int err = rc == 0 ? 0 : errno;
    if (err == 0 || err == EISCONN) {
        sock->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
        sock->nx_tcp_socket_client_type = 1;
        sock->nx_tcp_socket_connect_ip = address;
        sock->nx_tcp_socket_connect_port = port;
        Rewatch(sock);
        return NX_SUCCESS;
    }
    if (err != EINPROGRESS && err != EALREADY)
        return NX_NOT_CONNECTED;
    sock->nx_tcp_socket_connect_ip = address;
    sock->nx_tcp_socket_connect_port = port;
    sock->nx_tcp_socket_client_type = 1;
    sock->nx_tcp_socket_state = NX_TCP_SYN_SENT;
    ConnSockEnter(sock);
    if (wait == 0)
        return NX_IN_PROGRESS;
    sock->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
    Rewatch(sock);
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
    if (NX_TCP_SOCKET* other = SharingRecord(sock, sock->nx_tcp_socket_ip_ptr, port, -1)) {
        if (sock->nx_tcp_socket_fd != -1 && sock->nx_tcp_socket_fd != other->nx_tcp_socket_fd) {
            Unwatch(sock, sock->nx_tcp_socket_fd);
            close(sock->nx_tcp_socket_fd);
        }
        sock->nx_tcp_socket_port = port;
        sock->nx_tcp_socket_fd = other->nx_tcp_socket_fd;
        sock->nx_tcp_socket_bound = 1;
        sock->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
        sock->nx_tcp_listen_callback = other->nx_tcp_listen_callback;
        sock->nx_tcp_socket_listen_queue_size = other->nx_tcp_socket_listen_queue_size;
        sock->nx_tcp_socket_client_type = 0;
        ConnSockEnter(sock);
        return NX_SUCCESS;
    }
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
    int fd = accept4(sock->nx_tcp_socket_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0)
        fd = AvoidZero(fd, false);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    sock->nx_tcp_socket_connect_mss = Mss(fd, sock->nx_tcp_socket_connect_mss);
    sock->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
    sock->nx_tcp_socket_accepted_fd = fd;
    sock->nx_tcp_socket_connect_ip = ntohl(peer.sin_addr.s_addr);
    sock->nx_tcp_socket_connect_port = ntohs(peer.sin_port);
    Rewatch(sock);
    return wait == 0 ? NX_IN_PROGRESS : NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_unaccept(NX_TCP_SOCKET* sock)
{
    if (sock->nx_tcp_socket_accepted_fd == -1)
        return NX_NOT_SUCCESSFUL;
    DropUnsent(sock);
    Unwatch(sock, sock->nx_tcp_socket_accepted_fd);
    close(sock->nx_tcp_socket_accepted_fd);
    sock->nx_tcp_socket_accepted_fd = -1;
    if (sock->nx_tcp_socket_state != NX_TCP_CLOSED)
        sock->nx_tcp_socket_state = NX_TCP_LISTEN_STATE;
    Rewatch(sock);
    return NX_SUCCESS;
}

unsigned _nx_tcp_server_socket_unlisten(NX_IP* ip, unsigned port)
{
    for (NX_TCP_SOCKET* s : ConnSock)
        if (s && s->nx_tcp_socket_client_type == 0 && s->nx_tcp_socket_ip_ptr == ip && s->nx_tcp_socket_port == port)
            _nx_tcp_socket_delete(s);
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_send(NX_TCP_SOCKET* sock, NX_PACKET* p, uint32_t)
{
    if (p->nx_packet_state != NX_PACKET_ALLOCATED)
        return NX_INVALID_PACKET;
    unsigned refusal = NX_SUCCESS;
    if (!sock->nx_tcp_socket_bound)
        refusal = NX_NOT_BOUND;
    else if (sock->nx_tcp_socket_state != NX_TCP_ESTABLISHED)
        refusal = NX_NOT_CONNECTED;
    else if (!sock->nx_tcp_socket_tx_ready || sock->nx_tcp_socket_unsent)
        refusal = NX_WINDOW_OVERFLOW;
    if (refusal != NX_SUCCESS) {
        _nx_packet_release(p);
        return refusal;
    }
    ssize_t n = send(DataFd(sock), NxPacketRead(p), p->nx_packet_length, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full buffer is no failure: the packet waits, whole, for the room a reading peer makes.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        n = 0;
    if (n < 0) {
        // A descriptor that is gone drops the packet, as an unplugged cable would.
        _nx_packet_release(p);
        return errno == EBADF ? NX_SUCCESS : NX_NOT_SUCCESSFUL;
    }
    if (static_cast<uint32_t>(n) < p->nx_packet_length) {
        // The rest waits in the record for the poll; until it is gone the record reports "not
        // writable", so the owner sends nothing that could overtake it.
        if (!ConnSockHasRoom(sock)) {
            _nx_packet_release(p);
            return NX_NOT_SUCCESSFUL;
        }
        p->nx_packet_prepend_offset += static_cast<uint32_t>(n);
        p->nx_packet_length -= static_cast<uint32_t>(n);
        sock->nx_tcp_socket_unsent = p;
        sock->nx_tcp_socket_tx_ready = 0;
        sock->nx_tcp_socket_send_status = 2;
        ConnSockEnter(sock);
    } else {
        _nx_packet_release(p);
    }
    if (sock->nx_tcp_socket_ip_ptr)
        ++sock->nx_tcp_socket_ip_ptr->nx_ip_total_packets_sent;
    return NX_SUCCESS;
}

uint32_t NxTcpSocketQueued(const NX_TCP_SOCKET* sock)
{
    uint32_t queued = sock->nx_tcp_socket_unsent ? sock->nx_tcp_socket_unsent->nx_packet_length : 0;
    int held = 0;
    const int fd = DataFd(sock);
    if (fd >= 0 && ioctl(fd, SIOCOUTQ, &held) == 0 && held > 0)
        queued += static_cast<uint32_t>(held);
    return queued;
}

bool NxTcpConnectionWaiting(const NX_TCP_SOCKET* sock)
{
    if (sock->nx_tcp_socket_client_type != 0 || sock->nx_tcp_socket_fd < 0)
        return false;
    pollfd p {sock->nx_tcp_socket_fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

unsigned _nx_tcp_socket_receive(NX_TCP_SOCKET* sock, NX_PACKET** out, uint32_t)
{
    *out = nullptr;
    if (!sock->nx_tcp_socket_bound)
        return NX_NOT_BOUND;
    NX_PACKET* p = TakeFreePacket(PoolOf(sock->nx_tcp_socket_ip_ptr));
    if (!p)
        return NX_NO_PACKET;
    const int fd = DataFd(sock);
    const uint32_t room = std::min<uint32_t>(NX_RECEIVE_MAX, p->nx_packet_data_end_offset - p->nx_packet_prepend_offset);
    const ssize_t n = recv(fd, NxPacketRead(p), room, MSG_DONTWAIT);
    if (n <= 0) {
        _nx_packet_release(p);
        sock->nx_tcp_socket_data_pending = 0;
        return NX_NO_PACKET;
    }
    p->nx_packet_length = static_cast<uint32_t>(n);
    p->nx_packet_append_offset = p->nx_packet_prepend_offset + static_cast<uint32_t>(n);
    sock->nx_tcp_socket_data_pending = 0;
    if (sock->nx_tcp_socket_ip_ptr)
        ++sock->nx_tcp_socket_ip_ptr->nx_ip_total_packets_received;
    *out = p;
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_disconnect(NX_TCP_SOCKET* sock, uint32_t) { return _nx_tcp_socket_delete(sock); }

unsigned _nx_tcp_socket_delete(NX_TCP_SOCKET* sock)
{
    if (sock->nx_tcp_socket_fd == -1)
        return NX_SUCCESS;
    DropUnsent(sock);
    // The readiness set lets go of the descriptors before they close.
    ConnSockRemove(sock);
    if (sock->nx_tcp_socket_client_type) {
        close(sock->nx_tcp_socket_fd);
    } else {
        const bool shared = SharingRecord(sock, sock->nx_tcp_socket_ip_ptr, sock->nx_tcp_socket_port,
                                          sock->nx_tcp_socket_fd) != nullptr;
        if (sock->nx_tcp_socket_accepted_fd != -1)
            close(sock->nx_tcp_socket_accepted_fd);
        sock->nx_tcp_socket_accepted_fd = -1;
        if (!shared)
            close(sock->nx_tcp_socket_fd);
    }
    sock->nx_tcp_socket_state = NX_TCP_CLOSED;
    sock->nx_tcp_socket_fd = -1;
    sock->nx_tcp_socket_bound = 0;
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_receive_notify(NX_TCP_SOCKET* sock, NxTcpCallback receive)
{
    sock->nx_tcp_receive_callback = receive;
    return NX_SUCCESS;
}

unsigned _nx_tcp_socket_transmit_configure(NX_TCP_SOCKET*, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return NX_SUCCESS;
}

// ---- UDP ----

unsigned _nx_udp_socket_create(NX_IP* ip, NX_UDP_SOCKET* sock, const char* name, uint32_t tos, uint32_t fragment,
                               uint32_t ttl, uint32_t queue_max)
{
    if (sock->nx_udp_socket_name && sock->nx_udp_socket_fd > 0) {
        ForgetDescriptor(sock->nx_udp_socket_fd, true);
        close(sock->nx_udp_socket_fd);
        sock->nx_udp_socket_fd = -1;
    }
    const NX_IP* dev = name ? ip : sock->nx_udp_socket_ip_ptr;
    const int fd = NewSocket(SOCK_DGRAM);
    if (fd < 0)
        return NX_NOT_SUCCESSFUL;
    ForgetDescriptor(fd, false);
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
    if (!sock->nx_udp_socket_bound) {
        _nx_packet_release(p);
        return NX_NOT_BOUND;
    }
    const sockaddr_in a = Inet(address, port);
    const ssize_t n = sendto(sock->nx_udp_socket_fd, NxPacketRead(p), p->nx_packet_length, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&a), sizeof a);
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
    const int fd = sock->nx_udp_socket_fd;
    if (DescriptorQuiet(fd, WATCH_DESCRIPTOR))
        return NX_NO_PACKET;
    NX_PACKET* p = TakeFreePacket(PoolOf(sock->nx_udp_socket_ip_ptr));
    if (!p)
        return NX_NO_PACKET;
    sockaddr_in from {};
    socklen_t len = sizeof from;
    const uint32_t room = std::min<uint32_t>(NX_RECEIVE_MAX, p->nx_packet_data_end_offset - p->nx_packet_prepend_offset);
    const ssize_t n = recvfrom(fd, NxPacketRead(p), room, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    NxDescriptorRead(fd, n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (n < 0) {
        _nx_packet_release(p);
        return NX_NO_PACKET;
    }
    // The write position stays at the read position: readers of a datagram go by its length.
    p->nx_packet_length = static_cast<uint32_t>(n);
    if (sock->nx_udp_socket_ip_ptr)
        ++sock->nx_udp_socket_ip_ptr->nx_ip_total_packets_received;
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
    if (sock->nx_udp_socket_fd != -1) {
        ForgetDescriptor(sock->nx_udp_socket_fd, true);
        close(sock->nx_udp_socket_fd);
    }
    sock->nx_udp_socket_bound = 0;
    sock->nx_udp_socket_fd = -1;
    return NX_SUCCESS;
}

// ---- Poll ----

void NxPassWithoutPoll() { NextPass(); }

void NxPollDescriptors()
{
    static Ready ready[CONN_SOCK_SLOTS];
    NextPass();
    if (WatchReady())
        CollectReady(ready);
}

void EnetThread(uint32_t)
{
    static Ready ready[CONN_SOCK_SLOTS];
    int count = 0;
    NextPass();
    if (WatchReady()) {
        if (!g_swept || tchTic - g_last_sweep_ms >= kSweepMs) {
            g_swept = true;
            g_last_sweep_ms = tchTic;
            Sweep();
        }
        count = CollectReady(ready);
    } else {
        NxTcpReports = 0;
        count = EveryRecord(ready);
    }

    bool called = false;  // a callback ran earlier in this pass
    for (int k = 0; k < count; ++k) {
        const Ready& e = ready[k];
        const int i = e.slot;
        NX_TCP_SOCKET* s = ConnSock[i];
        if (!s)
            continue;
        // A callback earlier in this pass may have changed this slot: then it is asked on its own.
        const SlotWatch& w = g_watch[i];
        const bool fresh = e.reported && g_seen[i] == s && w.own_fd == s->nx_tcp_socket_fd;
        if (s->nx_tcp_socket_fd == -1 || (!fresh && !IsOpen(s->nx_tcp_socket_fd))) {
            RemoveSlot(i);
            continue;
        }
        if (!fresh && e.reported)
            RewatchSlot(i);
        switch (s->nx_tcp_socket_state) {
        case NX_TCP_SYN_SENT: {
            int err = 1;
            socklen_t len = sizeof err;
            sockaddr_in peer {};
            socklen_t plen = sizeof peer;
            if (getsockopt(s->nx_tcp_socket_fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
                getpeername(s->nx_tcp_socket_fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
                s->nx_tcp_socket_state = NX_TCP_ESTABLISHED;
                s->nx_tcp_socket_connect_mss = Mss(s->nx_tcp_socket_fd, s->nx_tcp_socket_connect_mss);
                RewatchSlot(i);
            }
            break;
        }
        // A record whose peer hung up stays watched, so its owner hears of it every pass until it
        // deletes, disconnects or unaccepts.
        case NX_TCP_ESTABLISHED:
        case NX_TCP_CLOSE_WAIT: {
            // As for a listener: a callback earlier in this pass may have taken the connection
            // the pass saw waiting, so it is then asked for again.
            auto waiting = [&] {
                const bool seen = fresh && (e.listen_events & POLLIN);
                return fresh && !(seen && called) ? seen : (Revents(s->nx_tcp_socket_fd, POLLIN) & POLLIN) != 0;
            };
            if (AsksPending(s) && !SomeoneListens(s) && waiting()) {
                // The owner may give a record up for the newcomer, this one among them.
                const bool room = s->nx_tcp_room_callback && s->nx_tcp_room_callback(s);
                called |= room;
                if (ConnSock[i] != s || s->nx_tcp_socket_accepted_fd == -1)
                    break;
                if (!room && RefusesPending(s))
                    ResetPending(s->nx_tcp_socket_fd);
            }
            // A connection in the set that was not reported has nothing to say. Room to write is
            // asked for only while something waits for it; otherwise a connection with nothing
            // kept counts as writable, as its last send found it.
            const bool same = fresh && w.data_fd >= 0 && w.data_fd == DataFd(s);
            const short r = same ? static_cast<short>(e.data_events | (w.data_events & kRoomEvent ? 0 : POLLOUT))
                                 : Revents(DataFd(s), kEstablishedEvents);
            called |= PollEstablished(s, r);
            if (ConnSock[i] == s && WantedFor(s).data_events != g_watch[i].data_events)
                RewatchSlot(i);
            break;
        }
        case NX_TCP_LISTEN_STATE: {
            // Records share a listening descriptor: an earlier callback may have accepted the
            // connection the pass saw pending, so a pending one is then asked for again.
            const bool same = fresh && e.listen_events && !(called && (e.listen_events & POLLIN));
            const short r = same ? e.listen_events : Revents(s->nx_tcp_socket_fd, POLLIN | POLLPRI | POLLOUT);
            if (r & POLLIN) {
                s->nx_tcp_socket_connect_port = 1;
                if (s->nx_tcp_listen_callback) {
                    s->nx_tcp_listen_callback(s, s->nx_tcp_socket_port);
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

void Nx_PowerUp()
{
    if (g_epoll >= 0)
        close(g_epoll);
    g_epoll = -1;
    std::fill(std::begin(ConnSock), std::end(ConnSock), nullptr);
    std::fill(std::begin(g_seen), std::end(g_seen), nullptr);
    std::fill(std::begin(g_watch), std::end(g_watch), SlotWatch {});
    std::fill(std::begin(g_descriptors), std::end(g_descriptors), DescriptorWatch {});
    g_waits = 1;
    g_full_wait = 0;
    g_passes = 1;
    g_swept = false;
    g_last_sweep_ms = 0;
    NxPollReports = 0;
    NxTcpReports = 0;
    for (NX_IP& ip : Enet_IpInstance) {
        if (ip.nx_ip_ping_fd >= 0)
            close(ip.nx_ip_ping_fd);
        ip = MakeIp(ip.nx_ip_index, kIpNames[ip.nx_ip_index]);
    }
    EnetPacketPoolCtrl = NX_PACKET_POOL {};
    NxIp_PowerUp();
    NxHttp_PowerUp();
}

