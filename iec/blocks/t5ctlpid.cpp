// The controller's PID loops for IEC applications: the ladder's own PID module on a 16-word PID
// block the application keeps in an INT array, so a loop behaves the same from either language.
// Each loop instance takes one of the module's 64 loop states in the order the runtime
// initialises the instances; an instance without a state of its own stays off.
#include <cmath>
#include <cstring>

#include "core/timer.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"
#include "ladder/pid.h"

using t5fb::Pins;
using t5fb::Run;

uint8_t pid_Instance = 0;

namespace {

struct PidLoop {
    uint8_t latchedOff;  // refused by the module (or no loop state): nothing runs until restarted
    uint8_t loop;
};

// The block array (pin 0, count 1): null unless all 16 words lie in it. Its words may lie
// unaligned in the complex-type segment: they are copied, never dereferenced in place.
void* BlockWords(T5VmDb* db, const Pins& p)
{
    uint32_t n = 0;
    void* w = t5fb::Array(db, T5C_INT, p.Word(0), p.Word(1), &n);
    return w && n >= PID_BLOCK_WORDS ? w : nullptr;
}

PidBlock Load(const void* w)
{
    PidBlock b;
    std::memcpy(&b, w, sizeof b);
    return b;
}

void Store(void* w, const PidBlock& b) { std::memcpy(w, &b, sizeof b); }

// A REAL as a raw word, truncated toward zero; beyond the word's range it stays at its end.
int16_t Raw(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 32767.0)
        return INT16_MAX;
    if (v <= -32768.0)
        return INT16_MIN;
    return static_cast<int16_t>(v);
}

void SetFlag(PidBlock& b, uint16_t flag, bool on)
{
    b.flags = on ? static_cast<uint16_t>(b.flags | flag) : static_cast<uint16_t>(b.flags & ~flag);
}

enum Form : unsigned { IND = 0, ISA = 1, AUTO = 2, REAL = 4 };

// Pins: block 0 and its count 1, set point 2, process value 3, manual 4, up 5, down 6; AUTO forms:
// tune 7, hysteresis shift 8, rule row 9, rule group 10, tune at two thirds 11; REAL forms then
// the scale; then the output and (AUTO forms) tuning done.
template <unsigned F>
int32_t Loop(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args)
{
    constexpr bool isa = F & ISA, autotune = F & AUTO, real = F & REAL;
    auto* s = static_cast<PidLoop*>(inst);
    switch (cmd) {
    case T5FBCMD_INSTSIZE: return !isa && !autotune ? 72 : 34;
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_INITINSTANCE:
        s->loop = pid_Instance;
        s->latchedOff = pid_Instance >= PID_LOOPS;
        if (pid_Instance < UINT8_MAX)  // never wraps onto a loop another instance holds
            ++pid_Instance;
        return 0;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
    }
    if (s->latchedOff)
        return 0;
    const Pins p(db, args, false);
    void* words = BlockWords(db, p);
    if (!words)
        return 0;
    constexpr unsigned scalePin = autotune ? 12 : 7, outPin = real ? scalePin + 1 : scalePin;
    const double scale = real ? p.Real(scalePin) : 1.0;
    auto value = [&](unsigned k) { return real ? Raw(p.Real(k) / scale) : p.Int(k); };

    PidBlock b = Load(words);
    SetFlag(b, PID_CALLED, true);
    SetFlag(b, PID_ISA, isa);
    b.pv = value(3);
    if (!(b.flags & PID_FROM_BLOCK)) {
        b.setpoint = value(2);
        SetFlag(b, PID_MANUAL, p.Bool(4));
        SetFlag(b, PID_MANUAL_UP, p.Bool(5));
        SetFlag(b, PID_MANUAL_DOWN, p.Bool(6));
    }
    PidCallContext c{FPGA_GetFrt(), s->loop, 0, 0};
    if (autotune) {
        c.tune_flags =
            static_cast<uint8_t>((p.Bool(7) ? PID_TUNE_REQUEST : 0) | (p.Bool(11) ? PID_TUNE_TWO_THIRDS : 0));
        c.tune_options = static_cast<uint8_t>((p.Dint(8) & 7) << 5 | (p.Dint(9) & 3) << 3 | (p.Dint(10) & 3) << 1);
    }
    // In the time-proportioned mode the answer is the output's on state, and a refusal answers
    // 1 as well: the refusals are then told from the block's own words.
    const bool timeProp = b.flags & PID_TIME_PROP;
    const bool refused = (b.flags & PID_INIT) || b.db_high < b.db_low || b.out_high < b.out_low;
    const int32_t answer = fbk_pid(c, b);
    if (timeProp ? refused : answer != 0)
        s->latchedOff = 1;
    if (real)
        p.ForceReal(outPin, static_cast<float>(b.output * scale));
    else
        p.ForceInt(outPin, b.output);
    if (autotune)
        p.ForceBool(outPin + 1, c.tune_flags & PID_TUNE_DONE);
    Store(words, b);
    return 0;
}

