// Load-and-convert instructions run as programs: a contact supplies the power flow, the
// instruction converts R1 (its low byte, its word or R1-R2), and the operand stack and the
// power flow are checked after the end of the program.
#include <bit>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Lo16Hi16;
using laddertest::Ref;
using laddertest::Prog;
using laddertest::Scan;
using laddertest::LStack;
using laddertest::WStack;

// Each opcode is given by its number alone. The numbers run 300 to 321 and 324 to 331; 322, 323
// and 332 are left out, and the last test checks that those codes, and 339, run as no instruction.
constexpr uint16_t END = 9;
constexpr uint16_t BYTE_AS_INT = 300, BYTE_AS_DINT = 301, BYTE_AS_REAL = 302, BYTE_AS_UINT = 303,
                   BYTE_AS_UDINT = 304, UINT_AS_SINT = 305, UINT_AS_DINT = 306, UINT_AS_REAL = 307,
                   UINT_AS_BYTE = 308, UINT_AS_UDINT = 309, UDINT_AS_SINT = 310, UDINT_AS_INT = 311,
                   UDINT_AS_REAL = 312, UDINT_AS_BYTE = 313, UDINT_AS_UINT = 314, INT_AS_BYTE = 315,
                   INT_AS_UDINT = 316, DINT_AS_BYTE = 317, DINT_AS_UINT = 318, REAL_AS_BYTE = 319,
                   REAL_AS_UINT = 320, REAL_AS_UDINT = 321, SINT_AS_INT = 324, SINT_AS_DINT = 325,
                   SINT_AS_REAL = 326, SINT_AS_BYTE = 327, SINT_AS_UDINT = 328, INT_AS_SINT = 329,
                   DINT_AS_SINT = 330, REAL_AS_SINT = 331;

constexpr uint16_t ON = 0x3800, OFF = 0x3801;  // contacts of M1 (kept on) and M2 (kept off)
constexpr uint32_t M_BYTE = 1664;
constexpr uint8_t POWER = 0xFF;

// R(n) is the bit address of register n, with registers 16 bits apart. It equals W(RW(n)): for
// example R(1) = 0x8000 = 1024 + 16 * 1984.
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
// RW(n) is the image word index of register n, so RW(1) = 1984, and Img_SetDword(RW(1), …) fills
// R1 and R2 together.
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
// W(w) is the bit address of image word w. Addresses start at 1024, so 0x3FF lies below the image
// and 1024 + 8 * PLC_REG_SIZE lies just past it.
constexpr uint32_t W(uint32_t w) { return 1024 + 16 * w; }
constexpr uint32_t LAST_WORD = IMG_WORDS - 1;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Gives the raw float bits, so a REAL source can be stored in R1-R2 and a REAL result compared
// word for word.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
// Splits a REAL into the two stack slots, low word first, in the same order as a DINT result.
Words RealSlots(float f) { return Lo16Hi16(Bits(f)); }

class LadderConvert : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // Every register starts at zero, so a conversion reads only what a case writes.
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        RegTokLen_16b = 1;
        NV_EditorFeatures = 0x8000;
        // After the clear, this is the one bit that is set. Contact ON depends on it, and contact
        // OFF reads a cleared bit.
        plc_reg[M_BYTE] = 0x01;
    }
    // Resets the clock hook that SetUp installed, so later tests do not keep this test's fake
    // clock.
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;
};

struct Case {
    uint16_t op;
    // Stored with Img_SetDword, so R1 gets the low word and R2 gets the high word.
    uint32_t source;  // R1-R2; byte sources read R1's low byte, word sources R1
    // The expected word stack, bottom first. Two-slot results hold the low word and then the high
    // word.
    Words pushed;
    // Whether the conversion succeeded. On failure the top of the power-flow stack is cleared to
    // 0.
    bool keeps_power;
};

// Runs each case as its own program: contact ON, then the opcode with R1 as its operand, then END.
// Scan clears the stacks for each case, and the expectations below depend on that.
void RunCases(std::initializer_list<Case> cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " source 0x" << std::hex << c.source);
        Img_SetDword(RW(1), c.source);
        // Scan returns -1 only when the program reaches END. Otherwise it returns the word
        // position where it stopped.
        ASSERT_EQ(Scan(Prog({{ON, c.op}, Ref(R(1)), {END}})), -1);
        EXPECT_EQ(WStack(), c.pushed);
        // Exactly one power-flow entry is left. It is 0xFF when the conversion accepted the source
        // and 0 when it rejected it.
        EXPECT_EQ(LStack(), std::vector<uint8_t>{static_cast<uint8_t>(c.keeps_power ? POWER : 0)});
    }
}

