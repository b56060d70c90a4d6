// The controller's operator-panel blocks in an IEC application: what the panel's screen
// registers SR1 (shown) and SR2 (forced) hold after screen changes, forced screens and the alarm
// list; the counters; text tables; and the placeholders that only have to load.
#include <cstring>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec_test_util.h"
#include "ladder/logic_screen.h"

namespace {

using iectest::App;

constexpr const char* kPanel = R"(
.app PANEL
.class FORCESCREEN
.class CTU
.class CTD
.function CHANGESCREEN
.function ALARM
.function TEXTTABLE
.function KEYPRESS
.function LOADRCPBYSTR2
.function SAVERCPBYINDEX
.instance f1 FORCESCREEN
.instance f2 FORCESCREEN
.instance up CTU
.instance down CTD
.var DINT screen
.var DINT shown
.var BOOL en1
.var DINT fs1
.var DINT out1
.var BOOL en2
.var DINT fs2
.var DINT out2
.var INT alarms[3]
.var INT guard = 77
.var BOOL next
.var BOOL prev
.var BOOL clear
.var BOOL ack
.var DINT base = 100
.var DINT count = 3
.var BOOL cu
.var BOOL rst
.var BOOL cd
.var BOOL load
.var INT preset
.var BOOL qu
.var BOOL qd
.var INT cup
.var INT cdown
.var INT table
.var INT value
.var STRING(5) text = "keep"
.var BOOL dochange
.var BOOL doforce
.var BOOL doalarm
.program main
    JMPF dochange, a
    CUSTOM 1, [screen, shown], 0
a:
    JMPF doforce, b
    CALLFB 1, [en1, fs1, out1]
    CALLFB 2, [en2, fs2, out2]
b:
    JMPF doalarm, c
    CUSTOM 2, [alarms, #3, next, prev, clear, ack, base, count], 0
c:
    CALLFB 3, [cu, rst, preset, qu, cup]
    CALLFB 4, [cd, load, preset, qd, cdown]
    CUSTOM 3, [table, value, text], 0
    CUSTOM 4, [#11, screen], 0
    CUSTOM 5, [#11, alarms, #3], 0
    CUSTOM 6, [#2, screen, #1], 0
    END
)";

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        SR_Put(1, 0), SR_Put(2, 0);
        alm_status = 0;
        ASSERT_EQ(app.Build(), 0);
    }
    void TearDown() override { pPGM_TextTbls = nullptr, pPGM_Strings = nullptr; }
    void I(const std::string& n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); }
    void B(const std::string& n, bool v) { app.SetByte(n, v); }
    uint16_t Alarm(int k) { return app.Uint("alarms[" + std::to_string(k) + "]"); }
    void SetAlarm(int k, uint16_t v) { app.Set<uint16_t>("alarms[" + std::to_string(k) + "]", T5SEG_DATA16, v); }
    App app{kPanel};
};

TEST(PanelProtocol, InstanceSizesAndAnswers)
{
    struct Row {
        T5BlockHandler h;
        int32_t inst;
    };
    const Row rows[] = {
        {CHANGESCREEN, 0},   {FORCESCREEN, 4},  {ALARM, 0},        {CTU, 2},           {CTD, 2},
        {TEXTTABLE, 0},      {KEYPRESS, 0},     {SAVERCPBYSTR, 0}, {SAVERCPBYINDEX, 0}, {SAVERCPBYSTR2, 0},
        {LOADRCPBYSTR, 0},   {LOADRCPBYINDEX, 0}, {LOADRCPBYSTR2, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), r.inst);
        EXPECT_EQ(r.h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(r.h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

TEST_F(Panel, ChangeScreenUnlessOneIsForced)
{
    B("dochange", true);
    struct Row {
        uint16_t forced;
        int32_t screen;
        uint16_t sr1;
        int32_t shown;
    };
    const Row rows[] = {
        {0, 5, 5, 5},
        {3, 7, 5, 5},  // a forced screen holds the panel
        {0, 7, 7, 7},
        {0, 70000, 4464, 4464},  // 16 bits of the screen
        {0, -1, 65535, 65535},
    };
    for (const Row& r : rows) {
        SR_Put(2, r.forced);
        app.SetDint("screen", r.screen);
        app.Cycle(1000);
        EXPECT_EQ(SR(1), r.sr1) << r.screen;
        EXPECT_EQ(app.Dint("shown"), r.shown) << r.screen;
        EXPECT_EQ(SR(2), r.forced);
    }
    // The panel changed its screen itself: the same input is written again.
    app.SetDint("screen", 7);
    app.Cycle(1000);
    SR_Put(1, 9);
    app.Cycle(1000);
    EXPECT_EQ(SR(1), 7);
}

TEST_F(Panel, ForcedScreensHighestInstanceWins)
{
    B("doforce", true);
    SR_Put(1, 5);
    struct Row {
        bool en1, en2;
        uint16_t sr1, sr2;
        int32_t out1, out2;
    };
    app.SetDint("fs1", 10), app.SetDint("fs2", 20);
    const Row rows[] = {
        {true, false, 10, 10, 10, 0},
        {true, true, 20, 20, 10, 20},   // number 2 replaces the forced screen
        {true, false, 20, 0, 10, 20},   // its force ends
        {true, false, 10, 10, 10, 20},  // number 1 forces again at its next call
        {false, false, 5, 0, 10, 20},   // the screen shown before the first force comes back
        {true, false, 10, 10, 10, 20},
        {false, false, 5, 0, 10, 20},
    };
    for (const Row& r : rows) {
        B("en1", r.en1), B("en2", r.en2);
        app.Cycle(1000);
        const long row = &r - rows;
        EXPECT_EQ(SR(1), r.sr1) << row;
        EXPECT_EQ(SR(2), r.sr2) << row;
        EXPECT_EQ(app.Dint("out1"), r.out1) << row;
        EXPECT_EQ(app.Dint("out2"), r.out2) << row;
    }
}

TEST_F(Panel, AlarmListSelectsAcknowledgesAndClears)
{
    B("doalarm", true);
    struct Row {
        uint16_t setCondition, dropCondition;  // bits of alarms to change before the call
        bool next, prev, clear, ack;
        uint16_t screen;  // SR1 and SR2
        uint16_t a0, a1, a2;
    };
    constexpr uint16_t C = 0x100, A = 0x200, K = 0x400, ANY = 0x8000, UNACK = 0x4000;
    const Row rows[] = {
        {2, 0, 0, 0, 0, 0, 0xFFFF, 0, C | A | 1, 0},  // alarm 1 becomes active; nothing selected yet
        {0, 0, 0, 0, 0, 0, 101, ANY | UNACK, C | A | 1, 0},
        {0, 0, 0, 0, 0, 1, 101, ANY, C | A | K | 1, 0},  // acknowledged
        {0, 2, 0, 0, 0, 0, 101, ANY, A | K | 1, 0},      // the condition went; still active
        {0, 0, 0, 0, 1, 0, 0xFFFF, 0, 1, 0},             // clear removes it: nothing left
        {5, 0, 0, 0, 0, 0, 0xFFFF, C | A | 1, 1, C | A | 1},  // alarms 0 and 2
        {0, 0, 0, 0, 0, 0, 100, ANY | UNACK | C | A | 1, 1, C | A | 1},
        {0, 0, 0, 1, 0, 0, 100, ANY | UNACK | C | A | 1, 1, C | A | 1},  // previous of the first: kept
        {0, 0, 1, 0, 0, 0, 102, ANY | UNACK | C | A | 1, 1, C | A | 1},
        {0, 0, 1, 0, 0, 0, 102, ANY | UNACK | C | A | 1, 1, C | A | 1},  // held: no new edge
        {0, 0, 0, 0, 0, 1, 102, ANY | UNACK | C | A | 1, 1, C | A | K | 1},
        // Cleared with its condition still set: active again in the same call, counted again.
        {0, 0, 0, 0, 1, 0, 100, ANY | UNACK | C | A | 1, 1, C | A | 2},
    };
    for (const Row& r : rows) {
        for (int k = 0; k < 3; ++k) {
            if (r.setCondition & (1 << k))
                SetAlarm(k, Alarm(k) | C);
            if (r.dropCondition & (1 << k))
                SetAlarm(k, Alarm(k) & ~C);
        }
        B("next", r.next), B("prev", r.prev), B("clear", r.clear), B("ack", r.ack);
        app.Cycle(1000);
        const long row = &r - rows;
        EXPECT_EQ(SR(1), r.screen) << row;
        EXPECT_EQ(SR(2), r.screen) << row;
        EXPECT_EQ(Alarm(0), r.a0) << row;
        EXPECT_EQ(Alarm(1), r.a1) << row;
        EXPECT_EQ(Alarm(2), r.a2) << row;
    }
    // A negative number of alarms counts as none: the selection is dropped and both words are 0.
    app.SetDint("count", -5);
    app.Cycle(1000);
    EXPECT_EQ(SR(1), 0);
    EXPECT_EQ(SR(2), 0);
    EXPECT_EQ(alm_status & 0x8000, 0);
    EXPECT_EQ(Alarm(2), C | A | 2);
    // More alarms than the array holds: only its three.
    app.SetDint("count", 1000);
    app.Cycle(1000);
    EXPECT_EQ(SR(1), 100);
    EXPECT_EQ(app.Int("guard"), 77);
}

// With no active alarm left, no button is remembered as pressed: the first press once alarms are
// active again counts.
TEST_F(Panel, NoActiveAlarmLeavesNoButtonPressed)
{
    B("doalarm", true);
    constexpr uint16_t C = 0x100, MEMS = 0x1E00;
    SetAlarm(0, C);
    app.Cycle(1000);
    app.Cycle(1000);
    ASSERT_EQ(SR(1), 100);
    SetAlarm(0, Alarm(0) & ~C);
    B("ack", true);
    app.Cycle(1000);
    B("ack", false), B("clear", true);
    app.Cycle(1000);
    ASSERT_EQ(SR(1), 0xFFFF);
    EXPECT_EQ(alm_status & MEMS, 0);
    B("clear", false);
    SetAlarm(1, C), SetAlarm(2, C);
    app.Cycle(1000);  // both become active
    B("next", true);
    app.Cycle(1000);  // alarm 1 selected and, with the press, alarm 2
    EXPECT_EQ(SR(1), 102);
}

// A second force, by a higher instance while the first holds, still gives back the operator's
// screen when the forcing ends, not the first force's screen.
TEST_F(Panel, SecondForceKeepsTheOperatorsScreen)
{
    B("doforce", true);
    SR_Put(1, 5);
    app.SetDint("fs1", 10), app.SetDint("fs2", 20);
    B("en1", true);
    app.Cycle(1000);
    ASSERT_EQ(SR(1), 10);
    B("en2", true);
    app.Cycle(1000);
    ASSERT_EQ(SR(1), 20);
    B("en1", false), B("en2", false);
    app.Cycle(1000);
    EXPECT_EQ(SR(2), 0);
    app.Cycle(1000);  // given back by the first instance at its next call
    EXPECT_EQ(SR(1), 5);
}

// Screen numbers above the nine bits the selection keeps still hold their alarm.
TEST_F(Panel, AlarmSelectionHeldBeyondNineBits)
{
    B("doalarm", true);
    app.SetDint("base", 1000);
    SetAlarm(1, 0x100), SetAlarm(2, 0x100);
    app.Cycle(1000);
    app.Cycle(1000);
    EXPECT_EQ(SR(1), 1001);
    B("next", true);
    app.Cycle(1000);
    EXPECT_EQ(SR(1), 1002);
    B("next", false);
    for (int k = 0; k < 3; ++k)
        app.Cycle(1000);
    EXPECT_EQ(SR(1), 1002);
}

TEST_F(Panel, CountersCountEveryCallWhileTheirInputIsOn)
{
    I("preset", 3);
    struct Row {
        bool cu, rst, cd, load;
        int16_t up;
        bool qu;
        int16_t down;
        bool qd;
    };
    const Row rows[] = {
        {true, false, false, true, 1, false, 3, false},
        {true, false, true, false, 2, false, 2, false},
        {true, false, true, false, 3, true, 1, false},
        {true, false, true, false, 3, true, 0, true},
        {true, false, true, false, 3, true, 0, true},
        {true, true, false, true, 0, false, 3, false},  // reset and load win
        {false, false, false, false, 0, false, 3, false},
    };
    for (const Row& r : rows) {
        B("cu", r.cu), B("rst", r.rst), B("cd", r.cd), B("load", r.load);
        app.Cycle(1000);
        const long row = &r - rows;
        EXPECT_EQ(app.Int("cup"), r.up) << row;
        EXPECT_EQ(app.Byte("qu"), r.qu) << row;
        EXPECT_EQ(app.Int("cdown"), r.down) << row;
        EXPECT_EQ(app.Byte("qd"), r.qd) << row;
    }
}

// Tables 1 and 3 and a damaged table 4 whose text lies beyond the pool.
std::vector<uint8_t> Tables()
{
    std::vector<uint8_t> t;
    auto u16 = [&](uint16_t v) { t.push_back(static_cast<uint8_t>(v)), t.push_back(static_cast<uint8_t>(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16)); };
    u16(0), u16(3);
    u32(10), u32(0);   // "low"
    u32(20), u32(4);   // "mid"
    u32(30), u32(8);   // "toolongtext"
    u16(2), u16(1);
    u32(0), u32(20);   // "zero"
    u16(3), u16(1);
    u32(0), u32(999);
    u16(0xFFFF), u16(0);
    return t;
}
constexpr char kPool[] = "low\0mid\0toolongtext\0zero";

TEST_F(Panel, TextTables)
{
    struct Row {
        int16_t table, value;
        const char* text;
    };
    // Without text tables nothing changes.
    for (const Row& r : {Row{-1, 0, ""}, Row{0, 0, ""}, Row{1, 5, ""}, Row{7, 1, ""}}) {
        I("table", r.table), I("value", r.value);
        app.Cycle(1000);
        EXPECT_EQ(app.Str("text"), "keep") << r.table;
    }
    const std::vector<uint8_t> tables = Tables();
    pPGM_TextTbls = tables.data(), pPGM_TextTblsSize = static_cast<uint32_t>(tables.size());
    pPGM_Strings = kPool, pPGM_StringsSize = sizeof kPool;
    const Row rows[] = {
        {1, 5, "low"},    {1, 10, "low"},  {1, 11, "mid"}, {1, 31, "toolo"},  // clipped to five characters
        {1, -1, "toolo"},  // sign-extended: above every threshold, so the last entry
        {3, 0, "zero"},   {2, 0, "zero"},   // table 2 does not exist: unchanged
        {0, 0, "zero"},   {4, 0, "zero"},   // a text beyond the pool: unchanged
        {9, 0, "zero"},
    };
    for (const Row& r : rows) {
        I("table", r.table), I("value", r.value);
        app.Cycle(1000);
        EXPECT_EQ(app.Str("text"), r.text) << r.table << " " << r.value;
    }
    // A table whose entries run past the tables' end is not read.
    pPGM_TextTblsSize = 20;
    I("table", 1), I("value", 5);
    app.Cycle(1000);
    EXPECT_EQ(app.Str("text"), "zero");
    EXPECT_FALSE(app.Stopped());
}

// INT array pins in the complex-type segment may start at an odd byte: the blocks copy their
// words rather than reading them in place.
constexpr const char* kUnaligned = R"(
.app UNALIGNED
.ctseg 64
.function BITSET
.function SETPIDMAN
.function GETPIDMAN
.function ALARM
.var DINT odd = 1
.var DINT alarms = 35
.var INT size = 4
.var INT bit = 18
.var BOOL set
.var INT manual = 1234
.var BOOL done
.var INT got
.var BOOL no
.var DINT base = 100
.var DINT count = 2
.program main
    CUSTOM 1, [odd, #16, size, bit, set], 0
    CUSTOM 2, [odd, #16, manual, done], 0
    CUSTOM 3, [odd, #16, got], 0
    CUSTOM 4, [alarms, #2, no, no, no, no, base, count], 0
    END
)";

TEST(UnalignedArrays, BlocksCopyTheWordsOfAnOddOffset)
{
    App app(kUnaligned);
    ASSERT_EQ(app.Build(), 0);
    uint8_t* ct = T5_Seg(app.db(), T5SEG_CTSEG);
    PutLe16(ct + 1 + 2 * 14, 777);   // word 14 of the PID block at offset 1
    PutLe16(ct + 35 + 2, 0x100);     // alarm 1's condition
    app.Cycle(1000);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("set"), 1);
    EXPECT_EQ(GetLe16(ct + 1 + 2), 2);  // bit 18: bit 1 of word 1
    EXPECT_EQ(app.Byte("done"), 1);
    EXPECT_EQ(GetLe16(ct + 1 + 2 * 11), 1234);
    EXPECT_EQ(app.Int("got"), 777);
    EXPECT_EQ(GetLe16(ct + 35 + 2), 0x301);
    EXPECT_EQ(SR(1), 101);
}

}  // namespace
