/*
 * Turns the application's answers into what the server sends or queues. Answers to read, write,
 * list, history and filter requests become JSON objects appended to the context's answer buffer.
 * WriteEntry has each object measured with a null output, checked against the buffer's limit with
 * room kept for the list footer, then written in place, and the Members builder copies member
 * names directly where they fit. Notifications for subscriptions, subscription reads and user info
 * are packed by BuildNotification into one heap block and queued to sessions while the session
 * table's read lock is held. NotifyAll groups each session's adjacent subscribers on an item and
 * sends that session one notification naming all their frame ids.
 */
#include "web/tarvi_callbacks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

// Closes filter-query and history lists when more results remain: 16 bytes, which Footer reserves.
constexpr const char* kMoreFooter = "],\"more\":\"true\"}";
constexpr const char* kNoMemory = "Out of memory allocating a publish item";

// A localized text counts as present only when its first entry has a language.
bool HasText(const TarviLocalizedText* t) { return t && t->language; }

// Builds members into out (or measures them when out is null).
struct Members {
    // Null while measuring, in which case every writer only counts.
    char* out;
    size_t room;
    // Bytes written so far, or that would be written while measuring.
    size_t n = 0;
    // Decides whether the next key gets a leading comma.
    bool first = true;
    char* At() { return out ? out + n : nullptr; }
    size_t Left() const { return out ? room - n : 0; }
    // Names come as literals, their lengths known where they are named.
    void Key(std::string_view k)
    {
        // The server's own member names need no escapes: copied as they stand, a list answer's
        // thousands of objects cost no walk through the string writer (which still writes, and
        // reports, what would not fit).
        const size_t l = k.size();
        // Comma, two quotes and colon around the name: a second key "value" needs 1 + 5 + 3 = 9
        // bytes for ,"value":.
        const size_t need = (first ? 0 : 1) + l + 3;
        // When the output cannot take the key whole, the JSON writers produce and count it
        // instead.
        if (out && n + need > room) {
            if (!first)
                n += tarvi_json_put_delimiter(At(), Left(), TARVI_JSON_COMMA);
            first = false;
            n += tarvi_json_put_string(At(), Left(), k.data(), static_cast<long>(l));
            n += tarvi_json_put_delimiter(At(), Left(), TARVI_JSON_COLON);
            return;
        }
        if (out) {
            char* p = out + n;
            if (!first)
                *p++ = ',';
            *p++ = '"';
            std::memcpy(p, k.data(), l);
            p += l;
            *p++ = '"';
            *p = ':';
        }
        n += need;
        first = false;
    }
    void Open() { n += tarvi_json_put_delimiter(At(), Left(), TARVI_JSON_OBJ_OPEN); }
    void Close() { n += tarvi_json_put_delimiter(At(), Left(), TARVI_JSON_OBJ_CLOSE); }
    void Text(std::string_view k, const char* v)
    {
        Key(k);
        n += tarvi_json_put_string(At(), Left(), v, -1);
    }
    void Int(std::string_view k, int32_t v, int is_unsigned)
    {
        Key(k);
        n += tarvi_json_put_integer(At(), Left(), v, is_unsigned);
    }
    // Writes the value member under the fixed name "value".
    void Value(const TarviValue* v)
    {
        Key("value");
        n += tarvi_json_put_data_value(At(), Left(), v);
    }
    void Stamp(const TarviTimestamp* t)
    {
        Key("timestamp");
        n += tarvi_json_put_timestamp(At(), Left(), t);
    }
    void Localized(std::string_view k, const TarviLocalizedText* t)
    {
        Key(k);
        n += tarvi_json_put_localized_strings(At(), Left(), t);
    }
    // What a data value carries behind the value itself, each member left out when absent.
    void Details(const TarviTimestamp* t, int32_t status, const TarviLocalizedText* description, const char* user_name)
    {
        if (t)
            Stamp(t);
        // A status of 0 is left out.
        if (status != 0)
            Int("status", status, 0);
        if (HasText(description))
            Localized("description", description);
        if (user_name)
            Text("username", user_name);
    }
    // What an event or alarm carries behind its kind and state, each member left out when absent.
    void Event(const TarviTimestamp* t, const TarviValue* v, const TarviLocalizedText* text, const char* display,
               const char* user_name)
    {
        if (t)
            Stamp(t);
        if (v)
            Value(v);
        if (HasText(text))
            Localized("eventtext", text);
        if (display)
            Text("display", display);
        if (user_name)
            Text("username", user_name);
    }
    // "error" is always written; "errorstring" is added only for a nonzero code.
    void Error(int e)
    {
        Int("error", e, 0);
        if (e != 0) {
            Key("errorstring");
            n += tarvi_util_write_errstrings(At(), Left(), e);
        }
    }
};

