// Sessions: ids, time-outs, the signed session header with its client-nonce window, the login
// that only a checked password gives, and expiry by connection, inactivity and teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "tests/web/md5_hex.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_user_rights.h"
#include "web/tarvi_util.h"

namespace {

// Fake monotonic clock and error-text capture, as in the remote tests. SetUp resets both.
uint64_t g_now = 1000;
uint64_t Clock() { return g_now; }
std::vector<std::string> g_log;
void Capture(const char* text) { g_log.emplace_back(text); }

using webtest::Md5Hex;

// Writes the controller clock as six words into registers 171 to 176, seconds first and year last.
// SetUp sets 12:00:00, and the inactivity check later sets 12:05:01, 301 s on.
void SetClock(int year, int month, int day, int hour, int minute, int second)
{
    const int words[6] = {second, minute, hour, day, month, year};
    for (int i = 0; i < 6; ++i)
        Reg_SetWord(171 + i, static_cast<uint16_t>(words[i]));
}

// Sessions handed to the teardown callback by delete_expired, in the order it handed them.
std::vector<TarviSession*> g_torn;
void TearDownCb(TarviSession* s) { g_torn.push_back(s); }

class WebSession : public ::testing::Test {
protected:
    // ConnectionTimeOut and SessionTimeOut are globals, so tests that change them rely on this
    // SetUp to put them back to 60 and 300.
    void SetUp() override
    {
        g_now = 1000;
        tarvi_sys_set_clock(Clock);
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_timer_start_imp(nullptr);
        tarvi_global_options.error_cb = Capture;
        tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
        ASSERT_EQ(tarvi_auth_initialize(), 0);
        ASSERT_EQ(tarvi_engine_session_initialize(), 0);
        tarvi_server_set_auth_callbacks(nullptr, nullptr, nullptr, nullptr);
        SetClock(2026, 3, 1, 12, 0, 0);
        ConnectionTimeOut = 60;
        SessionTimeOut = 300;
        g_log.clear();
        g_torn.clear();
    }
    void TearDown() override
    {
        tarvi_engine_session_free();
        tarvi_auth_free();
        tarvi_acccess_rights_clear();
        tarvi_server_free();
        tarvi_sys_set_clock(nullptr);
    }
    // Makes a session stamped with the current monotonic time, that is, the fake clock. It has
    // user "alice", an ha1 starting 1, 2, 3 and the key in clear. On failure it returns null and
    // reports the code through error_out.
    TarviSession* Create(const char* key, const char* timeout = nullptr, int* error_out = nullptr)
    {
        TarviSession* s = nullptr;
        int error = 0;
        const uint8_t ha1[16] = {1, 2, 3};
        tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), timeout, key, 0, "tarVI", "alice", ha1, 1,
                                    &s, &error);
        if (error_out)
            *error_out = error;
        return s;
    }
    // A non-empty key replaces the session's own key in the digest while the id stays the
    // session's. This is how the "wrong key" case signs with "other".
    static std::string Header(const TarviSession* s, const std::string& cnonce, const std::string& key = "")
    {
        const std::string digest = Md5Hex(std::string(s->id) + ":" + (key.empty() ? s->key : key) + ":" + cnonce);
        return "sessionid=\"" + std::string(s->id) + "\", cnonce=\"" + cnonce + "\", digest=\"" + digest + "\"\r\n";
    }
    // Null server and remote-session outputs ask for no forwarding lookup.
    static int Verify(const std::string& header)
    {
        TarviSession* s = nullptr;
        uint32_t index = 0;
        return tarvi_engine_session_verify_header(header.c_str(), header.size(), &s, &index, nullptr, nullptr);
    }
};

