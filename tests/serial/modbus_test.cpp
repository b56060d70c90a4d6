// Serial Modbus frames and the port engine on user port 1, whose driver runs in intercept mode:
// the slave over every area of its register map, exceptions, broadcasts and diagnostics, the RTU
// and ASCII receivers with their drops, station translation, the master's requests, answers and
// time-outs, the MBAP framing of modem socket 0, and the IEC twins over plain memory areas.
#include <cstring>
#include <string>
#include <vector>

#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "ladder/logic.h"
#include "serial/modbus.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

constexpr int kPort = 1;
constexpr uint8_t kStation = 17;
constexpr uint32_t kCommandR = 100, kStatusR = 101, kRequestR = 110, kXlateR = 130;

uint16_t StatusWord() { return RegGet(REG_R, kStatusR); }
void SetCommand(uint16_t v) { RegSet(REG_R, kCommandR, v); }

class ModbusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        RegTokLen_16b = 0;
    }
    void TearDown() override
    {
        Board_SetClock(nullptr);
        ValtrixRuntime = valtrix_variables_enumerateded = 0;
        OLPMode = 0;
    }

    ModbusSetup StationSetup(uint16_t station, uint16_t timeout = 0)
    {
        ModbusSetup s {};
        s.station = station;
        s.timeout = timeout;
        s.command = RegPtr(REG_R, kCommandR);
        s.second = RegPtr(REG_R, kRequestR);
        s.status = RegPtr(REG_R, kStatusR);
        return s;
    }
    void StartSlave(uint8_t protocol = SCI_PROTO_RTU, uint16_t station = kStation)
    {
        InterceptPort(kPort, protocol);
        ModbusSetup s = StationSetup(station);
        ModbusInit(kPort, &s);
    }
    // The IEC runtime's slave: its areas are the application's variables, named by the map.
    void StartIecSlave(ModbusSlaveMap& map)
    {
        InterceptPort(kPort, SCI_PROTO_RTU);
        ModbusSetup s = StationSetup(kStation);
        s.second = reinterpret_cast<uint8_t*>(&map);
        ModbusInit(kPort, &s);
        ValtrixRuntime = valtrix_variables_enumerateded = 1;
    }
    ModbusFrameEngine& E() { return pcb[kPort].engine; }

    // A whole RTU frame into the receiver, then the line's pause; what the slave answered.
    Bytes Request(const Bytes& frame)
    {
        for (uint8_t b : WithCrc(frame))
            MOD_RxMachine(&E(), b);
        MOD_RxMachine(&E(), MB_FRAME_END);
        return Sent(kPort);
    }
    Bytes Answer(const Bytes& frame) { return WithCrc(frame); }
    ScratchRoot root;
};

Bytes Be(std::initializer_list<uint16_t> words)
{
    Bytes b;
    for (uint16_t w : words) {
        b.push_back(static_cast<uint8_t>(w >> 8));
        b.push_back(static_cast<uint8_t>(w));
    }
    return b;
}

Bytes Cat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ModbusTest, SlaveReadsEveryAreaOfItsMap)
{
    // (function, Modbus address, region, 1-based register or bit the address names)
    struct Row {
        uint8_t fn;
        uint16_t address;
        PlcRegType region;
        uint32_t n;
    };
    const Row rows[] = {
        {1, 5, REG_Q, 6},        {1, 2045, REG_Q, 2046},  {1, 3010, REG_EM, 11},
        {1, 6020, REG_ET, 21},   {1, 9003, REG_QG, 4},    {2, 7, REG_I, 8},     {2, 3001, REG_IG, 2},
        {2, 4229, REG_S, 230},   {2, 5002, REG_K, 3},     {3, 3, REG_AQ, 4},    {3, 512, REG_R, 1},
        {3, 3000, REG_R, 1},     {3, 5999, REG_R, 3000},  {3, 6005, REG_AQG, 6}, {3, 14095, REG_R, 4096},
        {4, 9, REG_AI, 10},      {4, 3002, REG_AIG, 3},   {4, 4004, REG_SR, 5},
    };
    StartSlave();
    for (const Row& r : rows) {
        SCOPED_TRACE("function " + std::to_string(r.fn) + " address " + std::to_string(r.address));
        if (r.fn <= 2) {
            // Three bits from the address on: on, off, on.
            BitSet(r.region, r.n, true);
            BitSet(r.region, r.n + 1, false);
            BitSet(r.region, r.n + 2, true);
            EXPECT_EQ(Request(Cat({kStation, r.fn}, Be({r.address, 3}))), Answer({kStation, r.fn, 1, 0x05}));
        } else {
            RegSet(r.region, r.n, 0x1234);
            EXPECT_EQ(Request(Cat({kStation, r.fn}, Be({r.address, 1}))), Answer({kStation, r.fn, 2, 0x12, 0x34}));
        }
    }
    // With 16-bit references the coil windows are %M and %T.
    RegTokLen_16b = 1;
    BitSet(REG_M, 4, true);
    BitSet(REG_T, 9, true);
    EXPECT_EQ(Request(Cat({kStation, 1}, Be({3003, 1}))), Answer({kStation, 1, 1, 1}));
    EXPECT_EQ(Request(Cat({kStation, 1}, Be({6008, 1}))), Answer({kStation, 1, 1, 1}));
}

