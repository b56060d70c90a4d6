// The variable map: items and their hash tables, lookups by name, index, tag and address, the
// wire description, variable status information across hot builds, symbol paths through arrays
// and structures, and the adoption of a changed code's variable marks with its error numbers.
#include <cstring>
#include <string>

#include "core/util.h"
#include "iec/vm/t5vmmap.h"
#include "iec_test_util.h"

using iectest::App;
using iectest::Prebuild;

namespace {

// MAPPED publishes eight variables of different types. .vsi gives them status information, speed
// carries tag 17 and profile PRF, and count carries tag 33.
constexpr const char* MAPPED = R"(
.app MAP
.vsi
.var DINT speed = 7
.var UDINT count
.var BOOL flag
.var INT level
.var STRING(12) label = "tank"
.var DINT arr[3] = [10, 20, 30]
.var LREAL ratio
.var TIME delay
.publish speed tag 17 profile PRF
.publish count tag 33
.publish flag
.publish level
.publish label
.publish arr
.publish ratio
.publish delay
.program main
    END
)";

// Finds a published item by name, ignoring case as the first test shows.
T5MapItem* Item(App& app, const char* name) { return T5Map_GetBySymbol(app.db(), name); }

TEST(VarMap, ItemsFollowTheMapAndAreFoundByNameIndexTagAndAddress)
{
    App app(MAPPED);
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    // There is one 40-byte item for each of the eight published variables.
    EXPECT_EQ(db->table[T5SEG_MAPITEMS].elemSize, 40);
    EXPECT_EQ(db->table[T5SEG_MAPITEMS].used, 8);

    // Names compare without regard to case and hash alike.
    EXPECT_EQ(T5Map_NameHash("ABC"), T5Map_NameHash("abc"));
    T5MapItem* speed = Item(app, "SPEED");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed, Item(app, "speed"));
    EXPECT_EQ(Item(app, "speedy"), nullptr);
    EXPECT_STREQ(T5Map_GetSymbol(db, speed), "speed");
    EXPECT_STREQ(T5Map_GetProfileName(db, speed), "PRF");
    EXPECT_EQ(T5Map_GetProfileName(db, Item(app, "count")), nullptr);

    // Addresses by type: the variable's element in its segment; a STRING its record.
    EXPECT_EQ(T5Map_GetData(db, speed), T5_Seg(db, T5SEG_DATA32) + 4 * app.Index("speed"));
    EXPECT_EQ(T5Map_GetData(db, Item(app, "level")), T5_Seg(db, T5SEG_DATA16) + 2 * app.Index("level"));
    EXPECT_EQ(T5Map_GetData(db, Item(app, "ratio")), T5_Seg(db, T5SEG_DATA64) + 8 * app.Index("ratio"));
    EXPECT_EQ(T5Map_GetData(db, Item(app, "delay")), T5_Seg(db, T5SEG_TIME) + 4 * app.Index("delay"));
    EXPECT_EQ(T5Map_GetData(db, Item(app, "label")), T5_String(db, app.Index("label")));
    // There is one lock byte per variable index.
    EXPECT_EQ(T5Map_GetLock(db, speed), T5_Seg(db, T5SEG_LOCKFLAGS) + app.Index("speed"));
    EXPECT_EQ(T5Map_GetLockMask(T5C_UDINT), T5LOCK_DATA32);
    EXPECT_EQ(T5Map_GetLockMask(T5C_STRING | T5C_EXTERN), T5LOCK_XV);

    // Unsigned types are looked up as their signed twins.
    EXPECT_EQ(T5Map_GetByIndex(db, T5C_DINT, app.Index("count")), Item(app, "count"));
    EXPECT_EQ(T5Map_GetByIndex(db, T5C_UDINT, app.Index("speed")), speed);
    // INT looks in the 16-bit table, where count's index matches no item.
    EXPECT_EQ(T5Map_GetByIndex(db, T5C_INT, app.Index("count")), nullptr);
    EXPECT_EQ(T5Map_GetByTag(db, 33), Item(app, "count"));
    // Looking up an item's own data address returns that item.
    EXPECT_EQ(T5Map_GetByData(db, T5Map_GetData(db, Item(app, "flag"))), Item(app, "flag"));
    EXPECT_TRUE(T5Map_CheckPointer(db, speed));
    // CheckPointer accepts an item's start only, so an address 4 bytes inside is refused.
    EXPECT_FALSE(T5Map_CheckPointer(db, reinterpret_cast<uint8_t*>(speed) + 4));
    EXPECT_STREQ(T5Map_GetTypeName(db, Item(app, "count")), "UDINT");
    EXPECT_STREQ(T5Map_GetTypeName(db, Item(app, "label")), "STRING");

    // Items in map order.
    uint32_t pos;
    int n = 0;
    // GetFirst and GetNext share the pos cursor and end with null.
    for (T5MapItem* i = T5Map_GetFirst(db, &pos); i; i = T5Map_GetNext(db, &pos))
        ++n;
    EXPECT_EQ(n, 8);
}

