#include "web/tarvi_comm_dispatcher.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "web/tarvi_auth.h"
#include "web/tarvi_comm_remote.h"
#include "board/board_ssl.h"
#include "core/keyfile.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_handlers.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

tarvi_context tarvi_global_context;

namespace {

constexpr uint32_t kReceiveSize = 4096;
// What one read step takes off a socket at most: a request larger than the receive buffer (a
// page subscribing thousands of addresses sends 100 KB) needs a few steps rather than a round of
// the pass per buffer, and one connection cannot hold the turn.
constexpr uint32_t kReadStepLimit = 65536;
constexpr uint32_t kScratchSize = 16384;
constexpr int kSetLimit = 1024;  // descriptors one list may bring into a pass
constexpr int kListenBacklog = 32;
// Rounds of one dispatcher pass at most, and the time after which no further round starts.
constexpr int kPassRounds = 64;
constexpr int64_t kPassBudgetNs = 1000000;
// The longest a pass that has had work waits for more before it ends.
constexpr int64_t kIdleWaitNs = 200000;

// ---- OpenSSL, resolved by name from the library loaded at run time ----

BoardSsl g_ssl;
// The server starts again at every card change and page upload: why HTTPS is off is said once,
// and again only after a certificate has loaded in between.
bool g_https_off_told = false;
constexpr int kSslErrorNone = SSL_ERROR_NONE_, kSslWantRead = SSL_ERROR_WANT_READ_, kSslWantWrite = SSL_ERROR_WANT_WRITE_,
              kSslSyscall = SSL_ERROR_SYSCALL_, kSslZeroReturn = SSL_ERROR_ZERO_RETURN_;
constexpr int kSslFiletypePem = SSL_FILETYPE_PEM_;
constexpr int kSslErrorSsl = 1;
constexpr unsigned long kErrSystemFlag = 0x80000000UL, kErrLibSsl = 20, kErrUnexpectedEof = 294;

// ---- the readiness array, rebuilt only when a list changed ----

pollfd g_fds[2 + 3 * kSetLimit];
int g_nfds = 0;
int g_http_slot = -1, g_https_slot = -1;
int g_connection_cap = TARVI_MAX_CONNECTIONS;

tarvi_context& Ctx() { return tarvi_global_context; }

void LockConnections() { tarvi_lock_mutex_lock(&Ctx().connection_lock); }
void UnlockConnections() { tarvi_lock_mutex_unlock(&Ctx().connection_lock); }

void ListAdd(TarviConnection* c, int l)
{
    if (c->in_list[l])
        return;
    TarviConnList_& list = Ctx().lists[l];
    c->prev[l] = list.tail;
    c->next[l] = nullptr;
    (list.tail ? list.tail->next[l] : list.head) = c;
    list.tail = c;
    c->in_list[l] = 1;
}

void ListRemove(TarviConnection* c, int l)
{
    if (!c->in_list[l])
        return;
    TarviConnList_& list = Ctx().lists[l];
    (c->prev[l] ? c->prev[l]->next[l] : list.head) = c->next[l];
    (c->next[l] ? c->next[l]->prev[l] : list.tail) = c->prev[l];
    c->prev[l] = c->next[l] = nullptr;
    c->in_list[l] = 0;
}

// Makes c the head of its list, keeping the circular order, so the ones left out come first.
void ListRotate(TarviConnection* c, int l)
{
    TarviConnList_& list = Ctx().lists[l];
    if (list.head == c)
        return;
    list.tail->next[l] = list.head;
    list.head->prev[l] = list.tail;
    list.tail = c->prev[l];
    list.tail->next[l] = nullptr;
    c->prev[l] = nullptr;
    list.head = c;
}

int AddFd(int fd, short events)
{
    g_fds[g_nfds] = {fd, events, 0};
    return g_nfds++;
}

void Rebuild()
{
    g_nfds = 0;
    g_http_slot = Ctx().http_listener >= 0 ? AddFd(Ctx().http_listener, POLLIN) : -1;
    g_https_slot = Ctx().https_listener >= 0 ? AddFd(Ctx().https_listener, POLLIN) : -1;
    for (TarviConnection* c = Ctx().lists[TARVI_LIST_ACTIVE].head; c; c = c->next[TARVI_LIST_ACTIVE])
        c->poll_index = -1;
    static const short kEvents[TARVI_LISTS] = {0, POLLIN, POLLOUT, POLLPRI};
    for (int l = TARVI_LIST_READ; l <= TARVI_LIST_EXCEPTION; ++l) {
        int taken = 0;
        for (TarviConnection* c = Ctx().lists[l].head; c; c = c->next[l]) {
            if (taken == kSetLimit) {
                ListRotate(c, l);
                Ctx().lists_changed = 1;
                break;
            }
            // A connection in several lists has one slot, asked for what each list waits for.
            if (c->poll_index >= 0)
                g_fds[c->poll_index].events |= kEvents[l];
            else
                c->poll_index = AddFd(c->socket, kEvents[l]);
            ++taken;
        }
    }
}

bool Ready(const TarviConnection* c, short events)
{
    return c->poll_index >= 0 && c->poll_index < g_nfds && (g_fds[c->poll_index].revents & events);
}

void ClearSslErrors();

void ShutSending(TarviConnection* c)
{
    if (!c->sending_shut) {
        // A TLS session ends with its close notice: a peer that gets the connection's end
        // without one takes it for a cut (OpenSSL 3 answers with an alert) and may drop what
        // came last. Sent once, without waiting for the peer's.
        if (c->tls && c->tls_handle && g_ssl.SSL_shutdown) {
            g_ssl.SSL_shutdown(c->tls_handle);
            ClearSslErrors();
        }
        shutdown(c->socket, SHUT_WR);
        c->sending_shut = 1;
    }
}

// Unread bytes of the first queued buffer. A reply in one piece goes from where it lies; one in
// pieces (a header and its file or content) is gathered through the scratch area, so that it
// leaves in one send and its client is woken once rather than per piece.
long FirstQueued(TarviConnection* c, const uint8_t** data)
{
    *data = nullptr;
    TarviBuffer* b = c->send_first;
    if (!b)
        return 0;
    if (b->kind != TARVI_BUF_FREE && b->read_position < b->length &&
        tarvi_buffer_available_data(b) == b->length - b->read_position) {
        *data = b->data + b->read_position;
        return static_cast<long>(b->length - b->read_position);
    }
    const long n = tarvi_buffer_gather(b, Ctx().send_scratch, kScratchSize);
    if (n > 0)
        *data = Ctx().send_scratch;
    return n;
}

void ReleaseSent(TarviConnection* c)
{
    LockConnections();
    TarviBuffer* b = c->send_first;
    c->send_first = b->send_link;
    if (!c->send_first)
        c->send_last = nullptr;
    b->send_link = nullptr;
    b->queued = 0;
    if (!b->retained)
        tarvi_buffer_return(b);
    UnlockConnections();
}

uint32_t QueuedReplies(const TarviConnection* c)
{
    uint32_t n = 0;
    for (const TarviBuffer* b = c->send_first; b; b = b->send_link)
        ++n;
    return n;
}

// A client that sends requests faster than it reads their replies would hold a reply, and with
// it an open file, per request: its requests wait in the socket while its queue is full.
bool PauseReadingWhenQueueFull(TarviConnection* c)
{
    if (c->reading_paused || QueuedReplies(c) < TARVI_QUEUED_REPLIES)
        return false;
    c->reading_paused = 1;
    tarvi_connection_info_select(c, TARVI_SELECT_READ, 0);
    return true;
}

bool TlsReceive(TarviConnection* c);

// False when the connection was dropped.
bool ResumeReadingWhenQueueDrained(TarviConnection* c)
{
    if (!c->reading_paused || QueuedReplies(c) >= TARVI_QUEUED_REPLIES)
        return true;
    c->reading_paused = 0;
    tarvi_connection_info_select(c, TARVI_SELECT_READ, 1);
    // Bytes the TLS layer already took off the socket make it readable no more.
    if (c->tls && g_ssl.SSL_pending(c->tls_handle) > 0 && TlsReceive(c)) {
        ShutSending(c);
        tarvi_comm_drop_connection(c);
        return false;
    }
    return true;
}

void QueueEmpty(TarviConnection* c)
{
    if (c->outgoing || c->keep_alive) {
        tarvi_connection_info_select(c, TARVI_SELECT_WRITE, 0);
        if (c->keep_alive)
            tarvi_connection_info_select(c, TARVI_SELECT_READ, 1);
    } else {
        c->close_requested = 1;
    }
}

// ---- TLS steps ----

// The peer closed the connection without a close notice, in the form OpenSSL 3 reports it.
bool ClosedWithoutNotice(int result, int error)
{
    if (result != 0 || error != kSslErrorSsl || !g_ssl.ERR_peek_error)
        return false;
    const unsigned long code = g_ssl.ERR_peek_error();
    return !(code & kErrSystemFlag) && (code >> 23 & 0xFF) == kErrLibSsl && (code & 0x7FFFFF) == kErrUnexpectedEof;
}

void ClearSslErrors()
{
    if (g_ssl.ERR_clear_error)
        g_ssl.ERR_clear_error();
}

// Returns true when the connection must be dropped.
bool TlsReceive(TarviConnection* c)
{
    std::memset(c->tls_wait, 0, sizeof c->tls_wait);
    ClearSslErrors();
    bool drop = false;
    for (;;) {
        TarviBuffer* r = c->receive;
        const int n = g_ssl.SSL_read(c->tls_handle, r->data, static_cast<int>(r->capacity));
        if (n > 0) {
            c->connecting = 0;
            r->length = static_cast<uint32_t>(n);
            r->read_position = 0;
            if (!c->close_requested)
                Ctx().receive_cb(c);
            if (c->close_requested)
                drop = true;
            if (drop)
                return true;
            if (PauseReadingWhenQueueFull(c))
                return false;
            continue;
        }
        const int e = g_ssl.SSL_get_error(c->tls_handle, n);
        switch (e) {
        case kSslErrorNone: return drop;
        case kSslWantRead: c->tls_wait[0] = 1; return drop;
        case kSslWantWrite:
            // A handshake that must write before it reads again waits for writability.
            c->tls_wait[2] = 1;
            tarvi_connection_info_select(c, TARVI_SELECT_WRITE, 1);
            return drop;
        case kSslZeroReturn: ClearSslErrors(); return true;
        case kSslSyscall:
            if (n == 0) {
                ClearSslErrors();
                return true;
            }
            [[fallthrough]];
        default:
            if (!ClosedWithoutNotice(n, e))
                tarvi_log(c->connecting ? "SSL connect problem: %d, %d" : "SSL read problem: %d, %d", n, e);
            ClearSslErrors();
            return true;
        }
    }
}

bool TlsSend(TarviConnection* c)
{
    c->tls_wait[1] = c->tls_wait[3] = 0;
    ClearSslErrors();
    const uint8_t* data = nullptr;
    const long n = FirstQueued(c, &data);
    // A zero-length read notices a session the peer has closed.
    char probe;
    const int r0 = g_ssl.SSL_read(c->tls_handle, &probe, 0);
    if (r0 <= 0) {
        const int e0 = g_ssl.SSL_get_error(c->tls_handle, r0);
        if (e0 == kSslZeroReturn || ClosedWithoutNotice(r0, e0)) {
            ClearSslErrors();
            return true;
        }
    }
    if (n <= 0)
        return false;
    const int w = g_ssl.SSL_write(c->tls_handle, data, static_cast<int>(n));
    const int e = w > 0 ? kSslErrorNone : g_ssl.SSL_get_error(c->tls_handle, w);
    switch (e) {
    case kSslErrorNone:
        c->connecting = 0;
        c->send_progress = tarvi_sys_get_current_monotonous_time();
        tarvi_buffer_get_advance(c->send_first, static_cast<uint32_t>(w));
        return false;
    case kSslWantRead: c->tls_wait[3] = 1; return false;
    case kSslWantWrite: c->tls_wait[1] = 1; return false;
    default:
        tarvi_log(c->connecting ? "SSL connect problem: %d, %d" : "SSL write problem: %d, %d", w, e);
        ClearSslErrors();
        return true;
    }
}

int PassPhrase(char* buffer, int size, int, void*)
{
    const char* phrase = tarvi_global_options.key_pass_phrase;
    const int n = phrase ? static_cast<int>(std::strlen(phrase)) : 0;
    if (!phrase || n >= size)
        return 0;
    std::memcpy(buffer, phrase, static_cast<size_t>(n) + 1);
    return n;
}

// ---- pass steps ----

// False when the connection was dropped.
bool ReadStep(TarviConnection* c)
{
    bool drop = false;
    if (c->tls) {
        drop = c->tls_wait[3] ? TlsSend(c) : TlsReceive(c);
        if (drop)
            ShutSending(c);
    } else {
        TarviBuffer* r = c->receive;
        // The socket is read on while it fills the buffer and nothing waits to be answered:
        // a reply queued goes out (below) before more is read, as after a single read.
        for (uint32_t taken = 0;;) {
            const ssize_t n = recv(c->socket, r->data, r->capacity, 0);
            if (n > 0) {
                c->connecting = 0;
                r->length = static_cast<uint32_t>(n);
                r->read_position = 0;
                Ctx().receive_cb(c);
                if (c->close_requested) {
                    ShutSending(c);
                    drop = true;
                    break;
                }
                if (PauseReadingWhenQueueFull(c))
                    break;
                taken += static_cast<uint32_t>(n);
                if (static_cast<size_t>(n) < r->capacity || taken >= kReadStepLimit || c->send_first ||
                    !c->in_list[TARVI_LIST_READ])
                    break;
            } else if (n == 0) {
                if (!c->sending_shut) {
                    tarvi_buffer_reset_data(r);
                    if (c->partial)
                        Ctx().receive_cb(c);
                }
                drop = true;
                break;
            } else {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
                    return true;  // readiness without data: nothing lost, look again next pass
                if (e == ECONNRESET)
                    e = 0;
                if (e != 0 && !c->sending_shut && !(c->connecting && (e == ENOTCONN)))
                    tarvi_log(c->connecting ? "connect problem (read): %d, %d" : "read problem: %d, %d", static_cast<int>(n), e);
                drop = true;
                break;
            }
        }
    }
    if (drop)
        tarvi_comm_drop_connection(c);
    return !drop;
}

// Shuts the sending direction of a connection whose peer has had everything: it leaves the write
// list and is dropped when the peer closes.
void ShutWhenClosing(TarviConnection* c)
{
    ShutSending(c);
    c->close_requested = 0;
    tarvi_connection_info_select(c, TARVI_SELECT_WRITE, 0);
}

void WriteStep(TarviConnection* c)
{
    if (!c->close_requested && c->send_first && tarvi_buffer_is_overflowed(c->send_first)) {
        tarvi_log("Tried to send an overflowed buffer, dropping the connection");
        c->close_requested = 1;
    }
    if (c->close_requested) {
        ShutWhenClosing(c);
        return;
    }
    c->connecting = 0;
    if (c->tls) {
        const bool handshake = c->tls_wait[2] && !c->send_first;
        if (c->tls_wait[2] ? TlsReceive(c) : TlsSend(c)) {
            ShutSending(c);
            tarvi_comm_drop_connection(c);
            return;
        }
        if (handshake && !c->send_first) {
            if (!c->tls_wait[2])
                tarvi_connection_info_select(c, TARVI_SELECT_WRITE, 0);
            return;
        }
    } else {
        c->tls_wait[0] = c->tls_wait[2] = 0;
        if (!c->send_first) {
            QueueEmpty(c);
            return;
        }
        // The queued replies go out while the socket takes all it is given: a reply's header
        // and its file, and the replies after it, need no pass each.
        while (c->send_first) {
            const uint8_t* data = nullptr;
            const long n = FirstQueued(c, &data);
            if (n > 0) {
                // The last bytes of a connection's last reply: its end is sent right after
                // (below), and held back until then it leaves with them in one segment, which
                // wakes the client once.
                const bool closes = !c->outgoing && !c->keep_alive && c->send_first == c->send_last &&
                                    static_cast<uint64_t>(n) == tarvi_buffer_available_data(c->send_first);
                const ssize_t w = send(c->socket, data, static_cast<size_t>(n), MSG_NOSIGNAL | (closes ? MSG_MORE : 0));
                if (w < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                        return;
                    tarvi_comm_drop_connection(c);
                    return;
                }
                if (w == 0) {
                    tarvi_log(c->connecting ? "connect problem (write): %d, %d" : "write problem: %d, %d", 0, errno);
                    tarvi_comm_drop_connection(c);
                    return;
                }
                c->connecting = 0;
                c->send_progress = tarvi_sys_get_current_monotonous_time();
                tarvi_buffer_get_advance(c->send_first, static_cast<uint32_t>(w));
                if (w < n)
                    return;  // the socket is full: the rest when it is writable again
            } else if (n < 0) {
                tarvi_log("write problem: %d, %d", -1, errno);
                tarvi_comm_drop_connection(c);
                return;
            }
            if (tarvi_buffer_available_data(c->send_first) != 0) {
                if (n == 0)
                    return;
                continue;
            }
            ReleaseSent(c);
            if (!ResumeReadingWhenQueueDrained(c))
                return;
            // An overflowed reply ends the connection at the next writable look, as a first one does.
            if (c->send_first && tarvi_buffer_is_overflowed(c->send_first))
                return;
        }
        QueueEmpty(c);
        // Everything went out and the socket had room a moment ago: its end follows at once.
        if (c->close_requested)
            ShutWhenClosing(c);
        return;
    }
    if (c->send_first && tarvi_buffer_available_data(c->send_first) == 0) {
        ReleaseSent(c);
        if (!ResumeReadingWhenQueueDrained(c))
            return;
        if (c->send_first)
            return;
    }
    if (!c->send_first)
        QueueEmpty(c);
}

// A request read now is answered now: its reply is sent while the socket takes it.
void ReadAndAnswer(TarviConnection* c)
{
    if (ReadStep(c) && c->send_first && c->in_list[TARVI_LIST_WRITE])
        WriteStep(c);
}

// Accepted connections in all and from one address.
void CountAccepted(uint32_t address, int& all, int& same)
{
    all = same = 0;
    for (const TarviConnection* c = Ctx().lists[TARVI_LIST_ACTIVE].head; c; c = c->next[TARVI_LIST_ACTIVE])
        if (!c->outgoing) {
            ++all;
            same += c->peer_address == address;
        }
}

// The oldest accepted connection still waiting for a whole request, leaving out those taken in the
// current pass (`fresh`); null when there is none.
TarviConnection* OldestSilent(std::span<TarviConnection* const> fresh)
{
    TarviConnection* oldest = nullptr;
    for (TarviConnection* c = Ctx().lists[TARVI_LIST_ACTIVE].head; c; c = c->next[TARVI_LIST_ACTIVE]) {
        if (c->outgoing || c->request_taken || std::find(fresh.begin(), fresh.end(), c) != fresh.end())
            continue;
        if (!oldest || c->connect_time < oldest->connect_time)
            oldest = c;
    }
    return oldest;
}

// One address's share: below a third of the cap, which the process's descriptors may lower.
int PerPeerCap() { return std::clamp((g_connection_cap - 1) / 3, 1, TARVI_MAX_CONNECTIONS_PER_PEER); }

// Takes one waiting connection: false when none was waiting; `out` is the new connection, null
// when it was refused.
bool Accept(int listener, int tls, std::span<TarviConnection* const> fresh, TarviConnection** out)
{
    *out = nullptr;
    sockaddr_in from {};
    socklen_t from_length = sizeof from;
    const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&from), &from_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return false;
    // No client takes what others, or the controller's own services, need: beyond its address's
    // share a connection is closed at once; with all places taken it takes that of the oldest
    // connection that has sent nothing whole yet, so silent peers cannot keep others out.
    const uint32_t address = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    int all = 0, same = 0;
    CountAccepted(address, all, same);
    TarviConnection* silent = all >= g_connection_cap ? OldestSilent(fresh) : nullptr;
    if (same >= PerPeerCap() || (all >= g_connection_cap && !silent)) {
        close(fd);
        return true;
    }
    if (silent)
        tarvi_comm_drop_connection(silent);
    TarviConnection* c = tarvi_connection_info_get();
    if (!c) {
        close(fd);
        return true;
    }
    c->id = Ctx().next_id;
    Ctx().next_id = Ctx().next_id == 0xFFFFFFFFu ? 1 : Ctx().next_id + 1;
    c->socket = fd;
    c->peer_address = address;
    c->connect_time = tarvi_sys_get_current_monotonous_time();
    if (tls) {
        c->tls = 1;
        c->tls_handle = g_ssl.SSL_new(Ctx().ssl_ctx);
        if (!c->tls_handle || g_ssl.SSL_set_fd(c->tls_handle, fd) != 1) {
            tarvi_log("Cannot do SSL_new");
            close(fd);
            c->socket = -1;
            tarvi_connection_info_return(c);
            return true;
        }
        g_ssl.SSL_set_accept_state(c->tls_handle);
    }
    tarvi_connection_info_activate(c, 1);
    tarvi_connection_info_select(c, TARVI_SELECT_READ | TARVI_SELECT_EXCEPTION, 1);
    c->receive = tarvi_buffer_get(TARVI_BUF_DATA, kReceiveSize, kReceiveSize, 0);
    if (!c->receive) {
        tarvi_comm_drop_connection(c);
        return true;
    }
    Ctx().lists_changed = 1;
    *out = c;
    return true;
}

