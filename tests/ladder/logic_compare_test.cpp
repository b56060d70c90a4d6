// Compares and string instructions: compares run as single handlers on prepared stacks, string
// instructions inside whole programs, checked on the image, the power flow and the position
// where the program goes on or stops.
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Prog;
using laddertest::Scan;
using laddertest::LStack;

// Checks the INT, DINT and REAL compares and the string instructions. Compares run one handler at
// a time through Step on hand-filled power and operand stacks, while the string instructions run
// inside whole programs through Scan. SetUp sets RegTokLen_16b to 1, so each reference that RB, RW
// and M build is one word, and it keeps M1 on and M2 off for the ON and OFF contacts. Results are
// read from the R region and from bit M5, which a closing COIL sets from the flow. Scan returns -1
// at END, otherwise the position where the program stopped; the end-of-image tests switch to
// 32-bit references to reach the last bytes.
constexpr uint16_t END = 9, COIL = 38, POP = 55, SKIP_IF_OFF = 70;
// Opcode numbers; each compare family runs EQ, NE, LT, GT, LE, GE in that order.
constexpr uint16_t EQ_I = 160, NE_I = 161, LT_I = 162, GT_I = 163, LE_I = 164, GE_I = 165,
                   EQ_D = 166, NE_D = 167, LT_D = 168, GT_D = 169, LE_D = 170, GE_D = 171,
                   EQ_R = 172, NE_R = 173, LT_R = 174, GT_R = 175, LE_R = 176, GE_R = 177,
                   STR_EQ = 178, STR_EQ_TEXT = 179, STR_COPY = 182, STR_COPY_TEXT = 183,
                   STR_TO_NUM = 184, NUM_TO_STR = 187, STR_LEN = 188;

// A true power flow as the stack holds it.
constexpr uint8_t PF = 0xFF;

// Bit M n as a 16-bit reference; M1 is kept on and M2 off.
constexpr uint16_t M(int n) { return static_cast<uint16_t>(0x3800 + n - 1); }
// The byte holding M1's bit; M n is bit (n - 1) % 8 of byte M_BYTE + (n - 1) / 8, so M5 is bit 4
// of byte 1664.
constexpr uint32_t M_BYTE = 1664;
bool MBit(int n) { return plc_reg[M_BYTE + (n - 1) / 8] & (1u << ((n - 1) % 8)); }
// Sets or clears one bit and keeps its neighbours; tests set M5 opposite to the expected coil
// result, so that a write shows.
void SetM(int n, bool on)
{
    uint8_t& b = plc_reg[M_BYTE + (n - 1) / 8];
    b = on ? (b | (1u << ((n - 1) % 8))) : (b & ~(1u << ((n - 1) % 8)));
}
constexpr uint16_t ON = M(1), OFF = M(2);

// Register R n and byte b of the R region (b = 0 is the low byte of R1) as 16-bit references.
constexpr uint32_t R_BYTE0 = 3968;
// R n as a word reference, sixteen bits per register from 0x8000: RW(10) is 0x8090.
constexpr uint16_t RW(int n) { return static_cast<uint16_t>(0x8000 + 16 * (n - 1)); }
// Byte b of the R region, eight bits each from 0x8000: RB(100) is 0x8320.
constexpr uint16_t RB(uint32_t b) { return static_cast<uint16_t>(0x8000 + 8 * b); }
uint8_t* RBytes(uint32_t b) { return plc_reg + R_BYTE0 + b; }
// R_BYTE0 / 2 is R1's word index, 1984.
uint16_t RReg(int n) { return Reg_Word(R_BYTE0 / 2 + n - 1); }
uint32_t RDword(int n) { return RReg(n) | static_cast<uint32_t>(RReg(n + 1)) << 16; }
void SetR(int n, uint16_t v) { Reg_SetWord(R_BYTE0 / 2 + n - 1, v); }
void SetRDword(int n, uint32_t v)
{
    SetR(n, static_cast<uint16_t>(v));
    SetR(n + 1, static_cast<uint16_t>(v >> 16));
}
// Writes the characters only and no zero byte; tests that need one write it themselves.
void PutText(uint32_t b, const std::string& s) { std::memcpy(RBytes(b), s.data(), s.size()); }
std::string GetText(uint32_t b, size_t n) { return {reinterpret_cast<const char*>(RBytes(b)), n}; }

// A byte of the image as a 32-bit reference (used unchanged outside the windows).
Words Ref32Byte(uint32_t byte)
{
    // The byte's bit address, eight per byte from 1024, split low word first.
    const uint32_t r = 1024 + 8 * byte;
    return {static_cast<uint16_t>(r), static_cast<uint16_t>(r >> 16)};
}

// Inline text as the program carries it: bytes in order, padded to a whole word.
Words Text(const std::string& s)
{
    Words w;
    // Two bytes per word, the first in the low byte; an odd last byte gets a zero high byte, so
    // "ABC" takes two words.
    for (size_t i = 0; i < s.size(); i += 2)
        w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(s[i]) |
                                          (i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) << 8 : 0)));
    return w;
}
// The 20-byte format field, zero-filled after the text.
Words Format(const std::string& s)
{
    // Pads with zero bytes to 20, or cuts a longer format at 20, then packs ten words.
    std::string f = s;
    f.resize(20, '\0');
    return Text(f);
}

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

class LadderStringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        // One word per reference unless a test clears it.
        RegTokLen_16b = 1;
        SetM(1, true);
        SetM(2, false);
    }
    void TearDown() override { Board_SetClock(nullptr); }

