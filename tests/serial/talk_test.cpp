// The IEC twins of the user-port services over user port 1 (driver in intercept mode): open and
// close with block records as owners, send and receive through the IEC address hook, the
// modem block's low-byte result, Modbus master and slave blocks sharing a port, and the
// first-scan reset that may keep the programming port's modem link.
#include <cstring>
#include <string>

#include "core/command.h"
#include "core/hdisk.h"
#include "core/timer.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"
#include "serial/modbus.h"
#include "serial/modem.h"
#include "serial/talk.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

constexpr int kPort = 1;

// The IEC memory of these tests: addresses are offsets into one buffer.
uint8_t g_iec[256];
uint8_t* IecAddress(uint32_t address, uint32_t bytes)
{
    return address + uint64_t {bytes} <= sizeof g_iec ? g_iec + address : nullptr;
}

class TalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        InterceptPort(kPort, SCI_PROTO_PROGRAM);
        T5TalkAddress = IecAddress;
        std::memset(g_iec, 0, sizeof g_iec);
    }
    void TearDown() override
    {
        Board_SetClock(nullptr);
        T5TalkAddress = nullptr;
        ValtrixRuntime = valtrix_variables_enumerateded = 0;
    }
    ScratchRoot root;
};

TalkTransfer Transfer(uint16_t count, uint32_t buffer, uint32_t progress)
{
    return {kPort, count, {static_cast<uint16_t>(buffer >> 16), static_cast<uint16_t>(buffer)},
            {static_cast<uint16_t>(progress >> 16), static_cast<uint16_t>(progress)}};
}

TEST_F(TalkTest, BlocksOpenSendReceiveClose)
{
    const TalkOpenRequest open {kPort, {5, 0, 3, 0, 0, 2}}, other {kPort, {5, 0, 3, 0, 0, 2}};
    EXPECT_EQ(T5TalkOpen(&open, 1), 1);
    EXPECT_EQ(T5TalkOpen(&other, 1), 0);  // another record owns the port
    EXPECT_EQ(T5TalkOpen(&open, 1), 1);

    std::memcpy(g_iec + 10, "hello", 5);
    PutLe16(g_iec + 100, TALK_PROGRESS_IDLE);
    const TalkTransfer send = Transfer(5, 10, 100);
    EXPECT_EQ(T5TalkSend(&send, 1), 1);
    EXPECT_EQ(SentText(kPort), "hello");
    EXPECT_EQ(GetLe16(g_iec + 100), 5);
    // An address the runtime cannot give makes no progress.
    const TalkTransfer outside = Transfer(5, 254, 102);
    EXPECT_EQ(T5TalkSend(&outside, 1), 0);
    EXPECT_EQ(SentText(kPort), "");

    PutLe16(g_iec + 104, TALK_PROGRESS_IDLE);
    const TalkTransfer receive = Transfer(3, 20, 104);
    Stuff(kPort, std::string("ab"));
    EXPECT_EQ(T5TalkReceive(&receive, 1), 0);
    Stuff(kPort, std::string("c"));
    EXPECT_EQ(T5TalkReceive(&receive, 1), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(g_iec + 20), 3), "abc");
    EXPECT_EQ(T5TalkReceive(&receive, 0), 0);
    EXPECT_EQ(GetLe16(g_iec + 104), TALK_PROGRESS_IDLE);

    // The IEC runtime's own protocol on the port refuses an open.
    EXPECT_EQ(T5TalkOpen(&open, 0), 0);
    uint16_t port_word = kPort;
    EXPECT_EQ(T5TalkClose(&port_word, 1), 1);
    EXPECT_EQ(port_word, kPort + 1);  // the service advances the block's scratch word
    EXPECT_EQ(Vcomm_Drv[kPort].OpenMode->proto(), SCI_PROTO_PROGRAM);
    Vcomm_Drv[kPort].OpenMode->protocol = 6;
    EXPECT_EQ(T5TalkOpen(&open, 1), 0);
}

