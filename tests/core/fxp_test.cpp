// FXP file protocol: reply codes of every verb, store and retrieve through the ring, listings,
// the command handshake, and names kept inside their drive.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstring>
#include <ctime>
#include <string>
#include <utime.h>

#include "core/command.h"
#include "core/media_test_util.h"

namespace {

using mediatest::MediaRoot;

class Fxp : public ::testing::Test {
protected:
    MediaRoot m;

    void SetUp() override
    {
        std::filesystem::create_directories(m.root.path() + "/mnt/cfg");
        Fxp_Initialise();
        // The manager's free-space refresh has measured the card.
        Cf_Media.total_blocks = 1000;
    }

    // A command through the handshake: its reply code (and the value of 619).
    int Cmd(const char* text, int32_t* value = nullptr)
    {
        EXPECT_EQ(Fxp_DoParseCommand(text, nullptr), -1) << text;
        FxpMain(1);
        int32_t v = -1;
        const int code = Fxp_DoParseCommand(nullptr, &v);
        if (value)
            *value = v;
        FxpMain(1);  // clears done
        return code;
    }

    // Everything of a retrieve or listing, in packets of at most limit bytes.
    std::string ReadAll(uint32_t limit = 64, uint32_t* largest = nullptr)
    {
        std::string got;
        uint8_t buf[1024];
        for (int i = 0; i < 10000; ++i) {
            FxpMain(1);
            uint32_t n = 0;
            const int r = Fxp_DoReadData(buf, limit, &n);
            if (r == -1)
                continue;
            EXPECT_EQ(r, 651);
            if (r != 651 || n == 0)
                return got;
            if (largest)
                *largest = std::max(*largest, n);
            got.append(reinterpret_cast<char*>(buf), n);
        }
        ADD_FAILURE() << "the transfer never ended";
        return got;
    }

