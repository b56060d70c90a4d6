// Analog outputs, the base board's PWM and stepper pulse outputs and the counters' preload and
// match values: DAC values per row, shift-chain words, and the register values the pulse logic
// gets (seen in the set's log of the port-less FPGA link).
#include <cstdio>

#include "io_test_util.h"

namespace {

class IoOutputs : public IoTest {
protected:
    // Values written to a logic register (below 0x100), in order, from the link's log lines:
    // "... write: 02 <count> 00 <register> | <value bytes, lowest first>".
    std::vector<uint32_t> Spi(uint8_t reg)
    {
        char head[16];
        std::snprintf(head, sizeof head, " 00 %02x | ", reg);
        std::vector<uint32_t> values;
        for (const std::string& line : Log({"spi", "write: 02", head})) {
            uint32_t v = 0;
            int shift = 0;
            for (size_t i = line.find(" | ") + 3; i + 2 <= line.size(); i += 3, shift += 8)
                v |= static_cast<uint32_t>(std::stoul(line.substr(i, 2), nullptr, 16)) << shift;
            values.push_back(v);
        }
        return values;
    }
    // A 32-bit value into two words of the register block at R(first), low word first.
    static void Dword(uint32_t first_r, uint32_t word, uint32_t v)
    {
        uint8_t* p = PlcReg_Ptr(0x8000 + 16 * (first_r - 1 + word), 32);
        PutLe16(p, static_cast<uint16_t>(v));
        PutLe16(p + 2, static_cast<uint16_t>(v >> 16));
    }
};

TEST_F(IoOutputs, AnalogOutputModuleChannelsByCode)
{
    Modules("slot0 ZOBA00\nslot1 ZAO400");
    Identify();
    Configure(1, Config().codes({0, 1, 2, 9}));
    EXPECT_EQ(Out(1, "AQ4"), "2048") << "a bipolar channel opens at mid-scale";
    WriteAQ(1, {16000, 16000, 0, static_cast<uint16_t>(-16000)});
    EXPECT_EQ(Out(1, "AQ1"), std::to_string((16000 * 0x7FF0) >> 18));
    EXPECT_EQ(Out(1, "AQ2"), std::to_string((16000 * 0x7C7C) >> 18));
    EXPECT_EQ(Out(1, "AQ3"), std::to_string((6400 * 0x7C7C) >> 18)) << "4-20 mA: 0 is 6400 first";
    EXPECT_EQ(Out(1, "AQ4"), std::to_string(((-16000 * 0x7FF0) >> 19) + 0x800));
    WriteAQ(1, {40000, 0, 0, 0});
    EXPECT_EQ(Out(1, "AQ1"), "0") << "below zero saturates at 0";
    WriteAQ(1, {32767, 0, 0, 32767});
    EXPECT_EQ(Out(1, "AQ1"), std::to_string((32767 * 0x7FF0) >> 18));
    EXPECT_EQ(Out(1, "AQ4"), std::to_string(((32767 * 0x7FF0) >> 19) + 0x800));
}

TEST_F(IoOutputs, SlotOneOutputsFromARegisterBlock)
{
    Modules("slot0 ZOBA00\nslot1 ZAO200");
    Identify();
    Configure(1, Config().u16(9, MF_AO_BLOCK).u32(0x74, 0x8000 + 16 * 19));  // R20
    PutLe16(PlcReg_Ptr(0x8000 + 16 * 20, 16), 8000);
    WriteAQ(1, {1, 1});
    EXPECT_EQ(Out(1, "AQ1"), "0");
    EXPECT_EQ(Out(1, "AQ2"), std::to_string((8000 * 0x7FF0) >> 18));
}

TEST_F(IoOutputs, ConverterModuleDacsTakeTwoBytesHighFirst)
{
    Modules("slot0 ZIO240");
    Identify();
    Configure(0, Config().codes({0, 0, 0, 1}));
    std::vector<uint16_t> w(12);
    w[8] = 16000;
    w[9] = 16000;
    WriteAQ(0, w);
    const int a = (16000 * 0x8021) >> 18, b = (16000 * 0x7F4A) >> 18;
    EXPECT_EQ(Out(0, "AQ1"), std::to_string(a));
    EXPECT_EQ(Out(0, "AQ2"), std::to_string(b));
    char line[40];
    std::snprintf(line, sizeof line, "W 0x98: %02x %02x", a >> 8, a & 0xFF);
    EXPECT_EQ(Log({line}).size(), 1u);
}

TEST_F(IoOutputs, OwnBoardDacsOnTheShiftChain)
{
    Modules("slot0 ZOBC00");
    Identify();
    Configure(0, Config());
    WriteAQ(0, {0, 1000, 32767, 20000});
    EXPECT_EQ(Out(0, "AQ2"), std::to_string((1000 * 0x7FFF) >> 18));
    EXPECT_EQ(Out(0, "AQ3"), "4095");
    char line[32];
    std::snprintf(line, sizeof line, "chain 1: 0x%04X", ((20000 * 0x7FFF) >> 18) + 0x1000 + 3 * 0x4000);
    EXPECT_EQ(Log({line}).size(), 1u);
}

TEST_F(IoOutputs, FormEOutputsCarryTheirRange)
{
    Modules("slot0 ZOBE00");
    Identify();
    Configure(0, Config().u16(0x78, 0).u16(0x7A, 1));
    WriteAQ(0, {16000, 16000});
    EXPECT_EQ(Out(0, "AQ1RANGE"), "V");
    EXPECT_EQ(Out(0, "AQ2RANGE"), "mA");
    EXPECT_EQ(Out(0, "AQ1"), std::to_string((16000 * 0x7FFF) >> 18));
    EXPECT_EQ(Out(0, "AQ2"), std::to_string((16000 * 0x7FFF) >> 18));
}

TEST_F(IoOutputs, FormBOutputsAreRawBoardCommands)
{
    Modules("slot0 ZOBB00");
    Identify();
    Configure(0, Config().u16(0x7C + 2, 10));
    std::vector<uint16_t> w(12);
    w[8] = 1234;
    w[9] = 999;
    w[10] = 4321;
    WriteAQ(0, w);
    EXPECT_EQ(Out(0, "AQ1"), "1234");
    EXPECT_EQ(Out(0, "AQ2"), "0") << "range 10: the channel is skipped";
    EXPECT_EQ(Out(0, "AQ3"), "4321");
}

TEST_F(IoOutputs, PwmPeriodAndDutyCounts)
{
    Modules("slot0 ZIO220");
    Identify();
    Configure(0, Config().u16(9, MF_PWM_A).u32(0x6C, 0x8000));  // pulse block at R1
    ClearLog();  // configure cleared the logic's registers
    Dword(1, 0, 16000);
    Dword(1, 2, 1000);
    WriteDQ(0, {0, 0, 0, 0});
    WriteAQ(0, {});
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x44), (std::vector<uint32_t> {4999}));
    EXPECT_EQ(Spi(0x48), (std::vector<uint32_t> {9999})) << "written once: unchanged values are not sent";
    // A duty above full scale counts the whole period, never past it.
    Dword(1, 0, 40000);
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x44).back(), 9999u);
    Dword(1, 2, 0);
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x48).back(), 0u) << "frequency 0: period 0";
}

