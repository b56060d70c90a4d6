#include "net/egd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSelf = 0x7F000001, kPeer = 0x7F000002, kOther = 0x7F000003;
constexpr uint32_t kR = 0x8000;
constexpr uint32_t R(uint32_t n) { return kR + 16 * (n - 1); }

using nettest::SetRun;
using nettest::SetWord;
using nettest::Word;

void Pass()
{
    Egd_Scan(0);
    EnetThread(0);
}

// A datagram as a producer sends it: header, then the data.
Bytes Datagram(uint32_t producer, uint32_t id, const Bytes& data, uint16_t status = 0, uint32_t seconds = 0,
               uint32_t ns = 0)
{
    Bytes d(EGD_HEADER + data.size(), 0);
    std::copy(data.begin(), data.end(), d.begin() + EGD_HEADER);
    d[0] = 13;
    d[1] = 1;
    PutBe16(&d[4], static_cast<uint16_t>(producer >> 16));
    PutBe16(&d[6], static_cast<uint16_t>(producer));
    PutLe32(&d[8], id);
    PutLe32(&d[12], seconds);
    PutLe32(&d[16], ns);
    PutLe16(&d[20], status);
    return d;
}

class EgdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = nettest::StartOnLoopback(); !why.empty())
            GTEST_SKIP() << why;
        NX_IP& ip = Enet_IpInstance[0];
        ip.nx_ip_address = kSelf;
        ip.nx_ip_network_mask = 0xFF000000;
        ip.nx_ip_link_up = 1;
        SetRun(true);
        Dpr_Configuration[0].options = DPR_EGD;
        peer_ = Bind(kPeer, EGD_PORT);
        other_ = Bind(kOther, 0);
    }

    void TearDown() override
    {
        for (int fd : {peer_, other_})
            if (fd >= 0)
                close(fd);
    }

    static int Bind(uint32_t address, uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        return fd;
    }

    // Exchange k of interface 0, with its data entries {reference, kind and length}.
    static DprEgdExchange& Exchange(int k, uint32_t flags, uint32_t id, uint32_t address, uint32_t period,
                                    uint32_t timeout, std::initializer_list<DprEgdEntry> entries)
    {
        DprEgdExchange& x = Dpr_Configuration[0].egd[k];
        x = DprEgdExchange {};
        x.flags = flags | 0x80000000u | EGD_ACTIVE;
        x.id = id;
        x.address = address;
        x.period = period;
        x.timeout = timeout;
        int n = 0;
        for (const DprEgdEntry& e : entries) {
            x.data[n++] = e;
            if ((e.kind_len & EGD_KIND_MASK) == EGD_KIND_STATUS) {
                Dpr_Add_Egd_Status_Req(e.ref, 16);
                Dpr_Configuration[0].egd_status_count++;
            }
        }
        Dpr_Configuration[0].egd[k + 1].flags = 0;
        return x;
    }

    static void Start() { ASSERT_EQ(Egd_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS); }

    // The next datagram the peer socket receives within two seconds of passes; empty if none.
    Bytes Next()
    {
        Bytes got;
        nettest::RunUntil(Pass, [&] {
            uint8_t buf[2048];
            const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.assign(buf, buf + n);
            return n > 0;
        }, std::chrono::seconds(2));
        return got;
    }

    void SendFrom(int fd, const Bytes& d)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kSelf);
        a.sin_port = htons(EGD_PORT);
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(d.size()));
    }

    // Sends from the peer and runs passes until `ref` leaves `marker`.
    bool Deliver(const Bytes& d, uint32_t ref, uint16_t marker = 0xFFFF)
    {
        SetWord(ref, marker);
        SendFrom(peer_, d);
        return nettest::RunUntil(Pass, [&] { return Word(ref) != marker; }, std::chrono::seconds(2));
    }

    int peer_ = -1, other_ = -1;
};

