// Serialisation, array, dynamic-array and recipe standard functions. Positions, counts and
// offsets come from the program or the code; every one is checked in 64-bit arithmetic against
// the array, segment or code it points into before a byte moves.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmcode.h"

using namespace t5stf;

namespace {

// Readers and writers for DINT and BOOL slots; OutDint narrows the 64-bit positions the helpers
// return back to 32 bits.
int32_t Dint(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D32, int32_t>(db, args, k); }
bool Bool(T5VmDb* db, const uint8_t* args, unsigned k) { return In<D8>(db, args, k) != 0; }
void OutDint(T5VmDb* db, const uint8_t* args, int64_t v) { Out<D32>(db, args, static_cast<int32_t>(v)); }
void OutBool(T5VmDb* db, const uint8_t* args, bool v) { Out<D8>(db, args, static_cast<uint8_t>(v ? 1 : 0)); }
bool DintLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_DATA32); }
bool BoolLocked(T5VmDb* db, const uint8_t* args) { return Locked(db, Arg(args, 0), T5LOCK_DATA8); }

// The bytes of a value of a fixed-size type, 0 for STRING and unknown codes.
uint32_t WidthOf(uint16_t type)
{
    uint32_t w = 0;
    return T5Tools_TypeClass(type, nullptr, nullptr, &w) ? w : 0;
}

// A USINT packet: the array at argument k and its count at k + 1; null unless all of it lies in
// its segment.
uint8_t* Packet(T5VmDb* db, const uint8_t* args, unsigned k, uint32_t* count)
{
    *count = Arg(args, k + 1);
    // The count is taken straight from argument k + 1, not read through a data slot.
    return static_cast<uint8_t*>(T5Tools_GetArraySpan(db, T5C_USINT, Arg(args, k), *count));
}

// True when [pos, pos + n) lies inside a packet of `count` bytes.
bool Fits(int64_t pos, uint64_t n, uint32_t count) { return pos >= 0 && static_cast<uint64_t>(pos) + n <= count; }

// With `reversed` set, the value's bytes go last first: for n of 4, to[0] takes from[3].
void CopyOrdered(uint8_t* to, const uint8_t* from, uint32_t n, bool reversed)
{
    for (uint32_t i = 0; i < n; ++i)
        to[i] = from[reversed ? n - 1 - i : i];
}

// SERIALIZEIN and SERIALIZEOUT: [result, type, packet, count, data, pos, bigendian].
int Serialize(T5VmDb* db, const uint8_t* args, bool out)
{
    // A locked result slot makes the call do nothing.
    if (DintLocked(db, args))
        return 1;
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    uint32_t count;
    uint8_t* packet = Packet(db, args, 2, &count);
    const uint32_t width = WidthOf(type);
    const int32_t pos = Dint(db, args, 5);
    uint8_t locked = 0;
    auto* value =
        width ? static_cast<uint8_t*>(T5Tools_GetAnyParam(db, type, Arg(args, 4), &locked, nullptr)) : nullptr;
    // A result of 0 means nothing moved: no packet, a STRING or unknown type, or a value that
    // would run off the packet.
    if (!packet || !value || !Fits(pos, width, count)) {
        OutDint(db, args, 0);
        return 1;
    }
    const bool big = Bool(db, args, 6);
    if (out)
        CopyOrdered(packet + pos, value, width, big);
    else if (!locked)
        CopyOrdered(value, packet + pos, width, big);
    // The result is the position just past the value, so a DINT at 6 returns 10, ready for the
    // next call.
    OutDint(db, args, static_cast<int64_t>(pos) + width);
    return 1;
}

// SERPUTSTRING and SERGETSTRING: [result, packet, count, string, pos, maxlen, eos, head].
struct StringField {
    // Packet and its byte count, the string argument, start position, fixed field length (0 for
    // none), and the two variable-length formats: NUL-terminated and length-prefixed.
    uint8_t* packet;
    uint32_t count;
    uint32_t s;
    int32_t pos;
    int32_t maxlen;
    bool eos;
    bool head;
};

