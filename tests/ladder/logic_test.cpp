// Ladder interpreter: programs built as word streams, run through LogicUpdate, checked on the
// register image, the shadow image, the stacks and the stop position.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "iec/vm/t5vm.h"
#include "ladder/logic.h"
#include "ladder/logic_inline.h"
#include "ladder/logic_internal.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Bytes;
using laddertest::LStack;
using laddertest::Lo16Hi16;
using laddertest::Prog;

// Opcodes.
constexpr uint16_t END = 9, CONTACT = 31, NOT = 32, PF_ON = 33, PF_OFF = 34, OR = 35, AND = 36,
                   COIL = 38, COIL_PT = 50, COIL_NT = 51, COIL_SET = 52, COIL_RESET = 53,
                   COIL_NOT = 54, POP = 55, REPUSH = 56, AND_NOT = 60, OR_NOT = 61, NAND = 62,
                   NOR = 63, BRANCH_OR = 64, BRANCH_AND = 65, JMP_FAR = 68, CALL_FAR = 69,
                   SKIP_IF_OFF = 70, JMP = 71, CALL = 73, RET = 74;

// Bit M n as a 16-bit reference, and its place in the image.
constexpr uint16_t M(int n) { return static_cast<uint16_t>(0x3800 + n - 1); }
// A bit reference less 1024 is the bit's index in plc_reg, so M1 = 0x3800 = 14336 is bit 13312,
// which is bit 0 of byte 13312 / 8 = 1664; M_BYTE names that byte.
constexpr uint32_t M_BYTE = 1664;
// M n sits in byte M_BYTE + (n − 1) / 8 at bit (n − 1) % 8: M13 is bit 4 of byte 1665, and M20 is
// bit 3 (mask 0x08) of byte 1666, the masks the coil tests check.
bool MBit(int n) { return plc_reg[M_BYTE + (n - 1) / 8] & (1u << ((n - 1) % 8)); }
void SetM(int n, bool on)
{
    uint8_t& b = plc_reg[M_BYTE + (n - 1) / 8];
    // Only the one bit changes, so tests can preset the whole byte around it and see that its
    // neighbours stay.
    b = on ? (b | (1u << ((n - 1) % 8))) : (b & ~(1u << ((n - 1) % 8)));
}

// M1 is kept on and M2 off, so their contacts push 0xFF and 0.
constexpr uint16_t ON = M(1), OFF = M(2);

// Exactly sized, so a read past the end of the program is a sanitizer error.
int32_t ScanBytes(const std::vector<uint8_t>& bytes)
{
    // The copy hands LogicUpdate a buffer exactly the program's size, whatever capacity the
    // caller's vector has.
    std::vector<uint8_t> image(bytes);
    Logic_ProgramChanged();  // a fresh buffer may sit where an earlier program was
    // The result is the word position where the scan stopped, or −1 when it reached END; an empty
    // image goes in as a null pointer with length zero, which the empty case expects to stop at 0.
    return LogicUpdate(image.empty() ? nullptr : image.data(), static_cast<uint32_t>(image.size()));
}
int32_t Scan(const Words& w) { return ScanBytes(Bytes(w)); }

// Every TEST_F below shares this fixture through the aliases, which only group the tests by
// subject.
class LadderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake clock lets the scan-time tests advance time by exact ticks; TearDown removes it
        // again.
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // Single-word references by default; tests of two-word references set RegTokLen_16b to 0
        // themselves.
        RegTokLen_16b = 1;
        SetM(1, true);
        SetM(2, false);
    }
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;
};

using LadderInterp = LadderTest;
using LadderBool = LadderTest;
using LadderCoil = LadderTest;
using LadderOperand = LadderTest;
using LadderFlow = LadderTest;
using LadderScanStart = LadderTest;

// ---------------------------------------------------------------- fetch, dispatch, stops

TEST_F(LadderInterp, EndOfProgramShowsNoScreenAndClearsTheOneScanBits)
{
    // S1 is the bit the scan-start tests set to mark a first scan; END must clear it and S10 but
    // leave S9, so all three are set here first.
    S_Put(1, true);
    S_Put(10, true);
    S_Put(9, true);
    SR_Put(2, 0x55);
    // −1 means the scan reached the END word; SR 2, holding 0x55 before, is left with no screen
    // request.
    EXPECT_EQ(Scan({END}), -1);
    EXPECT_EQ(SR(2), 0);
    EXPECT_FALSE(S_Get(1));
    EXPECT_FALSE(S_Get(10));
    EXPECT_TRUE(S_Get(9));
}

TEST_F(LadderInterp, AScreenRequestOfZeroIsRememberedButNotWritten)
{
    SR_Put(1, 7);
    old_change_screen = 5;
    // Ending with a zero screen request copies that zero into old_change_screen but leaves SR 1 at
    // 7.
    EXPECT_EQ(Scan({END}), -1);
    EXPECT_EQ(SR(1), 7);
    EXPECT_EQ(old_change_screen, 0);
}

TEST_F(LadderInterp, WordsThatAreNoInstructionStopJustPastThemselves)
{
    // Each word here decodes to no instruction; the last run goes from 576 = 9 × 64 to 1023, the
    // edges of the 64-word groups 9 to 15 named below.
    const uint16_t stops[] = {
        0, 1, 8, 10, 30, 37, 42, 47, 49, 57, 59, 197, 198, 218, 229, 231, 239, 245, 247, 255, 256,
        259, 274, 279, 293, 299, 322, 323, 332, 339, 348, 349, 366, 369, 371, 380, 382, 383, 385,
        393, 395, 399, 401, 448, 449, 456, 457, 464, 465, 472, 473, 480, 481, 488, 497, 504, 510,
        527, 532, 543, 545, 575,
        // groups 9 to 15 have no table at all
        576, 600, 639, 640, 703, 704, 767, 768, 831, 832, 895, 896, 959, 960, 1023,
    };
    for (uint16_t w : stops) {
        // The stop is the index just past the bad word: 1 alone, 3 after two contacts, so the
        // entries on the stack do not move it.
        EXPECT_EQ(Scan({w, END}), 1) << w;
        EXPECT_EQ(Scan({ON, ON, w, END}), 3) << w;
    }
}

TEST_F(LadderInterp, NoOperationWordsAreSkippedWithoutOperands)
{
    // Each word must take neither a stack entry nor an operand word: otherwise COIL would find no
    // power flow or read M5 as the wrong word, and M5 would stay off.
    for (uint16_t w : {66, 67, 72, 138, 139, 159, 180, 181, 185, 186, 189, 190, 191}) {
        // Cleared every round, so a bit left set by the previous word cannot pass the check.
        SetM(5, false);
        EXPECT_EQ(Scan({ON, w, COIL, M(5), END}), -1) << w;
        EXPECT_TRUE(MBit(5)) << w;
    }
}

