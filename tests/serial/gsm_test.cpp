// The GSM/GPRS manager: the configuration record at the end of the messaging table's SMS section
// (three record sizes, texts from the string area or registers, the answer-mode setting), the
// configured strings it fills, the operator name, the arbitration of the modem among its four
// users and the shared timer.
#include <algorithm>
#include <functional>
#include <utility>
#include <cstring>
#include <string>
#include <vector>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/plc.h"
#include "core/timer.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial/gsm.h"
#include "serial/modbus.h"
#include "serial/modem.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

void Le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Le16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// An SMS section of a header, a string area and the configuration record (record_size bytes, 0
// none). Texts are given by name and placed in the string area.
struct GsmTable {
    uint32_t record_size = 96;
    uint8_t flags_a = 0x01, idle = 30, flags_b = 0;
    std::string apn = "internet.test", user = "web", password = "secret", port = "18501", block = "128",
                timeout = "50", forwarding = "13", operator_name;
    uint32_t address = 0x0A000001, apn_ref = 0, user_ref = 0, password_ref = 0, dbg_ref = 0, stay_ref = 0, signal_ref = 0;

    std::vector<uint8_t> Build() const
    {
        std::string area;
        std::vector<std::pair<uint32_t, std::string>> texts = {{8, block},       {12, timeout}, {16, apn},
                                                               {20, user},       {24, password}, {28, forwarding},
                                                               {32, port}};
        std::vector<uint8_t> rec(record_size);
        for (auto& [at, s] : texts) {
            if (at + 4 > record_size)
                continue;
            Le16(&rec[at], static_cast<uint32_t>(area.size()));
            Le16(&rec[at + 2], static_cast<uint32_t>(s.size()));
            area += s;
        }
        area += operator_name;  // right after the local port text
        if (record_size) {
            Le32(&rec[0], GSM_CONFIG_MARKER);
            rec[4] = flags_a;
            rec[5] = idle;
            rec[6] = flags_b;
            if (flags_b & 0x02) {
                Le32(&rec[16], apn_ref);
                Le32(&rec[20], user_ref);
                Le32(&rec[24], password_ref);
            }
            if (record_size >= 40)
                Le32(&rec[36], address);
            if (record_size >= 48)
                Le32(&rec[44], signal_ref);
            if (record_size > 48) {
                Le32(&rec[48], stay_ref);
                Le32(&rec[56], dbg_ref);
            }
        }
        std::vector<uint8_t> t(100 + area.size() + rec.size());
        std::memcpy(&t[100], area.data(), area.size());
        std::copy(rec.begin(), rec.end(), t.begin() + 100 + static_cast<long>(area.size()));
        Le32(&t[0], static_cast<uint32_t>(t.size()));
        Le32(&t[4], 0x534D5631);
        Le32(&t[44], static_cast<uint32_t>(area.size()));
        return t;
    }
};

void Store(const std::vector<uint8_t>& t, uint32_t crc)
{
    std::memset(sms_table_bl.data, 0, 4096);
    std::memcpy(sms_table_bl.data, t.data(), t.size());
    sms_table_bl.size = static_cast<uint32_t>(t.size());
    sms_table_bl.check = crc;
}

std::string Cfg(int n) { return std::string(ConfigDataInStr[n - 1].text, ConfigDataInStr[n - 1].length); }

void SetText(uint32_t word, const std::string& s)
{
    for (size_t i = 0; i < s.size(); i += 2)
        RegSet(REG_R, word + static_cast<uint32_t>(i / 2),
               static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | (i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0) << 8));
}

class Gsm : public ::testing::Test {
protected:
    uint32_t crc = 0x1000;

    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        GsmConfigForget();
        GSMGPRSInfo = {};
        GsmConfigMarker = 0;
        Cmd_Downloading = 0;
        io_init[1] = 0;
        for (int n = 1; n <= AT_CFG_COUNT; ++n)
            AtConfigSet(n, "", 0);
        RegSet(REG_SR, 163, 0);
    }
    void TearDown() override
    {
        Board_SetClock(nullptr);
        DbgLog.control_ref = 0;
        DbgLog.enable = 0;
    }
    int Load(const GsmTable& t)
    {
        Store(t.Build(), ++crc);
        return GSMGPRSParmInit();
    }
};

TEST_F(Gsm, RecordOfEverySizeConfiguresTheModemCycle)
{
    for (uint32_t size : {96u, 48u, 36u}) {
        GsmTable t;
        t.record_size = size;
        ASSERT_EQ(Load(t), 1) << size;
        EXPECT_EQ(GsmConfigMarker, GSM_CONFIG_MARKER) << size;
        // The 36-byte record ends before the remote address.
        const uint32_t address = size > 36 ? 0x0A000001u : 0;
        EXPECT_EQ(GsmRemoteAddress, address) << size;
        EXPECT_EQ(Cfg(AT_CFG_APN), "internet.test") << size;
        EXPECT_EQ(Cfg(AT_CFG_USER), "web") << size;
        EXPECT_EQ(Cfg(AT_CFG_PASSWORD), "secret") << size;
        EXPECT_EQ(tolvex_sock_conn_info.port, 18501) << size;
        EXPECT_EQ(tolvex_sock_conn_info.address, address) << size;
        EXPECT_EQ(tolvex_sock_conn_info.flags, address ? MODEM_SOCK_CLIENT : 0) << size;
        EXPECT_EQ(tolvex_sock_conn_info.index, 1) << size;
        EXPECT_EQ(GSMGPRSInfo.idle_timeout, 30) << size;
    }
}

