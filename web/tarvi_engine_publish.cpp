/*
 * Keeps each session's publications as a doubly linked queue from oldest to newest and turns it
 * into the JSON answer of "publish". A subscription item that replaces queued values keeps, for
 * each subscriber, a slot pointing at the session's pending entry, so a newer change takes that
 * entry's place in the queue instead of adding one. tarvi_engine_session_do_publish first measures
 * the oldest entries with a serialize pass that has no output buffer, then writes and frees as
 * many as fit. A "publish" with nothing queued can be parked on the session; a later publish, the
 * periodic tick, an error or a dropped connection answers or releases it. queue_lock guards the
 * list and the item slots; publish_lock is held for a whole publish and around freeing a replaced
 * entry.
 */
#include "web/tarvi_engine_publish.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_handlers.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

// Opening of every publish answer; the measured size always includes it and the widest end, so a
// started answer can always be closed.
constexpr char kHead[] = "{\"result\":[";
// The end with the widest count.
constexpr size_t kEndRoom = sizeof("],\"remaining\":4294967295}") - 1;
// Status sent in place of a data value that is NaN, whose value is then sent as 0.
constexpr int32_t kNotANumberStatus = static_cast<int32_t>(0x803C0000u);

// A zero option falls back to the built-in queue length.
uint32_t QueueLimit()
{
    return tarvi_global_options.publish_queue_length ? tarvi_global_options.publish_queue_length : 4608;
}

// Only data and alarm items with replace_queued set get an entry replaced in place; a null item
// never merges.
bool Merges(const TarviSubscriptionItem* item)
{
    return item && item->replace_queued && (item->kind == TARVI_ITEM_DATA || item->kind == TARVI_ITEM_ALARM);
}

// Index of the first subscriber belonging to s, or -1. SetSlots and
// tarvi_engine_clear_notifications_of_item treat a session's subscribers as one adjacent run that
// starts here.
int32_t FirstOfSession(const TarviSubscriptionItem* item, const TarviSession* s)
{
    for (uint32_t i = 0; i < item->subscriber_count; ++i)
        if (item->subscribers[i]->session == s)
            return static_cast<int32_t>(i);
    return -1;
}

// Stops at the first subscriber of another session, so only the run of s starting at from is
// pointed at n.
void SetSlots(TarviSubscriptionItem* item, uint32_t from, const TarviSession* s, TarviNotification* n)
{
    for (uint32_t i = from; i < item->subscriber_count && item->subscribers[i]->session == s; ++i)
        item->queued[i] = n;
}

// Drops every slot of the item that still names n and unbinds n, so a sent or freed entry is never
// merged into afterwards.
void ClearSlotsNaming(TarviNotification* n)
{
    TarviSubscriptionItem* item = n->item;
    if (!item)
        return;
    for (uint32_t i = 0; i < item->subscriber_count; ++i)
        if (item->queued[i] == n)
            item->queued[i] = nullptr;
    n->item = nullptr;
}

// Writes and measures with the same calls: n always grows by the full length of each piece, and
// bytes are copied only when out is set and they fit. With a null out the result is only the size.
struct Out {
    char* out;
    size_t room;
    size_t n = 0;
    // Null in measuring mode, so the JSON writers handed At() and Left() also only count.
    char* At() { return out ? out + n : nullptr; }
    size_t Left() const { return out ? room - n : 0; }
    void Raw(const char* text)
    {
        const size_t l = std::strlen(text);
        if (out && n + l <= room)
            std::memcpy(out + n, text, l);
        n += l;
    }
    void Key(const char* k)
    {
        Raw(",\"");
        Raw(k);
        Raw("\":");
    }
    void Str(const char* text) { n += tarvi_json_put_string(At(), Left(), text, -1); }
    void Int(int32_t v, int is_unsigned) { n += tarvi_json_put_integer(At(), Left(), v, is_unsigned); }
    // Walks a NUL-separated list up to its empty text: "a\0b\0\0" gives
    // "subscriptionid":["a","b"], and a null list gives an empty array.
    void Ids(const char* ids)
    {
        Raw("\"subscriptionid\":[");
        for (const char* p = ids; p && *p; p += std::strlen(p) + 1) {
            if (p != ids)
                Raw(",");
            Str(p);
        }
        Raw("]");
    }
};

}  // namespace

