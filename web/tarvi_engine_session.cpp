/*
 * Keeps the web sessions in an array sorted by their eight-hex-digit ids, behind one reader-writer
 * lock that is set up by initialize before any other call. Create decrypts the page's key, refuses
 * a key already in use, and for header authentication methods files an authentication record under
 * that key. Verify_header_at checks each request's "X-TarVI:" line in a fixed order: the session
 * id, then an MD5 digest of "id:key:cnonce", then the nonce against a window of recent values,
 * then an optional remote server and remote session. Login and change_password check digests over
 * the id and key before asking the host callbacks. Idle ticks expire sessions, and every removal
 * goes through delete_idx.
 */
#include "web/tarvi_engine_session.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "web/tarvi_auth.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_comm_remote.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_user_rights.h"
#include "web/tarvi_util.h"

TarviLoginTable user_details_list;
TarviSessionTable tarvi_session_table;

namespace {

// Only this many bytes of the header value are searched for its "\r\n"; a longer line answers 453.
constexpr size_t kHeaderLine = 256;
// Plaintext room for a decrypted session key; the buffer holds one more byte for the terminator.
constexpr size_t kKeyRoom = 512;
constexpr size_t kPasswordRoom = 64;
// A nonce may run at most 65535 past the highest one accepted: with a highest of 100, 65635 passes
// and 65636 is refused.
constexpr int64_t kCnonceAhead = 65536;

TarviSessionTable& T() { return tarvi_session_table; }

// The hex must be exactly 32 characters and decode to 16 bytes. Differences are OR-ed together, so
// every byte is compared whatever the first mismatch.
bool DigestMatches(const char* hex, const uint8_t want[16])
{
    if (!hex)
        return false;
    uint8_t got[16];
    size_t n = 0;
    const size_t l = std::strlen(hex);
    if (l != 32 || tarvi_util_hex_decode(hex, 32, got, sizeof got, &n) != 0 || n != 16)
        return false;
    uint8_t d = 0;
    for (int i = 0; i < 16; ++i)
        d |= got[i] ^ want[i];
    return d == 0;
}

int32_t UtcNow()
{
    const int64_t t = tarvi_engine_controller_time();
    return t < 0 ? 0 : static_cast<int32_t>(t);
}

// A field of the header line: its name, "=" and a value in double quotes. The value runs to the
// next double quote; false when absent. *cut is set when it meets the line's end first.
bool Field(const char* line, size_t n, const char* name, const char** value, size_t* length, bool* cut)
{
    const size_t nl = std::strlen(name);
    // The bound keeps the name, "=" and the opening quote inside the n bytes.
    for (size_t i = 0; i + nl + 2 <= n; ++i) {
        if (std::memcmp(line + i, name, nl) != 0 || line[i + nl] != '=' || line[i + nl + 1] != '"')
            continue;
        // A match inside another field's name does not count ("sessionid" in "serversessionid").
        if (i > 0 && line[i - 1] != ' ' && line[i - 1] != ',' && line[i - 1] != '\t')
            continue;
        // For `sessionid="0000002a", cnonce="5"` the value found is 0000002a, length 8, not cut.
        const size_t start = i + nl + 2;
        size_t end = start;
        while (end < n && line[end] != '"')
            ++end;
        *value = line + start;
        *length = end - start;
        *cut = end >= n;
        return true;
    }
    return false;
}

// A client nonce: a positive decimal number; anything else is refused.
bool ParseCnonce(const char* text, size_t n, int32_t* out)
{
    // Ten digits at most keep v inside int64 before the range check: "4294967296" is parsed and
    // then refused, and "0" is refused as not positive.
    if (n == 0 || n > 10)
        return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v <= 0 || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// The replay check. Every value that passes is recorded, also one below the highest, so that no
// value passes twice: the window keeps every accepted value of the eight up to the highest.
bool AcceptCnonce(TarviSession* s, int32_t c)
{
    int32_t* w = s->cnonce_window;
    // A window starting with -1 means no nonce was accepted yet, since create fills it with -1;
    // any positive first nonce then passes.
    if (w[0] != -1) {
        const int64_t d = static_cast<int64_t>(c) - s->highest_cnonce;
        // With a highest of 20: 20 is a replay, 12 or less is too old, 13 to 19 pass only if
        // absent from the window, and 21 to 65555 pass.
        if (d >= kCnonceAhead || d <= -TARVI_CNONCE_WINDOW || d == 0)
            return false;
        if (d < 0 && std::find(w, w + TARVI_CNONCE_WINDOW, c) != w + TARVI_CNONCE_WINDOW)
            return false;
    }
    // The window stays sorted in descending order and keeps only values above highest minus 8.
    // With highest 20, a window {20,18} and c=19, it becomes {20,19,18}. A later c=30 leaves {30}
    // and -1 in the other slots.
    const int32_t highest = w[0] == -1 || c > s->highest_cnonce ? c : s->highest_cnonce;
    int32_t merged[TARVI_CNONCE_WINDOW + 1];
    std::copy(w, w + TARVI_CNONCE_WINDOW, merged);
    merged[TARVI_CNONCE_WINDOW] = c;
    std::sort(merged, merged + TARVI_CNONCE_WINDOW + 1, [](int32_t a, int32_t b) { return a > b; });
    for (int i = 0; i < TARVI_CNONCE_WINDOW; ++i)
        w[i] = merged[i] > highest - TARVI_CNONCE_WINDOW ? merged[i] : -1;
    s->highest_cnonce = highest;
    return true;
}

// Sorted by id; an id issued after the counter wrapped goes to its sorted place.
void Insert(TarviSession* s)
{
    // Scans from the end, where a fresh id usually belongs. The caller holds the write lock and
    // has already checked that count is below the array's room.
    uint32_t at = T().count;
    while (at > 0 && tarvi_engine_session_compare_str(T().sessions[at - 1]->id, s->id) > 0)
        --at;
    std::memmove(&T().sessions[at + 1], &T().sessions[at], (T().count - at) * sizeof(TarviSession*));
    T().sessions[at] = s;
    ++T().count;
}

// Raw lookup: the caller already holds the table lock.
bool IdInUse(const char* id)
{
    TarviSession* s = nullptr;
    uint32_t index = 0;
    int error = 0;
    return tarvi_engine_session_get_id_raw(id, &s, &index, &error) == 0;
}

// A session's key names its authentication record: a second session under a key in use (a
// page's "createsession" sent again, by whoever captured it) would take over the first one's user
// and rights.
bool KeyInUse(const char* key)
{
    // Linear scan, done under create's write lock.
    for (uint32_t i = 0; i < T().count; ++i)
        if (std::strcmp(T().sessions[i]->key, key) == 0)
            return true;
    return false;
}

// Teardown hook for idle ticks: only detaches the session's connections.
void DetachOnly(TarviSession* s) { tarvi_connection_reset_session(s); }

// The host reports the session's user (or none) with its rights as the session's next
// notification.
void ReportUser(TarviSession* s, const char* user)
{
    // Without a user_info callback nothing is reported. Create calls this after releasing the
    // table lock.
    if (!tarvi_callbacks().user_info)
        return;
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_USER_INFO;
    ctx.session = s;
    ctx.user_name = user;
    ctx.error = 0;
    tarvi_callbacks().user_info(&ctx, user ? tarvi_engine_session_get_user_data(s) : nullptr, user);
}

}  // namespace

// The array is allocated once at max_sessions entries, 4 when the option is zero, and never grows.
// next_id starts at 1, so the first id is "00000001".
int tarvi_engine_session_initialize()
{
    TarviSessionTable& t = T();
    const uint32_t room = tarvi_global_options.max_sessions ? tarvi_global_options.max_sessions : 4;
    t.sessions = static_cast<TarviSession**>(std::calloc(room, sizeof(TarviSession*)));
    if (!t.sessions)
        return -1;
    if (tarvi_lock_rw_init(&t.lock) != 0) {
        tarvi_log("Initializing of session rw mutex failed!");
        std::free(t.sessions);
        t.sessions = nullptr;
        return -1;
    }
    t.lock_ready = 1;
    t.count = 0;
    t.last_expiry = 0;
    t.next_id = 1;
    return 0;
}

// Compares at most 9 bytes, the id buffer including its terminator.
int tarvi_engine_session_compare_str(const char* a, const char* b) { return std::strncmp(a, b, 9); }

// Binary search over the sorted array; the caller must hold the lock. On a miss only *error is
// set, to 451.
int tarvi_engine_session_get_id_raw(const char* id, TarviSession** out, uint32_t* index, int* error)
{
    uint32_t lo = 0, hi = T().count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const int c = tarvi_engine_session_compare_str(id, T().sessions[mid]->id);
        if (c == 0) {
            *out = T().sessions[mid];
            *index = mid;
            return 0;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *error = 451;
    return -1;
}

int tarvi_engine_session_get_id(const char* id, TarviSession** out, uint32_t* index, int* error)
{
    tarvi_lock_rw_lock_read(&T().lock);
    const int r = tarvi_engine_session_get_id_raw(id, out, index, error);
    tarvi_lock_rw_unlock_read(&T().lock);
    return r;
}

// Error codes: 450 table missing or full, 457 no cipher, 402 decryption failed, 900 out of memory,
// 462 key already in use, 407 no authentication record.
int tarvi_engine_session_create(uint64_t now, const char* timeout, const char* cipher, int encrypted, const char* realm,
                                const char* user, const void* password_or_ha1, int ha1_given, TarviSession** out,
                                int* error)
{
    const tarvi_options& o = tarvi_global_options;
    *out = nullptr;
    tarvi_lock_rw_lock_write(&T().lock);
    auto fail = [&](int code) {
        tarvi_lock_rw_unlock_write(&T().lock);
        *error = code;
        return -1;
    };
    const uint32_t room = o.max_sessions ? o.max_sessions : 4;
    if (!T().sessions || T().count >= room)
        return fail(450);
    if (!cipher)
        return fail(457);
    // The timeout text is read as decimal, and 0 or unparsable text becomes 1. The result is then
    // capped at max_timeout: "-5" wraps to a huge unsigned value and ends up at the cap.
    uint32_t t = o.max_timeout;
    if (timeout) {
        t = static_cast<uint32_t>(std::strtol(timeout, nullptr, 10));
        if (t == 0)
            t = 1;
    }
    t = std::min(t, o.max_timeout);
    char* key = nullptr;
    if (encrypted) {
        // The plaintext is erased from the stack once it is copied, so the key lives only in its
        // heap copy.
        char plain[kKeyRoom + 1];
        const long n = tarvi_auth_rsa_decrypt(cipher, plain, kKeyRoom);
        if (n < 0)
            return fail(402);
        key = tarvi_strdup(plain);
        explicit_bzero(plain, sizeof plain);
    } else {
        key = tarvi_strdup(cipher);
    }
    if (!key)
        return fail(900);
    if (KeyInUse(key)) {
        explicit_bzero(key, std::strlen(key));
        std::free(key);
        return fail(462);
    }
    // Only the methods from BASIC to NTLM get a record here. Otherwise the key names no record
    // until a form login fills one.
    if (o.auth_method >= TARVI_AUTH_BASIC && o.auth_method <= TARVI_AUTH_NTLM) {
        TarviAuthRecord* r = tarvi_auth_insert_auth_data(key, user, realm);
        if (!r) {
            explicit_bzero(key, std::strlen(key));
            std::free(key);
            return fail(407);
        }
        tarvi_auth_data_clear(r);
        tarvi_auth_fill_authdata(ha1_given, realm, user, password_or_ha1, r);
    }
    auto* s = static_cast<TarviSession*>(std::calloc(1, sizeof(TarviSession)));
    if (!s) {
        tarvi_auth_remove_auth_data(key);
        std::free(key);
        return fail(900);
    }
    // Ids are never issued twice while in use, also after the counter wrapped.
    do {
        std::snprintf(s->id, sizeof s->id, "%08x", T().next_id);
        T().next_id = T().next_id == UINT32_MAX ? 1 : T().next_id + 1;
    } while (IdInUse(s->id));
    s->key = key;
    s->timeout = t;
    s->last_connection = now;
    s->highest_cnonce = 0;
    std::fill(s->cnonce_window, s->cnonce_window + TARVI_CNONCE_WINDOW, -1);
    s->last_user_activity = UtcNow();
    s->last_poll = s->last_user_activity;
    tarvi_lock_mutex_initialize(&s->queue_lock);
    tarvi_lock_mutex_initialize(&s->publish_lock);
    Insert(s);
    // The lock is released before ReportUser, so the host callback runs without the table lock.
    tarvi_lock_rw_unlock_write(&T().lock);
    *out = s;
    *error = 0;
    // A user is reported only when the record holds a non-empty user name.
    const TarviAuthRecord* record = tarvi_engine_session_get_user_data(s);
    ReportUser(s, record ? record->user : nullptr);
    return 0;
}

int tarvi_engine_session_verify_header(const char* value, size_t length, TarviSession** out, uint32_t* index,
                                       int* remote_server, TarviRemoteSession** remote_session)
{
    return tarvi_engine_session_verify_header_at(tarvi_sys_get_current_monotonous_time(), value, length, out, index,
                                                 remote_server, remote_session);
}

// Returns 0, or 454 for no value, 453 for a malformed line, 451 for an unknown id, 403 for a bad
// digest, 462 for a refused nonce, 601 for an unknown or disabled server, or 603 for an unknown
// remote session.
int tarvi_engine_session_verify_header_at(uint64_t now, const char* value, size_t length, TarviSession** out,
                                          uint32_t* index, int* remote_server, TarviRemoteSession** remote_session)
{
    *out = nullptr;
    if (remote_server)
        *remote_server = -1;
    if (remote_session)
        *remote_session = nullptr;
    if (!value)
        return 454;
    const size_t scan = std::min(length, kHeaderLine);
    const long eol = tarvi_util_strnstr(value, scan, "\r\n", 2);
    if (eol < 0)
        return 453;
    const size_t n = static_cast<size_t>(eol);
    const char *id, *cn, *dg;
    size_t idl, cnl, dgl;
    bool idc, cnc, dgc;
    // All three fields are required. An id or cnonce without its closing quote counts as
    // malformed.
    if (!Field(value, n, "sessionid", &id, &idl, &idc) || !Field(value, n, "cnonce", &cn, &cnl, &cnc) ||
        !Field(value, n, "digest", &dg, &dgl, &dgc) || idc || cnc)
        return 453;
    // An unterminated digest answers 403 and an id over 8 characters answers 451. The id check
    // wins when both apply.
    if (dgc || idl > 8)
        return idl > 8 ? 451 : 403;
    char sid[9] = {};
    std::memcpy(sid, id, idl);

    if (!T().sessions)
        return 451;
    tarvi_lock_rw_lock_read(&T().lock);
    TarviSession* s = nullptr;
    uint32_t at = 0;
    int error = 0;
    // Ids must be exactly eight characters even when a shorter one would compare equal.
    if (tarvi_engine_session_get_id_raw(sid, &s, &at, &error) != 0 || idl != 8) {
        tarvi_lock_rw_unlock_read(&T().lock);
        return 451;
    }
    uint8_t want[16];
    // The digest covers, for example, "0000002a:<key>:17", so only a page holding the key can sign
    // a nonce.
    tarvi_md5_parts({std::string_view(s->id, 8), ":", s->key, ":", std::string_view(cn, cnl)}, want);
    char digest[33] = {};
    std::memcpy(digest, dg, std::min<size_t>(dgl, 32));
    if (dgl != 32 || !DigestMatches(digest, want)) {
        tarvi_lock_rw_unlock_read(&T().lock);
        return 403;
    }
    int32_t c = 0;
    // The nonce is checked after the digest, so only a correctly signed nonce moves the window.
    if (!ParseCnonce(cn, cnl, &c) || !AcceptCnonce(s, c)) {
        tarvi_lock_rw_unlock_read(&T().lock);
        return 462;
    }
    // Only a request that passed every check renews the session.
    s->last_connection = now;
    // A zero time leaves the authentication record's last use untouched.
    if (now != 0)
        if (TarviAuthRecord* r = tarvi_auth_find_auth_data(s->key))
            r->last_use = now;
    const char *sv, *ss;
    size_t svl, ssl;
    bool svc, ssc;
    // The server name is optional and is cut to 255 characters.
    if (Field(value, n, "servername", &sv, &svl, &svc) && !svc) {
        char name[256] = {};
        std::memcpy(name, sv, std::min(svl, sizeof name - 1));
        const int server = tarvi_comm_remote_server_find(name);
        const TarviRemoteServer* rs = server >= 0 ? tarvi_comm_remote_server_get(server) : nullptr;
        if (!rs || !rs->enabled) {
            tarvi_lock_rw_unlock_read(&T().lock);
            return 601;
        }
        if (remote_server)
            *remote_server = server;
        // The remote session id is optional and is copied up to 8 characters.
        if (Field(value, n, "serversessionid", &ss, &ssl, &ssc) && !ssc) {
            char rid[9] = {};
            std::memcpy(rid, ss, std::min<size_t>(ssl, 8));
            TarviRemoteSession* r = tarvi_engine_find_remote_session(s, server, rid);
            if (!r) {
                tarvi_lock_rw_unlock_read(&T().lock);
                return 603;
            }
            if (remote_session)
                *remote_session = r;
        }
    }
    tarvi_lock_rw_unlock_read(&T().lock);
    *out = s;
    if (index)
        *index = at;
    return 0;
}

// Returns the record only when it names a non-empty user.
TarviAuthRecord* tarvi_engine_session_get_user_data(TarviSession* s)
{
    if (!s)
        return nullptr;
    TarviAuthRecord* r = tarvi_auth_find_auth_data(s->key);
    return r && r->user && r->user[0] ? r : nullptr;
}

// Errors: 405 for the wrong mode, no record or a wrong password, 507 with no digest callback, 455
// for a missing argument, 402 when decryption fails, 403 for a bad digest or stored hash, or the
// host's own code. The record is cleared before any check, so a failed login leaves it cleared.
int tarvi_engine_session_login(TarviSession* s, const char* user, const char* password_cipher,
                               const char* password_digest, TarviAuthRecord* record, int* error)
{
    *error = 0;
    if (record)
        tarvi_auth_data_clear(record);
    // Only a checked form login logs a user in: without one there is nothing to check the name
    // against, and a name taken on trust would be given that user's rights.
    if (tarvi_global_options.auth_method != TARVI_AUTH_FORM || !record)
        return *error = 405, -1;
    if (!tarvi_callbacks().password_digest)
        return *error = 507, -1;
    if (!user || !password_cipher || !password_digest)
        return *error = 455, -1;
    char password[kPasswordRoom + 1];
    if (tarvi_auth_rsa_decrypt(password_cipher, password, kPasswordRoom) < 0)
        return *error = 402, -1;
    int result = 0;
    uint8_t d[16];
    // A digest over "id:key:password" shows the page holds this session's key.
    tarvi_md5_parts({std::string_view(s->id, strnlen(s->id, 9)), ":", s->key, ":", password}, d);
    const char* realm = tarvi_global_options.realm ? tarvi_global_options.realm : "";
    char stored[34] = {};
    int e = 0;
    if (!DigestMatches(password_digest, d)) {
        *error = 403;
        result = -1;
    } else if (tarvi_callbacks().password_digest(realm, user, password, stored, &e) < 0) {
        *error = e;
        result = -1;
    } else {
        uint8_t ha1[16];
        size_t n = 0;
        // The host's stored hash is cut to 32 characters before decoding.
        stored[32] = 0;
        // HA1 is MD5 of "user:realm:password", compared with the 16 bytes the host stored.
        tarvi_md5_parts({user, ":", realm, ":", password}, d);
        if (tarvi_util_hex_decode(stored, static_cast<long>(std::strlen(stored)), ha1, sizeof ha1, &n) != 0 || n != 16) {
            *error = 403;
            result = -1;
        } else if (std::memcmp(ha1, d, 16) != 0) {
            *error = 405;
            result = -1;
        } else {
            tarvi_auth_fill_authdata(1, realm, user, ha1, record);
            ReportUser(s, record->user);
        }
        explicit_bzero(ha1, sizeof ha1);
    }
    explicit_bzero(password, sizeof password);
    return result;
}

// Drops the record named by the session key; the session itself stays open.
int tarvi_engine_session_logout(TarviSession* s, int* error)
{
    *error = 0;
    if (s) {
        tarvi_auth_remove_auth_data(s->key);
        ReportUser(s, nullptr);
    }
    return 0;
}

// The digest covers "id:key:old:new". On success the result is whatever the host's change_password
// returns.
int tarvi_engine_session_change_password(TarviSession* s, const char* user, const char* old_cipher,
                                         const char* new_cipher, const char* digest, int* error)
{
    if (!user || !old_cipher || !new_cipher || !digest)
        return *error = 455, -1;
    if (!tarvi_callbacks().change_password)
        return *error = 505, -1;
    char old_password[kPasswordRoom + 1], new_password[kPasswordRoom + 1];
    int result = -1;
    if (tarvi_auth_rsa_decrypt(old_cipher, old_password, kPasswordRoom) < 0 ||
        tarvi_auth_rsa_decrypt(new_cipher, new_password, kPasswordRoom) < 0) {
        *error = 402;
    } else {
        uint8_t d[16];
        tarvi_md5_parts({std::string_view(s->id, strnlen(s->id, 9)), ":", s->key, ":", old_password, ":", new_password}, d);
        if (!DigestMatches(digest, d)) {
            *error = 403;
        } else {
            const char* realm = tarvi_global_options.realm ? tarvi_global_options.realm : "";
            result = tarvi_callbacks().change_password(realm, user, old_password, new_password, error);
        }
    }
    explicit_bzero(old_password, sizeof old_password);
    explicit_bzero(new_password, sizeof new_password);
    return result;
}

// Works in two phases. First it unsubscribes under the read lock, which calls the host. Then it
// takes the write lock and rechecks that the same session is still at index, since the table may
// change between the locks; otherwise it returns -1.
int tarvi_engine_session_delete_idx(uint32_t index)
{
    tarvi_lock_rw_lock_read(&T().lock);
    TarviSession* held = index < T().count ? T().sessions[index] : nullptr;
    if (held) {
        int error = 0;
        for (TarviSubscriptionFrame* f = held->subscriptions_head; f; f = f->next)
            tarvi_engine_subscription_frame_unsubscribe_all(f, &error);
    }
    tarvi_lock_rw_unlock_read(&T().lock);
    tarvi_lock_rw_lock_write(&T().lock);
    if (index >= T().count || T().sessions[index] != held) {
        tarvi_lock_rw_unlock_write(&T().lock);
        return -1;
    }
    TarviSession* s = T().sessions[index];
    tarvi_auth_remove_auth_data(s->key);
    explicit_bzero(s->key, std::strlen(s->key));
    std::free(s->key);
    for (TarviSubscriptionFrame *f = s->subscriptions_head, *next; f; f = next) {
        next = f->next;
        tarvi_engine_subscription_frame_free(f);
    }
    s->subscriptions_head = s->subscriptions_tail = nullptr;
    tarvi_engine_session_clear_notification_queue(s, 0);
    if (s->longpoll_answer)
        tarvi_buffer_return(s->longpoll_answer);
    tarvi_connection_reset_session(s);
    tarvi_comm_remote_server_delete_session(s);
    tarvi_lock_mutex_destroy(&s->queue_lock);
    tarvi_lock_mutex_destroy(&s->publish_lock);
    explicit_bzero(s, sizeof *s);
    std::free(s);
    // Closes the gap so the array stays sorted and packed.
    std::memmove(&T().sessions[index], &T().sessions[index + 1], (T().count - index - 1) * sizeof(TarviSession*));
    --T().count;
    T().sessions[T().count] = nullptr;
    tarvi_lock_rw_unlock_write(&T().lock);
    return 0;
}

// Runs at most once per distinct now. It walks from the end, so deleting entry i never shifts an
// entry still to be visited. The i >= count check covers a table that shrank while the lock was
// dropped.
int tarvi_engine_session_delete_expired(uint64_t now, void (*teardown)(TarviSession*))
{
    if (!T().sessions || now <= T().last_expiry)
        return 0;
    T().last_expiry = now;
    tarvi_lock_rw_lock_read(&T().lock);
    const int32_t utc = UtcNow();
    for (uint32_t i = T().count; i-- > 0;) {
        if (i >= T().count)
            continue;
        TarviSession* s = T().sessions[i];
        s->last_poll = utc;
        const char* why = nullptr;
        // Counted in the units of now: with last_connection 100 and ConnectionTimeOut 30, the
        // session expires once now reaches 161.
        if (now > s->last_connection + 2ull * ConnectionTimeOut)
            why = "Expiring session %s due to connection timeout";
        else if (static_cast<int64_t>(SessionTimeOut) + s->last_user_activity < utc)
            why = "Expiring session %s due to session (inactivity) timeout from webpage's";
        else if (s->teardown)
            why = "Tearing session %s down";
        if (!why)
            continue;
        char text[128];
        std::snprintf(text, sizeof text, why, s->id);
        tarvi_log("%s", text);
        // The hex id, parsed as a number, names the session's login details.
        tarvi_delete_user_login_details(static_cast<uint32_t>(std::strtoul(s->id, nullptr, 16)));
        if (teardown)
            teardown(s);
        // The read lock is dropped because delete_idx takes the table lock itself.
        tarvi_lock_rw_unlock_read(&T().lock);
        tarvi_engine_session_delete_idx(i);
        tarvi_lock_rw_lock_read(&T().lock);
    }
    tarvi_lock_rw_unlock_read(&T().lock);
    return 0;
}

int tarvi_engine_session_clear()
{
    // Deletes from the end, so no deletion moves the rest of the array.
    while (T().count)
        tarvi_engine_session_delete_idx(T().count - 1);
    T().last_expiry = 0;
    return 0;
}

int tarvi_engine_session_free()
{
    tarvi_engine_session_clear();
    std::free(T().sessions);
    T().sessions = nullptr;
    int r = 0;
    // The lock is destroyed only if initialize set it up.
    if (T().lock_ready && tarvi_lock_rw_destroy(&T().lock) != 0) {
        tarvi_log("Destroying of session rw mutex failed!");
        r = -1;
    }
    T().lock_ready = 0;
    return r;
}

// Expiry runs on every tick, limited by last_expiry. Authentication data is expired at most once
// per 10 units of now; since last_auth starts at 0, the first pass comes once now reaches 10.
void tarvi_engine_idle_tick(uint64_t now)
{
    tarvi_engine_session_delete_expired(now, DetachOnly);
    static uint64_t last_auth = 0;
    if (now - last_auth >= 10) {
        last_auth = now;
        tarvi_auth_expire_auth_data(now, tarvi_server_auth_lifetime());
    }
}
