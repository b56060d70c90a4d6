// Byte, SINT, UINT and UDINT instructions: each case lays its operands on the operand stack
// above an entry that must survive, runs the opcode through the dispatch table (with its
// sub-code or reference words as the program stream) and checks the slots and the power flow.
#include <cstdint>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Lo16Hi16;
using laddertest::Bytes;

// Each opcode is resolved through Logic_Lookup, and that handler is called directly, so these
// tests exercise the dispatch table itself. END (9) is only needed when a whole program runs
// through LogicUpdate.
constexpr uint16_t LD_BYTE = 195, ST_BYTE = 196, MUL_B = 260, DIV_B = 261, MUL_UI = 262, DIV_UI = 263,
                   MUL_UD = 264, DIV_UD = 265, ADD_SI = 266, SUB_SI = 267, MUL_SI = 268, DIV_SI = 269,
                   SHL_B = 270, SHR_B = 271, ROL_B = 272, ROR_B = 273, GT_B = 280, GE_B = 281, GT_UI = 282,
                   GE_UI = 283, GT_UD = 284, GE_UD = 285, EQ_SI = 286, GT_SI = 287, GE_SI = 288, ADD_U = 289,
                   SUB_U = 290, SQRT_U = 291, MOD_U = 292, END = 9;
// Width sub-codes, read as the program word after ADD_U, SUB_U, SQRT_U and MOD_U. Only these two
// values select an operation; neighbours such as 33 or 159 fall into the unknown-width case tested
// further down.
constexpr uint16_t UINT = 32, UDINT = 160;

// BENEATH is pushed before any operand. Finding it intact in slot 0 after the handler runs shows
// the handler popped and wrote no more slots than its own operands.
constexpr uint16_t BENEATH = 0xBEEF;
// U_FLOW is the logic-stack entry beneath the power flow. Exec checks that it survives, so a
// handler that pops or writes below the top flow is caught.
constexpr uint8_t U_FLOW = 0x5A;
// These are the flow bytes fed in. Shifts and the 8/16-bit compares write 1 or 0, not ON, so
// expected outputs are sometimes the literal 1.
constexpr uint8_t ON = 0xFF, OFF = 0;

// Builds stacks of two 32-bit operands: each Lo16Hi16 pair puts the low word first, so a lands in
// the two lower slots and b above it.
Words Cat(const Words& a, const Words& b)
{
    Words all(a);
    all.insert(all.end(), b.begin(), b.end());
    return all;
}
// Snapshot of one handler call: the step it returned, every slot left above BENEATH, the top flow
// byte, and logic_ip as the count of program words consumed.
struct After {
    LogicStep step;
    Words stack;      // what lies above BENEATH
    uint8_t t;
    uint32_t words;   // program words the instruction consumed

    // Joins a two-slot result with slot 0 as the low word, e.g. {0x5678, 0x1234} gives 0x12345678.
    // Any other slot count yields 0xDEADDEAD, which no case expects, so a wrong slot count fails
    // the compare.
    uint32_t Dword() const { return stack.size() == 2 ? static_cast<uint32_t>(stack[1]) << 16 | stack[0] : 0xDEADDEAD; }
};

// Runs one opcode with the given stack contents, power flow t and program words after the
// opcode; the entries beneath must come out untouched.
After Exec(uint16_t op, const Words& stack, uint8_t t = ON, const Words& program = {})
{
    // Both stack indices are reset before pushing, so leftovers from an earlier case cannot sit
    // between BENEATH and the operands.
    w_stack_index = 0;
    WStack_Push(BENEATH);
    for (uint16_t w : stack)
        WStack_Push(w);
    l_stack_index = 0;
    LStack_Push(U_FLOW);
    // The flow under test is pushed last, so it is the top entry that the handler reads or
    // replaces.
    LStack_Push(t);
    const std::vector<uint8_t> bytes = Bytes(program);
    // Prog_Begin makes the sub-code or reference words the program stream; a handler that reads
    // past them sees the end of the stream.
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    const LogicHandler h = Logic_Lookup(op);
    // A missing handler is reported as a failure and turned into a Stop result with no slots, so
    // the caller's checks fail instead of calling through a null pointer.
    if (!h) {
        ADD_FAILURE() << "opcode " << op << " has no handler";
        return {LogicStep::Stop, {}, 0, 0};
    }
    // The handler runs exactly once; everything after this reads back state the handler left in
    // the global stacks and logic_ip.
    After r {h(), {}, 0, 0};
    // Two entries must remain: the handlers tested here replace the top flow in place and never
    // push or pop a logic-stack entry.
    EXPECT_EQ(l_stack_index, 2);
    EXPECT_EQ(l_stack[0], U_FLOW);
    EXPECT_GE(w_stack_index, 1);
    EXPECT_EQ(w_stack[0], BENEATH);
    // Only slots above BENEATH are copied, so r.stack holds results alone. An empty vector means
    // the handler popped every operand.
    r.stack.assign(w_stack + 1, w_stack + w_stack_index);
    r.t = l_stack[1];
    // logic_ip counts from the Prog_Begin call, so it equals the number of program words the
    // handler consumed.
    r.words = logic_ip;
    return r;
}

