// The programming link over TCP end to end inside the program: a client socket on the loopback of
// a namespace of the test's own talks to port 18501, and the programming command protocol answers
// through the mailbox FIFO.
#include "net/tvcan.h"

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "board/board.h"
#include "core/command.h"
#include "core/command_test_util.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "net/dpr.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace tvcan;

constexpr uint32_t kLoopback = 0x7F000001;
const uint16_t kClock[6] = {7, 8, 9, 10, 11, 2024};

uint8_t* Mbx() { return Dpr_Map_Ptr->raw; }
bool Pending(uint32_t at) { return Mbx()[at] != Mbx()[at + 1]; }

// The challenge as the tool's side computes it, written out from the link's description.
uint32_t Answer(const uint16_t clock[6], uint32_t mult)
{
    uint32_t sum = 0;
    for (int i = 0; i < 6; ++i)
        sum += clock[i];
    if (clock[0] & 0xFF)
        sum *= clock[0] & 0xFF;
    return sum * mult;
}
uint32_t Challenge(uint32_t answer, uint32_t mix) { return ((answer << 16) | (answer >> 16)) ^ mix; }

Bytes Msg(uint16_t kind, const Bytes& data, uint32_t key = 0, uint16_t version = 1, int length = -1)
{
    Bytes m(HEADER, 0);
    PutLe32(m.data() + KEY, key);
    PutLe16(m.data() + VERSION, version);
    PutLe16(m.data() + ECHO1, 0x1111);
    PutLe16(m.data() + ECHO2, 0x2222);
    PutLe16(m.data() + KIND, kind);
    PutLe16(m.data() + LENGTH, static_cast<uint16_t>(length < 0 ? data.size() : static_cast<size_t>(length)));
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// The bytes followed by the checksum that makes their sum zero (OEM code 0).
Bytes Summed(Bytes b)
{
    uint8_t sum = 0;
    for (uint8_t x : b)
        sum = static_cast<uint8_t>(sum + x);
    b.push_back(static_cast<uint8_t>(-sum));
    return b;
}

// A programming packet.
Bytes Frame(uint8_t command, const Bytes& data)
{
    Bytes f {command, static_cast<uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return Summed(f);
}

// A large message's data: {0xFF, 0, data, checksum}; the length field counts the data plus 3.
Bytes Large(const Bytes& data)
{
    Bytes f {0xFF, 0};
    f.insert(f.end(), data.begin(), data.end());
    return Summed(f);
}

struct Reply {
    uint32_t key = 0;
    uint16_t version = 0, echo1 = 0, echo2 = 0, status = 0;
    uint16_t clock[6] = {};
    Bytes data;
};

struct Client {
    int fd = -1;
    Bytes in;
};

class TvcanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nettest::EnterFreshNetNamespace())
            GTEST_SKIP() << "no network namespace: " << strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << strerror(errno);

        // The command protocol's channel and the link's busy hold as at power-up: an earlier
        // test of the same process may have left them taken.
        Vcomm_Lock = 0;
        Vcomm_Host = HOST_SERIAL;
        Vcomm_Mode = VMODE_LOCAL;
        TvcanBusy = 0;
        commandtest::StartCommandProtocol();
        Dpr_Init();
        std::fill(std::begin(TvcanWrongKeys), std::end(TvcanWrongKeys), TvcanWrongKey {});
        std::fill(std::begin(TvcanSharedMarks), std::end(TvcanSharedMarks), 0);
        SetClock(kClock);

        Enet_IpInstance[0].nx_ip_name = "lo";
        Enet_IpInstance[0].nx_ip_address = kLoopback;
        std::fill(ConnSock, ConnSock + CONN_SOCK_SLOTS, nullptr);
        ASSERT_NO_FATAL_FAILURE(nettest::CreatePacketPool());
        ASSERT_EQ(Tvcan_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
    }
    void TearDown() override
    {
        for (Client& c : clients_)
            if (c.fd >= 0)
                close(c.fd);
        Board_SetClock(nullptr);
    }

    static void SetClock(const uint16_t clock[6])
    {
        for (int i = 0; i < 6; ++i)
            PutLe16(Mbx() + dpr::CLOCK + 2 * i, clock[i]);
    }

    // One main-loop pass as the supervisor runs the link: its step, the command protocol, the poll.
    void Pass(const std::function<void()>& after_scan = nullptr)
    {
        FakeClock::AdvanceMs(2);
        TimerISR();
        Tvcan_Scan(0);
        if (after_scan)
            after_scan();
        Cmd_Check();
        EnetThread(0);
    }
    void Passes(int n)
    {
        for (int i = 0; i < n; ++i)
            Pass();
    }

    // A client connected and accepted by the link.
    Client& Connect(bool expect_accept = true, uint32_t from = kLoopback)
    {
        Client c;
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        EXPECT_EQ(bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << strerror(errno);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        a.sin_port = htons(TVCAN_PORT);
        EXPECT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
        const unsigned before = Tvcan_ConnCnt(0);
        clients_.push_back(c);
        if (expect_accept) {
            EXPECT_TRUE(PassUntil([&] { return Tvcan_ConnCnt(0) > before; }));
        }
        return clients_.back();
    }

    bool PassUntil(const std::function<bool()>& pred, int max_passes = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int i = 0; i < max_passes && std::chrono::steady_clock::now() < deadline; ++i) {
            if (pred())
                return true;
            Pass();
        }
        return pred();
    }

    static void Send(Client& c, const Bytes& b)
    {
        ASSERT_EQ(send(c.fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // Reads what arrived; false when the link closed the connection.
    static bool Pull(Client& c)
    {
        uint8_t buf[4096];
        for (;;) {
            pollfd p {c.fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return true;
            const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN;
            c.in.insert(c.in.end(), buf, buf + n);
        }
    }

    static std::optional<Reply> Take(Client& c)
    {
        if (c.in.size() < HEADER || c.in.size() < HEADER + GetLe16(c.in.data() + LENGTH))
            return std::nullopt;
        Reply r;
        const uint8_t* h = c.in.data();
        r.key = GetLe32(h + KEY);
        r.version = GetLe16(h + VERSION);
        r.echo1 = GetLe16(h + ECHO1);
        r.echo2 = GetLe16(h + ECHO2);
        r.status = GetLe16(h + KIND);
        for (int i = 0; i < 6; ++i)
            r.clock[i] = GetLe16(h + CLOCK + 2 * i);
        const size_t n = GetLe16(h + LENGTH);
        r.data.assign(c.in.begin() + HEADER, c.in.begin() + static_cast<long>(HEADER + n));
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(HEADER + n));
        return r;
    }

    std::optional<Reply> Read(Client& c, int max_passes = 3000)
    {
        std::optional<Reply> r;
        PassUntil([&] {
            Pull(c);
            r = Take(c);
            return r.has_value();
        }, max_passes);
        return r;
    }

    Reply Ask(Client& c, const Bytes& msg)
    {
        Send(c, msg);
        std::optional<Reply> r = Read(c);
        EXPECT_TRUE(r.has_value());
        return r.value_or(Reply {});
    }

    bool Silent(Client& c, int passes = 40)
    {
        Passes(passes);
        Pull(c);
        return c.in.empty();
    }

    bool Closed(Client& c)
    {
        return PassUntil([&] { return !Pull(c); }, 200);
    }

    // Challenge and answer on one connection; the answer's reply status.
    uint16_t Authorise(Client& c, uint32_t mix = TVCAN_DEFAULT_MIXING)
    {
        const Reply ch = Ask(c, Msg(KIND_CHALLENGE, {}));
        EXPECT_EQ(ch.status, KIND_CHALLENGE);
        const uint32_t v = ch.key ^ mix;
        return Ask(c, Msg(KIND_ANSWER, {}, (v << 16) | (v >> 16))).status;
    }

    // One key from an address on a connection of its own, the challenge answered first when
    // `answer` (as the programming tool does on every connection); true when it was served.
    bool KeyFrom(uint32_t address, uint32_t key, bool answer = false)
    {
        Client& c = Connect(true, address);
        if (answer)
            Authorise(c);
        const Reply r = Ask(c, Msg(0, Version(), key));
        close(c.fd);
        c.fd = -1;
        EXPECT_TRUE(PassUntil([] { return Tvcan_ConnCnt(0) == 0 && TvcanConnState[0].owner == TVCAN_NONE; }));
        return r.data == VersionReply();
    }

    void LockPort(uint32_t key)
    {
        uint8_t* sec = plc_reg + PLC_SECURITY_OFFSET;
        std::memset(sec, 0, 80);
        sec[0] = ACCESS_VALID;
        PutLe32(sec + 4, key);
        Etn_UpdateSecurity();
    }

    static Bytes Version() { return Frame(8, {1}); }
    static Bytes VersionReply() { return Frame(0xFF, {55, 15, 52}); }

    ScratchRoot root_;
    std::deque<Client> clients_;  // references to its clients stay valid
};

TEST_F(TvcanTest, ChallengeReplyCarriesTheClockAndItsKnownValue)
{
    Client& c = Connect();
    const Reply r = Ask(c, Msg(KIND_CHALLENGE, {}, 0xDEADBEEF, 2));
    EXPECT_EQ(r.status, KIND_CHALLENGE);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.echo1, 0x1111);
    EXPECT_EQ(r.echo2, 0x2222);
    EXPECT_TRUE(r.data.empty());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(r.clock[i], kClock[i]);
    // Known vectors with the built-in constants: (7+8+9+10+11+2024) * 7 * multiplier.
    EXPECT_EQ(Answer(kClock, TVCAN_DEFAULT_MULTIPLIER), 0xFC7998A3u);
    EXPECT_EQ(r.key, 0xC2601D76u);

    // At second 0 the plain sum is used.
    const uint16_t minute[6] = {0, 8, 9, 10, 11, 2024};
    SetClock(minute);
    EXPECT_EQ(Ask(c, Msg(KIND_CHALLENGE, {})).key, 0x756D83D9u);
    EXPECT_EQ(Challenge(Answer(minute, TVCAN_DEFAULT_MULTIPLIER), TVCAN_DEFAULT_MIXING), 0x756D83D9u);
}

TEST_F(TvcanTest, RightAndWrongAnswers)
{
    Client& c = Connect();
    const uint32_t right = Answer(kClock, TVCAN_DEFAULT_MULTIPLIER);
    // No challenge asked: not even the answer 0 of an empty expectation authorises.
    EXPECT_EQ(Ask(c, Msg(KIND_ANSWER, {}, 0)).status, ST_REFUSED);
    EXPECT_EQ(Ask(c, Msg(KIND_ANSWER, {}, right)).status, ST_REFUSED);

    Ask(c, Msg(KIND_CHALLENGE, {}));
    EXPECT_EQ(Ask(c, Msg(KIND_ANSWER, {}, right + 1)).status, ST_REFUSED);
    // One answer per challenge.
    EXPECT_EQ(Ask(c, Msg(KIND_ANSWER, {}, right)).status, ST_REFUSED);
    EXPECT_EQ(TvcanConnState[0].conn[0].auth, 0);

    EXPECT_EQ(Authorise(c), ST_OK);
    EXPECT_EQ(TvcanConnState[0].conn[0].auth, TVCAN_AUTHORISED);
    const Reply end = Ask(c, Msg(KIND_END, {}, 77));
    EXPECT_EQ(end.status, ST_OK);
    EXPECT_EQ(end.key, 77u);
    EXPECT_EQ(TvcanConnState[0].conn[0].auth, 0);
}

TEST_F(TvcanTest, VersionRequestGoesThroughTheFifo)
{
    Client& c = Connect();
    const Reply r = Ask(c, Msg(0, Version(), 0x12345678, 1));
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.key, 0x12345678u);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.echo1, 0x1111);
    EXPECT_EQ(r.echo2, 0x2222);
    EXPECT_EQ(r.data, VersionReply());
    EXPECT_EQ(Vcomm_Host, HOST_ETHERNET);
    EXPECT_EQ(Tvcan_ConnCnt(0), 1u);

    // A single data byte reaches the command protocol as the single byte of the FIFO.
    Send(c, Msg(0, {0x55}));
    bool seen = false;
    PassUntil([&] {
        Pass([&] {
            if (Pending(RX_CHAR) && Mbx()[RX_CHAR + 2] == 0x55 && !Pending(RX))
                seen = true;
        });
        return seen;
    });
    EXPECT_TRUE(seen);
}

