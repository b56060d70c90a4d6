#include "net/emodbus.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "net/dpr.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kPort = 502;

// References of the register areas the map names, from the register image's layout.
constexpr uint32_t kIG = 0x400, kQG = 0x500, kS = 0x600, kK = 0x700, kAIG = 0x800, kAQG = 0xA00, kSR = 0xC00,
                   kI = 0x2000, kQ = 0x2800, kAI = 0x4000, kAQ = 0x6000, kR = 0x8000, kET = 0x10008000,
                   kEM = 0x1001C000;
constexpr uint32_t kInhibitBit = 0x3800;  // %M1

void Be16(Bytes& b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// A frame whose MBAP length matches its PDU.
Bytes Frame(uint16_t tid, const Bytes& pdu, uint8_t unit = 0x11)
{
    Bytes f;
    Be16(f, tid);
    Be16(f, 0);
    Be16(f, static_cast<uint32_t>(pdu.size() + 1));
    f.push_back(unit);
    f.insert(f.end(), pdu.begin(), pdu.end());
    return f;
}

Bytes Pdu(uint8_t f, uint32_t a, uint32_t n)
{
    Bytes p {f};
    Be16(p, a);
    Be16(p, n);
    return p;
}

Bytes WriteCoils(uint32_t a, uint32_t n, const Bytes& packed)
{
    Bytes p = Pdu(15, a, n);
    p.push_back(static_cast<uint8_t>(packed.size()));
    p.insert(p.end(), packed.begin(), packed.end());
    return p;
}

Bytes WriteRegs(uint32_t a, const std::vector<uint16_t>& values)
{
    Bytes p = Pdu(16, a, static_cast<uint32_t>(values.size()));
    p.push_back(static_cast<uint8_t>(2 * values.size()));
    for (uint16_t v : values)
        Be16(p, v);
    return p;
}

// The PDU of a reply (function code on), or empty.
Bytes PduOf(const Bytes& reply) { return reply.size() > 7 ? Bytes(reply.begin() + 7, reply.end()) : Bytes {}; }

uint16_t Tid(const Bytes& reply) { return reply.size() >= 2 ? GetBe16(reply.data()) : 0xFFFF; }

bool Bit(uint32_t ref)
{
    uint8_t b = 0xAA;
    EXPECT_EQ(PlcReg_Get(&b, ref, 1), 1);
    return b != 0;
}

void SetBit(uint32_t ref, bool on)
{
    const uint8_t b = on;
    ASSERT_EQ(PlcReg_Set(ref, &b, 1), 1);
}

uint16_t Word(uint32_t ref)
{
    uint8_t b[2] {};
    EXPECT_EQ(PlcReg_Get(b, ref, 16), 1);
    return GetLe16(b);
}

void SetWord(uint32_t ref, uint16_t v)
{
    uint8_t b[2];
    PutLe16(b, v);
    // Straight into the image: input and system words are not writable through PlcReg_Set.
    uint8_t* p = PlcReg_Ptr(ref, 16);
    ASSERT_NE(p, nullptr);
    std::memcpy(p, b, 2);
}

void SetRun(bool on) { PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, on ? 1 : 0); }

// As the main loop: its timer step counts the milliseconds the server's idle time is taken from.
void Pass()
{
    TimerISR();
    Modbus_Scan(0);
    EnetThread(0);
}

void Passes(int n)
{
    for (int k = 0; k < n; ++k)
        Pass();
}

// Runs passes until pred holds or two seconds pass.
bool PassUntil(const std::function<bool()>& pred) { return nettest::RunUntil(Pass, pred, std::chrono::seconds(2)); }

bool Readable(int fd)
{
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

sockaddr_in Server()
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(kPort);
    return a;
}

class ModbusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nettest::EnterFreshNetNamespace())
            GTEST_SKIP() << "no network namespace: " << strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << strerror(errno);
        Enet_IpInstance[0].nx_ip_name = "lo";
        Board_SetClock(FakeClock::Now);
        ASSERT_NO_FATAL_FAILURE(nettest::CreatePacketPool());
        // Registers an earlier test of the same process wrote (the write-inhibit bit among them).
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        Dpr_Init();
        SetRun(true);
        DprEnetConfig& c = Dpr_Configuration[0];
        c.options = DPR_MODBUS;
        c.modbus.present = 1;
        c.modbus.port = kPort;
        c.modbus.write_inhibit = kInhibitBit;
    }

    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        ValtrixRuntime = 0;
        valtrix_variables_enumerateded = 0;
    }

    // An IEC application marked loaded and enumerated (no variable database behind it): the
    // server now reads the IEC copy of its settings.
    static DprModbusIec& EnterIecMode()
    {
        DprModbusIec& iec = Dpr_Configuration[0].modbus_iec;
        iec.port = kPort;
        ValtrixRuntime = 1;
        valtrix_variables_enumerateded = 1;
        return iec;
    }

    void Start(bool udp = false)
    {
        Dpr_Configuration[0].modbus.transport = udp ? 1 : 0;
        ASSERT_EQ(Modbus_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), 0u);
        Pass();
    }

    int Track(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }

    void Close(int fd)
    {
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        close(fd);
    }

    // A client whose connection the server has taken (or -1).
    int Connect(bool wait_accept = true)
    {
        const unsigned before = Modbus_Conn_Cnt(0);
        const int fd = Track(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = Server();
        if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            return -1;
        if (wait_accept && !PassUntil([&] { return Modbus_Conn_Cnt(0) > before; }))
            return -1;
        return fd;
    }

    static void Send(int fd, const Bytes& b)
    {
        ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // One whole reply (MBAP length honoured), running passes meanwhile; empty after two seconds.
    static Bytes Reply(int fd)
    {
        Bytes got;
        auto whole = [&] { return got.size() >= 6 && got.size() >= 6u + GetBe16(&got[4]); };
        PassUntil([&] {
            uint8_t buf[512];
            while (!whole() && Readable(fd)) {
                const size_t want = got.size() < 6 ? 6 - got.size() : 6 + GetBe16(&got[4]) - got.size();
                const ssize_t n = recv(fd, buf, std::min(want, sizeof buf), MSG_DONTWAIT);
                if (n <= 0)
                    return true;
                got.insert(got.end(), buf, buf + n);
            }
            return whole();
        });
        return whole() ? got : Bytes {};
    }

    static Bytes Transact(int fd, const Bytes& frame)
    {
        Send(fd, frame);
        return Reply(fd);
    }

    // The peer closed: end of stream (or reset) without any reply bytes before it.
    static bool ClosedWithoutReply(int fd)
    {
        int got = 0;
        bool closed = false;
        PassUntil([&] {
            uint8_t b[64];
            const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0)
                got += static_cast<int>(n);
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            return closed;
        });
        return closed && got == 0;
    }

    std::vector<int> fds_;
};