// A call without the entry's required fields.
int Refuse(TarviRequestContext* ctx) { return ctx ? (ctx->error = 500, 1) : 1; }

// The footer a list answer keeps room for behind its entries.
size_t Footer(uint32_t kind)
{
    // Only these two kinds can end with the "more" footer; the others close with two bytes.
    if (kind == TARVI_CTX_FILTER_QUERY || kind == TARVI_CTX_READ_HISTORY)
        return std::strlen(kMoreFooter);
    return 2;  // "]}"
}

// One entry of a list answer, measured and then written by compose(out, room) (null out:
// measure only).
template <class Compose>
int WriteEntry(TarviRequestContext* ctx, uint32_t kind, const Compose& compose)
{
    if (!ctx)
        return 1;
    ctx->error = 500;
    if (ctx->kind != kind)
        return 2;
    TarviBuffer* b = ctx->answer;
    if (!b)
        return ctx->error = 900, 4;
    // Every entry after the first is preceded by a comma, counted in n.
    const size_t comma = ctx->answered ? 1 : 0;
    const size_t n = compose(nullptr, 0) + comma;
    // Keeping the footer's room here means the closing bytes still fit after the last accepted
    // entry.
    if (static_cast<uint64_t>(b->length) + n + Footer(kind) > b->maximum)
        return ctx->error = 304, 3;
    if (tarvi_buffer_grow(b, b->length + static_cast<uint32_t>(n)) != 0)
        return ctx->error = 900, 4;
    char* at = reinterpret_cast<char*>(b->data + b->length);
    if (comma)
        *at++ = ',';
    // Written with exactly the measured room, so both passes must produce the same bytes.
    compose(at, n - comma);
    b->length += static_cast<uint32_t>(n);
    ++ctx->answered;
    ctx->error = 0;
    return 0;
}

// One object of a list answer, its members filled in by fill.
template <class F>
int WriteObject(TarviRequestContext* ctx, uint32_t kind, F fill)
{
    // fill runs twice, once measuring and once writing, so it must add the same members both
    // times.
    return WriteEntry(ctx, kind, [&](char* out, size_t room) {
        Members m {out, room};
        m.Open();
        fill(m);
        m.Close();
        return m.n;
    });
}

// A missing value is written as a value-initialized TarviValue. Timestamp, status, description and
// user name follow only for a value whose type is not TARVI_VALUE_NONE, and the error members
// always close the object.
size_t ReadObject(char* out, size_t room, const TarviValue* value, const TarviTimestamp* timestamp, int32_t status,
                  const TarviLocalizedText* description, const char* user_name, int error)
{
    static const TarviValue kNone {};
    Members m {out, room};
    m.Open();
    m.Value(value ? value : &kNone);
    if (value && value->type != TARVI_VALUE_NONE)
        m.Details(timestamp, status, description, user_name);
    m.Error(error);
    m.Close();
    return m.n;
}

// ---- notifications: one block, the texts behind the fixed fields ----

// A localized text packed as the publish writer reads it: a plain text as NUL, text, NUL;
// pairs as language NUL text NUL ..., then NUL.
size_t PackLocalized(const TarviLocalizedText* t, char* out)
{
    // With a null out the text is only measured, so the same function sizes and fills the block.
    size_t n = 0;
    auto put = [&](const char* s) {
        const size_t l = std::strlen(s) + 1;
        if (out)
            std::memcpy(out + n, s, l);
        n += l;
    };
    // A first entry with a language but no text is a plain text held in the language field: "Hi"
    // packs as NUL, H, i, NUL, 4 bytes.
    if (t[0].language && !t[0].text) {
        put("");
        put(t[0].language);
        return n;
    }
    // Stops at the first entry lacking language or text; {"en","Go"} packs as "en\0Go\0\0", 7
    // bytes.
    for (int i = 0; t[i].language && t[i].text; ++i) {
        put(t[i].language);
        put(t[i].text);
    }
    put("");
    return n;
}

