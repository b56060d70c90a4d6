/*
 * Tests the socket layer's API against the host's real sockets, through its packet pool, TCP and
 * UDP records, and the EnetThread pass that polls them. NxPoolTest covers the pool on its own:
 * allocation order, append limits, copy and release. NxNetTest covers the rest: server and client
 * records, status codes in the wrong state, an empty pool, lost descriptors, the full ConnSock
 * table, kept unsent rests, descriptor flags, the readiness set that vouches for quiet datagram
 * sockets, and multicast joins. Callbacks are plain functions that write into the global `seen`,
 * which SetUp resets before each test. Each test starts from a freshly created pool, so a count of
 * 200 free packets at its end shows that nothing leaked.
 */
#include "board/rtos/nx_api.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_test_util.h"

namespace {

using namespace nettest;

// The API takes addresses as host-order values, so kLoopback compares directly with a record's
// nx_tcp_socket_connect_ip; only sockaddr_in fields go through htonl.
constexpr uint32_t kLoopback = 0x7F000001;

// The packet is allocated with wait 0, so this returns null at once when the pool is empty; a
// failed append is recorded as a test failure, but the packet is still returned. It is the
// caller's until a send takes it.
NX_PACKET* NewPacket(const std::string& data)
{
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0) != NX_SUCCESS)
        return nullptr;
    EXPECT_EQ(_nx_packet_data_append(p, data.data(), static_cast<uint32_t>(data.size()), &EnetPacketPoolCtrl, 0),
              NX_SUCCESS);
    return p;
}

// Copies nx_packet_length bytes from the packet's read position, so the packet's data has to sit
// in this one packet.
std::string Text(NX_PACKET* p)
{
    return std::string(reinterpret_cast<const char*>(NxPacketRead(p)), p->nx_packet_length);
}

// ConnSock is the global table of records the poll pass watches; this is a linear search over
// every slot for the record's address.
bool InConnSock(const NX_TCP_SOCKET* s) { return std::find(ConnSock, ConnSock + CONN_SOCK_SLOTS, s) != ConnSock + CONN_SOCK_SLOTS; }

// Runs the socket poll until pred holds or two seconds pass.
bool PollUntil(const std::function<bool()>& pred)
{
    // Each round is one EnetThread pass, the step that accepts, delivers callbacks and completes
    // connects, followed by the default 1 ms pause.
    return RunUntil([] { EnetThread(0); }, pred, std::chrono::seconds(2));
}

// A small receive buffer keeps the window, and with it the sender's segments, small.
int PeerSocket(int rcvbuf = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With 0, the kernel's default buffer and segment size stay as they are. Both options are set
    // before connect, so they already apply to the handshake's advertised window and segment size.
    if (rcvbuf) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        const int mss = 536;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    return fd;
}

// The port is cut to 16 bits before htons; every caller passes a port below 65536.
sockaddr_in Loop(unsigned port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A peer on the loopback; the kernel completes the handshake against the listen queue at once.
int PeerConnect(unsigned port, int rcvbuf = 0)
{
    const int fd = PeerSocket(rcvbuf);
    const sockaddr_in a = Loop(port);
    // A blocking connect on the loopback returns as soon as the kernel queues the connection on
    // the listener, before the API's accept runs; it fails, giving -1, when nothing listens on the
    // port.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

unsigned LocalPort(int fd)
{
    sockaddr_in a {};
    socklen_t len = sizeof a;
    // Gives the peer's ephemeral port, which a server record stores as nx_tcp_socket_connect_port
    // after accepting.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Reads from a plain peer until `want` bytes arrived or two seconds passed, polling the API meanwhile.
std::string PeerRead(int fd, size_t want)
{
    std::string got;
    PollUntil([&] {
        char buf[4096];
        pollfd p {fd, POLLIN, 0};
        // Reads only what poll reports ready, with a zero timeout, so a round never blocks;
        // EnetThread runs between rounds and can push a kept unsent rest toward this peer
        // meanwhile.
        while (got.size() < want && poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got.size() >= want;
    });
    // This may return fewer than `want` bytes when time runs out, so callers compare lengths or
    // whole strings.
    return got;
}

int OpenDescriptors()
{
    int n = 0;
    // The iterator's own directory descriptor is counted too, but it is counted the same way in
    // each call, so differences between two calls still hold.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// What the callbacks saw; the callbacks are plain functions, as the protocols' are.
struct Seen {
    std::vector<unsigned> listen_ports;
    std::vector<unsigned> accept_results;
    std::string received;
    int receives = 0;
    int disconnects = 0;
} seen;

void OnListen(NX_TCP_SOCKET* s, unsigned port)
{
    seen.listen_ports.push_back(port);
    // Accepting with wait 0 inside the callback moves the record from listening to established
    // within the same pass; the stored status is what the tests check, NX_IN_PROGRESS in the
    // server tests.
    seen.accept_results.push_back(_nx_tcp_server_socket_accept(s, 0));
}

void OnReceive(NX_TCP_SOCKET* s)
{
    // The receive callback is entered with data_pending at 1. Draining with wait-0 receives until
    // one fails must bring it back to 0. Appending every segment to one string lets "hello " and
    // "world" compare as one text, however the kernel split them.
    ++seen.receives;
    EXPECT_EQ(s->nx_tcp_socket_data_pending, 1u);
    NX_PACKET* p = nullptr;
    while (_nx_tcp_socket_receive(s, &p, 0) == NX_SUCCESS) {
        seen.received += Text(p);
        _nx_packet_release(p);
    }
    EXPECT_EQ(s->nx_tcp_socket_data_pending, 0u);
}

// Only counts calls; the server test shows it is called again on each pass while the connection
// stays in CLOSE_WAIT.
void OnDisconnect(NX_TCP_SOCKET*) { ++seen.disconnects; }

class NxPoolTest : public ::testing::Test {
protected:
    // No namespace or sockets are needed here; recreating the pool gives each test all 200 packets
    // free and in address order.
    void SetUp() override { CreatePacketPool(); }
};

// Every socket test gets a network namespace of its own with only its loopback up, and points
// interface 0 at that loopback.
class NxNetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp marks the test skipped and its body never runs. The namespace must
        // come first, so that bringing up "lo" and every later socket stay inside it.
        if (!EnterFreshNetNamespace())
            GTEST_SKIP() << "no network namespace: " << strerror(errno);
        ASSERT_TRUE(LoopbackUp()) << strerror(errno);
        Enet_IpInstance[0].nx_ip_name = "lo";
        // ConnSock and the pool are globals that outlive a test, so stale records from earlier
        // tests are cleared before any record can take a slot.
        std::fill(ConnSock, ConnSock + CONN_SOCK_SLOTS, nullptr);
        seen = Seen {};
        CreatePacketPool();
    }

    void Create(NX_TCP_SOCKET& s, NxTcpCallback disconnect = nullptr)
    {
        // Creation opens a system socket for the record; NoRecordEverHoldsDescriptorZero checks
        // that nx_tcp_socket_fd is positive right after this. `disconnect` becomes the record's
        // hang-up callback, and null leaves it without one.
        ASSERT_EQ(_nx_tcp_socket_create(ip_, &s, "test", 0, 0, 0x80, 8192, nullptr, disconnect), NX_SUCCESS);
    }

    void CreateUdp(NX_UDP_SOCKET& s, unsigned port)
    {
        // Create and bind are separate calls. UdpStatusValues shows a created but unbound record
        // refusing receive, unbind and send with NX_NOT_BOUND.
        ASSERT_EQ(_nx_udp_socket_create(ip_, &s, "udp", 0, 0, 0x80, 5), NX_SUCCESS);
        ASSERT_EQ(_nx_udp_socket_bind(&s, port, 0), NX_SUCCESS);
    }

    // Two server records on `port`: `a` listens with OnListen, `b` relistens on a's descriptor.
    void SharedListeners(NX_TCP_SOCKET& a, NX_TCP_SOCKET& b, unsigned port)
    {
        Create(a);
        Create(b);
        ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, port, &a, 5, OnListen), NX_SUCCESS);
        // The relisten finds a's listening descriptor for `port` and shares it; b also takes over
        // a's OnListen callback, as RelisteningRecordsShareOneDescriptorUntilTheLastIsDeleted
        // checks.
        ASSERT_EQ(_nx_tcp_server_socket_relisten(ip_, port, &b), NX_SUCCESS);
    }

    // A server record on `port` with one accepted connection from a plain peer.
    void Accepted(NX_TCP_SOCKET& s, unsigned port, int& peer, int peer_rcvbuf = 0)
    {
        Create(s, OnDisconnect);
        ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, port, &s, 5, OnListen), NX_SUCCESS);
        // `peer_rcvbuf` is passed on to PeerSocket; a small value keeps the server's outgoing
        // segments small for the partial-send tests.
        peer = PeerConnect(port, peer_rcvbuf);
        ASSERT_GE(peer, 0);
        // The connection is established only after a pass runs OnListen, so the helper drives
        // passes until the accept has happened.
        ASSERT_TRUE(PollUntil([&] { return s.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }));
    }

    // Interface 0 is the instance SetUp names "lo", so every record created here works on the
    // namespace's loopback.
    NX_IP* ip_ = &Enet_IpInstance[0];
};

