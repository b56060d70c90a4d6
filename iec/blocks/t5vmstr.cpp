/*
 * Implements the IEC STRING operations on records fetched by T5_String: reading, comparing and
 * searching text, building substrings and joins, converting between numbers and text, and copying
 * raw bytes between strings and arrays. Every string write goes through SetText, or through
 * DBForcePtr's own loop, and both clip to the record's max, set len and store a NUL after the
 * text. Operations that combine or cut text build the result in a WORK-sized stack buffer first,
 * so the destination may be one of the sources. A null record reads as empty text, and writing to
 * one does nothing.
 */
#include "iec/blocks/t5vmstr.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/util.h"
#include "iec/vm/t5tools.h"

namespace {

// len is a uint8_t, so each text holds at most 255 characters, and Cat's or Insert's joined 510 at
// most still fit.
constexpr size_t WORK = 512;  // longer than any two STRINGs together

// The record's text as a counted text: the length byte and the characters after it.
const uint8_t* Counted(const T5VMString* s) { return &s->len; }

// Copies n characters clipped to s->max, then sets len and the NUL, so text must have room for max
// + 1 bytes. memmove allows chars to lie inside s itself, as when Left or Mid reads and writes the
// same record. For example, with max 10 and n 15, ten characters are kept and text[10] becomes 0.
void SetText(T5VMString* s, const char* chars, size_t n)
{
    if (!s)
        return;
    if (n > s->max)
        n = s->max;
    std::memmove(s->text, chars, n);
    s->len = static_cast<uint8_t>(n);
    s->text[n] = 0;
}

// text must be NUL-terminated; its strlen is then clipped by SetText.
void SetSz(T5VmDb* db, uint32_t index, const char* text) { SetText(T5_String(db, index), text, std::strlen(text)); }

// ASCII letters only; bytes above 'z' and below 'a' pass unchanged.
uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

// A missing record reads as "", so the parsers built on this need no null check.
const char* Text(T5VmDb* db, uint32_t index)
{
    const T5VMString* s = T5_String(db, index);
    return s ? s->text : "";
}

uint32_t Len(const T5VMString* s) { return s ? s->len : 0; }

// A position or count clipped to 0..limit.
uint32_t Clip(int32_t v, uint32_t limit) { return v < 0 ? 0 : static_cast<uint32_t>(v) > limit ? limit : static_cast<uint32_t>(v); }

// Returns -1 for any non-hex character, which is what ends AtoH's loop.
int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The two digits of v modulo 100.
uint32_t TwoDigits(char* out, uint32_t v)
{
    // Only the last two decimal digits are written, for example 2024 gives "24"; the returned 2
    // lets callers advance their output index.
    out[0] = static_cast<char>('0' + v % 100 / 10);
    out[1] = static_cast<char>('0' + v % 10);
    return 2;
}

}  // namespace

uint32_t T5VMStr_GetLength(T5VmDb* db, uint32_t index)
{
    const T5VMString* s = T5_String(db, index);
    return s ? s->len : 0;
}

uint32_t T5VMStr_GetMaxLength(T5VmDb* db, uint32_t index)
{
    const T5VMString* s = T5_String(db, index);
    return s ? s->max : 0;
}

const char* T5VMStr_GetText(T5VmDb* db, uint32_t index) { return Text(db, index); }

int T5VMStr_IsEmpty(T5VmDb* db, uint32_t index) { return T5VMStr_GetLength(db, index) == 0; }

// The byte is read as uint8_t, so characters above 127 give 128..255 rather than negative codes.
uint32_t T5VMStr_Ascii(T5VmDb* db, uint32_t index, int32_t pos)
{
    const T5VMString* s = T5_String(db, index);
    return pos < 0 || static_cast<uint32_t>(pos) >= Len(s) ? 0 : static_cast<uint8_t>(s->text[pos]);
}

// Plain left-to-right scan returning the first match; for example "ABCBC" searched for "BC"
// matches at i = 1 and returns 2.
uint32_t T5VMStr_Find(T5VmDb* db, uint32_t in, uint32_t pattern)
{
    const T5VMString* s = T5_String(db, in);
    const T5VMString* p = T5_String(db, pattern);
    const uint32_t ls = Len(s), lp = Len(p);
    if (lp == 0 || lp > ls)
        return 0;
    for (uint32_t i = 0; i + lp <= ls; ++i)
        if (std::memcmp(s->text + i, p->text, lp) == 0)
            return i + 1;
    return 0;
}

