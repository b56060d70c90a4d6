// Standard functions and the controller's string blocks where the database's state matters:
// locked results, the degree mode, string tables whose texts lie outside the code, and arrays at
// the end of their segment. The tables of values run against Python in the system tests.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "iec/blocks/t5bstr.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5vmcode.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

void Lock(App& app, const std::string& name, uint8_t bit) { T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index(name)] |= bit; }

// A locked result keeps its value; the functions that must store anyway do (SETBIT, SWAB of a
// TIME or a STRING), and USEDEGREES still changes the mode.
TEST(Stf, LockedResultsKeepTheirValue)
{
    App app(R"(
.var STRING(20) in = "abcdef"
.var STRING(20) left = "keep"
.var STRING(20) mid = "keep"
.var STRING(20) hex = "keep"
.var STRING(20) num = "keep"
.var STRING(20) fmt = "keep"
.var STRING(20) swab = "keep"
.var DINT n = 2
.var DINT b3 = 3
.var DINT big = 4660
.var DINT maxr = 7
.var INT word = 4660
.var INT setb = 0
.var TIME t = T#5s
.var TIME tswab
.var BOOL on = TRUE
.var BOOL deg = TRUE
.program main
    STF 45, [left, in, n]
    STF 46, [mid, in, n, n]
    STF 90, [hex, big]
    STF 196, [num, #2, big, n, n]
    STF 171, [fmt, in]
    STF 22, [maxr, big, n]
    STF 169, [setb, #11, word, b3, on]
    STF 219, [tswab, #4, t]
    STF 219, [swab, #5, in]
    STF 91, [deg, on]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    for (const char* s : {"left", "mid", "hex", "num", "fmt", "swab"})
        Lock(app, s, T5LOCK_STRING);
    Lock(app, "maxr", T5LOCK_DATA32);
    Lock(app, "setb", T5LOCK_DATA16);
    Lock(app, "tswab", T5LOCK_TIME);
    Lock(app, "deg", T5LOCK_DATA8);
    app.Cycles(2);
    ASSERT_FALSE(app.Stopped());
    for (const char* s : {"left", "mid", "hex", "num", "fmt"})
        EXPECT_EQ(app.Str(s), "keep") << s;
    EXPECT_EQ(app.Dint("maxr"), 7);
    EXPECT_EQ(app.Int("setb"), 4660 | 8);
    EXPECT_EQ(app.Time("tswab"), 5000u);
    EXPECT_EQ(app.Str("swab"), "abcdef");
    EXPECT_EQ(app.Byte("deg"), 1);
    EXPECT_TRUE(app.st()->flags & T5FLAG_DEGREES);
}

// What depends on the target's integer widths and number formatting, so that the 32-bit build
// runs it too (the full tables run against Python in the system tests).
TEST(Stf, WidthsAndFormattingOnThisTarget)
{
    App app(R"(
.function INTTOASCII
.function DINTTOASCII
.function REALTOASCII
.var LINT m1 = -1
.var LINT one64 = 1
.var LINT n60 = 60
.var LINT n63 = 63
.var LINT n64 = 64
.var LINT shr64
.var LINT shl64
.var LINT rol64
.var DINT big = 123456789
.var DINT bcd
.var DINT imin = -2147483648
.var DINT rnd
.var UDINT u = 287454020
.var UDINT swab
.var LINT lmin = -9223372036854775808
.var ULINT umax = 18446744073709551615
.var REAL r = 3.75
.var LREAL mega = 1000000.5
.var DINT w0 = 0
.var DINT w6 = 6
.var DINT d0 = 0
.var DINT d3 = 3
.var STRING(30) t1
.var STRING(30) t2
.var STRING(30) t3
.var STRING(30) t4
.var INT in = -314
.var INT dec2 = 2
.var INT dec3 = 3
.var INT wid6 = 6
.var INT wid15 = 15
.var BOOL zf = TRUE
.var BOOL nozf
.var REAL pi = 3.14159
.var REAL far = 12345.678
.var USINT a1[16]
.var USINT a2[16]
.var USINT a3[16]
.var USINT a4[16]
.var BOOL ok1
.var BOOL ok2
.var BOOL ok3
.var BOOL ok4
.program main
    STF 209, [shr64, m1, n60]
    STF 208, [shl64, one64, n63]
    STF 206, [rol64, one64, n64]
    STF 78, [bcd, big]
    STF 29, [rnd, imin]
    STF 219, [swab, #16, u]
    STF 196, [t1, #12, lmin, w0, d0]
    STF 196, [t2, #17, umax, w0, d0]
    STF 196, [t3, #3, r, w6, d3]
    STF 196, [t4, #13, mega, w0, d0]
    CUSTOM 1, [in, a1, #16, dec2, wid6, zf, ok1], 5
    CUSTOM 2, [imin, a2, #16, dec3, wid15, nozf, ok2], 5
    CUSTOM 3, [pi, a3, #16, dec2, wid6, nozf, ok3], 5
    CUSTOM 3, [far, a4, #16, dec2, wid6, nozf, ok4], 5
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    ASSERT_FALSE(app.Stopped());
    EXPECT_EQ(app.Lint("shr64"), -1);
    EXPECT_EQ(app.Ulint("shl64"), 0x8000000000000000ull);
    EXPECT_EQ(app.Lint("rol64"), 1);
    EXPECT_EQ(app.Udint("bcd"), 0x23456789u);
    EXPECT_GE(app.Dint("rnd"), 0);
    EXPECT_EQ(app.Udint("swab"), 0x44332211u);
    EXPECT_EQ(app.Str("t1"), "-9223372036854775808");
    EXPECT_EQ(app.Str("t2"), "18446744073709551615");
    EXPECT_EQ(app.Str("t3"), " 3.750");
    EXPECT_EQ(app.Str("t4"), "1e+06");
    const struct {
        const char* array;
        const char* ok;
        const char* text;
        uint8_t fits;
    } conversions[] = {{"a1", "ok1", "-03.14", 1}, {"a2", "ok2", "-2147483.648", 1}, {"a3", "ok3", "  3.14", 1},
                       {"a4", "ok4", "12345.", 0}};
    for (const auto& c : conversions) {
        EXPECT_STREQ(reinterpret_cast<const char*>(T5_Seg(app.db(), T5SEG_DATA8) + app.Index(c.array)), c.text);
        EXPECT_EQ(app.Byte(c.ok), c.fits) << c.array;
    }
}

// A REAL that is no number or infinite has no integer part: the field of "*" characters, as for
// an LREAL, whatever the width and decimals. The strings are wide enough for any DINT's text, so
// a saturated or converted integer part would show.
TEST(Stf, NumberTextOfNanAndInfinity)
{
    App app(R"(
.var REAL r
.var LREAL l
.var DINT w
.var DINT d
.var STRING(12) tr
.var STRING(12) tl
.program main
    STF 196, [tr, #3, r, w, d]
    STF 196, [tl, #13, l, w, d]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x;
        int32_t w, d;
        const char* text;
    } rows[] = {
        {nan, 0, 0, "************"}, {inf, 0, 0, "************"}, {-inf, 0, 0, "************"},
        {nan, 5, 2, "*****"},    {inf, -4, 0, "****"},     {-nan, 3, 0, "***"},
        {-1.5, 5, 1, " -1.5"},  // finite values as before
    };
    uint32_t tick = 1000;
    for (const auto& r : rows) {
        app.Set<float>("r", T5SEG_DATA32, static_cast<float>(r.x));
        app.Set<double>("l", T5SEG_DATA64, r.x);
        app.SetDint("w", r.w);
        app.SetDint("d", r.d);
        app.Cycles(1, tick++);
        EXPECT_EQ(app.Str("tr"), r.text) << r.x << " " << r.w;
        EXPECT_EQ(app.Str("tl"), r.text) << r.x << " " << r.w;
    }
    EXPECT_FALSE(app.Stopped());
}

// A table's counted text must lie inside the code: a length reaching past its end gives the
// empty string, one that ends at the code's last byte still loads.
TEST(Stf, LoadStringStaysInsideTheCode)
{
    App app(R"(
.string 1 1 "abc"
.string 1 2 "de"
.var DINT one = 1
.var DINT two = 2
.var STRING(255) s1 = "old"
.var STRING(255) s2 = "old"
.program main
    STF 176, [s1, one]
    STF 176, [s2, two]
    END
)");
    std::vector<uint8_t>& code = app.Bytes();
    const uint8_t* table = T5VMCode_GetStringTable(app.Code(), 1);
    ASSERT_NE(table, nullptr);
    const auto at = static_cast<uint32_t>(table - code.data());
    // Three bytes after the code's sections: text 1 claims 5 characters from the first of them,
    // text 2 is "z" in the last two.
    const auto end = static_cast<uint32_t>(code.size());
    const uint32_t off1 = end - at, off2 = end + 1 - at;
    std::memcpy(&code[at + 8], &off1, 4);
    std::memcpy(&code[at + 12], &off2, 4);
    code.insert(code.end(), {5, 1, 'z'});
    app.Rebind();
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Str("s1"), "");
    EXPECT_EQ(app.Str("s2"), "z");
    EXPECT_FALSE(app.Stopped());
}

// An array at the end of the 8-bit segment whose call claims 40 elements: the blocks use the 4
// it has. A text of WIDTH 6 needs 7 and is refused whole; WIDTH 3 fits.
TEST(StringBlocks, ArraysAtTheSegmentEndAreBoundedByWhatTheyHold)
{
    App app(R"(
.function INTTOASCII
.function SETSTRING
.function STRINGLENA
.var INT in = 1234
.var INT dec = 0
.var INT w6 = 6
.var INT w3 = 3
.var BOOL zf
.var BOOL ok6 = TRUE
.var BOOL ok3
.var BOOL set
.var STRING(20) s = "abcdefgh"
.var INT len
.var USINT a[4]
.program main
    CUSTOM 1, [in, a, #40, dec, w6, zf, ok6], 5
    CUSTOM 1, [in, a, #40, dec, w3, zf, ok3], 5
    CUSTOM 3, [a, #40, len], 1
    CUSTOM 2, [s, a, #40, set], 2
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    ASSERT_EQ(app.Index("a") + 4, db->table[T5SEG_DATA8].capacity);
    app.Cycles(1);
    ASSERT_FALSE(app.Stopped());
    EXPECT_EQ(app.Byte("ok6"), 0);
    EXPECT_EQ(app.Byte("ok3"), 0);  // "1234" does not fit 3 characters
    EXPECT_EQ(app.Int("len"), 3);  // "123" and its 0 byte
    EXPECT_EQ(app.Byte("set"), 1);
    EXPECT_EQ(std::memcmp(T5_Seg(db, T5SEG_DATA8) + app.Index("a"), "abcd", 4), 0);
}

// Opening the destination empties it: a copy onto the source under another name (another
// spelling of its path, a link) would lose the file. Refused, the file kept; a copy elsewhere
// still works.
TEST(Stf, FileCopiedOntoItselfIsRefusedAndKept)
{
    ScratchRoot scratch;
    App app(R"(
.var STRING(60) src = "/mnt/cfg/data.txt"
.var STRING(60) dst
.var BOOL ok
.program main
    STF 180, [ok, src, dst]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    namespace fs = std::filesystem;
    const std::string host = T5File_HostPath("/mnt/cfg/data.txt");
    fs::create_directories(fs::path(host).parent_path());
    fs::create_directories(T5File_HostPath("/opt/zelmar/"));
    std::ofstream(host, std::ios::binary) << "the only copy";
    fs::create_hard_link(host, T5File_HostPath("/opt/zelmar/hard.txt"));
    fs::create_symlink(host, T5File_HostPath("/opt/zelmar/soft.txt"));
    const struct {
        const char* dst;
        bool ok;
    } rows[] = {
        {"/mnt/cfg/data.txt", false}, {"/mnt/cfg/./data.txt", false}, {"/mnt/USB0/../cfg//data.txt", false},
        {"hard.txt", false},          {"soft.txt", false},            {"/mnt/cfg/copy.txt", true},
    };
    uint32_t tick = 1000;
    for (const auto& r : rows) {
        T5VMStr_AscForce(T5_String(app.db(), app.Index("dst")), r.dst, static_cast<uint32_t>(std::strlen(r.dst)));
        app.SetByte("ok", !r.ok);
        app.Cycles(1, tick++);
        EXPECT_EQ(app.Byte("ok"), r.ok ? 1 : 0) << r.dst;
        std::ifstream f(host, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "the only copy") << r.dst;
    }
    std::ifstream copy(T5File_HostPath("/mnt/cfg/copy.txt"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "the only copy");
    EXPECT_FALSE(app.Stopped());
}

// MBSHIFT shifts N places in one pass: the same bits as N single-bit shifts of the bit string
// (first bit = bit 7 of the first byte), for every direction, mode and fill, N up to 255 and
// beyond the string's length, in a run that starts inside the array.
TEST(Stf, MultiByteShiftAsNSingleBitShifts)
{
    App app(R"(
.var USINT arr[40]
.var DINT start
.var DINT len
.var DINT n
.var BOOL right
.var BOOL rotate
.var BOOL fill
.var BOOL ok
.program main
    STF 134, [ok, #14, arr, #40, start, len, n, right, rotate, fill]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    auto model = [](std::vector<uint8_t> b, uint32_t at, uint32_t len, int n, bool right, bool rotate, bool fill) {
        const uint32_t bits = len * 8;
        auto get = [&](uint32_t i) { return (b[at + i / 8] >> (7 - i % 8)) & 1; };
        auto put = [&](uint32_t i, int v) {
            const auto m = static_cast<uint8_t>(0x80u >> (i % 8));
            b[at + i / 8] = static_cast<uint8_t>(v ? b[at + i / 8] | m : b[at + i / 8] & ~m);
        };
        for (int k = 0; k < n; ++k) {
            if (right) {
                const int in = rotate ? get(bits - 1) : fill;
                for (uint32_t i = bits - 1; i > 0; --i)
                    put(i, get(i - 1));
                put(0, in);
            } else {
                const int in = rotate ? get(0) : fill;
                for (uint32_t i = 0; i + 1 < bits; ++i)
                    put(i, get(i + 1));
                put(bits - 1, in);
            }
        }
        return b;
    };
    uint32_t seed = 12345, tick = 1000;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
    uint8_t* arr = T5_Seg(app.db(), T5SEG_DATA8) + app.Index("arr");
    for (int c = 0; c < 400; ++c) {
        std::vector<uint8_t> before(40);
        for (auto& x : before)
            x = static_cast<uint8_t>(next());
        const uint32_t len = 1 + next() % 24, start = next() % (41 - len);
        const int n = c % 5 == 0 ? static_cast<int>(next() % 256) : static_cast<int>(next() % (len * 8 + 3));
        const bool right = c & 1, rotate = c & 2, fill = c & 4;
        std::memcpy(arr, before.data(), 40);
        app.SetDint("start", static_cast<int32_t>(start));
        app.SetDint("len", static_cast<int32_t>(len));
        app.SetDint("n", n);
        app.SetByte("right", right);
        app.SetByte("rotate", rotate);
        app.SetByte("fill", fill);
        app.Cycles(1, tick++);
        ASSERT_EQ(app.Byte("ok"), 1);
        ASSERT_EQ(std::vector<uint8_t>(arr, arr + 40), model(before, start, len, n, right, rotate, fill))
            << "start " << start << " len " << len << " n " << n << " right " << right << " rotate " << rotate
            << " fill " << fill;
    }
}

// The string library's test block and test function: their answers and work, and no block
// table lists them.
TEST(Stf, TestBlockAndTestFunctionOfTheStringLibrary)
{
    App app(R"(
.var BOOL in = TRUE
.var BOOL out
.var INT x = 21
.var INT y
.var DINT seen = 123
.publish seen
.publish x
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    const uint16_t adder[] = {static_cast<uint16_t>(app.Index("in")), static_cast<uint16_t>(app.Index("out"))};
    uint8_t kept = 0x55;
    EXPECT_EQ(ADDER_ANY(T5FBCMD_INSTSIZE, db, nullptr, nullptr, adder), 1);
    EXPECT_EQ(ADDER_ANY(T5FBCMD_CANANYTYPE, db, nullptr, nullptr, adder), 1);
    EXPECT_EQ(ADDER_ANY(T5FBCMD_GETID, db, nullptr, nullptr, adder), 0);
    EXPECT_EQ(ADDER_ANY(T5FBCMD_INITINSTANCE, db, nullptr, &kept, adder), 0);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(ADDER_ANY(T5FBCMD_EXECUTE, db, nullptr, &kept, adder), 0);
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(app.Byte("out"), 0);
    app.SetByte("in", 0);
    ADDER_ANY(T5FBCMD_EXECUTE, db, nullptr, &kept, adder);
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(app.Byte("out"), 1);

    const uint16_t twice[] = {static_cast<uint16_t>(app.Index("x")), static_cast<uint16_t>(app.Index("y"))};
    EXPECT_EQ(NEW_FUNC(T5FBCMD_CANANYTYPE, db, nullptr, nullptr, twice), 1);
    EXPECT_EQ(NEW_FUNC(T5FBCMD_INSTSIZE, db, nullptr, nullptr, twice), 0);
    ::testing::internal::CaptureStdout();
    NEW_FUNC(T5FBCMD_EXECUTE, db, nullptr, nullptr, twice);
    const std::string changed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(app.Int("y"), 42);
    // Each published variable, whatever order the map keeps.
    EXPECT_NE(changed.find("data is *pMap->pData      123\n"), std::string::npos) << changed;
    EXPECT_NE(changed.find("data is *pMap->pData       21\n"), std::string::npos) << changed;
    EXPECT_EQ(changed.size(), 2 * std::strlen("data is *pMap->pData      123\n"));
    ::testing::internal::CaptureStdout();
    NEW_FUNC(T5FBCMD_EXECUTE, db, nullptr, nullptr, twice);  // OUT unchanged: nothing printed
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    for (const char* name : {"ADDER_ANY", "NEW_FUNC", "DEGTORAD"}) {
        T5HlibFind find{};
        std::strncpy(find.name, name, sizeof find.name - 1);
        T5VMFbl_List(T5HLIB_FIND, &find, 0);
        EXPECT_EQ(find.handler != nullptr, std::strcmp(name, "DEGTORAD") == 0) << name;
    }
}

}  // namespace

// SIGSCALE reads the application's signals by number, and nothing else: 0.0 for a missing or
// one-point signal, and the result stays while locked.
TEST(Stf, SigscaleReadsTheApplicationsSignals)
{
    App app(R"(
.ext 24
.signal 1 0 0.0, 100 10.0, 300 -10.0
.signal 2 0 5.0
.var DINT one = 1
.var DINT two = 2
.var DINT three = 3
.var DINT minus = -1
.var TIME t50 = T#50ms
.var TIME t200 = T#200ms
.var TIME t1s = T#1s
.var REAL a
.var REAL b
.var REAL c
.var REAL d
.var REAL e
.var REAL f
.var REAL locked = 7.0
.program main
    STF 177, [a, one, t50]
    STF 177, [b, one, t200]
    STF 177, [c, one, t1s]
    STF 177, [d, two, t50]
    STF 177, [e, three, t50]
    STF 177, [f, minus, t50]
    STF 177, [locked, one, t50]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    Lock(app, "locked", T5LOCK_DATA32);
    app.Cycles(1);
    ASSERT_FALSE(app.Stopped());
    const struct {
        const char* name;
        float want;
    } cases[] = {{"a", 5.0f}, {"b", 0.0f}, {"c", -10.0f}, {"d", 0.0f}, {"e", 0.0f}, {"f", 0.0f}, {"locked", 7.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(app.Real(c.name), c.want) << c.name;
}

// PRINTF takes its format from the application: the integer conversions use the four values,
// anything else (a text or pointer conversion, a length modifier, a field too wide to be a
// number's) appears as written and takes no value.
TEST(Stf, PrintfFormatsOnlyIntegers)
{
    const struct {
        const char* format;
        const char* line;
    } cases[] = {
        {"%d|%i|%u|%x", "-7|255|4294967295|1000"},
        {"%X %o %c", "FFFFFFF9 377 \xff"},
        {"%5d|%-4x|%.3d|%+d%%", "   -7|ff  |-001|+4096%"},
        {"%s %n %p %f %ld %d", "%s %n %p %f %ld -7"},
        {"%100d %2147483648d %.99d %d", "%100d %2147483648d %.99d -7"},
        {"%d %d %d %d %d", "-7 255 -1 4096 %d"},
        {"100%", "100%"},
    };
    for (const auto& c : cases) {
        App app(std::string(R"(
.var STRING(60) fmt = ")") + c.format + R"("
.var DINT a = -7
.var DINT b = 255
.var DINT m = -1
.var DINT k = 4096
.var BOOL r = TRUE
.program main
    STF 80, [r, fmt, a, b, m, k]
    END
)");
        ASSERT_EQ(app.Build(), 0);
        testing::internal::CaptureStdout();
        app.Cycles(1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << c.format << " gave " << out;
        EXPECT_EQ(app.Byte("r"), 0);
    }
}

// LOGMESSAGE pushes its entry; FATALSTOP(TRUE) stops without entry 17; the register-parameter
// functions stop with it.
TEST(Stf, ApplicationControlStopsAndLogs)
{
    const struct {
        int slot;
        bool stops;
        std::vector<std::pair<uint16_t, uint16_t>> log;
    } cases[] = {
        {94, false, {{0x2345, 6}}},
        {135, true, {}},
        {194, true, {{17, 194}}},
        {195, true, {{17, 195}}},
    };
    for (const auto& c : cases) {
        App app(R"(
.var DINT code = 0x12345
.var DINT arg = 0x10006
.var DINT data = 99
.var BOOL in = TRUE
.var BOOL r
.var DINT after
.program main
    STF )" + std::string(c.slot == 135 ? "135, [r, in]" : c.slot == 94 ? "94, [r, code, arg, data]" : std::to_string(c.slot) + ", [r, code]") + R"(
    LDI.DINT after, 1
    END
)");
        ASSERT_EQ(app.Build(), 0);
        app.Cycles(1);
        EXPECT_EQ(app.Stopped(), c.stops) << c.slot;
        EXPECT_EQ(app.Dint("after"), c.stops ? 0 : 1) << c.slot;
        const auto log = app.Log();
        ASSERT_EQ(log.size(), c.log.size()) << c.slot;
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].code, c.log[i].first);
            EXPECT_EQ(log[i].argument, c.log[i].second);
        }
    }
}
