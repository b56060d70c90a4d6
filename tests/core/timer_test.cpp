/*
 * Tests the board's timer module, front-button handling and status-LED driving against a fake
 * clock and a mapped block of pin registers. BoardFixture installs FakeClock as the board clock,
 * maps the registers, initialises the timers on fpga_port and takes a first time-base reading. Its
 * helpers press buttons by clearing their input bits, run housekeeping by advancing the clock 10
 * ms and then calling TimerISR, and read the two LED bits back. Most tests step that loop and
 * compare counters, system registers, captured stdout or LED runs against worked cases. The last
 * tests fork real processes and run on real time.
 */
#include "core/timer.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "test_root.h"

namespace {

// Bit masks within the GPIO words: the RUN button's input in DIN0, the LOAD button's input in
// DIN1, and the OK and RUN LED outputs in DOUT4.
constexpr uint32_t kRunPin = 1u << 21;
constexpr uint32_t kLoadPin = 1u << 2;
constexpr uint32_t kOkLed = 1u << 5;
constexpr uint32_t kRunLed = 1u << 13;

// Snapshot of both status LEDs as read from DOUT4; the defaulted == lets tests compare whole
// states.
struct Leds {
    bool ok;
    bool run;
    bool operator==(const Leds&) const = default;
};

// A run of equal LED states, in 10-ms housekeeping steps.
struct LedRun {
    Leds leds;
    int steps;
    bool operator==(const LedRun&) const = default;
};

// Lets gtest print LedRun values in failure messages, for example {ok=1 run=0 x50}.
std::ostream& operator<<(std::ostream& os, const LedRun& r)
{
    return os << "{ok=" << r.leds.ok << " run=" << r.leds.run << " x" << r.steps << "}";
}

class BoardFixture : public testing::Test {
protected:
    // The clock must be set before Timer_Init and the first FPGA_GetFrt, so that reading comes
    // from the fake clock and later readings count from it; a failed mapping ends the test at the
    // ASSERT.
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        GPIOPtr = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
        ASSERT_NE(GPIOPtr, nullptr);
        Timer_Init(&fpga_port, 100);
        FPGA_GetFrt();
    }

    // The pins are pulled up, so a pressed button clears its bit and a released one sets it; every
    // other bit of DIN0 and DIN1 is kept.
    static void Press(uint8_t buttons)
    {
        uint32_t din0 = GPIOPtr[BOARD_GPIO_DIN0 / 4];
        uint32_t din1 = GPIOPtr[BOARD_GPIO_DIN1 / 4];
        GPIOPtr[BOARD_GPIO_DIN0 / 4] = (buttons & BUTTON_RUN) ? din0 & ~kRunPin : din0 | kRunPin;
        GPIOPtr[BOARD_GPIO_DIN1 / 4] = (buttons & BUTTON_LOAD) ? din1 & ~kLoadPin : din1 | kLoadPin;
    }
    static void Release() { Press(0); }

    // Only the OK and RUN bits of DOUT4 are looked at; the other outputs are ignored.
    static Leds ReadLeds()
    {
        uint32_t v = GPIOPtr[BOARD_GPIO_DOUT4 / 4];
        return {(v & kOkLed) != 0, (v & kRunLed) != 0};
    }

    // Housekeeping steps of 10 ms each, as the main loop would run them.
    static void Run(int ms)
    {
        // Steps round up to whole 10-ms passes: Run(15) runs two steps and moves the clock 20 ms.
        for (int t = 0; t < ms; t += 10) {
            FakeClock::AdvanceMs(10);
            TimerISR();
        }
    }

    // Run-length encodes the LED state after each step: 50 dark steps followed by 50 lit ones give
    // {off,50},{on,50}.
    static std::vector<LedRun> RecordLeds(int ms)
    {
        std::vector<LedRun> runs;
        for (int t = 0; t < ms; t += 10) {
            FakeClock::AdvanceMs(10);
            TimerISR();
            Leds l = ReadLeds();
            if (runs.empty() || !(runs.back().leds == l))
                runs.push_back({l, 1});
            else
                ++runs.back().steps;
        }
        return runs;
    }

