// The network layer: frame codes of a word series, the receive handler, global data and
// heartbeats, the packet scheduler, the command channel and the duplicate-id test.
#include <functional>
#include <vector>

#include "board/board.h"
#include "can_test_util.h"
#include "core/command.h"
#include "core/timer.h"
#include "test_root.h"

namespace {

// One transmitted frame as the tests compare it; the defaulted == compares id, length code and the
// kept bytes.
struct Sent {
    uint32_t id;
    uint8_t len;
    std::vector<uint8_t> bytes;  // the first min(len, 8) data bytes
    bool operator==(const Sent&) const = default;
};

// Drains the transmit queue. Length codes 9 to 15 still mean eight data bytes, so only min(len, 8)
// bytes are copied.
std::vector<Sent> Frames()
{
    std::vector<Sent> v;
    for (const CanFrame& f : TakeTx())
        v.push_back({f.id, f.len, std::vector<uint8_t>(f.data, f.data + (f.len > 8 ? 8 : f.len))});
    return v;
}

// Returns the length code of each frame; in compact mode these codes carry the word offsets.
std::vector<uint8_t> Codes(const std::vector<Sent>& v)
{
    std::vector<uint8_t> c;
    for (const Sent& s : v)
        c.push_back(s.len);
    return c;
}

// Builds the byte image of count little-endian words whose low byte is first+i and high byte 0x10.
// For example, Words(1, 2) is {1, 0x10, 2, 0x10}, the words 0x1001 and 0x1002.
std::vector<uint8_t> Words(int first, int count)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < count; ++i) {
        b.push_back(static_cast<uint8_t>(first + i));
        b.push_back(0x10);
    }
    return b;
}

class NetworkTest : public ClockedTest {
protected:
    // TakeTx discards the start-up frames, so each test sees only its own frames.
    void Start(uint8_t first = 5, uint8_t count = 1, uint8_t compact = 0)
    {
        StartNetwork(first, count, compact);
        TakeTx();
    }
};

TEST_F(NetworkTest, LegacyAnalogSeriesUsesOffsetBytes)
{
    Start();
    std::vector<uint16_t> w(32);
    ASSERT_EQ(Net_PutAQG(5, 0, w.data(), 32), 1);
    auto f = Frames();
    // Without compact codes, 32 words go out as one four-word frame (code 8), nine frames of three
    // words plus an offset byte, and one word plus its offset: 4 + 27 + 1 = 32.
    EXPECT_EQ(Codes(f), (std::vector<uint8_t> {8, 7, 7, 7, 7, 7, 7, 7, 7, 7, 3}));
    for (size_t i = 1; i < 10; ++i)
        EXPECT_EQ(f[i].bytes[6], 4 + 3 * (i - 1));
    EXPECT_EQ(f[10].bytes[2], 31);
    // The frame id is node × 8 + type, and analog data of node 5 uses type 3.
    EXPECT_EQ(f[0].id, 5u * 8 + 3);
}

TEST_F(NetworkTest, CompactSeriesUseOffsetCodes)
{
    Start(5, 1, 1);
    std::vector<uint16_t> w(32);
    ASSERT_EQ(Net_PutAQG(5, 0, w.data(), 32), 1);
    // Code 8 + k carries four words from offset 4k. So 32 words give codes 8 to 15, and eight
    // words from offset 4 give codes 9 and 10.
    EXPECT_EQ(Codes(Frames()), (std::vector<uint8_t> {8, 9, 10, 11, 12, 13, 14, 15}));
    ASSERT_EQ(Net_PutAQG(5, 4, w.data(), 8), 1);
    EXPECT_EQ(Codes(Frames()), (std::vector<uint8_t> {9, 10}));
    for (int i = 0; i < 5; ++i)
        w[static_cast<size_t>(i)] = static_cast<uint16_t>(0x100 + i);
    ASSERT_EQ(Net_PutAQG(5, 4, w.data(), 5), 1);
    auto f = Frames();
    // Five words from offset 4 go out as offset-byte frames. Three words carry offset byte 4 and
    // two carry offset byte 7, with the words 0x100 to 0x104 written low byte first.
    ASSERT_EQ(Codes(f), (std::vector<uint8_t> {7, 5}));
    EXPECT_EQ(f[0].bytes, (std::vector<uint8_t> {0, 1, 1, 1, 2, 1, 4}));
    EXPECT_EQ(f[1].bytes, (std::vector<uint8_t> {3, 1, 4, 1, 7}));
}

