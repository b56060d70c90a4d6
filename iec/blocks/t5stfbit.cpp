// Bit, shift and word standard functions: values as bit patterns of 8, 16, 32 and 64 bits.
#include <type_traits>

#include "iec/blocks/t5stfarg.h"
#include "iec/blocks/t5stfslots.h"
#include "iec/blocks/t5vmstr.h"

using namespace t5stf;

namespace {

// The unsigned value type of a width class; every function below works on raw bit patterns, and
// sign matters only where a caller reads an input as int32_t.
template <class C>
using U = typename C::T;

// Reads inputs 1 and 2 from the class's segment, applies f and stores into the result args[0]
// unless its lock bit is set. For 8- and 16-bit classes f works on promoted ints, so the cast back
// drops any high bits.
template <class C, class F>
int Binary(T5VmDb* db, const uint8_t* args, F f)
{
    Out<C>(db, args, static_cast<U<C>>(f(In<C>(db, args, 1), In<C>(db, args, 2))));
    return 1;
}

// The cast is needed because ~ on a promoted byte sets the upper bits too: ~0x0F is 0xFFFFFFF0 as
// int, and the cast keeps 0xF0.
template <class C>
int Not(T5VmDb* db, const uint8_t* args)
{
    Out<C>(db, args, static_cast<U<C>>(~In<C>(db, args, 1)));
    return 1;
}

// Generic lambdas, so one definition serves all four widths.
constexpr auto AND = [](auto a, auto b) { return a & b; };
constexpr auto OR = [](auto a, auto b) { return a | b; };
constexpr auto XOR = [](auto a, auto b) { return a ^ b; };

// The count is taken modulo the width first, so a shift by the full width changes nothing.
template <class C>
unsigned Count(T5VmDb* db, const uint8_t* args)
{
    // The count is read from the same segment as the value, so a byte shift takes its count from
    // DATA8. For ROLB by 9, 9 % 8 gives 1.
    return static_cast<unsigned>(In<C>(db, args, 2) % (8 * sizeof(U<C>)));
}

template <class C>
int Rol(T5VmDb* db, const uint8_t* args)
{
    const U<C> v = In<C>(db, args, 1);
    const unsigned n = Count<C>(db, args);
    constexpr unsigned bits = 8 * sizeof(U<C>);
    // The n == 0 case is split off because v >> bits would shift by the full width. Example for
    // ROLB 0x81 by 1: v << 1 is 0x102, v >> 7 is 0x01, the OR is 0x103, and the cast leaves 0x03.
    Out<C>(db, args, static_cast<U<C>>(n ? v << n | v >> (bits - n) : v));
    return 1;
}

template <class C>
int Ror(T5VmDb* db, const uint8_t* args)
{
    const U<C> v = In<C>(db, args, 1);
    const unsigned n = Count<C>(db, args);
    constexpr unsigned bits = 8 * sizeof(U<C>);
    // Same as Rol mirrored. RORB 0x81 by 1: 0x40 | 0x80 gives 0xC0.
    Out<C>(db, args, static_cast<U<C>>(n ? v >> n | v << (bits - n) : v));
    return 1;
}

template <class C>
int Shl(T5VmDb* db, const uint8_t* args)
{
    // For 8- and 16-bit classes the shifted-out bits survive in the promoted int until the cast
    // drops them: SHLB 0x81 by 1 gives 0x02.
    Out<C>(db, args, static_cast<U<C>>(In<C>(db, args, 1) << Count<C>(db, args)));
    return 1;
}

// Zeros come in from the top when the application was compiled for unsigned right shifts,
// otherwise copies of the sign bit.
template <class C>
int Shr(T5VmDb* db, const uint8_t* args)
{
    const U<C> v = In<C>(db, args, 1);
    const unsigned n = Count<C>(db, args);
    // v is unsigned, so this shift always brings in zeros; the sign fill below is added
    // separately.
    U<C> r = static_cast<U<C>>(v >> n);
    constexpr U<C> top = static_cast<U<C>>(U<C>{1} << (8 * sizeof(U<C>) - 1));
    // The top n bits are set only when the option flag is clear, the top bit of v is set and n is
    // nonzero. With n = 0 the mask shift would be by the full width. Example for 8 bits: 0x80 by 3
    // gives r = 0x10, mask 0xE0, result 0xF0.
    if (!(T5_Status(db)->options & T5OPT_OPTION3) && (v & top) && n)
        r = static_cast<U<C>>(r | static_cast<U<C>>(~U<C>{0} << (8 * sizeof(U<C>) - n)));
    Out<C>(db, args, r);
    return 1;
}

// Maps IN's type code to its storage width for TESTBIT, SETBIT and Read/Write. Only BOOL, SINT,
// USINT, INT, UINT, DINT and UDINT are bit-addressable; every other type returns false.
bool ClassOf(uint16_t type, unsigned* bits)
{
    switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: *bits = 8; return true;
    case T5C_INT: case T5C_UINT: *bits = 16; return true;
    case T5C_DINT: case T5C_UDINT: *bits = 32; return true;
    default: return false;
    }
}

