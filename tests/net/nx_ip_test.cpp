// IP interfaces over real devices: each test makes its own network namespace with a veth pair
// whose one end is "eth0"; the ping tests move the other end into a peer namespace of their own.
#include "board/rtos/nx_api.h"

#include "board/board.h"
#include "board/board_net.h"
#include "core/system.h"
#include "core/timer.h"
#include "net/net_test_util.h"
#include "power_up.h"
#include "test_root.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace nettest;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The benchmarking range, used only inside the namespaces the tests make.
constexpr uint32_t kOwn = Ip(198, 18, 77, 1);
constexpr uint32_t kPeer = Ip(198, 18, 77, 2);
constexpr uint32_t kSilent = Ip(198, 18, 77, 77);  // nobody holds it
constexpr uint32_t kMask24 = 0xFFFFFF00;
// Ping wait time in milliseconds, passed to every _nx_icmp_ping call and also used to step the
// fake clock past one wait.
constexpr uint32_t kWaitMs = 1000;

// Drops all output and returns the raw std::system status, so a test may compare it only with 0,
// meaning the whole shell line exited with success.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs a shell line and returns everything it printed, with stderr merged in so error text shows
// in failure messages; returns an empty string when popen fails.
std::string Out(const std::string& cmd)
{
    std::string out;
    if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    return out;
}

std::string Addresses(const char* dev) { return Out(std::string("ip -4 -o addr show dev ") + dev); }

// A fresh read-only board socket per call; false when the socket cannot be opened or the flags of
// the named device cannot be read, so a missing device reads as down.
bool IsUp(const char* dev)
{
    const BoardNetSocket s(BoardNetUse::Read);
    uint32_t flags = 0;
    return s && s.Flags(dev, &flags) == 0 && (flags & BOARD_IF_UP);
}