TEST_F(NetworkTest, OutputFramesWithOffsetCodesCarryEightBytes)
{
    Start();
    auto data = Words(1, 6);
    // NET_OFFSET_CODES in the count selects offset codes, so six words from offset 8 give codes 10
    // and 11. The second frame is padded with zeros to eight bytes.
    ASSERT_EQ(Net_PutAIG(9, 8, data.data(), 6 | NET_OFFSET_CODES), 1);
    auto f = Frames();
    ASSERT_EQ(Codes(f), (std::vector<uint8_t> {10, 11}));
    EXPECT_EQ(f[0].id, 9u * 8 + 7);
    EXPECT_EQ(f[1].bytes, (std::vector<uint8_t> {5, 0x10, 6, 0x10, 0, 0, 0, 0}));
    ASSERT_EQ(Net_PutIG(9, 0, data.data(), 2), 1);
    f = Frames();
    ASSERT_EQ(f.size(), 1u);
    // Digital outputs use type 4 and analog outputs type 7. Two words make one frame of length 4.
    EXPECT_EQ(f[0].id, 9u * 8 + 4);
    EXPECT_EQ(f[0].len, 4);
}

TEST_F(NetworkTest, ReceivedWordsLandAtTheirOffsets)
{
    Start();
    // Frame types are 0 for digital and 3 for analog. An odd length ends with an offset byte, and
    // code 8 + k means offset 4k. The digital table holds four words, so offset 3 keeps only word
    // 3 (mask 0x8), and code 9 on digital data is dropped.
    const struct {
        uint32_t type;
        std::vector<uint8_t> data;
        int code;
        uint32_t mask;
        int first;
    } cases[] = {
        {0, {1, 0, 2, 0, 2}, 5, 0xC, 2},
        {0, {1, 0, 2, 0, 3}, 5, 0x8, 3},
        {3, {1, 0, 2, 0, 3, 0, 4, 0}, 12, 0xF0000, 16},
        {3, {1, 0, 2, 0, 3, 0}, 6, 0x7, 0},
        {0, {9}, 1, 0, 0},
        {0, {1, 0, 2, 0, 3, 0, 4, 0}, 9, 0, 0},  // offset 4 is past the digital words
        {3, {1, 0, 2, 0, 3, 0, 200}, 7, 0, 0},   // an offset byte past the table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Node 7's entry is reset for each case so that the valid masks do not add up across
        // cases.
        Net_Data[7] = NetNodeData {};
        CanFrame f {};
        f.id = 7 * 8 + c.type;
        f.len = static_cast<uint8_t>(c.code);
        std::copy(c.data.begin(), c.data.end(), f.data);
        Deliver(f);
        NetNodeData& e = Net_Data[7];
        // Every frame refreshes the global-data stamp, even one whose words are all dropped.
        EXPECT_NE(e.gd_time, 0u);
        EXPECT_EQ(c.type == 0 ? e.dig_valid : e.ana_valid, c.mask);
        if (c.mask) {
            EXPECT_EQ(c.type == 0 ? e.dig[c.first] : e.ana[c.first], 1);
        }
    }
}

TEST_F(NetworkTest, ReadingNeedsEveryWordValid)
{
    Start();
    // This is one word, 0x1234, at offset 1, given by the offset byte of the odd length 3.
    Deliver(MakeFrame(7, 0, {0x34, 0x12, 1}, 3));
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // Both words 1 and 2 must be valid; when they are not, the output buffer stays untouched.
    EXPECT_EQ(Net_GetQG(7, 1, out, 2), 0);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(Net_GetQG(7, 1, out, 1), 1);
    // The bytes come out low byte first.
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(Net_GetQG(7, 3, out, 2), 0);
    EXPECT_EQ(Net_GetQG(254, 0, out, 1), 0);
    // A request clears the valid bits of the foreign id.
    EXPECT_EQ(Net_ReqQG(7), 1);
    EXPECT_EQ(Net_Data[7].dig_valid, 0u);
    // The request goes out as a remote frame on 7 × 8.
    auto f = TakeTx();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].remote, 1);
    EXPECT_EQ(f[0].id, 7u * 8);
}