// Each string with its NUL, then one more NUL: {"a","bc"} gives 6 bytes, and an empty list gives
// 1. Null out measures only.
size_t PackList(const char* const* list, char* out)
{
    size_t n = 0;
    for (int i = 0; list[i]; ++i) {
        const size_t l = std::strlen(list[i]) + 1;
        if (out)
            std::memcpy(out + n, list[i], l);
        n += l;
    }
    if (out)
        out[n] = 0;
    return n + 1;
}

// Everything one notification is built from. For alarms, status carries the state and description
// carries the event text, as AlarmNote fills them.
struct NoteSource {
    uint32_t kind = TARVI_NOTE_DATA;
    const TarviValue* value = nullptr;
    const TarviTimestamp* timestamp = nullptr;
    int32_t status = 0;
    uint32_t priority = 0;
    const char* address = nullptr;
    const TarviLocalizedText* description = nullptr;
    const char* display = nullptr;
    const char* user_name = nullptr;
    const char* ids = nullptr;  // packed, ids_length bytes with the closing NUL
    size_t ids_length = 0;
    const char* const* rights = nullptr;
    const char* const* keys = nullptr;
    const TarviValue* values = nullptr;
};

NoteSource DataNote(const char* address, const TarviValue* value, const TarviTimestamp* timestamp, int32_t status,
                    const TarviLocalizedText* description, const char* user_name)
{
    return {.value = value,
            .timestamp = timestamp,
            .status = status,
            .address = address,
            .description = description,
            .user_name = user_name};
}

// Builds on the data form, so state travels in status and the event text in description.
NoteSource AlarmNote(const char* address, uint32_t state, uint32_t priority, const TarviTimestamp* timestamp,
                     const TarviValue* value, const TarviLocalizedText* event_text, const char* display,
                     const char* user_name)
{
    NoteSource src = DataNote(address, value, timestamp, static_cast<int32_t>(state), event_text, user_name);
    src.kind = TARVI_NOTE_ALARM;
    src.priority = priority;
    src.display = display;
    return src;
}

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16.
constexpr size_t Align8(size_t n) { return (n + 7) & ~size_t {7}; }

