// The JSON data methods against a fake host: every method's answers and errors, read and write
// batches, subscriptions shared between sessions and frames, the publish queue and the long poll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "web/tarvi_auth.h"
#include "tests/web/drain.h"
#include "tests/web/md5_hex.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_publish.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

namespace {

// Fake clock that the server reads, because SetUp installs Clock with tarvi_sys_set_clock. Only
// Tick moves it; the tests count its units as half seconds.
uint64_t g_now = 1000;
uint64_t Clock() { return g_now; }
// Gathers every text the server passes to its error callback. It is never cleared between tests,
// so only its last entry tells about the running test.
std::vector<std::string> g_log;
void Capture(const char* text) { g_log.emplace_back(text); }

// The host: a few named integer values; any other address is unknown (301).
struct FakeHost {
    // Current value of each known address. WriteMulti stores into it and Change updates it.
    std::map<std::string, int32_t> values;
    // Each handle given out by Subscribe, mapped to the item it watches. Change uses it to find
    // items to notify, and Unsubscribe erases from it.
    std::map<uint32_t, TarviSubscriptionItem*> handles;
    // Counts up from 1 by one per accepted subscription, so the first item gets handle 1.
    uint32_t next_handle = 1;
    // Handed back through *replace on every accepted subscription. The frames test sets it to 1
    // and sees changes merge to the last value; left at 0, the two-session test sees every change
    // kept.
    uint32_t replace = 0;
    // Counts every subscribe call, refused ones included.
    int subscribes = 0;
    int unsubscribes = 0;
    // Size of each read batch the server handed over, in call order.
    std::vector<size_t> read_batches;
    std::vector<size_t> write_batches;
    // Every (address, value text) pair the server asked to write, unknown addresses included.
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::string> user_infos;
};
// Reset to a fresh FakeHost in TearDown, so no test sees another's values or counters.
FakeHost g_host;
// Stamp on every value the host answers. Its 1700000000 seconds with zero fraction appear in JSON
// as 1700000000000, in milliseconds.
const TarviTimestamp kStamp {1700000000, 0};

// Answers one address into the request. An unknown one gets error 301 with no value or stamp,
// which the server renders as kUnknown.
void Answer(TarviRequestContext* ctx, const char* address)
{
    auto it = g_host.values.find(address);
    if (it == g_host.values.end()) {
        tarvi_data_read_return(ctx, nullptr, nullptr, 0, nullptr, nullptr, 301);
        return;
    }
    TarviValue v {};
    v.type = TARVI_VALUE_I32;
    v.payload.i32 = it->second;
    tarvi_data_read_return(ctx, &v, &kStamp, 0, nullptr, nullptr, 0);
}

// The address list ends with a null pointer. Each address is answered in order, then the batch
// size is logged.
void ReadMulti(TarviRequestContext* ctx, TarviUser, const char* const* list)
{
    size_t n = 0;
    for (; list[n]; ++n)
        Answer(ctx, list[n]);
    g_host.read_batches.push_back(n);
}

// Addresses end with a null pointer, and values pair with them by index, with their lengths giving
// the recorded text. Unknown addresses are logged but not stored, and are answered 301.
void WriteMulti(TarviRequestContext* ctx, TarviUser, const char* const* addresses, const char* const* values,
                const uint32_t* lengths)
{
    size_t n = 0;
    for (; addresses[n]; ++n) {
        g_host.writes.emplace_back(addresses[n], std::string(values[n], lengths[n]));
        const bool known = g_host.values.count(addresses[n]) != 0;
        if (known)
            g_host.values[addresses[n]] = std::atoi(values[n]);
        tarvi_data_write_return(ctx, known ? 0 : 301);
    }
    g_host.write_batches.push_back(n);
}

// Pushes an I32 value, stamped kStamp, to the item.
void Notify(TarviSubscriptionItem* item, int32_t value)
{
    TarviValue v {};
    v.type = TARVI_VALUE_I32;
    v.payload.i32 = value;
    tarvi_data_notify(item, &v, &kStamp, 0, nullptr, nullptr);
}

// Counts the call first, so refused addresses count too. A known address gets the next handle, the
// fake's replace flag and an immediate notification of its current value. That notification is
// where a first subscriber's initial value comes from.
void Subscribe(TarviSubscriptionItem* item, TarviUser, const char* address, uint32_t* handle, uint32_t* replace,
               int* error)
{
    ++g_host.subscribes;
    auto it = g_host.values.find(address);
    if (it == g_host.values.end()) {
        *error = 301;
        return;
    }
    *handle = g_host.next_handle++;
    *replace = g_host.replace;
    g_host.handles[*handle] = item;
    *error = 0;
    Notify(item, it->second);
}

// Counts every call. A handle not in the map is answered 460.
void Unsubscribe(uint32_t handle, int* error)
{
    ++g_host.unsubscribes;
    *error = g_host.handles.erase(handle) ? 0 : 460;
}

// Always reports the same two rights; a null user is recorded as an empty name. These rights
// appear in a new session's first notification.
void UserInfo(TarviRequestContext* ctx, TarviUser, const char* user)
{
    static const char* const rights[] = {"Right0", "Right1", nullptr};
    g_host.user_infos.emplace_back(user ? user : "");
    tarvi_user_info_return(ctx, rights, nullptr, nullptr);
}

// The host changes a value and reports it to the item that watches it.
void Change(const std::string& address, int32_t value)
{
    // Stores the value even when nothing watches the address, then notifies every item whose
    // address matches.
    g_host.values[address] = value;
    for (const auto& [handle, item] : g_host.handles)
        if (address == item->address)
            Notify(item, value);
}

using webtest::Md5Hex;

using webtest::Drain;

// Strips the HTTP head. It returns empty when there is no blank line, as with a parked long poll
// that sends nothing.
std::string Body(const std::string& reply)
{
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Builds repeated form fields. For example, ("a[]", {"x","y"}) gives "a[]=x&a[]=y", and an empty
// list gives "".
std::string Join(const std::string& name, const std::vector<std::string>& values)
{
    std::string out;
    for (const auto& v : values)
        out += (out.empty() ? "" : "&") + name + "=" + v;
    return out;
}

class WebData : public ::testing::Test {
protected:
    // The clock goes in before the server starts. The server, auth, sessions and subscriptions are
    // then set up in that order, and each must return 0. Options and callbacks are set after
    // tarvi_server_initialize.
    void SetUp() override
    {
        g_now = 1000;
        tarvi_sys_set_clock(Clock);
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_timer_start_imp(nullptr);
        tarvi_global_options.error_cb = Capture;
        tarvi_global_options.server_kind = TARVI_KIND_SCADA;
        ASSERT_EQ(tarvi_auth_initialize(), 0);
        ASSERT_EQ(tarvi_engine_session_initialize(), 0);
        ASSERT_EQ(tarvi_engine_subscriptions_init(), 0);
        tarvi_server_set_basic_callbacks_multi(ReadMulti, WriteMulti);
        tarvi_server_set_advanced_callbacks(Subscribe, Unsubscribe);
        tarvi_server_set_auth_callbacks(nullptr, nullptr, UserInfo, nullptr);
        // Addresses %R1 to %R8 start at 100 to 107, so %R1 reads 100 as v100 expects.
        for (int i = 0; i < 8; ++i)
            g_host.values["%R" + std::to_string(i + 1)] = 100 + i;
        ConnectionTimeOut = 60;
        SessionTimeOut = 300;
        const int words[6] = {0, 0, 12, 1, 3, 2026};
        for (int i = 0; i < 6; ++i)
            Reg_SetWord(171 + i, static_cast<uint16_t>(words[i]));
    }
    // Every connection from Connection is dropped and returned first, while the session engine
    // that may still hold it exists. The engine parts are then freed in reverse order of setup.
    void TearDown() override
    {
        for (TarviConnection* c : connections_) {
            tarvi_server_connection_dropped(c);
            tarvi_connection_info_return(c);
        }
        tarvi_engine_session_free();
        tarvi_engine_subscriptions_free();
        tarvi_auth_free();
        tarvi_server_free();
        tarvi_sys_set_clock(nullptr);
        g_host = FakeHost {};
    }

    // Creates a session with the given key at the current clock time. The error is ignored, so a
    // failed creation shows only as a null result.
    TarviSession* Open(const char* key)
    {
        TarviSession* s = nullptr;
        int error = 0;
        tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), nullptr, key, 0, "", "", nullptr, 0, &s, &error);
        return s;
    }
    // Takes a connection, selects it for reading and remembers it so TearDown can release it.
    TarviConnection* Connection()
    {
        TarviConnection* c = tarvi_connection_info_get();
        tarvi_connection_info_select(c, TARVI_SELECT_READ, 1);
        connections_.push_back(c);
        return c;
    }
    // The whole reply to a POST of the method with the body, signed for the session (none: no
    // session header).
    std::string Post(TarviSession* s, const std::string& method, const std::string& body,
                     TarviConnection* c = nullptr)
    {
        std::string head = "POST /tarVI/?" + method + " HTTP/1.1\r\n";
        // The cnonce for each session id counts up from 1, so every request is signed afresh. The
        // digest is the MD5 hex of "id:key:cnonce"; the first request of session "S" with key
        // "key-a" signs "S:key-a:1".
        if (s) {
            const std::string cnonce = std::to_string(++cnonce_[s->id]);
            head += "X-TarVI: sessionid=\"" + std::string(s->id) + "\", cnonce=\"" + cnonce + "\", digest=\"" +
                    Md5Hex(std::string(s->id) + ":" + s->key + ":" + cnonce) + "\"\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        TarviBuffer* r = tarvi_buffer_get(TARVI_BUF_DATA, 4096, 1 << 22, 0);
        tarvi_buffer_put_data(r, head.data(), static_cast<uint32_t>(head.size()));
        TarviBuffer* reply = nullptr;
        TarviBuffer* partial = nullptr;
        // Without a given connection the zeroed plain_ stands in. The request buffer and any
        // partial buffer go back whatever happens, and only the reply is kept.
        tarvi_engine_handle_data(c ? c : &plain_, &partial, r, &reply);
        tarvi_buffer_return(r);
        tarvi_buffer_return(partial);
        // Empty when the server sent no reply, as for a parked long poll.
        return Drain(reply);
    }
    std::string Call(TarviSession* s, const std::string& method, const std::string& body = "")
    {
        return Body(Post(s, method, body));
    }
    std::string NewSubscription(TarviSession* s)
    {
        // Takes the first quoted string after a colon in the answer as the subscription id.
        const std::string answer = Call(s, "createsubscription");
        const size_t at = answer.find(":\"");
        return answer.substr(at + 2, answer.find('"', at + 2) - at - 2);
    }
    // What the connection was sent, taken off it.
    static std::string Sent(TarviConnection* c)
    {
        // Unlinks each queued send buffer and drains it, leaving the send queue empty. The next
        // call then sees only new output.
        std::string out;
        while (TarviBuffer* b = c->send_first) {
            c->send_first = b->send_link;
            b->send_link = nullptr;
            b->queued = 0;
            out += Drain(b);
        }
        c->send_last = nullptr;
        return out;
    }
    // Advances the half-second clock and runs the server's tick.
    static void Tick(uint64_t half_seconds)
    {
        g_now += half_seconds;
        // A zero advance still runs one tick at the unchanged time.
        tarvi_server_session_tick(tarvi_sys_get_current_monotonous_time());
    }
    std::vector<TarviConnection*> connections_;
    // Last cnonce used for each session id.
    std::map<std::string, int> cnonce_;
    // Zeroed connection used when a request names none.
    TarviConnection plain_ {};
};

std::string Err(int code)
{
    // Two passes: with no buffer the call returns the length needed, then it fills a string of
    // that length. The text is placed without added quotes, as the error string in kUnknown shows
    // it.
    std::string text(tarvi_util_write_errstrings(nullptr, 0, code), '?');
    tarvi_util_write_errstrings(text.data(), text.size(), code);
    return "{\"error\":" + std::to_string(code) + ",\"errorstring\":" + text + "}";
}

// Answer element for a read of an unknown address.
const std::string kUnknown = "{\"value\":null,\"error\":301,\"errorstring\":\"Address not found\"}";

}  // namespace

