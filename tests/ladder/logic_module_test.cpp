// The module instructions as the interpreter dispatches them: where each leaves the instruction
// pointer and the power flow, in both reference modes; the solar-position operands; the flow
// functions' helpers, rounding and edge cases; how the file instructions' records are walked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "ladder/flow_fun.h"
#include "ladder/ladder_test_util.h"
#include "ladder/logic.h"
#include "ladder/logic_internal.h"
#include "ladder/logic_screen.h"
#include "ladder/sunpos.h"

namespace {

using laddertest::Prog;
using laddertest::Ref;
using laddertest::Scan;
using laddertest::Words;
using laddertest::operator+;

constexpr uint16_t END = 9, ON = laddertest::CONTACT_ON, OFF = laddertest::CONTACT_OFF;
constexpr uint16_t SUNPOS = 244, FLOW = 381, USER_PORT = 394, ALARM_HANDLER = 528, IEC_MROT = 530,
                   IEC_MODBUS = 531;
constexpr uint16_t FILE_CSV = 248, FILE_COPY = 249, FILE_READ = 250, FILE_WRITE = 251, FILE_RENAME = 252,
                   FILE_DELETE = 253, FILE_FORMAT = 254;
constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }

void PutReal(uint32_t word, float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    Img_SetDword(word, bits);
}
float GetReal(uint32_t word)
{
    const uint32_t bits = Img_Dword(word);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
void PutLreal(uint32_t word, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Img_SetDword(word, static_cast<uint32_t>(bits >> 32));
    Img_SetDword(word + 2, static_cast<uint32_t>(bits));
}
double GetLreal(uint32_t word)
{
    const uint64_t bits = uint64_t {Img_Dword(word)} << 32 | Img_Dword(word + 2);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

using Module = laddertest::ModeFixture;

// ---- Solar position ----

TEST_P(Module, SunPositionRunsWhateverThePowerFlow)
{
    // 2004-06-21 12:00:00 at 2.358 W, 37.0947 N, the clock-ordered registers second first.
    const uint16_t clock[6] = {0, 0, 12, 21, 6, 2004};
    for (int i = 0; i < 6; ++i)
        Reg_SetWord(RW(1) + i, clock[i]);
    // The latitude lies above reference 65535 (R2100): an escape pair or a 32-bit reference.
    PutReal(RW(10), -2.358f);
    PutReal(RW(2100), 37.0947f);
    const Words ins = Prog({{SUNPOS}, Ref(R(1)), Ref(R(10)), Ref(R(2100)), Ref(R(14)), Ref(R(16))});
    EXPECT_EQ(Run(ins, OFF), (std::vector<uint8_t> {0, 0xFF}));  // the logic stack is not touched
    SunPosCoordinates c;
    sunpos({2004, 6, 21, 12, 0, 0}, {-2.358f, 37.0947f}, c);
    EXPECT_EQ(GetReal(RW(14)), static_cast<float>(c.zenith));
    EXPECT_EQ(GetReal(RW(16)), static_cast<float>(c.azimuth));
    EXPECT_NEAR(c.zenith, 37.0947 - 23.44, 0.5);
    EXPECT_NEAR(c.azimuth, 180, 15);  // about 11 minutes before local noon
}

TEST(SunPos, ReferenceInstantAndAzimuthRange)
{
    // J2000.0 itself: n = 0, so the right ascension and declination are those of the series'
    // constant terms; the zenith is returned as well as stored.
    SunPosCoordinates c;
    const double z = sunpos({2000, 1, 1, 12, 0, 0}, {0, 0}, c);
    EXPECT_EQ(z, c.zenith);
    EXPECT_NEAR(c.zenith, 23.05, 0.01);
    // A morning sun east of north: the azimuth comes out as its negative plus 360.
    sunpos({2010, 6, 21, 3, 0, 0}, {0, 60}, c);
    EXPECT_GT(c.azimuth, 0);
    EXPECT_LT(c.azimuth, 90);
    sunpos({2010, 6, 21, 21, 0, 0}, {0, 60}, c);
    EXPECT_GT(c.azimuth, 270);
    EXPECT_LT(c.azimuth, 360);
    // Midnight: below the horizon, not clipped. A month outside 1-12 goes into the formula.
    sunpos({2010, 12, 21, 0, 0, 0}, {0, 45}, c);
    EXPECT_GT(c.zenith, 90);
    EXPECT_TRUE(std::isfinite(sunpos({2010, 13, 1, 0, 0, 0}, {0, 45}, c)));
}

// ---- Flow correction ----

TEST_P(Module, FlowPowerOffStepsPastEscapedOperands)
{
    // Sub-function 0 with references written with the escape words (R2049 and R6145 on), in
    // both modes: the program goes on after them.
    const Words ins = {FLOW, 0, 1776, 0x10, 0, 0, 1777, 0x20};
    EXPECT_EQ(Run(ins, OFF), (std::vector<uint8_t> {1, 0xFF}));
    EXPECT_EQ(GetLreal(8130), 0.0);
    PutLreal(4033, 100.0);
    EXPECT_EQ(Run(ins, ON), (std::vector<uint8_t> {1, 0xFF}));
    EXPECT_DOUBLE_EQ(GetLreal(8130), Flow_Its90ToIpts68C(100.0));
    EXPECT_DOUBLE_EQ(GetLreal(8134), Flow_Its90ToIpts68C(100.0) * 1.8 + 32);
    // Sub-function 6 with the power off answers 0; an unknown sub-function answers 0 and goes on
    // after its number.
    EXPECT_EQ(Run({FLOW, 6, 0x8000, 1, 1, 0x8100}, OFF), (std::vector<uint8_t> {0, 0xFF}));
    EXPECT_EQ(Run({FLOW, 8}), (std::vector<uint8_t> {0, 0xFF}));
}

TEST_P(Module, FlowConversionsArithmeticAndRounding)
{
    const uint32_t in = RW(1), out = RW(20);
    const Words lreal_to_real = {FLOW, 2, static_cast<uint16_t>(R(1)), static_cast<uint16_t>(R(20))};
    PutLreal(in, 1.0 / 3.0);
    EXPECT_EQ(Run(lreal_to_real)[0], 1);
    EXPECT_EQ(GetReal(out), 1.0f / 3.0f);
    PutReal(in, 0.1f);
    EXPECT_EQ(Run({FLOW, 3, static_cast<uint16_t>(R(1)), static_cast<uint16_t>(R(20))})[0], 1);
    EXPECT_EQ(GetLreal(out), static_cast<double>(0.1f));

    // a / b and a * b: REAL inputs (format 1), LREAL output (format 0), and the other way.
    PutReal(in, 7.0f);
    PutReal(in + 2, 2.0f);
    EXPECT_EQ(Run({FLOW, 4, static_cast<uint16_t>(R(1)), 1, 0, static_cast<uint16_t>(R(20))})[0], 1);
    EXPECT_EQ(GetLreal(out), 3.5);
    EXPECT_EQ(Run({FLOW, 5, static_cast<uint16_t>(R(1)), 1, 1, static_cast<uint16_t>(R(20))})[0], 1);
    EXPECT_EQ(GetReal(out), 14.0f);
    PutLreal(in, 1.0);
    PutLreal(in + 4, 0.0);
    EXPECT_EQ(Run({FLOW, 4, static_cast<uint16_t>(R(1)), 0, 0, static_cast<uint16_t>(R(20))})[0], 1);
    EXPECT_TRUE(std::isinf(GetLreal(out)));

    struct Case {
        double v;
        uint16_t n;
        float out;
    };
    const Case cases[] = {
        {0.125, 2, 0.12f},       // a fraction of exactly one half does not round up
        {0.1251, 2, 0.13f},
        {2.5, 0, 2.0f},
        {2.5006, 0, 2.0f},       // fractions up to 0.5009... round down
        {2.5011, 0, 3.0f},
        {-0.126, 2, -0.13f},
        {1.23456789, 25, 1.23456789f},  // beyond a double's exact powers of ten: unchanged
    };
    for (const Case& k : cases) {
        PutLreal(in, k.v);
        EXPECT_EQ(Run({FLOW, 7, static_cast<uint16_t>(R(1)), k.n, static_cast<uint16_t>(R(20))})[0], 1);
        EXPECT_EQ(GetReal(out), k.out) << k.v << " to " << k.n;
    }
}

TEST_P(Module, FlowObservedDensityAtTheAlphaLimits)
{
    // At 60 deg F and 0 psig the base density equals the observed one; at the limits of the
    // range the expansion coefficient is computed with exactly that density.
    for (const double rho : {610.6, 1163.5}) {
        const double in[10] = {rho, 60, 0, 0, 341.0957, 0, 0, 1, 0, 0};
        for (int i = 0; i < 10; ++i)
            PutLreal(RW(1) + 4 * i, in[i]);
        EXPECT_EQ(Run({FLOW, 6, static_cast<uint16_t>(R(1)), 9, 9, static_cast<uint16_t>(R(100))})[0], 1);
        const FlowCorrection c = Flow_Correct(60, 0, rho, flow_commodities[0].k);
        EXPECT_NEAR(GetLreal(RW(100)), rho, 1e-6);
        EXPECT_NEAR(GetLreal(RW(100) + 4), c.alpha60, 1e-15);
    }
    // Below the observed-density range: 0, nothing written.
    PutLreal(RW(1), 470.4);
    PutLreal(RW(100), -1);
    EXPECT_EQ(Run({FLOW, 6, static_cast<uint16_t>(R(1)), 9, 9, static_cast<uint16_t>(R(100))})[0], 0);
    EXPECT_EQ(GetLreal(RW(100)), -1);
}

TEST_P(Module, FlowFromBaseOutOfRangeWritesNothing)
{
    const double in[7] = {302.1, 0, 850, 1000, 341.0957, 0, 0};
    for (int i = 0; i < 7; ++i)
        PutLreal(RW(1) + 4 * i, in[i]);
    PutLreal(RW(100), -1);
    const Words ins = {FLOW, 1, 0, static_cast<uint16_t>(R(1)), 1, 0, static_cast<uint16_t>(R(100))};
    EXPECT_EQ(Run(ins)[0], 0);
    EXPECT_EQ(GetLreal(RW(100)), -1);
    PutLreal(RW(1), 302.0);
    EXPECT_EQ(Run(ins)[0], 1);
    PutLreal(RW(1) + 4, -1);
    EXPECT_EQ(Run(ins)[0], 0);
}

TEST_P(Module, FlowReferenceOutsideTheImageStops)
{
    // The one-word encoding reaches at most R10240 from the escapes, all inside the image; a
    // reference below the image stops the program after the operands.
    EXPECT_EQ(Scan(Prog({{ON}, {FLOW, 2, 0, static_cast<uint16_t>(R(20))}, {END}})), 5);
}

// ---- User ports, the second alarm list, shifts by address ----

TEST_P(Module, UserPortSubCodes)
{
    // Sub-code 7: nothing called, the power flow stays, the program goes on after it.
    EXPECT_EQ(Run({USER_PORT, 7}), (std::vector<uint8_t> {0xFF, 0xFF}));
    // 0-3: port, count, data and status operands; an absent port answers 0 and the status
    // register reads idle.
    for (uint16_t sub = 0; sub < 4; ++sub) {
        Reg_SetWord(RW(5), 0);
        EXPECT_EQ(Run(Prog({{USER_PORT, sub, 0}, Ref(10), Ref(R(1)), Ref(R(5))}), OFF),
                  (std::vector<uint8_t> {0, 0xFF}))
            << sub;
        EXPECT_EQ(Reg_Word(RW(5)), 0xFFFF);
    }
}

// Port, a word, then station, time-out, command, request-block holder and status as two-word
// values; a port not opened for Modbus answers 0 and the scan goes on after the record and its
// extension (count, entries, a third word, the translation table: 0 none).
TEST_P(Module, SerialModbusByRecordOnAClosedPortAnswersZero)
{
    const Words rec = {IEC_MODBUS, 1, 0, 3, 0, 100, 0, 0x8000, 0, 0x8010, 0, 0x8020, 0};
    EXPECT_EQ(Run(rec), (std::vector<uint8_t> {0, 0xFF}));
    EXPECT_EQ(Run(rec + Words {1023, 2, 7, 7} + Ref(0)), (std::vector<uint8_t> {0, 0xFF}));
}

TEST_P(Module, SecondAlarmListSelectsNothingAndChangesNoRegister)
{
    Reg_SetWord(RW(1), 0x0300);  // an active alarm with its condition, in the list it names
    Img_SetDword(RW(50), R(1));
    const Words ins = {ALARM_HANDLER, 1, 5, 0, static_cast<uint16_t>(RW(50)), static_cast<uint16_t>(RW(50)),
                       0x3810, 0x3811, 0x3812, 0x3813};
    // Screen 7 selected earlier in the scan; the power flow lies beneath the top.
    EXPECT_EQ(Scan(Prog({{ON, 39, 7, OFF, ON}, ins, {END}})), -1);
    EXPECT_EQ(SR(2), 8);
    EXPECT_EQ(Scan(Prog({{ON, 39, 7, ON, OFF}, ins, {END}})), -1);
    EXPECT_EQ(SR(2), 0);  // powered: no alarm to select
    EXPECT_EQ(laddertest::LStack(), (std::vector<uint8_t> {0xFF, 0}));
    EXPECT_EQ(Reg_Word(RW(1)), 0x0300);
    EXPECT_EQ(alm_status, 0);
    EXPECT_EQ(alarm_status, 0);
    // Without an entry beneath the top the program stops after the block.
    EXPECT_EQ(Scan(Prog({{ON}, ins, {END}})), 11);
}

TEST_P(Module, IecRotateTakesTheRangeFromAnAddress)
{
    for (uint16_t i = 0; i < 3; ++i)
        Reg_SetWord(RW(1) + i, static_cast<uint16_t>(10 * (i + 1)));
    Img_SetDword(RW(50), 2 * RW(1));
    plc_reg[(0x3805 - 1024) / 8] |= on_mask[(0x3805 - 1024) % 8];  // M6: direction 1
    const Words ins = Prog({{IEC_MROT, 2}, Ref(R(50)), Ref(3), Ref(1), Ref(0x3805)});
    EXPECT_EQ(Run(ins), (std::vector<uint8_t> {1, 0xFF}));
    EXPECT_EQ(Reg_Word(RW(1)), 30);
    EXPECT_EQ(Reg_Word(RW(2)), 10);
    EXPECT_EQ(Reg_Word(RW(3)), 20);
}

TEST_P(Module, WordsThatAreNoInstructionStop)
{
    for (const uint16_t w : {371, 380, 245, 246, 247, 527})
        EXPECT_EQ(Scan({ON, w, END}), 2) << w;
}

// ---- File instructions: their records (what they do is in file_test.cpp) ----

// A name field: N inline words of text.
Words Inline(const char* text)
{
    Words w;
    const size_t n = std::strlen(text) + 1;
    for (size_t i = 0; i < n; i += 2)
        w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(text[i]) | (i + 1 < n ? text[i + 1] << 8 : 0)));
    return Prog({laddertest::Lo16Hi16(static_cast<uint32_t>(w.size())), w});
}

