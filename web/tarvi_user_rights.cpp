/*
 * Loads a realm, user password digests and rights from a configuration file into a fixed table of
 * up to 255 records. It answers the authentication engine's digest, access and user-information
 * callbacks from that table, matching users only within the loaded realm; write permission
 * compares a user's highest right with tarvi_write_right. A second part keeps the controller's
 * login table of up to four sessions as raw 36-byte entries, changed while the login_flag guard is
 * held. A third part keeps the names that accepted the licence in 16-byte slots, read from and
 * appended to a colon-separated file, and answers the POST hook's ping and licence requests with
 * small JSON bodies.
 */
#include "web/tarvi_user_rights.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"

#include "web/tarvi_auth.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

// Each record owns heap copies of its name and digest; tarvi_acccess_rights_clear frees them, and
// every parse starts with that clear.
TarviUserRights user_access_rights_list;
// Compared with highest_right in tarvi_user_may_write; as both are unsigned, 0 lets every listed
// user of the realm pass.
uint8_t tarvi_write_right = 0;

namespace {

// The next token of [at, end) up to one of the delimiters; false at the end.
bool Token(const char*& at, const char* end, const char* delimiters, const char** start, size_t* length)
{
    // Leading delimiters are skipped, so a run of them yields no empty token: "\n\nabc" gives
    // "abc".
    while (at < end && std::strchr(delimiters, *at))
        ++at;
    if (at >= end)
        return false;
    *start = at;
    // at is left on the delimiter that ended the token, not past it, so the caller must step over
    // it.
    while (at < end && !std::strchr(delimiters, *at))
        ++at;
    *length = static_cast<size_t>(at - *start);
    return true;
}

// The number after the field's five-letter word; -1 when it is not a small decimal number.
int RightNumber(const char* field, size_t n)
{
    // Five characters plus one to three digits: "Right7" (n = 6) gives 7 and "Right255" (n = 8)
    // gives 255, while "Right" or "Right1000" gives -1. The first five characters are not
    // compared.
    if (n <= 5 || n > 8)
        return -1;
    for (size_t i = 5; i < n; ++i)
        if (field[i] < '0' || field[i] > '9')
            return -1;
    const std::string digits(field + 5, n - 5);
    // At most three digits, so the value is 0 to 999 and fits an int; range checks are left to the
    // caller.
    return static_cast<int>(std::strtoul(digits.c_str(), nullptr, 10));
}

bool SameRealm(const char* realm)
{
    const char* own = user_access_rights_list.realm;
    // A null realm on either side, including before any file has been loaded, never matches.
    return own && realm && std::strcmp(own, realm) == 0;
}

}  // namespace

void tarvi_acccess_rights_clear()
{
    TarviUserRights& t = user_access_rights_list;
    std::free(t.realm);
    t.realm = nullptr;
    for (uint32_t i = 0; i < t.count; ++i) {
        std::free(t.records[i].name);
        if (t.records[i].digest)
            explicit_bzero(t.records[i].digest, std::strlen(t.records[i].digest));
        std::free(t.records[i].digest);
        // Zeroed records hold null pointers, so a second clear frees nothing twice.
        t.records[i] = {};
    }
    t.count = 0;
}

