#include "net/eip.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <functional>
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

// Receives the test's thread made, counted on their way to the C library.
thread_local int receiveCalls = 0;

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags)
{
    using Call = ssize_t (*)(int, void*, size_t, int);
    static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "recv"));
    ++receiveCalls;
    return next(fd, buffer, size, flags);
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSelf = 0x7F000001, kScanner = 0x7F000002;

void Le16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void Le32(Bytes& b, uint32_t v)
{
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}

Bytes Encap(uint16_t command, uint32_t session, const Bytes& data)
{
    Bytes m;
    Le16(m, command);
    Le16(m, static_cast<uint32_t>(data.size()));
    Le32(m, session);
    Le32(m, 0);
    for (int k = 0; k < 8; ++k)
        m.push_back(static_cast<uint8_t>(0xC0 + k));
    Le32(m, 0);
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

// SendRRData data: interface handle, time-out, a null address item and an unconnected item.
Bytes RRData(const Bytes& cip)
{
    Bytes d;
    Le32(d, 0);
    Le16(d, 0);
    Le16(d, 2);
    Le16(d, CPF_NULL);
    Le16(d, 0);
    Le16(d, CPF_UNCONNECTED_DATA);
    Le16(d, static_cast<uint32_t>(cip.size()));
    d.insert(d.end(), cip.begin(), cip.end());
    return d;
}

Bytes UnitData(uint32_t id, uint16_t count, const Bytes& cip)
{
    Bytes d;
    Le32(d, 0);
    Le16(d, 0);
    Le16(d, 2);
    Le16(d, CPF_CONNECTED_ADDRESS);
    Le16(d, 4);
    Le32(d, id);
    Le16(d, CPF_CONNECTED_DATA);
    Le16(d, static_cast<uint32_t>(cip.size() + 2));
    Le16(d, count);
    d.insert(d.end(), cip.begin(), cip.end());
    return d;
}

Bytes Get(uint8_t cls, uint8_t inst, uint8_t attr) { return {0x0E, 3, 0x20, cls, 0x24, inst, 0x30, attr}; }

// A pass of the service over its TCP sessions.
void TcpPass()
{
    Eip_Scan(0);
    EnetThread(0);
}

// A TCP client the service has taken on as its one session; -1 when it was not.
int ConnectedClient()
{
    const int fd = nettest::ConnectLoopback(EIP_TCP_PORT);
    if (fd >= 0 && !nettest::RunUntil(TcpPass, [] { return Eip_Conn_Cnt(0) == 1; }, std::chrono::seconds(5))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Forward Open data after the request's own path.
Bytes ForwardOpen(uint8_t transport, uint16_t ot_params, uint16_t to_params, const Bytes& path, uint32_t rpi_us = 10000,
                  uint16_t serial = 0x1234, uint32_t ot_id = 0)
{
    Bytes d {CIP_FORWARD_OPEN, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
    Le32(d, ot_id);
    Le32(d, 0x55667788);
    Le16(d, serial);
    Le16(d, 0x3333);
    Le32(d, 0x1337);
    d.push_back(3);  // multiplier: 4 << 3 = 32 RPIs
    d.insert(d.end(), {0, 0, 0});
    Le32(d, rpi_us);
    Le16(d, ot_params);
    Le32(d, rpi_us);
    Le16(d, to_params);
    d.push_back(transport);
    d.push_back(static_cast<uint8_t>(path.size() / 2));
    for (uint8_t b : path)
        d.push_back(b);
    return d;
}

const Bytes kIoPath {0x34, 0x04, 0, 0, 0, 0, 0, 0, 1, 0, 0x20, 0x04, 0x24, 0x01, 0x2C, 0x64, 0x2C, 0x65};

class EipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = nettest::StartOnLoopback(); !why.empty())
            GTEST_SKIP() << why;
        NX_IP& ip = Enet_IpInstance[0];
        ip.nx_ip_address = kSelf;
        ip.nx_ip_network_mask = 0xFF000000;
        DprEnetConfig& c = Dpr_Configuration[0];
        c.options = DPR_EIP;
        c.eip_produced = {0x8000, 8};
        c.eip_consumed = {0x8100, 6};
        c.eip_status = {0x8200, 2};
        ASSERT_EQ(Eip_Init(&ip, &EnetPacketPoolCtrl), 0u);
        EipConnEth[0].peer = kScanner;
    }

    // The reply to `msg` on TCP record 0, and its flags.
    Bytes Send(const Bytes& msg)
    {
        Bytes reply(EIP_BUFFER);
        flags_ = 0;
        const uint32_t n = EipMessage(0, 0, msg, reply, flags_);
        reply.resize(n);
        return reply;
    }

    uint32_t Register()
    {
        const Bytes r = Send(Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0}));
        EXPECT_EQ(r.size(), EIP_HEADER + 4);
        return r.size() >= 8 ? GetLe32(&r[4]) : 0;
    }

    // The CIP reply inside a SendRRData reply.
    static Bytes Cip(const Bytes& r)
    {
        if (r.size() < EIP_HEADER + 16)
            return {};
        const uint16_t n = GetLe16(&r[EIP_HEADER + 14]);
        return Bytes(r.begin() + EIP_HEADER + 16, r.begin() + EIP_HEADER + 16 + n);
    }

    uint8_t flags_ = 0;
};

