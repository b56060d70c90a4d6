// Web HMI server: the processor time of each JSON method on a request of many addresses, at
// 1,024, 2,048 and 4,096 addresses, and how it grows from the first size to the last: a method
// whose cost grows with the square of its addresses takes about 16 times as long for four times
// as many, one that grows in step about 4 times. The requests go straight to the request engine
// (no sockets, no main loop) with the controller's data binding as the host; each figure is the
// least of a few runs of this thread's processor time.
// Usage: bench_web_methods [runs]
// Under valgrind --tool=callgrind --collect-atstart=no each measured request is collected alone
// and dumped under its name ("subscribedata 4096", ...): the dumps' totals are its instructions.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/plc_regs.h"
#include "tests/web/drain.h"
#include "web_client.h"
#include "web/tarvi_auth.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_data_binding.h"
#include "web/tarvi_engine_request.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_engine_subscription.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

namespace {

constexpr uint32_t kSizes[] = {1024, 2048, 4096};
const char* const kMethods[] = {"subscribedata", "first publish", "read", "unsubscribedata", "deletesubscription"};
constexpr size_t kMethodCount = sizeof kMethods / sizeof *kMethods;

double ThreadMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Engine {
    TarviConnection connection {};
    bench::SessionClient client;

    bool Start()
    {
        if (tarvi_server_initialize() != 0 || tarvi_auth_initialize() != 0 || tarvi_engine_session_initialize() != 0 ||
            tarvi_engine_subscriptions_init() != 0)
            return false;
        tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
        tarvi_data_binding_register();
        client.key = "bench-methods-key";
        TarviSession* s = nullptr;
        int error = 0;
        tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), "60", client.key.c_str(), 0, "", "",
                                    nullptr, 0, &s, &error);
        if (s)
            client.id = s->id;
        return s != nullptr;
    }

    // The reply's body; with a name, the request's processor time (and its instructions under
    // callgrind) is measured and *ms set.
    std::string Post(const std::string& method, const std::string& body, const char* name = nullptr, double* ms = nullptr)
    {
        const std::string request = client.Request(method, body);
        TarviBuffer* r = tarvi_buffer_get(TARVI_BUF_DATA, 4096, 1 << 22, 0);
        tarvi_buffer_put_data(r, request.data(), static_cast<uint32_t>(request.size()));
        TarviBuffer* reply = nullptr;
        TarviBuffer* partial = nullptr;
        if (name) {
            CALLGRIND_ZERO_STATS;
            CALLGRIND_TOGGLE_COLLECT;
        }
        const double start = ThreadMs();
        tarvi_engine_handle_data(&connection, &partial, r, &reply);
        const double took = ThreadMs() - start;
        if (name) {
            CALLGRIND_TOGGLE_COLLECT;
            CALLGRIND_DUMP_STATS_AT(name);
            *ms = took;
        }
        tarvi_buffer_return(r);
        tarvi_buffer_return(partial);
        const std::string whole = webtest::Drain(reply);
        const size_t at = whole.find("\r\n\r\n");
        return at == std::string::npos ? std::string() : whole.substr(at + 4);
    }
};

// One round of every method on n addresses: the processor time of each, in the order of kMethods;
// empty when an answer is not what the method owes.
std::vector<double> Round(Engine& e, uint32_t n)
{
    const std::string addresses = bench::RegisterAddresses(n);
    const std::string created = e.Post("createsubscription", "");
    const size_t at = created.find(":\"");
    if (at == std::string::npos)
        return {};
    const std::string sub = "subscriptionid=" + created.substr(at + 2, created.find('"', at + 2) - at - 2);
    std::vector<double> ms(kMethodCount);
    char name[64];
    const auto named = [&](size_t method) {
        std::snprintf(name, sizeof name, "%s %u", kMethods[method], n);
        return name;
    };
    bool ok = bench::Occurrences(e.Post("subscribedata", sub + addresses, named(0), &ms[0]), "{\"error\":0}") == n;
    ok = ok && bench::Occurrences(e.Post("publish", "longpoll=false", named(1), &ms[1]), "\"type\":1") == n;
    ok = ok && bench::Occurrences(e.Post("read", addresses.substr(1), named(2), &ms[2]), "\"value\":") == n;
    ok = ok && bench::Occurrences(e.Post("unsubscribedata", sub + addresses, named(3), &ms[3]), "{\"error\":0}") == n;
    // Subscribed again, the whole subscription goes at once.
    ok = ok && bench::Occurrences(e.Post("subscribedata", sub + addresses), "{\"error\":0}") == n;
    e.Post("publish", "longpoll=false");
    ok = ok && e.Post("deletesubscription", sub, named(4), &ms[4]) == "{}";
    if (!ok)
        std::fprintf(stderr, "a request of %u addresses was not answered as it should be\n", n);
    return ok ? ms : std::vector<double> {};
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    Engine e;
    if (!e.Start()) {
        std::fprintf(stderr, "the web HMI engine did not start\n");
        return 1;
    }
    std::vector<std::vector<double>> least;
    for (uint32_t n : kSizes) {
        std::vector<double> best(kMethodCount, 1e300);
        for (int r = 0; r < runs; ++r) {
            const std::vector<double> ms = Round(e, n);
            if (ms.empty())
                return 1;
            for (size_t m = 0; m < kMethodCount; ++m)
                best[m] = std::min(best[m], ms[m]);
        }
        least.push_back(best);
    }
    std::printf("web HMI methods on one request, processor time (ms, least of %d runs)\n", runs);
    std::printf("%-20s", "method");
    for (uint32_t n : kSizes)
        std::printf("%10u", n);
    std::printf("%12s\n", "4096/1024");
    for (size_t m = 0; m < kMethodCount; ++m) {
        std::printf("%-20s", kMethods[m]);
        for (const auto& row : least)
            std::printf("%10.3f", row[m]);
        std::printf("%12.1f\n", least.back()[m] / least.front()[m]);
    }
    return 0;
}
