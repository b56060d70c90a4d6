// DNS resolver: queries as built, replies walked within their bytes, and whole resolutions in a
// namespace of the test's own against dnsmasq and against servers the test plays (silent,
// truncating, answering with another identifier).
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/util.h"
#include "net/dns.h"
#include "net_test_util.h"
#include "test_root.h"

// Passed to posix_spawnp below so that dnsmasq runs with the test's own environment.
extern char** environ;

namespace {

// A reply's header, the question of `question` bytes, then the records.
std::vector<uint8_t> Reply(uint16_t id, uint16_t flags, uint16_t answers, size_t question,
                           std::initializer_list<std::vector<uint8_t>> records)
{
    // Twelve header bytes and then `question` zero bytes. Callers that need a real question copy
    // it in afterwards, as ForeignAndTruncatedReplies does. The authority and additional counts
    // stay 0.
    std::vector<uint8_t> r(12 + question, 0);
    PutBe16(&r[0], id);
    PutBe16(&r[2], flags);
    PutBe16(&r[4], 1);
    PutBe16(&r[6], answers);
    for (const auto& rec : records)
        r.insert(r.end(), rec.begin(), rec.end());
    return r;
}

// One answer record named by a pointer to the question.
std::vector<uint8_t> Record(uint16_t type, std::vector<uint8_t> data)
{
    // 0xC0, 12 is a compression pointer to offset 12, where the question's name begins. The type
    // fills only the low byte, the class is 1, the TTL is 60, and the data length takes a single
    // byte, so `type` and `data.size()` must each stay below 256.
    const uint8_t head[12] = {0xC0, 12, 0, static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                              static_cast<uint8_t>(data.size())};
    std::vector<uint8_t> r(sizeof head + data.size());
    std::copy(head, head + sizeof head, r.begin());
    std::copy(data.begin(), data.end(), r.begin() + sizeof head);
    return r;
}

TEST(DnsQuery, NameLabelsAndBounds)
{
    uint8_t q[DNS_MESSAGE_BYTES];
    // Worked size: 12 header bytes, then the name as labels 3 plc 5 plant 4 test 0, which is 16
    // bytes, then type 1 and class 1, which is 4 bytes, for 32 in all. The identifier leads and
    // the flags word is 0x0180.
    const size_t n = DnsBuildQuery("plc.plant.test", 0xBEEF, q);
    const uint8_t want[] = {0xBE, 0xEF, 0x01, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'p', 'l', 'c', 5, 'p', 'l',
                            'a',  'n',  't',  4,    't', 'e', 's', 't', 0, 0, 1, 0, 1};
    ASSERT_EQ(n, sizeof want);
    EXPECT_EQ(std::memcmp(q, want, n), 0);

    // An empty name, an empty label between two dots, and a 64-byte label each give 0 bytes.
    EXPECT_EQ(DnsBuildQuery("", 1, q), 0u);
    EXPECT_EQ(DnsBuildQuery("a..b", 1, q), 0u);
    EXPECT_EQ(DnsBuildQuery(std::string(64, 'a').c_str(), 1, q), 0u);
    // A name that would not fit the query buffer is refused, not cut.
    std::string lng;
    // Each 61-byte piece is a 60-byte label and a dot, so every label is short enough. Only the
    // total length, at least DNS_MESSAGE_BYTES, can cause the refusal.
    while (lng.size() < DNS_MESSAGE_BYTES)
        lng += std::string(60, 'x') + ".";
    lng += "test";
    EXPECT_EQ(DnsBuildQuery(lng.c_str(), 1, q), 0u);
}

TEST(DnsReply, AnswersAreWalkedWithinTheReply)
{
    // The parser skips `question` bytes after the header, so the records start at 12 + 10 = 22.
    const size_t question = 10;
    const std::vector<uint8_t> addr = {198, 18, 0, 77};
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        bool found;
    };
    // The flags here are 0x8180 for a normal response, 0x0180 with the response bit clear, 0x8183
    // with response code 3, and 0x8380 with the truncation bit set. In the last case the reply
    // holds only its 12-byte header, yet the parser is told to skip 10 question bytes.
    const Case cases[] = {
        {"first answer an address", Reply(7, 0x8180, 1, question, {Record(1, addr)}), true},
        {"a name first, then the address",
         Reply(7, 0x8180, 2, question, {Record(5, {3, 'w', 'w', 'w', 0xC0, 12}), Record(1, addr)}), true},
        {"another identifier", Reply(8, 0x8180, 1, question, {Record(1, addr)}), false},
        {"no response bit", Reply(7, 0x0180, 1, question, {Record(1, addr)}), false},
        {"no answers", Reply(7, 0x8183, 0, question, {}), false},
        {"truncated", Reply(7, 0x8380, 1, question, {Record(1, addr)}), false},
        {"answer count beyond the records", Reply(7, 0x8180, 3, question, {Record(5, {0xC0, 12})}), false},
        {"record data beyond the reply", Reply(7, 0x8180, 1, question, {{0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1}}),
         false},
        {"name running off the end", Reply(7, 0x8180, 1, question, {{5, 'a', 'b'}}), false},
        {"question longer than the reply", Reply(7, 0x8180, 1, 0, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t a = 0;
        // Every case is checked against identifier 7 and the 10-byte question.
        EXPECT_EQ(DnsParseReply(c.reply, 7, question, &a), c.found);
        if (c.found) {
            EXPECT_EQ(a, 0xC612004Du);
        }
    }
}

class DnsLab : public ::testing::Test {
protected:
    ScratchRoot root;
    // Stays -1 unless StartDnsmasq spawns the server; TearDown signals and reaps it only when the
    // value is positive.
    pid_t dnsmasq = -1;

    void SetUp() override
    {
        ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << std::strerror(errno);
        nettest::CreatePacketPool();
        // The resolver's resolv.conf goes here, under the scratch root. MissingResolvConf depends
        // on no file being written.
        std::filesystem::create_directories(root.path() + "/etc");
    }
    void TearDown() override
    {
        if (dnsmasq > 0) {
            kill(dnsmasq, SIGTERM);
            waitpid(dnsmasq, nullptr, 0);
        }
    }
    void ResolvConf(const std::string& text) { std::ofstream(root.path() + "/etc/resolv.conf") << text; }

    // dnsmasq on 127.0.0.1 answering plc.plant.test and nothing else of .test.
    void StartDnsmasq()
    {
        // With --no-resolv and --no-hosts there is no upstream server and no hosts file. --address
        // answers the one name, and --local=/test/ keeps every other .test name local, so those
        // names get no address.
        std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                         "--bind-interfaces", "--listen-address=127.0.0.1", "--port=53",
                                         "--user=root", "--pid-file=" + root.path() + "/dnsmasq.pid",
                                         "--address=/plc.plant.test/198.18.0.77", "--local=/test/"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A zero return only means the process started. Readiness is probed next.
        ASSERT_EQ(posix_spawnp(&dnsmasq, "dnsmasq", nullptr, nullptr, argv.data(), environ), 0);
        // Ready once it answers on port 53.
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each receive waits 200 ms, so the fifty tries give up after about 10 s.
        timeval tv {0, 200000};
        setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t q[64];
        const size_t n = DnsBuildQuery("plc.plant.test", 1, q);
        bool up = false;
        for (int k = 0; k < 50 && !up; ++k) {
            sendto(probe, q, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            uint8_t r[512];
            up = recv(probe, r, sizeof r, 0) > 0;
        }
        close(probe);
        ASSERT_TRUE(up) << "dnsmasq did not answer";
    }

    // Steps until a result other than "still working"; each step returns at once.
    int Resolve(const char* name, char* out, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        // Starting at a working value keeps the predicate false until the first call. Working
        // results are positive, and the loop stops at the first result of 0 or less. If `limit`
        // passes first, the last working value is returned.
        int r = DNS_WORKING_SEND;
        nettest::RunUntil([&] { r = dnsResolve(name, out); }, [&] { return r <= 0; }, limit);
        return r;
    }

    // A UDP socket of the test on addr:53 playing the server.
    int FakeServer(const char* addr)
    {
        // Bound inside the test's namespace. Each test closes the returned socket itself.
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        inet_pton(AF_INET, addr, &at.sin_addr);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
        return s;
    }
};

TEST_F(DnsLab, NamesServedByDnsmasq)
{
    StartDnsmasq();
    ResolvConf("# written by the system\nnameserver 127.0.0.1\nnameserver 127.0.0.2\n");
    char out[16] = {};
    EXPECT_EQ(Resolve("plc.plant.test", out), DNS_DONE);
    EXPECT_STREQ(out, "198.18.0.77");
    EXPECT_EQ(dnsFlowCtrl.server_count, 2);
    EXPECT_EQ(Resolve("nothing.plant.test", out), DNS_NO_ADDRESS);
    // After a finished resolution the next one starts over.
    EXPECT_EQ(Resolve("plc.plant.test", out), DNS_DONE);
}

TEST_F(DnsLab, SilentServerTimesOutAfterTenSeconds)
{
    // Under the hand-driven clock, time passes only through AdvanceTicks, so the timeout boundary
    // can be hit exactly.
    Board_SetClock(FakeClock::Now);
    const int server = FakeServer("127.0.0.9");
    ResolvConf("nameserver 127.0.0.9\n");
    char out[16] = {};
    // The first call sends the query and the second starts waiting for the reply.
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_WORKING_SEND);
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_WORKING_RECEIVE);
    // One tick short of DNS_TIMEOUT_TICKS the resolver still waits; at exactly that many ticks it
    // reports the timeout.
    FakeClock::AdvanceTicks(DNS_TIMEOUT_TICKS - 1);
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_WORKING_RECEIVE);
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_TIMEOUT);
    close(server);
}