TEST_P(Module, DisabledFileInstructionsReportItAndStepPastTheirRecords)
{
    using laddertest::Lo16Hi16;
    const Words status = Lo16Hi16(R(10));
    const Words by_register = Prog({Lo16Hi16(0), Lo16Hi16(R(30))});  // N = 0: a string register
    const Words in_place = Lo16Hi16(R(40));                          // N >= 1024: read in place
    struct Case {
        Words record;
        bool count;  // the instruction keeps a count word
    };
    const Case cases[] = {
        {Prog({{FILE_READ, 0, 0x0003}, Lo16Hi16(R(100)), {5}, Lo16Hi16(0), Lo16Hi16(10), status,
               Inline("A:\\DATA.CSV")}),
         true},
        {Prog({{FILE_WRITE, 1, 0x7000}, Lo16Hi16(R(100)), {5}, Lo16Hi16(R(2)), Lo16Hi16(R(3)), status, by_register}),
         true},
        {Prog({{FILE_RENAME, 0}, status, in_place, Inline("NEW.TXT")}), false},
        {Prog({{FILE_DELETE, 0}, status, Inline("A:\\OLD\\*.CSV")}), false},
        {Prog({{FILE_COPY, 0}, status, Lo16Hi16(0), Inline("A:\\X"), by_register}), false},
        {Prog({{FILE_FORMAT, 1}, status}), false},
    };
    for (const Case& k : cases) {
        Reg_SetWord(RW(10), 0x1234);
        Reg_SetWord(RW(11), 0x5678);
        EXPECT_EQ(Run(k.record, OFF), (std::vector<uint8_t> {0, 0xFF})) << k.record[0];
        EXPECT_EQ(Reg_Word(RW(10)), 0xFFFC) << k.record[0];  // -4
        EXPECT_EQ(Reg_Word(RW(11)), k.count ? 0 : 0x5678) << k.record[0];
    }
}