TEST_F(TvcanTest, LongFormLeftOpenByTheSerialHostDoesNotReachTheEthernetHost)
{
    // A serial tool negotiated 1024-byte packets and went away without ending the negotiation.
    CmdDataMax = 1024;
    NegotiationFlag = 1;
    Client& c = Connect();
    const Reply r = Ask(c, Msg(0, Version()));
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.data, VersionReply());
    EXPECT_EQ(NegotiationFlag, 0);
    EXPECT_EQ(CmdDataMax, 64);
}

TEST_F(TvcanTest, MalformedRequestsAreRefusedOrDroppedAndNeverReachTheProtocol)
{
    Client& c = Connect();
    // Shorter than a header: nothing can be echoed, nothing is answered.
    Send(c, Bytes(10, 0));
    EXPECT_TRUE(Silent(c));

    struct Case {
        const char* what;
        Bytes msg;
        uint16_t status;
        uint16_t version;
    };
    Bytes long_data(68, 0x41);
    Bytes cut(200, 0x42);
    const Case cases[] = {
        {"length beyond the bytes", Msg(0, {1, 2, 3, 4, 5}, 0, 1, 20), ST_REFUSED, 1},
        {"data above 67", Msg(0, long_data), ST_REFUSED, 1},
        {"cut to 96", Msg(0, cut), ST_REFUSED, 1},
        {"version 3", Msg(0, Version(), 0, 3), ST_VERSION, 2},
    };
    for (const Case& k : cases) {
        bool reached = false;
        Send(c, k.msg);
        std::optional<Reply> r;
        PassUntil([&] {
            Pass([&] { reached |= Etn_CheckRx() != 0; });
            Pull(c);
            r = Take(c);
            return r.has_value();
        });
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->status, k.status) << k.what;
        EXPECT_EQ(r->version, k.version) << k.what;
        EXPECT_TRUE(r->data.empty()) << k.what;
        EXPECT_FALSE(reached) << k.what;
    }
    // The connection still serves.
    EXPECT_EQ(Ask(c, Msg(0, Version())).data, VersionReply());
}