TEST_F(DnsLab, ForeignAndTruncatedReplies)
{
    // No fake clock here, so the real ten-second timeout bounds the whole test.
    const int server = FakeServer("127.0.0.9");
    ResolvConf("nameserver 127.0.0.9\n");
    char out[16] = {};
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_WORKING_SEND);
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_WORKING_RECEIVE);
    uint8_t q[512];
    sockaddr_in from {};
    socklen_t fl = sizeof from;
    timeval tv {3, 0};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The 3 s timeout keeps the test from hanging if no query comes. More than 12 bytes means a
    // question follows the header.
    const ssize_t n = recvfrom(server, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    ASSERT_GT(n, 12);
    const uint16_t id = GetBe16(q);
    // The query's question is echoed into each reply, so only the identifier and flags can make
    // the reply unacceptable.
    const size_t question = static_cast<size_t>(n) - 12;
    auto answer = [&](uint16_t with_id, uint16_t flags, const std::vector<uint8_t>& addr) {
        std::vector<uint8_t> r = Reply(with_id, flags, 1, question, {Record(1, addr)});
        std::memcpy(&r[12], q + 12, question);
        ASSERT_EQ(sendto(server, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl),
                  static_cast<ssize_t>(r.size()));
    };
    // A reply with another identifier is not the answer: the resolver keeps waiting.
    answer(static_cast<uint16_t>(id + 1), 0x8180, {10, 6, 6, 6});
    // About 100 ms of 5 ms pauses gives the foreign reply time to arrive and be read, and every
    // call must still report waiting.
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_WORKING_RECEIVE);
        poll(nullptr, 0, 5);
    }
    // A truncated reply gives no address.
    answer(id, 0x8380, {10, 7, 7});
    EXPECT_EQ(Resolve("plc.plant.test", out), DNS_NO_ADDRESS);
    close(server);
}

TEST_F(DnsLab, MissingResolvConf)
{
    char out[16] = {};
    // With no resolv.conf under the scratch root, repeated calls give the same result and leave no
    // resolution under way.
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_NO_CONF);
    EXPECT_EQ(dnsResolve("plc.plant.test", out), DNS_NO_CONF);
}

}  // namespace
