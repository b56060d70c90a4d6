// The debug log: lines buffered by message class, written out in batches to the day's file on
// drive A: through the data-logger channel.
#include <cstring>
#include <string>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/system.h"
#include "core/util.h"

namespace {

using mediatest::MediaRoot;

constexpr uint32_t kControl = 0x8000;    // R1
constexpr uint32_t kStatusWord = 3968 / 2 + 1;  // R2, the register after it

class DebugLog : public ::testing::Test {
protected:
    MediaRoot m;
    void SetUp() override
    {
        mediatest::StartManager();
        Dpram_Init();
        DbgLog = {kControl, 0, 1};
        Control(0x0004);
        SR_Put(5, 2);
        SR_Put(47, 5);
        SR_Put(48, 3);
        SR_Put(49, 2024);
    }
    static void Control(uint16_t v) { Reg_SetWord(3968 / 2, v); }
    static void Passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            DLOG_Update();
            SYS_Update();
            CFM_TheLoop(0);
        }
    }
};

TEST_F(DebugLog, MessagesAreTakenByClassInRunModeOnly)
{
    EXPECT_EQ(DBG_WriteLog(0x0001, "not this class"), 2);
    EXPECT_EQ(DBG_WriteLog(0x0005, "modem up"), 0);
    EXPECT_EQ(DBG_WriteLog(0x0004, ""), 1);
    SR_Put(5, 1);
    EXPECT_EQ(DBG_WriteLog(0x0004, "in mode 1"), 3);
    SR_Put(5, 2);
    DbgLog.enable = 0;
    EXPECT_EQ(DBG_WriteLog(0x0004, "log off"), 3);
    DbgLog.enable = 1;
    EXPECT_EQ(Dbglog_len, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(DbgLogBuf), Dbglog_len), "modem up\r\n");
    // A line that does not fit with its CR LF is refused; what is buffered stays.
    EXPECT_EQ(DBG_WriteLog(0x0004, std::string(DBGLOG_BUF_SIZE - 11, 'x').c_str()), 1);
    EXPECT_EQ(DBG_WriteLog(0x0004, std::string(DBGLOG_BUF_SIZE - 12, 'z').c_str()), 0);
    EXPECT_EQ(Dbglog_len, DBGLOG_BUF_SIZE);
}

TEST_F(DebugLog, BatchesGoToTheDaysFileLineByLine)
{
    ASSERT_EQ(DBG_WriteLog(0x0004, "first"), 0);
    ASSERT_EQ(DBG_WriteLog(0x0004, "second"), 0);
    Passes(30);
    // Created under the upper-case name a FAT medium shows.
    EXPECT_EQ(m.sd.Read("DEBUG/DLOG_240305.LOG"), "first\r\nsecond\r\n");
    EXPECT_EQ(Dbglog_len, 0u);
    ASSERT_EQ(DBG_WriteLog(0x0004, "third"), 0);
    Passes(30);
    EXPECT_EQ(m.sd.Read("DEBUG/DLOG_240305.LOG"), "first\r\nsecond\r\nthird\r\n");
    EXPECT_EQ(DLogStatus, 0);
    EXPECT_EQ(Reg_Word(kStatusWord), 0);
    // The next day's first batch makes a new file.
    SR_Put(47, 6);
    ASSERT_EQ(DBG_WriteLog(0x0004, "next day"), 0);
    Passes(30);
    EXPECT_EQ(m.sd.Read("DEBUG/DLOG_240306.LOG"), "next day\r\n");
}

TEST_F(DebugLog, NoMediumKeepsTheLinesAndShowsStatusTwo)
{
    SR_Put(175, 2);
    ASSERT_EQ(DBG_WriteLog(0x0004, "waiting"), 0);
    Passes(10);
    EXPECT_EQ(DLogStatus, 2);
    EXPECT_EQ(Reg_Word(kStatusWord), 2);
    EXPECT_EQ(Dbglog_len, 9u);
    SR_Put(175, 0);
    Passes(30);
    EXPECT_EQ(m.sd.Read("DEBUG/DLOG_240305.LOG"), "waiting\r\n");
}

TEST_F(DebugLog, ControlZeroDiscardsTheBuffer)
{
    ASSERT_EQ(DBG_WriteLog(0x0004, "dropped"), 0);
    Control(0);
    Passes(1);
    EXPECT_EQ(Dbglog_len, 0u);
    EXPECT_EQ(DLogFileWriteState, 14);
    Control(0x0004);
    Passes(30);
    EXPECT_FALSE(m.sd.Exists("DEBUG/DLOG_240305.LOG"));
}

TEST_F(DebugLog, ACardInUseShowsMinusOne)
{
    SR_PutDword(178, 1000);
    SR_PutDword(176, 400);
    Passes(1);
    EXPECT_EQ(DLogStatus, -1);
    EXPECT_EQ(Reg_Word(kStatusWord), 0xFFFF);
    SR_PutDword(178, 20);  // a total below 50 KB must not divide by zero
    SR_PutDword(176, 0);
    DLogStatus = 0;
    Passes(1);
    EXPECT_EQ(DLogStatus, 0);
}

}  // namespace