// ---- Packet pool ----

TEST_F(NxPoolTest, PoolAreaHoldsTwoHundredPacketsAndRefusesTheNext)
{
    // The fixture recreated the pool over the whole static area, which yields 200 packets; the
    // assertions below depend on that count.
    EXPECT_EQ(EnetPacketPoolCtrl.nx_packet_pool_total, 200u);
    EXPECT_EQ(EnetPacketPoolCtrl.nx_packet_pool_available, 200u);
    const auto all = Drain();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(EnetPacketPoolCtrl.nx_packet_pool_available, 0u);
    for (size_t i = 0; i < all.size(); ++i) {
        // Packets are handed out in address order at a fixed stride of payload plus 44. For
        // example, all[2] sits at EnetPacketPool + 2 * (ENET_PACKET_PAYLOAD + 44).
        EXPECT_EQ(reinterpret_cast<uint8_t*>(all[i]), EnetPacketPool + i * (ENET_PACKET_PAYLOAD + 44));
        EXPECT_EQ(all[i]->nx_packet_state, NX_PACKET_ALLOCATED);
    }
    // The last payload must end exactly at the area's end.
    EXPECT_EQ(NxPacketAt(all.back(), all.back()->nx_packet_data_end_offset), EnetPacketPool + sizeof EnetPacketPool);

    // The output is preset to a non-null value, so the next checks show that a failed allocation
    // writes null rather than leaving the old pointer.
    NX_PACKET* none = all[0];
    EXPECT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &none, 0, 0), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(none, nullptr);

    _nx_packet_release(all[57]);
    // Release marks the packet free in place, and the next allocation hands back exactly that
    // packet.
    EXPECT_EQ(all[57]->nx_packet_state, NX_PACKET_FREE);
    NX_PACKET* again = nullptr;
    ASSERT_EQ(_nx_packet_allocate(&EnetPacketPoolCtrl, &again, 0, 0), NX_SUCCESS);
    EXPECT_EQ(again, all[57]);
    EXPECT_EQ(EnetPacketPoolCtrl.nx_packet_pool_available, 200u - 57u);
}

TEST_F(NxPoolTest, ReleasedPacketComesBackEmpty)
{
    NX_PACKET* p = NewPacket("left over");
    ASSERT_NE(p, nullptr);
    _nx_packet_release(p);
    // NewPacket with an empty string only allocates; getting back the released packet shows that
    // release reset its length and offsets, so no old bytes show through.
    NX_PACKET* q = NewPacket("");
    ASSERT_EQ(q, p);
    EXPECT_EQ(q->nx_packet_length, 0u);
    EXPECT_EQ(q->nx_packet_prepend_offset, q->nx_packet_data_start_offset);
    EXPECT_EQ(q->nx_packet_append_offset, q->nx_packet_prepend_offset);
}

TEST_F(NxPoolTest, AppendStopsAtThePayloadEndWithoutTouchingTheNextPacket)
{
    NX_PACKET* p = NewPacket("");
    // The neighbouring packet in the area is copied as a snapshot, so the memcmp below proves that
    // an overfull append never writes into its header.
    NX_PACKET* next = NxPacketNext(p);
    const NX_PACKET before = *next;
    // The packet is filled to one byte short of ENET_PACKET_PAYLOAD, leaving room for exactly one
    // more byte.
    const std::string full(ENET_PACKET_PAYLOAD - 1, 'x');
    ASSERT_EQ(_nx_packet_data_append(p, full.data(), static_cast<uint32_t>(full.size()), &EnetPacketPoolCtrl, 0),
              NX_SUCCESS);
    const char two[2] = {'y', 'z'};
    // Two bytes would overrun by one. The append is refused whole and the length stays at
    // ENET_PACKET_PAYLOAD - 1, rather than one byte being appended.
    EXPECT_EQ(_nx_packet_data_append(p, two, 2, &EnetPacketPoolCtrl, 0), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(p->nx_packet_length, ENET_PACKET_PAYLOAD - 1);
    EXPECT_EQ(_nx_packet_data_append(p, two, 1, &EnetPacketPoolCtrl, 0), NX_SUCCESS);
    EXPECT_EQ(p->nx_packet_length, ENET_PACKET_PAYLOAD);
    EXPECT_EQ(memcmp(next, &before, sizeof before), 0);

    _nx_packet_release(p);
    // Once released, the packet refuses further appends instead of taking data while it sits free.
    EXPECT_EQ(_nx_packet_data_append(p, two, 1, &EnetPacketPoolCtrl, 0), NX_NOT_SUCCESSFUL);
}

TEST_F(NxPoolTest, CopyNeedsDataAndAFreePacket)
{
    NX_PACKET* empty = NewPacket("");
    NX_PACKET* copy = empty;
    // A packet with no data cannot be copied. The output, preset to `empty`, comes back null so a
    // caller does not mistake the source for the copy.
    EXPECT_EQ(_nx_packet_copy(empty, &copy, &EnetPacketPoolCtrl, 0), NX_INVALID_PACKET);
    EXPECT_EQ(copy, nullptr);

    NX_PACKET* src = NewPacket("register block");
    ASSERT_EQ(_nx_packet_copy(src, &copy, &EnetPacketPoolCtrl, 0), NX_SUCCESS);
    ASSERT_NE(copy, src);
    EXPECT_EQ(Text(copy), "register block");

    // With every other packet taken, the copy has nowhere to go. Neither src nor the first copy is
    // released; the next test's SetUp recreates the pool.
    const auto rest = Drain();
    EXPECT_EQ(_nx_packet_copy(src, &copy, &EnetPacketPoolCtrl, 0), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(copy, nullptr);
    ReleaseAll(rest);
}

// ---- TCP server ----

TEST_F(NxNetTest, ServerAcceptsReceivesAnswersAndHearsTheHangUpEveryPass)
{
    NX_TCP_SOCKET srv {};
    Create(srv, OnDisconnect);
    ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, 5000, &srv, 5, OnListen), NX_SUCCESS);
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_LISTEN_STATE);
    // A record made listening by _nx_tcp_server_socket_listen reports client type 0.
    EXPECT_EQ(srv.nx_tcp_socket_client_type, 0u);
    EXPECT_TRUE(InConnSock(&srv));

    const int peer = PeerConnect(5000);
    ASSERT_GE(peer, 0);
    // The listen callback runs only inside a pass, so PollUntil drives passes until OnListen has
    // recorded the port.
    ASSERT_TRUE(PollUntil([&] { return !seen.listen_ports.empty(); }));
    EXPECT_EQ(seen.listen_ports[0], 5000u);
    EXPECT_EQ(seen.accept_results[0], NX_IN_PROGRESS);  // wait 0, although established
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_ESTABLISHED);
    EXPECT_EQ(srv.nx_tcp_socket_connect_ip, kLoopback);
    EXPECT_EQ(srv.nx_tcp_socket_connect_port, LocalPort(peer));

    _nx_tcp_socket_receive_notify(&srv, OnReceive);
    ASSERT_EQ(send(peer, "hello ", 6, 0), 6);
    ASSERT_EQ(send(peer, "world", 5, 0), 5);
    ASSERT_TRUE(PollUntil([&] { return seen.received == "hello world"; })) << seen.received;
    // The total-received counter rises with incoming data; at least one counts, since the two
    // sends may be coalesced into one read.
    EXPECT_GE(ip_->nx_ip_total_packets_received, 1u);

    const uint32_t sent_before = ip_->nx_ip_total_packets_sent;
    // The send takes the packet; the FreePackets check below shows it went back to the pool once
    // the bytes were handed to the system.
    ASSERT_EQ(_nx_tcp_socket_send(&srv, NewPacket("answer"), 0), NX_SUCCESS);
    EXPECT_EQ(PeerRead(peer, 6), "answer");
    EXPECT_EQ(ip_->nx_ip_total_packets_sent, sent_before + 1);
    EXPECT_EQ(FreePackets(), 200u);

    close(peer);
    // Closing the peer shows up as a hang-up in a later pass, which leaves the record in
    // CLOSE_WAIT and calls OnDisconnect.
    ASSERT_TRUE(PollUntil([&] { return seen.disconnects > 0; }));
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_CLOSE_WAIT);
    const int after_first = seen.disconnects;
    // One more pass with nothing new still calls the disconnect callback again; the owner is
    // expected to react by disconnecting, as below.
    EnetThread(0);
    EXPECT_EQ(seen.disconnects, after_first + 1);

    // The owner's usual answer: give the connection up and listen again on the same port.
    ASSERT_EQ(_nx_tcp_socket_disconnect(&srv, 0), NX_SUCCESS);
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_CLOSED);
    // Disconnecting closes the record's descriptor and frees its ConnSock slot, so the relisten
    // below has to open a new listening descriptor on 5000.
    EXPECT_EQ(srv.nx_tcp_socket_fd, -1);
    EXPECT_FALSE(InConnSock(&srv));
    ASSERT_EQ(_nx_tcp_server_socket_relisten(ip_, 5000, &srv), NX_SUCCESS);
    const int peer2 = PeerConnect(5000);
    ASSERT_GE(peer2, 0);
    // The second connection also reaches OnListen, so the callback survived the disconnect and
    // relisten.
    ASSERT_TRUE(PollUntil([&] { return seen.listen_ports.size() == 2; }));
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_ESTABLISHED);
    close(peer2);
}

