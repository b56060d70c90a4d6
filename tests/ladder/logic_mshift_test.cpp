// Multi-register shift and rotate, run as programs through LogicUpdate in both reference modes
// and checked against a plain model of the element range.
#include <algorithm>
#include <tuple>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_mshift.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Ref;
using laddertest::Prog;
using laddertest::Scan;

constexpr uint16_t END = 9, MULTI_SHIFT = 118, MULTI_ROTATE = 119;
constexpr uint16_t T_BITS = 0, T_BYTES = 1, T_WORDS = 2, T_DWORDS = 3;
constexpr uint16_t ON = 0x3800, OFF = 0x3801;  // contacts of M1 (kept on) and M2 (kept off)
constexpr uint32_t M_BYTE = 1664;
constexpr uint32_t DIR0 = 0x3802, DIR1 = 0x3800;  // bit references: M3 off, M1 on
constexpr uint32_t FILL_BIT = 0x3803;             // M4
constexpr uint32_t OUT_BIT = 0x3804;              // M5

constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t R_LAST = 50240;
uint16_t Rv(uint32_t n) { return Reg_Word(RW(n)); }
void SetR(uint32_t n, uint16_t v) { Reg_SetWord(RW(n), v); }
bool Mbit(uint32_t ref) { return plc_reg[(ref - 1024) / 8] & on_mask[(ref - 1024) % 8]; }

// One multi-register instruction behind a contact, then the end; answers the power flow it
// left (the first logic-stack slot survives the end of the scan).
struct Multi {
    uint16_t op = MULTI_SHIFT;
    uint16_t type = T_WORDS;
    uint32_t start = R(1);
    uint32_t length = 0;
    uint32_t count = 0;  // up to 1023 the count itself, else a word reference
    uint32_t dir = DIR0;
    uint32_t out = R(90);
    uint32_t fill = R(91);
    uint16_t power = ON;

    Words Code() const
    {
        Words w = Prog({{power, op, type}, Ref(start), Ref(length), Ref(count), Ref(dir)});
        if (op == MULTI_SHIFT)
            w = Prog({w, Ref(out), Ref(fill)});
        return w;
    }
    int Run() const
    {
        const int32_t r = Scan(Prog({Code(), {END}}));
        EXPECT_EQ(r, -1);
        return l_stack[0];
    }
};

// The element range as the instruction should leave it.
template <typename T>
std::vector<T> Model(std::vector<T> v, bool shift, uint32_t count, bool toEnd, T fill, T* out)
{
    const uint32_t l = static_cast<uint32_t>(v.size());
    if (!shift) {
        const uint32_t k = l ? count % l : 0;
        if (toEnd)
            std::rotate(v.rbegin(), v.rbegin() + k, v.rend());
        else
            std::rotate(v.begin(), v.begin() + k, v.end());
        return v;
    }
    if (count == 0)
        return v;
    if (!toEnd) {
        *out = v[count - 1];
        std::copy(v.begin() + count, v.end(), v.begin());
        std::fill(v.end() - count, v.end(), fill);
    } else {
        *out = v[l - count];
        std::copy_backward(v.begin(), v.end() - count, v.end());
        std::fill(v.begin(), v.begin() + count, fill);
    }
    return v;
}

class LadderShiftMulti : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        NV_EditorFeatures = GetParam() ? 0x8000 : 0;
        S_Put(1, true);  // the first scan latches the reference mode
        Scan({END});
        plc_reg[M_BYTE] = 0x01;
        for (uint32_t n = 1; n <= 100; ++n)
            SetR(n, static_cast<uint16_t>(0x1100 * n + n));
    }
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;
};