TEST_F(NetworkTest, QueuingChecksItsRangeAndItsOwnIds)
{
    Start(5, 2);
    auto data = Words(1, 4);
    // Offset 3 plus two words runs past the four digital words.
    EXPECT_EQ(Net_QueQG(5, 3, data.data(), 2), 0);
    EXPECT_EQ(Net_QueQG(7, 0, data.data(), 1), 0) << "not an own id";
    // A count of 0x8002 is accepted but leaves node 5's valid bits clear. The plain count 2 for
    // node 6 below sets them.
    EXPECT_EQ(Net_QueQG(5, 2, data.data(), 0x8002), 1);
    EXPECT_EQ(Net_Data[5].dig_valid, 0u);
    EXPECT_EQ(Net_QueQG(6, 2, data.data(), 2), 1);
    // The words 0x1001 and 0x1002 land at offsets 2 and 3, which sets bits 2 and 3.
    EXPECT_EQ(Net_Data[6].dig_valid, 0xCu);
    EXPECT_EQ(Net_Data[6].dig[3], 0x1002);
    // The analog words end at 32, so offset 30 takes two words but not three.
    EXPECT_EQ(Net_QueAQG(5, 30, data.data(), 3), 0);
    EXPECT_EQ(Net_QueAQG(5, 30, data.data(), 2), 1);
    EXPECT_TRUE(Frames().empty()) << "queued data waits for the scheduler";
}

TEST_F(NetworkTest, TheSchedulerSendsPendingPacketsAFewAtATime)
{
    Start(5, 2);
    auto data = Words(1, 32);
    ASSERT_EQ(Net_QueAQG(6, 0, data.data(), 32), 1);
    ASSERT_EQ(Net_QueQG(5, 0, data.data(), 1), 1);
    // The digital packet of node 5 goes first, then node 6's analog series in eleven legacy
    // frames. Eight of those remain for the next call.
    EXPECT_EQ(Net_SendPackets(4), 4);
    auto f = Frames();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].id, 5u * 8);
    EXPECT_EQ(f[1].id, 6u * 8 + 3);
    EXPECT_EQ(Net_SendPackets(100), 8);
    EXPECT_EQ(Net_SendPackets(100), 0);
    // For own ids these bits mark data still to send, so they read zero once everything has gone
    // out.
    EXPECT_EQ(Net_Data[6].ana_valid, 0u);
    // A remote request for an own id's analog data makes every analog packet pending.
    Deliver(MakeFrame(6, 3, {}, 0, true));
    // All eleven analog frames become pending again.
    EXPECT_EQ(Net_SendPackets(100), 11);
}

TEST_F(NetworkTest, DataSentAtEveryScanLeavesRoomForARoutedPacket)
{
    // A program that publishes at every scan of a bus that takes none of it meanwhile, then a
    // routed request of 20 bytes: the length codes of its frames in the ring.
    auto routed_after = [this](const std::function<void()>& scan) {
        Start(5);
        for (int i = 0; i < 2 * CAN_RING; ++i)
            scan();
        Vcomm_ConnectId = 12;
        Vcomm_Mode = VMODE_FORWARD;
        std::vector<uint8_t> request(20, 0xAB);
        Net_PutnTx(request.data(), 20);
        std::vector<uint8_t> codes;
        for (const Sent& f : Frames())
            if (f.id == 5u * 8 + 1)
                codes.push_back(f.len);
        return codes;
    };
    // These are the codes of the same 20-byte request on an empty ring.
    const std::vector<uint8_t> whole {8, 8, 7};
    auto word = Words(1, 1);
    // Each scan queues one analog word and lets the scheduler send a single packet.
    auto publish = [&] {
        Net_QueAQG(5, 0, word.data(), 1);
        Net_SendPackets(1);
    };
    EXPECT_EQ(routed_after(publish), whole);
    // The word the scheduler could not send waits, pending, and goes out once the bus took the rest.
    EXPECT_EQ(Net_Data[5].ana_valid, 1u);
    EXPECT_EQ(Net_SendPackets(1), 1);
    EXPECT_EQ(Net_Data[5].ana_valid, 0u);
    // Outputs sent at once.
    auto outputs = Words(1, 8);
    // PutAIG sends at once on every scan, yet the routed request still goes out whole.
    EXPECT_EQ(routed_after([&] { Net_PutAIG(9, 0, outputs.data(), 8); }), whole);
}

