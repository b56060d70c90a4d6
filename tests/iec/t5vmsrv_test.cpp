// The VM request server: connect and the places' passwords, read objects, execute, poll and the
// subscriptions, on applications built by the code builder.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util.h"
#include "iec/blocks/t5blocks.h"
#include "iec/comm/t5cs.h"
#include "iec/comm/t5ea.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmlog.h"
#include "iec_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using iectest::App;

// Application with a connect password, 4660 (0x1234), and one variable per type the read test
// decodes; the initial values make plain big-endian bytes: 305419896 is 0x12345678,
// 81985529216486895 is 0x0123456789ABCDEF, and 1500 is 0x05DC.
constexpr const char* VARS = R"(
.app VARS
.password 4660
.var BOOL flag = TRUE
.var INT level = -2
.var DINT speed = 305419896
.var LINT big = 81985529216486895
.var TIME delay = 1500
.var STRING(12) label = "tank"
.var DINT spare
.program main
    END
)";

// Application without a password, with one STRING(8) for the string-size table and a 64-byte
// complex-type segment that the offset tests read at byte 8 and refuse at byte 62.
constexpr const char* OPEN = R"(
.app OPEN
.var DINT speed = 7
.var STRING(8) label = "ab"
.ctseg 64
.ctinit 8 1 2 3 4
.program main
    END
)";

// One answer frame split up: the echoed request id, the status byte, and everything after the
// 4-byte header.
struct Answer {
    uint8_t id = 0, status = 0;
    Bytes data;
};

// One request through the whole server, sized as the question would hold it.
Answer Serve(T5VmDb* db, uint8_t kind, const Bytes& data, T5VMAccess* access = nullptr, int declared = -1)
{
    // Request header: id 7, the kind, then a big-endian 16-bit data length that is filled in on
    // the next line.
    Bytes req = {7, kind, 0, 0};
    // A negative declared value sends the real data size; any other value lets a test claim a
    // length the data does not hold.
    PutBe16(req.data() + 2, static_cast<uint16_t>(declared < 0 ? data.size() : declared));
    req.insert(req.end(), data.begin(), data.end());
    // The 16 spare bytes and the 0xEE fill mean bytes the server leaves unwritten hold a known
    // value rather than whatever was on the stack.
    uint8_t out[T5VMREQ_ANSWER_MAX + 16];
    std::memset(out, 0xEE, sizeof out);
    // T5VM_Serve returns the answer's length in bytes, header included.
    const int n = T5VM_Serve(db, req.data(), static_cast<uint32_t>(req.size()), out, access);
    EXPECT_GE(n, 4);
    EXPECT_LE(n, static_cast<int>(T5VMREQ_ANSWER_MAX));
    Answer a;
    a.id = out[0];
    a.status = out[1];
    // The answer's own length field must agree with the returned size, so a server that writes one
    // length and reports another fails here.
    EXPECT_EQ(GetBe16(out + 2) + 4, n);
    a.data.assign(out + 4, out + n);
    return a;
}

// Builds read-objects data: a count byte, then kind and big-endian 16-bit index per item; for
// example {{2, 0}} gives {1, 2, 0, 0}. The count is cut to 8 bits.
Bytes Objects(std::initializer_list<std::pair<uint8_t, uint16_t>> items)
{
    Bytes b = {static_cast<uint8_t>(items.size())};
    for (const auto& [kind, index] : items)
        b.insert(b.end(), {kind, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)});
    return b;
}

