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

// Reads the operands with the interpreter's stream from *ip; the answer counts only when the
// instruction is powered, but the pointer always moves past every operand.
template <typename Read>
int Run(uint32_t* ip, uint8_t power, Read read)
{
    logic_ip = *ip;
    int r;
    if (!read(r))
        return SCHEDULE_BROKEN;
    *ip = logic_ip;
    return power ? r : 0;
}

bool RegDword(uint32_t& v)
{
    uint32_t word;
    if (!Opd_Word(word, 2))
        return false;
    v = Img_Dword(word);
    return true;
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
    return Run(ip, power, [](int& r) {
        uint16_t sh, sm, eh, em;
        if (!Opd_Value(sh) || !Opd_Value(sm) || !Opd_Value(eh) || !Opd_Value(em))
            return false;
        r = T5Schedule_TimeOfDay(sh, sm, eh, em);
        return true;
    });
}

int Schedule_DayOfWeekImm(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint16_t mask;
        if (!Opd_Imm16(mask))
            return false;
        r = T5Schedule_DayOfWeek(mask);
        return true;
    });
}

int Schedule_DayOfWeekReg(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint32_t word;
        if (!Opd_Word(word))
            return false;
        r = T5Schedule_DayOfWeek(Reg_Word(word));
        return true;
    });
}

int Schedule_DayOfMonthImm(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint32_t mask;
        if (!Opd_Imm32(mask))
            return false;
        r = T5Schedule_DayOfMonth(static_cast<int32_t>(mask));
        return true;
    });
}

int Schedule_DayOfMonthReg(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint32_t mask;
        if (!RegDword(mask))
            return false;
        r = T5Schedule_DayOfMonth(static_cast<int32_t>(mask));
        return true;
    });
}

int Schedule_MonthOfYearImm(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint16_t mask;
        if (!Opd_Imm16(mask))
            return false;
        r = T5Schedule_MonthOfYear(mask);
        return true;
    });
}

int Schedule_MonthOfYearReg(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint32_t word;
        if (!Opd_Word(word))
            return false;
        r = T5Schedule_MonthOfYear(Reg_Word(word));
        return true;
    });
}

int Schedule_YearImm(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint16_t years[2];
        if (!Opd_Imm16(years[0]) || !Opd_Imm16(years[1]))
            return false;
        r = T5Schedule_Year(years);
        return true;
    });
}

int Schedule_YearReg(uint32_t* ip, uint8_t power)
{
    return Run(ip, power, [](int& r) {
        uint32_t word;
        if (!Opd_Word(word, 2))
            return false;
        const uint16_t years[2] = {Reg_Word(word), Reg_Word(word + 1)};
        r = T5Schedule_Year(years);
        return true;
    });
}
