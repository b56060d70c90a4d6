// Shared by the benchmarks: the firmware started in a scratch board root of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/perf_event.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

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

// Seconds of processor time this thread has used: what a measurement costs, whatever else the
// machine runs meanwhile (a busy machine takes the processor away; that time is not the loop's).
inline double ThreadSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Main-loop passes run back to back for about `seconds` of this thread's processor time, in
// batches of 256 between clock reads.
struct Passes {
    uint64_t count = 0;
    double seconds = 0;
    double PerSecond() const { return count / seconds; }
};

inline Passes RunPasses(double seconds)
{
    const double start = ThreadSeconds();
    Passes p;
    double now = start;
    while (now - start < seconds) {
        for (int i = 0; i < 256; ++i)
            MainLoopPass();
        p.count += 256;
        now = ThreadSeconds();
    }
    p.seconds = now - start;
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

// Runs of a measurement: how many (at least five, so that a median means something), taken from
// the PLC_BENCH_RUNS setting when it names more.
inline int Runs()
{
    const char* v = std::getenv("PLC_BENCH_RUNS");
    const int n = v ? std::atoi(v) : 0;
    return n > 5 ? n : 5;
}

// Median and spread (lowest and highest) of the runs of one figure.
struct Spread {
    double median = 0, low = 0, high = 0;
    size_t runs = 0;
};

inline Spread Summarize(std::vector<double> v)
{
    Spread s;
    s.runs = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

enum class Goal { AtLeast, AtMost };

// The figure's line for bench/run_all, which gathers them into one table:
// "RESULT<TAB>figure<TAB>median<TAB>low<TAB>high<TAB>runs<TAB>goal<TAB>holds".
inline bool Result(const char* figure, const Spread& s, Goal goal, double bound)
{
    const bool holds = goal == Goal::AtLeast ? s.median >= bound : s.median <= bound;
    std::printf("RESULT\t%s\t%.3f\t%.3f\t%.3f\t%zu\t%s %g\t%s\n", figure, s.median, s.low, s.high, s.runs,
                goal == Goal::AtLeast ? ">=" : "<=", bound, holds ? "holds" : "does not hold");
    return holds;
}

// System calls the calling thread makes, counted by the kernel at their entry (its tracepoint
// raw_syscalls:sys_enter through perf_event_open: root, and the tracing file system mounted).
// The count is of what the thread itself does between Start and Stop, whatever calls it (the C
// library, the board layer, a plug-in).
class SyscallCounter {
public:
    SyscallCounter()
    {
        const char* ids[] = {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                             "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"};
        long id = -1;
        for (const char* path : ids) {
            std::ifstream f(path);
            if (f >> id)
                break;
            id = -1;
        }
        if (id < 0) {
            why_ = "no tracepoint raw_syscalls:sys_enter (tracing file system not mounted, or not root)";
            return;
        }
        perf_event_attr a {};
        a.type = PERF_TYPE_TRACEPOINT;
        a.size = sizeof a;
        a.config = static_cast<uint64_t>(id);
        a.disabled = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
        if (fd_ < 0)
            why_ = std::string("perf_event_open: ") + std::strerror(errno);
    }
    ~SyscallCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    bool Ready() const { return fd_ >= 0; }
    const std::string& Why() const { return why_; }
    void Start()
    {
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
    }
    // The calls since Start, less the one that stops the count.
    uint64_t Stop()
    {
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        uint64_t n = 0;
        if (read(fd_, &n, sizeof n) != static_cast<ssize_t>(sizeof n))
            return 0;
        return n > 0 ? n - 1 : 0;
    }

private:
    int fd_ = -1;
    std::string why_;
};

inline void RemoveRoot(const std::string& root)
{
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace bench
