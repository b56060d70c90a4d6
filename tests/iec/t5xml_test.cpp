// XML documents of IEC applications: documents Python writes parse into the element tree Python
// sees in them; what the parser refuses (bad syntax, too deep, too long, no room) leaves nothing
// in the heap; documents the writer makes read back into the same tree.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "iec/blocks/t5xml.h"
#include "iec/blocks/t5xs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5heap.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

std::string Hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s)
        out += digits[c >> 4], out += digits[c & 15];
    return out;
}

std::string Unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string Shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

const std::string kModels = "python3 " PLC_SOURCE_DIR "/tests/iec/xml_models.py ";

// The tree as stored: the heap blocks read directly, in the line form of xml_models.py.
class Tree {
public:
    explicit Tree(T5Heap* heap) : heap_(heap) {}
    // As written: an element with children is written without its contents.
    std::string Dump(uint32_t node, int depth = 0, bool written = false)
    {
        std::string line = std::to_string(depth) + " " + Hex(Str(U32(node, 4))) + " [";
        bool first = true;
        for (uint32_t a = U32(node, 24); a; a = U32(a, 0)) {
            line += (first ? "" : " ") + Hex(Str(U32(a, 4))) + "=" + Hex(Str(U32(a, 8)));
            first = false;
        }
        const std::string contents = written && U32(node, 12) ? std::string() : Str(U32(node, 8));
        line += "] " + (contents.empty() ? std::string("-") : Hex(contents)) + "\n";
        for (uint32_t c = U32(node, 12); c; c = U32(c, 20))
            line += Dump(c, depth + 1, written);
        return line;
    }
    uint32_t U32(uint32_t h, uint32_t off)
    {
        auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap_, h));
        if (!p)
            return 0;
        const uint32_t v = T5_Rd32(p + off);
        T5Heap_Unlock(heap_, h);
        return v;
    }
    std::string Str(uint32_t h)
    {
        if (!h)
            return {};
        auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap_, h));
        std::string s(reinterpret_cast<char*>(p + 4));
        T5Heap_Unlock(heap_, h);
        return s;
    }

private:
    T5Heap* heap_;
};

// Both forms of the application's heap: a buffer of its own (which runs out) and separate
// blocks.
class Xml : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(app.Build(), 0);
        heap = T5VM_GetHeap(db());
        ASSERT_NE(heap, nullptr);
        blocks = T5Heap_NbAlloc(heap);
    }
    T5VmDb* db() { return app.db(); }
    uint32_t Error() { return app.st()->xmlLastError; }
    uint32_t Parse(const std::string& text)
    {
        const uint32_t xs = T5XS_Alloc(db(), 1, text.c_str());
        EXPECT_NE(xs, 0u);
        const uint32_t root = T5XML_ParseXS(db(), xs);
        T5XS_Free(db(), xs);
        return root;
    }
    // Nothing of a refused document stays behind.
    void ExpectClean()
    {
        EXPECT_EQ(app.st()->xmlCount, 0u);
        EXPECT_EQ(T5Heap_NbAlloc(heap), blocks);
    }
    App app{".heap " + std::to_string(GetParam()) + "\n.program main\n    END\n"};
    T5Heap* heap = nullptr;
    uint32_t blocks = 0;
};

TEST_P(Xml, DocumentsFromPythonParseIntoItsTree)
{
    const std::string out = Shell(kModels + "gen 60");
    size_t at = 0;
    int docs = 0;
    while ((at = out.find("doc ", at)) != std::string::npos) {
        const size_t eol = out.find('\n', at);
        const std::string doc = Unhex(out.substr(at + 4, eol - at - 4));
        const size_t end = out.find("end\n", eol);
        const std::string expected = out.substr(eol + 1, end - eol - 1);
        at = end;
        const uint32_t root = Parse(doc);
        ASSERT_NE(root, 0u) << doc;
        EXPECT_EQ(Error(), 0u);
        EXPECT_EQ(Tree(heap).Dump(root), expected) << doc;
        EXPECT_EQ(T5XML_Free(db(), root), 1);
        ExpectClean();
        ++docs;
    }
    EXPECT_EQ(docs, 60);
}

// The tree of a small document in the line form, names and texts written plainly.
std::string Line(int depth, const std::string& tag, const std::vector<std::pair<std::string, std::string>>& attrs,
                 const std::string& contents)
{
    std::string s = std::to_string(depth) + " " + Hex(tag) + " [";
    for (size_t i = 0; i < attrs.size(); ++i)
        s += (i ? " " : "") + Hex(attrs[i].first) + "=" + Hex(attrs[i].second);
    return s + "] " + (contents.empty() ? "-" : Hex(contents)) + "\n";
}

