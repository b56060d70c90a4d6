// The cellular modem cycle on serial port 2 (its driver in intercept mode, hand-driven clock) with
// a test modem: initialisation and identity, the signal from the cell monitor, the data context
// and its firewall entry, socket connect, send and receive, incoming connections, the status
// list, the transmit buffer's limits, and a modem that stops answering.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/plc.h"
#include "core/timer.h"
#include "core/util.h"
#include "net/tvcan.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/modem.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

// The serial port the modem cycle drives; every intercepted line, injected reply and check of the
// modem's own access to a socket goes through it.
constexpr int kPort = CELLULAR_PORT;

// Answers the engine's commands as a registered modem with a data context would.
struct TestModem {
    // When set, each line is still recorded but nothing is answered, so the engine sees a modem
    // that has gone silent.
    bool mute = false;
    // Power put into the #MONI reply; the first test expects -75 dBm to give signal 19.
    int monitor_dbm = -75;
    // Ids 1 to 6 are the modem's connection ids, one above the engine's socket index; an id not in
    // the map is reported as status 0.
    std::map<int, int> status;           // connection id -> status digit of "AT#SS"
    std::map<int, std::string> incoming;  // connection id -> "remote address,port" of status 5
    std::map<int, std::string> data;      // connection id -> bytes waiting
    std::vector<std::string> lines;       // everything sent
    std::map<int, std::string> sent_data;
    // Set by AT#SSENDEXT; while it is nonzero the next text is payload and not a command.
    size_t expect_data = 0;
    std::string sms_number, sms_text, deleted;
    int data_id = 0;

