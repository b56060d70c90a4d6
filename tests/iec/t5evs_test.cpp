// The event server with TCP clients in a network namespace of the test's own, and the change
// events of an application's variables that reach them. The server runs on a tick the test
// advances, so time-outs are states of the test, not waits.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "iec/comm/t5ea.h"
#include "iec/comm/t5evs.h"
#include "iec/comm/t5vmsrv.h"
#include "iec/vm/t5vmmap.h"
#include "iec_test_util.h"
#include "net/net_test_util.h"
#include "test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Event {
    uint8_t kind, id, client;
    Bytes data;
};
using Events = std::vector<Event>;

template <class F>
bool WaitFor(F done, int ms = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class EventServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nettest::EnterFreshNetNamespace() || !nettest::LoopbackUp())
            GTEST_SKIP() << "no network namespace of the test's own: " << std::strerror(errno);
        Open({1024, 0, 8000, 16000});
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        if (!block_.empty())
            T5Evs_Close(Block());
    }
    void Open(std::initializer_list<uint32_t> sizes)
    {
        if (!block_.empty())
            T5Evs_Close(Block());
        T5EvsSettings s{{}, {0, 0, 0, 0}, T5EVS_PORT};
        std::copy(sizes.begin(), sizes.end(), s.queue);
        block_.assign(T5Evs_GetMemorySize(&s) / 8 + 1, 0);
        ASSERT_EQ(T5Evs_Open(Block(), &s), 0);
    }
    void* Block() { return block_.data(); }

    // One server step (and a change-event scan first, with an application).
    void Step()
    {
        if (db)
            T5EA_ManageChangeEvents(db, Block());
        T5Evs_Activate(Block(), now);
    }

    // `receiveBuffer` bytes of the kernel's receive buffer, set before the connection is made
    // (the window it advertises follows): 0 keeps the default.
    int Connect(int receiveBuffer = 0)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(T5EVS_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fds_.push_back(fd);
        return fd;
    }

    // Steps the server until one whole frame from it arrived; its events (none on time-out).
    Events Frame(int fd, Bytes* raw = nullptr)
    {
        Bytes got;
        bool whole = WaitFor([&] {
            Step();
            uint8_t b[2048];
            const size_t want = got.size() < 4 ? 4 - got.size() : 4 + GetBe16(got.data() + 2) - got.size();
            const ssize_t k = recv(fd, b, want, MSG_DONTWAIT);
            if (k > 0)
                got.insert(got.end(), b, b + k);
            return got.size() >= 4 && got.size() == 4u + GetBe16(got.data() + 2);
        });
        EXPECT_TRUE(whole);
        if (raw)
            *raw = got;
        Events out;
        if (!whole)
            return out;
        EXPECT_EQ(got[0], 'T');
        EXPECT_EQ(got[1], '5');
        EXPECT_EQ(got[4], T5EVS_CODE);
        size_t at = 6;
        for (unsigned k = 0; k < got[5]; ++k) {
            Event e{got[at], got[at + 1], got[at + 3], Bytes(got.begin() + at + 12, got.begin() + at + 12 + got[at + 2])};
            at += 12 + got[at + 2];
            out.push_back(e);
        }
        EXPECT_EQ(at, got.size());
        return out;
    }

    static void Ack(int fd, uint8_t mask, uint32_t tag = 0, int64_t limit = -1)
    {
        Bytes a = {'T', '5', 0, 6, T5EVS_CODE, mask, uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)};
        if (limit >= 0) {
            a[3] = 10;
            a.insert(a.end(), {uint8_t(limit >> 24), uint8_t(limit >> 16), uint8_t(limit >> 8), uint8_t(limit)});
        }
        ASSERT_EQ(send(fd, a.data(), a.size(), 0), static_cast<ssize_t>(a.size()));
    }

    // Connects, takes the idle frame and subscribes.
    int Subscriber(uint8_t mask, int64_t limit = -1, int receiveBuffer = 0)
    {
        const int fd = Connect(receiveBuffer);
        const Events idle = Frame(fd);
        EXPECT_EQ(idle.size(), 1u);
        Ack(fd, mask, 0, limit);
        // The mask holds once the server has read the acknowledgement.
        EXPECT_TRUE(WaitFor([&] {
            Step();
            for (uint16_t p = 0; p < T5EVS_PLACES; ++p)
                if (T5Evs_GetCnxPrefs(Block(), p) == mask)
                    return true;
            return false;
        }));
        return fd;
    }

    bool Closed(int fd)
    {
        return WaitFor([&] {
            Step();
            uint8_t b[2048];
            const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
            return k == 0 || (k < 0 && errno != EAGAIN);
        });
    }

    // True when nothing arrives while the server steps a few times.
    bool Quiet(int fd)
    {
        for (int i = 0; i < 20; ++i) {
            Step();
            uint8_t b;
            if (recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0)
                return false;
        }
        return true;
    }

    ScratchRoot root;
    uint32_t now = 1000;
    T5VmDb* db = nullptr;
    std::vector<uint64_t> block_;
    std::vector<int> fds_;
};

