// Load-and-convert instructions: one source reference, one result pushed on the operand stack.
// A value outside the target type clears the power flow; the result is pushed in either case so
// that the arithmetic after the instruction finds the operand stack as the program expects it.
#include <bit>
#include <cstdint>
#include <limits>

#include "ladder/logic_ops.h"

namespace {

static_assert(std::numeric_limits<float>::is_iec559, "REAL sources are IEEE 754 single precision");

enum class Src : uint8_t { Byte, Word, Dword };

struct Out {
    uint32_t value;
    uint8_t slots;  // 1: the low 16 bits, 2: all 32 bits, low word first
    bool ok;
};
using Conv = Out (*)(uint32_t source);

bool Read(Src s, uint32_t& v)
{
    uint32_t at;
    switch (s) {
    case Src::Byte:
        if (!Opd_Byte(at, 1))
            return false;
        v = plc_reg[at];
        return true;
    case Src::Word:
        if (!Opd_Word(at, 1))
            return false;
        v = Reg_Word(at);
        return true;
    case Src::Dword:
        if (!Opd_Word(at, 2))
            return false;
        v = Img_Dword(at);
        return true;
    }
    return false;
}

// A fault with no power flow to clear means the program broke the logic stack, which stops it.
LogicStep Convert(Src s, Conv f)
{
    uint32_t v;
    if (!Read(s, v))
        return LogicStep::Stop;
    const Out o = f(v);
    const bool pushed = o.slots == 1 ? WStack_Push(static_cast<uint16_t>(o.value)) : WStack_Push32(o.value);
    if (!pushed)
        return LogicStep::Stop;
    return o.ok || LStack_SetTop(0) ? LogicStep::Next : LogicStep::Stop;
}

constexpr int32_t Sint(uint32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
constexpr int32_t Int(uint32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
constexpr int64_t Dint(uint32_t v) { return static_cast<int32_t>(v); }

// Integer sources with a range push 0 in the target width when the value falls outside.
constexpr Out Ranged(int64_t v, int64_t min, int64_t max, uint8_t slots)
{
    const bool ok = v >= min && v <= max;
    return {ok ? static_cast<uint32_t>(v) : 0u, slots, ok};
}
constexpr Out Exact(int64_t v, uint8_t slots) { return {static_cast<uint32_t>(v), slots, true}; }
Out ToReal(float f) { return {std::bit_cast<uint32_t>(f), 2, true}; }

constexpr uint32_t REAL_EXPONENT = 0x7F800000;
constexpr bool NotFinite(uint32_t bits) { return (bits & REAL_EXPONENT) == REAL_EXPONENT; }

// Truncation toward zero that stays defined for every pattern: saturates at the 32-bit limits,
// a NaN gives 0.
int32_t Truncate(float f)
{
    if (f != f)
        return 0;
    if (f >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (f < -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(f);
}

// The slot keeps the low 16 bits of the truncation even when the range test fails: programs
// that ignore the power flow have always seen that value.
Out RealToSlot(uint32_t bits, int32_t min, int32_t max)
{
    const int32_t i = Truncate(std::bit_cast<float>(bits));
    return {static_cast<uint32_t>(i), 1, !NotFinite(bits) && i >= min && i <= max};
}

}  // namespace

LogicStep Op_LdByteAsInt()
{
    return Convert(Src::Byte, [](uint32_t v) { return Exact(v, 1); });
}
LogicStep Op_LdByteAsDint()
{
    return Convert(Src::Byte, [](uint32_t v) { return Exact(v, 2); });
}
LogicStep Op_LdByteAsReal()
{
    return Convert(Src::Byte, [](uint32_t v) { return ToReal(static_cast<float>(v)); });
}
LogicStep Op_LdUintAsSint()
{
    return Convert(Src::Word, [](uint32_t v) { return Ranged(v, 0, 127, 1); });
}
LogicStep Op_LdUintAsDint()
{
    return Convert(Src::Word, [](uint32_t v) { return Exact(v, 2); });
}
LogicStep Op_LdUintAsReal()
{
    return Convert(Src::Word, [](uint32_t v) { return ToReal(static_cast<float>(v)); });
}
LogicStep Op_LdUintAsByte()
{
    return Convert(Src::Word, [](uint32_t v) { return Ranged(v, 0, 255, 1); });
}
LogicStep Op_LdUdintAsSint()
{
    return Convert(Src::Dword, [](uint32_t v) { return Ranged(v, 0, 127, 1); });
}
LogicStep Op_LdUdintAsInt()
{
    return Convert(Src::Dword, [](uint32_t v) { return Ranged(Dint(v), INT16_MIN, INT16_MAX, 1); });
}
LogicStep Op_LdUdintAsReal()
{
    return Convert(Src::Dword, [](uint32_t v) { return ToReal(static_cast<float>(v)); });
}
LogicStep Op_LdUdintAsByte()
{
    return Convert(Src::Dword, [](uint32_t v) { return Ranged(v, 0, 255, 1); });
}
LogicStep Op_LdUdintAsUint()
{
    return Convert(Src::Dword, [](uint32_t v) { return Ranged(v, 0, UINT16_MAX, 1); });
}
LogicStep Op_LdIntAsByte()
{
    return Convert(Src::Word, [](uint32_t v) { return Ranged(Int(v), 0, 255, 1); });
}
LogicStep Op_LdIntAsUdint()
{
    return Convert(Src::Word, [](uint32_t v) { return Ranged(Int(v), 0, INT16_MAX, 2); });
}
LogicStep Op_LdRealAsByte()
{
    return Convert(Src::Dword, [](uint32_t v) { return RealToSlot(v, 0, 255); });
}
LogicStep Op_LdRealAsUint()
{
    return Convert(Src::Dword, [](uint32_t v) { return RealToSlot(v, 0, UINT16_MAX); });
}
// The range test is on the REAL itself, so -0.5 fails although it truncates to 0; negative zero
// is zero and passes. The pushed value saturates: negative gives 0, 2^32 and above 0xFFFFFFFF.
LogicStep Op_LdRealAsUdint()
{
    return Convert(Src::Dword, [](uint32_t bits) {
        const float f = std::bit_cast<float>(bits);
        const bool ok = !NotFinite(bits) && f >= 0.0f && static_cast<double>(f) <= 4294967295.0;
        uint32_t v = 0;
        if (f >= 4294967296.0f)
            v = UINT32_MAX;
        else if (f > 0.0f)
            v = static_cast<uint32_t>(f);
        return Out {v, 2, ok};
    });
}
LogicStep Op_LdSintAsInt()
{
    return Convert(Src::Byte, [](uint32_t v) { return Exact(Sint(v), 1); });
}
LogicStep Op_LdSintAsDint()
{
    return Convert(Src::Byte, [](uint32_t v) { return Exact(Sint(v), 2); });
}
LogicStep Op_LdSintAsReal()
{
    return Convert(Src::Byte, [](uint32_t v) { return ToReal(static_cast<float>(Sint(v))); });
}
LogicStep Op_LdSintAsByte()
{
    return Convert(Src::Byte, [](uint32_t v) { return Ranged(Sint(v), 0, 127, 1); });
}
LogicStep Op_LdSintAsUdint()
{
    return Convert(Src::Byte, [](uint32_t v) { return Ranged(Sint(v), 0, 127, 2); });
}
LogicStep Op_LdIntAsSint()
{
    return Convert(Src::Word, [](uint32_t v) { return Ranged(Int(v), INT8_MIN, INT8_MAX, 1); });
}
LogicStep Op_LdDintAsSint()
{
    return Convert(Src::Dword, [](uint32_t v) { return Ranged(Dint(v), INT8_MIN, INT8_MAX, 1); });
}
// A NaN lies in no range, so it fails here like infinity although it truncates to 0.
LogicStep Op_LdRealAsSint()
{
    return Convert(Src::Dword, [](uint32_t v) { return RealToSlot(v, INT8_MIN, INT8_MAX); });
}