TEST_F(IoOutputs, StepperRamps)
{
    Modules("slot0 ZIO220");
    Identify();
    Configure(0, Config().u16(9, MF_STEP_B).u32(0x6C, 0x8000));
    ClearLog();  // configure cleared the logic's registers
    // Output B: start 1000 Hz, run 2000 Hz, 100 acceleration, 500 run, 50 deceleration pulses.
    for (auto [word, v] : {std::pair {10u, 1000u}, {12u, 2000u}, {14u, 100u}, {16u, 500u}, {18u, 50u}})
        Dword(1, word, v);
    WriteDQ(0, {0, 0, 0, 0});
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x8C), (std::vector<uint32_t> {100}));
    EXPECT_EQ(Spi(0x90), (std::vector<uint32_t> {500}));
    EXPECT_EQ(Spi(0x94), (std::vector<uint32_t> {50}));
    EXPECT_EQ(Spi(0x98), (std::vector<uint32_t> {0xFFFF})) << "D = 5000 is a multiple of 100";
    EXPECT_EQ(Spi(0x9C), (std::vector<uint32_t> {49}));
    EXPECT_EQ(Spi(0xA0), (std::vector<uint32_t> {99}));
    EXPECT_EQ(Spi(0x88), (std::vector<uint32_t> {4999}));
    EXPECT_EQ(Spi(0x84), (std::vector<uint32_t> {9999}));
    // More pulses than the period difference: D = 910 against N = 2000.
    Dword(1, 12, 1100);
    Dword(1, 14, 2000);
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x9C).back(), 1u);
    EXPECT_EQ(Spi(0x98).back(), 10u) << "2000 / (2000 mod 910) - 1";
    // Start not below run frequency: no ramp.
    Dword(1, 10, 3000);
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x9C).back(), 0u);
    EXPECT_EQ(Spi(0x98).back(), 0u);
    EXPECT_EQ(Spi(0xA0).back(), 0u);
}

TEST_F(IoOutputs, PulseOutputsFollowTheirStopValuesAfterAStop)
{
    Modules("slot0 ZIO220");
    Identify();
    // PWM stop mask bit 0: output A's duty from PWM stop value 0 (8000) until outputs run again.
    Configure(0, Config().u16(9, MF_PWM_A).u32(0x6C, 0x8000).u8(0x24, 1).u32(0x28, 8000));
    Dword(1, 0, 16000);
    Dword(1, 2, 1000);
    WriteDQ(0, {0, 0, 0, 0});
    WriteAQ(0, {});
    Send(IO_STOP, 0);
    EXPECT_EQ(Spi(0x44).back(), 2499u);
    WriteDQ(0, {0, 0, 0, 0});
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0x44).back(), 4999u);
}

TEST_F(IoOutputs, CounterPresetsOnChangeAndAfterAStop)
{
    Modules("slot0 ZIO220");
    Identify();
    Configure(0, Config().u16(9, 0x0001).u32(0x68, 0x8000));
    ClearLog();  // configure cleared the logic's registers
    Dword(1, 0, 5);
    Dword(1, 2, 100);
    Dword(1, 4, 200);
    WriteAQ(0, {});
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0xCC), (std::vector<uint32_t> {5}));
    EXPECT_EQ(Spi(0xD0), (std::vector<uint32_t> {100}));
    EXPECT_EQ(Spi(0xD4), (std::vector<uint32_t> {200}));
    Send(IO_STOP, 0);
    WriteAQ(0, {});
    EXPECT_EQ(Spi(0xCC).size(), 2u) << "the stop forgot what was written";
}

}  // namespace
