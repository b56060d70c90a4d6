// Module identification and the I/O module API on the simulated module set: every module the
// set offers is identified as its table row, named and counted; unlisted and empty slots, the
// high-speed companion, OEM names, the calibration pass-through's bounds and the option lines.
#include "core/command.h"
#include "io_test_util.h"

namespace {

using IoApi = IoTest;

struct Expect {
    const char* module;
    int slot;
    uint16_t id;
    uint16_t row;
    uint16_t di, dq, ai, aq;
};

const Expect kModules[] = {
    {"ZIO210", 0, 0xA60F, 1, 12, 24, 12, 14},  {"ZIO220", 0, 0xA00F, 2, 32, 24, 12, 14},
    {"ZIO230", 0, 0xA40F, 3, 32, 24, 12, 14},  {"ZIO240", 0, 0xA20F, 4, 32, 24, 12, 14},
    {"ZAP700", 0, 0x7F0E, 7, 4, 4, 5, 0},      {"ZPM500", 0, 0x500F, 16, 20, 8, 28, 28},
    {"ZPM520", 0, 0x520F, 17, 20, 8, 28, 28},  {"ZOBA00", 0, 0x3F0E, 21, 16, 4, 8, 4},
    {"ZOBB00", 0, 0xDF0E, 22, 32, 38, 12, 14}, {"ZOBC00", 0, 0x1F0E, 23, 2, 4, 1, 4},
    {"ZOBD00", 0, 0x5F0E, 24, 14, 10, 0, 0},   {"ZOBE00", 0, 0x9F0E, 25, 8, 8, 4, 2},
    {"ZCM572", 1, 0x720F, 5, 0, 0, 0, 0},      {"ZCM570", 1, 0x700F, 6, 0, 0, 0, 0},
    {"ZCM7F0", 1, 0x7F0F, 8, 0, 0, 0, 0},      {"ZCMBF0", 1, 0xBF0F, 9, 0, 0, 0, 0},
    {"ZCM3F0", 1, 0x3F0F, 10, 0, 0, 0, 0},     {"ZCMDF0", 1, 0xDF0F, 11, 0, 0, 0, 0},
    {"ZCM5F0", 1, 0x5F0F, 12, 0, 0, 0, 0},     {"ZFB900", 1, 0x9F0F, 13, 0, 0, 0, 0},
    {"ZGN700", 1, 0xAE0F, 14, 0, 0, 0, 0},     {"ZGN600", 1, 0xAC0F, 15, 0, 0, 0, 0},
    {"ZAO400", 1, 0x8F0F, 18, 0, 0, 0, 4},     {"ZAO200", 1, 0x0F0F, 19, 0, 0, 0, 2},
    {"ZHS100", 1, 0x1F0F, 20, 0, 0, 0, 0},     {"ZCMEF0", 1, 0xEF0F, 26, 0, 0, 0, 0},
    {"ZCMEE0", 1, 0xEE0F, 27, 0, 0, 0, 0},     {"ZCM6F0", 1, 0x6F0F, 28, 0, 0, 0, 0},
    {"ZCM6E0", 1, 0x6E0F, 29, 0, 0, 0, 0},     {"ZCMAF0", 1, 0xAF0F, 30, 0, 0, 0, 0},
};

class IoIdentify : public IoTest, public ::testing::WithParamInterface<Expect> {};

TEST_P(IoIdentify, TheModuleIsFoundAsItsRow)
{
    const Expect& e = GetParam();
    // Slot 0 holds the controller's own board when another module sits in slot 1: with slot 0
    // empty its scan list would find the EEPROMs of slot-1 modules on the shared bus.
    Modules("slot" + std::to_string(e.slot) + " " + e.module + (e.slot == 1 ? "\nslot0 ZOBA00" : ""));
    EXPECT_EQ(Identify(), 0);
    EXPECT_EQ(ids[e.slot], e.id);
    EXPECT_EQ(ids[1 - e.slot], e.slot == 1 ? 0x3F0E : IO_EMPTY);
    EXPECT_EQ(ids[2], IO_ETHERNET);
    EXPECT_EQ(tbl[e.slot].row, e.row);
    EXPECT_EQ(slotinfo[e.slot].id, e.id);
    EXPECT_EQ(slotinfo[e.slot].cls, io_ident[e.row].cls);
    IoSlotConfig c {};
    IoQuery(&c, e.slot);
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.ok, 1);
    const std::string name(c.name, 11);
    if (e.row != 14 && e.row != 15) {
        EXPECT_EQ(name, std::string("     ") + e.module);
    }
    EXPECT_EQ(c.di, e.di);
    EXPECT_EQ(c.dq, e.dq);
    EXPECT_EQ(c.ai, e.ai);
    EXPECT_EQ(c.aq, e.aq);
    // Slot-0 ids end in 0x0E when the identity expander answered, 0x0F from the scan list.
    if (e.slot == 0) {
        EXPECT_EQ(e.id & 0xFF, Log({"Q 0x4C: ack"}).empty() ? 0x0F : 0x0E);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryModule, IoIdentify, ::testing::ValuesIn(kModules),
                         [](const auto& info) { return std::string(info.param.module); });

// An analog output module's calibration EEPROM answers at 0xA4 on the shared bus, which slot
// 0's scan list probes before 0xA2, 0x50 and 0x52: every slot-0 module is still itself beside
// one, and slot 0 is asked further only in that case.
TEST_F(IoApi, SlotZeroBesideAnAnalogOutputModuleIsItself)
{
    for (const char* aq : {"ZAO400", "ZAO200"}) {
        for (const Expect& e : kModules) {
            if (e.slot != 0)
                continue;
            SCOPED_TRACE(std::string(e.module) + " + " + aq);
            Modules(std::string("slot0 ") + e.module + "\nslot1 " + aq);
            ClearLog();
            EXPECT_EQ(Identify(), 0);
            EXPECT_EQ(ids[0], e.id);
            EXPECT_EQ(tbl[0].row, e.row);
            EXPECT_EQ(ids[1], aq[3] == '4' ? 0x8F0F : 0x0F0F);
            // Modules found before 0xA4 leave the bus sequence as it was.
            if (e.id != 0xA40F && e.id != 0xA20F && e.id != 0x500F && e.id != 0x520F) {
                EXPECT_TRUE(Log({"Q 0xA2"}).empty());
            }
        }
        // An empty slot 0 cannot be told from a module at 0xA4.
        Modules(std::string("slot1 ") + aq);
        Identify();
        EXPECT_EQ(ids[0], 0xA40F);
    }
    // Beside any other slot-1 module the scan list stops at its first answer.
    Modules("slot0 ZPM500\nslot1 ZCM572");
    Identify();
    EXPECT_EQ(ids[0], 0x500F);
    Modules("slot0 ZIO230\nslot1 ZCM572");
    ClearLog();
    Identify();
    EXPECT_EQ(ids[0], 0xA40F);
    EXPECT_TRUE(Log({"Q 0xA2"}).empty());
}

TEST_F(IoApi, EmptySlotsAreNotUnlisted)
{
    Modules("");
    EXPECT_EQ(Identify(), 0);
    EXPECT_EQ(ids[0], IO_EMPTY);
    EXPECT_EQ(ids[1], IO_EMPTY);
    EXPECT_EQ(slotinfo[0].cls, 255);
    IoSlotConfig c {};
    IoQuery(&c, 0);
    EXPECT_EQ(c.status, IO_ST_NO_MODULE);
    EXPECT_EQ(c.ok, 0);
    EXPECT_EQ(Cal(0, {0}), (std::vector<uint8_t> {0x40}));
}

TEST_F(IoApi, AModuleAtTheGenericIdAddressIsUnlisted)
{
    Modules("slot0 UNLISTED\nslot1 UNLISTED");
    EXPECT_EQ(Identify(), 3);
    EXPECT_EQ(ids[0], 0x080F);
    EXPECT_EQ(ids[1], 0x0A0F);
    EXPECT_EQ(tbl[0].row, ROW_NONE);
    EXPECT_EQ(slotinfo[1].cls, 255);
    EXPECT_EQ(Cal(1, {0}), (std::vector<uint8_t> {0x40}));
    Send(IO_GET_DI, 0);
    EXPECT_EQ(last_status, IO_ST_NO_MODULE);
}

TEST_F(IoApi, TheCompanionModuleWidensRowOne)
{
    Modules("slot0 ZIO210\nslot1 ZHS100");
    EXPECT_EQ(Identify(), 0);
    EXPECT_EQ(HsioModulePresent, 1);
    IoSlotConfig c {};
    IoQuery(&c, 0);
    EXPECT_EQ(c.di, 32);
    EXPECT_EQ(c.dq, 32);
    EXPECT_EQ(c.ai, 12);
    EXPECT_EQ(c.aq, 14);
}

TEST_F(IoApi, Id0xAE0FIsAlwaysTheGenericModule)
{
    Modules("");
    const uint16_t both[2] = {IO_EMPTY, 0xAE0F};
    EXPECT_EQ(IoInit(both, 3), 0);
    EXPECT_EQ(tbl[1].row, 14);
}

TEST_F(IoApi, OemBuildsShowTheAliasNames)
{
    Modules("slot0 ZOBB00");
    Identify();
    crc_header[3] = 0x80;
    IoSlotConfig c {};
    IoQuery(&c, 0);
    EXPECT_EQ(std::string(c.name, 11), "     XOBB00");
    EXPECT_EQ(c.dq, 38);
}

TEST_F(IoApi, TheThirdSlotIsTheEthernetOption)
{
    Modules("");
    IoSlotConfig c {};
    const uint8_t data[8] = {};
    c.config = data;
    c.config_size = sizeof data;
    EXPECT_EQ(IoCfg(&c, 2), 0);
    EXPECT_EQ(std::string(c.name, 11), "     RJM520");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.ok, 1);
}