TEST_F(WebData, EveryMethodAnswersAndErrors)
{
    TarviSession* s = Open("key-a");
    ASSERT_NE(s, nullptr);
    // The user-info report of the new session waits as its first notification.
    EXPECT_EQ(Call(s, "publish", "longpoll=false"),
              "{\"result\":[{\"type\":0,\"subscriptionid\":[\"\"],\"right\":[\"Right0\",\"Right1\"],\"username\":\"\"}],"
              "\"remaining\":0}");
    // The first subscription of a fresh server gets id "1".
    const std::string sub = NewSubscription(s);
    EXPECT_EQ(sub, "1");
    // %R1 holds 100, stamped with kStamp in milliseconds.
    const std::string v100 = "{\"value\":100,\"timestamp\":1700000000000,\"error\":0}";
    // The cases run in order on one session, and later ones rely on earlier ones. For example, %R1
    // answers 465 only because it was subscribed just before. An empty expected answer only checks
    // that the reply opens with '{'.
    const struct {
        const char* method;
        std::string body;
        bool session;
        std::string answer;
    } cases[] = {
        {"info", "", false, ""},
        {"nosuchmethod", "", true, Err(300)},
        {"read", "address[]=%25R1", false, Err(454)},
        {"read", "address[]=%25R1&address[]=%25Q9&address[]=%25R1", true,
         "{\"result\":[" + v100 + "," + kUnknown + "," + v100 + "]}"},
        {"read", "", true, "{\"result\":[]}"},
        {"write", "address[]=%25R2&value[]=7&address[]=%25R3", true, "{\"result\":[{\"error\":0}]}"},
        {"write", "address[]=%25Q1&value[]=1", true, "{\"result\":[" + Err(301) + "]}"},
        {"subscribedata", "subscriptionid=99&address[]=%25R1", true,
         Err(459)},
        {"subscribedata", "address[]=%25R1", true, Err(459)},
        {"subscribedata", "subscriptionid=" + sub + "&address[]=%25R1&address[]=%25Q9&address[]=%25R2", true,
         "{\"result\":[{\"error\":0}," + Err(301) + ",{\"error\":0}]}"},
        {"subscribedata", "subscriptionid=" + sub + "&address[]=%25R1", true,
         "{\"result\":[" + Err(465) + "]}"},
        {"subscribedata", "subscriptionid=" + sub + "&address[]=%25R6&address[]=%25R6", true,
         "{\"result\":[{\"error\":0}," + Err(465) + "]}"},
        {"unsubscribedata", "subscriptionid=" + sub + "&address[]=%25R6", true, "{\"result\":[{\"error\":0}]}"},
        {"unsubscribedata", "subscriptionid=" + sub + "&address[]=%25R2&address[]=%25R5", true,
         "{\"result\":[{\"error\":0}," + Err(460) + "]}"},
        {"subscribefilter", "subscriptionid=" + sub + "&cond=novalue", true,
         Err(467)},
        {"subscribefilter", "subscriptionid=" + sub + "&aggregation=avg&interval=2&cond=a:b", true,
         "{\"serverhandle\":\"//F/00000001\"}"},
        {"unsubscribefilter", "subscriptionid=" + sub + "&serverhandle[]=//F/00000001&serverhandle[]=//F/00000009",
         true, "{\"result\":[{\"error\":0}," + Err(460) + "]}"},
        {"unsubscribefilter", "subscriptionid=x", true, Err(459)},
        {"changepassword", "username=a&oldpasswordcipher=00&newpasswordcipher=00&passworddigest=00", true,
         Err(505)},
        {"changepassword", "", true, Err(455)},
        {"listprocessimage", "", true, "{\"result\":[]}"},
        {"readprocessimage", "", true, "{\"result\":[]}"},
        {"acceptalarm", "address[]=A1", true, "{\"result\":[]}"},
        {"readhistory", "address[]=%25R1", true, Err(510)},
        {"queryfilter", "", true, Err(509)},
        {"deletesubscription", "subscriptionid=77", true, Err(459)},
        {"publish", "longpoll=FALSE&maxresults=0", true, "{\"result\":[],\"remaining\":3}"},
        {"publish", "longpoll=0", true, ""},
    };
    // Cases with session false are sent unsigned, so read answers 454 there.
    for (const auto& c : cases) {
        const std::string answer = Call(c.session ? s : nullptr, c.method, c.body);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer, c.answer) << c.method << " " << c.body;
        } else {
            EXPECT_EQ(answer.front(), '{') << c.method;
        }
    }
    // Only %R2=7 and %Q1=1 reached the host; %R3 had no value, so it got no result and no write.
    EXPECT_EQ(g_host.writes, (std::vector<std::pair<std::string, std::string>> {{"%R2", "7"}, {"%Q1", "1"}}));
    // %Q9 was refused: only the others stayed subscribed, and %R2 and %R6 have left again.
    EXPECT_EQ(g_host.subscribes, 4);
    EXPECT_EQ(g_host.unsubscribes, 2);
    // Only %R1 remains subscribed after the cases.
    EXPECT_EQ(tarvi_subscription_map.count, 1u);
    // Deleting the subscription lets the host go of %R1, the third unsubscribe.
    EXPECT_EQ(Call(s, "deletesubscription", "subscriptionid=" + sub), "{}");
    EXPECT_EQ(g_host.unsubscribes, 3);
    EXPECT_EQ(tarvi_subscription_map.count, 0u);
    EXPECT_EQ(Call(s, "deletesession"), "{}");
}