TEST_F(NxNetTest, UnacceptReturnsToListeningOnTheSameDescriptor)
{
    NX_TCP_SOCKET srv {};
    int peer = -1;
    Accepted(srv, 5004, peer);
    const int listening = srv.nx_tcp_socket_fd;
    // Unaccept closes only the accepted connection and keeps the listening descriptor, so the
    // record goes back to LISTEN without binding again.
    ASSERT_EQ(_nx_tcp_server_socket_unaccept(&srv), NX_SUCCESS);
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_LISTEN_STATE);
    EXPECT_EQ(srv.nx_tcp_socket_accepted_fd, -1);
    EXPECT_EQ(srv.nx_tcp_socket_fd, listening);
    char c;
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // the peer sees the connection closed
    // With no accepted connection left, a second unaccept has nothing to undo and fails.
    EXPECT_EQ(_nx_tcp_server_socket_unaccept(&srv), NX_NOT_SUCCESSFUL);
    close(peer);

    const int peer2 = PeerConnect(5004);
    // The same listening descriptor takes the next connection, and OnListen's second call shows
    // the callback was kept.
    ASSERT_TRUE(PollUntil([&] { return seen.listen_ports.size() == 2; }));
    EXPECT_EQ(srv.nx_tcp_socket_state, NX_TCP_ESTABLISHED);
    close(peer2);
}

TEST_F(NxNetTest, RelisteningRecordsShareOneDescriptorUntilTheLastIsDeleted)
{
    NX_TCP_SOCKET a {}, b {};
    SharedListeners(a, b, 5001);
    EXPECT_EQ(b.nx_tcp_socket_fd, a.nx_tcp_socket_fd);
    EXPECT_EQ(b.nx_tcp_listen_callback, &OnListen);
    EXPECT_EQ(b.nx_tcp_socket_state, NX_TCP_LISTEN_STATE);
    const int shared = a.nx_tcp_socket_fd;

    // Deleting a closes only its share; the descriptor stays open, as fcntl shows, because b still
    // uses it.
    ASSERT_EQ(_nx_tcp_socket_delete(&a), NX_SUCCESS);
    EXPECT_NE(fcntl(shared, F_GETFD), -1);
    const int peer = PeerConnect(5001);
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(PollUntil([&] { return b.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }));
    EXPECT_EQ(a.nx_tcp_socket_state, NX_TCP_CLOSED);

    // Deleting the last record on the descriptor closes it, so fcntl fails and a new connect to
    // 5001 is refused.
    ASSERT_EQ(_nx_tcp_socket_delete(&b), NX_SUCCESS);
    EXPECT_EQ(fcntl(shared, F_GETFD), -1);
    EXPECT_EQ(PeerConnect(5001), -1);
    close(peer);
}

TEST_F(NxNetTest, RelistenAloneWithoutACallbackListensButReportsFailure)
{
    NX_TCP_SOCKET s {};
    Create(s);
    // No other record listens on 5005, so there is no callback to take over. The record is left
    // listening, yet the call reports NX_NOT_SUCCESSFUL.
    EXPECT_EQ(_nx_tcp_server_socket_relisten(ip_, 5005, &s), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(s.nx_tcp_socket_state, NX_TCP_LISTEN_STATE);
}

TEST_F(NxNetTest, UnlistenDeletesEveryServerRecordOfThatPortOnly)
{
    NX_TCP_SOCKET a {}, b {}, other {};
    SharedListeners(a, b, 5010);
    Create(other);
    ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, 5011, &other, 5, OnListen), NX_SUCCESS);
    // Unlisten works by port: every record listening on 5010 loses its descriptor, while the
    // record on 5011 keeps listening and keeps its slot.
    EXPECT_EQ(_nx_tcp_server_socket_unlisten(ip_, 5010), NX_SUCCESS);
    EXPECT_EQ(a.nx_tcp_socket_fd, -1);
    EXPECT_EQ(b.nx_tcp_socket_fd, -1);
    EXPECT_EQ(PeerConnect(5010), -1);
    EXPECT_EQ(other.nx_tcp_socket_state, NX_TCP_LISTEN_STATE);
    EXPECT_TRUE(InConnSock(&other));
}

// ---- TCP client ----

