// Analog inputs of the local driver against the simulated converters: scaling per row, the
// 4-20 mA mapping, the filter, the multiplexed SoC converter, the row-4 converter's state
// machine with its cold junction, and the temperature tables' lookups.
#include "drivers/io_tables.h"
#include "io_test_util.h"

namespace {

using IoAnalog = IoTest;

// Unity calibration of constant pair i for rows 0-3: (B + raw) × 0x4000 >> 14 is the raw count.
void Unity(int slot, int i)
{
    // 0x4000 is 1.0 at 14 fraction bits and B is 0, so a raw 4000 reads back as 4000.
    tbl[slot].A[i] = 0x4000;
    tbl[slot].B[i] = 0;
}

TEST_F(IoAnalog, BoardConverterChannelsScaleWithTheirRange)
{
    Modules("slot0 ZIO220");
    Identify();
    Configure(0, Config().codes({0, 1}));
    In(0, "AI1", "40000");
    In(0, "AI2", "30000");
    // The expected values use A = 0x2243 for pair 0 and 0x339D for pair 1. For example, 40000 ×
    // 8771 >> 14 = 21413.
    const auto w = ReadAI(0, 4);
    // Code 0 uses constant pair 0, a code other than 0 pair 1: (B + raw) × A >> 14.
    EXPECT_EQ(w[0], (40000 * 0x2243) >> 14);
    EXPECT_EQ(w[1], (30000 * 0x339D) >> 14);
    EXPECT_EQ(w[2], 0) << "words after the sampled channels are 0";
    In(0, "AI1", "60000");
    EXPECT_EQ(ReadAI(0, 1)[0], (60000 * 0x2243) >> 14);
    // 60000 × 0x2243 = 526 260 000 stays under 2^29 = 536 870 912 and gives 32120. 65535 × 0x2243
    // = 574 807 485 does not, so it saturates.
    In(0, "AI1", "65535");
    EXPECT_EQ(ReadAI(0, 1)[0], 32767) << "2^29 and above saturate";
}

TEST_F(IoAnalog, FourToTwentyMilliamps)
{
    Modules("slot0 ZIO220");
    Identify();
    // Code 2 maps 6400 (4 mA when 32000 is 20 mA) to 0 and scales by 1.25. So 19200 gives 12800 ×
    // 1.25 = 16000, 0 gives -8000, and 40000 gives 42000, capped at 32000.
    Configure(0, Config().codes({2, 2}));
    Unity(0, 1);
    struct Case { int raw; int16_t value; } cases[] = {{6400, 0}, {32000, 32000}, {0, -8000}, {40000, 32000}, {19200, 16000}};
    for (const Case& c : cases) {
        In(0, "AI1", std::to_string(c.raw));
        EXPECT_EQ(S16(ReadAI(0, 1)[0]), c.value) << c.raw;
    }
}

TEST_F(IoAnalog, AChannelSwitchedOffKeepsItsWord)
{
    Modules("slot0 ZIO210");
    Identify();
    // Code 10 on channel 2 leaves word 1 at the 0xBEEF that ReadAI fills in, and no write of 21 to
    // 0x40 is logged.
    Configure(0, Config().codes({0, 10, 0, 0}));
    In(0, "AI2", "1000");
    const auto w = ReadAI(0, 4);
    EXPECT_EQ(w[1], 0xBEEF);
    EXPECT_TRUE(Log({"W 0x40: 21"}).empty());
}

TEST_F(IoAnalog, TheFilterStartsUnfilteredThenFollows)
{
    Modules("slot0 ZIO220");
    Identify();
    Configure(0, Config().u8(8, 2));  // shift 2: a quarter of each step
    Unity(0, 0);
    In(0, "AI1", "4000");
    EXPECT_EQ(ReadAI(0, 1)[0], 4000) << "the first pass after configure is unfiltered";
    // Each pass adds (new - old) >> 2: 4000 + 1000 = 5000, then + 750 = 5750, + 562 = 6312, + 422
    // = 6734.
    In(0, "AI1", "8000");
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i)
        seen.push_back(ReadAI(0, 1)[0]);
    EXPECT_EQ(seen, (std::vector<int> {5000, 5750, 6312, 6734}));
}