// A notification and its texts are one allocation, so one free releases all of it.
void tarvi_engine_notification_free(TarviNotification* n) { std::free(n); }

// Returns 0 when n was queued or merged, -1 with error 500 for a null session or notification and
// 461 when the queue is full. In a merge n takes the old entry's place and neighbours in the list,
// so the queue's order and count stay as they were, and the old entry is freed.
int tarvi_engine_session_insert_notification(TarviSession* s, TarviNotification* n, TarviSubscriptionItem* item,
                                             int* error)
{
    if (!s || !n) {
        if (error)
            *error = 500;
        return -1;
    }
    tarvi_lock_mutex_lock(&s->queue_lock);
    const bool merges = Merges(item);
    const int32_t first = merges ? FirstOfSession(item, s) : -1;
    // n remembers its item only when slots will point at it, which is what ClearSlotsNaming later
    // follows.
    n->item = first >= 0 ? item : nullptr;
    // The session already has an unsent entry for this item: it is replaced rather than a second
    // one queued.
    if (first >= 0 && item->queued[first]) {
        TarviNotification* old = item->queued[first];
        n->newer = old->newer;
        n->older = old->older;
        (n->newer ? n->newer->older : s->queue_newest) = n;
        (n->older ? n->older->newer : s->queue_oldest) = n;
        SetSlots(item, static_cast<uint32_t>(first), s, n);
        // The replaced entry is freed under publish_lock as well, the lock a publish holds while
        // writing entries.
        tarvi_lock_mutex_lock(&s->publish_lock);
        tarvi_engine_notification_free(old);
        tarvi_lock_mutex_unlock(&s->publish_lock);
        tarvi_lock_mutex_unlock(&s->queue_lock);
        *error = 0;
        return 0;
    }
    // When the queue is full n is neither linked nor freed here.
    if (s->queue_count >= QueueLimit()) {
        // The teardown flag makes the overflow log once per session, not once per refused entry.
        if (!s->teardown) {
            char text[128];
            std::snprintf(text, sizeof text, "Publish queue overflow on session %s (%d items)", s->id,
                          static_cast<int>(s->queue_count));
            tarvi_log("%s", text);
            s->teardown = 1;
        }
        n->item = nullptr;
        tarvi_lock_mutex_unlock(&s->queue_lock);
        *error = 461;
        return -1;
    }
    // New entries go in at the newest end; publications leave from the oldest end.
    n->newer = nullptr;
    n->older = s->queue_newest;
    (s->queue_newest ? s->queue_newest->newer : s->queue_oldest) = n;
    s->queue_newest = n;
    ++s->queue_count;
    // From now on the session's slots name n, so the item's next change replaces it.
    if (first >= 0)
        SetSlots(item, static_cast<uint32_t>(first), s, n);
    tarvi_lock_mutex_unlock(&s->queue_lock);
    *error = 0;
    return 0;
}

// Splices n out and clears its links; the count never goes below zero. The item's slots are left
// alone, which callers clear with ClearSlotsNaming or by hand.
void tarvi_engine_session_unlink_notification(TarviSession* s, TarviNotification* n)
{
    tarvi_lock_mutex_lock(&s->queue_lock);
    (n->newer ? n->newer->older : s->queue_newest) = n->older;
    (n->older ? n->older->newer : s->queue_oldest) = n->newer;
    n->newer = n->older = nullptr;
    if (s->queue_count)
        --s->queue_count;
    tarvi_lock_mutex_unlock(&s->queue_lock);
}

// Takes the oldest entry, so publications leave in the order they were queued; null when the queue
// is empty.
TarviNotification* tarvi_engine_session_get_next_notification(TarviSession* s)
{
    tarvi_lock_mutex_lock(&s->queue_lock);
    TarviNotification* n = s->queue_oldest;
    if (n) {
        tarvi_engine_session_unlink_notification(s, n);
        // A later change of the item is queued anew, not merged into an entry being sent.
        ClearSlotsNaming(n);
    }
    tarvi_lock_mutex_unlock(&s->queue_lock);
    return n;
}

