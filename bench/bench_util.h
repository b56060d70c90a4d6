// Shared by the benchmarks: the firmware started in a scratch board root of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sched.h>
#include <string>

#include "core/main.h"
#include "core/plc.h"

namespace bench {

inline bool OwnNamespaceWithVeths();

// Makes a scratch board root below /tmp, points the firmware at it, lets prepare (when given)
// put files there, starts the firmware (no watchdog) and puts it in run mode. The firmware sets
// up eth0/eth1 as on the board, so it runs only in a network namespace of its own, never on
// the machine's interfaces. Returns the root for the caller to remove, empty when no root or
// namespace could be made (nothing started then).
inline std::string StartInScratchRoot(void (*prepare)(const std::string& root) = nullptr)
{
    if (!OwnNamespaceWithVeths())
        return {};
    char tmpl[] = "/tmp/plc-bench-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root)
        return {};
    setenv("PLC_ROOT", root, 1);
    unsetenv("PLC_BOARD");
    if (prepare)
        prepare(root);

    char arg0[] = "plc", arg1[] = "bench", arg2[] = "nowatchdog";
    char* args[] = {arg0, arg1, arg2, nullptr};
    PlcStartup(3, args);
    SetPlcMode(MODE_RUN);
    return root;
}

// Main-loop passes run back to back for about `seconds`, in batches of 256 between clock reads.
struct Passes {
    uint64_t count = 0;
    double seconds = 0;
    double PerSecond() const { return count / seconds; }
};

inline Passes RunPasses(double seconds)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    Passes p;
    while (clock::now() < end) {
        for (int i = 0; i < 256; ++i)
            MainLoopPass();
        p.count += 256;
    }
    p.seconds = std::chrono::duration<double>(clock::now() - start).count();
    return p;
}

// Moves the benchmark into a network namespace of its own (root) whose eth0, eth1, mlan0 and
// uap0 are veth pairs with their other ends (peth0, ...) up beside them; false, said on
// standard error, when that cannot be done. Done once per process.
inline bool OwnNamespaceWithVeths()
{
    static bool made = false;
    if (made)
        return true;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (run as root)");
        return false;
    }
    if (std::system("ip link set lo up && for i in eth0 eth1 mlan0 uap0; do ip link add $i type veth peer name p$i && "
                    "ip link set p$i up || exit 1; done") != 0) {
        std::fprintf(stderr, "cannot create the veth interfaces\n");
        return false;
    }
    made = true;
    return true;
}

// The main loop's step of that name, for a benchmark to leave out and put back; null (said on
// standard error) when there is none.
inline LoopStep* LoopStepNamed(const char* name)
{
    for (auto& step : The_Loop_Steps)
        if (std::strcmp(step.name, name) == 0)
            return &step;
    std::fprintf(stderr, "no %s step in the main loop\n", name);
    return nullptr;
}

inline void RemoveRoot(const std::string& root)
{
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace bench