TEST_F(EipTest, SessionHandlesAreNonZeroDistinctAndCheckedOnEveryCommand)
{
    const uint32_t a = Register();
    EXPECT_NE(a, 0u);
    EipConnEth[0].tcp[0].session = 0;
    const uint32_t b = Register();
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    Bytes r = Send(Encap(EIP_SEND_RR_DATA, a, RRData(Get(1, 1, 7))));
    ASSERT_EQ(r.size(), EIP_HEADER);
    EXPECT_EQ(GetLe32(&r[8]), EIP_ST_BAD_SESSION);
    r = Send(Encap(EIP_SEND_RR_DATA, b, RRData(Get(1, 1, 7))));
    EXPECT_EQ(GetLe32(&r[8]), 0u);
    EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 20), (Bytes {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}));
    EXPECT_EQ(Cip(r), (Bytes {0x8E, 0, 0, 0, 6, 'R', 'J', 'M', '5', '2', '0'}));
    // Unregistering another handle closes nothing.
    Send(Encap(EIP_UNREGISTER_SESSION, a, {}));
    EXPECT_EQ(flags_, 0);
    Send(Encap(EIP_UNREGISTER_SESSION, b, {}));
    EXPECT_EQ(flags_, EIP_CLOSE);
}

TEST_F(EipTest, ObjectsAnswerTheirAttributesAndStatuses)
{
    const uint32_t s = Register();
    struct Case {
        Bytes request;
        Bytes reply;
    } cases[] = {
        {Get(1, 1, 4), {0x8E, 0, 0, 0, 1, 0}},
        {Get(1, 1, 8), {0x8E, 0, CIP_ATTRIBUTE_NOT_SUPPORTED, 0}},
        {Get(1, 0, 1), {0x8E, 0, CIP_SERVICE_NOT_SUPPORTED, 0}},
        {Get(1, 3, 1), {0x8E, 0, CIP_NO_OBJECT, 0}},
        {Get(0x64, 1, 1), {0x8E, 0, CIP_NO_OBJECT, 0}},
        {Get(2, 1, 1), {0x8E, 0, CIP_SERVICE_NOT_SUPPORTED, 0}},
        {{0x01, 2, 0x20, 0x01, 0x24, 0x01}, {0x81, 0, CIP_SERVICE_NOT_SUPPORTED, 0}},
        {{0x0E, 2, 0x21, 0x00, 0x01, 0x00}, {0x8E, 0, CIP_PATH_SEGMENT_ERROR, 0}},
        {{0x0E, 0}, {0x8E, 0, CIP_PATH_SEGMENT_ERROR, 0}},  // no path: no target
        {{0x0E, 5, 0x20, 0x01}, {0x8E, 0, CIP_PATH_SEGMENT_ERROR, 0}},
        {Get(0xF5, 1, 1), {0x8E, 0, 0, 0, 1, 0, 0, 0}},
        {Get(0xF5, 1, 4), {0x8E, 0, 0, 0, 2, 0, 0x20, 0xF6, 0x24, 0x01}},
        {Get(0xF6, 1, 1), {0x8E, 0, 0, 0, 100, 0, 0, 0}},
        {{0x10, 3, 0x20, 0x04, 0x24, 0x64, 0x30, 0x03, 1, 2, 3, 4, 5}, {0x90, 0, CIP_NOT_ENOUGH_DATA, 0}},
        {{0x10, 3, 0x20, 0x04, 0x24, 0x64, 0x30, 0x03, 1, 2, 3, 4, 5, 6, 7}, {0x90, 0, CIP_TOO_MUCH_DATA, 0}},
        {{0x10, 3, 0x20, 0x04, 0x24, 0x64, 0x30, 0x03, 1, 2, 3, 4, 5, 6}, {0x90, 0, 0, 0}},
        {Get(4, 100, 3), {0x8E, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.request));
        EXPECT_EQ(Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(c.request)))), c.reply);
    }
    // A malformed packet: one item only.
    Bytes one;
    Le32(one, 0);
    Le16(one, 0);
    Le16(one, 1);
    Le16(one, CPF_NULL);
    Le16(one, 0);
    const Bytes r = Send(Encap(EIP_SEND_RR_DATA, s, one));
    ASSERT_EQ(r.size(), EIP_HEADER);
    EXPECT_EQ(GetLe32(&r[8]), EIP_ST_MALFORMED);
}

