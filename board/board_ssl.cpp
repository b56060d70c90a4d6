/*
 * Loads the TLS library by name at run time and fills one table of function pointers from it, once
 * per process, whichever thread asks first. Board_SslLoad runs Load under a once flag and keeps
 * its result, so a missing library or function is answered on every later call without a new
 * attempt. Board_SslExpectPeer uses the table's verification-parameter functions to tie the peer
 * check to an address or a host name.
 */
#include "board/board_ssl.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <mutex>

#include "board/board.h"

namespace {

BoardSsl g_api {};
// What Board_SslLoad answers; it keeps the first result, since the once flag never runs Load
// again.
int g_result = BOARD_SSL_NO_LIBRARY;
std::once_flag g_once;  // the web thread and the main loop may both be first

int Load()
{
    // The failure's text from dlerror is recorded through Board_Record, and the table stays all
    // null.
    void* lib = dlopen("libssl.so", RTLD_LAZY);
    if (!lib) {
        Board_Record("module: %s", dlerror());
        return BOARD_SSL_NO_LIBRARY;
    }
    BoardSsl api {};
    api.lib = lib;
    // Each name is resolved into its table slot in order; the first one missing closes the library
    // and fails the whole load, so a partly filled table is never published.
    struct {
        const char* name;
        void** slot;
    } const names[] = {
        {"SSL_free", reinterpret_cast<void**>(&api.SSL_free)},
        {"SSL_accept", reinterpret_cast<void**>(&api.SSL_accept)},
        {"SSL_connect", reinterpret_cast<void**>(&api.SSL_connect)},
        {"SSL_read", reinterpret_cast<void**>(&api.SSL_read)},
        {"SSL_write", reinterpret_cast<void**>(&api.SSL_write)},
        {"SSL_get_error", reinterpret_cast<void**>(&api.SSL_get_error)},
        {"SSL_set_fd", reinterpret_cast<void**>(&api.SSL_set_fd)},
        {"SSL_new", reinterpret_cast<void**>(&api.SSL_new)},
        {"SSL_CTX_new", reinterpret_cast<void**>(&api.SSL_CTX_new)},
        {"TLS_server_method", reinterpret_cast<void**>(&api.TLS_server_method)},
        {"TLS_client_method", reinterpret_cast<void**>(&api.TLS_client_method)},
        {"OPENSSL_init_ssl", reinterpret_cast<void**>(&api.OPENSSL_init_ssl)},
        {"SSL_CTX_use_PrivateKey_file", reinterpret_cast<void**>(&api.SSL_CTX_use_PrivateKey_file)},
        {"SSL_CTX_use_certificate_file", reinterpret_cast<void**>(&api.SSL_CTX_use_certificate_file)},
        {"SSL_CTX_set_default_passwd_cb", reinterpret_cast<void**>(&api.SSL_CTX_set_default_passwd_cb)},
        {"SSL_pending", reinterpret_cast<void**>(&api.SSL_pending)},
        {"SSL_CTX_free", reinterpret_cast<void**>(&api.SSL_CTX_free)},
        {"SSL_set_connect_state", reinterpret_cast<void**>(&api.SSL_set_connect_state)},
        {"SSL_set_accept_state", reinterpret_cast<void**>(&api.SSL_set_accept_state)},
        {"SSL_shutdown", reinterpret_cast<void**>(&api.SSL_shutdown)},
        {"SSL_CTX_ctrl", reinterpret_cast<void**>(&api.SSL_CTX_ctrl)},
        {"SSL_ctrl", reinterpret_cast<void**>(&api.SSL_ctrl)},
        {"SSL_CTX_set_verify", reinterpret_cast<void**>(&api.SSL_CTX_set_verify)},
        {"SSL_CTX_load_verify_locations", reinterpret_cast<void**>(&api.SSL_CTX_load_verify_locations)},
        {"SSL_CTX_set_default_verify_paths", reinterpret_cast<void**>(&api.SSL_CTX_set_default_verify_paths)},
        {"SSL_get0_param", reinterpret_cast<void**>(&api.SSL_get0_param)},
        {"SSL_CTX_get0_param", reinterpret_cast<void**>(&api.SSL_CTX_get0_param)},
        {"SSL_CTX_use_certificate_chain_file", reinterpret_cast<void**>(&api.SSL_CTX_use_certificate_chain_file)},
        {"SSL_CTX_set_default_passwd_cb_userdata",
         reinterpret_cast<void**>(&api.SSL_CTX_set_default_passwd_cb_userdata)},
        {"SSL_CTX_check_private_key", reinterpret_cast<void**>(&api.SSL_CTX_check_private_key)},
        {"SSL_CTX_set_info_callback", reinterpret_cast<void**>(&api.SSL_CTX_set_info_callback)},
        {"SSL_get_SSL_CTX", reinterpret_cast<void**>(&api.SSL_get_SSL_CTX)},
        {"SSL_CTX_set_ex_data", reinterpret_cast<void**>(&api.SSL_CTX_set_ex_data)},
        {"SSL_CTX_get_ex_data", reinterpret_cast<void**>(&api.SSL_CTX_get_ex_data)},
        {"X509_VERIFY_PARAM_set1_ip_asc", reinterpret_cast<void**>(&api.X509_VERIFY_PARAM_set1_ip_asc)},
        {"X509_VERIFY_PARAM_set1_host", reinterpret_cast<void**>(&api.X509_VERIFY_PARAM_set1_host)},
        {"X509_VERIFY_PARAM_set_hostflags", reinterpret_cast<void**>(&api.X509_VERIFY_PARAM_set_hostflags)},
    };
    for (const auto& n : names)
        if (!(*n.slot = dlsym(lib, n.name))) {
            Board_Record("module: libssl.so lacks %s", n.name);
            dlclose(lib);
            return BOARD_SSL_NO_FUNCTION;
        }
    // The error-queue functions are optional: a missing one stays null instead of failing the
    // load.
    api.ERR_peek_error = reinterpret_cast<unsigned long (*)()>(dlsym(lib, "ERR_peek_error"));
    api.ERR_clear_error = reinterpret_cast<void (*)()>(dlsym(lib, "ERR_clear_error"));
    // The library is initialised before the table becomes visible; filling a local copy means
    // g_api changes only on success.
    api.OPENSSL_init_ssl(0, nullptr);
    g_api = api;
    return BOARD_SSL_OK;
}

}  // namespace

