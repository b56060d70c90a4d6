// Loads and stores of the operand stack, moves, fills, R-table moves and CAN global data, run as
// programs through LogicUpdate in both reference modes.
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "drivers/network.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_move.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Ref;
using laddertest::Lo16Hi16;
using laddertest::Prog;
using laddertest::Scan;
using laddertest::LStack;
using laddertest::WStack;

// Opcodes of the move family, each the first word of its instruction with the operands after it.
// Scan answers -1 when the program runs to END, and otherwise the word index just past the last
// word the failing instruction read; the expected positions below are counted that way.
constexpr uint16_t END = 9, SKIP_IF_OFF = 70, LD_DINT_AS_INT = 75, LD_REAL_AS_DINT = 76,
                   LD_REAL_AS_INT = 77, LD_DINT_AS_REAL = 78, LD_INT_AS_REAL = 79, LD_WORD = 80,
                   LD_IMM = 81, ST_WORD = 82, LD_DWORD = 83, LD_IMM_DWORD = 84, ST_DWORD = 85,
                   LD_IMM_SX = 86, LD_INT_SX = 87, NET_PUT = 88, NET_GET = 89, MOVE_WORD = 90,
                   MOVE_BLOCK = 91, MOVE_IMM = 92, FILL = 93, FILL_IMM = 94, MOVE_DWORD = 95,
                   MOVE_IMM_DWORD = 96, TABLE_TO_REG = 97, REG_TO_TABLE = 98, TABLE_TO_TABLE = 99;

// Short contacts of M1 (kept on) and M2 (kept off).
constexpr uint16_t ON = 0x3800, OFF = 0x3801;
// Byte of plc_reg that holds M1..M8: (0x3800 - 1024) / 8 = 1664, bit 0 being M1. Writing 0x01
// keeps M1 on and M2 off, so ON and OFF push a true and a false power flow; 0x05 turns M3 (0x3802)
// on as well.
constexpr uint32_t M_BYTE = 1664;

// R n as a word reference, its byte b (0 or 1) as a byte reference, and its image word.
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
// Bit references count 16 positions per word, so adding 8 moves from a register's low byte to its
// high byte; RB(6, 1) is 0x8000 + 80 + 8.
constexpr uint32_t RB(uint32_t n, uint32_t b) { return R(n) + 8 * b; }
// Image word of register Rn, the same word a reference r names as (r - 1024) / 16: R(1) = 32768
// gives 31744 / 16 = 1984 = RW(1).
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
// Highest register number the table instructions accept: a pointer whose block would end past it
// fails the range test and clears the power flow.
constexpr uint32_t R_LAST = 50240;
// The single-word helpers read and write Rn through its image word, so they see the same registers
// the program's references name.
uint16_t Rv(uint32_t n) { return Reg_Word(RW(n)); }
void SetR(uint32_t n, uint16_t v) { Reg_SetWord(RW(n), v); }
// Writes the low half into Rn and the high half into Rn+1, which is the layout the doubleword
// loads and moves expect (R1 low, R2 high).
void SetR32(uint32_t n, uint32_t v) { Img_SetDword(RW(n), v); }
uint32_t R32(uint32_t n) { return Img_Dword(RW(n)); }

// Image word w as a reference (reachable only with 32-bit references near the image's end).
constexpr uint32_t W(uint32_t w) { return 1024 + 16 * w; }
// W(LAST_WORD) puts a block's first word on the image's last word, so any access of two or more
// words there runs one word past the end.
constexpr uint32_t LAST_WORD = IMG_WORDS - 1;

// Bit pattern of a float, so REAL registers can be set as doublewords and compared exactly.
uint32_t FloatBits(float f) { return std::bit_cast<uint32_t>(f); }

class LadderMoveTest : public ::testing::Test {
protected:
    // Every test starts in 16-bit reference mode with M1 on and M2 off; tests that cover both
    // modes set RegTokLen_16b themselves before building their programs.
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        RegTokLen_16b = 1;
        NV_EditorFeatures = 0x8000;  // a first scan latches 16-bit references again
        // Restores M1 on and M2 off, since single tests change this byte to switch M3.
        plc_reg[M_BYTE] = 0x01;
    }
    // Removes the fake clock so that no later test reads it.
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;
};

using LadderLoad = LadderMoveTest;
using LadderMove = LadderMoveTest;
using LadderTable = LadderMoveTest;

// ---------------------------------------------------------------- operand-stack loads

TEST_F(LadderLoad, ConversionsPushTheirResultAndClearThePowerFlowWhenOutOfRange)
{
    // One conversion case: the doubleword put in R1..R2, the instruction that loads it, and the
    // operand stack and power flow expected after it.
    struct Case {
        // Label printed with any failure, followed by the mode where the mode matters.
        const char* what;
        // Loading instruction under test; its only operand is R1.
        uint16_t op;
        uint32_t reg;      // R1 (low) and R2 (high)
        bool exact;        // the pushed words are checked, not only their number
        // Expected operand-stack words in push order, bottom first, so a doubleword reads low word
        // then high word.
        Words pushed;
        bool keeps_power;  // T stays 0xFF
    };
    // Worked values: the largest REAL below 2^31 is 2147483520 = 0x7FFFFF80, pushed as {0xFF80,
    // 0x7FFF}; 100000.7 truncates to 100000 = 0x186A0, pushed as {0x86A0, 0x0001}; 2^24+1 rounds
    // to 2^24 because a REAL has 24 significand bits. For 65536 the low word alone is 0, but the
    // whole DINT is out of INT range, so the flow clears.
    const Case cases[] = {
        {"DINT 32767 as INT", LD_DINT_AS_INT, 32767, true, {0x7FFF}, true},
        {"DINT 32768 as INT", LD_DINT_AS_INT, 32768, true, {0}, false},
        {"DINT -32768 as INT", LD_DINT_AS_INT, static_cast<uint32_t>(-32768), true, {0x8000}, true},
        {"DINT -32769 as INT", LD_DINT_AS_INT, static_cast<uint32_t>(-32769), true, {0}, false},
        {"DINT 65536 as INT: the high word counts", LD_DINT_AS_INT, 0x10000, true, {0}, false},
        {"DINT -1 as INT", LD_DINT_AS_INT, 0xFFFFFFFF, true, {0xFFFF}, true},
        {"REAL 2^31 as DINT", LD_REAL_AS_DINT, FloatBits(2147483648.0f), false, {0, 0}, false},
        {"REAL -2^31 as DINT", LD_REAL_AS_DINT, FloatBits(-2147483648.0f), true, {0x0000, 0x8000}, true},
        {"largest REAL below 2^31 as DINT", LD_REAL_AS_DINT, FloatBits(2147483520.0f), true, {0xFF80, 0x7FFF}, true},
        {"REAL -1.9 as DINT truncates", LD_REAL_AS_DINT, FloatBits(-1.9f), true, {0xFFFF, 0xFFFF}, true},
        {"REAL 100000.7 as DINT", LD_REAL_AS_DINT, FloatBits(100000.7f), true, {0x86A0, 0x0001}, true},
        {"REAL -3e9 as DINT", LD_REAL_AS_DINT, FloatBits(-3e9f), false, {0, 0}, false},
        {"infinite REAL as DINT", LD_REAL_AS_DINT, 0x7F800000, false, {0, 0}, false},
        {"NaN as DINT", LD_REAL_AS_DINT, 0xFFC00001, false, {0, 0}, false},
        {"REAL -32768.0 as INT", LD_REAL_AS_INT, FloatBits(-32768.0f), true, {0x8000}, true},
        {"REAL -1.9 as INT truncates", LD_REAL_AS_INT, FloatBits(-1.9f), true, {0xFFFF}, true},
        {"REAL 32767.0 as INT", LD_REAL_AS_INT, FloatBits(32767.0f), true, {0x7FFF}, true},
        {"REAL 32767.5 as INT", LD_REAL_AS_INT, FloatBits(32767.5f), false, {0}, false},
        {"REAL -32768.5 as INT", LD_REAL_AS_INT, FloatBits(-32768.5f), false, {0}, false},
        {"REAL 0.99 as INT", LD_REAL_AS_INT, FloatBits(0.99f), true, {0}, true},
        {"minus infinity as INT", LD_REAL_AS_INT, 0xFF800000, false, {0}, false},
        {"NaN as INT", LD_REAL_AS_INT, 0x7FC00000, false, {0}, false},
        {"DINT -3 as REAL", LD_DINT_AS_REAL, static_cast<uint32_t>(-3), true, Lo16Hi16(FloatBits(-3.0f)), true},
        {"DINT 2^24+1 as REAL rounds", LD_DINT_AS_REAL, 16777217, true, Lo16Hi16(FloatBits(16777216.0f)), true},
        {"DINT minimum as REAL", LD_DINT_AS_REAL, 0x80000000, true, Lo16Hi16(FloatBits(-2147483648.0f)), true},
        {"INT -2 as REAL ignores the next word", LD_INT_AS_REAL, 0x1234FFFE, true, Lo16Hi16(FloatBits(-2.0f)), true},
        {"INT -32768 as REAL", LD_INT_AS_REAL, 0x8000, true, Lo16Hi16(FloatBits(-32768.0f)), true},
        {"word", LD_WORD, 0xBEEF8001, true, {0x8001}, true},
        {"doubleword: low word pushed first", LD_DWORD, 0x12345678, true, {0x5678, 0x1234}, true},
        {"INT 0x8001 widened", LD_INT_SX, 0x55558001, true, {0x8001, 0xFFFF}, true},
        {"INT 0x7FFF widened", LD_INT_SX, 0xFFFF7FFF, true, {0x7FFF, 0x0000}, true},
    };
    // Each case runs in both reference modes; the program is built inside the loop, after the mode
    // is set, so Ref encodes R1 as that mode expects.
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        for (const Case& c : cases) {
            // R1 takes the low word and R2 the high one; one-word loads read only R1.
            SetR32(1, c.reg);
            ASSERT_EQ(Scan(Prog({{ON, c.op}, Ref(R(1)), {END}})), -1) << c.what;
            // Where an out-of-range result is pushed, the test does not fix its value, so only the
            // number of words pushed is checked.
            if (c.exact) {
                EXPECT_EQ(WStack(), c.pushed) << c.what;
            } else {
                // w_stack_index is the number of words on the operand stack: one for INT results,
                // two for DINT and REAL.
                EXPECT_EQ(w_stack_index, c.pushed.size()) << c.what;
            }
            // The power-flow stack holds only the ON contact's entry, which the conversion clears
            // when the value does not fit and leaves alone when it does.
            EXPECT_EQ(LStack(), std::vector<uint8_t>({static_cast<uint8_t>(c.keeps_power ? 0xFF : 0)}))
                << c.what << " ref16 " << ref16;
        }
    }
}

