#include "iec/blocks/t5bstr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/plc_regs.h"
#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcnv.h"
#include "iec/vm/t5vmmap.h"

using namespace t5stf;

namespace {

constexpr int32_t TEXT_MAX = 39;  // the characters a conversion's 40-byte buffer holds

// Argument k of the call.
uint32_t A(const uint16_t* args, unsigned k) { return Arg(reinterpret_cast<const uint8_t*>(args), k); }

int32_t Dint(T5VmDb* db, const uint16_t* args, unsigned k) { return Get<int32_t>(db, T5SEG_DATA32, A(args, k)); }
int16_t Int(T5VmDb* db, const uint16_t* args, unsigned k) { return Get<int16_t>(db, T5SEG_DATA16, A(args, k)); }

// A USINT array argument (its index at k, its count at k + 1): the address and the elements it
// may use, its count clipped to what its segment holds.
uint8_t* Bytes(T5VmDb* db, const uint16_t* args, unsigned k, uint32_t* count)
{
    uint32_t room;
    auto* p = static_cast<uint8_t*>(T5Tools_GetArrayRoom(db, T5C_USINT, A(args, k), &room));
    *count = A(args, k + 1) < room ? A(args, k + 1) : room;
    return p;
}

// The text in a USINT array, up to its first 0 byte or its end, as a C string.
size_t ArrayText(T5VmDb* db, const uint16_t* args, unsigned k, char* out, size_t capacity)
{
    uint32_t count;
    const uint8_t* p = Bytes(db, args, k, &count);
    size_t n = 0;
    while (p && n < count && n + 1 < capacity && p[n])
        out[n] = static_cast<char>(p[n]), ++n;
    out[n] = 0;
    return n;
}

// The text as the VM converts a string to a DINT: saturating at the 32-bit limits.
int32_t ToDint(const char* text)
{
    int32_t v = 0;
    T5VMCnv_SZToNumPtr(&v, T5C_DINT, text);
    return v;
}

// The handler protocol of a block without class or instance data.
template <void (*Run)(T5VmDb*, const uint16_t*)>
int32_t Handler(uint16_t command, T5VmDb* db, void*, void*, const uint16_t* args)
{
    if (command == T5FBCMD_CANANYTYPE)
        return 1;
    if (command == T5FBCMD_EXECUTE && db && args)
        Run(db, args);
    return 0;
}

// Text into the array after the bounds the 40-byte buffer and the array set: WIDTH 0..39 and
// WIDTH + 1 elements in the array, else FALSE and nothing written.
bool Fits(T5VmDb* db, const uint16_t* args, int32_t width, uint8_t** array)
{
    uint32_t count;
    *array = Bytes(db, args, 1, &count);
    return *array && width >= 0 && width <= TEXT_MAX && static_cast<uint32_t>(width) + 1 <= count;
}

// Steps shared by the conversions once the text is built: zero fill after the sign, the "0."
// prefix one character too long, the copy of at most WIDTH characters and the closing 0 byte.
// `fromStart`: with zero fill the WIDTH characters are taken from the text's start even when its
// leading "0" no longer counts.
bool Place(char* text, size_t len, int32_t width, bool zeroFill, bool fromStart, uint8_t* array)
{
    const auto w = static_cast<size_t>(width);
    const size_t sign = text[0] == '-' ? 1 : 0;
    if (zeroFill && len < w) {
        std::memmove(text + sign + (w - len), text + sign, len - sign + 1);
        std::memset(text + sign, '0', w - len);
        len = w;
    }
    const char* from = text;
    if (len == w + 1 && text[sign] == '0' && text[sign + 1] == '.') {
        // A "0." prefix one place too long loses its "0" (behind the sign of a negative value).
        std::memmove(text + sign, text + sign + 1, len - sign);
        --len;
        if (zeroFill && fromStart && sign == 0)
            from = nullptr;
    }
    const bool ok = len <= w;
    if (zeroFill) {
        if (!from) {
            // The text as printed, before the "0" was dropped.
            array[0] = '0';
            std::memcpy(array + 1, text, w ? w - 1 : 0);
        } else {
            std::memcpy(array, from, w);
        }
        array[w] = 0;
    } else {
        const size_t n = len < w ? len : w;
        std::memcpy(array, text, n);
        array[n] = 0;
    }
    return ok;
}

// INTTOASCII and DINTTOASCII: IN, A (array, count), DEC, WIDTH, ZEROFILL -> BOOL.
void FixedPoint(T5VmDb* db, const uint16_t* args, int32_t value)
{
    const int32_t dec = Int(db, args, 3), width = Int(db, args, 4);
    const bool zeroFill = Get<uint8_t>(db, T5SEG_DATA8, A(args, 5)) != 0;
    uint8_t* array;
    bool ok = false;
    if (Fits(db, args, width, &array) && dec >= 0 && dec + 3 <= TEXT_MAX) {
        // Digits without the sign, the implied point, then the sign in front.
        char digits[16];
        const uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        const int n = std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(mag));
        char text[2 * TEXT_MAX];
        size_t len = 0;
        if (value < 0)
            text[len++] = '-';
        if (dec > 0 && dec < n) {
            std::memcpy(text + len, digits, static_cast<size_t>(n - dec));
            len += static_cast<size_t>(n - dec);
            text[len++] = '.';
            std::memcpy(text + len, digits + n - dec, static_cast<size_t>(dec));
            len += static_cast<size_t>(dec);
        } else if (dec > 0) {
            text[len++] = '0';
            text[len++] = '.';
            std::memset(text + len, '0', static_cast<size_t>(dec - n));
            len += static_cast<size_t>(dec - n);
            std::memcpy(text + len, digits, static_cast<size_t>(n));
            len += static_cast<size_t>(n);
        } else {
            std::memcpy(text + len, digits, static_cast<size_t>(n));
            len += static_cast<size_t>(n);
        }
        text[len] = 0;
        ok = Place(text, len, width, zeroFill, false, array);
    }
    Put<uint8_t>(db, T5SEG_DATA8, A(args, 6), ok ? 1 : 0);
}

