// The CSV data logger: groups sampled in the scan into their rings, rows written to the daily or
// hourly files on drive A: through the data-logger channel, the status outputs, and the rows kept
// through a busy channel and a pulled card.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/util.h"

namespace {

using mediatest::MediaRoot;

constexpr uint32_t R(uint32_t n) { return 0x8000 + 16 * (n - 1); }
constexpr uint32_t RW(uint32_t n) { return 1983 + n; }
constexpr uint32_t M(uint32_t n) { return 0x3800 + n - 1; }

struct Item {
    uint32_t ref, type;
    std::string name;
};
struct Group {
    std::string folder, path;
    uint32_t trigger, status, period, minutes;
    uint8_t date, time;
    std::vector<Item> items;
};

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> 8 * i));
}
void Put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The stored table: header, group records, then the string area.
std::vector<uint8_t> Table(uint32_t enable, uint32_t status, const std::vector<Group>& groups)
{
    std::string strings;
    auto text = [&](const std::string& s) {
        const uint32_t at = static_cast<uint32_t>(strings.size());
        strings += s;
        return at;
    };
    std::vector<uint8_t> recs;
    for (const Group& g : groups) {
        Put16(recs, static_cast<uint16_t>(text(g.folder)));
        Put16(recs, 0);
        Put32(recs, static_cast<uint32_t>(g.folder.size()));
        Put32(recs, g.trigger);
        Put32(recs, g.status);
        Put32(recs, g.period);
        Put32(recs, g.minutes);
        Put16(recs, static_cast<uint16_t>(text(g.path)));
        Put16(recs, 0);
        Put16(recs, static_cast<uint16_t>(g.path.size()));
        Put16(recs, 0);
        Put32(recs, g.date);
        Put32(recs, g.time);
        Put32(recs, static_cast<uint32_t>(g.items.size()));
        for (const Item& i : g.items) {
            Put32(recs, i.ref);
            Put32(recs, i.type);
            Put32(recs, text(i.name));
            Put32(recs, static_cast<uint32_t>(i.name.size()));
        }
    }
    std::vector<uint8_t> t;
    Put32(t, 0);
    Put32(t, 0x444C4F47);
    Put32(t, 0);
    Put32(t, enable);
    Put32(t, status);
    Put16(t, 0);
    Put16(t, static_cast<uint16_t>(groups.size()));
    t.insert(t.end(), recs.begin(), recs.end());
    t.insert(t.end(), strings.begin(), strings.end());
    while (t.size() < 84)
        t.push_back(0);
    t[0] = static_cast<uint8_t>(t.size());
    t[1] = static_cast<uint8_t>(t.size() >> 8);
    return t;
}

class DataLog : public ::testing::Test {
protected:
    MediaRoot m;
    void SetUp() override
    {
        mediatest::StartManager();
        Dpram_Init();
        Clock(2024, 3, 5, 23, 59, 50, 1);
        SetBit(M(1), true);
    }
    static void Clock(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute, uint16_t second,
                      uint16_t weekday)
    {
        const uint16_t words[7] = {second, minute, hour, day, month, year, weekday};
        for (int i = 0; i < 7; ++i)
            SR_Put(44 + i, words[i]);
    }
    static void SetBit(uint32_t ref, bool on)
    {
        const uint8_t v = on ? 1 : 0;
        PlcReg_Set(ref, &v, 1);
    }
    static void Store(const std::vector<uint8_t>& t)
    {
        std::memcpy(datalog_table.data, t.data(), t.size());
        datalog_table.size = static_cast<uint32_t>(t.size());
        datalog_table.check = crc16(t.data(), t.size());
    }
    static void Passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            LOG_Update();
            SYS_Update();
            CFM_TheLoop(0);
        }
    }
};

