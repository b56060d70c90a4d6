// Virtual serial ports over a loopback of the test's own network namespace: port numbers to
// interfaces and connections, connecting on first use with a 10-s retry, one packet each way,
// the remote address from a register, a peer's hang-up, and the drop after a close.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/plc_regs.h"
#include "core/timer.h"
#include "board/rtos/tx_api.h"
#include "core/util.h"
#include "net/dpr.h"
#include "board/rtos/nx_api.h"
#include "net/wifi.h"
#include "serial/promgr_internal.h"
#include "serial/vcommetn.h"
#include "serial_test_util.h"
#include "../net/net_test_util.h"

namespace {

using namespace serialtest;

constexpr uint16_t kDevicePort = 15020;
constexpr int kPort = 0x2000 + 7;  // interface 0, connection 7

TEST(VCommMap, PortNumbersToConnections)
{
    struct Case {
        uint16_t port;
        int iface, index;
        bool valid;
    };
    wifiCntFlw.mode = WIFI_STATION;
    const Case cases[] = {
        {2, 0, 2, true},       {5, 0, 2, true},  // 0..2 stay, 3..98 move down by three
        {98, 0, 95, true},     {0x4000 + 0x100 + 5, 1, 37, true},
        {0x2000 + 95, 0, 95, true}, {0x2000 + 96, 0, 0, false},   // past the 96 connections
        {0x2000 + 0x300, 0, 0, false}, {0x0800 + 4, 2, 4, true},
        {0x8000 + 3, 2, 3, true},   {0x1000, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        int iface = -1, index = -1;
        ASSERT_EQ(EtnVComm_Map(c.port, iface, index), c.valid);
        if (c.valid) {
            EXPECT_EQ(iface, c.iface);
            EXPECT_EQ(index, c.index);
        }
    }
    wifiCntFlw.mode = WIFI_ACCESS_POINT;
    int iface, index;
    ASSERT_TRUE(EtnVComm_Map(0x8000 + 3, iface, index));
    EXPECT_EQ(iface, 3);
    wifiCntFlw.mode = WIFI_OFF;
    // A port that selects no connection does nothing at all.
    EXPECT_EQ(EtnVComm_PutTx(0x1000, 'x'), 0);
    EXPECT_EQ(EtnVComm_CheckRx(0x1000), 0);
    EXPECT_EQ(EtnVComm_GetRx(0x1000), 0);
}

class VCommTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nettest::EnterFreshNetNamespace())
            GTEST_SKIP() << "no network namespace: " << strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << strerror(errno);
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        NX_IP& ip = Enet_IpInstance[0];
        ip.nx_ip_index = 0;
        ip.nx_ip_name = "lo";
        ip.nx_ip_link_up = 1;
        ip.nx_ip_client_port = 20000;
        ASSERT_NO_FATAL_FAILURE(nettest::CreatePacketPool());
        Dpr_Init();
        ASSERT_EQ(EtnVComm_Init(&ip, &EnetPacketPoolCtrl), NX_SUCCESS);
        listener_ = Listen(INADDR_LOOPBACK, kDevicePort);
    }
    void TearDown() override
    {
        for (int fd : {listener_, peer_})
            if (fd >= 0)
                close(fd);
        Board_SetClock(nullptr);
    }
    static int Listen(uint32_t address, uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        EXPECT_EQ(listen(fd, 4), 0);
        return fd;
    }
    // The open record of drivers before version 3.13: address, u16 port, options.
    void OpenPort(uint32_t address = INADDR_LOOPBACK, uint32_t options = 0, uint32_t address_ref = 0)
    {
        uint8_t record[16] = {};
        PutLe32(record, options & 1 ? address_ref : address);
        PutLe16(record + 4, kDevicePort);
        PutLe16(record + 12, static_cast<uint16_t>(options));
        ASSERT_EQ(EtnVComm_Open(kPort, record), 1);
    }
    void Pass()
    {
        EtnVComm_Scan(0);
        EnetThread(0);
    }
    // Until the connection is up, taking the device's side of it.
    bool Connect(int listener)
    {
        return nettest::RunUntil(
            [&] {
                Pass();
                EtnVComm_CheckRx(kPort);
                if (peer_ < 0)
                    peer_ = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            },
            [&] { return peer_ >= 0 && EtnVComm_CheckRx(kPort) != 45; }, std::chrono::seconds(5));
    }
    std::string PeerRead(size_t n)
    {
        std::string got;
        nettest::RunUntil(
            [&] {
                char buf[4096];
                const ssize_t r = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0)
                    got.append(buf, static_cast<size_t>(r));
            },
            [&] { return got.size() >= n; }, std::chrono::seconds(5));
        return got;
    }
    ScratchRoot root;
    int listener_ = -1, peer_ = -1;
};