TEST_F(ModbusTest, SlaveWritesCoilsAndRegisters)
{
    StartSlave();
    EXPECT_EQ(Request(Cat({kStation, 5}, Be({9000, 0xFF00}))), Answer(Cat({kStation, 5}, Be({9000, 0xFF00}))));
    EXPECT_TRUE(BitGet(REG_QG, 1));
    Request(Cat({kStation, 5}, Be({9000, 0x0000})));
    EXPECT_FALSE(BitGet(REG_QG, 1));
    EXPECT_EQ(Request(Cat({kStation, 6}, Be({3019, 777}))), Answer(Cat({kStation, 6}, Be({3019, 777}))));
    EXPECT_EQ(RegGet(REG_R, 20), 777);
    // Ten coils from %EM5 on: the neighbours keep their bits.
    BitSet(REG_EM, 4, true);
    BitSet(REG_EM, 15, true);
    EXPECT_EQ(Request(Cat(Cat({kStation, 15}, Be({3004, 10})), {2, 0xA5, 0x02})),
              Answer(Cat({kStation, 15}, Be({3004, 10}))));
    const bool want[] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(BitGet(REG_EM, 5 + i), want[i]) << i;
    EXPECT_TRUE(BitGet(REG_EM, 4));
    EXPECT_TRUE(BitGet(REG_EM, 15));
    EXPECT_EQ(Request(Cat(Cat({kStation, 16}, Be({6000, 2})), Cat({4}, Be({11, 22})))),
              Answer(Cat({kStation, 16}, Be({6000, 2}))));
    EXPECT_EQ(RegGet(REG_AQG, 1), 11);
    EXPECT_EQ(RegGet(REG_AQG, 2), 22);
    // Mask write: and-mask 0xFFFF keeps the register, 0 makes it the or-mask.
    RegSet(REG_AQ, 1, 0x1234);
    EXPECT_EQ(Request(Cat({kStation, 22}, Be({0, 0xFFFF, 0x00FF}))), Answer(Cat({kStation, 22}, Be({0, 0xFFFF, 0x00FF}))));
    EXPECT_EQ(RegGet(REG_AQ, 1), 0x1234);
    Request(Cat({kStation, 22}, Be({0, 0x0000, 0x00FF})));
    EXPECT_EQ(RegGet(REG_AQ, 1), 0x00FF);
    Request(Cat({kStation, 22}, Be({0, 0xFF00, 0x0F0F})));
    EXPECT_EQ(RegGet(REG_AQ, 1), 0x000F);
    // Read/write: the write goes first, the read sees it.
    EXPECT_EQ(Request(Cat(Cat({kStation, 23}, Be({512, 2, 513, 1})), Cat({2}, Be({99})))),
              Answer(Cat({kStation, 23, 4}, Be({0, 99}))));
    EXPECT_EQ(RegGet(REG_R, 2), 99);
}

