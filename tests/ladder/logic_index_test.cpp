// Indexed access, address-of, pointers, masks and the step branch, run as whole programs so that
// stop positions and the words each instruction consumes are checked with the results.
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
using laddertest::Imm32;
using laddertest::Scan;
using laddertest::operator+;

constexpr uint16_t LD_BIT_IDX = 340, ST_BIT_IDX = 341, LD_BYTE_IDX = 342, ST_BYTE_IDX = 343, LD_WORD_IDX = 344,
                   ST_WORD_IDX = 345, LD_DWORD_IDX = 346, ST_DWORD_IDX = 347, ADDR_OF = 350, LD_BYTE_PTR = 351,
                   LD_WORD_PTR = 352, LD_DWORD_PTR = 353, CONTACT_PTR = 354, ST_BYTE_PTR = 355, ST_WORD_PTR = 356,
                   ST_DWORD_PTR = 357, COIL_PTR = 358, ADDR_OF_IDX = 359, CONTACT_EQ1 = 360, STEP_BRANCH = 361,
                   MASK_TEST_W = 362, MASK_TEST_DW = 363, MASK_COIL_W = 364, MASK_COIL_DW = 365, LD_IMM = 81,
                   LD_IMM_DWORD = 84, END = 9, NOT_INSTRUCTION = 0;

// Contacts of two image bits kept at 1 and 0: they push a true and a false power flow.
constexpr uint32_t FLAG_BYTE = 6000;
constexpr uint16_t ON = 1024 + 8 * FLAG_BYTE, OFF = 1024 + 8 * (FLAG_BYTE + 1);

// Registers of the tests, in the R region.
constexpr uint32_t PAIR = 2000, IDX = 2010, WREG = 2030, MREG = 2040, STATE = 2050;
constexpr uint32_t LAST_BYTE = PLC_REG_SIZE - 1;

// 32-bit references, two words low first.
Words Ref32(uint32_t r) { return {static_cast<uint16_t>(r), static_cast<uint16_t>(r >> 16)}; }
Words W(uint32_t word) { return Ref32(1024 + 16 * word); }
Words B(uint32_t byte) { return Ref32(1024 + 8 * byte); }

void SetDword(uint32_t word, uint32_t v) { Img_SetDword(word, v); }
uint32_t Dword(uint32_t word) { return Img_Dword(word); }

class LadderIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        RegTokLen_16b = 0;
        plc_reg[FLAG_BYTE] = 1;
    }
    void TearDown() override { Board_SetClock(nullptr); }
    // The logic stack after the scan, bottom first.
    static std::vector<uint8_t> Flows() { return {l_stack, l_stack + l_stack_index}; }
    static Words Operands() { return {w_stack, w_stack + w_stack_index}; }
    ScratchRoot root;
};

// ---- Indexed loads ----

struct LoadCase {
    const char* name;
    uint16_t op;
    uint16_t index;
    Words result;      // operand stack after the load (empty for the bit form)
    uint8_t flow;      // the power flow after it (the bit form: the pushed flow)
};

TEST_F(LadderIndex, IndexedLoadsReadTheElementOrPushZeroAndClearThePowerFlow)
{
    constexpr uint32_t BASE = 3500;  // a word; the byte forms start at its first byte
    for (uint32_t i = 0; i < 8; ++i)
        plc_reg[2 * BASE + i] = static_cast<uint8_t>(0x11 * (i + 1));
    const LoadCase cases[] = {
        {"byte 1 is the base", LD_BYTE_IDX, 1, {0x11}, 0xFF},
        {"byte 3", LD_BYTE_IDX, 3, {0x33}, 0xFF},
        {"byte 0", LD_BYTE_IDX, 0, {0}, 0},
        {"word 2", LD_WORD_IDX, 2, {0x4433}, 0xFF},
        {"word 0", LD_WORD_IDX, 0, {0}, 0},
        {"dword 2 steps two words", LD_DWORD_IDX, 2, {0x6655, 0x8877}, 0xFF},
        {"dword 0", LD_DWORD_IDX, 0, {0, 0}, 0},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Words base = c.op == LD_BYTE_IDX ? B(2 * BASE) : W(BASE);
        Reg_SetWord(IDX, c.index);
        EXPECT_EQ(Scan(Words {ON, c.op} + base + W(IDX) + END), -1);
        EXPECT_EQ(Operands(), c.result);
        EXPECT_EQ(Flows(), std::vector<uint8_t> {c.flow});
    }
}

