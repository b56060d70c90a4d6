// LOGFILECSV writing lines of a variable list onto the simulated SD card; the files are read
// back by Python's csv module, as a spreadsheet or a script would read them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/board.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

constexpr const char* kLogger = R"(
.app CSVLOG
.class LOGFILECSV number 35
.instance logger LOGFILECSV std
.var BOOL lg
.var BOOL rst
.var DINT list
.var STRING(60) path = "/mnt/USB0/log.csv"
.var BOOL done
.var DINT status
.var BOOL b = TRUE
.var DINT d = -5
.var REAL r = 1.5
.var SINT s = -1
.var USINT u = 255
.var STRING(60) text
.var LINT l = -9000000000
.var ULINT ul = 18446744073709551615
.var TIME t = T#1s500ms
.var INT i = -300
.var UINT ui = 65000
.var UDINT ud = 4000000000
.var LREAL lr = 2.25
.var STRING(8) empty
.vlist 0 b d r
.vlist 1 s u text l ul t i ui ud lr empty
.vlist 2
.vlist 3 d #99:1:0 r
.vlist 4 @99999999
.vlist 5 d #2:60000:0
.program main
    CALLFB 1, [lg, rst, list, path, done, status]
    END
)";

class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Board_Path("/mnt/USB0"));
        ASSERT_EQ(app.Build(), 0);
    }
    // One rising edge of log (the call after it lets it fall again).
    void Log(int32_t list)
    {
        app.SetDint("list", list);
        app.SetByte("lg", 1);
        app.Cycle(tick += 10);
        done = app.Byte("done"), status = app.Dint("status");
        app.SetByte("lg", 0);
        app.Cycle(tick += 10);
    }
    void SetString(const char* name, const std::string& text)
    {
        T5VMString* s = T5_String(app.db(), app.Index(name));
        ASSERT_TRUE(s && text.size() <= s->max);
        s->len = static_cast<uint8_t>(text.size());
        std::memcpy(s->text, text.c_str(), text.size() + 1);
    }
    std::string File()
    {
        std::ifstream f(Board_Path("/mnt/USB0/log.csv"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The rows as Python's csv reads them, in JSON.
    std::string Rows(char delimiter = ';')
    {
        const std::string cmd = "python3 -c 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                                "newline=\"\"), delimiter=sys.argv[2]))))' " +
                                Board_Path("/mnt/USB0/log.csv") + " '" + delimiter + "'";
        std::string out;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char b[512];
            while (std::fgets(b, sizeof b, p))
                out += b;
            pclose(p);
        }
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    ScratchRoot root;
    App app{kLogger};
    uint32_t tick = 1000;
    uint8_t done = 0;
    int32_t status = -1;
};

TEST_F(Logger, LineOfQuotedFieldsWithTheDefaultOptions)
{
    Log(0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(File(), "\"1\";\"-5\";\"1.5\"\n");
    Log(0);
    EXPECT_EQ(Rows(), R"([["1", "-5", "1.5"], ["1", "-5", "1.5"]])");
}

TEST_F(Logger, EveryTypeAndStringsWithQuotesCommasAndLineBreaks)
{
    SetString("text", "say \"hi\"; then,\nbye \"\"");
    Log(1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Rows(), R"([["-1", "255", "say \"hi\"; then,\nbye \"\"", "-9000000000", "18446744073709551615", )"
                      R"("1500", "-300", "65000", "4000000000", "2.25", ""]])");
    Log(2);  // an empty list: the line feed alone
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(File().ends_with("\"\"\n\n"));
}

TEST_F(Logger, OtherSeparatorAndDecimalPoint)
{
    app.st()->csvSeparator = ',';
    app.st()->decimalChar = ',';
    app.Set<float>("r", T5SEG_DATA32, 2.25f);
    Log(0);
    EXPECT_EQ(File(), "\"1\",\"-5\",\"2,25\"\n");
    EXPECT_EQ(Rows(','), R"([["1", "-5", "2,25"]])");
}

TEST_F(Logger, LogHeldTrueWritesOneLineAndResetRecreatesTheFile)
{
    app.SetByte("lg", 1);
    for (int k = 0; k < 3; ++k)
        app.Cycle(tick += 10);
    EXPECT_EQ(File(), "\"1\";\"-5\";\"1.5\"\n");
    EXPECT_EQ(app.Byte("done"), 0);  // only the call of the edge is done
    app.SetByte("lg", 0);
    app.Cycle(tick += 10);
    app.SetByte("lg", 1), app.SetByte("rst", 1);  // both rise: the file is emptied, no line
    app.Cycle(tick += 10);
    EXPECT_EQ(app.Byte("done"), 1);
    EXPECT_EQ(app.Dint("status"), 0);
    EXPECT_TRUE(std::filesystem::exists(Board_Path("/mnt/USB0/log.csv")));
    EXPECT_EQ(File(), "");
}

TEST_F(Logger, StatusOfFailures)
{
    Log(6);  // the number of lists
    EXPECT_EQ(status, 4);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(File(), "");
    Log(3);  // a type the logger does not write: the line stops at its opening quote
    EXPECT_EQ(status, 5);
    EXPECT_EQ(File(), "\"-5\";\"");
    Log(4);  // a list whose offset lies outside the code
    EXPECT_EQ(status, 5);
    Log(5);  // a variable that is not there
    EXPECT_EQ(status, 5);
    // A folder that is not there; the start script, neither appended to nor emptied (the tool
    // transfer's rule).
    std::filesystem::create_directories(Board_Path("/opt/zelmar"));
    std::ofstream(Board_Path("/opt/zelmar/MasterScript.sh")) << "board's own";
    for (const char* path : {"/mnt/nodir/sub/log.csv", "MasterScript.sh"}) {
        SCOPED_TRACE(path);
        SetString("path", path);
        Log(0);
        EXPECT_EQ(status, 2);
        app.SetByte("rst", 1);
        app.Cycle(tick += 10);
        EXPECT_EQ(app.Dint("status"), 1);
        EXPECT_EQ(app.Byte("done"), 0);
        app.SetByte("rst", 0);
        app.Cycle(tick += 10);
    }
    std::ifstream script(Board_Path("/opt/zelmar/MasterScript.sh"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(script), {}), "board's own");
}

TEST(LoggerWithoutLists, ReportsThatTheApplicationHasNone)
{
    ScratchRoot root;
    App app(R"(
.app NOLISTS
.class LOGFILECSV number 35
.instance logger LOGFILECSV std
.var BOOL lg = TRUE
.var BOOL rst
.var DINT list
.var STRING(20) path = "log.csv"
.var BOOL done
.var DINT status
.program main
    CALLFB 1, [lg, rst, list, path, done, status]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    std::filesystem::create_directories(Board_Path("/opt/zelmar"));
    app.Cycle(1000);
    EXPECT_EQ(app.Dint("status"), 3);
}

}  // namespace
