// Retained variables and the memory manager's files: the retain file's exact bytes, its removal,
// a signature or a length that does not fit, a file that cannot be written; blocks loaded,
// linked and freed, downloads in chunks, and the code an on-line change left behind; the
// register backup and clone carry the retained variables.
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "board/board.h"
#include "core/cfmgr.h"
#include "core/hdisk.h"
#include "core/system.h"
#include "core/util.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5mm.h"
#include "iec/vm/t5vm.h"
#include "iec/vm/t5vmwarm.h"
#include "iec_test_util.h"
#include "test_root.h"
#include <unistd.h>

using iectest::App;
using iectest::ReadFile;

namespace {

// Each Retain test builds an application from assembler-style text with App, sets variables, saves
// them with T5VMWarm_ShutDown or the register backup and clone hooks, then reads the bytes back or
// warm-loads them into a freshly built App. The routines under test get board paths such as RET,
// while checks on the disk go through Host, which maps them with Board_Path into the scratch root.
// The Memory fixture reuses that setup and opens a T5MemoryManager before each test. After each
// test it drops every link, then frees the pending change and closes, so a test may leave code
// linked.
constexpr const char* RET = "/mnt/cfg/t5.ret";

class Retain : public ::testing::Test {
protected:
    // Made for every test because the saves below write into /mnt/cfg; the case that needs a
    // missing directory uses /mnt/none instead.
    void SetUp() override { std::filesystem::create_directories(Host("/mnt/cfg")); }
    static std::string Host(const char* p) { return Board_Path(p); }
    ScratchRoot root;
};

// Only kept1 and kept2 are retained, so the file is 4 signature bytes plus 4 per retained DINT, 12
// in all; after sits past the pair so a load that wrote too far would show in it.
constexpr const char* TWO_DINTS = R"(
.app RET
.var DINT a @1
.var DINT b @2
.var DINT c @3
.var DINT d @4
.var DINT kept1 @5 = 5
.var DINT kept2 @6 = 6
.var DINT after @7
.retain kept1 kept2
.retainsig 0x12345678
.program main
    END
)";

TEST_F(Retain, TwoRetainedDintsMakeATwelveByteFile)
{
    App app(TWO_DINTS);
    ASSERT_EQ(app.Build(), 0);
    app.SetDint("kept1", -2);
    app.SetDint("kept2", 0x01020304);
    // The file holds the signature, then each retained DINT in the order of the .retain line, all
    // little-endian.
    T5VMWarm_ShutDown(app.db(), RET);
    const std::vector<uint8_t> file = ReadFile(Host(RET));
    ASSERT_EQ(file.size(), 12u);
    EXPECT_EQ(GetLe32(file.data()), 0x12345678u);
    // -2 as a 32-bit two's complement value reads back as 0xFFFFFFFE.
    EXPECT_EQ(GetLe32(file.data() + 4), 0xFFFFFFFEu);
    EXPECT_EQ(GetLe32(file.data() + 8), 0x01020304u);
    // Returns 1 here because the file and the code come from the same source, so signature and
    // length agree.
    EXPECT_EQ(T5VMWarm_CanLoad(app.Code(), RET), 1);

    // A warm start takes them back; variables that are not retained keep their initial values.
    App again(TWO_DINTS);
    ASSERT_EQ(again.Build(), 0);
    // Set before the load, so a value other than 9 afterwards would mean the load wrote past the
    // retained pair.
    again.SetDint("after", 9);
    EXPECT_EQ(T5VMWarm_Load(again.db(), RET), 0);
    EXPECT_EQ(again.Dint("kept1"), -2);
    EXPECT_EQ(again.Dint("kept2"), 0x01020304);
    EXPECT_EQ(again.Dint("after"), 9);
    // Nothing written beside the file while saving it.
    for (const auto& e : std::filesystem::directory_iterator(Host("/mnt/cfg")))
        EXPECT_EQ(e.path().filename(), "t5.ret");
}

