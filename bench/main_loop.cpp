// Passes of the main loop per second with nothing configured, in run mode with the empty
// program, and the scan-time statistics SR6-SR8 (100-us ticks) the controller itself keeps.
// Usage: bench_main_loop [seconds]   (runs in a scratch board root below /tmp)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "core/plc_regs.h"

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;

    const bench::Passes p = bench::RunPasses(seconds);
    std::printf("main loop: %.0f passes/s (%llu passes in %.2f s), mode %u\n", p.PerSecond(),
                static_cast<unsigned long long>(p.count), p.seconds, SR(5));
    std::printf("scan time (100 us ticks): SR6 average %u, SR7 minimum %u, SR8 maximum %u\n", SR(6), SR(7), SR(8));
    bench::RemoveRoot(root);
    return 0;
}
