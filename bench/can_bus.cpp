// The CAN network on the simulated bus at 1 Mbit/s: frames per second sent and received through
// the driver and the network layer against the bus's own limit, and main-loop passes per second with the network idle and at full bus load as a ratio to the
// idle loop. Each figure is measured in five runs or more: median and spread (lowest-highest).
// Usage: bench_can_bus [seconds per phase] [runs]   (runs in a scratch board root below /tmp)
//
// The bus's limit: a frame of 8 data bytes with an 11-bit identifier takes 111 bit times with
// the interframe space and without stuff bits (9,009 frames/s at 1 Mbit/s), up to 135 with the
// most stuff bits (7,407 frames/s). The simulated bus paces each station at the first figure.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "board/board_can.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "drivers/candrv.h"
#include "drivers/network.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr double kBusLimit = 1e6 / 111.0;
constexpr double kBusLimitStuffed = 1e6 / 135.0;

struct Stat {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    double Median()
    {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double Low() { return *std::min_element(v.begin(), v.end()); }
    double High() { return *std::max_element(v.begin(), v.end()); }
};

void Print(const char* what, Stat& s, const char* unit, int digits)
{
    std::printf("%-48s median %.*f %s (%.*f-%.*f)\n", what, digits, s.Median(), unit, digits, s.Low(), digits,
                s.High());
}

// A second station that sends analog global data of node 50 as fast as the bus carries it,
// until it is ended: the full bus load a controller receives.
pid_t StartSender()
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int fd = Board_CanSocket();
    Board_CanNonBlocking(fd);
    Board_CanErrorFilter(fd, 0);
    Board_CanBind(fd, "can0");
    BoardCanFrame f {};
    f.can_id = 50 * 8 + 3;
    f.len = 8;
    for (uint8_t n = 0;;) {
        f.data[0] = n;
        if (Board_CanWrite(fd, &f) == static_cast<long>(sizeof f))
            ++n;
        else
            usleep(50);
        BoardCanFrame in;
        while (Board_CanRead(fd, &in) == static_cast<long>(sizeof in)) {
        }
    }
}

void Stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Frames the controller sends, as its ladder program would publish them, for `seconds`; a peer
// station takes them. Returns frames per second.
double SendPhase(double seconds)
{
    int peer = Board_CanSocket();
    Board_CanNonBlocking(peer);
    Board_CanErrorFilter(peer, 0);
    Board_CanBind(peer, "can0");
    std::vector<uint16_t> words(32, 0x5A5A);
    uint16_t sent_before = 0;
    uint64_t sent = 0;
    const auto start = clock_type::now();
    while (clock_type::now() - start < std::chrono::duration<double>(seconds)) {
        words[0]++;
        if (_Can_CountTx(0) <= CAN_RING - 8)
            Net_PutAQG(SR(29), 0, words.data(), 32);
        sent_before = static_cast<uint16_t>(_Can_CountTx(0));
        Can_Isr();
        sent += sent_before - static_cast<uint16_t>(_Can_CountTx(0));
        BoardCanFrame in;
        while (Board_CanRead(peer, &in) == static_cast<long>(sizeof in)) {
        }
    }
    const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
    Board_CanClose(peer);
    _Can_FlushTx(0);
    return static_cast<double>(sent) / wall;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 5);
    std::string bus = "/tmp/plc-bench-bus-" + std::to_string(getpid());
    setenv("PLC_CAN_BUS", bus.c_str(), 1);
    const std::string root = bench::StartInScratchRoot();
    if (root.empty()) {
        std::fprintf(stderr, "bench_can_bus: no scratch board root\n");
        return 1;
    }
    // 1 Mbit/s: the network is set up again at that rate.
    const uint8_t baud[2] = {3, 0};
    PlcReg_Set(SR_Ref(30), baud, 16);

    Stat send_rate, send_ratio, recv_rate, recv_ratio, idle, loaded, loop_ratio;
    for (int run = 0; run < runs; ++run) {
        const double rate = SendPhase(seconds);
        send_rate.Add(rate);
        send_ratio.Add(rate / kBusLimit);

        bench::Passes quiet = bench::RunPasses(seconds);
        pid_t sender = StartSender();
        // Frames received: the analog word 0 of node 50 counts them.
        uint32_t frames = 0;
        uint16_t last = Net_Data[50].ana[0];
        // Passes are counted against this thread's processor time, as the idle ones are (the
        // sender takes a processor of its own), frames against the wall clock.
        const auto start = clock_type::now();
        const double cpu_start = bench::ThreadSeconds();
        bench::Passes busy;
        while (clock_type::now() - start < std::chrono::duration<double>(seconds)) {
            for (int i = 0; i < 64; ++i) {
                MainLoopPass();
                ++busy.count;
                uint16_t now = Net_Data[50].ana[0];
                frames += static_cast<uint8_t>(now - last);
                last = now;
            }
        }
        busy.seconds = bench::ThreadSeconds() - cpu_start;
        const double wall = std::chrono::duration<double>(clock_type::now() - start).count();
        Stop(sender);
        recv_rate.Add(frames / wall);
        recv_ratio.Add(frames / wall / kBusLimit);
        idle.Add(quiet.PerSecond());
        loaded.Add(busy.PerSecond());
        loop_ratio.Add(busy.PerSecond() / quiet.PerSecond());
    }
    std::printf("CAN at 1 Mbit/s, %d runs of %.1f s per phase; bus limit %.0f frames/s (%.0f with the most "
                "stuff bits)\n",
                runs, seconds, kBusLimit, kBusLimitStuffed);
    Print("frames sent through driver and layer", send_rate, "frames/s", 0);
    Print("  as a ratio to the bus limit", send_ratio, "", 3);
    Print("frames received through driver and layer", recv_rate, "frames/s", 0);
    Print("  as a ratio to the bus limit", recv_ratio, "", 3);
    Print("main loop, network idle", idle, "passes/s", 0);
    Print("main loop, full bus load received", loaded, "passes/s", 0);
    Print("  as a ratio to the idle loop", loop_ratio, "", 3);
    bench::Result("CAN bus full load received: passes/s against the idle network", bench::Summarize(loop_ratio.v),
                  bench::Goal::AtLeast, 0.95);
    bench::RemoveRoot(root);
    bench::RemoveRoot(bus);
    return 0;
}