// Builds a notification as one malloc'd block. The notification header comes first, padded to 8,
// then the key-value pairs' TarviValue array and key pointer array, then an area padded to 8 with
// copies of every text. Sizes are measured in a first pass and the copies made in the second, so
// the block depends on none of the caller's strings. Returns null when malloc fails.
TarviNotification* BuildNotification(const NoteSource& src)
{
    uint32_t pairs = 0;
    if (src.keys && src.values)
        while (src.keys[pairs])
            ++pairs;
    const bool text_value = src.value && src.value->type == TARVI_VALUE_TEXT && src.value->payload.text;
    // Each text is measured once, for the block's size and for its copy.
    auto text_size = [](const char* s) { return s ? std::strlen(s) + 1 : 0; };
    const size_t address_size = text_size(src.address), display_size = text_size(src.display),
                 user_name_size = text_size(src.user_name),
                 value_size = text_value ? text_size(src.value->payload.text) : 0;
    size_t chars = address_size + display_size + user_name_size + value_size;
    chars += HasText(src.description) ? PackLocalized(src.description, nullptr) : 0;
    // Without ids, two bytes are kept for the empty id and the list's end written below.
    chars += src.ids ? src.ids_length : 2;
    chars += src.rights ? PackList(src.rights, nullptr) : 0;
    for (uint32_t i = 0; i < pairs; ++i) {
        chars += std::strlen(src.keys[i]) + 1;
        if (src.values[i].type == TARVI_VALUE_TEXT && src.values[i].payload.text)
            chars += std::strlen(src.values[i].payload.text) + 1;
    }
    const size_t head = Align8(sizeof(TarviNotification));
    const size_t values_at = head;
    const size_t keys_at = values_at + pairs * sizeof(TarviValue);
    const size_t chars_at = Align8(keys_at + pairs * sizeof(char*));
    // Every byte of the texts is written below: only the fixed fields start zeroed.
    auto* block = static_cast<uint8_t*>(std::malloc(chars_at + chars));
    if (!block)
        return nullptr;
    auto* n = reinterpret_cast<TarviNotification*>(block);
    *n = TarviNotification {};
    char* p = reinterpret_cast<char*>(block + chars_at);
    auto copy = [&p](const char* s, size_t size) -> const char* {
        if (!s)
            return nullptr;
        std::memcpy(p, s, size);
        const char* at = p;
        p += size;
        return at;
    };
    n->kind = src.kind;
    // The value is copied whole; a text payload is then pointed at its copy inside the block.
    if (src.value)
        n->value = *src.value;
    if (text_value)
        n->value.payload.text = copy(src.value->payload.text, value_size);
    if (src.timestamp)
        n->timestamp = *src.timestamp;
    n->status = src.status;
    n->priority = src.priority;
    n->address = copy(src.address, address_size);
    n->display = copy(src.display, display_size);
    n->user_name = copy(src.user_name, user_name_size);
    if (HasText(src.description)) {
        n->description = p;
        p += PackLocalized(src.description, p);
    }
    n->ids = p;
    if (src.ids) {
        std::memcpy(p, src.ids, src.ids_length);
        p += src.ids_length;
    } else {
        *p++ = 0;  // one empty id
        *p++ = 0;  // and the end
    }
    if (src.rights) {
        n->rights = p;
        p += PackList(src.rights, p);
    }
    // Keys and text values of each pair are copied into the text area; the arrays themselves sit
    // between the header and that area.
    if (pairs) {
        auto* values = reinterpret_cast<TarviValue*>(block + values_at);
        auto* keys = reinterpret_cast<const char**>(block + keys_at);
        for (uint32_t i = 0; i < pairs; ++i) {
            keys[i] = copy(src.keys[i], text_size(src.keys[i]));
            values[i] = src.values[i];
            if (values[i].type == TARVI_VALUE_TEXT && values[i].payload.text)
                values[i].payload.text = copy(src.values[i].payload.text, text_size(src.values[i].payload.text));
        }
        n->keys = keys;
        n->values = values;
        n->pair_count = pairs;
    }
    return n;
}

// A notification the session does not take is freed here; the error code is not passed on.
void Insert(TarviSession* s, TarviNotification* n, TarviSubscriptionItem* item)
{
    int error = 0;
    if (tarvi_engine_session_insert_notification(s, n, item, &error) != 0)
        tarvi_engine_notification_free(n);
}

// A notification built for a context's request goes to its session's queue; the session table
// was locked for the build and is released here.
int Deliver(TarviRequestContext* ctx, TarviSession* s, TarviNotification* n, TarviSubscriptionItem* item)
{
    // The caller holds the session table's read lock; it is released on both paths, after the
    // insert.
    if (n)
        Insert(s, n, item);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
    if (!n) {
        tarvi_log("%s", kNoMemory);
        return ctx->error = 900, 4;
    }
    ctx->error = 0;
    return 0;
}

// The ids of the frames of one session on the item (those around subscriber `index`),
// NUL-separated with an empty one at the end, written to out where the whole list fits in room
// bytes; its length either way, and in *after the place past those frames.
size_t IdList(const TarviSubscriptionItem* item, uint32_t index, char* out, size_t room, uint32_t* after)
{
    // A session's frames on an item sit next to each other in subscribers, so the walk goes back
    // to the first of them and then forward.
    const TarviSession* s = item->subscribers[index]->session;
    uint32_t first = index;
    while (first > 0 && item->subscribers[first - 1]->session == s)
        --first;
    size_t n = 0;
    uint32_t i = first;
    for (; i < item->subscriber_count && item->subscribers[i]->session == s; ++i) {
        const char* id = item->subscribers[i]->id;
        size_t l = 0;
        // Here the remaining room holds the longest possible id, its NUL and the list's final NUL.
        if (n + sizeof item->subscribers[i]->id < room) {
            // Room for the longest id and the list's end: the id (a few characters) is copied as
            // it is measured, without library calls.
            while ((out[n + l] = id[l]) != 0)
                ++l;
        } else {
            l = std::strlen(id);
            // An id is copied only whole with room behind it, but still counted, so the returned
            // length covers the full list.
            if (n + l + 1 < room)
                std::memcpy(out + n, id, l + 1);
        }
        n += l + 1;
    }
    // A returned length above room tells the caller that the list in out is incomplete. Frames
    // "f1" and "f2" give "f1\0f2\0\0", length 7.
    if (n < room)
        out[n] = 0;
    if (after)
        *after = i;
    return n + 1;
}

