// The signal-processing blocks run by the virtual machine over thousands of cycles of varied
// inputs on an injected clock, checked against independent Python models of the same blocks
// (tests/iec/signal_models.py); and the cases the models do not reach: error codes, absent and
// damaged signals, counts beyond the arrays.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/util.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmfbl.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

// One instance of each signal block plus two more CURVELIN instances: CALLFB numbers follow the
// order of the .instance lines. Instance 13 passes ys with a count of 4 against 5 X values, and
// instance 14 passes counts of 50000 with three-element arrays. The .signal lines give points as
// time and value pairs.
constexpr const char* kSignals = R"(
.app SIGNALS
.class AVERAGE number 17
.class AVERAGEL number 43
.class HYSTER number 16
.class HYSTERACC number 54
.class LIM_ALRM number 18
.class INTEGRAL number 20
.class DERIVATE number 15
.class RAMP number 27
.class CURVELIN number 44
.class SURFLIN number 45
.class SIGPLAY number 40
.class SIG_GEN number 1
.instance i1 AVERAGE std
.instance i2 AVERAGEL std
.instance i3 HYSTER std
.instance i4 HYSTERACC std
.instance i5 LIM_ALRM std
.instance i6 INTEGRAL std
.instance i7 DERIVATE std
.instance i8 RAMP std
.instance i9 CURVELIN std
.instance i10 SURFLIN std
.instance i11 SIGPLAY std
.instance i12 SIG_GEN std
.instance i13 CURVELIN std
.instance i14 CURVELIN std
.signal 1 0 0.0, 100 10.0, 100 20.0, 250 5.0, 400 -5.0
.signal 2 0 1.0, 10 2.0
.var BOOL run
.var BOOL rst
.var REAL x
.var REAL y
.var LREAL lx
.var REAL a
.var REAL b
.var REAL c
.var DINT n
.var TIME cyc
.var TIME base
.var DINT signo
.var TIME upd
.var REAL avg
.var LREAL lavg
.var BOOL hq
.var REAL hacc
.var BOOL lh
.var BOOL la
.var BOOL ll
.var BOOL nr
.var REAL integ
.var REAL deriv
.var REAL ramp
.var REAL cy
.var BOOL cin
.var DINT cerr
.var REAL szo
.var BOOL sin
.var DINT serr
.var BOOL send
.var REAL sval
.var TIME splayed
.var BOOL gp
.var DINT gk
.var BOOL gz
.var REAL gs
.var REAL y13
.var BOOL in13
.var DINT err13
.var REAL y14
.var BOOL in14
.var DINT err14
.var REAL xs[5] = [0, 10, 20, 30, 40]
.var REAL ys[5] = [0, 100, 50, 50, -20]
.var REAL sx[3] = [0, 1, 2]
.var REAL sy[4] = [0, 10, 20, 30]
.var REAL sz[12] = [0, 1, 2, 3, 10, 20, 30, 40, -5, 5, 50, 0]
.var REAL tail[3] = [0, 1, 2]
.program main
    CALLFB 1, [run, x, n, avg]
    CALLFB 2, [run, lx, n, lavg]
    CALLFB 3, [x, y, a, hq]
    CALLFB 4, [x, a, b, hacc]
    CALLFB 5, [y, x, c, a, lh, la, ll]
    CALLFB 6, [run, rst, x, y, cyc, nr, integ]
    CALLFB 7, [run, x, cyc, deriv]
    CALLFB 8, [x, a, b, base, rst, ramp]
    CALLFB 9, [x, xs, #5, ys, #5, cy, cin, cerr]
    CALLFB 10, [x, y, sx, #3, sy, #4, sz, #12, szo, sin, serr]
    CALLFB 11, [run, signo, rst, upd, send, sval, splayed]
    CALLFB 12, [run, cyc, n, gp, gk, gz, gs]
    CALLFB 13, [x, xs, #5, ys, #4, y13, in13, err13]
    CALLFB 14, [x, tail, #50000, tail, #50000, y14, in14, err14]
    END
)";

// Linear congruential generator with a fixed seed, so every run feeds the blocks the same sequence
// of inputs and a failing row can be reproduced.
class Lcg {
public:
    // The state wraps modulo 2^32 through unsigned overflow; only the top 24 bits are returned,
    // because the low bits of such a generator repeat with short periods.
    uint32_t Next() { return s_ = s_ * 1664525u + 1013904223u, s_ >> 8; }
    // Picks one of 100000 evenly spaced values from lo up to but not including hi; e.g. Real(-10,
    // 10) with Next() % 100000 == 25000 gives -10 + 20 * 0.25 = -5.
    float Real(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Next() % 100000) / 100000.0f; }
    // True when the draw is divisible by n, so about one call in n.
    bool OneIn(uint32_t n) { return Next() % n == 0; }

private:
    uint32_t s_ = 12345;
};

// Joins n array elements with spaces in %.9g, enough digits to print any float exactly; xs gives
// "0 10 20 30 40".
std::string Reals(App& app, const char* name, int n)
{
    std::string out;
    for (int k = 0; k < n; ++k) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.9g", k ? " " : "", app.Real(std::string(name) + "[" + std::to_string(k) + "]"));
        out += b;
    }
    return out;
}

// Writes one CSV row per cycle, holding the inputs set and the outputs read, to a temporary file.
// The Python models then replay the rows, and their exit status decides the test.
TEST(SignalBlocks, AgreeWithTheirModelsOverVariedCycles)
{
    App app(kSignals);
    ASSERT_EQ(app.Build(), 0);
    // mkstemp rewrites the XXXXXX in place, so the path must be a writable array rather than a
    // literal.
    char path[] = "/tmp/iec-signal-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fprintf(f, "tick,run,rst,x,y,lx,a,b,c,n,cyc,base,signo,upd,avg,lavg,hq,hacc,lh,la,ll,nr,integ,deriv,ramp,"
                    "cy,cin,cerr,szo,sin,serr,send,sval,splayed,gp,gk,gz,gs,xs,ys,sx,sy,sz,sig1,sig2\n");
    // The arrays are never changed in this test, so their text and both signals' points, as
    // time:value, are built once and appended to every row.
    const std::string fixed = "," + Reals(app, "xs", 5) + "," + Reals(app, "ys", 5) + "," + Reals(app, "sx", 3) + "," +
                              Reals(app, "sy", 4) + "," + Reals(app, "sz", 12) +
                              ",0:0 100:10 100:20 250:5 400:-5,0:1 10:2";
    Lcg r;
    uint32_t tick = 1000;
    int32_t n = 4;
    uint32_t cyc = 0, base = 1000;
    for (int k = 0; k < 4000; ++k) {
        // Mostly short steps, now and then a long one, so the clock passes midnight.
        tick = (tick + (r.OneIn(40) ? 5000000 : 1 + r.Next() % 150)) % T5_MS_PER_DAY;
        // When the sum lands exactly on a multiple of T5_MS_PER_DAY, the modulo yields 0, which is
        // moved to 1.
        tick = tick ? tick : 1;
        // run is FALSE about one cycle in 20; rst is TRUE about one in 25.
        const uint8_t run = !r.OneIn(20), rst = r.OneIn(25);
        const float x = r.Real(-10, 10), y = r.Real(-10, 10), a = r.Real(0, 2), b = r.Real(0, 3), c = r.Real(-8, -2);
        // Dividing by 3 gives the LREAL values a float cannot hold exactly; the row prints them
        // with %.17g so the model sees the same double.
        const double lx = static_cast<double>(r.Real(-1000, 1000)) / 3.0;
        if (r.OneIn(30))
            n = static_cast<int32_t>(r.Next() % 150) - 5;
        if (r.OneIn(50))
            cyc = (r.Next() % 3) * 60;
        if (r.OneIn(50))
            base = (r.Next() % 3) * 500;
        // Mostly signal 1. About one cycle in 30 picks 0..3, which also selects signal 2 and the
        // numbers 0 and 3 that no .signal line declares.
        const int32_t signo = r.OneIn(30) ? static_cast<int32_t>(r.Next() % 4) : 1;
        app.SetByte("run", run), app.SetByte("rst", rst);
        app.Set<float>("x", T5SEG_DATA32, x), app.Set<float>("y", T5SEG_DATA32, y);
        app.Set<float>("a", T5SEG_DATA32, a), app.Set<float>("b", T5SEG_DATA32, b);
        app.Set<float>("c", T5SEG_DATA32, c), app.Set<double>("lx", T5SEG_DATA64, lx);
        app.SetDint("n", n), app.SetDint("signo", signo);
        app.Set<uint32_t>("cyc", T5SEG_TIME, cyc), app.Set<uint32_t>("base", T5SEG_TIME, base);
        // Held at 30 ms, matching the literal 30 in the row's upd column.
        app.Set<uint32_t>("upd", T5SEG_TIME, 30);
        app.Cycle(tick);
        ASSERT_FALSE(app.Stopped());
        // Column order must match the header line exactly; the Python side reads the columns by
        // those names.
        std::fprintf(f, "%u,%u,%u,%.9g,%.9g,%.17g,%.9g,%.9g,%.9g,%d,%u,%u,%d,30,", tick, run, rst, x, y, lx, a, b, c, n,
                     cyc, base, signo);
        std::fprintf(f, "%.9g,%.17g,%u,%.9g,%u,%u,%u,%u,%.9g,%.9g,%.9g,%.9g,%u,%d,%.9g,%u,%d,%u,%.9g,%u,%u,%d,%u,%.9g",
                     app.Real("avg"), app.Lreal("lavg"), app.Byte("hq"), app.Real("hacc"), app.Byte("lh"),
                     app.Byte("la"), app.Byte("ll"), app.Byte("nr"), app.Real("integ"), app.Real("deriv"),
                     app.Real("ramp"), app.Real("cy"), app.Byte("cin"), app.Dint("cerr"), app.Real("szo"),
                     app.Byte("sin"), app.Dint("serr"), app.Byte("send"), app.Real("sval"), app.Time("splayed"),
                     app.Byte("gp"), app.Dint("gk"), app.Byte("gz"), app.Real("gs"));
        std::fprintf(f, "%s\n", fixed.c_str());
    }
    // Closing flushes the rows before Python opens the file.
    std::fclose(f);
    const std::string cmd = "python3 " PLC_SOURCE_DIR "/tests/iec/signal_models.py " + std::string(path);
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    unlink(path);
}

