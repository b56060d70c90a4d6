// Block, string, text, clock and CAN global-data instructions through register-image addresses,
// run as whole programs so that the words each one consumes and its stop positions are checked.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_move.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Scan;
using laddertest::operator+;

// Runs small ladder programs through Scan and checks what block moves and fills, string copies and
// compares, number and text conversions, the clock set and the CAN global-data get and put leave
// in plc_reg, on the power-flow stack and in the returned position. SetUp clears RegTokLen_16b, so
// each reference is two words. The D and S references name the pairs PD and PS, and the
// instruction works on the bytes at the address each pair holds, which Point sets. Scan returns -1
// when the program reaches END; otherwise the tests expect the word position just past the stopped
// instruction's operands. The ON and OFF contacts push a true or a false flow ahead of the
// instructions that read or report one.
constexpr uint16_t MOVE_BLOCK = 505, FILL = 506, FILL_IMM = 507, MOVE_DWORD = 508, MOVE_IMM_DWORD = 509,
                   STR_COPY = 511, STR_APPEND = 512, STR_EQ = 513, STR_CMP_A = 514, STR_CMP_B = 515,
                   STR_TO_NUM = 516, NUM_TO_TEXT = 517, NUM_TO_STR = 518, TEXT_TO_NUM = 519, CLOCK_SET = 520,
                   NET_GET = 521, NET_PUT = 522, END = 9;

// SetUp writes 1 here, so the bit ON names is set, while OFF names bit 0 of the next byte, which
// stays zero; byte FLAG_BYTE + 2 is the force flag of the CAN put.
constexpr uint32_t FLAG_BYTE = 6000;
// Bit references count eight per byte from 1024, so ON is bit 0 of FLAG_BYTE.
constexpr uint16_t ON = 1024 + 8 * FLAG_BYTE, OFF = 1024 + 8 * (FLAG_BYTE + 1);
// Highest valid byte index, the edge that the span and string tests probe.
constexpr uint32_t LAST_BYTE = PLC_REG_SIZE - 1;

// Address pairs D, S (and A, B) of the tests.
constexpr uint32_t PD = 2000, PS = 2002;

// Splits a 32-bit reference into two program words, low word first.
Words Ref32(uint32_t r) { return {static_cast<uint16_t>(r), static_cast<uint16_t>(r >> 16)}; }
// A word reference counts sixteen bits per word from 1024: W(2000) is 1024 + 32000 = 33024, which
// fits the low word and leaves the high word 0.
Words W(uint32_t word) { return Ref32(1024 + 16 * word); }

// The ten-word inline format.
Words Format(const char* f)
{
    // Zero-initialised, so a shorter format is padded with zero bytes, while one of 20 or more
    // bytes is cut at 20 and has no zero byte.
    char bytes[20] = {};
    std::memcpy(bytes, f, std::min(std::strlen(f), sizeof bytes));
    Words w;
    // Two bytes per word, the first in the low byte: "%d" becomes 0x6425 followed by nine zero
    // words.
    for (int i = 0; i < 20; i += 2)
        w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
    return w;
}

// The instructions read this dword as the address of their bytes.
void Point(uint32_t pair, uint32_t addr) { Img_SetDword(pair, addr); }
// Lays out a string as the string instructions read it: the maximum byte, the current length byte,
// then the characters with no zero byte after them.
void PutStr(uint32_t at, uint8_t max, const std::string& s)
{
    plc_reg[at] = max;
    plc_reg[at + 1] = static_cast<uint8_t>(s.size());
    std::memcpy(plc_reg + at + 2, s.data(), s.size());
}
// Reads exactly as many characters as the length byte states.
std::string GetStr(uint32_t at) { return std::string(reinterpret_cast<const char*>(plc_reg + at + 2), plc_reg[at + 1]); }
// Reads up to the first zero byte, the form the text instructions write.
std::string Text(uint32_t at) { return reinterpret_cast<const char*>(plc_reg + at); }