using LadderSmall = laddertest::LadderFixture;

// One-slot operands: the whole slot of a and b is given, so high bytes that must be ignored
// (operands) or kept (low-byte results) are part of the case.
struct Case16 {
    uint16_t op;
    uint16_t a, b;
    uint16_t result;  // the whole slot left in a's place
    uint8_t t_in, t_out;
};

// One-slot form: pushes a then b and expects the handler to pop b and leave exactly one slot where
// a was.
void Check(const Case16& c)
{
    SCOPED_TRACE(testing::Message() << "op " << c.op << " a 0x" << std::hex << c.a << " b 0x" << c.b
                                    << " t " << int(c.t_in));
    // The whole 16-bit slots go in. This lets a case show that high bytes are ignored in operands
    // and kept in low-byte results.
    const After r = Exec(c.op, {c.a, c.b}, c.t_in);
    EXPECT_EQ(r.step, LogicStep::Next);
    ASSERT_EQ(r.stack.size(), 1u);
    EXPECT_EQ(r.stack[0], c.result);
    EXPECT_EQ(r.t, c.t_out);
}

struct Case32 {
    uint16_t op;
    uint32_t a, b;
    uint32_t result;
    uint8_t t_in, t_out;
};

// Two-slot form: four slots go in and Dword() must find exactly two left, the result in a's place.
void Check(const Case32& c)
{
    SCOPED_TRACE(testing::Message() << "op " << c.op << " a 0x" << std::hex << c.a << " b 0x" << c.b);
    const After r = Exec(c.op, Cat(Lo16Hi16(c.a), Lo16Hi16(c.b)), c.t_in);
    EXPECT_EQ(r.step, LogicStep::Next);
    EXPECT_EQ(r.Dword(), c.result);
    EXPECT_EQ(r.t, c.t_out);
}

TEST_F(LadderSmall, ByteAndUintMultiplyKeepTheLowBitsAndFlagALargerProduct)
{
    // MUL_B 15 * 17 = 255 fits a byte, so the flow stays ON. 16 * 16 = 256 leaves low byte 0 with
    // flow 0. 0xFF * 0xFF = 0xFE01 keeps 0x01 and also clears the flow.
    const Case16 cases[] = {
        {MUL_B, 16, 16, 0, ON, 0},
        {MUL_B, 15, 17, 255, ON, ON},
        {MUL_B, 0x1202, 0x3403, 0x0006, ON, ON},  // only the low bytes multiply; the slot is rewritten
        {MUL_B, 0x00FF, 0x00FF, 0x0001, ON, 0},
        {MUL_B, 0, 0x00FF, 0, OFF, OFF},          // never turns a false flow on
        {MUL_UI, 256, 256, 0, ON, 0},
        {MUL_UI, 255, 257, 65535, ON, ON},
        {MUL_UI, 0xFFFF, 0xFFFF, 0x0001, ON, 0},
        {MUL_UI, 0x8000, 2, 0, ON, 0},
    };
    for (const Case16& c : cases)
        Check(c);
}

