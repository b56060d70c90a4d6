#include "web/tarvi_engine_subscription.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// The address's hash, the sorted arrays' first key, and its length: one walk through the text.
uint32_t HashOf(const char* address, size_t* length)
{
    uint32_t h = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(address);
    // Two characters a step (33 * 33 = 1089), the second read only after the first is not the
    // end: a request hashes thousands of addresses.
    for (;;) {
        const uint32_t c0 = p[0];
        if (!c0)
            break;
        const uint32_t c1 = p[1];
        if (!c1) {
            h = h * 33 + c0;
            ++p;
            break;
        }
        h = h * 1089 + c0 * 33 + c1;
        p += 2;
    }
    *length = static_cast<size_t>(reinterpret_cast<const char*>(p) - address);
    return h;
}

int Compare(uint32_t hash, const char* address, const TarviSubscriptionItem* item)
{
    if (hash != item->hash)
        return hash < item->hash ? -1 : 1;
    return std::strcmp(address, item->address);
}

// The order of the sorted arrays.
bool Before(const TarviSubscriptionItem* a, const TarviSubscriptionItem* b)
{
    return Compare(a->hash, a->address, b) < 0;
}

bool InsertAt(TarviSubscriptionItem** array, uint32_t& count, uint32_t at, TarviSubscriptionItem* item)
{
    std::memmove(&array[at + 1], &array[at], (count - at) * sizeof *array);
    array[at] = item;
    ++count;
    return true;
}

// An item with its hash beside it: sorting by the hash first reaches into the items only where
// hashes are equal.
struct Keyed {
    uint32_t hash;
    uint32_t order;  // place in the list it was taken from
    TarviSubscriptionItem* item;
};

// The items in the order of the sorted arrays (equal ones in their list's order). Many are
// sorted by hash in three stable passes of eleven bits, so that only equal hashes compare texts.
std::vector<Keyed> SortedByKey(const std::vector<TarviSubscriptionItem*>& items)
{
    const size_t n = items.size();
    std::vector<Keyed> keyed(n);
    for (uint32_t i = 0; i < n; ++i)
        keyed[i] = {items[i]->hash, i, items[i]};
    const auto by_text = [](const Keyed& a, const Keyed& b) {
        const int c = std::strcmp(a.item->address, b.item->address);
        return c != 0 ? c < 0 : a.order < b.order;
    };
    if (n < 256) {
        std::sort(keyed.begin(), keyed.end(),
                  [&](const Keyed& a, const Keyed& b) { return a.hash != b.hash ? a.hash < b.hash : by_text(a, b); });
        return keyed;
    }
    constexpr uint32_t kDigits = 2048;
    std::vector<Keyed> spare(n);
    for (int shift = 0; shift < 32; shift += 11) {
        uint32_t first[kDigits + 1] = {};
        for (const Keyed& k : keyed)
            ++first[((k.hash >> shift) & (kDigits - 1)) + 1];
        for (uint32_t d = 0; d < kDigits; ++d)
            first[d + 1] += first[d];
        for (const Keyed& k : keyed)
            spare[first[(k.hash >> shift) & (kDigits - 1)]++] = k;
        keyed.swap(spare);
    }
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keyed[j].hash == keyed[i].hash)
            ++j;
        if (j - i > 1)
            std::sort(keyed.begin() + static_cast<long>(i), keyed.begin() + static_cast<long>(j), by_text);
        i = j;
    }
    return keyed;
}

// Changes to a frame's dictionary gathered during one request and applied at its end, so that a
// request of thousands of addresses moves the array once rather than once per address. Until
// then the array stands as before: a place found in it stays valid, and an entry taken out is
// only marked.
struct Gathered {
    std::vector<TarviSubscriptionItem*> added;  // keys unlike each other's and the array's
    std::vector<uint8_t> gone;  // by place: taken out

    bool Gone(uint32_t at) const { return at < gone.size() && gone[at]; }
    void Remove(uint32_t count, uint32_t at)
    {
        if (gone.size() < count)
            gone.resize(count);
        gone[at] = 1;
    }
};

// Merges the added items, sorted, in at their places (the array has room for them).
void Merge(TarviSubscriptionItem** array, uint32_t& count, const std::vector<Keyed>& added)
{
    uint32_t from = count, take = static_cast<uint32_t>(added.size()), to = count + take;
    while (take > 0)
        array[--to] = from > 0 && Before(added[take - 1].item, array[from - 1]) ? array[--from] : added[--take].item;
    count += static_cast<uint32_t>(added.size());
}