TEST_F(EventServer, ASilentClientGetsOneIdleFrameAndIsClosedThreeSecondsLater)
{
    const int fd = Connect();
    const Events idle = Frame(fd);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].kind, T5EVS_TEXT);
    EXPECT_EQ(idle[0].id, 0);
    EXPECT_EQ(idle[0].client, 1);
    EXPECT_EQ(idle[0].data, (Bytes{9, 1, 1}));
    now += 3000;
    EXPECT_TRUE(Quiet(fd));
    now += 1;
    EXPECT_TRUE(Closed(fd));
    EXPECT_EQ(T5Evs_GetNbClient(Block()), 0);
}

TEST_F(EventServer, TheMaskAndTagOfTheAcknowledgementChooseTheEvents)
{
    const int fd = Subscriber(0x05);
    T5Evs_Trace(Block(), "not for this client");
    T5Evs_OnAppStart(Block(), "APP");
    const uint8_t record[] = {0, 1, 2, 0, 1, 0, 0, 0, 7};
    int off = 0;
    EXPECT_EQ(T5Evs_EventTo(Block(), T5EVS_CHANGE, 2, sizeof record, record, 0, &off, 1, 2), 0);
    const Events e = Frame(fd);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].kind, T5EVS_SYSTEM);
    EXPECT_EQ(e[0].id, 5);
    EXPECT_EQ(e[0].data, (Bytes{'A', 'P', 'P'}));
    EXPECT_EQ(e[1].kind, T5EVS_CHANGE);
    EXPECT_EQ(e[1].data, Bytes(record, record + sizeof record));
    // Tag 1 matches no queue: the mask becomes 0 and nothing more is queued.
    Ack(fd, 0x0F, 1);
    ASSERT_TRUE(WaitFor([&] {
        Step();
        return T5Evs_GetCnxPrefs(Block(), 0) == 0;
    }));
    T5Evs_OnAppStop(Block(), "APP");
    EXPECT_EQ(T5Evs_Place(Block(), 0)->queue[0].used, 0u);
    // Kinds outside the four queues are refused; places beyond 7 or free are not connected.
    EXPECT_EQ(T5Evs_Event(Block(), 3, 0, 0, nullptr), 0);
    EXPECT_EQ(T5Evs_EventTo(Block(), 3, 0, 0, nullptr, 0, &off, 0, 0), 0);
    EXPECT_EQ(T5Evs_EventTo(Block(), T5EVS_SYSTEM, 0, 0, nullptr, 8, &off, 0, 0), 1);
    EXPECT_EQ(off, 1);
    EXPECT_EQ(T5Evs_EventTo(Block(), T5EVS_SYSTEM, 0, 0, nullptr, 3, &off, 0, 0), 1);
    EXPECT_EQ(off, 1);
}