StringField FieldOf(T5VmDb* db, const uint8_t* args)
{
    StringField f{};
    f.packet = Packet(db, args, 1, &f.count);
    f.s = Arg(args, 3);
    f.pos = Dint(db, args, 4);
    f.maxlen = Dint(db, args, 5);
    f.eos = Bool(db, args, 6);
    f.head = Bool(db, args, 7);
    return f;
}

// With MAXLEN the text fills a zero-padded field and is cut to fit, so "AB" at 4 with MAXLEN 5
// writes A, B and three zeros and returns 9. Otherwise EOS writes the text and a NUL, so "AB"
// returns 7, and HEAD writes a length byte and then the text.
int64_t PutString(T5VmDb* db, const StringField& f)
{
    const T5VMString* s = T5_String(db, f.s);
    if (!f.packet || !s || f.pos < 0 || f.maxlen < 0)
        return 0;
    const uint32_t len = s->len;
    uint8_t* at = f.packet + f.pos;
    if (f.maxlen > 0) {
        if (!Fits(f.pos, static_cast<uint32_t>(f.maxlen), f.count))
            return 0;
        std::memset(at, 0, static_cast<uint32_t>(f.maxlen));
        std::memcpy(at, s->text, std::min<uint32_t>(len, static_cast<uint32_t>(f.maxlen)));
        return static_cast<int64_t>(f.pos) + f.maxlen;
    }
    // With MAXLEN 0 and neither format, nothing is written; when both flags are set, EOS wins.
    if (!(f.eos || f.head) || !Fits(f.pos, len + 1ull, f.count))
        return 0;
    if (f.eos) {
        std::memcpy(at, s->text, len);
        at[len] = 0;
    } else {
        at[0] = static_cast<uint8_t>(len);
        std::memcpy(at + 1, s->text, len);
    }
    return static_cast<int64_t>(f.pos) + len + 1;
}

// Reads the same three formats PutString writes: a fixed field is read up to its first NUL and
// then skipped whole, EOS reads up to the NUL and skips past it, and HEAD reads the number of
// bytes its length byte gives.
int64_t GetString(T5VmDb* db, const StringField& f)
{
    T5VMString* s = T5_String(db, f.s);
    if (!f.packet || !s || f.pos < 0 || f.maxlen < 0)
        return 0;
    const uint8_t* at = f.packet + f.pos;
    uint64_t text = 0, next = 0;
    const uint8_t* from = at;
    if (f.maxlen > 0) {
        if (!Fits(f.pos, static_cast<uint32_t>(f.maxlen), f.count))
            return 0;
        const auto* nul = static_cast<const uint8_t*>(std::memchr(at, 0, static_cast<uint32_t>(f.maxlen)));
        text = nul ? static_cast<uint64_t>(nul - at) : static_cast<uint32_t>(f.maxlen);
        next = static_cast<uint64_t>(f.pos) + static_cast<uint32_t>(f.maxlen);
    } else if (f.eos) {
        if (static_cast<uint32_t>(f.pos) >= f.count)
            return 0;
        const uint32_t rest = f.count - static_cast<uint32_t>(f.pos);
        const auto* nul = static_cast<const uint8_t*>(std::memchr(at, 0, rest));
        // With no NUL before the packet's end, the rest of the packet is the text, and the next
        // position is one past the packet.
        text = nul ? static_cast<uint64_t>(nul - at) : rest;
        next = static_cast<uint64_t>(f.pos) + text + 1;
    } else if (f.head) {
        if (static_cast<uint32_t>(f.pos) >= f.count || !Fits(f.pos, 1ull + at[0], f.count))
            return 0;
        text = at[0];
        from = at + 1;
        next = static_cast<uint64_t>(f.pos) + 1 + text;
    } else {
        return 0;
    }
    // Text longer than the string's capacity is cut to fit, but the position still moves past the
    // whole field.
    T5VMStr_AscForce(s, reinterpret_cast<const char*>(from), static_cast<uint32_t>(std::min<uint64_t>(text, s->max)));
    return static_cast<int64_t>(next);
}

