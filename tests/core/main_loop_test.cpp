// The main loop: order of a pass, nested passes, protocol-driver busy bits, the web-service
// point's pass counter, and the power-fail exit.
#include <algorithm>
#include <iterator>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/timer.h"
#include "core/util.h"
#include "serial/promgr.h"
#include "test_root.h"

namespace {

std::vector<std::string> trace;
// Stands in for every step with a recorder of its name; a step named in nest_at also runs one
// nested pass the first time it is reached.
const char* nest_at = nullptr;
int nested_done = 0;

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::copy(std::begin(The_Loop_Steps), std::end(The_Loop_Steps), steps_);
        trace.clear();
        nest_at = nullptr;
        nested_done = 0;
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
    }
    // The loop's own steps come back for the tests that run it after this one.
    void TearDown() override
    {
        std::copy(std::begin(steps_), std::end(steps_), The_Loop_Steps);
        Board_SetClock(nullptr);
    }
    ScratchRoot root;
    LoopStep steps_[LOOP_STEPS] {};
};

template <int I>
void Record()
{
    trace.push_back(The_Loop_Steps[I].name);
    if (nest_at && !nested_done && std::strcmp(The_Loop_Steps[I].name, nest_at) == 0) {
        nested_done = 1;
        trace.push_back("<");
        ExecuteSubLoop_Wait();
        trace.push_back(">");
    }
}
template <int... I>
void RecordAll(std::integer_sequence<int, I...>)
{
    ((The_Loop_Steps[I].run = Record<I>), ...);
}

const std::vector<std::string> kPassOrder = {
    "Can_Isr", "TimerISR", "RctISR", "ExecutePMGR_Loop", "SystemBits", "PlcScan", "FailSafeRestore",
    "Cmd_Check", "Dpram_Service", "Battery", "FxpMain", "StatusCopy", "Datagram_Check", "SYS_Update", "CFM",
    "Valtrix_Comm_service", "EnetMain", "tx_timer_check", "USBPortMon", "TickleWatchdogReal", "ModemCycle",
    "PowerDown"};

TEST_F(MainLoopTest, APassRunsEveryStepOnceInOrder)
{
    RecordAll(std::make_integer_sequence<int, LOOP_STEPS>());
    The_Loop();
    EXPECT_EQ(trace, kPassOrder);
}

TEST_F(MainLoopTest, AWaitingStepRunsOneWholeNestedPass)
{
    RecordAll(std::make_integer_sequence<int, LOOP_STEPS>());
    nest_at = "PlcScan";
    The_Loop();
    std::vector<std::string> expect(kPassOrder.begin(), kPassOrder.begin() + 6);
    expect.push_back("<");
    expect.insert(expect.end(), kPassOrder.begin(), kPassOrder.end());
    expect.push_back(">");
    expect.insert(expect.end(), kPassOrder.begin() + 6, kPassOrder.end());
    EXPECT_EQ(trace, expect);
}

// A driver table of n entries with the given versions.
std::vector<uint8_t> DriverTable(std::initializer_list<uint16_t> versions)
{
    std::vector<uint8_t> t(16 + 32 * 8, 0);
    PutLe32(t.data(), static_cast<uint32_t>(t.size()));
    PutLe32(t.data() + 8, static_cast<uint32_t>(versions.size()));
    int i = 0;
    for (uint16_t v : versions)
        PutLe16(t.data() + 16 + 32 * i++ + 28, v);
    return t;
}

int wait_in_driver = -1;
void DriverStep(int i)
{
    trace.push_back("d" + std::to_string(i));
    if (i == wait_in_driver) {
        wait_in_driver = -1;
        ExecuteSubLoop_Wait();  // the driver waits for a character
        trace.push_back("d" + std::to_string(i) + " done");
    }
}

