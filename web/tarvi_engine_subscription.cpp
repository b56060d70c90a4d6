#include "web/tarvi_engine_subscription.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "web/tarvi_callbacks.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

TarviSubscriptionMap tarvi_subscription_map;

namespace {

constexpr uint32_t kMapStart = 128;
constexpr uint32_t kFreeListLimit = 128;
constexpr uint32_t kFreeSearch = 8;
constexpr uint32_t kReusableAddress = 128;
constexpr uint32_t kFrameHeapStart = 64;
constexpr uint32_t kSubscriberHeapStart = 8;

TarviSubscriptionMap& M() { return tarvi_subscription_map; }

uint32_t MaxItems() { return tarvi_global_options.max_subscribed_items ? tarvi_global_options.max_subscribed_items : 8192; }

uint32_t NextCounter(uint32_t& counter)
{
    const uint32_t v = counter;
    counter = counter == UINT32_MAX ? 1 : counter + 1;
    return v;
}

int Compare(uint32_t hash, const char* address, const TarviSubscriptionItem* item)
{
    if (hash != item->hash)
        return hash < item->hash ? -1 : 1;
    return std::strcmp(address, item->address);
}

bool InsertAt(TarviSubscriptionItem** array, uint32_t& count, uint32_t at, TarviSubscriptionItem* item)
{
    std::memmove(&array[at + 1], &array[at], (count - at) * sizeof *array);
    array[at] = item;
    ++count;
    return true;
}

void RemoveAt(TarviSubscriptionItem** array, uint32_t& count, uint32_t at)
{
    std::memmove(&array[at], &array[at + 1], (count - at - 1) * sizeof *array);
    --count;
    array[count] = nullptr;
}

// Room for one more subscriber: inline first, then heap arrays growing by half.
bool SubscriberRoom(TarviSubscriptionItem* item)
{
    if (item->subscriber_count + 1 < item->subscriber_capacity ||
        (item->subscribers == item->inline_subscribers && item->subscriber_count < item->subscriber_capacity))
        return true;
    const uint32_t want = item->subscribers == item->inline_subscribers ? kSubscriberHeapStart
                                                                         : item->subscriber_capacity * 3 / 2;
    auto* subscribers = static_cast<TarviSubscriptionFrame**>(std::calloc(want, sizeof(TarviSubscriptionFrame*)));
    auto* queued = static_cast<TarviNotification**>(std::calloc(want, sizeof(TarviNotification*)));
    if (!subscribers || !queued) {
        std::free(subscribers);
        std::free(queued);
        return false;
    }
    std::memcpy(subscribers, item->subscribers, item->subscriber_count * sizeof *subscribers);
    std::memcpy(queued, item->queued, item->subscriber_count * sizeof *queued);
    if (item->subscribers != item->inline_subscribers) {
        std::free(item->subscribers);
        std::free(item->queued);
    }
    item->subscribers = subscribers;
    item->queued = queued;
    item->subscriber_capacity = want;
    return true;
}

bool FrameRoom(TarviSubscriptionFrame* f)
{
    if (f->item_count + 1 < f->item_capacity)
        return true;
    const uint32_t want = f->items == f->inline_items ? kFrameHeapStart : f->item_capacity * 3 / 2;
    auto* items = static_cast<TarviSubscriptionItem**>(std::calloc(want, sizeof(TarviSubscriptionItem*)));
    if (!items)
        return false;
    std::memcpy(items, f->items, f->item_count * sizeof *items);
    if (f->items != f->inline_items)
        std::free(f->items);
    f->items = items;
    f->item_capacity = want;
    return true;
}

void ResetSubscribers(TarviSubscriptionItem* item)
{
    if (item->subscribers && item->subscribers != item->inline_subscribers) {
        std::free(item->subscribers);
        std::free(item->queued);
    }
    std::memset(item->inline_subscribers, 0, sizeof item->inline_subscribers);
    std::memset(item->inline_queued, 0, sizeof item->inline_queued);
    item->subscribers = item->inline_subscribers;
    item->queued = item->inline_queued;
    item->subscriber_capacity = TARVI_ITEM_INLINE_SUBSCRIBERS;
    item->subscriber_count = 0;
    item->host_subscriber_count = 0;
}

int32_t IndexOf(const TarviSubscriptionItem* item, const TarviSubscriptionFrame* f)
{
    for (uint32_t i = 0; i < item->subscriber_count; ++i)
        if (item->subscribers[i] == f)
            return static_cast<int32_t>(i);
    return -1;
}

// Takes the frame's subscriber entry out of the item (and its queued notification where it was
// the session's last frame on the item).
void DropSubscriber(TarviSubscriptionItem* item, uint32_t index)
{
    if (item->replace_queued)
        tarvi_engine_clear_notifications_of_item(item, index);
    std::memmove(&item->subscribers[index], &item->subscribers[index + 1],
                 (item->subscriber_count - index - 1) * sizeof *item->subscribers);
    std::memmove(&item->queued[index], &item->queued[index + 1],
                 (item->subscriber_count - index - 1) * sizeof *item->queued);
    --item->subscriber_count;
    item->subscribers[item->subscriber_count] = nullptr;
    item->queued[item->subscriber_count] = nullptr;
}

void HostUnsubscribe(TarviSubscriptionItem* item, int* error)
{
    const TarviCallbackTable& t = tarvi_callbacks();
    auto* cb = item->kind == TARVI_ITEM_ALARM ? t.unsubscribe_alarm
               : item->kind == TARVI_ITEM_FILTER ? t.unsubscribe_filter
                                                 : t.unsubscribe_data;
    int e = 0;
    if (cb)
        cb(item->host_handle, &e);
    if (e != 0)
        *error = e;
}

// The host's answer for one more subscriber of the item.
int CallHost(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item, bool is_new, const char* aggregation,
             const char* interval, const TarviFilterCondition* conditions, TarviUser user)
{
    const TarviCallbackTable& t = tarvi_callbacks();
    int error = 0;
    if (item->kind == TARVI_ITEM_FILTER) {
        if (t.subscribe_filter)
            t.subscribe_filter(item, user, aggregation, interval ? std::strtod(interval, nullptr) : 0.0, conditions,
                               &item->host_handle, &error);
        return error;
    }
    if (is_new) {
        auto* cb = item->kind == TARVI_ITEM_ALARM ? t.subscribe_alarm : t.subscribe_data;
        if (cb)
            cb(item, user, item->address, &item->host_handle, &item->replace_queued, &error);
        return error;
    }
    TarviRequestContext ctx {};
    ctx.kind = TARVI_CTX_SUBSCRIPTION_READ;
    ctx.frame = frame;
    ctx.item = item;
    ctx.error = 0;
    if (item->kind == TARVI_ITEM_ALARM) {
        if (t.alarm_read)
            t.alarm_read(&ctx, user, item->address);
    } else if (t.read_simple) {
        t.read_simple(&ctx, user, item->address);
    } else if (t.read_multi) {
        const char* list[2] = {item->address, nullptr};
        t.read_multi(&ctx, user, list);
    } else {
        tarvi_log("No read data callback is defined!");
    }
    return ctx.error;
}

}  // namespace