// Answer mode follows the record; without a record, the defaults answer on an external modem.
TEST_F(Gsm, FlagsFollowTheRecord)
{
    struct Case {
        uint8_t rec_a, idle;
        uint8_t flags_b, idle_out;
        bool server;
    } cases[] = {
        {0x00, 30, 0x00, 30, false},
        {0x01, 30, GSM_B_ANSWER, 30, false},
        {0x06, 5, GSM_B_DIAL_OUT | GSM_B_EXTERNAL, 10, false},
        {0x60, 0, GSM_B_STAY, 10, true},
    };
    for (const auto& c : cases) {
        GsmTable t;
        t.flags_a = c.rec_a;
        t.idle = c.idle;
        ASSERT_EQ(Load(t), 1);
        EXPECT_EQ(GSMGPRSInfo.flags_b & 0x0F, c.flags_b) << int(c.rec_a);
        EXPECT_EQ(GSMGPRSInfo.idle_timeout, c.idle_out) << int(c.rec_a);
        EXPECT_EQ((GSMGPRSInfo.flags_a & GSM_A_SERVER) != 0, c.server) << int(c.rec_a);
        EXPECT_TRUE(GSMGPRSInfo.flags_a & GSM_A_CONFIGURED);
    }
    GsmTable none;
    none.record_size = 0;
    EXPECT_EQ(Load(none), 0);
    EXPECT_EQ(GSMGPRSInfo.flags_b & 0x0F, GSM_B_ANSWER | GSM_B_EXTERNAL);
    EXPECT_TRUE(GSMGPRSInfo.flags_a & GSM_A_CONFIGURED);
    EXPECT_EQ(GsmConfigMarker, 0u);
}

TEST_F(Gsm, TableReloadedOnlyWhenItsCheckWordChanges)
{
    GsmTable t;
    ASSERT_EQ(Load(t), 1);
    // The same check word: the configuration stays as loaded.
    AtConfigSet(AT_CFG_APN, "other", 5);
    EXPECT_EQ(GSMGPRSParmInit(), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), "other");
    // A block whose check word reads 0xFFFF, or one being downloaded, is never loaded.
    t.apn = "fresh";
    Store(t.Build(), 0xFFFF);
    EXPECT_EQ(GSMGPRSParmInit(), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), "other");
    Cmd_Downloading = 1;
    Store(t.Build(), 0x2222);
    EXPECT_EQ(GSMGPRSParmInit(), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), "other");
    Cmd_Downloading = 0;
    EXPECT_EQ(GSMGPRSParmInit(), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), "fresh");
}

TEST_F(Gsm, InvalidTableWithoutModemClearsTheConfiguration)
{
    GsmTable t;
    ASSERT_EQ(Load(t), 1);
    GSMGPRSInfo.owner = GSM_USER_SMS;
    sms_table_bl.data[4] ^= 0xFF;
    sms_table_bl.check = ++crc;
    EXPECT_EQ(GSMGPRSParmInit(), 0);
    EXPECT_EQ(GSMGPRSInfo.flags_b & 0x0F, 0);
    EXPECT_EQ(GSMGPRSInfo.owner, 0);
    EXPECT_EQ(GsmConfigMarker, 0u);
    // The cellular option in slot 1 keeps the defaults of a modem without a record.
    io_init[1] = 28431;
    sms_table_bl.check = ++crc;
    EXPECT_EQ(GSMGPRSParmInit(), 0);
    EXPECT_EQ(GSMGPRSInfo.flags_b & 0x0F, GSM_B_ANSWER | GSM_B_EXTERNAL);
}

TEST_F(Gsm, TextsAreCutAndUnsafeOnesRefused)
{
    GsmTable t;
    t.apn = std::string(120, 'a');
    t.user = std::string(30, 'u');
    t.password = "pa\"ss";
    ASSERT_EQ(Load(t), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), std::string(100, 'a'));
    EXPECT_EQ(Cfg(AT_CFG_USER), std::string(22, 'u'));
    // A double quote would end the quoted command early.
    EXPECT_EQ(Cfg(AT_CFG_PASSWORD), "");
    // A text pointing past the string area gives nothing rather than bytes outside it.
    auto raw = t.Build();
    const uint32_t rec = static_cast<uint32_t>(raw.size()) - 96;
    Le16(&raw[rec + 16], 60000);
    Store(raw, ++crc);
    ASSERT_EQ(GSMGPRSParmInit(), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), "");
}

TEST_F(Gsm, TextsFromRegisters)
{
    GsmTable t;
    t.flags_b = 0x02;
    t.apn_ref = WordRef(REG_R, 100);
    t.user_ref = WordRef(REG_R, 200);
    t.password_ref = WordRef(REG_R, 300);
    SetText(100, "reg.apn  tail");
    SetText(200, "ruser");
    RegSet(REG_R, 203, 0);
    SetText(300, "rpass");
    RegSet(REG_R, 303, 0);
    ASSERT_EQ(Load(t), 1);
    EXPECT_EQ(Cfg(AT_CFG_APN), "reg.apn");
    EXPECT_EQ(Cfg(AT_CFG_USER), "ruser");
    EXPECT_EQ(Cfg(AT_CFG_PASSWORD), "rpass");
}

TEST_F(Gsm, OperatorName)
{
    struct Case {
        std::string in, config, copy;
    } cases[] = {
        {"  my  net", "MY", "MY"},
        {"  my net", "MY NET", "MY NET"},
        {"22201", "22201", "22201\""},
        {"a very long operator name here", "A VERY LONG OPERATOR N", "A VERY LONG OPERATOR N"},
    };
    for (const auto& c : cases) {
        GsmTable t;
        t.flags_b = 0x04;
        t.operator_name = c.in;
        ASSERT_EQ(Load(t), 1);
        EXPECT_EQ(GSMGPRSOprtor(), static_cast<int>(c.config.size())) << c.in;
        EXPECT_EQ(Cfg(AT_CFG_OPERATOR), c.config) << c.in;
        EXPECT_EQ(std::string(GsmOperatorName()), c.copy) << c.in;
    }
    GsmTable t;
    ASSERT_EQ(Load(t), 1);
    EXPECT_EQ(GSMGPRSOprtor(), 0);
    EXPECT_EQ(Cfg(AT_CFG_OPERATOR), "");
}