void IntToAscii(T5VmDb* db, const uint16_t* args) { FixedPoint(db, args, Int(db, args, 0)); }

// The DINT is read from its cell as two 16-bit words, low word first.
void DintToAscii(T5VmDb* db, const uint16_t* args)
{
    const uint32_t* cell = Cell<uint32_t>(db, T5SEG_DATA32, A(args, 0));
    FixedPoint(db, args, cell ? static_cast<int32_t>(UTIL_GetDword(cell)) : 0);
}

void RealToAscii(T5VmDb* db, const uint16_t* args)
{
    const float in = Get<float>(db, T5SEG_DATA32, A(args, 0));
    const int32_t dec = Int(db, args, 3), width = Int(db, args, 4);
    const bool zeroFill = Get<uint8_t>(db, T5SEG_DATA8, A(args, 5)) != 0;
    uint8_t* array;
    bool ok = false;
    if (Fits(db, args, width, &array) && dec >= 0 && dec <= TEXT_MAX) {
        // The widest REAL in fixed notation (39 digits, a sign, a point and 39 decimals) fits.
        char text[128];
        const int n = zeroFill ? std::snprintf(text, sizeof text, "%.*f", static_cast<int>(dec), static_cast<double>(in))
                               : std::snprintf(text, sizeof text, "%*.*f", static_cast<int>(width), static_cast<int>(dec),
                                               static_cast<double>(in));
        const size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
        ok = Place(text, len, width, zeroFill, true, array);
    }
    Put<uint8_t>(db, T5SEG_DATA8, A(args, 6), ok ? 1 : 0);
}

void AsciiToReal(T5VmDb* db, const uint16_t* args)
{
    char text[256];
    ArrayText(db, args, 0, text, sizeof text);
    Put<float>(db, T5SEG_DATA32, A(args, 2), static_cast<float>(std::strtod(text, nullptr)));
}

void AsciiToInt(T5VmDb* db, const uint16_t* args)
{
    char text[256];
    ArrayText(db, args, 0, text, sizeof text);
    Put<uint16_t>(db, T5SEG_DATA16, A(args, 2), static_cast<uint16_t>(ToDint(text)));
}

void AsciiToDint(T5VmDb* db, const uint16_t* args)
{
    char text[256];
    ArrayText(db, args, 0, text, sizeof text);
    Put<int32_t>(db, T5SEG_DATA32, A(args, 2), ToDint(text));
}

void CmpStringConst(T5VmDb* db, const uint16_t* args)
{
    char text[256];
    const size_t n = ArrayText(db, args, 0, text, sizeof text);
    const T5VMString* s = T5_String(db, A(args, 2));
    const bool same = s && s->len == n && std::memcmp(s->text, text, n) == 0;
    Put<uint8_t>(db, T5SEG_DATA8, A(args, 3), same ? 1 : 0);
}

// N outside 0 .. the smaller count compares nothing and gives FALSE.
void CmpStringVar(T5VmDb* db, const uint16_t* args)
{
    uint32_t c1, c2;
    const uint8_t* a1 = Bytes(db, args, 0, &c1);
    const uint8_t* a2 = Bytes(db, args, 2, &c2);
    const int32_t n = Int(db, args, 4);
    const bool same = a1 && a2 && n >= 0 && static_cast<uint32_t>(n) <= c1 && static_cast<uint32_t>(n) <= c2 &&
                      std::memcmp(a1, a2, static_cast<size_t>(n)) == 0;
    Put<uint8_t>(db, T5SEG_DATA8, A(args, 5), same ? 1 : 0);
}

