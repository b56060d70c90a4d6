// Bytecode interpreter: applications built with the code builder run for a number of cycles and
// leave the expected values; faults stop the application with their log entries.
#include <cmath>
#include <tuple>
#include <vector>
#include <cstring>

#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmtic.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

// Position word of a log entry: byte offset of the word after the opcode, and the program.
uint32_t Pos(uint32_t offset, uint32_t program) { return offset << 16 | program; }

// Runs one cycle of 32-bit integer, REAL, TIME, STRING and BOOL arithmetic and comparisons; no
// instruction here may fault, so the log must stay empty and the application must keep running.
TEST(TicArith, ThirtyTwoBitTimeStringAndBool)
{
    App app(R"(
.var DINT a = 7
.var DINT b = -3
.var DINT sum
.var DINT prod
.var DINT quo
.var DINT neg
.var DINT diff
.var REAL x = 1.5
.var REAL y = 0.25
.var REAL rsum
.var REAL rquo
.var REAL rneg
.var REAL rdiff
.var REAL rprod
.var TIME t1 = 5
.var TIME t2 = 7
.var TIME tsum
.var TIME tdiff
.var STRING(8) s1 = "abc"
.var STRING(8) s2 = "defghi"
.var STRING(8) s3
.var BOOL yes = TRUE
.var BOOL no
.var BOOL gt
.var BOOL ge
.var BOOL eq
.var BOOL ne
.var BOOL rgt
.var BOOL tge
.var BOOL sgt
.var BOOL seq
.var BOOL bor
.var BOOL band
.var BOOL bxor
.var BOOL bnot
.var BOOL beq
.program main
    ADD.DINT sum, a, b
    MUL.DINT prod, a, b
    DIV.DINT quo, a, b
    NEG.DINT neg, a
    SUB.DINT diff, b, a
    ADD.REAL rsum, x, y
    DIV.REAL rquo, x, y
    NEG.REAL rneg, x
    SUB.REAL rdiff, y, x
    MUL.REAL rprod, x, y
    ADD.TIME tsum, t1, t2
    SUB.TIME tdiff, t1, t2
    ADD.STRING s3, s1, s2
    GT.DINT gt, a, b
    GE.DINT ge, b, b
    EQ.DINT eq, a, b
    NE.DINT ne, a, b
    GT.REAL rgt, y, x
    GE.TIME tge, t2, t1
    GT.STRING sgt, s2, s1
    EQ.STRING seq, s1, s1
    OR bor, yes, no
    AND band, yes, no
    XOR bxor, yes, yes
    NOT.BOOL bnot, no
    EQ.BOOL beq, no, no
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // One cycle is enough because every result depends only on initial values and no instruction
    // reads a value written earlier in the same cycle.
    app.Cycles(1);
    EXPECT_EQ(app.Dint("sum"), 4);
    EXPECT_EQ(app.Dint("prod"), -21);
    // 7 / -3 is -2.33…; the interpreter keeps -2, not -3.
    EXPECT_EQ(app.Dint("quo"), -2);  // truncation toward zero
    EXPECT_EQ(app.Dint("neg"), -7);
    EXPECT_EQ(app.Dint("diff"), -10);
    EXPECT_FLOAT_EQ(app.Real("rsum"), 1.75f);
    // 1.5 / 0.25 is exactly 6, so the float comparison has no rounding to allow for.
    EXPECT_FLOAT_EQ(app.Real("rquo"), 6.0f);
    EXPECT_FLOAT_EQ(app.Real("rneg"), -1.5f);
    EXPECT_FLOAT_EQ(app.Real("rdiff"), -1.25f);
    EXPECT_FLOAT_EQ(app.Real("rprod"), 0.375f);
    EXPECT_EQ(app.Time("tsum"), 12u);
    EXPECT_EQ(app.Time("tdiff"), 0u);  // no negative TIME
    // "abc" plus "defghi" is nine characters; STRING(8) keeps the first eight, so the last 'i' is
    // dropped.
    EXPECT_EQ(app.Str("s3"), "abcdefgh");
    // sgt holds because "defghi" orders after "abc"; ge compares b with itself, so it holds for
    // any value.
    for (const char* b : {"gt", "ge", "ne", "tge", "sgt", "seq", "bor", "bnot", "beq"})
        EXPECT_EQ(app.Byte(b), 1) << b;
    // rgt is 0.25 > 1.5, and xor of TRUE with TRUE is FALSE.
    for (const char* b : {"eq", "rgt", "band", "bxor"})
        EXPECT_EQ(app.Byte(b), 0) << b;
    EXPECT_FALSE(app.Stopped());
    EXPECT_TRUE(app.Log().empty());
}

// Each operation works at the width and signedness its type suffix names, even when the operands
// are variables of another type, because only the bytes are read.
TEST(TicArith, SixteenEightAndSixtyFourBitSignedAndUnsigned)
{
    App app(R"(
.var INT i1 = 32767
.var INT i2 = 1
.var INT iadd
.var INT imul
.var INT idiv
.var INT ineg
.var UINT u1 = 65535
.var UINT u2 = 2
.var UINT udiv
.var SINT sm1 = -1
.var SINT s1 = 1
.var SINT sadd
.var SINT sdiv
.var SINT smul
.var BOOL sgt
.var BOOL ugt
.var BOOL uge
.var BOOL igt
.var BOOL ugt16
.var UDINT d1 = 0xFFFFFFFE
.var UDINT d2 = 2
.var UDINT ddiv
.var BOOL dgt
.var LINT l1 = 0x100000000
.var LINT l2 = -3
.var LINT lmul
.var LINT ldiv
.var LINT lsub
.var ULINT q1 = 0xFFFFFFFFFFFFFFFF
.var ULINT q2 = 1
.var BOOL qgt
.var BOOL lgt
.var LREAL r1 = 2.5
.var LREAL r2 = 0.5
.var LREAL rdiv
.var LREAL rneg
.var BOOL rge
.program main
    ADD.INT iadd, i1, i2
    MUL.INT imul, i1, i1
    DIV.INT idiv, i1, i2
    NEG.INT ineg, i1
    DIV.UINT udiv, u1, u2
    GT.INT igt, u1, u2
    GT.UINT ugt16, u1, u2
    ADD.SINT sadd, sm1, sm1
    DIV.SINT sdiv, sm1, s1
    MUL.SINT smul, sm1, sm1
    GT.SINT sgt, sm1, s1
    GT.USINT ugt, sm1, s1
    GE.USINT uge, s1, sm1
    DIV.UDINT ddiv, d1, d2
    GT.UDINT dgt, d1, d2
    MUL.LINT lmul, l1, l2
    DIV.LINT ldiv, l1, l2
    SUB.LINT lsub, l2, l1
    GT.LINT lgt, l1, l2
    GT.ULINT qgt, q1, q2
    DIV.LREAL rdiv, r1, r2
    NEG.LREAL rneg, r1
    GE.LREAL rge, r1, r1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Int("iadd"), -32768);  // wraps to its width
    // 32767 * 32767 = 1073676289 = 0x3FFF0001; only the low 16 bits 0x0001 remain, so the INT
    // result is 1.
    EXPECT_EQ(app.Int("imul"), 1);
    EXPECT_EQ(app.Int("idiv"), 32767);
    EXPECT_EQ(app.Int("ineg"), -32767);
    // UINT 65535 / 2 truncates to 32767; as INT the same bytes would be -1 / 2 = 0.
    EXPECT_EQ(app.Uint("udiv"), 32767);
    EXPECT_EQ(app.Byte("igt"), 0);   // INT -1 > 2 is false
    EXPECT_EQ(app.Byte("ugt16"), 1); // UINT 65535 > 2
    EXPECT_EQ(app.Sint("sadd"), -2);
    // -1 / 1 and -1 * -1 show that SINT division and multiplication are signed.
    EXPECT_EQ(app.Sint("sdiv"), -1);
    EXPECT_EQ(app.Sint("smul"), 1);
    EXPECT_EQ(app.Byte("sgt"), 0);  // SINT -1 > 1 is false
    EXPECT_EQ(app.Byte("ugt"), 1);  // USINT 255 > 1 with the same bytes
    // As USINT, 1 >= 255 is false.
    EXPECT_EQ(app.Byte("uge"), 0);
    // 0xFFFFFFFE / 2 = 0x7FFFFFFF, which is only right if UDINT divides unsigned; a signed -2 / 2
    // would give -1.
    EXPECT_EQ(app.Udint("ddiv"), 0x7FFFFFFFu);
    EXPECT_EQ(app.Byte("dgt"), 1);
    // 0x100000000 * -3 = -0x300000000 needs all 64 bits; a 32-bit product would lose the high
    // word.
    EXPECT_EQ(app.Lint("lmul"), -0x300000000ll);
    EXPECT_EQ(app.Lint("ldiv"), 0x100000000ll / -3);
    EXPECT_EQ(app.Lint("lsub"), -3 - 0x100000000ll);
    EXPECT_EQ(app.Byte("lgt"), 1);
    // ULINT compares unsigned, so all-ones is greater than 1; as LINT the same bytes would be -1.
    EXPECT_EQ(app.Byte("qgt"), 1);
    EXPECT_DOUBLE_EQ(app.Lreal("rdiv"), 5.0);
    EXPECT_DOUBLE_EQ(app.Lreal("rneg"), -2.5);
    EXPECT_EQ(app.Byte("rge"), 1);
}

// INT32_MIN / -1 and INT64_MIN / -1 have no representable result; the interpreter gives back the
// dividend instead of trapping or stopping.
TEST(TicArith, MostNegativeDividedByMinusOneWrapsWithoutFault)
{
    App app(R"(
.var DINT a = -2147483648
.var DINT b = -1
.var DINT q
.var LINT la = -9223372036854775808
.var LINT lb = -1
.var LINT lq
.program main
    DIV.DINT q, a, b
    DIV.LINT lq, la, lb
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Dint("q"), INT32_MIN);
    EXPECT_EQ(app.Lint("lq"), INT64_MIN);
    EXPECT_FALSE(app.Stopped());
}

// Every type's division by zero stores a fixed value, adds one log entry and goes on to the next
// instruction, so `after` is still set.
TEST(TicFaults, DivisionByZeroStoresTheFixedValueLogsAndGoesOn)
{
    App app(R"(
.var DINT a = 5
.var DINT z
.var DINT q
.var REAL ra = 1.0
.var REAL rz
.var REAL rq
.var LINT la = 5
.var LINT lz
.var LINT lq
.var LREAL xa = 1.0
.var LREAL xz
.var LREAL xq
.var ULINT ua = 5
.var ULINT uq
.var INT ia = 5
.var INT iz
.var INT iq
.var SINT sa = 5
.var SINT sz
.var SINT sq
.var DINT after
.program main
    DIV.DINT q, a, z
    DIV.REAL rq, ra, rz
    DIV.LINT lq, la, lz
    DIV.LREAL xq, xa, xz
    DIV.ULINT uq, ua, lz
    DIV.INT iq, ia, iz
    DIV.SINT sq, sa, sz
    LDI.DINT after, 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    // The DINT fixed value is INT32_MAX; INT, SINT and LINT below also give their type's largest
    // positive value.
    EXPECT_EQ(app.Dint("q"), 0x7FFFFFFF);
    uint32_t bits;
    const float rq = app.Real("rq");
    // REAL and LREAL results are compared bit for bit, because EXPECT_FLOAT_EQ would accept values
    // a few units in the last place apart.
    std::memcpy(&bits, &rq, 4);
    EXPECT_EQ(bits, 0x7CF0BDC2u);
    EXPECT_EQ(app.Lint("lq"), INT64_MAX);
    uint64_t lbits;
    const double xq = app.Lreal("xq");
    std::memcpy(&lbits, &xq, 8);
    EXPECT_EQ(lbits, 0x7FAC7B1F3CAC7433ull);
    // DIV.ULINT takes lz as its divisor: lz is a LINT holding zero with the same 64-bit storage,
    // and the unsigned result is all ones.
    EXPECT_EQ(app.Ulint("uq"), UINT64_MAX);
    EXPECT_EQ(app.Int("iq"), 32767);
    EXPECT_EQ(app.Sint("sq"), 127);
    EXPECT_EQ(app.Dint("after"), 1);
    EXPECT_FALSE(app.Stopped());
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 7u);
    // The expected code depends on the operand type: DINT, REAL and ULINT log 12, LINT and LREAL
    // 18, INT 22 and SINT 21.
    const uint16_t codes[] = {12, 12, 18, 18, 12, 22, 21};
    const char* divisors[] = {"z", "rz", "lz", "xz", "lz", "iz", "sz"};
    // The argument is the divisor's variable index, and data is the position word built by Pos.
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].code, codes[i]) << i;
        EXPECT_EQ(log[i].argument, app.Index(divisors[i])) << i;
        // For i = 0 the position is Pos(2, 1) = 0x00020001; the third divide (i = 2) gives Pos(18,
        // 1).
        EXPECT_EQ(log[i].data, Pos(8 * i + 2, 1)) << i;  // each divide is 4 words
    }
}

