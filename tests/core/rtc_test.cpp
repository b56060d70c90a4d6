// Real-time clock, calendar and UTC: record checks, the software clocks against a hand-driven
// time base, setting the clock (also through SR44/SR47), UTC seconds, time zones and daylight
// saving. The simulated hardware clock lives in the scratch root.
#include <array>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/rtc.h"
#include "core/timer.h"
#include "core/util.h"
#include "test_root.h"

namespace {

// second, minute, hour, day, month, year, day of week
using Rec = std::array<uint16_t, 7>;
using Bytes = std::array<uint8_t, 14>;

// Packs the seven fields as little-endian 16-bit words, 14 bytes in all, the layout RtcSet,
// RtcCheck and UtcGet read; fields left out of a brace list are zero, so a six-value record
// carries day of week 0.
Bytes ToBytes(const Rec& r)
{
    Bytes b {};
    for (int i = 0; i < 7; ++i)
        PutLe16(b.data() + 2 * i, r[i]);
    return b;
}

// Reads `words` little-endian words back; with words = 6 the day-of-week slot stays 0, which lets
// six-field expectations be compared with the UTC registers at SR212, where no day of week is
// written.
Rec ToRec(const uint8_t* w, int words = 7)
{
    Rec r {};
    for (int i = 0; i < words; ++i)
        r[i] = GetLe16(w + 2 * i);
    return r;
}

// Zeroes the day of week so a comparison covers only second to year.
Rec SixOf(Rec r)
{
    r[6] = 0;
    return r;
}

// SR_Word gives a word index into plc_reg, so the byte address is twice it.
uint8_t* Sr(uint32_t n) { return plc_reg + 2 * SR_Word(n); }

// Returns only the seconds word of UtcGet's two-word result; the millisecond word is dropped.
// Tests use it to bound hardware-clock readings in whole seconds.
uint32_t Seconds(const Rec& r)
{
    Bytes b = ToBytes(r);
    uint32_t t[2];
    UtcGet(b.data(), t);
    return t[0];
}

// The same clock the simulated board reads: time() may lag it by a tick at a second's turn.
uint32_t HostNow()
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Only whole seconds are kept, so every bound built from this value is in seconds.
    return static_cast<uint32_t>(ts.tv_sec);
}

