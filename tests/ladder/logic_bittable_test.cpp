// Bit in table and 64-bit text, run as programs through LogicUpdate: the bit-in-table record is
// eight words in either reference mode, the text instruction takes references in the program's
// mode.
#include <cstring>
#include <initializer_list>
#include <string>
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

// Opcode words as these programs place them: 9 ends the scan, 384 heads an eight-word bit-in-table
// record and 400 is the 64-bit text instruction.
constexpr uint16_t END = 9, BIT_IN_TABLE = 384, U64_TO_TEXT = 400;
constexpr uint16_t ON = 0x3800, OFF = 0x3801;  // contacts of M1 (kept on) and M2 (kept off)
// Image byte holding M1: contact 0x3800 is bit 0x3800 - 1024 = 13312, which is byte 13312 / 8 =
// 1664, bit 0. SetUp sets it so ON always passes power.
constexpr uint32_t M_BYTE = 1664;
// A true power flow as it sits on the logic stack; a false one is 0.
constexpr uint8_t POWER = 0xFF;

// The operation sits in the low byte of the record's second word. An unknown one, 0 or 4, passes
// power and changes nothing.
constexpr uint8_t SET = 1, CLEAR = 2, TEST = 3;
// The flags sit in that word's high byte. They make the bit number and length come from registers,
// count the length in bytes instead of words, or find the table through an offset register.
constexpr uint8_t BIT_IN_REG = 0x01, LEN_BYTES = 0x02, INDIRECT = 0x04;

// Bit reference of register n and its word index. R(10) = 0x8000 + 144 = 32912, and (32912 - 1024)
// / 16 = 1993 = RW(10), the word the reference addresses.
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t RByte(uint32_t n) { return 2 * RW(n); }  // image byte of R n's low half
// Reference of ESR1 in its window, at 16 references per word. So ESR_FIRST + 16 is ESR2, and
// ESR_FIRST + 0xF00 is word 240, image byte ESR_BYTE + 0x1E0.
constexpr uint32_t ESR_FIRST = 0x10030000;
constexpr uint32_t ESR_BYTE = 2 * 54272;  // image byte of ESR1

// Eight words whatever the reference mode: the opcode, the operation with its flags, then the
// table, bit number and length as 32-bit pairs, low word first.
Words Record(uint8_t op, uint8_t flags, uint32_t table, uint32_t bit, uint32_t length)
{
    return Prog({{BIT_IN_TABLE, static_cast<uint16_t>(op | flags << 8)}, Lo16Hi16(table), Lo16Hi16(bit),
                 Lo16Hi16(length)});
}

// A copy of the whole register image, used to show that a failing record wrote nothing.
std::vector<uint8_t> Image() { return {plc_reg, plc_reg + PLC_REG_SIZE}; }

class LadderBitTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // Zeroed so each test starts from an empty image; only M1 is set again below.
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        RegTokLen_16b = 1;
        NV_EditorFeatures = 0x8000;
        plc_reg[M_BYTE] = 0x01;
    }
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;
};

// Runs one record behind a true power flow; returns the power flow it leaves.
uint8_t RunRecord(const Words& record)
{
    EXPECT_EQ(Scan(Prog({{ON}, record, {END}})), -1);
    const std::vector<uint8_t> l = LStack();
    EXPECT_EQ(l.size(), 1u);
    return l.empty() ? 0xEE : l[0];
}