INSTANTIATE_TEST_SUITE_P(RefMode, LadderShiftMulti, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Ref16" : "Ref32"; });

TEST_P(LadderShiftMulti, WordRangesMoveLikeTheModel)
{
    struct Case {
        bool shift;
        uint32_t length, count;
        bool toEnd;
    };
    const Case cases[] = {
        {true, 4, 1, false}, {true, 4, 1, true},  {true, 5, 2, false}, {true, 5, 2, true},
        {true, 3, 3, false}, {true, 3, 3, true},  {true, 1, 1, false}, {false, 3, 1, true},
        {false, 3, 1, false}, {false, 5, 3, true}, {false, 5, 4, false}, {false, 4, 4, true},
        {false, 4, 0, false}, {false, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.shift ? "shift" : "rotate") << " L=" << c.length << " C=" << c.count
                                        << " dir=" << c.toEnd);
        for (uint32_t n = 1; n <= 12; ++n)
            SetR(n, static_cast<uint16_t>(10 * n));
        SetR(90, 0xAAAA);
        SetR(91, 0x5555);
        std::vector<uint16_t> before;
        for (uint32_t i = 0; i < c.length; ++i)
            before.push_back(Rv(2 + i));
        uint16_t out = 0xAAAA;
        const auto want = Model<uint16_t>(before, c.shift, c.count, c.toEnd, 0x5555, &out);

        Multi m;
        m.op = c.shift ? MULTI_SHIFT : MULTI_ROTATE;
        m.start = R(2);
        m.length = c.length;
        m.count = c.count;
        m.dir = c.toEnd ? DIR1 : DIR0;
        EXPECT_EQ(m.Run(), 1);
        for (uint32_t i = 0; i < c.length; ++i)
            EXPECT_EQ(Rv(2 + i), want[i]) << "element " << i;
        EXPECT_EQ(Rv(1), 10);  // neighbours of the range
        EXPECT_EQ(Rv(2 + c.length), 10 * (2 + c.length));
        EXPECT_EQ(Rv(90), c.shift ? out : 0xAAAA);
    }
}

TEST_P(LadderShiftMulti, RotateOfThreeWordsByOne)
{
    for (const auto& [dir, a, b, c] : {std::tuple {DIR1, 30, 10, 20}, std::tuple {DIR0, 20, 30, 10}}) {
        SetR(5, 10);
        SetR(6, 20);
        SetR(7, 30);
        Multi m;
        m.op = MULTI_ROTATE;
        m.start = R(5);
        m.length = 3;
        m.count = 1;
        m.dir = dir;
        EXPECT_EQ(m.Run(), 1);
        EXPECT_EQ(Rv(5), a);
        EXPECT_EQ(Rv(6), b);
        EXPECT_EQ(Rv(7), c);
    }
}

TEST_P(LadderShiftMulti, CountAboveLengthChangesNothingAndTurnsThePowerFlowOff)
{
    for (uint16_t op : {MULTI_SHIFT, MULTI_ROTATE})
        for (uint16_t type : {T_BITS, T_BYTES, T_WORDS, T_DWORDS}) {
            SCOPED_TRACE(testing::Message() << "op " << op << " type " << type);
            const std::vector<uint8_t> before(plc_reg, plc_reg + PLC_REG_SIZE);
            Multi m;
            m.op = op;
            m.type = type;
            m.length = 3;
            m.count = 4;
            m.out = type == T_BITS ? OUT_BIT : R(90);
            m.fill = type == T_BITS ? FILL_BIT : R(91);
            EXPECT_EQ(m.Run(), 0);
            EXPECT_TRUE(std::equal(before.begin() + 256, before.end(), plc_reg + 256));  // past S and SR
        }
}

TEST_P(LadderShiftMulti, ActsWithThePowerFlowOffAndReplacesIt)
{
    SetR(1, 1);
    SetR(2, 2);
    Multi m;
    m.op = MULTI_ROTATE;
    m.length = 2;
    m.count = 1;
    m.power = OFF;
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ(Rv(1), 2);
    EXPECT_EQ(Rv(2), 1);
}

TEST_P(LadderShiftMulti, CountFromARegister)
{
    for (uint32_t n = 1; n <= 4; ++n)
        SetR(n, static_cast<uint16_t>(n));
    SetR(50, 2);
    Multi m;
    m.op = MULTI_ROTATE;
    m.length = 4;
    m.count = R(50);
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ((Words {Rv(1), Rv(2), Rv(3), Rv(4)}), (Words {3, 4, 1, 2}));
}

