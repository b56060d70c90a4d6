// Passes of the main loop per second with nothing configured, in run mode with the empty
// program, against the same benchmark built from the reference release of the firmware (the tag
// perf2-base, or its commit where a clone lacks the tag) in the same run: both measure in turn,
// so that both see the same machine. The reference is built once below the build directory
// (BUILD_DIR/bench/reference/), with the build type of this build; when it cannot be built the
// benchmark says why and fails.
// Also printed: what each step of an idle pass costs, the system calls the main thread makes per
// idle pass (counted by the kernel; goal: at most 0.05, so that an idle controller asks the
// system tens of thousands of times a second, not once per pass), and the scan-time statistics
// SR6-SR8 (100-us ticks) the controller itself keeps.
// A run starts each program afresh and measures five times for a fifth of `seconds` of the
// measuring thread's processor time; the run's figure is their median. Its system calls are
// counted in passes of their own after those, for a fifth of `seconds` of the clock.
// Usage: bench_main_loop [seconds per run]   (default 1; PLC_BENCH_RUNS runs, at least 5; runs in
// a scratch board root below /tmp and a network namespace of its own: root)
//        bench_main_loop --passes SECONDS   (this firmware's measurement alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "net/mqtt.h"

namespace {

// The firmware the pass is measured against.
constexpr const char* kReferenceTag = "perf2-base";
constexpr const char* kReferenceCommit = "e3674c47185d737fee6cec71577d0ff3528fe1fc";
constexpr double kPassesGoal = 3.5;     // passes/s against the reference's, at least
constexpr double kSyscallsGoal = 0.05;  // system calls of an idle pass, at most

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool Run(const std::string& cmd, const std::string& log)
{
    return std::system((cmd + " >>" + Quote(log) + " 2>&1").c_str()) == 0;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The reference benchmark's program, built when missing; empty (the reason said) when it cannot be.
std::string BuildReference()
{
    const std::string source = BENCH_SOURCE_DIR, dir = std::string(BENCH_BINARY_DIR) + "/reference";
    const std::string program = dir + "/build/bench/bench_main_loop", log = dir + "/build.log";
    if (Exists(program))
        return program;
    std::printf("building the reference main loop (%s) in %s; log in %s\n", kReferenceTag, dir.c_str(), log.c_str());
    std::fflush(stdout);
    const std::string git = "git -C " + Quote(source) + " ";
    std::string commit = kReferenceTag;
    std::system(("rm -rf " + Quote(dir) + " && mkdir -p " + Quote(dir + "/src")).c_str());
    if (!Run(git + "rev-parse -q --verify " + Quote(commit + "^{commit}"), log)) {
        commit = kReferenceCommit;
        if (!Run(git + "rev-parse -q --verify " + Quote(commit + "^{commit}"), log)) {
            std::printf("REFERENCE NOT BUILT: neither the tag %s nor the commit %s is in the repository of %s\n",
                        kReferenceTag, kReferenceCommit, source.c_str());
            return {};
        }
        std::printf("no tag %s here; the reference is commit %s\n", kReferenceTag, kReferenceCommit);
    }
    const struct {
        const char* what;
        std::string cmd;
    } steps[] = {
        {"taking its sources", git + "archive --format=tar " + Quote(commit) + " | tar -x -C " + Quote(dir + "/src")},
        {"configuring", Quote(BENCH_CMAKE) + " -S " + Quote(dir + "/src") + " -B " + Quote(dir + "/build") +
                            " -G Ninja -DPLC_TESTS=OFF -DCMAKE_BUILD_TYPE=" + Quote(BENCH_BUILD_TYPE)},
        {"building", Quote(BENCH_CMAKE) + " --build " + Quote(dir + "/build") + " --target bench_main_loop -j 6"},
    };
    for (const auto& step : steps)
        if (!Run(step.cmd, log) || (step.what == steps[2].what && !Exists(program))) {
            std::printf("REFERENCE NOT BUILT: %s %s failed; see %s\n", step.what, commit.c_str(), log.c_str());
            return {};
        }
    return program;
}

// One run of a benchmark program started afresh (its own runs of `seconds`, at least five): the
// median passes/s (0 when it failed) and, where it counts them, its system calls per idle pass
// (negative where it does not).
struct ProgramRun {
    double rate = 0;
    double calls = -1;
};

ProgramRun RunProgram(const std::string& program, const char* option, double seconds)
{
    const std::string cmd = "PLC_BENCH_RUNS=5 " + Quote(program) + option + " " + std::to_string(seconds) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    char line[512];
    ProgramRun r;
    while (std::fgets(line, sizeof line, p)) {
        std::sscanf(line, "main loop: %lf passes/s", &r.rate);
        std::sscanf(line, "system calls per idle pass: %lf", &r.calls);
        if (std::strncmp(line, "SYSTEM CALLS NOT COUNTED", 24) == 0)
            std::fputs(line, stdout);
    }
    if (pclose(p) != 0)
        r.rate = 0;
    return r;
}

// System calls of the main thread per idle pass, over passes run for `seconds` of the clock (the
// clock read between batches makes none); negative, with the reason said, when they cannot be
// counted.
double SyscallsPerPass(double seconds)
{
    static bench::SyscallCounter counter;
    if (!counter.Ready()) {
        std::printf("SYSTEM CALLS NOT COUNTED: %s\n", counter.Why().c_str());
        return -1;
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    uint64_t passes = 0;
    counter.Start();
    while (Clock::now() < end) {
        for (int i = 0; i < 256; ++i)
            MainLoopPass();
        passes += 256;
    }
    const uint64_t calls = counter.Stop();
    return static_cast<double>(calls) / static_cast<double>(passes);
}

// What the reference benchmark does, and all this one did before: the firmware started, then
// passes measured in runs; the median is printed as the reference prints it. Then the system
// calls of an idle pass, counted in passes of their own.
int MeasurePasses(double seconds)
{
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;
    std::vector<double> rates;
    for (int run = 0; run < bench::Runs(); ++run)
        rates.push_back(bench::RunPasses(seconds).PerSecond());
    const bench::Spread s = bench::Summarize(rates);
    std::printf("main loop: %.0f passes/s (median of %zu runs, %.0f-%.0f), mode %u\n", s.median, s.runs, s.low,
                s.high, SR(5));
    const double calls = SyscallsPerPass(seconds);
    if (calls >= 0)
        std::printf("system calls per idle pass: %.4f\n", calls);
    bench::RemoveRoot(root);
    return 0;
}

// Nanoseconds of each step in idle passes, read around the step in the passes themselves (the
// steps depend on each other: a readiness set asked once per pass vouches for the reads after
// it), less what an empty reading costs.
void StepCosts()
{
    using Clock = std::chrono::steady_clock;
    constexpr int kPasses = 200000;
    double empty = 0;
    for (int i = 0; i < kPasses; ++i) {
        const auto a = Clock::now();
        empty += std::chrono::duration<double, std::nano>(Clock::now() - a).count();
    }
    empty /= kPasses;
    std::vector<double> ns(LOOP_STEPS + 1, 0.0);
    for (int i = 0; i < kPasses; ++i) {
        for (int k = 0; k < LOOP_STEPS; ++k) {
            const auto a = Clock::now();
            The_Loop_Steps[k].run();
            ns[k] += std::chrono::duration<double, std::nano>(Clock::now() - a).count();
        }
        const auto a = Clock::now();
        mqttStateLoop();
        ns[LOOP_STEPS] += std::chrono::duration<double, std::nano>(Clock::now() - a).count();
    }
    std::printf("cost of each step in an idle pass (ns, less %.0f ns of the clock reads around it):\n", empty);
    for (int k = 0; k <= LOOP_STEPS; ++k)
        std::printf("  %-22s %7.1f\n", k < LOOP_STEPS ? The_Loop_Steps[k].name : "mqttStateLoop",
                    std::max(0.0, ns[k] / kPasses - empty));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--passes")
        return MeasurePasses(std::atof(argv[2]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string reference = BuildReference();

    // Both programs are started afresh for each run and measured alike, one after the other.
    std::vector<double> own_rates, ref_rates, ratios, calls;
    for (int run = 0; run < bench::Runs(); ++run) {
        const ProgramRun own_run = RunProgram("/proc/" + std::to_string(getpid()) + "/exe", " --passes", seconds / 5);
        const double own = own_run.rate;
        const double ref = reference.empty() ? 0 : RunProgram(reference, "", seconds / 5).rate;
        if (own <= 0) {
            std::fprintf(stderr, "the measurement failed (run as root)\n");
            return 1;
        }
        own_rates.push_back(own);
        if (own_run.calls >= 0)
            calls.push_back(own_run.calls);
        if (ref > 0) {
            ref_rates.push_back(ref);
            ratios.push_back(own / ref);
            std::printf("run %d: %.0f passes/s, reference %.0f passes/s: %.2f\n", run + 1, own, ref, own / ref);
        } else {
            std::printf("run %d: %.0f passes/s%s\n", run + 1, own, reference.empty() ? "" : ", reference failed");
        }
    }
    const bench::Spread s = bench::Summarize(own_rates);
    std::printf("main loop: %.0f passes/s (median of %zu runs, %.0f-%.0f)\n", s.median, s.runs, s.low, s.high);

    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;
    for (int i = 0; i < 100000; ++i)
        MainLoopPass();
    StepCosts();
    const bench::Spread c = bench::Summarize(calls);
    if (!calls.empty())
        std::printf("system calls per idle pass: %.4f (median of %zu runs, %.4f-%.4f), %.0f a second\n", c.median,
                    c.runs, c.low, c.high, c.median * s.median);
    std::printf("scan time (100 us ticks): SR6 average %u, SR7 minimum %u, SR8 maximum %u, mode %u\n", SR(6), SR(7),
                SR(8), SR(5));
    bench::RemoveRoot(root);
    bool ok = true;
    if (calls.size() == own_rates.size())
        ok &= bench::Result("Main loop, mode 2, empty program: system calls per idle pass", c, bench::Goal::AtMost,
                            kSyscallsGoal);
    else
        ok = false;
    if (ratios.size() != own_rates.size()) {
        std::printf("REFERENCE NOT MEASURED: no ratio against %s\n", kReferenceTag);
        return 1;
    }
    const bench::Spread r = bench::Summarize(ref_rates);
    std::printf("reference (%s): %.0f passes/s (median of %zu runs, %.0f-%.0f)\n", kReferenceTag, r.median, r.runs,
                r.low, r.high);
    bench::Result("Main loop, mode 2, empty program: passes/s against perf2-base", bench::Summarize(ratios),
                  bench::Goal::AtLeast, kPassesGoal);
    return ok ? 0 : 1;
}
