// Links to other runtimes' event servers: the code's link sections, the decoding of received
// event frames into bound variables, partner stamps, locks and the link status variables.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "iec/comm/t5ea.h"
#include "iec_test_util.h"
#include "iec/vm/t5vmmap.h"
#include "net/net_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
    uint8_t kind, id;
    uint32_t date, time;
    Bytes data;
};

Bytes Frame(const std::vector<Event>& events)
{
    Bytes f = {'T', '5', 0, 0, 18, static_cast<uint8_t>(events.size())};
    for (const Event& e : events) {
        const size_t at = f.size();
        f.resize(at + 12);
        f[at] = e.kind, f[at + 1] = e.id, f[at + 2] = static_cast<uint8_t>(e.data.size()), f[at + 3] = 0;
        PutBe32(&f[at + 4], e.date);
        PutBe32(&f[at + 8], e.time);
        f.insert(f.end(), e.data.begin(), e.data.end());
    }
    PutBe16(&f[2], static_cast<uint16_t>(f.size() - 4));
    return f;
}

// A change record: number, type, index, the value's big-endian bytes, then extra bytes.
Bytes Change(uint16_t number, uint8_t type, uint16_t index, uint64_t value, unsigned width, const Bytes& extra = {})
{
    Bytes d(5);
    PutBe16(&d[0], number);
    d[2] = type;
    PutBe16(&d[3], index);
    for (unsigned k = 0; k < width; ++k)
        d.push_back(static_cast<uint8_t>(value >> 8 * (width - 1 - k)));
    d.insert(d.end(), extra.begin(), extra.end());
    return d;
}

Event Broadcast(const Bytes& record, uint32_t date = 100, uint32_t time = 1000) { return {4, 255, date, time, record}; }

const char* LINKED = R"(
.app LINKED
.vsi
.var DINT level
.var REAL ratio
.var INT small
.var BOOL down
.var USINT state
.var UDINT when
.var UDINT day
.var UINT bits
.var DINT other
.var DINT spare
.publish level
.link 127.0.0.1 9000
.bind level value 5
.bind ratio value 6
.bind small value 7
.bind when time 5
.bind day date 5
.bind down status
.bind state status
.bind bits bit2
.link 127.0.0.1 9001
.link 127.0.0.1 9002 next
.bind other value 1
.link 127.0.0.1 9003 prev
.bind other value 1
.program main
    END
)";

class EaxTest : public ::testing::Test {
protected:
    iectest::App app{LINKED};
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    void Feed(uint32_t link, const std::vector<Event>& events)
    {
        const Bytes f = Frame(events);
        T5EAX_ProcessFrame(app.db(), link, f.data(), static_cast<uint32_t>(f.size()));
    }
};

TEST_F(EaxTest, SectionsSizeAndOrderTheLinks)
{
    EXPECT_EQ(T5EAX_GetNbCnx(app.Code()), 4u);
    EXPECT_EQ(T5EAX_GetNbVar(app.Code()), 10u);
    T5VmDb* db = app.db();
    const auto* links = T5_Seg<T5EaxLink>(db, T5SEG_EAXLINKS);
    const auto* vars = T5_Seg<T5EaxVar>(db, T5SEG_EAXVARS);
    EXPECT_EQ(links[0].nbVar, 8);
    EXPECT_EQ(links[1].nbVar, 0);
    // The status variables (remote number 0) lead the link's list.
    EXPECT_EQ(vars[0].remote, 0);
    EXPECT_EQ(vars[2].kind, 6 + 3 * 16);
    EXPECT_EQ(vars[3].remote, 5);
    EXPECT_EQ(links[2].partnerVars, T5_DbOffset(db, &vars[9]));
    EXPECT_EQ(links[3].partnerVars, T5_DbOffset(db, &vars[8]));
    EXPECT_EQ(links[0].socket, -1);
    // A link that binds nothing never connects.
    T5EAX_Open(db);
    EXPECT_EQ(links[1].state, T5EAX_CLOSED);
    EXPECT_EQ(links[1].socket, -1);
    T5EAX_Close(db);
}