TEST_F(LadderSmall, ByteAndUintDivisionAndAZeroDivisorThatLeavesTheDividend)
{
    // DIV_B 0x64 / 0x07 is 100 / 7 = 14 = 0x0E in the low byte, and 0xAB stays in the high byte
    // from a. A divisor with low byte 0 leaves a unchanged and clears the flow.
    const Case16 cases[] = {
        {DIV_B, 0xAB64, 0x0307, 0xAB0E, ON, ON},  // 100 / 7 in the low byte, high byte kept
        {DIV_B, 0x00FF, 0x0002, 0x007F, ON, ON},
        {DIV_B, 0xAB64, 0x0100, 0xAB64, ON, 0},   // divisor's low byte 0
        {DIV_B, 0x0005, 0x0000, 0x0005, OFF, OFF},
        {DIV_UI, 65535, 2, 32767, ON, ON},
        {DIV_UI, 0x8000, 0x8001, 0, ON, ON},
        {DIV_UI, 1234, 0, 1234, ON, 0},
    };
    for (const Case16& c : cases)
        Check(c);
}

TEST_F(LadderSmall, SintArithmeticStoresSignExtendedAndFlagsResultsOutsideTheType)
{
    // ADD_SI works on sign-extended low bytes. 100 + 100 = 200 is outside -128..127, so it wraps
    // to -56 (0xFFC8), stored sign-extended, and the flow is cleared. The result fills the whole
    // slot rather than keeping a's high byte.
    const Case16 cases[] = {
        {ADD_SI, 100, 100, 0xFFC8, ON, 0},         // 200 wraps to -56
        {ADD_SI, 0x00FF, 0x0001, 0x0000, ON, ON},  // -1 + 1
        {ADD_SI, 0x0080, 0x00FF, 0x007F, ON, 0},   // -128 + -1
        {ADD_SI, 0x12FE, 0x3403, 0x0001, ON, ON},  // high bytes ignored: -2 + 3
        {ADD_SI, 0x0040, 0x0040, 0xFF80, OFF, OFF},
        {SUB_SI, 0x0080, 0x0001, 0x007F, ON, 0},
        {SUB_SI, 0x0000, 0x0080, 0xFF80, ON, 0},   // 0 - -128 = 128
        {SUB_SI, 0x00FF, 0x007F, 0xFF80, ON, ON},  // -1 - 127 = -128 fits
        {SUB_SI, 0x0005, 0x0007, 0xFFFE, ON, ON},
        {MUL_SI, 0x0080, 0x00FF, 0xFF80, ON, 0},   // -128 * -1
        {MUL_SI, 0x00F0, 0x0008, 0xFF80, ON, ON},  // -16 * 8 = -128 fits
        {MUL_SI, 12, 11, 0xFF84, ON, 0},           // 132
        {MUL_SI, 0x00FF, 0x00FF, 0x0001, ON, ON},
    };
    for (const Case16& c : cases)
        Check(c);
}

TEST_F(LadderSmall, SintDivisionTruncatesWritesOnlyTheLowByteAndSurvivesMinByMinusOne)
{
    // Unlike SINT add, subtract and multiply, DIV_SI writes only the low byte. -128 / -1 leaves
    // low byte 0x80 with the flow still ON.
    const Case16 cases[] = {
        {DIV_SI, 0x0080, 0x00FF, 0x0080, ON, ON},  // -128 / -1: low byte 0x80, no fault
        {DIV_SI, 0xFF80, 0x00FF, 0xFF80, ON, ON},
        {DIV_SI, 0x12F9, 0x0002, 0x12FD, ON, ON},  // -7 / 2 = -3, high byte kept
        {DIV_SI, 0x0007, 0x00FE, 0x00FD, ON, ON},  // 7 / -2 = -3
        {DIV_SI, 0x1207, 0x0000, 0x1207, ON, 0},
        {DIV_SI, 0x0007, 0x0100, 0x0007, ON, 0},   // divisor's low byte 0
    };
    for (const Case16& c : cases)
        Check(c);
}

TEST_F(LadderSmall, ByteShiftsClearAtEightAndSetThePowerFlow)
{
    // Shifts set the flow to 1 whatever came in. The count is the slot's low byte, so 0x0101
    // shifts by 1, and a count of 8 or more clears the low byte.
    const Case16 cases[] = {
        {SHL_B, 0xAB01, 7, 0xAB80, OFF, 1},
        {SHL_B, 0xAB01, 8, 0xAB00, ON, 1},
        {SHL_B, 0x0001, 9, 0x0000, OFF, 1},
        {SHL_B, 0x00FF, 1, 0x00FE, ON, 1},    // nothing carried into the high byte
        {SHL_B, 0x0001, 0x0101, 0x0002, ON, 1},  // the count is the low byte
        {SHL_B, 0x0001, 0x01FF, 0x0000, ON, 1},
        {SHR_B, 0x0080, 7, 0x0001, OFF, 1},
        {SHR_B, 0xFF80, 1, 0xFF40, ON, 1},    // logical: the high byte is not shifted in
        {SHR_B, 0x00FF, 8, 0x0000, ON, 1},
        {SHR_B, 0x00FF, 0x0100, 0x00FF, ON, 1},
    };
    for (const Case16& c : cases)
        Check(c);
}

