#include "net/ascii.h"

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
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kPort = 5050;
constexpr uint32_t kR = 0x8000;
constexpr uint32_t kTx = kR, kTrigger = kR + 16 * 1100, kRx = kR + 16 * 1200, kStatus = kR + 16 * 2300;

using nettest::SetRun;
using nettest::SetWord;
using nettest::Word;

void Pass()
{
    Ascii_Scan(0);
    EnetThread(0);
}

bool PassUntil(const std::function<bool()>& pred) { return nettest::RunUntil(Pass, pred, std::chrono::seconds(2)); }

// Bytes the client has, read while passes run, until `n` arrived or two seconds passed.
Bytes ReadClient(int fd, size_t n)
{
    Bytes got;
    PassUntil([&] {
        uint8_t buf[4096];
        ssize_t r;
        while ((r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got.insert(got.end(), buf, buf + r);
        return got.size() >= n;
    });
    return got;
}

// The peer closed or reset the connection: end of stream or an error, nothing received first.
bool Dropped(int fd)
{
    bool closed = false;
    PassUntil([&] {
        uint8_t b[64];
        const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return closed || n > 0;
    });
    return closed;
}

class AsciiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = nettest::StartOnLoopback(); !why.empty())
            GTEST_SKIP() << why;
        SetRun(true);
        DprEnetConfig& c = Dpr_Configuration[0];
        c.addr_options = DPR_ASCII;
        c.ascii = DprAscii {0, kPort, kTx, kTrigger, kRx, kStatus};
        SetWord(kRx + 16, ASCII_NO_TERMINATOR);
        ASSERT_EQ(Ascii_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), 0u);
        Pass();
    }

    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
    }

    int Connect(bool wait_accept = true)
    {
        const int fd = nettest::ConnectLoopback(kPort);
        if (fd < 0)
            return -1;
        fds_.push_back(fd);
        if (wait_accept && !PassUntil([] { return Ascii_cnn_cnt(0) == 1; }))
            return -1;
        return fd;
    }

    static void Send(int fd, const Bytes& b)
    {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // Sends and runs passes until the receive block's count changes from `marker`.
    static void Deliver(int fd, const Bytes& b, uint16_t marker = 0xFFFF)
    {
        SetWord(kRx, marker);
        Send(fd, b);
        ASSERT_TRUE(PassUntil([&] { return Word(kRx) != marker; }));
    }

    std::vector<int> fds_;
};

TEST_F(AsciiTest, TextIsStoredTwoBytesPerRegisterAndCutAtTheTerminator)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Bytes hello {0x48, 0x45, 0x4C, 0x4C, 0x4F};
    Deliver(fd, hello);
    EXPECT_EQ(Word(kRx), 5);
    EXPECT_EQ(Word(kRx + 32), 0x4548);
    EXPECT_EQ(Word(kRx + 48), 0x4C4C);
    EXPECT_EQ(Word(kRx + 64) & 0xFF, 0x4F);
    EXPECT_EQ(Word(kStatus), 0x8000);  // received, no status bit

    SetWord(kRx + 16, 0x4C);
    SetWord(kRx + 48, 0);
    Deliver(fd, hello);
    EXPECT_EQ(Word(kRx), 2);
    EXPECT_EQ(Word(kRx + 32), 0x4548);
    EXPECT_EQ(Word(kRx + 48), 0);

    // A terminator in a pair's second byte keeps the first byte only.
    SetWord(kRx + 16, 0x0D);
    Deliver(fd, {'o', 'k', '!', 0x0D, 'x'});
    EXPECT_EQ(Word(kRx), 3);
    EXPECT_EQ(Word(kRx + 48) & 0xFF, '!');
}

// The program acknowledges a reception by clearing bit 15; the per-pass update leaves it so.
TEST_F(AsciiTest, StatusBit15IsTheProgramsToClear)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Deliver(fd, {'a'});
    EXPECT_EQ(Word(kStatus) & 0x8000, 0x8000);
    SetWord(kStatus, 0);
    for (int k = 0; k < 5; ++k)
        Pass();
    EXPECT_EQ(Word(kStatus), 0);
}

