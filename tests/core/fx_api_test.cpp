// The file-system API over Linux files: name resolution, drives mounted on demand on the
// simulated board, FileX status values, listings and free space.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fx_api.h"
#include "core/media_test_util.h"

namespace {

namespace fs = std::filesystem;
using mediatest::MediaRoot;

// Host maps a board path such as "/mnt/USB0" to the host path under the test's media root.
class FxApi : public ::testing::Test {
protected:
    MediaRoot m;
    std::string Host(const char* board) const { return m.root.path() + board; }
};

struct NameCase {
    const char* name;
    int result;          // CfDriveChk: 1, 0 unavailable, -1 leaves its drive
    const char* path;    // board path when resolved
};

TEST_F(FxApi, NamesResolveInsideTheirDrive)
{
    // Drive A: is served from /mnt/USB0, B: from /mnt/USB1 and Z: from /mnt/cfg. A name without a
    // letter goes to A:, both slash kinds separate, and letter case and name case are kept. ".."
    // is applied step by step: "A:\SUB\..\..\X" climbs from SUB to the root and then past it, so
    // the result is -1. Other letters, such as C: or q:, give 0.
    m.usb.Insert();
    const std::string long_name = "A:\\" + std::string(600, 'N');
    const NameCase cases[] = {
        {"DATA.TXT", 1, "/mnt/USB0/DATA.TXT"},
        {"A:\\LOG\\DAY.CSV", 1, "/mnt/USB0/LOG/DAY.CSV"},
        {"a:/log/day.csv", 1, "/mnt/USB0/log/day.csv"},
        {"B:\\LOG\\DAY.CSV", 1, "/mnt/USB1/LOG/DAY.CSV"},
        {"b:LOG", 1, "/mnt/USB1/LOG"},
        {"Z:\\ladder.pgm", 1, "/mnt/cfg/ladder.pgm"},
        {"A:", 1, "/mnt/USB0/"},
        {"A:\\", 1, "/mnt/USB0/"},
        {"\\SUB\\", 1, "/mnt/USB0/SUB/"},
        {"A:\\.\\X", 1, "/mnt/USB0/X"},
        {"A:\\SUB\\..\\X", 1, "/mnt/USB0/X"},
        {"A:\\SUB\\..", 1, "/mnt/USB0/"},
        {"A:\\..", -1, nullptr},
        {"A:\\..\\X", -1, nullptr},
        {"..\\..\\etc\\passwd", -1, nullptr},
        {"B:\\SUB\\..\\..\\cfg\\ladder.pgm", -1, nullptr},
        {"A:\\SUB\\..\\..\\X", -1, nullptr},
        {"C:\\X", 0, nullptr},
        {"q:X", 0, nullptr},
    };
    for (const NameCase& c : cases) {
        // A value of 255 lets a letter in the name choose the drive. The buffer is larger than any
        // resolved path, and FX_NAME_MAX bounds it below.
        char path[512] = {};
        EXPECT_EQ(CfDriveChk(c.name, path, 255), c.result) << c.name;
        if (c.path) {
            EXPECT_STREQ(path, c.path) << c.name;
        }
    }
    char path[512];
    // The 600-character name is cut, so the resolved board path is exactly FX_NAME_MAX long.
    ASSERT_EQ(CfDriveChk(long_name.c_str(), path, 255), 1);
    EXPECT_EQ(std::strlen(path), FX_NAME_MAX);
    // A drive number given by the caller: the text is not examined for a letter.
    ASSERT_EQ(CfDriveChk("B:X", path, 0), 1);
    EXPECT_STREQ(path, "/mnt/USB0/B:X");
}

TEST_F(FxApi, RelativeNamesFollowTheCurrentDirectoryWhoseLetterPicksTheDrive)
{
    m.usb.Insert();
    m.sd.Write("ROOT.TXT", "a");
    m.usb.Write("LOG/B.TXT", "b");
    uint32_t size = 0;
    // An empty current directory is drive A:'s root, whichever media record it belongs to.
    EXPECT_EQ(_fxe_directory_information_get(&Cf_Media2, "ROOT.TXT", nullptr, &size, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr),
              FX_SUCCESS);
    FX_LOCAL_PATH lp {};
    // The current directory is stored as given, with "/" appended. Its letter picks drive B: even
    // though the record is Cf_Media2, which is why "B.TXT" is found there.
    EXPECT_EQ(_fxe_directory_local_path_set(&Cf_Media2, &lp, "B:\\LOG"), FX_SUCCESS);
    EXPECT_STREQ(Cf_Media2.current, "B:\\LOG/");
    EXPECT_EQ(_fxe_directory_information_get(&Cf_Media2, "B.TXT", nullptr, &size, nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr),
              FX_SUCCESS);
    EXPECT_EQ(size, 1u);
    // "..", appended to the current directory, still may not climb out of the drive.
    FX_LOCAL_PATH up {};
    // Setting the directory is not checked; the escape shows up on the next use, where the open
    // answers FX_INVALID_NAME.
    _fxe_directory_local_path_set(&Cf_Media2, &up, "..\\..");
    FX_FILE f {};
    EXPECT_EQ(_fxe_file_open(&Cf_Media2, &f, "X", 0), FX_INVALID_NAME);
    // "\" empties the current directory, which, as shown above, means the root of A:.
    _fxe_directory_local_path_set(&Cf_Media2, &up, "\\");
    EXPECT_STREQ(Cf_Media2.current, "");
    // Restoring copies the saved directory back from lp. The get that follows hands out a pointer
    // to the record's own buffer, not a copy.
    _fxe_directory_local_path_restore(&Cf_Media2, &lp);
    EXPECT_STREQ(Cf_Media2.current, "B:\\LOG/");
    char* cur = nullptr;
    _fxe_directory_local_path_get(&Cf_Media2, &cur);
    EXPECT_EQ(cur, Cf_Media2.current);
}

TEST_F(FxApi, DrivesMountOnDemandAndAPulledCardIsUnmounted)
{
    // Cf_Check answers 0 when the drive cannot be mounted and 3 once it is mounted. Mounting the
    // card links /mnt/USB0 to it, so files written on the card appear under the drive's path.
    EXPECT_EQ(Cf_Check(1), 0) << "no USB disk announced";
    EXPECT_EQ(Cf_Check(0), 3);
    EXPECT_EQ(MntDrivePtr1, &MntDrive[0]);
    EXPECT_STREQ(MntDrive[0].device, "/dev/mmcblk0p1");
    EXPECT_TRUE(fs::is_symlink(Host("/mnt/USB0")));
    m.sd.Write("F.TXT", "x");
    EXPECT_TRUE(fs::exists(Host("/mnt/USB0/F.TXT")));
    // Checking drive 2 mounts the configuration volume and records drive number 2 in Cf_Media3.
    EXPECT_EQ(Cf_Check(2), 3);
    EXPECT_EQ(Cf_Media3.drive, 2u);

    // When the card has been pulled, the next open fails with FX_MEDIA_NOT_OPEN and unmounts the
    // drive. It replaces the link with an empty plain directory.
    m.sd.Remove();
    FX_FILE f {};
    EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "F.TXT", 0), FX_MEDIA_NOT_OPEN);
    EXPECT_EQ(MntDrive[0].mounted, 0);
    EXPECT_TRUE(fs::is_directory(Host("/mnt/USB0")) && !fs::is_symlink(Host("/mnt/USB0")));
    EXPECT_TRUE(fs::is_empty(Host("/mnt/USB0")));

    // No explicit Cf_Check is needed after reinsertion: the open mounts the drive again on demand.
    m.sd.Insert();
    EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "F.TXT", 0), FX_SUCCESS);
    _fxe_file_close(&f);
    // A whole-disk device without a partition is taken when the partition is missing.
    fs::create_directories(m.root.path() + "/sys/block/sdb");
    fs::create_directories(m.root.path() + "/dev/sdb");
    // There is no partition entry for sdb, so the whole-disk device /dev/sdb is recorded for drive
    // 1.
    EXPECT_EQ(Cf_Check(1), 3);
    EXPECT_STREQ(MntDrive[1].device, "/dev/sdb");
}