TEST_F(NetworkTest, HeartbeatsAreSentWhenDueAndWatched)
{
    Start();
    EXPECT_EQ(Net_PutQHB(5, 1000), 1);
    // A second call within the 1000 ms period sends nothing and returns 0.
    EXPECT_EQ(Net_PutQHB(5, 1000), 0);
    EXPECT_EQ(Net_PutIHB(9, 1000), 1);
    // The output heartbeat returns 1 again, yet only two frames go out in all.
    EXPECT_EQ(Net_PutIHB(9, 1000), 1);
    auto f = Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].id, 5u * 8);
    EXPECT_EQ(f[1].id, 9u * 8 + 4);
    EXPECT_EQ(f[0].len, 0);
    FakeClock::AdvanceMs(1001);
    EXPECT_EQ(Net_PutQHB(5, 1000), 1);

    Deliver(MakeFrame(7, 0, {}, 0));
    FakeClock::AdvanceMs(1500);
    // The frame from node 7 set the stamp. 1500 ms later it is within the 2000 ms limit. At 2500
    // ms it is not, and the stamp is cleared.
    EXPECT_EQ(Net_GetQHB(7, 2000), 1);
    FakeClock::AdvanceMs(1000);
    EXPECT_EQ(Net_GetQHB(7, 2000), 0);
    EXPECT_EQ(Net_Data[7].gd_time, 0u);
    EXPECT_EQ(Net_GetQHB(7, 60000), 0) << "the stamp stays cleared until a frame comes";
}

TEST_F(NetworkTest, CommandRequestsClaimTheChannelOrQueueTheBusyAnswer)
{
    Start(5);
    // A type-1 frame whose first byte names node 5 claims the channel for node 7 and queues its
    // remaining bytes.
    Deliver(MakeFrame(7, 1, {5, 0x12, 0x34}));
    EXPECT_EQ(Vcomm_Host, HOST_NETWORK);
    EXPECT_EQ(Vcomm_Mode, VMODE_SERVE);
    EXPECT_EQ(Vcomm_ConnectId, 7);
    ASSERT_EQ(Net_CheckRx(), 1);
    EXPECT_EQ(Net_GetRx(), 0x12);
    EXPECT_EQ(Net_GetRx(), 0x34);
    EXPECT_EQ(Net_CheckRx(), 0);
    // While node 7 holds the channel, node 9's request only sets the busy mark; its bytes are not
    // queued.
    Deliver(MakeFrame(9, 1, {5, 0x12}));
    EXPECT_EQ(Net_ChkBusy(), 1);
    EXPECT_EQ(Net_CheckRx(), 0);
    // The next byte answers node 9 and clears the busy mark. Replies go out as type 2 with the
    // destination byte first.
    EXPECT_EQ(Net_PutTx(0x60), 0x60);
    EXPECT_EQ(Net_ChkBusy(), 0);
    EXPECT_EQ(Net_PutTx(0x60), 0x60);
    auto f = Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], (Sent {5 * 8 + 2, 2, {9, 0x60}}));
    EXPECT_EQ(f[1], (Sent {5 * 8 + 2, 2, {255, 0x60}}));
    // Addressed to every node: accepted; to another node: ignored.
    Deliver(MakeFrame(7, 1, {255, 0x01}));
    Deliver(MakeFrame(7, 1, {6, 0x02}));
    // Only the byte addressed to 255 arrives; the byte for node 6 is dropped.
    EXPECT_EQ(Net_GetRx(), 0x01);
    EXPECT_EQ(Net_CheckRx(), 0);
    // A reply from the connected node to this one is queued, from another node not.
    Deliver(MakeFrame(7, 2, {5, 0x03}));
    Deliver(MakeFrame(8, 2, {5, 0x04}));
    EXPECT_EQ(Net_GetRx(), 0x03);
    EXPECT_EQ(Net_CheckRx(), 0);
}