// Closes up the places taken out, then merges the added items in (`sorted`, when given, is
// the added items already in order).
void Apply(TarviSubscriptionItem** array, uint32_t& count, Gathered& g, const std::vector<Keyed>* sorted = nullptr)
{
    if (!g.gone.empty()) {
        uint32_t kept = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (!g.Gone(i))
                array[kept++] = array[i];
        std::fill(array + kept, array + count, nullptr);
        count = kept;
    }
    if (!g.added.empty())
        Merge(array, count, sorted ? *sorted : SortedByKey(g.added));
    g.added.clear();
    g.gone.clear();
}

// One request's gathered changes: the items new to the map and those leaving it (in the order
// they left), and the changes of the frame's dictionary; without one (null) every change is made
// at once.
struct Batch {
    std::vector<TarviSubscriptionItem*> made, leaving;
    Gathered frame;
    TarviUser user = nullptr;
    bool user_taken = false;
};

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

// Room for one more item, `pending` items of the request not being in the array yet.
bool FrameRoom(TarviSubscriptionFrame* f, size_t pending)
{
    if (f->item_count + pending + 1 < f->item_capacity)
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

// Puts a released item on the free list for reuse, or frees it.
void Release(TarviSubscriptionItem* item)
{
    ResetSubscribers(item);
    if (M().free_count < kFreeListLimit && item->address_size <= kReusableAddress) {
        item->next_free = M().free_list;
        M().free_list = item;
        ++M().free_count;
    } else {
        tarvi_engine_subscription_item_free(item);
    }
}

// Takes the leaving items out of the map's array in one walk through it, each place looked up
// among them by the item's address in memory (no item is reached into), and releases those the
// map held in the order they left (each once).
void TakeOut(std::vector<TarviSubscriptionItem*>& leaving)
{
    struct Entry {
        TarviSubscriptionItem* item;
        uint8_t state;  // 1 held by the map, 2 released
    };
    size_t size = 1;
    while (size < 2 * leaving.size())
        size *= 2;
    std::vector<Entry> set(size);
    const auto place = [&](const TarviSubscriptionItem* item) {
        size_t i = ((reinterpret_cast<uintptr_t>(item) >> 4) * 2654435761u) & (size - 1);
        while (set[i].item && set[i].item != item)
            i = (i + 1) & (size - 1);
        return i;
    };
    for (TarviSubscriptionItem* item : leaving)
        set[place(item)].item = item;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < M().count; ++i) {
        Entry& e = set[place(M().items[i])];
        if (e.item)
            e.state = 1;
        else
            M().items[kept++] = M().items[i];
    }
    std::fill(M().items + kept, M().items + M().count, nullptr);
    M().count = kept;
    for (TarviSubscriptionItem* item : leaving) {
        Entry& e = set[place(item)];
        if (e.state == 1) {
            e.state = 2;
            Release(item);
        }
    }
    leaving.clear();
}

// Applies the batch's gathered changes to the map, and to the frame's dictionary when a frame
// is given.
void Flush(Batch& b, TarviSubscriptionFrame* frame)
{
    if (!b.leaving.empty())
        TakeOut(b.leaving);
    std::vector<Keyed> made;
    if (!b.made.empty()) {
        made = SortedByKey(b.made);
        Merge(M().items, M().count, made);
    }
    // A request of addresses new to the map adds the same items to the frame in the same
    // order: they are sorted once for both.
    const bool same = frame && !made.empty() && b.frame.added == b.made;
    b.made.clear();
    if (frame)
        Apply(frame->items, frame->item_count, b.frame, same ? &made : nullptr);
}