TEST_F(FxApi, AWriteProtectedCardMountsReadOnlyAndRefusesChanges)
{
    m.sd.Write("KEEP.TXT", "kept");
    m.sd.Protect(true);
    EXPECT_EQ(Cf_Check(0), 3);
    FX_FILE f {};
    EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "KEEP.TXT", 0), FX_SUCCESS);
    char buf[8];
    uint32_t n = 0;
    EXPECT_EQ(_fxe_file_read(&f, buf, sizeof buf, &n), FX_SUCCESS);
    EXPECT_EQ(n, 4u);
    _fxe_file_close(&f);
    // Any change to a protected card fails with FX_ACCESS_ERROR, except creating a directory,
    // which reports FX_WRITE_PROTECT. Lifting the protection takes effect without a new mount.
    EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "KEEP.TXT", 1), FX_ACCESS_ERROR);
    EXPECT_EQ(_fxe_file_create(&Cf_Media, "NEW.TXT"), FX_ACCESS_ERROR);
    EXPECT_EQ(_fxe_file_delete(&Cf_Media, "KEEP.TXT"), FX_ACCESS_ERROR);
    EXPECT_EQ(_fxe_directory_create(&Cf_Media, "DIR"), FX_WRITE_PROTECT);
    EXPECT_TRUE(m.sd.Exists("KEEP.TXT"));
    EXPECT_FALSE(m.sd.Exists("NEW.TXT"));
    m.sd.Protect(false);
    EXPECT_EQ(_fxe_file_create(&Cf_Media, "NEW.TXT"), FX_SUCCESS);
}

