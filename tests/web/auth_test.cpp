// The authentication engine: Digest with issued nonces and rising counts, Basic only over TLS
// unless allowed, the access check's refusals, the records that keep only HA1, and the client
// side that answers a remote server's challenge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "web/tarvi_auth.h"
#include "tests/web/drain.h"
#include "tests/web/md5_hex.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_user_rights.h"
#include "web/tarvi_util.h"

namespace {

// A fake clock that the tests move by hand. As the comments beside its advances show, 58 ticks are
// 29 seconds, so each tick is half a second.
uint64_t g_now = 1000;
uint64_t Clock() { return g_now; }
std::vector<std::string> g_log;
// Collects each text passed to the server's error callback, so a test can read the last message.
void Capture(const char* text) { g_log.emplace_back(text); }

using webtest::Md5Hex;

// The room argument goes in as the buffer size and comes back as the length of the Base64 text.
std::string Base64(const std::string& text)
{
    char out[512];
    size_t room = sizeof out;
    tarvi_base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, &room);
    return std::string(out, room);
}

using webtest::Drain;

// Builds an Authorization value for Digest with qop=auth: HA1 = MD5(user:realm:password), HA2 =
// MD5(method:uri), response = MD5(HA1:nonce:nc:cnonce:auth:HA2). The fields are set to a valid
// login for alice by default.
struct Digest {
    std::string user = "alice", realm = "tarVI", password = "wonderland", nonce, uri = "/index.htm", nc = "00000001",
                cnonce = "0a4f113b", method = "GET";
    bool with_uri = true, with_nc = true, with_cnonce = true;
    std::string Line() const
    {
        const std::string ha1 = Md5Hex(user + ":" + realm + ":" + password);
        const std::string ha2 = Md5Hex(method + ":" + uri);
        // The response is computed over uri, nc and cnonce even when a flag leaves one of them out
        // of the line, so the missing field is the only thing wrong.
        const std::string response = Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        std::string s = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\"";
        if (with_uri)
            s += ", uri=\"" + uri + "\"";
        s += ", algorithm=MD5, response=\"" + response + "\", qop=auth";
        if (with_nc)
            s += ", nc=" + nc;
        if (with_cnonce)
            s += ", cnonce=\"" + cnonce + "\"";
        return s + "\r\n";
    }
};

int g_access_code = 0;
// An access callback steered by g_access_code. It allows the request only when the code is 0 and
// otherwise passes the code back to the server.
int RefusingAccess(const char*, const char*, void*, const char*, const char*, int* code)
{
    *code = g_access_code;
    return g_access_code == 0;
}

// SetUp installs the fake clock, starts the server and Digest authentication, and loads two users
// from a security text: alice with Right0 and Right3, bob with Right0 and Right1.
class WebAuth : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        tarvi_sys_set_clock(Clock);
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_timer_start_imp(nullptr);
        tarvi_global_options.error_cb = Capture;
        tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
        ASSERT_EQ(tarvi_auth_initialize(), 0);
        // The security text has the realm on its first line, then one user per line as
        // name;HA1;rights.
        const std::string cfg = "tarVI\r\nalice;" + Md5Hex("alice:tarVI:wonderland") + ";Right0;Right3\nbob;" +
                                Md5Hex("bob:tarVI:builder") + ";Right0;Right1\n";
        tarvi_parse_n_get_access_rights_from_buffer(cfg.data(), cfg.size());
        tarvi_server_set_auth_callbacks(tarvi_authentication_access_cb, tarvi_authentication_digest_cb, nullptr, nullptr);
        // Both settings are reset here because several tests change them.
        tarvi_error_page = 0;
        tarvi_basic_over_http = 0;
        g_log.clear();
    }
    void TearDown() override
    {
        tarvi_auth_free();
        tarvi_acccess_rights_clear();
        tarvi_server_free();
        tarvi_sys_set_clock(nullptr);
    }
    // A nonce is 32 characters plus its terminating NUL. The "short nonce" case cuts it to 31.
    std::string Nonce()
    {
        char n[33];
        tarvi_auth_new_nonce(n);
        return n;
    }
    // 1 served, else the reply's first line.
    std::string Access(const std::string& authorization, const std::string& method = "GET",
                       const std::string& path = "/index.htm", void* tls = nullptr)
    {
        TarviBuffer* reply = nullptr;
        result_ = {};
        // An empty authorization is sent as no header at all. A non-null tls pointer stands for a
        // connection over TLS.
        const int served = tarvi_auth_verify_access(nullptr, authorization.empty() ? nullptr : authorization.c_str(),
                                                    method.c_str(), path.c_str(), tls, &result_, &reply);
        last_ = Drain(reply);
        // "served with a reply" tells a request that was let through apart from one that was also
        // answered.
        if (served)
            return last_.empty() ? "served" : "served with a reply";
        return last_.substr(0, last_.find("\r\n"));
    }
    TarviAuthResult result_ {};
    std::string last_;
};