// Copies IN to the result of the same type unchanged (REAL, TIME, STRING, 64-bit values).
void CopySame(T5VmDb* db, const uint8_t* args, uint16_t type, bool lockTest)
{
    // Argument layout shared with SETBIT and SWAB: 0 the result, 1 the type code, 2 IN. With
    // lockTest false the result is written even while locked.
    const uint32_t r = Arg(args, 0), in = Arg(args, 2);
    switch (type) {
    case T5C_REAL:
        // REAL is copied as its uint32_t bits, so the value is never converted.
        if (!lockTest || !Locked(db, r, T5LOCK_DATA32))
            Put(db, T5SEG_DATA32, r, Get<uint32_t>(db, T5SEG_DATA32, in));
        break;
    case T5C_TIME:
        if (!lockTest || !Locked(db, r, T5LOCK_TIME))
            Put(db, T5SEG_TIME, r, Get<uint32_t>(db, T5SEG_TIME, in));
        break;
    case T5C_LINT: case T5C_ULINT: case T5C_LREAL:
        if (!lockTest || !Locked(db, r, T5LOCK_DATA64))
            Put(db, T5SEG_DATA64, r, Get<uint64_t>(db, T5SEG_DATA64, in));
        break;
    case T5C_STRING:
        if (!lockTest || !Locked(db, r, T5LOCK_STRING))
            T5VMStr_Copy(db, r, in);
        break;
    default:
        break;
    }
}

// An 8-, 16- or 32-bit value of IN's class as 32 bits, and its store.
uint32_t Read(T5VmDb* db, unsigned bits, uint32_t index)
{
    switch (bits) {
    case 8: return Get<uint8_t>(db, T5SEG_DATA8, index);
    case 16: return Get<uint16_t>(db, T5SEG_DATA16, index);
    // Covers 32, the only other width ClassOf gives.
    default: return Get<uint32_t>(db, T5SEG_DATA32, index);
    }
}

void Write(T5VmDb* db, unsigned bits, uint32_t index, uint32_t v)
{
    switch (bits) {
    // Narrows to the width without any lock test.
    case 8: Put(db, T5SEG_DATA8, index, static_cast<uint8_t>(v)); break;
    case 16: Put(db, T5SEG_DATA16, index, static_cast<uint16_t>(v)); break;
    default: Put(db, T5SEG_DATA32, index, v); break;
    }
}

}  // namespace

// Mask functions use the 32-bit class, WORD the 16-bit class, BYTE the 8-bit class and the 64
// suffix the 64-bit class.
int _STFS_ANDMASK(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D32>(db, args, AND); }
int _STFS_ORMASK(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D32>(db, args, OR); }
int _STFS_XORMASK(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D32>(db, args, XOR); }
int _STFS_NOTMASK(T5VmDb* db, const uint8_t* args, uint32_t) { return Not<D32>(db, args); }
int _STFS_ANDWORD(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D16>(db, args, AND); }
int _STFS_ORWORD(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D16>(db, args, OR); }
int _STFS_XORWORD(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D16>(db, args, XOR); }
int _STFS_NOTWORD(T5VmDb* db, const uint8_t* args, uint32_t) { return Not<D16>(db, args); }
int _STFS_ANDBYTE(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D8>(db, args, AND); }
int _STFS_ORBYTE(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D8>(db, args, OR); }
int _STFS_XORBYTE(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D8>(db, args, XOR); }
int _STFS_NOTBYTE(T5VmDb* db, const uint8_t* args, uint32_t) { return Not<D8>(db, args); }
int _STFS_AND64(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D64>(db, args, AND); }
int _STFS_OR64(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D64>(db, args, OR); }
int _STFS_XOR64(T5VmDb* db, const uint8_t* args, uint32_t) { return Binary<D64>(db, args, XOR); }
int _STFS_NOT64(T5VmDb* db, const uint8_t* args, uint32_t) { return Not<D64>(db, args); }

