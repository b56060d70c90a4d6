// The controller's calendar blocks in an IEC application: schedule tests on the controller's
// clock words, setting the simulated board's clock with its weekday, and the sun position as the
// ladder instruction computes it.
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec_test_util.h"
#include "ladder/ladder_test_util.h"
#include "ladder/sunpos.h"
#include "test_root.h"

namespace {

using iectest::App;

constexpr const char* kCalendar = R"(
.app CALENDAR
.function TIMEOFDAY
.function STARTENDYEAR
.function MONTHSOFYEAR
.function DAYSOFWEEK
.function DAYSOFMONTH
.function SETCLK
.function SUNPOS
.var INT sh
.var INT sm
.var INT eh
.var INT em
.var BOOL tod
.var DINT years
.var BOOL yr
.var INT months
.var BOOL moy
.var INT days
.var BOOL dow
.var DINT mdays
.var BOOL dom
.var INT clock[6]
.var BOOL set
.var INT five[5] = [0, 0, 12, 1, 1]
.var BOOL fiveset = TRUE
.var BOOL doset
.var INT y
.var INT mo
.var INT d
.var INT h
.var INT mi
.var INT s
.var LREAL lat
.var LREAL lon
.var LREAL az
.var LREAL zen
.program main
    CUSTOM 1, [sh, sm, eh, em, tod], 0
    CUSTOM 2, [years, yr], 0
    CUSTOM 3, [months, moy], 0
    CUSTOM 4, [days, dow], 0
    CUSTOM 5, [mdays, dom], 0
    CUSTOM 7, [y, mo, d, h, mi, s, lat, lon, az, zen], 0
    JMPF doset, end
    CUSTOM 6, [clock, #6, set], 0
    CUSTOM 6, [five, #5, fiveset], 0
end:
    END
)";

class Calendar : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installs the fake clock for every test in the fixture; TearDown passes nullptr so later
        // tests do not keep reading it.
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // Failing here stops the test before any cycle runs against an application that did not
        // build.
        ASSERT_EQ(app.Build(), 0);
    }
    void TearDown() override { Board_SetClock(nullptr); }
    // Writes an INT variable in the 16-bit data segment; used for every INT pin in this
    // application.
    void I(const std::string& n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); }
    // The controller's clock words SR44-SR50 as the scan leaves them.
    void Clock(uint16_t sec, uint16_t min, uint16_t hour, uint16_t day, uint16_t month, uint16_t year, uint16_t wd)
    {
        // The order matches SR44 to SR50: SR44 holds the second and SR50 the weekday, so Clock(0,
        // 30, 23, ...) gives 23:30:00.
        const uint16_t w[7] = {sec, min, hour, day, month, year, wd};
        for (int k = 0; k < 7; ++k)
            SR_Put(44 + k, w[k]);
    }
    std::string BoardLog() const
    {
        std::ifstream in(root.path() + "/board.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    ScratchRoot root;
    App app{kCalendar};
};

// None of the seven blocks keeps an instance. All of them accept any type and report an ID of 0.
TEST(CalendarProtocol, NoInstanceAnyType)
{
    for (const T5BlockHandler h : {TIMEOFDAY, STARTENDYEAR, MONTHSOFYEAR, DAYSOFWEEK, DAYSOFMONTH, SETCLK, SUNPOS}) {
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

TEST_F(Calendar, TimeOfDayWindows)
{
    struct Row {
        int16_t sh, sm, eh, em;
        uint16_t hour, minute;
        bool on;
    };
    // Each row holds the window start sh:sm, the end eh:em, and the clock time. The start is
    // inclusive and the end exclusive: 22:00–06:00 is on at 05:59 and off at 06:00. When the start
    // is after the end, the window wraps past midnight.
    const Row rows[] = {
        {22, 0, 6, 0, 23, 30, true},  // past midnight
        {22, 0, 6, 0, 5, 59, true},
        {22, 0, 6, 0, 6, 0, false},
        {22, 0, 6, 0, 12, 0, false},
        {8, 0, 17, 30, 8, 0, true},
        {8, 0, 17, 30, 17, 30, false},
        {8, 0, 8, 0, 8, 0, false},  // start = end
        {25, 0, 6, 0, 23, 0, false},  // hours above 23 never match
        {1, 60, 6, 0, 3, 0, false},
        {-1, 0, 6, 0, 3, 0, false},
    };
    for (const Row& r : rows) {
        I("sh", r.sh), I("sm", r.sm), I("eh", r.eh), I("em", r.em);
        // The date stays fixed at 15.6.2026 with weekday 2, so only the hour and minute vary
        // between rows.
        Clock(0, r.minute, r.hour, 15, 6, 2026, 2);
        // Presets the output to the opposite of the expected value, so a block that does not write
        // it fails the check.
        app.SetByte("tod", !r.on);
        app.Cycle(1000);
        EXPECT_EQ(app.Byte("tod"), r.on) << r.sh << ":" << r.sm << "-" << r.eh << ":" << r.em << " at " << r.hour
                                         << ":" << r.minute;
    }
}

TEST_F(Calendar, YearMonthWeekdayAndDayMasks)
{
    struct Row {
        uint16_t day, month, year, weekday;
        int32_t years;
        int16_t months, days;
        int32_t mdays;
        bool yr, moy, dow, dom;
    };
    // years packs the start year in its low 16 bits and the end year in its high 16 bits. months
    // uses bit month-1, so June is 1 << 5. days uses bit weekday-1, so weekday 6 is 32. mdays uses
    // bit day-1, so day 31 is 1 << 30. A mask with bits beyond its valid ones fails, as months
    // 4096, days 128 and -1, and mdays -1 show.
    const Row rows[] = {
        {15, 6, 2026, 2, 2026 | 2026 << 16, 1 << 5, 127, 1 << 14, true, true, true, true},
        {15, 6, 2026, 2, 1999 | 2030 << 16, 4095, 128, -1, false, true, false, false},  // start before 2000
        {15, 6, 2026, 2, 2000 | 2101 << 16, 4096, -1, 0x7FFFFFFF, false, false, false, true},
        {15, 6, 2026, 2, 2027 | 2030 << 16, ~(1 << 5) & 4095, ~2 & 127, ~(1 << 14), false, false, false, false},
        {31, 12, 2100, 6, 2000 | 2100 << 16, 2048, 32, 1 << 30, true, true, true, true},
        {1, 1, 2000, 7, 2000 | 2000 << 16, 1, 64, 1, true, true, true, true},
    };
    for (const Row& r : rows) {
        Clock(0, 0, 12, r.day, r.month, r.year, r.weekday);
        app.SetDint("years", r.years), I("months", r.months), I("days", r.days), app.SetDint("mdays", r.mdays);
        app.Cycle(1000);
        // The row's index, printed with each failure.
        const long row = &r - rows;
        EXPECT_EQ(app.Byte("yr"), r.yr) << row;
        EXPECT_EQ(app.Byte("moy"), r.moy) << row;
        EXPECT_EQ(app.Byte("dow"), r.dow) << row;
        EXPECT_EQ(app.Byte("dom"), r.dom) << row;
    }
}

TEST_F(Calendar, SetClockSetsTheBoardsClockWithItsWeekday)
{
    struct Row {
        int16_t fields[6];  // second, minute, hour, day, month, year
        bool done;
        uint16_t weekday;  // 1 = Sunday
    };
    // The date 2.6.2024 gives weekday 1, and 29.2.2028 gives 3. The last five rows are invalid
    // dates or times: day 0, 31 February, second 60, month 13 and a negative year.
    const Row rows[] = {
        {{30, 15, 10, 2, 6, 2024}, true, 1},
        {{0, 0, 0, 29, 2, 2028}, true, 3},
        {{59, 59, 23, 31, 12, 2099}, true, 5},
        {{0, 0, 12, 0, 6, 2024}, false, 0},  // day 0: the clock is left alone
        {{0, 0, 12, 31, 2, 2024}, false, 0},
        {{60, 0, 12, 1, 6, 2024}, false, 0},
        {{0, 0, 12, 1, 13, 2024}, false, 0},
        {{0, 0, 12, 1, 6, -1}, false, 0},
    };
    // Keeps the SETCLK branch running for every row, so the five-element call runs each cycle too.
    app.SetByte("doset", 1);
    for (const Row& r : rows) {
        for (int k = 0; k < 6; ++k)
            I("clock[" + std::to_string(k) + "]", r.fields[k]);
        const std::string before = BoardLog();
        // Clearing the weekday makes the value read back at offset 12 one that SETCLK just wrote.
        RTCTime.dow = 0;
        app.SetByte("set", !r.done);
        app.Cycle(1000);
        const std::string what = std::to_string(r.fields[3]) + "." + std::to_string(r.fields[4]) + "." +
                                 std::to_string(r.fields[5]);
        EXPECT_EQ(app.Byte("set"), r.done) << what;
        if (!r.done) {
            // A refused date leaves board.log exactly as it was before the cycle.
            EXPECT_EQ(BoardLog(), before) << what;
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "device: rtc set %04d-%02d-%02d %02d:%02d:%02d", r.fields[5], r.fields[4],
                      r.fields[3], r.fields[2], r.fields[1], r.fields[0]);
        EXPECT_NE(BoardLog().find(line), std::string::npos) << BoardLog();
        // The record keeps the weekday as a little-endian word at byte 12 and the day at byte 6.
        uint8_t soft[RTC_RECORD_BYTES];
        RTCRead(soft);
        EXPECT_EQ(GetLe16(soft + 12), r.weekday) << what;
        EXPECT_EQ(GetLe16(soft + 6), r.fields[3]) << what;
        tm t{};
        ASSERT_EQ(Board_RtcRead(&t), 0);
        EXPECT_EQ(t.tm_year + 1900, r.fields[5]) << what;
        // tm_wday counts Sunday as 0, so adding 1 matches the block's 1 = Sunday.
        EXPECT_EQ(t.tm_wday + 1, r.weekday) << what;
    }
    EXPECT_FALSE(app.Byte("fiveset"));  // an array of five cannot hold a date
}

// The ladder's SUNPOS instruction on the same instants and places: REAL latitude and longitude
// there, the same values as LREALs here.
TEST_F(Calendar, SunPositionAsTheLadderInstruction)
{
    struct Row {
        int16_t y, mo, d, h, mi, s;
        float lat, lon;
    };
    const Row rows[] = {
        {2004, 6, 21, 12, 0, 0, 37.0947f, -2.358f},
        {2026, 3, 20, 12, 0, 0, 0.0f, 0.0f},  // equinox noon at the equator: the sun near the zenith
        {2026, 12, 21, 6, 30, 15, -33.87f, 151.21f},
        {2030, 1, 1, 0, 0, 0, 78.2f, 15.6f},
        {1999, 7, 15, 23, 59, 59, -54.8f, -68.3f},
    };
    RegTokLen_16b = 1;
    // RW1 to RW1+5 hold second up to year. RW10 and RW12 hold the REAL longitude and latitude, and
    // RW14 and RW16 receive the zenith and azimuth, each value spanning two words.
    constexpr uint32_t RW1 = 1984, RW10 = 1993, RW12 = 1995, RW14 = 1997, RW16 = 1999;
    // Reinterprets the image's 32-bit word pair as a float through memcpy, rather than through a
    // pointer cast.
    auto real = [](uint32_t word) {
        const uint32_t bits = Img_Dword(word);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    };
    auto putReal = [](uint32_t word, float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        Img_SetDword(word, bits);
    };
    // Encodes a register word as an operand relative to RW1. For example, RW10 becomes 0x8000 + 16
    // * 9 = 0x8090.
    auto ref = [](uint32_t word) { return static_cast<uint16_t>(0x8000 + 16 * (word - RW1)); };
    // The operands are, in order, the time block, longitude, latitude, zenith and azimuth. This
    // matches how the values are stored and read below.
    const laddertest::Words program = {244, ref(RW1), ref(RW10), ref(RW12), ref(RW14), ref(RW16), 9};
    for (const Row& r : rows) {
        const int16_t fields[6] = {r.y, r.mo, r.d, r.h, r.mi, r.s};
        const char* names[6] = {"y", "mo", "d", "h", "mi", "s"};
        for (int k = 0; k < 6; ++k) {
            I(names[k], fields[k]);
            Reg_SetWord(RW1 + 5 - k, static_cast<uint16_t>(fields[k]));  // second first
        }
        app.Set<double>("lat", T5SEG_DATA64, r.lat), app.Set<double>("lon", T5SEG_DATA64, r.lon);
        // The ladder receives the same values narrowed to REAL, so the IEC results are compared at
        // float precision first.
        putReal(RW10, r.lon), putReal(RW12, r.lat);
        app.Cycle(1000);
        ASSERT_EQ(laddertest::Scan(program), -1);
        const std::string what = std::to_string(r.y) + "-" + std::to_string(r.mo) + "-" + std::to_string(r.d);
        EXPECT_EQ(static_cast<float>(app.Lreal("zen")), real(RW14)) << what;
        EXPECT_EQ(static_cast<float>(app.Lreal("az")), real(RW16)) << what;
        SunPosCoordinates c;
        // Takes the six time fields first, then the place, with longitude before latitude,
        // matching RW10 before RW12.
        sunpos({r.y, r.mo, r.d, r.h, r.mi, r.s}, {r.lon, r.lat}, c);
        EXPECT_EQ(app.Lreal("zen"), c.zenith) << what;  // the full precision reaches the application
        EXPECT_EQ(app.Lreal("az"), c.azimuth) << what;
        // The azimuth stays within [0, 360) for every row, including the southern and polar
        // places.
        EXPECT_GE(app.Lreal("az"), 0.0);
        EXPECT_LT(app.Lreal("az"), 360.0);
    }
    app.Set<double>("lat", T5SEG_DATA64, 0), app.Set<double>("lon", T5SEG_DATA64, 0);
    // On the equator at the prime meridian at 12:07:00 on 20.3.2026, the zenith angle must come
    // out under one degree.
    I("y", 2026), I("mo", 3), I("d", 20), I("h", 12), I("mi", 7), I("s", 0);
    app.Cycle(1000);
    EXPECT_LT(app.Lreal("zen"), 1.0);
}

}  // namespace