TEST_F(ModbusTest, SlaveExceptionsAndBroadcasts)
{
    StartSlave();
    struct Case {
        const char* what;
        Bytes request;
        uint8_t code;
    };
    const Case cases[] = {
        {"unknown function", {kStation, 17}, 1},
        {"coils past %QG", Cat({kStation, 1}, Be({9255, 2})), 3},
        {"2001 bits", Cat({kStation, 2}, Be({0, 2001})), 3},
        {"126 registers", Cat({kStation, 3}, Be({512, 126})), 3},
        {"input registers past SR192", Cat({kStation, 4}, Be({4191, 2})), 3},
        {"holding past AQG32", Cat({kStation, 6}, Be({6032, 1})), 3},
        {"holding past R4096 of the last row", Cat({kStation, 3}, Be({14095, 2})), 3},
        {"byte count short of the quantity", Cat(Cat({kStation, 16}, Be({512, 2})), Cat({2}, Be({1}))), 3},
        {"diagnostics with 2 data bytes", Cat({kStation, 8}, Be({0})), 3},
        {"diagnostic sub-function 3", Cat({kStation, 8}, Be({3, 0})), 2},
        {"no coils read", Cat({kStation, 1}, Be({0, 0})), 3},
        {"no registers written", Cat(Cat({kStation, 16}, Be({512, 0})), {0}), 3},
        {"read/write reading nothing", Cat(Cat({kStation, 23}, Be({512, 0, 513, 1})), Cat({2}, Be({7}))), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t fn = c.request[1];
        EXPECT_EQ(Request(c.request), Answer({kStation, static_cast<uint8_t>(fn | 0x80), c.code}));
    }
    EXPECT_EQ(E().slave_exc_count, std::size(cases));
    // A request cut short of its fields is no request: dropped and counted.
    const uint16_t errors = E().bus_err_count;
    EXPECT_TRUE(Request({kStation, 3, 0}).empty());
    EXPECT_EQ(E().bus_err_count, errors + 1);
    // Broadcast writes are executed and not answered; another station's frames are not served.
    EXPECT_TRUE(Request(Cat({0, 6}, Be({512, 4242}))).empty());
    EXPECT_EQ(RegGet(REG_R, 1), 4242);
    EXPECT_TRUE(Request(Cat({kStation + 1, 6}, Be({512, 1}))).empty());
    EXPECT_EQ(RegGet(REG_R, 1), 4242);
    // Functions 7 and 65.
    EXPECT_EQ(Request({kStation, 7}), Answer({kStation, 7, 0}));
    EXPECT_EQ(Request({kStation, 65}), Answer({kStation, 65, kStation}));
}

TEST_F(ModbusTest, WriteLockRefusesEveryWrite)
{
    InterceptPort(kPort, SCI_PROTO_RTU);
    ModbusSetup s = StationSetup(kStation);
    s.write_lock = BitRef(REG_M, 7);
    ModbusInit(kPort, &s);
    BitSet(REG_M, 7, true);
    for (const Bytes& rq : {Cat({kStation, 5}, Be({0, 0xFF00})), Cat({kStation, 6}, Be({512, 1})),
                            Cat(Cat({kStation, 15}, Be({0, 1})), {1, 1}), Cat(Cat({kStation, 16}, Be({512, 1})), Cat({2}, Be({1}))),
                            Cat({kStation, 22}, Be({512, 0, 1})), Cat(Cat({kStation, 23}, Be({512, 1, 512, 1})), Cat({2}, Be({1})))}) {
        SCOPED_TRACE(std::to_string(rq[1]));
        EXPECT_EQ(Request(rq), Answer({kStation, static_cast<uint8_t>(rq[1] | 0x80), 1}));
    }
    EXPECT_EQ(RegGet(REG_R, 1), 0);
    EXPECT_FALSE(BitGet(REG_Q, 1));
    // Reads go on; without the bit, writes too.
    EXPECT_EQ(Request(Cat({kStation, 3}, Be({512, 1}))), Answer({kStation, 3, 2, 0, 0}));
    BitSet(REG_M, 7, false);
    Request(Cat({kStation, 6}, Be({512, 5})));
    EXPECT_EQ(RegGet(REG_R, 1), 5);
}

TEST_F(ModbusTest, DiagnosticsAndListenOnly)
{
    StartSlave();
    Request(Cat({kStation, 3}, Be({512, 1})));
    // A frame with a bad CRC is no request: counted as an error only.
    for (uint8_t b : Bytes {kStation, 3, 2, 0, 0, 1, 0, 0})
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({0, 0xABCD}))), Answer(Cat({kStation, 8}, Be({0, 0xABCD}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({11, 0}))), Answer(Cat({kStation, 8}, Be({11, 3}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({12, 0}))), Answer(Cat({kStation, 8}, Be({12, 1}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({14, 0}))), Answer(Cat({kStation, 8}, Be({14, 4}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({2, 0}))), Answer(Cat({kStation, 8}, Be({2, 0}))));
    // Sub-function 4 silences the slave: nothing is answered or served, but counted ...
    EXPECT_TRUE(Request(Cat({kStation, 8}, Be({4, 0}))).empty());
    EXPECT_TRUE(Request(Cat({kStation, 6}, Be({512, 9}))).empty());
    EXPECT_EQ(RegGet(REG_R, 1), 0);
    EXPECT_EQ(E().no_rsp_count, 1);
    // ... until sub-function 1, which itself gets no answer and clears the counters.
    EXPECT_TRUE(Request(Cat({kStation, 8}, Be({1, 0}))).empty());
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({15, 0}))), Answer(Cat({kStation, 8}, Be({15, 0}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({1, 0}))), Answer(Cat({kStation, 8}, Be({1, 0}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({10, 0}))), Answer(Cat({kStation, 8}, Be({10, 0}))));
    EXPECT_EQ(Request(Cat({kStation, 8}, Be({11, 0}))), Answer(Cat({kStation, 8}, Be({11, 1}))));
}

TEST_F(ModbusTest, RtuReceiverDropsAndKeeps)
{
    StartSlave();
    RegSet(REG_R, 1, 0x0102);
    const Bytes read = WithCrc(Cat({kStation, 3}, Be({512, 1})));
    auto feed = [&](const Bytes& bytes) {
        for (uint8_t b : bytes)
            MOD_RxMachine(&E(), b);
        MOD_RxMachine(&E(), MB_FRAME_END);
        return Sent(kPort);
    };
    // A frame of the predicted length with a good CRC, then noise before the pause: served.
    EXPECT_EQ(feed(Cat(read, {0x00, 0xFF})), Answer({kStation, 3, 2, 1, 2}));
    // A bad CRC: dropped and counted, nothing served.
    Bytes bad = read;
    bad.back() ^= 1;
    EXPECT_TRUE(feed(bad).empty());
    EXPECT_EQ(E().bus_err_count, 1);
    // Three bytes are no frame.
    EXPECT_TRUE(feed({kStation, 3, 0}).empty());
    EXPECT_EQ(E().bus_err_count, 2);
    // The 260th byte without a pause drops the frame; the rest up to the pause is not taken for
    // another frame, even one with a good CRC at its end.
    Bytes flood(259, 0);
    EXPECT_TRUE(feed(Cat(flood, read)).empty());
    EXPECT_EQ(E().bus_err_count, 3);
    EXPECT_EQ(feed(read), Answer({kStation, 3, 2, 1, 2}));
    // A pause without bytes is nothing at all.
    EXPECT_TRUE(feed({}).empty());
    EXPECT_EQ(E().bus_err_count, 3);
}

TEST_F(ModbusTest, AsciiFramesBothWays)
{
    StartSlave(4);
    RegSet(REG_R, 3, 0xBEEF);
    Stuff(kPort, Ascii(Cat({kStation, 3}, Be({514, 1}))));
    ModbusExecute(kPort);
    EXPECT_EQ(SentText(kPort), Ascii({kStation, 3, 2, 0xBE, 0xEF}));
    // A wrong LRC drops the frame and counts it; so does a CR after half a byte.
    std::string bad = Ascii(Cat({kStation, 3}, Be({514, 1})));
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    Stuff(kPort, bad);
    ModbusExecute(kPort);
    EXPECT_EQ(SentText(kPort), "");
    EXPECT_EQ(E().bus_err_count, 1);
    EXPECT_EQ(StatusWord() & 0x80, 0x80);  // the bad frame shows in the status word once
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 0x80, 0);
    Stuff(kPort, std::string(":1103020\r\n"));
    ModbusExecute(kPort);
    EXPECT_EQ(E().bus_err_count, 2);
    // A ':' in the middle of a frame starts over and counts the one it cut off.
    Stuff(kPort, ":1103" + Ascii(Cat({kStation, 3}, Be({514, 1}))));
    ModbusExecute(kPort);
    EXPECT_EQ(SentText(kPort), Ascii({kStation, 3, 2, 0xBE, 0xEF}));
    EXPECT_EQ(E().bus_err_count, 3);
}