TEST_P(Xml, MarkupAsTheModelKeepsIt)
{
    struct Row {
        std::string doc;
        std::string tree;  // empty: refused
        uint32_t error;
    };
    const std::string v511(511, 'v');
    const Row rows[] = {
        {"<?xml version=\"1.0\"?>\n<!-- c > -->\n <r/> trailing", Line(0, "r", {}, ""), 0},
        {"<!DOCTYPE r><r a=\"&lt;&gt;&amp;&apos;&quot;\">x &amp; y</r>",
         Line(0, "r", {{"a", "<>&'\""}}, "x & y"), 0},
        {"<a&amp;b/>", Line(0, "a&b", {}, ""), 0},
        {"<Item>v</ITEM>", Line(0, "Item", {}, "v"), 0},
        {"<r>one<c/> two <d>in</d>three</r>", Line(0, "r", {}, "one two three") + Line(1, "c", {}, "") +
                                                  Line(1, "d", {}, "in"), 0},
        // A comment or CDATA inside an element is skipped with the text up to the next tag.
        {"<r>a<!-- note -->b<c/>d</r>", Line(0, "r", {}, "ad") + Line(1, "c", {}, ""), 0},
        {"<r>a<![CDATA[b]]>c</r>", Line(0, "r", {}, "a"), 0},
        // Namespaces: prefixes are part of the names, declarations are attributes.
        {"<p:r xmlns:p=\"urn:x\"><p:c p:k=\"1\"/></p:r>",
         Line(0, "p:r", {{"xmlns:p", "urn:x"}}, "") + Line(1, "p:c", {{"p:k", "1"}}, ""), 0},
        {"<r A=\"1\" a=\"2\"/>", Line(0, "r", {{"A", "2"}}, ""), 0},
        {"< r >x</r >", Line(0, "r", {}, "x"), 0},
        {"<r v=\"" + v511 + "\"/>", Line(0, "r", {{"v", v511}}, ""), 0},
        {"<r v=\"" + v511 + "v\"/>", "", 7},
        {"", "", 7},
        {"just text", "", 7},
        {"<r>", "", 7},
        {"<r><c></r>", "", 7},
        {"<r></s>", "", 7},
        {"<r a='1'/>", "", 7},
        {"<r a=1/>", "", 7},
        {"<r>&#65;</r>", "", 7},
        {"<r a=\"&#65;\"/>", "", 7},
        {"<r&#65;/>", "", 7},
        {"<r>&toolongname;</r>", "", 7},
        {"<r/ >", "", 7},
        {"< ?v/>", "", 7},  // would be written back as a declaration
        {"<\n!v/>", "", 7},
        {"<r></ r>", "", 7},
    };
    for (const Row& r : rows) {
        const uint32_t root = Parse(r.doc);
        EXPECT_EQ(Error(), r.error) << r.doc;
        if (r.tree.empty()) {
            EXPECT_EQ(root, 0u) << r.doc;
        } else {
            ASSERT_NE(root, 0u) << r.doc;
            EXPECT_EQ(Tree(heap).Dump(root), r.tree) << r.doc;
            T5XML_Free(db(), root);
        }
        ExpectClean();
    }
}

TEST_P(Xml, DeepOrLongDocumentsAreRefusedWholeAndTheNextParses)
{
    auto nested = [](uint32_t depth) {
        std::string s;
        for (uint32_t i = 0; i < depth; ++i)
            s += "<e>";
        for (uint32_t i = 0; i < depth; ++i)
            s += "</e>";
        return s;
    };
    struct Row {
        std::string doc;
        uint32_t error;
    };
    const Row rows[] = {
        {nested(T5XML_MAXDEPTH), 0},
        {nested(T5XML_MAXDEPTH + 1), 7},
        {nested(100000), 7},
        {"<r>" + std::string(T5XML_MAXTEXT, 'x') + "</r>", 5},
        {"<r>" + std::string(T5XML_MAXTEXT - 8, 'x') + "</r>", 0},
    };
    for (const Row& r : rows) {
        // Contents grow to exactly their size piece by piece, which leaves a buffer heap too
        // little room for a megabyte of them; the separate blocks hold them.
        if (GetParam() > 0 && r.doc.size() > T5XML_MAXTEXT / 2)
            continue;
        const uint32_t root = Parse(r.doc);
        EXPECT_EQ(Error(), r.error) << r.doc.size();
        EXPECT_EQ(root != 0, r.error == 0) << r.doc.size();
        if (root)
            T5XML_Free(db(), root);
        ExpectClean();
    }
    const uint32_t root = Parse("<ok/>");
    EXPECT_NE(root, 0u);
    EXPECT_EQ(Error(), 0u);
}

