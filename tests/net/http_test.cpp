// HTTP server core and the controller's register pages: request text read within its bytes, MD5,
// and whole exchanges with curl on the loopback of a namespace of the test's own, the server
// stepped by the test as the main loop steps it.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/enet.h"
#include "net/http.h"
#include "net/nx_http.h"
#include "net/nx_md5.h"
#include "net_test_util.h"
#include "core/media_test_util.h"
#include "kernel_beneath.h"
#include "test_root.h"

extern char** environ;

namespace {

std::string Md5Of(const std::string& text)
{
    NX_MD5 m;
    _nx_md5_initialize(&m);
    // In uneven pieces, so that the block boundaries fall anywhere.
    for (size_t k = 0; k < text.size(); k += 7)
        _nx_md5_update(&m, reinterpret_cast<const uint8_t*>(text.data()) + k, std::min<size_t>(7, text.size() - k));
    uint8_t d[16];
    _nx_md5_digest_calculate(&m, d);
    char hex[33];
    for (int k = 0; k < 16; ++k)
        std::snprintf(hex + 2 * k, 3, "%02x", d[k]);
    return hex;
}

TEST(Md5, KnownDigests)
{
    EXPECT_EQ(Md5Of(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Md5Of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(Md5Of("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

std::span<const char> T(const std::string& s) { return {s.data(), s.size()}; }

TEST(HttpRequest, ResourceParametersAndHeaders)
{
    char res[NX_HTTP_MAX_RESOURCE];
    struct Case {
        std::string line;
        std::string want;  // empty: refused (400)
    };
    const Case cases[] = {
        {"GET /index.htm HTTP/1.0\r\n", "/index.htm"},
        {"GET /readreg.htm;reg-R1;fmt-INT HTTP/1.0\r\n", "/readreg.htm"},
        {"GET /a.htm?x=1 HTTP/1.0\r\n", "/a.htm"},
        {"GET /" + std::string(38, 'a') + " HTTP/1.0\r\n", "/" + std::string(38, 'a')},  // 39 characters fit
        {"GET /" + std::string(39, 'a') + " HTTP/1.0\r\n", ""},
        {"GET /" + std::string(44, 'a') + " HTTP/1.0\r\n", ""},
        {"GET /../cfg/x HTTP/1.0\r\n", ""},
        {"GET /a/%2e%2e/b HTTP/1.0\r\n", ""},
        {"GET /a\\..\\b HTTP/1.0\r\n", ""},
        {"GET HTTP/1.0\r\n", ""},
        {"GET", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(NxHttpResource(T(c.line), res), !c.want.empty());
        EXPECT_EQ(std::string(res), c.want);
    }

    const std::string r = "POST /writereg.htm;reg-R1;fmt-UINT HTTP/1.0\r\ncontent-length: 6\r\n"
                          "Authorization: Digest username=\"op\", nc=00000001\r\n\r\nreg=12";
    char v[64];
    EXPECT_EQ(NxHttpParamGet(T(r), 0, v, sizeof v), NX_SUCCESS);
    EXPECT_STREQ(v, "reg-R1");
    EXPECT_EQ(NxHttpParamGet(T(r), 1, v, sizeof v), NX_SUCCESS);
    EXPECT_STREQ(v, "fmt-UINT");
    EXPECT_EQ(NxHttpParamGet(T(r), 2, v, sizeof v), NX_HTTP_NOT_FOUND);
    EXPECT_EQ(NxHttpParamGet(T(r), 1, v, 5), NX_HTTP_FAILED);
    EXPECT_EQ(NxHttpContentLength(T(r)), 6);
    EXPECT_EQ(NxHttpHeadLength(T(r)), r.size() - 6);
    EXPECT_EQ(NxHttpMethod(T(r)), NX_HTTP_SERVER_POST_REQUEST);
    EXPECT_EQ(NxHttpMethod(T(std::string("OPTIONS / HTTP/1.0\r\n\r\n"))), 0u);
    ASSERT_TRUE(NxHttpHeader(T(r), "authorization", v, sizeof v));
    char f[16];
    EXPECT_TRUE(NxHttpDigestField(v, "username", f, sizeof f));
    EXPECT_STREQ(f, "op");
    EXPECT_TRUE(NxHttpDigestField(v, "nc", f, sizeof f));
    EXPECT_STREQ(f, "00000001");
    EXPECT_FALSE(NxHttpDigestField(v, "cnonce", f, sizeof f));
    EXPECT_EQ(NxHttpContentLength(T(std::string("PUT /a HTTP/1.0\r\nContent-Length: x\r\n\r\n"))), -1);
    EXPECT_EQ(NxHttpContentLength(T(std::string("PUT /a HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n"))), -1);

    uint8_t out[16];
    EXPECT_EQ(NxHttpBase64Decode("b3A6cHcx", 8, out, sizeof out), 6);
    EXPECT_EQ(std::memcmp(out, "op:pw1", 6), 0);
    EXPECT_EQ(NxHttpBase64Decode("b3A6*", 5, out, sizeof out), -1);
    EXPECT_EQ(NxHttpBase64Decode("b3A6cHcx", 8, out, 3), -1);
}

TEST(HttpPages, RegisterNamesGiveBlocks)
{
    struct Case {
        const char* reg;
        uint32_t bits;
        bool bit;
        DprRegBlock want;
    };
    const Case cases[] = {
        {"R1", 16, false, {0x8000, 16}},
        {"R100", 32, false, {0x8000 + 99 * 16, 32}},
        {"R5.3", 1, true, {0x8000 + 4 * 16 + 2, 1}},
        {"R1.17", 1, true, {0, 0}},
        {"R1.0", 1, true, {0, 0}},
        {"R49999", 16, false, {0x8000 + 49998u * 16, 16}},
        {"R50000", 16, false, {0, 0}},
        {"R0", 16, false, {0, 0}},
        {"I17", 1, true, {0x2000 + 16, 1}},
        {"I17", 16, false, {0x2000 + 16, 16}},
        {"I18", 16, false, {0, 0}},  // not on a word boundary
        {"AI2", 16, false, {0x4000 + 16, 16}},
        {"R1x", 16, false, {0, 0}},
        {"X1", 16, false, {0, 0}},
        {"R5.3", 16, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        const DprRegBlock b = MakeRegBlock(c.reg, c.bits, c.bit);
        EXPECT_EQ(b.ref, c.want.ref);
        EXPECT_EQ(b.size, c.want.size);
    }
    char out[64];
    // "+" a blank, "%41" the letter, an incomplete escape stays, the value ends at "&".
    EXPECT_EQ(HttpUrlDecode("a+b%41%zz%7&x=1", out, sizeof out, true), 9u);
    EXPECT_STREQ(out, "a bA%zz%7");
    EXPECT_EQ(HttpUrlDecode("x%0Ay++", out, sizeof out, true), 3u);
    EXPECT_STREQ(out, "x y");
}

// ---- exchanges with curl -------------------------------------------------------------------

struct CurlResult {
    int status = -1;       // HTTP status, 0 when curl got none
    std::string head;      // the reply's head
    std::string body;
};

class HttpLab : public ::testing::Test {
protected:
    ScratchRoot root;
    mediatest::Medium card {root.path(), "mmcblk0", "mmcblk0p1"};
    std::string drive;

    void SetUp() override
    {
        ASSERT_TRUE(nettest::EnterFreshNetNamespace()) << std::strerror(errno);
        ASSERT_TRUE(nettest::LoopbackUp()) << std::strerror(errno);
        Enet_IpInstance[0].nx_ip_name = "lo";
        ASSERT_NO_FATAL_FAILURE(nettest::CreatePacketPool());
        Board_Init();
        card.Insert();
        drive = card.Dir();
    }

    void File(const std::string& name, const std::string& text) { std::ofstream(drive + name) << text; }

    virtual void Step() = 0;

    // Runs curl against the server on the loopback while stepping it; bounded by 20 s.
    CurlResult Curl(std::vector<std::string> args)
    {
        const std::string head = root.path() + "/head.txt", body = root.path() + "/body.txt";
        std::filesystem::remove(head);
        std::filesystem::remove(body);
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "15", "-D", head, "-o", body, "--path-as-is"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawnp(&pid, "curl", nullptr, nullptr, raw.data(), environ), 0);
        int wstatus = 0;
        bool ended = false;
        nettest::RunUntil([&] { Step(); }, [&] { return ended = waitpid(pid, &wstatus, WNOHANG) == pid; },
                          std::chrono::seconds(20));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
        }
        CurlResult r;
        std::ifstream h(head), b(body);
        std::stringstream hs, bs;
        hs << h.rdbuf();
        bs << b.rdbuf();
        r.head = hs.str();
        r.body = bs.str();
        // The last head (curl writes each of a Digest exchange's).
        const size_t last = r.head.rfind("HTTP/1.");
        r.status = last == std::string::npos ? 0 : std::atoi(r.head.c_str() + last + 9);
        return r;
    }
    static std::string Url(const std::string& path) { return "http://127.0.0.1" + path; }

    // A non-blocking connection to port 80 of the loopback, its connect under way.
    static int ConnectToPort80()
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(80);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        return fd;
    }

    // Connects to port 80, sends bytes and reads the reply until the server closes, stepping
    // the server; bounded by 10 s.
    std::string Exchange(const std::string& bytes)
    {
        const int fd = ConnectToPort80();
        std::string reply;
        size_t sent = 0;
        bool closed = false;
        nettest::RunUntil([&] { Step(); },
                          [&] {
                              if (sent < bytes.size()) {
                                  const ssize_t w = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                                  if (w > 0)
                                      sent += static_cast<size_t>(w);
                              }
                              char buf[4096];
                              ssize_t n;
                              while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                                  reply.append(buf, static_cast<size_t>(n));
                              return closed = n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN);
                          },
                          std::chrono::seconds(10));
        EXPECT_TRUE(closed) << "the server did not end the exchange: " << reply;
        close(fd);
        return reply;
    }
    // The card's free space as the file API measures it.
    void CardFree(uint64_t bytes)
    {
        std::filesystem::create_directories(root.path() + "/dev/shm");
        uint8_t words[24] = {};
        PutLe32(words, static_cast<uint32_t>(bytes / 1024));
        PutLe32(words + 4, 1000000);
        PutLe32(words + 8, 1024);
        std::ofstream(root.path() + "/dev/shm/read.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(words), sizeof words);
    }
};

// The core alone, with callbacks the test chooses.
unsigned g_auth = NX_HTTP_DONT_AUTHENTICATE;
unsigned TestAuth(NX_HTTP_SERVER*, unsigned, const char*, const char** name, const char** password, const char** realm)
{
    *name = "op";
    *password = "pw1";
    *realm = "Test Realm";
    return g_auth;
}

class HttpCore : public HttpLab {
protected:
    NX_HTTP_SERVER server {};
    uint8_t stack[4];

    void SetUp() override
    {
        HttpLab::SetUp();
        if (HasFatalFailure())
            return;
        g_auth = NX_HTTP_DONT_AUTHENTICATE;  // a test before may have asked for a scheme
        ASSERT_EQ(_nxe_http_server_create(&server, "Test HTTP Server", &Enet_IpInstance[0], 0, stack, sizeof stack,
                                          &EnetPacketPoolCtrl, TestAuth, nullptr),
                  NX_SUCCESS);
        ASSERT_EQ(_nxe_http_server_start(&server), NX_SUCCESS);
    }
    void TearDown() override { _nxe_http_server_delete(&server); }
    void Step() override
    {
        _nx_http_server_thread_entry(&server);
        EnetThread(0);
    }
};

TEST_F(HttpCore, CreateRefusesBadArguments)
{
    NX_HTTP_SERVER other {};
    EXPECT_EQ(_nxe_http_server_create(&server, "again", &Enet_IpInstance[0], 0, stack, sizeof stack,
                                      &EnetPacketPoolCtrl, nullptr, nullptr),
              NX_PTR_ERROR);
    EXPECT_EQ(_nxe_http_server_create(&other, "x", nullptr, 0, stack, sizeof stack, &EnetPacketPoolCtrl, nullptr,
                                      nullptr),
              NX_PTR_ERROR);
    NX_PACKET_POOL small {};
    small.nx_packet_pool_payload_size = NX_HTTP_SERVER_MIN_PACKET - 1;
    EXPECT_EQ(_nxe_http_server_create(&other, "x", &Enet_IpInstance[0], 0, stack, sizeof stack, &small, nullptr,
                                      nullptr),
              NX_HTTP_POOL_ERROR);
}

TEST_F(HttpCore, FilesOfDriveAAndTheReplyTexts)
{
    File("/index.htm", "<html>hello</html>");
    File("/logo.gif", "GIF89a....");
    std::string big;
    for (int k = 0; big.size() < 200000; ++k)
        big += std::to_string(k) + ",";
    File("/big.txt", big);

    CurlResult r = Curl({Url("/index.htm")});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Length: 18"), std::string::npos) << r.head;
    EXPECT_EQ(r.body, "<html>hello</html>");

    r = Curl({"-I", Url("/logo.gif")});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: image/gif"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("Content-Length: 10"), std::string::npos) << r.head;
    EXPECT_EQ(r.body.find("GIF89a"), std::string::npos);  // the head alone

    // A file larger than many segments goes out over many passes, whole.
    r = Curl({Url("/big.txt")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);

    r = Curl({Url("/missing.htm")});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "NetX HTTP Server unable to find file: /missing.htm");

    r = Curl({"-X", "OPTIONS", Url("/index.htm")});
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "NetX HTTP Request Not Implemented");

    r = Curl({Url("/" + std::string(44, 'a'))});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "NetX HTTP URL Bad");

    // Nothing outside the drive can be named, plainly or encoded.
    std::ofstream(root.path() + "/secret.txt") << "secret";
    for (const char* path : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt"}) {
        SCOPED_TRACE(path);
        r = Curl({Url(path)});
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
    }
}

// The HTTPS key file at the card's root, and any other file holding a private key, are never
// sent: the reply is the one for a missing file.
TEST_F(HttpCore, FilesHoldingAPrivateKeyAreNeverServed)
{
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n";
    File("/server.pem", key + "-----BEGIN CERTIFICATE-----\nMIIDaz\n-----END CERTIFICATE-----\n");
    std::filesystem::create_directories(drive + "/docs");
    File("/docs/notes.txt", "copied by hand:\n" + key);
    for (const char* path : {"/server.pem", "/docs/notes.txt"}) {
        for (const bool head : {false, true}) {
            SCOPED_TRACE(std::string(path) + (head ? " HEAD" : " GET"));
            CurlResult r = head ? Curl({"-I", Url(path)}) : Curl({Url(path)});
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.head.find("Content-Length: " + std::to_string(std::filesystem::file_size(drive + path))),
                      std::string::npos);
            EXPECT_EQ(r.body.find("PRIVATE"), std::string::npos) << r.body;
        }
    }
}

// Empty lines ahead of the request line (a client's leftover after a body) are skipped.
TEST_F(HttpCore, EmptyLinesBeforeTheRequestLineAreSkipped)
{
    File("/index.htm", "page");
    for (const char* lead : {"\r\n", "\n", "\r\n\r\n\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(lead)));
        const std::string reply = Exchange(std::string(lead) + "GET /index.htm HTTP/1.0\r\n\r\n");
        EXPECT_EQ(reply.substr(0, 13), "HTTP/1.0 200 ") << reply;
        EXPECT_EQ(reply.substr(reply.size() - 4), "page");
    }
}

TEST_F(HttpCore, PutAndDelete)
{
    CardFree(uint64_t {64} << 20);
    const std::string upload = root.path() + "/upload.bin";
    std::string data(5000, 'x');
    data += "end";
    std::ofstream(upload) << data;
    CurlResult r = Curl({"-T", upload, Url("/new.bin")});
    EXPECT_EQ(r.status, 200);
    std::ifstream f(drive + "/new.bin");
    std::stringstream got;
    got << f.rdbuf();
    EXPECT_TRUE(got.str() == data);

    r = Curl({"-X", "DELETE", Url("/new.bin")});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(std::filesystem::exists(drive + "/new.bin"));
    r = Curl({"-X", "DELETE", Url("/new.bin")});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "NetX HTTP File Delete Failed");
}

// A PUT that ends before its whole body came (the peer closes or resets) leaves the file it was
// to replace as it was, and nothing else on the card.
TEST_F(HttpCore, CutUploadLeavesTheOldFileAndNoDebris)
{
    CardFree(uint64_t {64} << 20);
    File("/plant.cfg", "old settings");
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        const int fd = ConnectToPort80();
        const std::string half = "PUT /plant.cfg HTTP/1.0\r\nContent-Length: 20000\r\n\r\n" + std::string(10000, 'n');
        size_t sent = 0;
        nettest::RunUntil([&] { Step(); },
                          [&] {
                              const ssize_t w = send(fd, half.data() + sent, half.size() - sent, MSG_NOSIGNAL);
                              if (w > 0)
                                  sent += static_cast<size_t>(w);
                              return sent == half.size() && server.nx_http_server_put_remaining == 10000;
                          },
                          std::chrono::seconds(10));
        ASSERT_EQ(server.nx_http_server_put_remaining, 10000u);
        if (reset) {
            const linger l {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        nettest::RunUntil([&] { Step(); }, [&] { return server.nx_http_server_put_remaining == 0; },
                          std::chrono::seconds(10));
        std::ifstream f(drive + "/plant.cfg");
        std::stringstream got;
        got << f.rdbuf();
        EXPECT_EQ(got.str(), "old settings");
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(drive))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string> {"plant.cfg"});
    }
}

// A link on the card that leads out of it is no way out: reads, uploads and deletes through a
// directory link are refused, on kernels that resolve beneath a directory and on those that
// cannot (where no link is followed).
TEST_F(HttpCore, LinksLeadingOffTheCardAreRefused)
{
    CardFree(uint64_t {64} << 20);
    const std::string outside = root.path() + "/outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside + "/shadow") << "secret";
    std::filesystem::create_directory_symlink(outside, drive + "/out");
    std::filesystem::create_directories(drive + "/docs");
    File("/docs/page.htm", "inside");
    std::filesystem::create_directory_symlink("docs", drive + "/alias");
    const std::string upload = root.path() + "/upload.bin";
    std::ofstream(upload) << "planted";
    for (const bool old_kernel : {false, true}) {
        SCOPED_TRACE(old_kernel ? "walked" : "openat2");
        Board_ForgetOpenat2(old_kernel);
        CurlResult r = Curl({Url("/out/shadow")});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("secret"), std::string::npos);
        EXPECT_EQ(Curl({"-T", upload, Url("/out/planted")}).status, 500);
        EXPECT_EQ(Curl({"-X", "DELETE", Url("/out/shadow")}).status, 500);
        EXPECT_TRUE(std::filesystem::exists(outside + "/shadow"));
        EXPECT_FALSE(std::filesystem::exists(outside + "/planted"));
        EXPECT_FALSE(std::filesystem::exists(outside + "/planted.put~"));
        // A link that stays on the card leads where it points where the kernel can tell.
        r = Curl({Url("/alias/page.htm")});
        EXPECT_EQ(r.status, old_kernel || !KernelResolvesBeneath() ? 404 : 200);
    }
    Board_ForgetOpenat2(false);
}

