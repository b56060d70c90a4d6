// Compares of INT, DINT and REAL operands, and the string instructions on NUL-terminated byte
// strings in the register image.
//
// Strings are read through checked ranges: a fixed count that would leave the image stops the
// program like any other reference outside it, and a string whose terminating zero is missing
// ends at the last byte of the image.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "ladder/logic_ops.h"

namespace {

// ---- Compares ----

// The INT compares replace the power flow; the wider ones can only clear it, so a rung that
// was already false stays false.
template <class Cmp>
LogicStep CompareInt()
{
    uint8_t* t = LStack_Entry(0);
    uint16_t a, b;
    if (!t || !WStack_Pop(b) || !WStack_Pop(a))
        return LogicStep::Stop;
    *t = Cmp {}(static_cast<int16_t>(a), static_cast<int16_t>(b)) ? 1 : 0;
    return LogicStep::Next;
}

template <class T, class Cmp>
LogicStep CompareWide()
{
    uint8_t* t = LStack_Entry(0);
    uint32_t a, b;
    if (!t || !WStack_Pop32(b) || !WStack_Pop32(a))
        return LogicStep::Stop;
    if (!Cmp {}(std::bit_cast<T>(a), std::bit_cast<T>(b)))
        *t = 0;
    return LogicStep::Next;
}

// ---- Strings ----

// The text of n bytes carried in the program right after the operands, padded to whole words.
bool Opd_Text(uint32_t n, const uint8_t*& text)
{
    const uint32_t words = (n + 1) / 2;
    if (logic_words - logic_ip < words) {
        logic_ip = logic_words;  // as if read word by word up to the end of the program
        return false;
    }
    text = logic_program + 2 * static_cast<size_t>(logic_ip);
    logic_ip += words;
    return true;
}

// Bytes from byte to the end of the image: the most a string starting there can use.
constexpr size_t ImgTail(uint32_t byte) { return PLC_REG_SIZE - byte; }

size_t ImgStrLen(uint32_t byte)
{
    const uint8_t* s = plc_reg + byte;
    const void* nul = std::memchr(s, 0, ImgTail(byte));
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - s) : ImgTail(byte);
}

constexpr bool IsCSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal text as the controller's 32-bit strtol reads it, whatever the host's long is:
// leading white space, an optional sign, digits; out-of-range values saturate.
int32_t ParseInt32(uint32_t byte)
{
    const uint8_t* s = plc_reg + byte;
    const size_t n = ImgTail(byte);
    size_t i = 0;
    while (i < n && IsCSpace(s[i]))
        ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    constexpr int64_t MAG_LIMIT = int64_t {INT32_MAX} + 1;  // the magnitude of INT32_MIN
    int64_t mag = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
        mag = std::min(mag * 10 + (s[i] - '0'), MAG_LIMIT);
    if (neg)
        return static_cast<int32_t>(-mag);
    return static_cast<int32_t>(std::min<int64_t>(mag, INT32_MAX));
}

// A double beyond the largest float by half a unit or more rounds to infinity; the explicit
// test keeps the narrowing defined for every input.
float ToReal(double d)
{
    constexpr double FLT_ROUNDS_TO_INF = 0x1.ffffffp127;
    if (std::fabs(d) >= FLT_ROUNDS_TO_INF)
        return static_cast<float>(std::copysign(HUGE_VAL, d));
    return static_cast<float>(d);
}

float ParseReal(uint32_t byte)
{
    const char* s = reinterpret_cast<const char*>(plc_reg + byte);
    const size_t n = ImgTail(byte);
    if (std::memchr(s, 0, n))
        return ToReal(std::strtod(s, nullptr));
    // No zero byte before the end of the image: strtod may not run past it, so it gets a
    // terminated copy, cut at a length that no number written by a program reaches.
    size_t i = 0;
    while (i < n && IsCSpace(static_cast<uint8_t>(s[i])))
        ++i;
    char copy[64] = {};
    std::memcpy(copy, s + i, std::min(n - i, sizeof copy - 1));
    return ToReal(std::strtod(copy, nullptr));
}

// ---- Number to text ----

constexpr uint32_t FORMAT_BYTES = 20;
constexpr size_t WORK_BYTES = 40;              // the instruction's work buffer
constexpr size_t TEXT_MAX = WORK_BYTES - 1;    // characters it holds besides the zero byte
constexpr uint16_t DECIMALS_MAX = TEXT_MAX - 2;  // "0." and the digits still fit