TEST_F(WebSession, IdsTimeoutsAndLimits)
{
    // Each row pairs a time-out string with the value expected stored. "0" becomes 1; "1000", "-5"
    // and no string become 60; "30" stays 30.
    const struct {
        const char* timeout;
        uint32_t stored;
    } timeouts[] = {{"0", 1}, {"1000", 60}, {"-5", 60}, {nullptr, 60}, {"30", 30}};
    std::vector<std::string> ids;
    for (const auto& t : timeouts) {
        TarviSession* s = Create(("key" + std::to_string(ids.size())).c_str(), t.timeout);
        // The fifth Create runs with four sessions in the table and must fail.
        if (ids.size() == 4) {
            EXPECT_EQ(s, nullptr) << "four sessions at most";
            break;
        }
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->timeout, t.stored) << (t.timeout ? t.timeout : "none");
        ids.push_back(s->id);
    }
    // Ids are eight lowercase hex digits issued in rising order from 1.
    EXPECT_EQ(ids, (std::vector<std::string> {"00000001", "00000002", "00000003", "00000004"}));
    int error = 0;
    EXPECT_EQ(Create("key9", nullptr, &error), nullptr);
    EXPECT_EQ(error, 450);
    // Index 1 holds "00000002". After that delete three sessions remain at indexes 0 to 2, so
    // index 3 gives -1.
    EXPECT_EQ(tarvi_engine_session_delete_idx(1), 0);
    EXPECT_EQ(tarvi_engine_session_delete_idx(3), -1);
    TarviSession* s = Create("key9");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->id, "00000005") << "a deleted id is not issued again";
    // Deleting index 0 frees "00000001", leaving "00000003", "00000004" and "00000005". A session
    // with no key then fails with 457.
    EXPECT_EQ(tarvi_engine_session_delete_idx(0), 0);
    EXPECT_EQ(Create(nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(error, 457);

    // After the counter wraps, ids still sort and none in use is issued twice.
    tarvi_session_table.next_id = 0xFFFFFFFFu;
    // "wrap1" takes "ffffffff" and fills the table to four. After index 0 ("00000003") goes, the
    // counter wraps and "wrap2" gets "00000001", skipping zero. The table is then 00000001,
    // 00000004, 00000005, ffffffff, which the loop checks are strictly rising by compare_str.
    TarviSession* last = Create("wrap1");
    TarviSession* first = Create("wrap2", nullptr, &error);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(first, nullptr) << "the table is full again";
    EXPECT_STREQ(last->id, "ffffffff");
    tarvi_engine_session_delete_idx(0);
    first = Create("wrap2");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->id, "00000001");
    for (uint32_t i = 1; i < tarvi_session_table.count; ++i)
        EXPECT_LT(tarvi_engine_session_compare_str(tarvi_session_table.sessions[i - 1]->id,
                                                   tarvi_session_table.sessions[i]->id), 0);
    TarviSession* found = nullptr;
    uint32_t index = 0;
    // A lookup by id still finds the session issued just before the wrap.
    EXPECT_EQ(tarvi_engine_session_get_id("ffffffff", &found, &index, &error), 0);
    EXPECT_EQ(found, last);
}

TEST_F(WebSession, EncryptedKeyAndAuthenticatedUser)
{
    // The 1024-bit temporary key with exponent 65537 becomes tarvi_global_options.rsa_key.
    // Creation with flag 1 recovers the key through it, as the next check shows.
    ASSERT_EQ(tarvi_options_generate_temporary_rsa(1024, 65537), 0);
    char cipher[1024] = {};
    ASSERT_GT(tarvi_auth_rsa_encrypt("secret-key", tarvi_global_options.rsa_key, cipher, sizeof cipher), 0);
    TarviSession* s = nullptr;
    int error = 0;
    const uint8_t ha1[16] = {0xab};
    ASSERT_EQ(tarvi_engine_session_create(g_now, nullptr, cipher, 1, "tarVI", "alice", ha1, 1, &s, &error), 0);
    EXPECT_STREQ(s->key, "secret-key");
    // The session's record carries the user and ha1 passed at creation.
    TarviAuthRecord* r = tarvi_engine_session_get_user_data(s);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->user, "alice");
    EXPECT_EQ(r->ha1[0], 0xab);
    // "00ff" does not yield a key, so creation fails with 402.
    EXPECT_EQ(tarvi_engine_session_create(g_now, nullptr, "00ff", 1, "tarVI", "alice", ha1, 1, &s, &error), -1);
    EXPECT_EQ(error, 402);
    tarvi_engine_session_delete_idx(0);
    EXPECT_EQ(tarvi_auth_find_auth_data("secret-key"), nullptr) << "the record goes with its session";
}