public:
    // Runs the one instruction op (no operand words) through the opcode table on the given
    // stacks, as the interpreter would after the loads of its operands.
    LogicStep Step(uint16_t op, const std::vector<uint8_t>& power, const std::vector<uint16_t>& operands)
    {
        // The program holds only the opcode word; Prog_Next consumes it, so the handler finds the
        // instruction pointer at 1, the position CheckCompares expects it to keep.
        program_ = {static_cast<uint8_t>(op), static_cast<uint8_t>(op >> 8)};
        Prog_Begin(program_.data(), static_cast<uint32_t>(program_.size()));
        uint16_t w;
        EXPECT_TRUE(Prog_Next(w));
        logic_op_ip = 0;
        // Stacks fill from the bottom, so the last element of power and of operands is the top.
        l_stack_index = static_cast<uint8_t>(power.size());
        std::copy(power.begin(), power.end(), l_stack);
        w_stack_index = static_cast<uint8_t>(operands.size());
        std::copy(operands.begin(), operands.end(), w_stack);
        // A missing handler fails the test and counts as a stop.
        const LogicHandler h = Logic_Lookup(op);
        EXPECT_NE(h, nullptr) << op;
        return h ? h() : LogicStep::Stop;
    }

private:
    ScratchRoot root;
    std::vector<uint8_t> program_;
};

using LadderCompare = LadderStringTest;
using LadderString = LadderStringTest;
using LadderStringNum = LadderStringTest;
using LadderStringImage = LadderStringTest;

// Two dwords as operand words: a low, a high, b low, b high, so b's high word ends on top.
Words Dw(uint32_t a, uint32_t b)
{
    return {static_cast<uint16_t>(a), static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(b),
            static_cast<uint16_t>(b >> 16)};
}
Words Dw(int32_t a, int32_t b) { return Dw(static_cast<uint32_t>(a), static_cast<uint32_t>(b)); }
Words Fl(float a, float b) { return Dw(Bits(a), Bits(b)); }

// ---------------------------------------------------------------- compares

struct CompareCase {
    const char* what;
    uint16_t op;
    Words operands;  // a first, b on top
    // Top of the power stack before the compare.
    uint8_t before;
    uint8_t after;
};

void CheckCompares(LadderStringTest& t, const std::vector<CompareCase>& cases)
{
    for (const CompareCase& c : cases) {
        // An entry beneath T shows that the compare works on T alone.
        EXPECT_EQ(t.Step(c.op, {0x5A, c.before}, c.operands), LogicStep::Next) << c.what;
        EXPECT_EQ(LStack(), (std::vector<uint8_t> {0x5A, c.after})) << c.what;
        // The compare pops all its operand words.
        EXPECT_EQ(w_stack_index, 0) << c.what;
        EXPECT_EQ(logic_ip, 1u) << c.what << ": no operand words";
    }
}

TEST_F(LadderCompare, IntComparesReplaceThePowerFlowWithTheirResult)
{
    // -1, the INT minimum and maximum as raw words; the rows show a signed compare, with -1 below
    // 0.
    const uint16_t NEG1 = 0xFFFF, MIN = 0x8000, MAX = 0x7FFF;
    // INT compares write 1 or 0 whatever the flow was, so a true result turns a false flow into 1.
    CheckCompares(*this, {
        {"EQ equal on a false flow", EQ_I, {7, 7}, 0, 1},
        {"EQ differ", EQ_I, {7, 8}, PF, 0},
        {"NE differ on a false flow", NE_I, {7, 8}, 0, 1},
        {"NE equal", NE_I, {7, 7}, PF, 0},
        {"LT -1 < 0", LT_I, {NEG1, 0}, 0, 1},
        {"LT 0 < -1", LT_I, {0, NEG1}, PF, 0},
        {"LT MIN < MAX", LT_I, {MIN, MAX}, 0, 1},
        {"LT equal", LT_I, {5, 5}, PF, 0},
        {"GT MAX > MIN", GT_I, {MAX, MIN}, 0, 1},
        {"GT -1 > 0", GT_I, {NEG1, 0}, PF, 0},
        {"GT equal", GT_I, {5, 5}, PF, 0},
        {"LE equal", LE_I, {5, 5}, 0, 1},
        {"LE -2 <= -1", LE_I, {0xFFFE, NEG1}, 0, 1},
        {"LE 1 <= -1", LE_I, {1, NEG1}, PF, 0},
        {"GE equal", GE_I, {MIN, MIN}, 0, 1},
        {"GE 0 >= -1", GE_I, {0, NEG1}, 0, 1},
        {"GE MIN >= MAX", GE_I, {MIN, MAX}, PF, 0},
        {"true on a true flow gives 1, not 0xFF", EQ_I, {3, 3}, PF, 1},
    });
}

TEST_F(LadderCompare, DintComparesOnlyClearThePowerFlow)
{
    // 0x00020001 > 0x00010002 only when the low word is the one pushed first.
    const int32_t HI_A = 0x00020001, HI_B = 0x00010002;
    const int32_t MIN = std::numeric_limits<int32_t>::min(), MAX = std::numeric_limits<int32_t>::max();
    // DINT compares keep the flow when true and write 0 when false. Read low word first,
    // 0x00020001 is above 0x00010002; read high word first, the two swap and GT would give 0.
    CheckCompares(*this, {
        {"EQ equal keeps a false flow", EQ_D, Dw(70000, 70000), 0, 0},
        {"EQ equal keeps a true flow as it is", EQ_D, Dw(70000, 70000), PF, PF},
        {"EQ equal keeps a flow of 1", EQ_D, Dw(-1, -1), 1, 1},
        {"EQ same low words", EQ_D, Dw(0x00010005, 0x00020005), PF, 0},
        {"NE differ in the high word", NE_D, Dw(0x00010005, 0x00020005), PF, PF},
        {"NE equal", NE_D, Dw(9, 9), PF, 0},
        {"LT -1 < 0", LT_D, Dw(-1, 0), PF, PF},
        {"LT MIN < MAX", LT_D, Dw(MIN, MAX), PF, PF},
        {"LT word order", LT_D, Dw(HI_A, HI_B), PF, 0},
        {"GT word order", GT_D, Dw(HI_A, HI_B), PF, PF},
        {"GT 0 > -1", GT_D, Dw(0, -1), PF, PF},
        {"GT 65536 > 65535", GT_D, Dw(65536, 65535), PF, PF},
        {"GT equal", GT_D, Dw(4, 4), PF, 0},
        {"LE equal", LE_D, Dw(MIN, MIN), PF, PF},
        {"LE MAX <= MIN", LE_D, Dw(MAX, MIN), PF, 0},
        {"GE equal", GE_D, Dw(MAX, MAX), PF, PF},
        {"GE -70000 >= 70000", GE_D, Dw(-70000, 70000), PF, 0},
        {"a true compare cannot raise a false flow", GT_D, Dw(2, 1), 0, 0},
    });
}

