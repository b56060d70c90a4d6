// Alarms, calendar, stores, the bit splitter and the step blocks run by the virtual machine:
// tables of inputs and outputs over cycles.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "iec/vm/t5vmfbl.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

constexpr const char* kStores = R"(
.app STORES
.class ALARM_M number 33
.class ALARM_A number 34
.class DTAT number 29
.class DTEVERY number 30
.class STACKINT number 14
.class FIFO number 31
.class LIFO number 32
.class UNPACK8 number 22
.class ISFCSTEP number 41
.class ISFCINITSTEP number 42
.class DTCURDATETIME number 46
.instance am ALARM_M std
.instance aa ALARM_A std
.instance dtat DTAT std
.instance dte DTEVERY std
.instance stk STACKINT std
.instance fifo FIFO std
.instance lifo LIFO std
.instance unp UNPACK8 std
.instance step ISFCSTEP std
.instance istep ISFCINITSTEP std
.instance lifos LIFO std
.instance fbig FIFO std
.instance dtc DTCURDATETIME std
.var BOOL c
.var BOOL ack
.var BOOL rst
.var BOOL o[24]
.var DINT year
.var DINT month
.var DINT day
.var TIME tod
.var DINT days
.var TIME every
.var BOOL push
.var BOOL pop
.var DINT value
.var DINT size
.var DINT top
.var DINT vout
.var DINT fbuf[3]
.var DINT fcount
.var DINT fread
.var DINT fwrite
.var DINT lout
.var DINT lbuf[4]
.var DINT lcount
.var DINT lread
.var DINT lwrite
.var USINT byte
.var DINT cmd
.var TIME st
.var TIME ist
.var STRING(8) sin
.var STRING(8) sout = "old"
.var STRING(8) sbuf[2]
.var BOOL so[4]
.var BOOL io[4]
.var BOOL xo[4]
.var DINT scount
.var DINT sread
.var DINT swrite
.var DINT bout
.var DINT bcount
.var DINT bread
.var DINT bwrite
.var BOOL loc
.var DINT dt[7]
.var TIME todv
.var BOOL dst
.var DINT big[2]
.program main
    CALLFB 1, [c, ack, rst, o[0], o[1]]
    CALLFB 2, [c, ack, o[2], o[3]]
    CALLFB 3, [year, month, day, tod, rst, o[4], o[5]]
    CALLFB 4, [c, days, every, o[6]]
    CALLFB 5, [push, pop, rst, value, size, o[7], o[8], top]
    CALLFB 6, [#2, push, pop, rst, value, vout, fbuf, #3, o[9], o[10], fcount, fread, fwrite]
    CALLFB 7, [#2, push, pop, rst, value, lout, lbuf, #4, o[11], o[12], lcount, lread, lwrite]
    CALLFB 8, [byte, o[13], o[14], o[15], o[16], o[17], o[18], o[19], o[20]]
    CALLFB 9, [cmd, so[0], st, so[1], so[2], so[3]]
    CALLFB 10, [cmd, io[0], ist, io[1], io[2], io[3]]
    CALLFB 11, [#5, push, pop, rst, sin, sout, sbuf, #2, xo[0], xo[1], scount, sread, swrite]
    CALLFB 12, [#2, push, pop, rst, value, bout, big, #60000, xo[2], xo[3], bcount, bread, bwrite]
    CALLFB 13, [loc, dt[0], dt[1], dt[2], dt[3], dt[4], dt[5], dt[6], todv, dst]
    END
)";

// Instance numbers of the application's blocks.
enum { ALARM_M = 1, ALARM_A, DTAT, DTEVERY, STACKINT, FIFO, LIFO, UNPACK8, ISFCSTEP, ISFCINITSTEP, LIFOS, FBIG, DTC };

// Every block is called in every cycle with its own outputs; a test drives the shared inputs and
// reads the outputs of its block.
class Stores : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    void Cycle() { app.Cycle(tick += 10); }
    App app{kStores};
    uint32_t tick = 1000;
};

TEST_F(Stores, ManualAlarmStates)
{
    const struct {
        uint8_t c, ack, rst, active, acked;
    } rows[] = {
        {0, 0, 0, 0, 0}, {1, 0, 0, 1, 0},
        {0, 0, 0, 1, 0},  // the condition clears: still active until acknowledged
        {0, 1, 0, 0, 1}, {1, 0, 1, 0, 1},  // reset with the condition TRUE does nothing
        {0, 0, 0, 0, 1}, {0, 0, 1, 0, 0}, {1, 1, 0, 1, 0}, {1, 1, 0, 0, 1},
    };
    for (const auto& r : rows) {
        app.SetByte("c", r.c), app.SetByte("ack", r.ack), app.SetByte("rst", r.rst);
        Cycle();
        EXPECT_EQ(app.Byte("o[0]"), r.active) << &r - rows;
        EXPECT_EQ(app.Byte("o[1]"), r.acked) << &r - rows;
    }
}

TEST_F(Stores, AutomaticAlarmStates)
{
    const struct {
        uint8_t c, ack, active, acked;
    } rows[] = {
        {1, 0, 1, 0}, {0, 0, 1, 0},
        {0, 1, 0, 0},  // acknowledged after the condition cleared: straight to idle
        {1, 0, 1, 0}, {1, 1, 0, 1}, {1, 0, 0, 1}, {0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        app.SetByte("c", r.c), app.SetByte("ack", r.ack);
        Cycle();
        EXPECT_EQ(app.Byte("o[2]"), r.active) << &r - rows;
        EXPECT_EQ(app.Byte("o[3]"), r.acked) << &r - rows;
    }
}

TEST_F(Stores, DateTimeTriggerOnTheClock)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t now = std::time(nullptr);
    struct tm t;
    gmtime_r(&now, &t);
    const bool lastMsOfDay = t.tm_hour == 23 && t.tm_min == 59 && t.tm_sec == 59;
    struct Case {
        int32_t year, month, day;
        uint32_t tod;
        bool fires;
    };
    const Case cases[] = {
        {0, 0, 0, 0, true},                                  // no date: at once after arming
        {2000, 1, 1, 0, true},                               // a date in the past
        {2999, 1, 1, 0, false},                              // a date to come
        {0, 0, 0, 86399999, lastMsOfDay},                    // the last millisecond of the day
        {0, 12, 31, 0, t.tm_mon == 11 && t.tm_mday == 31},   // month and day without a year
        {0, 0, t.tm_mday, 0, true},                          // the day of the month alone
    };
    for (const Case& k : cases) {
        app.SetDint("year", k.year), app.SetDint("month", k.month), app.SetDint("day", k.day);
        app.Set<uint32_t>("tod", T5SEG_TIME, k.tod);
        app.SetByte("rst", 1);
        Cycle();
        EXPECT_EQ(app.Byte("o[4]") | app.Byte("o[5]"), 0);  // arming never fires
        app.SetByte("rst", 0);
        Cycle();
        EXPECT_EQ(app.Byte("o[4]"), k.fires) << k.year << "-" << k.month << "-" << k.day << " " << k.tod;
        EXPECT_EQ(app.Byte("o[5]"), k.fires);
        Cycle();
        EXPECT_EQ(app.Byte("o[4]"), 0);  // one pulse; done holds until the next reset
        EXPECT_EQ(app.Byte("o[5]"), k.fires);
    }
}

TEST_F(Stores, PeriodicPulseCountsDaysAndTime)
{
    struct Row {
        uint32_t tick;
        uint8_t run;
        int32_t days;
        uint32_t every;
        uint8_t pulse;
    };
    const Row rows[] = {
        {1000, 1, 0, 0, 1}, {1010, 1, 0, 0, 0}, {1020, 1, 0, 0, 1}, {1030, 1, 0, 0, 0},  // every second call
        {1040, 0, 0, 100, 0},
        {2000, 1, 0, 100, 1}, {2010, 1, 0, 100, 0},
        {2050, 1, 0, 100, 0},  // the call after a pulse does not measure: 50 ms from the pulse
        {2100, 1, 0, 100, 1},
        {2110, 1, 1, 0, 0},
        {43202100, 1, 1, 0, 0},
        {2100, 1, 1, 0, 0},    // exactly one day counted stays in the milliseconds
        {2101, 1, 1, 0, 1},    // above a day: one whole day moves over
    };
    for (const Row& r : rows) {
        app.SetByte("c", r.run), app.SetDint("days", r.days);
        app.Set<uint32_t>("every", T5SEG_TIME, r.every);
        app.Cycle(r.tick);
        EXPECT_EQ(app.Byte("o[6]"), r.pulse) << "tick " << r.tick;
    }
}

TEST_F(Stores, IntegerStack)
{
    struct Row {
        uint8_t push, pop, rst;
        int32_t value, size;
        uint8_t empty, overflow;
        int32_t top;
    };
    const Row rows[] = {
        {0, 0, 1, 0, 2, 1, 0, 0},
        {1, 0, 0, 10, 0, 0, 0, 10}, {0, 0, 0, 0, 0, 0, 0, 10},
        {1, 0, 0, 20, 0, 0, 0, 20}, {0, 0, 0, 0, 0, 0, 0, 20},
        {1, 0, 0, 30, 0, 0, 1, 20}, {0, 0, 0, 0, 0, 0, 1, 20},  // overflow holds until an edge decides
        {0, 1, 0, 0, 0, 0, 0, 10}, {0, 0, 0, 0, 0, 0, 0, 10},
        {1, 1, 0, 40, 0, 1, 0, 0},  // pop wins, the push edge is lost
        {0, 0, 1, 0, 500, 1, 0, 0},  // sizes clamp to 128
    };
    for (const Row& r : rows) {
        app.SetByte("push", r.push), app.SetByte("pop", r.pop), app.SetByte("rst", r.rst);
        app.SetDint("value", r.value), app.SetDint("size", r.size);
        Cycle();
        EXPECT_EQ(app.Byte("o[7]"), r.empty) << &r - rows;
        EXPECT_EQ(app.Byte("o[8]"), r.overflow) << &r - rows;
        EXPECT_EQ(app.Dint("top"), r.top) << &r - rows;
    }
    app.SetByte("rst", 0);
    for (int k = 0; k < 260; ++k) {
        app.SetByte("push", k % 2 == 0), app.SetDint("value", k);
        Cycle();
    }
    EXPECT_EQ(app.Byte("o[8]"), 1);
    EXPECT_EQ(app.Dint("top"), 254);  // the 128th push
}

struct StoreRow {
    uint8_t push, pop, rst;
    int32_t value;
    uint8_t empty, overflow;
    int32_t out, count, read, write;
};

void RunStore(App& app, uint32_t* tick, const std::vector<StoreRow>& rows, const char* out, const char* empty,
              const char* overflow, const char* prefix)
{
    const std::string p = prefix;
    for (const StoreRow& r : rows) {
        app.SetByte("push", r.push), app.SetByte("pop", r.pop), app.SetByte("rst", r.rst);
        app.SetDint("value", r.value);
        app.Cycle(*tick += 10);
        const long line = &r - rows.data();
        EXPECT_EQ(app.Byte(empty), r.empty) << line;
        EXPECT_EQ(app.Byte(overflow), r.overflow) << line;
        EXPECT_EQ(app.Dint(out), r.out) << line;
        EXPECT_EQ(app.Dint(p + "count"), r.count) << line;
        EXPECT_EQ(app.Dint(p + "read"), r.read) << line;
        EXPECT_EQ(app.Dint(p + "write"), r.write) << line;
    }
}

TEST_F(Stores, FirstInFirstOut)
{
    RunStore(app, &tick, {
        {1, 0, 0, 1, 0, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
        {1, 0, 0, 2, 0, 0, 1, 2, 0, 2}, {0, 0, 0, 0, 0, 0, 1, 2, 0, 2},
        {1, 0, 0, 3, 0, 0, 1, 3, 0, 0}, {0, 0, 0, 0, 0, 0, 1, 3, 0, 0},  // the write index wraps
        {1, 0, 0, 4, 0, 1, 1, 3, 0, 0}, {0, 0, 0, 0, 0, 0, 1, 3, 0, 0},  // full
        {0, 1, 0, 0, 0, 0, 2, 2, 1, 0}, {0, 0, 0, 0, 0, 0, 2, 2, 1, 0},
        {1, 0, 0, 5, 0, 0, 2, 3, 1, 1}, {0, 0, 0, 0, 0, 0, 2, 3, 1, 1},
        {0, 0, 1, 0, 1, 0, 0, 0, 0, 0},
    }, "vout", "o[9]", "o[10]", "f");
}

TEST_F(Stores, LastInFirstOut)
{
    RunStore(app, &tick, {
        {1, 0, 0, 1, 0, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
        {1, 0, 0, 2, 0, 0, 2, 2, 1, 2}, {0, 0, 0, 0, 0, 0, 2, 2, 1, 2},
        {0, 1, 0, 0, 0, 0, 1, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
        {0, 1, 0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {0, 1, 0, 0, 1, 0, 0, 0, 0, 0},  // a pop on the empty store changes nothing
    }, "lout", "o[11]", "o[12]", "l");
}

TEST_F(Stores, StringStoreIsRefused)
{
    app.SetByte("push", 1);
    Cycle();
    EXPECT_EQ(app.Byte("xo[0]"), 1);
    EXPECT_EQ(app.Dint("scount"), 0);
    EXPECT_EQ(app.Str("sout"), "");
    EXPECT_EQ(app.Str("sbuf[0]"), "");
}

// The count word of the call says 60000 elements; the store holds only what the segment has.
TEST_F(Stores, StoreCapacityIsBoundedByTheArraysStorage)
{
    const uint32_t room = app.db()->table[T5SEG_DATA32].capacity - app.Index("big");
    ASSERT_LT(room, 60000u);
    for (uint32_t k = 0; k < 2 * room + 4; ++k) {
        app.SetByte("push", k % 2 == 0), app.SetDint("value", 7);
        Cycle();
    }
    EXPECT_EQ(app.Dint("bcount"), static_cast<int32_t>(room));
    EXPECT_EQ(app.Byte("xo[3]"), 0);  // written FALSE again in the call after the refused push
}

// A store keeps the buffer it first saw, by its index: another buffer variable (as after an
// on-line change that moved it) is refused until the application restarts.
TEST_F(Stores, StoreRefusesAnotherBuffer)
{
    app.SetByte("push", 1), app.SetDint("value", 4);
    Cycle();
    EXPECT_EQ(app.Dint("fcount"), 1);
    const T5FbInstance& in = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[FIFO];
    void* data = T5_DbPtr(app.db(), in.instData);
    auto i = [&](const char* n) { return static_cast<uint16_t>(app.Index(n)); };
    const uint16_t words[] = {13, 2, i("push"), i("pop"), i("rst"), i("value"), i("vout"), i("lbuf"), 4,
                              i("xo[0]"), i("xo[1]"), i("fcount"), i("fread"), i("fwrite")};
    app.SetDint("lbuf[0]", 99);
    app.SetByte("push", 0);
    T5VMFbl_Handler(in.handler)(T5FBCMD_EXECUTE, app.db(), nullptr, data, words + 1);
    app.SetByte("push", 1);
    T5VMFbl_Handler(in.handler)(T5FBCMD_EXECUTE, app.db(), nullptr, data, words + 1);
    EXPECT_EQ(app.Byte("xo[0]"), 1);
    EXPECT_EQ(app.Dint("fcount"), 0);
    EXPECT_EQ(app.Dint("lbuf[0]"), 99);  // nothing pushed into the other buffer
    app.SetByte("push", 0);
    Cycle();  // its own buffer again: the store is there as it was
    EXPECT_EQ(app.Byte("o[9]"), 0);
    EXPECT_EQ(app.Dint("fcount"), 1);
    EXPECT_EQ(app.Dint("vout"), 4);
}

TEST_F(Stores, CurrentDateAndTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    // time() reads the coarse clock, which may lag the block's by a tick across a second.
    const auto now = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    for (const uint8_t local : {0, 1}) {
        app.SetByte("loc", local);
        const time_t before = now();
        Cycle();
        const time_t after = now();
        struct tm t;
        gmtime_r(&before, &t);
        const int32_t hms = app.Dint("dt[3]") * 3600 + app.Dint("dt[4]") * 60 + app.Dint("dt[5]");
        const int32_t from = t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
        EXPECT_TRUE(hms == from || (before != after && hms == (from + 1) % 86400)) << hms << " " << from;
        if (hms == from) {
            EXPECT_EQ(app.Dint("dt[0]"), t.tm_year + 1900);
            EXPECT_EQ(app.Dint("dt[1]"), t.tm_mon + 1);
            EXPECT_EQ(app.Dint("dt[2]"), t.tm_mday);
        }
        EXPECT_GE(app.Dint("dt[6]"), 0);
        EXPECT_LT(app.Dint("dt[6]"), 1000);
        EXPECT_EQ(app.Time("todv"), static_cast<uint32_t>(hms) * 1000u + static_cast<uint32_t>(app.Dint("dt[6]")));
    }
}

TEST_F(Stores, BitSplitter)
{
    app.SetByte("byte", 0xA5);
    Cycle();
    const uint8_t want[8] = {1, 0, 1, 0, 0, 1, 0, 1};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(app.Byte("o[" + std::to_string(13 + i) + "]"), want[i]) << i;
}

TEST_F(Stores, StepStates)
{
    struct Row {
        uint32_t tick;
        int32_t cmd;
        uint8_t active, first, either, last;
        uint32_t time;
    };
    const Row rows[] = {
        {1000, 1, 0, 1, 1, 0, 0},   {1050, 1, 1, 0, 1, 0, 50},
        {1100, 3, 1, 0, 1, 0, 100}, {1200, 2, 1, 0, 1, 0, 100},  // 2 freezes the time and the stamp
        {1250, 3, 1, 0, 1, 0, 250},  // from the kept stamp on
        {1300, 0, 0, 0, 0, 1, 250},
        {1400, 3, 0, 0, 0, 0, 250}, {1500, 1, 0, 1, 1, 0, 0},
    };
    for (const Row& r : rows) {
        app.SetDint("cmd", r.cmd);
        app.Cycle(r.tick);
        EXPECT_EQ(app.Byte("so[0]"), r.active) << r.tick;
        EXPECT_EQ(app.Byte("so[1]"), r.first) << r.tick;
        EXPECT_EQ(app.Byte("so[2]"), r.either) << r.tick;
        EXPECT_EQ(app.Byte("so[3]"), r.last) << r.tick;
        EXPECT_EQ(app.Time("st"), r.time) << r.tick;
    }
}

TEST_F(Stores, InitialStepStartsActive)
{
    app.SetDint("cmd", 3);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("io[0]"), 1);
    app.Cycle(1100);
    EXPECT_EQ(app.Time("ist"), 100u);
}

}  // namespace