TEST_F(EaxTest, ChangeRecordsReachTheirVariablesConvertedAndBounded)
{
    const Bytes status = {0x00, 0x00, 0x01, 0x02, 0x80, 0x00, 0x00, 0x01};  // low word, then high
    struct Case {
        const char* what;
        Event event;
        int32_t level;
        float ratio;
        int16_t small;
    } cases[] = {
        {"a DINT", Broadcast(Change(5, T5C_DINT, 3, 0xFFFFFFF6, 4)), -10, 0, 0},
        {"an INT into a DINT", Broadcast(Change(5, T5C_INT, 3, 0x0102, 2)), 258, 0, 0},
        {"a REAL into an INT", Broadcast(Change(7, T5C_REAL, 3, 0x40490FDB, 4)), 0, 0, 3},
        {"an LREAL into a REAL", Broadcast(Change(6, T5C_LREAL, 3, 0x3FF8000000000000ull, 8)), 0, 1.5f, 0},
        {"a complex variable's record: its offset follows", Broadcast(Change(5, T5C_DINT, 0, 9, 4, {0, 0, 0, 4})), 9, 0, 0},
        {"a record short of its value", Broadcast(Change(5, T5C_DINT, 3, 0x0102, 2)), 0, 0, 0},
        {"a complex record without its offset", Broadcast(Change(5, T5C_DINT, 0, 9, 4)), 0, 0, 0},
        {"an unknown type code", Broadcast(Change(5, 99, 3, 7, 4)), 0, 0, 0},
        {"a STRING", Broadcast(Change(5, T5C_STRING, 3, 0x02414200, 4)), 0, 0, 0},
        {"another event number", Broadcast(Change(8, T5C_DINT, 3, 7, 4)), 0, 0, 0},
        {"a private change event", {4, 2, 1, 1, Change(5, T5C_DINT, 3, 7, 4)}, 0, 0, 0},
        {"status bits", Broadcast(Change(5, T5C_DINT, 3, 11, 4, status)), 11, 0, 0},
    };
    for (const Case& c : cases) {
        app.Set<int32_t>("level", T5SEG_DATA32, 0);
        app.Set<float>("ratio", T5SEG_DATA32, 0);
        app.Set<int16_t>("small", T5SEG_DATA16, 0);
        Feed(0, {c.event});
        EXPECT_EQ(app.Dint("level"), c.level) << c.what;
        EXPECT_EQ(app.Real("ratio"), c.ratio) << c.what;
        EXPECT_EQ(app.Int("small"), c.small) << c.what;
    }
    const T5MapVsi* vsi = T5Map_GetVSIByData(app.db(), T5_Seg(app.db(), T5SEG_DATA32) + 4 * app.Index("level"));
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->bitsLow, 0x0102u);
    EXPECT_EQ(vsi->bitsHigh, 0x80000001u);
    EXPECT_EQ(vsi->date, 100u);
    EXPECT_EQ(vsi->time, 1000u);
    // Time and date of the last event of that number.
    Feed(0, {Broadcast(Change(5, T5C_DINT, 3, 1, 4), 7777, 4444)});
    EXPECT_EQ(app.Udint("when"), 4444u);
    EXPECT_EQ(app.Udint("day"), 7777u);
}

TEST_F(EaxTest, EventsPastTheFrameEndAreNotTaken)
{
    Bytes f = Frame({Broadcast(Change(5, T5C_DINT, 3, 21, 4)), Broadcast(Change(6, T5C_REAL, 3, 0x3F800000, 4))});
    // The second event's data is cut short; the count still says two.
    T5EAX_ProcessFrame(app.db(), 0, f.data(), static_cast<uint32_t>(f.size() - 1));
    EXPECT_EQ(app.Dint("level"), 21);
    EXPECT_EQ(app.Real("ratio"), 0.0f);
    // A count larger than the events present, and a head that ends inside the frame.
    f[5] = 200;
    f.push_back(4);
    f.push_back(255);
    T5EAX_ProcessFrame(app.db(), 0, f.data(), static_cast<uint32_t>(f.size()));
    EXPECT_EQ(app.Real("ratio"), 1.0f);
}

TEST_F(EaxTest, LockedVariablesAreNotWritten)
{
    T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index("level")] |= T5LOCK_DATA32;
    app.Set<int32_t>("level", T5SEG_DATA32, 4);
    Feed(0, {Broadcast(Change(5, T5C_DINT, 3, 99, 4))});
    EXPECT_EQ(app.Dint("level"), 4);
    // The lock of another type's variable at the same index does not hold it.
    T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index("level")] = T5LOCK_DATA16;
    Feed(0, {Broadcast(Change(5, T5C_DINT, 3, 99, 4))});
    EXPECT_EQ(app.Dint("level"), 99);
}