uint32_t tarvi_subscription_hash(const char* address)
{
    uint32_t h = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(address); *p; ++p)
        h = h * 33 + *p;
    return h;
}

TarviSubscriptionItem* tarvi_string_dictionary_find(TarviSubscriptionItem* const* array, uint32_t count,
                                                    const char* address, uint32_t* index, int hash_given,
                                                    uint32_t* hash, size_t* length)
{
    if (!hash_given) {
        *hash = tarvi_subscription_hash(address);
        *length = std::strlen(address);
    }
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        const int c = Compare(*hash, address, array[mid]);
        if (c == 0) {
            *index = mid;
            return array[mid];
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    *index = lo;
    return nullptr;
}

int tarvi_engine_subscriptions_init()
{
    tarvi_engine_subscriptions_free();
    M().items = static_cast<TarviSubscriptionItem**>(std::calloc(kMapStart, sizeof(TarviSubscriptionItem*)));
    if (!M().items)
        return -1;
    M().capacity = kMapStart;
    M().subscription_counter = 1;
    M().filter_counter = 1;
    return 0;
}

void tarvi_engine_subscriptions_clear()
{
    // The sessions that held the items are gone with the restart; their items are freed.
    for (uint32_t i = 0; i < M().count; ++i)
        tarvi_engine_subscription_item_free(M().items[i]);
    M().count = 0;
}

void tarvi_engine_subscriptions_free()
{
    tarvi_engine_subscriptions_clear();
    for (TarviSubscriptionItem *i = M().free_list, *next; i; i = next) {
        next = i->next_free;
        tarvi_engine_subscription_item_free(i);
    }
    std::free(M().items);
    M() = TarviSubscriptionMap {};
}

TarviSubscriptionMap* tarvi_engine_get_subscription_map() { return &M(); }

TarviSubscriptionFrame* tarvi_engine_subscription_frame_alloc()
{
    auto* f = static_cast<TarviSubscriptionFrame*>(std::calloc(1, sizeof(TarviSubscriptionFrame)));
    if (!f)
        return nullptr;
    if (M().subscription_counter == 0)
        M().subscription_counter = 1;
    std::snprintf(f->id, sizeof f->id, "%x", NextCounter(M().subscription_counter));
    f->items = f->inline_items;
    f->item_capacity = TARVI_FRAME_INLINE_ITEMS;
    return f;
}

TarviSubscriptionItem* tarvi_engine_subscription_item_get(const char* address, int create)
{
    uint32_t at = 0, hash = 0;
    size_t length = 0;
    if (TarviSubscriptionItem* found = tarvi_string_dictionary_find(M().items, M().count, address, &at, 0, &hash, &length))
        return found;
    if (!create || !M().items || M().count >= MaxItems())
        return nullptr;
    if (M().count >= M().capacity) {
        uint32_t want = M().count * 3 / 2;
        if (want > MaxItems())
            want = MaxItems();
        auto* grown = static_cast<TarviSubscriptionItem**>(std::realloc(M().items, want * sizeof(TarviSubscriptionItem*)));
        if (!grown)
            return nullptr;
        M().items = grown;
        M().capacity = want;
    }
    // A released item whose address buffer holds this address; the eighth looked at is taken
    // whatever its size.
    TarviSubscriptionItem* item = nullptr;
    TarviSubscriptionItem** link = &M().free_list;
    for (uint32_t looked = 0; *link && looked < kFreeSearch; ++looked, link = &(*link)->next_free) {
        if ((*link)->address_size > length || looked + 1 == kFreeSearch) {
            item = *link;
            *link = item->next_free;
            --M().free_count;
            break;
        }
    }
    if (item && item->address_size <= length) {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) {
            tarvi_engine_subscription_item_free(item);
            return nullptr;
        }
        std::free(item->address);
        item->address = copy;
        item->address_size = static_cast<uint32_t>(length + 1);
    }
    if (!item) {
        item = static_cast<TarviSubscriptionItem*>(std::calloc(1, sizeof(TarviSubscriptionItem)));
        char* copy = item ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
        if (!copy) {
            std::free(item);
            return nullptr;
        }
        item->address = copy;
        item->address_size = static_cast<uint32_t>(length + 1);
    }
    std::memcpy(item->address, address, length + 1);
    item->next_free = nullptr;
    item->hash = hash;
    item->host_handle = 0;
    item->replace_queued = 0;
    item->stored_result = 0;
    item->subscribers = nullptr;
    ResetSubscribers(item);
    InsertAt(M().items, M().count, at, item);
    return item;
}

