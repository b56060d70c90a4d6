// Standard-function calls per second of the IEC virtual machine on a mix of mathematics, string
// and bit functions (bench/iec_stf.iec, built by tools/ieccode.py), against the same operations
// written in C++ on variables in memory, measured in the same run. Every figure is the median of
// the runs, with their spread (lowest and highest). Then the two longest single calls, each in a
// cycle of its own (bench/iec_long.iec): MBSHIFT of 64 KB by 255 bits and ARSORT of 10,000
// DINTs in a fresh order each time, against one 10 ms cycle.
// Usage: bench_iec_stf [runs]   (at least 5)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench_util.h"
#include "iec_app.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t LOOPS = 1000000;  // passes of the LOOP .. ENDLOOP body per cycle
constexpr uint64_t CALLS = 12;       // standard-function calls per pass

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Stats {
    double median, low, high;
};

Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// A STRING as the machine keeps it: maximum, length, characters and a NUL.
struct Str {
    uint8_t max, len;
    char text[41];
};

void Set(Str& d, const char* p, size_t n)
{
    n = std::min<size_t>(n, d.max);
    std::memmove(d.text, p, n);
    d.len = static_cast<uint8_t>(n);
    d.text[n] = 0;
}

struct Vars {
    float x = 2.0f, r1 = 0, r2 = 0, r3 = 0;
    int32_t three = 3, seven = 7, two = 2, a = 123456, m = 0, f = 0, ro = 0, sh = 0, bcd = 0;
    Str s{40, 0, {}}, p{10, 0, {}}, mid{40, 0, {}}, left{40, 0, {}}, ins{40, 0, {}};
    uint16_t w = 4660, sw = 0;
};

// The same twelve operations, with the same edge rules where they cost something (clipped
// positions, the room left for an insertion).
double Native(Vars& v)
{
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < LOOPS; ++i) {
        v.r1 = v.x <= 0 ? 0.0f : static_cast<float>(std::sqrt(static_cast<double>(v.x)));
        v.r2 = std::sin(v.x);
        double w = 1;
        for (int32_t k = 0; k < v.three; ++k)
            w *= v.x;
        v.r3 = static_cast<float>(w);
        v.m = v.seven <= 0 ? -1 : v.a % v.seven;
        const uint32_t pos = std::min<uint32_t>(static_cast<uint32_t>(v.seven - 1), v.s.len);
        Set(v.mid, v.s.text + pos, std::min<uint32_t>(static_cast<uint32_t>(v.three), v.s.len - pos));
        const void* hit = memmem(v.s.text, v.s.len, v.p.text, v.p.len);
        v.f = hit ? static_cast<int32_t>(static_cast<const char*>(hit) - v.s.text) + 1 : 0;
        Set(v.left, v.s.text, std::min<uint32_t>(static_cast<uint32_t>(v.seven), v.s.len));
        char work[96];
        const uint32_t at = std::min<uint32_t>(static_cast<uint32_t>(v.two - 1), v.p.len);
        const uint32_t room = std::min<uint32_t>(v.p.len, v.p.max - v.p.len);
        std::memcpy(work, v.p.text, at);
        std::memcpy(work + at, v.p.text, room);
        std::memcpy(work + at + room, v.p.text + at, v.p.len - at);
        Set(v.ins, work, v.p.len + room);
        const auto u = static_cast<uint32_t>(v.a);
        v.ro = static_cast<int32_t>(u << 3 | u >> 29);
        v.sh = v.a >> 2;
        uint32_t b = 0, n = u;
        for (unsigned k = 0; n && k < 32; k += 4, n /= 10)
            b |= (n % 10) << k;
        v.bcd = static_cast<int32_t>(b);
        v.sw = static_cast<uint16_t>(v.w << 8 | v.w >> 8);
        asm volatile("" : : "r"(&v) : "memory");
    }
    return Seconds(t0);
}

constexpr double CYCLE_MS = 10;
constexpr uint32_t SORTED = 10000;

