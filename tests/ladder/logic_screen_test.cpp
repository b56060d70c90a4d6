// Screen selection, test and request, and the alarm list over several scans.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_screen.h"
#include "ladder/ladder_test_util.h"
#include "test_root.h"

namespace {

using laddertest::Words;
using laddertest::Prog;
using laddertest::Scan;

constexpr uint16_t END = 9, SCREEN_SELECT = 39, SCREEN_TEST = 40, ALARM_LIST = 41, SCREEN_REQUEST = 48,
                   COIL = 38;
constexpr uint16_t ON = 0x3800, OFF = 0x3801;  // M1 kept on, M2 kept off
constexpr uint32_t M_BYTE = 1664;
// Alarm inputs M9-M12 (next, previous, clear, acknowledge) and the coil M16.
constexpr uint16_t NEXT = 0x3808, PREV = 0x3809, CLEAR = 0x380A, ACK = 0x380B, OUT = 0x380F;

constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
uint16_t Rv(uint32_t n) { return Reg_Word(RW(n)); }
void SetR(uint32_t n, uint16_t v) { Reg_SetWord(RW(n), v); }
bool M(uint16_t ref) { return plc_reg[(ref - 1024) / 8] & on_mask[(ref - 1024) % 8]; }
void SetM(uint16_t ref, bool on)
{
    uint8_t& b = plc_reg[(ref - 1024) / 8];
    b = on ? (b | on_mask[(ref - 1024) % 8]) : (b & off_mask[(ref - 1024) % 8]);
}

Words Ref(uint32_t ref)
{
    if (!RegTokLen_16b)
        return {static_cast<uint16_t>(ref), static_cast<uint16_t>(ref >> 16)};
    return {static_cast<uint16_t>(ref)};
}

// Alarm words.
constexpr uint16_t CONDITION = 0x100, ACTIVE = 0x200, ACKED = 0x400, ANY_ACTIVE = 0x8000, ANY_UNACKED = 0x4000;

class LadderScreen : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        NV_EditorFeatures = GetParam() ? 0x8000 : 0;
        S_Put(1, true);
        Scan({END});
        plc_reg[M_BYTE] = 0x01;
        plc_reg[M_BYTE + 1] = 0;
        for (uint32_t sr : {1u, 2u, 3u})
            SR_Put(sr, 0);
        old_change_screen = 0;
        AlarmList_Reset();
        for (uint32_t n = 1; n <= 200; ++n)
            SetR(n, 0);
    }
    void TearDown() override { Board_SetClock(nullptr); }
    ScratchRoot root;

    // The alarm list over R10.. with stamps at R100.., behind a contact.
    uint16_t n = 3, base = 20, option = 1;
    uint16_t power = ON;
    Words Alarm() const
    {
        return Prog({{power, ALARM_LIST, n, base, option}, Ref(R(10)), Ref(R(100)), Ref(NEXT), Ref(PREV),
                     Ref(CLEAR), Ref(ACK), {COIL}, Ref(OUT)});
    }
    // One scan of the alarm list; answers SR2 (the selected alarm's screen + 1, 0 none).
    uint16_t AlarmScan(bool next = false, bool prev = false, bool clear = false, bool ack = false)
    {
        SetM(NEXT, next);
        SetM(PREV, prev);
        SetM(CLEAR, clear);
        SetM(ACK, ack);
        EXPECT_EQ(Scan(Prog({Alarm(), {END}})), -1);
        return SR(2);
    }
};

INSTANTIATE_TEST_SUITE_P(RefMode, LadderScreen, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param ? "Ref16" : "Ref32"; });

TEST_P(LadderScreen, SelectionIsShownOnlyForTheScanThatMadeIt)
{
    EXPECT_EQ(Scan({ON, SCREEN_SELECT, 5, END}), -1);
    EXPECT_EQ(SR(2), 6);
    EXPECT_EQ(Scan({OFF, SCREEN_SELECT, 5, END}), -1);
    EXPECT_EQ(SR(2), 0);
    EXPECT_EQ(Scan({ON, SCREEN_SELECT, 5, ON, SCREEN_SELECT, 9, OFF, SCREEN_SELECT, 2, END}), -1);
    EXPECT_EQ(SR(2), 10);
    EXPECT_EQ(l_stack_index, 0);  // each select pops its power flow
}