TEST_F(LadderInterp, ProgramsThatEndWithoutTheEndWordStopAtTheirLastWord)
{
    // at is the word position returned when the scan runs off the end, equal to the number of
    // whole words; −1 means END was found.
    struct Case { const char* what; bool ref16; std::vector<uint8_t> bytes; int32_t at; };
    const Case cases[] = {
        {"empty", true, {}, 0},
        {"half a word", true, {0x09}, 0},
        {"contacts only", true, Bytes({ON, OFF}), 2},
        {"contact without its operand", true, Bytes({ON, CONTACT}), 2},
        {"coil without its operand", true, Bytes({ON, COIL}), 2},
        {"32-bit coil with half its operand", false, Bytes({ON, COIL, 0x3800}), 3},
        {"far jump with half its offset", true, Bytes({ON, JMP_FAR, 0x0005}), 3},
        {"jump without its offset", true, Bytes({ON, JMP}), 2},
        {"skip without its count", true, Bytes({ON, SKIP_IF_OFF}), 2},
        {"an odd trailing byte is no word", true, {0x09, 0x00, 0x05}, -1},
    };
    for (const Case& c : cases) {
        // With ref16 false a reference takes two words, so 0x3800 alone is half of the coil's
        // operand and the scan stops after its 3 words.
        RegTokLen_16b = c.ref16;
        EXPECT_EQ(ScanBytes(c.bytes), c.at) << c.what;
    }
}

// The scan loop reads the operands of its in-place instructions without looking at the end of
// the program while INPLACE_OPERAND_WORDS words follow the opcode: every such instruction, fed
// its longest operands (escape pairs, two-word references) up to and past that many words,
// stops within the program (and the exactly sized program makes any read past it a sanitizer
// error).
TEST_F(LadderInterp, InPlaceInstructionsReadNoOperandPastTheEndOfTheProgram)
{
    // The X-macro expands to the opcode of each in-place instruction in LOGIC_INPLACE_OPS, so
    // entries added there are tested here too.
    const uint16_t ops[] = {
#define LOGIC_INPLACE_OPCODE(op, name, fn) op,
        LOGIC_INPLACE_OPS(LOGIC_INPLACE_OPCODE)
#undef LOGIC_INPLACE_OPCODE
    };
    // Both reference modes, since two-word references make the operands of the same instruction
    // longer.
    for (const uint8_t ref16 : {1, 0}) {
        // Pairs that each make one valid word reference: R1 as 32 bits, an escape pair as 16.
        const Words pair = ref16 ? Words {1776, 16} : Words {0x8000, 0};
        for (const uint16_t op : ops)
            for (uint32_t n = 0; n <= inplace::INPLACE_OPERAND_WORDS + 2; ++n) {
                // Two true contacts come first, so instructions that pop one or two entries get
                // past their stack check and reach their operands.
                Words w = {ON, ON, op};
                for (uint32_t i = 0; i < n; ++i)
                    w.push_back(pair[i % 2]);
                RegTokLen_16b = ref16;
                // Any stop within the program, or −1, passes; only a position past the last word
                // fails.
                EXPECT_LE(Scan(w), static_cast<int32_t>(w.size())) << "opcode " << op << ", " << n << " words";
            }
    }
}

TEST_F(LadderInterp, AStopKeepsWhatTheInstructionsBeforeItWrote)
{
    SetM(5, false);
    SetM(6, false);
    // The word 0 at index 3 stops the scan at 4, after the first coil set M5 and before the second
    // could set M6.
    EXPECT_EQ(Scan({ON, COIL, M(5), 0, ON, COIL, M(6), END}), 4);
    EXPECT_TRUE(MBit(5));
    EXPECT_FALSE(MBit(6));
}

TEST_F(LadderInterp, ALoopWithoutEndStopsAtTheInstructionBound)
{
    // The jump pops the contact and goes back to it, for ever.
    const int32_t at = Scan({ON, JMP, static_cast<uint16_t>(-3)});
    // Offsets count from the word after the jump's operand: 3 + (−3) = 0 lands on the contact. The
    // bound may stop the loop at any of the three words, so only that range is checked.
    EXPECT_GE(at, 0);
    EXPECT_LE(at, 3);
    EXPECT_EQ(Scan({ON, POP, END}), -1);  // the bound starts over in every scan
}

// ---------------------------------------------------------------- stacks

TEST_F(LadderInterp, TheLogicStackHoldsTwentyEntries)
{
    // Twenty contacts fill the logic stack exactly, and END leaves them in place for l_stack_index
    // to show.
    EXPECT_EQ(Scan(Prog({Words(20, ON), {END}})), -1);
    EXPECT_EQ(l_stack_index, 20);
    // The twenty-first push stops just past its word, whatever pushes it.
    EXPECT_EQ(Scan(Prog({Words(21, ON), {END}})), 21);
    // The overflowing push is a CONTACT at index 20, read with its operand, so the stop is 22.
    EXPECT_EQ(Scan(Prog({Words(20, ON), {CONTACT, ON, END}})), 22);
    // POP frees a slot that the first REPUSH refills, so the second REPUSH, at index 22, overflows
    // and the stop is 23.
    EXPECT_EQ(Scan(Prog({Words(20, ON), {POP, REPUSH, REPUSH, END}})), 23);
}

TEST_F(LadderInterp, StacksStartEmptyInEveryScan)
{
    const Words fifteen = Prog({Words(15, ON), {END}});
    for (int scan = 0; scan < 3; ++scan) {
        // l_stack_index reads 15 after each scan, not 30 or 45, so entries left by the previous
        // scan are dropped at its start.
        EXPECT_EQ(Scan(fifteen), -1) << scan;
        EXPECT_EQ(l_stack_index, 15);
    }
    // A leftover operand-stack depth is likewise reset to 0 by the next scan.
    w_stack_index = 30;
    EXPECT_EQ(Scan({END}), -1);
    EXPECT_EQ(w_stack_index, 0);
}

