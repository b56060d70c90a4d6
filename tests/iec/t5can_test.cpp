// The application's CAN ports on the simulated bus of the test's board root: packed signals of
// every kind in both byte orders, scheduling, application messages, a bus that refuses writes,
// two controllers on one bus, and the definition checks of the build.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "core/util.h"
#include "board/board_can.h"
#include "iec/comm/t5can.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;
using Bytes = std::vector<uint8_t>;

// Another station on can0 of the board root.
struct Peer {
    int fd = Board_CanSocket();
    Peer()
    {
        Board_CanNonBlocking(fd);
        Board_CanBind(fd, "can0");
    }
    ~Peer() { Board_CanClose(fd); }
    void Send(uint32_t id, const Bytes& data)
    {
        BoardCanFrame f{};
        f.can_id = id;
        f.len = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), f.data);
        // A station waits while the bus carries its earlier frames.
        long r = -1;
        for (int i = 0; i < 1000 && (r = Board_CanWrite(fd, &f)) != static_cast<long>(sizeof f) && errno == ENOBUFS; ++i)
            FakeClock::AdvanceMs(1);
        ASSERT_EQ(r, static_cast<long>(sizeof f));
    }
    // The frames on hand: the simulated bus hands a frame over within the sender's write.
    std::vector<BoardCanFrame> Drain()
    {
        std::vector<BoardCanFrame> out;
        BoardCanFrame f;
        while (Board_CanRead(fd, &f) == static_cast<long>(sizeof f))
            out.push_back(f);
        return out;
    }
    // Frames until `n` have come or the bound has passed.
    std::vector<BoardCanFrame> Take(size_t n)
    {
        std::vector<BoardCanFrame> out;
        BoardCanFrame f;
        for (int i = 0; i < 2000 && out.size() < n; ++i) {
            while (Board_CanRead(fd, &f) == static_cast<long>(sizeof f))
                out.push_back(f);
            if (out.size() < n)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }
};

// Cycles 1 ms apart from `tick` on, each with the I/O exchange the runtime runs before it; the
// bus gets time for a few frames between cycles.
void Step(App& app, int n, uint32_t tick = 1000)
{
    for (int i = 0; i < n; ++i) {
        FakeClock::AdvanceMs(5);
        T5VM_FullIOExchangeEx(app.db(), tick + i);
        app.Cycle(tick + i);
    }
}

Bytes Data(const BoardCanFrame& f) { return Bytes(f.data, f.data + f.len); }

struct Bus {
    ScratchRoot root;
    Bus()
    {
        unsetenv("PLC_CAN_BUS");
        Board_SetClock(FakeClock::Now);
    }
};

