// I2C access of the local I/O layer and the bus driver beneath it, against the simulated bus:
// bus clocks per transfer type, byte orders, memory addressing, EEPROM write cycles, the
// temperature sensors, and the two roads to the bus.
#include "drivers/i2c_imx28_drv.h"
#include "drivers/i2c_io.h"
#include "drivers/fpga.h"
#include "io_test_util.h"

namespace {

using I2cIo = IoTest;

TEST_F(I2cIo, TransferTypesChooseTheirClockAndByteOrder)
{
    // Form A's expander at 0x40 takes any write.
    Modules("slot0 ZOBA00");
    const uint8_t d[3] = {0x11, 0x22, 0x33};
    struct Case { uint32_t type, n; const char* line; } cases[] = {
        {0, 0, "100k W 0x40: 11"},
        {1, 0, "400k W 0x40: 11 22"},
        {2, 0, "400k W 0x40: 11"},
        {3, 0, "400k W 0x40: 22 11"},
        {0x103, 0, "400k W 0x40: 11 22"},  // above 255: no swap
        {5 | 2 << 8, 0, "400k W 0x40: 11 22 33"},
        {6, 0, "400k W 0x40: 33 22 11"},
        {7, 0, "400k W 0x40: 11"},
        {8, 0, "400k W 0x40: 11 22 33"},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_EQ(I2C_write_io(0x40, d, c.type, c.n), 0) << c.type;
        const auto lines = Log({"W 0x40"});
        ASSERT_EQ(lines.size(), 1u) << c.type;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    }
    EXPECT_EQ(d[0], 0x11) << "reordering works on a copy";
}

TEST_F(I2cIo, ReadTypesAndTheSwapOfType2)
{
    Modules("slot0 ZIO240");
    // The converter at 0x9C answers {high, low, configuration}; type 2 swaps the first two.
    In(0, "AI1", "1000");
    const uint8_t start = 0x90 | 0x04;
    ASSERT_EQ(I2C_write_io(0x9C, &start, 2, 0), 0);
    FakeClock::AdvanceMs(20);
    uint8_t b[3] = {};
    ASSERT_EQ(I2C_read_io(0x9C, b, 2, 0), 0);
    EXPECT_EQ(b[0] | b[1] << 8, 1000);
    EXPECT_EQ(b[2] & 0x80, 0) << "a fresh result";
    EXPECT_EQ(I2C_read_io(0x9C, b, 5 | 2 << 8, 0), 0);
    EXPECT_NE(Log({"400k R 0x9C"}).size(), 0u);
    EXPECT_EQ(I2C_read_io(0x9C, b, 0, 0), 0);
    EXPECT_EQ(Log({"100k R 0x9C"}).size(), 1u);
    EXPECT_EQ(I2C_read_io(0x10, b, 1, 0), 1) << "nobody at 0x10";
}

TEST_F(I2cIo, QueryAnswersZeroForAPresentDevice)
{
    Modules("slot0 ZOBB00");
    EXPECT_EQ(I2C_query(0x4C), 0);
    EXPECT_EQ(I2C_query(0x4E), 1);
    EXPECT_EQ(Log({"100k Q 0x4C: ack"}).size(), 1u);
}

TEST_F(I2cIo, TheKernelBuildNumberChoosesTheRoad)
{
    Modules("slot0 ZOBB00");
    // Kernel build ending in 45: the board kernel's system call carries the transfers.
    plc_reg[108567] = '4';
    plc_reg[108568] = '5';
    EXPECT_EQ(I2C_query(0x4C), 0);
    EXPECT_EQ(i2c_syscall_path, 1);
    EXPECT_EQ(Log({"i2c sys 100k Q 0x4C: ack"}).size(), 1u);
    EXPECT_EQ(i2c_data_read(0x4C, nullptr, 0), 0) << "count 0 fails without addressing";
    uint8_t b = 0;
    EXPECT_EQ(i2c_data_read(0x4C, &b, 0), 0);
    EXPECT_EQ(Log({"R 0x4C"}).size(), 0u);
}

TEST_F(I2cIo, AKernelBuildEndingIn31UsesTheRegisterRoad)
{
    Modules("slot0 ZOBB00");
    plc_reg[108567] = '3';
    plc_reg[108568] = '1';
    EXPECT_EQ(I2C_query(0x4C), 0);
    EXPECT_EQ(i2c_syscall_path, 0);
    EXPECT_EQ(Log({"i2c reg 100k Q 0x4C: ack"}).size(), 1u);
}

TEST_F(I2cIo, MemoryTypesAddressTheirDevices)
{
    Modules("slot0 ZOBA00\nslot1 ZFB900");
    uint8_t b[4] = {};
    // Type 0 reads go to 0xA0 + bits 8-10 of the address; 0x6600 is the form-A board's block.
    EXPECT_EQ(I2C_read_mem(b, 0x6600, 4, 0), 0);
    EXPECT_EQ(Log({"100k W 0xAC: 00"}).size(), 1u);
    // Type 3: device in bits 16-23, two address bytes.
    EXPECT_EQ(I2C_read_mem(b, 0x1E0008, 1, 3), 0);
    EXPECT_EQ(Log({"400k W 0x1E: 00 08"}).size(), 1u);
    EXPECT_EQ(b[0], 0x9F) << "the fieldbus slave's identity byte";
    // Reads go in pieces of at most four bytes, each after its address.
    ClearLog();
    uint8_t block[10];
    EXPECT_EQ(I2C_read_mem(block, 0x6600, 10, 0), 0);
    EXPECT_EQ(Log({"W 0xAC"}).size(), 3u);
    EXPECT_EQ(I2C_read_mem(block, 0x6600, 0, 0), 0);
    EXPECT_EQ(I2C_read_mem(block, 0x123400, 4, 3), 1) << "no device at 0x12";
    EXPECT_EQ(I2C_read_mem(block, 0x6600, 4, 9), 1) << "no such address type";
}

TEST_F(I2cIo, Type4RatesPickTheTiming)
{
    Modules("slot1 ZGN700");
    uint8_t b[2];
    EXPECT_EQ(I2C_read_mem(b, 0x700, 2, 4 | 7 << 8), 0);
    EXPECT_EQ(Log({"400k W 0x0E"}).size(), 1u) << "index 7: 400 kHz";
    EXPECT_EQ(I2C_read_mem(b, 0x700, 2, 4 | 2 << 8), 0);
    EXPECT_EQ(Log({"100k W 0x0E"}).size(), 1u) << "index 2 (12500 Hz): the standard timing";
}

TEST_F(I2cIo, BlockWritesGoInChunksOfAHundred)
{
    Modules("slot1 ZFB900");
    std::vector<uint8_t> data(250);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(I2C_write_mem(data.data(), 0x1E0000, 250, 3), 0);
    const auto writes = Log({"W 0x1E"});
    ASSERT_EQ(writes.size(), 3u);
    // {address high, address low, data}: 100, 100 and 50 data bytes.
    auto bytes = [](const std::string& line) { return (line.size() - line.find(": ") - 2 + 1) / 3; };
    EXPECT_EQ(bytes(writes[0]), 102u);
    EXPECT_EQ(bytes(writes[1]), 102u);
    EXPECT_EQ(bytes(writes[2]), 52u);
    EXPECT_NE(writes[1].find(": 00 64 64"), std::string::npos) << writes[1];
    EXPECT_EQ(I2C_write_mem(data.data(), 0x1E0000, 1024, 3), 0);
    EXPECT_EQ(Log({"W 0x1E"}).size(), 3u) << "1024 bytes and more send nothing";
    EXPECT_EQ(I2C_write_mem(data.data(), 0x120000, 10, 3), 1) << "a refused chunk";
}

TEST_F(I2cIo, ByteWritesWaitOutTheWriteCycle)
{
    Modules("slot0 ZOBA00");
    Board_RegWrite(BOARD_DOUT0 + BOARD_PIN_CLEAR, 0x20000);  // write protection released
    const uint8_t data[3] = {1, 2, 3};
    // Writes of type 0 address the device in bits 7-14: 0x5600 is 0xAC's address 0.
    EXPECT_EQ(I2C_write_mem(data, 0x5610, 3, 0), 0);
    EXPECT_EQ(Log({"W 0xAC: 10 01"}).size(), 1u);
    // The device refuses its address twice during each write cycle; the write is repeated.
    EXPECT_EQ(Log({"W 0xAC: 11 02 nak"}).size(), 2u);
    EXPECT_EQ(Log({"W 0xAC: 12 03"}).size(), 3u);
    EXPECT_EQ(Log({"R 0xAC"}).size(), 3u) << "polled until the last write cycle ends";
    uint8_t back[3] = {};
    EXPECT_EQ(I2C_read_mem(back, 0x6610, 3, 0), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t> {1, 2, 3}));
    EXPECT_EQ(I2C_write_mem(data, 0x5610, 0, 0), 0);
}