void tarvi_parse_n_get_access_rights_from_buffer(const char* text, size_t length)
{
    tarvi_acccess_rights_clear();
    TarviUserRights& t = user_access_rights_list;
    const char* at = text;
    const char* end = text + length;
    const char* s;
    size_t n;
    // Text that is empty or only line feeds leaves the table cleared with no realm, so every realm
    // comparison fails.
    if (!Token(at, end, "\n", &s, &n))
        return;
    // The realm line ends in CR LF: its last character is the CR.
    t.realm = tarvi_util_dup(s, n ? n - 1 : 0);
    // Token leaves at on the realm line's line feed, or at end when the text has no more.
    if (at < end)
        ++at;  // the realm line's line feed
    // One user a line: name, digest and the two rights fields; a line short of a field ends
    // the list.
    while (t.count < 255 && end - at >= 4) {
        const char* eol = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        const char* line_end = eol ? eol : end;
        // Dropping a trailing CR keeps it out of the last rights field, which RightNumber would
        // otherwise reject.
        const char* stop = line_end > at && line_end[-1] == '\r' ? line_end - 1 : line_end;
        if (stop == at)
            break;  // an empty line ends the list
        const char* field[4];
        size_t length[4];
        const char* p = at;
        int n = 0;
        // Fields are split at ';' before stop, and the fourth takes the rest of the line:
        // "admin;<digest>;Right3;Right7" gives four fields. Letting p reach stop gives a line
        // ending in ';' an empty last field.
        while (n < 4 && p <= stop) {
            const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(stop - p)));
            const char* e = semi && n < 3 ? semi : stop;
            field[n] = p;
            length[n] = static_cast<size_t>(e - p);
            ++n;
            p = e + 1;
        }
        at = eol ? eol + 1 : end;
        // A line with fewer than four fields, or an empty name or digest, ends the list and keeps
        // the records read before it.
        if (n < 4 || length[0] == 0 || length[1] == 0)
            break;
        TarviUserRecord& r = t.records[t.count];
        r.name = tarvi_util_dup(field[0], length[0]);
        r.digest = tarvi_util_dup(field[1], length[1]);
        const int right_a = RightNumber(field[2], length[2]);
        const int highest = RightNumber(field[3], length[3]);
        r.right_a = static_cast<uint8_t>(right_a);
        r.highest_right = static_cast<uint8_t>(highest);
        // A right that is no number or lies past the eight names makes the whole file suspect:
        // nobody gets rights from it.
        if (right_a < 0 || right_a > 255 || highest < 0 || highest > 7) {
            std::free(r.name);
            std::free(r.digest);
            r = {};
            // Drops the records already accepted and the realm as well, leaving the table empty.
            tarvi_acccess_rights_clear();
            return;
        }
        // A failed copy ends the list; earlier records stay.
        if (!r.name || !r.digest) {
            std::free(r.name);
            std::free(r.digest);
            r = {};
            break;
        }
        // The count grows only after the record is complete, so clear and the callbacks never see
        // a half-filled slot.
        ++t.count;
    }
}

void tarvi_get_acccess_rights()
{
    // Static, so the 64 KB buffer is shared between calls and two loads must not run at once.
    static char text[65536];
    const std::string path = std::string(tarvi_web_directory()) + "/config/security.cfg";
    // The realm line and up to 255 records fit well within the buffer.
    text[0] = 0;
    // If the read leaves the buffer untouched, the zero byte written first makes the text empty
    // and no users are loaded.
    tarvi_read_file(text, sizeof text, Board_Path(path).c_str(), 1);
    tarvi_acccess_rights_clear();
    tarvi_parse_n_get_access_rights_from_buffer(text, std::strlen(text));
    // Wiped after parsing because the file text holds the password digests.
    explicit_bzero(text, sizeof text);
}

// Grants (returns 1 with code 0) only while tarvi_error_page is zero; otherwise it refuses with
// code 10001.
int tarvi_authentication_access_cb(const char*, const char*, void*, const char*, const char*, int* code)
{
    if (tarvi_error_page == 0) {
        *code = 0;
        return 1;
    }
    *code = 10001;
    return 0;
}

int tarvi_authentication_digest_cb(const char* realm, const char* user, const char* password, char* out, int* code)
{
    const TarviUserRights& t = user_access_rights_list;
    *code = 405;
    // Every failing return leaves *code at 405.
    if (t.count == 0 || !user || !SameRealm(realm))
        return -1;
    const int method = tarvi_global_options.auth_method;
    for (uint32_t i = 0; i < t.count; ++i) {
        const TarviUserRecord& r = t.records[i];
        // Only a record of the user's name with a digest of exactly 32 characters is used; others
        // are passed over.
        if (std::strcmp(r.name, user) != 0 || std::strlen(r.digest) != 32)
            continue;
        // With basic authentication the given password is hashed as MD5(user ":" realm ":"
        // password) and compared case-insensitively with the stored digest; with digest
        // authentication the stored digest is handed out without a password check.
        if (method == TARVI_AUTH_BASIC) {
            uint8_t d[16];
            char hex[33];
            tarvi_md5_parts({user, ":", realm, ":", password ? password : ""}, d);
            tarvi_util_hex_encode(d, 16, hex);
            hex[32] = 0;
            if (strcasecmp(hex, r.digest) != 0)
                continue;
        } else if (method != TARVI_AUTH_DIGEST) {
            // Any other method fails at the first record whose name matches.
            return -1;
        }
        // Copies the 32 digits and their terminator, so out must hold 33 bytes.
        std::memcpy(out, r.digest, 33);
        *code = 0;
        return 0;
    }
    return -1;
}