TEST_F(Retain, AnApplicationWithoutRetainedVariablesRemovesTheFile)
{
    // Seeded with stale content so removal can be told apart from never writing.
    std::ofstream(Host(RET)) << "old";
    App app(".app NONE\n.var DINT a\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    T5VMWarm_ShutDown(app.db(), RET);
    EXPECT_FALSE(std::filesystem::exists(Host(RET)));
}

TEST_F(Retain, EverySliceInTheFilesOrderAndAStringWithItsWholeRecord)
{
    // .retainct 8 4 retains the 4 bytes at offset 8 of the 32-byte CT segment, which the test
    // fills with a marker.
    App app(R"(
.app ALL
.var BOOL flag = TRUE
.var INT word = 300
.var DINT dint = 70000
.var LINT big = 5
.var TIME t = T#2s
.var STRING(10) text = "abc"
.ctseg 32
.retain flag word dint big t text
.retainct 8 4
.retainsig 7
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    // Written after Build, so the file's last four bytes can only come from the CT segment.
    std::memcpy(T5_Seg(app.db(), T5SEG_CTSEG) + 8, "CTSG", 4);
    T5VMWarm_ShutDown(app.db(), RET);
    const std::vector<uint8_t> f = ReadFile(Host(RET));
    // signature, 8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING (10 + 3 bytes), complex-type.
    ASSERT_EQ(f.size(), 4u + 1 + 2 + 4 + 8 + 4 + 13 + 4);
    EXPECT_EQ(f[4], 1);
    EXPECT_EQ(GetLe16(&f[5]), 300);
    EXPECT_EQ(GetLe32(&f[7]), 70000u);
    // Only the low 32 bits of the LINT at offset 11 are checked; its eight bytes run to 18, so
    // TIME starts at 19.
    EXPECT_EQ(GetLe32(&f[11]), 5u);
    // T#2s is stored as 2000.
    EXPECT_EQ(GetLe32(&f[19]), 2000u);
    EXPECT_EQ(f[23], 10);  // maximum, length, the characters and those beyond them
    EXPECT_EQ(f[24], 3);
    // Characters start at 25, after the maximum and length bytes; the 10-character area ends at
    // 35, leaving the CT bytes at 36 to 39.
    EXPECT_EQ(std::string(f.begin() + 25, f.begin() + 28), "abc");
    EXPECT_EQ(std::string(f.end() - 4, f.end()), "CTSG");
}

TEST_F(Retain, AnotherSignatureOrAShortFileChangesNothing)
{
    App app(TWO_DINTS);
    ASSERT_EQ(app.Build(), 0);
    app.SetDint("kept1", 100);
    T5VMWarm_ShutDown(app.db(), RET);
    std::vector<uint8_t> file = ReadFile(Host(RET));

    App other(TWO_DINTS);
    ASSERT_EQ(other.Build(), 0);
    // Flipping one bit of the first byte makes the stored signature differ from the built code's.
    file[0] ^= 0x01;
    std::ofstream(Host(RET), std::ios::binary).write(reinterpret_cast<char*>(file.data()), 12);
    // Load reports the refused file with 1 and LoadFromFile with 0; either way kept1 keeps its
    // initial 5.
    EXPECT_EQ(T5VMWarm_Load(other.db(), RET), 1);
    EXPECT_EQ(T5VMWarm_LoadFromFile(other.db(), RET), 0);
    EXPECT_EQ(other.Dint("kept1"), 5);

    file[0] ^= 0x01;
    // The 10 bytes written keep a valid signature but are shorter than the 12 the layout needs.
    std::ofstream(Host(RET), std::ios::binary).write(reinterpret_cast<char*>(file.data()), 10);
    EXPECT_EQ(T5VMWarm_Load(other.db(), RET), 1);
    EXPECT_EQ(other.Dint("kept1"), 5);
    // A missing file and a null path are refused the same way.
    EXPECT_EQ(T5VMWarm_Load(other.db(), "/mnt/cfg/none.ret"), 1);
    EXPECT_EQ(T5VMWarm_Load(other.db(), nullptr), 1);
}

TEST_F(Retain, AFileThatCannotBeWrittenIsReported)
{
    App app(TWO_DINTS);
    ASSERT_EQ(app.Build(), 0);
    // GPIOPtr must point at mapped registers before HwReg(RTC_PERSIST3) is read or written below.
    GPIOPtr = Board_MapRegs(BOARD_PINCTRL_BASE, BOARD_PINCTRL_SIZE);
    ASSERT_NE(GPIOPtr, nullptr);
    // A directory in the file's place, and a path whose directory is missing: neither can be
    // replaced, whoever the process is.
    std::filesystem::create_directories(Host(RET));
    for (const char* path : {RET, "/mnt/none/t5.ret"}) {
        // Cleared first, so the flag seen afterwards can only come from this failed save.
        HwReg(RTC_PERSIST3) = 0;
        testing::internal::CaptureStdout();
        T5VMWarm_ShutDown(app.db(), path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Retained variables not saved"), std::string::npos) << path;
        EXPECT_EQ(HwReg(RTC_PERSIST3) & PS_IEC_RETAIN, PS_IEC_RETAIN) << path;
        // SaveToFile reports failure with 0 and success with 1.
        EXPECT_EQ(T5VMWarm_SaveToFile(app.db(), path), 0) << path;
    }
    // The failed saves must not remove the directory in the file's place.
    EXPECT_TRUE(std::filesystem::is_directory(Host(RET)));

    app.SetDint("kept1", 77);
    // A writable path in the same directory shows the failures above came from the paths, not the
    // application.
    EXPECT_EQ(T5VMWarm_SaveToFile(app.db(), "/mnt/cfg/T5_BKP.RET"), 1);
    App back(TWO_DINTS);
    ASSERT_EQ(back.Build(), 0);
    EXPECT_EQ(T5VMWarm_LoadFromFile(back.db(), "/mnt/cfg/T5_BKP.RET"), 1);
    EXPECT_EQ(back.Dint("kept1"), 77);
}

TEST_F(Retain, TheRegisterBackupStoresAndLoadsTheRetainedVariables)
{
    const char* BKP = "/mnt/cfg/T5_BKP.RET";
    App app(TWO_DINTS);
    ASSERT_EQ(app.Build(), 0);
    // Clears the global pDB on every exit from the test, including a failed ASSERT.
    struct Unload {
        ~Unload() { pDB = nullptr; }
    } unload;
    t5_reg_store_backup();  // no application: no file
    EXPECT_FALSE(std::filesystem::exists(Host(BKP)));
    // The backup hooks read the application through the global pDB, not through app.
    pDB = app.db();
    app.SetDint("kept1", 41);
    app.SetDint("kept2", 42);
    t5_reg_store_backup();
    const std::vector<uint8_t> backup = ReadFile(Host(BKP));
    ASSERT_EQ(backup.size(), 12u);
    // kept1 follows the four signature bytes.
    EXPECT_EQ(GetLe32(backup.data() + 4), 41u);

    app.SetDint("kept1", 0);
    app.SetDint("kept2", 0);
    // A stale retain file that the load must replace with the backup bytes.
    std::ofstream(Host(RET)) << "old";
    t5_reg_load_backup();
    EXPECT_EQ(app.Dint("kept1"), 41);
    EXPECT_EQ(app.Dint("kept2"), 42);
    // The load restores the variables and also copies the backup over t5.ret.
    EXPECT_EQ(ReadFile(Host(RET)), backup);

    // Without an application the backup still becomes the runtime's retain file; without a
    // backup the retain file stays as it was.
    pDB = nullptr;
    std::filesystem::remove(Host(RET));
    t5_reg_load_backup();
    EXPECT_EQ(ReadFile(Host(RET)), backup);
    std::filesystem::remove(Host(BKP));
    std::ofstream(Host(RET)) << "old";
    t5_reg_load_backup();
    // 3 bytes is the "old" seed, so the retain file was left untouched.
    EXPECT_EQ(ReadFile(Host(RET)).size(), 3u);
    for (const auto& e : std::filesystem::directory_iterator(Host("/mnt/cfg")))
        EXPECT_EQ(e.path().filename(), "t5.ret");
}

TEST_F(Retain, ARegisterCloneCarriesTheRetainedVariables)
{
    App app(TWO_DINTS);
    ASSERT_EQ(app.Build(), 0);
    // Restores both globals set below on every exit, so later tests run without an application.
    struct Unload {
        ~Unload()
        {
            pDB = nullptr;
            ValtrixRuntime = 0;
        }
    } unload;
    // The clone's retained image is read back from /mnt/USB0, so the directory must exist before
    // MakeDat runs.
    std::filesystem::create_directories(Host("/mnt/USB0"));
    pDB = app.db();
    ValtrixRuntime = 1;
    app.SetDint("kept1", 31);
    // The retained variables go first, whether or not the card then takes the register image.
    MakeDat("A:\\CLONE.DAT");
    const std::vector<uint8_t> clone = ReadFile(Host("/mnt/USB0/PIECclone.dat"));
    ASSERT_EQ(clone.size(), 12u);
    EXPECT_EQ(GetLe32(clone.data() + 4), 31u);
    app.SetDint("kept1", 0);
    // LoadDat restores kept1 and writes the clone bytes over t5.ret.
    LoadDat("A:\\CLONE.DAT");
    EXPECT_EQ(app.Dint("kept1"), 31);
    EXPECT_EQ(ReadFile(Host(RET)), clone);
}

TEST_F(Retain, AChangedRetainLayoutRefusesTheHotBuild)
{
    App app(TWO_DINTS);
    ASSERT_EQ(app.Build(), 0);
    std::string other = TWO_DINTS;
    // Length 10 covers "0x12345678", so only the last digit of the signature changes.
    other.replace(other.find("0x12345678"), 10, "0x12345679");
    App changed(other);
    // The pointer check and the hot-start check refuse with the same code, 28.
    EXPECT_EQ(T5VMWarm_CanUpdatePointers(changed.Code(), app.db()), 28);
    EXPECT_EQ(T5VM_CanHOTStart(changed.Code(), app.db()), 28);
    App same(TWO_DINTS);
    // An identical layout updates the pointers without error.
    EXPECT_EQ(T5VMWarm_UpdatePointers(same.Code(), app.db()), 0);
}

// --- the memory manager ---

class Memory : public Retain {
protected:
    void SetUp() override
    {
        Retain::SetUp();
        T5MM_Open(&mm_, "");
    }
    void TearDown() override
    {
        // LinkCode counts links and a test may leave several, so unlinking repeats until
        // T5MEM_LINKED clears.
        while (mm_.code.flags & T5MEM_LINKED)
            T5MM_UnlinkCode(&mm_);
        T5MM_FreeChange(&mm_);
        T5MM_Close(&mm_);
    }
    static void Write(const char* p, const std::string& text)
    {
        std::ofstream(Board_Path(p), std::ios::binary) << text;
    }
    T5MemoryManager mm_;
};

TEST_F(Memory, BlocksLoadLinkAndFreeByTheirRules)
{
    // 4097 bytes with a distinct last byte at index 4096, so a load that stopped at 4096 bytes
    // would lose the 'z'.
    std::string code(4097, 'c');
    code[4096] = 'z';
    Write("/mnt/cfg/t5.cod", code);
    // Nothing is loaded yet, so linking gives null.
    EXPECT_EQ(T5MM_LinkCode(&mm_), nullptr);
    ASSERT_EQ(T5MM_LoadCode(&mm_), 0);
    EXPECT_EQ(mm_.code.size, 4097u);
    EXPECT_EQ(T5MM_LoadCode(&mm_), 1);  // already held
    auto* data = static_cast<uint8_t*>(T5MM_LinkCode(&mm_));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[4096], 'z');
    // A second link returns the same buffer and raises links to 2.
    EXPECT_EQ(T5MM_LinkCode(&mm_), data);
    EXPECT_EQ(mm_.code.links, 2);
    // Freeing is refused with 1 while any link remains.
    EXPECT_EQ(T5MM_FreeCode(&mm_), 1);
    EXPECT_EQ(T5MM_UnlinkCode(&mm_), 0);
    EXPECT_EQ(T5MM_FreeCode(&mm_), 1);
    EXPECT_EQ(T5MM_UnlinkCode(&mm_), 0);
    EXPECT_EQ(mm_.code.linked, nullptr);
    // Once the last link is gone a further unlink fails, and the free succeeds and clears the
    // flags.
    EXPECT_EQ(T5MM_UnlinkCode(&mm_), 1);
    EXPECT_EQ(T5MM_FreeCode(&mm_), 0);
    EXPECT_EQ(mm_.code.flags, 0);
    EXPECT_EQ(mm_.code.kind, T5MM_CODE);

    Write("/mnt/cfg/t5.cod", "");
    EXPECT_EQ(T5MM_LoadCode(&mm_), 1);  // an empty file loads nothing
    EXPECT_EQ(T5MM_LoadVMDB(&mm_), 1);  // no "t5.hot"
    // Gives a 64-byte database image without any file; SaveVMDB then writes it to t5.hot under
    // T5File_HostPath.
    ASSERT_EQ(T5MM_AllocRawVMDB(&mm_, 64), 0);
    std::memset(mm_.db.data, 0xAB, 64);
    EXPECT_EQ(T5MM_SaveVMDB(&mm_), 0);
    EXPECT_EQ(ReadFile(T5File_HostPath("t5.hot")), std::vector<uint8_t>(64, 0xAB));
    EXPECT_EQ(T5MM_FreeVMDB(&mm_), 0);
}

TEST_F(Memory, DownloadsGoToTheFilesInChunks)
{
    // Only the chunk's data pointer is kept, so one and two must outlive a and b.
    auto info = [](const std::string& chunk) {
        return T5CSLoadInfo{T5MM_CODE, static_cast<uint32_t>(chunk.size()), "app",
                            reinterpret_cast<const uint8_t*>(chunk.data())};
    };
    const std::string one = "first", two = "second";
    const T5CSLoadInfo a = info(one), b = info(two);
    Write("/mnt/cfg/t5.cod", "old");
    // LOADSTART writes no data, so an ENDLOAD right after it has nothing to finish and fails.
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5CSRQ_LOADSTART, &a), 0);
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5CSRQ_ENDLOAD, &a), 1);  // nothing written yet
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5CSRQ_LOAD, &a), 0);
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5CSRQ_LOAD, &b), 0);
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5CSRQ_ENDLOAD, &b), 0);
    // An unknown request code is refused.
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, 9, &b), 1);
    const std::vector<uint8_t> got = ReadFile(Board_Path("/mnt/cfg/t5.cod"));
    // The two LOAD chunks are appended in order and the three old bytes are gone.
    EXPECT_EQ(std::string(got.begin(), got.end()), "firstsecond");

    // The code in memory refuses a download; the file stays as it was.
    ASSERT_EQ(T5MM_LoadCode(&mm_), 0);
    EXPECT_EQ(T5MM_WriteCodeRequest(&mm_, T5CSRQ_LOADSTART, &a), 1);
    // 11 is the 5 plus 6 bytes of the earlier download.
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.cod")).size(), 11u);
    // A change goes to its own file.
    EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5CSRQ_LOADSTART, &a), 0);
    EXPECT_EQ(T5MM_WriteChangeRequest(&mm_, T5CSRQ_LOAD, &b), 0);
    // 6 bytes: only the LOAD chunk "second" reached the change file, since LOADSTART carried none.
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.upd")).size(), 6u);
}