// Each test builds a fresh application, so instance state never carries over between tests.
class Signals : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    void Cycle(uint32_t t) { app.Cycle(t); }
    void R(const char* n, float v) { app.Set<float>(n, T5SEG_DATA32, v); }
    App app{kSignals};
};

TEST_F(Signals, AverageOfTheLastSamples)
{
    // Window of 3. Before it fills, the output averages what it holds: 1, then (1+2)/2 = 1.5, then
    // 2; after that it averages the last three only, (2+3+4)/3 = 3.
    app.SetDint("n", 3);
    Cycle(1000);  // run FALSE: the window is taken
    app.SetByte("run", 1);
    const float samples[] = {1, 2, 3, 4};
    const float want[] = {1, 1.5f, 2, 3};
    for (int k = 0; k < 4; ++k) {
        app.Set<float>("x", T5SEG_DATA32, samples[k]);
        Cycle(1010 + k);
        EXPECT_FLOAT_EQ(app.Real("avg"), want[k]) << k;
    }
}

TEST_F(Signals, CurveErrors)
{
    const struct {
        float x0, x1, x;
        float y;
        uint8_t in;
        int32_t err;
    } rows[] = {
        {0, 10, 5, 50, 1, 0}, {0, 10, -1, 0, 0, 4}, {0, 10, 45, -20, 0, 5},
        {0, 0, 5, 0, 0, 2},  // an X axis that does not ascend
    };
    uint32_t t = 1000;
    for (const auto& r : rows) {
        app.Set<float>("xs[0]", T5SEG_DATA32, r.x0), app.Set<float>("xs[1]", T5SEG_DATA32, r.x1);
        app.Set<float>("ys[1]", T5SEG_DATA32, 100);
        app.Set<float>("x", T5SEG_DATA32, r.x);
        Cycle(t += 10);
        // The non-ascending row expects 0 rather than its y field.
        EXPECT_FLOAT_EQ(app.Real("cy"), r.x0 == r.x1 ? 0 : (r.x == 5 ? 50 : r.y)) << r.x;
        EXPECT_EQ(app.Byte("cin"), r.in) << r.x;
        EXPECT_EQ(app.Dint("cerr"), r.err) << r.x;
    }
    EXPECT_EQ(app.Dint("err13"), 1);  // counts that differ
    EXPECT_FLOAT_EQ(app.Real("y13"), 0);
}