// A conversion in range does not set the power flow: the OFF contact's false entry stays false and
// the value 5 is still pushed.
TEST_F(LadderLoad, AConversionInRangeLeavesAFalsePowerFlowFalse)
{
    SetR32(1, 5);
    ASSERT_EQ(Scan(Prog({{OFF, LD_DINT_AS_INT}, Ref(R(1)), {END}})), -1);
    EXPECT_EQ(LStack(), std::vector<uint8_t>({0}));
    EXPECT_EQ(WStack(), Words({5}));
}

// Immediates carry their value in the program words, so their length is the same in both modes,
// unlike references.
TEST_F(LadderLoad, ImmediatesAreOneWordOrTwoInBothModes)
{
    // prog is the instruction words without END; pushed is the operand stack expected afterwards,
    // bottom first.
    struct Case { const char* what; Words prog; Words pushed; };
    const Case cases[] = {
        {"word", {LD_IMM, 0x8765}, {0x8765}},
        {"doubleword", {LD_IMM_DWORD, 0x5678, 0x1234}, {0x5678, 0x1234}},
        {"INT 0x8001 widened", {LD_IMM_SX, 0x8001}, {0x8001, 0xFFFF}},
        {"INT 0x7FFF widened", {LD_IMM_SX, 0x7FFF}, {0x7FFF, 0}},
        // 1776 is an ordinary value here, never an escape.
        {"1776", {LD_IMM, 1776, LD_IMM, 3}, {1776, 3}},
    };
    // The immediates hold no references, so the same words serve both modes unchanged.
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        for (const Case& c : cases) {
            ASSERT_EQ(Scan(Prog({c.prog, {END}})), -1) << c.what;
            EXPECT_EQ(WStack(), c.pushed) << c.what << " ref16 " << ref16;
        }
    }
}

// Stores pop the operand stack into the referenced registers, one word for ST_WORD and two for
// ST_DWORD.
TEST_F(LadderLoad, StoresPopIntoTheNamedRegisters)
{
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        SetR32(10, 0);
        SetR32(20, 0xAAAAAAAA);
        SetR(22, 0xFFFF);
        // Pushes 1 then 2. The first ST_WORD pops the top, 2, into R10; the second pops 1 into
        // R11. ST_DWORD then pops both words of the doubleword, the lower entry going to R20 and
        // the top to R21.
        ASSERT_EQ(Scan(Prog({{LD_IMM, 1, LD_IMM, 2, ST_WORD}, Ref(R(10)), {ST_WORD}, Ref(R(11)),
                             {LD_IMM_DWORD, 0x5678, 0x1234, ST_DWORD}, Ref(R(20)), {END}})),
                  -1);
        EXPECT_EQ(Rv(10), 2) << ref16;  // the top first
        EXPECT_EQ(Rv(11), 1) << ref16;
        EXPECT_EQ(Rv(20), 0x5678) << ref16;
        EXPECT_EQ(Rv(21), 0x1234) << ref16;
        // R22 was set to 0xFFFF beforehand; seeing it unchanged shows the doubleword store wrote
        // exactly two words.
        EXPECT_EQ(Rv(22), 0xFFFF) << ref16;
        // Every pushed word was popped again.
        EXPECT_EQ(w_stack_index, 0);
    }
}

// Only the 16-bit default mode applies here. 1776 0x0030 names word 0x30 / 16 + 4032 = 4035, which
// is R2052; 1777 1600 names word 100 + 8128, which is R6245; 1777 0xFFE0 names word 4094 + 8128 =
// 12222.
TEST_F(LadderLoad, EscapedReferencesReachTheRegistersAboveTheOneWordRange)
{
    // 1776 n names word n / 16 + 4032 (R2049 on), 1777 n word n / 16 + 8128 (R6145 on).
    SetR(2049 + 3, 0x1111);
    // R6245 gets 0x3333 as its low word and R6246 gets 0x2222 as its high word.
    SetR32(6145 + 100, 0x22223333);
    // Stack after the loads: 0x1111, 0x3333, 0x2222 with 0x2222 on top. ST_WORD pops 0x2222 into
    // R2049; ST_DWORD pops the remaining two into image words 12222 and 12223.
    ASSERT_EQ(Scan({LD_WORD, 1776, 0x0030, LD_DWORD, 1777, 100 * 16, ST_WORD, 1776, 0x0000,
                    ST_DWORD, 1777, 0xFFE0, END}),
              -1);
    // The word load and the store through R2049's escape meet here: the top word, 0x2222, came
    // from R6246.
    EXPECT_EQ(Rv(2049), 0x2222);
    EXPECT_EQ(Reg_Word(12222), 0x1111);  // what is left: the word below, the low half on top
    // The top entry, 0x3333, went to the high word, as with the immediate doubleword stored in R20
    // above.
    EXPECT_EQ(Reg_Word(12223), 0x3333);
}

// Word W(LAST_WORD) is beyond what a one-word reference holds, so only this mode can store there;
// the value put with SR_Put(194) is read through the 32-bit reference 0x10030010 and lands on the
// image's last word.
TEST_F(LadderLoad, ThirtyTwoBitReferencesReachTheWindowsBehindR)
{
    RegTokLen_16b = 0;
    SR_Put(194, 0x4321);  // ESR2
    ASSERT_EQ(Scan(Prog({{LD_WORD}, Lo16Hi16(0x10030010), {ST_WORD}, Lo16Hi16(W(LAST_WORD)), {END}})), -1);
    EXPECT_EQ(Reg_Word(LAST_WORD), 0x4321);
}

// Every fault below stops the scan just past the operands read, before anything is written. For
// example, LD_IMM 1 (two words), ST_DWORD (one) and its two-word reference give 5 when the store
// finds only one stack entry.
TEST_F(LadderLoad, StackAndImageLimitsStopJustPastTheWordsRead)
{
    // The image-end cases need W(LAST_WORD), which only 32-bit references reach.
    RegTokLen_16b = 0;
    // Captured so that the closing check shows no failing case wrote the last word.
    const uint16_t before = Reg_Word(LAST_WORD);
    const Words last = Lo16Hi16(W(LAST_WORD));
    struct Case { const char* what; Words prog; int32_t at; };
    const Case cases[] = {
        {"store from an empty stack", Prog({{ST_WORD}, Lo16Hi16(R(1)), {END}}), 3},
        {"doubleword store with one entry", Prog({{LD_IMM, 1, ST_DWORD}, Lo16Hi16(R(1)), {END}}), 5},
        {"doubleword load at the last word", Prog({{LD_DWORD}, last, {END}}), 3},
        {"doubleword store at the last word", Prog({{LD_IMM_DWORD, 1, 2, ST_DWORD}, last, {END}}), 6},
        {"conversion of a doubleword at the last word", Prog({{ON, LD_DINT_AS_INT}, last, {END}}), 4},
        {"reference below the image", Prog({{LD_WORD}, Lo16Hi16(1023), {END}}), 3},
        {"reference past the image", Prog({{ST_WORD}, Lo16Hi16(W(IMG_WORDS)), {END}}), 3},
        // An out-of-range result needs a power flow to clear.
        {"fault without a power flow", Prog({{LD_DINT_AS_INT}, Lo16Hi16(R(1)), {END}}), 3},
        {"reference cut off", {LD_WORD, 0x8000}, 2},
    };
    // 40000 is above 32767, so the DINT-to-INT load in the last two cases has an out-of-range
    // result; with no contact before it there is no power-flow entry to clear, and the scan stops.
    SetR32(1, 40000);
    for (const Case& c : cases)
        EXPECT_EQ(Scan(c.prog), c.at) << c.what;
    // Neither the doubleword store at the last word nor any other case reached the image's end.
    EXPECT_EQ(Reg_Word(LAST_WORD), before);
    // With 7 in range, the same instruction runs without any power-flow entry.
    SetR32(1, 7);
    EXPECT_EQ(Scan(Prog({{LD_DINT_AS_INT}, Lo16Hi16(R(1)), {END}})), -1);  // in range: no power flow needed

    // The stack-capacity cases use one-word references; immediates are the same length in both
    // modes anyway.
    RegTokLen_16b = 1;
    Words full;
    // Forty immediates of two words each fill the operand stack; the forty-first stops at 40 * 2 +
    // 2 = 82, just past its value.
    for (int i = 0; i < 40; ++i)
        full.insert(full.end(), {LD_IMM, static_cast<uint16_t>(i)});
    EXPECT_EQ(Scan(Prog({full, {END}})), -1);
    EXPECT_EQ(Scan(Prog({full, {LD_IMM, 40, END}})), 82);
    // Drops the last LD_IMM and its value, leaving 39 entries and 78 words.
    Words thirty_nine(full.begin(), full.end() - 2);
    // LD_IMM_SX needs two free entries but only one is left, so the scan stops at 78 + 2 = 80.
    EXPECT_EQ(Scan(Prog({thirty_nine, {LD_IMM_SX, 5, END}})), 80);
    // A failing widened load pushes neither of its words.
    EXPECT_EQ(w_stack_index, 39);  // neither half went in
}