    // Data of a store in pieces, then the empty packet: the last answer.
    int StoreData(const std::string& data, size_t piece = 60)
    {
        for (size_t at = 0; at < data.size();) {
            const size_t n = std::min(piece, data.size() - at);
            int r = -1;
            for (int i = 0; i < 100 && r == -1; ++i) {
                r = Fxp_DoWriteData(reinterpret_cast<const uint8_t*>(data.data() + at), static_cast<uint32_t>(n));
                FxpMain(1);
            }
            if (r != 651)
                return r;
            at += n;
        }
        for (int i = 0; i < 100; ++i) {
            const int r = Fxp_DoWriteData(nullptr, 0);
            if (r != -1)
                return r;
            FxpMain(1);
        }
        return -1;
    }
};

TEST_F(Fxp, MkdMakesEveryLevelAndAgainIsNoError)
{
    EXPECT_EQ(Cmd("mkd A:\\LOGS\\2024"), 257);
    EXPECT_TRUE(std::filesystem::is_directory(m.sd.Path("LOGS/2024")));
    EXPECT_EQ(Cmd("mkd A:\\LOGS\\2024"), 257);
    EXPECT_EQ(Cmd("mkd /"), 550);
    EXPECT_EQ(Cmd("mkd"), 550);
    m.sd.Write("FILE", "x");
    EXPECT_EQ(Cmd("mkd FILE\\SUB"), 611);
}

TEST_F(Fxp, DirectoriesChangeAndClimbOnlyInsideTheDrive)
{
    ASSERT_EQ(Cmd("cdup"), 618);
    ASSERT_EQ(Cmd("mkd A:\\LOGS\\2024"), 257);
    EXPECT_EQ(Cmd("cwd LOGS"), 250);
    EXPECT_EQ(Cmd("cwd 2024"), 250);
    m.sd.Write("LOGS/2024/DAY.CSV", "1,2\r\n");
    int32_t size = 0;
    EXPECT_EQ(Cmd("retr DAY.CSV", &size), 619);
    EXPECT_EQ(ReadAll(), "1,2\r\n");
    EXPECT_EQ(Cmd("cdup"), 200);
    EXPECT_EQ(Cmd("retr 2024\\DAY.CSV", &size), 619);
    EXPECT_EQ(ReadAll(), "1,2\r\n");
    EXPECT_EQ(Cmd("cdup"), 200);
    EXPECT_EQ(Cmd("cdup"), 618);
    EXPECT_EQ(Cmd("cwd NOWHERE"), 550);
    EXPECT_EQ(Cmd("cwd"), 611);
    EXPECT_EQ(Cmd("cwd LOGS\\2024"), 250);
    EXPECT_EQ(Cmd("cwd \\"), 250);
    // Names that would climb out of the card's root name nothing outside it.
    std::filesystem::create_directories(m.root.path() + "/dev/secret");
    std::ofstream(m.root.path() + "/dev/secret/KEY") << "k";
    for (const char* text : {"cwd ..", "cwd LOGS\\..\\..", "retr ..\\secret\\KEY", "retr \\..\\..\\dev\\secret\\KEY",
                             "dele ..\\secret\\KEY", "mkd ..\\ESCAPE", "stor ..\\ESCAPE"}) {
        const int code = Cmd(text);
        EXPECT_TRUE(code == 550 || code == 501) << text << " -> " << code;
    }
    EXPECT_TRUE(std::filesystem::exists(m.root.path() + "/dev/secret/KEY"));
    EXPECT_FALSE(std::filesystem::exists(m.root.path() + "/dev/ESCAPE"));
}

TEST_F(Fxp, RetrieveGivesTheSizeAndPacketsUpToTheLimit)
{
    std::string content;
    for (int i = 0; i < 5000; ++i)
        content += static_cast<char>('A' + i % 26);
    m.sd.Write("CONFIG.TXT", content);
    int32_t size = 0;
    ASSERT_EQ(Cmd("retr CONFIG.TXT", &size), 619);
    EXPECT_EQ(size, 5000);
    uint32_t largest = 0;
    EXPECT_EQ(ReadAll(64, &largest), content);
    EXPECT_EQ(largest, 64u);
    // After the end nothing is being read.
    uint8_t buf[8];
    uint32_t n = 0;
    EXPECT_EQ(Fxp_DoReadData(buf, sizeof buf, &n), 653);
    // A packet of 611 bytes is data, not the code 611.
    ASSERT_EQ(Cmd("retr config.txt", &size), 619);
    EXPECT_EQ(ReadAll(611), content);

    EXPECT_EQ(Cmd("retr MISSING.TXT"), 550);
    ASSERT_EQ(Cmd("mkd DIR"), 257);
    EXPECT_EQ(Cmd("retr DIR"), 450);
    EXPECT_EQ(Cmd("retr"), 501);
}

TEST_F(Fxp, StoreWritesTheFileAndAcknowledgesTheEndOnceFlushed)
{
    std::string content(3000, 'q');
    ASSERT_EQ(Cmd("stor NEW.BIN"), 150);
    EXPECT_EQ(StoreData(content), 651);
    EXPECT_EQ(m.sd.Read("NEW.BIN"), content);
    EXPECT_EQ(FxpInterface.state, FXP_NONE);
    EXPECT_EQ(Cmd("stor NEW.BIN"), 614);
    // Into a directory by its path, and an empty file.
    ASSERT_EQ(Cmd("mkd SUB"), 257);
    ASSERT_EQ(Cmd("stor SUB\\EMPTY.TXT"), 150);
    EXPECT_EQ(StoreData(""), 651);
    EXPECT_TRUE(m.sd.Exists("SUB/EMPTY.TXT"));
    EXPECT_EQ(Cmd("stor NODIR\\X.TXT"), 501);
    EXPECT_EQ(Cmd("stor"), 501);
}

TEST_F(Fxp, AStoreAbandonedByTheNextCommandLeavesNoFile)
{
    ASSERT_EQ(Cmd("stor HALF.BIN"), 150);
    ASSERT_EQ(Fxp_DoWriteData(reinterpret_cast<const uint8_t*>("abc"), 3), 651);
    FxpMain(1);
    EXPECT_TRUE(m.sd.Exists("HALF.BIN"));
    ASSERT_EQ(Cmd("mkd OTHER"), 257);
    EXPECT_FALSE(m.sd.Exists("HALF.BIN"));
}

TEST_F(Fxp, AWriteErrorDeletesTheFileAndIsReportedWithoutKeepingTheChannelWaiting)
{
    ASSERT_EQ(Cmd("stor LOST.BIN"), 150);
    ASSERT_EQ(Fxp_DoWriteData(reinterpret_cast<const uint8_t*>("abc"), 3), 651);
    // The medium takes two bytes and then no more.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small {2, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    FxpMain(1);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(m.sd.Exists("LOST.BIN"));
    // Data go into the ring until it is full, then the error is reported once.
    uint8_t piece[1000] = {};
    int r = 0, taken = 0;
    for (int i = 0; i < 10 && (r = Fxp_DoWriteData(piece, sizeof piece)) == 651; ++i)
        ++taken;
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(r, 611);
    // The last (empty) packet is answered at once.
    EXPECT_EQ(Fxp_DoWriteData(nullptr, 0), 611);
    // Nothing was ever stored: an empty packet is refused at once too.
    Fxp_Initialise();
    Cf_Media.total_blocks = 1000;
    EXPECT_EQ(Fxp_DoWriteData(nullptr, 0), 611);
}

TEST_F(Fxp, ListingLinesAndTheirTotal)
{
    m.sd.Write("DATA.CSV", "12345");
    tm t {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 1;
    t.tm_isdst = -1;
    const time_t when = mktime(&t);
    utimbuf times {when, when};
    utime(m.sd.Path("DATA.CSV").c_str(), &times);
    int32_t size = 0;
    ASSERT_EQ(Cmd("list", &size), 619);
    const std::string line = "F DATA.CSV 5 09:05:01 07/03/24 rsh\r\n";
    EXPECT_EQ(size, static_cast<int32_t>(line.size()));
    EXPECT_EQ(ReadAll(), line);

    // A directory, a file of it by name, and whole listings that do not fit the ring at once.
    ASSERT_EQ(Cmd("mkd LOGS"), 257);
    for (int i = 0; i < 80; ++i)
        m.sd.Write("LOGS/FILE_WITH_A_LONG_NAME_" + std::to_string(i) + ".TXT", std::string(i, 'x'));
    ASSERT_EQ(Cmd("list LOGS", &size), 619);
    const std::string all = ReadAll(200);
    EXPECT_EQ(static_cast<int32_t>(all.size()), size);
    EXPECT_GT(all.size(), 2048u);
    EXPECT_NE(all.find("F FILE_WITH_A_LONG_NAME_79.TXT 79 "), std::string::npos);
    EXPECT_EQ(all.find("FILE_WITH_A_LONG_NAME_7.TXT 7 ") != std::string::npos, true);
    ASSERT_EQ(Cmd("list LOGS\\FILE_WITH_A_LONG_NAME_3.TXT", &size), 619);
    const std::string one = ReadAll();
    EXPECT_EQ(one.rfind("F FILE_WITH_A_LONG_NAME_3.TXT 3 ", 0), 0u) << one;
    EXPECT_EQ(static_cast<int32_t>(one.size()), size);
    ASSERT_EQ(Cmd("list \\", &size), 619);
    const std::string root = ReadAll();
    EXPECT_NE(root.find("D LOGS "), std::string::npos) << root;
    EXPECT_EQ(Cmd("list NOTHERE"), 550);
}

TEST_F(Fxp, RenameDeleteAndRemoveDirectory)
{
    m.sd.Write("OLD.TXT", "o");
    m.sd.Write("TAKEN.TXT", "t");
    EXPECT_EQ(Cmd("rnfr OLD.TXT"), 501);
    EXPECT_EQ(Cmd("rnfr OLD.TXT TAKEN.TXT"), 614);
    EXPECT_EQ(Cmd("rnfr OLD.TXT NEW.TXT"), 200);
    EXPECT_EQ(m.sd.Read("NEW.TXT"), "o");
    EXPECT_EQ(Cmd("rnfr GONE.TXT X.TXT"), 550);
    ASSERT_EQ(Cmd("mkd D1"), 257);
    EXPECT_EQ(Cmd("rnfr D1 D2"), 200);
    EXPECT_TRUE(std::filesystem::is_directory(m.sd.Path("D2")));
    EXPECT_EQ(Cmd("rnfr \"NEW.TXT\" \"WITH BLANK.TXT\""), 200);
    EXPECT_TRUE(m.sd.Exists("WITH BLANK.TXT"));

    EXPECT_EQ(Cmd("dele \"WITH BLANK.TXT\""), 250);
    EXPECT_FALSE(m.sd.Exists("WITH BLANK.TXT"));
    EXPECT_EQ(Cmd("dele WITH"), 550);
    EXPECT_EQ(Cmd("dele D2"), 501);

    m.sd.Write("FULL/F.TXT", "f");
    EXPECT_EQ(Cmd("rmd FULL"), 617);
    EXPECT_EQ(Cmd("rmd TAKEN.TXT"), 550);
    EXPECT_EQ(Cmd("rmd NONE"), 550);
    ASSERT_EQ(Cmd("cwd D2"), 250);
    EXPECT_EQ(Cmd("rmd \\D2"), 501);
    EXPECT_EQ(Cmd("rmd A:\\D2"), 501);
    ASSERT_EQ(Cmd("cdup"), 200);
    EXPECT_EQ(Cmd("rmd D2"), 250);
    EXPECT_FALSE(std::filesystem::exists(m.sd.Path("D2")));
}

TEST_F(Fxp, VerbsCommandTextsAndTheHandshake)
{
    EXPECT_EQ(Cmd(""), 500);
    EXPECT_EQ(Cmd("   "), 500);
    EXPECT_EQ(Cmd("quit"), 500);
    EXPECT_EQ(Cmd("MKD UPPER"), 257);
    // Nothing pending.
    EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), 615);
    // A second command before the first one's result was collected.
    ASSERT_EQ(Fxp_DoParseCommand("cwd UPPER", nullptr), -1);
    EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), -1);  // not done yet
    EXPECT_EQ(Fxp_DoParseCommand("cdup", nullptr), -1);
    EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), 612);
    FxpMain(1);
    EXPECT_EQ(Fxp_DoParseCommand(nullptr, nullptr), 250);
}