void tarvi_authentication_user_info_cb(TarviRequestContext* ctx, const TarviAuthRecord* record, const char* user)
{
    static constexpr const char* kRights[9] = {"Right0", "Right1", "Right2", "Right3", "Right4",
                                               "Right5", "Right6", "Right7", nullptr};
    const TarviUserRights& t = user_access_rights_list;
    bool answered = false;
    // Records are looked up only when the session's realm equals the loaded one.
    if (record && user && user[0] && record->realm && SameRealm(record->realm)) {
        for (uint32_t i = 0; i < t.count; ++i) {
            if (std::strcmp(t.records[i].name, user) != 0)
                continue;
            const char* rights[9] = {};
            // The clamp keeps the index within the eight names; highest_right 3 gives "Right0" to
            // "Right3", and the zeroed rights[4] ends the list.
            const uint8_t highest = t.records[i].highest_right < 8 ? t.records[i].highest_right : 7;
            for (uint8_t r = 0; r <= highest; ++r)
                rights[r] = kRights[r];
            tarvi_user_info_return(ctx, rights, nullptr, nullptr);
            answered = true;
        }
    }
    // No match, another realm or a missing user still gets an answer, with no rights.
    if (!answered)
        tarvi_user_info_return(ctx, nullptr, nullptr, nullptr);
}

int tarvi_user_may_write(const TarviAuthRecord* user)
{
    // Without a user name, writing is allowed only when the server uses no authentication.
    if (!user || !user->user || !user->user[0])
        return tarvi_global_options.auth_method == TARVI_AUTH_NONE ? 1 : 0;
    const TarviUserRights& t = user_access_rights_list;
    if (!user->realm || !SameRealm(user->realm))
        return 0;
    for (uint32_t i = 0; i < t.count; ++i)
        if (std::strcmp(t.records[i].name, user->user) == 0)
            return t.records[i].highest_right >= tarvi_write_right ? 1 : 0;
    return 0;
}

namespace {

// The table's layout as the controller core keeps it: four entries of 36 bytes (8 unused, the
// login time, the session id, a 17-byte name), two spare words, the count at byte 152.
constexpr size_t kEntry = 36, kEntries = 4, kTimeAt = 8, kIdAt = 12, kNameAt = 16, kNameRoom = 17;

uint8_t* Entry(uint32_t i) { return user_details_list.entries + i * kEntry; }

// Reads four bytes little-endian: bytes 01 02 00 00 give 0x0201.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only the low byte of the stored count is taken.
uint32_t Count() { return user_details_list.count & 0xFF; }

// Waits until no change is under way but does not take the guard itself.
void WaitForGuard()
{
    while (login_flag.load())
        usleep(100);
}

// The table is changed under its guard byte: a changer waits for it in 100-us sleeps.
void TakeGuard()
{
    uint8_t free_guard = 0;
    // On failure compare_exchange_weak writes the value it saw into free_guard, and it may also
    // fail spuriously, so free_guard is set back to 0 before each retry.
    while (!login_flag.compare_exchange_weak(free_guard, 1)) {
        free_guard = 0;
        usleep(100);
    }
}

void ReleaseGuard() { login_flag = 0; }

}  // namespace

std::atomic<uint8_t> login_flag {0};

void tarvi_update_user_login_time()
{
    TakeGuard();
    ReleaseGuard();
}

void tarvi_set_user_login_register_details()
{
    TakeGuard();
    ReleaseGuard();
}