int tarvi_engine_subscription_frame_subscribe_item(TarviSubscriptionFrame* frame, uint32_t kind, const char* address,
                                                   const char* aggregation, const char* interval,
                                                   const TarviFilterCondition* conditions,
                                                   TarviSubscriptionItem** out, int* is_new, int pass, int* error)
{
    *error = 0;
    if (out)
        *out = nullptr;
    if (is_new)
        *is_new = 0;
    char filter_address[16];
    if (kind == TARVI_ITEM_FILTER) {
        if (M().filter_counter == 0)
            M().filter_counter = 1;
        std::snprintf(filter_address, sizeof filter_address, "//F/%08x", NextCounter(M().filter_counter));
        address = filter_address;
    }
    if (!frame || !address)
        return *error = 464, -1;
    TarviSubscriptionItem* item = tarvi_engine_subscription_item_get(address, 1);
    if (!item)
        return *error = 464, -1;
    if (out)
        *out = item;
    if (pass == 2) {
        const int result = item->stored_result;
        item->stored_result = 0;
        *error = result;
        if (result != 0 && result != 465) {
            int ignored = 0;
            tarvi_engine_subscription_frame_unsubscribe_item(frame, item, 1, &ignored);
            // An item that never got its subscriber leaves the map at once.
            if (item->subscriber_count == 0)
                tarvi_engine_subscription_item_remove(item);
            if (out)
                *out = nullptr;
        }
        return result == 0 ? 0 : -1;
    }
    item->kind = kind;
    const bool fresh = item->subscriber_count == 0;
    if (is_new)
        *is_new = fresh;
    auto fail = [&](int code) {
        // The frame's existing subscription keeps what its own request stored; the writing pass
        // answers 465 without asking the item.
        if (pass == 1 && code != 465)
            item->stored_result = code;
        *error = code;
        if (out)
            *out = nullptr;
        if (pass == 0 && item->subscriber_count == 0)
            tarvi_engine_subscription_item_remove(item);
        return -1;
    };
    if (IndexOf(item, frame) >= 0)
        return fail(465);
    if (!SubscriberRoom(item))
        return fail(900);
    if (!FrameRoom(frame))
        return fail(900);
    uint32_t at = 0, hash = item->hash;
    size_t length = 0;
    if (!tarvi_string_dictionary_find(frame->items, frame->item_count, item->address, &at, 1, &hash, &length))
        InsertAt(frame->items, frame->item_count, at, item);

    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    uint32_t place = item->subscriber_count;
    for (uint32_t i = item->subscriber_count; i-- > 0;)
        if (item->subscribers[i]->session == frame->session) {
            place = i + 1;
            break;
        }
    std::memmove(&item->subscribers[place + 1], &item->subscribers[place],
                 (item->subscriber_count - place) * sizeof *item->subscribers);
    std::memmove(&item->queued[place + 1], &item->queued[place], (item->subscriber_count - place) * sizeof *item->queued);
    item->subscribers[place] = frame;
    item->queued[place] = place > 0 && item->subscribers[place - 1]->session == frame->session ? item->queued[place - 1]
                                                                                               : nullptr;
    ++item->subscriber_count;
    ++item->host_subscriber_count;
    TarviUser user = tarvi_engine_session_get_user_data(frame->session);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);

    const int result = CallHost(frame, item, fresh, aggregation, interval, conditions, user);
    *error = result;
    if (pass == 1) {
        item->stored_result = result;
        return result == 0 ? 0 : -1;
    }
    if (result != 0) {
        int ignored = 0;
        tarvi_engine_subscription_frame_unsubscribe_item(frame, item, 1, &ignored);
        if (out)
            *out = nullptr;
        return -1;
    }
    return 0;
}