// ---------------------------------------------------------------- moves and fills

TEST_F(LadderMove, SingleMovesInBothModes)
{
    // r10_r11 is R10 as the low half and R11 as the high half, read together with R32(10). The
    // destination reference comes first, then the source or the immediate words.
    struct Case { const char* what; Words ops; uint32_t r10_r11; };
    // R1 = 0x1111, R2 = 0x2222 before each case; R10 and R11 start at 0xEEEE.
    const auto cases = [] {
        // Built by a lambda called inside the mode loop, so each pass encodes its references with
        // that mode's Ref.
        return std::vector<Case> {
            {"word", Prog({{MOVE_WORD}, Ref(R(10)), Ref(R(2))}), 0xEEEE2222},
            {"immediate word", Prog({{MOVE_IMM}, Ref(R(10)), {0x8001}}), 0xEEEE8001},
            {"doubleword", Prog({{MOVE_DWORD}, Ref(R(10)), Ref(R(1))}), 0x22221111},
            {"immediate doubleword", Prog({{MOVE_IMM_DWORD}, Ref(R(10)), {0x5678, 0x1234}}), 0x12345678},
        };
    };
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        for (const Case& c : cases()) {
            // R1 = 0x1111 and R2 = 0x2222, the sources the cases copy.
            SetR32(1, 0x22221111);
            SetR32(10, 0xEEEEEEEE);
            // R12 is a sentinel: it must stay 0xEEEE to show a doubleword move writes no third
            // word.
            SetR(12, 0xEEEE);
            ASSERT_EQ(Scan(Prog({c.ops, {END}})), -1) << c.what;
            EXPECT_EQ(R32(10), c.r10_r11) << c.what << " ref16 " << ref16;
            EXPECT_EQ(Rv(12), 0xEEEE) << c.what;
        }
    }
}

// The destination R2..R3 overlaps the source R1..R2. R3 ends up as 0x2222 rather than 0x1111, so
// the source doubleword is read whole before either word is written.
TEST_F(LadderMove, ADoublewordMoveOntoItsOwnHighWordMovesTheValue)
{
    SetR32(1, 0x22221111);
    // Cleared first so that R3's final value can only come from the move.
    SetR(3, 0);
    ASSERT_EQ(Scan(Prog({{MOVE_DWORD}, Ref(R(2)), Ref(R(1)), {END}})), -1);
    EXPECT_EQ(Rv(1), 0x1111);
    EXPECT_EQ(R32(2), 0x22221111u);
}

// MOVE_IMM writes R10 after the OFF contact, so moves do not check the power flow. SKIP_IF_OFF 3
// jumps over the three words of MOVE_IMM R11 8 as they are in 16-bit mode, and only when the flow
// is false.
TEST_F(LadderMove, MovesRunWithoutLookingAtThePowerFlowUnlessSkipped)
{
    SetR(10, 0);
    SetR(11, 0);
    // OFF and ON each push an entry that the moves do not pop.
    ASSERT_EQ(Scan(Prog({{OFF, MOVE_IMM}, Ref(R(10)), {7, ON, SKIP_IF_OFF, 3, MOVE_IMM}, Ref(R(11)), {8, END}})), -1);
    EXPECT_EQ(Rv(10), 7);
    EXPECT_EQ(Rv(11), 8);
    // One entry per contact: OFF's false one below ON's true one.
    EXPECT_EQ(LStack(), std::vector<uint8_t>({0, 0xFF}));
    SetR(11, 0);
    // With the flow false the skip jumps over the move, so R11 keeps the 0 set just before.
    ASSERT_EQ(Scan(Prog({{OFF, SKIP_IF_OFF, 3, MOVE_IMM}, Ref(R(11)), {8, END}})), -1);
    EXPECT_EQ(Rv(11), 0);
}

// Registers R1..R8 hold 1..8 before each case; the result is R1..R8 after it.
struct BlockCase {
    // Label printed with any failure.
    const char* what;
    Words prog;  // without END
    // The expected R1..R8 after the case.
    Words r1_r8;
};

// Resets R1..R8 to 1..8 before every case, so each case starts from the same registers and sees
// nothing another case wrote.
void RunBlockCases(const std::vector<BlockCase>& cases, bool ref16)
{
    for (const BlockCase& c : cases) {
        for (uint16_t n = 1; n <= 8; ++n)
            SetR(n, n);
        // The END added here must be reached, so no case may fault.
        ASSERT_EQ(Scan(Prog({c.prog, {END}})), -1) << c.what;
        Words got;
        for (uint16_t n = 1; n <= 8; ++n)
            got.push_back(Rv(n));
        EXPECT_EQ(got, c.r1_r8) << c.what << " ref16 " << ref16;
    }
}

TEST_F(LadderMove, FillsAndBlockMoves)
{
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        const std::vector<BlockCase> cases = {
            {"fill 3 from R2 with R8", Prog({{FILL}, Ref(R(2)), Ref(R(8)), {3}}), {1, 8, 8, 8, 5, 6, 7, 8}},
            {"fill with count 0", Prog({{FILL}, Ref(R(2)), Ref(R(8)), {0}}), {1, 2, 3, 4, 5, 6, 7, 8}},
            {"fill over its own source", Prog({{FILL}, Ref(R(2)), Ref(R(3)), {4}}), {1, 3, 3, 3, 3, 6, 7, 8}},
            {"immediate fill", Prog({{FILL_IMM}, Ref(R(6)), {0xABCD, 2}}), {1, 2, 3, 4, 5, 0xABCD, 0xABCD, 8}},
            {"immediate fill, count 0", Prog({{FILL_IMM}, Ref(R(6)), {0xABCD, 0}}), {1, 2, 3, 4, 5, 6, 7, 8}},
            {"block of 3", Prog({{MOVE_BLOCK}, Ref(R(5)), Ref(R(1)), {3}}), {1, 2, 3, 4, 1, 2, 3, 8}},
            {"block up over itself repeats", Prog({{MOVE_BLOCK}, Ref(R(2)), Ref(R(1)), {4}}), {1, 1, 1, 1, 1, 6, 7, 8}},
            {"block down over itself", Prog({{MOVE_BLOCK}, Ref(R(1)), Ref(R(3)), {4}}), {3, 4, 5, 6, 5, 6, 7, 8}},
            {"block of 0", Prog({{MOVE_BLOCK}, Ref(R(5)), Ref(R(1)), {0}}), {1, 2, 3, 4, 5, 6, 7, 8}},
            {"typed mode 2", Prog({{MOVE_BLOCK, 0, 0, 2, 0xFFFF}, Ref(R(5)), Ref(R(1)), {2}}), {1, 2, 3, 4, 1, 2, 7, 8}},
            {"typed mode 3", Prog({{MOVE_BLOCK, 0, 0, 3, 0}, Ref(R(2)), Ref(R(1)), {2}}), {1, 1, 1, 4, 5, 6, 7, 8}},
            {"typed mode 4", Prog({{MOVE_BLOCK, 0, 0, 4, 9}, Ref(R(7)), Ref(R(1)), {2}}), {1, 2, 3, 4, 5, 6, 1, 2}},
            // Bytes: R2's two bytes onto R6's high byte and R7's low byte.
            {"typed mode 1, bytes", Prog({{MOVE_BLOCK, 0, 0, 1, 0}, Ref(RB(6, 1)), Ref(RB(2, 0)), {2}}),
             {1, 2, 3, 4, 5, 0x0206, 0x0000, 8}},
            {"bytes up over themselves", Prog({{MOVE_BLOCK, 0, 0, 1, 0}, Ref(RB(1, 1)), Ref(RB(1, 0)), {4}}),
             {0x0101, 0x0101, 0x0001, 4, 5, 6, 7, 8}},
            // Modes without a copy read nothing past the header: the next words are instructions.
            {"typed mode 0", Prog({{MOVE_BLOCK, 0, 0, 0, 0, MOVE_IMM}, Ref(R(1)), {9}}), {9, 2, 3, 4, 5, 6, 7, 8}},
            {"typed mode 5", Prog({{MOVE_BLOCK, 0, 0, 5, 0, MOVE_IMM}, Ref(R(1)), {9}}), {9, 2, 3, 4, 5, 6, 7, 8}},
        };
        // The cases are built inside the mode loop, so their references follow the mode just set.
        RunBlockCases(cases, ref16);
    }
}

