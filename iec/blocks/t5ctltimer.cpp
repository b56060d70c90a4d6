// The controller's timers for IEC applications: whole units of the 100-us time base the scan
// copied into SR149-SR150, so every call in one scan sees the same tick. The accumulator is the
// application's variable, read and written at every call, so the application may preset or
// clear it; the instance keeps only the base tick from which the uncredited fraction counts.
#include <cstring>
#include <type_traits>

#include "core/plc_regs.h"
#include "iec/blocks/t5ctlblocks.h"
#include "iec/blocks/t5fbargs.h"

using t5fb::Pins;

namespace {

struct TimerState {
    uint32_t last;  // tick of the last call; with base 0 as well, the instance has not run yet
    uint32_t base;  // tick from which the fraction of a unit not yet credited counts
};
static_assert(sizeof(TimerState) == 8);

enum class Kind { OnDelay, OffDelay, Retentive };

// The accumulator variable in its width: INT or DINT.
template <class T>
struct Acc {
    const Pins& p;
    unsigned k;
    T Get() const
    {
        if constexpr (sizeof(T) == 2)
            return p.Int(k);
        else
            return p.Dint(k);
    }
    void Set(T v) const
    {
        if constexpr (sizeof(T) == 2)
            p.ForceInt(k, v);
        else
            p.ForceDint(k, v);
    }
};

template <class T>
T Preset(const Pins& p, unsigned k)
{
    if constexpr (sizeof(T) == 2)
        return p.Int(k);
    else
        return p.Dint(k);
}

// Credits whole units since the base tick and keeps the fraction for the next call.
template <class T>
void Accumulate(TimerState* s, const Acc<T>& acc, uint32_t now, uint32_t divisor)
{
    const uint32_t elapsed = now - s->base;
    const uint32_t units = (elapsed / divisor) & 0xFFFF;
    if (units == 0)
        return;
    using U = std::make_unsigned_t<T>;
    acc.Set(static_cast<T>(static_cast<U>(static_cast<U>(acc.Get()) + units)));
    s->base = now - elapsed % divisor;
}

// IN TRUE of an on-delay timer: complete at the preset, else count.
template <class T>
bool Timing(TimerState* s, const Acc<T>& acc, T preset, uint32_t now, uint32_t divisor)
{
    if (acc.Get() >= preset) {
        acc.Set(preset);
        return true;
    }
    Accumulate(s, acc, now, divisor);
    return false;
}

template <Kind K, class T, uint32_t Divisor>
int32_t Timer(uint16_t cmd, T5VmDb* db, void* inst, const uint16_t* args)
{
    switch (cmd) {
    case T5FBCMD_INSTSIZE: return sizeof(TimerState);
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
    }
    auto* s = static_cast<TimerState*>(inst);
    const Pins p(db, args, false);
    const uint32_t now = SR_Dword(149);
    // A new instance counts from its first call, not from tick 0 of the time base.
    if (s->last == 0 && s->base == 0)
        s->base = now;
    s->last = now;
    // Pins: IN 0, [reset 1,] preset, Q, accumulator.
    const unsigned r = K == Kind::Retentive ? 1 : 0;
    const Acc<T> acc{p, 3 + r};
    const T preset = Preset<T>(p, 1 + r);
    const bool in = p.Bool(0);
    bool q = false;
    if (K == Kind::OffDelay) {
        if (in) {
            acc.Set(0), s->base = now, q = true;
        } else if (acc.Get() >= preset) {
            acc.Set(preset), q = false;
        } else {
            Accumulate(s, acc, now, Divisor), q = true;
        }
    } else if (K == Kind::Retentive && p.Bool(1)) {
        acc.Set(0), s->base = now, q = false;
    } else if (in) {
        q = Timing(s, acc, preset, now, Divisor);
    } else if (K == Kind::Retentive) {
        s->base = now;  // accumulator and Q hold; the time IN is FALSE does not count
        return 0;
    } else {
        acc.Set(0), s->base = now, q = false;
    }
    p.ForceBool(2 + r, q);
    return 0;
}

constexpr uint32_t T1MS = 10, T10MS = 100, T100MS = 1000, T1S = 10000;

}  // namespace

#define T5CTL_TIMER(name, kind, type, divisor)                                               \
    int32_t name(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)          \
    {                                                                                        \
        return Timer<Kind::kind, type, divisor>(cmd, db, inst, args);                        \
    }

T5CTL_TIMER(TON1MS, OnDelay, int16_t, T1MS)
T5CTL_TIMER(TON10MS, OnDelay, int16_t, T10MS)
T5CTL_TIMER(TON100MS, OnDelay, int16_t, T100MS)
T5CTL_TIMER(TON1S, OnDelay, int16_t, T1S)
T5CTL_TIMER(TON1MS32, OnDelay, int32_t, T1MS)
T5CTL_TIMER(TON10MS32, OnDelay, int32_t, T10MS)
T5CTL_TIMER(TON100MS32, OnDelay, int32_t, T100MS)
T5CTL_TIMER(TON1S32, OnDelay, int32_t, T1S)
T5CTL_TIMER(TOF1MS, OffDelay, int16_t, T1MS)
T5CTL_TIMER(TOF10MS, OffDelay, int16_t, T10MS)
T5CTL_TIMER(TOF100MS, OffDelay, int16_t, T100MS)
T5CTL_TIMER(TOF1S, OffDelay, int16_t, T1S)
T5CTL_TIMER(TOF1MS32, OffDelay, int32_t, T1MS)
T5CTL_TIMER(TOF10MS32, OffDelay, int32_t, T10MS)
T5CTL_TIMER(TOF100MS32, OffDelay, int32_t, T100MS)
T5CTL_TIMER(TOF1S32, OffDelay, int32_t, T1S)
T5CTL_TIMER(TONR1MS, Retentive, int16_t, T1MS)
T5CTL_TIMER(TONR10MS, Retentive, int16_t, T10MS)
T5CTL_TIMER(TONR100MS, Retentive, int16_t, T100MS)
T5CTL_TIMER(TONR1S, Retentive, int16_t, T1S)
T5CTL_TIMER(TONR1MS32, Retentive, int32_t, T1MS)
T5CTL_TIMER(TONR10MS32, Retentive, int32_t, T10MS)
T5CTL_TIMER(TONR100MS32, Retentive, int32_t, T100MS)
T5CTL_TIMER(TONR1S32, Retentive, int32_t, T1S)

#undef T5CTL_TIMER