TEST_F(EipTest, EpathSegments)
{
    EipPathInfo p;
    EXPECT_EQ(Epath_Parse(Bytes {0x20, 0x06, 0x24, 0x01}, p), 0);
    EXPECT_EQ((std::vector<int> {p.entries, p.entry[0].cls, p.entry[0].instance}), (std::vector<int> {1, 6, 1}));
    EXPECT_EQ(Epath_Parse(Bytes {0x21, 0x00, 0x06, 0x00}, p), 1);
    EXPECT_EQ(Epath_Parse(kIoPath, p), 0);
    ASSERT_EQ(p.entries, 2);
    EXPECT_EQ((std::vector<int> {p.entry[0].cls, p.entry[0].instance, p.entry[0].point, p.entry[1].cls,
                                 p.entry[1].point}),
              (std::vector<int> {4, 1, 100, 4, 101}));
    EXPECT_EQ(Epath_Parse(Bytes {0x01, 0x00, 0x20, 0x02, 0x24, 0x01}, p), 0);
    EXPECT_EQ(p.port_present, 1);
    EXPECT_EQ(Epath_Parse(Bytes {0x12, 0x05, 1, 2}, p), 1);             // link address past the end
    EXPECT_EQ(Epath_Parse(Bytes {0x34, 0x04, 0, 0}, p), 1);             // key cut short
    EXPECT_EQ(Epath_Parse(Bytes {0x24, 0x01}, p), 1);                   // instance without a class
    EXPECT_EQ(Epath_Parse(Bytes {0x20, 1, 0x24, 1, 0x20, 2, 0x24, 2, 0x20, 3, 0x24, 3, 0x20, 4}, p), 1);
}

TEST_F(EipTest, ForwardOpenSizesPathsAndClose)
{
    const uint32_t s = Register();
    // T->O of 8 + 2 bytes and O->T of 6 + 6 bytes, point to point.
    Bytes r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(ForwardOpen(0x01, 0x4000 | 12, 0x4000 | 10, kIoPath)))));
    ASSERT_GE(r.size(), 4u + 26u);
    EXPECT_EQ(r[2], CIP_OK);
    EXPECT_NE(GetLe32(&r[4]), 0u);  // the target chose the O->T id the originator left open
    EXPECT_EQ(EipConnEth[0].class1, 2);
    EXPECT_EQ(CipConnections[EipConnEth[0].slot[0].conn].state, CONN_CONFIGURING);

    Bytes wrong = ForwardOpen(0x01, 0x4000 | 12, 0x4000 | 11, kIoPath, 10000, 0x2222);
    r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(wrong))));
    ASSERT_GE(r.size(), 6u);
    EXPECT_EQ((Bytes {r[2], r[3]}), (Bytes {CIP_CONNECTION_FAILURE, 1}));
    EXPECT_EQ(GetLe16(&r[4]), CM_BAD_SIZE);
    EXPECT_EQ(GetLe16(&r[6]), 0x2222);
    Bytes swapped = kIoPath;
    std::swap(swapped[15], swapped[17]);
    r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(ForwardOpen(0x01, 0x4000 | 12, 0x4000 | 10, swapped, 10000, 3)))));
    EXPECT_EQ(GetLe16(&r[4]), CM_BAD_PATH);
    r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(ForwardOpen(0x02, 0, 0, kIoPath, 10000, 4)))));
    EXPECT_EQ(GetLe16(&r[4]), CM_BAD_CLASS);
    r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(ForwardOpen(0x01, 0, 0, Bytes(34, 0x20), 10000, 5)))));
    EXPECT_EQ(GetLe16(&r[4]), CM_BAD_PATH);  // 17 words
    EXPECT_EQ(EipConnEth[0].class1, 2);

    Bytes close {CIP_FORWARD_CLOSE, 2, 0x20, 0x06, 0x24, 0x01, 0x0A, 0x0E};
    Le16(close, 0x9999);
    Le16(close, 0x3333);
    Le32(close, 0x1337);
    close.insert(close.end(), {0, 0});
    r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(close))));
    EXPECT_EQ(GetLe16(&r[4]), CM_NOT_FOUND);
    EXPECT_EQ(GetLe16(&r[6]), 0x9999);
    close[8] = 0x34;
    close[9] = 0x12;
    r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(close))));
    EXPECT_EQ(r[2], CIP_OK);
    EXPECT_EQ(EipConnEth[0].class1, 0);
}