TEST_F(IoAnalog, FormBValuesAreRawAndAlsoLandAtWords32On)
{
    Modules("slot0 ZOBB00");
    Identify();
    Configure(0, Config());
    In(0, "AI1", "111");
    In(0, "AI5", "555");
    In(0, "AI6", "666");
    // Each channel lands at word 32 + channel. Channels 0-3 also land at words 0-3, but channels
    // 4-5 land only at 36-37.
    std::vector<uint16_t> w(64, 0);
    IoMessage m = Point(IO_GET_AI, 0, reinterpret_cast<uint8_t*>(w.data()), 12, 128);
    io_driver(&m);
    EXPECT_EQ(w[0], 111);
    EXPECT_EQ(w[32], 111);
    EXPECT_EQ(w[36], 555);
    EXPECT_EQ(w[37], 666);
    EXPECT_EQ(w[4], 0) << "channels 4-5 only at words 36-37";
    // A buffer that ends before word 32 is not written past its end.
    std::vector<uint16_t> small(8, 0);
    // A capacity of 16 bytes (8 words) ends before word 32, so only the low words are written.
    m = Point(IO_GET_AI, 0, reinterpret_cast<uint8_t*>(small.data()), 6, 16);
    io_driver(&m);
    EXPECT_EQ(small[0], 111);
}

TEST_F(IoAnalog, ProtectionModuleMultiplexesTheSocConverter)
{
    Modules("slot0 ZAP700");
    Identify();
    Configure(0, Config());
    In(0, "AI1", "4000");
    In(0, "AI2", "1000");
    In(0, "AI3", "1000");
    In(0, "AI5", "2000");
    const auto w = ReadAI(0, 5);
    // Readings are multiplied by 16, scaled by 0x2243 at 14 fraction bits and capped at 32767.
    // AI2's 1000 follows 4000 and becomes 1000 - 3000 / 264 = 989. AI3's 1000 equals the reading
    // before it and is kept. AI4 is never set and yields scale(0). AI5's 2000 rises from that and
    // is uncorrected.
    auto scale = [](int reading) { return std::min((reading * 16 * 0x2243) >> 14, 32767); };
    EXPECT_EQ(w[0], scale(4000));
    // A reading below the one before it lost charge to it: corrected by the difference / 264.
    EXPECT_EQ(w[1], scale(1000 - 3000 / 264));
    EXPECT_EQ(w[2], scale(1000));
    EXPECT_EQ(w[3], scale(0));
    EXPECT_EQ(w[4], scale(2000));
    EXPECT_EQ(Log({"lradc"}).size(), 6u) << "channel 0 converts twice";
}

TEST_F(IoAnalog, FormEReadsAllFourThroughTheMultiplexerSequence)
{
    Modules("slot0 ZOBE00");
    Identify();
    Configure(0, Config().codes({0, 1, 0, 1}));
    In(0, "AI1", "1000");
    In(0, "AI2", "2000");
    In(0, "AI3", "3000");
    In(0, "AI4", "400");
    const auto w = ReadAI(0, 4);
    // Readings are multiplied by 16. Channels 0 and 2 lose 6400 / 200 = 32, and channel 1 loses
    // 6400 / 130 = 49. Channel 3 loses (16000 + 32000 + 48000) / 130 = 738.
    const int r[4] = {16000, 32000, 48000, 6400};
    auto scale = [&](int ch, int v) {
        // Channel ch uses constant ch × 2 + ch % 2, giving 0, 3, 4 and 7. A product of 2^31 or
        // more saturates at 32767; otherwise it is shifted right by 16.
        const int i = ch * 2 + (ch % 2);
        const int64_t p = static_cast<int64_t>(v) * tbl[0].A[i];
        return p >= (int64_t {1} << 31) ? 32767 : static_cast<int>(p >> 16);
    };
    EXPECT_EQ(w[0], scale(0, r[0] - r[3] / 200));
    EXPECT_EQ(w[1], scale(1, r[1] - r[3] / 130));
    EXPECT_EQ(w[2], scale(2, r[2] - r[3] / 200));
    EXPECT_EQ(w[3], scale(3, r[3] - (r[0] + r[1] + r[2]) / 130));
    EXPECT_EQ(Log({"lradc"}).size(), 4u);
}