TEST_F(WebData, MissingSlotsAndLimits)
{
    // With no read or write callbacks the two methods answer 502 and 503.
    tarvi_server_set_basic_callbacks_multi(nullptr, nullptr);
    TarviSession* s = Open("key-b");
    EXPECT_EQ(Call(s, "read", "address[]=%25R1"), Err(502));
    EXPECT_EQ(Call(s, "write", "address[]=%25R1&value[]=1"), Err(503));
    tarvi_server_set_basic_callbacks_multi(ReadMulti, WriteMulti);
    // Addresses starting with 'D' count as deferred. A read mixing one with an ordinary address is
    // refused as a whole with 302.
    tarvi_server_set_deferred_address_callback([](const char* a) { return a[0] == 'D' ? 1 : 0; });
    EXPECT_EQ(Call(s, "read", "address[]=%25R1&address[]=D1"),
              Err(302));
    tarvi_server_set_deferred_address_callback(nullptr);
    // Ids run in hex, so the sixteenth is "10". A seventeenth is refused with 463.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(NewSubscription(s), (std::stringstream() << std::hex << i + 1).str()) << i;
    EXPECT_EQ(Call(s, "createsubscription"), Err(463));
    // A "basic" server offers read and write only, without the session the others need.
    tarvi_global_options.server_kind = TARVI_KIND_BASIC;
    // Without a session header, createsubscription answers 300 like an unknown method.
    EXPECT_EQ(Call(nullptr, "createsubscription"), Err(300));
    EXPECT_NE(Call(nullptr, "info").find("\"features\":[\"read\",\"write\"]"), std::string::npos);
}