// Big-endian bytes of v; for example Be32(4660) is {0, 0, 0x12, 0x34}, the form a connect carries
// its password in.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST(VmRequests, ConnectChecksThePasswordAndThePlaceRemembersIt)
{
    App app(VARS);
    ASSERT_EQ(app.Build(), 0);
    const Bytes status = Objects({{2, 0}});
    // Only exactly four bytes equal to the password connect; a wrong value, a short one or none
    // are all refused with 255.
    struct Case {
        const char* what;
        Bytes data;
        uint8_t status;
    } cases[] = {
        {"right", Be32(4660), 0},
        {"wrong", Be32(4661), 255},
        {"two bytes", {0x12, 0x34}, 255},
        {"none", {}, 255},
    };
    for (const Case& c : cases) {
        // Each case gets its own zeroed place, so one case's connect cannot open the next.
        T5VMAccess access{};
        const Answer a = Serve(app.db(), T5VMREQ_CONNECT, c.data, &access);
        EXPECT_EQ(a.id, 7) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
        // The connect answer carries the same six data bytes whatever its status.
        EXPECT_EQ(a.data, (Bytes{0x23, 0x28, 0, 0, 0, 0})) << c.what;
        // Every other kind follows the place's connect.
        EXPECT_EQ(Serve(app.db(), T5VMREQ_READOBJECTS, status, &access).status, c.status) << c.what;
        // Poll data is area, 32-bit offset, 16-bit length and 32-bit stamp; only the status is
        // checked here, not the poll's content.
        EXPECT_EQ(Serve(app.db(), T5VMREQ_POLL, {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}, &access).status, c.status) << c.what;
    }
    // A place that never connected is refused; a good connect followed by a bad one closes it.
    T5VMAccess place{};
    // An application with a password refuses a place that never connected, even for execute.
    EXPECT_EQ(Serve(app.db(), T5VMREQ_EXECUTE, {0, 1}, &place).status, 255);
    Serve(app.db(), T5VMREQ_CONNECT, Be32(4660), &place);
    EXPECT_EQ(Serve(app.db(), T5VMREQ_EXECUTE, {0, 1}, &place).status, 0);
    Serve(app.db(), T5VMREQ_CONNECT, Be32(1), &place);
    EXPECT_EQ(Serve(app.db(), T5VMREQ_EXECUTE, {0, 1}, &place).status, 255);
    // The password of another application opens nothing here.
    T5VMAccess earlier{1, 99};
    EXPECT_EQ(Serve(app.db(), T5VMREQ_READOBJECTS, status, &earlier).status, 255);
    // Place was closed by the failed connect above, so this kind is refused as well.
    EXPECT_EQ(Serve(app.db(), 9, {}, &place).status, 255);

    // Without a password every place is served, and so is a connect without data.
    App open(OPEN);
    ASSERT_EQ(open.Build(), 0);
    T5VMAccess fresh{};
    EXPECT_EQ(Serve(open.db(), T5VMREQ_READOBJECTS, status, &fresh).status, 0);
    EXPECT_EQ(Serve(open.db(), T5VMREQ_CONNECT, {}, &fresh).status, 0);
    // With no application at all, a connect still answers status 0.
    EXPECT_EQ(Serve(nullptr, T5VMREQ_CONNECT, Be32(5), &fresh).status, 0);
}

TEST(VmRequests, ExecuteAppendsWordsBehindWhatIsQueued)
{
    App app(OPEN);
    ASSERT_EQ(app.Build(), 0);
    // Pretend 1000 bytes are already queued, so the append starts there.
    app.st()->execLen = 1000;
    // From 1000 queued bytes, 24 more are refused and 22 are accepted below, which fixes the
    // queue's limit between the two; a refusal leaves execLen untouched.
    EXPECT_EQ(Serve(app.db(), T5VMREQ_EXECUTE, Bytes(24, 1)).status, 255);
    EXPECT_EQ(app.st()->execLen, 1000);
    Bytes words(22, 0);
    // The first word, 0x1234, is sent big-endian and read back with T5_Rd16 at the old end of the
    // queue.
    words[0] = 0x12, words[1] = 0x34;
    const Answer a = Serve(app.db(), T5VMREQ_EXECUTE, words);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.data.empty());
    EXPECT_EQ(app.st()->execLen, 1022);
    const uint8_t* buf = T5_Seg(app.db(), T5SEG_EXECBUF);
    EXPECT_EQ(T5_Rd16(buf + 1000), 0x1234);
    // A word also appears just behind the new end of the queue; the test expects 68 there.
    EXPECT_EQ(T5_Rd16(buf + 1022), 68);
    // A declared length beyond the question counts what the question holds.
    app.st()->execLen = 0;
    // The header claims 1000 bytes but only 2 follow: execLen goes from 0 to 2, not 1000.
    EXPECT_EQ(Serve(app.db(), T5VMREQ_EXECUTE, {0, 5}, nullptr, 1000).status, 0);
    EXPECT_EQ(app.st()->execLen, 2);
    // Without an application nothing happens.
    EXPECT_EQ(Serve(nullptr, T5VMREQ_EXECUTE, {0, 5}).status, 0);
}

