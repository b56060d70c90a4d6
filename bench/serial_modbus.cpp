// Serial Modbus slave on user port 1 over a pseudo-terminal pair, the firmware running its real
// main loop with a ladder program that opens the port (RTU, 115200 baud) and runs the slave:
//   - transactions per second of "read 10 holding registers" from a client on the other end;
//   - the controller's turnaround, from the last byte of a request to the first byte of its
//     answer, and its ratio to the 3.5-character frame gap at 115200 baud (303 us), the least
//     a Modbus RTU slave may wait before it answers;
//   - main-loop passes per second while the client keeps the port busy, as a ratio to the idle
//     loop measured in the same round.
// Each figure is the median of the rounds with its spread (lowest and highest).
// Usage: bench_serial_modbus [rounds] [seconds per measurement]   (default 5 rounds of 1 s; needs
// root: it runs in a network namespace of its own, so the firmware touches no interface here)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"
#include "core/util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kGapUs = 303;  // 3.5 characters of 10 bits at 115200 baud
constexpr uint8_t kStation = 17;
int g_master = -1, g_slave = -1;

// The program: port 1 opened for Modbus RTU at 115200 8N1, then the slave (station 17, command
// R100, user frame R110, status R101).
std::vector<uint8_t> Program()
{
    std::vector<uint16_t> w;
    auto ref = [&w](uint32_t r) {
        w.push_back(static_cast<uint16_t>(r));
        w.push_back(static_cast<uint16_t>(r >> 16));
    };
    auto R = [](uint32_t n) { return 0x8000 + 16 * (n - 1); };
    constexpr uint32_t kS7 = 0x606, kM1 = 0x3800, kM2 = 0x3801;
    // A short contact is its reference itself.
    w = {static_cast<uint16_t>(kS7), 132, 1, 0x0009, 0x0003, 0x0300, 38};
    ref(kM1);
    w.push_back(static_cast<uint16_t>(kM1));
    w.push_back(137);
    for (uint32_t v : {1u, static_cast<uint32_t>(kStation), 0u})
        ref(v);
    ref(R(100));
    ref(R(110));
    ref(R(101));
    w.push_back(38);
    ref(kM2);
    w.push_back(9);
    std::vector<uint8_t> image(2 * w.size());
    for (size_t i = 0; i < w.size(); ++i)
        PutLe16(image.data() + 2 * i, w[i]);
    // The feature trailer: a zero byte, the feature word (none: 32-bit references), five zeros.
    image.resize(image.size() + 10, 0);
    return image;
}

// A board kernel that measures the RTU gap itself (build 3571), as start-up reads its revision.
constexpr char kKernelRev[] = "Linux plc 2.6.35.3-3571 #1 PREEMPT armv5tejl GNU/Linux\n";
constexpr uint32_t kGapKernelBuild = 3545;

void PlaceLine(const std::string& root)
{
    mkdir((root + "/dev").c_str(), 0755);
    mkdir((root + "/dev/shm").c_str(), 0755);
    if (FILE* f = std::fopen((root + "/dev/shm/rev.txt").c_str(), "w")) {
        std::fputs(kKernelRev, f);
        std::fclose(f);
    }
    char name[128];
    if (openpty(&g_master, &g_slave, name, nullptr, nullptr) != 0)
        return;
    fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
    symlink(name, (root + "/dev/ttySP4").c_str());
}