// Every connection waiting on a listener is taken (at most a listen queue's worth, so that a
// flood of connections cannot hold the turn), then those whose request is already there are
// served at once. Served after the taking: a client served at once would come back before the
// taking ends, and its earlier connections would wait for their end behind it.
void AcceptAll(int listener, int tls)
{
    TarviConnection* taken[kListenBacklog];
    int n = 0;
    for (int k = 0; k < kListenBacklog; ++k) {
        TarviConnection* c = nullptr;
        if (!Accept(listener, tls, std::span<TarviConnection* const>(taken, static_cast<size_t>(n)), &c))
            break;
        if (c)
            taken[n++] = c;
    }
    for (int k = 0; k < n; ++k)
        ReadAndAnswer(taken[k]);
}

int64_t MonotonicNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// ---- connection records ----

void tarvi_connection_info_reset(TarviConnection* c)
{
    std::memset(c, 0, sizeof *c);
    c->socket = -1;
    c->forwarding_index = -1;
    c->poll_index = -1;
}

TarviConnection* tarvi_connection_info_get()
{
    LockConnections();
    TarviConnection* c = Ctx().pool;
    if (c)
        Ctx().pool = c->pool_next;
    UnlockConnections();
    if (!c)
        c = static_cast<TarviConnection*>(std::malloc(sizeof(TarviConnection)));
    if (c)
        tarvi_connection_info_reset(c);
    return c;
}