// The last valid index of each size and the one after it; loads must also start at or below
// the first byte of the extended regions.
TEST_F(LadderIndex, IndexedLoadBoundsAndTheLoadCeiling)
{
    struct Case {
        uint16_t op;
        Words base;
        uint16_t index;
        bool valid;
    } cases[] = {
        {LD_WORD_IDX, W(0), 50240, true},
        {LD_WORD_IDX, W(0), 50241, false},
        {LD_DWORD_IDX, W(0), 25120, true},
        {LD_DWORD_IDX, W(0), 25121, false},
        {LD_BYTE_IDX, B(104448 - 9), 10, true},   // starts at byte 104448
        {LD_BYTE_IDX, B(104448 - 9), 11, false},  // starts one past it
        {LD_WORD_IDX, W(52224 - 1), 2, true},
        {LD_WORD_IDX, W(52224 - 1), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " index " << c.index);
        Reg_SetWord(IDX, c.index);
        EXPECT_EQ(Scan(Words {ON, c.op} + c.base + W(IDX) + END), -1);
        EXPECT_EQ(Flows(), std::vector<uint8_t> {static_cast<uint8_t>(c.valid ? 0xFF : 0)});
    }
}

TEST_F(LadderIndex, BitIndexReadsFromTheBaseBitAndIndexZeroPushesFalse)
{
    constexpr uint16_t BASE_BIT = 1024 + 8 * 7000 + 3;  // byte 7000, bit 3
    plc_reg[7000] = 0x08;                              // the base bit
    plc_reg[7001] = 0x01;                              // base + 5
    struct Case {
        uint16_t index;
        uint8_t flow;
    } cases[] = {{1, 0xFF}, {2, 0}, {6, 0xFF}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Reg_SetWord(IDX, c.index);
        // The base is one word even with 32-bit references.
        EXPECT_EQ(Scan(Words {LD_BIT_IDX, BASE_BIT} + W(IDX) + END), -1);
        EXPECT_EQ(Flows(), std::vector<uint8_t> {c.flow});
    }
}

TEST_F(LadderIndex, BitIndexStorePopsItsFlowAndIndexZeroWritesNothing)
{
    constexpr uint16_t BASE_BIT = 1024 + 8 * 7000;
    Reg_SetWord(IDX, 10);
    EXPECT_EQ(Scan(Words {OFF, ON, ST_BIT_IDX, BASE_BIT} + W(IDX) + END), -1);
    EXPECT_EQ(plc_reg[7001], 0x02);
    EXPECT_EQ(Flows(), std::vector<uint8_t> {0});  // only the flow beneath is left

    Reg_SetWord(IDX, 0);
    plc_reg[7000] = 0x01;
    EXPECT_EQ(Scan(Words {OFF, ST_BIT_IDX, BASE_BIT} + W(IDX) + END), -1);
    EXPECT_EQ(plc_reg[7000], 0x01);
    EXPECT_EQ(l_stack_index, 0);
}

// ---- Indexed stores ----