// A second session under a key in use would share, and overwrite, the first one's record: the
// operator's session would drop to the viewer's rights. It is refused as a replay.
TEST_F(WebSession, SecondSessionUnderAKeyInUseIsRefused)
{
    const uint8_t operator_ha1[16] = {0x0a}, viewer_ha1[16] = {0x0b};
    TarviSession* first = nullptr;
    TarviSession* second = nullptr;
    int error = 0;
    ASSERT_EQ(tarvi_engine_session_create(0, nullptr, "shared", 0, "tarVI", "operator", operator_ha1, 1, &first, &error), 0);
    // This call differs only in user and ha1. It fails with 462, the same code the verifier gives
    // for a replayed cnonce, and leaves the table at one session.
    EXPECT_EQ(tarvi_engine_session_create(0, nullptr, "shared", 0, "tarVI", "viewer", viewer_ha1, 1, &second, &error), -1);
    EXPECT_EQ(error, 462);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(tarvi_session_table.count, 1u);
    const TarviAuthRecord* r = tarvi_engine_session_get_user_data(first);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->user, "operator");
    EXPECT_EQ(r->ha1[0], 0x0a);
    // Under a key of its own, the viewer's session gets its own record, and the operator's record
    // stays untouched.
    ASSERT_EQ(tarvi_engine_session_create(0, nullptr, "other", 0, "tarVI", "viewer", viewer_ha1, 1, &second, &error), 0);
    EXPECT_STREQ(tarvi_engine_session_get_user_data(second)->user, "viewer");
    EXPECT_STREQ(tarvi_engine_session_get_user_data(first)->user, "operator");
}

TEST_F(WebSession, HeaderChecks)
{
    // "good" is signed with cnonce 5. The wrong-key case also uses 5 but is refused, and 5 still
    // passes afterwards, so a refused digest does not spend its cnonce.
    TarviSession* s = Create("k");
    ASSERT_NE(s, nullptr);
    const std::string good = Header(s, "5");
    const struct {
        const char* what;
        std::string header;
        int code;
    } cases[] = {
        {"no line end", good.substr(0, good.size() - 2) + "  ", 453},
        {"no digest", "sessionid=\"00000001\", cnonce=\"5\"\r\n", 453},
        {"no cnonce", "sessionid=\"00000001\", digest=\"00\"\r\n", 453},
        {"open session id", "cnonce=\"5\", digest=\"00\", sessionid=\"0000\r\n", 453},
        {"unknown session", "sessionid=\"00000009\", cnonce=\"5\", digest=\"" + std::string(32, '0') + "\"\r\n", 451},
        {"wrong key", Header(s, "5", "other"), 403},
        {"digest not hex", "sessionid=\"00000001\", cnonce=\"5\", digest=\"" + std::string(32, 'z') + "\"\r\n", 403},
        {"line over 256 bytes", std::string(240, ' ') + good, 453},
        {"cnonce zero", Header(s, "0"), 462},
        {"cnonce negative", Header(s, "-1"), 462},
        {"cnonce not a number", Header(s, "abc"), 462},
    };
    // The over-long case puts 240 spaces before the 77-byte good header: 20 for the id field, 12
    // for the cnonce, 43 for the digest and 2 for CRLF, 317 bytes in all.
    for (const auto& c : cases)
        EXPECT_EQ(Verify(c.header), c.code) << c.what;
    EXPECT_EQ(s->last_connection, 0u) << "refused requests renew nothing";
    g_now += 10;
    // After the clock moves 10, the accepted request sets last_connection to 10.
    EXPECT_EQ(Verify(good), 0);
    EXPECT_EQ(s->last_connection, 10u);
    g_now += 10;
    // Sending good again repeats cnonce 5.
    EXPECT_EQ(Verify(good), 462);
    EXPECT_EQ(s->last_connection, 10u) << "a replay does not keep the session alive";
    // "serversessionid" comes first to check that its "sessionid=" tail is not taken as the
    // session id. The real field is found, and only the spent cnonce 5 makes the request fail with
    // 462 rather than 451 or 453.
    EXPECT_EQ(Verify("serversessionid=\"x\", " + good.substr(0, good.size() - 2) + "\r\n"), 462)
        << "the forwarding field's name holds no session id";
}