TEST_F(LadderSmall, ByteRotationsTakeTheCountModuloEightAndLeaveThePowerFlow)
{
    // Rotations take the low byte of the count mod 8 (9 acts as 1, 8 as 0) and leave the incoming
    // flow exactly as it was.
    const Case16 cases[] = {
        {ROL_B, 0x0081, 1, 0x0003, ON, ON},
        {ROL_B, 0x0081, 9, 0x0003, OFF, OFF},
        {ROL_B, 0xAB12, 4, 0xAB21, ON, ON},
        {ROL_B, 0x0012, 8, 0x0012, ON, ON},
        {ROL_B, 0x0081, 0x0101, 0x0003, ON, ON},  // 257: only the low byte counts, 1 mod 8
        {ROR_B, 0x0003, 1, 0x0081, ON, ON},
        {ROR_B, 0xCD01, 0x00FF, 0xCD02, OFF, OFF},  // 255 mod 8 = 7 right is 1 left
    };
    for (const Case16& c : cases)
        Check(c);
}

TEST_F(LadderSmall, EightAndSixteenBitComparesReplaceThePowerFlow)
{
    // Each compare pops both slots and writes 1 or 0 for the result whatever the incoming flow, so
    // every case runs once with ON and once with OFF.
    const struct {
        uint16_t op, a, b;
        bool result;
    } cases[] = {
        {GT_B, 0x0100, 0x00FF, false},  // low bytes 0 and 255
        {GT_B, 0x00FF, 0x01FE, true},
        {GE_B, 0x1205, 0x3405, true},
        {GE_B, 0x0004, 0x0005, false},
        {GT_UI, 0x8000, 0x7FFF, true},  // unsigned
        {GT_UI, 5, 5, false},
        {GE_UI, 5, 5, true},
        {GE_UI, 0x7FFF, 0x8000, false},
        {EQ_SI, 0x12FF, 0x00FF, true},
        {EQ_SI, 0x0001, 0x0101, true},
        {EQ_SI, 0x0001, 0x0002, false},
        {GT_SI, 0x0080, 0x007F, false},  // -128 > 127
        {GT_SI, 0x0000, 0x00FF, true},   // 0 > -1
        {GE_SI, 0x00FF, 0x00FF, true},
        {GE_SI, 0x00FE, 0x00FF, false},
    };
    for (const auto& c : cases)
        for (uint8_t t_in : {ON, OFF}) {
            SCOPED_TRACE(testing::Message() << "op " << c.op << " a 0x" << std::hex << c.a << " b 0x" << c.b
                                            << " t " << int(t_in));
            const After r = Exec(c.op, {c.a, c.b}, t_in);
            EXPECT_EQ(r.step, LogicStep::Next);
            EXPECT_TRUE(r.stack.empty());
            EXPECT_EQ(r.t, c.result ? 1 : 0);
        }
}

TEST_F(LadderSmall, UdintComparesOnlyClearAFailedTest)
{
    // UDINT compares differ from the 8/16-bit ones. A failed test writes 0, but a passed test
    // leaves the incoming flow untouched: 0x40 stays 0x40 and OFF stays OFF.
    const struct {
        uint16_t op;
        uint32_t a, b;
        uint8_t t_in, t_out;
    } cases[] = {
        {GT_UD, 0x80000000, 0x7FFFFFFF, ON, ON},  // unsigned
        {GT_UD, 0x00010000, 0x0000FFFF, ON, ON},  // the high word decides
        {GT_UD, 7, 7, ON, 0},
        {GT_UD, 0x80000000, 1, OFF, OFF},
        {GE_UD, 7, 7, ON, ON},
        {GE_UD, 0x0000FFFF, 0x00010000, ON, 0},
        {GE_UD, 9, 7, 0x40, 0x40},                // a true flow is left as it was
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " a 0x" << std::hex << c.a << " b 0x" << c.b);
        const After r = Exec(c.op, Cat(Lo16Hi16(c.a), Lo16Hi16(c.b)), c.t_in);
        EXPECT_EQ(r.step, LogicStep::Next);
        EXPECT_TRUE(r.stack.empty());
        EXPECT_EQ(r.t, c.t_out);
    }
}