TEST_F(EgdTest, ProducedExchangeCarriesHeaderRegistersAndItsStatus)
{
    Exchange(0, EGD_PRODUCED, 5, kPeer, 0, 0,
             {{R(1), EGD_KIND_DATA | 6}, {R(50), EGD_KIND_STATUS | 2}, {R(9), EGD_KIND_GAP | 4}, {R(4), 2}});
    SetWord(R(1), 0x1122);
    SetWord(R(2), 0x3344);
    SetWord(R(3), 0x5566);
    SetWord(R(4), 0x7788);
    Start();
    Pass();  // the first pass in run mode starts the timers
    const Bytes d = Next();
    ASSERT_EQ(d.size(), EGD_HEADER + 8);
    EXPECT_EQ(d[0], 13);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(GetLe16(&d[2]), 0);
    EXPECT_EQ(GetBe16(&d[4]) << 16 | GetBe16(&d[6]), kSelf);
    EXPECT_EQ(GetLe32(&d[8]), 5u);
    EXPECT_EQ(GetLe16(&d[20]), 0);
    EXPECT_EQ(Bytes(d.begin() + 32, d.end()), (Bytes {0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77}));
    EXPECT_EQ(Word(R(50)), EGD_ST_OK);
    // Period 0: one datagram every pass, the request id counting up.
    EXPECT_EQ(GetLe16(&Next()[2]), 1);
    EXPECT_EQ(GetLe16(&Next()[2]), 2);
}

TEST_F(EgdTest, RequestIdWrapsAndGroupNumbersBecomeGroupAddresses)
{
    DprEgdExchange& x = Exchange(0, EGD_PRODUCED, 9, 5, 0, 0, {{R(1), 2}});
    Start();
    EXPECT_EQ(x.address, EGD_GROUP_BASE + 5);  // 224.0.7.5
    x.address = kPeer;
    EGDConnEth[0].slot[0].request_id = 65535;
    Pass();
    EXPECT_EQ(GetLe16(&Next()[2]), 65535);
    EXPECT_EQ(GetLe16(&Next()[2]), 0);
}

TEST_F(EgdTest, ExchangeIdOrGroupRegisterOutOfRangeStopsTheExchange)
{
    Exchange(0, EGD_PRODUCED | EGD_ID_FROM_REG, R(10), kPeer, 0, 0, {{R(1), 2}, {R(50), EGD_KIND_STATUS | 2}});
    Start();
    for (uint16_t bad : {0, 16384}) {
        SetWord(R(10), bad);
        SetWord(R(50), 0);
        Pass();
        Pass();
        uint8_t buf[64];
        EXPECT_LT(recv(peer_, buf, sizeof buf, MSG_DONTWAIT), 0) << bad;
        EXPECT_EQ(Word(R(50)) & EGD_ST_BAD_ID, EGD_ST_BAD_ID) << bad;
    }
    SetWord(R(10), 16383);
    EXPECT_EQ(GetLe32(&Next()[8]), 16383u);
}

TEST_F(EgdTest, ConsumedExchangeStatusesThroughTimeOutAndReturn)
{
    Exchange(0, 0, 7, kPeer, 0, 500, {{R(20), EGD_KIND_DATA | 4}, {R(51), EGD_KIND_STATUS | 2}});
    Start();
    Pass();
    EXPECT_EQ(Word(R(51)), EGD_ST_START);
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {1, 2, 3, 4}), R(20)));
    EXPECT_EQ(Word(R(20)), 0x0201);
    EXPECT_EQ(Word(R(21)), 0x0403);
    EXPECT_EQ(Word(R(51)), EGD_ST_OK);
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {5, 6, 7, 8}, 0x0002), R(20)));
    EXPECT_EQ(Word(R(51)), EGD_ST_PRODUCER_FLAG);

    FakeClock::AdvanceMs(501);
    Pass();
    EXPECT_EQ(Word(R(51)), EGD_ST_TIMEOUT);
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {9, 9, 9, 9}), R(20)));
    EXPECT_EQ(Word(R(51)), EGD_ST_RESUMED);
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {9, 9, 9, 8}), R(20)));
    EXPECT_EQ(Word(R(51)), EGD_ST_OK);
}

// A clock that moves on by a millisecond whenever it is read, as on a loaded machine, where a
// pass takes its time.
uint64_t MovingClock()
{
    FakeClock::AdvanceMs(1);
    return FakeClock::Now();
}

// Every exchange takes a datagram for any other: one taken while an earlier exchange is served
// restarts the consumed exchange's timer after the pass began, which is no time-out.
TEST_F(EgdTest, DatagramTakenEarlierInThePassIsNoTimeOut)
{
    Exchange(0, EGD_PRODUCED, 5, kPeer, 600000, 0, {{R(30), EGD_KIND_DATA | 2}});
    Exchange(1, 0, 7, kPeer, 0, 600000, {{R(20), EGD_KIND_DATA | 2}, {R(51), EGD_KIND_STATUS | 2}});
    Start();
    Pass();
    EXPECT_EQ(Word(R(51)), EGD_ST_START);
    Board_SetClock(MovingClock);
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {1, 2}), R(20)));
    EXPECT_EQ(Word(R(51)), EGD_ST_OK);
}

