// Modbus TCP server: requests per second and 99th-percentile latency of "read 125 holding
// registers" and "write 123 holding registers" with 1 and 16 clients, against libmodbus's own
// server answering the same requests from the same clients in the same run. Each run measures
// ours and the peer back to back; the medians and spreads of the runs' ratios are printed.
// Usage: bench_modbus [seconds per measurement]   (default 1; PLC_BENCH_RUNS runs, at least 5;
// needs root: it runs in a network namespace of its own on "lo", so nothing reaches this
// machine's interfaces)
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <modbus.h>

#include "bench_util.h"

#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/emodbus.h"
#include "net/nx_api.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOurPort = 1502;
constexpr int kPeerPort = 1503;
// Holding address 512 is %R1 on our side; the peer's mapping covers the same addresses.
constexpr int kAddress = 512;
constexpr int kReadCount = MODBUS_MAX_READ_REGISTERS;    // 125
constexpr int kWriteCount = MODBUS_MAX_WRITE_REGISTERS;  // 123

bool LoopbackUp()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 &&
                    (req.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(fd, SIOCSIFFLAGS, &req) == 0);
    if (fd >= 0)
        close(fd);
    return ok;
}

// Our server: the Modbus server's own passes (scan, then the socket poll) back to back.
[[noreturn]] void OurServer()
{
    Enet_IpInstance[0].nx_ip_name = "lo";
    _nx_packet_pool_create(&EnetPacketPoolCtrl, "Packet Pool", ENET_PACKET_PAYLOAD, EnetPacketPool,
                           sizeof EnetPacketPool);
    Dpr_Init();
    PutLe16(Dpr_Map_Ptr->raw + dpr::RUN_FLAG, 1);
    DprEnetConfig& c = Dpr_Configuration[0];
    c.options = DPR_MODBUS;
    c.modbus.present = 1;
    c.modbus.port = kOurPort;
    if (Modbus_Init(&Enet_IpInstance[0], &EnetPacketPoolCtrl) != 0)
        _exit(2);
    for (;;) {
        Modbus_Scan(0);
        EnetThread(0);
    }
}

// The peer: libmodbus's server, one select over the listening socket and every connection.
[[noreturn]] void PeerServer()
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", kPeerPort);
    modbus_mapping_t* map = modbus_mapping_new(0, 0, 1000, 0);
    const int listener = ctx && map ? modbus_tcp_listen(ctx, 32) : -1;
    if (listener < 0)
        _exit(2);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int top = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set ready = all;
        if (select(top + 1, &ready, nullptr, nullptr, nullptr) < 0)
            continue;
        for (int fd = 0; fd <= top; ++fd) {
            if (!FD_ISSET(fd, &ready))
                continue;
            if (fd == listener) {
                const int conn = accept(listener, nullptr, nullptr);
                if (conn >= 0 && conn < FD_SETSIZE) {
                    FD_SET(conn, &all);
                    top = std::max(top, conn);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, map);
            } else if (n == -1) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}

pid_t Spawn(void (*server)())
{
    const pid_t pid = fork();
    if (pid == 0)
        server();
    return pid;
}

modbus_t* Client(int port)
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx)
        return nullptr;
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool WaitForServer(int port)
{
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
        if (modbus_t* ctx = Client(port)) {
            modbus_close(ctx);
            modbus_free(ctx);
            return true;
        }
        usleep(10000);
    }
    return false;
}

enum class Op { Read, Write };

struct Figures {
    double per_second = 0;
    double p99_us = 0;
    long errors = 0;
};

Figures Measure(int port, Op op, int clients, double seconds)
{
    std::vector<modbus_t*> ctx;
    for (int k = 0; k < clients; ++k)
        if (modbus_t* c = Client(port))
            ctx.push_back(c);
    Figures f;
    f.errors = clients - static_cast<long>(ctx.size());
    std::vector<std::vector<float>> lat(ctx.size());
    std::vector<long> errors(ctx.size(), 0);
    std::atomic<bool> go {false};
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point end;
    std::vector<std::thread> threads;
    for (size_t k = 0; k < ctx.size(); ++k)
        threads.emplace_back([&, k] {
            uint16_t regs[kReadCount] {};
            for (int j = 0; j < kWriteCount; ++j)
                regs[j] = static_cast<uint16_t>(k * 1000 + j);
            lat[k].reserve(200000);
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const int rc = op == Op::Read ? modbus_read_registers(ctx[k], kAddress, kReadCount, regs)
                                              : modbus_write_registers(ctx[k], kAddress, kWriteCount, regs);
                const auto t1 = Clock::now();
                if (rc < 0) {
                    ++errors[k];
                    continue;
                }
                lat[k].push_back(std::chrono::duration<float, std::micro>(t1 - t0).count());
            }
        });
    const auto start = Clock::now();
    end = start + window;
    go.store(true, std::memory_order_release);
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<float> all;
    for (size_t k = 0; k < ctx.size(); ++k) {
        all.insert(all.end(), lat[k].begin(), lat[k].end());
        f.errors += errors[k];
        modbus_close(ctx[k]);
        modbus_free(ctx[k]);
    }
    f.per_second = all.size() / elapsed;
    if (!all.empty()) {
        const size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
        std::nth_element(all.begin(), all.begin() + static_cast<long>(at), all.end());
        f.p99_us = all[at];
    }
    return f;
}