int tarvi_engine_subscription_frame_unsubscribe_item(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item,
                                                     int host_released, int* error)
{
    *error = 0;
    const int32_t index = frame && item ? IndexOf(item, frame) : -1;
    uint32_t at = 0, hash = item ? item->hash : 0;
    size_t length = 0;
    if (index < 0 ||
        tarvi_string_dictionary_find(frame->items, frame->item_count, item->address, &at, 1, &hash, &length) != item)
        return *error = 460, -1;
    DropSubscriber(item, static_cast<uint32_t>(index));
    if (item->host_subscriber_count)
        --item->host_subscriber_count;
    RemoveAt(frame->items, frame->item_count, at);
    if (item->subscriber_count == 0) {
        if (!host_released)
            HostUnsubscribe(item, error);
        tarvi_engine_subscription_item_remove(item);
    }
    return 0;
}

int tarvi_engine_subscription_frame_unsubscribe_all(TarviSubscriptionFrame* frame, int* error)
{
    *error = 0;
    if (!frame)
        return 0;
    // Each leaving frame counts once: the host lets go of the item when the last one has left,
    // whichever place the frames hold among its subscribers.
    for (uint32_t i = 0; i < frame->item_count; ++i) {
        TarviSubscriptionItem* item = frame->items[i];
        if (IndexOf(item, frame) < 0 || item->host_subscriber_count == 0)
            continue;
        if (--item->host_subscriber_count == 0)
            HostUnsubscribe(item, error);
    }
    return 0;
}