TEST_F(VCommTest, BytesBothWaysOverOneConnection)
{
    OpenPort();
    EXPECT_EQ(EtnVComm_PutTx(kPort, 'a'), 45);  // the connection comes on first use
    ASSERT_TRUE(Connect(listener_));
    EXPECT_EQ(EtnVComm_Conn_Cnt(0), 1u);
    for (char c : std::string("hello"))
        EXPECT_EQ(EtnVComm_PutTx(kPort, c), c);
    EXPECT_EQ(EtnVComm_CountTx(kPort), 5);
    EtnVComm_DoTx(kPort);
    EXPECT_EQ(PeerRead(5), "hello");
    // The 1,460th byte sends the packet at once.
    for (int k = 0; k < 1460; ++k)
        EtnVComm_PutTx(kPort, 'x');
    EXPECT_EQ(EtnVComm_CountTx(kPort), 0);
    EXPECT_EQ(PeerRead(1460), std::string(1460, 'x'));
    // One receive packet at a time, read out byte by byte.
    ASSERT_EQ(send(peer_, "ok\r", 3, 0), 3);
    std::string got;
    nettest::RunUntil([&] { Pass(); }, [&] { return EtnVComm_CheckRx(kPort) == 1; }, std::chrono::seconds(5));
    for (int k = 0; k < 3 && EtnVComm_CheckRx(kPort) == 1; ++k)
        got += static_cast<char>(EtnVComm_GetRx(kPort));
    EXPECT_EQ(got, "ok\r");
    EXPECT_EQ(EtnVComm_GetRx(kPort), -1);
    // The client port setting shows in the register image once bound.
    EXPECT_EQ(Reg_Word(54541), 20000);
}

TEST_F(VCommTest, FailedConnectRetriesEveryTenSeconds)
{
    close(listener_);
    listener_ = -1;
    OpenPort();
    EXPECT_EQ(EtnVComm_CheckRx(kPort), 45);
    for (int k = 0; k < 20; ++k) {
        Pass();
        EtnVComm_CheckRx(kPort);
    }
    const uint32_t attempt = VCommConnEth[0].conn[7].last_attempt;
    FakeClock::AdvanceMs(5000);
    Pass();
    EXPECT_EQ(EtnVComm_CheckRx(kPort), 45);
    EXPECT_EQ(VCommConnEth[0].conn[7].last_attempt, attempt);
    // The device comes up; the next attempt waits until 10 s have passed since the last one.
    listener_ = Listen(INADDR_LOOPBACK, kDevicePort);
    for (int k = 0; k < 20; ++k) {
        Pass();
        EXPECT_EQ(EtnVComm_CheckRx(kPort), 45);
    }
    FakeClock::AdvanceMs(5100);
    ASSERT_TRUE(Connect(listener_));
}

TEST_F(VCommTest, PeerHangUpAndReconnect)
{
    OpenPort();
    ASSERT_TRUE(Connect(listener_));
    close(peer_);
    peer_ = -1;
    ASSERT_TRUE(nettest::RunUntil([&] { Pass(); }, [] { return EtnVComm_Conn_Cnt(0) == 0; }, std::chrono::seconds(5)));
    FakeClock::AdvanceMs(10001);
    ASSERT_TRUE(Connect(listener_));
    EtnVComm_PutTx(kPort, 'z');
    EtnVComm_DoTx(kPort);
    EXPECT_EQ(PeerRead(1), "z");
}

