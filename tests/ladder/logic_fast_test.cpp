// The pre-decoded form of the program against the general path: the same programs, from the
// same registers and stacks, run once through the records and once with the records off, must
// leave the same image, shadow image, stacks (popped slots included) and stop position, scan
// after scan. Tables of programs for the idioms and their edges, then random programs.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ladder/ladder_test_util.h"
#include "ladder/logic_fast.h"

namespace {

using laddertest::Prog;
using laddertest::Ref;
using laddertest::Words;
using laddertest::operator+;

constexpr uint16_t END = 9, CONTACT = 31, NOT = 32, PF_ON = 33, POP = 55, COIL = 38, COIL_PT = 50, COIL_NT = 51,
                   COIL_SET = 52, COIL_RESET = 53, COIL_NOT = 54, SKIP_IF_OFF = 70, JMP = 71, CALL = 73, RET = 74,
                   LD = 80, LDK = 81, ST = 82, LDD = 83, LDKD = 84, STD = 85, MOV = 90, MOVK = 92, ADDI = 120,
                   SUBI = 121, MULI = 122, EQI = 160, NEI = 161, LTI = 162, GTI = 163, LEI = 164, GEI = 165;
constexpr uint16_t ON = laddertest::CONTACT_ON, OFF = laddertest::CONTACT_OFF;

constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t MBIT(uint32_t n) { return 0x3800 + n - 1; }
constexpr uint32_t BAD = 0x10;  // below the image: every operand reader refuses it

// What a scan leaves.
struct State {
    int32_t at;
    std::vector<uint8_t> reg, old, ls, ws;
    uint8_t ls_n, ws_n;
    bool operator==(const State&) const = default;
};

State Capture(int32_t at)
{
    return {at,
            {plc_reg, plc_reg + PLC_REG_SIZE},
            {old_reg, old_reg + PLC_REG_SIZE},
            {l_stack, l_stack + L_STACK_SIZE},
            {reinterpret_cast<const uint8_t*>(w_stack), reinterpret_cast<const uint8_t*>(w_stack + W_STACK_SIZE)},
            l_stack_index,
            w_stack_index};
}

// Where two states part, for the failure message.
std::string Diff(const State& a, const State& b)
{
    std::string s;
    if (a.at != b.at)
        s += " stop " + std::to_string(a.at) + " vs " + std::to_string(b.at);
    auto first = [&s](const char* what, const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i] != y[i]) {
                s += std::string(" ") + what + "[" + std::to_string(i) + "] " + std::to_string(x[i]) + " vs " +
                     std::to_string(y[i]);
                return;
            }
    };
    first("reg", a.reg, b.reg);
    first("old", a.old, b.old);
    first("l_stack", a.ls, b.ls);
    first("w_stack", a.ws, b.ws);
    if (a.ls_n != b.ls_n || a.ws_n != b.ws_n)
        s += " depths " + std::to_string(a.ls_n) + "/" + std::to_string(a.ws_n) + " vs " + std::to_string(b.ls_n) +
             "/" + std::to_string(b.ws_n);
    return s;
}

class LadderFast : public laddertest::LadderFixture, public ::testing::WithParamInterface<uint8_t> {
protected:
    void SetUp() override
    {
        LadderFixture::SetUp();
        RegTokLen_16b = GetParam();
        plc_reg[(ON - 1024) / 8] |= on_mask[(ON - 1024) % 8];
        logic_step_limit = 5000;  // backward jumps of the random programs end soon
    }
    void TearDown() override
    {
        fast::enabled = true;
        logic_step_limit = LOGIC_STEP_LIMIT;
        LadderFixture::TearDown();
    }