// Each initialisation of the modem cycle takes the operator name as configured at that moment.
TEST_F(Gsm, ModemCycleInitialisationTakesTheOperatorName)
{
    GsmTable t;
    t.flags_b = 0x04;
    t.operator_name = " test net";
    ASSERT_EQ(Load(t), 1);
    AtConfigSet(AT_CFG_OPERATOR, "", 0);
    SCI2_Init(CELLULAR_PORT);
    InterceptPort(CELLULAR_PORT, 1);
    io_init[1] = 28431;
    ModemCycle();
    EXPECT_EQ(Cfg(AT_CFG_OPERATOR), "TEST NET");
    ModemReset();
}

TEST_F(Gsm, ParmTexts)
{
    char text[128];
    uint8_t flag = 0;
    GSMGPRSParm(text, &flag, 1);
    EXPECT_EQ(static_cast<uint8_t>(text[0]), 255);
    EXPECT_EQ(flag, 0);
    GsmTable t;
    t.flags_a = 0x08;
    ASSERT_EQ(Load(t), 1);
    struct Case {
        int kind;
        std::string text;
    } cases[] = {{1, "13"}, {2, "128"}, {3, "50"}, {4, "\"internet.test\""}, {5, "web,secret"}, {6, "18501"}};
    for (const auto& c : cases) {
        flag = 0;
        GSMGPRSParm(text, &flag, c.kind);
        EXPECT_EQ(flag, 1) << c.kind;
        EXPECT_EQ(std::string(text), c.text) << c.kind;
    }
    GSMGPRSParm(text, &flag, 0);
    EXPECT_EQ(flag, 1);
}

TEST_F(Gsm, ParmDialTextOfTheProgrammingLink)
{
    struct Case {
        uint8_t rec_a, flags_d;
        std::string dial;
    } cases[] = {
        {0x00, 0, "10.0.0.1/18501"},
        {0x00, GSM_D_EMAIL, "10.0.0.1/18501"},
        {0x20, 0, "10.0.0.1"},
        {0x01, 0, "1"},
    };
    for (const auto& c : cases) {
        GsmTable t;
        t.flags_a = c.rec_a;
        t.port = c.flags_d ? "18501" : "2000";
        ASSERT_EQ(Load(t), 1);
        GSMGPRSInfo.flags_d = c.flags_d;
        char text[32] = "untouched";
        uint8_t flag = 0;
        GSMGPRSParm(text, &flag, 7);
        EXPECT_EQ(flag, 0) << "only for the link owning the modem";
        GSMGPRSInfo.owner = GSM_USER_LINK;
        GSMGPRSParm(text, &flag, 7);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(std::string(GSMGPRSInfo.dial), c.dial) << int(c.rec_a);
        EXPECT_EQ(std::string(text), "untouched");
        GSMGPRSInfo.owner = 0;
    }
}

TEST_F(Gsm, ResourceArbitration)
{
    GSMGPRSInfo_St& g = GSMGPRSInfo;
    // Nobody owns it: anyone may use and acquire it.
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 0), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 3), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 3), 2);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 0), 0);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 1), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 6), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 0), 1);

    // E-mail may request the modem while SMS owns it; SMS may not while e-mail owns it.
    ASSERT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 3), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 1), 5);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_EMAIL, 2), 1);
    EXPECT_EQ(g.requester, GSM_USER_EMAIL);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 3), 0) << "another requester waits";
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 4), 1);
    EXPECT_EQ(g.owner, 0);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_EMAIL, 3), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_EMAIL, 1), 7);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 2), 1) << "nobody requests it any more";
    g.requester = GSM_USER_LINK;
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 2), 0);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 2), 1) << "the data users outrank e-mail";
    // Freeing by e-mail clears any requester.
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_EMAIL, 6), 1);
    EXPECT_EQ(g.owner, 0);
    EXPECT_EQ(g.requester, 0);

    // SMS freeing takes the modem from the user program; disconnect of a non-owner is done at once.
    ASSERT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 3), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 5), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 6), 1);
    EXPECT_EQ(g.owner, 0);
    // The programming link is dropped when the user program requests the modem.
    ASSERT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, 3), 1);
    g.state = 32;
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_PROGRAM, 2), 1);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_LINK, 4), 1);
    EXPECT_EQ(g.owner, 0);
    EXPECT_EQ(g.state, 0);
    EXPECT_EQ(GSMGPRSRsrcMngr(GSM_USER_SMS, 9), 0);
}

TEST_F(Gsm, RegisterAccessLimits)
{
    uint16_t v = 0x1234;
    RegSet(REG_R, 10, 0);
    EXPECT_EQ(GSMPlcReg_Set(WordRef(REG_R, 10), &v, 16), 1);
    EXPECT_EQ(RegGet(REG_R, 10), 0x1234);
    uint16_t out = 0;
    EXPECT_EQ(SMSPlcReg_Get(&out, WordRef(REG_R, 10), 16), 1);
    EXPECT_EQ(out, 0x1234);
    for (uint32_t ref : {0u, 1023u, REF_ESR_LAST + 1}) {
        EXPECT_EQ(GSMPlcReg_Get(&out, ref, 16), 0) << ref;
        EXPECT_EQ(SMSPlcReg_Set(ref, &v, 16), 0) << ref;
    }
}

TEST_F(Gsm, SharedTimer)
{
    EXPECT_EQ(GSMTimer(100), 0);
    FakeClock::AdvanceTicks(99);
    EXPECT_EQ(GSMTimer(0), 0);
    FakeClock::AdvanceTicks(1);
    EXPECT_EQ(GSMTimer(0), 1);
    GSMTimer(-1);
    FakeClock::AdvanceTicks(1u << 30);
    EXPECT_EQ(GSMTimer(0), 0);
}

TEST_F(Gsm, DebugLogRegisterFromTheRecord)
{
    GsmTable t;
    t.dbg_ref = WordRef(REG_R, 500);
    ASSERT_EQ(Load(t), 1);
    EXPECT_EQ(DbgLog.control_ref, WordRef(REG_R, 500));
    EXPECT_EQ(DbgLog.enable, 1);
}

// ---- the "AT$" modem's dialogue on user port 1 ----

constexpr int kPort = 1;