// The checksum covers only the len characters, not the NUL or the unused space up to max.
uint16_t T5VMStr_Crc16(T5VmDb* db, uint32_t index)
{
    const T5VMString* s = T5_String(db, index);
    return T5Tools_Crc16(s ? s->text : "", Len(s));
}

// Reads hex digits from the first character and stops at the first non-hex one, with no skipping
// of spaces or prefixes; "12G4" gives 0x12. Beyond eight digits the earlier ones are shifted out.
uint32_t T5VMStr_AtoH(T5VmDb* db, uint32_t index)
{
    uint32_t v = 0;
    for (const char* t = Text(db, index); Hex(*t) >= 0; ++t)
        v = v << 4 | static_cast<uint32_t>(Hex(*t));
    return v;
}

// Compares unsigned bytes and returns the first difference; when one text is a prefix of the other
// the shorter is less, so "AB" against "ABC" gives -1.
int32_t T5VMStr_Compare(T5VmDb* db, uint32_t a, uint32_t b)
{
    const T5VMString* sa = T5_String(db, a);
    const T5VMString* sb = T5_String(db, b);
    const uint32_t la = sa ? sa->len : 0, lb = sb ? sb->len : 0;
    for (uint32_t i = 0; i < la && i < lb; ++i) {
        const auto ca = static_cast<uint8_t>(sa->text[i]), cb = static_cast<uint8_t>(sb->text[i]);
        if (ca != cb)
            return ca - cb;
    }
    return la == lb ? 0 : (la > lb ? 1 : -1);
}

// Case-insensitive over NUL-terminated text; the difference is returned as an unsigned byte, so
// only zero against nonzero carries meaning.
int T5VMStr_ICmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        const uint8_t ca = Upper(static_cast<uint8_t>(*a)), cb = Upper(static_cast<uint8_t>(*b));
        if (ca != cb)
            return static_cast<uint8_t>(ca - cb);
        if (!ca)
            return 0;
    }
}

// Stops after n characters or at a NUL both texts share, whichever comes first.
int T5VMStr_NICmp(const char* a, const char* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t ca = Upper(static_cast<uint8_t>(a[i])), cb = Upper(static_cast<uint8_t>(b[i]));
        if (ca != cb)
            return static_cast<uint8_t>(ca - cb);
        if (!ca)
            return 0;
    }
    return 0;
}

// counted[0] is the length and the characters follow it; a null pointer leaves the record
// unchanged.
void T5VMStr_Force(T5VmDb* db, uint32_t index, const uint8_t* counted)
{
    if (counted)
        SetText(T5_String(db, index), reinterpret_cast<const char*>(counted + 1), counted[0]);
}

// Passes the source as counted text through Counted, which relies on text directly following len
// in the record.
void T5VMStr_Copy(T5VmDb* db, uint32_t dst, uint32_t src)
{
    if (const T5VMString* s = T5_String(db, src))
        T5VMStr_Force(db, dst, Counted(s));
}

// A null source leaves dst unchanged rather than emptying it.
void T5VMStr_CopyPtr(T5VMString* dst, const T5VMString* src)
{
    if (src)
        SetText(dst, src->text, src->len);
}

// Null chars writes empty text; the result is 0 on every path.
int T5VMStr_AscForce(T5VMString* dst, const char* chars, uint32_t n)
{
    SetText(dst, chars, chars ? n : 0);
    return 0;
}

// Its own loop replaces SetText because the characters are not contiguous: character i is the low
// byte of unit i + 1, at byte 2 * (i + 1). For example, the bytes 3,0,'A',0,'B',0,'C',0 give
// "ABC", and every high byte is ignored.
void T5VMStr_DBForcePtr(T5VMString* dst, const void* units)
{
    if (!dst || !units)
        return;
    const auto* u = static_cast<const uint8_t*>(units);
    uint32_t n = u[0];  // the length's low byte
    if (n > dst->max)
        n = dst->max;
    for (uint32_t i = 0; i < n; ++i)
        dst->text[i] = static_cast<char>(u[2 * (i + 1)]);
    dst->len = static_cast<uint8_t>(n);
    dst->text[n] = 0;
}

