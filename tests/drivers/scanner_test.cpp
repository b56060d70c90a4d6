// The two CAN remote I/O scanners against modules played through the network layer's receive
// handler: indexing of the stored lists, the set-up dialogues and the exchange.
#include <vector>

#include "drivers/scanner_test_util.h"
#include "drivers/sr_tvcan.h"

using namespace scantest;

namespace {

TEST_F(KovoTest, AnEmptyListOrADisabledScannerShowsInS13)
{
    // An empty list under 0xCF00 makes init return 0. The scan then returns 0 and sets S13.
    StoreList(0xCF00, {});
    EXPECT_EQ(InitKovoScanner(io_config_bl.data), 0);
    S_Put(13, false);
    EXPECT_EQ(KovoScanner(), 0);
    EXPECT_TRUE(S_Get(13));
    // With configGood cleared, the scan returns 1 and clears S13.
    configGood = 0;
    EXPECT_EQ(KovoScanner(), 1);
    EXPECT_FALSE(S_Get(13));
    // 33 records without the list: enabled, nothing to scan.
    StoreList(0x1234, {1, 2, 3, 4}, 40);
    EXPECT_EQ(InitKovoScanner(io_config_bl.data), 1);
    EXPECT_EQ(configGood, 1);
    EXPECT_EQ(numKovoScan, 0);
}

TEST_F(KovoTest, AnEntryReachingPastItsRecordIsNotIndexed)
{
    auto m = Module(1, 2, 2);
    // A first 32-bit field of 200 reaches past the stored record, so the entry is skipped.
    Le32(m, 0, 200);
    StoreList(0xCF00, m);
    EXPECT_EQ(InitKovoScanner(io_config_bl.data), 1);
    EXPECT_EQ(numKovoScan, 0);
    m = Module(1, 2, 2);
    Le32(m, 0, 3);  // shorter than its own fields
    StoreList(0xCF00, m);
    EXPECT_EQ(InitKovoScanner(io_config_bl.data), 1);
    EXPECT_EQ(numKovoScan, 0);
}

TEST_F(KovoTest, TheParametersAreEncodedWithTheirUnits)
{
    // Each case gives heartbeat and control times in ms and the two words expected on Out(4). The
    // unit goes in the high byte of the first word, and the value goes in the second word
    // (heartbeat) or its high byte (control). For example, 100 ms gives {0x0001, 1} and 51001 ms
    // gives {0x0203, 25 × 256}.
    const struct {
        uint32_t hb, ctrl;
        uint16_t p1[2], p2[2];
    } cases[] = {
        {100, 200, {0x0001, 1}, {0x0003, 0x0100}},
        {99, 51001, {0x0101, 9}, {0x0203, 25 * 256}},
        {25501, 199, {0x0201, 25}, {0x0103, 9 * 256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hb);
        auto sent = BringUp(Module(1, 2, 2, c.hb, c.ctrl), 15);
        // Returns true when some exchange on Out(4) carried exactly these two words.
        auto has = [&sent](const uint16_t w[2]) {
            for (const Exchange& e : sent)
                if (e.id == Out(4) && e.words == std::vector<uint16_t> {w[0], w[1]})
                    return true;
            return false;
        };
        EXPECT_TRUE(has(c.p1));
        EXPECT_TRUE(has(c.p2));
        EXPECT_EQ(kovoScanTable[0].state, 13) << "revision 15 passes whatever its timing";
    }
}

TEST_F(KovoTest, OutOfRangeTimingWaitsInTheFirstStateWithItsBit)
{
    StoreList(0xCF00, Module(1, 2, 2, 99));
    InitKovoScanner(io_config_bl.data);
    KovoScanner();
    // The low byte carries the kind and the high byte carries 1; a different low byte is reported
    // as another kind.
    Answer(0, 0, 0, 1 | 1 << 8);
    KovoScanner();
    KovoScanner();
    EXPECT_EQ(kovoScanTable[0].state, 1);
    EXPECT_EQ(R(21) & 0x000F, 0x0A) << "heard, not set up, timing out of range";
    Answer(0, 0, 0, 2 | 1 << 8);
    KovoScanner();
    EXPECT_EQ(R(21) & 0x0004, 0x0004) << "another kind";
}

TEST_F(KovoTest, ADigitalModuleIsSetUpAndExchangedEveryScan)
{
    auto sent = BringUp(Module(1, 2, 3));
    ASSERT_EQ(kovoScanTable[0].state, 13);
    // Output length 3: four zero words from word 4 as its set-up words (words 4-6, then 7).
    bool zeros = false;
    // Looks for two consecutive exchanges: three zero words with code 7, followed by one zero word
    // with code 3.
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        zeros |= sent[i] == Exchange {Out(4), 7, {0, 0, 0}} && sent[i + 1] == Exchange {Out(4), 3, {0}};
    EXPECT_TRUE(zeros);
    EXPECT_EQ(R(21) & 0x0003, 0) << "running and set up";

    // Register 1983 + 11 feeds the first output word.
    Reg_SetWord(1983 + 11, 0x00F5);
    Answer(0x1234, 0, 0x0001, 1);
    KovoScanner();
    // The heartbeat went out in the set-up; the first exchange sends the outputs.
    auto f = Sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], (Exchange {Out(4), 4, {0x00F5, 0}}));
    // The answered input 0x1234 lands in R(1).
    EXPECT_EQ(R(1), 0x1234);
    // Unchanged outputs are not sent again; a change is.
    FakeClock::AdvanceMs(10);
    Answer(0x1234, 0, 0x0001, 1);
    KovoScanner();
    // With the outputs unchanged, no frame goes out.
    EXPECT_TRUE(Sent().empty());
    Reg_SetWord(1983 + 11, 0x00F6);
    Answer(0x1234, 0, 0x0001, 1);
    KovoScanner();
    f = Sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].words[0], 0x00F6);
    EXPECT_TRUE(S_Get(13));
}

