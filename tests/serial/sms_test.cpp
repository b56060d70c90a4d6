// The SMS engine's pieces: who counts as an allowed sender, what may go into a message command,
// the bounded parse of a message list, register values formatted into texts and command messages
// matched against templates and written into registers.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc.h"
#include "core/timer.h"
#include "serial/cellular.h"
#include "serial/gsm.h"
#include "serial/modem.h"
#include "serial/sms.h"
#include "serial_test_util.h"

namespace {

using namespace serialtest;

TEST(SmsSender, AllowedNumberMustEndTheSendersNumber)
{
    struct Case {
        const char* contact;
        const char* sender;
        bool match;
    } cases[] = {
        {"0471234567", "+32471234567", true},  // national contact, international sender
        {"+32471234567", "0471234567", false},  // the sender's number is shorter than the allowed one
        {"+32471234567", "+32471234567", true},
        {"0471234567", "0471234567", true},
        {"0471234567", "+324712345679", false},  // contains the allowed number, does not end in it
        {"0471234567", "99904712345678", false},
        {"4567", "+32471234567", false},  // too short to match by its end
        {"4567", "4567", true},
        {"", "+32471234567", false},  // an empty contact matches no one
        {"000", "+32471234567", false},
        {"0471234567", "", false},
        {"+32 471 23 45 67", "+32471234567", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmsSenderMatches(c.contact, c.sender), c.match) << c.contact << " / " << c.sender;
}

TEST(SmsSender, NumbersAndTextsThatCouldBecomeCommands)
{
    struct Case {
        std::string in, out;
    } numbers[] = {
        {"+32471234567", "+32471234567"},
        {"0471 23-45 67", "0471234567"},
        {"32+47", "3247"},
        {"+3247\"", ""},
        {"+3247\r\nAT+CMGD=1", ""},
        {std::string("+32\x1a", 4), ""},
        {"", ""},
        {"123456789012345678901", ""},
    };
    for (const auto& c : numbers)
        EXPECT_EQ(SmsCleanNumber(c.in), c.out) << c.in;
    EXPECT_EQ(SmsCleanText(std::string("a\x1a" "b\x1b" "c\r\n", 7)), "a b c\r\n");
}

TEST(SmsList, EntriesParsedWithinTheList)
{
    struct Case {
        std::string list;
        bool ok;
        const char* index;
        const char* sender;
        const char* text;
    } cases[] = {
        {"1,\"REC UNREAD\",\"+3911\",,\"26/12/15,10:00:00+04\"\r\nSET 12\r\n\r\nOK\r\n", true, "1", "+3911", "SET 12"},
        {"12,\"REC READ\",\"0471\",,\"26/12/15\"\r\nhello", true, "12", "0471", "hello"},
        {"1,\"REC UNREAD\",\"+3911\"", false, "1", "", ""},        // no line after the header
        {"1,\"REC UNREAD\",\"+3911", false, "1", "", ""},          // sender never closed
        {"1,\"REC UNREAD\r\n,\"+3911\"\r\nx", false, "1", "", ""},  // a line end inside the header
        {"1,\"REC UNREAD\"", false, "1", "", ""},
        {"x,\"REC\",\"1\"\r\nt", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const auto& c : cases) {
        // Exactly the list's bytes: a parse that ran past them shows under the sanitizers.
        std::vector<char> bytes(c.list.begin(), c.list.end());
        SmsListEntry e;
        const bool ok = SmsParseListEntry(bytes.data(), static_cast<uint32_t>(bytes.size()), &e);
        EXPECT_EQ(ok, c.ok) << c.list;
        // A broken entry keeps its index, so it can still be deleted.
        EXPECT_EQ(e.index, c.index) << c.list;
        if (ok && c.ok) {
            EXPECT_EQ(e.index, c.index);
            EXPECT_EQ(e.sender, c.sender);
            EXPECT_EQ(e.text, c.text);
        }
    }
}

TEST(SmsFormat, ValuesInPlaceholders)
{
    struct Case {
        std::string value;
        SmsVariable v;
        std::string text;
    } cases[] = {
        {"1234", {0, 16, SMS_UINT, 3, 0, 0}, "T=>>> !"},
        {"1234", {0, 16, SMS_UINT, 5, 0, 2}, "T=12.34 !"},
        {"5", {0, 16, SMS_UINT, 4, 0, 2}, "T=0.05 !"},
        {"-5", {0, 16, SMS_INT, 5, 0, 2}, "T=-0.05 !"},
        {"42", {0, 16, SMS_UINT, 5, 0x02, 0}, "T=00042 !"},
        {"42", {0, 16, SMS_UINT, 5, 0x01, 0}, "T=42    !"},
        {"42", {0, 16, SMS_UINT, 5, 0, 0}, "T=   42 !"},
        {"3.141593", {0, 32, SMS_REAL, 6, 0, 2}, "T=  3.14 !"},
        {" ON", {0, 1, SMS_BIT, 9, 0, 0}, "T= ON !"},
    };
    for (const auto& c : cases) {
        const uint32_t w = c.v.type == SMS_BIT ? 3 : c.v.width;
        std::string text = "T=" + std::string(w, 'x') + " !";
        DataFormat(2, text, c.value, c.v);
        EXPECT_EQ(text, c.text) << c.value;
    }
    // A placeholder at the end of the text is cut there, never written past it.
    std::string text = "T=xx";
    DataFormat(2, text, "7", {0, 16, SMS_UINT, 5, 0, 0});
    EXPECT_EQ(text, "T=  ");
    DataFormat(9, text, "7", {0, 16, SMS_UINT, 5, 0, 0});
    EXPECT_EQ(text, "T=  ");
}

TEST(SmsFormat, RegisterValuesByType)
{
    RegSet(REG_R, 10, 0x00F5);
    RegSet(REG_R, 11, 0xFFFE);
    RegSet(REG_R, 12, 0x0102);
    RegSet(REG_R, 13, 0xC0A8);
    RegSet(REG_R, 20, 'o' | 'k' << 8);
    RegSet(REG_R, 21, 0);
    BitSet(REG_M, 3, true);
    const float f = 2.5f;
    uint32_t fb;
    std::memcpy(&fb, &f, 4);
    RegSet(REG_R, 30, static_cast<uint16_t>(fb));
    RegSet(REG_R, 31, static_cast<uint16_t>(fb >> 16));
    struct Case {
        SmsVariable v;
        std::string text;
    } cases[] = {
        {{BitRef(REG_M, 3), 1, SMS_BIT, 3, 0, 0}, " ON"},
        {{BitRef(REG_M, 4), 1, SMS_BIT, 3, 0, 0}, "OFF"},
        {{WordRef(REG_R, 10), 8, SMS_BINARY, 8, 0, 0}, "11110101"},
        {{WordRef(REG_R, 10), 16, SMS_HEX, 4, 0, 0}, "f5"},
        {{WordRef(REG_R, 10), 8, SMS_INT, 4, 0, 0}, "-11"},
        {{WordRef(REG_R, 11), 16, SMS_INT, 6, 0, 0}, "-2"},
        {{WordRef(REG_R, 11), 16, SMS_UINT, 6, 0, 0}, "65534"},
        {{WordRef(REG_R, 12), 32, SMS_UDINT, 10, 0, 0}, "3232235778"},
        {{WordRef(REG_R, 12), 32, SMS_DINT, 10, 0, 0}, "-1062731518"},
        {{WordRef(REG_R, 12), 32, SMS_DOTTED, 15, 0, 0}, "192.168.1.2"},
        {{WordRef(REG_R, 30), 32, SMS_REAL, 10, 0, 0}, "2.500000"},
        {{WordRef(REG_R, 20), 0, SMS_TEXT, 8, 0, 0}, "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetDataFromReg(c.v), c.text) << int(c.v.type);
}

// A received-message table of one entry over hand-made tables.
struct Tables {
    std::string strings;
    std::vector<uint8_t> recv = std::vector<uint8_t>(16), vars, fields = std::vector<uint8_t>(8);
    SmsSetup s;

    static void Le(uint8_t* p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void Var(const SmsVariable& v)
    {
        std::vector<uint8_t> e(12);
        Le(e.data(), v.ref);
        e[4] = v.bits;
        e[5] = v.type;
        e[6] = v.width;
        e[7] = v.flags;
        e[8] = v.decimals;
        vars.insert(vars.end(), e.begin(), e.end());
    }
    void Template(const std::string& t, const std::string& list)
    {
        Le(&recv[0], static_cast<uint32_t>(strings.size()));
        Le(&recv[4], static_cast<uint32_t>(t.size()));
        strings += t;
        Le(&fields[0], static_cast<uint32_t>(strings.size()));
        Le(&fields[4], static_cast<uint32_t>(list.size()));
        strings += list;
        s.strings = reinterpret_cast<const uint8_t*>(strings.data());
        s.strings_len = static_cast<uint32_t>(strings.size());
        s.received = 1;
        s.recv_tbl = recv.data();
        s.recv_fields = fields.data();
        s.variables = static_cast<uint32_t>(vars.size() / 12);
        s.var_tbl = vars.data();
    }
};

TEST(SmsParse, CommandMessagesWriteRegisters)
{
    Tables t;
    t.Var({WordRef(REG_R, 50), 16, SMS_UINT, 5, 0, 0});
    t.Var({BitRef(REG_M, 9), 1, SMS_BIT, 3, 0, 0});
    t.Var({WordRef(REG_R, 51), 32, SMS_DOTTED, 15, 0, 0});
    // "SET xxxxx PUMP xxx" with the level at 4 and the pump at 15.
    t.Template("SET xxxxx PUMP xxx", "4:0,15:1");
    struct Case {
        std::string message;
        int ok;
        uint16_t level;
        bool pump, reply;
    } cases[] = {
        {"SET 1234 PUMP ON", 1, 1234, true, false},
        {"set   77 pump off", 1, 77, false, false},
        {"SET 12.3 PUMP ON", 1, 123, true, false},
        {"SET12 PUMP ON", 0, 0, false, false},
        {"SET 9 PUMP ON RV", 1, 9, true, true},
        {"SET 9 PUMP MAYBE", 0, 0, false, false},
        {"RESET 9 PUMP ON", 0, 0, false, false},
        {"SET", 0, 0, false, false},
        {"SET 70000 PUMP ON", 1, static_cast<uint16_t>(70000), true, false},
    };
    for (const auto& c : cases) {
        RegSet(REG_R, 50, 0);
        BitSet(REG_M, 9, false);
        std::string m = c.message;
        bool reply = false;
        EXPECT_EQ(ParseSMS(t.s, 0, m, &reply), c.ok) << c.message;
        if (!c.ok)
            continue;
        EXPECT_EQ(RegGet(REG_R, 50), c.level) << c.message;
        EXPECT_EQ(BitGet(REG_M, 9), c.pump) << c.message;
        EXPECT_EQ(reply, c.reply) << c.message;
        if (c.reply) {
            EXPECT_EQ(m, "SET     9 PUMP  ON");
        }
    }
    std::string m = "SET 1 PUMP ON";
    bool reply;
    EXPECT_EQ(ParseSMS(t.s, 1, m, &reply), 0) << "no such entry";
}

TEST(SmsParse, RefusedRegisterFailsTheMatch)
{
    Tables t;
    t.Var({16, 16, SMS_UINT, 5, 0, 0});
    t.Template("V xxxxx", "2:0");
    std::string m = "V 12";
    bool reply;
    EXPECT_EQ(ParseSMS(t.s, 0, m, &reply), 0);
}

TEST(SmsFields, PairsOfTheFieldList)
{
    const std::string list = "4:0, 15:1;x22:7";
    uint32_t cursor = 0, pair[2];
    std::vector<std::pair<uint32_t, uint32_t>> got;
    while (FieldExtractor(list.data(), &cursor, static_cast<uint32_t>(list.size()), pair))
        got.emplace_back(pair[0], pair[1]);
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>> {{4, 0}, {15, 1}, {22, 7}}));
    cursor = 0;
    EXPECT_FALSE(FieldExtractor("12", &cursor, 2, pair));
}

// ---- start-up from the stored messaging table ----

// An SMS section without contacts or messages: the header, a string area and optionally a GSM
// record (flags A), with the external modem's port and settings in the header.
std::vector<uint8_t> Section(int record_flags_a, uint8_t port, bool text_outside = false)
{
    const std::string area = "internet.test";
    std::vector<uint8_t> t(100 + 16 + area.size() + (record_flags_a >= 0 ? 96 : 0));
    auto le = [&](size_t at, uint32_t v) { Tables::Le(&t[at], v); };
    le(0, static_cast<uint32_t>(t.size()));
    le(4, SMS_MAGIC_VALID);
    le(8, 0);                     // base
    le(24, 0);                    // one sent message at position 100
    le(28, 16);
    le(32, 16);
    le(40, 16);                   // the string area after it
    le(44, static_cast<uint32_t>(area.size()));
    le(60, WordRef(REG_R, 300));  // status words
    t[57] = 1;
    t[70] = 1;                    // start after the delay
    le(100, text_outside ? 1000 : 0);
    le(104, 4);
    std::memcpy(&t[116], area.data(), area.size());
    t[92] = port;
    const uint8_t settings[7] = {9, 0, 3, 0, 0, 0x07, 0x03};
    std::memcpy(&t[93], settings, sizeof settings);
    if (record_flags_a >= 0) {
        uint8_t* r = &t[t.size() - 96];
        Tables::Le(r, GSM_CONFIG_MARKER);
        r[4] = static_cast<uint8_t>(record_flags_a);
        r[5] = 30;
    }
    return t;
}

struct SmsStartTest : ::testing::Test {
    ScratchRoot root;
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        FPGA_GetFrt();
        NV_EditorFeatures = 0x02;
        io_init[1] = 0;
        Cmd_Override = 0;
        ProgrammingPort = 0;
        GsmConfigForget();
        GSMGPRSInfo = {};
    }
    void TearDown() override { Board_SetClock(nullptr); }
    void Load(const std::vector<uint8_t>& t)
    {
        std::memcpy(sms_table_bl.data, t.data(), t.size());
        sms_table_bl.size = static_cast<uint32_t>(t.size());
        sms_table_bl.check = ++crc;
        SMS_Start();
    }
    static inline uint32_t crc = 0x100;  // every test loads a table of its own
};

TEST_F(SmsStartTest, ModemOfTheTable)
{
    struct Case {
        int record;  // flags A of the GSM record, -1 none
        uint16_t module;
        uint8_t port;
        bool on;
        uint8_t at_port;
        bool override;
    } cases[] = {
        {-1, 0, 2, true, 1, false},          // no record: an external modem by default
        {0x05, 0, 1, true, 0, true},         // external modem on the programming port
        {0x01, 0, 2, false, 1, false},       // an answering modem that is not external: no SMS
        {0x01, 28431, 0, true, GSM_NO_PORT, false},  // the cellular option carries them
        {0x05, 0, 7, true, GSM_NO_PORT, false},      // no such user port
        {0x01, 0, 1, false, 0, false},       // the programming port kept when SMS is off
        {0x05, 28431, 1, true, 0, false},    // and when the cellular option carries them
    };
    for (const auto& c : cases) {
        SetUp();
        io_init[1] = c.module;
        Load(Section(c.record, c.port));
        const std::string what = std::to_string(c.record) + "/" + std::to_string(c.port);
        EXPECT_EQ(SmsState().magic, c.on ? SMS_MAGIC_VALID : SMS_MAGIC_OFF) << what;
        EXPECT_EQ(ATPort, c.at_port) << what;
        EXPECT_EQ(Cmd_Override, c.override ? 1 : 0) << what;
        const uint8_t cfg[6] = {9, 0, 3, 0, 0, 0x31};
        EXPECT_EQ(std::memcmp(ComportCfg, cfg, 6), 0) << what;
    }
}

TEST_F(SmsStartTest, ModemTheCycleDrives)
{
    struct Case {
        int record;  // flags A of the GSM record, -1 none
        uint16_t module;
        uint8_t port;
        uint8_t downloading;
        int choice;
    } cases[] = {
        {-1, 0, 2, 0, MODEM_EXTERNAL},      // no record: an external modem by default
        {0x05, 0, 2, 0, MODEM_EXTERNAL},
        {0x05, 0, 2, 1, MODEM_NONE},        // a download under way
        {0x01, 0, 2, 0, MODEM_NONE},        // not an external modem: no SMS, no modem
        {0x05, 0, 7, 0, MODEM_NONE},        // no such user port
        {0x05, 28431, 2, 0, MODEM_OPTION},  // the cellular option comes first
    };
    for (const auto& c : cases) {
        SetUp();
        io_init[1] = c.module;
        Load(Section(c.record, c.port));
        Cmd_Downloading = c.downloading;
        EXPECT_EQ(ModemChoice(), c.choice) << c.record << "/" << int(c.port) << "/" << int(c.downloading);
        Cmd_Downloading = 0;
    }
    // On the programming port the modem keeps the port from its protocol, also once leaving run
    // gave it back.
    SetUp();
    Load(Section(0x05, 1));
    ASSERT_EQ(ModemChoice(), MODEM_EXTERNAL);
    Cmd_Override = 0;
    ModemCycle();
    EXPECT_EQ(Cmd_Override, 1);
    EXPECT_EQ(at_status.port, 0);
}

// The external modem of the table on user port 2 (port index 1), with a SIM that wants its PIN.
struct ExternalModem : SmsStartTest {
    static constexpr int kPort = 1;
    bool mute = false, unlocked = false;
    std::string messages;  // the "+CMGL: " entries the next list shows
    std::string sms_number, sms_text;
    std::vector<std::string> lines;

    void SetUp() override
    {
        SmsStartTest::SetUp();
        InterceptPort(kPort, 1);
        // The modem as at power-up, whatever a test before this one left.
        ModemReset();
        SentText(kPort);
        std::vector<uint8_t> t = Section(0x05, 2);
        Load(t);
        AtConfigSet(AT_CFG_PIN, "1234", 4);
    }
    std::string Answer(const std::string& out)
    {
        lines.push_back(out);
        auto is = [&](const char* prefix) { return out.rfind(prefix, 0) == 0; };
        if (mute)
            return "";
        if (!sms_number.empty() && out.find('\x1a') != std::string::npos) {
            sms_text = out.substr(0, out.find('\x1a'));
            sms_number.clear();
            return "\r\n+CMGS: 3\r\n\r\nOK\r\n";
        }
        if (is("AT+CPIN?"))
            return unlocked ? "\r\n+CPIN: READY\r\n\r\nOK\r\n" : "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n";
        if (is("AT+CPIN=")) {
            unlocked = out == "AT+CPIN=1234\r";
            return unlocked ? "\r\nOK\r\n" : "\r\n+CME ERROR: incorrect password\r\n";
        }
        if (is("AT+CSQ"))
            return "\r\n+CSQ: 17,0\r\n\r\nOK\r\n";
        if (is("AT+CMGS=")) {
            sms_number = out.substr(8);
            return "\r\n> ";
        }
        if (is("AT+CMGL="))
            return "\r\n" + messages + "\r\nOK\r\n";
        return "\r\nOK\r\n";
    }
    // Answers arrive in pieces of this many bytes a pass (0: whole), after the command's echo.
    size_t piece = 0;
    bool echo = false;
    std::string pending;
    void Pass(uint32_t ms = 20)
    {
        ModemCycle();
        const std::string out = SentText(kPort);
        if (!out.empty())
            pending += (echo ? out : "") + Answer(out);
        const size_t n = piece ? std::min(piece, pending.size()) : pending.size();
        Stuff(kPort, pending.substr(0, n));
        pending.erase(0, n);
        FakeClock::AdvanceMs(ms);
    }
    template <typename F>
    bool PassUntil(F done, int passes = 5000)
    {
        for (int i = 0; i < passes; ++i) {
            if (done())
                return true;
            Pass();
        }
        return done();
    }
    int Count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
};

TEST_F(ExternalModem, InitialisesSignalsSendsAndLists)
{
    ASSERT_EQ(ModemChoice(), MODEM_EXTERNAL);
    ASSERT_TRUE(PassUntil([] { return CheckInit() && at_status.state == AT_STATE_IDLE; }));
    // PIN, no service centre configured, text mode and its parameters; no identity read.
    EXPECT_EQ(lines, (std::vector<std::string> {"AT+CPIN?\r", "AT+CPIN=1234\r", "AT+CMGF=1\r", "AT+CSMP=17,167,0,0\r"}));
    EXPECT_EQ(at_status.port, kPort);
    EXPECT_EQ(TelitPowerON, 1);

    // The signal every ten seconds, as the external modem's own.
    ASSERT_TRUE(PassUntil([] { return ExtModemSignal != 0; }, 1000));
    EXPECT_EQ(Count("AT+CSQ\r"), 1);
    EXPECT_EQ(ExtModemSignal, 17);
    EXPECT_EQ(CheckSigSt(), 17);

    char number_text[] = "+3912345", text_text[] = "tank low";
    AtArgRecord number {8, sizeof number_text, number_text, nullptr}, text {8, sizeof text_text, text_text, nullptr};
    int r = 0;
    ASSERT_TRUE(PassUntil([&] { return (r = SendSMSTelit(&number, &text)) != 0; }));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(Count("AT+CMGS=+3912345\r"), 1);
    EXPECT_EQ(sms_text, "tank low");
    EXPECT_EQ(at_status.state, AT_STATE_IDLE);

    // Lists without messages are no failure of the modem, however many.
    uint8_t list[1024];
    uint16_t offset = 0;
    for (int i = 0; i < 12; ++i) {
        bool listed = false;
        ASSERT_TRUE(PassUntil([&] {
            const int got = ReceiveSMS(list, sizeof list, &offset);
            listed = listed || ModemListingSms();
            return listed && !ModemListingSms() && got != 0;
        }));
    }
    EXPECT_EQ(at_status.critical, 0);
    EXPECT_TRUE(CheckInit());
    messages = "+CMGL: 4,\"REC UNREAD\",\"+3911\",,\"26/12/15,10:00:00+04\"\r\nSTATUS";
    ASSERT_TRUE(PassUntil([&] { return ReceiveSMS(list, sizeof list, &offset) == 0; }));
    const std::string listed(reinterpret_cast<const char*>(list + 2), list[0] | list[1] << 8);
    EXPECT_EQ(listed.substr(offset, 2), "4,") << listed;
}

// Six long stored messages list longer than the answer buffer: the first whole entry is still
// given, the list counts as no failure of the modem, and the store is shown to be full.
TEST_F(ExternalModem, ListLongerThanTheBufferGivesItsFirstEntry)
{
    ASSERT_TRUE(PassUntil([] { return CheckInit() && at_status.state == AT_STATE_IDLE; }));
    const std::string body(150, 'z');
    for (int i = 1; i <= 6; ++i)
        messages += "+CMGL: " + std::to_string(i) + ",\"REC UNREAD\",\"+39555\",,\"26/12/15,10:00:00+04\"\r\n" +
                    body + std::to_string(i) + (i < 6 ? "\r\n" : "");
    ASSERT_GT(messages.size(), 1100u);
    // As a modem that echoes, over a line that hands the answer over in pieces.
    echo = true;
    piece = 100;
    uint8_t list[1100];
    uint16_t offset = 0;
    for (int round = 0; round < 3; ++round) {
        int got = 1;
        ASSERT_TRUE(PassUntil([&] { return (got = ReceiveSMS(list, sizeof list, &offset)) == 0 || (got && !ModemListingSms() && Count("AT+CMGL=\"ALL\"\r") > round); }));
        ASSERT_EQ(got, 0) << "round " << round;
        EXPECT_TRUE(ModemSmsListFull());
        const uint16_t count = static_cast<uint16_t>(list[0] | list[1] << 8);
        ASSERT_LT(count, sizeof list - 2);
        const std::string listed(reinterpret_cast<const char*>(list + 2), count);
        SmsListEntry e;
        ASSERT_TRUE(SmsParseListEntry(listed.data() + offset, count - offset, &e));
        EXPECT_EQ(e.index, "1");
        EXPECT_EQ(e.text, body + "1");
        EXPECT_EQ(at_status.critical, 0);
        EXPECT_EQ(at_status.state, AT_STATE_IDLE);
    }
    // A list that fits is no longer full.
    messages = "+CMGL: 4,\"REC UNREAD\",\"+3911\",,\"26/12/15,10:00:00+04\"\r\nSTATUS";
    ASSERT_TRUE(PassUntil([&] { return ReceiveSMS(list, sizeof list, &offset) == 0; }));
    EXPECT_FALSE(ModemSmsListFull());
}

TEST_F(ExternalModem, SilentModemIsAskedAgainFromTheStart)
{
    mute = true;
    // The whole script ran unanswered, then began again.
    ASSERT_TRUE(PassUntil([&] { return Count("AT+CPIN?\r") >= 2; }, 20000));
    EXPECT_EQ(Count("AT+CSMP=17,167,0,0\r"), 1);
    EXPECT_FALSE(CheckInit());
    mute = false;
    ASSERT_TRUE(PassUntil([] { return CheckInit() != 0; }, 20000));
    EXPECT_TRUE(unlocked);
    EXPECT_EQ(Count("AT+CGSN\r"), 0) << "no identity read";
}

// The SIM's PIN of the table reaches the modem's configured strings whether the program switches
// SMS on or not: with a GSM record the cellular option's modem starts either way, and a SIM that
// asks for its PIN and never gets it would restart the modem for ever.
TEST_F(SmsStartTest, SimPinConfiguredAlsoWithSmsOff)
{
    struct Case {
        uint8_t features;
        bool pin;
        const char* configured;
    } cases[] = {
        {0x02, true, "inte"},  // the first four characters of the string area
        {0x00, true, "inte"},  // SMS off in the program: the PIN all the same
        {0x00, false, ""},     // a table without a PIN takes the last one's away
    };
    for (const auto& c : cases) {
        SetUp();
        io_init[1] = 28431;
        AtConfigSet(AT_CFG_PIN, "9999", 4);
        NV_EditorFeatures = c.features;
        std::vector<uint8_t> t = Section(0x01, 0);
        t[69] = c.pin;
        Tables::Le(&t[72], 0);
        Tables::Le(&t[76], 4);
        Load(t);
        EXPECT_EQ(SmsState().magic, c.features ? SMS_MAGIC_VALID : SMS_MAGIC_OFF);
        EXPECT_EQ(ModemChoice(), MODEM_OPTION);
        EXPECT_EQ(std::string(ConfigDataInStr[AT_CFG_PIN - 1].text, ConfigDataInStr[AT_CFG_PIN - 1].length),
                  c.configured) << int(c.features) << "/" << c.pin;
    }
}

TEST_F(SmsStartTest, FailedCheckShownInTheStatusWords)
{
    RegSet(REG_R, 300, 0);
    Load(Section(0x05, 2, true));
    EXPECT_EQ(SmsState().magic, SMS_MAGIC_OFF);
    EXPECT_EQ(RegGet(REG_R, 300), 0x2000);
    // Tables that reach past their section fail alike.
    RegSet(REG_R, 300, 0);
    std::vector<uint8_t> t = Section(0x05, 2);
    Tables::Le(&t[28], 16 * 200);
    Load(t);
    EXPECT_EQ(SmsState().magic, SMS_MAGIC_OFF);
    EXPECT_EQ(RegGet(REG_R, 300), 0x2000);
}

TEST_F(SmsStartTest, StartDelayEndsAfterFifteenSeconds)
{
    Load(Section(0x05, 2));
    ASSERT_EQ(SmsState().magic, SMS_MAGIC_VALID);
    EXPECT_EQ(SmsState().init_mode, 1);
    EXPECT_TRUE(SmsState().start_delay);
    FakeClock::AdvanceMs(14900);
    SMS_Scanner();
    EXPECT_TRUE(SmsState().start_delay);
    EXPECT_FALSE(GSMGPRSInfo.flags_b & GSM_B_FIRST_RESET);
    FakeClock::AdvanceMs(200);
    SMS_Scanner();
    EXPECT_FALSE(SmsState().start_delay);
    EXPECT_TRUE(GSMGPRSInfo.flags_b & GSM_B_FIRST_RESET);
}

}  // namespace

namespace {

// ---- the transport of "AT$" modems ----

// A messaging table of one contact (group 1) and one command "SET LEVEL xxxxx" writing R60 and
// setting M20, without a GSM record.
std::vector<uint8_t> CommandSection()
{
    const std::string number = "0471234567", tpl = "SET LEVEL xxxxx", list = "10:0";
    const std::string strings = number + tpl + list;
    std::vector<uint8_t> t(156 + strings.size());
    auto le = [&](size_t at, uint32_t v) { Tables::Le(&t[at], v); };
    le(0, static_cast<uint32_t>(t.size()));
    le(4, SMS_MAGIC_VALID);
    le(12, 20);              // one contact at position 100
    le(16, 20);              // one command at 120
    le(20, 16);
    le(24, 36);              // no alarms
    le(32, 36);              // one variable at 136, its field list after it
    le(36, 12);
    le(40, 56);              // the string area at 156
    le(44, static_cast<uint32_t>(strings.size()));
    le(60, WordRef(REG_R, 300));
    t[57] = 1;
    le(100, 0);
    t[104] = static_cast<uint8_t>(number.size());
    t[116] = 1;
    le(120, static_cast<uint32_t>(number.size()));
    le(124, static_cast<uint32_t>(tpl.size()));
    t[129] = 1;
    le(132, BitRef(REG_M, 20));
    le(136, WordRef(REG_R, 60));
    t[140] = 16;
    t[141] = SMS_UINT;
    t[142] = 5;
    le(148, static_cast<uint32_t>(number.size() + tpl.size()));
    le(152, static_cast<uint32_t>(list.size()));
    std::memcpy(&t[156], strings.data(), strings.size());
    return t;
}

// A modem of the "AT$" family on user port 2 with an SMS store.
struct EnforaModem : SmsStartTest {
    static constexpr int kPort = 1;
    struct Stored {
        std::string number, text;
        bool read;
    };
    std::map<int, Stored> store;
    std::vector<std::string> lines;
    std::string sending_to, sent_to, sent_text, input;
    int refuse_sends = 0;

    void SetUp() override
    {
        SmsStartTest::SetUp();
        InterceptPort(kPort, 1);
        Load(CommandSection());
        SentText(kPort);  // what loading the table sent to the last modem
        ASSERT_EQ(SmsState().magic, SMS_MAGIC_VALID);
        ASSERT_EQ(CommInit(kPort), 1);
    }
    std::string List(bool read)
    {
        std::string out;
        for (auto& [i, m] : store) {
            if (m.read != read)
                continue;
            out += "\r\n+CMGL: " + std::to_string(i) + ",\"REC " + (read ? "READ" : "UNREAD") + "\",\"" + m.number +
                   "\",,\"26/12/15,10:00:00+04\"\r\n" + m.text;
            m.read = true;
        }
        return out + "\r\n\r\nOK\r\n";
    }
    std::string Answer(const std::string& line)
    {
        lines.push_back(line);
        if (line == "AT+CMGL= \"REC UNREAD\"")
            return List(false);
        if (line == "AT+CMGL= \"REC READ\"")
            return List(true);
        if (line.rfind("AT+CMGD=", 0) == 0) {
            store.erase(std::atoi(line.c_str() + 8));
            return "\r\nOK\r\n";
        }
        if (line.rfind("AT+CMGS=", 0) == 0) {
            if (refuse_sends > 0) {
                --refuse_sends;
                return "\r\n+CMS ERROR: 500\r\n";
            }
            sending_to = line.substr(8);
            return "\r\n> ";
        }
        return "\r\nERROR\r\n";
    }
    void Pass()
    {
        input += SentText(kPort);
        std::string reply;
        for (;;) {
            if (!sending_to.empty()) {
                const size_t z = input.find('\x1a');
                if (z == std::string::npos)
                    break;
                sent_to = sending_to;
                sent_text = input.substr(0, z);
                sending_to.clear();
                input.erase(0, z + 1);
                reply += "\r\n+CMGS: 7\r\n\r\nOK\r\n";
                continue;
            }
            if (!input.empty() && input[0] == '\x1b') {  // a prompt cancelled
                input.erase(0, 1);
                continue;
            }
            const size_t cr = input.find('\r');
            if (cr == std::string::npos)
                break;
            const std::string line = input.substr(0, cr);
            input.erase(0, cr + 1);
            if (!line.empty())
                reply += Answer(line);
        }
        Stuff(kPort, reply);
        FakeClock::AdvanceMs(20);
    }
    template <typename F>
    int Until(F step, int passes = 5000)
    {
        for (int i = 0; i < passes; ++i) {
            if (const int r = step())
                return r;
            Pass();
        }
        return 0;
    }
};

TEST_F(EnforaModem, UnreadThenReadMessagesAppliedAnsweredAndDeleted)
{
    store[3] = {"+39555000111", "SET LEVEL 9", true};  // a stranger's, read before
    store[5] = {"+32471234567", "set level 42 RV", false};
    RegSet(REG_R, 60, 0);
    ASSERT_EQ(Until([] { return ReceiveSMSEnfora(); }), 1);
    EXPECT_EQ(RegGet(REG_R, 60), 42);
    EXPECT_TRUE(BitGet(REG_M, 20));
    EXPECT_EQ(sent_to, "\"+32471234567\"");
    EXPECT_EQ(sent_text, "ACK");
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(lines, (std::vector<std::string> {"AT+CMGL= \"REC UNREAD\"", "AT+CMGS=\"+32471234567\"", "AT+CMGD=5",
                                                 "AT+CMGL= \"REC UNREAD\"", "AT+CMGL= \"REC READ\"", "AT+CMGD=3",
                                                 "AT+CMGL= \"REC READ\""}));
    // Two received, one of them a stranger's; one sent.
    const uint8_t* st = SmsState().status;
    EXPECT_EQ(st[10] | st[11] << 8, 2);
    EXPECT_EQ(st[4] | st[5] << 8, 1);
    EXPECT_EQ(st[8] | st[9] << 8, 1);
}

TEST_F(EnforaModem, SendTriedNineTimes)
{
    ASSERT_EQ(Until([] { return TransmitSMS("+3912345", "tank low"); }), 1);
    EXPECT_EQ(sent_to, "\"+3912345\"");
    EXPECT_EQ(sent_text, "tank low");
    // A modem that refuses: nine tries, then given up.
    lines.clear();
    refuse_sends = 20;
    ASSERT_EQ(Until([] { return TransmitSMS("+3912345", "tank low"); }), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AT+CMGS=\"+3912345\""), 9);
    // A number that could end the command is never sent.
    lines.clear();
    EXPECT_EQ(TransmitSMS("+39\"\r12", "x"), 3);
    Pass();
    EXPECT_TRUE(lines.empty());
}

}  // namespace