// Each test installs the fake time base in SetUp and removes it in TearDown; `root` supplies the
// directory whose board.log BoardLog reads.
class RtcFixture : public testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
    }
    // Uninstalls the fake clock so it is not left in place after the fixture ends.
    void TearDown() override { Board_SetClock(nullptr); }

    std::string SimRtc() const { return Board_Path("/sim/rtc"); }
    // The temporary stream is flushed and closed at the end of the statement, so the text is in
    // the file before the next Board_RtcRead.
    void WriteSimRtc(const std::string& text) const { std::ofstream(SimRtc()) << text; }
    // Tests search this text for the "device: rtc set" line each hardware-clock write leaves, or
    // compare two snapshots to show that no write happened.
    std::string BoardLog() const
    {
        std::ifstream in(root.path() + "/board.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Sets the clock and forgets the flags the set leaves, so a test sees only its own.
    void Preset(const Rec& r)
    {
        Bytes b = ToBytes(r);
        // ASSERT_EQ inside a void helper returns only from Preset; the calling test carries on
        // with whatever the clock held.
        ASSERT_EQ(RtcSet(b.data()), 1);
        // A successful set leaves these flags raised, so they are cleared here.
        RtcUpdated = UtcUpdated = DstUpdated = NTP_UserModifiedTime = 0;
    }
    Rec Read()
    {
        Bytes b {};
        // The buffer starts zeroed, so bytes RtcGet does not write read as 0.
        RtcGet(b.data());
        return ToRec(b.data());
    }

    ScratchRoot root;
};

using CalendarTest = RtcFixture;
using RtcClockTest = RtcFixture;
using RtcSetTest = RtcFixture;
using RtcDstTest = RtcFixture;
using UtcTest = RtcFixture;
using UtcZoneTest = RtcFixture;

// ---- calendar ----

TEST_F(CalendarTest, RtcCheckLimits)
{
    // Years 1 to 2099 pass and 0 and 2100 fail; 29 February passes in any year divisible by four,
    // 1900 included. The seventh field is 0 in every row, so the weekday plays no part.
    const struct {
        Rec r;
        int valid;
    } cases[] = {
        {{0, 0, 0, 1, 1, 1}, 1},           {{59, 59, 23, 31, 12, 2099}, 1},
        {{0, 0, 0, 29, 2, 2024}, 1},       {{0, 0, 0, 29, 2, 1900}, 1},  // every fourth year here
        {{0, 0, 0, 29, 2, 2023}, 0},       {{0, 0, 0, 30, 2, 2024}, 0},
        {{0, 0, 0, 31, 4, 2024}, 0},       {{0, 0, 0, 30, 4, 2024}, 1},
        {{60, 0, 0, 1, 1, 2024}, 0},       {{0, 60, 0, 1, 1, 2024}, 0},
        {{0, 0, 24, 1, 1, 2024}, 0},       {{0, 0, 0, 0, 1, 2024}, 0},
        {{0, 0, 0, 32, 1, 2024}, 0},       {{0, 0, 0, 1, 0, 2024}, 0},
        {{0, 0, 0, 1, 13, 2024}, 0},       {{0, 0, 0, 1, 1, 0}, 0},
        {{0, 0, 0, 1, 1, 2100}, 0},
    };
    for (const auto& c : cases) {
        Bytes b = ToBytes(c.r);
        EXPECT_EQ(RtcCheck(b.data()), c.valid) << testing::PrintToString(c.r);
    }
}

// UtcCheck does not work out leap years itself: 29 February 2024 passes with leap 1 and fails with
// leap 0. The last valid moment is 23:59:59 on 31 December 2036.
TEST_F(CalendarTest, UtcCheckTakesTheGivenLeapRowAndEndsIn2036)
{
    const struct {
        Rec r;
        int leap, valid;
    } cases[] = {
        {{0, 0, 0, 29, 2, 2024}, 1, 1},     {{0, 0, 0, 29, 2, 2024}, 0, 0},
        {{0, 0, 0, 29, 2, 1900}, 0, 0},     {{0, 0, 0, 28, 2, 1900}, 0, 1},
        {{59, 59, 23, 31, 12, 2036}, 1, 1}, {{0, 0, 0, 1, 1, 2037}, 0, 0},
        {{0, 0, 0, 1, 1, 1}, 0, 1},         {{0, 0, 24, 1, 1, 2000}, 1, 0},
    };
    for (const auto& c : cases) {
        Bytes b = ToBytes(c.r);
        EXPECT_EQ(UtcCheck(b.data(), c.leap), c.valid) << testing::PrintToString(c.r) << " leap " << c.leap;
    }
}

// CheckLeap uses the full Gregorian rule: 1900 and 2100 are not leap years, while 2000 and 2400
// are, unlike RtcCheck's four-year rule.
TEST_F(CalendarTest, GregorianLeapYears)
{
    const struct {
        int year, leap;
    } cases[] = {{1900, 0}, {1970, 0}, {1972, 1}, {2000, 1}, {2023, 0}, {2024, 1}, {2100, 0}, {2400, 1}};
    for (auto c : cases)
        EXPECT_EQ(CheckLeap(c.year), c.leap) << c.year;
}

// 0 stands for Sunday, so 1 January 1970, a Thursday, is 4.
TEST_F(CalendarTest, DayOfWeekCountsFromSunday)
{
    const struct {
        int y, m, d, dow;
    } cases[] = {
        {1900, 1, 1, 1}, {1970, 1, 1, 4}, {2000, 1, 1, 6},   {2000, 2, 29, 2},
        {2023, 3, 1, 3}, {2024, 3, 31, 0}, {2024, 4, 1, 1}, {2099, 12, 31, 4},
    };
    for (auto c : cases)
        EXPECT_EQ(DayOfWeek(c.y, c.m, c.d), c.dow) << c.y << "-" << c.m << "-" << c.d;
}

// ---- software local clock ----

TEST_F(RtcClockTest, SecondStepCarriesThroughTheCalendar)
{
    // The expected records count 1 as Sunday; the preset weekday is 0 here, yet a one-second step
    // within the day reads 5 for Thursday 15 June 2023.
    const struct {
        Rec before, after;
    } cases[] = {
        {{58, 0, 12, 15, 6, 2023}, {59, 0, 12, 15, 6, 2023, 5}},
        {{59, 0, 12, 15, 6, 2023}, {0, 1, 12, 15, 6, 2023, 5}},
        {{59, 59, 12, 15, 6, 2023}, {0, 0, 13, 15, 6, 2023, 5}},
        {{59, 59, 23, 15, 6, 2023}, {0, 0, 0, 16, 6, 2023, 6}},
        {{59, 59, 23, 30, 6, 2023}, {0, 0, 0, 1, 7, 2023, 7}},
        {{59, 59, 23, 31, 12, 2023}, {0, 0, 0, 1, 1, 2024, 2}},
        {{59, 59, 23, 28, 2, 2023}, {0, 0, 0, 1, 3, 2023, 4}},
        {{59, 59, 23, 28, 2, 2024}, {0, 0, 0, 29, 2, 2024, 5}},
        {{59, 59, 23, 29, 2, 2024}, {0, 0, 0, 1, 3, 2024, 6}},
        // The local clock knows only the four-year rule: 1900 gets a 29 February.
        {{59, 59, 23, 28, 2, 1900}, {0, 0, 0, 29, 2, 1900, 5}},
    };
    for (const auto& c : cases) {
        Preset(c.before);
        // Ten ticks make a millisecond, so 10000 ticks are exactly one second.
        FakeClock::AdvanceTicks(10000);
        EXPECT_EQ(Read(), c.after) << testing::PrintToString(c.before);
    }
}

TEST_F(RtcClockTest, OneSecondPerReadKeepingThePhase)
{
    // After 9999 ticks the clock is still short of a second. With 25001 more, 35000 ticks are
    // pending (3.5 s). Each Read steps one second at most, so three reads give 1, 2 and 3, and the
    // fourth stays at 3. The 5000 ticks left plus 4999 still fall one tick short of the next step;
    // one more tick reaches 10000.
    Preset({0, 0, 12, 1, 6, 2023});
    FakeClock::AdvanceTicks(9999);
    EXPECT_EQ(Read()[0], 0) << "less than a second";
    FakeClock::AdvanceTicks(1 + 25000);  // 3.5 s behind now
    EXPECT_EQ(Read()[0], 1);
    EXPECT_EQ(Read()[0], 2);
    EXPECT_EQ(Read()[0], 3);
    EXPECT_EQ(Read()[0], 3) << "the half second left is not a step";
    FakeClock::AdvanceTicks(4999);
    EXPECT_EQ(Read()[0], 3);
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(Read()[0], 4);
}

TEST_F(RtcClockTest, FirstReadTakesTheHardwareClock)
{
    tm t {};
    // tm counts years from 1900 and months from 0, so this is 6 May 2030 at 07:08:09.
    t.tm_year = 130;
    t.tm_mon = 4;
    t.tm_mday = 6;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    ASSERT_EQ(Board_RtcWrite(&t), 0);
    EXPECT_NE(BoardLog().find("device: rtc set 2030-05-06 07:08:09"), std::string::npos) << BoardLog();

    Rec r = Read();
    const uint32_t want = Seconds({9, 8, 7, 6, 5, 2030});
    // The hardware clock keeps running on the host clock after it is set, so up to two seconds may
    // pass before the read.
    EXPECT_GE(Seconds(r), want);
    EXPECT_LE(Seconds(r), want + 2) << testing::PrintToString(r);
    // Weekday 2 on the 1 = Sunday count.
    EXPECT_EQ(r[6], 2) << "6 May 2030 is a Monday";
    // The first read has opened the clock file.
    EXPECT_GE(RTCfile, 0);
}

TEST_F(RtcClockTest, HardwareClockBefore1996ReadsAs1996)
{
    tm t {};
    // 4 March 1990 at 10:00:00; the read keeps month, day and hour, changes the year to 1996, and
    // takes its seconds from whatever time has passed.
    t.tm_year = 90;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 10;
    ASSERT_EQ(Board_RtcWrite(&t), 0);
    Rec r = Read();
    EXPECT_EQ(SixOf(r), (Rec {r[0], 0, 10, 4, 3, 1996}));
    EXPECT_LE(r[0], 2);
}

// The simulated hardware clock: an offset in seconds on the host's clock, none without a file.
TEST_F(RtcClockTest, SimulatedHardwareClockIsAnOffsetOnTheHostClock)
{
    const struct {
        const char* file;  // nullptr: no file
        int ok;
        long offset;
    } cases[] = {
        {nullptr, 0, 0}, {"", 0, 0}, {"86400\n", 0, 86400}, {"-90\n", 0, -90}, {"junk\n", -1, 0}, {"12x", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        // The file left by the previous case must be replaced or removed, or that case's offset
        // would carry over.
        if (c.file)
            WriteSimRtc(c.file);
        else
            std::remove(SimRtc().c_str());
        tm t {};
        // The host clock is read before and after, so the range still holds if a second turns
        // during the read; timegm reads the tm as UTC.
        const uint32_t before = HostNow();
        ASSERT_EQ(Board_RtcRead(&t), c.ok);
        if (c.ok != 0)
            continue;
        const int64_t got = timegm(&t);
        EXPECT_GE(got, static_cast<int64_t>(before) + c.offset);
        EXPECT_LE(got, static_cast<int64_t>(HostNow()) + c.offset);
    }
}

TEST_F(RtcClockTest, MissingClockLeavesRegistersAndRefusesSets)
{
    ASSERT_EQ(mkdir(SimRtc().c_str(), 0755), 0);  // no clock file can be opened there
    Bytes regs;
    // Filling with 0xAB shows that RtcGet writes nothing when no clock is open.
    regs.fill(0xAB);
    const Bytes before = regs;
    RtcGet(regs.data());
    EXPECT_EQ(regs, before);
    EXPECT_EQ(RTCRead(regs.data()), 0);
    EXPECT_EQ(RTCfile, -1);

    Bytes valid = ToBytes({0, 0, 12, 1, 6, 2023, 5});
    EXPECT_EQ(RtcSet(valid.data()), 0);
    EXPECT_EQ(RtcTimeSet(valid.data()), 0);
    // The date fields begin at the fourth word, which is byte offset 6.
    EXPECT_EQ(RtcDateSet(valid.data() + 6), 0);
    EXPECT_EQ(RtcUpdated, 0);
    EXPECT_EQ(NTP_UserModifiedTime, 0);
}

// A clock that opens but cannot be read keeps the software clock empty (invalid) until it is set.
TEST_F(RtcClockTest, UnreadableClockReadsInvalidUntilSet)
{
    // The file opens but does not parse, as the "junk" case above shows.
    WriteSimRtc("junk\n");
    Bytes regs {};
    RtcGet(regs.data());
    EXPECT_EQ(RtcCheck(regs.data()), 0);
    EXPECT_GE(RTCfile, 0);

    Preset({0, 30, 8, 2, 1, 2025, 5});
    EXPECT_EQ(Read(), (Rec {0, 30, 8, 2, 1, 2025, 5}));
    tm t {};
    // The set wrote text that parses, so a read now succeeds.
    ASSERT_EQ(Board_RtcRead(&t), 0) << "the set replaced the unreadable value";
}

// ---- setting the clock ----

TEST_F(RtcSetTest, SetWritesHardwareAndSoftwareClockWithSideEffects)
{
    const struct {
        uint8_t utc_updated, dst_updated, rtc_updated;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "UtcUpdated " << int(c.utc_updated) << " DstUpdated " << int(c.dst_updated));
        RtcUpdated = NTP_UserModifiedTime = 0;
        UtcUpdated = c.utc_updated;
        DstUpdated = c.dst_updated;
        // 0x1234 already has bit 0x200 set; the OR only makes that plain. A set clears just that
        // bit, giving 0x1034.
        SR_Put(4, 0x1234 | 0x200);
        Bytes b = ToBytes({30, 15, 10, 2, 6, 2024, 6});  // day of week taken as given (really 1)
        ASSERT_EQ(RtcSet(b.data()), 1);
        EXPECT_EQ(RtcUpdated, c.rtc_updated);
        EXPECT_EQ(NTP_UserModifiedTime, 1);
        EXPECT_EQ(SR(4), 0x1034);

        Bytes soft {};
        // RTCRead shows the software clock directly, weekday 6 stored as it was given.
        RTCRead(soft.data());
        EXPECT_EQ(ToRec(soft.data()), (Rec {30, 15, 10, 2, 6, 2024, 6}));
        tm t {};
        ASSERT_EQ(Board_RtcRead(&t), 0);
        const uint32_t hw = static_cast<uint32_t>(timegm(&t));
        EXPECT_GE(hw, Seconds({30, 15, 10, 2, 6, 2024}));
        EXPECT_LE(hw, Seconds({30, 15, 10, 2, 6, 2024}) + 2);
    }
    // These are globals and would otherwise carry over into later tests.
    UtcUpdated = DstUpdated = 0;
    EXPECT_NE(BoardLog().find("device: rtc set 2024-06-02 10:15:30"), std::string::npos);
}

TEST_F(RtcSetTest, InvalidValuesAreRefusedWithoutAnyChange)
{
    const Rec start = {0, 0, 12, 1, 6, 2023, 5};
    Preset(start);
    // A refused set leaves SR4 at 0x200, whereas a successful one would clear the bit.
    SR_Put(4, 0x200);
    // Snapshot taken after Preset, so any hardware write by a refused set would change the log.
    const std::string log = BoardLog();
    const Rec invalid[] = {
        {0, 0, 0, 30, 2, 2024}, {0, 0, 0, 29, 2, 2023}, {0, 0, 24, 1, 1, 2024},
        {0, 60, 0, 1, 1, 2024}, {0, 0, 0, 1, 13, 2024}, {0, 0, 0, 1, 1, 2100},
    };
    for (const Rec& r : invalid) {
        Bytes b = ToBytes(r);
        EXPECT_EQ(RtcSet(b.data()), 0) << testing::PrintToString(r);
    }
    EXPECT_EQ(Read(), start);
    EXPECT_EQ(RtcUpdated, 0);
    EXPECT_EQ(NTP_UserModifiedTime, 0);
    EXPECT_EQ(SR(4), 0x200);
    EXPECT_EQ(BoardLog(), log) << "the hardware clock was not written";
}

// SR44 takes the time with 48 bits and the whole record with 96; SR47 takes the date.
TEST_F(RtcSetTest, PartialSetsThroughTheClockRegisters)
{
    Preset({30, 15, 10, 2, 6, 2024, 1});
    // SR44 with 48 bits takes second, minute and hour; SR47 with 48 bits takes day, month and
    // year. A date set gives 29 February 2028 weekday 3 (Tuesday) although the preset said 1.
    // Refused steps (hour 24, 29 February 2027, 31 April) leave the previous record as it was.
    const struct {
        uint32_t sr, bits;
        std::array<uint16_t, 7> src;
        int result;
        Rec after;
    } steps[] = {
        {44, 48, {5, 4, 3}, 1, {5, 4, 3, 2, 6, 2024, 1}},
        {47, 48, {29, 2, 2028}, 1, {5, 4, 3, 29, 2, 2028, 3}},
        {44, 48, {0, 0, 24}, 0, {5, 4, 3, 29, 2, 2028, 3}},
        {47, 48, {29, 2, 2027}, 0, {5, 4, 3, 29, 2, 2028, 3}},
        {47, 48, {31, 4, 2028}, 0, {5, 4, 3, 29, 2, 2028, 3}},
        {44, 96, {59, 59, 23, 31, 12, 2030, 3}, 1, {59, 59, 23, 31, 12, 2030, 3}},
        {44, 48, {1, 2, 3}, 1, {1, 2, 3, 31, 12, 2030, 3}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "SR" << s.sr << " " << s.bits << " bits " << testing::PrintToString(s.src));
        Bytes b = ToBytes(s.src);
        EXPECT_EQ(PlcReg_Set(SR_Ref(s.sr), b.data(), s.bits), s.result);
        // The clock is read back through SR44 onward, the same registers the partial sets write.
        RtcGet(Sr(44));
        EXPECT_EQ(ToRec(Sr(44)), s.after);
    }
}

// ---- daylight saving ----

TEST_F(RtcDstTest, FlagShiftsTheLocalClockOnceEachWay)
{
    // At 23:30 on 31 March, a nonzero low byte of SR211 moves the clock one hour forward to 00:30
    // on 1 April, weekday 2. A second read with the flag still set does not shift again; a zero
    // low byte moves it back.
    Preset({0, 30, 23, 31, 3, 2024, 1});
    const struct {
        uint16_t sr211;
        Rec after;
        uint8_t active;
    } steps[] = {
        {1, {0, 30, 0, 1, 4, 2024, 2}, 1},
        {1, {0, 30, 0, 1, 4, 2024, 2}, 1},       // once only
        {0x0100, {0, 30, 23, 31, 3, 2024, 1}, 0},  // only the low byte counts
        {0x0100, {0, 30, 23, 31, 3, 2024, 1}, 0},
        {0x00FF, {0, 30, 0, 1, 4, 2024, 2}, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "SR211 " << s.sr211);
        SR_Put(211, s.sr211);
        RtcGet(Sr(44));
        EXPECT_EQ(ToRec(Sr(44)), s.after);
        EXPECT_EQ(dstActive, s.active);
        // Neither flag is raised, so a shift is never taken for a pending UTC or user change.
        EXPECT_EQ(DstUpdated, 0);
        EXPECT_EQ(RtcUpdated, 0) << "a shift is not a user setting";
    }
}

TEST_F(RtcDstTest, StateTakenAtStartUpCountsAsApplied)
{
    Preset({0, 0, 12, 1, 7, 2024, 2});
    SR_Put(211, 1);
    // DstSetState marks the flag in SR211 as already applied, so the next Read shifts nothing.
    DstSetState(1);
    EXPECT_EQ(Read(), (Rec {0, 0, 12, 1, 7, 2024, 2}));
}

// ---- UTC ----

TEST_F(UtcTest, SecondsSince1970)
{
    const struct {
        Rec r;
        // From 1 January 2000 (946684800), 59 days of 86400 s reach 29 February at 951782400. The
        // 2099 value exceeds the signed 32-bit range, hence the u suffix. UtcGet accepts it,
        // although UtcCheck stops at 2036.
        uint32_t seconds;
    } cases[] = {
        {{0, 0, 0, 1, 1, 1970}, 0},
        {{0, 0, 0, 1, 1, 2000}, 946684800},
        {{0, 0, 0, 29, 2, 2000}, 951782400},
        {{0, 0, 0, 1, 3, 2000}, 951868800},
        {{0, 0, 12, 29, 2, 1972}, 68212800},
        {{59, 59, 23, 31, 12, 2036}, 2114380799},
        {{59, 59, 23, 31, 12, 2099}, 4102444799u},
    };
    for (const auto& c : cases) {
        Bytes b = ToBytes(c.r);
        // Seeding both words with 1 shows that UtcGet writes the millisecond word as 0.
        uint32_t t[2] = {1, 1};
        EXPECT_EQ(UtcGet(b.data(), t), 1);
        EXPECT_EQ(t[0], c.seconds) << testing::PrintToString(c.r);
        EXPECT_EQ(t[1], 0u);
    }
    uint32_t t[2];
    // A null record is refused with 0.
    EXPECT_EQ(UtcGet(nullptr, t), 0);
}

TEST_F(UtcTest, SetConvertsNormalisesAndRefusesPast2036)
{
    // UtcSet carries whole seconds out of the millisecond word before it checks the range:
    // 951782398 s with 2500 ms becomes 951782400 s with 500 ms, which is 29 February 2000 at
    // 00:00:00. 2114380799 s with 1000 ms becomes 2114380800, the first second of 2037, and is
    // refused, but the normalised values are still written back.
    const struct {
        uint32_t seconds, ms;
        int result;
        uint32_t norm_seconds, norm_ms;
        Rec r;
    } cases[] = {
        {0, 0, 1, 0, 0, {0, 0, 0, 1, 1, 1970}},
        {951782398, 2500, 1, 951782400, 500, {0, 0, 0, 29, 2, 2000}},
        {68212800, 999, 1, 68212800, 999, {0, 0, 12, 29, 2, 1972}},
        {1709251199, 0, 1, 1709251199, 0, {59, 59, 23, 29, 2, 2024}},
        {2114380799, 0, 1, 2114380799, 0, {59, 59, 23, 31, 12, 2036}},
        {2114380799, 1000, 0, 2114380800, 0, {}},
        {4102444799u, 0, 0, 4102444799u, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " s " << c.ms << " ms");
        Bytes b;
        // The 0xEE fill shows that a refused set writes nothing to the record.
        b.fill(0xEE);
        const Bytes untouched = b;
        UtcUpdated = 0;
        uint32_t t[2] = {c.seconds, c.ms};
        EXPECT_EQ(UtcSet(t, b.data()), c.result);
        EXPECT_EQ(t[0], c.norm_seconds);
        EXPECT_EQ(t[1], c.norm_ms);
        EXPECT_EQ(UtcUpdated, c.result);
        if (c.result)
            EXPECT_EQ(ToRec(b.data(), 6), c.r);
        else
            EXPECT_EQ(b, untouched);
    }
}

TEST_F(UtcTest, SetAndGetRoundTrip)
{
    // An odd stride lands on every time of day and on month and year ends alike.
    for (uint64_t s = 0; s <= 2114380799u; s += 7776013) {
        uint32_t t[2] = {static_cast<uint32_t>(s), 0};
        Bytes b {};
        ASSERT_EQ(UtcSet(t, b.data()), 1) << s;
        uint32_t back[2];
        UtcGet(b.data(), back);
        ASSERT_EQ(back[0], s) << testing::PrintToString(ToRec(b.data(), 6));
    }
}

TEST_F(UtcTest, UpdateStepsTheRegistersWithTheGregorianRule)
{
    const struct {
        Rec before, after;
    } cases[] = {
        {{59, 59, 23, 28, 2, 2024}, {0, 0, 0, 29, 2, 2024}},
        {{59, 59, 23, 28, 2, 2023}, {0, 0, 0, 1, 3, 2023}},
        {{59, 59, 23, 28, 2, 2100}, {0, 0, 0, 1, 3, 2100}},
        {{59, 59, 23, 31, 12, 2023}, {0, 0, 0, 1, 1, 2024}},
        {{59, 59, 9, 30, 4, 2023}, {0, 0, 10, 30, 4, 2023}},
    };
    for (const auto& c : cases) {
        Bytes b = ToBytes(c.before);
        // Twelve bytes are six words, second to year; the UTC registers take no weekday.
        std::memcpy(Sr(212), b.data(), 12);
        FakeClock::AdvanceTicks(9999);
        // A null buffer is allowed: only the registers are stepped.
        UtcUpdate(nullptr);
        EXPECT_EQ(ToRec(Sr(212), 6), c.before) << "less than a second";
        // The 9999 ticks before plus this one make a full second. Every case adds exactly 10000
        // ticks, so each starts on the same phase.
        FakeClock::AdvanceTicks(1);
        Bytes copy {};
        EXPECT_EQ(UtcUpdate(copy.data()), 1);
        EXPECT_EQ(ToRec(Sr(212), 6), c.after) << testing::PrintToString(c.before);
        EXPECT_EQ(ToRec(copy.data(), 6), c.after);
    }
}

// ---- time zones ----

struct ZoneCase {
    // Offset in minutes east of UTC. UTC is local time minus the offset, minus 60 more minutes
    // when dst is 1. Example: offset -570 with dst 1 turns 23:59:00 on 30 April into 08:29:00 on 1
    // May.
    Rec local;
    int16_t offset;
    uint8_t dst;
    Rec utc;
};

// The rows cross month ends, both kinds of February, and year ends in both directions. They
// include half-hour offsets and ±840 minutes. Local weekdays count 1 as Sunday.
const ZoneCase kZoneCases[] = {
    {{7, 30, 0, 1, 3, 2023, 4}, 60, 0, {7, 30, 23, 28, 2, 2023}},
    {{7, 30, 0, 1, 3, 2024, 6}, 60, 0, {7, 30, 23, 29, 2, 2024}},
    {{0, 0, 22, 31, 12, 2023, 1}, -300, 0, {0, 0, 3, 1, 1, 2024}},
    {{9, 10, 0, 1, 1, 2024, 2}, 0, 1, {9, 10, 23, 31, 12, 2023}},
    {{0, 0, 5, 1, 1, 2024, 2}, 840, 0, {0, 0, 15, 31, 12, 2023}},
    {{0, 0, 13, 31, 12, 2023, 1}, -840, 0, {0, 0, 3, 1, 1, 2024}},
    {{59, 20, 3, 15, 6, 2024, 7}, 330, 0, {59, 50, 21, 14, 6, 2024}},
    {{0, 15, 2, 31, 3, 2024, 1}, 60, 1, {0, 15, 0, 31, 3, 2024}},
    {{0, 59, 23, 30, 4, 2024, 3}, -570, 1, {0, 29, 8, 1, 5, 2024}},
};

void PutZone(int16_t offset, uint8_t dst)
{
    // A negative offset is stored in its 16-bit two's-complement form, so -300 becomes 0xFED4.
    SR_Put(210, static_cast<uint16_t>(offset));
    SR_Put(211, dst);
}

TEST_F(UtcZoneTest, LocalToUtc)
{
    for (const ZoneCase& c : kZoneCases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.local) << " offset " << c.offset << " dst "
                                        << int(c.dst));
        Bytes local = ToBytes(c.local);
        PutZone(c.offset, c.dst);
        // Any distinct value serves: the conversion copies the local clock's time mark into
        // UtcTimeMark.
        RtcTimeMark = 4242;
        EXPECT_EQ(SyncUtcWithRtc(local.data(), Sr(212), Sr(210), Sr(211)), 1);
        EXPECT_EQ(ToRec(Sr(212), 6), c.utc);
        EXPECT_EQ(UtcTimeMark, 4242u) << "both clocks step together";
    }
}

