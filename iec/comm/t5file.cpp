#include "iec/comm/t5file.h"

#include <ctime>
#include <sys/time.h>

namespace {

// One reading of the wall clock in local time; the zone is read again every time, so a changed
// zone takes effect at once.
void LocalNow(struct tm* t, long* ms)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    tzset();
    const time_t s = tv.tv_sec;
    localtime_r(&s, t);
    *ms = tv.tv_usec / 1000;
}

}  // namespace

uint32_t T5RtClk_GetCurTimeStamp()
{
    struct tm t;
    long ms;
    LocalNow(&t, &ms);
    return static_cast<uint32_t>((t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec) * 1000 + ms);
}

uint32_t T5RtClk_GetCurDateStamp()
{
    struct tm t;
    long ms;
    LocalNow(&t, &ms);
    return static_cast<uint32_t>((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday);
}
