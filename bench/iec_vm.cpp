// Bytecode instructions per second of the IEC virtual machine on two compiled applications (built
// by tools/ieccode.py): a tight arithmetic loop and a program of block calls, each against the
// same logic written in C++ in the same run. Then block calls per second of two standard blocks,
// the on-delay timer TON and the PID loop, in the machine against the same handlers called from
// C++ with the same argument words. Every figure is the median of the runs, with their spread
// (lowest and highest). Times are this thread's processor time, so the machine's other work
// weighs on neither side.
// Usage: bench_iec_vm [runs]   (at least 5, or PLC_BENCH_RUNS; the block library is installed in a
// scratch board root)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "iec_app.h"
#include "board/board.h"
#include "iec/vm/t5vmcode.h"
#include "iec/vm/t5vmdb.h"
#include "iec/vm/t5vmfbl.h"

namespace {

constexpr uint64_t LOOPS = 1000000;  // passes of a LOOP .. ENDLOOP body per cycle

using Clock = double;
Clock Now() { return bench::ThreadSeconds(); }
double Seconds(Clock t0) { return Now() - t0; }

struct Stats {
    double median, low, high;
};

Stats Summarise(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// A bench application with its cycles.
class Application : public bench::IecApplication {
public:
    using IecApplication::IecApplication;
    // One cycle: the program's whole loop. Seconds it took.
    double Cycle()
    {
        const Clock t0 = Now();
        T5VM_Cycle(db(), ++tick_);
        return Seconds(t0);
    }

private:
    uint32_t tick_ = 1000;
};

// The arithmetic body in C++, on variables in memory as the machine keeps them.
struct ArithVars {
    int32_t a = 1, b = 3, c = 0, d = 0, e = 0, k = 7;
    float x = 0.5f, y = 0.25f;
    uint8_t f = 0;
};

double NativeArith(ArithVars& v)
{
    const Clock t0 = Now();
    for (uint64_t i = 0; i < LOOPS; ++i) {
        v.a = static_cast<int32_t>(static_cast<uint32_t>(v.a) + static_cast<uint32_t>(v.b));
        v.c = static_cast<int32_t>(static_cast<uint32_t>(v.a) * static_cast<uint32_t>(v.k));
        v.d = static_cast<int32_t>(static_cast<uint32_t>(v.c) - static_cast<uint32_t>(v.b));
        v.e = v.k ? v.d / v.k : 0x7FFFFFFF;
        v.x = v.x + v.y;
        v.y = v.y * v.x;
        v.f = v.a > v.d;
        asm volatile("" : : "r"(&v) : "memory");
    }
    return Seconds(t0);
}

// The block calls in C++: the same handler called through its address with the same words.
double NativeBlocks(T5VmDb* db, T5BlockHandler h, std::vector<int32_t>& counts, const std::vector<uint16_t>& args)
{
    const Clock t0 = Now();
    for (uint64_t i = 0; i < LOOPS; ++i)
        for (size_t k = 0; k < counts.size(); ++k)
            h(T5FBCMD_EXECUTE, db, nullptr, &counts[k], &args[2 * k]);
    return Seconds(t0);
}

// One block call of the first program, found in its code: the instance and its argument words.
struct BlockCall {
    uint32_t instance;
    const uint16_t* args;
};

// The block calls (opcode 287) of program 1, in order; the loop's opcodes around them skipped.
std::vector<BlockCall> BlockCalls(const T5Code* code)
{
    constexpr uint16_t LOOP = 564, CALLFB = 287;
    std::vector<BlockCall> calls;
    const uint32_t table = T5VMCode_U32(code, 4ull * T5CODE_PRGTABLE);
    uint64_t at = T5VMCode_U32(code, table);
    if (T5VMCode_U16(code, at) == LOOP)
        at += 2;
    while (T5VMCode_U16(code, at) == CALLFB) {
        const uint16_t n = T5VMCode_U16(code, at + 4);
        calls.push_back({T5VMCode_U16(code, at + 2), reinterpret_cast<const uint16_t*>(code->data + at + 6)});
        at += 6 + 2ull * n;
    }
    return calls;
}

// The calls of one application made from C++: each instance's handler through its address with
// the instance's data and the same argument words, `passes` times over, the cycle stamp moved
// one millisecond on before each pass when `tick` is set.
double NativeCalls(T5VmDb* db, const std::vector<BlockCall>& calls, uint64_t passes, bool tick)
{
    const T5FbInstance* fbi = T5_Seg<T5FbInstance>(db, T5SEG_FBINSTANCES);
    std::vector<std::pair<T5BlockHandler, void*>> target;
    for (const BlockCall& c : calls)
        target.emplace_back(T5VMFbl_Handler(fbi[c.instance].handler), T5_DbPtr(db, fbi[c.instance].instData));
    T5VmStatus* st = T5_Status(db);
    const Clock t0 = Now();
    for (uint64_t i = 0; i < passes; ++i) {
        if (tick)
            st->stamp = st->stamp % (T5_MS_PER_DAY - 1) + 1;
        for (size_t k = 0; k < calls.size(); ++k)
            target[k].first(T5FBCMD_EXECUTE, db, nullptr, target[k].second, calls[k].args);
    }
    return Seconds(t0);
}

// Block calls per second in the machine and the machine's time over the native time, with the
// line bench/run_all gathers.
void ReportCalls(const char* name, uint64_t calls, const std::vector<double>& vm, const std::vector<double>& native)
{
    std::vector<double> cps, ratio;
    for (size_t i = 0; i < vm.size(); ++i) {
        cps.push_back(calls / vm[i]);
        ratio.push_back(vm[i] / native[i]);
    }
    const Stats s = Summarise(cps), r = Summarise(ratio), n = Summarise(native);
    std::printf("%-10s %6.2f M calls/s (%.2f-%.2f) in the VM, %6.2f M calls/s native   VM/native %5.2f (%.2f-%.2f)\n",
                name, s.median / 1e6, s.low / 1e6, s.high / 1e6, calls / n.median / 1e6, r.median, r.low, r.high);
    // The machine's dispatch of a block call should cost no more than a few calls of the block.
    std::printf("RESULT\t%s calls, VM/native\t%.3f\t%.3f\t%.3f\t%zu\t<= 4\t%s\n", name, r.median, r.low, r.high,
                vm.size(), r.median <= 4 ? "holds" : "does not hold");
}

void Report(const char* name, uint64_t instructions, const std::vector<double>& vm, const std::vector<double>& native)
{
    std::vector<double> ips, ratio;
    for (size_t i = 0; i < vm.size(); ++i) {
        ips.push_back(instructions / vm[i]);
        ratio.push_back(vm[i] / native[i]);
    }
    const Stats s = Summarise(ips), r = Summarise(ratio);
    std::printf("%-10s %6.1f M instructions/s (%.1f-%.1f)   %5.2f ns/instruction   VM/native %5.2f (%.2f-%.2f)\n",
                name, s.median / 1e6, s.low / 1e6, s.high / 1e6, 1e9 / s.median, r.median, r.low, r.high);
    const std::string figure = std::string("IEC VM ") + name + ": VM against the same logic in C++";
    bench::Result(figure.c_str(), bench::Summarize(ratio), bench::Goal::AtMost, 3.0);
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = std::max(bench::Runs(), argc > 1 ? std::atoi(argv[1]) : 7);
    char tmpl[] = "/tmp/plc-bench-XXXXXX";
    const char* root = mkdtemp(tmpl);
    if (!root)
        return 1;
    setenv("PLC_ROOT", root, 1);
    unsetenv("PLC_BOARD");
    const std::string lib = Board_Path(T5BLOCKS_LIBRARY);
    std::filesystem::create_directories(std::filesystem::path(lib).parent_path());
    std::filesystem::copy_file(BENCH_BLOCKS_LIBRARY, lib);
    void* links = T5VM_OpenDynaLinks();
    int rc = 0;
    {
        Application arith(BENCH_ARITH_CODE), blocks(BENCH_BLOCKS_CODE);
        if (!links || !arith.ok() || !blocks.ok()) {
            std::fprintf(stderr, "bench_iec_vm: the applications or the block library did not load\n");
            rc = 1;
        } else {
            std::printf("IEC VM, %d runs of one cycle each (a loop of %llu passes); median (lowest-highest)\n", runs,
                        static_cast<unsigned long long>(LOOPS));
            ArithVars v;
            std::vector<double> vm, native;
            for (int i = 0; i < runs; ++i) {
                vm.push_back(arith.Cycle());
                native.push_back(NativeArith(v));
            }
            // LOOP, then per pass 7 instructions and ENDLOOP, then END.
            Report("arithmetic", LOOPS * 8 + 2, vm, native);

            const auto h = reinterpret_cast<T5BlockHandler>(dlsym(links, "BCOUNT"));
            std::vector<int32_t> counts(10);
            std::vector<uint16_t> args;
            for (uint16_t k = 0; k < 10; ++k)
                args.insert(args.end(), {1, static_cast<uint16_t>(k + 1)});
            vm.clear();
            native.clear();
            for (int i = 0; i < runs; ++i) {
                vm.push_back(blocks.Cycle());
                native.push_back(NativeBlocks(blocks.db(), h, counts, args));
            }
            // LOOP, then per pass 10 block calls and ENDLOOP, then END.
            Report("blocks", LOOPS * 11 + 2, vm, native);

            // TON: a million passes of ten calls in one cycle; PID: a hundred loops that each
            // compute once per cycle, over PID_CYCLES cycles a millisecond apart.
            constexpr uint64_t PID_CYCLES = 20000;
            Application ton(BENCH_TON_CODE), pid(BENCH_PID_CODE);
            const std::vector<BlockCall> tonCalls = BlockCalls(ton.code()), pidCalls = BlockCalls(pid.code());
            if (!ton.ok() || !pid.ok() || tonCalls.size() != 10 || pidCalls.size() != 100) {
                std::fprintf(stderr, "bench_iec_vm: the TON and PID applications did not load\n");
                rc = 1;
            } else {
                vm.clear();
                native.clear();
                for (int i = 0; i < runs; ++i) {
                    vm.push_back(ton.Cycle());
                    native.push_back(NativeCalls(ton.db(), tonCalls, LOOPS, false));
                }
                ReportCalls("TON", LOOPS * tonCalls.size(), vm, native);
                vm.clear();
                native.clear();
                for (int i = 0; i < runs; ++i) {
                    double t = 0;
                    for (uint64_t c = 0; c < PID_CYCLES; ++c)
                        t += pid.Cycle();
                    vm.push_back(t);
                    native.push_back(NativeCalls(pid.db(), pidCalls, PID_CYCLES, true));
                }
                ReportCalls("PID", PID_CYCLES * pidCalls.size(), vm, native);
                if (ton.Stopped() || pid.Stopped())
                    rc = 1;
            }
            if (arith.Stopped() || blocks.Stopped()) {
                std::fprintf(stderr, "bench_iec_vm: an application stopped with a fault\n");
                rc = 1;
            }
        }
    }
    T5VM_CloseDynaLinks(links);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return rc;
}