// Class 3: the time-out is never below 10 s; the first message sets the sequence count and a
// repeated count gets no reply.
TEST_F(EipTest, Class3ConnectionCarriesMessagesInSequence)
{
    const uint32_t s = Register();
    const Bytes path {0x01, 0x00, 0x20, 0x02, 0x24, 0x01};
    Bytes r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(ForwardOpen(0xA3, 0x4000 | 500, 0x4000 | 500, path, 500000)))));
    ASSERT_EQ(r[2], CIP_OK);
    const uint32_t id = GetLe32(&r[4]);
    EXPECT_EQ(EipConnEth[0].slot[0].timeout_ms, 16000u);  // 500 ms x (4 << 3)
    Bytes fast = ForwardOpen(0xA3, 0x4000 | 500, 0x4000 | 500, path, 10000, 7);
    Send(Encap(EIP_SEND_RR_DATA, s, RRData(fast)));
    EXPECT_EQ(EipConnEth[0].slot[1].timeout_ms, 10000u);

    r = Send(Encap(EIP_SEND_UNIT_DATA, s, UnitData(id, 5, Get(1, 1, 1))));
    ASSERT_GE(r.size(), EIP_HEADER + 24u);
    EXPECT_EQ(GetLe16(&r[EIP_HEADER + 20]), 5);  // the request's count
    EXPECT_EQ(r[EIP_HEADER + 22], 0x8E);
    EXPECT_TRUE(Send(Encap(EIP_SEND_UNIT_DATA, s, UnitData(id, 5, Get(1, 1, 1)))).empty());
    EXPECT_FALSE(Send(Encap(EIP_SEND_UNIT_DATA, s, UnitData(id, 6, Get(1, 1, 1)))).empty());
    r = Send(Encap(EIP_SEND_UNIT_DATA, s, UnitData(id + 1000, 7, Get(1, 1, 1))));
    EXPECT_EQ(GetLe32(&r[8]), EIP_ST_MALFORMED);
    EXPECT_EQ(EipConnEth[0].class3, 2);
    FakeClock::AdvanceMs(11000);
    Eip_Scan(0);
    EXPECT_EQ(EipConnEth[0].class3, 1);
}

// Output data comes only from the connection's originator, on its own connection id, with the
// length the assembly has; the sequence number never goes back.
TEST_F(EipTest, ConsumedDatagramsAreCheckedBeforeTheyReachTheOutputs)
{
    const uint32_t s = Register();
    const Bytes r = Cip(Send(Encap(EIP_SEND_RR_DATA, s, RRData(ForwardOpen(0x01, 0x4000 | 12, 0x4000 | 10, kIoPath)))));
    ASSERT_EQ(r[2], CIP_OK);
    const uint32_t id = GetLe32(&r[4]);
    auto datagram = [&](uint32_t cid, uint32_t seq, uint8_t fill, size_t bytes = 6) {
        Bytes d;
        Le16(d, 2);
        Le16(d, CPF_SEQUENCED_ADDRESS);
        Le16(d, 8);
        Le32(d, cid);
        Le32(d, seq);
        Le16(d, CPF_CONNECTED_DATA);
        Le16(d, static_cast<uint32_t>(bytes + 6));
        Le16(d, 0);
        Le32(d, 1);
        d.insert(d.end(), bytes, fill);
        return d;
    };
    std::memset(EipRxData, 0, sizeof EipRxData);
    EXPECT_FALSE(EipConsume(0, datagram(id, 10, 0xAA), 0x7F000009));  // another address
    EXPECT_FALSE(EipConsume(0, datagram(id + 1, 10, 0xAA), kScanner));
    EXPECT_FALSE(EipConsume(0, datagram(id, 10, 0xAA, 5), kScanner));
    EXPECT_EQ(EipRxData[0], 0);
    EXPECT_TRUE(EipConsume(0, datagram(id, 10, 0x11), kScanner));
    EXPECT_TRUE(EipConsume(0, datagram(id, 15, 0x22), kScanner));
    EXPECT_FALSE(EipConsume(0, datagram(id, 11, 0x33), kScanner));
    EXPECT_TRUE(EipConsume(0, datagram(id, 12, 0x44), kScanner));  // expected 12 after 10 and 15
    EXPECT_EQ(EipRxData[5], 0x44);
    EXPECT_EQ(EipRxData[6], 0);
}

