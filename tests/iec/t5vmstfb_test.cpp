// The standard blocks run by the virtual machine on an injected cycle clock: each application
// calls its blocks once per cycle, and a table gives the inputs and the outputs cycle by cycle.
#include <climits>
#include <cstring>
#include <vector>

#include "iec/blocks/t5vmstfb.h"
#include "iec/vm/t5vmfbl.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

// Words of a direct call: the count word, then the argument words.
struct Args {
    std::vector<uint16_t> words;
    explicit Args(std::initializer_list<uint16_t> a) : words(a)
    {
        words.insert(words.begin(), static_cast<uint16_t>(a.size()));
    }
    const uint16_t* get() const { return words.data() + 1; }
};

void SetTime(App& app, const char* name, uint32_t v) { app.Set<uint32_t>(name, T5SEG_TIME, v); }
void Lock(App& app, const char* name, uint8_t bit) { T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index(name)] |= bit; }
void Unlock(App& app, const char* name) { T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index(name)] = 0; }

// The instance data of instance n (from 1).
void* Instance(App& app, uint32_t n)
{
    return T5_DbPtr(app.db(), T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[n].instData);
}

// Sends HOTRESTART to instance n as a hot start does, the cycle stamp moved on to `tick`.
void HotRestart(App& app, uint32_t n, uint32_t tick)
{
    app.st()->stamp = tick;
    const T5FbInstance& in = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[n];
    T5VMFbl_Handler(in.handler)(T5FBCMD_HOTRESTART, app.db(), nullptr, Instance(app, n), nullptr);
}

TEST(StandardBlocks, ProtocolAnswersWithoutDatabase)
{
    struct Want {
        const char* name;
        int32_t id, size, any;
    };
    // Class numbers and instance sizes are fixed: applications and hot starts rely on them.
    const Want want[] = {
        {"R_TRIG", 4, 1, 0}, {"F_TRIG", 5, 1, 0}, {"RS", 2, 1, 0}, {"SR", 3, 1, 0}, {"CMP", 13, 4, 0},
        {"SEMA", 12, 1, 0}, {"TON", 9, 12, 0}, {"TOF", 10, 12, 0}, {"TP", 11, 12, 0}, {"BLINK", 19, 12, 0},
        {"STACKINT", 14, 524, 0}, {"AVERAGE", 17, 536, 0}, {"HYSTER", 16, 1, 0}, {"LIM_ALRM", 18, 2, 0},
        {"INTEGRAL", 20, 8, 0}, {"DERIVATE", 15, 20, 0}, {"SIG_GEN", 1, 16, 0}, {"RAMP", 27, 20, 0},
        {"CURVELIN", 44, 0, 1}, {"SURFLIN", 45, 0, 1}, {"UNPACK8", 22, 0, 1}, {"TOFR", 23, 12, 0},
        {"TPR", 24, 12, 0}, {"PLS", 25, 12, 0}, {"FLIPFLOP", 26, 2, 0}, {"BLINKA", 28, 12, 0},
        {"DTAT", 29, 12, 0}, {"DTCURDATETIME", 46, 0, 1}, {"DTEVERY", 30, 16, 0}, {"FIFO", 31, 24, 1},
        {"LIFO", 32, 24, 1}, {"ALARM_M", 33, 1, 0}, {"ALARM_A", 34, 1, 0}, {"LOGFILECSV", 35, 2, 0},
        {"TMU", 36, 12, 0}, {"TMUSEC", 52, 12, 0}, {"TMD", 37, 12, 0}, {"SIGPLAY", 40, 32, 0},
        {"ISFCSTEP", 41, 12, 0}, {"ISFCINITSTEP", 42, 12, 0}, {"AVERAGEL", 43, 1056, 0}, {"HYSTERACC", 54, 24, 0},
    };
    for (const Want& w : want) {
        const T5BlockRow* row = nullptr;
        for (const T5BlockRow& r : T5STDBLOCKS)
            if (std::strcmp(r.name, w.name) == 0)
                row = &r;
        ASSERT_TRUE(row && row->handler) << w.name;
        const T5BlockHandler h = row->handler;
        EXPECT_EQ(h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), w.id) << w.name;
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), w.size) << w.name;
        EXPECT_EQ(h(T5FBCMD_CLASSSIZE, nullptr, nullptr, nullptr, nullptr), 0) << w.name;
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), w.any) << w.name;
        EXPECT_EQ(h(T5FBCMD_NEEDKEEPALIVE, nullptr, nullptr, nullptr, nullptr), 0) << w.name;
    }
    const struct {
        T5BlockHandler h;
        int32_t id;
    } counters[] = {{T5stfb_CTU, 6}, {T5stfb_CTD, 7}, {T5stfb_CTUD, 8}};
    for (const auto& c : counters) {
        EXPECT_EQ(c.h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), c.id);
        EXPECT_EQ(c.h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 4);
    }
}

