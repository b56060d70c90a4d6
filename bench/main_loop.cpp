// Passes of the main loop per second with nothing configured, in run mode with the empty
// program, and the scan-time statistics SR6-SR8 (100-us ticks) the controller itself keeps.
// Usage: bench_main_loop [seconds]   (runs in a scratch board root below /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/main.h"
#include "core/plc.h"
#include "core/plc_regs.h"

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    char tmpl[] = "/tmp/plc-bench-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root)
        return 1;
    setenv("PLC_ROOT", root, 1);
    unsetenv("PLC_BOARD");

    char arg0[] = "plc", arg1[] = "bench", arg2[] = "nowatchdog";
    char* args[] = {arg0, arg1, arg2, nullptr};
    PlcStartup(3, args);
    SetPlcMode(MODE_RUN);

    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    uint64_t passes = 0;
    while (clock::now() < end) {
        for (int i = 0; i < 256; ++i)
            MainLoopPass();
        passes += 256;
    }
    double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("main loop: %.0f passes/s (%llu passes in %.2f s), mode %u\n", passes / elapsed,
                static_cast<unsigned long long>(passes), elapsed, SR(5));
    std::printf("scan time (100 us ticks): SR6 average %u, SR7 minimum %u, SR8 maximum %u\n", SR(6), SR(7), SR(8));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
