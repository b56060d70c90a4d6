// VM error log, unresolved names and boolean sampling.
#include <cstring>

#include "core/util.h"
#include "iec/vm/t5vmlog.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

// a and b are the sampled booleans, and start and stop serve as trigger variables.
constexpr const char* SAMPLED = R"(
.var BOOL a
.var BOOL b
.var BOOL start
.var BOOL stop
.program main
    END
)";

// Settings words of the application: flags, period high and low, start and stop triggers,
// start delay, run-on, then the sampled variables.
std::vector<uint8_t> Settings(std::initializer_list<uint16_t> head, std::initializer_list<uint16_t> vars)
{
    // Each 16-bit word is appended low byte first.
    std::vector<uint8_t> w;
    auto put = [&](uint16_t v) {
        w.push_back(static_cast<uint8_t>(v));
        w.push_back(static_cast<uint8_t>(v >> 8));
    };
    for (uint16_t v : head)
        put(v);
    // The count of sampled variables sits between the seven head words and the index list.
    put(static_cast<uint16_t>(vars.size()));
    for (uint16_t v : vars)
        put(v);
    return w;
}

// Gives a typed view of the boolean sampling state segment.
T5BsmpState* Bsmp(App& app) { return T5_Seg<T5BsmpState>(app.db(), T5SEG_BSAMPLING); }

