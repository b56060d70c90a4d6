// Web HMI server, host side of its users: the realm and the users' password digests and rights
// from "security.cfg", and the access and password-digest callbacks the authentication engine
// asks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct TarviRequestContext;
struct TarviAuthRecord;

struct TarviUserRecord {
    char* name;
    char* digest;  // 32 lowercase hexadecimal digits of MD5(name ":" realm ":" password)
    uint8_t right_a;
    uint8_t highest_right;
};

struct TarviUserRights {
    char* realm;
    TarviUserRecord records[255];
    uint32_t count;
};
extern TarviUserRights user_access_rights_list;

void tarvi_get_acccess_rights();
void tarvi_parse_n_get_access_rights_from_buffer(const char* text, size_t length);
void tarvi_acccess_rights_clear();
int tarvi_authentication_access_cb(const char* method, const char* path, void* tls, const char* realm,
                                   const char* user, int* code);
int tarvi_authentication_digest_cb(const char* realm, const char* user, const char* password, char* out, int* code);
// Answers the rights of the session's user ("Right0" up to the user's highest) as its
// user-information notification.
void tarvi_authentication_user_info_cb(TarviRequestContext* ctx, const TarviAuthRecord* record, const char* user);

// The lowest right that may change values ("WriteRight" of "tarVIGlobal.cfg"; 0 lets every user
// of "security.cfg" write).
extern uint8_t tarvi_write_right;
// Non-zero when the session's user holds the write right; anonymous users only while the server
// asks for no login.
int tarvi_user_may_write(const TarviAuthRecord* user);

// The users logged in to the web HMI (at most four, in login order), kept in the controller's
// login table with ESR17 bit 4 set while any is there.
void tarvi_add_user_login_details(uint32_t session_id, const char* user, uint32_t login_time);
void tarvi_delete_user_login_details(uint32_t session_id);
void tarvi_invalidate_all_user_login_details();
void tarvi_clear_user_login_details();
// The login table's guard byte: set while a change is under way.
extern std::atomic<uint8_t> login_flag;
// Each waits for the guard, takes it and gives it back (nothing calls them).
void tarvi_update_user_login_time();
void tarvi_set_user_login_register_details();

// Users who accepted the licence of the web pages: 256 names of up to 15 characters, kept in
// "LoggedIn_users.txt" of the configuration folder as names each followed by ":".
constexpr uint32_t TARVI_ACCEPTED_USERS = 256;
constexpr size_t TARVI_ACCEPTED_NAME = 16;
extern char Tarvi_LoggedUsers[TARVI_ACCEPTED_USERS][TARVI_ACCEPTED_NAME];
void tarvi_read_update_already_logged_users();
void tarvi_update_already_logged_users(const char* text, size_t length);
// The slot of the name, -1 when absent.
int tarvi_check_already_logged_users(const char* name);
// 1 when the name was added and stored, 0 when present already, refused or not stored.
int tarvi_update_accepted_license_users(const char* name);

struct TarviBuffer;
struct TarviConnection;
// The small endpoints the pages use without a session: a keep-alive ping and the licence
// acceptance. 1 when it answered the request.
int tarvi_ping_func(TarviBuffer** reply);
// Whether the user accepted the licence ("Accepted" or "NotAccepted"), and recording that it did.
int tarvi_display_license_func(TarviBuffer** reply, const char* user);
int tarvi_accepted_license_func(TarviBuffer** reply, const char* user);
int request_hook_callback(const char* method, const char* path, TarviConnection* c, TarviBuffer* request,
                          TarviBuffer** reply, int* deferred, const char* user);
