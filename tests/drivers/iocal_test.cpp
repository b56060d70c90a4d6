// Calibration constants in the modules' EEPROMs and the calibration sub-protocol through
// IoCal: identify, read values, set configuration and calibration mode, store, save, mark and
// unmark, the tables, the meter's constants and the form-E board's modes.
#include "io_test_util.h"

namespace {

using IoCalibration = IoTest;

// The block number that makes a save land where the module's block is read (0x6C for the
// slot-0 modules and meters, 0x60 for the analog output modules).
constexpr uint8_t kBlock = 0x6C;

std::vector<uint8_t> Pairs(uint16_t mask, std::initializer_list<std::pair<uint16_t, int16_t>> pairs)
{
    std::vector<uint8_t> r = {3, 0, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8), 0, 0};
    for (auto [a, b] : pairs) {
        r.push_back(static_cast<uint8_t>(a));
        r.push_back(static_cast<uint8_t>(a >> 8));
        r.push_back(static_cast<uint8_t>(b));
        r.push_back(static_cast<uint8_t>(static_cast<uint16_t>(b) >> 8));
    }
    return r;
}

TEST_F(IoCalibration, IdentifyDescribesTheSlot)
{
    Modules("slot0 ZOBA00");
    Identify();
    Configure(0, Config().codes({1, 2, 0, 10}).u8(8, 3).u16(9, 0x0080));
    const auto r = Cal(0, {0});
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(GetLe16(&r[2]) & 0x0001, 1) << "factory constants valid";
    EXPECT_EQ(GetLe16(&r[4]), 309);
    EXPECT_EQ(GetLe16(&r[6]), 0x3F0E);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[8])), "ZOBA00");
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 20, r.begin() + 26), (std::vector<uint8_t> {1, 2, 0, 10, 3, 0x80}));
    // A slot whose driver knows no module answers the short form.
    IoMessage m {};
    uint8_t buf[64] = {0};
    m.opcode = IO_CALIBRATE;
    m.slot = 1;
    m.cal = buf;
    io_driver(&m);
    EXPECT_EQ(m.status, IO_ST_NO_MODULE);
    EXPECT_EQ(m.aux, 9);
    EXPECT_EQ(buf[0], IO_ST_NO_MODULE);
    EXPECT_EQ(GetLe16(&buf[6]), 0xFF);
}

TEST_F(IoCalibration, StoreSetsOnlyTheMaskedPairsAndTheTablesReadBack)
{
    Modules("slot0 ZOBA00");
    Identify();
    Configure(0, Config());
    EXPECT_EQ(Cal(0, Pairs(0x0001, {{0x7FFF, 0}})), (std::vector<uint8_t> {0}));
    EXPECT_EQ(Cal(0, Pairs(0x0104, {{0x1111, -2}, {0x2222, 33}})).size(), 1u);
    const auto a = Cal(0, {14});
    const auto b = Cal(0, {15});
    ASSERT_EQ(a.size(), 34u);
    EXPECT_EQ(GetLe16(&a[2]), 0x7FFF);
    EXPECT_EQ(GetLe16(&a[2 + 2 * 2]), 0x1111);
    EXPECT_EQ(GetLe16(&a[2 + 2 * 8]), 0x2222);
    EXPECT_EQ(GetLe16(&a[2 + 2 * 1]), 0x7FFF) << "A[1] as the factory left it";
    EXPECT_EQ(static_cast<int16_t>(GetLe16(&b[2 + 2 * 2])), -2);
    EXPECT_EQ(GetLe16(&b[2 + 2 * 8]), 33);
    // More pairs than the request can hold are not read past its end.
    EXPECT_EQ(Cal(0, Pairs(0xFFFF, {{1, 1}})).size(), 1u);
}

TEST_F(IoCalibration, SaveMarkAndUnmark)
{
    Modules("slot0 ZOBC00");
    Identify();
    Configure(0, Config());
    Cal(0, Pairs(0x0100, {{0x4000, 5}}));  // output channel 0's constants
    Cal(0, {4, kBlock});
    EXPECT_EQ(Out(0, "WP"), "1") << "protection restored after the save";
    // Power cycle of the module: its EEPROM keeps the block.
    Modules("slot0 ZOBC00");
    Identify();
    Configure(0, Config());
    EXPECT_EQ(tbl[0].A[8], 0x4000);
    EXPECT_EQ(tbl[0].B[8], 5);
    EXPECT_EQ(tbl[0].flags & IO_FL_CAL_VALID, IO_FL_CAL_VALID);
    Cal(0, {6, kBlock});
    EXPECT_EQ(tbl[0].flags & IO_FL_CAL_VALID, 0);
    Configure(0, Config());
    EXPECT_EQ(tbl[0].A[8], 0x7FFF) << "no marker: the defaults";
    Cal(0, {5, kBlock});
    Configure(0, Config());
    EXPECT_EQ(tbl[0].A[8], 0x4000);
}