TEST(VarMap, DescriptionsAreBigEndianAndCutLongNames)
{
    // A 300-character name checks that descriptions cut names at 255.
    const std::string longName(300, 'v');
    App app(".app D\n.var INT " + longName + "\n.var STRING(9) s\n.publish " + longName +
            "\n.publish s\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    // A description is 12 fixed bytes plus the name, here cut to 255.
    EXPECT_EQ(T5Map_GetDescLength(db, 0), 12u + 255u);
    uint8_t buf[300] = {};
    ASSERT_EQ(T5Map_GetDesc(db, 0, buf), 267u);
    EXPECT_EQ(GetBe16(buf), T5C_INT);
    EXPECT_EQ(GetBe16(buf + 2), app.Index(longName));
    EXPECT_EQ(GetBe16(buf + 6), 1);  // dimension
    // The name length byte is at offset 10 and the name follows at 11, so its NUL lands at 11 +
    // 255 = 266.
    EXPECT_EQ(buf[10], 255);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 11), 255), longName.substr(0, 255));
    EXPECT_EQ(buf[266], 0);
    // 13 = 12 fixed bytes + the one-character name "s".
    ASSERT_EQ(T5Map_GetDesc(db, 1, buf), 13u);
    EXPECT_EQ(GetBe16(buf + 4), 9);  // string length
    // Beyond the items: twelve zero bytes.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(T5Map_GetDesc(db, 2, buf), 12u);
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ(buf[k], 0);
}

TEST(VarMap, StatusInformationSurvivesAHotBuildWithTheSameMapStamp)
{
    App app(MAPPED);
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    const uint32_t speed = app.Index("speed");
    // The VSI bits span two 32-bit words: bit 40 sets bit 8 (40 - 32) of bitsHigh, bit 3 sets bit
    // 3 of bitsLow, and bit 64 is refused with 0.
    EXPECT_EQ(T5Map_SetVSIBit(db, T5C_DINT, speed, 40, 1), 1);
    EXPECT_EQ(T5Map_SetVSIBit(db, T5C_DINT, speed, 3, 1), 1);
    EXPECT_EQ(T5Map_SetVSIBit(db, T5C_DINT, speed, 64, 1), 0);
    EXPECT_EQ(T5Map_SetVSIDate(db, T5C_DINT, speed, 0x07EA0102), 1);
    EXPECT_EQ(T5Map_SetVSITime(db, T5C_DINT, speed, 1234), 1);
    EXPECT_EQ(T5Map_GetVSIBit(db, T5C_DINT, speed, 40), 1);
    const T5MapVsi* vsi = T5Map_GetVSIByData(db, T5Map_GetData(db, Item(app, "speed")));
    ASSERT_NE(vsi, nullptr);
    EXPECT_EQ(vsi->bitsHigh, 1u << 8);
    EXPECT_EQ(vsi->bitsLow, 1u << 3);
    // After the copy, arr's time reads speed's 1234.
    EXPECT_EQ(T5Map_CopyVSI(db, T5C_DINT, app.Index("arr"), speed, 1, 1), 1);
    EXPECT_EQ(T5Map_GetVSITime(db, T5C_DINT, app.Index("arr")), 1234u);

    // The same text keeps the same map stamp, so the hot build keeps the bits and the date.
    App same(MAPPED);
    ASSERT_EQ(T5VM_CanHOTStart(same.Code(), db), 0);
    ASSERT_EQ(T5VM_BuildHOT(same.Code(), db, 100), 0);
    EXPECT_EQ(T5Map_GetVSIBit(db, T5C_DINT, speed, 40), 1);
    EXPECT_EQ(T5Map_GetVSIDate(db, T5C_DINT, speed), 0x07EA0102u);

    // A new map stamp clears them.
    App restamped(std::string(MAPPED) + ".mapstamp 9\n");
    ASSERT_EQ(T5VM_BuildHOT(restamped.Code(), db, 200), 0);
    EXPECT_EQ(T5Map_GetVSIBit(db, T5C_DINT, speed, 40), 0);
    EXPECT_EQ(T5Map_GetVSIDate(db, T5C_DINT, speed), 0u);
    EXPECT_EQ(T5Map_ResetSetVSIBits(db, T5C_DINT, speed), 1);
    // Variables without VSI: getters 0, setters refuse.
    App plain(".app P\n.var DINT a\n.publish a\n.program main\n    END\n");
    ASSERT_EQ(plain.Build(), 0);
    // A variable built without .vsi is refused by both SetVSIBit and StampVSI, each returning 0.
    EXPECT_EQ(T5Map_SetVSIBit(plain.db(), T5C_DINT, plain.Index("a"), 1, 1), 0);
    EXPECT_EQ(T5Map_StampVSI(plain.db(), T5C_DINT, plain.Index("a")), 0);
}