// With data_only set, user-info and alarm entries stay queued. The next entry is read before the
// current one is freed. Always returns 0.
int tarvi_engine_session_clear_notification_queue(TarviSession* s, int data_only)
{
    tarvi_lock_mutex_lock(&s->queue_lock);
    for (TarviNotification *n = s->queue_oldest, *next; n; n = next) {
        next = n->newer;
        if (data_only && n->kind != TARVI_NOTE_DATA)
            continue;
        tarvi_engine_session_unlink_notification(s, n);
        ClearSlotsNaming(n);
        tarvi_engine_notification_free(n);
    }
    tarvi_lock_mutex_unlock(&s->queue_lock);
    return 0;
}

// Frees the entry queued for one subscriber unless a neighbouring subscriber of the same session
// still points at it. Example: subscribers of sessions A, A, B and index 0: index 1 shares the
// entry, so it stays queued.
void tarvi_engine_clear_notifications_of_item(TarviSubscriptionItem* item, uint32_t index)
{
    if (!item || index >= item->subscriber_count || !item->queued[index])
        return;
    TarviSession* s = item->subscribers[index]->session;
    const bool shared = (index > 0 && item->subscribers[index - 1]->session == s) ||
                        (index + 1 < item->subscriber_count && item->subscribers[index + 1]->session == s);
    if (shared || !s)
        return;
    tarvi_lock_mutex_lock(&s->queue_lock);
    TarviNotification* n = item->queued[index];
    tarvi_engine_session_unlink_notification(s, n);
    item->queued[index] = nullptr;
    n->item = nullptr;
    tarvi_engine_notification_free(n);
    tarvi_lock_mutex_unlock(&s->queue_lock);
}

// Returns the entry's full JSON length, writing it only when out is set; both passes produce the
// same bytes, which do_publish relies on. User info is type 0 with an empty subscription id, data
// type 1 and alarm type 2.
size_t tarvi_engine_publish_item_serialize(const TarviNotification* n, char* out, size_t room)
{
    Out o {out, room};
    if (n->kind == TARVI_NOTE_USER_INFO) {
        o.Raw("{\"type\":0,\"subscriptionid\":[\"\"]");
        if (n->rights) {
            o.Key("right");
            o.Raw("[");
            for (const char* p = n->rights; *p; p += std::strlen(p) + 1) {
                if (p != n->rights)
                    o.Raw(",");
                o.Str(p);
            }
            o.Raw("]");
        }
        // A "username" pair among the keys replaces the one added from user_name.
        bool named = false;
        for (uint32_t i = 0; i < n->pair_count; ++i) {
            o.Raw(",");
            o.Str(n->keys[i]);
            o.Raw(":");
            o.n += tarvi_json_put_data_value(o.At(), o.Left(), &n->values[i]);
            named = named || std::strcmp(n->keys[i], "username") == 0;
        }
        if (!named) {
            o.Key("username");
            o.Str(n->user_name ? n->user_name : "");
        }
        o.Raw("}");
        return o.n;
    }
    const bool alarm = n->kind == TARVI_NOTE_ALARM;
    o.Raw(alarm ? "{\"type\":2," : "{\"type\":1,");
    o.Ids(n->ids);
    o.Key("address");
    o.Str(n->address ? n->address : "");
    TarviValue value = n->value;
    int32_t status = n->status;
    // NaN cannot be written as JSON: the value goes out as 0 and the status is replaced.
    if (!alarm && value.type == TARVI_VALUE_DOUBLE && std::isnan(value.payload.d)) {
        value.payload.d = 0;
        status = kNotANumberStatus;
    }
    // An alarm sends its status as the unsigned "state" and a timestamp when either part is set;
    // data sends a timestamp only with nonzero seconds.
    if (alarm) {
        o.Key("state");
        o.Int(n->status, 1);
        o.Key("priority");
        o.Int(static_cast<int32_t>(n->priority), 1);
        if (n->timestamp.seconds || n->timestamp.nanoseconds) {
            o.Key("timestamp");
            o.n += tarvi_json_put_timestamp(o.At(), o.Left(), &n->timestamp);
        }
    }
    if (value.type != TARVI_VALUE_NONE) {
        o.Key("value");
        o.n += tarvi_json_put_data_value(o.At(), o.Left(), &value);
    }
    if (!alarm) {
        if (n->timestamp.seconds) {
            o.Key("timestamp");
            o.n += tarvi_json_put_timestamp(o.At(), o.Left(), &n->timestamp);
        }
        // A zero status is left out of a data entry.
        if (status != 0) {
            o.Key("status");
            o.Int(status, 0);
        }
    }
    if (n->description) {
        o.Key(alarm ? "eventtext" : "description");
        o.n += tarvi_json_serialize_localized_strings(o.At(), o.Left(), n->description);
    }
    if (alarm && n->display) {
        o.Key("display");
        o.Str(n->display);
    }
    if (n->user_name) {
        o.Key("username");
        o.Str(n->user_name);
    }
    o.Raw("}");
    return o.n;
}