TEST_F(NxNetTest, ClientConnectIsCompletedByThePollAndCarriesData)
{
    // A plain kernel listener plays the server; its connections are accepted only after the API
    // has connected.
    const int lsn = PeerSocket();
    const sockaddr_in a = Loop(5002);
    ASSERT_EQ(bind(lsn, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsn, 4), 0);

    NX_TCP_SOCKET c {};
    Create(c);
    // Port 0 lets the system choose the local port.
    ASSERT_EQ(_nx_tcp_client_socket_bind(&c, 0, 0), NX_SUCCESS);
    const unsigned rc = _nx_tcp_client_socket_connect(&c, kLoopback, 5002, 0);
    // A non-blocking connect may finish at once on the loopback, giving NX_SUCCESS, or still be
    // pending, giving NX_IN_PROGRESS; the test accepts both.
    ASSERT_TRUE(rc == NX_IN_PROGRESS || rc == NX_SUCCESS) << rc;
    if (rc == NX_IN_PROGRESS) {
        // A repeated connect while the first is pending reports NX_IN_PROGRESS again. The record
        // stays in ConnSock so that a pass can complete the connect.
        EXPECT_EQ(_nx_tcp_client_socket_connect(&c, kLoopback, 5002, 0), NX_IN_PROGRESS);
        EXPECT_TRUE(InConnSock(&c));
    }
    ASSERT_TRUE(PollUntil([&] { return c.nx_tcp_socket_state == NX_TCP_ESTABLISHED; }));
    // Once a pass has seen the connect complete, asking again reports NX_SUCCESS instead of
    // starting a new connect.
    EXPECT_EQ(_nx_tcp_client_socket_connect(&c, kLoopback, 5002, 0), NX_SUCCESS);
    EXPECT_EQ(c.nx_tcp_socket_connect_port, 5002u);

    const int peer = accept(lsn, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(_nx_tcp_socket_send(&c, NewPacket("request"), 0), NX_SUCCESS);
    EXPECT_EQ(PeerRead(peer, 7), "request");
    ASSERT_EQ(send(peer, "reply", 5, 0), 5);
    NX_PACKET* got = nullptr;
    ASSERT_TRUE(PollUntil([&] { return _nx_tcp_socket_receive(&c, &got, 0) == NX_SUCCESS; }));
    EXPECT_EQ(Text(got), "reply");
    // The offsets span exactly the five received bytes, so the packet carries no header bytes or
    // padding in its data.
    EXPECT_EQ(got->nx_packet_append_offset - got->nx_packet_prepend_offset, 5u);
    _nx_packet_release(got);
    // With no bytes waiting, a wait-0 receive reports NX_NO_PACKET and writes null to the output.
    EXPECT_EQ(_nx_tcp_socket_receive(&c, &got, 0), NX_NO_PACKET);
    EXPECT_EQ(got, nullptr);

    // Deleting a connected client closes its descriptor, so the kernel peer reads end-of-stream.
    ASSERT_EQ(_nx_tcp_socket_delete(&c), NX_SUCCESS);
    char ch;
    EXPECT_EQ(recv(peer, &ch, 1, 0), 0);
    close(peer);
    close(lsn);
}

TEST_F(NxNetTest, RefusedConnectIsNeverReportedAsEstablished)
{
    NX_TCP_SOCKET c {};
    Create(c);
    ASSERT_EQ(_nx_tcp_client_socket_bind(&c, 0, 0), NX_SUCCESS);
    const unsigned rc = _nx_tcp_client_socket_connect(&c, kLoopback, 5003, 0);
    // Nothing listens on 5003. The refusal may come back at once, leaving the record CLOSED, or
    // only later.
    if (rc == NX_NOT_CONNECTED) {
        EXPECT_EQ(c.nx_tcp_socket_state, NX_TCP_CLOSED);
        return;
    }
    ASSERT_EQ(rc, NX_IN_PROGRESS);
    // About 20 passes of 1 ms each; during them the record must stay in SYN_SENT and never be
    // reported as established.
    for (int i = 0; i < 20; ++i) {
        EnetThread(0);
        poll(nullptr, 0, 1);
    }
    EXPECT_EQ(c.nx_tcp_socket_state, NX_TCP_SYN_SENT);
}

// ---- Status values ----

struct StateCase {
    // `name` feeds SCOPED_TRACE, `op` puts the record into a state and makes the call, and `want`
    // is the status expected from that call.
    const char* name;
    std::function<unsigned(NX_TCP_SOCKET&, NX_IP*)> op;
    unsigned want;
};

TEST_F(NxNetTest, OperationsInTheWrongStateReturnTheirStatus)
{
    // These set-up steps use EXPECT rather than ASSERT, so a set-up failure is reported under the
    // case's trace and the case still runs.
    auto bound = [](NX_TCP_SOCKET& s) { EXPECT_EQ(_nx_tcp_client_socket_bind(&s, 0, 0), NX_SUCCESS); };
    // Every case listens on 5020. This works because each case deletes its record before the next
    // case creates one.
    auto listening = [](NX_TCP_SOCKET& s, NX_IP* ip) {
        EXPECT_EQ(_nx_tcp_server_socket_listen(ip, 5020, &s, 5, OnListen), NX_SUCCESS);
    };
    const std::vector<StateCase> cases = {
        {"send unbound", [](NX_TCP_SOCKET& s, NX_IP*) { return _nx_tcp_socket_send(&s, NewPacket("x"), 0); },
         NX_NOT_BOUND},
        {"send not connected",
         [&](NX_TCP_SOCKET& s, NX_IP*) {
             bound(s);
             return _nx_tcp_socket_send(&s, NewPacket("x"), 0);
         },
         NX_NOT_CONNECTED},
        {"send on listener",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             // A listening record has no connection, so a send reports NX_NOT_CONNECTED rather
             // than NX_NOT_BOUND.
             listening(s, ip);
             return _nx_tcp_socket_send(&s, NewPacket("x"), 0);
         },
         NX_NOT_CONNECTED},
        {"receive unbound",
         [](NX_TCP_SOCKET& s, NX_IP*) {
             NX_PACKET* p = nullptr;
             return _nx_tcp_socket_receive(&s, &p, 0);
         },
         NX_NOT_BOUND},
        {"bind twice",
         [&](NX_TCP_SOCKET& s, NX_IP*) {
             bound(s);
             return _nx_tcp_client_socket_bind(&s, 0, 0);
         },
         NX_ALREADY_BOUND},
        {"unbind unbound", [](NX_TCP_SOCKET& s, NX_IP*) { return _nx_tcp_client_socket_unbind(&s); }, NX_NOT_BOUND},
        {"unbind listener",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             listening(s, ip);
             return _nx_tcp_client_socket_unbind(&s);
         },
         NX_NOT_CLOSED},
        {"connect unbound",
         [](NX_TCP_SOCKET& s, NX_IP*) { return _nx_tcp_client_socket_connect(&s, kLoopback, 5020, 0); },
         NX_NOT_BOUND},
        {"connect listener",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             listening(s, ip);
             return _nx_tcp_client_socket_connect(&s, kLoopback, 5020, 0);
         },
         NX_NOT_CLOSED},
        {"listen bound",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             // Listening on a client-bound record is refused as NX_ALREADY_BOUND, while listening
             // twice is NX_NOT_CLOSED; the status tells which state blocked the call.
             bound(s);
             return _nx_tcp_server_socket_listen(ip, 5020, &s, 5, OnListen);
         },
         NX_ALREADY_BOUND},
        {"listen twice",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             listening(s, ip);
             return _nx_tcp_server_socket_listen(ip, 5020, &s, 5, OnListen);
         },
         NX_NOT_CLOSED},
        {"relisten listener",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             listening(s, ip);
             return _nx_tcp_server_socket_relisten(ip, 5020, &s);
         },
         NX_NOT_CLOSED},
        {"accept closed", [](NX_TCP_SOCKET& s, NX_IP*) { return _nx_tcp_server_socket_accept(&s, 0); },
         NX_NOT_LISTEN_STATE},
        {"accept nothing pending",
         [&](NX_TCP_SOCKET& s, NX_IP* ip) {
             listening(s, ip);
             return _nx_tcp_server_socket_accept(&s, 0);
         },
         NX_NOT_SUCCESSFUL},
        {"unaccept none", [](NX_TCP_SOCKET& s, NX_IP*) { return _nx_tcp_server_socket_unaccept(&s); },
         NX_NOT_SUCCESSFUL},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh record, so no state from an earlier case reaches the next.
        NX_TCP_SOCKET s {};
        Create(s);
        EXPECT_EQ(c.op(s, ip_), c.want);
        // The status is not checked: the case may have left the record unbound, listening or
        // bound, and deleting it frees port 5020 either way.
        _nx_tcp_socket_delete(&s);
        // Every refused send released its packet: nothing leaks from the pool.
        EXPECT_EQ(FreePackets(), 200u);
    }
}

