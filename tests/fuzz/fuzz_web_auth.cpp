// Credentials a peer sends the web HMI server: "Authorization:" values (Digest and Basic) checked
// against one user, Digest challenges of a remote server, and the "X-TarVI:" session header of
// two live sessions. The first byte picks the parser; answers stay within their codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/tarvi_auth.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_user_rights.h"

namespace {

// Error callback that drops every message, so parser complaints do not flood the fuzzer's output.
void Quiet(const char*) {}

// Runs once: server, options, authentication and session tables are initialised before the user
// list is parsed and sessions are created from it.
bool Setup()
{
    tarvi_server_initialize();
    tarvi_global_options.error_cb = Quiet;
    tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
    tarvi_auth_initialize();
    tarvi_engine_session_initialize();
    // operator:tarVI:secret
    static const char cfg[] = "tarVI\r\noperator;4b08cf434796caaeb75cf593978a7b31;Right0;Right7\n";
    // Loads one user, operator, in realm tarVI with rights Right0 and Right7.
    tarvi_parse_n_get_access_rights_from_buffer(cfg, sizeof cfg - 1);
    tarvi_server_set_auth_callbacks(tarvi_authentication_access_cb, tarvi_authentication_digest_cb, nullptr, nullptr);
    // Two live sessions under different keys; the session-header case later checks that the table
    // still holds exactly two.
    for (const char* key : {"key-one", "key-two"}) {
        TarviSession* s = nullptr;
        int error = 0;
        tarvi_engine_session_create(0, nullptr, key, 0, "tarVI", "operator", "secret", 0, &s, &error);
    }
    return true;
}

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A function-local static runs Setup on the first input only.
    static const bool ready = Setup();
    (void)ready;
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    // The first byte modulo 4 picks the parser: 0 Digest, 1 Basic, 2 session header, 3 remote
    // Digest challenge; a first byte of 0x06 gives 2.
    switch (data[0] % 4) {
    case 0:
    case 1: {
        tarvi_global_options.auth_method = data[0] % 4 == 0 ? TARVI_AUTH_DIGEST : TARVI_AUTH_BASIC;
        // Each buffer is one byte longer than 64, and that last byte must still be zero
        // afterwards.
        char realm[65] = {}, user[65] = {}, stale[16] = {};
        uint8_t ha1[65] = {};
        int error = -1;
        const int r = tarvi_auth_verify_auth_header(nullptr, text.c_str(), "GET", "/index.htm", realm, user, ha1, &error,
                                                    stale);
        // Success must come with no error code, and failure with one.
        Check((r == 0) == (error == 0));
        Check(error == 0 || error == 401 || error == 403 || error == 405 || error == 406);
        Check(realm[64] == 0 && user[64] == 0);
        break;
    }
    case 2: {
        TarviSession* s = nullptr;
        uint32_t index = 0;
        int server = 0;
        TarviRemoteSession* remote = nullptr;
        const int r = tarvi_engine_session_verify_header(text.c_str(), text.size(), &s, &index, &server, &remote);
        Check((r == 0) == (s != nullptr));
        Check(r == 0 || r == 403 || r == 451 || r == 453 || r == 462 || r == 601);
        // Verifying a header must neither add nor drop a session.
        Check(tarvi_session_table.count == 2);
        break;
    }
    default: {
        TarviDigestParam p[TARVI_DP_COUNT];
        // Every parameter marked present must point inside the text it was split from.
        if (tarvi_auth_split_digest_params(text.c_str(), text.size(), p) == 0)
            for (const TarviDigestParam& q : p)
                Check(!q.present || (q.value >= text.c_str() && q.value + q.length <= text.c_str() + text.size()));
        int error = 0;
        TarviRemoteChallenge* c = nullptr;
        tarvi_auth_parse_digest_header("peer", text.c_str(), &c, &error);
        Check(error == 0 || error == 407 || error == 615 || error == 616 || error == 900);
        break;
    }
    }
    return 0;
}