TEST_F(LadderConvert, ByteSourcesZeroExtendAndTheTwinOpcodesAgree)
{
    // Bytes are zero-extended. 0xFF becomes 0x00FF for each signed and unsigned twin, and the DINT
    // forms add a zero high word.
    RunCases({
        {BYTE_AS_INT, 0xFF, {0x00FF}, true},
        {BYTE_AS_UINT, 0xFF, {0x00FF}, true},
        {BYTE_AS_INT, 0xAB80, {0x0080}, true},  // only the low byte of the register
        {BYTE_AS_DINT, 0xFF, {0x00FF, 0}, true},
        {BYTE_AS_UDINT, 0xFF, {0x00FF, 0}, true},
        {BYTE_AS_REAL, 0xFF, RealSlots(255.0f), true},
        {BYTE_AS_REAL, 0, RealSlots(0.0f), true},
    });
}

TEST_F(LadderConvert, SintSourcesAreSigned)
{
    // A SINT is sign-extended. 0x80 is -128, so it gives 0xFF80, and as a DINT it gives 0xFF80
    // with high word 0xFFFF. A negative SINT fails as BYTE or UDINT, pushing zeros.
    RunCases({
        {SINT_AS_INT, 0xFD, {0xFFFD}, true},
        {SINT_AS_INT, 0x7F, {0x007F}, true},
        {SINT_AS_INT, 0x80, {0xFF80}, true},
        {SINT_AS_DINT, 0x80, {0xFF80, 0xFFFF}, true},
        {SINT_AS_DINT, 0x7F, {0x007F, 0}, true},
        {SINT_AS_REAL, 0x80, RealSlots(-128.0f), true},
        {SINT_AS_REAL, 0x7F, RealSlots(127.0f), true},
        {SINT_AS_BYTE, 0xFD, {0}, false},
        {SINT_AS_BYTE, 0x80, {0}, false},
        {SINT_AS_BYTE, 0x7F, {0x007F}, true},
        {SINT_AS_BYTE, 0x00, {0}, true},
        {SINT_AS_UDINT, 0xFF, {0, 0}, false},
        {SINT_AS_UDINT, 0x7F, {0x007F, 0}, true},
    });
}

TEST_F(LadderConvert, WordSourcesAtTheirRangeLimits)
{
    // Limits are checked against the source's own signedness. INT 0xFF80 is -128 and fits a SINT.
    // 0xFF7F is -129 and fails. UINT 128 is already too large for a SINT.
    RunCases({
        {UINT_AS_SINT, 127, {127}, true},
        {UINT_AS_SINT, 128, {0}, false},
        {UINT_AS_SINT, 0xFFFF, {0}, false},  // unsigned: not -1
        {UINT_AS_BYTE, 255, {255}, true},
        {UINT_AS_BYTE, 256, {0}, false},
        {UINT_AS_DINT, 0xFFFF, {0xFFFF, 0}, true},
        {UINT_AS_UDINT, 0xFFFF, {0xFFFF, 0}, true},
        {UINT_AS_REAL, 0xFFFF, RealSlots(65535.0f), true},
        {INT_AS_BYTE, 255, {255}, true},
        {INT_AS_BYTE, 256, {0}, false},
        {INT_AS_BYTE, 0xFFFF, {0}, false},
        {INT_AS_BYTE, 0, {0}, true},
        {INT_AS_UDINT, 0x7FFF, {0x7FFF, 0}, true},
        {INT_AS_UDINT, 0x8000, {0, 0}, false},
        {INT_AS_UDINT, 0xFFFF, {0, 0}, false},
        {INT_AS_SINT, 0xFF80, {0xFF80}, true},
        {INT_AS_SINT, 0xFF7F, {0}, false},
        {INT_AS_SINT, 127, {127}, true},
        {INT_AS_SINT, 128, {0}, false},
        {INT_AS_SINT, 0x8000, {0}, false},
    });
}

