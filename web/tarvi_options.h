// Web HMI server: the options record every component of the server reads, and its setters.
#pragma once

#include <cstdint>

struct TarviRsaKey;

// Row of the MIME table: extension (without ".") and type.
struct TarviMimeType {
    const char* extension;
    const char* type;
};

enum TarviServerKind : int32_t { TARVI_KIND_BASIC = 0, TARVI_KIND_ADVANCED = 1, TARVI_KIND_SCADA = 2, TARVI_KIND_MULTIPOINT = 3 };
enum TarviAuthMethod : int32_t {
    TARVI_AUTH_NONE = 0, TARVI_AUTH_BASIC = 1, TARVI_AUTH_DIGEST = 2, TARVI_AUTH_NEGOTIATE = 3, TARVI_AUTH_NTLM = 4,
    TARVI_AUTH_FORM = 5
};

struct TarviPart {
    uint8_t* data;
    uint32_t length;
};

// The single record of server options, held in tarvi_global_options; each string field has a set_
// function below that fills it, and the `_length` fields hold the byte count of the pointer field
// just before them.
struct tarvi_options {
    char* server_name;
    uint32_t server_name_length;
    char* method_prefix;
    uint32_t method_prefix_length;
    char* http_address;
    int32_t http_port;
    char* https_address;
    int32_t https_port;
    char* certificate_file;
    char* key_pass_phrase;
    char* web_root;
    char* index_files;
    // Row count is in mime_count; tarvi_options_mimetype looks up a path's extension here.
    TarviMimeType* mime_table;
    uint32_t mime_count;
    // Holds a TarviServerKind value; tarvi_server_main sets TARVI_KIND_SCADA after the other
    // options and before tarvi_server_prepare.
    int32_t server_kind;
    // Holds a TarviAuthMethod value; the web thread passes 1 (Basic) when the card's
    // Authentication line contains "Basic", otherwise 2 (Digest).
    int32_t auth_method;
    char* realm;
    uint8_t* public_modulus;
    uint32_t public_modulus_length;
    uint8_t* public_exponent;
    uint32_t public_exponent_length;
    uint8_t* public_block;
    TarviPart private_parts[6];  // d, p, q, dP, dQ, qInv
    uint8_t* private_block;
    TarviRsaKey* rsa_key;
    int32_t tcp_nodelay;
    uint32_t max_timeout;
    uint32_t max_request_size;
    uint32_t max_answer_size;
    // tarvi_log formats its text into at most 511 characters and passes it here.
    void (*error_cb)(const char* text);
    // The web thread's tarvi_idle_cb skips a call whose `now` equals the previous one, so
    // variables update at most once per clock value.
    void (*idle_cb)(uint64_t now);
    const char* vendor_text;
    const char* server_header;
    uint32_t longpoll_support;
    uint32_t max_sessions;
    uint32_t max_frames_per_session;
    uint32_t max_subscribed_items;
    uint32_t publish_queue_length;
    uint32_t max_auth_clients;
};

extern tarvi_options tarvi_global_options;
extern const TarviMimeType tarvi_builtin_mimetypes[10];

int tarvi_options_initialize();
int tarvi_options_free();
void tarvi_options_set_server_name(const char* name);
void tarvi_options_set_tarvi_prefix(const char* prefix);
void tarvi_options_set_http_options(const char* address, int port);
void tarvi_options_set_https_options(const char* address, int port, const char* certificate, const char* pass_phrase);
// index_files is a ";"-separated list, as in "index.htm;index.html".
void tarvi_options_set_web_root(const char* root, const char* index_files);
void tarvi_options_set_auth_options(int method, const char* realm);
// The web thread calls this with 1024 bits and exponent 65537, outside its register turn.
int tarvi_options_generate_temporary_rsa(int bits, uint32_t exponent);
int tarvi_options_set_public_encryption_options(const uint8_t* modulus, uint32_t modulus_length,
                                                const uint8_t* exponent, uint32_t exponent_length);
// parts follow the private_parts order: d, p, q, dP, dQ, qInv.
int tarvi_options_set_private_encryption_options(const TarviPart parts[6]);
int tarvi_options_set_rsa_from_buffer(const uint8_t* bytes, uint32_t size);
int tarvi_options_set_rsa_from_file(const char* path);
int tarvi_options_set_mimetypes_from_file(const char* path);
void tarvi_options_stderr_error_cb(const char* text);

// The MIME type of a file path by its extension; "application/octet-stream" when unknown.
const char* tarvi_options_mimetype(const char* path);

// A fault text of the server, formatted, to the error-logging callback (at most 511 characters).
void tarvi_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
