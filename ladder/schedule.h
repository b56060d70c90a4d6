// Schedule contacts: power passes only inside a daily time window, on selected days of the week,
// days of the month or months, and within a range of years, as the controller's clock words
// (SR44-SR50) read in this scan. None of them keeps state.
#pragma once

#include <cstdint>

// Ladder forms: read their operands at word *ip of the running program (just past the opcode)
// and leave *ip after them on every path; answer the new power flow, 0 when power is 0, or
// SCHEDULE_BROKEN when the operands run past the program or out of the image (the program stops).
constexpr int SCHEDULE_BROKEN = -1;
int Schedule_TimeOfDay(uint32_t* ip, uint8_t power);      // 370: four values
int Schedule_DayOfWeekImm(uint32_t* ip, uint8_t power);   // 372: one raw word, 7-bit mask
int Schedule_DayOfWeekReg(uint32_t* ip, uint8_t power);   // 373: word reference of the mask
int Schedule_DayOfMonthImm(uint32_t* ip, uint8_t power);  // 374: 31-bit mask, two words low first
int Schedule_DayOfMonthReg(uint32_t* ip, uint8_t power);  // 375: word reference of the low word
int Schedule_MonthOfYearImm(uint32_t* ip, uint8_t power); // 376: one raw word, 12-bit mask
int Schedule_MonthOfYearReg(uint32_t* ip, uint8_t power); // 377: word reference of the mask
int Schedule_YearImm(uint32_t* ip, uint8_t power);        // 378: two raw words, start and end year
int Schedule_YearReg(uint32_t* ip, uint8_t power);        // 379: word reference of the start year

// Forms of the IEC blocks: 1 when the clock lies in the schedule, else 0.
int T5Schedule_TimeOfDay(uint32_t start_hour, uint32_t start_minute, uint32_t end_hour, uint32_t end_minute);
int T5Schedule_DayOfWeek(uint32_t mask);
int T5Schedule_DayOfMonth(int32_t mask);
int T5Schedule_MonthOfYear(uint32_t mask);
int T5Schedule_Year(const uint16_t* years);  // start year, end year
