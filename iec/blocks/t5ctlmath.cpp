// The controller's math, bit and move blocks. The polymorphic ones serve every elementary type
// from one handler by switching on the type code of their first operand; an operation a type
// has no meaning for copies its first value to the output. Counts of the array blocks are
// bounded by the storage of every array they touch, so no count moves data outside an array.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5tools.h"

using t5fb::Pins;
using t5fb::Run;

namespace {

// Value operands of one type: operand 0 is the type code, the others name variables of it.
struct Values {
    T5VmDb* db;
    Pins p;
    uint16_t type;
    uint32_t width = 0;

    Values(T5VmDb* d, const Pins& pins) : db(d), p(pins), type(pins.Word(0))
    {
        if (type >= 6 && type <= 9)  // codes without a value segment of their own
            type = 0;
        T5Tools_TypeClass(type, nullptr, nullptr, &width);
    }
    void* At(unsigned k) const { return T5Tools_GetAnyParam(db, type, p.Word(k), nullptr, nullptr); }
    template <class T>
    T Get(unsigned k) const
    {
        T v{};
        if (const void* a = At(k))
            std::memcpy(&v, a, sizeof v);
        return v;
    }
    template <class T>
    void Put(unsigned k, T v) const
    {
        if (void* a = At(k))
            std::memcpy(a, &v, sizeof v);
    }
    // STRING values through the string runtime's clipped copy.
    void Copy(unsigned from, unsigned to) const
    {
        if (type == T5C_STRING) {
            T5VMStr_Copy(db, p.Word(to), p.Word(from));
            return;
        }
        void* s = At(from);
        void* d = At(to);
        if (s && d)
            std::memmove(d, s, width);
    }
};

enum class Kind { Bool, Int, Real, Other };

// Calls f(T{}, kind) with the C++ type of the code: BOOL as a byte of kind Bool, integers of
// kind Int, REAL and LREAL of kind Real; TIME and STRING as kind Other. False for other codes.
template <class F>
bool Typed(uint16_t type, F f)
{
    switch (type) {
    case T5C_BOOL: f(uint8_t{}, Kind::Bool); return true;
    case T5C_SINT: f(int8_t{}, Kind::Int); return true;
    case T5C_USINT: f(uint8_t{}, Kind::Int); return true;
    case T5C_INT: f(int16_t{}, Kind::Int); return true;
    case T5C_UINT: f(uint16_t{}, Kind::Int); return true;
    case T5C_DINT: f(int32_t{}, Kind::Int); return true;
    case T5C_UDINT: f(uint32_t{}, Kind::Int); return true;
    case T5C_LINT: f(int64_t{}, Kind::Int); return true;
    case T5C_ULINT: f(uint64_t{}, Kind::Int); return true;
    case T5C_REAL: f(float{}, Kind::Real); return true;
    case T5C_LREAL: f(double{}, Kind::Real); return true;
    case T5C_TIME: case T5C_STRING: f(uint32_t{}, Kind::Other); return true;
    default: return false;
    }
}

template <class T>
using Bits = std::make_unsigned_t<std::conditional_t<std::is_integral_v<T>, T, int>>;

// One value in, one value out (IN 1, OUT 2).
template <class Op>
void Unary(const Values& v, Op op)
{
    Typed(v.type, [&](auto zero, Kind kind) {
        using T = decltype(zero);
        T out;
        if (kind != Kind::Other && op(v.Get<T>(1), kind, &out))
            v.Put<T>(2, out);
        else
            v.Copy(1, 2);
    });
}

// Two values in, one out (IN1 1, IN2 2, OUT 3).
template <class Op>
void Binary(const Values& v, Op op)
{
    Typed(v.type, [&](auto zero, Kind kind) {
        using T = decltype(zero);
        T out;
        if (kind != Kind::Other && op(v.Get<T>(1), v.Get<T>(2), kind, &out))
            v.Put<T>(3, out);
        else
            v.Copy(1, 3);
    });
}

template <class T>
T Abs(T x)
{
    if constexpr (std::is_floating_point_v<T>)
        return x < 0 ? -x : x;
    else if constexpr (std::is_signed_v<T>)  // the most negative value wraps onto itself
        return x < 0 ? static_cast<T>(Bits<T>(0) - static_cast<Bits<T>>(x)) : x;
    else
        return x;
}

template <class T>
T Sqrt(T x)
{
    if constexpr (std::is_floating_point_v<T>)
        return x < 0 ? T(0) : std::sqrt(x);
    else {
        if (x < 0)
            return 0;
        if constexpr (sizeof(T) == 8)
            return static_cast<T>(std::sqrt(static_cast<double>(x)));
        else  // through single precision first, as the controller does
            return static_cast<T>(std::sqrt(static_cast<double>(static_cast<float>(x))));
    }
}

template <class T>
T Mod(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>)
        return b == 0 ? T(0) : static_cast<T>(std::fmod(a, b));
    else {
        if (b == 0)
            return 0;
        if constexpr (std::is_signed_v<T>)
            if (b == -1)  // the most negative value by -1 would trap
                return 0;
        return static_cast<T>(a % b);
    }
}

