// The dial-up modem dialogue on user port 1 (driver in intercept mode, hand-driven clock): the
// escape, the set-up string and each kind's command with numeric result codes, echoes, time-outs,
// failures with their statuses, hang-up, and the socket request of an internal cellular module.
#include <cstring>
#include <string>

#include "core/plc.h"
#include "core/timer.h"
#include "core/util.h"
#include "serial/modbus.h"
#include "serial/modem.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

constexpr int kPort = 1;
constexpr const char* kSetUp = "ATE0S0=0Q0V0X0&C1&D2";

class ModemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        InterceptPort(kPort, 2);
        ModemInit(kPort);
    }
    void TearDown() override { Board_SetClock(nullptr); }

    // Request data: kind 0 {length, text}, kind 1 {options, length, text}, kind 2 {ring count}.
    void Start(uint16_t kind, const std::string& text = "", uint16_t options = 0)
    {
        uint8_t* d = data_;
        std::memset(data_, 0, sizeof data_);
        if (kind == MODEM_KIND_DIAL) {
            PutLe16(d, options);
            d += 2;
        }
        if (kind == MODEM_KIND_ANSWER) {
            d[0] = static_cast<uint8_t>(text.empty() ? 0 : text[0]);
        } else {
            PutLe16(d, static_cast<uint16_t>(text.size()));
            std::memcpy(d + 2, text.data(), text.size());
        }
        kind_ = kind;
        const ModemRequest rq {0, kind, status_, data_, sizeof data_};
        ASSERT_EQ(ModemStart(kPort, &rq), 1);
        EXPECT_EQ(Status(), MODEM_ST_IN_PROGRESS);
    }
    uint16_t Status() const { return GetLe16(status_); }
    int Step() { return ModemExecute(kPort, kind_); }
    // Through the escape and the set-up string to the kind's command, which is returned.
    std::string ToCommand()
    {
        FakeClock::AdvanceMs(1101);
        Step();
        EXPECT_EQ(SentText(kPort), "+++");
        FakeClock::AdvanceMs(1501);
        Step();
        EXPECT_EQ(SentText(kPort), std::string(kSetUp) + "\r");
        Stuff(kPort, std::string(kSetUp) + "\r0\r");  // the echo, then OK
        Step();
        Step();
        return SentText(kPort);
    }
    ScratchRoot root;
    uint8_t status_[2] = {};
    uint8_t data_[MODEM_DATA_MAX] = {};
    uint16_t kind_ = 0;
};

TEST_F(ModemTest, InitialisationStringSucceeds)
{
    Start(MODEM_KIND_INIT, "&F");
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(SentText(kPort), "");  // 1.1 s pass before the escape
    EXPECT_EQ(ToCommand(), "AT&F\r");
    Stuff(kPort, "0\r");
    Step();
    EXPECT_EQ(Status(), MODEM_RC_OK);
    EXPECT_EQ(Step(), 1);
    // One kind at a time per port.
    const ModemRequest other {0, MODEM_KIND_DIAL, status_, data_, sizeof data_};
    EXPECT_EQ(ModemStart(kPort, &other), 0);
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_INIT), 1);
    EXPECT_EQ(Status(), MODEM_ST_STOPPED);
    EXPECT_EQ(Step(), 0);
}