TEST_F(WebAuth, DigestLoginCountsAndNonceAge)
{
    Digest d;
    d.nonce = Nonce();
    EXPECT_EQ(Access(d.Line()), "served");
    EXPECT_STREQ(result_.user, "alice");
    EXPECT_STREQ(result_.realm, "tarVI");
    // Only the first 8 hex digits of the HA1 kept in the result are compared with the expected
    // HA1.
    EXPECT_EQ(Md5Hex("alice:tarVI:wonderland").substr(0, 8), [&] {
        char h[33];
        tarvi_util_hex_encode(result_.ha1, 16, h);
        return std::string(h, 8);
    }()) << "the request carries HA1, never a password";

    // The same count again is a replay; the browser is told to take a fresh nonce.
    EXPECT_EQ(Access(d.Line()), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(last_.find("stale=\"true\""), std::string::npos);
    d.nc = "00000003";
    EXPECT_EQ(Access(d.Line()), "served") << "a count may skip ahead";
    d.nc = "00000002";
    EXPECT_EQ(Access(d.Line()), "HTTP/1.0 401 Authorization Required") << "but never go back";

    d.nonce = Nonce();
    d.nc = "00000001";
    // Nonce life: a nonce answered 58 ticks (29 s) after it was issued is accepted, while one
    // answered 62 ticks (31 s) after is stale.
    g_now += 58;  // 29 seconds
    EXPECT_EQ(Access(d.Line()), "served");
    d.nonce = Nonce();
    g_now += 62;  // 31 seconds
    EXPECT_EQ(Access(d.Line()), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(last_.find("stale=\"true\""), std::string::npos);
}

TEST_F(WebAuth, DigestRefusals)
{
    const std::string nonce = Nonce();
    std::string forged = nonce;
    // Flips one character of a real nonce between 'a' and 'b', so the nonce keeps its length but
    // no longer carries the server's tag.
    forged[20] = forged[20] == 'a' ? 'b' : 'a';
    const struct {
        const char* what;
        Digest d;
        const char* path;
        bool stale;
    } cases[] = {
        {"wrong password", [&] { Digest d; d.nonce = nonce; d.password = "x"; return d; }(), "/index.htm", false},
        {"unknown user", [&] { Digest d; d.nonce = nonce; d.user = "mallory"; return d; }(), "/index.htm", false},
        {"other realm", [&] { Digest d; d.nonce = nonce; d.realm = "other"; return d; }(), "/index.htm", false},
        {"forged tag", [&] { Digest d; d.nonce = forged; return d; }(), "/index.htm", false},
        {"short nonce", [&] { Digest d; d.nonce = nonce.substr(0, 31); return d; }(), "/index.htm", false},
        {"no uri", [&] { Digest d; d.nonce = nonce; d.with_uri = false; return d; }(), "/index.htm", false},
        {"no count", [&] { Digest d; d.nonce = nonce; d.with_nc = false; return d; }(), "/index.htm", false},
        {"no cnonce", [&] { Digest d; d.nonce = nonce; d.with_cnonce = false; return d; }(), "/index.htm", false},
        {"count not hex", [&] { Digest d; d.nonce = nonce; d.nc = "0000000g"; return d; }(), "/index.htm", false},
        {"uri of another page", [&] { Digest d; d.nonce = nonce; return d; }(), "/other.htm", false},
    };
    // Every refusal gives 401 without stale, because the browser must not simply retry, and leaves
    // no user in the result.
    for (const auto& c : cases) {
        EXPECT_EQ(Access(c.d.Line(), "GET", c.path), "HTTP/1.0 401 Authorization Required") << c.what;
        EXPECT_EQ(last_.find("stale="), std::string::npos) << c.what;
        EXPECT_EQ(result_.user[0], 0) << c.what;
    }
    Digest ok;
    ok.nonce = nonce;
    EXPECT_EQ(Access(ok.Line()), "served") << "no refusal above used up the nonce's count";

    // Challenges leave nothing behind: a flood of them between a challenge and its answer takes
    // nothing from the client who answers, and its replay is still refused.
    Digest early;
    early.nonce = Nonce();
    // 5000 nonces are issued before "early" is answered. It is still served, so issuing a nonce
    // stores nothing that could push an earlier one out.
    for (int i = 0; i < 5000; ++i)
        Nonce();
    EXPECT_EQ(Access(early.Line()), "served");
    EXPECT_EQ(Access(early.Line()), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(last_.find("stale=\"true\""), std::string::npos);

    // A nonce made before a restart carries the old secret.
    Digest old;
    old.nonce = Nonce();
    // Starting authentication again gives a new secret, so the old nonce fails like a forged one,
    // without stale.
    ASSERT_EQ(tarvi_auth_initialize(), 0);
    EXPECT_EQ(Access(old.Line()), "HTTP/1.0 401 Authorization Required");
    EXPECT_EQ(last_.find("stale="), std::string::npos);

    // The uri is compared decoded, up to the query.
    Digest q;
    q.nonce = Nonce();
    q.method = "POST";
    q.uri = "/tarVI/?read";
    // The request path carries "?" encoded as %3F, while the Digest uri has it plain.
    EXPECT_EQ(Access(q.Line(), "POST", "/tarVI/%3Fread"), "served");
}

// Answered nonces are remembered for their life only, and as many as the table holds: with it full
// of live ones the first answered leaves, and no nonce issued up to it is taken again.
TEST_F(WebAuth, AnsweredNoncesTableFullAndExpiry)
{
    // 256 nonces, each answered once, fill the table of answered nonces.
    std::vector<Digest> answered(256);
    for (Digest& d : answered) {
        d.nonce = Nonce();
        ASSERT_EQ(Access(d.Line()), "served");
    }
    // The clock moves 2 ticks, one second, so "later" is issued after every nonce already in the
    // table.
    g_now += 2;
    Digest later;
    later.nonce = Nonce();
    EXPECT_EQ(Access(later.Line()), "served") << "the first answered made room";
    EXPECT_EQ(Access(answered[200].Line()), "HTTP/1.0 401 Authorization Required") << "a replay";
    answered[200].nc = "00000002";
    EXPECT_EQ(Access(answered[200].Line()), "served") << "a rising count of one still held";
    answered[0].nc = "00000009";
    // answered[0] was pushed out when "later" came in, so even a higher count is refused, with
    // stale set.
    EXPECT_EQ(Access(answered[0].Line()), "HTTP/1.0 401 Authorization Required")
        << "the one that left: its counts are no longer known";
    EXPECT_NE(last_.find("stale=\"true\""), std::string::npos);
    later.nc = "00000002";
    EXPECT_EQ(Access(later.Line()), "served");
    // Past its life a nonce is stale whatever the table holds, and its place is free again.
    g_now += 61;
    later.nc = "00000003";
    EXPECT_EQ(Access(later.Line()), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(last_.find("stale=\"true\""), std::string::npos);
    Digest fresh;
    fresh.nonce = Nonce();
    EXPECT_EQ(Access(fresh.Line()), "served");
}

TEST_F(WebAuth, ChallengesAndBasic)
{
    EXPECT_EQ(Access(""), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(last_.find("WWW-Authenticate: Digest realm=\"tarVI\""), std::string::npos);
    const std::string basic = "Basic " + Base64("alice:wonderland") + "\r\n";
    EXPECT_EQ(Access(basic), "HTTP/1.0 401 Authorization Required") << "Digest only";
    EXPECT_NE(last_.find("Digest realm="), std::string::npos);

    int tls = 0;
    tarvi_options_set_auth_options(TARVI_AUTH_BASIC, "tarVI");
    EXPECT_EQ(Access(""), "HTTP/1.0 403 Forbidden - Basic authentication needs HTTPS") << "no password asked in clear";
    EXPECT_EQ(Access(basic), "HTTP/1.0 403 Forbidden - Basic authentication needs HTTPS");
    EXPECT_EQ(result_.user[0], 0);
    // Over TLS, Basic gets a challenge instead of the 403 that plain HTTP gets.
    EXPECT_EQ(Access("", "GET", "/index.htm", &tls), "HTTP/1.0 401 Authorization Required");
    EXPECT_NE(last_.find("WWW-Authenticate: Basic realm=\"tarVI\"\r\n"), std::string::npos);
    EXPECT_EQ(Access(basic, "GET", "/index.htm", &tls), "served");
    EXPECT_STREQ(result_.user, "alice");
    const struct {
        const char* what;
        std::string value;
    } refused[] = {
        {"wrong password", "Basic " + Base64("alice:wonder") + "\r\n"},
        {"another user's password", "Basic " + Base64("bob:wonderland") + "\r\n"},
        {"no colon", "Basic " + Base64("alicewonderland") + "\r\n"},
        {"name of 70 characters", "Basic " + Base64(std::string(70, 'a') + ":wonderland") + "\r\n"},
        {"not Base64", "Basic !!!!\r\n"},
        {"no line end", "Basic " + Base64("alice:wonderland")},
        {"other scheme", "Bearer abc\r\n"},
        {"negotiate", "Negotiate abc\r\n"},
    };
    // Each malformed or wrong Basic value over TLS gets the same 401 challenge: a bad password, a
    // missing colon, a 70-character name, text that is not Base64, a missing line end, or another
    // scheme.
    for (const auto& r : refused)
        EXPECT_EQ(Access(r.value, "GET", "/index.htm", &tls), "HTTP/1.0 401 Authorization Required") << r.what;
    tarvi_basic_over_http = 1;
    EXPECT_EQ(Access(basic), "served") << "the setting allows Basic over HTTP";

    tarvi_options_set_auth_options(TARVI_AUTH_FORM, "tarVI");
    EXPECT_EQ(Access(""), "served") << "form login: anonymous until the page logs in";
}

// With tarvi_error_page at 4, code 405 gives the callback refusal line, another code such as 7
// gives "(code N)", and 10001 gives 402. HEAD gets the status line without the HTML body.
TEST_F(WebAuth, AccessCheckRefusals)
{
    tarvi_options_set_auth_options(TARVI_AUTH_FORM, "tarVI");
    tarvi_server_set_auth_callbacks(RefusingAccess, tarvi_authentication_digest_cb, nullptr, nullptr);
    const struct {
        int code;
        const char* method;
        const char* line;
        bool body;
    } cases[] = {
        {405, "GET", "HTTP/1.0 403 Forbidden via access check callback", true},
        {405, "HEAD", "HTTP/1.0 403 Forbidden via access check callback", false},
        {7, "GET", "HTTP/1.0 403 Forbidden (code 7)", true},
        {10001, "GET", "HTTP/1.0 402 ERROR", true},
    };
    tarvi_error_page = 4;
    for (const auto& c : cases) {
        g_access_code = c.code;
        EXPECT_EQ(Access("", c.method), c.line) << c.code;
        EXPECT_EQ(last_.find("</html>") != std::string::npos, c.body) << c.code << " " << c.method;
    }
    tarvi_error_page = 0;
    g_access_code = 10001;
    // With tarvi_error_page at 0, code 10001 is no longer refused.
    EXPECT_EQ(Access(""), "served") << "a status page without text lets the request through";
    g_access_code = 401;
    // Under Digest, code 401 from the callback turns into the usual challenge.
    tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
    EXPECT_EQ(Access(""), "HTTP/1.0 401 Authorization Required");
}

TEST_F(WebAuth, RecordsKeepHa1OnlyAndExpire)
{
    // The table holds four records, as the message checked below states, so these four keys fill
    // it.
    const char* keys[] = {"k1", "k2", "k3", "k4"};
    for (const char* k : keys)
        ASSERT_NE(tarvi_auth_insert_auth_data(k, nullptr, nullptr), nullptr);
    // Inserting a key that is already there returns the record it already has.
    EXPECT_EQ(tarvi_auth_insert_auth_data("k1", nullptr, nullptr), tarvi_auth_find_auth_data("k1")) << "one per key";
    EXPECT_EQ(tarvi_auth_insert_auth_data("k5", nullptr, nullptr), nullptr);
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back(),
              "Maximum number of active authenticated clients (auth, 4) exceeded, wait a few seconds and try again");

    TarviAuthRecord* r = tarvi_auth_find_auth_data("k2");
    ASSERT_NE(r, nullptr);
    tarvi_auth_fill_authdata(0, "tarVI", "alice", "wonderland", r);
    char hex[33];
    tarvi_util_hex_encode(r->ha1, 16, hex);
    EXPECT_EQ(std::string(hex, 32), Md5Hex("alice:tarVI:wonderland"));
    EXPECT_STREQ(r->user, "alice");
    // Scans every byte of the record for the password. The user name sits behind a pointer, so
    // this scan does not cover its text.
    const std::string bytes(reinterpret_cast<const char*>(r), sizeof(TarviAuthRecord));
    EXPECT_EQ(bytes.find("wonderland"), std::string::npos) << "no clear password in the record";
    tarvi_auth_data_clear(r);
    EXPECT_EQ(r->user, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->ha1), 16), std::string(16, '\0'));

    EXPECT_EQ(tarvi_auth_remove_auth_data("k3"), 0);
    EXPECT_EQ(tarvi_auth_find_auth_data("k3"), nullptr);
    // Removing a key gives 0, and removing it again gives -1.
    EXPECT_EQ(tarvi_auth_remove_auth_data("k3"), -1);
    EXPECT_EQ(tarvi_auth_record_count(), 3u);

    g_now += 100;
    tarvi_auth_find_auth_data("k4")->last_use = g_now;
    // The expiry runs at 1101 with an age limit of 60. k4 was used at 1100 and stays; the other
    // two records still in the table go, leaving 1.
    tarvi_auth_expire_auth_data(g_now + 1, 60);
    EXPECT_EQ(tarvi_auth_record_count(), 1u);
    EXPECT_NE(tarvi_auth_find_auth_data("k4"), nullptr) << "a used record stays";
    tarvi_auth_clear();
    EXPECT_EQ(tarvi_auth_record_count(), 0u);
}

// Names are matched case-insensitively, spaces may surround "=" and ",", and values may be quoted
// or bare. A repeated name, an unclosed quote, a line end inside quotes, an empty name, a missing
// value or a quote inside a bare value makes the split fail with -1. The empty line gives 0.
TEST_F(WebAuth, DigestParameterLines)
{
    const struct {
        const char* line;
        int result;
        const char* nonce;
    } cases[] = {
        {"username=\"a\", nonce=\"n1\", cnonce=\"c\"", 0, "n1"},
        {"cnonce=\"c\",nonce=\"n2\"", 0, "n2"},
        {"NONCE = \"n3\" , nc=00000001", 0, "n3"},
        {"nonce=n4, qop=auth", 0, "n4"},
        {"nonce=\"n5\", nonce=\"n6\"", -1, nullptr},  // a name twice
        {"nonce=\"open", -1, nullptr},
        {"nonce=\"cut\r\n\"", -1, nullptr},
        {"=\"x\"", -1, nullptr},
        {"nonce", -1, nullptr},
        {"nonce=a\"b\"", -1, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        TarviDigestParam p[TARVI_DP_COUNT];
        EXPECT_EQ(tarvi_auth_split_digest_params(c.line, std::strlen(c.line), p), c.result) << c.line;
        if (c.result == 0 && c.nonce) {
            ASSERT_TRUE(p[TARVI_DP_NONCE].present) << c.line;
            EXPECT_EQ(std::string(p[TARVI_DP_NONCE].value, p[TARVI_DP_NONCE].length), c.nonce);
        }
    }
}

// The client side answers a challenge of this very server, and the answer passes its check.
TEST_F(WebAuth, ClientAnswersAChallenge)
{
    // The challenge is taken from a 401 reply of this server, and its value starts 18 characters
    // after "WWW-Authenticate: ".
    const std::string challenge = Drain(tarvi_auth_generate_401_response(0, nullptr));
    const size_t at = challenge.find("WWW-Authenticate: ");
    ASSERT_NE(at, std::string::npos);
    int error = -1;
    TarviRemoteChallenge* c = nullptr;
    // The parsed challenge is kept under the key "peer", which the header calls below look up.
    ASSERT_EQ(tarvi_auth_parse_digest_header("peer", challenge.c_str() + at + 18, &c, &error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_STREQ(c->realm, "tarVI");
    TarviAuthRecord own {};
    tarvi_auth_fill_authdata(0, "tarVI", "bob", "builder", &own);
    char value[512];
    ASSERT_EQ(tarvi_auth_generate_auth_header("peer", 1, "POST", "/tarVI/?info", &own, value, &error), 0);
    // The first seven characters of the header value are replaced with "Digest ". The call at 712
    // passes the value unchanged and is served as well.
    const std::string line = std::string("Digest ") + (value + 7);
    EXPECT_EQ(Access(line, "POST", "/tarVI/?info"), "served");
    EXPECT_STREQ(result_.user, "bob");
    ASSERT_EQ(tarvi_auth_generate_auth_header("peer", 1, "POST", "/tarVI/?info", &own, value, &error), 0);
    EXPECT_EQ(Access(value, "POST", "/tarVI/?info"), "served") << "the next count passes too";
    // Asking for Basic fails with 610, and a key with no stored challenge fails with 613.
    EXPECT_EQ(tarvi_auth_generate_auth_header("peer", 0, "POST", "/", &own, value, &error), -1);
    EXPECT_EQ(error, 610) << "Basic would need the clear password";
    EXPECT_EQ(tarvi_auth_generate_auth_header("nobody", 1, "POST", "/", &own, value, &error), -1);
    EXPECT_EQ(error, 613);
    tarvi_auth_data_clear(&own);

    // A challenge that offers only auth-int or only SHA-256 gives 615, and one without a realm
    // gives 616. A qop list that includes auth, with "md5" in lower case, is accepted.
    const struct {
        const char* value;
        int error;
    } bad[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n", 615},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n", 615},
        {"Digest nonce=\"n\"\r\n", 616},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", algorithm=md5\r\n", 0},
    };
    for (const auto& b : bad) {
        tarvi_auth_parse_digest_header("other", b.value, nullptr, &error);
        EXPECT_EQ(error, b.error) << b.value;
    }
}

}  // namespace

namespace {

// The first line is the realm, then one user per line as name;HA1;rights, ended by LF or CRLF.
// "highest" is the number of the highest right in the first record.
TEST(WebUsers, SecurityFileRecords)
{
    const struct {
        const char* text;
        const char* realm;
        std::vector<std::string> names;
        int highest;  // of the first record
    } cases[] = {
        {"tarVI\r\nalice;00;Right0;Right3\nbob;11;Right0;Right1\n", "tarVI", {"alice", "bob"}, 3},
        {"tarVI\r\nalice;00;Right0;Right3\r\nbob;11;Right0;Right1\r\n", "tarVI", {"alice", "bob"}, 3},
        // A line short of a field ends the list.
        {"tarVI\r\nalice;00;Right0;Right2\nbob;11;Right0\ncarol;22;Right0;Right1\n", "tarVI", {"alice"}, 2},
        {"tarVI\r\nalice;00;Right0;Right4", "tarVI", {"alice"}, 4},  // no line end at the last
        // A right past the eight names refuses the whole file.
        {"tarVI\r\nbob;11;Right0;Right1\nalice;00;Right0;Right9\n", nullptr, {}, 0},
        {"other\r\n", "other", {}, 0},
        {"", nullptr, {}, 0},
    };
    for (const auto& c : cases) {
        // Each parse replaces the global list, so each case is checked on its own.
        tarvi_parse_n_get_access_rights_from_buffer(c.text, std::strlen(c.text));
        const TarviUserRights& t = user_access_rights_list;
        if (c.realm) {
            EXPECT_STREQ(t.realm, c.realm) << c.text;
        } else {
            EXPECT_EQ(t.realm, nullptr);
        }
        std::vector<std::string> names;
        for (uint32_t i = 0; i < t.count; ++i)
            names.emplace_back(t.records[i].name);
        EXPECT_EQ(names, c.names) << c.text;
        if (t.count) {
            EXPECT_EQ(t.records[0].highest_right, c.highest) << c.text;
        }
    }
    // Clearing empties the list that the last case left.
    tarvi_acccess_rights_clear();
    EXPECT_EQ(user_access_rights_list.count, 0u);
}

}  // namespace