constexpr const char* kLogic = R"(
.app LOGIC
.class R_TRIG number 4
.class F_TRIG number 5
.class RS number 2
.class SR number 3
.class SEMA number 12
.class CMP number 13
.instance rt R_TRIG std
.instance ft F_TRIG std
.instance rs RS std
.instance sr SR std
.instance sema SEMA std
.instance cmp CMP std
.var BOOL a
.var BOOL b
.var BOOL qr
.var BOOL qf
.var BOOL qrs
.var BOOL qsr
.var BOOL busy
.var DINT x
.var DINT y
.var BOOL lt
.var BOOL eq
.var BOOL gt
.program main
    CALLFB 1, [a, qr]
    CALLFB 2, [a, qf]
    CALLFB 3, [a, b, qrs]
    CALLFB 4, [a, b, qsr]
    CALLFB 5, [a, b, busy]
    CALLFB 6, [x, y, lt, eq, gt]
    END
)";

TEST(StandardBlocks, TriggersBistablesAndSemaphoreOverCycles)
{
    App app(kLogic);
    ASSERT_EQ(app.Build(), 0);
    struct Row {
        uint8_t a, b;
        uint8_t qr, qf, qrs, qsr, busy;
    };
    // a is CLK, S, S1 and CLAIM; b is R1, R and RELEASE.
    const Row rows[] = {
        {1, 0, 1, 0, 1, 1, 0},  // CLK TRUE at the first cycle pulses; CLAIM shows from the next call
        {1, 0, 0, 0, 1, 1, 1},
        {0, 0, 0, 1, 1, 1, 1},
        {1, 1, 1, 0, 0, 1, 1},  // both set and reset: RS resets, SR sets; CLAIM wins over RELEASE
        {0, 1, 0, 1, 0, 0, 0},  // RELEASE clears BUSY at once
        {0, 0, 0, 0, 0, 0, 0},
    };
    uint32_t tick = 1000;
    for (const Row& r : rows) {
        app.SetByte("a", r.a), app.SetByte("b", r.b);
        app.Cycle(tick += 10);
        const int line = static_cast<int>(&r - rows);
        EXPECT_EQ(app.Byte("qr"), r.qr) << line;
        EXPECT_EQ(app.Byte("qf"), r.qf) << line;
        EXPECT_EQ(app.Byte("qrs"), r.qrs) << line;
        EXPECT_EQ(app.Byte("qsr"), r.qsr) << line;
        EXPECT_EQ(app.Byte("busy"), r.busy) << line;
    }
}

TEST(StandardBlocks, RisingTriggerStartsTrueWithTheOption)
{
    App app(std::string(".options 2\n") + (kLogic + 1));
    ASSERT_EQ(app.Build(), 0);
    app.SetByte("a", 1);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("qr"), 0);
    app.SetByte("a", 0), app.Cycle(1010);
    app.SetByte("a", 1), app.Cycle(1020);
    EXPECT_EQ(app.Byte("qr"), 1);
}