TEST_F(ModbusTest, TwoByteStationAddresses)
{
    StartSlave(SCI_PROTO_RTU, 0x0301);
    RegSet(REG_R, 1, 7);
    EXPECT_EQ(Request(Cat({3, 1, 3}, Be({512, 1}))), Answer({3, 1, 3, 2, 0, 7}));
    EXPECT_EQ(Request(Cat({9, 1, 3}, Be({512, 1}))), Answer({9, 1, 3, 2, 0, 7}));  // the low byte matches
    EXPECT_TRUE(Request(Cat({9, 9, 3}, Be({512, 1}))).empty());
}

TEST_F(ModbusTest, StationTranslationForwardsOnTheSameLine)
{
    InterceptPort(kPort, SCI_PROTO_RTU);
    ModbusSetup s = StationSetup(kStation);
    RegSet(REG_R, kXlateR, 0x0A14);
    s.xlate = RegPtr(REG_R, kXlateR);
    s.xlate_count = 1;
    ModbusInit(kPort, &s);
    // A frame for station 10 goes out again for station 20, and the answer of 20 back as 10.
    for (uint8_t b : WithCrc(Cat({10, 3}, Be({0, 1}))))
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    EXPECT_EQ(StatusWord() & 0x6, 0x2);
    ModbusExecute(kPort);
    EXPECT_EQ(Sent(kPort), WithCrc(Cat({20, 3}, Be({0, 1}))));
    for (uint8_t b : WithCrc({20, 3, 2, 0, 5}))
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    EXPECT_EQ(StatusWord() & 0x6, 0x6);
    ModbusExecute(kPort);
    EXPECT_EQ(Sent(kPort), WithCrc({10, 3, 2, 0, 5}));
    // Stations in no entry are left alone.
    for (uint8_t b : WithCrc(Cat({30, 3}, Be({0, 1}))))
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    ModbusExecute(kPort);
    EXPECT_TRUE(Sent(kPort).empty());
}

TEST_F(ModbusTest, SlaveUserFramesFromTheCommandWord)
{
    StartSlave();
    const Bytes frame = {1, 2, 3, 4, 5};
    std::memcpy(RegPtr(REG_R, kRequestR), frame.data(), frame.size());
    SetCommand(300);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 0x700, 0x200);
    EXPECT_TRUE(Sent(kPort).empty());
    SetCommand(0);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 0x700, 0);
    SetCommand(5);
    ModbusExecute(kPort);
    EXPECT_EQ(Sent(kPort), WithCrc(frame));
    ModbusExecute(kPort);  // drained: the frame counts as sent
    EXPECT_EQ(StatusWord() & 0x700, 0x100);
    SetCommand(0);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 0x700, 0);
}

