// The AT-command engine over user port 1 in intercept mode, a test modem answering each command
// the engine sends: the initialisation script's branches (SIM, registration, operator search),
// answers split over passes, time-outs and the critical count, failure categories, the prompt,
// the bounded field copies and the exact receive count that keeps "ERROR" and "OK" in data.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/cfmgr.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "serial/atcmd.h"
#include "serial/cellular.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

// User port 1 is intercepted in SetUp, so SentText and Stuff reach the engine's writes and reads.
constexpr int kPort = 1;

class AtEngine : public ::testing::Test {
protected:
    // Answer of the modem to one command line (the text sent up to its CR, or up to the pause).
    std::function<std::string(const std::string&)> modem;
    // One entry per exchange: the text the engine wrote since the previous pass.
    std::vector<std::string> sent;
    uint8_t area[1600] {};

    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        // Intercept mode lets the test read what the engine writes and inject the modem's bytes on
        // port 1.
        InterceptPort(kPort, 1);
        at_status = AtEngineStatus {};
        at_status.port = kPort;
        // Configuration ids start at 1 and are stored at index id - 1. Clearing their lengths
        // makes every text empty until a case sets it.
        for (int i = 1; i <= AT_CFG_COUNT; ++i)
            ConfigDataInStr[i - 1].length = 0;
        AtConfigSet(AT_CFG_PDP, "0.0.0.0", 7);
    }
    void TearDown() override { Board_SetClock(nullptr); }

    // Collects what the engine sent; each line the modem answers.
    void Exchange()
    {
        const std::string out = SentText(kPort);
        // A pass that wrote nothing records no entry and asks the modem nothing, so answers arrive
        // only after a command.
        if (out.empty())
            return;
        sent.push_back(out);
        if (modem)
            Stuff(kPort, modem(out));
    }

    // Walks a script from `entry` as the modem cycle does, for at most `passes` passes; returns
    // the completed commands' results.
    std::vector<int> Walk(const AtScriptStep* table, int entry, int steps, int passes = 400)
    {
        std::vector<int> results;
        int pos = entry;
        int remaining = steps;
        AtStart(area, sizeof area);
        for (int i = 0; i < passes && remaining > 0; ++i) {
            // The handler's return value is an offset from the current step to the next one, and 0
            // while the command is still running.
            const int r = AT_Cmd_Handler(&table[pos]);
            Exchange();
            // In the send state a nonzero return hands over to a follow-on step (the payload after
            // a prompt) without finishing a command, so nothing is recorded or counted.
            if (at_status.engine == AT_ENG_SEND && r) {
                pos += r;
                continue;
            }
            // An unfinished command gets 10 ms of controller time before the next pass, which lets
            // time-outs fire.
            if (at_status.engine != AT_ENG_DONE) {
                FakeClock::AdvanceMs(10);
                continue;
            }
            results.push_back(at_status.result);
            pos += r;
            remaining -= r;
            // Skips the AT+CSCA= step and the step after it when no service centre number is
            // configured.
            if (remaining > 0 && std::strncmp(table[pos].cmd, "AT+CSCA=", 8) == 0
                && ConfigDataInStr[AT_CFG_SMSC - 1].length == 0) {
                pos += 2;
                remaining -= 2;
            }
            // Re-arms the engine so the next step starts as a fresh command.
            AtStart(area, sizeof area);
        }
        last_pos = pos;
        return results;
    }
    // Where the last walk stopped. Walk(at_cmd, 0, 34) must end at 34, showing the whole
    // initialisation script ran.
    int last_pos = 0;

    bool Sent(const std::string& text) const
    {
        for (const auto& s : sent)
            if (s == text)
                return true;
        return false;
    }
    bool SentPart(const std::string& text) const
    {
        for (const auto& s : sent)
            if (s.find(text) != std::string::npos)
                return true;
        return false;
    }
    int Count(const std::string& text) const
    {
        int n = 0;
        for (const auto& s : sent)
            n += s == text;
        return n;
    }
};

