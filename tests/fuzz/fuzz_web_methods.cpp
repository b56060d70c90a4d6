// The web HMI server's JSON methods: a run of requests from the input, each signed for one of two
// sessions (or for none), with the method picked by a byte and the form body taken as it stands,
// mixed with the host's value changes, server ticks and dropped connections, against the fake
// host of the unit tests. Every reply must be whole, every buffer, item and notification freed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/web/fake_host.h"
#include "tests/web/md5_hex.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

namespace {

void Quiet(const char*) {}

uint64_t g_now = 100;
uint64_t Clock() { return g_now; }

using webtest::Md5Hex;

void Drain(TarviBuffer* reply)
{
    if (!reply)
        return;
    uint8_t scratch[512];
    const uint8_t* p;
    for (long k; (k = tarvi_buffer_get_data(reply, &p, scratch, sizeof scratch, nullptr, 0)) > 0;)
        tarvi_buffer_get_advance(reply, static_cast<uint32_t>(k));
    tarvi_buffer_return(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_now = 100;
    tarvi_sys_set_clock(Clock);
    tarvi_server_initialize();
    tarvi_timer_start_imp(nullptr);
    tarvi_global_options.error_cb = Quiet;
    tarvi_global_options.server_kind = TARVI_KIND_SCADA;
    tarvi_global_options.publish_queue_length = 16;  // small limits reach the refusals quickly
    tarvi_global_options.max_answer_size = 2048;
    tarvi_global_options.max_subscribed_items = 24;
    tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
    tarvi_auth_initialize();
    tarvi_engine_session_initialize();
    tarvi_engine_subscriptions_init();
    fakehost::Install(16, size && (data[0] & 1));
    ConnectionTimeOut = 60;
    SessionTimeOut = 300;

    // The sessions' ids and keys: a session may be gone (deleted, expired) while its id is sent.
    std::string ids[2], keys[2] = {"key-a", "key-b"};
    int cnonce[2] = {};
    for (int i = 0; i < 2; ++i) {
        TarviSession* s = nullptr;
        int error = 0;
        tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), nullptr, keys[i].c_str(), 0, "", "",
                                    nullptr, 0, &s, &error);
        ids[i] = s ? s->id : "00000000";
    }
    TarviConnection* conns[2] = {tarvi_connection_info_get(), tarvi_connection_info_get()};
    for (TarviConnection* c : conns)
        tarvi_connection_info_select(c, TARVI_SELECT_READ, 1);

    // Records: a control byte, then the form body up to the next 0xFF.
    size_t at = size ? 1 : 0;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t end = [&] {
            const void* stop = std::memchr(data + at, 0xFF, size - at);
            return stop ? static_cast<size_t>(static_cast<const uint8_t*>(stop) - data) : size;
        }();
        const std::string body(reinterpret_cast<const char*>(data + at), end - at);
        at = end + 1;
        const int who = (control >> 5) & 3;  // 0, 1: a session; 2: none; 3: the host or the clock
        if (who == 3) {
            switch (control & 3) {
            case 0: fakehost::Change(("%R" + std::to_string(control >> 2 & 7)).c_str(), static_cast<int32_t>(body.size())); break;
            case 1: g_now += body.size(); tarvi_server_session_tick(tarvi_sys_get_current_monotonous_time()); break;
            case 2: tarvi_server_connection_dropped(conns[body.size() & 1]); break;
            default: tarvi_server_session_tick(tarvi_sys_get_current_monotonous_time()); break;
            }
            continue;
        }
        const TarviMethod& method = tarvi_methods[(control & 31) % 22];
        std::string head = std::string("POST /tarVI/?") + method.name + " HTTP/1.0\r\n";
        if (who < 2) {
            const std::string c = std::to_string(++cnonce[who]);
            head += "X-TarVI: sessionid=\"" + ids[who] + "\", cnonce=\"" + c + "\", digest=\"" +
                    Md5Hex(ids[who] + ":" + keys[who] + ":" + c) + "\"\r\n";
        }
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        TarviBuffer* r = tarvi_buffer_get(TARVI_BUF_DATA, 4096, 1 << 20, 0);
        tarvi_buffer_put_data(r, head.data(), static_cast<uint32_t>(head.size()));
        TarviBuffer* reply = nullptr;
        TarviBuffer* partial = nullptr;
        tarvi_engine_handle_data(conns[control >> 7], &partial, r, &reply);
        tarvi_buffer_return(r);
        tarvi_buffer_return(partial);
        Drain(reply);
    }

    for (TarviConnection* c : conns) {
        tarvi_server_connection_dropped(c);
        tarvi_connection_info_return(c);
    }
    tarvi_engine_session_free();
    tarvi_engine_subscriptions_free();
    tarvi_auth_free();
    tarvi_server_free();
    tarvi_sys_set_clock(nullptr);
    return 0;
}