TEST_F(WebData, RequestHookAnswersBeforeTheSessionCheckAndTheResponseHookSeesEveryReply)
{
    // A hook that returns 1 has built the reply itself; 0 lets the server go on. Neither hook
    // captures anything, so the lambdas can convert to plain function pointers.
    tarvi_server_set_request_hook_callback([](const char* method, const char* path, TarviConnection*, TarviBuffer*,
                                              TarviBuffer** reply, int*, const char*) {
        if (std::strcmp(method, "POST") != 0 || std::strcmp(path, "/tarVI/?Ping") != 0)
            return 0;
        TarviBuffer* content = tarvi_buffer_get(TARVI_BUF_DATA, 64, 4096, 0);
        tarvi_buffer_put_text(content, "{\"Result\":\"OK\"}");
        return tarvi_engine_construct_json_response(1, reply, content) == 0 ? 1 : 0;
    });
    // Static so the captureless response hook can reach it.
    static std::vector<std::string> seen;
    tarvi_server_set_response_hook_callback([](const char* method, const char* path, TarviConnection*, TarviBuffer*) {
        seen.push_back(std::string(method) + " " + path);
    });
    // Ping is answered by the hook even without a session, where read still gets 454.
    EXPECT_EQ(Call(nullptr, "Ping"), "{\"Result\":\"OK\"}");
    EXPECT_EQ(Call(nullptr, "read", "address[]=%25R1"), Err(454));
    // The response hook saw both replies, the one the request hook built included.
    EXPECT_EQ(seen, (std::vector<std::string> {"POST /tarVI/?Ping", "POST /tarVI/?read"}));
}

