// The controller's math, bit and move blocks run by the virtual machine in an application built
// by the code builder: every polymorphic block over every elementary type, scaling, bits of an
// INT array, and the array moves with counts beyond their arrays.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5vmstr.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

// One row per elementary type the tests drive. It holds the name as declared in the application
// text and the code passed as the first CUSTOM argument. It also holds the segment and element
// width that locate a variable's bytes at width x index, and the kind that selects how text is
// encoded and decoded. STRING has width 0 and goes through the string helpers instead.
struct Type {
    const char* name;
    uint16_t code;
    unsigned seg;
    unsigned width;
    char kind;  // 'u' unsigned, 's' signed, 'f' floating, 'S' string
};

// ValueApp declares variables and emits block calls in this row order, one group per type.
constexpr Type kTypes[] = {
    {"BOOL", 1, T5SEG_DATA8, 1, 'u'},   {"SINT", 10, T5SEG_DATA8, 1, 's'},  {"USINT", 14, T5SEG_DATA8, 1, 'u'},
    {"INT", 11, T5SEG_DATA16, 2, 's'},  {"UINT", 15, T5SEG_DATA16, 2, 'u'}, {"DINT", 2, T5SEG_DATA32, 4, 's'},
    {"UDINT", 16, T5SEG_DATA32, 4, 'u'}, {"LINT", 12, T5SEG_DATA64, 8, 's'}, {"ULINT", 17, T5SEG_DATA64, 8, 'u'},
    {"REAL", 3, T5SEG_DATA32, 4, 'f'},  {"LREAL", 13, T5SEG_DATA64, 8, 'f'}, {"TIME", 4, T5SEG_TIME, 4, 'u'},
    {"STRING", 5, T5SEG_STRINGPTRS, 0, 'S'},
};

// A linear search by name. An unknown name records a non-fatal failure and returns the BOOL row,
// so the calling loop keeps running.
const Type& TypeOf(const std::string& name)
{
    for (const Type& t : kTypes)
        if (name == t.name)
            return t;
    ADD_FAILURE() << name;
    return kTypes[0];
}

// The bytes of a value written as text in the type's own form.
std::vector<uint8_t> Encode(const Type& t, const std::string& text)
{
    // The buffer is zeroed and width bytes long. STRING (width 0) yields an empty vector, but Put
    // and Expect handle strings before reaching this.
    std::vector<uint8_t> b(t.width);
    if (t.kind == 'f') {
        if (t.width == 4) {
            // Parsing in single precision keeps REAL expectations exact, e.g. "-0.0" keeps its
            // sign bit.
            const float f = std::strtof(text.c_str(), nullptr);
            std::memcpy(b.data(), &f, 4);
        } else {
            const double d = std::strtod(text.c_str(), nullptr);
            std::memcpy(b.data(), &d, 8);
        }
    } else if (t.kind == 's') {
        // Base 0 accepts decimal, 0x hex and leading-zero octal. Only the low width bytes are
        // kept, so "-5" as SINT is the single byte 0xFB.
        const int64_t v = std::strtoll(text.c_str(), nullptr, 0);
        std::memcpy(b.data(), &v, t.width);  // little-endian host: the low bytes
    } else if (t.kind == 'u') {
        // Unsigned rows such as "0xFFFF0000" for UDINT are parsed whole and then cut to width.
        const uint64_t v = std::strtoull(text.c_str(), nullptr, 0);
        std::memcpy(b.data(), &v, t.width);
    }
    return b;
}