// Both servers store what was written and read it back the same way.
bool SameAnswers()
{
    uint16_t values[kWriteCount], back[2][kWriteCount] {};
    for (int j = 0; j < kWriteCount; ++j)
        values[j] = static_cast<uint16_t>(0x1234 + 77 * j);
    const int ports[2] = {kOurPort, kPeerPort};
    for (int s = 0; s < 2; ++s) {
        modbus_t* ctx = Client(ports[s]);
        if (!ctx)
            return false;
        const bool ok = modbus_write_registers(ctx, kAddress, kWriteCount, values) == kWriteCount &&
                        modbus_read_registers(ctx, kAddress, kWriteCount, back[s]) == kWriteCount;
        modbus_close(ctx);
        modbus_free(ctx);
        if (!ok)
            return false;
    }
    return std::equal(values, values + kWriteCount, back[0]) && std::equal(values, values + kWriteCount, back[1]);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "bench_modbus: needs a network namespace of its own (root): %s\n", std::strerror(errno));
        return 1;
    }
    if (!LoopbackUp()) {
        std::fprintf(stderr, "bench_modbus: cannot bring lo up\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t ours = Spawn(OurServer);
    const pid_t peer = Spawn(PeerServer);
    int rc = 0;
    if (ours < 0 || peer < 0 || !WaitForServer(kOurPort) || !WaitForServer(kPeerPort)) {
        std::fprintf(stderr, "bench_modbus: a server did not start\n");
        rc = 1;
    } else if (!SameAnswers()) {
        std::fprintf(stderr, "bench_modbus: the servers disagree on write-then-read\n");
        rc = 1;
    } else {
        std::printf("Modbus TCP on lo in a private network namespace, %.1f s per figure, libmodbus %s clients\n",
                    seconds, LIBMODBUS_VERSION_STRING);
        std::printf("ours: the Modbus server's passes (Modbus_Scan + EnetThread) back to back in one process,\n"
                    "      run flag set, register image behind it; not the whole main loop\n");
        std::printf("peer: libmodbus modbus_reply over one select loop, modbus_mapping of 1000 registers\n\n");
        std::printf("%-26s %8s %4s | %12s %10s | %12s %10s | %8s %8s\n", "request", "clients", "run",
                    "ours req/s", "ours p99", "peer req/s", "peer p99", "req/s", "p99");
        std::printf("%-26s %8s %4s | %12s %10s | %12s %10s | %8s %8s\n", "", "", "", "", "(us)", "", "(us)", "ratio",
                    "ratio");
        const struct {
            Op op;
            const char* name;
        } ops[] = {{Op::Read, "read 125 holding regs"}, {Op::Write, "write 123 holding regs"}};
        struct Row {
            std::string figure;
            bench::Spread rate, p99;
        };
        std::vector<Row> rows;
        for (const auto& o : ops)
            for (int clients : {1, 16}) {
                std::vector<double> rate, p99;
                for (int run = 0; run < bench::Runs(); ++run) {
                    const Figures a = Measure(kOurPort, o.op, clients, seconds);
                    const Figures b = Measure(kPeerPort, o.op, clients, seconds);
                    const double r = b.per_second > 0 ? a.per_second / b.per_second : 0.0;
                    const double q = b.p99_us > 0 ? a.p99_us / b.p99_us : 0.0;
                    rate.push_back(r);
                    p99.push_back(q);
                    std::printf("%-26s %8d %4d | %12.0f %10.1f | %12.0f %10.1f | %8.2f %8.2f\n", o.name, clients,
                                run + 1, a.per_second, a.p99_us, b.per_second, b.p99_us, r, q);
                    if (a.errors || b.errors)
                        std::printf("%-26s %8s %4s   errors: ours %ld, peer %ld\n", "", "", "", a.errors, b.errors);
                }
                rows.push_back({std::string(o.name) + ", " + std::to_string(clients) +
                                    (clients == 1 ? " client" : " clients"),
                                bench::Summarize(rate), bench::Summarize(p99)});
            }
        std::printf("\nmedians (lowest-highest) of the runs' ratios, ours / peer:\n");
        for (const Row& r : rows)
            std::printf("%-36s req/s %.2f (%.2f-%.2f)  p99 %.2f (%.2f-%.2f)\n", r.figure.c_str(), r.rate.median,
                        r.rate.low, r.rate.high, r.p99.median, r.p99.low, r.p99.high);
        for (const Row& r : rows)
            bench::Result(("Modbus TCP server passes, " + r.figure + ": requests/s against libmodbus").c_str(),
                          r.rate, bench::Goal::AtLeast, 1.0);
        std::printf("\nratios: ours / peer (req/s above 1 and p99 below 1 favour ours)\n");
    }
    for (pid_t pid : {ours, peer})
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    return rc;
}