TEST_F(LadderInterp, TakingFromAnEmptyLogicStackStopsJustPastTheWordsRead)
{
    // In the branch cases t is the top entry, u the one below and v the one below that; a
    // two-entry branch stops only where the inputs make v matter.
    struct Case { Words prog; int32_t at; };
    const Case cases[] = {
        {{NOT, END}, 1},
        {{PF_ON, END}, 1},
        {{PF_OFF, END}, 1},
        {{POP, END}, 1},
        {{COIL, M(5), END}, 2},
        {{COIL_PT, M(5), END}, 2},
        {{ON, OR, END}, 2},
        {{ON, AND_NOT, END}, 2},
        {{ON, BRANCH_OR, END}, 2},
        {{ON, ON, BRANCH_OR, END}, 3},     // t and u true: V is needed
        {{OFF, OFF, BRANCH_AND, END}, 3},  // t and u false: V is needed
        {{JMP, 0, END}, 2},
        {{CALL_FAR, 0, 0, END}, 3},
        {{SKIP_IF_OFF, 0, END}, 2},
        {{RET, END}, 1},
    };
    for (const Case& c : cases) {
        // M5 starts on, so a coil that cleared it before stopping would fail the check below.
        SetM(5, true);
        EXPECT_EQ(Scan(c.prog), c.at) << c.prog[0] << " " << c.prog[1];
        EXPECT_TRUE(MBit(5));
    }
    // Branch closings that never look at V need only two entries.
    EXPECT_EQ(Scan({OFF, ON, BRANCH_OR, END}), -1);
    EXPECT_EQ(Scan({ON, ON, BRANCH_AND, END}), -1);
}

TEST_F(LadderInterp, TheOperandStackHoldsFortyWordsAndMovesDoublewordsWhole)
{
    // The stack helpers are called directly here, not through LogicUpdate, against an empty
    // program.
    Prog_Begin(nullptr, 0);
    w_stack_index = 0;
    ASSERT_TRUE(WStack_Push32(0x12345678));
    EXPECT_EQ(w_stack[0], 0x5678);  // low word pushed first
    EXPECT_EQ(w_stack[1], 0x1234);
    // Fills indices 2 to 38, leaving 39 entries and one free slot.
    for (int i = 2; i < 39; ++i)
        ASSERT_TRUE(WStack_Push(static_cast<uint16_t>(i)));
    EXPECT_FALSE(WStack_Push32(0xAAAABBBB));  // one entry left: neither half goes in
    EXPECT_EQ(w_stack_index, 39);
    EXPECT_TRUE(WStack_Push(39));
    // At 40 entries a single push fails too, so forty is the capacity.
    EXPECT_FALSE(WStack_Push(40));
    EXPECT_EQ(w_stack_index, 40);

    uint32_t d;
    uint16_t v;
    // Index 2 exposes the doubleword pushed first, which Pop32 rebuilds low word first; the stack
    // is then empty and a single pop fails.
    w_stack_index = 2;
    ASSERT_TRUE(WStack_Pop32(d));
    EXPECT_EQ(d, 0x12345678u);
    EXPECT_FALSE(WStack_Pop(v));
    w_stack_index = 1;
    // With one entry, Pop32 fails without taking it, so the index stays 1.
    EXPECT_FALSE(WStack_Pop32(d));
    EXPECT_EQ(w_stack_index, 1);
}

// ---------------------------------------------------------------- boolean operations

TEST_F(LadderBool, PowerFlowOperationsLeaveTheseStacks)
{
    struct Case { const char* what; Words prog; std::vector<uint8_t> stack; };
    // Stacks read bottom to top. Contacts push 0xFF for on, NOT of any true value yields 1, a true
    // top makes OR give 0xFF, and AND with a true top keeps the lower entry: OFF, NOT, ON, AND
    // leaves 1, not 0xFF.
    const Case cases[] = {
        {"contacts", {ON, OFF, CONTACT, ON}, {0xFF, 0, 0xFF}},
        {"NOT of 0xFF", {ON, NOT}, {0}},
        {"NOT of 0", {OFF, NOT}, {1}},
        {"NOT of 1", {OFF, NOT, NOT}, {0}},
        {"NOT twice of 0xFF", {ON, NOT, NOT}, {1}},
        {"PF_ON", {OFF, ON, PF_ON}, {0, 0xFF}},
        {"PF_OFF", {ON, PF_OFF}, {0}},
        {"OR with a true entry", {OFF, ON, OR}, {0xFF}},
        {"OR with a 1 entry", {OFF, OFF, NOT, OR}, {0xFF}},
        {"OR with a false entry keeps T", {OFF, NOT, OFF, OR}, {1}},
        {"AND with a false entry", {ON, OFF, AND}, {0}},
        {"AND with a true entry keeps T", {OFF, NOT, ON, AND}, {1}},
        {"POP then REPUSH", {OFF, ON, POP, REPUSH}, {0, 0xFF}},
        {"AND_NOT of 0 keeps T, leaves 1", {ON, OFF, AND_NOT, REPUSH}, {0xFF, 1}},
        {"AND_NOT of 0xFF clears T, leaves 0", {ON, ON, AND_NOT, REPUSH}, {0, 0}},
        {"OR_NOT of 0 sets T to 1", {OFF, OFF, OR_NOT, REPUSH}, {1, 1}},
        {"OR_NOT of 0xFF keeps T", {OFF, ON, OR_NOT, REPUSH}, {0, 0}},
        {"NAND of true and true", {ON, ON, NAND}, {0}},
        {"NAND of true and false", {ON, OFF, NAND}, {1}},
        {"NAND of false and true", {OFF, ON, NAND}, {1}},
        {"NOR of false and false", {OFF, OFF, NOR}, {1}},
        {"NOR of false and true", {OFF, ON, NOR}, {0}},
        {"NOR of true and false", {ON, OFF, NOR}, {0}},
        {"BRANCH_OR t=0 u=0xFF v=0", {OFF, ON, OFF, BRANCH_OR, REPUSH}, {0, 0}},
        {"BRANCH_OR t=0xFF u=0xFF v=0", {OFF, ON, ON, BRANCH_OR, REPUSH}, {1, 0xFF}},
        {"BRANCH_OR t=0xFF u=0 v=0", {OFF, OFF, ON, BRANCH_OR, REPUSH}, {0, 0}},
        {"BRANCH_OR t=0 u=0 v=0xFF", {ON, OFF, OFF, BRANCH_OR, REPUSH}, {0xFF, 0}},
        {"BRANCH_AND t=0 u=0 v=0xFF", {ON, OFF, OFF, BRANCH_AND, REPUSH}, {0, 0}},
        {"BRANCH_AND t=0xFF u=0 v=0xFF", {ON, OFF, ON, BRANCH_AND, REPUSH}, {0xFF, 1}},
        {"BRANCH_AND t=0 u=0xFF v=0", {OFF, ON, OFF, BRANCH_AND, REPUSH}, {0, 0xFF}},
        {"BRANCH_AND t=0 u=0xFF v=0xFF", {ON, ON, OFF, BRANCH_AND}, {0xFF}},
    };
    for (const Case& c : cases) {
        Words prog = c.prog;
        prog.push_back(END);
        EXPECT_EQ(Scan(prog), -1) << c.what;
        // Cases ending in REPUSH also show what an operation left in the slot just above the top,
        // e.g. AND_NOT of 0 keeps 0xFF and leaves 1 above it.
        EXPECT_EQ(LStack(), c.stack) << c.what;
    }
}

