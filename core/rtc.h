// Real-time clock, calendar and UTC.
#pragma once

#include <cstdint>

struct RtcDateTime {
    uint16_t second, minute, hour, day, month, year, dow;
};
static_assert(sizeof(RtcDateTime) == 14);

extern uint8_t RtcUpdated;
extern uint8_t UtcUpdated;
extern uint8_t NTP_UserModifiedTime;
extern uint8_t timezoneModField;
extern uint8_t timezoneAdvance;
extern uint8_t dstActive;
extern uint16_t timezoneValue;     // SR210 as last taken
extern uint8_t UtcChanged;         // UTC was written: the next scan aligns the local clock

void RtcGet(uint8_t* clock_words);
int RtcCheck(const uint8_t* clock_words);
int RtcSet(const uint8_t* clock_words);
int RtcTimeSet(const uint8_t* time_words);
int RtcDateSet(const uint8_t* date_words);
int UtcUpdate(uint8_t* dst);
int UtcGet(const uint8_t* utc_words, uint32_t* t);
int SyncUtcWithRtc(uint8_t* local, uint8_t* utc, const uint8_t* offset, const uint8_t* dst);
int SyncRtcWithUtc(uint8_t* local, uint8_t* utc, const uint8_t* offset, const uint8_t* dst);
void DstSetState(uint8_t dst);
