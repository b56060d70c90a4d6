// DHCP client: received frames checked and walked within their bytes, and the client's exchanges
// with a server played by the test on the other end of a veth pair, in a namespace of its own,
// under a hand-driven clock.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/system.h"
#include "core/util.h"
#include "net/dhcp.h"
#include "net_test_util.h"
#include "test_root.h"

namespace {

constexpr uint8_t kMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint32_t kServer = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kLeased = 0x0A000032;  // 10.0.0.50

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Ones'-complement sum of the Internet protocols, written here apart from the client's own.
uint16_t InetSum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t k = 0; k < n; k += 2)
        sum += static_cast<uint32_t>(p[k] << 8 | (k + 1 < n ? p[k + 1] : 0));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t UdpSum(const std::vector<uint8_t>& f)
{
    const size_t udp = f.size() - 20;
    uint32_t pseudo = InetSum(&f[12], 8) + 17 + static_cast<uint32_t>(udp);
    return InetSum(&f[20], udp, pseudo);
}

struct Reply {
    uint8_t type = DHCP_TYPE_OFFER;
    uint32_t xid = 0;
    const uint8_t* chaddr = kMac;
    uint32_t yiaddr = kLeased;
    std::vector<uint8_t> options;  // after option 53; the end byte is added
    bool pad_first = false;
};

std::vector<uint8_t> Addr(uint8_t code, uint32_t a)
{
    return {code, 4, static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
            static_cast<uint8_t>(a)};
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A server's reply as a whole IPv4/UDP frame from the server to the broadcast address.
std::vector<uint8_t> Frame(const Reply& r)
{
    std::vector<uint8_t> m(240);
    m[0] = 2, m[1] = 1, m[2] = 6;
    PutBe32(&m[4], r.xid);
    PutBe32(&m[16], r.yiaddr);
    std::memcpy(&m[28], r.chaddr, 6);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&m[236], cookie, 4);
    if (r.pad_first)
        m.push_back(0);
    m.insert(m.end(), {53, 1, r.type});
    m.insert(m.end(), r.options.begin(), r.options.end());
    m.push_back(255);
    std::vector<uint8_t> f(28 + m.size());
    std::copy(m.begin(), m.end(), f.begin() + 28);
    f[0] = 0x45, f[8] = 64, f[9] = 17;
    PutBe16(&f[2], static_cast<uint16_t>(f.size()));
    PutBe32(&f[12], kServer);
    PutBe32(&f[16], 0xFFFFFFFF);
    PutBe16(&f[10], static_cast<uint16_t>(~InetSum(f.data(), 20)));
    PutBe16(&f[20], 67);
    PutBe16(&f[22], 68);
    PutBe16(&f[24], static_cast<uint16_t>(f.size() - 20));
    PutBe16(&f[26], static_cast<uint16_t>(~UdpSum(f)));
    return f;
}

// What the client sent, as the server reads it.
struct Sent {
    std::vector<uint8_t> f;
    uint32_t Source() const { return GetBe32(&f[12]); }
    uint32_t Dest() const { return GetBe32(&f[16]); }
    uint32_t Xid() const { return f.size() >= 36 ? GetBe32(&f[28 + 4]) : 0; }
    uint16_t Flags() const { return GetBe16(&f[28 + 10]); }
    uint32_t Ciaddr() const { return GetBe32(&f[28 + 12]); }
    // Option `code` of the message, empty when absent.
    std::vector<uint8_t> Option(uint8_t code) const
    {
        for (size_t k = 28 + 240; k + 1 < f.size() && f[k] != 255;) {
            if (f[k] == 0) {
                ++k;
                continue;
            }
            if (f[k] == code)
                return {f.begin() + static_cast<long>(k) + 2, f.begin() + static_cast<long>(k) + 2 + f[k + 1]};
            k += 2 + f[k + 1];
        }
        return {};
    }
    uint8_t Type() const
    {
        const auto t = Option(53);
        return t.empty() ? 0 : t[0];
    }
};

std::vector<uint8_t> Be(uint32_t a) { return {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)}; }