TEST_P(Module, CsvRecordsEndWhereTheirLengthSays)
{
    using laddertest::Lo16Hi16;
    // CSV read: status at words 8-9, record length (bytes) at word 18, two columns from word 22,
    // then the inline name.
    Words read(22, 0);
    read[0] = FILE_CSV;
    read[1] = 1;
    const Words st = Lo16Hi16(R(10));
    read[8] = st[0];
    read[9] = st[1];
    read = Prog({read, {0x0100, 1, 0x0000, 1}, Inline("LOG.CSV") });
    read[18] = static_cast<uint16_t>(2 * read.size());
    Reg_SetWord(RW(11), 9);
    EXPECT_EQ(Run(read, OFF), (std::vector<uint8_t> {0, 0xFF}));
    EXPECT_EQ(Reg_Word(RW(10)), 0xFFFC);
    EXPECT_EQ(Reg_Word(RW(11)), 0);
    // CSV write: subtype 77, status at words 10-11.
    Words write(24, 0);
    write[0] = FILE_CSV;
    write[1] = 77;
    write[10] = st[0];
    write[11] = st[1];
    write[18] = 48;
    Reg_SetWord(RW(10), 0);
    EXPECT_EQ(Run(write, OFF), (std::vector<uint8_t> {0, 0xFF}));
    EXPECT_EQ(Reg_Word(RW(10)), 0xFFFC);
    // A length shorter than the fixed part, odd, or past the program stops the program.
    for (const uint16_t bad : {uint16_t {20}, uint16_t {47}, uint16_t {200}}) {
        write[18] = bad;
        EXPECT_GE(Scan(Prog({{ON}, write, {END}})), 0) << bad;
    }
}

TEST_P(Module, FileStatusOutsideTheImageStops)
{
    const Words rec = Prog({{FILE_FORMAT, 0}, laddertest::Lo16Hi16(0x00F00000)});
    EXPECT_EQ(Scan(Prog({{ON}, rec, {END}})), static_cast<int32_t>(1 + rec.size()));
}

INSTANTIATE_TEST_SUITE_P(RefMode, Module, ::testing::Values(uint8_t {1}, uint8_t {0}));

}  // namespace