TEST_F(LadderBool, ARungWithAParallelBranchDrivesItsCoil)
{
    // M10 = M3 AND (M4 OR M5).
    struct Case { bool m3, m4, m5, out; };
    const Case cases[] = {
        {true, false, false, false}, {true, true, false, true}, {true, false, true, true},
        {false, true, true, false}, {true, true, true, true},
    };
    for (const Case& c : cases) {
        SetM(3, c.m3);
        SetM(4, c.m4);
        SetM(5, c.m5);
        // M10 starts opposite to the expected result, so the coil must write it.
        SetM(10, !c.out);
        // Contacts push M3, M4 and M5; OR joins M4 with M5, AND joins that with M3, and the coil
        // pops the result, as l_stack_index 0 confirms.
        EXPECT_EQ(Scan({M(3), M(4), M(5), OR, AND, COIL, M(10), END}), -1);
        EXPECT_EQ(MBit(10), c.out) << c.m3 << c.m4 << c.m5;
        EXPECT_EQ(l_stack_index, 0);
    }
}

// ---------------------------------------------------------------- coils

TEST_F(LadderCoil, CoilsChangeOnlyTheirBit)
{
    struct Case { uint16_t op; uint8_t before; bool power; uint8_t after; };
    // M13 is bit 4 of its byte.
    const Case cases[] = {
        {COIL, 0xA5, true, 0xB5},       {COIL, 0xB5, false, 0xA5},
        {COIL_SET, 0xA5, true, 0xB5},   {COIL_SET, 0xB5, false, 0xB5}, {COIL_SET, 0xA5, false, 0xA5},
        {COIL_RESET, 0xB5, true, 0xA5}, {COIL_RESET, 0xB5, false, 0xB5}, {COIL_RESET, 0xA5, false, 0xA5},
        {COIL_NOT, 0xB5, true, 0xA5},   {COIL_NOT, 0xA5, false, 0xB5},
    };
    for (const Case& c : cases) {
        // The whole byte is preset, so comparing all eight bits catches any change outside bit 4.
        plc_reg[M_BYTE + 1] = c.before;
        EXPECT_EQ(Scan({c.power ? ON : OFF, c.op, M(13), END}), -1);
        EXPECT_EQ(plc_reg[M_BYTE + 1], c.after) << c.op << " " << c.power;
        EXPECT_EQ(l_stack_index, 0);
    }
}

TEST_F(LadderCoil, TransitionCoilsRememberTheLastScanInTheShadowImage)
{
    struct Case { uint16_t op; std::vector<bool> power; std::vector<bool> out; };
    // PT sets its coil only in an on scan after an off one, NT only in an off scan after an on
    // one: NT's third scan goes from on to off and sets M20.
    const Case cases[] = {
        {COIL_PT, {true, true, true, false, true}, {true, false, false, false, true}},
        {COIL_NT, {true, true, false, false, true, false}, {false, false, true, false, false, true}},
    };
    for (const Case& c : cases) {
        // M20's shadow is bit 3 of byte 1666; clearing it makes the first scan follow an off scan.
        old_reg[M_BYTE + 2] = 0;
        for (size_t scan = 0; scan < c.power.size(); ++scan) {
            SetM(3, c.power[scan]);
            SetM(20, !c.out[scan]);
            ASSERT_EQ(Scan({M(3), c.op, M(20), END}), -1);
            EXPECT_EQ(MBit(20), c.out[scan]) << c.op << " scan " << scan;
            // After each scan the shadow bit holds that scan's power flow, 0x08 for on, not the
            // coil's output.
            EXPECT_EQ(old_reg[M_BYTE + 2], c.power[scan] ? 0x08 : 0) << c.op << " scan " << scan;
        }
    }
}

TEST_F(LadderCoil, APositiveTransitionSeesAShadowBitLeftFromBeforeTheStart)
{
    old_reg[M_BYTE + 2] = 0x08;  // the coil was on when the image was copied
    SetM(3, true);
    // On power with the shadow already on is no rising edge, so M20 stays off.
    EXPECT_EQ(Scan({M(3), COIL_PT, M(20), END}), -1);
    EXPECT_FALSE(MBit(20));
}

TEST_F(LadderCoil, TransitionCoilsKeepTheirMemoriesApart)
{
    // M20 and M21 share shadow byte 1666 as bits 3 and 4, so each coil must compare against its
    // own bit.
    old_reg[M_BYTE + 2] = 0;
    SetM(3, true);
    SetM(4, false);
    const Words prog = {M(3), COIL_PT, M(20), M(4), COIL_PT, M(21), END};
    ASSERT_EQ(Scan(prog), -1);
    EXPECT_TRUE(MBit(20));
    EXPECT_FALSE(MBit(21));
    // In the second scan M3 stays on, so M20 drops, while M4 rises, so only M21 fires.
    SetM(4, true);
    ASSERT_EQ(Scan(prog), -1);
    EXPECT_FALSE(MBit(20));
    EXPECT_TRUE(MBit(21));
}

// ---------------------------------------------------------------- operands

struct OperandCase {
    const char* what;
    bool ref16;
    Words words;
    // How many words, or bytes, from the result on must lie inside the image; width 2 at the last
    // word fails.
    uint32_t width;
    // Whether 1776 and 1777 open an escape pair or are plain references.
    Esc esc;
    bool ok;
    uint32_t result;
    // Program words read, compared with logic_ip whether or not the read succeeds.
    uint32_t consumed;
};