// The challenge's constants are no secret: with access keys on, a connection that answered
// the challenge is served only with a key, and its wrong keys count as anyone's.
TEST_F(TvcanTest, AnsweredChallengeStandsInForNoKey)
{
    LockPort(0x11223344);
    Client& a = Connect();
    EXPECT_EQ(Authorise(a), ST_OK);
    EXPECT_EQ(TvcanConnState[0].conn[0].auth, TVCAN_AUTHORISED);
    for (const uint32_t key : {0u, 0x11223345u}) {
        const Reply r = Ask(a, Msg(0, Version(), key));
        EXPECT_EQ(r.status, ST_REFUSED) << key;
        EXPECT_TRUE(r.data.empty()) << key;
        Passes(5);
    }
    EXPECT_EQ(TvcanWrongKeys[0].count, 2u);
    EXPECT_EQ(Ask(a, Msg(0, Version(), 0x11223344)).data, VersionReply());
    EXPECT_EQ(TvcanWrongKeys[0].count, 0u);
}

TEST_F(TvcanTest, AccessKeysFromTheSecurityBlock)
{
    uint8_t* sec = plc_reg + PLC_SECURITY_OFFSET;
    std::memset(sec, 0, 80);
    sec[0] = ACCESS_VALID;
    PutLe32(sec + 4, 0xA1);
    PutLe32(sec + 8 + 24, 0xB2);  // third entry, valid
    sec[8 + 24 + 20] = ACCESS_VALID;
    PutLe32(sec + 8 + 48, 0xC3);  // fourth entry, not valid
    Etn_UpdateSecurity();
    EXPECT_EQ(GetLe32(Mbx() + ACCESS_KEYS + 8), 0xB2u);
    EXPECT_EQ(Mbx()[ACCESS_FLAGS + 2], ACCESS_VALID);

    Client& c = Connect();
    struct Case {
        uint32_t key;
        bool served;
    } cases[] = {{0xA1, true}, {0xB2, true}, {0xC3, false}, {0, false}};
    for (const Case& k : cases) {
        const Reply r = Ask(c, Msg(0, Version(), k.key));
        EXPECT_EQ(r.data.empty(), !k.served) << k.key;
        Passes(5);
    }
    // A first key of 0 switches the check off.
    PutLe32(sec + 4, 0);
    Etn_UpdateSecurity();
    EXPECT_EQ(Ask(c, Msg(0, Version(), 0)).data, VersionReply());
}