// Each case stops at the end of the words it read. For example, FILL, the last word and R1 (two
// words each) and the count give 6, so the fill is refused before its count of 2 runs past the
// image.
TEST_F(LadderMove, BlocksThatLeaveTheImageStopBeforeWriting)
{
    // The image's last word and last byte are reachable only with 32-bit references.
    RegTokLen_16b = 0;
    const Words last = Lo16Hi16(W(LAST_WORD));
    const Words before_last = Lo16Hi16(W(LAST_WORD - 1));
    // Bit reference of the last byte of plc_reg, which the closing check shows to be the high byte
    // of the last image word.
    const Words last_byte = Lo16Hi16(1024 + 8 * (PLC_REG_SIZE - 1));
    struct Case { const char* what; Words prog; int32_t at; };
    // MOVE_DWORD and the immediate doubleword stop at 3, after the destination alone, so the
    // destination is checked before the source is read. "count cut off" ends the program after the
    // value, so the scan stops at its end, 4.
    const Case cases[] = {
        {"fill of 2 at the last word", Prog({{FILL}, last, Lo16Hi16(R(1)), {2, END}}), 6},
        {"immediate fill of 3 before the last word", Prog({{FILL_IMM}, before_last, {1, 3, END}}), 5},
        {"block into the end", Prog({{MOVE_BLOCK}, before_last, Lo16Hi16(R(1)), {3, END}}), 6},
        {"block out of the end", Prog({{MOVE_BLOCK}, Lo16Hi16(R(1)), before_last, {3, END}}), 6},
        {"typed block out of the end", Prog({{MOVE_BLOCK, 0, 0, 2, 0}, Lo16Hi16(R(1)), last, {2, END}}), 10},
        {"bytes into the end", Prog({{MOVE_BLOCK, 0, 0, 1, 0}, last_byte, Lo16Hi16(RB(1, 0)), {2, END}}), 10},
        {"doubleword move to the last word", Prog({{MOVE_DWORD}, last, Lo16Hi16(R(1)), {END}}), 3},
        {"immediate doubleword to the last word", Prog({{MOVE_IMM_DWORD}, last, {1, 2, END}}), 3},
        {"move to a reference below the image", Prog({{MOVE_IMM}, Lo16Hi16(0x3FF), {1, END}}), 3},
        {"count cut off", Prog({{FILL_IMM}, Lo16Hi16(R(1)), {5}}), 4},
    };
    // Sentinels in R1 and in the last two image words show that no failing case wrote a word.
    SetR(1, 0x5555);
    Reg_SetWord(LAST_WORD - 1, 0x1234);
    Reg_SetWord(LAST_WORD, 0x5678);
    for (const Case& c : cases)
        EXPECT_EQ(Scan(c.prog), c.at) << c.what;
    // No failing case wrote the last two words or R1.
    EXPECT_EQ(Reg_Word(LAST_WORD - 1), 0x1234);
    EXPECT_EQ(Reg_Word(LAST_WORD), 0x5678);
    EXPECT_EQ(Rv(1), 0x5555);

    // Blocks that end exactly at the image's end are whole.
    ASSERT_EQ(Scan(Prog({{FILL_IMM}, before_last, {0x0F0F, 2, MOVE_BLOCK}, Lo16Hi16(R(1)), before_last, {2, END}})), -1);
    // The immediate fill wrote 0x0F0F into the last two words, and the block move copied both back
    // into R1..R2.
    EXPECT_EQ(R32(1), 0x0F0F0F0Fu);
    // R1's high byte is 0xAB, the byte the next move copies.
    SetR(1, 0xAB00);
    // RB(1, 1) is R1's high byte, 0xAB; copying one byte to the image's last byte sets the high
    // byte of LAST_WORD and leaves its low byte 0x0F.
    ASSERT_EQ(Scan(Prog({{MOVE_BLOCK, 0, 0, 1, 0}, last_byte, Lo16Hi16(RB(1, 1)), {1, END}})), -1);
    EXPECT_EQ(Reg_Word(LAST_WORD), 0xAB0F);
}

// In the default 16-bit mode a lone zero word after MOVE_BLOCK is taken as reference 0, which lies
// below the image, so the scan stops after it, at 2.
TEST_F(LadderMove, TwoZeroWordsOpenTheTypedFormOnlyWhereAReferenceWouldStart)
{
    // A program ending after one zero word is read as a plain block whose reference is bad.
    EXPECT_EQ(Scan({MOVE_BLOCK, 0}), 2);
    // 16-bit escape 1776 0 is a reference, not a header.
    SetR(2049, 0);
    // With 1776 0 naming R2049, the block is the plain form: destination R2049, source R1, count
    // 1.
    SetR(1, 0x77);
    ASSERT_EQ(Scan(Prog({{MOVE_BLOCK, 1776, 0}, Ref(R(1)), {1, END}})), -1);
    // The value shows the escape pair was read as the destination reference.
    EXPECT_EQ(Rv(2049), 0x77);
}

// ---------------------------------------------------------------- table moves

// R1..R12 hold 0x0101 * n and R50236..R50240 hold 0xF000 + n before each case; the expectation
// lists the registers checked.
struct TableCase {
    // Label printed with any failure.
    const char* what;
    Words prog;  // without the power flow and END
    // Pairs of register number and expected value; registers not listed are not checked.
    std::vector<std::pair<uint32_t, uint16_t>> regs;
    // Whether the ON contact's entry stays true; a failed range test or a pointer of 0 clears it.
    bool keeps_power;
};

// Resets R1..R12, the top five registers and R100..R110 before each case, then runs the case after
// an ON contact and checks the listed registers and the power flow.
void RunTableCases(const std::vector<TableCase>& cases, bool ref16)
{
    for (const TableCase& c : cases) {
        // R n holds 0x0101 * n, so R3 reads 0x0303 and R10 reads 0x0A0A.
        for (uint32_t n = 1; n <= 12; ++n)
            SetR(n, static_cast<uint16_t>(0x0101 * n));
        // n - (R_LAST - 5) numbers R50236..R50240 from 1 to 5, so R50240 holds 0xF005.
        for (uint32_t n = R_LAST - 4; n <= R_LAST; ++n)
            SetR(n, static_cast<uint16_t>(0xF000 + n - (R_LAST - 5)));
        // R100..R110 get the sentinel 0xEEEE that the expectations compare against.
        for (uint32_t n = 100; n <= 110; ++n)
            SetR(n, 0xEEEE);
        // No case may fault; a refused copy shows only as a cleared power flow.
        ASSERT_EQ(Scan(Prog({{ON}, c.prog, {END}})), -1) << c.what;
        for (const auto& [n, v] : c.regs)
            EXPECT_EQ(Rv(n), v) << c.what << ": R" << n << " ref16 " << ref16;
        EXPECT_EQ(LStack(), std::vector<uint8_t>({static_cast<uint8_t>(c.keeps_power ? 0xFF : 0)}))
            << c.what << " ref16 " << ref16;
    }
}

// Pointer and index registers are set by the program itself with MOVE_IMM.
Words Set(uint32_t n, uint16_t v) { return Prog({{MOVE_IMM}, Ref(R(n)), {v}}); }

