// The user-port blocks hand the services database offsets; the resolver they install turns an
// offset back into memory only when the whole span lies in one variable segment of the loaded
// application.
#include <cstdint>
#include <string>
#include <vector>

#include "iec/blocks/t5ctlblocks.h"
#include "iec/vm/t5vm.h"
#include "iec_test_util.h"
#include "serial/serial_test_util.h"
#include "drivers/sci.h"
#include "serial/modbus.h"
#include "serial/talk.h"

namespace {

using iectest::App;

constexpr const char* kOpen = R"(
.app OPEN
.function OPENCOMM
.function OPENCOMMREG
.var BOOL on = TRUE
.var DINT port = 1
.var DINT baud
.var DINT parity
.var DINT bits
.var DINT stop
.var DINT flow
.var DINT proto
.var DINT options
.var BOOL opened
.var BOOL reg_on
.var INT cfg[8]
.var INT short[7]
.var BOOL reg_opened
.var BOOL short_opened
.program main
    CUSTOM 1, [on, port, baud, parity, bits, stop, flow, proto, options, opened], 9
    CUSTOM 2, [reg_on, cfg, #8, reg_opened], 3
    CUSTOM 2, [reg_on, short, #7, short_opened], 3
    END
)";

constexpr const char* kPort = R"(
.app PORT
.function SENDCOMM
.var USINT buf[8]
.var INT progress
.program main
    END
)";

TEST(TalkAddress, SpansInsideOneVariableSegmentOnly)
{
    App app(kPort);
    ASSERT_EQ(app.Build(), 0);
    ASSERT_NE(T5TalkAddress, nullptr);
    T5VmDb* db = app.db();
    T5VmDb* saved = pDB;
    const T5DbTable& d8 = db->table[T5SEG_DATA8];
    const uint32_t d8_bytes = d8.rawSize ? d8.rawSize : uint32_t {d8.elemSize} * d8.capacity;
    const T5DbTable& d16 = db->table[T5SEG_DATA16];
    struct Case {
        uint32_t address, bytes;
        bool served;
    } cases[] = {
        {d8.data, 8, true},                     // the array
        {d8.data + d8_bytes - 1, 1, true},      // the segment's last byte
        {d8.data + d8_bytes - 1, 2, false},     // one byte past it
        {d8.data + d8_bytes - 4, 0xFFFFFFFFu, false},  // a length that wraps
        {d16.data, 2, true},
        {db->table[T5SEG_STATUS].data, 4, false},      // the runtime's own records
        {0xFFFFFFF0u, 4, false},
    };
    pDB = db;
    for (const Case& c : cases) {
        uint8_t* p = T5TalkAddress(c.address, c.bytes);
        EXPECT_EQ(p != nullptr, c.served) << c.address << " " << c.bytes;
        if (p) {
            EXPECT_EQ(p, T5_DbBytes(db) + c.address);
        }
    }
    pDB = nullptr;
    EXPECT_EQ(T5TalkAddress(d8.data, 1), nullptr);  // no application
    pDB = saved;
}

// OPENCOMM turns rates, bit counts and stop bits into the port's codes; anything it does not
// know passes as a code of its own (its low byte), so an application may give codes directly.
TEST(OpenComm, TranslatesTheSettingsIntoThePortMode)
{
    App app(kOpen);
    ASSERT_EQ(app.Build(), 0);
    struct Case {
        int32_t port, baud, parity, bits, stop, flow, proto, options;
        uint8_t mode[6];
    } cases[] = {
        {1, 9600, 0, 8, 1, 0, 3, 0, {5, 0, 3, 0, 0, 0x03}},
        {0, 300, 1, 7, 2, 1, 4, 0, {0, 1, 2, 1, 1, 0x04}},
        {1, 115200, 2, 8, 1, 0, 2, 5, {9, 2, 3, 0, 0, 0x52}},
        {1, 14400, 0, 8, 1, 0, 3, 0, {10, 0, 3, 0, 0, 0x03}},
        {1, 28800, 0, 8, 1, 0, 3, 0, {11, 0, 3, 0, 0, 0x03}},
        {1, 10400, 0, 8, 1, 0, 3, 0, {12, 0, 3, 0, 0, 0x03}},
        {1, 57600, 0, 8, 1, 0, 3, 0, {8, 0, 3, 0, 0, 0x03}},
        // Codes given directly, and values it does not know taken by their low byte.
        {1, 7, 0, 3, 0, 0, 3, 0, {7, 0, 3, 0, 0, 0x03}},
        {1, 19201, 0x102, 2, 1, 0x1FF, 3, 0, {0x01, 0x02, 2, 0, 0xFF, 0x03}},
        {1, 9600, 0, 5, 3, 0, 3, 0, {5, 0, 5, 3, 0, 0x03}},
        // The protocol is its low nibble; the options fill the high one.
        {1, 9600, 0, 8, 1, 0, 0x13, 0xA, {5, 0, 3, 0, 0, 0xA3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "baud " << c.baud << " bits " << c.bits << " stop " << c.stop);
        const int32_t values[] = {c.port, c.baud, c.parity, c.bits, c.stop, c.flow, c.proto, c.options};
        const char* names[] = {"port", "baud", "parity", "bits", "stop", "flow", "proto", "options"};
        for (size_t k = 0; k < std::size(values); ++k)
            app.SetDint(names[k], values[k]);
        app.Cycles(1);
        const TalkOpenRequest& r = talk_open[c.port];
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(std::vector<uint8_t>(r.mode, r.mode + 6), std::vector<uint8_t>(c.mode, c.mode + 6));
        EXPECT_EQ(t5protocol, c.proto & 0x0F);
    }
    // Ports other than the two user ports touch nothing, not even the protocol of Modbus set-up.
    for (int32_t port : {2, 3, -1}) {
        const TalkOpenRequest before[2] = {talk_open[0], talk_open[1]};
        app.SetDint("port", port);
        app.SetDint("proto", 4);
        app.Cycles(1);
        EXPECT_EQ(std::memcmp(before, talk_open, sizeof before), 0) << port;
        EXPECT_EQ(t5protocol, 3);
    }
}

// OPENCOMMREG takes codes as they stand and refuses those out of range with FALSE, the port left
// as it was; an array of fewer than eight elements does nothing at all.
TEST(OpenComm, RegisterFormRefusesCodesOutOfRange)
{
    App app(kOpen);
    ASSERT_EQ(app.Build(), 0);
    Vcomm_Drv[1].OpenMode->protocol = SCI_PROTO_PROGRAM;
    Vcomm_Drv[1].SetIntrcpt(1);
    app.SetDint("port", 5);  // OPENCOMM stays out of the way
    app.SetByte("reg_on", 1);
    auto set = [&](std::initializer_list<int16_t> v) {
        int k = 0;
        for (int16_t x : v)
            app.Set<int16_t>("cfg[" + std::to_string(k++) + "]", T5SEG_DATA16, x);
    };
    struct Case {
        std::initializer_list<int16_t> cfg;
    };
    const Case refused[] = {
        {{2, 5, 0, 3, 0, 0, 2, 0}},   // port
        {{-1, 5, 0, 3, 0, 0, 2, 0}},  // port
        {{1, 13, 0, 3, 0, 0, 2, 0}},  // baud index
        {{1, -1, 0, 3, 0, 0, 2, 0}},  // baud index
        {{1, 5, 0, 1, 0, 0, 2, 0}},   // data-bits code
        {{1, 5, 0, 4, 0, 0, 2, 0}},   // data-bits code
        {{1, 5, 0, 8, 0, 0, 2, 0}},   // bits, not a code
        {{1, 5, 0, 3, 2, 0, 2, 0}},   // stop-bits code
    };
    const uint8_t program[6] = {Vcomm_Drv[1].OpenMode->baud, Vcomm_Drv[1].OpenMode->parity,
                                Vcomm_Drv[1].OpenMode->data_bits, Vcomm_Drv[1].OpenMode->stop_bits,
                                Vcomm_Drv[1].OpenMode->flow, Vcomm_Drv[1].OpenMode->protocol};
    for (const Case& c : refused) {
        set(c.cfg);
        app.SetByte("reg_opened", 1);
        app.Cycles(1);
        EXPECT_EQ(app.Byte("reg_opened"), 0) << *c.cfg.begin() << " " << c.cfg.begin()[1];
        EXPECT_EQ(std::memcmp(Vcomm_Drv[1].OpenMode->bytes(), program, 6), 0);
    }
    // In range: the port opens with the codes as given, the protocol's nibble under the options'.
    set({1, 12, 2, 2, 1, 0, 2, 0x17});
    app.Cycles(1);
    EXPECT_EQ(app.Byte("reg_opened"), 1);
    const uint8_t opened[6] = {12, 2, 2, 1, 0, 0x72};
    EXPECT_EQ(std::memcmp(Vcomm_Drv[1].OpenMode->bytes(), opened, 6), 0);
    EXPECT_EQ(app.Byte("short_opened"), 0);
    app.SetByte("short_opened", 1);
    app.Cycles(1);
    EXPECT_EQ(app.Byte("short_opened"), 1);  // seven elements: not even the status is touched
    Vcomm_Drv[1].SetIntrcpt(0);
}

// The Modbus blocks on user port 1 in Modbus ASCII (its driver intercepted): a DINT slave with
// its user frame, and a DINT master. A 32-bit element is one register to the engine (its low
// word), so a two-element array is two addresses, however the blocks count its registers.
constexpr const char* kModbus = R"(
.app MBX
.class MODBUSMAPEXTEND
.class MODBUSDOREQUEST
.instance s MODBUSMAPEXTEND
.instance m MODBUSDOREQUEST
.var BOOL son
.var BOOL mon
.var DINT port = 1
.var INT station = 17
.var INT tmo = 0
.var INT ext
.var DINT frame[2]
.var USINT di[4] = [1, 0, 1, 1]
.var USINT co[4]
.var DINT ir[2] = [11, 12]
.var DINT hr[2] = [100, 101]
.var DINT guard = 77
.var INT st
.var BOOL trig
.var INT param[6] = [9, 3, 5, 10, 0, 0]
.var DINT data[2]
.var DINT guard2 = 88
.var INT mst
.program main
    CALLFB 1, [#2, son, port, station, tmo, ext, frame, #2, di, #4, co, #4, ir, #2, hr, #2, st]
    CALLFB 2, [#2, mon, port, tmo, trig, param, #6, data, #2, mst]
    END
)";

class SerialModbusBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(app.Build(), 0);
        Vcomm_Drv[kPort].OpenMode->protocol = 4;  // Modbus ASCII
        Vcomm_Drv[kPort].SetIntrcpt(1);
        ValtrixRuntime = valtrix_variables_enumerateded = 1;
        pDB = app.db();
    }
    void TearDown() override
    {
        app.ShutDown();
        pDB = nullptr;
        ValtrixRuntime = valtrix_variables_enumerateded = 0;
        Vcomm_Drv[kPort].SetIntrcpt(0);
    }
    std::string Exchange(const serialtest::Bytes& request)
    {
        serialtest::Stuff(kPort, serialtest::Ascii(request));
        app.Cycles(1, tick_++);
        return serialtest::SentText(kPort);
    }
    static constexpr int kPort = 1;
    static constexpr uint8_t kStation = 17;
    App app{kModbus};
    uint32_t tick_ = 1000;
};

TEST_F(SerialModbusBlocks, ExtendedSlaveSendsItsUserFrameAndServesOn)
{
    uint8_t* frame = T5_Seg(app.db(), T5SEG_DATA32) + 4 * app.Index("frame");
    const uint8_t bytes[8] = {kStation, 3, 2, 0x00, 0x2A, 0xEE, 0xEE, 0xEE};
    std::memcpy(frame, bytes, sizeof bytes);
    app.SetByte("son", 1);
    app.Cycles(1, tick_++);
    using serialtest::Ascii;
    EXPECT_EQ(Exchange({kStation, 3, 0, 0, 0, 2}), Ascii({kStation, 3, 4, 0, 100, 0, 101}));
    EXPECT_EQ(Exchange({kStation, 4, 0, 1, 0, 1}), Ascii({kStation, 4, 2, 0, 12}));
    // Address 2 is past the two elements: refused, not read from what follows them.
    EXPECT_EQ(Exchange({kStation, 3, 0, 1, 0, 2}), Ascii({kStation, 0x83, 2}));
    EXPECT_EQ(Exchange({kStation, 16, 0, 1, 0, 2, 4, 0, 1, 0, 2}), Ascii({kStation, 0x90, 2}));
    EXPECT_EQ(app.Dint("guard"), 77);
    EXPECT_EQ(app.Int("st") & 0x700, 0);
    // The extended word holds the user frame's length: sent once, its bit shown above the low byte.
    app.Set<int16_t>("ext", T5SEG_DATA16, 5);
    app.Cycles(1, tick_++);
    EXPECT_EQ(serialtest::SentText(kPort), Ascii({kStation, 3, 2, 0x00, 0x2A}));
    app.Cycles(2, tick_);
    tick_ += 2;
    EXPECT_EQ(serialtest::SentText(kPort), "");
    EXPECT_EQ(app.Int("st") & 0x700, 0x100);
    EXPECT_EQ(Exchange({kStation, 6, 0, 1, 0, 7}), Ascii({kStation, 6, 0, 1, 0, 7}));
    EXPECT_EQ(app.Dint("hr[1]"), 7);
    app.Set<int16_t>("ext", T5SEG_DATA16, 0);
    app.Cycles(1, tick_++);
    EXPECT_EQ(app.Int("st") & 0x700, 0);
    // Longer than the extended array's eight bytes: refused, nothing sent.
    app.Set<int16_t>("ext", T5SEG_DATA16, 9);
    app.Cycles(1, tick_++);
    EXPECT_EQ(serialtest::SentText(kPort), "");
    EXPECT_EQ(app.Int("st") & 0x700, 0x200);
}

TEST_F(SerialModbusBlocks, MasterClipsItsCountToTheElements)
{
    app.SetByte("mon", 1);
    app.Cycles(1, tick_++);
    app.SetByte("trig", 1);
    app.Cycles(1, tick_++);
    using serialtest::Ascii;
    // Ten registers asked for two DINT elements: two asked.
    EXPECT_EQ(serialtest::SentText(kPort), Ascii({9, 3, 0, 5, 0, 2}));
    EXPECT_EQ(Exchange({9, 3, 4, 0x12, 0x34, 0x56, 0x78}), "");
    app.Cycles(1, tick_++);
    EXPECT_EQ(app.Int("mst"), 1);
    EXPECT_EQ(app.Dint("data[0]"), 0x1234);
    EXPECT_EQ(app.Dint("data[1]"), 0x5678);
    EXPECT_EQ(app.Dint("guard2"), 88);
}

}  // namespace