TEST(StandardBlocks, ComparatorIsSigned)
{
    App app(kLogic);
    ASSERT_EQ(app.Build(), 0);
    const struct {
        int32_t x, y;
        uint8_t lt, eq, gt;
    } rows[] = {{5, 5, 0, 1, 0}, {INT32_MIN, INT32_MAX, 1, 0, 0}, {INT32_MAX, INT32_MIN, 0, 0, 1}, {-1, 0, 1, 0, 0}};
    uint32_t tick = 1000;
    for (const auto& r : rows) {
        app.SetDint("x", r.x), app.SetDint("y", r.y);
        app.Cycle(tick += 10);
        EXPECT_EQ(app.Byte("lt"), r.lt) << r.x << " " << r.y;
        EXPECT_EQ(app.Byte("eq"), r.eq) << r.x << " " << r.y;
        EXPECT_EQ(app.Byte("gt"), r.gt) << r.x << " " << r.y;
    }
}

TEST(StandardBlocks, LockedOutputKeepsItsValueWhileTheStateMoves)
{
    App app(kLogic);
    ASSERT_EQ(app.Build(), 0);
    Lock(app, "qrs", T5LOCK_DATA8);
    app.SetByte("a", 1);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("qrs"), 0);
    EXPECT_EQ(*static_cast<uint8_t*>(Instance(app, 3)), 1);
    Unlock(app, "qrs");
    app.SetByte("a", 0);
    app.Cycle(1010);
    EXPECT_EQ(app.Byte("qrs"), 1);
}

