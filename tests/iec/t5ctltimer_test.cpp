// The controller's timers in whole units of the scan's 100-us time base (SR149-SR150), run by
// the virtual machine: on-delay, off-delay and retentive forms, the accumulator kept in the
// application's variable, and a new instance counting from its first call.
#include <string>

#include "core/plc_regs.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

constexpr const char* kTimers = R"(
.app TIMERS
.class TON100MS
.class TON1S
.class TOF10MS
.class TONR1S
.class TON1MS32
.class TOF1S32
.instance t1 TON100MS
.instance t2 TON1S
.instance t3 TOF10MS
.instance t4 TONR1S
.instance t5 TON1MS32
.instance t6 TOF1S32
.var BOOL in1
.var INT pre1
.var BOOL q1
.var INT acc1
.var BOOL in2
.var INT pre2
.var BOOL q2
.var INT acc2
.var BOOL in3
.var INT pre3
.var BOOL q3
.var INT acc3
.var BOOL in4
.var BOOL rst4
.var INT pre4
.var BOOL q4
.var INT acc4
.var BOOL in5
.var DINT pre5
.var BOOL q5
.var DINT acc5
.var BOOL in6
.var DINT pre6
.var BOOL q6
.var DINT acc6
.program main
    CALLFB 1, [in1, pre1, q1, acc1]
    CALLFB 2, [in2, pre2, q2, acc2]
    CALLFB 3, [in3, pre3, q3, acc3]
    CALLFB 4, [in4, rst4, pre4, q4, acc4]
    CALLFB 5, [in5, pre5, q5, acc5]
    CALLFB 6, [in6, pre6, q6, acc6]
    END
)";

class ControllerTimers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    // One scan at a tick of the time base.
    void Scan(uint32_t tick)
    {
        SR_PutDword(149, tick);
        app.Cycle(tick / 10);
    }
    int32_t Acc(int n)
    {
        const std::string v = "acc" + std::to_string(n);
        return n >= 5 ? app.Dint(v) : app.Int(v);
    }
    void SetAcc(int n, int32_t v)
    {
        const std::string name = "acc" + std::to_string(n);
        if (n >= 5)
            app.SetDint(name, v);
        else
            app.Set<int16_t>(name, T5SEG_DATA16, static_cast<int16_t>(v));
    }
    void Preset(int n, int32_t v)
    {
        const std::string name = "pre" + std::to_string(n);
        if (n >= 5)
            app.SetDint(name, v);
        else
            app.Set<int16_t>(name, T5SEG_DATA16, static_cast<int16_t>(v));
    }

    struct Step {
        uint32_t dt;  // ticks since the previous scan
        uint8_t in, reset;
        int32_t acc;
        uint8_t q;
        int32_t write = -1;  // written into the accumulator before the scan; -1 none
    };
    // Drives timer n through the steps; the scans go on from the last one.
    void Drive(int n, const std::vector<Step>& steps)
    {
        uint32_t& tick = tick_;
        for (size_t k = 0; k < steps.size(); ++k) {
            const Step& s = steps[k];
            tick += s.dt;
            app.SetByte("in" + std::to_string(n), s.in);
            if (n == 4)
                app.SetByte("rst4", s.reset);
            if (s.write >= 0)
                SetAcc(n, s.write);
            Scan(tick);
            EXPECT_EQ(Acc(n), s.acc) << "timer " << n << " step " << k;
            EXPECT_EQ(app.Byte("q" + std::to_string(n)), s.q) << "timer " << n << " step " << k;
        }
    }

    App app{kTimers};
    uint32_t tick_ = 77'000;
};