TEST_F(IoAnalog, AConverterThatNeverFinishesIsNotWaitedForForever)
{
    // The stuck converter never finishes, so the word keeps ReadAI's 0xBEEF and the message status
    // is IO_ST_FAILED.
    Modules("slot0 ZOBC00\nfault slot0 adc-stuck");
    Identify();
    Configure(0, Config());
    In(0, "AI1", "100");
    const auto w = ReadAI(0, 1);
    EXPECT_EQ(w[0], 0xBEEF) << "the reading is not used";
    EXPECT_EQ(last_status, IO_ST_FAILED);
}

TEST_F(IoAnalog, FormCScalesTheSocReading)
{
    Modules("slot0 ZOBC00");
    Identify();
    Configure(0, Config());
    // 4095 × 16 = 65520, and 65520 × 0x7FFF >> 16 = 32759, just under full scale.
    In(0, "AI1", "4095");
    EXPECT_EQ(ReadAI(0, 1)[0], (4095 * 16 * 0x7FFF) >> 16);
}

// ---- row 4: converter with ready bit, thermocouples, RTD ----

class IoRow4 : public IoTest {
protected:
    // Calls the driver every 10 ms for ms milliseconds; returns the last words.
    std::vector<uint16_t> Run(int ms)
    {
        // Each pass advances the clock 10 ms before reading, so Run(10) is a single pass and a
        // span that is not a multiple of 10 rounds up.
        std::vector<uint16_t> w;
        for (int t = 0; t < ms; t += 10) {
            FakeClock::AdvanceMs(10);
            w = ReadAI(0, 4);
        }
        return w;
    }
};

TEST_F(IoRow4, OneConversionAtATimeAlternatingChannels)
{
    Modules("slot0 ZIO240");
    Identify();
    Configure(0, Config().codes({1, 1}));
    In(0, "AI1", "1000");
    In(0, "AI2", "2000");
    // The first read starts one conversion with a write to 0x9C. It is still running 10 ms later,
    // and after 20 ms the other channel's start is logged.
    ReadAI(0, 4);
    EXPECT_EQ(Log({"W 0x9C"}).size(), 1u);
    Run(10);
    EXPECT_EQ(Log({"W 0x9C"}).size(), 1u) << "the conversion takes 16 ms";
    Run(10);
    EXPECT_EQ(Log({"W 0x9C"}).size(), 2u) << "done: the other channel starts";
    // With code 1, 1000 × 0x800F >> 13 = 4001 and 2000 gives 8003.
    const auto w = Run(200);
    // Code 1: (B + raw) × A capped, >> (16 - 3).
    EXPECT_EQ(w[0], (1000 * 0x800F) >> 13);
    EXPECT_EQ(w[1], (2000 * 0x800F) >> 13);
    EXPECT_EQ(w[2], 0) << "no thermocouple: no cold junction";
    EXPECT_TRUE(Log({"Q 0x96"}).empty()) << "the sensor is never probed";
    // The two starts differ only in their last byte, 94 then b4, one per channel.
    const auto starts = Log({"W 0x9C"});
    EXPECT_EQ(starts[0].find(": 94"), starts[0].size() - 4);
    EXPECT_EQ(starts[1].find(": b4"), starts[1].size() - 4);
}