// One notification per subscribing session, each with the ids of its frames.
void NotifyAll(TarviSubscriptionItem* item, NoteSource src)
{
    if (!item || item->subscriber_count == 0)
        return;
    // The lock is held across all sessions, covering the subscriber list and the queue inserts.
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    // The ids of a session's frames; most lists fit here, longer ones go to the heap.
    char local[128];
    // Reused for every session whose list is longer than local, and freed once at the end.
    char* heap = nullptr;
    for (uint32_t i = 0; i < item->subscriber_count;) {
        uint32_t after = i + 1;
        // Written as measured where it fits, measured first only where it does not.
        const size_t length = IdList(item, i, local, sizeof local, &after);
        char* ids = local;
        // A length above 128 means IdList only measured or wrote part of it, so the list is
        // written again into storage of the measured size.
        if (length > sizeof local) {
            char* grown = static_cast<char*>(std::realloc(heap, length));
            if (!grown) {
                tarvi_log("%s", kNoMemory);
                // An allocation failure stops the remaining sessions; ones already queued keep
                // their notifications.
                break;
            }
            ids = heap = grown;
            IdList(item, i, ids, length, &after);
        }
        src.ids = ids;
        src.ids_length = length;
        TarviSession* s = item->subscribers[i]->session;
        // A subscriber without a session gets nothing and is just skipped.
        TarviNotification* n = s ? BuildNotification(src) : nullptr;
        if (s && !n) {
            tarvi_log("%s", kNoMemory);
            break;
        }
        if (n)
            Insert(s, n, item);
        // after is past this session's frames; the guard still moves on by one if it is not past
        // i.
        i = after > i ? after : i + 1;
    }
    std::free(heap);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
}

// Kind 2: the initial value for one frame that joined an item others subscribe already.
int SubscriptionRead(TarviRequestContext* ctx, NoteSource src, int error)
{
    // A reported error is stored in the context and no notification is built.
    if (error != 0) {
        ctx->error = error;
        return 1;
    }
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    TarviSubscriptionFrame* frame = ctx->frame;
    TarviSubscriptionItem* item = ctx->item;
    if (!frame || !frame->session || !item) {
        tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
        return 1;
    }
    char* ids = nullptr;
    size_t length = 0;
    uint32_t at = item->subscriber_count;
    // at stays subscriber_count when the frame is not found among the item's subscribers.
    for (uint32_t i = 0; i < item->subscriber_count; ++i)
        if (item->subscribers[i] == frame)
            at = i;
    // With replace_queued set, the notification names every frame of the session on the item;
    // otherwise only this frame, its id followed by two NULs from calloc.
    if (item->replace_queued && at < item->subscriber_count) {
        uint32_t after = 0;
        length = tarvi_data_compute_id_list(item, at, nullptr, &after);
        ids = static_cast<char*>(std::malloc(length));
        if (ids)
            tarvi_data_compute_id_list(item, at, ids, &after);
    } else {
        length = std::strlen(frame->id) + 2;
        ids = static_cast<char*>(std::calloc(1, length));
        if (ids)
            std::memcpy(ids, frame->id, length - 2);
    }
    src.ids = ids;
    src.ids_length = length;
    TarviNotification* n = ids ? BuildNotification(src) : nullptr;
    // BuildNotification copied the ids into its block, so this list is no longer needed; Deliver
    // then releases the lock taken above.
    std::free(ids);
    return Deliver(ctx, frame->session, n, item);
}

}  // namespace

