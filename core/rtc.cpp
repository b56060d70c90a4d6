/*
 * Keeps a software local clock and a UTC clock running from the 100-us time base, each advancing
 * by at most one second per call, and converts between them using the zone minutes in SR210 and
 * the daylight-saving byte in SR211. RTCOpen seeds the local clock from the board's hardware
 * clock. RtcReadAt steps the local clock, then lets DstUpdate shift it on a daylight-saving
 * change. RtcSet writes the hardware clock and raises RtcUpdated only for a setting made outside a
 * UTC conversion or a daylight-saving shift. UtcUpdate steps the UTC record at SR212, and UtcGet
 * and UtcSet convert it to and from seconds since 1970.
 */
#include "core/rtc.h"

#include <cstring>
#include <ctime>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"

uint8_t RtcUpdated = 0;
uint8_t UtcUpdated = 0;
uint8_t DstUpdated = 0;
uint8_t NTP_UserModifiedTime = 0;
uint8_t timezoneModField = 0;
uint8_t timezoneAdvance = 0;
uint8_t dstActive = 0;
uint16_t timezoneValue = 0;
uint8_t UtcChanged = 0;
int RTCfile = -1;

RtcDateTime RTCTime = {};
uint32_t RtcTimeMark = 0;
uint32_t UtcTimeMark = 0;

void Rtc_PowerUp()
{
    RtcUpdated = UtcUpdated = DstUpdated = 0;
    NTP_UserModifiedTime = 0;
    timezoneModField = timezoneAdvance = dstActive = 0;
    timezoneValue = 0;
    UtcChanged = 0;
    RTCfile = -1;  // the board's descriptor, which its own power-up closes
    RTCTime = {};
    RtcTimeMark = UtcTimeMark = 0;
}