// A 20-bit range from bit 12 of R1: the bits around it in R1 and R2 keep their values.
TEST_P(LadderShiftMulti, BitRangesInsideWordsKeepTheirNeighbours)
{
    struct Case {
        bool shift;
        uint32_t first, length, count;
        bool toEnd, fill;
    };
    const Case cases[] = {
        {true, 12, 20, 3, false, true}, {true, 12, 20, 3, true, false}, {true, 12, 20, 20, false, true},
        {true, 5, 40, 17, true, true},  {true, 0, 1, 1, false, true},   {false, 12, 20, 3, false, false},
        {false, 12, 20, 3, true, false}, {false, 3, 45, 44, true, false}, {false, 9, 7, 7, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.shift ? "shift" : "rotate") << " first=" << c.first << " L=" << c.length
                                        << " C=" << c.count << " dir=" << c.toEnd);
        const uint16_t pattern[] = {0xA5C3, 0x0FF1, 0x9E37, 0x4B2D, 0xFFFF};
        for (uint32_t n = 1; n <= 5; ++n)
            SetR(n, pattern[n - 1]);
        auto bit = [](uint32_t i) { return static_cast<bool>(Rv(1 + i / 16) >> (i % 16) & 1); };
        std::vector<bool> all;
        for (uint32_t i = 0; i < 80; ++i)
            all.push_back(bit(i));
        std::vector<uint8_t> range(all.begin() + c.first, all.begin() + c.first + c.length);
        plc_reg[M_BYTE] = static_cast<uint8_t>(0x01 | (c.fill ? 0x08 : 0) | 0x10);  // M4 fill, M5 out on
        uint8_t out = 1;
        const auto want = Model<uint8_t>(range, c.shift, c.count, c.toEnd, c.fill, &out);

        Multi m;
        m.op = c.shift ? MULTI_SHIFT : MULTI_ROTATE;
        m.type = T_BITS;
        m.start = R(1) + c.first;
        m.length = c.length;
        m.count = c.count;
        m.dir = c.toEnd ? DIR1 : DIR0;
        m.out = OUT_BIT;
        m.fill = FILL_BIT;
        EXPECT_EQ(m.Run(), 1);
        for (uint32_t i = 0; i < 80; ++i) {
            const bool inside = i >= c.first && i < c.first + c.length;
            EXPECT_EQ(bit(i), inside ? static_cast<bool>(want[i - c.first]) : all[i]) << "bit " << i;
        }
        EXPECT_EQ(Mbit(OUT_BIT), c.shift ? static_cast<bool>(out) : true);
    }
}

TEST_P(LadderShiftMulti, BytesUseTheLowByteOfTheirWordsAndOfOutAndFill)
{
    SetR(1, 0x0201);
    SetR(2, 0x0403);
    SetR(3, 0x0605);
    SetR(90, 0xEEEE);
    SetR(91, 0x77AB);
    Multi m;
    m.type = T_BYTES;
    m.length = 5;
    m.count = 2;
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ(Rv(1), 0x0403);
    EXPECT_EQ(Rv(2), 0xAB05);
    EXPECT_EQ(Rv(3), 0x06AB);  // the sixth byte is outside the range
    EXPECT_EQ(Rv(90), 0xEE02);
}

TEST_P(LadderShiftMulti, DoubleWordsMoveAsPairs)
{
    const uint32_t v[] = {0x11112222, 0x33334444, 0x55556666};
    for (int i = 0; i < 3; ++i)
        Img_SetDword(RW(1 + 2 * i), v[i]);
    Img_SetDword(RW(91), 0xF00DF00D);
    Multi m;
    m.type = T_DWORDS;
    m.length = 3;
    m.count = 1;
    m.dir = DIR1;
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ(Img_Dword(RW(1)), 0xF00DF00Du);
    EXPECT_EQ(Img_Dword(RW(3)), v[0]);
    EXPECT_EQ(Img_Dword(RW(5)), v[1]);
    EXPECT_EQ(Img_Dword(RW(90)), v[2]);
}

TEST_P(LadderShiftMulti, CountZeroLeavesRangeAndOut)
{
    SetR(90, 0x1234);
    for (uint32_t dir : {DIR0, DIR1}) {
        Multi m;
        m.length = 3;
        m.dir = dir;
        EXPECT_EQ(m.Run(), 1);
        EXPECT_EQ(Rv(90), 0x1234);
        EXPECT_EQ(Rv(1), 0x1101);
    }
}

// A range that runs past the end of its register region is cut at the region's end: the
// registers behind it are never touched, and the count is compared with what is left.
TEST_P(LadderShiftMulti, RangesAreBoundedToTheirRegion)
{
    if (RegTokLen_16b)
        GTEST_SKIP() << "the last R registers are reached with 32-bit references";
    const uint32_t behind = RW(R_LAST) + 1;  // first word after the R region
    Reg_SetWord(behind, 0xBEEF);
    SetR(R_LAST - 1, 1);
    SetR(R_LAST, 2);
    SetR(91, 0x5555);
    Multi m;
    m.start = R(R_LAST - 1);
    m.length = 100;
    m.count = 1;
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ(Rv(R_LAST - 1), 2);
    EXPECT_EQ(Rv(R_LAST), 0x5555);
    EXPECT_EQ(Reg_Word(behind), 0xBEEF);
    EXPECT_EQ(Rv(90), 1);

    m.count = 3;  // more than the two words left
    EXPECT_EQ(m.Run(), 0);
    EXPECT_EQ(Rv(R_LAST), 0x5555);

    m.op = MULTI_ROTATE;
    m.count = 1;
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ(Rv(R_LAST - 1), 0x5555);
    EXPECT_EQ(Rv(R_LAST), 2);
    EXPECT_EQ(Reg_Word(behind), 0xBEEF);
}