// Plain forms: TABLE_TO_REG takes the destination registers, the pointer register and a count;
// REG_TO_TABLE takes the pointer register first. Pointers hold register numbers: 0 is refused, as
// is a block ending past R50240, e.g. 50240 + 2 - 1.
TEST_F(LadderTable, PlainFormsReachRThroughPointers)
{
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        // Table to table copies upward word by word, so R1 to R2 by 3 rereads what it just wrote
        // and fills R2..R4 with 0x0101, while R8 to R6 copies downward without repeating.
        const std::vector<TableCase> cases = {
            {"to registers from R3", Prog({Set(200, 3), {TABLE_TO_REG}, Ref(R(100)), Ref(R(200)), {2}}),
             {{100, 0x0303}, {101, 0x0404}, {102, 0xEEEE}}, true},
            {"from R50240, count 1", Prog({Set(200, R_LAST), {TABLE_TO_REG}, Ref(R(100)), Ref(R(200)), {1}}),
             {{100, 0xF005}}, true},
            {"from R50240, count 2 passes R", Prog({Set(200, R_LAST), {TABLE_TO_REG}, Ref(R(100)), Ref(R(200)), {2}}),
             {{100, 0xEEEE}, {101, 0xEEEE}}, false},
            {"pointer 0", Prog({Set(200, 0), {TABLE_TO_REG}, Ref(R(100)), Ref(R(200)), {1}}), {{100, 0xEEEE}}, false},
            {"count 0 copies nothing", Prog({Set(200, 7), {TABLE_TO_REG}, Ref(R(100)), Ref(R(200)), {0}}),
             {{100, 0xEEEE}}, true},
            {"to R5 from registers", Prog({Set(200, 5), {REG_TO_TABLE}, Ref(R(200)), Ref(R(100)), {2}}),
             {{4, 0x0404}, {5, 0xEEEE}, {6, 0xEEEE}, {7, 0x0707}}, true},
            {"to R50239, count 3 passes R", Prog({Set(200, R_LAST - 1), {REG_TO_TABLE}, Ref(R(200)), Ref(R(100)), {3}}),
             {{R_LAST - 1, 0xF004}, {R_LAST, 0xF005}}, false},
            {"to pointer 0", Prog({Set(200, 0), {REG_TO_TABLE}, Ref(R(200)), Ref(R(100)), {1}}), {}, false},
            {"R1 to R2 by 3 repeats R1", Prog({Set(200, 2), Set(201, 1), {TABLE_TO_TABLE}, Ref(R(200)), Ref(R(201)), {3}}),
             {{1, 0x0101}, {2, 0x0101}, {3, 0x0101}, {4, 0x0101}, {5, 0x0505}}, true},
            {"R8 to R6 by 3", Prog({Set(200, 6), Set(201, 8), {TABLE_TO_TABLE}, Ref(R(200)), Ref(R(201)), {3}}),
             {{6, 0x0808}, {7, 0x0909}, {8, 0x0A0A}, {9, 0x0909}}, true},
            {"table to table, source passes R", Prog({Set(200, 1), Set(201, R_LAST), {TABLE_TO_TABLE}, Ref(R(200)), Ref(R(201)), {2}}),
             {{1, 0x0101}, {2, 0x0202}}, false},
            {"table to table, destination 0", Prog({Set(200, 0), Set(201, 1), {TABLE_TO_TABLE}, Ref(R(200)), Ref(R(201)), {2}}),
             {}, false},
        };
        // The cases are built inside the mode loop, so their references follow the mode just set.
        RunTableCases(cases, ref16);
    }
}

// Typed headers are {op, 0, 0, type, flags}. Flag 0x1 or 0x2 reads the source or destination
// through a pointer register; 0x4 or 0x8 takes it as a base plus the index register that follows
// the count. For bytes indexed by 3 from R2's low byte, the bytes run 02, 02, 03, 03, 04, so the
// copy takes 03 and 04.
TEST_F(LadderTable, TypedFormsByTypeAndAddressing)
{
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        // Two zero words open the typed form, then the element type and the addressing flags.
        const auto hdr = [](uint16_t op, uint16_t type, uint16_t flags) { return Words {op, 0, 0, type, flags}; };
        // Type 2 indexes by pairs of words: index 2 from R1 starts at R5. Type 4 indexes by groups
        // of four words: index 2 starts at R9. The range test weighs the count by element size:
        // type 4 at R50237 with count 1 gives 4 + 50237 - 1 = 50240, which passes, while R50238
        // fails.
        const std::vector<TableCase> cases = {
            // Type 1: bytes. Indexed from R2's low byte + 3 bytes: R3's high byte, R4's low byte.
            {"bytes to registers, indexed", Prog({Set(201, 3), hdr(TABLE_TO_REG, 1, 0x4), Ref(RB(100, 1)), Ref(RB(2, 0)), {2}, Ref(R(201))}),
             {{100, 0x03EE}, {101, 0xEE04}}, true},
            {"bytes to registers by pointer", Prog({Set(200, 5), hdr(TABLE_TO_REG, 1, 0x1), Ref(RB(100, 0)), Ref(R(200)), {3}}),
             {{100, 0x0505}, {101, 0xEE06}}, true},
            {"bytes from R50240, count 2", Prog({Set(200, R_LAST), hdr(TABLE_TO_REG, 1, 0x1), Ref(RB(100, 0)), Ref(R(200)), {2}}),
             {{100, 0xF005}}, true},
            // The odd byte would lie past R.
            {"bytes from R50240, count 3", Prog({Set(200, R_LAST), hdr(TABLE_TO_REG, 1, 0x1), Ref(RB(100, 0)), Ref(R(200)), {3}}),
             {{100, 0xEEEE}}, false},
            {"bytes by pointer 0", Prog({Set(200, 0), hdr(TABLE_TO_REG, 1, 0x1), Ref(RB(100, 0)), Ref(R(200)), {1}}),
             {{100, 0xEEEE}}, false},
            {"bytes to the table, indexed", Prog({Set(201, 1), hdr(REG_TO_TABLE, 1, 0x8), Ref(RB(2, 0)), Ref(RB(100, 0)), {2}, Ref(R(201))}),
             {{2, 0xEE02}, {3, 0x03EE}}, true},
            {"bytes to the table by pointer", Prog({Set(200, 2), hdr(REG_TO_TABLE, 1, 0x2), Ref(R(200)), Ref(RB(100, 0)), {1}}),
             {{2, 0x02EE}}, true},
            // Types 2 and 3: 32-bit elements; the index counts elements, the count words.
            {"type 2 to registers, indexed", Prog({Set(201, 2), hdr(TABLE_TO_REG, 2, 0x4), Ref(R(100)), Ref(R(1)), {3}, Ref(R(201))}),
             {{100, 0x0505}, {101, 0x0606}, {102, 0x0707}, {103, 0xEEEE}}, true},
            {"type 3 to the table, indexed", Prog({Set(201, 1), hdr(REG_TO_TABLE, 3, 0x8), Ref(R(4)), Ref(R(100)), {2}, Ref(R(201))}),
             {{5, 0x0505}, {6, 0xEEEE}, {7, 0xEEEE}, {8, 0x0808}}, true},
            {"type 2 by pointer", Prog({Set(200, 9), hdr(TABLE_TO_REG, 2, 0x1), Ref(R(100)), Ref(R(200)), {2}}),
             {{100, 0x0909}, {101, 0x0A0A}, {102, 0xEEEE}}, true},
            // The range test counts two words per counted word: 2 * 2 + 50237 - 1 = 50240.
            {"type 2 by pointer, last passing test", Prog({Set(200, R_LAST - 3), hdr(TABLE_TO_REG, 2, 0x1), Ref(R(100)), Ref(R(200)), {2}}),
             {{100, 0xF002}, {101, 0xF003}}, true},
            {"type 2 by pointer, failing test", Prog({Set(200, R_LAST - 2), hdr(TABLE_TO_REG, 2, 0x1), Ref(R(100)), Ref(R(200)), {2}}),
             {{100, 0xEEEE}}, false},
            // Type 4: 64-bit elements.
            {"type 4 to registers, indexed", Prog({Set(201, 2), hdr(TABLE_TO_REG, 4, 0x4), Ref(R(100)), Ref(R(1)), {1}, Ref(R(201))}),
             {{100, 0x0909}, {101, 0xEEEE}}, true},
            {"type 4 by pointer, last passing test", Prog({Set(200, R_LAST - 3), hdr(TABLE_TO_REG, 4, 0x1), Ref(R(100)), Ref(R(200)), {1}}),
             {{100, 0xF002}}, true},
            {"type 4 by pointer, failing test", Prog({Set(200, R_LAST - 2), hdr(TABLE_TO_REG, 4, 0x1), Ref(R(100)), Ref(R(200)), {1}}),
             {{100, 0xEEEE}}, false},
            // Type 5: 16-bit elements, always indexed, whatever the flags.
            {"type 5 to registers", Prog({Set(201, 4), hdr(TABLE_TO_REG, 5, 0x1), Ref(R(100)), Ref(R(1)), {2}, Ref(R(201))}),
             {{100, 0x0505}, {101, 0x0606}, {102, 0xEEEE}}, true},
            {"type 5 to the table", Prog({Set(201, 1), hdr(REG_TO_TABLE, 5, 0), Ref(R(10)), Ref(R(100)), {1}, Ref(R(201))}),
             {{10, 0x0A0A}, {11, 0xEEEE}, {12, 0x0C0C}}, true},
            // Table to table: source index first, then the destination's.
            {"type 5 table to table", Prog({Set(201, 2), Set(202, 0), hdr(TABLE_TO_TABLE, 5, 0), Ref(R(100)), Ref(R(1)), {2}, Ref(R(201)), Ref(R(202))}),
             {{100, 0x0303}, {101, 0x0404}}, true},
            {"type 2 table to table, indexed", Prog({Set(201, 0), Set(202, 1), hdr(TABLE_TO_TABLE, 2, 0xC), Ref(R(1)), Ref(R(8)), {2}, Ref(R(201)), Ref(R(202))}),
             {{1, 0x0101}, {2, 0x0202}, {3, 0x0808}, {4, 0x0909}, {5, 0x0505}}, true},
            {"type 2 table to table by pointers", Prog({Set(200, 2), Set(201, 1), hdr(TABLE_TO_TABLE, 2, 0x3), Ref(R(200)), Ref(R(201)), {3}}),
             {{2, 0x0101}, {3, 0x0101}, {4, 0x0101}, {5, 0x0505}}, true},
            {"type 1 table to table by pointers", Prog({Set(200, 3), Set(201, 1), hdr(TABLE_TO_TABLE, 1, 0x3), Ref(R(200)), Ref(R(201)), {3}}),
             {{3, 0x0101}, {4, 0x0402}}, true},
            {"table to table, one pointer 0", Prog({Set(200, 3), Set(201, 0), hdr(TABLE_TO_TABLE, 2, 0x3), Ref(R(200)), Ref(R(201)), {1}}),
             {{3, 0x0303}}, false},
            // Both addressing bits: the indexed form wins.
            {"indexed before pointer", Prog({Set(201, 3), hdr(TABLE_TO_REG, 2, 0x5), Ref(R(100)), Ref(R(1)), {1}, Ref(R(201))}),
             {{100, 0x0707}}, true},
            // Types without a table read nothing past the header.
            {"type 0", Prog({hdr(TABLE_TO_REG, 0, 0xF), Set(100, 1)}), {{100, 1}}, true},
            {"type 6", Prog({hdr(TABLE_TO_TABLE, 6, 0xF), Set(100, 2)}), {{100, 2}}, true},
        };
        // The cases are built inside the mode loop, so their references follow the mode just set.
        RunTableCases(cases, ref16);
    }
}