TEST_F(EventServer, FrameLimitsAndTheCountOfEventsPerFrame)
{
    // A limit of 200 keeps every frame below it.
    const int small = Subscriber(0x08, 200);
    for (int i = 0; i < 40; ++i)
        T5Evs_Trace(Block(), "twenty characters...");
    size_t got = 0;
    while (got < 40) {
        Bytes raw;
        const Events e = Frame(small, &raw);
        ASSERT_FALSE(e.empty());
        EXPECT_LT(raw.size(), 200u);
        got += e.size();
        // The last acknowledgement has length 6: the limit is 1024 again.
        if (got < 40)
            Ack(small, 0x08, 0, 200);
        else
            Ack(small, 0x08);
    }
    EXPECT_EQ(got, 40u);
    // Default frames of 1024 bytes carry what fits and the rest follows.
    for (int i = 0; i < 300; ++i)
        T5Evs_Trace(Block(), "");
    got = 0;
    while (got < 300) {
        Bytes raw;
        const Events e = Frame(small, &raw);
        ASSERT_FALSE(e.empty());
        EXPECT_LT(raw.size(), 1024u);
        EXPECT_GT(raw.size(), 200u);
        got += e.size();
        Ack(small, 0x08);
    }
    EXPECT_EQ(got, 300u);
}

TEST_F(EventServer, AFrameLimitNoEventFitsDoesNotBlockTheQueue)
{
    // A limit below any event's size: events that cannot fit are lost and reported, the
    // others still go.
    const int fd = Subscriber(0x09, 10);
    std::string big(40, 'x');
    T5Evs_Trace(Block(), big.c_str());
    T5Evs_Trace(Block(), "");
    Events e = Frame(fd);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, T5EVS_TEXT);
    EXPECT_TRUE(e[0].data.empty());
    Ack(fd, 0x09, 0, 10);
    e = Frame(fd);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, T5EVS_SYSTEM);
    EXPECT_EQ(e[0].id, 4);  // lost in the text queue
}

TEST_F(EventServer, ANinthClientIsClosedAtOnce)
{
    for (int i = 0; i < 8; ++i)
        Frame(Connect());
    EXPECT_EQ(T5Evs_GetNbClient(Block()), 8);
    EXPECT_TRUE(Closed(Connect()));
    EXPECT_EQ(T5Evs_GetNbClient(Block()), 8);
}

TEST_F(EventServer, AQueueOfCapacityZeroLosesEveryEventAndReportsItOnce)
{
    const int fd = Subscriber(0x03);
    EXPECT_EQ(T5Evs_Event(Block(), T5EVS_KIND2, 1, 0, nullptr), 1);
    Events e = Frame(fd);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, T5EVS_SYSTEM);
    EXPECT_EQ(e[0].id, 2);
    Ack(fd, 0x03);
    // No further report once acknowledged: the next frame is the idle frame.
    now += 2001;
    e = Frame(fd);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, T5EVS_TEXT);
    EXPECT_EQ(e[0].id, 0);
}

TEST_F(EventServer, AnUnacknowledgedFrameGoesAgain)
{
    const int fd = Subscriber(0x01);
    T5Evs_OnAppStart(Block(), "A");
    EXPECT_EQ(Frame(fd).size(), 1u);
    const Bytes wrong = {'X', 'Y', 0, 6, 18, 1, 0, 0, 0, 0};
    ASSERT_EQ(send(fd, wrong.data(), wrong.size(), 0), 10);
    const Events again = Frame(fd);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, 5);
}

TEST_F(EventServer, AClientThatNeverAcknowledgesGetsEventsOnceAndIdleFrames)
{
    const int fd = Subscriber(0x21);
    T5Evs_OnAppStart(Block(), "A");
    EXPECT_EQ(Frame(fd).size(), 1u);
    EXPECT_EQ(T5Evs_Place(Block(), 0)->queue[0].used, 0u);
    EXPECT_TRUE(Quiet(fd));
    now += 2001;
    const Events idle = Frame(fd);
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].id, 0);
    // No acknowledgement, no time-out.
    now += 5000;
    EXPECT_EQ(Frame(fd).size(), 1u);
}