TEST_F(ModemTest, FailuresEndWithTheirStatus)
{
    struct Case {
        const char* what;
        uint16_t kind;
        std::string setup_answer, answer;
        uint16_t status;
    };
    const Case cases[] = {
        {"set-up refused", MODEM_KIND_INIT, "4\r", "", MODEM_RC_ERROR},
        {"set-up answered with text", MODEM_KIND_INIT, "HUH\r", "", MODEM_RC_ERROR},
        {"no carrier", MODEM_KIND_DIAL, "0\r", "3\r", MODEM_RC_NO_CARRIER},
        {"speed code 7", MODEM_KIND_DIAL, "0\r", "7\r", MODEM_RC_CONNECT},  // above 4: CONNECT at a speed
        {"dial refused", MODEM_KIND_DIAL, "0\r", "4\r", MODEM_RC_ERROR},
        {"ring answered to an init", MODEM_KIND_INIT, "0\r", "2\r", MODEM_RC_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModemInit(kPort);
        Sent(kPort);
        Start(c.kind, "5551234");
        FakeClock::AdvanceMs(1101);
        Step();
        FakeClock::AdvanceMs(1501);
        Step();
        Sent(kPort);
        Stuff(kPort, c.setup_answer);
        Step();
        if (!c.answer.empty()) {
            Step();
            Stuff(kPort, c.answer);
            Step();
        }
        Step();
        EXPECT_EQ(Status(), c.status);
        ModemStop(kPort, c.kind);
        FakeClock::AdvanceMs(300);
        ModemStop(kPort, c.kind);
    }
}

TEST_F(ModemTest, DialConnectsAndKeepsTheLinkWithoutACarrierLine)
{
    Start(MODEM_KIND_DIAL, "5551234", 0);
    EXPECT_EQ(ToCommand(), "ATDT5551234\r");
    Stuff(kPort, "10\r");  // CONNECT at a speed
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Status(), MODEM_RC_CONNECT);
    // The user ports report no carrier at all (GetDCD 0): the connection stands until hang-up.
    for (int i = 0; i < 5; ++i) {
        FakeClock::AdvanceMs(1000);
        EXPECT_EQ(Step(), 1);
    }
    EXPECT_EQ(modem[kPort].connected, 1);
    // Data of the connection stays for the user program.
    Stuff(kPort, "data");
    EXPECT_EQ(Step(), 1);
    EXPECT_EQ(Vcomm_Drv[kPort].CountRx(kPort), 4);
    // Hang-up: the modem-control line drops for 250 ms before the status reads stopped.
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_DIAL), 0);
    FakeClock::AdvanceMs(100);
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_DIAL), 0);
    EXPECT_EQ(Status(), MODEM_RC_CONNECT);
    FakeClock::AdvanceMs(200);
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_DIAL), 1);
    EXPECT_EQ(Status(), MODEM_ST_STOPPED);
    EXPECT_EQ(modem[kPort].connected, 0);
    EXPECT_EQ(Vcomm_Drv[kPort].CountRx(kPort), 0);
}

TEST_F(ModemTest, PulseDialAndTimeouts)
{
    Start(MODEM_KIND_DIAL, "123.456 789", 1);
    EXPECT_EQ(ToCommand(), "ATDP123.456 789\r");
    FakeClock::AdvanceMs(119000);
    Step();
    EXPECT_EQ(Status(), MODEM_ST_IN_PROGRESS);
    FakeClock::AdvanceMs(1100);
    Step();
    EXPECT_EQ(Status(), MODEM_ST_TIMEOUT);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Status(), MODEM_ST_TIMEOUT);
    ModemStop(kPort, MODEM_KIND_DIAL);
    FakeClock::AdvanceMs(300);
    ModemStop(kPort, MODEM_KIND_DIAL);
    // A silent modem times the set-up out after 10 s.
    Start(MODEM_KIND_INIT, "Z");
    FakeClock::AdvanceMs(1101);
    Step();
    FakeClock::AdvanceMs(1501);
    Step();
    FakeClock::AdvanceMs(10001);
    Step();
    Step();
    EXPECT_EQ(Status(), MODEM_ST_TIMEOUT);
}

