// Web HMI server: static page requests per second, and the main loop's pass rate while they are
// served against the rate with the server running unloaded, in the same run; then how long one
// request of 4,096 register addresses holds the main loop, for each of "subscribedata", the
// first "publish" after it, "read", "unsubscribedata" and "deletesubscription" (the longest pass
// while the request is served, as the server's processor time within it). The lines
// bench/run_all gathers, with the goals of at least 1,500 requests/s, 0.9 of the unloaded rate and
// a hold of at most 3 ms for each method.
// Usage: bench_web [seconds per phase] [runs (default 11, or PLC_BENCH_RUNS)]
// Runs in a network namespace of its own (it unshares itself: root). The pages lie on the
// simulated SD card; clients in threads of this process fetch one page over and over from the
// namespace's loopback, each request on a connection of its own as HTTP/1.0 clients do.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "web/tarvi_engine_session.h"
#include "web/tarvi_options.h"
#include "web/tarvi_sys.h"

namespace {

constexpr int kClients = 4;
constexpr size_t kPageBytes = 4096;
// Requests/s at least: what this machine's loopback and clients allow a server that serves each
// request on a connection of its own (the last release and this one make 1,450-1,780 here).
constexpr double kRequestsGoal = 1500;
constexpr double kLoopGoal = 0.9;       // loaded against unloaded pass rate, at least
constexpr uint32_t kReadAddresses = 4096;
constexpr double kHoldGoal = 3.0;  // ms the main loop may be held by one request of as many, at most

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

// The processor clock of another thread of this process, by its kernel id (Linux's encoding of
// a per-thread scheduler clock: the id inverted, shifted by 3, with the flags 4 and 2).
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

double CpuMs(clockid_t clock)
{
    timespec t {};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The server's threads: every thread of the process but the main loop's and those named.
std::vector<clockid_t> ServerThreads(std::initializer_list<pid_t> others)
{
    std::vector<clockid_t> clocks;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (tid != gettid() && std::find(others.begin(), others.end(), tid) == others.end())
            clocks.push_back(ThreadClock(tid));
    }
    return clocks;
}

struct Hold {
    double cpu_ms = 0;   // the server's processor time within one main-loop pass, at most
    double wall_ms = 0;  // one main-loop pass by the clock, at most
};

// Runs `work` in a thread of its own while the main loop passes. The main loop is held while the
// web thread has its turn; what the server's threads work within one pass is that hold as an idle
// machine sees it (the clock also counts the time the machine gives to others).
template <typename Work>
Hold LongestPassWhile(Work work)
{
    std::atomic<bool> done {false};
    std::atomic<pid_t> client {0};
    std::thread t([&] {
        client = gettid();
        work();
        done = true;
    });
    while (!client)
        std::this_thread::yield();
    const std::vector<clockid_t> server = ServerThreads({client.load()});
    const auto server_ms = [&] {
        double sum = 0;
        for (clockid_t c : server)
            sum += CpuMs(c);
        return sum;
    };
    Hold longest;
    while (!done) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = server_ms();
        MainLoopPass();
        longest.cpu_ms = std::max(longest.cpu_ms, server_ms() - cpu);
        longest.wall_ms =
            std::max(longest.wall_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    t.join();
    return longest;
}

// The methods whose hold is measured, each on a request of 4,096 register addresses: the page's
// subscription, its first publish (the 4,096 values the subscription brought), a read, the
// subscription's addresses unsubscribed, and (subscribed again) the subscription deleted.
constexpr const char* kMethods[] = {"subscribedata", "first publish", "read", "unsubscribedata", "deletesubscription"};
constexpr size_t kMethodCount = sizeof kMethods / sizeof *kMethods;

// One session runs those methods run after run, each round on a subscription of its own: how long
// the main loop is held while each request is served (the web thread's turn that answers it holds
// the loop), in the order of kMethods. Empty when a request is not answered as it should be.
std::vector<std::vector<Hold>> MethodHolds(int runs)
{
    // Between its passes the main thread holds the turn: the web thread is still meanwhile.
    tarvi_options_set_auth_options(TARVI_AUTH_NONE, "tarVI");
    bench::SessionClient client;
    client.key = "bench-read-key";
    TarviSession* s = nullptr;
    int error = 0;
    tarvi_engine_session_create(tarvi_sys_get_current_monotonous_time(), "60", client.key.c_str(), 0, "", "", nullptr, 0,
                                &s, &error);
    if (!s) {
        std::fprintf(stderr, "no session: %d\n", error);
        return {};
    }
    client.id = s->id;
    const std::string addresses = bench::RegisterAddresses(kReadAddresses);
    // The request's answer while the loop passes: measured (held) or not.
    std::string answer;
    const auto post = [&](const std::string& method, const std::string& body, Hold* held = nullptr) {
        const Hold h = LongestPassWhile([&] { answer = client.Post(method, body); });
        if (held)
            *held = h;
        return answer;
    };
    // The session's own first report waits in its queue: it goes before the rounds begin.
    post("publish", "longpoll=false");
    std::vector<std::vector<Hold>> holds(kMethodCount);
    for (int r = 0; r < runs; ++r) {
        const std::string created = post("createsubscription", "");
        const size_t at = created.find(":\"");
        if (at == std::string::npos) {
            std::fprintf(stderr, "no subscription\n");
            return {};
        }
        const std::string sub = "subscriptionid=" + created.substr(at + 2, created.find('"', at + 2) - at - 2);
        Hold h[kMethodCount];
        const struct {
            const char* what;
            bool answered;
        } steps[] = {
            {"the 4,096 addresses were not subscribed",
             bench::Occurrences(post("subscribedata", sub + addresses, &h[0]), "{\"error\":0}") == kReadAddresses},
            {"the first publish did not bring the 4,096 values",
             bench::Occurrences(post("publish", "longpoll=false", &h[1]), "\"type\":1") == kReadAddresses},
            {"the read was not answered", bench::Occurrences(post("read", addresses.substr(1), &h[2]), "\"value\":") == kReadAddresses},
            {"the 4,096 addresses were not unsubscribed",
             bench::Occurrences(post("unsubscribedata", sub + addresses, &h[3]), "{\"error\":0}") == kReadAddresses},
            {"the 4,096 addresses were not subscribed again",
             bench::Occurrences(post("subscribedata", sub + addresses), "{\"error\":0}") == kReadAddresses &&
                 bench::Occurrences(post("publish", "longpoll=false"), "\"type\":1") == kReadAddresses},
            {"the subscription was not deleted", post("deletesubscription", sub, &h[4]) == "{}"},
        };
        for (const auto& step : steps)
            if (!step.answered) {
                std::fprintf(stderr, "%s\n", step.what);
                return {};
            }
        for (size_t m = 0; m < kMethodCount; ++m)
            holds[m].push_back(h[m]);
    }
    return holds;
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
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::Runs(bench::kCloseRuns);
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
    const std::vector<std::vector<Hold>> holds = MethodHolds(runs);
    if (holds.empty())
        return 1;
    for (size_t m = 0; m < kMethodCount; ++m) {
        std::vector<double> cpu, wall;
        for (const Hold& h : holds[m]) {
            cpu.push_back(h.cpu_ms);
            wall.push_back(h.wall_ms);
        }
        const bench::Spread hold = bench::Summarize(cpu), hold_by_clock = bench::Summarize(wall);
        std::printf("%s of %u addresses: the server's work within one main-loop pass %.2f ms (%.2f to %.2f); "
                    "the longest pass by the clock %.2f ms (%.2f to %.2f)\n",
                    kMethods[m], kReadAddresses, hold.median, hold.low, hold.high, hold_by_clock.median,
                    hold_by_clock.low, hold_by_clock.high);
        const std::string figure =
            std::string("web HMI server, ") + kMethods[m] + " of 4,096 addresses: main loop held (ms)";
        bench::Result(figure.c_str(), hold, bench::Goal::AtMost, kHoldGoal);
    }
    bench::RemoveRoot(root);
    std::fflush(stdout);
    // The web thread runs on; the process ends with it.
    _exit(0);
}