// A datagram is taken only from the exchange's own producer: the producer id it claims and the
// address it came from.
TEST_F(EgdTest, DatagramsFromAnyoneButTheConfiguredProducerAreDropped)
{
    Exchange(0, 0, 7, kPeer, 0, 5000, {{R(20), EGD_KIND_DATA | 2}});
    Exchange(1, EGD_PRODUCED, 7, kPeer, 100000, 0, {{R(30), EGD_KIND_DATA | 2}});
    Start();
    Pass();
    SetWord(R(20), 0x1111);
    SetWord(R(30), 0x3333);
    SendFrom(other_, Datagram(kPeer, 7, {0xAA, 0xAA}));   // claims the producer's id
    SendFrom(peer_, Datagram(kOther, 7, {0xBB, 0xBB}));   // names another producer
    SendFrom(peer_, Datagram(kPeer, 8, {0xCC, 0xCC}));    // another exchange
    for (int k = 0; k < 20; ++k)
        Pass();
    EXPECT_EQ(Word(R(20)), 0x1111);
    EXPECT_EQ(Word(R(30)), 0x3333);
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {0xDD, 0xDD}), R(20)));
    EXPECT_EQ(Word(R(20)), 0xDDDD);
    EXPECT_EQ(Word(R(30)), 0x3333);  // the produced exchange of the same id takes nothing
}

// Entries are applied only from bytes the datagram holds and only into their own register
// area; the rest of the datagram still applies.
TEST_F(EgdTest, ConsumedDataStaysInsideTheDatagramAndTheBlock)
{
    constexpr uint32_t kLastAq = 0x8000 - 16;  // %AQ512, the last register before %R
    Exchange(0, 0, 7, kPeer, 0, 5000,
             {{kLastAq, EGD_KIND_DATA | 4}, {R(40), EGD_KIND_DATA | 2}, {R(41), EGD_KIND_DATA | 8}});
    Start();
    Pass();
    SetWord(kLastAq, 0x0A0A);
    SetWord(R(1), 0x0101);
    SetWord(R(41), 0x4141);
    ASSERT_TRUE(EgdConsume(0, Datagram(kPeer, 7, {1, 2, 3, 4, 5, 6, 7, 8}), kPeer));
    EXPECT_EQ(Word(kLastAq), 0x0A0A);  // four bytes from %AQ512 would reach %R1
    EXPECT_EQ(Word(R(1)), 0x0101);
    EXPECT_EQ(Word(R(40)), 0x0605);    // the next entry still applies
    EXPECT_EQ(Word(R(41)), 0x4141);    // eight bytes where two are left: not copied
    EXPECT_FALSE(EgdConsume(0, Bytes(31, 0), kPeer));
}

TEST_F(EgdTest, TimeStampAsDateAndRaw)
{
    Exchange(0, 0, 7, kPeer, 0, 5000, {{R(60), EGD_KIND_DATE | 14}, {R(70), EGD_KIND_RAW_TIME | 8}});
    Start();
    Pass();
    // 2024-02-29 13:45:30.250 UTC.
    ASSERT_TRUE(EgdConsume(0, Datagram(kPeer, 7, {}, 0, 1709214330, 250000000), kPeer));
    const uint16_t want[7] = {30, 45, 13, 29, 2, 2024, 250};
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(Word(R(60 + k)), want[k]) << k;
    EXPECT_EQ(Word(R(70)) | Word(R(71)) << 16, 1709214330u);
    EXPECT_EQ(Word(R(72)) | Word(R(73)) << 16, 250000000u);
}

// Out of run mode datagrams are discarded and nothing is produced; back in run mode every
// exchange starts from status 0.
TEST_F(EgdTest, NothingMovesOutOfRunMode)
{
    Exchange(0, 0, 7, kPeer, 0, 5000, {{R(20), EGD_KIND_DATA | 2}, {R(51), EGD_KIND_STATUS | 2}});
    Start();
    Pass();
    ASSERT_TRUE(Deliver(Datagram(kPeer, 7, {1, 1}), R(20)));
    SetRun(false);
    Pass();
    SetWord(R(20), 0x5555);
    SendFrom(peer_, Datagram(kPeer, 7, {2, 2}));
    for (int k = 0; k < 10; ++k)
        Pass();
    EXPECT_EQ(Word(R(20)), 0x5555);
    EXPECT_EQ(Word(R(51)), EGD_ST_OK);
    SetRun(true);
    Pass();
    Pass();
    EXPECT_EQ(Word(R(51)), EGD_ST_START);
}

}  // namespace
