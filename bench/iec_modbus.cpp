// The IEC runtime's Modbus server (an application's local server served by its MBSLAVETCP
// block): requests per second of "read 125 holding registers" and "write 123 holding registers"
// with 1 and 8 clients (the block's server has eight client places), against libmodbus's own
// server answering the same requests from the same clients in the same run.
// Usage: bench_iec_modbus [seconds per measurement]   (PLC_BENCH_RUNS runs, at least 5; needs
// root: it runs in a network namespace of its own on "lo")
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "modbus_load.h"

#include "iec/comm/t5mb.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmdef.h"

namespace {

using mbload::Figures;
using mbload::Op;

constexpr const char* kHost = "127.0.0.1";
constexpr int kOurPort = 1502;
constexpr int kPeerPort = 1503;
constexpr int kAddress = 512;

// Our server: the application's cycles (variable exchange, then the program that calls the
// slave block) back to back.
[[noreturn]] void OurServer()
{
    std::ifstream f(BENCH_IEC_MODBUS_CODE, std::ios::binary);
    static std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    static T5Code code {bytes.data(), static_cast<uint32_t>(bytes.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (bytes.empty() || T5VM_GetDBSize(&code, dir))
        _exit(2);
    static std::vector<uint64_t> mem((T5VM_GetTotalDBSize(dir) + 7) / 8);
    auto* db = reinterpret_cast<T5VmDb*>(mem.data());
    std::memcpy(db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(db);
    if (T5VM_Build(&code, db))
        _exit(2);
    T5MB_Open(db);
    // Cycle stamps in milliseconds, as the runtime gives them: the slave block's silent-client
    // time-out counts in them (a cycle count would drop a client a busy machine left waiting).
    for (;;) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch()).count();
        T5Def_Cycle(db, static_cast<uint32_t>(ms % T5_MS_PER_DAY), nullptr);
    }
}

pid_t Spawn(void (*server)())
{
    const pid_t pid = fork();
    if (pid == 0)
        server();
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "bench_iec_modbus: needs a network namespace of its own (root): %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (!mbload::LoopbackUp()) {
        std::fprintf(stderr, "bench_iec_modbus: cannot bring lo up\n");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t ours = Spawn(OurServer);
    const pid_t peer = Spawn([] {
        mbload::Serve(kHost, kPeerPort);
        _exit(2);
    });
    int rc = 0;
    if (ours < 0 || peer < 0 || !mbload::WaitForServer(kHost, kOurPort) || !mbload::WaitForServer(kHost, kPeerPort)) {
        std::fprintf(stderr, "bench_iec_modbus: a server did not start\n");
        rc = 1;
    } else if (!mbload::WritesReadBack(kHost, kOurPort, kAddress) || !mbload::WritesReadBack(kHost, kPeerPort, kAddress)) {
        std::fprintf(stderr, "bench_iec_modbus: the servers disagree on write-then-read\n");
        rc = 1;
    } else {
        std::printf("IEC runtime Modbus server (MBSLAVETCP block, application cycles back to back) against\n"
                    "libmodbus's server, on lo in a private namespace, %.1f s per figure\n\n", seconds);
        const struct {
            Op op;
            const char* name;
        } ops[] = {{Op::Read, "read 125 holding regs"}, {Op::Write, "write 123 holding regs"}};
        struct Row {
            std::string figure;
            bench::Spread rate;
        };
        std::vector<Row> rows;
        for (const auto& o : ops)
            for (int clients : {1, 8}) {
                std::vector<double> rate;
                for (int run = 0; run < bench::Runs(); ++run) {
                    const Figures a = mbload::Measure(kHost, kOurPort, kAddress, o.op, clients, seconds);
                    const Figures b = mbload::Measure(kHost, kPeerPort, kAddress, o.op, clients, seconds);
                    const double r = b.per_second > 0 ? a.per_second / b.per_second : 0.0;
                    rate.push_back(r);
                    std::printf("%-24s %2d clients run %d: ours %9.0f req/s, peer %9.0f req/s, ratio %.2f"
                                " (errors %ld/%ld)\n", o.name, clients, run + 1, a.per_second, b.per_second, r,
                                a.errors, b.errors);
                }
                rows.push_back({std::string(o.name) + ", " + std::to_string(clients) +
                                    (clients == 1 ? " client" : " clients"),
                                bench::Summarize(rate)});
            }
        for (const Row& r : rows)
            bench::Result(("IEC Modbus server, " + r.figure + ": requests/s against libmodbus").c_str(), r.rate,
                          bench::Goal::AtLeast, 0.5);
    }
    for (pid_t pid : {ours, peer})
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    return rc;
}
