// Block tools: argument addresses, CRC-16, application resources and parameter files.
#include <cstring>
#include <fcntl.h>
#include <fstream>

#include "iec/blocks/t5vmstr.h"
#include "iec/vm/t5tools.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

// Checks the tool calls that blocks use to reach an application's variables, arrays and resources,
// each on the database of an application that App builds from a directive text. Most checks
// compare the returned pointer with the segment base from T5_Seg plus the variable's index times
// its width. In complex-type mode the variable's value is instead an offset into T5SEG_CTSEG. The
// room checks bound each array at the capacity in db->table, and the STRING copies stop at that
// bound. CRC-16 results, the resource table and case-blind parameter lookup are checked on their
// own.
TEST(Tools, AddressesSizesAndLocks)
{
    App app(R"(
.var BOOL b
.var INT i
.var DINT d
.var TIME t
.var LREAL x
.var STRING(20) s
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    uint32_t size = 0;
    uint8_t locked = 9;
    EXPECT_EQ(T5Tools_GetAnyParam(db, T5C_STRING, app.Index("s"), &locked, &size), T5_String(db, app.Index("s")));
    // A STRING(20) reports 23 bytes, more than its 20 characters, and an unlocked variable sets
    // the lock output to 0.
    EXPECT_EQ(size, 23u);
    EXPECT_EQ(locked, 0);
    EXPECT_EQ(T5Tools_GetAnyParam(db, T5C_UINT, app.Index("i"), nullptr, &size), T5_Seg(db, T5SEG_DATA16) + 2 * app.Index("i"));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(T5Tools_GetAnyParam(db, T5C_ULINT, app.Index("x"), nullptr, &size), T5_Seg(db, T5SEG_DATA64) + 8);
    EXPECT_EQ(size, 8u);
    // Setting the lock flag in T5SEG_LOCKFLAGS is what turns the lock output to 1; the address is
    // still returned.
    T5_Seg(db, T5SEG_LOCKFLAGS)[app.Index("t")] = T5LOCK_TIME;
    EXPECT_NE(T5Tools_GetAnyParam(db, T5C_TIME, app.Index("t"), &locked, nullptr), nullptr);
    EXPECT_EQ(locked, 1);
    // An unknown type code, or an index past the variables, gives null instead of an address.
    EXPECT_EQ(T5Tools_GetAnyParam(db, 7, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(T5Tools_GetAnyParam(db, T5C_DINT, 500, nullptr, nullptr), nullptr);
    EXPECT_EQ(T5Tools_GetD32Array(db, app.Index("d")), T5_Seg(db, T5SEG_DATA32) + 4 * app.Index("d"));
    uint8_t inCt = 9;
    EXPECT_EQ(T5Tools_GetStringArray(db, app.Index("s"), &inCt), T5_Seg(db, T5SEG_STRINGPTRS) + 4 * app.Index("s"));
    // A plain STRING variable is not in the complex-type segment, so inCt comes back 0.
    EXPECT_EQ(inCt, 0);
    EXPECT_EQ(T5Tools_GetCTParam(db, app.Index("d")), nullptr);
}

TEST(Tools, ComplexTypeModeArrays)
{
    App app(R"(
.ctseg 64
.var DINT off = 40
.var DINT far = 64
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    uint8_t* ct = T5_Seg(db, T5SEG_CTSEG);
    // Each accessor reads off's value 40 as a byte offset into the 64-byte segment, whatever
    // element width it is named for.
    EXPECT_EQ(T5Tools_GetD16Array(db, app.Index("off")), ct + 40);
    EXPECT_EQ(T5Tools_GetAnyArray(db, T5C_LREAL, app.Index("off")), ct + 40);
    uint8_t inCt = 0;
    EXPECT_EQ(T5Tools_GetStringArray(db, app.Index("off"), &inCt), ct + 40);
    EXPECT_EQ(inCt, 1);
    EXPECT_EQ(T5Tools_GetCTParam(db, app.Index("off")), ct + 40);
    // 64 equals the segment's size, so no byte is left at that offset.
    EXPECT_EQ(T5Tools_GetD8Array(db, app.Index("far")), nullptr);  // outside the segment
}

// An array argument's count comes from the call: the checked accessor gives the elements left in
// the segment, and the STRING copies stop there instead of running past the database.
TEST(Tools, ArrayRoomStopsAtTheSegmentEnd)
{
    App app(R"(
.var USINT a[4]
.var UDINT w[3]
.var STRING(40) s = "abcdefghij"
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    const uint32_t cap8 = db->table[T5SEG_DATA8].capacity, cap32 = db->table[T5SEG_DATA32].capacity;
    struct Case {
        uint16_t type;
        uint32_t index;
        uint32_t room;
    } cases[] = {
        {T5C_USINT, app.Index("a"), cap8 - app.Index("a")},
        {T5C_USINT, cap8 - 1, 1},
        {T5C_USINT, cap8, 0},
        {T5C_UDINT, cap32 - 2, 2},
        {T5C_LREAL, db->table[T5SEG_DATA64].capacity, 0},
        {T5C_STRING, app.Index("s"), 0},
        {99, 1, 0},
    };
    for (const Case& c : cases) {
        uint32_t room = 77;
        // Room starts at 77 so that a case reporting 0 proves it was written, even when null is
        // returned.
        void* p = T5Tools_GetArrayRoom(db, c.type, c.index, &room);
        EXPECT_EQ(room, c.room) << c.type << " " << c.index;
        EXPECT_EQ(p != nullptr, c.room != 0) << c.type << " " << c.index;
        EXPECT_EQ(T5Tools_GetArraySpan(db, c.type, c.index, c.room) != nullptr, c.room != 0);
        // A span one element longer than the room is always refused, so the bound is exact.
        EXPECT_EQ(T5Tools_GetArraySpan(db, c.type, c.index, c.room + 1), nullptr);
    }
    // A copy into the last two bytes of the 8-bit segment with a count of 200 writes two bytes
    // and reports two.
    const uint32_t last = cap8 - 2;
    // Only two bytes remain after last: "ab" of "abcdefghij" is written, and 2 comes back instead
    // of 200.
    EXPECT_EQ(T5VMStr_ToD8(db, app.Index("s"), last, 200), 2);
    EXPECT_EQ(std::memcmp(T5_Seg(db, T5SEG_DATA8) + last, "ab", 2), 0);
    // A single 32-bit element is left at cap32 - 1, so a count of 100 copies one.
    EXPECT_EQ(T5VMStr_ToD32(db, app.Index("s"), cap32 - 1, 100), 1);
    // Reading back 200 bytes from last finds only two in the segment, so the STRING becomes "ab".
    EXPECT_EQ(T5VMStr_FromD8(db, last, 200, app.Index("s"), 200), 2);
    EXPECT_EQ(app.Str("s"), "ab");
}

TEST(Tools, ComplexTypeArrayRoom)
{
    App app(R"(
.ctseg 64
.var DINT off = 40
.var DINT far = 64
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    uint32_t room = 0;
    EXPECT_EQ(T5Tools_GetArrayRoom(db, T5C_USINT, app.Index("off"), &room), T5_Seg(db, T5SEG_CTSEG) + 40);
    // 64 - 40 leaves 24 bytes, which is 24 USINTs or 24 / 8 = 3 LREALs.
    EXPECT_EQ(room, 24u);
    T5Tools_GetArrayRoom(db, T5C_LREAL, app.Index("off"), &room);
    EXPECT_EQ(room, 3u);
    EXPECT_EQ(T5Tools_GetArrayRoom(db, T5C_USINT, app.Index("far"), &room), nullptr);
    EXPECT_EQ(room, 0u);
}

TEST(Tools, Crc16)
{
    EXPECT_EQ(T5Tools_Crc16("abc", 3), 0x5749);
    EXPECT_EQ(T5Tools_Crc16("123456789", 9), 0x4B37);
    // Empty input returns 0xFFFF, untouched by any byte.
    EXPECT_EQ(T5Tools_Crc16("", 0), 0xFFFF);
}

TEST(Resources, ArraysAndTheirBounds)
{
    App app(".program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    EXPECT_EQ(T5VMRsc_Exist(db), 0);
    // Result 1 is success. 2 is given for a repeated id and for ids 128 and 0. 3 is given for a
    // size of 0 or -1.
    EXPECT_EQ(T5VMRsc_CreateArray(db, 5, 10, 4), 1);
    EXPECT_EQ(T5VMRsc_CreateArray(db, 5, 10, 4), 2);
    EXPECT_EQ(T5VMRsc_CreateArray(db, 128, 10, 4), 2);
    EXPECT_EQ(T5VMRsc_CreateArray(db, 0, 10, 4), 2);
    EXPECT_EQ(T5VMRsc_CreateArray(db, 6, 0, 4), 3);
    EXPECT_EQ(T5VMRsc_CreateArray(db, 6, -1, 4), 3);
    const uint32_t v = 0xCAFE;
    uint32_t got = 0;
    // Index 9 is the last of 10 elements. 10 and -1 fall outside and give 3, while an id never
    // created gives 2.
    EXPECT_EQ(T5VMRsc_WriteArray(db, 5, 9, 4, &v), 1);
    EXPECT_EQ(T5VMRsc_WriteArray(db, 5, 10, 4, &v), 3);
    EXPECT_EQ(T5VMRsc_WriteArray(db, 5, -1, 4, &v), 3);
    EXPECT_EQ(T5VMRsc_WriteArray(db, 7, 0, 4, &v), 2);
    EXPECT_EQ(T5VMRsc_ReadArray(db, 5, 9, 4, &got), 1);
    EXPECT_EQ(got, 0xCAFEu);
    // Reads report 0 for both an index out of range and an unknown id.
    EXPECT_EQ(T5VMRsc_ReadArray(db, 5, 10, 4, &got), 0);
    EXPECT_EQ(T5VMRsc_ReadArray(db, 8, 0, 4, &got), 0);
    EXPECT_NE(T5VMRsc_FindArray(db, 5), nullptr);
    EXPECT_EQ(T5VMRsc_Exist(db), 1);
}

TEST(Resources, TableFullFindersAndRelease)
{
    App app(".program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Items are filled by hand as the socket and file blocks would fill them: the descriptor or
    // pointer in data, mark set, and the kind.
    T5ResourceItem* sock = T5VMRsc_GetFreeItem(db);
    sock->data = static_cast<uint32_t>(fds[0]);
    sock->mark = 1;
    sock->kind = T5RSC_SOCKET;
    EXPECT_EQ(T5VMRsc_FindSocket(db, fds[0]), sock);
    EXPECT_EQ(T5VMRsc_FindSocket(db, fds[1]), nullptr);
    FILE* f = tmpfile();
    T5ResourceItem* file = T5VMRsc_GetFreeItem(db);
    ASSERT_TRUE(T5VMRsc_SetData(file, f));
    file->mark = 1;
    file->kind = T5RSC_FILE;
    EXPECT_EQ(T5VMRsc_FindData(db, f), file);
    // Ids 1 to 126 add 126 arrays to the socket and the file, which fills the table's 128 items.
    for (uint32_t id = 1; id < 127; ++id)
        T5VMRsc_CreateArray(db, id, 1, 1);
    EXPECT_EQ(T5VMRsc_GetFreeItem(db), nullptr);
    EXPECT_EQ(T5VMRsc_CreateArray(db, 127, 1, 1), 2);
    T5VMRsc_FreeAll(db);
    EXPECT_EQ(T5VMRsc_Exist(db), 0);
    // FreeAll closed the descriptor kept in the socket item, so the read end of the pipe is gone.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // the socket was closed
    close(fds[1]);
}

TEST(Parameters, SectionsAndKeysWithoutRegardToCase)
{
    ScratchRoot root;
    const std::string path = root.path() + "/params.ini";
    // The first key lies outside any section and the second lies in another section. [MAIN] and
    // Key differ from the query only in case, and their line ends in CR LF.
    std::ofstream(path) << "key=outside\n[Other]\nkey=wrong\n[MAIN]\nKey=value one\r\nx=1\n[next]\nlate=2\n";
    char out[64];
    EXPECT_EQ(T5Param_Get(nullptr, path.c_str(), "main", "KEY", out, sizeof out), 1);
    EXPECT_STREQ(out, "value one");
    // late belongs to [next], so the search ends at that section header and leaves an empty
    // output.
    EXPECT_EQ(T5Param_Get(nullptr, path.c_str(), "main", "late", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
    // A 4-byte output holds three characters and the NUL, and the cut still counts as found.
    EXPECT_EQ(T5Param_Get(nullptr, path.c_str(), "main", "key", out, 4), 1);
    EXPECT_STREQ(out, "val");
    EXPECT_EQ(T5Param_Get(nullptr, (root.path() + "/none.ini").c_str(), "main", "key", out, sizeof out), 0);
    EXPECT_STREQ(out, "");
}

}  // namespace