class Dialogue : public Gsm {
protected:
    void SetUp() override
    {
        Gsm::SetUp();
        InterceptPort(kPort, 2);
        GsmDialogueReset();
        Sent(kPort);
    }
    // Answers a command (without its CR) with lines ending in CR LF; the default is "OK".
    std::function<std::string(const std::string&)> answer = [](const std::string&) { return std::string("OK"); };
    std::vector<std::string> commands;
    // A slow modem or link: each answer line reaches the port this long after the one before
    // it; 0 delivers a whole answer at once.
    int line_gap_ms = 0;
    int now_ms = 0;
    std::vector<std::pair<int, std::string>> lines_due;

    // Answers each command the modem was sent.
    void Answer(std::string out)
    {
        while (!out.empty()) {
            const size_t cr = out.find('\r');
            const std::string cmd = out.substr(0, cr);
            out.erase(0, cr == std::string::npos ? out.size() : cr + 1);
            commands.push_back(cmd);
            const std::string a = answer(cmd);
            if (a.empty())
                continue;
            if (!line_gap_ms) {
                Stuff(kPort, "\r\n" + a + "\r\n");
                continue;
            }
            int due = lines_due.empty() ? now_ms : lines_due.back().first;
            for (size_t at = 0; at != std::string::npos;) {
                const size_t end = a.find("\r\n", at);
                const std::string line = a.substr(at, end == std::string::npos ? end : end - at);
                at = end == std::string::npos ? end : end + 2;
                if (!line.empty())
                    lines_due.emplace_back(due += line_gap_ms, "\r\n" + line + "\r\n");
            }
        }
        while (!lines_due.empty() && lines_due.front().first <= now_ms) {
            Stuff(kPort, lines_due.front().second);
            lines_due.erase(lines_due.begin());
        }
    }
    // Steps the dialogue, answering each command, until it reaches state `until` or the steps
    // run out; 100 ms pass per step.
    bool Run(uint8_t until, int steps = 5000)
    {
        for (int i = 0; i < steps; ++i) {
            GSMModemInit(kPort);
            Answer(SentText(kPort));
            if (GSMGPRSInfo.state == until)
                return true;
            FakeClock::AdvanceMs(100);
            now_ms += 100;
        }
        return false;
    }
    // The commands since the last call.
    std::vector<std::string> Take() { return std::exchange(commands, {}); }
    // Ends the call, answering each command; the steps it took.
    int Disconnect(int hangup)
    {
        for (int i = 0; i < 500; ++i) {
            const int done = GSMSMSDisconnect(kPort, hangup);
            const std::string out = SentText(kPort);
            if (!out.empty()) {
                const std::string cmd = out.substr(0, out.find('\r'));
                commands.push_back(cmd);
                if (cmd != "+++")
                    Stuff(kPort, "\r\n" + answer(cmd) + "\r\n");
            }
            if (done)
                return i;
            FakeClock::AdvanceMs(100);
        }
        return -1;
    }
};

// An "Enabler-II" modem's answers with its model and a signal report of 20,3; "OK" to the rest.
std::string ModelAndSignal(const std::string& c)
{
    if (c == "AT+GMM")
        return "Enabler-II\r\n\r\nOK";
    if (c == "AT+CSQ")
        return "+CSQ: 20,3\r\n\r\nOK";
    return "OK";
}

// The first dialogue of that modem in answer mode, up to waiting for a call.
const std::vector<std::string> kFirstAnswerDialogue {"+++", "AT+IPR=115200", "ATE0HS0=0Q0V1&C1&D1", "AT+GMM",
                                                     "AT$NETMON=5,2,2,3", "AT+FCLASS=0", "AT$AREG=0", "AT+COPS=0",
                                                     "AT+CSQ", "AT+CBST=7,0,1", "ATS0=1"};

TEST_F(Dialogue, AnswerModeRegistersWaitsForACallAndSkipsRegistrationAfterwards)
{
    GsmTable t;
    t.flags_a = 0x01;
    t.signal_ref = WordRef(REG_R, 40);
    ASSERT_EQ(Load(t), 1);
    answer = ModelAndSignal;
    ASSERT_TRUE(Run(GSM_DLG_CALL));
    EXPECT_EQ(Take(), kFirstAnswerDialogue);
    EXPECT_TRUE(GSMGPRSInfo.flags_c & GSM_C_ENABLER);
    EXPECT_EQ(RegGet(REG_R, 40), 20 << 8 | 3);
    EXPECT_EQ(GSMGPRSInfo.status, GSM_ST_OK);
    EXPECT_EQ(GSMGPRSInfo.flags_a & (GSM_A_ONLINE | GSM_A_ANSWER_MODE | GSM_A_REGISTERED),
              GSM_A_ONLINE | GSM_A_ANSWER_MODE | GSM_A_REGISTERED);
    // Waiting for a call has no time-out; a ring is no answer, the CONNECT is.
    FakeClock::AdvanceMs(600000);
    Stuff(kPort, "\r\nRING\r\n");
    GSMModemInit(kPort);
    EXPECT_EQ(GSMGPRSInfo.state, GSM_DLG_CALL);
    Stuff(kPort, "\r\nCONNECT 9600\r\n");
    GSMModemInit(kPort);
    EXPECT_EQ(GSMGPRSInfo.state, GSM_DLG_ONLINE);
    EXPECT_EQ(GSMGPRSInfo.status, GSM_ST_CONNECTED);

    // Registered: the next dialogue goes from the set-up string to the signal report.
    GSMGPRSInfo.state = 0;
    ASSERT_TRUE(Run(GSM_DLG_CALL));
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "ATE0HS0=0Q0V1&C1&D1", "AT$AREG=0", "AT+CSQ", "ATS0=1"}));
}

