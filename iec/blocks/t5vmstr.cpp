#include "iec/blocks/t5vmstr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/util.h"

namespace {

constexpr size_t WORK = 512;  // longer than any two STRINGs together

// The record's text as a counted text: the length byte and the characters after it.
const uint8_t* Counted(const T5VMString* s) { return &s->len; }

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

void SetSz(T5VmDb* db, uint32_t index, const char* text) { SetText(T5_String(db, index), text, std::strlen(text)); }

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

const char* Text(T5VmDb* db, uint32_t index)
{
    const T5VMString* s = T5_String(db, index);
    return s ? s->text : "";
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

void T5VMStr_Force(T5VmDb* db, uint32_t index, const uint8_t* counted)
{
    if (counted)
        SetText(T5_String(db, index), reinterpret_cast<const char*>(counted + 1), counted[0]);
}

void T5VMStr_Copy(T5VmDb* db, uint32_t dst, uint32_t src)
{
    if (const T5VMString* s = T5_String(db, src))
        T5VMStr_Force(db, dst, Counted(s));
}

void T5VMStr_CopyPtr(T5VMString* dst, const T5VMString* src)
{
    if (src)
        SetText(dst, src->text, src->len);
}

int T5VMStr_AscForce(T5VMString* dst, const char* chars, uint32_t n)
{
    SetText(dst, chars, chars ? n : 0);
    return 0;
}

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

float T5VMStr_AtoF(T5VmDb* db, uint32_t index) { return static_cast<float>(T5VMStr_AtoD(db, index)); }

double T5VMStr_AtoD(T5VmDb* db, uint32_t index) { return std::strtod(Text(db, index), nullptr); }

int64_t T5VMStr_AtoLINT(T5VmDb* db, uint32_t index)
{
    const char* t = Text(db, index);
    while (*t == ' ')
        ++t;
    return T5VMStr_SZtoLINT(t);
}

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