TEST_F(Fxp, DrivesAreSelectedByTheirLetterAndNeedAMedium)
{
    // Z: is always there; the FXP directory of each drive is its own.
    EXPECT_EQ(Cmd("mkd Z:\\FXPDIR"), 257);
    EXPECT_TRUE(std::filesystem::is_directory(m.root.path() + "/mnt/cfg/FXPDIR"));
    EXPECT_EQ(Cmd("cwd FXPDIR"), 250);
    EXPECT_EQ(Cmd("stor Z.TXT"), 150);
    EXPECT_EQ(StoreData("z"), 651);
    EXPECT_TRUE(std::filesystem::exists(m.root.path() + "/mnt/cfg/FXPDIR/Z.TXT"));
    EXPECT_EQ(Cmd("cwd A:"), 250);
    EXPECT_EQ(Cmd("stor A.TXT"), 150);
    EXPECT_EQ(StoreData("a"), 651);
    EXPECT_TRUE(m.sd.Exists("A.TXT"));
    // B: without a measured medium.
    EXPECT_EQ(Cmd("cwd B:\\"), 611);
    Cf_Media.total_blocks = 0;
    EXPECT_EQ(Cmd("cwd A:\\"), 611);
    EXPECT_EQ(Cmd("list Z:"), 619);
}

}  // namespace