// ---- address maps --------------------------------------------------------------------------

struct MapCase {
    uint8_t f;
    uint32_t a, n;
    uint32_t want;  // 0 = invalid
};

TEST(ModbusMap, RegisterAddressesFollowTheAreaTable)
{
    T_token = 0x10008000;
    M_token = 0x1001C000;
    const MapCase cases[] = {
        {1, 0, 1, kQ},          {1, 2999, 1, kQ + 2999},     {1, 3000, 1, kEM},        {1, 5999, 1, kEM + 2999},
        {1, 6000, 1, kET},      {1, 8999, 1, kET + 2999},    {1, 9000, 1, kQG},        {5, 9255, 1, kQG + 255},
        {15, 9256, 1, 0},       {2, 0, 1, kI},               {2, 2047, 1, kI + 2047},  {2, 2048, 1, 0},
        {2, 3000, 1, kIG},      {2, 3255, 1, kIG + 255},     {2, 3256, 1, 0},          {2, 3999, 1, 0},
        {2, 4000, 1, kS},       {2, 5000, 1, kK},            {2, 5255, 1, kK + 255},   {2, 5256, 1, 0},
        {3, 0, 1, kAQ},         {6, 511, 1, kAQ + 511 * 16}, {16, 512, 10, kR},        {3, 2995, 5, kR + 2483 * 16},
        {3, 2995, 6, 0},        {3, 3000, 1, kR},            {3, 5999, 1, kR + 2999 * 16}, {3, 6000, 1, kAQG},
        {3, 6031, 1, kAQG + 31 * 16}, {3, 6032, 1, 0},       {3, 9999, 1, 0},          {3, 10000, 1, kR},
        {3, 20239, 1, kR + 10239 * 16}, {3, 20240, 1, 0},    {4, 0, 1, kAI},           {4, 511, 1, kAI + 511 * 16},
        {4, 512, 1, 0},         {4, 3000, 1, kAIG},          {4, 3031, 1, kAIG + 31 * 16}, {4, 3032, 1, 0},
        {4, 4000, 1, kSR},      {4, 4191, 1, kSR + 191 * 16}, {4, 4192, 1, 0},         {7, 0, 1, 0},
        {8, 0, 1, 0},
    };
    for (const MapCase& c : cases)
        EXPECT_EQ(ModbusMapToken(c.f, c.a, c.n), c.want) << "function " << int(c.f) << " address " << c.a;
}

// With 16-bit register references the timer and bit windows are %T and %M themselves, so the
// first coil row stops where %T begins and the timer row where %M begins.
TEST(ModbusMap, SixteenBitWindowsEndTheCoilRows)
{
    T_token = 0x3000;
    M_token = 0x3800;
    const MapCase cases[] = {
        {1, 2047, 1, kQ + 2047}, {1, 2048, 1, 0}, {1, 3000, 1, 0x3800}, {1, 6000, 1, 0x3000},
        {1, 8047, 1, 0x37FF},    {1, 8048, 1, 0},
    };
    for (const MapCase& c : cases)
        EXPECT_EQ(ModbusMapToken(c.f, c.a, c.n), c.want) << "address " << c.a;
}

TEST(ModbusMap, IecAddressesFollowTheMappingWordsOnlyWithAnApplication)
{
    uint32_t* map = Dpr_Configuration[0].modbus_iec.map;
    const uint32_t token = 0xC0000000u, class16 = 1u << 26, class32 = 2u << 26, complex = 1u << 29;
    const uint32_t words[8] = {token | class16 | 100, token | 5, token | 200, token | 300, 10, 10, 16, 8};
    std::copy(words, words + 8, map);
    EXPECT_EQ(T5_ModbusMap(3, 0, 0, 1), 0u);

    ValtrixRuntime = 1;
    valtrix_variables_enumerateded = 1;
    const MapCase cases[] = {
        {3, 0, 10, words[0]}, {6, 9, 1, words[0] + 9}, {16, 10, 1, 0}, {3, 5, 6, 0},
        {4, 0, 1, 0},  // 8-bit variables cannot be registers
        {1, 15, 1, words[2] + 15}, {5, 16, 1, 0}, {2, 7, 1, words[3] + 7}, {2, 0, 9, 0}, {7, 0, 1, 0},
    };
    for (const MapCase& c : cases)
        EXPECT_EQ(T5_ModbusMap(c.f, 0, c.a, c.n), c.want) << "function " << int(c.f) << " address " << c.a;
    map[1] = token | class32 | 5;
    EXPECT_EQ(T5_ModbusMap(4, 0, 2, 1), map[1] + 2);
    map[1] = token | complex | 5;
    EXPECT_EQ(T5_ModbusMap(4, 0, 2, 1), map[1] + 2);
    ValtrixRuntime = 0;
    valtrix_variables_enumerateded = 0;
}

// ---- every function code on every mapped area ----------------------------------------------

struct Row {
    uint32_t address;
    uint32_t ref;
};

// Coils 1, 5, 15; a row's address 7 in lands 7 bits in.
TEST_F(ModbusTest, CoilsReadAndWriteEveryRow)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Row rows[] = {{0, kQ}, {3000, kEM}, {6000, kET}, {9000, kQG}};
    uint16_t tid = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        const uint32_t ref = r.ref + 7;
        const bool pattern[10] = {1, 0, 1, 1, 0, 0, 1, 1, 0, 1};  // packed: 0xCD, 0x02
        for (int k = 0; k < 10; ++k)
            SetBit(ref + k, pattern[k]);
        Bytes reply = Transact(fd, Frame(tid, Pdu(1, r.address + 7, 10)));
        EXPECT_EQ(Tid(reply), tid++);
        EXPECT_EQ(PduOf(reply), (Bytes {1, 2, 0xCD, 0x02}));

        reply = Transact(fd, Frame(tid++, WriteCoils(r.address + 7, 10, {0x32, 0x01})));
        EXPECT_EQ(PduOf(reply), Pdu(15, r.address + 7, 10));
        for (int k = 0; k < 10; ++k)
            EXPECT_EQ(Bit(ref + k), !pattern[k]) << k;
        EXPECT_FALSE(Bit(ref + 10));

        reply = Transact(fd, Frame(tid++, Pdu(5, r.address + 8, 0xFF00)));
        EXPECT_EQ(PduOf(reply), Pdu(5, r.address + 8, 0xFF00));
        EXPECT_TRUE(Bit(ref + 1));
        reply = Transact(fd, Frame(tid++, Pdu(5, r.address + 8, 0x0000)));
        EXPECT_EQ(PduOf(reply), Pdu(5, r.address + 8, 0x0000));
        EXPECT_FALSE(Bit(ref + 1));
    }
}