void tarvi_add_user_login_details(uint32_t session_id, const char* user, uint32_t login_time)
{
    TakeGuard();
    const uint32_t n = Count();
    // With four entries already there the new login is dropped and the login status is left as it
    // was.
    if (n >= kEntries) {
        ReleaseGuard();
        return;
    }
    bool present = false;
    // A session id already in the table is not added again, but the login status is still set.
    for (uint32_t i = 0; i < n; ++i)
        present = present || Get32(Entry(i) + kIdAt) == session_id;
    if (!present) {
        uint8_t* e = Entry(n);
        std::memset(e, 0, kEntry);
        Put32(e + kTimeAt, login_time);
        Put32(e + kIdAt, session_id);
        // The entry was zeroed and at most 16 bytes are copied into the 17-byte room, so the name
        // always ends in a zero byte; longer names are cut at 16.
        std::strncpy(reinterpret_cast<char*>(e + kNameAt), user ? user : "", kNameRoom - 1);
        // The count is raised only after the entry is filled.
        user_details_list.count = n + 1;
    }
    tarvi_set_login_status(true);
    ReleaseGuard();
}

void tarvi_delete_user_login_details(uint32_t session_id)
{
    TakeGuard();
    const uint32_t n = Count();
    for (uint32_t i = 0; i < n; ++i) {
        if (Get32(Entry(i) + kIdAt) != session_id)
            continue;
        // Later entries move down one slot, keeping login order: with n = 3 and i = 0, entries 1
        // and 2 become 0 and 1.
        std::memmove(Entry(i), Entry(i + 1), (n - i - 1) * kEntry);
        std::memset(Entry(n - 1), 0, kEntry);
        user_details_list.count = n - 1;
        break;
    }
    // The login status is cleared only when the table is empty, whether or not the id was found.
    if (Count() == 0)
        tarvi_set_login_status(false);
    ReleaseGuard();
}

void tarvi_invalidate_all_user_login_details()
{
    TakeGuard();
    std::memset(user_details_list.entries, 0, kEntries * kEntry);
    tarvi_set_login_status(false);
    ReleaseGuard();
}

void tarvi_clear_user_login_details()
{
    // Zeroes the whole structure, count included, once no change is under way.
    WaitForGuard();
    std::memset(&user_details_list, 0, sizeof user_details_list);
}

char Tarvi_LoggedUsers[TARVI_ACCEPTED_USERS][TARVI_ACCEPTED_NAME];

namespace {

// A name the list file can hold: 1 to 15 printable characters, no ":" (it ends a name there).
bool StorableName(const char* name, size_t n)
{
    // A name under 16 bytes leaves room for its terminator in a 16-byte slot.
    if (n == 0 || n >= TARVI_ACCEPTED_NAME)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (name[i] == ':' || static_cast<uint8_t>(name[i]) < 0x20 || static_cast<uint8_t>(name[i]) > 0x7E)
            return false;
    return true;
}

int Answer(TarviBuffer** reply, const char* json)
{
    char text[512];
    // The JSON text is copied into 512 bytes; anything longer is cut.
    std::snprintf(text, sizeof text, "%s", json);
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 64, 4096, 0);
    if (!content)
        return 0;
    tarvi_buffer_put_text(content, text);
    // 1 only when the engine built the response, reported by a 0 result.
    return tarvi_engine_construct_json_response(1, reply, content) == 0 ? 1 : 0;
}

}  // namespace

void tarvi_update_already_logged_users(const char* text, size_t length)
{
    // Slots are zeroed first so each stored name is terminated and the first empty slot ends
    // lookups.
    std::memset(Tarvi_LoggedUsers, 0, sizeof Tarvi_LoggedUsers);
    uint32_t slot = 0;
    size_t at = 0;
    while (slot < TARVI_ACCEPTED_USERS && at < length) {
        const char* colon = static_cast<const char*>(std::memchr(text + at, ':', length - at));
        if (!colon)
            break;  // a name without its ":" at the end is not taken
        const size_t n = static_cast<size_t>(colon - (text + at));
        // A name the slots cannot hold is skipped, not cut into another user's name.
        if (StorableName(text + at, n))
            std::memcpy(Tarvi_LoggedUsers[slot++], text + at, n);
        // Steps past the ':' whether or not the name was kept: "ann:bob:" fills two slots.
        at += n + 1;
    }
}