// MBSHIFT's bit string: bit 0 is bit 7 of the first byte. N single-bit shifts in one pass:
// output byte j takes the eight bits that start N bits before (right) or after (left) its own
// place, whole bytes first, then the bits; the bits from outside the string are FILL's, or with
// ROTATE the string's own from its other end.
void Shift(uint8_t* p, uint32_t len, uint32_t n, bool right, bool rotate, bool fill)
{
    // A copy of the original bytes is taken so that every output byte reads unshifted input, even
    // where the shift overlaps.
    const int64_t bits = int64_t {len} * 8;
    const std::vector<uint8_t> in(p, p + len);
    const uint8_t outside = fill ? 0xFF : 0x00;
    auto byte = [&](int64_t q) -> uint8_t {
        if (rotate)
            return in[static_cast<size_t>(((q % len) + len) % len)];
        return q >= 0 && q < int64_t {len} ? in[static_cast<size_t>(q)] : outside;
    };
    // Rotating by the full bit count changes nothing, so the count is reduced modulo it; without
    // rotation, counts beyond the string just fill.
    const int64_t s = rotate ? int64_t {n} % bits : int64_t {n};
    for (uint32_t j = 0; j < len; ++j) {
        int64_t b = int64_t {j} * 8 + (right ? -s : s);
        if (rotate)
            b = ((b % bits) + bits) % bits;
        // Floor division, so negative bit positions land in the byte before the string. For
        // example, with two bytes, a right shift and N of 3, output byte 0 has b = -3, q = -1 and
        // r = 5: three FILL bits followed by the top five bits of byte 0.
        const int64_t q = b >= 0 ? b / 8 : -((-b + 7) / 8);
        const auto r = static_cast<unsigned>(b - q * 8);
        p[j] = r == 0 ? byte(q) : static_cast<uint8_t>(byte(q) << r | byte(q + 1) >> (8 - r));
    }
}

// A recipe's variable: its address and width (0 for STRING), or null when it is skipped.
uint8_t* RecipeTarget(T5VmDb* db, uint16_t code, uint16_t index, uint32_t ctOffset, uint16_t* type)
{
    *type = code & 0x7F;
    unsigned seg;
    uint8_t lock;
    uint32_t width;
    // Only type codes 1 to 17 that the type table knows are applied.
    if (*type < 1 || *type > 17 || !T5Tools_TypeClass(*type, &seg, &lock, &width))
        return nullptr;
    // An external variable is reached through the XVPTRS table at INDEX, and the index is checked
    // against its capacity.
    if (code & T5C_EXTERN) {
        if (index >= db->table[T5SEG_XVPTRS].capacity)
            return nullptr;
        return static_cast<uint8_t*>(T5_DbPtr(db, T5_Seg<uint32_t>(db, T5SEG_XVPTRS)[index]));
    }
    // A nonzero offset places the variable in the constant segment: it needs WIDTH bytes (at least
    // 3), or for a STRING 3 bytes plus the count held in its first byte.
    if (ctOffset) {
        const uint64_t bytes = T5_SegBytes(db->table[T5SEG_CTSEG]);
        uint8_t* ct = T5_Seg(db, T5SEG_CTSEG);
        if (bytes == 0 || ctOffset + std::max<uint64_t>(width, 3) > bytes ||
            (width == 0 && ctOffset + 3ull + ct[ctOffset] > bytes))
            return nullptr;
        return ct + ctOffset;
    }
    // Otherwise the variable is found by index, and a locked one is skipped.
    uint8_t locked = 0;
    auto* p = static_cast<uint8_t*>(T5Tools_GetAnyParam(db, *type, index, &locked, nullptr));
    return locked ? nullptr : p;
}