TEST_F(ModbusTest, DiscreteInputsReadEveryRow)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Row rows[] = {{0, kI}, {3000, kIG}, {4000, kS}, {5000, kK}};
    uint16_t tid = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        const bool pattern[9] = {0, 1, 1, 0, 1, 0, 0, 0, 1};  // packed: 0x16, 0x01
        for (int k = 0; k < 9; ++k)
            SetBit(r.ref + 3 + k, pattern[k]);
        const Bytes reply = Transact(fd, Frame(tid++, Pdu(2, r.address + 3, 9)));
        EXPECT_EQ(PduOf(reply), (Bytes {2, 2, 0x16, 0x01}));
    }
}

TEST_F(ModbusTest, HoldingRegistersReadAndWriteEveryRow)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Row rows[] = {{0, kAQ}, {512, kR}, {3000, kR}, {6000, kAQG}, {10000, kR}};
    uint16_t tid = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        const uint32_t ref = r.ref + 3 * 16;
        SetWord(ref, 0x1234);
        SetWord(ref + 16, 0xABCD);
        Bytes reply = Transact(fd, Frame(tid++, Pdu(3, r.address + 3, 2)));
        EXPECT_EQ(PduOf(reply), (Bytes {3, 4, 0x12, 0x34, 0xAB, 0xCD}));

        reply = Transact(fd, Frame(tid++, Pdu(6, r.address + 3, 0xBEEF)));
        EXPECT_EQ(PduOf(reply), Pdu(6, r.address + 3, 0xBEEF));
        EXPECT_EQ(Word(ref), 0xBEEF);

        reply = Transact(fd, Frame(tid++, WriteRegs(r.address + 4, {0x0102, 0xF00D, 0x7FFF})));
        EXPECT_EQ(PduOf(reply), Pdu(16, r.address + 4, 3));
        EXPECT_EQ(Word(ref + 16), 0x0102);
        EXPECT_EQ(Word(ref + 32), 0xF00D);
        EXPECT_EQ(Word(ref + 48), 0x7FFF);
        EXPECT_EQ(Word(ref), 0xBEEF);
    }
}

TEST_F(ModbusTest, InputRegistersReadEveryRow)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Row rows[] = {{0, kAI}, {3000, kAIG}, {4000, kSR}};
    uint16_t tid = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.address);
        SetWord(r.ref + 16, 0x8001);
        SetWord(r.ref + 32, 0x00FE);
        const Bytes reply = Transact(fd, Frame(tid++, Pdu(4, r.address + 1, 2)));
        EXPECT_EQ(PduOf(reply), (Bytes {4, 4, 0x80, 0x01, 0x00, 0xFE}));
    }
}

TEST_F(ModbusTest, ReadExceptionStatusAnswersZero)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Bytes reply = Transact(fd, Frame(0x4242, {7}, 0x33));
    EXPECT_EQ(reply, (Bytes {0x42, 0x42, 0, 0, 0, 3, 0x33, 7, 0}));
}

// A read is answered at the start of the next pass, with the registers as they are then; a
// write at once.
TEST_F(ModbusTest, ReadsAnswerInTheNextPassWritesAtOnce)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetWord(kAQ, 1);
    SetWord(kAQ + 16, 2);
    Send(fd, Frame(9, Pdu(3, 0, 2)));
    Pass();
    EXPECT_FALSE(Readable(fd));
    SetWord(kAQ, 0x0A0B);
    Pass();
    ASSERT_TRUE(Readable(fd));
    EXPECT_EQ(PduOf(Reply(fd)), (Bytes {3, 4, 0x0A, 0x0B, 0, 2}));

    Send(fd, Frame(10, Pdu(6, 1, 0x5555)));
    Pass();
    ASSERT_TRUE(Readable(fd));
    EXPECT_EQ(PduOf(Reply(fd)), Pdu(6, 1, 0x5555));
}

TEST_F(ModbusTest, RequestSentBeforeTheReadIsAnsweredIsTakenAfterIt)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, Frame(1, Pdu(3, 0, 1)));
    Pass();
    // The next request waits in the socket before the read is answered.
    Send(fd, Frame(2, Pdu(6, 1, 0x1234)));
    Pass();
    ASSERT_TRUE(Readable(fd));
    EXPECT_EQ(Tid(Reply(fd)), 1);
    ASSERT_TRUE(PassUntil([&] { return Readable(fd); }));
    const Bytes reply = Reply(fd);
    EXPECT_EQ(Tid(reply), 2);
    EXPECT_EQ(PduOf(reply), Pdu(6, 1, 0x1234));
}