TEST_F(KovoTest, InIdleModeTheModuleKeepsItsInputsAndGetsNoHeartbeat)
{
    BringUp(Module(1, 2, 2));
    Answer(0x4321, 0, 0x0001, 1);
    KovoScanner();
    Sent();
    // With SR 5 at 0, a later answer no longer updates R(1), and nothing is sent even after 600
    // ms.
    SR_Put(5, 0);
    FakeClock::AdvanceMs(600);
    Answer(0x1111, 0, 0x0001, 1);
    KovoScanner();
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(R(1), 0x4321);
}

TEST_F(KovoTest, AModuleThatFallsSilentGetsItsStatusAndStartsOver)
{
    BringUp(Module(1, 2, 2, 1000));
    Answer(0x4321, 0, 0x0001, 1);
    KovoScanner();
    // 1500 ms of silence exceeds the 1000 ms heartbeat.
    FakeClock::AdvanceMs(1500);
    KovoScanner();
    EXPECT_EQ(R(21) & 0x0203, 0x0203);
    EXPECT_EQ(kovoScanTable[0].state, 0);
    KovoScanner();
    EXPECT_EQ(R(1), 0) << "state 0 clears the inputs";
    EXPECT_FALSE(S_Get(13));
}

// ---- second family -------------------------------------------------------------------------

class SrTest : public ScannerTest {};

TEST_F(SrTest, TimesAreEncodedToOneByteAndAUnit)
{
    // Steps are 10 ms up to 2550 (unit 0), 100 ms up to 25500 (unit 1), and 1 s beyond (unit 2),
    // each rounded to nearest. For example, 2551 / 100 = 25.51 gives 26, 5 ms gives 1, and 300000
    // clamps at 255 of unit 2.
    const struct {
        uint32_t ms;
        uint8_t value, unit;
    } cases[] = {{2550, 255, 0}, {2551, 26, 1}, {25500, 255, 1}, {25501, 26, 2},
                 {255000, 255, 2}, {300000, 255, 2}, {4, 0, 0}, {5, 1, 0}};
    for (const auto& c : cases) {
        uint8_t v = 0;
        EXPECT_EQ(SrTimeEncode(c.ms, &v), c.unit) << c.ms;
        EXPECT_EQ(v, c.value) << c.ms;
    }
}

TEST_F(SrTest, ANodeListLongerThanItsRecordIsRefused)
{
    auto b = NodeList(2, 1);
    // A list cut 10 bytes short is refused, and SrTvcanSize stays 0.
    StoreList(0xCF02, std::vector<uint8_t>(b.begin(), b.end() - 10));
    EXPECT_EQ(Sr_TvcanInit(io_config_bl.data), 0);
    EXPECT_EQ(SrTvcanSize, 0u);
    b = NodeList(1, 1);
    // Setting the 16-bit field at byte 4 to 17 also makes init refuse the list.
    Le16(b, 4, 17);
    StoreList(0xCF02, b);
    EXPECT_EQ(Sr_TvcanInit(io_config_bl.data), 0);
    StoreList(0xCF02, NodeList(1, 1));
    EXPECT_EQ(Sr_TvcanInit(io_config_bl.data), 1);
}

