// Instructions the scan loop runs in place: contacts, coils, power-flow and branch operations,
// the skip, word and doubleword loads and stores, word moves, INT and DINT addition,
// subtraction and multiplication, and the compares. None of them moves the stream backward. Each is written once against the interpreter's registers
// (ladder/logic_internal.h): the scan loop runs it on its own copy, and the instruction's
// handler in the opcode table runs the same code on the globals.
#pragma once

#include <bit>
#include <functional>

#include "ladder/logic_internal.h"
#include "ladder/logic_math.h"

namespace inplace {

constexpr uint8_t PF_TRUE = 0xFF;

// ---- Contacts, coils, power flow and branches ----
// Operands are read before the stack is touched, so a bad operand stops the program before
// anything changes.

template <class R>
LOGIC_INLINE LogicStep Contact(R& r)
{
    LogicBit b;
    return Next(Opd_Bit(r, b, Esc::No) && LStack_Push(r, Bit_Flow(plc_reg, 8 * b.byte + b.bit)));
}

template <class R>
LOGIC_INLINE LogicStep Not(R& r)
{
    uint8_t* t = LStack_Entry(r, 0);
    if (!t)
        return LogicStep::Stop;
    *t = PowerNot(*t);
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep PowerFlow(R& r, uint8_t v)
{
    return Next(LStack_SetTop(r, v));
}

// Pops a into p and combines it into T, the entry beneath it.
template <class R, class Combine>
LOGIC_INLINE LogicStep Combine2(R& r, Combine combine)
{
    uint8_t a;
    if (!LStack_Pop(r, a))
        return LogicStep::Stop;
    uint8_t* t = LStack_Entry(r, 0);
    if (!t)
        return LogicStep::Stop;
    combine(a, *t);
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep Or(R& r)
{
    return Combine2(r, [](uint8_t a, uint8_t& t) {
        if (a)
            t = PF_TRUE;
    });
}

template <class R>
LOGIC_INLINE LogicStep And(R& r)
{
    return Combine2(r, [](uint8_t a, uint8_t& t) {
        if (!a)
            t = 0;
    });
}

// The negated operand stays in its freed slot for a later re-push.
template <class R>
LOGIC_INLINE LogicStep AndNot(R& r)
{
    return Combine2(r, [&r](uint8_t a, uint8_t& t) {
        const uint8_t n = PowerNot(a);
        LStack_SetFreed(r, n);
        if (!n)
            t = 0;
    });
}

template <class R>
LOGIC_INLINE LogicStep OrNot(R& r)
{
    return Combine2(r, [&r](uint8_t a, uint8_t& t) {
        const uint8_t n = PowerNot(a);
        LStack_SetFreed(r, n);
        if (n)
            t = 1;
    });
}

template <class R>
LOGIC_INLINE LogicStep Nand(R& r)
{
    return Combine2(r, [](uint8_t a, uint8_t& t) {
        if (!a)
            t = 0;
        t = PowerNot(t);
    });
}

template <class R>
LOGIC_INLINE LogicStep Nor(R& r)
{
    return Combine2(r, [](uint8_t a, uint8_t& t) {
        if (a)
            t = 1;
        t = PowerNot(t);
    });
}

// Closes a parallel branch: V = V OR (t AND u); u's freed slot keeps t AND u for a re-push.
template <class R>
LOGIC_INLINE LogicStep BranchOr(R& r)
{
    uint8_t t, u;
    if (!LStack_Pop(r, t) || !LStack_Pop(r, u))
        return LogicStep::Stop;
    if (!t)
        LStack_SetFreed(r, 0);
    else if (u && !LStack_SetTop(r, 1))
        return LogicStep::Stop;
    return LogicStep::Next;
}

// V = V AND (t OR u); u's freed slot keeps t OR u for a re-push.
template <class R>
LOGIC_INLINE LogicStep BranchAnd(R& r)
{
    uint8_t t, u;
    if (!LStack_Pop(r, t) || !LStack_Pop(r, u))
        return LogicStep::Stop;
    if (t)
        LStack_SetFreed(r, 1);
    else if (!u && !LStack_SetTop(r, 0))
        return LogicStep::Stop;
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep Pop(R& r)
{
    uint8_t a;
    return Next(LStack_Pop(r, a));
}

template <class R>
LOGIC_INLINE LogicStep Repush(R& r)
{
    return Next(LStack_Repush(r));
}

// A coil: its bit operand (never an escape) and the power flow it consumes, then what it does
// with them.
template <class R, class Action>
LOGIC_INLINE LogicStep Coil(R& r, Action act)
{
    LogicBit b;
    uint8_t p;
    if (!Opd_Bit(r, b, Esc::No) || !LStack_Pop(r, p))
        return LogicStep::Stop;
    act(b, p != 0);
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep CoilOut(R& r)
{
    return Coil(r, [](const LogicBit& b, bool p) { Bit_Put(b, p); });
}

// On for exactly the first scan with power; the edge memory is the shadow bit in old_reg.
template <class R>
LOGIC_INLINE LogicStep CoilPt(R& r)
{
    return Coil(r, [](const LogicBit& b, bool p) {
        Bit_Put(b, p && !Bit_GetOld(b));
        Bit_PutOld(b, p);
    });
}

// On for exactly the first scan after the power fell.
template <class R>
LOGIC_INLINE LogicStep CoilNt(R& r)
{
    return Coil(r, [](const LogicBit& b, bool p) {
        Bit_Put(b, !p && Bit_GetOld(b));
        Bit_PutOld(b, p);
    });
}

template <class R>
LOGIC_INLINE LogicStep CoilSet(R& r)
{
    return Coil(r, [](const LogicBit& b, bool p) {
        if (p)
            Bit_Put(b, true);
    });
}

template <class R>
LOGIC_INLINE LogicStep CoilReset(R& r)
{
    return Coil(r, [](const LogicBit& b, bool p) {
        if (p)
            Bit_Put(b, false);
    });
}

template <class R>
LOGIC_INLINE LogicStep CoilNot(R& r)
{
    return Coil(r, [](const LogicBit& b, bool p) { Bit_Put(b, !p); });
}

// ---- Skip and jump ----

// A jump whose target lies outside the program stops at the instruction instead.
template <class R>
LOGIC_INLINE LogicStep JumpIf(R& r, bool power, int64_t offset)
{
    if (!power)
        return LogicStep::Next;
    return Next(Prog_Jump(r, offset));
}

template <class R>
LOGIC_INLINE LogicStep SkipIfOff(R& r)
{
    uint16_t n;
    uint8_t p;
    if (!Opd_Imm16(r, n) || !LStack_Top(r, p))
        return LogicStep::Stop;
    return JumpIf(r, !p, n);
}

template <class R>
LOGIC_INLINE LogicStep Jmp(R& r)
{
    uint16_t offset;
    uint8_t p;
    if (!Opd_Imm16(r, offset) || !LStack_Pop(r, p))
        return LogicStep::Stop;
    return JumpIf(r, p, static_cast<int16_t>(offset));
}

// ---- Loads, stores and word moves ----

template <class R>
LOGIC_INLINE LogicStep LdWord(R& r)
{
    uint32_t w;
    return Next(Opd_Word(r, w) && WStack_Push(r, Reg_Word(w)));
}

template <class R>
LOGIC_INLINE LogicStep LdImm(R& r)
{
    uint16_t v;
    return Next(Opd_Imm16(r, v) && WStack_Push(r, v));
}

template <class R>
LOGIC_INLINE LogicStep StWord(R& r)
{
    uint32_t w;
    uint16_t v;
    if (!Opd_Word(r, w) || !WStack_Pop(r, v))
        return LogicStep::Stop;
    Reg_SetWord(w, v);
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep LdDword(R& r)
{
    uint32_t w;
    return Next(Opd_Word(r, w, 2) && WStack_Push32(r, Img_Dword(w)));
}

template <class R>
LOGIC_INLINE LogicStep LdImmDword(R& r)
{
    uint32_t v;
    return Next(Opd_Imm32(r, v) && WStack_Push32(r, v));
}

template <class R>
LOGIC_INLINE LogicStep StDword(R& r)
{
    uint32_t w, v;
    if (!Opd_Word(r, w, 2) || !WStack_Pop32(r, v))
        return LogicStep::Stop;
    Img_SetDword(w, v);
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep MoveWord(R& r)
{
    uint32_t dst, src;
    if (!Opd_Word(r, dst) || !Opd_Word(r, src))
        return LogicStep::Stop;
    Reg_SetWord(dst, Reg_Word(src));
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep MoveImm(R& r)
{
    uint32_t dst;
    uint16_t v;
    if (!Opd_Word(r, dst) || !Opd_Imm16(r, v))
        return LogicStep::Stop;
    Reg_SetWord(dst, v);
    return LogicStep::Next;
}

// ---- Arithmetic ----
// A binary instruction pops b and leaves its result in a's place. Faults only clear the power
// flow on top of the logic stack; a fault with no power flow to clear means the program broke
// the logic stack's limit, which stops it like every other broken limit.

template <class R>
LOGIC_INLINE LogicStep Done(R& r, bool fault)
{
    return Next(!fault || LStack_SetTop(r, 0));
}

// The depth is checked first so that a short stack stops with the operand stack untouched; the
// result takes a's place, as a pop of b and a and a push of the result would leave it.
template <class R, class F>
LOGIC_INLINE LogicStep BinaryWord(R& r, F f)
{
    if (r.ws < 2) [[unlikely]]
        return LogicStep::Stop;
    uint16_t& a = w_stack[r.ws - 2];
    const uint16_t b = w_stack[r.ws - 1];
    bool fault = false;
    a = f(a, b, fault);
    --r.ws;
    return Done(r, fault);
}

template <class R, class F>
LOGIC_INLINE LogicStep BinaryDword(R& r, F f)
{
    if (r.ws < 4) [[unlikely]]
        return LogicStep::Stop;
    uint16_t* a = &w_stack[r.ws - 4];
    const uint16_t* b = &w_stack[r.ws - 2];
    bool fault = false;
    const uint32_t v = f(static_cast<uint32_t>(a[1]) << 16 | a[0], static_cast<uint32_t>(b[1]) << 16 | b[0], fault);
    a[0] = static_cast<uint16_t>(v);
    a[1] = static_cast<uint16_t>(v >> 16);
    r.ws -= 2;
    return Done(r, fault);
}

// The low 16 bits are kept whatever the fault, so a program that ignores the power flow still
// sees the wrapped value.
constexpr uint16_t CheckedInt(int32_t exact, bool& fault)
{
    fault = exact < INT16_MIN || exact > INT16_MAX;
    return static_cast<uint16_t>(exact);
}
constexpr int32_t Int(uint16_t v) { return static_cast<int16_t>(v); }
constexpr int32_t Dint(uint32_t v) { return static_cast<int32_t>(v); }

template <class R>
LOGIC_INLINE LogicStep AddI(R& r)
{
    return BinaryWord(r, [](uint16_t a, uint16_t b, bool& f) { return CheckedInt(Int(a) + Int(b), f); });
}
template <class R>
LOGIC_INLINE LogicStep SubI(R& r)
{
    return BinaryWord(r, [](uint16_t a, uint16_t b, bool& f) { return CheckedInt(Int(a) - Int(b), f); });
}
template <class R>
LOGIC_INLINE LogicStep MulI(R& r)
{
    return BinaryWord(r, [](uint16_t a, uint16_t b, bool& f) { return CheckedInt(Int(a) * Int(b), f); });
}

template <class R, bool (*Op)(int32_t&, int32_t, int32_t)>
LOGIC_INLINE LogicStep DintOp(R& r)
{
    return BinaryDword(r, [](uint32_t a, uint32_t b, bool& fault) {
        int32_t x;
        fault = Op(x, Dint(a), Dint(b));
        return static_cast<uint32_t>(x);
    });
}
template <class R>
LOGIC_INLINE LogicStep AddD(R& r)
{
    return DintOp<R, LH_AddInt32>(r);
}
template <class R>
LOGIC_INLINE LogicStep SubD(R& r)
{
    return DintOp<R, LH_SubInt32>(r);
}
template <class R>
LOGIC_INLINE LogicStep MulD(R& r)
{
    return DintOp<R, LH_MulInt32>(r);
}

// ---- Compares ----
// The INT compares replace the power flow; the wider ones can only clear it, so a rung that was
// already false stays false.

// A short operand stack stops the program with what the two pops took gone, as a pop of b and
// then of a would leave it.
template <class Cmp, class R>
LOGIC_INLINE LogicStep CompareInt(R& r)
{
    uint8_t* t = LStack_Entry(r, 0);
    if (!t) [[unlikely]]
        return LogicStep::Stop;
    if (r.ws < 2) [[unlikely]] {
        r.ws = 0;
        return LogicStep::Stop;
    }
    const int16_t a = static_cast<int16_t>(w_stack[r.ws - 2]), b = static_cast<int16_t>(w_stack[r.ws - 1]);
    r.ws -= 2;
    *t = Cmp {}(a, b) ? 1 : 0;
    return LogicStep::Next;
}

template <class T, class Cmp, class R>
LOGIC_INLINE LogicStep CompareWide(R& r)
{
    uint8_t* t = LStack_Entry(r, 0);
    uint32_t a, b;
    if (!t || !WStack_Pop32(r, b) || !WStack_Pop32(r, a)) [[unlikely]]
        return LogicStep::Stop;
    if (!Cmp {}(std::bit_cast<T>(a), std::bit_cast<T>(b)))
        *t = 0;
    return LogicStep::Next;
}

template <class R>
LOGIC_INLINE LogicStep PfOn(R& r)
{
    return PowerFlow(r, PF_TRUE);
}
template <class R>
LOGIC_INLINE LogicStep PfOff(R& r)
{
    return PowerFlow(r, 0);
}

template <class R>
LOGIC_INLINE LogicStep EqI(R& r)
{
    return CompareInt<std::equal_to<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep NeI(R& r)
{
    return CompareInt<std::not_equal_to<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep LtI(R& r)
{
    return CompareInt<std::less<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep GtI(R& r)
{
    return CompareInt<std::greater<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep LeI(R& r)
{
    return CompareInt<std::less_equal<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep GeI(R& r)
{
    return CompareInt<std::greater_equal<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep EqD(R& r)
{
    return CompareWide<int32_t, std::equal_to<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep NeD(R& r)
{
    return CompareWide<int32_t, std::not_equal_to<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep LtD(R& r)
{
    return CompareWide<int32_t, std::less<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep GtD(R& r)
{
    return CompareWide<int32_t, std::greater<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep LeD(R& r)
{
    return CompareWide<int32_t, std::less_equal<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep GeD(R& r)
{
    return CompareWide<int32_t, std::greater_equal<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep EqR(R& r)
{
    return CompareWide<float, std::equal_to<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep NeR(R& r)
{
    return CompareWide<float, std::not_equal_to<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep LtR(R& r)
{
    return CompareWide<float, std::less<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep GtR(R& r)
{
    return CompareWide<float, std::greater<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep LeR(R& r)
{
    return CompareWide<float, std::less_equal<>>(r);
}
template <class R>
LOGIC_INLINE LogicStep GeR(R& r)
{
    return CompareWide<float, std::greater_equal<>>(r);
}

// The opcodes run in place and their instructions: X(opcode, name, instruction). The scan
// loop's dispatch table and the handlers of the opcode table are made from this one list.
// INPLACE_OPERAND_WORDS below must cover the operand words of every instruction added here.
#define LOGIC_INPLACE_OPS(X)                      \
    X(31, CONTACT, Contact)                       \
    X(32, NOT, Not)                               \
    X(33, PF_ON, PfOn)                            \
    X(34, PF_OFF, PfOff)                          \
    X(35, OR, Or)                                 \
    X(36, AND, And)                               \
    X(38, COIL, CoilOut)                          \
    X(50, COIL_PT, CoilPt)                        \
    X(51, COIL_NT, CoilNt)                        \
    X(52, COIL_SET, CoilSet)                      \
    X(53, COIL_RESET, CoilReset)                  \
    X(54, COIL_NOT, CoilNot)                      \
    X(55, POP, Pop)                               \
    X(56, REPUSH, Repush)                         \
    X(60, AND_NOT, AndNot)                        \
    X(61, OR_NOT, OrNot)                          \
    X(62, NAND, Nand)                             \
    X(63, NOR, Nor)                               \
    X(64, BRANCH_OR, BranchOr)                    \
    X(65, BRANCH_AND, BranchAnd)                  \
    X(70, SKIP_IF_OFF, SkipIfOff)                 \
    X(80, LD_WORD, LdWord)                        \
    X(81, LD_IMM, LdImm)                          \
    X(82, ST_WORD, StWord)                        \
    X(83, LD_DWORD, LdDword)                      \
    X(84, LD_IMM_DWORD, LdImmDword)               \
    X(85, ST_DWORD, StDword)                      \
    X(90, MOVE_WORD, MoveWord)                    \
    X(92, MOVE_IMM, MoveImm)                      \
    X(120, ADD_I, AddI)                           \
    X(121, SUB_I, SubI)                           \
    X(122, MUL_I, MulI)                           \
    X(124, ADD_D, AddD)                           \
    X(125, SUB_D, SubD)                           \
    X(126, MUL_D, MulD)                           \
    X(160, EQ_I, EqI)                             \
    X(161, NE_I, NeI)                             \
    X(162, LT_I, LtI)                             \
    X(163, GT_I, GtI)                             \
    X(164, LE_I, LeI)                             \
    X(165, GE_I, GeI)                             \
    X(166, EQ_D, EqD)                             \
    X(167, NE_D, NeD)                             \
    X(168, LT_D, LtD)                             \
    X(169, GT_D, GtD)                             \
    X(170, LE_D, LeD)                             \
    X(171, GE_D, GeD)                             \
    X(172, EQ_R, EqR)                             \
    X(173, NE_R, NeR)                             \
    X(174, LT_R, LtR)                             \
    X(175, GT_R, GtR)                             \
    X(176, LE_R, LeR)                             \
    X(177, GE_R, GeR)

// The most words any instruction of the list reads after its opcode word: the move of a word
// (two references of up to two words each, in either reference mode). The scan loop reads the
// stream without looking at its end while at least this many words follow the opcode.
constexpr uint32_t INPLACE_OPERAND_WORDS = 4;

enum Opcode : uint16_t {
    OP_END = 9,
#define LOGIC_INPLACE_ENUM(op, name, fn) OP_##name = op,
    LOGIC_INPLACE_OPS(LOGIC_INPLACE_ENUM)
#undef LOGIC_INPLACE_ENUM
};

// Runs opcode w in place when it is one of the above: true with its result in step, false
// for every other opcode (nothing read then).
template <class R>
LOGIC_INLINE bool Run(R& r, uint16_t w, LogicStep& step)
{
    switch (w) {
#define LOGIC_INPLACE_CASE(op, name, fn) \
    case op:                             \
        step = fn(r);                    \
        return true;
        LOGIC_INPLACE_OPS(LOGIC_INPLACE_CASE)
#undef LOGIC_INPLACE_CASE
    default:
        return false;
    }
}

// The same instruction run on the globals: what its handler in the opcode table does.
template <uint16_t W>
LogicStep OnGlobals()
{
    GlobalRegs g;
    LogicStep step = LogicStep::Stop;
    Run(g, W, step);
    return step;
}

}  // namespace inplace