TEST_F(WebData, ReadAndWriteGoToTheHostInBatchesOf32)
{
    TarviSession* s = Open("key-c");
    std::vector<std::string> addresses, values;
    // %25 encodes '%', and the addresses cycle %R1 to %R8, so i=9 sends %R2 and expects 101.
    for (int i = 0; i < 40; ++i) {
        addresses.push_back("%25R" + std::to_string(i % 8 + 1));
        values.push_back(std::to_string(i));
    }
    const std::string read = Call(s, "read", Join("address[]", addresses));
    // Forty addresses reach the host as a batch of 32 and one of 8.
    EXPECT_EQ(g_host.read_batches, (std::vector<size_t> {32, 8}));
    std::string expected = "{\"result\":[";
    for (int i = 0; i < 40; ++i)
        expected += (i ? "," : "") + std::string("{\"value\":") + std::to_string(100 + i % 8) +
                    ",\"timestamp\":1700000000000,\"error\":0}";
    EXPECT_EQ(read, expected + "]}");
    // Every address first and every value behind them still pair in order.
    const std::string write = Call(s, "write", Join("address[]", addresses) + "&" + Join("value[]", values));
    EXPECT_EQ(g_host.write_batches, (std::vector<size_t> {32, 8}));
    ASSERT_EQ(g_host.writes.size(), 40u);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(g_host.writes[i], std::make_pair("%R" + std::to_string(i % 8 + 1), std::to_string(i)));
    // One brace opens the outer object and one opens each of the 40 results.
    EXPECT_EQ(std::count(write.begin(), write.end(), '{'), 41);
}

TEST_F(WebData, AnswerStaysWellFormedAtItsLimit)
{
    TarviSession* s = Open("key-d");
    // Each result for %R1 is 50 characters with its comma, so 60 of them, about 3000, must be cut
    // to fit 2000.
    tarvi_global_options.max_answer_size = 2000;
    std::vector<std::string> addresses(60, "%25R1");
    const std::string read = Call(s, "read", Join("address[]", addresses));
    ASSERT_GE(read.size(), 2u);
    EXPECT_EQ(read.substr(read.size() - 2), "]}");
    EXPECT_LE(read.size(), 2000u);
    // Kept close to the limit, and the cut leaves no dangling comma before ']'.
    EXPECT_GT(read.size(), 1900u);
    EXPECT_EQ(read.find(",]"), std::string::npos);
}