// Returns the callbacks table held in the server's global context.
TarviCallbackTable& tarvi_callbacks() { return tarvi_global_context.callbacks; }

void tarvi_server_set_error_logging_cb(void (*cb)(const char* text)) { tarvi_global_options.error_cb = cb; }
void tarvi_server_set_idle_cb(void (*cb)(uint64_t now)) { tarvi_global_options.idle_cb = cb; }

// With out, the room is unlimited and the list is written; without it, the room is 0 and the list
// is only measured. A caller therefore measures first and provides that many bytes.
size_t tarvi_data_compute_id_list(const TarviSubscriptionItem* item, uint32_t index, char* out, uint32_t* after)
{
    return IdList(item, index, out, out ? SIZE_MAX : 0, after);
}

int tarvi_data_read_return(TarviRequestContext* ctx, const TarviValue* value, const TarviTimestamp* timestamp,
                           int32_t status, const TarviLocalizedText* description, const char* user_name, int error)
{
    // A subscription read becomes a notification to the frame's session instead of a list entry; a
    // missing value without an error is refused with 500.
    if (ctx && ctx->kind == TARVI_CTX_SUBSCRIPTION_READ) {
        if (!value && error == 0)
            return ctx->error = 500, 1;
        return SubscriptionRead(
            ctx, DataNote(ctx->item ? ctx->item->address : nullptr, value, timestamp, status, description, user_name),
            error);
    }
    return WriteEntry(ctx, TARVI_CTX_READ, [&](char* out, size_t room) {
        return ReadObject(out, room, value, timestamp, status, description, user_name, error);
    });
}

int tarvi_read_processimage_return(TarviRequestContext* ctx, const TarviValue* value, const TarviTimestamp* timestamp,
                                   int32_t status, const TarviLocalizedText* description, const char* user_name,
                                   int error)
{
    return WriteEntry(ctx, TARVI_CTX_READ_PROCESS_IMAGE, [&](char* out, size_t room) {
        return ReadObject(out, room, value, timestamp, status, description, user_name, error);
    });
}

// Each write result is an error object entry in the write answer's list.
int tarvi_data_write_return(TarviRequestContext* ctx, int error)
{
    return WriteEntry(ctx, TARVI_CTX_WRITE,
                      [&](char* out, size_t room) { return tarvi_json_put_error_object(out, room, error); });
}

int tarvi_list_processimage_return(TarviRequestContext* ctx, const char* address)
{
    if (!address)
        return Refuse(ctx);
    return WriteObject(ctx, TARVI_CTX_LIST_PROCESS_IMAGE, [&](Members& m) {
        m.Text("address", address);
    });
}

int tarvi_read_history_return(TarviRequestContext* ctx, const char* address, const TarviValue* value,
                              const TarviTimestamp* timestamp, int32_t status, const TarviLocalizedText* description,
                              const char* user_name)
{
    // History entries need address, value and timestamp; without them the context gets error 500.
    if (!address || !value || !timestamp)
        return Refuse(ctx);
    return WriteObject(ctx, TARVI_CTX_READ_HISTORY, [&](Members& m) {
        m.Text("address", address);
        m.Value(value);
        m.Details(timestamp, status, description, user_name);
    });
}

int tarvi_data_filter_read_return(TarviRequestContext* ctx, const char* address, const TarviValue* value,
                                  const TarviTimestamp* timestamp, int32_t status,
                                  const TarviLocalizedText* description, const char* user_name)
{
    if (!address || !value)
        return Refuse(ctx);
    return WriteObject(ctx, TARVI_CTX_FILTER_QUERY, [&](Members& m) {
        m.Text("address", address);
        // Data entries in a filter query carry the data notification kind as their type.
        m.Int("type", TARVI_NOTE_DATA, 1);
        m.Value(value);
        m.Details(timestamp, status, description, user_name);
    });
}

int tarvi_event_filter_read_return(TarviRequestContext* ctx, const char* address, uint32_t type,
                                   const TarviTimestamp* timestamp, const TarviValue* value,
                                   const TarviLocalizedText* event_text, const char* user_name)
{
    if (!address)
        return Refuse(ctx);
    return WriteObject(ctx, TARVI_CTX_FILTER_QUERY, [&](Members& m) {
        m.Text("address", address);
        m.Int("type", static_cast<int32_t>(type), 1);
        // Events carry no display member.
        m.Event(timestamp, value, event_text, nullptr, user_name);
    });
}