TEST_F(FxApi, FileOperationsAnswerTheirFileXValues)
{
    m.sd.Write("A.TXT", "alpha");
    m.sd.Write("B.TXT", "beta");
    fs::create_directories(m.sd.Path("DIR/SUB"));
    // The calls run while the array is built, in written order, since a braced list evaluates its
    // elements left to right. The later checks on B.TXT depend on that order.
    struct Case {
        const char* what;
        uint32_t got;
        uint32_t want;
    } cases[] = {
        {"create existing", _fxe_file_create(&Cf_Media, "B.TXT"), FX_SUCCESS},
        {"create in missing dir", _fxe_file_create(&Cf_Media, "NO\\X.TXT"), FX_INVALID_PATH},
        {"rename onto existing", _fxe_file_rename(&Cf_Media, "A.TXT", "B.TXT"), FX_ALREADY_CREATED},
        {"rename missing", _fxe_file_rename(&Cf_Media, "NONE.TXT", "C.TXT"), FX_INVALID_PATH},
        {"delete missing", _fxe_file_delete(&Cf_Media, "NONE.TXT"), FX_NOT_FOUND},
        {"delete directory", _fxe_file_delete(&Cf_Media, "DIR"), FX_NOT_A_FILE},
        {"mkdir existing", _fxe_directory_create(&Cf_Media, "DIR"), FX_ALREADY_CREATED},
        {"rmdir not empty", _fxe_directory_delete(&Cf_Media, "DIR"), FX_DIR_NOT_EMPTY},
        {"rmdir a file", _fxe_directory_delete(&Cf_Media, "A.TXT"), FX_NOT_DIRECTORY},
        {"name test file", _fxe_directory_name_test(&Cf_Media, "A.TXT"), FX_NOT_DIRECTORY},
        {"name test missing", _fxe_directory_name_test(&Cf_Media, "NONE"), FX_NOT_FOUND},
        {"name test dir", _fxe_directory_name_test(&Cf_Media, "DIR"), FX_SUCCESS},
        {"open on drive C:", _fxe_file_create(&Cf_Media, "C:\\X"), FX_MEDIA_NOT_OPEN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(m.sd.Read("B.TXT"), "") << "creating an existing file empties it";
    uint32_t attr = 0;
    // On a directory the read reports FX_NOT_A_FILE but still fills in FX_DIRECTORY.
    EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "DIR", &attr), FX_NOT_A_FILE);
    EXPECT_EQ(attr, FX_DIRECTORY);
    EXPECT_EQ(_fxe_file_attributes_set(&Cf_Media, "A.TXT", FX_READ_ONLY), FX_SUCCESS);
    EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A.TXT", &attr), FX_SUCCESS);
    EXPECT_EQ(attr, FX_READ_ONLY);
    // Only FX_SYSTEM is read back from FX_SYSTEM | FX_ARCHIVE, and the host file's mode is then
    // read, write and execute for the owner alone.
    EXPECT_EQ(_fxe_file_attributes_set(&Cf_Media, "A.TXT", FX_SYSTEM | FX_ARCHIVE), FX_SUCCESS);
    EXPECT_EQ(_fxe_file_attributes_read(&Cf_Media, "A.TXT", &attr), FX_SUCCESS);
    EXPECT_EQ(attr, FX_SYSTEM);
    EXPECT_EQ(fs::status(m.sd.Path("A.TXT")).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(_fxe_directory_attributes_read(&Cf_Media, "DIR", &attr), FX_SUCCESS);
    EXPECT_EQ(attr & FX_DIRECTORY, FX_DIRECTORY);
    EXPECT_EQ(_fxe_directory_rename(&Cf_Media, "DIR\\SUB", "DIR\\SUB2"), FX_SUCCESS);
    EXPECT_TRUE(m.sd.Exists("DIR/SUB2"));
}

TEST_F(FxApi, OpenReadWriteAndSeek)
{
    FX_FILE f {};
    ASSERT_EQ(_fxe_file_create(&Cf_Media, "F.BIN"), FX_SUCCESS);
    ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "F.BIN", 1), FX_SUCCESS);
    EXPECT_NE(f.fd, 0);
    EXPECT_EQ(_fxe_file_write(&f, "hello", 5), FX_SUCCESS);
    // size follows the writes; size_at_open keeps the length the file had when opened, here 0.
    EXPECT_EQ(f.size, 5u);
    EXPECT_EQ(f.size_at_open, 0u);
    EXPECT_EQ(_fxe_file_seek(&f, 1), FX_SUCCESS);
    char buf[8] = {};
    uint32_t n = 0;
    EXPECT_EQ(_fxe_file_read(&f, buf, 2, &n), FX_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "el");
    // Mode 1 counts from the end of the file: 5 - 1 puts the position at 4, so the next read
    // returns "o" and the read after it reaches the end.
    EXPECT_EQ(_fxe_file_relative_seek(&f, -1, 1), FX_SUCCESS);
    EXPECT_EQ(_fxe_file_read(&f, buf, 8, &n), FX_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "o");
    EXPECT_EQ(_fxe_file_read(&f, buf, 8, &n), FX_END_OF_FILE);
    EXPECT_EQ(_fxe_file_truncate(&f, 2), FX_SUCCESS);
    EXPECT_EQ(_fxe_file_close(&f), FX_SUCCESS);
    // Closing clears the open flag, so later reads on the record fail with FX_NOT_OPEN. The
    // truncation to 2 leaves "he" on the card.
    EXPECT_EQ(f.open, 0);
    EXPECT_EQ(_fxe_file_read(&f, buf, 8, &n), FX_NOT_OPEN);
    EXPECT_EQ(m.sd.Read("F.BIN"), "he");
    // Appending (any other mode) and truncating (4).
    ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "F.BIN", 2), FX_SUCCESS);
    _fxe_file_write(&f, "!", 1);
    _fxe_file_close(&f);
    EXPECT_EQ(m.sd.Read("F.BIN"), "he!");
    ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "F.BIN", 4), FX_SUCCESS);
    _fxe_file_close(&f);
    EXPECT_EQ(m.sd.Read("F.BIN"), "");
    EXPECT_EQ(_fxe_file_open(&Cf_Media, &f, "NONE.BIN", 0), FX_NOT_FOUND);
}