// A word's value when it lies in its range, else 0.
int16_t InRange(double v, double low, double high, bool highOpen = false)
{
    return v >= low && (highOpen ? v < high : v <= high) ? Raw(v) : 0;
}

// SETPID and SETPID_R: words 0-10 built from zero. Pins: block 0 and its count 1, sample period
// 2, dead band high 3 and low 4, gain 5, derivative 6, integral 7, word 6 8, high limit 9, low
// limit 10, slew rate 11, reverse error 12, inverted output 13, derivative from the process value
// 14, derivative form 15; SETPID_R: scale 16.
template <bool Real>
void SetConfig(T5VmDb* db, const Pins& p)
{
    void* words = BlockWords(db, p);
    if (!words)
        return;
    int16_t w[11] = {};
    w[0] = InRange(p.Int(2), 0, 32767);
    w[1] = InRange(p.Int(3), 0, 32000);
    w[2] = InRange(p.Int(4), 0, 32000);
    w[9] = InRange(p.Int(11), 0, 32000);
    if constexpr (Real) {
        const double scale = p.Real(16);
        w[3] = InRange(p.Real(5) * 100.0, 0, 32767, true);
        w[4] = InRange(p.Real(6) * 100.0, 0, 32767, true);
        w[5] = InRange(p.Real(7) * 1000.0, 0, 32767, true);
        for (unsigned k = 6; k <= 8; ++k) {
            const double v = p.Real(k + 2);
            w[k] = v >= -32000.0 && v <= 32000.0 ? Raw(v / scale) : 0;
        }
    } else {
        // The raw words, over the whole range the PID module reads.
        for (unsigned k = 3; k <= 5; ++k)
            w[k] = InRange(p.Int(k + 2), 0, 32767);
        for (unsigned k = 6; k <= 8; ++k)
            w[k] = InRange(p.Int(k + 2), -32000, 32000);
    }
    w[10] = static_cast<int16_t>((p.Bool(12) ? PID_REVERSE : 0) | (p.Bool(13) ? PID_INVERT : 0) |
                                 (p.Bool(14) ? PID_DERIV_PV : 0) | (p.Bool(15) ? PID_DERIV_100US : 0));
    std::memcpy(words, w, sizeof w);
}

}  // namespace

int32_t T5PID_IND(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<IND>(cmd, db, inst, args);
}
int32_t T5PID_ISA(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<ISA>(cmd, db, inst, args);
}
int32_t T5PID_IND_AUTO(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<IND | AUTO>(cmd, db, inst, args);
}
int32_t T5PID_ISA_AUTO(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<ISA | AUTO>(cmd, db, inst, args);
}
int32_t T5PID_IND_R(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<IND | REAL>(cmd, db, inst, args);
}
int32_t T5PID_ISA_R(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<ISA | REAL>(cmd, db, inst, args);
}
int32_t T5PID_IND_AUTO_R(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<IND | AUTO | REAL>(cmd, db, inst, args);
}
int32_t T5PID_ISA_AUTO_R(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    return Loop<ISA | AUTO | REAL>(cmd, db, inst, args);
}

int32_t SETPID(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) { SetConfig<false>(db, p); });
}

int32_t SETPID_R(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) { SetConfig<true>(db, p); });
}

// Pins: block 0 and its count 1, manual output 2, done 3 (SETPIDMAN_R: scale 3, done 4). Done
// stays FALSE when the array cannot hold a PID block.
int32_t SETPIDMAN(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        void* words = BlockWords(db, p);
        if (words)
            t5fb::PutInt(words, 11, p.Int(2));
        p.ForceBool(3, words != nullptr);
    });
}

int32_t SETPIDMAN_R(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        void* words = BlockWords(db, p);
        if (words)
            t5fb::PutInt(words, 11, Raw(p.Real(2) / p.Real(3)));
        p.ForceBool(4, words != nullptr);
    });
}

// Pins: block 0 and its count 1, output 2.
int32_t GETPIDMAN(uint16_t cmd, T5VmDb* db, void*, void*, const uint16_t* args)
{
    return Run(cmd, db, args, [db](const Pins& p) {
        if (const void* words = BlockWords(db, p))
            p.ForceInt(2, t5fb::GetInt(words, 14));
    });
}
