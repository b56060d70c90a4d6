// Firmware update from the card: the newest version folder under "UPDATE" is chosen against the
// running version and build, its file replaces the firmware only when copied whole, and folder
// names are data, never part of a command line.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/util.h"

namespace {

namespace fs = std::filesystem;
using mediatest::MediaRoot;
using mediatest::ReadFile;

// Each test starts from a fresh media root whose firmware file holds "old firmware". SR38 is the
// running version that folder names are weighed against: with 1553 the V1553002 folder wins, with
// 1554 none does. SR5 starts at 2, and the tests check it is 2 again afterwards. parm[0] carries
// the listing pattern as H gives it.
class FwUpdate : public ::testing::Test {
protected:
    MediaRoot m;
    char pattern[16] = "UPDATE\\*.*";
    uint32_t parm[2] = {};

    void SetUp() override
    {
        GPIOInit();
        std::ofstream(Firmware()) << "old firmware";
        SR_Put(38, 1553);
        SR_Put(59, 1);
        SR_Put(5, 2);
        parm[0] = mediatest::H(pattern);
        parm[1] = 1;
    }

    std::string Firmware() const { return m.root.path() + "/mnt/firm/firmware"; }
    // The simulated board writes its actions to board.log, such as "device: reboot" and the
    // "shell:" lines the tests search for.
    std::string Log() const { return ReadFile(m.root.path() + "/board.log"); }
    void Folder(const std::string& name, const std::string& content)
    {
        fs::create_directories(m.sd.Path("UPDATE/" + name));
        // An empty content string leaves the folder without its mfw400 file. This models a version
        // folder that has nothing to install.
        if (!content.empty())
            m.sd.Write("UPDATE/" + name + "/mfw400", content);
    }
    int32_t Search() { return GetFirmwareDir(0, mediatest::H(parm)); }
};

TEST_F(FwUpdate, TheNewestFolderNewerThanTheRunningFirmwareIsInstalled)
{
    Folder("V1552000", "1552.000");
    Folder("V1553001", "1553.001");
    Folder("V1553002", "1553.002");
    // Bit 0x8000 is the one cleared when no newer file is found (second test), while 0x0200
    // survives. On a successful install the reboot handler expects SR154 to be 0 with both bits
    // cleared.
    SR_Put(154, 0x0200 | 0x8000);
    // Installing ends in a reboot, so the search runs in a child process. The handler exits 0 only
    // if SR154 and SR5 hold the expected values at reboot time. Exit code 3 means the search
    // returned without rebooting.
    EXPECT_EXIT(
        {
            Board_SetRebootHandler([] { std::_Exit(SR(154) == 0x0000 && SR(5) == 2 ? 0 : 9); });
            Search();
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    // The file system outlives the child, so the parent sees the newest of the three folders
    // installed and no temporary copy left behind.
    EXPECT_EQ(ReadFile(Firmware()), "1553.002");
    EXPECT_FALSE(fs::exists(m.root.path() + "/mnt/firm/firmware.new"));
    const std::string log = Log();
    EXPECT_NE(log.find("device: reboot"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(m.root.path() + "/mnt/cfg/saved.dat")) << "orderly shutdown marker";
    // The persistent status says orderly, the reset counter starts again.
    GPIOInit();
    EXPECT_EQ(HwReg(RTC_PERSIST3) & PS_ORDERLY, PS_ORDERLY);
    EXPECT_EQ(HwReg(RTC_PERSIST4), 0u);
}

TEST_F(FwUpdate, NothingNewerOrNoFileClearsTheFoundBitAndChangesNothing)
{
    Folder("V1552000", "1552.000");
    Folder("V1553001", "1553.001");
    Folder("V1553002", "1553.002");
    // The running version 1554 is newer than every folder, so the search returns 0, only 0x8000
    // drops and the firmware stays.
    SR_Put(38, 1554);
    SR_Put(154, 0x0200 | 0x8000);
    EXPECT_EQ(Search(), 0);
    EXPECT_EQ(SR(154), 0x0200);
    EXPECT_EQ(ReadFile(Firmware()), "old firmware");

    SR_Put(38, 1553);
    Folder("V1554000", "");  // newest, without its file
    SR_Put(154, 0x0200 | 0x8000);
    EXPECT_EQ(Search(), 0);
    EXPECT_EQ(SR(154), 0x0200);
    EXPECT_EQ(SR(5), 2);
    EXPECT_EQ(ReadFile(Firmware()), "old firmware");

    // Without any version folder SR154 is left alone; without "UPDATE" the listing's code comes back.
    fs::remove_all(m.sd.Path("UPDATE"));
    fs::create_directories(m.sd.Path("UPDATE/OTHER"));
    SR_Put(154, 0x0200 | 0x8000);
    EXPECT_EQ(Search(), 0);
    EXPECT_EQ(SR(154), 0x0200 | 0x8000);
    fs::remove_all(m.sd.Path("UPDATE"));
    // A listing of a missing "UPDATE" fails, and that failure code is returned unchanged.
    EXPECT_NE(Search(), 0);
    EXPECT_EQ(SR(154), 0x0200 | 0x8000);
}

TEST_F(FwUpdate, ACopyThatFailsKeepsTheOldFirmwareAndReportsIt)
{
    Folder("V1553002", "1553.002");
    fs::create_directories(m.root.path() + "/mnt/firm/firmware.new");  // the copy cannot be written
    SR_Put(154, 0x0200);
    EXPECT_EQ(Search(), 0);
    // A failed copy is reported through bit 0x4000 of SR154. No auto-load is flagged, the mode
    // stays 2 and the board does not reboot.
    EXPECT_EQ(SR(154) & 0x4000, 0x4000);
    EXPECT_EQ(auto_loading_fw, 0);
    EXPECT_EQ(SR(5), 2);
    EXPECT_EQ(ReadFile(Firmware()), "old firmware");
    EXPECT_EQ(Log().find("device: reboot"), std::string::npos);
}

TEST_F(FwUpdate, AFolderNameIsReadAsItIsAndRunsNothing)
{
    // The name holds a blank, a semicolon and a quote. As a V1554 folder it is newer than 1553, so
    // it is installed.
    const std::string odd = "V1554 ;'";
    Folder(odd, "odd");
    SR_Put(154, 0x0200);
    EXPECT_EXIT(
        {
            Board_SetRebootHandler([] { std::_Exit(0); });
            Search();
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(Firmware()), "odd");
    // No log line may carry the odd characters or begin with a shell "rm": the folder name never
    // reached a shell command.
    for (std::istringstream lines(Log()); !lines.eof();) {
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line.find(";'"), std::string::npos) << line;
        EXPECT_NE(line.rfind("shell: rm", 0), 0u) << line;
    }
}

TEST_F(FwUpdate, TheRootFileIsCheckedAndModeRestoredWhenAbsent)
{
    // With no file in the card's root, and likewise with an empty one, the check answers 0 and
    // leaves SR5 at 2.
    EXPECT_EQ(SD_check_fw_file("\\mfw400"), 0);
    EXPECT_EQ(SR(5), 2);
    m.sd.Write("mfw400", "");
    EXPECT_EQ(SD_check_fw_file("\\mfw400"), 0);
    m.sd.Write("mfw400", "root firmware");
    // A non-empty root file answers 1, sets SR5 to 0 and controller_mode to 2. Loading it must
    // then clear 0x0100, keep 0x0800 and restore SR5 to 2 before rebooting.
    EXPECT_EQ(SD_check_fw_file("\\mfw400"), 1);
    EXPECT_EQ(SR(5), 0);
    EXPECT_EQ(controller_mode, 2);
    SR_Put(154, 0x0100 | 0x0800);
    EXPECT_EXIT(
        {
            Board_SetRebootHandler([] { std::_Exit(SR(154) == 0x0800 && SR(5) == 2 ? 0 : 9); });
            Load_fw_file_from_mSD("\\mfw400");
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(Firmware()), "root firmware");
}

}  // namespace