    std::string Answer(const std::string& out)
    {
        lines.push_back(out);
        if (mute)
            return "";
        // Checked before any prefix, so a payload that happens to start with "AT" is still stored
        // as data; only the announced count is kept, and the rest of the text is dropped.
        if (expect_data) {
            sent_data[data_id] += out.substr(0, expect_data);
            expect_data = 0;
            return "\r\nOK\r\n";
        }
        // rfind with position 0 can only match at the start, so this is a starts-with test.
        auto is = [&](const char* prefix) { return out.rfind(prefix, 0) == 0; };
        if (is("AT+CPIN?"))
            return "\r\n+CPIN: READY\r\n\r\nOK\r\n";
        if (is("AT+CREG?"))
            return "\r\n+CREG: 0,1\r\n\r\nOK\r\n";
        if (is("AT#SGACT=1,1"))
            return "\r\n#SGACT: 10.64.1.2\r\n\r\nOK\r\n";
        if (is("AT#MONI"))
            return "\r\n#MONI: TestNet BSIC:22 RxQual:0 LAC:A1B2 Id:1234 ARFCN:60 PWR:" + std::to_string(monitor_dbm) +
                   "dbm TA:1\r\n\r\nOK\r\n";
        if (is("AT+CGSN"))
            return "\r\n351956041234567\r\n\r\nOK\r\n";
        if (is("AT+CNUM"))
            return "\r\n+CNUM: \"\",\"+3912345678\",145\r\n\r\nOK\r\n";
        if (is("AT+COPS?"))
            return "\r\n+COPS: 0,0,\"TestNet\",2\r\n\r\nOK\r\n";
        if (is("AT+GMR"))
            return "\r\n16.01.300\r\n\r\nOK\r\n";
        if (is("AT+GMM"))
            return "\r\nHE910-D\r\n\r\nOK\r\n";
        // Exact match, so only the plain list query gets the six status lines; status 5 lines
        // carry the local address and port followed by the caller's "address,port", and the other
        // lines carry zeros.
        if (out == "AT#SS\r") {
            std::string a = "\r\n";
            for (int id = 1; id <= 6; ++id) {
                const int st = status.count(id) ? status[id] : 0;
                a += "#SS: " + std::to_string(id) + "," + std::to_string(st);
                a += st == 5 ? ",10.64.1.2,18501," + incoming[id] : ",0.0.0.0,0,0.0.0.0,0";
                a += "\r\n";
            }
            return a + "\r\nOK\r\n";
        }
        if (is("AT#SD=")) {
            // out[6] is the digit after "AT#SD=", for example 3 in "AT#SD=3,0,502,..."; ids are
            // one digit. Status 2 stays until Connect's lambda turns it into 1.
            status[out[6] - '0'] = 2;
            return "\r\nOK\r\n";
        }
        if (is("AT#SL=")) {
            // In "AT#SL=2,1,18501", out[8] is the listen flag: 1 reports status 4 and 0 frees the
            // id.
            status[out[6] - '0'] = out[8] == '1' ? 4 : 0;
            return "\r\nOK\r\n";
        }
        if (is("AT#SA=")) {
            // Accepting also gives 2; the tests set 1 themselves when the connection should look
            // established.
            status[out[6] - '0'] = 2;
            return "\r\nOK\r\n";
        }
        if (is("AT#SH=")) {
            status[out[6] - '0'] = 0;
            return "\r\nOK\r\n";
        }
        if (is("AT#SSENDEXT=")) {
            // In "AT#SSENDEXT=1,17\r", out[12] is the id and atoi from offset 14 reads 17,
            // stopping at the carriage return; the "> " prompt invites the payload.
            data_id = out[12] - '0';
            expect_data = static_cast<size_t>(std::atoi(out.c_str() + 14));
            return "\r\n> ";
        }
        if (is("AT+CMGS=")) {
            // The number keeps its trailing carriage return.
            sms_number = out.substr(8);
            return "\r\n> ";
        }
        // Text ended by Ctrl-Z counts as a message only after a CMGS prompt; clearing the number
        // means each message needs its own CMGS.
        if (!sms_number.empty() && out.find('\x1a') != std::string::npos) {
            sms_text = out.substr(0, out.find('\x1a'));
            sms_number.clear();
            return "\r\n+CMGS: 7\r\n\r\nOK\r\n";
        }
        if (is("AT+CMGL=")) {
            return "\r\n+CMGL: 1,\"REC UNREAD\",\"+3911\",,\"26/12/15,10:00:00+04\"\r\nSTATUS\r\n\r\nOK\r\n";
        }
        if (is("AT+CMGD=")) {
            // The index keeps its trailing carriage return, which is why the SMS test compares
            // against "1\r".
            deleted = out.substr(8);
            return "\r\nOK\r\n";
        }
        // out[9] is the id; all waiting bytes are returned at once, then removed, and the status
        // goes to 2, which clears the status 3 that the tests use to announce data.
        if (is("AT#SRECV=")) {
            const int id = out[9] - '0';
            const std::string d = data[id];
            data.erase(id);
            status[id] = 2;
            return "\r\n#SRECV: " + std::to_string(id) + "," + std::to_string(d.size()) + "\r\n" + d + "\r\n\r\nOK\r\n";
        }
        return "\r\nOK\r\n";
    }
};

class Cellular : public ::testing::Test {
protected:
    TestModem m;

    void SetUp() override
    {
        // The engine's time now moves only through FakeClock::AdvanceMs, so each Pass advances
        // time by a known amount; TearDown unhooks the clock.
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        SCI2_Init(kPort);
        // In intercept mode what the driver transmits is collected for SentText, and replies are
        // injected with Stuff, so no real line is involved.
        InterceptPort(kPort, 1);
        io_init[1] = 28431;
        GsmConfigMarker = GSM_CONFIG_MARKER;
        // 13 is the length of "internet.test" without its terminator; this APN appears in the
        // AT+CGDCONT line that the first test checks.
        AtConfigSet(AT_CFG_APN, "internet.test", 13);
    }
    void TearDown() override { Board_SetClock(nullptr); }

