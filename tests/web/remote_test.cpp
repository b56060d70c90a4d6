// Forwarding to other web HMI servers: the server table, the session header's forwarding fields,
// the header signed for a remote session, remote sessions' expiry, and the refusals of requests
// that would need what this server does not hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web/md5_hex.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_comm_remote.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

namespace {

// Fake monotonic clock for the server. SetUp installs it and TearDown removes it. Tests move time
// by adding to g_now, as the expiry check does before its ticks.
uint64_t g_now = 1000;
uint64_t Clock() { return g_now; }
// Each text the server hands to its error callback is appended here. SetUp clears it once setup is
// done, so the expiry check finds its own message as the last entry.
std::vector<std::string> g_log;
void Capture(const char* text) { g_log.emplace_back(text); }

using webtest::Md5Hex;

// Each test gets a fresh server with digest authentication in realm "tarVI" and no authentication
// callbacks. It also gets an empty remote-server table and one local session under the key "key".
// TearDown frees these in the reverse order.
class WebRemote : public ::testing::Test {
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
        ASSERT_EQ(tarvi_engine_session_initialize(), 0);
        tarvi_server_set_auth_callbacks(nullptr, nullptr, nullptr, nullptr);
        ASSERT_EQ(tarvi_comm_remote_server_initialize(), 0);
        int error = 0;
        const uint8_t ha1[16] = {};
        // The 0 after "key" passes the key in clear; the encrypted-key session test passes 1 with
        // RSA ciphertext. The session lands in local_, whose id and key every Verify signs with.
        ASSERT_EQ(tarvi_engine_session_create(0, nullptr, "key", 0, "tarVI", "", ha1, 1, &local_, &error), 0);
        g_log.clear();
    }
    void TearDown() override
    {
        tarvi_engine_session_free();
        tarvi_comm_remote_server_free();
        tarvi_auth_free();
        tarvi_server_free();
        tarvi_sys_set_clock(nullptr);
    }
    // Signs a session header for local_ as a client would. The digest is the MD5 hex of
    // "id:key:cnonce", and extra fields go between the digest and the line end. The
    // function-static counter gives every call a cnonce one above the last, "1" then "2" and so
    // on, so no call is refused as a replay. It returns the verifier's code and, when asked, the
    // server index and remote session it picked.
    int Verify(const std::string& extra, int* server = nullptr, TarviRemoteSession** remote = nullptr)
    {
        static int cnonce = 0;
        const std::string c = std::to_string(++cnonce);
        const std::string h = "sessionid=\"" + std::string(local_->id) + "\", cnonce=\"" + c + "\", digest=\"" +
                              Md5Hex(std::string(local_->id) + ":key:" + c) + "\"" + extra + "\r\n";
        TarviSession* s = nullptr;
        uint32_t index = 0;
        // -1 and null are what callers see when the verifier leaves these outputs untouched.
        int srv = -1;
        TarviRemoteSession* rs = nullptr;
        const int r = tarvi_engine_session_verify_header(h.c_str(), h.size(), &s, &index, &srv, &rs);
        if (server)
            *server = srv;
        if (remote)
            *remote = rs;
        return r;
    }
    TarviSession* local_ = nullptr;
};

