// Schedule contacts over a table of clock values: time-of-day windows across midnight, weekday,
// day, month and year masks across year ends, in both reference modes; and the IEC forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/plc_regs.h"
#include "ladder/ladder_test_util.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/schedule.h"

namespace {

using laddertest::Prog;
using laddertest::Ref;
using laddertest::Scan;
using laddertest::Words;

// Contact states put ahead of an instruction to set the power flowing into it; Run(w, OFF) and
// Run(w, ON) below use them.
constexpr uint16_t ON = laddertest::CONTACT_ON, OFF = laddertest::CONTACT_OFF;
// Each register form is the immediate form plus one, so the mask test builds the register opcode
// as k.op + 1.
constexpr uint16_t TIME = 370, DOW_IMM = 372, DOW_REG = 373, DOM_IMM = 374, DOM_REG = 375, MONTH_IMM = 376,
                   MONTH_REG = 377, YEAR_IMM = 378, YEAR_REG = 379;
// R(n) is the reference word for register n, 16 apart from 0x8000; for example R(10) = 0x8000 + 16
// * 9 = 0x8090.
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
// RW(n) is register n's word in the image, so Reg_SetWord(RW(10), ...) fills what Ref(R(10))
// reads; RW(1) is word 1984.
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }

struct Clock {
    uint16_t year, month, day, hour, minute, dow;  // dow 1 = Sunday .. 7
};

// Writes the clock into system registers 44 to 50, seconds first; the instructions and the
// T5Schedule_ calls below read these words.
void SetClock(const Clock& c)
{
    SR_Put(44, 30);  // seconds are ignored
    SR_Put(45, c.minute);
    SR_Put(46, c.hour);
    SR_Put(47, c.day);
    SR_Put(48, c.month);
    SR_Put(49, c.year);
    SR_Put(50, c.dow);
}

class Schedule : public laddertest::ModeFixture {
protected:
    // Answers the first stack entry, the contact's result; -1 only if the stack came back empty,
    // so a failed size check never indexes s[0].
    int Open(const Words& instruction)
    {
        const std::vector<uint8_t> s = Run(instruction);
        EXPECT_EQ(s.size(), 2u);
        return s.empty() ? -1 : s[0];
    }
    // Time-of-day operands: each a number below 1024, or a register holding it.
    Words TimeOfDay(uint32_t sh, uint32_t sm, uint32_t eh, uint32_t em)
    {
        // Each bound goes through Ref, so one builder serves literal hours and minutes and
        // register references such as R(1).
        return Prog({{TIME}, Ref(sh), Ref(sm), Ref(eh), Ref(em)});
    }
};

TEST_P(Schedule, TimeOfDayWindows)
{
    struct Case {
        uint16_t sh, sm, eh, em, hour, minute;
        int open;
    };
    // The window is [start, end), wrapping when start is after end: with 22:00 to 06:00, 05:59 is
    // open and 06:00 closed.
    const Case cases[] = {
        // 22:00 to 06:00 wraps past midnight.
        {22, 0, 6, 0, 23, 59, 1}, {22, 0, 6, 0, 0, 0, 1}, {22, 0, 6, 0, 5, 59, 1},
        {22, 0, 6, 0, 6, 0, 0}, {22, 0, 6, 0, 21, 59, 0}, {22, 0, 6, 0, 22, 0, 1},
        // An ordinary window includes its start, not its end.
        {8, 30, 17, 15, 8, 29, 0}, {8, 30, 17, 15, 8, 30, 1}, {8, 30, 17, 15, 17, 14, 1}, {8, 30, 17, 15, 17, 15, 0},
        // Equal bounds: never open; the whole day less the last minute.
        {8, 0, 8, 0, 8, 0, 0}, {8, 0, 8, 0, 12, 0, 0}, {0, 0, 23, 59, 23, 59, 0}, {0, 0, 23, 59, 23, 58, 1},
        {0, 0, 23, 59, 0, 0, 1},
        // Out-of-range bounds close the contact.
        {8, 60, 17, 0, 12, 0, 0}, {24, 0, 6, 0, 23, 0, 0}, {8, 0, 17, 60, 12, 0, 0},
    };
    for (const Case& k : cases) {
        // Only hour and minute vary; the same case also goes to T5Schedule_TimeOfDay, so the
        // contact and the IEC form must agree.
        SetClock({2024, 5, 17, k.hour, k.minute, 6});
        EXPECT_EQ(Open(TimeOfDay(k.sh, k.sm, k.eh, k.em)), k.open)
            << k.sh << ":" << k.sm << "-" << k.eh << ":" << k.em << " at " << k.hour << ":" << k.minute;
        EXPECT_EQ(T5Schedule_TimeOfDay(k.sh, k.sm, k.eh, k.em), k.open);
    }
    // Bounds from registers, one of them holding -1 (a large unsigned number).
    Reg_SetWord(RW(1), 22);
    Reg_SetWord(RW(2), 6);
    SetClock({2024, 5, 17, 23, 0, 6});
    EXPECT_EQ(Open(TimeOfDay(R(1), 0, R(2), 0)), 1);
    // 0xFFFF read as an hour is 65535, out of range, so a window that was open at 23:00 now
    // closes.
    Reg_SetWord(RW(1), 0xFFFF);
    EXPECT_EQ(Open(TimeOfDay(R(1), 0, R(2), 0)), 0);
}