    // One engine step. Whatever it sent is answered at once, so the reply is already waiting when
    // the next ModemCycle runs; then fake time moves by ms.
    void Pass(uint32_t ms = 10)
    {
        ModemCycle();
        const std::string out = SentText(kPort);
        if (!out.empty())
            Stuff(kPort, m.Answer(out));
        FakeClock::AdvanceMs(ms);
    }
    template <typename F>
    bool PassUntil(F done, int passes = 5000, uint32_t ms = 10)
    {
        for (int i = 0; i < passes; ++i) {
            if (done())
                return true;
            Pass(ms);
        }
        return done();
    }
    bool SentLine(const std::string& line) const
    {
        for (const auto& l : m.lines)
            if (l == line)
                return true;
        return false;
    }
    // Position of the first exact match in the record, or -1 if there is none.
    int Index(const std::string& line) const
    {
        for (size_t i = 0; i < m.lines.size(); ++i)
            if (m.lines[i] == line)
                return static_cast<int>(i);
        return -1;
    }
    // The first wait is for initialisation to finish and the engine to be idle; the second is for
    // a signal between 1 and 98, so 0 and 99 are both still waiting.
    void Ready()
    {
        ASSERT_TRUE(PassUntil([] { return CheckInit() && at_status.state == AT_STATE_IDLE; }));
        ASSERT_TRUE(PassUntil([] { return at_status.signal >= 1 && at_status.signal <= 98; }));
    }
    // 0x0A000002 is 10.0.0.2. The request is repeated until it returns 0, and during the wait a
    // status of 2 left by AT#SD is changed to 1, so the next #SS shows the dial completed.
    void Connect(int index, uint16_t port = 502)
    {
        ModemConnRequest rq {0x0A000002, port, static_cast<uint8_t>(index), MODEM_SOCK_CLIENT, {}};
        ModemDataConnRequest(&rq);
        m.status[index + 1] = 0;
        ASSERT_TRUE(PassUntil([&] {
            if (m.status[index + 1] == 2)
                m.status[index + 1] = 1;
            return ModemDataConnRequest(&rq) == 0;
        }));
    }
};

TEST_F(Cellular, InitialisationIdentitySignalAndContext)
{
    Ready();
    EXPECT_STREQ(at_status.imei, "351956041234567");
    EXPECT_STREQ(at_status.network, "\"TestNet\"");
    EXPECT_EQ(at_status.technology, 2);
    EXPECT_EQ(at_status.model, 3) << "HE910-D";
    // At -75 dBm the expected quality is 19.
    EXPECT_EQ(at_status.signal, 19) << "-75 dBm is -113 + 2 * 19";
    EXPECT_FALSE(SentLine("AT+CSCA=\r")) << "no service centre configured";
    EXPECT_FALSE(at_status.status & AT_ST_CONTEXT) << "no socket asked for one";

    GsmRemoteAddress = 0xC0A80A05;
    Connect(2);
    EXPECT_TRUE(at_status.status & AT_ST_CONTEXT);
    EXPECT_STREQ(at_status.ip, "10.64.1.2");
    EXPECT_TRUE(SentLine("AT+CGDCONT=1,\"IP\",\"internet.test\",\"0.0.0.0\",0,0\r"));
    EXPECT_TRUE(SentLine("AT#FRWL=1,\"192.168.10.5\",\"255.255.255.255\"\r")) << "open to the configured address alone";
    // Socket index 2 becomes connection id 3 in the dial command.
    EXPECT_TRUE(SentLine("AT#SD=3,0,502,\"10.0.0.2\",0,0,1\r")) << "socket 2 is connection 3, local port 0";
}

TEST_F(Cellular, SignalPowerMapping)
{
    // Each dBm level is checked against its expected quality, and a failing case is reported with
    // its dBm.
    const struct {
        int dbm;
        uint8_t q;
    } cases[]
        = {{-113, 0}, {-111, 1}, {-51, 31}, {-120, 1}, {-112, 5}, {-96, 5}, {-94, 12}, {-76, 12}, {-49, 25}, {-74, 25}};
    for (const auto& c : cases)
        EXPECT_EQ(SignalFromPower(c.dbm), c.q) << c.dbm;
}

TEST_F(Cellular, NoSignalOpensNothing)
{
    ASSERT_TRUE(PassUntil([] { return CheckInit() && at_status.state == AT_STATE_IDLE; }));
    // 99 is written before every pass, so no reading from the cell monitor can lift the engine out
    // of the no-signal case for the whole 300 passes (3 s of fake time).
    at_status.signal = 99;
    ModemConnRequest rq {0x0A000002, 502, 0, MODEM_SOCK_CLIENT, {}};
    ModemDataConnRequest(&rq);
    for (int i = 0; i < 300; ++i) {
        at_status.signal = 99;
        Pass();
    }
    // Over the whole run, neither context activation nor a dial may ever have been sent.
    for (const auto& l : m.lines) {
        EXPECT_NE(l.rfind("AT#SGACT=1,1", 0), 0u);
        EXPECT_NE(l.rfind("AT#SD=", 0), 0u);
    }
}