// A new item for the address (its hash and length known) at its sorted place `at` in the map, or
// gathered into the batch; none when the map is full or its array cannot grow, or without memory.
TarviSubscriptionItem* NewItem(const char* address, uint32_t hash, size_t length, uint32_t at, Batch* b)
{
    const uint32_t count = M().count + (b ? static_cast<uint32_t>(b->made.size()) : 0);
    if (!M().items || count >= MaxItems())
        return nullptr;
    if (count >= M().capacity) {
        uint32_t want = count * 3 / 2;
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
    // An address too long for its item's buffer (and so for the inline one) gets a block.
    if (item && item->address_size <= length) {
        char* copy = static_cast<char*>(std::malloc(length + 1));
        if (!copy) {
            tarvi_engine_subscription_item_free(item);
            return nullptr;
        }
        if (item->address != item->inline_address)
            std::free(item->address);
        item->address = copy;
        item->address_size = static_cast<uint32_t>(length + 1);
    }
    if (!item) {
        // Every field is set here or below: the block is not zeroed first.
        item = static_cast<TarviSubscriptionItem*>(std::malloc(sizeof(TarviSubscriptionItem)));
        if (!item)
            return nullptr;
        item->address = item->inline_address;
        item->address_size = TARVI_ITEM_INLINE_ADDRESS;
        if (length >= TARVI_ITEM_INLINE_ADDRESS) {
            item->address = static_cast<char*>(std::malloc(length + 1));
            if (!item->address) {
                std::free(item);
                return nullptr;
            }
            item->address_size = static_cast<uint32_t>(length + 1);
        }
        item->kind = 0;
    }
    std::memcpy(item->address, address, length + 1);
    item->next_free = nullptr;
    item->hash = hash;
    item->host_handle = 0;
    item->replace_queued = 0;
    item->stored_result = 0;
    item->subscribers = nullptr;
    ResetSubscribers(item);
    if (b)
        b->made.push_back(item);
    else
        InsertAt(M().items, M().count, at, item);
    return item;
}

// Takes the item out of the map (at once, or when the batch is applied): 0, or -1 when the map
// does not hold it.
int RemoveItem(TarviSubscriptionItem* item, Batch* b)
{
    if (!item || M().count == 0)
        return -1;
    if (b) {
        // Whether the map holds it is settled when the batch is applied.
        b->leaving.push_back(item);
        return 0;
    }
    uint32_t at = 0, hash = item->hash;
    size_t length = 0;
    if (tarvi_string_dictionary_find(M().items, M().count, item->address, &at, 1, &hash, &length) != item)
        return -1;
    RemoveAt(M().items, M().count, at);
    Release(item);
    return 0;
}

// The frame's subscriber entry and dictionary entry of the item taken out; the host's unsubscribe
// (unless it has released the item already) and the item's removal when no subscriber is left.
// `place`, when given, is where the frame's dictionary holds the item.
int Unsubscribe(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item, int host_released, Batch* b, int* error,
                const uint32_t* place = nullptr)
{
    *error = 0;
    const int32_t index = frame && item ? IndexOf(item, frame) : -1;
    uint32_t at = place ? *place : 0, hash = item ? item->hash : 0;
    size_t length = 0;
    if (index < 0 ||
        (place ? frame->items[at]
               : tarvi_string_dictionary_find(frame->items, frame->item_count, item->address, &at, 1, &hash, &length)) !=
            item ||
        (b && b->frame.Gone(at)))
        return *error = 460, -1;
    DropSubscriber(item, static_cast<uint32_t>(index));
    if (item->host_subscriber_count)
        --item->host_subscriber_count;
    if (b)
        b->frame.Remove(frame->item_count, at);
    else
        RemoveAt(frame->items, frame->item_count, at);
    if (item->subscriber_count == 0) {
        if (!host_released)
            HostUnsubscribe(item, error);
        RemoveItem(item, b);
    }
    return 0;
}

// The user of the frame's session: the same for every address of one request.
TarviUser UserOf(TarviSubscriptionFrame* frame, Batch* b)
{
    if (b && b->user_taken)
        return b->user;
    const TarviUser user = tarvi_engine_session_get_user_data(frame->session);
    if (b) {
        b->user = user;
        b->user_taken = true;
    }
    return user;
}

// What a filter subscription hands the host.
struct FilterArgs {
    const char* aggregation = nullptr;
    const char* interval = nullptr;
    const TarviFilterCondition* conditions = nullptr;
};

// One more subscriber, the frame, for the item (pass 0 or 1): 0 or the error. Pass 1 keeps the
// result in the item for the writing pass; pass 0 takes a failed subscription back at once.
int Join(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item, uint32_t kind, const FilterArgs& filter, int pass,
         Batch* b, TarviSubscriptionItem** out, int* is_new)
{
    item->kind = kind;
    const bool fresh = item->subscriber_count == 0;
    if (is_new)
        *is_new = fresh;
    auto fail = [&](int code) {
        // The frame's existing subscription keeps what its own request stored; the writing pass
        // answers 465 without asking the item.
        if (pass == 1 && code != 465)
            item->stored_result = code;
        if (out)
            *out = nullptr;
        if (pass == 0 && item->subscriber_count == 0)
            RemoveItem(item, b);
        return code;
    };
    if (IndexOf(item, frame) >= 0)
        return fail(465);
    if (!SubscriberRoom(item))
        return fail(900);
    if (!FrameRoom(frame, b ? b->frame.added.size() : 0))
        return fail(900);
    uint32_t at = 0, hash = item->hash;
    size_t length = 0;
    if (b) {
        // An item without subscribers is in no frame's dictionary.
        if (fresh || !tarvi_string_dictionary_find(frame->items, frame->item_count, item->address, &at, 1, &hash, &length) ||
            b->frame.Gone(at))
            b->frame.added.push_back(item);
    } else if (!tarvi_string_dictionary_find(frame->items, frame->item_count, item->address, &at, 1, &hash, &length)) {
        InsertAt(frame->items, frame->item_count, at, item);
    }

    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    uint32_t place = item->subscriber_count;
    for (uint32_t i = item->subscriber_count; i-- > 0;)
        if (item->subscribers[i]->session == frame->session) {
            place = i + 1;
            break;
        }
    // A new item's first subscriber (most of a request's) moves nothing.
    if (place < item->subscriber_count) {
        std::memmove(&item->subscribers[place + 1], &item->subscribers[place],
                     (item->subscriber_count - place) * sizeof *item->subscribers);
        std::memmove(&item->queued[place + 1], &item->queued[place],
                     (item->subscriber_count - place) * sizeof *item->queued);
    }
    item->subscribers[place] = frame;
    item->queued[place] = place > 0 && item->subscribers[place - 1]->session == frame->session ? item->queued[place - 1]
                                                                                               : nullptr;
    ++item->subscriber_count;
    ++item->host_subscriber_count;
    const TarviUser user = UserOf(frame, b);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);

    const int result = CallHost(frame, item, fresh, filter.aggregation, filter.interval, filter.conditions, user);
    if (pass == 1) {
        item->stored_result = result;
        return result;
    }
    if (result != 0) {
        int ignored = 0;
        Unsubscribe(frame, item, 1, b, &ignored);
        if (out)
            *out = nullptr;
    }
    return result;
}