TEST_F(NxNetTest, UnallocatedPacketIsRefusedAndLeftAlone)
{
    NX_TCP_SOCKET s {};
    int peer = -1;
    Accepted(s, 5006, peer);
    NX_PACKET* p = NewPacket("gone");
    // After release the packet is free in the pool; the snapshot taken next is compared after both
    // sends.
    _nx_packet_release(p);
    const NX_PACKET before = *p;
    // Both the TCP send and the UDP send refuse a free packet with NX_INVALID_PACKET; the memcmp
    // shows that neither wrote to it or released it again.
    EXPECT_EQ(_nx_tcp_socket_send(&s, p, 0), NX_INVALID_PACKET);
    NX_UDP_SOCKET u {};
    CreateUdp(u, 6005);
    EXPECT_EQ(_nx_udp_socket_send(&u, p, kLoopback, 6006), NX_INVALID_PACKET);
    EXPECT_EQ(memcmp(p, &before, sizeof before), 0);
    close(peer);
}

// ---- Pool exhaustion and lost descriptors ----

TEST_F(NxNetTest, ReceiveWithoutAFreePacketLeavesTheDataWaiting)
{
    NX_TCP_SOCKET s {};
    int peer = -1;
    Accepted(s, 5007, peer);
    ASSERT_EQ(send(peer, "kept", 4, 0), 4);
    // Every free packet is taken, so the receive below has nowhere to put the bytes.
    const auto all = Drain();
    NX_PACKET* got = nullptr;
    // Give the bytes time to arrive, so "no packet" is not "no data".
    pollfd p {s.nx_tcp_socket_accepted_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The bytes are waiting, as the poll showed, but with no free packet the receive reports
    // NX_NO_PACKET and leaves the data in the kernel's buffer.
    EXPECT_EQ(_nx_tcp_socket_receive(&s, &got, 0), NX_NO_PACKET);
    EXPECT_EQ(got, nullptr);
    ReleaseAll(all);
    // Once packets are free again, the same receive returns the waiting bytes unchanged.
    ASSERT_EQ(_nx_tcp_socket_receive(&s, &got, 0), NX_SUCCESS);
    EXPECT_EQ(Text(got), "kept");
    close(peer);
}

TEST_F(NxNetTest, ClosedDescriptorGivesNoPacketAndSendsAreDropped)
{
    NX_TCP_SOCKET s {};
    int peer = -1;
    Accepted(s, 5008, peer);
    // The accepted descriptor is closed behind the API's back to show how the record copes with a
    // number it no longer owns.
    close(s.nx_tcp_socket_accepted_fd);
    NX_PACKET* got = nullptr;
    EXPECT_EQ(_nx_tcp_socket_receive(&s, &got, 0), NX_NO_PACKET);
    EXPECT_EQ(got, nullptr);
    // The send reports success, but its packet goes back to the pool, as FreePackets shows; the
    // data is dropped.
    EXPECT_EQ(_nx_tcp_socket_send(&s, NewPacket("lost"), 0), NX_SUCCESS);
    EXPECT_EQ(FreePackets(), 200u);
    // The record stops naming the closed number, which the system may hand out again.
    s.nx_tcp_socket_accepted_fd = -1;
    close(peer);
}

// ---- ConnSock ----

TEST_F(NxNetTest, FullConnSockTableRefusesListenRelistenAndConnect)
{
    NX_TCP_SOCKET taken {};
    // Every slot is filled with a dummy record, so no new record can be watched by the poll.
    std::fill(ConnSock, ConnSock + CONN_SOCK_SLOTS, &taken);

    NX_TCP_SOCKET s {};
    Create(s);
    EXPECT_EQ(_nx_tcp_server_socket_listen(ip_, 5030, &s, 5, OnListen), NX_NOT_SUCCESSFUL);
    // The failed listen is undone: the record stays CLOSED and unbound, and the refused
    // PeerConnect shows that no kernel listener was left behind.
    EXPECT_EQ(s.nx_tcp_socket_state, NX_TCP_CLOSED);
    EXPECT_EQ(s.nx_tcp_socket_bound, 0u);
    EXPECT_EQ(_nx_tcp_server_socket_relisten(ip_, 5030, &s), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(s.nx_tcp_socket_state, NX_TCP_CLOSED);
    EXPECT_EQ(PeerConnect(5030), -1);  // nothing listens that no poll would watch

    NX_TCP_SOCKET c {};
    Create(c);
    ASSERT_EQ(_nx_tcp_client_socket_bind(&c, 0, 0), NX_SUCCESS);
    // A client connect also needs a slot, and fails the same way without leaving the record half
    // connected.
    EXPECT_EQ(_nx_tcp_client_socket_connect(&c, kLoopback, 5030, 0), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(c.nx_tcp_socket_state, NX_TCP_CLOSED);

    ConnSock[CONN_SOCK_SLOTS - 1] = nullptr;
    // With exactly one slot free, the listen succeeds and takes that slot.
    ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, 5030, &s, 5, OnListen), NX_SUCCESS);
    EXPECT_EQ(ConnSock[CONN_SOCK_SLOTS - 1], &s);
    // The dummies are cleared so the global table does not keep pointers to this test's locals.
    std::fill(ConnSock, ConnSock + CONN_SOCK_SLOTS - 1, nullptr);
}

TEST_F(NxNetTest, PollForgetsRecordsWhoseDescriptorIsGone)
{
    NX_TCP_SOCKET s {};
    Create(s);
    ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, 5031, &s, 5, OnListen), NX_SUCCESS);
    NX_TCP_SOCKET stale {};
    stale.nx_tcp_socket_fd = -1;
    // A record with descriptor -1 is placed in an arbitrary slot, alongside a listening record
    // whose descriptor is then closed behind its back.
    ConnSock[7] = &stale;
    close(s.nx_tcp_socket_fd);
    // One pass drops both records from ConnSock.
    EnetThread(0);
    EXPECT_FALSE(InConnSock(&s));
    EXPECT_EQ(ConnSock[7], nullptr);
    // The record stops naming the number closed above.
    s.nx_tcp_socket_fd = -1;
}

// The poll asks the system once per pass; a callback may still change later records in the
// same pass, and those must be judged by what they are now, not by the pass's first look.
NX_TCP_SOCKET* g_victim = nullptr;
// The first call also deletes the record in g_victim, then clears g_victim, so later calls only
// receive.
void OnReceiveDeleteVictim(NX_TCP_SOCKET* s)
{
    OnReceive(s);
    if (g_victim) {
        _nx_tcp_socket_delete(g_victim);
        g_victim = nullptr;
    }
}