TEST_F(LadderOperand, WordReferences)
{
    // ESR2 is the word SR_Word gives for 194, and LAST the last word index of the image.
    const uint32_t ESR2 = SR_Word(194), LAST = IMG_WORDS - 1;
    // A 16-bit reference less 1024, over 16, is the word index: 0x8000 gives 31744 / 16 = 1984,
    // and plain 1776 gives 752 / 16 = 47. Escape 1776 adds 0x10000 to the next word (0x10010 gives
    // 4033), 1777 adds 0x20000 (130048 / 16 = 8128).
    const OperandCase cases[] = {
        {"R1", true, {0x8000}, 1, Esc::Yes, true, 1984, 1},
        {"first reference", true, {1024}, 1, Esc::Yes, true, 0, 1},
        {"below the image", true, {1023}, 1, Esc::Yes, false, 0, 1},
        {"1776 escape", true, {1776, 0x0010}, 1, Esc::Yes, true, 4033, 2},
        {"1777 escape", true, {1777, 0x0000}, 1, Esc::Yes, true, 8128, 2},
        {"1777 escape, top", true, {1777, 0xFFFF}, 2, Esc::Yes, true, 12223, 2},
        {"1776 where escapes are not taken", true, {1776, 0x0010}, 1, Esc::No, true, 47, 1},
        {"escape cut off", true, {1776}, 1, Esc::Yes, false, 0, 1},
        {"32-bit R1", false, {0x8000, 0}, 1, Esc::Yes, true, 1984, 2},
        {"32-bit escape words are a plain reference", false, {1776, 0x0010}, 1, Esc::Yes, false, 0, 2},
        {"ESR2 through its window", false, {0x0010, 0x1003}, 1, Esc::Yes, true, ESR2, 2},
        {"last ESR word", false, {0x0FF0, 0x1003}, 1, Esc::Yes, true, SR_Word(448), 2},
        {"past the ESR window", false, {0x1000, 0x1003}, 1, Esc::Yes, false, 0, 2},
        {"first ET word", false, {0x8000, 0x1000}, 1, Esc::Yes, true, 104448 / 2, 2},
        {"first EM word", false, {0xC000, 0x1001}, 1, Esc::Yes, true, 106496 / 2, 2},
        {"last word of the image", false, Lo16Hi16(1024 + 16 * LAST), 1, Esc::Yes, true, LAST, 2},
        {"doubleword at the last word", false, Lo16Hi16(1024 + 16 * LAST), 2, Esc::Yes, false, 0, 2},
        {"doubleword before the last word", false, Lo16Hi16(1024 + 16 * (LAST - 1)), 2, Esc::Yes, true, LAST - 1, 2},
        {"32-bit below the image", false, {0x03FF, 0}, 1, Esc::Yes, false, 0, 2},
        {"32-bit cut off", false, {0x8000}, 1, Esc::Yes, false, 0, 1},
    };
    for (const OperandCase& c : cases) {
        RegTokLen_16b = c.ref16;
        const std::vector<uint8_t> bytes = Bytes(c.words);
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Seeded with 0xDEAD; the value is checked only when the read succeeds.
        uint32_t word = 0xDEAD;
        EXPECT_EQ(Opd_Word(word, c.width, c.esc), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(word, c.result) << c.what;
        }
        // logic_ip counts words taken even on failure: a cut-off escape leaves it at 1, a bad
        // 32-bit reference at 2.
        EXPECT_EQ(logic_ip, c.consumed) << c.what;
    }
}

TEST_F(LadderOperand, ByteAndBitReferences)
{
    // Byte indices are (ref − 1024) / 8, so 0x8000 gives 3968; in window 0x1000, ET starts at byte
    // 104448 from 0x8000, so 0x800F is ET bit 15, in byte 104449.
    const OperandCase bytes_cases[] = {
        {"R1", true, {0x8000}, 1, Esc::Yes, true, 3968, 1},
        {"1776 escape", true, {1776, 0x0010}, 1, Esc::Yes, true, 8066, 2},
        {"1777 escape", true, {1777, 0x0008}, 1, Esc::Yes, true, 16257, 2},
        {"ET bit 16's byte", false, {0x800F, 0x1000}, 1, Esc::Yes, true, 104449, 2},
        {"last byte", false, Lo16Hi16(1024 + 8 * (PLC_REG_SIZE - 1)), 1, Esc::Yes, true, PLC_REG_SIZE - 1, 2},
        {"two bytes from the last", false, Lo16Hi16(1024 + 8 * (PLC_REG_SIZE - 1)), 2, Esc::Yes, false, 0, 2},
    };
    for (const OperandCase& c : bytes_cases) {
        RegTokLen_16b = c.ref16;
        const std::vector<uint8_t> bytes = Bytes(c.words);
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        uint32_t byte = 0;
        EXPECT_EQ(Opd_Byte(byte, c.width, c.esc), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(byte, c.result) << c.what;
        }
        EXPECT_EQ(logic_ip, c.consumed) << c.what;
    }

    // Bit results as byte * 8 + bit.
    const OperandCase bit_cases[] = {
        {"M1", true, {M(1)}, 1, Esc::No, true, 1664 * 8, 1},
        {"1776 as an ordinary reference", true, {1776}, 1, Esc::No, true, 752, 1},
        {"1776 escape where taken", true, {1776, 3}, 1, Esc::Yes, true, 64512 + 3, 2},
        {"ET bit 16", false, {0x800F, 0x1000}, 1, Esc::No, true, 104449 * 8 + 7, 2},
        {"first EM bit", false, {0xC000, 0x1001}, 1, Esc::No, true, 106496 * 8, 2},
        {"last ESR bit", false, {0x0FFF, 0x1003}, 1, Esc::No, true, 109055 * 8 + 7, 2},
        {"last bit of the image", false, Lo16Hi16(1024 + 8 * PLC_REG_SIZE - 1), 1, Esc::No, true, 8 * PLC_REG_SIZE - 1, 2},
        {"past the image", false, Lo16Hi16(1024 + 8 * PLC_REG_SIZE), 1, Esc::No, false, 0, 2},
        {"16-bit below the image", true, {1023}, 1, Esc::No, false, 0, 1},
    };
    for (const OperandCase& c : bit_cases) {
        RegTokLen_16b = c.ref16;
        const std::vector<uint8_t> bytes = Bytes(c.words);
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // LogicBit splits the result into byte and bit, recombined below as byte * 8 + bit.
        LogicBit b {};
        EXPECT_EQ(Opd_Bit(b, c.esc), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(b.byte * 8 + b.bit, c.result) << c.what;
        }
        EXPECT_EQ(logic_ip, c.consumed) << c.what;
    }
}