TEST_F(LadderBitTable, OperationsOnTheNamedBit)
{
    struct Case {
        const char* what;
        uint8_t op, flags;
        uint32_t bit, length;
        uint16_t before, after;  // R10
        uint8_t power;
    };
    // Bits count from 1, and the length is in words unless LEN_BYTES is set. One word holds bits 1
    // to 16, so bit 17 or bit 0 fails. A length of 0x8000 words doubles to 0x10000 bytes, which is
    // 0 in 16 bits, so it fails like length 0.
    const Case cases[] = {
        {"bit 16 of one word is bit 7 of the second byte", SET, 0, 16, 1, 0x0000, 0x8000, POWER},
        {"bit 1 is bit 0 of the first byte", SET, 0, 1, 1, 0x0000, 0x0001, POWER},
        {"set on a set bit", SET, 0, 9, 1, 0x0100, 0x0100, POWER},
        {"clear on a set bit", CLEAR, 0, 9, 1, 0xFFFF, 0xFEFF, POWER},
        {"clear on a clear bit still passes", CLEAR, 0, 9, 1, 0x0000, 0x0000, POWER},
        {"test on a set bit", TEST, 0, 3, 1, 0x0004, 0x0004, POWER},
        {"test on a clear bit", TEST, 0, 3, 1, 0xFFFB, 0xFFFB, 0},
        {"unknown operation passes and changes nothing", 4, 0, 3, 1, 0x0000, 0x0000, POWER},
        {"operation 0", 0, 0, 3, 1, 0x0000, 0x0000, POWER},
        {"bit 17 of one word", SET, 0, 17, 1, 0x0000, 0x0000, 0},
        {"bit 0", SET, 0, 0, 1, 0x0000, 0x0000, 0},
        {"length in bytes: bit 8 of one byte", SET, LEN_BYTES, 8, 1, 0x0000, 0x0080, POWER},
        {"length in bytes: bit 9 of one byte", SET, LEN_BYTES, 9, 1, 0x0000, 0x0000, 0},
        {"length 0", SET, 0, 1, 0, 0x0000, 0x0000, 0},
        {"only the low 16 bits of an immediate bit number", SET, 0, 0x10002, 1, 0x0000, 0x0002, POWER},
        {"a length above the references is an immediate: its low 16 bits", SET, 0, 2, 0x20000001, 0x0000, 0x0002, POWER},
        {"twice 0x8000 words is 0 bytes in 16 bits", SET, 0, 1, 0x8000, 0x0000, 0x0000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reg_SetWord(RW(10), c.before);
        EXPECT_EQ(RunRecord(Record(c.op, c.flags, R(10), c.bit, c.length)), c.power);
        EXPECT_EQ(Reg_Word(RW(10)), c.after);
        // The neighbours on both sides stay zero, so no case writes outside its table.
        EXPECT_EQ(Reg_Word(RW(11)), 0);
        EXPECT_EQ(Reg_Word(RW(9)), 0);
    }
}

TEST_F(LadderBitTable, LengthLimitOf512Bytes)
{
    // 256 words are 512 bytes, the limit. Bit 4096 = 256 * 16 is the top bit of the last word,
    // RW(10) + 255.
    EXPECT_EQ(RunRecord(Record(SET, 0, R(10), 4096, 256)), POWER);
    EXPECT_EQ(Reg_Word(RW(10) + 255), 0x8000);
    EXPECT_EQ(RunRecord(Record(SET, LEN_BYTES, R(10), 4096, 512)), POWER);
    // One word or one byte past the limit fails, and bit 1 is left clear.
    EXPECT_EQ(RunRecord(Record(SET, 0, R(10), 1, 257)), 0);
    EXPECT_EQ(RunRecord(Record(SET, LEN_BYTES, R(10), 1, 513)), 0);
    EXPECT_EQ(Reg_Word(RW(10)), 0);
}

TEST_F(LadderBitTable, BitNumberAndLengthFromRegisters)
{
    Reg_SetWord(RW(20), 2);   // length: 2 words
    Reg_SetWord(RW(21), 32);  // bit number
    // With BIT_IN_REG both values come from the registers. Bit 32 of two words is the top bit of
    // R11, and bit 33 lies past them.
    EXPECT_EQ(RunRecord(Record(SET, BIT_IN_REG, R(10), R(21), R(20))), POWER);
    EXPECT_EQ(Reg_Word(RW(11)), 0x8000);
    Reg_SetWord(RW(21), 33);
    EXPECT_EQ(RunRecord(Record(SET, BIT_IN_REG, R(10), R(21), R(20))), 0);
    // Without the flag the bit number is an immediate even when it looks like a reference.
    EXPECT_EQ(RunRecord(Record(SET, 0, R(10), 32, R(20))), POWER);
    // A length at the register through the ESR window.
    Reg_SetWord(ESR_BYTE / 2 + 1, 3);  // ESR2
    // ESR2 holds 3 words, so bit 48 = 3 * 16 is the top bit of R12.
    Reg_SetWord(RW(21), 48);
    EXPECT_EQ(RunRecord(Record(SET, BIT_IN_REG, R(10), R(21), ESR_FIRST + 16)), POWER);
    EXPECT_EQ(Reg_Word(RW(12)), 0x8000);
}

TEST_F(LadderBitTable, IndirectRegistersHoldOffsetsFromTheirOwnPosition)
{
    // Each dword is a byte offset from its own position: RByte(40) - RByte(30) = 20. The offset
    // from R34 to R20 is -28, stored as its 32-bit wrap.
    Img_SetDword(RW(30), RByte(40) - RByte(30));  // table at R40
    Img_SetDword(RW(32), RByte(50) - RByte(32));  // bit number in R50
    Img_SetDword(RW(34), RByte(20) - RByte(34));  // length in R20, backwards
    Reg_SetWord(RW(50), 3);
    Reg_SetWord(RW(20), 1);
    // R50 gives bit 3 and R20 a length of one word, so bit 3 of R40 is set: 0x0004.
    EXPECT_EQ(RunRecord(Record(SET, INDIRECT | BIT_IN_REG, R(30), R(32), R(34))), POWER);
    EXPECT_EQ(Reg_Word(RW(40)), 0x0004);
    EXPECT_EQ(Reg_Word(RW(30)), RByte(40) - RByte(30));  // the offset itself is not the table

    // An offset out of the image, forwards or by wrapping backwards, fails the instruction.
    const std::vector<uint8_t> before = Image();
    // The offsets are a huge positive, a wrapped negative, one byte before the image and the
    // image's last byte. The last leaves only one of the two bytes a one-word table needs.
    for (uint32_t off : {0x7FFFFFFFu, 0x80000000u, static_cast<uint32_t>(-static_cast<int32_t>(RByte(30)) - 1),
                         PLC_REG_SIZE - RByte(30) - 1}) {
        SCOPED_TRACE(off);
        Img_SetDword(RW(30), off);
        // Taken after the offset is stored, so the comparison sees only what the record itself
        // would have written.
        const std::vector<uint8_t> set = Image();
        EXPECT_EQ(RunRecord(Record(SET, INDIRECT | BIT_IN_REG, R(30), R(32), R(34))), 0);
        EXPECT_EQ(Image(), set);
    }
}

TEST_F(LadderBitTable, ReferencesOutsideTheImageFail)
{
    struct Case {
        const char* what;
        Words record;
    };
    const Case cases[] = {
        {"table below the references", Record(SET, 0, 0x3FF, 1, 1)},
        {"table past the last window", Record(SET, 0, 0x10031000, 1, 1)},
        {"table between the regions and the windows", Record(SET, 0, 0xCC400, 1, 1)},
        {"table in the image past the table limit", Record(SET, 0, ESR_FIRST + 0xF00, 1, 32)},
        {"bit-number register below the references", Record(SET, BIT_IN_REG, R(10), 5, 1)},
        {"bit-number register as a database token", Record(SET, BIT_IN_REG, R(10), 0xC4000001, 1)},
        {"length register at the end of a window", Record(SET, 0, R(10), 1, ESR_FIRST + 0xFF8)},
        {"indirect table at the end of a window", Record(SET, INDIRECT, ESR_FIRST + 0xFF0, 1, 1)},
    };
    // A pattern in ESR, so a stray set or clear there would change the image.
    std::memset(plc_reg + ESR_BYTE, 0x11, 512);
    const std::vector<uint8_t> before = Image();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RunRecord(c.record), 0);
        EXPECT_EQ(Image(), before);
    }

    // The last 31 bytes that fit below the limit: the last bit is bit 7 of ESR's last byte.
    EXPECT_EQ(RunRecord(Record(CLEAR, LEN_BYTES, ESR_FIRST + 0xF00, 248, 31)), POWER);
    // Bit 248 = 31 * 8 is bit 7 of the 31st byte, at offset 30 from the table start 0x1E0.
    EXPECT_EQ(plc_reg[ESR_BYTE + 0x1E0 + 30], 0x11 & 0x7F);
}

