// Timers and counters run as programs through LogicUpdate, scan after scan, on a hand-driven
// time base: accumulators, remainders carried in the stamp, outputs, status bits and the first
// scan's rules.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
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
using laddertest::Ref;
using laddertest::Imm32;
using laddertest::Prog;
using laddertest::Scan;

// Opcodes the programs below are built from. The timer codes come from kForms instead, and CNT32
// is followed by a sub-code word in the program.
constexpr uint16_t END = 9, SKIP_IF_OFF = 70, COIL = 38, CNT32 = 199, CNT_UP = 200, CNT_UP_IMM = 201,
                   CNT_DN = 202, CNT_DN_IMM = 203;

// Contacts: M1 is the rung, M2 the reset or load bit.
constexpr uint16_t M1 = 0x3800, M2 = 0x3801;
// Byte of plc_reg holding the M contacts: SetM(n) changes bit n-1 of it, so M1 is bit 0 and M2 bit
// 1.
constexpr uint32_t M_BYTE = 1664;
constexpr uint16_t Q1 = 0x2800;
// Byte of plc_reg whose bit 0 Q1On reads as the coil's output.
constexpr uint32_t Q_BYTE = 1152;

// Reference of register n as it is written into a program, with registers 16 apart from 0x8000:
// R(10) is 0x8090 and R(20) is 0x8130.
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
// Word index of register n in the image, used by every getter and setter below; RW(10) is 1993.
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
uint16_t Rv(uint32_t n) { return Reg_Word(RW(n)); }
void SetR(uint32_t n, uint16_t v) { Reg_SetWord(RW(n), v); }
// The 32-bit view starting at register n covers two registers, so R32(10) spans R10 and R11. The
// cast makes values above INT32_MAX read negative.
int32_t R32(uint32_t n) { return static_cast<int32_t>(Img_Dword(RW(n))); }
// Takes int64_t so that negative and unsigned presets alike are stored by their low 32 bits; -5
// becomes 0xFFFFFFFB.
void SetR32(uint32_t n, int64_t v) { Img_SetDword(RW(n), static_cast<uint32_t>(v)); }

// Sets or clears one M contact and leaves the other bits of the same byte alone; n must be 1 to 8
// for the mask to fit the byte.
void SetM(int n, bool on)
{
    const uint8_t mask = static_cast<uint8_t>(1u << (n - 1));
    plc_reg[M_BYTE] = on ? (plc_reg[M_BYTE] | mask) : (plc_reg[M_BYTE] & ~mask);
}
bool Q1On() { return plc_reg[Q_BYTE] & 1; }
// The instruction's output: the coil after it pops it, and the freed slot keeps the byte.
uint8_t Flow() { return l_stack_index == 0 ? l_stack[0] : 0xEE; }

// The three timer behaviours under test; only Ret gets the extra reset operand in its program.
enum class Kind { On, Off, Ret };
const char* KindName(Kind k) { return k == Kind::On ? "on" : k == Kind::Off ? "off" : "ret"; }

// Register-preset opcodes; the immediate form is one above.
struct Form {
    Kind kind;
    uint16_t ticks;  // per unit
    uint16_t op16, op32;
};
// Twelve forms, with four time bases for each kind. The tests also index the table directly:
// kForms[0] is the 10-tick on-delay, kForms[1] the 100-tick on-delay and kForms[5] the 100-tick
// off-delay.
constexpr Form kForms[] = {
    {Kind::On, 10, 476, 468},     {Kind::On, 100, 204, 484},    {Kind::On, 1000, 208, 500},
    {Kind::On, 10000, 460, 452},  {Kind::Off, 10, 478, 470},    {Kind::Off, 100, 206, 486},
    {Kind::Off, 1000, 210, 502},  {Kind::Off, 10000, 462, 454}, {Kind::Ret, 10, 474, 466},
    {Kind::Ret, 100, 212, 482},   {Kind::Ret, 1000, 214, 498},  {Kind::Ret, 10000, 458, 450},
};

constexpr uint32_t ACC = 10;     // R10 (R10-R12 for the 32-bit forms)
constexpr uint32_t PRESET = 20;  // R20 (R20-R21)

// One timer rung: M1, the timer (reset bit M2 for the retentive kinds), a coil on Q1.
struct Timer {
    Form form;
    bool wide;
    bool immediate;
    int64_t preset;