void T5VMStr_DBForce(T5VmDb* db, uint32_t index, const void* units) { T5VMStr_DBForcePtr(T5_String(db, index), units); }

void T5VMStr_Empty(T5VmDb* db, uint32_t index) { SetText(T5_String(db, index), "", 0); }

void T5VMStr_AscForceC(T5VmDb* db, uint32_t index, const char* text)
{
    T5VMString* s = T5_String(db, index);
    if (!s)
        return;
    // Only as many characters as the record can hold are looked at.
    const char* end = text ? static_cast<const char*>(std::memchr(text, 0, s->max + 1u)) : nullptr;
    // Without a NUL among the first max + 1 bytes exactly max characters are taken; with max 4,
    // "HELLO" becomes "HELL".
    SetText(s, text ? text : "", text ? (end ? static_cast<size_t>(end - text) : s->max) : 0);
}

// Only the code's low byte is kept, so 0x141 writes "A"; a record with max 0 is left unchanged.
void T5VMStr_Char(T5VmDb* db, uint32_t index, uint32_t code)
{
    T5VMString* s = T5_String(db, index);
    if (!s || s->max == 0)
        return;
    const char c = static_cast<char>(code & 0xFF);
    SetText(s, &c, 1);
}

// Both sources are copied into work before the write, so dst may be a or b; a "AB" and b "CDE"
// into a record of max 4 gives "ABCD".
void T5VMStr_Cat(T5VmDb* db, uint32_t dst, uint32_t a, uint32_t b)
{
    const T5VMString* sa = T5_String(db, a);
    const T5VMString* sb = T5_String(db, b);
    char work[WORK];
    size_t n = 0;
    if (sa) {
        std::memcpy(work, sa->text, sa->len);
        n = sa->len;
    }
    if (sb) {
        std::memcpy(work + n, sb->text, sb->len);
        n += sb->len;
    }
    SetText(T5_String(db, dst), work, n);
}

void T5VMStr_Left(T5VmDb* db, uint32_t dst, uint32_t src, int32_t n)
{
    const T5VMString* s = T5_String(db, src);
    SetText(T5_String(db, dst), s ? s->text : "", Clip(n, Len(s)));
}

// k counts from the end: with length 5 and n 2, the copy starts at offset 3.
void T5VMStr_Right(T5VmDb* db, uint32_t dst, uint32_t src, int32_t n)
{
    const T5VMString* s = T5_String(db, src);
    const uint32_t k = Clip(n, Len(s));
    SetText(T5_String(db, dst), s ? s->text + (s->len - k) : "", k);
}

// pos is clipped to the length and n to what remains after it; "ABCDEF" with pos 2 and n 10 gives
// "CDEF".
void T5VMStr_Mid(T5VmDb* db, uint32_t dst, uint32_t src, int32_t pos, int32_t n)
{
    const T5VMString* s = T5_String(db, src);
    const uint32_t p = Clip(pos, Len(s));
    SetText(T5_String(db, dst), s ? s->text + p : "", Clip(n, Len(s) - p));
}

// The kept head and tail are joined in work, so dst may equal src; "ABCDEF" with pos 1 and n 2
// becomes "A" + "DEF" = "ADEF".
void T5VMStr_Delete(T5VmDb* db, uint32_t dst, uint32_t src, int32_t pos, int32_t n)
{
    const T5VMString* s = T5_String(db, src);
    const uint32_t len = Len(s), p = Clip(pos, len), k = Clip(n, len - p);
    char work[WORK];
    if (s) {
        std::memcpy(work, s->text, p);
        std::memcpy(work + p, s->text + p + k, len - p - k);
    }
    SetText(T5_String(db, dst), work, len - k);
}

