// Scan time of a ladder program of about 10,000 instruction words mixing contacts, coils, moves,
// adds and compares, against the same logic written directly in C++ over the same register
// image: the interpreter's cost per instruction.
// Usage: bench_ladder_scan [scans]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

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

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv)
{
    int scans = argc > 1 ? std::atoi(argv[1]) : 2000;
    Program p;
    uint32_t blocks = 0;
    while (p.w.size() < 10000)
        Block(p, blocks++);
    p.Op(OP_END);
    std::vector<uint8_t> image(2 * p.w.size());
    for (size_t i = 0; i < p.w.size(); ++i)
        PutLe16(image.data() + 2 * i, p.w[i]);

    S_Put(7, true);
    S_Put(1, true);
    if (LogicUpdate(image.data(), static_cast<uint32_t>(image.size())) != -1) {
        std::printf("the benchmark program stopped\n");
        return 1;
    }
    // Both run from the same image, and must end with the same registers.
    std::vector<uint8_t> start(plc_reg, plc_reg + PLC_REG_SIZE);
    auto t0 = Clock::now();
    for (int s = 0; s < scans; ++s)
        LogicUpdate(image.data(), static_cast<uint32_t>(image.size()));
    auto t1 = Clock::now();
    std::vector<uint8_t> by_ladder(plc_reg, plc_reg + PLC_REG_SIZE);
    std::copy(start.begin(), start.end(), plc_reg);
    auto t2a = Clock::now();
    for (int s = 0; s < scans; ++s) {
        NativeScan(blocks);
        asm volatile("" ::: "memory");  // keep every scan's stores
    }
    auto t2 = Clock::now();
    t1 += t2a - t1;  // the copy between the runs counts for neither
    for (uint32_t off : {3968u, 1664u})  // R and M regions
        if (!std::equal(plc_reg + off, plc_reg + off + 1024, by_ladder.begin() + off)) {
            auto at = std::mismatch(plc_reg + off, plc_reg + off + 1024, by_ladder.begin() + off);
            std::printf("the interpreted and native results differ at byte %ld: %u vs %u\n",
                        static_cast<long>(at.first - plc_reg), *at.first, *at.second);
            return 1;
        }
    double ladder = std::chrono::duration<double>(t1 - t0).count() / scans;
    double native = std::chrono::duration<double>(t2 - t1).count() / scans;
    size_t instructions = blocks * 12 + 1;
    std::printf("ladder program: %zu words, %zu instructions, %u blocks\n", p.w.size(), instructions, blocks);
    std::printf("interpreted scan: %.1f us (%.1f ns per instruction)\n", ladder * 1e6, ladder * 1e9 / instructions);
    std::printf("same logic in C++: %.1f us\n", native * 1e6);
    std::printf("ratio interpreted / native: %.1f\n", ladder / native);
    return 0;
}
