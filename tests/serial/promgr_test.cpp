// The protocol manager with real driver images: tables built here from the format, downloaded
// into the program store, written out and loaded by the dynamic loader. The scripted driver
// (tests/serial/drivers) answers from a queue and records the host's calls, so the table checks,
// the start and stop, the timers, the three machines of the scan and the transfer walk are seen
// from the driver's side; the ASCII driver talks to a device on a pseudo-terminal.
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/hdisk.h"
#include "core/plc.h"
#include "core/timer.h"
#include "core/util.h"
#include "drivers/sci.h"
#include "iec/vm/t5vm.h"
#include "pty_device.h"
#include "serial/promgr.h"
#include "serial/promgr_internal.h"
#include "serial/talk.h"
#include "serial_test_util.h"
#include "drivers/testdrv_script.h"

namespace {

using namespace serialtest;

Bytes ReadFile(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void Le16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Le32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- the table, from its format ----

struct PortCfg {
    uint8_t port = 1;
    uint16_t baud = 5;
    uint32_t stats = 0, poll = 0;
    uint16_t mode = 0, retries = 0;
    uint32_t delay = 0, trigger = 0, status = 0, port_switch = 0;
};
struct Device {
    uint32_t status = 0, address = 1;
    uint16_t flags = 0, port = 0, length = 28;
    uint8_t flag_byte = 0;
    uint32_t disable = 0;
};
struct Message {
    uint16_t flags = 1;
    uint32_t ref = 0;
    uint32_t trigger = 0;
    uint8_t station = 1, area = 0, device = 0, count = 1;
    uint16_t address = 0, long_count = 0;
    uint8_t string = 0;
    uint16_t length = 22;
};
struct Driver {
    Bytes image;
    PortCfg port;
    std::vector<Device> devices = {Device {}};
    std::vector<Message> messages;
    uint32_t split = 0;
    uint16_t version = 315;
};

// Header, eight entries, then per driver its image, port configuration, devices and messages.
Bytes BuildTable(const std::vector<Driver>& drivers, uint32_t format = 6, uint32_t count = 0)
{
    Bytes t(16 + 8 * 32, 0);
    Le32(t, 8, count ? count : static_cast<uint32_t>(drivers.size()));
    Le32(t, 12, format);
    for (size_t i = 0; i < drivers.size(); ++i) {
        const Driver& d = drivers[i];
        const size_t e = 16 + 32 * i;
        Le32(t, e, static_cast<uint32_t>(t.size()));
        t.insert(t.end(), d.image.begin(), d.image.end());
        Le32(t, e + 4, static_cast<uint32_t>(t.size()));
        Bytes pc(48, 0);
        pc[1] = d.port.port;
        Le16(pc, 2, d.port.baud);
        Le32(pc, 8, d.port.stats);
        Le32(pc, 12, d.port.poll);
        Le16(pc, 20, d.port.mode);
        Le16(pc, 22, d.port.retries);
        Le32(pc, 28, d.port.delay);
        Le32(pc, 32, d.port.trigger);
        Le32(pc, 36, d.port.status);
        Le32(pc, 42, d.port.port_switch);
        t.insert(t.end(), pc.begin(), pc.end());
        Le32(t, e + 8, static_cast<uint32_t>(t.size()));
        Le32(t, e + 12, static_cast<uint32_t>(d.devices.size()));
        for (const Device& v : d.devices) {
            Bytes r(v.length, 0);
            Le32(r, 0, v.status);
            Le32(r, 4, v.address);
            Le16(r, 20, v.flags);
            Le16(r, 24, v.port);
            Le16(r, 26, v.length);
            if (v.length > 28)
                r[29] = v.flag_byte;
            if (v.disable && v.length >= 32)
                Le32(r, v.length - 4u, v.disable);
            t.insert(t.end(), r.begin(), r.end());
        }
        Le32(t, e + 16, static_cast<uint32_t>(t.size()));
        Le32(t, e + 20, static_cast<uint32_t>(d.messages.size()));
        for (const Message& m : d.messages) {
            Bytes r(m.length, 0);
            Le16(r, 0, m.flags);
            Le32(r, 4, m.ref);
            Le32(r, 8, m.trigger);
            Le16(r, 12, m.length);
            r[14] = m.station;
            r[15] = m.area;
            r[16] = m.device;
            r[17] = m.count;
            Le16(r, 18, m.address);
            Le16(r, 20, m.long_count);
            if (m.length > 21 && m.string)
                r[21] = m.string;
            t.insert(t.end(), r.begin(), r.end());
        }
        Le32(t, e + 24, d.split);
        Le16(t, e + 28, d.version);
    }
    Le32(t, 0, static_cast<uint32_t>(t.size()));
    return t;
}

void Store(const Bytes& table)
{
    std::memcpy(promgr_table_bl.data, table.data(), table.size());
    promgr_table_bl.size = static_cast<uint32_t>(table.size());
    NV_EditorFeatures |= 1;
}

TestDrvState* State(int i)
{
    auto fn = reinterpret_cast<TestDrvStateFn>(Board_ModuleSymbol(LibHandle[i], "TestDrv_State"));
    return fn ? fn() : nullptr;
}

constexpr uint16_t kRead = 1, kCov = 2, kWriteTrig = 8;

class PromgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        script_ = ReadFile(TESTDRV_SCRIPT);
        ASSERT_FALSE(script_.empty());
        SR_Put(5, 2);
        sysDTic = 1000;
        // Port 1's driver in intercept mode: no device, the programming protocol on it.
        InterceptPort(1, SCI_PROTO_PROGRAM);
    }
    void TearDown() override
    {
        PMGR_Stop();
        unsetenv("TESTDRV_INIT_RESULT");
        unsetenv("TESTDRV_CONTROL_START");
    }
    Driver Script(std::vector<Message> messages, PortCfg port = {})
    {
        Driver d;
        d.image = script_;
        d.port = port;
        d.messages = std::move(messages);
        return d;
    }
    void Start(const std::vector<Driver>& drivers, uint32_t format = 6)
    {
        Store(BuildTable(drivers, format));
        PMGR_Start();
    }
    // One main-loop pass as far as the drivers go: their steps, then the scan.
    void Pass(int passes = 1)
    {
        for (int k = 0; k < passes; ++k) {
            for (uint32_t i = 0; i < PmgrRunCount; ++i)
                PMGR_TheLoop(static_cast<int>(i));
            PMGR_Scan();
        }
    }
    void Queue(int i, std::initializer_list<int32_t> results)
    {
        TestDrvState* s = State(i);
        ASSERT_NE(s, nullptr);
        for (int32_t r : results)
            s->results[s->result_count++] = r;
    }
    ScratchRoot root;
    Bytes script_;
};