// The call says 50000 elements; only the elements in the segment are read, so the curve runs
// over what the storage holds behind the array and reports it like any other curve.
TEST_F(Signals, CurveCountsAreBoundedByTheStorage)
{
    // 1.5 lies between tail[1] and tail[2], and the same array serves as X and Y, so the curve
    // returns x itself.
    app.Set<float>("x", T5SEG_DATA32, 1.5f);
    Cycle(1000);
    EXPECT_FALSE(app.Stopped());
    EXPECT_EQ(app.Dint("err14"), 0);
    EXPECT_FLOAT_EQ(app.Real("y14"), 1.5f);
}

TEST_F(Signals, SurfaceCorners)
{
    const struct {
        float x, y, z;
        int32_t err;
    } rows[] = {{1, 10, 20, 0}, {0.5f, 5, 7.75f, 0}, {-1, 10, 1, 4}, {2, 99, 0, 5}, {5, -5, -5, 4}};
    uint32_t t = 1000;
    for (const auto& r : rows) {
        app.Set<float>("x", T5SEG_DATA32, r.x), app.Set<float>("y", T5SEG_DATA32, r.y);
        Cycle(t += 10);
        EXPECT_FLOAT_EQ(app.Real("szo"), r.z) << r.x << "," << r.y;
        EXPECT_EQ(app.Dint("serr"), r.err) << r.x << "," << r.y;
        EXPECT_EQ(app.Byte("sin"), r.err == 0);
    }
}