TEST_F(NxNetTest, CallbackThatDeletesALaterRecordKeepsItsEventsFromBeingDelivered)
{
    NX_TCP_SOCKET a {}, b {};
    Create(a);
    Create(b);
    ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, 5040, &a, 5, OnListen), NX_SUCCESS);
    ASSERT_EQ(_nx_tcp_server_socket_listen(ip_, 5041, &b, 5, OnListen), NX_SUCCESS);
    const int pa = PeerConnect(5040), pb = PeerConnect(5041);
    ASSERT_TRUE(PollUntil([&] { return seen.listen_ports.size() == 2; }));
    // The pass visits slots in index order; a sitting before b guarantees that a's callback runs
    // before b is handled in the same pass.
    const auto ia = std::find(ConnSock, ConnSock + CONN_SOCK_SLOTS, &a) - ConnSock;
    const auto ib = std::find(ConnSock, ConnSock + CONN_SOCK_SLOTS, &b) - ConnSock;
    ASSERT_LT(ia, ib);
    _nx_tcp_socket_receive_notify(&a, OnReceiveDeleteVictim);
    _nx_tcp_socket_receive_notify(&b, OnReceive);
    g_victim = &b;
    ASSERT_EQ(send(pb, "to b", 4, 0), 4);
    close(pb);  // b has data and a hang-up waiting when the pass looks at the system
    ASSERT_EQ(send(pa, "to a", 4, 0), 4);
    // 20 ms lets b's data and hang-up and a's data reach the kernel before the single pass runs.
    poll(nullptr, 0, 20);
    // In this one pass, a's callback deletes b. b's data and hang-up, already seen at the start of
    // the pass, must not be delivered, so only "to a" and one receive are recorded.
    EnetThread(0);
    EXPECT_EQ(seen.received, "to a");
    EXPECT_EQ(seen.receives, 1);
    EXPECT_EQ(seen.disconnects, 0);
    EXPECT_FALSE(InConnSock(&b));
    // A further pass delivers nothing more, since b is gone from the table.
    EnetThread(0);
    EXPECT_EQ(seen.receives, 1);
    close(pa);
}

// Records sharing one listening descriptor: the first one's callback takes the only pending
// connection, so the next one, asked in the same pass, has nothing pending.
TEST_F(NxNetTest, SharedListenerSeesAConnectionTakenEarlierInThePassAsGone)
{
    NX_TCP_SOCKET a {}, b {};
    SharedListeners(a, b, 5042);
    const int peer = PeerConnect(5042);
    ASSERT_GE(peer, 0);
    // Waiting until the connection is queued means the single pass sees the shared descriptor
    // ready for both records.
    pollfd p {a.nx_tcp_socket_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EnetThread(0);
    ASSERT_EQ(seen.listen_ports.size(), 1u);
    // a's OnListen took the only pending connection. b, asked next, finds nothing: it stays
    // listening, and its OnListen never runs.
    EXPECT_EQ(seen.accept_results[0], NX_IN_PROGRESS);
    EXPECT_EQ(a.nx_tcp_socket_state, NX_TCP_ESTABLISHED);
    EXPECT_EQ(b.nx_tcp_socket_state, NX_TCP_LISTEN_STATE);
    EXPECT_EQ(b.nx_tcp_socket_connect_port, 0u);
    close(peer);
}

// ---- Partial sends ----

// The kernel takes part of a write only when the write spans several segments and it stops
// accepting unsent bytes in between: small segments and a not-sent limit of one byte.
void ThrottleSends(const NX_TCP_SOCKET& s)
{
    const int one = 1;
    // The option is set on the accepted descriptor, the one the server's sends go through. ASSERT
    // in this void helper ends only the helper.
    ASSERT_EQ(setsockopt(s.nx_tcp_socket_accepted_fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &one, sizeof one), 0);
}

TEST_F(NxNetTest, PartlyAcceptedSendIsCompletedByThePollInOrder)
{
    NX_TCP_SOCKET s {};
    int peer = -1;
    // A 4096-byte receive buffer at the peer keeps the window small, so a 1500-byte send can be
    // only partly taken.
    Accepted(s, 5040, peer, 4096);
    ThrottleSends(s);

    std::string expected;
    size_t counter = 0;
    // Chunks are sent until the record keeps an unsent rest, or 2000 tries have passed.
    for (int i = 0; i < 2000 && !s.nx_tcp_socket_unsent; ++i) {
        std::string chunk(1500, '\0');
        for (char& ch : chunk)
            ch = static_cast<char>(counter++ % 251);
        const unsigned rc = _nx_tcp_socket_send(&s, NewPacket(chunk), 0);
        if (rc == NX_SUCCESS)
            expected += chunk;
        else
            counter -= chunk.size();  // refused whole: the stream goes on from the same byte
    }
    ASSERT_NE(s.nx_tcp_socket_unsent, nullptr) << "the system never took part of a send";
    // While a rest is kept, tx_ready is 0, which tells the owner not to send more yet.
    EXPECT_EQ(s.nx_tcp_socket_tx_ready, 0u);

    // Nothing may overtake the kept rest.
    EXPECT_EQ(_nx_tcp_socket_send(&s, NewPacket("late"), 0), NX_WINDOW_OVERFLOW);

    // Reading drains the peer's window, and the passes inside PeerRead send the kept rest in order
    // after what came before.
    const std::string got = PeerRead(peer, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // Once the rest is out, a pass sets tx_ready back to 1 and clears unsent, and its packet
    // returns to the pool.
    ASSERT_TRUE(PollUntil([&] { return s.nx_tcp_socket_tx_ready == 1; }));
    EXPECT_EQ(s.nx_tcp_socket_unsent, nullptr);
    EXPECT_EQ(FreePackets(), 200u);
    close(peer);
}

TEST_F(NxNetTest, DeleteGivesAKeptRestBackToThePool)
{
    NX_TCP_SOCKET s {};
    int peer = -1;
    Accepted(s, 5041, peer, 4096);
    ThrottleSends(s);
    const std::string chunk(1500, 'q');
    for (int i = 0; i < 2000 && !s.nx_tcp_socket_unsent; ++i)
        _nx_tcp_socket_send(&s, NewPacket(chunk), 0);
    ASSERT_NE(s.nx_tcp_socket_unsent, nullptr);
    // Exactly one packet is held, the one with the kept rest; the other sends returned theirs.
    EXPECT_EQ(FreePackets(), 199u);
    // Deleting the record returns the kept rest's packet to the pool.
    ASSERT_EQ(_nx_tcp_socket_delete(&s), NX_SUCCESS);
    EXPECT_EQ(FreePackets(), 200u);
    close(peer);
}

// ---- Descriptors ----

TEST_F(NxNetTest, EveryDescriptorIsNonBlockingAndCloseOnExec)
{
    NX_TCP_SOCKET s {};
    int peer = -1;
    Accepted(s, 5050, peer);
    NX_UDP_SOCKET u {};
    CreateUdp(u, 6050);
    // The listening descriptor, the accepted one made by the pass, and the UDP one are all checked
    // for both flags.
    for (int fd : {s.nx_tcp_socket_fd, s.nx_tcp_socket_accepted_fd, u.nx_udp_socket_fd}) {
        SCOPED_TRACE(fd);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    close(peer);
}

TEST_F(NxNetTest, NoRecordEverHoldsDescriptorZero)
{
    // With 0 closed, 0 is the lowest free number the system would hand out, yet no record may end
    // up holding it.
    close(0);
    NX_TCP_SOCKET s {};
    Create(s);
    EXPECT_GT(s.nx_tcp_socket_fd, 0);
    EXPECT_TRUE(fcntl(s.nx_tcp_socket_fd, F_GETFD) & FD_CLOEXEC);
    NX_UDP_SOCKET u {};
    CreateUdp(u, 6051);
    EXPECT_GT(u.nx_udp_socket_fd, 0);
}

TEST_F(NxNetTest, CreatingARecordAgainClosesOnlyItsOwnEarlierDescriptor)
{
    NX_TCP_SOCKET s {};
    Create(s);
    NX_UDP_SOCKET u {};
    CreateUdp(u, 6052);
    // The count is taken after the first creation, so the second creation must replace each
    // record's descriptor one for one.
    const int open_before = OpenDescriptors();
    Create(s);
    CreateUdp(u, 6052);  // the earlier binding went with the earlier descriptor
    EXPECT_EQ(OpenDescriptors(), open_before);
    // The new descriptors are open, so recreating closed only each record's own earlier
    // descriptor.
    EXPECT_NE(fcntl(u.nx_udp_socket_fd, F_GETFD), -1);
    EXPECT_NE(fcntl(s.nx_tcp_socket_fd, F_GETFD), -1);
}

// ---- UDP ----

TEST_F(NxNetTest, UdpDatagramCarriesSenderAddressAndPort)
{
    NX_UDP_SOCKET a {}, b {};
    CreateUdp(a, 6000);
    CreateUdp(b, 6001);
    const uint32_t sent = ip_->nx_ip_total_packets_sent;
    const uint32_t received = ip_->nx_ip_total_packets_received;
    // The send consumes the packet and counts one packet sent, as the next line checks.
    ASSERT_EQ(_nx_udp_socket_send(&a, NewPacket("egd frame"), kLoopback, 6001), NX_SUCCESS);
    EXPECT_EQ(ip_->nx_ip_total_packets_sent, sent + 1);

    NX_PACKET* got = nullptr;
    uint32_t from = 0;
    unsigned port = 0;
    // The detail receive also gives the sender's address and port: 6000, a's bound port.
    ASSERT_TRUE(PollUntil([&] { return _nx_udp_socket_receive_port_detail(&b, &got, &from, &port) == NX_SUCCESS; }));
    EXPECT_EQ(Text(got), "egd frame");
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(port, 6000u);
    EXPECT_EQ(ip_->nx_ip_total_packets_received, received + 1);
    _nx_packet_release(got);
    // After the one datagram, a second receive reports NX_NO_PACKET with a null output.
    EXPECT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_NO_PACKET);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(FreePackets(), 200u);
}

TEST_F(NxNetTest, UdpReceiveWithoutAFreePacketKeepsTheDatagram)
{
    NX_UDP_SOCKET a {}, b {};
    CreateUdp(a, 6002);
    CreateUdp(b, 6003);
    ASSERT_EQ(_nx_udp_socket_send(&a, NewPacket("one"), kLoopback, 6003), NX_SUCCESS);
    pollfd p {b.nx_udp_socket_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // With no free packet, the receive below cannot take the datagram, which stays queued in the
    // kernel.
    const auto all = Drain();
    NX_PACKET* got = nullptr;
    EXPECT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_NO_PACKET);
    ReleaseAll(all);
    // After the release, the same datagram is read intact.
    ASSERT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_SUCCESS);
    EXPECT_EQ(Text(got), "one");
}

// Sends text from one datagram socket to another's port on the loopback and waits until it is
// there to be read.
void Arrives(NX_UDP_SOCKET& from, NX_UDP_SOCKET& to, unsigned port, const char* text)
{
    // Waiting on the receiving descriptor makes sure the datagram is queued before the caller's
    // next step. ASSERT ends only this helper.
    ASSERT_EQ(_nx_udp_socket_send(&from, NewPacket(text), kLoopback, port), NX_SUCCESS);
    pollfd p {to.nx_udp_socket_fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
}

// A datagram socket found empty is answered from the readiness set until the set reports it:
// what comes after is read in the pass the poll reports it, and a caller that goes on receiving
// without the poll reads it one call later at most.
TEST_F(NxNetTest, AQuietDatagramSocketHearsWhatComesWithOrWithoutThePoll)
{
    NX_UDP_SOCKET a {}, b {};
    CreateUdp(a, 6020);
    CreateUdp(b, 6021);
    auto arrives = [&](const char* text) { Arrives(a, b, 6021, text); };
    NX_PACKET* got = nullptr;
    EnetThread(0);
    // An empty read puts b into the readiness set as quiet.
    EXPECT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_NO_PACKET);
    EnetThread(0);
    arrives("after the poll");
    // The datagram came after the earlier pass, so this pass's poll is what reports b and lets the
    // receive read it.
    EnetThread(0);
    ASSERT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_SUCCESS);
    EXPECT_EQ(Text(got), "after the poll");
    _nx_packet_release(got);

    EXPECT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_NO_PACKET);
    EnetThread(0);
    arrives("without the poll");
    int calls = 0;
    unsigned r = NX_NO_PACKET;
    // Up to three tries are made and at most two may be needed: the first may be answered from b's
    // recorded silence, and the next reads the system.
    while (r != NX_SUCCESS && calls < 3) {
        r = _nx_udp_socket_receive(&b, &got, 0);
        ++calls;
    }
    ASSERT_EQ(r, NX_SUCCESS);
    EXPECT_LE(calls, 2);
    EXPECT_EQ(Text(got), "without the poll");
    _nx_packet_release(got);
    EXPECT_EQ(FreePackets(), 200u);
}