std::string ReadLog(const std::string& root)
{
    std::ifstream f(root + "/board.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Counts matches, restarting one character after each hit, so overlapping matches are counted too;
// Count("inet 1 inet 2", "inet ") is 2.
size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Polls on the real steady clock, not the fake board clock, every 10 ms for up to 5 s; the last
// call after the deadline lets a predicate that turns true right at the end still count.
bool Until(const std::function<bool()>& pred)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}

// v starts from a non-zero marker, so a test that expects 0 shows that the driver wrote the
// answer; the return code is checked in place and the test continues either way.
uint32_t Query(NX_IP* ip, unsigned command)
{
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(_nx_ip_driver_direct_command(ip, command, &v), NX_SUCCESS);
    return v;
}

class NxIpTest : public ::testing::Test {
protected:
    // The fresh namespace must come before the veth pair is added, so eth0 and peer0 are made
    // inside it and never on the machine's own devices; a skip here still runs TearDown, which
    // does nothing while peer_ is -1.
    void SetUp() override
    {
        if (!EnterFreshNetNamespace())
            GTEST_SKIP() << "no network namespace: " << strerror(errno);
        Board_SetClock(FakeClock::Now);
        ASSERT_TRUE(LoopbackUp()) << strerror(errno);
        ASSERT_EQ(Sh("ip link add eth0 type veth peer name peer0 && ip link set peer0 up"), 0);
        CreatePacketPool();
    }

    // Closing the stop pipe lets the child's blocking read return; the kill and waitpid then reap
    // it so no child outlives the test, and the board clock is handed back.
    void TearDown() override
    {
        if (peer_ > 0) {
            close(stop_fd_);
            kill(peer_, SIGKILL);
            waitpid(peer_, nullptr, 0);
        }
        Board_SetClock(nullptr);
    }

    void Create(uint32_t address = kOwn, uint32_t mask = kMask24)
    {
        ASSERT_EQ(_nx_ip_create(ip_, "eth0", address, mask, &EnetPacketPoolCtrl, nullptr), NX_SUCCESS);
    }

    // A peer namespace held by a child that waits on a pipe, with peer0 moved there as kPeer.
    void StartPeer()
    {
        // Both pipes are close-on-exec, so the shell commands that Sh forks later do not inherit
        // their ends and keep the child from seeing end of file on the stop pipe.
        int ready[2], stop[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
        peer_ = fork();
        ASSERT_GE(peer_, 0);
        if (peer_ == 0) {
            // The child dies with the test process even if TearDown never runs.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(ready[0]);
            close(stop[1]);
            // The child reports 1 only after unshare has made its namespace; peer0 must not be
            // moved before that, or it would land in the test's own namespace.
            char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            ssize_t w = write(ready[1], &c, 1);
            (void)w;
            ssize_t r = read(stop[0], &c, 1);  // returns when the test ends
            (void)r;
            _exit(0);
        }
        close(ready[1]);
        close(stop[0]);
        stop_fd_ = stop[1];
        pollfd p {ready[0], POLLIN, 0};
        char c = 0;
        // Waits at most 5 s for the child's report instead of blocking forever on a child that
        // hung.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, 1) << "peer namespace not made";
        const std::string in = "nsenter --net=/proc/" + std::to_string(peer_) + "/ns/net ";
        // ip accepts a pid for netns and uses that process's namespace, the one the child now
        // holds.
        ASSERT_EQ(Sh("ip link set peer0 netns " + std::to_string(peer_)), 0);
        ASSERT_EQ(Sh(in + "ip link set lo up"), 0);
        ASSERT_EQ(Sh(in + "ip addr add 198.18.77.2/24 dev peer0"), 0);
        ASSERT_EQ(Sh(in + "ip link set peer0 up"), 0);
        // Kept so tests can run commands, such as a ping, from inside the peer namespace.
        peer_cmd_ = in;
    }

    // The peer namespace, eth0 as kOwn and its ping descriptor.
    void ReadyToPing()
    {
        ASSERT_NO_FATAL_FAILURE(StartPeer());
        ASSERT_NO_FATAL_FAILURE(Create());
        ASSERT_EQ(_nx_icmp_enable(ip_), NX_SUCCESS);
    }

    // Steps the ping (the fake clock stands still) until it answers something else than 0x43.
    unsigned PingUntilAnswer(uint32_t target, NX_PACKET** out)
    {
        unsigned r = NX_NOT_SUCCESSFUL;
        // With the fake clock standing still the wait never runs out, so each call either collects
        // the reply or reports it is not there yet; Until bounds the real time spent.
        Until([&] { return (r = _nx_icmp_ping(ip_, target, nullptr, 0, out, kWaitMs)) != NX_NOT_SUCCESSFUL; });
        return r;
    }

    unsigned Ping(uint32_t target)
    {
        NX_PACKET* p = nullptr;
        // Any packet handed back is released at once, so the pool count checked by the tests is
        // not held down by this helper.
        const unsigned r = _nx_icmp_ping(ip_, target, nullptr, 0, &p, kWaitMs);
        if (p)
            _nx_packet_release(p);
        return r;
    }

    ScratchRoot root_;
    // The first slot of the board's interface table, the one Create fills in.
    NX_IP* ip_ = &Enet_IpInstance[0];
    pid_t peer_ = -1;
    int stop_fd_ = -1;
    std::string peer_cmd_;
};

TEST_F(NxIpTest, CreateAppliesAddressAndMaskAndBringsTheInterfaceUp)
{
    // Before _nx_icmp_enable the ping descriptor is still -1, and the device must show the address
    // with its /24 prefix and be up.
    Create();
    EXPECT_EQ(ip_->nx_ip_index, 0u);
    EXPECT_STREQ(ip_->nx_ip_name, "eth0");
    EXPECT_EQ(ip_->nx_ip_network, Ip(198, 18, 77, 0));
    EXPECT_EQ(ip_->nx_ip_default_packet_pool, &EnetPacketPoolCtrl);
    EXPECT_EQ(ip_->nx_ip_ping_fd, -1);
    EXPECT_NE(Addresses("eth0").find("inet 198.18.77.1/24"), std::string::npos) << Addresses("eth0");
    EXPECT_TRUE(IsUp("eth0"));

    // A new address replaces the old one, it is not added beside it.
    ASSERT_EQ(_nx_ip_address_set(ip_, Ip(198, 19, 2, 5), 0xFFFF0000), NX_SUCCESS);
    const std::string now = Addresses("eth0");
    EXPECT_NE(now.find("inet 198.19.2.5/16"), std::string::npos) << now;
    // Exactly one inet line proves the old address was removed before the new one went on.
    EXPECT_EQ(Count(now, "inet "), 1u) << now;
    EXPECT_EQ(ip_->nx_ip_address, Ip(198, 19, 2, 5));
    EXPECT_EQ(ip_->nx_ip_network_mask, 0xFFFF0000u);
}

TEST_F(NxIpTest, CreateByName)
{
    struct Case {
        const char* name;
        uint32_t index;
        unsigned result;
    };
    // The Wi-Fi interfaces do not exist here: success shows the device was left alone.
    const Case cases[] = {{"mlan0", 2, NX_SUCCESS}, {"uap0", 3, NX_SUCCESS}, {"eth1", 1, NX_NOT_SUCCESSFUL}};
    for (const Case& c : cases) {
        NX_IP ip {};
        // A non-zero counter shows that create clears the record even when the device is missing,
        // as for eth1 with NX_NOT_SUCCESSFUL; the index and address are still filled in.
        ip.nx_ip_total_packets_sent = 9;
        EXPECT_EQ(_nx_ip_create(&ip, c.name, kOwn, kMask24, &EnetPacketPoolCtrl, nullptr), c.result) << c.name;
        EXPECT_EQ(ip.nx_ip_index, c.index) << c.name;
        EXPECT_EQ(ip.nx_ip_address, kOwn) << c.name;
        EXPECT_EQ(ip.nx_ip_total_packets_sent, 0u) << c.name;
    }
}

TEST_F(NxIpTest, AddressGetReadsTheDevice)
{
    Create();
    ASSERT_EQ(Sh("ip addr flush dev eth0 && ip addr add 198.18.73.3/25 dev eth0"), 0);
    ASSERT_EQ(_nx_ip_address_get(ip_), NX_SUCCESS);
    EXPECT_EQ(ip_->nx_ip_address, Ip(198, 18, 73, 3));
    EXPECT_EQ(ip_->nx_ip_network_mask, 0xFFFFFF80u);

    ASSERT_EQ(Sh("ip addr flush dev eth0"), 0);
    // With no address on the device the call fails and the record keeps the last address it read.
    EXPECT_EQ(_nx_ip_address_get(ip_), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_address, Ip(198, 18, 73, 3));
}

TEST_F(NxIpTest, ZeroAddressFlags)
{
    struct Case {
        uint8_t keeps_up, disables;
        bool up;
        uint8_t keeps_up_after, disables_after;
    };
    const Case cases[] = {
        {1, 0, true, 0, 0},
        {1, 1, true, 0, 1},  // keeping up wins, the other flag waits for the next request
        {0, 1, false, 0, 0},
        {0, 0, true, 0, 0},
    };
    // Each case creates the interface again on the same record, so flags and address from the
    // previous case do not carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "keeps up " << int(c.keeps_up) << ", disables " << int(c.disables));
        Create();
        ip_->nx_ip_zero_keeps_up = c.keeps_up;
        ip_->nx_ip_zero_disables = c.disables;
        // An all-zero address removes every inet address in each case; only the disables flag
        // alone takes the link down, and the flags are cleared once used.
        ASSERT_EQ(_nx_ip_address_set(ip_, 0, 0xFF000000), NX_SUCCESS);
        EXPECT_EQ(Count(Addresses("eth0"), "inet "), 0u) << Addresses("eth0");
        EXPECT_EQ(IsUp("eth0"), c.up);
        EXPECT_EQ(ip_->nx_ip_address, 0u);
        EXPECT_EQ(ip_->nx_ip_network_mask, 0xFF000000u);
        EXPECT_EQ(ip_->nx_ip_zero_keeps_up, c.keeps_up_after);
        EXPECT_EQ(ip_->nx_ip_zero_disables, c.disables_after);
    }
}

TEST_F(NxIpTest, SystemInitializeTakesEth1Down)
{
    ASSERT_EQ(Sh("ip link add eth1 type veth peer name peer1 && ip addr add 198.18.75.1/24 dev eth1 && "
                 "ip link set eth1 up"),
              0);
    ASSERT_TRUE(IsUp("eth1"));
    // eth1 is given an address and brought up first, so both the take-down and the address flush
    // can be seen.
    _nx_system_initialize();
    EXPECT_FALSE(IsUp("eth1"));
    EXPECT_EQ(Count(Addresses("eth1"), "inet "), 0u) << Addresses("eth1");
}

TEST_F(NxIpTest, GatewayReplacesTheDefaultRoute)
{
    Create();
    ASSERT_EQ(_nx_ip_gateway_address_set(ip_, Ip(198, 18, 77, 254)), NX_SUCCESS);
    // The text is compared whole, with the trailing space and newline ip prints, so a second
    // default route beside the first would fail the check.
    EXPECT_EQ(Out("ip -4 route show default"), "default via 198.18.77.254 dev eth0 \n");
    ASSERT_EQ(_nx_ip_gateway_address_set(ip_, Ip(198, 18, 77, 253)), NX_SUCCESS);
    EXPECT_EQ(Out("ip -4 route show default"), "default via 198.18.77.253 dev eth0 \n");
    EXPECT_EQ(ip_->nx_ip_gateway_address, Ip(198, 18, 77, 253));

    // Changing the address drops the routes through it; the record's gateway is put back.
    ASSERT_EQ(_nx_ip_address_set(ip_, Ip(198, 18, 77, 7), kMask24), NX_SUCCESS);
    EXPECT_EQ(Out("ip -4 route show default"), "default via 198.18.77.253 dev eth0 \n");

    // A gateway outside every connected network cannot be reached.
    EXPECT_EQ(_nx_ip_gateway_address_set(ip_, Ip(198, 19, 99, 1)), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_gateway_address, Ip(198, 18, 77, 253));
}

TEST_F(NxIpTest, LinkQueryWithoutAddressAnswersZeroAndKeepsTheFlag)
{
    // eth0 is down and has no link: a query that looked would clear the flag.
    NX_IP ip {};
    ip.nx_ip_name = "eth0";
    ip.nx_ip_link_up = 1;
    ip.nx_ip_speed = 0x101;
    ip.nx_ip_total_packets_sent = 5;
    ip.nx_ip_total_packets_received = 6;
    for (unsigned command = 11; command <= 16; ++command)
        EXPECT_EQ(Query(&ip, command), 0u) << command;
    EXPECT_EQ(ip.nx_ip_link_up, 1u);
    EXPECT_EQ(ip.nx_ip_speed, 0x101u);
}

TEST_F(NxIpTest, LinkFlagKeptWhenFlagsCannotBeRead)
{
    NX_IP ip {};
    // No device of this name exists, so the flags cannot be read; the answers come from the
    // record, and the link flag keeps the value it had.
    ip.nx_ip_name = "nosuch0";
    ip.nx_ip_address = kOwn;
    ip.nx_ip_link_up = 1;
    ip.nx_ip_speed = 0x102;
    ip.nx_ip_total_packets_sent = 7;
    ip.nx_ip_total_packets_received = 8;
    EXPECT_EQ(Query(&ip, NX_LINK_GET_TX_COUNT), 7u);
    EXPECT_EQ(Query(&ip, NX_LINK_GET_RX_COUNT), 8u);
    EXPECT_EQ(Query(&ip, NX_LINK_GET_SPEED), 2u);
    EXPECT_EQ(Query(&ip, NX_LINK_GET_DUPLEX_TYPE), 1u);
    EXPECT_EQ(Query(&ip, NX_LINK_GET_ERROR_COUNT), 0u);
    EXPECT_EQ(Query(&ip, NX_LINK_GET_ALLOC_ERRORS), 0u);
    // An unknown command answers 0, which is why Query starts from a non-zero marker.
    EXPECT_EQ(Query(&ip, 99), 0u);
    EXPECT_EQ(ip.nx_ip_link_up, 1u);
}

TEST_F(NxIpTest, LinkFollowsThePeerEnd)
{
    Create();
    // The comma operator runs the query only to refresh the record's link flag; the lambda's value
    // is the comparison that follows.
    ASSERT_TRUE(Until([&] { return Query(ip_, NX_LINK_GET_SPEED), ip_->nx_ip_link_up == 1; }));
    // A veth pair reports 10 Gbit/s full duplex: not one of the three speeds.
    EXPECT_EQ(Query(ip_, NX_LINK_GET_SPEED), 0u);
    EXPECT_EQ(Query(ip_, NX_LINK_GET_DUPLEX_TYPE), 1u);
    ip_->nx_ip_total_packets_sent = 3;
    ip_->nx_ip_total_packets_received = 4;
    EXPECT_EQ(Query(ip_, NX_LINK_GET_TX_COUNT), 3u);
    EXPECT_EQ(Query(ip_, NX_LINK_GET_RX_COUNT), 4u);

    // Taking the far end down drops the carrier on eth0; while the link is down the counters
    // answer 0 even though the record still holds 3 and 4.
    ASSERT_EQ(Sh("ip link set peer0 down"), 0);
    ASSERT_TRUE(Until([&] { return Query(ip_, NX_LINK_GET_SPEED), ip_->nx_ip_link_up == 0; }));
    EXPECT_EQ(Query(ip_, NX_LINK_GET_TX_COUNT), 0u);
    EXPECT_EQ(Query(ip_, NX_LINK_GET_RX_COUNT), 0u);

    ASSERT_EQ(Sh("ip link set peer0 up"), 0);
    ASSERT_TRUE(Until([&] { return Query(ip_, NX_LINK_GET_SPEED), ip_->nx_ip_link_up == 1; }));
    // After the link returns the count answers 3 again, so going down did not clear the record's
    // counters.
    EXPECT_EQ(Query(ip_, NX_LINK_GET_TX_COUNT), 3u);
}

TEST_F(NxIpTest, SpeedIsReadAgainOnceMoreThanTenSecondsAfterTheLinkCameUp)
{
    Create();
    ASSERT_TRUE(Until([&] { return Query(ip_, NX_LINK_GET_SPEED), ip_->nx_ip_link_up == 1; }));
    // Coming up stores a link-up time; the speed read at that moment gave 0x100.
    EXPECT_NE(EnetLinkUpTime, 0u);
    EXPECT_EQ(ip_->nx_ip_speed, 0x100u);

    // A marker the device would never report shows whether the speed was read.
    ip_->nx_ip_speed = 0x2;
    // Places the clock exactly 100000 ticks past the link-up time, whatever time has passed
    // already; the read must wait until the clock is strictly past that point.
    FakeClock::AdvanceTicks(EnetLinkUpTime + 100000 - FPGA_GetFrt());
    Query(ip_, NX_LINK_GET_SPEED);
    EXPECT_EQ(ip_->nx_ip_speed, 0x2u) << "read again at exactly 10 s";
    FakeClock::AdvanceTicks(1);
    Query(ip_, NX_LINK_GET_SPEED);
    EXPECT_EQ(ip_->nx_ip_speed, 0x100u);
    // The read after the 10 s clears the link-up time, so no later query reads the speed again, as
    // the 60 s step shows.
    EXPECT_EQ(EnetLinkUpTime, 0u);

    ip_->nx_ip_speed = 0x2;
    FakeClock::AdvanceMs(60000);
    Query(ip_, NX_LINK_GET_SPEED);
    EXPECT_EQ(ip_->nx_ip_speed, 0x2u) << "read a second time";
}

TEST_F(NxIpTest, SpeedReadAgainByAnotherInterfaceWithItsLinkUp)
{
    // The link-up time is one for all interfaces: the first queried after the 10 s reads.
    ASSERT_EQ(Sh("ip link add eth1 type veth peer name peer1 && ip link set peer1 up"), 0);
    // The second slot of the board's interface table, for eth1.
    NX_IP* other = &Enet_IpInstance[1];
    Create();
    ASSERT_EQ(_nx_ip_create(other, "eth1", Ip(198, 18, 75, 1), kMask24, &EnetPacketPoolCtrl, nullptr), NX_SUCCESS);
    ASSERT_TRUE(Until([&] { return Query(other, NX_LINK_GET_SPEED), other->nx_ip_link_up == 1; }));
    FakeClock::AdvanceMs(5000);
    ASSERT_TRUE(Until([&] { return Query(ip_, NX_LINK_GET_SPEED), ip_->nx_ip_link_up == 1; }));
    ip_->nx_ip_speed = 0x2;
    other->nx_ip_speed = 0x2;
    FakeClock::AdvanceMs(6000);  // 11 s after eth1, 6 s after eth0 came up
    // The first read comes 11 s after eth1 came up but only 6 s after eth0, and it does not touch
    // the speed.
    Query(ip_, NX_LINK_GET_SPEED);
    EXPECT_EQ(ip_->nx_ip_speed, 0x2u);
    FakeClock::AdvanceMs(5000);
    // Now 11 s after eth0 came up, the query on eth1 reads the speed; the eth0 query after it
    // reads nothing because the read cleared the shared time.
    Query(other, NX_LINK_GET_SPEED);
    EXPECT_EQ(other->nx_ip_speed, 0x100u);
    Query(ip_, NX_LINK_GET_SPEED);
    EXPECT_EQ(ip_->nx_ip_speed, 0x2u);
}

TEST_F(NxIpTest, PermanentArpEntry)
{
    Create();
    // The MAC comes in two words, the high 16 bits and the low 32, which the check below expects
    // as 02:11:22:33:44:55.
    ASSERT_EQ(_nx_arp_dynamic_entry_set(ip_, Ip(198, 18, 77, 9), 0x0211, 0x22334455), NX_SUCCESS);
    const std::string neigh = Out("ip neigh show dev eth0");
    EXPECT_NE(neigh.find("198.18.77.9 lladdr 02:11:22:33:44:55 PERMANENT"), std::string::npos) << neigh;

    NX_IP missing {};
    missing.nx_ip_name = "nosuch0";
    // A record naming a device that does not exist must fail rather than add the entry elsewhere.
    EXPECT_EQ(_nx_arp_dynamic_entry_set(&missing, Ip(198, 18, 77, 9), 0x0211, 0x22334455), NX_NOT_SUCCESSFUL);
}

TEST_F(NxIpTest, PingThePeer)
{
    ASSERT_NO_FATAL_FAILURE(ReadyToPing());
    // After _nx_icmp_enable the record holds an open descriptor; the first ping only sends the
    // request and leaves it outstanding toward kPeer.
    EXPECT_GT(ip_->nx_ip_ping_fd, 0);
    EXPECT_EQ(Ping(kPeer), NX_IN_PROGRESS);
    EXPECT_EQ(ip_->nx_ip_total_packets_sent, 1u);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 1u);
    EXPECT_EQ(ip_->nx_ip_ping_target, kPeer);

    // The peer answers only a request whose checksums are right.
    NX_PACKET* reply = nullptr;
    ASSERT_EQ(PingUntilAnswer(kPeer, &reply), NX_SUCCESS);
    ASSERT_NE(reply, nullptr);
    // 28 bytes is a 20-byte IPv4 header followed by the 8-byte ICMP header, since the request
    // carried no data; b[20] is the first byte after the IP header.
    ASSERT_EQ(reply->nx_packet_length, 28u);
    const uint8_t* b = NxPacketRead(reply);
    EXPECT_EQ(b[9], 1);                                          // ICMP
    EXPECT_EQ(Ip(b[12], b[13], b[14], b[15]), kPeer);            // from the peer
    EXPECT_EQ(Ip(b[16], b[17], b[18], b[19]), kOwn);
    EXPECT_EQ(b[20], 0);                                         // echo reply
    EXPECT_EQ(ip_->nx_ip_total_packets_received, 1u);
    // One of the pool's 200 packets is held by the reply until it is released just below.
    EXPECT_EQ(FreePackets(), 199u);
    _nx_packet_release(reply);

    // One request per wait time: the next is sent only once the wait has passed.
    EXPECT_EQ(Ping(kPeer), NX_NOT_SUCCESSFUL);
    FakeClock::AdvanceMs(kWaitMs);
    EXPECT_EQ(Ping(kPeer), NX_NO_RESPONSE);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 0u);
    EXPECT_EQ(Ping(kPeer), NX_IN_PROGRESS);
    EXPECT_EQ(ip_->nx_ip_total_packets_sent, 2u);
    EXPECT_EQ(FreePackets(), 200u);
}