// A modem that is registered at once; `cpin`, `creg` and `cops` override those answers.
struct TestModem {
    std::string cpin = "\r\n+CPIN: READY\r\n\r\nOK\r\n";
    std::vector<std::string> creg = {"\r\n+CREG: 0,1\r\n\r\nOK\r\n"};
    size_t creg_at = 0;
    std::string cops_list
        = "\r\n+COPS: (2,\"Northnet\",\"NNET\",\"22210\"),(1,\"Southcell\",\"SCELL\",\"22201\")\r\n\r\nOK\r\n";
    std::string operator()(const std::string& line)
    {
        if (line == "AT+CPIN?\r")
            return cpin;
        if (line == "AT+CREG?\r") {
            // min keeps the last answer repeating once the list runs out. With {searching,
            // roaming}, every query after the first answers roaming.
            const std::string a = creg[std::min(creg_at, creg.size() - 1)];
            ++creg_at;
            return a;
        }
        if (line == "AT+COPS=?\r")
            return cops_list;
        // Every other command gets a bare OK.
        return "\r\nOK\r\n";
    }
};

TEST_F(AtEngine, InitialisationBranches)
{
    struct Case {
        const char* name;
        std::string cpin;
        std::vector<std::string> creg;
        const char* op;  // configured operator name
        std::vector<std::string> expect_sent;
        std::vector<std::string> expect_not_sent;
    };
    const std::vector<Case> cases = {
        {"ready, registered", "\r\n+CPIN: READY\r\n\r\nOK\r\n", {"\r\n+CREG: 0,1\r\n\r\nOK\r\n"}, "",
            {"AT+CPIN?\r", "AT+CREG?\r", "AT#AUTOATT=0\r", "AT+CMGF=1\r", "AT+CSMP=17,167,0,0\r"},
            {"AT+CPIN=", "AT+COPS=0\r", "AT+CSCA="}},
        {"PIN asked", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", {"\r\n+CREG: 0,1\r\n\r\nOK\r\n"}, "",
            {"AT+CPIN=1234\r", "AT+CREG?\r"}, {"4321"}},
        {"PUK asked", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", {"\r\n+CREG: 0,1\r\n\r\nOK\r\n"}, "",
            {"AT+CPIN=4321\r", "AT+CREG?\r"}, {"1234"}},
        {"searching, then roaming, automatic", "\r\n+CPIN: READY\r\n\r\nOK\r\n",
            {"\r\n+CREG: 0,2\r\n\r\nOK\r\n", "\r\n+CREG: 0,5\r\n\r\nOK\r\n"}, "", {"AT+COPS=0\r", "AT#AUTOATT=0\r"},
            {"AT+COPS=?\r"}},
        {"denied, manual operator found", "\r\n+CPIN: READY\r\n\r\nOK\r\n", {"\r\n+CREG: 0,3\r\n\r\nOK\r\n"},
            "NORTHNET", {"AT+COPS=?\r", "AT+COPS=1,2,22210\r"}, {"AT+COPS=0\r"}},
        {"denied, manual operator absent", "\r\n+CPIN: READY\r\n\r\nOK\r\n", {"\r\n+CREG: 0,3\r\n\r\nOK\r\n"}, "ORANGE",
            {"AT+COPS=?\r", "AT+COPS=1,2,0\r"}, {"22210", "22201"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        TestModem m;
        m.cpin = c.cpin;
        m.creg = c.creg;
        // std::ref keeps the modem's state in m, so creg_at advances across queries instead of in
        // a copy.
        modem = std::ref(m);
        AtConfigSet(AT_CFG_PIN, "1234", 4);
        AtConfigSet(AT_CFG_PUK, "4321", 4);
        AtConfigSet(AT_CFG_OPERATOR, c.op, static_cast<uint16_t>(std::strlen(c.op)));
        at_status.failure = 0;
        // Each case walks the 34 steps of initialisation from step 0.
        Walk(at_cmd, 0, 34);
        EXPECT_EQ(last_pos, 34);
        for (const auto& s : c.expect_sent)
            EXPECT_TRUE(Sent(s)) << s;
        for (const auto& s : c.expect_not_sent)
            EXPECT_FALSE(SentPart(s)) << s;
        // None of the branches may leave a PIN or registration failure.
        EXPECT_EQ(at_status.failure & (AT_FAIL_PIN | AT_FAIL_REG), 0);
    }
}

TEST_F(AtEngine, RegistrationSearchingRepeatsTheSameCommand)
{
    TestModem m;
    m.creg = {"\r\n+CREG: 0,2\r\n\r\nOK\r\n", "\r\n+CREG: 0,2\r\n\r\nOK\r\n", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"};
    modem = std::ref(m);
    // Step 16 sends AT+CREG?. Two searching answers and then registered give exactly three queries
    // before the script goes on.
    Walk(at_cmd, 16, 18);
    EXPECT_EQ(Count("AT+CREG?\r"), 3);
    EXPECT_TRUE(Sent("AT#AUTOATT=0\r"));
}

TEST_F(AtEngine, AnswerSplitOverPassesCompletesOnOk)
{
    AtStart(area, sizeof area);
    // The first pass only sends the command, so it returns 0.
    EXPECT_EQ(AT_Cmd_Handler(&at_cmd[16]), 0);
    EXPECT_EQ(SentText(kPort), "AT+CREG?\r");
    const char* pieces[] = {"\r\n+CR", "EG: 0,", "1\r\n\r\nO", "K\r\n"};
    int r = 0;
    for (const char* p : pieces) {
        // Each piece is checked before it is stuffed, so no partial answer may complete the
        // command.
        EXPECT_NE(at_status.engine, AT_ENG_DONE);
        Stuff(kPort, p);
        r = AT_Cmd_Handler(&at_cmd[16]);
    }
    EXPECT_EQ(at_status.engine, AT_ENG_DONE);
    EXPECT_EQ(at_status.result, AT_RES_OK);
    EXPECT_EQ(r, 12);  // "1" goes on at step 28
}

TEST_F(AtEngine, TimeoutsCountAndTheTenthResetsTheModem)
{
    at_status.status = AT_ST_READY | AT_ST_CONTEXT;
    at_status.signal = 20;
    TelitPowerON = 1;
    for (int i = 1; i <= 10; ++i) {
        AtStart(area, sizeof area);
        AT_Cmd_Handler(&at_cmd[108]);  // AT+CGSN, 1 s
        SentText(kPort);
        // 999 ms is within the 1 s time-out; the 2 ms after it takes the wait to 1001 ms and past
        // it.
        FakeClock::AdvanceMs(999);
        AT_Cmd_Handler(&at_cmd[108]);
        ASSERT_NE(at_status.engine, AT_ENG_DONE) << "not before its time-out";
        FakeClock::AdvanceMs(2);
        AT_Cmd_Handler(&at_cmd[108]);
        // Time-outs one to nine count in critical. The tenth resets the modem, so it is checked
        // after the loop.
        if (i < 10) {
            EXPECT_EQ(at_status.result, AT_RES_TIMEOUT);
            EXPECT_EQ(at_status.critical, i);
            EXPECT_TRUE(at_status.failure & AT_FAIL_TIMEOUT);
        }
    }
    EXPECT_EQ(at_status.critical, 0);
    EXPECT_EQ(at_status.status, 0) << "reset: neither ready nor context";
    EXPECT_EQ(TelitPowerON, 0);
    EXPECT_EQ(at_status.state, 0u);
    // On reset the engine writes this single byte to the modem.
    EXPECT_EQ(SentText(kPort), "\x1a");
}

TEST_F(AtEngine, WatchTimeoutIsNotCounted)
{
    for (int i = 0; i < 12; ++i) {
        // In the watch state a time-out with a 0 time-out value is the normal end of a listen, so
        // twelve of them leave critical at 0.
        at_status.state = AT_STATE_WATCH;
        AtStart(at_status.buffer, sizeof at_status.buffer);
        at_status.engine = AT_ENG_WAIT;
        at_status.timeout = 0;
        ModemTimer(&at_status.timer_start, 0);
        AT_Cmd_Handler(&at_cmd[84]);
        EXPECT_EQ(at_status.result, AT_RES_TIMEOUT);
    }
    EXPECT_EQ(at_status.critical, 0);
    // An SRING line asks for a socket status poll.
    at_status.state = AT_STATE_WATCH;
    AtStart(at_status.buffer, sizeof at_status.buffer);
    at_status.engine = AT_ENG_WAIT;
    Stuff(kPort, "\r\nSRING: 2,5\r\n");
    AT_Cmd_Handler(&at_cmd[84]);
    EXPECT_TRUE(at_status.request & AT_REQ_POLL);
}

TEST_F(AtEngine, RefusalsByCategory)
{
    struct Case {
        int step;
        const char* answer;
        uint8_t failure;
        uint8_t socket_flag;
        int critical;
    };
    const Case cases[] = {
        {11, "\r\n+CME ERROR: incorrect password\r\n", AT_FAIL_PIN, 0, 1},
        {23, "\r\nERROR\r\n", AT_FAIL_REG, 0, 1},
        {60, "\r\nERROR\r\n", AT_FAIL_CONTEXT, 0, 0},
        {66, "\r\nERROR\r\n", 0, MSF_LISTEN_FAIL, 1},
        {74, "\r\n+CME ERROR: timeout\r\n", 0, MSF_CONN_FAIL, 1},
        {98, "\r\nERROR\r\n", 0, MSF_SEND_FAIL, 0},
        {88, "\r\nERROR\r\n", 0, MSF_RECV_FAIL, 0},
        // Without the expected text an "OK" is a refusal too.
        {29, "\r\nOK\r\n", 0, 0, 0},
    };
    AtArgRecord id {1, 2, const_cast<char*>("3"), nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        at_status.failure = 0;
        at_status.critical = 0;
        // Socket id 3 is kept in entry 2, whose flags receive the socket failure category.
        socket_info_st[2] = {};
        socket_info_st[2].id = 3;
        at_status.socket_id = 3;
        // Every argument slot points at the record "3", so steps that format arguments find one in
        // each position.
        for (auto*& slot : at_stack_data)
            slot = &id;
        at_status.flags_a = 0;
        AtStart(area, sizeof area);
        AT_Cmd_Handler(&at_cmd[c.step]);
        SentText(kPort);
        Stuff(kPort, c.answer);
        AT_Cmd_Handler(&at_cmd[c.step]);
        EXPECT_EQ(at_status.engine, AT_ENG_DONE);
        EXPECT_EQ(at_status.result, AT_RES_ERROR);
        EXPECT_EQ(at_status.failure, c.failure);
        EXPECT_EQ(socket_info_st[2].flags, c.socket_flag);
        // Only some categories count toward critical: PIN, registration, listen and connect do;
        // context, send and receive do not.
        EXPECT_EQ(at_status.critical, c.critical);
    }
}

TEST_F(AtEngine, PromptOnlyWhileASendRuns)
{
    static char data[] = "hello";
    AtArgRecord id {1, 2, const_cast<char*>("1"), nullptr}, count {1, 2, const_cast<char*>("5"), nullptr};
    AtArgRecord payload {5, 0, nullptr, reinterpret_cast<const uint8_t*>(data)};
    at_stack_data[0] = &id;
    at_stack_data[1] = &count;
    at_stack_data[2] = &payload;
    // The same "> " prompt is answered only when AT_FA_SENDING is set.
    for (bool sending : {false, true}) {
        SCOPED_TRACE(sending);
        at_status.flags_a = sending ? AT_FA_SENDING : 0;
        AtStart(area, sizeof area);
        AT_Cmd_Handler(&at_cmd[98]);
        EXPECT_EQ(SentText(kPort), "AT#SSENDEXT=1,5\r");
        Stuff(kPort, "\r\n> ");
        const int r = AT_Cmd_Handler(&at_cmd[98]);
        if (!sending) {
            // Without a send the prompt is ignored, and the command waits until its time-out after
            // a little over 100 s.
            FakeClock::AdvanceMs(100001);
            AT_Cmd_Handler(&at_cmd[98]);
            EXPECT_EQ(at_status.result, AT_RES_TIMEOUT) << "no prompt without a send";
            continue;
        }
        // A return of 3 leads from step 98 to step 101, which writes the payload.
        ASSERT_EQ(r, 3);
        EXPECT_EQ(at_status.engine, AT_ENG_SEND);
        AT_Cmd_Handler(&at_cmd[101]);
        EXPECT_EQ(SentText(kPort), "hello");
        Stuff(kPort, "\r\nOK\r\n");
        AT_Cmd_Handler(&at_cmd[101]);
        EXPECT_EQ(at_status.result, AT_RES_OK);
    }
}

TEST_F(AtEngine, ReceivedDataWithResultWordsIsTakenByItsCount)
{
    // The payload is 32 bytes, containing ERROR, OK and SRING as plain data.
    const std::string payload = "ERROR\r\nOK\r\n\r\nERROR\r\nSRING: 1\r\nOK";
    char count_text[] = "1500";
    AtArgRecord id {1, 2, const_cast<char*>("1"), nullptr}, count {4, 5, count_text, nullptr};
    AtArgRecord count_ptr {}, data_ptr {};
    at_stack_data[0] = &id;
    at_stack_data[1] = &count;
    at_stack_data[2] = &count_ptr;
    at_stack_data[3] = &data_ptr;
    AtStart(area, sizeof area);
    AT_Cmd_Handler(&at_cmd[88]);
    EXPECT_EQ(SentText(kPort), "AT#SRECV=1,1500\r");
    const std::string answer = "\r\n#SRECV: 1," + std::to_string(payload.size()) + "\r\n" + payload + "\r\n\r\nOK\r\n";
    // Arriving in two pieces, the second starting inside the data.
    Stuff(kPort, answer.substr(0, 20));
    AT_Cmd_Handler(&at_cmd[88]);
    EXPECT_NE(at_status.engine, AT_ENG_DONE);
    Stuff(kPort, answer.substr(20));
    AT_Cmd_Handler(&at_cmd[88]);
    ASSERT_EQ(at_status.engine, AT_ENG_DONE);
    EXPECT_EQ(at_status.result, AT_RES_OK);
    EXPECT_EQ(at_status.critical, 0);
    // The engine takes exactly the 32 bytes the header states, so result words and the SRING
    // inside them are not read as answers.
    EXPECT_FALSE(at_status.request & AT_REQ_POLL) << "an SRING inside data is data";
    ASSERT_NE(data_ptr.ptr, nullptr);
    ASSERT_NE(count_ptr.ptr, nullptr);
    // count_ptr and data_ptr are filled with pointers to the received count and data.
    EXPECT_EQ(std::atoi(reinterpret_cast<const char*>(count_ptr.ptr)), static_cast<int>(payload.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data_ptr.ptr), payload.size()), payload);
}

TEST_F(AtEngine, FieldCopiesStayInsideTheirRecords)
{
    // The status list into a small record, the IMEI limited by its step, a long operator code.
    char small[8];
    AtArgRecord rec {0, sizeof small, small, nullptr};
    at_stack_data[0] = &rec;
    AtStart(area, sizeof area);
    AT_Cmd_Handler(&at_cmd[96]);
    SentText(kPort);
    Stuff(kPort, "\r\n#SS: 1,0,0.0.0.0,0,0.0.0.0,0\r\n#SS: 2,0\r\n\r\nOK\r\n");
    AT_Cmd_Handler(&at_cmd[96]);
    // A record of 8 bytes takes 7 characters and its terminator: " 1,0,0.".
    EXPECT_EQ(rec.length, sizeof small - 1);
    EXPECT_EQ(std::string(small), " 1,0,0.");

    char imei[16];
    AtArgRecord imei_rec {0, sizeof imei, imei, nullptr};
    at_stack_data[0] = &imei_rec;
    AtStart(area, sizeof area);
    AT_Cmd_Handler(&at_cmd[108]);
    SentText(kPort);
    Stuff(kPort, "\r\n3519560412345678901234\r\n\r\nOK\r\n");
    AT_Cmd_Handler(&at_cmd[108]);
    // A 16-byte field keeps 15 digits of the longer answer.
    EXPECT_EQ(std::string(imei), "351956041234567");

    // The configured "LONG" matches the listed "long", so the code is copied into
    // at_status.opcode_text.
    AtConfigSet(AT_CFG_OPERATOR, "LONG", 4);
    AtStart(area, sizeof area);
    AT_Cmd_Handler(&at_cmd[24]);
    SentText(kPort);
    Stuff(kPort, "\r\n+COPS: (1,\"long\",\"long\",\"12345678901234567890\")\r\n\r\nOK\r\n");
    AT_Cmd_Handler(&at_cmd[24]);
    ASSERT_EQ(at_stack_data[0], &at_status.opcode);
    // Of the 20-digit code, 14 characters are kept.
    EXPECT_EQ(std::string(at_status.opcode_text), "12345678901234");
}

TEST_F(AtEngine, QuotedTextsRefuseCharactersThatEndTheirQuotes)
{
    struct Case {
        std::string text;
        int ok;
    };
    const Case cases[] = {
        {"internet.example", 1},
        {"a\"b", 0},
        {"a\rb", 0},
        {"a\nb", 0},
        {"a\x1a", 0},
        {"a\x1b", 0},
        {"a\x7f", 0},
        {"\xc3\xa9", 0},
        {std::string(AT_CFG_TEXT, 'a'), 0},
    };
    for (const Case& c : cases) {
        // Setting "kept" first shows that a refused text leaves the previous value in place.
        AtConfigSet(AT_CFG_APN, "kept", 4);
        EXPECT_EQ(AtConfigSet(AT_CFG_APN, c.text.data(), static_cast<uint16_t>(c.text.size())), c.ok) << c.text;
        EXPECT_EQ(std::string(ConfigDataInStr[AT_CFG_APN - 1].text), c.ok ? c.text : "kept");
    }
}

TEST_F(AtEngine, SecretsAndTheirAnswersAreNotLogged)
{
    DbgLog = {0x8000, 0, 1};
    Reg_SetWord(3968 / 2, 0x0004);
    SR_Put(5, 2);
    // Emptying the log leaves only this exchange in it.
    Dbglog_len = 0;
    AtConfigSet(AT_CFG_PIN, "9876", 4);
    AtStart(area, sizeof area);
    AT_Cmd_Handler(&at_cmd[11]);
    EXPECT_EQ(SentText(kPort), "AT+CPIN=9876\r");
    // The answer echoes the command, PIN included, so the check below covers the echo as well as
    // the command sent.
    Stuff(kPort, "AT+CPIN=9876\r\r\nOK\r\n");
    AT_Cmd_Handler(&at_cmd[11]);
    ASSERT_EQ(at_status.engine, AT_ENG_DONE);
    const std::string log(reinterpret_cast<const char*>(DbgLogBuf), Dbglog_len);
    EXPECT_NE(log.find("SIM_PIN"), std::string::npos) << log;
    // The log names the step but shows the PIN digits neither in the command nor in the echo.
    EXPECT_EQ(log.find("9876"), std::string::npos) << log;
}

}  // namespace