TEST_P(Schedule, WeekdayDayAndMonthMasks)
{
    // A table of clock values across a year end: 2023-12-31 23:59 (Sunday) and the minute after.
    const Clock eve {2023, 12, 31, 23, 59, 1}, new_year {2024, 1, 1, 0, 0, 2};
    struct Case {
        Clock clock;
        uint16_t op;
        uint32_t mask;
        int open;
    };
    // Bit n-1 stands for weekday, day or month n; 0x40000000 is bit 30, day 31. A mask holding
    // only a bit past the last valid one (128, 0x80000000, 4096) closes.
    const Case cases[] = {
        {eve, DOW_IMM, 127, 1},          {new_year, DOW_IMM, 127, 1},
        {eve, DOW_IMM, 128, 0},          {eve, DOW_IMM, 0x01, 1},   // Sunday
        {new_year, DOW_IMM, 0x01, 0},    {new_year, DOW_IMM, 0x02, 1},
        {eve, DOM_IMM, 0x7FFFFFFF, 1},   {new_year, DOM_IMM, 0x7FFFFFFF, 1},
        {eve, DOM_IMM, 0x80000000, 0},   {eve, DOM_IMM, 0x40000000, 1},  // day 31
        {new_year, DOM_IMM, 0x40000000, 0}, {new_year, DOM_IMM, 0x00000001, 1},
        {eve, MONTH_IMM, 0x800, 1},      {new_year, MONTH_IMM, 0x800, 0},  // December
        {new_year, MONTH_IMM, 0x001, 1}, {eve, MONTH_IMM, 4095, 1},
        {eve, MONTH_IMM, 4096, 0},
    };
    for (const Case& k : cases) {
        SetClock(k.clock);
        // The day-of-month mask has 32 bits, so its immediate form carries two words, low word
        // first.
        Words imm = k.op == DOM_IMM ? Words {k.op, static_cast<uint16_t>(k.mask), static_cast<uint16_t>(k.mask >> 16)}
                                    : Words {k.op, static_cast<uint16_t>(k.mask)};
        EXPECT_EQ(Open(imm), k.open) << k.op << " " << k.mask << " on " << k.clock.year;
        // The register forms read the same mask from R10 (R10-R11 for the day of month).
        Reg_SetWord(RW(10), static_cast<uint16_t>(k.mask));
        Reg_SetWord(RW(11), static_cast<uint16_t>(k.mask >> 16));
        EXPECT_EQ(Open(Prog({{static_cast<uint16_t>(k.op + 1)}, Ref(R(10))})), k.open) << k.op + 1 << " " << k.mask;
    }
    // Clock words outside their ranges pass nothing.
    SetClock({2024, 13, 0, 12, 0, 8});
    EXPECT_EQ(Open({DOW_IMM, 0x7F}), 0);
    EXPECT_EQ(Open({DOM_IMM, 0xFFFF, 0x7FFF}), 0);
    EXPECT_EQ(Open({MONTH_IMM, 0xFFF}), 0);
}