// 400 bytes apart, so what a test places at one never reaches the other.
constexpr uint32_t DA = 10000, SA = 10400;  // the bytes the addresses point at

// Clears the image and the shadow image old_reg before each test, and puts back the CAN services a
// test replaces.
class LadderBlock : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        std::memset(old_reg, 0, PLC_REG_SIZE);
        // Zero selects 32-bit references, which matches the two words that W and Ref32 produce.
        RegTokLen_16b = 0;
        plc_reg[FLAG_BYTE] = 1;
        // Every test starts with D at DA and S at SA; a test that moves a pointer does so after
        // this.
        Point(PD, DA);
        Point(PS, SA);
        // Tests assign NetLog's functions to logic_net; TearDown restores this copy.
        saved_net = logic_net;
    }
    void TearDown() override
    {
        logic_net = saved_net;
        Board_SetClock(nullptr);
    }
    // The power-flow stack from its bottom to its top entry, as the last scan left it.
    static std::vector<uint8_t> Flows() { return {l_stack, l_stack + l_stack_index}; }
    ScratchRoot root;
    LogicNetServices saved_net {};
};

// ---- Blocks ----

TEST_F(LadderBlock, BlockMoveAscendsByteByByteSoAnOverlapRepeatsTheFirstWord)
{
    // Source words A1B2 and C3D4; D then points at SA + 2, two bytes into the source. An upward
    // byte-by-byte copy of 3 words (6 bytes) reads each source byte after an earlier step has
    // rewritten it, so all four words from SA to SA + 7 end up as A1B2.
    PutLe16(plc_reg + SA, 0xA1B2);
    PutLe16(plc_reg + SA + 2, 0xC3D4);
    Point(PD, SA + 2);
    // The count is a plain word after the two references, not a reference.
    EXPECT_EQ(Scan(Words {MOVE_BLOCK} + W(PD) + W(PS) + 3 + END), -1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(GetLe16(plc_reg + SA + 2 * i), 0xA1B2) << i;

    PutLe16(plc_reg + DA, 0x5555);
    Point(PD, DA);
    EXPECT_EQ(Scan(Words {MOVE_BLOCK} + W(PD) + W(PS) + 0 + END), -1);
    EXPECT_EQ(GetLe16(plc_reg + DA), 0x5555) << "a count of 0 copies nothing";
}

TEST_F(LadderBlock, FillsAndDoublewordMoves)
{
    // FILL repeats the low word 0x3344 of S three times from DA, so the third copy is at DA + 4
    // and DA + 6 stays 0.
    PutLe32(plc_reg + SA, 0x11223344);
    EXPECT_EQ(Scan(Words {FILL} + W(PD) + W(PS) + 3 + END), -1);
    EXPECT_EQ(GetLe16(plc_reg + DA + 4), 0x3344);
    EXPECT_EQ(GetLe16(plc_reg + DA + 6), 0);

    // The immediate form takes the value word in place of S: two copies of 0xBEEF fill DA to DA +
    // 3 and leave the third word of the fill above.
    EXPECT_EQ(Scan(Words {FILL_IMM} + W(PD) + 0xBEEF + 2 + END), -1);
    EXPECT_EQ(GetLe32(plc_reg + DA), 0xBEEFBEEFu);
    EXPECT_EQ(GetLe16(plc_reg + DA + 4), 0x3344);

    Point(PD, DA + 1);  // no alignment needed
    EXPECT_EQ(Scan(Words {MOVE_DWORD} + W(PD) + W(PS) + END), -1);
    EXPECT_EQ(GetLe32(plc_reg + DA + 1), 0x11223344u);
    // The immediate dword gives its low word first: 0x7788 then 0x5566 make 0x55667788.
    EXPECT_EQ(Scan(Words {MOVE_IMM_DWORD} + W(PD) + 0x7788 + 0x5566 + END), -1);
    EXPECT_EQ(GetLe32(plc_reg + DA + 1), 0x55667788u);
}

// The destination's span decides: its last byte may be the image's last, one more stops.
TEST_F(LadderBlock, BlockSpansAtTheEndOfTheImage)
{
    // inside means the scan reaches END; otherwise it must stop just past the operands, at the
    // size of body. Each pair of rows gives the last start that fits and the first that does not:
    // one word at LAST_BYTE - 1 ends on the last byte, two words need the four bytes from
    // LAST_BYTE - 3, and 0xFFFFFFFE plus four bytes passes 32 bits.
    struct Case {
        const char* name;
        Words body;
        uint32_t dst;
        bool inside;
    } cases[] = {
        {"move 1 word", Words {MOVE_BLOCK} + W(PD) + W(PS) + 1, LAST_BYTE - 1, true},
        {"move 1 word past", Words {MOVE_BLOCK} + W(PD) + W(PS) + 1, LAST_BYTE, false},
        {"move 0 words at the last byte", Words {MOVE_BLOCK} + W(PD) + W(PS) + 0, LAST_BYTE, true},
        {"move 0 words one past", Words {MOVE_BLOCK} + W(PD) + W(PS) + 0, PLC_REG_SIZE, false},
        {"fill", Words {FILL_IMM} + W(PD) + 7 + 2, LAST_BYTE - 3, true},
        {"fill past", Words {FILL_IMM} + W(PD) + 7 + 2, LAST_BYTE - 2, false},
        {"dword", Words {MOVE_IMM_DWORD} + W(PD) + 1 + 2, LAST_BYTE - 3, true},
        {"dword past", Words {MOVE_IMM_DWORD} + W(PD) + 1 + 2, LAST_BYTE - 2, false},
        {"huge address", Words {MOVE_IMM_DWORD} + W(PD) + 1 + 2, 0xFFFFFFFEu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only D moves, and S stays at SA, so any stop comes from the destination span.
        Point(PD, c.dst);
        EXPECT_EQ(Scan(c.body + END), c.inside ? -1 : static_cast<int32_t>(c.body.size()));
    }
}

// ---- Strings ----

TEST_F(LadderBlock, StringCopyAndAppendKeepToTheDestinationsMaximum)
{
    // Each row writes D with dst_max and dst and S with a maximum of 20, then checks the result,
    // the unchanged maximum byte and the byte just past the new length.
    struct Case {
        const char* name;
        uint16_t op;
        uint8_t dst_max;
        std::string dst, src, result;
    } cases[] = {
        {"copy cut to the maximum", STR_COPY, 4, "xy", "0123456789", "0123"},
        {"copy shorter", STR_COPY, 8, "abcdefg", "AB", "AB"},
        {"copy empty", STR_COPY, 8, "abc", "", ""},
        {"append within room", STR_APPEND, 8, "ab", "cd", "abcd"},
        {"append cut", STR_APPEND, 5, "abc", "defg", "abcde"},
        {"append to a full string", STR_APPEND, 3, "abc", "d", "abc"},
        {"append to a length above the maximum", STR_APPEND, 2, "abc", "d", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cleared bytes let the check after the scan tell an old character from a written one:
        // copying "AB" over "abcdefg" must leave 'c' at DA + 4, while after a longer result that
        // byte is zero.
        std::memset(plc_reg + DA, 0, 32);
        PutStr(DA, c.dst_max, c.dst);
        PutStr(SA, 20, c.src);
        EXPECT_EQ(Scan(Words {c.op} + W(PD) + W(PS) + END), -1);
        EXPECT_EQ(GetStr(DA), c.result);
        EXPECT_EQ(plc_reg[DA], c.dst_max);
        EXPECT_EQ(plc_reg[DA + 2 + c.result.size()], c.dst.size() > c.result.size() ? c.dst[c.result.size()] : 0)
            << "nothing past the new length";
    }
}

TEST_F(LadderBlock, StringComparesDecideOnThePrefixThenTheLengths)
{
    // STR_EQ gives 1 only for equal strings. STR_CMP_A gives 0xFF when a byte within the shorter
    // length differs, otherwise 1 for a longer a and 0 for an equal or shorter one. STR_CMP_B
    // gives 1 for a longer a and 0 for a shorter one, and for equal lengths 1 when a is equal or
    // greater at its first differing byte, compared unsigned.
    struct Case {
        std::string a, b;
        uint8_t eq, cmp_a, cmp_b;
    } cases[] = {
        {"AB", "AB", 1, 0, 1},
        {"AB", "ABC", 0, 0, 0},
        {"ABC", "AB", 0, 1, 1},
        {"AC", "AB", 0, 0xFF, 1},
        {"AA", "AB", 0, 0xFF, 0},
        {"AC", "ABC", 0, 0xFF, 0},
        {"\xF0", "\x10", 0, 0xFF, 1},  // unsigned bytes
        {"", "", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        PutStr(DA, 10, c.a);
        PutStr(SA, 10, c.b);
        for (auto [op, want] : {std::pair {STR_EQ, c.eq}, {STR_CMP_A, c.cmp_a}, {STR_CMP_B, c.cmp_b}}) {
            // OFF and ON push a false and a true flow; the compare replaces the top, and the 0
            // left below shows it touches nothing else.
            EXPECT_EQ(Scan(Words {OFF, ON, op} + W(PD) + W(PS) + END), -1);
            EXPECT_EQ(Flows(), (std::vector<uint8_t> {0, want})) << "op " << op;
        }
    }
}

// A string whose stated characters run past the image stops the program.
TEST_F(LadderBlock, StringCharactersPastTheImageStop)
{
    // Maximum byte, length byte and three characters from LAST_BYTE - 4 end exactly on the last
    // byte.
    Point(PS, LAST_BYTE - 4);
    PutStr(LAST_BYTE - 4, 10, "abc");  // ends at the last byte
    PutStr(DA, 10, "");
    const Words body = Words {STR_COPY} + W(PD) + W(PS);
    EXPECT_EQ(Scan(body + END), -1);
    EXPECT_EQ(GetStr(DA), "abc");
    plc_reg[LAST_BYTE - 3] = 4;  // one character more than the image holds
    // The stop lies just past the two references, so END is never reached.
    EXPECT_EQ(Scan(body + END), static_cast<int32_t>(body.size()));
    Point(PS, LAST_BYTE);  // the length byte itself would lie past the image
    EXPECT_EQ(Scan(body + END), static_cast<int32_t>(body.size()));
}

// ---- Text to number ----

TEST_F(LadderBlock, TextAndStringToNumber)
{
    // Kinds 0, 1 and 2 write a 16-bit integer, a 32-bit integer and a REAL at D, and kind 3 writes
    // nothing. Leading blanks are skipped and the number ends at the first character that cannot
    // continue it. Kind 0 keeps the low half, so 70000 stores 0x1170 (4464); kind 1 saturates at
    // the 32-bit limits, and text with no digits stores 0.
    struct Case {
        const char* text;
        uint16_t kind;
        uint32_t stored;  // bytes at D, 0xCCCCCCCC when nothing is stored
    } cases[] = {
        {"  -123xyz", 0, 0xCCCCFF85},
        {"70000", 0, 0xCCCC1170},
        {"+99999999999", 1, 0x7FFFFFFF},
        {"-2147483648", 1, 0x80000000},
        {"2.5e1", 2, std::bit_cast<uint32_t>(25.0f)},
        {"1e39", 2, std::bit_cast<uint32_t>(INFINITY)},
        {"abc", 1, 0},
        {"12", 3, 0xCCCCCCCC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " kind " << c.kind);
        // Both instructions get the same text, STR_TO_NUM as a length-counted string and
        // TEXT_TO_NUM as zero-ended text.
        for (uint16_t op : {STR_TO_NUM, TEXT_TO_NUM}) {
            // 0xCC in all four bytes shows how many of them each kind writes.
            std::memset(plc_reg + DA, 0xCC, 4);
            std::memset(plc_reg + SA, 0, 40);
            if (op == STR_TO_NUM) {
                PutStr(SA, 30, c.text);
                plc_reg[SA + 2 + std::strlen(c.text)] = '7';  // the length ends it, not a zero byte
            } else {
                std::strcpy(reinterpret_cast<char*>(plc_reg + SA), c.text);
            }
            EXPECT_EQ(Scan(Words {op} + W(PD) + W(PS) + c.kind + END), -1) << "op " << op;
            EXPECT_EQ(GetLe32(plc_reg + DA), c.stored) << "op " << op;
        }
    }
}

// Text without a zero byte ends at the image's last byte.
TEST_F(LadderBlock, TextToNumberAtTheLastByte)
{
    // "42" on the last two bytes with no zero byte after it is read as 42.
    Point(PS, LAST_BYTE - 1);
    plc_reg[LAST_BYTE - 1] = '4';
    plc_reg[LAST_BYTE] = '2';
    const Words body = Words {TEXT_TO_NUM} + W(PD) + W(PS) + 0;
    EXPECT_EQ(Scan(body + END), -1);
    EXPECT_EQ(GetLe16(plc_reg + DA), 42);
    // An S address one past the last byte stops the program just past the kind word.
    Point(PS, PLC_REG_SIZE);
    EXPECT_EQ(Scan(body + END), static_cast<int32_t>(body.size()));
}

// ---- Number to text ----

struct TextCase {
    const char* name;
    uint16_t kind;
    // The bits placed at S: the low 16 count for kind 0, all 32 for kinds 1 and 2.
    uint32_t raw;
    // decimals is the number of digits placed after an inserted point; max is the most characters
    // kept.
    uint16_t decimals, max;
    const char* format;
    const char* text;  // nullptr: nothing written
    // Expected top of the power stack afterwards: 0xFF for true, 0 for false.
    bool flow;
};

TEST_F(LadderBlock, NumberToTextPlacesTheDecimalsAndReportsCuts)
{
    const std::string longest = "-0.0" + std::string(25, '0') + "1";           // 30 characters
    const std::string cut = std::string(18, ' ') + "-." + std::string(9, '0');  // its zero given way
    // 1234 with 2 decimals is "12.34", five characters; with a maximum of 4 there is no zero to
    // drop, so it is cut to "12.3" and the flow turns false. 5 with 2 decimals is "0.05", and a
    // maximum of 3 drops the zero before the point. In the cut row, 18 blanks, the sign, the point
    // and nine zeros make 29 characters, and the cut is reported even though the maximum is 29.
    const TextCase cases[] = {
        {"cut to the maximum", 0, 1234, 2, 4, "%d", "12.3", false},
        {"leading zero gives way", 0, 5, 2, 3, "%d", ".05", true},
        {"fits", 0, 5, 2, 4, "%d", "0.05", true},
        {"16-bit value is unsigned", 0, 0xFFFF, 0, 10, "%d", "65535", true},
        {"32-bit signed", 1, 0xFFFFFFFE, 1, 10, "%d", "-0.2", true},
        {"the point goes after the sign", 1, 0xFFFFFFFB, 2, 10, "%d", "-0.05", true},
        {"16-bit value seen signed", 0, 0xFFFB, 1, 10, "%hd", "-0.5", true},
        {"sign before the whole digits", 1, static_cast<uint32_t>(-1234), 2, 10, "%d", "-12.34", true},
        {"the zero after the sign gives way", 1, 0xFFFFFFFB, 2, 4, "%d", "-.05", true},
        {"padding blanks stay in front", 1, 0xFFFFFFFB, 1, 10, "%4d", "  -0.5", true},
        {"a point that fills the work buffer", 1, 0xFFFFFFFF, 27, 40, "%.26d", longest.c_str(), true},
        {"a point past the work buffer is cut", 1, 0xFFFFFFFB, 27, 29, "%20d", cut.c_str(), false},
        {"literal text kept", 1, 42, 0, 12, "T=%04x%%", "T=002a%", true},
        {"REAL with its format, no decimals added", 2, std::bit_cast<uint32_t>(2.5f), 3, 10, "%.2f", "2.50", true},
        {"NaN", 2, 0x7FC00000, 0, 10, "%f", nullptr, false},
        {"infinity", 2, 0x7F800000, 0, 10, "%f", nullptr, false},
        {"string conversion refused", 1, 42, 0, 10, "%s", nullptr, false},
        {"two conversions refused", 1, 42, 0, 10, "%d%d", nullptr, false},
        {"width beyond the buffer refused", 1, 42, 0, 10, "%30d", nullptr, false},
        {"REAL format for an integer refused", 1, 42, 0, 10, "%f", nullptr, false},
        {"unknown kind", 3, 42, 0, 10, "%d", nullptr, false},
        {"text longer than the buffer", 2, std::bit_cast<uint32_t>(3e38f), 0, 40, "%.1f",
         "30000000054977557577780399428", false}  // the 29 characters the buffer holds,
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 0xCC left at DA shows a refusal, which writes nothing.
        std::memset(plc_reg + DA, 0xCC, 64);
        PutLe32(plc_reg + SA, c.raw);
        // Operand order: D, S, kind, decimals, maximum, then the ten format words.
        EXPECT_EQ(Scan(Words {OFF, ON, NUM_TO_TEXT} + W(PD) + W(PS) + c.kind + c.decimals + c.max + Format(c.format) + END),
                  -1);
        EXPECT_EQ(Flows(), (std::vector<uint8_t> {0, static_cast<uint8_t>(c.flow ? 0xFF : 0)}));
        if (c.text)
            EXPECT_EQ(Text(DA), c.text);
        else
            EXPECT_EQ(plc_reg[DA], 0xCC);
    }
}

TEST_F(LadderBlock, NumberToStringWritesTheLengthBytes)
{
    // The decimals word is 0xFFFF in every row. Kind 0 formats only the low half of 123456, 57920,
    // and a maximum of 3 keeps "579" with a true flow: this instruction does not report the cut.
    const TextCase cases[] = {
        {"fits", 1, 0xFFFFFF85, 0, 10, "%d", "-123", true},
        {"cut silently", 0, 123456, 0, 3, "%u", "579", true},  // 123456 & 0xFFFF = 57920
        {"NaN", 2, 0xFFC00000, 0, 10, "%g", nullptr, false},
        {"unknown kind", 9, 1, 0, 10, "%d", nullptr, false},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(plc_reg + DA, 0xCC, 64);
        PutLe32(plc_reg + SA, c.raw);
        EXPECT_EQ(Scan(Words {OFF, ON, NUM_TO_STR} + W(PD) + W(PS) + c.kind + 0xFFFF + c.max + Format(c.format) + END),
                  -1);
        EXPECT_EQ(Flows(), (std::vector<uint8_t> {0, static_cast<uint8_t>(c.flow ? 0xFF : 0)}));
        if (c.text) {
            // The maximum byte takes the maximum word.
            EXPECT_EQ(plc_reg[DA], c.max);
            EXPECT_EQ(GetStr(DA), c.text);
        } else {
            EXPECT_EQ(plc_reg[DA], 0xCC);
        }
    }
}

// A maximum above 255 cannot be stated by the length byte: it is held to 255.
TEST_F(LadderBlock, NumberToStringWideTextAndLargeMaximum)
{
    // 7 in "%0257d" is 257 characters, and 300 does not fit a length byte, so the maximum and the
    // length byte both hold 255; the 255th character is still a padding '0'.
    PutLe32(plc_reg + SA, 7);
    EXPECT_EQ(Scan(Words {NUM_TO_STR} + W(PD) + W(PS) + 1 + 0 + 300 + Format("%0257d") + END), -1);
    EXPECT_EQ(plc_reg[DA], 255);
    EXPECT_EQ(plc_reg[DA + 1], 255);
    EXPECT_EQ(plc_reg[DA + 2 + 254], '0');
    EXPECT_EQ(plc_reg[DA + 2 + 255], 0) << "nothing past 255 characters";

    Point(PD, LAST_BYTE - 3);  // 2 length bytes and 2 characters reach the last byte
    const Words body = Words {NUM_TO_STR} + W(PD) + W(PS) + 1 + 0 + 10 + Format("%d");
    PutLe32(plc_reg + SA, 42);
    EXPECT_EQ(Scan(body + END), -1);
    EXPECT_EQ(plc_reg[LAST_BYTE], '2');
    // 420 needs a third character one byte past the image, so the scan stops just past the format
    // words.
    PutLe32(plc_reg + SA, 420);
    EXPECT_EQ(Scan(body + END), static_cast<int32_t>(body.size()));
}

// ---- Clock ----

TEST_F(LadderBlock, ClockSetOnlyWithPowerAndReportsARefusal)
{
    // A false flow leaves the address unused, even one outside the image.
    Point(PD, PLC_REG_SIZE);
    EXPECT_EQ(Scan(Words {OFF, CLOCK_SET} + W(PD) + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});
    const Words body = Words {ON, CLOCK_SET} + W(PD);
    // With a true flow the address is read, and one outside the image stops the program just past
    // the reference.
    EXPECT_EQ(Scan(body + END), static_cast<int32_t>(body.size()));

    Point(PD, DA);
    // Seven words the instruction refuses: the scan still reaches END, and the flow left is false.
    const uint16_t bad_month[7] = {0, 0, 12, 1, 13, 2020, 4};
    std::memcpy(plc_reg + DA, bad_month, sizeof bad_month);
    EXPECT_EQ(Scan(body + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});
}

// ---- CAN global data ----

struct NetLog {
    // Static members, so their values carry over from scan to scan and from test to test.
    static inline int requests, gets, puts, last_count, last_index, last_node;
    // The value every service returns; the tests set 1 or 0.
    static inline int answer;
    static int Req(int node)
    {
        last_node = node;
        ++requests;
        return answer;
    }
    // When answer is nonzero, writes 2 * count bytes counting up from 0x40, so the copy into the
    // image can be recognised.
    static int Get(int node, int index, uint8_t* data, int count)
    {
        last_node = node, last_index = index, last_count = count;
        ++gets;
        if (answer)
            for (int i = 0; i < 2 * count; ++i)
                data[i] = static_cast<uint8_t>(0x40 + i);
        return answer;
    }
    static int Put(int node, int index, const uint8_t*, int count)
    {
        last_node = node, last_index = index, last_count = count;
        ++puts;
        return answer;
    }
};

TEST_F(LadderBlock, NetGetRequestsFirstThenCopiesWhileValid)
{
    // Put fills the first four entries, Get the next two and Req the last two; TearDown restores
    // the previous table.
    logic_net = {NetLog::Put, NetLog::Put, NetLog::Put, NetLog::Put, NetLog::Get, NetLog::Get, NetLog::Req, NetLog::Req};
    NetLog::answer = 1;
    Reg_SetWord(2100, 0x0305);  // the node register: its low byte counts
    // Operands: D, the node as a one-word reference to word 2100, the global word 0x500 + 32 and
    // the count 2; the offset 32 reaches Get as index 2.
    const Words get = Words {NET_GET} + W(PD) + static_cast<uint16_t>(1024 + 16 * 2100) + (0x500 + 32) + 2;
    // First true scan: only the request goes out, the flow stays false and old_reg at DA marks the
    // pending request.
    EXPECT_EQ(Scan(Words {ON} + get + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});
    EXPECT_EQ(NetLog::requests, 1);
    EXPECT_EQ(NetLog::last_node, 5);
    EXPECT_EQ(old_reg[DA], 1);

    // Second scan: Get returns data, the bytes 0x40 to 0x43 land at DA and the flow turns true.
    EXPECT_EQ(Scan(Words {ON} + get + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0xFF});
    EXPECT_EQ(NetLog::last_index, 2);
    EXPECT_EQ(GetLe32(plc_reg + DA), 0x43424140u);

    // A failing Get leaves the flow false.
    NetLog::answer = 0;
    EXPECT_EQ(Scan(Words {ON} + get + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});

    EXPECT_EQ(Scan(Words {OFF} + get + END), -1);
    EXPECT_EQ(old_reg[DA], 0) << "a false flow withdraws the request";

    // An input global cannot be fetched: nothing is requested.
    const int before = NetLog::requests;
    // Node 7 and global word 0x400 give a false flow, and Req is not called.
    EXPECT_EQ(Scan(Words {ON, NET_GET} + W(PD) + 7 + 0x400 + 2 + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});
    EXPECT_EQ(NetLog::requests, before);
}

TEST_F(LadderBlock, NetPutRoutesAndSendsChangesOnly)
{
    logic_net = {NetLog::Put, NetLog::Put, NetLog::Put, NetLog::Put, NetLog::Get, NetLog::Get, NetLog::Req, NetLog::Req};
    NetLog::answer = 1;
    // Force flag, bit 0 of FLAG_BYTE + 2, clear until the third scan.
    constexpr uint16_t F = 1024 + 8 * (FLAG_BYTE + 2);
    // Operands: D, node 9, global word 0xA00 + 48 (index 3), the count word with its high bit set,
    // and the force flag reference.
    const Words put = Words {NET_PUT} + W(PD) + 9 + (0xA00 + 48) + (0x8000 | 2) + F;
    // old_reg is zero at first, so the data counts as changed: Put gets count 2 without the high
    // bit, and the bytes are copied into old_reg.
    PutLe32(plc_reg + DA, 0x12345678);
    EXPECT_EQ(Scan(Words {ON} + put + END), -1);
    EXPECT_EQ(NetLog::last_count, 2) << "changed data is sent";
    EXPECT_EQ(NetLog::last_index, 3);
    EXPECT_EQ(NetLog::last_node, 9);
    EXPECT_EQ(GetLe32(old_reg + DA), 0x12345678u);

    // Same data again: the count word goes to Put as given, 0x8002.
    EXPECT_EQ(Scan(Words {ON} + put + END), -1);
    EXPECT_EQ(NetLog::last_count, 0x8002) << "unchanged data is a check only";

    plc_reg[FLAG_BYTE + 2] = 1;
    EXPECT_EQ(Scan(Words {ON} + put + END), -1);
    EXPECT_EQ(NetLog::last_count, 2) << "the flag forces a send";

    NetLog::answer = 0;
    EXPECT_EQ(Scan(Words {ON} + put + END), -1);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});

    NetLog::answer = 1;
    const int before = NetLog::puts;
    // Each of these global words lies outside the regions the instruction accepts: the flow is
    // false and Put is not called.
    for (uint16_t g : {0x3FF, 0x600, 0x7FF, 0xC00}) {
        SCOPED_TRACE(g);
        EXPECT_EQ(Scan(Words {ON, NET_PUT} + W(PD) + 9 + g + 1 + END), -1);
        EXPECT_EQ(Flows(), std::vector<uint8_t> {0});
    }
    EXPECT_EQ(NetLog::puts, before) << "nothing sent outside the global-data regions";
}

}  // namespace
