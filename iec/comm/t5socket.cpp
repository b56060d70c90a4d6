/*
 * Implements the runtime's socket layer on POSIX IPv4 sockets, each one close-on-exec and
 * non-blocking, so no call waits. Single sockets are tested with a zero-timeout select (Ready),
 * and many at once through an epoll set asked with a zero timeout. A connect may end pending:
 * CheckPendingConnect settles it, Send runs that check before every send, and SendAccepted skips
 * it. Sends use MSG_NOSIGNAL, so a vanished peer gives an error rather than SIGPIPE. Closing sets
 * a zero linger, which resets the connection.
 */
#include "iec/comm/t5socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iec/comm/t5cs.h"

namespace {

bool NonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void KeepAliveNoDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A null text binds to any address. inet_pton accepts only the full dotted four-part form, and
// anything else fails.
bool Address(const char* text, uint16_t port, sockaddr_in* a)
{
    std::memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (!text)
        a->sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, text, &a->sin_addr) != 1)
        return false;
    return true;
}

// Readiness without waiting: 1 ready, 0 not, -1 the test failed. `error` reports an exception.
int Ready(int fd, bool write, bool* error)
{
    // FD_SET cannot hold descriptors at or above FD_SETSIZE, so they are reported as a failed
    // test.
    if (fd < 0 || fd >= FD_SETSIZE)
        return -1;
    fd_set set, except;
    FD_ZERO(&set);
    FD_ZERO(&except);
    FD_SET(fd, &set);
    FD_SET(fd, &except);
    timeval zero{0, 0};
    // Only the read set or only the write set is passed, which is the one the caller asks about.
    const int r = select(fd + 1, write ? nullptr : &set, write ? &set : nullptr, &except, &zero);
    if (r < 0)
        return -1;
    if (error)
        *error = FD_ISSET(fd, &except);
    return FD_ISSET(fd, &set) ? 1 : 0;
}

int Listen(uint16_t port, int backlog, const char* address, T5SocketHandle* socket)
{
    sockaddr_in a;
    *socket = -1;
    // SO_REUSEADDR lets the port be bound again while older connections on it still linger. On any
    // failure the descriptor is closed and *socket stays -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!NonBlocking(fd) || !Address(address, port, &a) || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return 1;
    }
    *socket = fd;
    return 0;
}

int Udp(uint16_t port, const char* address, T5SocketHandle* socket)
{
    sockaddr_in a;
    *socket = -1;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    // The socket is bound only when a port or address is given. Otherwise the system picks a port
    // on the first send.
    if (!NonBlocking(fd) ||
        ((port || address) && (!Address(address, port, &a) || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0))) {
        close(fd);
        return 1;
    }
    *socket = fd;
    return 0;
}

}  // namespace

int T5Socket_Initialize(uint32_t) { return 0; }
void T5Socket_Terminate() {}

int T5Socket_CreateListeningSocket(uint16_t port, int backlog, T5SocketHandle* socket, uint32_t)
{
    return Listen(port, backlog, nullptr, socket);
}

int T5Socket_CreateListeningSocketOn(uint16_t port, int backlog, const char* address, T5SocketHandle* socket)
{
    // Without an address this fails. T5Socket_CreateListeningSocket, by contrast, binds to any
    // address.
    return address ? Listen(port, backlog, address, socket) : (*socket = -1, 1);
}

T5SocketHandle T5Socket_Accept(T5SocketHandle listening, uint32_t)
{
    if (listening < 0)
        return -1;
    // Only SOCK_CLOEXEC is passed to accept4, so non-blocking mode is set afterward. A socket that
    // cannot be made non-blocking is closed and -1 returned.
    const int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!NonBlocking(fd)) {
        T5Socket_CloseSocket(fd);
        return -1;
    }
    KeepAliveNoDelay(fd);
    return fd;
}

int T5Socket_CreateConnectedSocket(const char* address, uint16_t port, T5SocketHandle* socket, int* pending)
{
    sockaddr_in a;
    *socket = -1;
    *pending = 0;
    if (!address || !Address(address, port, &a))
        return 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    if (!NonBlocking(fd)) {
        close(fd);
        return 1;
    }
    KeepAliveNoDelay(fd);
    // A non-blocking connect usually returns EINPROGRESS. That counts as success, with *pending 1
    // until CheckPendingConnect settles it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        *socket = fd;
        return 0;
    }
    if (errno == EINPROGRESS) {
        *socket = fd;
        *pending = 1;
        return 0;
    }
    T5Socket_CloseSocket(fd);
    return 1;
}

