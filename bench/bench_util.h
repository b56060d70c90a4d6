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
#include <linux/bpf.h>
#include <sched.h>
#include <string>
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

// Runs of a measurement: how many (at least five, so that a median means something, or `least`),
// taken from the PLC_BENCH_RUNS setting when it names more.
inline int Runs(int least = 5)
{
    const char* v = std::getenv("PLC_BENCH_RUNS");
    const int n = v ? std::atoi(v) : 0;
    return std::max({n, least, 5});
}

// Runs of a figure whose median lay within a few per cent of its goal on a quiet machine: with
// five, two quiet runs of bench/run_all gave it different verdicts.
constexpr int kCloseRuns = 11;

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

// System calls the calling thread makes, counted by the kernel at their entry: a BPF program on
// the raw tracepoint sys_enter adds up those of this thread (root and a kernel with BPF; no
// tracing file system, nothing mounted). The count is of what the thread itself does between
// Start and Stop, whatever calls it (the C library, the board layer, a plug-in).
class SyscallCounter {
public:
    SyscallCounter()
    {
        bpf_attr map {};
        map.map_type = BPF_MAP_TYPE_ARRAY;
        map.key_size = sizeof(uint32_t);
        map.value_size = sizeof(uint64_t);
        map.max_entries = 1;
        map_ = Bpf(BPF_MAP_CREATE, map, "the counter's map");
        if (map_ < 0)
            return;
        const int32_t tid = static_cast<int32_t>(syscall(SYS_gettid));
        const bpf_insn program[] = {
            Insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_current_pid_tgid),
            Insn(BPF_ALU | BPF_MOV | BPF_X, 0, 0, 0, 0),  // w0 = w0: the thread
            Insn(BPF_JMP | BPF_JNE | BPF_K, 0, 0, 9, tid),  // another thread: out
            Insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 0),   // key 0 on the stack
            Insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
            Insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
            Insn(BPF_LD | BPF_IMM | BPF_DW, 1, BPF_PSEUDO_MAP_FD, 0, map_),
            Insn(0, 0, 0, 0, 0),
            Insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
            Insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2, 0),    // no value: out
            Insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 1),
            Insn(BPF_STX | BPF_ATOMIC | BPF_DW, 0, 1, 0, BPF_ADD),  // *r0 += 1, atomically
            Insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),  // out: return 0
            Insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
        };
        static char license[] = "GPL";
        static char log[4096];
        bpf_attr load {};
        load.prog_type = BPF_PROG_TYPE_RAW_TRACEPOINT;
        load.insn_cnt = sizeof program / sizeof program[0];
        load.insns = reinterpret_cast<uintptr_t>(program);
        load.license = reinterpret_cast<uintptr_t>(license);
        load.log_level = 1;
        load.log_size = sizeof log;
        load.log_buf = reinterpret_cast<uintptr_t>(log);
        log[0] = 0;
        prog_ = Bpf(BPF_PROG_LOAD, load, "loading the counting program");
        if (prog_ < 0) {
            why_ += log[0] ? std::string(": ") + log : "";
            return;
        }
        bpf_attr open {};
        static char tracepoint[] = "sys_enter";
        open.raw_tracepoint.name = reinterpret_cast<uintptr_t>(tracepoint);
        open.raw_tracepoint.prog_fd = static_cast<uint32_t>(prog_);
        link_ = Bpf(BPF_RAW_TRACEPOINT_OPEN, open, "the tracepoint sys_enter");
    }
    ~SyscallCounter()
    {
        for (int fd : {link_, prog_, map_})
            if (fd >= 0)
                close(fd);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    bool Ready() const { return link_ >= 0; }
    const std::string& Why() const { return why_; }
    // The call that sets the count to 0 is counted at its entry, before the count is set.
    void Start() { Value(BPF_MAP_UPDATE_ELEM, 0); }
    // The calls since Start, less the one that reads the count.
    uint64_t Stop()
    {
        const uint64_t n = Value(BPF_MAP_LOOKUP_ELEM, 0);
        return n > 0 ? n - 1 : 0;
    }

private:
    static bpf_insn Insn(int code, int dst, int src, int16_t off, int32_t imm)
    {
        bpf_insn i {};
        i.code = static_cast<uint8_t>(code);
        i.dst_reg = static_cast<uint8_t>(dst) & 0xF;
        i.src_reg = static_cast<uint8_t>(src) & 0xF;
        i.off = off;
        i.imm = imm;
        return i;
    }
    int Bpf(int command, bpf_attr& attr, const char* what)
    {
        const int fd = static_cast<int>(syscall(SYS_bpf, command, &attr, sizeof attr));
        if (fd < 0 && why_.empty())
            why_ = std::string(what) + ": " + std::strerror(errno) + " (run as root)";
        return fd;
    }
    // Reads the count (lookup) or sets it (update).
    uint64_t Value(int command, uint64_t value)
    {
        uint32_t key = 0;
        bpf_attr a {};
        a.map_fd = static_cast<uint32_t>(map_);
        a.key = reinterpret_cast<uintptr_t>(&key);
        a.value = reinterpret_cast<uintptr_t>(&value);
        if (syscall(SYS_bpf, command, &a, sizeof a) != 0)
            return 0;
        return value;
    }

    int map_ = -1, prog_ = -1, link_ = -1;
    std::string why_;
};

inline void RemoveRoot(const std::string& root)
{
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

}  // namespace bench
