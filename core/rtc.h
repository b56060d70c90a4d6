// Real-time clock, calendar and UTC.
//
// Clock records are passed as pointers to little-endian u16 words, the way they lie in the
// register image (SR44-SR50 local, SR212-SR217 UTC).
#pragma once

#include <cstdint>

// Word layout of a local clock record (SR44-SR50); a UTC record is its first six words.
struct RtcDateTime {
    uint16_t second, minute, hour, day, month, year, dow;  // dow 1 = Sunday .. 7 = Saturday
};
static_assert(sizeof(RtcDateTime) == 14);
struct UtcDateTime {
    uint16_t second, minute, hour, day, month, year;
};
static_assert(sizeof(UtcDateTime) == 12);
constexpr int RTC_RECORD_BYTES = 14;
constexpr int UTC_RECORD_BYTES = 12;

extern uint8_t RtcUpdated;            // the local clock was set: the next scan aligns UTC
extern uint8_t UtcUpdated;            // a conversion from UTC is writing the local clock
extern uint8_t DstUpdated;            // a daylight-saving shift is writing the local clock
extern uint8_t NTP_UserModifiedTime;  // a user set the clock: the next scan sets the system time
extern uint8_t timezoneModField;
extern uint8_t timezoneAdvance;
extern uint8_t dstActive;             // the one-hour daylight-saving shift is applied
extern uint16_t timezoneValue;        // SR210 as last taken
extern uint8_t UtcChanged;            // UTC was written: the next scan aligns the local clock
extern int RTCfile;                   // hardware clock descriptor, -1 while closed

extern RtcDateTime RTCTime;           // software local clock
extern uint32_t RtcTimeMark;          // time base of the local clock's last second step
extern uint32_t UtcTimeMark;          // time base of the UTC clock's last second step

// The clock not opened nor read yet, no zone or daylight saving applied: as at power-up.
void Rtc_PowerUp();
int RTCOpen();
int RTCRead(uint8_t* clock_words);
void RtcGet(uint8_t* clock_words);
// The same with the time base taken from `now()`: the scan, which has just read it, passes the
// value it read rather than have the clock read again.
int RtcReadAt(uint8_t* clock_words, uint32_t (*now)());
void RtcGetAt(uint8_t* clock_words, uint32_t (*now)());
int RtcCheck(const uint8_t* clock_words);
int UtcCheck(const uint8_t* utc_words, int leap);
int CheckLeap(int year);
int DayOfWeek(int year, int month, int day);  // 0 = Sunday .. 6
int RtcSet(const uint8_t* clock_words);
int RtcTimeSet(const uint8_t* time_words);    // second, minute, hour
int RtcDateSet(const uint8_t* date_words);    // day, month, year
int UtcUpdate(uint8_t* dst);
int UtcGet(const uint8_t* utc_words, uint32_t* t);
int UtcSet(uint32_t* t, uint8_t* dst);
int SyncUtcWithRtc(uint8_t* local, uint8_t* utc, const uint8_t* offset, const uint8_t* dst);
int SyncRtcWithUtc(uint8_t* local, uint8_t* utc, const uint8_t* offset, const uint8_t* dst);
int DstUpdate(uint8_t* local);
void DstSetState(uint8_t dst);
