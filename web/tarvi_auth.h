// Web HMI server: the authentication engine. Every request passes its access check: HTTP Basic
// (only over TLS unless allowed) or Digest against the password digests the host keeps, issued
// nonces with the highest count seen, and the records that tie a session key to its user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/tarvi_callbacks.h"

struct TarviConnection;
struct TarviBuffer;

// The user who logged in with a session key. Only the password digest is kept: verification
// needs nothing more, and a clear password must not outlive the request that carried it.
struct TarviAuthRecord {
    char* realm;
    char* user;
    uint64_t last_use;
    uint8_t key_digest[16];
    uint8_t ha1[16];
};

// A Digest challenge received from a remote server (forwarding).
struct TarviRemoteChallenge {
    uint8_t key_digest[16];
    uint64_t time;
    uint32_t reserved[2];
    uint32_t qop;
    char* realm;
    char* nonce;
    char* opaque;
    uint32_t nonce_count;
};

// HTTP Basic over plain HTTP sends passwords readable to anyone on the path; it is refused unless
// this is set (the "BasicOverHttp" key of the global configuration).
extern uint8_t tarvi_basic_over_http;

// What a request authenticated as: the HA1 (16 bytes) stands where a password would.
struct TarviAuthResult {
    char user[65];
    char realm[65];
    uint8_t ha1[65];
    int authenticated;
};

int tarvi_auth_initialize();
void tarvi_auth_free();
void tarvi_auth_clear();
int tarvi_auth_expire_auth_data(uint64_t now, uint64_t lifetime);

// Writes a fresh nonce (32 characters and a NUL) and keeps it as issued.
void tarvi_auth_new_nonce(char out[33]);

int tarvi_auth_verify_access(TarviConnection* c, const char* authorization, const char* method, const char* path,
                             void* tls, TarviAuthResult* result, TarviBuffer** reply);
int tarvi_auth_verify_auth_header(TarviConnection* c, const char* value, const char* method, const char* path,
                                  char* realm, char* user, uint8_t* ha1, int* error, char* stale);
int tarvi_auth_verify_spnego_auth_header(TarviConnection* c, const char* value, int* error);

TarviAuthRecord* tarvi_auth_insert_auth_data(const char* key, const char* user, const char* realm);
TarviAuthRecord* tarvi_auth_find_auth_data(const char* key);
int tarvi_auth_remove_auth_data(const char* key);
TarviAuthRecord* tarvi_auth_find_auth_data_digest(const uint8_t digest[16]);
int tarvi_auth_fill_authdata(int ha1_given, const char* realm, const char* user, const void* password_or_ha1,
                             TarviAuthRecord* record);
void tarvi_auth_data_clear(TarviAuthRecord* record);
void tarvi_auth_valid_nonce_clear(TarviRemoteChallenge* challenge);
uint32_t tarvi_auth_record_count();

TarviRemoteChallenge* tarvi_auth_insert_nonce_data(const char* identity, size_t length);
TarviRemoteChallenge* tarvi_auth_find_nonce_data(const char* identity, size_t length);
int tarvi_auth_parse_digest_header(const char* identity, const char* value, TarviRemoteChallenge** out, int* error);
int tarvi_auth_generate_auth_header(const char* identity, int digest, const char* method, const char* uri,
                                    const TarviAuthRecord* own, char out[512], int* error);

// Parameters of an HTTP Digest header line ("name=value" pairs, values quoted or not), each a
// pointer into the line and a length; a name met twice or a quoted value cut by a line end makes
// the whole line malformed (-1).
struct TarviDigestParam {
    const char* value;
    size_t length;
    int present;
};
enum TarviDigestField {
    TARVI_DP_USERNAME, TARVI_DP_REALM, TARVI_DP_NONCE, TARVI_DP_URI, TARVI_DP_RESPONSE, TARVI_DP_CNONCE, TARVI_DP_NC,
    TARVI_DP_QOP, TARVI_DP_ALGORITHM, TARVI_DP_OPAQUE, TARVI_DP_COUNT
};
int tarvi_auth_split_digest_params(const char* line, size_t length, TarviDigestParam out[TARVI_DP_COUNT]);
