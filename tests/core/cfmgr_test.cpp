// The removable-media request manager: control blocks served in turn, every opcode with its
// status codes, medium supervision with the safe-removal handshake, listings and date codes.
#include <cstring>
#include <functional>
#include <string>

#include "core/cfmgr.h"
#include "core/media_test_util.h"
#include "core/plc_regs.h"
#include "core/timer.h"
#include "core/util.h"
#include "net/enet.h"
#include "web/tarvi_comm_dispatcher.h"

namespace {

using mediatest::H;
using mediatest::MediaRoot;
using mediatest::Serve;

// Each test gets a fresh MediaRoot, whose sd member is drive A: with Write, Read, Exists, Remove
// and Insert, and a freshly started manager. TearDown calls Board_SetClock(nullptr) because
// several tests install FakeClock::Now and the next test must not inherit it.
class Manager : public ::testing::Test {
protected:
    MediaRoot m;
    void SetUp() override { mediatest::StartManager(); }
    void TearDown() override { Board_SetClock(nullptr); }
    // Indexes the global tCFCB table directly with no bounds check, so i must be a valid block;
    // these tests use 1 to 8.
    CFCB* Block(int i) { return &tCFCB[i]; }
};

TEST_F(Manager, BlocksAreServedOneAtATimeInTurn)
{
    // On an idle manager the first loaded block goes straight to SENT; blocks loaded while one is
    // SENT only reach QUEUED.
    ASSERT_EQ(CFM_LoadReq(Block(2), 0, CFM_STATUS, 0, 0), 1);
    EXPECT_EQ(Block(2)->state, CFCB_SENT);
    ASSERT_EQ(CFM_LoadReq(Block(1), 0, CFM_STATUS, 0, 0), 1);
    ASSERT_EQ(CFM_LoadReq(Block(5), 0, CFM_STATUS, 0, 0), 1);
    EXPECT_EQ(Block(1)->state, CFCB_QUEUED);
    EXPECT_EQ(Block(5)->state, CFCB_QUEUED);
    CFM_TheLoop(0);
    int32_t result = -1;
    // PollReq returns 4 once the answer is there and hands over the result, which also returns the
    // block to IDLE; it returns 2 while the block is still queued or in flight.
    EXPECT_EQ(CFM_PollReq(Block(2), &result), 4);
    EXPECT_EQ(result, CF_OK);
    EXPECT_EQ(Block(2)->state, CFCB_IDLE);
    // The search starts after the block that just finished: 5 before 1.
    EXPECT_EQ(Block(5)->state, CFCB_SENT);
    EXPECT_EQ(Block(1)->state, CFCB_QUEUED);
    EXPECT_EQ(CFM_PollReq(Block(1), &result), 2);
    // Serve drives a block to its answer, and finishing 5 promotes 1, the only block still queued.
    // Once every block has been read back, CFM_IsAllHalted reports 1.
    EXPECT_EQ(Serve(Block(5)), CF_OK);
    EXPECT_EQ(Block(1)->state, CFCB_SENT);
    EXPECT_EQ(Serve(Block(1)), CF_OK);
    EXPECT_EQ(CFM_IsAllHalted(), 1);
}

// A block that is not IDLE is refused with 0 and a "Bad State on" message, and the first request's
// opcode and drive stay in the block untouched.
TEST_F(Manager, ABlockInUseIsNotLoadedAgain)
{
    ASSERT_EQ(CFM_LoadReq(Block(3), 0, CFM_STATUS, 0, 0), 1);
    // Capture has to start before the refused call so that its printed message is caught.
    testing::internal::CaptureStdout();
    EXPECT_EQ(CFM_LoadReq(Block(3), 1, CFM_FREE_SPACE, 0, 0), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Bad State on"), std::string::npos);
    EXPECT_EQ(Block(3)->opcode, CFM_STATUS);
    EXPECT_EQ(Block(3)->drive, 0);
    EXPECT_EQ(Serve(Block(3)), CF_OK);
}

// Cancelling a SENT block marks it CANCELLED, and the server's later answer is thrown away: the
// poll gives CFM_LOST instead of CF_OK. A FAILED block polls as lost too. Cancelling an IDLE block
// changes nothing, and IsBlkReady on a DONE block returns 1 and resets it to IDLE.
TEST_F(Manager, CancelledAndLostRequestsAnswer97)
{
    ASSERT_EQ(CFM_LoadReq(Block(4), 0, CFM_STATUS, 0, 0), 1);
    CFM_CancelReq(Block(4));
    EXPECT_EQ(Block(4)->state, CFCB_CANCELLED);
    EXPECT_EQ(CFM_IsBlkReady(Block(4)), 0);
    CFM_TheLoop(0);
    int32_t result = 0;
    EXPECT_EQ(CFM_PollReq(Block(4), &result), 4);
    EXPECT_EQ(result, CFM_LOST) << "the response is discarded";
    EXPECT_EQ(Block(4)->state, CFCB_IDLE);
    Block(6)->state = CFCB_FAILED;
    EXPECT_EQ(CFM_PollReq(Block(6), &result), 4);
    EXPECT_EQ(result, CFM_LOST);
    EXPECT_EQ(Block(6)->state, CFCB_IDLE);
    CFM_CancelReq(Block(7));
    EXPECT_EQ(Block(7)->state, CFCB_IDLE);
    Block(8)->state = CFCB_DONE;
    EXPECT_EQ(CFM_IsBlkReady(Block(8)), 1);
    EXPECT_EQ(Block(8)->state, CFCB_IDLE);
}

TEST_F(Manager, EveryOpcodeAnswersItsStatus)
{
    // The drive holds IN.TXT and DIR/A.CSV before the first request. The ASSERT stops the test if
    // the drive cannot be measured, because every later case depends on it.
    m.sd.Write("IN.TXT", "0123456789");
    m.sd.Write("DIR/A.CSV", "a");
    ASSERT_TRUE(BackTskMeasure());
    // Static storage keeps each object at one address for the whole table. The H() handle taken in
    // one case, such as the open file or the shared buffer, therefore still names the same object
    // in later cases.
    static FX_FILE file;
    static char name[] = "A:\\IN.TXT", none[] = "A:\\NONE.TXT", out[] = "A:\\OUT.TXT", bad[] = "A:\\..\\X",
                dir[] = "A:\\NEW\\SUB", copy[] = "A:\\COPY.TXT", pattern[] = "A:\\DIR\\*.CSV", nomatch[] = "A:\\DIR\\*.X",
                sub[] = "A:\\DIR";
    static uint8_t buffer[16];
    // Record sizes follow the words each opcode reads. Open takes file, name and mode; read and
    // write take file, buffer, length and a count that is written back; list takes a result word,
    // a pattern and a flag.
    static uint32_t open_rec[3], read_rec[4], write_rec[4], close_rec[1], pair[2], one[1], list_rec[3], count;
    static uint32_t total, free_kb;
    // rec copies the words into the record and returns an area of exactly 4 bytes per word, so
    // three words give a 12-byte area.
    auto rec = [](uint32_t* r, std::initializer_list<uint32_t> words) {
        std::copy(words.begin(), words.end(), r);
        return CF_Area(r, static_cast<uint32_t>(4 * words.size()));
    };
    // arg1 and arg2 are functions, so each record is built just before its own case is loaded.
    // Building them when the table is made would let later cases overwrite shared records such as
    // open_rec and pair first.
    struct Case {
        const char* what;
        int32_t drive, opcode;
        std::function<uint32_t()> arg1;
        std::function<uint32_t()> arg2;
        int32_t want;
    };
    // A zero argument means no record. For OPEN and FW_DIR that is answered with CF_BAD_NAME.
    auto none_arg = [] { return 0u; };
    // The cases run in order and share state. Mode 2 creates OUT.TXT, which is written and then
    // renamed to OUT2.TXT, so the second rename finds it taken and gets CF_EXISTS. COPY.TXT is
    // deleted twice, the second time as missing. A length of 17 exceeds the 16-byte buffer. Opcode
    // 30 is unknown.
    const Case cases[] = {
        {"open", 0, CFM_OPEN, [&] { return rec(open_rec, {H(file), H(name), 0}); }, none_arg, CF_OK},
        {"read", 0, CFM_READ, [&] { return rec(read_rec, {H(file), H(buffer), 4, H(count)}); }, none_arg, CF_OK},
        {"close", 0, CFM_CLOSE, [&] { return rec(close_rec, {H(file)}); }, none_arg, CF_OK},
        {"open missing", 0, CFM_OPEN, [&] { return rec(open_rec, {H(file), H(none), 0}); }, none_arg, CF_NOT_FOUND},
        {"open outside the drive", 0, CFM_OPEN, [&] { return rec(open_rec, {H(file), H(bad), 2}); }, none_arg, CF_BAD_NAME},
        {"open without a record", 0, CFM_OPEN, none_arg, none_arg, CF_BAD_NAME},
        {"create", 0, CFM_OPEN, [&] { return rec(open_rec, {H(file), H(out), 2}); }, none_arg, CF_OK},
        {"write", 0, CFM_WRITE, [&] { return rec(write_rec, {H(file), H(buffer), 4, H(count)}); }, none_arg, CF_OK},
        {"write past its buffer", 0, CFM_WRITE, [&] { return rec(write_rec, {H(file), H(buffer), 17, H(count)}); },
         none_arg, CF_BAD_NAME},
        {"close out", 0, CFM_CLOSE, [&] { return rec(close_rec, {H(file)}); }, none_arg, CF_OK},
        {"rename", 0, CFM_RENAME, [&] { return rec(pair, {H(out), CF_Area("A:\\OUT2.TXT", 12)}); }, none_arg, CF_OK},
        {"rename onto existing", 0, CFM_RENAME, [&] { return rec(pair, {H(name), CF_Area("A:\\OUT2.TXT", 12)}); },
         none_arg, CF_EXISTS},
        {"copy", 0, CFM_COPY, [&] { return rec(pair, {H(name), H(copy)}); }, none_arg, CF_OK},
        {"copy missing", 0, CFM_COPY, [&] { return rec(pair, {H(none), H(copy)}); }, none_arg, CF_NOT_FOUND},
        {"delete", 0, CFM_DELETE, [&] { return rec(one, {H(copy)}); }, none_arg, CF_OK},
        {"delete missing", 0, CFM_DELETE, [&] { return rec(one, {H(copy)}); }, none_arg, CF_NOT_FOUND},
        {"make directory", 0, CFM_MKDIR, [&] { return H(dir); }, none_arg, CF_OK},
        {"make it again", 0, CFM_MKDIR, [&] { return H(dir); }, none_arg, CF_EXISTS},
        {"remove directory", 0, CFM_RMDIR, [&] { return CF_Area("A:\\NEW", 7); }, none_arg, CF_OK},
        {"change directory", 0, CFM_CHDIR, [&] { return H(sub); }, none_arg, CF_OK},
        {"change back", 0, CFM_CHDIR, [&] { return CF_Area("\\", 2); }, none_arg, CF_OK},
        {"list", 0, CFM_LIST, [&] { return rec(list_rec, {0, H(pattern), 0}); }, none_arg, CF_OK},
        {"delete listed", 0, CFM_DELETE_LISTED, none_arg, none_arg, CF_OK},
        {"list no match", 0, CFM_LIST, [&] { return rec(list_rec, {0, H(nomatch), 0}); }, none_arg, CFM_NO_MATCH},
        {"list no medium", 1, CFM_LIST, [&] { return rec(list_rec, {0, CF_Area("B:\\*.*", 7), 0}); }, none_arg,
         CF_NO_MEDIUM},
        {"status", 0, CFM_STATUS, none_arg, none_arg, CF_OK},
        {"status of B:", 1, CFM_STATUS, none_arg, none_arg, CF_NO_MEDIUM},
        {"free space", 0, CFM_FREE_SPACE, [&] { return H(total); }, [&] { return H(free_kb); }, CF_OK},
        {"free space of B:", 1, CFM_FREE_SPACE, [&] { return H(total); }, [&] { return H(free_kb); }, CF_NO_MEDIUM},
        {"format B:", 1, CFM_FORMAT, none_arg, none_arg, CF_NO_MEDIUM},
        {"program information without a name", 0, CFM_PGM_VALIDATE, none_arg, none_arg, CF_BAD_NAME},
        {"release", 0, CFM_PGM_RELEASE, none_arg, none_arg, CF_OK},
        {"firmware directory without a record", 0, CFM_FW_DIR, none_arg, none_arg, CF_BAD_NAME},
        {"21", 0, 21, none_arg, none_arg, CF_OK},
        {"22", 0, 22, none_arg, none_arg, CF_OK},
        {"25", 0, 25, none_arg, none_arg, CF_OK},
        {"26", 0, 26, none_arg, none_arg, CF_OK},
        {"unknown", 0, 30, none_arg, none_arg, CF_BAD_NAME},
    };
    for (const Case& c : cases) {
        // Block 3 is reused for every case, which only works because Serve leaves it IDLE each
        // time.
        ASSERT_EQ(CFM_LoadReq(Block(3), c.drive, c.opcode, c.arg1(), c.arg2()), 1) << c.what;
        EXPECT_EQ(Serve(Block(3)), c.want) << c.what;
        // The read case must have filled count with 4 and the buffer with the file's first four
        // bytes.
        if (std::string(c.what) == "read") {
            EXPECT_EQ(count, 4u);
            EXPECT_EQ(std::memcmp(buffer, "0123", 4), 0);
        }
        // list_rec[0] is the number of matches, and DIR\*.CSV matches only A.CSV.
        if (std::string(c.what) == "list") {
            EXPECT_EQ(list_rec[0], 1u);
        }
        if (std::string(c.what) == "free space") {
            EXPECT_GT(free_kb, 0u);
        }
    }
    // The write case wrote the buffer's four bytes, still "0123" from the read, so the renamed
    // file holds exactly those. DIR/A.CSV was removed by DELETE_LISTED acting on the earlier
    // listing, and NEW by RMDIR.
    EXPECT_EQ(m.sd.Read("OUT2.TXT"), "0123");
    EXPECT_FALSE(m.sd.Exists("DIR/A.CSV")) << "deleted by opcode 11";
    EXPECT_FALSE(m.sd.Exists("NEW"));
}

TEST_F(Manager, PauseAnswersFourHundredTicksLater)
{
    // With the fake clock installed, FPGA_GetFrt and one TimerISR set the starting time base
    // before the request is loaded.
    Board_SetClock(FakeClock::Now);
    FPGA_GetFrt();
    TimerISR();
    ASSERT_EQ(CFM_LoadReq(Block(3), 0, CFM_PAUSE, 0, 0), 1);
    CFM_TheLoop(0);  // taken by the server; no wait inside it
    int32_t result = -1;
    // Three 1000 ms steps still poll as 2 (pending); only the fourth step, at 4000 ms, completes
    // the pause.
    for (int i = 0; i < 3; ++i) {
        FakeClock::AdvanceMs(1000);
        TimerISR();
        CFM_TheLoop(0);
        EXPECT_EQ(CFM_PollReq(Block(3), &result), 2) << i;
    }
    FakeClock::AdvanceMs(1000);
    TimerISR();
    CFM_TheLoop(0);
    EXPECT_EQ(CFM_PollReq(Block(3), &result), 4);
    EXPECT_EQ(result, CF_OK);
}

TEST_F(Manager, ListingsSortDirectoriesFirstAndCutAt512)
{
    // Writes 600 files, more than the 512-entry limit of a listing.
    for (int i = 0; i < 600; ++i) {
        char n[32];
        // 599 - i creates the names in descending order, so ascending output can only come from
        // the listing's sort.
        std::snprintf(n, sizeof n, "MANY/F%03d.CSV", 599 - i);
        m.sd.Write(n, "x");
    }
    std::filesystem::create_directories(m.sd.Path("MANY/ZDIR"));
    static char pattern[] = "A:\\MANY\\*.*";
    static uint32_t rec[3];
    rec[1] = H(pattern);
    // Setting rec[2] to 1 also asks for "..".
    rec[2] = 1;  // ".." too
    ASSERT_EQ(CFM_LoadReq(Block(8), 0, CFM_LIST, CF_Area(rec, sizeof rec), 0), 1);
    EXPECT_EQ(Serve(Block(8)), CF_OK);
    // The count in rec[0] and nElements both stop at 512.
    EXPECT_EQ(rec[0], 512u);
    EXPECT_EQ(nElements, 512u);
    EXPECT_EQ(entry[511].attributes & 0x80, 0x80) << "the last record tells the listing was cut";
    // The loop stops short of the final record, which is the cut marker. It compares only
    // neighbours that are both files, since directories such as ZDIR sort ahead of them.
    for (uint32_t i = 0; i + 2 < 511; ++i)
        if (!(entry[i].attributes & FX_DIRECTORY) && !(entry[i + 1].attributes & FX_DIRECTORY)) {
            EXPECT_LE(std::strncmp(entry[i].base, entry[i + 1].base, 8), 0) << i;
        }
    EXPECT_EQ(entry[0].attributes & FX_DIRECTORY, FX_DIRECTORY);
    EXPECT_STREQ(basepath, "\\A:\\MANY");
    // pEntryTbl points at the entry records in order.
    EXPECT_EQ(pEntryTbl[3], &entry[3]);
    // Only skipped entries: "." alone matches.
    static char dot[] = "A:\\MANY\\.";
    // With rec[2] at 0 the only match is skipped, so the answer is CFM_ALL_SKIPPED rather than
    // CFM_NO_MATCH.
    rec[1] = H(dot);
    rec[2] = 0;
    ASSERT_EQ(CFM_LoadReq(Block(8), 0, CFM_LIST, CF_Area(rec, sizeof rec), 0), 1);
    EXPECT_EQ(Serve(Block(8)), CFM_ALL_SKIPPED);
}

TEST_F(Manager, RemovalHandshakeWaitsForRequestsInFlight)
{
    Board_SetClock(FakeClock::Now);
    FPGA_GetFrt();
    TimerISR();
    ASSERT_TRUE(BackTskMeasure());
    // One pass is a 10 ms tick, then the timer interrupt, the medium supervision and one server
    // pass.
    auto pass = [] {
        FakeClock::AdvanceMs(10);
        TimerISR();
        CFM_Update();
        CFM_TheLoop(0);
    };
    for (int i = 0; i < 10; ++i)
        pass();
    // After 100 ms the medium status in SR175 is 0 and SR_Dword(176) holds a nonzero value.
    EXPECT_EQ(SR(175), 0);
    EXPECT_GT(SR_Dword(176), 0u);
    // The data logger's request is sent but not yet answered when the user asks for removal.
    ASSERT_EQ(CFM_LoadReq(Block(2), 0, CFM_STATUS, 0, 0), 1);
    ASSERT_EQ(Block(2)->state, CFCB_SENT);
    // Writing 1 to SR174 asks for safe removal.
    SR_Put(174, 1);
    // Only CFM_Update runs here, not the server loop, so block 2 stays SENT. Status holds at 7
    // with SR174 still 1, and SR_Dword(176) is cleared.
    for (int i = 0; i < 5; ++i) {
        FakeClock::AdvanceMs(10);
        TimerISR();
        CFM_Update();
    }
    EXPECT_EQ(SR(175), 7);
    EXPECT_EQ(SR(174), 1);
    EXPECT_EQ(SR_Dword(176), 0u);
    CFM_TheLoop(0);  // the logger's request is answered
    for (int i = 0; i < 5; ++i)
        pass();
    // Once nothing is in flight, status becomes 6 and SR174 becomes 3, with bit 1 set as the
    // go-ahead.
    EXPECT_EQ(SR(175), 6);
    EXPECT_EQ(SR(174), 3);
    m.sd.Remove();
    for (int i = 0; i < 6; ++i)
        pass();
    EXPECT_EQ(SR(175), CF_NO_MEDIUM);
    SR_Put(174, 1);  // the user clears bit 1 while bit 0 stays: 3 again
    pass();
    EXPECT_EQ(SR(174), 3);
    SR_Put(174, 2);  // bit 0 cleared: the handshake ends and a refresh follows at once
    pass();
    EXPECT_EQ(SR(174), 0);
    m.sd.Insert();
    // After reinsertion, eight passes bring the status back to 0, and the request loaded before
    // the handshake is still answered.
    for (int i = 0; i < 8; ++i)
        pass();
    EXPECT_EQ(SR(175), 0);
    int32_t r;
    EXPECT_EQ(CFM_PollReq(Block(2), &r), 4);
}

TEST_F(Manager, TheMediumStatusStartsAndStopsTheWebServer)
{
    Board_SetClock(FakeClock::Now);
    FPGA_GetFrt();
    TimerISR();
    ASSERT_TRUE(BackTskMeasure());
    // With the web server enabled and stopped, a usable medium should ask it to start.
    TarviHttp = 1;
    TarviServerState = TARVI_STOPPED;
    auto passes = [](int n) {
        for (int i = 0; i < n; ++i) {
            FakeClock::AdvanceMs(10);
            TimerISR();
            CFM_Update();
            CFM_TheLoop(0);
        }
    };
    passes(4);
    // The start request comes with error page 4, since the controller is not in run mode.
    EXPECT_EQ(TarviServerState, TARVI_START_REQUESTED);
    EXPECT_EQ(tarvi_error_page, 4) << "not in run mode";
    m.sd.Remove();
    // Removing the medium and waiting 120 passes, 1.2 s, turns that into a stop request.
    passes(120);
    EXPECT_EQ(TarviServerState, TARVI_STOP_REQUESTED);
    EXPECT_EQ(SR(175), CF_NO_MEDIUM);
}

TEST_F(Manager, ManualLoadKeyStartsTheAutomaticLoadAfterSixRequests)
{
    // While the manual load key is set, each served request raises Sys_CFinitTime, reaching 6
    // after six STATUS requests without starting the automatic load.
    Sys_ManualLoadKey = 1;
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(CFM_LoadReq(Block(3), 0, CFM_STATUS, 0, 0), 1);
        Serve(Block(3));
        EXPECT_EQ(Sys_AutoLoad, 0) << i;
    }
    EXPECT_EQ(Sys_CFinitTime, 6);
    // Only with Sys_ALstmcInited set does the seventh request set Sys_AutoLoad and clear
    // Sys_ALstmcInited.
    Sys_ALstmcInited = 1;
    ASSERT_EQ(CFM_LoadReq(Block(3), 0, CFM_STATUS, 0, 0), 1);
    Serve(Block(3));
    EXPECT_EQ(Sys_AutoLoad, 1);
    EXPECT_EQ(Sys_ALstmcInited, 0);
}

TEST_F(Manager, GetParmMeasuresADrive)
{
    ASSERT_TRUE(BackTskMeasure());
    // GetParm copies the cfm.requests counter back unchanged, together with the drive's status and
    // free space.
    cfm.requests = 9;
    CfmParm p {};
    p.drive = 0;
    EXPECT_EQ(CFM_GetParm(&p), 1);
    EXPECT_EQ(p.status, CF_OK);
    EXPECT_GT(p.free_kb, 0u);
    EXPECT_EQ(p.requests, 9u);
    // An unsupported drive number returns 0.
    p.drive = 3;
    EXPECT_EQ(CFM_GetParm(&p), 0);
}

TEST(ConvertMeta, DateCodesExpandFromTheClockRegisters)
{
    // SR44 to SR49 hold 7, 8, 9, 5, 3 and 2024. The expected names show $s as SR44 (07), $m as
    // SR45 (08), $h as SR46 (09), $D as SR47 (05), $M as SR48 (03) and $Y as the last two digits
    // of SR49 (24).
    SR_Put(44, 7);
    SR_Put(45, 8);
    SR_Put(46, 9);
    SR_Put(47, 5);
    SR_Put(48, 3);
    SR_Put(49, 2024);
    struct {
        const char *in, *out;
    } const cases[] = {
        {"LOG$Y$M$D.CSV", "LOG240305.CSV"},
        {"T$h$m$s", "T090807"},
        {"W$W", "W10"},  // 1 January 2024 was a Monday
        {"N$2u3X", "N000X"},
        {"$5u3", "$5u3"},
        {"$X$", "$X$"},
        {"PLAIN.CSV", "PLAIN.CSV"},
    };
    // Each input is copied into a 64-byte buffer first, because ConvertMeta rewrites the name in
    // place.
    for (const auto& c : cases) {
        char name[64];
        std::strcpy(name, c.in);
        ConvertMeta(name);
        EXPECT_STREQ(name, c.out) << c.in;
    }
    // Eight bytes leave room for seven characters and the terminator, so the expansion of "$1u8$D"
    // stops after seven zeros.
    char small[8] = "$1u8$D";
    ConvertMeta(small, sizeof small);
    EXPECT_STREQ(small, "0000000") << "cut to its buffer";
}

}  // namespace