// On eth1 a request for instance 1 is answered by eth1's objects; an assembly keeps its number.
// TCP keeps no message boundaries: messages that share a segment are each answered, one split
// over two segments is answered once whole, and one longer than the buffer is answered as cut
// short without losing the message after it.
TEST_F(EipTest, MessagesAreTakenFromTheByteStream)
{
    const auto pass = TcpPass;
    const int fd = ConnectedClient();
    ASSERT_GE(fd, 0);
    auto send_all = [&](const Bytes& b) {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    };
    // Replies, whole, until `count` have come (bounded).
    auto replies = [&](size_t count) {
        std::vector<Bytes> out;
        Bytes got;
        nettest::RunUntil(pass,
                          [&] {
                              uint8_t buf[4096];
                              const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                              if (n > 0)
                                  got.insert(got.end(), buf, buf + n);
                              while (got.size() >= EIP_HEADER && got.size() >= EIP_HEADER + GetLe16(&got[2])) {
                                  const size_t whole = EIP_HEADER + GetLe16(&got[2]);
                                  out.emplace_back(got.begin(), got.begin() + static_cast<long>(whole));
                                  got.erase(got.begin(), got.begin() + static_cast<long>(whole));
                              }
                              return out.size() >= count;
                          },
                          std::chrono::seconds(5));
        return out;
    };

    // Two messages in one segment: two replies.
    Bytes two = Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0});
    const Bytes services = Encap(EIP_LIST_SERVICES, 0, {});
    two.insert(two.end(), services.begin(), services.end());
    send_all(two);
    std::vector<Bytes> r = replies(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(GetLe16(&r[0][0]), EIP_REGISTER_SESSION);
    EXPECT_EQ(GetLe16(&r[1][0]), EIP_LIST_SERVICES);
    const uint32_t session = GetLe32(&r[0][4]);

    // One message in two segments: nothing for the first half, the reply for the whole.
    const Bytes m = Encap(EIP_SEND_RR_DATA, session, RRData(Get(1, 1, 7)));
    send_all(Bytes(m.begin(), m.begin() + 30));
    ASSERT_TRUE(nettest::RunUntil(
        pass, [] { return EipConnEth[0].tcp[0].rx_len + EipConnEth[0].tcp[1].rx_len == 30; }, std::chrono::seconds(5)));
    uint8_t probe;
    EXPECT_LT(recv(fd, &probe, 1, MSG_DONTWAIT), 0);
    send_all(Bytes(m.begin() + 30, m.end()));
    r = replies(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(GetLe32(&r[0][8]), 0u);
    EXPECT_EQ(Cip(r[0]), (Bytes {0x8E, 0, 0, 0, 6, 'R', 'J', 'M', '5', '2', '0'}));

    // Longer than the buffer, then a message of its own.
    Bytes big = Encap(EIP_SEND_RR_DATA, session, RRData(Bytes(2000, 0x0E)));
    big.insert(big.end(), m.begin(), m.end());
    send_all(big);
    r = replies(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(GetLe32(&r[0][8]), EIP_ST_MALFORMED);
    EXPECT_EQ(Cip(r[1]), (Bytes {0x8E, 0, 0, 0, 6, 'R', 'J', 'M', '5', '2', '0'}));
    close(fd);
}

// The service reads a session only after the socket poll saw input there: an idle session costs
// its scans no receive, and a request that comes is answered.
TEST_F(EipTest, AnIdleSessionIsReadOnlyAfterThePollSawInput)
{
    const auto pass = TcpPass;
    const int fd = ConnectedClient();
    ASSERT_GE(fd, 0);
    pass();
    receiveCalls = 0;
    for (int k = 0; k < 50; ++k)
        Eip_Scan(0);
    EXPECT_EQ(receiveCalls, 0) << "scans of an idle session";

    const Bytes request = Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0});
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    Bytes got(64);
    ssize_t n = -1;
    EXPECT_TRUE(nettest::RunUntil(pass, [&] { return (n = recv(fd, got.data(), got.size(), MSG_DONTWAIT)) > 0; },
                                  std::chrono::seconds(5)));
    ASSERT_EQ(n, static_cast<ssize_t>(EIP_HEADER + 4));
    EXPECT_EQ(GetLe16(&got[0]), EIP_REGISTER_SESSION);
    close(fd);
}