// Shifts and rotations of the unsigned pattern; n is the count's low byte.
template <class T>
T Shift(T x, uint8_t n, bool left)
{
    using U = Bits<T>;
    constexpr unsigned width = sizeof(T) * 8;
    if (n >= width)
        return 0;
    const U u = static_cast<U>(x);
    return static_cast<T>(static_cast<U>(left ? u << n : u >> n));
}

template <class T>
T Rotate(T x, uint8_t n, bool left)
{
    using U = Bits<T>;
    constexpr unsigned width = sizeof(T) * 8;
    const unsigned r = n & (width - 1);
    const U u = static_cast<U>(x);
    if (r == 0)
        return x;
    return static_cast<T>(static_cast<U>(left ? (u << r) | (u >> (width - r)) : (u >> r) | (u << (width - r))));
}

template <class Op>
int32_t BitOp(uint16_t cmd, T5VmDb* db, const uint16_t* args, Op op)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        Binary(Values(db, p), [&](auto a, auto b, Kind kind, auto* out) {
            using T = std::remove_pointer_t<decltype(out)>;
            if constexpr (std::is_floating_point_v<T>) {
                return false;
            } else {
                if (kind == Kind::Bool)
                    *out = op(a != 0, b != 0) ? 1 : 0;
                else
                    *out = static_cast<T>(op(static_cast<Bits<T>>(a), static_cast<Bits<T>>(b)));
                return true;
            }
        });
    });
}

template <bool Left, bool Rot>
int32_t ShiftOp(uint16_t cmd, T5VmDb* db, const uint16_t* args)
{
    return Run(cmd, db, args, [&](const Pins& p) {
        Binary(Values(db, p), [](auto a, auto n, Kind kind, auto* out) {
            using T = std::remove_pointer_t<decltype(out)>;
            if constexpr (std::is_floating_point_v<T>) {
                return false;
            } else {
                if (kind == Kind::Bool)
                    return false;
                const auto count = static_cast<uint8_t>(n);
                *out = Rot ? Rotate<T>(a, count, Left) : Shift<T>(a, count, Left);
                return true;
            }
        });
    });
}

// LIM's band test in the type's order; the floating types widen the band by 1.0 each side.
template <class T>
bool InBand(T a, T v, T b, bool widened)
{
    if (widened) {
        if (!(a > b))
            return a - T(1) < v && v < b + T(1);
        return v >= a + T(1) || v <= b - T(1);
    }
    if (!(a > b))
        return a <= v && v <= b;
    return v < b || v > a;
}

// An INT array pin (array, count): its words within the storage.
struct Words {
    void* p = nullptr;
    uint32_t n = 0;
    Words(T5VmDb* db, const Pins& pins, unsigned k)
    {
        p = t5fb::Array(db, T5C_INT, pins.Word(k), pins.Word(k + 1), &n);
        if (!p)
            n = 0;
    }
};

// A numeric array pin of the call's type: its first element, width and bounded count.
struct Elements {
    uint8_t* p = nullptr;
    uint32_t n = 0;
    uint32_t width = 0;
    Elements(T5VmDb* db, uint16_t type, const Pins& pins, unsigned k)
    {
        if (!T5Tools_TypeClass(type, nullptr, nullptr, &width) || width == 0)
            return;
        p = static_cast<uint8_t*>(t5fb::Array(db, type, pins.Word(k), pins.Word(k + 1), &n));
        if (!p)
            n = 0;
    }
    uint8_t* At(uint32_t k) const { return p + static_cast<size_t>(width) * k; }
};

bool IntegerArray(uint16_t type, bool wide)
{
    switch (type) {
    case T5C_BOOL: case T5C_SINT: case T5C_USINT: case T5C_INT: case T5C_UINT: case T5C_DINT: case T5C_UDINT:
        return true;
    case T5C_LINT: case T5C_ULINT: return wide;
    default: return false;
    }
}