void SetString(T5VmDb* db, const uint16_t* args)
{
    uint32_t count;
    uint8_t* a = Bytes(db, args, 1, &count);
    const T5VMString* s = T5_String(db, A(args, 0));
    if (a && s)
        std::memcpy(a, s->text, s->len < count ? s->len : count);
    Put<uint8_t>(db, T5SEG_DATA8, A(args, 3), 1);
}

void StringLen(T5VmDb* db, const uint16_t* args)
{
    const T5VMString* s = T5_String(db, A(args, 0));
    const size_t n = s ? strnlen(s->text, s->len) : 0;
    Put<uint16_t>(db, T5SEG_DATA16, A(args, 1), static_cast<uint16_t>(n));
}

void StringLenA(T5VmDb* db, const uint16_t* args)
{
    uint32_t count;
    const uint8_t* a = Bytes(db, args, 0, &count);
    const size_t n = a ? strnlen(reinterpret_cast<const char*>(a), count) : 0;
    Put<uint16_t>(db, T5SEG_DATA16, A(args, 2), static_cast<uint16_t>(n));
}

void DegToRad(T5VmDb* db, const uint16_t* args)
{
    const double x = Get<float>(db, T5SEG_DATA32, A(args, 0));
    Put<float>(db, T5SEG_DATA32, A(args, 1), static_cast<float>(x * 6.2831853 / 360));
}

void RadToDeg(T5VmDb* db, const uint16_t* args)
{
    const double x = Get<float>(db, T5SEG_DATA32, A(args, 0));
    Put<float>(db, T5SEG_DATA32, A(args, 1), static_cast<float>(x * 360 / 6.2831853));
}

void DeleteChars(T5VmDb* db, const uint16_t* args)
{
    T5VMStr_Delete(db, A(args, 3), A(args, 0), Dint(db, args, 1), Dint(db, args, 2));
}

void InsertChars(T5VmDb* db, const uint16_t* args)
{
    T5VMStr_Insert(db, A(args, 3), A(args, 0), A(args, 1), Dint(db, args, 2));
}

void StringReplace(T5VmDb* db, const uint16_t* args)
{
    const uint32_t out = A(args, 4);
    const int32_t pos = Dint(db, args, 3);
    T5VMStr_Delete(db, out, A(args, 0), pos, Dint(db, args, 2));
    T5VMStr_Insert(db, out, out, A(args, 1), pos);
}

void StringLeft(T5VmDb* db, const uint16_t* args) { T5VMStr_Left(db, A(args, 2), A(args, 0), Dint(db, args, 1)); }
void StringRight(T5VmDb* db, const uint16_t* args) { T5VMStr_Right(db, A(args, 2), A(args, 0), Dint(db, args, 1)); }
void StringMid(T5VmDb* db, const uint16_t* args)
{
    T5VMStr_Mid(db, A(args, 3), A(args, 0), Dint(db, args, 2), Dint(db, args, 1));
}
void StringConcat(T5VmDb* db, const uint16_t* args) { T5VMStr_Cat(db, A(args, 2), A(args, 0), A(args, 1)); }

void StringFind(T5VmDb* db, const uint16_t* args)
{
    Put<uint32_t>(db, T5SEG_DATA32, A(args, 2), T5VMStr_Find(db, A(args, 0), A(args, 1)));
}

void CharAsciiCode(T5VmDb* db, const uint16_t* args)
{
    Put<uint32_t>(db, T5SEG_DATA32, A(args, 2), T5VMStr_Ascii(db, A(args, 0), Dint(db, args, 1)));
}

void Crc16(T5VmDb* db, const uint16_t* args)
{
    Put<uint32_t>(db, T5SEG_DATA32, A(args, 1), T5VMStr_Crc16(db, A(args, 0)));
}

void HexToAscii(T5VmDb* db, const uint16_t* args)
{
    T5VMStr_HtoA(db, A(args, 1), Get<uint32_t>(db, T5SEG_DATA32, A(args, 0)));
}

void AsciiToHex(T5VmDb* db, const uint16_t* args)
{
    Put<uint32_t>(db, T5SEG_DATA32, A(args, 1), T5VMStr_AtoH(db, A(args, 0)));
}

