// The two CAN remote I/O scanners against modules played through the network layer's receive
// handler: indexing of the stored lists, the set-up dialogues and the exchange.
#include <vector>

#include "board/board.h"
#include "can_test_util.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/scanner.h"
#include "drivers/sr_tvcan.h"
#include "test_root.h"

namespace {

constexpr int kNode = 20;
// Register references of the areas: R1 (word 1984) and on.
constexpr uint32_t RRef(uint32_t n) { return 1024 + (1983 + n) * 16; }

void StoreList(uint16_t type, const std::vector<uint8_t>& data, int padding_records = 0)
{
    std::vector<uint8_t> b;
    auto add = [&b](uint16_t t, const std::vector<uint8_t>& d) {
        b.push_back(static_cast<uint8_t>(t));
        b.push_back(static_cast<uint8_t>(t >> 8));
        b.push_back(static_cast<uint8_t>(d.size()));
        b.push_back(static_cast<uint8_t>(d.size() >> 8));
        b.insert(b.end(), d.begin(), d.end());
        while (b.size() % 4)
            b.push_back(0);
    };
    for (int i = 0; i < padding_records; ++i)
        add(0x1234, {1, 2, 3, 4});
    add(type, data);
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    std::copy(b.begin(), b.end(), io_config_bl.data);
    io_config_bl.size = static_cast<uint32_t>(b.size());
}

void Le16(std::vector<uint8_t>& b, size_t at, uint16_t v) { PutLe16(b.data() + at, v); }
void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) { PutLe32(b.data() + at, v); }

uint16_t R(uint32_t n) { return Reg_Word(1983 + n); }

class ScannerTest : public ClockedTest {
protected:
    void SetUp() override
    {
        ClockedTest::SetUp();
        StartNetwork(1, 1);
        SR_Put(5, 2);
    }
    // The module's digital global data: words 0-3.
    static void Answer(uint16_t w0, uint16_t w1, uint16_t status, uint16_t kind_rev, int node = kNode)
    {
        CanFrame f = MakeFrame(static_cast<uint32_t>(node), 0, {}, 8);
        PutLe16(f.data, w0);
        PutLe16(f.data + 2, w1);
        PutLe16(f.data + 4, status);
        PutLe16(f.data + 6, kind_rev);
        Deliver(f);
    }
};

// ---- first family --------------------------------------------------------------------------

std::vector<uint8_t> Module(uint8_t kind, uint16_t in_len, uint16_t out_len, uint32_t hb = 1000,
                            uint32_t ctrl = 2000, uint32_t input_time = 100)
{
    std::vector<uint8_t> e(48);
    Le32(e, 0, 48);
    e[4] = kind;
    e[8] = kNode;
    Le32(e, 12, RRef(1));
    Le32(e, 16, RRef(11));
    Le32(e, 20, RRef(21));
    Le16(e, 24, in_len);
    Le16(e, 26, out_len);
    Le32(e, 28, input_time);
    Le32(e, 32, hb);
    Le32(e, 36, ctrl);
    Le16(e, 40, 0xA1);
    Le16(e, 42, 0xA2);
    Le16(e, 44, 0xA3);
    Le16(e, 46, 0xA4);
    return e;
}

struct Exchange {
    uint32_t id;
    uint8_t len;
    std::vector<uint16_t> words;
    bool operator==(const Exchange&) const = default;
};

std::vector<Exchange> Sent()
{
    std::vector<Exchange> v;
    for (const CanFrame& f : TakeTx()) {
        Exchange e {f.id, f.len, {}};
        for (int i = 0; i + 1 < (f.len > 8 ? 8 : f.len); i += 2)
            e.words.push_back(GetLe16(f.data + i));
        v.push_back(e);
    }
    return v;
}

constexpr uint32_t Out(uint32_t type) { return kNode * 8 + type; }

class KovoTest : public ScannerTest {
protected:
    // Runs the dialogue of a digital module of kind 1 up to the exchange; the frames it sent.
    std::vector<Exchange> BringUp(const std::vector<uint8_t>& module, uint8_t revision = 1)
    {
        StoreList(0xCF00, module);
        EXPECT_EQ(InitKovoScanner(io_config_bl.data), 0);
        std::vector<Exchange> all;
        uint8_t kind = module[4];
        uint16_t kind_rev = static_cast<uint16_t>(kind | revision << 8);
        uint16_t status = 0;
        for (int scan = 0; scan < 20 && kovoScanTable[0].state != 13; ++scan) {
            KovoScanner();
            for (const Exchange& e : Sent()) {
                all.push_back(e);
                // Words 2-3 written (length code 5, offset byte 2): a reset or a parameter.
                if (e.id != Out(4) || e.len != 5)
                    continue;
                switch (e.words[0] & 0xFF) {
                case 0: status = 0; break;
                case 0x01: status |= 0x1; break;
                case 0x03: status |= 0x2; break;
                case 0x07: status |= 0x4; break;
                case 0x0B: status |= 0x8; break;
                default: break;
                }
            }
            Answer(0, 0, status, kind_rev);
        }
        return all;
    }
};

