// Subscribing, unsubscribing and deleting a subscription's many addresses in one request (the map
// and the frame's dictionary changed once per request) give what the same requests give handled
// one address at a time: the same answers, the same calls to the host in the same order (and so
// the same handles), the same map, dictionaries and free list, the same notifications queued in
// the same order. Each scenario runs in two servers started afresh, one per way, compared after
// every request.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "web/tarvi_auth.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

// The host: it refuses to subscribe addresses starting with X (301) and refuses subscription
// reads of addresses starting with Y (301); every call is logged.
struct Host {
    // Each host call as one line, in order. Run puts it into the trace, so both ways must call the
    // host identically.
    std::vector<std::string> log;
    // Handles subscribed and not yet unsubscribed. Unsubscribing one not in the set gives 460.
    std::set<uint32_t> live;
    // Handles are issued 1, 2, 3 and so on in call order, so an item with the same handle in both
    // ways means the same order of subscribe calls.
    uint32_t next_handle = 1;
    // Returned through *replace on every accepted subscription; each scenario sets it to 0 or 1.
    uint32_t replace = 0;
};
// A single global host that each Server's constructor resets, so only one Server may exist at a
// time.
Host g_host;

// Queues a notification while the subscribe call is still running. The value is the address's hash
// mod 1000, which lets the queue dump tell addresses apart as far as their hashes differ. The
// timestamp is fixed.
void NotifyValue(TarviSubscriptionItem* item, const char* address)
{
    TarviValue v {};
    v.type = TARVI_VALUE_I32;
    v.payload.i32 = static_cast<int32_t>(tarvi_subscription_hash(address) % 1000);
    const TarviTimestamp stamp {1700000000, 0};
    tarvi_data_notify(item, &v, &stamp, 0, nullptr, nullptr);
}

void Subscribe(TarviSubscriptionItem* item, TarviUser, const char* address, uint32_t* handle, uint32_t* replace,
               int* error)
{
    // An X address is refused before a handle is drawn, so refusals use up no handle number.
    if (address[0] == 'X') {
        g_host.log.push_back(std::string("subscribe ") + address + " refused");
        *error = 301;
        return;
    }
    *handle = g_host.next_handle++;
    *replace = g_host.replace;
    g_host.live.insert(*handle);
    g_host.log.push_back(std::string("subscribe ") + address + " as " + std::to_string(*handle));
    *error = 0;
    // The notification is queued from inside the call, so queue order follows the order of host
    // calls.
    NotifyValue(item, address);
}

void Unsubscribe(uint32_t handle, int* error)
{
    g_host.log.push_back("unsubscribe " + std::to_string(handle));
    *error = g_host.live.erase(handle) ? 0 : 460;
}

// Answers through tarvi_data_read_return, not a return value. A Y address gets code 301 and no
// value; any other gets the 32-bit value 7.
void Read(TarviRequestContext* ctx, TarviUser, const char* address)
{
    g_host.log.push_back(std::string("read ") + address);
    if (address[0] == 'Y') {
        tarvi_data_read_return(ctx, nullptr, nullptr, 0, nullptr, nullptr, 301);
        return;
    }
    TarviValue v {};
    v.type = TARVI_VALUE_I32;
    v.payload.i32 = 7;
    tarvi_data_read_return(ctx, &v, nullptr, 0, nullptr, nullptr, 0);
}

enum Op { kSubscribe, kUnsubscribe, kDelete };

struct Step {
    uint32_t frame;  // 0 and 1 belong to the first session, 2 to the second
    Op op;
    std::vector<std::string> addresses;
};

constexpr uint32_t kFrames = 3;