TEST_F(NetworkTest, TheCommandQueueHoldsAtMost255Bytes)
{
    Start(5);
    // 40 frames of seven bytes offer 280 bytes, but the queue stops at 255.
    for (int i = 0; i < 40; ++i)
        Deliver(MakeFrame(7, 1, {5, 1, 2, 3, 4, 5, 6, 7}));
    int n = 0;
    while (Net_CheckRx()) {
        Net_GetRx();
        ++n;
    }
    EXPECT_EQ(n, 255);
}

TEST_F(NetworkTest, BytesAreSentSevenToAFrame)
{
    Start(5);
    Vcomm_ConnectId = 12;
    Vcomm_Mode = VMODE_FORWARD;
    std::vector<uint8_t> bytes(20, 0xAB);
    Net_PutnTx(bytes.data(), 20);
    auto f = Frames();
    // Each frame carries connect id 12 first and then up to seven bytes: 7 + 7 + 6 = 20 bytes,
    // length codes 8, 8, 7.
    EXPECT_EQ(Codes(f), (std::vector<uint8_t> {8, 8, 7}));
    EXPECT_EQ(f[0].id, 5u * 8 + 1);
    EXPECT_EQ(f[2].bytes[0], 12);
    // A single byte goes out as a two-byte frame.
    EXPECT_EQ(Net_PutTx(0x33), 0x33);
    EXPECT_EQ(Frames()[0], (Sent {5 * 8 + 1, 2, {12, 0x33}}));
    // Nothing goes out while the duplicate-id test runs.
    Net_Test(3);
    Net_PutnTx(bytes.data(), 20);
    EXPECT_EQ(Net_PutTx(0x33), 0);
    EXPECT_TRUE(Frames().empty());
}

TEST_F(NetworkTest, ADuplicateIdStopsEverySendingOperation)
{
    Start(5);
    // After Net_Test(4), each sending call below returns 0 until Net_Test(6).
    EXPECT_EQ(Net_Test(4), 4);
    uint16_t w[4] = {};
    auto data = Words(0, 4);
    EXPECT_EQ(Net_PutQG(5, 0, w, 1), 0);
    EXPECT_EQ(Net_QueQG(5, 0, data.data(), 1), 0);
    EXPECT_EQ(Net_ReqQG(7), 0);
    EXPECT_EQ(Net_PutQHB(5, 0), 0);
    EXPECT_EQ(Net_PutTx(1), 0);
    Net_Test(6);
    EXPECT_EQ(Net_PutQG(5, 0, w, 1), 1);
    // During the test only the test's own frames may go out.
    Net_Test(3);
    // While the test runs, direct sends fail but queuing still works. A request for the own id and
    // the heartbeat of id 0 may go out, and the scheduler sends nothing.
    EXPECT_EQ(Net_Test(2), 0x80);
    EXPECT_EQ(Net_PutQG(5, 0, w, 1), 0);
    EXPECT_EQ(Net_QueQG(5, 0, data.data(), 1), 1);
    EXPECT_EQ(Net_ReqQG(5), 1);
    EXPECT_EQ(Net_ReqQG(7), 0);
    EXPECT_EQ(Net_PutQHB(0, 0), 1);
    EXPECT_EQ(Net_PutQHB(5, 0), 0);
    EXPECT_EQ(Net_SendPackets(10), 0);
}

TEST_F(NetworkTest, FramesFromAnOwnIdAreDroppedOrMarkTheDuplicate)
{
    Start(5);
    // A frame from an own id is dropped without touching the data or the status.
    Deliver(MakeFrame(5, 0, {1, 0}));
    EXPECT_EQ(Net_Data[5].dig_valid, 0u);
    EXPECT_EQ(Net_Test(2), 0);
    Net_Test(3);
    Deliver(MakeFrame(5, 0, {1, 0}));
    // During the test the same frame adds 0x04 to the 0x80 status.
    EXPECT_EQ(Net_Test(2), 0x84);
}

