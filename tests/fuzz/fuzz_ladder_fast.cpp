// The ladder program's pre-decoded form against the general path, on programs made of what it
// decodes: contacts, coils, loads, stores, moves, their idioms, the instructions without
// operands, skips and jumps (into the middle of anything), the end, escapes, operands outside
// the image and cuts at any word. From the same registers and stacks both must stop at the same
// word and leave the same registers, shadow registers and stacks, scan after scan. Only
// instructions whose whole state is in those are made, so any difference is the decoder's.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "ladder/logic_fast.h"
#include "ladder/logic_internal.h"

namespace {

using Words = std::vector<uint16_t>;

constexpr uint32_t BAD = 0x10;  // below the image: every operand reader refuses it
// R1 to R8 are named; a doubleword at R8 reaches R9, which is kept and compared as well.
constexpr uint32_t R_BYTE = 3968, R_WORDS = 8, R_KEPT = R_WORDS + 1, M_BYTE = 1664, M_BYTES = 2;

// The input as the program's parts, a byte at a time.
struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    uint8_t Next() { return p < end ? *p++ : 0; }
};

struct Builder {
    Words w;
    bool ref16;
    void Ref(uint32_t ref)
    {
        if (!ref16) {
            w.push_back(static_cast<uint16_t>(ref));
            w.push_back(static_cast<uint16_t>(ref >> 16));
        } else if (ref < 0x10000) {
            w.push_back(static_cast<uint16_t>(ref));
        } else {
            w.push_back(ref < 0x20000 ? 1776 : 1777);
            w.push_back(static_cast<uint16_t>(ref));
        }
    }
};

// Words that run as nothing but what is compared: contacts, stops, the end and the in-place
// instructions without operands (their operand words are the input's too, so a jump into them
// meets only these).
constexpr uint16_t kSafe[] = {0,   1,   9,   32,  33,  34,  35,  36,  55,  56,  60,  61,  62,  63,  64,
                              65,  120, 121, 122, 124, 125, 126, 160, 161, 162, 163, 164, 165, 166, 169,
                              172, 175, 0x3800, 0x3801, 0x3802, 0x8000, 0x8010, 0x7FFF, 0xFFFF};

uint16_t Safe(Reader& in) { return kSafe[in.Next() % std::size(kSafe)]; }
uint32_t Reg(Reader& in)
{
    const uint8_t b = in.Next() % (R_WORDS + 1);
    return b == R_WORDS ? BAD : 0x8000 + 16 * b;
}
uint32_t Bit(Reader& in)
{
    const uint8_t b = in.Next() % (8 * M_BYTES + 1);
    return b == 8 * M_BYTES ? BAD : 0x3800 + b;
}

Words Build(Reader& in, bool ref16)
{
    Builder b {{}, ref16};
    while (in.p < in.end && b.w.size() < 400) {
        const uint8_t t = in.Next();
        switch (t % 16) {
        case 0: b.w.push_back(static_cast<uint16_t>(0x3800 + in.Next() % (8 * M_BYTES))); break;
        case 1: b.w.push_back(31), b.Ref(Bit(in)); break;
        case 2: b.w.push_back(static_cast<uint16_t>((t >> 4) % 2 ? 38 : 50 + (t >> 5) % 5)), b.Ref(Bit(in)); break;
        case 3: b.w.push_back(80), b.Ref(Reg(in)); break;
        case 4:
            b.w.push_back((t >> 4) % 2 ? 81 : 84), b.w.push_back(Safe(in));
            if (b.w[b.w.size() - 2] == 84)
                b.w.push_back(Safe(in));
            break;
        case 5: {
            constexpr uint16_t kWordOps[] = {82, 83, 85};  // ST, and the doubleword load and store
            b.w.push_back(kWordOps[(t >> 4) % 3]), b.Ref(Reg(in));
            break;
        }
        case 6: b.w.push_back(90), b.Ref(Reg(in)), b.Ref(Reg(in)); break;
        case 7: b.w.push_back(92), b.Ref(Reg(in)), b.w.push_back(Safe(in)); break;
        case 8:  // LD a; LDK k | LD b; an operation; ST d or a coil
        case 9: {
            if (t & 0x10)
                b.w.push_back(0x3800);
            b.w.push_back(80), b.Ref(Reg(in));
            if (t & 0x20)
                b.w.push_back(81), b.w.push_back(Safe(in));
            else
                b.w.push_back(80), b.Ref(Reg(in));
            if (t % 16 == 8)
                b.w.push_back(static_cast<uint16_t>(120 + in.Next() % 3)), b.w.push_back(82), b.Ref(Reg(in));
            else
                b.w.push_back(static_cast<uint16_t>(160 + in.Next() % 6)), b.w.push_back(38), b.Ref(Bit(in));
            break;
        }
        case 10: b.w.push_back(Safe(in)); break;
        case 11: b.w.push_back(70), b.w.push_back(static_cast<uint16_t>(in.Next() % 16)); break;
        case 12: b.w.push_back(71), b.w.push_back(static_cast<uint16_t>(static_cast<int8_t>(in.Next()) / 8)); break;
        case 13: b.w.push_back(9); break;
        case 14: b.w.push_back(80), b.w.push_back(ref16 ? 1776 : 0x10), b.w.push_back(Safe(in)); break;
        default: b.w.push_back(static_cast<uint16_t>(0x3800 + in.Next() % 3)), b.w.push_back(38), b.Ref(Bit(in)); break;
        }
    }
    return b.w;
}

