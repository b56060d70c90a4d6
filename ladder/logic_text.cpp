/*
 * Parses a program's numeric format into literal prefix, one printf conversion and literal suffix,
 * then uses it to turn a raw 32-bit value into bounded text. It also places a decimal point among
 * formatted digits, drops a spare leading zero, and reads integers and REALs back from byte text
 * of known length. NumFormat_Parse must fill a NumFormat before NumFormat_Compose reads its
 * prefix, spec, conv, size and suffix. Composing and point placement keep what fits in the
 * caller's buffer and return false when text was cut.
 */
#include "ladder/logic_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The characters C's isspace accepts in the "C" locale (space, and 9 to 13), tested without
// depending on the current locale.
constexpr bool IsCSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsFlag(uint8_t c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
constexpr bool IsSignedConv(char c) { return c == 'd' || c == 'i'; }
constexpr bool IsIntConv(char c) { return IsSignedConv(c) || c == 'u' || c == 'o' || c == 'x' || c == 'X'; }
// Fixed, exponent and general forms only; any other letter refuses a REAL format.
constexpr bool IsRealConv(char c)
{
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G';
}

// Digits of a width or precision; a number the work buffer could never hold is refused before
// it can grow.
bool ParseBound(const uint8_t*& p, const uint8_t* end, size_t bound_max, char* spec, size_t& spec_len)
{
    // Each digit is checked as it is added, so with bound_max 10 the text "12" is refused on
    // reaching 12, and v never grows past ten times bound_max plus 9.
    size_t v = 0;
    for (; p < end && IsDigit(*p); ++p) {
        v = v * 10 + (*p - '0');
        if (v > bound_max)
            return false;
        // Every character written to spec was read from the format, so spec's 21 bytes hold at
        // most the 19 characters before the zero byte plus its terminator.
        spec[spec_len++] = static_cast<char>(*p);
    }
    return true;
}

static_assert(sizeof(int) == 4, "the value is passed as the controller's 32-bit int");

// snprintf's count of the characters the value takes; out keeps at most cap - 1 of them.
int FormatValue(const NumFormat& f, NumKind kind, uint32_t raw, char* out, size_t cap)
{
    // The REAL's bit pattern is read as a float and widened to the double that the f, e and g
    // conversions read.
    if (kind == NumKind::Real)
        return std::snprintf(out, cap, f.spec, static_cast<double>(std::bit_cast<float>(raw)));
    // The size decides which low bits are sign-extended: raw 0xFF gives -1 with hh, but 255 with h
    // or no size.
    if (IsSignedConv(f.conv)) {
        const int32_t v = f.size == NumSize::Char    ? static_cast<int8_t>(raw)
                          : f.size == NumSize::Short ? static_cast<int16_t>(raw)
                                                     : static_cast<int32_t>(raw);
        return std::snprintf(out, cap, f.spec, static_cast<int>(v));
    }
    // Unsigned values are masked the same way: raw 0x12345 prints as 0x45 with hh and 0x2345 with
    // h.
    const uint32_t v = f.size == NumSize::Char    ? static_cast<uint8_t>(raw)
                       : f.size == NumSize::Short ? static_cast<uint16_t>(raw)
                                                  : raw;
    return std::snprintf(out, cap, f.spec, static_cast<unsigned>(v));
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

}  // namespace

bool NumFormat_Parse(const uint8_t* text, NumKind kind, size_t bound_max, NumFormat& f)
{
    // The format must end within its 20 bytes; end marks that zero byte and nothing past it is
    // read.
    const auto* end = static_cast<const uint8_t*>(std::memchr(text, 0, NUM_FORMAT_BYTES));
    if (!end)
        return false;
    bool have_value = false;
    // prefix_len and suffix_len are appended to, and size is set only when h, hh or l appears, so
    // f must start as a fresh NumFormat; on false it keeps whatever was read so far.
    for (const uint8_t* p = text; p < end;) {
        char* lit = have_value ? f.suffix : f.prefix;
        size_t& lit_len = have_value ? f.suffix_len : f.prefix_len;
        if (*p != '%') {
            lit[lit_len++] = static_cast<char>(*p++);
            continue;
        }
        ++p;
        // %% becomes one '%' in the literal on whichever side of the conversion it stands.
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
        if (!ParseBound(p, end, bound_max, f.spec, n))
            return false;
        // A '.' without digits passes and stays in spec, which printf takes as precision zero.
        if (p < end && *p == '.') {
            f.spec[n++] = '.';
            ++p;
            if (!ParseBound(p, end, bound_max, f.spec, n))
                return false;
        }
        // In "ll" the second 'l' is taken as the conversion letter, which no kind accepts.
        if (p < end && *p == 'h') {
            ++p;
            f.size = NumSize::Short;
            if (p < end && *p == 'h') {
                ++p;
                f.size = NumSize::Char;
            }
        } else if (p < end && *p == 'l') {
            ++p;
            f.size = NumSize::Long;
        }
        // A '%' at the very end, or a format that ends after its size letters, has no conversion
        // letter.
        if (p == end)
            return false;
        const char c = static_cast<char>(*p++);
        // A REAL takes no h or hh; the integer conversions take any size.
        const bool fits = kind == NumKind::Real
                              ? IsRealConv(c) && (f.size == NumSize::Plain || f.size == NumSize::Long)
                              : IsIntConv(c);
        if (!fits)
            return false;
        f.conv = c;
        f.spec[n++] = c;
        f.spec[n] = 0;
    }
    // A format of literals only, or an empty one, has no conversion and is refused.
    return have_value;
}

bool NumFormat_Compose(const NumFormat& f, NumKind kind, uint32_t raw, char* text, size_t cap, size_t& len)
{
    len = 0;
    // Below 2 there is no room for a character; above the maximum, cap would exceed the value
    // buffer below.
    if (cap < 2 || cap > NUM_TEXT_CAP_MAX)
        return false;
    const size_t text_max = cap - 1;
    char value[NUM_TEXT_CAP_MAX];
    // snprintf keeps at most cap - 1 characters in value but returns the full count, which is how
    // a cut value is detected.
    const int produced = FormatValue(f, kind, raw, value, cap);
    bool whole = produced >= 0 && static_cast<size_t>(produced) <= text_max;
    // Appends what still fits: cap 6 with prefix "T=" and value "1234" keeps "T=123", len 5, and
    // the result is false.
    const auto put = [&](const char* s, size_t n) {
        const size_t k = std::min(n, text_max - len);
        std::memcpy(text + len, s, k);
        len += k;
        whole = whole && k == n;
    };
    put(f.prefix, f.prefix_len);
    // A negative count is a formatting error and adds nothing; a larger count is clipped to what
    // value actually holds.
    put(value, produced < 0 ? 0 : std::min(static_cast<size_t>(produced), text_max));
    put(f.suffix, f.suffix_len);
    return whole;
}

namespace {

// Where the number begins: the blanks a width pads with and the sign stay in front of it, so the
// point and the zeros it needs go between the sign and the digits.
size_t NumberStart(const char* text, size_t len)
{
    size_t i = 0;
    while (i < len && text[i] == ' ')
        ++i;
    if (i < len && (text[i] == '-' || text[i] == '+'))
        ++i;
    return i;
}

}  // namespace

bool Text_PlacePoint(char* text, size_t cap, size_t& len, size_t decimals)
{
    if (decimals == 0)
        return true;
    const size_t head = NumberStart(text, len);
    const char* digits = text + head;
    const size_t n = len - head;
    char out[NUM_TEXT_CAP_MAX + 1];
    // A cap larger than the local buffer is clamped to its size.
    const size_t out_max = std::min(cap, sizeof out);
    size_t k = 0;
    bool whole = true;
    const auto put = [&](const char* s, size_t count) {
        const size_t fit = std::min(count, out_max - k);
        std::memcpy(out + k, s, fit);
        k += fit;
        whole = whole && fit == count;
    };
    const auto put_zeros = [&](size_t count) {
        for (size_t i = 0; i < count; ++i)
            put("0", 1);
    };
    put(text, head);
    // "  1234" with 2 decimals keeps the blanks and gives "  12.34"; "123" with 3 decimals takes
    // the else branch and gives "0.123".
    if (decimals < n) {
        put(digits, n - decimals);
        put(".", 1);
        put(digits + n - decimals, decimals);
    } else {
        put("0.", 2);
        put_zeros(decimals - n);
        put(digits, n);
    }
    // The result is built apart and copied back only at the end, since it is longer than the input
    // and would overwrite digits still to be read; text must have room for cap characters.
    std::memcpy(text, out, k);
    len = k;
    return whole;
}

void Text_DropSpareZero(char* text, size_t& len, size_t max)
{
    const size_t at = NumberStart(text, len);
    // "-0.05" with max 4 becomes "-.05"; any other length, or a number not starting with '0', is
    // left alone.
    if (len == max + 1 && at < len && text[at] == '0') {
        std::memmove(text + at, text + at + 1, len - at - 1);
        --len;
    }
}

int32_t Text_ParseInt32(const uint8_t* s, size_t n)
{
    size_t i = 0;
    while (i < n && IsCSpace(s[i]))
        ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    constexpr int64_t MAG_LIMIT = int64_t {INT32_MAX} + 1;  // the magnitude of INT32_MIN
    int64_t mag = 0;
    // The magnitude is capped at 2^31 after each digit, so any count of digits stays within int64:
    // "99999999999" ends at 2147483648.
    for (; i < n && IsDigit(s[i]); ++i)
        mag = std::min(mag * 10 + (s[i] - '0'), MAG_LIMIT);
    // The capped magnitude negates to exactly INT32_MIN, and a positive one is clamped to
    // INT32_MAX; no digits give 0, and anything after the digits is ignored.
    if (neg)
        return static_cast<int32_t>(-mag);
    return static_cast<int32_t>(std::min<int64_t>(mag, INT32_MAX));
}

float Text_ParseReal(const uint8_t* s, size_t n)
{
    const char* c = reinterpret_cast<const char*>(s);
    // With a zero byte inside the n bytes, strtod stops there, so the text is read in place.
    if (std::memchr(c, 0, n))
        return ToReal(std::strtod(c, nullptr));
    // No zero byte within n: strtod may not run past it, so it gets a terminated copy, cut at a
    // length that no number written by a program reaches.
    size_t i = 0;
    // Leading blanks are skipped before copying so they do not use up the 63 characters the copy
    // keeps.
    while (i < n && IsCSpace(s[i]))
        ++i;
    // Zero-filled and given at most 63 bytes, so the copy always ends in a zero byte.
    char copy[64] = {};
    std::memcpy(copy, c + i, std::min(n - i, sizeof copy - 1));
    return ToReal(std::strtod(copy, nullptr));
}