TEST_P(LadderScreen, ScreenTestFollowsThisScansSelectionThenThePanel)
{
    struct Case {
        const char* what;
        uint16_t sr1, sr2, sr3;
        bool select;  // SCREEN_SELECT 4 runs first
        uint16_t s;
        bool on;
    };
    const Case cases[] = {
        {"selected in this scan", 0, 8, 0, true, 4, true},
        {"another screen selected in this scan", 0, 5, 0, true, 7, false},
        {"the panel shows its own screen", 0, 5, 1, true, 4, false},
        {"shown in the last scan", 0, 5, 0, false, 4, true},
        {"requested earlier", 5, 0, 0, false, 4, true},
        {"neither shown nor requested", 3, 9, 0, false, 4, false},
        {"nothing shown: SR2 0 is screen 0xFFFF", 0, 0, 0, false, 0xFFFF, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SR_Put(1, c.sr1);
        SR_Put(2, c.sr2);
        SR_Put(3, c.sr3);
        Words p = {ON, SCREEN_TEST, c.s, END};
        if (c.select)
            p = {ON, SCREEN_SELECT, 4, ON, SCREEN_TEST, c.s, END};
        EXPECT_EQ(Scan(p), -1);
        ASSERT_EQ(l_stack_index, 2);
        EXPECT_EQ(l_stack[1], c.on ? 0xFF : 0);
    }
}

TEST_P(LadderScreen, RequestsWriteSr1OnlyWhenTheyChangeAndAreNotZero)
{
    EXPECT_EQ(Scan({ON, SCREEN_REQUEST, 5, END}), -1);
    EXPECT_EQ(SR(1), 5);
    SR_Put(1, 77);  // the panel moved on; the same request again writes nothing
    EXPECT_EQ(Scan({ON, SCREEN_REQUEST, 5, END}), -1);
    EXPECT_EQ(SR(1), 77);
    EXPECT_EQ(Scan({ON, SCREEN_REQUEST, 0, END}), -1);
    EXPECT_EQ(SR(1), 77);
    EXPECT_EQ(Scan({OFF, SCREEN_REQUEST, 9, END}), -1);  // no power: request 0
    EXPECT_EQ(SR(1), 77);
    EXPECT_EQ(Scan({ON, SCREEN_REQUEST, 5, END}), -1);
    EXPECT_EQ(SR(1), 5);
}

TEST_P(LadderScreen, AlarmIsCountedAndStampedOncePerOccurrence)
{
    option = 2;  // six-word stamps
    for (uint32_t k = 0; k < 6; ++k)
        SR_Put(44 + k, static_cast<uint16_t>(10 + k));
    SetR(11, CONDITION | 254);
    AlarmScan();
    EXPECT_EQ(Rv(11), CONDITION | ACTIVE | 255);
    EXPECT_EQ((Words {Rv(106), Rv(107), Rv(108), Rv(109), Rv(110), Rv(111)}), (Words {10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(Rv(105), 0);  // alarm 0's stamp
    EXPECT_EQ(Rv(112), 0);  // alarm 2's stamp
    for (uint32_t k = 0; k < 6; ++k)
        SR_Put(44 + k, 99);
    AlarmScan();
    AlarmScan();
    EXPECT_EQ(Rv(11), CONDITION | ACTIVE | 255);
    EXPECT_EQ(Rv(106), 10);

    // Acknowledged and cleared, a new occurrence counts again, but never beyond 255.
    SetR(11, 255);
    AlarmScan();
    SetR(11, CONDITION | 255);
    AlarmScan();
    EXPECT_EQ(Rv(11), CONDITION | ACTIVE | 255);
    EXPECT_EQ(Rv(106), 99);
}

TEST_P(LadderScreen, ShortStampsAndNoStamps)
{
    for (uint32_t k = 0; k < 6; ++k)
        SR_Put(44 + k, static_cast<uint16_t>(30 + k));
    SetR(12, CONDITION);
    AlarmScan();
    EXPECT_EQ((Words {Rv(106), Rv(107), Rv(108), Rv(109)}), (Words {30, 31, 32, 0}));
    EXPECT_EQ(Rv(12), CONDITION | ACTIVE | 1);

    option = 0x100;  // only the low byte counts: no stamps
    SetR(12, 0);
    SetR(10, CONDITION);
    for (uint32_t k = 100; k < 120; ++k)
        SetR(k, 0);
    AlarmScan();
    EXPECT_EQ(Rv(100), 0);
    EXPECT_EQ(Rv(10) & 0xFF, 1);
}

TEST_P(LadderScreen, SummaryBitsOfWordZero)
{
    SetR(12, ACTIVE | ACKED);
    AlarmScan();
    EXPECT_EQ(Rv(10), ANY_ACTIVE);
    SetR(11, ACTIVE);
    AlarmScan();
    EXPECT_EQ(Rv(10), ANY_ACTIVE | ANY_UNACKED);
    SetR(11, 0);
    SetR(12, 0);
    power = OFF;  // the list is scanned whatever the power flow
    AlarmScan();
    EXPECT_EQ(Rv(10), 0);
}

TEST_P(LadderScreen, NavigationOnRisingEdges)
{
    SetR(10, ACTIVE);
    SetR(12, ACTIVE);
    EXPECT_EQ(AlarmScan(), 20);  // the first active alarm
    EXPECT_TRUE(M(OUT));         // the power flow is read, not changed
    EXPECT_EQ(AlarmScan(true), 22);
    EXPECT_EQ(AlarmScan(true), 22);
    EXPECT_EQ(AlarmScan(false), 22);
    EXPECT_EQ(AlarmScan(true), 22);  // nothing further on
    EXPECT_EQ(AlarmScan(false, true), 20);
    EXPECT_EQ(AlarmScan(false, true), 20);
    EXPECT_EQ(AlarmScan(false, false), 20);
    EXPECT_EQ(AlarmScan(false, true), 20);  // nothing before alarm 0
}

TEST_P(LadderScreen, ClearNeedsAnAcknowledgeAndSelectsTheNextActiveAlarm)
{
    SetR(10, ACTIVE);
    SetR(12, ACTIVE);
    EXPECT_EQ(AlarmScan(), 20);
    EXPECT_EQ(AlarmScan(false, false, true), 20);  // not acknowledged: stays
    EXPECT_EQ(Rv(10) & ACTIVE, ACTIVE);
    EXPECT_EQ(AlarmScan(false, false, true, true), 22);  // acknowledged, then the held clear takes it
    EXPECT_EQ(Rv(10) & (ACTIVE | ACKED), 0);
    EXPECT_EQ(AlarmScan(false, false, true, false), 22);  // clear still held: no new edge
    EXPECT_EQ(AlarmScan(false, false, false, true), 22);
    EXPECT_EQ(Rv(12) & ACKED, ACKED);
    EXPECT_EQ(AlarmScan(false, false, true, true), 0);  // the last one: no selection
    EXPECT_EQ(Rv(12) & (ACTIVE | ACKED), 0);
    EXPECT_EQ(Rv(10), 0);
}

TEST_P(LadderScreen, AnAlarmThatWentInactiveGivesUpTheSelection)
{
    SetR(11, ACTIVE);
    SetR(12, ACTIVE);
    EXPECT_EQ(AlarmScan(), 21);
    SetR(11, ACKED);  // the program reset it
    EXPECT_EQ(AlarmScan(), 22);
    EXPECT_EQ(Rv(11), 0);
}

TEST_P(LadderScreen, NoPowerReleasesTheSelection)
{
    SetR(10, ACTIVE);
    SetR(12, ACTIVE);
    AlarmScan();
    EXPECT_EQ(AlarmScan(true), 22);
    power = OFF;
    EXPECT_EQ(AlarmScan(), 0);
    power = ON;
    EXPECT_EQ(AlarmScan(), 20);  // the search starts again from the first alarm
}

// Screen numbers of 0x1FF and above do not fit the state word's 9 selection bits; they must
// neither be lost nor leak into the edge memories.
TEST_P(LadderScreen, LargeScreenNumbersKeepTheSelectionAndTheEdges)
{
    base = 600;
    SetR(10, ACTIVE);
    SetR(11, ACTIVE);
    SetR(12, ACTIVE);
    EXPECT_EQ(AlarmScan(), 600);
    EXPECT_EQ(alarm_status & 0x1E00, 0);
    EXPECT_EQ(AlarmScan(true), 601);
    EXPECT_EQ(AlarmScan(), 601);
    EXPECT_EQ(AlarmScan(true), 602);
    EXPECT_EQ(AlarmScan(false, true), 601);
    EXPECT_EQ(AlarmScan(false, false, false, true), 601);
    EXPECT_EQ(Rv(11) & ACKED, ACKED);
    EXPECT_EQ(Rv(10) & ACKED, 0);
}

TEST_P(LadderScreen, BaseZeroMakesAlarmZeroNoScreen)
{
    base = 0;
    SetR(10, ACTIVE);
    SetR(11, ACTIVE);
    EXPECT_EQ(AlarmScan(), 0);
    SetR(10, 0);
    EXPECT_EQ(AlarmScan(), 1);
}

TEST_P(LadderScreen, EmptyListAndCutProgram)
{
    n = 0;
    EXPECT_EQ(AlarmScan(), 0);
    const Words p = Alarm();
    const Words cut(p.begin(), p.begin() + 8);
    EXPECT_EQ(Scan(cut), 8);
}

}  // namespace