TEST(DhcpFrame, ChecksLengthsPortsAndChecksums)
{
    const std::vector<uint8_t> good = Frame({});
    std::span<const uint8_t> m;
    ASSERT_TRUE(DhcpCheckFrame(good, &m));
    EXPECT_EQ(m.size(), good.size() - 28);
    EXPECT_EQ(m.data(), good.data() + 28);

    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>&);
        bool accepted;
    };
    const Case cases[] = {
        {"IPv4 header checksum", [](std::vector<uint8_t>& f) { f[10] ^= 1; }, false},
        {"UDP checksum", [](std::vector<uint8_t>& f) { f[26] ^= 1; }, false},
        {"UDP checksum 0 is not checked", [](std::vector<uint8_t>& f) { f[26] = f[27] = 0; }, true},
        {"options in the IPv4 header", [](std::vector<uint8_t>& f) { f[0] = 0x46; }, false},
        {"not UDP", [](std::vector<uint8_t>& f) { f[9] = 6; }, false},
        {"to the server port", [](std::vector<uint8_t>& f) { f[23] = 67; }, false},
        {"total length beyond what was read", [](std::vector<uint8_t>& f) { f.resize(f.size() - 1); }, false},
        {"UDP length other than the total's", [](std::vector<uint8_t>& f) { f[25] -= 1; }, false},
        {"27 bytes", [](std::vector<uint8_t>& f) { f.resize(27); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        c.spoil(f);
        EXPECT_EQ(DhcpCheckFrame(f, &m), c.accepted);
    }

    // An odd-length datagram sums its last byte as the high byte of a word.
    Reply odd;
    odd.options = {0};  // one pad byte makes the message odd
    std::vector<uint8_t> f = Frame(odd);
    ASSERT_EQ(f.size() % 2, 1u);
    EXPECT_TRUE(DhcpCheckFrame(f, &m));
}

TEST(DhcpFrame, OptionWalkIsBoundedByTheMessage)
{
    Reply offer;
    offer.pad_first = true;
    offer.options = Cat({Addr(54, kServer), Addr(1, 0xFFFFFF00), Addr(3, kServer),
                         {6, 8, 10, 0, 0, 53, 10, 0, 0, 54}, Addr(51, 3600)});
    std::vector<uint8_t> f = Frame(offer);
    DhcpReply r;
    ASSERT_TRUE(DhcpParseMessage(std::span<const uint8_t>(f).subspan(28), r));
    EXPECT_EQ(r.type, DHCP_TYPE_OFFER);  // behind a pad byte
    EXPECT_EQ(r.values.server, kServer);
    EXPECT_EQ(r.values.netmask, 0xFFFFFF00u);
    EXPECT_EQ(r.values.dns[0], 0x0A000035u);
    EXPECT_EQ(r.values.dns[1], 0x0A000036u);
    EXPECT_EQ(r.values.lease, 3600u);

    // A router option whose length runs past the message ends the walk: what came before stands.
    Reply cut;
    cut.options = Cat({Addr(54, kServer), {3, 40, 1, 2, 3, 4}});
    f = Frame(cut);
    f.pop_back();  // no end option: the message ends inside the router's value
    ASSERT_TRUE(DhcpParseMessage(std::span<const uint8_t>(f).subspan(28), r));
    EXPECT_EQ(r.values.server, kServer);
    EXPECT_FALSE(r.present & DHCP_HAS_ROUTER);

    // A message without the magic cookie, or shorter than its fixed part, is none.
    f = Frame({});
    f[28 + 236] = 0;
    EXPECT_FALSE(DhcpParseMessage(std::span<const uint8_t>(f).subspan(28), r));
    EXPECT_FALSE(DhcpParseMessage(std::span<const uint8_t>(f).subspan(28, 239), r));
}

// The test plays the server on p0, the other end of the controller's eth0.
class DhcpLab : public ::testing::Test {
protected:
    ScratchRoot root;
    int peer = -1;
    int peer_index = 0;

    void SetUp() override
    {
        ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << std::strerror(errno);
        ASSERT_EQ(Sh("ip link add eth0 type veth peer name p0 && ip link set eth0 up && ip link set p0 up"), 0);
        Board_SetClock(FakeClock::Now);
        std::memcpy(tinyImage + 8, kMac, 6);
        peer_index = static_cast<int>(if_nametoindex("p0"));
        peer = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        ASSERT_GE(peer, 0);
        sockaddr_ll ll {};
        ll.sll_family = AF_PACKET;
        ll.sll_protocol = htons(ETH_P_IP);
        ll.sll_ifindex = peer_index;
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&ll), sizeof ll), 0);
        ASSERT_EQ(dhcpInit(nullptr, nullptr, 1, 0), NX_SUCCESS);
    }
    void TearDown() override
    {
        if (peer >= 0)
            close(peer);
    }

    void Step(int n = 1, uint8_t enable = 1)
    {
        for (int k = 0; k < n; ++k)
            dhcpScan(enable, 0);
    }
    // Steps until the client sends a frame to port 67; fails after 3 s of real time.
    Sent Next(uint8_t enable = 1)
    {
        Sent s;
        nettest::RunUntil([&] { dhcpScan(enable, 0); },
                          [&] {
                              uint8_t buf[1500];
                              const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
                              if (n < 28 || GetBe16(buf + 22) != 67)
                                  return false;
                              s.f.assign(buf, buf + n);
                              return true;
                          },
                          std::chrono::seconds(3));
        EXPECT_FALSE(s.f.empty()) << "the client sent nothing";
        if (!s.f.empty()) {
            EXPECT_EQ(InetSum(s.f.data(), 20), 0xFFFF) << "IPv4 header checksum";
            EXPECT_EQ(UdpSum(s.f), 0xFFFF) << "UDP checksum";
            EXPECT_EQ(s.f.size(), DHCP_FRAME_BYTES);
        }
        return s;
    }
    // True when the client sends nothing while stepped for a while.
    bool Quiet()
    {
        Step(20);
        uint8_t buf[1500];
        for (;;) {
            const ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                return true;
            if (n >= 28 && GetBe16(buf + 22) == 67)
                return false;
        }
    }
    void Send(const Reply& r)
    {
        const std::vector<uint8_t> f = Frame(r);
        sockaddr_ll to {};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IP);
        to.sll_ifindex = peer_index;
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xFF, 6);
        ASSERT_EQ(sendto(peer, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(f.size()));
    }
    uint32_t Item(int item)
    {
        uint32_t v = 0xDEAD;
        uint8_t status = 0xFF;
        return getFromDhcp(&v, &status, item, 0) ? v : 0xDEAD;
    }
    uint8_t Status()
    {
        uint8_t status = 0xFF;
        getFromDhcp(nullptr, &status, 0, 0);
        return status;
    }
    // DISCOVER, OFFER, REQUEST, ACK with these options; returns the INFORM that follows.
    Sent Bind(const std::vector<uint8_t>& ack_options)
    {
        const Sent discover = Next();
        EXPECT_EQ(discover.Type(), 1);
        Send({DHCP_TYPE_OFFER, discover.Xid(), kMac, kLeased, Addr(54, kServer)});
        const Sent request = Next();
        EXPECT_EQ(request.Type(), 3);
        Send({DHCP_TYPE_ACK, request.Xid(), kMac, kLeased, Cat({Addr(54, kServer), ack_options})});
        return Next();
    }
};

