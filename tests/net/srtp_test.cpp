#include "net/srtp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/iec_access.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kR = 0x8000, kI = 0x2000;
constexpr uint8_t kSelR = 8, kSelIBits = 70;

using nettest::SetRun;
using nettest::SetWord;
using nettest::Word;

void Pass()
{
    Srtp_Scan(0);
    EnetThread(0);
}

bool PassUntil(const std::function<bool()>& pred) { return nettest::RunUntil(Pass, pred, std::chrono::seconds(2)); }

// A request: service fields at bytes 42-47 (byte 9 = 1), data after the header unless
// `in_header` (write type 0xC0, data at 48).
Bytes Request(uint8_t type, uint16_t seq, uint8_t code = 0, uint8_t sel = 0, uint16_t index = 0, uint16_t count = 0,
              uint8_t how = 0, const Bytes& data = {}, uint32_t length = 0xFFFFFFFF)
{
    Bytes m(SRTP_HEADER + data.size(), 0);
    m[0] = type;
    PutLe16(&m[2], seq);
    PutLe32(&m[4], length == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : length);
    m[9] = 1;
    m[30] = 0x5A;
    m[31] = how;
    PutLe32(&m[32], 0x11111111);
    PutLe32(&m[36], 0x22222222);
    m[42] = code;
    m[43] = sel;
    PutLe16(&m[44], index);
    PutLe16(&m[46], count);
    std::copy(data.begin(), data.end(), m.begin() + SRTP_HEADER);
    return m;
}

Bytes Service(uint16_t seq, uint8_t code, uint8_t sel = 0, uint16_t index = 0, uint16_t count = 0, uint8_t how = 0,
              const Bytes& data = {})
{
    return Request(SRTP_SERVICE, seq, code, sel, index, count, how, data);
}

class SrtpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = nettest::StartOnLoopback(); !why.empty())
            GTEST_SKIP() << why;
        PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, 1);
        Dpr_Configuration[0].options = DPR_SRTP;
        ASSERT_EQ(Srtp_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), 0u);
    }

    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
    }

    // A client that has sent its connection request.
    int Client()
    {
        const unsigned before = Srtp_Conn_Cnt(0);
        const int fd = nettest::ConnectLoopback(SRTP_PORT);
        if (fd < 0)
            return -1;
        fds_.push_back(fd);
        if (!PassUntil([&] { return Srtp_Conn_Cnt(0) > before; }))
            return -1;
        const Bytes r = Transact(fd, Request(SRTP_CONNECT, 1));
        EXPECT_EQ(r.size(), SRTP_HEADER);
        EXPECT_EQ(r[0], SRTP_CONNECT_REPLY);
        return fd;
    }

    static void Send(int fd, const Bytes& b)
    {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // One whole reply (header and its data), running passes meanwhile; empty after two seconds.
    static Bytes Reply(int fd)
    {
        Bytes got;
        auto whole = [&] { return got.size() >= SRTP_HEADER && got.size() >= SRTP_HEADER + GetLe32(&got[4]); };
        PassUntil([&] {
            uint8_t buf[4096];
            while (!whole()) {
                const size_t want = got.size() < SRTP_HEADER ? SRTP_HEADER - got.size()
                                                              : SRTP_HEADER + GetLe32(&got[4]) - got.size();
                const ssize_t n = recv(fd, buf, std::min(want, sizeof buf), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                got.insert(got.end(), buf, buf + n);
            }
            return whole();
        });
        return whole() ? got : Bytes {};
    }

    static Bytes Transact(int fd, const Bytes& m)
    {
        Send(fd, m);
        return Reply(fd);
    }

    static const SrtpConn* Record(int fd) { return nettest::RecordOf(fd, SrtpConnEth[0].conn, &SrtpConn::sock); }
    static bool ClosedByServer(int fd) { return nettest::ClosedByServer(fd, Pass); }

    // Sends bytes that make no whole message and waits until the server holds them: the start of
    // a message (its first `held` bytes in all kept) or, with held 0, a byte too few to start one,
    // which is refused at once.
    static void Trickle(int fd, const Bytes& bytes, uint32_t held)
    {
        if (held == 0) {
            const Bytes r = Transact(fd, bytes);
            ASSERT_EQ(r.size(), SRTP_HEADER);
            EXPECT_EQ(r[0], SRTP_ERROR);
            return;
        }
        Send(fd, bytes);
        ASSERT_TRUE(PassUntil([&] { return Record(fd) && Record(fd)->rx_len == held; }));
    }

    std::vector<int> fds_;
};

TEST_F(SrtpTest, ShortReadsInTheHeaderLongerOnesAfterIt)
{
    const int fd = Client();
    ASSERT_GE(fd, 0);
    for (uint16_t k = 0; k < 4; ++k)
        SetWord(kR + 16 * k, static_cast<uint16_t>(0x1110 + k));
    Bytes r = Transact(fd, Service(7, 4, kSelR, 0, 3));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ(r[0], SRTP_REPLY);
    EXPECT_EQ(GetLe16(&r[2]), 7);
    EXPECT_EQ((Bytes {r[16], r[17], r[30], r[31]}), (Bytes {0, 1, 0x5A, SRTP_ACK}));
    EXPECT_EQ(GetLe32(&r[32]), 0x22222222u);
    EXPECT_EQ(GetLe32(&r[36]), 0x11111111u);
    EXPECT_EQ((Bytes(r.begin() + 44, r.begin() + 50)), (Bytes {0x10, 0x11, 0x11, 0x11, 0x12, 0x11}));
    EXPECT_EQ((Bytes {r[50], r[51], r[52], r[53], r[54], r[55]}), (Bytes {0xFF, 2, 0x74, 0, 0, 0}));

    r = Transact(fd, Service(8, 4, kSelR, 0, 4));
    ASSERT_EQ(r.size(), SRTP_HEADER + 8);
    EXPECT_EQ(r[31], SRTP_ACK_DATA);
    EXPECT_EQ(r[17], 2);
    EXPECT_EQ(GetLe16(&r[42]), 8);
    EXPECT_EQ(GetLe16(&r[SRTP_HEADER + 6]), 0x1113);

    // %I bits 1-5, packed from bit 0.
    for (int k = 0; k < 5; ++k) {
        const uint8_t on = k % 2 == 0;
        ASSERT_EQ(PlcReg_Set(kI + k, &on, 1), 1);
    }
    r = Transact(fd, Service(9, 4, kSelIBits, 0, 5));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ(r[44], 0x15);
}

TEST_F(SrtpTest, BlocksPastTheirLimitAreRefusedAndOtherFaultsGetTheErrorReply)
{
    const int fd = Client();
    ASSERT_GE(fd, 0);
    for (const Bytes& m : {Service(3, 4, kSelR, 49990, 10), Service(4, 4, 0, 0, 1), Service(5, 4, 78, 0, 1)}) {
        const Bytes r = Transact(fd, m);
        ASSERT_EQ(r.size(), SRTP_HEADER);
        EXPECT_EQ((Bytes {r[0], r[31], r[42], r[43]}), (Bytes {SRTP_REPLY, SRTP_REFUSED, 5, 0xF4}));
    }
    Bytes r = Transact(fd, Bytes(40, 0));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ((Bytes {r[0], r[8]}), (Bytes {SRTP_ERROR, 1}));
    // A message is taken once all its data has arrived; one longer than any message can be
    // gets the error reply.
    Send(fd, Request(SRTP_SERVICE, 44, 4, kSelR, 0, 1, 0, {}, 20));
    for (int k = 0; k < 5; ++k)
        Pass();
    uint8_t probe;
    EXPECT_LT(recv(fd, &probe, 1, MSG_DONTWAIT), 0);
    r = Transact(fd, Bytes(20, 0));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ((Bytes {r[0], r[2], r[31]}), (Bytes {SRTP_REPLY, 44, SRTP_ACK}));
    r = Transact(fd, Request(SRTP_SERVICE, 45, 4, kSelR, 0, 1, 0, {}, 5000));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ((Bytes {r[0], r[2]}), (Bytes {SRTP_ERROR, 45}));
}

TEST_F(SrtpTest, ServiceRequestsWaitForTheConnectionRequest)
{
    const int fd = Client();
    ASSERT_GE(fd, 0);
    Bytes r = Transact(fd, Service(2, 1));
    ASSERT_EQ(r.size(), SRTP_HEADER + 44);
    EXPECT_EQ(Bytes(r.begin() + 56, r.begin() + 62), (Bytes {'R', 'J', 'M', '5', '2', '0'}));
    EXPECT_EQ(r[56 + 8], 1);
    r = Transact(fd, Service(3, 97));
    EXPECT_EQ(Bytes(r.begin() + 56, r.end()), (Bytes {10, 2, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A second client that skips the connection request is answered with errors only.
    const int fd2 = nettest::ConnectLoopback(SRTP_PORT);
    ASSERT_GE(fd2, 0);
    fds_.push_back(fd2);
    r = Transact(fd2, Service(9, 4, kSelR, 0, 1));
    EXPECT_EQ((Bytes {r[0], r[2]}), (Bytes {SRTP_ERROR, 9}));
}

// A client writes at the level its connection starts with, as SRTP clients commonly do without a
// level request; each connection keeps its own level, and raising one leaves the others at 2.
TEST_F(SrtpTest, WritesAreTakenFromTheInitialLevelAndLevelsArePerConnection)
{
    const int a = Client(), b = Client();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    SetWord(kR, 0x0101);
    Bytes r = Transact(a, Service(1, 7, kSelR, 0, 1, 0x80, {0x34, 0x12}));
    EXPECT_EQ(r[31], SRTP_ACK);
    EXPECT_EQ(r[51], 2);
    EXPECT_EQ(Word(kR), 0x1234);

    r = Transact(a, Service(2, 33, 255));
    EXPECT_EQ((Bytes {r[31], r[51]}), (Bytes {SRTP_ACK, 4}));
    r = Transact(a, Service(3, 7, kSelR, 0, 1, 0x80, {0x56, 0x34}));
    EXPECT_EQ(r[31], SRTP_ACK);
    EXPECT_EQ(r[51], 4);
    EXPECT_EQ(Word(kR), 0x3456);
    r = Transact(a, Service(4, 7, kSelR, 1, 2, 0xC0, {}));
    EXPECT_EQ(r[31], SRTP_ACK);

    r = Transact(b, Service(5, 0));
    EXPECT_EQ(r[51], 2) << "the other connection kept its level";
    r = Transact(b, Service(6, 7, kSelR, 0, 1, 0x93, {0x78, 0x56}));
    EXPECT_EQ(r[31], SRTP_ACK);
    EXPECT_EQ(Word(kR), 0x5678);
    r = Transact(b, Service(7, 33, 1));
    EXPECT_EQ(r[51], 2);
    r = Transact(b, Service(8, 33, 3));
    EXPECT_EQ(r[51], 3);
    r = Transact(a, Service(9, 0));
    EXPECT_EQ(r[51], 4);
}

// A write never reaches past the data its request carried.
TEST_F(SrtpTest, WriteBlockIsBoundedByTheDataCarried)
{
    const int fd = Client();
    ASSERT_GE(fd, 0);
    Transact(fd, Service(1, 33, 3));
    SetWord(kR + 16, 0x0A0A);
    Bytes r = Transact(fd, Service(2, 7, kSelR, 0, 2, 0x80, {1, 2}));
    EXPECT_EQ(r[0], SRTP_ERROR);
    EXPECT_EQ(Word(kR + 16), 0x0A0A);
    r = Transact(fd, Service(3, 7, kSelR, 0, 5, 0xC0, {}));  // 10 bytes, the header holds 8
    EXPECT_EQ(r[0], SRTP_ERROR);
    r = Transact(fd, Service(4, 7, kSelR, 0, 1, 0x55, {1, 2}));
    EXPECT_EQ(r[0], SRTP_ERROR);
    Send(fd, Service(5, 7, kSelR, 0, 1, 0xD7, {1, 2}));
    r = Transact(fd, Service(6, 0));
    EXPECT_EQ(GetLe16(&r[2]), 6);  // nothing came for the 0xD7 write
}

TEST_F(SrtpTest, LongWriteArrivesInTwoSegments)
{
    const int fd = Client();
    ASSERT_GE(fd, 0);
    Transact(fd, Service(1, 33, 3));
    Bytes data(2000);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(k * 7);
    const Bytes m = Service(9, 7, kSelR, 100, 1000, 0x80, data);
    Send(fd, Bytes(m.begin(), m.begin() + SRTP_WINDOW));
    for (int k = 0; k < 5; ++k)
        Pass();
    uint8_t probe;
    EXPECT_LT(recv(fd, &probe, 1, MSG_DONTWAIT), 0);  // nothing until the last byte
    const Bytes r = Transact(fd, Bytes(m.begin() + SRTP_WINDOW, m.end()));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ(GetLe16(&r[2]), 9);
    EXPECT_EQ(r[31], SRTP_ACK);
    EXPECT_EQ(Word(kR + 16 * 100), GetLe16(&data[0]));
    EXPECT_EQ(Word(kR + 16 * 1099), GetLe16(&data[1998]));

    // TCP keeps no boundaries: the same write in one piece, followed by a read in the same
    // segment, is taken whole.
    Bytes both = m;
    const Bytes read = Service(10, 4, kSelR, 100, 1);
    both.insert(both.end(), read.begin(), read.end());
    for (size_t k = 0; k < data.size(); ++k)
        both[SRTP_HEADER + k] = static_cast<uint8_t>(~data[k]);
    Send(fd, both);
    EXPECT_EQ(GetLe16(&Reply(fd)[2]), 9);
    const Bytes r2 = Reply(fd);
    ASSERT_EQ(r2.size(), SRTP_HEADER);
    EXPECT_EQ(GetLe16(&r2[2]), 10);
    EXPECT_EQ(GetLe16(&r2[44]), static_cast<uint16_t>(~GetLe16(&data[0])));

    // A long write cut off by the hang-up gives its text buffer back.
    Send(fd, Bytes(m.begin(), m.begin() + 1500));
    ASSERT_TRUE(PassUntil([] { return SrtpConnEth[0].text[0].in_use == 1; }));
    close(fd);
    EXPECT_TRUE(PassUntil([] { return SrtpConnEth[0].text[0].in_use == 0; }));
}

// During an on-line change of the IEC program the register image refuses the peers' writes to
// the application's variables, onto which every segment maps: each kind of write is answered
// with the error reply, none acknowledged, and a refused long write gives its buffer back.
TEST_F(SrtpTest, WritesTheImageRefusesGetTheErrorReply)
{
    struct IecApplication {
        IecApplication()
        {
            ValtrixRuntime = 1;
            valtrix_variables_enumerateded = 1;
            OLPMode = 1;
        }
        ~IecApplication() { ValtrixRuntime = valtrix_variables_enumerateded = OLPMode = 0; }
    } iec;
    Dpr_Configuration[0].srtp[0] = 4096;         // words of the configured variable block
    Dpr_Configuration[0].srtp[1] = 0xC4000000u;  // from the first 16-bit variable
    const int fd = Client();
    ASSERT_GE(fd, 0);
    struct Case {
        uint8_t selector, how;
        uint16_t count;
        Bytes data;
    };
    const Case cases[] = {
        {kSelR, 0x80, 1, {0x34, 0x12}}, {10, 0x80, 2, {1, 2, 3, 4}}, {12, 0x93, 1, {5, 6}},
        {16, 0x80, 1, {0xA5}},          {kSelIBits, 0x80, 5, {0x15}}, {18, 0x80, 1, {1}},
        {72, 0x93, 3, {7}},             {20, 0x80, 2, {1, 2}},        {74, 0x80, 9, {0xFF, 1}},
        {22, 0x80, 1, {1}},             {76, 0x80, 1, {1}},           {kSelR, 0xC0, 4, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    uint16_t seq = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << int {k.selector} << " how " << int {k.how});
        Bytes m = Service(++seq, 7, k.selector, 0, k.count, k.how, k.how == 0xC0 ? Bytes {} : k.data);
        if (k.how == 0xC0)
            std::copy(k.data.begin(), k.data.end(), m.begin() + 48);
        const Bytes r = Transact(fd, m);
        ASSERT_EQ(r.size(), SRTP_HEADER);
        EXPECT_EQ((Bytes {r[0], r[2]}), (Bytes {SRTP_ERROR, static_cast<uint8_t>(seq)}));
    }
    const Bytes m = Service(++seq, 7, kSelR, 0, 1000, 0x80, Bytes(2000, 0x5A));
    Send(fd, Bytes(m.begin(), m.begin() + SRTP_WINDOW));
    ASSERT_TRUE(PassUntil([] { return SrtpConnEth[0].text[0].in_use == 1; }));
    const Bytes r = Transact(fd, Bytes(m.begin() + SRTP_WINDOW, m.end()));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ((Bytes {r[0], r[2]}), (Bytes {SRTP_ERROR, static_cast<uint8_t>(seq)}));
    EXPECT_EQ(SrtpConnEth[0].text[0].in_use, 0);
    // The connection goes on serving.
    EXPECT_EQ(Transact(fd, Service(++seq, 0))[31], SRTP_ACK);
}

TEST_F(SrtpTest, IdleConnectionIsClosedAndAnotherListens)
{
    const int fd = Client();
    ASSERT_GE(fd, 0);
    FakeClock::AdvanceMs(61000);
    ASSERT_TRUE(PassUntil([] { return Srtp_Conn_Cnt(0) == 0; }));
    EXPECT_GE(Client(), 0);
}

TEST_F(SrtpTest, SixteenConnectionsThenTheNextIsReset)
{
    std::vector<int> clients;
    for (int k = 0; k < SRTP_CONNECTIONS; ++k) {
        clients.push_back(Client());
        ASSERT_GE(clients.back(), 0) << k;
    }
    const int extra = nettest::ConnectLoopback(SRTP_PORT);
    ASSERT_GE(extra, 0);  // the system completes the handshake; the server then resets it
    fds_.push_back(extra);
    bool dropped = false;
    PassUntil([&] {
        uint8_t b;
        const ssize_t n = recv(extra, &b, 1, MSG_DONTWAIT);
        dropped = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return dropped;
    });
    EXPECT_TRUE(dropped);
    EXPECT_EQ(Srtp_Conn_Cnt(0), 16u);
}

// Only a whole message is a sign of life. The start of a message whose data never ends, and
// bytes each refused as too short to start one, keep no connection past the idle minute; a
// message whose data came in a later segment counts from its last byte.
TEST_F(SrtpTest, BytesThatMakeNoWholeMessageDoNotKeepAConnection)
{
    const int split = Client(), partial = Client(), stray = Client();
    ASSERT_GE(split, 0);
    ASSERT_GE(partial, 0);
    ASSERT_GE(stray, 0);
    const Bytes write = Service(2, 7, kSelR, 0, 5, 0x80, Bytes(10, 0x42));
    ASSERT_NO_FATAL_FAILURE(Trickle(partial, Bytes(write.begin(), write.begin() + SRTP_HEADER), SRTP_HEADER));
    for (uint32_t k = 1; k <= 5; ++k) {
        FakeClock::AdvanceMs(10000);
        ASSERT_NO_FATAL_FAILURE(Trickle(partial, {0x42}, SRTP_HEADER + k));
        ASSERT_NO_FATAL_FAILURE(Trickle(stray, {0x00}, 0));
    }
    ASSERT_NO_FATAL_FAILURE(Trickle(split, Bytes(write.begin(), write.begin() + SRTP_HEADER + 4), SRTP_HEADER + 4));
    FakeClock::AdvanceMs(9000);
    const Bytes r = Transact(split, Bytes(write.begin() + SRTP_HEADER + 4, write.end()));
    ASSERT_EQ(r.size(), SRTP_HEADER);
    EXPECT_EQ(r[31], SRTP_ACK);
    FakeClock::AdvanceMs(1000);
    ASSERT_NO_FATAL_FAILURE(Trickle(partial, {0x42}, SRTP_HEADER + 6));
    ASSERT_NO_FATAL_FAILURE(Trickle(stray, {0x00}, 0));
    Pass();
    EXPECT_EQ(Srtp_Conn_Cnt(0), 3u) << "a minute since the connection requests is not beyond it";

    FakeClock::AdvanceMs(1);
    EXPECT_TRUE(ClosedByServer(partial));
    EXPECT_TRUE(ClosedByServer(stray));
    EXPECT_EQ(Srtp_Conn_Cnt(0), 1u);
    EXPECT_EQ(Transact(split, Service(3, 0)).size(), SRTP_HEADER);
}

// A full server gives way to a newcomer at the cost of a connection that has brought no whole
// message for the grace, however many bytes it sent meanwhile; those that did are kept.
TEST_F(SrtpTest, FullServerGivesWayAtTheCostOfAConnectionThatBroughtNoWholeMessage)
{
    std::vector<int> clients;
    for (int k = 0; k < SRTP_CONNECTIONS; ++k) {
        clients.push_back(Client());
        ASSERT_GE(clients.back(), 0) << k;
    }
    FakeClock::AdvanceMs(1000);
    for (int k = 1; k < SRTP_CONNECTIONS; ++k)
        ASSERT_EQ(Transact(clients[k], Service(static_cast<uint16_t>(k), 0)).size(), SRTP_HEADER) << k;
    const Bytes write = Service(2, 7, kSelR, 0, 5, 0x80, Bytes(10, 0x42));
    ASSERT_NO_FATAL_FAILURE(Trickle(clients[0], Bytes(write.begin(), write.begin() + SRTP_HEADER), SRTP_HEADER));
    FakeClock::AdvanceMs(NX_GIVE_WAY_MS - 500);
    ASSERT_NO_FATAL_FAILURE(Trickle(clients[0], {0x42}, SRTP_HEADER + 1));

    const int newcomer = nettest::ConnectLoopback(SRTP_PORT);
    ASSERT_GE(newcomer, 0);
    fds_.push_back(newcomer);
    const Bytes r = Transact(newcomer, Request(SRTP_CONNECT, 1));
    ASSERT_EQ(r.size(), SRTP_HEADER) << "no record was given up for the newcomer";
    EXPECT_EQ(r[0], SRTP_CONNECT_REPLY);
    EXPECT_TRUE(ClosedByServer(clients[0]));
    EXPECT_EQ(Srtp_Conn_Cnt(0), 16u);
    for (int k = 1; k < SRTP_CONNECTIONS; ++k)
        EXPECT_EQ(Transact(clients[k], Service(static_cast<uint16_t>(20 + k), 0)).size(), SRTP_HEADER) << k;
}

}  // namespace