// One server from its start to its end, its requests handled one way.
class Server {
public:
    // Starts a server for one way: SCADA kind, a map limit of max_items, and no authentication.
    // Read and the subscribe pair are the host callbacks, and the server holds two sessions and
    // three frames.
    Server(bool batched, uint32_t max_items, uint32_t replace) : batched_(batched)
    {
        g_host = Host {};
        g_host.replace = replace;
        EXPECT_EQ(tarvi_server_initialize(), 0);
        tarvi_global_options.server_kind = TARVI_KIND_SCADA;
        tarvi_global_options.max_subscribed_items = max_items;
        tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
        EXPECT_EQ(tarvi_auth_initialize(), 0);
        EXPECT_EQ(tarvi_engine_session_initialize(), 0);
        EXPECT_EQ(tarvi_engine_subscriptions_init(), 0);
        tarvi_server_set_basic_callbacks_simple(Read, nullptr);
        tarvi_server_set_advanced_callbacks(Subscribe, Unsubscribe);
        // The keys differ because a key already in use refuses a second session. Realm, user and
        // ha1 are empty since no authentication is checked.
        for (const char* key : {"batch-key-a", "batch-key-b"}) {
            TarviSession* s = nullptr;
            int error = 0;
            tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), nullptr, key, 0, "", "", nullptr, 0, &s,
                                        &error);
            EXPECT_NE(s, nullptr) << error;
            sessions_.push_back(s);
        }
        for (uint32_t k = 0; k < kFrames; ++k)
            frames_[k] = NewFrame(k);
    }
    // Runs when the loop turn in RunBothWays ends, before the other way's Server starts on the
    // same globals.
    ~Server()
    {
        tarvi_engine_session_free();
        tarvi_engine_subscriptions_free();
        tarvi_auth_free();
        tarvi_server_free();
    }

    // The request's answers, the host's calls it made, and everything it left behind.
    std::vector<std::string> Run(const Step& step)
    {
        // The host log is cleared per request, so the trace holds only this request's calls. A
        // delete step has no addresses, so codes is empty and its answers line is just "answers".
        // The pointers in list point into step.addresses, which outlives the call.
        g_host.log.clear();
        std::vector<const char*> list;
        for (const auto& a : step.addresses)
            list.push_back(a.c_str());
        const auto n = static_cast<uint32_t>(list.size());
        std::vector<int> codes(n);
        TarviSubscriptionFrame* f = frames_[step.frame];
        if (step.op == kSubscribe && batched_)
            tarvi_engine_subscription_frame_subscribe_items(f, TARVI_ITEM_DATA, list.data(), n, codes.data());
        else if (step.op == kSubscribe)
            SubscribeOneByOne(f, list, codes);
        else if (step.op == kUnsubscribe && batched_)
            tarvi_engine_subscription_frame_unsubscribe_items(f, list.data(), n, codes.data());
        else if (step.op == kUnsubscribe)
            UnsubscribeOneByOne(f, list, codes);
        else
            Delete(step.frame);
        std::string answers = "answers";
        for (int c : codes)
            answers += " " + std::to_string(c);
        // The trace is the answers line, then the host calls, then State's dump. Comparing whole
        // traces compares all three at once.
        std::vector<std::string> out {answers};
        out.insert(out.end(), g_host.log.begin(), g_host.log.end());
        const std::vector<std::string> state = State();
        out.insert(out.end(), state.begin(), state.end());
        return out;
    }

    // The codes of the last subscribe or unsubscribe request, for the cases that name them.
    static std::string Answers(const std::vector<std::string>& trace) { return trace.front(); }