TEST_F(Memory, AChangeBecomesTheCodeAndIsSavedAtStop)
{
    Write("/mnt/cfg/t5.cod", "old code");
    Write("/mnt/cfg/t5.upd", "new code!");
    ASSERT_EQ(T5MM_LoadCode(&mm_), 0);
    T5MM_LinkCode(&mm_);
    EXPECT_EQ(T5MM_SaveChange(&mm_), 0);  // no change: nothing written
    EXPECT_EQ(ReadFile(Board_Path("/mnt/cfg/t5.cod")).size(), 8u);
    EXPECT_EQ(T5MM_RegisterChange(&mm_), 1);  // nothing loaded to register
    ASSERT_EQ(T5MM_LoadChange(&mm_), 0);
    EXPECT_EQ(T5MM_RegisterChange(&mm_), 1);  // the code is linked
    T5MM_UnlinkCode(&mm_);
    // With the code unlinked the change takes its place: kind stays CODE, changed is set, size
    // becomes 9 from t5.upd and the change block is emptied.
    ASSERT_EQ(T5MM_RegisterChange(&mm_), 0);
    EXPECT_EQ(mm_.code.kind, T5MM_CODE);
    EXPECT_EQ(mm_.code.changed, 1);
    EXPECT_EQ(mm_.code.size, 9u);
    EXPECT_EQ(mm_.change.flags, 0);
    EXPECT_EQ(mm_.change.kind, T5MM_CHANGE);
    // This time changed is set, so the new code is written to t5.cod.
    EXPECT_EQ(T5MM_SaveChange(&mm_), 0);
    const std::vector<uint8_t> saved = ReadFile(Board_Path("/mnt/cfg/t5.cod"));
    EXPECT_EQ(std::string(saved.begin(), saved.end()), "new code!");
}

