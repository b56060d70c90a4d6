// Web HMI server: subscriptions of the sessions and the server-wide map of subscribed
// addresses. One item per address, subscribed at the host once for all its subscribers; a later
// subscriber gets the current value through a subscription read.
#pragma once

#include <cstddef>
#include <cstdint>

struct TarviSession;
struct TarviNotification;
struct TarviFilterCondition;

enum TarviItemKind : uint32_t { TARVI_ITEM_DATA = 0, TARVI_ITEM_ALARM = 1, TARVI_ITEM_FILTER = 2 };

constexpr uint32_t TARVI_FRAME_INLINE_ITEMS = 31;
constexpr uint32_t TARVI_ITEM_INLINE_SUBSCRIBERS = 3;
// An address of up to 27 characters is kept in its item: a request subscribing thousands makes
// one allocation per item. The item's block (144 bytes) takes about what the item and a short
// address take in two blocks of their own.
constexpr uint32_t TARVI_ITEM_INLINE_ADDRESS = 28;

struct TarviSubscriptionItem;

struct TarviSubscriptionFrame {
    char id[9];
    TarviSession* session;
    TarviSubscriptionFrame* next;
    TarviSubscriptionFrame* previous;
    TarviSubscriptionItem* inline_items[TARVI_FRAME_INLINE_ITEMS];
    TarviSubscriptionItem** items;  // inline_items, or a heap array
    uint32_t item_capacity;
    uint32_t item_count;
};

struct TarviSubscriptionItem {
    TarviSubscriptionItem* next_free;
    char* address;  // inline_address, or a heap block of its own
    uint32_t address_size;
    uint32_t hash;
    uint32_t host_handle;
    uint32_t kind;
    uint32_t replace_queued;
    int32_t stored_result;
    TarviSubscriptionFrame* inline_subscribers[TARVI_ITEM_INLINE_SUBSCRIBERS];
    TarviNotification* inline_queued[TARVI_ITEM_INLINE_SUBSCRIBERS];
    // Grouped by session; queued[i] is the notification of this item waiting in subscribers[i]'s
    // session (shared by the frames of one session).
    TarviSubscriptionFrame** subscribers;
    TarviNotification** queued;
    uint32_t subscriber_capacity;
    uint32_t subscriber_count;
    uint32_t host_subscriber_count;
    char inline_address[TARVI_ITEM_INLINE_ADDRESS];
};

struct TarviSubscriptionMap {
    TarviSubscriptionItem* free_list;
    uint32_t free_count;
    TarviSubscriptionItem** items;
    uint32_t count;
    uint32_t capacity;
    uint32_t subscription_counter;
    uint32_t filter_counter;
};
extern TarviSubscriptionMap tarvi_subscription_map;

int tarvi_engine_subscriptions_init();
void tarvi_engine_subscriptions_clear();
void tarvi_engine_subscriptions_free();
TarviSubscriptionMap* tarvi_engine_get_subscription_map();
TarviSubscriptionFrame* tarvi_engine_subscription_frame_alloc();
TarviSubscriptionItem* tarvi_engine_subscription_item_get(const char* address, int create);
// pass 1 and 2: the measuring and the writing pass of a subscribe request; 0: one pass.
int tarvi_engine_subscription_frame_subscribe_item(TarviSubscriptionFrame* frame, uint32_t kind, const char* address,
                                                   const char* aggregation, const char* interval,
                                                   const TarviFilterCondition* conditions,
                                                   TarviSubscriptionItem** item, int* is_new, int pass, int* error);
// The two passes of a "subscribedata" or "subscribealarm" request for all its addresses at once:
// codes[i] gets the answer for addresses[i], as from pass 1 of each address in turn and then
// pass 2 of each whose pass 1 did not answer 465 or 464. The map and the frame's dictionary are
// changed once for the whole request.
void tarvi_engine_subscription_frame_subscribe_items(TarviSubscriptionFrame* frame, uint32_t kind,
                                                     const char* const* addresses, uint32_t count, int* codes);
int tarvi_engine_subscription_frame_unsubscribe_item(TarviSubscriptionFrame* frame, TarviSubscriptionItem* item,
                                                     int host_released, int* error);
// An "unsubscribedata" or "unsubscribealarm" request's addresses, each unsubscribed in turn
// (460 for one the frame does not hold), the map and the frame's dictionary changed once.
void tarvi_engine_subscription_frame_unsubscribe_items(TarviSubscriptionFrame* frame, const char* const* addresses,
                                                       uint32_t count, int* codes);
int tarvi_engine_subscription_frame_unsubscribe_all(TarviSubscriptionFrame* frame, int* error);
void tarvi_engine_subscription_frame_free(TarviSubscriptionFrame* frame);
int tarvi_engine_subscription_item_remove(TarviSubscriptionItem* item);
void tarvi_engine_subscription_item_free(TarviSubscriptionItem* item);
// A sorted array of items (by hash, then address); *index gets the place of the address, found
// or not. Without hash_given the hash and length are computed.
TarviSubscriptionItem* tarvi_string_dictionary_find(TarviSubscriptionItem* const* array, uint32_t count,
                                                    const char* address, uint32_t* index, int hash_given,
                                                    uint32_t* hash, size_t* length);
uint32_t tarvi_subscription_hash(const char* address);
// The frame of the session with that id (first 9 characters), null when none.
TarviSubscriptionFrame* tarvi_engine_session_find_subscription(TarviSession* s, const char* id);
// Takes the frame out of its session's list.
void tarvi_engine_session_unlink_subscription(TarviSession* s, TarviSubscriptionFrame* frame);