TEST_F(MainLoopTest, AWaitingDriverIsNotReenteredWhileTheOthersRun)
{
    struct Case { uint16_t v0, v1; std::vector<std::string> expect; };
    const Case cases[] = {
        // Newer drivers go on inside the wait; the waiting one is skipped.
        {400, 400, {"d0", "d1", "d0 done", "d1"}},
        // A driver up to version 3.14 ends the walk of a nested pass.
        {314, 400, {"d0", "d0 done", "d1"}},
        {400, 314, {"d0", "d0 done", "d1"}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> table = DriverTable({c.v0, c.v1});
        promgr_table = table.data();
        promgr_table_size = static_cast<uint32_t>(table.size());
        PMGR_DriverStep = DriverStep;
        trace.clear();
        wait_in_driver = 0;
        ExecutePMGR_Loop();
        EXPECT_EQ(trace, c.expect) << c.v0 << "/" << c.v1;
        EXPECT_EQ(PmgrBusy, 0);
    }
    promgr_table = nullptr;
}

TEST_F(MainLoopTest, InvalidDriverTablesRunNoDriver)
{
    PMGR_DriverStep = DriverStep;
    for (uint32_t count : {0u, 9u}) {
        std::vector<uint8_t> table = DriverTable({});
        PutLe32(table.data() + 8, count);
        promgr_table = table.data();
        promgr_table_size = static_cast<uint32_t>(table.size());
        ExecutePMGR_Loop();
    }
    std::vector<uint8_t> small = DriverTable({400});
    PutLe32(small.data(), 40);  // total size below the table's head
    promgr_table = small.data();
    ExecutePMGR_Loop();
    EXPECT_TRUE(trace.empty());
    promgr_table = nullptr;
}

TEST_F(MainLoopTest, TheScanIsSkippedWhileAnAutomaticLoadRuns)
{
    ladder_bl.size = 2;  // the empty program, which only ends
    ladder_bl.data[0] = 0x09;
    ladder_bl.data[1] = 0x00;
    SetPlcMode(0);
    SetPlcMode(2);
    Sys_AutoLoad = 1;
    The_Loop();
    EXPECT_FALSE(S_Get(3));  // the first scan would have set the clock bits
    EXPECT_TRUE(S_Get(1));
    Sys_AutoLoad = 0;
    The_Loop();
    EXPECT_TRUE(S_Get(3));
    EXPECT_FALSE(S_Get(1));
}

TEST_F(MainLoopTest, SystemBitsAndStatusCopyFollowSr4)
{
    struct Case { uint16_t sr4, sr31; bool s6, s2; uint16_t sr55; };
    const Case cases[] = {
        // (The scan rewrites the CAN bits 0x80 and 0x10 itself, so the cases use the others.)
        {0x0000, 0, true, true, 0x0000}, {0x0040, 0, false, true, 0x0040}, {0x0020, 0, true, false, 0x0000},
        {0x0020, 1, true, false, 0x0020}, {0x0060, 0, false, false, 0x0040}, {0x0100, 0, true, true, 0x0100},
    };
    // A good battery, so that the pass's battery step leaves SR4 as the case sets it.
    SR_Put(196, 5);
    SR_Put(198, 3300);
    for (const Case& c : cases) {
        SR_Put(4, c.sr4);
        SR_Put(31, c.sr31);
        The_Loop();
        EXPECT_EQ(S_Get(6), c.s6) << c.sr4;
        EXPECT_EQ(S_Get(2), c.s2) << c.sr4;
        EXPECT_EQ(SR(55), c.sr55) << c.sr4;
    }
    S_Put(12, true);
    PutLe16(io_force + 2, 1);
    The_Loop();
    EXPECT_TRUE(S_Get(11));
    S_Put(12, false);
    The_Loop();
    EXPECT_FALSE(S_Get(11));
}

TEST_F(MainLoopTest, WebServicePointWaitsForHundredOneCountedPasses)
{
    TarviServerState = TARVI_START_REQUESTED;
    Cmd_Downloading = 1;
    for (int i = 0; i < 300; ++i)
        MainLoopPass();  // passes during a download are not counted
    EXPECT_EQ(MainPassCounter, 0);
    Cmd_Downloading = 0;
    for (int i = 0; i < 101; ++i)
        MainLoopPass();
    EXPECT_EQ(TarviServerState, TARVI_START_REQUESTED);
    MainLoopPass();
    EXPECT_EQ(TarviServerState, TARVI_CREATED);
    EXPECT_EQ(TarviThreadCreated, 1);

    // Running with a new address pending: stop; stopped with a new address: start again.
    TarviServerState = TARVI_RUNNING;
    TarviUpdateNewIp = 1;
    MainLoopPass();
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED);
    TarviServerState = TARVI_STOPPED;
    MainLoopPass();
    EXPECT_EQ(TarviServerState, TARVI_START_REQUESTED);
    EXPECT_EQ(TarviUpdateNewIp, 0);

    // The web thread the pass started serves from statics: it must have ended before the test
    // program does. It takes a stop only once its start-up is through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while ((TarviThreadCreated || TarviServerState != TARVI_STOPPED) && std::chrono::steady_clock::now() < deadline) {
        if (TarviServerState != TARVI_STOP_REQUESTED && TarviServerState != TARVI_STOPPED)
            TarviServerState = TARVI_STOP_REQUESTED;
        MainLoopPass();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(TarviServerState, TARVI_STOPPED) << "the web thread did not stop";
}