// The room for b comes from a's own max, and dst then clips again to its max; a null a leaves no
// room, so the result is empty. For example, a "ABC" with max 5, b "XYZ" and pos 1 give room 2 and
// "AXYBC".
void T5VMStr_Insert(T5VmDb* db, uint32_t dst, uint32_t a, uint32_t b, int32_t pos)
{
    const T5VMString* sa = T5_String(db, a);
    const T5VMString* sb = T5_String(db, b);
    const uint32_t la = Len(sa), p = Clip(pos, la);
    // b is first cut to the room a itself has left.
    uint32_t lb = Len(sb);
    const uint32_t room = sa ? sa->max - la : 0;
    if (lb > room)
        lb = room;
    char work[WORK];
    if (sa)
        std::memcpy(work, sa->text, p);
    if (lb)
        std::memcpy(work + p, sb->text, lb);
    if (sa)
        std::memcpy(work + p + lb, sa->text + p, la - p);
    SetText(T5_String(db, dst), work, la + lb);
}

// Records shorter than eight characters are emptied. Otherwise the eight uppercase digits lose
// leading "00" pairs while more than two remain, so 0x1A3 gives "01A3" and 0 gives "00".
void T5VMStr_HtoA(T5VmDb* db, uint32_t index, uint32_t value)
{
    T5VMString* s = T5_String(db, index);
    if (!s)
        return;
    if (s->max < 8) {
        SetText(s, "", 0);
        return;
    }
    char b[9];
    std::snprintf(b, sizeof b, "%08X", static_cast<unsigned>(value));
    const char* t = b;
    while (std::strlen(t) > 2 && t[0] == '0' && t[1] == '0')
        t += 2;
    SetText(s, t, std::strlen(t));
}

// Output stops at d->max characters, and a key not listed is copied as "%" plus the key. For
// example, "%d/%m/%Y" with year 2024, month 3 and day 7 gives "07/03/2024".
void T5VMStr_DateFmt(T5VmDb* db, uint32_t dst, uint32_t format, uint32_t date, uint32_t time)
{
    T5VMString* d = T5_String(db, dst);
    const T5VMString* f = T5_String(db, format);
    if (!d)
        return;
    const uint32_t max = d->max, flen = Len(f);
    char out[WORK];
    uint32_t o = 0, i = 0;
    while (o < max && i < flen) {
        const char c = f->text[i];
        // A "%" without room for a two-character field, or at the very end, is copied alone.
        if (c != '%' || o > 253 || o + 1 >= max || i + 1 >= flen) {
            out[o++] = c;
            ++i;
            continue;
        }
        const char k = f->text[i + 1];
        i += 2;
        const uint32_t year = date >> 16;
        switch (k) {
        case 'H': o += TwoDigits(out + o, time / 3600000); break;
        case 'M': o += TwoDigits(out + o, time / 60000 % 60); break;
        case 'S': o += TwoDigits(out + o, time / 1000 % 60); break;
        case 'd': o += TwoDigits(out + o, date & 0xFF); break;
        case 'm': o += TwoDigits(out + o, date >> 8 & 0xFF); break;
        case 'y': o += TwoDigits(out + o, year); break;
        case 'Y':
            // The century is written only when all four digits fit; otherwise %Y falls back to the
            // two-digit year, which the loop's room check already guarantees.
            if (o + 4 < max)
                o += TwoDigits(out + o, year / 100);
            o += TwoDigits(out + o, year);
            break;
        default:
            out[o++] = '%';
            out[o++] = k;
            break;
        }
    }
    SetText(d, out, o);
}