// A peer that sends requests without waiting for the replies loses none, however TCP hands
// them over: several in one segment, more than one receive takes, or one cut at a segment's
// end. Each is answered once and in order.
TEST_F(ModbusTest, RequestsSentTogetherAreEachAnsweredInOrder)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetWord(kR + 200 * 16, 0x5A5A);
    // Request k (tid k + 1) and the reply PDU it gets.
    auto write_one = [](uint32_t k) { return Pdu(6, 10000 + k, 0x100 + k); };
    auto write_many = [](uint32_t k) { return WriteRegs(10300, std::vector<uint16_t>(123, static_cast<uint16_t>(k))); };
    auto read = [](uint32_t) { return Pdu(3, 10200, 1); };
    auto answer = [](const Bytes& pdu) { return pdu[0] == 16 ? Pdu(16, GetBe16(&pdu[1]), GetBe16(&pdu[3]))
                                                : pdu[0] == 3 ? Bytes {3, 2, 0x5A, 0x5A} : pdu; };
    struct Case {
        const char* name;
        std::function<Bytes(uint32_t)> pdu;
        uint32_t count;
        size_t cut;  // bytes sent first, the rest once they were taken (0: all at once)
    };
    auto big_then_small = [&](uint32_t k) { return k == 0 ? write_many(k) : write_one(k); };
    const Case cases[] = {
        {"two writes", write_one, 2, 0},
        {"reads", read, 6, 0},
        {"cut inside the second's header", write_one, 2, 12 + 3},
        {"cut after the second's header", write_one, 2, 12 + 7},
        {"cut inside the second's data", write_many, 2, 259 + 40},
        // 259 + 103 * 12 + 5 bytes: a receive ends inside a header.
        {"more than one receive takes, cut in a header", big_then_small, 106, 0},
        {"more than one receive takes", write_many, 12, 0},
    };
    uint16_t tid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream;
        std::vector<Bytes> want;
        for (uint32_t k = 0; k < c.count; ++k) {
            const Bytes pdu = c.pdu(k);
            const Bytes frame = Frame(static_cast<uint16_t>(tid + 1 + k), pdu);
            stream.insert(stream.end(), frame.begin(), frame.end());
            want.push_back(answer(pdu));
        }
        const size_t first = c.cut ? c.cut : stream.size();
        Send(fd, Bytes(stream.begin(), stream.begin() + static_cast<long>(first)));
        if (first < stream.size()) {
            Passes(3);
            Send(fd, Bytes(stream.begin() + static_cast<long>(first), stream.end()));
        }
        for (const Bytes& pdu : want) {
            const Bytes reply = Reply(fd);
            ASSERT_EQ(Tid(reply), ++tid);
            EXPECT_EQ(PduOf(reply), pdu);
        }
        Passes(3);
        EXPECT_FALSE(Readable(fd));
    }
    EXPECT_EQ(Word(kR + 1 * 16), 0x101);
    EXPECT_EQ(Word(kR + 300 * 16), 11);
    EXPECT_EQ(Word(kR + 422 * 16), 11);
}

// A request cut anywhere, its rest sent passes later, is answered once it is whole, and only
// then; the requests after it go on as before.
TEST_F(ModbusTest, RequestCutAnywhereIsAnsweredWhenItsRestArrives)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    uint16_t tid = 0;
    const Bytes requests[] = {Frame(0, Pdu(6, 10000, 0)), Frame(0, WriteRegs(10001, {0x1111, 0x2222})),
                              Frame(0, Pdu(3, 10001, 2))};
    for (const Bytes& r : requests) {
        for (size_t cut = 1; cut < r.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "function " << int(r[7]) << ", cut after " << cut);
            Bytes frame = r;
            PutBe16(frame.data(), ++tid);
            if (frame[7] == 6)
                PutBe16(&frame[10], tid);
            Send(fd, Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)));
            Passes(3);
            ASSERT_FALSE(Readable(fd));
            Send(fd, Bytes(frame.begin() + static_cast<long>(cut), frame.end()));
            const Bytes reply = Reply(fd);
            ASSERT_EQ(Tid(reply), tid);
            EXPECT_EQ(reply[7], frame[7]);
            if (frame[7] == 6) {
                EXPECT_EQ(Word(kR), tid);
            }
            if (frame[7] == 3) {
                EXPECT_EQ(PduOf(reply), (Bytes {3, 4, 0x11, 0x11, 0x22, 0x22}));
            }
        }
    }
    // In three pieces, the middle one alone inside the header.
    const Bytes frame = Frame(++tid, Pdu(6, 10000, 0xBEEF));
    for (const auto& [from, to] : {std::pair {0, 3}, std::pair {3, 5}, std::pair {5, 12}}) {
        Passes(3);
        EXPECT_FALSE(Readable(fd));
        Send(fd, Bytes(frame.begin() + from, frame.begin() + to));
    }
    EXPECT_EQ(Tid(Reply(fd)), tid);
    EXPECT_EQ(Word(kR), 0xBEEF);
}

// The protocol id plays no part: a request that names another is answered as any other,
// alone or behind another in one segment; the reply names the Modbus protocol.
TEST_F(ModbusTest, ProtocolIdOtherThanZeroIsAnswered)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Bytes other = Frame(2, Pdu(6, 10000, 0x0202));
    PutBe16(&other[2], 0x1234);
    Bytes alone = other;
    PutBe16(alone.data(), 1);
    Bytes reply = Transact(fd, alone);
    ASSERT_EQ(Tid(reply), 1);
    EXPECT_EQ(GetBe16(&reply[2]), 0);
    Bytes both = Frame(3, {7});
    both.insert(both.end(), other.begin(), other.end());
    Send(fd, both);
    EXPECT_EQ(Tid(Reply(fd)), 3);
    reply = Reply(fd);
    ASSERT_EQ(Tid(reply), 2);
    EXPECT_EQ(GetBe16(&reply[2]), 0);
    EXPECT_EQ(PduOf(reply), Pdu(6, 10000, 0x0202));
}

// A read taken with another request behind it is still answered in the pass after the one
// that took it, before the next request is taken.
TEST_F(ModbusTest, ReadSentWithTheNextRequestIsAnsweredInTheNextPass)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetWord(kR, 7);
    Bytes both = Frame(1, Pdu(3, 10000, 1));
    const Bytes write = Frame(2, Pdu(6, 10000, 9));
    both.insert(both.end(), write.begin(), write.end());
    Send(fd, both);
    ASSERT_TRUE(PassUntil([] { return ModbusConnEth[0].conn[0].rd_pending != 0; }));
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(Word(kR), 7);
    Pass();
    const Bytes reply = Reply(fd);
    EXPECT_EQ(Tid(reply), 1);
    EXPECT_EQ(PduOf(reply), (Bytes {3, 2, 0, 7}));
    EXPECT_EQ(PduOf(Reply(fd)), Pdu(6, 10000, 9));
    EXPECT_EQ(Word(kR), 9);
}

// ---- limits, exceptions and malformed frames -----------------------------------------------

struct ExceptionCase {
    const char* name;
    Bytes pdu;
    uint8_t code;
};

