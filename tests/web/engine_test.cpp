// The HTTP request engine: requests assembled across receives, pages of the web root, POST
// routing, replies and their limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "tests/web/drain.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_options.h"
#include "web/tarvi_user_rights.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_log;
void Capture(const char* text) { g_log.emplace_back(text); }

class WebEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("webroot-" + std::to_string(getpid()));
        fs::create_directories(root_ / "dir");
        Write("index.html", "<html>index</html>");
        Write("dir/index.htm", "dir index");
        Write("pic.JPG", "jpeg");
        Write("noext", "raw");
        Write("app.js", std::string("\x1f\x8b\x08", 3) + "gzipped");
        Write("plain.js", "var a;");
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_global_options.error_cb = Capture;
        tarvi_options_set_web_root(root_.c_str(), "index.htm;index.html");
        tarvi_global_options.server_kind = TARVI_KIND_SCADA;
        tarvi_error_page = 0;
        tarvi_server_set_auth_callbacks(tarvi_authentication_access_cb, nullptr, nullptr, nullptr);
        tarvi_connection_info_reset(&conn_);
        g_log.clear();
    }
    void TearDown() override
    {
        tarvi_buffer_return(partial_);
        tarvi_server_free();
        fs::remove_all(root_);
    }
    void Write(const std::string& name, const std::string& content)
    {
        std::ofstream(root_ / name, std::ios::binary) << content;
    }

    // Hands bytes to the engine as one receive; the reply's bytes (header, content or file), or
    // "" when none was made.
    std::string Feed(const std::string& bytes)
    {
        TarviBuffer* r = tarvi_buffer_get(TARVI_BUF_DATA, 4096, 1 << 20, 0);
        tarvi_buffer_put_data(r, bytes.data(), static_cast<uint32_t>(bytes.size()));
        TarviBuffer* reply = nullptr;
        result_ = tarvi_engine_handle_data(&conn_, &partial_, r, &reply);
        tarvi_buffer_return(r);
        return Drain(reply);
    }
    static std::string Drain(TarviBuffer* reply) { return webtest::Drain(reply); }
    static std::string Status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
    static std::string Body(const std::string& reply)
    {
        const size_t at = reply.find("\r\n\r\n");
        return at == std::string::npos ? "" : reply.substr(at + 4);
    }

    fs::path root_;
    TarviConnection conn_ {};
    TarviBuffer* partial_ = nullptr;
    int result_ = 0;
};

}  // namespace