TEST_F(UtcZoneTest, UtcToLocalSetsTheClock)
{
    for (const ZoneCase& c : kZoneCases) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.utc) << " offset " << c.offset << " dst "
                                        << int(c.dst));
        Bytes utc = ToBytes(c.utc);
        PutZone(c.offset, c.dst);
        // Without this, the next read of the local clock would add the daylight-saving hour a
        // second time.
        DstSetState(c.dst);  // the flag is already in the clock, no shift on the next read
        UtcTimeMark = FPGA_GetFrt();
        RtcUpdated = 0;
        EXPECT_EQ(SyncRtcWithUtc(Sr(44), utc.data(), Sr(210), Sr(211)), 1);
        EXPECT_EQ(ToRec(Sr(44)), c.local);
        EXPECT_EQ(RtcTimeMark, UtcTimeMark);
        // RtcTimeMark takes UtcTimeMark's value, and RtcUpdated is raised because no UTC set is
        // pending.
        EXPECT_EQ(RtcUpdated, 1) << "a zone change aligns UTC on the next scan";
        Bytes soft {};
        RTCRead(soft.data());
        EXPECT_EQ(ToRec(soft.data()), c.local) << "the software clock took the result";
    }
}

// A conversion announced by UtcSet is not a user setting; once it is done, user settings are again.
TEST_F(UtcZoneTest, ConversionFromUtcSetIsNotAUserSetting)
{
    PutZone(120, 0);
    uint32_t t[2] = {1718452800, 0};  // 2024-06-15 12:00:00
    // 2024-06-15 12:00:00 with offset +120 min becomes 14:00 local time, a Saturday, weekday 7.
    ASSERT_EQ(UtcSet(t, Sr(212)), 1);
    ASSERT_EQ(UtcUpdated, 1);
    RtcUpdated = 0;
    ASSERT_EQ(SyncRtcWithUtc(Sr(44), Sr(212), Sr(210), Sr(211)), 1);
    EXPECT_EQ(ToRec(Sr(44)), (Rec {0, 0, 14, 15, 6, 2024, 7}));
    // The pending UtcUpdated is consumed here, so this conversion does not raise RtcUpdated.
    EXPECT_EQ(RtcUpdated, 0);
    EXPECT_EQ(UtcUpdated, 0);

    Bytes user = ToBytes({0, 0, 9, 16, 6, 2024, 1});
    // With UtcUpdated now clear, a direct set counts as a user setting again.
    ASSERT_EQ(RtcSet(user.data()), 1);
    EXPECT_EQ(RtcUpdated, 1);
}

TEST_F(UtcZoneTest, NullPointersAreRefused)
{
    uint8_t a[14] = {}, b[14] = {}, z[2] = {};
    // A null record on either side, or a null zone or daylight-saving register, is refused with 0.
    EXPECT_EQ(SyncUtcWithRtc(nullptr, b, z, z), 0);
    EXPECT_EQ(SyncUtcWithRtc(a, nullptr, z, z), 0);
    EXPECT_EQ(SyncRtcWithUtc(nullptr, b, z, z), 0);
    EXPECT_EQ(SyncRtcWithUtc(a, nullptr, z, z), 0);
    EXPECT_EQ(SyncRtcWithUtc(a, b, nullptr, z), 0);
    EXPECT_EQ(SyncUtcWithRtc(a, b, z, nullptr), 0);
}

}  // namespace