TEST_F(EventServer, AClientThatAcknowledgesButNeverReadsIsDroppedWhenItsFrameStandsStill)
{
    // Small buffers on both ends: the client's refusal to read shows after a few frames.
    const int small = 2048;
    const int fd = Subscriber(T5EVSM_TEXT, -1, small);
    T5EvsClient* c = T5Evs_Place(Block(), 0);
    ASSERT_NE(c, nullptr);
    setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string text(200, 'x');
    // The client acknowledges every frame the moment the server waits for it, and reads nothing.
    int still = 0;
    uint16_t progress = 0;
    for (int k = 0; k < 100000 && still < 200; ++k) {
        T5Evs_Trace(Block(), text.c_str());
        Step();
        if (c->state == 3)
            Ack(fd, T5EVSM_TEXT);
        still = c->state == 2 && c->progress == progress ? still + 1 : 0;
        progress = c->progress;
    }
    ASSERT_EQ(c->state, 2) << "the frames never stood still";
    // Within the time a frame has to go and be acknowledged, the place stays.
    now += 3000;
    Step();
    EXPECT_NE(c->socket, -1);
    now += 1;
    Step();
    EXPECT_EQ(c->socket, -1);
    EXPECT_EQ(T5Evs_GetNbClient(Block()), 0);
    // The place takes the next client.
    const int next = Connect();
    EXPECT_EQ(Frame(next).size(), 1u);
}

TEST_F(EventServer, AnAcknowledgementLongerThanTheBufferClosesThePlace)
{
    const int fd = Connect();
    Frame(fd);
    const Bytes head = {'T', '5', 0x04, 0x00};
    ASSERT_EQ(send(fd, head.data(), head.size(), 0), 4);
    EXPECT_TRUE(Closed(fd));
    // The place takes the next client.
    const int next = Connect();
    EXPECT_EQ(Frame(next).size(), 1u);
}

// --- change events ---

constexpr const char* WATCHED = R"(
.app WATCH
.var DINT speed = 100
.var SINT small = -1
.var REAL ratio
.var UINT level = 50
.var STRING(255) text = "a"
.var BOOL flag
.program main
    END
)";

class ChangeEvents : public EventServer {
protected:
    void SetUp() override
    {
        EventServer::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(app.Build(), 0);
        db = app.db();
        ASSERT_EQ(T5EA_Open(app.Code(), db, Block()), 0);
    }
    void TearDown() override
    {
        T5EA_Close(db, Block());
        EventServer::TearDown();
    }
    template <class T>
    int Subscribe(uint16_t client, uint16_t type, const std::string& name, T rise, T fall)
    {
        return T5EA_RegisterChangeEvent(db, client, type, static_cast<uint16_t>(app.Index(name)), 0, &rise, &fall, 0);
    }
    // Every event that arrives until the server has nothing more, each frame acknowledged.
    // A variable's first value may come twice: once for the new client, once as first value.
    Events Collect(int fd, uint8_t mask = 0x04)
    {
        Events all;
        while (!Quiet(fd)) {
            const Events e = Frame(fd);
            all.insert(all.end(), e.begin(), e.end());
            Ack(fd, mask);
        }
        return all;
    }
    // The values of the DINT change events that arrive.
    std::vector<int32_t> Dints(int fd)
    {
        std::vector<int32_t> out;
        for (const Event& e : Collect(fd))
            if (e.kind == T5EVS_CHANGE)
                out.push_back(static_cast<int32_t>(GetBe32(e.data.data() + 5)));
        return out;
    }
    iectest::App app{WATCHED};
};

