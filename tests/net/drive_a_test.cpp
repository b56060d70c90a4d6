// Drive A: for the network servers: every name a peer gives resolves inside the drive or is
// refused, and files come and go below the board root's medium directory.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "net/drive_a.h"
#include "core/media_test_util.h"
#include "test_root.h"

namespace {

// Each case pairs a current directory and a peer's name with the drive path it must yield, or with
// nullptr when it must be refused.
TEST(DriveA, NamesResolveInsideTheDriveOrAreRefused)
{
    struct Case {
        const char* cwd;
        const char* name;
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"/", "index.htm", "/index.htm"},
        {"/web", "a.gif", "/web/a.gif"},
        {"/web", "/top.htm", "/top.htm"},
        {"/", "//x//y/", "/x/y"},
        {"/", "", "/"},
        {"/web", "../secret", nullptr},
        {"/", "a/../../b", nullptr},
        {"/", "./a", nullptr},
        {"/", "%2e%2e/etc/passwd", nullptr},
        {"/", "..\\cfg", nullptr},
        {"/", "C:/cfg", nullptr},
        {"/", "a\nb", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cwd) + " " + c.name);
        char out[DRIVEA_PATH_MAX];
        const bool ok = DriveA_Resolve(c.cwd, c.name, out, sizeof out);
        EXPECT_EQ(ok, c.want != nullptr);
        // On refusal the output must still be set, to an empty string.
        EXPECT_STREQ(out, c.want ? c.want : "");
    }
    char small[4];
    // "/long" needs six bytes with its terminator, more than the four-byte buffer holds, so
    // resolution must fail.
    EXPECT_FALSE(DriveA_Resolve("/", "long", small, sizeof small));
}

TEST(DriveA, FilesOfTheMedium)
{
    mediatest::MediaRoot media;
    DriveAFile f;
    const std::string medium = media.sd.Dir();
    // Nothing has been created on the medium yet, so opening must report not found.
    EXPECT_EQ(DriveA_Open("/a.txt", f), DRIVEA_NOT_FOUND);
    ASSERT_EQ(DriveA_Create("/a.txt", f), DRIVEA_SUCCESS);
    ASSERT_EQ(DriveA_Write(f, "hello", 5), DRIVEA_SUCCESS);
    DriveA_Close(f);
    ASSERT_EQ(DriveA_Open("/a.txt", f), DRIVEA_SUCCESS);
    EXPECT_EQ(f.size, 5u);
    // The buffer is zeroed and larger than the five bytes read, so it stays terminated for the
    // string comparison.
    char buf[8] = {};
    uint32_t n = 0;
    EXPECT_EQ(DriveA_Read(f, buf, sizeof buf, &n), DRIVEA_SUCCESS);
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "hello");
    DriveA_Close(f);
    EXPECT_EQ(DriveA_DirCreate("/d"), DRIVEA_SUCCESS);
    // A directory opened as a file is refused with its own status.
    EXPECT_EQ(DriveA_Open("/d", f), DRIVEA_NOT_A_FILE);
    EXPECT_EQ(DriveA_Rename("/a.txt", "/d/b.txt"), DRIVEA_SUCCESS);
    DriveAEntry e;
    ASSERT_EQ(DriveA_Info("/d/b.txt", e), DRIVEA_SUCCESS);
    EXPECT_EQ(e.size, 5u);
    DriveAList l;
    ASSERT_EQ(DriveA_ListStart("/d", l), DRIVEA_SUCCESS);
    ASSERT_EQ(DriveA_ListNext(l, e), DRIVEA_SUCCESS);
    EXPECT_STREQ(e.name, "b.txt");
    // The directory holds only the moved file, so a second step ends the listing.
    EXPECT_EQ(DriveA_ListNext(l, e), DRIVEA_END_OF_FILE);
    DriveA_ListEnd(l);
    EXPECT_EQ(DriveA_Delete("/d/b.txt"), DRIVEA_SUCCESS);
    // The file is deleted first, so the directory is empty when it goes.
    EXPECT_EQ(DriveA_DirDelete("/d"), DRIVEA_SUCCESS);
    // A link planted on the medium is not followed out of it.
    std::ofstream(media.root.path() + "/outside.txt") << "secret";
    // The link sits inside the medium directory but points at a file in the root outside it.
    std::filesystem::create_symlink(media.root.path() + "/outside.txt", medium + "/link.txt");
    EXPECT_NE(DriveA_Open("/link.txt", f), DRIVEA_SUCCESS);
    // A pulled card is no medium.
    media.sd.Remove();
    // Once the card is removed, every open reports a missing medium rather than a missing name.
    EXPECT_EQ(DriveA_Open("/d", f), DRIVEA_MEDIA_NOT_OPEN);
}

}  // namespace