TEST_F(LadderOperand, ValueOperandsAreValuesUpTo1023AndRegistersAbove)
{
    // Word 0 is what reference 1024 names, 4033 the escape target, and 4032 the 32-bit 0x10000:
    // (65536 − 1024) / 16 = 4032.
    Reg_SetWord(0, 0x1234);
    Reg_SetWord(4033, 0x4567);
    Reg_SetWord(4032, 0x0ABC);
    Reg_SetWord(SR_Word(194), 0x7777);
    // Words up to 1023 are the value itself; from 1024 on they are references and the register
    // word is read, in 32-bit mode too.
    const OperandCase cases[] = {
        {"zero", true, {0}, 1, Esc::Yes, true, 0, 1},
        {"1023", true, {1023}, 1, Esc::Yes, true, 1023, 1},
        {"1024 names IG1-16", true, {1024}, 1, Esc::Yes, true, 0x1234, 1},
        {"escape", true, {1776, 0x0010}, 1, Esc::Yes, true, 0x4567, 2},
        {"32-bit value", false, {5, 0}, 1, Esc::Yes, true, 5, 2},
        {"32-bit 1023", false, {1023, 0}, 1, Esc::Yes, true, 1023, 2},
        {"32-bit register", false, {1024, 0}, 1, Esc::Yes, true, 0x1234, 2},
        {"32-bit 0x10000", false, {0, 1}, 1, Esc::Yes, true, 0x0ABC, 2},
        {"32-bit window", false, {0x0010, 0x1003}, 1, Esc::Yes, true, 0x7777, 2},
        {"32-bit outside the image", false, {0, 0x2000}, 1, Esc::Yes, false, 0, 2},
    };
    for (const OperandCase& c : cases) {
        RegTokLen_16b = c.ref16;
        const std::vector<uint8_t> bytes = Bytes(c.words);
        Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
        uint16_t v = 0;
        EXPECT_EQ(Opd_Value(v, c.esc), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(v, c.result) << c.what;
        }
        EXPECT_EQ(logic_ip, c.consumed) << c.what;
    }
}

TEST_F(LadderOperand, RawReferencesAndImmediates)
{
    // In 16-bit mode 1776 makes the raw reference 0x10000 + 0x0010; read as one 32-bit reference
    // the same pair is 0x0010 high, 0x06F0 low.
    const Words w = {1776, 0x0010};
    const std::vector<uint8_t> bytes = Bytes(w);
    uint32_t ref = 0;
    RegTokLen_16b = 1;
    // Four bytes make two words; each Prog_Begin restarts logic_ip at word 0.
    Prog_Begin(bytes.data(), 4);
    ASSERT_TRUE(Opd_Ref(ref, Esc::Yes));
    EXPECT_EQ(ref, 0x10010u);
    RegTokLen_16b = 0;
    Prog_Begin(bytes.data(), 4);
    ASSERT_TRUE(Opd_Ref(ref, Esc::Yes));
    EXPECT_EQ(ref, 0x001006F0u);  // low word first

    uint32_t d = 0;
    Prog_Begin(bytes.data(), 4);
    ASSERT_TRUE(Opd_Imm32(d));
    EXPECT_EQ(d, 0x001006F0u);
    // Both words were taken, so a second doubleword read fails.
    EXPECT_FALSE(Opd_Imm32(d));
    Prog_Begin(bytes.data(), 3);  // the half word at the end is never read
    uint16_t v = 0;
    EXPECT_TRUE(Opd_Imm16(v));
    EXPECT_FALSE(Opd_Imm16(v));
    // The failed read leaves logic_ip at 1, past the one whole word.
    EXPECT_EQ(logic_ip, 1u);
}

TEST_F(LadderOperand, ContactsAndCoilsInBothReferenceModes)
{
    // byte and bit locate the contact's input in plc_reg; out is the coil's reference, mapped back
    // to an image bit below.
    struct Case { bool ref16; Words in; uint32_t byte; uint8_t bit; Words out; };
    const Case cases[] = {
        {true, {M(7)}, M_BYTE, 6, {M(30)}},
        {true, {1776}, 94, 0, {M(30)}},  // no escapes for bit operands: 1776 is a reference
        {false, {0x800F, 0x1000}, 104449, 7, {0x3800 + 29, 0}},
        {false, {0x0000, 0x1003}, 108544, 0, {0x001F, 0x1003}},
        {false, {0xFFFF, 0x1001}, 108543, 7, {0xC000, 0x1001}},
    };
    for (const Case& c : cases) {
        RegTokLen_16b = c.ref16;
        for (bool on : {true, false}) {
            // The other seven bits are set the opposite way, so reading the wrong bit gives the
            // wrong answer.
            plc_reg[c.byte] = on ? static_cast<uint8_t>(1u << c.bit) : static_cast<uint8_t>(~(1u << c.bit));
            const Words prog = Prog({{CONTACT}, c.in, {COIL}, c.out, {END}});
            ASSERT_EQ(Scan(prog), -1) << c.byte;
            const uint32_t out =
                (c.ref16 ? c.out[0] : Ref_MapWindow(c.out[0] | static_cast<uint32_t>(c.out[1]) << 16)) - 1024;
            EXPECT_EQ(static_cast<bool>(plc_reg[out / 8] & (1u << out % 8)), on) << c.byte << " " << on;
        }
    }
}

TEST_F(LadderOperand, OperandsOutsideTheImageStopBeforeAnyWrite)
{
    // Two-word references, so each case spells its 32-bit reference with Lo16Hi16.
    RegTokLen_16b = 0;
    const uint8_t last = plc_reg[PLC_REG_SIZE - 1];
    struct Case { uint16_t op; uint32_t ref; };
    const Case cases[] = {
        {CONTACT, 1024 + 8 * PLC_REG_SIZE}, {COIL, 1024 + 8 * PLC_REG_SIZE}, {COIL_PT, 0xFFFFFFFF},
        {COIL_NT, 0x10031000}, {COIL_SET, 0x03FF},
    };
    for (const Case& c : cases) {
        // ON, the opcode and two operand words make four, so the stop lands just past the operand.
        EXPECT_EQ(Scan(Prog({{ON, c.op}, Lo16Hi16(c.ref), {END}})), 4) << c.op;
        EXPECT_EQ(l_stack_index, 1) << c.op;  // neither pushed nor popped
    }
    // The last image byte, beside the first out-of-range bit, is unchanged.
    EXPECT_EQ(plc_reg[PLC_REG_SIZE - 1], last);

    RegTokLen_16b = 1;
    // In 16-bit mode 1023 lies below the image, so the coil stops at 3 after its operand, and
    // CONTACT 0 at 2.
    EXPECT_EQ(Scan({ON, COIL, 1023, END}), 3);
    EXPECT_EQ(Scan({CONTACT, 0, END}), 2);
}

// ---------------------------------------------------------------- jumps, calls, returns, skip