TEST(VmRequests, PollChecksAreaLengthStampAndRange)
{
    App app(OPEN);
    ASSERT_EQ(app.Build(), 0);
    // Every poll must carry this stamp; a different one is answered with 'F' instead of data.
    const uint32_t stamp = app.st()->codeStamp;
    // Builds the 11 poll bytes in order: area, big-endian offset, big-endian length, big-endian
    // stamp.
    auto poll = [&](uint8_t area, uint32_t offset, uint16_t length, uint32_t s) {
        Bytes d = {area};
        const Bytes o = Be32(offset), st = Be32(s);
        d.insert(d.end(), o.begin(), o.end());
        d.push_back(static_cast<uint8_t>(length >> 8));
        d.push_back(static_cast<uint8_t>(length));
        d.insert(d.end(), st.begin(), st.end());
        return Serve(app.db(), T5VMREQ_POLL, d);
    };
    // Area 0 is the status block itself: 248 bytes come back behind an 8-byte header (a zero, the
    // area, the offset and the length), 256 bytes in all.
    const Answer whole = poll(0, 0, 248, stamp);
    EXPECT_EQ(whole.status, 0);
    ASSERT_EQ(whole.data.size(), 256u);
    EXPECT_EQ(Bytes(whole.data.begin(), whole.data.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 248}));
    EXPECT_EQ(std::memcmp(whole.data.data() + 8, app.st(), 248), 0);

    const uint32_t total = T5VM_GetTotalDBSize(app.db());
    struct Case {
        const char* what;
        uint8_t area;
        uint32_t offset;
        uint16_t length;
        uint32_t stamp;
        // Every refusal has status 0 and a single data byte: 6 for a bad area, length or range,
        // 'F' for a wrong stamp.
        uint8_t answer;
    } cases[] = {
        {"too long", 0, 0, 1001, stamp, 6},
        {"area 100", 100, 0, 4, stamp, 6},
        {"area 40", 40, 0, 4, stamp, 6},
        {"wrong stamp", 0, 0, 4, stamp + 1, 'F'},
        {"past the segment", 0, 245, 4, stamp, 6},
        {"offset wraps in 32 bits", 255, 0xFFFFFFF0u, 1000, stamp, 6},
        {"past the database", 255, total - 2, 4, stamp, 6},
        {"past the string table", 254, 0, 2, stamp, 6},
    };
    for (const Case& c : cases) {
        const Answer a = poll(c.area, c.offset, c.length, c.stamp);
        EXPECT_EQ(a.status, 0) << c.what;
        EXPECT_EQ(a.data, Bytes{c.answer}) << c.what;
    }
    // The database from its start; the table of string sizes (one STRING of 8).
    EXPECT_EQ(poll(255, 0, 16, stamp).data.size(), 24u);
    // Area 254 holds one byte per STRING, here the 8 of label; a length of 2 runs past it, as the
    // last case shows.
    EXPECT_EQ(poll(254, 0, 1, stamp).data, (Bytes{0, 254, 0, 0, 0, 0, 0, 1, 8}));
    // Three data bytes cannot hold a poll request and give 6.
    EXPECT_EQ(Serve(app.db(), T5VMREQ_POLL, {0, 0, 0}).data, Bytes{6});
    EXPECT_EQ(Serve(nullptr, T5VMREQ_POLL, {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1}).data, Bytes{'E'});
}

