// The connection dispatcher over real sockets in a namespace of the test's own: one reply per
// connection, connection ids, clients that send half a request or nothing, and the time-out
// that ends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../net/net_test_util.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace fs = std::filesystem;

namespace {

uint64_t g_half_seconds = 100;
uint64_t Clock() { return g_half_seconds; }
constexpr int kPort = 8080;

class WebDispatcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nettest::EnterFreshNetNamespace());
        ASSERT_TRUE(nettest::LoopbackUp());
        root_ = fs::temp_directory_path() / ("webdisp-" + std::to_string(getpid()));
        fs::create_directories(root_);
        std::ofstream(root_ / "index.htm") << "hello";
        tarvi_sys_set_clock(Clock);
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_options_set_web_root(root_.c_str(), "index.htm");
        tarvi_options_set_http_options(nullptr, kPort);
        ASSERT_EQ(tarvi_server_prepare(), 0);
        ASSERT_EQ(tarvi_server_mainloop(0), 0);
        tarvi_error_page = 0;
        ConnectionTimeOut = 60;
    }
    void TearDown() override
    {
        tarvi_comm_mainloop_exit();
        tarvi_server_free();
        tarvi_sys_set_clock(nullptr);
        fs::remove_all(root_);
    }
    // A client from 127.0.0.1, or from another loopback address when `from` is given.
    static int Connect(uint32_t from = 0)
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(from);
            EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        }
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return s;
    }
    static void Passes(int n)
    {
        for (int i = 0; i < n; ++i)
            tarvi_comm_mainloop_accept_conn();
    }
    // Dispatcher passes until the peer sees its connection closed; what it received.
    static std::string ReadToClose(int s, int passes = 20000)
    {
        std::string got;
        for (int i = 0; i < passes; ++i) {
            tarvi_comm_mainloop_accept_conn();
            char b[4096];
            const ssize_t n = recv(s, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                got.append(b, static_cast<size_t>(n));
            else if (n == 0)
                return got;
            else if (errno != EAGAIN)
                return got + "<error>";
            if (i % 64 == 63)
                usleep(1000);
        }
        return got + "<open>";
    }
    static int ActiveCount()
    {
        int n = 0;
        for (TarviConnection* c = tarvi_global_context.lists[TARVI_LIST_ACTIVE].head; c; c = c->next[TARVI_LIST_ACTIVE])
            ++n;
        return n;
    }

    static int OpenDescriptors()
    {
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    }
    static bool ClosedByServer(int s)
    {
        char b[16];
        return recv(s, b, sizeof b, MSG_DONTWAIT) == 0;
    }

    fs::path root_;
};

}  // namespace

TEST_F(WebDispatcher, OneReplyPerConnectionAndIdsFromOne)
{
    std::vector<uint32_t> ids;
    for (int k = 0; k < 3; ++k) {
        const int s = Connect();
        Passes(50);
        ASSERT_NE(tarvi_global_context.lists[TARVI_LIST_ACTIVE].tail, nullptr);
        ids.push_back(tarvi_global_context.lists[TARVI_LIST_ACTIVE].tail->id);
        send(s, "GET / HTTP/1.0\r\n\r\n", 18, 0);
        const std::string reply = ReadToClose(s);
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK");
        EXPECT_EQ(reply.substr(reply.size() - 5), "hello");
        close(s);
        Passes(50);
    }
    EXPECT_EQ(ids, (std::vector<uint32_t> {1, 2, 3}));
    EXPECT_EQ(ActiveCount(), 0) << "every connection ends after its reply";
}

// Clients whose requests wait when a pass begins are all accepted and answered in that one pass,
// each reply whole and followed by its end; their connections go when the clients close.
TEST_F(WebDispatcher, OnePassServesEveryWaitingClient)
{
    std::ofstream(root_ / "page.htm") << std::string(6000, 'p');
    std::vector<int> clients;
    for (int k = 0; k < 6; ++k) {
        clients.push_back(Connect());
        const char* request = k % 2 ? "GET /page.htm HTTP/1.0\r\n\r\n" : "GET / HTTP/1.0\r\n\r\n";
        ASSERT_GT(send(clients.back(), request, std::strlen(request), 0), 0);
    }
    Passes(1);
    for (size_t k = 0; k < clients.size(); ++k) {
        std::string reply;
        char b[8192];
        ssize_t n;
        while ((n = recv(clients[k], b, sizeof b, MSG_DONTWAIT)) > 0)
            reply.append(b, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << k << ": the reply's end came in the same pass";
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << k;
        EXPECT_EQ(reply.substr(reply.size() - 5), k % 2 ? "ppppp" : "hello") << k;
        EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, k % 2 ? 6000u : 5u) << k;
        close(clients[k]);
    }
    Passes(2);
    EXPECT_EQ(ActiveCount(), 0);
}