TEST_F(WebData, TwoSessionsOnTheSameItemsBothGetEveryChange)
{
    TarviSession* a = Open("key-a");
    TarviSession* b = Open("key-b");
    const std::string sa = NewSubscription(a), sb = NewSubscription(b);
    const std::string items = "&address[]=%25R1&address[]=%25R2&address[]=%25R3";
    // Each session's first publish takes its user-info notification out of the way.
    Call(a, "publish", "longpoll=false");
    Call(b, "publish", "longpoll=false");
    EXPECT_EQ(Call(a, "subscribedata", "subscriptionid=" + sa + items).find("301"), std::string::npos);
    EXPECT_EQ(Call(b, "subscribedata", "subscriptionid=" + sb + items).find("301"), std::string::npos);
    // The second session's subscribes reuse the host's subscriptions, so the host sees three
    // calls, not six.
    EXPECT_EQ(g_host.subscribes, 3) << "one host subscription per address";
    // Both start with the values: a from the host's subscription, b from subscription reads.
    for (auto [s, id] : {std::make_pair(a, sa), std::make_pair(b, sb)}) {
        const std::string first = Call(s, "publish", "longpoll=false");
        for (int i = 1; i <= 3; ++i)
            EXPECT_NE(first.find("{\"type\":1,\"subscriptionid\":[\"" + id + "\"],\"address\":\"%R" + std::to_string(i) +
                                 "\",\"value\":" + std::to_string(99 + i)),
                      std::string::npos)
                << first;
    }
    // Fifteen changes, with value round*10+i; round 2 on %R3 sends 23.
    for (int round = 0; round < 5; ++round)
        for (int i = 1; i <= 3; ++i)
            Change("%R" + std::to_string(i), round * 10 + i);
    // Each session gets all fifteen changes in order; none is merged away.
    for (TarviSession* s : {a, b}) {
        const std::string all = Call(s, "publish", "longpoll=false");
        EXPECT_NE(all.find("\"remaining\":0}"), std::string::npos);
        size_t at = 0;
        for (int round = 0; round < 5; ++round)
            for (int i = 1; i <= 3; ++i) {
                at = all.find("\"address\":\"%R" + std::to_string(i) + "\",\"value\":" + std::to_string(round * 10 + i),
                              at);
                ASSERT_NE(at, std::string::npos) << "change " << round << "/" << i << " in " << all;
            }
    }
    // a leaving does not unsubscribe the host, since b still watches the three addresses.
    EXPECT_EQ(Call(a, "unsubscribedata", "subscriptionid=" + sa + items), "{\"result\":[{\"error\":0},{\"error\":0},{\"error\":0}]}");
    EXPECT_EQ(g_host.unsubscribes, 0) << "b still watches them";
    // Once b's session is gone the host lets go of all three, and their map entries go to the free
    // list.
    Call(b, "deletesession");
    EXPECT_EQ(g_host.unsubscribes, 3);
    EXPECT_EQ(tarvi_subscription_map.count, 0u);
    EXPECT_EQ(tarvi_subscription_map.free_count, 3u);
}

TEST_F(WebData, TwoFramesOfOneSessionShareOneNotificationAndLeaveTheHostClean)
{
    // Changes to one item merge into its last value.
    g_host.replace = 1;
    TarviSession* a = Open("key-a");
    TarviSession* b = Open("key-b");
    const std::string f1 = NewSubscription(a), f2 = NewSubscription(a), f3 = NewSubscription(b);
    Call(a, "subscribedata", "subscriptionid=" + f1 + "&address[]=%25R4");
    Call(b, "subscribedata", "subscriptionid=" + f3 + "&address[]=%25R4");
    // Subscribed in the order f1, f3, f2, yet a's notification lists f1 before f2.
    Call(a, "subscribedata", "subscriptionid=" + f2 + "&address[]=%25R4");
    Call(a, "publish", "longpoll=false");
    Call(b, "publish", "longpoll=false");
    for (int v = 1; v <= 10; ++v)
        Change("%R4", v);
    // Merged to the last value, one object naming both frames of the session.
    EXPECT_EQ(Call(a, "publish", "longpoll=false"),
              "{\"result\":[{\"type\":1,\"subscriptionid\":[\"" + f1 + "\",\"" + f2 +
                  "\"],\"address\":\"%R4\",\"value\":10,\"timestamp\":1700000000000}],\"remaining\":0}");
    EXPECT_EQ(Call(b, "publish", "longpoll=false"),
              "{\"result\":[{\"type\":1,\"subscriptionid\":[\"" + f3 +
                  "\"],\"address\":\"%R4\",\"value\":10,\"timestamp\":1700000000000}],\"remaining\":0}");
    // This change stays queued for b until b's subscription goes.
    Change("%R4", 11);
    // Both frames of a leave with their session: the host keeps b's subscription, then lets go
    // once b leaves too, and no queued entry points to the item any more.
    EXPECT_EQ(Call(a, "deletesession"), "{}");
    EXPECT_EQ(g_host.unsubscribes, 0);
    EXPECT_EQ(g_host.handles.size(), 1u);
    EXPECT_EQ(Call(b, "deletesubscription", "subscriptionid=" + f3), "{}");
    EXPECT_EQ(g_host.unsubscribes, 1);
    EXPECT_TRUE(g_host.handles.empty());
    // Deleting b's subscription also dropped the queued change of 11, so nothing remains to
    // publish.
    EXPECT_EQ(Call(b, "publish", "longpoll=false"), "{\"result\":[],\"remaining\":0}");

    // A session alone on an item with two frames: deleting it lets the host go of the item.
    TarviSession* c = Open("key-c");
    const std::string f4 = NewSubscription(c), f5 = NewSubscription(c);
    Call(c, "subscribedata", "subscriptionid=" + f4 + "&address[]=%25R5");
    Call(c, "subscribedata", "subscriptionid=" + f5 + "&address[]=%25R5");
    // This change is queued when the session is deleted.
    Change("%R5", 1);
    EXPECT_EQ(Call(c, "deletesession"), "{}");
    EXPECT_EQ(g_host.unsubscribes, 2);
    EXPECT_TRUE(g_host.handles.empty());
    EXPECT_EQ(tarvi_subscription_map.count, 0u);
}