TEST_F(LadderConvert, DoublewordSourcesTestTheWholeValue)
{
    // The range test uses all 32 bits. 0x00010005 fails as SINT even though its low word 5 would
    // fit. For UDINT_AS_INT, 0xFFFF8000 is accepted as -32768, while 0x00008000 is rejected as
    // +32768.
    RunCases({
        {UDINT_AS_SINT, 127, {127}, true},
        {UDINT_AS_SINT, 128, {0}, false},
        {UDINT_AS_SINT, 0xFFFFFFFF, {0}, false},
        {UDINT_AS_SINT, 0x00010005, {0}, false},
        {UDINT_AS_INT, 0xFFFF8000, {0x8000}, true},
        {UDINT_AS_INT, 0x00008000, {0}, false},
        {UDINT_AS_INT, 0x00007FFF, {0x7FFF}, true},
        {UDINT_AS_INT, 0xFFFF7FFF, {0}, false},
        {UDINT_AS_INT, 0xFFFFFFFF, {0xFFFF}, true},
        {UDINT_AS_BYTE, 255, {255}, true},
        {UDINT_AS_BYTE, 256, {0}, false},
        {DINT_AS_BYTE, 256, {0}, false},
        {DINT_AS_BYTE, 0xFFFFFFFF, {0}, false},  // treated as unsigned whatever the name says
        {UDINT_AS_UINT, 65535, {0xFFFF}, true},
        {UDINT_AS_UINT, 65536, {0}, false},
        {DINT_AS_UINT, 65535, {0xFFFF}, true},
        {DINT_AS_UINT, 0x80000000, {0}, false},
        {DINT_AS_SINT, 0xFFFFFF80, {0xFF80}, true},
        {DINT_AS_SINT, 0xFFFFFF7F, {0}, false},
        {DINT_AS_SINT, 0x0000007F, {0x007F}, true},
        {DINT_AS_SINT, 0x00000080, {0}, false},
        {DINT_AS_SINT, 0x0001007F, {0}, false},
        {DINT_AS_SINT, 0x80000000, {0}, false},
    });
}

TEST_F(LadderConvert, UnsignedDoublewordToRealRoundsToNearest)
{
    // 16777217 is 2^24 + 1, halfway between 16777216 and 16777218, and the tie goes to the even
    // 16777216. 16777219 likewise ties and goes to 16777220. 0xFFFFFFFF rounds up to 2^32.
    RunCases({
        {UDINT_AS_REAL, 0xFFFFFFFF, RealSlots(4294967296.0f), true},
        {UDINT_AS_REAL, 0x80000000, RealSlots(2147483648.0f), true},  // unsigned, not -2^31
        {UDINT_AS_REAL, 16777217, RealSlots(16777216.0f), true},      // ties to even
        {UDINT_AS_REAL, 16777219, RealSlots(16777220.0f), true},
        {UDINT_AS_REAL, 16777215, RealSlots(16777215.0f), true},
    });
}

// The one-slot REAL conversions keep the low 16 bits of the truncation also when they fail.
TEST_F(LadderConvert, RealToOneSlotKeepsTheTruncationsLowBits)
{
    // A failed conversion still pushes the truncation's low 16 bits. 300.7 pushes 300, and 70000
    // pushes 70000 - 65536 = 4464. Truncation saturates first: 1e10 becomes 2^31 - 1, whose low
    // word is 0xFFFF. NaN truncates to 0 and still fails.
    RunCases({
        {REAL_AS_BYTE, Bits(300.7f), {300}, false},
        {REAL_AS_BYTE, Bits(12.9f), {12}, true},
        {REAL_AS_BYTE, Bits(255.99f), {255}, true},
        {REAL_AS_BYTE, Bits(256.0f), {256}, false},
        {REAL_AS_BYTE, Bits(-0.5f), {0}, true},  // truncates into the range
        {REAL_AS_BYTE, Bits(-0.0f), {0}, true},
        {REAL_AS_BYTE, Bits(-1.0f), {0xFFFF}, false},
        {REAL_AS_BYTE, Bits(1e10f), {0xFFFF}, false},  // saturated at 2^31 - 1
        {REAL_AS_BYTE, Bits(-1e10f), {0}, false},      // saturated at -2^31
        {REAL_AS_BYTE, Bits(INF), {0xFFFF}, false},
        {REAL_AS_BYTE, Bits(NaN), {0}, false},
        {REAL_AS_BYTE, 0xFFC00001, {0}, false},  // a negative NaN with a payload
        {REAL_AS_UINT, Bits(-1.5f), {0xFFFF}, false},
        {REAL_AS_UINT, Bits(65535.9f), {0xFFFF}, true},
        {REAL_AS_UINT, Bits(65536.0f), {0}, false},
        {REAL_AS_UINT, Bits(70000.0f), {static_cast<uint16_t>(70000)}, false},
        {REAL_AS_UINT, Bits(-INF), {0}, false},
        {REAL_AS_UINT, Bits(NaN), {0}, false},
        {REAL_AS_SINT, Bits(1000.0f), {0x03E8}, false},
        {REAL_AS_SINT, Bits(-128.9f), {0xFF80}, true},
        {REAL_AS_SINT, Bits(-129.0f), {0xFF7F}, false},
        {REAL_AS_SINT, Bits(127.9f), {127}, true},
        {REAL_AS_SINT, Bits(128.0f), {128}, false},
        {REAL_AS_SINT, Bits(-0.0f), {0}, true},
        {REAL_AS_SINT, Bits(NaN), {0}, false},  // truncates to 0, yet is no number
        {REAL_AS_SINT, Bits(INF), {0xFFFF}, false},
        {REAL_AS_SINT, Bits(-INF), {0}, false},
        {REAL_AS_SINT, 0x00000001, {0}, true},  // the smallest subnormal
    });
}