// An upload that would not leave the card its reserve is refused before a byte is stored,
// whatever length it announces; one that fits, also in place of a file it replaces, is stored.
TEST_F(HttpCore, UploadsAreBoundedByTheCardsFreeSpace)
{
    const uint64_t kMiB = 1024 * 1024;
    CardFree(3 * kMiB);
    File("/old.bin", std::string(kMiB, 'o'));
    struct Case {
        const char* name;
        std::string length;  // announced
        int status;          // 0: accepted, the body is then sent
    };
    const Case cases[] = {
        {"/huge.bin", "2147483647", 507},
        {"/huge.bin", "99999999999", 507},
        {"/big.bin", std::to_string(2 * kMiB + 1), 507},
        {"/big.bin", std::to_string(3 * kMiB), 507},
        {"/fits.bin", std::to_string(2 * kMiB), 0},
        // The old file stays until its replacement is whole: both must fit at once.
        {"/old.bin", std::to_string(3 * kMiB), 507},
        {"/old.bin", std::to_string(kMiB), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.length);
        const std::string head = std::string("PUT ") + c.name + " HTTP/1.0\r\nContent-Length: " + c.length + "\r\n\r\n";
        if (c.status) {
            // The head alone: the answer comes without waiting for the body.
            const std::string reply = Exchange(head);
            EXPECT_EQ(reply.substr(0, 13), "HTTP/1.0 " + std::to_string(c.status) + " ") << reply;
            EXPECT_EQ(std::filesystem::exists(drive + c.name), std::strcmp(c.name, "/old.bin") == 0);
        } else {
            const std::string reply = Exchange(head + std::string(std::stoul(c.length), 'n'));
            EXPECT_EQ(reply.substr(0, 13), "HTTP/1.0 200 ") << reply;
            EXPECT_EQ(std::filesystem::file_size(drive + c.name), std::stoul(c.length));
        }
    }
    EXPECT_EQ(std::filesystem::file_size(drive + "/old.bin"), kMiB);
    // Without a measurement of the card nothing is stored.
    std::filesystem::remove(root.path() + "/dev/shm/read.dat");
    EXPECT_EQ(Exchange("PUT /small.bin HTTP/1.0\r\nContent-Length: 1\r\n\r\nx").substr(0, 13), "HTTP/1.0 507 ");
}

