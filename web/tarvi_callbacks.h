// Web HMI server: the host's callback table and the data interface through which the host
// answers a request context or pushes value changes into the sessions' publish queues. The
// engine knows nothing of registers or variables; everything goes through these slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "web/tarvi_json.h"

struct TarviAuthRecord;
struct TarviBuffer;
struct TarviConnection;
struct TarviSession;
struct TarviSubscriptionFrame;
struct TarviSubscriptionItem;

enum TarviRequestKind : uint32_t {
    TARVI_CTX_READ = 0, TARVI_CTX_WRITE = 1, TARVI_CTX_SUBSCRIPTION_READ = 2, TARVI_CTX_LIST_PROCESS_IMAGE = 3,
    TARVI_CTX_READ_PROCESS_IMAGE = 4, TARVI_CTX_USER_INFO = 5, TARVI_CTX_FILTER_QUERY = 6, TARVI_CTX_READ_HISTORY = 7
};

// Lives for one callback call; the host never keeps it.
struct TarviRequestContext {
    uint32_t kind;
    TarviBuffer* answer;
    uint32_t answered;
    TarviSubscriptionFrame* frame;
    TarviSubscriptionItem* item;
    int32_t error;
    TarviSession* session;
    const char* user_name;
};

// A filter condition: the entry's name and its value split at the first ':'; a null name ends
// the list.
struct TarviFilterCondition {
    const char* name;
    const char* left;
    const char* right;
};

using TarviUser = const TarviAuthRecord*;

struct TarviCallbackTable {
    // Non-zero when the hook answered the request itself (reply placed).
    int (*request_hook)(const char* method, const char* path, TarviConnection* c, TarviBuffer* request,
                        TarviBuffer** reply, int* deferred, const char* user);
    void (*response_hook)(const char* method, const char* path, TarviConnection* c, TarviBuffer* response);
    const char* (*error_text_simple)(int code);
    int (*error_text_ex)(int code, const char** text, const TarviLocalizedText** localized, int* free_after);
    void (*read_simple)(TarviRequestContext* ctx, TarviUser user, const char* address);
    void (*write_simple)(TarviRequestContext* ctx, TarviUser user, const char* address, const char* value,
                         uint32_t length);
    void (*list_process_image)(TarviRequestContext* ctx, TarviUser user, int reserved);
    void (*read_process_image)(TarviRequestContext* ctx, TarviUser user, int reserved);
    void (*alarm_read)(TarviRequestContext* ctx, TarviUser user, const char* address);
    // Null-terminated lists of at most 32 addresses.
    void (*read_multi)(TarviRequestContext* ctx, TarviUser user, const char* const* addresses);
    void (*write_multi)(TarviRequestContext* ctx, TarviUser user, const char* const* addresses,
                        const char* const* values, const uint32_t* lengths);
    int (*deferred_address)(const char* address);
    void (*subscribe_data)(TarviSubscriptionItem* item, TarviUser user, const char* address, uint32_t* handle,
                           uint32_t* replace_queued, int* error);
    void (*unsubscribe_data)(uint32_t handle, int* error);
    void (*subscribe_alarm)(TarviSubscriptionItem* item, TarviUser user, const char* address, uint32_t* handle,
                            uint32_t* replace_queued, int* error);
    void (*unsubscribe_alarm)(uint32_t handle, int* error);
    void (*subscribe_filter)(TarviSubscriptionItem* item, TarviUser user, const char* aggregation, double interval,
                             const TarviFilterCondition* conditions, uint32_t* handle, int* error);
    void (*unsubscribe_filter)(uint32_t handle, int* error);
    void (*query_filter)(TarviRequestContext* ctx, TarviUser user, const char* aggregation, double interval,
                         const TarviFilterCondition* conditions);
    void (*acknowledge_alarm)(TarviUser user, const char* address, int* error);
    void (*read_history)(TarviRequestContext* ctx, TarviUser user, const char* const* addresses,
                         const TarviTimestamp* start, const TarviTimestamp* end, int return_bounds,
                         const char* aggregation, double interval);
    int (*change_password)(const char* realm, const char* user, const char* old_password, const char* new_password,
                           int* error);
    // Method, path, TLS object, realm and user (none when anonymous), out error: non-zero lets
    // the request through.
    int (*access_check)(const char* method, const char* path, void* tls, const char* realm, const char* user,
                        int* error);
    // Realm and user, the password (none for Digest), out 33-byte HA1 text, out error: 0, or
    // negative with the error.
    int (*password_digest)(const char* realm, const char* user, const char* password, char* out, int* error);
    void (*user_info)(TarviRequestContext* ctx, TarviUser record, const char* user);
};

// The table lives in the server's context: every server start empties it.
TarviCallbackTable& tarvi_callbacks();

// A setter of the host's callbacks: stores its arguments into the table members it names, in
// that order.
template <auto... Member>
struct TarviCallbackSetter {
    void operator()(std::remove_reference_t<decltype(std::declval<TarviCallbackTable&>().*Member)>... cb) const
    {
        TarviCallbackTable& t = tarvi_callbacks();
        ((t.*Member = cb), ...);
    }
};