TEST_P(Schedule, YearRanges)
{
    struct Case {
        uint16_t year, start, end;
        int open;
    };
    // Open when start <= year <= end; bounds outside 2000..2100 (1999, 2101) close, as does start
    // after end.
    const Case cases[] = {
        {2000, 2000, 2100, 1}, {2100, 2000, 2100, 1}, {2050, 1999, 2050, 0}, {2050, 2000, 2101, 0},
        {2023, 2024, 2024, 0}, {2024, 2024, 2024, 1}, {2025, 2024, 2024, 0}, {2030, 2040, 2020, 0},
    };
    for (const Case& k : cases) {
        SetClock({k.year, 1, 1, 0, 0, 1});
        EXPECT_EQ(Open({YEAR_IMM, k.start, k.end}), k.open) << k.year << " in " << k.start << "-" << k.end;
        Reg_SetWord(RW(20), k.start);
        Reg_SetWord(RW(21), k.end);
        EXPECT_EQ(Open(Prog({{YEAR_REG}, Ref(R(20))})), k.open);
        const uint16_t years[2] = {k.start, k.end};
        // The IEC form takes start and end as a two-word array, as the register form reads them
        // from R20 and R21.
        EXPECT_EQ(T5Schedule_Year(years), k.open);
    }
}

TEST_P(Schedule, PowerOffGivesZeroAndStepsPastEveryOperand)
{
    SetClock({2024, 6, 1, 12, 0, 7});
    Reg_SetWord(RW(10), 0x7F);
    Reg_SetWord(RW(11), 0x7FFF);
    // One instruction of each kind, each with every operand it needs, so stepping past operands is
    // checked for all of them.
    const Words all[] = {
        TimeOfDay(0, 0, 23, 0),
        {DOW_IMM, 0x7F},
        Prog({{DOW_REG}, Ref(R(10))}),
        {DOM_IMM, 0xFFFF, 0x7FFF},
        Prog({{DOM_REG}, Ref(R(10))}),
        {MONTH_IMM, 0xFFF},
        Prog({{MONTH_REG}, Ref(R(10))}),
        {YEAR_IMM, 2000, 2100},
        Prog({{YEAR_REG}, Ref(R(30))}),
    };
    Reg_SetWord(RW(30), 2000);
    Reg_SetWord(RW(31), 2100);
    for (const Words& w : all) {
        // Off gives 0 whatever the clock; on, every window and mask here covers Saturday 1 June
        // 2024 at 12:00, so each gives 1.
        EXPECT_EQ(Run(w, OFF), (std::vector<uint8_t> {0, 0xFF})) << w[0];
        EXPECT_EQ(Run(w, ON), (std::vector<uint8_t> {1, 0xFF})) << w[0];
    }
}

TEST_P(Schedule, OperandsPastTheProgramStop)
{
    // Each instruction lacks an operand word; the scan stops and answers 3, the program's length.
    EXPECT_EQ(Scan({ON, YEAR_IMM, 2000}), 3);
    EXPECT_EQ(Scan({ON, DOM_IMM, 1}), 3);
}

INSTANTIATE_TEST_SUITE_P(RefMode, Schedule, ::testing::Values(uint8_t {1}, uint8_t {0}));

TEST(ScheduleIec, MasksAndBounds)
{
    // Day 31 of December, a Saturday (weekday 7).
    SR_Put(47, 31);
    SR_Put(48, 12);
    SR_Put(50, 7);
    // 0x40 is bit 6, Saturday; adding bit 7, past the last weekday, closes.
    EXPECT_EQ(T5Schedule_DayOfWeek(0x40), 1);
    EXPECT_EQ(T5Schedule_DayOfWeek(0x80 | 0x40), 0);
    // A mask with its top bit set is negative as int32_t and closes.
    EXPECT_EQ(T5Schedule_DayOfMonth(static_cast<int32_t>(0xC0000000u)), 0);  // negative
    EXPECT_EQ(T5Schedule_DayOfMonth(0x40000000), 1);
    EXPECT_EQ(T5Schedule_MonthOfYear(0x800), 1);
    // 0x1800 adds bit 12, past December, so the December bit alone no longer opens.
    EXPECT_EQ(T5Schedule_MonthOfYear(0x1800), 0);
    // A 32-bit start hour of 0xFFFFFFFF is out of range and closes.
    EXPECT_EQ(T5Schedule_TimeOfDay(0xFFFFFFFFu, 0, 6, 0), 0);
}

}  // namespace