TEST(VmRequests, ReadObjectsAnswersInFullOrNotAtAll)
{
    App app(VARS);
    ASSERT_EQ(app.Build(), 0);
    // Each answered item repeats its kind and big-endian index before its value; two items give
    // the leading count 2.
    Answer a = Serve(app.db(), T5VMREQ_READOBJECTS, Objects({{3, 0}, {0, 7}}));
    ASSERT_EQ(a.status, 0);
    Bytes want = {2, 3, 0, 0, '.', 'X', 'T', 'I', 0, 0, 7, 50};
    const std::string text = "T5 Multithreaded VM under LINUX (no RT extension)";
    want.insert(want.end(), text.begin(), text.end());
    want.push_back(0);
    EXPECT_EQ(a.data, want);

    // Variables: lock byte and value, big-endian; a locked DINT shows its lock.
    T5_Seg(app.db(), T5SEG_LOCKFLAGS)[app.Index("speed")] |= T5LOCK_DATA32;
    a = Serve(app.db(), T5VMREQ_READOBJECTS,
              Objects({{9, static_cast<uint16_t>(app.Index("flag"))},
                       {10, static_cast<uint16_t>(app.Index("level"))},
                       {11, static_cast<uint16_t>(app.Index("speed"))},
                       {12, static_cast<uint16_t>(app.Index("big"))},
                       {13, static_cast<uint16_t>(app.Index("delay"))},
                       {14, static_cast<uint16_t>(app.Index("label"))}}));
    ASSERT_EQ(a.status, 0);
    Bytes vars = {6};
    // The expected header writes the index high byte as 0, so it assumes every index here is below
    // 256.
    auto head = [&](uint8_t kind, const std::string& name) {
        vars.insert(vars.end(), {kind, 0, static_cast<uint8_t>(app.Index(name))});
    };
    head(9, "flag"), vars.insert(vars.end(), {0, 1});
    // INT -2 reads back as the big-endian bytes 0xFF 0xFE, behind lock byte 0.
    head(10, "level"), vars.insert(vars.end(), {0, 0xFF, 0xFE});
    head(11, "speed"), vars.insert(vars.end(), {1, 0x12, 0x34, 0x56, 0x78});
    head(12, "big"), vars.insert(vars.end(), {0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    head(13, "delay"), vars.insert(vars.end(), {0, 0, 0, 0x05, 0xDC});
    // A STRING answers its lock byte, its current length 4, the text and a 0 byte.
    head(14, "label"), vars.insert(vars.end(), {0, 4, 't', 'a', 'n', 'k', 0});
    EXPECT_EQ(a.data, vars);

    struct Case {
        const char* what;
        Bytes request;
    } failing[] = {
        {"object 8 after fitting ones", Objects({{3, 0}, {1, 0}, {8, 0}})},
        {"kind 31 without a complex-type segment", Objects({{31, 0}})},
        {"kind 34", Objects({{34, 0}})},
        {"a variable beyond its segment", Objects({{11, 4000}})},
        {"a program beyond the table", Objects({{15, 200}})},
        {"more objects than the question holds", {5, 3, 0, 0}},
        {"no room for five trace buffers", Objects({{27, 0}, {27, 0}, {27, 0}, {27, 0}, {27, 0}})},
        {"no count", {}},
    };
    // A single item that cannot be answered refuses the whole request: status 255 and no data,
    // even when earlier items would have fit.
    for (const Case& c : failing) {
        a = Serve(app.db(), T5VMREQ_READOBJECTS, c.request);
        EXPECT_EQ(a.status, 255) << c.what;
        EXPECT_TRUE(a.data.empty()) << c.what;
    }
    // Without an application only the objects that need none are answered.
    a = Serve(nullptr, T5VMREQ_READOBJECTS, Objects({{1, 0}, {2, 0}, {0, 1}}));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.data, (Bytes{3, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 4, 0x80, 0, 0, 0}));
    // Kind 4 needs an application, so the request is refused.
    EXPECT_EQ(Serve(nullptr, T5VMREQ_READOBJECTS, Objects({{4, 0}})).status, 255);
}

TEST(VmRequests, DescriptionsContinueByThemselves)
{
    // Sixty published DINTs, more than one answer lists, so the description run has to stop before
    // the end.
    std::string text = ".app MANY\n";
    for (int i = 0; i < 60; ++i)
        text += ".var DINT v" + std::to_string(i) + "\n.publish v" + std::to_string(i) + "\n";
    text += ".program main\n    END\n";
    App many(text);
    ASSERT_EQ(many.Build(), 0);
    // From the first: 50 items, indexes in order, each the variable's description.
    Answer a = Serve(many.db(), T5VMREQ_READOBJECTS, Objects({{28, 0}}));
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.data[0], 50);
    size_t at = 1;
    for (uint16_t i = 0; i < 50; ++i) {
        EXPECT_EQ(a.data[at], 28);
        EXPECT_EQ(GetBe16(&a.data[at + 1]), i);
        const std::string name = "v" + std::to_string(i);
        // Within a description, byte 10 holds the name's length and the name starts at byte 11;
        // each item takes 3 + 12 + that length bytes, 17 for "v0".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a.data[at + 3 + 11]), a.data[at + 3 + 10]), name);
        at += 3 + 12 + a.data[at + 3 + 10];
    }
    // The 50 items fill the answer exactly, with nothing after the last one.
    EXPECT_EQ(at, a.data.size());
    // Near the end: up to the first empty description, which ends the run.
    a = Serve(many.db(), T5VMREQ_READOBJECTS, Objects({{28, 58}}));
    // Starting at 58 gives v58, v59 and one empty description, which ends the run; 3 items in all.
    ASSERT_EQ(a.data[0], 3);
    EXPECT_EQ(a.data.back(), 0);
    // Not the last object asked: no continuation.
    a = Serve(many.db(), T5VMREQ_READOBJECTS, Objects({{28, 0}, {3, 0}}));
    // With kind 28 followed by another object, each object answers only its own item.
    EXPECT_EQ(a.data[0], 2);
}