inline constexpr TarviCallbackSetter<&TarviCallbackTable::request_hook> tarvi_server_set_request_hook_callback;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::response_hook> tarvi_server_set_response_hook_callback;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::error_text_simple> tarvi_server_set_error_callback_simple;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::error_text_ex> tarvi_server_set_error_callback_ex;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::read_simple, &TarviCallbackTable::write_simple>
    tarvi_server_set_basic_callbacks_simple;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::read_multi, &TarviCallbackTable::write_multi>
    tarvi_server_set_basic_callbacks_multi;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::list_process_image, &TarviCallbackTable::read_process_image>
    tarvi_server_set_processimage_callbacks;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::subscribe_alarm, &TarviCallbackTable::unsubscribe_alarm,
                                     &TarviCallbackTable::alarm_read, &TarviCallbackTable::acknowledge_alarm>
    tarvi_server_set_alarm_callbacks;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::deferred_address> tarvi_server_set_deferred_address_callback;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::subscribe_data, &TarviCallbackTable::unsubscribe_data>
    tarvi_server_set_advanced_callbacks;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::subscribe_filter, &TarviCallbackTable::unsubscribe_filter,
                                     &TarviCallbackTable::query_filter>
    tarvi_server_set_scada_callbacks;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::read_history> tarvi_server_set_history_callbacks;
inline constexpr TarviCallbackSetter<&TarviCallbackTable::access_check, &TarviCallbackTable::password_digest,
                                     &TarviCallbackTable::user_info, &TarviCallbackTable::change_password>
    tarvi_server_set_auth_callbacks;
void tarvi_server_set_error_logging_cb(void (*cb)(const char* text));
void tarvi_server_set_idle_cb(void (*cb)(uint64_t now));

// Data interface: 0 done; 1 no context (or a refused subscription read); 2 wrong kind; 3 the
// answer would pass its maximum (context error 304); 4 no memory (900).
int tarvi_data_read_return(TarviRequestContext* ctx, const TarviValue* value, const TarviTimestamp* timestamp,
                           int32_t status, const TarviLocalizedText* description, const char* user_name, int error);
int tarvi_data_write_return(TarviRequestContext* ctx, int error);
void tarvi_data_notify(TarviSubscriptionItem* item, const TarviValue* value, const TarviTimestamp* timestamp,
                       int32_t status, const TarviLocalizedText* description, const char* user_name);
void tarvi_data_filter_notify(TarviSubscriptionItem* item, const char* address, const TarviValue* value,
                              const TarviTimestamp* timestamp, int32_t status, const TarviLocalizedText* description,
                              const char* user_name);
int tarvi_user_info_return(TarviRequestContext* ctx, const char* const* rights, const char* const* keys,
                           const TarviValue* values);
int tarvi_list_processimage_return(TarviRequestContext* ctx, const char* address);
int tarvi_read_processimage_return(TarviRequestContext* ctx, const TarviValue* value, const TarviTimestamp* timestamp,
                                   int32_t status, const TarviLocalizedText* description, const char* user_name,
                                   int error);
int tarvi_read_history_return(TarviRequestContext* ctx, const char* address, const TarviValue* value,
                              const TarviTimestamp* timestamp, int32_t status, const TarviLocalizedText* description,
                              const char* user_name);
int tarvi_data_filter_read_return(TarviRequestContext* ctx, const char* address, const TarviValue* value,
                                  const TarviTimestamp* timestamp, int32_t status,
                                  const TarviLocalizedText* description, const char* user_name);
int tarvi_event_filter_read_return(TarviRequestContext* ctx, const char* address, uint32_t type,
                                   const TarviTimestamp* timestamp, const TarviValue* value,
                                   const TarviLocalizedText* event_text, const char* user_name);
int tarvi_alarm_filter_read_return(TarviRequestContext* ctx, const char* address, uint32_t type, uint32_t state,
                                   uint32_t priority, const TarviTimestamp* timestamp, const TarviValue* value,
                                   const TarviLocalizedText* event_text, const char* display, const char* user_name);
void tarvi_alarm_notify(TarviSubscriptionItem* item, uint32_t state, uint32_t priority,
                        const TarviTimestamp* timestamp, const TarviValue* value,
                        const TarviLocalizedText* event_text, const char* display, const char* user_name);
void tarvi_alarm_filter_notify(TarviSubscriptionItem* item, const char* address, uint32_t state, uint32_t priority,
                               const TarviTimestamp* timestamp, const TarviValue* value,
                               const TarviLocalizedText* event_text, const char* display, const char* user_name);
int tarvi_alarm_read_return(TarviRequestContext* ctx, uint32_t state, uint32_t priority,
                            const TarviTimestamp* timestamp, const TarviValue* value,
                            const TarviLocalizedText* event_text, const char* display, const char* user_name,
                            int error);
// The ids of the session group around the subscriber at index: NUL-terminated texts and one
// more NUL into out (or measured without it); *after gets the index just past the group.
size_t tarvi_data_compute_id_list(const TarviSubscriptionItem* item, uint32_t index, char* out, uint32_t* after);