TEST_F(LadderSmall, UdintMultiplyAndDivide)
{
    // 0xFFFF * 0x10001 = 0xFFFFFFFF just fits, so the flow stays ON. 0x10000 * 0x10000 = 2^32
    // keeps low bits 0 and clears the flow. Dividing by 0 leaves the dividend in place.
    const Case32 cases[] = {
        {MUL_UD, 0x10000, 0x10000, 0, ON, 0},
        {MUL_UD, 0xFFFF, 0x10001, 0xFFFFFFFF, ON, ON},
        {MUL_UD, 0xFFFFFFFF, 2, 0xFFFFFFFE, ON, 0},
        {MUL_UD, 0xFFFFFFFF, 0, 0, OFF, OFF},
        {DIV_UD, 0xFFFFFFFF, 0x10000, 0xFFFF, ON, ON},
        {DIV_UD, 0x80000000, 3, 0x2AAAAAAA, ON, ON},
        {DIV_UD, 0x12345678, 0, 0x12345678, ON, 0},
    };
    for (const Case32& c : cases)
        Check(c);
}

// ---------------------------------------------------------------- width sub-code

struct CaseU {
    uint16_t op, width;
    uint32_t a, b;
    uint32_t result;
    // The expected flow when the handler is entered with ON; every case in the table starts from a
    // true flow.
    uint8_t t_out;  // from a true flow
};

TEST_F(LadderSmall, SubCodedAddSubModWorkInTheSelectedWidth)
{
    // In the UINT width, 65535 + 1 wraps to 0 and clears the flow, while in the UDINT width the
    // same sum is 65536 and keeps it. 1 - 2 borrows to all ones and clears the flow in either
    // width.
    const CaseU cases[] = {
        {ADD_U, UINT, 65535, 1, 0, 0},
        {ADD_U, UDINT, 65535, 1, 65536, ON},
        {ADD_U, UINT, 40000, 25535, 65535, ON},
        {ADD_U, UDINT, 0xFFFFFFFF, 1, 0, 0},
        {SUB_U, UDINT, 1, 2, 0xFFFFFFFF, 0},
        {SUB_U, UINT, 1, 2, 0xFFFF, 0},
        {SUB_U, UINT, 5, 5, 0, ON},
        {SUB_U, UDINT, 0x10000, 1, 0xFFFF, ON},  // borrow across the halves
        {MOD_U, UINT, 17, 5, 2, ON},
        {MOD_U, UINT, 17, 0, 17, 0},
        {MOD_U, UDINT, 0x10007, 0x10000, 7, ON},
        {MOD_U, UDINT, 0x89ABCDEF, 0, 0x89ABCDEF, 0},
    };
    for (const CaseU& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " width " << c.width << " a " << c.a << " b " << c.b);
        const bool wide = c.width == UDINT;
        // UINT operands take one slot each, so only the low 16 bits of a and b reach the stack.
        const Words operands = wide ? Cat(Lo16Hi16(c.a), Lo16Hi16(c.b))
                                    : Words {static_cast<uint16_t>(c.a), static_cast<uint16_t>(c.b)};
        // The width sub-code is the only program word, and r.words must show exactly that one word
        // consumed.
        const After r = Exec(c.op, operands, ON, {c.width});
        EXPECT_EQ(r.step, LogicStep::Next);
        EXPECT_EQ(r.words, 1u);
        if (wide)
            EXPECT_EQ(r.Dword(), c.result);
        else
            EXPECT_EQ(r.stack, (Words {static_cast<uint16_t>(c.result)}));
        EXPECT_EQ(r.t, c.t_out);
    }
}