TEST_F(FxApi, ADescriptorZeroNeverMarksAnOpenFile)
{
    m.sd.Write("F.TXT", "x");
    const int saved = dup(0);
    // With descriptor 0 closed, the next open would be given 0. A descriptor of 0 stands for "not
    // open" (close resets fd to 0), so the open must end up with another one.
    close(0);
    FX_FILE f {};
    ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "F.TXT", 0), FX_SUCCESS);
    EXPECT_NE(f.fd, 0);
    EXPECT_EQ(f.open, 1);
    _fxe_file_close(&f);
    dup2(saved, 0);
    close(saved);
}

TEST_F(FxApi, AShortWriteIsAnErrorAndTheFileIsNotReportedWritten)
{
    // The medium takes only the first 100 bytes: the write must fail, not report success.
    // Only the soft limit, lowered for the write alone: the test's own output (and the next
    // test of the same process) writes past 100 bytes.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    FX_FILE f {};
    ASSERT_EQ(_fxe_file_create(&Cf_Media, "BIG.BIN"), FX_SUCCESS);
    ASSERT_EQ(_fxe_file_open(&Cf_Media, &f, "BIG.BIN", 1), FX_SUCCESS);
    const std::string data(1000, 'd');
    // The limit is lowered only after the create and open, and restored right after the write, so
    // nothing else runs under it.
    rlimit lim {100, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const uint32_t written = _fxe_file_write(&f, data.data(), static_cast<uint32_t>(data.size()));
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(written, FX_ACCESS_ERROR);
    _fxe_file_close(&f);
    // The first 100 bytes do reach the file, yet the call still reports FX_ACCESS_ERROR rather
    // than success.
    EXPECT_EQ(m.sd.Read("BIG.BIN").size(), 100u);
}

TEST_F(FxApi, AnInputOutputErrorIsLeftToTheMediumsState)
{
    FX_FILE f {};
    // A write on this descriptor fails with an input/output error, which comes back as
    // FX_IO_ERROR. The record is left open, and its close still succeeds.
    f.fd = mediatest::HungUpTerminal();
    ASSERT_GT(f.fd, 0);
    f.open = 1;
    EXPECT_EQ(_fxe_file_write(&f, "row\r\n", 5), FX_IO_ERROR);
    EXPECT_EQ(_fxe_file_close(&f), FX_SUCCESS);
    f.fd = mediatest::HungUpTerminal(true);
    ASSERT_GT(f.fd, 0);
    f.open = 1;
    char b[4];
    uint32_t n = 0;
    EXPECT_EQ(_fxe_file_read(&f, b, sizeof b, &n), FX_IO_ERROR);
    _fxe_file_close(&f);
    // A close that fails still gives the descriptor up.
    f.fd = dup(1);
    f.open = 1;
    // The descriptor is already closed, so the close fails with FX_NOT_OPEN. It still clears open
    // and fd.
    close(f.fd);
    EXPECT_EQ(_fxe_file_close(&f), FX_NOT_OPEN);
    EXPECT_EQ(f.open, 0);
    EXPECT_EQ(f.fd, 0);
}

TEST_F(FxApi, ListingsGiveEveryEntryWithDotsAndEndWithNoMoreEntries)
{
    m.sd.Write("SUB/ONE.TXT", "1");
    m.sd.Write("SUB/TWO.CSV", "22");
    FX_LOCAL_PATH lp {};
    _fxe_directory_local_path_set(&Cf_Media, &lp, "A:\\SUB");
    std::set<std::string> names;
    char name[512];
    uint32_t attr = 0, size = 0, year = 0, month = 0;
    // The listing follows the current directory set just above. Outputs the caller does not want
    // may be null.
    uint32_t s = _fxe_directory_first_full_entry_find(&Cf_Media, name, &attr, &size, &year, &month, nullptr, nullptr,
                                                      nullptr, nullptr);
    for (; s == FX_SUCCESS; s = _fxe_directory_next_full_entry_find(&Cf_Media, name, &attr, &size, &year, &month,
                                                                     nullptr, nullptr, nullptr, nullptr)) {
        names.insert(name);
        if (std::string(name) == "TWO.CSV") {
            EXPECT_EQ(size, 2u);
            EXPECT_GE(year, 2000u);
            EXPECT_GE(month, 1u);
        }
        if (std::string(name) == ".") {
            EXPECT_EQ(attr & FX_DIRECTORY, FX_DIRECTORY);
        }
    }
    EXPECT_EQ(s, FX_NO_MORE_ENTRIES);
    EXPECT_EQ(names, (std::set<std::string> {".", "..", "ONE.TXT", "TWO.CSV"}));
    // A listing of a directory that is not there.
    _fxe_directory_local_path_set(&Cf_Media, &lp, "A:\\NONE");
    // A current directory that does not exist makes the first find answer FX_NOT_FOUND.
    EXPECT_EQ(_fxe_directory_first_full_entry_find(&Cf_Media, name, &attr, &size, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr),
              FX_NOT_FOUND);
}

// The power-fail save keeps spares of its files on the configuration drive: they are not stored
// files, and its listings leave them out (a name merely ending so elsewhere is listed).
TEST_F(FxApi, ConfigurationDriveListingsLeaveOutTheSavesSpares)
{
    ASSERT_EQ(Cf_Check(2), 3);
    // These files are written on the host, straight into the configuration volume's directory.
    for (const char* n : {"autoreg.dta", "autoreg.dta.spare", "saved.dat.spare"})
        std::ofstream(Host((std::string("/mnt/cfg/") + n).c_str())) << "x";
    m.sd.Write("KEEP.spare", "1");
    // Lists every name in dir by setting the record's current directory and reading entries until
    // one fails.
    auto list = [](FX_MEDIA& media, const char* dir) {
        FX_LOCAL_PATH lp {};
        _fxe_directory_local_path_set(&media, &lp, dir);
        std::set<std::string> names;
        char name[512];
        for (uint32_t s = _fxe_directory_first_full_entry_find(&media, name, nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr, nullptr);
             s == FX_SUCCESS; s = _fxe_directory_next_full_entry_find(&media, name, nullptr, nullptr, nullptr, nullptr,
                                                                      nullptr, nullptr, nullptr, nullptr))
            names.insert(name);
        return names;
    };
    EXPECT_EQ(list(Cf_Media3, "Z:\\"), (std::set<std::string> {".", "..", "autoreg.dta"}));
    EXPECT_TRUE(list(Cf_Media, "A:\\").count("KEEP.spare"));
}

TEST_F(FxApi, FreeSpaceComesFromTheBackgroundMeasurement)
{
    uint32_t free_kb = 0;
    // Drive 1 is the USB disk. Without a measurement, or with one that gives no answer, the call
    // reports FX_ACCESS_ERROR.
    Cf_Media2.drive = 1;
    m.usb.Insert();
    EXPECT_EQ(_fxe_media_space_available(&Cf_Media2, &free_kb), FX_ACCESS_ERROR) << "no measurement yet";
    // The answer is read from /dev/shm/read.dat, as the overwrites below show.
    ASSERT_TRUE(BackTskMeasure());
    EXPECT_EQ(_fxe_media_space_available(&Cf_Media2, &free_kb), FX_SUCCESS);
    EXPECT_GT(free_kb, 0u);
    EXPECT_EQ(Cf_Media2.space_known, 1u);
    EXPECT_GT(Cf_Media2.total_blocks, 0u);
    // A measurement whose total is 0 is no answer.
    const uint8_t zero[24] = {};
    std::FILE* f = std::fopen((m.root.path() + "/dev/shm/read.dat").c_str(), "wb");
    std::fwrite(zero, 1, sizeof zero, f);
    std::fclose(f);
    EXPECT_EQ(_fxe_media_space_available(&Cf_Media2, &free_kb), FX_ACCESS_ERROR);
    EXPECT_EQ(free_kb, 0u);
    // A short file, as a reader may meet one mid-rewrite, is no answer either.
    fs::resize_file(m.root.path() + "/dev/shm/read.dat", 14);
    EXPECT_EQ(_fxe_media_space_available(&Cf_Media2, &free_kb), FX_ACCESS_ERROR);
    // Once the disk is removed, FX_MEDIA_NOT_OPEN is answered whatever the measurement file holds.
    m.usb.Remove();
    EXPECT_EQ(_fxe_media_space_available(&Cf_Media2, &free_kb), FX_MEDIA_NOT_OPEN);
    // The configuration volume is measured directly.
    Cf_Media3.drive = 2;
    EXPECT_EQ(_fxe_media_space_available(&Cf_Media3, &free_kb), FX_SUCCESS);
    EXPECT_GT(free_kb, 0u);
}

TEST_F(FxApi, FormattingEmptiesTheMediumAndMountsItAgain)
{
    m.sd.Write("OLD.TXT", "old");
    // The second argument picks the drive. With no USB disk the answer is 0, the configuration
    // volume gives 2, and the card is formatted, remounted and reported as 3.
    EXPECT_EQ(Cf_Format(0, 1), 0) << "no USB disk";
    EXPECT_EQ(Cf_Format(0, 2), 2) << "the configuration volume is never formatted";
    EXPECT_EQ(Cf_Format(0, 0), 3);
    EXPECT_FALSE(m.sd.Exists("OLD.TXT"));
    EXPECT_EQ(MntDrive[0].mounted, 1);
    std::string log;
    // Reading up to a NUL character takes the whole log in a single string.
    std::getline(std::ifstream(m.root.path() + "/board.log"), log, '\0');
    EXPECT_NE(log.find("shell: mkfs.vfat -I /dev/mmcblk0p1 > /dev/shm/a"), std::string::npos);
    EXPECT_NE(log.find("shell: mount -o umask=002,gid=$(id -g ftp| awk '{print $1}') /dev/mmcblk0p1 /mnt/USB0"),
              std::string::npos);
}

}  // namespace