namespace {

// The number's text without decimals, false when the type has no number text or it cannot fit.
bool NumberText(const void* p, uint16_t type, char* text, size_t size)
{
    // Writes only the integer part. For REAL and LREAL a negative value above -1 gives "-0", so
    // the sign survives before NumToStr appends decimals.
    switch (type) {
    case T5C_BOOL: std::snprintf(text, size, "%s", *static_cast<const uint8_t*>(p) ? "1" : "0"); return true;
    case T5C_DINT: std::snprintf(text, size, "%ld", static_cast<long>(static_cast<int32_t>(T5_Rd32(p)))); return true;
    case T5C_SINT: std::snprintf(text, size, "%ld", static_cast<long>(*static_cast<const int8_t*>(p))); return true;
    case T5C_USINT: std::snprintf(text, size, "%ld", static_cast<long>(*static_cast<const uint8_t*>(p))); return true;
    case T5C_INT: std::snprintf(text, size, "%ld", static_cast<long>(static_cast<int16_t>(T5_Rd16(p)))); return true;
    case T5C_UINT: std::snprintf(text, size, "%ld", static_cast<long>(T5_Rd16(p))); return true;
    case T5C_TIME:
    // TIME and UDINT are both printed as unsigned 32-bit values.
    case T5C_UDINT: T5VMStr_UtoSZ(text, T5_Rd32(p)); return true;
    case T5C_LINT:
    case T5C_ULINT: {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        if (type == T5C_LINT)
            T5VMStr_LINTtoSZ(text, static_cast<int64_t>(v));
        else
            std::snprintf(text, size, "%llu", static_cast<unsigned long long>(v));
        return true;
    }
    case T5C_REAL: {
        float f;
        std::memcpy(&f, p, sizeof f);
        if (!std::isfinite(f))  // no integer part to convert
            return false;
        const float ip = std::trunc(f);
        if (ip == 0 && f < 0)
            std::snprintf(text, size, "-0");
        else  // integer parts outside the DINT range saturate
            std::snprintf(text, size, "%ld", static_cast<long>(ip >= 2147483647.0f ? INT32_MAX : ip <= -2147483648.0f ? INT32_MIN : static_cast<int32_t>(ip)));
        return true;
    }
    case T5C_LREAL: {
        double d;
        std::memcpy(&d, p, sizeof d);
        if (std::isnan(d))
            return false;
        const double ip = d >= 0 ? std::floor(d) : std::ceil(d);
        // Rejects integer parts of more than 256 digits, which no STRING field could hold.
        if (std::isinf(ip) || std::floor(std::log10(std::fabs(ip) + 1)) > 255)
            return false;
        if (ip == 0 && d < 0)
            std::snprintf(text, size, "-0");
        else
            std::snprintf(text, size, "%g", ip);
        return true;
    }
    default: return false;
    }
}

// k digits of the fraction of |x|, each truncated, in the value's own precision.
template <class F>
uint32_t Fraction(const void* p, uint32_t k, char* out)
{
    // Each digit is produced by multiplying by ten and truncating, with no rounding: 2.75 with k 3
    // gives 7, then 5, then 0, so "750".
    F x;
    std::memcpy(&x, p, sizeof x);
    F frac = std::fabs(x) - std::floor(std::fabs(x));
    for (uint32_t i = 0; i < k; ++i) {
        frac *= F(10);
        const int digit = static_cast<int>(frac);
        out[i] = static_cast<char>('0' + digit);
        frac -= static_cast<F>(digit);
    }
    return k;
}

}  // namespace

// The field is |width|, or the whole max when width is 0. Stars fill the field and 0 is returned
// when |width| exceeds max, decimals exceed field + 2, the variable or its number text is missing,
// or the digits and decimals do not fit. For example, REAL 3.14159 with width 8 and 2 decimals
// gives "    3.14".
int T5VMStr_NumToStr(T5VmDb* db, uint32_t dst, uint16_t type, uint32_t value, int32_t width, int32_t decimals)
{
    T5VMString* d = T5_String(db, dst);
    if (!d)
        return 0;
    // The magnitude is taken in unsigned arithmetic so that INT32_MIN does not overflow.
    const uint32_t absw = width < 0 ? 0u - static_cast<uint32_t>(width) : static_cast<uint32_t>(width);
    const uint32_t field = width == 0 ? d->max : (absw < d->max ? absw : d->max);
    char text[WORK];
    // A STRING type gets no pointer and so always ends in stars.
    const void* p = type == T5C_STRING ? nullptr : T5Tools_GetAnyParam(db, type, value, nullptr, nullptr);
    bool ok = (width == 0 || absw <= d->max) && !(decimals > 0 && static_cast<uint32_t>(decimals) > field + 2) && p &&
              NumberText(p, type, text, 258);
    size_t n = ok ? std::strlen(text) : 0;
    ok = ok && n <= field;
    if (ok && decimals > 0) {
        const auto k = static_cast<uint32_t>(decimals);
        ok = n + k + 1 <= field;
        if (ok) {
            text[n++] = '.';
            if (type == T5C_REAL) {
                n += Fraction<float>(p, k, text + n);
            } else if (type == T5C_LREAL) {
                n += Fraction<double>(p, k, text + n);
            } else {
                // Integer types have no fraction, so their decimals are all zeros.
                std::memset(text + n, '0', k);
                n += k;
            }
        }
    }
    char out[WORK];
    if (!ok) {
        std::memset(out, '*', field);
        SetText(d, out, field);
        return 0;
    }
    if (width == 0) {
        SetText(d, text, n);
        return 1;
    }
    std::memset(out, ' ', field);
    // Positive widths put the padding spaces before the text, negative ones after it.
    std::memcpy(out + (width > 0 ? field - n : 0), text, n);
    SetText(d, out, field);
    return 1;
}