// Wrong keys from an address: a few are free, then each further attempt waits a delay that
// doubles with every wrong key, up to its bound; keys sent during the delay are refused unread,
// the right one among them. A right key after the delay forgets the address.
TEST_F(TvcanTest, WrongKeysFromAnAddressMakeItsNextAttemptsWait)
{
    const uint32_t kKey = 0x11223344;
    LockPort(kKey);
    Client& c = Connect();
    const TvcanWrongKey& w = TvcanWrongKeys[0];
    auto refused = [&](uint32_t key) {
        const Reply r = Ask(c, Msg(0, Version(), key));
        Passes(5);
        return r.status == ST_REFUSED && r.data.empty();
    };
    // Lets the clock run, the connection kept from its idle drop by keys that are not read.
    auto wait_ms = [&](uint32_t ms) {
        for (; ms > 20000; ms -= 20000) {
            FakeClock::AdvanceMs(20000);
            EXPECT_TRUE(refused(kKey));
        }
        FakeClock::AdvanceMs(ms);
    };
    for (uint32_t n = 1; n <= TVCAN_FREE_WRONG_KEYS; ++n) {
        EXPECT_TRUE(refused(n));
        EXPECT_EQ(w.address, kLoopback);
        EXPECT_EQ(w.count, n);
        EXPECT_EQ(w.delay, 0u);
    }
    // Every wrong key after the free ones doubles the wait, from a second up to the bound.
    uint32_t want = 10000;
    for (uint32_t n = TVCAN_FREE_WRONG_KEYS + 1; n <= TVCAN_FREE_WRONG_KEYS + 10; ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(refused(n));
        EXPECT_EQ(w.count, n);
        EXPECT_EQ(w.delay, want);
        // The right key is not looked at before the delay is over, nor counted.
        EXPECT_TRUE(refused(kKey));
        EXPECT_EQ(w.count, n);
        wait_ms(want / 10);
        want = std::min(2 * want, TVCAN_WRONG_KEY_DELAY_MAX);
    }
    EXPECT_EQ(w.delay, TVCAN_WRONG_KEY_DELAY_MAX);
    // Wrong answers to the challenge count as wrong keys and wait as well.
    const Reply ch = Ask(c, Msg(KIND_CHALLENGE, {}));
    EXPECT_EQ(ch.status, KIND_CHALLENGE);
    EXPECT_EQ(Ask(c, Msg(KIND_ANSWER, {}, ch.key + 1)).status, ST_REFUSED);
    EXPECT_EQ(w.count, TVCAN_FREE_WRONG_KEYS + 11);
    EXPECT_EQ(Authorise(c), ST_REFUSED) << "a right answer during the wait";
    EXPECT_EQ(TvcanConnState[0].conn[0].auth, 0);

    wait_ms(TVCAN_WRONG_KEY_DELAY_MAX / 10);
    Passes(5);
    EXPECT_EQ(Ask(c, Msg(0, Version(), kKey)).data, VersionReply());
    EXPECT_EQ(w.address, 0u);
    EXPECT_EQ(w.count, 0u);
}

// The challenge's answer is worked out by every copy of the tool: a client that answers it on
// every connection still has its wrong keys counted and waits for them, and only a right access
// key forgets them.
TEST_F(TvcanTest, RightAnswersToTheChallengeForgetNoWrongKeys)
{
    const uint32_t kKey = 0x11223344;
    LockPort(kKey);
    const TvcanWrongKey& w = TvcanWrongKeys[0];
    for (uint32_t n = 1; n <= TVCAN_FREE_WRONG_KEYS + 1; ++n) {
        EXPECT_FALSE(KeyFrom(kLoopback, n, true));
        EXPECT_EQ(w.count, n);
    }
    EXPECT_EQ(w.delay, 10000u);
    EXPECT_FALSE(KeyFrom(kLoopback, kKey, true)) << "the right key during the wait";
    EXPECT_EQ(w.count, TVCAN_FREE_WRONG_KEYS + 1);

    FakeClock::AdvanceMs(1000);
    EXPECT_TRUE(KeyFrom(kLoopback, kKey, true));
    EXPECT_EQ(w.address, 0u);
    EXPECT_FALSE(KeyFrom(kLoopback, 1, true));
    EXPECT_EQ(w.count, 1u);
}