// A write at index 100 into a 4-element array stops the application at once: `after` is never set
// and exactly one entry with code 32 is logged.
TEST(TicFaults, IndexOutOfRangeStopsWithLog32)
{
    App app(R"(
.var DINT arr[4]
.var DINT i = 100
.var DINT v = 9
.var DINT after
.program main
    AWR.DINT arr, i, v
    LDI.DINT after, 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_TRUE(app.Stopped());
    EXPECT_EQ(app.Dint("after"), 0);
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 32);
    // The log argument names the index variable i, not the array.
    EXPECT_EQ(log[0].argument, app.Index("i"));
    // AWR is the program's first instruction, so the word after its opcode is at byte 2.
    EXPECT_EQ(log[0].data, Pos(2, 1));
    // A stopped application runs no more cycles.
    EXPECT_EQ(app.Cycle(5000), 1);
}

// The frequent instructions run in a loop of their own; one that fails a check there stops
// exactly as in the general step: at its own position, after the instruction before it and
// before the one after it, whichever operand is outside.
TEST(TicFaults, FrequentInstructionsStopAtTheOperandOutsideTheirSegment)
{
    // code 0 marks the case that must stop without any log entry; otherwise code and argument are
    // the single entry expected.
    struct Case {
        const char* line;
        uint16_t code, argument;
    };
    // Each '#n' operand is a raw variable index that lies outside the segment its operand reads or
    // writes.
    const Case cases[] = {
        {"ADD.DINT a, a, #5000", 32, 5000},  {"SUB.DINT #5000, a, a", 32, 5000},
        {"MUL.REAL x, #6000, x", 32, 6000},  {"DIV.DINT a, a, #7000", 32, 7000},
        {"GT.DINT #4000, a, a", 32, 4000},   {"EQ.REAL f, x, #4001", 32, 4001},
        {"NE.BOOL f, f, #4002", 32, 4002},   {"AND #4003, f, f", 32, 4003},
        {"MOVE.DINT a, #4004", 32, 4004},    {"MOVE.8 #4005, f", 32, 4005},
        {"NOT.BOOL f, #4006", 32, 4006},     {"ADD.DINT.G a, #4007, a", 32, 4007},
        {"JMP #1001", 8, 67},                {"JMPT #4008, #4", 32, 4008},
        {"ENDLOOP #4009", 32, 4009},         {"CALLFB 3, [f, a]", 0, 0},
    };
    // Places the faulty line second: the ADD.DINT before it must run (a goes from 1 to 2) and the
    // two LDI.DINT after it must not run, so `after` stays 0.
    const auto text = [](const char* line) {
        return std::string(R"(
.var DINT a = 1
.var DINT after
.var REAL x = 1.5
.var BOOL f
.program main
    ADD.DINT a, a, a
    )") + line + R"(
    LDI.DINT after, 1
    LDI.DINT after, 2
    END
)";
    };
    std::vector<std::string> texts;
    for (const Case& c : cases)
        texts.push_back(text(c.line));
    // Every text is passed to Prebuild first; the loop below then builds and runs each case in its
    // own App.
    iectest::Prebuild(texts);
    for (const Case& c : cases) {
        App app(text(c.line));
        ASSERT_EQ(app.Build(), 0) << c.line;
        app.Cycles(1);
        EXPECT_TRUE(app.Stopped()) << c.line;
        EXPECT_EQ(app.Dint("a"), 2) << c.line;
        EXPECT_EQ(app.Dint("after"), 0) << c.line;
        const auto log = app.Log();
        if (c.code == 0) {  // a bad block reference stops without a log entry
            EXPECT_TRUE(log.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(log.size(), 1u) << c.line;
        EXPECT_EQ(log[0].code, c.code) << c.line;
        EXPECT_EQ(log[0].argument, c.argument) << c.line;
        // ADD.DINT a, a, a takes 4 words (8 bytes), so the faulty instruction's opcode is at byte
        // 8 and the word after it at byte 10.
        EXPECT_EQ(log[0].data, Pos(10, 1)) << c.line;
    }
}

// Indexes that land inside the array run normally: got reads arr[3] = 40, and the write through
// arr[3] with index -3 stores 99 into arr[0].
TEST(TicFaults, IndexedReadsAndWritesInsideTheSegmentRun)
{
    App app(R"(
.var DINT arr[4] = [10, 20, 30, 40]
.var DINT i = 3
.var DINT m = -3
.var DINT got
.var DINT got2
.var DINT v = 99
.program main
    ARD.DINT got, arr, i
    AWR.DINT arr[3], m, v     ; element 3 - 3
    ARD.DINT got2, arr, #0    ; DINT 0 is never a variable and holds 0
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_FALSE(app.Stopped());
    EXPECT_EQ(app.Dint("got"), 40);
    // got2 reads arr[0], which the AWR just above set to 99; this shows the index #0 added
    // nothing.
    EXPECT_EQ(app.Dint("got2"), 99);
}

// BOUND checks v against the range 0 to 10; 11 is outside, so the application stops before `ok` is
// set, with code 32 and v's index as argument.
TEST(TicFaults, BoundCheckInstruction)
{
    App app(R"(
.var DINT v = 11
.var DINT ok
.program main
    BOUND v, 0, 10
    LDI.DINT ok, 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_TRUE(app.Stopped());
    EXPECT_EQ(app.Dint("ok"), 0);
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 32);
    EXPECT_EQ(log[0].argument, app.Index("v"));
}

// A raw word 15 stands where an opcode is expected; 15 is in the first range of the unassigned
// table in the next test.
TEST(TicFaults, UndefinedOpcodeStopsAProgramAndIsOnlyLoggedInTheExecBuffer)
{
    App app(R"(
.var DINT n
.var DINT one = 1
.program main
    ADD.DINT n, n, one
    .word 15
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_TRUE(app.Stopped());
    auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 8);
    EXPECT_EQ(log[0].argument, 15);
    // ADD.DINT fills bytes 0 to 7, so the bad opcode sits at byte 8 and the position points to
    // byte 10.
    EXPECT_EQ(log[0].data, Pos(10, 1));

    App ok(R"(
.var DINT n
.program main
    END
)");
    ASSERT_EQ(ok.Build(), 0);
    // Opcode 0 placed in the exec buffer is logged with code 8 and argument 0, but the application
    // keeps running and execLen is reset to 0.
    ok.Exec({0, 68});
    ok.Cycles(1);
    EXPECT_FALSE(ok.Stopped());
    log = ok.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 8);
    EXPECT_EQ(log[0].argument, 0);
    EXPECT_EQ(ok.st()->execLen, 0);
}

// Each pair is an inclusive range of opcode values that T5VMTic_OperandCount must report as 0xFF.
TEST(TicFaults, EveryUnassignedValueIsUndefined)
{
    const uint16_t unassigned[][2] = {{15, 18}, {23, 26}, {49, 54}, {69, 106}, {108, 109}, {122, 125},
                                      {130, 133}, {156, 160}, {170, 186}, {191, 192}, {194, 195}, {198, 199},
                                      {201, 202}, {206, 206}, {210, 233}, {235, 255}, {298, 299}, {302, 303},
                                      {330, 331}, {334, 335}, {358, 359}, {362, 363}, {386, 387}, {390, 391},
                                      {512, 512}, {516, 516}, {520, 520}, {524, 524}};
    unsigned n = 0;
    for (const auto& r : unassigned)
        for (unsigned op = r[0]; op <= r[1]; ++op, ++n)
            EXPECT_EQ(T5VMTic_OperandCount(static_cast<uint16_t>(op)), 0xFF) << op;
    // The total of 158 values makes sure that no range was shortened or dropped from the table.
    EXPECT_EQ(n, 158u);
    // 0 is also undefined, as are all values from 570 up; 569 is the last value with an operand
    // count.
    EXPECT_EQ(T5VMTic_OperandCount(0), 0xFF);
    EXPECT_EQ(T5VMTic_OperandCount(570), 0xFF);
    EXPECT_NE(T5VMTic_OperandCount(569), 0xFF);
}

// The program ends after JMP #100 with no END; it stops with code 8 and argument 67, the same pair
// as the jump outside the code above.
TEST(TicFaults, TruncatedInstructionAndJumpOutsideTheCodeStop)
{
    App app(R"(
.var DINT n
.program main
    JMP #100
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_TRUE(app.Stopped());
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 8);
    EXPECT_EQ(log[0].argument, 67);
}

// Although d starts at 5, sum shows the body ran 1,000,000 times, and ENDLOOP leaves d at 0.
TEST(TicLoops, LoopInstructionsRunTheirBodyAMillionTimes)
{
    App app(R"(
.var DINT sum
.var DINT one = 1
.var DINT d = 5
.program main
    LOOP
    ADD.DINT sum, sum, one
    ENDLOOP d
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Dint("sum"), 1000000);
    EXPECT_EQ(app.Dint("d"), 0);
}

// The step limit (for runs of untrusted code) counts every instruction, the frequent ones too.
TEST(TicLoops, StepLimitStopsAfterExactlyThatManyInstructions)
{
    App app(R"(
.var DINT sum
.var DINT one = 1
.var DINT d = 5
.program main
    LOOP
    ADD.DINT sum, sum, one
    ENDLOOP d
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VMTic_StepLimit = 10;  // LOOP, ADD and ENDLOOP four times, a fifth ADD
    app.Cycles(1);
    T5VMTic_StepLimit = 0;
    EXPECT_TRUE(app.Stopped());
    // Five ADDs ran before the limit ended the cycle; d still holds 5, so the limit stopped it
    // before any store to d.
    EXPECT_EQ(app.Dint("sum"), 5);
    EXPECT_EQ(app.Dint("d"), 5);
}

TEST(TicLoops, BackwardJumpsCountersAndJumpTables)
{
    // JMPT jumps back while 10 > i, so each cycle adds 1 to 10 (55) into total; LDI resets i to 0
    // each cycle but total is never reset.
    App app(R"(
.var DINT i
.var DINT one = 1
.var DINT ten = 10
.var DINT total
.var BOOL more
.var DINT sel = 65537
.var DINT picked
.program main
    LDI.DINT i, 0
again:
    ADD.DINT i, i, one
    ADD.DINT total, total, i
    GT.DINT more, ten, i
    JMPT more, again
    JMPTAB sel, [t0, t1, t2, t3]
    LDI.DINT picked, 99
    END
t0: LDI.DINT picked, 0
    END
t1: LDI.DINT picked, 1
    END
t2: LDI.DINT picked, 2
    END
t3: LDI.DINT picked, 3
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // Three cycles give total = 3 * 55 = 165; sel = 65537 = 0x10001, whose low 16 bits are 1, so
    // the jump table picks t1.
    app.Cycles(3);
    EXPECT_EQ(app.Dint("i"), 10);
    EXPECT_EQ(app.Dint("total"), 3 * 55);
    EXPECT_EQ(app.Dint("picked"), 1);  // only the low 16 bits of the selector count
}

TEST(TicCalls, SubProgramsReturnToTheirCaller)
{
    // sub is declared with kind 2 and is entered only through CALLPRG; once its END is reached,
    // main goes on after the call.
    App app(R"(
.var DINT n
.var DINT m
.var DINT one = 1
.program main
    ADD.DINT n, n, one
    CALLPRG sub
    ADD.DINT n, n, one
    END
.program sub kind 2
    ADD.DINT m, m, n
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(3);
    EXPECT_EQ(app.Dint("n"), 6);
    // Each cycle sub adds the odd value of n between main's two increments: 1, 3 and 5.
    EXPECT_EQ(app.Dint("m"), 1 + 3 + 5);
    // An empty call stack after the cycles shows that every CALLPRG frame was popped on return.
    EXPECT_EQ(app.db()->table[T5SEG_CALLSTACK].used, 0);
}

TEST(TicCalls, CallDepthLimitStopsWithLog38)
{
    // A call stack of 3 holds main and two sub frames; sub's second recursive call would need a
    // fourth frame.
    App app(R"(
.callstack 3
.var DINT n
.var DINT one = 1
.program main
    CALLPRG sub
    END
.program sub kind 2
    ADD.DINT n, n, one
    CALLPRG sub
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_TRUE(app.Stopped());
    // n is 2 because the second sub frame adds to n before its CALLPRG fails.
    EXPECT_EQ(app.Dint("n"), 2);  // frames: main, sub, sub
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 38);
    EXPECT_EQ(log[0].argument, 2);
    // The low half of the position word is the program number, and sub is program 2.
    EXPECT_EQ(log[0].data & 0xFFFF, 2u);
}

TEST(TicCalls, MissingStandardFunctionStopsWithLog17)
{
    // Empty slots and a number past the table.
    for (const unsigned number : {0u, 37u, 50u, 64u, 221u, 222u}) {
        // The function number is put into the text, so each value gets its own build; the
        // application must stop with code 17, log the number itself and leave `after` at 0.
        App app(R"(
.var DINT r
.var DINT a = 1
.var DINT after
.program main
    STF )" + std::to_string(number) + R"(, [r, a]
    LDI.DINT after, 1
    END
)");
        ASSERT_EQ(app.Build(), 0);
        app.Cycles(1);
        EXPECT_TRUE(app.Stopped()) << number;
        EXPECT_EQ(app.Dint("after"), 0);
        const auto log = app.Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].code, 17);
        EXPECT_EQ(log[0].argument, number);
    }
}

TEST(TicCalls, BadBlockReferenceTracesAndStops)
{
    // ref holds 4 in a 16-byte complex segment; CALLFBREF through it finds no valid block, prints
    // a trace and stops without a log entry.
    App app(R"(
.ctseg 16
.var DINT ref = 4
.var BOOL en
.var DINT out
.program main
    CALLFBREF ref, [en, out]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    testing::internal::CaptureStdout();
    app.Cycles(1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected text is matched as printed, spelling included, so it must change together with
    // the message.
    EXPECT_NE(out.find("Invalid FB index encoutered: 0"), std::string::npos);
    EXPECT_TRUE(app.Stopped());
    EXPECT_TRUE(app.Log().empty());
}

// REDGE and FEDGE keep the previous input in m1 and m2 from cycle to cycle.
TEST(TicEdges, RisingAndFallingOverCyclesAndAfterAnOnlineChange)
{
    App app(R"(
.var BOOL in
.var BOOL m1
.var BOOL m2
.var BOOL r
.var BOOL f
.var DINT rises
.var DINT falls
.var DINT one = 1
.program main
    REDGE r, in, m1
    FEDGE f, in, m2
    JMPF r, nor
    ADD.DINT rises, rises, one
nor:
    JMPF f, nof
    ADD.DINT falls, falls, one
nof:
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // The rises are at cycles 1 and 4 and the falls at cycles 3 and 5, so each counter ends at 2.
    const uint8_t pattern[] = {0, 1, 1, 0, 1, 0, 0};
    for (int i = 0; i < 7; ++i) {
        app.SetByte("in", pattern[i]);
        app.Cycle(1000 + i);
    }
    EXPECT_EQ(app.Dint("rises"), 2);
    EXPECT_EQ(app.Dint("falls"), 2);

    // The first cycle after an on-line change gives FALSE but still remembers the input.
    app.SetByte("in", 1);
    app.st()->options |= T5OPT_CHANGE;
    app.Cycle(2000);
    EXPECT_EQ(app.Byte("r"), 0);
    // m1 takes the input even though r was forced FALSE, and the change flag is cleared by that
    // cycle.
    EXPECT_EQ(app.Byte("m1"), 1);
    EXPECT_EQ(app.st()->options & T5OPT_CHANGE, 0u);
    app.Cycle(2001);
    // The input stays TRUE and m1 already holds TRUE, so no edge appears one cycle late either.
    EXPECT_EQ(app.Byte("r"), 0);
}

TEST(TicSfc, StepsAndTransitionsAcrossCycles)
{
    // Each step gets three labels: its entry code, its exit code and the end of its code. The
    // steps and transitions directives size the SFC tables.
    App app(R"(
.steps 2
.transitions 2
.var BOOL go12
.var BOOL go21
.var DINT in1
.var DINT in2
.var DINT entry1
.var DINT entry2
.var DINT exit1
.var DINT one = 1
.var BOOL active1
.var TIME time1
.program chart kind 1
    INITSTEPS [#1]
    SFCSTEP #1, e1, x1, end1
    ADD.DINT in1, in1, one
    JMP end1
e1: ADD.DINT entry1, entry1, one
    JMP end1
x1: ADD.DINT exit1, exit1, one
end1:
    SFCSTEP #2, e2, end2, end2
    ADD.DINT in2, in2, one
    JMP end2
e2: ADD.DINT entry2, entry2, one
end2:
    SFCTRANS1 no1, #1, #1
    SETTRANS #1, go12
no1:
    MOVESTEP #1, #1, #2
    SFCTRANS1 no2, #2, #2
    SETTRANS #2, go21
no2:
    MOVESTEP #2, #2, #1
    STEPX active1, #1
    STEPT time1, #1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycle(1000);  // step 1 activates: entry action
    app.Cycle(1100);  // step 1 active
    app.Cycle(1200);
    EXPECT_EQ(app.Dint("entry1"), 1);
    EXPECT_EQ(app.Dint("in1"), 2);
    EXPECT_EQ(app.Byte("active1"), 1);
    // Step 1 became active at tick 1000, so at 1200 it has been active 200 ms.
    EXPECT_EQ(app.Time("time1"), 200u);
    app.SetByte("go12", 1);
    app.Cycle(1300);  // transition 1 fires: step 1 deactivating, step 2 activating
    app.SetByte("go12", 0);
    app.Cycle(1400);  // step 1 exits, step 2 enters
    app.Cycle(1500);
    // in1 reaches 3 because step 1 still runs its active code in the cycle where transition 1
    // fires.
    EXPECT_EQ(app.Dint("in1"), 3);
    EXPECT_EQ(app.Dint("exit1"), 1);
    EXPECT_EQ(app.Dint("entry2"), 1);
    EXPECT_EQ(app.Dint("in2"), 1);
    EXPECT_EQ(app.Byte("active1"), 0);
    app.SetByte("go21", 1);
    app.Cycle(1600);
    app.SetByte("go21", 0);
    app.Cycle(1700);
    // Transition 2 fires at 1600, and step 1's entry code runs again at 1700.
    EXPECT_EQ(app.Dint("entry1"), 2);
    EXPECT_FALSE(app.Stopped());
}

TEST(TicSfc, TransitionBreakPausesTheCycle)
{
    // go starts TRUE, so transition 1 is ready to fire in the very first cycle.
    App app(R"(
.steps 2
.transitions 1
.var BOOL go = TRUE
.var DINT after
.program chart kind 1
    INITSTEPS [#1]
    SFCSTEP #1, end1, end1, end1
end1:
    SFCTRANS1 no1, #1, #1
    SETTRANS #1, go
no1:
    MOVESTEP #1, #1, #2
    LDI.DINT after, 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // A break is set on transition 1, so the cycle pauses when it is reached.
    T5VMTic_SetSfcBreakT(app.db(), 1, 1);
    app.Cycle(1000);
    EXPECT_EQ(app.Dint("after"), 0);
    // The pause clears T5FLAG_RUN but is not a stop, and the instructions after the transition do
    // not run in that cycle.
    EXPECT_EQ(app.st()->flags & T5FLAG_RUN, 0);
    EXPECT_FALSE(app.Stopped());
}

TEST(TicComplex, SegmentItemsImmediatesCopiesAndReferences)
{
    // A complex segment of 64 bytes is used as scratch storage. CTDEST picks the offset that a
    // '#0' destination writes to, and CTGET, CTSET, CTCOPY and CTREF take byte offsets from DINT
    // variables.
    App app(R"(
.ctseg 64
.ctinit 24 10
.ctinit 40 1 0
.var DINT off0 = 0
.var DINT off8 = 8
.var DINT off16 = 16
.var DINT off24 = 24
.var DINT off40 = 40
.var DINT four = 4
.var DINT x
.var DINT y = 77
.var DINT z
.var DINT addr
.var STRING(10) s
.var BOOL en = TRUE
.var DINT count
.program main
    CTDEST 0
    LDI.DINT #0, 1234
    CTGET DINT, x, off0
    CTSET DINT, y, off8
    CTCOPY off16, off8, four
    CTGET DINT, z, off16
    CTREF addr, off8
    CTDEST 24
    LDI.STRING #0, "hello"
    CTGET STRING, s, off24
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // The CTSEG flag is already set right after the build, before any cycle.
    EXPECT_TRUE(app.st()->flags & T5FLAG_CTSEG);
    app.Cycles(1);
    EXPECT_FALSE(app.Stopped());
    EXPECT_EQ(app.Dint("x"), 1234);
    // z is 77 only if CTSET stored y at offset 8 and CTCOPY moved its 4 bytes to offset 16.
    EXPECT_EQ(app.Dint("z"), 77);
    const uint8_t* ct = T5_Seg(app.db(), T5SEG_CTSEG);
    // CTREF gives the database offset of the item, not its offset in the segment.
    EXPECT_EQ(static_cast<uint32_t>(app.Dint("addr")), T5_DbOffset(app.db(), ct + 8));
    EXPECT_EQ(app.Str("s"), "hello");
}

TEST(TicComplex, OffsetOutsideTheSegmentStops)
{
    // Offset 14 leaves 2 bytes in a 16-byte segment, too few for a 4-byte DINT, so the read stops
    // with code 32 and the offset variable as argument.
    App app(R"(
.ctseg 16
.var DINT off = 14
.var DINT x
.program main
    CTGET DINT, x, off
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_TRUE(app.Stopped());
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 32);
    EXPECT_EQ(log[0].argument, app.Index("off"));
}

TEST(TicLocks, ExecBufferLocksAndGuardedInstructionsSkipTheStore)
{
    // Guarded instructions (.G) skip their store when the destination is locked; plain ones store
    // anyway.
    App app(R"(
.var DINT x = 5
.var DINT y = 5
.var DINT one = 1
.var DINT arr[4]
.var DINT i2 = 2
.var DINT i3 = 3
.var DINT seven = 7
.program main
    ADD.DINT.G x, x, one
    ADD.DINT y, y, one
    AWR.DINT.G arr, i3, seven
    AWR.DINT.G arr, i2, seven
    END
)");
    ASSERT_EQ(app.Build(), 0);
    const uint16_t x = static_cast<uint16_t>(app.Index("x")), y = static_cast<uint16_t>(app.Index("y"));
    const uint16_t a3 = static_cast<uint16_t>(app.Index("arr") + 3);
    // The exec buffer runs after the programs, so in this first cycle x is still unlocked and the
    // guarded ADD raises it to 6.
    app.Exec({273, x, 273, y, 273, a3, 68});  // lock x, y and arr[3]
    app.Cycles(1);                            // the exec buffer runs after the programs
    EXPECT_EQ(app.st()->lockCount, 3u);
    EXPECT_TRUE(app.st()->flags & T5FLAG_LOCKED);
    // arr[3] and arr[2] are cleared so that only the guarded writes of the next cycles can set
    // them.
    app.Set<int32_t>("arr[3]", T5SEG_DATA32, 0);
    app.Set<int32_t>("arr[2]", T5SEG_DATA32, 0);
    app.Cycles(2, 2000);
    EXPECT_EQ(app.Dint("x"), 6);  // one guarded ADD before the lock, none after
    EXPECT_EQ(app.Dint("y"), 8);  // the plain ADD stores into a locked variable
    // arr[3] is locked, so AWR.DINT.G skips it; arr[2] is not locked and gets 7.
    EXPECT_EQ(app.Get<int32_t>("arr[3]", T5SEG_DATA32), 0);
    EXPECT_EQ(app.Get<int32_t>("arr[2]", T5SEG_DATA32), 7);
    // After this buffer there are no locks left, and the lock flags of arr[3] are cleared too,
    // even though only x is named in it.
    app.Exec({274, x, 554, 68});
    app.Cycles(1, 3000);
    EXPECT_EQ(app.st()->lockCount, 0u);
    EXPECT_FALSE(app.st()->flags & T5FLAG_LOCKED);
    EXPECT_EQ(T5_Seg(app.db(), T5SEG_LOCKFLAGS)[a3], 0);
}

TEST(TicStrings, ImmediateIsClippedAndMovesCopy)
{
    // A STRING(4) destination keeps 4 characters of a longer immediate, and MOVE.STRING copies the
    // clipped text.
    App app(R"(
.var STRING(4) s
.var STRING(20) t
.var STRING(20) u = "x"
.var INT c
.var BOOL lt
.program main
    LDI.STRING s, "0123456789"
    MOVE.STRING t, s
    GT.STRING lt, u, t
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Str("s"), "0123");
    // The byte after the fourth character is 0, so the clipped string ends there.
    EXPECT_EQ(T5_String(app.db(), app.Index("s"))->text[4], 0);
    EXPECT_EQ(app.Str("t"), "0123");
    // "x" orders after "0123", so GT gives TRUE.
    EXPECT_EQ(app.Byte("lt"), 1);
}

// Each LDI width must store its immediate unchanged, including negative values and a full 64-bit
// pattern.
TEST(TicCalls, ImmediatesOfEveryWidth)
{
    App app(R"(
.var BOOL b
.var INT i
.var DINT d
.var REAL r
.var TIME t
.var LINT l
.var LREAL x
.program main
    LDI.8 b, 1
    LDI.16 i, -2
    LDI.DINT d, -100000
    LDI.REAL r, 2.5
    LDI.TIME t, 90000
    LDI.64 l, 0x123456789ABCDEF0
    LDI.LREAL x, -0.125
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Byte("b"), 1);
    EXPECT_EQ(app.Int("i"), -2);
    EXPECT_EQ(app.Dint("d"), -100000);
    EXPECT_FLOAT_EQ(app.Real("r"), 2.5f);
    EXPECT_EQ(app.Time("t"), 90000u);
    // The LINT is read back as ULINT so that all 64 bits are compared as an unsigned pattern.
    EXPECT_EQ(app.Ulint("l"), 0x123456789ABCDEF0ull);
    EXPECT_DOUBLE_EQ(app.Lreal("x"), -0.125);
}

TEST(TicExternal, ReadsWritesImmediatesAndArrays)
{
    // External variable 1 is target and 2 is target2, in the order of the .xv lines. local goes
    // 41, 42, is written back, then XARD with k = 1 reads external 2 (3) into local; XIMM writes
    // 100000 into target.
    App app(R"(
.var DINT target = 41
.var DINT target2 = 3
.var DINT local
.var DINT one = 1
.var DINT k = 1
.xv DINT target
.xv DINT target2
.program main
    XRD.32 1, local
    ADD.DINT local, local, one
    XWR.32 1, local
    XARD.32 1, local, k      ; external variable 1 + 1
    XIMM.32 1, 100000
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Dint("local"), 3);
    EXPECT_EQ(app.Dint("target"), 100000);
    // Locked for external writes: the guarded write skips it.
    App g(R"(
.var DINT target = 1
.var DINT v = 9
.xv DINT target
.program main
    XWR.32.G 1, v
    END
)");
    ASSERT_EQ(g.Build(), 0);
    // The exec buffer runs only after the first cycle's programs, so that cycle's guarded external
    // write still sets target to 9.
    g.Exec({454, 1, 68});
    g.Cycles(1);
    g.Cycles(1, 2000);
    EXPECT_EQ(g.Dint("target"), 9);  // written in the cycle before the lock
    g.SetDint("target", 1);
    // target was reset to 1 and the guarded write now skips it, so it stays 1.
    g.Cycles(1, 3000);
    EXPECT_EQ(g.Dint("target"), 1);
}

TEST(TicDebug, WaitResumesAtItsMarkInTheNextCycle)
{
    // The first WAIT with a false condition ends the cycle; the next cycles begin at RESUMEMARK,
    // not at the start of the program.
    App app(R"(
.var BOOL cond
.var DINT before
.var DINT after
.var DINT one = 1
.program main
    ADD.DINT before, before, one
    RESUMEMARK
    WAIT cond
    ADD.DINT after, after, one
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(3);
    // before counts only the first cycle; cycles 2 and 3 resume at the mark and wait again.
    EXPECT_EQ(app.Dint("before"), 1);  // later cycles start at the mark
    EXPECT_EQ(app.Dint("after"), 0);
    app.SetByte("cond", 1);
    app.Cycles(2, 2000);
    EXPECT_EQ(app.Dint("after"), 2);
    // In cycle 4 the wait passes and after becomes 1. Cycle 5 starts from the top, so before is 2
    // and after is 2.
    EXPECT_EQ(app.Dint("before"), 2);
}

}  // namespace

namespace {

// What a program leaves behind: its 8- and 32-bit variables, log, state flags and stop position.
struct Outcome {
    // Whole copies of the DATA8 and DATA32 segments, so two runs match only if every variable of
    // those widths matches.
    std::vector<uint8_t> d8, d32;
    // Each log entry as code, argument and position word, so entries compare in order.
    std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> log;
    uint16_t flags, stopProg, stopOffset;
    // The defaulted == compares every field, so any change in variables, log, flags or stop
    // position makes runs differ.
    bool operator==(const Outcome&) const = default;
};

// Builds `text`, locks the named variables' 32- and 8-bit forms, runs `cycles` cycles through
// the given paths and takes what they left.
Outcome RunThrough(const std::string& text, T5VMTicPath path, int cycles, const std::vector<std::string>& locked = {})
{
    App app(text);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(app.Build(), 0) << text;
    // Both lock bits are set on each name, so a name locks whichever of its 8- or 32-bit forms the
    // program uses.
    for (const std::string& name : locked) {
        T5VMTic_LockVar(app.db(), app.Index(name), T5LOCK_DATA32);
        T5VMTic_LockVar(app.db(), app.Index(name), T5LOCK_DATA8);
    }
    // T5VMTic_Path is global, so it is set back to All right after the run; every later App runs
    // the default path.
    T5VMTic_Path = path;
    app.Cycles(cycles);
    T5VMTic_Path = T5VMTicPath::All;
    Outcome o;
    const auto bytes = [&](unsigned seg) {
        const uint8_t* p = T5_Seg(app.db(), seg);
        // Copies the segment's full size from the database table, not only the bytes of declared
        // variables.
        return std::vector<uint8_t>(p, p + T5_SegBytes(app.db()->table[seg]));
    };
    o.d8 = bytes(T5SEG_DATA8);
    o.d32 = bytes(T5SEG_DATA32);
    for (const auto& e : app.Log())
        o.log.emplace_back(e.code, e.argument, e.data);
    o.flags = app.st()->flags;
    o.stopProg = app.st()->stopProg;
    o.stopOffset = app.st()->stopOffset;
    return o;
}

// The decoded form, the frequent instructions' loop and the general step leave the same
// variables, log entries, flags and stop positions: straight runs, loops, faults and divisions
// by zero in the middle of a run, jumps into an instruction's operands, before the program or
// out of the code, a truncated last instruction, locked destinations and a wait.
TEST(TicPaths, DecodedFrequentAndGeneralStepAgree)
{
    // Shared variables: lk and lb are locked by each run, zero is a zero divisor and k bounds the
    // loops.
    constexpr const char* VARS = R"(
.var DINT a = 1
.var DINT b = 3
.var DINT c
.var DINT d
.var DINT e
.var DINT k = 7
.var DINT zero
.var DINT n
.var DINT one = 1
.var DINT lk = 5
.var REAL x = 0.5
.var REAL y = 0.25
.var BOOL f
.var BOOL g = TRUE
.var BOOL h
.var BOOL lb
.var BOOL cond
)";
    // cycles is how many cycles each case runs; cases with waits or state across cycles need more
    // than one.
    struct Case {
        const char* name;
        const char* program;
        int cycles;
    };
    // Each case is run on all three paths; the outcomes of the decoded path and the
    // frequent-instruction loop must equal those of the general step.
    const Case cases[] = {
        {"every decoded instruction in a counted loop", R"(
.program main
    LDI.DINT e, 0
again:
    ADD.DINT e, e, one
    ADD.DINT a, a, b
    MUL.DINT c, a, k
    SUB.DINT d, c, b
    DIV.DINT e, d, k
    ADD.REAL x, x, y
    MUL.REAL y, y, x
    SUB.REAL y, y, x
    DIV.REAL x, x, y
    GT.DINT f, a, d
    GE.DINT g, d, a
    EQ.DINT h, c, c
    NE.DINT f, a, c
    GT.REAL g, x, y
    GE.REAL h, y, x
    EQ.REAL f, x, x
    NE.REAL g, x, y
    EQ.BOOL h, f, g
    NE.BOOL f, g, h
    OR h, f, g
    AND f, g, h
    XOR g, h, f
    NOT.BOOL h, g
    MOVE.8 f, h
    MOVE.DINT n, c
    ADD.DINT.G lk, lk, one
    MOVE.DINT.G lk, a
    MOVE.8.G lb, g
    DIV.DINT.G lk, a, zero
    GT.DINT cond, k, e
    JMPT cond, again
    END
)", 2},
        {"a loop left by a jump", R"(
.program main
    LOOP
    ADD.DINT n, n, one
    GT.DINT f, n, k
    JMPT f, out
    ENDLOOP e
out:
    END
)", 2},
        {"branches", R"(
.program main
    LDI.DINT n, 0
again:
    ADD.DINT n, n, one
    GT.DINT f, k, n
    JMPT f, again
    JMPF f, over
    ADD.DINT a, a, one
over:
    NOT.BOOL g, f
    JMPF g, skip
    JMP done
skip:
    ADD.DINT b, b, one
done:
    END
)", 3},
        {"divisions by zero in the middle of a run", R"(
.program main
    ADD.DINT a, a, one
    DIV.DINT c, a, zero
    ADD.DINT b, b, one
    DIV.REAL x, y, zero
    ADD.DINT d, d, one
    END
)", 2},
        // ADD.DINT and DIV.DINT, DIV.REAL and ADD.DINT, MUL.DINT and GT.DINT run as pairs.
        {"zero divisors in pairs", R"(
.program main
    ADD.DINT a, a, one
    DIV.DINT c, a, zero
    DIV.REAL x, y, zero
    ADD.DINT b, b, one
    MUL.DINT d, a, b
    GT.DINT f, d, a
    DIV.DINT e, d, k
    DIV.DINT n, e, zero
    END
)", 2},
        {"jumps onto the second of a pair", R"(
.program main
    JMPT g, second
    ADD.DINT a, a, one
second:
    MUL.DINT c, a, k
    SUB.DINT d, c, b
    NOT.BOOL g, g
    JMPF h, second2
    SUB.REAL x, x, y
second2:
    NE.REAL f, x, y
    EQ.DINT h, a, b
    END
)", 3},
        {"an operand outside its segment in the middle of a run", R"(
.program main
    ADD.DINT a, a, one
    ADD.DINT b, b, one
    MUL.DINT c, #5000, b
    ADD.DINT d, d, one
    END
)", 2},
        {"a zero divisor and an operand outside in one loop", R"(
.program main
    LOOP
    ADD.DINT n, n, one
    DIV.DINT c, n, zero
    GT.DINT f, n, k
    JMPF f, on
    AND f, f, #3000
on:
    ENDLOOP e
    END
)", 1},
        // MOVE.DINT a, #8: its second operand word is ADD.DINT's opcode; the jump lands there
        // and runs ADD.DINT with the words that follow as its operands.
        {"a jump into an instruction's operands", R"(
.program main
    JMP #4
    MOVE.DINT a, #8
    .word 1, 2, 3
    ADD.DINT d, d, one
    END
)", 1},
        {"a jump before the program's start", R"(
.program main
    ADD.DINT a, a, one
    CALLPRG sub
    ADD.DINT b, b, one
    END
.program sub kind 2
    ADD.DINT c, c, one
    JMP #-40
    END
)", 1},
        {"jumps outside the code and between words", R"(
.program main
    ADD.DINT a, a, one
    JMPT g, #3
    JMP #30001
    END
)", 1},
        {"a truncated last instruction", R"(
.program main
    ADD.DINT a, a, one
    ADD.DINT b, b, one
    .word 8, 1, 2
)", 1},
        {"a wait in the middle of a run", R"(
.program main
    ADD.DINT a, a, one
    RESUMEMARK
    ADD.DINT b, b, one
    WAIT cond
    ADD.DINT c, c, one
    END
)", 3},
    };
    // All texts are passed to Prebuild once; each RunThrough then builds its own App from the same
    // text.
    std::vector<std::string> texts;
    for (const Case& c : cases)
        texts.push_back(std::string(VARS) + c.program);
    iectest::Prebuild(texts);
    for (const Case& c : cases) {
        const std::string text = std::string(VARS) + c.program;
        // The same locked names are passed on every path, so guarded stores are skipped in the
        // same places.
        const Outcome decoded = RunThrough(text, T5VMTicPath::All, c.cycles, {"lk", "lb"});
        const Outcome frequent = RunThrough(text, T5VMTicPath::NoDecoded, c.cycles, {"lk", "lb"});
        const Outcome general = RunThrough(text, T5VMTicPath::GeneralOnly, c.cycles, {"lk", "lb"});
        EXPECT_TRUE(decoded == general) << c.name;
        EXPECT_TRUE(frequent == general) << c.name;
    }
    // The cases do what they are named for.
    EXPECT_EQ(RunThrough(std::string(VARS) + cases[3].program, T5VMTicPath::All, 1).log.size(), 2u);
    EXPECT_EQ(RunThrough(std::string(VARS) + cases[4].program, T5VMTicPath::All, 1).log.size(), 3u);
    // These are the cases with an operand outside, a jump before the start or outside the code,
    // and a truncated instruction; each must set T5FLAG_ERR.
    for (const int i : {6, 7, 9, 10, 11})
        EXPECT_TRUE(RunThrough(std::string(VARS) + cases[i].program, T5VMTicPath::All, 1).flags & T5FLAG_ERR)
            << cases[i].name;
}

// Under a step limit every path stops at the same instruction with the same variables: pairs
// cut by the limit, zero divisors in either of a pair, jumps and a loop.
TEST(TicPaths, StepLimitStopsEveryPathAtTheSameInstruction)
{
    // The loop does 4 passes of 9 instructions (e runs 1 to 4 against k = 4), then reaches LOOP
    // with c holding the fixed value of a zero division.
    const std::string text = R"(
.var DINT a = 1
.var DINT b = 3
.var DINT c
.var DINT d
.var DINT e
.var DINT k = 4
.var DINT n
.var DINT zero
.var DINT one = 1
.var REAL x = 0.5
.var REAL y = 0.25
.var BOOL f
.var BOOL g
.var BOOL cond
.program main
    LDI.DINT e, 0
again:
    ADD.DINT e, e, one
    ADD.DINT a, a, one
    DIV.DINT c, a, zero
    DIV.REAL x, y, zero
    MUL.DINT d, a, b
    GT.DINT f, d, a
    NOT.BOOL g, f
    GT.DINT cond, k, e
    JMPT cond, again
    LOOP
    ADD.DINT n, n, one
    SUB.DINT b, b, one
    ENDLOOP c
    END
)";
    // Each limit from 1 to 90 cuts the run at a different instruction, covering pairs and zero
    // divisors on either side of a cut.
    for (uint32_t limit = 1; limit <= 90; ++limit) {
        T5VMTic_StepLimit = limit;
        const Outcome decoded = RunThrough(text, T5VMTicPath::All, 1);
        const Outcome frequent = RunThrough(text, T5VMTicPath::NoDecoded, 1);
        const Outcome general = RunThrough(text, T5VMTicPath::GeneralOnly, 1);
        // The limit is cleared before the EXPECTs, so a failing check does not leave it set for
        // later tests.
        T5VMTic_StepLimit = 0;
        EXPECT_TRUE(decoded == general) << limit;
        EXPECT_TRUE(frequent == general) << limit;
        // Every limit in this range stops the run before END, so each pass really tests a cut.
        EXPECT_TRUE(general.flags & T5FLAG_ERR) << limit;
    }
}

// The stop positions of faults in the frequent instructions are those of the general step on
// every path.
TEST(TicPaths, FaultsStopAtTheSameWordOnEveryPath)
{
    // #6000 lies outside DATA32 on every path; the stop must be at byte 10, the word after the
    // opcode of the second instruction.
    for (const auto path : {T5VMTicPath::All, T5VMTicPath::NoDecoded, T5VMTicPath::GeneralOnly}) {
        const Outcome o = RunThrough(R"(
.var DINT a = 1
.var DINT after
.program main
    ADD.DINT a, a, a
    SUB.DINT after, a, #6000
    LDI.DINT after, 1
    END
)", path, 1);
        ASSERT_EQ(o.log.size(), 1u);
        // Argument 6000 is the raw outside index, as in the frequent-instruction cases above.
        EXPECT_EQ(o.log[0], std::make_tuple(uint16_t{32}, uint16_t{6000}, Pos(10, 1)));
        EXPECT_TRUE(o.flags & T5FLAG_ERR);
    }
}

// An on-line change whose code lies where the old code did runs the new instructions, not
// those decoded from the old.
TEST(TicPaths, OnlineChangeInPlaceRunsTheNewCode)
{
    constexpr const char* TEXT = R"(
.app INPLACE
.var DINT n = 10
.var DINT one = 1
.program main
    ADD.DINT n, n, one
    END
)";
    App app(TEXT);
    ASSERT_EQ(app.Build(), 0);
    // Two cycles of ADD take n from 10 to 12, and any decoded form of the code is built during
    // them.
    app.Cycles(2);
    EXPECT_EQ(app.Dint("n"), 12);
    // Reads the program-table offset from the header word at T5CODE_PRGTABLE, then the first entry
    // of that table: the byte offset of main's first instruction.
    const uint32_t prog = T5VMCode_U32(app.Code(), T5VMCode_U32(app.Code(), 4ull * T5CODE_PRGTABLE));
    ASSERT_EQ(T5VMCode_U16(app.Code(), prog), 8);  // ADD.DINT
    // The opcode is patched in the buffer the application already runs from, so the new code lies
    // exactly where the old code did.
    PutLe16(app.Bytes().data() + prog, 12);        // SUB.DINT, in the same buffer
    ASSERT_EQ(T5VM_CanHOTStart(app.Code(), app.db()), 0);
    // The hot start at tick 5000 must replace what was decoded from the old code; otherwise ADD
    // would keep running.
    ASSERT_EQ(T5VM_BuildHOT(app.Code(), app.db(), 5000), 0);
    app.Cycles(3, 5001);
    // Three cycles of SUB.DINT take n from 12 to 9, which shows that the patched opcode ran.
    EXPECT_EQ(app.Dint("n"), 9);
}

}  // namespace