TEST_P(LadderShiftMulti, BitRangesAreBoundedToTheirRegion)
{
    // M2048 is the last M bit; the AI words follow in the image.
    const uint32_t m2047 = 0x3800 + 2046, aiFirst = 1920;
    plc_reg[aiFirst] = 0x00;
    plc_reg[M_BYTE + 255] = 0xC0;  // M2047 and M2048 on
    plc_reg[M_BYTE] = 0x01;         // fill off, out off
    Multi m;
    m.type = T_BITS;
    m.start = m2047;
    m.length = 64;
    m.count = 1;
    m.dir = DIR1;
    m.out = OUT_BIT;
    m.fill = FILL_BIT;
    EXPECT_EQ(m.Run(), 1);
    EXPECT_EQ(plc_reg[M_BYTE + 255], 0x80);  // fill entered at M2047, M2047 moved to M2048
    EXPECT_EQ(plc_reg[aiFirst], 0x00);
    EXPECT_TRUE(Mbit(OUT_BIT));  // M2048 fell out

    m.count = 3;
    EXPECT_EQ(m.Run(), 0);
}

TEST_P(LadderShiftMulti, UnknownElementTypeMovesNothing)
{
    Multi m;
    m.type = 7;
    m.length = 3;
    m.count = 1;
    m.out = OUT_BIT;
    m.fill = FILL_BIT;
    EXPECT_EQ(m.Run(), 0);
    EXPECT_EQ(Rv(1), 0x1101);
}

TEST_P(LadderShiftMulti, BrokenProgramsStopWhereTheyStopped)
{
    Multi m;
    m.length = 3;
    m.count = 1;
    const Words whole = m.Code();
    // Cut inside the operands: the stop lies at the end of the program words.
    const Words cut(whole.begin(), whole.end() - 1);
    EXPECT_EQ(Scan(cut), static_cast<int32_t>(cut.size()));
    EXPECT_EQ(Rv(1), 0x1101);

    // No power flow to replace: stop just past the opcode, nothing moved.
    const Words bare(whole.begin() + 1, whole.end());
    EXPECT_EQ(Scan(Prog({bare, {END}})), 1);
    EXPECT_EQ(Rv(1), 0x1101);

    // An out operand outside the image stops before the fill operand is read.
    Multi far = m;
    far.out = 0x3FF;
    EXPECT_EQ(Scan(Prog({far.Code(), {END}})), static_cast<int32_t>(far.Code().size() - Ref(far.fill).size()));
    EXPECT_EQ(Rv(1), 0x1101);
}

// The IEC forms take the range's start as a byte offset held in a register pair; an odd offset
// gives word elements that straddle registers.
TEST_P(LadderShiftMulti, AddressFormsTakeAByteOffset)
{
    const uint32_t offset = 2 * RW(1) + 1;
    Img_SetDword(RW(60), offset);
    for (uint32_t n = 1; n <= 4; ++n)
        SetR(n, 0);
    plc_reg[offset] = 0x11;
    plc_reg[offset + 1] = 0x22;
    plc_reg[offset + 2] = 0x33;
    plc_reg[offset + 3] = 0x44;
    const Words code = Prog({{T_WORDS}, Ref(R(60)), Ref(2), Ref(1), Ref(DIR0)});
    std::vector<uint8_t> bytes;
    for (uint16_t x : code) {
        bytes.push_back(static_cast<uint8_t>(x));
        bytes.push_back(static_cast<uint8_t>(x >> 8));
    }
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(IEC_Multi_Rotate(), 1);
    EXPECT_EQ(logic_ip, code.size());
    EXPECT_EQ(MultiPar.start, 8 * offset);
    EXPECT_EQ((std::vector<uint8_t> {plc_reg[offset], plc_reg[offset + 1], plc_reg[offset + 2], plc_reg[offset + 3]}),
              (std::vector<uint8_t> {0x33, 0x44, 0x11, 0x22}));
    EXPECT_EQ(plc_reg[offset - 1], 0);

    Img_SetDword(RW(60), PLC_REG_SIZE);  // outside the image: no move
    Prog_Begin(bytes.data(), static_cast<uint32_t>(bytes.size()));
    EXPECT_EQ(IEC_Multi_Rotate(), 0);
}

}  // namespace
