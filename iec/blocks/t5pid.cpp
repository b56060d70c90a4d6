#include "iec/blocks/t5pid.h"

#include <cstddef>

#include "iec/blocks/t5fbargs.h"

using t5fb::Now;
using t5fb::Pins;

namespace {

struct PidState {
    uint32_t stamp;
    float effective;  // effective error
    float integral;
    uint8_t limited;  // the last step's output sat at a limit: no integration in the next
    uint8_t started;
};
static_assert(sizeof(PidState) == 16 && offsetof(PidState, limited) == 12 && offsetof(PidState, started) == 13);

// Pins (0-based): automatic 0, process value 1, set point 2, manual output 3, gain 4, integral
// time 5, derivative factor 6, sample period 7, low limit 8, high limit 9, integral enable 10,
// hold 11, integral reset 12, its value 13, dead band 14, bias 15; outputs: output 16, effective
// error 17, proportional 18, integral 19, derivative 20, high reached 21, low reached 22.
void PidStep(PidState* s, const Pins& p, uint32_t elapsed)
{
    const bool automatic = p.Bool(0);
    const float gain = p.Real(4), ti = p.Real(5), band = p.Real(14);
    const float error = p.Real(2) - p.Real(1);
    const float previous = s->effective;
    if (band < 0 || error <= s->effective - band || error >= s->effective + band)
        s->effective = error;
    p.SetReal(17, s->effective);
    const float derivative = (error - previous) * p.Real(6) * gain;
    p.SetReal(20, derivative);
    const float proportional = s->effective * gain;
    p.SetReal(18, proportional);
    if (p.Bool(12))
        s->integral = p.Real(13);
    else if (!p.Bool(11) && !s->limited && automatic && ti != 0)
        s->integral += static_cast<float>(elapsed) / 1000.0f * proportional / ti;
    const float integral = p.Bool(10) ? s->integral : 0.0f;
    p.SetReal(19, integral);
    const float raw = (automatic ? proportional + integral + derivative : p.Real(3)) + p.Real(15);
    const float low = p.Real(8), high = p.Real(9);
    float out = raw;
    bool hi = false, lo = false;
    if (raw < low)
        out = low, lo = true;
    else if (raw > high)
        out = high, hi = true;
    s->limited = hi || lo;
    p.SetReal(16, out);
    p.SetBool(21, hi);
    p.SetBool(22, lo);
}

// Rising edges of a counter's inputs: the previous values live in the instance.
bool Rise(uint8_t* previous, uint8_t now)
{
    const bool r = now && !*previous;
    *previous = now;
    return r;
}

struct EdgeCounter {
    int32_t count;
    uint8_t previous[4];
};
static_assert(sizeof(EdgeCounter) == 8);

int32_t CounterProtocol(uint16_t cmd)
{
    return cmd == T5FBCMD_INSTSIZE ? static_cast<int32_t>(sizeof(EdgeCounter)) : 0;
}

}  // namespace

int32_t PID(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    auto* s = static_cast<PidState*>(inst);
    switch (cmd) {
    case T5FBCMD_INSTSIZE: return sizeof(PidState);
    case T5FBCMD_CANANYTYPE: return 1;
    case T5FBCMD_INITINSTANCE:
    case T5FBCMD_HOTRESTART:
        s->stamp = Now(db), s->started = 0;
        return 0;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
    }
    const Pins p(db, args, false);
    const uint32_t now = Now(db);
    if (!s->started) {
        s->stamp = now, s->started = 1;
        return 0;
    }
    const uint32_t elapsed = T5_Elapsed(now, s->stamp);
    if (elapsed == 0 || elapsed < p.Time(7))
        return 0;
    s->stamp = now;
    PidStep(s, p, elapsed);
    return 0;
}

// Pins: count up 0, reset 1, preset 2; Q 3, count 4.
int32_t CTUR(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return CounterProtocol(cmd);
    auto* c = static_cast<EdgeCounter*>(inst);
    const Pins p(db, args, false);
    const bool up = Rise(&c->previous[0], p.Bool(0)), reset = Rise(&c->previous[1], p.Bool(1));
    const int32_t pv = p.Dint(2);
    if (reset)
        c->count = 0;
    else if (up && c->count < pv)
        ++c->count;
    p.SetBool(3, c->count >= pv);
    p.SetDint(4, c->count);
    return 0;
}

// Pins: count down 0, load 1, preset 2; Q 3, count 4.
int32_t CTDR(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return CounterProtocol(cmd);
    auto* c = static_cast<EdgeCounter*>(inst);
    const Pins p(db, args, false);
    const bool down = Rise(&c->previous[0], p.Bool(0)), load = Rise(&c->previous[1], p.Bool(1));
    if (load)
        c->count = p.Dint(2);
    else if (down && c->count > 0)
        --c->count;
    p.SetBool(3, c->count <= 0);
    p.SetDint(4, c->count);
    return 0;
}

// Pins: up 0, down 1, reset 2, load 3, preset 4; up reached 5, down reached 6, count 7. The
// previous inputs are kept in the order up, reset, down, load.
int32_t CTUDR(uint16_t cmd, T5VmDb* db, void*, void* inst, const uint16_t* args)
{
    if (cmd != T5FBCMD_EXECUTE)
        return CounterProtocol(cmd);
    auto* c = static_cast<EdgeCounter*>(inst);
    const Pins p(db, args, false);
    const bool up = Rise(&c->previous[0], p.Bool(0)), reset = Rise(&c->previous[1], p.Bool(2));
    const bool down = Rise(&c->previous[2], p.Bool(1)), load = Rise(&c->previous[3], p.Bool(3));
    const int32_t pv = p.Dint(4);
    if (reset)
        c->count = 0;
    else if (load)
        c->count = pv;
    else if (up)
        c->count += c->count < pv ? 1 : 0;
    else if (down && c->count > 0)
        --c->count;
    p.SetBool(5, c->count >= pv);
    p.SetBool(6, c->count <= 0);
    p.SetDint(7, c->count);
    return 0;
}
