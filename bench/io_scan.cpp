// Scan time with both local I/O slots fully populated (own board form B in slot 0, a four-channel
// analog output module in slot 1, every point configured) against the same controller with both
// slots empty, measured in the same run: each measurement is a fresh controller in a child
// process, populated and empty taking turns. Prints each run's time per main-loop pass, the
// median and spread (lowest to highest) of both, and the ratio of the medians.
// Usage: bench_io_scan [seconds per measurement] [runs, at least 5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/command.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "drivers/ioapi.h"

namespace {

void Populate(const std::string& root)
{
    std::filesystem::create_directories(root + "/sim");
    std::ofstream(root + "/sim/modules.conf") << "log off\nslot0 ZOBB00\nslot1 ZAO400\n";
}

void Record(uint8_t*& at, uint16_t type, uint16_t length)
{
    PutLe16(at, type);
    PutLe16(at + 2, length);
    std::fill(at + 4, at + 4 + length, 0);
    at += 4 + ((length + 3u) & ~3u);
}

// Microseconds per main-loop pass of a controller with or without the modules, in run mode.
double Measure(bool populated, double seconds)
{
    const std::string root = bench::StartInScratchRoot(populated ? Populate : nullptr);
    if (root.empty())
        return -1;
    uint8_t* at = io_config_bl.data;
    Record(at, populated ? 0xDF0E : IO_EMPTY, populated ? 0xB0 : 0);
    Record(at, populated ? 0x8F0F : IO_EMPTY, populated ? 0xB0 : 0);
    Record(at, IO_ETHERNET, 0);
    io_config_bl.size = static_cast<uint32_t>(at - io_config_bl.data);
    const int error = IoConfig(0);
    for (int i = 0; i < 1000; ++i)  // settle: I/O started, first conversions done
        MainLoopPass();
    const bench::Passes p = bench::RunPasses(seconds);
    bench::RemoveRoot(root);
    if (error || SR(5) != MODE_RUN) {
        std::fprintf(stderr, "slots %s: configuration %s, mode %u, SR4 0x%04X\n", populated ? "populated" : "empty",
                     error ? "refused" : "taken", SR(5), SR(4));
        return -1;
    }
    return 1e6 / p.PerSecond();
}

// One measurement in a child process, so every controller starts from power-up state.
double MeasureInChild(bool populated, double seconds)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(stdout);  // the child must not print what the parent printed before
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const double us = Measure(populated, seconds);
        ssize_t w = write(fds[1], &us, sizeof us);
        (void)w;
        _exit(0);
    }
    close(fds[1]);
    double us = -1;
    if (pid < 0 || read(fds[0], &us, sizeof us) != static_cast<ssize_t>(sizeof us))
        us = -1;
    close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return us;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int runs = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 5);
    std::vector<double> full, empty;
    for (int r = 0; r < runs; ++r) {
        const double f = MeasureInChild(true, seconds);
        const double e = MeasureInChild(false, seconds);
        if (f < 0 || e < 0) {
            std::fprintf(stderr, "run %d: the controller did not come up in run mode with its I/O\n", r + 1);
            return 1;
        }
        full.push_back(f);
        empty.push_back(e);
        std::printf("run %d: populated %.2f us per pass, empty %.2f us per pass\n", r + 1, f, e);
    }
    auto spread = [](const std::vector<double>& v) {
        return std::make_pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const auto [fl, fh] = spread(full);
    const auto [el, eh] = spread(empty);
    std::printf("populated: median %.2f us per pass (spread %.2f-%.2f) over %d runs\n", Median(full), fl, fh, runs);
    std::printf("empty:     median %.2f us per pass (spread %.2f-%.2f) over %d runs\n", Median(empty), el, eh, runs);
    std::printf("ratio populated/empty: %.2f\n", Median(full) / Median(empty));
    return 0;
}