private:
    TarviSubscriptionFrame* NewFrame(uint32_t k)
    {
        // Frames 0 and 1 go to the first session and 2 to the second. The frame is appended at the
        // tail of the session's doubly linked list and counted.
        TarviSession* s = sessions_[k < 2 ? 0 : 1];
        TarviSubscriptionFrame* f = tarvi_engine_subscription_frame_alloc();
        f->session = s;
        f->previous = s->subscriptions_tail;
        (s->subscriptions_tail ? s->subscriptions_tail->next : s->subscriptions_head) = f;
        s->subscriptions_tail = f;
        ++s->subscription_count;
        return f;
    }

    // The two passes of the request, one address at a time.
    static void SubscribeOneByOne(TarviSubscriptionFrame* f, const std::vector<const char*>& list, std::vector<int>& codes)
    {
        // Phase 1 runs for every address before any phase 2. Phase 2 is skipped for 465 and 464,
        // which the cases give for an address repeated or already held and for a full map.
        for (size_t i = 0; i < list.size(); ++i)
            tarvi_engine_subscription_frame_subscribe_item(f, TARVI_ITEM_DATA, list[i], nullptr, nullptr, nullptr,
                                                           nullptr, nullptr, 1, &codes[i]);
        for (size_t i = 0; i < list.size(); ++i)
            if (codes[i] != 465 && codes[i] != 464)
                tarvi_engine_subscription_frame_subscribe_item(f, TARVI_ITEM_DATA, list[i], nullptr, nullptr, nullptr,
                                                               nullptr, nullptr, 2, &codes[i]);
    }

    static void UnsubscribeOneByOne(TarviSubscriptionFrame* f, const std::vector<const char*>& list, std::vector<int>& codes)
    {
        // Each address is looked up in the frame's dictionary. A missing address, or an
        // unsubscribe that fails without setting an error, answers 460, the same code the host
        // gives for an unknown handle.
        for (size_t i = 0; i < list.size(); ++i) {
            uint32_t at = 0, hash = 0;
            size_t length = 0;
            TarviSubscriptionItem* item =
                tarvi_string_dictionary_find(f->items, f->item_count, list[i], &at, 0, &hash, &length);
            int error = 0;
            if (!item || tarvi_engine_subscription_frame_unsubscribe_item(f, item, 0, &error) != 0)
                error = error ? error : 460;
            codes[i] = error;
        }
    }

    // The subscription deleted as "deletesubscription" does; handled one address at a time, its
    // items are unsubscribed one by one in the dictionary's order first. A new frame takes its place.
    void Delete(uint32_t k)
    {
        TarviSubscriptionFrame* f = frames_[k];
        if (!batched_) {
            // The item pointers are copied first because each unsubscribe changes f->items and
            // f->item_count during the loop.
            const std::vector<TarviSubscriptionItem*> items(f->items, f->items + f->item_count);
            for (TarviSubscriptionItem* item : items) {
                int error = 0;
                tarvi_engine_subscription_frame_unsubscribe_item(f, item, 0, &error);
            }
        }
        // The frame is unlinked, what remains is unsubscribed, and the frame is freed. A new frame
        // takes index k so later steps can name frame k again.
        tarvi_engine_session_unlink_subscription(f->session, f);
        int error = 0;
        tarvi_engine_subscription_frame_unsubscribe_all(f, &error);
        tarvi_engine_subscription_frame_free(f);
        frames_[k] = NewFrame(k);
    }

    static std::string FrameIds(const TarviSubscriptionItem* item)
    {
        std::string ids;
        for (uint32_t i = 0; i < item->subscriber_count; ++i)
            ids += std::string(" ") + item->subscribers[i]->id;
        return ids;
    }

    // Dumps the map's count and capacity, and each item's host handle, host subscriber count,
    // stored result, kind, replace flag and subscribing frames. It also dumps the free list in
    // link order, each frame's capacity and items in dictionary order, and each session's queue
    // from oldest to newest.
    std::vector<std::string> State() const
    {
        std::vector<std::string> out;
        const TarviSubscriptionMap& m = tarvi_subscription_map;
        out.push_back("map of " + std::to_string(m.count) + " in " + std::to_string(m.capacity));
        for (uint32_t i = 0; i < m.count; ++i) {
            const TarviSubscriptionItem* item = m.items[i];
            char text[128];
            std::snprintf(text, sizeof text, " handle %u host count %u stored %d kind %u replace %u", item->host_handle,
                          item->host_subscriber_count, item->stored_result, item->kind, item->replace_queued);
            out.push_back("item " + std::string(item->address) + text + " frames" + FrameIds(item));
        }
        std::string free_list = "free list of " + std::to_string(m.free_count) + ":";
        for (const TarviSubscriptionItem* item = m.free_list; item; item = item->next_free)
            free_list += std::string(" ") + item->address;
        out.push_back(free_list);
        for (const TarviSubscriptionFrame* f : frames_) {
            std::string items = "frame " + std::string(f->id) + " in " + std::to_string(f->item_capacity) + ":";
            for (uint32_t i = 0; i < f->item_count; ++i)
                items += std::string(" ") + f->items[i]->address;
            out.push_back(items);
        }
        for (const TarviSession* s : sessions_) {
            std::string queue = "queue of " + std::to_string(s->queue_count) + ":";
            for (const TarviNotification* n = s->queue_oldest; n; n = n->newer) {
                // A notification with no address prints as "-". The value is printed as i32, the
                // only type NotifyValue and Read produce.
                queue += std::string(" ") + (n->address ? n->address : "-") + "=" + std::to_string(n->value.payload.i32) + "[";
                // n->ids holds NUL-terminated ids one after another, ended by an empty one; null
                // means none.
                for (const char* id = n->ids; id && *id; id += std::strlen(id) + 1)
                    queue += std::string(" ") + id;
                queue += " ]";
            }
            out.push_back(queue);
        }
        return out;
    }

    bool batched_;
    std::vector<TarviSession*> sessions_;
    TarviSubscriptionFrame* frames_[kFrames] {};
};

