// Web HMI server: notifications per second delivered by long poll to the four sessions the server
// allows, each subscribed to many values that change all the time, and the main loop's pass rate
// meanwhile against its rate with the server running unloaded, in the same run.
// Usage: bench_web_publish [seconds per phase]
// Runs in a network namespace of its own (it unshares itself: root). The fake host of the unit
// tests stands in for the controller's data binding; its values change on the web thread at
// every server tick, as the controller's variable poll would report them. Clients in threads of
// this process hold one "publish" each open over the namespace's loopback.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/main.h"
#include "web_client.h"
#include "board/rtos/nx_api.h"
#include "tests/web/fake_host.h"
#include "web/tarvi_crypto.h"
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"
#include "web/tarvi_util.h"

namespace {

constexpr int kSessions = 4;
constexpr uint32_t kItems = 256;
constexpr uint32_t kChangesPerTick = 64;

std::atomic<bool> g_load {false};
std::atomic<bool> g_run {false};
std::atomic<uint64_t> g_notifications {0};
std::atomic<uint64_t> g_failures {0};
uint32_t g_next_item = 0;
int32_t g_value = 0;

void PrepareCard(const std::string& root)
{
    namespace fs = std::filesystem;
    fs::create_directories(root + "/dev/mmcblk0p1/tarVI/wwwroot");
    std::ofstream(root + "/dev/mmcblk0p1/tarVI/wwwroot/index.html") << "<html></html>";
    fs::create_directories(root + "/dev/mmcblk0p1/tarVI/config");
    std::ofstream(root + "/dev/mmcblk0p1/tarVI/config/tarVIGlobal.cfg") << "KeepAlive:60\r\nInactivityTimeOut:60\r\n";
    fs::create_directories(root + "/sys/block/mmcblk0");  // the card announced last
}

// The host's values change at every server tick, on the web thread.
void Changes(uint64_t)
{
    if (!g_load)
        return;
    for (uint32_t i = 0; i < kChangesPerTick; ++i) {
        const std::string address = "%R" + std::to_string(g_next_item + 1);
        g_next_item = (g_next_item + 1) % kItems;
        fakehost::Change(address.c_str(), ++g_value);
    }
}

struct Client : bench::SessionClient {
    bool Subscribe()
    {
        const std::string created = Post("createsubscription", "");
        const size_t at = created.find(":\"");
        if (at == std::string::npos)
            return false;
        const std::string sub = created.substr(at + 2, created.find('"', at + 2) - at - 2);
        std::string body = "subscriptionid=" + sub;
        for (uint32_t i = 1; i <= kItems; ++i)
            body += "&address[]=%25R" + std::to_string(i);
        return Post("subscribedata", body).find("{\"error\":0}") != std::string::npos;
    }

    void Poll()
    {
        while (g_run) {
            const std::string answer = Post("publish", "");
            if (answer.empty()) {
                ++g_failures;
                continue;
            }
            uint64_t n = 0;
            for (size_t at = 0; (at = answer.find("\"type\":1", at)) != std::string::npos; ++at)
                ++n;
            g_notifications += n;
        }
    }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Passes while the other threads work, until done() holds.
template <typename Done>
void PassUntil(Done done)
{
    while (!done())
        MainLoopPass();
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int runs = bench::Runs();
    const std::string root = bench::StartInScratchRoot(PrepareCard);
    if (root.empty())
        return 1;
    // The server starts again once eth0's address is applied, and its start empties the host's
    // slots: the fake host goes in after that restart, or later sessions find no address.
    const auto started = [] {
        return Enet_IpInstance[0].nx_ip_address != 0 && TarviUpdateNewIp == 0 && TarviServerState == TARVI_RUNNING;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !started())
        MainLoopPass();
    if (!started()) {
        std::fprintf(stderr, "the web HMI server did not start on eth0's address (state %d, address %s)\n",
                     TarviServerState, Enet_IpInstance[0].nx_ip_address ? "applied" : "none");
        return 1;
    }
    // Between its passes the main thread holds the turn: the web thread is still meanwhile.
    fakehost::Install(kItems, 1);
    tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
    tarvi_server_set_idle_cb(Changes);
    std::vector<Client> clients(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        TarviSession* s = nullptr;
        int error = 0;
        clients[i].key = "bench-key-" + std::to_string(i);
        tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), "60", clients[i].key.c_str(), 0, "", "",
                                    nullptr, 0, &s, &error);
        if (!s) {
            std::fprintf(stderr, "no session: %d\n", error);
            return 1;
        }
        clients[i].id = s->id;
    }
    std::atomic<int> subscribed {0};
    std::vector<std::thread> setup;
    for (auto& c : clients)
        setup.emplace_back([&c, &subscribed] { subscribed += c.Subscribe() ? 1 : 0; });
    std::atomic<bool> set_up {false};
    std::thread joiner([&] {
        for (auto& t : setup)
            t.join();
        set_up = true;
    });
    PassUntil([&] { return set_up.load(); });
    joiner.join();
    if (subscribed != kSessions) {
        std::fprintf(stderr, "only %d of %d sessions subscribed\n", subscribed.load(), kSessions);
        return 1;
    }

    std::vector<double> idle, loaded, rate, ratios;
    for (int r = 0; r < runs; ++r) {
        idle.push_back(bench::RunPasses(seconds).PerSecond());
        g_run = true;
        g_load = true;
        std::vector<std::thread> pollers;
        for (auto& c : clients)
            pollers.emplace_back([&c] { c.Poll(); });
        const uint64_t before = g_notifications;
        const bench::Passes p = bench::RunPasses(seconds);
        const uint64_t delivered = g_notifications - before;
        g_load = false;
        g_run = false;
        // The parked requests are answered at the latest after half the session's time-out.
        std::atomic<bool> joined {false};
        std::thread waiter([&] {
            for (auto& t : pollers)
                t.join();
            joined = true;
        });
        PassUntil([&] { return joined.load(); });
        waiter.join();
        loaded.push_back(p.PerSecond());
        rate.push_back(delivered / p.seconds);
        ratios.push_back(p.PerSecond() / idle.back());
    }
    const double idle_m = Median(idle), loaded_m = Median(loaded), rate_m = Median(rate);
    std::printf("web HMI server, %d sessions by long poll, %u values each changing %u per server tick, "
                "%d runs of %.1f s (medians)\n",
                kSessions, kItems, kChangesPerTick, runs, seconds);
    std::printf("notifications delivered: %.0f/s (%.0f to %.0f), %llu failed requests\n", rate_m,
                *std::min_element(rate.begin(), rate.end()), *std::max_element(rate.begin(), rate.end()),
                static_cast<unsigned long long>(g_failures.load()));
    std::printf("main loop, server unloaded: %.0f passes/s\n", idle_m);
    std::printf("main loop, under that load: %.0f passes/s\n", loaded_m);
    std::printf("notifications per 1000 passes under load: %.2f\n", 1000.0 * rate_m / loaded_m);
    bench::Result("Web long poll to 4 sessions: main-loop passes/s against the unloaded server",
                  bench::Summarize(ratios), bench::Goal::AtLeast, 0.8);
    bench::RemoveRoot(root);
    std::fflush(stdout);
    // The web thread runs on; the process ends with it.
    _exit(0);
}