// Renders stored bytes as text, used only in failure messages. Floating values are widened to
// double and printed with 17 significant digits, so the exact stored value shows.
std::string Decode(const Type& t, const uint8_t* p)
{
    if (t.kind == 'f') {
        double d;
        if (t.width == 4) {
            float f;
            std::memcpy(&f, p, 4);
            d = f;
        } else {
            std::memcpy(&d, p, 8);
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return buf;
    }
    uint64_t u = 0;
    // Only width bytes are copied into a zeroed 64-bit value, so the upper bytes stay 0.
    std::memcpy(&u, p, t.width);
    if (t.kind == 's') {
        // Sign extension moves the type's top byte to bit 63, then shifts arithmetically back. For
        // SINT 0xFB the shift is 56, and (0xFB << 56) >> 56 gives -5.
        const unsigned shift = 64 - 8 * t.width;
        return std::to_string(static_cast<int64_t>(u << shift) >> shift);
    }
    return std::to_string(u);
}

// Unary blocks take one input and binary blocks take two. Their position in these lists, followed
// by SEL and LIM, fixes each block's function number.
constexpr const char* kUnary[] = {"ABS", "SQRT", "NOT_MASK"};
constexpr const char* kBinary[] = {"MOD", "AND_MASK", "OR_MASK", "XOR_MASK", "SHL", "SHR", "ROL", "ROR"};

// For every type: inputs a, b, c and one output per block; SEL selects by g; LIM(a, b, c).
// Functions are numbered from 1 in the order of their declarations.
std::string ValueApp()
{
    std::string t = ".app MATH\n";
    std::vector<std::string> fns;
    for (const char* f : kUnary)
        fns.push_back(f);
    for (const char* f : kBinary)
        fns.push_back(f);
    fns.push_back("SEL");
    fns.push_back("LIM");
    // Declaration order makes kUnary's blocks functions 1 to 3, kBinary's 4 to 11, SEL 12 and LIM
    // 13. The CUSTOM numbers counted by n below follow the same order.
    for (const std::string& f : fns)
        t += ".function " + f + "\n";
    // g is the one SEL selector shared by every type. untyped and seven are the operands of the
    // last two calls, whose type codes appear in no row of kTypes.
    t += ".var BOOL g\n.var DINT untyped = 123\n.var DINT seven = 7\n";
    for (const Type& ty : kTypes) {
        // STRING variables are declared with length 6. Every block output has the input's type
        // except LIM's, which is BOOL.
        const std::string decl = ty.kind == 'S' ? "STRING(6)" : ty.name;
        const std::string s = ty.name;
        for (const char* v : {"a_", "b_", "c_"})
            t += ".var " + decl + " " + v + s + "\n";
        for (const std::string& f : fns)
            t += ".var " + (f == "LIM" ? std::string("BOOL") : decl) + " " + f + "_" + s + "\n";
    }
    t += ".program main\n";
    for (const Type& ty : kTypes) {
        const std::string s = ty.name, code = "#" + std::to_string(ty.code);
        // n restarts at 1 for each type, so every type calls the same function numbers that were
        // declared.
        unsigned n = 1;
        for (const char* f : kUnary)
            t += "    CUSTOM " + std::to_string(n++) + ", [" + code + ", a_" + s + ", " + f + "_" + s + "], 0\n";
        for (const char* f : kBinary)
            t += "    CUSTOM " + std::to_string(n++) + ", [" + code + ", a_" + s + ", b_" + s + ", " + f + "_" + s +
                 "], 0\n";
        // SEL takes its selector g before the two values it chooses between.
        t += "    CUSTOM " + std::to_string(n++) + ", [" + code + ", g, a_" + s + ", b_" + s + ", SEL_" + s + "], 0\n";
        t += "    CUSTOM " + std::to_string(n++) + ", [" + code + ", a_" + s + ", b_" + s + ", c_" + s + ", LIM_" + s +
             "], 0\n";
    }
    // Type codes without values of their own, and an unknown one, leave the output alone.
    t += "    CUSTOM 1, [#7, seven, untyped], 0\n    CUSTOM 4, [#99, seven, seven, untyped], 0\n    END\n";
    return t;
}

// The suite passes the application text once to iectest::Prebuild. Each test then builds its own
// App from the same text in SetUp and fails at once if the build returns nonzero.
class MathBlocks : public ::testing::Test {
protected:
    static void SetUpTestSuite() { iectest::Prebuild({ValueApp()}); }
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }

    void Put(const std::string& var, const Type& t, const std::string& text)
    {
        // Strings are forced by the variable's index through the string library. Every other type
        // is written as raw bytes.
        if (t.kind == 'S') {
            T5VMStr_AscForceC(app.db(), app.Index(var), text.c_str());
            return;
        }
        const std::vector<uint8_t> b = Encode(t, text);
        // Exactly width bytes are written at width x index in the type's segment, so neighbouring
        // variables stay untouched.
        std::memcpy(T5_Seg(app.db(), t.seg) + t.width * app.Index(var), b.data(), t.width);
    }
    std::string Show(const std::string& var, const Type& t)
    {
        if (t.kind == 'S')
            return app.Str(var);
        return Decode(t, T5_Seg(app.db(), t.seg) + t.width * app.Index(var));
    }
    // The output equals the expected value bit for bit (so -0.0 differs from 0.0).
    void Expect(const std::string& var, const Type& t, const std::string& want, const std::string& what)
    {
        // Strings are compared as text. Every other type is compared as the bytes Encode produces
        // for the expected text.
        if (t.kind == 'S') {
            EXPECT_EQ(app.Str(var), want) << what;
            return;
        }
        const std::vector<uint8_t> b = Encode(t, want);
        EXPECT_EQ(std::memcmp(T5_Seg(app.db(), t.seg) + t.width * app.Index(var), b.data(), t.width), 0)
            << what << ": got " << Show(var, t) << ", want " << want;
    }

    App app{ValueApp()};
};