// The per-call counters are in the library but in no application's block list: called directly.
TEST(StandardBlocks, PerCallCountersAndTheirLimits)
{
    App app(R"(
.app COUNTERS
.var BOOL cu
.var BOOL cd
.var BOOL reset
.var BOOL load
.var DINT pv
.var BOOL q
.var BOOL qd
.var DINT cv
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    auto i = [&](const char* n) { return static_cast<uint16_t>(app.Index(n)); };
    struct Row {
        T5BlockHandler h;
        uint8_t cu, cd, reset, load;
        int32_t pv;
        uint8_t q, qd;
        int32_t cv;
    };
    const Row rows[] = {
        // CTU counts every call with CU up to PV.
        {T5stfb_CTU, 1, 0, 0, 0, 2, 0, 0, 1},
        {T5stfb_CTU, 1, 0, 0, 0, 2, 1, 0, 2},
        {T5stfb_CTU, 1, 0, 0, 0, 2, 1, 0, 2},
        {T5stfb_CTU, 1, 0, 1, 0, 2, 0, 0, 0},  // RESET wins
        {T5stfb_CTU, 0, 0, 0, 0, 0, 1, 0, 0},  // PV 0: reached at once
        // CTD: LOAD takes PV, counts down to 0; a negative PV loads and shows Q.
        {T5stfb_CTD, 0, 0, 0, 1, 2, 0, 0, 2},
        {T5stfb_CTD, 1, 0, 0, 0, 2, 0, 0, 1},
        {T5stfb_CTD, 1, 0, 0, 0, 2, 1, 0, 0},
        {T5stfb_CTD, 1, 0, 0, 0, 2, 1, 0, 0},
        {T5stfb_CTD, 0, 0, 0, 1, -3, 1, 0, -3},
        // CTUD: up wins over down; limits at PV and 0.
        {T5stfb_CTUD, 1, 1, 0, 0, 1, 1, 0, 1},
        {T5stfb_CTUD, 1, 0, 0, 0, 1, 1, 0, 1},
        {T5stfb_CTUD, 0, 1, 0, 0, 1, 0, 1, 0},
        {T5stfb_CTUD, 0, 1, 0, 0, 1, 0, 1, 0},
        {T5stfb_CTUD, 0, 0, 0, 1, INT32_MAX, 1, 0, INT32_MAX},
        {T5stfb_CTUD, 1, 0, 1, 1, 5, 0, 1, 0},  // RESET before LOAD
    };
    int32_t counts[3] = {};
    for (const Row& r : rows) {
        app.SetByte("cu", r.cu), app.SetByte("cd", r.cd), app.SetByte("reset", r.reset), app.SetByte("load", r.load);
        app.SetDint("pv", r.pv);
        const int line = static_cast<int>(&r - rows);
        if (r.h == T5stfb_CTUD) {
            const Args a{i("cu"), i("cd"), i("reset"), i("load"), i("pv"), i("q"), i("qd"), i("cv")};
            r.h(T5FBCMD_EXECUTE, db, nullptr, &counts[2], a.get());
            EXPECT_EQ(app.Byte("qd"), r.qd) << line;
        } else {
            const Args a{i("cu"), i(r.h == T5stfb_CTU ? "reset" : "load"), i("pv"), i("q"), i("cv")};
            r.h(T5FBCMD_EXECUTE, db, nullptr, &counts[r.h == T5stfb_CTU ? 0 : 1], a.get());
        }
        EXPECT_EQ(app.Byte("q"), r.q) << line;
        EXPECT_EQ(app.Dint("cv"), r.cv) << line;
    }
}

constexpr const char* kTimers = R"(
.app TIMERS
.class TON number 9
.class TOF number 10
.class TP number 11
.class TOFR number 23
.class TPR number 24
.class TMU number 36
.class TMD number 37
.class TMUSEC number 52
.class BLINK number 19
.class BLINKA number 28
.class PLS number 25
.class FLIPFLOP number 26
.instance ton TON std
.instance tof TOF std
.instance tp TP std
.instance tofr TOFR std
.instance tpr TPR std
.instance tmu TMU std
.instance tmd TMD std
.instance tmusec TMUSEC std
.instance blink BLINK std
.instance blinka BLINKA std
.instance pls PLS std
.instance flipflop FLIPFLOP std
.var BOOL in
.var BOOL rst
.var TIME pt
.var TIME pt2
.var DINT ps
.var BOOL q[12]
.var TIME et[8]
.var DINT secs
.program main
    CALLFB 1, [in, pt, q[0], et[0]]
    CALLFB 2, [in, pt, q[1], et[1]]
    CALLFB 3, [in, pt, q[2], et[2]]
    CALLFB 4, [in, pt, rst, q[3], et[3]]
    CALLFB 5, [in, pt, rst, q[4], et[4]]
    CALLFB 6, [in, rst, pt, q[5], et[5]]
    CALLFB 7, [in, rst, pt, q[6], et[6]]
    CALLFB 8, [in, rst, ps, q[7], secs]
    CALLFB 9, [in, pt, q[8]]
    CALLFB 10, [in, pt, pt2, q[9]]
    CALLFB 11, [in, pt, q[10]]
    CALLFB 12, [in, rst, q[11]]
    END
)";

enum TimerNo { TON_, TOF_, TP_, TOFR_, TPR_, TMU_, TMD_, TMUSEC_, BLINK_, BLINKA_, PLS_, FLIPFLOP_ };

struct TimerRow {
    uint32_t tick;
    uint8_t in, rst;
    uint32_t pt;
    uint8_t q;
    int64_t et;  // -1: not checked
};

void RunTimer(App& app, TimerNo k, const std::vector<TimerRow>& rows)
{
    for (const TimerRow& r : rows) {
        app.SetByte("in", r.in), app.SetByte("rst", r.rst);
        SetTime(app, "pt", r.pt);
        app.Cycle(r.tick);
        const std::string q = "q[" + std::to_string(k) + "]", et = "et[" + std::to_string(k) + "]";
        EXPECT_EQ(app.Byte(q), r.q) << "tick " << r.tick;
        if (r.et >= 0) {
            EXPECT_EQ(app.Time(et), static_cast<uint32_t>(r.et)) << "tick " << r.tick;
        }
    }
}