    // Picks the 16- or 32-bit code and adds one for the immediate preset. The 10-tick on-delay
    // gives 476, 477, 468 or 469.
    uint16_t Op() const { return static_cast<uint16_t>((wide ? form.op32 : form.op16) + (immediate ? 1 : 0)); }
    // Lays the rung out word by word: contact, code, reset bit (Ret only), accumulator, preset,
    // coil, Q1 and END. The preset is one word, two words via Imm32, or a register reference.
    // FirstScan and Step assert that the scan reaches END through this layout.
    Words Program() const
    {
        Words p {M1, Op()};
        if (form.kind == Kind::Ret)
            p = Prog({p, Ref(M2)});
        p = Prog({p, Ref(R(ACC))});
        if (immediate)
            p = Prog({p, wide ? Imm32(preset) : Words {static_cast<uint16_t>(preset)}});
        else
            p = Prog({p, Ref(R(PRESET))});
        return Prog({p, {COIL}, Ref(Q1), {END}});
    }
    // Called for every form. The immediate forms carry the preset in the program, so this write
    // only matters to the register forms.
    void LoadPreset() const
    {
        if (wide)
            SetR32(PRESET, preset);
        else
            SetR(PRESET, static_cast<uint16_t>(preset));
    }
    // The 16-bit accumulator is read unsigned, so the limit cases compare against values such as
    // 65535 and 0xFED4 rather than negatives.
    int64_t Acc() const { return wide ? R32(ACC) : Rv(ACC); }
    void SetAcc(int64_t v) const
    {
        if (wide)
            SetR32(ACC, v);
        else
            SetR(ACC, static_cast<uint16_t>(v));
    }
    // The status word sits right after the accumulator: R11 for 16-bit, R12 for 32-bit because
    // that accumulator takes R10-R11. The tests read bit 15 as the output and bits 0-13 as the
    // time stamp. They expect bit 14 only while an on-delay or retentive timer has its rung on.
    uint16_t Status() const { return Rv(ACC + (wide ? 2 : 1)); }
    void SetStatus(uint16_t v) const { SetR(ACC + (wide ? 2 : 1), v); }
    // Text for SCOPED_TRACE, so a failing expectation names the exact form and opcode.
    std::string Name() const
    {
        return std::string(KindName(form.kind)) + " ticks " + std::to_string(form.ticks) + (wide ? " 32" : " 16") +
               (immediate ? " imm" : " reg") + " op " + std::to_string(Op());
    }
};

class LadderTimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake clock is installed before anything reads the time base, so every test advances
        // time by hand through FakeClock.
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // References use the 16-bit token length by default; the operand and counter tests switch
        // it per case.
        RegTokLen_16b = 1;
        NV_EditorFeatures = 0x8000;
        // Every test starts with all contacts, registers, statuses and stamps at zero.
        std::memset(plc_reg, 0, sizeof plc_reg);
    }
    // Restores a null clock once the test ends.
    void TearDown() override { Board_SetClock(nullptr); }

    // A first scan with the rung off, so that every timer starts from a fresh stamp.
    void FirstScan(const Words& prog, bool rung = false)
    {
        SetM(1, rung);
        // Marks the scan as the first one. The assertions below require the scan to reach END,
        // returning -1, and to clear the flag again, so every later Step runs as an ordinary scan.
        S_Put(1, true);
        ASSERT_EQ(Scan(prog), -1);
        ASSERT_FALSE(S_Get(1));
    }
    // Advances the time base by ticks and runs one scan with the given rung.
    void Step(const Words& prog, uint32_t ticks, bool rung)
    {
        // The clock moves before the scan, so the scan sees the whole advance as elapsed time
        // since the previous one.
        FakeClock::AdvanceTicks(ticks);
        SetM(1, rung);
        ASSERT_EQ(Scan(prog), -1);
    }
    ScratchRoot root;
};

using LadderTimer = LadderTimerTest;
using LadderCounter = LadderTimerTest;

// Returns all 48 timers: each of the twelve forms in both widths and both preset modes, sharing
// one preset.
std::vector<Timer> AllTimers(int64_t preset)
{
    std::vector<Timer> all;
    for (const Form& f : kForms)
        for (bool wide : {false, true})
            for (bool imm : {false, true})
                all.push_back({f, wide, imm, preset});
    return all;
}

// ---------------------------------------------------------------- timing in every base