// The model line comes before the "OK" that ends the model command's answer: an "OK" trailing it
// past the next command must not be taken for that command's answer, or every later answer
// lands on the command after its own and the signal report is read after another command.
TEST_F(Dialogue, SlowAnswersStayWithTheirCommands)
{
    GsmTable t;
    t.flags_a = 0x01;
    t.signal_ref = WordRef(REG_R, 40);
    for (int gap : {0, 250, 1000}) {
        SetUp();
        ASSERT_EQ(Load(t), 1);
        line_gap_ms = gap;
        lines_due.clear();
        now_ms = 0;
        RegSet(REG_R, 40, 0);
        answer = ModelAndSignal;
        ASSERT_TRUE(Run(GSM_DLG_CALL)) << gap;
        EXPECT_EQ(Take(), kFirstAnswerDialogue) << gap;
        EXPECT_TRUE(GSMGPRSInfo.flags_c & GSM_C_ENABLER) << gap;
        EXPECT_EQ(RegGet(REG_R, 40), 20 << 8 | 3) << gap;
    }
}

// A modem that names its model and sends no "OK" behind it has still answered the model
// command: the dialogue goes on once that command's time is up, not into a restart.
TEST_F(Dialogue, AModelLineWithoutItsOkStillAnswersTheModelCommand)
{
    GsmTable t;
    t.flags_a = 0x01;
    t.signal_ref = WordRef(REG_R, 40);
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string& c) { return c == "AT+GMM" ? std::string("Enabler-II") : ModelAndSignal(c); };
    ASSERT_TRUE(Run(GSM_DLG_CALL));
    EXPECT_EQ(Take(), kFirstAnswerDialogue);
    EXPECT_EQ(RegGet(REG_R, 40), 20 << 8 | 3);
    EXPECT_EQ(GSMGPRSInfo.results, 0);
}

TEST_F(Dialogue, DialOutSetsUpThePacketLinkAndDialsTheAssignedAddress)
{
    GsmTable t;
    t.flags_a = 0x02;  // dial out, no answering
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string& c) -> std::string {
        if (c == "AT$NETIP?")
            return "$NETIP: 1,10.64.0.9\r\n\r\nOK";
        return c.rfind("ATD", 0) == 0 ? "" : "OK";
    };
    ASSERT_TRUE(Run(GSM_DLG_CALL));
    EXPECT_EQ(Take(),
              (std::vector<std::string> {"+++", "AT+IPR=115200", "ATE0HS0=0Q0V1&C1&D1", "AT+GMM", "AT+CFUN=1",
                                         "AT+FCLASS=0", "AT$AREG=0", "AT+COPS=0", "AT+CSQ", "AT+CBST=7,0,1",
                                         "AT+CGDCONT=1,\"IP\",\"internet.test\"", "AT%CGPCO=1,web,secret",
                                         "AT$HOSTIF= 1", "AT$PADBLK=128", "AT$PADTO=50", "AT$PADCMD=01",
                                         "AT$PADFWD=13", "AT$UDPAPI=,1", "AT$PADSRC=18501", "AT$PADDST=\"0.0.0.0\"",
                                         "AT$ACTIVE=0", "AT$AREG=2", "+++", "AT$NETIP?", "ATDP10.64.0.9/53"}));
    EXPECT_EQ(std::string(GSMGPRSInfo.address), "10.64.0.9/53");
    EXPECT_TRUE(GSMGPRSInfo.flags_a & GSM_A_DIAL_MODE);
    Stuff(kPort, "\r\nCONNECT\r\n");
    GSMModemInit(kPort);
    EXPECT_EQ(GSMGPRSInfo.status, GSM_ST_CONNECTED);
    EXPECT_TRUE(GSMGPRSInfo.flags_a & GSM_A_ONLINE);
}

TEST_F(Dialogue, CallEscapedOrHungUp)
{
    // Nothing to end before a call.
    GsmTable t;
    t.flags_a = 0x02;
    ASSERT_EQ(Load(t), 1);
    EXPECT_EQ(GSMSMSDisconnect(kPort, 1), 1);
    EXPECT_EQ(SentText(kPort), "");

    // A dialled call: escaped, then the registration for calls switched off.
    answer = [](const std::string& c) -> std::string {
        if (c == "AT$NETIP?")
            return "$NETIP: 1,10.64.0.9\r\n\r\nOK";
        return c.rfind("ATD", 0) == 0 ? "CONNECT" : "OK";
    };
    ASSERT_TRUE(Run(GSM_DLG_ONLINE));
    Take();
    EXPECT_GT(Disconnect(1), 25);  // the line dropped for 1.1 s, and the guard time after the escape
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "AT$AREG=0"}));
    EXPECT_EQ(GSMGPRSInfo.state, 0);
    EXPECT_FALSE(GSMGPRSInfo.flags_a & GSM_A_ONLINE);

    // An answered call, asked only to escape: back to command mode, the call kept.
    SetUp();
    t.flags_a = 0x01;
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string&) { return std::string("OK"); };
    ASSERT_TRUE(Run(GSM_DLG_CALL));
    Stuff(kPort, "\r\nCONNECT\r\n");
    ASSERT_TRUE(Run(GSM_DLG_ONLINE));
    Take();
    EXPECT_GT(Disconnect(0), 0);
    EXPECT_EQ(Take(), std::vector<std::string> {"+++"});
    EXPECT_TRUE(GSMGPRSInfo.flags_c & GSM_C_ESCAPED);
    EXPECT_EQ(GSMGPRSInfo.state, GSM_DLG_ONLINE);
    // Hung up: the answering modem stops answering.
    GSMGPRSInfo.flags_a |= GSM_A_ONLINE;
    EXPECT_GT(Disconnect(1), 0);
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "ATHS0=0"}));
    EXPECT_EQ(GSMGPRSInfo.state, 0);
}

TEST_F(Dialogue, AddressAskedAgainUntilAssigned)
{
    GsmTable t;
    t.flags_a = 0x02;
    ASSERT_EQ(Load(t), 1);
    int asked = 0;
    answer = [&](const std::string& c) -> std::string {
        if (c == "AT$NETIP?")
            return ++asked < 3 ? "NO CARRIER" : "$NETIP: 1,10.64.0.10\r\n\r\nOK";
        return "OK";
    };
    ASSERT_TRUE(Run(GSM_DLG_CALL));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(std::string(GSMGPRSInfo.address), "10.64.0.10/53");
}

