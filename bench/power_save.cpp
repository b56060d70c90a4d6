// Time of the power-fail save (the register file, the battery-backed block and the marker of an
// orderly save, each replaced whole, synced as one step) against one plain write + fsync of the
// same number of bytes to the same medium in the same run: the medium's own limit. The two
// alternate, so that a pair sees the same medium; a run's ratio is the median of its pairs', and
// the median and spread of the runs are printed. Before each save the marker is taken away, as
// every start takes it: a power-fail save always puts a marker in place. The first save makes the
// spares the later ones write over, as the first save after an installation does.
// Usage: bench_power_save [pairs per run] [directory]   (default 20 and /tmp; the directory
// decides the medium; PLC_BENCH_RUNS runs, at least 5)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/system.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;
    const std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string root = base + "/plc-bench-XXXXXX";
    if (!mkdtemp(root.data()))
        return 1;
    setenv("PLC_ROOT", root.c_str(), 1);
    unsetenv("PLC_BOARD");

    GPIOInit();
    LoadProgram();
    AutoLoadRegisters();  // creates the register and battery-backed files
    for (uint32_t i = 0; i < PLC_REG_SIZE; ++i)
        plc_reg[i] = static_cast<uint8_t>(i * 7);

    const size_t bytes = 8 + PLC_REG_SIZE + PLC_BBRAM_SIZE + 17;
    const std::vector<uint8_t> raw(bytes, 0x5A);
    const std::string raw_path = root + "/raw.bin";

    std::printf("power-fail save: %zu bytes in 3 files; medium of %s; %d pairs per run\n", bytes, base.c_str(),
                pairs);
    std::printf("%-5s %14s %18s %8s\n", "run", "save (ms)", "write+fsync (ms)", "ratio");
    std::vector<double> ratios;
    for (int run = 0; run < bench::Runs(); ++run) {
        std::vector<double> ratio, save, plain;
        for (int i = 0; i < pairs; ++i) {
            TakeSavedMarker();  // as the start before it
            const auto t0 = Clock::now();
            if (!AutoSaveRegistersMarked()) {
                std::fprintf(stderr, "the save failed\n");
                return 1;
            }
            const auto t1 = Clock::now();
            const int fd = open(raw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || write(fd, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()) || fsync(fd) != 0)
                return 1;
            close(fd);
            const auto t2 = Clock::now();
            save.push_back(Seconds(t0, t1));
            plain.push_back(Seconds(t1, t2));
            ratio.push_back(Seconds(t0, t1) / Seconds(t1, t2));
        }
        const double r = bench::Summarize(ratio).median;
        ratios.push_back(r);
        std::printf("%-5d %14.3f %18.3f %8.2f\n", run + 1, 1000 * bench::Summarize(save).median,
                    1000 * bench::Summarize(plain).median, r);
    }
    bench::Result("Power-fail save against one write + fsync of its bytes", bench::Summarize(ratios),
                  bench::Goal::AtMost, 1.5);
    bench::RemoveRoot(root);
    return 0;
}