// Locks the session table for reading, then the queue, then publishing. Measures up to max_results
// of the oldest entries plus a comma between each, and grows the answer once to the smaller of
// that and the room left below its maximum. If not even the head and widest end fit, the answer is
// left as it was. Example: 5 queued, max_results 3, all fitting: three are written and "remaining"
// is 2.
void tarvi_engine_session_do_publish(TarviSession* s, uint32_t max_results, TarviBuffer* answer)
{
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    tarvi_lock_mutex_lock(&s->queue_lock);
    tarvi_lock_mutex_lock(&s->publish_lock);
    const uint32_t queued = s->queue_count;
    uint64_t measured = std::strlen(kHead) + kEndRoom;
    // Each entry's size as measured here serves again when it is written: the queue's oldest
    // entries are the ones written, in this order.
    std::vector<size_t> sizes;
    for (TarviNotification* n = s->queue_oldest; n && sizes.size() < max_results; n = n->newer) {
        sizes.push_back(tarvi_engine_publish_item_serialize(n, nullptr, 0));
        measured += sizes.back() + (sizes.size() > 1 ? 1 : 0);
    }
    const uint64_t room = answer->maximum > answer->length ? answer->maximum - answer->length : 0;
    const uint64_t take = measured < room ? measured : room;
    // One grow before writing, so answer->data does not move while entries are written into it.
    if (take >= std::strlen(kHead) + kEndRoom && tarvi_buffer_grow(answer, answer->length + static_cast<uint32_t>(take)) == 0) {
        const uint32_t limit = answer->length + static_cast<uint32_t>(take);
        auto put = [answer](const char* text, size_t l) {
            std::memcpy(answer->data + answer->length, text, l);
            answer->length += static_cast<uint32_t>(l);
        };
        put(kHead, std::strlen(kHead));
        uint32_t written = 0;
        while (written < sizes.size() && s->queue_oldest) {
            TarviNotification* n = s->queue_oldest;
            const size_t size = sizes[written] + (written ? 1 : 0);
            // Entries that do not fit stay queued for the next publish and are counted in
            // "remaining".
            if (answer->length + size + kEndRoom > limit)
                break;
            // Takes off the same oldest entry whose size was measured for this position.
            n = tarvi_engine_session_get_next_notification(s);
            if (written)
                put(",", 1);
            answer->length += static_cast<uint32_t>(tarvi_engine_publish_item_serialize(
                n, reinterpret_cast<char*>(answer->data + answer->length), limit - answer->length));
            tarvi_engine_notification_free(n);
            ++written;
        }
        char end[40];
        // queued was counted under queue_lock, which is still held, so it is no smaller than
        // written.
        const int l = std::snprintf(end, sizeof end, "],\"remaining\":%u}", queued - written);
        put(end, static_cast<size_t>(l));
    }
    tarvi_lock_mutex_unlock(&s->publish_lock);
    tarvi_lock_mutex_unlock(&s->queue_lock);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
}