TEST_F(DhcpLab, DiscoverOfferRequestAckInformAndRenewalAtDefaultT1)
{
    const Sent discover = Next();
    EXPECT_EQ(discover.Type(), 1);
    EXPECT_EQ(discover.Flags(), 0x8000);
    EXPECT_EQ(discover.Source(), 0u);
    EXPECT_EQ(discover.Dest(), 0xFFFFFFFFu);
    EXPECT_EQ(discover.Option(61), (std::vector<uint8_t> {1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(discover.Option(55), (std::vector<uint8_t> {1, 3, 6}));
    EXPECT_TRUE(discover.Option(50).empty());
    EXPECT_EQ(Status(), DHCP_REQUESTING);

    // Offers of another exchange or for another host are not taken; the wait goes on.
    const uint8_t other[6] = {0x02, 0, 0, 0, 0, 9};
    Send({DHCP_TYPE_OFFER, discover.Xid() + 1, kMac, 0x0A000063, Addr(54, kServer)});
    Send({DHCP_TYPE_OFFER, discover.Xid(), other, 0x0A000064, Addr(54, kServer)});
    EXPECT_TRUE(Quiet());
    Reply offer {DHCP_TYPE_OFFER, discover.Xid(), kMac, kLeased, Addr(54, kServer), true};
    Send(offer);
    const Sent request = Next();
    EXPECT_EQ(request.Type(), 3);
    EXPECT_EQ(request.Option(50), Be(kLeased));
    EXPECT_EQ(request.Option(54), Be(kServer));
    EXPECT_EQ(request.Flags(), 0);

    Send({DHCP_TYPE_ACK, request.Xid(), kMac, kLeased,
          Cat({Addr(54, kServer), Addr(1, 0xFFFFFF00), Addr(3, 0x0A0000FE), {6, 8, 10, 0, 0, 53, 10, 0, 0, 54}})});
    const Sent inform = Next();
    EXPECT_EQ(inform.Type(), 8);
    EXPECT_EQ(inform.Ciaddr(), kLeased);
    EXPECT_EQ(inform.Dest(), 0xFFFFFFFFu);
    EXPECT_EQ(Status(), DHCP_BOUND);
    EXPECT_EQ(Item(0), kLeased);
    EXPECT_EQ(Item(1), 0xFFFFFF00u);
    EXPECT_EQ(Item(2), 0x0A0000FEu);
    EXPECT_EQ(Item(3), 0x0A000035u);

    // The server gave no T1 (and no lease time): the renewal is due 300 s after the ACK.
    FakeClock::AdvanceMs(299'000);
    EXPECT_TRUE(Quiet());
    FakeClock::AdvanceMs(1'000);
    const Sent renew = Next();
    EXPECT_EQ(renew.Type(), 3);
    EXPECT_EQ(renew.Ciaddr(), kLeased);
    EXPECT_EQ(renew.Source(), kLeased);
    EXPECT_EQ(renew.Dest(), kServer);
    EXPECT_TRUE(renew.Option(54).empty());
    EXPECT_NE(renew.Xid(), request.Xid());
    // The lease holds while the renewal is under way.
    EXPECT_EQ(Item(0), kLeased);

    // A NAK takes the address away and discovery starts again at once.
    Send({DHCP_TYPE_NAK, renew.Xid(), kMac, 0, Addr(54, kServer)});
    const Sent again = Next();
    EXPECT_EQ(again.Type(), 1);
    EXPECT_EQ(Status(), DHCP_REQUESTING);
    EXPECT_EQ(Item(0), 0xDEADu);
}

TEST_F(DhcpLab, UnansweredLeaseRunsOutToTheFallbackAndDiscoveryAgain)
{
    const Sent inform = Bind(Cat({Addr(51, 60), Addr(58, 20), Addr(59, 40)}));
    EXPECT_EQ(inform.Type(), 8);
    Step(3);  // the INFORM's wait
    FakeClock::AdvanceMs(7'000);
    Step(3);
    FakeClock::AdvanceMs(13'000);  // T1
    const Sent renew = Next();
    EXPECT_EQ(renew.Dest(), kServer);
    // No answer: retries until T2, then broadcast rebinding, the lease kept all the while.
    for (int s = 0; s < 20; ++s) {
        FakeClock::AdvanceMs(1'000);
        Step(3);
    }
    EXPECT_EQ(Item(0), kLeased);
    EXPECT_EQ(Status(), DHCP_BOUND);
    bool rebound = false;
    for (int s = 0; s < 20 && !rebound; ++s) {
        FakeClock::AdvanceMs(1'000);
        Step(3);
        uint8_t buf[1500];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            rebound |= n >= 28 && GetBe16(buf + 22) == 67 && GetBe32(buf + 16) == 0xFFFFFFFF &&
                       GetBe32(buf + 28 + 12) == kLeased;
    }
    EXPECT_TRUE(rebound) << "no broadcast rebinding after T2";
    EXPECT_EQ(Item(0), kLeased);

    // At the lease's end the address reads 0 (the fallback) and discovery begins.
    FakeClock::AdvanceMs(25'000);
    for (int k = 0; k < 5 && Status() != DHCP_RELEASED; ++k)
        Step();
    EXPECT_EQ(Status(), DHCP_RELEASED);
    EXPECT_EQ(Item(0), 0u);
    const Sent discover = Next();
    EXPECT_EQ(discover.Type(), 1);
}

TEST_F(DhcpLab, DisabledLeaseIsReleasedToTheServer)
{
    Bind({});
    FakeClock::AdvanceMs(7'000);  // the INFORM's wait ends unanswered
    const Sent release = Next(0);
    EXPECT_EQ(release.Type(), 7);
    EXPECT_EQ(release.Dest(), kServer);
    EXPECT_EQ(release.Ciaddr(), kLeased);
    EXPECT_EQ(release.Option(54), Be(kServer));
    EXPECT_EQ(Status(), DHCP_RELEASED);
    EXPECT_EQ(Item(0), 0xDEADu);
}

}  // namespace
