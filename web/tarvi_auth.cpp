/*
 * Checks HTTP Basic and Digest credentials on incoming requests, keeps the session records that
 * tie a key to a user's HA1, and answers Digest challenges from remote servers.
 * tarvi_auth_initialize draws the digest secret and allocates the record and challenge tables.
 * tarvi_auth_verify_access then sends each request through header verification and the host's
 * access_check callback, and either lets it pass or builds the reply. Issued nonces are not
 * stored: each one carries its issue time, a counter and a tag made with the secret. Only nonces
 * answered with the right response enter the fixed answered table, and that table is what rejects
 * replays. The record and challenge tables stay sorted by the MD5 of their key, so lookups bisect
 * and inserts and removals shift entries to keep that order.
 */
#include "web/tarvi_auth.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <strings.h>

#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

uint8_t tarvi_basic_over_http = 0;

namespace {

// Upper bound on how far the Authorization value is scanned for its CRLF.
constexpr size_t kValueLimit = 66560;
// Upper bound on how far a remote challenge line is scanned for its CRLF.
constexpr size_t kChallengeLimit = 1024;
// Fixed capacity of the remote challenge table allocated at initialization.
constexpr uint32_t kChallenges = 8;
// Nonces carry their issue time and the tag that proves them ours, so a challenge leaves nothing
// behind and a flood of challenges moves nothing out. Only a nonce answered with the right
// response is remembered, with the highest count seen, until its life is over: a replay shows up
// there. The table holds as many as its users answer within a nonce's life.
constexpr uint32_t kAnswered = 256;
constexpr uint32_t kNonceLife = 60;  // half seconds

// One nonce answered correctly: issued and counter identify it, and used marks the slot taken.
// highest_count is the largest nc accepted for it so far.
struct AnsweredNonce {
    uint32_t issued;  // half-second time in the nonce
    uint16_t counter;
    uint8_t used;
    uint32_t highest_count;
};

// records holds count entries of room, and challenges holds challenge_count entries of
// kChallenges; both are kept sorted by key_digest for Search. answered is scanned linearly.
struct AuthTables {
    TarviAuthRecord* records;
    uint32_t count;
    uint32_t room;
    TarviRemoteChallenge* challenges;
    uint32_t challenge_count;
    AnsweredNonce answered[kAnswered];
    // With the table full of live nonces the one issued first leaves; any nonce issued up to then
    // that the table does not hold may be one that left, so it counts as stale.
    uint32_t forgotten_up_to;
    bool forgotten;
};
AuthTables g_auth;

// The caller's out must hold at least 2 * n characters; callers pass 33 bytes for a 16-byte
// digest.
std::string_view Hex(const uint8_t* bytes, size_t n, char* out)
{
    tarvi_util_hex_encode(bytes, n, out);
    return {out, 2 * n};
}

// Wipes only up to the first NUL before freeing. The pointer is reset, so calling it again on the
// same field does nothing.
void FreeText(char*& p)
{
    if (p) {
        explicit_bzero(p, std::strlen(p));
        std::free(p);
    }
    p = nullptr;
}

uint64_t Now() { return tarvi_sys_get_current_monotonous_time(); }

// Bisection over 16-byte sort keys; the entry or, through *at, the insertion index.
template <typename T>
T* Search(T* table, uint32_t count, const uint8_t digest[16], uint32_t* at)
{
    // Example with keys A < C < E and a search for D: mid=1 (C) gives lo=2, then mid=2 (E) gives
    // hi=2. The result is nullptr with *at=2, so an insert goes before E.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const int c = std::memcmp(digest, table[mid].key_digest, 16);
        if (c == 0) {
            if (at)
                *at = mid;
            return &table[mid];
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    if (at)
        *at = lo;
    return nullptr;
}

// Hashing the key gives every key, whatever its length, a 16-byte sort key for Search.
void KeyDigest(const char* key, size_t n, uint8_t out[16]) { tarvi_md5_parts({std::string_view(key, n)}, out); }

// The tag of a nonce's first 12 characters: 20 lowercase hexadecimal characters.
void NonceTag(const char* prefix, char out[20])
{
    // MD5 over the 12-character time and counter prefix followed by the secret. Only the first 10
    // digest bytes are kept, as 20 hex characters, so a nonce can be checked later without being
    // stored. A new secret drawn by tarvi_auth_initialize makes every earlier nonce fail the
    // check.
    TarviMd5Context m;
    uint8_t d[16];
    tarvi_md5_init(&m);
    tarvi_md5_process(&m, reinterpret_cast<const uint8_t*>(prefix), 12);
    tarvi_md5_process(&m, tarvi_global_context.digest_secret, sizeof tarvi_global_context.digest_secret);
    tarvi_md5_done(&m, d);
    char hex[33];
    tarvi_util_hex_encode(d, 10, hex);
    std::memcpy(out, hex, 20);
}

bool EqualsConstTime(const uint8_t* a, const uint8_t* b, size_t n)
{
    // ORs together every byte difference, so the loop runs over all n bytes no matter where the
    // first mismatch lies.
    uint8_t d = 0;
    for (size_t i = 0; i < n; ++i)
        d |= a[i] ^ b[i];
    return d == 0;
}

void Copy(char* out, size_t room, const char* text, size_t n)
{
    // room must be at least 1. Text longer than room - 1 is cut, and the result is always
    // NUL-terminated.
    if (n >= room)
        n = room - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
}

int VerifyBasic(const char* rest, size_t n, char* realm, char* user, uint8_t* ha1, int* error)
{
    // With Digest as the configured method, Basic is refused before any decoding takes place.
    if (tarvi_global_options.auth_method == TARVI_AUTH_DIGEST)
        return *error = 406, -1;
    while (n && *rest == ' ') {
        ++rest;
        --n;
    }
    // Decoding is capped at 129 bytes so that decoded[room] still has space for the terminator in
    // the 130-byte buffer.
    uint8_t decoded[130];
    size_t room = 129;
    if (tarvi_base64_decode(rest, n, decoded, &room) != 0)
        return *error = 406, -1;
    decoded[room] = 0;
    char password[64] = {};
    const uint8_t* colon = static_cast<const uint8_t*>(std::memchr(decoded, ':', room));
    // user is written only when a colon occurs within the first 64 bytes. The password is copied
    // only if it is at most 63 bytes; otherwise it stays empty.
    if (colon && colon - decoded < 64) {
        const size_t ul = static_cast<size_t>(colon - decoded);
        const size_t pl = room - ul - 1;
        Copy(user, 64, reinterpret_cast<const char*>(decoded), ul);
        if (pl <= 63)
            Copy(password, sizeof password, reinterpret_cast<const char*>(colon + 1), pl);
    }
    explicit_bzero(decoded, sizeof decoded);
    const char* r = tarvi_global_options.realm ? tarvi_global_options.realm : "";
    Copy(realm, 65, r, std::strlen(r));
    char stored[33] = {};
    int e = 0;
    int result = 0;
    // The callback receives the clear password and fills stored with a hex digest. Anything that
    // does not decode to exactly 16 bytes is rejected.
    if (tarvi_callbacks().password_digest(realm, user, password, stored, &e) < 0) {
        *error = e;
        result = -1;
    } else {
        stored[32] = 0;
        uint8_t want[16];
        size_t got = 0;
        if (tarvi_util_hex_decode(stored, static_cast<long>(std::strlen(stored)), want, sizeof want, &got) != 0 ||
            got != 16) {
            *error = 403;
            result = -1;
        } else {
            // HA1 = MD5(user:realm:password). It is compared with the stored digest and left in
            // ha1 only on a match; on a mismatch ha1 is zeroed.
            tarvi_md5_parts({user, ":", realm, ":", password}, ha1);
            if (!EqualsConstTime(ha1, want, 16)) {
                std::memset(ha1, 0, 16);
                *error = 405;
                result = -1;
            } else {
                *error = 0;
            }
        }
    }
    explicit_bzero(password, sizeof password);
    return result;
}

// True when `count` is the highest yet for the nonce issued at `issued` with `counter`, which is
// then remembered; false for a replay, or for a nonce that may have left the table.
bool TakeCount(uint32_t issued, uint16_t counter, uint32_t count, uint32_t now)
{
    // One pass finds the matching live entry, the first dead or unused slot, and the live entry
    // issued earliest (the one evicted if no slot is free).
    AnsweredNonce* free_entry = nullptr;
    AnsweredNonce* first = nullptr;
    for (AnsweredNonce& e : g_auth.answered) {
        // An entry stays live until kNonceLife after its issue time, the same limit VerifyDigest
        // uses for staleness.
        const bool live = e.used && now <= e.issued + kNonceLife;
        if (live && e.issued == issued && e.counter == counter) {
            if (count <= e.highest_count)
                return false;
            e.highest_count = count;
            return true;
        }
        if (!live && !free_entry)
            free_entry = &e;
        else if (live && (!first || e.issued < first->issued))
            first = &e;
    }
    // A count of 0 is never accepted. For a nonce not in the table, any issue time at or before
    // forgotten_up_to may belong to an evicted entry, so it is refused rather than risk a replay.
    if (count == 0 || (g_auth.forgotten && issued <= g_auth.forgotten_up_to))
        return false;
    if (!free_entry) {
        // forgotten_up_to only moves forward. Example: after evicting a nonce issued at 100 and
        // then one issued at 90, the mark stays at 100.
        g_auth.forgotten_up_to = g_auth.forgotten ? std::max(g_auth.forgotten_up_to, first->issued) : first->issued;
        g_auth.forgotten = true;
        free_entry = first;
    }
    *free_entry = {issued, counter, 1, count};
    return true;
}

int VerifyDigest(const char* rest, size_t n, const char* method, const char* path, char* realm, char* user,
                 uint8_t* ha1, int* error, char* stale)
{
    TarviDigestParam p[TARVI_DP_COUNT];
    // The Digest parameters are pointers into the header line itself; nothing is copied until the
    // checks below pass.
    if (tarvi_auth_split_digest_params(rest, n, p) != 0)
        return *error = 406, -1;
    // Every part the response covers must be there: without uri, nc or cnonce a captured header
    // could be sent again for any page, or its count could not be followed.
    if (!p[TARVI_DP_USERNAME].present || p[TARVI_DP_USERNAME].length > 64 || !p[TARVI_DP_REALM].present ||
        p[TARVI_DP_REALM].length > 64 || !p[TARVI_DP_URI].present || !p[TARVI_DP_CNONCE].present ||
        !p[TARVI_DP_NC].present)
        return *error = 406, -1;
    const TarviDigestParam& uri = p[TARVI_DP_URI];
    char* uri_text = tarvi_util_dup(uri.value, uri.length);
    if (!uri_text)
        return *error = 406, -1;
    // The uri parameter must match the request path, so a response signed for one page is refused
    // on another.
    const bool uri_ok = tarvi_util_url_compare(uri_text, path, 1) == 0;
    std::free(uri_text);
    if (!uri_ok)
        return *error = 406, -1;
    // The count: one to eight hexadecimal digits.
    const TarviDigestParam& nc = p[TARVI_DP_NC];
    uint32_t count = 0;
    if (nc.length == 0 || nc.length > 8)
        return *error = 406, -1;
    // nc is read as up to eight hex digits in either case. Example: "0000001f" gives 31, and "1g"
    // is refused.
    for (size_t i = 0; i < nc.length; ++i) {
        const char ch = nc.value[i];
        const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                      : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0)
            return *error = 406, -1;
        count = count << 4 | static_cast<uint32_t>(v);
    }
    Copy(user, 65, p[TARVI_DP_USERNAME].value, p[TARVI_DP_USERNAME].length);
    Copy(realm, 65, p[TARVI_DP_REALM].value, p[TARVI_DP_REALM].length);

    const TarviDigestParam& nonce = p[TARVI_DP_NONCE];
    uint8_t tb[4];
    size_t got = 0;
    char tag[20];
    // The nonce must have the 32-character shape produced by tarvi_auth_new_nonce, and its first 8
    // characters must decode to 4 bytes.
    if (!nonce.present || nonce.length != 32 || tarvi_util_hex_decode(nonce.value, 8, tb, sizeof tb, &got) != 0 ||
        got != 4)
        return *error = 401, -1;
    // The tag over the first 12 characters must equal characters 12 to 31, which proves this
    // server issued the nonce under the current secret.
    NonceTag(nonce.value, tag);
    if (!EqualsConstTime(reinterpret_cast<const uint8_t*>(tag), reinterpret_cast<const uint8_t*>(nonce.value + 12), 20))
        return *error = 401, -1;
    // Issue time, read big-endian. Example: "00001a2b" gives 0x1a2b = 6699.
    const uint32_t t = static_cast<uint32_t>(tb[0]) << 24 | tb[1] << 16 | tb[2] << 8 | tb[3];
    const uint32_t now = static_cast<uint32_t>(Now());
    // A nonce dated after the current time is refused. Staleness is only recorded here and acted
    // on after the response has been checked.
    if (now < t)
        return *error = 401, -1;
    const bool is_stale = now > t + kNonceLife;

    // In the Digest path the callback gets no password and has to supply the stored HA1 as hex.
    char stored[34] = {};
    int e = 0;
    if (tarvi_callbacks().password_digest(realm, user, nullptr, stored, &e) < 0)
        return *error = e, -1;
    stored[32] = 0;
    const size_t sl = std::strlen(stored);
    if (tarvi_util_hex_decode(stored, static_cast<long>(sl), ha1, 16, &got) != 0 || got != 16)
        return *error = 401, -1;

    uint8_t d[16];
    char ha2[33];
    // HA2 = MD5(method:uri), using the uri exactly as the client sent it.
    tarvi_md5_parts({method, ":", std::string_view(uri.value, uri.length)}, d);
    Hex(d, 16, ha2);
    uint8_t expected[16];
    // expected = MD5(HA1hex:nonce:nc:cnonce:auth:HA2hex). The nc and cnonce texts are used as
    // sent, and qop is always taken as auth.
    tarvi_md5_parts({std::string_view(stored, sl), ":", std::string_view(nonce.value, 32), ":",
                     std::string_view(nc.value, nc.length),
         ":", std::string_view(p[TARVI_DP_CNONCE].value, p[TARVI_DP_CNONCE].length), ":auth:", std::string_view(ha2, 32)},
        expected);
    uint8_t response[16];
    const TarviDigestParam& rp = p[TARVI_DP_RESPONSE];
    if (rp.present && (tarvi_util_hex_decode(rp.value, static_cast<long>(rp.length), response, sizeof response, &got) != 0))
        return *error = 401, -1;
    // A missing response, one that is not 16 bytes, or a wrong one clears ha1 and fails without
    // marking the nonce stale.
    if (!rp.present || got != 16 || !EqualsConstTime(response, expected, 16)) {
        std::memset(ha1, 0, 16);
        return *error = 405, -1;
    }
    // Each nonce is answered with counts that rise: a count already seen is a replay; the browser
    // gets a fresh nonce without asking the user.
    uint8_t cb[2];
    // Characters 8 to 11 hold the 16-bit counter that, together with the issue time, identifies
    // the nonce in the answered table.
    if (tarvi_util_hex_decode(nonce.value + 8, 4, cb, sizeof cb, &got) != 0)
        return *error = 401, -1;
    // This is reached only after a correct response, so stale=true tells the client its
    // credentials were right and just the nonce was old or replayed. The 14 characters and their
    // NUL fit the 16-byte buffer in tarvi_auth_verify_access.
    if (is_stale || !TakeCount(t, static_cast<uint16_t>(cb[0] << 8 | cb[1]), count, now)) {
        std::strcpy(stale, ", stale=\"true\"");
        std::memset(ha1, 0, 16);
        return *error = 401, -1;
    }
    *error = 0;
    return 0;
}

}  // namespace