void tarvi_connection_info_return(TarviConnection* c)
{
    LockConnections();
    for (int l = 0; l < TARVI_LISTS; ++l)
        ListRemove(c, l);
    tarvi_buffer_return(c->receive);
    tarvi_buffer_return(c->partial);
    for (TarviBuffer* b = c->send_first; b;) {
        TarviBuffer* next = b->send_link;
        b->send_link = nullptr;
        b->queued = 0;
        if (!b->retained)
            tarvi_buffer_return(b);
        b = next;
    }
    if (c->release_cb)
        c->release_cb(c->release_value);
    tarvi_connection_info_reset(c);
    c->pool_next = Ctx().pool;
    Ctx().pool = c;
    Ctx().lists_changed = 1;
    UnlockConnections();
}

void tarvi_connection_info_select(TarviConnection* c, int lists, int add)
{
    LockConnections();
    static const int kLists[3][2] = {{TARVI_SELECT_READ, TARVI_LIST_READ}, {TARVI_SELECT_WRITE, TARVI_LIST_WRITE},
                                     {TARVI_SELECT_EXCEPTION, TARVI_LIST_EXCEPTION}};
    for (const auto& l : kLists)
        if (lists & l[0]) {
            if (add)
                ListAdd(c, l[1]);
            else
                ListRemove(c, l[1]);
        }
    Ctx().lists_changed = 1;
    UnlockConnections();
}