namespace {

// min(n, count, room) with negative values as 0.
uint32_t Least(int32_t n, int32_t count, uint32_t room)
{
    uint32_t k = Clip(n, room);
    return k < Clip(count, room) ? k : Clip(count, room);
}

// The array argument with its declared count clipped to the elements its segment holds, so a
// count from the call never reaches past the database.
void* ArrayArg(T5VmDb* db, uint16_t type, uint32_t array, int32_t* count)
{
    uint32_t room;
    void* p = T5Tools_GetArrayRoom(db, type, array, &room);
    if (*count > 0 && static_cast<uint32_t>(*count) > room)
        *count = static_cast<int32_t>(room);
    return p;
}

// Copies k whole elements as raw characters, where k is the least of n, count and the elements
// that fit in max. For a 16-bit array with n 10, count 5 and max 7, k is 3 and 6 bytes are copied.
int32_t FromArray(T5VmDb* db, uint16_t type, uint32_t array, int32_t count, uint32_t dst, int32_t n, uint32_t width)
{
    T5VMString* d = T5_String(db, dst);
    const void* p = ArrayArg(db, type, array, &count);
    if (!d || !p)
        return 0;
    const uint32_t k = Least(n, count, d->max / width);
    SetText(d, static_cast<const char*>(p), k * width);
    return static_cast<int32_t>(k);
}

// Only whole elements are copied and trailing bytes of a partial one are dropped; with length 5,
// width 2 and count 10, k is 2 and 4 bytes are copied.
int32_t ToArray(T5VmDb* db, uint32_t src, uint16_t type, uint32_t array, int32_t count, uint32_t width)
{
    const T5VMString* s = T5_String(db, src);
    void* p = ArrayArg(db, type, array, &count);
    if (!s || !p)
        return 0;
    const uint32_t k = Clip(count, s->len / width);
    std::memcpy(p, s->text, k * width);
    return static_cast<int32_t>(k);
}

}  // namespace

// The element type code fixes the width passed on: USINT 1, UINT 2, UDINT 4 bytes.
int32_t T5VMStr_FromD8(T5VmDb* db, uint32_t array, int32_t count, uint32_t dst, int32_t n)
{
    return FromArray(db, T5C_USINT, array, count, dst, n, 1);
}

int32_t T5VMStr_FromD16(T5VmDb* db, uint32_t array, int32_t count, uint32_t dst, int32_t n)
{
    return FromArray(db, T5C_UINT, array, count, dst, n, 2);
}

int32_t T5VMStr_FromD32(T5VmDb* db, uint32_t array, int32_t count, uint32_t dst, int32_t n)
{
    return FromArray(db, T5C_UDINT, array, count, dst, n, 4);
}

int32_t T5VMStr_ToD8(T5VmDb* db, uint32_t src, uint32_t array, int32_t count)
{
    return ToArray(db, src, T5C_USINT, array, count, 1);
}

int32_t T5VMStr_ToD16(T5VmDb* db, uint32_t src, uint32_t array, int32_t count)
{
    return ToArray(db, src, T5C_UINT, array, count, 2);
}

int32_t T5VMStr_ToD32(T5VmDb* db, uint32_t src, uint32_t array, int32_t count)
{
    return ToArray(db, src, T5C_UDINT, array, count, 4);
}