struct Scenario {
    const char* name;
    uint32_t max_items;  // 0: the option's default
    // What the host returns through *replace for each accepted subscription.
    uint32_t replace;
    std::vector<Step> steps;
    // The answers each step must give (empty: only the two ways compared).
    std::vector<std::string> answers;
};

// Both ways of a scenario step by step; the answers of each step as the batched way gave them.
std::vector<std::string> RunBothWays(const Scenario& c)
{
    // traces[0] is the one-address-at-a-time way and traces[1] the batched way. Each Server lives
    // only within its loop turn.
    std::vector<std::vector<std::string>> traces[2];
    for (int batched = 0; batched < 2; ++batched) {
        Server server(batched != 0, c.max_items, c.replace);
        for (const Step& step : c.steps)
            traces[batched].push_back(server.Run(step));
    }
    std::vector<std::string> answers;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        // The one-at-a-time trace is the expected value for the batched one.
        EXPECT_EQ(traces[1][i], traces[0][i]) << c.name << ": step " << i;
        answers.push_back(Server::Answers(traces[1][i]));
    }
    return answers;
}

// The range is inclusive, with tail appended after the number: Range("R", 1, 3) gives R1, R2 and
// R3.
std::vector<std::string> Range(const char* prefix, int from, int to, const std::string& tail = "")
{
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back(prefix + std::to_string(i) + tail);
    return out;
}

// "BA" and "Ab" hash alike, and so does anything that follows either; the text that sorts first
// comes second.
std::vector<std::string> Colliding(int from, int to)
{
    // Two addresses per number, "BA" first, so Colliding(1, 200) yields 400 addresses in 200
    // equal-hash pairs.
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) {
        out.push_back("BA" + std::to_string(i));
        out.push_back("Ab" + std::to_string(i));
    }
    return out;
}

// Codes({{0, 2}, {460, 1}}) gives "answers 0 0 460", the form of a trace's first line.
std::string Codes(std::initializer_list<std::pair<int, int>> runs)
{
    std::string out = "answers";
    for (auto [code, times] : runs)
        for (int i = 0; i < times; ++i)
            out += " " + std::to_string(code);
    return out;
}

// Addresses past the free list's reusable size: their items are freed, not kept.
const std::string kLong(140, 'l');

}  // namespace