TEST_F(ModbusTest, ExceptionsAndNothingWrittenOnAnyError)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const ExceptionCase cases[] = {
        {"function 8", Pdu(8, 0, 0), 1},
        {"function 0", {0}, 1},
        {"function 17", Pdu(17, 0, 1), 1},
        {"function 43", {43, 14, 1, 0}, 1},
        {"function 9", Pdu(9, 0, 1), 1},
        {"inputs at 3999", Pdu(2, 3999, 1), 2},
        {"inputs at 3256", Pdu(2, 3256, 1), 2},
        {"holding 2995 x10", WriteRegs(2995, std::vector<uint16_t>(10, 7)), 2},
        {"holding read 2995 x10", Pdu(3, 2995, 10), 2},
        {"coil 9256", Pdu(5, 9256, 0xFF00), 2},
        {"coils past %QG", WriteCoils(9250, 8, {0xFF}), 2},
        {"input registers at 512", Pdu(4, 512, 1), 2},
        {"holding 6032", Pdu(6, 6032, 1), 2},
        {"holding 20240", Pdu(3, 20240, 1), 2},
        {"read coils 0", Pdu(1, 0, 0), 3},
        {"read coils 2001", Pdu(1, 0, 2001), 3},
        {"read inputs 2001", Pdu(2, 0, 2001), 3},
        {"read holding 0", Pdu(3, 0, 0), 3},
        {"read holding 126", Pdu(3, 10000, 126), 3},
        {"read input registers 126", Pdu(4, 0, 126), 3},
        {"write coils 0", WriteCoils(0, 0, {}), 3},
        {"write coils 1969", WriteCoils(0, 1969, Bytes(247, 0xFF)), 3},
        {"write registers 0", WriteRegs(10000, {}), 3},
        {"write registers 124", WriteRegs(10000, std::vector<uint16_t>(124, 1)), 3},
        {"coil byte count short", [] { Bytes p = WriteCoils(0, 10, {0xFF, 0xFF}); p[5] = 1; p.pop_back(); return p; }(), 3},
        {"coil byte count long", [] { Bytes p = WriteCoils(0, 10, {0xFF, 0xFF, 0xFF}); return p; }(), 3},
        {"register byte count odd", [] { Bytes p = WriteRegs(10000, {1, 2}); p[5] = 3; p.pop_back(); return p; }(), 3},
        {"register data missing", [] { Bytes p = WriteRegs(10000, {1, 2}); p.resize(p.size() - 2); return p; }(), 3},
        {"coil data missing", [] { Bytes p = WriteCoils(0, 16, {0xFF, 0xFF}); p.pop_back(); return p; }(), 3},
        {"read without quantity", {3, 0, 0}, 3},
        {"single register without value", {6, 0, 0, 0x12}, 3},
        {"single coil without value", {5, 0}, 3},
        {"write registers without byte count", Pdu(16, 10000, 1), 3},
    };
    std::vector<uint8_t> before(plc_reg, plc_reg + PLC_REG_SIZE);
    uint16_t tid = 100;
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes reply = Transact(fd, Frame(tid, c.pdu, 0x21));
        ASSERT_EQ(reply.size(), 9u);
        EXPECT_EQ(Tid(reply), tid++);
        EXPECT_EQ(GetBe16(&reply[2]), 0);
        EXPECT_EQ(GetBe16(&reply[4]), 3);
        EXPECT_EQ(reply[6], 0x21);
        EXPECT_EQ(reply[7], c.pdu[0] | 0x80);
        EXPECT_EQ(reply[8], c.code);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), plc_reg));
    }
}

// The largest requests the protocol allows are served whole.
TEST_F(ModbusTest, QuantitiesAtTheProtocolLimitsAreServed)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Bytes reply = Transact(fd, Frame(1, Pdu(1, 0, 2000)));
    ASSERT_EQ(reply.size(), 9u + 250u);
    EXPECT_EQ(reply[8], 250);
    reply = Transact(fd, Frame(2, Pdu(3, 10000, 125)));
    ASSERT_EQ(reply.size(), 9u + 250u);
    reply = Transact(fd, Frame(3, Pdu(4, 0, 125)));
    ASSERT_EQ(reply.size(), 9u + 250u);
    reply = Transact(fd, Frame(4, WriteCoils(0, 1968, Bytes(246, 0xA5))));
    EXPECT_EQ(PduOf(reply), Pdu(15, 0, 1968));
    EXPECT_TRUE(Bit(kQ));
    EXPECT_FALSE(Bit(kQ + 1));
    EXPECT_TRUE(Bit(kQ + 1967));
    std::vector<uint16_t> values(123);
    for (size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<uint16_t>(0x100 + k);
    reply = Transact(fd, Frame(5, WriteRegs(10000, values)));
    EXPECT_EQ(PduOf(reply), Pdu(16, 10000, 123));
    EXPECT_EQ(Word(kR), 0x100);
    EXPECT_EQ(Word(kR + 122 * 16), 0x100 + 122);
    EXPECT_EQ(Word(kR + 123 * 16), 0);
}

// A request beyond the protocol's limits that the request buffer still holds (function 16 with
// 127 registers, and a frame as long as the buffer) is refused whole: the writes its data hides
// are never carried out, and the request after it is answered.
TEST_F(ModbusTest, ARequestBeyondTheLimitsIsRefusedWithTheWritesItsDataHides)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const Bytes hidden = Frame(66, Pdu(6, 10000, 0x6666));
    uint16_t tid = 1;
    for (const size_t length : {size_t {261}, size_t {MODBUS_REQUEST_BYTES - 6}}) {
        SCOPED_TRACE(length);
        Bytes pdu = Pdu(16, 10000, 127);
        pdu.push_back(254);
        while (pdu.size() < length - 1)
            pdu.insert(pdu.end(), hidden.begin(), hidden.end());
        pdu.resize(length - 1);
        Bytes stream = Frame(tid, pdu);
        const Bytes next = Frame(static_cast<uint16_t>(tid + 1), {7});
        stream.insert(stream.end(), next.begin(), next.end());
        Send(fd, stream);
        Bytes reply = Reply(fd);
        EXPECT_EQ(Tid(reply), tid);
        EXPECT_EQ(PduOf(reply), (Bytes {0x90, 3}));
        reply = Reply(fd);
        EXPECT_EQ(Tid(reply), tid + 1);
        EXPECT_EQ(PduOf(reply), (Bytes {7, 0}));
        EXPECT_EQ(Word(kR), 0);
        tid = static_cast<uint16_t>(tid + 2);
    }
    Passes(3);
    EXPECT_FALSE(Readable(fd));
}