TEST_F(HttpCore, BasicAuthentication)
{
    g_auth = NX_HTTP_BASIC_AUTHENTICATE;
    File("/index.htm", "inside");
    CurlResult r = Curl({"--basic", "-u", "op:pw1", Url("/index.htm")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "inside");
    for (const char* cred : {"op:bad", "other:pw1", "op:pw1x", "op:"}) {
        SCOPED_TRACE(cred);
        r = Curl({"--basic", "-u", cred, Url("/index.htm")});
        EXPECT_EQ(r.status, 401);
        EXPECT_NE(r.head.find("WWW-Authenticate: Basic realm=\"Test Realm\""), std::string::npos) << r.head;
        EXPECT_EQ(r.body, "");
    }
    r = Curl({Url("/index.htm")});
    EXPECT_EQ(r.status, 401);
}

std::string NonceOf(const std::string& head)
{
    const size_t at = head.find("nonce=\"");
    return at == std::string::npos ? "" : head.substr(at + 7, head.find('"', at + 7) - at - 7);
}

TEST_F(HttpCore, DigestAuthenticationWithFreshNonces)
{
    g_auth = NX_HTTP_DIGEST_AUTHENTICATE;
    File("/index.htm", "inside");
    CurlResult r = Curl({"--digest", "-u", "op:pw1", Url("/index.htm")});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "inside");
    r = Curl({"--digest", "-u", "op:pw1", "-I", Url("/index.htm")});
    EXPECT_EQ(r.status, 200);

    r = Curl({"--digest", "-u", "op:wrong", Url("/index.htm")});
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.head.find("WWW-Authenticate: Digest realm=\"Test Realm\", algorithm=\"md5\", nonce=\""),
              std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("qop=\"auth\""), std::string::npos) << r.head;
    r = Curl({"--digest", "-u", "someone:pw1", Url("/index.htm")});
    EXPECT_EQ(r.status, 401);

    // Each method answers for its whole name, DELETE's six characters too.
    File("/old.txt", "x");
    r = Curl({"--digest", "-u", "op:pw1", "-X", "DELETE", Url("/old.txt")});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(std::filesystem::exists(drive + "/old.txt"));

    // Every challenge carries a nonce of its own.
    const std::string n1 = NonceOf(Curl({Url("/index.htm")}).head);
    const std::string n2 = NonceOf(Curl({Url("/index.htm")}).head);
    EXPECT_EQ(n1.size(), NX_HTTP_NONCE_CHARS);
    EXPECT_NE(n1, n2);
}