TEST_F(AsciiTest, TriggerSendsTheBlockAndLongTextsAreCutTo2000)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetWord(kTx, 5);
    SetWord(kTx + 32, 0x6968);  // "hi"
    SetWord(kTx + 48, 0x2120);
    SetWord(kTx + 64, 0x0A0D);
    SetWord(kTrigger, 1);
    EXPECT_EQ(ReadClient(fd, 5), (Bytes {'h', 'i', ' ', '!', 0x0D}));
    EXPECT_EQ(Word(kTrigger), 0);

    for (uint32_t k = 0; k < 1000; ++k)
        SetWord(kTx + 32 + 16 * k, static_cast<uint16_t>(k));
    SetWord(kTx, 2500);
    SetWord(kTrigger, 1);
    const Bytes got = ReadClient(fd, 2000);
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(GetLe16(&got[1998]), 999);
    EXPECT_EQ(Word(kTrigger), 0);
    EXPECT_EQ(Word(kStatus) & 0xFF, ASCII_ST_TX_CUT);

    SetWord(kTx, 0);
    SetWord(kTrigger, 1);
    Pass();
    EXPECT_EQ(Word(kTrigger), 0);
    EXPECT_EQ(Word(kStatus) & 0xFF, 0);
}

// A full-size segment and one that follows within 50 ms make one reception; the follower is cut
// to 620 bytes. A follower that comes later starts again at the block's start.
TEST_F(AsciiTest, ContinuationSegmentFollowsAFullOneWithin50Ms)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Bytes first(ASCII_SEGMENT, 'A'), second(700, 'B');
    Deliver(fd, first);
    EXPECT_EQ(Word(kRx), ASCII_SEGMENT);
    FakeClock::AdvanceMs(10);
    Deliver(fd, second);
    EXPECT_EQ(Word(kRx), ASCII_SEGMENT + ASCII_CONTINUATION);
    EXPECT_EQ(Word(kRx + 16 * (2 + 690)), 0x4242);
    EXPECT_EQ(Word(kRx + 16 * (2 + 999)), 0x4242);
    EXPECT_EQ(Word(kRx + 16 * (2 + 1000)), 0);
    EXPECT_EQ(Word(kStatus) & 0xFF, ASCII_ST_RX_CUT);

    Deliver(fd, first);
    FakeClock::AdvanceMs(60);
    Deliver(fd, Bytes(10, 'C'));
    EXPECT_EQ(Word(kRx), 10);
    EXPECT_EQ(Word(kRx + 32), 0x4343);
    EXPECT_EQ(Word(kStatus) & 0xFF, 0);
}

// The receive block's reference is all the configuration checks: a reception never writes past
// the end of the block's register area.
TEST_F(AsciiTest, ReceptionStaysInsideTheBlocksArea)
{
    constexpr uint32_t kNearEnd = 0x8000 - 16 * 5;  // last five %AQ registers: three data words
    Dpr_Configuration[0].ascii.rx_block = kNearEnd;
    SetWord(kNearEnd + 16, ASCII_NO_TERMINATOR);
    SetWord(kR, 0x1234);
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetWord(kNearEnd, 0xFFFF);
    Send(fd, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'});
    ASSERT_TRUE(PassUntil([&] { return Word(kNearEnd) != 0xFFFF; }));
    EXPECT_EQ(Word(kNearEnd), 6);
    EXPECT_EQ(Word(kNearEnd + 64), 0x6665);
    EXPECT_EQ(Word(kR), 0x1234);
    EXPECT_EQ(Word(kStatus) & 0xFF, ASCII_ST_RX_CUT);
}

TEST_F(AsciiTest, SecondClientIsRefusedWhileTheFirstIsServed)
{
    const int first = Connect();
    ASSERT_GE(first, 0);
    const int second = Connect(false);
    if (second >= 0)
        Send(second, {'x'});
    EXPECT_TRUE(Dropped(second));
    EXPECT_EQ(Ascii_cnn_cnt(0), 1u);
    // The first goes on, and once it has gone the port takes the next client.
    Deliver(first, {'o', 'k'});
    EXPECT_EQ(Word(kRx), 2);
    close(first);
    ASSERT_TRUE(PassUntil([] { return Ascii_cnn_cnt(0) == 0; }));
    Pass();
    const int third = Connect();
    ASSERT_GE(third, 0);
    Deliver(third, {'3'});
    EXPECT_EQ(Word(kRx), 1);
}

TEST_F(AsciiTest, LeavingRunModeDropsTheClientAndClosesThePort)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetRun(false);
    EXPECT_TRUE(Dropped(fd));
    EXPECT_EQ(Ascii_cnn_cnt(0), 0u);
    EXPECT_LT(Connect(false), 0);
    SetRun(true);
    Pass();
    EXPECT_GE(Connect(), 0);
}

TEST_F(AsciiTest, DisabledServiceDiscardsWhatArrives)
{
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Dpr_Configuration[0].addr_options = 0;
    SetWord(kRx, 0x7777);
    Send(fd, {'z', 'z'});
    for (int k = 0; k < 20; ++k)
        Pass();
    EXPECT_EQ(Word(kRx), 0x7777);
    Dpr_Configuration[0].addr_options = DPR_ASCII;
    Deliver(fd, {'y'});
    EXPECT_EQ(Word(kRx), 1);
}

}  // namespace