// BITTEST, BITSET, BITCLEAR: array 0 and its count 1, size in bytes 2, bit number 3 from 1, OUT
// 4. Finds the array, the word's index and the bit's mask; false when the bit lies outside.
bool Bit(T5VmDb* db, const Pins& p, void** array, uint32_t* index, uint16_t* mask)
{
    p.ForceBool(4, false);
    const auto size = static_cast<uint16_t>(p.Int(2)), bit = static_cast<uint16_t>(p.Int(3));
    if (size == 0 || bit == 0 || bit > uint32_t{size} * 8)
        return false;
    const Words a(db, p, 0);
    const uint32_t word = (bit - 1u) / 16;
    if (!a.p || word >= a.n)
        return false;
    *array = a.p, *index = word;
    *mask = static_cast<uint16_t>(1u << ((bit - 1u) % 16));
    return true;
}

// Changes one word of an array pin.
void Modify(void* array, uint32_t k, uint16_t set, uint16_t clear)
{
    const auto w = static_cast<uint16_t>(t5fb::GetInt(array, k));
    t5fb::PutInt(array, k, static_cast<int16_t>((w | set) & ~clear));
}

}  // namespace

// --- polymorphic value blocks ---

int32_t ABS(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        Unary(Values(db, p), [](auto x, Kind, auto* out) {
            *out = Abs(x);
            return true;
        });
    });
}

int32_t SQRT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        Unary(Values(db, p), [](auto x, Kind, auto* out) {
            *out = Sqrt(x);
            return true;
        });
    });
}

int32_t MOD(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        Binary(Values(db, p), [](auto a, auto b, Kind, auto* out) {
            *out = Mod(a, b);
            return true;
        });
    });
}

int32_t NOT_MASK(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        Unary(Values(db, p), [](auto x, Kind kind, auto* out) {
            using T = std::remove_pointer_t<decltype(out)>;
            if constexpr (std::is_floating_point_v<T>) {
                return false;
            } else {
                *out = kind == Kind::Bool ? T(x == 0 ? 1 : 0) : static_cast<T>(~static_cast<Bits<T>>(x));
                return true;
            }
        });
    });
}

int32_t AND_MASK(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return BitOp(cmd, db, args, [](auto a, auto b) { return a & b; });
}

int32_t OR_MASK(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return BitOp(cmd, db, args, [](auto a, auto b) { return a | b; });
}

int32_t XOR_MASK(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return BitOp(cmd, db, args, [](auto a, auto b) { return a ^ b; });
}

int32_t SHL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return ShiftOp<true, false>(cmd, db, args);
}
int32_t SHR(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return ShiftOp<false, false>(cmd, db, args);
}
int32_t ROL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return ShiftOp<true, true>(cmd, db, args);
}
int32_t ROR(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return ShiftOp<false, true>(cmd, db, args);
}

// Operands: type 0, G 1, IN0 2, IN1 3, OUT 4.
int32_t SEL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const Values v(db, p);
        if (v.type)
            v.Copy(p.Bool(1) ? 3 : 2, 4);
    });
}

// Operands: type 0, first bound A 1, value 2, second bound B 3, BOOL OUT 4.
int32_t LIM(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const Values v(db, p);
        if (v.type == T5C_STRING) {
            auto first = [&](unsigned k) -> uint8_t {
                const T5VMString* s = T5_String(db, p.Word(k));
                return s && s->len ? static_cast<uint8_t>(s->text[0]) : 0;
            };
            p.ForceBool(4, InBand<int>(first(1), first(2), first(3), false));
            return;
        }
        Typed(v.type, [&](auto zero, Kind kind) {
            using T = decltype(zero);
            p.ForceBool(4, InBand<T>(v.Get<T>(1), v.Get<T>(2), v.Get<T>(3), kind == Kind::Real));
        });
    });
}

// --- scaling ---

// Operands: IN 0, input low 1, input high 2, output low 3, output high 4, OUT 5 (all INT).
int32_t SCALEINT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) {
        const int16_t in = p.Int(0), inLow = p.Int(1), outLow = p.Int(3);
        const auto inSpan = static_cast<int16_t>(p.Int(2) - inLow);
        const auto outSpan = static_cast<int16_t>(p.Int(4) - outLow);
        const int64_t product = int64_t{outSpan} * (int32_t{in} - inLow);
        const int64_t q = product / (inSpan ? inSpan : 1);
        p.ForceInt(5, static_cast<int16_t>(static_cast<uint16_t>(outLow + q)));
    });
}

int32_t SCALEREAL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [](const Pins& p) {
        const float in = p.Real(0), inLow = p.Real(1), outLow = p.Real(3);
        float inSpan = p.Real(2) - inLow;
        if (inSpan == 0.0f)
            inSpan = 1.0f;
        p.ForceReal(5, (in - inLow) * (p.Real(4) - outLow) / inSpan + outLow);
    });
}