TEST(ControllerTimerProtocol, EightBytesOfInstanceAnyTypeNoClass)
{
    for (const T5BlockHandler h : {TON1MS, TON10MS, TON100MS, TON1S, TON1MS32, TON10MS32, TON100MS32, TON1S32, TOF1MS,
                                   TOF10MS, TOF100MS, TOF1S, TOF1MS32, TOF10MS32, TOF100MS32, TOF1S32, TONR1MS,
                                   TONR10MS, TONR100MS, TONR1S, TONR1MS32, TONR10MS32, TONR100MS32, TONR1S32}) {
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 8);
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(h(T5FBCMD_CLASSSIZE, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

// Every 300 ticks the carried fraction grows; a unit is credited whenever it reaches 1,000. The
// controller has run for minutes before the first call: none of that time is counted.
TEST_F(ControllerTimers, OnDelayCarriesFractionsAndCountsFromItsFirstCall)
{
    Preset(1, 10);
    app.SetByte("in1", 1);
    const uint32_t start = 5'000'000;
    for (uint32_t k = 0; k <= 36; ++k) {
        Scan(start + 300 * k);
        const int32_t want = k <= 34 ? static_cast<int32_t>(300 * k / 1000) : 10;
        EXPECT_EQ(app.Int("acc1"), want) << k;
        EXPECT_EQ(app.Byte("q1"), k >= 35) << k;  // the call after the preset was reached
    }
    app.SetByte("in1", 0);
    Scan(start + 300 * 37);
    EXPECT_EQ(app.Int("acc1"), 0);
    EXPECT_EQ(app.Byte("q1"), 0);
}

TEST_F(ControllerTimers, FamiliesOverTheirSequences)
{
    Preset(2, 0);
    Drive(2, {{0, 1, 0, 0, 1}});  // preset 0: done at the first call

    Preset(3, 5);  // 50 ms
    Drive(3, {
                          {0, 1, 0, 0, 1},
                          {100, 0, 0, 1, 1},  // IN falling starts the count
                          {200, 0, 0, 3, 1},
                          {50, 1, 0, 0, 1},   // rising again before the preset: cleared, Q kept
                          {300, 0, 0, 3, 1},
                          {300, 0, 0, 6, 1},
                          {100, 0, 0, 5, 0},  // above the preset for one call, then clamped
                          {100, 0, 0, 5, 0},
                      });

    Preset(5, 100);  // 100 ms, DINT
    Drive(5, {
                          {0, 1, 0, 0, 0},
                          {500, 1, 0, 50, 0},
                          {200, 1, 0, 20, 0, 0},  // the application cleared it: counts on from there
                          {995, 1, 0, 119, 0},
                          {5, 1, 0, 100, 1},      // 120 above the preset: done and clamped
                      });
    Preset(5, 10);  // a preset below the accumulator completes at the next call
    Drive(5, {{0, 1, 0, 10, 1}});

}

// Retentive: the time with IN FALSE does not count, reset clears; Q holds while IN is FALSE.
TEST_F(ControllerTimers, RetentiveKeepsItsCountWhileOff)
{
    Preset(4, 5);  // 5 s
    Drive(4, {
                          {0, 1, 0, 0, 0},
                          {30'000, 1, 0, 3, 0},
                          {6'000'000, 0, 0, 3, 0},  // ten minutes with IN FALSE: held, not counted
                          {1, 1, 0, 3, 0},
                          {10'000, 1, 0, 4, 0},
                          {10'000, 1, 0, 5, 0},
                          {1, 1, 0, 5, 1},
                          {5, 0, 0, 5, 1},       // IN FALSE holds Q too
                          {5, 1, 1, 0, 0},       // reset wins over IN
                          {10'000, 1, 0, 1, 0},  // counted from the reset
                      });
}

// Off-delay with IN FALSE from the start: a new instance counts from its first call.
TEST_F(ControllerTimers, NewOffDelayCountsFromItsFirstCall)
{
    Preset(6, 2);  // 2 s, DINT
    Drive(6, {
                            {0, 0, 0, 0, 1},
                            {15'000, 0, 0, 1, 1},
                            {5'000, 0, 0, 2, 1},
                            {1, 0, 0, 2, 0},
                        });
}

// The INT accumulator wraps in its width and is compared signed: once wrapped it lies below the
// preset again and goes on counting.
TEST_F(ControllerTimers, AccumulatorWrapsInItsWidth)
{
    Preset(2, 32767);
    SetAcc(2, 32766);
    Drive(2, {{0, 1, 0, 32766, 0}, {30'000, 1, 0, -32767, 0}, {10'000, 1, 0, -32766, 0}});
}

}  // namespace
