// Byte, SINT, UINT and UDINT arithmetic, shifts and compares on the operand stack, and the
// byte load and store. A binary instruction pops b and leaves its result in a's slot(s).
// BYTE and SINT operands are the low byte of their slot; a result stored as a low byte keeps
// the slot's high byte, which programs may read back as part of the word.
//
// The operands are looked at before anything is popped, so a program that breaks a stack limit
// stops with both stacks as they were.
#include <bit>

#include "ladder/logic_math.h"
#include "ladder/logic_ops.h"

namespace {

// What an instruction does to the power flow: leave it, or write 0 or 1 into it.
enum class Flow : uint8_t { Keep, Zero, One };

constexpr Flow ClearIf(bool fault) { return fault ? Flow::Zero : Flow::Keep; }
constexpr Flow Result(bool test) { return test ? Flow::One : Flow::Zero; }

constexpr uint16_t SUB_UINT = 32, SUB_UDINT = 160;

constexpr uint8_t Byte(uint16_t v) { return static_cast<uint8_t>(v); }
constexpr int Sint(uint16_t v) { return static_cast<int8_t>(v); }
constexpr uint16_t LowByte(uint16_t slot, int v) { return static_cast<uint16_t>((slot & 0xFF00) | (v & 0xFF)); }
constexpr uint16_t SintSlot(int v) { return static_cast<uint16_t>(static_cast<int8_t>(v)); }

bool Apply(Flow f)
{
    if (f == Flow::Keep)
        return true;
    return LStack_SetTop(f == Flow::One ? 1 : 0);
}

LogicStep Finish(Flow f)
{
    return Apply(f) ? LogicStep::Next : LogicStep::Stop;
}

// A flow to write needs a logic stack; checked before the operand stack changes.
bool FlowPossible(Flow f) { return f == Flow::Keep || l_stack_index > 0; }

uint32_t Peek32(unsigned depth_slots)
{
    const unsigned low = w_stack_index - depth_slots;
    return static_cast<uint32_t>(w_stack[low + 1]) << 16 | w_stack[low];
}

using Op16 = uint16_t (*)(uint16_t a, uint16_t b, Flow& f);
using Op32 = uint32_t (*)(uint32_t a, uint32_t b, Flow& f);
using Test16 = bool (*)(uint16_t a, uint16_t b);
using Test32 = bool (*)(uint32_t a, uint32_t b);

LogicStep Binary16(Op16 op)
{
    if (w_stack_index < 2)
        return LogicStep::Stop;
    Flow f = Flow::Keep;
    const uint16_t r = op(w_stack[w_stack_index - 2], w_stack[w_stack_index - 1], f);
    if (!FlowPossible(f))
        return LogicStep::Stop;
    --w_stack_index;
    w_stack[w_stack_index - 1] = r;
    return Finish(f);
}

LogicStep Binary32(Op32 op)
{
    if (w_stack_index < 4)
        return LogicStep::Stop;
    Flow f = Flow::Keep;
    const uint32_t r = op(Peek32(4), Peek32(2), f);
    if (!FlowPossible(f))
        return LogicStep::Stop;
    w_stack_index = static_cast<uint8_t>(w_stack_index - 4);
    WStack_Push32(r);
    return Finish(f);
}

// The 8-bit and 16-bit compares write their result; the 32-bit ones only clear a failed test.
LogicStep Compare16(Test16 test)
{
    if (w_stack_index < 2 || l_stack_index == 0)
        return LogicStep::Stop;
    const bool r = test(w_stack[w_stack_index - 2], w_stack[w_stack_index - 1]);
    w_stack_index = static_cast<uint8_t>(w_stack_index - 2);
    return Finish(Result(r));
}

LogicStep Compare32(Test32 test)
{
    if (w_stack_index < 4)
        return LogicStep::Stop;
    const bool r = test(Peek32(4), Peek32(2));
    if (!FlowPossible(ClearIf(!r)))
        return LogicStep::Stop;
    w_stack_index = static_cast<uint8_t>(w_stack_index - 4);
    return Finish(ClearIf(!r));
}

// The unsigned instructions that carry their width as a sub-code word; any other width leaves
// everything as it is.
LogicStep ByWidth(Op16 op16, Op32 op32)
{
    uint16_t width;
    if (!Opd_Imm16(width))
        return LogicStep::Stop;
    if (width == SUB_UINT)
        return Binary16(op16);
    if (width == SUB_UDINT)
        return Binary32(op32);
    return LogicStep::Next;
}

}  // namespace

// ---- Byte load and store ----

LogicStep Op_LdByte()
{
    uint32_t byte;
    if (!Opd_Byte(byte, 1, Esc::Yes) || !WStack_Push(plc_reg[byte]))
        return LogicStep::Stop;
    return LogicStep::Next;
}

LogicStep Op_StByte()
{
    uint32_t byte;
    uint16_t v;
    if (!Opd_Byte(byte, 1, Esc::Yes) || !WStack_Pop(v))
        return LogicStep::Stop;
    plc_reg[byte] = Byte(v);
    return LogicStep::Next;
}

// ---- BYTE, UINT, UDINT multiply and divide ----

LogicStep Op_MulB()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) -> uint16_t {
        const unsigned p = static_cast<unsigned>(Byte(a)) * Byte(b);
        f = ClearIf(p > 0xFF);
        return static_cast<uint16_t>(p & 0xFF);
    });
}

LogicStep Op_DivB()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) -> uint16_t {
        f = ClearIf(Byte(b) == 0);
        return Byte(b) == 0 ? a : LowByte(a, Byte(a) / Byte(b));
    });
}

LogicStep Op_MulUi()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) -> uint16_t {
        const uint32_t p = static_cast<uint32_t>(a) * b;
        f = ClearIf(p > 0xFFFF);
        return static_cast<uint16_t>(p);
    });
}

