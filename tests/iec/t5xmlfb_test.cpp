// The XML and menu blocks an IEC application calls: documents built, read and written through
// their pins, variables read and written by path, and a menu navigated with four buttons.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "iec/blocks/t5blocks.h"
#include "iec/blocks/t5vmstr.h"
#include "iec/blocks/t5xml.h"
#include "iec/blocks/t5xmlfb.h"
#include "iec/blocks/t5xs.h"
#include "iec/comm/t5file.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

constexpr const char* kApp = R"(
.app XMLB
.heap 65536
.function XMLNEWDOC
.var STRING(20) tag = "Doc"
.var STRING(20) name
.var STRING(10) s10
.var STRING(4) s4 = "zz"
.var STRING(255) big
.var STRING(40) path
.var DINT doc
.var DINT node
.var DINT node2
.var DINT buf
.var DINT dval = 17
.var DINT dout
.var BOOL ok
.var BOOL ob
.var BOOL b0
.var BOOL b1
.var BOOL b2
.var BOOL b3
.var DINT root
.var DINT item
.var DINT sel
.var STRING(40) title
.var STRING(80) entries
.publish dval
.publish s4
.program main
    CUSTOM 1, [tag, doc], 0
    END
)";

class XmlBlocks : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    T5VmDb* db() { return app.db(); }
    // Narrows a variable's index to the 16-bit pin index that the block handlers take in their
    // argument arrays.
    uint16_t I(const std::string& n) { return static_cast<uint16_t>(app.Index(n)); }
    // Runs one handler with EXECUTE and expects it to answer 0. Some handlers take a type code
    // such as T5C_STRING or T5C_DINT before their pins, which selects the type of the value pin.
    // Only HMIMENU gets instance memory here.
    void Call(T5BlockHandler h, std::vector<uint16_t> args, void* inst = nullptr)
    {
        EXPECT_EQ(h(T5FBCMD_EXECUTE, db(), nullptr, inst, args.data()), 0);
    }
    void S(const std::string& n, const std::string& v) { T5VMStr_AscForceC(db(), I(n), v.c_str()); }
    uint32_t Error() { return app.st()->xmlLastError; }
    // Sizes the string one past the buffer's length to leave room for the terminator, then shrinks
    // it to the count T5XS_Get reports, so the result carries no trailing NUL.
    std::string Buffer(uint32_t xs)
    {
        std::string s(T5XS_GetLength(db(), xs) + 1, '\0');
        s.resize(T5XS_Get(db(), xs, s.data(), static_cast<uint32_t>(s.size())));
        return s;
    }
    App app{kApp};
};