TEST_F(KovoTest, AnEmptyListOrADisabledScannerShowsInS13)
{
    StoreList(0xCF00, {});
    EXPECT_EQ(InitKovoScanner(io_config_bl.data), 0);
    S_Put(13, false);
    EXPECT_EQ(KovoScanner(), 0);
    EXPECT_TRUE(S_Get(13));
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
    for (size_t i = 0; i + 1 < sent.size(); ++i)
        zeros |= sent[i] == Exchange {Out(4), 7, {0, 0, 0}} && sent[i + 1] == Exchange {Out(4), 3, {0}};
    EXPECT_TRUE(zeros);
    EXPECT_EQ(R(21) & 0x0003, 0) << "running and set up";

    Reg_SetWord(1983 + 11, 0x00F5);
    Answer(0x1234, 0, 0x0001, 1);
    KovoScanner();
    // The heartbeat went out in the set-up; the first exchange sends the outputs.
    auto f = Sent();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0], (Exchange {Out(4), 4, {0x00F5, 0}}));
    EXPECT_EQ(R(1), 0x1234);
    // Unchanged outputs are not sent again; a change is.
    FakeClock::AdvanceMs(10);
    Answer(0x1234, 0, 0x0001, 1);
    KovoScanner();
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
    FakeClock::AdvanceMs(1500);
    KovoScanner();
    EXPECT_EQ(R(21) & 0x0203, 0x0203);
    EXPECT_EQ(kovoScanTable[0].state, 0);
    KovoScanner();
    EXPECT_EQ(R(1), 0) << "state 0 clears the inputs";
    EXPECT_FALSE(S_Get(13));
}

// ---- second family -------------------------------------------------------------------------

std::vector<uint8_t> NodeList(uint16_t count, uint16_t groups, uint16_t kind0 = 10, uint16_t kind1 = 14)
{
    std::vector<uint8_t> b(16 + 192 * count);
    Le16(b, 4, count);
    for (uint16_t i = 0; i < count; ++i) {
        size_t n = 16 + 192u * i;
        b[n] = static_cast<uint8_t>(kNode + i);
        Le32(b, n + 4, RRef(41));
        Le32(b, n + 32, RRef(51));
        Le32(b, n + 36, RRef(61));
        Le32(b, n + 40, RRef(71));
        Le32(b, n + 44, RRef(81));
        Le16(b, n + 52, groups);
        Le32(b, n + 60, 1000);
        Le32(b, n + 64, 0x11223344);
        Le16(b, n + 68, kind0);
        Le32(b, n + 72, 100);
        Le16(b, n + 84, kind1);
    }
    return b;
}

class SrTest : public ScannerTest {};

TEST_F(SrTest, TimesAreEncodedToOneByteAndAUnit)
{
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
    StoreList(0xCF02, std::vector<uint8_t>(b.begin(), b.end() - 10));
    EXPECT_EQ(Sr_TvcanInit(io_config_bl.data), 0);
    EXPECT_EQ(SrTvcanSize, 0u);
    b = NodeList(1, 1);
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
        EXPECT_EQ(f[static_cast<size_t>(g)].len, 8 + g);
    }
    // Group 0: the configuration word, kind 10, 100 ms as 10 of unit 0, the heartbeat 1000 ms as
    // 100 of unit 0.
    EXPECT_EQ(f[0].words, (std::vector<uint16_t> {0x3344, 0x1122, 0x0A0A, 0x6400}));
    EXPECT_EQ(f[2].words, (std::vector<uint16_t> {0, 0, 0, 0}));
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();  // accepted
    EXPECT_EQ(SrNodeMode[0].mode, 4);
    EXPECT_EQ(R(41) & 0x0003, 0);
    Sr_TvcanIo();
    EXPECT_EQ(SrNodeMode[0].mode, 5);
    TakeTx();
    Reg_SetWord(1983 + 81, 0x0055);
    Reg_SetWord(1983 + 61, 0x0101);
    Reg_SetWord(1983 + 62, 0x0202);
    // The node's analog data: group 0 (word 0) the digital input, group 1 (words 4-5) two analog.
    CanFrame a = MakeFrame(kNode, 3, {0x77, 0x00}, 2);
    Deliver(a);
    a = MakeFrame(kNode, 3, {0x10, 0x00, 0x20, 0x00, 0, 0, 0, 0}, 9);
    Deliver(a);
    Answer(0, 0, 0, 12 | 3 << 8);
    Sr_TvcanIo();
    f = Sent();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ(f[0], (Exchange {Out(7), 8, {0x0055, 0, 0, 0}}));
    EXPECT_EQ(f[1], (Exchange {Out(7), 9, {0x0101, 0x0202, 0, 0}}));
    EXPECT_EQ(f[2].id, Out(4)) << "the heartbeat";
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
    EXPECT_EQ(f[0].id, Out(4));
    FakeClock::AdvanceMs(1001);
    Sr_TvcanIo();
    EXPECT_EQ(SrNodeMode[0].mode, 0) << "the node's heartbeat was lost";
}

}  // namespace
