// Sessions of the web HMI server: created by "createsession" with a key only the page and the
// server know, verified on every request by the signed "X-TarVI:" header with its client nonce,
// ended by "deletesession" or by expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct TarviAuthRecord;
struct TarviBuffer;
struct TarviConnection;
struct TarviRemoteSession;
struct TarviSubscriptionFrame;
struct TarviNotification;

// Users logged in to the web HMI; the entries belong to the server, the count is read outside.
struct TarviLoginTable {
    uint8_t entries[152];
    uint32_t count;
};
static_assert(sizeof(TarviLoginTable) == 156 && offsetof(TarviLoginTable, count) == 152);

extern TarviLoginTable user_details_list;

constexpr int TARVI_CNONCE_WINDOW = 8;

struct TarviSession {
    char id[9];
    char* key;
    uint32_t timeout;
    uint64_t last_connection;
    int32_t highest_cnonce;
    int32_t cnonce_window[TARVI_CNONCE_WINDOW];
    uint32_t teardown;
    TarviSubscriptionFrame* subscriptions_head;
    TarviSubscriptionFrame* subscriptions_tail;
    uint32_t subscription_count;
    pthread_mutex_t queue_lock;
    pthread_mutex_t publish_lock;
    TarviNotification* queue_oldest;
    TarviNotification* queue_newest;
    uint32_t queue_count;
    TarviBuffer* longpoll_answer;
    TarviConnection* longpoll_connection;
    uint64_t longpoll_parked;
    uint32_t longpoll_max_results;
    TarviRemoteSession* remote_sessions;
    int32_t last_user_activity;
    int32_t last_poll;
};

struct TarviSessionTable {
    TarviSession** sessions;
    uint32_t count;
    uint32_t next_id;
    uint64_t last_expiry;
    pthread_rwlock_t lock;
    int lock_ready;
};
extern TarviSessionTable tarvi_session_table;

int tarvi_engine_session_initialize();
// ha1_given: password_or_ha1 holds the 16-byte HA1 of an authenticated request (else a password).
int tarvi_engine_session_create(uint64_t now, const char* timeout, const char* cipher, int encrypted, const char* realm,
                                const char* user, const void* password_or_ha1, int ha1_given, TarviSession** out,
                                int* error);
// value: the header's value and line end, length bytes of it readable.
int tarvi_engine_session_verify_header(const char* value, size_t length, TarviSession** out, uint32_t* index,
                                       int* remote_server, TarviRemoteSession** remote_session);
// The check with the time of the request (half seconds).
int tarvi_engine_session_verify_header_at(uint64_t now, const char* value, size_t length, TarviSession** out,
                                          uint32_t* index, int* remote_server, TarviRemoteSession** remote_session);
int tarvi_engine_session_get_id(const char* id, TarviSession** out, uint32_t* index, int* error);
int tarvi_engine_session_get_id_raw(const char* id, TarviSession** out, uint32_t* index, int* error);
int tarvi_engine_session_compare_str(const char* a, const char* b);
TarviAuthRecord* tarvi_engine_session_get_user_data(TarviSession* s);
int tarvi_engine_session_login(TarviSession* s, const char* user, const char* password_cipher,
                               const char* password_digest, TarviAuthRecord* record, int* error);
int tarvi_engine_session_logout(TarviSession* s, int* error);
int tarvi_engine_session_change_password(TarviSession* s, const char* user, const char* old_cipher,
                                         const char* new_cipher, const char* digest, int* error);
int tarvi_engine_session_delete_idx(uint32_t index);
int tarvi_engine_session_delete_expired(uint64_t now, void (*teardown)(TarviSession*));
int tarvi_engine_session_free();
int tarvi_engine_session_clear();
void tarvi_engine_idle_tick(uint64_t now);
