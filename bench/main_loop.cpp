// Passes of the main loop per second with nothing configured, in run mode with the empty
// program, and the scan-time statistics SR6-SR8 (100-us ticks) the controller itself keeps.
// Each run measures for about `seconds` of this thread's processor time; the median and spread of
// the runs are printed.
// Usage: bench_main_loop [seconds per run]   (default 1; PLC_BENCH_RUNS runs, at least 5; runs in
// a scratch board root below /tmp)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/plc_regs.h"

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;

    std::vector<double> rates;
    for (int run = 0; run < bench::Runs(); ++run) {
        const bench::Passes p = bench::RunPasses(seconds);
        rates.push_back(p.PerSecond());
        std::printf("run %d: %.0f passes/s (%llu passes in %.2f s of processor time)\n", run + 1, p.PerSecond(),
                    static_cast<unsigned long long>(p.count), p.seconds);
    }
    const bench::Spread s = bench::Summarize(rates);
    std::printf("main loop: %.0f passes/s (median of %zu runs, %.0f-%.0f), mode %u\n", s.median, s.runs, s.low,
                s.high, SR(5));
    std::printf("scan time (100 us ticks): SR6 average %u, SR7 minimum %u, SR8 maximum %u\n", SR(6), SR(7), SR(8));
    bench::RemoveRoot(root);
    return 0;
}