TEST_F(NxIpTest, PingOfASilentAddressGivesNoResponseAfterTheWait)
{
    ASSERT_NO_FATAL_FAILURE(ReadyToPing());
    ASSERT_EQ(Ping(kSilent), NX_IN_PROGRESS);
    EXPECT_EQ(Ping(kSilent), NX_NOT_SUCCESSFUL);
    // One millisecond short of the wait the request is still outstanding; at exactly kWaitMs it
    // ends as NX_NO_RESPONSE.
    FakeClock::AdvanceMs(kWaitMs - 1);
    EXPECT_EQ(Ping(kSilent), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 1u);
    FakeClock::AdvanceMs(1);
    EXPECT_EQ(Ping(kSilent), NX_NO_RESPONSE);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 0u);
    EXPECT_EQ(ip_->nx_ip_total_packets_received, 0u);
    // No packet was kept by the unanswered request.
    EXPECT_EQ(FreePackets(), 200u);
}

TEST_F(NxIpTest, PingAnswerFromAnotherHostIsNotTheReply)
{
    ASSERT_NO_FATAL_FAILURE(ReadyToPing());
    ASSERT_EQ(Ping(kSilent), NX_IN_PROGRESS);
    // The peer's own echo request reaches the raw descriptor first.
    ASSERT_EQ(Sh(peer_cmd_ + "ping -c 1 -W 2 198.18.77.1"), 0);
    // The foreign echo request is not taken as the reply to kSilent: nothing counted as received
    // and the request stays outstanding.
    EXPECT_EQ(Ping(kSilent), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 1u);
    EXPECT_EQ(ip_->nx_ip_total_packets_received, 0u);
    FakeClock::AdvanceMs(kWaitMs);
    EXPECT_EQ(Ping(kSilent), NX_NO_RESPONSE);
}

