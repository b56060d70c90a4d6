// Text-buffer blocks of IEC applications against the model in txb_model.py: the same operations
// give the same results, error words and texts, at and past the limits of the STRINGs and
// arrays they are read into; files in and out, and sockets the application did not open.
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "iec/blocks/t5vmstr.h"
#include "iec/blocks/t5xml.h"
#include "iec/blocks/t5xmlfb.h"
#include "iec/blocks/t5xs.h"
#include "iec/comm/t5file.h"
#include "iec/vm/t5heap.h"
#include "iec/vm/t5tools.h"
#include "iec_test_util.h"
#include "test_root.h"

namespace {

using iectest::App;

constexpr const char* kApp = R"(
.app TXB
.heap 2097152
.var STRING(255) in
.var STRING(1) s1
.var STRING(10) s10
.var STRING(255) s255
.var STRING(40) file
.var USINT a4[4]
.var USINT a300[300]
.var DINT h
.var DINT h2
.var DINT n
.var DINT sock = 5
.var DINT dval = -42
.var BOOL ok
.program main
    END
)";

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

// Blocks called on the variables of an application built for the test.
template <class Base>
class BlockCalls : public Base {
protected:
    explicit BlockCalls(const std::string& text) : app(text) {}
    void SetUp() override { ASSERT_EQ(app.Build(), 0); }
    T5VmDb* db() { return app.db(); }
    uint16_t I(const std::string& n) { return static_cast<uint16_t>(app.Index(n)); }
    void Call(T5BlockHandler h, std::vector<uint16_t> args) { EXPECT_EQ(h(T5FBCMD_EXECUTE, db(), nullptr, nullptr, args.data()), 0); }
    void S(const std::string& n, const std::string& v) { T5VMStr_AscForce(T5_String(db(), I(n)), v.data(), static_cast<uint32_t>(v.size())); }
    App app;
};

class Txb : public BlockCalls<::testing::Test> {
protected:
    Txb() : BlockCalls(kApp) {}
    uint32_t Error() { return app.st()->txbLastError; }
};