// The recipe section holds a count of recipes at +2 and a table of 32-bit offsets at +4. Each
// recipe holds its variable and column counts, then one 32-bit offset per entry. Each entry holds
// code, index and a constant offset, followed by its column values. Entries that run off the code
// or have no target are skipped, yet the result is still true.
bool ApplyRecipe(T5VmDb* db, int32_t rcp, int32_t col)
{
    const T5Code* code = T5VMCode_OfDb(db);
    const uint8_t* section = code && rcp >= 0 && col >= 0 ? T5VMCode_GetRecipes(code) : nullptr;
    if (!section)
        return false;
    // The section is turned into an offset so that every read below goes through T5VMCode_At's
    // bounds check.
    const uint32_t at = static_cast<uint32_t>(section - code->data);
    if (!T5VMCode_At(code, at, 4) || static_cast<uint32_t>(rcp) >= T5VMCode_U16(code, at + 2ull) ||
        !T5VMCode_At(code, at + 4ull + 4ull * rcp, 4))
        return false;
    const uint32_t r = T5VMCode_U32(code, at + 4ull + 4ull * rcp);
    if (!T5VMCode_At(code, r, 4))
        return false;
    const uint32_t vars = T5VMCode_U16(code, r), cols = T5VMCode_U16(code, r + 2ull);
    if (static_cast<uint32_t>(col) >= cols || !T5VMCode_At(code, r + 4ull, 4ull * vars))
        return false;
    for (uint32_t k = 0; k < vars; ++k) {
        const uint32_t e = T5VMCode_U32(code, r + 4ull + 4ull * k);
        if (!T5VMCode_At(code, e, 8))
            continue;
        uint16_t type;
        uint8_t* target = RecipeTarget(db, T5VMCode_U16(code, e), T5VMCode_U16(code, e + 2ull),
                                       T5VMCode_U32(code, e + 4ull), &type);
        if (!target)
            continue;
        const uint32_t width = WidthOf(type);
        uint64_t v = e + 8ull;
        if (width) {
            // Fixed-width values sit side by side, one per column, so for a DINT in column 2 the
            // value is at e + 8 + 8.
            v += static_cast<uint64_t>(width) * static_cast<uint32_t>(col);
            if (T5VMCode_At(code, v, width))
                std::memcpy(target, code->data + v, width);
            continue;
        }
        // The counted texts of the columns before COL, each inside the code.
        bool inside = true;
        // The counted texts of STRING columns have different lengths, so the one for COL is found
        // by walking past the earlier ones.
        for (int32_t c = 0; c < col && (inside = T5VMCode_At(code, v, 1)); ++c)
            v += 1ull + code->data[v];
        if (!inside || !T5VMCode_At(code, v, 1) || !T5VMCode_At(code, v + 1, code->data[v]))
            continue;
        T5VMStr_AscForce(reinterpret_cast<T5VMString*>(target), reinterpret_cast<const char*>(code->data + v + 1),
                         code->data[v]);
    }
    return true;
}

// The dynamic array of an application's ID: its record's mark is ID + 1.
uint32_t ArrayNumber(int32_t id) { return id < 0 ? 0 : static_cast<uint32_t>(id) + 1; }

}  // namespace

int _STFS_SERIALIZEOUT(T5VmDb* db, const uint8_t* args, uint32_t) { return Serialize(db, args, true); }
int _STFS_SERIALIZEIN(T5VmDb* db, const uint8_t* args, uint32_t) { return Serialize(db, args, false); }

int _STFS_SERPUTSTRING(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!DintLocked(db, args))
        OutDint(db, args, PutString(db, FieldOf(db, args)));
    return 1;
}

int _STFS_SERGETSTRING(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (!DintLocked(db, args))
        OutDint(db, args, GetString(db, FieldOf(db, args)));
    return 1;
}

// [result, type, src, src count, dst, dst count, psrc, pdst, n]
int _STFS_MOVEBLOCK(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    const uint32_t width = WidthOf(type), ns = Arg(args, 3), nd = Arg(args, 5);
    const int32_t ps = Dint(db, args, 6), pd = Dint(db, args, 7), n = Dint(db, args, 8);
    auto* src = width ? static_cast<uint8_t*>(T5Tools_GetArraySpan(db, type, Arg(args, 2), ns)) : nullptr;
    auto* dst = width ? static_cast<uint8_t*>(T5Tools_GetArraySpan(db, type, Arg(args, 4), nd)) : nullptr;
    const bool ok =
        src && dst && n > 0 && Fits(ps, static_cast<uint32_t>(n), ns) && Fits(pd, static_cast<uint32_t>(n), nd);
    if (ok)  // overlapping ranges move as through a temporary
        std::memmove(dst + static_cast<uint64_t>(pd) * width, src + static_cast<uint64_t>(ps) * width,
                     static_cast<uint64_t>(n) * width);
    OutBool(db, args, ok);
    return 1;
}