// Every value kind of signal in both byte orders, a receive message of each identifier form.
constexpr const char* kSignals = R"(
.app CANSIG
.var INT ri_lsb
.var INT ri_msb
.var DINT rd_msb4
.var BOOL rb_on
.var BOOL rb_off
.var DINT rs_sint
.var USINT rbits_lsb
.var USINT rbits_msb
.var USINT rbits_top
.var DINT r19
.var REAL rscaled
.var DINT rnever = 99
.var DINT r19never = 77
.var INT rlocked = 5
.var LINT rlint
.var BOOL got1
.var BOOL gotport
.var BOOL got2
.var BOOL gotremote
.var DINT reff
.var INT si_lsb = 0x1234
.var INT si_msb = 0x1234
.var BOOL sb = TRUE
.var USINT sbits_lsb = 42
.var USINT sbits_msb = 5
.var REAL sscaled = 7.0
.var UDINT s19 = 0x51234
.var DINT sd_msb4 = 0x01020304
.var DINT slen = 3
.var BOOL sreq
.var BOOL sreqr
.var DINT errors
.canplaces 2
.canport CAN0
.canrcv r1 CAN0 0x101 8
.canrcv r3 CAN0 0x105 0 rtr
.canrcv r2 CAN0 0x200 4 eff
.cansnd s1 CAN0 0x301 8 1 period 5000
.cansnd s2 CAN0 0x302 8 1 period 5000 eff data 0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF,0xFF
.cansnd s3 CAN0 0x303 8 2 data 1,2,3,4,5,6,7,8
.cansnd s4 CAN0 0x304 0 2 rtr
.cansig r1 rbytes 0 ri_lsb len 2
.cansig r1 rbytes 0 ri_msb len 2 msb
.cansig r1 rbytes 0 rd_msb4 len 4 msb
.cansig r1 rbytes 3 rb_on mask 0x80
.cansig r1 rbytes 3 rb_off mask 0x02
.cansig r1 rbytes 3 rs_sint len 1 cantype SINT
.cansig r1 rbits 4 rbits_lsb mask 0x10 len 6
.cansig r1 rbits 4 rbits_msb mask 0x10 len 6 msb
.cansig r1 rbits 6 rbits_top len 4 msb
.cansig r1 r19 0 r19
.cansig r1 rbytes 7 rscaled len 1 cantype USINT scale 2 1
.cansig r1 rbytes 6 rnever len 4
.cansig r1 r19 6 r19never
.cansig r1 rbytes 0 rlocked len 2
.cansig r1 rbytes 0 rlint len 8
.cansig r1 received 0 got1
.cansig r1 portreceived 0 gotport
.cansig r2 received 0 got2
.cansig r3 received 0 gotremote
.cansig r2 rbytes 0 reff len 4
.cansig s1 sbytes 0 si_lsb len 2
.cansig s1 sbytes 2 si_msb len 2 msb
.cansig s1 sbytes 4 sb mask 0x01
.cansig s1 sbits 4 sbits_lsb mask 0x10 len 6
.cansig s1 sbits 5 sbits_msb mask 0x10 len 3 msb
.cansig s1 sbytes 6 sscaled len 2 cantype INT scale 2 1
.cansig s2 s19 0 s19
.cansig s2 sbytes 3 sd_msb4 len 4 msb
.cansig s3 length 0 slen
.cansig s3 request 0 sreq
.cansig s4 request 0 sreqr
.cansig s1 errors 0 errors
.program main
    END
)";

TEST(CanPorts, SignalsOfEveryKindInBothByteOrders)
{
    Bus bus;
    Peer peer;
    App app(kSignals);
    ASSERT_EQ(app.Build(), 0);
    T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index("rlocked")] |= T5LOCK_DATA16;
    peer.Send(0x101, {0x34, 0x12, 0xE5, 0x81, 0xA5, 0x5A, 0xC7, 0x0F});
    peer.Send(BOARD_CAN_EFF | 0x200, {0x78, 0x56, 0x34, 0x12});
    Step(app, 1);

    EXPECT_EQ(app.Int("ri_lsb"), 0x1234);
    EXPECT_EQ(app.Int("ri_msb"), 0x3412);
    EXPECT_EQ(app.Udint("rd_msb4"), 0x3412E581u);
    EXPECT_EQ(app.Byte("rb_on"), 1);
    EXPECT_EQ(app.Byte("rb_off"), 0);
    EXPECT_EQ(app.Dint("rs_sint"), -127);
    EXPECT_EQ(app.Byte("rbits_lsb"), 42);  // bits 4-7 of byte 4, then bits 0-1 of byte 5
    EXPECT_EQ(app.Byte("rbits_msb"), 21);  // from bit 3 of byte 4 down into byte 5
    EXPECT_EQ(app.Byte("rbits_top"), 12);  // no mask: from bit 7
    EXPECT_EQ(app.Dint("r19"), 0x71234);
    EXPECT_FLOAT_EQ(app.Real("rscaled"), 7.0f);
    EXPECT_EQ(app.Dint("rnever"), 99);
    EXPECT_EQ(app.Dint("r19never"), 77);
    EXPECT_EQ(app.Int("rlocked"), 5);
    EXPECT_EQ(app.Ulint("rlint"), 0x0FC75AA581E51234ull);
    EXPECT_EQ(app.Byte("got1"), 1);
    EXPECT_EQ(app.Byte("gotport"), 1);
    EXPECT_EQ(app.Byte("got2"), 1);
    EXPECT_EQ(app.Byte("gotremote"), 0);
    EXPECT_EQ(app.Dint("reff"), 0x12345678);

    // Both cyclic messages go out at the first exchange; the on-request ones wait for their request.
    std::vector<BoardCanFrame> out = peer.Take(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].can_id, 0x301u);
    EXPECT_EQ(Data(out[0]), (Bytes{0x34, 0x12, 0x12, 0x34, 0xA1, 0x0A, 0x0F, 0x00}));
    EXPECT_EQ(out[1].can_id, BOARD_CAN_EFF | 0x302);
    EXPECT_EQ(Data(out[1]), (Bytes{0x34, 0x12, 0xBF, 0x01, 0x02, 0x03, 0x04, 0xFF}));

    // A short frame updates its own bytes only; a remote request reaches its message.
    peer.Send(0x101, {0x78, 0x56});
    peer.Send(BOARD_CAN_RTR | 0x105, {});
    app.SetByte("sreq", 1);
    app.SetByte("sreqr", 1);
    Step(app, 1, 2000);
    EXPECT_EQ(app.Int("ri_lsb"), 0x5678);
    EXPECT_EQ(app.Udint("rd_msb4"), 0x7856E581u);
    EXPECT_EQ(app.Byte("got2"), 0);
    EXPECT_EQ(app.Byte("gotremote"), 1);
    EXPECT_EQ(app.Byte("sreq"), 0);
    out = peer.Take(2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].can_id, 0x303u);
    EXPECT_EQ(Data(out[0]), (Bytes{1, 2, 3}));
    EXPECT_EQ(out[1].can_id, BOARD_CAN_RTR | 0x304);
    EXPECT_EQ(out[1].len, 0);
    EXPECT_EQ(app.Dint("errors"), 0);

    // Without a frame the received statuses drop back.
    Step(app, 1, 3000);
    EXPECT_EQ(app.Byte("got1"), 0);
    EXPECT_EQ(app.Byte("gotport"), 0);
}