// Returns 0 once connected. It returns 1 with fail 1 on failure, and 1 with fail 0 while the
// connect is still under way.
int T5Socket_CheckPendingConnect(T5SocketHandle socket, int* fail)
{
    bool error = false;
    const int r = Ready(socket, true, &error);
    int soError = 0;
    socklen_t len = sizeof soError;
    // A refused connection shows as writable with an error pending on the socket.
    if (r == 1 && (getsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0))
        error = true;
    if (r < 0 || error) {
        *fail = 1;
        return 1;
    }
    *fail = 0;
    if (r == 1)
        return 0;
    // An established connection whose peer does not read is not writable, yet connected.
    sockaddr_in peer;
    socklen_t peerLen = sizeof peer;
    // getpeername succeeds only on a connected socket. A socket that is neither writable nor
    // connected is still pending.
    return getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 ? 0 : 1;
}

uint32_t T5Socket_Send(T5SocketHandle socket, uint32_t length, const void* data, int* fail)
{
    int f = 0;
    if (T5Socket_CheckPendingConnect(socket, &f) != 0) {
        *fail = f;
        return 0;
    }
    return T5Socket_SendAccepted(socket, length, data, fail);
}

uint32_t T5Socket_SendAccepted(T5SocketHandle socket, uint32_t length, const void* data, int* fail)
{
    const ssize_t n = send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN means a full send buffer: 0 bytes sent with fail 0, so the caller can try again.
    if (n < 0) {
        *fail = errno == EAGAIN || errno == EWOULDBLOCK ? 0 : 1;
        return 0;
    }
    *fail = 0;
    return static_cast<uint32_t>(n);
}

namespace {

// What the socket holds now, without waiting: a closed or reset connection is a failure, a
// spurious wake-up is not.
uint32_t ReceiveNow(T5SocketHandle socket, uint32_t max, void* buffer, int* fail, int flags)
{
    *fail = 0;
    if (socket < 0) {
        *fail = 1;
        return 0;
    }
    if (max == 0)
        return 0;
    const ssize_t n = recv(socket, buffer, max, flags | MSG_DONTWAIT);
    // recv returning 0 means the peer closed the connection in order.
    if (n == 0) {
        *fail = 1;
        return 0;
    }
    if (n < 0) {
        // Besides EAGAIN, an interrupted call is not a failure either.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            *fail = 1;
        return 0;
    }
    return static_cast<uint32_t>(n);
}

uint32_t ReceiveWith(T5SocketHandle socket, uint32_t max, void* buffer, int* fail, int flags)
{
    // A descriptor out of range or a select error is a failure. A socket with nothing to read
    // returns 0 without calling recv.
    const int r = Ready(socket, false, nullptr);
    if (r < 0) {
        *fail = 1;
        return 0;
    }
    *fail = 0;
    if (r == 0)
        return 0;
    return ReceiveNow(socket, max, buffer, fail, flags);
}

}  // namespace

uint32_t T5Socket_Receive(T5SocketHandle socket, uint32_t max, void* buffer, int* fail)
{
    return ReceiveWith(socket, max, buffer, fail, 0);
}

uint32_t T5Socket_Peek(T5SocketHandle socket, uint32_t max, void* buffer, int* fail)
{
    return ReceiveWith(socket, max, buffer, fail, MSG_PEEK);
}

uint32_t T5Socket_ReceiveReady(T5SocketHandle socket, uint32_t max, void* buffer, int* fail)
{
    return ReceiveNow(socket, max, buffer, fail, 0);
}

int T5Socket_PollCreate()
{
    const int set = epoll_create1(EPOLL_CLOEXEC);
    // Descriptor 0 is never closed by the socket routines: a set there would outlive its owner.
    if (set == 0) {
        // F_DUPFD_CLOEXEC returns the lowest free descriptor of at least 1. If it fails, -1 is
        // returned after the set at 0 is closed.
        const int moved = fcntl(set, F_DUPFD_CLOEXEC, 1);
        close(set);
        return moved;
    }
    return set;
}

void T5Socket_PollClose(int set)
{
    if (set > 0)
        close(set);
}