// Only HMIMENU needs instance memory, 660 bytes. Every other handler reports 0, and all of them
// answer 1 to CANANYTYPE and 0 to GETID.
TEST(XmlBlockProtocol, AnswersAndInstanceSizes)
{
    const T5BlockHandler handlers[] = {XMLMANAGER,    XMLLASTERROR,    XMLNEWDOC,       XMLADDCHILD,    XMLFREEDOC,
                                       XMLGETPARENT,  XMLFIRSTCHILD,   XMLNEXTCHILD,    XMLGETTAGNAME,  XMLCHECKTAGNAME,
                                       XMLGETTAGATTRIB, XMLSETTAGATTRIB, XMLGETTAGCONT, XMLSETTAGCONT,  XMLGETTAGCONTT,
                                       XMLSETTAGCONTT, XMLPARSEDOCTXB, XMLPARSEDOCFILE, XMLWRITEDOCTXB, XMLWRITEDOCFILE,
                                       XMLGETSYBVALUE, XMLSETSYBVALUE, HMINEWMENU,      HMINEWMENUITEM, HMIRENAMEMENU,
                                       HMIDELMENU,     HMIMENU};
    for (T5BlockHandler h : handlers) {
        EXPECT_EQ(h(T5FBCMD_INSTSIZE, nullptr, nullptr, nullptr, nullptr), h == HMIMENU ? 660 : 0);
        EXPECT_EQ(h(T5FBCMD_CANANYTYPE, nullptr, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(h(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 0);
    }
}

TEST_F(XmlBlocks, DocumentBuiltReadAndWrittenThroughThePins)
{
    // One cycle runs main, whose CUSTOM call makes the document with the tag "Doc" and leaves its
    // handle in doc.
    app.Cycle(1000);  // the application's own call, bound by name
    const uint32_t doc = app.Udint("doc");
    ASSERT_NE(doc, 0u);
    S("name", "a");
    S("big", "x&y");
    Call(XMLSETTAGATTRIB, {T5C_STRING, I("doc"), I("name"), I("big"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    S("name", "n");
    // A DINT value is stored as its decimal text; it is written back below as n="17".
    Call(XMLSETTAGATTRIB, {T5C_DINT, I("doc"), I("name"), I("dval"), I("ok")});
    S("big", "1<2");
    Call(XMLSETTAGCONT, {T5C_STRING, I("doc"), I("big"), I("ok")});
    S("tag", "ChildTagXY");  // 10 characters
    Call(XMLADDCHILD, {I("doc"), I("tag"), I("node")});
    ASSERT_NE(app.Udint("node"), 0u);
    S("big", "0123456789");
    Call(XMLSETTAGCONT, {T5C_STRING, I("node"), I("big"), I("ok")});

    // A 10-character contents into a STRING of maximum 10 gives 9; the tag name all 10.
    Call(XMLGETTAGCONT, {T5C_STRING, I("node"), I("s10"), I("ok")});
    EXPECT_EQ(app.Str("s10"), "012345678");
    Call(XMLGETTAGNAME, {I("node"), I("s10")});
    EXPECT_EQ(app.Str("s10"), "ChildTagXY");
    S("name", "childtagxy");
    // The check ignores case, so "childtagxy" matches the tag "ChildTagXY".
    Call(XMLCHECKTAGNAME, {I("node"), I("name"), I("ob")});
    EXPECT_TRUE(app.Byte("ob"));
    // Attributes into a DINT (converted) and a STRING; a missing one.
    struct Row {
        const char* attribute;
        uint16_t type;
        const char* out;
        bool ok;
        std::string text;  // STRING result
        int32_t value;     // DINT result (left as it was when missing)
    };
    // Lookup ignores case, so "N" finds the attribute "n" and converts its text "17" to 17. A
    // missing attribute leaves dout at 17 from the first row but clears s10 to an empty string.
    const Row rows[] = {
        {"N", T5C_DINT, "dout", true, "", 17},
        {"a", T5C_STRING, "s10", true, "x&y", 0},
        {"missing", T5C_DINT, "dout", false, "", 17},
        {"missing", T5C_STRING, "s10", false, "", 0},
    };
    for (const Row& r : rows) {
        S("name", r.attribute);
        // ok starts opposite to the expected answer, and s10 starts as "before", so a handler that
        // leaves either pin alone fails the row.
        app.SetByte("ok", !r.ok);
        S("s10", "before");
        Call(XMLGETTAGATTRIB, {r.type, I("doc"), I("name"), I(r.out), I("ok")});
        EXPECT_EQ(app.Byte("ok") != 0, r.ok) << r.attribute;
        if (r.type == T5C_STRING)
            EXPECT_EQ(app.Str("s10"), r.text) << r.attribute;
        else
            EXPECT_EQ(app.Dint("dout"), r.value) << r.attribute;
    }
    // s4 still holds its initial "zz". No child has that tag, so the result is 0.
    Call(XMLFIRSTCHILD, {I("doc"), I("s4"), I("node2")});  // "zz": no such child
    EXPECT_EQ(app.Dint("node2"), 0);
    // An empty name matches any child, so the first child, node, is returned.
    S("name", "");
    Call(XMLFIRSTCHILD, {I("doc"), I("name"), I("node2")});
    EXPECT_EQ(app.Udint("node2"), app.Udint("node"));
    Call(XMLGETPARENT, {I("node"), I("node2")});
    EXPECT_EQ(app.Udint("node2"), doc);

    // Written into a text buffer, parsed back from it, counted.
    const uint32_t xs = T5XS_Alloc(db(), 32, nullptr);
    // The buffer's handle reaches the block through a DINT pin.
    app.SetDint("buf", static_cast<int32_t>(xs));
    Call(XMLWRITEDOCTXB, {I("doc"), I("buf"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    // Attributes come out in the order they were set, with '&' and '<' escaped. Doc's own contents
    // "1<2" are missing because an element with children is written without its contents.
    EXPECT_EQ(Buffer(xs), "<?xml version=\"1.0\" standalone=\"yes\"?><Doc a=\"x&amp;y\" n=\"17\">"
                          "<ChildTagXY>0123456789</ChildTagXY></Doc>");
    // Parsing makes a second document of two nodes, so the manager counts 2 + 2 = 4.
    Call(XMLPARSEDOCTXB, {I("buf"), I("node2")});
    EXPECT_NE(app.Dint("node2"), 0);
    Call(XMLMANAGER, {I("ob"), I("dout"), I("item")});
    EXPECT_TRUE(app.Byte("ob"));
    EXPECT_EQ(app.Dint("dout"), 4);
    Call(XMLFREEDOC, {I("node2"), I("ok")});
    Call(XMLFREEDOC, {I("doc"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    // A second free of the same handle fails and sets error 4, which XMLLASTERROR then reports.
    Call(XMLFREEDOC, {I("doc"), I("ok")});  // freed already
    EXPECT_FALSE(app.Byte("ok"));
    Call(XMLLASTERROR, {I("dout")});
    EXPECT_EQ(app.Dint("dout"), 4);
    Call(XMLGETTAGNAME, {I("doc"), I("s10")});
    EXPECT_EQ(app.Str("s10"), "");
    // With both documents freed, the count is back to 0.
    Call(XMLMANAGER, {I("ob"), I("dout"), I("item")});
    EXPECT_EQ(app.Dint("dout"), 0);
}

TEST_F(XmlBlocks, DocumentsFromFiles)
{
    ScratchRoot scratch;
    const std::string host = T5File_HostPath("d.xml");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    const std::string doc = "<?xml version=\"1.0\"?><r k=\"v\"><c>t</c></r>";
    FILE* f = fopen(host.c_str(), "wb");
    fwrite(doc.data(), 1, doc.size(), f);
    fclose(f);
    struct Row {
        const char* name;
        bool parsed;
        uint32_t error;
    };
    const Row rows[] = {{"missing.xml", false, 8}, {"d.xml", true, 0}};
    for (const Row& r : rows) {
        S("path", r.name);
        // node starts at 99, so a failed parse has to write 0 to it. The missing file gives error
        // 8.
        app.SetDint("node", 99);
        Call(XMLPARSEDOCFILE, {I("path"), I("node")});
        EXPECT_EQ(app.Dint("node") != 0, r.parsed) << r.name;
        EXPECT_EQ(Error(), r.error) << r.name;
    }
    // Written back to a file and parsed from it again: the same document.
    S("path", "e.xml");
    // node still holds the tree parsed from d.xml, the second row.
    Call(XMLWRITEDOCFILE, {I("node"), I("path"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    Call(XMLPARSEDOCFILE, {I("path"), I("node2")});
    // e.xml is parsed and then written over itself. The file's own declaration is replaced by the
    // writer's standalone one, and the rest comes back unchanged.
    Call(XMLWRITEDOCFILE, {I("node2"), I("path"), I("ok")});
    const std::vector<uint8_t> back = iectest::ReadFile(T5File_HostPath("e.xml"));
    EXPECT_EQ(std::string(back.begin(), back.end()),
              "<?xml version=\"1.0\" standalone=\"yes\"?><r k=\"v\"><c>t</c></r>");
}

TEST_F(XmlBlocks, VariablesByPath)
{
    struct Row {
        const char* path;
        const char* value;
        int32_t result;
        std::string s4;
        int32_t dval;
        std::string read;
    };
    const Row rows[] = {
        {"s4", "abcdefg", 1, "abcd", 17, "abcd"},  // clipped to the variable's maximum
        {"dval", "42", 1, "zz", 42, "42"},
        {"nosuch", "5", 0, "zz", 17, ""},
    };
    for (const Row& r : rows) {
        // Each row starts from the same values, so a failed write shows as no change at all.
        S("s4", "zz");
        app.SetDint("dval", 17);
        S("path", r.path);
        S("big", r.value);
        // Pins are the path, the value as text, ok, and the result (1 or 0) in dout.
        Call(XMLSETSYBVALUE, {I("path"), I("big"), I("ok"), I("dout")});
        EXPECT_EQ(app.Dint("dout"), r.result) << r.path;
        EXPECT_EQ(app.Str("s4"), r.s4) << r.path;
        EXPECT_EQ(app.Dint("dval"), r.dval) << r.path;
        S("title", "old");
        // The value is read back as text. An unknown path gives an empty string that replaces
        // "old".
        Call(XMLGETSYBVALUE, {I("path"), I("ok"), I("title")});
        EXPECT_EQ(app.Str("title"), r.read) << r.path;
    }
}

TEST_F(XmlBlocks, MenuNavigatedWithFourButtons)
{
    S("big", "Main");
    app.SetDint("root", 0);
    // With a parent of 0 the menu has no parent, and its handle is written back into root.
    Call(HMINEWMENU, {I("root"), I("big"), I("root")});
    const uint32_t root = app.Udint("root");
    ASSERT_NE(root, 0u);
    const std::pair<const char*, int32_t> items[] = {{"A", 10}, {"B", 20}};
    for (const auto& it : items) {
        S("big", it.first);
        app.SetDint("dval", it.second);
        Call(HMINEWMENUITEM, {I("root"), I("big"), I("dval"), I("node")});
    }
    S("big", "Sub");
    // The submenu goes under Main after A and B and becomes its third entry; its handle is left in
    // node.
    Call(HMINEWMENU, {I("root"), I("big"), I("node")});
    S("big", "Deep");
    app.SetDint("dval", 7);
    Call(HMINEWMENUITEM, {I("node"), I("big"), I("dval"), I("node2")});
    const uint32_t deep = app.Udint("node2");
    // The ID is read as its leading digits, so "12abc" gives 12 when Deep is entered.
    T5XML_SetTagAttrib(db(), deep, "ID", "12abc");  // not a number: its leading digits

    // The instance keeps the menu's state between calls: the open menu, the selection and the last
    // button levels. It has to be the same block of memory on every call.
    std::vector<uint8_t> inst(660, 0);
    struct Row {
        bool prev, next, enter, back;
        int32_t item, sel;
        const char* title;
        const char* entries;
    };
    // sel counts from 1, and a button acts only on the call where it goes from 0 to 1. Next moves
    // 1 to 2, and holding it does not move again. On Sub, enter opens it. On an item, enter gives
    // its ID for that one call and 0 on the next. Prev from 1 wraps to 3, next from 3 wraps to 1.
    // Back at the top menu changes nothing.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 1, "Main", "A|B|Sub"},
        {0, 1, 0, 0, 0, 2, "Main", "A|B|Sub"},
        {0, 1, 0, 0, 0, 2, "Main", "A|B|Sub"},  // held: acts once
        {0, 0, 0, 0, 0, 2, "Main", "A|B|Sub"},
        {0, 1, 0, 0, 0, 3, "Main", "A|B|Sub"},
        {0, 0, 1, 0, 0, 1, "Sub", "Deep"},     // enter opens the submenu
        {0, 0, 0, 0, 0, 1, "Sub", "Deep"},
        {0, 0, 1, 0, 12, 1, "Sub", "Deep"},   // an item: its number for one call
        {0, 0, 0, 0, 0, 1, "Sub", "Deep"},
        {0, 0, 0, 1, 0, 1, "Main", "A|B|Sub"}, // back
        {0, 0, 0, 0, 0, 1, "Main", "A|B|Sub"},
        {1, 0, 0, 0, 0, 3, "Main", "A|B|Sub"}, // previous of the first: the last
        {0, 0, 0, 0, 0, 3, "Main", "A|B|Sub"},
        {0, 1, 0, 0, 0, 1, "Main", "A|B|Sub"}, // next of the last: the first
        {0, 0, 1, 0, 10, 1, "Main", "A|B|Sub"},
        {0, 0, 1, 0, 0, 1, "Main", "A|B|Sub"},
        {0, 0, 0, 1, 0, 1, "Main", "A|B|Sub"}, // back at the root: nothing
    };
    for (const Row& r : rows) {
        app.SetByte("b0", r.prev), app.SetByte("b1", r.next), app.SetByte("b2", r.enter), app.SetByte("b3", r.back);
        Call(HMIMENU, {I("b0"), I("b1"), I("b2"), I("b3"), I("root"), I("item"), I("sel"), I("title"), I("entries")},
             inst.data());
        const long row = &r - rows;
        EXPECT_EQ(app.Dint("item"), r.item) << row;
        EXPECT_EQ(app.Dint("sel"), r.sel) << row;
        EXPECT_EQ(app.Str("title"), r.title) << row;
        EXPECT_EQ(app.Str("entries"), r.entries) << row;
    }

    // Forty entries: the first 32 are shown and reached.
    app.SetByte("b0", 0), app.SetByte("b1", 0), app.SetByte("b2", 0), app.SetByte("b3", 0);
    S("big", "Many");
    app.SetDint("node", 0);
    Call(HMINEWMENU, {I("node"), I("big"), I("node")});
    // Forty items whose names are single digits, k % 10, with IDs 0 to 39.
    for (int k = 0; k < 40; ++k) {
        S("big", std::to_string(k % 10));
        app.SetDint("dval", k);
        Call(HMINEWMENUITEM, {I("node"), I("big"), I("dval"), I("node2")});
    }
    // The same instance is pointed at the new menu and shows it from its first entry.
    app.SetDint("root", app.Dint("node"));
    Call(HMIMENU, {I("b0"), I("b1"), I("b2"), I("b3"), I("root"), I("item"), I("sel"), I("title"), I("entries")},
         inst.data());
    EXPECT_EQ(app.Str("title"), "Many");
    std::string expect;
    // Thirty-two digits and 31 separators make 63 characters, which fits entries as a STRING(80).
    for (int k = 0; k < 32; ++k)
        expect += (k ? "|" : "") + std::to_string(k % 10);
    EXPECT_EQ(app.Str("entries"), expect);
    // Prev from the first entry wraps to 32, the last entry reached, not 40.
    app.SetByte("b0", 1);
    Call(HMIMENU, {I("b0"), I("b1"), I("b2"), I("b3"), I("root"), I("item"), I("sel"), I("title"), I("entries")},
         inst.data());
    EXPECT_EQ(app.Dint("sel"), 32);

    // Deleting a menu frees everything below it.
    const uint32_t before = app.st()->xmlCount;
    Call(HMIDELMENU, {I("root"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    EXPECT_EQ(app.st()->xmlCount, before - 41);
}

}  // namespace