// Frames without an answerable function code, or shorter than their MBAP length says, get no
// reply and change nothing; the connection goes on serving.
TEST_F(ModbusTest, MalformedFramesAreDroppedWithoutReply)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    // The write with the given MBAP length, followed by filler up to the end that length announces.
    auto with_length = [](Bytes f, uint16_t length) {
        PutBe16(&f[4], length);
        f.resize(6 + size_t {length}, 0xEE);
        return f;
    };
    const Bytes write = Frame(1, Pdu(6, 10000, 0x1234));
    const Bytes frames[] = {
        {0, 1, 0, 0, 0, 0},                   // MBAP alone, length 0
        {0, 1, 0, 0, 0, 1, 0x11},             // unit id only
        with_length(write, 0xFFFF),           // longer than any request
        with_length(write, MODBUS_REQUEST_BYTES - 5),  // longer than the request buffer
    };
    std::vector<uint8_t> before(plc_reg, plc_reg + PLC_REG_SIZE);
    uint16_t tid = 500;
    for (const Bytes& f : frames) {
        SCOPED_TRACE(tid);
        Send(fd, f);
        Passes(3);
        EXPECT_FALSE(Readable(fd));
        // The next good request is the next one answered: no reply was owed to the bad frame.
        const Bytes reply = Transact(fd, Frame(tid, {7}));
        EXPECT_EQ(Tid(reply), tid++);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), plc_reg));
    }
    // Bytes after the MBAP length are not part of the request: they start the next one.
    Bytes longer = Frame(tid, Pdu(6, 10000, 0x4321));
    const Bytes next = Frame(++tid, {7});
    longer.insert(longer.end(), next.begin(), next.begin() + 2);
    EXPECT_EQ(PduOf(Transact(fd, longer)), Pdu(6, 10000, 0x4321));
    EXPECT_EQ(Word(kR), 0x4321);
    Passes(3);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(Tid(Transact(fd, Bytes(next.begin() + 2, next.end()))), tid);
    // Nor are they data: register values beyond the MBAP length leave the byte count unmet.
    Bytes cut = Frame(++tid, WriteRegs(10000, {1, 2}));
    PutBe16(&cut[4], static_cast<uint16_t>(GetBe16(&cut[4]) - 2));
    EXPECT_EQ(PduOf(Transact(fd, cut)), (Bytes {0x90, 3}));
    EXPECT_EQ(Word(kR), 0x4321);
}

// A frame the server does not take is passed over to the end its head announced, however the
// stream is cut: a write inside its bytes never runs, and the requests after its end are
// answered, also those that came in the same segment as a head without a function code.
TEST_F(ModbusTest, AFrameNotTakenIsSkippedToItsAnnouncedEnd)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    // Length 2000: a whole write of R1 at byte 1500 of the stream, where the first segment ends.
    Bytes over = Frame(1, {3});
    PutBe16(&over[4], 2000);
    over.resize(1500, 0xEE);
    const Bytes hidden = Frame(66, Pdu(6, 10000, 0x6666));
    over.insert(over.end(), hidden.begin(), hidden.end());
    over.resize(6 + 2000, 0xEE);
    Send(fd, Bytes(over.begin(), over.begin() + 1500));
    Passes(3);
    Send(fd, Bytes(over.begin() + 1500, over.end()));
    Bytes reply = Transact(fd, Frame(2, Pdu(6, 10000, 0x1111)));
    EXPECT_EQ(Tid(reply), 2);
    EXPECT_EQ(Word(kR), 0x1111);

    // Heads of length 0 and 1, each followed by a request in the same segment.
    Bytes segment = {0, 3, 0, 0, 0, 0};
    for (const Bytes& b : {Frame(4, {7}), Bytes {0, 5, 0, 0, 0, 1, 0x11}, Frame(6, {7})})
        segment.insert(segment.end(), b.begin(), b.end());
    Send(fd, segment);
    reply = Reply(fd);
    EXPECT_EQ(Tid(reply), 4);
    EXPECT_EQ(PduOf(reply), (Bytes {7, 0}));
    reply = Reply(fd);
    EXPECT_EQ(Tid(reply), 6);
    EXPECT_EQ(PduOf(reply), (Bytes {7, 0}));
    Passes(3);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(Word(kR), 0x1111);
}

// A read whose reply finds the connection not writable stays owed; the client's next request
// waits until it went out, so every request is answered once and in order.
TEST_F(ModbusTest, OwedReplyIsNotLostToTheNextRequest)
{
    Start();
    const int fd = Track(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 2048;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in a = Server();
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(PassUntil([] { return Modbus_Conn_Cnt(0) == 1; }));
    const ModbusConnection& c = ModbusConnEth[0].conn[0];
    ASSERT_EQ(c.sock.nx_tcp_socket_state, NX_TCP_ESTABLISHED);
    // Small buffers on both ends make the connection stop taking replies after a few.
    setsockopt(c.sock.nx_tcp_socket_accepted_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    uint16_t tid = 0;
    while (tid < 1000 && !c.rd_pending) {
        Send(fd, Frame(++tid, Pdu(3, 10000, 125)));
        Passes(2);
    }
    ASSERT_TRUE(c.rd_pending) << "the connection never filled up";
    Send(fd, Frame(++tid, Pdu(3, 10000, 125)));
    Passes(3);

    for (uint16_t want = 1; want <= tid; ++want) {
        const Bytes reply = Reply(fd);
        ASSERT_EQ(Tid(reply), want);
        ASSERT_EQ(reply.size(), 9u + 250u);
    }
    Passes(3);
    EXPECT_FALSE(Readable(fd));
}

TEST_F(ModbusTest, WriteInhibitRefusesWritesButNotReads)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetBit(kInhibitBit, true);
    std::vector<uint8_t> before(plc_reg, plc_reg + PLC_REG_SIZE);
    const Bytes writes[] = {Pdu(5, 9000, 0xFF00), Pdu(6, 0, 1), WriteCoils(0, 3, {7}), WriteRegs(10000, {1})};
    uint16_t tid = 1;
    for (const Bytes& w : writes) {
        const Bytes reply = Transact(fd, Frame(tid++, w));
        EXPECT_EQ(PduOf(reply), (Bytes {static_cast<uint8_t>(w[0] | 0x80), 1}));
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), plc_reg));
    EXPECT_EQ(PduOf(Transact(fd, Frame(tid++, Pdu(1, 9000, 1)))), (Bytes {1, 1, 0}));

    SetBit(kInhibitBit, false);
    EXPECT_EQ(PduOf(Transact(fd, Frame(tid++, Pdu(5, 9000, 0xFF00)))), Pdu(5, 9000, 0xFF00));
    EXPECT_TRUE(Bit(kQG));
}