// Requests of many receive buffers, some ending exactly at a buffer's end, whose clients end
// their sending right after them: each is read whole and answered before its connection ends.
TEST_F(WebDispatcher, LargeRequestsAreReadWholeAndAnsweredBeforeTheClientsEnd)
{
    for (const size_t size : {4096u, 8192u, 65536u, 69632u, 100000u}) {
        const std::string head = "GET / HTTP/1.0\r\nX-Pad: ";
        const std::string request = head + std::string(size - head.size() - 4, 'x') + "\r\n\r\n";
        ASSERT_EQ(request.size(), size);
        const int s = Connect();
        // The server reads only when the socket is full: the smaller requests and their end
        // wait in it together.
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t n = send(s, request.data() + sent, request.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            ASSERT_EQ(errno, EAGAIN);
            Passes(1);
        }
        shutdown(s, SHUT_WR);
        const std::string reply = ReadToClose(s);
        EXPECT_EQ(reply.substr(0, 15), "HTTP/1.0 200 OK") << size;
        EXPECT_EQ(reply.substr(reply.size() >= 5 ? reply.size() - 5 : 0), "hello") << size;
        close(s);
    }
    Passes(3);
    EXPECT_EQ(ActiveCount(), 0);
}

// HTTP/1.0 clients that come back for their next page while a pass waits for them are served;
// a pass that has served and then finds nobody more ends by itself within its bound of a
// millisecond (allowance here for a loaded machine), the main loop waiting on it.
TEST_F(WebDispatcher, PassThatServedWaitsOnlyABoundedTime)
{
    constexpr int kRequests = 20;
    std::atomic<int> served {0};
    std::thread client([&] {
        for (int k = 0; k < kRequests; ++k) {
            const int s = Connect();
            timeval tv {5, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            if (send(s, request, sizeof request - 1, 0) != static_cast<ssize_t>(sizeof request - 1))
                break;
            std::string reply;
            char b[4096];
            for (ssize_t n; (n = recv(s, b, sizeof b, 0)) > 0;)
                reply.append(b, static_cast<size_t>(n));
            close(s);
            if (reply.substr(0, 15) != "HTTP/1.0 200 OK" || reply.substr(reply.size() - 5) != "hello")
                break;
            ++served;
        }
    });
    using Clock = std::chrono::steady_clock;
    Clock::duration longest {};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (served < kRequests && Clock::now() < deadline) {
        const auto t0 = Clock::now();
        tarvi_comm_mainloop_accept_conn();
        longest = std::max(longest, Clock::now() - t0);
        usleep(500);
    }
    client.join();
    EXPECT_EQ(served, kRequests);
    EXPECT_LT(longest, std::chrono::milliseconds(250));
    Passes(3);
    EXPECT_EQ(ActiveCount(), 0);
}

TEST_F(WebDispatcher, HalfRequestsAndSilentPeersHoldUpNobodyAndTimeOut)
{
    std::vector<int> idle;
    for (int k = 0; k < 10; ++k) {
        idle.push_back(Connect());
        if (k % 2)
            send(idle.back(), "GET / HTTP/1.0\r\nHo", 18, 0);
    }
    Passes(200);
    EXPECT_EQ(ActiveCount(), 10);
    const int s = Connect();
    send(s, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    EXPECT_EQ(ReadToClose(s).substr(0, 15), "HTTP/1.0 200 OK");
    close(s);

    // A half request finishes when its client sends the rest.
    send(idle[1], "st: x\r\n\r\n", 9, 0);
    EXPECT_EQ(ReadToClose(idle[1]).substr(0, 15), "HTTP/1.0 200 OK");

    // The connection time-out (60 s, in half seconds) ends the others.
    g_half_seconds += 2 * 60 - 1;
    Passes(200);
    EXPECT_GE(ActiveCount(), 9);
    g_half_seconds += 3;
    Passes(200);
    EXPECT_EQ(ActiveCount(), 0);
    for (size_t k = 0; k < idle.size(); ++k) {
        char b[16];
        EXPECT_EQ(recv(idle[k], b, sizeof b, MSG_DONTWAIT), 0) << k;
        close(idle[k]);
    }
}

// A client that sends request after request and reads no reply: its replies (each holding its
// file open) stop at a few, its further requests wait in the socket, and once its replies have
// not moved for the connection time-out it is dropped. Others are served meanwhile.
TEST_F(WebDispatcher, NonReadingClientHoldsABoundedQueueAndTimesOut)
{
    // Larger than the socket buffers of both ends: a reply stays queued while the client reads none.
    std::ofstream(root_ / "big.bin") << std::string(16 << 20, 'b');
    const int baseline = OpenDescriptors();
    const int s = Connect();
    const int small = 4096, one = 1;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int k = 0; k < 60; ++k) {
        send(s, "GET /big.bin HTTP/1.0\r\n\r\n", 26, MSG_NOSIGNAL);
        Passes(20);
    }
    ASSERT_EQ(ActiveCount(), 1);
    const TarviConnection* c = tarvi_global_context.lists[TARVI_LIST_ACTIVE].head;
    int queued = 0;
    for (const TarviBuffer* b = c->send_first; b; b = b->send_link)
        ++queued;
    EXPECT_LE(queued, static_cast<int>(TARVI_QUEUED_REPLIES));
    // The client's socket and the server's, and a file per queued reply.
    EXPECT_LE(OpenDescriptors(), baseline + 2 + static_cast<int>(TARVI_QUEUED_REPLIES));

    const int other = Connect();
    send(other, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    EXPECT_EQ(ReadToClose(other).substr(0, 15), "HTTP/1.0 200 OK");
    close(other);

    g_half_seconds += 2 * 60 + 2;
    Passes(200);
    EXPECT_EQ(ActiveCount(), 0) << "replies that do not move end the connection";
    EXPECT_LE(OpenDescriptors(), baseline + 1);
    close(s);
}

// Connections are capped per peer address and in all; the excess is closed at once, and a client
// from another address is still served.
TEST_F(WebDispatcher, ConnectionsAreCappedPerPeerAndInAll)
{
    const int baseline = OpenDescriptors();
    std::vector<int> flood;
    for (int k = 0; k < 3 * TARVI_MAX_CONNECTIONS_PER_PEER; ++k) {
        flood.push_back(Connect());
        Passes(5);
    }
    Passes(100);
    EXPECT_EQ(ActiveCount(), TARVI_MAX_CONNECTIONS_PER_PEER);
    int refused = 0;
    for (int s : flood)
        refused += ClosedByServer(s);
    EXPECT_EQ(refused, 2 * TARVI_MAX_CONNECTIONS_PER_PEER);

    const int other = Connect(0x7F000002);
    send(other, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    EXPECT_EQ(ReadToClose(other).substr(0, 15), "HTTP/1.0 200 OK");
    close(other);

    // Many addresses, each within its own cap: the overall cap holds.
    for (uint32_t a = 0x7F000010; ActiveCount() < TARVI_MAX_CONNECTIONS + 8 && a < 0x7F000030; ++a) {
        for (int k = 0; k < TARVI_MAX_CONNECTIONS_PER_PEER; ++k) {
            flood.push_back(Connect(a));
            Passes(5);
        }
        if (flood.size() > 2 * TARVI_MAX_CONNECTIONS + 3 * TARVI_MAX_CONNECTIONS_PER_PEER)
            break;
    }
    Passes(100);
    EXPECT_EQ(ActiveCount(), TARVI_MAX_CONNECTIONS);
    // The server's descriptors: one per connection it keeps; the rest are the test's clients.
    EXPECT_LE(OpenDescriptors(), baseline + static_cast<int>(flood.size()) + TARVI_MAX_CONNECTIONS);
    for (int s : flood)
        close(s);
}

// Three peers holding silent connections cannot keep a fourth out: each keeps less than a third
// of the places, and with all taken a newcomer takes the place of the oldest connection that has
// not brought a whole request. One that has (its reply still going out) keeps its place.
TEST_F(WebDispatcher, SilentPeersCannotFillThePlaces)
{
    std::ofstream(root_ / "big.bin") << std::string(16 << 20, 'b');
    const int busy = Connect(0x7F000009);
    const int small = 4096;
    setsockopt(busy, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send(busy, "GET /big.bin HTTP/1.0\r\n\r\n", 26, MSG_NOSIGNAL);
    Passes(50);
    std::vector<int> silent;
    for (uint32_t peer = 0x7F00000A; peer < 0x7F00000D; ++peer)
        for (int k = 0; k < 24; ++k) {
            silent.push_back(Connect(peer));
            Passes(5);
        }
    Passes(100);
    EXPECT_EQ(ActiveCount(), 1 + 3 * TARVI_MAX_CONNECTIONS_PER_PEER);
    EXPECT_LT(3 * TARVI_MAX_CONNECTIONS_PER_PEER, TARVI_MAX_CONNECTIONS);
    // Fill the last places from a fourth address, then a fifth comes with its request.
    std::vector<int> more;
    while (ActiveCount() < TARVI_MAX_CONNECTIONS && more.size() < 8) {
        more.push_back(Connect(0x7F00000D));
        Passes(5);
    }
    ASSERT_EQ(ActiveCount(), TARVI_MAX_CONNECTIONS);
    const int client = Connect(0x7F00000E);
    send(client, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    EXPECT_EQ(ReadToClose(client).substr(0, 15), "HTTP/1.0 200 OK");
    close(client);
    EXPECT_TRUE(ClosedByServer(silent[0])) << "the oldest silent connection made room";
    EXPECT_FALSE(ClosedByServer(busy)) << "a connection whose reply is going out keeps its place";
    bool busy_kept = false;
    for (TarviConnection* c = tarvi_global_context.lists[TARVI_LIST_ACTIVE].head; c; c = c->next[TARVI_LIST_ACTIVE])
        busy_kept |= c->peer_address == 0x7F000009;
    EXPECT_TRUE(busy_kept);
    for (int s : silent)
        close(s);
    for (int s : more)
        close(s);
    close(busy);
}