TEST_F(TalkTest, ModbusBlocksShareAPort)
{
    const TalkOpenRequest open {kPort, {5, 0, 3, 0, 0, 4}};
    ASSERT_EQ(T5TalkOpen(&open, 1), 1);
    uint8_t command[2] = {}, status_m[2] = {}, status_s[2] = {};
    uint8_t coils[4] = {1, 0, 1, 0};
    uint8_t holding[8] = {};
    ModbusSlaveMap map {coils, coils, holding, holding, 4, 4, 4, 4, 0, nullptr, 0};
    ModbusBlockRequest request {3, 1, 0, 4, coils, 0, 0};
    const TalkModbusArgs slave {kPort, 0, 8, 0, 0, 0, command, reinterpret_cast<uint8_t*>(&map), status_s};
    const TalkModbusArgs master {kPort, 0, 0, 0, 10, 0, command, reinterpret_cast<uint8_t*>(&request), status_m};
    ValtrixRuntime = valtrix_variables_enumerateded = 1;  // the blocks run inside an IEC application
    EXPECT_EQ(T5_TalkModbus(&slave, 1), 1);
    EXPECT_EQ(T5_TalkModbus(&master, 1), 0);  // the slave has the port
    EXPECT_EQ(T5_TalkModbus(&slave, 0), 0);
    EXPECT_EQ(T5_TalkModbus(&master, 1), 1);
    EXPECT_EQ(T5_TalkModbus(&slave, 1), 0);
    // The master's trigger is the work word holding 1.
    PutLe16(command, 1);
    EXPECT_EQ(T5_TalkModbus(&master, 1), 1);
    EXPECT_EQ(SentText(kPort), Ascii({3, 1, 0, 0, 0, 4}));
    EXPECT_EQ(T5_TalkModbus(&master, 0), 0);
    // A port without a Modbus protocol refuses; with the runtime's hand-back flag only the
    // programming port serves.
    uint16_t port_word = kPort;
    T5TalkClose(&port_word, 1);
    EXPECT_EQ(T5_TalkModbus(&master, 1), 0);
    t5runtime_modbusinit = 1;
    EXPECT_EQ(T5_TalkModbus(&master, 1), 0);
    t5runtime_modbusinit = 0;
}

TEST_F(TalkTest, ModemBlockAnswersItsLowByte)
{
    const TalkOpenRequest open {kPort, {5, 0, 3, 0, 0, 2}};
    ASSERT_EQ(T5TalkOpen(&open, 1), 1);
    TalkModemRequest rq {};
    rq.port = kPort;
    rq.kind = 3;
    EXPECT_EQ(T5TalkModem(&rq, 1), 255);
    rq.kind = MODEM_KIND_INIT;
    PutLe16(rq.data, 2);
    std::memcpy(rq.data + 2, "&F", 2);
    EXPECT_EQ(T5TalkModem(&rq, 1), 0);
    EXPECT_EQ(rq.status, MODEM_ST_IN_PROGRESS);
    FakeClock::AdvanceMs(1101);
    T5TalkModem(&rq, 1);
    FakeClock::AdvanceMs(1501);
    T5TalkModem(&rq, 1);
    Stuff(kPort, std::string("0\r"));
    T5TalkModem(&rq, 1);
    T5TalkModem(&rq, 1);
    EXPECT_EQ(SentText(kPort), "+++ATE0S0=0Q0V0X0&C1&D2\rAT&F\r");
    Stuff(kPort, std::string("0\r"));
    T5TalkModem(&rq, 1);
    EXPECT_EQ(T5TalkModem(&rq, 1), 1);
    EXPECT_EQ(T5TalkModem(&rq, 0), 0);
    EXPECT_EQ(rq.status, MODEM_ST_STOPPED);
}

TEST_F(TalkTest, FirstScanResetKeepsTheProgrammingPortsModemLink)
{
    Talk[0].modem_ready = 1;
    Talk[0].modem_latch[1] = 1;
    Talk[0].open_latch = 1;
    Talk[1].modem_ready = 1;
    SR_Put(34, 1);
    TalkInit();
    EXPECT_EQ(Talk[0].modem_latch[1], 1);
    EXPECT_EQ(Talk[0].modem_ready, 1);
    EXPECT_EQ(Talk[0].open_latch, 0);
    EXPECT_EQ(Talk[1].modem_ready, 0);
    EXPECT_EQ(TalkModemProtect, 1);
    SR_Put(34, 2);
    TalkInit();
    EXPECT_EQ(Talk[0].modem_ready, 0);
    EXPECT_EQ(TalkModemProtect, 0);
    // The driver override is a separate hold.
    EXPECT_EQ(Talk_Override(1), 1);
    EXPECT_EQ(Talk_Override(1), 0);
    EXPECT_EQ(Talk_Override(2), 0);
    TalkInit();
    EXPECT_EQ(Talk_Override(1), 0);
    Talk_Release(1);
    EXPECT_EQ(Talk_Override(1), 1);
}

}  // namespace