// The log pushes 17 entries but keeps 16, and popping returns codes 1 to 16 in push order, so the
// 17th push is not stored.
TEST(Log, SixteenEntriesOldestFirst)
{
    App app(SAMPLED);
    ASSERT_EQ(app.Build(), 0);
    for (uint16_t i = 1; i <= 17; ++i)
        T5VMLog_Push(app.db(), i, static_cast<uint16_t>(100 + i), 1000u + i);
    EXPECT_EQ(app.st()->logCount, 16);
    EXPECT_TRUE(app.st()->flags & T5FLAG_LOG);
    uint16_t code, arg;
    uint32_t data;
    for (uint16_t i = 1; i <= 16; ++i) {
        ASSERT_EQ(T5VMLog_Pop(app.db(), &code, &arg, &data), 1);
        EXPECT_EQ(code, i);
        EXPECT_EQ(arg, 100 + i);
        EXPECT_EQ(data, 1000u + i);
    }
    // Emptying the log clears T5FLAG_LOG, and a pop on the empty log returns 0 with code and data
    // zeroed.
    EXPECT_FALSE(app.st()->flags & T5FLAG_LOG);
    EXPECT_EQ(T5VMLog_Pop(app.db(), &code, &arg, &data), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(T5VMLog_PopSys(&code), 0);
}

TEST(Log, UnresolvedNamesAreCutAtSixteenCharacters)
{
    App app(SAMPLED);
    ASSERT_EQ(app.Build(), 0);
    // A 15-character name is kept whole, while the 16-character one keeps 13 characters followed
    // by "..".
    T5VMLog_RegisterUnresolved(app.db(), "ABCDEFGHIJKLMNO");
    T5VMLog_RegisterUnresolved(app.db(), "ABCDEFGHIJKLMNOP");
    EXPECT_STREQ(T5VMLog_GetUnresolved(app.db(), 0), "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(T5VMLog_GetUnresolved(app.db(), 1), "ABCDEFGHIJKLM..");
    // With 22 names registered in all, the count stops at 16.
    for (int i = 0; i < 20; ++i)
        T5VMLog_RegisterUnresolved(app.db(), "X");
    EXPECT_EQ(app.st()->unresolvedCount, 16);
}

TEST(Sampling, OneSamplePerCycleWrapsOrStopsWhenFull)
{
    // The loop runs once with the buffer wrapping and once with head flag 0x008 set, where the
    // trace stops when full.
    for (const bool stopFull : {false, true}) {
        App app(SAMPLED);
        ASSERT_EQ(app.Build(), 0);
        const uint16_t a = static_cast<uint16_t>(app.Index("a")), b = static_cast<uint16_t>(app.Index("b"));
        const auto s = Settings({static_cast<uint16_t>(0x003 | (stopFull ? 0x008 : 0)), 0, 0, 0, 0, 0, 0}, {a, b});
        T5VMBsmp_Set(app.db(), s.data());
        EXPECT_EQ(Bsmp(app)->flags & 0x500, 0x500);
        app.SetByte("b", 1);
        // 905 cycles with one sample each overrun a buffer that holds 900, as the stopFull branch
        // shows.
        for (uint32_t i = 0; i < 905; ++i) {
            app.Cycle(1000 + i);
            T5VMBsmp_Activate(app.db(), 0);
        }
        const T5BsmpState* st = Bsmp(app);
        EXPECT_TRUE(st->flags & T5BSMP_FULL);
        // Only b is TRUE, so sample byte 0 holds 2, the bit of the second listed variable.
        EXPECT_EQ(st->samples[0], 2);  // bit 1: the second listed variable
        if (stopFull) {
            EXPECT_EQ(st->counter, 900u);
            EXPECT_FALSE(st->flags & T5BSMP_SAMPLING);
        } else {
            // When wrapping, counter keeps counting while nbSamples gives 905 - 900 = 5.
            EXPECT_EQ(st->counter, 905u);
            EXPECT_EQ(st->nbSamples, 5);
            EXPECT_TRUE(st->flags & T5BSMP_SAMPLING);
        }
    }
}

TEST(Sampling, StartDelayWithAPeriod)
{
    App app(SAMPLED);
    ASSERT_EQ(app.Build(), 0);
    const uint16_t a = static_cast<uint16_t>(app.Index("a")), start = static_cast<uint16_t>(app.Index("start"));
    app.Cycle(1000);
    // The head words give flags 0x001, a period of 0:100, start trigger "start", no stop trigger,
    // a start delay of 2 and no run-on.
    T5VMBsmp_Set(app.db(), Settings({0x001, 0, 100, start, 0, 2, 0}, {a}).data());
    auto step = [&](uint32_t t) {
        app.Cycle(t);
        T5VMBsmp_Activate(app.db(), 0);
    };
    step(1100);
    // start is still FALSE, so the trace has not started.
    EXPECT_FALSE(Bsmp(app)->flags & T5BSMP_STARTED);
    app.SetByte("start", 1);
    step(1200);  // the edge: two periods to wait
    EXPECT_TRUE(Bsmp(app)->flags & T5BSMP_STARTED);
    EXPECT_FALSE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    step(1300);
    EXPECT_FALSE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    step(1400);  // 200 ms after the edge
    EXPECT_TRUE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    // counter is 0 at the first sampling step and 1 one period later.
    EXPECT_EQ(Bsmp(app)->counter, 0u);
    step(1500);
    EXPECT_EQ(Bsmp(app)->counter, 1u);
}

TEST(Sampling, StopTriggerWithRunOnAndTheFrames)
{
    App app(SAMPLED);
    ASSERT_EQ(app.Build(), 0);
    const uint16_t a = static_cast<uint16_t>(app.Index("a")), stop = static_cast<uint16_t>(app.Index("stop"));
    // The head words set stop trigger "stop" with a run-on of 2 and no period, so each Activate
    // takes a sample.
    T5VMBsmp_Set(app.db(), Settings({0x003, 0, 0, 0, stop, 0, 2}, {a}).data());
    auto step = [&](uint32_t t) {
        app.Cycle(t);
        T5VMBsmp_Activate(app.db(), 0);
    };
    step(1000);
    step(1001);
    app.SetByte("stop", 1);
    step(1002);  // the edge: two more samples
    EXPECT_TRUE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    step(1003);
    step(1004);
    EXPECT_FALSE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    // Steps 1000, 1001, 1002 (the edge), 1003 and 1004 give 5 samples.
    EXPECT_EQ(Bsmp(app)->counter, 5u);
    step(1005);
    EXPECT_EQ(Bsmp(app)->counter, 5u);  // a finished trace stays finished
    EXPECT_NE(Bsmp(app)->date, 0u);

    // The buffers are sized to what GetSettingsSize and GetDataSize return.
    uint8_t settings[32], data[922];
    EXPECT_EQ(T5VMBsmp_GetSettingsSize(), 32u);
    EXPECT_EQ(T5VMBsmp_GetSettings(app.db(), 0, settings), 32u);
    // Each frame begins with the big-endian length of what follows: 30 = 32 - 2, and later 920 =
    // 922 - 2.
    EXPECT_EQ(GetBe16(settings), 30);
    EXPECT_EQ(GetBe16(settings + 2), 0x403);  // enabled, at once, started
    EXPECT_EQ(GetBe16(settings + 14), stop);
    EXPECT_EQ(GetBe16(settings + 16), a);
    EXPECT_EQ(T5VMBsmp_GetDataSize(), 922u);
    EXPECT_EQ(T5VMBsmp_GetData(app.db(), 0, data), 922u);
    EXPECT_EQ(GetBe16(data), 920);
    EXPECT_EQ(GetBe16(data + 8), 5);  // sample counter, low half
    EXPECT_EQ(GetBe16(data + 12), 5);
}

// Ctl(1) is ignored while the flags word is 0 and takes effect with flag 0x001. Set with nullptr
// clears every flag.
TEST(Sampling, ManualControlOnlyWhileEnabled)
{
    App app(SAMPLED);
    ASSERT_EQ(app.Build(), 0);
    T5VMBsmp_Set(app.db(), Settings({0x000, 0, 0, 0, 0, 0, 0}, {1}).data());
    T5VMBsmp_Ctl(app.db(), 1);
    EXPECT_FALSE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    T5VMBsmp_Set(app.db(), Settings({0x001, 0, 0, 0, 0, 0, 0}, {1}).data());
    T5VMBsmp_Ctl(app.db(), 1);
    EXPECT_TRUE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    T5VMBsmp_Ctl(app.db(), 0);
    EXPECT_FALSE(Bsmp(app)->flags & T5BSMP_SAMPLING);
    T5VMBsmp_Set(app.db(), nullptr);
    EXPECT_EQ(Bsmp(app)->flags, 0);
}

// The BSMPSET and BSMPCTL instructions configure and start the trace from the program, so one
// cycle and one Activate yield one sample with a's bit set.
TEST(Sampling, ApplicationSetsAndStartsItsTrace)
{
    App app(R"(
.var BOOL a = TRUE
.program main
    BSMPSET 1, 1, 0, 0, 0, 0, 0, 0, [a]
    BSMPCTL 1, 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycle(1000);
    T5VMBsmp_Activate(app.db(), 0);
    EXPECT_EQ(Bsmp(app)->counter, 1u);
    EXPECT_EQ(Bsmp(app)->samples[0], 1);
}

}  // namespace
