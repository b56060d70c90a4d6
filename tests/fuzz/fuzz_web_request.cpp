// HTTP requests of the web HMI server: bytes from a peer, cut into receives where the input says,
// through request assembly, GET/HEAD against a small web root, POST routing with its form body,
// the access check with Digest logins and the session header, and the helpers that read header
// texts. Every reply must be whole and every buffer returned.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_user_rights.h"
#include "web/tarvi_util.h"

namespace {

void Quiet(const char*) {}

std::string Root()
{
    const char* base = std::getenv("PLC_ROOT");
    const std::filesystem::path root = std::filesystem::path(base ? base : "/tmp") / "fuzz-wwwroot";
    std::filesystem::create_directories(root / "sub");
    std::ofstream(root / "index.html") << "<html></html>";
    std::ofstream(root / "sub" / "index.htm") << "sub";
    std::ofstream(root / "a.js", std::ios::binary) << std::string("\x1f\x8b\x08zz", 5);
    return root.string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string root = Root();
    tarvi_server_initialize();
    tarvi_global_options.error_cb = Quiet;
    tarvi_options_set_web_root(root.c_str(), "index.htm;index.html");
    tarvi_global_options.server_kind = TARVI_KIND_SCADA;
    tarvi_global_options.max_request_size = 4096;  // small limits reach the refusals quickly
    // The first byte's top bit asks for logins: Digest against one user, and the session table.
    const bool login = size && (data[0] & 0x80);
    if (login) {
        static const char cfg[] = "tarVI\r\noperator;4b08cf434796caaeb75cf593978a7b31;Right0;Right7\n";
        tarvi_parse_n_get_access_rights_from_buffer(cfg, sizeof cfg - 1);
        tarvi_options_set_auth_options(TARVI_AUTH_DIGEST, "tarVI");
        tarvi_server_set_auth_callbacks(tarvi_authentication_access_cb, tarvi_authentication_digest_cb, nullptr, nullptr);
        tarvi_auth_initialize();
        tarvi_engine_session_initialize();
    } else {
        tarvi_server_set_auth_callbacks(nullptr, nullptr, nullptr, nullptr);
    }

    TarviConnection c;
    tarvi_connection_info_reset(&c);
    TarviBuffer* partial = nullptr;
    // The first byte picks the size of the receives.
    const size_t piece = size ? (data[0] % 64) + 1 : 1;
    size_t at = size ? 1 : 0;
    bool done = false;
    while (!done) {
        const size_t n = at >= size ? 0 : (size - at < piece ? size - at : piece);
        TarviBuffer* r = tarvi_buffer_get(TARVI_BUF_DATA, 4096, 4096, 0);
        tarvi_buffer_put_data(r, data + at, static_cast<uint32_t>(n));
        at += n;
        TarviBuffer* reply = nullptr;
        // No bytes: the peer closed, as the dispatcher tells the engine.
        const int result = tarvi_engine_handle_data(&c, &partial, r, &reply);
        tarvi_buffer_return(r);
        if (reply) {
            uint8_t scratch[512];
            const uint8_t* p;
            for (long k; (k = tarvi_buffer_get_data(reply, &p, scratch, sizeof scratch, nullptr, 0)) > 0;)
                tarvi_buffer_get_advance(reply, static_cast<uint32_t>(k));
            tarvi_buffer_return(reply);
            done = true;
        }
        if (result < 0 || n == 0)
            done = true;
    }
    tarvi_buffer_return(partial);

    // The text helpers on the same bytes.
    const std::string text(reinterpret_cast<const char*>(data), size);
    tarvi_util_parse_http_time(text.c_str());
    char out[256];
    tarvi_util_url_decode(text.data(), size, out, sizeof out, 1, 1);
    tarvi_util_url_compare(text.c_str(), "/tarVI/?read", 1);
    uint8_t bytes[128];
    size_t count = sizeof bytes;
    tarvi_base64_decode(text.data(), size, bytes, &count);
    tarvi_util_hex_decode(text.c_str(), -1, bytes, sizeof bytes, &count);
    tarvi_options_set_rsa_from_buffer(data, static_cast<uint32_t>(size));
    tarvi_server_free();
    tarvi_acccess_rights_clear();
    return 0;
}