void tarvi_read_update_already_logged_users()
{
    static char text[4096];
    text[0] = 0;
    const std::string path = std::string(tarvi_web_directory()) + "/config/LoggedIn_users.txt";
    tarvi_read_file(text, sizeof text, Board_Path(path).c_str(), 1);
    tarvi_update_already_logged_users(text, std::strlen(text));
}

int tarvi_check_already_logged_users(const char* name)
{
    if (!name || !*name)
        return -1;
    // Stops at the first empty slot because slots fill from the front; comparing 16 bytes covers
    // the whole slot.
    for (uint32_t i = 0; i < TARVI_ACCEPTED_USERS && Tarvi_LoggedUsers[i][0]; ++i)
        if (std::strncmp(Tarvi_LoggedUsers[i], name, TARVI_ACCEPTED_NAME) == 0)
            return static_cast<int>(i);
    return -1;
}

int tarvi_update_accepted_license_users(const char* name)
{
    // Invalid names and names already present return 0 without touching the file.
    if (!name || !StorableName(name, std::strlen(name)) || tarvi_check_already_logged_users(name) >= 0)
        return 0;
    uint32_t slot = 0;
    while (slot < TARVI_ACCEPTED_USERS && Tarvi_LoggedUsers[slot][0])
        ++slot;
    if (slot == TARVI_ACCEPTED_USERS)
        return 0;
    // The name is placed in memory before the file is written, so a failed write still leaves it
    // accepted until the list is read again.
    std::memcpy(Tarvi_LoggedUsers[slot], name, std::strlen(name) + 1);
    // Written beneath the card, never through a link.
    const int fd = tarvi_sys_open_on_card(Board_Path("/mnt/USB0/tarVI/config/LoggedIn_users.txt").c_str(),
                                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640);
    // When fdopen fails the descriptor is closed here, as no stream owns it.
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "a");
    if (!f) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    // Appended as "name:", the layout tarvi_update_already_logged_users reads back.
    std::fprintf(f, "%s:", name);
    return std::fclose(f) == 0 ? 1 : 0;
}

int tarvi_ping_func(TarviBuffer** reply) { return Answer(reply, "{\"Result\":\"OK\"}"); }

int tarvi_display_license_func(TarviBuffer** reply, const char* user)
{
    if (!user || !*user)
        return Answer(reply, "{\"Result\":\"Error\"}");
    return Answer(reply, tarvi_check_already_logged_users(user) >= 0 ? "{\"Result\":\"Accepted\"}"
                                                                     : "{\"Result\":\"NotAccepted\"}");
}

int tarvi_accepted_license_func(TarviBuffer** reply, const char* user)
{
    if (!user || !StorableName(user, std::strlen(user)))
        return Answer(reply, "{\"Result\":\"Error\"}");
    tarvi_update_accepted_license_users(user);
    // The answer comes from the in-memory list, so a name already accepted, or one whose file
    // write failed, still gets "OK".
    return Answer(reply, tarvi_check_already_logged_users(user) >= 0 ? "{\"Result\":\"OK\"}"
                                                                     : "{\"Result\":\"Error\"}");
}

int request_hook_callback(const char* method, const char* path, TarviConnection*, TarviBuffer*, TarviBuffer** reply,
                          int*, const char* user)
{
    // Anything but POST returns 0, meaning not answered; paths are compared whole, query included.
    if (!method || !path || std::strcmp(method, "POST") != 0)
        return 0;
    if (std::strcmp(path, "/tarVI/?Ping") == 0)
        return tarvi_ping_func(reply);
    if (std::strcmp(path, "/tarVI/?DisplayLicense") == 0)
        return tarvi_display_license_func(reply, user);
    if (std::strcmp(path, "/tarVI/?AcceptedLicense") == 0)
        return tarvi_accepted_license_func(reply, user);
    return 0;
}