TEST_F(ModbusTest, SlaveTimeoutAndTickle)
{
    InterceptPort(kPort, SCI_PROTO_RTU);
    ModbusSetup s = StationSetup(kStation, 5);
    ModbusInit(kPort, &s);
    FakeClock::AdvanceMs(400);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 1, 0);
    FakeClock::AdvanceMs(150);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 1, 1);
    // A served request restarts the time-out and toggles bit 0x8.
    Request(Cat({kStation, 3}, Be({512, 1})));
    EXPECT_EQ(StatusWord() & 8, 8);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 1, 0);
}

// ---- master ----

class MasterTest : public ModbusTest {
protected:
    void Start(uint16_t timeout, uint8_t protocol = 4)
    {
        InterceptPort(kPort, protocol);
        ModbusSetup s = StationSetup(0, timeout);
        s.trigger_bit = 2;
        ModbusInit(kPort, &s);
    }
    void SetRequest(uint16_t station, uint16_t fn, uint16_t address, uint16_t count, uint16_t type, uint16_t offset)
    {
        const uint16_t w[] = {station, fn, address, count, type, offset};
        for (int i = 0; i < 6; ++i)
            RegSet(REG_R, kRequestR + i, w[i]);
    }
};

TEST_F(MasterTest, RequestsOfEveryFunction)
{
    Start(0);
    RegSet(REG_R, 1, 0x1234);
    RegSet(REG_R, 2, 0x5678);
    BitSet(REG_Q, 3, true);
    BitSet(REG_Q, 5, true);
    struct Case {
        uint16_t fn, address, count, type, offset;
        Bytes frame;
    };
    const Case cases[] = {
        {1, 100, 10, 76, 0, Cat({9, 1}, Be({100, 10}))},
        {3, 200, 2, 8, 0, Cat({9, 3}, Be({200, 2}))},
        {5, 7, 1, 72, 2, Cat({9, 5}, Be({7, 0xFF00}))},
        {5, 7, 1, 72, 3, Cat({9, 5}, Be({7, 0x0000}))},
        {6, 8, 1, 8, 1, Cat({9, 6}, Be({8, 0x5678}))},
        {7, 0, 8, 76, 0, {9, 7}},
        {8, 0, 1, 8, 0, Cat({9, 8}, Be({0, 0x1234}))},
        {8, 2, 1, 8, 0, Cat({9, 8}, Be({2, 0}))},
        {15, 40, 4, 72, 2, Cat(Cat({9, 15}, Be({40, 4})), {1, 0x05})},
        {16, 50, 2, 8, 0, Cat(Cat({9, 16}, Be({50, 2})), Cat({4}, Be({0x1234, 0x5678})))},
        {65, 0, 1, 8, 0, {0, 65}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("function " + std::to_string(c.fn));
        SetRequest(9, c.fn, c.address, c.count, c.type, c.offset);
        EXPECT_EQ(MOD_ReqBuild(&E(), reinterpret_cast<ModbusMasterRequest*>(RegPtr(REG_R, kRequestR))), 0);
        EXPECT_EQ(SentText(kPort), Ascii(c.frame));
    }
    struct Refusal {
        uint16_t station, fn, count, type;
        uint16_t error;
    };
    const Refusal refusals[] = {
        {248, 3, 1, 8, 4}, {9, 99, 1, 8, 16}, {9, 7, 7, 76, 8}, {9, 8, 2, 8, 8}, {9, 3, 126, 8, 8},
        {9, 1, 2001, 76, 8}, {9, 3, 1, 2, 32}, {9, 16, 1, 24, 32}, {9, 3, 1, 99, 32}, {9, 3, 513, 12, 8},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE("refused function " + std::to_string(r.fn) + " type " + std::to_string(r.type));
        SetRequest(r.station, r.fn, 0, r.count, r.type, 0);
        EXPECT_EQ(MOD_ReqBuild(&E(), reinterpret_cast<ModbusMasterRequest*>(RegPtr(REG_R, kRequestR))), r.error);
        EXPECT_EQ(SentText(kPort), "");
    }
    SetRequest(9, 3, 0, 10, 12, 503);  // AQ504..AQ513 leaves the 512 registers
    EXPECT_EQ(MOD_ReqBuild(&E(), reinterpret_cast<ModbusMasterRequest*>(RegPtr(REG_R, kRequestR))), 32);
}

TEST_F(MasterTest, TriggerAnswerStatusCycle)
{
    Start(10);
    SetRequest(9, 3, 200, 2, 8, 40);  // two remote registers into R41, R42
    SetCommand(0x0004);               // trigger bit 2
    ModbusExecute(kPort);
    EXPECT_EQ(SentText(kPort), Ascii(Cat({9, 3}, Be({200, 2}))));
    ModbusExecute(kPort);
    Stuff(kPort, Ascii(Cat({9, 3, 4}, Be({11, 22}))));
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 1);
    EXPECT_EQ(RegGet(REG_R, 41), 11);
    EXPECT_EQ(RegGet(REG_R, 42), 22);
    // Nothing more is sent while the trigger stays; clearing it clears the status.
    ModbusExecute(kPort);
    EXPECT_EQ(SentText(kPort), "");
    SetCommand(0);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 0);

    struct Outcome {
        const char* what;
        std::string answer;
        uint16_t status;
    };
    const Outcome outcomes[] = {
        {"exception 2", Ascii({9, 0x83, 2}), 0x2002},
        {"exception 4", Ascii({9, 0x83, 4}), 0x8002},
        {"exception code outside 1-4", Ascii({9, 0x83, 9}), 0x0802},
        {"byte count for three registers", Ascii(Cat({9, 3, 6}, Be({1, 2, 3}))), 0x0802},
        {"another function", Ascii(Cat({9, 4, 4}, Be({1, 2}))), 0x0802},
        {"bad LRC", ":090304000100012\r\n", 0x0402},
    };
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.what);
        SetCommand(4);
        ModbusExecute(kPort);
        Sent(kPort);
        ModbusExecute(kPort);
        Stuff(kPort, o.answer);
        ModbusExecute(kPort);
        EXPECT_EQ(StatusWord(), o.status);
        SetCommand(0);
        ModbusExecute(kPort);
    }
    // An answer from another station is ignored; the request then times out after 1 s, counted
    // from the last byte received.
    SetCommand(4);
    ModbusExecute(kPort);
    Sent(kPort);
    ModbusExecute(kPort);
    FakeClock::AdvanceMs(600);
    Stuff(kPort, Ascii(Cat({8, 3, 4}, Be({1, 2}))));
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 0);
    FakeClock::AdvanceMs(900);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 0);
    FakeClock::AdvanceMs(200);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 0x102);
    EXPECT_EQ(RegGet(REG_R, 41), 11);
    // A build error ends at once with the error and bit 1.
    SetCommand(0);
    ModbusExecute(kPort);
    SetRequest(250, 3, 0, 1, 8, 0);
    SetCommand(4);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 4 | 2);
}

