// The CAN driver on the simulated bus: bring-up, receive and transmit rings, the filter, error
// frames and their flags, counters and the bus-load statistics.
#include <cstring>
#include <fstream>
#include <string>

#include "board/board.h"
#include "can_test_util.h"
#include "core/timer.h"
#include "net/net_test_util.h"
#include "board/rtos/nx_api.h"
#include "core/main.h"
#include "net/enet.h"
#include "readiness_calls.h"
#include "test_root.h"

namespace {

// Records how often each driver callback runs; the counters are static, so they carry over from
// one test to the next unless SetUp resets them.
struct Events {
    static inline int rx = 0, tx = 0, error = 0;
    static inline uint8_t status_in_error = 0;
    static void Rx() { ++rx; }
    static void Tx() { ++tx; }
    static void Error()
    {
        ++error;
        // The status is captured inside the callback because the tests find _Can_Status(0) back at
        // 0 once the interrupt pass has returned, so an error's flags are visible only here.
        status_in_error = _Can_Status(0);
    }
};

class CanDriverTest : public ClockedTest {
protected:
    void SetUp() override
    {
        ClockedTest::SetUp();
        Events::rx = Events::tx = Events::error = 0;
        Events::status_in_error = 0;
    }
    // Re-running the driver's init for channel 0 with a 100 µs tick and the given mode and rate
    // code; the error callback sits at event index 2, after receive (0) and transmit (1).
    void Open(uint8_t mode = 1, uint8_t baud = 3)
    {
        CanChannelConfig c {};
        c.tick_us = 100;
        c.baud = baud;
        c.fixed2 = 2;
        c.fixed3 = 3;
        c.mode = mode;
        _Can_Init(0, &c);
        _Can_SetEvent(0, 0, Events::Rx);
        _Can_SetEvent(0, 1, Events::Tx);
        _Can_SetEvent(0, 2, Events::Error);
    }
    // Fills the next transmit slot with bytes 1 to 8 and commits it; `code` is written as the
    // length code unchanged, so values above 8 test the long codes.
    static void Queue(uint32_t id, uint8_t code)
    {
        CanFrame* f = _Can_NextTx(0);
        ASSERT_NE(f, nullptr);
        *f = CanFrame {};
        f->id = id;
        f->len = code;
        for (int i = 0; i < 8; ++i)
            f->data[i] = static_cast<uint8_t>(i + 1);
        ASSERT_EQ(_Can_PutTx(0, f), 1);
    }
    // Lets the peer hand over what the driver's socket could not take at once.
    static void Pump(BusPeer& peer)
    {
        for (int pass = 0; pass < 100; ++pass) {
            peer.Drain();
            Can_Isr();
        }
    }
    std::string Log()
    {
        std::ifstream f(root.path() + "/board.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST_F(CanDriverTest, BringUpTakesTheLinkDownSetsTheRateAndOpensTheSocket)
{
    // Rate code 1 is the one the log shows written as 250000; the checks that follow require the
    // link to go down, the rate and abort to be written, and only then the link to come up.
    Open(1, 1);
    std::string log = Log();
    size_t down = log.find("shell: ip link set can0 down");
    size_t rate = log.find("device: write /sys/devices/platform/FlexCAN.0/bitrate 250000");
    size_t abort = log.find("device: write /sys/devices/platform/FlexCAN.0/abort 1");
    size_t up = log.find("shell: ip link set can0 up");
    ASSERT_NE(down, std::string::npos) << log;
    EXPECT_LT(down, rate);
    EXPECT_LT(rate, abort);
    EXPECT_LT(abort, up);
    EXPECT_NE(log.find("CAN station"), std::string::npos);
    EXPECT_GT(can_info.fd, 0);
    EXPECT_EQ(can_info.opened, 1);
}

TEST_F(CanDriverTest, IdentifiersKeepTheirWidthByNetworkMode)
{
    const struct {
        uint8_t mode;
        uint32_t sent;
        uint32_t got;
    } cases[] = {{0, 0x123, 0x123}, {5, BOARD_CAN_EFF | 0x1ABCDEF1, 0x1ABCDEF1}, {1, BOARD_CAN_EFF | 0x1ABCDEF1, 0x6F1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Open(c.mode);
        BusPeer peer;
        ASSERT_EQ(peer.Send(c.sent | BOARD_CAN_RTR, {}), 16);
        Can_Isr();
        CanFrame* f = _Can_GetRx(0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->id, c.got);
        EXPECT_EQ(f->remote, 1);
        // Emptying the ring keeps the next case from reading the frame this one left behind.
        _Can_FlushRx(0);
    }
}

TEST_F(CanDriverTest, TheFullReceiveRingLosesTheNextFrameAndSaysSo)
{
    Open();
    BusPeer peer;
    // One frame more than the ring holds; Pump lets the peer deliver those the socket could not
    // take in one go.
    for (int i = 0; i < CAN_RING + 1; ++i)
        ASSERT_EQ(peer.Send(static_cast<uint32_t>(i & 0x7FF), {1, 2}), 16);
    Pump(peer);
    EXPECT_EQ(_Can_CountRx(0), CAN_RING);
    EXPECT_EQ(can_info.counters[2], 1);
    EXPECT_EQ(_Can_Status(0), CAN_RING_FULL);
    EXPECT_EQ(Events::error, 1);
    // The frame that is lost is the newest one, so identifier 0 still heads the ring.
    EXPECT_EQ(_Can_GetRx(0)->id, 0u) << "the oldest frame stays first";
    _Can_NextRx(0);
    ASSERT_EQ(peer.Send(0x55, {}), 16);
    Can_Isr();
    EXPECT_EQ(_Can_Status(0), 0) << "the next stored frame clears the ring-full flag";
    // Freeing one slot lets exactly one more frame in, so the count is back at the ring size.
    EXPECT_EQ(_Can_CountRx(0), CAN_RING);
}

TEST_F(CanDriverTest, ErrorFlagsAreSeenOnlyByTheErrorCallbackAndCounted)
{
    Open();
    BusPeer peer;
    const struct {
        uint32_t error_class;
        uint8_t controller;
        uint8_t flags;
        int counter;
    } cases[] = {
        {BOARD_CAN_ERR_CRTL, BOARD_CAN_CRTL_RX_WARNING, CAN_RX_WARNING, 1},
        {BOARD_CAN_ERR_CRTL, BOARD_CAN_CRTL_TX_PASSIVE, CAN_TX_WARNING, 0},
        {BOARD_CAN_ERR_CRTL, BOARD_CAN_CRTL_RX_OVERFLOW, CAN_RX_OVERFLOW, 3},
        {BOARD_CAN_ERR_BUSOFF, 0, CAN_BUS_OFF, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        Events::status_in_error = 0;
        // Each error class raises one counter: receive warning at 1, transmit passive at 0,
        // receive overflow at 3 and bus-off at 5.
        uint16_t before = can_info.counters[c.counter];
        ASSERT_EQ(peer.Error(c.error_class, c.controller), 16);
        Can_Isr();
        EXPECT_EQ(Events::status_in_error, c.flags);
        EXPECT_EQ(_Can_Status(0), 0);
        EXPECT_EQ(can_info.counters[c.counter], before + 1);
    }
    // Classes the driver did not ask for never reach it.
    int errors = Events::error;
    // Class 0x02 is outside the driver's error filter, so neither the callback nor any counter
    // sees it.
    ASSERT_EQ(peer.Error(0x02 /* lost arbitration */, 0), 16);
    Can_Isr();
    EXPECT_EQ(Events::error, errors);
}

TEST_F(CanDriverTest, AStationAloneOnTheBusHearsNoAcknowledgement)
{
    Open();
    Queue(0x10, 0);
    Can_Isr();
    EXPECT_EQ(Events::tx, 1);
    // The first pass sends the frame and calls the transmit callback; with no other station to
    // acknowledge it, the controller's report of this comes in the following pass.
    Can_Isr();
    EXPECT_EQ(Events::status_in_error, CAN_TX_WARNING);
    EXPECT_EQ(can_info.counters[0], 1);
}

// With the network poll's readiness set running, a bus socket found empty is answered from the
// set: a frame is taken once the poll reported it, or one pass later without the poll, and the
// controller's own error report comes in the next pass whatever the socket says.
TEST_F(CanDriverTest, TheReadinessSetMissesNoFrame)
{
    if (!nettest::EnterFreshNetNamespace())
        GTEST_SKIP() << "no network namespace";
    Open();
    // A pass that finds the socket empty, followed by the network poll, as the main loop would run
    // them.
    auto found_empty_then_poll = [] {
        Can_Isr();
        EnetThread(0);
    };
    {
        BusPeer peer;
        EnetThread(0);
        Can_Isr();  // the socket joins the set
        found_empty_then_poll();
        ASSERT_EQ(peer.Send(0x20, {1}), static_cast<long>(sizeof(BoardCanFrame)));
        EnetThread(0);
        Can_Isr();
        EXPECT_EQ(can_info.rx.count, 1);

        found_empty_then_poll();
        ASSERT_EQ(peer.Send(0x21, {2}), static_cast<long>(sizeof(BoardCanFrame)));
        Can_Isr();
        // The frame may be taken in the first pass or, without a poll in between, in the one
        // after; both orders must end with two frames.
        if (can_info.rx.count == 1)
            Can_Isr();
        EXPECT_EQ(can_info.rx.count, 2);
    }
    // With the peer gone, the next pass's error report must still come through the readiness set.
    found_empty_then_poll();
    Queue(0x10, 0);
    Can_Isr();  // alone on the bus: no acknowledgement
    EnetThread(0);
    Can_Isr();
    EXPECT_EQ(Events::status_in_error, CAN_TX_WARNING);
}

// Without Ethernet (a namespace without interfaces: its start-up fails) the main loop's Ethernet
// step still asks the readiness set once a tick, so an idle bus is not read, a system call each,
// in every pass; a frame is taken once the set reports it.
TEST_F(CanDriverTest, WithoutEthernetTheBusIsReadWhenTheReadinessSetReportsIt)
{
    if (!nettest::EnterFreshNetNamespace())
        GTEST_SKIP() << "no network namespace";
    // The loop step is looked up by name so the test runs the real Ethernet step of the main loop
    // rather than a copy.
    LoopStep* enet = nullptr;
    for (LoopStep& s : The_Loop_Steps)
        if (std::strcmp(s.name, "EnetMain") == 0)
            enet = &s;
    ASSERT_NE(enet, nullptr);
    Open();
    BusPeer peer;
    auto pass = [enet] {
        Can_Isr();
        FPGA_GetFrt();  // as the pass's timer step reads the time base
        enet->run();
    };
    // Three ticks of two passes give the Ethernet start-up time to fail in the empty namespace.
    for (int tick = 0; tick < 3; ++tick) {
        FakeClock::AdvanceTicks(1);
        pass();
        pass();
    }
    ASSERT_EQ(EnetStarted, 0);

    FakeClock::AdvanceTicks(1);
    // From here the counters from readiness_calls.h show how often the set was asked and how often
    // the bus socket was read.
    readinessCalls = busReadCalls = 0;
    pass();
    EXPECT_EQ(readinessCalls, 1) << "a new tick asks";
    readinessCalls = busReadCalls = 0;
    for (int k = 0; k < 1000; ++k)
        pass();
    EXPECT_EQ(busReadCalls, 0) << "an idle bus is not read";
    EXPECT_EQ(readinessCalls, 0) << "the rest of the tick asks nothing";

    ASSERT_EQ(peer.Send(0x20, {1}), static_cast<long>(sizeof(BoardCanFrame)));
    FakeClock::AdvanceTicks(1);
    pass();
    pass();
    EXPECT_EQ(can_info.rx.count, 1);
}

TEST_F(CanDriverTest, FramesLeaveInTheNextPassWithTheirLengthCode)
{
    Open();
    BusPeer peer;
    Queue(0x21, 12);
    Queue(0x22, 3);
    EXPECT_EQ(_Can_CountTx(0), 2);
    Can_Isr();
    EXPECT_EQ(_Can_CountTx(0), 0);
    EXPECT_EQ(Events::tx, 2);
    auto got = peer.Drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].can_id, 0x21u);
    // A code of 12 goes out as 8 data bytes with 12 kept in len8_dlc, while code 3 goes out as a
    // plain length of 3.
    EXPECT_EQ(got[0].len, 8);
    EXPECT_EQ(got[0].len8_dlc, 12);
    EXPECT_EQ(got[1].len, 3);
    // And a peer's code 12 arrives as 12.
    ASSERT_EQ(peer.Send(0x30, {1, 2, 3, 4, 5, 6, 7, 8}, 12), 16);
    Can_Isr();
    ASSERT_NE(_Can_GetRx(0), nullptr);
    EXPECT_EQ(_Can_GetRx(0)->len, 12);
}

TEST_F(CanDriverTest, ACodeTheBusCannotCarryIsNotCommitted)
{
    Open();
    CanFrame* f = _Can_NextTx(0);
    // 16 is a code the bus cannot carry, so the commit returns 0 and the slot can be handed out
    // again.
    f->len = 16;
    EXPECT_EQ(_Can_PutTx(0, f), 0);
    EXPECT_EQ(_Can_CountTx(0), 0);
    for (int i = 0; i < CAN_RING; ++i)
        Queue(1, 0);
    EXPECT_EQ(_Can_NextTx(0), nullptr);
    // With all CAN_RING slots committed, neither a new slot nor room for a frame is offered.
    EXPECT_EQ(_Can_CheckTx(0), 0);
}

TEST_F(CanDriverTest, BusOffHoldsTheFramesUntilTheControllerIsBackOnTheBus)
{
    Open();
    BusPeer peer;
    // The bus-off report is read in the same pass that would send the queued frame, so the frame
    // stays queued until BOARD_CAN_RESTART_MS have gone by.
    ASSERT_EQ(peer.Error(BOARD_CAN_ERR_BUSOFF, 0), 16);
    Queue(0x40, 0);
    Can_Isr();
    EXPECT_EQ(_Can_CountTx(0), 1);
    FakeClock::AdvanceMs(BOARD_CAN_RESTART_MS + 1);
    Can_Isr();
    EXPECT_EQ(_Can_CountTx(0), 0);
    EXPECT_EQ(peer.Drain().size(), 1u);
}

TEST_F(CanDriverTest, ReceiveLoadOfOneWindow)
{
    Open(1, 1);  // 250 kbit/s
    BusPeer peer;
    // The first frame starts the window; 1000 frames of 116 bits follow within exactly 1000 ms.
    ASSERT_EQ(peer.Send(1, {0, 0, 0, 0, 0, 0, 0, 0}), 16);
    Can_Isr();
    const uint64_t start = FakeClock::ns;
    for (int i = 0; i < 1000; ++i) {
        // The last frame lands exactly one second after the first, closing the window.
        if (i == 999)
            FakeClock::ns = start + 1'000'000'000ull;
        ASSERT_EQ(peer.Send(1, {0, 0, 0, 0, 0, 0, 0, 0}), 16);
        Can_Isr();
        _Can_FlushRx(0);
    }
    uint16_t* s = _Can_Data(0, 0);
    // The window's first frame is not counted: 1000 frames × 116 bits = 116000 bits against 250000
    // bits a second is 46.4 %, read as 464 per mille; nothing was sent, so the other load reads 0.
    EXPECT_EQ(s[1], 464);
    EXPECT_EQ(s[0], 0);
    // One second without a frame: both loads read 0.
    FakeClock::AdvanceMs(1001);
    // _Can_Data is called again so the load is worked out anew after the idle second.
    EXPECT_EQ(_Can_Data(0, 0)[1], 0);
}

TEST_F(CanDriverTest, FiftyKilobitsCountFiftyBitsAMillisecond)
{
    Open(1, 4);
    BusPeer peer;
    ASSERT_EQ(peer.Send(1, {}), 16);
    Can_Isr();
    const uint64_t start = FakeClock::ns;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(peer.Send(1, {}), 16);  // 52 bits each
    Pump(peer);
    FakeClock::ns = start + 1'000'000'000ull;
    ASSERT_EQ(peer.Send(1, {}), 16);
    Can_Isr();
    // The 100 frames plus the closing one give 101 × 52 = 5252 bits in 1000 ms; against 50 bits a
    // millisecond that is 105.04, truncated to 105.
    EXPECT_EQ(_Can_Data(0, 0)[1], 101u * 52u * 1000u / (50u * 1000u));
}

TEST_F(CanDriverTest, ClearingTheStatisticsKeepsTheLoads)
{
    Open();
    BusPeer peer;
    ASSERT_EQ(peer.Error(BOARD_CAN_ERR_BUSOFF, 0), 16);
    Can_Isr();
    can_info.rx_load = 7;
    uint16_t* s = _Can_Data(0, 1);
    // A read with 1 still shows the bus-off count at index 7, and a later read with 0 finds it
    // cleared while the receive load at index 1 stays 7.
    EXPECT_EQ(s[7], 1);
    EXPECT_EQ(s[1], 7);
    s = _Can_Data(0, 0);
    EXPECT_EQ(s[7], 0);
    EXPECT_EQ(s[1], 7);
}

TEST_F(CanDriverTest, TheFilterDropsFramesItRefusesAndCallbacksSurviveReopening)
{
    Open();
    // Frames with odd identifiers pass the filter, so of identifiers 2 and 3 only 3 is stored and
    // only one receive callback runs.
    _Can_SetSWFilter(0, [](uint32_t id) { return static_cast<int>(id & 1); });
    BusPeer peer;
    ASSERT_EQ(peer.Send(2, {}), 16);
    ASSERT_EQ(peer.Send(3, {}), 16);
    Can_Isr();
    EXPECT_EQ(_Can_CountRx(0), 1);
    EXPECT_EQ(Events::rx, 1);
    // Re-initialising with the same config empties the receive ring but keeps the registered
    // callbacks; event index 3 has none.
    CanChannelConfig c = can_info.config;
    _Can_Init(0, &c);
    EXPECT_EQ(_Can_GetEvent(0, 0), &Events::Rx);
    EXPECT_EQ(_Can_CountRx(0), 0);
    EXPECT_EQ(_Can_GetEvent(0, 3), nullptr);
    // Passing nullptr puts back the default filter instead of leaving the driver with no filter.
    _Can_SetSWFilter(0, nullptr);
    EXPECT_EQ(can_info.filter, &CanIdFilterDefault);
}

}  // namespace
