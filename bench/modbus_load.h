// Shared by the Modbus TCP benchmarks: libmodbus's own server, and the clients that load a
// server and measure what they see (requests per second, 99th-percentile latency).
#pragma once

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <modbus.h>

namespace mbload {

// Brings up "lo" of the benchmark's own network namespace.
inline bool LoopbackUp()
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

// Servers and clients on processors of their own, as a client on another host would be: ours
// (role 0) on the last processor, libmodbus's (role 1) on the one before, the clients (role 2) on
// the rest. Left to the scheduler, libmodbus's server and its one client would share a processor
// in some runs and skip the wake-ups that a network peer costs. Nothing is pinned on a machine of
// fewer than four processors. Holds for the calling thread and the threads it makes later.
enum Role { OurServer = 0, PeerServer = 1, Clients = 2 };
inline void RunOnOwnProcessors(Role role)
{
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0)
        return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all))
            cpus.push_back(c);
    if (cpus.size() < 4)
        return;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (role == Clients)
        for (size_t k = 0; k + 2 < cpus.size(); ++k)
            CPU_SET(cpus[k], &mine);
    else
        CPU_SET(cpus[cpus.size() - 1 - role], &mine);
    sched_setaffinity(0, sizeof mine, &mine);
}

using Clock = std::chrono::steady_clock;

constexpr int kReadCount = MODBUS_MAX_READ_REGISTERS;    // 125
constexpr int kWriteCount = MODBUS_MAX_WRITE_REGISTERS;  // 123
// Holding registers of the peer's mapping: enough for every address the benchmarks use.
constexpr int kPeerRegisters = 2048;

// A libmodbus server's context and holding registers, listening at address:port: the listening
// descriptor, or -1.
inline int Listen(const char* address, int port, modbus_t*& ctx, modbus_mapping_t*& map)
{
    ctx = modbus_new_tcp(address, port);
    map = modbus_mapping_new(0, 0, kPeerRegisters, 0);
    return ctx && map ? modbus_tcp_listen(ctx, 32) : -1;
}

// libmodbus's server at address:port, one select over the listening socket and every
// connection, modbus_reply on each request. Returns only when it cannot listen.
inline void Serve(const char* address, int port)
{
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    const int listener = Listen(address, port, ctx, map);
    if (listener < 0)
        return;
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
                } else if (conn >= 0) {
                    close(conn);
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

// The fastest answer this machine allows a server: one connection at a time, watched by a
// processor that does nothing else (a receive that does not wait, over and over: no wake-up on
// the server's side), each whole request answered by modbus_reply at once. What a load measures
// on it is the clients' and the network's own cost: the most any server can give them here.
// Returns only when it cannot listen.
inline void ServeAtOnce(const char* address, int port)
{
    modbus_t* ctx = nullptr;
    modbus_mapping_t* map = nullptr;
    const int listener = Listen(address, port, ctx, map);
    if (listener < 0)
        return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0)
            continue;
        modbus_set_socket(ctx, conn);
        size_t have = 0;
        for (;;) {
            const ssize_t n = recv(conn, query + have, sizeof query - have, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            if (n > 0)
                have += static_cast<size_t>(n);
            if (have < 6)
                continue;
            // A whole request: the length its head announces, behind the head's first 6 bytes.
            const size_t whole = 6u + (query[4] << 8 | query[5]);
            if (whole > sizeof query)
                break;
            if (have < whole)
                continue;
            modbus_reply(ctx, query, static_cast<int>(whole), map);
            std::memmove(query, query + whole, have - whole);
            have -= whole;
        }
        close(conn);
    }
}

// A connected client with a one-second answer time-out, or null.
inline modbus_t* Client(const char* host, int port)
{
    modbus_t* ctx = modbus_new_tcp(host, port);
    if (!ctx)
        return nullptr;
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

inline void Drop(modbus_t* ctx)
{
    modbus_close(ctx);
    modbus_free(ctx);
}

// True once a server accepts a connection there (waits at most `seconds`).
inline bool WaitForServer(const char* host, int port, double seconds = 3)
{
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        if (modbus_t* ctx = Client(host, port)) {
            Drop(ctx);
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A server stores what was written at `address` and reads it back the same.
inline bool WritesReadBack(const char* host, int port, int address)
{
    uint16_t values[kWriteCount], back[kWriteCount] {};
    for (int j = 0; j < kWriteCount; ++j)
        values[j] = static_cast<uint16_t>(0x1234 + 77 * j);
    modbus_t* ctx = Client(host, port);
    if (!ctx)
        return false;
    const bool ok = modbus_write_registers(ctx, address, kWriteCount, values) == kWriteCount &&
                    modbus_read_registers(ctx, address, kWriteCount, back) == kWriteCount;
    Drop(ctx);
    return ok && std::equal(values, values + kWriteCount, back);
}

enum class Op { Read, Write };

struct Figures {
    double per_second = 0;
    double p99_us = 0;
    long answered = 0;
    long errors = 0;
};

// `clients` connections, each on a thread of its own sending one request after the other for
// `seconds`: "read 125 holding registers" or "write 123 holding registers" at `address`.
inline Figures Measure(const char* host, int port, int address, Op op, int clients, double seconds)
{
    std::vector<modbus_t*> ctx;
    for (int k = 0; k < clients; ++k)
        if (modbus_t* c = Client(host, port))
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
                const int rc = op == Op::Read ? modbus_read_registers(ctx[k], address, kReadCount, regs)
                                              : modbus_write_registers(ctx[k], address, kWriteCount, regs);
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
        Drop(ctx[k]);
    }
    f.answered = static_cast<long>(all.size());
    f.per_second = all.size() / elapsed;
    if (!all.empty()) {
        const size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
        std::nth_element(all.begin(), all.begin() + static_cast<long>(at), all.end());
        f.p99_us = all[at];
    }
    return f;
}

}  // namespace mbload