TEST_F(LadderFlow, JumpsSkipTheWordsBetweenWhenThePowerFlowIsTrue)
{
    // Offsets count from the word after the jump's operand, and JMP_FAR takes a two-word offset,
    // low word first.
    const uint16_t back7 = static_cast<uint16_t>(-7);
    struct Case { const char* what; Words prog; bool m5; };
    // JMP 3 at index 1 lands at 3 + 3 = 6, the END, skipping ON COIL M5; backwards, the second JMP
    // lands at 10 − 7 = 3 and JMP_FAR's 0xFFFFFFF8 at 11 − 8 = 3, both running the coil.
    const Case cases[] = {
        {"JMP true", {ON, JMP, 3, ON, COIL, M(5), END}, false},
        {"JMP false", {OFF, JMP, 3, ON, COIL, M(5), END}, true},
        {"JMP_FAR true", {ON, JMP_FAR, 3, 0, ON, COIL, M(5), END}, false},
        {"JMP_FAR false", {OFF, JMP_FAR, 3, 0, ON, COIL, M(5), END}, true},
        // Forward over the end, then back into the middle.
        {"JMP backwards", {ON, JMP, 4, ON, COIL, M(5), END, ON, JMP, back7}, true},
        {"JMP_FAR backwards", {ON, JMP, 4, ON, COIL, M(5), END, ON, JMP_FAR, static_cast<uint16_t>(-8), 0xFFFF}, true},
        {"JMP 0", {ON, JMP, 0, ON, COIL, M(5), END}, true},
    };
    for (const Case& c : cases) {
        SetM(5, false);
        EXPECT_EQ(Scan(c.prog), -1) << c.what;
        EXPECT_EQ(MBit(5), c.m5) << c.what;
        // Jumps consume the power flow whether taken or not.
        EXPECT_EQ(l_stack_index, 0) << c.what;
    }
}

TEST_F(LadderFlow, JumpsOutOfTheProgramStopAtTheJump)
{
    struct Case { Words prog; int32_t at; };
    // JMP 2 aims at 3 + 2 = 5, past the four words; JMP −4 at −1; JMP_FAR 0,1 is 0x10000 words
    // ahead and 0,0x8000 is 0x80000000, negative; each stops just past its operand.
    const Case cases[] = {
        {{ON, JMP, 2, END}, 3},                               // beyond the end
        {{ON, JMP, 1, END}, 4},                               // to the end: runs out there
        {{ON, JMP, static_cast<uint16_t>(-4), END}, 3},       // before the start
        {{ON, JMP_FAR, 0, 1, END}, 4},                        // 65536 words ahead
        {{ON, JMP_FAR, 0, 0x8000, END}, 4},                   // far behind
        {{ON, CALL, 5, END}, 3},
        {{OFF, SKIP_IF_OFF, 0xFFFF, END}, 3},                 // the count is unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Scan(c.prog), c.at) << c.prog[1] << " " << c.prog[2];
        // A call whose target is outside the program pushes no return.
        EXPECT_EQ(call_stack_index, 0);
    }
}

TEST_F(LadderFlow, SkipIfOffSkipsOnFalseAndLeavesThePowerFlowOnTheStack)
{
    SetM(5, true);
    // False power skips the two words COIL_RESET M5, so M5 stays set and the 0 stays on the stack.
    EXPECT_EQ(Scan({OFF, SKIP_IF_OFF, 2, COIL_RESET, M(5), END}), -1);
    EXPECT_TRUE(MBit(5));
    EXPECT_EQ(LStack(), std::vector<uint8_t>({0}));
    // True: nothing skipped, and the coil takes the power flow that the skip left.
    EXPECT_EQ(Scan({ON, SKIP_IF_OFF, 2, COIL_RESET, M(5), END}), -1);
    EXPECT_FALSE(MBit(5));
    EXPECT_EQ(l_stack_index, 0);
}

// Main: ON CALL +1 END; sub k of depth subs: ON CALL +2 ON RET, the last one ON COIL M5 ON RET.
Words CallChain(int depth, uint16_t call_op)
{
    // CALL_FAR carries a two-word offset whose high word is 0.
    const bool far = call_op == CALL_FAR;
    auto call = [&](uint16_t offset) {
        return far ? Words {call_op, offset, 0} : Words {call_op, offset};
    };
    // Main's CALL +1 lands just past its END, on the first sub: 3 + 1 = 4 for CALL.
    Words prog = Prog({{ON}, call(1), {END}});
    for (int k = 1; k <= depth; ++k)
        prog = Prog({prog, k < depth ? Prog({{ON}, call(2), {ON, RET}}) : Words {ON, COIL, M(5), ON, RET}});
    return prog;
}

TEST_F(LadderFlow, CallsNestEightDeepAndTheNinthStops)
{
    for (uint16_t op : {CALL, CALL_FAR}) {
        const int len = op == CALL_FAR ? 3 : 2;  // call word and operands
        SetM(5, false);
        EXPECT_EQ(Scan(CallChain(8, op)), -1) << op;
        EXPECT_TRUE(MBit(5));
        EXPECT_EQ(call_stack_index, 0);
        SetM(5, false);
        // The ninth call is in sub 8, whose words start after main and seven subs.
        const int32_t sub8 = (1 + len + 1) + 7 * (1 + len + 2);
        EXPECT_EQ(Scan(CallChain(9, op)), sub8 + 1 + len) << op;
        EXPECT_FALSE(MBit(5));
        // The ninth call stops without running the coil, with all eight returns still on the call
        // stack.
        EXPECT_EQ(call_stack_index, 8);
    }
}

TEST_F(LadderFlow, ReturnsGoBackJustPastTheirCall)
{
    // The sub toggles M5; after each call main copies M5 out, so M6 and M7 show one and two runs.
    SetM(5, false);
    SetM(6, false);
    SetM(7, true);
    // The call at 1 goes to 3 + 10 = 13, the sub turns M5 on and returns to 3, so M6 is on; the
    // call at 7 goes to 9 + 4 = 13, M5 turns off and the return to 9 copies off into M7.
    const Words prog = {ON, CALL, 10, M(5), COIL, M(6),      //  0.. 5
                        ON, CALL, 4, M(5), COIL, M(7), END,  //  6..12
                        M(5), NOT, COIL, M(5), ON, RET};      // 13..18
    EXPECT_EQ(Scan(prog), -1);
    EXPECT_TRUE(MBit(6));
    EXPECT_FALSE(MBit(7));
    EXPECT_FALSE(MBit(5));
}