enum class Kind : uint16_t { Uint16 = 0, Int32 = 1, Real = 2 };
enum class Size : uint8_t { Plain, Short, Char, Long };

// The format of the program, checked: literal text around exactly one conversion of the
// value. Flags, width and precision are copied into spec; the length modifier is applied to
// the value before formatting, so no program text decides what printf reads.
struct ValueFormat {
    char prefix[FORMAT_BYTES] {};
    size_t prefix_len = 0;
    char suffix[FORMAT_BYTES] {};
    size_t suffix_len = 0;
    char spec[FORMAT_BYTES + 1] {};  // '%', flags, width, '.', precision, conversion
    char conv = 0;
    Size size = Size::Plain;
};

constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsFlag(uint8_t c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
constexpr bool IsSignedConv(char c) { return c == 'd' || c == 'i'; }
constexpr bool IsIntConv(char c) { return IsSignedConv(c) || c == 'u' || c == 'o' || c == 'x' || c == 'X'; }
constexpr bool IsRealConv(char c)
{
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G';
}

// Digits of a width or precision; a number the work buffer could never hold is refused before
// it can grow.
bool ParseBound(const uint8_t*& p, const uint8_t* end, char* spec, size_t& spec_len)
{
    uint32_t v = 0;
    for (; p < end && IsDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > TEXT_MAX)
            return false;
        spec[spec_len++] = static_cast<char>(*p);
    }
    return true;
}

// Integer conversions d i u o x X (with h, hh or l) for the integer kinds, f F e E g G (with l)
// for the REAL, and %% as literal text. Anything else, a second conversion, a '*' for the width
// or precision, or a format without its zero byte inside the 20 bytes is refused.
bool ParseFormat(const uint8_t* text, Kind kind, ValueFormat& f)
{
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, FORMAT_BYTES));
    if (!end)
        return false;
    bool have_value = false;
    for (const uint8_t* p = text; p < end;) {
        char* lit = have_value ? f.suffix : f.prefix;
        size_t& lit_len = have_value ? f.suffix_len : f.prefix_len;
        if (*p != '%') {
            lit[lit_len++] = static_cast<char>(*p++);
            continue;
        }
        ++p;
        if (p < end && *p == '%') {
            lit[lit_len++] = '%';
            ++p;
            continue;
        }
        if (have_value)
            return false;
        have_value = true;
        size_t n = 0;
        f.spec[n++] = '%';
        while (p < end && IsFlag(*p))
            f.spec[n++] = static_cast<char>(*p++);
        if (!ParseBound(p, end, f.spec, n))
            return false;
        if (p < end && *p == '.') {
            f.spec[n++] = '.';
            ++p;
            if (!ParseBound(p, end, f.spec, n))
                return false;
        }
        if (p < end && *p == 'h') {
            ++p;
            f.size = Size::Short;
            if (p < end && *p == 'h') {
                ++p;
                f.size = Size::Char;
            }
        } else if (p < end && *p == 'l') {
            ++p;
            f.size = Size::Long;
        }
        if (p == end)
            return false;
        const char c = static_cast<char>(*p++);
        const bool fits = kind == Kind::Real ? IsRealConv(c) && (f.size == Size::Plain || f.size == Size::Long)
                                             : IsIntConv(c);
        if (!fits)
            return false;
        f.conv = c;
        f.spec[n++] = c;
        f.spec[n] = 0;
    }
    return have_value;
}

static_assert(sizeof(int) == 4, "the value is passed as the controller's 32-bit int");

// snprintf's count of the characters the value takes; out keeps at most TEXT_MAX of them.
int FormatValue(const ValueFormat& f, Kind kind, uint32_t raw, char (&out)[WORK_BYTES])
{
    if (kind == Kind::Real)
        return std::snprintf(out, sizeof out, f.spec, static_cast<double>(std::bit_cast<float>(raw)));
    if (IsSignedConv(f.conv)) {
        const int32_t v = f.size == Size::Char    ? static_cast<int8_t>(raw)
                          : f.size == Size::Short ? static_cast<int16_t>(raw)
                                                  : static_cast<int32_t>(raw);
        return std::snprintf(out, sizeof out, f.spec, static_cast<int>(v));
    }
    const uint32_t v = f.size == Size::Char    ? static_cast<uint8_t>(raw)
                       : f.size == Size::Short ? static_cast<uint16_t>(raw)
                                               : raw;
    return std::snprintf(out, sizeof out, f.spec, static_cast<unsigned>(v));
}

