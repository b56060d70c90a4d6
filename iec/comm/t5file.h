// The IEC runtime's platform layer: the clock of the runtime's date and time stamps.
#pragma once

#include <cstdint>

// Local time of day in milliseconds, and today's local date (year << 16 | month << 8 | day).
uint32_t T5RtClk_GetCurTimeStamp();
uint32_t T5RtClk_GetCurDateStamp();