// The unsuffixed rotate and shift names are the 32-bit ones.
int _STFS_ROL(T5VmDb* db, const uint8_t* args, uint32_t) { return Rol<D32>(db, args); }
int _STFS_ROR(T5VmDb* db, const uint8_t* args, uint32_t) { return Ror<D32>(db, args); }
int _STFS_SHL(T5VmDb* db, const uint8_t* args, uint32_t) { return Shl<D32>(db, args); }
int _STFS_SHR(T5VmDb* db, const uint8_t* args, uint32_t) { return Shr<D32>(db, args); }
int _STFS_ROLW(T5VmDb* db, const uint8_t* args, uint32_t) { return Rol<D16>(db, args); }
int _STFS_RORW(T5VmDb* db, const uint8_t* args, uint32_t) { return Ror<D16>(db, args); }
int _STFS_SHLW(T5VmDb* db, const uint8_t* args, uint32_t) { return Shl<D16>(db, args); }
int _STFS_SHRW(T5VmDb* db, const uint8_t* args, uint32_t) { return Shr<D16>(db, args); }
int _STFS_ROLB(T5VmDb* db, const uint8_t* args, uint32_t) { return Rol<D8>(db, args); }
int _STFS_RORB(T5VmDb* db, const uint8_t* args, uint32_t) { return Ror<D8>(db, args); }
int _STFS_SHLB(T5VmDb* db, const uint8_t* args, uint32_t) { return Shl<D8>(db, args); }
int _STFS_SHRB(T5VmDb* db, const uint8_t* args, uint32_t) { return Shr<D8>(db, args); }
int _STFS_ROL64(T5VmDb* db, const uint8_t* args, uint32_t) { return Rol<D64>(db, args); }
int _STFS_ROR64(T5VmDb* db, const uint8_t* args, uint32_t) { return Ror<D64>(db, args); }
int _STFS_SHL64(T5VmDb* db, const uint8_t* args, uint32_t) { return Shl<D64>(db, args); }
int _STFS_SHR64(T5VmDb* db, const uint8_t* args, uint32_t) { return Shr<D64>(db, args); }

int _STFS_BIN_TO_BCD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The input is read signed, so zero or negative gives 0. Decimal digits go into nibbles lowest
    // first, and shift < 32 keeps at most eight digits: 1234 gives 0x1234, and 2147483647 gives
    // 0x47483647.
    const auto v = In<D32, int32_t>(db, args, 1);
    uint32_t r = 0;
    if (v > 0) {
        uint32_t u = static_cast<uint32_t>(v);
        for (unsigned shift = 0; u && shift < 32; shift += 4, u /= 10)
            r |= (u % 10) << shift;
    }
    Out<D32>(db, args, r);
    return 1;
}

int _STFS_BCD_TO_BIN(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The input is read signed, so a pattern with the top bit set gives 0, as does any nibble
    // above 9. Example: 0x1234 gives 4 + 30 + 200 + 1000 = 1234. At most eight nibbles are read,
    // so mul stays at 10^7 or below.
    const auto v = In<D32, int32_t>(db, args, 1);
    uint32_t r = 0;
    if (v > 0) {
        uint32_t mul = 1;
        for (uint32_t u = static_cast<uint32_t>(v); u; u >>= 4, mul *= 10) {
            if ((u & 15) > 9) {
                r = 0;
                break;
            }
            r += (u & 15) * mul;
        }
    }
    Out<D32>(db, args, r);
    return 1;
}

int _STFS_LOBYTE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The input comes from the 16-bit segment and the result goes to the 8-bit one.
    Out<D8>(db, args, static_cast<uint8_t>(In<D16>(db, args, 1)));
    return 1;
}

int _STFS_HIBYTE(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D8>(db, args, static_cast<uint8_t>(In<D16>(db, args, 1) >> 8));
    return 1;
}

int _STFS_LOWORD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D16>(db, args, static_cast<uint16_t>(In<D32>(db, args, 1)));
    return 1;
}