TEST(VarMap, ChangedItemSizeOrCapacityRefusesTheHotRestart)
{
    App app(MAPPED);
    ASSERT_EQ(app.Build(), 0);
    std::string noVsi = MAPPED;
    // Dropping the .vsi line gives a text whose items differ from the running map.
    noVsi.replace(noVsi.find(".vsi\n"), 5, "");
    App other(noVsi);
    // CanHotRestart returns 1 for this pair, and the full CanHOTStart check returns 48.
    EXPECT_EQ(T5VMMap_CanHotRestart(app.db(), other.Code()), 1);
    EXPECT_EQ(T5VM_CanHOTStart(other.Code(), app.db()), 48);
}

// PT is two 4-byte fields at 0 and 4. GRID is a 3 x 5 array of PT, REC places Tag at 0 and Grid at
// 8, and rec sits at offset 16 of a 256-byte segment.
constexpr const char* PATHS = R"(
.app PATHS
.var DINT arr[3] = [10, 20, 30]
.var STRING(5) names[2] = ["a", "b"]
.var INT plain = 4
.ctype PT struct X:DINT@0 Y:REAL@4
.ctype GRID array PT 8 3 5
.ctype REC struct Tag:INT@0 Grid:GRID@8
.ctseg 256
.ctvar rec REC @16
.publish arr
.publish names
.publish plain
.publish rec
.program main
    END
)";

TEST(SymbolPath, ArrayElementsAndStructureMembersResolveToAddresses)
{
    App app(PATHS);
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    uint16_t type = 0;
    uint8_t* d32 = T5_Seg(db, T5SEG_DATA32);
    const uint32_t arr = app.Index("arr");
    // arr[2] is element arr + 2 of the 32-bit segment.
    EXPECT_EQ(T5VmSyb_ParseSingle(db, "arr[2]", &type), d32 + 4 * (arr + 2));
    EXPECT_EQ(type, T5C_DINT);
    // Each bad path gives null and resets type to 0: an index past the end, trailing text, an
    // unclosed bracket, a missing or empty index, two indexes on one dimension, an index on a
    // scalar, and an unknown name.
    for (const char* bad : {"arr[3]", "arr[2]x", "arr[2", "arr", "arr[]", "arr[1,1]", "plain[0]", "nothing"}) {
        EXPECT_EQ(T5VmSyb_ParseSingle(db, bad, &type), nullptr) << bad;
        EXPECT_EQ(type, 0) << bad;
    }
    EXPECT_EQ(T5VmSyb_ParseSingle(db, "PLAIN", &type), T5_Seg(db, T5SEG_DATA16) + 2 * app.Index("plain"));
    EXPECT_EQ(type, T5C_INT);
    EXPECT_EQ(T5VmSyb_ParseSingle(db, "names[1]", &type), T5_String(db, app.Index("names") + 1));
    EXPECT_EQ(type, T5C_STRING);

    // rec.Grid is a 3 x 5 array of PT: element [1,2] is flat element 1 x 5 + 2 = 7.
    uint8_t* ct = T5_Seg(db, T5SEG_CTSEG);
    // 16 (rec) + 8 (Grid) + 7 * 8 (element) + 4 (Y) = byte 84 of the segment.
    EXPECT_EQ(T5VmSyb_ParseSingle(db, "rec.grid[1,2].y", &type), ct + 16 + 8 + 7 * 8 + 4);
    EXPECT_EQ(type, T5C_REAL);
    EXPECT_EQ(T5VmSyb_ParseSingle(db, "rec.Tag", &type), ct + 16);
    EXPECT_EQ(type, T5C_INT);
    // These fail: a row past 2, a column past 4, one index on two dimensions, a path ending at a
    // structure, a partial or overlong member name, rec alone, a member of a scalar, and an index
    // on a scalar.
    for (const char* bad : {"rec.Grid[3,0].X", "rec.Grid[0,5].X", "rec.Grid[1].X", "rec.Grid[1,2]", "rec.Gri",
                            "rec.Tagx", "rec", "rec.Tag.X", "rec.Grid[1,2].X[0]"})
        EXPECT_EQ(T5VmSyb_ParseSingle(db, bad, &type), nullptr) << bad;
    EXPECT_STREQ(T5Map_GetTypeName(db, Item(app, "rec")), "REC");
}