constexpr const char* kAppMessages = R"(
.app CANAPPMSG
.class CANRCVMSG number 55
.instance rx CANRCVMSG std
.var STRING(8) port = "can0"
.var STRING(8) other = "can7"
.var STRING(8) first = ""
.var STRING(8) second = "2"
.var USINT buf[8]
.var USINT small[4]
.var USINT out[8] = [0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88]
.var DINT id = 0x7FF
.var DINT len = 3
.var DINT len9 = 9
.var BOOL flag
.var BOOL sent
.var BOOL sent9
.var BOOL sentother
.var BOOL sentsecond
.var BOOL got
.var DINT gotid
.var DINT gotlen
.var BOOL gotsmall
.canplaces 2
.canport can0
.canport vcan1
.program main
    STF 199, [sent, first, id, len, out, #8, flag]
    STF 199, [sent9, port, id, len9, out, #8, flag]
    STF 199, [sentother, other, id, len, out, #8, flag]
    STF 199, [sentsecond, second, id, len, out, #8, flag]
    CALLFB 1, [port, buf, #8, got, gotid, gotlen]
    END
)";

TEST(CanPorts, ApplicationMessagesTakeUndeclaredFramesAndCansndQueues)
{
    Bus bus;
    Peer peer;
    App app(kAppMessages);
    ASSERT_EQ(app.Build(), 0);
    // Three undeclared frames for two places: the third is dropped.
    peer.Send(0x555, {0xA, 0xB, 0xC});
    peer.Send(BOARD_CAN_EFF | 0x1234567, {1, 2, 3, 4, 5, 6, 7, 8});
    peer.Send(0x556, {9});
    Step(app, 1);
    ASSERT_FALSE(app.Stopped());
    EXPECT_EQ(app.Byte("sent"), 1);
    EXPECT_EQ(app.Byte("sent9"), 0);
    EXPECT_EQ(app.Byte("sentother"), 0);
    EXPECT_EQ(app.Byte("sentsecond"), 1);  // the second port by number: not a CAN interface
    EXPECT_EQ(app.Byte("got"), 1);
    EXPECT_EQ(app.Dint("gotid"), 0x555);
    EXPECT_EQ(app.Dint("gotlen"), 8);
    EXPECT_EQ(app.Byte("buf[0]"), 0xA);
    EXPECT_EQ(app.Byte("buf[2]"), 0xC);
    EXPECT_EQ(app.Byte("buf[3]"), 0);
    Step(app, 1, 2000);
    EXPECT_EQ(app.Byte("got"), 1);
    EXPECT_EQ(app.Udint("gotid"), BOARD_CAN_EFF | 0x1234567);
    Step(app, 1, 3000);
    EXPECT_EQ(app.Byte("got"), 0);
    EXPECT_EQ(app.Dint("gotid"), 0);

    const std::vector<BoardCanFrame> out = peer.Take(2);
    ASSERT_EQ(out.size(), 2u);  // the messages queued in the first two cycles
    EXPECT_EQ(out[0].can_id, 0x7FFu);
    EXPECT_EQ(Data(out[0]), (Bytes{0x11, 0x22, 0x33}));
}

// A bus slower than the application's sends refuses writes: each refused message goes out first
// in a later cycle, none is lost or sent twice, and every refusal is counted.
TEST(CanPorts, FullBusRetriesWithoutLosingOrDuplicating)
{
    Bus bus;
    Peer peer;
    App app(R"(
.app CANFULL
.var BOOL q[6]
.var DINT errors
.canplaces 4
.canport can0
.cansnd m0 can0 0x100 8 2 data 0
.cansnd m1 can0 0x101 8 2 data 1
.cansnd m2 can0 0x102 8 2 data 2
.cansnd m3 can0 0x103 8 2 data 3
.cansnd m4 can0 0x104 8 2 data 4
.cansnd m5 can0 0x105 8 2 data 5
.cansig m0 request 0 q[0]
.cansig m1 request 0 q[1]
.cansig m2 request 0 q[2]
.cansig m3 request 0 q[3]
.cansig m4 request 0 q[4]
.cansig m5 request 0 q[5]
.cansig m0 errors 0 errors
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    for (int k = 0; k < 6; ++k)
        app.SetByte("q[" + std::to_string(k) + "]", 1);
    const uint8_t bytes[8] = {0xAA};
    for (uint32_t k = 0; k < 4; ++k)
        ASSERT_EQ(T5VMCan_SendAppMsg(app.db(), "", 0x200 + k, 1, bytes, 0), 1);
    EXPECT_EQ(T5VMCan_SendAppMsg(app.db(), "", 0x2FF, 1, bytes, 0), 0);  // every place is due

    std::vector<uint32_t> seen;
    const T5CanPort& port = T5_Seg<T5CanPort>(app.db(), T5SEG_CANPORTS)[0];
    for (int cycle = 0; cycle < 100 && seen.size() < 10; ++cycle) {
        Step(app, 1, 1000 + cycle);
        for (const BoardCanFrame& f : peer.Drain())
            seen.push_back(f.can_id);
        if (cycle == 0) {
            EXPECT_EQ(port.errors, 1u);  // one refusal ends the cycle's writes
            EXPECT_LT(seen.size(), 10u);
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x200, 0x201, 0x202, 0x203}));
    EXPECT_GE(port.errors, 1u);
    Step(app, 3, 5000);
    EXPECT_TRUE(peer.Drain().empty());
    EXPECT_EQ(static_cast<uint32_t>(app.Dint("errors")), port.errors);
}

TEST(CanPorts, OnChangeMessagesKeepTheirMinimumIntervalThroughMidnight)
{
    Bus bus;
    Peer peer;
    App app(R"(
.app CANCHG
.var DINT v
.canport can0
.cansnd m can0 0x120 4 3 period 100
.cansig m sbytes 0 v len 4
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // A value changing every 10 ms, on a clock that passes midnight halfway; the bus keeps the
    // same time.
    uint32_t now = T5_MS_PER_DAY - 250;
    std::vector<uint32_t> sentAt;
    for (int k = 0; k < 50; ++k) {
        app.SetDint("v", k + 1);
        T5VM_FullIOExchangeEx(app.db(), now);
        app.Cycle(now);
        if (!peer.Drain().empty())
            sentAt.push_back(now);
        now = (now + 10) % T5_MS_PER_DAY;
        FakeClock::AdvanceMs(10);
    }
    // The first exchange sends; then every 100 ms, midnight or not.
    ASSERT_EQ(sentAt.size(), 5u) << ::testing::PrintToString(sentAt);
    for (size_t k = 1; k < sentAt.size(); ++k)
        EXPECT_EQ(T5_Elapsed(sentAt[k], sentAt[k - 1]), 100u) << k;
}

// The bus tool as the other station: a raw frame it sends reaches a signal, and the frames the
// application sends (11- and 29-bit, a remote request) are what it watches.
TEST(CanPorts, ExchangeWithTheBusTool)
{
    Bus bus;
    App app(R"(
.app CANTOOL
.var DINT in
.var BOOL remote
.var INT out = 0x0102
.var BOOL ask
.canport can0
.canrcv r can0 0x123 4
.canrcv q can0 0x124 0 rtr
.cansnd s can0 0x1ABCDEF 2 1 period 10000 eff
.cansnd t can0 0x125 0 2 rtr
.cansig r rbytes 0 in len 4 msb
.cansig q received 0 remote
.cansig s sbytes 0 out len 2 msb
.cansig t request 0 ask
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    const std::string tool = "python3 " PLC_SOURCE_DIR "/tools/canbus.py --root " + bus.root.path() + " ";
    FILE* watch = popen((tool + "watch --raw --count 4 --seconds 20").c_str(), "r");
    ASSERT_NE(watch, nullptr);
    // The watcher is on the bus once its socket is in the bus directory.
    const std::string dir = bus.root.path() + "/sim/can0";
    for (int k = 0; k < 2000 && std::distance(std::filesystem::directory_iterator(dir), {}) < 2; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(std::system((tool + "send 0x123 0x11 0x22 0x33 0x44").c_str()), 0);
    ASSERT_EQ(std::system((tool + "send 0x124 --rtr").c_str()), 0);
    app.SetByte("ask", 1);
    Step(app, 1);
    EXPECT_EQ(app.Udint("in"), 0x11223344u);
    EXPECT_EQ(app.Byte("remote"), 1);
    std::string seen;
    char line[200];
    while (fgets(line, sizeof line, watch))
        seen += line;
    pclose(watch);
    // The watcher hears the other tool's frames too, then the application's.
    EXPECT_EQ(seen,
              "0x00000123 std data 4: 11 22 33 44\n0x00000124 std remote 0:\n"
              "0x01abcdef ext data 2: 01 02\n0x00000125 std remote 0:\n");
}

// An on-line change rebuilds the ports: the sockets open again, the first exchange sends every
// cyclic message; a code that needs more records than the segments hold is refused.
TEST(CanPorts, HotBuildReopensOrRefuses)
{
    Bus bus;
    Peer peer;
    App app(R"(
.app CANHOT
.var DINT v = 3
.canport can0
.cansnd m can0 0x140 1 1 period 60000
.cansig m sbytes 0 v len 1
.program main
    END
)");
    App bigger(R"(
.app CANHOT2
.var DINT v = 3
.canport can0
.canport can1
.cansnd m can0 0x140 1 1 period 60000
.cansig m sbytes 0 v len 1
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    Step(app, 2);
    EXPECT_EQ(peer.Take(1).size(), 1u);
    EXPECT_NE(T5VMCan_CanBuildHot(bigger.Code(), app.db()), 0);
    EXPECT_EQ(T5VMCan_BuildHot(bigger.Code(), app.db()), 1);
    ASSERT_EQ(T5VMCan_BuildHot(app.Code(), app.db()), 0);
    Step(app, 1, 5000);
    const std::vector<BoardCanFrame> out = peer.Take(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Data(out[0]), (Bytes{3}));
}

// One controller's send message is the other's receive message.
TEST(CanPorts, TwoControllersOnOneBus)
{
    Bus bus;
    App sender(R"(
.app CANTX
.var REAL level = 12.5
.var BOOL alarm = TRUE
.canport can0
.cansnd m can0 0x181 3 1 period 50
.cansig m sbytes 0 level len 2 cantype INT msb scale 10 0
.cansig m sbytes 2 alarm mask 0x40
.program main
    END
)");
    App receiver(R"(
.app CANRX
.var REAL level
.var BOOL alarm
.canport can0
.canrcv m can0 0x181 3
.cansig m rbytes 0 level len 2 cantype INT msb scale 10 0
.cansig m rbytes 2 alarm mask 0x40
.program main
    END
)");
    ASSERT_EQ(sender.Build(), 0);
    ASSERT_EQ(receiver.Build(), 0);
    Step(sender, 1);
    for (int k = 0; k < 2000 && receiver.Byte("alarm") == 0; ++k) {
        Step(receiver, 1, 1000 + k);
        if (receiver.Byte("alarm") == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(receiver.Byte("alarm"), 1);
    EXPECT_FLOAT_EQ(receiver.Real("level"), 12.5f);
}

// Definitions the build refuses, each with its fault; the application is not started.
TEST(CanPorts, BuildRefusesAFaultyDefinition)
{
    Bus bus;
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"descending receive identifiers", R"(
.var DINT v
.canport can0
.canrcv a can0 0x200 8
.canrcv b can0 0x100 8
.program main
    END
)"},
        {"variable outside its segment", R"(
.var DINT v
.canport can0
.canrcv a can0 0x200 8
.cansig a rbytes 0 ct:DINT:4000 len 4
.program main
    END
)"},
        {"STRING variable", R"(
.var STRING(8) s
.canport can0
.canrcv a can0 0x200 8
.cansig a rbytes 0 s len 4
.program main
    END
)"},
    };
    for (const auto& c : cases) {
        App app(c.text);
        ASSERT_FALSE(app.Bytes().empty()) << c.name;
        EXPECT_NE(app.Build(), 0) << c.name;
    }
}

// The definition's own bytes damaged in the code: every offset and count is checked against
// the code before anything is read.
TEST(CanPorts, DamagedDefinitionIsRefusedAtSizing)
{
    Bus bus;
    App app(kSignals);
    const uint8_t* def = T5VMCode_GetCanDef(app.Code());
    ASSERT_NE(def, nullptr);
    const size_t at = def - app.Bytes().data();
    struct {
        const char* name;
        size_t offset;
        uint32_t value;
        unsigned width;
    } cases[] = {
        {"port count", 2, 40000, 2},
        {"signal count", 8, 3000, 2},
        {"port offset", 12, 0xFFFFFFF0u, 4},
        {"receive offset", 16, 0x7FFFFFFFu, 4},
        {"scaling offset", 28, 0xFFFFFFFFu, 4},
    };
    EXPECT_EQ(T5VMCan_CheckDef(app.Code()), 0);
    for (const auto& c : cases) {
        const std::vector<uint8_t> saved = app.Bytes();
        if (c.width == 2)
            PutLe16(app.Bytes().data() + at + c.offset, static_cast<uint16_t>(c.value));
        else
            PutLe32(app.Bytes().data() + at + c.offset, c.value);
        EXPECT_NE(T5VMCan_CheckDef(app.Code()), 0) << c.name;
        T5DbTable dir[T5SEG_COUNT] = {};
        EXPECT_NE(T5VMCan_GetDBSize(app.Code(), dir), 0) << c.name;
        app.Bytes() = saved;
        app.Rebind();
    }
    // Fields of the records the header points at.
    const uint32_t rcv = GetLe32(def + 16), sig = GetLe32(def + 24);
    const struct {
        const char* name;
        size_t offset;
        uint16_t value;
    } fields[] = {
        {"message index of a signal", sig, 3},
        {"port of a message", rcv + 12, 1},
        {"unknown signal kind", sig + 2, 0x0900},  // start 0, kind 9
        {"receive identifiers not ascending", rcv + 32 + 2, 0},
    };
    for (const auto& c : fields) {
        const std::vector<uint8_t> saved = app.Bytes();
        PutLe16(app.Bytes().data() + c.offset, c.value);
        EXPECT_NE(T5VMCan_CheckDef(app.Code()), 0) << c.name;
        app.Bytes() = saved;
        app.Rebind();
    }
}

}  // namespace