TEST_F(ModemTest, DialNumberFromARegisterIsCut)
{
    const char text[] = "0123456789 ignored";
    std::memcpy(RegPtr(REG_R, 40), text, sizeof text);
    std::memset(data_, 0, sizeof data_);
    PutLe16(data_ + 2, static_cast<uint16_t>(WordRef(REG_R, 40)));
    kind_ = MODEM_KIND_DIAL;
    const ModemRequest rq {0, MODEM_KIND_DIAL, status_, data_, 4};
    ASSERT_EQ(ModemStart(kPort, &rq), 1);
    EXPECT_EQ(ToCommand(), "ATDT0123456789\r");
    // The IEC twin takes the text inline; a length of 10 ends at the text's NUL.
    ModemStop(kPort, MODEM_KIND_DIAL);
    FakeClock::AdvanceMs(300);
    ModemStop(kPort, MODEM_KIND_DIAL);
    std::memset(data_, 0, sizeof data_);
    PutLe16(data_ + 2, 10);
    std::memcpy(data_ + 4, "777", 3);
    const ModemRequest block {0, MODEM_KIND_DIAL, status_, data_, sizeof data_};
    ASSERT_EQ(ModemStart(kPort, &block), 1);
    FakeClock::AdvanceMs(1101);
    T5ModemExecute(kPort, 1);
    FakeClock::AdvanceMs(1501);
    T5ModemExecute(kPort, 1);
    Stuff(kPort, "0\r");
    T5ModemExecute(kPort, 1);
    Sent(kPort);
    T5ModemExecute(kPort, 1);
    EXPECT_EQ(SentText(kPort), "ATDT777\r");
}

TEST_F(ModemTest, AutoAnswerWaitsForTheRing)
{
    Start(MODEM_KIND_ANSWER, std::string(1, '\3'));
    EXPECT_EQ(ToCommand(), "ATS0=003\r");
    Stuff(kPort, "0\r");
    Step();
    EXPECT_EQ(Status(), MODEM_RC_OK);
    for (int i = 0; i < 3; ++i) {
        FakeClock::AdvanceMs(60000);
        EXPECT_EQ(Step(), 0);  // waiting for a call has no time-out
    }
    EXPECT_EQ(Status(), MODEM_RC_OK);
    Stuff(kPort, "2\r");
    Step();
    EXPECT_EQ(Status(), MODEM_RC_RING);
    Stuff(kPort, "1\r");
    EXPECT_EQ(Step(), 1);
    EXPECT_EQ(Status(), MODEM_RC_CONNECT);
    EXPECT_EQ(Step(), 1);
    // A ring not followed by a connection within 30 s reads as no carrier.
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_ANSWER), 0);
    FakeClock::AdvanceMs(300);
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_ANSWER), 1);
    Start(MODEM_KIND_ANSWER, std::string(1, '\1'));
    ToCommand();
    Stuff(kPort, "0\r");
    Step();
    Stuff(kPort, "2\r");
    Step();
    FakeClock::AdvanceMs(30001);
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(Status(), MODEM_RC_NO_CARRIER);
    EXPECT_STREQ(BinToDec(7), "007");
    EXPECT_STREQ(BinToDec(255), "255");
}

TEST_F(ModemTest, SocketRequestOfAnInternalModule)
{
    ModemConnRequest r;
    ModemParseConnRequest("10.1.2.3/502", 12, 0, &r);
    EXPECT_EQ(r.address, 0x0A010203u);
    EXPECT_EQ(r.port, 502);
    EXPECT_EQ(r.flags, MODEM_SOCK_CLIENT);
    ModemParseConnRequest("0.0.0.0", 7, 1, &r);
    EXPECT_EQ(r.port, 1001);  // no client address: listen
    EXPECT_EQ(r.flags, MODEM_SOCK_UDP);
    const char bytes[] = {'p', 3, 2, 1, 10, static_cast<char>(0xF6), 0x01};
    ModemParseConnRequest(bytes, sizeof bytes, 0, &r);
    EXPECT_EQ(r.address, 0x0A010203u);
    EXPECT_EQ(r.port, 502);
    // On such a module a dial opens modem socket 0 and switches the Modbus TCP framing on.
    io_init[1] = 28175;
    Start(MODEM_KIND_DIAL, "10.1.2.3/502");
    EXPECT_EQ(Step(), 0);
    EXPECT_EQ(modem[kPort].conn.port, 502);
    EXPECT_EQ(ModbusTCP_St.flags & 1, 1);
    EXPECT_EQ(Status(), MODEM_ST_IN_PROGRESS);
    EXPECT_EQ(SentText(kPort), "");
    EXPECT_EQ(ModemStop(kPort, MODEM_KIND_DIAL), 1);
    EXPECT_EQ(ModbusTCP_St.flags & 1, 0);
    io_init[1] = 0;
}

}  // namespace
