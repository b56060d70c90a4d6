// The controller's PID blocks in IEC applications: the same loops as the ladder's PID
// instructions on the same inputs, the REAL forms' scaling, the configuration, manual and output
// blocks, the latch of a refused loop, the loop numbering and blocks without a loop state.
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "ladder/ladder_test_util.h"
#include "ladder/pid.h"
#include "test_root.h"

namespace {

using iectest::App;
using laddertest::Prog;
using laddertest::Ref;
using laddertest::Words;
using laddertest::operator+;

constexpr const char* kLoops = R"(
.app PIDS
.class PID_IND
.class PID_ISA
.class PID_IND_AUTO
.class PID_IND_R
.class PID_ISA_AUTO_R
.function SETPID
.function SETPID_R
.function SETPIDMAN
.function SETPIDMAN_R
.function GETPIDMAN
.instance ind PID_IND
.instance isa PID_ISA
.instance auto PID_IND_AUTO
.instance indr PID_IND_R
.instance isaautor PID_ISA_AUTO_R
.var INT b1[16]
.var INT b2[16]
.var INT b3[16]
.var INT b4[16]
.var INT b5[16]
.var INT short[15]
.var INT guard = 77
.var INT sp
.var INT pv1
.var INT pv2
.var INT pv3
.var BOOL man
.var BOOL up
.var BOOL down
.var BOOL tune
.var DINT shift
.var DINT row
.var DINT group
.var BOOL third
.var INT o1
.var INT o2
.var INT o3
.var BOOL done3
.var REAL rsp
.var REAL rpv
.var REAL scale
.var REAL o4
.var REAL o5
.var BOOL done5
.var BOOL run
.var INT period
.var INT dbh
.var INT dbl
.var INT igain
.var INT ideriv
.var INT iint
.var INT i6
.var INT ihigh
.var INT ilow
.var INT slew
.var BOOL rev
.var BOOL inv
.var BOOL dpv
.var BOOL dform
.var REAL rgain
.var REAL rderiv
.var REAL rint
.var REAL r6
.var REAL rhigh
.var REAL rlow
.var INT manual
.var REAL rmanual
.var BOOL setdone
.var BOOL rsetdone
.var INT got
.var BOOL shortdone
.var INT shortout = -1
.var BOOL config
.program main
    JMPF run, skip
    CALLFB 1, [b1, #16, sp, pv1, man, up, down, o1]
    CALLFB 2, [b2, #16, sp, pv2, man, up, down, o2]
    CALLFB 3, [b3, #16, sp, pv3, man, up, down, tune, shift, row, group, third, o3, done3]
    CALLFB 4, [b4, #16, rsp, rpv, man, up, down, scale, o4]
    CALLFB 5, [b5, #16, rsp, rpv, man, up, down, tune, shift, row, group, third, scale, o5, done5]
skip:
    JMPF config, noconfig
    CUSTOM 1, [b1, #16, period, dbh, dbl, igain, ideriv, iint, i6, ihigh, ilow, slew, rev, inv, dpv, dform], 0
    CUSTOM 2, [b2, #16, period, dbh, dbl, rgain, rderiv, rint, r6, rhigh, rlow, slew, rev, inv, dpv, dform, scale], 0
    CUSTOM 3, [b1, #16, manual, setdone], 0
    CUSTOM 4, [b2, #16, rmanual, scale, rsetdone], 0
    CUSTOM 5, [b1, #16, got], 0
    CUSTOM 3, [short, #15, manual, shortdone], 0
    CUSTOM 5, [short, #15, shortout], 0
noconfig:
    END
)";

constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t MBIT(uint32_t n) { return 0x3800 + n - 1; }
constexpr uint16_t END = 9, ON = laddertest::CONTACT_ON;

void SetBit(uint32_t ref, bool on)
{
    uint8_t& b = plc_reg[(ref - 1024) / 8];
    b = on ? (b | on_mask[(ref - 1024) % 8]) : (b & off_mask[(ref - 1024) % 8]);
}
bool Bit(uint32_t ref) { return plc_reg[(ref - 1024) / 8] & on_mask[(ref - 1024) % 8]; }

class PidBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        RegTokLen_16b = 1;
        SetBit(ON, true);
        std::memset(pid_at, 0, sizeof pid_at);
        std::memset(pid_st, 0, sizeof pid_st);
        ASSERT_EQ(app.Build(), 0);
    }
    void TearDown() override { Board_SetClock(nullptr); }

    int16_t Word(const std::string& block, int k) { return app.Int(block + "[" + std::to_string(k) + "]"); }
    void SetWord(const std::string& block, int k, int16_t v)
    {
        app.Set<int16_t>(block + "[" + std::to_string(k) + "]", T5SEG_DATA16, v);
    }
    void I(const char* n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); }
    void F(const char* n, float v) { app.Set<float>(n, T5SEG_DATA32, v); }
    void B(const char* n, bool v) { app.SetByte(n, v); }
    // One cycle after ms of the time base.
    void CycleAfter(uint32_t ms)
    {
        FakeClock::AdvanceMs(ms);
        app.Cycle(FPGA_GetFrt() / 10);
    }

    ScratchRoot root;
    App app{kLoops};
};

TEST(PidBlockProtocol, InstanceSizesAndAnswers)
{
    struct Row {
        T5BlockHandler h;
        int32_t inst;
    };
    const Row rows[] = {
        {T5PID_IND, 72},      {T5PID_IND_R, 72},      {T5PID_ISA, 34},  {T5PID_ISA_R, 34},
        {T5PID_IND_AUTO, 34}, {T5PID_IND_AUTO_R, 34}, {T5PID_ISA_AUTO, 34}, {T5PID_ISA_AUTO_R, 34},
        {SETPID, 0},          {SETPID_R, 0},          {SETPIDMAN, 0},   {SETPIDMAN_R, 0},
        {GETPIDMAN, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), r.inst);
        EXPECT_EQ(r.h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(r.h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(r.h(T5FBCMD_CLASSSIZE, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

// First-order plant: y += (u - y) x dt / tau, in whole counts.
struct Plant {
    double y = 0;
    int16_t Pv() const { return static_cast<int16_t>(y); }
    void Advance(int16_t u) { y += (u - y) * 0.1 / 5.0; }
};

// Ladder rung of a PID instruction on the block at R(block): SP R1, PV R2, manual M10, up M11,
// down M12, [tune M13, settings,] output R(out), [done M14].
Words Rung(uint16_t op, uint16_t loop, uint32_t block, uint32_t out, uint16_t settings = 0)
{
    const bool at = op == 242 || op == 243;
    Words w = Prog({{ON, op, loop}, Ref(R(block)), Ref(R(1)), Ref(R(2)), Ref(MBIT(10)), Ref(MBIT(11)), Ref(MBIT(12))});
    if (at)
        w = Prog({w, Ref(MBIT(13)), {settings}});
    w = Prog({w, Ref(R(out))});
    if (at)
        w = Prog({w, Ref(MBIT(14))});
    return w + END;
}

// Each IEC loop block and the ladder's instruction of the same kind, on identical blocks and
// plants, from the same inputs at the same instants: every word of the blocks, the outputs and
// the tuning done flag agree at every step, through set-point changes, manual mode with up and
// down, and a relay auto-tune.
TEST_F(PidBlocks, LoopsMatchTheLadderInstructions)
{
    struct Form {
        const char* block;
        const char* pv;
        const char* out;
        uint16_t op;
        uint32_t ladderBlock, ladderOut;
    };
    const Form forms[] = {
        {"b1", "pv1", "o1", 240, 100, 3},
        {"b2", "pv2", "o2", 241, 120, 4},
        {"b3", "pv3", "o3", 242, 140, 5},
    };
    const int16_t config[16] = {10, 20, -20, 150, 5, 120, 0, 10000, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const Form& f : forms)
        for (int k = 0; k < 16; ++k) {
            SetWord(f.block, k, config[k]);
            Reg_SetWord(RW(f.ladderBlock) + k, static_cast<uint16_t>(config[k]));
        }
    // The IEC instances hold loops 0-2; the ladder's rungs take loops 10-12. The tuning loops
    // share the module's relay-cycle count, so the two languages run one after the other from
    // the same instant and their traces are compared.
    const uint16_t shift = 2, rule = 1, group = 1;
    const auto settings = static_cast<uint16_t>(((shift << 5 | rule << 3 | group << 1) << 8) | PID_TUNE_TWO_THIRDS);
    app.SetDint("shift", shift), app.SetDint("row", rule), app.SetDint("group", group), B("third", true);
    B("run", true);
    struct Trace {
        int16_t words[3][16];
        int16_t out[3];
        bool done;
    };
    constexpr int kSteps = 1500;
    struct Inputs {
        int16_t sp;
        bool manual, up, down, tuning;
    };
    auto inputs = [](int step) {
        return Inputs{static_cast<int16_t>(step < 300 ? 3000 : 5000), step >= 500 && step < 600,
                      step >= 520 && step < 540, step >= 550 && step < 560, step >= 650};
    };
    const uint64_t start = FakeClock::ns;
    auto run = [&](bool iecSide) {
        std::vector<Trace> trace;
        Plant plant[3];
        std::memset(pid_at, 0, sizeof pid_at);
        std::memset(pid_st, 0, sizeof pid_st);
        repeat = 0;
        FakeClock::ns = start;
        for (int step = 0; step < kSteps; ++step) {
            const Inputs in = inputs(step);
            FakeClock::AdvanceMs(100);
            Trace t{};
            if (iecSide) {
                I("sp", in.sp), B("man", in.manual), B("up", in.up), B("down", in.down), B("tune", in.tuning);
                for (int k = 0; k < 3; ++k)
                    I(forms[k].pv, plant[k].Pv());
                app.Cycle(FPGA_GetFrt() / 10);
                for (int k = 0; k < 3; ++k) {
                    for (int w = 0; w < 16; ++w)
                        t.words[k][w] = Word(forms[k].block, w);
                    t.out[k] = app.Int(forms[k].out);
                }
                t.done = app.Byte("done3");
            } else {
                Reg_SetWord(RW(1), static_cast<uint16_t>(in.sp));
                SetBit(MBIT(10), in.manual), SetBit(MBIT(11), in.up), SetBit(MBIT(12), in.down);
                SetBit(MBIT(13), in.tuning);
                for (int k = 0; k < 3; ++k) {
                    const Form& f = forms[k];
                    Reg_SetWord(RW(2), static_cast<uint16_t>(plant[k].Pv()));
                    const auto loop = static_cast<uint16_t>(10 + k);
                    EXPECT_EQ(laddertest::Scan(Rung(f.op, loop, f.ladderBlock, f.ladderOut, settings)), -1);
                    for (int w = 0; w < 16; ++w)
                        t.words[k][w] = static_cast<int16_t>(Reg_Word(RW(f.ladderBlock) + w));
                    t.out[k] = static_cast<int16_t>(Reg_Word(RW(f.ladderOut)));
                }
                t.done = Bit(MBIT(14));
            }
            for (int k = 0; k < 3; ++k)
                plant[k].Advance(t.out[k]);
            trace.push_back(t);
        }
        return trace;
    };
    const std::vector<Trace> iec = run(true), ladder = run(false);
    bool tuned = false;
    for (int step = 0; step < kSteps; ++step) {
        for (int k = 0; k < 3; ++k) {
            for (int w = 0; w < 16; ++w)
                ASSERT_EQ(iec[step].words[k][w], ladder[step].words[k][w])
                    << forms[k].block << " word " << w << " step " << step;
            ASSERT_EQ(iec[step].out[k], ladder[step].out[k]) << forms[k].block << " step " << step;
        }
        ASSERT_EQ(iec[step].done, ladder[step].done) << step;
        tuned = tuned || iec[step].done;
    }
    // The loops really moved: their process values neared the set point, and the tune finished.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(iec[499].words[k][13], 5000, 500) << k;
    EXPECT_TRUE(tuned);
    EXPECT_EQ(Word("b1", 10) & (PID_CALLED | PID_ISA), PID_CALLED);
    EXPECT_EQ(Word("b2", 10) & (PID_CALLED | PID_ISA), PID_CALLED | PID_ISA);
}

TEST_F(PidBlocks, RealFormsScaleTheirValues)
{
    B("run", true), F("scale", 0.5f), F("rsp", 50.0f), F("rpv", 42.5f), B("man", true);
    for (const char* b : {"b4", "b5"})
        SetWord(b, 7, 1000), SetWord(b, 11, 300);
    CycleAfter(20);
    for (const char* b : {"b4", "b5"}) {
        EXPECT_EQ(Word(b, 12), 100) << b;
        EXPECT_EQ(Word(b, 13), 85) << b;
        EXPECT_EQ(Word(b, 14), 300) << b;
    }
    EXPECT_FLOAT_EQ(app.Real("o4"), 150.0f);
    EXPECT_FLOAT_EQ(app.Real("o5"), 150.0f);
    EXPECT_EQ(Word("b4", 10) & PID_ISA, 0);
    EXPECT_EQ(Word("b5", 10) & PID_ISA, PID_ISA);
    // A process value beyond a word stays at the word's end.
    F("rpv", 1e9f);
    CycleAfter(20);
    EXPECT_EQ(Word("b4", 13), 32767);
}

TEST_F(PidBlocks, BlockFlagKeepsSetPointAndModeWhileTheProcessValueFollows)
{
    B("run", true), I("sp", 300), B("man", true), I("pv1", 123);
    SetWord("b1", 10, PID_FROM_BLOCK), SetWord("b1", 12, 500), SetWord("b1", 7, 1000);
    CycleAfter(20);
    EXPECT_EQ(Word("b1", 12), 500);
    EXPECT_EQ(Word("b1", 13), 123);
    EXPECT_EQ(Word("b1", 10), PID_FROM_BLOCK | PID_CALLED);
    B("man", false), I("pv1", 7);
    SetWord("b1", 10, 0);
    CycleAfter(20);
    EXPECT_EQ(Word("b1", 12), 300);
    EXPECT_EQ(Word("b1", 13), 7);
}

TEST_F(PidBlocks, RefusedLoopStaysOffUntilTheApplicationRestarts)
{
    B("run", true), I("pv2", 5), I("sp", 100);
    SetWord("b2", 1, 5), SetWord("b2", 2, 10), SetWord("b2", 14, 44);  // dead band high below low
    CycleAfter(20);
    EXPECT_EQ(app.Int("o2"), 44);  // the latching call still shows word 14 and writes the block
    EXPECT_EQ(Word("b2", 13), 5);
    SetWord("b2", 1, 20);  // mended: the instance stays off
    I("pv2", 6), I("o2", -1);
    for (int k = 0; k < 3; ++k)
        CycleAfter(200);
    EXPECT_EQ(Word("b2", 13), 5);
    EXPECT_EQ(app.Int("o2"), -1);
    EXPECT_EQ(Word("b1", 13), 0);  // another loop runs on
    EXPECT_EQ(Word("b1", 10), PID_CALLED);
    // A cold start initialises the instances again.
    app.ShutDown();
    ASSERT_EQ(app.Build(), 0);
    B("run", true), I("pv2", 6), SetWord("b2", 1, 20), SetWord("b2", 2, 10);
    CycleAfter(20);
    EXPECT_EQ(Word("b2", 13), 6);
}

// In the time-proportioned mode the loop's answer is its output's on state: the loop runs on
// through its on phases; a refused time-proportioned loop still latches off.
TEST_F(PidBlocks, TimeProportionedLoopRunsThroughItsOnPhases)
{
    B("run", true), I("sp", 500);
    for (const char* b : {"b1", "b2"}) {
        SetWord(b, 0, 1);                  // sample period 0.1 s
        SetWord(b, 3, 100);                // gain
        SetWord(b, 7, 1000);               // output limits 0..1000
        SetWord(b, 10, PID_TIME_PROP);
        SetWord(b, 15, 1);                 // time-proportioning period 1 s
    }
    SetWord("b2", 1, 5), SetWord("b2", 2, 10);  // dead band high below low
    int16_t pv = 0;
    for (int k = 0; k < 30; ++k) {
        I("pv1", ++pv), I("pv2", pv);
        CycleAfter(100);
        ASSERT_EQ(Word("b1", 13), pv) << k;  // still running
    }
    EXPECT_GT(Word("b1", 14), 0);
    EXPECT_EQ(Word("b2", 13), 1);  // latched off at its first run
}

// Loop number of instance k (from 1).
int LoopOf(App& app, int k)
{
    const T5FbInstance& in = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[k];
    return static_cast<const uint8_t*>(T5_DbPtr(app.db(), in.instData))[1];
}

TEST_F(PidBlocks, EveryStartNumbersItsLoopsFromZero)
{
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(LoopOf(app, k), k - 1);
    App second(kLoops);
    ASSERT_EQ(second.Build(), 0);
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(LoopOf(second, k), k - 1);
    // A hot restart keeps the numbers and the latch.
    SetWord("b2", 1, 5), SetWord("b2", 2, 10), B("run", true);
    CycleAfter(20);
    App again(kLoops);
    ASSERT_EQ(T5VM_CanHOTStart(again.Code(), app.db()), 0);
    ASSERT_EQ(T5VM_BuildHOT(again.Code(), app.db(), 5000), 0);
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(LoopOf(app, k), k - 1);
    SetWord("b2", 1, 20), I("pv2", 3);
    CycleAfter(20);
    EXPECT_EQ(Word("b2", 13), 0);  // still off
    EXPECT_EQ(Word("b1", 10), PID_CALLED);
}

// 66 loop blocks and one on an array too short for a PID block.
std::string ManyLoops()
{
    std::string t = ".app MANY\n.class PID_IND\n";
    for (int k = 0; k <= 66; ++k)
        t += ".instance l" + std::to_string(k) + " PID_IND\n";
    for (int k = 0; k < 66; ++k)
        t += ".var INT b" + std::to_string(k) + "[16]\n";
    t += ".var INT short[15]\n.var INT guard = 77\n.var INT pv = 9\n.var INT out\n.program main\n";
    for (int k = 0; k < 66; ++k)
        t += "    CALLFB " + std::to_string(k + 1) + ", [b" + std::to_string(k) +
             ", #16, pv, pv, out, out, out, out]\n";
    t += "    CALLFB 67, [short, #15, pv, pv, out, out, out, out]\n    END\n";
    return t;
}

TEST_F(PidBlocks, LoopsBeyondTheModulesStatesAndShortArraysDoNothing)
{
    iectest::Prebuild({ManyLoops()});
    App many(ManyLoops());
    ASSERT_EQ(many.Build(), 0);
    FakeClock::AdvanceMs(20);
    many.Cycle(FPGA_GetFrt() / 10);
    ASSERT_FALSE(many.Stopped());
    for (int k = 0; k < 66; ++k) {
        const std::string b = "b" + std::to_string(k);
        const bool runs = k < PID_LOOPS;
        EXPECT_EQ(many.Int(b + "[10]"), runs ? PID_CALLED : 0) << k;
        EXPECT_EQ(many.Int(b + "[13]"), runs ? 9 : 0) << k;
    }
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(many.Int("short[" + std::to_string(k) + "]"), 0) << k;
    EXPECT_EQ(many.Int("guard"), 77);
}

TEST_F(PidBlocks, ConfigurationManualAndOutputBlocks)
{
    B("config", true);
    struct Row {
        int16_t in[10];  // period, dead band high, low, gain, derivative, integral, word 6, high, low, slew
        bool rev, inv, dpv, dform;
        int16_t words[11];
    };
    const Row rows[] = {
        {{100, 50, 40, 150, 10, 120, -5, 1000, -1000, 300}, true, false, true, false,
         {100, 50, 40, 150, 10, 120, -5, 1000, -1000, 300, PID_REVERSE | PID_DERIV_PV}},
        {{-1, 32001, -1, -1, 32767, 0, -32001, 32001, 32000, 32001}, true, true, true, true,
         {0, 0, 0, 0, 32767, 0, 0, 0, 32000, 0, PID_REVERSE | PID_INVERT | PID_DERIV_PV | PID_DERIV_100US}},
    };
    const char* names[10] = {"period", "dbh", "dbl", "igain", "ideriv", "iint", "i6", "ihigh", "ilow", "slew"};
    for (const Row& r : rows) {
        for (int k = 0; k < 10; ++k)
            I(names[k], r.in[k]);
        B("rev", r.rev), B("inv", r.inv), B("dpv", r.dpv), B("dform", r.dform);
        SetWord("b1", 10, PID_ISA | PID_CALLED), SetWord("b1", 15, 7);
        CycleAfter(20);
        for (int k = 0; k < 11; ++k)
            EXPECT_EQ(Word("b1", k), r.words[k]) << "word " << k << " row " << &r - rows;
        EXPECT_EQ(Word("b1", 15), 7);  // words 11-15 are not touched
    }
    // REAL form: engineering values scaled into raw words.
    struct RealRow {
        float gain, deriv, integral, w6, high, low, scale;
        int16_t words[6];  // words 3-8
    };
    const RealRow rrows[] = {
        {2.5f, 0.5f, 0.125f, -10, 500, -500, 0.5f, {250, 50, 125, -20, 1000, -1000}},
        {400, 327.67f, 40, 32001, 32000, -32000, 0.5f, {0, 0, 0, 0, 32767, -32768}},
        {-1, -0.5f, -1, 0, 0, 0, 1, {0, 0, 0, 0, 0, 0}},
    };
    I("period", 100);
    for (const RealRow& r : rrows) {
        F("rgain", r.gain), F("rderiv", r.deriv), F("rint", r.integral), F("r6", r.w6), F("rhigh", r.high);
        F("rlow", r.low), F("scale", r.scale);
        CycleAfter(20);
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(Word("b2", k + 3), r.words[k]) << "word " << k + 3 << " gain " << r.gain;
    }
    EXPECT_EQ(Word("b2", 0), 100);  // the INT inputs of the REAL form
    // Manual output and output.
    I("manual", 300), F("rmanual", 25.0f), F("scale", 0.5f), SetWord("b1", 14, 1234);
    B("shortdone", true);
    CycleAfter(20);
    EXPECT_EQ(Word("b1", 11), 300);
    EXPECT_EQ(Word("b2", 11), 50);
    EXPECT_TRUE(app.Byte("setdone") && app.Byte("rsetdone"));
    EXPECT_EQ(app.Int("got"), 1234);
    EXPECT_FALSE(app.Byte("shortdone"));  // an array without room for a PID block
    EXPECT_EQ(app.Int("shortout"), -1);
    for (int k = 0; k < 15; ++k)
        EXPECT_EQ(app.Int("short[" + std::to_string(k) + "]"), 0);
    EXPECT_EQ(app.Int("guard"), 77);
}

}  // namespace