TEST_F(NxIpTest, PingOfAnotherTargetDropsTheOutstandingRequest)
{
    ASSERT_NO_FATAL_FAILURE(ReadyToPing());
    ASSERT_EQ(Ping(kSilent), NX_IN_PROGRESS);
    // A new target sends at once instead of waiting out the request to kSilent, so two requests
    // have gone out.
    EXPECT_EQ(Ping(kPeer), NX_IN_PROGRESS);
    EXPECT_EQ(ip_->nx_ip_ping_target, kPeer);
    EXPECT_EQ(ip_->nx_ip_total_packets_sent, 2u);
    NX_PACKET* reply = nullptr;
    ASSERT_EQ(PingUntilAnswer(kPeer, &reply), NX_SUCCESS);
    ASSERT_NE(reply, nullptr);
    _nx_packet_release(reply);
}

TEST_F(NxIpTest, PingWithoutAFreePacket)
{
    ASSERT_NO_FATAL_FAILURE(ReadyToPing());
    ASSERT_EQ(Ping(kSilent), NX_IN_PROGRESS);
    // Takes every free packet from the pool so the next request cannot get one.
    const auto all = Drain();
    EXPECT_EQ(Ping(kPeer), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 0u) << "the request for the other target is dropped all the same";
    // With the request already dropped and no packet to send, pinging kSilent again fails too; the
    // send count stays at 1.
    EXPECT_EQ(Ping(kSilent), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_total_packets_sent, 1u);
    for (NX_PACKET* p : all)
        _nx_packet_release(p);
    // Once the packets are back, a request goes out again.
    EXPECT_EQ(Ping(kPeer), NX_IN_PROGRESS);
}