TEST(XmlHeap, DocumentLargerThanTheHeapIsRefusedWhole)
{
    App app(".heap 12000\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    T5Heap* heap = T5VM_GetHeap(app.db());
    std::string doc = "<r>";
    for (int i = 0; i < 200; ++i)
        doc += "<item n=\"" + std::to_string(i) + "\">text</item>";
    doc += "</r>";
    const uint32_t blocks = T5Heap_NbAlloc(heap);
    T5Heap_Compact(heap, 1000);
    const int32_t free = T5Heap_GetFreeSpace(heap);
    const uint32_t xs = T5XS_Alloc(app.db(), 1, doc.c_str());
    ASSERT_NE(xs, 0u);
    EXPECT_EQ(T5XML_ParseXS(app.db(), xs), 0u);
    EXPECT_EQ(app.st()->xmlLastError, 5u);
    EXPECT_EQ(app.st()->xmlCount, 0u);
    T5XS_Free(app.db(), xs);
    T5Heap_Compact(heap, 1000);
    EXPECT_EQ(T5Heap_NbAlloc(heap), blocks);
    EXPECT_EQ(T5Heap_GetFreeSpace(heap), free);
}

std::string BufferText(T5VmDb* db, uint32_t xs)
{
    std::string s(T5XS_GetLength(db, xs) + 1, '\0');
    s.resize(T5XS_Get(db, xs, s.data(), static_cast<uint32_t>(s.size())));
    return s;
}

std::string FileText(const std::string& path)
{
    const std::vector<uint8_t> b = iectest::ReadFile(path);
    return std::string(b.begin(), b.end());
}

TEST_P(Xml, WrittenDocumentsReadBackByPythonIntoTheSameTree)
{
    ScratchRoot scratch;
    const std::string dir = std::filesystem::path(T5File_HostPath("w0.xml")).parent_path();
    std::filesystem::create_directories(dir);
    const std::string out = Shell(kModels + "gen 30");
    std::string files, expected;
    size_t at = 0;
    for (int k = 0; (at = out.find("doc ", at)) != std::string::npos; ++k) {
        const size_t eol = out.find('\n', at);
        const std::string doc = Unhex(out.substr(at + 4, eol - at - 4));
        at = eol;
        const uint32_t root = Parse(doc);
        ASSERT_NE(root, 0u);
        expected += Tree(heap).Dump(root, 0, true) + "end\n";
        const std::string name = "w" + std::to_string(k) + ".xml";
        ASSERT_EQ(T5XML_WriteToFile(db(), root, name.c_str()), 1);
        EXPECT_EQ(Error(), 0u);
        const std::string host = T5File_HostPath(name.c_str());
        files += " " + host;
        // Into a text buffer that held a longer text: exactly the same document.
        const uint32_t xs = T5XS_Alloc(db(), 1, std::string(FileText(host).size() + 100, 'z').c_str());
        ASSERT_EQ(T5XML_WriteToXS(db(), root, xs), 1);
        EXPECT_EQ(BufferText(db(), xs), FileText(host));
        T5XS_Free(db(), xs);
        T5XML_Free(db(), root);
        ExpectClean();
    }
    EXPECT_EQ(Shell(kModels + "dump" + files), expected);
}

TEST_P(Xml, WriterEscapesAndChoosesTheElementForm)
{
    const uint32_t doc = T5XML_Alloc(db(), "Doc");
    T5XML_SetTagAttrib(db(), doc, "a", "x&y");
    T5XML_SetTagContents(db(), doc, "1<2");
    const uint32_t both = T5XML_AddChild(db(), doc, "both");  // contents and a child
    T5XML_SetTagContents(db(), both, "lost");
    T5XML_AddChild(db(), both, "empty");
    T5XML_SetTagAttrib(db(), T5XML_AddChild(db(), doc, "q"), "v", "\"'<>");
    const std::string decl = "<?xml version=\"1.0\" standalone=\"yes\"?>";
    const uint32_t xs = T5XS_Alloc(db(), 32, nullptr);
    struct Row {
        uint32_t node;
        std::string text;
    };
    const Row rows[] = {
        {doc, decl + "<Doc a=\"x&amp;y\"><both><empty/></both><q v=\"&quot;&apos;&lt;&gt;\"/></Doc>"},
        {both, decl + "<both><empty/></both>"},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(T5XML_WriteToXS(db(), r.node, xs), 1);
        EXPECT_EQ(BufferText(db(), xs), r.text);
    }
    T5XML_Free(db(), T5XML_FirstChild(db(), doc, ""));
    T5XML_Free(db(), T5XML_FirstChild(db(), doc, ""));
    ASSERT_EQ(T5XML_WriteToXS(db(), doc, xs), 1);
    EXPECT_EQ(BufferText(db(), xs), decl + "<Doc a=\"x&amp;y\">1&lt;2</Doc>");
    // What was written parses back; the element written without its contents has none.
    T5XML_Free(db(), doc);
    const uint32_t w = T5XML_AddChild(db(), T5XML_Alloc(db(), "r"), "both");
    T5XML_SetTagContents(db(), w, "lost");
    T5XML_AddChild(db(), w, "c");
    T5XML_WriteToXS(db(), w, xs);
    const uint32_t back = T5XML_ParseXS(db(), xs);
    EXPECT_EQ(Tree(heap).Dump(back), Line(0, "both", {}, "") + Line(1, "c", {}, ""));
    T5XML_Free(db(), back);
    T5XML_Free(db(), T5XML_GetParent(db(), w));
    // Not a node, not a buffer, a file that cannot be opened.
    EXPECT_EQ(T5XML_WriteToXS(db(), 0, xs), 0);
    EXPECT_EQ(Error(), 4u);
    const uint32_t n = T5XML_Alloc(db(), "n");
    EXPECT_EQ(T5XML_WriteToXS(db(), n, n), 0);
    EXPECT_EQ(Error(), 5u);
    EXPECT_EQ(T5XML_WriteToFile(db(), n, "/no/such/dir/x.xml"), 0);
    EXPECT_EQ(Error(), 9u);
    T5XML_Free(db(), n);
    T5XS_Free(db(), xs);
    ExpectClean();
}

// An application's documents keep the tool transfer's rule: the controller's settings are not
// parsed, nor is its start script written; names beside them stay the application's.
TEST_P(Xml, TheControllersOwnFilesAreNeitherParsedNorWritten)
{
    ScratchRoot scratch;
    std::filesystem::create_directories(T5File_HostPath("/opt/zelmar/"));
    for (const char* own : {"tvcan.cfg", "MasterScript.sh"})
        std::ofstream(T5File_HostPath(own)) << "<own/>";
    EXPECT_EQ(T5XML_ParseFile(db(), "/opt/zelmar//tvcan.cfg"), 0u);
    EXPECT_EQ(Error(), 8u);
    const uint32_t n = T5XML_Alloc(db(), "n");
    EXPECT_EQ(T5XML_WriteToFile(db(), n, "x/../MasterScript.sh"), 0);
    EXPECT_EQ(Error(), 9u);
    EXPECT_EQ(FileText(T5File_HostPath("MasterScript.sh")), "<own/>");
    EXPECT_EQ(T5XML_WriteToFile(db(), n, "doc.xml"), 1);
    const uint32_t back = T5XML_ParseFile(db(), "doc.xml");
    EXPECT_NE(back, 0u);
    T5XML_Free(db(), back);
    T5XML_Free(db(), n);
    ExpectClean();
}

TEST_P(Xml, WalkingFreeingAndContentsBuffers)
{
    const uint32_t root = T5XML_Alloc(db(), "root");
    const uint32_t a = T5XML_AddChild(db(), root, "Item");
    const uint32_t b = T5XML_AddChild(db(), root, "other");
    const uint32_t c = T5XML_AddChild(db(), root, "ITEM");
    const uint32_t other = T5XML_Alloc(db(), "x");
    struct Row {
        uint32_t got, expected, error;
    };
    const Row rows[] = {
        {T5XML_FirstChild(db(), root, ""), a, 0},
        {T5XML_FirstChild(db(), root, "item"), a, 0},
        {T5XML_NextChild(db(), root, a, "item"), c, 0},
        {T5XML_NextChild(db(), root, a, ""), b, 0},
        {T5XML_NextChild(db(), root, c, ""), 0, 0},
        {T5XML_NextChild(db(), other, a, ""), 0, 4},  // a child of another parent
        {T5XML_GetParent(db(), c), root, 0},
        {T5XML_GetParent(db(), 0), 0, 4},
        {T5XML_FirstChild(db(), 12345, ""), 0, 4},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.got, r.expected) << &r - rows;
    }
    EXPECT_EQ(T5XML_NextChild(db(), other, a, ""), 0u);
    EXPECT_EQ(Error(), 4u);
    // Contents into and out of text buffers; a node without contents gives an empty buffer.
    const uint32_t empty = T5XML_GetTagContentsXS(db(), a);
    ASSERT_NE(empty, 0u);
    EXPECT_EQ(T5XS_GetLength(db(), empty), 0u);
    T5XS_Set(db(), empty, "from buffer", 11);
    EXPECT_EQ(T5XML_SetTagContentsXS(db(), b, empty), 1);
    EXPECT_EQ(T5XML_SetTagContentsXS(db(), b, a), 0);
    EXPECT_EQ(Error(), 6u);
    const uint32_t copy = T5XML_GetTagContentsXS(db(), b);
    char text[32];
    T5XS_Get(db(), copy, text, sizeof text);
    EXPECT_STREQ(text, "from buffer");
    EXPECT_EQ(T5XML_ParseXS(db(), a), 0u);
    EXPECT_EQ(Error(), 6u);
    T5XS_Free(db(), empty);
    T5XS_Free(db(), copy);
    // Freeing a child leaves the rest of its document; the count drops by the nodes freed.
    T5XML_AddChild(db(), T5XML_AddChild(db(), b, "g1"), "g2");
    T5XML_AddChild(db(), b, "g3");
    EXPECT_EQ(app.st()->xmlCount, 8u);
    EXPECT_EQ(T5XML_Free(db(), b), 1);
    EXPECT_EQ(app.st()->xmlCount, 4u);
    EXPECT_EQ(T5XML_NextChild(db(), root, a, ""), c);
    EXPECT_EQ(T5XML_Free(db(), b), 0);
    EXPECT_EQ(Error(), 4u);
    T5XML_Free(db(), root);
    T5XML_Free(db(), other);
    ExpectClean();
}