TEST(VmRequests, ObjectsOfTheRuntimeState)
{
    App app(VARS);
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    T5VmStatus* st = app.st();
    // Returns only the value bytes: the count byte and the 3-byte kind and index header are
    // skipped.
    auto one = [&](uint8_t kind, uint16_t index) {
        const Answer a = Serve(db, T5VMREQ_READOBJECTS, Objects({{kind, index}}));
        EXPECT_EQ(a.status, 0) << int(kind);
        return a.data.size() >= 4 ? Bytes(a.data.begin() + 4, a.data.end()) : Bytes{};
    };
    // Status flags, and at a break the innermost program and the stop offset.
    st->flags = T5FLAG_RUN | T5FLAG_BREAK;
    st->stopProg = 1;
    st->stopOffset = 0x40;
    // RUN and BREAK together read back as the word 0x0009, followed by the stop program 1 and the
    // stop offset 0x40.
    EXPECT_EQ(one(2, 0), (Bytes{0, 0x09, 0, 1, 0, 0x40}));
    // Call levels: entry n - 1, its return offset less 2; breakpoints 128-143.
    db->table[T5SEG_CALLSTACK].used = 1;
    // With one frame {3, 0x22}, level 1 answers program 3 and offset 0x22 - 2 = 0x20; level 2 lies
    // past the used count and answers zeros.
    T5_Seg<T5CallFrame>(db, T5SEG_CALLSTACK)[0] = {3, 0x22};
    st->bkp[1] = {5, 0x30, 3, 0};
    st->bkp[2] = {6, 0x31, 2, 0};
    EXPECT_EQ(one(29, 1), (Bytes{0, 3, 0, 0x20}));
    EXPECT_EQ(one(29, 2), (Bytes{0, 0, 0, 0}));
    // Index 129 is breakpoint 1 (128 + 1) and answers 0x80, program 5, offset 0x30; breakpoint 2
    // answers zeros although only its third field differs.
    EXPECT_EQ(one(29, 129), (Bytes{0x80, 5, 0, 0x30}));
    EXPECT_EQ(one(29, 130), (Bytes{0, 0, 0, 0}));
    // The error log: the oldest entry, taken out.
    T5VMLog_Push(db, 17, 4, 0x01020304);
    // Code 17, argument 4 and data 0x01020304 come back as big-endian words and a big-endian long;
    // reading takes the entry out, so the second read is all zeros.
    EXPECT_EQ(one(16, 0), (Bytes{0, 17, 0, 4, 1, 2, 3, 4}));
    EXPECT_EQ(one(16, 0), Bytes(8, 0));
    // Unresolved names: the first after a space, the others after commas.
    T5VMLog_RegisterUnresolved(db, "ABC");
    T5VMLog_RegisterUnresolved(db, "DE");
    // The count 7 covers " ABC,DE"; the closing 0 is not counted.
    EXPECT_EQ(one(17, 0), (Bytes{7, ' ', 'A', 'B', 'C', ',', 'D', 'E', 0}));
    // Locked variables: their count, index and lock byte each, then the end mark.
    st->lockCount = 1;
    T5_Seg(db, T5SEG_LOCKFLAGS)[app.Index("speed")] = T5LOCK_DATA32;
    // The expected answer writes the variable index as a single low byte, so it assumes speed's
    // index is below 256.
    EXPECT_EQ(one(0, 10), (Bytes{9, 0, 0, 0, 1, 0, static_cast<uint8_t>(app.Index("speed")), T5LOCK_DATA32, 0xFF, 0xFF}));
    // The application's name; the AS-i tables of a runtime without a master.
    EXPECT_EQ(one(1, 0), (Bytes{4, 'V', 'A', 'R', 'S', 0}));
    // Index 1 of kind 30 answers 256 bytes of 0xFF.
    EXPECT_EQ(one(30, 1), Bytes(256, 0xFF));
}