// Freeing first lets this be called again and drops any tables and records from before.
int tarvi_auth_initialize()
{
    tarvi_auth_free();
    tarvi_context& x = tarvi_global_context;
    if (tarvi_sys_get_random_data(x.digest_secret, sizeof x.digest_secret, 0, 0) != 0)
        return -1;
    x.challenge_counter = 0;
    // A max_auth_clients of 0 falls back to 4 records.
    g_auth.room = tarvi_global_options.max_auth_clients ? tarvi_global_options.max_auth_clients : 4;
    g_auth.records = static_cast<TarviAuthRecord*>(std::calloc(g_auth.room, sizeof(TarviAuthRecord)));
    g_auth.challenges = static_cast<TarviRemoteChallenge*>(std::calloc(kChallenges, sizeof(TarviRemoteChallenge)));
    if (!g_auth.records || !g_auth.challenges) {
        tarvi_auth_free();
        return -1;
    }
    return 0;
}

void tarvi_auth_free()
{
    // The tables are cleared while the arrays still exist, because clearing walks the records to
    // wipe their strings.
    tarvi_auth_clear();
    std::free(g_auth.records);
    std::free(g_auth.challenges);
    g_auth = {};
}

void tarvi_auth_clear()
{
    // With lifetime 0 and a time 3600 ahead, every record and challenge stamped earlier than that
    // is removed.
    tarvi_auth_expire_auth_data(Now() + 3600, 0);
    explicit_bzero(g_auth.answered, sizeof g_auth.answered);
    g_auth.forgotten = false;
    g_auth.forgotten_up_to = 0;
}