TEST_F(NxIpTest, EnablingAgainReplacesTheDescriptor)
{
    Create();
    auto open_fds = [] {
        // The iterator holds a descriptor of its own while it counts, but it does so for both
        // counts, so they can be compared.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator {});
    };
    ASSERT_EQ(_nx_icmp_enable(ip_), NX_SUCCESS);
    const auto once = open_fds();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(_nx_icmp_enable(ip_), NX_SUCCESS);
    // An unchanged count after five more enables shows that each one closed the descriptor it
    // replaced.
    EXPECT_EQ(open_fds(), once);
}

TEST_F(NxIpTest, PingBeforeTheDescriptorIsOpenFails)
{
    Create();
    // Without _nx_icmp_enable the descriptor is still -1; the ping fails and takes no packet from
    // the pool.
    EXPECT_EQ(Ping(kPeer), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip_->nx_ip_ping_outstanding, 0u);
    EXPECT_EQ(FreePackets(), 200u);
}

TEST_F(NxIpTest, HardwareAddresses)
{
    static constexpr uint8_t kMac0[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    static constexpr uint8_t kMac1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(tinyImage + 8, kMac0, 6);
    std::memcpy(tinyImage + 14, kMac1, 6);
    // stderr is captured so the exact message for the missing eth1 can be checked.
    testing::internal::CaptureStderr();
    Etn_SetMacId(tinyImage + 8, 0);
    Etn_SetMacId(tinyImage + 14, 1);  // there is no eth1 here
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Out("ip link show eth0").find("link/ether 02:aa:bb:cc:dd:01"), std::string::npos);
    EXPECT_EQ(err, "ioctl(SIOCSIFHWADDR): No such device\n");
    // Each MAC is also kept as text: 17 characters plus a terminating zero take 18 bytes, so the
    // eth0 text at 32 is followed by the eth1 text at 50, which ends before 68.
    EXPECT_STREQ(reinterpret_cast<const char*>(tinyImage + 32), "02:AA:BB:CC:DD:01");
    EXPECT_STREQ(reinterpret_cast<const char*>(tinyImage + 50), "02:11:22:33:44:55");

    ASSERT_EQ(Sh("ip link set eth0 address 02:00:00:00:00:42"), 0);
    // Reads eth0's address back into bytes 8 to 13, so its last byte, 13, becomes 0x42 and the
    // text at 32 is rewritten.
    Etn_GetMacId();
    EXPECT_EQ(tinyImage[13], 0x42);
    EXPECT_STREQ(reinterpret_cast<const char*>(tinyImage + 32), "02:00:00:00:00:42");
    EXPECT_EQ(std::memcmp(tinyImage + 14, kMac1, 6), 0) << "eth1 could not be read";
    EXPECT_EQ(tinyImage[68], 0);  // nothing past the eth1 text
}