TEST_F(VCommTest, AddressFromARegister)
{
    const uint32_t ref = WordRef(REG_R, 300);
    uint8_t a[4];
    PutLe32(a, INADDR_LOOPBACK);
    PlcReg_Set(ref, a, 32);
    OpenPort(0, 1, ref);
    ASSERT_TRUE(Connect(listener_));
    // A new non-zero address makes the next use connect there; 0 keeps the old one.
    const int second = Listen(INADDR_LOOPBACK + 1, kDevicePort);
    PutLe32(a, 0);
    PlcReg_Set(ref, a, 32);
    Pass();
    EXPECT_NE(EtnVComm_CheckRx(kPort), 45);
    PutLe32(a, INADDR_LOOPBACK + 1);
    PlcReg_Set(ref, a, 32);
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(EtnVComm_CheckRx(kPort), 45);
    EXPECT_EQ(VCommConnEth[0].conn[7].remote_address, INADDR_LOOPBACK + 1);
    FakeClock::AdvanceMs(10001);  // the connect is retried no sooner than 10 s after the last
    ASSERT_TRUE(Connect(second));
    close(second);
}

TEST_F(VCommTest, CloseDropsTheConnectionOutsideRunMode)
{
    OpenPort();
    ASSERT_TRUE(Connect(listener_));
    EXPECT_EQ(EtnVComm_Close(kPort), 1);
    EXPECT_EQ(EtnVComm_Close(kPort), 0);
    EXPECT_EQ(VCommConnEth[0].reconnect, 1);
    ASSERT_TRUE(nettest::RunUntil([&] { Pass(); }, [] { return VCommConnEth[0].reconnect == 0; },
                                  std::chrono::seconds(5)));
    char c;
    EXPECT_TRUE(nettest::RunUntil([] {}, [&] { return recv(peer_, &c, 1, MSG_DONTWAIT) == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(EtnVComm_Conn_Cnt(0), 0u);
    EXPECT_EQ(EtnVComm_PutTx(kPort, 'x'), 0);  // closed
}

TEST_F(VCommTest, UdpConnectionsOfNewerDrivers)
{
    // A running driver of version 3.15 on port byte 0x20 chooses the newer open record.
    PmgrRunCount = 1;
    pmgr_host[0].bound = true;
    pmgr_host[0].e.port_byte = 0x20;
    pmgr_host[0].e.version = 315;
    const int device = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kDevicePort);
    ASSERT_EQ(bind(device, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    uint8_t record[24] = {};
    PutLe32(record, INADDR_LOOPBACK);
    PutLe32(record + 4, kDevicePort);
    PutLe32(record + 8, kDevicePort + 1);
    PutLe16(record + 12, 1);      // UDP
    PutLe16(record + 20, 0x08);   // local port given
    ASSERT_EQ(EtnVComm_Open(kPort, record), 1);
    for (char c : std::string("ping"))
        EXPECT_EQ(EtnVComm_PutTx(kPort, c), c);
    EtnVComm_DoTx(kPort);
    char buf[16];
    sockaddr_in from {};
    socklen_t len = sizeof from;
    ssize_t n = -1;
    nettest::RunUntil([] {}, [&] { return (n = recvfrom(device, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0; },
                      std::chrono::seconds(5));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "ping");
    EXPECT_EQ(ntohs(from.sin_port), kDevicePort + 1);
    ASSERT_EQ(sendto(device, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
    std::string got;
    nettest::RunUntil([] {}, [&] {
        while (EtnVComm_CheckRx(kPort) == 1)
            got += static_cast<char>(EtnVComm_GetRx(kPort));
        return got.size() >= 4;
    }, std::chrono::seconds(5));
    EXPECT_EQ(got, "pong");
    close(device);
    // A close drops the UDP connection once, and the request then ends.
    EtnVComm_Close(kPort);
    for (int k = 0; k < 5; ++k)
        Pass();
    EXPECT_EQ(VCommConnEth[0].reconnect, 0);
}

}  // namespace