uint32_t R(uint32_t n) { return WordRef(REG_R, n); }
uint32_t M(uint32_t n) { return BitRef(REG_M, n); }

TEST_F(PromgrTest, EntriesThatDoNotFitTheTableAreRefused)
{
    const Driver good = Script({Message {kRead, R(1)}});
    struct Case {
        const char* what;
        void (*spoil)(Bytes& t);
        bool valid;
    };
    const Case cases[] = {
        {"as built", [](Bytes&) {}, true},
        {"image end past the table", [](Bytes& t) { Le32(t, 20, static_cast<uint32_t>(t.size())); }, false},
        {"image start after its end", [](Bytes& t) { Le32(t, 16, GetLe32(t.data() + 20) + 1); }, false},
        {"no devices", [](Bytes& t) { Le32(t, 28, 0); }, false},
        {"129 devices", [](Bytes& t) { Le32(t, 28, 129); }, false},
        {"513 messages", [](Bytes& t) { Le32(t, 36, 513); }, false},
        {"split beyond the messages", [](Bytes& t) { Le32(t, 40, 2); }, false},
        {"device record shorter than 28", [](Bytes& t) { Le16(t, GetLe32(t.data() + 24) + 26, 20); }, false},
        {"message record running past the table", [](Bytes& t) { Le16(t, GetLe32(t.data() + 32) + 12, 0xFFFF); }, false},
        {"message of device 1 of 1", [](Bytes& t) { t[GetLe32(t.data() + 32) + 16] = 1; }, false},
        {"message table offset past the table", [](Bytes& t) { Le32(t, 32, 0xFFFFFFF0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes t = BuildTable({good});
        c.spoil(t);
        PmgrEntry e;
        EXPECT_EQ(PMGR_ParseEntry(t.data(), static_cast<uint32_t>(t.size()), 6, 0, e), c.valid);
        // A refused entry writes and loads nothing.
        unlink(Board_Path("/dev/shm/drv0.so").c_str());
        Store(t);
        PMGR_Start();
        struct stat st {};
        const bool written = stat(Board_Path("/dev/shm/drv0.so").c_str(), &st) == 0;
        EXPECT_EQ(written, c.valid);
        EXPECT_EQ(dcb[0].state != 0, c.valid);
        if (written) {
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        PMGR_Stop();
    }
    // A table of nine drivers, or the feature bit off, starts nothing.
    Store(BuildTable({good}, 6, 9));
    PMGR_Start();
    EXPECT_EQ(PmgrRunCount, 0u);
    Store(BuildTable({good}));
    NV_EditorFeatures = 0;
    PMGR_Start();
    EXPECT_EQ(PmgrRunCount, 0u);
}

TEST_F(PromgrTest, StartLoadsEachImageAndHandsOverTheServices)
{
    Driver bad = Script({Message {kRead, R(1)}});
    bad.image = ReadFile(TESTDRV_BADMAGIC);
    Driver junk = Script({Message {kRead, R(1)}});
    junk.image = Bytes(64, 0x5A);  // no shared object at all
    Driver ethernet = Script({Message {kRead, R(3)}}, PortCfg {0x20});
    ethernet.devices[0].address = 0x0A000001;
    ethernet.devices[0].port = 502;
    Start({Script({Message {kRead, R(1)}}), bad, junk, ethernet});
    EXPECT_EQ(dcb[0].state, 1);  // no trigger: the poll cycle starts
    EXPECT_EQ(dcb[1].state, 0);
    EXPECT_EQ(dcb[2].state, 0);
    EXPECT_EQ(dcb[3].state, 1);  // a later driver starts all the same
    TestDrvState* s = State(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->init_calls, 1);
    EXPECT_EQ(s->last_command, DRV_CONTROL_START);
    const DrvServices& v = *s->services;
    EXPECT_EQ(&v, &dcb[0].services);
    EXPECT_EQ(v.header, pExecHdr_info[0]);
    EXPECT_EQ(v.data_segment, dataSeg);
    EXPECT_EQ(dcb[3].services.data_segment, dataSeg + 3 * PMGR_DATA_SEGMENT);
    EXPECT_EQ(v.first_r, 0x8000u);
    EXPECT_EQ(v.r_count, 50240u);
    EXPECT_EQ(v.yield.one, 1);
    EXPECT_EQ(v.Open, Vcomm_Drv[1].Open);
    EXPECT_EQ(v.Close, nullptr);
    EXPECT_EQ(v.port_config[1], 1);
    EXPECT_EQ(v.RegPtr, PlcReg_Ptr);
    // The serial port is held for the driver; the Ethernet driver gets the virtual ports and its
    // device rows.
    EXPECT_EQ(TalkOverride[1], 1);
    EXPECT_NE(dcb[3].services.Close, nullptr);
    EXPECT_EQ(dcb[3].port, 2);
    EXPECT_EQ(dcb[3].run.device_rows[0].address, 0x0A000001u);
    EXPECT_EQ(dcb[3].run.device_rows[0].port, 502u);
    EXPECT_EQ(dcb[3].run.device_rows[0].marker, 0xA5);
    EXPECT_EQ(dcb[3].run.device_rows[1].address, 0u);
    EXPECT_EQ(PMGR_PortByteVersion(0x20), 315);
    // The stored table is the program store's: the host never writes into it.
    const Bytes before(promgr_table_bl.data, promgr_table_bl.data + promgr_table_bl.size);
    Pass(4);
    EXPECT_EQ(Bytes(promgr_table_bl.data, promgr_table_bl.data + promgr_table_bl.size), before);

    // The stop gives the port back and forgets every header; the next start loads anew.
    PMGR_Stop();
    EXPECT_EQ(TalkOverride[1], 0);
    EXPECT_EQ(pExecHdr_info[0], nullptr);
    EXPECT_EQ(dcb[0].state, 0);
    PMGR_Start();
    EXPECT_EQ(State(0)->init_calls, 1);  // a fresh copy of the image
}

TEST_F(PromgrTest, DriverInformation)
{
    Driver eth = Script({});
    eth.port.port = 2;
    eth.version = 1207;
    Store(BuildTable({Script({Message {kRead, R(1)}}), eth}));
    DrvInfoRecord info[3];
    EXPECT_EQ(PMGR_GetDrvInfo(info, 3), 0u);
    EXPECT_STREQ(info[0].name, "(None Loaded)");
    EXPECT_STREQ(info[1].name, "Scripted");
    EXPECT_STREQ(info[1].version, "Version  3.15.0001");
    EXPECT_STREQ(info[2].version, "Version 12.07.0001");
    Driver bad = Script({});
    bad.image = ReadFile(TESTDRV_BADMAGIC);
    PMGR_Stop();
    PmgrRunSize = 0;
    pExecHdr_info[0] = pExecHdr_info[1] = nullptr;
    Store(BuildTable({bad}));
    EXPECT_EQ(PMGR_GetDrvInfo(info, 3), DRV_MAGIC);
}

TEST_F(PromgrTest, TwoDriversOnOnePortAndFailedInits)
{
    Start({Script({Message {kRead, R(1)}}), Script({Message {kRead, R(2)}})});
    EXPECT_EQ(dcb[0].state, 1);
    EXPECT_EQ(dcb[1].state, 0);  // the first holds port 1
    PMGR_Stop();
    // A driver whose Init refuses leaves the port free.
    setenv("TESTDRV_INIT_RESULT", "3", 1);
    PMGR_Start();
    EXPECT_EQ(dcb[0].state, 0);
    EXPECT_EQ(dcb[1].state, 1);  // so the second can have it
}

TEST_F(PromgrTest, PutTxWrapperAfterControlStart)
{
    setenv("TESTDRV_CONTROL_START", "2", 1);
    Start({Script({Message {kRead, R(1)}})});
    EXPECT_NE(dcb[0].services.PutTx, Vcomm_Drv[1].PutTx);
    dcb[0].services.PutTx(1, 'x');
    EXPECT_EQ(Sent(1), Bytes {'x'});
    // The GetRx wrapper answers -1 while nothing waits, then the byte.
    EXPECT_EQ(dcb[0].services.GetRx(1), -1);
    Stuff(1, Bytes {0xF0});
    EXPECT_EQ(dcb[0].services.GetRx(1), static_cast<int16_t>(0xF0));
}

TEST_F(PromgrTest, DriverTimers)
{
    for (int k = 0; k < PMGR_TIMERS; ++k)
        EXPECT_EQ(CreateTimer(), k);
    WriteTimer(0, 50);
    // A 33rd timer is refused; timer 0 keeps running for its owner.
    EXPECT_EQ(CreateTimer(), DRV_NO_TIMER);
    EXPECT_EQ(tcb[0].remaining, 5);
    WriteTimer(DRV_NO_TIMER, 10);
    EXPECT_EQ(ReadTimer(DRV_NO_TIMER), 0);
    for (auto [ms, ticks] : {std::pair {1u, 1}, {10u, 1}, {11u, 2}, {0u, 0}}) {
        WriteTimer(3, ms);
        EXPECT_EQ(tcb[3].remaining, ticks) << ms;
    }
    WriteTimer(4, 100);
    sysDTic += 3;
    EXPECT_EQ(ReadTimer(4), 7);
    sysDTic += 20;
    EXPECT_EQ(ReadTimer(4), 0);
    EXPECT_EQ(tcb[4].in_use, 1);
    // Outside run mode a read frees the timer.
    SR_Put(5, 1);
    WriteTimer(5, 100);
    EXPECT_EQ(ReadTimer(5), 0);
    EXPECT_EQ(tcb[5].in_use, 0);
    CloseTimer(6);
    EXPECT_EQ(CreateTimer(), 5);
}

TEST_F(PromgrTest, ReadsOncePerPollPassIntoRegisters)
{
    PortCfg port;
    port.poll = 5;  // 50 ms between pass starts
    Start({Script({Message {kRead, R(10), 0, 1, 0, 0, 2}}, port)});
    TestDrvState* s = State(0);
    s->read_fill[0] = 0x34, s->read_fill[1] = 0x12, s->read_fill[2] = 0x78, s->read_fill[3] = 0x56;
    Pass();
    EXPECT_EQ(s->reads, 1);
    EXPECT_EQ(s->last_body[0], 1);  // station
    EXPECT_EQ(RegGet(REG_R, 10), 0x1234);
    EXPECT_EQ(RegGet(REG_R, 11), 0x5678);
    Pass();
    EXPECT_EQ(s->reads, 2);  // the first pass began long before its period
    Pass(5);
    EXPECT_EQ(s->reads, 2);  // then each waits for the next poll period
    sysDTic += 6;
    Pass(3);
    EXPECT_EQ(s->reads, 3);
}

TEST_F(PromgrTest, FailuresMarkTheDeviceAndItRecovers)
{
    PortCfg port;
    port.retries = 2;
    port.delay = 100;
    Driver d = Script({Message {kRead, R(1)}, Message {kRead, R(2), 0, 1, 0, 0, 1, 5}}, port);
    d.devices[0].status = R(200);
    Start({d});
    Queue(0, {0, 99, 99, 99});
    Pass(2);  // both messages: the first reads, the second fails once
    Pass(4);  // two more failures end the retries
    EXPECT_EQ(RegGet(REG_R, 200), 99);  // the device's error code ...
    EXPECT_EQ(RegGet(REG_R, 201), 1);   // ... and the failing message's index
    EXPECT_GE(scb[0][0].state, 2);
    const int reads = State(0)->reads;
    Pass(6);
    EXPECT_EQ(State(0)->reads, reads);  // a failed device rests
    sysDTic += 101;
    Pass(6);
    EXPECT_GT(State(0)->reads, reads);  // back in service after the retry delay
    EXPECT_EQ(RegGet(REG_R, 200), 0);
    // A protocol error (1..50) goes to the status register, and the device fails at the scan
    // (a good answer of the device's other message would clear the word first).
    Queue(0, {7, 7});
    Pass(4);
    EXPECT_EQ(RegGet(REG_R, 200), 7);
}

TEST_F(PromgrTest, RetryCountZeroFailsAtTheFirstFailure)
{
    Driver d = Script({Message {kRead, R(1)}});
    d.devices[0].status = R(200);
    Start({d});
    Queue(0, {100});
    Pass(3);
    EXPECT_EQ(RegGet(REG_R, 200), 100);
    EXPECT_EQ(State(0)->reads, 1);
}

TEST_F(PromgrTest, WritesOnTriggerAndClearsTheBit)
{
    Start({Script({Message {kWriteTrig, R(20), M(5), 1, 0, 0, 2, 300}})});
    RegSet(REG_R, 20, 0xAAAA);
    RegSet(REG_R, 21, 0x5555);
    Pass(5);
    EXPECT_EQ(State(0)->writes, 0);
    BitSet(REG_M, 5, true);
    Pass(4);
    EXPECT_EQ(State(0)->writes, 1);
    EXPECT_EQ(GetLe16(State(0)->last_data), 0xAAAA);
    EXPECT_EQ(GetLe16(State(0)->last_data + 2), 0x5555);
    EXPECT_FALSE(BitGet(REG_M, 5));
    Pass(5);
    EXPECT_EQ(State(0)->writes, 1);
}

TEST_F(PromgrTest, ChangeOfValueWritesOneRunPerPass)
{
    Driver d = Script({Message {kCov | kRead, R(30), 0, 1, 0, 0, 4, 40}});
    d.devices[0].flags = 0x2000;  // one changed word per run
    Start({d});
    TestDrvState* s = State(0);
    s->read_fill[0] = 1, s->read_fill[2] = 2, s->read_fill[4] = 3, s->read_fill[6] = 4;
    Pass(4);
    EXPECT_EQ(RegGet(REG_R, 30), 1);
    EXPECT_EQ(RegGet(REG_R, 33), 4);
    // The program changes two registers: each goes out on its own, with its own address.
    RegSet(REG_R, 31, 20);
    RegSet(REG_R, 33, 40);
    for (int k = 0; k < 12 && s->writes < 2; ++k)
        Pass();
    ASSERT_EQ(s->writes, 2);
    EXPECT_EQ(s->last_body[3], 1);             // count
    EXPECT_EQ(GetLe16(s->last_body + 4), 43);  // address + 3
    EXPECT_EQ(GetLe16(s->last_data), 40);
    // A read while the program's change is not yet out keeps the program's value.
    s->read_fill[2] = 9;
    RegSet(REG_R, 32, 77);
    Pass(2);
    EXPECT_EQ(RegGet(REG_R, 32), 77);
}

TEST_F(PromgrTest, TriggeredPassFiltersByStation)
{
    PortCfg port;
    port.trigger = M(1);
    port.status = R(100);
    Start({Script({Message {kRead, R(1), 0, 3}, Message {kRead, R(2), 0, 4}}, port)});
    EXPECT_EQ(dcb[0].state, 5);  // waiting for the trigger
    Pass(3);
    EXPECT_EQ(State(0)->reads, 0);
    RegSet(REG_R, 100, 4);
    BitSet(REG_M, 1, true);
    Pass(3);
    EXPECT_EQ(State(0)->reads, 1);  // only station 4's message
    EXPECT_EQ(State(0)->last_body[0], 4);
    EXPECT_FALSE(BitGet(REG_M, 1));  // the pass's end clears the trigger
}

TEST_F(PromgrTest, StatisticsAndTheirClear)
{
    PortCfg port;
    port.stats = R(50);
    Start({Script({Message {kRead, R(1)}}, port)});
    State(0)->stats[0] = 11;
    State(0)->stats[1] = 22;
    Pass(2);
    EXPECT_EQ(RegGet(REG_R, 52), 11);
    EXPECT_EQ(RegGet(REG_R, 53), 22);
    RegSet(REG_R, 51, 0x8000);
    Pass();
    EXPECT_EQ(State(0)->clear_stats, 1);
    EXPECT_EQ(RegGet(REG_R, 51), 0);
}

TEST_F(PromgrTest, YieldResumesAtTheSameMessageAndTimesOut)
{
    PortCfg port;
    port.retries = 0;
    Driver d = Script({Message {kRead, R(1)}, Message {kRead, R(2)}}, port);
    d.devices[0].status = R(200);
    Start({d});
    Queue(0, {TESTDRV_YIELD, TESTDRV_YIELD, 0, 0});
    Pass();
    EXPECT_EQ(State(0)->reads, 1);
    EXPECT_EQ(dcb[0].run.resume_counter, 2u);
    Pass();
    EXPECT_EQ(State(0)->reads, 2);  // the first message again
    Pass();
    EXPECT_EQ(State(0)->reads, 4);  // done, then the second
    // A driver that never finishes a message loses it after 30 s.
    for (int k = 0; k < 64; ++k)
        Queue(0, {TESTDRV_YIELD});
    for (int k = 0; k < 40 && scb[0][0].state < 2; ++k) {
        Pass();
        sysDTic += 100;
    }
    EXPECT_GE(scb[0][0].state, 2);
    EXPECT_EQ(RegGet(REG_R, 200), 0x7FFF);
}

TEST_F(PromgrTest, SelfScheduledDriverRunsEveryScan)
{
    PortCfg port;
    port.mode = 0x8000;
    Start({Script({Message {kRead, R(1)}}, port)});
    TestDrvState* s = State(0);
    EXPECT_EQ(dcb[0].services.message, PmgrRunTable + pmgr_host[0].e.message_offset);
    Pass(3);
    EXPECT_EQ(s->scans, 3);
    EXPECT_EQ(s->reads, 0);
    PMGR_Stop();
    EXPECT_EQ(s->exit_calls, 1);
}

TEST_F(PromgrTest, PortSwitchHandsThePortBack)
{
    PortCfg port;
    port.mode = 0x11;
    port.port_switch = M(9);
    Start({Script({Message {kRead, R(1)}}, port)});
    Vcomm_Drv[1].OpenMode->protocol = 2;  // as the driver opened it
    Pass(2);
    const int reads = State(0)->reads;
    BitSet(REG_M, 9, true);
    Pass(3);
    EXPECT_EQ(Vcomm_Drv[1].OpenMode->proto(), SCI_PROTO_PROGRAM);
    EXPECT_EQ(TalkOverride[1], 0);
    EXPECT_EQ(port_switch[1], 1);
    EXPECT_EQ(State(0)->reads, reads);
    BitSet(REG_M, 9, false);
    Pass(3);
    EXPECT_EQ(State(0)->init_calls, 2);
    EXPECT_EQ(TalkOverride[1], 1);
    EXPECT_EQ(port_switch[1], 0);
    EXPECT_GT(State(0)->reads, reads);
}

TEST_F(PromgrTest, MessagesOfADisabledDeviceRest)
{
    Driver d = Script({Message {kRead, R(1)}});
    d.devices[0].flags = 2;
    d.devices[0].length = 32;
    d.devices[0].disable = M(12);
    Start({d});
    BitSet(REG_M, 12, true);
    // The walk reads what is due; the scan leaves the message alone, so nothing more is due.
    Pass(4);
    EXPECT_EQ(State(0)->reads, 1);
    BitSet(REG_M, 12, false);
    Pass(3);
    EXPECT_GE(State(0)->reads, 2);
}

TEST_F(PromgrTest, BuffersAndRegistersAreBoundedAtBinding)
{
    // A message of 4000 words leaves no room for a second in the driver's 16,384 words.
    Start({Script({Message {kRead, R(1), 0, 1, 0, 0, 0, 0, 8000}, Message {kRead, R(1), 0, 1, 0, 0, 0, 0, 500}})});
    EXPECT_EQ(dcb[0].state, 0);
    PMGR_Stop();
    // Registers past the end of their region.
    const uint32_t last_esr = REF_ESR_FIRST + 255 * 16;
    Start({Script({Message {kRead, last_esr, 0, 1, 0, 0, 2}})});
    EXPECT_EQ(dcb[0].state, 0);
    PMGR_Stop();
    Start({Script({Message {kRead, last_esr, 0, 1, 0, 0, 1}})});
    EXPECT_EQ(dcb[0].state, 1);
}

// ---- the handlers ----

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(def_, 0, sizeof def_);
        std::memset(rd_, 0, sizeof rd_);
        std::memset(wr_, 0, sizeof wr_);
        std::memset(reg_, 0, sizeof reg_);
        m_ = DrvMessageBlock {};
        m_.definition = def_;
        m_.read_buffer = rd_;
        m_.write_buffer = wr_;
        m_.registers = reg_;
    }
    void TearDown() override { ValtrixRuntime = valtrix_variables_enumerateded = 0; }
    uint8_t def_[32];
    uint8_t rd_[256], wr_[256], reg_[256];
    DrvMessageBlock m_;
};

TEST_F(HandlerTest, BitsFromAnOffsetKeepTheirNeighbours)
{
    m_.bit_offset = 5;
    m_.count = 6;
    reg_[0] = 0x1F;  // bits 0..4 set
    reg_[1] = 0xF8;  // bits 3..7 set
    rd_[0] = 0x2D;   // 101101
    PutBitPackedRegs(&m_);
    EXPECT_EQ(reg_[0], 0x1F | (0x2D << 5 & 0xE0));
    EXPECT_EQ(reg_[1], 0xF8 | (0x2D >> 3));
    GetBitPackedRegs(&m_);
    EXPECT_EQ(wr_[0] & 0x3F, 0x2D);
    // The compare finds the first changed bit and the run after it.
    reg_[1] = static_cast<uint8_t>(reg_[1] ^ 0x02);  // value 4
    EXPECT_EQ(CmpBitPackedRegs(&m_), 1);
    EXPECT_EQ(m_.compare_start, 4);
    EXPECT_EQ(m_.run_length, 1);
    EXPECT_EQ(m_.run_start, 0);
    EXPECT_EQ(CmpBitPackedRegs(&m_), 0);
    EXPECT_EQ(m_.compare_start, 0);
    // Shifted so the run starts at bit 0 of what the driver gets.
    const uint8_t data[2] = {0xF0, 0x0F};
    EXPECT_EQ(ShiftBitData(data, 4, 8)[0], 0xFF);
}

TEST_F(HandlerTest, IecBoolsPackTheirPartialByteWhole)
{
    ValtrixRuntime = valtrix_variables_enumerateded = 1;
    PutLe32(def_ + 4, 0xC0000000);
    m_.count = 11;
    for (int k = 0; k < 11; ++k)
        reg_[k] = 1;
    GetBitPackedRegs(&m_);
    EXPECT_EQ(wr_[0], 0xFF);
    EXPECT_EQ(wr_[1], 0x07);
    for (int k = 8; k < 11; ++k)
        reg_[k] = 0;
    wr_[1] = 0xFF;
    GetBitPackedRegs(&m_);
    EXPECT_EQ(wr_[1], 0x00);
    rd_[0] = 0x05;
    PutBitPackedRegs(&m_);
    EXPECT_EQ(reg_[0], 1);
    EXPECT_EQ(reg_[1], 0);
    EXPECT_EQ(reg_[2], 1);
}

TEST_F(HandlerTest, WordCompareRunsAndChangeOfValue)
{
    m_.count = 5;
    for (int i = 0; i < 5; ++i)
        PutLe16(reg_ + 2 * i, 10);
    GetRegs(&m_);
    PutLe16(reg_ + 2, 11);
    PutLe16(reg_ + 4, 12);
    PutLe16(reg_ + 8, 14);
    EXPECT_EQ(CmpRegs(&m_), 1);
    EXPECT_EQ(m_.compare_start, 1);
    EXPECT_EQ(m_.run_length, 2);
    m_.compare_start = 3;
    EXPECT_EQ(CmpRegs(&m_), 1);  // the last value: a run of one
    EXPECT_EQ(m_.compare_start, 4);
    EXPECT_EQ(m_.run_length, 1);
    m_.compare_start = 5;
    EXPECT_EQ(CmpRegs(&m_), 0);
    EXPECT_EQ(m_.compare_start, 0);
    // One value per run.
    PutLe16(reg_, 1);
    m_.flags = 1;
    EXPECT_EQ(CmpRegs(&m_), 1);
    EXPECT_EQ(m_.run_length, 1);
    // A read takes only the registers the program left alone.
    GetRegs(&m_);
    PutLe16(reg_ + 2, 99);
    for (int i = 0; i < 5; ++i)
        PutLe16(rd_ + 2 * i, 50);
    CovPutRegs(&m_);
    EXPECT_EQ(GetLe16(reg_), 50);
    EXPECT_EQ(GetLe16(reg_ + 2), 99);
    EXPECT_EQ(GetLe16(wr_ + 2), 11);
}

TEST_F(HandlerTest, StringCompareCoversWholeStrings)
{
    def_[0] = 2;   // change of value
    def_[21] = 7;  // string compare
    m_.count = 2;
    EXPECT_EQ(PMGR_WordCount(&m_), 86u);
    GetRegs(&m_);
    reg_[2 * 43 + 80] = 'x';  // the last word of the second string
    EXPECT_EQ(CmpRegs_string(&m_), 1);
    EXPECT_EQ(m_.compare_start, 1);
    EXPECT_EQ(m_.run_length, 1);
    EXPECT_EQ(wr_[2 * 43 + 80], 'x');
}

TEST_F(HandlerTest, ThirtyTwoBitWordOrder)
{
    m_.count = 1;
    PutLe16(reg_, 0x1111);
    PutLe16(reg_ + 2, 0x2222);
    GetDRegs(&m_);
    EXPECT_EQ(GetLe32(wr_), 0x22221111u);
    m_.flags = 0x10;
    GetDRegs(&m_);
    EXPECT_EQ(GetLe32(wr_), 0x11112222u);
    // The word-order option of the device with the message's own flag exchanges as 0x10 does,
    // and the two together cancel.
    m_.flags = 0x100;
    def_[1] = 0x01;
    GetDRegs(&m_);
    EXPECT_EQ(GetLe32(wr_), 0x11112222u);
    m_.flags = 0x110;
    GetDRegs(&m_);
    EXPECT_EQ(GetLe32(wr_), 0x22221111u);
    // Device option without the message's flag: straight.
    def_[1] = 0;
    m_.flags = 0x100;
    GetDRegs(&m_);
    EXPECT_EQ(GetLe32(wr_), 0x22221111u);
    m_.flags = 0x10;
    PutLe32(rd_, 0xAAAABBBB);
    PutDRegs(&m_);
    EXPECT_EQ(GetLe16(reg_), 0xAAAA);
    EXPECT_EQ(GetLe16(reg_ + 2), 0xBBBB);
}

TEST_F(HandlerTest, LongCountMessagesEachMoveTheirOwnWords)
{
    def_[0] = 1;  // read, value count 0
    PutLe16(def_ + 20, 3);
    for (int i = 0; i < 6; ++i)
        PutLe16(rd_ + 2 * i, static_cast<uint16_t>(i + 1));
    PutRegs(&m_);
    EXPECT_EQ(GetLe16(reg_ + 4), 3);
    EXPECT_EQ(GetLe16(reg_ + 6), 0);
    PutLe16(def_ + 20, 5);
    PutRegs(&m_);
    EXPECT_EQ(GetLe16(reg_ + 8), 5);
}

// ---- the ASCII driver against a device on a pseudo-terminal ----

TEST(PromgrAscii, ReadsAndWritesADevice)
{
    ScratchRoot root;
    SR_Put(5, 2);
    PtyDevice line("/dev/ttySP4");
    ASSERT_EQ(SCI1_Init(1), 1);
    Vcomm_Drv[1].Open(1, tvcan_mode);
    Driver d;
    d.image = ReadFile(TESTDRV_ASCII);
    d.port.port = 1;
    d.messages = {Message {kRead, R(1), 0, 5, 0, 0, 2, 100}, Message {kWriteTrig, R(10), M(3), 5, 0, 0, 1, 200}};
    Store(BuildTable({d}));
    PMGR_Start();
    ASSERT_EQ(dcb[0].state, 1);
    EXPECT_EQ(Vcomm_Drv[1].OpenMode->proto(), 2);
    auto serve = [&](const std::string& want, const std::string& answer) {
        std::string got;
        const bool ok = WaitFor([&] {
            PMGR_TheLoop(0);
            PMGR_Scan();
            got += line.ReceiveAfterPause().substr(0);
            return got.find('\r') != std::string::npos;
        });
        EXPECT_TRUE(ok) << got;
        EXPECT_EQ(got, want);
        line.Send(answer);
    };
    serve("R5,100,2\r", "5:7,65535\r");
    EXPECT_TRUE(WaitFor([] {
        PMGR_TheLoop(0);
        PMGR_Scan();
        return RegGet(REG_R, 2) == 65535;
    }));
    EXPECT_EQ(RegGet(REG_R, 1), 7);
    RegSet(REG_R, 10, 42);
    BitSet(REG_M, 3, true);
    std::string got;
    for (int k = 0; k < 2000 && got.find("W5") == std::string::npos; ++k) {
        PMGR_TheLoop(0);
        PMGR_Scan();
        got += line.ReceiveAfterPause();
        if (got.find("R5") != std::string::npos && got.find('\r') != std::string::npos && got.find("W5") == std::string::npos) {
            line.Send("5:7,65535\r");
            got.clear();
        }
    }
    EXPECT_NE(got.find("W5,200,42\r"), std::string::npos) << got;
    PMGR_Stop();
    EXPECT_EQ(Vcomm_Drv[1].OpenMode->proto(), SCI_PROTO_PROGRAM);
}

}  // namespace