int tarvi_auth_expire_auth_data(uint64_t now, uint64_t lifetime)
{
    // The surviving entries are compacted in their existing order, so the tables stay sorted for
    // Search. Example with lifetime 300 and now 1000: last_use 600 gives 900 < 1000 and is
    // removed, while last_use 700 gives 1000, which is kept.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_auth.count; ++i) {
        TarviAuthRecord& r = g_auth.records[i];
        if (r.last_use + lifetime < now) {
            tarvi_auth_data_clear(&r);
            explicit_bzero(&r, sizeof r);
        } else {
            if (kept != i) {
                g_auth.records[kept] = r;
                // After a move the old slot is zeroed, so no copy of the pointers or the HA1 is
                // left beyond count.
                explicit_bzero(&r, sizeof r);
            }
            ++kept;
        }
    }
    g_auth.count = kept;
    kept = 0;
    for (uint32_t i = 0; i < g_auth.challenge_count; ++i) {
        TarviRemoteChallenge& c = g_auth.challenges[i];
        if (c.time + lifetime < now) {
            tarvi_auth_valid_nonce_clear(&c);
            c = {};
        } else {
            if (kept != i) {
                g_auth.challenges[kept] = c;
                c = {};
            }
            ++kept;
        }
    }
    g_auth.challenge_count = kept;
    return 0;
}