// A header without the addressing bits its instruction needs fails after reading part of its
// operands. The words that follow run as instructions, so each case's Set of R100 shows where
// reading stopped, and R1 stays unwritten.
TEST_F(LadderTable, MissingAddressingBitsFailAfterPartOfTheOperands)
{
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        // Same header layout as the typed cases: opcode, two zero words, type, flags.
        const auto hdr = [](uint16_t op, uint16_t type, uint16_t flags) { return Words {op, 0, 0, type, flags}; };
        // What follows the words read runs as the next instructions.
        const std::vector<TableCase> cases = {
            {"bytes: only the first reference", Prog({hdr(TABLE_TO_REG, 1, 0xA), Ref(RB(1, 0)), Set(100, 1)}), {{100, 1}, {1, 0x0101}}, false},
            {"words: up to the count", Prog({hdr(TABLE_TO_REG, 2, 0xA), Ref(R(1)), Ref(R(2)), {3}, Set(100, 2)}), {{100, 2}, {1, 0x0101}}, false},
            {"to the table with the reading bits", Prog({hdr(REG_TO_TABLE, 4, 0x5), Ref(R(1)), Ref(R(2)), {1}, Set(100, 3)}), {{100, 3}, {1, 0x0101}}, false},
            {"table to table with one side indexed", Prog({hdr(TABLE_TO_TABLE, 3, 0x6), Ref(R(1)), Ref(R(2)), {1}, Set(100, 4)}), {{100, 4}, {1, 0x0101}}, false},
            {"table to table with one pointer bit", Prog({hdr(TABLE_TO_TABLE, 1, 0x1), Ref(RB(1, 0)), Set(100, 5)}), {{100, 5}}, false},
        };
        // Every case clears the power flow and writes none of the table registers.
        RunTableCases(cases, ref16);
    }
}

// Image bounds are checked apart from the range test: a block past the image stops the scan and
// leaves the power flow true, since nothing is cleared. Type 5 REG_TO_TABLE, for example, reads
// header (5), last word (2), R1 (2), count (1) and index (2), so it stops at 12.
TEST_F(LadderTable, TableBlocksThatLeaveTheImageStopBeforeWriting)
{
    // The image-end cases need W(LAST_WORD), which only 32-bit references reach.
    RegTokLen_16b = 0;
    const auto hdr = [](uint16_t op, uint16_t type, uint16_t flags) { return Words {op, 0, 0, type, flags}; };
    const Words last = Lo16Hi16(W(LAST_WORD));
    // An index of 0xFFFF, far past the image from any base these cases use.
    SetR(201, 0xFFFF);  // index
    // Pointer to R1 for the plain-form cases.
    SetR(200, 1);       // pointer
    // R1 and the image's last word are sentinels that no case may change.
    SetR(1, 0x1357);
    Reg_SetWord(LAST_WORD, 0x2468);
    struct Case { const char* what; Words prog; int32_t at; };
    const Case cases[] = {
        // Type 5 has no range test of its own: the image bounds it.
        {"type 5 index past the image", Prog({hdr(REG_TO_TABLE, 5, 0), last, Lo16Hi16(R(1)), {1}, Lo16Hi16(R(201)), {END}}), 12},
        {"type 4 index past the image", Prog({hdr(TABLE_TO_REG, 4, 0x4), Lo16Hi16(R(1)), last, {1}, Lo16Hi16(R(201)), {END}}), 12},
        {"byte index past the image", Prog({hdr(REG_TO_TABLE, 1, 0x8), Lo16Hi16(1024 + 8 * (PLC_REG_SIZE - 1)), Lo16Hi16(RB(1, 0)), {1}, Lo16Hi16(R(201)), {END}}), 12},
        {"register block past the image", Prog({{TABLE_TO_REG}, last, Lo16Hi16(R(200)), {2, END}}), 6},
        {"source register block past the image", Prog({{REG_TO_TABLE}, Lo16Hi16(R(200)), last, {2, END}}), 6},
        {"pointer register outside the image", Prog({{TABLE_TO_REG}, Lo16Hi16(R(1)), Lo16Hi16(W(IMG_WORDS)), {1, END}}), 5},
        {"index register outside the image", Prog({hdr(TABLE_TO_REG, 5, 0), Lo16Hi16(R(1)), Lo16Hi16(R(2)), {1}, Lo16Hi16(W(IMG_WORDS)), {END}}), 12},
    };
    // Every case runs behind an ON contact, so each expected stop moves by one word.
    for (const Case& c : cases) {
        // Restores M1 on before each case.
        plc_reg[M_BYTE] = 0x01;
        EXPECT_EQ(Scan(Prog({{ON}, c.prog})), c.at + 1) << c.what;
        // A bound fault stops the scan without clearing the ON contact's entry.
        EXPECT_EQ(LStack(), std::vector<uint8_t>({0xFF})) << c.what;
    }
    // Nothing was written by any of the stopped cases.
    EXPECT_EQ(Rv(1), 0x1357);
    EXPECT_EQ(Reg_Word(LAST_WORD), 0x2468);

    // A failing range test copies nothing, so it is no bound violation.
    SetR(200, 0);
    // With pointer 0 the range test fails first and nothing is copied, so the two-word block at
    // the last word is never checked: the flow clears and the scan reaches END.
    EXPECT_EQ(Scan(Prog({{ON, TABLE_TO_REG}, last, Lo16Hi16(R(200)), {2, END}})), -1);
    EXPECT_EQ(LStack(), std::vector<uint8_t>({0}));
    // The last word of the image is a valid table element.
    SetR(201, static_cast<uint16_t>(LAST_WORD - RW(1)));
    EXPECT_EQ(Scan(Prog({{ON}, hdr(TABLE_TO_REG, 5, 0), Lo16Hi16(R(2)), Lo16Hi16(R(1)), {1}, Lo16Hi16(R(201)), {END}})), -1);
    // The value read is the one set on the last word above.
    EXPECT_EQ(Rv(2), 0x2468);
    // Without a power flow a failure has nothing to clear.
    EXPECT_EQ(Scan(Prog({{TABLE_TO_REG}, Lo16Hi16(R(2)), Lo16Hi16(R(200)), {1, END}})), 6);
}

// ---------------------------------------------------------------- CAN global data

struct NetCall {
    // Name of the fake service that was called, as given to Record or Deliver.
    std::string service;
    int node;
    // Position within the global area; the routing cases show it as the offset from the area's
    // start divided by 16.
    int index;
    // Words sent; empty for gets and requests.
    Words data;
    // Count as the instruction passed it, including bit 15 when it is set.
    int count;
};
// Log of every service call since the last clear, in call order.
std::vector<NetCall> net_calls;
// Answer every fake service returns; 0 stands for a refused call, as the steps below use it.
int net_answer = 1;

// Bit 15 of the count marks a send on change, so only the low 15 bits give the number of words to
// read; requests pass no data and are logged with none.
int Record(const char* service, int node, int index, const uint8_t* data, int count)
{
    Words words;
    // The data pointer is null for requests, which carry no words.
    for (int i = 0; data && i < (count & 0x7FFF); ++i)
        words.push_back(GetLe16(data + 2 * i));
    net_calls.push_back({service, node, index, words, count});
    return net_answer;
}
// A peer's data: 0xA000 + i into word i.
int Deliver(const char* service, int node, int index, uint8_t* data, int count)
{
    // Only accepted gets fill the destination, so a refused get leaves the registers untouched.
    net_calls.push_back({service, node, index, {}, count});
    // Fills the words only when the service accepts, so refused gets write nothing.
    if (net_answer)
        for (int i = 0; i < count; ++i)
            PutLe16(data + 2 * i, static_cast<uint16_t>(0xA000 + i));
    // The caller reads this as accepted or refused.
    return net_answer;
}