class TimerBlocks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    App app{kTimers};
};

TEST_F(TimerBlocks, OnDelay)
{
    RunTimer(app, TON_, {
        {1000, 0, 0, 100, 0, 0},
        {1010, 1, 0, 100, 0, 0},
        {1060, 1, 0, 100, 0, 50},
        {1110, 1, 0, 100, 1, 100},
        {1200, 1, 0, 100, 1, 100},
        {1210, 0, 0, 100, 0, 0},
        {1300, 1, 0, 0, 1, 0},                   // PT 0: at the first call
        {1310, 0, 0, 0xFFFFFFFF, 0, 0},
        {1320, 1, 0, 0xFFFFFFFF, 0, 0},          // the largest PT keeps counting
        {86399990, 1, 0, 0xFFFFFFFF, 0, 86398670},
        {50, 1, 0, 0xFFFFFFFF, 0, 86398730},     // across midnight
    });
}

TEST_F(TimerBlocks, OnDelayAcrossMidnightAndHotRestart)
{
    RunTimer(app, TON_, {{86399900, 1, 0, 1000, 0, 0}, {50, 1, 0, 1000, 0, 150}});
    // An hour stopped: the hot restart re-bases the stamp, ET stays where it was.
    HotRestart(app, 1, 50 + 3600000);
    RunTimer(app, TON_, {{3600060, 1, 0, 1000, 0, 160}});
}

TEST_F(TimerBlocks, OnDelayWithLockedElapsedStillSetsQ)
{
    Lock(app, "et[0]", T5LOCK_TIME);
    RunTimer(app, TON_, {{1000, 1, 0, 100, 0, 0}, {1050, 1, 0, 100, 0, 0}, {1100, 1, 0, 100, 1, 0}});
}

TEST_F(TimerBlocks, OffDelayAndItsReset)
{
    const std::vector<TimerRow> rows = {
        {1000, 1, 0, 100, 1, 0},
        {1050, 0, 0, 100, 1, 0},   // the falling edge starts the delay
        {1100, 0, 0, 100, 1, 50},
        {1150, 0, 0, 100, 0, 100},
        {1300, 0, 0, 100, 0, 100},
        {1310, 1, 0, 100, 1, 0},
    };
    RunTimer(app, TOF_, rows);
    auto withReset = rows;
    withReset.push_back({1320, 0, 0, 100, 1, 0});
    withReset.push_back({1330, 0, 1, 100, 0, 0});  // reset while running
    withReset.push_back({1500, 0, 0, 100, 0, 0});
    RunTimer(app, TOFR_, withReset);
}

TEST_F(TimerBlocks, PulseLastsItsTimeWhateverInDoes)
{
    const std::vector<TimerRow> rows = {
        {1000, 1, 0, 100, 1, 0},
        {1050, 0, 0, 100, 1, 50},   // IN falling does not end the pulse
        {1060, 1, 0, 100, 1, 60},   // nor does a new rise lengthen it
        {1100, 1, 0, 100, 0, 100},
        {1200, 1, 0, 100, 0, 100},  // ET holds PT while IN stays TRUE
        {1210, 0, 0, 100, 0, 0},
        {1220, 1, 0, 0, 0, 0},      // PT 0: the pulse starts and ends in one call
        {1230, 0, 0, 100, 0, 0},
    };
    RunTimer(app, TP_, rows);
    RunTimer(app, TPR_, {{2000, 1, 0, 100, 1, 0}, {2050, 1, 1, 100, 0, 0}, {2060, 1, 0, 100, 1, 0}});
}