void tarvi_engine_subscription_frame_free(TarviSubscriptionFrame* frame)
{
    if (!frame)
        return;
    for (uint32_t i = 0; i < frame->item_count; ++i) {
        TarviSubscriptionItem* item = frame->items[i];
        const int32_t index = IndexOf(item, frame);
        if (index >= 0)
            DropSubscriber(item, static_cast<uint32_t>(index));
        if (item->subscriber_count == 0)
            tarvi_engine_subscription_item_remove(item);
    }
    if (frame->items != frame->inline_items)
        std::free(frame->items);
    std::free(frame);
}

int tarvi_engine_subscription_item_remove(TarviSubscriptionItem* item)
{
    if (!item || M().count == 0)
        return -1;
    uint32_t at = 0, hash = item->hash;
    size_t length = 0;
    if (tarvi_string_dictionary_find(M().items, M().count, item->address, &at, 1, &hash, &length) != item)
        return -1;
    ResetSubscribers(item);
    RemoveAt(M().items, M().count, at);
    if (M().free_count < kFreeListLimit && item->address_size <= kReusableAddress) {
        item->next_free = M().free_list;
        M().free_list = item;
        ++M().free_count;
    } else {
        tarvi_engine_subscription_item_free(item);
    }
    return 0;
}

void tarvi_engine_subscription_item_free(TarviSubscriptionItem* item)
{
    if (!item)
        return;
    if (item->subscribers && item->subscribers != item->inline_subscribers) {
        std::free(item->subscribers);
        std::free(item->queued);
    }
    std::free(item->address);
    std::free(item);
}

TarviSubscriptionFrame* tarvi_engine_session_find_subscription(TarviSession* s, const char* id)
{
    if (!s || !id)
        return nullptr;
    for (TarviSubscriptionFrame* f = s->subscriptions_head; f; f = f->next)
        if (std::strncmp(f->id, id, 9) == 0)
            return f;
    return nullptr;
}

void tarvi_engine_session_unlink_subscription(TarviSession* s, TarviSubscriptionFrame* f)
{
    if (f->previous)
        f->previous->next = f->next;
    else
        s->subscriptions_head = f->next;
    if (f->next)
        f->next->previous = f->previous;
    else
        s->subscriptions_tail = f->previous;
    f->next = f->previous = nullptr;
    if (s->subscription_count)
        --s->subscription_count;
}