TEST_F(IoRow4, ThermocoupleAtZeroVoltsAndColdJunctionZeroReadsZero)
{
    Modules("slot0 ZIO240");
    Identify();
    // With code 25, 0 mV and a cold junction of 0 read as 0; 300 ms leaves time for both channels'
    // conversions.
    Configure(0, Config().codes({25, 25}));
    In(0, "CJ", "0");
    In(0, "AI1", "0mV");
    const auto w = Run(300);
    EXPECT_EQ(S16(w[0]), 0);
    EXPECT_EQ(w[2], 0);
}

TEST_F(IoRow4, ColdJunctionEveryOneAndAHalfSeconds)
{
    Modules("slot0 ZIO240");
    Identify();
    Configure(0, Config().codes({24, 16}));
    In(0, "CJ", "20");
    // The cold-junction word is °C × 40 and is read only every 1.5 s. At 1100 ms it still shows 20
    // °C, at 1700 ms it shows 30 °C, and 0x96 has been read twice in all.
    auto w = Run(100);
    EXPECT_EQ(w[2], 800) << "°C × 40";
    In(0, "CJ", "30");
    w = Run(1000);
    EXPECT_EQ(w[2], 800);
    w = Run(600);
    EXPECT_EQ(w[2], 1200);
    EXPECT_EQ(Log({"R 0x96"}).size(), 2u);
    // J type: the corrections at 30 °C (t = 1200).
    EXPECT_EQ(tbl[0].cj[0], (1200 * 1200 >> 4) / 8143 + (1200 * 42352 >> 16));
    EXPECT_EQ(tbl[0].cj[7], (1200 * 1200 >> 6) / 28093);
}

TEST_F(IoRow4, TheTablesEndsClampOutOfRangeVoltages)
{
    Modules("slot0 ZIO240");
    Identify();
    Configure(0, Config().codes({25, 25}));
    In(0, "CJ", "0");
    In(0, "AI1", "70mV");
    // Results are table entries less 5600. At 70 mV the top entry, 33200, is the clamp; at -20 mV
    // the result is -5600.
    EXPECT_EQ(S16(Run(300)[0]), (33200 - 5600));
    In(0, "AI1", "-20mV");
    EXPECT_EQ(S16(Run(300)[0]), -5600);
}

TEST_F(IoRow4, ACodeWithoutAConversionIsRefused)
{
    Modules("slot0 ZIO240");
    Identify();
    // Code 20 is refused: IO_ST_FAILED with ok 0, and the channel's word stays 0 however long the
    // scan runs.
    IoSlotConfig c = Configure(0, Config().codes({20, 1}));
    EXPECT_EQ(c.status, IO_ST_FAILED);
    EXPECT_EQ(c.ok, 0);
    In(0, "AI1", "1mV");
    EXPECT_EQ(Run(300)[0], 0) << "no table is looked up for it";
}

TEST(IoTables, LookupsInterpolateBetweenEntries)
{
    // K: entry 256 is 0 °C; half way to entry 257 lies half its step.
    const int step = k_tab[257] - k_tab[256];
    EXPECT_EQ(tc_table(0x8000, k_tab.data()), 0);
    EXPECT_EQ(tc_table(0x8040, k_tab.data()), (64 * step + 64) >> 7);
    EXPECT_EQ(tc_table(65535, k_tab.data()), 33200 - 5600);
    EXPECT_EQ(tc_table(0, j_tab.data()), 1200 - 5600);
    EXPECT_EQ(rtd_table(64 * 64, pt100e_tab.data()), 7049 - 5600);
    EXPECT_EQ(rtd_table(16383, pt100e_tab.data()), 22737 - 5600);
    const int rstep = pt100e_tab[65] - pt100e_tab[64];
    EXPECT_EQ(rtd_table(64 * 64 + 32, pt100e_tab.data()), 7049 - 5600 + ((32 * rstep + 32) >> 6));
}

}  // namespace