TEST_F(EipTest, Eth1AnswersForInstance1WithItsOwnObjects)
{
    NX_IP& ip1 = Enet_IpInstance[1];
    ip1.nx_ip_name = "lo";
    ip1.nx_ip_address = kSelf;
    Dpr_Configuration[1] = Dpr_Configuration[0];
    // Its objects without its sockets: loopback has room for one listener on the port.
    EipConnEth[1].ip = &ip1;
    CipInit(1);
    CipIdentities[EipConnEth[1].inst.identity].serial = 0x42;
    Bytes reply(EIP_BUFFER);
    uint8_t flags = 0;
    const uint32_t n = EipMessage(1, 0, Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0}), reply, flags);
    ASSERT_EQ(n, EIP_HEADER + 4);
    const uint32_t s = GetLe32(&reply[4]);
    reply.assign(EIP_BUFFER, 0);
    reply.resize(EipMessage(1, 0, Encap(EIP_SEND_RR_DATA, s, RRData(Get(1, 1, 6))), reply, flags));
    EXPECT_EQ(Cip(reply), (Bytes {0x8E, 0, 0, 0, 0x42, 0, 0, 0}));
    reply.assign(EIP_BUFFER, 0);
    reply.resize(EipMessage(1, 0, Encap(EIP_SEND_RR_DATA, s, RRData(Get(4, 100, 3))), reply, flags));
    EXPECT_EQ(Cip(reply)[2], CIP_OK);
}

// The adapter served over real connections on the loopback, each from an address of its own.
class EipTcpTest : public EipTest {
protected:
    static constexpr uint32_t kTrickler = 0x7F000005, kNewcomer = 0x7F000006;

    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
    }

    static void Pass()
    {
        Eip_Scan(0);
        EnetThread(0);
    }
    static bool PassUntil(const std::function<bool()>& pred)
    {
        return nettest::RunUntil(Pass, pred, std::chrono::seconds(3));
    }

    // A connection from `from` to the adapter, completed by the system; -1 when refused.
    int Connect(uint32_t from)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(from);
        sockaddr_in to = a;
        to.sin_addr.s_addr = htonl(kSelf);
        to.sin_port = htons(EIP_TCP_PORT);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            return -1;
        }
        fds_.push_back(fd);
        return fd;
    }

    // A connection the adapter has taken.
    int Accepted(uint32_t from)
    {
        const unsigned before = Eip_Conn_Cnt(0);
        const int fd = Connect(from);
        return fd >= 0 && PassUntil([&] { return Eip_Conn_Cnt(0) > before; }) ? fd : -1;
    }

    static void SendAll(int fd, const Bytes& b)
    {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // The reply to `msg`, whole; empty when none came.
    static Bytes Exchange(int fd, const Bytes& msg)
    {
        SendAll(fd, msg);
        Bytes got;
        auto whole = [&] { return got.size() >= EIP_HEADER && got.size() >= EIP_HEADER + GetLe16(&got[2]); };
        PassUntil([&] {
            uint8_t buf[EIP_BUFFER];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
            return whole();
        });
        return whole() ? got : Bytes {};
    }

    static const EipTcp* Record(int fd) { return nettest::RecordOf(fd, EipConnEth[0].tcp, &EipTcp::sock); }

    // Sends bytes that end no message and waits until the adapter holds `held` bytes of it.
    static void Trickle(int fd, const Bytes& bytes, uint32_t held)
    {
        SendAll(fd, bytes);
        ASSERT_TRUE(PassUntil([&] { return Record(fd) && Record(fd)->rx_len == held; }));
    }

    static bool ClosedByServer(int fd) { return nettest::ClosedByServer(fd, Pass); }

    uint32_t RegisterOn(int fd)
    {
        const Bytes r = Exchange(fd, Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0}));
        return r.size() == EIP_HEADER + 4 ? GetLe32(&r[4]) : 0;
    }

    std::vector<int> fds_;
};