void tarvi_connection_info_activate(TarviConnection* c, int on)
{
    LockConnections();
    if (on) {
        ListAdd(c, TARVI_LIST_ACTIVE);
    } else {
        for (int l = 0; l < TARVI_LISTS; ++l)
            ListRemove(c, l);
    }
    Ctx().lists_changed = 1;
    UnlockConnections();
}

void tarvi_connection_info_free_all()
{
    LockConnections();
    while (TarviConnection* c = Ctx().lists[TARVI_LIST_ACTIVE].head) {
        for (int l = 0; l < TARVI_LISTS; ++l)
            ListRemove(c, l);
        std::free(c);
    }
    while (TarviConnection* c = Ctx().pool) {
        Ctx().pool = c->pool_next;
        std::free(c);
    }
    UnlockConnections();
}

void tarvi_connection_reset_session(TarviSession* s)
{
    LockConnections();
    // A connection parked for the session's long poll waits for nothing any more: it goes back
    // under the idle time-out.
    for (TarviConnection* c = Ctx().lists[TARVI_LIST_READ].head; c; c = c->next[TARVI_LIST_READ])
        if (c->session == s) {
            c->session = nullptr;
            c->longpoll_parked = 0;
        }
    UnlockConnections();
}

void tarvi_connection_reset_session_from_conn(TarviConnection* c)
{
    if (c->session)
        tarvi_connection_reset_session(c->session);
}