struct State {
    int32_t at;
    uint8_t reg[2 * R_KEPT], m[M_BYTES], old[M_BYTES], ls[L_STACK_SIZE], ls_n, ws_n;
    uint16_t ws[W_STACK_SIZE];
};

State Capture(int32_t at)
{
    State s {};
    s.at = at;
    std::memcpy(s.reg, plc_reg + R_BYTE, sizeof s.reg);
    std::memcpy(s.m, plc_reg + M_BYTE, sizeof s.m);
    std::memcpy(s.old, old_reg + M_BYTE, sizeof s.old);
    std::memcpy(s.ls, l_stack, sizeof s.ls);
    std::memcpy(s.ws, w_stack, sizeof s.ws);
    s.ls_n = l_stack_index;
    s.ws_n = w_stack_index;
    return s;
}

bool Same(const State& a, const State& b)
{
    return a.at == b.at && !std::memcmp(a.reg, b.reg, sizeof a.reg) && !std::memcmp(a.m, b.m, sizeof a.m) &&
           !std::memcmp(a.old, b.old, sizeof a.old) && !std::memcmp(a.ls, b.ls, sizeof a.ls) &&
           !std::memcmp(a.ws, b.ws, sizeof a.ws) && a.ls_n == b.ls_n && a.ws_n == b.ws_n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + 2 * R_KEPT + M_BYTES)
        return 0;
    Reader in {data, data + size};
    const uint8_t mode = in.Next();
    const bool ref16 = mode & 1;
    uint8_t regs[2 * R_KEPT], m[M_BYTES];
    for (uint8_t& r : regs)
        r = in.Next();
    for (uint8_t& b : m)
        b = in.Next();
    const Words w = Build(in, ref16);
    std::vector<uint8_t> image(2 * w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        image[2 * i] = static_cast<uint8_t>(w[i]);
        image[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    }
    logic_step_limit = 5000;
    S_Put(1, false);
    RegTokLen_16b = ref16;
    State states[2][2];
    for (int fast_on = 0; fast_on < 2; ++fast_on) {
        std::memcpy(plc_reg + R_BYTE, regs, sizeof regs);
        std::memcpy(plc_reg + M_BYTE, m, sizeof m);
        std::memset(old_reg + M_BYTE, 0, M_BYTES);
        std::memset(l_stack, 0x5A, sizeof l_stack);
        std::memset(w_stack, 0xA5, sizeof w_stack);
        fast::enabled = fast_on;
        Logic_ProgramChanged();
        for (int s = 0; s < 2; ++s)
            states[fast_on][s] = Capture(LogicUpdate(image.empty() ? nullptr : image.data(),
                                                     static_cast<uint32_t>(image.size())));
    }
    fast::enabled = true;
    for (int s = 0; s < 2; ++s)
        if (!Same(states[0][s], states[1][s]))
            __builtin_trap();
    return 0;
}