TEST_F(LadderCompare, RealComparesFollowIeeeOrder)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN(), INF = std::numeric_limits<float>::infinity();
    // REAL compares keep the flow when true, like DINT; a NaN makes every compare but NE false,
    // and -0 equals +0.
    CheckCompares(*this, {
        {"EQ equal", EQ_R, Fl(1.5f, 1.5f), PF, PF},
        {"EQ differ", EQ_R, Fl(1.5f, 1.25f), PF, 0},
        {"EQ -0 = +0", EQ_R, Fl(-0.0f, 0.0f), PF, PF},
        {"EQ NaN with itself", EQ_R, Fl(NaN, NaN), PF, 0},
        {"NE NaN with itself", NE_R, Fl(NaN, NaN), PF, PF},
        {"NE NaN with 1", NE_R, Fl(NaN, 1.0f), PF, PF},
        {"NE equal", NE_R, Fl(2.0f, 2.0f), PF, 0},
        {"NE -0 and +0", NE_R, Fl(-0.0f, 0.0f), PF, 0},
        {"LT -2 < 1 (not as integers)", LT_R, Fl(-2.0f, 1.0f), PF, PF},
        {"LT NaN", LT_R, Fl(NaN, 1.0f), PF, 0},
        {"LT 1 < inf", LT_R, Fl(1.0f, INF), PF, PF},
        {"GT -inf", GT_R, Fl(-INF, -1e30f), PF, 0},
        {"GT NaN", GT_R, Fl(1.0f, NaN), PF, 0},
        {"GT 0.5 > 0.25", GT_R, Fl(0.5f, 0.25f), PF, PF},
        {"LE equal", LE_R, Fl(3.0f, 3.0f), PF, PF},
        {"LE NaN", LE_R, Fl(NaN, NaN), PF, 0},
        {"GE -0 >= +0", GE_R, Fl(-0.0f, 0.0f), PF, PF},
        {"GE NaN", GE_R, Fl(NaN, 0.0f), PF, 0},
        {"NE true keeps a false flow", NE_R, Fl(NaN, NaN), 0, 0},
    });
}