TEST_F(NetworkTest, AFrameFromBeyondTheTableIsCountedAndDropped)
{
    NetParams p = Params(5, 1);
    p.mode = 5;
    Net_Init(&p);
    _Can_SetEvent(0, 0, nullptr);
    CanFrame f = MakeFrame(0, 0, {1, 0});
    // Node 300 lies beyond the data table, so the frame only increments NetBadFrames.
    f.id = 300 * 8;
    Deliver(f);
    EXPECT_EQ(NetBadFrames, 1u);
    // A command frame without bytes is counted as bad as well.
    Deliver(MakeFrame(7, 1, {}, 0));
    EXPECT_EQ(NetBadFrames, 2u);
}

TEST_F(NetworkTest, ErrorAndTransmitCallbacksKeepTheStatus)
{
    Start(5);
    BusPeer peer;
    // The peer injects a controller error with bus-off and transmit-passive.
    ASSERT_EQ(peer.Error(BOARD_CAN_ERR_CRTL | BOARD_CAN_ERR_BUSOFF, BOARD_CAN_CRTL_TX_PASSIVE), 16);
    Can_Isr();
    EXPECT_EQ(Net_Test(2), NET_ST_TX_PROBLEM | NET_ST_BUS_OFF);
    EXPECT_EQ(Net_Status(), NET_ST_TX_PROBLEM) << "bus off shows only in the report";
    // After the restart time a heartbeat can go out, and the next interrupt sees it sent.
    FakeClock::AdvanceMs(BOARD_CAN_RESTART_MS + 1);
    ASSERT_EQ(Net_PutQHB(5, 0), 1);
    Can_Isr();
    EXPECT_EQ(Net_Status(), 0) << "a frame sent clears the transmit problem";
}

// The duplicate-id test against a second station on the bus, with the clock running for real.
class DuplicateTest : public ::testing::Test {
protected:
    ScratchRoot root;
};

// The event lambda below captures nothing and reaches the peer through this pointer.
BusPeer* g_answering = nullptr;

TEST_F(DuplicateTest, AloneOnTheBusTheTestEndsWithTheTransmitProblem)
{
    StartNetwork(5, 1);
    // No station answers, so both the result and the later status read 2.
    EXPECT_EQ(Net_Test(1), 2);
    EXPECT_EQ(Net_Test(2), 2);
}

TEST_F(DuplicateTest, AStationThatAnswersForTheSameIdIsFound)
{
    StartNetwork(5, 1);
    BusPeer peer;
    // The peer owns id 5 too: it answers the remote request for id 5 with its digital data.
    g_answering = &peer;
    // Runs the transmit handler first, then answers each remote request on 5 × 8 seen by the peer
    // with eight zero bytes on that id.
    can_info.events[1] = [] {
        Net_TxHandler();
        for (const BoardCanFrame& f : g_answering->Drain())
            if ((f.can_id & BOARD_CAN_RTR) && (f.can_id & 0x7FF) == 5 * 8)
                g_answering->Send(5 * 8, {0, 0, 0, 0, 0, 0, 0, 0});
    };
    EXPECT_EQ(Net_Test(1), 4);
    EXPECT_EQ(Net_Test(2), 4);
}

TEST_F(DuplicateTest, AQuietPeerLetsTheTestPass)
{
    StartNetwork(5, 2);
    BusPeer peer;
    // The peer only listens and never answers, so the result is 0.
    EXPECT_EQ(Net_Test(0), 0);
    auto frames = peer.Drain();
    ASSERT_GE(frames.size(), 5u);
    EXPECT_EQ(frames[0].can_id, 0u) << "the test's heartbeat of id 0";
    EXPECT_EQ(frames[1].can_id, BOARD_CAN_RTR | 5 * 8);
    EXPECT_EQ(frames[2].can_id, BOARD_CAN_RTR | 6 * 8);
}

}  // namespace