    // Holds buttons for ms, lets go, and runs on long enough for the release to be seen.
    static std::string HoldAndRelease(uint8_t buttons, int ms)
    {
        // Capture starts before the press, so messages printed while the button is held and on
        // release end up in one string.
        testing::internal::CaptureStdout();
        Press(buttons);
        Run(ms);
        Release();
        Run(100);
        return testing::internal::GetCapturedStdout();
    }

    // Tests create files under this path that the code under test reads, such as /proc/powerdown
    // and /dev/mmcblk0p1.
    ScratchRoot root_;
};

// The three names only group the tests; each one gets the same BoardFixture setup.
class TimerTest : public BoardFixture {};
class ButtonsTest : public BoardFixture {};
class LedsTest : public BoardFixture {};

// ---- time base ---------------------------------------------------------------------------

TEST_F(TimerTest, TimeBaseCountsFromTheFirstWholeSecond)
{
    // SetUp already took its first reading at 1.0 s.
    struct Case { uint64_t ns; uint32_t frt; };
    // One tick is 100 us, counted from 1.0 s and truncated. 3.123456789 s is 2.123456789 s later,
    // so 21234 ticks. 430000 s gives 4.3e9 ticks, which wraps to 5,032,704.
    const Case cases[] = {
        {1'000'000'000ull, 0},
        {1'000'099'999ull, 0},           // below one tick
        {1'000'100'000ull, 1},
        {3'123'456'789ull, 21234},       // whole seconds and the part below
        {430'001'000'000'000ull, static_cast<uint32_t>(430000ull * 10000)},  // wraps modulo 2^32
    };
    // Each case sets an absolute clock time. The reading must also land in fpga_port, the counter
    // handed to Timer_Init.
    for (const Case& c : cases) {
        FakeClock::ns = c.ns;
        EXPECT_EQ(FPGA_GetFrt(), c.frt) << c.ns;
        EXPECT_EQ(fpga_port, c.frt);
    }
}

// ns is static so the capture-less lambda can reach it. Each clock reading moves it on 20 us.
TEST_F(TimerTest, DelayWaitsOnTheTimeBase)
{
    // A clock that moves on at every reading, as a real one does during a busy wait.
    static uint64_t ns;
    ns = FakeClock::ns;
    Board_SetClock([] { return ns += 20'000; });
    const uint64_t before = ns;
    Delay(5);
    // Delay(5) must let at least 5 ms pass and stop less than ten readings after that.
    EXPECT_GE(ns - before, 5'000'000u);
    EXPECT_LT(ns - before, 5'200'000u);
}

// ---- software timers ---------------------------------------------------------------------

TEST_F(TimerTest, AllocateFindsTheFirstFreeRun)
{
    struct Case { int n; uint8_t first; };
    // Free before each allocation: 0, 2, 3, 5, 6, 7. So n=3 gets 5..7, n=2 gets 2..3 and n=1 gets
    // 0; four in a row, zero, nine or a negative count give 255.
    const Case cases[] = {{3, 5}, {2, 2}, {1, 0}, {4, 255}, {0, 255}, {9, 255}, {-1, 255}};
    for (const Case& c : cases) {
        // Re-initialising clears every allocation, so each case starts from the same layout.
        Timer_Init(&fpga_port, 100);
        ASSERT_EQ(Timer_Allocate(1), 0);
        ASSERT_EQ(Timer_Allocate(1), 1);
        ASSERT_EQ(Timer_Allocate(3), 2);
        Timer_Release(0);
        Timer_Release(2);
        Timer_Release(3);  // 1 and 4 stay allocated
        EXPECT_EQ(Timer_Allocate(c.n), c.first) << "n=" << c.n;
        if (c.first != 255) {
            for (int i = c.first; i < c.first + c.n; ++i)
                EXPECT_EQ(Timer_Status(i), 2) << "n=" << c.n << " timer " << i;
        }
    }
}

// A duration of 0 reuses the previous one. A timer that never had one returns 0 and stays stopped.
TEST_F(TimerTest, NeverStartedTimerCannotBeRestarted)
{
    uint8_t t = Timer_Allocate(1);
    ASSERT_NE(t, 255);
    EXPECT_EQ(Timer_Start(t, 0), 0u);
    EXPECT_EQ(Timer_Status(t), 2);
}

TEST_F(TimerTest, StatusFollowsTheLifeOfATimer)
{
    // Codes seen here: 1 free, 2 allocated and stopped, 3 running, 4 expired. A bad index gives 0.
    EXPECT_EQ(Timer_Status(0), 1);
    uint8_t t = Timer_Allocate(1);
    ASSERT_EQ(t, 0);
    EXPECT_EQ(Timer_Status(t), 2);

    // The return value is the length in time-base ticks: 5 ms is 50 ticks of 100 us, so expiry
    // comes on the 50th tick and not the 49th.
    EXPECT_EQ(Timer_Start(t, 5), 50u);
    EXPECT_EQ(Timer_Status(t), 3);
    FakeClock::AdvanceTicks(49);
    EXPECT_EQ(Timer_Status(t), 3);
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(Timer_Status(t), 4);
    EXPECT_EQ(Timer_Status(t), 2) << "expiry is reported once, then the timer is stopped";

    EXPECT_EQ(Timer_Start(t, 0), 50u) << "restart keeps the previous duration";
    EXPECT_EQ(Timer_Status(t), 3);
    Timer_Stop(t);
    EXPECT_EQ(Timer_Status(t), 2);

    Timer_Start(t, 5);
    Timer_Release(t);
    EXPECT_EQ(Timer_Status(t), 1);
}

// Timer_Start counts from the last stored reading, not from the clock. The 3 ms nobody read count
// toward the timer, so 2 more ms already reach 5.
TEST_F(TimerTest, StartCountsFromTheLastReadingOfTheTimeBase)
{
    uint8_t t = Timer_Allocate(1);
    FakeClock::AdvanceMs(3);  // not read by anyone yet
    Timer_Start(t, 5);
    FakeClock::AdvanceMs(2);
    EXPECT_EQ(Timer_Status(t), 4);
}

TEST_F(TimerTest, BadIndexesAreIgnored)
{
    // -1 and 255 are also past the eight timers once narrowed to the index type, so every call
    // does nothing and status reports 0.
    for (int i : {-1, 8, 255}) {
        EXPECT_EQ(Timer_Start(i, 10), 0u) << i;
        Timer_Stop(i);
        Timer_Release(i);
        EXPECT_EQ(Timer_Status(i), 0) << i;
    }
}

// ---- housekeeping step -------------------------------------------------------------------

TEST_F(TimerTest, HousekeepingKeepsTheRemainders)
{
    struct Case { uint64_t advance_us; uint32_t tch; uint32_t dtic; };
    // Advances add up, and each counter keeps its remainder: tchTic counts whole ms and sysDTic
    // whole 10 ms. The running totals are 0.5, 15.5, 20, 55, 64.9, 65, 69.9 and 70 ms.
    const Case cases[] = {
        {500, 0, 0},      // below 1 ms: nothing
        {15'000, 15, 1},  // 15.5 ms
        {4'500, 20, 2},   // 20 ms: the half millisecond and the 5.5 ms were kept
        {35'000, 55, 5},  // a late pass catches up in one go
        {9'900, 64, 6},
        {100, 65, 6},
        {4'900, 69, 6},
        {100, 70, 7},
    };
    for (const Case& c : cases) {
        FakeClock::ns += c.advance_us * 1000;
        TimerISR();
        EXPECT_EQ(tchTic, c.tch) << "after +" << c.advance_us << " us";
        EXPECT_EQ(sysDTic, c.dtic) << "after +" << c.advance_us << " us";
        // sysTic must always move with sysDTic.
        EXPECT_EQ(sysTic, sysDTic);
    }
}

TEST_F(TimerTest, FlashClocksToggleEvery500And100Ms)
{
    std::vector<int> slow, fast;
    uint8_t last_slow = sysFlash, last_fast = Flash100ms;
    // 200 steps make 2 s. sysFlash flips every 50 steps and Flash100ms every 10, so there are 20
    // fast toggles exactly 10 steps apart.
    for (int step = 1; step <= 200; ++step) {
        Run(10);
        if (sysFlash != last_slow)
            slow.push_back(step);
        if (Flash100ms != last_fast)
            fast.push_back(step);
        last_slow = sysFlash;
        last_fast = Flash100ms;
    }
    EXPECT_EQ(slow, (std::vector<int>{50, 100, 150, 200}));
    ASSERT_EQ(fast.size(), 20u);
    for (size_t i = 1; i < fast.size(); ++i)
        EXPECT_EQ(fast[i] - fast[i - 1], 10);
}

TEST_F(TimerTest, PowerStateIsCopiedIntoSystemRegisters)
{
    // The file has 12 bytes. The first 10 are packed two per register, low byte first, into
    // SR194..SR198; SR199 keeps the marker.
    std::ofstream(root_.path() + "/proc/powerdown") << "ABCDEFGHIJKL";
    SR_Put(199, 0x5A5A);
    Run(10);
    EXPECT_EQ(SR(194), 'A' | 'B' << 8);
    EXPECT_EQ(SR(198), 'I' | 'J' << 8);
    EXPECT_EQ(SR(199), 0x5A5A) << "only the first 10 bytes are taken";
}

// ---- front buttons -----------------------------------------------------------------------

TEST_F(ButtonsTest, SampleReadsThePulledUpPins)
{
    struct Case { uint8_t pressed; uint8_t bits; };
    for (Case c : {Case{0, 0}, Case{BUTTON_RUN, BUTTON_RUN}, Case{BUTTON_LOAD, BUTTON_LOAD},
                   Case{BUTTON_RUN | BUTTON_LOAD, BUTTON_RUN | BUTTON_LOAD}}) {
        // ButtonSample turns the pulled-up pins back into active-high BUTTON bits.
        Press(c.pressed);
        EXPECT_EQ(ButtonSample(), c.bits) << int(c.pressed);
    }
    // Without a mapping, sampling reads as no button pressed.
    GPIOPtr = nullptr;
    EXPECT_EQ(ButtonSample(), 0);
    SYS_SetStatusLeds(1, 1);  // nothing to drive, must not crash
    Run(100);
}

TEST_F(ButtonsTest, HoldingRunThreeSecondsInRunModeStopsTheController)
{
    // Mode 2 in SR5 is the run mode named by the test. Holding past 3 s moves it to 0.
    SR_Put(5, 2);
    std::string out = HoldAndRelease(BUTTON_RUN, 3100);
    EXPECT_EQ(SR(5), 0);
    EXPECT_EQ(out, "Changed the Controller Mode\nRUN Button Released\n");
}

TEST_F(ButtonsTest, ReleasingEarlyChangesNothing)
{
    struct Case { uint8_t buttons; const char* text; };
    const Case cases[] = {
        {BUTTON_RUN, "Didn't Changed the Controller Mode\n"},
        {BUTTON_LOAD, "Didn't Load Program to the Controller\n"},
        {BUTTON_RUN | BUTTON_LOAD, "Didn't Do VGD\n"},
    };
    // SR5 is set once: it must survive every case, because each hold stops at 2900 ms, under the
    // 3-s threshold.
    SR_Put(5, 2);
    for (const Case& c : cases) {
        EXPECT_EQ(HoldAndRelease(c.buttons, 2900), c.text);
        EXPECT_EQ(SR(5), 2);
        EXPECT_EQ(Flashcount, 0);
    }
}

TEST_F(ButtonsTest, ShortGlitchIsNotAPress)
{
    testing::internal::CaptureStdout();
    Press(BUTTON_RUN);
    Run(30);  // three samples: the ring of four never agrees
    Release();
    Run(3500);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ButtonsTest, DownloadInProgressKeepsTheMode)
{
    SR_Put(5, 2);
    // While a download is flagged, the mode message is still printed but SR5 keeps its value.
    Cmd_Downloading = 1;
    std::string out = HoldAndRelease(BUTTON_RUN, 3100);
    EXPECT_EQ(SR(5), 2);
    EXPECT_EQ(out, "Changed the Controller Mode\nRUN Button Released\n");
}

TEST_F(ButtonsTest, LoadWithoutUpdateFilesBlinksFourTimes)
{
    // A card in its slot that holds none of the update files: the update answers that it found
    // a medium and did nothing.
    std::filesystem::create_directories(root_.path() + "/dev/mmcblk0p1");
    SR_Put(34, 1);  // status LEDs normally: OK on, RUN off (mode 0)
    SR_Put(55, 0);
    // Lets the LEDs settle into the normal display before the press.
    Run(100);
    ASSERT_EQ(ReadLeds(), (Leds{true, false}));

    testing::internal::CaptureStdout();
    Press(BUTTON_LOAD);
    // Waits up to 4 s for the load action to report back. Its answer is a count of four blinks in
    // Flashcount.
    for (int i = 0; i < 400 && Flashcount == 0; ++i)
        Run(10);
    ASSERT_EQ(Flashcount, 4);
    Release();
    // The step that took the answer already shows the first dark phase.
    std::vector<LedRun> runs{{ReadLeds(), 1}};
    // Merges the recorded runs into the first step, so each phase is counted from the step that
    // took the answer.
    for (const LedRun& r : RecordLeds(5000)) {
        if (r.leds == runs.back().leds)
            runs.back().steps += r.steps;
        else
            runs.push_back(r);
    }
    const Leds off{false, false}, on{true, true}, normal{true, false};
    // Four 500-ms dark/lit pairs are 400 steps, then one dark step, then the normal display.
    // Together with the first step that makes 501 steps.
    const std::vector<LedRun> expected = {
        {off, 50}, {on, 50}, {off, 50}, {on, 50}, {off, 50}, {on, 50}, {off, 50}, {on, 50},
        {off, 1}, {normal, 100},
    };
    EXPECT_EQ(runs, expected);
    EXPECT_EQ(Flashcount, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Kernel/Firmware/Applic files missing\nLOAD Button Release\n");
}

TEST(ButtonsDeathTest, HoldingBothButtonsWipesAndReboots)
{
    ScratchRoot root;
    // The child exits 0 only through the reboot handler. Holding both pins low for 4 s that never
    // ends in a reboot exits 3 instead.
    EXPECT_EXIT(
        {
            Board_SetRebootHandler([] { std::_Exit(0); });
            Board_SetClock(FakeClock::Now);
            GPIOPtr = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
            GPIOPtr[BOARD_GPIO_DIN0 / 4] = ~kRunPin;
            GPIOPtr[BOARD_GPIO_DIN1 / 4] = ~kLoadPin;
            for (int i = 0; i < 400; ++i) {
                FakeClock::AdvanceMs(10);
                TimerISR();
            }
            std::fprintf(stderr, "still running\n");
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    // The parent then looks in the scratch root's board log for the reboot line.
    std::ifstream log(root.path() + "/board.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("device: reboot"), std::string::npos) << text.str();
}

// ---- status LEDs -------------------------------------------------------------------------

TEST_F(LedsTest, StatusCodes)
{
    struct Case { uint16_t sr34; bool s11; uint16_t sr55; int ok; };
    // OK code: 2 when SR34 is 0 or S11 is set, otherwise 1 when SR55 is 0 and 0 when it is not.
    const Case ok_cases[] = {{0, false, 0, 2}, {0, false, 7, 2}, {1, true, 0, 2}, {1, false, 0, 1}, {1, false, 7, 0}};
    for (const Case& c : ok_cases) {
        SR_Put(34, c.sr34);
        S_Put(11, c.s11);
        SR_Put(55, c.sr55);
        EXPECT_EQ(SYS_GetOkLed(), c.ok) << c.sr34 << " " << c.s11 << " " << c.sr55;
    }

    struct RunCase { uint16_t mode; bool empty; int run; };
    // RUN code: 0 in mode 0, 1 in mode 2 with a program, 2 in mode 2 with the empty program, and 2
    // in modes 1 and 4.
    const RunCase run_cases[] = {{0, false, 0}, {0, true, 0}, {2, false, 1}, {2, true, 2}, {1, false, 2}, {4, false, 2}};
    for (const RunCase& c : run_cases) {
        SR_Put(5, c.mode);
        // The empty case is a two-byte program of 0x09 0x00; size 0 does not count as empty here.
        ladder_bl.size = c.empty ? 2 : 0;
        ladder_bl.data[0] = 0x09;
        ladder_bl.data[1] = 0x00;
        EXPECT_EQ(SYS_GetRunLed(), c.run) << "mode " << c.mode << " empty " << c.empty;
    }
}

TEST_F(LedsTest, CodesDriveOnlyTheirTwoBits)
{
    struct Case { int ok, run; uint8_t flash, flash100; Leds leds; };
    // Code 2 follows sysFlash. With code 11 OK follows sysFlash and RUN takes the opposite, so the
    // two alternate.
    const Case cases[] = {
        {1, 0, 0, 0, {true, false}},   {0, 1, 1, 1, {false, true}},
        {2, 2, 1, 0, {true, true}},    {2, 2, 0, 1, {false, false}},
        {11, 11, 0, 0, {false, true}}, {11, 11, 1, 0, {true, false}},  // in turn
        {12, 12, 0, 1, {true, true}},  {12, 12, 1, 0, {false, false}},
        {12, 0, 0, 1, {true, true}},   // the countdown code drives both
        {0, 12, 1, 1, {false, false}},
    };
    // Runs every case with all other DOUT4 bits clear and then all set. Only the two LED bits may
    // change.
    for (uint32_t others : {0u, ~0u}) {
        for (const Case& c : cases) {
            GPIOPtr[BOARD_GPIO_DOUT4 / 4] = others;
            sysFlash = c.flash;
            Flash100ms = c.flash100;
            SYS_SetStatusLeds(c.ok, c.run);
            EXPECT_EQ(ReadLeds(), c.leds) << "ok=" << c.ok << " run=" << c.run << " flash=" << int(c.flash)
                                          << " flash100=" << int(c.flash100);
            EXPECT_EQ(GPIOPtr[BOARD_GPIO_DOUT4 / 4] & ~(kOkLed | kRunLed), others & ~(kOkLed | kRunLed));
        }
    }
}

// Lengths, in housekeeping steps, of the stretches during which one LED kept its state.
std::vector<int> PhaseLengths(const std::vector<Leds>& steps, bool Leds::*led)
{
    // The member pointer picks which LED. For example, states on, on, off give {2, 1}.
    std::vector<int> lengths;
    for (size_t i = 0; i < steps.size(); ++i)
        if (i == 0 || steps[i].*led != steps[i - 1].*led)
            lengths.push_back(1);
        else
            ++lengths.back();
    return lengths;
}

enum class Look { Off, On, Flash };

// Steady, or a 500-ms flash (the first and last phases may be cut by the recording).
Look Classify(const std::vector<Leds>& steps, bool Leds::*led)
{
    std::vector<int> lengths = PhaseLengths(steps, led);
    if (lengths.size() == 1)
        return steps.front().*led ? Look::On : Look::Off;
    // Only inner phases are checked against 50 steps. A wrong length is reported by EXPECT, yet
    // the result is still Flash.
    for (size_t i = 1; i + 1 < lengths.size(); ++i)
        EXPECT_EQ(lengths[i], 50) << "phase " << i;
    return Look::Flash;
}

TEST_F(LedsTest, HousekeepingShowsTheControllerState)
{
    struct Case { uint16_t sr34, sr55, mode; bool empty; Look ok, run; };
    const Case cases[] = {
        {0, 0, 0, false, Look::Flash, Look::Off},  // SR34 = 0: OK flashes
        {1, 0, 0, false, Look::On, Look::Off},
        {1, 3, 2, false, Look::Off, Look::On},     // running a program
        {1, 0, 2, true, Look::On, Look::Flash},    // "running" the empty program
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sr34=" << c.sr34 << " sr55=" << c.sr55 << " mode=" << c.mode
                                        << " empty=" << c.empty);
        SR_Put(34, c.sr34);
        SR_Put(55, c.sr55);
        SR_Put(5, c.mode);
        ladder_bl.size = c.empty ? 2 : 0;
        ladder_bl.data[0] = 0x09;
        ladder_bl.data[1] = 0x00;
        std::vector<Leds> steps;
        // 200 steps are 2 s, enough for a 500-ms flash to show at least two inner phases.
        for (int i = 0; i < 200; ++i) {
            Run(10);
            steps.push_back(ReadLeds());
        }
        EXPECT_EQ(Classify(steps, &Leds::ok), c.ok);
        EXPECT_EQ(Classify(steps, &Leds::run), c.run);
    }
}

TEST_F(LedsTest, DownloadBlinksTheLedsInTurn)
{
    SR_Put(34, 1);
    Cmd_Downloading = 1;
    // During a download exactly one LED is lit at each step. At least three runs in 2 s means the
    // lit LED switched at least twice.
    std::vector<LedRun> runs = RecordLeds(2000);
    ASSERT_GE(runs.size(), 3u);
    for (const LedRun& r : runs)
        EXPECT_NE(r.leds.ok, r.leds.run);
}

// The blinker is a real process on real time; it must alternate and never outlive its parent.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    // Polls every 5 ms and returns false once the limit has passed. done is always called at least
    // once.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ProcessGone(pid_t pid)
{
    // With no /proc entry the process has been reaped. Otherwise the state letter follows the last
    // ')', because the command name may itself contain one; a zombie 'Z' counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(LedsTest, BlinkerAlternatesTheLeds)
{
    pid_t pid = SetStatusLeds_fork();
    ASSERT_GT(pid, 0);
    bool saw_ok = false, saw_run = false;
    // The test reads the LEDs through the same mapping the child writes to. Both single-LED states
    // must appear within 3 s.
    WaitFor(
        [&] {
            Leds l = ReadLeds();
            saw_ok |= l == Leds{true, false};
            saw_run |= l == Leds{false, true};
            return saw_ok && saw_run;
        },
        std::chrono::seconds(3));
    // Kills and reaps the blinker, so it neither outlives the test nor stays as a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(saw_ok);
    EXPECT_TRUE(saw_run);
}

TEST_F(LedsTest, BlinkerDiesWithItsParent)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // An intermediate child forks the blinker, sends its pid through the pipe and exits, leaving
    // the blinker without its parent.
    pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        pid_t blinker = SetStatusLeds_fork();
        ssize_t w = write(fds[1], &blinker, sizeof blinker);
        (void)w;
        _exit(0);
    }
    // The write end is closed first, so read returns short instead of blocking if the child died
    // before writing.
    close(fds[1]);
    pid_t blinker = 0;
    ASSERT_EQ(read(fds[0], &blinker, sizeof blinker), static_cast<ssize_t>(sizeof blinker));
    close(fds[0]);
    waitpid(parent, nullptr, 0);
    ASSERT_GT(blinker, 0);
    bool gone = WaitFor([&] { return ProcessGone(blinker); }, std::chrono::seconds(3));
    // A blinker still alive after 3 s is killed, so the failure doesn't leave it running.
    if (!gone)
        kill(blinker, SIGKILL);
    EXPECT_TRUE(gone);
}

}  // namespace