TEST(WebSubscriptionBatch, EdgeCasesAnswerAsOneAddressAtATime)
{
    // Colliding depends on such pairs hashing alike; this checks one sample.
    ASSERT_EQ(tarvi_subscription_hash("Ab17"), tarvi_subscription_hash("BA17"));
    // In the duplicate case, each later copy of an address answers 465, even X1, whose first try
    // the host refused. Unsubscribing R2 twice answers 0 and then 460. An address the frame
    // already holds answers 465, but one another frame or session holds answers 0.
    const Scenario cases[] = {
        {"empty requests", 0, 0,
         {{0, kSubscribe, {}}, {0, kUnsubscribe, {}}, {0, kDelete, {}}},
         {"answers", "answers", "answers"}},
        {"an address twice or more in one request", 0, 0,
         {{0, kSubscribe, {"R1", "R1", "X1", "R2", "X1", "R1"}},
          {0, kUnsubscribe, {"R2", "R2", "R1", "X1"}}},
         {"answers 0 465 301 0 465 465", "answers 0 460 0 460"}},
        {"addresses the frame, another frame or another session holds already", 0, 1,
         {{0, kSubscribe, {"R1", "R2", "Y1"}},
          {0, kSubscribe, {"R2", "R3", "R1"}},
          {1, kSubscribe, {"R1", "Y1", "R3", "R4"}},
          {2, kSubscribe, {"R4", "Y1", "R1"}},
          {0, kUnsubscribe, {"R1", "R2", "R3", "Y1"}},
          {1, kDelete, {}},
          {2, kUnsubscribe, {"R1", "R4", "Y1"}}},
         {"answers 0 0 0", "answers 465 0 465", "answers 0 301 0 0", "answers 0 301 0", "answers 0 0 0 0", "answers",
          "answers 0 0 460"}},
        {"unsubscribing what the frame does not hold", 0, 0,
         {{0, kSubscribe, {"R1", "R2"}},
          {1, kSubscribe, {"R3"}},
          {0, kUnsubscribe, {"R3", "R9", "R1", "R1", "X1"}}},
         {"answers 0 0", "answers 0", "answers 460 460 0 460 460"}},
        {"the map's capacity reached within a request", 24, 0,
         {{0, kSubscribe, Range("R", 1, 20)},
          {1, kSubscribe, [] {
               // With a map of 24, the first request fills 20. This one shares R15–R20 and adds
               // R21–R24 to reach 24, giving 10 zeros, then 464 for R25–R30. R2, already mapped,
               // answers 0, and R27 answers 464 again. Frame 2's X addresses then get 464, not the
               // host's 301. Deleting frame 0 frees the 13 items only it held (R1 and R3–R14),
               // leaving 11, so R25–R35 fit.
               auto a = Range("R", 15, 30);
               a.push_back("R2");
               a.push_back("R27");
               return a;
           }()},
          {2, kSubscribe, Range("X", 1, 6)},
          {0, kDelete, {}},
          {2, kSubscribe, Range("R", 25, 35)}},
         {Codes({{0, 20}}), Codes({{0, 10}, {464, 6}, {0, 1}, {464, 1}}), Codes({{464, 6}}), "answers",
          Codes({{0, 11}})}},
        {"hundreds of addresses, pairs of them with equal hashes", 0, 1,
         {{0, kSubscribe, Colliding(1, 200)},
          {2, kSubscribe, Colliding(101, 300)},
          {0, kUnsubscribe, Colliding(51, 150)},
          {2, kDelete, {}},
          {1, kSubscribe, Colliding(1, 300)}},
         {Codes({{0, 400}}), Codes({{0, 400}}), Codes({{0, 200}}), "answers", Codes({{0, 600}})}},
        {"more items leave at once than the free list keeps", 0, 0,
         {{0, kSubscribe, Range("X", 1, 150)},
          {1, kSubscribe, Range("X", 1, 40, kLong)},
          {2, kSubscribe, Range("R", 1, 200)},
          {2, kDelete, {}},
          {0, kSubscribe, Range("R", 150, 210, kLong)},
          {0, kUnsubscribe, Range("R", 140, 220, kLong)}},
         {Codes({{301, 150}}), Codes({{301, 40}}), Codes({{0, 200}}), "answers", Codes({{0, 61}}),
          Codes({{460, 10}, {0, 61}, {460, 10}})}},
    };
    // In the free-list case, deleting frame 2 releases 200 items at once, and the long addresses
    // are 140 characters. The last request answers 460 for R140–R149 and R211–R220, which frame 0
    // never held.
    for (const Scenario& c : cases)
        EXPECT_EQ(RunBothWays(c), c.answers) << c.name;
}

TEST(WebSubscriptionBatch, RandomRequestsAnswerAsOneAddressAtATime)
{
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        const auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        // Every third seed caps the map at 40 so capacity refusals occur; odd seeds set replace to
        // 1.
        Scenario c {"random", seed % 3 == 0 ? 40u : 0u, seed % 2, {}, {}};
        for (int s = 0; s < 40; ++s) {
            // The first draw below 5 gives subscribe (half the steps). Otherwise a second draw
            // below 8 gives unsubscribe (0.4 overall), and the rest delete (0.1).
            Step step {pick(kFrames), pick(10) < 5 ? kSubscribe : pick(10) < 8 ? kUnsubscribe : kDelete, {}};
            // Up to 69 addresses numbered 1 to 60, so repeats within and across requests are
            // common. 14 in 20 are R, and 2 each are X, Y and long R.
            for (uint32_t n = pick(70); n > 0; --n) {
                const uint32_t kind = pick(20);
                const std::string number = std::to_string(pick(60) + 1);
                step.addresses.push_back(kind < 14   ? "R" + number
                                         : kind < 16 ? "X" + number
                                         : kind < 18 ? "Y" + number
                                                     : "R" + number + kLong);
            }
            // The scenario is built once before running, so both ways get identical steps.
            c.steps.push_back(step);
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The scenario has no expected answers, so only the two ways are compared.
        RunBothWays(c);
    }
}
