// Stored program and configuration files: how "config.pgm" and the power-fail save's files are
// replaced on the medium, and what a start makes of a damaged configuration block after an
// unplanned reset in run mode.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "test_root.h"

namespace {

// The order in which files reach the medium: each fsync (by the path its descriptor names), each
// sync of a volume and each rename, while a test records them. g_syncfs_fails makes a volume's
// sync fail as a medium's write error does.
bool g_recording = false;
bool g_syncfs_fails = false;
std::vector<std::string> g_disk_log;
std::mutex g_disk_log_lock;

void Note(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(g_disk_log_lock);
    g_disk_log.push_back(line);
}

std::string FdPath(int fd)
{
    char buf[512];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// The test program's own fsync and rename stand in front of the C library's for every caller
// in it; they only note the call and pass it on.
extern "C" int fsync(int fd)
{
    if (g_recording)
        Note("fsync " + FdPath(fd));
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept
{
    if (g_recording)
        Note(std::string("rename ") + from + " " + to);
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int fdatasync(int fd)
{
    if (g_recording)
        Note("fdatasync " + FdPath(fd));
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int syncfs(int fd) noexcept
{
    if (g_recording)
        Note("syncfs " + FdPath(fd));
    if (g_syncfs_fails) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_syncfs, fd));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept
{
    // Only a name change that happened: an exchange with no file to exchange with fails and is
    // followed by a plain rename.
    const int r = static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
    if (g_recording && r == 0)
        Note(std::string(flags & RENAME_EXCHANGE ? "exchange " : "rename ") + from + " " + to);
    return r;
}

namespace {

class HdiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WatchDogDisable = 1;
        cfg_ = root.path() + "/mnt/cfg";
    }
    void TearDown() override { g_recording = false; }

    // The stored blocks of a first start (defaults), saved to the medium.
    void FirstStart()
    {
        ASSERT_EQ(LoadProgram(), 1);
        ASSERT_EQ(AutoLoadRegisters(), 1);
        ASSERT_NE(nvram_init(0, 0, 0), 0);
        ASSERT_EQ(SaveProgram(), 1);
    }

    static long Find(const std::vector<std::string>& log, const std::string& line, size_t from = 0)
    {
        for (size_t i = from; i < log.size(); ++i)
            if (log[i] == line)
                return static_cast<long>(i);
        return -1;
    }

    ScratchRoot root;
    std::string cfg_;
};

TEST_F(HdiskTest, SaveProgramReplacesConfigPgmWholeSyncedBeforeItTakesThePlace)
{
    FirstStart();
    g_disk_log.clear();
    g_recording = true;
    ASSERT_EQ(SaveProgram(), 1);
    g_recording = false;

    const std::string target = cfg_ + "/config.pgm";
    long renamed = -1;
    std::string temp;
    for (size_t i = 0; i < g_disk_log.size(); ++i) {
        const std::string& l = g_disk_log[i];
        if (l.rfind("rename " + target + ".tmp-", 0) == 0 && l.size() > target.size() &&
            l.compare(l.size() - target.size() - 1, std::string::npos, " " + target) == 0) {
            renamed = static_cast<long>(i);
            temp = l.substr(7, l.size() - 7 - target.size() - 1);
        }
    }
    ASSERT_GE(renamed, 0) << "config.pgm is written beside and renamed into place";
    const long synced = Find(g_disk_log, "fsync " + temp);
    EXPECT_GE(synced, 0) << "the new file is synced";
    EXPECT_LT(synced, renamed) << "before it replaces the old one";
    EXPECT_GE(Find(g_disk_log, "fsync " + cfg_, static_cast<size_t>(renamed)), 0) << "the directory is synced after";
}

// The first save after a fresh start makes new files and keeps the replaced ones as spares; a start
// keeps the marker as its spare; the saves after write over the spares in place and exchange the
// names. Each must keep the same order on the medium and leave what the next start loads.
namespace {

// What a save's log says of its order: the names given, the first and last rename, the last sync
// of file contents (or of their volume), every sync, and those of the directory after the renames.
struct SaveOrder {
    std::vector<std::string> placed;
    long first_rename = -1, last_rename = -1, last_file_sync = -1, syncs = 0, dir_syncs_after = 0;
};

SaveOrder OrderOf(const std::vector<std::string>& log, const std::string& dir)
{
    const std::string dir_sync = "fsync " + dir;
    SaveOrder o;
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& l = log[i];
        if (l.rfind("rename ", 0) == 0 || l.rfind("exchange ", 0) == 0) {
            const std::string to = l.substr(l.find_last_of(' ') + 1);
            if (!IsSpareName(to))
                o.placed.push_back(to);
            if (o.first_rename < 0)
                o.first_rename = static_cast<long>(i);
            o.last_rename = static_cast<long>(i);
            continue;
        }
        ++o.syncs;
        if (l != dir_sync)
            o.last_file_sync = static_cast<long>(i);
        else if (o.last_rename >= 0)
            ++o.dir_syncs_after;
    }
    return o;
}

}  // namespace

TEST_F(HdiskTest, PowerFailSaveSyncsEveryFileBeforeAnyTakesItsPlaceAndTheMarkerLast)
{
    FirstStart();
    const std::vector<std::string> names {"bbram.dta", "autoreg.dta", "saved.dat"};
    auto inodes = [&] {
        std::vector<ino_t> all;
        for (const std::string& n : names)
            for (const std::string& path : {cfg_ + "/" + n, cfg_ + "/" + n + ".spare"}) {
                struct stat st {};
                all.push_back(stat(path.c_str(), &st) == 0 ? st.st_ino : 0);
            }
        std::sort(all.begin(), all.end());
        return all;
    };

    for (int save = 1; save <= 3; ++save) {
        SCOPED_TRACE("save " + std::to_string(save));
        for (uint32_t i = 0; i < PLC_REG_SIZE; ++i)
            plc_reg[i] = static_cast<uint8_t>(i * 13 + save);
        std::memset(bbram, 0xA0 + save, PLC_BBRAM_SIZE);
        const std::vector<uint8_t> saved(plc_reg, plc_reg + PLC_REG_SIZE);
        const std::vector<ino_t> before = inodes();
        g_disk_log.clear();
        g_recording = true;
        ASSERT_EQ(AutoSaveRegistersMarked(), 1);
        g_recording = false;

        // The names given, in order (a replaced content's move to its spare name is not one), and
        // the syncs of the new contents before them: one of the whole volume, the medium's flush
        // for all of them, then one of the directory.
        const SaveOrder order = OrderOf(g_disk_log, cfg_);
        EXPECT_EQ(order.placed, (std::vector<std::string> {cfg_ + "/bbram.dta", cfg_ + "/autoreg.dta", cfg_ + "/saved.dat"}))
            << "the marker takes its place last";
        EXPECT_GE(order.last_file_sync, 0);
        EXPECT_LT(order.last_file_sync, order.first_rename)
            << "every new content is on the medium before any takes its place";
        EXPECT_EQ(order.syncs, 2) << "one sync of the volume, one of the directory after the renames";
        EXPECT_EQ(order.dir_syncs_after, 1) << "one directory sync after the renames";
        if (save > 1) {
            EXPECT_EQ(inodes(), before) << "a save after the first writes over the spares: no new file";
        }

        DIR* dir = opendir(cfg_.c_str());
        ASSERT_NE(dir, nullptr);
        while (dirent* e = readdir(dir))
            EXPECT_EQ(std::strstr(e->d_name, ".tmp-"), nullptr) << e->d_name;
        closedir(dir);
        char marker[18] = {};
        EXPECT_EQ(Board_ReadFile("/mnt/cfg/saved.dat", marker, sizeof marker), 17);
        EXPECT_STREQ(marker, "Saved autoreg.dta");

        // What the next start finds.
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        std::memset(bbram, 0, PLC_BBRAM_SIZE);
        ASSERT_EQ(AutoLoadRegisters(), 1);
        constexpr uint32_t kR1 = 3968, kRBytes = 2 * 50240;  // R1-R50240; the start sets status words
        EXPECT_EQ(std::memcmp(plc_reg + kR1, saved.data() + kR1, kRBytes), 0);
        for (uint32_t i = 0; i < PLC_BBRAM_SIZE; ++i)
            ASSERT_EQ(bbram[i], 0xA0 + save) << i;
        EXPECT_LT(Board_ReadFile("/mnt/cfg/saved.dat", nullptr, 0), 0) << "the marker is taken at the start";
    }
}

// A volume whose sync fails (a write error of the medium) has each file synced on its own: a
// content that did reach the medium still takes its place, before its name.
TEST_F(HdiskTest, PowerFailSaveSyncsEachFileWhenTheVolumeSyncFails)
{
    FirstStart();
    for (int save = 1; save <= 2; ++save) {  // new files, then written over the spares
        SCOPED_TRACE("save " + std::to_string(save));
        for (uint32_t i = 0; i < PLC_REG_SIZE; ++i)
            plc_reg[i] = static_cast<uint8_t>(i * 3 + save);
        const std::vector<uint8_t> saved(plc_reg, plc_reg + PLC_REG_SIZE);
        g_disk_log.clear();
        g_recording = g_syncfs_fails = true;
        const int result = AutoSaveRegistersMarked();
        g_recording = g_syncfs_fails = false;
        ASSERT_EQ(result, 1);
        const SaveOrder order = OrderOf(g_disk_log, cfg_);
        EXPECT_EQ(order.placed.size(), 3u);
        EXPECT_EQ(order.syncs, 1 + 3 + 1) << "the volume, each file, the directory";
        EXPECT_LT(order.last_file_sync, order.first_rename);
        std::memset(plc_reg, 0, PLC_REG_SIZE);
        ASSERT_EQ(AutoLoadRegisters(), 1);
        constexpr uint32_t kR1 = 3968, kRBytes = 2 * 50240;
        EXPECT_EQ(std::memcmp(plc_reg + kR1, saved.data() + kR1, kRBytes), 0);
    }
}

// A spare that is not of the new content's size (cut short, or changed by hand) is not written
// over: the save makes a new file and replaces the spare.
TEST_F(HdiskTest, PowerFailSaveWithADamagedSpareMakesANewFile)
{
    FirstStart();
    ASSERT_EQ(AutoSaveRegistersMarked(), 1);
    ASSERT_EQ(AutoLoadRegisters(), 1);
    ASSERT_EQ(truncate((cfg_ + "/autoreg.dta.spare").c_str(), 100), 0);
    for (uint32_t i = 0; i < PLC_REG_SIZE; ++i)
        plc_reg[i] = static_cast<uint8_t>(i * 5 + 3);
    const std::vector<uint8_t> saved(plc_reg, plc_reg + PLC_REG_SIZE);
    ASSERT_EQ(AutoSaveRegistersMarked(), 1);
    struct stat st {};
    ASSERT_EQ(stat((cfg_ + "/autoreg.dta.spare").c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), 8 + PLC_REG_SIZE) << "the replaced content is the spare again";
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    ASSERT_EQ(AutoLoadRegisters(), 1);
    constexpr uint32_t kR1 = 3968, kRBytes = 2 * 50240;
    EXPECT_EQ(std::memcmp(plc_reg + kR1, saved.data() + kR1, kRBytes), 0);
}

TEST_F(HdiskTest, DamagedIoBlockAfterAnUnplannedResetInRunModeStopsTheController)
{
    FirstStart();
    // Run mode saved in the register file, then a reset without an orderly shutdown.
    SR_Put(5, MODE_RUN);
    ASSERT_EQ(AutoSaveRegisters(), 1);
    ASSERT_LT(Board_ReadFile("/mnt/cfg/saved.dat", nullptr, 0), 0);

    // One data byte of the I/O configuration block (the file's first block) damaged.
    std::string config(20000, '\0');
    const long n = Board_ReadFile("/mnt/cfg/config.pgm", config.data(), config.size());
    ASSERT_GT(n, 8 + 12);
    config.resize(static_cast<size_t>(n));
    config[8] = static_cast<char>(config[8] ^ 0x5A);
    {
        const int fd = open((cfg_ + "/config.pgm").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, config.data(), config.size()), static_cast<ssize_t>(config.size()));
        close(fd);
    }

    // The start-up's loads and validation.
    ASSERT_EQ(LoadProgram(), 1);
    ASSERT_EQ(AutoLoadRegisters(), 1);
    ASSERT_EQ(SR(5), MODE_RUN) << "a good register file after a crash resumes run mode";
    SR_Put(4, 0);
    EXPECT_EQ(nvram_init(0, 0, 0), 0);

    EXPECT_NE(SR(4) & SR4_STORED_INVALID, 0);
    EXPECT_EQ(SR(5), MODE_IDLE);
    EXPECT_EQ(io_config_bl.size, 0u) << "nothing is run from the damaged block";
    EXPECT_EQ(ladder_bl.size, 0u);
    std::string stored(config.size() + 1, '\0');
    ASSERT_EQ(Board_ReadFile("/mnt/cfg/config.pgm", stored.data(), stored.size()), n);
    stored.resize(static_cast<size_t>(n));
    EXPECT_EQ(stored, config) << "the stored file keeps its content";
}

}  // namespace