TEST_F(LadderSmall, SquareRootReplacesTheTopValueAndLeavesThePowerFlow)
{
    const struct {
        uint16_t width;
        uint32_t v, root;
    } cases[] = {
        {UINT, 65535, 255}, {UINT, 0, 0}, {UINT, 15, 3}, {UINT, 16, 4}, {UINT, 65025, 255},
        {UDINT, 0xFFFFFFFF, 65535}, {UDINT, 0x10000, 256}, {UDINT, 0xFFFE0001, 0xFFFF},
        {UDINT, 0xFFFE0000, 0xFFFE}, {UDINT, 2, 1},
    };
    for (const auto& c : cases)
        for (uint8_t t_in : {ON, OFF}) {
            SCOPED_TRACE(testing::Message() << "width " << c.width << " v " << c.v);
            const bool wide = c.width == UDINT;
            const After r = Exec(SQRT_U, wide ? Lo16Hi16(c.v) : Words {static_cast<uint16_t>(c.v)}, t_in, {c.width});
            EXPECT_EQ(r.step, LogicStep::Next);
            EXPECT_EQ(r.words, 1u);
            if (wide)
                EXPECT_EQ(r.Dword(), c.root);
            else
                EXPECT_EQ(r.stack, (Words {static_cast<uint16_t>(c.root)}));
            EXPECT_EQ(r.t, t_in);
        }
}

TEST_F(LadderSmall, AnUnknownWidthConsumesOnlyTheSubCodeAndChangesNothing)
{
    for (uint16_t op : {ADD_U, SUB_U, SQRT_U, MOD_U})
        for (uint16_t width : {0, 5, 16, 33, 159, 161}) {
            SCOPED_TRACE(testing::Message() << "op " << op << " width " << width);
            // The extra 0x1234 after the width must stay unread, and both slots and the OFF flow
            // come back unchanged for every tested width other than 32 and 160.
            const After r = Exec(op, {0xFFFF, 0}, OFF, {width, 0x1234});
            EXPECT_EQ(r.step, LogicStep::Next);
            EXPECT_EQ(r.words, 1u);
            EXPECT_EQ(r.stack, (Words {0xFFFF, 0}));
            EXPECT_EQ(r.t, OFF);
        }
}

// ---------------------------------------------------------------- byte load and store

TEST_F(LadderSmall, ByteLoadPushesTheByteZeroExtendedAndStoreWritesOnlyTheLowByte)
{
    // The neighbours of byte 101 are set so the store below can be shown to touch only that byte.
    plc_reg[100] = 0x11;
    plc_reg[101] = 0xF7;
    plc_reg[102] = 0x22;
    // Reference 1024 + 8 * 101 + 5: any bit of the byte names the byte.
    After r = Exec(LD_BYTE, {}, ON, {static_cast<uint16_t>(1024 + 8 * 101 + 5)});
    EXPECT_EQ(r.step, LogicStep::Next);
    EXPECT_EQ(r.stack, (Words {0x00F7}));
    EXPECT_EQ(r.words, 1u);

    // Stores pop the slot and write its low byte, so 0xAB3C leaves 0x3C in byte 101 and the stack
    // empty.
    r = Exec(ST_BYTE, {0xAB3C}, ON, {static_cast<uint16_t>(1024 + 8 * 101)});
    EXPECT_EQ(r.step, LogicStep::Next);
    EXPECT_TRUE(r.stack.empty());
    EXPECT_EQ(plc_reg[101], 0x3C);
    EXPECT_EQ(plc_reg[100], 0x11);
    EXPECT_EQ(plc_reg[102], 0x22);
}

TEST_F(LadderSmall, ByteOperandsTakeTheEscapeWordsAndThirtyTwoBitReferences)
{
    plc_reg[8064 + 3] = 0x5E;  // escape 1776 with n = 24 names byte 24 / 8 + 8064
    After r = Exec(LD_BYTE, {}, ON, {1776, 24});
    EXPECT_EQ(r.stack, (Words {0x005E}));
    EXPECT_EQ(r.words, 2u);

    r = Exec(ST_BYTE, {0x00A5}, ON, {1777, 8});
    EXPECT_EQ(r.words, 2u);
    EXPECT_EQ(plc_reg[16256 + 1], 0xA5);

    // With RegTokLen_16b at 0, a reference is two program words, low half first, which is why two
    // words are consumed.
    RegTokLen_16b = 0;
    plc_reg[(0xD0400 - 1024) / 8 + 2] = 0x77;  // EM window, mapped behind the linear regions
    r = Exec(LD_BYTE, {}, ON, Lo16Hi16(0x1001C000 + 16));
    EXPECT_EQ(r.stack, (Words {0x0077}));
    EXPECT_EQ(r.words, 2u);
}