TEST_F(LadderIndex, IndexedStoresWriteThePoppedValueOrClearThePowerFlow)
{
    struct Case {
        const char* name;
        uint16_t op;
        Words base;
        uint16_t index;
        Words push;          // loads that put the value on the operand stack
        uint32_t at;         // byte written
        Words written;       // little-endian words expected there (bytes for the byte form)
        uint8_t flow;
    } cases[] = {
        {"low byte of the slot", ST_BYTE_IDX, B(8000), 3, {LD_IMM, 0xABCD}, 8002, {0xCD}, 0xFF},
        {"word", ST_WORD_IDX, W(4000), 2, {LD_IMM, 0x1234}, 8002, {0x1234}, 0xFF},
        {"dword two words a step", ST_DWORD_IDX, W(4000), 2, {LD_IMM_DWORD, 0x5678, 0x1234}, 8004, {0x5678, 0x1234}, 0xFF},
        {"index 0", ST_WORD_IDX, W(4000), 0, {LD_IMM, 0x1234}, 8000, {0}, 0},
        {"word beyond its bound", ST_WORD_IDX, W(0), 50241, {LD_IMM, 0x1234}, 100480, {0}, 0},
        {"read-only system register", ST_WORD_IDX, W(SR_Word(4)), 1, {LD_IMM, 0x1234}, 2 * SR_Word(4), {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reg_SetWord(IDX, c.index);
        std::memset(plc_reg + 8000, 0, 16);
        EXPECT_EQ(Scan(Words {ON} + c.push + c.op + c.base + W(IDX) + END), -1);
        EXPECT_EQ(w_stack_index, 0) << "the operand is consumed on every path";
        EXPECT_EQ(Flows(), std::vector<uint8_t> {c.flow});
        if (c.op == ST_BYTE_IDX) {
            EXPECT_EQ(plc_reg[c.at], c.written[0]);
        } else {
            for (size_t i = 0; i < c.written.size(); ++i)
                EXPECT_EQ(GetLe16(plc_reg + c.at + 2 * i), c.written[i]);
        }
    }
}

// ---- Short word references ----

// With 32-bit references only the low half of an index reference counts; with 16-bit ones the
// escape words name the registers above the one-word range.
TEST_F(LadderIndex, IndexOperandInBothReferenceModes)
{
    Reg_SetWord(4000, 0x7777);
    Reg_SetWord(4001, 0x8888);
    Reg_SetWord(IDX, 2);
    EXPECT_EQ(Scan(Words {ON, LD_WORD_IDX} + W(4000) + Ref32(0x00050000u + 1024 + 16 * IDX) + END), -1);
    EXPECT_EQ(Operands(), Words {0x8888});

    RegTokLen_16b = 1;
    constexpr uint32_t HIGH_IDX = 8128 + 3;  // 1777 0x0030 names it
    Reg_SetWord(HIGH_IDX, 1);
    Reg_SetWord(100, 0x4242);
    EXPECT_EQ(Scan(Words {ON, LD_WORD_IDX, 1024 + 16 * 100, 1777, 0x0030, END}), -1);
    EXPECT_EQ(Operands(), Words {0x4242});
}

// ---- Addresses and pointers ----

TEST_F(LadderIndex, AddressOfThenPointerLoadReadsTheNamedRegisterBack)
{
    Reg_SetWord(4000, 0xBEEF);
    EXPECT_EQ(Scan(Words {ADDR_OF} + W(PAIR) + B(8000) + 0 + Words {LD_WORD_PTR} + W(PAIR) + 0 + END), -1);
    EXPECT_EQ(Dword(PAIR), 8000u);
    EXPECT_EQ(Operands(), Words {0xBEEF});

    SetDword(IDX, 70000);
    EXPECT_EQ(Scan(Words {ADDR_OF_IDX} + W(PAIR) + B(8000) + W(IDX) + END), -1);
    EXPECT_EQ(Dword(PAIR), 78000u);
}

// Pointer accesses are byte-wise at any alignment, offset added to the held address.
TEST_F(LadderIndex, PointerLoadsAndStoresAtAnOddAddress)
{
    SetDword(PAIR, 9001);
    const uint16_t OFFSET = 2;  // bytes 9003..
    struct Case {
        const char* name;
        Words before;  // what the program pushes first
        uint16_t op;
        Words bytes;   // bytes 9003.. afterwards (stores) or before (loads)
        Words stack;   // operand stack afterwards
        std::vector<uint8_t> flows;
    } cases[] = {
        {"load byte", {}, LD_BYTE_PTR, {0x81, 0x02}, {0x81}, {}},
        {"load word", {}, LD_WORD_PTR, {0x81, 0x02}, {0x0281}, {}},
        {"load dword", {}, LD_DWORD_PTR, {1, 2, 3, 4}, {0x0201, 0x0403}, {}},
        {"contact: bit 0 only", {}, CONTACT_PTR, {0xFE}, {}, {0}},
        {"contact set", {}, CONTACT_PTR, {0x01}, {}, {0xFF}},
        {"store byte", {LD_IMM, 0x1234}, ST_BYTE_PTR, {0x34, 0}, {}, {}},
        {"store word", {LD_IMM, 0x1234}, ST_WORD_PTR, {0x34, 0x12, 0}, {}, {}},
        {"store dword", {LD_IMM_DWORD, 0x5678, 0x1234}, ST_DWORD_PTR, {0x78, 0x56, 0x34, 0x12}, {}, {}},
        {"coil true", {ON}, COIL_PTR, {0xFF, 0}, {}, {}},
        {"coil false", {OFF}, COIL_PTR, {0, 0}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(plc_reg + 9000, 0, 16);
        const bool load = c.op <= CONTACT_PTR;
        if (load)
            for (size_t i = 0; i < c.bytes.size(); ++i)
                plc_reg[9003 + i] = static_cast<uint8_t>(c.bytes[i]);
        EXPECT_EQ(Scan(c.before + c.op + W(PAIR) + OFFSET + END), -1);
        EXPECT_EQ(Operands(), c.stack);
        EXPECT_EQ(Flows(), c.flows);
        if (!load) {
            for (size_t i = 0; i < c.bytes.size(); ++i)
                EXPECT_EQ(plc_reg[9003 + i], c.bytes[i]) << "byte " << i;
        }
        EXPECT_EQ(plc_reg[9002], 0) << "nothing below the address";
    }
}

// Addresses are confined to the image: made or used at its last byte they work, one past it
// (or with bytes that run past it) they stop the program just past the instruction.
TEST_F(LadderIndex, AddressesAtTheLastByteAndOnePastIt)
{
    constexpr uint32_t NEAR_END = 108544;  // an ESR-window reference reaches this byte
    const Words near_end = Ref32(0x10030000);
    const uint16_t to_last = static_cast<uint16_t>(LAST_BYTE - NEAR_END);
    EXPECT_EQ(Scan(Words {ADDR_OF} + W(PAIR) + near_end + to_last + END), -1);
    EXPECT_EQ(Dword(PAIR), LAST_BYTE);
    SetDword(PAIR, 0);
    const Words past = Words {ADDR_OF} + W(PAIR) + near_end + static_cast<uint16_t>(to_last + 1);
    EXPECT_EQ(Scan(past + END), static_cast<int32_t>(past.size()));
    EXPECT_EQ(Dword(PAIR), 0u) << "nothing is stored";

    SetDword(IDX, LAST_BYTE - NEAR_END + 1);
    const Words past_idx = Words {ADDR_OF_IDX} + W(PAIR) + near_end + W(IDX);
    EXPECT_EQ(Scan(past_idx + END), static_cast<int32_t>(past_idx.size()));
    SetDword(IDX, 0xFFFFFFFFu);  // a sum that wraps in 32 bits must not come back inside
    EXPECT_EQ(Scan(past_idx + END), static_cast<int32_t>(past_idx.size()));

    struct Case {
        uint16_t op;
        uint32_t addr;
        uint16_t offset;
        bool inside;
    } cases[] = {
        {LD_BYTE_PTR, LAST_BYTE, 0, true},
        {LD_BYTE_PTR, LAST_BYTE, 1, false},
        {LD_BYTE_PTR, PLC_REG_SIZE, 0, false},
        {LD_WORD_PTR, LAST_BYTE - 1, 0, true},
        {LD_WORD_PTR, LAST_BYTE, 0, false},
        {LD_DWORD_PTR, LAST_BYTE - 3, 0, true},
        {LD_DWORD_PTR, LAST_BYTE - 3, 1, false},
        {CONTACT_PTR, LAST_BYTE, 0, true},
        {ST_BYTE_PTR, LAST_BYTE, 0, true},
        {ST_BYTE_PTR, PLC_REG_SIZE, 0, false},
        {ST_WORD_PTR, LAST_BYTE, 0, false},
        {ST_DWORD_PTR, LAST_BYTE - 2, 0, false},
        {COIL_PTR, LAST_BYTE, 0, true},
        {COIL_PTR, PLC_REG_SIZE, 0, false},
        {LD_BYTE_PTR, 0xFFFFFFFFu, 1, false},  // wraps to 0 in 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " address " << c.addr << "+" << c.offset);
        SetDword(PAIR, c.addr);
        const Words body = Words {ON, LD_IMM_DWORD, 0x2211, 0x4433, c.op} + W(PAIR) + c.offset;
        EXPECT_EQ(Scan(body + END), c.inside ? -1 : static_cast<int32_t>(body.size()));
    }
    EXPECT_EQ(plc_reg[LAST_BYTE], 0xFF) << "the coil at the last byte";
}

// ---- Masks ----

TEST_F(LadderIndex, MaskContactsAndTheEqualsOneContact)
{
    struct Case {
        const char* name;
        uint16_t op;
        uint32_t w, m;
        uint8_t flow;
    } cases[] = {
        {"= 1", CONTACT_EQ1, 1, 0, 1},
        {"the next word does not count", CONTACT_EQ1, 0x10001, 0, 1},
        {"0x0101", CONTACT_EQ1, 0x0101, 0, 0},
        {"common bit", MASK_TEST_W, 0x00F0, 0x0010, 0xFF},
        {"no common bit", MASK_TEST_W, 0x00F0, 0x0F0F, 0},
        {"word test ignores the next word", MASK_TEST_W, 0x00010000, 0x00010000, 0},
        {"dword test sees the high words", MASK_TEST_DW, 0x00010000, 0x00010000, 0xFF},
        {"dword no common bit", MASK_TEST_DW, 0xFFFF0000, 0x0000FFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetDword(WREG, c.w);
        SetDword(MREG, c.m);
        const Words ops = c.op == CONTACT_EQ1 ? Words {c.op} + W(WREG) : Words {c.op} + W(WREG) + W(MREG);
        EXPECT_EQ(Scan(ops + END), -1);
        EXPECT_EQ(Flows(), std::vector<uint8_t> {c.flow});
    }
}

TEST_F(LadderIndex, MaskCoilsSetOrClearExactlyTheMaskBits)
{
    struct Case {
        uint16_t op;
        uint16_t flow;
        uint32_t before, mask, after;
    } cases[] = {
        {MASK_COIL_W, OFF, 0xFFFFFFFF, 0x0000F00F, 0xFFFF0FF0},
        {MASK_COIL_W, ON, 0x00000000, 0xFFFFF00F, 0x0000F00F},  // the word form leaves the next word
        {MASK_COIL_DW, OFF, 0xFFFFFFFF, 0x8001F00F, 0x7FFE0FF0},
        {MASK_COIL_DW, ON, 0x12340000, 0x8001000F, 0x9235000F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " mask " << c.mask);
        SetDword(WREG, c.before);
        SetDword(MREG, c.mask);
        EXPECT_EQ(Scan(Words {c.flow, c.op} + W(WREG) + W(MREG) + END), -1);
        EXPECT_EQ(Dword(WREG), c.after);
        EXPECT_EQ(l_stack_index, 0) << "the coil pops its flow";
    }
}

// ---- Step branch ----

// The four targets are 0 words at positions 11..14, so the stop position names the branch taken.
Words StepProgram()
{
    return Words {STEP_BRANCH} + W(STATE) + Imm32(6) + Imm32(5) + Imm32(4) + Imm32(3) +
           Words {NOT_INSTRUCTION, NOT_INSTRUCTION, NOT_INSTRUCTION, NOT_INSTRUCTION};
}

TEST_F(LadderIndex, StepBranchTakesTheJumpOfTheStateAndUpdatesIt)
{
    Scan(Words {END});
    struct Case {
        uint16_t state;
        int32_t stop;
        uint16_t state_after;
        uint32_t elapsed_after;
    } cases[] = {
        {2, 12, 1, 0},
        {1, 13, 1, 1000 + 25},
        {3, 14, 0, 1000},
        {7, 15, 7, 1000},
        {0, 15, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Reg_SetWord(STATE, c.state);
        SetDword(STATE + 1, 1000);
        FakeClock::AdvanceMs(25);
        EXPECT_EQ(Scan(StepProgram()), c.stop);
        ASSERT_EQ(local_scan_time, 25u);
        EXPECT_EQ(Reg_Word(STATE), c.state_after);
        EXPECT_EQ(Dword(STATE + 1), c.elapsed_after);
    }
}

TEST_F(LadderIndex, StepBranchOutOfTheProgramStopsWithTheStateUntouched)
{
    Reg_SetWord(STATE, 2);
    SetDword(STATE + 1, 1000);
    const Words prog = Words {STEP_BRANCH} + W(STATE) + Imm32(100) + Imm32(0) + Imm32(0) + Imm32(0);
    EXPECT_EQ(Scan(prog), static_cast<int32_t>(prog.size()));
    EXPECT_EQ(Reg_Word(STATE), 2);
    EXPECT_EQ(Dword(STATE + 1), 1000u);
}

}  // namespace