TEST_F(LadderBitTable, FalsePowerFlowSkipsTheRecord)
{
    // A record that would fail is not even looked at, and the eight words are passed over.
    ASSERT_EQ(Scan(Prog({{OFF}, Record(SET, 0, 0, 0, 0), {ON, END}})), -1);
    // The OFF entry stays as the record's result and ON pushes POWER after it, so the scan resumed
    // right after the eight words.
    EXPECT_EQ(LStack(), (std::vector<uint8_t>{0, POWER}));
    ASSERT_EQ(Scan(Prog({{OFF}, Record(SET, 0, R(10), 1, 1), {END}})), -1);
    EXPECT_EQ(Reg_Word(RW(10)), 0);
}

TEST_F(LadderBitTable, TheRecordIsEightWordsInBothReferenceModes)
{
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        RegTokLen_16b = mode;
        Reg_SetWord(RW(10), 0);
        // TEST takes the power that SET leaves. Bit 5 is 0x0010 in either mode, so both records
        // were read as eight words.
        ASSERT_EQ(Scan(Prog({{ON}, Record(SET, 0, R(10), 5, 1), Record(TEST, 0, R(10), 5, 1), {OFF, END}})), -1);
        EXPECT_EQ(LStack(), (std::vector<uint8_t>{POWER, 0}));
        EXPECT_EQ(Reg_Word(RW(10)), 0x0010);
    }
}

TEST_F(LadderBitTable, CutRecordsAndMissingPowerFlowStop)
{
    const Words record = Record(SET, 0, R(10), 1, 1);
    // A record missing its last word, and a record with no power flow before it, each stop the
    // scan with 8 instead of reaching END.
    EXPECT_EQ(Scan(Prog({{ON}, Words(record.begin(), record.end() - 1)})), 8);
    EXPECT_EQ(Scan(Prog({record, {END}})), 8);
    EXPECT_EQ(Reg_Word(RW(10)), 0);
}

