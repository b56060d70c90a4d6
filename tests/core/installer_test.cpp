// Firmware installer: what a laid-out medium installs (the command lines the simulated board
// records), a failing step reported as failed, the update script checked whole before any line
// runs, the MAC-address pool, and the LOAD-button update.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/timer.h"

namespace {

namespace fs = std::filesystem;
using mediatest::MediaRoot;
using mediatest::ReadFile;

class Installer : public ::testing::Test {
protected:
    MediaRoot m;

    void SetUp() override
    {
        GPIOInit();
        fs::create_directories(m.root.path() + "/mnt/cfg");
        fs::create_directories(m.root.path() + "/usr/bin");
        Lines();  // what start-up recorded
    }
    void TearDown() override { ReapChildren(); }

    // The LED child of a run that ended without killing it (the installer's end does that).
    static void ReapChildren()
    {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // The shell lines recorded since the last call.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> out;
        std::istringstream log(ReadFile(m.root.path() + "/board.log"));
        int n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.rfind("shell: ", 0) == 0 && n++ >= seen_)
                out.push_back(line.substr(7));
        seen_ = n;
        return out;
    }
    void FailCommand(const std::string& prefix) { std::ofstream(m.root.path() + "/sim/shell-fail") << prefix << "\n"; }
    void FullMedium()
    {
        for (const char* f : {"vdkern.sb", "vdinit.ufs", "vdfirm.ufs", "vdcfg.ufs", "mfw400"})
            m.sd.Write(f, "image");
        m.sd.Write("MACIDS.TXT", "02:00:00:0A:FF:FF\r\n02:00:00:0B:00:10\r\n");
        m.sd.Write("oeminfo.txt", "42\r\n");
        std::ofstream(m.root.path() + "/usr/bin/ubiformat") << "";
    }
    int Work(uint32_t& need, uint32_t& done)
    {
        int mac = -1;
        InstallWork(&need, &done, &mac);
        ReapChildren();
        return mac;
    }

private:
    int seen_ = 0;
};

TEST_F(Installer, AFullMediumInstallsEveryPartInOrder)
{
    FullMedium();
    uint32_t need = 0, done = 0;
    EXPECT_EQ(Work(need, done), 0);
    EXPECT_EQ(need, 0x37u);
    EXPECT_EQ(done, 0x17u);
    const std::vector<std::string> want = {
        "umount /mnt/USB0",
        "sync",
        "mount /dev/mmcblk0p1 /mnt/USB",
        "flash_eraseall /dev/mtd0",
        "kobs-ng init /mnt/USB/vdkern.sb",
        "umount /mnt/firm",
        "umount /mnt/cfg",
        "ubidetach /dev/ubi_ctrl -d 0",
        "ubiformat /dev/mtd1 -q",
        "ubiattach /dev/ubi_ctrl -d 0 -m 1",
        "ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB",
        "ubimkvol /dev/ubi0 -N firm -s 13MiB",
        "ubimkvol /dev/ubi0 -N cfg -s 64MiB",
        "ubiupdatevol /dev/ubi0_0 /mnt/USB/vdinit.ufs",
        "ubiupdatevol /dev/ubi0_1 /mnt/USB/vdfirm.ufs",
        "ubiupdatevol /dev/ubi0_2 /mnt/USB/vdcfg.ufs",
        "mount -t ubifs ubi0:firm /mnt/firm",
        "mount -t ubifs ubi0:cfg /mnt/cfg",
        "cp /mnt/USB/mfw400 /mnt/firm/firmware",
        "rm /mnt/USB/MACIDS.TXT",
        "rm /mnt/USB/MACIDS.TXT",
        "cp /mnt/USB/mfw400 /mnt/firm/firmware",
        "sync",
    };
    EXPECT_EQ(Lines(), want);
    // Both interfaces took an address of the pool, which moved on past them.
    const std::string tiny = ReadFile(m.root.path() + "/mnt/cfg/TINYIMGE.BIN");
    ASSERT_EQ(tiny.size(), sizeof tinyImage);
    const uint8_t eth0[6] = {0x02, 0, 0, 0x0A, 0xFF, 0xFF}, eth1[6] = {0x02, 0, 0, 0x0B, 0, 0};
    EXPECT_EQ(tiny.substr(8, 6), std::string(reinterpret_cast<const char*>(eth0), 6));
    EXPECT_EQ(tiny.substr(14, 6), std::string(reinterpret_cast<const char*>(eth1), 6));
    EXPECT_EQ(m.sd.Read("MACIDS.TXT"), "02:00:00:0B:00:01\r\n02:00:00:0B:00:10\r\n");
    EXPECT_EQ(ReadFile(m.root.path() + "/mnt/cfg/oeminfo"), std::string(1, '\x2A'));
    GPIOInit();
    EXPECT_EQ(HwReg(RTC_PERSIST3), PS_ORDERLY);
}

