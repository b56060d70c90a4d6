// Register backup, restore, clone and automatic load driven through SR164 as an operator does,
// one main-loop pass at a time, with the removable-media manager serving the card requests.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/cfmgr.h"
#include "core/command.h"
#include "core/command_test_util.h"
#include "core/fx_api.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/media_test_util.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"

namespace {

using mediatest::MediaRoot;
namespace fs = std::filesystem;

constexpr uint32_t kR1 = 3968 / 2;  // word index of R1

// One main-loop pass: the fail-safe flag check, then the manual-restore step, then one turn of the
// card manager, in that order.
void Pass()
{
    FailSafeFlagCheck();
    ManualRestoreExecute();
    CFM_TheLoop(0);
}

// Passes until no action is pending (bounded).
void Settle(int passes = 200)
{
    // Stops at the first pass that leaves Manual_test at 0. After 200 passes it returns without
    // failing, so the tests' own expectations must catch a step that never ends.
    for (int i = 0; i < passes; ++i) {
        Pass();
        if (Manual_test == 0)
            return;
    }
}

std::string BkpPath() { return Board_Path("/mnt/cfg/bkpreg.dta"); }

// Installed as the reboot handler. It prints R1 and SR5 for EXPECT_EXIT to match in the child's
// stderr. _exit ends the death-test child at once with code 7, skipping destructors and atexit
// handlers.
[[noreturn]] void ReportAndExit()
{
    std::fprintf(stderr, "reset R1=%u SR5=%u\n", Reg_Word(kR1), SR(5));
    std::fflush(stderr);
    _exit(7);
}

class Backup : public ::testing::Test {
protected:
    MediaRoot m;

