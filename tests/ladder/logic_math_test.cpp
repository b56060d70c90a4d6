// Bitwise, shift, rotate and arithmetic instructions: each case puts its operands on the
// operand stack above an entry that must survive, runs the opcode through the dispatch table
// and checks the result words and the power flow on top of the logic stack.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_math.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Imm32;
using laddertest::Scan;

// Opcodes.
constexpr uint16_t AND_W = 100, OR_W = 101, XOR_W = 102, NOT_W = 103, AND_DW = 104, OR_DW = 105,
                   XOR_DW = 106, NOT_DW = 107, DEG_TO_RAD = 108, RAD_TO_DEG = 109, SHL_W = 110,
                   SHR_W = 111, ROL_W = 112, ROR_W = 113, SHL_DW = 114, SHR_DW = 115, ROL_DW = 116,
                   ROR_DW = 117, ADD_I = 120, SUB_I = 121, MUL_I = 122, DIV_I = 123, ADD_D = 124,
                   SUB_D = 125, MUL_D = 126, DIV_D = 127, ADD_R = 128, SUB_R = 129, MUL_R = 130,
                   DIV_R = 131, ABS_I = 140, MOD_I = 141, SQRT_I = 142, ABS_D = 143, MOD_D = 144,
                   SQRT_D = 145, ABS_R = 146, MOD_R = 147, SQRT_R = 148, POW_R = 149, LOG_R = 150,
                   EXP_R = 151, LN_R = 152, SIN_R = 153, COS_R = 154, TAN_R = 155, ASIN_R = 156,
                   ACOS_R = 157, ATAN_R = 158, END = 9, POP = 55;
constexpr uint16_t M1 = 0x3800;  // a contact word: pushes a power flow

// Exec checks that this word is still at index 0 after the handler runs, which catches a handler
// that pops more than its own operands.
constexpr uint16_t BENEATH = 0xBEEF;  // operand-stack entry below the operands
// Exec checks that this entry is still at index 0 and that the depth is still 2, so a handler may
// rewrite T but must neither pop nor push the logic stack.
constexpr uint8_t U_FLOW = 0x5A;      // logic-stack entry below T
// The Run helpers compare T with exactly ON or 0, so a handler that flags a fault must write 0,
// and one that does not must leave 0xFF unchanged.
constexpr uint8_t ON = 0xFF;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float FMAX = std::numeric_limits<float>::max();
constexpr int32_t IMIN = INT32_MIN, IMAX = INT32_MAX;

