/*
 * Converts values between the elementary IEC types, either between variables held in the VM
 * database segments or between two raw addresses, and also converts between numbers and C text.
 * Numeric conversions first go through Read, which loads the source into a Num tagged by kind.
 * Write then narrows that Num to the destination width, and float sources are truncated with
 * saturation. ConvertVars and ConvBin differ only in how a float becomes an unsigned 8-, 16- or
 * 32-bit value, and in ConvBin always normalising BOOL. STRING variables go through the T5VMStr
 * blocks, while the SZ functions parse or format plain C strings bounded by SZ.
 */
#include "iec/vm/t5vmcnv.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/util.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5tools.h"

namespace {

// NumToSZPtr passes this value to snprintf as its bound, so every caller's buffer must hold at
// least this many bytes.
constexpr size_t SZ = 22;  // a signed 64-bit decimal, its sign and the NUL

// A number as its source type holds it.
struct Num {
    // Only the field that matches kind carries the value, and Read leaves the other fields at
    // zero. Every integer type except ULINT is stored in s, so unsigned 8-, 16- and 32-bit sources
    // are zero-extended and never come out negative.
    enum Kind { Signed, Unsigned, Single, Double } kind;
    int64_t s;
    uint64_t u;
    float f;
    double d;
};

bool Numeric(uint16_t t)
{
    // Depends on the type codes in each of the two ranges being contiguous. STRING and unknown
    // codes fail this test, and the converters then return without storing anything.
    return (t >= T5C_BOOL && t <= T5C_TIME) || (t >= T5C_SINT && t <= T5C_ULINT);
}

template <class T>
T Load(const void* p)
{
    // memcpy reads through a possibly unaligned, differently typed address, and the value comes
    // out in host byte order.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void Store(void* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

Num Read(const void* p, uint16_t t)
{
    // An unknown type code falls through to the default and yields Signed zero.
    Num n{Num::Signed, 0, 0, 0, 0};
    switch (t) {
    case T5C_BOOL: case T5C_USINT: n.s = Load<uint8_t>(p); break;
    case T5C_SINT: n.s = Load<int8_t>(p); break;
    // Example: the bits 0xFFFE load as -2 here, but as 65534 for UINT on the next line.
    case T5C_INT: n.s = Load<int16_t>(p); break;
    case T5C_UINT: n.s = Load<uint16_t>(p); break;
    case T5C_DINT: n.s = Load<int32_t>(p); break;
    // TIME is loaded as an unsigned 32-bit count, so it is never negative.
    case T5C_UDINT: case T5C_TIME: n.s = Load<uint32_t>(p); break;
    case T5C_LINT: n.s = Load<int64_t>(p); break;
    case T5C_ULINT: n.kind = Num::Unsigned, n.u = Load<uint64_t>(p); break;
    case T5C_REAL: n.kind = Num::Single, n.f = Load<float>(p); break;
    case T5C_LREAL: n.kind = Num::Double, n.d = Load<double>(p); break;
    default: break;
    }
    return n;
}

bool IsFloat(const Num& n) { return n.kind == Num::Single || n.kind == Num::Double; }
double AsDouble(const Num& n) { return n.kind == Num::Single ? n.f : n.d; }
// The bits of an integer source as a 64-bit value (signed sources sign-extended).
uint64_t Bits(const Num& n) { return n.kind == Num::Unsigned ? n.u : static_cast<uint64_t>(n.s); }

int32_t TruncS32(double x)
{
    // The range tests come before the cast because converting an out-of-range double to int is
    // undefined. In-range values truncate toward zero: -2.7 gives -2, and 3e9 saturates to
    // 2147483647.
    if (std::isnan(x))
        return 0;
    if (x >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

uint32_t TruncU32(double x)
{
    // NaN and any value at or below zero give 0. For example, 5e9 gives 4294967295 and 3.9 gives
    // 3.
    if (std::isnan(x) || x <= 0)
        return 0;
    if (x >= 4294967295.0)
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(x);
}

int64_t TruncS64(double x)
{
    if (std::isnan(x))
        return 0;
    // As a double, 9223372036854775807.0 rounds to 2^63, so this test catches every value that the
    // cast could not represent.
    if (x >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

uint64_t TruncU64(double x)
{
    if (std::isnan(x) || x <= 0)
        return 0;
    // As a double this limit rounds to 2^64, so every value that cannot fit saturates before the
    // cast.
    if (x >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// `address`: unsigned destinations from floating sources truncate unsigned (the address form)
// rather than signed (the conversion instruction).
void Write(void* p, uint16_t t, const Num& n, bool address)
{
    const bool fl = IsFloat(n);
    // x is read only when fl is true; integer sources are handled through Bits.
    const double x = fl ? AsDouble(n) : 0;
    switch (t) {
    case T5C_BOOL:
        // A NaN source stores 1, because NaN != 0.0 is true.
        Store<uint8_t>(p, fl ? (x != 0.0) : (Bits(n) != 0));
        break;
    case T5C_SINT: case T5C_INT: case T5C_DINT: {
        // Integer sources keep their low bits and wrap, while floats saturate to 32 bits before
        // wrapping. Example: 300.0 into SINT truncates to 300 and stores the low byte, which is
        // 44.
        const uint32_t v = fl ? static_cast<uint32_t>(TruncS32(x)) : static_cast<uint32_t>(Bits(n));
        if (t == T5C_SINT)
            Store<uint8_t>(p, static_cast<uint8_t>(v));
        else if (t == T5C_INT)
            Store<uint16_t>(p, static_cast<uint16_t>(v));
        else
            Store<uint32_t>(p, v);
        break;
    }
    case T5C_USINT: case T5C_UINT: case T5C_UDINT: {
        uint32_t v = static_cast<uint32_t>(Bits(n));
        if (fl)
            v = address ? TruncU32(x) : static_cast<uint32_t>(TruncS32(x));
        if (t == T5C_USINT)
            Store<uint8_t>(p, static_cast<uint8_t>(v));
        else if (t == T5C_UINT)
            Store<uint16_t>(p, static_cast<uint16_t>(v));
        else
            Store<uint32_t>(p, v);
        break;
    }
    case T5C_TIME:
        // A float TIME saturates within the unsigned 32-bit range; integer sources keep their low
        // 32 bits.
        Store<uint32_t>(p, fl ? TruncU32(x) : static_cast<uint32_t>(Bits(n)));
        break;
    case T5C_LINT:
        // ULINT bits are reinterpreted as signed, so 2^64-1 stores -1.
        Store<int64_t>(p, fl ? TruncS64(x) : static_cast<int64_t>(Bits(n)));
        break;
    case T5C_ULINT:
        Store<uint64_t>(p, fl ? TruncU64(x) : Bits(n));
        break;
    case T5C_REAL:
        // Integer sources round to the nearest float, so 16777217 stores 16777216.
        if (n.kind == Num::Single)
            Store<float>(p, n.f);
        else if (n.kind == Num::Double)
            Store<float>(p, static_cast<float>(n.d));
        else if (n.kind == Num::Unsigned)
            Store<float>(p, static_cast<float>(n.u));
        else
            Store<float>(p, static_cast<float>(n.s));
        break;
    case T5C_LREAL:
        if (fl)
            Store<double>(p, x);
        else if (n.kind == Num::Unsigned)
            Store<double>(p, static_cast<double>(n.u));
        else
            Store<double>(p, static_cast<double>(n.s));
        break;
    default:
        break;
    }
}

// A decimal long integer: leading white space, an optional sign, digits up to the first other
// character, saturating at the 32-bit limits; 0 without digits.
int32_t ParseLong(const char* text)
{
    errno = 0;
    // strtoll already clamps on overflow to the long long limits, and the tests below then clamp
    // again to the int32 range.
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

bool StringFrom(T5VmDb* db, uint32_t d, uint32_t a, uint16_t at)
{
    // Writes the text form of variable a (of type at) into string variable d. T5Tools_TypeClass
    // supplies the segment and element width used to locate a, and the result is false when that
    // lookup fails or a is at or past the segment capacity.
    uint32_t w;
    unsigned seg;
    if (at == T5C_STRING) {
        if (!T5_String(db, a))
            return false;
        // A string source is copied directly, without going through Read.
        T5VMStr_Copy(db, d, a);
        return true;
    }
    if (!T5Tools_TypeClass(at, &seg, nullptr, &w) || a >= db->table[seg].capacity)
        return false;
    // Read has already widened the value, so each case below only casts it back to its type.
    const Num n = Read(T5_Seg(db, seg) + w * a, at);
    switch (at) {
    case T5C_BOOL: T5VMStr_BootoA(db, d, static_cast<uint8_t>(n.s)); break;
    case T5C_SINT: case T5C_INT: case T5C_DINT: T5VMStr_ItoA(db, d, static_cast<int32_t>(n.s)); break;
    case T5C_TIME: T5VMStr_TmrtoA(db, d, static_cast<uint32_t>(n.s)); break;
    case T5C_USINT: case T5C_UINT: case T5C_UDINT: T5VMStr_UtoA(db, d, static_cast<uint32_t>(n.s)); break;
    case T5C_REAL: T5VMStr_FtoA(db, d, n.f); break;
    case T5C_LREAL: T5VMStr_DtoA(db, d, n.d); break;
    // The 64-bit integer types end up here. ULINT values above 2^63-1 are reinterpreted as signed
    // and print as negative numbers.
    default: T5VMStr_LINTtoA(db, d, static_cast<int64_t>(Bits(n))); break;
    }
    return true;
}

void NumberFromString(T5VmDb* db, void* p, uint16_t dt, uint32_t a)
{
    switch (dt) {
    // BOOL depends only on T5VMStr_IsEmpty and not on the digits in the text.
    case T5C_BOOL: Store<uint8_t>(p, T5VMStr_IsEmpty(db, a) ? 0 : 1); break;
    // The parsed value is truncated to the width, so text parsing to 300 stores 44 into SINT or
    // USINT.
    case T5C_SINT: case T5C_USINT: Store<uint8_t>(p, static_cast<uint8_t>(T5VMStr_AtoI(db, a))); break;
    case T5C_INT: case T5C_UINT: Store<uint16_t>(p, static_cast<uint16_t>(T5VMStr_AtoI(db, a))); break;
    case T5C_DINT: case T5C_TIME: Store<uint32_t>(p, static_cast<uint32_t>(T5VMStr_AtoI(db, a))); break;
    case T5C_UDINT: Store<uint32_t>(p, T5VMStr_AtoUL(db, a)); break;
    case T5C_REAL: Store<float>(p, T5VMStr_AtoF(db, a)); break;
    case T5C_LREAL: Store<double>(p, T5VMStr_AtoD(db, a)); break;
    case T5C_LINT: case T5C_ULINT: Store<int64_t>(p, T5VMStr_AtoLINT(db, a)); break;
    default: break;
    }
}

}  // namespace

bool T5VMCnv_ConvertVars(T5VmDb* db, uint16_t d, uint16_t a, uint16_t dt, uint16_t at)
{
    // A type code that is neither numeric nor STRING on either side makes the function return true
    // without storing anything.
    if (!(Numeric(dt) || dt == T5C_STRING) || !(Numeric(at) || at == T5C_STRING))
        return true;
    if (dt == T5C_STRING) {
        if (!T5_String(db, d))
            return false;
        return StringFrom(db, d, a, at);
    }
    unsigned dseg;
    uint32_t dw;
    T5Tools_TypeClass(dt, &dseg, nullptr, &dw);
    // Each index is checked against its segment capacity before any address is formed from it.
    if (d >= db->table[dseg].capacity)
        return false;
    void* dp = T5_Seg(db, dseg) + dw * d;
    if (at == T5C_STRING) {
        if (!T5_String(db, a))
            return false;
        NumberFromString(db, dp, dt, a);
        return true;
    }
    unsigned aseg;
    uint32_t aw;
    T5Tools_TypeClass(at, &aseg, nullptr, &aw);
    if (a >= db->table[aseg].capacity)
        return false;
    const void* ap = T5_Seg(db, aseg) + aw * a;
    // memmove allows d and a to name the same cell. Equal types copy raw bytes, so unlike ConvBin
    // a BOOL byte is copied without normalisation.
    if (dt == at)
        std::memmove(dp, ap, dw);
    else
        Write(dp, dt, Read(ap, at), false);
    return true;
}

void T5VMCnv_Convert(T5VmDb* db, const uint8_t* op)
{
    // The boolean result is discarded, so an out-of-range index simply stores nothing.
    T5VMCnv_ConvertVars(db, GetLe16(op), GetLe16(op + 2), GetLe16(op + 4), GetLe16(op + 6));
}

void T5VMCnv_ConvBin(void* dst, const void* src, uint16_t dt, uint16_t st)
{
    // When either pointer is null or either type is non-numeric, dst is left untouched.
    if (!dst || !src || !Numeric(dt) || !Numeric(st))
        return;
    // BOOL to BOOL still goes through Write, so any nonzero byte is stored as 1.
    if (dt == st && dt != T5C_BOOL) {
        uint32_t w;
        T5Tools_TypeClass(dt, nullptr, nullptr, &w);
        std::memmove(dst, src, w);
        return;
    }
    Write(dst, dt, Read(src, st), true);
}

void T5VMCnv_SZToNumPtr(void* dst, uint16_t type, const char* text)
{
    if (!dst || !text)
        return;
    switch (type) {
    // All integer types parse through ParseLong. UDINT and TIME therefore saturate at the signed
    // 32-bit limits: "3000000000" stores 2147483647.
    case T5C_BOOL: Store<uint8_t>(dst, ParseLong(text) != 0); break;
    case T5C_SINT: case T5C_USINT: Store<uint8_t>(dst, static_cast<uint8_t>(ParseLong(text))); break;
    case T5C_INT: case T5C_UINT: Store<uint16_t>(dst, static_cast<uint16_t>(ParseLong(text))); break;
    case T5C_DINT: case T5C_TIME: case T5C_UDINT: Store<int32_t>(dst, ParseLong(text)); break;
    // strtod parses as double, and the result is then narrowed to float.
    case T5C_REAL: Store<float>(dst, static_cast<float>(std::strtod(text, nullptr))); break;
    case T5C_LREAL: Store<double>(dst, std::strtod(text, nullptr)); break;
    case T5C_LINT: case T5C_ULINT: Store<int64_t>(dst, T5VMStr_SZtoLINT(text)); break;
    default: break;
    }
}

void T5VMCnv_SZToNum(T5VmDb* db, uint16_t type, uint32_t index, const char* text)
{
    // STRING variables are skipped. A null address from T5Tools_GetAnyParam makes SZToNumPtr do
    // nothing.
    if (type != T5C_STRING)
        T5VMCnv_SZToNumPtr(T5Tools_GetAnyParam(db, type, index, nullptr, nullptr), type, text);
}

void T5VMCnv_NumToSZPtr(const void* src, uint16_t type, char* buffer)
{
    if (!buffer)
        return;
    // The buffer is emptied first, so a null src or an unknown type leaves an empty string.
    buffer[0] = 0;
    if (!src)
        return;
    switch (type) {
    case T5C_BOOL: std::snprintf(buffer, SZ, "%ld", static_cast<long>(Load<uint8_t>(src))); break;
    case T5C_SINT: std::snprintf(buffer, SZ, "%ld", static_cast<long>(Load<int8_t>(src))); break;
    case T5C_DINT: std::snprintf(buffer, SZ, "%ld", static_cast<long>(Load<int32_t>(src))); break;
    case T5C_INT: std::snprintf(buffer, SZ, "%ld", static_cast<long>(Load<int16_t>(src))); break;
    // %g keeps six significant digits, so 1234567.0 prints as 1.23457e+06.
    case T5C_REAL: std::snprintf(buffer, SZ, "%g", static_cast<double>(Load<float>(src))); break;
    case T5C_LREAL: std::snprintf(buffer, SZ, "%g", Load<double>(src)); break;
    case T5C_TIME: case T5C_UDINT: T5VMStr_UtoSZ(buffer, Load<uint32_t>(src)); break;
    case T5C_USINT: T5VMStr_UtoSZ(buffer, Load<uint8_t>(src)); break;
    case T5C_UINT: T5VMStr_UtoSZ(buffer, Load<uint16_t>(src)); break;
    case T5C_LINT: case T5C_ULINT: T5VMStr_LINTtoSZ(buffer, Load<int64_t>(src)); break;
    default: break;
    }
}

void T5VMCnv_NumToSZ(T5VmDb* db, uint16_t type, uint32_t index, char* buffer)
{
    // STRING variables are not formatted; the buffer is only emptied.
    if (type == T5C_STRING) {
        if (buffer)
            buffer[0] = 0;
        return;
    }
    T5VMCnv_NumToSZPtr(T5Tools_GetAnyParam(db, type, index, nullptr, nullptr), type, buffer);
}
