#include "ladder/schedule.h"

#include "ladder/logic_internal.h"

namespace {

// Clock words: SR44 second, SR45 minute, SR46 hour, SR47 day, SR48 month, SR49 year, SR50 day
// of week 1-7.
constexpr uint32_t SR_MINUTE = 45, SR_HOUR = 46, SR_DAY = 47, SR_MONTH = 48, SR_YEAR = 49, SR_DOW = 50;
constexpr uint32_t HOURS = 24, MINUTES = 60;
constexpr uint32_t DOW_MASKS = 128, MONTH_MASKS = 4096;
constexpr uint32_t FIRST_YEAR = 2000, LAST_YEAR = 2100;

// Bit (n - 1) of mask for n = 1..count, else 0.
int MaskBit(uint32_t mask, uint32_t n, uint32_t count) { return n >= 1 && n <= count ? (mask >> (n - 1)) & 1 : 0; }

// Operand readers of the mask and year forms: a raw immediate, or a register (pair).
bool ImmWord(uint32_t& v)
{
    uint16_t w;
    if (!Opd_Imm16(w))
        return false;
    v = w;
    return true;
}
bool RegWord(uint32_t& v)
{
    uint32_t word;
    if (!Opd_Word(word))
        return false;
    v = Reg_Word(word);
    return true;
}
bool ImmDword(uint32_t& v) { return Opd_Imm32(v); }
bool RegDword(uint32_t& v)
{
    uint32_t word;
    if (!Opd_Word(word, 2))
        return false;
    v = Img_Dword(word);
    return true;
}

int DayOfWeek(uint32_t v) { return T5Schedule_DayOfWeek(v); }
int DayOfMonth(uint32_t v) { return T5Schedule_DayOfMonth(static_cast<int32_t>(v)); }
int MonthOfYear(uint32_t v) { return T5Schedule_MonthOfYear(v); }
// Start year in the low half, end year in the high half, as two words or registers lie.
int Years(uint32_t v)
{
    const uint16_t years[2] = {static_cast<uint16_t>(v), static_cast<uint16_t>(v >> 16)};
    return T5Schedule_Year(years);
}

// Reads the operand with the interpreter's stream from *ip; the answer counts only when the
// instruction is powered, but the pointer always moves past every operand.
template <bool (*Read)(uint32_t&), int (*Test)(uint32_t)>
int Form(uint32_t* ip, uint8_t power)
{
    logic_ip = *ip;
    uint32_t v;
    if (!Read(v))
        return SCHEDULE_BROKEN;
    *ip = logic_ip;
    return power ? Test(v) : 0;
}

}  // namespace

int T5Schedule_TimeOfDay(uint32_t sh, uint32_t sm, uint32_t eh, uint32_t em)
{
    if (sh >= HOURS || eh >= HOURS || sm >= MINUTES || em >= MINUTES)
        return 0;
    const uint32_t now = uint32_t {SR(SR_HOUR)} * MINUTES + SR(SR_MINUTE);
    const uint32_t start = sh * MINUTES + sm, end = eh * MINUTES + em;
    if (start <= now && now < end)
        return 1;
    if (end < start)  // the window wraps past midnight
        return now < end || now >= start ? 1 : 0;
    return 0;
}

int T5Schedule_DayOfWeek(uint32_t mask) { return mask >= DOW_MASKS ? 0 : MaskBit(mask, SR(SR_DOW), 7); }

int T5Schedule_DayOfMonth(int32_t mask)
{
    return mask < 0 ? 0 : MaskBit(static_cast<uint32_t>(mask), SR(SR_DAY), 31);
}

int T5Schedule_MonthOfYear(uint32_t mask) { return mask >= MONTH_MASKS ? 0 : MaskBit(mask, SR(SR_MONTH), 12); }

int T5Schedule_Year(const uint16_t* years)
{
    const uint32_t start = years[0], end = years[1], now = SR(SR_YEAR);
    if (start < FIRST_YEAR || end > LAST_YEAR)
        return 0;
    return start <= now && now <= end ? 1 : 0;
}

int Schedule_TimeOfDay(uint32_t* ip, uint8_t power)
{
    logic_ip = *ip;
    uint16_t sh, sm, eh, em;
    if (!Opd_Value(sh) || !Opd_Value(sm) || !Opd_Value(eh) || !Opd_Value(em))
        return SCHEDULE_BROKEN;
    *ip = logic_ip;
    return power ? T5Schedule_TimeOfDay(sh, sm, eh, em) : 0;
}

int Schedule_DayOfWeekImm(uint32_t* ip, uint8_t power) { return Form<ImmWord, DayOfWeek>(ip, power); }
int Schedule_DayOfWeekReg(uint32_t* ip, uint8_t power) { return Form<RegWord, DayOfWeek>(ip, power); }
int Schedule_DayOfMonthImm(uint32_t* ip, uint8_t power) { return Form<ImmDword, DayOfMonth>(ip, power); }
int Schedule_DayOfMonthReg(uint32_t* ip, uint8_t power) { return Form<RegDword, DayOfMonth>(ip, power); }
int Schedule_MonthOfYearImm(uint32_t* ip, uint8_t power) { return Form<ImmWord, MonthOfYear>(ip, power); }
int Schedule_MonthOfYearReg(uint32_t* ip, uint8_t power) { return Form<RegWord, MonthOfYear>(ip, power); }
int Schedule_YearImm(uint32_t* ip, uint8_t power) { return Form<ImmDword, Years>(ip, power); }
int Schedule_YearReg(uint32_t* ip, uint8_t power) { return Form<RegDword, Years>(ip, power); }