// [result, type, arr, count, start, len, n, right, rotate, fill]
int _STFS_MBSHIFT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    if (BoolLocked(db, args))
        return 1;
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    uint32_t width = 0;
    switch (type) {
    case T5C_SINT: case T5C_USINT: width = 1; break;
    case T5C_INT: case T5C_UINT: width = 2; break;
    case T5C_DINT: case T5C_UDINT: width = 4; break;
    case T5C_LINT: case T5C_ULINT: width = 8; break;
    default: break;
    }
    const uint32_t count = Arg(args, 3);
    const int32_t start = Dint(db, args, 4), len = Dint(db, args, 5), n = Dint(db, args, 6);
    auto* arr = width ? static_cast<uint8_t*>(T5Tools_GetArraySpan(db, type, Arg(args, 2), count)) : nullptr;
    const uint64_t end = static_cast<uint64_t>(start) * width + static_cast<uint32_t>(len);
    const bool ok = arr && len > 0 && start >= 0 && n <= 255 && end <= static_cast<uint64_t>(count) * width;
    if (ok && n > 0)
        Shift(arr + static_cast<uint64_t>(start) * width, static_cast<uint32_t>(len), static_cast<uint32_t>(n),
              Bool(db, args, 7), Bool(db, args, 8), Bool(db, args, 9));
    OutBool(db, args, ok);
    return 1;
}

// The result is the element count passed as argument 3, not read from a data slot.
int _STFS_COUNTOF(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args, Arg(args, 3));
    return 1;
}

// [result, array, count, string, n] and [result, string, array, count]
int _STFS_ARRAYTOSTRING(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args,
            T5VMStr_FromD8(db, Arg(args, 1), static_cast<int32_t>(Arg(args, 2)), Arg(args, 3), Dint(db, args, 4)));
    return 1;
}

int _STFS_ARRAYTOSTRING16(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args,
            T5VMStr_FromD16(db, Arg(args, 1), static_cast<int32_t>(Arg(args, 2)), Arg(args, 3), Dint(db, args, 4)));
    return 1;
}

int _STFS_ARRAYTOSTRING32(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args,
            T5VMStr_FromD32(db, Arg(args, 1), static_cast<int32_t>(Arg(args, 2)), Arg(args, 3), Dint(db, args, 4)));
    return 1;
}

int _STFS_STRINGTOARRAY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args, T5VMStr_ToD8(db, Arg(args, 1), Arg(args, 2), static_cast<int32_t>(Arg(args, 3))));
    return 1;
}

int _STFS_SRINGTOARRAY16(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args, T5VMStr_ToD16(db, Arg(args, 1), Arg(args, 2), static_cast<int32_t>(Arg(args, 3))));
    return 1;
}

int _STFS_SRINGTOARRAY32(T5VmDb* db, const uint8_t* args, uint32_t)
{
    OutDint(db, args, T5VMStr_ToD32(db, Arg(args, 1), Arg(args, 2), static_cast<int32_t>(Arg(args, 3))));
    return 1;
}

// A negative ID maps to 0, which answers 2 just as an ID past the records does; each element is 4
// bytes.
int _STFS_ARCREATE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const uint32_t id = ArrayNumber(Dint(db, args, 1));
    // An ID beyond the records answers 2 before the size is looked at.
    OutDint(db, args, id == 0 || id >= T5MAX_RSC ? 2 : T5VMRsc_CreateArray(db, id, Dint(db, args, 2), 4));
    return 1;
}

int _STFS_ARWRITE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const uint32_t value = In<D32>(db, args, 3);
    const uint32_t id = ArrayNumber(Dint(db, args, 1));
    // A negative ID answers 2 without calling the writer.
    OutDint(db, args, id ? T5VMRsc_WriteArray(db, id, Dint(db, args, 2), 4, &value) : 2);
    return 1;
}

int _STFS_ARREAD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    uint32_t value = 0;
    const uint32_t id = ArrayNumber(Dint(db, args, 1));
    // A negative ID, or a read that fails, answers 0.
    if (!id || !T5VMRsc_ReadArray(db, id, Dint(db, args, 2), 4, &value))
        value = 0;
    Out<D32>(db, args, value);
    return 1;
}

int _STFS_RCPAPPLY(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // A locked result slot leaves the recipe unapplied.
    if (!BoolLocked(db, args))
        OutBool(db, args, ApplyRecipe(db, Dint(db, args, 1), Dint(db, args, 2)));
    return 1;
}