TEST_F(ChangeEvents, HysteresisOfSignedNumbers)
{
    const int fd = Subscriber(0x04);
    ASSERT_EQ(Subscribe<int32_t>(1, T5C_DINT, "speed", 10, 5), 1);
    ASSERT_EQ(Subscribe<int8_t>(1, T5C_SINT, "small", 5, 5), 2);
    // The first values.
    Events e = Frame(fd);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].data, (Bytes{0, 1, T5C_DINT, 0, static_cast<uint8_t>(app.Index("speed")), 0, 0, 0, 100}));
    EXPECT_EQ(e[0].data, (Bytes{0, 2, T5C_SINT, 0, static_cast<uint8_t>(app.Index("small")), 0xFF}));
    Ack(fd, 0x04);
    Collect(fd);
    struct Case {
        int32_t speed;
        int8_t small;
        bool sent;
    } cases[] = {{109, -3, false}, {96, 2, false}, {110, 4, true}, {95, -6, true}};
    for (const Case& c : cases) {
        app.SetDint("speed", c.speed);
        app.Set<int8_t>("small", T5SEG_DATA8, c.small);
        e = Collect(fd);
        if (!c.sent) {
            EXPECT_TRUE(e.empty()) << c.speed;
            continue;
        }
        ASSERT_EQ(e.size(), 2u) << c.speed;
        EXPECT_EQ(static_cast<int32_t>(GetBe32(e[1].data.data() + 5)), c.speed);
        EXPECT_EQ(static_cast<int8_t>(e[0].data[5]), c.small);
        // Back to the reference the next case measures from.
        app.SetDint("speed", 100);
        app.Set<int8_t>("small", T5SEG_DATA8, -1);
        EXPECT_FALSE(Collect(fd).empty());
    }
}

TEST_F(ChangeEvents, ALongStringGoesAheadInAnEventOfItsOwn)
{
    const int fd = Subscriber(0x04);
    T5VMString* s = T5_String(db, app.Index("text"));
    ASSERT_NE(s, nullptr);
    s->len = 250;
    std::memset(s->text, 'q', 250);
    ASSERT_GT(T5EA_RegisterChangeEvent(db, 1, T5C_STRING, static_cast<uint16_t>(app.Index("text")), 0, nullptr,
                                       nullptr, 0),
              0);
    const Events e = Frame(fd);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].kind, T5EVS_LONGSTRING);
    EXPECT_EQ(e[0].data, Bytes(250, 'q'));
    EXPECT_EQ(e[1].kind, T5EVS_CHANGE);
    EXPECT_EQ(e[1].data, (Bytes{0, 1, T5C_STRING, 0, static_cast<uint8_t>(app.Index("text")), 0}));
    Ack(fd, 0x04);
    Collect(fd);
    // A short string: its length and characters in the record; unchanged text sends nothing.
    s->len = 2;
    std::memcpy(s->text, "ok", 2);
    const Events short_ = Collect(fd);
    ASSERT_EQ(short_.size(), 1u);
    EXPECT_EQ(short_[0].data, (Bytes{0, 1, T5C_STRING, 0, static_cast<uint8_t>(app.Index("text")), 2, 'o', 'k'}));
    std::memcpy(s->text, "ok", 2);
    EXPECT_TRUE(Collect(fd).empty());
}

TEST_F(ChangeEvents, ASecondSubscriberGetsTheValueAndTheSmallestHysteresisApplies)
{
    const int one = Subscriber(0x04);
    const int two = Subscriber(0x04);
    ASSERT_EQ(Subscribe<int32_t>(1, T5C_DINT, "speed", 10, 10), 1);
    EXPECT_EQ(Dints(one).back(), 100);
    EXPECT_TRUE(Quiet(two));
    app.SetDint("speed", 101);
    EXPECT_TRUE(Dints(one).empty());
    // Without hysteresis from the second client: both get the current value, then every change.
    ASSERT_EQ(T5EA_RegisterChangeEvent(db, 2, T5C_DINT, static_cast<uint16_t>(app.Index("speed")), 0, nullptr,
                                       nullptr, 0),
              1);
    EXPECT_EQ(Dints(one).back(), 101);
    EXPECT_EQ(Dints(two).back(), 101);
    app.SetDint("speed", 102);
    EXPECT_EQ(Dints(one), std::vector<int32_t>{102});
    EXPECT_EQ(Dints(two), std::vector<int32_t>{102});
    EXPECT_EQ(db->table[T5SEG_CHANGEEVENTS].used, 1);
}