TEST_F(EaxTest, StatusVariablesFollowTheLinkAndTheRemoteApplication)
{
    T5VmDb* db = app.db();
    auto* links = T5_Seg<T5EaxLink>(db, T5SEG_EAXLINKS);
    app.Set<uint16_t>("bits", T5SEG_DATA16, 0x0100);
    // Connected, no values yet: 4.
    links[0].state = T5EAX_RECEIVING;
    Feed(0, {{1, 8, 0, 0, {}}});  // an idle frame changes nothing
    Feed(0, {Broadcast(Change(5, T5C_DINT, 3, 1, 4))});
    EXPECT_EQ(T5EAX_GetStatus(db, 0), 0);
    EXPECT_EQ(app.Byte("down"), 0);
    EXPECT_EQ(app.Byte("state"), 0);
    EXPECT_EQ(app.Uint("bits"), 0x0100);
    // The remote application closes its change events.
    Feed(0, {{1, 9, 0, 0, {}}});
    EXPECT_EQ(T5EAX_GetStatus(db, 0), 4);
    EXPECT_EQ(app.Byte("down"), 1);
    EXPECT_EQ(app.Byte("state"), 4);
    EXPECT_EQ(app.Uint("bits"), 0x0104);
    // Values again.
    Feed(0, {Broadcast(Change(5, T5C_DINT, 3, 2, 4))});
    EXPECT_EQ(T5EAX_GetStatus(db, 0), 0);
    EXPECT_EQ(app.Uint("bits"), 0x0100);
    EXPECT_EQ(app.Byte("state"), 0);
}

TEST_F(EaxTest, PartnersKeepTheNewerStampUnlessTold)
{
    T5VmDb* db = app.db();
    auto* links = T5_Seg<T5EaxLink>(db, T5SEG_EAXLINKS);
    Feed(2, {Broadcast(Change(1, T5C_DINT, 3, 10, 4), 50, 5000)});
    EXPECT_EQ(app.Dint("other"), 10);
    // Through the partner: an older stamp is ignored, a newer one (or a later date) applies.
    struct Case {
        uint32_t date, time;
        int32_t value, expect;
    } cases[] = {{50, 4999, 11, 10}, {49, 9999, 12, 10}, {50, 5000, 13, 13}, {51, 0, 14, 14}};
    for (const Case& c : cases) {
        Feed(3, {Broadcast(Change(1, T5C_DINT, 3, static_cast<uint32_t>(c.value), 4), c.date, c.time)});
        EXPECT_EQ(app.Dint("other"), c.expect) << c.date << " " << c.time;
    }
    // Without the comparison both apply in arrival order.
    links[2].defFlags |= T5EAXD_NOSTAMP;
    Feed(2, {Broadcast(Change(1, T5C_DINT, 3, 20, 4), 1, 1)});
    EXPECT_EQ(app.Dint("other"), 20);
    // The pair's status byte: first link low, second high.
    links[2].state = T5EAX_CONNECTING;
    links[3].state = T5EAX_REOPEN;
    EXPECT_EQ(T5EAX_GetStatus(db, 2), 0x31);
    EXPECT_EQ(T5EAX_GetStatus(db, 3), 0x31);
}

// The first link's peer: a listening socket at 127.0.0.1:9000 in a network namespace of the
// test's own; the link is stepped with a tick the test moves.
class EaxSocket : public EaxTest {
protected:
    int listener = -1, peer = -1;
    uint32_t tick = 10000;

    void SetUp() override
    {
        if (!nettest::EnterFreshNetNamespace() || !nettest::LoopbackUp())
            GTEST_SKIP() << "no network namespace of the test's own";
        EaxTest::SetUp();
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listener, 4), 0);
    }
    void TearDown() override
    {
        T5EAX_Close(app.db());
        if (peer >= 0)
            close(peer);
        if (listener >= 0)
            close(listener);
    }
    T5EaxLink& Link() { return T5_Seg<T5EaxLink>(app.db(), T5SEG_EAXLINKS)[0]; }
    // Steps the links (the tick unchanged) until cond holds; bounded.
    bool StepUntil(const std::function<bool()>& cond)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            T5EAX_Activate(app.db(), tick);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    bool Accept()
    {
        if (peer >= 0)
            close(peer);
        pollfd p{listener, POLLIN, 0};
        if (!StepUntil([&] { return poll(&p, 1, 0) == 1; }))
            return false;
        peer = accept(listener, nullptr, nullptr);
        return peer >= 0;
    }
    void Send(const Bytes& b) { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    bool PeerClosed()
    {
        uint8_t c;
        return StepUntil([&] { return recv(peer, &c, 1, MSG_DONTWAIT) == 0; });
    }
};

