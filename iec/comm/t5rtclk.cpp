/*
 * Reads the wall clock and packs it into the runtime's stamps: a time as milliseconds since
 * midnight and a date as year << 16 | month << 8 | day. Each call takes its own reading through
 * Now, so a date and a time from two separate calls can fall on either side of midnight.
 * T5RtClk_GetCurDateTimeStamp gives both from one reading, in local or universal time.
 */
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "iec/comm/t5file.h"

namespace {

// One reading of the wall clock; the zone is read again every time, so a changed zone takes
// effect at once.
void Now(struct tm* t, long* ms, bool local)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    tzset();
    const time_t s = tv.tv_sec;
    if (local)
        localtime_r(&s, t);
    else
        gmtime_r(&s, t);
    *ms = tv.tv_usec / 1000;
}

uint32_t TimeOf(const struct tm& t, long ms)
{
    // Example: 13:05:07 and 250 ms gives (46800 + 300 + 7) * 1000 + 250 = 47107250.
    return static_cast<uint32_t>((t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * 1000 + ms);
}

uint32_t DateOf(const struct tm& t)
{
    // The month byte is 1-12 and the day byte 1-31. The year fills the upper 16 bits.
    return static_cast<uint32_t>((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday);
}

constexpr const char* DAYS[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

uint32_t T5RtClk_GetCurTimeStamp()
{
    struct tm t;
    long ms;
    Now(&t, &ms, true);
    return TimeOf(t, ms);
}

uint32_t T5RtClk_GetCurDateStamp()
{
    struct tm t;
    long ms;
    Now(&t, &ms, true);
    return DateOf(t);
}

void T5RtClk_GetCurDateTimeStamp(int local, uint32_t* date, uint32_t* time, uint8_t* flag)
{
    struct tm t;
    long ms;
    Now(&t, &ms, local != 0);
    if (date)
        *date = DateOf(t);
    if (time)
        *time = TimeOf(t, ms);
    // The flag is always returned as 0.
    if (flag)
        *flag = 0;
}

// Kind 1 gives "hh:mm:ss", kind 2 the weekday's name, and any other kind gives "yyyy/mm/dd". The
// buffer must hold 16 bytes. Every form fits, and the year is taken modulo 10000 to stay at four
// digits.
uint8_t T5RtClk_GetString(uint32_t kind, char* buffer)
{
    struct tm t;
    long ms;
    Now(&t, &ms, true);
    int n;
    if (kind == 1)
        n = std::snprintf(buffer, 16, "%02u:%02u:%02u", static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
                          static_cast<unsigned>(t.tm_sec));
    else if (kind == 2)
        n = std::snprintf(buffer, 16, "%s", DAYS[t.tm_wday % 7]);
    else
        n = std::snprintf(buffer, 16, "%04u/%02u/%02u", static_cast<unsigned>(t.tm_year + 1900) % 10000u,
                          static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday));
    return static_cast<uint8_t>(n < 0 ? 0 : n);
}