void tarvi_auth_new_nonce(char out[33])
{
    tarvi_context& x = tarvi_global_context;
    // The counter is 16 bits wide and wraps, so nonces issued in the same time unit still differ
    // up to 65536 per unit.
    const uint16_t counter = ++x.challenge_counter;
    // Example: time 0x1a2b and counter 5 give the prefix "00001a2b0005". NonceTag then writes the
    // 20-character tag straight after it.
    std::snprintf(out, 33, "%08x%04x", static_cast<unsigned>(Now()), static_cast<unsigned>(counter));
    NonceTag(out, out + 12);
    out[32] = 0;
}

int tarvi_auth_verify_auth_header(TarviConnection*, const char* value, const char* method, const char* path,
                                  char* realm, char* user, uint8_t* ha1, int* error, char* stale)
{
    // Without the password_digest callback no credential can be checked at all.
    if (!tarvi_callbacks().password_digest)
        return *error = 507, -1;
    *error = 406;
    const char* v = value;
    const char* eol = nullptr;
    // The value has to contain a CRLF within kValueLimit. If it does not, the call fails with the
    // 406 set just above.
    for (size_t i = 0; i + 1 < kValueLimit && v[i]; ++i)
        if (v[i] == '\r' && v[i + 1] == '\n') {
            eol = v + i;
            break;
        }
    if (!eol)
        return -1;
    const size_t n = static_cast<size_t>(eol - v);
    // The scheme names are matched case-insensitively and must be followed by a space.
    if (n >= 6 && strncasecmp(v, "Basic ", 6) == 0)
        return VerifyBasic(v + 6, n - 6, realm, user, ha1, error);
    if (n >= 7 && strncasecmp(v, "Digest ", 7) == 0)
        return VerifyDigest(v + 7, n - 7, method, path, realm, user, ha1, error, stale);
    // NTLM and Negotiate get a different error code from unknown schemes, which keep 406.
    if ((n >= 5 && strncasecmp(v, "NTLM ", 5) == 0) || (n >= 10 && strncasecmp(v, "Negotiate ", 10) == 0))
        return *error = 401, -1;
    return -1;
}