// ---- connection layer ----

int tarvi_comm_send(TarviConnection* c, TarviBuffer* b)
{
    LockConnections();
    b->queued = 1;
    b->send_link = nullptr;
    if (!c->send_first)
        c->send_progress = tarvi_sys_get_current_monotonous_time();
    (c->send_last ? c->send_last->send_link : c->send_first) = b;
    c->send_last = b;
    ListAdd(c, TARVI_LIST_WRITE);
    Ctx().lists_changed = 1;
    UnlockConnections();
    return 0;
}

int tarvi_comm_send_id(uint32_t id, TarviBuffer* b)
{
    LockConnections();
    TarviConnection* c = Ctx().lists[TARVI_LIST_ACTIVE].head;
    while (c && c->id != id)
        c = c->next[TARVI_LIST_ACTIVE];
    const int r = c ? tarvi_comm_send(c, b) : -1;
    UnlockConnections();
    if (r < 0)
        tarvi_buffer_return(b);
    return r;
}

void tarvi_comm_drop_connection(TarviConnection* c)
{
    if (c->socket >= 0)
        close(c->socket);
    c->socket = -1;
    if (!c->no_close_callback && Ctx().dropped_cb)
        Ctx().dropped_cb(c);
    if (c->tls_handle && g_ssl.SSL_free)
        g_ssl.SSL_free(c->tls_handle);
    c->tls_handle = nullptr;
    tarvi_connection_info_return(c);
}