// An application may build a tree deeper than any parsed one; writing and freeing it take no
// stack per level.
TEST_P(Xml, DeepApplicationTreeIsWrittenAndFreed)
{
    const uint32_t root = T5XML_Alloc(db(), "e");
    uint32_t n = root;
    for (int i = 0; i < 20000; ++i)
        n = T5XML_AddChild(db(), n, "e");
    const uint32_t xs = T5XS_Alloc(db(), 32, nullptr);
    ASSERT_EQ(T5XML_WriteToXS(db(), root, xs), 1);
    EXPECT_EQ(T5XS_GetLength(db(), xs), 38u + 20000u * 7 + 4);
    T5XS_Free(db(), xs);
    EXPECT_EQ(app.st()->xmlCount, 20001u);
    EXPECT_EQ(T5XML_Free(db(), root), 1);
    ExpectClean();
}

// A string's stored capacity larger than its block (a damaged record) is not trusted: a new
// text that does not fit the block goes to a new string, and the block after it keeps its bytes.
TEST_P(Xml, StringCapacityNeverReachesPastItsBlock)
{
    const uint32_t node = T5XML_Alloc(db(), "n");
    ASSERT_EQ(T5XML_SetTagContents(db(), node, "ab"), 1);
    const uint32_t next = T5XS_Alloc(db(), 1, "neighbour");
    Tree tree(heap);
    const uint32_t contents = tree.U32(node, 8);
    auto* p = static_cast<uint8_t*>(T5Heap_Lock(heap, contents));
    ASSERT_NE(p, nullptr);
    T5_Wr32(p, 4096);
    T5Heap_Unlock(heap, contents);
    const std::string longer(300, 'L');
    EXPECT_EQ(T5XML_SetTagContents(db(), node, longer.c_str()), 1);
    EXPECT_EQ(T5XML_AppendContents(db(), node, "+"), 1);
    char text[400];
    EXPECT_EQ(T5XML_GetTagContents(db(), node, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), longer + "+");
    EXPECT_EQ(T5XS_Get(db(), next, text, sizeof text), 9u);
    EXPECT_STREQ(text, "neighbour");
    T5XS_Free(db(), next);
    T5XML_Free(db(), node);
    ExpectClean();
}

INSTANTIATE_TEST_SUITE_P(Heaps, Xml, ::testing::Values(4 << 20, -1));

}  // namespace
