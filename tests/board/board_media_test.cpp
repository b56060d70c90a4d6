// The simulated board's removable media: discovery in "/sys/block", mounts as links, the
// write-protect switch, the shell commands' equivalents and FAT's case-blind names.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include "board/board.h"
#include "test_root.h"

namespace {

namespace fs = std::filesystem;

class SimMedia : public ::testing::Test {
protected:
    // Each test gets a fresh scratch board root; as a member it is made before SetUp, so
    // Board_Init sees that root.
    ScratchRoot root;
    void SetUp() override { Board_Init(); }
    std::string P(const std::string& board) const { return root.path() + board; }
    // A card is a /sys/block entry plus a directory that stands in for the partition's device
    // node.
    void Card(const char* block, const char* node)
    {
        fs::create_directories(P(std::string("/sys/block/") + block));
        fs::create_directories(P(std::string("/dev/") + node));
    }
};

TEST_F(SimMedia, BlockDevicesAreFoundByPartOfTheirName)
{
    std::string name;
    // The search answers -1 without /sys/block, 0 when no entry contains the text, and 1 with the
    // entry's name once one does.
    EXPECT_EQ(Board_FindBlockDevice("mmcblk", name), -1) << "no /sys/block";
    fs::create_directories(P("/sys/block/loop0"));
    EXPECT_EQ(Board_FindBlockDevice("mmcblk", name), 0);
    Card("mmcblk0", "mmcblk0p1");
    EXPECT_EQ(Board_FindBlockDevice("mmcblk", name), 1);
    EXPECT_EQ(name, "mmcblk0");
    EXPECT_TRUE(Board_DeviceOpens("/dev/mmcblk0p1"));
    EXPECT_FALSE(Board_DeviceOpens("/dev/sda1"));
}

TEST_F(SimMedia, MountLinksTheMountPointToTheMedium)
{
    Card("sda", "sda1");
    std::ofstream(P("/dev/sda1/FILE.TXT")) << "x";
    // A mount is a relative link from the mount point to the device directory, so the medium's
    // files show through it.
    ASSERT_EQ(Board_Mount("/dev/sda1", "/mnt/USB1", "vfat", MS_MGC_VAL), 0);
    EXPECT_TRUE(fs::is_symlink(P("/mnt/USB1")));
    EXPECT_EQ(fs::read_symlink(P("/mnt/USB1")), "../dev/sda1");
    EXPECT_TRUE(fs::exists(P("/mnt/USB1/FILE.TXT")));
    // Mounting an already mounted point answers EBUSY.
    EXPECT_EQ(Board_Mount("/dev/sda1", "/mnt/USB1", "vfat", MS_MGC_VAL), -1);
    EXPECT_EQ(errno, EBUSY);
    struct statvfs st {};
    EXPECT_EQ(Board_StatVfs("/mnt/USB1", &st), 0);
    // Unmounting leaves an empty directory, and a second unmount answers EINVAL.
    ASSERT_EQ(Board_Unmount("/mnt/USB1"), 0);
    EXPECT_TRUE(fs::is_directory(P("/mnt/USB1")) && fs::is_empty(P("/mnt/USB1")));
    EXPECT_EQ(Board_Unmount("/mnt/USB1"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Board_Mount("/dev/sdb1", "/mnt/USB1", "vfat", MS_MGC_VAL), -1) << "no such device";
}

TEST_F(SimMedia, AWriteProtectedMediumMountsOnlyReadOnly)
{
    Card("mmcblk0", "mmcblk0p1");
    // A 1 in the ro file makes a direct mount fail with EROFS.
    std::ofstream(P("/sys/block/mmcblk0/ro")) << "1\n";
    EXPECT_EQ(Board_Mount("/dev/mmcblk0p1", "/mnt/USB0", "vfat", MS_MGC_VAL), -1);
    EXPECT_EQ(errno, EROFS);
    // The mount utility falls back to read-only.
    EXPECT_EQ(Board_Shell("mount -o umask=002,gid=$(id -g ftp| awk '{print $1}') /dev/mmcblk0p1 /mnt/USB0"), 0);
    EXPECT_TRUE(fs::is_symlink(P("/mnt/USB0")));
    // The read-only state is read from the ro file at each call, so rewriting the file changes the
    // answer at once.
    EXPECT_TRUE(Board_MediumReadOnly("/mnt/USB0"));
    std::ofstream(P("/sys/block/mmcblk0/ro")) << "0\n";
    EXPECT_FALSE(Board_MediumReadOnly("/mnt/USB0"));
    EXPECT_EQ(Board_Shell("mount -o remount,rw /dev/mmcblk0p1 /mnt/USB0"), 0);
    EXPECT_EQ(Board_Shell("umount /mnt/USB0"), 0);
    EXPECT_FALSE(fs::is_symlink(P("/mnt/USB0")));
    std::string log;
    // The log is read whole, up to a NUL byte it never holds.
    std::getline(std::ifstream(P("/board.log")), log, '\0');
    EXPECT_NE(log.find("shell: umount /mnt/USB0"), std::string::npos);
    EXPECT_NE(log.find("device: mount /dev/mmcblk0p1 on /mnt/USB0"), std::string::npos);
}

TEST_F(SimMedia, FormattingEmptiesTheMedium)
{
    Card("mmcblk0", "mmcblk0p1");
    fs::create_directories(P("/dev/mmcblk0p1/DIR/SUB"));
    std::ofstream(P("/dev/mmcblk0p1/DIR/SUB/F")) << "f";
    // Formatting removes everything on the medium but keeps its directory.
    EXPECT_EQ(Board_Shell("mkfs.vfat -I /dev/mmcblk0p1 > /dev/shm/a"), 0);
    EXPECT_TRUE(fs::is_directory(P("/dev/mmcblk0p1")));
    EXPECT_TRUE(fs::is_empty(P("/dev/mmcblk0p1")));
}

TEST_F(SimMedia, NamesOnAMediumMatchWithoutRegardToCase)
{
    Card("mmcblk0", "mmcblk0p1");
    ASSERT_EQ(Board_Mount("/dev/mmcblk0p1", "/mnt/USB0", "vfat", MS_MGC_VAL), 0);
    fs::create_directories(P("/dev/mmcblk0p1/Logs"));
    std::ofstream(P("/dev/mmcblk0p1/Logs/Day1.csv")) << "d";
    // Existing parts of a path are matched without regard to case and come back in their stored
    // case. A part that does not exist is kept as given, and paths off the removable media pass
    // unchanged.
    EXPECT_EQ(Board_MediumPath("/mnt/USB0/LOGS/DAY1.CSV"), P("/mnt/USB0/Logs/Day1.csv"));
    EXPECT_EQ(Board_MediumPath("/mnt/USB0/logs/new.csv"), P("/mnt/USB0/Logs/new.csv"));
    EXPECT_EQ(Board_MediumPath("/mnt/USB0/NONE/X/"), P("/mnt/USB0/NONE/X/"));
    EXPECT_EQ(Board_MediumPath("/mnt/cfg/LADDER.PGM"), P("/mnt/cfg/LADDER.PGM")) << "only the removable media";
}

}  // namespace