TEST(SymbolPath, TheShortestPublishedDottedPrefixWins)
{
    App app(R"(
.app DOTS
.var DINT first
.var DINT whole
.publish first
.program main
    END
)");
    ASSERT_EQ(app.Build(), 0);
    const char* path = "first.second";
    const char* cursor = path;
    // Only "first" is published, so the match stops there with cursor on the dot at path + 5.
    EXPECT_EQ(Zelmar_T5VmSyb_GetMapItem(app.db(), &cursor), Item(app, "first"));
    EXPECT_EQ(cursor, path + 5);
    const std::string over(300, 'x');
    cursor = over.c_str();
    // A 300-character component matches nothing and gives null.
    EXPECT_EQ(Zelmar_T5VmSyb_GetMapItem(app.db(), &cursor), nullptr);
}

TEST(SymbolPath, AWholeDottedNameIsFoundWhenItsFirstComponentIsNot)
{
    // The builder writes names as given: a published name may hold dots.
    App app(".app DOTS\n.var DINT whole\n.publish whole\n.program main\n    END\n");
    std::vector<uint8_t>& b = app.Bytes();
    // The map's offset is read as the little-endian word at byte 64 of the code. Its first entry
    // starts 16 bytes in, and the name lies 16 bytes into that entry.
    const uint32_t map = GetLe32(b.data() + 4 * 16);
    const uint32_t entry = map + 16;
    // The 4 copied bytes include the NUL, so the name ends after "a.b".
    std::memcpy(b.data() + entry + 16, "a.b", 4);  // "whole" becomes "a.b"
    app.Rebind();
    ASSERT_EQ(app.Build(), 0);
    const char* path = "a.b";
    const char* cursor = path;
    T5MapItem* item = Zelmar_T5VmSyb_GetMapItem(app.db(), &cursor);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(T5Map_GetSymbol(app.db(), item), "a.b");
    // The whole dotted name is consumed.
    EXPECT_EQ(*cursor, '\0');
}

// --- on-line change: adoption of the variable marks ---

constexpr const char* V1 = R"(
.app CHG
.var DINT a = 1
.var DINT b = 2
.var BOOL q
.var STRING(8) s = "one"
.alloc DINT 6
.alloc BOOL 4
.alloc STRING 4
.strbuf 64
.program main
    END
)";

// After the hot build, a and b keep their running 41 and 42, while the new c and d at elements 3
// and 4 take their initial 7 and 8.
TEST(VarMarks, AddedVariablesGetTheirInitialValuesWhileOldOnesKeepTheirs)
{
    App app(V1);
    ASSERT_EQ(app.Build(), 0);
    app.SetDint("a", 41);
    app.SetDint("b", 42);
    App v2(R"(
.app CHG
.var DINT a = 1
.var DINT b = 2
.var BOOL q
.var STRING(8) s = "one"
.var DINT c = 7
.var DINT d = 8
.var STRING(6) t = "new"
.alloc DINT 6
.alloc BOOL 4
.alloc STRING 4
.strbuf 64
.first DINT 3
.first STRING 2
.program main
    END
)");
    ASSERT_EQ(T5VM_CanHOTStart(v2.Code(), app.db()), 0);
    ASSERT_EQ(T5VM_BuildHOT(v2.Code(), app.db(), 50), 0);
    EXPECT_EQ(app.Dint("a"), 41);
    EXPECT_EQ(app.Dint("b"), 42);
    const int32_t* d32 = reinterpret_cast<int32_t*>(T5_Seg(app.db(), T5SEG_DATA32));
    EXPECT_EQ(d32[3], 7);
    EXPECT_EQ(d32[4], 8);
    // firstNew is 3 and used is 5: two DINTs were added after the three kept ones.
    EXPECT_EQ(app.db()->table[T5SEG_DATA32].firstNew, 3);
    EXPECT_EQ(app.db()->table[T5SEG_DATA32].used, 5);
    EXPECT_EQ(app.Str("s"), "one");
    const T5VMString* t = T5_String(app.db(), 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->max, 6);
    EXPECT_EQ(std::string(t->text, t->len), "new");
    // The new STRING t is placed right after s's record.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t), reinterpret_cast<uint8_t*>(T5_String(app.db(), 1)) + 8 + 3);
}