TEST_F(MasterTest, WithoutTimeoutWaitsUntilTheTriggerFalls)
{
    Start(0);
    SetRequest(9, 1, 0, 3, 72, 0);
    SetCommand(4);
    ModbusExecute(kPort);
    Sent(kPort);
    for (int i = 0; i < 5; ++i) {
        ModbusExecute(kPort);
        FakeClock::AdvanceMs(10000);
    }
    EXPECT_EQ(pcb[kPort].state, MB_WAITING);
    EXPECT_EQ(StatusWord(), 0);
    SetCommand(0);
    ModbusExecute(kPort);
    EXPECT_EQ(pcb[kPort].state, MB_MASTER_IDLE);
    // Bits answered land from the local bit offset on.
    SetRequest(9, 1, 0, 3, 72, 5);
    SetCommand(4);
    ModbusExecute(kPort);
    Sent(kPort);
    ModbusExecute(kPort);
    Stuff(kPort, Ascii({9, 1, 1, 0x05}));
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 1);
    EXPECT_TRUE(BitGet(REG_Q, 6));
    EXPECT_FALSE(BitGet(REG_Q, 7));
    EXPECT_TRUE(BitGet(REG_Q, 8));
}

TEST_F(MasterTest, RtuAnswerEndsByTheLinePause)
{
    Start(20, SCI_PROTO_RTU);
    // Intercept mode has no gap timer: the pause is fed as the driver reports it.
    SetRequest(9, 4, 0, 1, 10, 0);
    SetCommand(4);
    ModbusExecute(kPort);
    EXPECT_EQ(Sent(kPort), WithCrc(Cat({9, 4}, Be({0, 1}))));
    ModbusExecute(kPort);
    for (uint8_t b : WithCrc({9, 4, 2, 0, 42}))
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord(), 1);
    EXPECT_EQ(RegGet(REG_AI, 1), 42);
}

TEST_F(ModbusTest, MbapFramingOfTheModemSocketPort)
{
    StartSlave();
    MOD_TCPInit(1, kPort);
    RegSet(REG_R, 1, 0x0A0B);
    // MBAP header (transaction 7, protocol 0, length 6), no CRC.
    const Bytes request = Cat(Be({7, 0, 6}), Cat({kStation, 3}, Be({512, 1})));
    for (uint8_t b : request)
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    EXPECT_EQ(Sent(kPort), Cat(Be({7, 0, 5}), {kStation, 3, 2, 0x0A, 0x0B}));
    // A length field that disagrees with what came drops the frame.
    const Bytes wrong = Cat(Be({8, 0, 9}), Cat({kStation, 3}, Be({512, 1})));
    for (uint8_t b : wrong)
        MOD_RxMachine(&E(), b);
    MOD_RxMachine(&E(), MB_FRAME_END);
    EXPECT_TRUE(Sent(kPort).empty());
    EXPECT_EQ(E().bus_err_count, 1);
    // The 265th byte drops the frame on this port.
    for (int i = 0; i < 265; ++i)
        MOD_RxMachine(&E(), 0);
    EXPECT_EQ(E().bus_err_count, 2);
    MOD_RxMachine(&E(), MB_FRAME_END);
    MOD_TCPInit(0, kPort);
}