// Guesses spread over more addresses than the table has entries of their own: the addresses
// beyond them share one count and wait together, a right key of one of them does not forget
// that count, and an address with an entry of its own waits only for its own wrong keys. An
// address that never sent a wrong key is not held by the others' wait; its first wrong key
// joins it.
TEST_F(TvcanTest, WrongKeysFromManyAddressesWaitTogether)
{
    const uint32_t kKey = 0x11223344;
    LockPort(kKey);
    constexpr int kOwn = TVCAN_WRONG_KEY_ADDRESSES - 1;
    const TvcanWrongKey& shared = TvcanWrongKeys[kOwn];
    uint32_t address = 0x7F000010;
    for (int n = 0; n < kOwn; ++n)
        EXPECT_FALSE(KeyFrom(address++, 1));
    EXPECT_EQ(shared.address, 0u);
    const uint32_t sharer = address;
    for (uint32_t n = 1; n <= TVCAN_FREE_WRONG_KEYS + 1; ++n) {
        EXPECT_FALSE(KeyFrom(address++, 1));
        EXPECT_EQ(shared.count, n);
    }
    EXPECT_EQ(shared.delay, 10000u);
    // During the wait no key of an address that counted there is read, the right one neither.
    EXPECT_FALSE(KeyFrom(sharer, kKey));
    EXPECT_FALSE(KeyFrom(sharer, kKey, true));
    EXPECT_EQ(shared.count, TVCAN_FREE_WRONG_KEYS + 1);
    EXPECT_TRUE(KeyFrom(0x7F000010, kKey)) << "an address with an entry of its own";
    EXPECT_EQ(TvcanWrongKeys[0].address, 0u);

    // A new address's keys are read, its challenge answered, whatever the others did ...
    EXPECT_TRUE(KeyFrom(address++, kKey));
    EXPECT_TRUE(KeyFrom(address++, kKey, true));
    EXPECT_EQ(shared.count, TVCAN_FREE_WRONG_KEYS + 1);
    // ... and its first wrong key (the freed entry taken again first) counts with the others'.
    EXPECT_FALSE(KeyFrom(0x7F000010, 1));
    const uint32_t newcomer = address++;
    EXPECT_FALSE(KeyFrom(newcomer, 1));
    EXPECT_EQ(shared.count, TVCAN_FREE_WRONG_KEYS + 2);
    EXPECT_EQ(shared.delay, 20000u);
    EXPECT_FALSE(KeyFrom(newcomer, kKey));

    FakeClock::AdvanceMs(2000);
    EXPECT_TRUE(KeyFrom(sharer, kKey));
    EXPECT_EQ(shared.count, TVCAN_FREE_WRONG_KEYS + 2);
    // A freed entry goes to the next address with a wrong key, which no longer shares.
    EXPECT_TRUE(KeyFrom(0x7F000010, kKey));
    EXPECT_FALSE(KeyFrom(newcomer, 1));
    EXPECT_EQ(TvcanWrongKeys[0].address, newcomer);
    EXPECT_EQ(TvcanWrongKeys[0].count, 1u);
    EXPECT_EQ(shared.count, TVCAN_FREE_WRONG_KEYS + 2);
}

// A TCP client whose requests reach the command protocol in every pass (a flood of tens of
// thousands a second) does not keep the serial programming port from being heard: the serial
// host's packet is answered within a few passes, and the TCP client goes on being served.
TEST_F(TvcanTest, SerialHostIsServedWhileTheTcpLinkIsFlooded)
{
    Client& c = Connect();
    EXPECT_EQ(Ask(c, Msg(0, Version())).data, VersionReply());
    Passes(5);
    Pull(c);
    c.in.clear();
    // The link hands a request over whenever the command protocol took the last one.
    auto flood = [] {
        if (Pending(RX) || Pending(RX_CHAR))
            return;
        const Bytes v = Version();
        PutLe16(Mbx() + RX + 2, static_cast<uint16_t>(v.size()));
        std::memcpy(Mbx() + RX + 4, v.data(), v.size());
        Mbx()[RX] = static_cast<uint8_t>(~Mbx()[RX + 1]);
    };
    for (uint8_t b : Version())
        Vcomm_Drv[0].StuffRx(b);
    Bytes serial;
    int served_at = -1, tcp_served = 0;
    for (int pass = 0; pass < 40; ++pass) {
        Pass(flood);
        for (uint8_t b; Vcomm_Drv[0].DrainTx(&b);)
            serial.push_back(b);
        if (served_at < 0 && serial.size() >= VersionReply().size())
            served_at = pass;
        Pull(c);
        while (const std::optional<Reply> r = Take(c))
            tcp_served += r->data == VersionReply();
    }
    EXPECT_EQ(serial, VersionReply());
    EXPECT_GE(served_at, 0);
    EXPECT_LT(served_at, 6);
    EXPECT_GT(tcp_served, 10);
}

TEST_F(TvcanTest, AuthorisationExpiresAfterSixtySeconds)
{
    Client& c = Connect();
    EXPECT_EQ(Authorise(c), ST_OK);
    for (int i = 0; i < 2; ++i) {
        FakeClock::AdvanceMs(25000);
        EXPECT_EQ(Ask(c, Msg(0, Version())).data, VersionReply());
        EXPECT_EQ(TvcanConnState[0].conn[0].auth, TVCAN_AUTHORISED);
        Passes(5);
    }
    FakeClock::AdvanceMs(10000);  // 60 s since the answer
    EXPECT_EQ(Ask(c, Msg(0, Version())).data, VersionReply());
    EXPECT_EQ(TvcanConnState[0].conn[0].auth, 0);
}

TEST_F(TvcanTest, IdleConnectionIsDroppedAfterThirtySeconds)
{
    Client& c = Connect();
    Client& d = Connect();
    Ask(d, Msg(KIND_CHALLENGE, {}));
    FakeClock::AdvanceMs(29000);
    Ask(d, Msg(KIND_CHALLENGE, {}));  // keeps d alive
    FakeClock::AdvanceMs(900);
    Passes(2);
    EXPECT_EQ(Tvcan_ConnCnt(0), 2u);
    FakeClock::AdvanceMs(200);
    EXPECT_TRUE(Closed(c));
    EXPECT_EQ(Tvcan_ConnCnt(0), 1u);
    EXPECT_EQ(Ask(d, Msg(0, Version())).data, VersionReply());
}