// The text of the format with the value, cut at TEXT_MAX characters; false when it was cut.
bool ComposeText(const ValueFormat& f, Kind kind, uint32_t raw, char* text, size_t& len)
{
    char value[WORK_BYTES];
    const int produced = FormatValue(f, kind, raw, value);
    bool whole = produced >= 0 && static_cast<size_t>(produced) <= TEXT_MAX;
    len = 0;
    const auto put = [&](const char* s, size_t n) {
        const size_t k = std::min(n, TEXT_MAX - len);
        std::memcpy(text + len, s, k);
        len += k;
        whole = whole && k == n;
    };
    put(f.prefix, f.prefix_len);
    put(value, produced < 0 ? 0 : std::min(static_cast<size_t>(produced), TEXT_MAX));
    put(f.suffix, f.suffix_len);
    return whole;
}

// The decimal point goes in as text: the integer's last digits become the fraction, and a
// value with fewer digits than decimals is filled out to "0.00..".
void PlacePoint(char* text, size_t& len, size_t decimals)
{
    if (decimals == 0)
        return;
    if (decimals < len) {
        std::memmove(text + len - decimals + 1, text + len - decimals, decimals);
        text[len - decimals] = '.';
        ++len;
        return;
    }
    const size_t zeros = decimals - len;
    std::memmove(text + 2 + zeros, text, len);
    std::memset(text + 2, '0', zeros);
    text[0] = '0';
    text[1] = '.';
    len = decimals + 2;
}

constexpr bool IsInvalidReal(uint32_t raw) { return (raw & 0x7F800000u) == 0x7F800000u; }

// A text the instruction cannot produce is reported on the power flow like one cut by the
// width. NUM_TO_STR also runs on rungs that left no power flow; there is then nothing to report.
void ReportCut() { (void)LStack_SetTop(0); }

}  // namespace

LogicStep Op_EqI() { return CompareInt<std::equal_to<>>(); }
LogicStep Op_NeI() { return CompareInt<std::not_equal_to<>>(); }
LogicStep Op_LtI() { return CompareInt<std::less<>>(); }
LogicStep Op_GtI() { return CompareInt<std::greater<>>(); }
LogicStep Op_LeI() { return CompareInt<std::less_equal<>>(); }
LogicStep Op_GeI() { return CompareInt<std::greater_equal<>>(); }
LogicStep Op_EqD() { return CompareWide<int32_t, std::equal_to<>>(); }
LogicStep Op_NeD() { return CompareWide<int32_t, std::not_equal_to<>>(); }
LogicStep Op_LtD() { return CompareWide<int32_t, std::less<>>(); }
LogicStep Op_GtD() { return CompareWide<int32_t, std::greater<>>(); }
LogicStep Op_LeD() { return CompareWide<int32_t, std::less_equal<>>(); }
LogicStep Op_GeD() { return CompareWide<int32_t, std::greater_equal<>>(); }
// IEEE 754 order: every ordered compare with a NaN is false and != is true.
LogicStep Op_EqR() { return CompareWide<float, std::equal_to<>>(); }
LogicStep Op_NeR() { return CompareWide<float, std::not_equal_to<>>(); }
LogicStep Op_LtR() { return CompareWide<float, std::less<>>(); }
LogicStep Op_GtR() { return CompareWide<float, std::greater<>>(); }
LogicStep Op_LeR() { return CompareWide<float, std::less_equal<>>(); }
LogicStep Op_GeR() { return CompareWide<float, std::greater_equal<>>(); }

// The string compares clear the power flow without popping it; equal bytes leave it as it is.
LogicStep Op_StrEq()
{
    uint16_t n;
    uint32_t x, y;
    if (!Opd_Imm16(n) || !Opd_Byte(x, n) || !Opd_Byte(y, n))
        return LogicStep::Stop;
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    if (std::memcmp(plc_reg + x, plc_reg + y, n) != 0)
        *t = 0;
    return LogicStep::Next;
}

LogicStep Op_StrEqText()
{
    uint16_t n;
    uint32_t x;
    const uint8_t* text;
    if (!Opd_Imm16(n) || !Opd_Byte(x, n) || !Opd_Text(n, text))
        return LogicStep::Stop;
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    if (std::memcmp(plc_reg + x, text, n) != 0)
        *t = 0;
    return LogicStep::Next;
}