TEST_F(I2cIo, AByteWriteToNobodyGivesUpAfter1001Attempts)
{
    Modules("");
    const uint8_t data = 7;
    EXPECT_EQ(I2C_write_mem(&data, 0x5610, 1, 0), 2);
    EXPECT_EQ(Log({"W 0xAC"}).size(), 1001u);
}

TEST_F(I2cIo, TemperatureSensorsIn16thsOfADegree)
{
    Modules("slot0 ZIO240");
    In(0, "CJ", "-12.5");
    int16_t v = 0;
    EXPECT_EQ(I2C_read_LM92(0x96, &v), 0);
    EXPECT_EQ(v, -200);
    EXPECT_EQ(I2C_read_LM92(0x9E, &v), 1) << "no such sensor on this module";
}

TEST_F(I2cIo, TheTwelveBitSensorIsSetUpOnce)
{
    Modules("slot0 ZIO240\noption slot0 tmp275");
    In(0, "CJ", "30.0625");
    int16_t v = 0;
    EXPECT_EQ(I2C_read_LM92(0x9E, &v), 0);
    EXPECT_EQ(v, 481);
    EXPECT_EQ(I2C_read_LM92(0x9E, &v), 0);
    EXPECT_EQ(Log({"W 0x9E: 01 60"}).size(), 1u);
    EXPECT_EQ(Log({"W 0x9E: 00"}).size(), 1u);
}

TEST_F(I2cIo, TheFpgaLinkHasNoPort)
{
    Modules("");
    EXPECT_EQ(spi_data_RD_nWR(0x1234, 0x44, 3, 0), 0x1234u);
    EXPECT_EQ(spi_data_RD_nWR(0x55, 0xCB, 1, 1), 0x55u) << "a read returns the value given";
    EXPECT_EQ(Log({"spi ssp0 (no port) write: 02 03 00 44 | 34 12 00"}).size(), 1u);
}

}  // namespace