TEST_F(Cellular, ConnectsArePacedOneSecondApart)
{
    Ready();
    // Connecting socket 0 first brings the context up before the two timed dials.
    Connect(0);
    const size_t first = m.lines.size();
    uint64_t first_at = 0, second_at = 0;
    ModemConnRequest a {0x0A000002, 1000, 3, MODEM_SOCK_CLIENT, {}}, b {0x0A000002, 1001, 4, MODEM_SOCK_CLIENT, {}};
    ModemDataConnRequest(&a);
    ModemDataConnRequest(&b);
    ASSERT_TRUE(PassUntil([&] {
        // Socket indexes 3 and 4 are connection ids 4 and 5; each time is taken the first pass its
        // line shows up.
        for (size_t i = first; i < m.lines.size(); ++i) {
            if (m.lines[i].rfind("AT#SD=4", 0) == 0 && !first_at)
                first_at = FakeClock::ns;
            if (m.lines[i].rfind("AT#SD=5", 0) == 0 && !second_at)
                second_at = FakeClock::ns;
        }
        return first_at && second_at;
    }));
    EXPECT_GE(second_at - first_at, 1'000'000'000ull);
}

TEST_F(Cellular, DataBothWaysKeepsResultWords)
{
    Ready();
    Connect(0);
    // The modem's port uses the socket; a user port only once its modem instruction opened it.
    EXPECT_EQ(IsModemSocketActive(kPort, 0), 0);
    EXPECT_EQ(IsModemSocketActive(1, 0), 1);
    ModemSocketUser(0, 1);
    EXPECT_EQ(IsModemSocketActive(1, 0), 0);
    EXPECT_EQ(IsModemSocketActive(0, 0), 1);
    ModemSocketUser(0, -1);
    // The payload contains modem result words, so the test shows they are sent as plain data and
    // do not end the exchange.
    const std::string out = "query ERROR\r\nOK\r\n";
    ASSERT_EQ(ModemDataSend(0, reinterpret_cast<const uint8_t*>(out.data()), static_cast<uint32_t>(out.size()), 1), 0);
    ASSERT_TRUE(PassUntil([&] { return m.sent_data[1] == out && socket_info_st[0].pending == 0; }));
    EXPECT_EQ(socket_info_st[0].sent_total, out.size());

    // The received bytes also look like modem results; the test expects them delivered unchanged,
    // with no critical error and no loss of initialisation.
    const std::string in = "\r\nERROR\r\nanswer OK\r\n\r\nOK";
    m.data[1] = in;
    m.status[1] = 3;
    std::string got;
    ASSERT_TRUE(PassUntil([&] {
        while (ModemCheckRecv(0) == 1)
            got += static_cast<char>(ModemDataRecv(0));
        return got.size() >= in.size();
    }));
    EXPECT_EQ(got, in);
    EXPECT_EQ(at_status.critical, 0);
    EXPECT_TRUE(CheckInit());
}

TEST_F(Cellular, TransmitBufferLimits)
{
    Ready();
    Connect(1);
    // Static, because the test expects the engine to keep a pointer to this buffer (tx_data) until
    // it has been sent.
    static uint8_t big[1500];
    std::memset(big, 'x', sizeof big);
    EXPECT_EQ(ModemDataSend(1, big, sizeof big, 1), 0)
        << "too big to copy, nothing pending: sent from the caller's buffer";
    EXPECT_EQ(socket_info_st[1].tx_data, big);
    // The test expects a second send to be refused, and the refusal flag set, while the 1500 bytes
    // are still pending.
    EXPECT_EQ(ModemDataSend(1, big, 1, 1), 1);
    EXPECT_TRUE(socket_info_st[1].flags & MSF_SEND_REFUSED);
    ASSERT_TRUE(PassUntil([&] { return socket_info_st[1].pending == 0; }));
    EXPECT_EQ(m.sent_data[2].size(), 1500u);
    // 1499 bytes are accepted, and then not even one more byte fits.
    EXPECT_EQ(ModemDataSend(1, big, 1499, 1), 0);
    EXPECT_EQ(ModemDataSend(1, big, 1, 1), 1) << "1499 pending: one more does not fit";
    // Index 6 is refused, and index 4 was never connected.
    EXPECT_EQ(ModemDataSend(6, big, 1, 1), 1);
    EXPECT_EQ(ModemDataSend(4, big, 1, 1), 1) << "not connected";
}

TEST_F(Cellular, IncomingConnectionIsAccepted)
{
    Ready();
    // Remote address 0, local port 18501 and type 0 make a listen request; socket index 1 is
    // connection id 2.
    ModemConnRequest rq {0, 18501, 1, 0, {}};
    ModemDataConnRequest(&rq);
    ASSERT_TRUE(PassUntil([] { return socket_info_st[1].state == MSS_LISTENING; }));
    EXPECT_TRUE(SentLine("AT#SL=2,1,18501\r"));
    // Status 5 and a caller in incoming make the next #SS report an incoming connection.
    m.status[2] = 5;
    m.incoming[2] = "10.0.0.9,40000";
    ASSERT_TRUE(PassUntil([&] { return SentLine("AT#SA=2,1\r"); }));
    EXPECT_STREQ(socket_info_st[1].host, "10.0.0.9");
    EXPECT_STREQ(socket_info_st[1].remote_port_text, "40000");
    m.status[2] = 1;
    ASSERT_TRUE(PassUntil([] { return socket_info_st[1].state == MSS_ACTIVE; }));

    // The programming link's socket serves its client only once the challenge is answered:
    // a wrong answer is refused, the right one to a new challenge accepted, and the bytes that
    // came after it are the command protocol's.
    auto message = [](uint16_t kind, uint32_t key) {
        // A header of tvcan::HEADER bytes with key, version, echo and kind written little-endian;
        // every other byte is zero.
        uint8_t h[tvcan::HEADER] = {};
        PutLe32(h + tvcan::KEY, key);
        PutLe16(h + tvcan::VERSION, 2);
        PutLe16(h + tvcan::ECHO1, 0x1234);
        PutLe16(h + tvcan::KIND, kind);
        return std::string(reinterpret_cast<const char*>(h), sizeof h);
    };
    // Clears the previous reply, queues the request as incoming data with status 3, waits until a
    // whole header has been sent back, and returns the reply's kind and key.
    auto exchange = [&](const std::string& request) {
        m.sent_data[2].clear();
        m.data[2] = request;
        m.status[2] = 3;
        EXPECT_TRUE(PassUntil([&] { return m.sent_data[2].size() >= tvcan::HEADER; }));
        const auto* r = reinterpret_cast<const uint8_t*>(m.sent_data[2].data());
        EXPECT_EQ(GetLe16(r + tvcan::ECHO1), 0x1234) << "the request's echo fields come back";
        return std::pair {GetLe16(r + tvcan::KIND), GetLe32(r + tvcan::KEY)};
    };
    EXPECT_EQ(IsModemSocketActive(kPort, 1), 1) << "no challenge answered yet";
    const auto [kind, challenge] = exchange(message(tvcan::KIND_CHALLENGE, 0));
    EXPECT_EQ(kind, tvcan::KIND_CHALLENGE);
    EXPECT_EQ(challenge, TvcanChallengeOf(TvcanExpectedAnswer()));
    // An answer one above the expected value is refused, and the socket stays closed to the
    // modem's port.
    EXPECT_EQ(exchange(message(tvcan::KIND_ANSWER, TvcanExpectedAnswer() + 1)).first, tvcan::ST_REFUSED);
    EXPECT_EQ(IsModemSocketActive(kPort, 1), 1);
    EXPECT_EQ(exchange(message(tvcan::KIND_ANSWER, TvcanExpectedAnswer())).first, tvcan::ST_REFUSED)
        << "an answer without its challenge";
    exchange(message(tvcan::KIND_CHALLENGE, 0));
    // The two bytes after the accepted answer, 0x09 and 0xff, are expected to be kept for
    // ModemDataRecv and not taken as part of the exchange.
    EXPECT_EQ(exchange(message(tvcan::KIND_ANSWER, TvcanExpectedAnswer()) + "\x09\xff").first, tvcan::ST_OK);
    EXPECT_EQ(IsModemSocketActive(kPort, 1), 0);
    EXPECT_EQ(IsModemSocketActive(0, 1), 0) << "the programming port's protocol uses it";
    EXPECT_EQ(IsModemSocketActive(1, 1), 1) << "another port";
    ASSERT_EQ(ModemCheckRecv(1), 1);
    EXPECT_EQ(ModemDataRecv(1), 0x09);
    EXPECT_EQ(ModemDataRecv(1), 0xff);
    EXPECT_EQ(ModemCheckRecv(1), 0);

    // Listening again after the connection: the next caller is accepted and challenged anew.
    m.status[2] = 4;
    ASSERT_TRUE(PassUntil([] { return socket_info_st[1].state == MSS_LISTENING; }));
    EXPECT_EQ(IsModemSocketActive(kPort, 1), 1);
    // Clearing the record lets SentLine see only the accept for this new caller.
    m.lines.clear();
    m.status[2] = 5;
    m.incoming[2] = "10.0.0.10,40001";
    ASSERT_TRUE(PassUntil([&] { return SentLine("AT#SA=2,1\r"); }));
    EXPECT_STREQ(socket_info_st[1].host, "10.0.0.10");
    m.status[2] = 1;
    ASSERT_TRUE(PassUntil([] { return socket_info_st[1].state == MSS_ACTIVE; }));
    EXPECT_EQ(IsModemSocketActive(kPort, 1), 1);
    // A caller that came between two polls, the previous connection closed unseen: accepted too.
    m.lines.clear();
    // This time status 5 follows status 1 directly, with no listening status in between.
    m.status[2] = 5;
    m.incoming[2] = "10.0.0.11,40002";
    ASSERT_TRUE(PassUntil([&] { return SentLine("AT#SA=2,1\r"); }));
    EXPECT_STREQ(socket_info_st[1].host, "10.0.0.11");
    m.status[2] = 1;
    ASSERT_TRUE(PassUntil([] { return socket_info_st[1].state == MSS_ACTIVE; }));
    ModemDataDisConnRequest(1);
    // Closing a listening socket is expected to send both a socket close and a listen-off command
    // for the same port.
    ASSERT_TRUE(PassUntil([&] { return SentLine("AT#SH=2\r") && SentLine("AT#SL=2,0,18501\r"); }));
}

TEST_F(Cellular, AClosedClientIsClosedOnceAndFreedByTheStatusList)
{
    Ready();
    Connect(2);
    ModemDataDisConnRequest(2);
    ASSERT_TRUE(PassUntil([] { return socket_info_st[2].state == MSS_FREE; }));
    // The close command must appear exactly once, even though the socket is freed only later, when
    // the status list shows id 3 as closed (status 0).
    EXPECT_EQ(std::count(m.lines.begin(), m.lines.end(), std::string("AT#SH=3\r")), 1);
}

TEST_F(Cellular, SmsSendListAndDelete)
{
    Ready();
    char number_text[] = "+3912345", text_text[] = "tank low";
    AtArgRecord number {8, sizeof number_text, number_text, nullptr}, text {8, sizeof text_text, text_text, nullptr};
    int r = 0;
    // The test expects 0 while the send is in progress and 1 once it has gone through.
    ASSERT_TRUE(PassUntil([&] { return (r = SendSMSTelit(&number, &text)) != 0; }));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(m.sms_text, "tank low");
    EXPECT_TRUE(SentLine("AT+CMGS=+3912345\r"));

    // The next one 2 s later waits until 5 s have passed since the first.
    FakeClock::AdvanceMs(2000);
    const uint64_t asked = FakeClock::ns;
    uint64_t started = 0;
    ASSERT_TRUE(PassUntil([&] {
        r = SendSMSTelit(&number, &text);
        // Records the first moment the engine's state reads 34, and takes that as the start of the
        // second send.
        if (!started && at_status.state == 34)
            started = FakeClock::ns;
        return r != 0;
    }));
    // 2.9 s is the 3 s left of the 5 s spacing, minus one 100 ms step of margin.
    EXPECT_GE(started - asked, 2'900'000'000ull);

    uint8_t list[1024];
    uint16_t offset = 0;
    ASSERT_TRUE(PassUntil([&] { return ReceiveSMS(list, sizeof list, &offset) == 0; }));
    // The list starts with a 16-bit little-endian length, followed by the text; offset is expected
    // to point at the first message index "1,".
    const std::string listed(reinterpret_cast<const char*>(list + 2), list[0] | list[1] << 8);
    EXPECT_EQ(listed.substr(offset, 2), "1,") << listed;

    char index_text[] = "1";
    AtArgRecord index {1, sizeof index_text, index_text, nullptr};
    ASSERT_TRUE(PassUntil([&] { return DeleteSMS(&index) == 0; }));
    EXPECT_EQ(m.deleted, "1\r");
}

TEST_F(Cellular, StatusListParse)
{
    // Every socket is set to DONE and OPEN first, so each state the parse changes can be seen.
    for (int i = 0; i < MODEM_SOCKETS; ++i) {
        socket_info_st[i].id = static_cast<uint8_t>(i + 1);
        socket_info_st[i].state = MSS_DONE;
        socket_info_st[i].flags = MSF_OPEN;
    }
    at_status.state = AT_STATE_IDLE;
    const std::string short_list = "1,1\r\n#SS: 2,4\r\n#SS: 3,2\r\n#SS: 4,0\r\n#SS: 5,0\r\n#SS: 6,0\r\n";
    ASSERT_LE(short_list.size(), 55u);
    // The parser is called directly on text starting after the first "#SS:"; a list this short is
    // expected to be ignored completely.
    ParseSocketStatus(short_list.c_str(), static_cast<uint16_t>(short_list.size()));
    EXPECT_EQ(socket_info_st[0].state, MSS_DONE) << "55 characters or fewer are ignored";

    const std::string long_address(100, '9');
    const std::string list
        = " 1,1,10.0.0.1,3000,10.0.0.2,502\r\n#SS: 2,4,10.0.0.1,18501\r\n#SS: 3,2,x\r\n#SS: 9,1\r\n#SS: 5,5,1,2,"
        + long_address + ",12345678\r\n#SS: 6,0\r\n";
    ParseSocketStatus(list.c_str(), static_cast<uint16_t>(list.size()));
    // Status 1 gives ACTIVE, 4 LISTENING, 2 IDLE, 5 INCOMING and 0 FREE, while the line with id 9
    // leaves socket 3 untouched.
    EXPECT_EQ(socket_info_st[0].state, MSS_ACTIVE);
    EXPECT_EQ(socket_info_st[1].state, MSS_LISTENING);
    EXPECT_EQ(socket_info_st[2].state, MSS_IDLE);
    EXPECT_EQ(socket_info_st[3].state, MSS_DONE) << "id 9 names no socket";
    EXPECT_EQ(socket_info_st[4].state, MSS_INCOMING);
    // The 100-character address is cut to fill the host buffer, and the port text to its first
    // five characters.
    EXPECT_EQ(std::strlen(socket_info_st[4].host), sizeof socket_info_st[4].host - 1);
    EXPECT_STREQ(socket_info_st[4].remote_port_text, "12345");
    EXPECT_EQ(socket_info_st[5].state, MSS_FREE);
}

TEST_F(Cellular, ModemThatStopsAnsweringIsResetAndComesBack)
{
    Ready();
    Connect(0);
    const uint32_t sent = socket_info_st[0].sent_total;
    m.mute = true;
    // Steps of 100 ms, up to 20000 passes, wait for the engine to give up on the silent modem; the
    // socket must be freed without counting any more bytes as sent.
    ASSERT_TRUE(PassUntil([] { return !CheckInit(); }, 20000, 100));
    EXPECT_EQ(socket_info_st[0].state, MSS_FREE);
    EXPECT_EQ(socket_info_st[0].sent_total, sent);
    m.mute = false;
    const size_t before = m.lines.size();
    ASSERT_TRUE(PassUntil([] { return CheckInit() != 0; }, 20000, 100));
    EXPECT_GT(m.lines.size(), before);
    // After the modem answers again, the first new line must be the reset command, showing that
    // initialisation starts over from the beginning.
    EXPECT_EQ(m.lines[before], "AT#ENHRST=1,0\r") << "initialised again from the start";
}

}  // namespace