// With an IEC application marked loaded but no variable database behind it, IEC addresses are
// refused and nothing is written.
TEST_F(ModbusTest, IecModeWithoutDatabaseRefusesAddresses)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    const uint32_t words[8] = {0xC4000000u, 0xC4000100u, 0xC0000000u, 0xC0000100u, 16, 16, 16, 16};
    std::copy(words, words + 8, EnterIecMode().map);
    std::vector<uint8_t> before(plc_reg, plc_reg + PLC_REG_SIZE);
    EXPECT_EQ(PduOf(Transact(fd, Frame(1, Pdu(6, 0, 1)))), (Bytes {0x86, 2}));
    EXPECT_EQ(PduOf(Transact(fd, Frame(2, Pdu(3, 0, 1)))), (Bytes {0x83, 2}));
    EXPECT_EQ(PduOf(Transact(fd, Frame(3, Pdu(3, 16, 1)))), (Bytes {0x83, 2}));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), plc_reg));
}

// In IEC mode the IEC copy's write-inhibit reference counts only when it names a variable;
// otherwise (0xFFFFFFFF, or a register reference) the register copy's bit inhibits. The inhibit is
// checked before the address, so an inhibited write answers 1 even where no variable is mapped.
TEST_F(ModbusTest, IecModeTakesTheRegisterInhibitUnlessTheIecOneIsAToken)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    SetBit(kInhibitBit, true);
    DprModbusIec& iec = EnterIecMode();
    struct Case {
        uint32_t iec_inhibit;
        uint8_t code;
    };
    const Case cases[] = {{0xFFFFFFFFu, 1}, {0x3801, 1}, {0, 1}, {0xC4000000u, 2}};
    uint16_t tid = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.iec_inhibit);
        iec.write_inhibit = c.iec_inhibit;
        EXPECT_EQ(PduOf(Transact(fd, Frame(tid++, Pdu(6, 0, 1)))), (Bytes {0x86, c.code}));
    }
}

// ---- connections ---------------------------------------------------------------------------

TEST_F(ModbusTest, SixteenConnectionsServedTheSeventeenthWaitsForAFreeRecord)
{
    Start();
    Passes(MODBUS_CONNECTIONS);  // one more record listens each pass
    std::vector<int> clients;
    for (int k = 0; k < MODBUS_CONNECTIONS; ++k) {
        clients.push_back(Connect());
        ASSERT_GE(clients.back(), 0) << k;
    }
    EXPECT_EQ(Modbus_Conn_Cnt(0), 16u);
    for (int k = 0; k < MODBUS_CONNECTIONS; ++k)
        EXPECT_EQ(Tid(Transact(clients[k], Frame(static_cast<uint16_t>(k), {7}))), k);

    const int extra = Connect(false);
    ASSERT_GE(extra, 0);  // the system completes the handshake; no record takes it
    Send(extra, Frame(77, {7}));
    Passes(20);
    EXPECT_FALSE(Readable(extra));
    EXPECT_EQ(Modbus_Conn_Cnt(0), 16u);

    Close(clients[0]);
    EXPECT_EQ(Tid(Reply(extra)), 77);
    EXPECT_EQ(Modbus_Conn_Cnt(0), 16u);
    EXPECT_EQ(Tid(Transact(clients[15], Frame(78, {7}))), 78);
}

// A full server gives way to a newcomer: the connection that has sent nothing for the longest,
// beyond the grace, is closed for it; one that spoke within the grace is kept.
TEST_F(ModbusTest, FullServerGivesWayToANewcomerAtTheCostOfTheLongestSilent)
{
    Start();
    Passes(MODBUS_CONNECTIONS);
    std::vector<int> clients;
    for (int k = 0; k < MODBUS_CONNECTIONS; ++k) {
        clients.push_back(Connect());
        ASSERT_GE(clients.back(), 0) << k;
        FakeClock::AdvanceMs(10);
    }
    // Client 0 connected first but spoke last: client 1 has been silent longest.
    EXPECT_EQ(Tid(Transact(clients[0], Frame(1, {7}))), 1);
    const int early = Connect(false);
    ASSERT_GE(early, 0);
    Send(early, Frame(2, {7}));
    Passes(20);
    EXPECT_FALSE(Readable(early)) << "every connection spoke or came within the grace";
    EXPECT_EQ(Modbus_Conn_Cnt(0), 16u);

    FakeClock::AdvanceMs(NX_GIVE_WAY_MS);
    EXPECT_EQ(Tid(Reply(early)), 2);
    EXPECT_TRUE(ClosedWithoutReply(clients[1]));
    EXPECT_EQ(Modbus_Conn_Cnt(0), 16u);
    for (int k : {0, 2, 15})
        EXPECT_EQ(Tid(Transact(clients[k], Frame(static_cast<uint16_t>(10 + k), {7}))), 10 + k);

    // Next in line: client 3, silent since it came; those that just spoke stay.
    const int later = Connect(false);
    ASSERT_GE(later, 0);
    EXPECT_EQ(Tid(Transact(later, Frame(3, {7}))), 3);
    EXPECT_TRUE(ClosedWithoutReply(clients[3]));
    for (int k : {0, 2, 4, 15})
        EXPECT_EQ(Tid(Transact(clients[k], Frame(static_cast<uint16_t>(20 + k), {7}))), 20 + k);
}

TEST_F(ModbusTest, IdleConnectionClosesAfterSixtySeconds)
{
    Start();
    const int idle = Connect();
    ASSERT_GE(idle, 0);
    FakeClock::AdvanceMs(MODBUS_IDLE_MS);
    Passes(2);
    EXPECT_EQ(Modbus_Conn_Cnt(0), 1u);
    FakeClock::AdvanceMs(1);
    Pass();
    EXPECT_EQ(Modbus_Conn_Cnt(0), 0u);
    EXPECT_TRUE(ClosedWithoutReply(idle));

    // Every request starts the minute again.
    const int busy = Connect();
    ASSERT_GE(busy, 0);
    FakeClock::AdvanceMs(50000);
    EXPECT_EQ(Tid(Transact(busy, Frame(1, {7}))), 1);
    FakeClock::AdvanceMs(50000);
    Passes(2);
    EXPECT_EQ(Modbus_Conn_Cnt(0), 1u);
    EXPECT_EQ(Tid(Transact(busy, Frame(2, {7}))), 2);
}

TEST_F(ModbusTest, ClientsStayConnectedAcrossTheJumpsOfTheTimeBase)
{
    // The time base reads negative as a signed value from its half on, and wraps to 0 after it;
    // a client served a second before either must not look idle for weeks a second after it.
    const uint32_t kSecondTicks = 10000;
    Start();
    for (uint32_t jump : {0x80000000u, 0u}) {
        SCOPED_TRACE(jump);
        FakeClock::AdvanceTicks(static_cast<uint32_t>(jump - kSecondTicks - FPGA_GetFrt()));
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Tid(Transact(fd, Frame(1, {7}))), 1);
        FakeClock::AdvanceMs(2000);
        Passes(2);
        EXPECT_EQ(Modbus_Conn_Cnt(0), 1u);
        EXPECT_EQ(Tid(Transact(fd, Frame(2, {7}))), 2);
        Close(fd);
        ASSERT_TRUE(PassUntil([] { return Modbus_Conn_Cnt(0) == 0; }));
    }
}