TEST(VarMarks, ChecksRefuseWithTheirNumbers)
{
    App app(V1);
    ASSERT_EQ(app.Build(), 0);
    struct Case {
        const char* name;
        std::string text;
        int error;
    };
    const std::string head = ".app CHG\n.var DINT a = 1\n.var DINT b = 2\n.var BOOL q\n.var STRING(8) s = \"one\"\n"
                             ".alloc DINT 6\n.alloc BOOL 4\n.alloc STRING 4\n.strbuf 64\n";
    // Each changed text is checked against the running V1, and 0 means the change is accepted.
    const Case cases[] = {
        {"same", head + ".program main\n    END\n", 0},
        {"8-bit capacity", head + ".alloc BOOL 5\n.program main\n    END\n", 53},
        {"string capacity", head + ".alloc STRING 5\n.program main\n    END\n", 58},
        {"scratch compile", head + ".first DINT 1\n.program main\n    END\n", 155},
        {"string length", ".app CHG\n.var DINT a = 1\n.var DINT b = 2\n.var BOOL q\n.var STRING(9) s\n"
                          ".alloc DINT 6\n.alloc BOOL 4\n.alloc STRING 4\n.strbuf 64\n.program main\n    END\n", 63},
        {"plain program kind", head + ".program main kind 3\n    END\n", 0},
        {"programs beyond the slots", head + ".program main\n    END\n.program two\n    END\n", 67},
    };
    // Two texts with program kinds 1 and 2 are built together with the cases by one Prebuild call.
    std::vector<std::string> texts = {head + ".program main kind 1\n    END\n", head + ".program main kind 2\n    END\n"};
    for (const Case& c : cases)
        texts.push_back(c.text);
    Prebuild(texts);
    for (const Case& c : cases) {
        App changed(c.text);
        EXPECT_EQ(T5VMHot_PrcVarMap(changed.Code(), app.db(), 0), c.error) << c.name;
    }
    // A running SFC program (kind 1 or 2) may not change its kind.
    App sfc(texts[0]);
    ASSERT_EQ(sfc.Build(), 0);
    App plain(texts[1]);
    // The SFC program built from texts[0] reports 66 against the kind-2 text, both from PrcVarMap
    // and from CanHOTStart.
    EXPECT_EQ(T5VMHot_PrcVarMap(plain.Code(), sfc.db(), 0), 66);
    EXPECT_EQ(T5VM_CanHOTStart(plain.Code(), sfc.db()), 66);
    // The check changes nothing.
    EXPECT_EQ(sfc.db()->table[T5SEG_DATA32].firstNew, 3);
}

// The running instance area takes c1 with key 5 in 64 bytes. A larger area gives 64, a changed key
// gives 65, and an added instance gives 59.
TEST(VarMarks, BlockInstancesMustFitTheRunningInstanceArea)
{
    const char* base = R"(
.app FB
.class TESTCOUNT
.instance c1 TESTCOUNT key 5
.instsize 64
.program main
    END
)";
    App app(base);
    ASSERT_EQ(app.Build(), 0);
    App bigger(".app FB\n.class TESTCOUNT\n.instance c1 TESTCOUNT key 5\n.instsize 128\n.program main\n    END\n");
    EXPECT_EQ(T5VMHot_PrcVarMap(bigger.Code(), app.db(), 0), 64);
    App rekeyed(".app FB\n.class TESTCOUNT\n.instance c1 TESTCOUNT key 6\n.instsize 64\n.program main\n    END\n");
    EXPECT_EQ(T5VMHot_PrcVarMap(rekeyed.Code(), app.db(), 0), 65);
    App more(".app FB\n.class TESTCOUNT\n.instance c1 TESTCOUNT key 5\n.instance c2 TESTCOUNT key 6\n"
             ".instsize 64\n.program main\n    END\n");
    EXPECT_EQ(T5VMHot_PrcVarMap(more.Code(), app.db(), 0), 59);
}

}  // namespace