LogicStep Op_DivUi()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) -> uint16_t {
        f = ClearIf(b == 0);
        return b == 0 ? a : static_cast<uint16_t>(a / b);
    });
}

LogicStep Op_MulUd()
{
    return Binary32([](uint32_t a, uint32_t b, Flow& f) {
        uint32_t r;
        f = ClearIf(LH_MulUInt32(r, a, b));
        return r;
    });
}

LogicStep Op_DivUd()
{
    return Binary32([](uint32_t a, uint32_t b, Flow& f) {
        f = ClearIf(b == 0);
        return b == 0 ? a : a / b;
    });
}

// ---- SINT ----

LogicStep Op_AddSi()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) {
        const int r = Sint(a) + Sint(b);
        f = ClearIf(r < INT8_MIN || r > INT8_MAX);
        return SintSlot(r);
    });
}

LogicStep Op_SubSi()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) {
        const int r = Sint(a) - Sint(b);
        f = ClearIf(r < INT8_MIN || r > INT8_MAX);
        return SintSlot(r);
    });
}

LogicStep Op_MulSi()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) {
        const int r = Sint(a) * Sint(b);
        f = ClearIf(r < INT8_MIN || r > INT8_MAX);
        return SintSlot(r);
    });
}

// -128 / -1 is 128, whose low byte 0x80 is kept without a fault: the quotient is computed in
// int, so the one overflowing division of the type stays defined.
LogicStep Op_DivSi()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) -> uint16_t {
        f = ClearIf(Sint(b) == 0);
        return Sint(b) == 0 ? a : LowByte(a, Sint(a) / Sint(b));
    });
}

// ---- BYTE shifts and rotations ----

LogicStep Op_ShlB()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) {
        f = Flow::One;
        return LowByte(a, Byte(b) < 8 ? Byte(a) << Byte(b) : 0);
    });
}

LogicStep Op_ShrB()
{
    return Binary16([](uint16_t a, uint16_t b, Flow& f) {
        f = Flow::One;
        return LowByte(a, Byte(b) < 8 ? Byte(a) >> Byte(b) : 0);
    });
}

LogicStep Op_RolB()
{
    return Binary16([](uint16_t a, uint16_t b, Flow&) { return LowByte(a, std::rotl(Byte(a), Byte(b) % 8)); });
}

LogicStep Op_RorB()
{
    return Binary16([](uint16_t a, uint16_t b, Flow&) { return LowByte(a, std::rotr(Byte(a), Byte(b) % 8)); });
}

// ---- Compares ----

LogicStep Op_GtB() { return Compare16([](uint16_t a, uint16_t b) { return Byte(a) > Byte(b); }); }
LogicStep Op_GeB() { return Compare16([](uint16_t a, uint16_t b) { return Byte(a) >= Byte(b); }); }
LogicStep Op_GtUi() { return Compare16([](uint16_t a, uint16_t b) { return a > b; }); }
LogicStep Op_GeUi() { return Compare16([](uint16_t a, uint16_t b) { return a >= b; }); }
LogicStep Op_GtUd() { return Compare32([](uint32_t a, uint32_t b) { return a > b; }); }
LogicStep Op_GeUd() { return Compare32([](uint32_t a, uint32_t b) { return a >= b; }); }
LogicStep Op_EqSi() { return Compare16([](uint16_t a, uint16_t b) { return Sint(a) == Sint(b); }); }
LogicStep Op_GtSi() { return Compare16([](uint16_t a, uint16_t b) { return Sint(a) > Sint(b); }); }
LogicStep Op_GeSi() { return Compare16([](uint16_t a, uint16_t b) { return Sint(a) >= Sint(b); }); }

// ---- Unsigned instructions with a width sub-code ----

LogicStep Op_AddU()
{
    return ByWidth(
        [](uint16_t a, uint16_t b, Flow& f) {
            const uint32_t r = static_cast<uint32_t>(a) + b;
            f = ClearIf(r > 0xFFFF);
            return static_cast<uint16_t>(r);
        },
        [](uint32_t a, uint32_t b, Flow& f) {
            uint32_t r;
            f = ClearIf(LH_AddUInt32(r, a, b));
            return r;
        });
}

LogicStep Op_SubU()
{
    return ByWidth(
        [](uint16_t a, uint16_t b, Flow& f) {
            f = ClearIf(a < b);
            return static_cast<uint16_t>(a - b);
        },
        [](uint32_t a, uint32_t b, Flow& f) {
            uint32_t r;
            f = ClearIf(LH_SubUInt32(r, a, b));
            return r;
        });
}

LogicStep Op_ModU()
{
    return ByWidth(
        [](uint16_t a, uint16_t b, Flow& f) -> uint16_t {
            f = ClearIf(b == 0);
            return b == 0 ? a : static_cast<uint16_t>(a % b);
        },
        [](uint32_t a, uint32_t b, Flow& f) {
            f = ClearIf(b == 0);
            return b == 0 ? a : a % b;
        });
}

// The root replaces the top value in place; nothing is popped.
LogicStep Op_SqrtU()
{
    uint16_t width;
    if (!Opd_Imm16(width))
        return LogicStep::Stop;
    if (width == SUB_UINT) {
        if (w_stack_index < 1)
            return LogicStep::Stop;
        w_stack[w_stack_index - 1] = isqrt(w_stack[w_stack_index - 1]);
    } else if (width == SUB_UDINT) {
        if (w_stack_index < 2)
            return LogicStep::Stop;
        const uint32_t v = Peek32(2);
        w_stack_index = static_cast<uint8_t>(w_stack_index - 2);
        WStack_Push32(lsqrt(v));
    }
    return LogicStep::Next;
}
