// The IEC runtime holding the programming link over Ethernet (its tool server listening on TCP
// port 1100): main-loop passes per second in run mode with eight connected tool clients that say
// nothing, against the same loop with none connected, runs alternating. Each loaded run connects
// its eight clients afresh (a client silent for the server's time-out loses its place) and checks
// that all eight still hold their places when it ends.
// Usage: bench_iec_tool [seconds per run]   (PLC_BENCH_RUNS runs, at least 5; runs in a scratch
// board root, in a network namespace of its own: root)
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "iec/comm/t5cs.h"
#include "iec_bench.h"

namespace {

constexpr int kClients = 8;
constexpr uint16_t kToolPort = 1100;

constexpr const char* kApplication = ".app TOOL\n.var DINT count\n.var DINT one = 1\n.register AQ1 count\n"
                                     ".program main\n    ADD.DINT count, count, one\n    END\n";

// Passes until the server holds `n` clients (bounded by passes, not by time).
bool PassesUntilHeld(uint16_t n)
{
    for (int k = 0; k < 1000000; ++k) {
        if (T5CS_GetNbHostTCP(&csData) == n)
            return true;
        MainLoopPass();
    }
    return false;
}

std::vector<int> Connect()
{
    std::vector<int> fds;
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(kToolPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int k = 0; k < kClients; ++k) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes on the loopback
        fds.push_back(fd);
    }
    return fds;
}

// Passes per second of one run; the link is kept from its idle hand-back meanwhile.
double Rate(double seconds)
{
    t5_rcv = 1;
    MainLoopPass();
    return bench::RunPasses(seconds).PerSecond();
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::vector<uint8_t> image = bench::IecBuild(kApplication, "image");
    if (image.empty()) {
        std::printf("the code builder did not build the IEC application\n");
        return 1;
    }
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;
    if (!bench::InstallProgram(image) || !pDB) {
        std::printf("the IEC application did not start (mode %u, SR4 0x%04X)\n", SR(5), SR(4));
        return 1;
    }
    T5_Connect_Ethernet();
    if (csData.listenSocket == -1 || IsCommMode_Tvcan != 0) {
        std::printf("the runtime did not take the programming link\n");
        return 1;
    }
    std::vector<double> idle, loaded, ratio;
    for (int run = 0; run < bench::Runs(); ++run) {
        const double a = Rate(seconds);
        std::vector<int> fds = Connect();
        if (!PassesUntilHeld(kClients)) {
            std::printf("the tool server did not take %d clients\n", kClients);
            return 1;
        }
        const double b = Rate(seconds);
        const bool held = T5CS_GetNbHostTCP(&csData) == kClients;
        for (int fd : fds)
            close(fd);
        if (!held) {
            std::printf("a silent client lost its place within the run: runs too long for the server's time-out\n");
            return 1;
        }
        if (!PassesUntilHeld(0)) {
            std::printf("the tool server kept closed clients\n");
            return 1;
        }
        idle.push_back(a);
        loaded.push_back(b);
        ratio.push_back(b / a);
        std::printf("run %d: %9.0f passes/s without clients, %9.0f with %d silent clients, ratio %.3f\n", run + 1, a,
                    b, kClients, b / a);
    }
    const bench::Spread s = bench::Summarize(ratio);
    std::printf("median passes/s: %.0f without clients, %.0f with %d\n", bench::Summarize(idle).median,
                bench::Summarize(loaded).median, kClients);
    const bool ok = bench::Result("IEC tool server holding the link, 8 silent clients: passes/s against none", s,
                                  bench::Goal::AtLeast, 0.9);
    bench::RemoveRoot(root);
    return ok ? 0 : 1;
}