// Only a whole message is a sign of life: bytes that end none keep no connection past the idle
// minute, while a message split over two segments counts from its last byte.
TEST_F(EipTcpTest, BytesThatMakeNoWholeMessageDoNotKeepAConnection)
{
    const int client = Accepted(kSelf);
    ASSERT_GE(client, 0);
    const uint32_t session = RegisterOn(client);
    ASSERT_NE(session, 0u);
    const int trickler = Accepted(kTrickler);
    ASSERT_GE(trickler, 0);
    const Bytes list = Encap(EIP_LIST_SERVICES, 0, {});
    for (uint32_t k = 1; k <= 5; ++k) {
        FakeClock::AdvanceMs(10000);
        ASSERT_NO_FATAL_FAILURE(Trickle(trickler, {list[k - 1]}, k));
    }
    const Bytes m = Encap(EIP_SEND_RR_DATA, session, RRData(Get(1, 1, 7)));
    ASSERT_NO_FATAL_FAILURE(Trickle(client, Bytes(m.begin(), m.begin() + 10), 10));
    FakeClock::AdvanceMs(9000);
    const Bytes r = Exchange(client, Bytes(m.begin() + 10, m.end()));
    ASSERT_GE(r.size(), EIP_HEADER);
    EXPECT_EQ(GetLe32(&r[8]), 0u);
    FakeClock::AdvanceMs(1000);
    ASSERT_NO_FATAL_FAILURE(Trickle(trickler, {list[5]}, 6));
    Pass();
    EXPECT_EQ(Eip_Conn_Cnt(0), 2u) << "a minute since the accept is not beyond it";

    FakeClock::AdvanceMs(1);
    EXPECT_TRUE(ClosedByServer(trickler));
    EXPECT_EQ(Eip_Conn_Cnt(0), 1u);
    EXPECT_EQ(Exchange(client, list).size(), EIP_HEADER + 26u);
}

// Both connections taken, a newcomer gets the place of one that has brought no whole message for
// the grace, however many bytes it sent. The I/O that a scanner's connection opened keeps that
// connection, though it says nothing, and no other beside it.
TEST_F(EipTcpTest, NewcomerTakesThePlaceOfAConnectionThatBroughtNoWholeMessage)
{
    const int scanner = Accepted(kSelf);
    ASSERT_GE(scanner, 0);
    const uint32_t s = RegisterOn(scanner);
    ASSERT_NE(s, 0u);
    const Bytes open = ForwardOpen(0x01, 0x4000 | 12, 0x4000 | 10, kIoPath, 500000);
    ASSERT_EQ(Cip(Exchange(scanner, Encap(EIP_SEND_RR_DATA, s, RRData(open)))).at(2), CIP_OK);
    ASSERT_EQ(EipConnEth[0].class1, 2);
    const int trickler = Accepted(kTrickler);
    ASSERT_GE(trickler, 0);
    const Bytes reg = Encap(EIP_REGISTER_SESSION, 0, {1, 0, 0, 0});
    uint32_t produced = 0;
    for (const EipSlot& slot : EipConnEth[0].slot)
        produced += slot.seq;
    for (uint32_t k = 1; k <= 5; ++k) {
        FakeClock::AdvanceMs(500);
        ASSERT_NO_FATAL_FAILURE(Trickle(trickler, {reg[k - 1]}, k));
    }
    uint32_t now_produced = 0;
    for (const EipSlot& slot : EipConnEth[0].slot)
        now_produced += slot.seq;
    ASSERT_GT(now_produced, produced) << "the I/O connection produced nothing";

    const int newcomer = Connect(kNewcomer);
    ASSERT_GE(newcomer, 0);
    EXPECT_NE(RegisterOn(newcomer), 0u) << "no place was given up for the newcomer";
    EXPECT_TRUE(ClosedByServer(trickler));
    EXPECT_EQ(Eip_Conn_Cnt(0), 2u);
    EXPECT_EQ(EipConnEth[0].class1, 2);
    EXPECT_EQ(Exchange(scanner, Encap(EIP_LIST_SERVICES, 0, {})).size(), EIP_HEADER + 26u);
}

}  // namespace
