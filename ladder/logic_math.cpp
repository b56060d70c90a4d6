// Bitwise, shift, rotate and INT, DINT and REAL arithmetic on the operand stack. A binary
// instruction pops b and leaves its result in a's place; a unary one replaces its operand.
// Faults only clear the power flow on top of the logic stack and always leave a defined
// result; all integer work is done on unsigned or wider values so that wrap-around is exact.
#include <bit>
#include <cmath>
#include <limits>

#include "ladder/logic_math.h"
#include "ladder/logic_inline.h"
#include "ladder/logic_ops.h"

namespace {

static_assert(std::numeric_limits<float>::is_iec559, "REAL instructions rely on IEEE 754 single precision");

using Word2 = uint16_t (*)(uint16_t a, uint16_t b, bool& fault);
using Word1 = uint16_t (*)(uint16_t a, bool& fault);
using Dword2 = uint32_t (*)(uint32_t a, uint32_t b, bool& fault);
using Dword1 = uint32_t (*)(uint32_t a, bool& fault);

// The binary forms are the in-place ones (ladder/logic_inline.h) run on the globals.
LogicStep Done(bool fault)
{
    GlobalRegs g;
    return inplace::Done(g, fault);
}
LogicStep Binary(Word2 f)
{
    GlobalRegs g;
    return inplace::BinaryWord(g, f);
}
LogicStep Unary(Word1 f)
{
    if (w_stack_index < 1)
        return LogicStep::Stop;
    uint16_t a = 0;
    WStack_Pop(a);
    bool fault = false;
    WStack_Push(f(a, fault));
    return Done(fault);
}
LogicStep Binary(Dword2 f)
{
    GlobalRegs g;
    return inplace::BinaryDword(g, f);
}
LogicStep Unary(Dword1 f)
{
    if (w_stack_index < 2)
        return LogicStep::Stop;
    uint32_t a = 0;
    WStack_Pop32(a);
    bool fault = false;
    WStack_Push32(f(a, fault));
    return Done(fault);
}

constexpr int16_t Int(uint16_t v) { return static_cast<int16_t>(v); }
constexpr int32_t Dint(uint32_t v) { return static_cast<int32_t>(v); }
constexpr uint16_t Word(int32_t v) { return static_cast<uint16_t>(v); }
constexpr uint32_t Dword(int64_t v) { return static_cast<uint32_t>(v); }

// ---- REAL ----

constexpr uint32_t REAL_EXPONENT = 0x7F800000;
constexpr uint32_t REAL_SIGN = 0x80000000;
// What a root of a negative value gives: the infinity pattern taken as a number, 2139095040.0.
constexpr float REAL_NO_ROOT = static_cast<float>(REAL_EXPONENT);
constexpr double TWO_PI = 6.2831853;  // the constant the angle conversions have always used
constexpr float EXP_LIMIT = 88.0f;

constexpr bool Invalid(uint32_t bits) { return (bits & REAL_EXPONENT) == REAL_EXPONENT; }
constexpr bool Invalid(float v) { return Invalid(std::bit_cast<uint32_t>(v)); }
constexpr float Real(uint32_t bits) { return std::bit_cast<float>(bits); }
constexpr uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

using Real2 = float (*)(float a, float b, bool& fault);
using Real1 = float (*)(float a, bool& fault);

// Every REAL instruction flags an infinite or not-a-number operand and computes anyway; f adds
// its own faults on top.
template <Real2 F>
LogicStep RealBinary()
{
    return Binary([](uint32_t a, uint32_t b, bool& fault) {
        fault = Invalid(a) || Invalid(b);
        return Bits(F(Real(a), Real(b), fault));
    });
}
template <Real1 F>
LogicStep RealUnary()
{
    return Unary([](uint32_t a, bool& fault) {
        fault = Invalid(a);
        return Bits(F(Real(a), fault));
    });
}

float AddR(float a, float b, bool&) { return a + b; }
float SubR(float a, float b, bool&) { return a - b; }
float MulR(float a, float b, bool&) { return a * b; }
float ModR(float a, float b, bool& fault)
{
    fault |= b == 0.0f;
    return static_cast<float>(std::fmod(static_cast<double>(a), static_cast<double>(b)));
}
float PowR(float a, float b, bool&)
{
    return static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(b)));
}
float LogR(float a, bool& fault)
{
    fault |= a <= 0.0f;
    return std::log10(a);
}
float LnR(float a, bool& fault)
{
    fault |= a <= 0.0f;
    return std::log(a);
}
float ExpR(float a, bool& fault)
{
    fault |= a > EXP_LIMIT;
    return static_cast<float>(std::exp(static_cast<double>(a)));
}
float SinR(float a, bool&) { return std::sin(a); }
float CosR(float a, bool&) { return std::cos(a); }
float TanR(float a, bool&) { return std::tan(a); }
float AsinR(float a, bool& fault)
{
    fault |= a < -1.0f || a > 1.0f;
    return std::asin(a);
}
float AcosR(float a, bool& fault)
{
    fault |= a < -1.0f || a > 1.0f;
    return std::acos(a);
}
float AtanR(float a, bool&) { return std::atan(a); }
float DegToRad(float a, bool&) { return static_cast<float>(static_cast<double>(a) * TWO_PI / 360.0); }
float RadToDeg(float a, bool&) { return static_cast<float>(static_cast<double>(a) * 360.0 / TWO_PI); }

}  // namespace