TEST_F(ChangeEvents, ADisconnectedSubscriberIsDroppedWithItsEntry)
{
    const int fd = Subscriber(0x04);
    ASSERT_EQ(Subscribe<int32_t>(1, T5C_DINT, "speed", 0, 0), 1);
    EXPECT_FALSE(Dints(fd).empty());
    close(fd);
    fds_.clear();
    ASSERT_TRUE(WaitFor([&] {
        app.SetDint("speed", app.Dint("speed") + 1);
        Step();
        return db->table[T5SEG_CHANGEEVENTS].used == 0;
    }));
}

TEST_F(ChangeEvents, BroadcastEventsStopWhileDisabledAndPrivateOnesGoOn)
{
    const int fd = Subscriber(0x04);
    const uint16_t level = static_cast<uint16_t>(app.Index("level"));
    ASSERT_EQ(T5EA_RegisterChangeEvent(db, 0, T5C_UINT, level, 77, nullptr, nullptr, 0), 1);
    ASSERT_EQ(Subscribe<int32_t>(1, T5C_DINT, "speed", 0, 0), 2);
    Events e = Frame(fd);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].id, 2);
    EXPECT_EQ(e[1].id, 255);
    EXPECT_EQ(e[1].data, (Bytes{0, 77, T5C_UINT, 0, static_cast<uint8_t>(level), 0, 50}));
    Ack(fd, 0x04);
    Collect(fd);
    T5_Status(db)->flags |= T5FLAG_NOEVENTS;
    app.Set<uint16_t>("level", T5SEG_DATA16, 51);
    app.SetDint("speed", 5);
    e = Collect(fd);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 2);
    T5_Status(db)->flags &= ~T5FLAG_NOEVENTS;
    e = Collect(fd);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 255);
    // A client that refuses broadcast events gets the private ones only (a changed mask sends
    // the current values again). The client changes its mask with the acknowledgement of the
    // next frame, the idle frame.
    now += 2001;
    EXPECT_EQ(Frame(fd).size(), 1u);
    Ack(fd, 0x84);
    for (const Event& x : Collect(fd, 0x84))
        EXPECT_EQ(x.id, 2);
    app.Set<uint16_t>("level", T5SEG_DATA16, 52);
    app.SetDint("speed", 6);
    e = Collect(fd, 0x84);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].id, 2);
}

