// The controller's scan with an IEC application loaded against the same logic as a ladder
// program: main-loop passes in run mode, the scan-time statistics SR6-SR8 (100-us ticks) the
// controller keeps, and the time per pass, as median and spread (highest minus lowest) of
// several runs of each. The logic, per block k of 512: AQ(k) := AI(k) + 1, a copy c(k) := AQ(k),
// Q(k) := I(k), repeated `repeat` times per scan. The IEC application reaches AI, AQ, I and
// Q through its variable-location table, so the register exchange of every mapped variable is
// part of its scan.
// Usage: bench_iec_scan [runs] [seconds per run] [repeat]   (runs in a scratch board root)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "iec_bench.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"

namespace {

constexpr uint32_t kBlocks = 512;

// --- the IEC application, written for the code builder ---

std::string IecDescription(uint32_t repeat)
{
    std::string d = ".app SCAN\n.var INT one = 1\n";
    d += ".var INT a[" + std::to_string(kBlocks) + "]\n.var INT q[" + std::to_string(kBlocks) + "]\n";
    d += ".var INT c[" + std::to_string(kBlocks) + "]\n.var BOOL x[" + std::to_string(kBlocks) + "]\n";
    d += ".var BOOL y[" + std::to_string(kBlocks) + "]\n";
    for (uint32_t k = 0; k < kBlocks; ++k) {
        const std::string n = std::to_string(k + 1), i = "[" + std::to_string(k) + "]";
        d += ".register AI" + n + " a" + i + "\n.register AQ" + n + " q" + i + "\n";
        d += ".register I" + n + " x" + i + "\n.register Q" + n + " y" + i + "\n";
    }
    d += ".program main\n";
    for (uint32_t r = 0; r < repeat; ++r)
        for (uint32_t k = 0; k < kBlocks; ++k) {
            const std::string i = "[" + std::to_string(k) + "]";
            d += "    ADD.INT q" + i + ", a" + i + ", one\n";
            d += "    MOVE.16 c" + i + ", q" + i + "\n";
            d += "    MOVE.8 y" + i + ", x" + i + "\n";
        }
    d += "    END\n";
    return d;
}

std::vector<uint8_t> IecImage(uint32_t repeat) { return bench::IecBuild(IecDescription(repeat), "image"); }

// --- the same logic as a ladder program ---

constexpr uint16_t OP_END = 9, OP_OUT = 38, OP_LD = 80, OP_LDK = 81, OP_ST = 82, OP_MOV = 90, OP_ADDI = 120;

std::vector<uint8_t> LadderImage(uint32_t repeat)
{
    std::vector<uint16_t> w;
    auto ref = [&](uint32_t r) {
        w.push_back(static_cast<uint16_t>(r));
        w.push_back(static_cast<uint16_t>(r >> 16));
    };
    for (uint32_t r = 0; r < repeat; ++r)
        for (uint32_t k = 0; k < kBlocks; ++k) {
            const uint32_t copy = 0x8000 + 16 * k, ai = 0x4000 + 16 * k, aq = 0x6000 + 16 * k;
            w.push_back(OP_LD), ref(ai), w.push_back(OP_LDK), w.push_back(1), w.push_back(OP_ADDI);
            w.push_back(OP_ST), ref(aq);
            w.push_back(OP_MOV), ref(copy), ref(aq);  // destination first
            w.push_back(static_cast<uint16_t>(0x2000 + k)), w.push_back(OP_OUT), ref(0x2800 + k);
        }
    w.push_back(OP_END);
    w.push_back(0xFFFF);  // no editor feature word follows: 32-bit references
    std::vector<uint8_t> image(2 * w.size());
    for (size_t i = 0; i < w.size(); ++i)
        PutLe16(image.data() + 2 * i, w[i]);
    return image;
}

struct Run {
    double usPerPass;
    uint16_t sr6, sr7, sr8;
};

// Both forms leave AQ(k) = AI(k) + 1 = k + 1.
bool Checked()
{
    for (uint32_t k = 0; k < kBlocks; ++k)
        if (Reg_Word(2944 / 2 + k) != k + 1)
            return false;
    return true;
}

Run Measure(double seconds)
{
    SetPlcMode(MODE_HOLD);  // back to run from hold: the statistics start again, I/O goes on
    SetPlcMode(MODE_RUN);
    const bench::Passes p = bench::RunPasses(seconds);
    return {1e6 * p.seconds / static_cast<double>(p.count), SR(6), SR(7), SR(8)};
}

template <class F>
double Median(std::vector<Run> runs, F f)
{
    std::vector<double> v;
    for (const Run& r : runs)
        v.push_back(f(r));
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class F>
double Spread(const std::vector<Run>& runs, F f)
{
    double lo = 1e300, hi = -1e300;
    for (const Run& r : runs) {
        lo = std::min(lo, static_cast<double>(f(r)));
        hi = std::max(hi, static_cast<double>(f(r)));
    }
    return hi - lo;
}

double Report(const char* name, const std::vector<Run>& runs)
{
    auto us = [](const Run& r) { return r.usPerPass; };
    auto avg = [](const Run& r) { return static_cast<double>(r.sr6); };
    auto min = [](const Run& r) { return static_cast<double>(r.sr7); };
    auto max = [](const Run& r) { return static_cast<double>(r.sr8); };
    std::printf("%-16s pass %8.1f us (spread %.1f) | SR6 average %.1f (spread %.0f), SR7 minimum %.1f, "
                "SR8 maximum %.1f ticks of 100 us\n",
                name, Median(runs, us), Spread(runs, us), Median(runs, avg), Spread(runs, avg), Median(runs, min),
                Median(runs, max));
    return Median(runs, us);
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    const double seconds = argc > 2 ? std::atof(argv[2]) : 1.0;
    const uint32_t repeat = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 8;
    const std::vector<uint8_t> iec = IecImage(repeat), ladder = LadderImage(repeat);
    if (iec.empty()) {
        std::printf("the code builder did not build the IEC application\n");
        return 1;
    }
    const std::string root = bench::StartInScratchRoot();
    if (root.empty())
        return 1;
    for (uint32_t k = 0; k < kBlocks; ++k)
        Reg_SetWord(1920 / 2 + k, static_cast<uint16_t>(k));  // AI inputs
    std::vector<Run> byIec, byLadder;
    // Alternating runs share whatever else the machine does meanwhile.
    for (int r = 0; r < runs; ++r) {
        if (!bench::InstallProgram(iec) || !pDB) {
            std::printf("the IEC application did not start (mode %u, SR4 0x%04X)\n", SR(5), SR(4));
            return 1;
        }
        byIec.push_back(Measure(seconds));
        if (!Checked()) {
            std::printf("the IEC application computed other outputs\n");
            return 1;
        }
        if (!bench::InstallProgram(ladder)) {
            std::printf("the ladder program did not start\n");
            return 1;
        }
        byLadder.push_back(Measure(seconds));
        if (!Checked()) {
            std::printf("the ladder program computed other outputs\n");
            return 1;
        }
    }
    std::printf("%u blocks x %u per scan (%u IEC instructions, %zu ladder words), %d runs of %.1f s\n", kBlocks,
                repeat, 3 * kBlocks * repeat, ladder.size() / 2, runs, seconds);
    const double a = Report("IEC application", byIec);
    const double b = Report("ladder program", byLadder);
    std::printf("ratio IEC / ladder (time per pass): %.2f\n", a / b);
    bench::RemoveRoot(root);
    return 0;
}
