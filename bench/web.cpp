// Web HMI server: static page requests per second, and the main loop's pass rate while they are
// served against the rate with the server running unloaded, in the same run; the lines
// bench/run_all gathers, with the goals of at least 2,000 requests/s and 0.9 of the unloaded rate.
// Usage: bench_web [seconds per phase] [runs]
// Runs in a network namespace of its own (it unshares itself: root). The pages lie on the
// simulated SD card; clients in threads of this process fetch one page over and over from the
// namespace's loopback, each request on a connection of its own as HTTP/1.0 clients do.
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

namespace {

constexpr int kClients = 4;
constexpr size_t kPageBytes = 4096;
constexpr double kRequestsGoal = 2000;  // requests/s at least
constexpr double kLoopGoal = 0.9;       // loaded against unloaded pass rate, at least

std::atomic<bool> g_run {false};
std::atomic<uint64_t> g_requests {0};
std::atomic<uint64_t> g_failures {0};

void PrepareCard(const std::string& root)
{
    namespace fs = std::filesystem;
    fs::create_directories(root + "/dev/mmcblk0p1/tarVI/wwwroot");
    std::ofstream(root + "/dev/mmcblk0p1/tarVI/wwwroot/index.html") << std::string(kPageBytes, 'p');
    // One user, who logs in by Basic over plain HTTP: the least work a checked request costs.
    fs::create_directories(root + "/dev/mmcblk0p1/tarVI/config");
    std::ofstream(root + "/dev/mmcblk0p1/tarVI/config/tarVIGlobal.cfg") << "Authentication:Basic\r\nBasicOverHTTP:Allow\r\n";
    std::ofstream(root + "/dev/mmcblk0p1/tarVI/config/security.cfg")
        << "tarVI\r\noperator;4b08cf434796caaeb75cf593978a7b31;Right0;Right7\n";
    fs::create_directories(root + "/sys/block/mmcblk0");  // the card announced last
}

// One GET on a connection of its own; true for a whole 200 reply.
bool FetchOnce()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    timeval tv {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    static const char request[] = "GET /index.html HTTP/1.0\r\nAuthorization: Basic b3BlcmF0b3I6c2VjcmV0\r\n\r\n";
    ok = ok && send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
    std::string reply;
    char buffer[8192];
    for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    return ok && reply.compare(0, 15, "HTTP/1.0 200 OK") == 0 && reply.size() > kPageBytes;
}

void Client()
{
    while (g_run) {
        if (FetchOnce())
            ++g_requests;
        else
            ++g_failures;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::Runs();
    const std::string root = bench::StartInScratchRoot(PrepareCard);
    if (root.empty())
        return 1;
    // The medium check requests the server and the main loop starts it at its web-service point.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && TarviServerState != TARVI_RUNNING)
        MainLoopPass();
    if (TarviServerState != TARVI_RUNNING) {
        std::fprintf(stderr, "the web HMI server did not start (state %d)\n", TarviServerState);
        return 1;
    }
    std::vector<double> idle, loaded, rate, ratio, by_clock;
    const auto clock_rate = [](const bench::Passes& p, std::chrono::steady_clock::time_point since) {
        return p.count / std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    };
    for (int r = 0; r < runs; ++r) {
        const auto idle_started = std::chrono::steady_clock::now();
        const bench::Passes unloaded = bench::RunPasses(seconds);
        const double idle_by_clock = clock_rate(unloaded, idle_started);
        idle.push_back(unloaded.PerSecond());
        g_run = true;
        const uint64_t before = g_requests;
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back(Client);
        const bench::Passes p = bench::RunPasses(seconds);
        by_clock.push_back(clock_rate(p, started) / idle_by_clock);
        const uint64_t served = g_requests - before;
        // Requests per second of the clock: the loop's processor seconds leave out the time it
        // waited for the web thread's turns (and any time the machine gave to others).
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        g_run = false;
        // The clients finish their last requests while the loop keeps passing.
        std::atomic<bool> joined {false};
        std::thread joiner([&] {
            for (auto& t : clients)
                t.join();
            joined = true;
        });
        while (!joined)
            MainLoopPass();
        joiner.join();
        loaded.push_back(p.PerSecond());
        rate.push_back(served / wall);
        ratio.push_back(loaded.back() / idle.back());
    }
    const double idle_m = bench::Summarize(idle).median, loaded_m = bench::Summarize(loaded).median;
    const bench::Spread requests = bench::Summarize(rate), loop = bench::Summarize(ratio);
    std::printf("web HMI server, %d clients, %zu-byte page, HTTP/1.0, %d runs of %.1f s (medians)\n", kClients,
                kPageBytes, runs, seconds);
    std::printf("static page requests: %.0f/s (%.0f to %.0f), %llu failed\n", requests.median, requests.low,
                requests.high, static_cast<unsigned long long>(g_failures.load()));
    std::printf("main loop, server unloaded: %.0f passes/s\n", idle_m);
    std::printf("main loop, under that load: %.0f passes/s\n", loaded_m);
    std::printf("ratio loaded/unloaded: %.3f (%.3f to %.3f)\n", loop.median, loop.low, loop.high);
    // The figure above is of processor time: what serving adds to a pass. The loop also waits
    // while the web thread has its turn; that shows only by the clock, which also counts any
    // time the machine gives to others.
    const bench::Spread clock_loop = bench::Summarize(by_clock);
    std::printf("ratio loaded/unloaded by the clock (turns waited for included): %.3f (%.3f to %.3f)\n",
                clock_loop.median, clock_loop.low, clock_loop.high);
    std::printf("requests per 1000 passes under load: %.2f\n", 1000.0 * requests.median / loaded_m);
    // A failed request would be missing from the rate; none may fail.
    bench::Spread counted = requests;
    if (g_failures.load() != 0)
        counted.median = 0;
    bench::Result("web HMI server, static 4-KB page, 4 clients: requests/s (none failed)", counted, bench::Goal::AtLeast,
                  kRequestsGoal);
    bench::Result("web HMI server, static 4-KB page, 4 clients: main-loop passes/s loaded against unloaded", loop,
                  bench::Goal::AtLeast, kLoopGoal);
    bench::RemoveRoot(root);
    std::fflush(stdout);
    // The web thread runs on; the process ends with it.
    _exit(0);
}