int T5Socket_PollAdd(int set, T5SocketHandle socket, uint32_t tag)
{
    // The tag has to fit one bit of the 32-bit mask that T5Socket_PollReady returns.
    if (set <= 0 || socket < 0 || tag > 31)
        return 1;
    epoll_event e{};
    // Only input is asked for, but epoll always reports errors and hang-ups too, so a failed
    // socket also shows as ready.
    e.events = EPOLLIN;
    e.data.u32 = tag;
    return epoll_ctl(set, EPOLL_CTL_ADD, socket, &e) == 0 ? 0 : 1;
}

void T5Socket_PollRemove(int set, T5SocketHandle socket)
{
    if (set > 0 && socket >= 0)
        epoll_ctl(set, EPOLL_CTL_DEL, socket, nullptr);
}

uint32_t T5Socket_PollReady(int set)
{
    if (set <= 0)
        return 0;
    epoll_event events[32];
    // At most 32 events per call, with no waiting. Sockets that share a tag merge into one bit.
    const int n = epoll_wait(set, events, 32, 0);
    uint32_t ready = 0;
    for (int k = 0; k < n; ++k)
        if (events[k].data.u32 < 32)
            ready |= 1u << events[k].data.u32;
    return ready;
}

int T5Socket_CloseSocket(T5SocketHandle socket)
{
    if (socket <= 0)
        return 0;
    // A zero linger makes close reset the connection and drop unsent data instead of closing
    // gracefully.
    const linger abortive{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(socket);
    return 0;
}

int T5Socket_UdpCreate(uint16_t port, T5SocketHandle* socket) { return Udp(port, nullptr, socket); }

int T5Socket_UdpCreateOn(uint16_t port, const char* address, T5SocketHandle* socket)
{
    return address ? Udp(port, address, socket) : (*socket = -1, 1);
}

int T5Socket_AcceptBroadcast(T5SocketHandle socket)
{
    const int on = 1;
    return socket >= 0 && setsockopt(socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 ? 0 : 1;
}

int T5Socket_UdpSendTo(T5SocketHandle socket, const T5SocketAddress* to, const void* data, uint32_t length)
{
    if (socket < 0 || !to)
        return 1;
    sockaddr_in a;
    // T5SocketAddress has the 16-byte layout of sockaddr_in, so it is copied byte for byte.
    std::memcpy(&a, to, sizeof a);
    const ssize_t n = sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A partial datagram send counts as a failure.
    return n == static_cast<ssize_t>(length) ? 0 : 1;
}

uint32_t T5Socket_UdpRecvFrom(T5SocketHandle socket, void* buffer, uint32_t size, T5SocketAddress* from)
{
    if (socket < 0)
        return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const ssize_t n = recvfrom(socket, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
    if (n <= 0)
        return 0;
    if (from)
        std::memcpy(from, &a, sizeof *from);
    return static_cast<uint32_t>(n);
}

void T5Socket_UdpAddrMake(T5SocketAddress* address, const char* text, uint16_t port)
{
    char host[64];
    const char* colon = text ? std::strchr(text, ':') : nullptr;
    // Text in "host:port" form has its port override the argument, and a non-numeric port gives 0.
    // Text of 64 characters or more is not split, so its parse fails.
    if (colon && std::strlen(text) < sizeof host) {
        const size_t n = static_cast<size_t>(colon - text);
        std::memcpy(host, text, n);
        host[n] = 0;
        port = static_cast<uint16_t>(std::strtoul(colon + 1, nullptr, 10));
        text = host;
    }
    sockaddr_in a;
    // An unparsable host still yields an AF_INET address with the given port, but with address 0.
    if (!text || !Address(text, port, &a)) {
        Address(nullptr, port, &a);
        a.sin_addr.s_addr = 0;
    }
    std::memcpy(address, &a, sizeof *address);
}

bool T5Socket_HandBackCheck(const uint8_t* data, uint32_t n)
{
    // Unlike the serial variant, a hand-back here sets t5_rcv to 1 and releases nothing.
    if (n >= 2 && data[0] == 0x48 && data[1] == 0x52) {
        IsCommMode_Tvcan = 1;
        t5_rcv = 1;
        return true;
    }
    t5_rcv = n >= 2 && data[0] == 'T' && data[1] == '5';
    return false;
}