TEST(VmRequests, TheBlockNameCursorListsEveryNameOnce)
{
    auto item = [](uint16_t n) {
        const Answer a = Serve(nullptr, T5VMREQ_READOBJECTS, Objects({{0, n}}));
        EXPECT_EQ(a.status, 0);
        // The name starts at byte 5: the count, the 3-byte header and one more byte come first; an
        // answer of 5 bytes or fewer counts as the end.
        return a.data.size() > 5 ? std::string(reinterpret_cast<const char*>(a.data.data()) + 5) : std::string();
    };
    std::set<std::string> want;
    uint32_t id;
    // The expected set is every registered block that has a handler and a non-empty name.
    for (int more = T5Blocks_GetFirstID(&id); more; more = T5Blocks_GetNextID(&id))
        if (T5Blocks_GetProc(id) && T5Blocks_GetName(id) && *T5Blocks_GetName(id))
            want.insert(T5Blocks_GetName(id));
    std::set<std::string> got;
    size_t calls = 0;
    const std::string first = item(5);
    // Item 6 moves the cursor on until the name is empty; the limit on calls turns a cursor that
    // never ends into a failure instead of a hang.
    for (std::string name = first; !name.empty(); name = item(6), ++calls) {
        EXPECT_TRUE(got.insert(name).second) << name;
        ASSERT_LT(calls, 10000u);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(item(6), "");
    // Only item 5 starts the walk again.
    EXPECT_EQ(item(6), "");
    EXPECT_EQ(item(5), first);
}

TEST(VmRequests, ComplexTypeOffsetsAndPages)
{
    App app(OPEN);
    ASSERT_EQ(app.Build(), 0);
    // Prefix 31 reads a DINT of the complex-type segment: real kind, index 0, lock 0.
    Answer a = Serve(app.db(), T5VMREQ_READOBJECTS, {1, 31, 11, 0, 0, 0, 8});
    ASSERT_EQ(a.status, 0);
    uint32_t v;
    // The segment value is read in host order and compared as big-endian bytes.
    std::memcpy(&v, T5_Seg(app.db(), T5SEG_CTSEG) + 8, 4);
    EXPECT_EQ(a.data, (Bytes{1, 11, 0, 0, 0, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}));
    // A DINT at offset 62 would end at byte 66, past the 64-byte segment; a huge offset and an
    // offset cut to one byte are refused too.
    EXPECT_EQ(Serve(app.db(), T5VMREQ_READOBJECTS, {1, 31, 11, 0, 0, 0, 62}).status, 255);
    EXPECT_EQ(Serve(app.db(), T5VMREQ_READOBJECTS, {1, 31, 11, 0xFF, 0xFF, 0xFF, 0xFE}).status, 255);
    EXPECT_EQ(Serve(app.db(), T5VMREQ_READOBJECTS, {1, 31, 11, 0}).status, 255);
    // A page beyond the definitions holds nothing, whatever its number.
    for (uint16_t page : {1, 0xFFFF}) {
        a = Serve(app.db(), T5VMREQ_READOBJECTS, Objects({{32, page}}));
        ASSERT_EQ(a.status, 0);
        EXPECT_EQ(a.data.size(), 12u) << page;
    }
}

TEST(VmRequests, SubscribeAnswersEachItemAndBoundsTheCount)
{
    App app(OPEN);
    ASSERT_EQ(app.Build(), 0);
    const auto speed = static_cast<uint8_t>(app.Index("speed"));
    // One DINT item with s = 2: 1, type, index, result.
    Answer a = Serve(app.db(), T5VMREQ_SUBSCRIBE, {1, T5C_DINT, 0, speed, 0, 1, 2, 0, 5, 0, 3});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.data, (Bytes{1, T5C_DINT, 0, speed, 0}));
    struct Case {
        const char* what;
        Bytes item;
        uint8_t result;
    } cases[] = {
        {"twice by the same client", {T5C_DINT, 0, speed, 0, 1, 0}, 1},
        {"another client", {T5C_DINT, 0, speed, 0, 2, 0}, 0},
        {"client 9", {T5C_DINT, 0, speed, 0, 9, 0}, 1},
        {"index beyond the segment", {T5C_DINT, 0x7F, 0xFF, 0, 1, 0}, 1},
        {"type 6", {6, 0, 1, 0, 1, 0}, 1},
        {"external variable that does not exist", {T5C_DINT | T5C_EXTERN, 0, 1, 0, 1, 0}, 1},
    };
    // Each case sends one item right after the accepted one: the same variable and client again is
    // refused, client 2 is taken, and client 9 is refused.
    for (const Case& c : cases) {
        Bytes d = {1};
        d.insert(d.end(), c.item.begin(), c.item.end());
        a = Serve(app.db(), T5VMREQ_SUBSCRIBE, d);
        EXPECT_EQ(a.status, 0) << c.what;
        EXPECT_EQ(a.data, (Bytes{1, c.item[0], c.item[1], c.item[2], c.result})) << c.what;
    }
    // Complex-type offsets: inside the segment with the whole value, or refused.
    a = Serve(app.db(), T5VMREQ_SUBSCRIBEL, {2, T5C_DINT, 0, 0, 0, 0, 0, 8, 0, 1, 0, T5C_DINT, 0, 0, 0, 0, 0, 62, 0, 1, 0});
    EXPECT_EQ(a.data, (Bytes{2, T5C_DINT, 0, 0, 0, 0, 0, 8, 0, T5C_DINT, 0, 0, 0, 0, 0, 62, 1}));
    // The count says 200 items: only those the question holds are taken.
    a = Serve(app.db(), T5VMREQ_SUBSCRIBE, {200, T5C_STRING, 0, static_cast<uint8_t>(app.Index("label")), 0, 3, 0, 1});
    EXPECT_EQ(a.data, (Bytes{1, T5C_STRING, 0, static_cast<uint8_t>(app.Index("label")), 0}));
    EXPECT_EQ(app.db()->table[T5SEG_CHANGEEVENTS].used, 3);

    // Unsubscribe: status 0 always, items bounded the same way.
    EXPECT_EQ(Serve(app.db(), T5VMREQ_UNSUBSCRIBE, {9, T5C_DINT, 0, speed, 0, 1}).status, 0);
    EXPECT_EQ(Serve(app.db(), T5VMREQ_UNSUBSCRIBE, {1, T5C_DINT, 0, speed, 0, 2}).status, 0);
    EXPECT_EQ(Serve(app.db(), T5VMREQ_UNSUBSCRIBEL, {1, T5C_DINT, 0, 0, 0, 0, 0, 8, 0, 1}).status, 0);
    EXPECT_EQ(app.db()->table[T5SEG_CHANGEEVENTS].used, 1);
    // Without an application a subscribe is refused, while an unsubscribe still answers 0.
    EXPECT_EQ(Serve(nullptr, T5VMREQ_SUBSCRIBE, {1, T5C_DINT, 0, speed, 0, 1, 0}).status, 255);
    EXPECT_EQ(Serve(nullptr, T5VMREQ_UNSUBSCRIBE, {1, T5C_DINT, 0, speed, 0, 1}).status, 0);
}

}  // namespace