// Each handler is called directly with null arguments for three query commands. It must answer 1
// to accepting any type, need 0 instance bytes, and return 0 for its id.
TEST(MathBlockProtocol, EveryBlockAcceptsAnyTypeAndKeepsNoInstance)
{
    for (const T5BlockHandler h :
         {ABS, SQRT, MOD, NOT_MASK, AND_MASK, OR_MASK, XOR_MASK, SHL, SHR, ROL, ROR, SEL, LIM, SCALEINT, SCALEREAL,
          BITTEST, BITSET, BITCLEAR, MVB, FILL, MULTISHIFT, MULTIROT}) {
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

TEST_F(MathBlocks, PolymorphicBlocksOverEveryType)
{
    struct Row {
        const char* block;
        const char* type;
        const char* a;
        const char* b;
        const char* out;
    };
    // Some traced rows. ROL USINT 0x81 by 9 rotates by 9 mod 8 = 1, giving 0x03. SHR DINT -8 by 1
    // shifts 0xFFFFFFF8 unsigned, giving 0x7FFFFFFC. MOD keeps the dividend's sign (-7 MOD 3 =
    // -1), and zero divisors and minimum MOD -1 expect 0. SQRT of 16777217 rounds to 16777216 as a
    // float first. Where a type lacks the operation (TIME for SQRT, MOD and SHL; REAL for masks
    // and rotates; STRING), the first input comes out unchanged.
    const Row rows[] = {
        {"ABS", "SINT", "-5", "", "5"},
        {"ABS", "INT", "-32768", "", "-32768"},  // the most negative value wraps onto itself
        {"ABS", "LINT", "-9223372036854775808", "", "-9223372036854775808"},
        {"ABS", "DINT", "-70000", "", "70000"},
        {"ABS", "UDINT", "4294967295", "", "4294967295"},
        {"ABS", "REAL", "-2.5", "", "2.5"},
        {"ABS", "REAL", "-0.0", "", "-0.0"},  // negative zero is not below zero
        {"ABS", "LREAL", "-1e300", "", "1e300"},
        {"ABS", "TIME", "1234", "", "1234"},
        {"ABS", "STRING", "abc", "", "abc"},
        {"SQRT", "DINT", "-9", "", "0"},
        {"SQRT", "SINT", "-4", "", "0"},
        {"SQRT", "USINT", "200", "", "14"},
        {"SQRT", "DINT", "2147483647", "", "46340"},
        {"SQRT", "DINT", "16777217", "", "4096"},  // through single precision: 2^24 exactly
        {"SQRT", "ULINT", "18446744073709551615", "", "4294967296"},
        {"SQRT", "REAL", "2.25", "", "1.5"},
        {"SQRT", "LREAL", "-1", "", "0"},
        {"SQRT", "TIME", "49", "", "49"},
        {"MOD", "DINT", "-7", "3", "-1"},
        {"MOD", "SINT", "-7", "3", "-1"},
        {"MOD", "UINT", "65535", "10", "5"},
        {"MOD", "INT", "17", "0", "0"},
        {"MOD", "DINT", "-2147483648", "-1", "0"},
        {"MOD", "LINT", "-9223372036854775808", "-1", "0"},
        {"MOD", "SINT", "-128", "-1", "0"},
        {"MOD", "REAL", "7.5", "2", "1.5"},
        {"MOD", "LREAL", "-7.5", "2", "-1.5"},
        {"MOD", "LREAL", "3", "0", "0"},
        {"MOD", "TIME", "9", "4", "9"},
        {"AND_MASK", "BOOL", "1", "1", "1"},
        {"AND_MASK", "USINT", "0xF0", "0x3C", "0x30"},
        {"OR_MASK", "INT", "0x0F00", "0x00F0", "0x0FF0"},
        {"XOR_MASK", "BOOL", "1", "1", "0"},
        {"XOR_MASK", "ULINT", "0xFFFF0000FFFF0000", "0xFFFFFFFF00000000", "0x0000FFFFFFFF0000"},
        {"XOR_MASK", "REAL", "1.5", "2.5", "1.5"},  // no bits of a REAL: the first is copied
        {"AND_MASK", "STRING", "xy", "zz", "xy"},
        {"NOT_MASK", "BOOL", "0", "", "1"},
        {"NOT_MASK", "SINT", "0", "", "-1"},
        {"NOT_MASK", "UDINT", "0x0000FFFF", "", "0xFFFF0000"},
        {"NOT_MASK", "LREAL", "3", "", "3"},
        {"SHR", "DINT", "-8", "1", "2147483644"},  // logical: zeros come in
        {"SHL", "INT", "1", "16", "0"},
        {"SHL", "INT", "1", "15", "-32768"},
        {"SHL", "INT", "1", "272", "0"},  // the count's low byte: 16
        {"SHL", "DINT", "1", "257", "2"},  // low byte 1
        {"SHR", "USINT", "0x80", "7", "1"},
        {"SHR", "USINT", "0x80", "8", "0"},
        {"SHL", "LINT", "1", "63", "-9223372036854775808"},
        {"SHL", "ULINT", "1", "64", "0"},
        {"SHL", "BOOL", "1", "1", "1"},
        {"ROL", "USINT", "0x81", "9", "0x03"},
        {"ROR", "USINT", "0x81", "1", "0xC0"},
        {"ROL", "UINT", "0x8001", "17", "0x0003"},
        {"ROR", "DINT", "1", "1", "-2147483648"},
        {"ROL", "ULINT", "0x8000000000000001", "65", "3"},
        {"ROL", "REAL", "1.25", "3", "1.25"},
        {"SHL", "TIME", "5", "1", "5"},
    };
    // Every block of every type runs on each cycle, but a row checks only the one output it names.
    for (const Row& r : rows) {
        const Type& t = TypeOf(r.type);
        const std::string s = r.type;
        Put("a_" + s, t, r.a);
        // Unary rows have no b, so "0" is written to keep b defined.
        Put("b_" + s, t, r.b[0] ? r.b : "0");
        app.Cycle(1000);
        Expect(std::string(r.block) + "_" + s, t, r.out, std::string(r.block) + " " + r.type + " " + r.a + " " + r.b);
    }
    // untyped was declared as 123. The two calls at the end of main must not have written it, and
    // no row may stop the machine.
    EXPECT_EQ(app.Dint("untyped"), 123);
    EXPECT_FALSE(app.Stopped());
}

TEST_F(MathBlocks, SelectAndLimitOverEveryType)
{
    struct Row {
        const char* type;
        const char* a;
        const char* v;
        const char* b;
        bool lim;
    };
    const Row rows[] = {
        {"DINT", "1", "5", "10", true},
        {"DINT", "10", "5", "1", false},  // reversed bounds: the outside of the band 1..10
        {"DINT", "10", "11", "1", true},
        {"DINT", "10", "0", "1", true},
        {"SINT", "-5", "-5", "-1", true},
        {"SINT", "-5", "-6", "-1", false},
        {"USINT", "0", "255", "255", true},
        {"UDINT", "0", "0", "10", true},
        {"UDINT", "0", "10", "10", true},
        {"UDINT", "0", "11", "10", false},
        {"UDINT", "0", "4294967295", "4294967295", true},  // unsigned order
        {"INT", "-100", "-32768", "100", false},
        {"UINT", "0", "65535", "100", false},
        {"LINT", "-9223372036854775808", "0", "9223372036854775807", true},
        {"ULINT", "0", "18446744073709551615", "18446744073709551615", true},
        {"TIME", "0", "4000000000", "4294967295", true},
        {"BOOL", "0", "1", "1", true},
        {"REAL", "1.0", "0.5", "10.0", true},  // the band widened by 1.0 on each side
        {"REAL", "1.0", "0.0", "10.0", false},
        {"REAL", "1.0", "10.9", "10.0", true},
        {"REAL", "1.0", "11.0", "10.0", false},
        {"LREAL", "10.0", "10.5", "1.0", false},
        {"LREAL", "10.0", "11.0", "1.0", true},
        {"LREAL", "10.0", "0.0", "1.0", true},
        {"STRING", "A", "ABC", "B", true},  // first characters only
        {"STRING", "B", "ABC", "C", false},
        {"STRING", "", "", "A", true},  // the empty STRING as 0
    };
    for (const Row& r : rows) {
        const Type& t = TypeOf(r.type);
        const std::string s = r.type;
        // The inputs are written once and stay the same for both values of g.
        Put("a_" + s, t, r.a), Put("b_" + s, t, r.v), Put("c_" + s, t, r.b);
        for (const uint8_t g : {0, 1}) {
            app.SetByte("g", g);
            app.Cycle(1000);
            // LIM's BOOL output is read as a byte and must equal 0 or 1.
            EXPECT_EQ(app.Byte("LIM_" + s), r.lim) << r.type << " " << r.a << " " << r.v << " " << r.b;
            Expect("SEL_" + s, t, g ? r.v : r.a, std::string("SEL ") + r.type);
        }
    }
}

// Call 1 runs SCALEINT on six INTs and call 2 runs SCALEREAL on six REALs. Call 3 runs BITTEST on
// words with the element count literal 3, a size and a bit number. JMPF skips BITSET unless doset
// is TRUE, and BITCLEAR unless doclear is TRUE.
constexpr const char* kScale = R"(
.app SCALE
.function SCALEINT
.function SCALEREAL
.function BITTEST
.function BITSET
.function BITCLEAR
.var INT in
.var INT il
.var INT ih
.var INT ol
.var INT oh
.var INT iout
.var REAL rin
.var REAL ril
.var REAL rih
.var REAL rol
.var REAL roh
.var REAL rout
.var INT words[3]
.var INT size
.var INT bit
.var BOOL tested
.var BOOL set
.var BOOL cleared
.var BOOL doset
.var BOOL doclear
.program main
    CUSTOM 1, [in, il, ih, ol, oh, iout], 0
    CUSTOM 2, [rin, ril, rih, rol, roh, rout], 0
    CUSTOM 3, [words, #3, size, bit, tested], 0
    JMPF doset, noset
    CUSTOM 4, [words, #3, size, bit, set], 0
noset:
    JMPF doclear, noclear
    CUSTOM 5, [words, #3, size, bit, cleared], 0
noclear:
    END
)";

TEST(ScaleBlocks, IntegerAndRealScaling)
{
    App app(kScale);
    ASSERT_EQ(app.Build(), 0);
    // These helpers write INT and REAL variables by name into their segments.
    auto I = [&](const char* n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); };
    auto R = [&](const char* n, float v) { app.Set<float>(n, T5SEG_DATA32, v); };
    struct Row {
        int16_t in, il, ih, ol, oh, out;
    };
    // Rows follow (in - il) x (oh - ol) / (ih - il) + ol in INT arithmetic. The first gives 50 x
    // 1000 / 100 = 500, and the falling range gives 25 x -100 / 100 + 100 = 75. In the fourth, in
    // - il and both spans wrap to -1, so -1 x -1 / -1 - 32768 = -32769 wraps to 32767.
    const Row rows[] = {
        {50, 0, 100, 0, 1000, 500},
        {9, 7, 7, 10, 20, 30},             // equal input bounds: divisor 1, output low + span x 2
        {-32768, 32767, -32768, 0, 100, 100},  // spans wrap like INT arithmetic: in span 1
        {32767, -32768, 32767, -32768, 32767, 32767},  // both spans wrap to -1
        {25, 0, 100, 100, 0, 75},          // a falling output range
        {-10, 0, 100, 0, 1000, -100},      // below the input range: extrapolated, truncated
        {1, 0, 3, 0, 10, 3},               // 10/3 truncated
    };
    for (const Row& r : rows) {
        I("in", r.in), I("il", r.il), I("ih", r.ih), I("ol", r.ol), I("oh", r.oh);
        app.Cycle(1000);
        EXPECT_EQ(app.Int("iout"), r.out) << r.in << " " << r.il << " " << r.ih << " " << r.ol << " " << r.oh;
    }
    struct RRow {
        float in, il, ih, ol, oh, out;
    };
    const RRow rrows[] = {
        {5, 0, 10, 0, 100, 50},
        {2, 4, 4, 1, 3, -3},  // a zero span divides by 1.0: (2 - 4) x 2 + 1
        {0.5f, 0, 1, -1, 1, 0},
    };
    for (const RRow& r : rrows) {
        R("rin", r.in), R("ril", r.il), R("rih", r.ih), R("rol", r.ol), R("roh", r.oh);
        app.Cycle(1000);
        // The REAL result is compared within a few units in the last place rather than bit for
        // bit.
        EXPECT_FLOAT_EQ(app.Real("rout"), r.out) << r.in;
    }
}

TEST(ScaleBlocks, BitsOfAnIntArray)
{
    App app(kScale);
    ASSERT_EQ(app.Build(), 0);
    auto I = [&](const std::string& n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); };
    // Word 0 has its lowest and highest bits set, word 1 only its second bit, and word 2 none.
    I("words[0]", static_cast<int16_t>(0x8001)), I("words[1]", 0x0002), I("words[2]", 0);
    struct Row {
        int16_t size, bit;
        bool tested;
    };
    // Bit k lives in word (k - 1) / 16 at position (k - 1) mod 16, and must not exceed size x 8.
    // Bit 18 is word 1, position 1, which is set. With size 2, only bits 1 to 16 are accepted.
    const Row rows[] = {
        {6, 1, true},    // least significant bit of word 0
        {6, 16, true},   // its most significant bit
        {6, 17, false},
        {6, 18, true},   // bit 1 of word 1
        {6, 0, false},   // bits count from 1
        {2, 17, false},  // beyond size x 8
        {0, 1, false},
        {8, 49, false},  // word 3: beyond the array of three
        {-1, 16, true},  // sizes are unsigned: 65535 bytes, the array still bounds the word
    };
    for (const Row& r : rows) {
        I("size", r.size), I("bit", r.bit);
        // tested is preset to TRUE each row, so a FALSE result shows the block wrote FALSE and did
        // not just leave the old value.
        app.SetByte("tested", 1);
        app.Cycle(1000);
        EXPECT_EQ(app.Byte("tested"), r.tested) << r.size << " " << r.bit;
    }
    // Setting and clearing, and the refused bit writes FALSE and touches nothing.
    app.SetByte("doset", 1);
    // Bit 35 is word 2, position 2, so setting it makes words[2] equal 4.
    I("size", 6), I("bit", 35);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("set"), 1);
    EXPECT_EQ(app.Int("words[2]"), 4);
    app.SetByte("doset", 0), app.SetByte("doclear", 1);
    // Bit 16 is the top bit of word 0, so clearing it leaves 0x8001 as 1.
    I("bit", 16);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("cleared"), 1);
    EXPECT_EQ(app.Int("words[0]"), 1);
    // Bit 49 falls in word 3, past the three-element array, so the clear is refused. doclear is
    // still TRUE here.
    I("bit", 49);
    app.Cycle(1000);
    EXPECT_EQ(app.Byte("cleared"), 0);
    EXPECT_EQ(app.Int("words[0]"), 1);
    EXPECT_EQ(app.Int("words[1]"), 2);
    EXPECT_EQ(app.Int("words[2]"), 4);
}