int tarvi_alarm_filter_read_return(TarviRequestContext* ctx, const char* address, uint32_t type, uint32_t state,
                                   uint32_t priority, const TarviTimestamp* timestamp, const TarviValue* value,
                                   const TarviLocalizedText* event_text, const char* display, const char* user_name)
{
    if (!address)
        return Refuse(ctx);
    return WriteObject(ctx, TARVI_CTX_FILTER_QUERY, [&](Members& m) {
        m.Text("address", address);
        m.Int("type", static_cast<int32_t>(type), 1);
        m.Int("state", static_cast<int32_t>(state), 1);
        m.Int("priority", static_cast<int32_t>(priority), 1);
        m.Event(timestamp, value, event_text, display, user_name);
    });
}

void tarvi_data_notify(TarviSubscriptionItem* item, const TarviValue* value, const TarviTimestamp* timestamp,
                       int32_t status, const TarviLocalizedText* description, const char* user_name)
{
    if (!item || item->subscriber_count == 0)
        return;
    // Uses the item's own address; the filter form below takes it separately.
    tarvi_data_filter_notify(item, item->address, value, timestamp, status, description, user_name);
}

void tarvi_data_filter_notify(TarviSubscriptionItem* item, const char* address, const TarviValue* value,
                              const TarviTimestamp* timestamp, int32_t status, const TarviLocalizedText* description,
                              const char* user_name)
{
    NotifyAll(item, DataNote(address, value, timestamp, status, description, user_name));
}

void tarvi_alarm_notify(TarviSubscriptionItem* item, uint32_t state, uint32_t priority,
                        const TarviTimestamp* timestamp, const TarviValue* value,
                        const TarviLocalizedText* event_text, const char* display, const char* user_name)
{
    if (!item || item->subscriber_count == 0)
        return;
    tarvi_alarm_filter_notify(item, item->address, state, priority, timestamp, value, event_text, display, user_name);
}

void tarvi_alarm_filter_notify(TarviSubscriptionItem* item, const char* address, uint32_t state, uint32_t priority,
                               const TarviTimestamp* timestamp, const TarviValue* value,
                               const TarviLocalizedText* event_text, const char* display, const char* user_name)
{
    NotifyAll(item, AlarmNote(address, state, priority, timestamp, value, event_text, display, user_name));
}

int tarvi_alarm_read_return(TarviRequestContext* ctx, uint32_t state, uint32_t priority,
                            const TarviTimestamp* timestamp, const TarviValue* value,
                            const TarviLocalizedText* event_text, const char* display, const char* user_name,
                            int error)
{
    if (!ctx)
        return 1;
    // Alarms are only answered for subscription reads; any other kind gets 500 and 2.
    if (ctx->kind != TARVI_CTX_SUBSCRIPTION_READ)
        return ctx->error = 500, 2;
    const char* address = ctx->item ? ctx->item->address : nullptr;
    return SubscriptionRead(ctx, AlarmNote(address, state, priority, timestamp, value, event_text, display, user_name),
                            error);
}

// Delivers user rights and key-value pairs to the context's session as a notification rather than
// writing the answer buffer. Pairs are used only when both keys and values are given.
int tarvi_user_info_return(TarviRequestContext* ctx, const char* const* rights, const char* const* keys,
                           const TarviValue* values)
{
    if (!ctx)
        return 1;
    if (ctx->kind != TARVI_CTX_USER_INFO)
        return ctx->error = 500, 2;
    if (!ctx->session)
        return ctx->error = 500, 1;
    NoteSource src;
    src.kind = TARVI_NOTE_USER_INFO;
    src.user_name = ctx->user_name;
    src.rights = rights;
    if (keys && values) {
        src.keys = keys;
        src.values = values;
    }
    // Taken here and released by Deliver, after the notification is queued or found missing.
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    return Deliver(ctx, ctx->session, BuildNotification(src), nullptr);
}