TEST_F(TimerBlocks, AccumulatingTimers)
{
    RunTimer(app, TMU_, {
        {1000, 1, 0, 100, 0, 0},
        {1030, 1, 0, 100, 0, 30},
        {1040, 0, 0, 100, 0, 30},   // held while IN is FALSE
        {1100, 0, 0, 100, 0, 30},
        {1110, 1, 0, 100, 0, 40},
        {1180, 1, 0, 100, 1, 100},
        {1190, 1, 1, 100, 0, 0},
    });
    RunTimer(app, TMD_, {
        {2000, 1, 0, 100, 1, 0},    // never reset: nothing remains
        {2010, 0, 1, 100, 0, 100},
        {2020, 1, 0, 100, 0, 90},   // measured from the reset call
        {2070, 1, 0, 100, 0, 40},
        {2080, 0, 0, 100, 0, 40},
        {2100, 0, 0, 100, 0, 40},
        {2130, 1, 0, 100, 0, 10},   // from the last call, which had IN FALSE
        {2200, 1, 0, 100, 1, 0},
    });
}

TEST_F(TimerBlocks, SecondsTimerRunsOnTheSecondsCounter)
{
    app.SetDint("ps", 2);
    const struct {
        uint32_t tick;
        uint8_t in, q;
        int32_t secs;
    } rows[] = {
        {1000, 1, 0, 0}, {2100, 1, 0, 0},  // a counter of 0 is "not started": it starts at second 1
        {3100, 1, 0, 1}, {3500, 0, 0, 1}, {5100, 1, 1, 2},
    };
    for (const auto& r : rows) {
        app.SetByte("in", r.in);
        app.Cycle(r.tick);
        EXPECT_EQ(app.Byte("q[7]"), r.q) << r.tick;
        EXPECT_EQ(app.Dint("secs"), r.secs) << r.tick;
    }
}

TEST_F(TimerBlocks, PulseSources)
{
    RunTimer(app, BLINK_, {
        {1000, 1, 0, 100, 0, -1}, {1049, 1, 0, 100, 0, -1}, {1050, 1, 0, 100, 1, -1}, {1100, 1, 0, 100, 0, -1},
        {1110, 0, 0, 100, 0, -1},
        // A cycle of 1 ms or 0 halves to 0: a toggle at every call.
        {1120, 1, 0, 1, 1, -1}, {1121, 1, 0, 1, 0, -1}, {1122, 1, 0, 0, 1, -1}, {1122, 1, 0, 0, 0, -1},
    });
    SetTime(app, "pt2", 60);
    RunTimer(app, BLINKA_, {
        {3000, 1, 0, 30, 0, -1}, {3030, 1, 0, 30, 1, -1}, {3060, 1, 0, 30, 1, -1}, {3090, 1, 0, 30, 0, -1},
    });
}

TEST_F(TimerBlocks, PulseGeneratorGivesOneCallPerPeriod)
{
    RunTimer(app, PLS_, {
        {1000, 1, 0, 100, 0, -1}, {1100, 1, 0, 100, 1, -1}, {1110, 1, 0, 100, 0, -1}, {1190, 1, 0, 100, 0, -1},
        {1200, 1, 0, 100, 1, -1},  // the pulse call's time counted into this period
        // A period shorter than a cycle still gives FALSE in the call after the pulse.
        {1210, 1, 0, 1, 0, -1}, {1220, 1, 0, 1, 1, -1}, {1230, 1, 0, 1, 0, -1}, {1240, 1, 0, 1, 1, -1},
        {1250, 0, 0, 1, 0, -1},
    });
}

TEST_F(TimerBlocks, FlipFlopTogglesOnRisingEdges)
{
    RunTimer(app, FLIPFLOP_, {
        {1000, 1, 0, 0, 1, -1}, {1010, 1, 0, 0, 1, -1}, {1020, 0, 0, 0, 1, -1}, {1030, 1, 0, 0, 0, -1},
        {1040, 1, 1, 0, 0, -1}, {1050, 1, 0, 0, 1, -1},  // reset forgets IN, so a held IN toggles again
    });
}

}  // namespace