// Always fails with 401.
int tarvi_auth_verify_spnego_auth_header(TarviConnection*, const char*, int* error)
{
    *error = 401;
    return -1;
}

// Returns 1 when the request may proceed and 0 when *reply holds the response to send instead.
int tarvi_auth_verify_access(TarviConnection* c, const char* authorization, const char* method, const char* path,
                             void* tls, TarviAuthResult* result, TarviBuffer** reply)
{
    *result = {};
    char stale[16] = {};
    const int auth = tarvi_global_options.auth_method;
    const bool head = std::strcmp(method, "HEAD") == 0;
    // Basic would send the password readable on the wire: refused outright, so that no browser is
    // asked for one, unless the setting allows it.
    if (auth == TARVI_AUTH_BASIC && !tls && !tarvi_basic_over_http) {
        *reply = tarvi_engine_not_available_err("", 403, "Forbidden - Basic authentication needs HTTPS", 0, head);
        return 0;
    }
    // A header that is present is verified whatever the configured method is, and any failure
    // answers with a fresh 401 challenge.
    if (authorization) {
        int error = 0;
        tarvi_auth_verify_auth_header(c, authorization, method, path, result->realm, result->user, result->ha1, &error,
                                      stale);
        if (error != 0) {
            // The user name stays out of the log: it is the peer's text.
            tarvi_log("HTTP authentication failed (%d)", error);
            explicit_bzero(result, sizeof *result);
            *reply = tarvi_auth_generate_401_response(0, stale);
            return 0;
        }
        result->authenticated = 1;
    } else if (auth != TARVI_AUTH_NONE && auth != TARVI_AUTH_FORM) {
        *reply = tarvi_auth_generate_401_response(0, nullptr);
        return 0;
    }
    // With no access_check callback, a request that got this far is allowed.
    if (!tarvi_callbacks().access_check)
        return 1;
    int error = 0;
    // The realm and user are passed only when the request authenticated; otherwise the callback
    // sees nulls.
    if (tarvi_callbacks().access_check(method, path, tls, result->authenticated ? result->realm : nullptr,
                                          result->authenticated ? result->user : nullptr, &error))
        return 1;
    // For 10001, an empty reply with tarvi_error_page at 0 lets the request through.
    if (error == 10001) {
        *reply = tarvi_auth_generate_10001_response();
        if (!*reply && tarvi_error_page == 0)
            return 1;
        return 0;
    }
    if (error == 401) {
        *reply = tarvi_auth_generate_401_response(0, nullptr);
        return 0;
    }
    if (error == 405) {
        *reply = tarvi_engine_not_available_err("", 403, "Forbidden via access check callback", 0, head);
        return 0;
    }
    char text[48];
    std::snprintf(text, sizeof text, "Forbidden (code %d)", error);
    *reply = tarvi_engine_not_available_err("", 403, text, 0, head);
    return 0;
}