TEST_F(Installer, WithoutTheBootStreamOnlyTheFirmwareIsCopied)
{
    for (const char* f : {"vdinit.ufs", "vdfirm.ufs", "vdcfg.ufs", "mfw300c"})
        m.sd.Write(f, "image");
    m.sd.Write("MACIDS.TXT", "02:00:00:0A:FF:FF\r\n02:00:00:0B:00:10\r\n");
    SR_Put(200, 1);  // the variant that keeps its firmware as vd3m
    uint32_t need = 0, done = 0;
    Work(need, done);
    EXPECT_EQ(need, 0x24u);
    EXPECT_EQ(done, 0x04u);
    const std::vector<std::string> want = {"umount /mnt/USB0", "sync", "mount /dev/mmcblk0p1 /mnt/USB",
                                           "cp /mnt/USB/mfw300c /mnt/firm/vd3m", "sync"};
    EXPECT_EQ(Lines(), want);
    EXPECT_FALSE(fs::exists(m.root.path() + "/mnt/cfg/TINYIMGE.BIN"));
}

TEST_F(Installer, AFailingStepIsReportedAsFailed)
{
    FullMedium();
    FailCommand("kobs-ng");
    testing::internal::CaptureStdout();
    uint32_t need = 0, done = 0;
    Work(need, done);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(done & 0x01u, 0u);
    EXPECT_EQ(done & 0x02u, 0u) << "nothing after a failed boot stream";
    EXPECT_NE(out.find("Installer: \"kobs-ng init /mnt/USB/vdkern.sb\" failed"), std::string::npos) << out;
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "kobs-ng init /mnt/USB/vdkern.sb");

    // A failing volume step leaves the volumes undone and assigns nothing.
    FailCommand("ubiformat");
    Work(need, done);
    EXPECT_EQ(done, 0x05u);
    EXPECT_FALSE(fs::exists(m.root.path() + "/mnt/cfg/TINYIMGE.BIN"));
}

TEST_F(Installer, TheUpdateScriptIsCheckedWholeBeforeAnyLineRuns)
{
    FullMedium();
    m.sd.Write("update.init", "zip");
    fs::create_directories(m.root.path() + "/dev/shm/update");
    const std::string script = m.root.path() + "/dev/shm/update/path.info";
    std::ofstream(script) << "cp /dev/shm/update/lib.so /mnt/rwfs/usr/lib/lib.so\r"
                             "chmod 755 /mnt/rwfs/usr/lib/lib.so\r\n"
                             "rm -f /mnt/rwfs/old.txt; reboot\r";
    uint32_t need = 0, done = 0;
    Work(need, done);
    EXPECT_EQ(done & 0x02u, 0u);
    std::vector<std::string> lines = Lines();
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("lib.so"), std::string::npos) << l;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "unzip /mnt/USB/update.init -d /dev/shm/update"), lines.end());

    std::ofstream(script) << "cp /dev/shm/update/lib.so /mnt/rwfs/usr/lib/lib.so\r"
                             "chmod 755 /mnt/rwfs/usr/lib/lib.so\r\n"
                             "\r"
                             "sync\r";
    fs::remove(m.root.path() + "/mnt/cfg/TINYIMGE.BIN");
    m.sd.Write("MACIDS.TXT", "02:00:00:0A:FF:FF\r\n02:00:00:0B:00:10\r\n");
    Work(need, done);
    EXPECT_EQ(done, 0x17u);
    lines = Lines();
    const auto at = std::find(lines.begin(), lines.end(), "cp '/dev/shm/update/lib.so' '/mnt/rwfs/usr/lib/lib.so'");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*(at + 1), "chmod 755 '/mnt/rwfs/usr/lib/lib.so'");
    EXPECT_EQ(*(at + 2), "sync");
}

