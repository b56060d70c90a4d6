// Standard functions on the application's resources where the database or the code matters:
// files as resource items (a full table, handles from before a stop), array counts larger than
// their segment, and recipes whose offsets a damaged code sends outside it. The round trips and
// the peers run in the system tests.
#include <cstring>
#include <filesystem>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

#include "iec/vm/t5vmcode.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

uint32_t U32(const std::vector<uint8_t>& b, uint32_t at)
{
    uint32_t v = 0;
    if (at + 4 <= b.size())
        std::memcpy(&v, b.data() + at, 4);
    return v;
}

void SetU32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Every open takes a resource item until the 128 are gone; a failed open takes none; a stop
// closes them all and the handles kept from before name nothing afterwards.
TEST(StfFiles, HandlesAreResourceItems)
{
    ScratchRoot root;
    const auto fds = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto before = fds();
    App app(R"(
.var STRING(40) name = "/mnt/cfg/any.bin"
.var STRING(40) missing = "/mnt/cfg/none.bin"
.var DINT h
.var DINT hm = 7
.var DINT opened
.var DINT one = 1
.var BOOL z
.program main
    STF 71, [h, name]
    STF 70, [hm, missing]
    EQ.DINT z, h, hm
    JMPT z, full
    ADD.DINT opened, opened, one
full:
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(130);
    ASSERT_FALSE(app.Stopped());
    EXPECT_EQ(app.Dint("opened"), 128);
    EXPECT_EQ(app.Dint("h"), 0);
    EXPECT_EQ(app.Dint("hm"), 0);
    EXPECT_EQ(fds(), before + 128);
    app.ShutDown();
    EXPECT_EQ(fds(), before);
}

// A count the call names beyond what the segment holds reads and writes nothing.
TEST(StfFiles, RangesBeyondTheSegmentMoveNothing)
{
    ScratchRoot root;
    App app(R"(
.var STRING(40) name = "/mnt/cfg/range.bin"
.var USINT a[4] = [1, 2, 3, 4]
.var DINT h
.var DINT pos = 2
.var DINT n = 60000
.var DINT two = 2
.var DINT wrote
.var DINT wrote2
.var BOOL c
.program main
    STF 71, [h, name]
    STF 17, [wrote, #14, h, a, #65535, pos, n]
    STF 17, [wrote2, #14, h, a, #4, pos, two]
    STF 76, [c, h]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.Cycles(1);
    EXPECT_EQ(app.Dint("wrote"), 0);
    EXPECT_EQ(app.Dint("wrote2"), 2);
    EXPECT_EQ(iectest::ReadFile(root.path() + "/mnt/cfg/range.bin"), (std::vector<uint8_t>{3, 4}));
}

const char* RECIPES = R"(
.var INT a = 1
.var INT b = 2
.var STRING(8) s = "old"
.var BOOL ok
.var DINT rcp = 0
.var DINT col = 1
.recipe 0 a 10, 20
.recipe 0 s "x", "yy"
.recipe 0 b 30, 40
.program main
    STF 158, [ok, rcp, col]
    END
)";

// The recipe section's offsets: recipe 0 and its variable entries.
struct Layout {
    uint32_t section, recipe, entries[3];
};

Layout Find(const std::vector<uint8_t>& code)
{
    Layout l{};
    l.section = U32(code, U32(code, 40) + 4 * 13);
    l.recipe = U32(code, l.section + 4);
    for (uint32_t k = 0; k < 3; ++k)
        l.entries[k] = U32(code, l.recipe + 4 + 4 * k);
    return l;
}

// Offsets a damaged code sends past its end: the recipe is refused, an entry skipped, a text
// that would run past the end is not copied; the rest still applies.
TEST(StfRecipes, OffsetsStayInsideTheCode)
{
    const struct {
        const char* what;
        int patch;  // 0 recipe offset, 1 first entry, 2 the column count, 3 none
        int32_t col;
        bool ok;
        int16_t a, b;
        const char* s;
    } cases[] = {
        {"intact", 3, 1, true, 20, 40, "yy"},
        {"recipe beyond the code", 0, 1, false, 1, 2, "old"},
        {"entry beyond the code", 1, 1, true, 1, 40, "yy"},
        {"columns beyond the code", 2, 60000, true, 1, 2, "old"},
    };
    for (const auto& c : cases) {
        App app(RECIPES);
        std::vector<uint8_t>& code = app.Bytes();
        const Layout l = Find(code);
        ASSERT_NE(l.section, 0u);
        const uint32_t far = static_cast<uint32_t>(code.size()) - 2;
        if (c.patch == 0)
            SetU32(code, l.section + 4, 0xFFFFFFF0u);
        else if (c.patch == 1)
            SetU32(code, l.recipe + 4, far + 100);
        else if (c.patch == 2)
            code[l.recipe + 2] = code[l.recipe + 3] = 0xFF;
        app.Rebind();
        ASSERT_EQ(app.Build(), 0) << c.what;
        app.SetDint("col", c.col);
        app.Cycles(1);
        EXPECT_EQ(app.Byte("ok"), c.ok ? 1 : 0) << c.what;
        EXPECT_EQ(app.Int("a"), c.a) << c.what;
        EXPECT_EQ(app.Int("b"), c.b) << c.what;
        EXPECT_EQ(app.Str("s"), c.s) << c.what;
    }
}

// A descriptor the application did not open is no socket to it, even when the number is that
// of an open socket of the process (the runtime's own servers have such numbers).
TEST(StfSockets, OnlyRecordedSocketsAreUsed)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    App app(R"(
.var DINT fd
.var DINT eight = 8
.var STRING(20) text = "secret"
.var STRING(20) rx = "keep"
.var USINT buf[4]
.var DINT sent
.var DINT sent2
.var DINT got
.var DINT got2
.var BOOL valid
.var BOOL closed
.var BOOL connected
.program main
    STF 151, [sent, fd, eight, text]
    STF 214, [sent2, fd, eight, buf, #4]
    STF 152, [got, fd, eight, rx]
    STF 215, [got2, fd, eight, buf, #4]
    STF 155, [valid, fd]
    STF 154, [connected, fd]
    STF 150, [closed, fd]
    END
)");
    ASSERT_EQ(app.Build(), 0);
    app.SetDint("fd", pair[0]);
    ASSERT_EQ(write(pair[1], "in", 2), 2);
    app.Cycles(1);
    for (const char* v : {"sent", "sent2", "got", "got2"})
        EXPECT_EQ(app.Dint(v), 0) << v;
    for (const char* v : {"valid", "connected", "closed"})
        EXPECT_EQ(app.Byte(v), 0) << v;
    EXPECT_EQ(app.Str("rx"), "keep");
    char b[8];
    EXPECT_EQ(read(pair[1], b, sizeof b), -1);  // nothing was sent
    EXPECT_EQ(read(pair[0], b, sizeof b), 2);   // nothing was taken, and the socket is still open
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
