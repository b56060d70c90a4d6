// Contacts, coils, power-flow and branch operations. Operands are read before the stack is
// touched, so a bad operand stops the program before anything changes.
#include "ladder/logic_ops.h"

namespace {

constexpr uint8_t PF_TRUE = 0xFF;

// Pops the power flow of a coil after reading its bit operand (bit references here never take
// the escape words).
bool CoilOperands(LogicBit& b, uint8_t& p) { return Opd_Bit(b, Esc::No) && LStack_Pop(p); }

// Pops a into p and gives T, the entry beneath it.
bool PopOnto(uint8_t& a, uint8_t*& t)
{
    if (!LStack_Pop(a))
        return false;
    t = LStack_Entry(0);
    return t != nullptr;
}

// Combines the popped power flow a into T, the entry beneath it.
template <class Combine>
LogicStep Combine2(Combine combine)
{
    uint8_t a;
    uint8_t* t;
    if (!PopOnto(a, t))
        return LogicStep::Stop;
    combine(a, *t);
    return LogicStep::Next;
}

}  // namespace

LogicStep Op_Contact()
{
    LogicBit b;
    if (!Opd_Bit(b, Esc::No) || !LStack_Push(Bit_Get(b) ? PF_TRUE : 0))
        return LogicStep::Stop;
    return LogicStep::Next;
}

LogicStep Op_Not()
{
    uint8_t* t = LStack_Entry(0);
    if (!t)
        return LogicStep::Stop;
    *t = PowerNot(*t);
    return LogicStep::Next;
}

LogicStep Op_PfOn() { return LStack_SetTop(PF_TRUE) ? LogicStep::Next : LogicStep::Stop; }

LogicStep Op_PfOff() { return LStack_SetTop(0) ? LogicStep::Next : LogicStep::Stop; }

LogicStep Op_Or()
{
    return Combine2([](uint8_t a, uint8_t& t) {
        if (a)
            t = PF_TRUE;
    });
}

LogicStep Op_And()
{
    return Combine2([](uint8_t a, uint8_t& t) {
        if (!a)
            t = 0;
    });
}

// A coil: its bit operand and the power flow it consumes, then what it does with them.
template <class Action>
LogicStep Coil(Action act)
{
    LogicBit b;
    uint8_t p;
    if (!CoilOperands(b, p))
        return LogicStep::Stop;
    act(b, p != 0);
    return LogicStep::Next;
}

LogicStep Op_Coil() { return Coil([](const LogicBit& b, bool p) { Bit_Put(b, p); }); }

// On for exactly the first scan with power; the edge memory is the shadow bit in old_reg.
LogicStep Op_CoilPt()
{
    return Coil([](const LogicBit& b, bool p) {
        Bit_Put(b, p && !Bit_GetOld(b));
        Bit_PutOld(b, p);
    });
}

// On for exactly the first scan after the power fell.
LogicStep Op_CoilNt()
{
    return Coil([](const LogicBit& b, bool p) {
        Bit_Put(b, !p && Bit_GetOld(b));
        Bit_PutOld(b, p);
    });
}

LogicStep Op_CoilSet()
{
    return Coil([](const LogicBit& b, bool p) {
        if (p)
            Bit_Put(b, true);
    });
}

LogicStep Op_CoilReset()
{
    return Coil([](const LogicBit& b, bool p) {
        if (p)
            Bit_Put(b, false);
    });
}

LogicStep Op_CoilNot() { return Coil([](const LogicBit& b, bool p) { Bit_Put(b, !p); }); }

LogicStep Op_Pop()
{
    uint8_t a;
    return LStack_Pop(a) ? LogicStep::Next : LogicStep::Stop;
}

LogicStep Op_Repush() { return LStack_Repush() ? LogicStep::Next : LogicStep::Stop; }

// The negated operand stays in its freed slot for a later re-push.
LogicStep Op_AndNot()
{
    return Combine2([](uint8_t a, uint8_t& t) {
        const uint8_t n = PowerNot(a);
        LStack_SetFreed(n);
        if (!n)
            t = 0;
    });
}

LogicStep Op_OrNot()
{
    return Combine2([](uint8_t a, uint8_t& t) {
        const uint8_t n = PowerNot(a);
        LStack_SetFreed(n);
        if (n)
            t = 1;
    });
}

LogicStep Op_Nand()
{
    return Combine2([](uint8_t a, uint8_t& t) {
        if (!a)
            t = 0;
        t = PowerNot(t);
    });
}

LogicStep Op_Nor()
{
    return Combine2([](uint8_t a, uint8_t& t) {
        if (a)
            t = 1;
        t = PowerNot(t);
    });
}

// Closes a parallel branch: V = V OR (t AND u); u's freed slot keeps t AND u for a re-push.
LogicStep Op_BranchOr()
{
    uint8_t t, u;
    if (!LStack_Pop(t) || !LStack_Pop(u))
        return LogicStep::Stop;
    if (!t) {
        LStack_SetFreed(0);
    } else if (u) {
        if (!LStack_SetTop(1))
            return LogicStep::Stop;
    }
    return LogicStep::Next;
}

// V = V AND (t OR u); u's freed slot keeps t OR u for a re-push.
LogicStep Op_BranchAnd()
{
    uint8_t t, u;
    if (!LStack_Pop(t) || !LStack_Pop(u))
        return LogicStep::Stop;
    if (t) {
        LStack_SetFreed(1);
    } else if (!u) {
        if (!LStack_SetTop(0))
            return LogicStep::Stop;
    }
    return LogicStep::Next;
}