namespace {

constexpr uint32_t kTicksPerSecond = 10000;  // the time base counts 100 us
// The same bit as SR4_CLOCK_INVALID; RtcSet clears it once the hardware clock has taken a valid
// setting.
constexpr uint16_t kSr4ClockInvalid = 0x200;
constexpr uint8_t kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Signed working copy of a clock record, so that borrows can go below zero before they settle.
struct Fields {
    int second = 0, minute = 0, hour = 0, day = 0, month = 0, year = 0, dow = 0;
};

// Only the first six words are read, so dow stays 0; Store likewise writes six words and leaves a
// record's word 6 as it was.
Fields Load(const uint8_t* w)
{
    Fields f;
    f.second = GetLe16(w);
    f.minute = GetLe16(w + 2);
    f.hour = GetLe16(w + 4);
    f.day = GetLe16(w + 6);
    f.month = GetLe16(w + 8);
    f.year = GetLe16(w + 10);
    return f;
}

void Store(uint8_t* w, const Fields& f)
{
    PutLe16(w, static_cast<uint16_t>(f.second));
    PutLe16(w + 2, static_cast<uint16_t>(f.minute));
    PutLe16(w + 4, static_cast<uint16_t>(f.hour));
    PutLe16(w + 6, static_cast<uint16_t>(f.day));
    PutLe16(w + 8, static_cast<uint16_t>(f.month));
    PutLe16(w + 10, static_cast<uint16_t>(f.year));
}

Fields FromClock(const RtcDateTime& c)
{
    return {c.second, c.minute, c.hour, c.day, c.month, c.year, c.dow};
}

RtcDateTime ToClock(const Fields& f)
{
    auto u = [](int v) { return static_cast<uint16_t>(v); };
    return {u(f.second), u(f.minute), u(f.hour), u(f.day), u(f.month), u(f.year), u(f.dow)};
}

// Unlike Store, this writes all seven words, the day of the week included.
void PutClock(uint8_t* w, const RtcDateTime& c)
{
    const uint16_t words[7] = {c.second, c.minute, c.hour, c.day, c.month, c.year, c.dow};
    for (int i = 0; i < 7; ++i)
        PutLe16(w + 2 * i, words[i]);
}

// A garbage month (a clock that was never read) counts 31 days instead of reaching past the table.
int MonthDays(int month, bool leap)
{
    return month >= 1 && month <= 12 ? kMonthDays[leap ? 1 : 0][month - 1] : 31;
}

// Rounds toward minus infinity: FloorDiv(-1, 60) is -1 where -1 / 60 is 0, so a negative minute
// total borrows an hour.
int FloorDiv(int a, int b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// One second forward with the carries of a running clock; leap_year decides February.
void StepSecond(Fields& c, bool leap_year)
{
    if (++c.second <= 59)
        return;
    c.second = 0;
    if (++c.minute <= 59)
        return;
    c.minute = 0;
    if (++c.hour <= 23)
        return;
    c.hour = 0;
    if (++c.day <= MonthDays(c.month, leap_year))
        return;
    c.day = 1;
    if (++c.month <= 12)
        return;
    c.month = 1;
    ++c.year;
}

// Minutes added with Gregorian carries and borrows; the seconds stay as they are.
void AddMinutes(Fields& c, int delta)
{
    // Example, 00:10 on 1 March 2024 with delta -60: carry -1 and minute 10, then hours -1 gives
    // hour 23 and day 0, and the borrow loop lands on 29 February 2024 at 23:10.
    int carry = FloorDiv(c.minute + delta, 60);
    c.minute = c.minute + delta - 60 * carry;
    int hours = c.hour + carry;
    carry = FloorDiv(hours, 24);
    c.hour = hours - 24 * carry;
    c.day += carry;
    while (c.day < 1) {
        if (--c.month < 1) {
            c.month = 12;
            --c.year;
        }
        c.day += MonthDays(c.month, CheckLeap(c.year));
    }
    while (c.day > MonthDays(c.month, CheckLeap(c.year))) {
        c.day -= MonthDays(c.month, CheckLeap(c.year));
        if (++c.month > 12) {
            c.month = 1;
            ++c.year;
        }
    }
}

// Minutes of the zone plus the daylight-saving hour, as SR210 and SR211 give them.
int ZoneMinutes(const uint8_t* offset, const uint8_t* dst)
{
    // SR210 is read as signed minutes, so 0xFFC4 is -60; a nonzero first byte of dst adds 60.
    return static_cast<int16_t>(GetLe16(offset)) + (dst[0] ? 60 : 0);
}

// The fields come from unsigned words and cannot be negative, so only upper bounds are checked for
// seconds, minutes and hours; the caller picks the February row.
bool CheckRecord(const uint8_t* w, bool leap_row, int max_year)
{
    const Fields f = Load(w);
    if (f.second >= 60 || f.minute >= 60 || f.hour > 23 || f.month < 1 || f.month > 12 || f.year < 1 ||
        f.year > max_year)
        return false;
    return f.day >= 1 && f.day <= kMonthDays[leap_row ? 1 : 0][f.month - 1];
}

// The local record is moved by treating a copy of it as UTC with the given offset and no daylight
// saving. DstUpdated is held so that RtcSet does not raise RtcUpdated. SyncRtcWithUtc also copies
// UtcTimeMark into RtcTimeMark and clears UtcUpdated.
void ShiftLocal(uint8_t* local, int minutes)
{
    uint8_t copy[RTC_RECORD_BYTES];
    std::memcpy(copy, local, sizeof copy);
    uint8_t offset[2], no_dst[2] = {0, 0};
    PutLe16(offset, static_cast<uint16_t>(minutes));
    DstUpdated = 1;
    SyncRtcWithUtc(local, copy, offset, no_dst);
    DstUpdated = 0;
}

// First byte of the six-word UTC record SR212-SR217 in the image.
uint8_t* UtcRegisters() { return plc_reg + 2 * SR_Word(212); }

}  // namespace

int CheckLeap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// January and February count as months of the previous year, so a leap day falls at that year's
// end. Example: 1 Jan 2000 uses y = 1999, giving 2484 % 7 = 6, a Saturday.
int DayOfWeek(int year, int month, int day)
{
    static constexpr int kMonthOffset[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 1 || month > 12)
        return 0;
    int y = month < 3 ? year - 1 : year;
    int d = (y + y / 4 - y / 100 + y / 400 + kMonthOffset[month - 1] + day) % 7;
    return d < 0 ? d + 7 : d;
}

// The local clock keeps the four-year leap rule of its hardware; UTC checks its own row.
int RtcCheck(const uint8_t* w)
{
    return w && CheckRecord(w, GetLe16(w + 10) % 4 == 0, 2099);
}

int UtcCheck(const uint8_t* w, int leap)
{
    return w && CheckRecord(w, leap != 0, 2036);
}

int RTCOpen()
{
    RTCfile = Board_RtcOpen();
    if (RTCfile < 0)
        return 0;
    tm t {};
    // When the read fails, RTCTime keeps its value (zeros after power-up), and the clock still
    // counts as open.
    if (Board_RtcRead(&t) == 0) {
        if (t.tm_year < 96)  // a clock that lost its battery counts from 1996
            t.tm_year = 96;
        RTCTime.second = static_cast<uint16_t>(t.tm_sec);
        RTCTime.minute = static_cast<uint16_t>(t.tm_min);
        RTCTime.hour = static_cast<uint16_t>(t.tm_hour);
        RTCTime.day = static_cast<uint16_t>(t.tm_mday);
        RTCTime.month = static_cast<uint16_t>(t.tm_mon + 1);
        RTCTime.year = static_cast<uint16_t>(t.tm_year + 1900);
    }
    // The one-second count restarts from the moment of opening.
    RtcTimeMark = FPGA_GetFrt();
    return 1;
}

int RTCRead(uint8_t* dt) { return RtcReadAt(dt, FPGA_GetFrt); }

int RtcReadAt(uint8_t* dt, uint32_t (*time_base)())
{
    if (RTCfile < 0 && !RTCOpen())
        return 0;
    // One second per call at most: a late caller catches up over the next calls, in phase.
    if (time_base() - RtcTimeMark >= kTicksPerSecond) {
        RtcTimeMark += kTicksPerSecond;
        Fields c = FromClock(RTCTime);
        // February uses the year % 4 rule, the same one RtcCheck applies to the local clock.
        StepSecond(c, c.year % 4 == 0);
        RTCTime = ToClock(c);
    }
    uint8_t now[RTC_RECORD_BYTES];
    PutClock(now, RTCTime);
    // A shift made here rewrites RTCTime through RtcSet before dt is filled, so the caller already
    // sees the shifted time.
    DstUpdate(now);
    if (dt)
        PutClock(dt, RTCTime);
    return 1;
}

void RtcGet(uint8_t* dt) { RtcGetAt(dt, FPGA_GetFrt); }

void RtcGetAt(uint8_t* dt, uint32_t (*time_base)())
{
    // Word 6 becomes 1..7 only for a valid reading; otherwise it keeps the dow stored in RTCTime.
    if (dt && RtcReadAt(dt, time_base) && RtcCheck(dt))
        PutLe16(dt + 12, static_cast<uint16_t>(DayOfWeek(GetLe16(dt + 10), GetLe16(dt + 8), GetLe16(dt + 6)) + 1));
}

int RtcSet(const uint8_t* dt)
{
    // The record is validated before the hardware clock is opened.
    if (!RtcCheck(dt))
        return 0;
    if (RTCfile < 0 && !RTCOpen())
        return 0;
    const Fields f = Load(dt);
    tm t {};
    t.tm_sec = f.second;
    t.tm_min = f.minute;
    t.tm_hour = f.hour;
    t.tm_mday = f.day;
    t.tm_mon = f.month - 1;
    t.tm_year = f.year - 1900;
    t.tm_wday = DayOfWeek(f.year, f.month, f.day);
    if (Board_RtcWrite(&t) != 0)
        return 0;
    if (!UtcUpdated && !DstUpdated)
        RtcUpdated = 1;
    RTCTime = ToClock(f);
    // The software clock keeps the caller's word 6, while the hardware gets the computed weekday.
    RTCTime.dow = GetLe16(dt + 12);
    NTP_UserModifiedTime = 1;
    SR_Put(4, static_cast<uint16_t>(SR(4) & ~kSr4ClockInvalid));
    return 1;
}

int RtcTimeSet(const uint8_t* time)
{
    uint8_t clock[RTC_RECORD_BYTES];
    if (!time || !RTCRead(clock))
        return 0;
    // Only second, minute and hour are replaced; the date words keep the current reading.
    std::memcpy(clock, time, 6);
    return RtcSet(clock);
}

int RtcDateSet(const uint8_t* date)
{
    uint8_t clock[RTC_RECORD_BYTES];
    if (!date || !RTCRead(clock))
        return 0;
    // Only day, month and year are replaced, at byte offsets 6 to 11.
    std::memcpy(clock + 6, date, 6);
    return RtcSet(clock);
}

int DstUpdate(uint8_t* local)
{
    if (!local)
        return 1;
    const bool wanted = (SR(211) & 0xFF) != 0;
    // The clock shifts only when the wanted state differs from dstActive, so repeated reads do not
    // shift it again.
    if (!wanted && dstActive) {
        ShiftLocal(local, -60);
        dstActive = 0;
    } else if (wanted && !dstActive) {
        ShiftLocal(local, 60);
        dstActive = 1;
    }
    return 1;
}

void DstSetState(uint8_t dst)
{
    // Records the state without shifting the clock.
    dstActive = dst != 0;
}

int SyncUtcWithRtc(uint8_t* local, uint8_t* utc, const uint8_t* offset, const uint8_t* dst)
{
    if (!local || !utc || !offset || !dst)
        return 0;
    Fields c = Load(local);
    // Example: offset 120 with daylight saving on subtracts 180 minutes from the local time.
    AddMinutes(c, -ZoneMinutes(offset, dst));
    Store(utc, c);
    // UTC counts its seconds from the same mark as the local clock.
    UtcTimeMark = RtcTimeMark;
    return 1;
}

int SyncRtcWithUtc(uint8_t* local, uint8_t* utc, const uint8_t* offset, const uint8_t* dst)
{
    if (!local || !utc || !offset || !dst)
        return 0;
    Fields c = Load(utc);
    AddMinutes(c, ZoneMinutes(offset, dst));
    Store(local, c);
    PutLe16(local + 12, static_cast<uint16_t>(DayOfWeek(c.year, c.month, c.day) + 1));
    // The result of RtcSet is ignored: a rejected record leaves the hardware clock unchanged, but
    // the local record has still been written.
    RtcSet(local);
    RtcTimeMark = UtcTimeMark;
    // The conversion that UtcUpdated announced is done; left set, it would keep every later
    // user setting of the clock from reaching UTC.
    UtcUpdated = 0;
    return 1;
}

int UtcUpdate(uint8_t* dst)
{
    uint8_t* utc = UtcRegisters();
    // This reads the time base itself and has no variant that takes a time base from the caller.
    if (FPGA_GetFrt() - UtcTimeMark >= kTicksPerSecond) {
        UtcTimeMark += kTicksPerSecond;
        Fields c = Load(utc);
        // UTC uses the full Gregorian leap rule.
        StepSecond(c, CheckLeap(c.year));
        Store(utc, c);
    }
    if (dst)
        std::memcpy(dst, utc, UTC_RECORD_BYTES);
    return 1;
}

int UtcGet(const uint8_t* utc, uint32_t* t)
{
    if (!utc || !t)
        return 0;
    const Fields f = Load(utc);
    const int64_t y = f.year;
    // Counts the leap years before y and subtracts the 477 that fall before 1970. Example: 1 March
    // 1972 gives 0 leap days and yday 61, so s = 2*31536000 + 60*86400 = 68256000.
    const int64_t leap_days = (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 - 477;  // 477 before 1970
    int64_t yday = f.day;
    for (int m = 1; m < f.month && m <= 12; ++m)
        yday += MonthDays(m, CheckLeap(f.year));
    const int64_t s = (y - 1970) * 31536000 + leap_days * 86400 + (yday - 1) * 86400 + f.hour * 3600 +
                      f.minute * 60 + f.second;
    // The count is cut to 32 bits, and the second word is cleared.
    t[0] = static_cast<uint32_t>(s);
    t[1] = 0;
    return 1;
}

int UtcSet(uint32_t* t, uint8_t* dst)
{
    if (!t)
        return 0;
    // Whole thousands of t[1] are carried into seconds before dst is checked, so t changes even
    // when the call fails.
    t[0] += t[1] / 1000;
    t[1] %= 1000;
    if (!dst)
        return 0;
    uint32_t days = t[0] / 86400;
    const uint32_t rest = t[0] % 86400;
    Fields f;
    f.year = 1970 + 4 * static_cast<int>(days / 1461);  // 1461 days: 1970, 1971, 1972 (leap), 1973
    days %= 1461;
    // Example: 800 days leaves 435 after 1970 and 70 after 1971; 1972 is leap, so months then give
    // 11 March 1972.
    for (uint32_t len = 365; days >= len; len = CheckLeap(f.year) ? 366 : 365) {
        days -= len;
        ++f.year;
    }
    const bool leap = CheckLeap(f.year);
    f.month = 1;
    while (f.month < 12 && days >= static_cast<uint32_t>(MonthDays(f.month, leap))) {
        days -= static_cast<uint32_t>(MonthDays(f.month, leap));
        ++f.month;
    }
    f.day = static_cast<int>(days) + 1;
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest % 3600 / 60);
    f.second = static_cast<int>(rest % 60);
    uint8_t w[UTC_RECORD_BYTES];
    Store(w, f);
    // A year past 2036 is rejected, and dst is left untouched.
    if (!UtcCheck(w, leap))
        return 0;
    std::memcpy(dst, w, sizeof w);
    // Announces to the scan that the local clock must follow; SyncRtcWithUtc clears it.
    UtcUpdated = 1;
    return 1;
}