// ---- authentication records ----

uint32_t tarvi_auth_record_count() { return g_auth.count; }

// user and realm are ignored here. The caller fills the record, for example through
// tarvi_auth_fill_authdata. An existing record for the same key is returned unchanged.
TarviAuthRecord* tarvi_auth_insert_auth_data(const char* key, const char* user, const char* realm)
{
    (void)user;
    (void)realm;
    if (!g_auth.records)
        return nullptr;
    uint8_t digest[16];
    KeyDigest(key, std::strlen(key), digest);
    uint32_t at = 0;
    if (TarviAuthRecord* r = Search(g_auth.records, g_auth.count, digest, &at))
        return r;
    // A full table refuses new keys instead of evicting anyone; expiry is the only way room is
    // made.
    if (g_auth.count >= g_auth.room) {
        tarvi_log("Maximum number of active authenticated clients (auth, %d) exceeded, wait a few seconds and try again",
                  static_cast<int>(g_auth.room));
        return nullptr;
    }
    // Entries from the insertion index up are shifted one slot up, which keeps the table sorted by
    // key digest.
    std::memmove(&g_auth.records[at + 1], &g_auth.records[at], (g_auth.count - at) * sizeof(TarviAuthRecord));
    TarviAuthRecord& r = g_auth.records[at];
    r = {};
    std::memcpy(r.key_digest, digest, 16);
    r.last_use = Now();
    ++g_auth.count;
    return &r;
}

TarviAuthRecord* tarvi_auth_find_auth_data(const char* key)
{
    if (!key || !g_auth.records)
        return nullptr;
    uint8_t digest[16];
    KeyDigest(key, std::strlen(key), digest);
    return Search(g_auth.records, g_auth.count, digest, nullptr);
}

TarviAuthRecord* tarvi_auth_find_auth_data_digest(const uint8_t digest[16])
{
    return g_auth.records ? Search(g_auth.records, g_auth.count, digest, nullptr) : nullptr;
}

// Returns -1 for a null key, missing tables or an unknown key, and 0 once the record is removed.
int tarvi_auth_remove_auth_data(const char* key)
{
    if (!key || !g_auth.records)
        return -1;
    uint8_t digest[16];
    KeyDigest(key, std::strlen(key), digest);
    uint32_t at = 0;
    TarviAuthRecord* r = Search(g_auth.records, g_auth.count, digest, &at);
    if (!r)
        return -1;
    tarvi_auth_data_clear(r);
    // The entries above are shifted down over the removed one, and the slot freed at the end is
    // zeroed.
    std::memmove(&g_auth.records[at], &g_auth.records[at + 1], (g_auth.count - at - 1) * sizeof(TarviAuthRecord));
    --g_auth.count;
    explicit_bzero(&g_auth.records[g_auth.count], sizeof(TarviAuthRecord));
    return 0;
}

// Always returns 0, even if either string copy fails and leaves its field null.
int tarvi_auth_fill_authdata(int ha1_given, const char* realm, const char* user, const void* password_or_ha1,
                             TarviAuthRecord* record)
{
    record->realm = tarvi_strdup(realm ? realm : "");
    record->user = tarvi_strdup(user ? user : "");
    // A given HA1 is copied as 16 raw bytes. Otherwise HA1 = MD5(user:realm:password) is computed,
    // but only for a non-empty user; with an empty user ha1 stays as it was.
    if (ha1_given) {
        std::memcpy(record->ha1, password_or_ha1, 16);
    } else if (record->user && record->user[0]) {
        const char* password = password_or_ha1 ? static_cast<const char*>(password_or_ha1) : "";
        tarvi_md5_parts({record->user, ":", record->realm ? record->realm : "", ":", password}, record->ha1);
    }
    return 0;
}

void tarvi_auth_data_clear(TarviAuthRecord* record)
{
    FreeText(record->realm);
    FreeText(record->user);
    explicit_bzero(record->ha1, sizeof record->ha1);
}

void tarvi_auth_valid_nonce_clear(TarviRemoteChallenge* challenge)
{
    FreeText(challenge->realm);
    FreeText(challenge->nonce);
    FreeText(challenge->opaque);
}

// ---- Digest header lines ----