// ---- Bitwise, shift, rotate ----

LogicStep Op_AndW() { return Binary([](uint16_t a, uint16_t b, bool&) -> uint16_t { return a & b; }); }
LogicStep Op_OrW() { return Binary([](uint16_t a, uint16_t b, bool&) -> uint16_t { return a | b; }); }
LogicStep Op_XorW() { return Binary([](uint16_t a, uint16_t b, bool&) -> uint16_t { return a ^ b; }); }
LogicStep Op_NotW() { return Unary([](uint16_t a, bool&) -> uint16_t { return static_cast<uint16_t>(~a); }); }
LogicStep Op_AndDw() { return Binary([](uint32_t a, uint32_t b, bool&) { return a & b; }); }
LogicStep Op_OrDw() { return Binary([](uint32_t a, uint32_t b, bool&) { return a | b; }); }
LogicStep Op_XorDw() { return Binary([](uint32_t a, uint32_t b, bool&) { return a ^ b; }); }
LogicStep Op_NotDw() { return Unary([](uint32_t a, bool&) { return ~a; }); }

// Shift counts use the whole low byte, so 16..255 clear the value rather than wrap the count.
LogicStep Op_ShlW()
{
    return Binary([](uint16_t a, uint16_t b, bool&) -> uint16_t {
        const unsigned n = b & 0xFF;
        return n < 16 ? static_cast<uint16_t>(a << n) : 0;
    });
}
LogicStep Op_ShrW()
{
    return Binary([](uint16_t a, uint16_t b, bool&) -> uint16_t {
        const unsigned n = b & 0xFF;
        return n < 16 ? static_cast<uint16_t>(a >> n) : 0;
    });
}
LogicStep Op_RolW() { return Binary([](uint16_t a, uint16_t b, bool&) { return std::rotl(a, b & 15); }); }
LogicStep Op_RorW() { return Binary([](uint16_t a, uint16_t b, bool&) { return std::rotr(a, b & 15); }); }
LogicStep Op_ShlDw()
{
    return Binary([](uint32_t a, uint32_t b, bool&) -> uint32_t {
        const unsigned n = b & 0xFF;
        return n < 32 ? a << n : 0;
    });
}
LogicStep Op_ShrDw()
{
    return Binary([](uint32_t a, uint32_t b, bool&) -> uint32_t {
        const unsigned n = b & 0xFF;
        return n < 32 ? a >> n : 0;
    });
}
LogicStep Op_RolDw()
{
    return Binary([](uint32_t a, uint32_t b, bool&) { return std::rotl(a, static_cast<int>(b & 31)); });
}
LogicStep Op_RorDw()
{
    return Binary([](uint32_t a, uint32_t b, bool&) { return std::rotr(a, static_cast<int>(b & 31)); });
}

// ---- INT ----

// Addition, subtraction and multiplication run in place in the scan loop (ladder/logic_inline.h).
LogicStep Op_AddI() { return inplace::OnGlobals<inplace::OP_ADD_I>(); }
LogicStep Op_SubI() { return inplace::OnGlobals<inplace::OP_SUB_I>(); }
LogicStep Op_MulI() { return inplace::OnGlobals<inplace::OP_MUL_I>(); }
LogicStep Op_AddD() { return inplace::OnGlobals<inplace::OP_ADD_D>(); }
LogicStep Op_SubD() { return inplace::OnGlobals<inplace::OP_SUB_D>(); }
LogicStep Op_MulD() { return inplace::OnGlobals<inplace::OP_MUL_D>(); }