int _STFS_HIWORD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    Out<D16>(db, args, static_cast<uint16_t>(In<D32>(db, args, 1) >> 16));
    return 1;
}

int _STFS_MAKEWORD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // Input 1 is the high byte and input 2 the low byte: 0x12 and 0x34 give 0x1234.
    Out<D16>(db, args, static_cast<uint16_t>(In<D8>(db, args, 1) << 8 | In<D8>(db, args, 2)));
    return 1;
}

int _STFS_MAKEDWORD(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // The cast comes before the shift because a promoted uint16_t 0xFFFF shifted by 16 would
    // overflow int.
    Out<D32>(db, args, static_cast<uint32_t>(In<D16>(db, args, 1)) << 16 | In<D16>(db, args, 2));
    return 1;
}

int _STFS_PACK8(T5VmDb* db, const uint8_t* args, uint32_t)
{
    uint8_t r = 0;
    // Input 1 becomes bit 0 and input 8 bit 7; any nonzero byte counts as set.
    for (unsigned k = 0; k < 8; ++k)
        if (In<D8>(db, args, 1 + k))
            r = static_cast<uint8_t>(r | 1u << k);
    Out<D8>(db, args, r);
    return 1;
}

int _STFS_TESTBIT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    // Input 3 is the bit number, read signed from DATA32. An unsupported type or an out-of-range
    // bit gives 0. Example: INT 0x0010 at bit 4 gives 1.
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    const auto bit = In<D32, int32_t>(db, args, 3);
    unsigned bits;
    uint8_t r = 0;
    if (ClassOf(type, &bits) && bit >= 0 && static_cast<unsigned>(bit) < bits)
        r = static_cast<uint8_t>(Read(db, bits, Arg(args, 2)) >> bit & 1u);
    Out<D8>(db, args, r);
    return 1;
}

// Stores without the lock test.
int _STFS_SETBIT(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    const auto bit = In<D32, int32_t>(db, args, 3);
    unsigned bits;
    // Types that are not bit-addressable are copied to the result unchanged, with no lock test.
    if (!ClassOf(type, &bits)) {
        CopySame(db, args, type, false);
        return 1;
    }
    uint32_t v = Read(db, bits, Arg(args, 2));
    // Input 4, a DATA8 value, chooses set or clear. An out-of-range bit passes IN through
    // unchanged.
    if (bit >= 0 && static_cast<unsigned>(bit) < bits) {
        if (In<D8>(db, args, 4))
            v |= 1u << bit;
        else
            v &= ~(1u << bit);
    }
    // Write has no lock test, so a locked result is still overwritten.
    Write(db, bits, Arg(args, 0), v);
    return 1;
}

int _STFS_SWAB(T5VmDb* db, const uint8_t* args, uint32_t)
{
    const auto type = static_cast<uint16_t>(Arg(args, 1));
    const uint32_t r = Arg(args, 0), in = Arg(args, 2);
    // INT and UINT swap their two bytes (0x1234 becomes 0x3412); DINT and UDINT reverse all four
    // (0x11223344 becomes 0x44332211). 8-bit types are copied unchanged. TIME and STRING copy
    // while ignoring the lock; other types copy with the lock test.
    switch (type) {
    case T5C_INT: case T5C_UINT: {
        const uint16_t v = Get<uint16_t>(db, T5SEG_DATA16, in);
        if (!Locked(db, r, T5LOCK_DATA16))
            Put(db, T5SEG_DATA16, r, static_cast<uint16_t>(v << 8 | v >> 8));
        break;
    }
    case T5C_DINT: case T5C_UDINT: {
        const uint32_t v = Get<uint32_t>(db, T5SEG_DATA32, in);
        if (!Locked(db, r, T5LOCK_DATA32))
            Put(db, T5SEG_DATA32, r, v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24);
        break;
    }
    case T5C_BOOL: case T5C_SINT: case T5C_USINT:
        if (!Locked(db, r, T5LOCK_DATA8))
            Put(db, T5SEG_DATA8, r, Get<uint8_t>(db, T5SEG_DATA8, in));
        break;
    case T5C_TIME: case T5C_STRING:
        CopySame(db, args, type, false);
        break;
    default:
        CopySame(db, args, type, true);
        break;
    }
    // Returns 1 even for a type CopySame ignores, and in that case the result is left as it was.
    return 1;
}