TEST_F(WebEngine, PagesIndexFilesAndTypes)
{
    const struct {
        const char* request;
        const char* status;
        const char* type;  // Content-Type line, or null
        const char* body;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/html", "<html>index</html>"},
        {"GET /dir/ HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/html", "dir index"},
        {"GET /dir HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/html", "dir index"},
        {"GET /pic.JPG HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "image/jpeg", "jpeg"},
        {"GET /noext HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "application/octet-stream", "raw"},
        {"GET /plain.js?x=1#f HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "text/javascript", "var a;"},
        {"GETX /noext HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", nullptr, "raw"},
        {"GET /index.html\r\n", "HTTP/1.0 200 OK", "text/html", "<html>index</html>"},  // a simple request
        {"GET /missing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found", nullptr, nullptr},
        {"GET /app.js HTTP/1.0\r\n\r\n", "HTTP/1.0 406 Not acceptable (gzip)", nullptr, nullptr},
        {"GET /../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden - no .. allowed", nullptr, nullptr},
        {"GET /dir%2F..%2F..%2Fx HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden - no .. allowed", nullptr, nullptr},
        {"GET /dir\\..\\..\\x HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden - no .. allowed", nullptr, nullptr},
        {"GET /dir/.. HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden - no .. allowed", nullptr, nullptr},
        {"GET x HTTP/1.0\r\n\r\n", "HTTP/1.0 403 Forbidden - is not an absolute path", nullptr, nullptr},
        {"PUT /x HTTP/1.0\r\n\r\n", "HTTP/1.0 500 Invalid method", nullptr, nullptr},
        {"GE /x HTTP/1.0\r\n\r\n", "HTTP/1.0 500 No recognizable method found in request", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const std::string reply = Feed(c.request);
        EXPECT_EQ(Status(reply), c.status) << c.request;
        if (c.type) {
            EXPECT_NE(reply.find(std::string("Content-Type: ") + c.type + "\r\n"), std::string::npos) << c.request;
        }
        if (c.body) {
            EXPECT_EQ(Body(reply), c.body) << c.request;
        }
        EXPECT_EQ(reply.find("Connection: Keep-Alive"), std::string::npos);
        EXPECT_NE(reply.find("Server: "), std::string::npos);
    }
}

// Only regular files are pages: a pipe is neither waited on nor read, and a folder's index name
// that is no file gives way to the next one.
TEST_F(WebEngine, OnlyRegularFilesAreServed)
{
    fs::create_directories(root_ / "fifodir");
    ASSERT_EQ(mkfifo((root_ / "pipe.html").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root_ / "fifodir/index.htm").c_str(), 0644), 0);
    Write("fifodir/index.html", "second index");
    fs::create_directories(root_ / "empty");
    EXPECT_EQ(Status(Feed("GET /pipe.html HTTP/1.0\r\n\r\n")), "HTTP/1.0 404 Not Found");
    EXPECT_EQ(Status(Feed("GET /empty/ HTTP/1.0\r\n\r\n")), "HTTP/1.0 404 Not Found");
    const std::string reply = Feed("GET /fifodir/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Status(reply), "HTTP/1.0 200 OK");
    EXPECT_EQ(Body(reply), "second index");
}

// A page folder holding a private key (a copy of the HTTPS key file, say) does not serve it.
TEST_F(WebEngine, FilesHoldingAPrivateKeyAreNeverServed)
{
    Write("server.pem", "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\n");
    Write("dir/key.txt", std::string(5000, ' ') + "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n");
    for (const char* request : {"GET /server.pem HTTP/1.0\r\n\r\n", "HEAD /server.pem HTTP/1.0\r\n\r\n",
                                "GET /dir/key.txt HTTP/1.0\r\n\r\n"}) {
        const std::string reply = Feed(request);
        EXPECT_EQ(Status(reply), "HTTP/1.0 404 Not Found") << request;
        EXPECT_EQ(reply.find("PRIVATE"), std::string::npos) << request;
    }
}

TEST_F(WebEngine, GzipHeadAndErrorPages)
{
    const std::string gz = Feed("GET /app.js HTTP/1.0\r\naccept-encoding: deflate, GZIP\r\n\r\n");
    EXPECT_EQ(Status(gz), "HTTP/1.0 200 OK");
    EXPECT_NE(gz.find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(Body(gz), std::string("\x1f\x8b\x08", 3) + "gzipped");

    const std::string get = Feed("GET /index.html HTTP/1.0\r\n\r\n");
    const std::string head = Feed("HEAD /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.substr(head.find("Content-Length")), get.substr(get.find("Content-Length"), head.size() - head.find("Content-Length")));
    EXPECT_EQ(Body(head), "");
    EXPECT_NE(head.find("Content-Length: 18\r\n"), std::string::npos);

    const std::string page = Feed("GET /<a&\"'>.x HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Body(page), "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>"
                          "<p>Requested Entity: /&lt;a&amp;&quot;&apos;&gt;.x</p></body></html>");
    EXPECT_NE(page.find("Content-Length: " + std::to_string(Body(page).size()) + "\r\nContent-Type: text/html; charset=utf-8"),
              std::string::npos);
    EXPECT_EQ(Status(Feed("GET /" + std::string(70000, 'a') + " HTTP/1.0\r\n\r\n")), "HTTP/1.0 414 Request-URL Too Long");
}

TEST_F(WebEngine, RequestsAcrossReceivesAndLimits)
{
    EXPECT_EQ(Feed("GET /index.html HT"), "");
    EXPECT_NE(partial_, nullptr) << "the start is kept";
    EXPECT_EQ(Feed("TP/1.0\r\nHost: x\r\n"), "");
    EXPECT_EQ(Status(Feed("\r\n")), "HTTP/1.0 200 OK");
    EXPECT_EQ(partial_, nullptr);

    // A body that comes later, then the peer closing (no new bytes) without a Content-Length.
    EXPECT_EQ(Feed("POST /tarVI/?info HTTP/1.0\r\nContent-Length: 5\r\n\r\nab"), "");
    EXPECT_EQ(Status(Feed("cde")), "HTTP/1.0 200 OK");

    g_log.clear();
    EXPECT_EQ(Feed("POST /tarVI/?read HTTP/1.0\r\nContent-Length: 200000\r\n\r\n"), "");
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(conn_.close_requested, 1u);
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back(), "Content-Length negative or too large");
    conn_.close_requested = 0;
    EXPECT_EQ(Feed("POST /tarVI/?read HTTP/1.0\r\nContent-Length: -1\r\n\r\n"), "");
    EXPECT_EQ(result_, -1);
    conn_.close_requested = 0;
    EXPECT_EQ(Feed("POST /tarVI/?read HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n"), "");
    EXPECT_EQ(result_, -1) << "no overflow of the conversion";
    conn_.close_requested = 0;

    // A header that never ends grows no further than the request limit.
    tarvi_buffer_return(partial_);
    partial_ = nullptr;
    result_ = 0;
    std::string endless = "GET /x HTTP/1.0\r\n";
    for (int i = 0; i < 300 && result_ == 0; ++i)
        Feed(endless + std::string(1000, 'h') + "\r\n"), endless.clear();
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(conn_.close_requested, 1u);
}

TEST_F(WebEngine, PostRoutingAndJsonErrors)
{
    const struct {
        std::string request;
        const char* status;
        const char* body;
    } cases[] = {
        {"POST /tarVI/?read HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "{\"error\":454,\"errorstring\":\"X-TarVI is missing\"}"},
        {"POST /tarVI/?info HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
         "{\"loginmethod\":\"form\",\"encryptionmodulus\":\"\",\"encryptionexponent\":\"\",\"certificationlevel\":\"scada\","
         "\"features\":[\"session\",\"read\",\"write\"],\"longpollsupport\":true,\"securitysupport\":true,\"maxtimeout\":60,"
         "\"vendorinfo\":\"Zelmar controller web HMI server 1.0\",\"servername\":\"\"}"},
        {"POST /tarVI/?nosuch HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "{\"error\":300,\"errorstring\":\"Unknown method\"}"},
        {"POST /tarVI/?rea HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "{\"error\":300,\"errorstring\":\"Unknown method\"}"},
        {"POST /tarVI/?read HTTP/1.0\r\nX-TarVI: 1234\r\n\r\n", "HTTP/1.0 200 OK",
         "{\"error\":453,\"errorstring\":\"X-TarVI is malformed\"}"},
        {"POST /tarVI/?read HTTP/1.0\r\nX-TarVI: sessionid=\"00000001\", cnonce=\"1\", digest=\"00\"\r\n\r\n",
         "HTTP/1.0 200 OK", "{\"error\":451,\"errorstring\":\"Requested session was not found\"}"},
        {"POST /tarVI/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", nullptr},
        {"POST /other/?read HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", nullptr},
    };
    for (const auto& c : cases) {
        const std::string reply = Feed(c.request);
        EXPECT_EQ(Status(reply), c.status) << c.request;
        if (c.body) {
            EXPECT_EQ(Body(reply), c.body) << c.request;
            EXPECT_NE(reply.find("Cache-Control: no-cache\r\nContent-Length: " + std::to_string(std::strlen(c.body)) +
                                 "\r\nContent-Type: application/json\r\n\r\n"),
                      std::string::npos);
        }
    }
    tarvi_global_options.server_kind = TARVI_KIND_BASIC;
    EXPECT_EQ(Body(Feed("POST /tarVI/?readhistory HTTP/1.0\r\n\r\n")), "{\"error\":300,\"errorstring\":\"Unknown method\"}")
        << "a method above the server's kind is unknown";
}

TEST_F(WebEngine, FormBodyDictionary)
{
    // Entries with escapes or pluses in the name, the value or neither, among plain ones.
    const struct {
        const char* entry;
        const char* name;
        const char* value;
    } want[] = {{"a=1", "a", "1"},
                {"b=", "b", ""},
                {"c=x%20y+z", "c", "x y z"},
                {"address%5B%5D=R_1_0_INT16", "address[]", "R_1_0_INT16"},
                {"address[]=R_2_0_INT16", "address[]", "R_2_0_INT16"},
                {"address[]=%25R1", "address[]", "%R1"},
                {"a+b%3D=c=d", "a b=", "c=d"},
                {"long_name_of_many_words=a_value_of_more_than_sixteen_bytes", "long_name_of_many_words",
                 "a_value_of_more_than_sixteen_bytes"},
                {"last=%41", "last", "A"}};
    std::string body;
    for (const auto& w : want)
        body += (body.empty() ? "" : "&") + std::string(w.entry);
    const std::string text = "POST /tarVI/?x HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    TarviBuffer* req = tarvi_buffer_get(TARVI_BUF_REQUEST, 256, 4096, 0);
    tarvi_buffer_put_data(req, text.data(), static_cast<uint32_t>(text.size()));
    req->header_length = static_cast<uint32_t>(text.find("\r\n\r\n") + 4);
    req->content_length = static_cast<uint32_t>(body.size());
    TarviBuffer* reply = nullptr;
    // The POST handler decodes the form in place before it looks the method up.
    tarvi_engine_handle_post_request("/tarVI/?x", 9, &conn_, req, &reply);
    Drain(reply);
    ASSERT_EQ(req->kind, TARVI_BUF_FORM);
    const char *name, *value;
    uint32_t length;
    const uint32_t count = sizeof want / sizeof *want;
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(tarvi_buffer_get_dict_entry(req, i, &name, &value, &length), 0);
        EXPECT_STREQ(name, want[i].name);
        EXPECT_EQ(std::string(value, length), want[i].value);
        EXPECT_EQ(value[length], 0) << want[i].entry;
    }
    EXPECT_EQ(tarvi_buffer_get_dict_entry(req, count, &name, &value, &length), -1);
    tarvi_buffer_return(req);
}

TEST_F(WebEngine, StatusPagesAndChallenges)
{
    tarvi_error_page = 4;
    const std::string reply = Feed("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(Status(reply), "HTTP/1.0 402 ERROR");
    EXPECT_NE(reply.find("Cache-Control: no-cache\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"), std::string::npos);
    EXPECT_NE(Body(reply).find("Device is not in RUN mode."), std::string::npos);
    tarvi_error_page = 5;
    EXPECT_NE(Body(Feed("POST /tarVI/?info HTTP/1.0\r\n\r\n")).find("no valid program"), std::string::npos);
    tarvi_error_page = 0;

    tarvi_options_set_auth_options(TARVI_AUTH_BASIC, nullptr);
    std::string c = Drain(tarvi_auth_generate_401_response(0, nullptr));
    EXPECT_NE(c.find("HTTP/1.0 401 Authorization Required\r\n"), std::string::npos);
    EXPECT_NE(c.find("WWW-Authenticate: Basic realm=\"tarVI\"\r\nContent-Length: 126\r\n"), std::string::npos);
    EXPECT_EQ(Body(c).size(), 126u);
    tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, nullptr);
    c = Drain(tarvi_auth_generate_401_response(0, nullptr));
    const size_t at = c.find("nonce=\"");
    ASSERT_NE(at, std::string::npos);
    const std::string nonce = c.substr(at + 7, c.find('"', at + 7) - at - 7);
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_NE(c.find("Digest realm=\"tarVI\", domain=\"/\", nonce="), std::string::npos);
    EXPECT_NE(c.find("algorithm=MD5, qop=\"auth\"\r\n"), std::string::npos);
    const std::string again = Drain(tarvi_auth_generate_401_response(0, nullptr));
    EXPECT_EQ(again.find(nonce), std::string::npos) << "the counter makes each nonce new";
    tarvi_options_set_auth_options(TARVI_AUTH_FORM, nullptr);
    EXPECT_EQ(Status(Drain(tarvi_auth_generate_401_response(0, nullptr))),
              "HTTP/1.0 500 Internal error - HTTP auth needed and not supported");
}

TEST_F(WebEngine, DateLineFromTheControllerClock)
{
    const uint16_t clock[6] = {37, 49, 8, 6, 11, 1994};
    for (int i = 0; i < 6; ++i)
        Reg_SetWord(171 + i, clock[i]);
    EXPECT_NE(Feed("GET /noext HTTP/1.0\r\n\r\n").find("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
    Reg_SetWord(175, 13);
    EXPECT_EQ(Feed("GET /noext HTTP/1.0\r\n\r\n").find("Date:"), std::string::npos) << "no date from a bad clock";
}

// The controller's clock words read as seconds, each step changing one word or going back: the
// seconds follow every change, and a clock the calendar cannot hold reads -1.
TEST(WebControllerTime, FollowsEveryChangeOfTheClockWords)
{
    const struct {
        uint16_t words[6];  // second, minute, hour, day, month, year
        int64_t want;
    } steps[] = {
        {{0, 0, 0, 1, 1, 1970}, 0},           {{1, 0, 0, 1, 1, 1970}, 1},
        {{0, 0, 0, 1, 1, 1970}, 0},           {{0, 0, 0, 1, 3, 2024}, 1709251200},
        {{59, 59, 23, 31, 12, 2023}, 1704067199}, {{0, 0, 0, 0, 1, 2024}, -1},
        {{0, 0, 0, 1, 1, 2024}, 1704067200},  {{0, 0, 0, 1, 13, 2024}, -1},
        {{0, 0, 0, 1, 1, 1969}, -1},          {{0, 0, 0, 31, 2, 2024}, 1709337600},
        {{0, 0, 0, 1, 1, 1970}, 0},
    };
    for (const auto& s : steps) {
        for (int i = 0; i < 6; ++i)
            Reg_SetWord(171 + i, s.words[i]);
        EXPECT_EQ(tarvi_engine_controller_time(), s.want) << s.words[3] << "." << s.words[4] << "." << s.words[5];
        EXPECT_EQ(tarvi_engine_controller_time(), s.want) << "asked again";
    }
}