    // Runs the program for some scans on the general path and then from the same start through
    // the records; expects the same state after every scan and answers the records' states.
    std::vector<State> Both(const Words& w, int scans = 3)
    {
        const std::vector<uint8_t> image = laddertest::Bytes(w);
        const std::vector<uint8_t> reg(plc_reg, plc_reg + PLC_REG_SIZE), old(old_reg, old_reg + PLC_REG_SIZE);
        auto run = [&](bool on) {
            std::copy(reg.begin(), reg.end(), plc_reg);
            std::copy(old.begin(), old.end(), old_reg);
            std::memset(l_stack, 0x5A, sizeof l_stack);
            std::memset(w_stack, 0xA5, sizeof w_stack);
            fast::enabled = on;
            Logic_ProgramChanged();
            std::vector<State> states;
            for (int s = 0; s < scans; ++s)
                states.push_back(Capture(LogicUpdate(image.data(), static_cast<uint32_t>(image.size()))));
            return states;
        };
        const std::vector<State> general = run(false);
        const std::vector<State> records = run(true);
        for (int s = 0; s < scans; ++s)
            EXPECT_TRUE(general[s] == records[s]) << "scan " << s << ":" << Diff(general[s], records[s]);
        return records;
    }
};

// Pushes n power flows (ON contacts) or n words (LDK 0).
Words Contacts(int n) { return Words(n, ON); }
Words Loads(int n)
{
    Words w;
    for (int i = 0; i < n; ++i)
        w.insert(w.end(), {LDK, 0});
    return w;
}

// LD a; LDK k | LD b; op; then ST d or a coil.
Words Alu(uint16_t op, uint32_t a, int32_t k, uint32_t d)
{
    return Prog({{LD}, Ref(a), {LDK, static_cast<uint16_t>(k), op, ST}, Ref(d)});
}
Words AluW(uint16_t op, uint32_t a, uint32_t b, uint32_t d)
{
    return Prog({{LD}, Ref(a), {LD}, Ref(b), {op, ST}, Ref(d)});
}
Words Cmp(uint16_t op, uint32_t a, int32_t k, uint32_t coil)
{
    return Prog({{LD}, Ref(a), {LDK, static_cast<uint16_t>(k), op, COIL}, Ref(coil)});
}
Words CmpW(uint16_t op, uint32_t a, uint32_t b, uint32_t coil)
{
    return Prog({{LD}, Ref(a), {LD}, Ref(b), {op, COIL}, Ref(coil)});
}

