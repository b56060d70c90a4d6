// The deferred workers against the fake host: reads and writes queued for their worker are
// answered in order on the request's connection, read history by its own worker; a full queue,
// a missing host slot and a connection gone by the time of the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/web/fake_host.h"
#include "web/tarvi_auth.h"
#include "tests/web/drain.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_callbacks.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_engine_handlers.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

using Form = std::vector<std::pair<std::string, std::string>>;

// A decoded form as the dispatcher hands it over: a one-byte head, each name and value with its
// NUL, then the dictionary closed by an empty entry.
TarviBuffer* MakeForm(const Form& entries)
{
    TarviBuffer* b = tarvi_buffer_get(TARVI_BUF_DATA, 512, 1 << 16, 0);
    tarvi_buffer_put_data(b, "H", 1);
    b->header_length = 1;
    std::vector<TarviDictEntry> dict;
    for (const auto& [name, value] : entries) {
        const uint32_t n = b->length;
        tarvi_buffer_put_data(b, name.c_str(), static_cast<uint32_t>(name.size() + 1));
        const uint32_t v = b->length;
        tarvi_buffer_put_data(b, value.c_str(), static_cast<uint32_t>(value.size() + 1));
        TarviDictEntry e {};
        tarvi_buffer_put_dict_entry(&e, n, v, static_cast<uint32_t>(value.size()));
        dict.push_back(e);
    }
    tarvi_buffer_put_data(b, "", 1);
    b->dictionary_offset = b->length;
    dict.push_back(TarviDictEntry {});
    tarvi_buffer_put_data(b, dict.data(), static_cast<uint32_t>(dict.size() * sizeof(TarviDictEntry)));
    b->kind = TARVI_BUF_FORM;
    return b;
}

using webtest::Drain;

// The bodies of what the connection was sent, in order.
std::vector<std::string> Bodies(TarviConnection* c)
{
    std::vector<std::string> out;
    while (TarviBuffer* b = c->send_first) {
        c->send_first = b->send_link;
        b->send_link = nullptr;
        b->queued = 0;
        const std::string reply = Drain(b);
        const size_t at = reply.find("\r\n\r\n");
        EXPECT_EQ(reply.substr(8, reply.find("\r\n") - 8), " 200 OK") << reply.substr(0, 80);
        out.push_back(at == std::string::npos ? reply : reply.substr(at + 4));
    }
    c->send_last = nullptr;
    return out;
}

// The history slot: one entry per address with its value at the start time; an address the
// host does not know asks for more.
void History(TarviRequestContext* ctx, TarviUser, const char* const* addresses, const TarviTimestamp* start,
             const TarviTimestamp*, int, const char*, double)
{
    for (size_t i = 0; addresses[i]; ++i) {
        int32_t* v = nullptr;
        if (!fakehost::Known(addresses[i], &v)) {
            ctx->error = 304;
            continue;
        }
        TarviValue value {};
        value.type = TARVI_VALUE_I32;
        value.payload.i32 = *v;
        tarvi_read_history_return(ctx, addresses[i], &value, start, 0, nullptr, nullptr);
    }
}