TEST_F(LadderFlow, FalseCallsAndReturnsOnlyConsumeThePowerFlow)
{
    SetM(5, true);
    // The false CALL neither jumps nor pushes a return, and the false RET does not return, so the
    // scan reaches END without running the sub.
    EXPECT_EQ(Scan({OFF, CALL, 3, OFF, RET, END, ON, COIL_RESET, M(5), ON, RET}), -1);
    EXPECT_TRUE(MBit(5));
    EXPECT_EQ(l_stack_index, 0);
    EXPECT_EQ(Scan({OFF, CALL_FAR, 3, 0, OFF, RET, END}), -1);
    EXPECT_EQ(l_stack_index, 0);
}

TEST_F(LadderFlow, ATrueReturnWithoutACallStopsJustPastIt)
{
    // With no call pending, a RET under true power stops just past itself, at 2.
    EXPECT_EQ(Scan({ON, RET, END}), 2);
    // The sub returns into main's own RET, which has no call left to return to.
    EXPECT_EQ(Scan({ON, CALL, 2, ON, RET, ON, RET}), 5);
}

TEST_F(LadderFlow, CallsLeftOpenAtTheEndDoNotCarryIntoTheNextScan)
{
    // CALL 0 lands on the next word, END, so each scan ends with one return pushed; after ten
    // scans the index is 1, not 10.
    const Words prog = {ON, CALL, 0, END};
    for (int scan = 0; scan < 10; ++scan)
        ASSERT_EQ(Scan(prog), -1) << scan;
    EXPECT_EQ(call_stack_index, 1);
}

// ---------------------------------------------------------------- scan start

TEST_F(LadderScanStart, ScanTimesCountMillisecondsAndCarryTheRest)
{
    // S1 marks a first scan, which records the counter but measures no time.
    S_Put(1, true);
    FakeClock::AdvanceTicks(1234);
    ASSERT_EQ(Scan({END}), -1);
    EXPECT_EQ(local_scan_time, 0u);
    EXPECT_EQ(local_scan_time_rm, 0u);
    // The fake clock has not moved since the scan, so this reads the counter value the scan saw.
    const uint32_t first = FPGA_GetFrt();
    EXPECT_EQ(local_frt_100us, first);
    EXPECT_EQ(SR_Dword(149), first);
    // time_frt_100us keeps the low 14 bits of the counter; SR dword 149 keeps all of it.
    EXPECT_EQ(time_frt_100us, first & 0x3FFF);

    struct Step { uint32_t ticks, ms, rm; };
    // Ten ticks make a millisecond and the rest carries: 25 gives 2 ms rest 5, then 17 + 5 = 22
    // gives 2 rest 2, then 8 + 2 = 10 gives 1 rest 0.
    const Step steps[] = {{25, 2, 5}, {17, 2, 2}, {8, 1, 0}, {0, 0, 0}, {70000, 7000, 0}};
    for (const Step& s : steps) {
        FakeClock::AdvanceTicks(s.ticks);
        ASSERT_EQ(Scan({END}), -1);
        EXPECT_EQ(local_scan_time, s.ms) << s.ticks;
        EXPECT_EQ(local_scan_time_rm, s.rm) << s.ticks;
        EXPECT_EQ(SR_Dword(149), local_frt_100us);
        EXPECT_EQ(time_frt_100us, local_frt_100us & 0x3FFF);
    }
    // The first scan of a restart measures nothing.
    FakeClock::AdvanceTicks(33);
    S_Put(1, true);
    ASSERT_EQ(Scan({END}), -1);
    EXPECT_EQ(local_scan_time, 0u);
    EXPECT_EQ(local_scan_time_rm, 0u);
}

TEST_F(LadderScanStart, TheReferenceModeIsLatchedOnTheFirstScanOnly)
{
    // The mode follows the top bit of NV_EditorFeatures, read only in a scan with S1 set: 0x8000
    // gives 16-bit references, 0x7FFF, every bit but that one, gives 32-bit.
    RegTokLen_16b = 0;
    NV_EditorFeatures = 0x8000;
    ASSERT_EQ(Scan({END}), -1);
    EXPECT_EQ(RegTokLen_16b, 0);
    S_Put(1, true);
    ASSERT_EQ(Scan({END}), -1);
    EXPECT_EQ(RegTokLen_16b, 1);
    NV_EditorFeatures = 0x7FFF;
    ASSERT_EQ(Scan({END}), -1);
    EXPECT_EQ(RegTokLen_16b, 1);
    S_Put(1, true);
    ASSERT_EQ(Scan({END}), -1);
    EXPECT_EQ(RegTokLen_16b, 0);
}

TEST_F(LadderScanStart, WithAnIecApplicationTheLadderProgramIsNotRun)
{
    // With ValtrixRuntime set, neither a non-instruction word nor an empty program stops the scan,
    // and the screen registers and old_change_screen stay as they were.
    ValtrixRuntime = 1;
    SR_Put(1, 0x11);
    SR_Put(2, 0x22);
    old_change_screen = 3;
    EXPECT_EQ(Scan({0}), -1);
    EXPECT_EQ(Scan({}), -1);
    EXPECT_EQ(SR(1), 0x11);
    EXPECT_EQ(SR(2), 0x22);
    EXPECT_EQ(old_change_screen, 3);
    // Cleared so later tests run the ladder program again.
    ValtrixRuntime = 0;
}

// The scan records a stop of the program like any other fault.
TEST(LadderScan, AProgramBreakingALimitEndsRunModeWithItsPosition)
{
    // Without the fixture, this test makes its own scratch root and fake clock.
    ScratchRoot root;
    Board_SetClock(FakeClock::Now);
    // Twenty-one M1 contacts, one more than the logic stack holds, so the program stops at word
    // 21.
    const std::vector<uint8_t> prog = Bytes(Prog({Words(21, 0x3800), {END}}));
    std::memcpy(ladder_bl.data, prog.data(), prog.size());
    ladder_bl.size = static_cast<uint32_t>(prog.size());
    // 0x8000 selects single-word references when the mode is latched, so 0x3800 is one contact.
    NV_EditorFeatures = 0x8000;
    SetPlcMode(0);
    SetPlcMode(2);
    ASSERT_EQ(SR(5), 2);
    PlcScan();
    // SR dword 53 holds the stop position 21, SR 4 gains bit 0x100, and SR 5 drops from 2 to 0.
    EXPECT_EQ(SR_Dword(53), 21u);
    EXPECT_TRUE(SR(4) & 0x100);
    EXPECT_EQ(SR(5), 0);
    Board_SetClock(nullptr);
}

}  // namespace