    // The manager is started before RestoreSRReg runs. RestoreSRReg runs while the backup file
    // does not exist yet.
    void SetUp() override
    {
        mediatest::StartManager();
        fs::create_directories(Board_Path("/mnt/cfg"));
        Board_SetRebootHandler(ReportAndExit);
        RestoreSRReg();  // as at start-up: no backup file yet
    }
    // Sets R1, then adds the store bit while keeping the other SR164 bits. One pass performs the
    // store.
    void Store(uint16_t r1)
    {
        Reg_SetWord(kR1, r1);
        SR_Put(164, SR(164) | SR164_STORE);
        Pass();
    }
};

TEST_F(Backup, StoreKeepsTheImageAndWritesTheFile)
{
    // The store request also clears the restored bit and sets the present bit.
    SR_Put(164, SR164_STORE | SR164_RESTORED);
    Store(1111);
    EXPECT_EQ(SR(164), SR164_PRESENT) << "bits 6 and 2 cleared, bit 3 set";
    // The file holds the register image with 8 bytes before it and 8 after it.
    EXPECT_EQ(fs::file_size(BkpPath()), 8u + PLC_REG_SIZE + 8);
    EXPECT_EQ(reg_backup.size, PLC_REG_SIZE);
    EXPECT_EQ(reg_backup.check & 0xFFFF, crc16(reg_backup.image, PLC_REG_SIZE));
    EXPECT_EQ(reg_backup.trailer[0], 0x5A);
    EXPECT_EQ(GetLe16(reg_backup.image + 2 * kR1), 1111);

    // The file is the store: read back at the next start, the mirror shows the backup.
    std::memset(&reg_backup, 0, sizeof reg_backup);
    // Clearing both the mirror and SR164 and then calling RestoreSRReg shows that the file alone
    // brings the backup back.
    SR_Put(164, 0);
    RestoreSRReg();
    Pass();
    EXPECT_EQ(SR(164), SR164_PRESENT);
    EXPECT_EQ(GetLe16(reg_backup.image + 2 * kR1), 1111);
}

TEST_F(Backup, RestoreAsksAndWaitsAndIsCancelled)
{
    // With no backup, one pass clears the restore request at once.
    SR_Put(164, SR164_RESTORE);
    Pass();
    EXPECT_EQ(SR(164), 0) << "without a backup the request is cleared at once";

    Store(1111);
    Reg_SetWord(kR1, 2222);
    SR_Put(164, SR(164) | SR164_RESTORE);
    for (int i = 0; i < 5; ++i)
        Pass();
    // After five passes the request is still waiting. The ask bit is set and nothing has been
    // restored.
    EXPECT_EQ(SR(164), SR164_PRESENT | SR164_RESTORE | SR164_RESTORE_ASK) << "asked, and waiting";
    SR_Put(164, SR(164) & ~SR164_RESTORE);  // the operator cancels
    Pass();
    // Two passes after the restore bit is cleared, only the present bit is left and R1 keeps 2222.
    Pass();
    EXPECT_EQ(SR(164), SR164_PRESENT);
    EXPECT_EQ(Reg_Word(kR1), 2222);
}

TEST_F(Backup, ConfirmedRestoreBringsTheBackupAndResets)
{
    Store(1111);
    Reg_SetWord(kR1, 2222);
    SR_Put(5, MODE_RUN);
    SR_Put(164, SR(164) | SR164_RESTORE);
    Pass();
    ASSERT_TRUE(SR(164) & SR164_RESTORE_ASK);
    // Confirming means clearing the ask bit while the restore bit stays set. That pass restores
    // and resets, and the child's report must show R1 back at 1111 and SR5 as 2.
    SR_Put(164, SR(164) & ~SR164_RESTORE_ASK);  // the operator confirms
    EXPECT_EXIT(Pass(), testing::ExitedWithCode(7), "reset R1=1111 SR5=2");
}

TEST_F(Backup, CorruptedBackupIsNeverRestored)
{
    Store(1111);
    // Flipping one bit of the mirror's image makes its check fail, so even a confirmed restore is
    // dropped.
    reg_backup.image[100] ^= 1;
    Reg_SetWord(kR1, 2222);
    SR_Put(164, SR(164) | SR164_RESTORE);
    Pass();
    SR_Put(164, SR(164) & ~SR164_RESTORE_ASK);
    Pass();
    Pass();
    EXPECT_EQ(SR(164) & (SR164_RESTORE | SR164_RESTORE_ASK), 0);
    EXPECT_EQ(Reg_Word(kR1), 2222);
}

TEST_F(Backup, EraseClearsTheBackupAndItsFile)
{
    Store(1111);
    // The erase also clears the restored bit. After two passes SR164 is 0, the file is gone and
    // the mirror is marked empty: size all ones, trailer[0] 0 and trailer[4] 0xFF.
    SR_Put(164, SR(164) | SR164_ERASE | SR164_RESTORED);
    Pass();
    Pass();
    EXPECT_EQ(SR(164), 0);
    EXPECT_FALSE(fs::exists(BkpPath()));
    EXPECT_EQ(reg_backup.size, 0xFFFFFFFFu);
    EXPECT_EQ(reg_backup.trailer[0], 0);
    EXPECT_EQ(reg_backup.trailer[4], 0xFF);
}

class CardClone : public Backup {
protected:
    void SetUp() override
    {
        // The command protocol and clock are set up before Backup::SetUp starts the manager and
        // reads the backup. Cf_Check(0) then mounts the card.
        commandtest::StartCommandProtocol();
        Board_SetClock(nullptr);
        Vcomm_Drv[0].SetIntrcpt(0);
        Backup::SetUp();
        Cf_Check(0);  // the card mounted, as at start-up
    }
};

TEST_F(CardClone, MadeOnTheCardWithTheProgram)
{
    Reg_SetWord(kR1, 4321);
    SR_Put(164, SR164_CLONE);
    Pass();
    // Set after the first pass has read the card parameters. PLC_REG_SIZE + 2 is exactly the size
    // of the clone register file.
    thisData.free_bytes = PLC_REG_SIZE + 2;  // just room for the clone
    Settle();
    EXPECT_EQ(SR(164), 0);
    EXPECT_TRUE(m.sd.Exists("AUTOLOAD.PGM"));
    // Static keeps the register-sized buffer off the stack.
    static uint8_t image[PLC_REG_SIZE];
    ASSERT_EQ(CloneReadFile(CLONE_FILE, image), 0);
    EXPECT_EQ(GetLe16(image + 2 * kR1), 4321);
}

TEST_F(CardClone, NoRoomOnTheCardIsReportedAndTriedAgain)
{
    SR_Put(164, SR164_CLONE);
    Pass();  // the card parameters are read
    ASSERT_EQ(Manual_test, 6);
    // 100000 free bytes is not enough room here. The program is saved, the register file is not,
    // and the clone bit stays set next to the failed bit.
    thisData.free_bytes = 100000;
    Settle();
    EXPECT_EQ(SR(164), SR164_CLONE | SR164_CLONE_FAILED) << "bit 8 stays set";
    EXPECT_TRUE(m.sd.Exists("AUTOLOAD.PGM")) << "the program is saved first";
    EXPECT_FALSE(m.sd.Exists("CLONE.DAT"));
    // A flag check on its own sets Manual_test back to 6, so the clone is tried again.
    FailSafeFlagCheck();
    EXPECT_EQ(Manual_test, 6) << "asked again";
}

// The program is half of the clone: when it could not be saved, the clone failed, and no register
// file is written to go with an older program.
TEST_F(CardClone, AProgramThatWasNotSavedFailsTheClone)
{
    // A directory under the program's name makes its save fail, so only the failed bit is left and
    // no CLONE.DAT is written.
    fs::create_directories(m.sd.Path("AUTOLOAD.PGM"));  // the name is taken by a directory
    SR_Put(164, SR164_CLONE);
    Pass();
    thisData.free_bytes = PLC_REG_SIZE + 2;
    Settle();
    EXPECT_EQ(SR(164), SR164_CLONE_FAILED);
    EXPECT_FALSE(m.sd.Exists("CLONE.DAT"));
}

TEST_F(CardClone, LoadAsksAndAFailedStepEndsIt)
{
    SR_Put(164, SR164_LOAD_CLONE);
    Pass();
    // The first pass adds the ask bit, and the next pass waits with no step pending.
    EXPECT_EQ(SR(164), SR164_LOAD_CLONE | SR164_LOAD_ASK);
    Pass();
    EXPECT_EQ(Manual_test, 0) << "waiting for confirmation";
    // Writing only the load bit clears the ask bit, which confirms the load. The missing
    // AUTOLOAD.PGM ends it with the failed bit, and both clone flags are cleared.
    SR_Put(164, SR164_LOAD_CLONE);  // confirmed; the card holds no AUTOLOAD.PGM
    Settle();
    Settle();
    EXPECT_EQ(SR(164), SR164_LOAD_FAILED);
    EXPECT_EQ(Clone_Sure_Flag, 0);
    EXPECT_EQ(Clon_LoadClone, 0);

    SR_Put(164, SR164_LOAD_CLONE);
    Pass();
    // Writing 0 while the question is open cancels the load without setting the failed bit.
    SR_Put(164, 0);  // cancelled
    Settle();
    EXPECT_EQ(SR(164), 0);
    EXPECT_EQ(Clone_Sure_Flag, 0);
}

TEST_F(CardClone, LoadButtonLoadsTheDefaultProgram)
{
    // DEFAULT.PGM is saved from a 4-byte program, and that program is then wiped. The manual load
    // key must pick that file within two passes and bring the 4 bytes back.
    const std::string image = "\x01\x02\x03\x04";
    ladder_bl.size = 4;
    std::memcpy(ladder_bl.data, image.data(), 4);
    ladder_bl.check = crc16(ladder_bl.data, 4);
    ASSERT_EQ(SavePgm("A:\\DEFAULT.PGM"), 0);
    std::memset(ladder_bl.data, 0, 4);
    Sys_LoadPGM_Status = 1;
    Sys_ManualLoadKey = 1;
    Sys_AutoLoad = 1;
    Pass();
    Pass();
    EXPECT_STREQ(filespec, "A:\\DEFAULT.PGM");
    Settle();
    Settle();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ladder_bl.data), 4), image);
    EXPECT_EQ(Sys_LoadPGM_Status, 0);
    EXPECT_EQ(Sys_AutoLoad, 0);

    // With the application-load flag set, the same two passes pick AUTOLOAD.PGM instead.
    Sys_AppLoad = 1;
    Sys_AutoLoad = 1;
    Sys_CFinitTime = 6;
    Pass();
    Pass();
    EXPECT_STREQ(filespec, "A:\\AUTOLOAD.PGM") << "the automatic load at power-up";
}

TEST_F(CardClone, AutomaticLoadWithoutItsFileLetsTheScanRun)
{
    // With no AUTOLOAD.PGM on the card, the automatic load must end by itself and clear both flags
    // rather than wait.
    Sys_AppLoad = 1;
    Sys_AutoLoad = 1;
    Sys_CFinitTime = 6;
    Settle();
    Settle();
    EXPECT_FALSE(m.sd.Exists("AUTOLOAD.PGM"));
    EXPECT_EQ(Sys_AutoLoad, 0) << "the load has ended, the scan runs again";
    EXPECT_EQ(Sys_AppLoad, 0);
    EXPECT_EQ(Manual_test, 0);
}

}  // namespace
