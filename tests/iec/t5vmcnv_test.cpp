// Type conversions between variables, between addresses and between text and values, and the
// STRING routines they use.
#include <cmath>
#include <cstring>
#include <limits>

#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5vmcnv.h"
#include "iec_test_util.h"

namespace {

using iectest::App;

// VARS declares one variable of each type the conversions touch, plus two STRINGs of different
// capacity so that clipping to a STRING's maximum can be checked through "short".
constexpr const char* VARS = R"(
.var BOOL b
.var SINT s
.var USINT us
.var INT i
.var UINT ui
.var DINT d
.var UDINT ud
.var REAL r
.var TIME t
.var LINT l
.var ULINT ul
.var LREAL x
.var STRING(20) str
.var STRING(4) short
.program main
    END
)";

// Each test gets a fresh VARS application, and every helper addresses its variables by name
// through app.Index.
class Convert : public ::testing::Test {
protected:
    // The ASSERT in SetUp stops the test before any conversion runs on an application that failed
    // to build.
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    uint16_t I(const char* n) { return static_cast<uint16_t>(app.Index(n)); }
    // Converts variable src of type code st into variable dst of type code dt. The call takes both
    // indexes first and then both types with the destination first, and ASSERT_TRUE fails the test
    // at once if the call refuses.
    void Conv(const char* dst, uint16_t dt, const char* src, uint16_t st)
    {
        ASSERT_TRUE(T5VMCnv_ConvertVars(app.db(), I(dst), I(src), dt, st));
    }
    // Forces text of the given byte length into a STRING record, and text longer than the record's
    // capacity is cut, as StringRoutines shows for STRING(4).
    void SetStr(const char* n, const char* text)
    {
        T5VMStr_AscForce(T5_String(app.db(), I(n)), text, static_cast<uint32_t>(std::strlen(text)));
    }
    // app is built from VARS in its member initializer, so it exists before SetUp calls Build.
    App app{VARS};
};