// Scans of three fifths of a unit: only the fraction carried in the stamp makes the accumulator
// grow at all, three units every five scans. The carry plus a scan stays inside the stamp's
// window even in the 1 s base.
TEST_F(LadderTimer, CountsWholeUnitsAndCarriesTheFractionInEveryForm)
{
    constexpr int64_t preset = 4;
    for (const Timer& t : AllTimers(preset)) {
        SCOPED_TRACE(t.Name());
        const Words prog = t.Program();
        const bool off = t.form.kind == Kind::Off;
        t.LoadPreset();
        t.SetAcc(0);
        t.SetStatus(0);
        SetM(2, false);
        // Off-delay timers time while the rung is off: run them rung-on first to clear them.
        FirstScan(prog, off);
        EXPECT_EQ(t.Acc(), 0);
        EXPECT_EQ(Flow(), off ? 1 : 0);

        // For 10 ticks per unit a fifth is 2 ticks and a scan 6; for 10000 ticks a fifth is 2000
        // and a scan 6000.
        const uint32_t fifth = t.form.ticks / 5;
        const uint32_t step = 3 * fifth;
        const bool timing_rung = !off;
        int64_t before = 0;
        for (int k = 1; k <= 9; ++k) {
            Step(prog, step, timing_rung);
            // At three fifths per scan, the accumulator after scans 1 to 7 reads 0, 1, 1, 2, 3, 3,
            // 4. It reaches the preset of 4 at scan 7 and is held there.
            const int64_t expect = std::min<int64_t>(3 * k / 5, preset);
            const bool done = expect >= preset;
            EXPECT_EQ(t.Acc(), expect) << "scan " << k;
            EXPECT_EQ(Flow(), off ? !done : done) << "scan " << k;
            EXPECT_EQ(Q1On(), off ? !done : done) << "scan " << k;
            EXPECT_EQ((t.Status() & 0x8000) != 0, off ? !done : done) << "scan " << k;
            EXPECT_EQ((t.Status() & 0x4000) != 0, !off) << "scan " << k;
            // The stamp lags the scan by the fraction not yet credited; a timer already done
            // credits nothing and follows the scan.
            const uint16_t lag = before < preset ? static_cast<uint16_t>(3 * k % 5 * fifth) : 0;
            // Scan 2 has seen six fifths and credited one unit, so the stamp sits one fifth behind
            // the clock. From scan 8 on, the timer was already done and the stamp matches the
            // clock.
            EXPECT_EQ(t.Status() & 0x3FFF, (time_frt_100us - lag) & 0x3FFF) << "scan " << k;
            before = expect;
        }

        // The opposite rung clears on-delay and off-delay timers; a retentive one holds.
        Step(prog, step, !timing_rung);
        // A retentive timer keeps the preset it reached. The on-delay and off-delay timers are
        // back at 0.
        EXPECT_EQ(t.Acc(), t.form.kind == Kind::Ret ? preset : 0);
        EXPECT_EQ(Flow(), off ? 1 : 0);
        // The status ends as a fresh stamp for every kind. Bit 15 is set only for the off-delay
        // timer, whose output is on again.
        EXPECT_EQ(t.Status(), (time_frt_100us & 0x3FFF) | (off ? 0x8000 : 0));
    }
}

TEST_F(LadderTimer, TimeOutsideTheTimingRungIsNotCredited)
{
    // The stamp follows the scans while the rung is off, so a retentive timer resumes exactly
    // where it stopped and loses the fraction it had not yet credited.
    for (const Timer& t : AllTimers(100)) {
        if (t.form.kind != Kind::Ret)
            continue;
        SCOPED_TRACE(t.Name());
        const Words prog = t.Program();
        t.LoadPreset();
        t.SetAcc(0);
        t.SetStatus(0);
        SetM(2, false);
        FirstScan(prog, true);
        // One and a half units: one is credited and half a unit is carried in the stamp.
        Step(prog, t.form.ticks * 3 / 2, true);
        EXPECT_EQ(t.Acc(), 1);
        // Together these two scans exceed the 16384-tick span of the 14-bit stamp, yet nothing is
        // credited for them.
        Step(prog, 16000, false);
        Step(prog, 16000, false);
        EXPECT_EQ(t.Acc(), 1);
        EXPECT_EQ(Flow(), 0);
        // One tick short of a unit after resuming leaves the accumulator at 1, which shows the
        // half unit carried before the pause was dropped.
        Step(prog, t.form.ticks - 1, true);
        EXPECT_EQ(t.Acc(), 1);
        Step(prog, 1, true);
        EXPECT_EQ(t.Acc(), 2);
        EXPECT_EQ(t.Status() & 0xC000, 0x4000);
    }
}

TEST_F(LadderTimer, RetentiveResetWinsOverTheRung)
{
    for (const Timer& t : AllTimers(5)) {
        if (t.form.kind != Kind::Ret)
            continue;
        SCOPED_TRACE(t.Name());
        const Words prog = t.Program();
        t.LoadPreset();
        // Starts with a nonzero accumulator and a status with both flags set, so the reset has
        // everything to clear.
        t.SetAcc(4);
        t.SetStatus(0xC123);
        SetM(2, true);
        for (bool rung : {true, false}) {
            // Three full units pass in each scan, yet with M2 on the accumulator stays 0 and the
            // status holds only the new stamp, whatever the rung.
            Step(prog, t.form.ticks * 3, rung);
            EXPECT_EQ(t.Acc(), 0);
            EXPECT_EQ(t.Status(), time_frt_100us & 0x3FFF);
            EXPECT_EQ(Flow(), 0);
            EXPECT_FALSE(Q1On());
        }
        // Released, it starts timing from the reset's stamp.
        SetM(2, false);
        // One and a half units after the reset's stamp credit exactly one.
        Step(prog, t.form.ticks * 3 / 2, true);
        EXPECT_EQ(t.Acc(), 1);
    }
}