// A test that moved the process into a namespace of its own leaves it there; the reset before
// the next test brings it back, or the next test would run in the wrong namespace (and one that
// must run in the machine's own would skip) whenever the binary runs whole.
TEST(PowerUpReset, BringsTheProcessBackToTheNetworkNamespaceItStartedIn)
{
    // The inode and device of the namespace link identify a namespace; thread-self is used because
    // a namespace belongs to the thread.
    struct stat before {}, moved {}, after {};
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &before), 0);
    if (!EnterFreshNetNamespace())
        GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &moved), 0);
    ASSERT_NE(moved.st_ino, before.st_ino);
    ResetToPowerUp();
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_dev, before.st_dev);
}

// Without a namespace of its own the simulated board must refuse every change. Only names that
// exist nowhere are used, so even a refusal that failed could not reach this machine's devices.
class NxIpHostTest : public ::testing::Test {
protected:
    // Addresses, routes, links and permanent neighbour entries of the whole machine, compared
    // before and after to show that nothing changed.
    static std::string Snapshot() { return Out("ip -4 -o addr; ip -4 route; ip -o link; ip neigh show nud permanent"); }

    ScratchRoot root_;
};

TEST_F(NxIpHostTest, EveryChangeIsRefused)
{
    // The test only means something in the machine's own namespace; in any other there is nothing
    // to protect.
    if (!Board_NetInHostNamespace())
        GTEST_SKIP() << "the tests already run in a namespace of their own";
    const std::string before = Snapshot();
    NX_IP ip {};
    ip.nx_ip_name = "plcnone0";
    ip.nx_ip_ping_fd = -1;
    ip.nx_ip_gateway_address = Ip(198, 18, 79, 254);
    EXPECT_EQ(_nx_ip_create(&ip, "plcnone0", Ip(198, 18, 79, 1), kMask24, &EnetPacketPoolCtrl, nullptr),
              NX_NOT_SUCCESSFUL);
    EXPECT_EQ(_nx_ip_address_set(&ip, Ip(198, 18, 79, 1), kMask24), NX_NOT_SUCCESSFUL);
    ip.nx_ip_zero_keeps_up = 1;
    // With only the keeps-up flag set, an all-zero address is still refused.
    EXPECT_EQ(_nx_ip_address_set(&ip, 0, 0), NX_NOT_SUCCESSFUL);
    ip.nx_ip_zero_disables = 1;
    EXPECT_EQ(_nx_ip_address_set(&ip, 0, 0), NX_SUCCESS);  // the take-down has no result
    EXPECT_EQ(_nx_ip_gateway_address_set(&ip, Ip(198, 18, 79, 254)), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(_nx_arp_dynamic_entry_set(&ip, Ip(198, 18, 79, 9), 0x0211, 0x22334455), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(_nx_icmp_enable(&ip), NX_NOT_SUCCESSFUL);
    EXPECT_EQ(ip.nx_ip_ping_fd, -1);
    // Also clears the record's gateway, as the check below shows.
    PortDisable("plcnone0");
    EXPECT_EQ(ip.nx_ip_gateway_address, 0u);

    // Exactly one "refused" line in the board log, not one per call.
    EXPECT_EQ(Count(ReadLog(root_.path()), "refused"), 1u) << ReadLog(root_.path());
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace
