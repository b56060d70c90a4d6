// Application database: sizing, build, cycle, tasks, hot build checks and shutdown; codes
// broken on purpose are refused with their error numbers.
#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>

#include "board/board.h"
#include "core/util.h"
#include "iec/blocks/t5blocks.h"
#include "iec/blocks/t5vmstfb.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5tools.h"
#include "iec/vm/t5vmdef.h"
#include "iec/vm/t5vmfbl.h"
#include "iec/vm/t5vmprg.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;
using iectest::Prebuild;

// One-program application whose program adds one to n on each run, so n counts the cycles that ran
// the program; the damage and hot-start tests use it as their undamaged baseline.
constexpr const char* MINIMAL = R"(
.app MINI
.var DINT n
.var DINT one = 1
.program main
    ADD.DINT n, n, one
    END
)";

// Reads the little-endian 32-bit header word number `word` at byte offset 4 * word, so word 8
// comes from bytes 32 to 35; the tests below use words 1, 6, 8, 9, 10, 12 and 14 as offsets into
// the code's sections.
uint32_t Header(App& app, unsigned word) { return GetLe32(app.Bytes().data() + 4 * word); }
// Writes a header word in place with no size check, so the code must still hold at least 4 * word
// + 4 bytes when it is called.
void SetHeader(App& app, unsigned word, uint32_t v) { PutLe32(app.Bytes().data() + 4 * word, v); }
// Writes a 16-bit sizing count at the offset held in header word 8 plus 2 * word, so count 13
// lands 26 bytes into the sizing block; the damage table pairs counts 0 and 1 with 8-bit data, 13
// with 32-bit data, 24 and 25 with TIME and 31 with STRING.
void SetSizing(App& app, unsigned word, uint16_t v) { PutLe16(app.Bytes().data() + Header(app, 8) + 2 * word, v); }

TEST(Database, SizingLinksAndStatusOfAColdBuild)
{
    App app(R"(
.app SIZED
.period 10000
.stamps 77 1234 99
.var BOOL b[3]
.var INT i
.var DINT d[5]
.var LREAL x
.var TIME t
.var STRING(10) s = "abc"
.var STRING(4) s2
.timers 3
.steps 2
.transitions 3
.program p1
    END
.program p2
    END
)");
    // T5VM_GetDBSize fills the segment directory from the code alone, before any database exists;
    // a return of 0 means the code could be sized.
    T5DbTable dir[T5SEG_COUNT];
    ASSERT_EQ(T5VM_GetDBSize(app.Code(), dir), 0);
    EXPECT_EQ(dir[T5SEG_STATUS].elemSize, 248);
    EXPECT_EQ(dir[T5SEG_LOG].rawSize, 128u);
    EXPECT_EQ(dir[T5SEG_EXECBUF].capacity, 1024);
    EXPECT_EQ(dir[T5SEG_GLOBALS].rawSize, 112u);
    EXPECT_EQ(dir[T5SEG_PROGRAMS].capacity, 3);
    // Each typed capacity here is the declared count plus one, so 3 BOOLs give 4 cells, one INT
    // gives 2, five DINTs give 6 and one LREAL gives 2; programs (2 to 3), steps (2 to 3) and
    // transitions (3 to 4) follow the same rule, while timers stay at exactly 3.
    EXPECT_EQ(dir[T5SEG_DATA8].capacity, 4);
    EXPECT_EQ(dir[T5SEG_DATA16].capacity, 2);
    EXPECT_EQ(dir[T5SEG_DATA32].capacity, 6);
    EXPECT_EQ(dir[T5SEG_DATA64].capacity, 2);
    EXPECT_EQ(dir[T5SEG_TIME].capacity, 3);  // the builder allocates one TIME index above the last
    EXPECT_EQ(dir[T5SEG_LOCKFLAGS].capacity, 6);
    EXPECT_EQ(dir[T5SEG_TIMERS].capacity, 3);
    EXPECT_EQ(dir[T5SEG_SFCSTEPS].capacity, 3);
    EXPECT_EQ(dir[T5SEG_SFCTRANS].capacity, 4);
    EXPECT_EQ(dir[T5SEG_STRINGPTRS].capacity, 3);
    // A STRING(n) takes n + 3 bytes in the buffer: 10 + 3 for s and 4 + 3 for s2.
    EXPECT_EQ(dir[T5SEG_STRINGBUF].rawSize, 13u + 7u);
    EXPECT_EQ(dir[T5SEG_RESOURCES].capacity, 128);
    EXPECT_EQ(dir[T5SEG_BSAMPLING].elemSize, 960);
    EXPECT_EQ(dir[T5SEG_TASKS].capacity, 8);
    EXPECT_EQ(dir[T5SEG_CALLSTACK].capacity, 16 * 3);
    EXPECT_EQ(dir[T5SEG_CHANGEEVENTS].capacity, 1024);
    EXPECT_EQ(dir[T5SEG_MAPBUCKETS].capacity, 49);

    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    // The status segment starts 640 bytes into the database; the loop then checks that every later
    // segment starts exactly where the one before it ends and on an 8-byte boundary.
    EXPECT_EQ(db->table[T5SEG_STATUS].data, 640u);
    for (unsigned s = 1; s < T5SEG_COUNT; ++s) {
        EXPECT_EQ(db->table[s].data, db->table[s - 1].data + T5_SegBytes(db->table[s - 1])) << s;
        EXPECT_EQ(db->table[s].data % 8, 0u) << s;
    }
    // The total size is the end of segment 39, the last one in this contiguous layout, so nothing
    // lies after it.
    EXPECT_EQ(T5VM_GetTotalDBSize(db), db->table[39].data + T5_SegBytes(db->table[39]));
    const T5VmStatus* st = app.st();
    EXPECT_STREQ(st->appName, "SIZED");
    EXPECT_EQ(st->period, 10000u);
    EXPECT_EQ(st->codeStamp, 77u);
    // A code without .paused starts with both the initial and the run flags.
    EXPECT_EQ(st->flags, T5FLAG_INITIAL | T5FLAG_RUN);
    EXPECT_EQ(st->options, T5OPT_NOTPURE);
    EXPECT_EQ(st->callStackSize, 16);
    EXPECT_EQ(st->csvSeparator, ';');
    EXPECT_EQ(st->decimalChar, '.');
    const T5VmGlobals* g = T5_Globals(db);
    EXPECT_EQ(g->magic, T5GLOBALS_MAGIC);
    EXPECT_EQ(g->buildStamp, 1234u);
    EXPECT_EQ(g->sfcCrc, 99u);
    EXPECT_EQ(T5VMCode_OfDb(db)->data, app.Bytes().data());
    EXPECT_EQ(db->table[T5SEG_DATA32].used, 6);
    EXPECT_EQ(db->table[T5SEG_PROGRAMS].used, 2);
    EXPECT_EQ(T5_Seg<T5Program>(db, T5SEG_PROGRAMS)[1].runFlags, T5PRG_ACTIVE);
    // Program slots start at 1, and their save offsets step by 16 per slot.
    EXPECT_EQ(T5_Seg<T5Program>(db, T5SEG_PROGRAMS)[1].saveOffset, 16);
    EXPECT_EQ(T5_Seg<T5Program>(db, T5SEG_PROGRAMS)[2].saveOffset, 32);
    EXPECT_EQ(app.Str("s"), "abc");
    EXPECT_EQ(T5_String(db, app.Index("s2"))->max, 4);
    // The resource table is sized to 128 and reports all 128 entries as used right after a cold
    // build.
    EXPECT_EQ(db->table[T5SEG_RESOURCES].used, 128);
}

TEST(Database, PausedCodeAndOptions)
{
    App app(R"(
.paused
.options 7
.ext 21
.extword 12 1
.extword 21 3
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    EXPECT_EQ(app.st()->flags, T5FLAG_INITIAL);
    EXPECT_EQ(app.st()->options, T5OPT_NOIOBREAK | T5OPT_RTRIGTRUE | T5OPT_OPTION3 | T5OPT_DEBUG1 | T5OPT_DEBUG2);
    // Leaving pause mode sets the run flag again, so pause and run are cleared and set through
    // this one call.
    EXPECT_EQ(app.Cycle(1000), 0);  // paused: the programs do not run, the cycle does
    T5VM_SetPauseMode(app.db(), 0);
    EXPECT_TRUE(app.st()->flags & T5FLAG_RUN);
}

TEST(CodeCheck, FormatSignatureAndVersion)
{
    App app(MINIMAL);
    // Header word 0 is the format: 1 and 0x11 pass, and 0x12 is refused with 2.
    ASSERT_EQ(T5VMCode_CheckCode(app.Code()), 0);
    SetHeader(app, 0, 0x11);
    EXPECT_EQ(T5VMCode_CheckCode(app.Code()), 0);
    SetHeader(app, 0, 0x12);
    EXPECT_EQ(T5VMCode_CheckCode(app.Code()), 2);
    SetHeader(app, 0, 1);
    // The signature is found through header word 1; bytes 16 to 19 hold the version text, and
    // sig[20 - 4] is byte 16.
    uint8_t* sig = app.Bytes().data() + Header(app, 1);
    sig[20 - 4] = '1', sig[19] = 'x';  // "1.0x": only the first three characters count
    EXPECT_EQ(T5VMCode_CheckCode(app.Code()), 0);
    sig[18] = '1';
    // Changing the third version character gives "1.1x", which is refused with 4, while a wrong
    // signature letter or extra text after the name gives 3.
    EXPECT_EQ(T5VMCode_CheckCode(app.Code()), 4);
    sig[18] = '0';
    sig[4] = 'J';
    EXPECT_EQ(T5VMCode_CheckCode(app.Code()), 3);
    sig[4] = 'I';
    sig[5] = '!';  // "T5RTI" must end there
    EXPECT_EQ(T5VMCode_CheckCode(app.Code()), 3);
}

// Every kind of damage: refused with its error number, never a crash.
TEST(CodeCheck, MalformedCodesAreRefused)
{
    // Each case damages a fresh MINIMAL code; a check of 0 with a nonzero build means the format
    // check lets the code through and only the sizing or the build refuses it.
    struct Case {
        const char* what;
        void (*damage)(App&);
        int check;  // T5VMCode_CheckCode
        int build;  // the sizing and the build together
    };
    // The TIME case fails with used equal to allocated, while the 8-bit case in the next test
    // passes there, because the builder keeps one TIME index above the last.
    const Case cases[] = {
        {"truncated header", [](App& a) { a.Bytes().resize(40); }, 2, 1},
        {"empty", [](App& a) { a.Bytes().clear(); }, 2, 1},
        {"cut before the programs", [](App& a) { a.Bytes().resize(Header(a, 12) + 2); }, 2, 1},
        {"signature past the end", [](App& a) { SetHeader(a, 1, static_cast<uint32_t>(a.Bytes().size())); }, 3, 1},
        {"sizing past the end", [](App& a) { SetHeader(a, 8, 0xFFFFFF00u); }, 2, 1},
        {"initial values past the end", [](App& a) { SetHeader(a, 9, static_cast<uint32_t>(a.Bytes().size()) - 8); }, 2, 1},
        {"program code past the end",
         [](App& a) { PutLe32(a.Bytes().data() + Header(a, 14), static_cast<uint32_t>(a.Bytes().size())); }, 2, 1},
        {"a list offset past the end",
         [](App& a) { PutLe32(a.Bytes().data() + Header(a, 9) + 8, 0x7FFFFFF0u); }, 2, 1},
        {"extension offset past the end", [](App& a) { PutLe32(a.Bytes().data() + Header(a, 10) + 4 * 15, 0x10000000u); }, 2, 1},
        {"an 8-bit count that does not fit", [](App& a) { SetSizing(a, 0, 0xFFFF); }, 2, 1},
        {"used 8-bit beyond the allocated", [](App& a) { SetSizing(a, 1, 5); }, 0, 9},
        {"used 32-bit beyond the allocated", [](App& a) { SetSizing(a, 13, 9); }, 0, 11},
        {"used TIME at the allocated", [](App& a) { SetSizing(a, 25, 1); SetSizing(a, 24, 1); }, 0, 13},
        {"used STRING beyond the allocated", [](App& a) { SetSizing(a, 31, 3); }, 0, 20},
        {"more programs than slots", [](App& a) { PutLe16(a.Bytes().data() + Header(a, 12), 0); }, 0, 1},
        {"a huge heap", [](App& a) { PutLe32(a.Bytes().data() + Header(a, 10) + 4 * 18, 0x7FFFFFFF); }, 0, 1},
        {"a complex-type segment of 4 GB",
         [](App& a) {
             // Appends a 12-byte section whose first word is 0xFFFFFFFF and points extension word
             // 9 at it, so the complex-type segment claims 4 GB.
             std::vector<uint8_t>& b = a.Bytes();
             const uint32_t sec = static_cast<uint32_t>(b.size());
             b.resize(sec + 12);
             PutLe32(b.data() + sec, 0xFFFFFFFF);
             PutLe32(b.data() + Header(a, 10) + 4 * 9, sec);
         },
         0, 1},
        {"a heap too small for its head", [](App& a) { PutLe32(a.Bytes().data() + Header(a, 10) + 4 * 18, 20); }, 0, 71},
    };
    // Each case gets its own App, so damage never carries over; Rebind follows the damage, since
    // resize and clear can move or empty the vector's storage.
    for (const Case& c : cases) {
        App app(MINIMAL);
        c.damage(app);
        app.Rebind();
        EXPECT_EQ(T5VMCode_CheckCode(app.Code()), c.check) << c.what;
        EXPECT_EQ(app.Build(), c.build) << c.what;
    }
}

TEST(CodeCheck, UsedEightBitAtTheAllocatedIndexPasses)
{
    App app(R"(
.var BOOL a
.var TIME t
.program main
    END
)");
    // BOOL a is the only 8-bit variable, at index 1, so setting both the allocated and the used
    // 8-bit counts to 1 must still build.
    SetSizing(app, 0, 1);  // highest allocated = highest used = 1
    EXPECT_EQ(app.Build(), 0);
}

TEST(CodeCheck, TaskChainOfEightPassesAndANinthRecordIsRefused)
{
    std::string text = ".program main\n    END\n";
    // Eight tasks all run the same program; adding a ninth one turns both the hot-build task-list
    // check and the cold build into refusals with 36.
    for (int i = 0; i < 8; ++i)
        text += ".task T" + std::to_string(i) + " main\n";
    Prebuild({text, text + ".task T8 main\n"});
    App eight(text);
    EXPECT_EQ(T5VMCode_CanHOTBuildTaskList(eight.Code()), 0);
    EXPECT_EQ(eight.Build(), 0);
    EXPECT_EQ(eight.db()->table[T5SEG_TASKS].used, 8);
    App nine(text + ".task T8 main\n");
    EXPECT_EQ(T5VMCode_CanHOTBuildTaskList(nine.Code()), 36);
    EXPECT_EQ(nine.Build(), 36);
}

TEST(CodeCheck, BadExternalVariableTypeIsRefused)
{
    App app(R"(
.var DINT v
.xv DINT v
.program main
    END
)");
    // Overwrites the 16-bit type of the one external variable, found through header word 6, with
    // 7; the build refuses it with 1.
    PutLe16(app.Bytes().data() + Header(app, 6), 7);
    EXPECT_EQ(app.Build(), 1);
}

TEST(CodeSections, StringTablesNeedVersion14)
{
    // A version-13 code has no string tables: the default table is 0 and every lookup gives null.
    App v13(".ext 13\n.extword 15 0\n.program main\n    END\n");
    EXPECT_EQ(T5VMCode_GetDefStringTable(v13.Code()), 0u);
    EXPECT_EQ(T5VMCode_GetStringTable(v13.Code(), 1), nullptr);
    EXPECT_EQ(T5VMCode_GetSignal(v13.Code(), 1), nullptr);
    // A version-14 code whose string-table and signal sections each hold one entry.
    App v14(".ext 14\n.program main\n    END\n");
    // Appends a 16-byte section holding a count of 1 at +2 and an entry offset of sec + 8 at +4,
    // then points extension words 15 and 16 at it, so the string table and the signal both resolve
    // to sec + 8.
    std::vector<uint8_t>& b = v14.Bytes();
    const uint32_t sec = static_cast<uint32_t>(b.size());
    b.resize(sec + 16);
    PutLe16(b.data() + sec + 2, 1);
    PutLe32(b.data() + sec + 4, sec + 8);
    PutLe32(b.data() + Header(v14, 10) + 4 * 15, sec);
    PutLe32(b.data() + Header(v14, 10) + 4 * 16, sec);
    v14.Rebind();
    ASSERT_EQ(T5VMCode_CheckCode(v14.Code()), 0);
    EXPECT_EQ(T5VMCode_GetDefStringTable(v14.Code()), 1u);
    EXPECT_EQ(T5VMCode_GetStringTable(v14.Code(), 1), b.data() + sec + 8);
    EXPECT_EQ(T5VMCode_GetSignal(v14.Code(), 1), b.data() + sec + 8);
    // Signal numbers start at 1: 1 is found, while 0 and 2 are outside the single entry.
    EXPECT_EQ(T5VMCode_GetSignal(v14.Code(), 2), nullptr);
    EXPECT_EQ(T5VMCode_GetSignal(v14.Code(), 0), nullptr);
}

TEST(Cycle, SecondsCounterAndMidnightWrap)
{
    App app(MINIMAL);
    ASSERT_EQ(app.Build(), 0);
    // The first cycle at 5000 only sets the time base; 5999 then adds 999 ms, which is no whole
    // second yet.
    app.Cycle(5000);
    app.Cycle(5999);
    EXPECT_EQ(app.st()->seconds, 0u);
    EXPECT_EQ(app.st()->msRemainder, 999u);
    app.Cycle(6000);
    EXPECT_EQ(app.st()->seconds, 1u);
    EXPECT_EQ(app.st()->msRemainder, 0u);
    // This cycle adds DAY - 6500 ms; the next one wraps past midnight, 500 ms before it plus 700
    // ms after it, so 1200 ms are added to the seconds.
    app.Cycle(T5_MS_PER_DAY - 500);
    app.Cycle(700);  // across midnight: 1200 ms
    EXPECT_EQ(app.st()->seconds, 1u + (T5_MS_PER_DAY - 500 - 6000 + 1200) / 1000);
    // Each of the five cycles ran the program, so n equals the cycle count.
    EXPECT_EQ(app.st()->cycleCount, 5u);
    EXPECT_EQ(app.Dint("n"), 5);
}

TEST(Cycle, OverrunCountsAndLogs30)
{
    App app(".period 1000\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    // With a period of 1000, only the 1500 ms cycle overruns; the maximum keeps 1500, the last
    // value keeps the most recent 900, and the one overrun logs code 30.
    T5VM_RegisterCycleTime(app.db(), 800);
    T5VM_RegisterCycleTime(app.db(), 1500);
    T5VM_RegisterCycleTime(app.db(), 900);
    EXPECT_EQ(app.st()->overruns, 1u);
    EXPECT_EQ(app.st()->maxCycle, 1500u);
    EXPECT_EQ(app.st()->lastCycle, 900u);
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 30);
}

TEST(Cycle, TasksRunTheCyclicTaskThenStartAndEndTasksOnce)
{
    App app(R"(
.var DINT a
.var DINT b
.var DINT c
.var DINT d
.var DINT one = 1
.program pa
    ADD.DINT a, a, one
    END
.program pb
    ADD.DINT b, b, one
    END
.program pc
    ADD.DINT c, c, one
    END
.program pd
    ADD.DINT d, d, one
    END
.task cyclic pa
.task @@B pb
.task @@E pc
.task other pd
)");
    ASSERT_EQ(app.Build(), 0);
    uint32_t t;
    // Task indexes start at 0 in declaration order, so @@E, the third task, is 2.
    EXPECT_EQ(T5VM_FindTask(app.db(), "@@E", &t), 0);
    EXPECT_EQ(t, 2u);
    EXPECT_EQ(T5VM_FindTask(app.db(), "cyclic", &t), 1);  // task 0 is not searched
    // Over three cycles the cyclic task runs every cycle (a = 3), @@B runs once on the first cycle
    // (b = 1), @@E has not run yet and the task named other is never scheduled.
    app.Cycles(3);
    EXPECT_EQ(app.Dint("a"), 3);
    EXPECT_EQ(app.Dint("b"), 1);
    EXPECT_EQ(app.Dint("c"), 0);
    EXPECT_EQ(app.st()->cycleCount, 3u);
    // Index 4 is one past the four declared tasks and is refused with 1.
    EXPECT_EQ(T5VM_PerformTask(app.db(), 4, 0, 0), 1);
    app.ShutDown();
    // Shutdown runs the @@E task exactly once, and still not the task named other.
    EXPECT_EQ(app.Dint("c"), 1);
    EXPECT_EQ(app.Dint("d"), 0);
}

TEST(Cycle, CodeWithoutTasksRunsEveryActiveProgram)
{
    App app(R"(
.var DINT a
.var DINT b
.var DINT c
.var DINT one = 1
.program pa
    ADD.DINT a, a, one
    END
.program pb kind 2
    ADD.DINT b, b, one
    END
.program pc
    ADD.DINT c, c, one
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(2);
    EXPECT_EQ(app.Dint("a"), 2);
    // With no tasks, each cycle runs every active program once, so pa and pc reach 2.
    EXPECT_EQ(app.Dint("b"), 0);  // kind 2 starts inactive
    EXPECT_EQ(app.Dint("c"), 2);
}

TEST(Blocks, UnknownBlockIsUnresolvedAndStopsTheFirstCycle)
{
    App app(R"(
.class NOSUCHBLOCKNAME needed
.class TON
.instance t1 TON
.function NOSUCHFUNC
.var DINT n
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    EXPECT_TRUE(app.st()->flags & T5FLAG_UNRES);
    // TON resolves against the built-in blocks; the two names with no handler are listed in
    // declaration order, and index 2 is past the end.
    EXPECT_EQ(app.st()->unresolvedCount, 2);
    EXPECT_STREQ(T5VMLog_GetUnresolved(app.db(), 0), "NOSUCHBLOCKNAME");
    EXPECT_STREQ(T5VMLog_GetUnresolved(app.db(), 1), "NOSUCHFUNC");
    EXPECT_EQ(T5VMLog_GetUnresolved(app.db(), 2), nullptr);
    const T5FbInstance& in = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES)[1];
    EXPECT_EQ(in.flags, 0);
    EXPECT_EQ(T5VMFbl_Handler(in.handler), &T5VMFbl_null);
    // The first cycle finds unresolved names, returns 1 and stops the application, which also
    // clears the run flag.
    EXPECT_EQ(app.Cycle(1000), 1);
    EXPECT_TRUE(app.Stopped());
    EXPECT_FALSE(app.st()->flags & T5FLAG_RUN);
}

// Blocks of the firmware's own tables that have a handler.
uint32_t BuiltInBlocks()
{
    // Counts only rows that have a handler, as those are what the class count is compared with
    // once a library is added.
    uint32_t n = 0;
    for (const T5BlockRow& r : T5STDBLOCKS)
        n += r.handler ? 1 : 0;
    for (uint32_t k = 0; k < T5PFB_ROWS; ++k)
        n += PFB[k].handler ? 1 : 0;
    return n;
}

class BlockLibrary : public ::testing::Test {
protected:
    // Copies a test library to the board path the loader opens, creating its folder first and
    // replacing any copy left by an earlier test.
    void Install(const char* library)
    {
        const std::string path = Board_Path(T5BLOCKS_LIBRARY);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::filesystem::copy_file(library, path, std::filesystem::copy_options::overwrite_existing);
    }
    // Must match the layout of the library's tb_events records: a 12-byte block name, the command,
    // then a 16-byte name.
    struct Event {
        char block[12];
        uint16_t command;
        char name[16];
    };
    // The library's record of the commands its handlers received.
    std::vector<std::pair<std::string, int>> Events(const char* block)
    {
        // RTLD_NOLOAD returns a handle only if the library is already loaded, so nothing is opened
        // here and the dlclose below just drops this extra reference.
        void* h = dlopen(Board_Path(T5BLOCKS_LIBRARY).c_str(), RTLD_NOW | RTLD_NOLOAD);
        std::vector<std::pair<std::string, int>> out;
        if (!h)
            return out;
        const auto* ev = static_cast<const Event*>(dlsym(h, "tb_events"));
        const int n = *static_cast<const int*>(dlsym(h, "tb_nevents"));
        for (int i = 0; i < n; ++i)
            if (std::strcmp(ev[i].block, block) == 0)
                out.emplace_back(ev[i].name, ev[i].command);
        dlclose(h);
        return out;
    }
    // Closes whatever the test opened; handle_ stays null when opening failed.
    void TearDown() override { T5VM_CloseDynaLinks(handle_); }
    ScratchRoot root_;
    void* handle_ = nullptr;
};

TEST_F(BlockLibrary, BlocksAndFunctionsOfTheLibraryAreLinkedCalledAndShutDown)
{
    Install(T5_TESTBLOCKS);
    testing::internal::CaptureStdout();
    handle_ = T5VM_OpenDynaLinks();
    // Standard output is captured only around the open call, so the success message must come from
    // the loader itself.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Load libt5blocks.so successful"), std::string::npos);
    ASSERT_NE(handle_, nullptr);
    // The library's blocks are registered after the built-in ones.
    const uint32_t builtIn = BuiltInBlocks();
    // The library adds four classes, which are counted after the built-in ones.
    EXPECT_EQ(T5VMFbl_GetNbClass(), builtIn + 4u);
    EXPECT_EQ(T5VMFbl_GetClassDataSize(), 16u);  // TSIZE13 rounded up to 8

    App app(R"(
.class TCOUNT
.class TSIZE13
.instance first TCOUNT
.instance second TCOUNT
.function TADD
.var BOOL en = TRUE
.var DINT c1
.var DINT c2
.var DINT a = 40
.var DINT b = 2
.var DINT sum
.program main
    CALLFB 1, [en, c1]
    CALLFB 2, [en, c2]
    CALLFB 2, [en, c2]
    CUSTOM 1, [a, b, sum], 2
    CHKFUNC 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    EXPECT_FALSE(app.st()->flags & T5FLAG_UNRES);
    EXPECT_EQ(app.db()->table[T5SEG_INSTDATA].rawSize, 16u);
    const T5FbInstance* inst = T5_Seg<T5FbInstance>(app.db(), T5SEG_FBINSTANCES);
    // The two TCOUNT instances share one 16-byte instance-data segment, 8 bytes each, with second
    // placed right after first.
    EXPECT_EQ(inst[2].instData, inst[1].instData + 8);
    EXPECT_TRUE(inst[1].flags & T5FBI_KEEPALIVE);
    app.Cycles(3);
    // first is called once per cycle and second twice, so c1 is 3 and c2 is 6; CUSTOM adds a = 40
    // and b = 2 into sum.
    EXPECT_EQ(app.Dint("c1"), 3);
    EXPECT_EQ(app.Dint("c2"), 6);
    EXPECT_EQ(app.Dint("sum"), 42);
    EXPECT_FALSE(app.Stopped());
    T5VM_FullIOExchange(app.db());
    // The full exchange sends KEEPALIVE once to first, which asked for it through the flag checked
    // above; its count sits 4 bytes into its instance data.
    EXPECT_EQ(T5_Rd32(T5_Seg(app.db(), T5SEG_INSTDATA) + 4), 1u);  // first's keep-alive count
    const T5FbClass* cls = T5_Seg<T5FbClass>(app.db(), T5SEG_FBCLASSES);
    // Library classes follow the built-in ones, so builtIn + 3 is the fourth library class, which
    // declares 13 bytes of class data rounded to 16.
    EXPECT_EQ(cls[builtIn + 3].classDataSize, 16u);
    app.ShutDown();

    const auto ev = Events("TCOUNT");
    std::vector<int> cmds;
    // Commands below INITCLASS are dropped, leaving only the life-cycle calls in the order they
    // reached the library.
    for (const auto& e : ev)
        if (e.second >= T5FBCMD_INITCLASS)
            cmds.push_back(e.second);
    // INITCLASS; per instance INITINSTANCE, SETNAME, NEEDKEEPALIVE; KEEPALIVE at the exchange;
    // at the end EXITINSTANCE for both and EXITCLASS once.
    const std::vector<int> want = {4, 6, 12, 11, 6, 12, 11, 10, 10, 7, 7, 5};
    EXPECT_EQ(cmds, want);
    std::vector<std::string> names;
    for (const auto& e : ev)
        if (e.second == T5FBCMD_SETNAME)
            names.push_back(e.first);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

TEST_F(BlockLibrary, ArgumentTypeRefusedStopsWithLog8)
{
    Install(T5_TESTBLOCKS);
    handle_ = T5VM_OpenDynaLinks();
    ASSERT_NE(handle_, nullptr);
    App app(R"(
.function TNOANY
.program main
    CHKFUNC 1
    END
)");
    ASSERT_EQ(app.Build(), 0);
    testing::internal::CaptureStdout();
    app.Cycles(1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Argument type not supported by function"),
              std::string::npos);
    EXPECT_TRUE(app.Stopped());
    const auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    // A refused argument type stops the application with log code 8, and its argument is 0.
    EXPECT_EQ(log[0].code, 8);
    EXPECT_EQ(log[0].argument, 0);
}

TEST_F(BlockLibrary, InvalidLibraryIsClosedAndContributesNothing)
{
    Install(T5_TESTBLOCKS_INVALID);
    handle_ = T5VM_OpenDynaLinks();
    // A library that fails to load is closed again, adds no enumerated entries and leaves the
    // class count at the built-in blocks.
    EXPECT_EQ(handle_, nullptr);
    EXPECT_EQ(T5Bdll_StartEnumerate(), 0);
    EXPECT_EQ(T5VMFbl_GetNbClass(), BuiltInBlocks());
}

// The block library comes through the board's module loader, which records why a module did not
// load.
TEST_F(BlockLibrary, AFileThatIsNoModuleIsRecordedByTheBoardsLoader)
{
    const std::string path = Board_Path(T5BLOCKS_LIBRARY);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Writes plain text where the library is expected, so the board's loader refuses the file and
    // records why in board.log.
    std::ofstream(path) << "not a module";
    handle_ = T5VM_OpenDynaLinks();
    EXPECT_EQ(handle_, nullptr);
    std::ifstream log(Board_Path("/board.log"));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("module: "), std::string::npos) << text;
    EXPECT_NE(text.find("libt5blocks.so"), std::string::npos) << text;
}

TEST_F(BlockLibrary, OnlyTheBoardRootsLibraryIsOpened)
{
    // A library in the working directory is not a block library of this controller.
    const auto cwd = std::filesystem::current_path();
    // The working directory is restored before any assertion runs, so a failed check does not
    // leave later tests running in the scratch root.
    std::filesystem::current_path(root_.path());
    std::filesystem::copy_file(T5_TESTBLOCKS, "libt5blocks.so");
    handle_ = T5VM_OpenDynaLinks();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(handle_, nullptr);
}

TEST(HotBuild, ChecksRefuseWithTheirNumbersAndLogCodes)
{
    App app(MINIMAL);
    ASSERT_EQ(app.Build(), 0);
    App same(MINIMAL);
    // An identical code against the running database passes every hot-start check.
    EXPECT_EQ(T5VM_CanHOTStart(same.Code(), app.db()), 0);

    App renamed(R"(
.app OTHER
.var DINT n
.var DINT one = 1
.program main
    ADD.DINT n, n, one
    END
)");
    // A different application name is refused with 44 and logs code 1.
    EXPECT_EQ(T5VM_CanHOTStart(renamed.Code(), app.db()), 44);
    auto log = app.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, 1);

    // A code stamp of 2 is refused with 76, and a code stamp of 1 with a build stamp of 5 is
    // refused with 26.
    App stamped(".app MINI\n.stamps 2 1 0\n.var DINT n\n.program main\n    END\n");
    EXPECT_EQ(T5VM_CanHOTStart(stamped.Code(), app.db()), 76);
    App built(".app MINI\n.stamps 1 5 0\n.var DINT n\n.program main\n    END\n");
    EXPECT_EQ(T5VM_CanHOTStart(built.Code(), app.db()), 26);
    // Same variables as the running application, so that only the checked sizing differs. A
    // literal, built with the tests: the builder started here costs seconds on a loaded machine.
    App tasks(R"(
.app MINI
.var DINT n
.var DINT one
.program main
    END
.task T0 main
.task T1 main
.task T2 main
.task T3 main
.task T4 main
.task T5 main
.task T6 main
.task T7 main
.task T8 main
)");
    // Nine tasks are refused with 49 and four timers with 25; the Log call after them empties the
    // log, so the check at the end sees only the two entries written after it.
    EXPECT_EQ(T5VM_CanHOTStart(tasks.Code(), app.db()), 49);
    App timers(".app MINI\n.timers 4\n.var DINT n\n.var DINT one\n.program main\n    END\n");
    EXPECT_EQ(T5VM_CanHOTStart(timers.Code(), app.db()), 25);
    app.Log();

    // A set breakpoint blocks a hot start with 72; the zero call clears it, then one created
    // resource array blocks it with 23.
    T5VMPrg_SetBreakpoint(app.db(), 1, 0, 1);
    EXPECT_EQ(T5VM_CanHOTStart(same.Code(), app.db()), 72);
    T5VMPrg_SetBreakpoint(app.db(), 0, 0, 0);
    EXPECT_EQ(T5VMRsc_CreateArray(app.db(), 5, 4, 4), 1);
    EXPECT_EQ(T5VM_CanHOTStart(same.Code(), app.db()), 23);
    log = app.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, 72);
    EXPECT_EQ(log[1].code, 23);
}

// n starts at 10 and each cycle adds one to it and restarts timer t, so the number of cycles run
// shows in n.
constexpr const char* HOT = R"(
.app HOT
.var DINT n = 10
.var DINT one = 1
.var TIME t
.timers 2
.program main
    ADD.DINT n, n, one
    TSTART t
    END
)";

TEST(HotBuild, SameCodeKeepsValuesAndRestartsTimers)
{
    App app(HOT);
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(3);
    EXPECT_EQ(app.st()->activeTimers, 1);
    App again(HOT);
    ASSERT_EQ(T5VM_CanHOTStart(again.Code(), app.db()), 0);
    // The hot build swaps in the new code bytes, stops the running timer and stamps 5000, but
    // keeps n at 13.
    ASSERT_EQ(T5VM_BuildHOT(again.Code(), app.db(), 5000), 0);
    EXPECT_EQ(T5VMCode_OfDb(app.db())->data, again.Bytes().data());
    EXPECT_EQ(app.st()->activeTimers, 0);
    EXPECT_EQ(app.Dint("n"), 13);  // not a new variable: its initial value is not applied again
    EXPECT_EQ(app.st()->stamp, 5000u);
    // The next cycle runs the new code: n goes up to 14 and the timer is started again.
    app.Cycle(5001);
    EXPECT_EQ(app.Dint("n"), 14);
    EXPECT_EQ(app.st()->activeTimers, 1);
}

// An application with something in most segments a saved image carries: strings, a block
// instance, steps, timers and a buffer heap.
constexpr const char* HOTIMG = R"(
.app HOTIMG
.heap 4096
.class CTU
.instance up CTU
.var DINT n
.var DINT one = 1
.var BOOL cu
.var BOOL rst
.var INT preset = 5
.var BOOL q
.var INT cv
.var DINT k = 2
.var TIME t
.var STRING(10) s = "abcdef"
.var STRING(4) s2
.var STRING(10) s3
.timers 3
.steps 2
.transitions 3
.program main
    ADD.DINT n, n, one
    NOT.BOOL cu, cu
    CALLFB 1, [cu, rst, preset, q, cv]
    TSTART t
    STF 45, [s2, s, k]
    STF 46, [s3, s, k, k]
    END
)";

// The image a stop saves: the database's bytes before its shutdown.
std::vector<uint8_t> SavedImage(const char* text)
{
    // Three cycles bring n to 3; the bytes are copied while the database is still alive, before
    // the App goes out of scope.
    App app(text);
    EXPECT_EQ(app.Build(), 0);
    app.Cycles(3);
    const auto* at = reinterpret_cast<const uint8_t*>(app.db());
    return {at, at + T5VM_GetTotalDBSize(app.db())};
}

// The host's hot start from an image read back (an allocation of exactly its size, as the file
// gives it): 0 after a few cycles, else the refusal. `n` gets the variable's value when started.
int HotStartFrom(const std::vector<uint8_t>& image, App& app, int32_t* n = nullptr)
{
    // The buffer has exactly the image's size, with at least one byte so an empty image still gets
    // a valid pointer, and the check sees that size.
    const auto size = static_cast<uint32_t>(image.size());
    std::unique_ptr<uint8_t[]> mem(new uint8_t[size ? size : 1]);
    std::memcpy(mem.get(), image.data(), size);
    auto* db = reinterpret_cast<T5VmDb*>(mem.get());
    // The image is checked against the code before anything in it is used, and a refusal returns
    // -1; only a passed image is relinked and started.
    if (T5Def_CheckHotImage(app.Code(), db, size))
        return -1;
    T5VM_BuildDBMainLinks(db);
    T5VM_ForgetHostObjects(db);
    const int rc = T5Def_HotStart(app.Code(), db, nullptr, nullptr, 0, "HOTIMG", 5000);
    if (rc == 0) {
        // Five cycles at 5001 to 5005 follow the start at 5000, so a saved n of 3 reads back as 8;
        // the DINT is copied out of its 4-byte cell by variable index.
        for (uint32_t t = 5001; t < 5006; ++t)
            T5VM_Cycle(db, t);
        if (n)
            std::memcpy(n, T5_Seg(db, T5SEG_DATA32) + 4 * app.Index("n"), 4);
        T5VM_ShutDown(db, nullptr);
    }
    return rc;
}

// Returns a reference into the image's own directory, so edits change the image; it is invalid
// once the vector is resized.
T5DbTable& Seg(std::vector<uint8_t>& image, unsigned s) { return reinterpret_cast<T5VmDb*>(image.data())->table[s]; }

// An image that does not belong to the code, or whose directory does not describe its own bytes,
// is refused before anything of it is used; the one a stop saved is taken back.
TEST(HotImage, OnlyAnImageOfThisApplicationThatHoldsItsSegmentsIsTaken)
{
    App app(HOTIMG);
    const std::vector<uint8_t> saved = SavedImage(HOTIMG);
    int32_t n = 0;
    ASSERT_EQ(HotStartFrom(saved, app, &n), 0);
    EXPECT_EQ(n, 8);  // 3 before the stop, 5 after

    std::mt19937 rng(7);
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"random bytes", [&](auto& im) { for (auto& b : im) b = static_cast<uint8_t>(rng()); }},
        {"zeroed", [](auto& im) { std::fill(im.begin(), im.end(), 0); }},
        {"cut short", [](auto& im) { im.resize(im.size() - 8); }},
        {"one word more", [](auto& im) { im.resize(im.size() + 8); }},
        {"only a directory", [](auto& im) { im.resize(sizeof(T5VmDb)); }},
        {"shorter than a directory", [](auto& im) { im.resize(100); }},
        {"empty", [](auto& im) { im.clear(); }},
        {"another application's", [](auto& im) { im = SavedImage(MINIMAL); }},
        // The directory still adds up to the file, but the globals and the rest land at its end.
        {"segments moved to the end",
         [](auto& im) {
             // Zeroes every segment from the globals on and adds their bytes to the log, so the
             // total still matches the file while the segments are gone.
             uint32_t moved = 0;
             for (unsigned s = T5SEG_GLOBALS; s < T5SEG_COUNT; ++s) {
                 moved += T5_SegBytes(Seg(im, s));
                 Seg(im, s).rawSize = 0, Seg(im, s).capacity = 0;
             }
             Seg(im, T5SEG_LOG).rawSize += moved;
         }},
        // Fewer DINT cells than the code has variables, the bytes given to the log.
        {"a data segment too small",
         [](auto& im) {
             // Two fewer DINT cells free 2 * 4 = 8 bytes, which go to the log, so the total is
             // unchanged.
             Seg(im, T5SEG_DATA32).capacity -= 2;
             Seg(im, T5SEG_LOG).rawSize += 8;
         }},
        {"a segment's element size changed",
         [](auto& im) {
             // Adds the segment's bytes to the log, clears the element size, then subtracts the
             // new byte count, so the directory still sums to the image size.
             T5DbTable& t = Seg(im, T5SEG_FBINSTANCES);
             Seg(im, T5SEG_LOG).rawSize += T5_SegBytes(t);
             t.elemSize = 0;
             Seg(im, T5SEG_LOG).rawSize -= T5_SegBytes(t);
         }},
        {"more block instances in use than there are",
         [](auto& im) { Seg(im, T5SEG_FBINSTANCES).used = 60000; }},
        {"more strings in use than there are", [](auto& im) { Seg(im, T5SEG_STRINGPTRS).used = 60000; }},
        {"first new index beyond the cells", [](auto& im) { Seg(im, T5SEG_DATA32).firstNew = 60000; }},
        {"a string longer than its room", [](auto& im) { im[Seg(im, T5SEG_STRINGBUF).data + 1] = 11; }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image = saved;
        c.spoil(image);
        EXPECT_NE(HotStartFrom(image, app), 0) << c.what;
    }

    // Marks that stay within their segment are the image's own business: it runs on.
    const struct {
        const char* what;
        void (*spoil)(std::vector<uint8_t>&);
    } taken[] = {
        {"no first new string", [](auto& im) { Seg(im, T5SEG_STRINGPTRS).firstNew = 0; }},
        {"a string as long as its room", [](auto& im) { im[Seg(im, T5SEG_STRINGBUF).data + 1] = 10; }},
    };
    for (const auto& c : taken) {
        std::vector<uint8_t> image = saved;
        c.spoil(image);
        n = 0;
        EXPECT_EQ(HotStartFrom(image, app, &n), 0) << c.what;
        EXPECT_EQ(n, 8) << c.what;
    }
}

// Damage in any segment of an image (a card fault, a cut write) gives a refusal or a running
// application, never a read or write outside the database.
TEST(HotImage, RandomDamageNeverReachesOutsideTheDatabase)
{
    App app(HOTIMG);
    const std::vector<uint8_t> saved = SavedImage(HOTIMG);
    const std::vector<uint8_t> copy = saved;
    const auto* dir = reinterpret_cast<const T5VmDb*>(copy.data())->table;
    std::mt19937 rng(11);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    constexpr int kRounds = 150;
    int rounds = 0, taken = 0;
    // Each segment is hit in turn, then the directory itself, at offset 0 for sizeof(T5VmDb)
    // bytes; empty segments are skipped by the len test.
    for (unsigned s = 0; s <= T5SEG_COUNT; ++s) {
        // Segment by segment, then the directory itself.
        const uint32_t at = s < T5SEG_COUNT ? dir[s].data : 0;
        const uint32_t len = s < T5SEG_COUNT ? T5_SegBytes(dir[s]) : sizeof(T5VmDb);
        for (int r = 0; len && r < kRounds; ++r, ++rounds) {
            std::vector<uint8_t> image = saved;
            // Each round writes 1 to 8 random bytes at random places within the chosen range only.
            for (uint32_t k = 1 + pick(8); k; --k)
                image[at + pick(len)] = static_cast<uint8_t>(rng());
            taken += HotStartFrom(image, app) == 0;
        }
    }
    // Counts that pass the directory's own test but do not fit the rest of the image.
    for (unsigned s = 0; s < T5SEG_COUNT; ++s)
        for (int r = 0; r < kRounds / 10; ++r, ++rounds) {
            std::vector<uint8_t> image = saved;
            T5DbTable& t = Seg(image, s);
            // used and firstNew stay within 0 to capacity, so the directory's own test passes and
            // only the rest of the image can refuse them.
            t.used = static_cast<uint16_t>(pick(t.capacity + 1u));
            t.firstNew = static_cast<uint16_t>(pick(t.capacity + 1u));
            taken += HotStartFrom(image, app) == 0;
        }
    EXPECT_GT(taken, rounds / 4) << rounds;  // damage to values alone is not seen: those images run
}

TEST(Heap, BufferHeapLivesInTheGlobalsAndIsCompactedEveryCycle)
{
    App app(".heap 256\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    // The buffer heap is placed inside the globals segment, which grows from 112 to 112 + 256
    // bytes.
    EXPECT_EQ(app.db()->table[T5SEG_GLOBALS].rawSize, 112u + 256u);
    T5Heap* heap = T5VM_GetHeap(app.db());
    ASSERT_NE(heap, nullptr);
    const uint32_t h1 = T5Heap_Alloc(heap, 10), h2 = T5Heap_Alloc(heap, 10), h3 = T5Heap_Alloc(heap, 10);
    ASSERT_TRUE(h1 && h2 && h3);
    T5Heap_Free(heap, h2);
    app.Cycles(1);
    // After h2 is freed, the next allocation returns h2 again, but only once a cycle has run.
    EXPECT_EQ(T5Heap_Alloc(heap, 4), h2);  // the cycle's compaction reclaimed the freed slot

    App malloced(".heap -1\n.program main\n    END\n");
    ASSERT_EQ(malloced.Build(), 0);
    T5Heap* mh = T5VM_GetHeap(malloced.db());
    ASSERT_NE(mh, nullptr);
    // A heap size of -1 reports -1 free space, yet allocations still succeed.
    EXPECT_EQ(T5Heap_GetFreeSpace(mh), -1);
    EXPECT_NE(T5Heap_Alloc(mh, 100), 0u);
}

TEST(Shutdown, ReleasesEveryResource)
{
    App app(MINIMAL);
    ASSERT_EQ(app.Build(), 0);
    for (uint32_t id = 1; id <= 5; ++id)
        EXPECT_EQ(T5VMRsc_CreateArray(app.db(), id, 10, 4), 1);
    // A free resource item is filled by hand with malloc'd data, marked and typed as memory, so
    // shutdown has to release it along with the five arrays.
    T5ResourceItem* mem = T5VMRsc_GetFreeItem(app.db());
    ASSERT_NE(mem, nullptr);
    ASSERT_TRUE(T5VMRsc_SetData(mem, std::malloc(32)));
    mem->mark = 1;
    mem->kind = T5RSC_MEMORY;
    EXPECT_EQ(T5VMRsc_Exist(app.db()), 1);
    app.ShutDown();
    EXPECT_EQ(T5VMRsc_Exist(app.db()), 0);
    // After shutdown no resource is left and the database no longer refers to any code.
    EXPECT_EQ(T5VMCode_OfDb(app.db()), nullptr);
}

}  // namespace