// ---------------------------------------------------------------- first scan

TEST_F(LadderTimer, TheFirstScanCreditsNoTimeAndOnlyRenewsTheStamps)
{
    for (const Timer& t : AllTimers(50)) {
        SCOPED_TRACE(t.Name());
        const Words prog = t.Program();
        const bool off = t.form.kind == Kind::Off;
        t.LoadPreset();
        // A 16-bit off-delay timer starts at 0 because the first scan sets it to its preset; every
        // other timer starts at 10.
        t.SetAcc(off && !t.wide ? 0 : 10);
        t.SetStatus(0x4000 | ((time_frt_100us - 3 * t.form.ticks) & 0x3FFF));  // three units old
        SetM(2, false);
        // Seven more ticks pass before the first scan. If the first scan counted from the old
        // stamp, it would credit three units.
        FakeClock::AdvanceTicks(7);
        // Each timer gets its timing rung: on for on-delay and retentive timers, off for off-delay
        // ones.
        FirstScan(prog, !off);
        // A 16-bit off-delay timer starts expired; every other timer keeps its accumulator.
        EXPECT_EQ(t.Acc(), off && !t.wide ? 50 : 10);
        EXPECT_EQ(t.Status() & 0x3FFF, time_frt_100us & 0x3FFF);
        // A 32-bit off-delay timer keeps its output on, while the 16-bit one starts with its
        // output off.
        EXPECT_EQ(Flow(), off ? (t.wide ? 1 : 0) : 0);
        // The next scan credits only what passed since the first one.
        Step(prog, t.form.ticks, !off);
        // One unit after the first scan adds exactly one. The expired 16-bit off-delay timer stays
        // at its preset.
        EXPECT_EQ(t.Acc(), off && !t.wide ? 50 : 11);
    }
}

TEST_F(LadderTimer, OffDelayFirstScanWithTheRungOnIsOnAndCleared)
{
    for (bool wide : {false, true}) {
        // kForms[5] is the 100-tick off-delay timer. The accumulator starts at 12 to show that a
        // first scan with the rung on clears it.
        const Timer t {kForms[5], wide, true, 30};
        SCOPED_TRACE(t.Name());
        t.SetAcc(12);
        t.SetStatus(0);
        FirstScan(t.Program(), true);
        EXPECT_EQ(t.Acc(), 0);
        EXPECT_EQ(Flow(), 1);
        EXPECT_EQ(t.Status(), 0x8000 | (time_frt_100us & 0x3FFF));
    }
}

// ---------------------------------------------------------------- limits of the accumulator