TEST_F(DataLog, PeriodicRowsGoToTheHourFileWithTheirFormats)
{
    // Period 10 s, one file per hour; every item type once.
    Reg_SetWord(RW(1), static_cast<uint16_t>(-5));
    PutLe32(plc_reg + 2 * RW(2), 0xC0A80001);  // 192.168.0.1
    const float f = 2.5f;
    std::memcpy(plc_reg + 2 * RW(4), &f, 4);
    Reg_SetWord(RW(6), 0xBEEF);
    std::memcpy(plc_reg + 2 * RW(7), "ABC\0", 4);
    Group g {"LOGS", "A:\\DATA", 0, R(20), 10, 0, 11, 3,
             {{M(2), 0, "Bit"}, {R(1), 2, "Int"}, {R(2), 9, "Ip"}, {R(4), 8, "Real"}, {R(6), 6, "Hex"},
              {R(7), 7, "Text"}, {R(6), 1, "Bits"}}};
    Store(Table(M(1), R(30), {g}));
    LOG_Start();
    EXPECT_EQ(SR_Dword(145), datalog_table.size);
    Passes(60);  // enabling logs one row at once
    const std::string file = m.sd.Read("DATA/LOGS/030523.CSV");
    EXPECT_EQ(file, "Date,Time,Bit,Int,Ip,Real,Hex,Text,Bits\r\n"
                    "2024-03-05,11:59:50 PM,0,-5,192.168.0.1,2.5,BEEFH,ABC,1011111011101111B\r\n");
    EXPECT_EQ(Reg_Word(RW(20)), 0);  // group status
    EXPECT_EQ(LogRun[0].rows, 0);
    // Nothing more before 10 s have passed; across midnight the next row goes to the next file.
    Clock(2024, 3, 5, 23, 59, 55, 1);
    Passes(20);
    Clock(2024, 3, 6, 0, 0, 0, 2);
    Passes(60);
    EXPECT_EQ(m.sd.Read("DATA/LOGS/030523.CSV"), file);
    EXPECT_EQ(m.sd.Read("DATA/LOGS/030600.CSV").substr(0, 30), "Date,Time,Bit,Int,Ip,Real,Hex,");
    EXPECT_NE(m.sd.Read("DATA/LOGS/030600.CSV").find("2024-03-06,12:00:00 AM,"), std::string::npos);
}

TEST_F(DataLog, AWeekThatWrapsStillMeasuresThePeriod)
{
    Group g {"W", "A:\\", 0, 0, 1, 1, 11, 1, {{R(1), 4, "V"}}};
    Store(Table(0, 0, {g}));
    LOG_Start();
    LogEnable = 1;  // no enable bit: the program enables it
    Clock(2024, 3, 9, 23, 59, 30, 7);  // Saturday
    Passes(60);
    Clock(2024, 3, 10, 0, 0, 10, 1);  // Sunday: 40 s later, less than the minute
    Passes(30);
    EXPECT_EQ(LogRun[0].rows, 0);
    EXPECT_FALSE(m.sd.Exists("W/240310.CSV"));
    std::string day = m.sd.Read("W/240309.CSV");
    EXPECT_EQ(std::count(day.begin(), day.end(), '\n'), 2);
    Clock(2024, 3, 10, 0, 0, 31, 1);  // 61 s later
    Passes(60);
    EXPECT_NE(m.sd.Read("W/240310.CSV").find("2024-03-10,00:00:31,0\r\n"), std::string::npos);
}

TEST_F(DataLog, TheFileLeftForTheNextDayIsReadableByOthersAgain)
{
    namespace fs = std::filesystem;
    auto readable = [&](const std::string& name) {
        return (fs::status(m.sd.Path(name)).permissions() & fs::perms::group_read) != fs::perms::none;
    };
    // Minute unit: one file a day. Rows go to 5 March's file, then to 6 March's.
    Group g {"D", "A:\\", M(5), 0, 0, 1, 11, 1, {{R(1), 2, "V"}}};
    Store(Table(M(1), 0, {g}));
    LOG_Start();
    LOG_Update();
    auto logRow = [&] {
        SetBit(M(5), true);
        Passes(60);
        SetBit(M(5), false);
        Passes(2);
    };
    logRow();
    logRow();
    ASSERT_EQ(m.sd.Read("D/240305.CSV"), "Date,Time,V\r\n2024-03-05,23:59:50,0\r\n2024-03-05,23:59:50,0\r\n");
    EXPECT_FALSE(readable("D/240305.CSV"));  // still written to
    Clock(2024, 3, 6, 0, 0, 5, 2);
    logRow();
    EXPECT_EQ(m.sd.Read("D/240306.CSV"), "Date,Time,V\r\n2024-03-06,00:00:05,0\r\n");
    EXPECT_TRUE(readable("D/240305.CSV"));
    EXPECT_FALSE(readable("D/240306.CSV"));
    // A file gone meanwhile is no obstacle to the next one.
    fs::remove(m.sd.Path("D/240306.CSV"));
    Clock(2024, 3, 7, 0, 0, 5, 3);
    logRow();
    EXPECT_EQ(m.sd.Read("D/240307.CSV"), "Date,Time,V\r\n2024-03-07,00:00:05,0\r\n");
    EXPECT_EQ(LogRun[0].status, 0);
}