// Aggregate initialisation: the entries must follow the member order of LogicNetServices, and each
// one logs under its own service name so the routing can be checked.
const LogicNetServices kFakeNet = {
    [](int n, int i, const uint8_t* d, int c) { return Record("put_ig", n, i, d, c); },
    [](int n, int i, const uint8_t* d, int c) { return Record("put_aig", n, i, d, c); },
    [](int n, int i, const uint8_t* d, int c) { return Record("que_qg", n, i, d, c); },
    [](int n, int i, const uint8_t* d, int c) { return Record("que_aqg", n, i, d, c); },
    [](int n, int i, uint8_t* d, int c) { return Deliver("get_qg", n, i, d, c); },
    [](int n, int i, uint8_t* d, int c) { return Deliver("get_aqg", n, i, d, c); },
    [](int n) { return Record("req_qg", n, 0, nullptr, 0); },
    [](int n) { return Record("req_aqg", n, 0, nullptr, 0); },
};

// Installs the fake services for each test and restores the previous ones afterwards, so later
// tests see the network they expect.
class LadderGlobal : public LadderMoveTest {
protected:
    void SetUp() override
    {
        LadderMoveTest::SetUp();
        // Saved before the swap so TearDown can put it back.
        saved_ = logic_net;
        logic_net = kFakeNet;
        net_calls.clear();
        // Resets the answer so that every test starts with the services accepting.
        net_answer = 1;
    }
    void TearDown() override
    {
        // Restores the services before the base fixture removes the clock.
        logic_net = saved_;
        LadderMoveTest::TearDown();
    }
    // Empty until SetUp saves the real services.
    LogicNetServices saved_ {};
};

// old_reg keeps a little-endian word per image word at byte offset 2 * word. The puts keep their
// last accepted copy there, and the gets keep their pending-request flag in the destination's
// word.
uint16_t Shadow(uint32_t n) { return GetLe16(old_reg + 2 * RW(n)); }
// Sets a shadow word directly, to prepare the state a step expects.
void SetShadow(uint32_t n, uint16_t v) { PutLe16(old_reg + 2 * RW(n), v); }

// Operands: source R1, node, global reference, count, then the trigger bit reference when bit 15
// of the count asks for a send on change.
Words NetPut(uint16_t node, uint32_t g, uint16_t count, Words trigger = {})
{
    // The node and global references take Ref's form in the current mode; the count is one plain
    // word.
    return Prog({{NET_PUT}, Ref(R(1)), Ref(node), Ref(g), {count}, trigger});
}
// Operands: destination R10, node, global reference and count, with no trigger.
Words NetGet(uint16_t node, uint32_t g, uint16_t count) { return Prog({{NET_GET}, Ref(R(10)), Ref(node), Ref(g), {count}}); }

// The global reference picks both the service and the index: 0x400..0x4FF go to put_ig, 0x500.. to
// que_qg, 0x800..0x9FF to put_aig and 0xA00..0xBFF to que_aqg, with the index as the offset
// divided by 16, e.g. 0x9F0 gives 0x1F0 / 16 = 31.
TEST_F(LadderGlobal, PutsGoToTheServiceOfTheGlobalsType)
{
    struct Case { uint32_t g; const char* service; int index; };
    const Case routed[] = {
        {0x400, "put_ig", 0},  {0x410, "put_ig", 1},   {0x4FF, "put_ig", 15},  {0x500, "que_qg", 0},
        {0x530, "que_qg", 3},  {0x800, "put_aig", 0},  {0x9F0, "put_aig", 31}, {0xA00, "que_aqg", 0},
        {0xA20, "que_aqg", 2}, {0xBF0, "que_aqg", 31},
    };
    // R1..R2 are the two words each put must carry.
    SetR(1, 0x1111);
    SetR(2, 0x2222);
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        for (const Case& c : routed) {
            net_calls.clear();
            ASSERT_EQ(Scan(Prog({{ON}, NetPut(7, c.g, 2), {END}})), -1) << c.g;
            ASSERT_EQ(net_calls.size(), 1u) << c.g;
            EXPECT_EQ(net_calls[0].service, c.service) << c.g;
            EXPECT_EQ(net_calls[0].node, 7);
            EXPECT_EQ(net_calls[0].index, c.index) << c.g;
            EXPECT_EQ(net_calls[0].data, Words({0x1111, 0x2222}));
            EXPECT_EQ(net_calls[0].count, 2);
            EXPECT_EQ(LStack(), std::vector<uint8_t>({0xFF})) << c.g;
        }
        // Outside IG, QG, AIG and AQG nothing is sent and the power flow goes false.
        for (uint32_t g : {0x3FFu, 0x600u, 0x7FFu, 0xC00u, 0x8000u}) {
            net_calls.clear();
            ASSERT_EQ(Scan(Prog({{ON}, NetPut(7, g, 2), {END}})), -1) << g;
            EXPECT_TRUE(net_calls.empty()) << g;
            // A refused put clears the ON contact's entry.
            EXPECT_EQ(LStack(), std::vector<uint8_t>({0})) << g;
        }
    }
}

// A node operand of 1023, just below the lowest image reference, is passed as the number itself,
// while R50 is read for its value, 200.
TEST_F(LadderGlobal, TheNodeIsAValueOrARegister)
{
    // R50 holds the node read through a register reference.
    SetR(50, 200);
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        net_calls.clear();
        ASSERT_EQ(Scan(Prog({{ON, NET_PUT}, Ref(R(1)), Ref(1023), Ref(0x400), {1, NET_PUT}, Ref(R(1)), Ref(R(50)),
                             Ref(0x400), {1, END}})),
                  -1);
        ASSERT_EQ(net_calls.size(), 2u);
        EXPECT_EQ(net_calls[0].node, 1023);
        EXPECT_EQ(net_calls[1].node, 200);
    }
}

// With bit 15 set the block is compared with the shadow copy: unchanged words pass the count with
// bit 15 kept, while a change, a trigger or a first scan pass the plain count. The shadow is
// updated only when the service accepts, so a refused change is sent again on the next scan.
TEST_F(LadderGlobal, SendOnChangeComparesWithTheLastAcceptedCopy)
{
    // R1..R2 are sent to AQG; bit 15 of the count asks for a send on change, M3 triggers.
    const Words prog = Prog({{ON}, NetPut(3, 0xA00, 0x8002, {0x3802}), {END}});
    struct Step {
        const char* what;
        bool first_scan, trigger;
        uint16_t r1;
        int answer;
        int count;            // as passed to the service
        uint16_t shadow_r1;   // after the scan
        bool power;
    };
    const Step steps[] = {
        {"first scan sends", true, false, 5, 1, 2, 5, true},
        {"unchanged keeps bit 15", false, false, 5, 1, 0x8002, 5, true},
        {"changed sends", false, false, 6, 1, 2, 6, true},
        {"trigger sends although unchanged", false, true, 6, 1, 2, 6, true},
        {"a refused change keeps the old copy", false, false, 7, 0, 2, 6, false},
        {"so the change is sent again", false, false, 7, 1, 2, 7, true},
        {"a refused unchanged block", false, false, 7, 0, 0x8002, 7, false},
    };
    // Shadow and R2 start so that only R1 differs between steps.
    SetShadow(1, 0);
    SetShadow(2, 0);
    SetR(2, 0x2222);
    for (const Step& s : steps) {
        // S1 is set only in the step that stands for a first scan.
        S_Put(1, s.first_scan);
        // 0x05 turns M3, the trigger, on alongside M1.
        plc_reg[M_BYTE] = s.trigger ? 0x05 : 0x01;
        SetR(1, s.r1);
        net_answer = s.answer;
        net_calls.clear();
        ASSERT_EQ(Scan(prog), -1) << s.what;
        ASSERT_EQ(net_calls.size(), 1u) << s.what;
        EXPECT_EQ(net_calls[0].service, "que_aqg");
        EXPECT_EQ(net_calls[0].count, s.count) << s.what;
        // Data is sent on every scan, whatever the count carries.
        EXPECT_EQ(net_calls[0].data, Words({s.r1, 0x2222})) << s.what;
        EXPECT_EQ(Shadow(1), s.shadow_r1) << s.what;
        EXPECT_EQ(Shadow(2), 0x2222) << s.what;
        EXPECT_EQ(LStack(), std::vector<uint8_t>({static_cast<uint8_t>(s.power ? 0xFF : 0)})) << s.what;
    }
}