TEST_F(LadderTimer, AccumulatorAndPresetLimits)
{
    struct Case {
        const char* what;
        Timer t;
        int64_t acc_before;
        uint32_t ticks;  // since the stamp
        int64_t acc_after;
        bool out;
    };
    const Form on1ms = kForms[0], on10ms = kForms[1], off1ms = kForms[4];
    // At 10 ticks per unit, 50 ticks give 5 units and 65530 + 5 reaches 65535, while 49 ticks give
    // only 4. 65534 + 50 wraps to 48. A register preset of -300 is the word 0xFED4, which the
    // accumulator is pulled to. In 32 bits, INT32_MAX - 2 + 3 wraps to INT32_MIN.
    const Case cases[] = {
        {"immediate 65535 reaches 65535", {on1ms, false, true, 65535}, 65530, 50, 65535, true},
        {"immediate 65535 one short", {on1ms, false, true, 65535}, 65530, 49, 65534, false},
        {"register -1 is done at once", {on1ms, false, false, -1}, 0, 0, 0xFFFF, true},
        {"register -300 pulls the accumulator to its bits", {on10ms, false, false, -300}, 7, 0, 0xFED4, true},
        {"immediate 0xFFFF is not -1", {on1ms, false, true, 0xFFFF}, 3, 0, 3, false},
        {"16-bit wraps past 65535 and is not done", {on1ms, false, true, 65535}, 65534, 500, 48, false},
        {"lowered preset pulls the accumulator down", {on10ms, false, true, 40}, 90, 200, 40, true},
        {"preset 0 is done at once", {on10ms, false, true, 0}, 0, 0, 0, true},
        {"32-bit counts past 65535", {on1ms, true, true, 100000}, 65535, 1000, 65635, false},
        {"32-bit register preset -5 is done at once", {on1ms, true, false, -5}, 3, 0, -5, true},
        {"32-bit negative accumulator counts up", {on1ms, true, true, 10}, -3, 50, 2, false},
        {"32-bit preset INT32_MAX reached", {on1ms, true, true, INT32_MAX}, INT32_MAX - 2, 20, INT32_MAX, true},
        {"32-bit wraps past INT32_MAX and is not done", {on1ms, true, true, INT32_MAX}, INT32_MAX - 2, 30, INT32_MIN, false},
        {"off-delay 1 ms reaching the preset turns off", {off1ms, false, true, 20}, 15, 50, 20, false},
        {"off-delay 1 ms short of the preset stays on", {off1ms, false, true, 20}, 15, 49, 19, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Words prog = c.t.Program();
        c.t.LoadPreset();
        const bool off = c.t.form.kind == Kind::Off;
        SetM(1, !off);
        // Clears the first-scan flag so that the timer scan below runs as an ordinary one.
        S_Put(1, false);
        FakeClock::AdvanceTicks(1);
        ASSERT_EQ(Scan(Prog({{END}})), -1);  // learn this scan's stamp
        c.t.SetAcc(c.acc_before);
        // Stamps the timer at the current time, so c.ticks is exactly what the next scan credits.
        c.t.SetStatus(static_cast<uint16_t>(time_frt_100us & 0x3FFF));
        FakeClock::AdvanceTicks(c.ticks);
        ASSERT_EQ(Scan(prog), -1);
        EXPECT_EQ(c.t.Acc(), c.acc_after);
        EXPECT_EQ(Flow(), c.out ? 1 : 0);
        EXPECT_EQ((c.t.Status() & 0x8000) != 0, c.out);
    }
}

TEST_F(LadderTimer, ATwentyFiveMillisecondScanCreditsTwoTensAndCarriesFive)
{
    const Timer t {kForms[1], false, true, 100};
    const Words prog = t.Program();
    FirstScan(prog, true);
    // At 100 ticks per unit, 250 ticks credit 2 units and leave 50 in the stamp. The next 50 ticks
    // complete a third unit with no carry.
    Step(prog, 250, true);
    EXPECT_EQ(t.Acc(), 2);
    EXPECT_EQ(t.Status(), 0x4000 | ((time_frt_100us - 50) & 0x3FFF));
    Step(prog, 50, true);
    EXPECT_EQ(t.Acc(), 3);
    EXPECT_EQ(t.Status(), 0x4000 | (time_frt_100us & 0x3FFF));
}

TEST_F(LadderTimer, AScanShorterThanAUnitKeepsTheStamp)
{
    const Timer t {kForms[2], true, true, 100};  // 100 ms, 32-bit
    const Words prog = t.Program();
    FirstScan(prog, true);
    const uint16_t stamp = t.Status() & 0x3FFF;
    // Nine scans of 100 ticks add up to 900, under the 1000-tick unit, so nothing is credited and
    // the stamp must not move. The tenth scan completes the unit.
    for (int k = 0; k < 9; ++k) {
        Step(prog, 100, true);
        EXPECT_EQ(t.Acc(), 0);
        EXPECT_EQ(t.Status() & 0x3FFF, stamp);
    }
    Step(prog, 100, true);
    EXPECT_EQ(t.Acc(), 1);
    EXPECT_EQ(t.Status() & 0x3FFF, time_frt_100us & 0x3FFF);
}

TEST_F(LadderTimer, ASkippedTimerCreditsItsGapWithinTheStampWindow)
{
    // The timer runs only while M2 is on; while skipped its stamp stays, and the whole gap is
    // credited modulo 16384 ticks when it runs again.
    const Timer t {kForms[0], false, true, 60000};
    // The timer alone, without a coil, so SKIP_IF_OFF jumps exactly its words.
    const Words timer = Prog({{M1, t.Op()}, Ref(R(ACC)), {60000}});
    // M2 decides whether the scan runs the timer or jumps timer.size() words to END.
    const Words prog = Prog({{M2, SKIP_IF_OFF, static_cast<uint16_t>(timer.size())}, timer, {END}});
    SetM(2, true);
    FirstScan(prog, true);
    // 100 ticks at 10 ticks per unit credit 10.
    Step(prog, 100, true);
    EXPECT_EQ(t.Acc(), 10);
    SetM(2, false);
    Step(prog, 5000, true);
    Step(prog, 5000, true);
    EXPECT_EQ(t.Acc(), 10);
    SetM(2, true);
    Step(prog, 5000, true);
    // The 10000 skipped ticks plus the 5000 of this scan are 15000, credited as 1500 units.
    EXPECT_EQ(t.Acc(), 10 + 15000 / 10);
    SetM(2, false);
    Step(prog, 16000, true);
    SetM(2, true);
    Step(prog, 1000, true);  // 17000 ticks since the stamp: only 616 ticks count
    EXPECT_EQ(t.Acc(), 10 + 1500 + (17000 - 16384) / 10);
}

// ---------------------------------------------------------------- operands and stops

TEST_F(LadderTimer, OperandsAreConsumedInBothModesWithEscapes)
{
    struct Case {
        bool ref16;
        uint32_t acc;  // register number of the accumulator
    };
    // Both reference token lengths, each with a low accumulator register (R10) and a high one
    // (R3000).
    for (const Case c : {Case {true, 10}, Case {true, 3000}, Case {false, 10}, Case {false, 3000}}) {
        RegTokLen_16b = c.ref16;
        for (const Timer& t : AllTimers(1)) {
            SCOPED_TRACE(t.Name() + (c.ref16 ? " ref16 R" : " ref32 R") + std::to_string(c.acc));
            // A retentive reset bit and a register preset in the escape range too.
            Words p {M1, t.Op()};
            if (t.form.kind == Kind::Ret)
                p = Prog({p, Ref(0x10000 + 5)});  // a bit of the R region, kept off
            p = Prog({p, Ref(R(c.acc))});
            if (t.immediate)
                p = Prog({p, t.wide ? Imm32(1) : Words {1}});
            else
                p = Prog({p, Ref(R(c.acc + 10))});
            p = Prog({p, {COIL}, Ref(Q1), {END}});
            // Written as a dword at the preset register so that both the 16-bit and the 32-bit
            // register forms read a preset of 1.
            Img_SetDword(RW(c.acc + 10), 1);
            Reg_SetWord(RW(c.acc), 0);
            // Zeroing the dword after the accumulator covers the status word of either width and
            // the high half of the 32-bit accumulator.
            Img_SetDword(RW(c.acc + 1), 0);
            // Clears bit (0x10000 + 5 - 1024) % 8 of byte (0x10000 + 5 - 1024) / 8 of plc_reg, the
            // bit this test keeps off so retentive timers are not held in reset.
            plc_reg[(0x10000 + 5 - 1024) / 8] &= static_cast<uint8_t>(~(1u << ((0x10000 + 5 - 1024) % 8)));
            // One scan outside the timing rung to stamp it, one unit later the timing one.
            const bool timing = t.form.kind != Kind::Off;
            S_Put(1, false);
            Step(p, 1, !timing);
            Step(p, t.form.ticks, timing);
            // One unit against preset 1 leaves an accumulator of 1 in every form. Q1 is on for the
            // on-delay and retentive timers; the off-delay timer reaching its preset turns it off.
            EXPECT_EQ(Rv(c.acc), 1);
            EXPECT_EQ(Q1On(), timing);
        }
    }
}

TEST_F(LadderTimer, AReferenceOutsideTheImageStopsAfterItsWords)
{
    RegTokLen_16b = 0;
    // Reference of the image's last word, counting 16 per word from 1024.
    const uint32_t last = 1024 + 16 * (IMG_WORDS - 1);
    struct Case {
        const char* what;
        Words prog;
        int32_t stop;
    };
    // Each expected value is the index just past the reference that fails. Code 205 has its
    // accumulator at words 2-3, so the scan stops at 4. The preset pair on the last word sits at
    // words 4-5, so that scan stops at 6.
    const Case cases[] = {
        {"16-bit timer on the last word", Prog({{M1, 205}, Imm32(last), {3, END}}), 4},
        {"32-bit timer on the second last word", Prog({{M1, 485}, Imm32(last - 16), Imm32(3), {END}}), 4},
        {"register preset pair on the last word", Prog({{M1, 484}, Imm32(R(1)), Imm32(last), {END}}), 6},
        {"reset bit below the image", Prog({{M1, 213}, Imm32(5), Imm32(R(1)), {3, END}}), 4},
        {"counter word on the last word", Prog({{M1, CNT_UP_IMM}, Imm32(M1), Imm32(last), {3, END}}), 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Scan(c.prog), c.stop) << c.what;
}

TEST_F(LadderTimer, WithoutAPowerFlowTheProgramStopsAndNoRegisterChanges)
{
    SetR(1, 0x1234);
    SetR(2, 0x5678);
    // An opcode with no contact before it stops the scan early, and neither R1 nor R2 is written.
    EXPECT_EQ(Scan(Prog({{205}, Ref(R(1)), {3, END}})), 3);
    EXPECT_EQ(Scan(Prog({{CNT_UP_IMM}, Ref(M1), Ref(R(1)), {3, END}})), 4);
    EXPECT_EQ(Rv(1), 0x1234);
    EXPECT_EQ(Rv(2), 0x5678);
}

TEST_F(LadderTimer, NeighbouringCodesAreNoInstructions)
{
    // Codes next to the timer and counter codes. Each must stop the scan at 2, right after the
    // contact and the code, instead of running.
    for (uint16_t op : {197, 198, 456, 457, 464, 465, 472, 473, 480, 481, 488, 497, 504})
        EXPECT_EQ(Scan({M1, op, 0, 0, 0, END}), 2) << op;
}

// ---------------------------------------------------------------- counters

constexpr uint32_t CNT = 30;  // R30 (R30-R32 for the 32-bit counter)
// R40 (R40-R41 for the 32-bit preset).
constexpr uint32_t CPRESET = 40;

// One counter rung: M1 is counted, and M2 resets an up counter to 0 or loads a down counter with
// its preset. The count lives in R30 with its status after it, and the coil is on Q1.
struct Counter {
    bool wide;
    bool down;
    bool immediate;
    int64_t preset;
    uint16_t sub = 0;  // 32-bit counter's sub-code, 0 = derive from down and immediate

    Words Program() const
    {
        Words p;
        if (wide) {
            // Sub-code bit 1 selects down and bit 0 the immediate preset, so down with an
            // immediate preset is 3.
            const uint16_t s = sub ? sub : static_cast<uint16_t>((down ? 2 : 0) | (immediate ? 1 : 0));
            p = {M1, CNT32, s};
        } else {
            p = {M1, static_cast<uint16_t>(down ? (immediate ? CNT_DN_IMM : CNT_DN) : (immediate ? CNT_UP_IMM : CNT_UP))};
        }
        // Order after the code: the reset/load bit, then the count register, then the preset.
        p = Prog({p, Ref(M2), Ref(R(CNT))});
        if (immediate)
            p = Prog({p, wide ? Imm32(preset) : Words {static_cast<uint16_t>(preset)}});
        else
            p = Prog({p, Ref(R(CPRESET)), wide ? Words {0} : Words {}});  // a 0 would stop if run
        return Prog({p, {COIL}, Ref(Q1), {END}});
    }
    void LoadPreset() const
    {
        if (wide)
            SetR32(CPRESET, preset);
        else
            SetR(CPRESET, static_cast<uint16_t>(preset));
    }
    // The 16-bit count is read signed, unlike the timer accumulator, so 0xFFFF is -1 and the
    // limits are -32768 and 32767.
    int64_t Count() const { return wide ? R32(CNT) : static_cast<int16_t>(Rv(CNT)); }
    void SetCount(int64_t v) const
    {
        if (wide)
            SetR32(CNT, v);
        else
            SetR(CNT, static_cast<uint16_t>(v));
    }
    // Bit 15 is the output and bit 14 the rung of the last scan, which the next scan compares
    // against to find an edge.
    uint16_t Status() const { return Rv(CNT + (wide ? 2 : 1)); }
    void SetStatus(uint16_t v) const { SetR(CNT + (wide ? 2 : 1), v); }
};

// Eight counters: both widths, up and down, both preset modes.
std::vector<Counter> AllCounters(int64_t preset)
{
    std::vector<Counter> all;
    for (bool wide : {false, true})
        for (bool down : {false, true})
            for (bool imm : {false, true})
                all.push_back({wide, down, imm, preset});
    return all;
}

std::string Name(const Counter& c)
{
    return std::string(c.wide ? "32" : "16") + (c.down ? " down" : " up") + (c.immediate ? " imm" : " reg");
}

TEST_F(LadderCounter, CountsRisingEdgesOnlyAcrossScans)
{
    for (bool ref16 : {true, false}) {
        RegTokLen_16b = ref16;
        for (const Counter& c : AllCounters(3)) {
            SCOPED_TRACE(Name(c) + (ref16 ? " ref16" : " ref32"));
            const Words prog = c.Program();
            c.LoadPreset();
            c.SetStatus(0x2ABC);  // bits 0-13 belong to nobody and stay
            SetM(2, true);
            // M2 on with the rung off: an up counter resets to 0 and a down counter loads its
            // preset of 3.
            Step(prog, 1, false);  // reset or load
            EXPECT_EQ(c.Count(), c.down ? 3 : 0);
            SetM(2, false);
            // Rung pattern and the count after each scan: a held input counts once.
            const bool rung[] = {true, true, true, false, true, false, false, true, true, false, true};
            int64_t expect = c.down ? 3 : 0;
            bool last = false;
            for (size_t k = 0; k < std::size(rung); ++k) {
                // Only a rung that is on after an off scan counts. The pattern has edges at scans
                // 0, 4, 7 and 10, so an up counter reads 1,1,1,1,2,2,2,3,3,3,4 and is done from
                // scan 7.
                if (rung[k] && !last)
                    expect += c.down ? -1 : 1;
                last = rung[k];
                Step(prog, 1, rung[k]);
                const bool done = c.down ? expect <= 0 : expect >= 3;
                EXPECT_EQ(c.Count(), expect) << "scan " << k;
                EXPECT_EQ(Flow(), done ? 1 : 0) << "scan " << k;
                EXPECT_EQ(Q1On(), done) << "scan " << k;
                // Bit 14 follows this scan's rung, and the rest of 0x2ABC must survive every scan.
                EXPECT_EQ(c.Status(), (done ? 0x8000 : 0) | (rung[k] ? 0x4000 : 0) | 0x2ABC) << "scan " << k;
            }
        }
    }
}

TEST_F(LadderCounter, ResetOrLoadWinsOverACountInTheSameScan)
{
    for (const Counter& c : AllCounters(4)) {
        SCOPED_TRACE(Name(c));
        const Words prog = c.Program();
        c.LoadPreset();
        c.SetCount(2);
        c.SetStatus(0);
        SetM(2, true);
        // M2 and a rising rung arrive in the same scan: the reset or load decides the count, but
        // bit 14 still records the rung.
        Step(prog, 1, true);
        EXPECT_EQ(c.Count(), c.down ? 4 : 0);
        EXPECT_EQ(c.Status() & 0x4000, 0x4000);  // the edge is still remembered
        SetM(2, false);
        // The rung stays on, so there is no new edge and the count holds.
        Step(prog, 1, true);
        EXPECT_EQ(c.Count(), c.down ? 4 : 0);
    }
}

TEST_F(LadderCounter, LimitsAndPresetSigns)
{
    struct Case {
        const char* what;
        Counter c;
        int64_t before;
        bool load;  // M2
        int64_t after;
        bool out;
    };
    // The 16-bit count stops at 32767 going up and at -32768 going down. An immediate 40000 loads
    // as -25536, and an immediate 0xFFFF compares as 65535 while the same register word compares
    // as -1. The 32-bit down count stops at -2147483647 and leaves INT32_MIN as it is. Sub-codes 7
    // and 6 act as 3 and 2.
    const Case cases[] = {
        {"up at 32767 stays", {false, false, true, 100}, 32767, false, 32767, true},
        {"up from -1", {false, false, true, 0}, -1, false, 0, true},
        {"down at -32768 stays", {false, true, true, 5}, -32768, false, -32768, true},
        {"down 1 to 0 is done", {false, true, true, 5}, 1, false, 0, true},
        {"down loaded with 0 is done", {false, true, true, 0}, 9, true, 0, true},
        {"down loaded with immediate 40000 takes its 16 bits", {false, true, true, 40000}, 0, true, 40000 - 65536, true},
        {"up immediate 0xFFFF is 65535", {false, false, true, 0xFFFF}, 10, false, 11, false},
        {"up register 0xFFFF is -1", {false, false, false, 0xFFFF}, 5, false, 6, true},
        {"up register -32768 at -32768", {false, false, false, -32768}, 32767, false, 32767, true},
        {"32-bit up stops at the maximum", {true, false, true, 5}, INT32_MAX, false, INT32_MAX, true},
        {"32-bit up to the maximum", {true, false, true, INT32_MAX}, INT32_MAX - 1, false, INT32_MAX, true},
        {"32-bit down from -2147483646", {true, true, true, 5}, -2147483646, false, -2147483647, true},
        {"32-bit down stops at -2147483647", {true, true, true, 5}, -2147483647, false, -2147483647, true},
        {"32-bit down leaves the minimum", {true, true, true, 5}, INT32_MIN, false, INT32_MIN, true},
        {"32-bit up past 65535", {true, false, false, 65537}, 65535, false, 65536, false},
        {"32-bit register preset -1", {true, false, false, -1}, -2, false, -1, true},
        {"32-bit down loads a negative preset", {true, true, false, -70000}, 0, true, -70000, true},
        {"sub-code 7 counts down with an immediate", {true, true, true, 9, 7}, 3, false, 2, false},
        {"sub-code 6 counts down with a register", {true, true, false, 9, 6}, 3, true, 9, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        k.c.LoadPreset();
        k.c.SetCount(k.before);
        k.c.SetStatus(0);
        SetM(2, k.load);
        // The rung is on over a status of 0, so every case gets exactly one rising edge in this
        // scan.
        Step(k.c.Program(), 1, true);
        EXPECT_EQ(k.c.Count(), k.after);
        EXPECT_EQ(Flow(), k.out ? 1 : 0);
        EXPECT_EQ((k.c.Status() & 0x8000) != 0, k.out);
    }
}

TEST_F(LadderCounter, ThirtyTwoBitRegisterPresetTakesOneWordMore)
{
    // After the counter comes a word that stops the program if it is read as an instruction.
    RegTokLen_16b = 0;
    SetR32(CPRESET, 100);
    SetM(1, true);
    SetM(2, false);
    // The immediate form is code, sub-code 1, three two-word operands, then the stopping 0, so the
    // stop index equals the program's size.
    const Words imm = Prog({{M1, CNT32, 1}, Imm32(M2), Imm32(R(CNT)), Imm32(100), {0}});
    // The register form, sub-code 0, reads one word more; that word is the END, so the scan runs
    // on into the 0.
    const Words reg = Prog({{M1, CNT32, 0}, Imm32(M2), Imm32(R(CNT)), Imm32(R(CPRESET)), {END, 0}});
    EXPECT_EQ(Scan(imm), static_cast<int32_t>(imm.size()));
    EXPECT_EQ(Scan(reg), static_cast<int32_t>(reg.size()));  // END was skipped, the 0 stopped
}

}  // namespace