TEST_F(Dialogue, ConfiguredOperatorSearchedOrTakenAsItsCode)
{
    struct Case {
        std::string name, cops;
        bool searched;
    };
    for (const Case& c : {Case {"testnet", "AT+COPS=1,2,\"00101\"", true},
                          Case {"20601", "AT+COPS=1,2,\"20601\"", false}}) {
        SetUp();
        GsmTable t;
        t.flags_b = 0x04;
        t.operator_name = c.name;
        ASSERT_EQ(Load(t), 1);
        answer = [](const std::string& cmd) -> std::string {
            if (cmd == "AT+COPS=?")
                return "+COPS: (2,\"OTHERNET\",\"ON\",\"99901\"),(1,\"TESTNET\",\"TN\",\"00101\",2),,(0,1)\r\n\r\nOK";
            return "OK";
        };
        ASSERT_TRUE(Run(GSM_DLG_CALL)) << c.name;
        const auto cmds = Take();
        EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+COPS=?"), c.searched ? 1 : 0) << c.name;
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), c.cops), cmds.end()) << c.name;
        EXPECT_FALSE(GSMGPRSInfo.flags_b & GSM_B_OP_SEARCH);
    }
}

TEST_F(Dialogue, RegistrationRetriedOnceThenFailedAndTheModemReset)
{
    GsmTable t;
    ASSERT_EQ(Load(t), 1);
    int cops = 0;
    answer = [&](const std::string& c) -> std::string {
        if (c == "AT+COPS=0")
            return ++cops, "+CME ERROR: 30";
        return "OK";
    };
    // The first error starts the whole dialogue again.
    for (int i = 0; i < 5000 && !(cops == 1 && GSMGPRSInfo.state == 0); ++i)
        Run(0xFF, 1);
    ASSERT_EQ(cops, 1);
    EXPECT_EQ(GSMGPRSInfo.state, 0);
    EXPECT_TRUE(GSMGPRSInfo.flags_b & GSM_B_REG_RETRIED);
    EXPECT_FALSE(GSMGPRSInfo.flags_a & GSM_A_FAILED);
    // The second fails the dialogue with the result, and asks for a reset: the module is reset
    // by command in the next state 0 rather than escaped.
    for (int i = 0; i < 5000 && !(cops == 2 && GSMGPRSInfo.state == 0); ++i)
        Run(0xFF, 1);
    ASSERT_EQ(cops, 2);
    EXPECT_EQ(GSMGPRSInfo.status, GSM_ST_FAILED);
    EXPECT_TRUE(GSMGPRSInfo.flags_a & GSM_A_FAILED);
    EXPECT_TRUE(GSMGPRSInfo.flags_c & GSM_C_RESET);
    Take();
    Run(1);
    EXPECT_EQ(Take(), std::vector<std::string> {"AT$RESET"});
    EXPECT_FALSE(GSMGPRSInfo.flags_c & GSM_C_RESET);
}

TEST_F(Dialogue, CommandWithoutAnswerTimesOut)
{
    GsmTable t;
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string& c) -> std::string { return c == "AT+FCLASS=0" ? "" : "OK"; };
    for (int i = 0; i < 5000 && !(GSMGPRSInfo.flags_a & GSM_A_FAILED); ++i)
        Run(0xFF, 1);
    EXPECT_EQ(GSMGPRSInfo.status, GSM_ST_TIMEOUT);
    EXPECT_EQ(GSMGPRSInfo.state, 0);
}

TEST_F(Dialogue, ResultLines)
{
    GsmTable t;
    ASSERT_EQ(Load(t), 1);
    struct Case {
        std::string in;
        uint16_t code;
    };
    for (const Case& c : {Case {"OK", GSM_ST_OK}, {"ERROR", GSM_ST_FAILED}, {"+CMS ERROR: 500", GSM_ST_FAILED},
                          {"CONNECT 115200", GSM_ST_CONNECTED}, {"NO CARRIER", GSM_ST_CARRIER_LOST},
                          {"RING", GSM_RC_RING}, {"LISTEN", GSM_ST_LISTENING}, {"AT-Command Interpreter ready", GSM_ST_FAILED},
                          {"Enabler-II", GSM_ST_BUSY},
                          {"+COPS: 0,0,\"TOKEN\"", GSM_ST_BUSY}, {"", GSM_ST_BUSY}, {std::string(2000, 'A'), GSM_ST_BUSY}}) {
        GSMTimer(10 * 10000);
        GSMGPRSInfo.results = 0;
        Stuff(kPort, "\n" + c.in + "\r");
        EXPECT_EQ(GSMGetResult(kPort), c.code) << c.in.substr(0, 40);
    }
    // A line too long for the buffer is cut and read on; nothing complete then runs out.
    Stuff(kPort, std::string(400, 'B') + "\r\nOK\r\n");
    EXPECT_EQ(GSMGetResult(kPort), GSM_ST_OK);
    GSMTimer(5);
    FakeClock::AdvanceTicks(5);
    EXPECT_EQ(GSMGetResult(kPort), GSM_ST_TIMEOUT);
}

// ---- the user program's modem instructions on an external cellular modem ----

constexpr uint8_t kExternal = 0x04;