TEST_F(ChangeEvents, RegistrationRefusesWhatIsNotInsideItsSegment)
{
    struct Case {
        const char* what;
        uint16_t client, type, index;
        uint32_t offset;
    } cases[] = {
        {"index past the DINTs", 1, T5C_DINT, 0xFFFF, 0},
        {"string index past the table", 1, T5C_STRING, 200, 0},
        {"offset without a complex-type segment", 1, T5C_DINT, 0, 4},
        {"external variable the code has none of", 1, T5C_DINT | T5C_EXTERN, 1, 0},
        {"client 9", 9, T5C_DINT, 1, 0},
        {"type 6", 1, 6, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(T5EA_RegisterChangeEvent(db, c.client, c.type, c.index, 0, nullptr, nullptr, c.offset), 0) << c.what;
    EXPECT_EQ(db->table[T5SEG_CHANGEEVENTS].used, 0);
    // The table holds 1024 entries.
    for (uint32_t i = 0; i < T5EA_MAX; ++i)
        ASSERT_GT(T5EA_RegisterChangeEvent(db, 0, T5C_DINT, static_cast<uint16_t>(app.Index("speed")), 1, nullptr,
                                           nullptr, 0),
                  0);
    EXPECT_EQ(T5EA_RegisterChangeEvent(db, 1, T5C_DINT, static_cast<uint16_t>(app.Index("speed")), 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(T5EA_UnregisterChangeEvent(db, 1, T5C_DINT, static_cast<uint16_t>(app.Index("speed")), 0), 1);
    EXPECT_EQ(T5EA_UnregisterChangeEvent(db, 0, T5C_DINT, static_cast<uint16_t>(app.Index("speed")), 0), 0);
    EXPECT_EQ(db->table[T5SEG_CHANGEEVENTS].used, T5EA_MAX - 1);
}

TEST_F(EventServer, StaticEventsOfTheCodeGoToEveryClient)
{
    iectest::App app(R"(
.app STATIC
.var UINT level = 50
.var DINT other
.event level 77 5 5
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    db = app.db();
    ASSERT_EQ(T5EA_Open(app.Code(), db, Block()), 0);
    EXPECT_EQ(db->table[T5SEG_CHANGEEVENTS].used, 1);
    const int fd = Connect();
    Frame(fd);
    Ack(fd, 0x04);
    auto levels = [&] {
        std::vector<int> out;
        while (!Quiet(fd)) {
            for (const Event& e : Frame(fd)) {
                EXPECT_EQ(e.id, 255);
                EXPECT_EQ(GetBe16(e.data.data()), 77);
                out.push_back(GetBe16(e.data.data() + 5));
            }
            Ack(fd, 0x04);
        }
        return out;
    };
    EXPECT_EQ(levels().back(), 50);
    // Unsigned: the fall test applies only while the fall is not above the last value sent.
    struct Case {
        uint16_t level;
        bool sent;
    } cases[] = {{54, false}, {46, false}, {45, true}, {0, true}, {3, false}, {5, true}};
    for (const Case& c : cases) {
        app.Set<uint16_t>("level", T5SEG_DATA16, c.level);
        EXPECT_EQ(levels(), c.sent ? std::vector<int>{c.level} : std::vector<int>{}) << c.level;
    }
    T5EA_Close(db, Block());
    EXPECT_EQ(db->table[T5SEG_CHANGEEVENTS].used, 0);
    db = nullptr;
}

TEST_F(EventServer, StatusBitsGoToClientsThatAskForThem)
{
    iectest::App app(R"(
.app STATUS
.vsi
.var DINT speed = 4
.publish speed
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    db = app.db();
    ASSERT_EQ(T5EA_Open(app.Code(), db, Block()), 0);
    const int plain = Subscriber(0x04);
    const int wants = Subscriber(0x44);
    const uint16_t speed = static_cast<uint16_t>(app.Index("speed"));
    ASSERT_EQ(T5EA_RegisterChangeEvent(db, 1, T5C_DINT, speed, 0, nullptr, nullptr, 0), 1);
    ASSERT_EQ(T5EA_RegisterChangeEvent(db, 2, T5C_DINT, speed, 0, nullptr, nullptr, 0), 1);
    auto records = [&](int fd, uint8_t mask) {
        std::vector<Bytes> all;
        while (!Quiet(fd)) {
            for (const Event& e : Frame(fd))
                all.push_back(e.data);
            Ack(fd, mask);
        }
        return all;
    };
    auto last = [&](int fd, uint8_t mask) {
        const std::vector<Bytes> all = records(fd, mask);
        return all.empty() ? Bytes{} : all.back();
    };
    // The first value carries the status for the client that asks for it.
    const Bytes value = {0, 1, T5C_DINT, 0, static_cast<uint8_t>(speed), 0, 0, 0, 4};
    EXPECT_EQ(records(plain, 0x04).front(), value);
    Bytes withStatus = value;
    withStatus.insert(withStatus.end(), 8, 0);
    EXPECT_EQ(records(wants, 0x44).front(), withStatus);
    // A status bit alone is a change; bits 0-31 are the low word, sent first.
    ASSERT_EQ(T5Map_SetVSIBit(db, T5C_DINT, speed, 33, 1), 1);
    ASSERT_EQ(T5Map_SetVSIBit(db, T5C_DINT, speed, 1, 1), 1);
    EXPECT_EQ(last(plain, 0x04), value);
    withStatus[9 + 3] = 0x02;
    withStatus[13 + 3] = 0x02;
    EXPECT_EQ(last(wants, 0x44), withStatus);
    T5EA_Close(db, Block());
    db = nullptr;
}

}  // namespace
