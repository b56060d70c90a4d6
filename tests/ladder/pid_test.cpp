// PID loop: closed loops on a simulated first-order plant with dead time, the relay auto-tune,
// time-proportioned output, manual/automatic transfer, limits and anti-windup, all on a time base
// the test advances; then the ladder instruction's operands and power flow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "ladder/ladder_test_util.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/pid.h"

namespace {

using laddertest::Prog;
using laddertest::Ref;
using laddertest::Scan;
using laddertest::Words;
using laddertest::operator+;

constexpr uint32_t TICKS_PER_S = 10000;
constexpr uint32_t SAMPLE = 1000;  // 100 ms

// y' = (gain * u - y) / tau, with u reaching the plant dead_time seconds late.
struct Plant {
    double gain = 1.0, tau = 10.0, dead_time = 2.0;
    double y = 0;
    std::deque<double> pipe;

    int16_t Pv() const { return static_cast<int16_t>(std::lround(std::clamp(y, -32768.0, 32767.0))); }
    void Advance(double u, double dt)
    {
        const size_t n = static_cast<size_t>(std::lround(dead_time / dt));
        pipe.push_back(u);
        double late = 0;
        if (pipe.size() > n) {
            late = pipe.front();
            pipe.pop_front();
        }
        y += (gain * late - y) * (dt / tau);
    }
};

// One loop driven step by step; the time starts away from 0 so wrap-around arithmetic is used.
struct Loop {
    PidBlock b {};
    PidCallContext c {0xFFFF0000u, 0, 0, 0};