TEST_F(ModbusTest, SilentPeerDoesNotStallThePasses)
{
    Start();
    const int silent = Connect();
    ASSERT_GE(silent, 0);
    const int busy = Connect();
    ASSERT_GE(busy, 0);
    const auto start = std::chrono::steady_clock::now();
    for (uint16_t tid = 1; tid <= 50; ++tid)
        ASSERT_EQ(Tid(Transact(busy, Frame(tid, Pdu(3, 10000, 4)))), tid);
    Passes(200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(Modbus_Conn_Cnt(0), 2u);
}

TEST_F(ModbusTest, PeerHangUpFreesItsRecord)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Close(fd);
    EXPECT_TRUE(PassUntil([] { return Modbus_Conn_Cnt(0) == 0; }));
}

// ---- run mode, stop and restart ------------------------------------------------------------

TEST_F(ModbusTest, OutOfRunModeThePortClosesAndOwedReadsAreDropped)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, Frame(1, Pdu(3, 0, 1)));
    Pass();  // the read is now owed
    SetRun(false);
    Pass();
    EXPECT_TRUE(ClosedWithoutReply(fd));
    EXPECT_EQ(Modbus_Conn_Cnt(0), 0u);
    EXPECT_LT(Connect(false), 0);
    EXPECT_EQ(errno, ECONNREFUSED);

    SetRun(true);
    Pass();
    const int again = Connect();
    ASSERT_GE(again, 0);
    EXPECT_EQ(Tid(Transact(again, Frame(2, {7}))), 2);
}

TEST_F(ModbusTest, ModbusDisabledDiscardsRequests)
{
    Dpr_Configuration[0].options = 0;
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Send(fd, Frame(1, Pdu(6, 10000, 0x9999)));
    Passes(10);
    EXPECT_FALSE(Readable(fd));
    EXPECT_EQ(Word(kR), 0);
}

TEST_F(ModbusTest, StopClosesEverythingAndInitServesAgain)
{
    Start();
    const int fd = Connect();
    ASSERT_GE(fd, 0);
    Modbus_Stop(0);
    EXPECT_LT(Connect(false), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_TRUE(ClosedWithoutReply(fd));
    ASSERT_EQ(Modbus_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), 0u);
    const int again = Connect();
    ASSERT_GE(again, 0);
    EXPECT_EQ(Tid(Transact(again, Frame(3, {7}))), 3);
}

// ---- UDP -----------------------------------------------------------------------------------

class ModbusUdpTest : public ModbusTest {
protected:
    int Client()
    {
        const int fd = Track(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in local {};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        return fd;
    }
    static void SendTo(int fd, const Bytes& b)
    {
        const sockaddr_in a = Server();
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(b.size()));
    }
    static Bytes Datagram(int fd)
    {
        Bytes got;
        PassUntil([&] {
            uint8_t buf[600];
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                got.assign(buf, buf + n);
            return n > 0;
        });
        return got;
    }
};

TEST_F(ModbusUdpTest, AnswersEachSender)
{
    Start(true);
    EXPECT_EQ(Modbus_Conn_Cnt(0), 1u);
    const int a = Client(), b = Client();
    SetWord(kR, 0x1111);
    SendTo(a, Frame(1, Pdu(3, 10000, 1)));
    SendTo(b, Frame(2, Pdu(6, 10000, 0x2222)));
    const Bytes ra = Datagram(a), rb = Datagram(b);
    EXPECT_EQ(Tid(ra), 1);
    EXPECT_EQ(PduOf(ra), (Bytes {3, 2, 0x11, 0x11}));
    EXPECT_EQ(Tid(rb), 2);
    EXPECT_EQ(PduOf(rb), Pdu(6, 10000, 0x2222));
    EXPECT_EQ(Word(kR), 0x2222);
    Passes(5);
    EXPECT_FALSE(Readable(a));

    SendTo(b, Frame(3, Pdu(9, 0, 0)));
    EXPECT_EQ(PduOf(Datagram(b)), (Bytes {0x89, 1}));
}

// A datagram is one request: a second one behind the first is neither executed nor answered;
// the protocol id plays no part.
TEST_F(ModbusUdpTest, OneRequestPerDatagram)
{
    Start(true);
    const int a = Client();
    Bytes two = Frame(1, Pdu(6, 10000, 0x1111));
    const Bytes second = Frame(2, Pdu(6, 10001, 0x2222));
    two.insert(two.end(), second.begin(), second.end());
    SendTo(a, two);
    const Bytes reply = Datagram(a);
    EXPECT_EQ(Tid(reply), 1);
    EXPECT_EQ(reply.size(), 12u);
    Passes(5);
    EXPECT_FALSE(Readable(a));
    EXPECT_EQ(Word(kR), 0x1111);
    EXPECT_EQ(Word(kR + 16), 0);

    Bytes other = Frame(3, Pdu(6, 10000, 0x3333));
    PutBe16(&other[2], 0x1234);
    SendTo(a, other);
    const Bytes answered = Datagram(a);
    EXPECT_EQ(Tid(answered), 3);
    EXPECT_EQ(GetBe16(&answered[2]), 0);
    EXPECT_EQ(Word(kR), 0x3333);
    SendTo(a, Frame(4, Pdu(3, 10000, 1)));
    EXPECT_EQ(PduOf(Datagram(a)), (Bytes {3, 2, 0x33, 0x33}));
}

TEST_F(ModbusUdpTest, OutOfRunModeNothingIsAnswered)
{
    Start(true);
    const int a = Client();
    SendTo(a, Frame(1, Pdu(3, 10000, 1)));
    Pass();  // the read is now owed
    SetRun(false);
    Pass();
    SendTo(a, Frame(4, Pdu(6, 10000, 5)));
    Passes(10);
    EXPECT_FALSE(Readable(a));
    EXPECT_EQ(Word(kR), 0);

    SetRun(true);
    Pass();
    SendTo(a, Frame(2, Pdu(6, 10000, 6)));
    const Bytes reply = Datagram(a);
    EXPECT_EQ(Tid(reply), 2);
    EXPECT_EQ(Word(kR), 6);
}

}  // namespace