// ---- IEC twins ----

TEST_F(ModbusTest, IecSlaveServesItsFourAreas)
{
    uint8_t inputs[8] = {1, 0, 1, 1, 0, 0, 0, 1};
    uint8_t coils[8] = {};
    uint8_t input_regs[4 * 4] = {};
    uint8_t holding[4 * 4] = {};
    PutLe16(input_regs + 4, 0x2222);  // element 1 of four 32-bit elements
    // Register counts as the blocks give them: two registers per 32-bit element.
    ModbusSlaveMap map {inputs, coils, input_regs, holding, 8, 6, 8, 8, 2, nullptr, 0};
    StartIecSlave(map);
    EXPECT_EQ(Request(Cat({kStation, 2}, Be({0, 4}))), Answer({kStation, 2, 1, 0x0D}));
    // A bit read must end within both bit areas (6 coils).
    EXPECT_EQ(Request(Cat({kStation, 2}, Be({4, 3}))), Answer({kStation, 0x82, 2}));
    EXPECT_EQ(Request(Cat({kStation, 4}, Be({1, 1}))), Answer({kStation, 4, 2, 0x22, 0x22}));
    EXPECT_EQ(Request(Cat(Cat({kStation, 15}, Be({1, 3})), {1, 0x05})), Answer(Cat({kStation, 15}, Be({1, 3}))));
    EXPECT_EQ(coils[1], 1);
    EXPECT_EQ(coils[2], 0);
    EXPECT_EQ(coils[3], 1);
    EXPECT_EQ(Request(Cat({kStation, 6}, Be({1, 0x1234}))), Answer(Cat({kStation, 6}, Be({1, 0x1234}))));
    EXPECT_EQ(GetLe16(holding + 4), 0x1234);
    // Four elements are four addresses, the last one at bytes 12-13; none past them.
    EXPECT_EQ(Request(Cat({kStation, 6}, Be({3, 0x5678}))), Answer(Cat({kStation, 6}, Be({3, 0x5678}))));
    EXPECT_EQ(GetLe16(holding + 12), 0x5678);
    EXPECT_EQ(Request(Cat({kStation, 6}, Be({4, 1}))), Answer({kStation, 0x86, 2}));
    EXPECT_EQ(Request(Cat({kStation, 3}, Be({2, 3}))), Answer({kStation, 0x83, 2}));
    EXPECT_EQ(Request(Cat(Cat({kStation, 16}, Be({3, 2})), Cat({4}, Be({1, 2})))), Answer({kStation, 0x90, 2}));
    EXPECT_EQ(Request(Cat({kStation, 22}, Be({0, 0, 0}))), Answer({kStation, 0x96, 1}));
    EXPECT_EQ(Request(Cat(Cat({kStation, 23}, Be({0, 1, 0, 1})), Cat({2}, Be({1})))), Answer({kStation, 0x97, 1}));
}

// The IEC slave's areas are the application's variables: during an on-line change every write
// is refused as a locked write and changes nothing, reads go on; afterwards the writes land.
TEST_F(ModbusTest, IecSlaveRefusesWritesDuringAnOnlineChange)
{
    uint8_t inputs[4] = {1, 0, 0, 0};
    uint8_t coils[4] = {};
    uint8_t input_regs[8] = {};
    uint8_t holding[8] = {};
    ModbusSlaveMap map {inputs, coils, input_regs, holding, 4, 4, 4, 4, 1, nullptr, 0};
    StartIecSlave(map);
    const Bytes writes[] = {Cat({kStation, 5}, Be({1, 0xFF00})), Cat({kStation, 6}, Be({1, 0x1234})),
                            Cat(Cat({kStation, 15}, Be({0, 3})), {1, 0x07}),
                            Cat(Cat({kStation, 16}, Be({0, 2})), Cat({4}, Be({0x1111, 0x2222})))};
    for (const Bytes& w : writes) {
        SCOPED_TRACE(int {w[1]});
        OLPMode = 1;
        EXPECT_EQ(Request(w), Answer({kStation, static_cast<uint8_t>(0x80 | w[1]), 1}));
        EXPECT_EQ(Bytes(coils, coils + 4), Bytes(4, 0));
        EXPECT_EQ(Bytes(holding, holding + 8), Bytes(8, 0));
        EXPECT_EQ(Request(Cat({kStation, 2}, Be({0, 1}))), Answer({kStation, 2, 1, 1}));
        OLPMode = 0;
        const Bytes echo = Request(w);
        ASSERT_GE(echo.size(), 2u);
        EXPECT_EQ(echo[1], w[1]);
        std::memset(coils, 0, sizeof coils);
        std::memset(holding, 0, sizeof holding);
    }
}

