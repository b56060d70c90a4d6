// The controller's calendar blocks for IEC applications: the ladder's schedule tests on the
// controller's clock words, setting the real-time clock, and the ladder's sun position. None
// keeps state.
#include "core/rtc.h"
#include "core/util.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "ladder/schedule.h"
#include "ladder/sunpos.h"

using t5fb::Pins;
using t5fb::Run;

namespace {

// An INT input as the schedule functions take it: a negative value becomes a large unsigned one,
// which they refuse.
uint32_t Unsigned(int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v)); }

constexpr uint32_t CLOCK_FIELDS = 6;  // second, minute, hour, day, month, year

}  // namespace

// Pins: start hour 0, start minute 1, end hour 2, end minute 3; output 4.
int32_t TIMEOFDAY(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) {
        p.ForceBool(4, T5Schedule_TimeOfDay(Unsigned(p.Int(0)), Unsigned(p.Int(1)), Unsigned(p.Int(2)),
                                            Unsigned(p.Int(3))));
    });
}

// Pins: years 0 (start year in the low half, end year in the high half); output 1.
int32_t STARTENDYEAR(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) {
        const auto years = static_cast<uint32_t>(p.Dint(0));
        const uint16_t pair[2] = {static_cast<uint16_t>(years), static_cast<uint16_t>(years >> 16)};
        p.ForceBool(1, T5Schedule_Year(pair));
    });
}

// Pins: mask 0; output 1.
int32_t MONTHSOFYEAR(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) { p.ForceBool(1, T5Schedule_MonthOfYear(Unsigned(p.Int(0)))); });
}

int32_t DAYSOFWEEK(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) { p.ForceBool(1, T5Schedule_DayOfWeek(Unsigned(p.Int(0)))); });
}

int32_t DAYSOFMONTH(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) { p.ForceBool(1, T5Schedule_DayOfMonth(p.Dint(0))); });
}

// Pins: INT array 0 of second, minute, hour, day, month, year and its count 1; done 2. The clock
// record's day of week (1 = Sunday) is computed from the date, so the clock never takes an
// undefined weekday. An array shorter than six elements sets nothing.
int32_t SETCLK(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        uint32_t n = 0;
        const void* a = t5fb::Array(db, T5C_INT, p.Word(0), p.Word(1), &n);
        int16_t v[CLOCK_FIELDS] = {};
        for (uint32_t k = 0; a && k < CLOCK_FIELDS && k < n; ++k)
            v[k] = t5fb::GetInt(a, k);
        if (!a || n < CLOCK_FIELDS || v[3] == 0 || v[4] == 0 || v[5] == 0) {
            p.ForceBool(2, false);
            return;
        }
        uint8_t record[RTC_RECORD_BYTES];
        for (uint32_t k = 0; k < CLOCK_FIELDS; ++k)
            PutLe16(record + 2 * k, static_cast<uint16_t>(v[k]));
        PutLe16(record + 12, static_cast<uint16_t>(DayOfWeek(v[5], v[4], v[3]) + 1));
        p.ForceBool(2, RtcSet(record) != 0);
    });
}

// Pins: year 0, month 1, day 2, hour 3, minute 4, second 5 (INT, universal time), latitude 6,
// longitude 7 (LREAL degrees); azimuth 8, zenith angle 9 (LREAL degrees).
int32_t SUNPOS(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) {
        const SunPosTime when{p.Int(0), p.Int(1), p.Int(2), p.Int(3), p.Int(4), p.Int(5)};
        const SunPosLocation where{p.Lreal(7), p.Lreal(6)};
        SunPosCoordinates sun{};
        sunpos(when, where, sun);
        p.ForceLreal(8, sun.azimuth);
        p.ForceLreal(9, sun.zenith);
    });
}