// A poll that does not report a socket after a read took a datagram from it vouches for the
// silence as one after an empty read does: no empty read follows each datagram. What is still
// queued is reported and read; the poll's count leaves out descriptors read outside the socket
// operations (the CAN bus, serial ports).
TEST_F(NxNetTest, APollAfterATakenDatagramVouchesForTheSilence)
{
    NX_UDP_SOCKET a {}, b {};
    CreateUdp(a, 6040);
    CreateUdp(b, 6041);
    auto arrives = [&](const char* text) { Arrives(a, b, 6041, text); };
    auto take = [&](const char* text) {
        NX_PACKET* got = nullptr;
        ASSERT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_SUCCESS) << text;
        EXPECT_EQ(Text(got), text);
        _nx_packet_release(got);
    };
    NX_PACKET* got = nullptr;
    EnetThread(0);
    // Passes after this one count in NxPollReports how many set members had input.
    EXPECT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_NO_PACKET);  // the socket joins the set
    arrives("one");
    arrives("two");
    EnetThread(0);
    // Two datagrams on one socket count as one report.
    EXPECT_EQ(NxPollReports, 1);
    take("one");
    EnetThread(0);
    // After one of two datagrams is taken, the next pass still reports b, since the second is
    // still queued.
    EXPECT_EQ(NxPollReports, 1) << "the second datagram is still there";
    take("two");
    EnetThread(0);
    // Both are taken, so the pass reports nothing; that silence now vouches for b, as an empty
    // read would.
    EXPECT_EQ(NxPollReports, 0);
    arrives("after the poll");
    // A datagram arrives after that pass, but the first receive trusts the pass and does not read;
    // the second receive, in the same pass, does.
    EXPECT_EQ(_nx_udp_socket_receive(&b, &got, 0), NX_NO_PACKET) << "the poll vouched: no read";
    take("after the poll");

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    // Any descriptor can join the set through NxDescriptorQuiet, which reports false for a
    // descriptor it has not yet vouched for.
    EXPECT_FALSE(NxDescriptorQuiet(pipe_fds[0]));  // joins the set
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    EnetThread(0);
    EXPECT_EQ(NxPollReports, 0) << "an outside descriptor's input concerns no socket";
    EXPECT_FALSE(NxDescriptorQuiet(pipe_fds[0])) << "but it is not vouched for";
    // The pipe is taken out of the set before its number is closed, so the set keeps no entry for
    // a number that could be reused.
    NxDescriptorForget(pipe_fds[0]);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(FreePackets(), 200u);
}