// One operation of the model through the blocks: its result and the text read out.
TEST_F(Txb, OperationsGiveWhatTheModelGives)
{
    std::string out;
    if (FILE* p = popen("python3 " PLC_SOURCE_DIR "/tests/iec/txb_model.py", "r")) {
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, k);
        pclose(p);
    }
    ASSERT_FALSE(out.empty());
    std::istringstream lines(out);
    std::string line;
    std::vector<uint32_t> handles;
    int ops = 0;
    while (std::getline(lines, line)) {
        if (line == "case") {
            for (uint32_t x : handles)
                T5XS_Free(db(), x);
            handles.clear();
            continue;
        }
        std::istringstream f(line);
        std::string op, hex, semi, expectRet, expectErr, expectOut;
        int a, b, n;
        f >> op >> a >> b >> n >> hex >> semi >> expectRet >> expectErr >> expectOut;
        const std::string text = hex == "-" ? "" : Unhex(hex);
        auto handle = [&](int k) { return k >= 0 && k < static_cast<int>(handles.size()) ? handles[k] : 0u; };
        app.SetDint("h", static_cast<int32_t>(handle(a)));
        app.SetDint("h2", static_cast<int32_t>(handle(b)));
        S("in", text);
        app.SetByte("ok", 0);
        int32_t ret = 0;
        std::string read = "-";
        const std::string sv = n == 1 ? "s1" : n == 10 ? "s10" : "s255";
        if (op == "new" || op == "newstring") {
            if (op == "new")
                Call(TXBNEW, {I("h")});
            else
                Call(TXBNEWSTRING, {I("in"), I("h")});
            handles.push_back(app.Udint("h"));
            ret = app.Udint("h") != 0;
        } else if (op == "set") {
            Call(TXBSETSTRING, {I("h"), I("in"), I("ok")});
        } else if (op == "clear") {
            Call(TXBCLEAR, {I("h"), I("ok")});
        } else if (op == "append") {
            Call(TXBAPPEND, {T5C_STRING, I("h"), I("in"), I("ok")});
        } else if (op == "appendline") {
            Call(TXBAPPENDLINE, {I("h"), I("in"), I("ok")});
        } else if (op == "appendeol") {
            Call(TXBAPPENDEOL, {I("h"), I("ok")});
        } else if (op == "appendtxb") {
            Call(TXBAPPENDTXB, {I("h"), I("h2"), I("ok")});
        } else if (op == "copy") {
            Call(TXBCOPY, {I("h"), I("h2"), I("ok")});
        } else if (op == "getstring" || op == "getline") {
            S(sv, n == 1 ? "k" : "keep");
            if (op == "getstring")
                Call(TXBGETSTRING, {I("h"), I(sv)});
            else
                Call(TXBGETLINE, {I("h"), I(sv), I("ok")});
            read = app.Str(sv);
            if (n == 1 && read == "k")
                read = "keep";  // the model's unchanged STRING
            read = read.empty() ? "=" : Hex(read);
        } else if (op == "getdata") {
            const std::string arr = n == 4 ? "a4" : "a300";
            std::memset(T5_Seg(db(), T5SEG_DATA8) + I(arr), 0x55, n);
            Call(TXBGETDATA, {I("h"), I(arr), static_cast<uint16_t>(n), I("ok")});
            if (app.Byte("ok")) {
                const char* p = reinterpret_cast<const char*>(T5_Seg(db(), T5SEG_DATA8) + I(arr));
                const std::string got(p, strnlen(p, n));
                read = got.empty() ? "=" : Hex(got);
            }
        } else if (op == "length") {
            Call(TXBGETLENGTH, {I("h"), I("n")});
            ret = app.Dint("n");
        } else if (op == "rewind") {
            Call(TXBREWIND, {I("h"), I("ok")});
        } else if (op == "free") {
            Call(TXBFREE, {I("h"), I("ok")});
            // The application clears its handle: the heap may give the slot to a new block.
            if (app.Byte("ok"))
                handles[a] = 0;
        } else if (op == "ansi") {
            Call(TXBANSITOUTF8, {I("h"), I("ok")});
            Call(TXBUTF8TOANSI, {I("h"), I("ok")});
        } else {
            ADD_FAILURE() << op;
        }
        if (op != "new" && op != "newstring" && op != "length" && op != "getstring")
            ret = app.Byte("ok");
        EXPECT_EQ(std::to_string(ret) + " " + std::to_string(Error()) + " " + read,
                  expectRet + " " + expectErr + " " + expectOut)
            << line;
        ++ops;
    }
    EXPECT_GT(ops, 500);
}