// A logged-in client goes on with its nonce while others ask for challenges: a run of them,
// more than there are nonces, takes unanswered challenges' places, not the one in use.
TEST_F(HttpCore, ChallengesDoNotEvictANonceInUse)
{
    g_auth = NX_HTTP_DIGEST_AUTHENTICATE;
    File("/index.htm", "inside");
    auto get = [&](const std::string& nonce, int nc) {
        char count[9];
        std::snprintf(count, sizeof count, "%08x", nc);
        const std::string ha1 = Md5Of("op:Test Realm:pw1"), ha2 = Md5Of("GET:/index.htm");
        const std::string response = Md5Of(ha1 + ":" + nonce + ":" + count + ":c0ffee:auth:" + ha2);
        return Exchange("GET /index.htm HTTP/1.0\r\nAuthorization: Digest username=\"op\", realm=\"Test Realm\", "
                        "nonce=\"" + nonce + "\", uri=\"/index.htm\", qop=auth, nc=" + count +
                        ", cnonce=\"c0ffee\", response=\"" + response + "\"\r\n\r\n");
    };
    const std::string nonce = NonceOf(Exchange("GET /index.htm HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(nonce.size(), NX_HTTP_NONCE_CHARS);
    EXPECT_EQ(get(nonce, 1).substr(0, 13), "HTTP/1.0 200 ");
    for (int k = 0; k < 3 * NX_HTTP_NONCES; ++k)
        EXPECT_EQ(Exchange("GET /index.htm HTTP/1.0\r\n\r\n").substr(0, 13), "HTTP/1.0 401 ");
    EXPECT_EQ(get(nonce, 2).substr(0, 13), "HTTP/1.0 200 ");
    EXPECT_EQ(get(nonce, 2).substr(0, 13), "HTTP/1.0 401 ") << "a count seen before is a replay";
}

// A client whose head is late is waited for a thousand passes and three seconds, whichever ends
// later: passes of a few microseconds alone would drop one a few milliseconds behind.
TEST_F(HttpCore, SilentClientIsDroppedAfterAThousandPassesAndThreeSeconds)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Accepted, then waited for.
    ASSERT_TRUE(nettest::RunUntil([&] { Step(); }, [&] { return server.nx_http_server_connection_pending >= 2; },
                                  std::chrono::seconds(5)));
    const auto accepted = std::chrono::steady_clock::now();
    for (int k = 0; k < 1100; ++k)
        Step();
    pollfd p {fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() - accepted < std::chrono::milliseconds(2900)) {
        EXPECT_EQ(poll(&p, 1, 0), 0) << "dropped after a thousand passes of less than three seconds";
        EXPECT_EQ(server.nx_http_server_connection_pending, NX_HTTP_HEAD_PASSES) << "the count stops at its bound";
    }
    char c;
    EXPECT_TRUE(nettest::RunUntil([&] { Step(); }, [&] { return poll(&p, 1, 0) == 1; }, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - accepted, std::chrono::milliseconds(2900)) << "dropped too early";
    EXPECT_LE(recv(fd, &c, 1, MSG_DONTWAIT), 0);
    close(fd);
}

// The core on the hand-driven clock, installed before the server first reads it.
class HttpCoreOnTestClock : public HttpCore {
protected:
    void SetUp() override
    {
        Board_SetClock(FakeClock::Now);
        HttpCore::SetUp();
    }

    // The reply on `fd` until the server closes it, stepping the server; bounded by 10 s.
    std::string ReadToClose(int fd)
    {
        std::string reply;
        const bool closed = nettest::RunUntil([&] { Step(); },
                                              [&] {
                                                  char buf[4096];
                                                  ssize_t n;
                                                  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
                                                      reply.append(buf, static_cast<size_t>(n));
                                                  return n == 0 || (n < 0 && errno != EAGAIN);
                                              },
                                              std::chrono::seconds(10));
        EXPECT_TRUE(closed) << reply;
        return reply;
    }

    // Sends text and steps the server until it has taken it.
    void SendTaken(int fd, const std::string& text)
    {
        const uint32_t before = server.nx_http_server_total_bytes_received;
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(nettest::RunUntil([&] { Step(); },
                                      [&] { return server.nx_http_server_total_bytes_received == before + text.size(); },
                                      std::chrono::seconds(5)));
    }

    bool Accepted()
    {
        return nettest::RunUntil([&] { Step(); }, [&] { return server.nx_http_server_connection_pending >= 2; },
                                 std::chrono::seconds(5));
    }
};

// A connection that has brought no whole request within the grace makes room for one that waits,
// whatever bytes it sent meanwhile; one whose request, though split, is whole within the grace is
// served although another waits.
TEST_F(HttpCoreOnTestClock, BytesThatMakeNoWholeRequestGiveWayToAConnectionThatWaits)
{
    File("/index.htm", "<html>hello</html>");
    const int split = ConnectToPort80();
    ASSERT_TRUE(Accepted());
    const int trickler = ConnectToPort80();
    ASSERT_NO_FATAL_FAILURE(SendTaken(split, "GET /index.htm HTTP/1.0\r\n"));
    FakeClock::AdvanceMs(NX_HTTP_IDLE_GRACE_MS - 50);
    ASSERT_NO_FATAL_FAILURE(SendTaken(split, "\r\n"));
    EXPECT_EQ(ReadToClose(split).substr(0, 13), "HTTP/1.0 200 ");
    close(split);

    // The trickler holds the server now: a byte every 100 ms, none of which ends a request.
    ASSERT_TRUE(Accepted());
    for (const char* c : {"G", "E", "T"}) {
        ASSERT_NO_FATAL_FAILURE(SendTaken(trickler, c));
        FakeClock::AdvanceMs(100);
    }
    EXPECT_EQ(Exchange("GET /index.htm HTTP/1.0\r\n\r\n").substr(0, 13), "HTTP/1.0 200 ");
    EXPECT_EQ(ReadToClose(trickler), "");
    close(trickler);
}

// ---- the register pages --------------------------------------------------------------------

class HttpPagesLab : public HttpLab {
protected:
    void SetUp() override
    {
        HttpLab::SetUp();
        if (HasFatalFailure())
            return;
        Dpr_Init();
        DprEnetConfig& c = Dpr_Configuration[0];
        c.options = DPR_HTTP;
        TarviHttp = 0;
        ASSERT_EQ(Http_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl), NX_SUCCESS);
        Step();
        ASSERT_EQ(HttpServer[0].nx_http_server_id, NX_HTTP_ID);
    }
    void Step() override
    {
        Http_Scan(0);
        EnetThread(0);
    }
    void User(const char* name, const char* password, uint8_t access)
    {
        DprUser& u = Dpr_Configuration[0].http_user;
        std::snprintf(u.name, sizeof u.name, "%s", name);
        std::snprintf(u.password, sizeof u.password, "%s", password);
        u.access = access;
    }
    static void SetWord(uint32_t n, uint16_t v) { ASSERT_TRUE(PlcReg_Set(0x8000 + (n - 1) * 16, &v, 16)); }
    static uint16_t Word(uint32_t n)
    {
        uint16_t v = 0;
        PlcReg_Get(&v, 0x8000 + (n - 1) * 16, 16);
        return v;
    }
    std::string Body(const std::string& page)
    {
        const size_t b = page.find("<body>"), e = page.find("</body>");
        return b == std::string::npos || e == std::string::npos ? "<" + page + ">" : page.substr(b + 6, e - b - 6);
    }
};

TEST_F(HttpPagesLab, ReadPageFormats)
{
    SetWord(1, 0xFFFF);
    SetWord(10, 0x010A);
    SetWord(11, 0xC0A8);
    const char* text = "Hi<b>";
    ASSERT_TRUE(PlcReg_Set(0x8000 + 19 * 16, text, 40));
    uint8_t on = 1;
    ASSERT_TRUE(PlcReg_Set(0x2000, &on, 1));
    struct Case {
        const char* params;
        const char* want;  // nullptr: the request fails with 500
    };
    const Case cases[] = {
        {";reg-R1;fmt-INT", "-1"},
        {";reg-R1;fmt-UINT", "65535"},
        {";reg-R1;fmt-HEX", "FFFF"},
        {";reg-R1;fmt-BIN", "1111111111111111"},
        {";reg-R10;fmt-IPADR", "192.168.1.10"},
        {";reg-R10;fmt-UDINT", "3232235786"},
        {";reg-I1;fmt-BOOL-ON-OFF", "ON"},
        {";reg-I2;fmt-BOOL-ON-OFF", "OFF"},
        {";reg-I2;fmt-BOOL", "FALSE"},
        {";reg-R20;fmt-ASCII-5", "Hi&lt;b&gt;"},
        {";reg-R1.17;fmt-BOOL", nullptr},
        {";reg-R49999;fmt-UINT", "0"},
        {";reg-R50000;fmt-UINT", nullptr},
        {";reg-R1;fmt-FLOAT", nullptr},
        {";reg-R1;fmtINT", nullptr},
        {";reg-R1;fmt-ASCII-32", nullptr},
        {";reg-R1;fmt-INT;fnt-3-x\"onmouseover", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const CurlResult r = Curl({Url(std::string("/readreg.htm") + c.params)});
        if (c.want) {
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos);
            EXPECT_EQ(Body(r.body), c.want);
        } else {
            EXPECT_EQ(r.status, 500);
            EXPECT_EQ(r.body, "NetX HTTP Request Aborted");
        }
    }
    CurlResult r = Curl({Url("/readreg.htm;reg-R1;fmt-INT;rfs-5;fnt-3-Arial%20Black-red")});
    EXPECT_EQ(r.body, "<head><meta http-equiv=\"refresh\" content=\"5\"></head>\r\n\r\n"
                      "<body><font size=\"3\" face=\"Arial Black\" color=\"red\">-1</font></body>\r\n");
}

TEST_F(HttpPagesLab, WritePageNeedsAnAuthenticatedUserWithWriteRights)
{
    const std::string page = Url("/writereg.htm;reg-R1;fmt-UINT");
    // Without a configured user nobody may write.
    CurlResult r = Curl({"--data", "reg=12", page});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Word(1), 0);

    User("op", "pw1", 1);
    r = Curl({"--data", "reg=12", page});
    EXPECT_EQ(r.status, 401);
    r = Curl({"--digest", "-u", "op:bad", "--data", "reg=12", page});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Word(1), 0);
    r = Curl({"--digest", "-u", "op:pw1", "--data", "reg=12", page});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(Word(1), 12);

    // Values and references that do not parse: refused, nothing written.
    for (const char* body : {"reg=65536", "reg=12x", "reg=", "other=1"}) {
        SCOPED_TRACE(body);
        r = Curl({"--digest", "-u", "op:pw1", "--data", body, page});
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "NetX HTTP Request Aborted");
        EXPECT_EQ(Word(1), 12);
    }
    r = Curl({"--digest", "-u", "op:pw1", "--data", "value=7", Url("/writereg.htm;reg-R0;fmt-UINT")});
    EXPECT_EQ(r.status, 500);
    r = Curl({"--digest", "-u", "op:pw1", "--data", "value=-2", Url("/writereg.htm;reg-R2;fmt-INT")});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(Word(2), 0xFFFE);

    // A user without write rights reads but does not write.
    User("op", "pw1", 0);
    r = Curl({"--digest", "-u", "op:pw1", "--data", "reg=99", page});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Word(1), 12);
}

