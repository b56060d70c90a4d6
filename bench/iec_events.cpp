// Change events of the IEC runtime to eight event-server clients: events per second the clients
// receive while every subscribed variable changes in every cycle, and the cost of a VM cycle
// meanwhile (the application, the change-event scan and the event server's step, in processor
// time of the cycling thread) against the same cycle with no client. Clients are threads on
// loopback in a network namespace of the benchmark's own; each acknowledges every frame.
// Usage: bench_iec_events [runs] [seconds per run]   (root: it makes a network namespace)
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "iec_bench.h"
#include "core/util.h"
#include "iec/comm/t5ea.h"
#include "iec/comm/t5evs.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

constexpr uint32_t kVars = 64;
constexpr unsigned kClients = 8;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> BuildCode()
{
    std::string d = ".app EVENTS\n.var DINT one = 1\n.var DINT v[" + std::to_string(kVars) + "]\n.program main\n";
    for (uint32_t k = 0; k < kVars; ++k)
        d += "    ADD.DINT v[" + std::to_string(k) + "], v[" + std::to_string(k) + "], one\n";
    d += "    END\n";
    return bench::IecBuild(d, "build");
}

struct Client {
    int fd = -1;
    std::atomic<uint64_t> changes{0};
    std::atomic<int> place{0};
    std::thread reader;
};

std::atomic<bool> g_stop{false};

bool Exact(int fd, uint8_t* b, size_t n)
{
    for (size_t got = 0; got < n;) {
        const ssize_t k = recv(fd, b + got, n - got, 0);
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Reads frames, counts change events and acknowledges each frame with the change-event mask.
void Read(Client* c)
{
    static const uint8_t ack[] = {'T', '5', 0, 6, T5EVS_CODE, T5EVSM_CHANGE, 0, 0, 0, 0};
    uint8_t frame[T5EVS_FRAME + 4];
    while (!g_stop) {
        if (!Exact(c->fd, frame, 4) || !Exact(c->fd, frame + 4, GetBe16(frame + 2)))
            return;
        size_t at = 6;
        for (unsigned k = 0; k < frame[5]; ++k) {
            if (frame[at] == T5EVS_CHANGE)
                ++c->changes;
            c->place = frame[at + 3];
            at += 12 + frame[at + 2];
        }
        if (send(c->fd, ack, sizeof ack, MSG_NOSIGNAL) != sizeof ack)
            return;
    }
}

class Bench {
public:
    bool Open()
    {
        code_ = BuildCode();
        t5code_ = {code_.data(), static_cast<uint32_t>(code_.size())};
        T5DbTable dir[T5SEG_COUNT];
        if (code_.empty() || T5VM_GetDBSize(&t5code_, dir))
            return false;
        mem_.assign((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
        db_ = reinterpret_cast<T5VmDb*>(mem_.data());
        std::memcpy(db_->table, dir, sizeof dir);
        T5VM_BuildDBMainLinks(db_);
        if (T5VM_Build(&t5code_, db_))
            return false;
        const T5EvsSettings s{{1024, 0, 8000, 16000}, {0, 0, 0, 0}, T5EVS_PORT};
        events_.assign(T5Evs_GetMemorySize(&s) / 8 + 1, 0);
        return T5Evs_Open(events_.data(), &s) == 0 && T5EA_Open(&t5code_, db_, events_.data()) == 0;
    }

    // One cycle as the runtime runs it: the application, the change-event scan, the server step.
    void Cycle()
    {
        const auto ms = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() %
            T5_MS_PER_DAY);
        T5VM_Cycle(db_, ms);
        T5EA_ManageChangeEvents(db_, events_.data());
        T5Evs_Activate(events_.data(), ms);
    }

    // Processor seconds per cycle over about `seconds` of wall time.
    double PerCycle(double seconds, uint64_t* cycles)
    {
        const double cpu0 = bench::ThreadSeconds();
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        uint64_t n = 0;
        while (Clock::now() < end) {
            Cycle();
            ++n;
        }
        *cycles = n;
        return (bench::ThreadSeconds() - cpu0) / static_cast<double>(n ? n : 1);
    }

    bool Connect(Client* c)
    {
        c->fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(T5EVS_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return false;
        c->reader = std::thread(Read, c);
        return true;
    }

    bool Subscribe(const Client& c)
    {
        for (uint32_t k = 0; k < kVars; ++k)
            if (!T5EA_RegisterChangeEvent(db_, static_cast<uint16_t>(c.place), T5C_DINT, static_cast<uint16_t>(2 + k), 0,
                                          nullptr, nullptr, 0))
                return false;
        return true;
    }

private:
    std::vector<uint8_t> code_;
    T5Code t5code_{};
    std::vector<uint64_t> mem_;
    T5VmDb* db_ = nullptr;
    std::vector<uint64_t> events_;
};

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(std::atoi(argv[1]), bench::Runs()) : bench::Runs();
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::perror("a network namespace of its own (run as root)");
        return 1;
    }
    Bench b;
    if (!b.Open()) {
        std::fprintf(stderr, "cannot build the application or open the event server\n");
        return 1;
    }
    std::vector<double> idle, loaded, ratio, rates;
    uint64_t cycles = 0;
    for (int r = 0; r < runs; ++r)
        idle.push_back(b.PerCycle(seconds / 2, &cycles));

    Client clients[kClients];
    for (Client& c : clients)
        if (!b.Connect(&c)) {
            std::fprintf(stderr, "cannot connect an event client\n");
            return 1;
        }
    // Every client acknowledges its first frame and so learns its place.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (Client& c : clients)
        while (c.place == 0 && Clock::now() < deadline)
            b.Cycle();
    for (Client& c : clients)
        if (c.place == 0 || !b.Subscribe(c)) {
            std::fprintf(stderr, "a client got no place or its subscriptions were refused\n");
            return 1;
        }
    b.PerCycle(0.2, &cycles);  // the first values
    for (int r = 0; r < runs; ++r) {
        uint64_t before = 0;
        for (const Client& c : clients)
            before += c.changes;
        const auto t0 = Clock::now();
        loaded.push_back(b.PerCycle(seconds, &cycles));
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        uint64_t after = 0;
        for (const Client& c : clients)
            after += c.changes;
        rates.push_back(static_cast<double>(after - before) / wall);
        std::printf("run %d: %.0f events/s to %u clients, %.1f us per cycle loaded, %llu cycles\n", r + 1,
                    rates.back(), kClients, loaded.back() * 1e6, static_cast<unsigned long long>(cycles));
    }
    const bench::Spread idleS = bench::Summarize(idle);
    for (double l : loaded)
        ratio.push_back(l / idleS.median);
    std::printf("unloaded cycle %.2f us (median of %d runs)\n", idleS.median * 1e6, runs);
    g_stop = true;
    for (Client& c : clients) {
        shutdown(c.fd, SHUT_RDWR);
        c.reader.join();
        close(c.fd);
    }
    // Events per cycle (8 clients x 64 variables) are what a client drains; the figures are
    // the rate and the cycle's cost with them against the unloaded cycle.
    bool ok = bench::Result("Change events to 8 clients: events/s", bench::Summarize(rates), bench::Goal::AtLeast, 10000);
    ok &= bench::Result("Change events to 8 clients: VM cycle against the unloaded cycle", bench::Summarize(ratio),
                        bench::Goal::AtMost, 200);
    return ok ? 0 : 1;
}