// ---------------------------------------------------------------- 64-bit text

std::string Text(uint32_t byte) { return reinterpret_cast<const char*>(plc_reg + byte); }

TEST_F(LadderBitTable, U64TextIsPlainDecimal)
{
    struct Case {
        uint64_t value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {4294967295ull, "4294967295"},
        {4294967296ull, "4294967296"},
        {42949672960ull, "42949672960"},
        {10000000000000000000ull, "10000000000000000000"},
        {18446744073709551615ull, "18446744073709551615"},
        {0x00000001'00000000ull + 1234567, "4296201863"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Filled with 0xAA so a write past the terminating NUL shows.
        std::memset(plc_reg + RByte(100), 0xAA, 64);
        // The 64-bit value is held as R1 (the low dword) and R3 (the high dword).
        Img_SetDword(RW(1), static_cast<uint32_t>(c.value));
        Img_SetDword(RW(3), static_cast<uint32_t>(c.value >> 32));
        // The destination reference comes first, then the source. The OFF contact shows the
        // instruction runs without power flow.
        ASSERT_EQ(Scan(Prog({{OFF, U64_TO_TEXT}, Ref(R(100)), Ref(R(1)), {END}})), -1);
        EXPECT_EQ(Text(RByte(100)), c.text);
        const size_t n = std::strlen(c.text) + 1;
        EXPECT_EQ(plc_reg[RByte(100) + n], 0xAA) << "a byte past the NUL was written";
        EXPECT_EQ(LStack(), std::vector<uint8_t>{0});  // runs without power flow, leaves it
    }
}

TEST_F(LadderBitTable, U64TextReferenceForms)
{
    // The destination is the byte of the referenced bit: R100's high byte; operands by escapes.
    Img_SetDword(4032 + 2, 77);
    // The pair 1776, 32 is the escape for reference 0x10000 + 32 = 65568, and (65568 - 1024) / 16
    // = 4034, the dword set above.
    ASSERT_EQ(Scan(Prog({{U64_TO_TEXT}, Ref(R(100) + 8), {1776, 32, END}})), -1);
    EXPECT_EQ(Text(RByte(100) + 1), "77");
    // The pair 1777, 24 is reference 0x20000 + 24 = 131096, which is bit 0 of byte (131096 - 1024)
    // / 8 = 16259 = 16256 + 3.
    ASSERT_EQ(Scan({U64_TO_TEXT, 1777, 24, 1776, 32, END}), -1);
    EXPECT_EQ(Text(16256 + 3), "77");
}

TEST_F(LadderBitTable, U64TextStaysInsideTheImage)
{
    RegTokLen_16b = 0;
    const uint32_t last_word = IMG_WORDS - 1;
    // Bit reference of an image byte's bit 0 in 32-bit mode.
    auto ByteRef = [](uint32_t byte) { return 1024 + 8 * byte; };

    Img_SetDword(RW(1), 0);
    // "0" and its NUL fill the last two bytes exactly.
    ASSERT_EQ(Scan(Prog({{U64_TO_TEXT}, Lo16Hi16(ByteRef(PLC_REG_SIZE - 2)), Lo16Hi16(R(1)), {END}})), -1);
    EXPECT_EQ(Text(PLC_REG_SIZE - 2), "0");

    Img_SetDword(RW(1), 10);
    const std::vector<uint8_t> before = Image();
    // "10" needs three bytes, one more than fit before the image ends, so the scan stops with 5
    // and nothing is written.
    EXPECT_EQ(Scan(Prog({{U64_TO_TEXT}, Lo16Hi16(ByteRef(PLC_REG_SIZE - 2)), Lo16Hi16(R(1)), {END}})), 5);
    EXPECT_EQ(Image(), before);
    // A source whose four words run one past the last word, and a destination below the
    // references, stop with 5 as well.
    EXPECT_EQ(Scan(Prog({{U64_TO_TEXT}, Lo16Hi16(R(100)), Lo16Hi16(1024 + 16 * (last_word - 2)), {END}})), 5);
    EXPECT_EQ(Scan(Prog({{U64_TO_TEXT}, Lo16Hi16(0x3FF), Lo16Hi16(R(1)), {END}})), 5);
    // A source cut to one of its two words, with no END after it, stops with 4.
    EXPECT_EQ(Scan(Prog({{U64_TO_TEXT}, Lo16Hi16(R(100)), {static_cast<uint16_t>(R(1))}})), 4);
    EXPECT_EQ(Image(), before);
}

}  // namespace