// Arrays with a guard variable after each, so a move beyond an array would show in its guard.
constexpr const char* kMoves = R"(
.app MOVES
.function MVB
.function FILL
.function MULTISHIFT
.function MULTIROT
.var INT src[4] = [1, 2, 3, 4]
.var INT dst[3]
.var INT guard16 = 77
.var DINT d3[3]
.var DINT guard32 = 77
.var SINT s5[5] = [1, 2, 3, 4, 5]
.var SINT guard8 = 77
.var INT i5[5]
.var INT guardi = 77
.var REAL r2[2] = [1.5, 2.5]
.var REAL r2dst[2]
.var INT n
.var INT pattern
.var DINT len
.var BOOL dir
.var INT fill
.var INT shifted
.var SINT sfill
.var SINT sshifted
.var BOOL domove
.var BOOL dofill
.var BOOL doshift
.var BOOL dorot
.var BOOL dosshift
.program main
    JMPF domove, a
    CUSTOM 1, [#11, src, #4, dst, #3, n], 0
    CUSTOM 1, [#3, r2, #2, r2dst, #2, n], 0
a:
    JMPF dofill, b
    CUSTOM 2, [#2, pattern, d3, #3, n], 0
    CUSTOM 2, [#10, pattern, s5, #5, n], 0
b:
    JMPF doshift, c
    CUSTOM 3, [#11, n, i5, #5, len, dir, fill, shifted], 0
c:
    JMPF dosshift, d
    CUSTOM 3, [#10, n, s5, #5, len, dir, sfill, sshifted], 0
d:
    JMPF dorot, e
    CUSTOM 4, [#11, n, i5, #5, len, dir], 0
e:
    END
)";

// Every test gets a fresh MOVES application. Only sets exactly one run flag so a single block
// group executes per cycle, and Ints reads the first count elements of an INT array by name.
class MoveBlocks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    void I(const std::string& n, int16_t v) { app.Set<int16_t>(n, T5SEG_DATA16, v); }
    std::vector<int> Ints(const std::string& n, int count)
    {
        std::vector<int> v;
        for (int k = 0; k < count; ++k)
            v.push_back(app.Int(n + "[" + std::to_string(k) + "]"));
        return v;
    }
    void Only(const char* flag)
    {
        for (const char* f : {"domove", "dofill", "doshift", "dorot", "dosshift"})
            app.SetByte(f, std::strcmp(f, flag) == 0);
    }
    App app{kMoves};
};

TEST_F(MoveBlocks, MoveAndFillBoundedByTheirArrays)
{
    Only("domove");
    struct Row {
        int16_t n;
        std::vector<int> dst;
    };
    // n is the count moved from src (four elements) into dst (three). Zero and negative counts
    // move nothing, and 100 stops at the destination's three.
    const Row rows[] = {
        {2, {1, 2, 0}},
        {0, {0, 0, 0}},
        {-3, {0, 0, 0}},
        {100, {1, 2, 3}},  // bounded by the destination's three
    };
    for (const Row& r : rows) {
        // dst is cleared before each row so the check sees only that row's move.
        for (int k = 0; k < 3; ++k)
            I("dst[" + std::to_string(k) + "]", 0);
        I("n", r.n);
        app.Cycle(1000);
        EXPECT_EQ(Ints("dst", 3), r.dst) << r.n;
        EXPECT_EQ(app.Int("guard16"), 77);
    }
    // The REAL move call has type code 3 and runs on the same cycles, but the expectation is that
    // r2dst stays zero.
    EXPECT_EQ(app.Real("r2dst[0]"), 0);  // REAL arrays are not moved

    Only("dofill");
    // The INT pattern 0x1234 fills each DINT with both halves equal, and n = 2 covers only the
    // first two elements.
    I("pattern", 0x1234), I("n", 2);
    app.Cycle(1000);
    EXPECT_EQ(app.Dint("d3[0]"), 0x12341234);
    EXPECT_EQ(app.Dint("d3[1]"), 0x12341234);
    EXPECT_EQ(app.Dint("d3[2]"), 0);
    // A count of 30000 stops at d3's three elements and leaves guard32 intact.
    I("n", 30000);
    app.Cycle(1000);
    EXPECT_EQ(app.Dint("d3[2]"), 0x12341234);
    EXPECT_EQ(app.Dint("guard32"), 77);
    EXPECT_EQ(app.Sint("s5[0]"), 1);  // 8-bit arrays are left alone
}

TEST_F(MoveBlocks, ShiftAndRotateTheFirstElements)
{
    struct Row {
        const char* flag;
        int16_t n;
        int32_t len;
        bool dir;
        std::vector<int> after;
        int shifted;  // -1: not written
    };
    // shifted expects the last element pushed out. Shifting 1..5 by 2 toward the end drops 5 then
    // 4, giving 4, while toward the start it drops 1 then 2, giving 2. Rotates wrap the count, so
    // 6 steps over 5 elements act as 1, and 32767 over 5 acts as 2.
    const Row rows[] = {
        {"doshift", 2, 5, true, {0, 0, 1, 2, 3}, 4},
        {"doshift", 2, 5, false, {3, 4, 5, 0, 0}, 2},
        {"doshift", 1, 3, true, {9, 1, 2, 4, 5}, 3},  // only the first three
        {"doshift", 5, 5, false, {9, 9, 9, 9, 9}, 5},
        {"doshift", 0, 5, true, {1, 2, 3, 4, 5}, -1},
        {"doshift", 6, 5, true, {1, 2, 3, 4, 5}, -1},   // N beyond L: refused
        {"doshift", 2, 50, true, {9, 9, 1, 2, 3}, 4},   // L bounded by the array of five
        {"doshift", -1, 5, true, {1, 2, 3, 4, 5}, -1},
        {"doshift", 1, -5, true, {1, 2, 3, 4, 5}, -1},
        {"dorot", 1, 4, true, {4, 1, 2, 3, 5}, -1},
        {"dorot", 1, 4, false, {2, 3, 4, 1, 5}, -1},
        {"dorot", 6, 5, true, {5, 1, 2, 3, 4}, -1},     // six steps of five: one
        {"dorot", 32767, 500, false, {3, 4, 5, 1, 2}, -1},  // 32767 mod 5 = 2
        {"dorot", 0, 5, true, {1, 2, 3, 4, 5}, -1},
        {"dorot", 3, -1, true, {1, 2, 3, 4, 5}, -1},
    };
    for (const Row& r : rows) {
        Only(r.flag);
        // i5 is reset to 1..5 before each row, so every row starts from the same array.
        for (int k = 0; k < 5; ++k)
            I("i5[" + std::to_string(k) + "]", static_cast<int16_t>(k + 1));
        I("n", r.n), app.SetDint("len", r.len), app.SetByte("dir", r.dir);
        // fill is 9 only for the rows whose expected arrays contain 9, and 0 otherwise.
        I("fill", r.shifted == 5 || r.len == 50 || r.len == 3 ? 9 : 0);
        // shifted is preset to -1, so rows that expect -1 show the block never wrote it.
        I("shifted", -1);
        app.Cycle(1000);
        const std::string what = std::string(r.flag) + " " + std::to_string(r.n) + " " + std::to_string(r.len);
        EXPECT_EQ(Ints("i5", 5), r.after) << what;
        EXPECT_EQ(app.Int("shifted"), r.shifted) << what;
        EXPECT_EQ(app.Int("guardi"), 77) << what;
    }
    // 8-bit arrays shift as well.
    Only("dosshift");
    I("n", 1), app.SetDint("len", 5), app.SetByte("dir", 0);
    app.Set<int8_t>("sfill", T5SEG_DATA8, -1);
    app.Cycle(1000);
    EXPECT_EQ(app.Sint("sshifted"), 1);
    EXPECT_EQ(app.Sint("s5[0]"), 2);
    EXPECT_EQ(app.Sint("s5[4]"), -1);
    EXPECT_EQ(app.Sint("guard8"), 77);
}

}  // namespace