class ProgramModem : public Dialogue {
protected:
    void SetUp() override
    {
        Dialogue::SetUp();
        ATPort = GSM_NO_PORT;
        modem[kPort] = {};
        ModemInit(kPort);
        MOD_TCPInit(0, kPort);
    }
    // Request data: kind 1 {options, length, text}, kind 2 {ring count}.
    void Start(uint16_t kind, const std::string& text = "", uint16_t options = 0)
    {
        std::memset(data_, 0, sizeof data_);
        uint8_t* d = data_;
        if (kind == MODEM_KIND_DIAL) {
            d[0] = static_cast<uint8_t>(options);
            d += 2;
        }
        if (kind == MODEM_KIND_ANSWER) {
            d[0] = 3;
        } else {
            d[0] = static_cast<uint8_t>(text.size());
            std::memcpy(d + 2, text.data(), text.size());
        }
        kind_ = kind;
        const ModemRequest rq {0, kind, status_, data_, sizeof data_};
        ASSERT_EQ(ModemStart(kPort, &rq), 1);
    }
    uint16_t Status() const { return static_cast<uint16_t>(status_[0] | status_[1] << 8); }
    // Steps the request, answering each command, until `until` holds or the steps run out; 100 ms
    // pass per step. The last step's result is in result_.
    bool Exec(const std::function<bool()>& until, int steps = 5000)
    {
        for (int i = 0; i < steps; ++i) {
            result_ = ModemExecute(kPort, kind_);
            Answer(SentText(kPort));
            if (until())
                return true;
            FakeClock::AdvanceMs(100);
        }
        return false;
    }
    // Hangs up, answering each command; the steps it took, -1 when it never ended.
    int Stop()
    {
        for (int i = 0; i < 500; ++i) {
            const int done = ModemStop(kPort, kind_);
            Answer(SentText(kPort));
            if (done)
                return i;
            FakeClock::AdvanceMs(100);
        }
        return -1;
    }
    bool Sent(const std::string& cmd) const { return std::find(commands.begin(), commands.end(), cmd) != commands.end(); }
    uint8_t status_[2] = {};
    uint8_t data_[MODEM_DATA_MAX] = {};
    uint16_t kind_ = 0;
    int result_ = 0;
};

TEST_F(ProgramModem, OnlyAnExternalModemOfTheMessagingTableIsCellular)
{
    struct Case {
        bool table;
        uint8_t rec_a;
        uint8_t at_port;
        uint16_t module;
        int cellular;
    } cases[] = {
        {false, kExternal, GSM_NO_PORT, 0, 0},   // no messaging table
        {true, 0x01, GSM_NO_PORT, 0, 0},         // a modem that is not external
        {true, kExternal, GSM_NO_PORT, 0, 1},
        {true, kExternal, kPort, 0, 1},
        {true, kExternal, 0, 0, 0},               // the table's modem is on the other port
        {true, kExternal, GSM_NO_PORT, 28175, 0}, // the cellular option carries the calls
    };
    for (const Case& c : cases) {
        SetUp();
        GsmTable t;
        t.flags_a = c.rec_a;
        if (c.table)
            Load(t);
        else
            Store(std::vector<uint8_t>(100), ++crc);
        ATPort = c.at_port;
        io_init[1] = c.module;
        EXPECT_EQ(GsmModemConfigured(kPort), c.cellular) << int(c.rec_a) << " " << int(c.at_port) << " " << c.module;
    }
    io_init[1] = 0;
    ATPort = GSM_NO_PORT;
}

TEST_F(ProgramModem, AnswerRequestRegistersTakesACallAndHangsUp)
{
    GsmTable t;
    t.flags_a = kExternal | 0x01;
    ASSERT_EQ(Load(t), 1);
    Start(MODEM_KIND_ANSWER);
    ASSERT_TRUE(Exec([&] { return Status() == MODEM_RC_OK; }));
    EXPECT_EQ(GSMGPRSInfo.owner, GSM_USER_PROGRAM);
    EXPECT_EQ(result_, 0);
    // The manager's dialogue, not the dial-up one, set the modem up and waits for the call.
    EXPECT_TRUE(Sent("AT$AREG=0"));
    EXPECT_FALSE(Sent("ATE0S0=0Q0V0X0&C1&D2"));
    EXPECT_FALSE(Sent("ATS0=003"));
    EXPECT_EQ(Take().back(), "ATS0=1");

    Stuff(kPort, "\r\nRING\r\n\r\nCONNECT 9600\r\n");
    ASSERT_TRUE(Exec([&] { return result_ == 1; }, 5));
    EXPECT_EQ(Status(), MODEM_RC_CONNECT);
    EXPECT_EQ(modem[kPort].connected, 1);

    // Disabled: the call is escaped and answering switched off before the status shows it.
    EXPECT_GT(Stop(), 25);
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "ATHS0=0"}));
    EXPECT_EQ(Status(), MODEM_ST_STOPPED);
    EXPECT_EQ(GSMGPRSInfo.owner, 0);
    EXPECT_EQ(GSMGPRSInfo.state, 0);
    EXPECT_EQ(modem[kPort].busy, 0);

    // The next request starts the dialogue over, skipping the registration it made.
    Start(MODEM_KIND_ANSWER);
    ASSERT_TRUE(Exec([&] { return Status() == MODEM_RC_OK; }));
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "ATE0HS0=0Q0V1&C1&D1", "AT$AREG=0", "AT+CSQ", "ATS0=1"}));
}

// The dial text chooses the call: an address with a port is dialled, an address alone makes a
// server waiting for its peer, a number alone answers; pulse dialling dials the modem's own
// address; anything but digits, '.', '/' and '+' ends the text.
TEST_F(ProgramModem, DialTextChoosesTheCall)
{
    struct Case {
        std::string text;
        uint16_t options;
        std::string dial, hostif, last;
        uint16_t status;
    } cases[] = {
        {"10.64.0.7/18501", 0, "10.64.0.7/18501", "AT$HOSTIF= 2", "ATDT10.64.0.7/18501", MODEM_ST_IN_PROGRESS},
        {"10.64.0.7/18501", 1, "10.64.0.7/18501", "AT$HOSTIF= 1", "ATDP10.64.0.9/53", MODEM_ST_IN_PROGRESS},
        {"10.1.2.3/80x99", 0, "10.1.2.3/80", "AT$HOSTIF= 2", "ATDT10.1.2.3/80", MODEM_ST_IN_PROGRESS},
        {"10.64.0.7", 0, "10.64.0.7", "AT$HOSTIF= 2", "AT$AREG=2", MODEM_RC_LISTEN},
        {"+325551234", 0, "+325551234", "", "ATS0=1", MODEM_RC_OK},
    };
    for (const Case& c : cases) {
        SetUp();
        GsmTable t;
        t.flags_a = kExternal | 0x01;
        ASSERT_EQ(Load(t), 1);
        answer = [](const std::string& cmd) -> std::string {
            if (cmd == "AT$NETIP?")
                return "$NETIP: 1,10.64.0.9\r\n\r\nOK";
            if (cmd == "AT$AREG=2")
                return "OK\r\n\r\nLISTEN";
            return cmd.rfind("ATD", 0) == 0 ? "" : "OK";
        };
        Start(MODEM_KIND_DIAL, c.text, c.options);
        ASSERT_TRUE(Exec([&] { return GSMGPRSInfo.state == GSM_DLG_CALL; })) << c.text;
        EXPECT_EQ(std::string(GSMGPRSInfo.dial), c.dial) << c.text;
        EXPECT_EQ(Status(), c.status) << c.text;
        EXPECT_EQ(commands.back(), c.last) << c.text;
        EXPECT_EQ(c.hostif.empty() || Sent(c.hostif), true) << c.text;
        if (c.status == MODEM_RC_LISTEN) {
            EXPECT_TRUE(Sent("AT$PADDST=\"10.64.0.7\",0")) << c.text;
        }
        Take();
    }
}