TEST_F(Txb, NumbersAppendedAsTextAndCounted)
{
    Call(TXBNEW, {I("h")});
    Call(TXBAPPEND, {T5C_DINT, I("h"), I("dval"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    Call(TXBGETSTRING, {I("h"), I("s255")});
    EXPECT_EQ(app.Str("s255"), "-42");
    Call(TXBMANAGER, {I("ok"), I("n")});
    EXPECT_TRUE(app.Byte("ok"));
    EXPECT_EQ(app.Dint("n"), 1);
    // An XML node is no text buffer.
    app.SetDint("h2", static_cast<int32_t>(T5XML_Alloc(db(), "n")));
    Call(TXBAPPEND, {T5C_DINT, I("h2"), I("dval"), I("ok")});
    EXPECT_FALSE(app.Byte("ok"));
    EXPECT_EQ(Error(), 4u);
}

TEST_F(Txb, FilesReadWholeAndWritten)
{
    ScratchRoot scratch;
    const std::string host = T5File_HostPath("t.txt");
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::string big;
    for (int k = 0; k < 300; ++k)
        big += "line " + std::to_string(k) + "\n";  // several 1024-byte pieces
    {
        FILE* f = fopen(host.c_str(), "wb");
        fwrite(big.data(), 1, big.size(), f);
        fclose(f);
    }
    S("file", "t.txt");
    Call(TXBREADFILE, {I("file"), I("h")});
    ASSERT_NE(app.Dint("h"), 0);
    EXPECT_EQ(Error(), 0u);
    Call(TXBGETLENGTH, {I("h"), I("n")});
    EXPECT_EQ(app.Dint("n"), static_cast<int32_t>(big.size()));
    S("file", "out.txt");
    Call(TXBWRITEFILE, {I("h"), I("file"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    const std::vector<uint8_t> back = iectest::ReadFile(T5File_HostPath("out.txt"));
    EXPECT_EQ(std::string(back.begin(), back.end()), big);

    struct Row {
        const char* name;
        bool write;
        uint32_t error;
    };
    // The controller's settings and its start script keep the tool transfer's rule: not read,
    // not written.
    const Row rows[] = {{"missing.txt", false, 6},
                        {"empty.txt", false, 6},
                        {"/no/such/dir/x", true, 7},
                        {"tvcan.cfg", false, 6},
                        {"/opt/zelmar/./tvcan.cfg", true, 7},
                        {"MasterScript.sh", true, 7}};
    fclose(fopen(T5File_HostPath("empty.txt").c_str(), "wb"));
    for (const char* own : {"tvcan.cfg", "MasterScript.sh"}) {
        FILE* f = fopen(T5File_HostPath(own).c_str(), "wb");
        fputs("controller's own", f);
        fclose(f);
    }
    for (const Row& r : rows) {
        S("file", r.name);
        app.SetDint("h2", 99);
        app.SetByte("ok", 1);
        if (r.write) {
            Call(TXBWRITEFILE, {I("h"), I("file"), I("ok")});
            EXPECT_FALSE(app.Byte("ok"));
        } else {
            Call(TXBREADFILE, {I("file"), I("h2")});
            EXPECT_EQ(app.Dint("h2"), 0);
        }
        EXPECT_EQ(Error(), r.error) << r.name;
    }
    for (const char* own : {"tvcan.cfg", "MasterScript.sh"}) {
        const std::vector<uint8_t> kept = iectest::ReadFile(T5File_HostPath(own));
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "controller's own") << own;
    }
}

// Sockets the application did not open are not touched: the outputs stay as they were.
TEST_F(Txb, SocketsNotOpenedByTheApplicationAreLeftAlone)
{
    Call(TXBNEWSTRING, {I("in"), I("h")});
    S("in", "x");
    Call(TXBSETSTRING, {I("h"), I("in"), I("ok")});
    app.SetDint("n", 7);
    Call(TXBSENDTCP, {I("sock"), I("h"), I("n")});
    EXPECT_EQ(app.Dint("n"), 7);
    Call(TXBRCVTCP, {I("sock"), I("h"), I("n")});
    EXPECT_EQ(app.Dint("n"), 7);
    Call(TXBGETSTRING, {I("h"), I("s10")});
    EXPECT_EQ(app.Str("s10"), "x");
}

}  // namespace

namespace {

// A socket the application opened: a text is sent whole up to the 16-bit count and not at all
// beyond it; received pieces are appended and counted, a NUL cutting its piece's text.
TEST_F(Txb, SocketsTheApplicationOpened)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    T5ResourceItem* item = T5VMRsc_GetFreeItem(db());
    ASSERT_NE(item, nullptr);
    item->data = static_cast<uint32_t>(fds[0]);
    item->mark = 1;
    item->kind = T5RSC_SOCKET;
    app.SetDint("sock", fds[0]);
    Call(TXBNEW, {I("h")});
    const uint32_t xs = app.Udint("h");
    struct Row {
        size_t length;
        int32_t sent;
    };
    const Row rows[] = {{5, 5}, {65535, 65535}, {65536, 0}, {200000, 0}};
    for (const Row& r : rows) {
        const std::string text(r.length, 'q');
        ASSERT_EQ(T5XS_Set(db(), xs, text.data(), static_cast<uint32_t>(text.size())), 1);
        app.SetDint("n", -1);
        Call(TXBSENDTCP, {I("sock"), I("h"), I("n")});
        EXPECT_EQ(app.Dint("n"), r.sent) << r.length;
        std::string got;
        char buf[8192];
        ssize_t k;
        while ((k = read(fds[1], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(k));
        EXPECT_EQ(got.size(), static_cast<size_t>(r.sent)) << r.length;
    }
    const char piece[] = "abc\0defghi";
    ASSERT_EQ(write(fds[1], piece, 10), 10);
    close(fds[1]);
    app.SetDint("n", 0);
    Call(TXBRCVTCP, {I("sock"), I("h"), I("n")});
    EXPECT_EQ(app.Dint("n"), 10);
    Call(TXBGETSTRING, {I("h"), I("s10")});
    EXPECT_EQ(app.Str("s10"), "abc");
}

}  // namespace

namespace {

// A heap too small for everything the peer sent: what is stored is counted, the lack of room is
// in the error word, and the rest stays in the socket for a later call, nothing dropped.
TEST(TxbReceive, WhatTheHeapCannotHoldStaysInTheSocket)
{
    App app(".heap 4096\n.var DINT sock\n.var DINT h\n.var DINT n\n.var DINT err\n.program main\n    END\n");
    ASSERT_EQ(app.Build(), 0);
    T5VmDb* db = app.db();
    auto I = [&](const char* v) { return static_cast<uint16_t>(app.Index(v)); };
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    T5ResourceItem* item = T5VMRsc_GetFreeItem(db);
    ASSERT_NE(item, nullptr);
    item->data = static_cast<uint32_t>(fds[0]);
    item->mark = 1;
    item->kind = T5RSC_SOCKET;
    app.SetDint("sock", fds[0]);
    std::string sent;
    for (int k = 0; sent.size() < 6000; ++k)
        sent += std::to_string(k) + ",";
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::vector<uint16_t> args = {I("h")};
    TXBNEW(T5FBCMD_EXECUTE, db, nullptr, nullptr, args.data());
    args = {I("sock"), I("h"), I("n")};
    TXBRCVTCP(T5FBCMD_EXECUTE, db, nullptr, nullptr, args.data());
    const int32_t n = app.Dint("n");
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int32_t>(sent.size()));
    EXPECT_EQ(app.st()->txbLastError, 9u);
    const uint32_t length = T5XS_GetLength(db, app.Udint("h"));
    EXPECT_EQ(length, static_cast<uint32_t>(n));
    std::string stored(length + 1, '\0');
    T5XS_Get(db, app.Udint("h"), stored.data(), length + 1);
    stored.resize(length);
    std::string rest(sent.size(), '\0');
    const ssize_t k = read(fds[0], rest.data(), rest.size());
    rest.resize(k > 0 ? static_cast<size_t>(k) : 0);
    EXPECT_EQ(stored + rest, sent);
    close(fds[1]);
}

}  // namespace

namespace {

// An application can write any bytes into a text it owns (TXBSETDATA) and guess the handle of
// that text's block, as the heap gives handles in order. Such a block, holding a text buffer's
// header or an XML node with a size and handles of the application's choice, is neither: every
// block refuses it and no other block of the heap changes. Both forms of the heap.
class Forged : public BlockCalls<::testing::TestWithParam<int>> {
protected:
    Forged()
        : BlockCalls(".heap " + std::to_string(GetParam()) +
                     "\n.var STRING(255) in\n.var STRING(255) out\n.var USINT rec[28]\n.var DINT victim\n"
                     ".var DINT forger\n.var DINT fake\n.var DINT node\n.var DINT h\n.var BOOL ok\n.program main\n"
                     "    END\n")
    {
    }
    // A new buffer holding `text`; its handle in `var`.
    uint32_t NewBuffer(const std::string& var, const std::string& text)
    {
        S("in", text);
        Call(TXBNEWSTRING, {I("in"), I(var)});
        return app.Udint(var);
    }
    std::string Text(const std::string& var)
    {
        Call(TXBGETSTRING, {I(var), I("out")});
        return app.Str("out");
    }
    // The text block of `forger` made to hold `words`, written as the application would; the
    // block's handle in "fake".
    void Forge(const std::string& forger, std::initializer_list<uint32_t> words)
    {
        uint8_t* rec = T5_Seg(db(), T5SEG_DATA8) + I("rec");
        uint32_t n = 0;
        for (uint32_t w : words)
            T5_Wr32(rec + 4 * n++, w);
        Call(TXBSETDATA, {I(forger), I("rec"), static_cast<uint16_t>(4 * n), I("ok")});
        ASSERT_TRUE(app.Byte("ok"));
        app.SetDint("fake", static_cast<int32_t>(T5XS_GetTextHandle(db(), app.Udint(forger))));
        ASSERT_NE(app.Dint("fake"), 0);
    }
};

TEST_P(Forged, TextBufferHeaderInATextIsNoBuffer)
{
    const uint32_t victim = NewBuffer("victim", "victim's text");
    const uint32_t victimText = T5XS_GetTextHandle(db(), victim);
    NewBuffer("forger", std::string(15, 'f'));  // a text block of a header's 16 bytes
    Forge("forger", {T5XS_MAGIC, 0x10000, 0, victimText});
    const uint32_t blocks = T5Heap_NbAlloc(T5VM_GetHeap(db()));
    S("in", std::string(200, 'X'));
    auto refused = [&](const char* what) {
        EXPECT_FALSE(app.Byte("ok")) << what;
        EXPECT_EQ(app.st()->txbLastError, 4u) << what;
        app.SetByte("ok", 1);
    };
    app.SetByte("ok", 1);
    Call(TXBSETSTRING, {I("fake"), I("in"), I("ok")});
    refused("set");
    Call(TXBAPPEND, {T5C_STRING, I("fake"), I("in"), I("ok")});
    refused("append");
    Call(TXBCOPY, {I("fake"), I("victim"), I("ok")});
    refused("copy into");
    Call(TXBAPPENDTXB, {I("victim"), I("fake"), I("ok")});
    refused("append from");
    Call(TXBFREE, {I("fake"), I("ok")});
    refused("free");
    app.SetDint("h", 0);
    Call(TXBSENDTCP, {I("h"), I("fake"), I("h")});
    EXPECT_EQ(app.Dint("h"), 0);
    // The parser and the XML contents take no forged buffer either.
    app.SetDint("node", 0);
    Call(XMLPARSEDOCTXB, {I("fake"), I("node")});
    EXPECT_EQ(app.Dint("node"), 0);
    EXPECT_EQ(app.st()->xmlLastError, 6u);
    EXPECT_EQ(Text("victim"), "victim's text");
    EXPECT_EQ(T5Heap_NbAlloc(T5VM_GetHeap(db())), blocks);
    // The forger's own buffer is still a buffer, its text the forged bytes.
    Call(TXBGETLENGTH, {I("forger"), I("h")});
    EXPECT_EQ(app.Dint("h"), 3);  // "TXB" then a NUL
    Call(TXBFREE, {I("forger"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    Call(TXBFREE, {I("victim"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    EXPECT_EQ(app.st()->txbCount, 0u);
}

TEST_P(Forged, XmlNodeInATextIsNoNode)
{
    const uint32_t victim = NewBuffer("victim", "victim's text");
    const uint32_t victimText = T5XS_GetTextHandle(db(), victim);
    S("in", "root");
    Call(XMLNEWDOC, {I("in"), I("node")});
    ASSERT_NE(app.Dint("node"), 0);
    NewBuffer("forger", std::string(27, 'f'));  // a text block of a node's 28 bytes
    // Name and contents: the victim's text, whose first word reads as a huge capacity.
    Forge("forger", {T5XML_MAGIC, victimText, victimText, 0, 0, 0, 0});
    S("in", std::string(200, 'X'));
    struct Row {
        const char* what;
        T5BlockHandler block;
        std::vector<uint16_t> args;
        uint16_t okPin;  // 0: the handle output "h" must stay 0
    };
    const Row rows[] = {
        {"set contents", XMLSETTAGCONT, {T5C_STRING, I("fake"), I("in"), I("ok")}, 1},
        {"set attribute", XMLSETTAGATTRIB, {T5C_STRING, I("fake"), I("in"), I("in"), I("ok")}, 1},
        {"add child", XMLADDCHILD, {I("fake"), I("in"), I("h")}, 0},
        {"write", XMLWRITEDOCTXB, {I("fake"), I("victim"), I("ok")}, 1},
        {"free", XMLFREEDOC, {I("fake"), I("ok")}, 1},
        {"first child", XMLFIRSTCHILD, {I("fake"), I("in"), I("h")}, 0},
        {"next child", XMLNEXTCHILD, {I("node"), I("fake"), I("in"), I("h")}, 0},
    };
    for (const Row& r : rows) {
        app.SetByte("ok", 1);
        app.SetDint("h", 0);
        Call(r.block, r.args);
        if (r.okPin) {
            EXPECT_FALSE(app.Byte("ok")) << r.what;
        }
        EXPECT_EQ(app.Dint("h"), 0) << r.what;
        EXPECT_EQ(app.st()->xmlLastError, 4u) << r.what;
    }
    EXPECT_EQ(Text("victim"), "victim's text");
    EXPECT_EQ(app.st()->xmlCount, 1u);
    Call(XMLFREEDOC, {I("node"), I("ok")});
    EXPECT_TRUE(app.Byte("ok"));
    EXPECT_EQ(app.st()->xmlCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Heaps, Forged, ::testing::Values(1 << 16, -1));

}  // namespace