TEST_F(Signals, AbsentSignalHoldsZeroAndNeverEnds)
{
    // Signal 7 is not declared in the application.
    app.SetByte("run", 1), app.SetDint("signo", 7);
    for (uint32_t t = 1000; t < 3000; t += 100)
        Cycle(t);
    EXPECT_EQ(app.Real("sval"), 0);
    EXPECT_EQ(app.Byte("send"), 0);
    EXPECT_EQ(app.Time("splayed"), 0u);
}

TEST(SignalBlocks, SignalWhosePointsRunPastTheCodeIsAbsent)
{
    App app(kSignals);
    const uint8_t* s = T5VMCode_GetSignal(app.Code(), 2);
    ASSERT_NE(s, nullptr);
    // s points into the bytes that app.Bytes() holds, so this offset rewrites the first word of
    // signal 2's record in the image before Build reads it.
    PutLe32(app.Bytes().data() + (s - app.Bytes().data()), 0x10000000);
    ASSERT_EQ(app.Build(), 0);
    app.SetByte("run", 1), app.SetDint("signo", 2);
    for (uint32_t t = 1000; t < 1500; t += 50)
        app.Cycle(t);
    EXPECT_EQ(app.Real("sval"), 0);
    EXPECT_EQ(app.Byte("send"), 0);
    app.SetDint("signo", 1);
    for (uint32_t t = 1500; t < 2200; t += 50)
        app.Cycle(t);
    EXPECT_EQ(app.Byte("send"), 1);
    EXPECT_FLOAT_EQ(app.Real("sval"), -5);
    // Signal 1 runs to its last point at 400 ms with value -5 and then reports the end.
    EXPECT_EQ(app.Time("splayed"), 400u);
}

// RAMP keeps its stamp over a hot restart: the time the application was stopped counts into the
// first step after it, while INTEGRAL re-bases its stamp and integrates nothing of it.
TEST_F(Signals, HotRestartKeepsTheRampsStampAndRebasesTheIntegral)
{
    // At rate 1 per 1000 ms base, one second towards x = 100 moves the ramp from 0 to 1.
    R("x", 0), R("a", 1), R("b", 1);
    app.Set<uint32_t>("base", T5SEG_TIME, 1000);
    app.SetByte("run", 1);
    Cycle(1000);  // RAMP latches its rates, INTEGRAL takes its stamp
    R("x", 100);
    Cycle(2000);
    EXPECT_FLOAT_EQ(app.Real("ramp"), 1);
    const float integral = app.Real("integ");
    // The stamp is pushed 50 s past the last cycle, as if the application had been stopped for
    // that long.
    app.st()->stamp = 2000 + 50000;
    for (const uint32_t n : {6u, 8u}) {
        // Instances 6 and 8 are INTEGRAL and RAMP; they receive the hot-restart command directly,
        // with no parameter words.
        const T5FbInstance& in = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[n];
        T5VMFbl_Handler(in.handler)(T5FBCMD_HOTRESTART, app.db(), nullptr, T5_DbPtr(app.db(), in.instData), nullptr);
    }
    Cycle(52010);
    EXPECT_NEAR(app.Real("ramp"), 51.01f, 1e-3);  // 50 s stopped and 10 ms: 50.01 units further
    EXPECT_FLOAT_EQ(app.Real("integ"), integral + 10 * 100);
}

TEST_F(Signals, GeneratorCountsAndItsSine)
{
    app.SetByte("run", 1), app.SetDint("n", 4), app.Set<uint32_t>("cyc", T5SEG_TIME, 10);
    // With n = 4 and a 10 ms cycle, k steps 0..4 and wraps to 0. The sine follows k in quarter
    // turns (0, 1, 0, -1, 0), and gz is TRUE only at k = 0.
    const int32_t k[] = {0, 1, 2, 3, 4, 0, 1};
    const float sine[] = {0, 1, 0, -1, 0, 0, 1};
    for (int i = 0; i < 7; ++i) {
        Cycle(1000 + 10 * i);
        EXPECT_EQ(app.Dint("gk"), k[i]) << i;
        EXPECT_NEAR(app.Real("gs"), sine[i], 1e-6) << i;
        EXPECT_EQ(app.Byte("gz"), k[i] == 0) << i;
    }
}

}  // namespace