TEST(InstallScript, OnlyTheAllowedFormsWithCheckedNames)
{
    struct {
        const char* line;
        const char* run;  // nullptr: refused
    } const cases[] = {
        {"cp /dev/shm/update/a /mnt/rwfs/a", "cp '/dev/shm/update/a' '/mnt/rwfs/a'"},
        {"cp -a /dev/shm/update/d /mnt/rwfs/d", "cp -a '/dev/shm/update/d' '/mnt/rwfs/d'"},
        {"mkdir -p /mnt/rwfs/x/y", "mkdir -p '/mnt/rwfs/x/y'"},
        {"rm -f /mnt/rwfs/a /mnt/firm/b", "rm -f '/mnt/rwfs/a' '/mnt/firm/b'"},
        {"ln -s /mnt/rwfs/a /mnt/rwfs/b", "ln -s '/mnt/rwfs/a' '/mnt/rwfs/b'"},
        {"  sync  ", "sync"},
        {"reboot", nullptr},
        {"cp /etc/shadow /mnt/rwfs/x", nullptr},
        {"cp /dev/shm/update/../../etc/x /mnt/rwfs/x", nullptr},
        {"rm -rf /", nullptr},
        {"rm -rf /mnt/rwfs/", nullptr},
        {"rm /mnt/rwfs/a;reboot", nullptr},
        {"cp /dev/shm/update/$(id) /mnt/rwfs/x", nullptr},
        {"cp /dev/shm/update/a", nullptr},
        {"chmod u+s /mnt/rwfs/a", nullptr},
        {"chmod 4755", nullptr},
        {"mkdir --mode=777 /mnt/rwfs/a", nullptr},
        {"cp 'a b' /mnt/rwfs/x", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        std::string why;
        const bool ok = InstallScriptCheck(c.line, std::strlen(c.line), lines, why);
        if (c.run) {
            ASSERT_TRUE(ok) << c.line << ": " << why;
            ASSERT_EQ(lines.size(), 1u) << c.line;
            EXPECT_EQ(lines[0], c.run);
        } else {
            EXPECT_FALSE(ok) << c.line;
            EXPECT_FALSE(why.empty()) << c.line;
        }
    }
    const std::string longer = "rm /mnt/rwfs/" + std::string(200, 'a');
    std::vector<std::string> lines;
    std::string why;
    EXPECT_FALSE(InstallScriptCheck(longer.data(), longer.size(), lines, why));
    const char controls[] = "sy\x01nc\r\x7Fsync\r";
    EXPECT_FALSE(InstallScriptCheck(controls, sizeof controls - 1, lines, why));  // 0x7F is no blank
    const char dropped[] = "sy\x01nc\n\r";
    ASSERT_TRUE(InstallScriptCheck(dropped, sizeof dropped - 1, lines, why)) << why;
    EXPECT_EQ(lines, std::vector<std::string> {"sync"});
}

TEST_F(Installer, TheAddressPool)
{
    uint8_t image[sizeof tinyImage] = {};
    // No pool, an invalid pool, a pool of another maker.
    fs::create_directories(m.root.path() + "/mnt/USB");
    ASSERT_EQ(Board_Shell("mount /dev/mmcblk0p1 /mnt/USB"), 0);
    EXPECT_EQ(SaveMACID(image, 0), 5);
    m.sd.Write("MACIDS.TXT", "02:00:00:0A:FF:FG\r\n02:00:00:0B:00:10\r\n");
    EXPECT_EQ(SaveMACID(image, 0), 4);
    m.sd.Write("MACIDS.TXT", "00:11:22:0A:FF:FF\r\n00:11:22:0B:00:10\r\n");
    EXPECT_EQ(SaveMACID(image, 0), 4);
    // Exhausted: the next address is past the last.
    m.sd.Write("MACIDS.TXT", "02:00:00:0B:00:11\r\n02:00:00:0B:00:10\r\n");
    EXPECT_EQ(SaveMACID(image, 0), 2);
    EXPECT_EQ(image[8], 0);
    // Lower-case digits are read; the carry runs through the last three bytes.
    m.sd.Write("MACIDS.TXT", "02:00:00:0a:ff:ff\r\n02:00:00:0b:00:10\r\n");
    EXPECT_EQ(SaveMACID(image, 0), 0);
    EXPECT_EQ(m.sd.Read("MACIDS.TXT"), "02:00:00:0B:00:00\r\n02:00:00:0b:00:10\r\n");
    const uint8_t want[6] = {0x02, 0, 0, 0x0A, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(image + 8, want, 6), 0);
    // An interface that already has an address of the maker keeps it; the pool stays.
    EXPECT_EQ(SaveMACID(image, 0), 0);
    EXPECT_EQ(m.sd.Read("MACIDS.TXT"), "02:00:00:0B:00:00\r\n02:00:00:0b:00:10\r\n");
    EXPECT_EQ(std::memcmp(image + 8, want, 6), 0);
    EXPECT_EQ(ReadFile(m.root.path() + "/mnt/cfg/TINYIMGE.BIN").substr(8, 6),
              std::string(reinterpret_cast<const char*>(want), 6));
    char hex[2];
    convert_BYTE_ASCIIHEX(hex, 0xA7);
    EXPECT_EQ(std::string(hex, 2), "A7");
}

TEST_F(Installer, LoadButtonUpdateWithOnlyTheDefaultProgram)
{
    ASSERT_EQ(Cf_Check(0), 3);  // the card is mounted as A:
    m.sd.Write("DEFAULT.PGM", "pgm");
    int r = 0;
    for (int i = 0; i < 5 && (r = UpdateKernFirmApplic()) == 0; ++i) {
    }
    EXPECT_EQ(r, 0x60);
    EXPECT_EQ(InstallMode, 4);
    m.sd.Remove();
    for (int i = 0; i < 5 && (r = UpdateKernFirmApplic()) == 0; ++i) {
    }
    EXPECT_EQ(r, 0x80);
}

TEST_F(Installer, LoadButtonUpdateCopiesTheFirmwareAndResets)
{
    ASSERT_EQ(Cf_Check(0), 3);
    m.sd.Write("mfw400", "fw");
    EXPECT_EXIT(
        {
            Board_SetRebootHandler([] { std::_Exit(0); });
            for (int i = 0; i < 5; ++i)
                UpdateKernFirmApplic();
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
    const std::vector<std::string> lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "cp /mnt/USB0/mfw400 /mnt/firm/firmware"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "flash_eraseall /dev/mtd0"), lines.end());

    // A copy that fails returns to the caller without a reset.
    FailCommand("cp ");
    int r = 0;
    for (int i = 0; i < 5 && (r = UpdateKernFirmApplic()) == 0; ++i) {
    }
    EXPECT_EQ(r, 0xA0);
}

}  // namespace