// Only the low 16 bits are kept, so -5 becomes 0xFFFB and the table rows can use signed and
// unsigned spellings alike.
Words W16(int v) { return {static_cast<uint16_t>(v)}; }
// Passes the float's exact bit pattern, so the sign of zero and NaN payloads reach the handler
// unchanged.
Words Real(float v) { return Imm32(std::bit_cast<uint32_t>(v)); }
// The words of a are pushed first and those of b end up on top, so a binary row's a is the left
// operand.
Words Cat(const Words& a, const Words& b)
{
    Words all(a);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Holds what one handler call left behind: its return value, the words above BENEATH, and T.
struct After {
    LogicStep step;
    Words stack;  // what lies above BENEATH
    uint8_t t;

    // Any depth other than one word yields the sentinel, so a handler that leaves too many or too
    // few words fails the comparison instead of passing on a stale value.
    uint16_t Word() const { return stack.size() == 1 ? stack[0] : 0xDEAD; }
    // stack[1] is the high word and stack[0] the low one, so {0x5678, 0x1234} reads as 0x12345678,
    // and any depth other than two yields the sentinel.
    uint32_t Dword() const { return stack.size() == 2 ? static_cast<uint32_t>(stack[1]) << 16 | stack[0] : 0xDEADDEAD; }
    // Reads the same two words as Dword, so a wrong depth turns into the float whose bits are
    // 0xDEADDEAD.
    float Real() const { return std::bit_cast<float>(Dword()); }
};

// Runs one opcode on the given operand words with power flow t; the entries beneath the
// operands must come out untouched.
After Exec(uint16_t op, const Words& operands, uint8_t t = ON)
{
    // Both stacks are reset by index before every run so that one row's leftovers cannot leak into
    // the next; the operands are pushed in order, so the last one ends on top.
    w_stack_index = 0;
    WStack_Push(BENEATH);
    for (uint16_t w : operands)
        WStack_Push(w);
    // T is pushed second and is therefore read back from l_stack[1].
    l_stack_index = 0;
    LStack_Push(U_FLOW);
    LStack_Push(t);
    // A missing handler is recorded as a failure and answered with Stop, so the checks that follow
    // fail instead of calling through a null pointer.
    const LogicHandler h = Logic_Lookup(op);
    if (!h) {
        ADD_FAILURE() << "opcode " << op << " has no handler";
        return {LogicStep::Stop, {}, 0};
    }
    After r {h(), {}, 0};
    // The logic stack must still hold both entries, with the one beneath T untouched.
    EXPECT_EQ(l_stack_index, 2);
    EXPECT_EQ(l_stack[0], U_FLOW);
    // Checking the depth first keeps the slice copied below well formed.
    EXPECT_GE(w_stack_index, 1);
    EXPECT_EQ(w_stack[0], BENEATH);
    // Copies every word above BENEATH, from index 1 up to the current top.
    r.stack.assign(w_stack + 1, w_stack + w_stack_index);
    r.t = l_stack[1];
    return r;
}

using LadderMathTest = laddertest::LadderFixture;

using LadderBitwise = LadderMathTest;
using LadderShift = LadderMathTest;
using LadderMath = LadderMathTest;

struct Case16 {
    uint16_t op;
    int a, b;    // b unused by unary instructions
    int result;  // compared in 16 bits
    bool power;  // T after the instruction, starting from on
};

// A unary instruction gets only a; a binary one gets a below b.
void Run16(const Case16& c, bool unary)
{
    SCOPED_TRACE(testing::Message() << "op " << c.op << " a " << c.a << " b " << c.b);
    const After r = Exec(c.op, unary ? W16(c.a) : Cat(W16(c.a), W16(c.b)));
    EXPECT_EQ(r.step, LogicStep::Next);
    // Both sides are cut to 16 bits, so an expected -100 matches 0xFF9C.
    EXPECT_EQ(r.Word(), static_cast<uint16_t>(c.result));
    // A true power means T must still be ON afterwards; a false one means the handler must have
    // cleared it to exactly 0.
    EXPECT_EQ(r.t, c.power ? ON : 0);
}

// int64_t fields let a row hold signed values such as IMIN and unsigned patterns such as
// 0xFFFFFFFF, and both are compared after a cast to 32 bits, so -1 and 0xFFFFFFFF match.
struct Case32 {
    uint16_t op;
    int64_t a, b;
    int64_t result;  // compared in 32 bits
    bool power;
};

void Run32(const Case32& c, bool unary)
{
    SCOPED_TRACE(testing::Message() << "op " << c.op << " a " << c.a << " b " << c.b);
    const After r = Exec(c.op, unary ? Imm32(c.a) : Cat(Imm32(c.a), Imm32(c.b)));
    EXPECT_EQ(r.step, LogicStep::Next);
    EXPECT_EQ(r.Dword(), static_cast<uint32_t>(c.result));
    EXPECT_EQ(r.t, c.power ? ON : 0);
}

struct CaseR {
    uint16_t op;
    float a, b;
    float result;  // NaN: any NaN; otherwise equal within 4 units in the last place
    bool power;
};

void RunR(const CaseR& c, bool unary)
{
    SCOPED_TRACE(testing::Message() << "op " << c.op << " a " << c.a << " b " << c.b);
    const After r = Exec(c.op, unary ? Real(c.a) : Cat(Real(c.a), Real(c.b)));
    EXPECT_EQ(r.step, LogicStep::Next);
    // Any NaN pattern is accepted, infinities must match exactly including their sign, and finite
    // values use the 4-ulp tolerance of EXPECT_FLOAT_EQ.
    if (std::isnan(c.result))
        EXPECT_TRUE(std::isnan(r.Real())) << r.Real();
    else if (std::isinf(c.result))
        EXPECT_EQ(r.Real(), c.result);
    else
        EXPECT_FLOAT_EQ(r.Real(), c.result);
    EXPECT_EQ(r.t, c.power ? ON : 0);
}

// ---------------------------------------------------------------- bitwise

TEST_F(LadderBitwise, WordOperationsCombineAllSixteenBitsAndNeverFault)
{
    // Every row expects T to stay on, because no bitwise result is treated as a fault; XOR of
    // 0xFFFF with 0x8001 checks bits 15 and 0 together.
    const Case16 binary[] = {
        {AND_W, 0xF0F0, 0xFF00, 0xF000, true}, {AND_W, 0xFFFF, 0, 0, true},
        {OR_W, 0xF0F0, 0x0F0F, 0xFFFF, true},  {OR_W, 0x8000, 0x0001, 0x8001, true},
        {XOR_W, 0xFFFF, 0x8001, 0x7FFE, true}, {XOR_W, 0x1234, 0x1234, 0, true},
    };
    for (const Case16& c : binary)
        Run16(c, false);
    const Case16 unary[] = {
        {NOT_W, 0x0000, 0, 0xFFFF, true},
        {NOT_W, 0x8001, 0, 0x7FFE, true},
    };
    for (const Case16& c : unary)
        Run16(c, true);
}

TEST_F(LadderBitwise, DoublewordOperationsCombineBothHalves)
{
    // The AND row keeps only high-half bits (0x0FF00000), and the OR row with 0x00010000 shows the
    // high word is not dropped, so both halves are combined.
    const Case32 binary[] = {
        {AND_DW, 0xFFFF0000, 0x0FF00FF0, 0x0FF00000, true},
        {OR_DW, 0x80000000, 0x00000001, 0x80000001, true},
        {OR_DW, 0x00010000, 0x00000000, 0x00010000, true},
        {XOR_DW, 0xFFFFFFFF, 0x0000FFFF, 0xFFFF0000, true},
    };
    for (const Case32& c : binary)
        Run32(c, false);
    const Case32 unary[] = {
        {NOT_DW, 0x00000000, 0, 0xFFFFFFFF, true},
        {NOT_DW, 0x0000FFFF, 0, 0xFFFF0000, true},
    };
    for (const Case32& c : unary)
        Run32(c, true);
}

// ---------------------------------------------------------------- shift, rotate

TEST_F(LadderShift, WordShiftsUseTheCountsLowByteAndClearAtSixteenOrMore)
{
    // Only the count's low byte is used: 0x0101 gives 1 and 0x0002, 0x0110 gives 16 and clears,
    // 0x0100 gives 0 and leaves the word, and for SHR 0x0203 gives 3, turning 0xFFFF into 0x1FFF.
    const Case16 cases[] = {
        {SHL_W, 0x0001, 0, 0x0001, true},
        {SHL_W, 0x0001, 15, 0x8000, true},
        {SHL_W, 0xFFFF, 4, 0xFFF0, true},
        {SHL_W, 0x0001, 16, 0, true},
        {SHL_W, 0x0001, 0x0101, 0x0002, true},  // only the low byte counts
        {SHL_W, 0x0001, 0x0110, 0, true},       // low byte 16
        {SHL_W, 0xFFFF, 0x00FF, 0, true},
        {SHL_W, 0x0001, 0x0100, 0x0001, true},  // low byte 0
        {SHR_W, 0x8000, 1, 0x4000, true},       // logical: no sign copied in
        {SHR_W, 0x8000, 15, 0x0001, true},
        {SHR_W, 0xFFFF, 16, 0, true},
        {SHR_W, 0xFFFF, 0x0203, 0x1FFF, true},
    };
    for (const Case16& c : cases)
        Run16(c, false);
}

TEST_F(LadderShift, WordRotationsTakeTheCountModuloSixteen)
{
    // Unlike the shifts, the whole count is reduced modulo 16: 17 gives 1, 0xFFFF gives 15, and
    // 0x0108 = 264 gives 8, which swaps the bytes of 0x1234 to 0x3412.
    const Case16 cases[] = {
        {ROL_W, 0x8001, 1, 0x0003, true},
        {ROL_W, 0x8001, 17, 0x0003, true},
        {ROL_W, 0x1234, 4, 0x2341, true},
        {ROL_W, 0x1234, 0, 0x1234, true},
        {ROL_W, 0x1234, 16, 0x1234, true},
        {ROL_W, 0x1234, 0xFFFF, 0x091A, true},  // 15 to the left is 1 to the right
        {ROR_W, 0x0003, 1, 0x8001, true},
        {ROR_W, 0x1234, 4, 0x4123, true},
        {ROR_W, 0x1234, 32, 0x1234, true},
        {ROR_W, 0x1234, 0x0108, 0x3412, true},  // the high byte counts too: 264 mod 16 = 8
    };
    for (const Case16& c : cases)
        Run16(c, false);
}

TEST_F(LadderShift, DoublewordShiftsCarryAcrossTheHalvesAndClearAtThirtyTwoOrMore)
{
    // 0x00008000 shifted by 1 moves bit 15 into the high word. The count comes from the low byte
    // of its low word only: 0x121 gives 33 and clears, and 0x00010001 gives 1.
    const Case32 cases[] = {
        {SHL_DW, 0x00008000, 1, 0x00010000, true},
        {SHL_DW, 0x00000001, 31, 0x80000000, true},
        {SHL_DW, 0x00000001, 32, 0, true},
        {SHL_DW, 0x00000001, 0x00000121, 0, true},       // low byte 33
        {SHL_DW, 0x00000001, 0x00010001, 0x00000002, true},  // the count's high word is ignored
        {SHL_DW, 0x00000001, 0x00000100, 0x00000001, true},  // low byte 0
        {SHR_DW, 0x00010000, 1, 0x00008000, true},
        {SHR_DW, 0x80000000, 31, 0x00000001, true},
        {SHR_DW, 0xFFFFFFFF, 32, 0, true},
        {SHR_DW, 0xFFFFFFFF, 0x000000FF, 0, true},
    };
    for (const Case32& c : cases)
        Run32(c, false);
}

TEST_F(LadderShift, DoublewordRotationsTakeTheCountModuloThirtyTwo)
{
    // Here the count's high word counts too: 65536 mod 32 is 0. 0xFFFFFFFF mod 32 is 31, which
    // equals a left rotation by 1, so 0x12345678 becomes 0x2468ACF0.
    const Case32 cases[] = {
        {ROL_DW, 0x80000001, 1, 0x00000003, true},
        {ROL_DW, 0x80000001, 33, 0x00000003, true},
        {ROL_DW, 0x12345678, 8, 0x34567812, true},
        {ROL_DW, 0x12345678, 0, 0x12345678, true},
        {ROL_DW, 0x12345678, 32, 0x12345678, true},
        {ROL_DW, 0x12345678, 0x00010000, 0x12345678, true},  // 65536 mod 32 = 0
        {ROR_DW, 0x00000001, 1, 0x80000000, true},
        {ROR_DW, 0x12345678, 8, 0x78123456, true},
        {ROR_DW, 0x12345678, 16, 0x56781234, true},
        {ROR_DW, 0x12345678, 0xFFFFFFFF, 0x2468ACF0, true},  // 31 to the right is 1 to the left
    };
    for (const Case32& c : cases)
        Run32(c, false);
}

// ---------------------------------------------------------------- INT

TEST_F(LadderMath, IntAddSubMulKeepTheLowSixteenBitsAndFlagResultsOutOfRange)
{
    // The stored result is always the low 16 bits of the exact result, and T is cleared when that
    // exact result leaves -32768..32767. For example, 300 × 300 = 90000 is stored as 90000 − 65536
    // = 24464, and 0 − (−32768) = 32768 is stored as −32768.
    const Case16 cases[] = {
        {ADD_I, 100, -200, -100, true},
        {ADD_I, -32768, 32767, -1, true},
        {ADD_I, 32766, 1, 32767, true},
        {ADD_I, 32767, 1, -32768, false},
        {ADD_I, -32768, -1, 32767, false},
        {ADD_I, -32768, -32768, 0, false},
        {SUB_I, 5, 7, -2, true},
        {SUB_I, -1, 32767, -32768, true},
        {SUB_I, -32768, 1, 32767, false},
        {SUB_I, 0, -32768, -32768, false},  // 32768 does not fit
        {MUL_I, 181, 181, 32761, true},
        {MUL_I, -256, 128, -32768, true},
        {MUL_I, -32767, -1, 32767, true},
        {MUL_I, 256, 128, -32768, false},
        {MUL_I, -32768, -1, -32768, false},
        {MUL_I, 300, 300, 24464, false},  // 90000 - 65536
        {MUL_I, -32768, 0, 0, true},
    };
    for (const Case16& c : cases)
        Run16(c, false);
}

TEST_F(LadderMath, IntDivisionTruncatesTowardZeroAndAZeroDivisorLeavesTheDividend)
{
    // The quotient truncates toward zero (7 / −2 = −3). −32768 / −1 wraps back to −32768 with T
    // still on. A zero divisor leaves the dividend as the result and clears T, and MOD keeps the
    // dividend's sign (−7 mod 2 = −1).
    const Case16 cases[] = {
        {DIV_I, 7, -2, -3, true},
        {DIV_I, -7, 2, -3, true},
        {DIV_I, -7, -2, 3, true},
        {DIV_I, -32768, -1, -32768, true},  // wraps without a fault
        {DIV_I, 7, 0, 7, false},
        {DIV_I, -32768, 0, -32768, false},
        {DIV_I, 0, 0, 0, false},
        {MOD_I, -7, 2, -1, true},  // the sign of the dividend
        {MOD_I, 7, -2, 1, true},
        {MOD_I, -32768, -1, 0, true},
        {MOD_I, 32767, 32767, 0, true},
        {MOD_I, 7, 0, 7, false},
    };
    for (const Case16& c : cases)
        Run16(c, false);
}

TEST_F(LadderMath, IntAbsAndSquareRoot)
{
    // ABS of −32768 stays −32768 with T on. SQRT_I reads its operand as unsigned: 0x8000 = 32768
    // gives 181, since 181² = 32761 and 182² = 33124, but T is cleared because the signed value is
    // negative.
    const Case16 cases[] = {
        {ABS_I, -5, 0, 5, true},
        {ABS_I, 5, 0, 5, true},
        {ABS_I, 0, 0, 0, true},
        {ABS_I, -32767, 0, 32767, true},
        {ABS_I, -32768, 0, -32768, true},  // no positive counterpart, and no fault
        {SQRT_I, 100, 0, 10, true},
        {SQRT_I, 99, 0, 9, true},
        {SQRT_I, 0, 0, 0, true},
        {SQRT_I, 1, 0, 1, true},
        {SQRT_I, 32767, 0, 181, true},
        {SQRT_I, 0x8000, 0, 181, false},  // taken unsigned, flagged as negative
        {SQRT_I, 0xFE01, 0, 255, false},  // 255 squared
        {SQRT_I, 0xFFFF, 0, 255, false},
    };
    for (const Case16& c : cases)
        Run16(c, true);
}

// ---------------------------------------------------------------- DINT

TEST_F(LadderMath, DintAddSubCarryBetweenTheHalvesAndFlagSignedOverflow)
{
    // 0x0000FFFF + 1 shows the carry from the low word into the high word. Only a signed result
    // outside the int32 range clears T, so IMAX + 1 stores IMIN with T off, while −1 − IMAX = IMIN
    // fits.
    const Case32 cases[] = {
        {ADD_D, 70000, 70000, 140000, true},
        {ADD_D, 0x0000FFFF, 1, 0x00010000, true},
        {ADD_D, -1, 1, 0, true},
        {ADD_D, IMIN, IMAX, -1, true},
        {ADD_D, IMAX - 1, 1, IMAX, true},
        {ADD_D, IMAX, 1, IMIN, false},
        {ADD_D, IMIN, -1, IMAX, false},
        {ADD_D, IMIN, IMIN, 0, false},
        {SUB_D, 5, 7, -2, true},
        {SUB_D, 0x00010000, 1, 0x0000FFFF, true},
        {SUB_D, -1, IMAX, IMIN, true},
        {SUB_D, IMIN, 1, IMAX, false},
        {SUB_D, 0, IMIN, IMIN, false},
        {SUB_D, IMAX, -1, IMIN, false},
    };
    for (const Case32& c : cases)
        Run32(c, false);
}

TEST_F(LadderMath, DintMultiplyKeepsTheLowThirtyTwoBitsAndFlagsProductsThatDoNotFit)
{
    // 46340² = 2147395600 fits, but 46341² = 2147488281 does not and is stored as 2147488281 − 2³²
    // = −2147479015. 100000² = 10¹⁰ wraps to 10¹⁰ − 2·2³² = 1410065408, while −65536 × 32768 =
    // −2³¹ fits exactly.
    const Case32 cases[] = {
        {MUL_D, -3, 5, -15, true},
        {MUL_D, 46340, 46340, 2147395600, true},
        {MUL_D, 46341, 46341, -2147479015, false},  // 2147488281 wrapped
        {MUL_D, 65536, 65536, 0, false},
        {MUL_D, 100000, 100000, 1410065408, false},
        {MUL_D, IMIN, 1, IMIN, true},
        {MUL_D, -65536, 32768, IMIN, true},
        {MUL_D, 0, IMIN, 0, true},
        {MUL_D, IMIN, 0, 0, true},
        {MUL_D, IMIN, -1, IMIN, false},
        {MUL_D, -1, IMIN, IMIN, false},  // the same overflow with the factors swapped
        {MUL_D, IMIN, IMIN, 0, false},
    };
    for (const Case32& c : cases)
        Run32(c, false);
}

TEST_F(LadderMath, DintDivisionLooksAtTheWholeDivisor)
{
    // 65536 has a zero low word yet is a valid divisor (131072 / 65536 = 2), so the zero test
    // covers both words. 100000 mod 65536 = 34464, and IMIN / −1 wraps to IMIN with T on.
    const Case32 cases[] = {
        {DIV_D, 7, -2, -3, true},
        {DIV_D, 0x12345678, 0x10, 0x01234567, true},
        {DIV_D, 131072, 65536, 2, true},  // low word of the divisor is 0
        {DIV_D, IMIN, 1, IMIN, true},
        {DIV_D, IMIN, -1, IMIN, true},  // wraps like the INT division
        {DIV_D, 7, 0, 7, false},
        {DIV_D, IMIN, 0, IMIN, false},
        {MOD_D, -7, 2, -1, true},
        {MOD_D, 5, 65536, 5, true},
        {MOD_D, 100000, 65536, 34464, true},
        {MOD_D, IMIN, -1, 0, true},
        {MOD_D, IMAX, 0, IMAX, false},
    };
    for (const Case32& c : cases)
        Run32(c, false);
}

TEST_F(LadderMath, DintAbsAndSquareRoot)
{
    // SQRT_D reads the operand as unsigned and clears T when its sign bit is set: 0x80000000 gives
    // 46340 because 46341² exceeds 2³¹. 0xFFFE0001 is 65535², and one less gives 65534.
    const Case32 cases[] = {
        {ABS_D, -70000, 0, 70000, true},
        {ABS_D, 70000, 0, 70000, true},
        {ABS_D, IMIN + 1, 0, IMAX, true},
        {ABS_D, IMIN, 0, IMIN, true},
        {SQRT_D, 0, 0, 0, true},
        {SQRT_D, 1000000, 0, 1000, true},
        {SQRT_D, 999999, 0, 999, true},
        {SQRT_D, 65536, 0, 256, true},
        {SQRT_D, IMAX, 0, 46340, true},
        {SQRT_D, 0x80000000, 0, 46340, false},
        {SQRT_D, 0xFFFE0001, 0, 65535, false},  // 65535 squared
        {SQRT_D, 0xFFFE0000, 0, 65534, false},
        {SQRT_D, 0xFFFFFFFF, 0, 65535, false},
    };
    for (const Case32& c : cases)
        Run32(c, true);
}

// ---------------------------------------------------------------- REAL

TEST_F(LadderMath, RealArithmeticFlagsInvalidOperandsButNotInfiniteResults)
{
    // T is cleared when an operand is infinite or NaN, or when a divisor is zero, but not when
    // finite operands produce an infinite or NaN result (FMAX + FMAX, or −8 raised to 1/3). A zero
    // divisor in DIV_R keeps the dividend, while MOD_R by zero stores NaN.
    const CaseR cases[] = {
        {ADD_R, 1.5f, 2.25f, 3.75f, true},
        {ADD_R, FMAX, FMAX, INF, true},  // overflow to infinity goes unnoticed
        {ADD_R, INF, 1.0f, INF, false},
        {ADD_R, 1.0f, -INF, -INF, false},
        {ADD_R, NaN, 1.0f, NaN, false},
        {ADD_R, 1.0f, NaN, NaN, false},
        {SUB_R, 1.0f, 3.0f, -2.0f, true},
        {SUB_R, INF, INF, NaN, false},
        {MUL_R, -1.5f, 4.0f, -6.0f, true},
        {MUL_R, 1e30f, 1e30f, INF, true},
        {MUL_R, 1e-30f, 1e-30f, 0.0f, true},
        {MUL_R, 0.0f, INF, NaN, false},
        {DIV_R, 1.0f, 4.0f, 0.25f, true},
        {DIV_R, 1.0f, INF, 0.0f, false},
        {DIV_R, 1e30f, 1e-30f, INF, true},
        {DIV_R, 7.0f, 0.0f, 7.0f, false},  // the dividend stays
        {DIV_R, 7.0f, -0.0f, 7.0f, false},
        {DIV_R, INF, 0.0f, INF, false},
        {MOD_R, 7.5f, 2.0f, 1.5f, true},
        {MOD_R, -7.5f, 2.0f, -1.5f, true},
        {MOD_R, 1.0f, INF, 1.0f, false},
        {MOD_R, INF, 2.0f, NaN, false},
        {MOD_R, 7.5f, 0.0f, NaN, false},  // unlike the division, the result is stored
        {POW_R, 2.0f, 10.0f, 1024.0f, true},
        {POW_R, 2.0f, 0.5f, 1.41421356f, true},
        {POW_R, 2.0f, -1.0f, 0.5f, true},
        {POW_R, -8.0f, 1.0f / 3.0f, NaN, true},  // a NaN result goes unnoticed
        {POW_R, 10.0f, 39.0f, INF, true},
        {POW_R, 0.0f, -1.0f, INF, true},
        {POW_R, INF, 0.0f, 1.0f, false},
    };
    for (const CaseR& c : cases)
        RunR(c, false);
}

TEST_F(LadderMath, RealFunctionsFlagArgumentsOutsideTheirDomain)
{
    // Results built from PI are compared with the 4-ulp tolerance, so this float approximation is
    // close enough.
    constexpr float PI = 3.14159265f;
    // An argument outside a function's domain clears T, but the function's value is still stored:
    // LOG of 0 stores −INF and ATAN of INF stores PI/2. EXP is flagged above some limit between
    // 88.0 and 88.5 even while its result is still finite.
    const CaseR cases[] = {
        {LOG_R, 1000.0f, 0, 3.0f, true},
        {LOG_R, 1.0f, 0, 0.0f, true},
        {LOG_R, 0.0f, 0, -INF, false},
        {LOG_R, -0.0f, 0, -INF, false},
        {LOG_R, -1.0f, 0, NaN, false},
        {LOG_R, INF, 0, INF, false},
        {LN_R, 2.71828183f, 0, 1.0f, true},
        {LN_R, 0.0f, 0, -INF, false},
        {LN_R, -1.0f, 0, NaN, false},
        {LN_R, NaN, 0, NaN, false},
        {EXP_R, 0.0f, 0, 1.0f, true},
        {EXP_R, 1.0f, 0, 2.71828183f, true},
        {EXP_R, -100.0f, 0, 3.7835059e-44f, true},  // a subnormal result is fine
        {EXP_R, 88.0f, 0, 1.65163627e38f, true},
        {EXP_R, 88.5f, 0, 2.72308792e38f, false},  // still finite, but above the limit
        {EXP_R, 89.0f, 0, INF, false},
        {EXP_R, -INF, 0, 0.0f, false},
        {SIN_R, PI / 6, 0, 0.5f, true},
        {SIN_R, -PI / 2, 0, -1.0f, true},
        {SIN_R, INF, 0, NaN, false},
        {COS_R, 0.0f, 0, 1.0f, true},
        {COS_R, PI, 0, -1.0f, true},
        {COS_R, -INF, 0, NaN, false},
        {TAN_R, PI / 4, 0, 1.0f, true},
        {TAN_R, NaN, 0, NaN, false},
        {ASIN_R, 0.5f, 0, PI / 6, true},
        {ASIN_R, 1.0f, 0, PI / 2, true},
        {ASIN_R, -1.0f, 0, -PI / 2, true},
        {ASIN_R, 1.0000001f, 0, NaN, false},
        {ASIN_R, -1.5f, 0, NaN, false},
        {ACOS_R, 1.0f, 0, 0.0f, true},
        {ACOS_R, -1.0f, 0, PI, true},
        {ACOS_R, 2.0f, 0, NaN, false},
        {ACOS_R, -1.0000001f, 0, NaN, false},
        {ATAN_R, 1.0f, 0, PI / 4, true},
        {ATAN_R, INF, 0, PI / 2, false},  // computed even though flagged
        {ATAN_R, -INF, 0, -PI / 2, false},
        {DEG_TO_RAD, 90.0f, 0, PI / 2, true},
        {DEG_TO_RAD, -360.0f, 0, -2 * PI, true},
        {DEG_TO_RAD, INF, 0, INF, false},
        {RAD_TO_DEG, PI, 0, 180.0f, true},
        {RAD_TO_DEG, -PI / 2, 0, -90.0f, true},
        {RAD_TO_DEG, NaN, 0, NaN, false},
        {SQRT_R, 16.0f, 0, 4.0f, true},
        {SQRT_R, 2.0f, 0, 1.41421356f, true},
        {SQRT_R, 0.0f, 0, 0.0f, true},
        {SQRT_R, INF, 0, INF, false},
        {SQRT_R, NaN, 0, NaN, false},
    };
    for (const CaseR& c : cases)
        RunR(c, true);
}

TEST_F(LadderMath, RealResultsThatDependOnExactBits)
{
    // Operands and the result are given as raw words so that sign bits and NaN payloads are
    // compared bit for bit.
    struct Case { uint16_t op; Words operands; uint32_t result; bool power; };
    // SQRT_R stores this same pattern and clears T whenever the operand's sign bit is set, as the
    // −4.0, −0.0, −INF and negative-NaN rows show.
    constexpr uint32_t NO_ROOT = 0x4EFF0000;  // 2139095040.0
    // The two NaNs differ only in bit 31, so the ABS_R row shows that only the sign is cleared and
    // the payload stays.
    const uint32_t neg_nan = 0xFFC00001, pos_nan = 0x7FC00001;
    // ABS_R of −0.0 gives +0.0. Dividing the negative NaN by zero keeps its exact bits, and −0.0 /
    // 0.0 keeps 0x80000000. The last row expects the float nearest to pi.
    const Case cases[] = {
        {SQRT_R, Real(-4.0f), NO_ROOT, false},
        {SQRT_R, Real(-0.0f), NO_ROOT, false},  // the sign bit alone decides
        {SQRT_R, Real(-INF), NO_ROOT, false},
        {SQRT_R, Imm32(neg_nan), NO_ROOT, false},
        {SQRT_R, Real(0.25f), std::bit_cast<uint32_t>(0.5f), true},
        {ABS_R, Real(-2.5f), std::bit_cast<uint32_t>(2.5f), true},
        {ABS_R, Real(-0.0f), 0x00000000, true},
        {ABS_R, Real(-INF), std::bit_cast<uint32_t>(INF), false},
        {ABS_R, Imm32(neg_nan), pos_nan, false},
        {DIV_R, Cat(Imm32(neg_nan), Real(0.0f)), neg_nan, false},
        {DIV_R, Cat(Real(-0.0f), Real(0.0f)), 0x80000000, false},
        {DEG_TO_RAD, Real(180.0f), std::bit_cast<uint32_t>(static_cast<float>(3.14159265)), true},
    };
    for (const Case& c : cases) {
        // Prints the operand's high word and then its low word in hex, with no separator between
        // them.
        SCOPED_TRACE(testing::Message() << "op " << c.op << " a " << std::hex << c.operands[1] << c.operands[0]);
        const After r = Exec(c.op, c.operands);
        EXPECT_EQ(r.step, LogicStep::Next);
        EXPECT_EQ(r.Dword(), c.result) << std::hex << r.Dword();
        EXPECT_EQ(r.t, c.power ? ON : 0);
    }
}

// ---------------------------------------------------------------- stacks and power flow

TEST_F(LadderMath, InstructionsRunWhateverThePowerFlowAndOnlyClearIt)
{
    // A result without a fault leaves T exactly as it was, off or an unusual true value.
    for (uint8_t t : {uint8_t {0}, uint8_t {1}, uint8_t {0x80}}) {
        // The values 1 and 0x80 are unusual true flows. Results are computed even with T at 0, and
        // a fault-free instruction leaves whatever T held.
        After r = Exec(ADD_I, Cat(W16(2), W16(3)), t);
        EXPECT_EQ(r.Word(), 5);
        EXPECT_EQ(r.t, t);
        r = Exec(SQRT_R, Real(9.0f), t);
        EXPECT_EQ(r.Real(), 3.0f);
        EXPECT_EQ(r.t, t);
    }
    // A fault with T already off stays off.
    const After r = Exec(DIV_D, Cat(Imm32(9), Imm32(0)), 0);
    EXPECT_EQ(r.Dword(), 9u);
    EXPECT_EQ(r.t, 0);
}

TEST_F(LadderMath, TooFewOperandsStopWithTheStackUntouched)
{
    // have is the number of words present, always fewer than the instruction consumes; AND_DW
    // needs four words and gets three.
    struct Case { uint16_t op; size_t have; };
    const Case cases[] = {
        {AND_W, 1}, {NOT_W, 0}, {SHL_W, 1}, {ADD_I, 1}, {SQRT_I, 0},
        {AND_DW, 3}, {NOT_DW, 1}, {SHL_DW, 3}, {ROR_DW, 2}, {ADD_D, 3}, {ABS_D, 1},
        {DIV_R, 3}, {SQRT_R, 1}, {SIN_R, 1}, {DEG_TO_RAD, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // There is no BENEATH entry here: the stack holds only the distinct words 0x1111, 0x2222
        // and so on, so any pop or rewrite shows up in the comparison below.
        w_stack_index = 0;
        for (size_t i = 0; i < c.have; ++i)
            WStack_Push(static_cast<uint16_t>(0x1111 * (i + 1)));
        l_stack_index = 0;
        LStack_Push(ON);
        // The handler is called without Exec's null check, so every listed opcode must have a
        // handler.
        EXPECT_EQ(Logic_Lookup(c.op)(), LogicStep::Stop);
        // This is an ASSERT so the loop below never reads past the pushed words.
        ASSERT_EQ(w_stack_index, c.have);
        for (size_t i = 0; i < c.have; ++i)
            EXPECT_EQ(w_stack[i], 0x1111 * (i + 1));
        EXPECT_EQ(l_stack_index, 1);
        EXPECT_EQ(l_stack[0], ON);
    }
}

TEST_F(LadderMath, AFaultWithNoPowerFlowToClearStopsTheProgram)
{
    // With both stacks empty, 32767 + 1 overflows, and with no T to clear the handler answers
    // Stop.
    w_stack_index = 0;
    l_stack_index = 0;
    WStack_Push(32767);
    WStack_Push(1);
    EXPECT_EQ(Logic_Lookup(ADD_I)(), LogicStep::Stop);

    // Without a fault the empty logic stack is never looked at.
    w_stack_index = 0;
    WStack_Push(1);
    WStack_Push(1);
    EXPECT_EQ(Logic_Lookup(ADD_I)(), LogicStep::Next);
    EXPECT_EQ(w_stack[0], 2);
    EXPECT_EQ(l_stack_index, 0);
}

TEST_F(LadderMath, ARungStoresTheResultAndDrivesItsCoilFromTheFault)
{
    constexpr uint16_t LD_IMM = 81, ST_WORD = 82, LD_IMM_DWORD = 84, ST_DWORD = 85, COIL = 38;
    constexpr uint32_t R1 = 1984;  // word index of R1
    // Works out to 1024 + 16 × 1984 = 32768.
    constexpr uint16_t R1_REF = 1024 + 16 * R1;
    // The two masks pick the bits of M1 and M5 within plc_reg[M_BYTE]; the scan reads M1 from
    // there and the coil writes M5 there.
    constexpr uint16_t M5 = 0x3804, M_BYTE = 1664, M1_MASK = 0x01, M5_MASK = 0x10;
    // r1 puts R2 in the high half and R1 in the low half; word rungs leave R2 at 0, so there r1
    // equals the stored word.
    struct Case { const char* what; Words rung; uint32_t r1; bool coil; };  // r1: R1 and R2 as a doubleword
    // 0xFFF9 is −7, and −7 mod 2 = −1 is stored as 0xFFFF. 100000 is 0x000186A0, written low word
    // first after LD_IMM_DWORD, and the coil follows T, which a fault clears.
    const Case cases[] = {
        {"7 / 0 keeps the dividend", {LD_IMM, 7, LD_IMM, 0, DIV_I, ST_WORD, R1_REF}, 7, false},
        {"-7 mod 2", {LD_IMM, 0xFFF9, LD_IMM, 2, MOD_I, ST_WORD, R1_REF}, 0xFFFF, true},
        {"32767 + 1 overflows", {LD_IMM, 0x7FFF, LD_IMM, 1, ADD_I, ST_WORD, R1_REF}, 0x8000, false},
        {"100000 x 100000 overflows",
         {LD_IMM_DWORD, 0x86A0, 0x0001, LD_IMM_DWORD, 0x86A0, 0x0001, MUL_D, ST_DWORD, R1_REF}, 1410065408, false},
        {"0x12345678 rotated by 8",
         {LD_IMM_DWORD, 0x5678, 0x1234, LD_IMM_DWORD, 8, 0, ROL_DW, ST_DWORD, R1_REF}, 0x34567812, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning the whole byte turns M1 on and also clears M5, so the coil bit read afterwards
        // comes from this scan alone.
        plc_reg[M_BYTE] = M1_MASK;
        // 0xAAAA in R1 shows whether a word was actually stored.
        Reg_SetWord(R1, 0xAAAA);
        Reg_SetWord(R1 + 1, 0);
        Words prog = {M1};
        prog.insert(prog.end(), c.rung.begin(), c.rung.end());
        prog.insert(prog.end(), {COIL, M5, END});
        // Scan returns −1 when the program runs through to END without stopping.
        ASSERT_EQ(Scan(prog), -1);
        EXPECT_EQ(static_cast<uint32_t>(Reg_Word(R1 + 1)) << 16 | Reg_Word(R1), c.r1);
        EXPECT_EQ((plc_reg[M_BYTE] & M5_MASK) != 0, c.coil);
        // Each rung's store consumes its result, so the operand stack ends empty.
        EXPECT_EQ(w_stack_index, 0);
    }
}

TEST_F(LadderMath, InAProgramAnInstructionWithoutOperandsStopsJustPastItsWord)
{
    // ADD_I at index 1 finds the operand stack empty and stops, and Scan reports 2, the index just
    // past it.
    EXPECT_EQ(Scan({M1, ADD_I, END}), 2);
    EXPECT_EQ(Scan({M1, NOT_W, POP, END}), 2);
    // M1 followed directly by POP runs to the end, so the stop in the line above is caused by
    // NOT_W.
    EXPECT_EQ(Scan({M1, POP, END}), -1);
}

// ---------------------------------------------------------------- helpers

TEST_F(LadderMath, ThirtyTwoBitHelpersWrapAndReportOverflow)
{
    // Each helper writes the wrapped result to its first argument and returns true when the exact
    // result does not fit. −46341 × 46341 = −2147488281 wraps to 2147479015.
    struct Signed { bool (*f)(int32_t&, int32_t, int32_t); int32_t a, b, r; bool over; };
    const Signed s[] = {
        {LH_AddInt32, IMAX, 1, IMIN, true},   {LH_AddInt32, -5, 3, -2, false},
        {LH_SubInt32, IMIN, 1, IMAX, true},   {LH_SubInt32, -1, IMAX, IMIN, false},
        {LH_MulInt32, -1, IMIN, IMIN, true},  {LH_MulInt32, IMIN, -1, IMIN, true},
        {LH_MulInt32, -46341, 46341, 2147479015, true}, {LH_MulInt32, -65536, 32768, IMIN, false},
    };
    for (const Signed& c : s) {
        int32_t r = 0;
        EXPECT_EQ(c.f(r, c.a, c.b), c.over) << c.a << " " << c.b;
        EXPECT_EQ(r, c.r) << c.a << " " << c.b;
    }
    struct Unsigned { bool (*f)(uint32_t&, uint32_t, uint32_t); uint32_t a, b, r; bool over; };
    // 65535 × 65537 = 0xFFFFFFFF still fits, while 0x80000000 × 2 wraps to 0 and is flagged.
    const Unsigned u[] = {
        {LH_AddUInt32, 0xFFFFFFFF, 1, 0, true},         {LH_AddUInt32, 0x7FFFFFFF, 1, 0x80000000, false},
        {LH_SubUInt32, 0, 1, 0xFFFFFFFF, true},         {LH_SubUInt32, 5, 5, 0, false},
        {LH_MulUInt32, 65536, 65536, 0, true},          {LH_MulUInt32, 65535, 65537, 0xFFFFFFFF, false},
        {LH_MulUInt32, 0x80000000, 2, 0, true},         {LH_MulUInt32, 0, 0xFFFFFFFF, 0, false},
    };
    for (const Unsigned& c : u) {
        // r starts at 1 so that every row expecting 0 proves the helper actually wrote its result.
        uint32_t r = 1;
        EXPECT_EQ(c.f(r, c.a, c.b), c.over) << c.a << " " << c.b;
        EXPECT_EQ(r, c.r) << c.a << " " << c.b;
    }
}

TEST_F(LadderMath, IntegerSquareRootsAreTheFloorOverTheWholeUnsignedRange)
{
    // Every 16-bit value, and the 32-bit values around each perfect square's neighbours.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        // All 65536 inputs are checked against the definition of the floor root, r² ≤ v < (r +
        // 1)².
        const uint32_t r = isqrt(static_cast<uint16_t>(v));
        ASSERT_LE(r * r, v) << v;
        ASSERT_GT((r + 1) * (r + 1), v) << v;
    }
    // k runs over 0, 257, …, 65535 = 255 × 257. For each k the values k² − 1, k², k² + 1 are
    // tried; only v = −1 is out of range, since 65535² + 1 is below 2³².
    for (uint64_t k = 0; k <= 0xFFFF; k += 257) {
        for (int64_t d = -1; d <= 1; ++d) {
            const int64_t v = static_cast<int64_t>(k * k) + d;
            if (v < 0 || v > UINT32_MAX)
                continue;
            // The squares are taken in 64 bits because (65535 + 1)² = 2³² would overflow 32 bits.
            const uint64_t r = lsqrt(static_cast<uint32_t>(v));
            ASSERT_LE(r * r, static_cast<uint64_t>(v)) << v;
            ASSERT_GT((r + 1) * (r + 1), static_cast<uint64_t>(v)) << v;
        }
    }
    // 65535 is the largest possible result, since 65536² already exceeds 0xFFFFFFFF.
    EXPECT_EQ(lsqrt(0xFFFFFFFF), 65535u);
}

}  // namespace
