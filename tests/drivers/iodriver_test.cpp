// Discrete I/O of the local driver against the simulated modules: what each row delivers as
// input bytes and drives as outputs, inverted logic, termination relays, stop states, counter
// bits, the form-B board's set-up, the fieldbus slave's mailbox and generic modules.
#include "io_test_util.h"

namespace {

using IoDiscrete = IoTest;

// Narrows each int to uint8_t so expected input images can be written as int literals; a value
// above 255 would wrap.
std::vector<uint8_t> Bytes(std::initializer_list<int> v)
{
    std::vector<uint8_t> b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

TEST_F(IoDiscrete, FormBInputsAndOutputsGoThroughBoardCommands)
{
    Modules("slot0 ZOBB00");
    Identify();
    Configure(0, Config());
    In(0, "I1", "1");
    In(0, "I3", "1");
    In(0, "I12", "1");
    // I1 and I3 are bits 0 and 2 of the first byte (0x05), and I12 is bit 3 of the second (0x08);
    // the last two bytes keep 0xAA, the same pattern a module that stops answering leaves below.
    EXPECT_EQ(ReadDI(0, 4), Bytes({0x05, 0x08, 0xAA, 0xAA}));
    // Byte 0 bits 0 and 7 are Q1 and Q8, and byte 1 bit 6 is Q15; the board command carries both
    // bytes unchanged after its 0x40 command byte.
    WriteDQ(0, {0x81, 0x40, 0, 0});
    EXPECT_EQ(Out(0, "Q1"), "1");
    EXPECT_EQ(Out(0, "Q8"), "1");
    EXPECT_EQ(Out(0, "Q15"), "1");
    EXPECT_EQ(Out(0, "Q2"), "0");
    EXPECT_EQ(Log({"W 0x40: 40 81 40"}).size(), 1u);
}

TEST_F(IoDiscrete, InvertedLogicComplementsInputsAndSetsThePolarityLine)
{
    Modules("slot0 ZOBB00");
    Identify();
    Configure(0, Config().u16(9, MF_INVERT));
    In(0, "I1", "1");
    // Form B clears the high nibble of the complemented second byte.
    EXPECT_EQ(ReadDI(0, 2), Bytes({0xFE, 0x0F}));
    EXPECT_EQ(Out(0, "OPTIONS"), "0x03") << "option byte 1 plus 2 for inverted logic";

    // Form A inverts through its INVERT line instead of an option byte: I2 reads 0x02,
    // complemented to 0xFD.
    Modules("slot0 ZOBA00");
    Identify();
    Configure(0, Config().u16(9, MF_INVERT));
    EXPECT_EQ(Out(0, "INVERT"), "1");
    In(0, "I2", "1");
    EXPECT_EQ(ReadDI(0, 1), Bytes({0xFD}));
}

TEST_F(IoDiscrete, FormBSetUp)
{
    Modules("slot0 ZOBB00");
    Identify();
    // Codes with gains in their high bytes, range 10 switches output 4 off, option bit 0.
    Configure(0, Config().u16(0, 0x0301).u16(2, 0x0402).u16(4, 10).u16(0x78, 0x0A05).u16(0x7E, 10).u16(0x86, 1));
    EXPECT_EQ(Out(0, "CH1"), "1 gain 3");
    EXPECT_EQ(Out(0, "CH5"), "5 gain 10");
    // 0x3B has only bit 2 clear, for channel 3, and 0x0D has only bit 1 clear, for range 2.
    EXPECT_EQ(Out(0, "ENABLE"), "0x3B 0x0D") << "channel 3 (code 10) and range 2 (10) disabled";
    EXPECT_EQ(Out(0, "OPTIONS"), "0x09");
    EXPECT_EQ(Log({"W 0x4C: fb ff"}).size(), 1u) << "reset, then released";
    EXPECT_EQ(tbl[0].identity, 0x2201);
}

TEST_F(IoDiscrete, AFormBBoardThatNeverGetsReadyIsWaitedForAHundredTicks)
{
    Modules("slot0 ZOBB00\nfault slot0 not-ready");
    Identify();
    // The wait is measured in 100,000 ns ticks of the fake clock; each clock read advances 10,000
    // ns, so ten polls make one tick.
    const uint64_t before = FakeClock::ns;
    // The readiness wait looks at the time base; let it run while the driver polls.
    Board_SetClock([] { return FakeClock::ns += 10'000; });
    Configure(0, Config());
    // Puts back the plain fake clock so later reads no longer advance time.
    Board_SetClock(FakeClock::Now);
    // 100 to 199 ticks: the wait gave up after at least a hundred ticks and not much more.
    EXPECT_GE((FakeClock::ns - before) / 100'000, 100u);
    EXPECT_LT((FakeClock::ns - before) / 100'000, 200u);
}

TEST_F(IoDiscrete, FormBDiagnosticRegister)
{
    Modules("slot0 ZOBB00");
    Identify();
    In(0, "DIAG2", "0x1234");
    // Register addresses step by 16 per register, so R100 is 0x8000 + 16 * 99, and the pointer
    // spans R100 through R109.
    Configure(0, Config().u32(0x8C, 0x8000 + 16 * 99));  // R100
    uint8_t* r = PlcReg_Ptr(0x8000 + 16 * 99, 16 * 10);
    EXPECT_EQ(GetLe16(r + 2), 0x2201) << "identity word after the register";
    EXPECT_EQ(GetLe16(r + 4), 0x1234) << "command 0x12's word after that";
    // Request bits 0 and 6 read diagnostics 0x13 and 0x1A into words 3 and 9.
    PutLe16(r, 0x41);
    In(0, "DIAG3", "77");
    In(0, "DIAG10", "99");
    // Reading the analog inputs is what services the request word written above.
    ReadAI(0, 12);
    EXPECT_EQ(GetLe16(r + 6), 77);
    EXPECT_EQ(GetLe16(r + 18), 99);
}

TEST_F(IoDiscrete, FormAMapsInputsAndFourOutputs)
{
    Modules("slot0 ZOBA00");
    Identify();
    Configure(0, Config());
    In(0, "I8", "1");
    In(0, "I16", "1");
    // I8 and I16 are each bit 7 of their byte.
    EXPECT_EQ(ReadDI(0, 2), Bytes({0x80, 0x80}));
    // 0x0A sets bits 1 and 3, which are Q2 and Q4.
    WriteDQ(0, {0x0A, 0});
    EXPECT_EQ(Out(0, "Q2"), "1");
    EXPECT_EQ(Out(0, "Q4"), "1");
    EXPECT_EQ(Out(0, "Q1"), "0");
    EXPECT_EQ(Out(0, "WP"), "1") << "the write-protect line stays high";
}

TEST_F(IoDiscrete, FormCTerminationRelays)
{
    Modules("slot0 ZOBC00");
    Identify();
    Configure(0, Config());
    In(0, "I2", "1");
    EXPECT_EQ(ReadDI(0, 2), Bytes({0x02, 0x00}));
    // 0x10 switches port 1's relay on and 0x20 off; 0x40 and 0x80 do the same for port 2, as the
    // expectations below show.
    IoTermSet(0x10);
    EXPECT_EQ(Log({"W 0x4C: bf"}).size(), 1u) << "port 1's on coil: the complement of 0x40";
    EXPECT_EQ(Out(0, "TERM1"), "1");
    IoTermSet(0x00);
    IoTermSet(0x80);
    EXPECT_EQ(Out(0, "TERM2"), "0");
    IoTermSet(0x40);
    EXPECT_EQ(Out(0, "TERM2"), "1");
    IoTermSet(0x20);
    EXPECT_EQ(Out(0, "TERM1"), "0");
    WriteDQ(0, {0x05});
    EXPECT_EQ(Out(0, "Q1"), "1");
    EXPECT_EQ(Out(0, "Q3"), "1");
}

TEST_F(IoDiscrete, FormDFourteenInputsAndTenOutputs)
{
    Modules("slot0 ZOBD00");
    Identify();
    Configure(0, Config());
    EXPECT_EQ(Log({"W 0x4C: fe 7f"}).size(), 1u);
    for (const char* p : {"I1", "I7", "I8", "I9", "I14"})
        In(0, p, "1");
    // I1, I7 and I8 give 0xC1; I9 and I14 are bits 0 and 5 of the second byte, giving 0x21.
    EXPECT_EQ(ReadDI(0, 2), Bytes({0xC1, 0x21}));
    // Byte 1 bit 1 is Q10, so Q9 stays off.
    WriteDQ(0, {0x81, 0x02});
    EXPECT_EQ(Out(0, "Q1"), "1");
    EXPECT_EQ(Out(0, "Q8"), "1");
    EXPECT_EQ(Out(0, "Q10"), "1");
    EXPECT_EQ(Out(0, "Q9"), "0");
    IoTermSet(0x10);
    EXPECT_EQ(Out(0, "TERM1"), "1");
}

TEST_F(IoDiscrete, FormEKeepsTheLinesItDoesNotSet)
{
    Modules("slot0 ZOBE00");
    Identify();
    Configure(0, Config().codes({0, 1, 0, 1}));
    EXPECT_EQ(Log({"W 0x4C: fe 0b"}).size(), 1u) << "bits 1 and 3 for the channels of code 0";
    In(0, "I3", "1");
    In(0, "I8", "1");
    // I3 and I8 are bits 2 and 7 of the first byte, 0x84; nothing is set in the second.
    EXPECT_EQ(ReadDI(0, 2), Bytes({0x84, 0x00}));
    IoTermSet(0x10);
    IoTermSet(0x00);
    WriteDQ(0, {0x01});
    // The second byte goes on from the last one written: coils released, bits 1-2 set.
    const auto writes = Log({"W 0x40"});
    ASSERT_FALSE(writes.empty());
    // Only the last write is checked, since it carries both the output byte and the relay bits
    // left by the two IoTermSet calls.
    EXPECT_NE(writes.back().find(": fe a7"), std::string::npos) << writes.back();
    EXPECT_EQ(Out(0, "TERM1"), "1");
}

TEST_F(IoDiscrete, SlotZeroModulesWithCounters)
{
    Modules("slot0 ZIO230");
    Identify();
    Configure(0, Config());
    for (const char* p : {"I2", "I13", "I17", "I24", "I32"})
        In(0, p, "1");
    // b1: counter bits low, I13-I16 high; b2: I17-I20 then I21-I24; b3: bit 7 from I32's line.
    EXPECT_EQ(ReadDI(0, 4), Bytes({0x02, 0x10, 0x81, 0x80}));
    // 0x05 drives Q1 and Q3; 0x80 in byte 1 drives Q16.
    WriteDQ(0, {0x05, 0x80, 0, 0});
    EXPECT_EQ(Out(0, "Q3"), "1");
    EXPECT_EQ(Out(0, "Q16"), "1");
    EXPECT_EQ(Out(0, "Q4"), "0");
}

TEST_F(IoDiscrete, PlainPulseOutputsAreWrittenOnlyWhenTheyChange)
{
    Modules("slot0 ZIO220");
    Identify();
    Configure(0, Config());
    ClearLog();
    WriteDQ(0, {0x01, 0, 0, 0});
    // The repeated image changes nothing, so it must add no write.
    WriteDQ(0, {0x01, 0, 0, 0});
    // Only bit 1 is new, so only register 0x80 is written.
    WriteDQ(0, {0x03, 0, 0, 0});
    EXPECT_EQ(Log({"spi", "00 40 | 01"}).size(), 1u);
    EXPECT_EQ(Log({"spi", "00 80 | 01"}).size(), 1u);
    EXPECT_EQ(Log({"spi", "| 00"}).size(), 0u) << "the logic starts with both outputs off";
}

TEST_F(IoDiscrete, RowOneDrivesSevenOutputsAndTheEepromProtection)
{
    Modules("slot0 ZIO210");
    Identify();
    Configure(0, Config());
    // 0x41 sets bits 0 and 6, Q1 and Q7; the outputs leave the protection line high.
    WriteDQ(0, {0x41, 0, 0, 0});
    EXPECT_EQ(Out(0, "Q1"), "1");
    EXPECT_EQ(Out(0, "Q7"), "1");
    EXPECT_EQ(Out(0, "WP"), "1");
    // io_q_put on the slot drives the write-protect line low.
    io_q_put(0, 1);
    EXPECT_EQ(Out(0, "WP"), "0");
}

TEST_F(IoDiscrete, ProtectionModuleInputsAndOutputs)
{
    Modules("slot0 ZAP700");
    Identify();
    Configure(0, Config());
    In(0, "I4", "1");
    // I4 is bit 3, 0x08; the output image 0x09 below drives Q1 and Q4.
    EXPECT_EQ(ReadDI(0, 1), Bytes({0x08}));
    WriteDQ(0, {0x09});
    EXPECT_EQ(Out(0, "Q1"), "1");
    EXPECT_EQ(Out(0, "Q4"), "1");
    EXPECT_EQ(Out(0, "Q2"), "0");
}

TEST_F(IoDiscrete, AModuleThatStopsAnsweringLeavesTheInputsAsTheyWere)
{
    for (const char* module : {"ZAP700", "ZOBB00", "ZIO230"}) {
        Modules(std::string("slot0 ") + module);
        Identify();
        Configure(0, Config());
        // With present at 0 the module no longer answers, and each form must leave the 0xAA buffer
        // as it was.
        In(0, "present", "0");
        EXPECT_EQ(ReadDI(0, 2), Bytes({0xAA, 0xAA})) << module;
    }
}

TEST_F(IoDiscrete, StopTakesTheStopStatesAndValues)
{
    Modules("slot0 ZOBA00");
    Identify();
    // Outputs 1 and 2 stop at 0 and 1; analog outputs: channel 0 to its stop value, the others
    // keep their last value.
    Configure(0, Config().u16(0x20, 0x0003).u16(0x22, 0x0002).u8(0x40, 1).u16(0x44, 1000));
    WriteDQ(0, {0x0D});
    WriteAQ(0, {500, 600, 700, 800});
    Send(IO_STOP, 0);
    EXPECT_EQ(Out(0, "Q1"), "0");
    EXPECT_EQ(Out(0, "Q2"), "1");
    EXPECT_EQ(Out(0, "Q3"), "1");
    EXPECT_EQ(Out(0, "AQ1"), std::to_string(1000 * 0x7FFF >> 18));
    EXPECT_EQ(Out(0, "AQ2"), std::to_string(600 * 0x7FFF >> 18));
}

TEST_F(IoDiscrete, CounterBitsOnlyForEnabledCounters)
{
    Modules("slot0 ZIO210");
    Identify();
    const uint32_t block = 0x3800;  // M1
    // Counter word 0x0002 enables counter 2 only, with its bits in the block at M1.
    Configure(0, Config().u16(9, 0x0002).u32(0x5C, block));
    uint8_t* m = PlcReg_Ptr(block, 16);
    m[0] = 0xFF;
    m[1] = 0xFF;
    ReadDI(0, 2);
    // The logic has no port here: counter 2's bits read 0; counter 1's stay untouched.
    EXPECT_EQ(m[0], 0x0F);
    EXPECT_EQ(m[1], 0xFF);
}

// ---- fieldbus slave ----

TEST_F(IoDiscrete, FieldbusSlaveStartsAndExchangesThroughItsMailbox)
{
    Modules("slot0 ZOBA00\nslot1 ZFB900");
    Identify();
    // Node 12, 16 DI bits to I1, 16 DO bits from Q1, 2 AI words, 2 AO words; mailbox status to
    // R10, firmware to R11.
    std::vector<uint8_t> data(44);
    // Eleven little-endian 32-bit fields: node, then address and size for DI, DO, AI and AO, then
    // the status and firmware registers.
    const uint32_t fields[11] = {12, 0x2000, 16, 0x2800, 16, 0x4000, 2, 0x6000, 2, 0x8000 + 16 * 9, 0x8000 + 16 * 10};
    for (int i = 0; i < 11; ++i)
        PutLe32(&data[4 * i], fields[i]);
    IoSlotConfig c = Configure(1, data);
    EXPECT_EQ(c.di, 16);
    EXPECT_EQ(c.aq, 2);
    Send(IO_START, 1);
    EXPECT_EQ(Out(1, "RUN"), "1");
    EXPECT_EQ(Out(1, "NODE"), "12");
    EXPECT_EQ(Out(1, "NODESET"), "1");
    // 16 bits make 2 bytes and 2 words make 2 words, so all four sizes read 2.
    EXPECT_EQ(Out(1, "SIZES"), "2 2 2 2");
    EXPECT_EQ(GetLe16(PlcReg_Ptr(0x8000 + 16 * 10, 16)), 0x0102) << "firmware word";
    In(1, "I9", "1");
    In(1, "AI2", "-5");
    In(1, "MBSTATUS", "0x55");
    uint8_t di[2] = {};
    // Offset 0x80 is where slot 1's inputs start; I9 is bit 0 of the second byte.
    IoGetIs(di, 1, 0x80, 16);
    EXPECT_EQ(di[1], 0x01);
    EXPECT_EQ(GetLe16(PlcReg_Ptr(0x8000 + 16 * 9, 16)), 0x55) << "mailbox status word";
    uint16_t ai[2] = {};
    // 2 * ((16 / 8 + 1) / 2 + 8) is 2 * (1 + 8) = 18, the same offset used for the analog outputs
    // below.
    IoGetAIs(reinterpret_cast<uint8_t*>(ai), 1, 2 * ((16 / 8 + 1) / 2 + 8), 2);
    EXPECT_EQ(S16(ai[1]), -5);
    const uint8_t dq[2] = {0x04, 0x00};
    IoPutQs(dq, 1, 0x80, 16);
    EXPECT_EQ(Out(1, "Q3"), "1");
    const uint16_t aq[2] = {321, 0};
    IoPutAQs(reinterpret_cast<const uint8_t*>(aq), 1, 2 * ((16 / 8 + 1) / 2 + 8), 2);
    EXPECT_EQ(Out(1, "AQ1"), "321");
    Send(IO_STOP, 1);
    EXPECT_EQ(Out(1, "RUN"), "0");
    In(1, "I10", "1");
    IoGetIs(di, 1, 0x80, 16);
    // di still holds 0x01 from the earlier read, so I10 set after the stop must not show up as
    // 0x03.
    EXPECT_EQ(di[1], 0x01) << "a stopped slave's data is not taken";
}

// ---- generic modules ----

TEST_F(IoDiscrete, GenericModuleDescribesItselfAndExchangesAtService)
{
    Modules("slot0 ZOBA00\nslot1 ZGN700\noption slot1 di=12 ai=2 do=4 ao=1 speed=7 name=PUMPS");
    Identify();
    IoSlotConfig c = Configure(1, {});
    // The name from the option line is padded to 11 characters, five spaces before and one after.
    EXPECT_EQ(std::string(c.name, 11), "     PUMPS ");
    EXPECT_EQ(c.di, 12);
    EXPECT_EQ(c.ai, 2);
    EXPECT_EQ(c.dq, 4);
    EXPECT_EQ(c.aq, 1);
    In(1, "I1", "1");
    In(1, "I12", "1");
    In(1, "AI2", "4321");
    // Outputs from Q256 on (slot 1), analog outputs from AQ256.
    *PlcReg_Ptr(0x28FF, 1) |= 0x80;
    *PlcReg_Ptr(0x2900 + 2, 1) |= 0x04;
    PutLe16(PlcReg_Ptr(0x6FF0, 16), 777);
    IoService(1);
    EXPECT_TRUE(*PlcReg_Ptr(0x20FF, 1) & 0x80) << "I256 from input 1";
    EXPECT_TRUE(*PlcReg_Ptr(0x210A, 1) & 0x04) << "I267 from input 12";
    EXPECT_EQ(GetLe16(PlcReg_Ptr(0x5000, 16)), 4321) << "AI257 from analog input 2";
    EXPECT_EQ(Out(1, "Q1"), "1");
    EXPECT_EQ(Out(1, "Q4"), "1") << "the outputs move by their own count";
    EXPECT_EQ(Out(1, "AQ1"), "777");
    EXPECT_EQ(Out(1, "RUN"), "1");
    // The 400k timing on the log shows speed index 7 selected the fast bus timing.
    EXPECT_EQ(Log({"400k", "0x0E"}).empty(), false) << "speed index 7: the fast timing";
    Send(IO_STOP, 1);
    EXPECT_EQ(Out(1, "RUN"), "0");
}

TEST_F(IoDiscrete, AGenericModuleWithoutAValidHeaderFails)
{
    Modules("slot0 ZOBA00\nslot1 ZGN600\nfault slot1 bad-header");
    Identify();
    IoSlotConfig c = Configure(1, {});
    EXPECT_EQ(c.status, IO_ST_FAILED);
    EXPECT_EQ(c.ok, 0);
    // Ten reads of the header at 0x0C, then the module is given up as failed.
    EXPECT_EQ(Log({"R 0x0C"}).size(), 10u) << "the header is read a bounded number of times";
    ClearLog();
    IoService(1);
    // A failed generic module is skipped at service and not read again.
    EXPECT_TRUE(Log({"0x0C"}).empty());
}

}  // namespace