TEST_F(LadderConvert, RealToUdintTestsTheRealAndSaturatesTheResult)
{
    // The range test is made on the REAL itself. -0.5 truncates to 0 yet fails, unlike
    // REAL_AS_BYTE, while -0.0 passes. Results saturate: 2^32 and +INF push 0xFFFFFFFF, and
    // negatives and NaN push zeros.
    RunCases({
        {REAL_AS_UDINT, Bits(-0.5f), {0, 0}, false},
        {REAL_AS_UDINT, Bits(-0.0f), {0, 0}, true},
        {REAL_AS_UDINT, Bits(3.99f), {3, 0}, true},
        {REAL_AS_UDINT, Bits(4294967040.0f), Lo16Hi16(0xFFFFFF00), true},  // the largest below 2^32
        {REAL_AS_UDINT, Bits(4294967296.0f), Lo16Hi16(0xFFFFFFFF), false},
        {REAL_AS_UDINT, Bits(2147483648.0f), Lo16Hi16(0x80000000), true},
        {REAL_AS_UDINT, Bits(-3e9f), {0, 0}, false},
        {REAL_AS_UDINT, Bits(INF), Lo16Hi16(0xFFFFFFFF), false},
        {REAL_AS_UDINT, Bits(-INF), {0, 0}, false},
        {REAL_AS_UDINT, Bits(NaN), {0, 0}, false},
    });
}

TEST_F(LadderConvert, SuccessLeavesThePowerFlowAsItWasAndFailureClearsOnlyTheTop)
{
    Img_SetDword(RW(1), 5);
    // A source of 5 would convert. Contact OFF puts 0 on top of the power-flow stack.
    ASSERT_EQ(Scan(Prog({{OFF, UINT_AS_BYTE}, Ref(R(1)), {END}})), -1);
    EXPECT_EQ(LStack(), std::vector<uint8_t>{0});  // never set by a conversion

    for (uint8_t t : {uint8_t{0x01}, uint8_t{0x5A}}) {
        // The handler is called directly below, without Scan, so both stacks are emptied here by
        // hand.
        w_stack_index = 0;
        l_stack_index = 0;
        // 0x77 sits under the top entry to show that only the top is touched. The top values 0x01
        // and 0x5A show that success keeps any value, not just 0xFF.
        LStack_Push(0x77);
        LStack_Push(t);
        const Words prog = Ref(R(1));
        std::vector<uint8_t> bytes;
        // Program words are stored as bytes, low byte first, as Prog_Begin takes them.
        for (uint16_t w : prog) {
            bytes.push_back(static_cast<uint8_t>(w));
            bytes.push_back(static_cast<uint8_t>(w >> 8));
        }
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        Img_SetDword(RW(1), 5);
        ASSERT_EQ(Logic_Lookup(UINT_AS_BYTE)(), LogicStep::Next);
        EXPECT_EQ(LStack(), (std::vector<uint8_t>{0x77, t}));
        // The program is restarted so that the second call reads the same operand again.
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        Img_SetDword(RW(1), 300);
        ASSERT_EQ(Logic_Lookup(UINT_AS_BYTE)(), LogicStep::Next);
        EXPECT_EQ(LStack(), (std::vector<uint8_t>{0x77, 0}));
        // The first call pushed 5. The second call failed on 300 but still pushed its result, 0.
        EXPECT_EQ(WStack(), (Words{5, 0}));
    }
}