// The main loop leaves the poll out of passes while the sockets are quiet: a read that found the
// socket empty then stands in for one read a pass until a wait reports the socket, a read that
// took a datagram for none; within a pass the second read is made.
TEST_F(NxNetTest, PassesWithoutThePollTrustAnEmptyReadUntilTheSetReports)
{
    NX_UDP_SOCKET a {}, b {};
    CreateUdp(a, 6050);
    CreateUdp(b, 6051);
    auto arrives = [&](const char* text) { Arrives(a, b, 6051, text); };
    auto receive = [&] {
        NX_PACKET* got = nullptr;
        if (_nx_udp_socket_receive(&b, &got, 0) != NX_SUCCESS)
            return std::string("(none)");
        const std::string text = Text(got);
        _nx_packet_release(got);
        return text;
    };
    EnetThread(0);
    // The empty read puts b into the set as quiet.
    EXPECT_EQ(receive(), "(none)");  // joins the set, found empty
    arrives("one");
    // A pass without a poll leaves the earlier empty read vouching for b.
    NxPassWithoutPoll();
    EXPECT_EQ(receive(), "(none)") << "the empty read stands in for the pass's read";
    EXPECT_EQ(receive(), "one") << "but for one read a pass";
    NxPassWithoutPoll();
    arrives("two");
    // The previous read took a datagram, so nothing stands in for this pass's read, and the
    // datagram is read at once.
    EXPECT_EQ(receive(), "two") << "a read that took a datagram stands in for nothing";
    // This empty read reaches the system and finds nothing, so b is quiet again.
    EXPECT_EQ(receive(), "(none)");
    arrives("three");
    NxPassWithoutPoll();
    // This empty read stands in for the pass, since no poll has reported "three".
    EXPECT_EQ(receive(), "(none)");
    EnetThread(0);
    // A real pass polls, sees b ready and ends the silence, so the next read gets the datagram.
    EXPECT_EQ(receive(), "three") << "the wait reported it";
    EXPECT_EQ(FreePackets(), 200u);
}

// A deleted socket's silence does not carry over to the next socket given its descriptor number.
TEST_F(NxNetTest, ADescriptorNumberUsedAgainStartsWithoutTheOldSilence)
{
    NX_UDP_SOCKET sender {}, old {}, fresh {};
    CreateUdp(sender, 6030);
    EnetThread(0);
    CreateUdp(old, 6031);
    NX_PACKET* got = nullptr;
    // The empty read and the pass after it record old's descriptor as quiet.
    EXPECT_EQ(_nx_udp_socket_receive(&old, &got, 0), NX_NO_PACKET);
    EnetThread(0);
    const int fd = old.nx_udp_socket_fd;
    ASSERT_EQ(_nx_udp_socket_delete(&old), NX_SUCCESS);
    CreateUdp(fresh, 6032);
    // Deleting old freed the lowest free number, so fresh receives the same descriptor.
    ASSERT_EQ(fresh.nx_udp_socket_fd, fd) << "the system hands out the lowest free number";
    ASSERT_EQ(_nx_udp_socket_send(&sender, NewPacket("first"), kLoopback, 6032), NX_SUCCESS);
    pollfd p {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    // The first receive must read the system; an inherited silence would have reported
    // NX_NO_PACKET here.
    ASSERT_EQ(_nx_udp_socket_receive(&fresh, &got, 0), NX_SUCCESS);
    EXPECT_EQ(Text(got), "first");
    _nx_packet_release(got);
}

// Sends one datagram to group:port out of the namespace's loopback, as a producer would.
bool SendToGroup(uint32_t group, unsigned port, const std::string& data)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound to the loopback address, the socket sends its multicast out of the loopback device
    // (the kernel takes a multicast's device from a bound source address); IP_MULTICAST_IF would
    // say the same, but qemu-arm does not pass that option on.
    sockaddr_in from {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kLoopback);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(group);
    to.sin_port = htons(static_cast<uint16_t>(port));
    // It is false when the socket, bind or sendto fails, or when the datagram was only partly
    // sent.
    const bool sent = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                          static_cast<ssize_t>(data.size());
    close(fd);
    return sent;
}

// One receive socket carries every consumer's joins on an interface: a membership the system
// refuses is reported, and the socket goes on hearing the groups it had.
TEST_F(NxNetTest, RefusedMembershipIsReportedAndTheSocketKeepsItsGroups)
{
    constexpr uint32_t kGroup1 = 0xE0000701, kGroup2 = 0xE0000702;  // 224.0.7.1, 224.0.7.2
    NX_UDP_SOCKET u {};
    CreateUdp(u, 18246);
    const int fd = u.nx_udp_socket_fd;
    // The interface's address picks the interface for the join. ip_ is a global instance, so the
    // group count is reset here as well.
    ip_->nx_ip_address = kLoopback;
    ip_->nx_ip_multicast_count = 0;
    ASSERT_EQ(_nx_igmp_multicast_join(ip_, kGroup1, &u), NX_SUCCESS);
    // Joining a group the socket already has succeeds without a second entry, so the count stays
    // at 1.
    EXPECT_EQ(_nx_igmp_multicast_join(ip_, kGroup1, &u), NX_SUCCESS) << "a second consumer of the group";
    EXPECT_EQ(ip_->nx_ip_multicast_count, 1u);

    struct Refusal {
        const char* what;
        uint32_t interface_address, group;
    } refusals[] = {
        {"not a group address", kLoopback, 0x0A000001},
        {"no interface with that address", 0xC0000201, kGroup2},  // 192.0.2.1
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        ip_->nx_ip_address = r.interface_address;
        // Each refused join reports failure and leaves the socket's descriptor, and the groups
        // recorded, as they were.
        EXPECT_EQ(_nx_igmp_multicast_join(ip_, r.group, &u), NX_NOT_SUCCESSFUL);
        EXPECT_EQ(u.nx_udp_socket_fd, fd);
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(ip_->nx_ip_multicast_count, 1u) << "only joined groups are recorded";
        EXPECT_EQ(ip_->nx_ip_multicast_groups[0], kGroup1);
    }

    // The socket still hears kGroup1 after the refusals, on the loopback device the sender's bound
    // address chooses.
    ASSERT_TRUE(SendToGroup(kGroup1, 18246, "exchange 1"));
    NX_PACKET* got = nullptr;
    ASSERT_TRUE(PollUntil([&] { return _nx_udp_socket_receive(&u, &got, 0) == NX_SUCCESS; }));
    EXPECT_EQ(Text(got), "exchange 1");
    _nx_packet_release(got);
}

TEST_F(NxNetTest, UdpStatusValues)
{
    NX_UDP_SOCKET u {};
    ASSERT_EQ(_nx_udp_socket_create(ip_, &u, "udp", 0, 0, 0x80, 5), NX_SUCCESS);
    NX_PACKET* got = nullptr;
    // A created but unbound record refuses receive, unbind and send with NX_NOT_BOUND, and the
    // refused send returns its packet to the pool.
    EXPECT_EQ(_nx_udp_socket_receive(&u, &got, 0), NX_NOT_BOUND);
    EXPECT_EQ(_nx_udp_socket_unbind(&u), NX_NOT_BOUND);
    EXPECT_EQ(_nx_udp_socket_send(&u, NewPacket("x"), kLoopback, 6010), NX_NOT_BOUND);
    EXPECT_EQ(FreePackets(), 200u);
    ASSERT_EQ(_nx_udp_socket_bind(&u, 6010, 0), NX_SUCCESS);
    EXPECT_EQ(_nx_udp_socket_bind(&u, 6011, 0), NX_ALREADY_BOUND);

    // Unbind keeps the descriptor open, while delete closes it and sets the field to -1.
    ASSERT_EQ(_nx_udp_socket_unbind(&u), NX_SUCCESS);
    EXPECT_NE(fcntl(u.nx_udp_socket_fd, F_GETFD), -1);
    const int fd = u.nx_udp_socket_fd;
    ASSERT_EQ(_nx_udp_socket_delete(&u), NX_SUCCESS);
    EXPECT_EQ(u.nx_udp_socket_fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A join through a deleted record has no descriptor to join on, so it fails.
    EXPECT_EQ(_nx_igmp_multicast_join(ip_, 0xE0000001, &u), NX_NOT_SUCCESSFUL);
    // A deleted record binds again on a fresh descriptor.
    ASSERT_EQ(_nx_udp_socket_bind(&u, 6012, 0), NX_SUCCESS);
    // Binding a deleted record opens a new descriptor first, so the field is positive again.
    EXPECT_GT(u.nx_udp_socket_fd, 0);
}

}  // namespace