// Source and destination may overlap: both name bytes of the same image.
LogicStep Op_StrCopy()
{
    uint16_t n;
    uint32_t dst, src;
    if (!Opd_Imm16(n) || !Opd_Byte(dst, n) || !Opd_Byte(src, n))
        return LogicStep::Stop;
    std::memmove(plc_reg + dst, plc_reg + src, n);
    return LogicStep::Next;
}

LogicStep Op_StrCopyText()
{
    uint16_t n;
    uint32_t dst;
    const uint8_t* text;
    if (!Opd_Imm16(n) || !Opd_Byte(dst, n) || !Opd_Text(n, text))
        return LogicStep::Stop;
    std::memcpy(plc_reg + dst, text, n);
    return LogicStep::Next;
}

// The kind word comes last, so the destination's size is known only after all operands.
LogicStep Op_StrToNum()
{
    uint32_t dst_ref, src;
    uint16_t kind;
    if (!Opd_Ref(dst_ref, Esc::Yes) || !Opd_Byte(src) || !Opd_Imm16(kind))
        return LogicStep::Stop;
    if (kind > static_cast<uint16_t>(Kind::Real))
        return LogicStep::Next;
    uint32_t dst;
    if (!Ref_Word(dst_ref, kind == static_cast<uint16_t>(Kind::Uint16) ? 1 : 2, dst))
        return LogicStep::Stop;
    switch (static_cast<Kind>(kind)) {
    case Kind::Uint16:
        Reg_SetWord(dst, static_cast<uint16_t>(ParseInt32(src)));
        break;
    case Kind::Int32:
        Img_SetDword(dst, static_cast<uint32_t>(ParseInt32(src)));
        break;
    case Kind::Real:
        Img_SetDword(dst, std::bit_cast<uint32_t>(ParseReal(src)));
        break;
    }
    return LogicStep::Next;
}

// A format, kind, width or decimals the 40-byte work buffer cannot serve is refused like an
// invalid REAL: the power flow is cleared and nothing is written.
LogicStep Op_NumToStr()
{
    uint32_t dst_ref, src_ref;
    uint16_t kind_word, decimals, width;
    const uint8_t* format;
    if (!Opd_Ref(dst_ref, Esc::Yes) || !Opd_Ref(src_ref, Esc::Yes) || !Opd_Imm16(kind_word) ||
        !Opd_Imm16(decimals) || !Opd_Imm16(width) || !Opd_Text(FORMAT_BYTES, format))
        return LogicStep::Stop;
    uint32_t dst, src;
    if (!Ref_Byte(dst_ref, 1, dst) || !Ref_Word(src_ref, 1, src))
        return LogicStep::Stop;

    const auto kind = static_cast<Kind>(kind_word);
    ValueFormat f;
    if (kind_word > static_cast<uint16_t>(Kind::Real) || decimals > DECIMALS_MAX || width > TEXT_MAX ||
        !ParseFormat(format, kind, f)) {
        ReportCut();
        return LogicStep::Next;
    }
    if (kind != Kind::Uint16 && !Ref_Word(src_ref, 2, src))
        return LogicStep::Stop;
    const uint32_t raw = kind == Kind::Uint16 ? Reg_Word(src) : Img_Dword(src);
    if (kind == Kind::Real && IsInvalidReal(raw)) {
        ReportCut();
        return LogicStep::Next;
    }

    char text[WORK_BYTES + 1] = {};  // the point may make TEXT_MAX + 1 characters
    size_t len;
    bool whole = ComposeText(f, kind, raw, text, len);
    PlacePoint(text, len, decimals);
    // A leading zero that is the only character too many gives way, so ".005" fits width 4;
    // it goes before the buffer's cut, which would otherwise take a digit instead.
    if (len == static_cast<size_t>(width) + 1 && text[0] == '0')
        std::memmove(text, text + 1, --len);
    if (len > TEXT_MAX) {
        len = TEXT_MAX;
        whole = false;
    }
    const size_t n = std::min<size_t>(width, len);
    if (!Ref_Byte(dst_ref, static_cast<uint32_t>(n) + 1, dst))
        return LogicStep::Stop;
    if (!whole || width < len)
        ReportCut();
    std::memcpy(plc_reg + dst, text, n);
    plc_reg[dst + n] = 0;
    return LogicStep::Next;
}

LogicStep Op_StrLen()
{
    uint32_t dst, src;
    if (!Opd_Word(dst) || !Opd_Byte(src))
        return LogicStep::Stop;
    Reg_SetWord(dst, static_cast<uint16_t>(ImgStrLen(src)));
    return LogicStep::Next;
}
