// Modbus TCP server: requests per second and 99th-percentile latency of "read 125 holding
// registers" and "write 123 holding registers" with 1 and 16 clients, against libmodbus's own
// server answering the same requests from the same clients in the same run. Each run measures
// ours and the peer back to back; the medians and spreads of the runs' ratios are printed.
// Usage: bench_modbus [seconds per measurement]   (default 1; PLC_BENCH_RUNS runs, at least 11;
// needs root: it runs in a network namespace of its own on "lo", so nothing reaches this
// machine's interfaces). Each server and the clients run on processors of their own.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "modbus_load.h"

#include "core/plc_regs.h"
#include "core/util.h"
#include "net/dpr.h"
#include "net/emodbus.h"
#include "board/rtos/nx_api.h"

namespace {

using mbload::Figures;
using mbload::Op;

constexpr const char* kHost = "127.0.0.1";
constexpr int kOurPort = 1502;
constexpr int kPeerPort = 1503;
// Holding address 512 is %R1 on our side; the peer's mapping covers the same addresses.
constexpr int kAddress = 512;

// Our server: the Modbus server's own passes (scan, then the socket poll) back to back.
[[noreturn]] void OurServer()
{
    mbload::RunOnOwnProcessors(mbload::OurServer);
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

pid_t Spawn(void (*server)())
{
    const pid_t pid = fork();
    if (pid == 0)
        server();
    return pid;
}

// Both servers store what was written and read it back the same way.
bool SameAnswers()
{
    return mbload::WritesReadBack(kHost, kOurPort, kAddress) && mbload::WritesReadBack(kHost, kPeerPort, kAddress);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "bench_modbus: needs a network namespace of its own (root): %s\n", std::strerror(errno));
        return 1;
    }
    if (!mbload::LoopbackUp()) {
        std::fprintf(stderr, "bench_modbus: cannot bring lo up\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t ours = Spawn(OurServer);
    const pid_t peer = Spawn([] {
        mbload::RunOnOwnProcessors(mbload::PeerServer);
        mbload::Serve(kHost, kPeerPort);
        _exit(2);
    });
    mbload::RunOnOwnProcessors(mbload::Clients);
    int rc = 0;
    if (ours < 0 || peer < 0 || !mbload::WaitForServer(kHost, kOurPort) || !mbload::WaitForServer(kHost, kPeerPort)) {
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
                for (int run = 0; run < bench::Runs(bench::kCloseRuns); ++run) {
                    const Figures a = mbload::Measure(kHost, kOurPort, kAddress, o.op, clients, seconds);
                    const Figures b = mbload::Measure(kHost, kPeerPort, kAddress, o.op, clients, seconds);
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
