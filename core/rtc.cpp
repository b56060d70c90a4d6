#include "core/rtc.h"

#include "core/util.h"

uint8_t RtcUpdated = 0;
uint8_t UtcUpdated = 0;
uint8_t NTP_UserModifiedTime = 0;
uint8_t timezoneModField = 0;
uint8_t timezoneAdvance = 0;
uint8_t dstActive = 0;
uint16_t timezoneValue = 0;
uint8_t UtcChanged = 0;

// The hardware clock is not kept yet: reads give nothing, sets are refused.
void RtcGet(uint8_t*) {}

int RtcCheck(const uint8_t* w)
{
    static constexpr uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint16_t sec = GetLe16(w), min = GetLe16(w + 2), hour = GetLe16(w + 4);
    uint16_t day = GetLe16(w + 6), month = GetLe16(w + 8), year = GetLe16(w + 10);
    if (sec >= 60 || min >= 60 || hour > 23 || month < 1 || month > 12 || year < 1 || year > 2099)
        return 0;
    uint16_t days = kDays[month - 1];
    if (month == 2 && year % 4 != 0)
        days = 28;
    return day >= 1 && day <= days;
}

int RtcSet(const uint8_t*) { return 0; }
int RtcTimeSet(const uint8_t*) { return 0; }
int RtcDateSet(const uint8_t*) { return 0; }
int UtcUpdate(uint8_t*) { return 1; }

int UtcGet(const uint8_t* utc, uint32_t* t)
{
    if (!utc || !t)
        return 0;
    t[0] = 0;
    t[1] = 0;
    return 1;
}

int SyncUtcWithRtc(uint8_t* local, uint8_t* utc, const uint8_t*, const uint8_t*) { return local && utc; }
int SyncRtcWithUtc(uint8_t* local, uint8_t* utc, const uint8_t*, const uint8_t*) { return local && utc; }
void DstSetState(uint8_t dst) { dstActive = dst != 0; }
