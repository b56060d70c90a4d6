// Scan time of a ladder program of about 10,000 instruction words mixing contacts, coils, moves,
// adds and compares, against the same logic written directly in C++ over the same register
// image: the interpreter's cost per instruction. Both are timed in alternating batches of scans
// on this thread's processor time, so the machine's other work weighs on neither; each run
// gives one ratio (the median of its batch pairs'), and the median and spread of the runs are
// printed.
// Usage: bench_ladder_scan [seconds per run]   (default 1; PLC_BENCH_RUNS runs, at least 5)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "ladder/logic.h"

namespace {

constexpr uint32_t kR = 0x8000, kM = 0x3800, kS7 = 0x606;
constexpr uint16_t OP_END = 9, OP_OUT = 38, OP_LD = 80, OP_LDK = 81, OP_ST = 82, OP_MOV = 90,
                   OP_ADDI = 120, OP_GTI = 163;

uint32_t RRef(uint32_t n) { return kR + (n - 1) * 16; }
uint32_t MRef(uint32_t n) { return kM + n - 1; }

struct Program {
    std::vector<uint16_t> w;
    void Op(uint16_t op) { w.push_back(op); }
    void Ref(uint32_t ref)
    {
        w.push_back(static_cast<uint16_t>(ref));
        w.push_back(static_cast<uint16_t>(ref >> 16));
    }
};

// One block of 28 words, on registers of its own.
void Block(Program& p, uint32_t i)
{
    uint32_t r = 4 * i + 1, m = 4 * i + 1;
    p.Op(OP_LD), p.Ref(RRef(r)), p.Op(OP_LDK), p.w.push_back(1), p.Op(OP_ADDI), p.Op(OP_ST), p.Ref(RRef(r));
    p.w.push_back(static_cast<uint16_t>(MRef(m))), p.Op(OP_OUT), p.Ref(MRef(m + 1));
    p.Op(OP_MOV), p.Ref(RRef(r + 1)), p.Ref(RRef(r));  // destination first
    p.w.push_back(static_cast<uint16_t>(kS7)), p.Op(OP_LD), p.Ref(RRef(r)), p.Op(OP_LDK), p.w.push_back(100),
        p.Op(OP_GTI), p.Op(OP_OUT), p.Ref(MRef(m + 2));
}

uint16_t Word(uint32_t ref) { return Reg_Word((ref - 0x400) / 16); }
void SetWord(uint32_t ref, uint16_t v) { Reg_SetWord((ref - 0x400) / 16, v); }
bool Bit(uint32_t ref) { return plc_reg[(ref - 0x400) / 8] & on_mask[(ref - 0x400) % 8]; }
void SetBit(uint32_t ref, bool v)
{
    uint8_t& b = plc_reg[(ref - 0x400) / 8];
    b = v ? (b | on_mask[(ref - 0x400) % 8]) : (b & off_mask[(ref - 0x400) % 8]);
}

// The same logic by hand.
void NativeScan(uint32_t blocks)
{
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t r = 4 * i + 1, m = 4 * i + 1;
        SetWord(RRef(r), static_cast<uint16_t>(Word(RRef(r)) + 1));
        SetBit(MRef(m + 1), Bit(MRef(m)));
        SetWord(RRef(r + 1), Word(RRef(r)));
        SetBit(MRef(m + 2), Bit(kS7) && static_cast<int16_t>(Word(RRef(r))) > 100);
    }
}

constexpr int kBatch = 50;  // scans between clock reads

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    Program p;
    uint32_t blocks = 0;
    while (p.w.size() < 10000)
        Block(p, blocks++);
    p.Op(OP_END);
    std::vector<uint8_t> image(2 * p.w.size());
    for (size_t i = 0; i < p.w.size(); ++i)
        PutLe16(image.data() + 2 * i, p.w[i]);
    const uint32_t size = static_cast<uint32_t>(image.size());

    S_Put(7, true);
    S_Put(1, true);
    if (LogicUpdate(image.data(), size) != -1) {
        std::printf("the benchmark program stopped\n");
        return 1;
    }
    // Both run from the same image, and must end with the same registers.
    const std::vector<uint8_t> start(plc_reg, plc_reg + PLC_REG_SIZE);
    for (int s = 0; s < kBatch; ++s)
        LogicUpdate(image.data(), size);
    const std::vector<uint8_t> by_ladder(plc_reg, plc_reg + PLC_REG_SIZE);
    std::copy(start.begin(), start.end(), plc_reg);
    for (int s = 0; s < kBatch; ++s)
        NativeScan(blocks);
    for (uint32_t off : {3968u, 1664u})  // R and M regions
        if (!std::equal(plc_reg + off, plc_reg + off + 1024, by_ladder.begin() + off)) {
            auto at = std::mismatch(plc_reg + off, plc_reg + off + 1024, by_ladder.begin() + off);
            std::printf("the interpreted and native results differ at byte %ld: %u vs %u\n",
                        static_cast<long>(at.first - plc_reg), *at.first, *at.second);
            return 1;
        }

    const size_t instructions = blocks * 12 + 1;
    std::printf("ladder program: %zu words, %zu instructions, %u blocks\n", p.w.size(), instructions, blocks);
    std::printf("%-5s %16s %16s %12s %8s\n", "run", "interpreted (us)", "same in C++ (us)", "ns/instr", "ratio");
    std::vector<double> ratios;
    for (int run = 0; run < bench::Runs(); ++run) {
        // Each batch of interpreted scans is followed by a batch of native ones, so a pair sees
        // the same machine; the run's ratio is the median of its pairs'.
        std::vector<double> pairs;
        double ladder = 0, native = 0;
        long scans = 0;
        while (ladder + native < seconds) {
            const double t0 = bench::ThreadSeconds();
            for (int s = 0; s < kBatch; ++s)
                LogicUpdate(image.data(), size);
            const double t1 = bench::ThreadSeconds();
            for (int s = 0; s < kBatch; ++s) {
                NativeScan(blocks);
                asm volatile("" ::: "memory");  // keep every scan's stores
            }
            const double t2 = bench::ThreadSeconds();
            ladder += t1 - t0;
            native += t2 - t1;
            pairs.push_back((t1 - t0) / (t2 - t1));
            scans += kBatch;
        }
        const double ratio = bench::Summarize(pairs).median;
        ratios.push_back(ratio);
        std::printf("%-5d %16.2f %16.2f %12.2f %8.2f\n", run + 1, 1e6 * ladder / scans, 1e6 * native / scans,
                    1e9 * ladder / scans / instructions, ratio);
    }
    bench::Result("Ladder scan: interpreted against the same logic in C++", bench::Summarize(ratios),
                  bench::Goal::AtMost, 3.0);
    return 0;
}