TEST_F(WebRemote, TableAndHeaderFields)
{
    EXPECT_EQ(Verify(", servername=\"plant\""), 601) << "no remote server is defined";
    ASSERT_EQ(tarvi_comm_remote_server_define("plant", "127.0.0.1", 8080, 0), 0);
    ASSERT_EQ(tarvi_comm_remote_server_define("yard", "127.0.0.1", 8081, 1), 1);
    EXPECT_EQ(tarvi_comm_remote_server_find("yard"), 1);
    EXPECT_EQ(tarvi_comm_remote_server_find("none"), -1);
    EXPECT_EQ(tarvi_comm_remote_server_get(2), nullptr);
    TarviRemoteServer* plant = tarvi_comm_remote_server_get(0);
    ASSERT_NE(plant, nullptr);
    EXPECT_EQ(plant->resolve_state, 2);
    EXPECT_EQ(std::string(plant->own_key).size(), 16u);
    // Defining a server is not enough: the servername field still gives 601 until the server is
    // enabled.
    EXPECT_EQ(Verify(", servername=\"plant\""), 601) << "defined but not enabled";
    EXPECT_EQ(tarvi_comm_remote_server_enable("plant", 1), 0);
    EXPECT_EQ(tarvi_comm_remote_server_enable("none", 1), -1);
    int server = -1;
    EXPECT_EQ(Verify(", servername=\"plant\"", &server), 0);
    EXPECT_EQ(server, 0);
    // With the server enabled, an unknown remote session id gives a different code, 603.
    EXPECT_EQ(Verify(", servername=\"plant\", serversessionid=\"0000abcd\""), 603);

    // A remote session built by hand and zeroed by calloc. Linking it puts it on both
    // local_->remote_sessions and plant->sessions, the two lists the expiry check below looks at.
    auto* rs = static_cast<TarviRemoteSession*>(calloc(1, sizeof(TarviRemoteSession)));
    rs->server = 0;
    std::snprintf(rs->remote_id, sizeof rs->remote_id, "0000abcd");
    std::snprintf(rs->local_id, sizeof rs->local_id, "%s", local_->id);
    rs->remote_key = tarvi_strdup("remote-key");
    rs->last_use = 0;
    tarvi_engine_remote_session_link(local_, plant, rs);
    TarviRemoteSession* found = nullptr;
    // Now the same header resolves to that remote session, and so does a lookup by server index
    // and remote id.
    EXPECT_EQ(Verify(", servername=\"plant\", serversessionid=\"0000abcd\"", &server, &found), 0);
    EXPECT_EQ(found, rs);
    EXPECT_EQ(tarvi_comm_remote_server_find_session(0, "0000abcd"), rs);

    char header[160];
    // The header for the remote server is signed with the remote session's own id and key, not
    // local_'s. Its cnonce starts at 1 for this session.
    ASSERT_GT(tarvi_comm_remote_server_create_tarvi_hdr(rs, header, sizeof header), 0);
    EXPECT_EQ(std::string(header), "X-TarVI: sessionid=\"0000abcd\", cnonce=\"1\", digest=\"" +
                                       Md5Hex("0000abcd:remote-key:1") + "\"\r\n");
    ASSERT_GT(tarvi_comm_remote_server_create_tarvi_hdr(rs, header, sizeof header), 0);
    EXPECT_NE(std::string(header).find("cnonce=\"2\""), std::string::npos) << "each request a new cnonce";
    // A 20-byte buffer cannot hold the line, so the call returns -1 instead of a length.
    EXPECT_EQ(tarvi_comm_remote_server_create_tarvi_hdr(rs, header, 20), -1);

    // Idle longer than the remote server's maximum time-out: dropped from both lists.
    plant->max_timeout = 10;
    // With last_use 0 and max_timeout 10, a tick at 19 keeps the session and one at 21 drops it,
    // so the limit lies between them.
    g_now += 19;
    tarvi_comm_remote_server_tick(19);
    EXPECT_NE(local_->remote_sessions, nullptr);
    tarvi_comm_remote_server_tick(21);
    EXPECT_EQ(local_->remote_sessions, nullptr);
    EXPECT_EQ(plant->sessions, nullptr);
    ASSERT_FALSE(g_log.empty());
    EXPECT_EQ(g_log.back(), "Expiring remote session 0000abcd on master session " + std::string(local_->id) +
                                " due to inactivity");
}

TEST_F(WebRemote, RequestsThatCannotBeForwarded)
{
    ASSERT_EQ(tarvi_comm_remote_server_define("plant", "127.0.0.1", 8080, 0), 0);
    const struct {
        const char* line;
        bool enabled;
        int code;
    } cases[] = {
        {"POST /tarVI/?read HTTP/1.1\r\n\r\n", false, 601},
        {"POST /tarVI/?createsession HTTP/1.1\r\n\r\n", true, 606},  // no "info" answered yet
        {"POST /tarVI/?login HTTP/1.1\r\n\r\n", true, 611},          // nobody logged in here
    };
    for (const auto& c : cases) {
        // The first case has the server disabled and gives 601, as the servername check in the
        // table test does. The later cases run with it enabled.
        tarvi_comm_remote_server_enable("plant", c.enabled);
        TarviBuffer* request = tarvi_buffer_get(TARVI_BUF_REQUEST, 256, 4096, 0);
        tarvi_buffer_put_text(request, c.line);
        // header_length covers the whole text, so the request line and its blank line count as
        // header with no body.
        request->header_length = request->length;
        EXPECT_EQ(tarvi_comm_remote_server_handle_mangle_remote_request(local_, 0, nullptr, nullptr, request), c.code)
            << c.line;
        tarvi_buffer_return(request);
    }
    // A logged-in user's login would need the clear password, which is not kept.
    TarviAuthRecord* r = tarvi_auth_find_auth_data("key");
    // Giving local_'s record, stored under its key "key", a user and a nonzero digest makes the
    // local session logged in. With info marked known and an RSA key present, the code moves from
    // 611 and 606 to 610.
    ASSERT_NE(r, nullptr);
    tarvi_auth_data_clear(r);
    const uint8_t ha1[16] = {1};
    tarvi_auth_fill_authdata(1, "tarVI", "alice", ha1, r);
    TarviRemoteServer* plant = tarvi_comm_remote_server_get(0);
    plant->info_known = 1;
    plant->rsa_key = tarvi_rsa_alloc();
    TarviBuffer* request = tarvi_buffer_get(TARVI_BUF_REQUEST, 256, 4096, 0);
    tarvi_buffer_put_text(request, "POST /tarVI/?login HTTP/1.1\r\n\r\n");
    request->header_length = request->length;
    EXPECT_EQ(tarvi_comm_remote_server_handle_mangle_remote_request(local_, 0, nullptr, nullptr, request), 610);
    tarvi_buffer_return(request);
    // Deleting the local session drops its remote sessions with it.
    auto* rs = static_cast<TarviRemoteSession*>(calloc(1, sizeof(TarviRemoteSession)));
    // A zeroed remote session is enough. Deleting index 0, the fixture's only local session, must
    // also take it off plant's list.
    tarvi_engine_remote_session_link(local_, plant, rs);
    EXPECT_EQ(tarvi_engine_session_delete_idx(0), 0);
    EXPECT_EQ(plant->sessions, nullptr);
}

}  // namespace