namespace {

// Answers the session's parked request: the HTTP head is had first, so that nothing is taken
// off the queue for an answer that cannot be sent. Without one the session is torn down.
void AnswerParked(TarviSession* s, int code)
{
    // The parked state is cleared first, so whatever follows, the session no longer waits on this
    // request.
    TarviConnection* c = s->longpoll_connection;
    TarviBuffer* content = s->longpoll_answer;
    const uint32_t max_results = s->longpoll_max_results;
    s->longpoll_connection = nullptr;
    s->longpoll_answer = nullptr;
    s->longpoll_parked = 0;
    s->longpoll_max_results = 0;
    if (!content)
        return;
    // Without a connection there is nobody to answer: the buffer goes back.
    if (!c) {
        tarvi_buffer_return(content);
        return;
    }
    // The connection no longer belongs to the parked session.
    c->longpoll_parked = 0;
    c->session = nullptr;
    TarviBuffer* head = tarvi_engine_initialize_response(200, "OK", static_cast<int>(c->keep_alive));
    if (!head) {
        tarvi_log("Got no buffer for session %s longpoll answer", s->id);
        s->teardown = 1;
        tarvi_buffer_return(content);
        return;
    }
    // A nonzero code answers with the error object, and the queue is left untouched.
    if (code)
        tarvi_engine_construct_json_error_response_with_content(content, code);
    else
        tarvi_engine_session_do_publish(s, max_results, content);
    // On failure tarvi_engine_construct_json_response has already returned content; only the head
    // is returned here.
    if (tarvi_engine_construct_json_response(static_cast<int>(c->keep_alive), &head, content) == 0)
        tarvi_comm_send(c, head);
    else
        tarvi_buffer_return(head);
}

}  // namespace

// Answers 454 without a session. A "longpoll" of "false" (any case) or "0" turns parking off for
// this request. A "maxresults" that is not a number converts to 0, which sends an empty list with
// every queued entry counted as remaining.
int tarvi_engine_handle_publish_request(TarviConnection* c, TarviBuffer* request, TarviSession* session,
                                        const TarviAuthResult*, TarviBuffer** reply)
{
    if (!session)
        return tarvi_engine_construct_json_error_response(reply, c ? static_cast<int>(c->keep_alive) : 0, 454);
    bool longpoll = tarvi_global_options.longpoll_support != 0;
    if (const char* v = tarvi_engine_form_value(request, "longpoll"))
        if (strcasecmp(v, "false") == 0 || std::strcmp(v, "0") == 0)
            longpoll = false;
    uint32_t max_results = 65535;
    if (const char* v = tarvi_engine_form_value(request, "maxresults"))
        max_results = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    // A second "publish" first answers the one parked before it.
    if (session->longpoll_answer)
        AnswerParked(session, 0);
    TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 512, tarvi_global_options.max_answer_size, 0);
    // Without a buffer the handler returns 0 and no reply.
    if (!content)
        return 0;
    // Parks only with an empty queue, long polling on and a connection; the reply stays null and
    // the answer is sent later by AnswerParked.
    if (session->queue_count == 0 && longpoll && c) {
        session->longpoll_answer = content;
        session->longpoll_connection = c;
        session->longpoll_max_results = max_results;
        session->longpoll_parked = tarvi_sys_get_current_monotonous_time();
        c->longpoll_parked = 1;
        c->session = session;
        return 0;
    }
    tarvi_engine_session_do_publish(session, max_results, content);
    return tarvi_engine_construct_json_response(c ? static_cast<int>(c->keep_alive) : 0, reply, content);
}

// A parked request is answered when something is queued or at parked time plus half the session's
// time-out: parked at 1000 with a time-out of 60, it is answered at 1030 at the latest.
void tarvi_engine_longpoll_tick(uint64_t now)
{
    if (!tarvi_global_options.longpoll_support || !tarvi_session_table.sessions)
        return;
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    for (uint32_t i = 0; i < tarvi_session_table.count; ++i) {
        TarviSession* s = tarvi_session_table.sessions[i];
        if (!s->longpoll_answer)
            continue;
        const uint64_t deadline = s->longpoll_parked + s->timeout / 2;
        if (s->queue_count == 0 && now < deadline)
            continue;
        AnswerParked(s, 0);
    }
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
}

void tarvi_engine_longpoll_answer_error(TarviSession* s, int code)
{
    if (s && s->longpoll_answer)
        AnswerParked(s, code);
}

// Releases the session's parked buffer only when that session is parked on this very connection;
// the connection's own flag is cleared either way.
void tarvi_engine_longpoll_dropped(TarviConnection* c)
{
    TarviSession* s = c->session;
    if (c->longpoll_parked && s && s->longpoll_connection == c) {
        tarvi_buffer_return(s->longpoll_answer);
        s->longpoll_answer = nullptr;
        s->longpoll_connection = nullptr;
        s->longpoll_parked = 0;
    }
    c->longpoll_parked = 0;
}