TEST_F(ProgramModem, DialledCallConnectsAndHangsUp)
{
    GsmTable t;
    t.flags_a = kExternal | 0x01;
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string& cmd) -> std::string {
        if (cmd == "AT$NETIP?")
            return "$NETIP: 1,10.64.0.9\r\n\r\nOK";
        return cmd.rfind("ATD", 0) == 0 ? "CONNECT 115200" : "OK";
    };
    Start(MODEM_KIND_DIAL, "10.64.0.7/18501");
    ASSERT_TRUE(Exec([&] { return result_ == 1; }));
    EXPECT_EQ(Status(), MODEM_RC_CONNECT);
    EXPECT_EQ(Take().back(), "ATDT10.64.0.7/18501");
    EXPECT_GT(Stop(), 25);
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "AT$AREG=0"}));
    EXPECT_EQ(Status(), MODEM_ST_STOPPED);
    EXPECT_FALSE(GSMGPRSInfo.flags_a & GSM_A_ONLINE);
}

TEST_F(ProgramModem, ModemHeldByAnotherUserIsRequested)
{
    GsmTable t;
    t.flags_a = kExternal | 0x01;
    ASSERT_EQ(Load(t), 1);
    Start(MODEM_KIND_ANSWER);
    struct Case {
        uint8_t owner;
        uint16_t status;
    };
    for (const Case& c : {Case {GSM_USER_SMS, 5}, {GSM_USER_EMAIL, 7}, {GSM_USER_LINK, MODEM_ST_IN_PROGRESS}}) {
        GSMGPRSInfo.owner = c.owner;
        GSMGPRSInfo.requester = 0;
        EXPECT_EQ(ModemExecute(kPort, kind_), 0);
        EXPECT_EQ(Status(), c.status) << int(c.owner);
        EXPECT_EQ(GSMGPRSInfo.requester, GSM_USER_PROGRAM) << int(c.owner);
        EXPECT_EQ(SentText(kPort), "") << int(c.owner);
    }
    // Freed: taken, and the dialogue starts.
    GSMGPRSInfo.owner = 0;
    ModemExecute(kPort, kind_);
    EXPECT_EQ(GSMGPRSInfo.owner, GSM_USER_PROGRAM);
    EXPECT_EQ(GSMGPRSInfo.requester, 0);
    EXPECT_EQ(Status(), MODEM_ST_IN_PROGRESS);
}

TEST_F(ProgramModem, DialogueFailureFailsTheRequestOnce)
{
    GsmTable t;
    t.flags_a = kExternal | 0x01;
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string& c) -> std::string { return c == "AT+FCLASS=0" ? "ERROR" : "OK"; };
    Start(MODEM_KIND_ANSWER);
    ASSERT_TRUE(Exec([&] { return Status() == MODEM_RC_ERROR; }));
    const uint8_t results = GSMGPRSInfo.results;
    Take();
    // Failed for good: no more dialogue, one count against the modem, until it is disabled.
    Exec([] { return false; }, 300);
    EXPECT_EQ(Take(), std::vector<std::string> {});
    EXPECT_EQ(Status(), MODEM_RC_ERROR);
    EXPECT_EQ(GSMGPRSInfo.results, results + 1);
    EXPECT_EQ(GSMGPRSInfo.owner, GSM_USER_PROGRAM);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Status(), MODEM_ST_STOPPED);
    EXPECT_EQ(GSMGPRSInfo.owner, 0);
}

// A modem configured neither to answer nor to dial out is driven as a dial-up modem, still
// claimed from the manager.
TEST_F(ProgramModem, ModemWithoutCallModeRunsTheDialUpDialogue)
{
    GsmTable t;
    t.flags_a = kExternal;
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string&) { return std::string("0"); };
    Start(MODEM_KIND_ANSWER);
    ASSERT_TRUE(Exec([&] { return Status() == MODEM_RC_OK; }));
    EXPECT_EQ(GSMGPRSInfo.owner, GSM_USER_PROGRAM);
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "ATE0S0=0Q0V0X0&C1&D2", "ATS0=003"}));
}

// An initialisation string goes out after the escape alone: the set-up string would switch the
// modem to numeric results, and its answer is read as words.
TEST_F(ProgramModem, InitialisationStringKeepsVerbalResults)
{
    GsmTable t;
    t.flags_a = kExternal | 0x01;
    ASSERT_EQ(Load(t), 1);
    answer = [](const std::string& c) { return c + "\r\n\r\nOK"; };  // its echo, then OK
    Start(MODEM_KIND_INIT, "&F");
    ASSERT_TRUE(Exec([&] { return result_ == 1; }, 100));
    EXPECT_EQ(Status(), MODEM_RC_OK);
    EXPECT_EQ(GSMGPRSInfo.owner, GSM_USER_PROGRAM);
    EXPECT_EQ(Take(), (std::vector<std::string> {"+++", "AT&F"}));
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(GSMGPRSInfo.owner, 0);
}

}  // namespace