// The writing pass: the result that pass 1 stored in the item, cleared; a failure takes the
// frame's subscriber entry back (the host has not kept the subscription).
int Collect(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item, Batch* b, TarviSubscriptionItem** out)
{
    const int result = item->stored_result;
    item->stored_result = 0;
    if (result != 0 && result != 465) {
        int ignored = 0;
        // An item that never got its subscriber leaves the map at once.
        if (Unsubscribe(frame, item, 1, b, &ignored) != 0 && item->subscriber_count == 0)
            RemoveItem(item, b);
        if (out)
            *out = nullptr;
    }
    return result;
}

}  // namespace

uint32_t tarvi_subscription_hash(const char* address)
{
    size_t length = 0;
    return HashOf(address, &length);
}

TarviSubscriptionItem* tarvi_string_dictionary_find(TarviSubscriptionItem* const* array, uint32_t count,
                                                    const char* address, uint32_t* index, int hash_given,
                                                    uint32_t* hash, size_t* length)
{
    if (!hash_given)
        *hash = HashOf(address, length);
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
    return create ? NewItem(address, hash, length, at, nullptr) : nullptr;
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
    *error = pass == 2 ? Collect(frame, item, nullptr, out) : Join(frame, item, kind, {aggregation, interval, conditions}, pass, nullptr, out, is_new);
    return *error == 0 ? 0 : -1;
}