void tarvi_comm_disconnect(TarviConnection* c)
{
    if (c->outgoing && c->connecting) {
        tarvi_comm_drop_connection(c);
        return;
    }
    c->close_requested = 1;
    tarvi_connection_info_select(c, TARVI_SELECT_WRITE, 1);
}

int tarvi_comm_connect(const char* address, int port, int tls, TarviConnection** out)
{
    *out = nullptr;
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!address || inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        tarvi_log("open_connect_port: %s", std::strerror(EINVAL));
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        tarvi_log("open_connect_port: %s", std::strerror(errno));
        return -1;
    }
    const int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r < 0 && errno != EINPROGRESS) {
        tarvi_log("connect failed: %s", std::strerror(errno));
        close(fd);
        return -1;
    }
    TarviConnection* c = tarvi_connection_info_get();
    if (!c) {
        close(fd);
        return -1;
    }
    c->id = Ctx().next_id;
    Ctx().next_id = Ctx().next_id == 0xFFFFFFFFu ? 1 : Ctx().next_id + 1;
    c->socket = fd;
    c->outgoing = 1;
    c->connecting = r < 0;
    c->connect_time = tarvi_sys_get_current_monotonous_time();
    if (tls && Ctx().ssl_ctx) {
        c->tls = 1;
        c->tls_handle = g_ssl.SSL_new(Ctx().ssl_ctx);
        if (c->tls_handle) {
            g_ssl.SSL_set_fd(c->tls_handle, fd);
            g_ssl.SSL_set_connect_state(c->tls_handle);
        }
    }
    tarvi_connection_info_activate(c, 1);
    tarvi_connection_info_select(c, TARVI_SELECT_READ | TARVI_SELECT_WRITE | TARVI_SELECT_EXCEPTION, 1);
    c->receive = tarvi_buffer_get(TARVI_BUF_DATA, kReceiveSize, kReceiveSize, 0);
    if (!c->receive) {
        tarvi_comm_drop_connection(c);
        return -1;
    }
    *out = c;
    return 0;
}