TEST_F(EaxSocket, TheLinkAcknowledgesFramesAndReconnectsWhenItCannotFollow)
{
    T5VmDb* db = app.db();
    T5EAX_Open(db);
    ASSERT_TRUE(Accept());
    ASSERT_TRUE(StepUntil([&] { return Link().state == T5EAX_RECEIVING; }));
    EXPECT_EQ(app.Byte("state"), 4);  // connected, no values yet
    // A frame in two pieces: the value lands, the acknowledgement subscribes to system and
    // change events with status, frames of up to 1024 bytes.
    const Bytes f = Frame({Broadcast(Change(5, T5C_DINT, 3, 42, 4))});
    Send(Bytes(f.begin(), f.begin() + 7));
    ASSERT_TRUE(StepUntil([&] { return Link().received == 7; }));
    Send(Bytes(f.begin() + 7, f.end()));
    uint8_t ack[14];
    ASSERT_TRUE(StepUntil([&] { return recv(peer, ack, sizeof ack, MSG_DONTWAIT | MSG_PEEK) == 14; }));
    ASSERT_EQ(recv(peer, ack, sizeof ack, 0), 14);
    EXPECT_EQ(Bytes(ack, ack + 14), (Bytes{0x54, 0x35, 0x00, 0x0A, 0x12, 0x45, 0, 0, 0, 0, 0, 0, 0x04, 0x00}));
    EXPECT_EQ(app.Dint("level"), 42);
    ASSERT_TRUE(StepUntil([&] { return Link().state == T5EAX_RECEIVING; }));
    EXPECT_EQ(app.Byte("state"), 0);

    // Heads the link cannot follow: longer than its buffer, or not a frame. The connection is
    // closed, the status shows 2, and a new attempt follows 3 s later.
    for (const Bytes& head : {Bytes{'T', '5', 0x07, 0xFD, 18, 0}, Bytes{'X', 'Y', 0, 2, 18, 0}}) {
        Send(head);
        ASSERT_TRUE(PeerClosed());
        EXPECT_EQ(Link().state, T5EAX_CLOSED);
        EXPECT_EQ(app.Byte("state"), 2);
        EXPECT_EQ(app.Byte("down"), 1);
        tick += 3001;
        T5EAX_Activate(db, tick);
        tick += 3001;
        ASSERT_TRUE(Accept());
        ASSERT_TRUE(StepUntil([&] { return Link().state == T5EAX_RECEIVING; }));
    }

    // No frame for more than 3 s: status 3, and at once a new connection.
    T5EAX_Activate(db, tick);
    tick += 3001;
    T5EAX_Activate(db, tick);
    EXPECT_EQ(Link().state, T5EAX_REOPEN);
    EXPECT_EQ(app.Byte("state"), 3);
    ASSERT_TRUE(PeerClosed());
    ASSERT_TRUE(Accept());
    ASSERT_TRUE(StepUntil([&] { return Link().state == T5EAX_RECEIVING; }));
}

TEST(EaxCode, AHotBuildRefusesACodeWithMoreLinksThanTheSegmentsHold)
{
    iectest::App small(R"(
.app LINKS
.var DINT a
.link 127.0.0.1 9000
.bind a value 1
.program main
    END
)");
    ASSERT_EQ(small.Build(), 0);
    iectest::App more(R"(
.app LINKS
.var DINT a
.link 127.0.0.1 9000
.bind a value 1
.link 127.0.0.1 9001
.bind a value 1
.program main
    END
)");
    EXPECT_EQ(T5EAX_CanBuildHOT(more.Code(), small.db()), 1);
    EXPECT_EQ(T5EAX_BuildHOT(more.Code(), small.db()), 1);
    EXPECT_EQ(T5EAX_CanBuildHOT(small.Code(), small.db()), 0);
    // The other way round: the link the smaller code no longer defines binds nothing and is
    // never opened.
    ASSERT_EQ(more.Build(), 0);
    ASSERT_EQ(T5EAX_BuildHOT(small.Code(), more.db()), 0);
    T5EAX_Link(more.db());
    const auto* links = T5_Seg<T5EaxLink>(more.db(), T5SEG_EAXLINKS);
    EXPECT_EQ(links[0].nbVar, 1);
    EXPECT_EQ(links[1].nbVar, 0);
    EXPECT_EQ(links[1].definition, 0u);
    EXPECT_EQ(links[1].socket, -1);
}

}  // namespace