// A saved block replaces its file whole: a reader of the old file (and a power cut in the middle)
// finds the old content or the new one, never a mix or a cut file.
TEST_F(Memory, ASavedBlockReplacesItsFileWhole)
{
    struct Case {
        const char* what;
        const char* file;
        int (*save)(T5MemoryManager*);
    };
    const Case cases[] = {
        {"code after an on-line change", "/mnt/cfg/t5.cod", T5MM_SaveChange},
        {"database image", "t5.hot", T5MM_SaveVMDB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = T5File_HostPath(c.file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << "old content";
        // If a save rewrote the file in place, reading through this descriptor would show the new
        // bytes instead of the old.
        const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        if (c.save == T5MM_SaveChange) {
            Write("/mnt/cfg/t5.upd", "new code!");
            ASSERT_EQ(T5MM_LoadChange(&mm_), 0);
            ASSERT_EQ(T5MM_RegisterChange(&mm_), 0);
        } else {
            ASSERT_EQ(T5MM_AllocRawVMDB(&mm_, 9), 0);
            std::memcpy(mm_.db.data, "new image", 9);
        }
        EXPECT_EQ(c.save(&mm_), 0);
        char old[32] = {};
        // pread from offset 0 asks for up to 32 bytes; 11 is the length of "old content".
        EXPECT_EQ(pread(reader, old, sizeof old, 0), 11);
        EXPECT_STREQ(old, "old content") << "the old file was written over";
        close(reader);
        const std::vector<uint8_t> now = ReadFile(path);
        EXPECT_EQ(std::string(now.begin(), now.end()), c.save == T5MM_SaveChange ? "new code!" : "new image");
        // No .tmp file may be left beside the replaced file.
        for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

}  // namespace
