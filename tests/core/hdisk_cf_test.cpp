// The drive-letter file API: name rules and patterns, status codes, listings, pattern delete and
// copy, directories made and removed, free space.
#include <cstring>
#include <set>
#include <string>

#include "core/hdisk_cf.h"
#include "core/media_test_util.h"

namespace {

namespace fs = std::filesystem;
using mediatest::MediaRoot;

// Each test gets a fresh MediaRoot: files written through m.sd appear under drive A, m.usb becomes
// drive B once inserted, and every CF_ call here passes drive 0.
class CfApi : public ::testing::Test {
protected:
    MediaRoot m;

    // Runs a whole listing on drive 0. It calls CF_GetFirst, then CF_GetNext for as long as the
    // status stays CF_OK, so a no-match or an error yields an empty set. Each name is rebuilt as
    // base, a dot only when ext is non-empty, then ext: base "NOEXT" with ext "" gives "NOEXT". A
    // set makes the order of entries irrelevant.
    std::set<std::string> List(const char* pattern)
    {
        std::set<std::string> got;
        CfDirEntry e {};
        for (int16_t s = CF_GetFirst(0, &e, pattern); s == CF_OK; s = CF_GetNext(0, &e))
            got.insert(std::string(e.base) + (e.ext[0] ? "." : "") + e.ext);
        return got;
    }
};

// Each FileX status in the table must decode to its code through CfDecode against Cf_Media.
// Several FileX values share one code, for example 1, 3, 26 and 34 all give 5.
TEST(CfStatus, FileXValuesAndMediumStatesDecode)
{
    struct {
        uint32_t fx;
        int16_t code;
    } const cases[] = {{0, 0},   {1, 5},   {3, 5},   {4, 66},  {5, 73},  {6, 77},  {7, 73},  {8, 92},
                       {9, -1},  {10, 92}, {11, 81}, {12, 86}, {13, 66}, {14, 66}, {15, 81}, {16, 92},
                       {17, 2},  {18, 86}, {25, 86}, {26, 5},  {34, 5},  {35, 92}, {36, 86}, {137, 86}};
    for (const auto& c : cases)
        EXPECT_EQ(CfDecode(&Cf_Media, c.fx), c.code) << c.fx;
    {
        ScratchRoot root;  // no medium: an I/O error is a missing medium
        // Board_Init runs after the scratch root exists, so the decode below sees a board that has
        // no medium. The braces end that root before the state table is checked.
        Board_Init();
        EXPECT_EQ(CfDecode(&Cf_Media, FX_IO_ERROR), CF_NO_MEDIUM);
    }
    struct {
        int state;
        int16_t code;
    } const states[] = {{0, 2}, {1, 4}, {2, 1}, {3, 0}, {82, 82}, {7, 0}};
    for (const auto& s : states)
        EXPECT_EQ(CfStateDecode(s.state), s.code) << s.state;
}

TEST_F(CfApi, AnIoErrorWithTheMediumPresentIsAMediumError)
{
    // This is the same FX_IO_ERROR as in the scratch-root case, but the fixture's MediaRoot has a
    // medium present, so it decodes differently.
    EXPECT_EQ(CfDecode(&Cf_Media, FX_IO_ERROR), CF_MEDIUM_ERROR);
}

// Base and ext come back upper-cased, while dir keeps its case and loses its trailing separator; a
// lone "\\" is kept as the dir. The first dot splits the name, so "a.b.c" gives A and B.C. "." and
// ".." are bases, a leading dot gives status 86, and the extension is cut to 14 characters
// ("VERYLONGEXTENSION" has 17).
TEST(CfNames, FileAndPathParse)
{
    struct {
        const char* name;
        int16_t status;
        const char *dir, *base, *ext;
    } const cases[] = {
        {"log.csv", 0, "", "LOG", "CSV"},
        {"A:\\DATA\\day1.csv", 0, "A:\\DATA", "DAY1", "CSV"},
        {"B:/logs/a.b.c", 0, "B:/logs", "A", "B.C"},
        {"\\FILE", 0, "\\", "FILE", ""},
        {"A:\\FILE", 0, "A:", "FILE", ""},
        {"A:\\DIR\\", 0, "A:\\DIR", "", ""},
        {".", 0, "", ".", ""},
        {"..", 0, "", "..", ""},
        {"A:\\X\\..", 0, "A:\\X", "..", ""},
        {".hidden", 86, "", "", ""},
        {"A:\\.profile", 86, "A:", "", ""},
        {"*.*", 0, "", "*", "*"},
        {"A:\\LOG\\*.CSV", 0, "A:\\LOG", "*", "CSV"},
        {"x.verylongextension", 0, "", "X", "VERYLONGEXTENS"},
    };
    for (const auto& c : cases) {
        // The sizes match the limits the cases show: a base of up to 255 characters and an ext of
        // up to 14, each with its terminator.
        char dir[512], base[256], ext[15];
        EXPECT_EQ(CF_PathParse(dir, base, ext, c.name), c.status) << c.name;
        if (c.status != 0)
            continue;
        EXPECT_STREQ(dir, c.dir) << c.name;
        EXPECT_STREQ(base, c.base) << c.name;
        EXPECT_STREQ(ext, c.ext) << c.name;
    }
    char dir[512], base[256], ext[15];
    EXPECT_EQ(CF_PathParse(dir, base, ext, nullptr), CF_BAD_NAME);
    const std::string long_base(300, 'b');
    // 300 characters still parse as CF_OK, but the base is cut to 255, which is the 256-byte
    // buffer less its terminator.
    ASSERT_EQ(CF_FileParse(base, ext, long_base.c_str()), CF_OK);
    EXPECT_EQ(std::strlen(base), 255u);
    EXPECT_STREQ(CfUpper("a:\\Mixed.Case"), "A:\\MIXED.CASE");
}

TEST(CfNames, PatternsMatchBaseAndExtensionApart)
{
    struct {
        const char *name, *pattern;
        int match;
    } const cases[] = {
        {"LOG", "*", 1},   {"LOG", "LOG", 1}, {"LOG", "log", 1},  {"LOG", "LO", 0},    {"LO", "LOG", 0},
        {"LOG", "L?G", 1}, {"LOG", "L*", 1},  {"LOG", "X*", 0},   {"LO", "LO?", 1},    {"", "", 1},
        {"CSV", "", 0},    {"", "*", 1},      {"DAY12", "DAY??", 1}, {"DAY1", "DAY??", 1}, {"DAY123", "DAY??", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CfPatternCmp(c.name, c.pattern, static_cast<int>(std::strlen(c.name))), c.match)
            << c.name << " ~ " << c.pattern;
}

TEST_F(CfApi, ListingsMatchPatternsAndKeepTheCurrentDirectory)
{
    // D.CSV under SUB makes SUB a directory entry of DATA.
    for (const char* f : {"DATA/A.CSV", "DATA/B.CSV", "DATA/C.TXT", "DATA/NOEXT", "DATA/SUB/D.CSV"})
        m.sd.Write(f, "x");
    EXPECT_EQ(List("A:\\DATA\\*.CSV"), (std::set<std::string> {"A.CSV", "B.CSV"}));
    // An empty pattern extension matches only an empty extension. That is why "*" lists NOEXT,
    // SUB, "." and "..", but none of the CSV or TXT files.
    EXPECT_EQ(List("A:\\DATA\\*"), (std::set<std::string> {"NOEXT", "SUB", ".", ".."}));
    EXPECT_EQ(List("A:\\DATA\\*.*"), (std::set<std::string> {".", "..", "A.CSV", "B.CSV", "C.TXT", "NOEXT", "SUB"}));
    EXPECT_EQ(List("A:\\DATA\\?.TXT"), (std::set<std::string> {"C.TXT"}));
    EXPECT_STREQ(Cf_Media.current, "") << "a finished listing puts the current directory back";
    CfDirEntry e {};
    // A single file name opens a listing that stays open. CF_GetDone then ends it, after which the
    // current directory must be empty again.
    ASSERT_EQ(CF_GetFirst(0, &e, "A:\\DATA\\A.CSV"), CF_OK);
    EXPECT_EQ(e.size, 1u);
    EXPECT_NE(e.date, 0);
    CF_GetDone(0, &e);
    EXPECT_STREQ(Cf_Media.current, "");
    // A missing match in an existing directory returns CF_EXISTS, while a missing directory
    // returns CF_NOT_FOUND.
    EXPECT_EQ(CF_GetFirst(0, &e, "A:\\DATA\\*.XLS"), CF_EXISTS) << "no match ends the listing";
    EXPECT_EQ(CF_GetFirst(0, &e, "A:\\NONE\\*.*"), CF_NOT_FOUND);
}

TEST_F(CfApi, OpenChecksNamesAndCreatesAnew)
{
    FX_FILE f {};
    // A trailing separator leaves an empty base, and a leading dot is refused; both give
    // CF_BAD_NAME.
    EXPECT_EQ(CF_Open(&f, "A:\\DIR\\", 0), CF_BAD_NAME);
    EXPECT_EQ(CF_Open(&f, ".hidden", 0), CF_BAD_NAME);
    // Climbing above the root with ".." is refused even in the create mode 0x02.
    EXPECT_EQ(CF_Open(&f, "A:\\..\\..\\X.TXT", 0x02), CF_BAD_NAME);
    EXPECT_EQ(CF_Open(&f, "NONE.TXT", 0), CF_NOT_FOUND);
    ASSERT_EQ(CF_Open(&f, "a:\\new.txt", 0x02), CF_OK);
    uint32_t written = 0;
    EXPECT_EQ(CF_Write(&f, "abc", 3, &written), CF_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(CF_Close(&f), CF_OK);
    EXPECT_EQ(m.sd.Read("NEW.TXT"), "abc") << "created under its upper-case name";
    ASSERT_EQ(CF_Open(&f, "NEW.TXT", 0x01), CF_OK);  // at the end
    CF_Write(&f, "d", 1, &written);
    uint32_t size = 0;
    CF_Size(&f, &size);
    EXPECT_EQ(size, 3u) << "the size at open";
    CF_Close(&f);
    // Reading after the reopen shows that the byte written in mode 0x01 landed after "abc".
    ASSERT_EQ(CF_Open(&f, "NEW.TXT", 0), CF_OK);
    char buf[8];
    uint32_t n = 0;
    EXPECT_EQ(CF_Read(&f, buf, sizeof buf, &n), CF_OK);
    EXPECT_EQ(std::string(buf, n), "abcd");
    EXPECT_EQ(CF_Read(&f, buf, sizeof buf, &n), CF_EOF);
    CF_Close(&f);
    // Mode 0x08 creates OWN.TXT, and the file ends up with owner-only permissions.
    ASSERT_EQ(CF_Open(&f, "OWN.TXT", 0x08), CF_OK);
    CF_Close(&f);
    EXPECT_EQ(fs::status(m.sd.Path("OWN.TXT")).permissions() & fs::perms::all, fs::perms::owner_all);
    // After the medium is removed, both an open and the drive status report CF_NO_MEDIUM.
    m.sd.Remove();
    EXPECT_EQ(CF_Open(&f, "NEW.TXT", 0), CF_NO_MEDIUM);
    EXPECT_EQ(CF_GetStatus(0), CF_NO_MEDIUM);
}

TEST_F(CfApi, DeleteByPatternReportsTheFirstFailure)
{
    fs::create_directories(m.sd.Path("DATA"));
    // A pattern that matches nothing gives CF_NOT_FOUND here, unlike a listing, which gives
    // CF_EXISTS.
    EXPECT_EQ(CF_DeleteFile(0, "A:\\DATA\\*.*"), CF_NOT_FOUND) << "nothing there";
    m.sd.Write("DATA/A.CSV", "a");
    m.sd.Write("DATA/B.CSV", "b");
    m.sd.Write("DATA/KEEP.TXT", "k");
    fs::create_directories(m.sd.Path("DATA/SUB"));
    EXPECT_EQ(CF_DeleteFile(0, "A:\\DATA\\*.CSV"), CF_OK);
    EXPECT_FALSE(m.sd.Exists("DATA/A.CSV"));
    EXPECT_TRUE(m.sd.Exists("DATA/KEEP.TXT"));
    // A file with the system attribute is not touched: the others go, the result says so.
    m.sd.Write("DATA/C.CSV", "c");
    m.sd.Write("DATA/SYS.CSV", "s");
    // The attribute is set through the FileX layer on Cf_Media with the drive-A path of the file.
    ASSERT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\DATA\\SYS.CSV", FX_SYSTEM), FX_SUCCESS);
    EXPECT_EQ(CF_DeleteFile(0, "A:\\DATA\\*.CSV"), CF_ACCESS);
    EXPECT_FALSE(m.sd.Exists("DATA/C.CSV"));
    EXPECT_TRUE(m.sd.Exists("DATA/SYS.CSV"));
    EXPECT_TRUE(m.sd.Exists("DATA/SUB")) << "directories are skipped";
    EXPECT_EQ(CF_DeleteFile(0, "A:\\DATA\\*.XLS"), CF_NOT_FOUND);
    // A plain name with no wildcard deletes just that file.
    EXPECT_EQ(CF_DeleteFile(0, "A:\\DATA\\KEEP.TXT"), CF_OK);
}

TEST_F(CfApi, CopyMakesItsDestinationAndReportsTheFirstFailure)
{
    fs::create_directories(m.sd.Path("DATA"));
    // When no source matches, the result is CF_NOT_FOUND before any destination is made.
    EXPECT_EQ(CF_CopyFile(0, "A:\\DATA\\*.*", "A:\\OUT"), CF_NOT_FOUND);
    m.usb.Insert();
    m.sd.Write("DATA/A.CSV", std::string(3000, 'a'));
    m.sd.Write("DATA/B.CSV", "b");
    // The copy goes from drive A to drive B. BACKUP does not exist beforehand and is created, and
    // the 3000-byte file must arrive whole.
    EXPECT_EQ(CF_CopyFile(0, "A:\\DATA\\*.CSV", "B:\\BACKUP"), CF_OK);
    EXPECT_EQ(m.usb.Read("BACKUP/A.CSV"), std::string(3000, 'a'));
    EXPECT_EQ(m.usb.Read("BACKUP/B.CSV"), "b");
    // A destination ending in a file name creates the missing ONE\TWO and gives the copy that
    // name.
    EXPECT_EQ(CF_CopyFile(0, "A:\\DATA\\B.CSV", "A:\\ONE\\TWO\\B2.CSV"), CF_OK);
    EXPECT_EQ(m.sd.Read("ONE/TWO/B2.CSV"), "b");
    EXPECT_EQ(CF_CopyFile(0, "A:\\DATA\\NONE.CSV", "A:\\X.CSV"), CF_NOT_FOUND);
    // One destination cannot be written: the copy of the other still happens, the failure is told.
    m.usb.Write("BACKUP2/B.CSV/BLOCK", "");
    EXPECT_EQ(CF_CopyFile(0, "A:\\DATA\\*.CSV", "B:\\BACKUP2"), CF_ACCESS);
    EXPECT_EQ(m.usb.Read("BACKUP2/A.CSV"), std::string(3000, 'a'));
}

TEST_F(CfApi, MakeDirCreatesTheWholePath)
{
    // Every missing level is created. Repeating the call gives CF_EXISTS, a lower-case name is
    // created upper-case, and a path without a drive goes to drive A.
    EXPECT_EQ(CF_MakeDir(0, "A:\\L1\\L2\\L3"), CF_OK);
    EXPECT_TRUE(fs::is_directory(m.sd.Path("L1/L2/L3")));
    EXPECT_EQ(CF_MakeDir(0, "A:\\L1\\L2\\L3"), CF_EXISTS);
    EXPECT_EQ(CF_MakeDir(0, "a:\\low"), CF_OK);
    EXPECT_TRUE(fs::is_directory(m.sd.Path("LOW")));
    EXPECT_EQ(CF_MakeDir(0, "\\T1\\T2"), CF_OK);
    EXPECT_TRUE(fs::is_directory(m.sd.Path("T1/T2")));
}

TEST_F(CfApi, RemoveDirRemovesTreesUpToSixteenLevels)
{
    std::string deep;
    // This builds "/D1/D2/…/D16".
    for (int i = 1; i <= 16; ++i)
        deep += "/D" + std::to_string(i);
    m.sd.Write("TREE" + deep + "/F.TXT", "f");
    m.sd.Write("TREE/A.TXT", "a");
    m.sd.Write("TREE/SUB/B.TXT", "b");
    // A.TXT is read-only, yet the later removal of TREE still succeeds.
    ASSERT_EQ(_fxe_file_attributes_set(&Cf_Media, "A:\\TREE\\A.TXT", FX_READ_ONLY), FX_SUCCESS);
    // TREE and sixteen levels below it: seventeen levels.
    EXPECT_EQ(CF_RemoveDir(0, "A:\\TREE"), CF_TOO_DEEP);
    EXPECT_TRUE(m.sd.Exists("TREE" + deep + "/F.TXT"));
    // Dropping D16 leaves TREE plus fifteen levels, sixteen in all, which is within the limit. The
    // next call also gives a name without a drive.
    fs::remove_all(m.sd.Path("TREE/D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12/D13/D14/D15/D16"));
    EXPECT_EQ(CF_RemoveDir(0, "TREE"), CF_OK);
    EXPECT_FALSE(m.sd.Exists("TREE"));
    m.sd.Write("R1.TXT", "r");
    m.sd.Write("RD/R2.TXT", "r");
    EXPECT_EQ(CF_RemoveDir(0, "\\"), CF_OK) << "the root is only emptied";
    EXPECT_TRUE(fs::is_empty(m.sd.Dir()));
    EXPECT_EQ(CF_RemoveDir(0, "A:\\NONE"), CF_NOT_FOUND);
}

TEST_F(CfApi, RenameStaysOnOneDrive)
{
    m.usb.Insert();
    m.sd.Write("OLD.TXT", "o");
    const char* other = "B:\\NEW.TXT";
    EXPECT_EQ(CF_RenameFile(0, "A:\\OLD.TXT", other), CF_BAD_NAME);
    EXPECT_EQ(CF_RenameFile(0, "A:\\OLD.TXT", "A:\\NEW.TXT"), CF_OK);
    EXPECT_EQ(m.sd.Read("NEW.TXT"), "o");
    m.sd.Write("OLD.TXT", "o2");
    EXPECT_EQ(CF_RenameFile(0, "A:\\OLD.TXT", "A:\\NEW.TXT"), CF_EXISTS);
    EXPECT_EQ(CF_RenameFile(0, "A:\\NONE.TXT", "A:\\N2.TXT"), CF_NOT_FOUND);
    // The stored current directory has '/' appended after the given name.
    EXPECT_EQ(CF_ChangeDir(0, "A:\\SUB"), CF_OK);
    EXPECT_STREQ(Cf_Media.current, "A:\\SUB/");
}

TEST_F(CfApi, FreeSpaceGivesTheTotalOfThePreviousQuery)
{
    ASSERT_TRUE(BackTskMeasure());
    // Total starts at 1, so the check below proves the call really wrote 0.
    uint32_t total = 1, free = 0;
    EXPECT_EQ(CF_GetFreeSpace(0, &total, &free), CF_OK);
    EXPECT_EQ(total, 0u) << "the first query of a drive knows no total yet";
    EXPECT_GT(free, 0u);
    EXPECT_EQ(CF_GetFreeSpace(0, &total, &free), CF_OK);
    EXPECT_GT(total, 0u);
    EXPECT_GE(total, free);
    EXPECT_EQ(CF_GetStatus(0), CF_OK);
    // Drive 1 has no medium because m.usb was never inserted, and formatting it fails the same
    // way.
    EXPECT_EQ(CF_GetStatus(1), CF_NO_MEDIUM);
    EXPECT_EQ(CF_FormatCard(1), CF_NO_MEDIUM);
}

}  // namespace