std::vector<uint8_t> Request()
{
    std::vector<uint8_t> f = {kStation, 3, 0x02, 0x00, 0x00, 0x0A};
    const uint16_t crc = crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

// The client: requests back to back, each answer read whole (3 + 20 data + 2 CRC bytes).
struct Client {
    std::atomic<bool> run {false}, quit {false};
    std::atomic<uint64_t> transactions {0};
    std::vector<double> turnaround_us;  // read by the main thread only after a stop
    std::thread t;

    void Loop()
    {
        const std::vector<uint8_t> rq = Request();
        constexpr size_t kAnswer = 25;
        while (!quit) {
            if (!run) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (write(g_master, rq.data(), rq.size()) != static_cast<ssize_t>(rq.size()))
                continue;
            const auto sent = Clock::now();
            size_t got = 0;
            bool first = true;
            while (got < kAnswer && !quit) {
                pollfd p {g_master, POLLIN, 0};
                if (poll(&p, 1, 2000) <= 0)
                    break;
                uint8_t buf[64];
                const ssize_t n = read(g_master, buf, sizeof buf);
                if (n <= 0)
                    continue;
                if (first) {
                    turnaround_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                    first = false;
                }
                got += static_cast<size_t>(n);
            }
            if (got >= kAnswer)
                ++transactions;
        }
    }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void Report(const char* what, const std::vector<double>& v, const char* unit)
{
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-44s median %10.2f %s   spread %.2f .. %.2f\n", what, Median(v), unit, *lo, *hi);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = std::max(argc > 1 ? std::atoi(argv[1]) : 5, 5);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("bench_serial_modbus: a network namespace of its own");
        return 1;
    }
    const std::string root = bench::StartInScratchRoot(PlaceLine);
    if (root.empty() || g_master < 0) {
        std::fprintf(stderr, "bench_serial_modbus: no scratch root or pseudo-terminal\n");
        return 1;
    }
    if (KernelBuildNumber() < kGapKernelBuild) {
        std::fprintf(stderr, "bench_serial_modbus: kernel build %u measures no RTU gap\n", KernelBuildNumber());
        return 1;
    }
    SetPlcMode(MODE_IDLE);
    const std::vector<uint8_t> program = Program();
    std::memcpy(ladder_bl.data, program.data(), program.size());
    ladder_bl.size = static_cast<uint32_t>(program.size());
    nv_get_features();
    SetPlcMode(MODE_RUN);
    bench::RunPasses(0.2);
    if (!(plc_reg[(0x3800 - 0x400) / 8] & 3)) {
        std::fprintf(stderr, "bench_serial_modbus: the slave did not start (M1 M2 %02x)\n",
                     plc_reg[(0x3800 - 0x400) / 8]);
        return 1;
    }

    Client client;
    client.t = std::thread([&client] { client.Loop(); });
    std::vector<double> rate, turnaround, ratio_gap, idle, busy, ratio_loop;
    for (int r = 0; r < rounds; ++r) {
        const bench::Passes quiet = bench::RunPasses(seconds);
        client.turnaround_us.clear();
        const uint64_t before = client.transactions;
        client.run = true;
        const bench::Passes loaded = bench::RunPasses(seconds);
        client.run = false;
        bench::RunPasses(0.1);  // the last answer out before the figures are read
        const double tps = static_cast<double>(client.transactions - before) / loaded.seconds;
        const double turn = Median(client.turnaround_us);
        rate.push_back(tps);
        turnaround.push_back(turn);
        ratio_gap.push_back(turn / kGapUs);
        idle.push_back(quiet.PerSecond());
        busy.push_back(loaded.PerSecond());
        ratio_loop.push_back(loaded.PerSecond() / quiet.PerSecond());
    }
    client.quit = true;
    client.t.join();

    std::printf("serial Modbus RTU slave, user port 1, 115200 baud, read 10 holding registers (%d rounds of %.1f s)\n",
                rounds, seconds);
    Report("transactions per second", rate, "/s");
    Report("turnaround, end of request to reply", turnaround, "us");
    Report("turnaround / 3.5-character gap (303 us)", ratio_gap, "x");
    Report("main loop, idle", idle, "passes/s");
    Report("main loop, port busy", busy, "passes/s");
    Report("main loop busy / idle", ratio_loop, "x");
    bench::Result("Serial Modbus RTU turnaround against the 3.5-character gap, kernel gap detection",
                  bench::Summarize(ratio_gap), bench::Goal::AtMost, 3.0);
    close(g_master);
    close(g_slave);
    bench::RemoveRoot(root);
    return 0;
}