// REAL to DINT drops the fraction toward zero, clamps out-of-range values to the INT32 limits and
// turns NaN into 0. On a failure the input is streamed with it.
TEST_F(Convert, FloatToIntegerTruncatesAndSaturates)
{
    struct {
        float in;
        int32_t out;
    } const cases[] = {{3.9f, 3}, {-3.9f, -3}, {3.0e10f, INT32_MAX}, {-3.0e10f, INT32_MIN},
                       {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        app.Set<float>("r", T5SEG_DATA32, c.in);
        Conv("d", T5C_DINT, "r", T5C_REAL);
        EXPECT_EQ(app.Dint("d"), c.out) << c.in;
    }
}

// The same -1.0 gives different results by path: through the variables it becomes 4294967295 for
// UDINT but 0 for TIME, while the raw ConvBin into a UDINT gives 0.
TEST_F(Convert, NegativeRealToUnsignedDependsOnTheForm)
{
    app.Set<float>("r", T5SEG_DATA32, -1.0f);
    Conv("ud", T5C_UDINT, "r", T5C_REAL);
    EXPECT_EQ(app.Udint("ud"), 4294967295u);
    Conv("t", T5C_TIME, "r", T5C_REAL);
    EXPECT_EQ(app.Time("t"), 0u);
    const float minus1 = -1.0f;
    // out starts at 7, so a result of 0 shows that ConvBin really stored.
    uint32_t out = 7;
    T5VMCnv_ConvBin(&out, &minus1, T5C_UDINT, T5C_REAL);
    EXPECT_EQ(out, 0u);
}

TEST_F(Convert, IntegerWidths)
{
    app.Set<int8_t>("s", T5SEG_DATA8, -1);
    Conv("d", T5C_DINT, "s", T5C_SINT);
    EXPECT_EQ(app.Dint("d"), -1);
    Conv("us", T5C_USINT, "s", T5C_SINT);
    EXPECT_EQ(app.Byte("us"), 255);
    Conv("str", T5C_STRING, "s", T5C_SINT);
    EXPECT_EQ(app.Str("str"), "-1");
    app.SetDint("d", 300);
    Conv("s", T5C_SINT, "d", T5C_DINT);
    // 300 is 0x12C, and keeping only the low byte 0x2C gives 44.
    EXPECT_EQ(app.Sint("s"), 44);
    app.SetDint("d", -1);
    Conv("ui", T5C_UINT, "d", T5C_DINT);
    EXPECT_EQ(app.Uint("ui"), 65535);
    app.Set<int16_t>("i", T5SEG_DATA16, -2);
    Conv("ul", T5C_ULINT, "i", T5C_INT);
    // -2 is sign-extended to 64 bits and read unsigned as 2^64 - 2.
    EXPECT_EQ(app.Ulint("ul"), 18446744073709551614ull);
    app.Set<uint32_t>("ud", T5SEG_DATA32, 0xFFFFFFFF);
    Conv("l", T5C_LINT, "ud", T5C_UDINT);
    EXPECT_EQ(app.Lint("l"), 4294967295ll);
    Conv("x", T5C_LREAL, "ud", T5C_UDINT);
    EXPECT_DOUBLE_EQ(app.Lreal("x"), 4294967295.0);
    app.Set<int64_t>("l", T5SEG_DATA64, 0x100000000ll);
    // 0x100000000 has no bits in its low 32, yet BOOL becomes 1, so the whole 64-bit value is
    // tested against zero.
    Conv("b", T5C_BOOL, "l", T5C_LINT);
    EXPECT_EQ(app.Byte("b"), 1);
    app.Set<double>("x", T5SEG_DATA64, -0.0);
    // -0.0 compares equal to zero and gives FALSE, while NaN compares unequal to zero and gives
    // TRUE.
    Conv("b", T5C_BOOL, "x", T5C_LREAL);
    EXPECT_EQ(app.Byte("b"), 0);
    app.Set<double>("x", T5SEG_DATA64, std::nan(""));
    Conv("b", T5C_BOOL, "x", T5C_LREAL);
    EXPECT_EQ(app.Byte("b"), 1);
}

// Text is read after leading blanks up to the first character that cannot continue a number, and
// text with no number gives 0.
TEST_F(Convert, StringToNumbers)
{
    SetStr("str", "  42abc");
    Conv("d", T5C_DINT, "str", T5C_STRING);
    EXPECT_EQ(app.Dint("d"), 42);
    SetStr("str", "abc");
    Conv("d", T5C_DINT, "str", T5C_STRING);
    EXPECT_EQ(app.Dint("d"), 0);
    SetStr("str", "");
    // Empty text gives FALSE while "0" gives TRUE, so BOOL from STRING does not follow the
    // number's value.
    Conv("b", T5C_BOOL, "str", T5C_STRING);
    EXPECT_EQ(app.Byte("b"), 0);
    SetStr("str", "0");
    Conv("b", T5C_BOOL, "str", T5C_STRING);
    EXPECT_EQ(app.Byte("b"), 1);
    SetStr("str", "-5");
    // The out-of-range rules differ by target: "-5" into UDINT gives 0, 4294967297 (2^32 + 1)
    // wraps to 1, and 99999999999 into DINT saturates at INT32_MAX.
    Conv("ud", T5C_UDINT, "str", T5C_STRING);
    EXPECT_EQ(app.Udint("ud"), 0u);
    SetStr("str", "4294967297");
    Conv("ud", T5C_UDINT, "str", T5C_STRING);
    EXPECT_EQ(app.Udint("ud"), 1u);
    SetStr("str", "99999999999");
    Conv("d", T5C_DINT, "str", T5C_STRING);
    EXPECT_EQ(app.Dint("d"), INT32_MAX);
    // A leading blank is skipped, and a value beyond 32 bits is read whole for LINT.
    SetStr("str", " -12345678901");
    Conv("l", T5C_LINT, "str", T5C_STRING);
    EXPECT_EQ(app.Lint("l"), -12345678901ll);
    SetStr("str", "2.5e1");
    Conv("r", T5C_REAL, "str", T5C_STRING);
    EXPECT_FLOAT_EQ(app.Real("r"), 25.0f);
}

TEST_F(Convert, NumbersToString)
{
    app.Set<uint32_t>("t", T5SEG_TIME, 3000000000u);
    Conv("str", T5C_STRING, "t", T5C_TIME);
    // TIME is written as signed: 3000000000 - 2^32 = -1294967296.
    EXPECT_EQ(app.Str("str"), "-1294967296");
    app.SetByte("b", 1);
    Conv("str", T5C_STRING, "b", T5C_BOOL);
    EXPECT_EQ(app.Str("str"), "1");
    app.Set<uint32_t>("ud", T5SEG_DATA32, 0);
    Conv("str", T5C_STRING, "ud", T5C_UDINT);
    EXPECT_EQ(app.Str("str"), "0");
    app.Set<float>("r", T5SEG_DATA32, 0.5f);
    Conv("str", T5C_STRING, "r", T5C_REAL);
    EXPECT_EQ(app.Str("str"), "0.5");
    app.Set<int64_t>("l", T5SEG_DATA64, INT64_MIN);
    Conv("str", T5C_STRING, "l", T5C_LINT);
    EXPECT_EQ(app.Str("str"), "-9223372036854775808");
    // 123456 has six digits, and the STRING(4) target keeps only the first four.
    app.SetDint("d", 123456);
    Conv("short", T5C_STRING, "d", T5C_DINT);
    EXPECT_EQ(app.Str("short"), "1234");  // clipped to the maximum
}

// Type code 7 on either side converts nothing, yet ConvertVars still returns true and d keeps 5.
// ConvBin from STRING also leaves out untouched.
TEST_F(Convert, UnconvertibleCodesStoreNothing)
{
    app.SetDint("d", 5);
    app.SetDint("ud", 9);
    EXPECT_TRUE(T5VMCnv_ConvertVars(app.db(), I("d"), I("ud"), 7, T5C_UDINT));
    EXPECT_TRUE(T5VMCnv_ConvertVars(app.db(), I("d"), I("ud"), T5C_DINT, 7));
    EXPECT_EQ(app.Dint("d"), 5);
    uint32_t out = 3, in = 4;
    T5VMCnv_ConvBin(&out, &in, T5C_DINT, T5C_STRING);
    EXPECT_EQ(out, 3u);
    // Out-of-range indexes are refused, not stored.
    EXPECT_FALSE(T5VMCnv_ConvertVars(app.db(), 999, I("d"), T5C_DINT, T5C_DINT));
}

TEST_F(Convert, TextForms)
{
    uint8_t b = 9;
    // "2" into BOOL gives 1, so any non-zero value is TRUE, and b starts at 9 to show that a store
    // happened.
    T5VMCnv_SZToNumPtr(&b, T5C_BOOL, "2");
    EXPECT_EQ(b, 1);
    uint32_t u = 0;
    T5VMCnv_SZToNumPtr(&u, T5C_UDINT, "3000000000");
    // Through the pointer form, "3000000000" into UDINT clamps to 2147483647. This differs from
    // StringToNumbers, where 4294967297 wrapped to 1.
    EXPECT_EQ(u, 2147483647u);
    int64_t l = 0;
    T5VMCnv_SZToNumPtr(&l, T5C_LINT, "-77");
    EXPECT_EQ(l, -77);
    // 22 bytes hold the longest 64-bit decimal with its sign and the NUL.
    char buf[22];
    const int8_t s = -5;
    T5VMCnv_NumToSZPtr(&s, T5C_SINT, buf);
    EXPECT_STREQ(buf, "-5");
    const uint8_t us = 200;
    T5VMCnv_NumToSZPtr(&us, T5C_USINT, buf);
    EXPECT_STREQ(buf, "200");
    const uint64_t big = 18446744073709551615ull;
    T5VMCnv_NumToSZPtr(&big, T5C_ULINT, buf);
    // ULINT is written as signed, so 2^64 - 1 comes out as "-1".
    EXPECT_STREQ(buf, "-1");
    // The STRING type code writes empty text over the previous "-1".
    T5VMCnv_NumToSZPtr(&big, T5C_STRING, buf);
    EXPECT_STREQ(buf, "");
    // The db forms reach variable i by its index and the INT type code.
    T5VMCnv_SZToNum(app.db(), T5C_INT, I("i"), "-300");
    EXPECT_EQ(app.Int("i"), -300);
    T5VMCnv_NumToSZ(app.db(), T5C_INT, I("i"), buf);
    EXPECT_STREQ(buf, "-300");
}

TEST_F(Convert, StringRoutines)
{
    SetStr("str", "ab");
    T5VMStr_AscForce(T5_String(app.db(), I("short")), "abc", 3);
    // "ab" is a prefix of "abc", so the shorter text orders first, giving -1 one way and 1 the
    // other.
    EXPECT_EQ(T5VMStr_Compare(app.db(), I("str"), I("short")), -1);
    EXPECT_EQ(T5VMStr_Compare(app.db(), I("short"), I("str")), 1);
    SetStr("str", "A");
    T5VMStr_AscForce(T5_String(app.db(), I("short")), "a", 1);
    // On the first differing character Compare returns the byte difference: 'A' (65) - 'a' (97) =
    // -32.
    EXPECT_EQ(T5VMStr_Compare(app.db(), I("str"), I("short")), -32);
    EXPECT_EQ(T5VMStr_ICmp("Hello", "hELLO"), 0);
    EXPECT_NE(T5VMStr_ICmp("Hello", "Help"), 0);
    // Only the first 3 characters are compared, and "Hel" matches "HEL".
    EXPECT_EQ(T5VMStr_NICmp("Hello", "HELP", 3), 0);
    SetStr("str", "  42x");
    // AtoUL skips the leading blanks and stops at 'x'.
    EXPECT_EQ(T5VMStr_AtoUL(app.db(), I("str")), 42u);
    char buf[24];
    T5VMStr_LINTtoSZ(buf, 0);
    EXPECT_STREQ(buf, "0");
    T5VMStr_UtoSZ(buf, 4294967295u);
    EXPECT_STREQ(buf, "4294967295");
    // The most negative 64-bit value parses without overflowing.
    EXPECT_EQ(T5VMStr_SZtoLINT("-9223372036854775808"), INT64_MIN);
    // A 10-character text into a STRING(4) keeps the first 4 and a NUL.
    SetStr("short", "0123456789");
    EXPECT_EQ(app.Str("short"), "0123");
    // The byte right after the four kept characters is the terminating 0.
    EXPECT_EQ(T5_String(app.db(), I("short"))->text[4], 0);
}

}  // namespace