TEST_F(DataLog, ATriggerOnAtTheStartWaitsForItsNextRisingEdge)
{
    SetBit(M(5), true);
    Group g {"T", "A:\\", M(5), 0, 0, 0, 2, 0, {{R(1), 2, "V"}}};
    Store(Table(M(1), 0, {g}));
    LOG_Start();
    Passes(30);
    EXPECT_FALSE(m.sd.Exists("T"));
    SetBit(M(5), false);
    Passes(2);
    SetBit(M(5), true);
    Passes(60);
    // Seconds unit: one file per hour, named from month, day and hour.
    EXPECT_EQ(m.sd.Read("T/030523.CSV"), "Date,Time,V\r\n03/05/2024,23:59,0\r\n");
}

TEST_F(DataLog, WideRowsAndHeadersAreWrittenWhole)
{
    // 40 items of 16 bits as "0"/"1" text: the header and the row are both far longer than a
    // line of a few hundred characters.
    Group g {"W", "A:\\", M(5), 0, 0, 0, 11, 1, {}};
    std::string header = "Date,Time", row = "2024-03-05,23:59:50";
    for (int i = 0; i < 40; ++i) {
        char name[17];
        std::snprintf(name, sizeof name, "Sixteen_chars_%02d", i);
        g.items.push_back({R(1), 1, name});
        header += std::string(",") + name;
        row += ",1000000000000001B";
    }
    Reg_SetWord(RW(1), 0x8001);
    Store(Table(M(1), 0, {g}));
    LOG_Start();
    LOG_Update();
    SetBit(M(5), true);
    Passes(60);
    EXPECT_EQ(m.sd.Read("W/030523.CSV"), header + "\r\n" + row + "\r\n");
}

TEST_F(DataLog, ABusyChannelKeepsTheRows)
{
    Group g {"B", "A:\\", M(5), R(20), 0, 0, 11, 1, {{R(1), 2, "V"}}};
    Store(Table(M(1), R(30), {g}));
    LOG_Start();
    LOG_Update();  // the trigger off first: its rising edge logs
    // The debug log holds the channel: the logger's posts find it busy.
    dpram.logger.request = static_cast<uint8_t>(dpram.logger.ack ^ 1);
    SetBit(M(5), true);
    LOG_Update();
    for (int i = 0; i < 20; ++i)
        LOG_Update();
    EXPECT_EQ(LogRun[0].rows, 1);
    EXPECT_EQ(LogRun[0].status, 0);
    dpram.logger.request = dpram.logger.ack;
    Passes(60);
    EXPECT_EQ(m.sd.Read("B/030523.CSV"), "Date,Time,V\r\n2024-03-05,23:59:50,0\r\n");
}

