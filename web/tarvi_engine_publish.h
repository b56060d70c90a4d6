// Web HMI server: the publish queue of every session, the "publish" answer and the long poll
// that parks a "publish" until something is queued or half the session's time-out has passed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "web/tarvi_json.h"

struct TarviAuthResult;
struct TarviBuffer;
struct TarviConnection;
struct TarviSession;
struct TarviSubscriptionItem;

enum TarviNotificationKind : uint32_t { TARVI_NOTE_USER_INFO = 0, TARVI_NOTE_DATA = 1, TARVI_NOTE_ALARM = 2 };

// One heap block: the texts live behind the fixed fields.
struct TarviNotification {
    TarviNotification* newer;
    TarviNotification* older;
    TarviSubscriptionItem* item;  // only where a newer one may replace it
    uint32_t kind;
    TarviValue value;
    TarviTimestamp timestamp;
    int32_t status;  // alarm: the state
    uint32_t priority;
    const char* address;
    const char* description;  // packed localized text (event text of an alarm), or null
    const char* display;
    const char* user_name;
    const char* ids;     // NUL-separated, ending with an empty text
    const char* rights;  // user info: NUL-separated, ending with an empty text, or null
    const char* const* keys;  // user info: key names, pair_count of them
    const TarviValue* values;
    uint32_t pair_count;
};

int tarvi_engine_session_insert_notification(TarviSession* s, TarviNotification* n, TarviSubscriptionItem* item,
                                             int* error);
TarviNotification* tarvi_engine_session_get_next_notification(TarviSession* s);
void tarvi_engine_session_unlink_notification(TarviSession* s, TarviNotification* n);
int tarvi_engine_session_clear_notification_queue(TarviSession* s, int data_only);
void tarvi_engine_clear_notifications_of_item(TarviSubscriptionItem* item, uint32_t index);
void tarvi_engine_session_do_publish(TarviSession* s, uint32_t max_results, TarviBuffer* answer);
size_t tarvi_engine_publish_item_serialize(const TarviNotification* n, char* out, size_t room);
int tarvi_engine_handle_publish_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                        const TarviAuthResult* auth, TarviBuffer** reply);
void tarvi_engine_notification_free(TarviNotification* n);
// The tick's long-poll check: answers every parked request that has something queued or has
// waited half its session's time-out.
void tarvi_engine_longpoll_tick(uint64_t now);
// Answers a session's parked request with the error object of code behind what it holds
// (teardown), or returns its buffer when it has no connection.
void tarvi_engine_longpoll_answer_error(TarviSession* s, int code);
// A parked connection dropped: its buffer goes back, the session waits for nobody.
void tarvi_engine_longpoll_dropped(TarviConnection* c);