int tarvi_comm_open_listening_port(const char*, int port)
{
    // Every local address: the address option is kept but not used.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1, nodelay = tarvi_global_options.tcp_nodelay;
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, kListenBacklog) != 0) {
        tarvi_log("open_listening_port(%d): %s", port, std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

int tarvi_comm_mainloop()
{
    const tarvi_options& o = tarvi_global_options;
    // Each connection holds its socket and up to one file per queued reply.
    rlimit files {};
    g_connection_cap = TARVI_MAX_CONNECTIONS;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const long room = (static_cast<long>(files.rlim_cur) - TARVI_RESERVED_DESCRIPTORS) /
                          static_cast<long>(1 + TARVI_QUEUED_REPLIES);
        g_connection_cap = static_cast<int>(std::clamp<long>(room, 1, TARVI_MAX_CONNECTIONS));
    }
    if (o.http_port > 0 && (Ctx().http_listener = tarvi_comm_open_listening_port(o.http_address, o.http_port)) < 0)
        return -1;
    if (o.https_port > 0 && Ctx().ssl_ctx)
        Ctx().https_listener = tarvi_comm_open_listening_port(o.https_address, o.https_port);
    Ctx().lists_changed = 1;
    Ctx().shutdown = 0;
    tarvi_timer_start_imp(nullptr);
    return 0;
}

void tarvi_comm_mainloop_exit()
{
    LockConnections();
    while (TarviConnection* c = Ctx().lists[TARVI_LIST_ACTIVE].head) {
        c->no_close_callback = 1;
        tarvi_comm_drop_connection(c);
    }
    UnlockConnections();
    for (int* fd : {&Ctx().http_listener, &Ctx().https_listener})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    tarvi_timer_stop_imp(nullptr);
}

int tarvi_comm_ssl_initialize(const char* certificate_file)
{
    if (!g_ssl.lib) {
        const BoardSsl* api = nullptr;
        const int loaded = Board_SslLoad(&api);
        if (loaded != BOARD_SSL_OK) {
            tarvi_log(loaded == BOARD_SSL_NO_LIBRARY ? "Cannot load SSL library" : "Cannot find SSL methods in the DLL");
            return -1;
        }
        g_ssl = *api;
    }
    void* ctx = g_ssl.SSL_CTX_new(g_ssl.TLS_server_method());
    if (!ctx) {
        tarvi_log("SSL_CTX_new error");
        return -1;
    }
    if (tarvi_global_options.key_pass_phrase)
        g_ssl.SSL_CTX_set_default_passwd_cb(ctx, PassPhrase);
    if (g_ssl.SSL_CTX_use_certificate_file(ctx, certificate_file, kSslFiletypePem) != 1 ||
        g_ssl.SSL_CTX_use_PrivateKey_file(ctx, certificate_file, kSslFiletypePem) != 1) {
        // A context without its certificate would fail every handshake: no HTTPS at all, and
        // plain HTTP goes on.
        tarvi_log("cannot open %s", certificate_file);
        if (!g_https_off_told)
            tarvi_log("HTTPS not served: no usable certificate and key in %s", certificate_file);
        g_https_off_told = true;
        g_ssl.SSL_CTX_free(ctx);
        return -1;
    }
    g_https_off_told = false;
    Ctx().ssl_ctx = ctx;
    return 0;
}

int tarvi_comm_prepare()
{
    if (tarvi_global_options.certificate_file)
        return tarvi_comm_ssl_initialize(tarvi_global_options.certificate_file);
    return 0;
}

void tarvi_comm_free()
{
    tarvi_connection_info_free_all();
    if (Ctx().ssl_ctx && g_ssl.SSL_CTX_free)
        g_ssl.SSL_CTX_free(Ctx().ssl_ctx);
    Ctx().ssl_ctx = nullptr;
    std::free(Ctx().send_scratch);
    Ctx().send_scratch = nullptr;
}

void tarvi_comm_signal_shutdown() { Ctx().shutdown = 1; }
void tarvi_server_request_shutdown() { Ctx().shutdown = 1; }

void tarvi_comm_set_cb(void (*receive)(TarviConnection*), void (*dropped)(TarviConnection*), void (*tick)(uint64_t))
{
    Ctx().receive_cb = receive;
    Ctx().dropped_cb = dropped;
    Ctx().tick_cb = tick;
}

int tarvi_comm_mainloop_accept_conn()
{
    // The files the turn's requests ask for are checked against the withheld places as they
    // stand at its start.
    const WithheldBatch withheld;
    LockConnections();
    // The pass goes round again while its last round found something to do, so that clients
    // whose next request came while it served are served in this turn too; within 1 ms and a
    // number of rounds, since the main loop waits for the turn's end.
    const int64_t start = MonotonicNs();
    for (int round = 0;; ++round) {
        if (Ctx().lists_changed) {
            Ctx().lists_changed = 0;
            Rebuild();
        }
        for (int i = 0; i < g_nfds; ++i)
            g_fds[i].revents = 0;
        // The first look does not wait. Once the turn has had work, its clients are likely to
        // be back within moments (an HTTP/1.0 client reads its reply, closes and connects again
        // for the next): the turn waits for them a little, within its time, rather than leaving
        // them to the next turn after the sleep.
        int64_t wait = 0;
        if (round > 0)
            wait = std::min(kIdleWaitNs, kPassBudgetNs - (MonotonicNs() - start));
        int r = 0;
        if (g_nfds && wait > 0) {
            const timespec t {0, static_cast<long>(wait)};
            r = ppoll(g_fds, static_cast<nfds_t>(g_nfds), &t, nullptr);
        } else if (g_nfds) {
            r = poll(g_fds, static_cast<nfds_t>(g_nfds), 0);
        }
        if (round == 0 && r == 0)
            ++Ctx().slept;
        if (round == 0 && r > 0)
            ++Ctx().busy;
        if (r <= 0)
            break;
        bool worked = false;
        if (g_http_slot >= 0 && (g_fds[g_http_slot].revents & POLLIN)) {
            AcceptAll(Ctx().http_listener, 0);
            worked = true;
        }
        if (g_https_slot >= 0 && (g_fds[g_https_slot].revents & POLLIN)) {
            AcceptAll(Ctx().https_listener, 1);
            worked = true;
        }
        // The next link is taken first: a step may drop the connection.
        for (TarviConnection *c = Ctx().lists[TARVI_LIST_READ].head, *next; c; c = next) {
            next = c->next[TARVI_LIST_READ];
            if (Ready(c, POLLIN | POLLERR | POLLHUP)) {
                ReadAndAnswer(c);
                worked = true;
            }
        }
        for (TarviConnection *c = Ctx().lists[TARVI_LIST_WRITE].head, *next; c; c = next) {
            next = c->next[TARVI_LIST_WRITE];
            if (Ready(c, POLLOUT | POLLERR)) {
                WriteStep(c);
                worked = true;
            }
        }
        for (TarviConnection *c = Ctx().lists[TARVI_LIST_EXCEPTION].head, *next; c; c = next) {
            next = c->next[TARVI_LIST_EXCEPTION];
            if (Ready(c, POLLPRI | POLLERR) && c->connecting)
                tarvi_comm_drop_connection(c);
        }
        if (!worked || round + 1 >= kPassRounds || MonotonicNs() - start >= kPassBudgetNs)
            break;
    }
    if (Ctx().slept > 2 || Ctx().busy > 20) {
        if (Ctx().tick_cb)
            Ctx().tick_cb(tarvi_sys_get_current_monotonous_time());
        Ctx().slept = Ctx().busy = 0;
    }
    UnlockConnections();
    return 0;
}

// ---- server sequence ----

int tarvi_server_initialize()
{
    tarvi_context& x = Ctx();
    std::memset(static_cast<void*>(&x), 0, sizeof x);
    if (tarvi_options_initialize() != 0)
        return -1;
    tarvi_sys_thread_init();
    if (tarvi_lock_mutex_initialize(&x.worker_lock) != 0 || tarvi_lock_mutex_initialize(&x.deferred_lock) != 0 ||
        tarvi_lock_mutex_initialize(&x.connection_lock) != 0)
        return -1;
    tarvi_timer_init_imp(nullptr);
    x.http_listener = x.https_listener = -1;
    x.send_scratch = static_cast<uint8_t*>(std::malloc(kScratchSize));
    if (!x.send_scratch)
        return -1;
    x.next_id = 1;
    g_nfds = 0;
    return tarvi_buffer_init_pool();
}

int tarvi_server_prepare()
{
    tarvi_comm_set_cb(tarvi_engine_receive_comm_data, tarvi_server_connection_dropped, tarvi_server_session_tick);
    const int tls = tarvi_comm_prepare();
    // Without the authentication engine or the session table no request could be checked.
    if (tarvi_auth_initialize() != 0 || tarvi_engine_session_initialize() != 0 ||
        tarvi_engine_subscriptions_init() != 0 || tarvi_comm_remote_server_initialize() != 0)
        return tls < 0 ? tls : -1;
    tarvi_engine_start_deferred_query_filter_threads();
    return tls < 0 ? tls : 0;
}

int tarvi_server_mainloop(int) { return tarvi_comm_mainloop(); }

void tarvi_server_clear()
{
    tarvi_comm_remote_server_clear();
    tarvi_engine_session_clear();
    tarvi_engine_subscriptions_clear();
    tarvi_engine_deferred_clear();
    tarvi_auth_clear();
}

void tarvi_server_free()
{
    tarvi_engine_session_free();
    tarvi_engine_subscriptions_free();
    tarvi_engine_deferred_clear();
    tarvi_comm_remote_server_free();
    tarvi_auth_free();
    tarvi_comm_free();
    tarvi_options_free();
    tarvi_buffer_free_all();
    tarvi_lock_mutex_destroy(&Ctx().worker_lock);
    tarvi_lock_mutex_destroy(&Ctx().deferred_lock);
    tarvi_lock_mutex_destroy(&Ctx().connection_lock);
    explicit_bzero(Ctx().digest_secret, sizeof Ctx().digest_secret);
}

void tarvi_engine_receive_comm_data(TarviConnection* c)
{
    TarviBuffer* reply = nullptr;
    if (c->outgoing) {
        // An answer of a remote server to a forwarded request.
        tarvi_comm_remote_server_handle_response(c, c->receive);
        tarvi_buffer_reset_data(c->receive);
        return;
    }
    tarvi_engine_handle_data(c, &c->partial, c->receive, &reply);
    if (reply)
        tarvi_comm_send(c, reply);
}

void tarvi_server_connection_dropped(TarviConnection* c)
{
    // The parked answer buffer goes back; the session waits for nobody.
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    tarvi_engine_longpoll_dropped(c);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
    tarvi_comm_remote_server_dropped_connection(c->forwarding_index, c);
}

// An accepted connection that has brought no whole request within the connection time-out, whose
// peer keeps it open after its reply, or whose replies have not moved for as long, is dropped:
// silent peers would otherwise hold records and descriptors for ever.
static void DropIdleConnections(uint64_t now)
{
    const uint64_t limit = 2ull * (ConnectionTimeOut ? ConnectionTimeOut : 60);
    LockConnections();
    for (TarviConnection *c = Ctx().lists[TARVI_LIST_ACTIVE].head, *next; c; c = next) {
        next = c->next[TARVI_LIST_ACTIVE];
        // One whose replies do not move, because its peer does not read them, ends alike.
        const uint64_t since = c->send_first ? c->send_progress : c->connect_time;
        if (!c->outgoing && !c->longpoll_parked && now - since > limit)
            tarvi_comm_drop_connection(c);
    }
    UnlockConnections();
}

// A session going at expiry answers its parked long poll with 466 and leaves no connection
// pointing to it.
static void TearDownSession(TarviSession* s)
{
    tarvi_engine_longpoll_answer_error(s, 466);
    tarvi_connection_reset_session(s);
}

uint64_t tarvi_server_auth_lifetime()
{
    // A session lives for the connection time-out after its last request, which may be longer
    // than the option's maximum; its writes need its record for as long.
    const uint64_t longest = std::max<uint64_t>(
        {tarvi_global_options.max_timeout, ConnectionTimeOut, tarvi_comm_remote_server_max_timeout()});
    return 2 * longest;
}

void tarvi_server_session_tick(uint64_t now)
{
    DropIdleConnections(now);
    Ctx().last_expiry = now;
    tarvi_engine_session_delete_expired(now, TearDownSession);
    tarvi_engine_longpoll_tick(now);
    if (now - Ctx().last_auth_expiry > 9) {
        Ctx().last_auth_expiry = now;
        tarvi_auth_expire_auth_data(now, tarvi_server_auth_lifetime());
    }
    tarvi_comm_remote_server_tick(now);
    if (tarvi_global_options.idle_cb)
        tarvi_global_options.idle_cb(now);
    tarvi_sys_thread_tick();
}