TEST_F(IoCalibration, OutputModulesKeepTheirWholeBlock)
{
    // The analog output modules' constants are read as the whole block and judged by its
    // marker, so constants saved to them are used.
    Modules("slot0 ZOBA00\nslot1 ZAO200");
    Identify();
    Configure(1, Config());
    EXPECT_EQ(tbl[1].flags & IO_FL_CAL_VALID, IO_FL_CAL_VALID);
    Cal(1, Pairs(0x0001, {{0x4000, 7}}));
    Cal(1, {4, 0x60});
    Modules("slot0 ZOBA00\nslot1 ZAO200");
    Identify();
    Configure(1, Config());
    EXPECT_EQ(tbl[1].A[0], 0x4000);
    WriteAQ(1, {16000, 0});
    EXPECT_EQ(Out(1, "AQ1"), std::to_string(7 + ((16000 * 0x4000) >> 18)));
}

TEST_F(IoCalibration, SetConfigurationFreezesTheAnalogPoints)
{
    Modules("slot0 ZOBA00");
    Identify();
    Configure(0, Config());
    std::vector<uint8_t> req(32);
    req[0] = 2;
    req[5] = 0;
    PutLe16(&req[8], 2000);  // analog output 1
    EXPECT_EQ(Cal(0, req), (std::vector<uint8_t> {0}));
    EXPECT_EQ(Out(0, "AQ1"), std::to_string((2000 * 0x7FFF) >> 18));
    EXPECT_EQ(tbl[0].flags & IO_FL_CAL_MODE, IO_FL_CAL_MODE);
    In(0, "AI1", "5000");
    EXPECT_EQ(ReadAI(0, 1)[0], 0xBEEF) << "analog inputs frozen";
    WriteAQ(0, {100});
    EXPECT_EQ(Out(0, "AQ1"), std::to_string((2000 * 0x7FFF) >> 18)) << "and outputs";
    // Read values: 8 inputs and the 4 output image words.
    const auto r = Cal(0, {1});
    ASSERT_EQ(r.size(), 26u);
    EXPECT_EQ(GetLe16(&r[2]), (5000 * 0x7FFF) >> 16);
    EXPECT_EQ(GetLe16(&r[18]), 2000);
    Cal(0, {7});
    EXPECT_EQ(tbl[0].flags & IO_FL_CAL_MODE, 0);
    EXPECT_EQ(ReadAI(0, 1)[0], (5000 * 0x7FFF) >> 16);
}

TEST_F(IoCalibration, ReadValuesOfTheOtherForms)
{
    Modules("slot0 ZIO220\nslot1 ZAO400");
    Identify();
    Configure(0, Config());
    Configure(1, Config());
    In(0, "AI1", "100");
    const auto r = Cal(0, {1});
    ASSERT_EQ(r.size(), 46u);
    EXPECT_EQ(GetLe16(&r[2]), (100 * 0x2243) >> 14);
    WriteAQ(1, {11, 22, 33, 44});
    const auto s = Cal(1, {1});
    EXPECT_EQ(s, (std::vector<uint8_t> {0, 0, 11, 0, 22, 0, 33, 0, 44, 0}));
    EXPECT_EQ(Cal(0, {99, 1, 2}), (std::vector<uint8_t> {0, 1, 2})) << "an unknown sub-command";
}

TEST_F(IoCalibration, MeterConstantsGoToTheIc)
{
    Modules("slot0 ZPM500");
    Identify();
    Configure(0, Config());
    Cal(0, Pairs(0x0003, {{0x0123, 4}, {0x0456, -5}}));
    EXPECT_EQ(Out(0, "REG24"), "0x0123");
    EXPECT_EQ(Out(0, "REG25"), "0x0456");
    EXPECT_EQ(Out(0, "REG34"), "0xFFFB");
    const auto r = Cal(0, {15});
    ASSERT_EQ(r.size(), 50u);
    EXPECT_EQ(GetLe16(&r[2]), 4);
    float f;
    std::memcpy(&f, &r[28], 4);
    EXPECT_FLOAT_EQ(f, 0.000419504f);
    std::vector<uint8_t> set(32);
    set[0] = 2;
    const float two = 2;
    std::memcpy(&set[8], &two, 4);
    Cal(0, set);
    Cal(0, {7});
    In(0, "VA", "100");
    const auto w = ReadAI(0, 2);
    const uint32_t bits = w[0] | static_cast<uint32_t>(w[1]) << 16;
    std::memcpy(&f, &bits, 4);
    EXPECT_NEAR(f, 200, 0.02) << "PT ratio 2 from the set-configuration request";
}

TEST_F(IoCalibration, FormEModes)
{
    Modules("slot0 ZOBE00");
    Identify();
    Configure(0, Config());
    ClearLog();
    EXPECT_EQ(Cal(0, {27, 1}), (std::vector<uint8_t> {0}));
    EXPECT_EQ(Cal_Normal_Mode, 1);
    EXPECT_EQ(Log({"W 0x4C: fe 01"}).size(), 1u);
    EXPECT_EQ(tbl[0].code[0], 1);
    Cal(0, {27, 2});
    EXPECT_EQ(Log({"W 0x4C: fe 1f"}).size(), 1u);
    EXPECT_EQ(tbl[0].code[3], 0);
    Cal(0, {27, 3});
    EXPECT_EQ(tbl[0].code[4], 1);
}

}  // namespace