// --- bits of an INT array ---

int32_t BITTEST(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        void* a;
        uint32_t k;
        uint16_t mask;
        if (Bit(db, p, &a, &k, &mask))
            p.ForceBool(4, static_cast<uint16_t>(t5fb::GetInt(a, k)) & mask);
    });
}

int32_t BITSET(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        void* a;
        uint32_t k;
        uint16_t mask;
        if (Bit(db, p, &a, &k, &mask)) {
            Modify(a, k, mask, 0);
            p.ForceBool(4, true);
        }
    });
}

int32_t BITCLEAR(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        void* a;
        uint32_t k;
        uint16_t mask;
        if (Bit(db, p, &a, &k, &mask)) {
            Modify(a, k, 0, mask);
            p.ForceBool(4, true);
        }
    });
}

// --- array moves ---

// Operands: type 0, source 1 and its count 2, destination 3 and its count 4, INT count 5.
int32_t MVB(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const uint16_t type = p.Word(0);
        const int16_t n = p.Int(5);
        if (!IntegerArray(type, true) || n <= 0)
            return;
        const Elements src(db, type, p, 1), dst(db, type, p, 3);
        const uint32_t k = std::min({static_cast<uint32_t>(n), src.n, dst.n});
        if (src.p && dst.p && k)
            std::memmove(dst.p, src.p, static_cast<size_t>(k) * src.width);
    });
}

// Operands: type 0, INT pattern 1, array 2 and its count 3, INT count 4.
int32_t FILL(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const uint16_t type = p.Word(0);
        const int16_t n = p.Int(4);
        if (!IntegerArray(type, true) || type == T5C_BOOL || type == T5C_SINT || type == T5C_USINT || n <= 0)
            return;
        const Elements a(db, type, p, 2);
        const auto pattern = static_cast<uint16_t>(p.Int(1));
        const size_t units = static_cast<size_t>(std::min<uint32_t>(static_cast<uint32_t>(n), a.n)) * (a.width / 2);
        for (size_t u = 0; a.p && u < units; ++u)
            std::memcpy(a.p + 2 * u, &pattern, 2);
    });
}

// Operands: type 0, INT N 1, array 2 and its count 3, DINT L 4, BOOL direction 5, fill 6, OUT 7.
// Works on the first L elements (bounded by the array); N outside 1..L does nothing.
int32_t MULTISHIFT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const Values v(db, p);
        if (!IntegerArray(v.type, false))
            return;
        const Elements a(db, v.type, p, 2);
        const int32_t n = p.Int(1), len = std::min<int64_t>(p.Dint(4), a.n);
        const auto* fill = static_cast<const uint8_t*>(v.At(6));
        auto* out = static_cast<uint8_t*>(v.At(7));
        if (!a.p || !fill || n <= 0 || n > len)
            return;
        const uint32_t N = static_cast<uint32_t>(n), L = static_cast<uint32_t>(len), w = a.width;
        uint8_t value[4], shifted[4];
        std::memcpy(value, fill, w);  // the fill value may itself be an element of the array
        if (p.Bool(5)) {
            std::memcpy(shifted, a.At(L - N), w);
            std::memmove(a.At(N), a.At(0), static_cast<size_t>(L - N) * w);
            for (uint32_t k = 0; k < N; ++k)
                std::memcpy(a.At(k), value, w);
        } else {
            std::memcpy(shifted, a.At(N - 1), w);
            std::memmove(a.At(0), a.At(N), static_cast<size_t>(L - N) * w);
            for (uint32_t k = L - N; k < L; ++k)
                std::memcpy(a.At(k), value, w);
        }
        if (out)
            std::memcpy(out, shifted, w);
    });
}

// Operands: type 0, INT N 1, array 2 and its count 3, DINT L 4, BOOL direction 5. N single steps
// of the first L elements come to one rotation by N modulo L.
int32_t MULTIROT(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        const uint16_t type = p.Word(0);
        if (!IntegerArray(type, false))
            return;
        const Elements a(db, type, p, 2);
        const int32_t n = p.Int(1), len = std::min<int64_t>(p.Dint(4), a.n);
        if (!a.p || n <= 0 || len <= 1)
            return;
        const uint32_t L = static_cast<uint32_t>(len), r = static_cast<uint32_t>(n) % L;
        if (r == 0)
            return;
        // Towards higher indexes the last r elements come to the front.
        const uint32_t first = p.Bool(5) ? L - r : r;
        std::rotate(a.p, a.At(first), a.At(L));
    });
}