TEST_F(IoApi, CalibrationRequestsAreBounded)
{
    Modules("slot0 ZOBA00");
    Identify();
    // Slot 2 gives its data back; a slot above 2 and an empty one answer 0x40.
    EXPECT_EQ(Cal(2, {7, 8, 9}), (std::vector<uint8_t> {7, 8, 9}));
    EXPECT_EQ(Cal(3, {0}), (std::vector<uint8_t> {0x40}));
    EXPECT_EQ(Cal(1, {0}), (std::vector<uint8_t> {0x40}));
    // No calibration data, or more than its 64-byte buffer: not served.
    uint8_t buf[256] = {2, 1, 0};
    IoCal(buf);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], IO_ST_NOT_SERVED);
    std::memset(buf, 0xEE, sizeof buf);
    buf[0] = 67;
    buf[1] = 1;
    buf[2] = 0;
    IoCal(buf);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[1], IO_ST_NOT_SERVED);
    EXPECT_EQ(Cal(0, std::vector<uint8_t>(64, 99)).size(), 64u) << "64 data bytes still fit";
}

TEST_F(IoApi, MessagesForOtherSlotsAndOpcodes)
{
    Modules("slot0 ZOBA00");
    Identify();
    Send(IO_RESERVED, 0);
    EXPECT_EQ(last_status, IO_ST_NOT_SERVED);
    Send(15, 0);
    EXPECT_EQ(last_status, IO_ST_NOT_SERVED);
    Send(IO_GET_DI, 2);
    EXPECT_EQ(last_status, IO_ST_BAD_SLOT);
    Send(IO_NONE, 0);
    EXPECT_EQ(last_status, IO_ST_DONE);
    ClearLog();
    uint8_t q[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    IoPutQs(q, 2, 0, 32);
    EXPECT_TRUE(Log({"i2c"}).empty()) << "slot 2 is not the driver's";
}

TEST_F(IoApi, SmallHelpers)
{
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(strmcpy(out, "abcdef", 3), out + 4) << "after the terminating NUL it wrote";
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(strmcpy(out, "ab", 6), out + 3);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(get_ident(0xDF0E), 0xF3);
    EXPECT_EQ(get_ident(0x1234), -1);
}

// ---- control lines of communication options ----

class IoLines : public IoTest {
protected:
    uint8_t Ctrl() { return static_cast<uint8_t>(std::stoul(Out(1, "CTRL"), nullptr, 16)); }
};

TEST_F(IoLines, PowerAndResetLinesByModuleId)
{
    Modules("slot1 ZCMBF0");
    Identify();
    EXPECT_EQ(IoCommPwr(7, 1), 0);
    EXPECT_EQ(Ctrl() & 0x08, 0) << "power on clears 0x08";
    EXPECT_EQ(IoCommReset(7, 1), 0);
    EXPECT_EQ(Ctrl() & 0x04, 0x04);
    EXPECT_EQ(IoCommPwr(7, 0), 0);
    EXPECT_EQ(Ctrl() & 0x08, 0x08);
    EXPECT_EQ(IoCommShdn(7, 1), 7) << "not a line of this module: the port comes back";
    In(1, "DCD", "1");
    EXPECT_EQ(IoGetDCD(), 1);
    In(1, "DCD", "0");
    EXPECT_EQ(IoGetDCD(), 0);
}

TEST_F(IoLines, TheSecondPowerLineFamily)
{
    Modules("slot1 ZCM6E0");
    Identify();
    EXPECT_EQ(IoCommPwr(0, 1), 0);
    EXPECT_EQ(Ctrl(), 0xFD);
    EXPECT_EQ(IoCommOnOf(0, 0), 0);
    EXPECT_EQ(Ctrl(), 0xF9);
    EXPECT_EQ(IoPutDTR(0, 1), 0);
    EXPECT_EQ(Ctrl(), 0xB9);
}

TEST_F(IoLines, OneByteExpanderOptions)
{
    Modules("slot1 ZCM570");
    Identify();
    EXPECT_EQ(IoCommReset(0, 1), 0);
    EXPECT_EQ(Ctrl() & 0x40, 0x40);
    EXPECT_EQ(IoCommReset(0, 0), 0);
    EXPECT_EQ(Ctrl() & 0x40, 0);
    EXPECT_EQ(Log({"100k W 0x70"}).size(), 2u);
    In(1, "DCD", "1");
    EXPECT_EQ(IoGetDCD(), 1);
}

TEST_F(IoLines, LinesOfAnAbsentOptionAreLeftAlone)
{
    Modules("slot1 ZAO400");
    Identify();
    ClearLog();
    EXPECT_EQ(IoCommPwr(3, 1), 3);
    EXPECT_EQ(IoCommReset(3, 1), 3);
    EXPECT_EQ(IoGetDCD(), 0);
    EXPECT_TRUE(Log({"i2c"}).empty());
}

TEST_F(IoLines, AFailedLineReadWritesNothing)
{
    Modules("slot1 ZCMBF0");
    Identify();
    In(1, "present", "0");
    ClearLog();
    EXPECT_EQ(IoCommPwr(0, 1), 1);
    EXPECT_TRUE(Log({"W 0x4E"}).empty());
}

}  // namespace