    // A fresh loop 0, initialised at the start time.
    Loop()
    {
        pid_at[0] = {};
        pid_st[0] = {};
        b.flags = PID_INIT;
        fbk_pid(c, b);
        b.flags = 0;
        b.period = 10;  // 100 ms
        b.out_high = 10000;
        b.out_low = 0;
    }
    int32_t Step(uint32_t ticks = SAMPLE)
    {
        c.time += ticks;
        return fbk_pid(c, b);
    }
    // Runs the plant for seconds; answers the PV history sampled at every step.
    std::vector<int16_t> Run(Plant& plant, double seconds)
    {
        std::vector<int16_t> pv;
        const int steps = static_cast<int>(seconds * TICKS_PER_S / SAMPLE);
        for (int i = 0; i < steps; ++i) {
            b.pv = plant.Pv();
            Step();
            plant.Advance(b.output, static_cast<double>(SAMPLE) / TICKS_PER_S);
            pv.push_back(b.pv);
        }
        return pv;
    }
};

bool SettledWithin(const std::vector<int16_t>& pv, int16_t sp, int band, size_t last)
{
    for (size_t i = pv.size() - last; i < pv.size(); ++i)
        if (std::abs(pv[i] - sp) > band)
            return false;
    return true;
}

TEST(Pid, DrivesAPlantWithDeadTimeToItsSetPoint)
{
    for (const uint16_t flags : {uint16_t {0}, PID_ISA}) {
        Loop loop;
        Plant plant;
        loop.b.flags = flags;
        loop.b.setpoint = 5000;
        loop.b.gain = 150;  // 1.5
        loop.b.rate = flags & PID_ISA ? 80 : 120;
        const std::vector<int16_t> pv = loop.Run(plant, 240);
        EXPECT_TRUE(SettledWithin(pv, 5000, 25, 300)) << "flags " << flags << " pv " << pv.back();
        EXPECT_GE(loop.b.output, 4900);  // the plant's gain is 1: the output carries the set point
        EXPECT_LE(loop.b.output, 5100);
        EXPECT_EQ(loop.b.manual, loop.b.output);  // word 11 follows in automatic
    }
}

TEST(Pid, RelayAutoTuneFindsGainsThatSettleThePlant)
{
    struct Case {
        uint8_t options;  // form << 1 | row << 3 | hysteresis shift << 5
        bool derivative;
    };
    for (const Case k : {Case {0 << 1 | 0 << 3 | 1 << 5, true}, Case {1 << 1 | 1 << 3 | 1 << 5, false}}) {
        Loop loop;
        Plant plant;
        loop.b.setpoint = 5000;
        loop.b.manual = 1234;
        loop.c.tune_flags = PID_TUNE_REQUEST;
        loop.c.tune_options = k.options;
        std::vector<uint16_t> states;
        int16_t manual_at_compute = 0;
        for (int i = 0; i < 20000 && !(loop.c.tune_flags & PID_TUNE_DONE); ++i) {
            loop.b.pv = plant.Pv();
            loop.Step();
            plant.Advance(loop.b.manual, 0.1);  // the relay drives word 11
            if (states.empty() || states.back() != pid_at[0].state)
                states.push_back(pid_at[0].state);
            if (pid_at[0].state == 6)
                manual_at_compute = loop.b.manual;
        }
        ASSERT_TRUE(loop.c.tune_flags & PID_TUNE_DONE);
        EXPECT_EQ(manual_at_compute, 1234);  // the relay gave back the saved manual output
        EXPECT_EQ(states, (std::vector<uint16_t> {1, 2, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_EQ(pid_at[0].hysteresis, 50);
        EXPECT_GT(loop.b.gain, 0);
        EXPECT_GT(loop.b.rate, 0);
        EXPECT_EQ(loop.b.deriv > 0, k.derivative);
        // The measured oscillation: P2 = twice one relay cycle, A2 = twice the peak-to-peak error.
        const int32_t p2 = 2 * static_cast<int32_t>(pid_at[0].end_time - pid_at[0].start_time);
        const int32_t a2 = 2 * (pid_at[0].err_high - pid_at[0].err_low);
        const int32_t* r = rule[((k.options >> 1) & 3) * 4 + ((k.options >> 3) & 3)];
        EXPECT_EQ(loop.b.gain, r[0] * (10000 * 9040 / 71 / a2) / r[1]);
        EXPECT_EQ(loop.b.rate, r[3] / (r[2] * p2) * loop.b.gain / 100);

        // The gains now run the loop: remove the request and let it settle.
        loop.c.tune_flags = 0;
        const std::vector<int16_t> pv = loop.Run(plant, 300);
        EXPECT_EQ(pid_at[0].state, 0);
        EXPECT_TRUE(SettledWithin(pv, 5000, 50, 300)) << "options " << int {k.options} << " pv " << pv.back();
    }
}

TEST(Pid, AutoTuneAroundTwoThirdsAndTheProportionalRows)
{
    Loop loop;
    loop.b.setpoint = 300;
    loop.c.tune_flags = PID_TUNE_REQUEST | PID_TUNE_TWO_THIRDS;
    loop.c.tune_options = 3 << 1;  // form 3 counts as the P rows
    loop.b.pv = 150;
    loop.Step();
    EXPECT_EQ(pid_at[0].setpoint, 200);
    EXPECT_EQ(pid_at[0].state, 1);
    EXPECT_EQ(loop.b.manual, 0);  // low limit
    EXPECT_EQ(loop.b.rate, 0);    // restored from the saved rate (0 here)
    // 200 - 150 = 50 > 25: the relay switches around 200.
    loop.b.pv = 174;
    loop.Step();
    EXPECT_EQ(loop.b.manual, 10000);
    loop.b.pv = 226;  // error -26 < -25
    loop.Step();
    EXPECT_EQ(loop.b.manual, 0);
    // Walk the measured cycle by hand: 1, 2 (repeat spent), 3, 4 (highest error 50), 5 (lowest
    // -60), 6.
    for (int16_t pv : {150, 250, 150, 150, 260, 260, 140}) {
        loop.b.pv = pv;
        loop.Step(20000);
    }
    EXPECT_EQ(pid_at[0].state, 6);
    EXPECT_EQ(pid_at[0].err_high, 50);
    EXPECT_EQ(pid_at[0].err_low, -60);
    loop.b.rate = 77;
    loop.b.deriv = 55;
    loop.Step();
    EXPECT_EQ(pid_at[0].state, 7);
    EXPECT_EQ(loop.b.rate, 0);
    EXPECT_EQ(loop.b.deriv, 0);
    EXPECT_GT(loop.b.gain, 0);
    // Taking the request away abandons the test at once.
    loop.c.tune_flags = PID_TUNE_DONE;
    loop.Step();
    EXPECT_EQ(pid_at[0].state, 0);
    EXPECT_FALSE(loop.c.tune_flags & PID_TUNE_DONE);
}

// Counts the ticks of one time-proportioning cycle (from a fresh start) the bit is on (0).
uint32_t OnTicks(int16_t output, int16_t period_s, uint32_t cycles = 1)
{
    Loop loop;
    loop.b.flags = PID_TIME_PROP | PID_MANUAL;
    loop.b.manual = output;
    loop.b.tp_period = period_s;
    loop.b.flags |= PID_INIT;
    EXPECT_EQ(loop.Step(0), 1);
    loop.b.flags &= static_cast<uint16_t>(~PID_INIT);
    uint32_t on = 0;
    for (uint32_t t = 0; t < cycles * period_s * TICKS_PER_S; t += SAMPLE)
        if (loop.Step() == 0)
            on += SAMPLE;
    return on;
}

TEST(Pid, TimeProportionedDutyFollowsTheOutput)
{
    // Output between limits 0 and 10000: the on phase is that fraction of each 10 s cycle, to
    // within one sample period.
    for (const int16_t out : {int16_t {1000}, int16_t {2500}, int16_t {5000}, int16_t {7500}, int16_t {9000}}) {
        const uint32_t on = OnTicks(out, 10, 3);
        EXPECT_NEAR(static_cast<double>(on), 3.0 * out * 10 * TICKS_PER_S / 10000, 3 * 2 * SAMPLE) << out;
    }
    EXPECT_EQ(OnTicks(10000, 10, 2), 2u * 10 * TICKS_PER_S);  // high limit: always on
    EXPECT_EQ(OnTicks(0, 10, 2), 0u);                         // low limit: always off

    // Inverted output: the bit is inverted too.
    Loop loop;
    loop.b.flags = PID_TIME_PROP | PID_MANUAL | PID_INVERT;
    loop.b.manual = 10000;
    loop.b.tp_period = 10;
    EXPECT_EQ(loop.Step(), 1);
}

TEST(Pid, OnOffOutputSwitchesAtTheMidpointAtMostEveryHalfSecond)
{
    Loop loop;
    loop.b.flags = PID_TIME_PROP | PID_MANUAL | PID_INIT;
    loop.b.tp_period = 0;
    loop.Step(0);
    loop.b.flags &= static_cast<uint16_t>(~PID_INIT);
    loop.b.manual = 4000;  // below the midpoint 5000: off
    std::vector<int32_t> bits;
    for (int i = 0; i < 5; ++i)
        bits.push_back(loop.Step());
    loop.b.manual = 6000;  // on
    for (int i = 0; i < 5; ++i)
        bits.push_back(loop.Step());
    // The state starts at 0 and holds for 0.5 s after each switch.
    EXPECT_EQ(bits, (std::vector<int32_t> {0, 0, 0, 0, 1, 1, 1, 1, 1, 0}));
}

TEST(Pid, ManualAndAutomaticChangeOverWithoutABump)
{
    Loop loop;
    Plant plant;
    loop.b.setpoint = 4000;
    loop.b.gain = 150;
    loop.b.rate = 120;
    loop.Run(plant, 200);
    const int16_t before = loop.b.output;
    // To manual: word 11 has followed the output, so the output stays.
    loop.b.flags |= PID_MANUAL;
    loop.b.pv = plant.Pv();
    loop.Step();
    EXPECT_EQ(loop.b.output, before);
    // Move the manual output up by 50 steps, with the plant following.
    loop.b.flags |= PID_MANUAL_UP;
    for (int i = 0; i < 50; ++i) {
        loop.b.pv = plant.Pv();
        loop.Step();
        plant.Advance(loop.b.output, 0.1);
    }
    loop.b.flags &= static_cast<uint16_t>(~PID_MANUAL_UP);
    EXPECT_EQ(loop.b.output, before + 50);
    const int16_t manual = loop.b.output;
    // Back to automatic: the integral was back-calculated, so the first step starts there.
    loop.b.flags &= static_cast<uint16_t>(~PID_MANUAL);
    loop.b.pv = plant.Pv();
    loop.Step();
    EXPECT_LE(std::abs(loop.b.output - manual), 3);
}

TEST(Pid, ManualUpAndDownTogetherCancelAwayFromTheEnds)
{
    Loop loop;
    loop.b.flags = PID_MANUAL | PID_MANUAL_UP | PID_MANUAL_DOWN;
    loop.b.manual = 700;
    loop.Step();
    EXPECT_EQ(loop.b.manual, 700);
    loop.b.manual = 32767;
    loop.b.out_high = 32767;
    loop.Step();
    EXPECT_EQ(loop.b.manual, 32766);  // up stops at the top, down still acts
}

TEST(Pid, OutputLimitAndIntegralBackCalculation)
{
    // Error 3000, gain 1.0, integral 1 per second: 300 counts of integral per step until the
    // output reaches the high limit 6000 at the tenth step.
    for (const bool freeze : {false, true}) {
        Loop loop;
        loop.b.out_high = 6000;
        loop.b.gain = 100;
        loop.b.rate = 1000;
        loop.b.flags = freeze ? PID_FREEZE_INT : 0;
        loop.b.setpoint = 5000;
        loop.b.pv = 2000;
        std::vector<int32_t> acc;
        for (int i = 0; i < 30; ++i) {
            loop.Step();
            acc.push_back(pid_st[0].int_acc);
        }
        EXPECT_EQ(loop.b.output, 6000);
        EXPECT_EQ(loop.b.manual, 6000);
        // Back-calculated: the integral reproduces the limit exactly (6000 - P); frozen: it kept
        // the value from before the limit. Either way it does not wind up.
        EXPECT_EQ(acc[29], (freeze ? 2700 : 3000) * 500) << freeze;
        EXPECT_EQ(acc[29], acc[10]);
        // The error reverses: the output leaves the limit on the very next step.
        loop.b.setpoint = 1000;
        loop.Step();
        EXPECT_EQ(loop.b.output, -1000 + (freeze ? 2700 : 3000) - 100) << freeze;
    }
}

TEST(Pid, SlewLimitMovesTheOutputAtItsRate)
{
    Loop loop;
    loop.b.gain = 100;
    loop.b.slew = 10;  // 32,000 counts in 10 s: 320 counts per 100 ms
    loop.b.out_high = 20000;
    loop.b.setpoint = 10000;
    loop.b.pv = 0;
    std::vector<int16_t> outs;
    for (int i = 0; i < 5; ++i) {
        loop.Step();
        outs.push_back(loop.b.output);
    }
    EXPECT_EQ(outs, (std::vector<int16_t> {320, 640, 960, 1280, 1600}));
    // Within the allowance the output jumps freely.
    loop.b.setpoint = 1700;
    loop.Step();
    EXPECT_EQ(loop.b.output, 1700);
}

TEST(Pid, DeadbandEdgesAndSubtraction)
{
    struct Case {
        int16_t sp, pv;
        uint16_t flags;
        int16_t out;
    };
    // Proportional only, gain 1.0: the output is the error after the band [-10, 10].
    const Case cases[] = {
        {105, 100, 0, 0},                // inside
        {110, 100, 0, 10},               // equal to the high edge: outside
        {90, 100, 0, -10},               // equal to the low edge
        {110, 100, PID_DB_SUBTRACT, 0},  // reduced by the edge it crossed
        {130, 100, PID_DB_SUBTRACT, 20},
        {70, 100, PID_DB_SUBTRACT, -20},
        {100, 130, PID_REVERSE, 30},     // reverse acting
    };
    for (const Case& k : cases) {
        Loop loop;
        loop.b.out_low = -1000;
        loop.b.db_high = 10;
        loop.b.db_low = -10;
        loop.b.gain = 100;
        loop.b.flags = k.flags;
        loop.b.setpoint = k.sp;
        loop.b.pv = k.pv;
        loop.Step();
        EXPECT_EQ(loop.b.output, k.out) << k.sp << " " << k.pv << " " << k.flags;
    }
}

TEST(Pid, IntegralRateOddValuesAndRateOne)
{
    auto integral_after = [](uint16_t rate) {
        Loop loop;
        loop.b.out_high = 30000;
        loop.b.out_low = -100;  // at a limit the integral would be back-calculated
        loop.b.rate = rate;
        loop.b.setpoint = 1000;
        for (int i = 0; i < 100; ++i)  // 10 s at an error of 1000
            loop.Step();
        return loop.b.output;
    };
    EXPECT_EQ(integral_after(2), 20);  // 2/1000 per second * 1000 * 10 s
    EXPECT_EQ(integral_after(3), integral_after(2));
    EXPECT_EQ(integral_after(1), 10);
    EXPECT_EQ(integral_after(0), 0);
}

TEST(Pid, RefusalsAndResults)
{
    Loop loop;
    loop.b.db_high = -1;
    EXPECT_EQ(loop.Step(), PID_BAD_DEADBAND);
    loop.b.db_high = 0;
    loop.b.out_high = -1;
    EXPECT_EQ(loop.Step(), PID_BAD_LIMITS);
    loop.b.flags = PID_TIME_PROP;
    EXPECT_EQ(loop.Step(), 1);
    loop.b.out_high = 100;
    loop.b.flags = 0;
    EXPECT_EQ(loop.Step(), PID_DONE);

    // A loop index outside 0..63 touches nothing.
    Loop bad;
    bad.c.loop = PID_LOOPS;
    bad.b.setpoint = 500;
    bad.b.gain = 100;
    const PidBlock before = bad.b;
    EXPECT_EQ(bad.Step(), PID_BAD_LOOP);
    EXPECT_EQ(std::memcmp(&before, &bad.b, sizeof before), 0);
    bad.b.flags = PID_TIME_PROP;
    EXPECT_EQ(bad.Step(), 1);
    bad.c.loop = 63;
    bad.b.flags = 0;
    EXPECT_EQ(bad.Step(), PID_DONE);
    EXPECT_EQ(bad.b.output, 500);
}

TEST(Pid, StepsOnlyWhenDue)
{
    Loop loop;
    loop.b.period = 0;
    loop.b.gain = 100;
    loop.b.setpoint = 50;
    loop.b.flags = PID_INIT;
    loop.Step(0xFFFF);
    loop.b.flags = 0;
    loop.Step(99);  // across the wrap of the time base
    EXPECT_EQ(loop.b.output, 0);
    loop.Step(1);  // 100 ticks: due
    EXPECT_EQ(loop.b.output, 50);
    loop.b.setpoint = 60;
    loop.b.period = 5;  // 50 ms
    loop.Step(400);
    EXPECT_EQ(loop.b.output, 50);
    loop.Step(100);
    EXPECT_EQ(loop.b.output, 60);
}

TEST(Pid, InvertedOutputAndDerivative)
{
    Loop loop;
    loop.b.out_low = -32768;
    loop.b.out_high = 32767;
    loop.b.gain = 100;
    loop.b.flags = PID_INVERT;
    loop.b.setpoint = -32768;
    loop.b.pv = 0;
    loop.Step();
    EXPECT_EQ(loop.b.output, 32767);  // -(-32768)

    // Derivative 1 s, proportional 0: a rise of 100 in 0.1 s gives -1000 from the error (which
    // falls by 100), or +1000 from the process value itself; in 100-us units 10000 is 1 s.
    struct Case {
        uint16_t flags;
        int16_t deriv, out;
    };
    for (const Case k : {Case {0, 100, -1000}, Case {PID_DERIV_PV, 100, 1000}, Case {PID_DERIV_100US, 10000, -1000}}) {
        Loop d;
        d.b.out_low = -5000;
        d.b.deriv = k.deriv;
        d.b.flags = k.flags;
        d.Step();
        d.b.pv = 100;
        d.Step();
        EXPECT_EQ(d.b.output, k.out) << k.flags;
    }
}

TEST(Pid, InitialiseRecordsTheTimeAndChangesNothingElse)
{
    Loop loop;
    loop.b.flags = PID_INIT;
    loop.b.output = 77;
    pid_st[0].int_acc = 1234;
    EXPECT_EQ(loop.Step(5), PID_INITIALISED);
    EXPECT_EQ(pid_st[0].last_time, loop.c.time);
    EXPECT_EQ(pid_st[0].tp_bit, 1);
    EXPECT_EQ(pid_st[0].int_acc, 1234);
    EXPECT_EQ(loop.b.output, 77);
}

TEST(Pid, SaturatingHelpers)
{
    int32_t r;
    EXPECT_EQ(adds32_limited(INT32_MAX, 1, &r), 1);
    EXPECT_EQ(r, INT32_MAX);
    EXPECT_EQ(subs32_limited(INT32_MIN, 1, &r), 1);
    EXPECT_EQ(r, INT32_MIN);
    EXPECT_EQ(muls32_limited(-65536, 65536, &r), 1);
    EXPECT_EQ(r, INT32_MIN);
    EXPECT_EQ(muls32_limited(-3, 7, &r), 0);
    EXPECT_EQ(r, -21);
    int64_t q;
    mul_int64_by_int16(0, 1, -2, &q);  // 2^32 * -2
    EXPECT_EQ(q, -(int64_t {1} << 33));
}

// ---- The ladder instruction ----

constexpr uint16_t END = 9, ON = laddertest::CONTACT_ON, OFF = laddertest::CONTACT_OFF;
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t MBIT(uint32_t n) { return 0x3800 + n - 1; }
bool Mbit(uint32_t ref) { return plc_reg[(ref - 1024) / 8] & on_mask[(ref - 1024) % 8]; }
void SetBit(uint32_t ref, bool on)
{
    uint8_t& b = plc_reg[(ref - 1024) / 8];
    b = on ? (b | on_mask[(ref - 1024) % 8]) : (b & off_mask[(ref - 1024) % 8]);
}
int16_t Word(uint32_t n, uint32_t i = 0) { return static_cast<int16_t>(Reg_Word(RW(n) + i)); }
void SetWord(uint32_t n, uint32_t i, int16_t v) { Reg_SetWord(RW(n) + i, static_cast<uint16_t>(v)); }

class PidInstruction : public laddertest::ModeFixture {
protected:
    void SetUp() override
    {
        ModeFixture::SetUp();
        NV_EditorFeatures = GetParam() ? 0x8000 : 0;  // what a first scan latches
        // Block at R100: period 0, limits 0..1000, gain 1.0.
        SetWord(100, 7, 1000);
        SetWord(100, 3, 100);
    }
    // PID rung: contact, opcode, loop, block, SP R1, PV R2, manual M10, up M11, down M12,
    // [tune M13, settings], output R3, [done M14].
    Words Rung(uint16_t op, uint16_t loop = 5, uint16_t power = ON, uint32_t block = R(100), uint16_t settings = 0)
    {
        const bool at = op == 242 || op == 243 || op == 525 || op == 526;
        Words w = Prog({{power, op, loop}, Ref(block), Ref(R(1)), Ref(R(2)), Ref(MBIT(10)), Ref(MBIT(11)), Ref(MBIT(12))});
        if (at)
            w = Prog({w, Ref(MBIT(13)), {settings}});
        w = Prog({w, Ref(R(3))});
        if (at)
            w = Prog({w, Ref(MBIT(14))});
        return w;
    }
    int32_t ScanAfter(const Words& program, uint32_t ms)
    {
        FakeClock::AdvanceMs(ms);
        return Scan(program + END);
    }
};

TEST_P(PidInstruction, RunsTheLoopOnTheBlockAndWritesTheOutput)
{
    SetWord(1, 0, 300);
    SetWord(2, 0, 100);
    const Words p = Rung(240);
    S_Put(1, true);  // first scan: initialise, result 1 clears the power flow
    EXPECT_EQ(ScanAfter(p, 10), -1);
    EXPECT_EQ(laddertest::LStack(), std::vector<uint8_t> {0});
    EXPECT_EQ(Reg_Word(RW(100) + 10), PID_CALLED | PID_INIT);
    EXPECT_EQ(ScanAfter(p, 20), -1);
    EXPECT_EQ(l_stack[0], 0xFF);
    EXPECT_EQ(Word(3), 200);
    EXPECT_EQ(Word(100, 14), 200);
    EXPECT_EQ(Word(100, 12), 300);  // set point copied in
    EXPECT_EQ(Word(100, 13), 100);
    EXPECT_EQ(Reg_Word(RW(100) + 10), PID_CALLED);
    EXPECT_EQ(pid_st[5].last_out_slew, 200);
    // The ISA kind sets flag 0x80 in the block.
    SetWord(3, 0, 0);
    EXPECT_EQ(ScanAfter(Rung(241), 20), -1);
    EXPECT_EQ(Reg_Word(RW(100) + 10), PID_CALLED | PID_ISA);
    EXPECT_EQ(Word(3), 200);
}

TEST_P(PidInstruction, RungOffTouchesNothing)
{
    SetWord(1, 0, 300);
    SetWord(3, 0, 77);
    SetBit(MBIT(14), true);
    EXPECT_EQ(ScanAfter(Rung(242, 5, OFF), 20), -1);
    EXPECT_EQ(Word(3), 77);
    EXPECT_EQ(Word(100, 10), 0);
    EXPECT_EQ(Word(100, 12), 0);
    EXPECT_TRUE(Mbit(MBIT(14)));
    EXPECT_EQ(l_stack[0], 0);
}

TEST_P(PidInstruction, ModeBitsComeFromTheOperandsUnlessTheBlockSaysSo)
{
    SetBit(MBIT(10), true);  // manual
    SetBit(MBIT(11), true);  // up
    SetWord(100, 11, 40);
    EXPECT_EQ(ScanAfter(Rung(240), 20), -1);
    EXPECT_EQ(Word(3), 41);
    EXPECT_EQ(Reg_Word(RW(100) + 10), PID_CALLED | PID_MANUAL | PID_MANUAL_UP);
    // With flag 0x0001 the block's own bits and set point stay.
    SetWord(100, 10, PID_FROM_BLOCK);
    SetWord(100, 12, 500);
    SetWord(1, 0, 300);
    EXPECT_EQ(ScanAfter(Rung(240), 20), -1);
    EXPECT_EQ(Word(100, 12), 500);
    EXPECT_EQ(Word(3), 500);
}

TEST_P(PidInstruction, AutoTuneKindsPassTheTuneSettingsAndReportDone)
{
    SetWord(1, 0, 300);
    SetBit(MBIT(13), true);
    // Settings: low byte ORed into the tune flags (two thirds), high byte the options.
    const Words p = Rung(243, 7, ON, R(100), static_cast<uint16_t>((2 << 5) << 8 | PID_TUNE_TWO_THIRDS));
    EXPECT_EQ(ScanAfter(p, 20), -1);
    EXPECT_EQ(pid_at[7].state, 1);
    EXPECT_EQ(pid_at[7].setpoint, 200);
    EXPECT_EQ(pid_at[7].hysteresis, 100);
    EXPECT_FALSE(Mbit(MBIT(14)));
    pid_at[7].state = 7;
    EXPECT_EQ(ScanAfter(p, 20), -1);
    EXPECT_TRUE(Mbit(MBIT(14)));
    SetBit(MBIT(13), false);
    EXPECT_EQ(ScanAfter(p, 20), -1);
    EXPECT_FALSE(Mbit(MBIT(14)));
    EXPECT_EQ(pid_at[7].state, 0);
}

TEST_P(PidInstruction, LoopIndexOutsideTheTablesIsRefused)
{
    SetWord(1, 0, 300);
    SetWord(3, 0, 77);
    SetWord(100, 14, 55);
    EXPECT_EQ(ScanAfter(Rung(240, 64) + Rung(240, 0xFFFF), 20), -1);
    EXPECT_EQ(l_stack[0], 0);
    EXPECT_EQ(l_stack[1], 0);
    EXPECT_EQ(Word(3), 55);  // word 14 unchanged
    EXPECT_EQ(Word(100, 14), 55);
}

TEST_P(PidInstruction, IndirectBlockThroughAnAddress)
{
    // R50-R51 hold the byte offset of R200.
    Reg_SetWord(RW(50), static_cast<uint16_t>(2 * RW(200)));
    Reg_SetWord(RW(51), 0);
    SetWord(200, 7, 1000);
    SetWord(200, 3, 100);
    SetWord(1, 0, 250);
    EXPECT_EQ(ScanAfter(Rung(523, 1, ON, R(50)), 20), -1);
    EXPECT_EQ(Word(3), 250);
    EXPECT_EQ(Word(200, 14), 250);
    // An address whose 16 words leave the image stops the program at the instruction's end.
    const uint32_t last = PLC_REG_SIZE - 31;
    Reg_SetWord(RW(50), static_cast<uint16_t>(last));
    Reg_SetWord(RW(51), static_cast<uint16_t>(last >> 16));
    const Words p = Rung(524, 1, ON, R(50));
    EXPECT_EQ(ScanAfter(p, 20), static_cast<int32_t>(p.size()));
}

INSTANTIATE_TEST_SUITE_P(RefMode, PidInstruction, ::testing::Values(uint8_t {1}, uint8_t {0}));

}  // namespace