// Without bit 15 the put sends on every scan with the plain count and leaves the shadow as it was,
// 0x4444.
TEST_F(LadderGlobal, APlainCountSendsEveryScanAndKeepsNoCopy)
{
    SetShadow(1, 0x4444);
    SetR(1, 0x1234);
    for (int scan = 0; scan < 2; ++scan)
        ASSERT_EQ(Scan(Prog({{ON}, NetPut(1, 0x800, 1), {END}})), -1);
    ASSERT_EQ(net_calls.size(), 2u);
    EXPECT_EQ(net_calls[1].count, 1);
    EXPECT_EQ(Shadow(1), 0x4444);
}

// The trigger operand is read as a bit reference even in 16-bit mode, so 1776 is S241, which is
// on, and the next word is END rather than an escape's second word.
TEST_F(LadderGlobal, TheTriggerIsABitReferenceWithoutEscapes)
{
    // 1776 names S241 here, and END follows it.
    S_Put(241, true);
    // Shadow equal to R1, so only the trigger can account for a plain count.
    SetShadow(1, 9);
    SetR(1, 9);
    ASSERT_EQ(Scan(Prog({{ON}, NetPut(1, 0x400, 0x8001, {1776}), {END}})), -1);
    ASSERT_EQ(net_calls.size(), 1u);
    EXPECT_EQ(net_calls[0].count, 1);
}

// The put still sends after the OFF contact, and the false entry stays false.
TEST_F(LadderGlobal, PutsRunWithoutLookingAtThePowerFlow)
{
    ASSERT_EQ(Scan(Prog({{OFF}, NetPut(1, 0x400, 1), {END}})), -1);
    EXPECT_EQ(net_calls.size(), 1u);
    EXPECT_EQ(LStack(), std::vector<uint8_t>({0}));
}

// Gets run only with a true flow. With no request pending they call req_qg and set the shadow flag
// if accepted; once it is set they call get_qg, which sets the flow true only when data arrives. A
// first scan or a false flow resets the flag, so a request is made again.
TEST_F(LadderGlobal, GetsRequestFirstAndReadOnceTheRequestIsPending)
{
    // 0x520 is QG offset 0x20, so the get asks for index 0x20 / 16 = 2.
    const Words digital = Prog({{0x3802}, NetGet(9, 0x520, 2), {END}});  // QG33: global word 2
    struct Step {
        const char* what;
        bool power, first_scan;
        int answer;
        const char* service;  // nullptr: none called
        uint16_t pending;     // the shadow word after the scan
        bool power_after;
        uint16_t r10;
    };
    const Step steps[] = {
        {"false power flow", false, false, 1, nullptr, 0, false, 0xEEEE},
        {"a refused request", true, false, 0, "req_qg", 0, false, 0xEEEE},
        {"an accepted request", true, false, 1, "req_qg", 1, false, 0xEEEE},
        {"data not yet valid", true, false, 0, "get_qg", 1, false, 0xEEEE},
        {"data", true, false, 1, "get_qg", 1, true, 0xA000},
        {"the first scan requests again", true, true, 1, "req_qg", 1, false, 0xEEEE},
        {"a false power flow withdraws the request", false, false, 1, nullptr, 0, false, 0xEEEE},
        {"so the next true scan requests", true, false, 1, "req_qg", 1, false, 0xEEEE},
    };
    // No request pending before the first step.
    SetShadow(10, 0);
    for (const Step& s : steps) {
        // M3 is this program's contact, so 0x05 makes the flow true and 0x01 makes it false.
        plc_reg[M_BYTE] = s.power ? 0x05 : 0x01;
        S_Put(1, s.first_scan);
        net_answer = s.answer;
        net_calls.clear();
        // Sentinels in R10 and R11 show whether the get wrote its two words.
        SetR(10, 0xEEEE);
        SetR(11, 0xEEEE);
        ASSERT_EQ(Scan(digital), -1) << s.what;
        if (s.service) {
            ASSERT_EQ(net_calls.size(), 1u) << s.what;
            EXPECT_EQ(net_calls[0].service, s.service) << s.what;
            EXPECT_EQ(net_calls[0].node, 9);
            // Only gets pass the index and count; requests carry neither.
            if (net_calls[0].service == "get_qg") {
                EXPECT_EQ(net_calls[0].index, 2);
                EXPECT_EQ(net_calls[0].count, 2);
            }
        } else {
            EXPECT_TRUE(net_calls.empty()) << s.what;
        }
        EXPECT_EQ(Shadow(10), s.pending) << s.what;
        // Only an accepted get writes the fake peer's 0xA000 into R10.
        EXPECT_EQ(Rv(10), s.r10) << s.what;
        EXPECT_EQ(LStack(), std::vector<uint8_t>({static_cast<uint8_t>(s.power_after ? 0xFF : 0)})) << s.what;
    }
}

// Gets are allowed only for QG (0x500..0x5FF) and AQG (0xA00..0xBFF), each with its own request
// and get services; the first scan requests and the second reads, with the index worked out as for
// puts.
TEST_F(LadderGlobal, GetsChooseDigitalOrAnalogByTheGlobalReference)
{
    struct Case { uint32_t g; const char* req; const char* get; int index; };
    const Case cases[] = {
        {0x500, "req_qg", "get_qg", 0}, {0x5F0, "req_qg", "get_qg", 15},
        {0xA00, "req_aqg", "get_aqg", 0}, {0xBF0, "req_aqg", "get_aqg", 31},
    };
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        for (const Case& c : cases) {
            // Clears the pending flag so that the first scan must request.
            SetShadow(10, 0);
            net_calls.clear();
            const Words prog = Prog({{ON}, NetGet(4, c.g, 1), {END}});
            // The first scan sends the request, which sets the pending flag.
            ASSERT_EQ(Scan(prog), -1);
            // The second scan finds the flag set and reads the data.
            ASSERT_EQ(Scan(prog), -1);
            ASSERT_EQ(net_calls.size(), 2u) << c.g;
            EXPECT_EQ(net_calls[0].service, c.req) << c.g;
            EXPECT_EQ(net_calls[1].service, c.get) << c.g;
            EXPECT_EQ(net_calls[1].index, c.index) << c.g;
            EXPECT_EQ(Rv(10), 0xA000);
        }
        // The controller's own inputs and the other regions are not read from peers.
        for (uint32_t g : {0x400u, 0x800u, 0x600u, 0xC00u}) {
            SetShadow(10, 1);
            net_calls.clear();
            ASSERT_EQ(Scan(Prog({{ON}, NetGet(4, g, 1), {END}})), -1);
            EXPECT_TRUE(net_calls.empty()) << g;
            EXPECT_EQ(LStack(), std::vector<uint8_t>({0})) << g;
        }
    }
}

// With 32-bit references the stops are counted word by word: a put of two words starting at the
// last image word stops after its count, at 9, or at 11 when the trigger reference follows. A get
// or refused put without a contact has no entry to clear and stops there as well.
TEST_F(LadderGlobal, BlocksOutsideTheImageAndMissingPowerFlowsStop)
{
    RegTokLen_16b = 0;
    const Words last = Lo16Hi16(W(LAST_WORD));
    struct Case { const char* what; Words prog; int32_t at; };
    const Case cases[] = {
        {"put of 2 from the last word", Prog({{ON, NET_PUT}, last, Lo16Hi16(1), Lo16Hi16(0x400), {2, END}}), 9},
        {"put on change of 2 from the last word",
         Prog({{ON, NET_PUT}, last, Lo16Hi16(1), Lo16Hi16(0x400), {0x8002}, Lo16Hi16(0x3802), {END}}), 11},
        {"get of 2 into the last word", Prog({{ON, NET_GET}, last, Lo16Hi16(1), Lo16Hi16(0x500), {2, END}}), 9},
        {"get without a power flow", Prog({{NET_GET}, Lo16Hi16(R(10)), Lo16Hi16(1), Lo16Hi16(0x500), {1, END}}), 8},
        {"refused put without a power flow", Prog({{NET_PUT}, Lo16Hi16(R(1)), Lo16Hi16(1), Lo16Hi16(0xC00), {1, END}}), 8},
    };
    // Each case stops at its expected word.
    for (const Case& c : cases)
        EXPECT_EQ(Scan(c.prog), c.at) << c.what;
    // No case reached a service.
    EXPECT_TRUE(net_calls.empty());
}

// A network that found this station's id twice refuses every global-data service.
using LadderGlobalOffline = LadderMoveTest;

// After Net_Test(4) both the put on change (M2, off, as trigger) and the get only clear their
// flows: the get leaves its pending flag and R10 unchanged.
TEST_F(LadderGlobalOffline, ARefusingNetworkOnlyClearsThePowerFlow)
{
    Net_Test(4);
    // Starts with no request pending, so the get must request first.
    SetShadow(10, 0);
    // A sentinel the refused get must not overwrite.
    SetR(10, 0x1234);
    ASSERT_EQ(Scan(Prog({{ON}, NetPut(1, 0x400, 0x8001, {0x3801}), {ON}, NetGet(1, 0xA00, 1), {END}})), -1);
    // One cleared entry for each ON contact.
    EXPECT_EQ(LStack(), std::vector<uint8_t>({0, 0}));
    EXPECT_EQ(Shadow(10), 0);
    EXPECT_EQ(Rv(10), 0x1234);
}

}  // namespace