TEST_F(TvcanTest, SecondClientIsBusyWhileTheFirstOwnsTheLink)
{
    Client& a = Connect();
    Client& b = Connect();
    EXPECT_EQ(Ask(a, Msg(0, Frame(25, {1, 1}))).data, Bytes {CMD_ACK});  // comm lock: the command ends, the hold stays
    Passes(5);
    const Reply busy = Ask(b, Msg(0, Version(), 9));
    EXPECT_EQ(busy.status, ST_BUSY);
    EXPECT_EQ(busy.data, Bytes {CMD_BUSY});
    EXPECT_EQ(busy.key, 9u);
    EXPECT_EQ(TvcanConnState[0].owner, 0);

    EXPECT_EQ(Ask(a, Msg(0, Frame(25, {1, 0}))).data, Bytes {CMD_ACK});
    Passes(5);  // the release request reaches the link
    EXPECT_EQ(TvcanConnState[0].owner, TVCAN_NONE);
    const Reply served = Ask(b, Msg(0, Version()));
    EXPECT_EQ(served.status, ST_OK);
    EXPECT_EQ(served.data, VersionReply());
    EXPECT_TRUE(Silent(a));
}

TEST_F(TvcanTest, NinthConnectionWaitsForAFreeRecord)
{
    std::vector<size_t> eight;
    for (int i = 0; i < TVCAN_CONNECTIONS; ++i) {
        Connect();
        eight.push_back(clients_.size() - 1);
    }
    EXPECT_EQ(Tvcan_ConnCnt(0), 8u);
    Client& ninth = Connect(false);
    Send(ninth, Msg(KIND_CHALLENGE, {}));
    EXPECT_TRUE(Silent(ninth, 100));
    EXPECT_EQ(Tvcan_ConnCnt(0), 8u);

    close(clients_[eight[3]].fd);
    clients_[eight[3]].fd = -1;
    const std::optional<Reply> r = Read(clients_.back());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, KIND_CHALLENGE);
    EXPECT_EQ(Tvcan_ConnCnt(0), 8u);
}

// With access keys on, only data that passed the check take the channel: a peer without the key
// that asks for the challenge, answers it, ends it or sends data that are refused leaves the
// channel to a tool that has the key, at once.
TEST_F(TvcanTest, OnlyDataThatPassedTheAccessCheckTakeTheChannel)
{
    const uint32_t kKey = 0x11223344;
    LockPort(kKey);
    Client& peer = Connect(true, kLoopback + 1);
    Client& tool = Connect();
    struct Case {
        const char* what;
        std::function<void()> send;
    };
    const Case cases[] = {
        {"challenge", [&] { Ask(peer, Msg(KIND_CHALLENGE, {})); }},
        {"answer", [&] { EXPECT_EQ(Authorise(peer), ST_OK); }},
        {"end", [&] { Ask(peer, Msg(KIND_END, {})); }},
        {"wrong key", [&] { EXPECT_EQ(Ask(peer, Msg(0, Version(), 0)).status, ST_REFUSED); }},
        {"version 3", [&] { EXPECT_EQ(Ask(peer, Msg(0, Version(), kKey, 3)).status, ST_VERSION); }},
        {"length beyond", [&] { EXPECT_EQ(Ask(peer, Msg(0, {1}, kKey, 1, 20)).status, ST_REFUSED); }},
    };
    for (const Case& k : cases) {
        k.send();
        Passes(5);
        EXPECT_EQ(TvcanConnState[0].owner, TVCAN_NONE) << k.what;
        const Reply r = Ask(tool, Msg(0, Version(), kKey));
        EXPECT_EQ(r.status, ST_OK) << k.what;
        EXPECT_EQ(r.data, VersionReply()) << k.what;
        Passes(5);  // the command's release
    }
    EXPECT_EQ(TvcanWrongKeys[0].count, 1u);
    // Data with the key take it, and hold it against the tool until the command ends.
    EXPECT_EQ(Ask(peer, Msg(0, Frame(25, {1, 1}), kKey)).data, Bytes {CMD_ACK});
    Passes(5);
    EXPECT_EQ(Ask(tool, Msg(0, Version(), kKey)).status, ST_BUSY);
    EXPECT_EQ(Ask(peer, Msg(0, Frame(25, {1, 0}), kKey)).data, Bytes {CMD_ACK});
    Passes(5);
    EXPECT_EQ(Ask(tool, Msg(0, Version(), kKey)).data, VersionReply());
}

