// Three-phase power meters behind their bridge, and the protection functions of the analog
// module, on an injected time base.
#include <cmath>

#include "io_test_util.h"

namespace {

// Fixture for the ZPM500 meter in slot 0: Start brings it up, Values reads its float readings and
// Settings writes its float settings.
class IoMeter : public IoTest {
protected:
    // Reads 28 input words from channel 0 and joins each pair into the bit pattern of one float,
    // giving 14 values.
    std::vector<float> Values()
    {
        const auto w = ReadAI(0, 28);
        std::vector<float> f(14);
        for (int i = 0; i < 14; ++i) {
            // The even word is the low half, so the words 0x1234 and 0xABCD give the pattern
            // 0xABCD1234.
            const uint32_t bits = w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 16;
            // memcpy reinterprets the bits without breaking strict aliasing, which a pointer cast
            // would.
            std::memcpy(&f[i], &bits, 4);
        }
        return f;
    }
    // Works the other way from Values. It takes the list by value, pads or cuts it to 14 floats,
    // and writes each float as two output words from word 0, low half first.
    void Settings(std::vector<float> f)
    {
        // Missing settings become 0.0f, so the six ratios of Start leave the last eight values at
        // zero.
        f.resize(14);
        std::vector<uint16_t> w(28);
        for (int i = 0; i < 14; ++i) {
            uint32_t bits;
            std::memcpy(&bits, &f[i], 4);
            w[2 * i] = static_cast<uint16_t>(bits);
            w[2 * i + 1] = static_cast<uint16_t>(bits >> 16);
        }
        WriteAQ(0, w);
    }
    void Start()
    {
        // Each test that calls Start begins from the same inputs: 230/231/229 V, 5/4/3 A, 50 Hz,
        // and 1000/800/600 W.
        Modules("slot0 ZPM500");
        Identify();
        Configure(0, Config().codes({1, 1}));
        for (auto [p, v] : {std::pair {"VA", "230"}, {"VB", "231"}, {"VC", "229"}, {"IA", "5"}, {"IB", "4"},
                            {"IC", "3"}, {"HZ", "50"}, {"WA", "1000"}, {"WB", "800"}, {"WC", "600"},
                            {"VARA", "300"}, {"VPEAK", "325"}, {"IPEAK", "7"}})
            In(0, p, v);
        // Ratios of 1 leave the readings unscaled.
        Settings({1, 1, 1, 1, 1, 1});
    }
};

TEST_F(IoMeter, SetUpAtConfigure)
{
    Start();
    EXPECT_EQ(Out(0, "BRIDGE"), "0x04");
    EXPECT_EQ(Out(0, "REG13"), "0x0004");
    EXPECT_EQ(Out(0, "REG14"), "0x0078") << "the last of its two writes";
    EXPECT_EQ(Out(0, "REG16"), "0x0080") << "channel code 1 in bit 7";
    // Log returns the logged bus writes that match the given line, and exactly one must match.
    EXPECT_EQ(Log({"W 0x50: 01 94 fd"}).size(), 1u) << "0xFC with code 0's low bits first";
}

TEST_F(IoMeter, RmsFrequencyPeaksAndPowerAfterATenthOfASecond)
{
    Start();
    auto f = Values();
    EXPECT_NEAR(f[0], 230, 0.01);
    EXPECT_NEAR(f[1], 231, 0.01);
    // Index 3 is the first current; index 2 is not checked here.
    EXPECT_NEAR(f[3], 5, 0.0001);
    EXPECT_NEAR(f[6], 50, 0.0001);
    EXPECT_NEAR(f[12], 325, 4.2 * 1.01) << "one count of the peak register";
    EXPECT_NEAR(f[13], 7, 0.035);
    EXPECT_EQ(f[7], 0) << "no power before 0.1 s of energy";
    FakeClock::AdvanceMs(50);
    EXPECT_EQ(Values()[7], 0);
    // 50 + 60 = 110 ms passes the 0.1 s mark. f[7] then shows 1000 + 800 + 600 = 2400 W, and f[11]
    // shows 2400 W over 0.11 s: 2400 × 0.11 / 3600 / 1000 ≈ 7.3e-5 kWh.
    FakeClock::AdvanceMs(60);
    f = Values();
    EXPECT_NEAR(f[7], 2400, 2400 * 0.002);
    EXPECT_NEAR(f[10], 300, 300 * 0.005);
    EXPECT_NEAR(f[11], 2400 * 0.11 / 3600 / 1000, 1e-6) << "kWh so far";
    // Apparent power and power factor come before the reactive power of the same pass.
    EXPECT_NEAR(f[9], f[7], 0.01);
    FakeClock::AdvanceMs(110);
    f = Values();
    // After one more pass, apparent power is sqrt(2400² + 300²) ≈ 2418.7 and power factor is 2400
    // / 2418.7 ≈ 0.992.
    EXPECT_NEAR(f[9], std::sqrt(f[7] * f[7] + f[10] * f[10]), 0.5);
    EXPECT_NEAR(f[8], f[7] / f[9], 0.001);
}

TEST_F(IoMeter, RatiosScaleTheValuesAndSettingsReachTheIc)
{
    Start();
    // Ratio 2 turns 230 V into 460 V and ratio 10 turns 5 A into 50 A. The other values reach the
    // chip registers checked below.
    Settings({2, 2, 2, 10, 10, 10, 0.5f, 0, 0, 0.5f, 100, 0, 400, 40});
    const auto f = Values();
    EXPECT_NEAR(f[0], 460, 0.02);
    EXPECT_NEAR(f[3], 50, 0.001);
    // Zero-crossing time-out 0.5 / 3.84e-5, rounded.
    EXPECT_EQ(Out(0, "REG1B"), "0x32DD");
    // Sag level 100 V at PT 2 through the low-pass correction (truncated).
    const double lpf = std::sqrt(1 + std::pow(800 * 0.000240385, 2));
    EXPECT_EQ(Out(0, "REG1E"), "0x00" + std::string(1, "0123456789ABCDEF"[static_cast<int>(100 * 0.23362814980809116 / lpf / 2) >> 4]) +
                                   std::string(1, "0123456789ABCDEF"[static_cast<int>(100 * 0.23362814980809116 / lpf / 2) & 15]));
    // CT phase correction 0.5 with a measured frequency: -0.25 / (800 × 2.7e-5), rounded.
    Settings({2, 2, 2, 10, 10, 10, 0.5f, 0, 0, 0.5f, 100, 0, 400, 40});
    // The settings are written a second time before this check. -0.25 / 0.0216 ≈ -11.57 rounds to
    // -12, and its two's-complement byte 0xF4 is zero-extended into the 16-bit register.
    EXPECT_EQ(Out(0, "REG3F"), "0x00F4") << "-12 in one byte";
}

TEST_F(IoMeter, DiscreteInputsAndOutputs)
{
    Start();
    In(0, "STATUS", "0x123456");
    // The 24-bit status comes back as four discrete-input bytes, lowest byte first.
    EXPECT_EQ(ReadDI(0, 4), (std::vector<uint8_t> {0x56, 0x34, 0x12, 0x00}));
    // Two reads 200 ms apart let energy build up, so f[11] is positive before it is cleared.
    FakeClock::AdvanceMs(200);
    Values();
    FakeClock::AdvanceMs(200);
    EXPECT_GT(Values()[11], 0);
    WriteDQ(0, {0x40});
    EXPECT_EQ(Values()[11], 0) << "bit 6 clears the active energy";
    // Dropping the earlier log entries means only the write caused by output bit 7 can match.
    ClearLog();
    WriteDQ(0, {0x80});
    EXPECT_EQ(Log({"W 0x50: 01 1a 00 00 00"}).size(), 1u);
}

TEST_F(IoMeter, BridgeErrorsAreReportedAndTheValuesKept)
{
    Start();
    const float before = Values()[0];
    // With the bridge fault, the read fails and sets last_status, while the floats keep their last
    // good readings.
    Modules("slot0 ZPM500\nfault slot0 bridge");
    const auto f = Values();
    EXPECT_EQ(f[0], before);
    EXPECT_EQ(last_status, IO_ST_FAILED);
    const auto di = ReadDI(0, 2);
    EXPECT_EQ(di, (std::vector<uint8_t> {0xAA, 0xAA}));
}

// ---- protection functions of the analog module ----

class IoProtection : public IoTest {
protected:
    // Points at the protection block in PLC memory. Register 100 lies at 0x8000 + 16 × 99, and
    // Word reads and writes little-endian 16-bit values at word offsets into it.
    uint8_t* block = nullptr;
    void SetUp() override
    {
        IoTest::SetUp();
        Modules("slot0 ZAP700");
        Identify();
        Configure(0, Config().u16(9, MF_PROTECTION).u32(0x3C, 100));  // block at R100
        block = PlcReg_Ptr(0x8000 + 16 * 99, 16 * 14);
    }
    void Word(int w, uint16_t v) { PutLe16(block + 2 * w, v); }
    uint16_t Word(int w) { return GetLe16(block + 2 * w); }
    // Scans every 10 ms until the word reads 1; the time it took in ticks, or -1.
    int64_t TicksUntil(int w, int64_t limit_ms)
    {
        const uint64_t start = FakeClock::ns;
        // The loop scans before it advances, so a word already 1 gives 0 ticks. limit_ms is
        // inclusive, and the 10 ms steps set the timing resolution.
        for (int64_t t = 0; t <= limit_ms; t += 10) {
            ReadAI(0, 5);
            if (Word(w) == 1)
                return static_cast<int64_t>((FakeClock::ns - start) / 100'000);
            FakeClock::AdvanceMs(10);
        }
        return -1;
    }
    // Scales a raw input count and caps the result at 32767. For 1000: 1000 × 16 × 0x2243 =
    // 140,336,000, shifted right by 14, gives 8565.
    int Value(int reading) { return std::min((reading * 16 * 0x2243) >> 14, 32767); }
};

TEST_F(IoProtection, InstantaneousWithoutDelayTripsOnTheSecondPassAbovePickup)
{
    // With 0x3 in word 0 and pickup 5000, AI2 at 8565 is above pickup, yet word 5 turns 1 only on
    // the second scan.
    Word(0, 0x3);
    Word(1, 5000);
    In(0, "AI2", "1000");  // 8565
    ReadAI(0, 5);
    EXPECT_EQ(Word(5), 0);
    ReadAI(0, 5);
    EXPECT_EQ(Word(5), 1);
    // Word 4 shows 0x2 for the input AI2 that tripped.
    EXPECT_EQ(Word(4), 0x2);
    In(0, "AI2", "0");
    ReadAI(0, 5);
    EXPECT_EQ(Word(5), 0);
    EXPECT_EQ(Word(4), 0x2) << "trip channels stay until the user clears them";
}

TEST_F(IoProtection, InstantaneousDelay)
{
    Word(0, 0x1);
    Word(1, 5000);
    Word(2, 200);  // ms
    In(0, "AI1", "1000");
    // With a 200 ms delay and 10 ms scans, the trip comes after 2000 ticks.
    EXPECT_EQ(TicksUntil(5, 1000), 2000);
}

TEST_F(IoProtection, InverseTimeTripsWithTheCurvesTime)
{
    // Each case pairs a curve index with a time dial for the inverse-time element in words 6 to
    // 13.
    struct Case { int curve, dial; } cases[] = {{4, 10}, {0, 10}, {6, 5}, {2, 20}};
    for (const Case& c : cases) {
        Send(IO_STOP, 0);  // the elements start again
        // Zeros the first 14 words so that the settings of the previous case cannot carry over.
        std::memset(block, 0, 2 * 14);
        In(0, "AI1", "1000");
        const int value = Value(1000);
        // The pickup is 8565 / 10 = 856, so the multiple m = 8565 / 856 ≈ 10.006.
        const int pickup = value / 10;
        Word(6, 0x1);
        Word(7, static_cast<uint16_t>(pickup));
        Word(8, static_cast<uint16_t>(c.curve));
        Word(9, static_cast<uint16_t>(c.dial));
        Word(10, 10);
        // Per-curve constants of t = dial / 10 × (a / (m^p − 1) + b), indexed by the curve number
        // written to word 8.
        static const double a[7] = {6.407, 2.885, 0.0086, 0.05, 0.14, 13.5, 80.0};
        static const double b[7] = {0.025, 0.0712, 0.0185, 0, 0, 0, 0};
        static const double p[7] = {2.0, 2.0, 0.02, 0.04, 0.02, 1.0, 2.0};
        const double m = static_cast<double>(value) / pickup;
        // For curve 4 at dial 10 this gives 0.14 / (10.006^0.02 − 1) ≈ 2.97 s.
        const double seconds = c.dial / 10.0 * (a[c.curve] / (std::pow(m, p[c.curve]) - 1) + b[c.curve]);
        // TicksUntil waits up to one second past the expected time before it returns -1.
        const int64_t ticks = TicksUntil(13, static_cast<int64_t>(seconds * 1000) + 1000);
        // Dividing ticks by 10000 gives seconds, and the 0.011 s tolerance covers the 10 ms scan
        // step.
        EXPECT_NEAR(ticks / 10000.0, seconds, 0.011) << "curve " << c.curve;
        EXPECT_EQ(Word(12), 0x1);
    }
    // IEC standard inverse at M = 10, time dial 10: about 2.97 s.
    EXPECT_NEAR(0.14 / (std::pow(10, 0.02) - 1), 2.97, 0.01);
}

TEST_F(IoProtection, InverseTimeResetsAfterItsResetTime)
{
    In(0, "AI1", "1000");
    Word(6, 0x1);
    Word(7, static_cast<uint16_t>(Value(1000) / 10));
    Word(8, 4);
    Word(9, 10);
    Word(10, 10);  // 1 s from full to empty at M = 0
    ASSERT_GT(TicksUntil(13, 4000), 0);
    In(0, "AI1", "0");
    int64_t t = 0;
    // Each step advances 10 ms and then scans. Word 13 must fall back near the 1 s reset time
    // written to word 10.
    for (; t < 3000 && Word(13) == 1; t += 10) {
        FakeClock::AdvanceMs(10);
        ReadAI(0, 5);
    }
    EXPECT_NEAR(t, 1000, 20);
}

TEST_F(IoProtection, AStopRestartsTheElements)
{
    Word(0, 0x1);
    Word(1, 5000);
    Word(2, 100);
    In(0, "AI1", "1000");
    ReadAI(0, 5);
    FakeClock::AdvanceMs(60);
    Send(IO_STOP, 0);
    ReadAI(0, 5);  // first pass after the stop: timing starts again
    // Timing restarted at the scan after the stop, so only 60 ms have counted and there is no trip
    // yet. After 50 ms more, 110 ms ≥ 100 ms and the element trips.
    FakeClock::AdvanceMs(60);
    ReadAI(0, 5);
    EXPECT_EQ(Word(5), 0);
    FakeClock::AdvanceMs(50);
    ReadAI(0, 5);
    EXPECT_EQ(Word(5), 1);
}

}  // namespace