TEST_F(LadderConvert, SourcesInEveryReferenceForm)
{
    // The byte a byte reference names is the one holding the referenced bit: here R1's high byte.
    Reg_SetWord(RW(1), 0x8000);
    // R1 + 8 + 5 is bit 13 of R1, so the byte read is the high byte 0x80, which as a SINT gives
    // 0xFF80.
    ASSERT_EQ(Scan(Prog({{ON, SINT_AS_INT}, Ref(R(1) + 8 + 5), {END}})), -1);
    EXPECT_EQ(WStack(), Words{0xFF80});

    // Escapes: 1776 n names word n / 16 + 4032, 1777 n byte n / 8 + 16256.
    Img_SetDword(4032 + 2, 0xFFFF8000);
    // 1777 24 names byte 24 / 8 + 16256 = 16259. Its 0xFE is SINT -2, which pushes DINT 0xFFFE,
    // 0xFFFF.
    plc_reg[16256 + 3] = 0xFE;
    ASSERT_EQ(Scan({ON, UDINT_AS_INT, 1776, 32, SINT_AS_DINT, 1777, 24, END}), -1);
    EXPECT_EQ(WStack(), (Words{0x8000, 0xFFFE, 0xFFFF}));

    // From here on, each reference is written as two words, low half first.
    RegTokLen_16b = 0;
    SR_Put(194, 0xFF80);  // ESR2 through its window
    // The source fills the last two image words. 0xFFFE fits a UINT, so power stays on.
    Img_SetDword(LAST_WORD - 1, 0x0000FFFE);
    ASSERT_EQ(Scan(Prog({{ON, INT_AS_SINT}, Lo16Hi16(0x10030010), {UDINT_AS_UINT}, Lo16Hi16(W(LAST_WORD - 1)),
                         {END}})),
              -1);
    EXPECT_EQ(WStack(), (Words{0xFF80, 0xFFFE}));
    EXPECT_EQ(LStack(), std::vector<uint8_t>{POWER});
}

TEST_F(LadderConvert, BrokenLimitsStopJustPastTheOperand)
{
    // Each stop is the word position where Scan halts. 4 is just past a two-word operand that
    // follows ON and the opcode.
    RegTokLen_16b = 0;
    struct Stop {
        const char* what;
        Words prog;
        int32_t at;
    };
    const Stop stops[] = {
        {"doubleword source at the last word", Prog({{ON, REAL_AS_UDINT}, Lo16Hi16(W(LAST_WORD)), {END}}), 4},
        {"reference below the image", Prog({{ON, UINT_AS_REAL}, Lo16Hi16(0x3FF), {END}}), 4},
        {"reference past the image", Prog({{ON, BYTE_AS_INT}, Lo16Hi16(1024 + 8 * PLC_REG_SIZE), {END}}), 4},
        {"operand cut short", Prog({{ON, UINT_AS_REAL, 0x8000}}), 3},
        {"failure with no power flow to clear", Prog({{UINT_AS_BYTE}, Lo16Hi16(R(1)), {END}}), 3},
    };
    // 256 makes UINT_AS_BYTE fail, so the last stop is a failure with no contact underneath. The
    // scan halts after the operand, at 3.
    Reg_SetWord(RW(1), 256);
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(Scan(s.prog), s.at);
    }

    // A full operand stack takes neither half of a two-slot result.
    RegTokLen_16b = 1;
    Words prog = {ON};
    // These one-slot pushes leave exactly one free slot.
    for (int i = 0; i < W_STACK_SIZE - 1; ++i)
        prog.insert(prog.end(), {BYTE_AS_INT, static_cast<uint16_t>(R(1))});
    prog.insert(prog.end(), {BYTE_AS_DINT, static_cast<uint16_t>(R(1)), END});
    // The scan halts just past the last operand, before END, and the stack index is unchanged.
    // Neither the low half nor the high half was pushed.
    EXPECT_EQ(Scan(prog), static_cast<int32_t>(prog.size() - 1));
    EXPECT_EQ(w_stack_index, W_STACK_SIZE - 1);
}

TEST_F(LadderConvert, CodesBetweenAndAfterTheConversionsAreNoInstructions)
{
    for (uint16_t op : {322, 323, 332, 339}) {
        SCOPED_TRACE(op);
        // The scan halts at 2, right after the unknown code, without reading anything after it as
        // an operand.
        EXPECT_EQ(Scan({ON, op, END}), 2);
    }
}

}  // namespace