int tarvi_auth_split_digest_params(const char* line, size_t length, TarviDigestParam out[TARVI_DP_COUNT])
{
    // The order of kNames matches TarviDigestField, so index k fills out[k].
    static constexpr const char* kNames[TARVI_DP_COUNT] = {"username", "realm", "nonce", "uri", "response",
                                                           "cnonce", "nc", "qop", "algorithm", "opaque"};
    for (int i = 0; i < TARVI_DP_COUNT; ++i)
        out[i] = {};
    size_t i = 0;
    // Example: `realm="hmi", nc=00000001` yields realm "hmi" (length 3) and nc "00000001".
    // Separators of spaces, tabs and commas are skipped between pairs.
    for (;;) {
        while (i < length && (line[i] == ' ' || line[i] == '\t' || line[i] == ','))
            ++i;
        if (i >= length)
            return 0;
        const size_t name = i;
        while (i < length && line[i] != '=' && line[i] != ',' && line[i] != ' ' && line[i] != '\r' && line[i] != '\n')
            ++i;
        const size_t name_length = i - name;
        while (i < length && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // Every pair needs a non-empty name followed by '=', and a line that ends before the '='
        // is malformed.
        if (i >= length || line[i] != '=' || name_length == 0)
            return -1;
        ++i;
        while (i < length && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const char* value;
        size_t value_length;
        if (i < length && line[i] == '"') {
            const size_t start = ++i;
            while (i < length && line[i] != '"') {
                if (line[i] == '\r' || line[i] == '\n')
                    return -1;
                ++i;
            }
            // A quoted value without its closing quote is malformed.
            if (i >= length)
                return -1;
            value = line + start;
            value_length = i - start;
            ++i;
        } else {
            const size_t start = i;
            while (i < length && line[i] != ',' && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '\n' && line[i] != '"')
                ++i;
            // A quote inside a bare value is malformed.
            if (i < length && line[i] == '"')
                return -1;
            value = line + start;
            value_length = i - start;
        }
        for (int k = 0; k < TARVI_DP_COUNT; ++k) {
            // Names are matched case-insensitively. Unknown names are parsed and then ignored,
            // while a second occurrence of a known name rejects the line.
            if (std::strlen(kNames[k]) == name_length && strncasecmp(line + name, kNames[k], name_length) == 0) {
                if (out[k].present)
                    return -1;
                out[k] = {value, value_length, 1};
            }
        }
    }
}

// ---- remote challenges (forwarding) ----

TarviRemoteChallenge* tarvi_auth_find_nonce_data(const char* identity, size_t length)
{
    if (!g_auth.challenges)
        return nullptr;
    uint8_t digest[16];
    KeyDigest(identity, length, digest);
    return Search(g_auth.challenges, g_auth.challenge_count, digest, nullptr);
}

// Keyed by the MD5 of the identity, like the records. An entry that already exists is returned as
// it is, keeping its time.
TarviRemoteChallenge* tarvi_auth_insert_nonce_data(const char* identity, size_t length)
{
    if (!g_auth.challenges)
        return nullptr;
    uint8_t digest[16];
    KeyDigest(identity, length, digest);
    uint32_t at = 0;
    if (TarviRemoteChallenge* c = Search(g_auth.challenges, g_auth.challenge_count, digest, &at))
        return c;
    if (g_auth.challenge_count >= kChallenges) {
        tarvi_log("Maximum number of active authenticated clients (nonces, %d) exceeded, wait a few seconds and try again",
                  static_cast<int>(kChallenges));
        return nullptr;
    }
    std::memmove(&g_auth.challenges[at + 1], &g_auth.challenges[at],
                 (g_auth.challenge_count - at) * sizeof(TarviRemoteChallenge));
    TarviRemoteChallenge& c = g_auth.challenges[at];
    c = {};
    std::memcpy(c.key_digest, digest, 16);
    c.time = Now();
    ++g_auth.challenge_count;
    return &c;
}

int tarvi_auth_parse_digest_header(const char* identity, const char* value, TarviRemoteChallenge** out, int* error)
{
    *error = 616;
    size_t n = 0;
    // The scan stops at CRLF, at NUL or after kChallengeLimit characters. The "Digest " prefix is
    // optional.
    while (n < kChallengeLimit && value[n] && !(value[n] == '\r' && value[n + 1] == '\n'))
        ++n;
    if (n >= 7 && strncasecmp(value, "Digest ", 7) == 0) {
        value += 7;
        n -= 7;
    }
    TarviDigestParam p[TARVI_DP_COUNT];
    if (tarvi_auth_split_digest_params(value, n, p) != 0)
        return -1;
    const TarviDigestParam& qop = p[TARVI_DP_QOP];
    if (qop.present) {
        bool has_auth = false;
        // qop must list "auth" as its own comma-separated token. Example: "auth-int,auth" matches
        // at index 9, while "auth-int" alone does not.
        for (size_t i = 0; i + 4 <= qop.length && !has_auth; ++i)
            has_auth = std::strncmp(qop.value + i, "auth", 4) == 0 &&
                       (i + 4 == qop.length || qop.value[i + 4] == ',') && (i == 0 || qop.value[i - 1] == ',' ||
                                                                            qop.value[i - 1] == ' ');
        if (!has_auth)
            return *error = 615, -1;
    }
    const TarviDigestParam& alg = p[TARVI_DP_ALGORITHM];
    // Only an absent, empty or MD5 algorithm is accepted.
    if (alg.present && alg.length && !(alg.length == 3 && strncasecmp(alg.value, "MD5", 3) == 0))
        return *error = 615, -1;
    if (!p[TARVI_DP_REALM].present || !p[TARVI_DP_NONCE].present)
        return -1;
    TarviRemoteChallenge* c = tarvi_auth_insert_nonce_data(identity, std::strlen(identity));
    if (!c)
        return *error = 407, -1;
    // A new challenge for the same identity replaces the old strings and restarts nonce_count at
    // 0.
    tarvi_auth_valid_nonce_clear(c);
    c->realm = tarvi_util_dup(p[TARVI_DP_REALM].value, p[TARVI_DP_REALM].length);
    c->nonce = tarvi_util_dup(p[TARVI_DP_NONCE].value, p[TARVI_DP_NONCE].length);
    if (p[TARVI_DP_OPAQUE].present)
        c->opaque = tarvi_util_dup(p[TARVI_DP_OPAQUE].value, p[TARVI_DP_OPAQUE].length);
    c->qop = qop.present;
    c->nonce_count = 0;
    // If a copy fails, the entry stays in the table with the null fields.
    if (!c->realm || !c->nonce)
        return *error = 900, -1;
    if (out)
        *out = c;
    *error = 0;
    return 0;
}

int tarvi_auth_generate_auth_header(const char* identity, int digest, const char* method, const char* uri,
                                    const TarviAuthRecord* own, char out[512], int* error)
{
    // own must be given, and a challenge must already have been parsed for this identity.
    TarviRemoteChallenge* c = tarvi_auth_find_nonce_data(identity, std::strlen(identity));
    if (!c || !own)
        return *error = 613, -1;
    if (!digest) {
        // Basic would need the user's clear password, which this server does not keep.
        return *error = 610, -1;
    }
    const char* realm = own->realm ? own->realm : "";
    const char* user = own->user ? own->user : "";
    // The record's realm must equal the one the remote server challenged with.
    if (!c->realm || std::strcmp(realm, c->realm) != 0)
        return *error = 614, -1;
    char ha1[33], ha2[33], cnonce[17] = {}, nc[9] = {};
    uint8_t d[16];
    Hex(own->ha1, 16, ha1);
    tarvi_md5_parts({method, ":", uri}, d);
    Hex(d, 16, ha2);
    // With qop, each call increments the nonce count and draws an 8-byte cnonce as 16 hex
    // characters. The response is then MD5(HA1:nonce:nc:cnonce:auth:HA2); without qop it is
    // MD5(HA1:nonce:HA2).
    if (c->qop) {
        ++c->nonce_count;
        std::snprintf(nc, sizeof nc, "%08x", c->nonce_count);
        uint8_t r[8];
        if (tarvi_sys_get_random_data(r, sizeof r, 0, 0) != 0)
            return *error = 616, -1;
        Hex(r, 8, cnonce);
        tarvi_md5_parts({std::string_view(ha1, 32), ":", c->nonce, ":", nc, ":", cnonce, ":auth:",
                         std::string_view(ha2, 32)},
                        d);
    } else {
        tarvi_md5_parts({std::string_view(ha1, 32), ":", c->nonce, ":", std::string_view(ha2, 32)}, d);
    }
    char response[33];
    Hex(d, 16, response);
    const size_t total = std::strlen(user) + std::strlen(realm) + std::strlen(c->nonce) + std::strlen(uri) +
                         std::strlen(cnonce) + std::strlen(nc) + (c->opaque ? std::strlen(c->opaque) : 0);
    // The fixed text takes 91 characters including the 32-character response. The cnonce part adds
    // 18, the opaque part 11, and the CRLF with its NUL 3, so 368 variable characters still fit
    // the 512 bytes.
    if (total > 368)
        return *error = 616, -1;
    int w = std::snprintf(out, 512, "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                          user, realm, c->nonce, uri, response);
    if (c->qop)
        w += std::snprintf(out + w, 512 - static_cast<size_t>(w), ", cnonce=\"%s\", nc=\"%s\"", cnonce, nc);
    if (c->opaque)
        w += std::snprintf(out + w, 512 - static_cast<size_t>(w), ", opaque=\"%s\"", c->opaque);
    std::snprintf(out + w, 512 - static_cast<size_t>(w), "\r\n");
    *error = 0;
    return 0;
}