// The upload watch's look at the card is a system call: the web-service point makes it ten times
// a second, not in every tick of the time base.
TEST_F(MainLoopTest, TheUploadWatchLooksAtTheCardTenTimesASecond)
{
    for (int i = 0; i < 101; ++i)
        MainLoopPass();
    std::filesystem::create_directories(root.path() + "/mnt/USB0/tarVI/wwwroot");
    TarviServerState = TARVI_RUNNING;
    TarviThreadCreated = 1;  // a server that runs: nothing for the point to start or stop
    tarviFtpStates = 0;      // the watch looks for the folder (1), then watches it (2)
    for (int i = 0; i < 200; ++i) {
        FakeClock::AdvanceTicks(1);
        MainLoopPass();
    }
    EXPECT_LE(tarviFtpStates, 1) << "one look in 20 ms at most";
    FakeClock::AdvanceMs(100);
    MainLoopPass();
    FakeClock::AdvanceMs(100);
    MainLoopPass();
    EXPECT_EQ(tarviFtpStates, 2);
    tarviFtpStates = 0;
    TarviThreadCreated = 0;
    TarviServerState = TARVI_STOPPED;
}

TEST_F(MainLoopTest, StopOfAServerWithoutThreadIsDone)
{
    for (int i = 0; i < 101; ++i)
        MainLoopPass();
    TarviThreadCreated = 0;
    TarviServerState = TARVI_STOP_REQUESTED;
    MainLoopPass();
    EXPECT_EQ(TarviServerState, TARVI_STOPPED) << "nothing would ever answer the stop";
    // With a thread, the thread answers it.
    TarviThreadCreated = 1;
    TarviServerState = TARVI_STOP_REQUESTED;
    MainLoopPass();
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED);
    TarviThreadCreated = 0;
}

TEST_F(MainLoopTest, PowerFailSignalEndsThePassInPowerDown)
{
    GPIOInit();
    EXPECT_EXIT(
        {
            raise(44);
            if (!PowerdownSignal)
                std::_Exit(3);
            The_Loop();
            std::_Exit(2);  // not reached: power-down does not return
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MainLoopTest, KernelBuildNumberComesFromTheRevisionText)
{
    // Revision characters 5, 6, 8, 9 of "2.6.35-3544" style texts.
    SR_Put(203, static_cast<uint16_t>('3' | '5' << 8));
    SR_Put(204, static_cast<uint16_t>('x' | '4' << 8));
    SR_Put(205, static_cast<uint16_t>('4' | 'y' << 8));
    EXPECT_EQ(KernelBuildNumber(), 3544u);
}

}  // namespace