TEST_F(SrTest, AnOldRevisionParksTheNode)
{
    StoreList(0xCF02, NodeList(1, 1));
    Sr_TvcanInit(io_config_bl.data);
    Sr_TvcanIo();
    Answer(0, 0, 0, 12 | 2 << 8);
    Sr_TvcanIo();
    // Revision 2 of kind 12 parks the node in mode 6 with bit 3 of R(41) set. After 10 s it starts
    // over at mode 0.
    EXPECT_EQ(SrNodeMode[0].mode, 6);
    EXPECT_EQ(R(41) & 0x0008, 0x0008);
    FakeClock::AdvanceMs(10001);
    Sr_TvcanIo();
    EXPECT_EQ(SrNodeMode[0].mode, 0);
}

TEST_F(SrTest, ANodeIsConfiguredAndItsGroupsExchanged)
{
    StoreList(0xCF02, NodeList(1, 2));
    ASSERT_EQ(Sr_TvcanInit(io_config_bl.data), 1);
    Sr_TvcanIo();
    TakeTx();
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();  // identified
    Sr_TvcanIo();  // eight configuration frames and the request
    auto f = Sent();
    ASSERT_EQ(f.size(), 9u);
    for (int g = 0; g < 8; ++g) {
        EXPECT_EQ(f[static_cast<size_t>(g)].id, Out(4));
        // There is one frame per group index with length codes 8 to 15, and the request follows as
        // the ninth frame.
        EXPECT_EQ(f[static_cast<size_t>(g)].len, 8 + g);
    }
    // Group 0: the configuration word, kind 10, 100 ms as 10 of unit 0, the heartbeat 1000 ms as
    // 100 of unit 0.
    EXPECT_EQ(f[0].words, (std::vector<uint16_t> {0x3344, 0x1122, 0x0A0A, 0x6400}));
    // The third frame, beyond the list's two groups, carries zeros.
    EXPECT_EQ(f[2].words, (std::vector<uint16_t> {0, 0, 0, 0}));
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();  // accepted
    // Mode 4 means the node accepted the configuration, and the next pass moves it to mode 5 for
    // the exchange.
    EXPECT_EQ(SrNodeMode[0].mode, 4);
    EXPECT_EQ(R(41) & 0x0003, 0);
    Sr_TvcanIo();
    EXPECT_EQ(SrNodeMode[0].mode, 5);
    TakeTx();
    // Register 1983 + 81 feeds group 0, and registers 1983 + 61/62 feed group 1.
    Reg_SetWord(1983 + 81, 0x0055);
    Reg_SetWord(1983 + 61, 0x0101);
    Reg_SetWord(1983 + 62, 0x0202);
    // The node's analog data: group 0 (word 0) the digital input, group 1 (words 4-5) two analog.
    CanFrame a = MakeFrame(kNode, 3, {0x77, 0x00}, 2);
    Deliver(a);
    // Code 9 places these words at offset 4, which is group 1.
    a = MakeFrame(kNode, 3, {0x10, 0x00, 0x20, 0x00, 0, 0, 0, 0}, 9);
    Deliver(a);
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    f = Sent();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0], (Exchange {Out(7), 8, {0x0055, 0, 0, 0}}));
    EXPECT_EQ(f[1], (Exchange {Out(7), 9, {0x0101, 0x0202, 0, 0}}));
    EXPECT_EQ(f[2].id, Out(4)) << "the heartbeat";
    // Group 0's input lands in R(71), and group 1's two words land in R(51) and R(52).
    EXPECT_EQ(R(71), 0x77);
    EXPECT_EQ(R(51), 0x10);
    EXPECT_EQ(R(52), 0x20);
    // Run-mode entry sends every output again.
    SR_Put(5, 4);
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    TakeTx();
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    EXPECT_TRUE(Sent().size() <= 1u) << "nothing changed: at most the heartbeat";
    // Writing 2 to SR 5 keeps mode 5 but sends both groups again with codes 8 and 9, although
    // nothing changed.
    SR_Put(5, 2);
    Sr_TvcanIo();
    EXPECT_EQ(SrNodeMode[0].mode, 5);
    TakeTx();
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    f = Sent();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f[0].len, 8);
    EXPECT_EQ(f[1].len, 9);
}

TEST_F(SrTest, ANodeWithoutGroupsOnlyTradesHeartbeats)
{
    StoreList(0xCF02, NodeList(1, 0));
    Sr_TvcanInit(io_config_bl.data);
    Sr_TvcanIo();
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    Sr_TvcanIo();
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    Sr_TvcanIo();
    TakeTx();
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    auto f = Sent();
    ASSERT_EQ(f.size(), 1u);
    // Without groups, only the heartbeat goes out on Out(4).
    EXPECT_EQ(f[0].id, Out(4));
    // 1001 ms without the node's 1000 ms heartbeat drops the node to mode 0.
    FakeClock::AdvanceMs(1001);
    Sr_TvcanIo();
    EXPECT_EQ(SrNodeMode[0].mode, 0) << "the node's heartbeat was lost";
}

}  // namespace