// Areas larger than a frame can carry: the quantity limits of the ladder slave hold too, and a
// refused read leaves the engine's own fields after the frame as they were.
TEST_F(ModbusTest, IecSlaveRefusesQuantitiesBeyondOneFrame)
{
    static uint8_t bools[2100], words[2 * 300];
    ModbusSlaveMap map {bools, bools, words, words, 2100, 2100, 300, 300, 0, nullptr, 0};
    StartIecSlave(map);
    struct Case {
        uint8_t fn;
        uint16_t count;
        bool served;
    };
    const Case cases[] = {{3, 125, true}, {3, 126, false}, {3, 200, false}, {4, 200, false},
                          {1, 2000, true}, {1, 2001, false}, {2, 2001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "function " << int {c.fn} << " count " << c.count);
        const Bytes got = Request(Cat({kStation, c.fn}, Be({0, c.count})));
        if (c.served) {
            ASSERT_GE(got.size(), 3u);
            EXPECT_EQ(got[1], c.fn);
        } else {
            EXPECT_EQ(got, Answer({kStation, static_cast<uint8_t>(0x80 | c.fn), 3}));
        }
        EXPECT_EQ(E().station, kStation);
    }
}

// The extended slave's user frame comes from the area its map names, never from past it, while
// the slave goes on serving its areas.
TEST_F(ModbusTest, IecSlaveSendsItsUserFrame)
{
    uint8_t coils[8] = {};
    uint8_t holding[4] = {0x34, 0x12, 0x78, 0x56};
    uint8_t frame[6] = {kStation, 3, 2, 0x00, 0x2A, 0xEE};
    ModbusSlaveMap map {coils, coils, holding, holding, 8, 8, 2, 2, 1, frame, sizeof frame};
    uint8_t command[2] = {};
    InterceptPort(kPort, SCI_PROTO_RTU);
    ModbusSetup s = StationSetup(kStation);
    s.command = command;
    s.second = reinterpret_cast<uint8_t*>(&map);
    ModbusInit(kPort, &s);
    ValtrixRuntime = valtrix_variables_enumerateded = 1;
    PutLe16(command, 5);
    ModbusExecute(kPort);
    EXPECT_EQ(Sent(kPort), WithCrc({kStation, 3, 2, 0x00, 0x2A}));
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 0x700, 0x100);
    EXPECT_EQ(Request(Cat({kStation, 3}, Be({1, 1}))), Answer({kStation, 3, 2, 0x56, 0x78}));
    PutLe16(command, 0);
    ModbusExecute(kPort);
    EXPECT_EQ(StatusWord() & 0x700, 0);
    // One byte more than the area holds: refused, nothing sent.
    PutLe16(command, 7);
    ModbusExecute(kPort);
    EXPECT_TRUE(Sent(kPort).empty());
    EXPECT_EQ(StatusWord() & 0x700, 0x200);
    PutLe16(command, 0);
    ModbusExecute(kPort);
    map.frame = nullptr;
    PutLe16(command, 1);
    ModbusExecute(kPort);
    EXPECT_TRUE(Sent(kPort).empty());
    EXPECT_EQ(StatusWord() & 0x700, 0x200);
}

TEST_F(MasterTest, IecMasterBlockRequests)
{
    Start(0);
    uint8_t bools[16] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    uint8_t words[8] = {};
    PutLe16(words + 4, 0x4321);
    ModbusBlockRequest rq {9, 15, 30, 10, bools, 0, 0};
    EXPECT_EQ(T5_MOD_ReqBuild(&E(), &rq), 0);
    EXPECT_EQ(SentText(kPort), Ascii(Cat(Cat({9, 15}, Be({30, 10})), {2, 0x0D, 0x03})));
    ModbusBlockRequest six {9, 6, 1, 1, words, 1, 2};  // element 1 of 32-bit elements
    EXPECT_EQ(T5_MOD_ReqBuild(&E(), &six), 0);
    EXPECT_EQ(SentText(kPort), Ascii(Cat({9, 6}, Be({1, 0x4321}))));
    ModbusBlockRequest big {9, 3, 0, 126, words, 0, 0};
    EXPECT_EQ(T5_MOD_ReqBuild(&E(), &big), 8);
    // Answers: bits one byte per BOOL from the element index, no bit offset.
    ModbusBlockRequest read {9, 1, 0, 3, bools, 12, 0};
    EXPECT_EQ(T5_MOD_ReqBuild(&E(), &read), 0);
    Sent(kPort);
    Stuff(kPort, Ascii({9, 1, 1, 0x05}));
    pcb[kPort].state = MB_WAITING;
    SetCommand(4);
    ModbusExecute(kPort);
    EXPECT_EQ(bools[12], 1);
    EXPECT_EQ(bools[13], 0);
    EXPECT_EQ(bools[14], 1);
    uint8_t packed[2] = {0xFF, 0xFF};
    T5_BitMsgLoad(packed, bools, 11);
    EXPECT_EQ(packed[0], 0x0D);
    EXPECT_EQ(packed[1], 0x03);  // bits beyond the count are cleared
    uint8_t back[11] = {};
    T5_BitMemLoad(back, packed, 11);
    EXPECT_EQ(std::memcmp(back, bools, 11), 0);
}

}  // namespace