// strtoll accepts leading whitespace and a sign and stops at the first non-digit; results outside
// the DINT range are clamped, so "99999999999" gives INT32_MAX.
int32_t T5VMStr_AtoI(T5VmDb* db, uint32_t index)
{
    errno = 0;
    const long long v = std::strtoll(Text(db, index), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Only spaces are skipped and no sign is accepted, so "-5" gives 0; the scan is bounded by len,
// and overflow wraps modulo 2^32.
uint32_t T5VMStr_AtoUL(T5VmDb* db, uint32_t index)
{
    const T5VMString* s = T5_String(db, index);
    if (!s)
        return 0;
    uint32_t i = 0, v = 0;
    while (i < s->len && s->text[i] == ' ')
        ++i;
    for (; i < s->len && Digit(s->text[i]); ++i)
        v = v * 10u + static_cast<uint32_t>(s->text[i] - '0');
    return v;
}

// The text is parsed as a double and then narrowed to float.
float T5VMStr_AtoF(T5VmDb* db, uint32_t index) { return static_cast<float>(T5VMStr_AtoD(db, index)); }

double T5VMStr_AtoD(T5VmDb* db, uint32_t index) { return std::strtod(Text(db, index), nullptr); }

int64_t T5VMStr_AtoLINT(T5VmDb* db, uint32_t index)
{
    const char* t = Text(db, index);
    while (*t == ' ')
        ++t;
    return T5VMStr_SZtoLINT(t);
}

// Only a leading '-' is recognised; the digits accumulate in uint64_t and the negation happens in
// unsigned arithmetic before the cast, so "-42" gives 42, then 0 - 42, then -42.
int64_t T5VMStr_SZtoLINT(const char* text)
{
    if (!text)
        return 0;
    const bool neg = *text == '-';
    if (neg)
        ++text;
    uint64_t v = 0;
    for (; Digit(*text); ++text)
        v = v * 10u + static_cast<uint64_t>(*text - '0');
    return static_cast<int64_t>(neg ? 0 - v : v);
}

void T5VMStr_BootoA(T5VmDb* db, uint32_t index, uint8_t value) { SetSz(db, index, value ? "1" : "0"); }

void T5VMStr_ItoA(T5VmDb* db, uint32_t index, int32_t value)
{
    char b[24];
    std::snprintf(b, sizeof b, "%ld", static_cast<long>(value));
    SetSz(db, index, b);
}

// The value is reinterpreted as signed, so 3000000000 prints as -1294967296.
void T5VMStr_TmrtoA(T5VmDb* db, uint32_t index, uint32_t value)
{
    T5VMStr_ItoA(db, index, static_cast<int32_t>(value));
}

void T5VMStr_UtoA(T5VmDb* db, uint32_t index, uint32_t value)
{
    char b[24];
    T5VMStr_UtoSZ(b, value);
    SetSz(db, index, b);
}

// The value is widened to double and printed with %g, six significant digits, so 1234567 gives
// "1.23457e+06".
void T5VMStr_FtoA(T5VmDb* db, uint32_t index, float value) { T5VMStr_DtoA(db, index, value); }

void T5VMStr_DtoA(T5VmDb* db, uint32_t index, double value)
{
    char b[40];
    std::snprintf(b, sizeof b, "%g", value);
    SetSz(db, index, b);
}

void T5VMStr_LINTtoA(T5VmDb* db, uint32_t index, int64_t value)
{
    char b[24];
    T5VMStr_LINTtoSZ(b, value);
    SetSz(db, index, b);
}

void T5VMStr_UtoSZ(char* buffer, uint32_t value) { std::snprintf(buffer, 21, "%lu", static_cast<unsigned long>(value)); }

// The digits are collected in reverse and the magnitude is taken in unsigned arithmetic, so
// INT64_MIN is printed correctly. A sign, 19 digits and the NUL need 21 bytes; -120 collects "021"
// and writes "-120".
void T5VMStr_LINTtoSZ(char* buffer, int64_t value)
{
    char digits[21];
    size_t n = 0;
    uint64_t m = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m);
    size_t k = 0;
    if (value < 0)
        buffer[k++] = '-';
    while (n)
        buffer[k++] = digits[--n];
    buffer[k] = 0;
}