TEST_F(WebData, PublishTakesAtMostMaxResultsInOrder)
{
    TarviSession* s = Open("key-a");
    const std::string f = NewSubscription(s);
    Call(s, "publish", "longpoll=false");
    // The host notifies each of the five addresses as it subscribes, queuing them in this order.
    Call(s, "subscribedata", "subscriptionid=" + f + "&address[]=%25R1&address[]=%25R2&address[]=%25R3&address[]=%25R4&address[]=%25R5");
    // Takes the first two entries and reports the other three as remaining.
    const std::string two = Call(s, "publish", "longpoll=false&maxresults=2");
    EXPECT_NE(two.find("\"%R1\""), std::string::npos);
    EXPECT_NE(two.find("\"%R2\""), std::string::npos);
    EXPECT_NE(two.find("\"remaining\":3}"), std::string::npos);
    const std::string rest = Call(s, "publish", "longpoll=false");
    EXPECT_LT(rest.find("\"%R3\""), rest.find("\"%R5\""));
    EXPECT_NE(rest.find("\"remaining\":0}"), std::string::npos);
    EXPECT_EQ(rest.find("\"%R2\""), std::string::npos);
}

TEST_F(WebData, NotificationShapes)
{
    TarviNotification n {};
    n.kind = TARVI_NOTE_DATA;
    // Frame ids are nul-terminated names ending at an empty one; this one lists "a" and "b".
    n.ids = "a\0b\0";
    n.address = "%R1";
    n.value.type = TARVI_VALUE_DOUBLE;
    // A NaN double is written as value 0 with a status field beside it.
    n.value.payload.d = __builtin_nan("");
    n.user_name = "op";
    auto text = [](const TarviNotification& x) {
        std::string out(tarvi_engine_publish_item_serialize(&x, nullptr, 0), '?');
        tarvi_engine_publish_item_serialize(&x, out.data(), out.size());
        return out;
    };
    EXPECT_EQ(text(n), "{\"type\":1,\"subscriptionid\":[\"a\",\"b\"],\"address\":\"%R1\",\"value\":0,"
                       "\"status\":-2143551488,\"username\":\"op\"}");
    // An alarm with no value has no value field, and a null user name leaves out username.
    n.kind = TARVI_NOTE_ALARM;
    n.value.type = TARVI_VALUE_NONE;
    n.status = 3;
    n.priority = 7;
    n.timestamp = {0, 5000000};
    n.display = "D";
    n.user_name = nullptr;
    // The event text comes out as "fire", with the leading empty string before it skipped.
    n.description = "\0fire\0";
    EXPECT_EQ(text(n), "{\"type\":2,\"subscriptionid\":[\"a\",\"b\"],\"address\":\"%R1\",\"state\":3,\"priority\":7,"
                       "\"timestamp\":5.000000,\"eventtext\":\"fire\",\"display\":\"D\"}");
    // User info writes its key/value pairs in order, under an empty subscription id.
    TarviNotification u {};
    u.kind = TARVI_NOTE_USER_INFO;
    const char* keys[] = {"level", "username"};
    TarviValue values[2] {};
    values[0].type = TARVI_VALUE_I32;
    values[0].payload.i32 = 3;
    values[1].type = TARVI_VALUE_TEXT;
    values[1].payload.text = "bob";
    u.keys = keys;
    u.values = values;
    u.pair_count = 2;
    EXPECT_EQ(text(u), "{\"type\":0,\"subscriptionid\":[\"\"],\"level\":3,\"username\":\"bob\"}");
}