// A hold is kept by data, not by challenges: an owner that sends nothing but challenges loses the
// channel when the command protocol ends its hold on its silence, and its challenges do not take
// the channel back from a client whose data wait.
TEST_F(TvcanTest, ChallengesKeepNoHoldOnTheChannel)
{
    Client& a = Connect();
    Client& b = Connect();
    EXPECT_EQ(Ask(a, Msg(0, Frame(25, {1, 1}))).data, Bytes {CMD_ACK});  // comm lock: the hold stays
    EXPECT_EQ(Ask(b, Msg(0, Version())).status, ST_BUSY);
    bool served = false;
    for (int s = 0; s < 6 && !served; ++s) {
        FakeClock::AdvanceMs(2000);
        EXPECT_EQ(Ask(a, Msg(KIND_CHALLENGE, {})).status, KIND_CHALLENGE);
        served = Ask(b, Msg(0, Version())).data == VersionReply();
        Passes(5);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(Tvcan_ConnCnt(0), 2u);
}

// A full link gives way to a client that waits, once the grace of the places is over: the place
// that brought no data that passed the access check for longest goes, however often its peer
// trickled bytes, asked for the challenge or was answered busy. The place of the connection that
// holds the channel stays, however long its command has been running.
TEST_F(TvcanTest, FullLinkGivesWayToAWaitingClient)
{
    Client& owner = Connect();
    EXPECT_EQ(Ask(owner, Msg(0, Frame(25, {1, 1}))).data, Bytes {CMD_ACK});  // comm lock: the hold stays
    for (int i = 1; i < TVCAN_CONNECTIONS; ++i)
        Connect();
    Client& oldest = clients_[1];
    Client& ninth = Connect(false);
    Send(ninth, Msg(KIND_CHALLENGE, {}));
    FakeClock::AdvanceMs(NX_GIVE_WAY_MS - 500);
    EXPECT_TRUE(Silent(ninth, 50)) << "within the grace";
    for (size_t i = 2; i < TVCAN_CONNECTIONS; ++i)
        Send(clients_[i], Bytes {0});
    EXPECT_EQ(Ask(oldest, Msg(KIND_CHALLENGE, {})).status, KIND_CHALLENGE);
    EXPECT_EQ(Ask(oldest, Msg(0, Version())).status, ST_BUSY);
    FakeClock::AdvanceMs(600);
    const std::optional<Reply> r = Read(ninth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, KIND_CHALLENGE);
    EXPECT_TRUE(Closed(oldest));
    EXPECT_EQ(Tvcan_ConnCnt(0), 8u);
    EXPECT_EQ(TvcanConnState[0].owner, 0);
    EXPECT_EQ(Ask(owner, Msg(0, Frame(25, {1, 0}))).data, Bytes {CMD_ACK});
}

TEST_F(TvcanTest, LargeDownloadIsCutIntoPiecesOfSixtyFour)
{
    Client& c = Connect();
    EXPECT_EQ(Ask(c, Msg(0, Frame(4, {1, 2}))).data, Bytes {CMD_ACK});  // forces, 256 bytes at most
    Bytes forces(130);
    for (size_t i = 0; i < forces.size(); ++i)
        forces[i] = static_cast<uint8_t>(i * 7 + 1);
    Send(c, Msg(0, Large(forces)));
    std::vector<int> pieces;
    std::optional<Reply> r;
    PassUntil([&] {
        Pass([&] {
            if (Pending(RX) && Mbx()[RX + 4] == 0xFF)
                pieces.push_back(Mbx()[RX + 5]);
        });
        Pull(c);
        r = Take(c);
        return r.has_value();
    });
    EXPECT_EQ(pieces, (std::vector<int> {64, 64, 2}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, Bytes {CMD_ACK});  // one acknowledgement for the whole request
    EXPECT_TRUE(Silent(c, 20));

    EXPECT_EQ(Ask(c, Msg(0, Large({}))).data, Bytes {CMD_ACK});
    EXPECT_EQ(CmdRun, 255);
    EXPECT_EQ(std::memcmp(Region_Bytes(REG_F), forces.data(), forces.size()), 0);
    EXPECT_EQ(SR_Dword(15), 130u);
    EXPECT_EQ(SR(25), crc16(forces.data(), forces.size()));
}

TEST_F(TvcanTest, LargeRequestLongerThanWhatArrivedIsRefused)
{
    Client& c = Connect();
    EXPECT_EQ(Ask(c, Msg(0, Frame(4, {1, 2}))).data, Bytes {CMD_ACK});
    const Reply r = Ask(c, Msg(0, Large(Bytes(40, 1)), 0, 1, 200));
    EXPECT_EQ(r.status, ST_REFUSED);
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(TvcanConnState[0].rx_state, 0);
}

TEST_F(TvcanTest, OwnerHangingUpMidRequestFreesEverything)
{
    Client& c = Connect();
    Client& d = Connect();
    EXPECT_EQ(Ask(c, Msg(0, Frame(4, {1, 0}))).data, Bytes {CMD_ACK});
    Send(c, Msg(0, Large(Bytes(1000, 3))));
    EXPECT_TRUE(PassUntil([] { return TvcanConnState[0].split != nullptr; }));
    close(c.fd);
    c.fd = -1;
    EXPECT_TRUE(PassUntil([] { return Tvcan_ConnCnt(0) == 1; }));
    EXPECT_EQ(TvcanConnState[0].split, nullptr);
    EXPECT_EQ(TvcanConnState[0].owner, TVCAN_NONE);
    EXPECT_EQ(TvcanConnState[0].xfer_channel, TVCAN_NONE);
    // Nothing of it reaches the other client, which is served once the protocol gave up.
    Passes(600);
    EXPECT_EQ(Ask(d, Msg(0, Version())).data, VersionReply());
    size_t free_packets = 0;
    std::vector<NX_PACKET*> all;
    NX_PACKET* p = nullptr;
    while (_nx_packet_allocate(&EnetPacketPoolCtrl, &p, 0, 0) == NX_SUCCESS)
        all.push_back(p);
    free_packets = all.size();
    for (NX_PACKET* q : all)
        _nx_packet_release(q);
    EXPECT_EQ(free_packets, EnetPacketPoolCtrl.nx_packet_pool_total);
}

// Upload of 130 bytes of forces, the reply gathered for a version-2 client.
TEST_F(TvcanTest, UploadRepliesAreGatheredForVersionTwo)
{
    Bytes forces(130);
    for (size_t i = 0; i < forces.size(); ++i)
        forces[i] = static_cast<uint8_t>(200 - i);
    std::memcpy(Region_Bytes(REG_F), forces.data(), forces.size());
    SR_PutDword(15, 130);

    struct Case {
        uint16_t sr155;
        std::vector<size_t> parts;
    } cases[] = {{1500, {130}}, {71 + 128 + 10, {128, 2}}};
    Client& c = Connect();
    for (const Case& k : cases) {
        SR_Put(155, k.sr155);
        EXPECT_EQ(Ask(c, Msg(0, Frame(5, {1, 2}), 0, 2)).data, Bytes {CMD_ACK});
        Bytes got;
        for (size_t part : k.parts) {
            const std::optional<Reply> r = Read(c);
            ASSERT_TRUE(r) << k.sr155;
            ASSERT_EQ(r->data.size(), part + 3) << k.sr155;
            EXPECT_EQ(r->data[0], 0xFF);
            EXPECT_EQ(r->data[1], 0);
            uint8_t sum = 0;
            for (uint8_t b : r->data)
                sum = static_cast<uint8_t>(sum + b);
            EXPECT_EQ(sum, 0);
            got.insert(got.end(), r->data.begin() + 2, r->data.end() - 1);
            Send(c, Msg(0, {CMD_ACK}, 0, 2));
        }
        EXPECT_EQ(got, forces);
        // The end: an empty gathered reply, the tool's stop, and the plain empty packet after it.
        const std::optional<Reply> end = Read(c);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->data, Large({}));
        Send(c, Msg(0, {CMD_REFUSED}, 0, 2));
        const std::optional<Reply> last = Read(c);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->data, Frame(0xFF, {}));
        EXPECT_TRUE(PassUntil([] { return CmdRun == 255; }));
        EXPECT_TRUE(Silent(c, 20));
        EXPECT_EQ(TvcanConnState[0].xfer_mode, 0);
        Passes(5);
    }
}