TEST_F(LadderSmall, AByteOutsideTheImageStopsBeforeAnyStackChange)
{
    RegTokLen_16b = 0;
    // The first bit reference past the last image byte. Load must stop without pushing, and store
    // must stop with its slot still on the stack.
    const Words outside = Lo16Hi16(1024 + 8 * PLC_REG_SIZE);
    After r = Exec(LD_BYTE, {}, ON, outside);
    EXPECT_EQ(r.step, LogicStep::Stop);
    EXPECT_TRUE(r.stack.empty());
    r = Exec(ST_BYTE, {0x0042}, ON, outside);
    EXPECT_EQ(r.step, LogicStep::Stop);
    EXPECT_EQ(r.stack, (Words {0x0042}));
}

// ---------------------------------------------------------------- broken limits

TEST_F(LadderSmall, TooFewOperandsStopWithTheStackUntouched)
{
    const struct {
        uint16_t op;
        uint8_t slots;  // one fewer than the instruction needs
        Words program;
    } cases[] = {
        {MUL_B, 1, {}}, {DIV_SI, 1, {}}, {GT_B, 1, {}}, {MUL_UD, 3, {}}, {GT_UD, 3, {}},
        {ADD_U, 1, {UINT}}, {ADD_U, 3, {UDINT}}, {SQRT_U, 0, {UINT}}, {SQRT_U, 1, {UDINT}},
        {ST_BYTE, 0, {1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op);
        w_stack_index = 0;
        for (uint8_t i = 0; i < c.slots; ++i)
            WStack_Push(static_cast<uint16_t>(0x100 + i));
        l_stack_index = 0;
        LStack_Push(ON);
        const std::vector<uint8_t> bytes = Bytes(c.program);
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // The handler is called without a null check, which relies on every opcode listed having
        // an entry in the dispatch table.
        EXPECT_EQ(Logic_Lookup(c.op)(), LogicStep::Stop);
        EXPECT_EQ(w_stack_index, c.slots);
        EXPECT_EQ(l_stack_index, 1);
    }
}

// With an empty logic stack, instructions that must write a flow stop the program, and both
// operand slots stay in place.
TEST_F(LadderSmall, AFlowToWriteWithNoLogicStackStopsTheProgram)
{
    for (uint16_t op : {MUL_B, GT_UI, SHL_B}) {
        SCOPED_TRACE(op);
        w_stack_index = 0;
        WStack_Push(16);
        WStack_Push(16);
        l_stack_index = 0;
        Prog_Begin(nullptr, 0);
        EXPECT_EQ(Logic_Lookup(op)(), LogicStep::Stop);
        EXPECT_EQ(w_stack_index, 2);
    }
    // A rotation leaves the flow alone and so needs none.
    w_stack_index = 0;
    WStack_Push(1);
    WStack_Push(1);
    EXPECT_EQ(Logic_Lookup(ROL_B)(), LogicStep::Next);
    // The rotation popped only its count slot, leaving the rotated byte as the one remaining slot.
    EXPECT_EQ(w_stack_index, 1);
}

TEST_F(LadderSmall, InAProgramABytePassesThroughArithmeticIntoARegister)
{
    // Byte 200 * byte 201 stored into byte 202; the product overflows, so the coil-less rung's
    // flow is not looked at, only the stored value.
    plc_reg[200] = 12;
    plc_reg[201] = 20;
    const Words program = {0x3800, LD_BYTE, 1024 + 8 * 200, LD_BYTE, 1024 + 8 * 201, MUL_B,
                           ST_BYTE, 1024 + 8 * 202, ADD_U, 7, END};
    const std::vector<uint8_t> bytes = Bytes(program);
    // Logic_ProgramChanged is called before each LogicUpdate, and each program is built as its own
    // byte buffer.
    Logic_ProgramChanged();
    EXPECT_EQ(LogicUpdate(bytes.data(), static_cast<uint32_t>(bytes.size())), -1);
    EXPECT_EQ(plc_reg[202], 240);
    // A word past the last instruction is not read: the width word ends the instruction.
    const Words stop = {ADD_U, 7, 274};
    const std::vector<uint8_t> b2 = Bytes(stop);
    Logic_ProgramChanged();
    // The stream has no END, and the call returns 3, the stream's word count, the same value the
    // broken-program tests get when a scan runs off the end.
    EXPECT_EQ(LogicUpdate(b2.data(), static_cast<uint32_t>(b2.size())), 3);
}

}  // namespace