TEST_F(DataLog, ACardPulledWithRowsQueuedKeepsThemUntilItIsBack)
{
    Group g {"P", "A:\\", M(5), R(20), 0, 0, 11, 1, {{R(1), 2, "V"}}};
    Store(Table(M(1), R(30), {g}));
    LOG_Start();
    LOG_Update();
    auto trigger = [&](int16_t value, int passes) {
        Reg_SetWord(RW(1), static_cast<uint16_t>(value));
        SetBit(M(5), true);
        Passes(passes);
        SetBit(M(5), false);
        Passes(1);
    };
    trigger(1, 60);
    ASSERT_EQ(m.sd.Read("P/030523.CSV"), "Date,Time,V\r\n2024-03-05,23:59:50,1\r\n");
    // Pulled: the manager's next status refresh has not come yet, so the writer meets the card's
    // absence first in the results of its own requests.
    m.sd.Remove();
    for (int16_t v = 2; v <= 4; ++v)
        trigger(v, 20);
    EXPECT_EQ(LogRun[0].rows, 3);
    EXPECT_EQ(Reg_Word(RW(20)), 0) << "group status";
    // The refresh shows the card gone: the logger waits with its rows.
    SR_Put(175, CF_NO_MEDIUM);
    trigger(5, 20);
    EXPECT_EQ(LogRun[0].rows, 4);
    EXPECT_EQ(Reg_Word(RW(30)), CF_NO_MEDIUM) << "logger status";
    EXPECT_EQ(Reg_Word(RW(20)), 0) << "group status";
    EXPECT_EQ(Reg_Word(RW(21)), LogRun[0].rows * 100u / LogRun[0].capacity) << "ring fill";
    // Back: every row, once and in order.
    m.sd.Insert();
    SR_Put(175, 0);
    Passes(200);
    EXPECT_EQ(LogRun[0].rows, 0);
    EXPECT_EQ(m.sd.Read("P/030523.CSV"), "Date,Time,V\r\n2024-03-05,23:59:50,1\r\n2024-03-05,23:59:50,2\r\n"
                                         "2024-03-05,23:59:50,3\r\n2024-03-05,23:59:50,4\r\n"
                                         "2024-03-05,23:59:50,5\r\n");
    EXPECT_EQ(Reg_Word(RW(30)), 0);
    EXPECT_EQ(Reg_Word(RW(20)), 0);
}

TEST_F(DataLog, ACardPulledUnderTheOpenFileKeepsTheRows)
{
    Group g {"P", "A:\\", M(5), R(20), 0, 0, 11, 1, {{R(1), 2, "V"}}};
    Store(Table(M(1), R(30), {g}));
    LOG_Start();
    LOG_Update();
    Reg_SetWord(RW(1), 7);
    SetBit(M(5), true);
    // Passes until the row's line is posted to the open file, not yet written.
    for (int i = 0; i < 100 && LogFileWriteState != 13; ++i) {
        SYS_Update();
        CFM_TheLoop(0);
        LOG_Update();
    }
    ASSERT_EQ(LogFileWriteState, 13);
    ASSERT_TRUE(LogFile.open);
    // The card goes; its open file answers the write as a pulled card's does, with EIO.
    const int hung_up = mediatest::HungUpTerminal();
    ASSERT_GE(hung_up, 0);
    dup2(hung_up, LogFile.fd);
    close(hung_up);
    m.sd.Remove();
    Passes(20);
    EXPECT_EQ(LogRun[0].rows, 1);
    EXPECT_EQ(Reg_Word(RW(20)), 0) << "group status";
    m.sd.Insert();
    Passes(100);
    EXPECT_EQ(LogRun[0].rows, 0);
    EXPECT_EQ(m.sd.Read("P/030523.CSV"), "Date,Time,V\r\n2024-03-05,23:59:50,7\r\n");
    EXPECT_EQ(Reg_Word(RW(20)), 0);
}

TEST_F(DataLog, TablesThatDoNotHoldTogetherLeaveTheLoggerIdle)
{
    Group g {"X", "A:\\", 0, 0, 1, 0, 0, 0, {{R(1), 2, "V"}}};
    std::vector<uint8_t> t = Table(0, 0, {g});
    std::vector<std::vector<uint8_t>> bad(5, t);
    bad[0][4] = 0;                        // tag
    bad[1][22] = 11;                      // eleven groups
    bad[2][24 + 40] = 200;                // items past the table
    bad[3][24 + 44 + 8] = 0xFF;           // an item name outside the strings
    bad[4][24 + 44 + 4] = 12;             // item type 12
    for (const auto& b : bad) {
        Store(b);
        LOG_Start();
        LogEnable = 1;
        Passes(5);
        EXPECT_EQ(LogRun[0].rows, 0);
    }
}

}  // namespace
