// Controller scan and modes: mode rules, start of I/O, scan statistics and clock bits against a
// hand-driven time base, forces, I/O slot check and CAN set-up.
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "net/dpr.h"
#include "test_root.h"

namespace {

// The stored program of a first start, which only ends: the scans here run in the run modes.
void LoadEmptyProgram()
{
    ladder_bl.size = 2;
    ladder_bl.data[0] = 0x09;
    ladder_bl.data[1] = 0x00;
}

class PlcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        LoadEmptyProgram();
        SetPlcMode(0);  // the first call saves nothing; later ones behave as in operation
    }
    void TearDown() override { Board_SetClock(nullptr); }

    // One scan after the time base advanced by the given ticks.
    void ScanAfter(uint32_t ticks)
    {
        FakeClock::AdvanceTicks(ticks);
        PlcScan();
    }

    ScratchRoot root;
};

constexpr uint32_t kQ = 1152, kK = 96, kT = 1408, kAQ = 2944, kET = 104448, kR = 3968;

TEST_F(PlcTest, ModeRequestsFollowTheErrorBitsAndTheRange)
{
    struct Case { uint16_t sr4; uint16_t from; int request; uint16_t expect; };
    const Case cases[] = {
        {0x0000, 0, 2, 2}, {0x0800, 0, 2, 0}, {0x0800, 0, 3, 3}, {0x0100, 2, 1, 0}, {0x0001, 1, 4, 0},
        {0x0002, 0, 3, 3}, {0x0000, 1, 5, 1}, {0x0000, 2, 4, 4}, {0x0400, 0, 2, 2}, {0x0000, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SR_Put(4, 0);
        SR_Put(5, 0);
        SetPlcMode(c.from);
        SR_Put(4, c.sr4);
        SetPlcMode(c.request);
        EXPECT_EQ(SR(5), c.expect) << "sr4 " << c.sr4 << " from " << c.from << " to " << c.request;
    }
}

TEST_F(PlcTest, IoStartClearsTheOutputAreasButResumingFromHoldDoesNot)
{
    auto mark = [] {
        for (uint32_t off : {kQ, kK, kT, kAQ, kET, kR})
            plc_reg[off] = 0x5A;
    };
    SetPlcMode(1);
    mark();
    SetPlcMode(2);  // from I/O only: a fresh start of I/O
    for (uint32_t off : {kQ, kK, kT, kAQ, kET})
        EXPECT_EQ(plc_reg[off], 0) << off;
    EXPECT_EQ(plc_reg[kR], 0x5A);
    EXPECT_TRUE(S_Get(1));
    EXPECT_EQ(SR(7), 0xFFFF);
    EXPECT_EQ(old_reg[kQ], 0);  // the edge-memory copy is taken after the clearing
    EXPECT_EQ(old_reg[kR], 0x5A);

    SetPlcMode(4);
    mark();
    S_Put(1, false);
    SetPlcMode(2);  // from logic held: I/O kept running
    for (uint32_t off : {kQ, kK, kT, kAQ, kET})
        EXPECT_EQ(plc_reg[off], 0x5A) << off;
    EXPECT_TRUE(S_Get(10));
    EXPECT_FALSE(S_Get(1));
    EXPECT_EQ(SR(7), 0xFFFF);
    EXPECT_EQ(SR(8), 0);
}

TEST_F(PlcTest, ScanStatisticsSkipTheFirstScanAndAverageOverSixteen)
{
    SetPlcMode(2);
    ScanAfter(40);  // first scan after I/O starts: not counted
    EXPECT_EQ(SR(6), 0);
    EXPECT_EQ(SR(7), 0xFFFF);
    EXPECT_EQ(SR(8), 0);

    ScanAfter(30);
    EXPECT_EQ(SR(6), 30);
    EXPECT_EQ(SR(7), 30);
    EXPECT_EQ(SR(8), 30);

    ScanAfter(62);  // sum 480 - 30 + 62 = 512
    EXPECT_EQ(SR(6), 32);
    EXPECT_EQ(SR(7), 30);
    EXPECT_EQ(SR(8), 62);

    ScanAfter(10);  // sum 512 - 32 + 10 = 490
    EXPECT_EQ(SR(6), 30);
    EXPECT_EQ(SR(7), 10);
    EXPECT_EQ(SR(8), 62);
}

TEST_F(PlcTest, ScanStatisticsSurviveTheTimeBaseWrapAndRestartAtModeChanges)
{
    SetPlcMode(2);
    ScanAfter(1);
    FakeClock::AdvanceTicks(65536 - 20);  // the 16-bit tick counter wraps during this scan
    PlcScan();
    ScanAfter(25);
    EXPECT_EQ(SR(8), 65516);
    EXPECT_EQ(SR(7), 25);

    SetPlcMode(1);  // leaving run resets the average
    EXPECT_EQ(SR(6), 0);
    SetPlcMode(2);
    ScanAfter(5);
    ScanAfter(7);
    EXPECT_EQ(SR(6), 7);
    EXPECT_EQ(SR(7), 7);
}

TEST_F(PlcTest, ResumeFromHoldSkipsOneScanOfStatistics)
{
    SetPlcMode(2);
    ScanAfter(5);
    ScanAfter(5);
    SetPlcMode(4);
    ScanAfter(500);  // logic held: nothing measured
    SetPlcMode(2);
    ScanAfter(9);  // S10: skipped, and the logic's end clears it
    EXPECT_EQ(SR(8), 0);
    ScanAfter(11);
    EXPECT_EQ(SR(6), 11);
    EXPECT_EQ(SR(8), 11);
}

TEST_F(PlcTest, ClockBitsToggleEveryFiveFiftyAndFiveHundredMilliseconds)
{
    PlcScan();  // first scan sets all three
    EXPECT_TRUE(S_Get(3));
    EXPECT_TRUE(S_Get(4));
    EXPECT_TRUE(S_Get(5));
    std::vector<int> s3_toggles;
    int s4_toggles = 0, s5_toggles = 0;
    bool s3 = true, s4 = true, s5 = true;
    for (int i = 1; i <= 1000; ++i) {  // 10 ticks = 1 ms per scan, for one second
        ScanAfter(10);
        if (S_Get(3) != s3) {
            s3 = !s3;
            s3_toggles.push_back(i);
        }
        if (S_Get(4) != s4) {
            s4 = !s4;
            ++s4_toggles;
        }
        if (S_Get(5) != s5) {
            s5 = !s5;
            ++s5_toggles;
        }
    }
    ASSERT_EQ(s3_toggles.size(), 200u);
    EXPECT_EQ(s3_toggles[0], 5);
    EXPECT_EQ(s3_toggles[1], 10);
    EXPECT_EQ(s4_toggles, 20);
    EXPECT_EQ(s5_toggles, 2);
}

TEST_F(PlcTest, SlowScansToggleS3OncePerScanAndRephase)
{
    PlcScan();
    for (int i = 0; i < 10; ++i) {
        bool before = S_Get(3);
        ScanAfter(73);  // 7.3 ms per scan
        EXPECT_NE(S_Get(3), before) << i;
    }
    // S4 re-phases too: a single 60 ms scan toggles it and starts its period at that scan.
    bool s4 = S_Get(4);
    ScanAfter(600);
    EXPECT_NE(S_Get(4), s4);
    ScanAfter(499);
    EXPECT_NE(S_Get(4), s4);
    ScanAfter(1);
    EXPECT_EQ(S_Get(4), s4);
}

TEST_F(PlcTest, ForcesApplyToInputsAndOutputsAndIgnoreIndexesOutsideTheImage)
{
    constexpr uint32_t kWordI = 896 / 2, kWordQ = 1152 / 2;
    PutLe16(io_force, 2);      // input forces
    PutLe16(io_force + 2, 1);  // output forces
    const uint16_t entries[][3] = {{kWordI, 0x00FF, 0x0100}, {60000, 0, 0xFFFF}, {kWordQ, 0xFFF0, 0x0003}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            PutLe16(io_force + 4 + 6 * i + 2 * j, entries[i][j]);
    Reg_SetWord(kWordI, 0xABCD);
    Reg_SetWord(kWordQ, 0x1234);
    SetPlcMode(1);

    PlcScan();  // S12 clear: forces not applied
    EXPECT_EQ(Reg_Word(kWordI), 0xABCD);
    S_Put(12, true);
    PlcScan();
    EXPECT_EQ(Reg_Word(kWordI), 0x01CD);
    EXPECT_EQ(Reg_Word(kWordQ), 0x1233);  // I/O only does not start I/O afresh: kept, then forced
}

TEST_F(PlcTest, IoSlotCheckReportsEachSlotState)
{
    // The Ethernet side always identifies as a module in slot 2: with nothing configured there
    // it is a module present but not configured.
    EXPECT_EQ(IoConfig(0), 1);
    EXPECT_EQ(slot_status[2], 5);
    EXPECT_EQ(io_cfg[2].status, '+');
    EXPECT_EQ(std::memcmp(plc_reg + 2 * SR_Word(64) + 2 * 23 + 2, "+I/O: RJM520", 12), 0);
    io_init[2] = IO_EMPTY;
    EXPECT_EQ(IoConfig(0), 0);  // nothing configured, nothing fitted
    for (int slot = 0; slot < IO_SLOTS; ++slot)
        EXPECT_EQ(slot_status[slot], 1);
    EXPECT_EQ(SR(4) & SR4_IO_CONFIG, 0);
    EXPECT_EQ(std::memcmp(plc_reg + 2 * SR_Word(64) + 3, "I/O: Empty ", 11), 0);

    // Slot 0 configured with a module that is not fitted.
    uint8_t rec[] = {0x34, 0x12, 4, 0, 1, 2, 3, 4};
    std::memcpy(io_config_bl.data, rec, sizeof rec);
    io_config_bl.size = sizeof rec;
    S_Put(6, true);
    EXPECT_EQ(IoConfig(0), 1);
    EXPECT_EQ(slot_status[0], 3);
    EXPECT_EQ(slot_status[1], 1);
    EXPECT_EQ(io_cfg[0].status, '-');
    EXPECT_NE(SR(4) & SR4_IO_CONFIG, 0);
    EXPECT_FALSE(S_Get(6));
    EXPECT_EQ(plc_reg[2 * SR_Word(64) + 2], '-');

    // Module variants: installed variant 0 accepts configured 0, 2, 3; variant 1 only 1.
    struct Case { uint16_t installed, configured; uint8_t status; };
    const Case cases[] = {
        {0xF800, 0xFC00, 2}, {0xF800, 0xFE00, 2}, {0xF800, 0xFA00, 4}, {0xFA00, 0xFA00, 2},
        {0xFA00, 0xF800, 4}, {0xFC00, 0xFE00, 2}, {0xFE00, 0xF800, 4}, {0x1234, 0x1234, 2},
        {IO_EMPTY, 0x1234, 3}, {0x1234, 0xFFFF, 5},
    };
    for (const Case& c : cases) {
        PutLe16(io_config_bl.data, c.configured);
        io_init[0] = c.installed;
        IoConfig(0);
        EXPECT_EQ(slot_status[0], c.status) << std::hex << c.installed << " " << c.configured;
    }
}

TEST_F(PlcTest, IoSlotTextsNameTheModuleFoundWhereItDoesNotMatch)
{
    // Slots 0 and 1 configured empty, slot 2 with another module than the Ethernet side there.
    const uint8_t records[] = {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0x34, 0x12, 0, 0};
    struct Case {
        const uint8_t* block;
        uint32_t size;
        uint8_t status;
        const char* text;  // status character and text as the slot summary shows them
    };
    const Case cases[] = {
        {records, 8, 5, "+I/O: RJM520"},             // module present, none configured
        {records, sizeof records, 4, "?I/O: RJM520"},  // wrong module
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::memcpy(io_config_bl.data, c.block, c.size);
        io_config_bl.size = c.size;
        EXPECT_EQ(IoConfig(0), 1);
        EXPECT_EQ(slot_status[2], c.status);
        EXPECT_EQ(std::string(io_cfg[2].name, sizeof io_cfg[2].name), c.text + 1);
        EXPECT_EQ(std::memcmp(plc_reg + 2 * SR_Word(64) + 2 * 23 + 2, c.text, 12), 0);
        EXPECT_EQ(io_cfg[2].di + io_cfg[2].dq + io_cfg[2].ai + io_cfg[2].aq, 0);
        EXPECT_EQ(EtnConfp, nullptr) << "a module that does not match is not configured";
    }
}

TEST_F(PlcTest, EmptyNetworkConfigurationEnablesTheNetworkWithOneId)
{
    net_config_bl.size = 0;
    SR_Put(61, 7);
    SR_Put(31, 9);
    NetConfig();
    EXPECT_EQ(SR(61), 1);
    EXPECT_EQ(SR(31), 0);
    EXPECT_EQ(GetLe16(net_cfg + 6), 1);

    const uint8_t cfg[] = {0x82, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(net_config_bl.data, cfg, sizeof cfg);
    net_config_bl.size = sizeof cfg;
    NetConfig();
    EXPECT_EQ(SR(31), 2);
    EXPECT_EQ(SR(61), 3);
    EXPECT_EQ(GetLe16(net_cfg + 6), 0);
}

TEST_F(PlcTest, LeavingRunGivesTheUserPortsBack)
{
    SetPlcMode(2);
    S_Put(1, false);
    SetPlcMode(1);
    EXPECT_EQ(SR(5), 1);
    EXPECT_EQ(SR(6), 0);
    // I/O keeps running: the outputs were not cleared by a new start of I/O.
    EXPECT_FALSE(S_Get(1));
}

// An on-line change copies the staged program over the running one, here of the same size and
// check word: the scan after the copy runs the new program, not what it had decoded of the old.
TEST_F(PlcTest, AnOnlineChangeRunsTheNewProgramFromTheScanAfterTheCopy)
{
    // R1 = R1 + 1, or - 1, with two-word references.
    auto program = [](uint16_t op) {
        const uint16_t w[] = {80, 0x8000, 0, 81, 1, op, 82, 0x8000, 0, 9};
        std::vector<uint8_t> b(sizeof w);
        for (size_t i = 0; i < std::size(w); ++i)
            PutLe16(b.data() + 2 * i, w[i]);
        return b;
    };
    const std::vector<uint8_t> add = program(120), sub = program(121);
    std::memcpy(ladder_bl.data, add.data(), add.size());
    ladder_bl.size = static_cast<uint32_t>(add.size());
    NV_EditorFeatures = 0;
    SetPlcMode(2);
    ASSERT_EQ(SR(5), 2);
    Reg_SetWord(kR / 2, 0);
    ScanAfter(10);
    ScanAfter(10);
    EXPECT_EQ(Reg_Word(kR / 2), 2);
    std::memcpy(ladder_olp.data, sub.data(), sub.size());
    ladder_olp.size = ladder_bl.size;
    ladder_olp.check = ladder_bl.check;
    OLPMode = 1;
    SR_Put(193, 0x03);
    ScanAfter(10);  // the change is announced: the old program still runs
    EXPECT_EQ(Reg_Word(kR / 2), 3);
    ScanAfter(10);  // copied, and run
    EXPECT_EQ(SR(193) & 0x14, 0x14);
    EXPECT_EQ(Reg_Word(kR / 2), 2);
    ScanAfter(10);
    EXPECT_EQ(Reg_Word(kR / 2), 1);
    OLPMode = 0;
    SR_Put(193, 0);
}

}  // namespace