// A zero divisor leaves the dividend as the result. In 32 bits -32768 / -1 is 32768, whose low
// half gives back -32768 without a fault.
LogicStep Op_DivI()
{
    return Binary([](uint16_t a, uint16_t b, bool& fault) {
        fault = b == 0;
        return fault ? a : Word(static_cast<int32_t>(Int(a)) / Int(b));
    });
}
LogicStep Op_ModI()
{
    return Binary([](uint16_t a, uint16_t b, bool& fault) {
        fault = b == 0;
        return fault ? a : Word(static_cast<int32_t>(Int(a)) % Int(b));
    });
}
LogicStep Op_AbsI()
{
    return Unary([](uint16_t a, bool&) { return Int(a) < 0 ? Word(-static_cast<int32_t>(Int(a))) : a; });
}
LogicStep Op_SqrtI()
{
    return Unary([](uint16_t a, bool& fault) {
        fault = (a & 0x8000) != 0;
        return isqrt(a);
    });
}

// ---- DINT ----

// As for INT, the one quotient that does not fit (INT32_MIN / -1) wraps to INT32_MIN without
// a fault; it is computed in 64 bits because the 32-bit division traps on some processors.
LogicStep Op_DivD()
{
    return Binary([](uint32_t a, uint32_t b, bool& fault) {
        fault = b == 0;
        return fault ? a : Dword(static_cast<int64_t>(Dint(a)) / Dint(b));
    });
}
LogicStep Op_ModD()
{
    return Binary([](uint32_t a, uint32_t b, bool& fault) {
        fault = b == 0;
        return fault ? a : Dword(static_cast<int64_t>(Dint(a)) % Dint(b));
    });
}
LogicStep Op_AbsD()
{
    return Unary([](uint32_t a, bool&) { return Dint(a) < 0 ? 0u - a : a; });
}
LogicStep Op_SqrtD()
{
    return Unary([](uint32_t a, bool& fault) {
        fault = (a & 0x80000000u) != 0;
        return lsqrt(a);
    });
}

// ---- REAL ----

LogicStep Op_AddR() { return RealBinary<AddR>(); }
LogicStep Op_SubR() { return RealBinary<SubR>(); }
LogicStep Op_MulR() { return RealBinary<MulR>(); }
// Worked on the bits so that a zero divisor gives back the dividend exactly, even a NaN's.
LogicStep Op_DivR()
{
    return Binary([](uint32_t a, uint32_t b, bool& fault) {
        const bool zero = Real(b) == 0.0f;
        fault = zero || Invalid(a) || Invalid(b);
        return zero ? a : Bits(Real(a) / Real(b));
    });
}
LogicStep Op_ModR() { return RealBinary<ModR>(); }
LogicStep Op_PowR() { return RealBinary<PowR>(); }
LogicStep Op_AbsR()
{
    return Unary([](uint32_t a, bool& fault) {
        fault = Invalid(a);
        return a & ~REAL_SIGN;
    });
}
// A set sign bit, -0.0 included, has no root here; an infinite or NaN root is flagged too,
// unlike the other REAL results.
LogicStep Op_SqrtR()
{
    return Unary([](uint32_t a, bool& fault) {
        if (a & REAL_SIGN) {
            fault = true;
            return Bits(REAL_NO_ROOT);
        }
        const float root = std::sqrt(Real(a));
        fault = Invalid(root);
        return Bits(root);
    });
}
LogicStep Op_LogR() { return RealUnary<LogR>(); }
LogicStep Op_ExpR() { return RealUnary<ExpR>(); }
LogicStep Op_LnR() { return RealUnary<LnR>(); }
LogicStep Op_SinR() { return RealUnary<SinR>(); }
LogicStep Op_CosR() { return RealUnary<CosR>(); }
LogicStep Op_TanR() { return RealUnary<TanR>(); }
LogicStep Op_AsinR() { return RealUnary<AsinR>(); }
LogicStep Op_AcosR() { return RealUnary<AcosR>(); }
LogicStep Op_AtanR() { return RealUnary<AtanR>(); }
LogicStep Op_DegToRad() { return RealUnary<DegToRad>(); }
LogicStep Op_RadToDeg() { return RealUnary<RadToDeg>(); }