int Board_SslLoad(const BoardSsl** api)
{
    // std::call_once makes a second caller wait until the first call's Load has finished, so both
    // see the same result.
    std::call_once(g_once, [] { g_result = Load(); });
    if (api)
        *api = g_result == BOARD_SSL_OK ? &g_api : nullptr;
    return g_result;
}

int Board_SslExpectPeer(const BoardSsl* api, void* param, const char* name)
{
    // A missing table, parameter set or name, or an empty name, answers 0 without touching
    // anything.
    if (!api || !param || !name || !name[0])
        return 0;
    in_addr a {};
    // Only a dotted IPv4 form that inet_pton accepts is matched as an address; anything else, an
    // IPv6 literal included, is taken as a host name.
    if (inet_pton(AF_INET, name, &a) == 1)
        return api->X509_VERIFY_PARAM_set1_ip_asc(param, name) == 1;
    // "*.plant.test" may stand for "broker.plant.test", never "b*.plant.test" for it.
    constexpr unsigned kNoPartialWildcards = 0x4;
    api->X509_VERIFY_PARAM_set_hostflags(param, kNoPartialWildcards);
    // A length of 0 tells OpenSSL that the name ends at its NUL; the answer is 1 only when the
    // library accepted it.
    return api->X509_VERIFY_PARAM_set1_host(param, name, 0) == 1;
}