TEST_F(WebData, QueueOverflowRefusesAndTearsTheSessionDown)
{
    // The queue holds four entries: the initial notification plus three changes.
    tarvi_global_options.publish_queue_length = 4;
    TarviSession* s = Open("key-a");
    TarviConnection* c = Connection();
    const std::string f = NewSubscription(s);
    Call(s, "publish", "longpoll=false");
    Call(s, "subscribedata", "subscriptionid=" + f + "&address[]=%25R1");
    for (int v = 0; v < 3; ++v)
        Change("%R1", v);
    EXPECT_EQ(s->queue_count, 4u);
    EXPECT_EQ(s->teardown, 0u);
    // The fifth entry is refused: the count stays 4, the session is marked for teardown and the
    // overflow is logged.
    Change("%R1", 9);
    EXPECT_EQ(s->queue_count, 4u);
    EXPECT_EQ(s->teardown, 1u);
    EXPECT_EQ(g_log.back(), "Publish queue overflow on session " + std::string(s->id) + " (4 items)");
    // A parked request is answered with 466 when the tick tears the session down.
    Call(s, "publish", "longpoll=false");
    EXPECT_EQ(Post(s, "publish", "", c), "");
    EXPECT_TRUE(c->longpoll_parked);
    // The tick removes the marked session and answers the parked request with 466.
    Tick(2);
    EXPECT_EQ(tarvi_session_table.count, 0u);
    EXPECT_EQ(Body(Sent(c)), Err(466));
}

TEST_F(WebData, LongPollAnsweredByAChangeByItsTimeOutAndNotWhenItsConnectionDrops)
{
    TarviSession* s = Open("key-a");
    const std::string f = NewSubscription(s);
    Call(s, "publish", "longpoll=false");
    Call(s, "subscribedata", "subscriptionid=" + f + "&address[]=%25R1");
    Call(s, "publish", "longpoll=false");
    // Pool size before any long poll, compared once a parked answer is given back.
    const uint32_t pooled = tarvi_buffer_pool_count();

    // Answered by a change within one tick.
    TarviConnection* c = Connection();
    EXPECT_EQ(Post(s, "publish", "", c), "");
    EXPECT_TRUE(c->longpoll_parked);
    // With nothing queued, a tick sends nothing to the parked connection.
    Tick(0);
    EXPECT_EQ(Sent(c), "");
    Change("%R1", 55);
    // The change is sent by the next tick, and c is no longer parked.
    Tick(0);
    const std::string changed = Body(Sent(c));
    EXPECT_NE(changed.find("\"value\":55"), std::string::npos) << changed;
    EXPECT_FALSE(c->longpoll_parked);

    // Answered empty after half the session's time-out (60: 30 half seconds).
    EXPECT_EQ(Post(s, "publish", "", c), "");
    // With ConnectionTimeOut 60, the parked request is answered empty after 30 half seconds, not
    // 29.
    Tick(29);
    EXPECT_EQ(Sent(c), "");
    Tick(1);
    EXPECT_EQ(Body(Sent(c)), "{\"result\":[],\"remaining\":0}");

    // A second publish answers the parked one first.
    TarviConnection* d = Connection();
    Post(s, "publish", "", c);
    Change("%R1", 56);
    // The new publish on d first answers the request parked on c.
    EXPECT_NE(Body(Post(s, "publish", "longpoll=false", d)), "");
    EXPECT_NE(Body(Sent(c)), "") << "the parked request got its answer";

    // The parked connection drops: its buffer goes back, nothing is sent later.
    Post(s, "publish", "", c);
    ASSERT_NE(s->longpoll_answer, nullptr);
    // Dropping the connection hands back the parked answer buffer and clears the session's hold on
    // c.
    tarvi_server_connection_dropped(c);
    EXPECT_EQ(s->longpoll_answer, nullptr);
    EXPECT_EQ(s->longpoll_connection, nullptr);
    EXPECT_GE(tarvi_buffer_pool_count(), pooled);
    Change("%R1", 57);
    // After the drop, neither the change nor the ticks send anything to c.
    Tick(100);
    EXPECT_EQ(Sent(c), "");
}

TEST_F(WebData, ExpiryAnswersAParkedLongPollWith466)
{
    TarviSession* s = Open("key-a");
    TarviConnection* c = Connection();
    Call(s, "publish", "longpoll=false");
    Post(s, "publish", "", c);
    ASSERT_TRUE(c->longpoll_parked);
    // 121 half seconds, one past 2*60, expire the session.
    Tick(2 * 60 + 1);
    EXPECT_EQ(tarvi_session_table.count, 0u);
    // The parked request gets 466, and the connection is unparked and detached from the session.
    EXPECT_EQ(Body(Sent(c)), Err(466));
    EXPECT_FALSE(c->longpoll_parked);
    EXPECT_EQ(c->session, nullptr);
}