// The cycle times of the shift and of the sort, in milliseconds; false when the application
// did not run.
bool LongCalls(int runs)
{
    bench::IecApplication app(BENCH_LONG_CODE);
    if (!app.ok()) {
        std::fprintf(stderr, "bench_iec_stf: the long-call application did not load\n");
        return false;
    }
    uint8_t* flags = T5_Seg(app.db(), T5SEG_DATA8);
    auto* numbers = reinterpret_cast<int32_t*>(T5_Seg(app.db(), T5SEG_DATA32)) + 1;
    std::vector<double> shift, sort;
    uint32_t tick = 1000, seed = 1;
    bool ordered = true;
    for (int i = 0; i < runs; ++i) {
        flags[1] = 0;
        auto t0 = Clock::now();
        T5VM_Cycle(app.db(), ++tick);
        shift.push_back(Seconds(t0) * 1e3);
        for (uint32_t k = 0; k < SORTED; ++k)
            numbers[k] = static_cast<int32_t>(seed = seed * 1664525u + 1013904223u);
        flags[1] = 1;
        t0 = Clock::now();
        T5VM_Cycle(app.db(), ++tick);
        sort.push_back(Seconds(t0) * 1e3);
        ordered = ordered && std::is_sorted(numbers, numbers + SORTED);
    }
    if (app.Stopped() || !ordered) {
        std::fprintf(stderr, "bench_iec_stf: the long-call application stopped or did not sort\n");
        return false;
    }
    const bench::Spread s = bench::Summarize(shift), o = bench::Summarize(sort);
    std::printf("one cycle: MBSHIFT of 65,536 bytes by 255 bits %.3f ms (%.3f-%.3f); ARSORT of 10,000 DINTs %.3f ms "
                "(%.3f-%.3f); median (lowest-highest)\n",
                s.median, s.low, s.high, o.median, o.low, o.high);
    const bool a = bench::Result("MBSHIFT 64 KB cycle, ms", s, bench::Goal::AtMost, CYCLE_MS);
    const bool b = bench::Result("ARSORT 10,000 DINTs cycle, ms", o, bench::Goal::AtMost, CYCLE_MS);
    return a && b;
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = std::max(5, argc > 1 ? std::atoi(argv[1]) : 7);
    std::ifstream file(BENCH_STF_CODE, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    T5Code code{bytes.data(), static_cast<uint32_t>(bytes.size())};
    T5DbTable dir[T5SEG_COUNT];
    if (bytes.empty() || T5VM_GetDBSize(&code, dir)) {
        std::fprintf(stderr, "bench_iec_stf: the application did not load\n");
        return 1;
    }
    std::vector<uint64_t> mem((T5VM_GetTotalDBSize(dir) + 7) / 8, 0);
    auto* db = reinterpret_cast<T5VmDb*>(mem.data());
    std::memcpy(db->table, dir, sizeof dir);
    T5VM_BuildDBMainLinks(db);
    if (T5VM_Build(&code, db)) {
        std::fprintf(stderr, "bench_iec_stf: the application did not build\n");
        return 1;
    }
    Vars v;
    Set(v.s, "the quick brown fox jumps over the dog", 38);
    Set(v.p, "fox", 3);
    std::vector<double> vm, native, cps, ratio;
    uint32_t tick = 1000;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        T5VM_Cycle(db, ++tick);
        vm.push_back(Seconds(t0));
        native.push_back(Native(v));
    }
    int rc = 0;
    if (T5_Status(db)->flags & T5FLAG_ERR) {
        std::fprintf(stderr, "bench_iec_stf: the application stopped with a fault\n");
        rc = 1;
    }
    T5VM_ShutDown(db, nullptr);
    for (int i = 0; i < runs; ++i) {
        cps.push_back(LOOPS * CALLS / vm[i]);
        ratio.push_back(vm[i] / native[i]);
    }
    const Stats c = Summarise(cps), r = Summarise(ratio);
    std::printf("IEC standard functions, %d runs of one cycle each (%llu passes of %llu calls: 4 mathematics, "
                "4 string, 4 bit); median (lowest-highest)\n",
                runs, static_cast<unsigned long long>(LOOPS), static_cast<unsigned long long>(CALLS));
    std::printf("mix        %6.2f M calls/s (%.2f-%.2f)   %6.1f ns/call   VM/native %5.2f (%.2f-%.2f)\n", c.median / 1e6,
                c.low / 1e6, c.high / 1e6, 1e9 / c.median, r.median, r.low, r.high);
    if (!LongCalls(runs))
        rc = 1;
    return rc;
}