TEST_F(TvcanTest, UploadRepliesStayPacketsForVersionOne)
{
    Bytes forces(70, 0x5A);
    std::memcpy(Region_Bytes(REG_F), forces.data(), forces.size());
    SR_PutDword(15, 70);
    Client& c = Connect();
    EXPECT_EQ(Ask(c, Msg(0, Frame(5, {1, 2}))).data, Bytes {CMD_ACK});
    for (size_t part : {64, 6, 0}) {
        const std::optional<Reply> r = Read(c);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->data, Frame(0xFF, Bytes(part, 0x5A)));
        Send(c, Msg(0, {CMD_ACK}));
    }
    EXPECT_TRUE(PassUntil([] { return CmdRun == 255; }));
    EXPECT_TRUE(Silent(c, 20));
}

TEST_F(TvcanTest, ChallengeConstantsComeFromTheSettingsFile)
{
    const std::string path = Board_Path("/opt/zelmar/tvcan.cfg");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    struct Case {
        const char* text;
        uint32_t mult, mix;
    } cases[] = {
        {"0x1234 0x55AA55AA\n", 0x1234, 0x55AA55AA},
        {"4660,1437226410", 4660, 1437226410},
        {"  7\t9  \r\n", 7, 9},
        {"", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"12", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"1 2 3", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"0 5", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"-1 5", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"x y", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"4294967296 1", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"5 6junk", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"010,0", 8, 0},
        {"09,1", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
        {"1_0,2", TVCAN_DEFAULT_MULTIPLIER, TVCAN_DEFAULT_MIXING},
    };
    for (const Case& k : cases) {
        std::ofstream(path) << k.text;
        ASSERT_EQ(Tvcan_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS) << k.text;
        EXPECT_EQ(TvcanMultiplier, k.mult) << k.text;
        EXPECT_EQ(TvcanMixing, k.mix) << k.text;
    }
    std::filesystem::remove(path);
    Tvcan_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl);
    EXPECT_EQ(TvcanMultiplier, TVCAN_DEFAULT_MULTIPLIER);

    std::ofstream(path) << "0x1234 0x55AA55AA\n";
    ASSERT_EQ(Tvcan_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
    Client& c = Connect();
    EXPECT_EQ(Ask(c, Msg(KIND_CHALLENGE, {})).key, Challenge(Answer(kClock, 0x1234), 0x55AA55AA));
    EXPECT_EQ(Authorise(c, 0x55AA55AA), ST_OK);
}

TEST_F(TvcanTest, FifoSideOfTheCommandProtocol)
{
    // Replies longer than the transmit area are not written past it.
    Etn_PutnTx(Bytes(69, 1).data(), 69);
    EXPECT_FALSE(Pending(TX));
    Etn_PutnTx(Bytes(68, 1).data(), 68);
    EXPECT_TRUE(Pending(TX));
    EXPECT_EQ(Etn_PutTx(0x70), 0x70);
    EXPECT_TRUE(Pending(RELEASE));
    // Nothing waits: the reader gets an answer at once.
    EXPECT_EQ(Etn_CheckRx(), 0);
    EXPECT_EQ(Etn_GetRx(), 0);

    SR_Put(29, 0x1234);
    Etn_UpdateStatus();
    EXPECT_EQ(GetLe16(Mbx() + dpr::NET_ID), 0x1234);
}

}  // namespace