class WebDeferred : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(tarvi_server_initialize(), 0);
        tarvi_global_options.server_kind = TARVI_KIND_SCADA;
        ASSERT_EQ(tarvi_auth_initialize(), 0);
        ASSERT_EQ(tarvi_engine_session_initialize(), 0);
        ASSERT_EQ(tarvi_engine_subscriptions_init(), 0);
        fakehost::Install(8, 0);
        int error = 0;
        tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), nullptr, "key", 0, "", "", nullptr, 0,
                                    &session, &error);
        ASSERT_NE(session, nullptr);
        c = tarvi_connection_info_get();
        c->id = 41;
        tarvi_connection_info_activate(c, 1);
    }
    void TearDown() override
    {
        Stop();
        tarvi_engine_deferred_clear();
        tarvi_connection_info_return(c);
        tarvi_engine_session_free();
        tarvi_engine_subscriptions_free();
        tarvi_auth_free();
        tarvi_server_free();
    }

    int Defer(const Form& form, uint32_t kind, TarviConnection* to = nullptr)
    {
        TarviBuffer* request = MakeForm(form);
        const int r = tarvi_engine_create_deferred_read_write_request(to ? to : c, request, session, kind);
        tarvi_buffer_return(request);  // the queue keeps a copy
        return r;
    }
    void Start(void (*worker)(TarviThreadSlot*))
    {
        slot = TarviThreadSlot {};
        thread = std::thread([this, worker] { worker(&slot); });
    }
    void Stop()
    {
        if (!thread.joinable())
            return;
        slot.stop_request = 1;
        thread.join();
    }
    // Waits, within a bound, for n answers on the connection, then stops the worker.
    std::vector<std::string> Answers(size_t n)
    {
        auto queued = [&] {
            size_t k = 0;
            for (TarviBuffer* b = __atomic_load_n(&c->send_first, __ATOMIC_ACQUIRE); b;
                 b = __atomic_load_n(&b->send_link, __ATOMIC_ACQUIRE))
                ++k;
            return k;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (queued() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Stop();
        return Bodies(c);
    }

    TarviSession* session = nullptr;
    TarviConnection* c = nullptr;
    TarviThreadSlot slot {};
    std::thread thread;
};

const std::string kZero = "{\"value\":0,\"error\":0}";
const std::string kUnknown = "{\"value\":null,\"error\":301,\"errorstring\":\"Address not found\"}";

TEST_F(WebDeferred, ReadsAndWritesAnsweredInOrderByTheirWorker)
{
    // Queued while no worker runs: answered in order once it starts, so the read sees the write.
    ASSERT_EQ(Defer({{"address[]", "%R3"}, {"value[]", "42"}, {"address[]", "%R77"}, {"value[]", "1"}},
                    TARVI_CTX_WRITE),
              0);
    ASSERT_EQ(Defer({{"address[]", "%R3"}, {"address[]", "%Q1"}, {"address[]", "%R1"}}, TARVI_CTX_READ), 0);
    Start(tarvi_engine_handle_deferred_read_write_request);
    EXPECT_EQ(Answers(2), (std::vector<std::string> {
                              "{\"result\":[{\"error\":0},{\"error\":301,\"errorstring\":\"Address not found\"}]}",
                              "{\"result\":[{\"value\":42,\"error\":0}," + kUnknown + "," + kZero + "]}"}));
    // A request that comes while the worker waits is taken at its next look.
    Start(tarvi_engine_handle_deferred_read_write_request);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_READ), 0);
    EXPECT_EQ(Answers(1), std::vector<std::string> {"{\"result\":[" + kZero + "]}"});
}

TEST_F(WebDeferred, ReadHistoryHasItsOwnWorker)
{
    fakehost::Change("%R2", 7);
    tarvi_server_set_history_callbacks(History);
    ASSERT_EQ(Defer({{"address[]", "%R2"}, {"starttime", "1700000005000"}}, TARVI_CTX_READ_HISTORY), 0);
    ASSERT_EQ(Defer({{"address[]", "%R2"}, {"address[]", "%Q9"}, {"starttime", "1700000000000"}},
                    TARVI_CTX_READ_HISTORY),
              0);
    // The read/write worker leaves history requests alone.
    Start(tarvi_engine_handle_deferred_read_write_request);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Stop();
    EXPECT_TRUE(Bodies(c).empty());
    Start(tarvi_engine_handle_deferred_read_history_request);
    const std::string entry = "{\"address\":\"%R2\",\"value\":7,\"timestamp\":";
    EXPECT_EQ(Answers(2), (std::vector<std::string> {"{\"result\":[" + entry + "1700000005000}]}",
                                                     "{\"result\":[" + entry + "1700000000000}],\"more\":\"true\"}"}));
}

TEST_F(WebDeferred, FullQueuesMissingSlotsAndGoneConnections)
{
    EXPECT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_FILTER_QUERY), -1);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_READ), 0);
    EXPECT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_WRITE), 302);
    // The history queue is a queue of its own.
    EXPECT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_READ_HISTORY), 0);
    tarvi_engine_deferred_clear();

    // The host's slots are looked up when the worker answers: gone by then, the handlers' errors.
    ASSERT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_READ), 0);
    ASSERT_EQ(Defer({{"address[]", "%R1"}, {"value[]", "1"}}, TARVI_CTX_WRITE), 0);
    ASSERT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_READ_HISTORY), 0);
    tarvi_server_set_basic_callbacks_multi(nullptr, nullptr);
    Start(tarvi_engine_handle_deferred_read_write_request);
    const std::vector<std::string> data = Answers(2);
    Start(tarvi_engine_handle_deferred_read_history_request);
    const std::vector<std::string> history = Answers(1);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_NE(data[0].find("\"error\":502"), std::string::npos) << data[0];
    EXPECT_NE(data[1].find("\"error\":503"), std::string::npos) << data[1];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_NE(history[0].find("\"error\":510"), std::string::npos) << history[0];

    // A connection that went before its answer was ready: the answer is dropped (nothing
    // leaks), and the worker goes on with the next request.
    fakehost::Install(8, 0);
    TarviConnection* gone = tarvi_connection_info_get();
    gone->id = 42;
    ASSERT_EQ(Defer({{"address[]", "%R1"}}, TARVI_CTX_READ, gone), 0);
    tarvi_connection_info_return(gone);
    ASSERT_EQ(Defer({{"address[]", "%R2"}}, TARVI_CTX_READ), 0);
    Start(tarvi_engine_handle_deferred_read_write_request);
    EXPECT_EQ(Answers(1), std::vector<std::string> {"{\"result\":[" + kZero + "]}"});
}

}  // namespace