TEST_F(WebSession, ClientNonceWindow)
{
    // A session's first cnonce may be any positive number. Later ones pass when they are above the
    // highest seen by less than 65536, or up to 7 below it, once each. Traced for "late ones pass
    // once": after 20, 15 (5 behind) passes, 12 (8 behind) fails, 19 passes and 13 (7 behind)
    // passes. In the jump case, 30 moves the window, so 11 (19 behind) fails while 23 passes once.
    const struct {
        const char* what;
        std::vector<std::pair<int, int>> steps;  // cnonce, expected result
    } cases[] = {
        {"first any, then rising", {{1000, 0}, {10, 462}, {1001, 0}, {1002, 0}}},
        {"equal refused", {{10, 0}, {11, 0}, {11, 462}}},
        {"late ones pass once", {{20, 0}, {15, 0}, {15, 462}, {12, 462}, {19, 0}, {19, 462}, {13, 0}}},
        {"eight behind refused", {{20, 0}, {12, 462}}},
        {"far ahead refused", {{10, 0}, {10 + 65536, 462}, {10 + 65535, 0}}},
        {"a late one after a jump", {{10, 0}, {30, 0}, {11, 462}, {23, 0}, {23, 462}}},
    };
    for (const auto& c : cases) {
        // Every case reuses the key "window". Clearing the table after each case frees that key,
        // which a new session cannot take while an old one holds it.
        TarviSession* s = Create("window");
        ASSERT_NE(s, nullptr) << c.what;
        for (const auto& [cnonce, result] : c.steps)
            EXPECT_EQ(Verify(Header(s, std::to_string(cnonce))), result) << c.what << ": " << cnonce;
        tarvi_engine_session_clear();
    }
}

TEST_F(WebSession, LoginOnlyWithACheckedPassword)
{
    TarviSession* s = Create("k");
    ASSERT_NE(s, nullptr);
    TarviAuthRecord* r = tarvi_auth_find_auth_data("k");
    ASSERT_NE(r, nullptr);
    int error = 0;
    // After each refused login the session has no user, not even the alice given at creation.
    for (int mode : {TARVI_AUTH_NONE, TARVI_AUTH_NEGOTIATE, TARVI_AUTH_NTLM}) {
        tarvi_options_set_auth_options(mode, "tarVI");
        EXPECT_EQ(tarvi_engine_session_login(s, "admin", nullptr, nullptr, r, &error), -1) << mode;
        EXPECT_EQ(error, 405);
        EXPECT_EQ(tarvi_engine_session_get_user_data(s), nullptr) << "no user taken on trust, mode " << mode;
    }

    tarvi_options_set_auth_options(TARVI_AUTH_FORM, "tarVI");
    // In form mode with no access rights loaded yet, the login fails with 507.
    EXPECT_EQ(tarvi_engine_session_login(s, "alice", "00", "00", r, &error), -1);
    EXPECT_EQ(error, 507) << "no password digests to check against";
    // One realm line, then a user line with the name, the MD5 hex of "name:realm:password" and the
    // rights, separated by semicolons. Here the user is alice with password wonderland and two
    // rights; TearDown clears them.
    const std::string cfg = "tarVI\r\nalice;" + Md5Hex("alice:tarVI:wonderland") + ";Right0;Right3\n";
    tarvi_parse_n_get_access_rights_from_buffer(cfg.data(), cfg.size());
    tarvi_server_set_auth_callbacks(nullptr, tarvi_authentication_digest_cb, nullptr, nullptr);
    // The form login's digest callback answers for Digest records; this one runs in form mode.
    EXPECT_EQ(tarvi_engine_session_login(s, "alice", nullptr, "00", r, &error), -1);
    EXPECT_EQ(error, 455);
    ASSERT_EQ(tarvi_options_generate_temporary_rsa(1024, 65537), 0);
    char cipher[1024] = {};
    ASSERT_GT(tarvi_auth_rsa_encrypt("wonderland", tarvi_global_options.rsa_key, cipher, sizeof cipher), 0);
    // The password is encrypted with the temporary RSA key, but a digest of 32 zeros still fails
    // with 403.
    EXPECT_EQ(tarvi_engine_session_login(s, "alice", cipher, std::string(32, '0').c_str(), r, &error), -1);
    EXPECT_EQ(error, 403) << "the password digest must be over this session";
    // The digest that passes is the MD5 hex of "id:key:password" for this session, so it is bound
    // to this session's id and key.
    const std::string digest = Md5Hex(std::string(s->id) + ":k:wonderland");
    EXPECT_EQ(tarvi_engine_session_login(s, "alice", cipher, digest.c_str(), r, &error), -1);
    EXPECT_EQ(error, 405) << "the users' digests answer only for Basic and Digest";
    EXPECT_EQ(tarvi_engine_session_get_user_data(s), nullptr);
    // Logout succeeds and removes the record stored under the session's key.
    EXPECT_EQ(tarvi_engine_session_logout(s, &error), 0);
    EXPECT_EQ(tarvi_auth_find_auth_data("k"), nullptr);
}

