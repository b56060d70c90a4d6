// The controller's PID block, its edge counters and its array operations, bound by name and run
// by the virtual machine.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/plc.h"
#include "core/plc_regs.h"
#include "drivers/network.h"
#include "iec/blocks/t5array.h"
#include "iec/blocks/t5pid.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

constexpr const char* kPid = R"(
.app PIDAPP
.class PID
.class CTUR
.class CTDR
.class CTUDR
.instance loop PID
.instance up CTUR
.instance down CTDR
.instance both CTUDR
.var BOOL auto = TRUE
.var REAL pv
.var REAL sp
.var REAL man
.var REAL gain = 1
.var REAL ti
.var REAL td
.var TIME period
.var REAL lo = -100
.var REAL hi = 100
.var BOOL ien = TRUE
.var BOOL hold
.var BOOL ireset
.var REAL ival
.var REAL band = -1
.var REAL bias
.var REAL out
.var REAL eff
.var REAL pterm
.var REAL iterm
.var REAL dterm
.var BOOL hiR
.var BOOL loR
.var BOOL cu
.var BOOL cd
.var BOOL rst
.var BOOL load
.var DINT preset
.var BOOL q1
.var DINT c1
.var BOOL q2
.var DINT c2
.var BOOL qu
.var BOOL qd
.var DINT c3
.program main
    CALLFB 1, [auto, pv, sp, man, gain, ti, td, period, lo, hi, ien, hold, ireset, ival, band, bias, out, eff, pterm, iterm, dterm, hiR, loR]
    CALLFB 2, [cu, rst, preset, q1, c1]
    CALLFB 3, [cd, load, preset, q2, c2]
    CALLFB 4, [cu, cd, rst, load, preset, qu, qd, c3]
    END
)";

class Control : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    void R(const char* n, float v) { app.Set<float>(n, T5SEG_DATA32, v); }
    App app{kPid};
};