TEST_P(LadderFast, EveryRecordGivesWhatItsInstructionsGive)
{
    Reg_SetWord(RW(1), 120);
    Reg_SetWord(RW(2), static_cast<uint16_t>(-7));
    Reg_SetWord(RW(3), 32767);
    struct Case {
        const char* what;
        Words program;
    };
    const Case cases[] = {
        {"contact words and coils", Prog({{ON, COIL}, Ref(MBIT(20)), {OFF, COIL}, Ref(MBIT(21)), {END}})},
        {"contact instruction, coil", Prog({{CONTACT}, Ref(MBIT(1)), {COIL}, Ref(MBIT(22)), {END}})},
        {"contact alone, coil after a general instruction",
         Prog({{CONTACT}, Ref(MBIT(2)), {NOT, COIL}, Ref(MBIT(23)), {END}})},
        {"loads and store", Prog({{LD}, Ref(R(1)), {LDK, 5, ST}, Ref(R(4)), {ST}, Ref(R(5)), {END}})},
        {"moves", Prog({{MOV}, Ref(R(6)), Ref(R(2)), {MOVK}, Ref(R(7)), {0xBEEF, END}})},
        {"doubleword loads and store",
         Prog({{LDD}, Ref(R(1)), {LDKD, 0x5678, 0x1234, STD}, Ref(R(8)), {STD}, Ref(R(10)), {END}})},
        {"set, reset, negated and edge coils",
         Prog({{ON, COIL_SET}, Ref(MBIT(25)), {OFF, COIL_SET}, Ref(MBIT(26)), {ON, COIL_RESET}, Ref(MBIT(27)),
               {OFF, COIL_RESET}, Ref(MBIT(28)), {ON, COIL_NOT}, Ref(MBIT(29)), {ON, COIL_PT}, Ref(MBIT(30)), {OFF,
               COIL_PT}, Ref(MBIT(31)), {ON, COIL_NT}, Ref(MBIT(32)), {OFF, COIL_NT}, Ref(MBIT(33)), {END}})},
        {"add, sub, mul with a value",
         Prog({{ON}, Alu(ADDI, R(1), 5, R(8)), Alu(SUBI, R(2), 9, R(9)), Alu(MULI, R(1), -3, R(10)), {END}})},
        {"add, sub, mul with a register",
         Prog({{ON}, AluW(ADDI, R(1), R(2), R(8)), AluW(SUBI, R(2), R(1), R(9)), AluW(MULI, R(2), R(2), R(10)),
               {END}})},
        {"an overflow clears the power flow", Prog({{ON}, Alu(ADDI, R(3), 1, R(8)), {COIL}, Ref(MBIT(24)), {END}})},
        {"an overflow by a register", Prog({{ON}, AluW(MULI, R(3), R(3), R(8)), {COIL}, Ref(MBIT(24)), {END}})},
        {"compares with a value",
         Prog({{ON}, Cmp(EQI, R(1), 120, MBIT(30)), {ON}, Cmp(NEI, R(1), 120, MBIT(31)), {ON},
               Cmp(LTI, R(2), 0, MBIT(32)), {ON}, Cmp(GTI, R(2), 0, MBIT(33)), {ON}, Cmp(LEI, R(3), 32767, MBIT(34)),
               {ON}, Cmp(GEI, R(1), 121, MBIT(35)), {END}})},
        {"compares with a register",
         Prog({{ON}, CmpW(EQI, R(1), R(1), MBIT(30)), {ON}, CmpW(NEI, R(1), R(2), MBIT(31)), {ON},
               CmpW(LTI, R(2), R(1), MBIT(32)), {ON}, CmpW(GTI, R(2), R(1), MBIT(33)), {ON},
               CmpW(LEI, R(3), R(2), MBIT(34)), {ON}, CmpW(GEI, R(3), R(3), MBIT(35)), {END}})},
        {"a compare on an earlier rung's power flow", Prog({{ON, ON}, Cmp(GTI, R(1), 3, MBIT(36)), {POP, END}})},
        {"idioms back to back", Prog({Alu(ADDI, R(1), 1, R(1)), {ON, COIL}, Ref(MBIT(40)), {MOV}, Ref(R(2)),
                                      Ref(R(1)), {OFF}, Cmp(GTI, R(1), 100, MBIT(41)), {END}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Both(c.program);
        EXPECT_GT(fast::RecordCount(), 0u);
    }
}

// A jump or skip into the middle of an idiom runs from there: the tail of the idiom on its own.
TEST_P(LadderFast, AJumpIntoAnIdiomRunsItsTail)
{
    Reg_SetWord(RW(1), 40);
    const Words idiom = Alu(ADDI, R(1), 2, R(2));  // LD a, LDK 2, ADDI, ST d
    const uint16_t ld = static_cast<uint16_t>(Ref(R(1)).size() + 1);
    // ON LDK 9 JMP n | idiom | END: the jump lands on the LDK, the ADDI or the ST.
    for (uint16_t into : {ld, static_cast<uint16_t>(ld + 2), static_cast<uint16_t>(ld + 3)}) {
        SCOPED_TRACE(into);
        Both(Prog({{ON, LDK, 9, ON, JMP, into}, idiom, {END}}));
        Both(Prog({{ON, LDK, 9, OFF, SKIP_IF_OFF, into}, idiom, {POP, END}}));
    }
    // Into the operand words of an instruction: whatever they read as.
    Both(Prog({{ON, JMP, 1, LD}, Ref(R(1)), {END}}));
    Both(Prog({{ON, JMP, 2}, Cmp(EQI, R(1), ON, MBIT(3)), {END}}));
    // The same idiom reached first by the jump, then from its start by a jump back.
    Both(Prog({{ON, JMP, 6}, idiom, {END, ON, JMP, static_cast<uint16_t>(-static_cast<int>(idiom.size() + 4))}}));
}

// A stop inside an idiom stops where the instructions one by one stop: an operand outside the
// image, the end of the program inside the idiom, an overflow with no power flow to clear.
TEST_P(LadderFast, AFaultInsideAnIdiomStopsWhereTheGeneralPathStops)
{
    Reg_SetWord(RW(3), 32767);
    const std::vector<Words> programs = {
        Prog({{ON}, Alu(ADDI, R(1), 1, BAD), {END}}),
        Prog({{ON}, Alu(ADDI, BAD, 1, R(1)), {END}}),
        Prog({{ON}, AluW(ADDI, R(1), BAD, R(2)), {END}}),
        Prog({{ON}, Cmp(GTI, R(1), 1, BAD), {END}}),
        Prog({{ON}, {CONTACT}, Ref(BAD), {COIL}, Ref(MBIT(1)), {END}}),
        Prog({{ON, COIL}, Ref(BAD), {END}}),
        Prog({{MOV}, Ref(R(1)), Ref(BAD), {END}}),
        Prog({{MOVK}, Ref(BAD), {5, END}}),
        Alu(ADDI, R(3), 1, R(4)),  // overflow with no power flow: stops after the ADDI
        Prog({Alu(ADDI, R(3), 1, R(4)), {END}}),
    };
    for (const Words& p : programs) {
        SCOPED_TRACE(::testing::PrintToString(p));
        const std::vector<State> s = Both(p);
        EXPECT_NE(s[0].at, -1);
        // The same program cut after every word: the idiom's reads reach the end.
        for (size_t n = 1; n < p.size(); ++n)
            Both(Words(p.begin(), p.begin() + static_cast<long>(n)), 1);
    }
}

// The stack depths an idiom needs, at both sides of each limit.
TEST_P(LadderFast, StackLimitsAtTheEdgesOfAnIdiom)
{
    // The contact of each idiom is the 20th entry of the logic stack, or one too many.
    for (int n : {18, 19, 20}) {
        SCOPED_TRACE(n);
        const bool over = n == L_STACK_SIZE;
        EXPECT_EQ(Both(Prog({Contacts(n), {ON, COIL}, Ref(MBIT(2)), {END}}))[0].at, over ? n + 1 : -1);
        EXPECT_EQ(Both(Prog({Contacts(n), {ON}, Cmp(LTI, R(1), 5, MBIT(3)), {END}}))[0].at, over ? n + 1 : -1);
        EXPECT_EQ(Both(Prog({Contacts(n), {CONTACT}, Ref(MBIT(1)), {END}}))[0].at,
                  over ? n + 1 + static_cast<int>(Ref(MBIT(1)).size()) : -1);  // after its operand
    }
    // The two loads of each idiom fill the operand stack, or one of them is too many.
    for (int n : {37, 38, 39, 40}) {
        SCOPED_TRACE(n);
        const bool over = n > W_STACK_SIZE - 2;
        EXPECT_EQ(Both(Prog({{ON}, Loads(n), Alu(ADDI, R(1), 1, R(2)), {END}}))[0].at != -1, over);
        EXPECT_EQ(Both(Prog({{ON}, Loads(n), Cmp(EQI, R(1), 0, MBIT(4)), {END}}))[0].at != -1, over);
        EXPECT_EQ(Both(Prog({Loads(n), {LD}, Ref(R(1)), {END}}))[0].at != -1, n == W_STACK_SIZE);
    }
    // No power flow for the compare or the coil, nothing for the store to take.
    Both(Prog({Cmp(EQI, R(1), 0, MBIT(4)), {END}}));
    Both(Prog({{COIL}, Ref(MBIT(4)), {END}}));
    Both(Prog({{ST}, Ref(R(1)), {END}}));
    Both(Prog({{PF_ON}, Cmp(EQI, R(1), 0, MBIT(4)), {END}}));
}

TEST_P(LadderFast, EndSkipJumpsCallsAndReturns)
{
    Reg_SetWord(RW(1), 3);
    const std::vector<Words> programs = {
        Prog({Alu(ADDI, R(1), 1, R(1)), {END}, Alu(ADDI, R(1), 1, R(1)), {END}}),
        Prog({{OFF, SKIP_IF_OFF, static_cast<uint16_t>(Alu(ADDI, R(1), 1, R(1)).size())}, Alu(ADDI, R(1), 1, R(1)),
              {POP, END}}),
        Prog({{ON, SKIP_IF_OFF, 2, ON, POP}, Alu(ADDI, R(1), 1, R(1)), {POP, END}}),
        // A subroutine of idioms called twice.
        Prog({{ON, CALL, 4, ON, CALL, 2, END, ON}, Alu(ADDI, R(1), 10, R(1)), {ON}, Cmp(GTI, R(1), 15, MBIT(9)),
              {ON, RET}}),
        // A loop back over idioms until a compare stops it through the loop guard or a jump.
        Prog({{ON}, Alu(ADDI, R(1), 1, R(1)), {ON}, Cmp(LTI, R(1), 50, MBIT(9)), {CONTACT}, Ref(MBIT(9)),
              {JMP, static_cast<uint16_t>(-static_cast<int>(Alu(ADDI, R(1), 1, R(1)).size() + 13 +
                                                            2 * Ref(R(1)).size()))},
              {END}}),
        Prog({{ON, JMP, 0xFFFE}}),  // a jump back forever: the loop guard
    };
    for (const Words& p : programs) {
        SCOPED_TRACE(::testing::PrintToString(p));
        Both(p);
    }
}

// A program of more instructions than the table takes records for runs the rest on the general
// path.
TEST_P(LadderFast, InstructionsPastTheTablesRoomRunOnTheGeneralPath)
{
    Words p;
    for (int i = 0; i < 3000; ++i)
        p = p + ON + POP;  // a record, then a general instruction
    p = Prog({p, {ON}, Alu(ADDI, R(1), 1, R(1)), {ON}, Cmp(GTI, R(1), 0, MBIT(5)), {END}});
    EXPECT_EQ(Both(p)[0].at, -1);
    EXPECT_LE(fast::RecordCount(), p.size() / 2 + 1024);  // of the 6000 it would take
    EXPECT_TRUE(plc_reg[(MBIT(5) - 0x400) / 8] & on_mask[(MBIT(5) - 0x400) % 8]);
}

// A program replaced in the same buffer (as an on-line change or a download does) is run as the
// new program once the change is reported, never as the records of the old one.
TEST_P(LadderFast, AProgramReplacedInPlaceIsDecodedAgain)
{
    Reg_SetWord(RW(1), 10);
    const Words a = Prog({{ON}, Alu(ADDI, R(1), 1, R(2)), {END}});
    const Words b = Prog({{ON}, Alu(SUBI, R(1), 1, R(2)), {END}});
    ASSERT_EQ(a.size(), b.size());
    std::vector<uint8_t> image = laddertest::Bytes(a);
    Logic_ProgramChanged();
    EXPECT_EQ(LogicUpdate(image.data(), static_cast<uint32_t>(image.size())), -1);
    EXPECT_EQ(Reg_Word(RW(2)), 11);
    const std::vector<uint8_t> next = laddertest::Bytes(b);
    std::copy(next.begin(), next.end(), image.begin());
    Logic_ProgramChanged();
    EXPECT_EQ(LogicUpdate(image.data(), static_cast<uint32_t>(image.size())), -1);
    EXPECT_EQ(Reg_Word(RW(2)), 9);
    // A program of another size in the same place needs no report.
    const std::vector<uint8_t> shorter = laddertest::Bytes({ON, MOVK});
    std::copy(shorter.begin(), shorter.end(), image.begin());
    EXPECT_EQ(LogicUpdate(image.data(), static_cast<uint32_t>(shorter.size())), 2);
}

// Random programs of the fast instructions, their idioms and the general ones around them, with
// some operands outside the image, jumps anywhere nearby and cuts at any word.
TEST_P(LadderFast, RandomProgramsRunAsOnTheGeneralPath)
{
    std::mt19937 rng(52 + GetParam());
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto reg = [&]() { return pick(20) == 0 ? BAD : R(1 + pick(6)); };
    auto bit = [&]() { return pick(20) == 0 ? BAD : MBIT(1 + pick(12)); };
    const int16_t values[] = {0, 1, -1, 100, 32767, -32768, 3};
    auto value = [&]() { return static_cast<uint16_t>(values[pick(7)]); };
    // The instructions without operands: power flow, branches, INT and DINT arithmetic, compares.
    const uint16_t plain[] = {NOT, PF_ON, 34, 35, 36, POP, 56, 60, 61, 62, 63, 64, 65, 120, 121, 122, 124, 125,
                              126, 160, 163, 165, 166, 168, 171, 172, 174, 177};
    for (int round = 0; round < 600; ++round) {
        for (uint32_t r = 1; r <= 6; ++r)
            Reg_SetWord(RW(r), value());
        plc_reg[1664] = static_cast<uint8_t>(rng()) | 1;  // M1 stays on: the ON contact
        plc_reg[1665] = static_cast<uint8_t>(rng());
        Words p;
        const int parts = 3 + pick(25);
        for (int i = 0; i < parts; ++i) {
            const uint16_t cmp = static_cast<uint16_t>(EQI + pick(6)), alu = static_cast<uint16_t>(ADDI + pick(3));
            switch (pick(16)) {
            case 0: p = p + (pick(2) ? ON : OFF); break;
            case 1: p = Prog({p, {CONTACT}, Ref(bit())}); break;
            case 2: p = Prog({p, {static_cast<uint16_t>(pick(2) ? COIL : COIL_PT + pick(5))}, Ref(bit())}); break;
            case 3: p = Prog({p, {LD}, Ref(reg())}); break;
            case 4: p = pick(3) ? Prog({p, {LDK, value()}}) : Prog({p, {LDKD, value(), value()}}); break;
            case 5: p = Prog({p, {static_cast<uint16_t>(pick(3) ? ST : pick(2) ? LDD : STD)}, Ref(reg())}); break;
            case 6: p = Prog({p, {MOV}, Ref(reg()), Ref(reg())}); break;
            case 7: p = Prog({p, {MOVK}, Ref(reg()), {value()}}); break;
            case 8: p = Prog({p, pick(2) ? Alu(alu, reg(), value(), reg()) : AluW(alu, reg(), reg(), reg())}); break;
            case 9:
                p = Prog({p, {pick(2) ? ON : PF_ON},
                          pick(2) ? Cmp(cmp, reg(), value(), bit()) : CmpW(cmp, reg(), reg(), bit())});
                break;
            case 10: p = Prog({p, {pick(2) ? ON : OFF, COIL}, Ref(bit())}); break;
            case 11: p = p + (pick(2) ? alu : cmp); break;
            case 12: p = Prog({p, {pick(2) ? JMP : SKIP_IF_OFF, static_cast<uint16_t>(pick(12) - 4)}}); break;
            case 13: p = p + plain[pick(static_cast<int>(std::size(plain)))]; break;
            case 14: p = p + (pick(4) ? static_cast<uint16_t>(ON) : END); break;
            default: p = p + static_cast<uint16_t>(pick(2) ? 1776 : pick(1100)); break;  // an escape, any word
            }
        }
        if (pick(4) == 0)
            p.resize(1 + pick(static_cast<int>(p.size())));
        else
            p = p + END;
        SCOPED_TRACE(::testing::PrintToString(p));
        Both(p, 2);
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(RefMode, LadderFast, ::testing::Values(uint8_t {1}, uint8_t {0}),
                         [](const ::testing::TestParamInfo<uint8_t>& i) { return i.param ? "Ref16" : "Ref32"; });

}  // namespace
