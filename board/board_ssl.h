// The TLS library, loaded at run time as "libssl.so": one table of the functions the web HMI
// server and the e-mail client use, resolved once by name and shared by both.
#pragma once

#include <cstddef>
#include <cstdint>

struct BoardSsl {
    void* lib;
    void (*SSL_free)(void*);
    int (*SSL_accept)(void*);
    int (*SSL_connect)(void*);
    int (*SSL_read)(void*, void*, int);
    int (*SSL_write)(void*, const void*, int);
    int (*SSL_get_error)(const void*, int);
    int (*SSL_set_fd)(void*, int);
    void* (*SSL_new)(void*);
    void* (*SSL_CTX_new)(const void*);
    const void* (*TLS_server_method)();
    const void* (*TLS_client_method)();
    int (*OPENSSL_init_ssl)(uint64_t, const void*);
    int (*SSL_CTX_use_PrivateKey_file)(void*, const char*, int);
    int (*SSL_CTX_use_certificate_file)(void*, const char*, int);
    void (*SSL_CTX_set_default_passwd_cb)(void*, int (*)(char*, int, int, void*));
    int (*SSL_pending)(const void*);
    void (*SSL_CTX_free)(void*);
    void (*SSL_set_connect_state)(void*);
    void (*SSL_set_accept_state)(void*);
    int (*SSL_shutdown)(void*);
    long (*SSL_CTX_ctrl)(void*, int, long, void*);
    long (*SSL_ctrl)(void*, int, long, void*);
    void (*SSL_CTX_set_verify)(void*, int, void*);
    int (*SSL_CTX_load_verify_locations)(void*, const char*, const char*);
    int (*SSL_CTX_set_default_verify_paths)(void*);
    void* (*SSL_get0_param)(void*);
    // A client context of the program's own for a library that takes one (the MQTT client).
    void* (*SSL_CTX_get0_param)(void*);
    int (*SSL_CTX_use_certificate_chain_file)(void*, const char*);
    void (*SSL_CTX_set_default_passwd_cb_userdata)(void*, void*);
    int (*SSL_CTX_check_private_key)(const void*);
    void (*SSL_CTX_set_info_callback)(void*, void (*)(const void*, int, int));
    void* (*SSL_get_SSL_CTX)(const void*);
    int (*SSL_CTX_set_ex_data)(void*, int, void*);
    void* (*SSL_CTX_get_ex_data)(const void*, int);
    // From libcrypto, which libssl brings.
    int (*X509_VERIFY_PARAM_set1_ip_asc)(void*, const char*);
    int (*X509_VERIFY_PARAM_set1_host)(void*, const char*, size_t);
    void (*X509_VERIFY_PARAM_set_hostflags)(void*, unsigned);
    // Of the library's error queue, when there (null otherwise): OpenSSL 3 reports a peer's close
    // without a close notice as an error, which only the queue tells apart from a real one; and a
    // queue left filled misleads the next call.
    unsigned long (*ERR_peek_error)();
    void (*ERR_clear_error)();
};

constexpr int SSL_ERROR_NONE_ = 0, SSL_ERROR_WANT_READ_ = 2, SSL_ERROR_WANT_WRITE_ = 3, SSL_ERROR_SYSCALL_ = 5,
              SSL_ERROR_ZERO_RETURN_ = 6;
constexpr int SSL_FILETYPE_PEM_ = 1;
constexpr int SSL_VERIFY_PEER_ = 1;
constexpr int SSL_CB_HANDSHAKE_START_ = 0x10;
constexpr int SSL_CTRL_SET_MIN_PROTO_VERSION_ = 123, SSL_CTRL_SET_MAX_PROTO_VERSION_ = 124,
              SSL_CTRL_SET_TLSEXT_HOSTNAME_ = 55;
constexpr long TLS1_VERSION_ = 0x0301, TLS1_1_VERSION_ = 0x0302, TLS1_2_VERSION_ = 0x0303, TLSEXT_NAMETYPE_host_name_ = 0;

// Results of Board_SslLoad.
constexpr int BOARD_SSL_OK = 0, BOARD_SSL_NO_LIBRARY = -1, BOARD_SSL_NO_FUNCTION = -2;

// Loads the library and resolves every function of the table on the first call (later calls
// answer from that first result); OPENSSL_init_ssl runs once. On success *api points at the
// table.
int Board_SslLoad(const BoardSsl** api);

// Has the verification parameters `param` (of a context or a connection) accept only a peer
// certificate that names `name`: an IPv4 address in dotted form as an address, anything else as
// a host name (no partial wildcards). 1 on success.
int Board_SslExpectPeer(const BoardSsl* api, void* param, const char* name);