TEST_F(Control, ProtocolOfTheControllerBlocks)
{
    EXPECT_EQ(PID(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 16);
    EXPECT_EQ(PID(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(PID(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
    for (const T5BlockHandler h : {CTUR, CTDR, CTUDR}) {
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 8);
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 0);
    }
    for (const T5BlockHandler h : {ARCOUNT, ARFIND, ARFILL, ARMIN, ARMAX, ARSORT}) {
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
    }
}

TEST_F(Control, ProportionalStepAfterTheFirstCall)
{
    R("gain", 2), R("sp", 10), R("pv", 4);
    app.Cycle(1000);
    EXPECT_EQ(app.Real("out"), 0);  // the first call only takes the stamp
    app.Cycle(1100);
    EXPECT_FLOAT_EQ(app.Real("out"), 12);
    EXPECT_FLOAT_EQ(app.Real("pterm"), 12);
    EXPECT_FLOAT_EQ(app.Real("eff"), 6);
    EXPECT_FALSE(app.Byte("hiR") || app.Byte("loR"));
}

TEST_F(Control, SamplePeriodHoldsTheOutputsBetweenSteps)
{
    app.Set<uint32_t>("period", T5SEG_TIME, 1000);
    R("sp", 1);
    app.Cycle(1000);
    for (uint32_t t = 1100; t < 2000; t += 100) {
        app.Cycle(t);
        EXPECT_EQ(app.Real("out"), 0) << t;
    }
    app.Cycle(2000);
    EXPECT_FLOAT_EQ(app.Real("out"), 1);
    R("sp", 5);
    app.Cycle(2900);
    EXPECT_FLOAT_EQ(app.Real("out"), 1);
    app.Cycle(3000);
    EXPECT_FLOAT_EQ(app.Real("out"), 5);
}

TEST_F(Control, DeadBandKeepsTheEffectiveError)
{
    R("band", 1);
    const struct {
        float error, eff;
    } rows[] = {{5, 5}, {5.5f, 5}, {4.2f, 5}, {6, 6}, {5, 5}};
    uint32_t t = 1000;
    app.Cycle(t);
    for (const auto& r : rows) {
        R("sp", r.error);
        app.Cycle(t += 100);
        EXPECT_FLOAT_EQ(app.Real("eff"), r.eff) << r.error;
    }
}

TEST_F(Control, IntegralDerivativeManualAndAntiWindup)
{
    R("ti", 1), R("sp", 10), R("hi", 30);
    app.Cycle(1000);
    app.Cycle(2000);  // P 10, integral += 1 s x 10 / 1 s
    EXPECT_FLOAT_EQ(app.Real("iterm"), 10);
    EXPECT_FLOAT_EQ(app.Real("out"), 20);
    app.Cycle(3000);
    EXPECT_FLOAT_EQ(app.Real("out"), 30);  // 10 + 20 + 0 = 30: not above
    app.Cycle(4000);
    EXPECT_FLOAT_EQ(app.Real("out"), 30);  // 40 limited
    EXPECT_EQ(app.Byte("hiR"), 1);
    app.Cycle(5000);
    EXPECT_FLOAT_EQ(app.Real("iterm"), 30);  // the limited step blocked this integration
    R("sp", -40);  // P -40: the step at 5000 was limited too, so this one does not integrate
    app.Cycle(6000);
    EXPECT_FLOAT_EQ(app.Real("iterm"), 30);
    EXPECT_FLOAT_EQ(app.Real("out"), -10);
    EXPECT_EQ(app.Byte("hiR"), 0);
    app.SetByte("ien", 0);
    app.Cycle(7000);
    EXPECT_EQ(app.Real("iterm"), 0);
    app.SetByte("ireset", 1), R("ival", 3), app.SetByte("ien", 1);
    app.Cycle(8000);
    EXPECT_FLOAT_EQ(app.Real("iterm"), 3);
    app.SetByte("ireset", 0);
    R("td", 0.5f), R("ti", 0), R("sp", 0);
    app.Cycle(9000);
    EXPECT_FLOAT_EQ(app.Real("dterm"), 20);  // (0 - -40) x 0.5 x 1, not divided by the sample time
    // Manual: the manual output plus bias through the limits, no integration.
    app.SetByte("auto", 0), R("man", 25), R("bias", 10), R("ti", 1), R("sp", 5);
    app.Cycle(10000);
    EXPECT_FLOAT_EQ(app.Real("out"), 30);
    EXPECT_EQ(app.Byte("hiR"), 1);
    EXPECT_FLOAT_EQ(app.Real("iterm"), 3);
}

TEST_F(Control, HotRestartOnlyRetakesTheStamp)
{
    R("sp", 10), R("ti", 1);
    app.Cycle(1000);
    app.Cycle(2000);
    const float before = app.Real("iterm");
    app.st()->stamp = 5000000;
    const T5FbInstance& in = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[1];
    PID(T5FBCMD_HOTRESTART, app.db(), nullptr, T5_DbPtr(app.db(), in.instData), nullptr);
    app.Cycle(5000000);  // takes the stamp only: the stopped time is not integrated
    EXPECT_FLOAT_EQ(app.Real("iterm"), before);
    app.Cycle(5001000);
    EXPECT_FLOAT_EQ(app.Real("iterm"), before + 10);
}

TEST_F(Control, EdgeCountersCountRisingEdges)
{
    struct Row {
        uint8_t cu, cd, rst, load;
        int32_t preset;
        int32_t c1, c2, c3;
        uint8_t q1, q2, qu, qd;
    };
    const Row rows[] = {
        {1, 0, 0, 0, 2, 1, 0, 1, 0, 1, 0, 0},
        {1, 0, 0, 0, 2, 1, 0, 1, 0, 1, 0, 0},  // held TRUE: counted once
        {0, 0, 0, 1, 2, 1, 2, 2, 0, 0, 1, 0},  // load rises
        {1, 1, 0, 0, 2, 2, 1, 2, 1, 0, 1, 0},  // up and down together: up (nothing at the preset)
        {0, 0, 0, 0, 2, 2, 1, 2, 1, 0, 1, 0},
        {1, 1, 1, 0, 2, 0, 0, 0, 0, 1, 0, 1},  // reset rising: the count edge is not counted
        {0, 1, 0, 0, 2, 0, 0, 0, 0, 1, 0, 1},
    };
    uint32_t t = 1000;
    for (const Row& r : rows) {
        app.SetByte("cu", r.cu), app.SetByte("cd", r.cd), app.SetByte("rst", r.rst), app.SetByte("load", r.load);
        app.SetDint("preset", r.preset);
        app.Cycle(t += 10);
        const long line = &r - rows;
        EXPECT_EQ(app.Dint("c1"), r.c1) << line;
        EXPECT_EQ(app.Dint("c2"), r.c2) << line;
        EXPECT_EQ(app.Dint("c3"), r.c3) << line;
        EXPECT_EQ(app.Byte("q1"), r.q1) << line;
        EXPECT_EQ(app.Byte("q2"), r.q2) << line;
        EXPECT_EQ(app.Byte("qu"), r.qu) << line;
        EXPECT_EQ(app.Byte("qd"), r.qd) << line;
    }
}

constexpr const char* kArrays = R"(
.app ARRAYS
.function ARCOUNT
.function ARFIND
.function ARFILL
.function ARMIN
.function ARMAX
.function ARSORT
.var SINT s3[3] = [5, -1, 3]
.var USINT u3[3] = [5, 255, 3]
.var ULINT ul3[3] = [2, 9223372036854775808, 1]
.var STRING(4) st4[4] = ["b", "ab", "", "a"]
.var SINT one[1] = [9]
.var INT i3[3] = [3, -7, 2]
.var INT imin
.var UINT ui3[3] = [3, 65535, 2]
.var UINT uimax
.var STRING(4) sab[2] = ["abc", "abd"]
.var STRING(2) smax
.var STRING(3) sf3[2]
.var STRING(8) hello = "hello"
.var DINT d3[3] = [1, 7, 7]
.var DINT seven = 7
.var DINT start
.var DINT found
.var DINT count
.var LINT l2[2] = [5, -1]
.var LINT m1 = -1
.var DINT zero
.var DINT lfound
.var LREAL r2[2] = [1.5, -0.0]
.var LREAL pz = 0.0
.var DINT rfound
.var BOOL ok[8]
.var DINT tail[2] = [9, 8]
.program main
    CUSTOM 6, [#10, s3, #3, ok[0]], 1
    CUSTOM 6, [#14, u3, #3, ok[1]], 1
    CUSTOM 6, [#17, ul3, #3, ok[2]], 1
    CUSTOM 6, [#5, st4, #4, ok[3]], 1
    CUSTOM 6, [#10, one, #1, ok[4]], 1
    CUSTOM 4, [#11, i3, #3, imin], 11
    CUSTOM 5, [#15, ui3, #3, uimax], 15
    CUSTOM 5, [#5, sab, #2, smax], 5
    CUSTOM 3, [#5, sf3, #2, hello, ok[5]], 1
    CUSTOM 2, [#2, d3, #3, seven, start, found], 2
    CUSTOM 1, [#2, d3, #3, seven, start, count], 2
    CUSTOM 2, [#12, l2, #2, m1, zero, lfound], 2
    CUSTOM 2, [#13, r2, #2, pz, zero, rfound], 2
    CUSTOM 6, [#99, s3, #3, ok[6]], 1
    CUSTOM 6, [#2, tail, #60000, ok[7]], 1
    END
)";

TEST(ArrayBlocks, SortMinMaxFillFindAndCount)
{
    App app(kArrays);
    ASSERT_EQ(app.Build(), 0);
    app.Cycle(1000);
    ASSERT_FALSE(app.Stopped());
    EXPECT_EQ(app.Sint("s3[0]"), -1);
    EXPECT_EQ(app.Sint("s3[1]"), 3);
    EXPECT_EQ(app.Sint("s3[2]"), 5);
    EXPECT_EQ(app.Byte("u3[0]"), 3);
    EXPECT_EQ(app.Byte("u3[1]"), 5);
    EXPECT_EQ(app.Byte("u3[2]"), 255);
    EXPECT_EQ(app.Ulint("ul3[0]"), 1u);
    EXPECT_EQ(app.Ulint("ul3[1]"), 2u);
    EXPECT_EQ(app.Ulint("ul3[2]"), 1ull << 63);
    EXPECT_EQ(app.Str("st4[0]"), "");
    EXPECT_EQ(app.Str("st4[1]"), "a");
    EXPECT_EQ(app.Str("st4[2]"), "ab");
    EXPECT_EQ(app.Str("st4[3]"), "b");
    EXPECT_EQ(app.Sint("one[0]"), 9);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(app.Byte("ok[" + std::to_string(k) + "]"), 1) << k;
    EXPECT_EQ(app.Int("imin"), -7);
    EXPECT_EQ(app.Uint("uimax"), 65535);
    EXPECT_EQ(app.Str("smax"), "ab");  // abd clipped to the result's two characters
    EXPECT_EQ(app.Str("sf3[0]"), "hel");
    EXPECT_EQ(app.Str("sf3[1]"), "hel");
    EXPECT_EQ(app.Dint("found"), 1);
    EXPECT_EQ(app.Dint("count"), 2);
    EXPECT_EQ(app.Dint("lfound"), 1);
    EXPECT_EQ(app.Dint("rfound"), 1);  // LREAL compares as numbers: -0.0 equals 0.0
    // The count word says 60000; only what the segment holds from the array on is sorted.
    EXPECT_EQ(app.Dint("tail[0]"), 8);
    EXPECT_EQ(app.Dint("tail[1]"), 9);

    const struct {
        int32_t start, found, count;
    } starts[] = {{0, 1, 2}, {2, 2, 1}, {3, -1, 0}, {-1, -1, 0}};
    for (const auto& s : starts) {
        app.SetDint("start", s.start);
        app.Cycle(2000 + s.start);
        EXPECT_EQ(app.Dint("found"), s.found) << s.start;
        EXPECT_EQ(app.Dint("count"), s.count) << s.start;
    }
}

// A node-id change whose duplicate test still runs when the application stops: the test ends
// with the application, CAN receive resumes and the network leaves its test status; the next
// application's change starts from the beginning.
TEST(NetBlocks, IdTestEndsWithTheApplication)
{
    const char* text = ".class SETCANID\n.instance s SETCANID\n.var INT id = 7\n.program main\n    CALLFB 1, [id]\n    END\n";
    for (int round = 0; round < 2; ++round) {
        App app(text);
        ASSERT_EQ(app.Build(), 0);
        app.Cycles(2);  // the id taken, the request sent: waiting for an answer
        EXPECT_EQ(dup_id_test, 1) << round;
        EXPECT_EQ(Net_Test(2), NET_ST_TESTING) << round;
        app.ShutDown();
        EXPECT_EQ(dup_id_test, 0) << round;
        EXPECT_NE(Net_Test(2), NET_ST_TESTING) << round;
        SR_Put(29, 1);  // SR29, the node id: the next round changes it again
    }
}

// ARSORT of a large array gives the ascending order; equal elements that differ (a REAL's 0.0 and
// -0.0) end in the order the pairwise exchanges leave them in: the -1.0 exchanged with the first
// 0.0 takes it behind the -0.0.
TEST(ArrayBlocks, SortOfManyElementsAndOfEqualOnes)
{
    App app(R"(
.function ARSORT
.var DINT big[3000]
.var REAL zeros[5] = [0.0, -0.0, -1.0, 0.0, -0.0]
.var BOOL ok1
.var BOOL ok2
.program main
    CUSTOM 1, [#2, big, #3000, ok1], 1
    CUSTOM 1, [#3, zeros, #5, ok2], 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    std::vector<int32_t> want(3000);
    uint32_t seed = 7;
    for (int k = 0; k < 3000; ++k) {
        want[k] = static_cast<int32_t>(seed = seed * 1664525u + 1013904223u) % 500;  // many equal values
        app.SetDint("big[" + std::to_string(k) + "]", want[k]);
    }
    app.Cycles(1);
    std::sort(want.begin(), want.end());
    for (int k = 0; k < 3000; ++k)
        ASSERT_EQ(app.Dint("big[" + std::to_string(k) + "]"), want[k]) << k;
    EXPECT_EQ(app.Byte("ok1"), 1);
    const float expected[] = {-1.0f, -0.0f, 0.0f, 0.0f, -0.0f};
    for (int k = 0; k < 5; ++k) {
        const float got = app.Real("zeros[" + std::to_string(k) + "]");
        EXPECT_EQ(got, expected[k]) << k;
        EXPECT_EQ(std::signbit(got), std::signbit(expected[k])) << k;
    }
}

// Against the pairwise exchanges themselves, on short arrays of REAL and LREAL values where equal
// elements differ (0.0 and -0.0) and some are no number: every bit of the result the same. A value
// that is no number is neither smaller nor larger than any element, so it keeps its place and the
// numbers are sorted around it, as the first array shows.
TEST(ArrayBlocks, SortEndsAsThePairwiseExchanges)
{
    App app(R"(
.function ARSORT
.var REAL r[9]
.var LREAL l[9]
.var BOOL ok1
.var BOOL ok2
.program main
    CUSTOM 1, [#3, r, #9, ok1], 1
    CUSTOM 1, [#13, l, #9, ok2], 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {-inf, -2.0, -1.0, -0.0, 0.0, 0.0, -0.0, 1.0, 2.0, nan};
    auto exchanged = [](std::vector<double> a) {
        for (size_t i = 0; i + 1 < a.size(); ++i)
            for (size_t j = i + 1; j < a.size(); ++j)
                if (a[j] < a[i])
                    std::swap(a[i], a[j]);
        return a;
    };
    auto bits = [](double x) {
        uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        return std::isnan(x) ? 0x7FF8000000000000ull : b;
    };
    auto at = [](const char* array, size_t k) { return std::string(array) + "[" + std::to_string(k) + "]"; };
    const std::vector<double> first = {2.0, nan, 1.0, nan, -3.0, 0.5, nan, -0.0, 0.0};
    const std::vector<double> firstSorted = {-3.0, nan, -0.0, nan, 0.0, 0.5, nan, 1.0, 2.0};
    for (size_t k = 0; k < first.size(); ++k)
        ASSERT_EQ(bits(exchanged(first)[k]), bits(firstSorted[k])) << k;
    uint32_t seed = 11;
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<double> in = first;
        for (double& x : in)
            if (trial > 0)
                x = values[((seed = seed * 1664525u + 1013904223u) >> 16) % std::size(values)];
        for (size_t k = 0; k < in.size(); ++k) {
            app.Set<float>(at("r", k), T5SEG_DATA32, static_cast<float>(in[k]));
            app.Set<double>(at("l", k), T5SEG_DATA64, in[k]);
        }
        app.Cycles(1);
        const std::vector<double> want = exchanged(in);
        for (size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(bits(app.Real(at("r", k))), bits(want[k])) << "trial " << trial << " r" << k;
            ASSERT_EQ(bits(app.Lreal(at("l", k))), bits(want[k])) << "trial " << trial << " l" << k;
        }
    }
    EXPECT_EQ(app.Byte("ok1"), 1);
    EXPECT_EQ(app.Byte("ok2"), 1);
}

}  // namespace