TEST_F(WebSession, ExpiryByConnectionInactivityAndTeardown)
{
    TarviSession* a = Create("a");
    TarviSession* b = Create("b");
    TarviSession* c = Create("c");
    ASSERT_TRUE(a && b && c);
    // Set after a, b and c exist, so it applies to sessions already made.
    ConnectionTimeOut = 30;
    g_now += 50;
    // At 50 none is past 2 × 30 = 60 half seconds since creation, so all three stay. b and c are
    // then renewed at 50.
    tarvi_engine_session_delete_expired(50, TearDownCb);
    EXPECT_EQ(tarvi_session_table.count, 3u);
    ASSERT_EQ(Verify(Header(b, "1")), 0);
    ASSERT_EQ(Verify(Header(c, "1")), 0);
    // With the flag set, c goes at the next pass although it was just renewed.
    c->teardown = 1;
    g_now += 20;  // a: 70 half seconds since its last request, past 2 x 30
    tarvi_engine_session_delete_expired(70, TearDownCb);
    ASSERT_EQ(g_torn.size(), 2u);
    // c's teardown is logged before a's expiry. b, renewed 20 half seconds ago, stays.
    EXPECT_EQ(g_log, (std::vector<std::string> {"Tearing session 00000003 down",
                                                "Expiring session 00000001 due to connection timeout"}));
    ASSERT_EQ(tarvi_session_table.count, 1u);
    EXPECT_STREQ(tarvi_session_table.sessions[0]->id, "00000002");
    tarvi_engine_session_delete_expired(70, TearDownCb);
    EXPECT_EQ(g_torn.size(), 2u) << "at most one pass per half second";

    // The controller's clock put past the inactivity time-out.
    g_log.clear();
    // 12:05:01 is 301 s after SetUp's 12:00:00, one second past SessionTimeOut 300. b goes
    // although its connection time-out is far off.
    SetClock(2026, 3, 1, 12, 5, 1);
    // This pass runs at 71, later than the last one at 70, so the one-pass-per-half-second rule
    // does not hold it back.
    tarvi_engine_session_delete_expired(71, TearDownCb);
    EXPECT_EQ(g_log, (std::vector<std::string> {
                         "Expiring session 00000002 due to session (inactivity) timeout from webpage's"}));
    EXPECT_EQ(tarvi_session_table.count, 0u);
}

// With a connection time-out above the option's maximum a session lives longer than 60 s without
// a request: its authentication record, which its writes need, lives as long.
TEST_F(WebSession, RecordLivesAsLongAsItsSession)
{
    ConnectionTimeOut = 120;
    TarviSession* s = Create("k");
    ASSERT_NE(s, nullptr);
    // Each tick moves the fake clock and runs both periodic ticks at the new time, so an expiry by
    // either one would show.
    auto tick = [](uint64_t half_seconds) {
        g_now += half_seconds;
        const uint64_t now = tarvi_sys_get_current_monotonous_time();
        tarvi_server_session_tick(now);
        tarvi_engine_idle_tick(now);
    };
    // 140 half seconds is 70 s idle, still within the 120 s time-out.
    tick(2 * 70);
    ASSERT_EQ(tarvi_session_table.count, 1u);
    EXPECT_NE(tarvi_engine_session_get_user_data(s), nullptr) << "70 s idle: the session lives, so does its record";
    ASSERT_EQ(Verify(Header(s, "1")), 0);
    // From the renewal, 238 half seconds is 119 s idle, still within 120.
    tick(2 * 119);
    ASSERT_EQ(tarvi_session_table.count, 1u);
    EXPECT_NE(tarvi_engine_session_get_user_data(s), nullptr);
    // Four more make 121 s idle, so the session and its record both go.
    tick(4);
    EXPECT_EQ(tarvi_session_table.count, 0u);
    EXPECT_EQ(tarvi_auth_find_auth_data("k"), nullptr);
}

}  // namespace