void tarvi_engine_subscription_frame_subscribe_items(TarviSubscriptionFrame* frame, uint32_t kind,
                                                     const char* const* addresses, uint32_t count, int* codes)
{
    Batch b;
    // The items this request made, not yet in the map's array, by hash: a later mention of the
    // same address finds its item there (open addressing, at most half full).
    std::vector<TarviSubscriptionItem*> created;
    uint32_t mask = 0;
    while (mask + 1 < 2 * count)
        mask = mask * 2 + 1;
    created.resize(mask + 1);
    const auto slot = [&](const char* address, uint32_t hash) {
        uint32_t i = hash & mask;
        while (created[i] && (created[i]->hash != hash || std::strcmp(created[i]->address, address) != 0))
            i = (i + 1) & mask;
        return i;
    };

    // The session table is held for the whole request (the steps for each item lock it again at
    // no cost): nothing here creates or deletes a session. So is the queue of the frame's session,
    // which takes most of the request's notifications, in the order every queue is taken in.
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    pthread_mutex_t* queue = frame && frame->session ? &frame->session->queue_lock : nullptr;
    if (queue)
        tarvi_lock_mutex_lock(queue);
    // The first pass subscribes and keeps each result in its item; the second collects them.
    std::vector<TarviSubscriptionItem*> joined(count);
    // At most one item per address is made or added: the lists are sized once, not regrown as
    // thousands arrive.
    b.made.reserve(count);
    b.frame.added.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (!frame || !addresses[i]) {
            codes[i] = 464;
            continue;
        }
        uint32_t at = 0, hash = 0;
        size_t length = 0;
        TarviSubscriptionItem* item =
            tarvi_string_dictionary_find(M().items, M().count, addresses[i], &at, 0, &hash, &length);
        if (!item) {
            const uint32_t k = slot(addresses[i], hash);
            item = created[k] ? created[k] : (created[k] = NewItem(addresses[i], hash, length, at, &b));
        }
        codes[i] = item ? Join(frame, item, kind, {}, 1, &b, nullptr, nullptr) : 464;
        joined[i] = item;
    }
    Flush(b, frame);
    bool released = false;
    for (uint32_t i = 0; i < count; ++i) {
        // An address already held (also twice in this request) or no item at all: nothing was
        // stored for it.
        if (codes[i] == 465 || codes[i] == 464)
            continue;
        // Only an item without subscribers can have left the map in this pass; once items have
        // been released, each is looked up afresh.
        TarviSubscriptionItem* item = released ? nullptr : joined[i];
        if (!item || item->subscriber_count == 0) {
            uint32_t at = 0, hash = 0;
            size_t length = 0;
            item = tarvi_string_dictionary_find(M().items, M().count, addresses[i], &at, 0, &hash, &length);
            if (!item || std::find(b.leaving.begin(), b.leaving.end(), item) != b.leaving.end()) {
                Flush(b, frame);
                released = true;
                tarvi_engine_subscription_frame_subscribe_item(frame, kind, addresses[i], nullptr, nullptr, nullptr,
                                                               nullptr, nullptr, 2, &codes[i]);
                continue;
            }
        }
        codes[i] = Collect(frame, item, &b, nullptr);
    }
    Flush(b, frame);
    if (queue)
        tarvi_lock_mutex_unlock(queue);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
}

int tarvi_engine_subscription_frame_unsubscribe_item(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item,
                                                     int host_released, int* error)
{
    return Unsubscribe(frame, item, host_released, nullptr, error);
}

void tarvi_engine_subscription_frame_unsubscribe_items(TarviSubscriptionFrame* frame, const char* const* addresses,
                                                       uint32_t count, int* codes)
{
    Batch b;
    // Held for the whole request, as by subscribe_items.
    tarvi_lock_rw_lock_read(&tarvi_session_table.lock);
    // At most one item per address leaves: the list is sized once.
    b.leaving.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t at = 0, hash = 0;
        size_t length = 0;
        TarviSubscriptionItem* item =
            frame && addresses[i]
                ? tarvi_string_dictionary_find(frame->items, frame->item_count, addresses[i], &at, 0, &hash, &length)
                : nullptr;
        int error = 0;
        if (!item || Unsubscribe(frame, item, 0, &b, &error, &at) != 0)
            error = error ? error : 460;
        codes[i] = error;
    }
    Flush(b, frame);
    tarvi_lock_rw_unlock_read(&tarvi_session_table.lock);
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
    Batch b;
    for (uint32_t i = 0; i < frame->item_count; ++i) {
        TarviSubscriptionItem* item = frame->items[i];
        const int32_t index = IndexOf(item, frame);
        if (index >= 0)
            DropSubscriber(item, static_cast<uint32_t>(index));
        if (item->subscriber_count == 0)
            RemoveItem(item, &b);
    }
    // The frame's own dictionary goes with it.
    Flush(b, nullptr);
    if (frame->items != frame->inline_items)
        std::free(frame->items);
    std::free(frame);
}

int tarvi_engine_subscription_item_remove(TarviSubscriptionItem* item) { return RemoveItem(item, nullptr); }

void tarvi_engine_subscription_item_free(TarviSubscriptionItem* item)
{
    if (!item)
        return;
    if (item->subscribers && item->subscribers != item->inline_subscribers) {
        std::free(item->subscribers);
        std::free(item->queued);
    }
    if (item->address != item->inline_address)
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