// Every request that changes the card: refused without a configured user, refused for a user
// without write rights, done for an authenticated user with them.
TEST_F(HttpPagesLab, ChangingRequestsNeedAUserWithWriteRights)
{
    const std::string upload = root.path() + "/upload.txt";
    std::ofstream(upload) << "new";
    CardFree(uint64_t {64} << 20);
    struct Case {
        const char* user;  // nullptr: no user configured
        uint8_t access;
        const char* credentials;  // nullptr: none given
        int status;
        bool changed;
    };
    const Case cases[] = {
        {nullptr, 0, nullptr, 500, false},
        {nullptr, 0, "op:pw1", 500, false},
        {"op", 1, nullptr, 401, false},
        {"op", 1, "op:bad", 401, false},
        {"op", 0, "op:pw1", 500, false},
        {"op", 1, "op:pw1", 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user ? c.user : "(no user)") + " " + std::to_string(c.access) + " " +
                     (c.credentials ? c.credentials : "(none)"));
        User(c.user ? c.user : "", c.user ? "pw1" : "", c.access);
        File("/AUTOLOAD.PGM", "old");
        File("/victim.txt", "keep");
        std::vector<std::string> auth;
        if (c.credentials)
            auth = {"--digest", "-u", c.credentials};
        std::vector<std::string> put = auth, del = auth;
        put.insert(put.end(), {"-T", upload, Url("/AUTOLOAD.PGM")});
        del.insert(del.end(), {"-X", "DELETE", Url("/victim.txt")});
        EXPECT_EQ(Curl(put).status, c.status);
        std::ifstream f(drive + "/AUTOLOAD.PGM");
        std::stringstream got;
        got << f.rdbuf();
        EXPECT_EQ(got.str(), c.changed ? "new" : "old");
        EXPECT_EQ(Curl(del).status, c.status);
        EXPECT_EQ(std::filesystem::exists(drive + "/victim.txt"), !c.changed);
    }
}

TEST_F(HttpPagesLab, UserMakesFilesNeedDigestButNotTheReadPage)
{
    File("/index.htm", "inside");
    User("op", "pw1", 1);
    EXPECT_EQ(Curl({Url("/index.htm")}).status, 401);
    EXPECT_EQ(Curl({"--digest", "-u", "op:pw1", Url("/index.htm")}).status, 200);
    EXPECT_EQ(Curl({Url("/readreg.htm;reg-R1;fmt-INT")}).status, 200);
}

TEST_F(HttpPagesLab, ServerGoesWhenTheWebHmiOwnsPortEighty)
{
    TarviHttp = 1;
    Step();
    EXPECT_NE(HttpServer[0].nx_http_server_id, NX_HTTP_ID);
    EXPECT_EQ(Curl({Url("/readreg.htm;reg-R1;fmt-INT")}).status, 0);
    TarviHttp = 0;
    Step();
    EXPECT_EQ(HttpServer[0].nx_http_server_id, NX_HTTP_ID);
    EXPECT_EQ(Curl({Url("/readreg.htm;reg-R1;fmt-INT")}).status, 200);
}

}  // namespace