// NEW_FUNC: OUT := 2 x IN; when OUT changes, every published variable's value to standard
// output. Numbers are printed as integers of their width (REAL and LREAL cut to one), a STRING
// as its length.
void NewFunc(T5VmDb* db, const uint16_t* args)
{
    const auto out = static_cast<int16_t>(Int(db, args, 0) * 2);
    if (out == Int(db, args, 1))
        return;
    Put<int16_t>(db, T5SEG_DATA16, A(args, 1), out);
    usleep(100);  // as the function always did; no block table lists it
    uint32_t position = 0;
    for (T5MapItem* item = T5Map_GetFirst(db, &position); item; item = T5Map_GetNext(db, &position)) {
        const auto* data = static_cast<const uint8_t*>(T5Map_GetData(db, item));
        if (!data)
            continue;
        const uint16_t type = T5Map_GetTypeCode(db, item) & 0x7F;
        int64_t v = 0;
        switch (type) {
        case T5C_BOOL: case T5C_USINT: v = data[0]; break;
        case T5C_SINT: v = static_cast<int8_t>(data[0]); break;
        case T5C_INT: v = static_cast<int16_t>(T5_Rd16(data)); break;
        case T5C_UINT: v = T5_Rd16(data); break;
        case T5C_REAL: { float f; std::memcpy(&f, data, 4); v = std::isfinite(f) ? static_cast<int64_t>(std::clamp(f, -2e9f, 2e9f)) : 0; break; }
        case T5C_LREAL: { double d; std::memcpy(&d, data, 8); v = std::isfinite(d) ? static_cast<int64_t>(std::clamp(d, -2e9, 2e9)) : 0; break; }
        case T5C_LINT: case T5C_ULINT: { uint64_t u; std::memcpy(&u, data, 8); v = static_cast<int64_t>(u); break; }
        case T5C_STRING: v = data[1]; break;
        default: v = static_cast<int32_t>(T5_Rd32(data)); break;
        }
        std::printf("data is *pMap->pData %8d\n", static_cast<int>(v));
    }
    std::fflush(stdout);
}

}  // namespace

int32_t ADDER_ANY(uint16_t command, T5VmDb* db, void*, void* instanceData, const uint16_t* args)
{
    auto* kept = static_cast<uint8_t*>(instanceData);
    switch (command) {
    case T5FBCMD_EXECUTE:
        if (db && args) {
            const uint8_t in = Get<uint8_t>(db, T5SEG_DATA8, A(args, 0));
            if (kept)
                *kept = in;
            Put<uint8_t>(db, T5SEG_DATA8, A(args, 1), in ? 0 : 1);
        }
        return 0;
    case T5FBCMD_INSTSIZE:
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_INITINSTANCE:
        if (kept)
            *kept = 0;
        return 0;
    default: return 0;
    }
}

int32_t NEW_FUNC(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args)
{
    return Handler<NewFunc>(command, db, classData, instanceData, args);
}

#define T5BSTR_BLOCK(name, run)                                                                  \
    int32_t name(uint16_t command, T5VmDb* db, void* classData, void* instanceData, const uint16_t* args) \
    {                                                                                                 \
        return Handler<run>(command, db, classData, instanceData, args);                              \
    }

T5BSTR_BLOCK(ASCIITODINT, AsciiToDint)
T5BSTR_BLOCK(ASCIITOINT, AsciiToInt)
T5BSTR_BLOCK(ASCIITOREAL, AsciiToReal)
T5BSTR_BLOCK(CMPSTRINGCONST, CmpStringConst)
T5BSTR_BLOCK(CMPSTRINGVAR, CmpStringVar)
T5BSTR_BLOCK(DINTTOASCII, DintToAscii)
T5BSTR_BLOCK(INTTOASCII, IntToAscii)
T5BSTR_BLOCK(REALTOASCII, RealToAscii)
T5BSTR_BLOCK(SETSTRING, SetString)
T5BSTR_BLOCK(STRINGLEN, StringLen)
T5BSTR_BLOCK(STRINGLENA, StringLenA)
T5BSTR_BLOCK(DEGTORAD, DegToRad)
T5BSTR_BLOCK(RADTODEG, RadToDeg)
T5BSTR_BLOCK(STRINGCONCAT, StringConcat)
T5BSTR_BLOCK(CHARASCIICODE, CharAsciiCode)
T5BSTR_BLOCK(DELETECHARS, DeleteChars)
T5BSTR_BLOCK(INSERTCHARS, InsertChars)
T5BSTR_BLOCK(ASCIITOHEX, AsciiToHex)
T5BSTR_BLOCK(HEXTOASCII, HexToAscii)
T5BSTR_BLOCK(CRC16, Crc16)
T5BSTR_BLOCK(STRINGFIND, StringFind)
T5BSTR_BLOCK(STRINGREPLACE, StringReplace)
T5BSTR_BLOCK(STRINGLEFT, StringLeft)
T5BSTR_BLOCK(STRINGMID, StringMid)
T5BSTR_BLOCK(STRINGRIGHT, StringRight)