TEST_F(LadderCompare, MissingOperandsOrPowerFlowStopTheProgram)
{
    // Each case lacks either the last operand word or a power-flow entry, and each must return
    // Stop.
    struct Case { uint16_t op; std::vector<uint8_t> power; Words operands; };
    const Case cases[] = {
        {EQ_I, {PF}, {1}}, {EQ_I, {}, {1, 1}},
        {EQ_D, {PF}, {1, 0, 1}}, {GE_D, {}, Dw(1, 1)},
        {NE_R, {PF}, {0, 0, 0}}, {LT_R, {}, Fl(1, 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Step(c.op, c.power, c.operands), LogicStep::Stop) << c.op;
    // In a whole program the stop lies just past the compare word.
    EXPECT_EQ(Scan({ON, ON, EQ_I, END}), 3);
}

// ---------------------------------------------------------------- string compares

TEST_F(LadderString, StringCompareClearsThePowerFlowWhenTheBytesDiffer)
{
    // count bytes from R bytes 0 and 100 are compared; the coil copies the resulting flow into M5.
    struct Case { const char* what; uint16_t n; std::string x, y; uint16_t contact; bool coil; };
    const Case cases[] = {
        {"equal", 5, "HELLO", "HELLO", ON, true},
        {"last byte differs", 5, "HELLO", "HELLP", ON, false},
        {"first byte differs", 5, "hELLO", "HELLO", ON, false},
        {"difference past the count", 4, "HELLO", "HELLP", ON, true},
        {"bytes after a zero byte count too", 4, std::string("AB\0C", 4), std::string("AB\0D", 4), ON, false},
        {"no bytes", 0, "A", "B", ON, true},
        {"equal does not raise a false flow", 5, "HELLO", "HELLO", OFF, false},
    };
    for (const Case& c : cases) {
        PutText(0, c.x);
        PutText(100, c.y);
        // M5 starts opposite to the expected result, so a coil that did not run would show.
        SetM(5, !c.coil);
        EXPECT_EQ(Scan({c.contact, STR_EQ, c.n, RB(0), RB(100), COIL, M(5), END}), -1) << c.what;
        EXPECT_EQ(MBit(5), c.coil) << c.what;
    }
}

TEST_F(LadderString, TextCompareReadsItsInlineTextAndGoesOnAfterIt)
{
    struct Case { const char* what; std::string reg, text; bool coil; };
    // Only count bytes of the register are compared with the inline text, so a longer register
    // still matches.
    const Case cases[] = {
        {"three bytes: two words", "ABC", "ABC", true},
        {"three bytes differ in the last", "ABD", "ABC", false},
        {"four bytes", "ABCD", "ABCD", true},
        {"one byte", "Z", "Z", true},
        {"one byte differs", "Y", "Z", false},
        {"empty text", "", "", true},
        {"register longer than the text", "ABCDEF", "ABC", true},
    };
    for (const Case& c : cases) {
        PutText(0, c.reg);
        SetM(5, !c.coil);
        // For "ABC" the words after the count 3 and RB(0) are 0x4241 and 0x0043, and COIL follows
        // them.
        const Words prog = Prog({{ON, STR_EQ_TEXT, static_cast<uint16_t>(c.text.size()), RB(0)}, Text(c.text),
                                {COIL, M(5), END}});
        EXPECT_EQ(Scan(prog), -1) << c.what;
        EXPECT_EQ(MBit(5), c.coil) << c.what;
        EXPECT_EQ(l_stack_index, 0) << c.what;
    }
}

TEST_F(LadderString, StringComparesNeedAPowerFlowToClear)
{
    PutText(0, "AB");
    PutText(10, "AB");
    // With no flow on the stack each compare stops just past its operands: four words for STR_EQ,
    // and for the text form three words plus one word of text.
    EXPECT_EQ(Scan({STR_EQ, 2, RB(0), RB(10), END}), 4);
    EXPECT_EQ(Scan(Prog({{STR_EQ_TEXT, 2, RB(0)}, Text("AB"), {END}})), 4);
}

// ---------------------------------------------------------------- copies

TEST_F(LadderString, CopiesMoveExactlyTheCountWithoutATerminator)
{
    PutText(0, "SOURCE");
    PutText(20, "xxxxxxxx");
    // The copy does not look at the power flow.
    EXPECT_EQ(Scan({OFF, STR_COPY, 4, RB(20), RB(0), POP, END}), -1);
    EXPECT_EQ(GetText(20, 8), "SOURxxxx");

    PutText(40, "yyyyyyyy");
    // "abc" lands on bytes 40 to 42 and leaves 43 as 'y'; the second copy starts at 44.
    EXPECT_EQ(Scan(Prog({{STR_COPY_TEXT, 3, RB(40)}, Text("abc"), {STR_COPY_TEXT, 2, RB(44)}, Text("de"), {END}})),
              -1);
    EXPECT_EQ(GetText(40, 8), "abcydeyy");

    // A zero byte inside the count is copied like any other byte.
    PutText(60, std::string("A\0B", 3));
    PutText(70, "zzzz");
    EXPECT_EQ(Scan({STR_COPY, 3, RB(70), RB(60), END}), -1);
    EXPECT_EQ(GetText(70, 4), std::string("A\0Bz", 4));
}

TEST_F(LadderString, OverlappingCopiesGiveTheSourceAsItWasBefore)
{
    // Copying 6 bytes from 0 up to 2 gives ABABCDEF, the source as it was before any byte was
    // written; an upward byte-by-byte copy would repeat AB instead.
    PutText(0, "ABCDEFGH");
    EXPECT_EQ(Scan({STR_COPY, 6, RB(2), RB(0), END}), -1);
    EXPECT_EQ(GetText(0, 8), "ABABCDEF");
    // The other direction: bytes 2 to 7 move down to 0 to 5, and bytes 6 and 7 keep GH.
    PutText(0, "ABCDEFGH");
    EXPECT_EQ(Scan({STR_COPY, 6, RB(0), RB(2), END}), -1);
    EXPECT_EQ(GetText(0, 8), "CDEFGHGH");
}

TEST_F(LadderString, ASkipMakesACopyConditional)
{
    for (bool power : {false, true}) {
        PutText(0, "----");
        // SKIP_IF_OFF 5 spans the copy's three words and the two words of "DONE"; POP then removes
        // the flow the contact pushed.
        EXPECT_EQ(Scan(Prog({{power ? ON : OFF, SKIP_IF_OFF, 5, STR_COPY_TEXT, 4, RB(0)}, Text("DONE"), {POP, END}})),
                  -1);
        EXPECT_EQ(GetText(0, 4), power ? "DONE" : "----") << power;
    }
}

TEST_F(LadderString, EscapedReferencesNameBytesAndWordsBeyondSixteenBits)
{
    // 1776 n is byte n / 8 + 8064; 1777 n is word n / 16 + 8128.
    EXPECT_EQ(Scan(Prog({{STR_COPY_TEXT, 2, 1776, 0x0010}, Text("Hi"), {END}})), -1);
    // 0x0010 is bit 16, byte 2 past 8064, so 'H' lands at 8066.
    EXPECT_EQ(plc_reg[8066], 'H');
    EXPECT_EQ(plc_reg[8067], 'i');
    plc_reg[8068] = 0;
    // 0x0020 names word 32 / 16 + 8128 = 8130, which gets the length 2 of the text from 8066,
    // ended by the zero at 8068.
    EXPECT_EQ(Scan({STR_LEN, 1777, 0x0020, 1776, 0x0010, END}), -1);
    EXPECT_EQ(Reg_Word(8130), 2);
}

// ---------------------------------------------------------------- length and parsing

TEST_F(LadderString, LengthCountsUpToTheFirstZeroByteInSixteenBits)
{
    struct Case { std::string text; uint16_t len; };
    // Counting ends at the first zero byte; blanks and tabs count.
    const Case cases[] = {{"hello", 5}, {"", 0}, {std::string("ab\0cd", 5), 2}, {" \t", 2}};
    for (const Case& c : cases) {
        PutText(0, c.text);
        *RBytes(static_cast<uint32_t>(c.text.size())) = 0;
        // 0xEEEE shows whether the register was written.
        SetR(1000, 0xEEEE);
        EXPECT_EQ(Scan({ON, STR_LEN, RW(1000), RB(0), END}), -1);
        EXPECT_EQ(RReg(1000), c.len) << c.text;
        // The flow from ON is left as it was.
        EXPECT_EQ(LStack(), std::vector<uint8_t> {PF});
    }
    // 70000 bytes without a zero byte: the register gets the low 16 bits.
    std::memset(RBytes(0), 'x', 70000);
    *RBytes(70000) = 0;
    // 32-bit references reach R_BYTE0 + 80000, which RB cannot name in one word.
    RegTokLen_16b = 0;
    EXPECT_EQ(Scan(Prog({{STR_LEN}, Ref32Byte(R_BYTE0 + 80000), Ref32Byte(R_BYTE0), {END}})), -1);
    // 70000 % 65536 = 4464.
    EXPECT_EQ(Reg_Word((R_BYTE0 + 80000) / 2), 70000 % 65536);
}

// Well apart from the destination registers R10-R11.
constexpr uint32_t TXT = 400;

struct ParseCase {
    std::string text;
    uint16_t kind;
    uint32_t expect;  // R10, or R10-R11 low first for kinds 1 and 2
};

TEST_F(LadderStringNum, TextToNumberParsesLikeTheControllersStrtol)
{
    const uint32_t INT32MIN = 0x80000000u, INT32MAX = 0x7FFFFFFFu;
    // Kind 0 writes R10 only and keeps the low half of the 32-bit result, so 70000 gives 4464 and
    // the saturated 0x7FFFFFFF gives 0xFFFF. Kind 1 saturates at the INT32 limits. Parsing is
    // decimal only: "0x1A" stops at the x, "12.9" at the point, and "- 5" or "abc" give 0.
    const ParseCase cases[] = {
        {"70000", 0, 4464},
        {"70000", 1, 70000},
        {"-5", 0, 0xFFFB},
        {"-5", 1, 0xFFFFFFFBu},
        {"  +12abc", 0, 12},
        {"\t\n\v\f\r 42", 1, 42},
        {"abc", 1, 0},
        {"", 0, 0},
        {"- 5", 1, 0},
        {"0x1A", 1, 0},
        {"12.9", 1, 12},
        {"2147483647", 1, INT32MAX},
        {"2147483648", 1, INT32MAX},
        {"99999999999999999999", 1, INT32MAX},
        {"99999999999", 0, 0xFFFF},  // the saturated value's low half
        {"-2147483648", 1, INT32MIN},
        {"-2147483649", 1, INT32MIN},
        {"-99999999999999999999", 1, INT32MIN},
        {"000000000000000000000123", 1, 123},
    };
    for (const ParseCase& c : cases) {
        PutText(TXT, c.text);
        *RBytes(TXT + static_cast<uint32_t>(c.text.size())) = 0;
        // Both registers are preset, so a kind-0 write reaching R11 would show.
        SetRDword(10, 0xEEEEEEEE);
        EXPECT_EQ(Scan({ON, STR_TO_NUM, RW(10), RB(TXT), c.kind, END}), -1) << c.text;
        if (c.kind == 0) {
            EXPECT_EQ(RReg(10), c.expect) << c.text;
            EXPECT_EQ(RReg(11), 0xEEEE) << c.text << ": one register only";
        } else {
            EXPECT_EQ(RDword(10), c.expect) << c.text;
        }
        EXPECT_EQ(LStack(), std::vector<uint8_t> {PF}) << c.text;
    }
}

TEST_F(LadderStringNum, TextToRealParsesLikeStrtodInSinglePrecision)
{
    const float INF = std::numeric_limits<float>::infinity();
    // Kind 2 rounds to single precision, overflows to an infinity of the right sign, underflows to
    // 0 and accepts "inf".
    const ParseCase cases[] = {
        {"3.25", 2, Bits(3.25f)},
        {"  -2.5e1x", 2, Bits(-25.0f)},
        {"0.1", 2, Bits(0.1f)},
        {"16777217", 2, Bits(16777216.0f)},  // rounded to single precision
        {"1e39", 2, Bits(INF)},
        {"-1e39", 2, Bits(-INF)},
        {"3.4028235e38", 2, Bits(std::numeric_limits<float>::max())},
        {"1e-50", 2, Bits(0.0f)},
        {"inf", 2, Bits(INF)},
        {"abc", 2, Bits(0.0f)},
        {"7", 2, Bits(7.0f)},
    };
    for (const ParseCase& c : cases) {
        PutText(TXT, c.text);
        *RBytes(TXT + static_cast<uint32_t>(c.text.size())) = 0;
        SetRDword(10, 0xEEEEEEEE);
        // No contact comes first, so the conversion runs with an empty power stack.
        EXPECT_EQ(Scan({STR_TO_NUM, RW(10), RB(TXT), c.kind, END}), -1) << c.text;
        EXPECT_EQ(RDword(10), c.expect) << c.text;
    }
    // A NaN can have several bit patterns, so only isnan is checked.
    PutText(TXT, std::string("nan\0", 4));
    EXPECT_EQ(Scan({STR_TO_NUM, RW(10), RB(TXT), 2, END}), -1);
    EXPECT_TRUE(std::isnan(std::bit_cast<float>(RDword(10))));
}

TEST_F(LadderStringNum, TextToNumberOfAnotherKindWritesNothing)
{
    PutText(TXT, std::string("123\0", 4));
    // Kinds other than 0, 1 and 2 leave both registers as they were, and the scan still reaches
    // END.
    for (uint16_t kind : {3, 0x8000, 0xFFFF}) {
        SetRDword(10, 0xEEEEEEEE);
        EXPECT_EQ(Scan({OFF, STR_TO_NUM, RW(10), RB(TXT), kind, COIL, M(5), END}), -1) << kind;
        EXPECT_EQ(RDword(10), 0xEEEEEEEEu) << kind;
    }
}

// ---------------------------------------------------------------- number to text

struct FormatCase {
    const char* what;
    uint16_t kind;
    uint32_t value;  // R20 (kind 0) or R20-R21
    std::string format;
    // decimals is the number of digits after an inserted point; width is the most characters
    // written before the zero byte.
    uint16_t decimals, width;
    std::string text;  // written before the zero byte
    bool power;        // T afterwards, from a true flow
};

// The destination is R-region bytes 200 on, prefilled with '#' so that what is written, the
// zero byte and what is left alone can all be seen.
void CheckFormats(const std::vector<FormatCase>& cases)
{
    for (const FormatCase& c : cases) {
        // 48 '#' bytes show the text, its zero byte and the first byte left alone.
        std::memset(RBytes(200), '#', 48);
        SetRDword(20, c.value);
        // For kind 0 only R20 may be read; 0xEEEE in R21 would change a 32-bit read.
        if (c.kind == 0)
            SetR(21, 0xEEEE);
        // Operands: the D byte reference, the S register, kind, decimals, width, then the ten
        // format words.
        const Words prog = Prog({{ON, NUM_TO_STR, RB(200), RW(20), c.kind, c.decimals, c.width}, Format(c.format),
                                {COIL, M(5), END}});
        SetM(5, !c.power);
        ASSERT_EQ(Scan(prog), -1) << c.what;
        EXPECT_EQ(MBit(5), c.power) << c.what;
        EXPECT_EQ(GetText(200, c.text.size()), c.text) << c.what;
        EXPECT_EQ(*RBytes(200 + static_cast<uint32_t>(c.text.size())), 0) << c.what << ": zero byte";
        EXPECT_EQ(*RBytes(201 + static_cast<uint32_t>(c.text.size())), '#') << c.what << ": past the zero byte";
    }
}

TEST_F(LadderStringNum, NumberToTextPlacesTheDecimalPointAndFitsTheWidth)
{
    // When the text with its point is one character over the width, a leading zero before the
    // point is dropped ("0.005" becomes ".005"). If it is still over, the full text is cut at the
    // width and the flow turns false ("0.0" for width 3). Only one zero gives way: "0007" in width
    // 2 is cut to "00".
    CheckFormats({
        {"5, 3 decimals, width 5", 0, 5, "%d", 3, 5, "0.005", true},
        {"leading zero dropped for width 4", 0, 5, "%d", 3, 4, ".005", true},
        {"width 3 cuts", 0, 5, "%d", 3, 3, "0.0", false},
        {"12345, 2 decimals", 0, 12345, "%d", 2, 6, "123.45", true},
        {"as many digits as decimals", 0, 123, "%d", 3, 5, "0.123", true},
        {"one digit more than decimals", 0, 1234, "%d", 3, 5, "1.234", true},
        {"no decimals", 0, 42, "%d", 0, 10, "42", true},
        {"zero with 2 decimals", 0, 0, "%u", 2, 4, "0.00", true},
        {"negative DINT with decimals", 1, static_cast<uint32_t>(-12345), "%ld", 2, 7, "-123.45", true},
        {"width 0 writes only the zero byte", 0, 7, "%d", 0, 0, "", false},
        {"exactly the width", 0, 65535, "%u", 0, 5, "65535", true},
        {"one over the width", 0, 65535, "%u", 0, 4, "6553", false},
        {"a value's own leading zero gives way too", 0, 7, "%03d", 0, 2, "07", true},
        {"a leading zero two over the width is kept", 0, 7, "%04d", 0, 2, "00", false},
        {"width 39", 0, 1, "%39d", 0, 39, std::string(38, ' ') + "1", true},
    });
}

// The point and the zeros it needs go between the sign and the digits; the zero that may give
// way for the width is the one after the sign.
TEST_F(LadderStringNum, NumberToTextPlacesThePointAfterTheSign)
{
    const auto neg = [](int32_t v) { return static_cast<uint32_t>(v); };
    // "%ld" of -5 is "-5", and 2 decimals put the point and a zero after the sign, "-0.05"; in
    // width 4 that zero gives way. "%.37d" of -1 is 38 characters, and 37 decimals make "-0." plus
    // 37 digits, 40 characters, which fit width 39 once the zero goes. In the last row 30 decimals
    // would need 51 characters; 18 blanks, "-." and 19 zeros are kept, 39 in all.
    CheckFormats({
        {"-5, 2 decimals", 1, neg(-5), "%ld", 2, 10, "-0.05", true},
        {"-5, 1 decimal", 1, neg(-5), "%ld", 1, 10, "-0.5", true},
        {"-5, 3 decimals", 1, neg(-5), "%ld", 3, 10, "-0.005", true},
        {"as many digits as decimals", 1, neg(-123), "%ld", 3, 10, "-0.123", true},
        {"one digit more than decimals", 1, neg(-1234), "%ld", 3, 10, "-1.234", true},
        {"INT seen signed", 0, 0xFFFB, "%hd", 2, 10, "-0.05", true},
        {"plus sign", 1, 5, "%+d", 2, 10, "+0.05", true},
        {"padding blanks stay in front", 1, neg(-5), "%5d", 1, 10, "   -0.5", true},
        {"REAL", 2, Bits(-4.0f), "%.0f", 1, 10, "-0.4", true},
        {"the zero after the sign gives way", 1, neg(-5), "%ld", 2, 4, "-.05", true},
        {"two over the width is cut", 1, neg(-5), "%ld", 2, 3, "-0.", false},
        {"the longest fits without its zero", 1, neg(-1), "%.37d", 37, 39, "-." + std::string(36, '0') + "1", true},
        {"a point past the work buffer is cut", 1, neg(-5), "%20d", 30, 39,
         std::string(18, ' ') + "-." + std::string(19, '0'), false},
    });
}

TEST_F(LadderStringNum, NumberToTextFormatsEachKindWithItsConversion)
{
    // Kind 0 passes R20 as an unsigned 16-bit value, so %d of 0xFFFF prints 65535, and length
    // modifiers narrow it: %hhu of 0x1234 prints 52 (0x34). Kind 1 passes R20 and R21 low word
    // first, and kind 2 the REAL; decimals apply to a REAL's printed digits too, so "42" becomes
    // "4.2".
    CheckFormats({
        {"kind 0 is unsigned", 0, 0xFFFF, "%d", 0, 10, "65535", true},
        {"kind 0 as a signed INT", 0, 0xFFFF, "%hd", 0, 10, "-1", true},
        {"kind 0 as a byte", 0, 0x1234, "%hhu", 0, 10, "52", true},
        {"kind 0 in hex", 0, 0xBEEF, "%04x", 0, 10, "beef", true},
        {"kind 0 in octal", 0, 8, "%#o", 0, 10, "010", true},
        {"kind 1 low word first", 1, 0x12345678, "%d", 0, 10, "305419896", true},
        {"kind 1 signed", 1, 0xFFFFFFFF, "%ld", 0, 10, "-1", true},
        {"kind 1 unsigned", 1, 0xFFFFFFFF, "%lu", 0, 10, "4294967295", true},
        {"kind 1 as INT", 1, 0x0001FFFF, "%hi", 0, 10, "-1", true},
        {"kind 1 in upper hex", 1, 0xDEADBEEF, "%X", 0, 10, "DEADBEEF", true},
        {"flags", 1, 42, "%-+5d|", 0, 10, "+42  |", true},
        {"kind 2 fixed", 2, Bits(1.5f), "%.2f", 0, 10, "1.50", true},
        {"kind 2 as double", 2, Bits(0.1f), "%.9lf", 0, 20, "0.100000001", true},
        {"kind 2 exponent", 2, Bits(-1234.5f), "%.3E", 0, 20, "-1.234E+03", true},
        {"kind 2 general", 2, Bits(0.0001f), "%g", 0, 20, "0.0001", true},
        {"kind 2 with decimals", 2, Bits(42.0f), "%.0f", 1, 10, "4.2", true},
        {"text around the value", 0, 21, "T=%d C", 0, 10, "T=21 C", true},
        {"percent signs as text", 0, 50, "%%%d%%", 0, 10, "%50%", true},
        {"nineteen characters of format", 0, 1, "abcdefghijklmnop%d", 0, 20, "abcdefghijklmnop1", true},
    });
}

TEST_F(LadderStringNum, NumberToTextCutsWhatTheWorkBufferCannotHold)
{
    // 1e38 in %f is 38 digits and ".000000": the buffer keeps 39 characters and the cut is
    // reported even though the width takes them all.
    const std::string big = "99999996802856924650656260769173209088";
    // A 1 in "%.39d" is 39 characters and fits; one decimal makes 40, so the leading zero gives
    // way, and with width 38 the text is cut to 38 zeros and the flow turns false.
    CheckFormats({
        {"46 characters", 2, Bits(1e38f), "%f", 0, 39, big.substr(0, 38) + "." , false},
        {"39 characters fit", 0, 1, "%.39d", 0, 39, std::string(38, '0') + "1", true},
        {"a point that makes 40 loses the leading zero", 0, 1, "%.39d", 1, 39, std::string(37, '0') + ".1", true},
        {"or is cut when the width is smaller", 0, 1, "%.39d", 1, 38, std::string(38, '0'), false},
    });
}

TEST_F(LadderStringNum, FormatsOutsideTheAcceptedSetAreRefused)
{
    struct Case { const char* what; uint16_t kind; std::string format; uint16_t decimals = 0, width = 10; };
    // Each row must be refused: nothing is written, not even the zero byte, and the flow turns
    // false, which the coil copies into M5.
    const Case cases[] = {
        {"string conversion", 0, "%s"},
        {"count store", 0, "%n"},
        {"pointer", 1, "%p"},
        {"character", 0, "%c"},
        {"hex float", 2, "%a"},
        {"width from the arguments", 0, "%*d"},
        {"precision from the arguments", 2, "%.*f"},
        {"two conversions", 0, "%d%d"},
        {"no conversion", 0, "text"},
        {"empty format", 0, ""},
        {"a lone percent", 0, "%"},
        {"unfinished conversion", 0, "ab%5"},
        {"64-bit integer", 1, "%lld"},
        {"size_t", 1, "%zu"},
        {"intmax", 1, "%jd"},
        {"long double", 2, "%Lf"},
        {"short REAL", 2, "%hf"},
        {"integer conversion of a REAL", 2, "%d"},
        {"REAL conversion of an integer", 1, "%f"},
        {"REAL conversion of a register", 0, "%e"},
        {"width of 40", 0, "%40d"},
        {"precision of 40", 2, "%.40f"},
        {"huge width", 0, "%99999999999d"},
        {"width after zero flags", 0, "%00000000000000041d"},
        {"positional argument", 0, "%1$d"},
        {"no zero byte in 20 bytes", 0, "%d                  x"},
        {"kind 3", 3, "%d"},
        {"kind 0xFFFF", 0xFFFF, "%d"},
        {"width word 40", 0, "%d", 0, 40},
        {"decimals word 38", 0, "%d", 38, 39},
        {"decimals word 0xFFFF", 0, "%d", 0xFFFF, 10},
    };
    for (const Case& c : cases) {
        std::memset(RBytes(200), '#', 48);
        SetRDword(20, Bits(1.0f));
        std::string f = c.format;
        // A format over 20 bytes is cut to what the field holds.
        if (f.size() > 20)
            f.resize(20);
        const Words prog = Prog({{ON, NUM_TO_STR, RB(200), RW(20), c.kind, c.decimals, c.width}, Format(f),
                                {COIL, M(5), END}});
        // M5 starts set, so a refusal must clear it.
        SetM(5, true);
        ASSERT_EQ(Scan(prog), -1) << c.what;
        EXPECT_FALSE(MBit(5)) << c.what;
        EXPECT_EQ(GetText(200, 48), std::string(48, '#')) << c.what << ": nothing written";
    }
}

TEST_F(LadderStringNum, AnInvalidRealIsReportedWithoutWriting)
{
    // Each has an exponent of all ones: infinities and NaNs, with and without the sign bit.
    for (uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0x7F800001u, 0xFFFFFFFFu}) {
        std::memset(RBytes(200), '#', 8);
        SetRDword(20, bits);
        SetM(5, true);
        ASSERT_EQ(Scan(Prog({{ON, NUM_TO_STR, RB(200), RW(20), 2, 0, 10}, Format("%f"), {COIL, M(5), END}})), -1);
        EXPECT_FALSE(MBit(5)) << std::hex << bits;
        EXPECT_EQ(GetText(200, 8), "########") << std::hex << bits;
    }
    // The largest finite REAL is valid: the exponent is not all ones.
    SetRDword(20, 0x7F7FFFFF);
    SetM(5, false);
    ASSERT_EQ(Scan(Prog({{ON, NUM_TO_STR, RB(200), RW(20), 2, 0, 20}, Format("%.3e"), {COIL, M(5), END}})), -1);
    EXPECT_TRUE(MBit(5));
    // The ten bytes include the zero byte after "3.403e+38".
    EXPECT_EQ(GetText(200, 10), std::string("3.403e+38\0", 10));
}

TEST_F(LadderStringNum, NumberToTextWithoutAPowerFlowStillRuns)
{
    SetR(20, 77);
    // Width 1 still writes "7" and its zero byte with no flow on the stack.
    EXPECT_EQ(Scan(Prog({{NUM_TO_STR, RB(200), RW(20), 0, 0, 1}, Format("%d"), {END}})), -1);
    EXPECT_EQ(GetText(200, 2), std::string("7\0", 2));
    // A refused format with no flow on the stack leaves the stack empty and does not push a
    // result.
    EXPECT_EQ(Scan(Prog({{NUM_TO_STR, RB(200), RW(20), 0, 0, 5}, Format("%s"), {END}})), -1);
    EXPECT_EQ(l_stack_index, 0);
}

// ---------------------------------------------------------------- the end of the image

class LadderStringImageEnd : public LadderStringTest {
protected:
    void SetUp() override
    {
        LadderStringTest::SetUp();
        RegTokLen_16b = 0;  // 32-bit references reach every byte of the image
    }
    // Index of the image's last byte.
    static constexpr uint32_t LAST = PLC_REG_SIZE - 1;
};

TEST_F(LadderStringImageEnd, StringsWithoutAZeroByteEndAtTheLastByte)
{
    // "123" ends on the last byte with no zero byte after it: its length is 3, and from the last
    // byte alone it is 1.
    std::memcpy(plc_reg + LAST - 2, "123", 3);
    EXPECT_EQ(Scan(Prog({{STR_LEN}, Ref32Byte(R_BYTE0), Ref32Byte(LAST - 2), {END}})), -1);
    EXPECT_EQ(RReg(1), 3);
    EXPECT_EQ(Scan(Prog({{STR_LEN}, Ref32Byte(R_BYTE0), Ref32Byte(LAST), {END}})), -1);
    EXPECT_EQ(RReg(1), 1);

    // Kind 0 writes R1 only and kind 1 both R1 and R2; R2 was cleared, so both read back 123.
    for (uint16_t kind : {0, 1}) {
        SetRDword(1, 0);
        EXPECT_EQ(Scan(Prog({{STR_TO_NUM}, Ref32Byte(R_BYTE0), Ref32Byte(LAST - 2), {kind, END}})), -1);
        EXPECT_EQ(RDword(1), 123u) << kind;
    }
    std::memcpy(plc_reg + LAST - 4, " -2.5", 5);
    EXPECT_EQ(Scan(Prog({{STR_TO_NUM}, Ref32Byte(R_BYTE0), Ref32Byte(LAST - 4), {2, END}})), -1);
    EXPECT_EQ(RDword(1), Bits(-2.5f));
    // 200 blanks up to the end with no digit give a REAL 0.
    std::memset(plc_reg + LAST - 199, ' ', 200);
    EXPECT_EQ(Scan(Prog({{STR_TO_NUM}, Ref32Byte(R_BYTE0), Ref32Byte(LAST - 199), {2, END}})), -1);
    EXPECT_EQ(RDword(1), Bits(0.0f));
}

TEST_F(LadderStringImageEnd, CountsThatLeaveTheImageStopBeforeTouchingIt)
{
    // WXYZ fills the last four bytes and abcde the start of the R region; each stop must leave
    // both unchanged.
    std::memcpy(plc_reg + LAST - 3, "WXYZ", 4);
    PutText(0, "abcde");
    // Each stops just past the operand that names the bad range: what follows is not read.
    struct Case { const char* what; Words prog; int32_t at; };
    // Positions count from the M(1) contact at 0: the opcode is 1, the count 2, the first
    // reference 3 and 4, the second 5 and 6, so 5 and 7 lie just past the reference whose range
    // leaves the image. STR_TO_NUM has no count, so its kind word is at 6 and it stops at 7, since
    // a DINT needs four bytes and LAST - 1 leaves two; STR_LEN stops at 6, past its byte
    // reference.
    const Case cases[] = {
        {"copy into the end", Prog({{STR_COPY, 5}, Ref32Byte(LAST - 3), Ref32Byte(R_BYTE0)}), 5},
        {"copy from the end", Prog({{STR_COPY, 5}, Ref32Byte(R_BYTE0), Ref32Byte(LAST - 3)}), 7},
        {"text copy into the end", Prog({{STR_COPY_TEXT, 5}, Ref32Byte(LAST - 3)}), 5},
        {"compare at the end", Prog({{STR_EQ, 5}, Ref32Byte(LAST - 3), Ref32Byte(R_BYTE0)}), 5},
        {"text compare at the end", Prog({{STR_EQ_TEXT, 5}, Ref32Byte(LAST - 3)}), 5},
        {"DINT into the last word", Prog({{STR_TO_NUM}, Ref32Byte(LAST - 1), Ref32Byte(R_BYTE0), {1}}), 7},
        {"byte past the image", Prog({{STR_LEN}, Ref32Byte(R_BYTE0), Ref32Byte(PLC_REG_SIZE)}), 6},
    };
    for (const Case& c : cases) {
        // The text words and END after each instruction are never reached, since every case stops
        // first.
        EXPECT_EQ(Scan(Prog({{M(1)}, c.prog, Text("abcde"), {END}})), c.at) << c.what;
        EXPECT_EQ(std::memcmp(plc_reg + LAST - 3, "WXYZ", 4), 0) << c.what;
        EXPECT_EQ(GetText(0, 5), "abcde") << c.what;
    }
}

}  // namespace
